// The skins: the table, the saved choice ("SelectedSkin") and its fall-back, the looks as Qt
// styles, palettes and style sheets, skin files beside the program, and the removal of the saved
// bar state. In this process (offscreen, the shipped skin files in the program's folder) and through
// private copies of the shell stand-in (a folder without skin files, a restart).
#include "app/skins.h"

#include "language/program_folder.h"
#include "base/file_utils.h"
#include "base/registry.h"

#include "../uikit/kit_test_app.h"
#include "shell_program.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

// The names in the order the table must list them; index 4 is the fall-back skin and indexes 9 and
// 10 are the two skins whose looks come from files.
const wchar_t* const kSkinNames[] = {
    L"Simple", L"XP", L"Office2003", L"Office2003 NoThemes", L"Visual Studio 2005", L"NativeXP",
    L"Office2007 R1", L"Office2007 Luna Blue", L"Office2007 Obsidian", L"Aqua", L"Black Diamond",
};

// Reads a shipped skin file from the Skins folder under the program folder as UTF-8; the file-skin
// test requires this text to be non-empty and then equal to the application's style sheet.
QString ShippedSkinText(const char* file)
{
    return QString::fromUtf8(
        testsupport::ReadWholeFile(fs::path(GetProgramFolder().ToUtf8()) / "Skins" / file).c_str());
}

// Each test works on a registry store of its own.
class Skins : public testing::Test {
protected:
    // The registry store is pointed at a file in this test's own temporary folder, so saved skin
    // choices never reach another test or the user's store.
    void SetUp() override
    {
        kittest::EnsureApplication();
        plib::Registry::SetStoreFile(plib::TString::FromUtf8((m_Folder.Path() / "Registry.reg").string()));
    }
    void TearDown() override { plib::Registry::SetStoreFile(plib::TString()); }

    // "(none)" is the default when no value is stored, which lets a test tell a missing value
    // apart from a stored empty name.
    static plib::TString Stored() { return plib::Registry::GetString(kSkinRegistryKey, kSelectedSkinValue, plib::TString(L"(none)")); }

    // Pointer arithmetic into the table; it only gives an index because GetSupportedSkins returns
    // one shared vector, which the table test checks, and because ApplySavedSkin's result is taken
    // to point into that vector.
    static std::size_t IndexOf(const CSkinInfo* skin) { return static_cast<std::size_t>(skin - GetSupportedSkins().data()); }

    testsupport::CTempDir m_Folder{"corvane-skins"};
};

} // namespace

TEST_F(Skins, TheTableHoldsTheElevenSkinsInMenuOrder)
{
    const std::vector<CSkinInfo>& skins = GetSupportedSkins();
    ASSERT_EQ(skins.size(), std::size(kSkinNames));
    for (std::size_t i = 0; i < skins.size(); ++i)
        EXPECT_EQ(skins[i].Name, plib::TString(kSkinNames[i])) << i;
    // Two calls yield the same address, so the table is a single shared object and IndexOf can
    // work from its data().
    EXPECT_EQ(&GetSupportedSkins(), &skins);
    EXPECT_EQ(skins[kDefaultSkinIndex].Name, plib::TString(kDefaultSkinName));
}

TEST_F(Skins, TheSavedNameChoosesTheSkinAndAnUnknownOneGivesVisualStudio2005)
{
    struct Case {
        std::optional<const wchar_t*> saved;
        std::size_t index;
        const char* style;   // null: the look is a skin file's style sheet
    };
    // Any saved text that is not exactly a table name falls back to index 4 with the fusion style:
    // no value, different case, a trailing blank, an empty text, or a name the table lacks.
    const Case cases[] = {
        {std::nullopt, 4, "fusion"},
        {L"office2003", 4, "fusion"},            // names compare case-sensitively
        {L"Visual Studio 2005 ", 4, "fusion"},
        {L"", 4, "fusion"},
        {L"Skin Of Another Version", 4, "fusion"},
        {L"Simple", 0, "windows"},
        {L"Office2003", 2, "fusion"},
        {L"Office2007 Obsidian", 8, "fusion"},
        {L"Black Diamond", 10, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved ? plib::TString(*c.saved).ToUtf8() : "no value");
        // Clearing the key first keeps the previous case's value from deciding this case.
        plib::Registry::DeleteKeyRecursively(kSkinRegistryKey);
        if (c.saved) {
            ASSERT_TRUE(plib::Registry::SetString(kSkinRegistryKey, kSelectedSkinValue, plib::TString(*c.saved)));
        }

        const CSkinInfo* skin = ApplySavedSkin();
        ASSERT_NE(skin, nullptr);
        EXPECT_EQ(IndexOf(skin), c.index);
        if (c.style) {
            EXPECT_EQ(QApplication::style()->name().toLower().toStdString(), c.style);
        }
        // A null style marks a file skin, so the style sheet must be non-empty exactly then;
        // built-in skins leave it empty.
        EXPECT_EQ(qApp->styleSheet().isEmpty(), c.style != nullptr);
        // Applying reads the choice and never writes it.
        EXPECT_EQ(Stored(), c.saved ? plib::TString(*c.saved) : plib::TString(L"(none)"));
    }
}

