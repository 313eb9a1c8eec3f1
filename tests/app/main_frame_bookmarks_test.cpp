// The bookmarks menus of the main window's connection panes: a bookmark chosen in a pane connected
// to the harness's ProFTPD shows its folders in the local pane and in that pane, a changed server
// rebuilds the menus of the panes of that name only, and a pane's action item reaches the server
// manager with the local pane's folder.
#include "language/translation.h"
#include "base/test_answers.h"
#include "servers/server_manager_dialog.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include "main_frame_proftpd_fixture.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"

#include <QAction>
#include <QMenu>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using panetest::W;
using panetest::WaitListed;

std::vector<std::wstring> MenuTexts(CFileBrowserDialog& pane)
{
    std::vector<std::wstring> texts;
    if (QMenu* menu = pane.UI.Bookmarks->menu())
        for (QAction* action : menu->actions())
            texts.push_back(FromQString(action->text()).ToStdWString());
    return texts;
}

void Choose(CFileBrowserDialog& pane, const std::wstring& text)
{
    for (QAction* action : pane.UI.Bookmarks->menu()->actions())
        if (FromQString(action->text()).ToStdWString() == text) {
            action->trigger();
            return;
        }
    ADD_FAILURE() << "no menu item " << plib::TString(text).ToUtf8();
}

std::wstring RegisterItem()
{
    return TranslateTextToCString(L"Register this server...").ToStdWString();
}

std::wstring AddBookmarkItem()
{
    return TranslateTextToCString(L"Add new bookmark...").ToStdWString();
}

class MainFrameBookmarks : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        fs::remove(GetServerListPath().ToUtf8());
        // The server manager's dialogs are confirmed as they open; the properties dialog's
        // connection test runs as it would for a user (its task dialog is left unanswered).
        m_PreviousAnswers = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            m_AskedTexts.push_back(question.Kind + L": " + question.Title + L" | " + question.MainInstruction);
            if (question.Kind == L"task")
                return std::optional<plib::TString>();
            m_Asked.push_back(question.Kind);
            return std::optional<plib::TString>(L"ok");
        });
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
    }

    testsupport::CTempDir m_Dir{"corvane-frame-bookmarks"};
    plib::TestAnswerFunction m_PreviousAnswers;
    std::vector<plib::TString> m_Asked;
    std::vector<plib::TString> m_AskedTexts;
};

TEST_F(MainFrameBookmarks, ABookmarkShowsItsLocalAndRemoteFolders)
{
    s_Server->PutFile("one/two/leaf.txt", "leaf");
    fs::create_directories(m_Dir.Path() / "site");
    CRegisteredFtpServer saved = ProftpdRecord("proftpd");
    saved.BookmarkFolders = {{L"deep", W((m_Dir.Path() / "site").string()), L"/one/two"},
                             {L"", L"", L"/one"}};
    ASSERT_TRUE(AddRegisteredServer(saved));

    MakeFrame();
    CFileBrowserDialog& pane = Connect(saved);
    EXPECT_EQ(MenuTexts(pane), (std::vector<std::wstring>{L"deep", L"/", AddBookmarkItem()}));

    Choose(pane, L"deep");
    EXPECT_TRUE(WaitListed(LocalPane(), W((m_Dir.Path() / "site").string() + "/")));
    EXPECT_TRUE(WaitListed(pane, L"/one/two/")) << s_Server->LogTail();
    EXPECT_EQ(panetest::RowNames(pane), (std::vector<std::wstring>{L"leaf.txt"}));

    // The bookmark without a name, shown as "/", has no local folder: the local pane shows the top.
    Choose(pane, L"/");
    EXPECT_TRUE(WaitListed(LocalPane(), L"/"));
    EXPECT_TRUE(WaitListed(pane, L"/one/"));
    EXPECT_EQ(panetest::RowNames(pane), (std::vector<std::wstring>{L"two"}));
}

