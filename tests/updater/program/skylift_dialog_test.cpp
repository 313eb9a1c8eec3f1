// The updater window in-process (offscreen) against the fixture server: the rows a check shows,
// a whole run with its re-check, errors, and Cancel during a download and during an installer.
// The user's answers come from the test answer provider.
#include "updater/program/skylift_dialog.h"

#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "tests/uikit/kit_test_app.h"
#include "base/file_utils.h"
#include "base/test_answers.h"
#include "support/scoped_env.h"
#include "support/stand_in.h"
#include "update_fixture.h"
#include "updater/program/skylift_resources.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace {

using namespace updatertest;
namespace fs = std::filesystem;

using kittest::WaitUntil;

void EnsureApplication()
{
    static const bool registered = [] {
        kittest::EnsureApplication();
        RegisterSkyliftResources();
        return true;
    }();
    (void)registered;
}

std::string Text(const QPushButton* button)
{
    return button->text().toStdString();
}

// One row as the user reads it.
struct SRow {
    bool ticked;
    std::string name;
    std::string current;
    std::string available;
    std::string tip;
    bool operator==(const SRow&) const = default;
};

void PrintTo(const SRow& row, std::ostream* out)
{
    *out << "{" << row.ticked << ", " << row.name << ", " << row.current << ", " << row.available << ", \"" << row.tip << "\"}";
}

