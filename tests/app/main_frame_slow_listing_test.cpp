// The remedy for a listing the server is slow to begin, followed in the pane that showed it: a server
// opened without being saved is registered from the pane's Bookmarks menu with a longer time-out,
// then its properties give it longer still; each time the pane's next Refresh waits as long as the
// saved server says, and its rows name the time-out the client waited for.
#include "base/test_answers.h"
#include "language/translation.h"
#include "servers/server_manager_dialog.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"
#include "uikit/tree_ctrl.h"

#include "../panes/filepane/pane_test_support.h"
#include "../transfer/ftp_test_support.h"
#include "main_frame_fixture.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QMenu>
#include <QTest>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace panetest;

class MainFrameSlowListing : public MainFrame {
protected:
    void SetUp() override
    {
        MainFrame::SetUp();
        fs::remove(GetServerListPath().ToUtf8());
        // The properties dialog takes the fields of m_ServerAnswer; its connection test is skipped.
        m_PreviousAnswers = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            if (question.Kind == L"task")
                return std::optional<plib::TString>(L"0");
            m_Asked.push_back(question.Kind);
            return std::optional<plib::TString>(question.Kind == L"server" ? m_ServerAnswer : plib::TString(L"cancel"));
        });
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
    }

    void Choose(CFileBrowserDialog& pane, const plib::TString& text)
    {
        for (QAction* action : pane.UI.Bookmarks->menu()->actions())
            if (FromQString(action->text()) == text) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << "no menu item " << text.ToUtf8();
    }

    // The failure of a listing the client gave up on after `seconds`: its reason and the remedy
    // for a saved server or one that is not, in a grid row each.
    static std::vector<std::wstring> FailureRows(int seconds, bool saved)
    {
        const plib::TString field = Tr(L"Timeout (seconds):").TrimRight(L": ");
        const plib::TString remedy =
            saved ? TrFormat(L"To give it longer, raise '%s' in '%s'.", field, Tr(L"Server Properties"))
                  : TrFormat(L"To give it longer, save this server in '%s' ('%s' in the '%s' menu), then raise '%s' in "
                             L"its '%s'.",
                             Tr(L"Server Manager"), Tr(L"Register this server..."), Tr(L"Bookmarks"), field,
                             Tr(L"Server Properties"));
        return {Tr(L"Could not retrieve directory content.").ToStdWString(),
                TrFormat(L"The server did not begin the listing within the reply time-out (%d s).", seconds).ToStdWString(),
                remedy.ToStdWString()};
    }

    testsupport::CTempDir m_Dir{"corvane-frame-slow-listing"};
    plib::TestAnswerFunction m_PreviousAnswers;
    plib::TString m_ServerAnswer;
    std::vector<plib::TString> m_Asked;
};

TEST_F(MainFrameSlowListing, TheSavedTimeOutHoldsForThePanesNextRequest)
{
    // The server begins every listing 3 s after it was asked, when the client is still there.
    const std::string statLog = (m_Dir.Path() / "stats").string();
    ftptest::CScriptedPeer peer(ftptest::StatPeerScript(
                                    statLog, "if select.select([c], [], [], 3)[0]:\n"
                                             "    while c.recv(4096):\n"
                                             "        pass\n"
                                             "    break\n"
                                             "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 "
                                             "late.txt\\r\\n213 End\\r\\n')"),
                                true);
    ASSERT_NE(peer.Port(), 0);
    // The pane's client.
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFactoryScope factory([&](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        wrapper = Ftp::CreateClientForServer(server);
        return wrapper;
    });

    // Opened as quick connect opens a URL: a record named after the user and the address, not saved.
    MakeFrame();
    CRegisteredFtpServer record;
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(peer.Port()));
    record.Name = L"user@" + record.Address;
    record.UserName = L"user";
    record.Password = L"secret";
    record.Timeout = 1;
    m_Frame->ConnectToServer(record, 0);
    kittest::Settle();
    ASSERT_FALSE(m_Frame->UI.FileBrowsers.empty());
    CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers.back();
    ASSERT_TRUE(wrapper);
    ASSERT_TRUE(kittest::WaitUntil([&] { return RowNames(pane) == FailureRows(1, false); }, 60000))
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(ftptest::CountStats(statLog), 2);

    struct Step {
        const char* name;
        bool registers;            // through the pane's Bookmarks menu; else the server manager's Properties
        int timeout;               // typed into the properties dialog
        std::vector<std::wstring> rows;   // after the Refresh
        int stats;                 // "STAT" commands the server saw in all
    };
    const Step steps[] = {
        {"registered with 2 s", true, 2, FailureRows(2, true), 4},
        {"given 5 s in its properties", false, 5, {L"late.txt"}, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        m_Asked.clear();
        m_ServerAnswer = plib::TString(L"ok,Timeout=") + plib::TString::FromInt64(step.timeout);
        if (step.registers) {
            Choose(pane, Tr(L"Register this server..."));
        } else {
            CServerManagerDialog& manager = *m_Frame->UI.ServerManager;
            for (const CServerManagerDialog::CServerInTree& entry : manager.m_ServersInTree)
                if (entry.Server.Name == record.Name)
                    manager.UI.Tree->setCurrentItem(entry.TreeItem);
            manager.OnCommand(CServerManagerDialog::kServerProperties);
        }
        EXPECT_EQ(m_Asked, (std::vector<plib::TString>{L"server"}));
        CRegisteredFtpServer saved;
        ASSERT_TRUE(FindRegisteredServer(record.Name, saved));
        EXPECT_EQ(saved.Timeout, step.timeout);

        QTest::keyClick(pane.UI.FileList->GetView(), Qt::Key_F5);
        ASSERT_TRUE(kittest::WaitUntil([&] { return RowNames(pane) == step.rows; }, 60000))
            << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        // The client waited as long as the saved server says (the row names the time-out its failure
        // reported), and the listing that comes after 3 s arrives once the time-out is longer.
        EXPECT_EQ(wrapper->GetInnerClient()->GetReplyTimeout(), step.timeout * 1000);
        EXPECT_EQ(ftptest::CountStats(statLog), step.stats);
        // A listed entry does not take over the span of the message row it replaced: its size, type
        // and date show.
        if (step.rows.size() == 1) {
            EXPECT_EQ(pane.UI.FileList->columnSpan(0, 0), 1);
        }
    }
    EXPECT_EQ(pane.m_Server.Timeout, 5);
}

} // namespace
