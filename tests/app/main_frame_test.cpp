// The main window: its creation steps, the reset layout of a first start, the docking state kept
// across starts and a damaged one, the command routing of the keys, the bar commands, the skin
// menu and the local pane's first folder. Offscreen, in a home and data folder of this program's
// own; the steps that reach outside the process (default handler, updater, restart) are replaced.
#include "app/main_frame.h"
#include "servers/log_dialog.h"

#include "uikit/combo_box_ex.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "uikit/skin_styles.h"
#include "uikit/splash.h"
#include "language/client_resources.h"
#include "app/skins.h"
#include "connlogs/logging_options.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/registry.h"
#include "base/test_answers.h"
#include "panes/file_browser_dialog.h"
#include "servers/open_url_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "servers/server_manager_dialog.h"
#include "options/log_options_page.h"
#include "options/transfer_options_page.h"
#include "base/test_answers.h"
#include "uikit/options_page.h"
#include "transfer/options.h"
#include "transfer/server_list.h"

#include "main_frame_fixture.h"
#include "../panes/filepane/pane_recorder.h"
#include "../uikit/kit_test_app.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/log_capture.h"
#include "support/second_run_language.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace MainFrameCommands;


// Not a test of its own: TheBarsTabsShowWholeTitles runs it once per language as a process of its
// own.
class MainFrameChildHalf : public MainFrame {};
TEST_F(MainFrameChildHalf, TheBarsTabsShowWholeTitles)
{
    if (testsupport::UseSecondRunLanguage().empty())
        GTEST_SKIP() << "run by TheBarsTabsShowWholeTitles";
    MakeFrame();
    m_Frame->resize(1024, 720);
    m_Frame->show();
    kittest::Settle();
    ASSERT_TRUE(Tabbed(ServerManager, QuickConnect));
    int tabs = 0;
    for (const QTabBar* bar : m_Frame->findChildren<QTabBar*>()) {
        if (!bar->isVisible())
            continue;
        // A tab's whole title: its text and the style's room beside it.
        QStyleOptionTab option;
        option.initFrom(bar);
        const int room = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, bar);
        for (int i = 0; i < bar->count(); ++i) {
            ++tabs;
            EXPECT_GE(bar->tabRect(i).width(), bar->fontMetrics().size(Qt::TextShowMnemonic, bar->tabText(i)).width() + room)
                << GetCurrentLanguage().ToUtf8() << ": the tab '" << bar->tabText(i).toStdString() << "' is cut";
        }
    }
    EXPECT_GE(tabs, 4) << "the default layout tabs two pairs of bars";
}