class SkyliftDialog : public CHttpFixtureTest {
protected:
    void SetUp() override
    {
        CHttpFixtureTest::SetUp();
        EnsureApplication();
        ASSERT_TRUE(m_Scene.Maker().IsReady()) << m_Scene.Maker().Error();
        m_Env.Set("TMPDIR", (m_Home.Path() / "tmp").string());
        fs::create_directories(m_Home.Path() / "tmp");
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            std::lock_guard<std::mutex> lock(m_Lock);
            std::string texts;
            for (const plib::TString& text : question.Texts)
                texts += text.ToUtf8();
            m_Questions.push_back(question.Kind.ToUtf8() + ": " + question.MainInstruction.ToUtf8() + texts);
            if (question.Kind == L"agreement")
                return plib::TString::FromUtf8(m_Agreement);
            return plib::TString(L"1");
        });
    }
    void TearDown() override
    {
        plib::SetTestAnswerFunction({});
    }

    std::vector<std::string> Questions()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Questions;
    }

    // Registers a program `name` (installed old) whose feed offers an installer made by `installer`.
    fs::path Register(const std::string& name, const SFakeInstaller& installer, const std::string& path = "/static/",
                      std::size_t padding = 0)
    {
        const fs::path exe = m_Scene.InstallProgram(name);
        const std::string link = m_Scene.PublishInstaller(name + "-setup.run", installer, name, path, padding);
        AddEntry(name, exe, m_Scene.PublishFeed(name + ".rss", name, link, name + " notes"));
        return exe;
    }
    void AddEntry(const std::string& name, const fs::path& exe, const std::string& feed)
    {
        CSkyliftConfigEntry entry;
        entry.AppName = plib::TString::FromUtf8(name);
        entry.ExeName = plib::TString(exe.c_str());
        entry.RSSUrl = plib::TString::FromUtf8(feed);
        m_Entries.push_back(entry);
    }

    // Registers "Current", installed as new as its feed offers, and "Gone", whose feed is missing.
    void AddUpToDateAndUncheckablePrograms()
    {
    const fs::path current = m_Scene.InstallProgram("Current");
    fs::copy_file(CORVANE_STAMPED_1_2_0_0, current, fs::copy_options::overwrite_existing);
    AddEntry("Current", current, m_Scene.PublishFeed("current.rss", "Current", "http://127.0.0.1:1/x"));
    AddEntry("Gone", m_Scene.InstallProgram("Gone"), Server().HttpUrl("/static/gone.rss"));
    }

    std::unique_ptr<CSkyliftDialog> MakeDialog()
    {
        CSkyliftDialog::CSettings settings;
        settings.GetEntries = [entries = m_Entries] { return entries; };
        settings.Run.Key = ReadUpdateKey(plib::TString(m_Scene.Maker().PublicKeyPath().c_str()));
        auto dialog = std::make_unique<CSkyliftDialog>(settings);
        dialog->Create();
        dialog->show();
        return dialog;
    }

    static bool Check(CSkyliftDialog& dialog)
    {
        dialog.CheckForUpdates();
        return WaitUntil([&] { return dialog.IsIdle(); }, 30000);
    }

    static std::vector<SRow> Rows(CSkyliftDialog& dialog)
    {
        std::vector<SRow> rows;
        CExtGridWnd2& grid = *dialog.GetGrid();
        for (int row = 0; row < grid.RowCountGet(); ++row) {
            auto* check = GetGridCell2<CExtGridCellCheckBox>(grid, 0, row);
            rows.push_back({check->GetCheck() != 0, GetGridStringCell(grid, 1, row)->GetText().ToUtf8(),
                            GetGridStringCell(grid, 2, row)->GetText().ToUtf8(), GetGridStringCell(grid, 3, row)->GetText().ToUtf8(),
                            dialog.OnGetToolTip(GetGridStringCell(grid, 1, row)).ToUtf8()});
        }
        return rows;
    }

    // Ticks or clears a row's box as the user does: a click on its check mark, when it shows the
    // other state. False when the box did not take the state.
    static bool Tick(CSkyliftDialog& dialog, int row, bool ticked)
    {
        CExtGridWnd2& grid = *dialog.GetGrid();
        auto* check = GetGridCell2<CExtGridCellCheckBox>(grid, 0, row);
        if ((check->GetCheck() != 0) == ticked)
            return true;
        QStyleOptionViewItem option;
        option.rect = grid.visualRect(grid.model()->index(row, 0));
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect mark = grid.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &grid);
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::NoModifier, mark.center());
        return (check->GetCheck() != 0) == ticked;
    }

    static std::string Version(const fs::path& exe) { return plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString().ToUtf8(); }

    // Installer files anywhere under the temporary folder.
    // The updater's private temporary folder, where its downloads go.
    fs::path UpdaterTemp() const { return m_Home.Path() / "run" / "corvane" / "skylift" / "temp"; }
    // The installers downloaded: in the updater's private temporary folder, or in the temporary
    // folder (where nothing of the updater's should be).
    std::vector<std::string> DownloadedFiles() const
    {
        std::vector<std::string> names;
        for (const fs::path& folder : {UpdaterTemp(), m_Home.Path() / "tmp"}) {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error))
                if (it->is_regular_file() && it->path().extension() == ".run")
                    names.push_back(it->path().filename().string());
        }
        return names;
    }

    testsupport::CScopedEnv m_Env;
    testsupport::CIsolatedHome m_Home;
    CUpdateScene m_Scene{m_Home.Path(), Server()};
    std::vector<CSkyliftConfigEntry> m_Entries;
    std::string m_Agreement = "accept";
    std::mutex m_Lock;
    std::vector<std::string> m_Questions;
};

TEST_F(SkyliftDialog, ACheckShowsEachProgramWithItsVersionsAndTicksTheOffers)
{
    Register("Alpha", m_Scene.Installer({"Alpha"}));
    AddUpToDateAndUncheckablePrograms();

    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    const std::vector<SRow> rows = Rows(*dialog);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (SRow{true, "Alpha", "1.0.0.9", "1.2.0.0", "1.2.0.0 :\nAlpha notes"}));
    EXPECT_EQ(rows[1], (SRow{false, "Current", "Up to date", "1.2.0.0", ""}));
    // A feed that cannot be had is never "Up to date".
    EXPECT_EQ(rows[2].ticked, false);
    EXPECT_EQ(rows[2].name, "Gone");
    EXPECT_EQ(rows[2].current, "Check failed");
    EXPECT_EQ(rows[2].tip.rfind("File not found: /static/gone.rss", 0), 0u) << rows[2].tip;
    EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());
    EXPECT_EQ(Text(dialog->GetCloseButton()), "Close");
    EXPECT_EQ(dialog->GetStatusText()->text().toStdString(), "There are updates available");
}

