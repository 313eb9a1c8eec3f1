// Taking the URL schemes over and giving them back; the install and uninstall work; the
// default-handler options.
//
// The client is a scheme's handler when the desktop's default application for
// "x-scheme-handler/<scheme>" is its desktop entry (desktop_associations.h). Taking a scheme over
// first saves the entry that $XDG_CONFIG_HOME/mimeapps.list held for it into the backup file
// "RestoreHandlerFor_" + scheme + ".reg" in the data folder: one line, the entry's value as it was
// ("other-ftp.desktop;"), or "none" when there was none. Giving the scheme back puts that value
// back (or removes the client's entry for "none") and deletes the backup file. The backup exists
// from the take-over until the scheme has been given back.
//
// A scheme name must have the form of a URL scheme (a letter, then letters, digits, "+", "-" and
// "."): it becomes part of a file name and of a MIME type. Other names are refused (false) and
// logged at level 2.
//
// Everything runs on the calling thread (the GUI thread for the start-up check and the
// associations dialog, the main thread of an install or uninstall run) and starts no process.
#pragma once

#include "base/tstring.h"

#include <vector>

namespace plib {
class CXmlArchive;
}

// True when the client's desktop entry is the scheme's default application. False for a name
// that is no URL scheme.
bool IsDefaultHandlerFor(const plib::TString& scheme);

// Makes the client the scheme's handler: true at once when it already is; otherwise an empty
// description is taken from the scheme table, the current entry is backed up (BackupCurrentHandler;
// false when that fails), the handler is registered (RegisterUrlSchemeHandler) and the client's
// entry written. True when the entry was written and the client is now the scheme's handler (a
// desktop-specific list of the user that names another application keeps the scheme, and then the
// answer is false).
bool SetAsDefaultHandler(const plib::TString& scheme, plib::TString description);

// Gives the scheme back: true at once when the client is not its handler (another program took it,
// or it was never taken). False when there is no backup file, its content is not an entry or
// "none" (logged at level 2; nothing is changed), or the list cannot be written. On success the
// backup file is deleted.
bool RestorePreviousHandler(const plib::TString& scheme);

// Writes the backup file `backupPath` for the MIME type `mimeType` from the entry of
// $XDG_CONFIG_HOME/mimeapps.list (see above). An entry that already names the client first is not
// backed up: a backup file that exists then is kept (it holds the entry from before the client's
// own), otherwise "none" is written. True when the backup is in place.
bool BackupCurrentHandler(const plib::TString& mimeType, const plib::TString& backupPath);

// The backup file of a scheme: the data folder + "RestoreHandlerFor_" + scheme + ".reg".
plib::TString GetHandlerBackupFile(const plib::TString& scheme);

// Writes the per-user scheme class "HKEY_CURRENT_USER\SOFTWARE\Classes\" + scheme (default value
// "URL:" + scheme + " protocol", "FriendlyTypeName" = the description, "URL Protocol" = "") when it
// has no default value yet. Write results are not checked.
void RegisterSchemeClassIfMissing(const plib::TString& scheme, const plib::TString& description);

// The work of "/install": the scheme classes that are missing, each scheme's handler registration
// and the value "Corvane Client" = "SOFTWARE\CorvaneClient\Capabilities" under
// "HKEY_CURRENT_USER\SOFTWARE\RegisteredApplications". The default handlers are not changed.
// False when the registry store refused that value (a store it may not write refuses them all).
bool RegisterApplicationCapabilities();

// The work of "/uninstall": gives every scheme back (RestoreAllUrlSchemeHandlers), removes each
// scheme's handler keys (RemoveUrlSchemeHandlerKeys), deletes
// "HKEY_CURRENT_USER\SOFTWARE\CorvaneClient" with everything below it and the client's desktop
// entry. The scheme classes and
// the "RegisteredApplications" value stay. Nothing is reported.
void UnregisterApplication();

// The default-handler options, kept in "DefaultHandler.xml" in the data folder (document element
// "Root", then "DefaultHandler" and one "ProtocolsToHandle" per scheme).
//   DefaultHandler     -1: ask at start-up (the default); 0: never take the schemes over at
//                      start-up; any other value: take them over without asking. The associations
//                      dialog stores its "Revert" choice as 1 and "Ignore" as 0.
//   ProtocolsToHandle  the schemes the start-up check looks after; by default the four of the
//                      scheme table, in order.
// Not thread-safe; each user makes its own object.
class CDefaultHandlerOptions {
public:
    // The defaults, then Load.
    CDefaultHandlerOptions();

    // Reads the file when it exists and parses: "DefaultHandler" (kept when absent), then the
    // list, which holds exactly the file's "ProtocolsToHandle" elements (none: an empty list). A
    // missing or unreadable file keeps what the object holds.
    void Load();
    // Writes the whole file (atomically). True when it was written.
    bool Save() const;

    int DefaultHandler = -1;
    std::vector<plib::TString> ProtocolsToHandle;
};

// Both directions of the file's two elements through a document archive.
void SerializeDefaultHandlerOptions(plib::CXmlArchive& archive, CDefaultHandlerOptions& options);

// The data folder + "DefaultHandler.xml".
plib::TString GetDefaultHandlerFile();
