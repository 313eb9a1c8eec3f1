// The bookmarks menu of a connection pane: built from its saved server (the saved record taking
// the pane's place), the path box's home items, the action item for saved and unsaved servers,
// choosing a bookmark (the local pane and this pane), and command ids that no longer match.
#include "pane_test_support.h"

#include "language/translation.h"
#include "base/data_folder.h"
#include "transfer/server_list.h"

#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <filesystem>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

struct CClientHome {
    CClientHome() { plib::GetDataFolderProgramName() = L"CorvaneClient"; }
    testsupport::CIsolatedHome Home;
} g_Home;

struct CMenuItem {
    std::wstring Text;
    UINT Id = 0;
    bool operator==(const CMenuItem&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CMenuItem& item)
{
    return out << plib::TString(item.Text).ToUtf8() << "=" << item.Id;
}

std::vector<CMenuItem> MenuItems(CFileBrowserDialog& pane)
{
    std::vector<CMenuItem> items;
    if (QMenu* menu = pane.UI.Bookmarks->menu())
        for (QAction* action : menu->actions())
            items.push_back({FromQString(action->text()).ToStdWString(), action->data().toUInt()});
    return items;
}

std::vector<std::wstring> PathBoxItems(CFileBrowserDialog& pane)
{
    std::vector<std::wstring> items;
    for (int i = 0; i < pane.UI.CurrentPath->count(); ++i)
        items.push_back(FromQString(pane.UI.CurrentPath->itemText(i)).ToStdWString());
    return items;
}

QAction* MenuAction(CFileBrowserDialog& pane, const std::wstring& text)
{
    for (QAction* action : pane.UI.Bookmarks->menu()->actions())
        if (FromQString(action->text()).ToStdWString() == text)
            return action;
    return nullptr;
}

// The action items as the program's language shows them.
std::wstring RegisterItem()
{
    return TranslateTextToCString(L"Register this server...").ToStdWString();
}
std::wstring AddBookmarkItem()
{
    return TranslateTextToCString(L"Add new bookmark...").ToStdWString();
}

CRegisteredFtpServer Record(const wchar_t* name)
{
    CRegisteredFtpServer record;
    record.Name = name;
    record.Address = L"127.0.0.1:2121";
    record.UserName = L"saved-user";
    record.Password = L"saved-password";
    record.DefaultRemotePath = L"/";
    return record;
}

class PaneBookmarks : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        fs::remove(GetServerListPath().ToUtf8());
        m_Inner = std::make_shared<CScriptedClient>();
        // A folder typed without its trailing "/" is found in its parent first.
        m_Inner->AddFolder(L"/", {Entry(L"srv", true), Entry(L"var", true)});
        m_Inner->AddFolder(L"/srv/", {Entry(L"www", true)});
        m_Inner->AddFolder(L"/var/", {Entry(L"log", true)});
        for (const wchar_t* folder : {L"/srv/www/", L"/var/log/"})
            m_Inner->AddFolder(folder, {Entry(L"x", false)});
    }
    void TearDown() override
    {
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }

    // A remote pane for `record` over the scripted client, and a local pane beside it that it
    // finds through its connected-browsers callback.
    CFileBrowserDialog& Open(const CRegisteredFtpServer& record)
    {
        m_Local = CreateFileBrowser(nullptr, LocalRecord(m_Dir.Path().string() + "/"));
        EXPECT_TRUE(WaitListed(*m_Local));
        {
            CFactoryScope scripted = ScriptedFactory(m_Inner);
            m_Remote = CreateFileBrowser(nullptr, record);
        }
        m_Remote->GetConnectedBrowsersCallback = [this] { return FileBrowserList{m_Remote, m_Local}; };
        m_Remote->RegisterServerCallback = [this](const CRegisteredFtpServer& server, const plib::TString& path) {
            m_Registered.emplace_back(server.Name.ToStdWString() + L" " + server.UserName.ToStdWString(),
                                      path.ToStdWString());
        };
        EXPECT_TRUE(WaitListed(*m_Remote));
        return *m_Remote;
    }

    testsupport::CTempDir m_Dir{"corvane-bookmarks"};
    std::shared_ptr<CScriptedClient> m_Inner;
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    std::vector<std::pair<std::wstring, std::wstring>> m_Registered;
};

