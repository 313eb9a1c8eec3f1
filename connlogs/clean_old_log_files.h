// The clean-up of old log files: keeps the newest 500 log files that the client made in the log
// folder (the application log and the connection logs, made_log_files.h) and deletes the rest.
#pragma once

#include "base/thread.h"
#include "base/tstring.h"

#include <cstddef>
#include <functional>

// The log files that the client made in `folder` and that still stand there as made
// (made_log_files.h), beyond the newest `keep` by last-write time, are deleted, oldest first; no
// other file of the folder is counted or touched, whatever its name. A file that this process
// writes now (log_file_set.h) or that cannot be deleted is left and not made up for by deleting
// another. Stops early once `stopRequested` (when given) answers true. Blocks for the list and the
// deletions; returns how many files were deleted. A missing folder, or a list of made files that
// cannot be read, deletes nothing.
std::size_t CleanOldLogFiles(const plib::TString& folder, std::size_t keep,
    const std::function<bool()>& stopRequested = {});

// One clean-up of the configured log folder (LoadLoggingOptions().LogDirectory, also when logging
// is disabled) on a thread of its own, started by the constructor. The destructor stops it and
// waits up to 60000 ms for a clean-up still running. The log window makes a new one at start and
// every 600000 ms and keeps only the newest.
class CleanOldLogFilesThread : public plib::CThread {
public:
    static constexpr std::size_t kKeptFiles = 500;

    CleanOldLogFilesThread();
    ~CleanOldLogFilesThread() override;

protected:
    // One clean-up; returns 0.
    DWORD Run() override;
};
