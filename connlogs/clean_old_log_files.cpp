/*
 * Deletes the oldest log files in one folder once there are more than `keep`, and prunes the
 * made-files list to match; a thread class runs one such pass for the configured folder. All the
 * work runs inside ChangeMadeLogFiles' callback. It picks candidates from the records, newest
 * record first, deletes the excess through the open-file set, and puts back only the surviving
 * records.
 */
#include "connlogs/clean_old_log_files.h"

#include "base/file_utils.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"
#include "connlogs/made_log_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

std::size_t CleanOldLogFiles(const plib::TString& folder, std::size_t keep, const std::function<bool()>& stopRequested)
{
    struct stat folderInfo {};
    // A missing folder, or a path that is not a directory, deletes nothing. The folder's device
    // and inode are kept so that a record's parent can be matched however its path is spelled.
    if (::stat(folder.ToAnsi().c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return 0;
    std::size_t deleted = 0;
    ChangeMadeLogFiles([&](std::vector<CMadeLogFile>& records) {
        // A file of a record counts while it stands at its name as the file that was made.
        struct CCandidate {
            std::size_t Record;
            struct timespec Modified;
        };
        std::vector<CCandidate> candidates;
        std::vector<bool> drop(records.size(), false);
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        // Walking from the end keeps the latest record of each device/inode pair. Earlier
        // duplicates, records that IsMadeLogFile rejects and paths that no longer exist are
        // dropped from the list.
        for (std::size_t index = records.size(); index-- > 0;) {
            const CMadeLogFile& record = records[index];
            struct stat info {};
            // A later record of the same file stands for it.
            if (!seen.insert({record.Device, record.Inode}).second || !IsMadeLogFile(record)
                || ::lstat(record.Path.ToAnsi().c_str(), &info) != 0) {
                drop[index] = true;
                continue;
            }
            // Records in other folders stay in the list but are never candidates.
            struct stat parent {};
            if (::stat(GetParentPath(record.Path).ToAnsi().c_str(), &parent) != 0
                || parent.st_dev != folderInfo.st_dev || parent.st_ino != folderInfo.st_ino)
                continue;
            candidates.push_back({index, info.st_mtim});
        }
        if (candidates.size() > keep) {
            // Sorts oldest first by seconds, then nanoseconds. With 503 candidates and keep 500,
            // excess is 3: the three oldest.
            std::sort(candidates.begin(), candidates.end(), [](const CCandidate& a, const CCandidate& b) {
                return a.Modified.tv_sec != b.Modified.tv_sec ? a.Modified.tv_sec < b.Modified.tv_sec
                                                              : a.Modified.tv_nsec < b.Modified.tv_nsec;
            });
            const std::size_t excess = candidates.size() - keep;
            for (std::size_t index = 0; index < excess; ++index) {
                if (stopRequested && stopRequested()) break;
                const CMadeLogFile& record = records[candidates[index].Record];
                // Checked again just before deleting. A refused or failed deletion keeps its
                // record and is not made up for by deleting a newer file.
                if (IsMadeLogFile(record) && DeleteLogFileUnlessOpen(record.Path)) {
                    drop[candidates[index].Record] = true;
                    ++deleted;
                }
            }
        }
        std::vector<CMadeLogFile> kept;
        for (std::size_t index = 0; index < records.size(); ++index)
            if (!drop[index]) kept.push_back(std::move(records[index]));
        // Any dropped record counts as a change, including duplicates and vanished files.
        const bool changed = kept.size() != records.size();
        records = std::move(kept);
        return changed;
    });
    return deleted;
}

CleanOldLogFilesThread::CleanOldLogFilesThread()
{
    Start();
}

CleanOldLogFilesThread::~CleanOldLogFilesThread()
{
    Stop(60000);
}

DWORD CleanOldLogFilesThread::Run()
{
    CleanOldLogFiles(LoadLoggingOptions().LogDirectory, kKeptFiles, [this] { return IsStopRequested(); });
    return 0;
}