TEST_F(SkyliftDialog, TheStatusSaysWhetherNothingIsOfferedOrNothingCouldBeChecked)
{
    const struct {
        const char* name;
        bool failing;
        const char* status;
    } cases[] = {
        {"up to date", false, "No updates available"},
        {"feed missing", true, "Could not check for updates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Entries.clear();
        const fs::path exe = m_Scene.InstallProgram("Only");
        fs::copy_file(CORVANE_STAMPED_1_2_0_0, exe, fs::copy_options::overwrite_existing);
        AddEntry("Only", exe, c.failing ? Server().HttpUrl("/static/none.rss") : m_Scene.PublishFeed("only.rss", "Only", "http://x/y"));
        auto dialog = MakeDialog();
        ASSERT_TRUE(Check(*dialog));
        EXPECT_EQ(dialog->GetStatusText()->text().toStdString(), c.status);
        EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
        EXPECT_EQ(Rows(*dialog).at(0).current, c.failing ? "Check failed" : "Up to date");
    }
}

// A feed whose title shows nothing (ignorable characters, letters that look blank) names no program: its
// row is a failed check under the registered name, never an empty name ticked for an update.
TEST_F(SkyliftDialog, AFeedTitleThatShowsNothingIsAFailedCheckNotAnEmptyOffer)
{
    const struct {
        const char* name;
        const char* title;
    } cases[] = {
        {"format characters", "\u200B\u200E\u202E\u2060\u2066\uFEFF\u00AD"},
        {"Hangul fillers and a blank", "\u3164 \u3164"},
        {"a blank Braille cell", "&#x2800;"},
        {"tag characters and variation selectors", "&#xE0001;&#xE0043;&#xE007F;\uFE0F&#xE0100;"},
        {"other ignorable characters", "&#x61C;\u034F&#x180B;&#x180E;&#x206A;&#x206F;&#x1D173;&#x1D17A;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Entries.clear();
        const std::string link = m_Scene.PublishInstaller("Hidden-setup.run", m_Scene.Installer({"Hidden"}), "Hidden");
        AddEntry("Hidden", m_Scene.InstallProgram("Hidden"), m_Scene.PublishFeed("hidden.rss", c.title, link));
        auto dialog = MakeDialog();
        ASSERT_TRUE(Check(*dialog));
        const std::vector<SRow> rows = Rows(*dialog);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows[0].ticked);
        EXPECT_EQ(rows[0].name, "Hidden");
        EXPECT_EQ(rows[0].current, "Check failed");
        EXPECT_EQ(rows[0].tip.rfind("The update feed has no channel title", 0), 0u) << rows[0].tip;
        EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
        EXPECT_EQ(dialog->GetStatusText()->text().toStdString(), "Could not check for updates");
    }
}

TEST_F(SkyliftDialog, AFullRunClosesTheProgramInstallsAndChecksAgain)
{
    const fs::path exe = Register("Alpha", m_Scene.Installer({"Alpha"}));
    testsupport::CStandIn running(exe, {plib::TString(m_Scene.Log().c_str())});
    ASSERT_TRUE(running.WaitFor("READY"));
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    bool runFinished = false;
    QObject::connect(dialog.get(), &CSkyliftDialog::RunFinished, [&] { runFinished = true; });

    dialog->OnOK();
    EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
    EXPECT_EQ(Text(dialog->GetCloseButton()), "Cancel");
    ASSERT_TRUE(WaitUntil([&] { return runFinished && dialog->IsIdle(); }, 60000));

    EXPECT_EQ(ReadLines(m_Scene.Log()),
              (std::vector<std::string>{"closed", "installer Alpha-setup.run [/silent] [/DIR=" + exe.parent_path().string() + "/]",
                                        "installer done"}));
    EXPECT_EQ(Rows(*dialog), (std::vector<SRow>{{false, "Alpha", "Up to date", "1.2.0.0", ""}}));
    EXPECT_EQ(Text(dialog->GetCloseButton()), "Close");
    const std::vector<std::string> questions = Questions();
    ASSERT_EQ(questions.size(), 1u) << testing::PrintToString(questions);
    EXPECT_EQ(questions[0].rfind("agreement: ", 0), 0u);
}

// A release that does not verify is reported and the next program still updates. A statement
// signed with another key speaks for the release: the check after the run lists the offer as
// refused. Installer bytes other than the signed ones may be one bad answer of the network (a
// captive portal, a broken mirror): the offer is offered again.
TEST_F(SkyliftDialog, AReleaseThatDoesNotVerifyIsReportedAndTheNextProgramStillUpdates)
{
    const CUpdateMaker stranger(m_Home.Path() / "stranger");
    ASSERT_TRUE(stranger.IsReady()) << stranger.Error();
    const struct {
        const char* name;
        std::function<void(const std::string& file)> spoil;
        std::string reason;
        bool remembered;
    } cases[] = {
        {"installer changed after it was signed",
         [](const std::string& file) {
             // Its size kept, so only the digest tells them apart.
             std::string tampered = testsupport::ReadWholeFile(Server().DocRoot() / file);
             tampered.replace(tampered.size() - 14, 14, "echo tampered\n");
             Server().PutFile(file, tampered);
         },
         "The downloaded installer is not the one its maker signed.", false},
        {"statement signed with another key",
         [&](const std::string& file) {
             const fs::path served = m_Home.Path() / "served" / file;
             ASSERT_EQ(stranger.SignRelease(served, file.substr(0, file.find('-')), "1.2.0.0"), "");
             Server().PutFile(file + ".sig", testsupport::ReadWholeFile(served.string() + ".sig"));
         },
         "The update is not signed with the maker's key.", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++round);
        const std::string badName = "Bad" + suffix;
        const std::string goodName = "Good" + suffix;
        m_Entries.clear();
        const fs::path tmp = m_Home.Path() / "tmp";
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::remove_all(UpdaterTemp());
        const fs::path bad = Register(badName, m_Scene.Installer({badName}));
        const fs::path good = Register(goodName, m_Scene.Installer({goodName}));
        c.spoil(badName + "-setup.run");
        auto dialog = MakeDialog();
        ASSERT_TRUE(Check(*dialog));
        const std::size_t asked = Questions().size();
        dialog->OnOK();
        ASSERT_TRUE(WaitUntil([&] { return Version(good) == "1.2.0.0" && dialog->IsIdle() && Text(dialog->GetCloseButton()) == "Close"; }, 60000));
        EXPECT_EQ(Version(bad), "1.0.0.9");
        EXPECT_EQ(DownloadedFiles(), std::vector<std::string>{goodName + "-setup.run"});
        const std::vector<std::string> questions = Questions();
        ASSERT_EQ(questions.size(), asked + 2) << testing::PrintToString(questions);
        // The download worked (or was not needed); the check refused the release.
        EXPECT_EQ(questions.back(), "task: Could not install update for " + badName + "\r\n\r\n" + c.reason);

        // The check after the run: a remembered refusal lists the offer as refused, not ticked; it
        // may be ticked by hand (which enables Update), but a silent start would show no window for
        // it. Otherwise the offer stands as before.
        const std::string refused = "Refused: " + c.reason;
        const std::string notes = "1.2.0.0 :\n" + badName + " notes";
        const std::vector<SRow> rows = {c.remembered ? SRow{false, badName, refused, "1.2.0.0", refused + "\n\n" + notes}
                                                     : SRow{true, badName, "1.0.0.9", "1.2.0.0", notes},
                                        {false, goodName, "Up to date", "1.2.0.0", ""}};
        EXPECT_EQ(Rows(*dialog), rows);
        EXPECT_EQ(dialog->HasUpdates(), !c.remembered);
        EXPECT_EQ(dialog->GetStatusText()->text().toStdString(), "There are updates available");
        EXPECT_EQ(dialog->GetUpdateButton()->isEnabled(), !c.remembered);
        ASSERT_TRUE(Tick(*dialog, 0, true));
        EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());

        // So does the next start of the updater, until the feed offers something else.
        auto next = MakeDialog();
        ASSERT_TRUE(Check(*next));
        EXPECT_EQ(Rows(*next), rows);
        m_Scene.PublishFeed(badName + ".rss", badName, Server().HttpUrl("/static/" + badName + "-setup.run") + "?mirror=2", badName + " notes");
        ASSERT_TRUE(Check(*next));
        EXPECT_EQ(Rows(*next), (std::vector<SRow>{{true, badName, "1.0.0.9", "1.2.0.0", notes},
                                                  {false, goodName, "Up to date", "1.2.0.0", ""}}));
        EXPECT_TRUE(next->HasUpdates());
    }
}

