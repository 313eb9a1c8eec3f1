// The desktop's side of the URL-scheme handlers (freedesktop.org specifications): the client's
// desktop entry, and the default applications of "x-scheme-handler/<scheme>" MIME types in the
// mimeapps.list files.
//
// The desktop entry "corvane-client.desktop" lies in $XDG_DATA_HOME/applications. Its Exec line
// names the program by its full path, quoted whenever the path holds a character that the
// desktop-entry rules reserve (a blank among them), and passes the URLs with "%U", each as one
// argument: so a path with blanks starts this program, a URL with blanks stays one argument, and a
// start with several URLs is one process that receives them all (it opens the first alone and
// names the others), not one process per URL.
//
// Lookup of a default application (the order freedesktop.org's MIME-applications rules give):
// for each folder of $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications and
// $XDG_DATA_DIRS/applications, first "<desktop>-mimeapps.list" for each desktop named in
// $XDG_CURRENT_DESKTOP (lower-cased), then "mimeapps.list". The first desktop id listed for the
// type in a "[Default Applications]" group whose desktop entry is installed is the default.
//
// Changes go only to $XDG_CONFIG_HOME/mimeapps.list, as the desktop's own tools make them: the file
// is replaced atomically and every line but the changed entry stays as it was.
//
// Nothing here starts a process, throws (except the allocator) or keeps state; all functions run
// on the calling thread. Failures show as false, with the thread's last error from errno.
#pragma once

#include "base/tstring.h"

#include <optional>

// "corvane-client.desktop".
plib::TString GetHandlerDesktopId();
// $XDG_DATA_HOME/applications/corvane-client.desktop.
plib::TString GetHandlerDesktopFilePath();
// "x-scheme-handler/" + the scheme in lower case.
plib::TString GetSchemeMimeType(const plib::TString& scheme);

// The Exec value for a program: the program path as one argument, then " %U", with the
// desktop-entry quoting and escaping ("%" as "%%", backslashes of the value doubled).
plib::TString FormatDesktopExecLine(const plib::TString& programPath);

// Writes the client's desktop entry (atomically, creating the folder): the application's name and
// description, the Exec line for `programPath`, and the MIME types of the four schemes. True when
// the file was written.
bool WriteHandlerDesktopFile(const plib::TString& programPath);
// Deletes the desktop entry; true when it is gone (also when there was none).
bool RemoveHandlerDesktopFile();

// The desktop id of the type's default application by the lookup above; empty when no list names
// an installed one.
plib::TString GetDefaultApplication(const plib::TString& mimeType);

// The type's entry in the "[Default Applications]" group of $XDG_CONFIG_HOME/mimeapps.list, as
// written (for instance "other-ftp.desktop;"); std::nullopt when the file, the group or the entry
// is missing.
std::optional<plib::TString> ReadUserDefaultApplication(const plib::TString& mimeType);

// Sets the type's entry in $XDG_CONFIG_HOME/mimeapps.list to `value` (creating the file and the
// group when needed), or removes the entry when `value` is std::nullopt. Other lines are kept as
// they are. A value that holds a line break is refused. True when the file was written (or needed
// no change).
bool WriteUserDefaultApplication(const plib::TString& mimeType, const std::optional<plib::TString>& value);