TEST_F(MainFrame, TheBarsTabsShowWholeTitles)
{
    for (const char* language : {"ENU", "RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "MainFrameChildHalf.*");
}

TEST_F(MainFrame, FirstStartLogsTheWarningAndStandsReset)
{
    m_Frame = std::make_unique<CMainFrame>();
    testsupport::CLogCapture log;
    ASSERT_TRUE(m_Frame->LoadFrame());
    kittest::Settle();

    EXPECT_TRUE(log.Contains("Couldn't load UI state, resetting layout", 2));
    EXPECT_TRUE(log.Contains("GUI layout has been reset", 3));
    struct {
        UINT Bar;
        Qt::DockWidgetArea Area;
        UINT TabbedWith;
    } const expected[] = {
        {ServerManager, Qt::LeftDockWidgetArea, QuickConnect},
        {QuickConnect, Qt::LeftDockWidgetArea, ServerManager},
        {Transfers, Qt::BottomDockWidgetArea, LogWindow},
        {LogWindow, Qt::BottomDockWidgetArea, Transfers},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.Bar);
        ASSERT_NE(Bar(row.Bar), nullptr);
        EXPECT_EQ(m_Frame->dockWidgetArea(Bar(row.Bar)), row.Area);
        EXPECT_TRUE(Tabbed(row.Bar, row.TabbedWith));
        EXPECT_FALSE(Bar(row.Bar)->isHidden());
        EXPECT_EQ(Bar(row.Bar)->objectName(), QStringLiteral("Bar%1").arg(row.Bar));
    }
    EXPECT_FALSE(Tabbed(ServerManager, Transfers));
    // The server manager and the transfers window are the front tabs, 250 wide and high.
    EXPECT_TRUE(Bar(ServerManager)->isVisible());
    EXPECT_TRUE(Bar(Transfers)->isVisible());
    EXPECT_EQ(Bar(ServerManager)->width(), CMainFrame::kDockBarWidth);
    // The bottom area is 250 high; its tab bar takes a little of that.
    EXPECT_LE(Bar(Transfers)->height(), CMainFrame::kDockBarWidth);
    EXPECT_GT(Bar(Transfers)->height(), CMainFrame::kDockBarWidth - 40);

    // The frame's creation: the default handler is checked once, the updater started silently once.
    EXPECT_EQ(m_Calls.DefaultHandlerChecks, 1);
    EXPECT_EQ(m_Calls.UpdaterLaunches, std::vector<bool>{true});
    EXPECT_TRUE(m_Calls.Restarts.empty());
    EXPECT_TRUE(m_Frame->isVisible());
}

// The first-start question and the silent update check come from the event loop once the window
// is complete and shown (and the program answers other starts), not from inside its creation.
TEST_F(MainFrame, TheStartUpQuestionComesOnceTheWindowIsShownAndTheUpdateCheckAfterIt)
{
    std::vector<std::string> order;
    bool shownAtQuestion = false;
    CMainFrame::Hooks().CheckDefaultHandler = [&] {
        order.push_back("question");
        shownAtQuestion = m_Frame && m_Frame->isVisible();
    };
    CMainFrame::Hooks().LaunchUpdater = [&](bool silent) { order.push_back(silent ? "silent update" : "update"); };
    m_Frame = std::make_unique<CMainFrame>();
    testsupport::CLogCapture log;
    ASSERT_TRUE(m_Frame->LoadFrame());
    EXPECT_TRUE(order.empty()) << "nothing is asked inside the creation";
    kittest::Settle();
    EXPECT_EQ(order, (std::vector<std::string>{"question", "silent update"}));
    EXPECT_TRUE(shownAtQuestion);
}

TEST_F(MainFrame, CreationTraceLinesComeInOrderInsideOneScope)
{
    m_Frame = std::make_unique<CMainFrame>();
    testsupport::CLogCapture log;
    ASSERT_TRUE(m_Frame->LoadFrame());
    const std::vector<std::string> steps = {
        "CMainFrame::OnCreate",
        "Creating the splash screen",
        "Creating options dialogs",
        "Setting up the command manager profile",
        "Enabling",
        "Initializing control bars...",
        "Creating the main view pane / local file browser",
        "Creating status bar",
        "Creating server manager bar",
        "Creating main menu bar",
        "Enabling docking",
        "Deserializing GUI layout",
        "Loading UI state",
        "Loading the selected skin",
        "Almost done, splash screen CanClose() now",
        "Checking the default handler",
        "Running the update checker",
        "CMainFrame::OnCreate",
    };
    std::size_t next = 0;
    for (const auto& [level, text] : log.Lines())
        if (next < steps.size() && level == 0 && text.find(steps[next]) != std::string::npos)
            ++next;
    EXPECT_EQ(next, steps.size()) << "missing or out of order: " << (next < steps.size() ? steps[next] : "");
}

TEST_F(MainFrame, MovedBarIsWhereItWasAtTheNextStart)
{
    MakeFrame();
    m_Frame->addDockWidget(Qt::RightDockWidgetArea, Bar(ServerManager));
    Bar(LogWindow)->hide();
    m_Frame->close();
    EXPECT_TRUE(plib::Registry::KeyExists(CMainFrame::kBarStateKey));

    m_Frame.reset();
    kittest::Settle();
    m_Frame = std::make_unique<CMainFrame>();
    testsupport::CLogCapture log;
    ASSERT_TRUE(m_Frame->LoadFrame());
    EXPECT_FALSE(log.Contains("Couldn't load UI state"));
    EXPECT_FALSE(log.Contains("GUI layout has been reset"));
    EXPECT_EQ(m_Frame->dockWidgetArea(Bar(ServerManager)), Qt::RightDockWidgetArea);
    EXPECT_FALSE(Tabbed(ServerManager, QuickConnect));
    EXPECT_TRUE(Bar(LogWindow)->isHidden());
    EXPECT_TRUE(m_Calls.Restarts.empty());

    // Reset layout puts everything back, the hidden bar shown again.
    m_Frame->ExecuteCommand(ResetLayout);
    EXPECT_EQ(m_Frame->dockWidgetArea(Bar(ServerManager)), Qt::LeftDockWidgetArea);
    EXPECT_TRUE(Tabbed(ServerManager, QuickConnect));
    EXPECT_FALSE(Bar(LogWindow)->isHidden());
    EXPECT_TRUE(Tabbed(Transfers, LogWindow));
}

TEST_F(MainFrame, DamagedStateIsDeletedAndTheProgramRestarted)
{
    const std::string store = plib::Registry::GetStoreFile().ToUtf8();
    const std::string copy = store + ".broken";
    struct SRow {
        const char* name;
        bool deletable;       // the hook deletes the state
        bool copyable;        // a copy of the store can be kept (else a folder holds the copy's name)
        bool malformedLine;   // the store also holds a line that does not parse
    };
    const SRow rows[] = {
        {"deletable", true, true, false},
        {"cannot be deleted", false, true, false},
        // The state goes only with a copy of the store kept: without one it stays where it is.
        {"no copy of the store can be kept", true, false, false},
        // The store is kept aside once, for the state and its own damage, and said once.
        {"the store also holds a line that does not parse", true, true, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_Calls = {};
        m_Calls.DeleteSucceeds = row.deletable;
        ASSERT_TRUE(plib::Registry::SetString(CMainFrame::kBarStateKey, CMainFrame::kBarStateValue, L"bm90IGEgc3RhdGU="));
        if (row.malformedLine) {
            ASSERT_TRUE(testsupport::WriteWholeFile(store, testsupport::ReadWholeFile(store) + "not a line of the store\n"));
        }
        const std::string before = testsupport::ReadWholeFile(store);
        if (!row.copyable) {
            ASSERT_TRUE(std::filesystem::create_directory(copy));
        }

        m_Frame = std::make_unique<CMainFrame>();
        testsupport::CLogCapture log;
        ASSERT_TRUE(m_Frame->LoadFrame());
        EXPECT_EQ(m_Calls.Deletes, row.copyable ? 1 : 0);
        if (row.deletable && row.copyable) {
            // The restart ends this process; the new one finds no state.
            EXPECT_EQ(m_Calls.Restarts, std::vector<plib::TString>{plib::GetModulePath()});
            EXPECT_FALSE(plib::Registry::KeyExists(CMainFrame::kBarStateKey));
            EXPECT_FALSE(log.Contains("GUI layout has been reset"));
            EXPECT_EQ(testsupport::ReadWholeFile(copy), before);
            EXPECT_EQ(log.Count("could not be read ("), 1) << log.Dump();
        } else {
            // Restarting would meet the same state again: the layout is reset here instead.
            EXPECT_TRUE(m_Calls.Restarts.empty());
            EXPECT_TRUE(log.Contains("GUI layout has been reset", 3));
            EXPECT_TRUE(Tabbed(ServerManager, QuickConnect));
        }
        if (!row.copyable) {
            EXPECT_EQ(testsupport::ReadWholeFile(store), before) << "the state stays in the store";
        }
        m_Frame.reset();
        kittest::Settle();
        std::filesystem::remove_all(copy);
        plib::Registry::DeleteKeyRecursively(CMainFrame::kBarStateKey);
    }
}

TEST_F(MainFrame, KeysReachTheFocusedPaneAndEditsKeepTheirOwn)
{
    MakeFrame();
    m_Frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_Frame.get()));
    CFileBrowserDialog& pane = LocalPane();
    // The path box is an editable combo box; its line edit hands the focus to the box.
    QComboBox* pathEdit = pane.UI.CurrentPath;

    struct {
        const char* Name;
        QWidget* Focus;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        std::vector<UINT> PaneCommands;
    } const cases[] = {
        {"Alt+Left in the grid", pane.UI.FileList, Qt::Key_Left, Qt::AltModifier, {PaneBack}},
        {"Alt+Right in the grid", pane.UI.FileList, Qt::Key_Right, Qt::AltModifier, {PaneForward}},
        {"Ctrl+C in the grid", pane.UI.FileList, Qt::Key_C, Qt::ControlModifier, {Copy}},
        {"Shift+Insert in the grid", pane.UI.FileList, Qt::Key_Insert, Qt::ShiftModifier, {Paste}},
        {"Ctrl+C in the path edit", pathEdit, Qt::Key_C, Qt::ControlModifier, {}},
        {"Alt+Left in the path edit", pathEdit, Qt::Key_Left, Qt::AltModifier, {}},
    };
    const auto received = panetest::CPaneRecorder::Watch(pane);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        received->Commands.clear();
        row.Focus->setFocus();
        ASSERT_TRUE(kittest::WaitUntil([&] { return QApplication::focusWidget() == row.Focus; }, 30000));
        QTest::keyClick(row.Focus, row.Key, row.Modifiers);
        EXPECT_EQ(received->Commands, row.PaneCommands);
    }

    // The edit's own copy: the selected text reaches the clipboard.
    pathEdit->setEditText(QStringLiteral("/srv/copied-from-the-edit"));
    pathEdit->lineEdit()->selectAll();
    pathEdit->setFocus();
    QApplication::clipboard()->clear();
    received->Commands.clear();
    QTest::keyClick(pathEdit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("/srv/copied-from-the-edit"));
    EXPECT_TRUE(received->Commands.empty());
    // A routed copy (the menu way) with the focus in the edit copies there as well.
    QApplication::clipboard()->clear();
    m_Frame->RouteCommandToPane(Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("/srv/copied-from-the-edit"));
    EXPECT_TRUE(received->Commands.empty());
}