TEST_F(SkyliftDialog, CancelDuringADownloadDeletesItRunsNothingAndChecksAgain)
{
    const fs::path exe = Register("Slow", m_Scene.Installer({"Slow"}), "/slow/", 2 << 20);
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    dialog->OnOK();
    ASSERT_TRUE(WaitUntil([&] { return dialog->GetProgressUpdateCount() >= 3; }, 30000));
    EXPECT_GT(dialog->GetProgressBar()->value(), 0);
    EXPECT_NE(dialog->GetStatusText()->text().toStdString().find("Downloading update for Slow; "), std::string::npos);
    dialog->OnCancel();
    ASSERT_TRUE(WaitUntil([&] { return dialog->IsIdle() && Text(dialog->GetCloseButton()) == "Close"; }, 30000));
    EXPECT_TRUE(DownloadedFiles().empty());
    EXPECT_FALSE(fs::exists(m_Scene.Log()));
    EXPECT_EQ(Version(exe), "1.0.0.9");
    EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());
}

TEST_F(SkyliftDialog, TheProgressBeforeAStallReachesTheWindowAndCancelEndsTheWait)
{
    // The server sends the first half of the installer at once, then nothing for 60 s; the
    // download's own stall time-out is 30 s.
    const fs::path exe = Register("Stalled", m_Scene.Installer({"Stalled"}), "/stall/", 1 << 20);
    const std::uint64_t half = fs::file_size(Server().DocRoot() / "Stalled-setup.run") / 2;
    const std::string expected = "Downloading update for Stalled; " + plib::FormatByteSize(half).ToUtf8() + " / ";
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    dialog->OnOK();
    ASSERT_TRUE(WaitUntil([&] { return dialog->GetStatusText()->text().toStdString().rfind(expected, 0) == 0; }, 15000))
        << "the status still reads \"" << dialog->GetStatusText()->text().toStdString() << "\", not \"" << expected << "...\"";
    const auto cancelled = std::chrono::steady_clock::now();
    dialog->OnCancel();
    ASSERT_TRUE(WaitUntil([&] { return dialog->IsIdle() && Text(dialog->GetCloseButton()) == "Close"; }, 30000));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10)) << "Cancel waited for the stall time-out";
    EXPECT_TRUE(DownloadedFiles().empty());
    EXPECT_EQ(Version(exe), "1.0.0.9");
}

