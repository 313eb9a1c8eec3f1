// How the panes show directory entries: their order (CompareFileEntries), their modification
// date as text, and their type name and icon as the desktop knows them (GetShellFileInfo). The
// file panes, the transfers window and the overwrite question all use these.
//
// Threads: CompareFileEntries any thread; the rest GUI thread only (icons are Qt pixmaps).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QIcon>

// Which column an order is for: 0 the name, 1 the size, 2 any other (type, date).
enum EFileColumnKind { FileColumnName = 0, FileColumnSize = 1, FileColumnOther = 2 };

// The order of two entries in ascending sense (below zero: `a` first), for a grid that reverses
// the answer itself for a descending column:
//  - a folder and a file: the folder first in either direction;
//  - sizes (kind 1, two files): the 64-bit sizes;
//  - kind 2, two files: 0 (the cell texts decide);
//  - names otherwise, case-sensitive in code-unit order, ".." before every other name; for
//    kinds 1 and 2 folders stay in ascending name order in either direction.
int CompareFileEntries(int kind, const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending);

// The entry's last-write time as stored (no time-zone shift) in the locale's short date and time
// form; empty for a zero time.
plib::TString FormatFileDate(const FILETIME& time);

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
