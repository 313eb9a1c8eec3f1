// Credentials answered in a connection pane with "Remember password" go to the saved server the
// pane was opened from, whatever the server manager did to the names meanwhile: a renamed server
// gets them under its new name, a server that took the old name keeps its own, and a removed server
// stays removed. The pane follows its server's new name. A second server behind a relay never hears
// the first one's credentials.
#include "language/translation.h"
#include "base/test_answers.h"
#include "servers/server_manager_dialog.h"
#include "transfer/server_list.h"

#include "../queue/job_test_support.h"
#include "main_frame_proftpd_fixture.h"
#include "support/tcp_relay.h"
#include "support/tstring_printer.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using panetest::RowNames;
using panetest::W;
using panetest::WaitListed;
using Item = CServerManagerDialog::Item;

// A saved record as the test compares it: name, address, user, password.
using SRecord = std::tuple<std::wstring, std::wstring, std::wstring, std::wstring>;

std::vector<SRecord> SavedRecords()
{
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    std::vector<SRecord> records;
    for (const CRegisteredFtpServer& server : servers)
        records.emplace_back(server.Name.ToStdWString(), server.Address.ToStdWString(),
                             server.UserName.ToStdWString(), server.Password.ToStdWString());
    return records;
}

SRecord AsRecord(const CRegisteredFtpServer& server, const std::wstring& name, const std::wstring& password)
{
    return {name, server.Address.ToStdWString(), server.UserName.ToStdWString(), password};
}

std::wstring LastMenuText(CFileBrowserDialog& pane)
{
    QMenu* menu = pane.UI.Bookmarks->menu();
    return menu && !menu->actions().isEmpty() ? FromQString(menu->actions().back()->text()).ToStdWString()
                                              : std::wstring();
}

class MainFrameRememberedPassword : public MainFrameOnProftpd {
protected:
    // A session that has not logged in is dropped after a few seconds.
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.globalLines = {"TimeoutLogin 3"};
        StartServer(options);
    }

    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The credential questions get the answer of the moment; the server manager's removal is
        // confirmed.
        m_PreviousAnswers = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            if (question.Kind == L"auth") {
                ++m_Asked;
                return std::optional<plib::TString>(m_AuthAnswer);
            }
            plib::TString said = question.Title + L" " + question.MainInstruction;
            for (const plib::TString& text : question.Texts)
                said += L" " + text;
            if (question.Kind == L"task" && said.Find(L"Remove the server") >= 0)
                return std::optional<plib::TString>(L"6");
            return std::optional<plib::TString>();
        });
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
    }

    CServerManagerDialog& Manager() { return *m_Frame->UI.ServerManager; }

    Item ServerItem(const std::wstring& name)
    {
        for (Item item : CTreeCtrl2::GetChildItems(Manager().GetRootItem()))
            if (CTreeCtrl2::GetItemText(item) == plib::TString(name))
                return item;
        ADD_FAILURE() << "no server " << plib::TString(name).ToUtf8() << " in the server manager";
        return nullptr;
    }

    // Renames a server as a user does: F2's editor, the new name, Enter.
    void Rename(const std::wstring& from, const std::wstring& to)
    {
        Item item = ServerItem(from);
        ASSERT_NE(item, nullptr);
        CTreeCtrl2& tree = *Manager().UI.Tree;
        tree.setCurrentItem(item);
        ASSERT_TRUE(tree.EditLabel(item));
        auto* editor = tree.viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(QString::fromStdWString(to));
        QTest::keyClick(editor, Qt::Key_Return);
        kittest::Settle();
        ASSERT_NE(ServerItem(to), nullptr);
    }

    void Remove(const std::wstring& name)
    {
        Item item = ServerItem(name);
        ASSERT_NE(item, nullptr);
        Manager().UI.Tree->setCurrentItem(item);
        Manager().OnCommand(CServerManagerDialog::kRemoveServer);
        kittest::Settle();
    }

    // Connects to the saved server `name` from the server manager; the new pane.
    CFileBrowserDialog* ConnectFromManager(const std::wstring& name)
    {
        Item item = ServerItem(name);
        if (!item)
            return nullptr;
        Manager().UI.Tree->setCurrentItem(item);
        const std::size_t before = m_Frame->UI.FileBrowsers.size();
        Manager().OnCommand(CServerManagerDialog::kConnect);
        kittest::Settle();
        if (m_Frame->UI.FileBrowsers.size() != before + 1)
            return nullptr;
        return m_Frame->UI.FileBrowsers.back().get();
    }

    plib::TestAnswerFunction m_PreviousAnswers;
    // The panes' clients pause briefly after a refused reconnection (the test does not wait 5 s).
    panetest::CFactoryScope m_Clients{[](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(server);
        client->SetReconnectPause(100);
        return client;
    }};
    std::atomic<int> m_Asked{0};
    plib::TString m_AuthAnswer;
};