TEST_F(SkyliftDialog, CancelDuringAnInstallerLetsItFinishAndRunsNoFurtherOne)
{
    const fs::path first = Register("First", m_Scene.Installer({"First"}, 2));
    const fs::path second = Register("Second", m_Scene.Installer({"Second"}));
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    dialog->OnOK();
    ASSERT_TRUE(WaitUntil([&] { return dialog->GetStatusText()->text() == "Installing First"; }, 30000));
    dialog->OnCancel();
    // The GUI thread does not wait for the installer.
    EXPECT_FALSE(dialog->IsIdle());
    ASSERT_TRUE(WaitUntil([&] { return dialog->IsIdle() && Text(dialog->GetCloseButton()) == "Close"; }, 30000));
    EXPECT_EQ(ReadLines(m_Scene.Log()).back(), "installer done");
    EXPECT_EQ(Version(first), "1.2.0.0");
    EXPECT_EQ(Version(second), "1.0.0.9");
}

TEST_F(SkyliftDialog, DecliningTheAgreementChangesNothingAndWithNothingTickedUpdateDoesNothing)
{
    Register("Alpha", m_Scene.Installer({"Alpha"}));
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    m_Agreement = "decline";
    dialog->OnOK();
    EXPECT_TRUE(dialog->IsIdle());
    EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(Questions().size(), 1u);

    // With the only offer cleared, Update is disabled; Enter (or a call that comes anyway) neither
    // shows the agreement again nor closes the window.
    m_Agreement = "accept";
    ASSERT_TRUE(Tick(*dialog, 0, false));
    EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    dialog->OnOK();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->IsIdle());
    EXPECT_EQ(Questions().size(), 1u) << testing::PrintToString(Questions());
    EXPECT_FALSE(fs::exists(m_Scene.Log()));
}