TEST_F(MainFrameBookmarks, AChangedServerRebuildsTheMenusOfItsPanesOnly)
{
    ASSERT_TRUE(AddRegisteredServer(ProftpdRecord("work")));
    ASSERT_TRUE(AddRegisteredServer(ProftpdRecord("other")));
    MakeFrame();
    CFileBrowserDialog& first = Connect(ProftpdRecord("work"));
    CFileBrowserDialog& other = Connect(ProftpdRecord("other"));
    CFileBrowserDialog& second = Connect(ProftpdRecord("work"));

    CRegisteredFtpServer changed = ProftpdRecord("work");
    changed.BookmarkFolders = {{L"new", L"", L"/"}};
    ASSERT_TRUE(UpdateRegisteredServer(changed, changed.Name));
    CRegisteredFtpServer otherChanged = ProftpdRecord("other");
    otherChanged.BookmarkFolders = {{L"unseen", L"", L"/"}};
    ASSERT_TRUE(UpdateRegisteredServer(otherChanged, otherChanged.Name));
    m_Frame->OnServerChanged(changed);

    const std::vector<std::wstring> rebuilt{L"new", AddBookmarkItem()};
    EXPECT_EQ(MenuTexts(first), rebuilt);
    EXPECT_EQ(MenuTexts(second), rebuilt);
    EXPECT_EQ(MenuTexts(other), (std::vector<std::wstring>{AddBookmarkItem()}));
}

TEST_F(MainFrameBookmarks, APaneRegistersItsServerAndABookmarkReachesEveryPaneOfIt)
{
    s_Server->PutFile("one/file.txt", "file");
    MakeFrame();
    // A server opened without being saved (quick connect, a URL), in two panes, and another one.
    CFileBrowserDialog& first = Connect(ProftpdRecord("quick"));
    CFileBrowserDialog& second = Connect(ProftpdRecord("quick"));
    CFileBrowserDialog& other = Connect(ProftpdRecord("other"));
    EXPECT_EQ(MenuTexts(first), (std::vector<std::wstring>{RegisterItem()}));

    // Registered through the server manager's properties dialog: both panes offer bookmarks now.
    Choose(first, RegisterItem());
    EXPECT_EQ(m_Asked, (std::vector<plib::TString>{L"server"})) << testing::PrintToString(m_AskedTexts);
    CRegisteredFtpServer saved;
    ASSERT_TRUE(FindRegisteredServer(L"quick", saved));
    EXPECT_EQ(MenuTexts(first), (std::vector<std::wstring>{AddBookmarkItem()}));
    EXPECT_EQ(MenuTexts(second), (std::vector<std::wstring>{AddBookmarkItem()}));
    EXPECT_EQ(MenuTexts(other), (std::vector<std::wstring>{RegisterItem()}));

    // A bookmark of the folder shown, with the local pane's folder beside it, through the bookmark
    // dialog; every pane of the server shows it at once.
    first.ChangeDirectory(true, plib::TString(), L"/one/");
    ASSERT_TRUE(WaitListed(first, L"/one/"));
    Choose(first, AddBookmarkItem());
    EXPECT_EQ(m_Asked.back(), L"bookmark");
    ASSERT_TRUE(FindRegisteredServer(L"quick", saved));
    ASSERT_EQ(saved.BookmarkFolders.size(), 1u);
    EXPECT_EQ(saved.BookmarkFolders[0].RemotePath.ToStdWString(), L"/one/");
    EXPECT_EQ(saved.BookmarkFolders[0].LocalPath, LocalPane().GetCurrentPath());
    const std::wstring name = saved.BookmarkFolders[0].Name.ToStdWString();
    EXPECT_EQ(MenuTexts(first), (std::vector<std::wstring>{name, AddBookmarkItem()}));
    EXPECT_EQ(MenuTexts(second), (std::vector<std::wstring>{name, AddBookmarkItem()}));
    EXPECT_EQ(MenuTexts(other), (std::vector<std::wstring>{RegisterItem()}));
}

} // namespace
