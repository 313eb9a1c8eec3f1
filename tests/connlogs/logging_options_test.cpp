// corvane-test: sanitize
#include <gtest/gtest.h>

#include <climits>

#include <optional>

#include "base/xml_document.h"
#include "log_test_folder.h"
#include "platform/win_types.h"
#include "connlogs/logging_options.h"
#include "support/temp_dir.h"

namespace {

// The expected names show how the replacements combine. For "a.txt->/in/", '>' and '/' become
// dashes. The resulting run of three dashes comes out as two, so the name is "a.txt--in-". A lone
// "-" merges with the prefix's dash into one.
TEST(ConnectionLogName, EachReplacementIsOneLeftToRightPass)
{
    const struct {
        const wchar_t* text;
        const char* name;
    } cases[] = {
        {L"a---b", "CorvaneClient-a--b"},              // three dashes become two, not one
        {L"a.txt->/in/", "CorvaneClient-a.txt--in-"},
        {L"x----y", "CorvaneClient-x--y"},
        {L"x--y", "CorvaneClient-x-y"},
        {L"host:21", "CorvaneClient-host-21"},
        {L"a*b\\c", "CorvaneClient-a-b-c"},
        {L"a?b|c<d\"e", "CorvaneClient-a?b|c<d\"e"},   // other characters stay
        {L"", "CorvaneClient-"},
        {L"-", "CorvaneClient-"},                       // the prefix's dash joins the text's
    };
    // The trace prints the input as UTF-8, so a failing row names its case.
    for (const auto& c : cases)
        EXPECT_EQ(MakeConnectionLogName(c.text).ToUtf8(), c.name) << plib::TString(c.text).ToUtf8();
}

// Each test gets a throw-away data folder from CLogTestFolder, so LoadLoggingOptions and
// SaveLoggingOptions read and write its own LoggingOptions.xml.
class LoggingOptionsFile : public ::testing::Test {
protected:
    CLogTestFolder m_Folder;
};

TEST_F(LoggingOptionsFile, ReadsWhatTheFileHoldsOverTheDefaults)
{
    const std::string defaultFolder = m_Folder.DataFolder() + "Logs/";
    const struct {
        const char* name;
        std::optional<std::string> file;   // none: no file at all
        bool enabled;
        std::string folder;
    } cases[] = {
        {"no file", std::nullopt, true, defaultFolder},
        {"Enabled 0", "<Root><Enabled>0</Enabled></Root>", false, defaultFolder},
        {"Enabled 1", "<Root><Enabled>1</Enabled><LogDirectory>/x/</LogDirectory></Root>", true, "/x/"},
        {"empty Enabled", "<Root><Enabled/><LogDirectory>/y</LogDirectory></Root>", false, "/y"},
        {"no Enabled", "<Root><LogDirectory>/z/</LogDirectory></Root>", true, "/z/"},
        {"empty LogDirectory", "<Root><LogDirectory></LogDirectory></Root>", true, ""},
        {"another top element", "<Settings><Enabled>0</Enabled><LogDirectory>/w/</LogDirectory></Settings>", false,
         "/w/"},
        {"not well formed", "<Root><Enabled>0</Enabled>", true, defaultFolder},
        {"empty file", "", true, defaultFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps one case's file from reaching the next case. A "no file"
        // case then really has none, and remove on a missing path only returns false.
        std::filesystem::remove(m_Folder.OptionsFile());
        if (c.file) {
            ASSERT_TRUE(testsupport::WriteWholeFile(m_Folder.OptionsFile(), *c.file));
        }
        // The cases show several rules. An empty Enabled reads as false, while a missing one keeps
        // the default true. An empty LogDirectory gives "" rather than the default. The top
        // element's name is not checked. A file that does not parse, or is empty, yields all
        // defaults.
        const LoggingOptions options = LoadLoggingOptions();
        EXPECT_EQ(options.Enabled, c.enabled);
        EXPECT_EQ(options.LogDirectory.ToUtf8(), c.folder);
    }
}

TEST_F(LoggingOptionsFile, SavingWritesRootWithEnabledBeforeLogDirectoryAndReadsBack)
{
    // The old file has another root and an unrelated element, so the checks below show that saving
    // replaces the whole file.
    ASSERT_TRUE(testsupport::WriteWholeFile(m_Folder.OptionsFile(), "<Settings><Other>1</Other></Settings>"));
    LoggingOptions options;
    options.Enabled = false;
    // The '&' checks that the folder text survives writing and reading back unchanged, as the
    // check in the last line of this test confirms.
    options.LogDirectory = L"/var/tmp/logs & more/";
    ASSERT_TRUE(SaveLoggingOptions(options));

    plib::CXmlDocument document;
    ASSERT_TRUE(document.LoadFile(m_Folder.OptionsFile().string()));
    const plib::CXmlNode root = document.GetRootNode();
    EXPECT_EQ(root.GetName().ToUtf8(), "Root");
    // "*" selects element children, so the order Enabled then LogDirectory is checked by index.
    const std::vector<plib::CXmlNode> children = root.SelectNodes(L"*");
    ASSERT_EQ(children.size(), 2u);   // nothing of the old file is kept
    EXPECT_EQ(children[0].GetName().ToUtf8(), "Enabled");
    EXPECT_EQ(children[0].GetText().ToUtf8(), "0");
    EXPECT_EQ(children[1].GetName().ToUtf8(), "LogDirectory");

    const LoggingOptions loaded = LoadLoggingOptions();
    EXPECT_FALSE(loaded.Enabled);
    EXPECT_EQ(loaded.LogDirectory.ToUtf8(), "/var/tmp/logs & more/");
}

TEST_F(LoggingOptionsFile, SavingReportsAFileThatCouldNotBeWritten)
{
    // The data folder's place is taken by a plain file: nothing can be written below it.
    std::filesystem::remove_all(m_Folder.DataFolder());
    // DataFolder ends in '/', so parent_path drops only that slash and names the data folder
    // itself; the plain file takes its place.
    ASSERT_TRUE(testsupport::WriteWholeFile(std::filesystem::path(m_Folder.DataFolder()).parent_path(), "x"));
    EXPECT_FALSE(SaveLoggingOptions(LoggingOptions()));
}

TEST_F(LoggingOptionsFile, ConnectionLogPathFollowsTheOptionsOfTheMoment)
{
    // The number in the log name must fall between these two tick readings.
    const DWORD before = GetTickCount();
    const std::string path = GetConnectionLogPath(L"a.txt->/in/").ToUtf8();
    const DWORD after = GetTickCount();
    // The default folder ends in '/': the name is joined to it as a path, without a second '/'.
    const std::string prefix = m_Folder.DataFolder() + "Logs/CorvaneClient-a.txt--in--";
    // rfind(prefix, 0) == 0 is a starts-with test. The prefix ends with the dash that comes before
    // the tick number.
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    // Requiring more than prefix plus ".log" guarantees at least one digit in between.
    ASSERT_GT(path.size(), prefix.size() + 4);
    ASSERT_EQ(path.substr(path.size() - 4), ".log");
    const std::string tick = path.substr(prefix.size(), path.size() - prefix.size() - 4);
    ASSERT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << tick;
    const unsigned long value = std::stoul(tick);
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);

    // A folder as the folder picker gives it (no '/' at its end), or typed with one or two.
    LoggingOptions options;
    for (const wchar_t* folder : {L"/srv/logs", L"/srv/logs/", L"/srv/logs//"}) {
        options.LogDirectory = folder;
        // Saving before each call shows that GetConnectionLogPath reads the options at the moment
        // of the call. Each spelling must give exactly one '/' before the name.
        ASSERT_TRUE(SaveLoggingOptions(options));
        EXPECT_EQ(GetConnectionLogPath(L"b").ToUtf8().rfind("/srv/logs/CorvaneClient-b-", 0), 0u)
            << plib::TString(folder).ToUtf8();
    }

    // A transfer's text that holds two long paths still names a file that can be made: its name is
    // cut to what a name may be, and ends as every log's does.
    options.LogDirectory = plib::TString::FromUtf8(m_Folder.DataFolder() + "Logs/");
    ASSERT_TRUE(SaveLoggingOptions(options));
    // Each path is 8 + 200 + 1 + 200 = 409 characters, so the joined text is 409 * 2 + 3 = 821,
    // well above NAME_MAX.
    const std::wstring longPath = L"/home/u/" + std::wstring(200, L'd') + L"/" + std::wstring(200, L'f');
    const std::string longLog = GetConnectionLogPath(longPath + L"->" + longPath + L"/").ToUtf8();
    const std::string longName = longLog.substr(longLog.rfind('/') + 1);
    EXPECT_LE(longName.size(), static_cast<std::size_t>(NAME_MAX)) << longName;
    // The start of the name is kept. The leading '/' of "/home" merges with the prefix's dash,
    // giving "CorvaneClient-home-".
    EXPECT_EQ(longName.rfind("CorvaneClient-home-u-ddd", 0), 0u) << longName;
    EXPECT_EQ(longName.substr(longName.size() - 4), ".log");
    // The Logs folder may not exist yet. Writing the file proves the file system accepts the cut
    // name.
    std::filesystem::create_directories(std::filesystem::path(longLog).parent_path());
    EXPECT_TRUE(testsupport::WriteWholeFile(longLog, "log")) << longLog;

    options.Enabled = false;
    ASSERT_TRUE(SaveLoggingOptions(options));
    // With logging disabled, every text gives /dev/null, whatever it holds.
    EXPECT_EQ(GetConnectionLogPath(L"b").ToUtf8(), "/dev/null");
    EXPECT_EQ(GetConnectionLogPath(L"a.txt->/in/").ToUtf8(), "/dev/null");
}

} // namespace
