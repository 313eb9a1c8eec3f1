// The log files that this process writes now: the connection logs with a live writer and the
// application log. Linux deletes a file that is still open, where the clean-up and the Logging
// page's Delete count on such a deletion failing; they ask this set first and treat a file of it as
// a failed deletion, so a live connection never goes on writing into a deleted file.
//
// A file is recognised by its identity (device and inode), so "folder//name" and "folder/name" are
// the same file. All functions are thread-safe.
#pragma once

#include "base/tstring.h"

// Adds the file (a path may be added several times; each Add needs its own Remove). Paths that are
// not regular files once opened (the null device) may be added too and never match a log.
void AddOpenLogFile(const plib::TString& path);
void RemoveOpenLogFile(const plib::TString& path);

// True when `path` names the same file as one of the set.
bool IsOpenLogFile(const plib::TString& path);

// Deletes the file unless it is in the set. False when it is in the set or could not be deleted.
bool DeleteLogFileUnlessOpen(const plib::TString& path);
