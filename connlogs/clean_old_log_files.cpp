#include "connlogs/clean_old_log_files.h"

#include "base/file_utils.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"

#include <algorithm>
#include <vector>

std::size_t CleanOldLogFiles(const plib::TString& folder, std::size_t keep, const std::function<bool()>& stopRequested)
{
    std::vector<WIN32_FIND_DATAW> files = ListFilesWithData(folder, L"CorvaneClient*.log");
    if (files.size() <= keep) return 0;
    std::sort(files.begin(), files.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return FileTimeToUInt64(a.ftLastWriteTime) < FileTimeToUInt64(b.ftLastWriteTime);
    });
    std::size_t deleted = 0;
    const std::size_t excess = files.size() - keep;
    for (std::size_t index = 0; index < excess; ++index) {
        if (stopRequested && stopRequested()) break;
        if (DeleteLogFileUnlessOpen(files[index].cFileName)) ++deleted;
    }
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
