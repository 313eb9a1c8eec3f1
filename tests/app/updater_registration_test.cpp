// The client's entry in the updater's registration file: "/install" adds or replaces it with the
// running program's path and feed, "/uninstall" removes it, other programs' entries stay as they
// were. Runs private copies of the shell stand-in with their own HOME and XDG folders, and the
// switch table in this process.
#include "app/updater_launch.h"

#include "base/persisted_collection.h"

#include "shell_program.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

namespace fs = std::filesystem;
using shelltest::CShellProgram;

namespace {

std::vector<CSkyliftConfigEntry> ReadEntries(const fs::path& file)
{
    std::vector<CSkyliftConfigEntry> entries;
    CSkyliftConfigEntry::LoadFile(plib::TString::FromUtf8(file.string()), entries, plib::TString(L"./*"));
    return entries;
}

CSkyliftConfigEntry MakeEntry(const wchar_t* name, const wchar_t* exe, const wchar_t* feed)
{
    CSkyliftConfigEntry entry;
    entry.AppName = plib::TString(name);
    entry.ExeName = plib::TString(exe);
    entry.RSSUrl = plib::TString(feed);
    return entry;
}

// Writes the registration file with `entries`, as another program would have.
void WriteEntries(const fs::path& file, std::vector<CSkyliftConfigEntry> entries)
{
    fs::create_directories(file.parent_path());
    plib::CXmlDocument document;
    CSkyliftConfigEntry::BuildDocument(document, entries, plib::TString(L"Items"), plib::TString(L"Item"));
    ASSERT_TRUE(document.Save(plib::TString::FromUtf8(file.string())));
}

void ExpectSameEntries(const std::vector<CSkyliftConfigEntry>& actual, const std::vector<CSkyliftConfigEntry>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].AppName, expected[i].AppName);
        EXPECT_EQ(actual[i].ExeName, expected[i].ExeName);
        EXPECT_EQ(actual[i].RSSUrl, expected[i].RSSUrl);
    }
}

bool RunRegister(const CShellProgram& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"register"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(program.Run(all, &output), 0) << output;
    const auto reports = shelltest::ReportLines(output, "register");
    EXPECT_EQ(reports.size(), 1u) << output;
    return !reports.empty() && reports[0].at("acted") == "1";
}

const CSkyliftConfigEntry kOther = MakeEntry(L"Another Program", L"/opt/another/another", L"https://example.org/another.rss");
const CSkyliftConfigEntry kLater = MakeEntry(L"Zeta Tool", L"/opt/zeta/zeta", L"https://example.org/zeta.rss");

} // namespace

TEST(ClientUpdaterRegistration, InstallTwiceKeepsOneEntryWithTheLatestPathAndFeedBesideTheOthers)
{
    CShellProgram program("first");
    WriteEntries(program.UpdaterConfig(), {kOther, kLater});

    EXPECT_TRUE(RunRegister(program, {"feed=https://updates.example/one", "/install"}));
    program.MoveTo("second");
    EXPECT_TRUE(RunRegister(program, {"feed=https://updates.example/two", "/install"}));

    const CSkyliftConfigEntry client = MakeEntry(L"Corvane Client", L"", L"https://updates.example/two.rss");
    const std::vector<CSkyliftConfigEntry> entries = ReadEntries(program.UpdaterConfig());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].AppName, client.AppName);
    EXPECT_EQ(entries[1].ExeName, plib::TString::FromUtf8(program.Program().string()));
    EXPECT_EQ(entries[1].RSSUrl, client.RSSUrl);
    ExpectSameEntries({entries[0], entries[2]}, {kOther, kLater});
}

TEST(ClientUpdaterRegistration, UninstallRemovesOnlyTheClientsEntry)
{
    CShellProgram program;
    WriteEntries(program.UpdaterConfig(), {kOther});
    ASSERT_TRUE(RunRegister(program, {"/install"}));
    ASSERT_EQ(ReadEntries(program.UpdaterConfig()).size(), 2u);

    EXPECT_TRUE(RunRegister(program, {"/uninstall"}));
    ExpectSameEntries(ReadEntries(program.UpdaterConfig()), {kOther});

    // Without an entry of the client the others stay as they were.
    EXPECT_TRUE(RunRegister(program, {"/uninstall"}));
    ExpectSameEntries(ReadEntries(program.UpdaterConfig()), {kOther});
}

TEST(ClientUpdaterRegistration, TheClientRegistersItsHttpsFeedInAFileOfTheUsersOwn)
{
    CShellProgram program;
    ASSERT_TRUE(RunRegister(program, {"/install"}));

    const std::vector<CSkyliftConfigEntry> entries = ReadEntries(program.UpdaterConfig());
    ASSERT_EQ(entries.size(), 1u);
    const std::string feed = entries[0].RSSUrl.ToUtf8();
    EXPECT_EQ(feed.rfind("https://", 0), 0u) << feed;
    EXPECT_TRUE(feed.ends_with("/updates/external/CorvaneClient.rss")) << feed;
    EXPECT_EQ(GetUpdateFeedBase() + plib::TString(L".rss"), entries[0].RSSUrl);

    struct stat file {}, folder {};
    ASSERT_EQ(::stat(program.UpdaterConfig().c_str(), &file), 0);
    ASSERT_EQ(::stat(program.UpdaterConfig().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST(ClientUpdaterRegistration, TheSwitchesDecideWhatHappens)
{
    struct Case {
        std::vector<const wchar_t*> arguments;
        bool acted;
        bool registered;   // the client's entry is there afterwards (it was there before)
    };
    const Case cases[] = {
        {{L""}, false, true},
        {{L"/language=RUS"}, false, true},
        {{L"/install"}, true, true},
        {{L"/uninstall"}, true, false},
        {{L"/uninstall", L"/install"}, true, true},   // "/install" wins
        {{L"/INSTALL"}, false, true},                 // switches compare case-sensitively
        {{L"-install"}, false, true},
    };
    for (const Case& c : cases) {
        testsupport::CIsolatedHome home;
        const fs::path config = home.Path() / "home" / ".local" / "share" / "CorvaneUpdater" / "Config.xml";
        WriteEntries(config,
                     {kOther, MakeEntry(L"Corvane Client", L"/old/CorvaneClient", L"https://old.example/feed.rss")});

        std::vector<plib::TString> arguments;
        for (const wchar_t* argument : c.arguments)
            arguments.emplace_back(argument);
        SCOPED_TRACE(arguments.back().ToUtf8());
        EXPECT_EQ(RegisterWithUpdater(plib::TString(L"Corvane Client"), plib::TString(L"https://new.example/feed"), arguments),
                  c.acted);

        const std::vector<CSkyliftConfigEntry> entries = ReadEntries(config);
        ASSERT_EQ(entries.size(), c.registered ? 2u : 1u);
        EXPECT_EQ(entries[0].AppName, kOther.AppName);
        if (c.registered) {
            const bool replaced = c.acted;
            EXPECT_EQ(entries[1].RSSUrl, plib::TString(replaced ? L"https://new.example/feed.rss" : L"https://old.example/feed.rss"));
        }
    }
}