// Update follows the user's ticks: enabled while at least one row that offers an update is ticked,
// whatever else is ticked, and never while a run goes on; the run takes the ticked offers only.
TEST_F(SkyliftDialog, UpdateIsEnabledOnlyWhileAnOfferIsTicked)
{
    const fs::path alpha = Register("Alpha", m_Scene.Installer({"Alpha"}, 2));
    const fs::path beta = Register("Beta", m_Scene.Installer({"Beta"}));
    AddUpToDateAndUncheckablePrograms();
    auto dialog = MakeDialog();
    ASSERT_TRUE(Check(*dialog));
    ASSERT_EQ(Rows(*dialog).size(), 4u);
    EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());

    const struct {
        const char* step;
        int row;
        bool ticked;
        bool enabled;
    } steps[] = {
        {"clear one of two offers", 0, false, true},
        {"clear the other", 1, false, false},
        {"tick an up-to-date program", 2, true, false},
        {"tick a program whose check failed", 3, true, false},
        {"tick an offer again", 1, true, true},
        {"clear it again", 1, false, false},
        {"tick the other offer", 0, true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        ASSERT_TRUE(Tick(*dialog, step.row, step.ticked));
        EXPECT_EQ(dialog->GetUpdateButton()->isEnabled(), step.enabled);
    }

    bool runFinished = false;
    QObject::connect(dialog.get(), &CSkyliftDialog::RunFinished, [&] { runFinished = true; });
    dialog->OnOK();
    EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
    // A tick while the installer runs leaves Update disabled.
    ASSERT_TRUE(WaitUntil([&] { return dialog->GetStatusText()->text() == "Installing Alpha"; }, 30000));
    ASSERT_TRUE(Tick(*dialog, 1, true));
    EXPECT_FALSE(dialog->GetUpdateButton()->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return runFinished && dialog->IsIdle(); }, 60000));

    EXPECT_EQ(ReadLines(m_Scene.Log()),
              (std::vector<std::string>{"installer Alpha-setup.run [/silent] [/DIR=" + alpha.parent_path().string() + "/]",
                                        "installer done"}));
    EXPECT_EQ(Version(alpha), "1.2.0.0");
    EXPECT_EQ(Version(beta), "1.0.0.9");
    // The check after the run ticks the offer that is left.
    const std::vector<SRow> rows = Rows(*dialog);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (SRow{false, "Alpha", "Up to date", "1.2.0.0", ""}));
    EXPECT_EQ(rows[1], (SRow{true, "Beta", "1.0.0.9", "1.2.0.0", "1.2.0.0 :\nBeta notes"}));
    EXPECT_TRUE(dialog->GetUpdateButton()->isEnabled());
}

}  // namespace