TEST_F(MainFrame, CtrlOOpensTheUrlDialogAndQuickConnectTakesItsUrl)
{
    MakeFrame();
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        m_Frame->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_Frame.get()));
        LocalPane().UI.FileList->setFocus();
        m_Frame->UI.QuickConnect->UI.Host->clear();
        bool sawDialog = false;
        QTimer::singleShot(50, [&] {
            auto* dialog = qobject_cast<COpenUrlDialog*>(QApplication::activeModalWidget());
            sawDialog = dialog != nullptr;
            if (!dialog)
                return;
            // Port 1: nothing listens there, so the trial connection fails at once.
            dialog->UI.Url->setText(QStringLiteral("ftp://user@127.0.0.1:1/pub/"));
            if (ok)
                dialog->OnOK();
            else
                dialog->OnCancel();
        });
        QTest::keyClick(LocalPane().UI.FileList, Qt::Key_O, Qt::ControlModifier);
        EXPECT_TRUE(sawDialog);
        // Quick connect parsed the URL into its fields; Cancel left it alone.
        EXPECT_EQ(m_Frame->UI.QuickConnect->UI.Host->text(), ok ? QStringLiteral("127.0.0.1:1") : QString());
        EXPECT_EQ(m_Frame->UI.QuickConnect->UI.UserName->currentText(), ok ? QStringLiteral("user") : QString());
    }
}

