// corvane-test: sanitize
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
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

// A log folder with `count` logs made by the client's writer, "CorvaneClient-<n>-<n>.log", file n
// one minute older than file n+1, so file 0 is the oldest; plus files of the user's, older than all
// of them, some of them named the way the client names its logs.
class OldLogFiles : public ::testing::Test {
protected:
    void MakeLogs(int count)
    {
        fs::create_directories(m_Logs);
        for (int index = 0; index < count; ++index) {
            {
                CLogEntryWriter writer;
                writer.OpenFile((m_Logs / LogName(index)).string());
            }
            Age(m_Logs / LogName(index), 100000 + index * 60);
        }
        for (const char* other : {"other.log", "CorvaneClient.txt", "corvaneclient-x.log", "CorvaneClient-x.log.bak",
                                  "CorvaneClient-report.log", "CorvaneClient.log", "CorvaneClient-a-1.log"})
            MakeFile(other, 1000);
    }

    void MakeFile(const std::string& name, std::time_t modified)
    {
        ASSERT_TRUE(testsupport::WriteWholeFile(m_Logs / name, name));
        Age(m_Logs / name, modified);
    }

    static void Age(const fs::path& file, std::time_t modified)
    {
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    static std::string LogName(int index)
    {
        return "CorvaneClient-" + std::to_string(index) + "-" + std::to_string(index) + ".log";
    }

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

// A log folder the user pointed at, holding 510 of the user's own "CorvaneClient notes NNN.log" and a
// "CorvaneClient-report.log": none of them is counted or deleted, however many there are, and the
// client's own logs are counted alone.
TEST_F(OldLogFiles, TheUsersFilesAreNeitherCountedNorDeletedWhateverTheirNames)
{
    const struct {
        const char* what;
        int clientLogs;
        std::size_t gone;
    } cases[] = {
        {"only the user's files", 0, 0},
        {"a few logs of the client's beside them", 3, 0},
        {"one log of the client's too many", 501, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_Logs);
        fs::remove(m_Folder.DataFolder() + "MadeLogFiles.list");
        MakeLogs(c.clientLogs);
        for (int index = 0; index < 510; ++index) {
            char name[64];
            std::snprintf(name, sizeof name, "CorvaneClient notes %03d.log", index);
            MakeFile(name, 500 + index);
        }
        MakeFile("CorvaneClient-report.log", 400);
        const std::set<std::string> before = Names();
        EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), c.gone);
        std::set<std::string> expected = before;
        if (c.gone) expected.erase(LogName(0));
        EXPECT_EQ(Names(), expected);
    }
}

// What stands at a made log's name is the client's only while it is the very file that was made: a
// file of the user's put at that name, a link there (even one to another log of the client's) and a
// folder there stay, and so does what a link points to.
TEST_F(OldLogFiles, ALogsNameTakenByAnotherFileIsNotTheLogAnyMore)
{
    const struct {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& aside)> replace;
    } cases[] = {
        {"a file of the user's", [](const fs::path& at, const fs::path&) { testsupport::WriteWholeFile(at, "mine"); }},
        {"a link to a file of the user's", [](const fs::path& at, const fs::path& aside) { fs::create_symlink(aside, at); }},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_Logs);
        fs::remove_all(m_Folder.Temp() / "aside");
        fs::remove(m_Folder.DataFolder() + "MadeLogFiles.list");
        MakeLogs(502);
        const fs::path aside = m_Folder.Temp() / "aside" / "users.txt";
        fs::create_directories(aside.parent_path());
        ASSERT_TRUE(testsupport::WriteWholeFile(aside, "the user's"));
        const fs::path oldest = m_Logs / LogName(0);
        fs::remove(oldest);
        c.replace(oldest, aside);
        Age(oldest, 100000);

        EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), 1u);
        EXPECT_TRUE(fs::exists(fs::symlink_status(oldest)));
        EXPECT_FALSE(fs::exists(m_Logs / LogName(1)));   // the oldest of the client's that are left
        EXPECT_TRUE(fs::exists(m_Logs / LogName(2)));
        EXPECT_EQ(testsupport::ReadWholeFile(aside), "the user's");
    }
}

// Logs the client made in another folder count there, not here; a list of made logs that cannot be
// read deletes nothing.
TEST_F(OldLogFiles, OtherFoldersLogsAndAnUnreadableListDeleteNothingHere)
{
    MakeLogs(500);
    const fs::path other = m_Folder.Temp() / "other";
    fs::create_directories(other);
    for (int index = 0; index < 5; ++index) {
        CLogEntryWriter writer;
        writer.OpenFile((other / LogName(index)).string());
    }
    // The same folder by another spelling counts as this folder.
    EXPECT_EQ(CleanOldLogFiles(m_Logs.string() + "/", CleanOldLogFilesThread::kKeptFiles), 0u);
    {
        CLogEntryWriter writer;
        writer.OpenFile((m_Logs / "sub" / ".." / "CorvaneClient-new-1.log").string());
    }
    const fs::path list = m_Folder.DataFolder() + "MadeLogFiles.list";
    ASSERT_EQ(::chmod(list.c_str(), 0200), 0);
    if (::access(list.c_str(), R_OK) != 0) {   // root reads it all the same
        EXPECT_EQ(CleanOldLogFiles(m_Logs.string(), CleanOldLogFilesThread::kKeptFiles), 0u);
        EXPECT_TRUE(fs::exists(m_Logs / LogName(0)));
    }
    ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
    EXPECT_EQ(CleanOldLogFiles(m_Logs.string() + "//", CleanOldLogFilesThread::kKeptFiles), 1u);
    EXPECT_FALSE(fs::exists(m_Logs / LogName(0)));
    for (int index = 0; index < 5; ++index) EXPECT_TRUE(fs::exists(other / LogName(index)));
}

TEST_F(OldLogFiles, ALogThisProcessWritesIsNeverDeletedNorMadeUpFor)
{
    MakeLogs(501);
    const fs::path oldest = m_Logs / LogName(0);
    {
        // The writer's path carries a doubled '/': still the same file.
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