TEST_F(Skins, EveryBuiltInSkinHasALookOfItsOwnAndDropsAFileSkinsStyleSheet)
{
    std::set<std::pair<QString, QRgb>> looks;
    // Indexes 0 to 8 are the built-in skins.
    for (std::size_t i = 0; i < 9; ++i) {
        const CSkinInfo& skin = GetSupportedSkins()[i];
        SCOPED_TRACE(skin.Name.ToUtf8());
        // Black Diamond (index 10) is applied first so that each built-in skin starts from a
        // non-empty sheet and must clear it itself.
        SaveSelectedSkin(GetSupportedSkins()[10]);
        ASSERT_FALSE(qApp->styleSheet().isEmpty());

        SaveSelectedSkin(skin);
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        EXPECT_EQ(Stored(), skin.Name);
        const QPalette palette = QApplication::palette();
        looks.insert({QApplication::style()->name().toLower(), palette.color(QPalette::Window).rgb()});
        // A window lightness below 128 counts as dark, and only Office2007 Obsidian may be dark.
        const bool dark = palette.color(QPalette::Window).lightness() < 128;
        EXPECT_EQ(dark, skin.Name == plib::TString(L"Office2007 Obsidian"));
        // Text stays readable on its background.
        EXPECT_GT(std::abs(palette.color(QPalette::Window).lightness() - palette.color(QPalette::WindowText).lightness()), 100);
    }
    // Nine distinct pairs of style and window colour mean that no two built-in skins look alike.
    EXPECT_EQ(looks.size(), 9u);
}

TEST_F(Skins, ASkinFileBesideTheProgramIsTheApplicationsStyleSheet)
{
    struct Case {
        std::size_t index;
        const char* file;
    };
    for (const Case& c : {Case{9, "Aqua.Skin"}, Case{10, "BlackDiamond.Skin"}}) {
        const QString text = ShippedSkinText(c.file);
        ASSERT_FALSE(text.isEmpty()) << c.file << " does not ship beside the program";
        // Simple is applied first, so the file skin is loaded over a built-in look rather than
        // over itself.
        SaveSelectedSkin(GetSupportedSkins()[0]);
        SaveSelectedSkin(GetSupportedSkins()[c.index]);
        EXPECT_EQ(qApp->styleSheet(), text);
        EXPECT_EQ(Stored(), GetSupportedSkins()[c.index].Name);
        EXPECT_EQ(IndexOf(ApplySavedSkin()), c.index);
    }
    // The load of a missing file reports false and leaves Aqua's sheet in place, as the next check
    // shows.
    EXPECT_TRUE(LoadSkinFile(plib::TString(L"Aqua.Skin")));
    EXPECT_FALSE(LoadSkinFile(plib::TString(L"Missing.Skin")));
    EXPECT_EQ(qApp->styleSheet(), ShippedSkinText("Aqua.Skin"));
}