TEST_F(MainFrame, OpenUrlAndAHandedOverUrlKeepThePasswordOutOfTheLogFiles)
{
    MakeFrame();
    // Port 1: nothing listens there, so each trial connection fails at once. A URL whose password
    // holds an unescaped '#', '?', '/' or '@' does not read (or reads as the host "dave").
    const struct {
        const char* Url;
        const char* Secret;
        const char* User;   // the user name quick connect took, null when the URL does not read
    } cases[] = {
        {"ftp://dave:Zq#1secret@127.0.0.1:1/", "1secret", nullptr},
        {"ftp://dave:Zq?2secret@127.0.0.1:1/", "2secret", nullptr},
        {"sftp://dave:Zq/3secret@127.0.0.1:1/", "3secret", nullptr},
        {"ftp://dave:Zq%234secret@127.0.0.1:1/", "4secret", "dave"},
        {"ftp://dave:Zq@5secret@127.0.0.1:1/", "5secret", nullptr},
        {"ftp://dave@127.0.0.1:1/", nullptr, "dave"},
        {"ftp://127.0.0.1:1/", nullptr, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Url);
        m_Frame->UI.QuickConnect->UI.Host->clear();
        // The Open URL command: its dialog takes the URL and OK.
        bool sawDialog = false;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<COpenUrlDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll.stop();
            sawDialog = true;
            dialog->UI.Url->setText(QString::fromUtf8(testCase.Url));
            dialog->OnOK();
        });
        poll.start();
        m_Frame->ExecuteCommand(MainFrameCommands::OpenUrl);
        poll.stop();
        ASSERT_TRUE(sawDialog);
        if (testCase.User) {
            EXPECT_EQ(m_Frame->UI.QuickConnect->UI.Host->text(), QStringLiteral("127.0.0.1:1"));
            EXPECT_EQ(m_Frame->UI.QuickConnect->UI.UserName->currentText(), QString::fromUtf8(testCase.User));
        }
        // The same URL as the running instance takes it from a start's command line.
        m_Frame->OnOpenUrl(plib::TString::FromUtf8(testCase.Url));
        kittest::Settle();
    }

    const std::filesystem::path folder(LoadLoggingOptions().LogDirectory.ToUtf8());
    std::string names;
    std::string logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        names += entry.path().filename().string() + "\n";
        if (entry.is_regular_file())
            logs += testsupport::ReadWholeFile(entry.path());
    }
    EXPECT_NE(names.find("CorvaneClient.log"), std::string::npos) << folder << ": " << names;
    for (const auto& testCase : cases) {
        if (!testCase.Secret)
            continue;
        EXPECT_EQ(logs.find(testCase.Secret), std::string::npos) << logs;
        EXPECT_EQ(names.find(testCase.Secret), std::string::npos) << names;
    }
}