TEST_F(MainFrameRememberedPassword, AnAnswerGoesOnlyToThePanesOwnSavedServer)
{
    const std::wstring user = W(Server().Alice().name);
    const std::wstring good = W(Server().Alice().password);
    const std::wstring secondPassword = W(Server().Bob().password);
    enum class EChange { Renamed, AnotherTakesTheName, Removed, RemovedAnotherTakesTheName, Unchanged };
    struct Case {
        const char* what;
        EChange change;
        const wchar_t* paneName;   // the name the open pane shows afterwards
    } cases[] = {
        {"renamed", EChange::Renamed, L"wpOld"},
        {"renamed, another renamed to its old name", EChange::AnotherTakesTheName, L"wpOld"},
        {"removed", EChange::Removed, L"wp"},
        {"removed, another renamed to its name", EChange::RemovedAnotherTakesTheName, L"wp"},
        {"unchanged", EChange::Unchanged, L"wp"},
    };
    for (const Case& c : cases) {
        for (bool remember : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (remember ? ", remembered" : ", not remembered"));
            // The second server is the same ProFTPD behind a relay that keeps what it was told.
            testsupport::CTcpRelay relay(Server().FtpPort());
            ASSERT_NE(relay.Port(), 0);
            fs::remove(GetServerListPath().ToUtf8());
            CRegisteredFtpServer first = ProftpdRecord("wp");
            first.Password = L"wrong";
            CRegisteredFtpServer second =
                testsupport::LoopbackRecord("zeta", relay.Port(), Ftp::PlainFtpText(), Server().Bob());
            second.DataConnectionMode = L"Passive";
            ASSERT_TRUE(AddRegisteredServer(first));
            ASSERT_TRUE(AddRegisteredServer(second));
            MakeFrame();

            // The pane of "wp" is refused and the question cancelled.
            m_Asked = 0;
            m_AuthAnswer = L"";
            CFileBrowserDialog* pane = ConnectFromManager(L"wp");
            ASSERT_NE(pane, nullptr);
            ASSERT_TRUE(kittest::WaitUntil([&] { return m_Asked == 1 && RowNames(*pane).size() >= 2; }, 20000))
                << Server().LogTail();

            switch (c.change) {
            case EChange::Renamed: Rename(L"wp", L"wpOld"); break;
            case EChange::AnotherTakesTheName:
                Rename(L"wp", L"wpOld");
                Rename(L"zeta", L"wp");
                break;
            case EChange::Removed: Remove(L"wp"); break;
            case EChange::RemovedAnotherTakesTheName:
                Remove(L"wp");
                Rename(L"zeta", L"wp");
                break;
            case EChange::Unchanged: break;
            }
            EXPECT_EQ(pane->m_Server.Name.ToStdWString(), c.paneName);
            const bool removed = c.change == EChange::Removed || c.change == EChange::RemovedAnotherTakesTheName;
            EXPECT_EQ(LastMenuText(*pane), TranslateTextToCString(removed ? L"Register this server..."
                                                                          : L"Add new bookmark...")
                                                .ToStdWString());

            // The server drops the session that never logged in; F5 connects again, is refused again
            // and gets the right password.
            ASSERT_TRUE(kittest::WaitUntil([&] { return jobtest::Descendants(Server().Pid()).empty(); }, 30000));
            m_AuthAnswer = user + L"," + good + (remember ? L",1" : L",0");
            pane->OnGridKeyDown(Qt::Key_F5);
            ASSERT_TRUE(kittest::WaitUntil([&] { return m_Asked == 2; }, 20000))
                << panetest::StatusLinesQ(*pane).join("\n").toStdString();
            ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
            EXPECT_EQ(pane->m_LastListResult.code, 0);

            const std::wstring firstPassword = remember ? good : L"wrong";
            std::vector<SRecord> expected;
            switch (c.change) {
            case EChange::Renamed:
                expected = {AsRecord(first, L"wpOld", firstPassword), AsRecord(second, L"zeta", secondPassword)};
                break;
            case EChange::AnotherTakesTheName:
                expected = {AsRecord(first, L"wpOld", firstPassword), AsRecord(second, L"wp", secondPassword)};
                break;
            case EChange::Removed: expected = {AsRecord(second, L"zeta", secondPassword)}; break;
            case EChange::RemovedAnotherTakesTheName: expected = {AsRecord(second, L"wp", secondPassword)}; break;
            case EChange::Unchanged:
                expected = {AsRecord(first, L"wp", firstPassword), AsRecord(second, L"zeta", secondPassword)};
                break;
            }
            EXPECT_EQ(SavedRecords(), expected);

            // Each saved server connects with its own credentials: the second one lists as bob, and
            // the first one, remembered, asks nothing.
            for (const SRecord& record : SavedRecords()) {
                const bool isSecond = std::get<1>(record) == second.Address.ToStdWString();
                if (!isSecond && !remember)
                    continue;
                CFileBrowserDialog* other = ConnectFromManager(std::get<0>(record));
                ASSERT_NE(other, nullptr);
                EXPECT_TRUE(WaitListed(*other, L"/")) << Server().LogTail();
                EXPECT_EQ(other->m_LastListResult.code, 0);
            }
            EXPECT_EQ(m_Asked, 2);
            const std::string told = relay.ClientBytes();
            EXPECT_NE(told.find("USER " + Server().Bob().name + "\r\n"), std::string::npos) << told;
            EXPECT_EQ(told.find(Server().Alice().password), std::string::npos) << told;
            EXPECT_EQ(told.find("USER " + Server().Alice().name), std::string::npos) << told;
            m_Frame.reset();
            kittest::Settle();
        }
    }
}

} // namespace