TEST_F(PaneBookmarks, AnUnsavedServerOffersOnlyRegisteringItThenItsBookmarks)
{
    CFileBrowserDialog& pane = Open(Record(L"quick"));
    EXPECT_EQ(MenuItems(pane), (std::vector<CMenuItem>{{RegisterItem(), 6024}}));
    EXPECT_TRUE(pane.UI.Bookmarks->isEnabled());
    EXPECT_TRUE(PathBoxItems(pane).empty());

    MenuAction(pane, RegisterItem())->trigger();
    ASSERT_EQ(m_Registered.size(), 1u);
    EXPECT_EQ(m_Registered[0], std::make_pair(std::wstring(L"quick saved-user"), std::wstring(L"/")));

    // Registered (by the server manager) with three bookmarks, one without a name.
    CRegisteredFtpServer saved = Record(L"quick");
    saved.BookmarkFolders = {{L"site", L"/home/me/site", L"/srv/www"}, {L"", L"/tmp", L"/var/log"},
                             {L"top", L"", L"/"}};
    ASSERT_TRUE(AddRegisteredServer(saved));
    pane.UpdateBookmarksMenu();
    EXPECT_EQ(MenuItems(pane), (std::vector<CMenuItem>{{L"site", 6027}, {L"/", 6026}, {L"top", 6025},
                                                       {AddBookmarkItem(), 6024}}));
    EXPECT_EQ(PathBoxItems(pane), (std::vector<std::wstring>{L"/srv/www", L"/var/log", L"/"}));
    // The rebuild leaves the folder shown in the path box.
    EXPECT_EQ(FromQString(pane.UI.CurrentPath->currentText()).ToStdWString(), L"/");

    MenuAction(pane, AddBookmarkItem())->trigger();
    ASSERT_EQ(m_Registered.size(), 2u);
    EXPECT_EQ(m_Registered[1].second, L"/");
}

TEST_F(PaneBookmarks, RebuildingTheMenuRestoresTheSavedRecord)
{
    CRegisteredFtpServer saved = Record(L"work");
    saved.Description = L"saved description";
    ASSERT_TRUE(AddRegisteredServer(saved));
    CFileBrowserDialog& pane = Open(saved);

    // Credentials entered only in the pane ("Remember password" not ticked), and a bookmark saved
    // meanwhile by someone else.
    pane.m_Server.UserName = L"typed-user";
    pane.m_Server.Password = L"typed-password";
    saved.BookmarkFolders = {{L"logs", L"", L"/var/log"}};
    ASSERT_TRUE(UpdateRegisteredServer(saved, saved.Name));

    pane.UpdateBookmarksMenu();
    EXPECT_EQ(pane.m_Server.UserName.ToStdWString(), L"saved-user");
    EXPECT_EQ(pane.m_Server.Password.ToStdWString(), L"saved-password");
    EXPECT_EQ(pane.m_Server.Description.ToStdWString(), L"saved description");
    EXPECT_EQ(MenuItems(pane), (std::vector<CMenuItem>{{L"logs", 6025}, {AddBookmarkItem(), 6024}}));

    // A server removed from the list meanwhile: the pane keeps its record and offers registering.
    ASSERT_TRUE(RemoveRegisteredServer(L"work"));
    pane.UpdateBookmarksMenu();
    EXPECT_EQ(pane.m_Server.UserName.ToStdWString(), L"saved-user");
    EXPECT_EQ(MenuItems(pane), (std::vector<CMenuItem>{{L"logs", 6025}, {RegisterItem(), 6024}}));
}