TEST_F(MainFrame, ToggleBarHidesAndShowsAndTheMenuMarkFollows)
{
    MakeFrame();
    QAction* action = m_Frame->GetCommandAction(ServerManager);
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->isChecked());

    m_Frame->ExecuteCommand(ServerManager);
    EXPECT_TRUE(Bar(ServerManager)->isHidden());
    EXPECT_FALSE(action->isChecked());

    m_Frame->ExecuteCommand(ServerManager);
    EXPECT_FALSE(Bar(ServerManager)->isHidden());
    EXPECT_TRUE(Bar(ServerManager)->isVisible());
    EXPECT_TRUE(action->isChecked());

    // Quick connect, shown behind the server manager's tab, counts as shown: the command hides it;
    // the next one brings it to the front of its tab group.
    QAction* quickConnect = m_Frame->GetCommandAction(QuickConnect);
    m_Frame->OnUpdateCommandUI(quickConnect);
    EXPECT_TRUE(quickConnect->isChecked());
    m_Frame->ExecuteCommand(QuickConnect);
    EXPECT_TRUE(Bar(QuickConnect)->isHidden());
    m_Frame->ExecuteCommand(QuickConnect);
    kittest::Settle();
    EXPECT_TRUE(Bar(QuickConnect)->isVisible());
    EXPECT_TRUE(quickConnect->isChecked());

    // The log window's command hides and shows its bar, whose panel is the process's log window.
    QAction* logWindow = m_Frame->GetCommandAction(LogWindow);
    ASSERT_NE(logWindow, nullptr);
    EXPECT_EQ(Bar(LogWindow)->widget(), static_cast<QWidget*>(g_LogWindow.get()));
    m_Frame->ExecuteCommand(LogWindow);
    EXPECT_TRUE(Bar(LogWindow)->isHidden());
    m_Frame->OnUpdateCommandUI(logWindow);
    EXPECT_FALSE(logWindow->isChecked());
    m_Frame->ExecuteCommand(LogWindow);
    kittest::Settle();
    EXPECT_TRUE(Bar(LogWindow)->isVisible());

    // An id without a bar changes nothing.
    m_Frame->OnToggleBar(4242);
    EXPECT_FALSE(Bar(ServerManager)->isHidden());
}

