// corvane-test: sanitize
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "log_test_folder.h"
#include "connlogs/clean_old_log_files.h"
#include "connlogs/log_entry_writer.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A log folder with `count` "CorvaneClient-<n>.log" files, file n one minute older than file n+1,
// so file 0 is the oldest; plus files that never match the pattern, older than all of them.
class OldLogFiles : public ::testing::Test {
protected:
    void MakeLogs(int count)
    {
        fs::create_directories(m_Logs);
        for (int index = 0; index < count; ++index)
            MakeFile(LogName(index), 100000 + index * 60);
        for (const char* other : {"other.log", "CorvaneClient.txt", "corvaneclient-x.log", "CorvaneClient-x.log.bak"})
            MakeFile(other, 1000);
    }

    void MakeFile(const std::string& name, std::time_t modified)
    {
        ASSERT_TRUE(testsupport::WriteWholeFile(m_Logs / name, name));
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Logs / name).c_str(), times, 0), 0);
    }

    static std::string LogName(int index) { return "CorvaneClient-" + std::to_string(index) + ".log"; }

    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_Logs)) names.insert(entry.path().filename());
        return names;
    }

    CLogTestFolder m_Folder;
    fs::path m_Logs = m_Folder.Temp() / "logs";
};

TEST_F(OldLogFiles, OnlyFilesBeyondTheNewestFiveHundredGo)
{
    const struct {
        int count;
        std::set<int> gone;
    } cases[] = {
        {499, {}},
        {500, {}},          // exactly 500 keeps all
        {501, {0}},         // the oldest by last-write time, not by name
        {503, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        fs::remove_all(m_Logs);
        MakeLogs(c.count);
        const std::set<std::string> before = Names();
        EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), c.gone.size());
        std::set<std::string> expected = before;
        for (int index : c.gone) expected.erase(LogName(index));
        EXPECT_EQ(Names(), expected);
    }
}

TEST_F(OldLogFiles, ALogThisProcessWritesIsNeverDeletedNorMadeUpFor)
{
    MakeLogs(501);
    const fs::path oldest = m_Logs / LogName(0);
    {
        // The writer's path carries the doubled '/' of the path rule: still the same file.
        CLogEntryWriter writer;
        writer.OpenFile((m_Logs.string() + "//" + LogName(0)));
        ASSERT_TRUE(IsOpenLogFile(oldest.string()));
        const struct timespec times[2] = {{100000, 0}, {100000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, oldest.c_str(), times, 0), 0);

        const std::set<std::string> before = Names();
        EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), 0u);
        EXPECT_EQ(Names(), before);
    }
    // The writer is gone, so is its claim on the file.
    EXPECT_FALSE(IsOpenLogFile(oldest.string()));
    EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), 1u);
    EXPECT_FALSE(fs::exists(oldest));
}

TEST_F(OldLogFiles, TheThreadCleansTheConfiguredFolderAlsoWithLoggingDisabled)
{
    MakeLogs(502);
    LoggingOptions options;
    options.Enabled = false;
    options.LogDirectory = m_Logs.string();
    ASSERT_TRUE(SaveLoggingOptions(options));
    {
        CleanOldLogFilesThread thread;
        ASSERT_TRUE(thread.IsFinished(60000));
        EXPECT_EQ(thread.GetExitCode(), 0u);
    }
    EXPECT_FALSE(fs::exists(m_Logs / LogName(0)));
    EXPECT_FALSE(fs::exists(m_Logs / LogName(1)));
    EXPECT_TRUE(fs::exists(m_Logs / LogName(2)));
    EXPECT_TRUE(fs::exists(m_Logs / "other.log"));
}

TEST_F(OldLogFiles, AMissingFolderDeletesNothing)
{
    EXPECT_EQ(CleanOldLogFiles((m_Logs / "missing").string(), 0), 0u);
}

} // namespace
