// corvane-test: sanitize
// Log files: exact bytes of the lines, CR LF ends, UTF-8, file and folder permissions, reopening
// and deleting, and many threads writing whole lines.
#include "base/log_file_writer.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using plib::CLogEntry;
using plib::CLogFileWriter;
using plib::CLogger;
using plib::TString;
using testsupport::CTempDir;
namespace fs = std::filesystem;

namespace {

// Fixes the thread id and time so that every line starts with the same known prefix.
CLogEntry Entry(std::int32_t level, const TString& text)
{
    CLogEntry entry;
    entry.ThreadId = 42;
    entry.Level = level;
    entry.Time.wYear = 2024;
    entry.Time.wMonth = 12;
    entry.Time.wDay = 31;
    entry.Time.wHour = 23;
    entry.Time.wMinute = 59;
    entry.Time.wSecond = 58;
    entry.Time.wMilliseconds = 7;
    entry.Text = text;
    return entry;
}

// The 07777 mask keeps permission bits along with setuid, setgid and sticky. A failed stat gives
// 0, which no expected mode equals.
mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(LogFile, LinesEndWithOneCrLfAndLineBreaksInsideBecomeOneCrLf)
{
    CTempDir dir;
    // Neither folder exists yet; the writer must create both.
    const fs::path file = dir.Path() / "logs" / "deeper" / "client.log";
    CLogFileWriter writer(TString(file.string()));
    // A minimum level of 0 means every entry below is written.
    EXPECT_EQ(writer.GetMinimumLevel(), 0);
    writer.Write(Entry(3, TString(L"a\r\nb")));
    writer.Write(Entry(4, TString(L"c\nd")));
    // Leading and trailing spaces, tabs and line breaks are trimmed.
    writer.Write(Entry(0, TString(L" \tpadded\r\n ")));
    // Wide text is written as UTF-8: é takes two bytes, the emoji four.
    writer.Write(Entry(2, TString(L"caf\u00e9 \U0001F600")));
    CLogEntry shortOne = Entry(1, TString(L"long anyway"));
    // The file keeps the long form even for an entry marked ShortForm.
    shortOne.ShortForm = true;
    writer.Write(shortOne);

    const std::string p = "[0042] 2024-12-31 23:59:58.007 ";
    // A CR LF inside the text and a lone LF both become one CR LF, and each line ends with exactly
    // one.
    EXPECT_EQ(testsupport::ReadWholeFile(file),
              p + "[3   LOGIC] : a\r\nb\r\n" +
              p + "[4   ERROR] : c\r\nd\r\n" +
              p + "[0   TRACE] : padded\r\n" +
              p + "[2 WARNING] : caf\xC3\xA9 \xF0\x9F\x98\x80\r\n" +
              p + "[1   DEBUG] : long anyway\r\n");

    // The file is readable only by its owner, and the folders the writer made only by their owner.
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(dir.Path() / "logs"), 0700u);
    EXPECT_EQ(ModeOf(dir.Path() / "logs" / "deeper"), 0700u);
}

TEST(LogFile, AppendsToAnExistingFileAndCopiesShareIt)
{
    CTempDir dir;
    const fs::path file = dir.WriteFile("app.log", "old line\r\n");
    CLogFileWriter first(TString(file.string()));
    // The copy shares the open file, so lines from both land in call order.
    CLogFileWriter copy = first;
    first.Write(Entry(3, TString(L"one")));
    copy.Write(Entry(3, TString(L"two")));
    const std::string content = testsupport::ReadWholeFile(file);
    // rfind with position 0 tests for a prefix: the old content is still at the start, so the file
    // was appended to, not truncated.
    EXPECT_EQ(content.rfind("old line\r\n", 0), 0u);
    EXPECT_NE(content.find("one\r\n"), std::string::npos);
    EXPECT_LT(content.find("one\r\n"), content.find("two\r\n"));

    // Closes the file for every copy; a file that was there before is not the writer's to delete.
    EXPECT_FALSE(copy.CloseAndDelete());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(first.IsOpen());
    // Closing through the copy also closed first, so this line is lost.
    first.Write(Entry(3, TString(L"lost")));
    EXPECT_EQ(testsupport::ReadWholeFile(file), content);
}