TEST_F(Skins, DeletingTheSavedBarStateRemovesTheProfileKeyAndKeepsTheSkin)
{
    const plib::TString profile(L"HKEY_CURRENT_USER\\Software\\Corvane\\CorvaneClient");
    // A nested Bars key and a value in the profile key itself, so deletion has to remove subkeys
    // as well.
    ASSERT_TRUE(plib::Registry::SetString(profile + plib::TString(L"\\Bars\\Left"), plib::TString(L"State"), plib::TString(L"broken")));
    ASSERT_TRUE(plib::Registry::SetString(profile, plib::TString(L"Version"), plib::TString(L"1")));
    SaveSelectedSkin(GetSupportedSkins()[2]);

    EXPECT_TRUE(DeleteSavedBarState());
    EXPECT_FALSE(plib::Registry::KeyExists(profile));
    // The choice survives the profile key's removal, so the skin value must be stored outside that
    // key.
    EXPECT_EQ(Stored(), plib::TString(L"Office2003"));
    // A key that is not there counts as deleted.
    EXPECT_TRUE(DeleteSavedBarState());
    EXPECT_EQ(Stored(), plib::TString(L"Office2003"));
}

// ---- Through private copies of the shell stand-in ----

TEST(SkinsOfTheProgram, AquaWithoutItsFileKeepsTheLookYetIsStoredAndAppliesOnceTheFileIsThere)
{
    // A fresh copy with its own home has an empty store and no Skins folder beside it.
    shelltest::CShellProgram program;
    std::string output;
    // Saving Aqua without its file keeps the style and palette and sets no sheet, yet still stores
    // the name.
    ASSERT_EQ(program.Run({"skins", "save=Aqua"}, &output), 0) << output;
    auto reports = shelltest::ReportLines(output, "skin");
    ASSERT_EQ(reports.size(), 1u) << output;
    EXPECT_EQ(reports[0]["entry"], "Aqua");
    EXPECT_EQ(reports[0]["same-style"], "1");
    EXPECT_EQ(reports[0]["same-palette"], "1");
    EXPECT_EQ(reports[0]["sheet"], "0");
    EXPECT_EQ(reports[0]["stored"], "Aqua");

    // The next start again keeps the initial look.
    ASSERT_EQ(program.Run({"skins", "apply"}, &output), 0) << output;
    reports = shelltest::ReportLines(output, "skin");
    ASSERT_EQ(reports.size(), 1u) << output;
    EXPECT_EQ(reports[0]["entry"], "Aqua");
    EXPECT_EQ(reports[0]["same-style"], "1");
    EXPECT_EQ(reports[0]["same-palette"], "1");
    EXPECT_EQ(reports[0]["sheet"], "0");

    // The shipped file is copied from the build's bin folder; the next start then loads it and
    // reports sheet=1.
    fs::create_directories(program.Folder() / "Skins");
    fs::copy_file(shelltest::BinaryFolder() / "Skins" / "Aqua.Skin", program.Folder() / "Skins" / "Aqua.Skin");
    ASSERT_EQ(program.Run({"skins", "apply"}, &output), 0) << output;
    reports = shelltest::ReportLines(output, "skin");
    ASSERT_EQ(reports.size(), 1u) << output;
    EXPECT_EQ(reports[0]["entry"], "Aqua");
    EXPECT_EQ(reports[0]["sheet"], "1");
}

TEST(SkinsOfTheProgram, AChosenBuiltInSkinSurvivesARestart)
{
    shelltest::CShellProgram program;
    std::string output;
    // Both actions run in one process: "apply" with nothing stored yields the default, then
    // Obsidian is saved. Names with blanks travel and print with '_'.
    ASSERT_EQ(program.Run({"skins", "apply", "save=Office2007_Obsidian"}, &output), 0) << output;
    auto reports = shelltest::ReportLines(output, "skin");
    ASSERT_EQ(reports.size(), 2u) << output;
    EXPECT_EQ(reports[0]["entry"], "Visual_Studio_2005");
    EXPECT_EQ(reports[0]["stored"], "(none)");
    EXPECT_EQ(reports[1]["stored"], "Office2007_Obsidian");
    const std::string obsidianWindow = reports[1]["window"];

    // A new process with the same home must restore Obsidian's style and window colour from the
    // stored name alone.
    ASSERT_EQ(program.Run({"skins", "apply"}, &output), 0) << output;
    reports = shelltest::ReportLines(output, "skin");
    ASSERT_EQ(reports.size(), 1u) << output;
    EXPECT_EQ(reports[0]["entry"], "Office2007_Obsidian");
    EXPECT_EQ(reports[0]["style"], "fusion");
    EXPECT_EQ(reports[0]["window"], obsidianWindow);
    EXPECT_EQ(reports[0]["sheet"], "0");
}