TEST_F(PaneBookmarks, ChoosingABookmarkShowsItsFoldersInBothPanes)
{
    fs::create_directories(m_Dir.Path() / "site");
    CRegisteredFtpServer saved = Record(L"work");
    saved.BookmarkFolders = {{L"site", W((m_Dir.Path() / "site").string()), L"/srv/www"},
                             {L"logs", L"", L"/var/log"}};
    ASSERT_TRUE(AddRegisteredServer(saved));
    CFileBrowserDialog& pane = Open(saved);
    const std::vector<std::wstring> localHistory = Texts(m_Local->m_BackHistory);

    MenuAction(pane, L"site")->trigger();
    EXPECT_TRUE(WaitListed(*m_Local, W((m_Dir.Path() / "site").string() + "/")));
    EXPECT_TRUE(WaitListed(pane, L"/srv/www/"));
    // Recorded in the pane's history like a typed folder (its parent was a step of its own).
    EXPECT_EQ(Texts(pane.m_BackHistory), (std::vector<std::wstring>{L"/", L"/srv/"}));
    EXPECT_EQ(Texts(m_Local->m_BackHistory), localHistory) << "the local pane records no history for it";

    // An empty local folder is the top of the local tree.
    pane.OnCommand(6024 + 2 - 1);
    EXPECT_TRUE(WaitListed(*m_Local, L"/"));
    EXPECT_TRUE(WaitListed(pane, L"/var/log/"));
}

TEST_F(PaneBookmarks, ACommandIdLeftFromALongerListDoesNothing)
{
    CRegisteredFtpServer saved = Record(L"work");
    saved.BookmarkFolders = {{L"a", L"", L"/srv/www"}, {L"b", L"", L"/var/log"}};
    ASSERT_TRUE(AddRegisteredServer(saved));
    CFileBrowserDialog& pane = Open(saved);
    ASSERT_EQ(MenuItems(pane).front(), (CMenuItem{L"a", 6026}));

    // The list shrank after the menu was built.
    saved.BookmarkFolders.resize(1);
    pane.m_Server = saved;
    const std::size_t listings = m_Inner->Listed().size();
    for (UINT id : {6026u, 6100u, 7023u}) {
        testsupport::CLogCapture log;
        pane.OnCommand(id);
        EXPECT_TRUE(log.Contains("CFileBrowserDialog::OnBookmarkNavigate", 5)) << id << "\n" << log.Dump();
        EXPECT_TRUE(log.Contains("BookmarkIdx < m_Server.BookmarkFolders.size()", 5)) << id;
    }
    kittest::Settle();
    EXPECT_EQ(m_Inner->Listed().size(), listings);
    EXPECT_TRUE(m_Registered.empty());

    // Without a register callback the action item does nothing.
    pane.RegisterServerCallback = nullptr;
    testsupport::CLogCapture log;
    pane.OnCommand(6024);
    EXPECT_FALSE(log.Contains("OnBookmarkNavigate"));
}

TEST_F(PaneBookmarks, APaneOpenedAtABookmarkStartsInItsFolderNotTheSavedOne)
{
    CRegisteredFtpServer saved = Record(L"work");
    saved.DefaultRemotePath = L"/var/log";
    saved.BookmarkFolders = {{L"site", L"", L"/srv/www"}};
    ASSERT_TRUE(AddRegisteredServer(saved));

    CRegisteredFtpServer atBookmark = saved;
    atBookmark.DefaultRemotePath = L"/srv/www";
    CFileBrowserDialog& pane = Open(atBookmark);
    EXPECT_TRUE(WaitListed(pane, L"/srv/www/"));
    EXPECT_EQ(pane.m_Server.DefaultRemotePath.ToStdWString(), L"/var/log") << "the pane holds the saved record";
}

TEST_F(PaneBookmarks, TheLocalPaneHasNoBookmarks)
{
    m_Local = CreateFileBrowser(nullptr, LocalRecord(m_Dir.Path().string() + "/"));
    ASSERT_TRUE(WaitListed(*m_Local));
    m_Local->UpdateBookmarksMenu();
    EXPECT_TRUE(m_Local->UI.Bookmarks->isHidden());
    EXPECT_TRUE(MenuItems(*m_Local).empty());
}

} // namespace
