// corvane-test: sanitize
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/logger.h"
#include "connlogs/log_entry_writer.h"
#include "connlogs/log_file_set.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A logger whose writer is a CLogEntryWriter over a file of a throw-away folder.
class WatchedLog : public ::testing::Test {
protected:
    WatchedLog()
    {
        // The writer is attached before its file is opened, and the held-back start line is then
        // flushed into that file and emptied away, so each test reads only its own lines.
        m_Logger->SetWriter(m_Writer);
        m_Writer->OpenFile(m_Path.string());
        // The logger's own "Starting logging" line waits for the first entry; out of the way.
        m_Logger->Write(0, L"flush");
        // ClearFile truncates the file to zero bytes but keeps it open and in the open set, as the
        // open-set test below checks.
        m_Writer->ClearFile();
    }

    void LogAllLevels(const std::string& text)
    {
        // Levels 0 to 5 each get the text plus their number, e.g. "entry 3", so a test can look
        // for each level in the file.
        for (int level = 0; level <= 5; ++level)
            m_Logger->Write(level, plib::TString(text + " " + std::to_string(level)));
    }

    std::string File() const { return testsupport::ReadWholeFile(m_Path); }

    testsupport::CTempDir m_Temp {"corvane-writer"};
    fs::path m_Path = m_Temp.Path() / "sub" / "CorvaneClient-a-1.log";   // its folder is made too
    std::shared_ptr<plib::CLogger> m_Logger = std::make_shared<plib::CLogger>();
    std::shared_ptr<CLogEntryWriter> m_Writer = std::make_shared<CLogEntryWriter>();
};

TEST_F(WatchedLog, LevelsBelowLogicReachNeitherCallbackNorFile)
{
    std::vector<std::pair<int, bool>> seen;   // level, short form
    // The callback records each entry's level and whether it came in short form.
    m_Writer->SetCallback([&seen](const plib::CLogEntry& entry) { seen.emplace_back(entry.Level, entry.ShortForm); });
    LogAllLevels("entry");
    // Levels 0 to 2 are dropped before the callback; while a callback is set, levels 3 to 5 all
    // arrive in short form.
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>> {{3, true}, {4, true}, {5, true}}));

    const std::string file = File();
    for (const char* absent : {"entry 0", "entry 1", "entry 2"}) EXPECT_EQ(file.find(absent), std::string::npos) << absent;
    for (const char* present : {"entry 3", "entry 4", "entry 5"}) EXPECT_NE(file.find(present), std::string::npos) << present;
}

TEST_F(WatchedLog, TheFileHasTheShortFormWhileTheWindowListensAndTheLongFormAfter)
{
    int calls = 0;
    m_Writer->SetCallback([&calls](const plib::CLogEntry&) { ++calls; });
    m_Logger->Write(3, L"shown\r\nsecond line");
    m_Logger->Write(4, L"failed");
    m_Writer->SetCallback({});
    m_Logger->Write(3, L"after");
    EXPECT_EQ(calls, 2);

    const std::string file = File();
    std::vector<std::string> lines;
    // Splits on CRLF only, so the "\r\n" inside the first message yields its own line and three
    // writes give four lines.
    for (std::size_t start = 0, end; (end = file.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(file.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << file;
    // Short form: "YYYY-MM-DD hh:mm:ss.mmm : text", the level name only from ERROR on.
    EXPECT_EQ(lines[0].substr(23), " : shown");
    EXPECT_EQ(lines[1], "second line");
    // 23 is the width of the date-time stamp: 10 for the date, one space, 12 for hh:mm:ss.mmm.
    EXPECT_EQ(lines[2].substr(23), " ERROR: failed");
    // Long form: "[thread] date time [3   LOGIC] : text".
    EXPECT_EQ(lines[3].front(), '[');
    EXPECT_NE(lines[3].find("[3   LOGIC] : after"), std::string::npos) << lines[3];
    // Line ends must be single CRLFs, never a doubled newline.
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
}

TEST_F(WatchedLog, TheFileIsInTheOpenSetExactlyWhileTheWriterHoldsIt)
{
    m_Logger->Write(3, L"x");
    EXPECT_TRUE(IsOpenLogFile(m_Path.string()));
    // While the writer holds the file, the delete is refused with false and the file stays.
    EXPECT_FALSE(DeleteLogFileUnlessOpen(m_Path.string()));
    EXPECT_TRUE(fs::exists(m_Path));

    m_Writer->ClearFile();
    EXPECT_EQ(fs::file_size(m_Path), 0u);
    EXPECT_TRUE(IsOpenLogFile(m_Path.string()));

    // Closing and deleting also drops the path from the open set, and later writes do not make the
    // file again.
    m_Writer->CloseAndDeleteFile();
    EXPECT_FALSE(fs::exists(m_Path));
    EXPECT_FALSE(IsOpenLogFile(m_Path.string()));
    m_Logger->Write(3, L"goes nowhere");
    EXPECT_FALSE(fs::exists(m_Path));

    // A second writer on a new file; its file leaves the set with the writer.
    const fs::path other = m_Temp.Path() / "CorvaneClient-b-2.log";
    {
        CLogEntryWriter writer;
        writer.OpenFile(other.string());
        EXPECT_TRUE(IsOpenLogFile(other.string()));
    }
    EXPECT_FALSE(IsOpenLogFile(other.string()));
    // Once its writer is destroyed, the same call deletes the file and returns true.
    EXPECT_TRUE(DeleteLogFileUnlessOpen(other.string()));
    EXPECT_FALSE(fs::exists(other));
}

TEST(WatchedLogDisabled, TheNullDeviceStillShowsEveryEntryLive)
{
    auto logger = std::make_shared<plib::CLogger>();
    auto writer = std::make_shared<CLogEntryWriter>();
    // Nothing clears the start line here, so the callback sees it first; the null device never
    // enters the open set.
    writer->OpenFile(L"/dev/null");
    logger->SetWriter(writer);
    std::vector<std::string> texts;
    writer->SetCallback([&texts](const plib::CLogEntry& entry) { texts.push_back(entry.Text.ToUtf8()); });
    logger->Write(3, L"one");
    logger->Write(4, L"ERROR: two");
    EXPECT_EQ(texts, (std::vector<std::string> {"Starting logging", "one", "ERROR: two"}));
    EXPECT_FALSE(IsOpenLogFile(L"/dev/null"));
}

TEST(WatchedLogUnopenable, AFileThatCannotBeMadeLeavesTheCallbackWorking)
{
    testsupport::CTempDir temp {"corvane-writer"};
    ASSERT_TRUE(testsupport::WriteWholeFile(temp.Path() / "plain", "x"));
    CLogEntryWriter writer;
    writer.OpenFile((temp.Path() / "plain" / "CorvaneClient-a.log").string());
    // Opening failed because "plain" is a file, not a folder, yet a file writer still exists and
    // only reports not open.
    ASSERT_TRUE(writer.GetFileWriter());
    EXPECT_FALSE(writer.GetFileWriter()->IsOpen());
    int calls = 0;
    writer.SetCallback([&calls](const plib::CLogEntry&) { ++calls; });
    plib::CLogEntry entry;
    entry.Level = 3;
    entry.Text = L"x";
    // Write is called on the writer directly, bypassing the logger, and the callback still runs
    // once.
    writer.Write(entry);
    EXPECT_EQ(calls, 1);
}

} // namespace
