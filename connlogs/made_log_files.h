// The log files the client made itself: the only files the clean-up of old logs counts and deletes.
//
// A log folder may be any folder the user points at, with files of the user's that look like the
// client's ("CorvaneClient notes 12.log", "CorvaneClient-report.log"). A name or a pattern cannot
// tell them apart, so each log file that a writer of the client creates is recorded, by its path
// and its identity (device, inode and, where the file system keeps it, the time it was made), in
// "MadeLogFiles.list" in the data folder; the clean-up takes only the recorded files that still
// stand at their names as those very files (an inode number freed by a deletion and given to a new
// file of the user's does not make that file the client's).
//
// The list holds one record per file: the device, the inode and the time made (nanoseconds since
// 1970, 0 where unknown) in decimal, a blank each, then the path, ended by a zero byte (a path holds
// no zero). Changes take the list's lock across processes
// (a lock file beside it). A list that exists but cannot be read makes the clean-up delete nothing.
// All functions are thread-safe and block only for the list's file.
#pragma once

#include "base/log_file_writer.h"
#include "base/tstring.h"

#include <cstdint>
#include <functional>
#include <vector>

// The list's name, directly in the data folder.
inline constexpr const wchar_t* kMadeLogFilesName = L"MadeLogFiles.list";

// Records the writer's file when the writer's own open made it (a file that was there before, or
// none, records nothing). False when a made file could not be recorded (it is then never cleaned up).
bool RecordMadeLogFile(const plib::CLogFileWriter& writer);

struct CMadeLogFile {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::uint64_t Made = 0;   // the file's birth time in nanoseconds; 0 where unknown
    plib::TString Path;
};

// True when `path` names, without following a link, a regular file that is the recorded one.
bool IsMadeLogFile(const CMadeLogFile& record);

// Runs `change` on the records as the list holds them now, under the list's lock, and writes the
// list again (atomically) when `change` returns true. A missing list holds nothing to change: true,
// without calling `change`. False, without calling `change`, when the list exists but cannot be
// read; false too when it could not be written.
bool ChangeMadeLogFiles(const std::function<bool(std::vector<CMadeLogFile>& records)>& change);
