// The Logging page: loading and saving the options, the folder question, the folder picker, and
// Delete with the logs this process still writes.
#include "options_test_support.h"

#include "base/file_utils.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"
#include "options/log_options_page.h"

#include <memory>

namespace {

using optionstest::COptionsFixture;

class LogOptionsPage : public COptionsFixture {
protected:
    std::shared_ptr<CLogOptionsDialog> MakePage()
    {
        auto page = std::make_shared<CLogOptionsDialog>();
        page->CreatePage();
        page->Load();
        page->show();
        return page;
    }

    // Saves logging options holding this folder and the enabled flag; the ASSERT stops the test if
    // the save fails.
    void StoreFolder(const std::filesystem::path& folder, bool enabled = true)
    {
        LoggingOptions options;
        options.Enabled = enabled;
        options.LogDirectory = plib::TString::FromUtf8(folder.string());
        ASSERT_TRUE(SaveLoggingOptions(options));
    }
};

TEST_F(LogOptionsPage, LoadShowsTheOptionsAndTheBoxEnablesTheFolder)
{
    auto page = MakePage();
    EXPECT_TRUE(page->EnableBox()->isChecked());
    // By default logging is on, and the edit shows the default log folder.
    EXPECT_EQ(FromQString(page->FolderEdit()->text()), LoggingOptions().LogDirectory);
    StoreFolder("/var/somewhere", false);
    page->Load();
    EXPECT_FALSE(page->EnableBox()->isChecked());
    EXPECT_FALSE(page->FolderEdit()->isEnabled());
    EXPECT_EQ(page->FolderEdit()->text(), QStringLiteral("/var/somewhere"));
    // Clicking the box turns logging on and enables the folder edit again.
    page->EnableBox()->click();
    EXPECT_TRUE(page->FolderEdit()->isEnabled());
}

TEST_F(LogOptionsPage, AMissingFolderIsCreatedOnlyWhenTheUserSaysYes)
{
    auto page = MakePage();
    // The missing path is two levels deep, so a Yes must create both levels.
    const std::filesystem::path folder = PathOf("logs/deeper");
    page->FolderEdit()->setText(QString::fromStdString(folder.string()));

    m_Answers = {{L"does not exist, create?", L"7"}};   // No
    // No refuses the save. The question quotes the path, a balloon says it does not exist, and
    // neither the folder nor the options file appears.
    EXPECT_FALSE(page->Save());
    ASSERT_EQ(AskedTexts().size(), 1u);
    EXPECT_EQ(AskedTexts()[0], L"Path '" + plib::TString::FromUtf8(folder.string()) + L"' does not exist, create?");
    EXPECT_TRUE(BalloonShows("Path does not exist"));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(FileExists("LoggingOptions.xml"));

    m_Answers = {{L"does not exist, create?", L"6"}};   // Yes
    EXPECT_TRUE(page->Save());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(LoadLoggingOptions().LogDirectory, plib::TString::FromUtf8(folder.string()));

    // Logging off: whatever the box holds is stored, nothing is asked.
    m_Questions.clear();
    page->EnableBox()->setChecked(false);
    page->FolderEdit()->setText(QStringLiteral("/no/such/folder"));
    EXPECT_TRUE(page->Save());
    EXPECT_TRUE(m_Questions.empty());
    EXPECT_FALSE(LoadLoggingOptions().Enabled);
    EXPECT_EQ(LoadLoggingOptions().LogDirectory, L"/no/such/folder");
}

TEST_F(LogOptionsPage, AFolderThatCannotBeMadeOrAnEmptyOneIsRefused)
{
    auto page = MakePage();
    testsupport::WriteWholeFile(PathOf("afile"), "x");
    m_Answers = {{L"does not exist, create?", L"6"}};
    // A path below a plain file cannot be created even after a Yes. An empty path is refused with
    // the same balloon.
    for (const std::string& folder : {PathOf("afile").string() + "/below", std::string()}) {
        SCOPED_TRACE(folder);
        page->FolderEdit()->setText(QString::fromStdString(folder));
        EXPECT_FALSE(page->Save());
        EXPECT_TRUE(BalloonShows("Could not create directory"));
        EXPECT_FALSE(FileExists("LoggingOptions.xml"));
    }
}

TEST_F(LogOptionsPage, AnOptionsFileThatCannotBeWrittenIsReported)
{
    auto page = MakePage();
    // Logging is turned off so the save asks no folder question and reaches the file write, which
    // the filter refuses.
    page->EnableBox()->setChecked(false);
    SetOptionsWriteFilter([](const plib::TString& path) { return path.Find(L"LoggingOptions.xml") < 0; });
    EXPECT_FALSE(page->Save());
    EXPECT_TRUE(BalloonShows("Could not save settings"));
    EXPECT_FALSE(FileExists("LoggingOptions.xml"));
}

TEST_F(LogOptionsPage, TheFolderPickerTurnsLoggingOn)
{
    auto page = MakePage();
    page->EnableBox()->setChecked(false);
    // Choosing a folder in the picker turns logging on and fills in the folder.
    m_Answers = {{L"Please choose a folder.", L"/srv/logs"}};
    page->OnBrowse();
    EXPECT_TRUE(page->EnableBox()->isChecked());
    EXPECT_TRUE(page->FolderEdit()->isEnabled());
    EXPECT_EQ(page->FolderEdit()->text(), QStringLiteral("/srv/logs"));
}

TEST_F(LogOptionsPage, DeleteTakesTheClosedLogsOfTheSavedFolderAndReportsTheLiveOne)
{
    const std::filesystem::path folder = PathOf("logs");
    std::filesystem::create_directories(folder);
    // Two prefixed logs, an unprefixed log and a non-log file.
    for (const char* name : {"CorvaneClient-a-1.log", "CorvaneClient-b-2.log", "other.log", "notes.txt"})
        testsupport::WriteWholeFile(folder / name, "x");
    const std::filesystem::path live = folder / "CorvaneClient.log";
    testsupport::WriteWholeFile(live, "live");
    // The live log is registered as open by this process for the duration of the Delete, then
    // unregistered.
    AddOpenLogFile(plib::TString::FromUtf8(live.string()));
    StoreFolder(folder);
    auto page = MakePage();
    // A folder typed but not saved is not used.
    page->FolderEdit()->setText(QStringLiteral("/elsewhere"));

    m_Answers = {{L"Delete all log files", L"6"}};
    page->OnDelete();
    RemoveOpenLogFile(plib::TString::FromUtf8(live.string()));

    // Only the live log and notes.txt remain; every other .log file goes, whatever its prefix.
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "CorvaneClient-a-1.log"));
    EXPECT_FALSE(std::filesystem::exists(folder / "CorvaneClient-b-2.log"));
    EXPECT_FALSE(std::filesystem::exists(folder / "other.log"));
    const std::vector<plib::TString> asked = AskedTexts();
    // Two questions are asked: the confirmation, then a report that starts by listing the live log
    // as not deleted.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], L"Delete all log files (*.log) in " + plib::TString::FromUtf8(folder.string()) + L"?");
    EXPECT_EQ(asked[1].Find(L"Could not delete the following files:\r\n" + plib::TString::FromUtf8(live.string()) +
                            L"\r\n\r\n"),
              0)
        << asked[1].ToUtf8();

    // Again, with nothing left that can go: "0" deleted; and No deletes nothing.
    std::filesystem::remove(live);
    m_Questions.clear();
    page->OnDelete();
    ASSERT_EQ(AskedTexts().size(), 2u);
    // With no .log file left, the report counts 0.
    EXPECT_EQ(AskedTexts()[1], L"0 log files in " + plib::TString::FromUtf8(folder.string()) + L" where successfully deleted");
    testsupport::WriteWholeFile(folder / "kept.log", "x");
    // Answering No leaves kept.log in place.
    m_Answers = {{L"Delete all log files", L"7"}};
    page->OnDelete();
    EXPECT_TRUE(std::filesystem::exists(folder / "kept.log"));
}

TEST_F(LogOptionsPage, ViewOfAMissingFolderSaysSo)
{
    StoreFolder(PathOf("gone"));
    auto page = MakePage();
    // Viewing a saved folder that does not exist asks one message naming it.
    page->OnView();
    ASSERT_EQ(AskedTexts().size(), 1u);
    EXPECT_EQ(AskedTexts()[0], L"Directory " + plib::TString::FromUtf8(PathOf("gone").string()) + L" does not exist");
}

} // namespace
