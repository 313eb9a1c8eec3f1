// The file panes' menu in the main window: a right-click anywhere in the list, the Menu key and
// Shift+F10 open it, over the empty part of the list as over a row, in the connection pane and in
// the local pane (whose top level keeps its own exclusions); New folder and Paste reach an empty
// folder through it.
#include "main_frame_proftpd_fixture.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using panetest::W;

// How the user asks for the menu.
enum class EAsk { RightClickBelowTheRows, RightClickOnTheRow, MenuKey, ShiftF10 };

const char* AskText(EAsk ask)
{
    switch (ask) {
    case EAsk::RightClickBelowTheRows: return "right-click below the rows";
    case EAsk::RightClickOnTheRow: return "right-click on the row";
    case EAsk::MenuKey: return "Menu key";
    case EAsk::ShiftF10: return "Shift+F10";
    }
    return "";
}

// Asks for the pane's menu the way given (over `row`'s entry for a right-click on the row) and
// gives the menu that opened, or null.
QMenu* AskForMenu(CFileBrowserDialog& pane, EAsk ask, const std::wstring& row)
{
    QAbstractItemView& view = *pane.UI.FileList->GetView();
    view.setFocus(Qt::OtherFocusReason);
    switch (ask) {
    case EAsk::RightClickBelowTheRows:
        panetest::RightClickList(pane);
        break;
    case EAsk::RightClickOnTheRow:
        panetest::RightClickList(pane, row);
        break;
    case EAsk::MenuKey: {
        // What the window system makes of the Menu key: a context-menu event for the focused widget.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1), view.mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(&view, &event);
        break;
    }
    case EAsk::ShiftF10:
        QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
        break;
    }
    kittest::Settle();
    return panetest::OpenMenu();
}

void CloseMenu(QMenu* menu)
{
    if (menu)
        menu->close();
    kittest::Settle();
}

const std::vector<std::wstring> kServerAreaMenu = {L"New folder", L"Copy URL", L"Execute custom command", L"Cut",
                                                   L"Copy", L"Paste", L"Reload every"};

class MainFramePaneMenu : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        s_Server->PutFolder("menu/empty");
        s_Server->PutFile("menu/full/a.txt", "alpha");
        MakeFrame();
    }

    // A connection pane in `path` (one per folder), listed, with nothing selected.
    CFileBrowserDialog& ServerPaneIn(const std::wstring& path)
    {
        CFileBrowserDialog*& pane = m_ServerPanes[path];
        if (!pane) {
            CRegisteredFtpServer record = ProftpdRecord();
            record.DefaultRemotePath = path;
            pane = &Connect(record, path);
        }
        pane->UI.FileList->GetView()->clearSelection();
        return *pane;
    }

    // The local pane in `path`, listed, with nothing selected.
    CFileBrowserDialog& LocalPaneIn(const std::wstring& path)
    {
        CFileBrowserDialog& pane = LocalPane();
        pane.m_ListingDone.Reset();
        pane.ChangeDirectory(true, plib::TString(), path);
        EXPECT_TRUE(panetest::WaitListed(pane, path));
        pane.UI.FileList->GetView()->clearSelection();
        return pane;
    }

    testsupport::CTempDir m_Local;
    std::map<std::wstring, CFileBrowserDialog*> m_ServerPanes;
};

TEST_F(MainFramePaneMenu, TheMenuOpensAnywhereInTheListAndFromTheKeyboardInBothPanes)
{
    const std::wstring emptyLocal = W(m_Local.Path().string() + "/");
    struct Case {
        bool local;
        std::wstring folder;
        EAsk ask;
        std::wstring selected;   // the entry selected before the menu is asked for (empty: none)
        std::vector<std::wstring> menu;
    } cases[] = {
        // An empty server folder: the list's area, the Menu key and Shift+F10.
        {false, L"/menu/empty/", EAsk::RightClickBelowTheRows, L"", kServerAreaMenu},
        {false, L"/menu/empty/", EAsk::MenuKey, L"", kServerAreaMenu},
        {false, L"/menu/empty/", EAsk::ShiftF10, L"", kServerAreaMenu},
        // Below the rows of a folder with entries, nothing selected.
        {false, L"/menu/full/", EAsk::RightClickBelowTheRows, L"", kServerAreaMenu},
        // A file, by the mouse and by the keyboard.
        {false, L"/menu/full/", EAsk::RightClickOnTheRow, L"a.txt",
         {L"Download", L"Rename", L"Delete", L"New folder", L"Copy URL", L"Execute custom command", L"Cut", L"Copy",
          L"Paste", L"Reload every"}},
        {false, L"/menu/full/", EAsk::ShiftF10, L"a.txt",
         {L"Download", L"Rename", L"Delete", L"New folder", L"Copy URL", L"Execute custom command", L"Cut", L"Copy",
          L"Paste", L"Reload every"}},
        // An empty local folder.
        {true, emptyLocal, EAsk::RightClickBelowTheRows, L"", {L"New folder", L"Copy URL", L"Cut", L"Copy", L"Paste"}},
        {true, emptyLocal, EAsk::MenuKey, L"", {L"New folder", L"Copy URL", L"Cut", L"Copy", L"Paste"}},
        {true, emptyLocal, EAsk::ShiftF10, L"", {L"New folder", L"Copy URL", L"Cut", L"Copy", L"Paste"}},
        // The local top level keeps out what does not apply to it.
        {true, L"/", EAsk::MenuKey, L"", {L"Copy", L"Paste"}},
        {true, L"/", EAsk::ShiftF10, L"", {L"Copy", L"Paste"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local ? "local " : "server ") + plib::TString(c.folder).ToUtf8() + ", " +
                     AskText(c.ask));
        CFileBrowserDialog& pane = c.local ? LocalPaneIn(c.folder) : ServerPaneIn(c.folder);
        if (!c.selected.empty())
            panetest::SelectRows(pane, {c.selected});
        QMenu* menu = AskForMenu(pane, c.ask, c.selected);
        if (!menu) {
            ADD_FAILURE() << "no menu";
            continue;
        }
        EXPECT_EQ(panetest::MenuTexts(*menu), c.menu);
        CloseMenu(menu);
    }
}

// What the empty area's menu is for: an empty server folder gets a new folder through it.
TEST_F(MainFramePaneMenu, NewFolderChosenInTheEmptyAreaOfAnEmptyFolderMakesTheFolder)
{
    CFileBrowserDialog& pane = ServerPaneIn(L"/menu/empty/");
    QMenu* menu = AskForMenu(pane, EAsk::RightClickBelowTheRows, L"");
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(panetest::ClickMenuEntry(*menu, QStringLiteral("New folder")));
    ASSERT_TRUE(kittest::WaitUntil([&] { return panetest::NameEditor(pane) != nullptr; }, 10000));
    panetest::NameEditor(pane)->setText(QStringLiteral("made"));
    ASSERT_TRUE(panetest::EndNameEdit(pane, Qt::Key_Return));
    EXPECT_TRUE(kittest::WaitUntil([&] { return fs::is_directory(s_Server->RootDir() / "menu/empty/made"); }, 30000));
    EXPECT_TRUE(kittest::WaitUntil([&] { return panetest::RowOf(pane, L"made") >= 0; }, 30000));
}

} // namespace