TEST_F(MainFrame, SkinMenuHoldsASeparatorThenTheSkinsAndTheMarkFollowsTheCommand)
{
    MakeFrame();
    const QList<QAction*> top = m_Frame->menuBar()->actions();
    ASSERT_GE(top.size(), 2);
    QMenu* view = top[1]->menu();
    ASSERT_NE(view, nullptr);
    QMenu* skinMenu = nullptr;
    for (QAction* action : view->actions())
        if (action->menu() && !skinMenu) skinMenu = action->menu();
    ASSERT_NE(skinMenu, nullptr);
    const QList<QAction*> items = skinMenu->actions();
    const std::vector<CSkinInfo>& skins = GetSupportedSkins();
    ASSERT_EQ(static_cast<std::size_t>(items.size()), skins.size() + 1);
    EXPECT_TRUE(items[0]->isSeparator());
    for (std::size_t index = 0; index < skins.size(); ++index) {
        EXPECT_EQ(FromQString(items[static_cast<int>(index) + 1]->text()), skins[index].Name);
        EXPECT_EQ(items[static_cast<int>(index) + 1]->data().toUInt(), FirstSkin + index);
    }
    auto checkedIds = [&] {
        std::vector<UINT> ids;
        for (QAction* item : items)
            if (item->isChecked())
                ids.push_back(item->data().toUInt());
        return ids;
    };
    // The saved skin (the default) carries the mark after the start.
    EXPECT_EQ(checkedIds(), std::vector<UINT>{FirstSkin + 4});

    {
        testsupport::CLogCapture log;
        m_Frame->ExecuteCommand(FirstSkin + 11);
        EXPECT_TRUE(log.Contains("CMainFrame::OnSkinSelect SkinIndex < GetSupportedSkins().size()", 5));
        EXPECT_EQ(m_Frame->m_CurrentSkinCommand, FirstSkin + 11);
        EXPECT_TRUE(checkedIds().empty());
    }
    m_Frame->ExecuteCommand(FirstSkin + 2);
    EXPECT_EQ(checkedIds(), std::vector<UINT>{FirstSkin + 2});
    EXPECT_EQ(plib::Registry::GetString(L"HKEY_CURRENT_USER\\Software\\Corvane", L"SelectedSkin", L""), skins[2].Name);
    SaveSelectedSkin(skins[4]);
}

namespace {

// A main window that counts the commands its menu entries and keys run, instead of running them.
class CCountingFrame : public CMainFrame {
public:
    bool ExecuteCommand(UINT id) override
    {
        ++Runs[id];
        return true;
    }
    std::map<UINT, int> Runs;
};

// Every entry of the menu bar, sub-menus included: the path of actions from the menu bar's title
// through each sub-menu's title to the entry.
void CollectMenuEntries(QMenu* menu, std::vector<QAction*> path, std::vector<std::vector<QAction*>>& entries)
{
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        std::vector<QAction*> to = path;
        to.push_back(action);
        if (action->menu())
            CollectMenuEntries(action->menu(), to, entries);
        else
            entries.push_back(to);
    }
}

std::vector<std::vector<QAction*>> MenuEntries(QMenuBar& bar)
{
    std::vector<std::vector<QAction*>> entries;
    for (QAction* title : bar.actions())
        if (title->menu())
            CollectMenuEntries(title->menu(), {title}, entries);
    return entries;
}

std::string PathText(const std::vector<QAction*>& path)
{
    std::string text;
    for (const QAction* action : path)
        text += (text.empty() ? "" : " > ") + action->text().toStdString();
    return text;
}