// A writer empties and deletes only the file its own open made and that it still holds. Whatever
// else stands at the name (a file that was there, a link, a FIFO, a file put at the name since)
// stays as it was, and so does what a link points to.
TEST(LogFile, ClearAndDeleteTouchOnlyTheFileTheWriterMadeAndHolds)
{
    // Each case gives what stands at the name before the writer opens it, what replaces it
    // afterwards, and whether the writer is expected to delete it.
    const struct {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& users)> before;   // what stands at the name
        std::function<void(const fs::path& at, const fs::path& users)> after;    // what is put there once open
        bool deleted;
    } cases[] = {
        {"nothing: the writer makes the file", {}, {}, true},
        {"a file of the user's", [](const fs::path& at, const fs::path&) { testsupport::WriteWholeFile(at, "user's\n"); }, {}, false},
        {"a link to a file of the user's", [](const fs::path& at, const fs::path& users) { fs::create_symlink(users, at); }, {}, false},
        {"a dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }, {}, false},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }, {}, false},
        {"the name given to the user's file since", {},
         [](const fs::path& at, const fs::path& users) {
             // Copy then rename puts a different file at the name while the writer still holds the
             // one it opened.
             fs::copy_file(users, at.string() + ".new");
             fs::rename(at.string() + ".new", at);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir dir;
        const fs::path users = dir.WriteFile("users.txt", "the user's\n");
        const fs::path at = dir.Path() / "conn.log";
        if (c.before) c.before(at, users);
        // symlink_status does not follow links, so a link is seen as a link rather than as its
        // target.
        const auto standing = fs::symlink_status(at).type();
        // Only a regular file is read; reading a FIFO would block.
        const std::string content = fs::is_regular_file(fs::symlink_status(at)) ? testsupport::ReadWholeFile(at) : "";
        CLogFileWriter writer(TString(at.string()));
        writer.Write(Entry(3, TString(L"line")));
        if (c.after) c.after(at, users);
        writer.Clear();
        // Checked only where the name still holds the same regular file; its old content must
        // survive Clear.
        if (!c.deleted && fs::is_regular_file(fs::symlink_status(at)) && !c.after) {
            EXPECT_NE(testsupport::ReadWholeFile(at).find(content), std::string::npos);   // not emptied
        }
        EXPECT_EQ(writer.CloseAndDelete(), c.deleted);
        // exists on symlink_status counts a dangling link too, so any entry left at the name is
        // seen.
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), !c.deleted);
        if (!c.deleted && !c.after) {
            // The kind of entry is unchanged: a link stays a link and a FIFO stays a FIFO.
            EXPECT_EQ(fs::symlink_status(at).type(), standing);
        }
        if (c.after) {
            EXPECT_EQ(testsupport::ReadWholeFile(at), "the user's\n");
        }
        // Whatever was at the name, the file a link pointed to is never changed.
        EXPECT_EQ(testsupport::ReadWholeFile(users), "the user's\n");
    }
}

TEST(LogFile, ClearingKeepsOnlyTheLinesWrittenSince)
{
    CTempDir dir;
    const fs::path file = dir.Path() / "conn.log";
    CLogFileWriter writer(TString(file.string()));
    writer.Write(Entry(3, TString(L"before")));
    // Clear empties the file, so "before" is gone.
    writer.Clear();
    writer.Write(Entry(3, TString(L"after")));
    EXPECT_EQ(testsupport::ReadWholeFile(file), "[0042] 2024-12-31 23:59:58.007 [3   LOGIC] : after\r\n");

    // After Reopen, writes go after what is already there.
    writer.Reopen();   // back to appending
    writer.Write(Entry(3, TString(L"more")));
    EXPECT_NE(testsupport::ReadWholeFile(file).find("after\r\n[0042]"), std::string::npos);
}

TEST(LogFile, UnopenableFileLosesLinesSilently)
{
    CTempDir dir;
    const fs::path blocker = dir.WriteFile("plain", "x");
    // The folder cannot be made because its parent path is a regular file.
    CLogFileWriter writer(TString((blocker / "sub" / "x.log").string()));   // a folder below a file
    EXPECT_FALSE(writer.IsOpen());
    writer.Write(Entry(3, TString(L"nowhere")));
    // The file in the way is left untouched.
    EXPECT_EQ(testsupport::ReadWholeFile(blocker), "x");
}

// Eight threads log 10,000 lines each through one logger into one file: every line arrives whole,
// once, with its own CR LF, and each thread's lines keep their order.
TEST(LogFile, EightThreadsWritingTenThousandLinesEachGiveWholeLines)
{
    CTempDir dir;
    const fs::path file = dir.Path() / "busy.log";
    CLogger logger;
    logger.SetWriter(std::make_shared<CLogFileWriter>(TString(file.string())));

    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    // Every line must end with these 60 characters, so a line broken or joined by another thread
    // fails the match.
    const std::string filler(60, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, &filler, t] {
            for (int i = 0; i < kLines; ++i) {
                logger.Write(plib::LogDebug, TString("T" + std::to_string(t) + " L" + std::to_string(i) + " " + filler));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const std::string content = testsupport::ReadWholeFile(file);
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    std::size_t begin = 0;
    while (begin < content.size()) {
        const std::size_t end = content.find("\r\n", begin);
        ASSERT_NE(end, std::string::npos) << "unterminated tail at " << begin;
        const std::string line = content.substr(begin, end - begin);
        // Skips the CR LF.
        begin = end + 2;
        ASSERT_EQ(line.find('\r'), std::string::npos) << line;
        ASSERT_EQ(line.find('\n'), std::string::npos) << line;
        const std::size_t text = line.find("] : ");
        ASSERT_NE(text, std::string::npos) << line;
        const std::string message = line.substr(text + 4);
        // The logger's own first line, which has no thread number.
        if (message == "Starting logging")
            continue;
        int t = -1;
        int i = -1;
        char rest[128] = {};
        // %127s fits the 128-byte buffer with its terminator; the filler has no spaces, so it is
        // read as one word.
        ASSERT_EQ(std::sscanf(message.c_str(), "T%d L%d %127s", &t, &i, rest), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(rest, filler) << line;
        // Each thread's numbers must arrive in order, with no gaps and no repeats.
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

} // namespace
