// The General page: loading the file and the interval encoding, the checks of a save (all before
// anything is written), the language file and its notice, and the folder picker.
#include "options_test_support.h"

#include "language/language_file.h"
#include "language/language_module.h"
#include "base/file_utils.h"
#include "options/general_options_page.h"

#include <memory>

namespace {

using optionstest::COptionsFixture;

class GeneralOptionsPage : public COptionsFixture {
protected:
    // A second language: the build puts a copy of the shipped Russian module beside this program
    // under its module name.
    void SetUp() override
    {
        COptionsFixture::SetUp();
        // Every test in this fixture needs the RUS module file beside the program; without it the
        // test stops here.
        ASSERT_TRUE(std::filesystem::exists((Localization::GetBaseLangDllName() + L"RUS.lang").ToUtf8()));
    }

    std::shared_ptr<CGeneralOptionsDialog> MakePage()
    {
        auto page = std::make_shared<CGeneralOptionsDialog>();
        page->show();
        return page;
    }

    // An id that is not in the combo makes findData return -1, which leaves no language selected.
    static void SelectLanguage(CGeneralOptionsDialog& page, const QString& id)
    {
        QComboBox* combo = page.LanguageCombo();
        combo->setCurrentIndex(combo->findData(id));
    }
};

TEST_F(GeneralOptionsPage, WithoutAFileShowsTheDefaultsAndTheLanguages)
{
    // The live settings are first made different from the defaults. With no GeneralOptions.xml,
    // the page shows 5 retries, no path and "Disable", and puts those values back in force.
    WriteGeneralSettings(GeneralOptions{7, L"/tmp", 14999});
    auto page = MakePage();
    EXPECT_FALSE(page->UseDefaultPathBox()->isChecked());
    EXPECT_TRUE(page->DefaultPathEdit()->text().isEmpty());
    EXPECT_FALSE(page->DefaultPathEdit()->isEnabled());
    EXPECT_EQ(page->RetriesEdit()->text(), QStringLiteral("5"));
    EXPECT_EQ(page->ReloadIntervalCombo()->currentText(), QStringLiteral("Disable"));
    // The interval combo has eight entries.
    EXPECT_EQ(page->ReloadIntervalCombo()->count(), 8);
    // The program's own language and the module's; the current one is selected.
    EXPECT_EQ(page->LanguageCombo()->count(), 2);
    EXPECT_NE(page->LanguageCombo()->findData(QStringLiteral("RUS")), -1);
    EXPECT_EQ(page->LanguageCombo()->currentData().toString(), QStringLiteral("ENU"));
    // Loading put the defaults in force.
    const GeneralOptions live = ReadGeneralSettings();
    EXPECT_EQ(live.ReconnectRetryCount, 5);
    EXPECT_TRUE(live.DefaultLocalPath.IsEmpty());
    EXPECT_EQ(live.ReloadRemoteListsInterval, -1);
}

TEST_F(GeneralOptionsPage, AStoredIntervalSelectsItsEntry)
{
    // Each stored interval picks an entry: 14999 gives "15 seconds", 59999 gives "1 minute",
    // 299999 and 300000 both give "5 minutes", and 1799999 gives "30 minutes". -1, 10000 and 123
    // show "Disable". The live record keeps the stored number even when the combo shows "Disable".
    const struct {
        int Stored;
        const char* Shown;
    } cases[] = {
        {-1, "Disable"},       {10000, "Disable"},    {14999, "15 seconds"}, {299999, "5 minutes"},
        {300000, "5 minutes"}, {59999, "1 minute"},   {1799999, "30 minutes"}, {123, "Disable"},
    };
    auto page = MakePage();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Stored);
        GeneralOptions stored;
        stored.ReloadRemoteListsInterval = test.Stored;
        ASSERT_TRUE(SaveGeneralSettings(stored));
        page->Load();
        EXPECT_EQ(page->ReloadIntervalCombo()->currentText(), QString::fromLatin1(test.Shown));
        EXPECT_EQ(ReadGeneralSettings().ReloadRemoteListsInterval, test.Stored);
    }
}

TEST_F(GeneralOptionsPage, SaveStoresTheValuesAndTheLanguageWithoutANoticeForTheSameLanguage)
{
    auto page = MakePage();
    const std::string folder = m_Folder.Path().string();
    page->UseDefaultPathBox()->setChecked(true);
    page->DefaultPathEdit()->setText(QString::fromStdString(folder));
    page->RetriesEdit()->setText(QStringLiteral("50"));
    // Entry 5 is stored as 299999, one below 5 minutes in milliseconds (300000).
    page->ReloadIntervalCombo()->setCurrentIndex(5);
    ASSERT_TRUE(page->Save());

    const GeneralOptions live = ReadGeneralSettings();
    EXPECT_EQ(live.ReconnectRetryCount, 50);
    EXPECT_EQ(live.DefaultLocalPath, plib::TString::FromUtf8(folder));
    EXPECT_EQ(live.ReloadRemoteListsInterval, 299999);
    const std::string file = ReadFile("GeneralOptions.xml");
    EXPECT_NE(file.find("<GeneralOptions>"), std::string::npos);
    EXPECT_NE(file.find("<ReloadRemoteListsInterval>299999</ReloadRemoteListsInterval>"), std::string::npos);
    // The value starts as "none", so a load that reads nothing leaves the expectation failing.
    // Saving the language already in use asks no question.
    plib::TString language = L"none";
    LoadLanguageSetting(GetLanguageFilePath(), language);
    EXPECT_EQ(language, L"ENU");
    EXPECT_TRUE(AskedTexts().empty());

    // A checked box with an empty path stores no path.
    page->DefaultPathEdit()->clear();
    ASSERT_TRUE(page->Save());
    EXPECT_TRUE(ReadGeneralSettings().DefaultLocalPath.IsEmpty());
}