// Chooses the entry at the end of `path` as a user does: by mouse (the menu bar's title, each
// sub-menu's title, the entry) or by keyboard (the title's menu opened, then Down to each entry
// and Return). False when a menu on the way did not open.
bool ChooseMenuEntry(QMenuBar& bar, const std::vector<QAction*>& path, bool byMouse)
{
    QMenu* menu = path.front()->menu();
    if (byMouse)
        QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, bar.actionGeometry(path.front()).center());
    else
        bar.setActiveAction(path.front());
    for (std::size_t step = 1; step < path.size(); ++step) {
        if (!kittest::WaitUntil([&] { return menu->isVisible(); }, 5000))
            return false;
        QAction* action = path[step];
        if (byMouse) {
            const QPoint point = menu->actionGeometry(action).center();
            QTest::mouseMove(menu, point);
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, point);
        } else {
            while (menu->activeAction() != action) {
                QAction* before = menu->activeAction();
                QTest::keyClick(menu, Qt::Key_Down);
                if (menu->activeAction() == before)
                    return false;
            }
            QTest::keyClick(menu, Qt::Key_Return);
        }
        menu = action->menu();
    }
    kittest::Settle();
    return true;
}

} // namespace

// One choice of a menu entry runs its command once, by mouse and by keyboard, for every entry of
// the menu bar: the entries of sub-menus too (File > Server List, View > Skin), whose menus are
// inside other menus.
TEST_F(MainFrame, EachMenuEntryRunsItsCommandOnceForOneChoice)
{
    m_Frame.reset();
    kittest::Settle();
    auto* frame = new CCountingFrame;
    m_Frame.reset(frame);
    {
        testsupport::CLogCapture log;
        ASSERT_TRUE(frame->LoadFrame());
    }
    kittest::Settle();
    QMenuBar& bar = *frame->menuBar();
    const std::vector<std::vector<QAction*>> entries = MenuEntries(bar);
    int inSubMenus = 0;
    for (const auto& path : entries)
        inSubMenus += path.size() > 2;
    ASSERT_GE(inSubMenus, 3) << "Server List > Import, Export and the skins";

    for (const bool byMouse : {true, false}) {
        for (const std::vector<QAction*>& path : entries) {
            SCOPED_TRACE(PathText(path) + (byMouse ? " (mouse)" : " (keyboard)"));
            frame->Runs.clear();
            ASSERT_TRUE(ChooseMenuEntry(bar, path, byMouse));
            const UINT id = path.back()->data().toUInt();
            EXPECT_EQ(frame->Runs, (std::map<UINT, int>{{id, 1}}));
            // Nothing stays open for the next entry.
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        }
    }
}

// File > Server List > Import and Export ask for their file once (Export has a server to export).
TEST_F(MainFrame, ImportAndExportOfTheServerListAskForTheirFileOnce)
{
    CRegisteredFtpServer saved;
    saved.Name = L"menus";
    saved.Address = L"127.0.0.1:21";
    ASSERT_TRUE(SaveRegisteredServers({saved}));
    MakeFrame();
    std::vector<std::wstring> asked;
    plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        asked.push_back(question.Kind.ToStdWString() + L" " + question.Title.ToStdWString());
        return plib::TString();   // cancelled
    });
    QMenuBar& bar = *m_Frame->menuBar();
    struct Case {
        UINT id;
        std::wstring question;
    } cases[] = {{ImportServers, L"file Open"}, {ExportServers, L"file Save As"}};
    for (const Case& c : cases) {
        for (const auto& path : MenuEntries(bar)) {
            if (path.back()->data().toUInt() != c.id)
                continue;
            SCOPED_TRACE(PathText(path));
            asked.clear();
            ASSERT_TRUE(ChooseMenuEntry(bar, path, true));
            EXPECT_EQ(asked, std::vector<std::wstring>{c.question});
        }
    }
    plib::SetTestAnswerFunction({});
    ASSERT_TRUE(SaveRegisteredServers({}));
}

