// How the panes show directory entries: their order (CompareFileEntries), their modification
// date as text, and their type name and icon as the desktop knows them (GetShellFileInfo). The
// file panes, the transfers window and the overwrite question all use these.
//
// Threads: CompareFileEntries any thread; the rest GUI thread only (icons are Qt pixmaps).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QIcon>

#include <string>
#include <vector>

// Which column an order is for: 0 the name, 1 the size, 2 any other (the type), 3 the date.
enum EFileColumnKind { FileColumnName = 0, FileColumnSize = 1, FileColumnOther = 2, FileColumnDate = 3 };

// The order of two entries in ascending sense (below zero: `a` first), for a grid that reverses
// the answer itself for a descending column:
//  - a folder and a file: the folder first in either direction;
//  - sizes (kind 1, two files): the 64-bit sizes;
//  - kind 2, two files: 0 (the cell texts decide);
//  - dates (kind 3, two files): the last-write times (no time first), equal times by name in
//    ascending order in either direction;
//  - names otherwise, case-sensitive in code-unit order, ".." before every other name; for
//    kinds 1 to 3 folders stay in ascending name order in either direction.
int CompareFileEntries(int kind, const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending);

// Turns bare names into full paths: every entry's name becomes `folder` without its trailing '/'
// characters, one '/', and the old name ("/pub/" or "/pub" and "a.txt" give "/pub/a.txt"; the
// empty folder and "/" give "/a.txt"). Paths on both sides of a transfer use '/' here. Any thread.
void PrefixEntryNames(const plib::TString& folder, std::vector<WIN32_FIND_DATAW>& entries);

// True when the last parts (after the last '/') of `name` and of the entry's name are the same
// name. The comparison is exact: "a.txt" and "A.txt" are two entries on Linux and on most
// servers, and taking one for the other would replace the wrong file. Any thread.
bool IsSameEntryName(const plib::TString& name, const WIN32_FIND_DATAW& entry);

// False for a name that must never become part of a path: empty, ".", "..", or holding '/', NUL or
// a line end (CR, LF: such a name cannot be requested from an FTP server as it stands). Names from a
// listing, drag data or a saved list are checked with it. Any thread.
bool IsUsableEntryName(const std::wstring& name);

// The entry's last-write time in the locale's short date and time form; empty for a zero time.
// `utc`: the time is the moment itself in UTC (a local file's, an SFTP server's) and is shown in
// the local time zone of that moment; otherwise it is a date and time as a server printed it (an
// FTP listing's) and is shown as it stands. The zone is the C library's as tzset(3) last read it.
plib::TString FormatFileDate(const FILETIME& time, bool utc);

// The type name and small or large icon the desktop gives a name with this extension (and for a
// folder, a folder's), judged by the name alone: the file is never opened. Answers are cached per
// extension and folder flag.
struct CShellFileInfo {
    QIcon Icon;
    plib::TString TypeName;
};
// By an entry: its bare or full name and its folder attribute.
CShellFileInfo GetShellFileInfo(const WIN32_FIND_DATAW& entry, bool small = true);
// By a path alone: a path ending with '/' is a folder, anything else a file.
CShellFileInfo GetShellFileInfo(const plib::TString& path, bool small = true);