TEST_F(GeneralOptionsPage, AnotherLanguageIsWrittenWithTheRestartNotice)
{
    auto page = MakePage();
    SelectLanguage(*page, QStringLiteral("RUS"));
    ASSERT_TRUE(page->Save());
    plib::TString language;
    LoadLanguageSetting(GetLanguageFilePath(), language);
    EXPECT_EQ(language, L"RUS");
    // Choosing RUS writes it to the language file and asks one restart notice. The running
    // language stays ENU.
    ASSERT_EQ(AskedTexts().size(), 1u);
    EXPECT_EQ(AskedTexts()[0], L"Please restart the application for the language setting to take full effect.");
    // The program goes on in its language.
    EXPECT_EQ(GetCurrentLanguage(), L"ENU");
}

TEST_F(GeneralOptionsPage, ARefusedSaveWritesNothing)
{
    const struct {
        const char* Name;
        const char* Path;            // null: the path box unchecked
        const char* Retries;
        bool LanguageSelected;
        const char* Balloon;         // empty: only the log says why
    } cases[] = {
        {"missing folder", "/no/such/folder", "5", true, "Directory does not exist, please select another"},
        {"a file, not a folder", "GeneralOptionsFile", "5", true, "Directory does not exist, please select another"},
        {"empty retries", nullptr, "", true, "number of retries"},
        {"no language selected", nullptr, "5", false, ""},
    };
    // The fixture made the temporary folder current, so the relative name "GeneralOptionsFile" is
    // this plain file, a path that exists but is not a folder.
    testsupport::WriteWholeFile(PathOf("GeneralOptionsFile"), "x");
    auto page = MakePage();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case starts from a fresh Load with RUS selected. A save that got through would
        // therefore write Language.xml and ask the restart notice, which the checks below rule
        // out.
        page->Load();
        SelectLanguage(*page, QStringLiteral("RUS"));
        if (!test.LanguageSelected)
            page->LanguageCombo()->setCurrentIndex(-1);
        page->UseDefaultPathBox()->setChecked(test.Path != nullptr);
        page->DefaultPathEdit()->setText(test.Path ? QString::fromLatin1(test.Path) : QString());
        page->RetriesEdit()->setText(QString::fromLatin1(test.Retries));

        EXPECT_FALSE(page->Save());
        if (*test.Balloon) {
            EXPECT_TRUE(BalloonShows(test.Balloon));
        }
        // Every check comes first: neither file is written, no notice, the live record unchanged.
        EXPECT_FALSE(FileExists("GeneralOptions.xml"));
        EXPECT_FALSE(FileExists("Language.xml"));
        EXPECT_TRUE(AskedTexts().empty());
        EXPECT_EQ(ReadGeneralSettings().ReconnectRetryCount, 5);
    }
}

TEST_F(GeneralOptionsPage, AFileThatCannotBeWrittenIsReportedAndChangesNothing)
{
    GeneralOptions stored;
    // Stores 3 retries first, so the unchanged file and live record can be checked after the
    // refused save.
    stored.ReconnectRetryCount = 3;
    ASSERT_TRUE(SaveGeneralSettings(stored));
    auto page = MakePage();
    const std::string before = ReadFile("GeneralOptions.xml");
    page->RetriesEdit()->setText(QStringLiteral("9"));
    // Only GeneralOptions.xml is refused. The file keeps its old content, the live count stays 3,
    // and the language file is not written either.
    SetOptionsWriteFilter([](const plib::TString& path) { return path.Find(L"GeneralOptions.xml") < 0; });

    EXPECT_FALSE(page->Save());
    EXPECT_EQ(ReadFile("GeneralOptions.xml"), before);
    EXPECT_EQ(ReadGeneralSettings().ReconnectRetryCount, 3);
    EXPECT_TRUE(BalloonShows("Could not save settings"));
    EXPECT_FALSE(FileExists("Language.xml"));
}

TEST_F(GeneralOptionsPage, TheFolderPickerChecksTheBoxAndACancelChangesNothing)
{
    auto page = MakePage();
    // No answer matches the folder question, so the picker counts as cancelled and both the box
    // and the path stay as they were.
    page->OnBrowse();
    EXPECT_FALSE(page->UseDefaultPathBox()->isChecked());
    EXPECT_TRUE(page->DefaultPathEdit()->text().isEmpty());

    const std::string folder = m_Folder.Path().string();
    // Answering with the folder checks the box, enables the edit and fills in the path.
    m_Answers = {{L"Please choose a folder.", plib::TString::FromUtf8(folder)}};
    page->OnBrowse();
    EXPECT_TRUE(page->UseDefaultPathBox()->isChecked());
    EXPECT_TRUE(page->DefaultPathEdit()->isEnabled());
    EXPECT_EQ(page->DefaultPathEdit()->text(), QString::fromStdString(folder));
}

} // namespace