// The options window's pages come from the shell, in the order of the window's tree; the Transfers
// page hands a saved change of the limits on (to the scheduler).
TEST_F(MainFrame, TheShellAddsTheGeneralTransfersAndLoggingPages)
{
    const std::size_t before = GetOptionsPages().size();
    MakeFrame();
    const OptionsPageList& pages = GetOptionsPages();
    ASSERT_EQ(pages.size(), before + 3);
    std::vector<std::string> titles;
    for (std::size_t i = before; i < pages.size(); ++i)
        titles.push_back(pages[i]->GetTitle().ToUtf8());
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Transfers", "Logging"}));
    const auto transfers = std::dynamic_pointer_cast<CTransferOptionsDialog>(pages[before + 1]);
    ASSERT_TRUE(transfers);
    EXPECT_TRUE(transfers->LimitsChangedCallback);
}

// A log folder chosen with "..." on the Logging page is saved as the picker gives it, without a '/'
// at its end: the next start writes the application log inside that folder, never beside it onto a
// file of the user's named after the folder and the log.
TEST_F(MainFrame, ALogFolderChosenWithThePickerHoldsTheApplicationLogAtTheNextStart)
{
    testsupport::CTempDir home;
    const std::filesystem::path folder = home.Path() / "mylogs";
    std::filesystem::create_directories(folder);
    const std::filesystem::path beside = home.Path() / "mylogsCorvaneClient.log";
    ASSERT_TRUE(testsupport::WriteWholeFile(beside, "the user's own\n"));

    const std::size_t before = GetOptionsPages().size();
    MakeFrame();
    ASSERT_EQ(GetOptionsPages().size(), before + 3);
    const auto page = std::dynamic_pointer_cast<CLogOptionsDialog>(GetOptionsPages()[before + 2]);
    ASSERT_TRUE(page);
    page->CreatePage();
    page->Load();
    plib::SetTestAnswerFunction([&folder](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.Kind == L"folder")
            return plib::TString::FromUtf8(folder.string());
        return std::nullopt;
    });
    page->OnBrowse();
    plib::SetTestAnswerFunction({});
    ASSERT_TRUE(page->Save());
    ASSERT_EQ(LoadLoggingOptions().LogDirectory.ToUtf8(), folder.string());

    MakeFrame();   // the next start
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "CorvaneClient.log"));
    EXPECT_EQ(testsupport::ReadWholeFile(beside), "the user's own\n");
    // A connection's log goes inside it too.
    EXPECT_EQ(GetConnectionLogPath(L"srv").ToUtf8().rfind((folder / "CorvaneClient-srv-").string(), 0), 0u);
    LoggingOptions defaults;
    ASSERT_TRUE(SaveLoggingOptions(defaults));
}

TEST_F(MainFrame, DefaultLocalPathIsTheLocalPanesFirstFolder)
{
    testsupport::CTempDir folder;
    const plib::TString path = plib::TString::FromUtf8(folder.Path().string()) + L"/";
    GetGeneralSettings()->DefaultLocalPath = path;
    ASSERT_TRUE(SaveGeneralSettings());
    GetGeneralSettings()->DefaultLocalPath = plib::TString();

    MakeFrame();
    EXPECT_EQ(LocalPane().GetCurrentPath(), path);
    EXPECT_TRUE(LocalPane().m_Server.IsLocal());

    GetGeneralSettings()->DefaultLocalPath = plib::TString();
    SaveGeneralSettings();
}

TEST_F(MainFrame, ClosedWindowReleasesThePanesAndSavesTheDockingState)
{
    const auto splashShown = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<CSplashWnd*>(window) && window->isVisible())
                return true;
        return false;
    };
    MakeFrame();
    // Closed before the splash's minimum time has passed (on a slow machine the splash may be gone
    // already): a splash left shown would keep the application from quitting.
    const bool closedDuringTheSplash = splashShown();
    std::weak_ptr<CFileBrowserDialog> local = m_Frame->UI.View->m_Browser;
    m_Frame->close();
    EXPECT_FALSE(m_Frame->isVisible());
    EXPECT_FALSE(splashShown()) << "closed during the splash: " << closedDuringTheSplash;
    EXPECT_EQ(m_Frame->UI.View->m_Browser, nullptr);
    EXPECT_TRUE(local.expired());
    EXPECT_TRUE(plib::Registry::KeyExists(CMainFrame::kBarStateKey));
}
