// The file panes' menu in the main window: a right-click anywhere in the list, the Menu key and
// Shift+F10 open it, over the empty part of the list as over a row, in the connection pane and in
// the local pane (whose top level keeps its own exclusions); New folder and Paste reach an empty
// folder through it, and Paste goes where the menu was asked for.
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
         {L"&Download", L"Rename", L"Delete", L"New folder", L"Copy URL", L"Execute custom command", L"Cut", L"Copy",
          L"Paste", L"Reload every"}},
        {false, L"/menu/full/", EAsk::ShiftF10, L"a.txt",
         {L"&Download", L"Rename", L"Delete", L"New folder", L"Copy URL", L"Execute custom command", L"Cut", L"Copy",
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

// Left-clicks the grid as a user does: on the row of `name`, or with an empty name in the list's
// area below its last row.
void LeftClickList(CFileBrowserDialog& pane, const std::wstring& name)
{
    QAbstractItemView& view = *pane.UI.FileList->GetView();
    QPoint point(view.viewport()->width() / 2, view.viewport()->height() - 4);
    if (!name.empty())
        point = view.visualRect(pane.UI.FileList->GetModel()->index(panetest::RowOf(pane, name), pane.ColumnOf(L"Name")))
                    .center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, point);
    kittest::Settle();
}

// A command of the menu over the list's empty area acts on the folder shown; one of a row's menu
// on the row. Paste from the empty area (or from the keyboard's menu with nothing selected) goes
// into the folder shown, also where a click on a folder row and one below the rows left that row
// with the focus; a folder row's own menu (a right-click on it, or the keyboard's with it
// selected) pastes into that folder. An upload in the connection pane, a download in the local
// pane. Before, every one of them went into the focused folder row.
TEST_F(MainFramePaneMenu, PasteGoesIntoTheFolderShownOrIntoTheFolderRowTheMenuWasAskedFor)
{
    const fs::path local = m_Local.Path();
    fs::create_directories(local / "dir");
    s_Server->PutFolder("paste/sub");
    struct Case {
        const char* what;
        bool upload;   // pasted into the connection pane (else into the local pane)
        EAsk ask;
        bool onTheRow; // the folder row stays selected for the menu
    } const cases[] = {
        {"connection pane, below the rows after a click on the folder row", true, EAsk::RightClickBelowTheRows, false},
        {"connection pane, Menu key with the focus left on the folder row", true, EAsk::MenuKey, false},
        {"connection pane, right-click on the folder row", true, EAsk::RightClickOnTheRow, true},
        {"connection pane, Shift+F10 on the selected folder row", true, EAsk::ShiftF10, true},
        {"local pane, below the rows after a click on the folder row", false, EAsk::RightClickBelowTheRows, false},
        {"local pane, Shift+F10 with the focus left on the folder row", false, EAsk::ShiftF10, false},
        {"local pane, right-click on the folder row", false, EAsk::RightClickOnTheRow, true},
        {"local pane, Menu key on the selected folder row", false, EAsk::MenuKey, true},
    };
    // Every case copies a file of its own, all made before the panes list their folders.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "p" + std::to_string(i) + ".txt";
        if (cases[i].upload)
            testsupport::WriteWholeFile(local / name, "up " + name);
        else
            s_Server->PutFile("paste/" + name, "down " + name);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "p" + std::to_string(i) + ".txt";
        CFileBrowserDialog& server = ServerPaneIn(L"/paste/");
        CFileBrowserDialog& localPane = LocalPaneIn(W(local.string() + "/"));
        CFileBrowserDialog& source = c.upload ? localPane : server;
        CFileBrowserDialog& target = c.upload ? server : localPane;
        const std::wstring folderRow = c.upload ? L"sub" : L"dir";
        panetest::SelectRows(source, {W(name)});
        source.OnCommand(CFileBrowserDialog::IdCopy);

        LeftClickList(target, folderRow);
        ASSERT_EQ(panetest::SelectedNames(target), std::vector<std::wstring>{folderRow});
        if (!c.onTheRow) {
            LeftClickList(target, L"");
            if (c.ask == EAsk::MenuKey || c.ask == EAsk::ShiftF10)
                target.UI.FileList->GetView()->clearSelection();
            ASSERT_EQ(panetest::FocusedName(target), folderRow);
        }
        QMenu* menu = AskForMenu(target, c.ask, folderRow);
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(panetest::ClickMenuEntry(*menu, QStringLiteral("Paste")));

        const fs::path top = c.upload ? s_Server->RootDir() / "paste" : local;
        const fs::path into = c.onTheRow ? top / (c.upload ? "sub" : "dir") : top;
        const fs::path other = c.onTheRow ? top : top / (c.upload ? "sub" : "dir");
        EXPECT_TRUE(kittest::WaitUntil([&] { return fs::exists(into / name) && fs::file_size(into / name) > 0; }, 60000))
            << (into / name).string();
        EXPECT_FALSE(fs::exists(other / name)) << (other / name).string();
    }
}

} // namespace
