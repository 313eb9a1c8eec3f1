// Credentials answered in a connection pane with "Remember password" go to the saved server the
// pane was opened from, whatever the server manager did to the names meanwhile: a renamed server
// gets them under its new name, a server that took the old name keeps its own, and a removed server
// stays removed. The pane follows its server's new name. A second server behind a relay never hears
// the first one's credentials. Later changes of the list start from what it holds, so they keep a
// remembered password; a server that replaced the pane's under its name is another server; a pane
// opened from one of two servers of one name is that one's; and a refused log-in asks after the
// pane's server was edited.
#include "language/translation.h"
#include "base/test_answers.h"
#include "servers/server_manager_dialog.h"
#include "transfer/server_list.h"

#include "../queue/job_test_support.h"
#include "main_frame_proftpd_fixture.h"
#include "support/tcp_relay.h"
#include "support/tstring_printer.h"

#include <QAction>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "support/test_world.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <pugixml.hpp>
#include <sstream>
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

using testsupport::WorldFilesHolding;

std::wstring SavedPasswordOf(const std::wstring& name)
{
    CRegisteredFtpServer saved;
    return FindRegisteredServer(name, saved) ? saved.Password.ToStdWString() : L"<none>";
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
                if (m_BeforeAuthAnswer)
                    std::exchange(m_BeforeAuthAnswer, nullptr)();
                ++m_Asked;
                return std::optional<plib::TString>(m_AuthAnswer);
            }
            plib::TString said = question.Title + L" " + question.MainInstruction;
            for (const plib::TString& text : question.Texts)
                said += L" " + text;
            if (question.Kind == L"task" && said.Find(L"in another window") >= 0) {
                m_Told.push_back(said.ToStdWString());
                return std::optional<plib::TString>(L"1");
            }
            if (question.Kind == L"task" && (said.Find(L"Remove the server") >= 0 ||
                                             said.Find(L"Remove bookmark") >= 0 ||
                                             said.Find(L"do you want to overwrite it") >= 0 ||
                                             said.Find(L"proceed anyway") >= 0))
                return std::optional<plib::TString>(L"6");
            if (question.Kind == L"bookmark")
                return std::optional<plib::TString>(m_BookmarkAnswer);
            if (question.Kind == L"file")
                return std::optional<plib::TString>(m_FileAnswer);
            if (question.Kind == L"server" && !m_ServerAnswers.empty()) {
                const plib::TString answer = m_ServerAnswers.front();
                m_ServerAnswers.pop_front();
                return std::optional<plib::TString>(answer);
            }
            return std::optional<plib::TString>();
        });
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
    }

    CServerManagerDialog& Manager() { return *m_Frame->UI.ServerManager; }

    // The item at `path` below the root: folder labels and the server's name joined by "/"
    // ("Work/wp"; "Work" for the folder).
    Item TreeItem(const std::wstring& path)
    {
        Item item = Manager().GetRootItem();
        std::wstringstream parts(path);
        for (std::wstring label; item && std::getline(parts, label, L'/');) {
            Item found = nullptr;
            for (Item child : CTreeCtrl2::GetChildItems(item))
                if (CTreeCtrl2::GetItemText(child) == plib::TString(label) && !found)
                    found = child;
            item = found;
        }
        if (!item)
            ADD_FAILURE() << "no item " << plib::TString(path).ToUtf8() << " in the server manager";
        return item;
    }

    // Gives the item a new label as a user does: F2's editor, the text, Enter.
    void EditLabel(Item item, const std::wstring& text)
    {
        ASSERT_NE(item, nullptr);
        CTreeCtrl2& tree = *Manager().UI.Tree;
        tree.setCurrentItem(item);
        ASSERT_TRUE(tree.EditLabel(item));
        auto* editor = tree.viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(QString::fromStdWString(text));
        QTest::keyClick(editor, Qt::Key_Return);
        kittest::Settle();
    }

    // Runs a command of the server manager on the item at `path` (TreeItem).
    void Command(const std::wstring& path, UINT command)
    {
        Item item = path.empty() ? Manager().GetRootItem() : TreeItem(path);
        ASSERT_NE(item, nullptr);
        Manager().UI.Tree->setCurrentItem(item);
        Manager().OnCommand(command);
        kittest::Settle();
    }

    // Connects to the server at `path` (TreeItem) by a double click's command; the new pane.
    CFileBrowserDialog* ConnectTo(const std::wstring& path)
    {
        Item item = TreeItem(path);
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

    // No file of the test's world holds any of `secrets` as typed.
    static void ExpectNoFileHolds(const std::vector<std::string>& secrets)
    {
        for (const std::string& secret : secrets)
            EXPECT_EQ(WorldFilesHolding(secret), std::vector<std::string>()) << secret;
    }

    // Bob's record `name` at the relay (the same ProFTPD at another address), passive.
    static CRegisteredFtpServer RelayedRecord(const std::string& name, const testsupport::CTcpRelay& relay)
    {
        CRegisteredFtpServer record = testsupport::LoopbackRecord(name, relay.Port(), Ftp::PlainFtpText(), Server().Bob());
        record.DataConnectionMode = L"Passive";
        return record;
    }

    // Connects to the server at `path`, which refuses the log-in; the question is cancelled. The
    // pane, showing its error rows.
    CFileBrowserDialog* ConnectRefusedAndCancelled(const std::wstring& path)
    {
        m_Asked = 0;
        m_AuthAnswer = L"";
        CFileBrowserDialog* pane = ConnectTo(path);
        EXPECT_NE(pane, nullptr);
        if (pane) {
            EXPECT_TRUE(kittest::WaitUntil([&] { return m_Asked == 1 && RowNames(*pane).size() >= 2; }, 20000))
                << Server().LogTail();
        }
        return pane;
    }

    // Renames a server as a user does: F2's editor, the new name, Enter.
    void Rename(const std::wstring& from, const std::wstring& to)
    {
        EditLabel(TreeItem(from), to);
        ASSERT_NE(TreeItem(to), nullptr);
    }

    void Remove(const std::wstring& name) { Command(name, CServerManagerDialog::kRemoveServer); }

    plib::TestAnswerFunction m_PreviousAnswers;
    // The panes' clients pause briefly after a refused reconnection (the test does not wait 5 s).
    panetest::CFactoryScope m_Clients{[](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(server);
        client->SetReconnectPause(100);
        return client;
    }};
    std::atomic<int> m_Asked{0};
    plib::TString m_AuthAnswer;
    // Runs once when the next credentials question comes, before it is answered.
    std::function<void()> m_BeforeAuthAnswer;
    // The messages that said a server was changed or removed in another window.
    std::vector<std::wstring> m_Told;
    // The answers of the bookmark dialog, the file dialog and, in turn, the server properties dialogs
    // (none left: Cancel).
    plib::TString m_BookmarkAnswer = L"cancel";
    plib::TString m_FileAnswer;
    std::deque<plib::TString> m_ServerAnswers;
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
            CRegisteredFtpServer second = RelayedRecord("zeta", relay);
            ASSERT_TRUE(AddRegisteredServer(first));
            ASSERT_TRUE(AddRegisteredServer(second));
            MakeFrame();

            // The pane of "wp" is refused and the question cancelled.
            CFileBrowserDialog* pane = ConnectRefusedAndCancelled(L"wp");
            ASSERT_NE(pane, nullptr);
            ASSERT_FALSE(HasFailure());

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
                CFileBrowserDialog* other = ConnectTo(std::get<0>(record));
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

// A password remembered in a pane stays saved whatever the server manager changes afterwards: each
// change starts from what the list holds, not from the manager's copy of the record read before
// the password was remembered (which held "WrongPw1" and was written back).
TEST_F(MainFrameRememberedPassword, ARememberedPasswordOutlivesEveryLaterChangeOfTheList)
{
    const std::wstring user = W(Server().Alice().name);
    const std::wstring good = W(Server().Alice().password);
    enum class EChange { Rename, BookmarkInManager, BookmarkInPane, FolderRenamed, Properties };
    struct Case {
        const char* what;
        EChange change;
        const wchar_t* path;       // where the server is afterwards (folder and name)
        const wchar_t* folder;     // its stored folder
        std::size_t bookmarks;
        const wchar_t* description;
    } cases[] = {
        {"renamed with F2", EChange::Rename, L"Work/wpNew", L"Work/", 0, L""},
        {"\"Add bookmark\" in the server manager", EChange::BookmarkInManager, L"Work/wp", L"Work/", 1, L""},
        {"\"Add new bookmark...\" in the pane", EChange::BookmarkInPane, L"Work/wp", L"Work/", 1, L""},
        {"its folder renamed", EChange::FolderRenamed, L"Jobs/wp", L"Jobs/", 0, L""},
        {"\"Properties\", then OK", EChange::Properties, L"Work/wp", L"Work/", 0, L"edited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(GetServerListPath().ToUtf8());
        CRegisteredFtpServer record = ProftpdRecord("wp");
        record.Password = L"WrongPw1";
        record.LocalPathToServer = L"Work/";
        ASSERT_TRUE(AddRegisteredServer(record));
        MakeFrame();
        m_Asked = 0;
        m_AuthAnswer = user + L"," + good + L",1";
        CFileBrowserDialog* pane = ConnectTo(L"Work/wp");
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
        ASSERT_EQ(m_Asked, 1);
        ASSERT_EQ(SavedPasswordOf(L"wp"), good);

        switch (c.change) {
        case EChange::Rename: EditLabel(TreeItem(L"Work/wp"), L"wpNew"); break;
        case EChange::BookmarkInManager:
            m_BookmarkAnswer = L"ok,Name=mark,Remote=/pub";
            Command(L"Work/wp", CServerManagerDialog::kAddBookmark);
            break;
        case EChange::BookmarkInPane:
            m_BookmarkAnswer = L"ok,Name=mark";
            ASSERT_EQ(LastMenuText(*pane), TranslateTextToCString(L"Add new bookmark...").ToStdWString());
            pane->OnBookmarkNavigate(CFileBrowserDialog::BookmarksMenuBase);
            kittest::Settle();
            break;
        case EChange::FolderRenamed: EditLabel(TreeItem(L"Work"), L"Jobs"); break;
        case EChange::Properties:
            m_ServerAnswers = {L"ok,Description=edited"};
            Command(L"Work/wp", CServerManagerDialog::kServerProperties);
            break;
        }
        m_BookmarkAnswer = L"cancel";
        const std::wstring name = fs::path(c.path).filename().wstring();
        CRegisteredFtpServer saved;
        ASSERT_TRUE(FindRegisteredServer(name, saved));
        EXPECT_EQ(saved.Password.ToStdWString(), good);
        EXPECT_EQ(saved.UserName.ToStdWString(), user);
        EXPECT_EQ(saved.LocalPathToServer.ToStdWString(), c.folder);
        EXPECT_EQ(saved.BookmarkFolders.size(), c.bookmarks);
        EXPECT_EQ(saved.Description.ToStdWString(), c.description);

        // Its next connection logs in with it and asks nothing, in this run and at the next start.
        for (bool restarted : {false, true}) {
            if (restarted)
                MakeFrame();
            CFileBrowserDialog* next = ConnectTo(c.path);
            ASSERT_NE(next, nullptr);
            EXPECT_TRUE(WaitListed(*next, L"/")) << Server().LogTail();
            EXPECT_EQ(next->m_LastListResult.code, 0);
        }
        EXPECT_EQ(m_Asked, 1);
        ExpectNoFileHolds({Server().Alice().password, "WrongPw1"});
        m_Frame.reset();
        kittest::Settle();
    }
}

// A server saved under the name of the pane's server, in its place ("Add new server" with that
// name and Yes to overwrite, or an import that holds it), is another server: the pane's remembered
// answer goes nowhere, as after a removal, and that server keeps its own user and password, so that
// its host never hears the pane's.
TEST_F(MainFrameRememberedPassword, AServerSavedInThePlaceOfThePanesNeverGetsItsAnswer)
{
    const std::wstring user = W(Server().Alice().name);
    const std::wstring good = W(Server().Alice().password);
    enum class EReplace { AddNewServer, Import };
    struct Case {
        const char* what;
        EReplace replace;
    } cases[] = {
        {"\"Add new server\" with its name, Yes to overwrite", EReplace::AddNewServer},
        {"an import that holds its name", EReplace::Import},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other server is the same ProFTPD behind a relay that keeps what it was told.
        testsupport::CTcpRelay relay(Server().FtpPort());
        ASSERT_NE(relay.Port(), 0);
        fs::remove(GetServerListPath().ToUtf8());
        CRegisteredFtpServer first = ProftpdRecord("wp");
        first.Password = L"WrongPw1";
        ASSERT_TRUE(AddRegisteredServer(first));
        const CRegisteredFtpServer other = RelayedRecord("wp", relay);
        MakeFrame();

        // The pane of "wp" is refused and the question cancelled.
        CFileBrowserDialog* pane = ConnectRefusedAndCancelled(L"wp");
        ASSERT_NE(pane, nullptr);
        ASSERT_FALSE(HasFailure());

        switch (c.replace) {
        case EReplace::AddNewServer:
            m_ServerAnswers = {L"ok,Name=wp,Address=127.0.0.1,Port=" + std::to_wstring(relay.Port()) + L",User=" +
                               W(Server().Bob().name) + L",Password=" + W(Server().Bob().password) + L",Mode=Passive"};
            Command(L"", CServerManagerDialog::kAddServer);
            break;
        case EReplace::Import: {
            const fs::path file = fs::path(GetServerListPath().ToUtf8()).parent_path() / "exported.xml";
            ASSERT_TRUE(SaveServerList(plib::TString::FromUtf8(file.string()), {other}, L"Root", L"Item"));
            m_FileAnswer = plib::TString::FromUtf8(file.string());
            m_ServerAnswers = {L"ok"};
            Command(L"", CServerManagerDialog::kImportServers);
            fs::remove(file);
            break;
        }
        }
        const SRecord replaced = AsRecord(other, L"wp", W(Server().Bob().password));
        ASSERT_EQ(SavedRecords(), std::vector<SRecord>{replaced});

        // The pane's session ended unused; F5 is refused again and gets alice's password, remembered.
        ASSERT_TRUE(kittest::WaitUntil([&] { return jobtest::Descendants(Server().Pid()).empty(); }, 30000));
        m_AuthAnswer = user + L"," + good + L",1";
        pane->OnGridKeyDown(Qt::Key_F5);
        ASSERT_TRUE(kittest::WaitUntil([&] { return m_Asked == 2; }, 20000))
            << panetest::StatusLinesQ(*pane).join("\n").toStdString();
        ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
        EXPECT_EQ(pane->m_LastListResult.code, 0);
        EXPECT_EQ(SavedRecords(), std::vector<SRecord>{replaced});
        EXPECT_EQ(LastMenuText(*pane), TranslateTextToCString(L"Register this server...").ToStdWString());

        // The server saved as "wp" logs in at its own host as bob; alice's credentials never go there.
        CFileBrowserDialog* replacing = ConnectTo(L"wp");
        ASSERT_NE(replacing, nullptr);
        EXPECT_TRUE(WaitListed(*replacing, L"/")) << Server().LogTail();
        EXPECT_EQ(replacing->m_LastListResult.code, 0);
        EXPECT_EQ(m_Asked, 2);
        const std::string told = relay.ClientBytes();
        EXPECT_NE(told.find("USER " + Server().Bob().name + "\r\n"), std::string::npos) << told;
        EXPECT_EQ(told.find(Server().Alice().password), std::string::npos) << told;
        EXPECT_EQ(told.find("USER " + Server().Alice().name), std::string::npos) << told;
        ExpectNoFileHolds({Server().Alice().password, Server().Bob().password, "WrongPw1"});
        m_Frame.reset();
        kittest::Settle();
    }
}

// Once "Properties" changed the open pane's server (another user, or another address where the
// saved password is refused), the pane's next request logs in with the new settings; when that is
// refused, the pane asks, as at any refused log-in, and the answer logs in and is remembered.
TEST_F(MainFrameRememberedPassword, ARefusedLogInAsksAfterThePanesServerWasEdited)
{
    const std::wstring alice = W(Server().Alice().name);
    const std::wstring good = W(Server().Alice().password);
    const std::wstring bob = W(Server().Bob().name);
    const std::wstring bobs = W(Server().Bob().password);
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    const std::wstring relayAddress = L"127.0.0.1:" + std::to_wstring(relay.Port());
    struct Case {
        const char* what;
        const wchar_t* savedPassword;    // the pane's first question answers alice's password, not remembered
        std::wstring edit;               // the server properties dialog's answer
        std::wstring answer;             // the question after the edit
        SRecord saved;                   // afterwards
    } cases[] = {
        {"the user changed to bob", L"", L"ok,User=" + bob, bob + L"," + bobs + L",1",
         {L"wp", W("127.0.0.1:" + std::to_string(Server().FtpPort())), bob, bobs}},
        {"the address moved", L"WrongPw1", L"ok,Port=" + std::to_wstring(relay.Port()), alice + L"," + good + L",1",
         {L"wp", relayAddress, alice, good}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(GetServerListPath().ToUtf8());
        CRegisteredFtpServer record = ProftpdRecord("wp");
        record.Password = *c.savedPassword ? plib::TString(c.savedPassword) : plib::TString(good);
        ASSERT_TRUE(AddRegisteredServer(record));
        MakeFrame();
        m_Asked = 0;
        m_AuthAnswer = alice + L"," + good + L",0";
        CFileBrowserDialog* pane = ConnectTo(L"wp");
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
        const int asked = m_Asked;

        m_ServerAnswers = {c.edit};
        Command(L"wp", CServerManagerDialog::kServerProperties);
        ASSERT_TRUE(m_ServerAnswers.empty());
        m_AuthAnswer = c.answer;
        pane->OnGridKeyDown(Qt::Key_F5);
        ASSERT_TRUE(kittest::WaitUntil([&] { return m_Asked == asked + 1; }, 30000))
            << panetest::StatusLinesQ(*pane).join("\n").toStdString();
        ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
        EXPECT_TRUE(kittest::WaitUntil([&] { return pane->m_LastListResult.code == 0; }, 20000))
            << panetest::StatusLinesQ(*pane).join("\n").toStdString();
        EXPECT_EQ(SavedRecords(), std::vector<SRecord>{c.saved});
        EXPECT_EQ(m_Asked, asked + 1);
        ExpectNoFileHolds({Server().Alice().password, Server().Bob().password, "WrongPw1"});
        m_Frame.reset();
        kittest::Settle();
    }
}

// Two saved servers of one name in different folders (a list made by hand or by an older version):
// the one clicked opens, with its own address and credentials, whichever of the two it is.
TEST_F(MainFrameRememberedPassword, OfTwoSavedServersOfOneNameTheOneClickedOpens)
{
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    CRegisteredFtpServer direct = ProftpdRecord("dup");
    direct.LocalPathToServer = L"B/";
    CRegisteredFtpServer elsewhere = RelayedRecord("dup", relay);
    elsewhere.LocalPathToServer = L"A/";
    CRegisteredFtpServer mistyped = ProftpdRecord("dup");
    mistyped.Password = L"WrongPw1";
    mistyped.LocalPathToServer = L"A/";
    struct Case {
        const char* what;
        std::vector<CRegisteredFtpServer> list;
        const wchar_t* clicked;
        const CRegisteredFtpServer& opens;
    } cases[] = {
        {"the second, the first at another host", {elsewhere, direct}, L"B/dup", direct},
        {"the second, the first with another password", {mistyped, direct}, L"B/dup", direct},
        {"the first, the second at another host", {elsewhere, direct}, L"A/dup", elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SaveRegisteredServers(c.list));
        MakeFrame();
        m_Asked = 0;
        m_AuthAnswer = L"";
        const std::size_t heard = relay.ClientBytes().size();
        CFileBrowserDialog* pane = ConnectTo(c.clicked);
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
        EXPECT_EQ(pane->m_LastListResult.code, 0);
        EXPECT_EQ(m_Asked, 0);
        EXPECT_EQ(pane->m_Server.Address, c.opens.Address);
        EXPECT_EQ(pane->m_Server.UserName, c.opens.UserName);
        const std::string told = relay.ClientBytes().substr(heard);
        const bool viaRelay = &c.opens == &elsewhere;
        EXPECT_EQ(told.find("USER " + Server().Bob().name + "\r\n") != std::string::npos, viaRelay) << told;
        EXPECT_EQ(told.find(Server().Alice().password), std::string::npos) << told;
        EXPECT_EQ(told.find("USER " + Server().Alice().name), std::string::npos) << told;
        ExpectNoFileHolds({Server().Alice().password, Server().Bob().password, "WrongPw1"});
        m_Frame.reset();
        kittest::Settle();
    }
}

// Two saved servers of one name ("wp" in the folders F1 and F2, a common way to keep servers, or twice
// in one folder): every action on the second acts on the second, never on its namesake. Each server
// is the same ProFTPD behind a relay of its own that keeps what it was told; after the action the file
// holds what the action made, and each server connects to its own host with its own credentials, in
// this run and at the next start.
class MainFrameNamesakes : public MainFrameRememberedPassword {
protected:
    // The server record as the test compares it: folder, name, address, user, password, bookmarks.
    using SSaved = std::tuple<std::wstring, std::wstring, std::wstring, std::wstring, std::wstring, std::wstring>;

    static SSaved AsSaved(const CRegisteredFtpServer& server)
    {
        std::wstring marks;
        for (const CServerBookmark& bookmark : server.BookmarkFolders)
            marks += bookmark.Name.ToStdWString() + L";";
        return {server.LocalPathToServer.ToStdWString(), server.Name.ToStdWString(), server.Address.ToStdWString(),
                server.UserName.ToStdWString(), server.Password.ToStdWString(), marks};
    }

    static std::vector<SSaved> SavedList()
    {
        std::vector<CRegisteredFtpServer> servers;
        LoadRegisteredServers(servers);
        std::vector<SSaved> saved;
        for (const CRegisteredFtpServer& server : servers)
            saved.push_back(AsSaved(server));
        return saved;
    }

    // The `index`-th server item of that name in the folder (the root for "").
    Item NthServer(const std::wstring& folder, const std::wstring& name, int index)
    {
        Item parent = folder.empty() ? Manager().GetRootItem() : TreeItem(folder);
        if (!parent)
            return nullptr;
        for (Item child : CTreeCtrl2::GetChildItems(parent))
            if (CTreeCtrl2::GetItemText(child) == plib::TString(name) &&
                CTreeCtrl2::GetItemData(child) == CServerManagerDialog::kServerItem && index-- == 0)
                return child;
        ADD_FAILURE() << "no server " << plib::TString(name).ToUtf8() << " in " << plib::TString(folder).ToUtf8();
        return nullptr;
    }

    // Runs a command of the manager on the item.
    void CommandOn(Item item, UINT command)
    {
        ASSERT_NE(item, nullptr);
        Manager().UI.Tree->setCurrentItem(item);
        Manager().OnCommand(command);
        kittest::Settle();
    }

    // Opens the item (a server or a bookmark) as a double click does and waits until its pane listed or
    // asked for credentials (cancelled); the pane.
    CFileBrowserDialog* Open(Item item)
    {
        if (!item)
            return nullptr;
        const int asked = m_Asked;
        const std::size_t before = m_Frame->UI.FileBrowsers.size();
        CommandOn(item, CServerManagerDialog::kConnect);
        if (m_Frame->UI.FileBrowsers.size() != before + 1)
            return nullptr;
        CFileBrowserDialog* pane = m_Frame->UI.FileBrowsers.back().get();
        EXPECT_TRUE(kittest::WaitUntil(
            [&] { return m_Asked > asked || (WaitListed(*pane, {}, 0) && pane->m_LastListResult.code == 0); }, 30000))
            << panetest::StatusLinesQ(*pane).join("\n").toStdString();
        kittest::Settle();
        return pane;
    }

    enum class EAction {
        PropertiesPassword, PropertiesAddress, PropertiesUser, Remove, Rename, Connect, OpenBookmark,
        RememberPassword, BookmarkInManager, BookmarkInPane, BookmarkProperties, BookmarkRemove
    };
    struct SRow {
        const char* what;
        EAction action;
    };

    void RunRows(const std::vector<SRow>& rows)
    {
        const std::string alice = Server().Alice().name;
        const std::string alices = Server().Alice().password;
        const std::string bob = Server().Bob().name;
        const std::string bobs = Server().Bob().password;
        for (bool sameFolder : {false, true}) {
            for (const SRow& row : rows) {
                SCOPED_TRACE(testing::Message() << row.what << (sameFolder ? ", one folder" : ", other folders"));
                testsupport::CTcpRelay hostA(Server().FtpPort());
                testsupport::CTcpRelay hostB(Server().FtpPort());
                testsupport::CTcpRelay hostC(Server().FtpPort());
                ASSERT_NE(hostA.Port(), 0);
                ASSERT_NE(hostB.Port(), 0);
                ASSERT_NE(hostC.Port(), 0);
                CRegisteredFtpServer first = testsupport::LoopbackRecord("wp", hostA.Port(), Ftp::PlainFtpText(), Server().Alice());
                first.DataConnectionMode = L"Passive";
                first.LocalPathToServer = sameFolder ? L"F/" : L"F1/";
                first.BookmarkFolders = {{L"m1", L"", L"/"}};
                CRegisteredFtpServer second = RelayedRecord("wp", hostB);
                second.LocalPathToServer = sameFolder ? L"F/" : L"F2/";
                second.BookmarkFolders = {{L"m2", L"", L"/"}};
                if (row.action == EAction::RememberPassword)
                    second.Password = L"WrongPw1";
                const std::wstring firstFolder = sameFolder ? L"F" : L"F1";
                const std::wstring secondFolder = sameFolder ? L"F" : L"F2";
                const int secondIndex = sameFolder ? 1 : 0;
                ASSERT_TRUE(SaveRegisteredServers({first, second}));
                MakeFrame();
                m_Asked = 0;
                m_AuthAnswer = L"";
                const std::wstring hostCAddress = L"127.0.0.1:" + std::to_wstring(hostC.Port());

                CRegisteredFtpServer expected = second;
                bool secondStays = true;
                std::wstring secondName = L"wp";
                Item target = NthServer(secondFolder, L"wp", secondIndex);
                ASSERT_NE(target, nullptr);
                switch (row.action) {
                case EAction::PropertiesPassword:
                    m_ServerAnswers = {L"ok,Password=BobNew5"};
                    CommandOn(target, CServerManagerDialog::kServerProperties);
                    expected.Password = L"BobNew5";
                    break;
                case EAction::PropertiesAddress:
                    m_ServerAnswers = {L"ok,Port=" + std::to_wstring(hostC.Port())};
                    CommandOn(target, CServerManagerDialog::kServerProperties);
                    expected.Address = hostCAddress;
                    break;
                case EAction::PropertiesUser:
                    m_ServerAnswers = {L"ok,User=carol"};
                    CommandOn(target, CServerManagerDialog::kServerProperties);
                    expected.UserName = L"carol";
                    break;
                case EAction::Remove:
                    CommandOn(target, CServerManagerDialog::kRemoveServer);
                    secondStays = false;
                    break;
                case EAction::Rename:
                    EditLabel(target, L"wpB");
                    expected.Name = L"wpB";
                    secondName = L"wpB";
                    break;
                case EAction::Connect: break;
                case EAction::OpenBookmark: {
                    CFileBrowserDialog* pane = Open(target->child(0));
                    ASSERT_NE(pane, nullptr);
                    EXPECT_EQ(pane->m_Server.Address, second.Address);
                    EXPECT_EQ(pane->m_Server.UserName, second.UserName);
                    break;
                }
                case EAction::RememberPassword: {
                    m_AuthAnswer = W(bob) + L"," + W(bobs) + L",1";
                    CFileBrowserDialog* pane = Open(target);
                    ASSERT_NE(pane, nullptr);
                    ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
                    EXPECT_EQ(pane->m_LastListResult.code, 0);
                    m_AuthAnswer = L"";
                    expected.Password = W(bobs);
                    break;
                }
                case EAction::BookmarkInManager:
                    m_BookmarkAnswer = L"ok,Name=mark,Remote=/pub";
                    CommandOn(target, CServerManagerDialog::kAddBookmark);
                    expected.BookmarkFolders.push_back({L"mark", L"", L"/pub"});
                    break;
                case EAction::BookmarkInPane: {
                    CFileBrowserDialog* pane = Open(target);
                    ASSERT_NE(pane, nullptr);
                    m_BookmarkAnswer = L"ok,Name=mark";
                    ASSERT_EQ(LastMenuText(*pane), TranslateTextToCString(L"Add new bookmark...").ToStdWString());
                    pane->OnBookmarkNavigate(CFileBrowserDialog::BookmarksMenuBase);
                    kittest::Settle();
                    expected.BookmarkFolders.push_back({L"mark", L"", L"/"});
                    break;
                }
                case EAction::BookmarkProperties:
                    m_BookmarkAnswer = L"ok,Name=renamed";
                    CommandOn(target->child(0), CServerManagerDialog::kBookmarkProperties);
                    expected.BookmarkFolders[0].Name = L"renamed";
                    break;
                case EAction::BookmarkRemove:
                    m_BookmarkAnswer = L"ok";
                    CommandOn(target->child(0), CServerManagerDialog::kRemoveBookmark);
                    expected.BookmarkFolders.clear();
                    break;
                }
                m_BookmarkAnswer = L"cancel";
                m_ServerAnswers.clear();
                std::vector<SSaved> file = {AsSaved(first)};
                if (secondStays)
                    file.push_back(AsSaved(expected));
                EXPECT_EQ(SavedList(), file);

                // Each connects to its own host with its own credentials, now and after a restart.
                for (bool restarted : {false, true}) {
                    if (restarted)
                        MakeFrame();
                    CFileBrowserDialog* pane = Open(NthServer(firstFolder, L"wp", 0));
                    ASSERT_NE(pane, nullptr);
                    EXPECT_EQ(pane->m_LastListResult.code, 0);
                    EXPECT_EQ(pane->m_Server.Address, first.Address);
                    if (secondStays) {
                        CFileBrowserDialog* other = Open(NthServer(secondFolder, secondName, secondName == L"wp" ? secondIndex : 0));
                        ASSERT_NE(other, nullptr);
                        EXPECT_EQ(other->m_Server.Address, expected.Address);
                        EXPECT_EQ(other->m_Server.UserName, expected.UserName);
                    }
                }
                const std::string heardA = hostA.ClientBytes();
                EXPECT_NE(heardA.find("USER " + alice + "\r\n"), std::string::npos) << heardA;
                EXPECT_NE(heardA.find("PASS " + alices + "\r\n"), std::string::npos) << heardA;
                for (const std::string& foreign : {bob, bobs, std::string("BobNew5"), std::string("carol"), std::string("WrongPw1")})
                    EXPECT_EQ(heardA.find(foreign), std::string::npos) << foreign << " reached host A: " << heardA;
                for (const testsupport::CTcpRelay* other : {&hostB, &hostC}) {
                    const std::string heard = other->ClientBytes();
                    EXPECT_EQ(heard.find(alice), std::string::npos) << heard;
                    EXPECT_EQ(heard.find(alices), std::string::npos) << heard;
                }
                if (secondStays) {
                    const std::string heard = (expected.Address == hostCAddress ? hostC : hostB).ClientBytes();
                    EXPECT_NE(heard.find("USER " + expected.UserName.ToUtf8() + "\r\n"), std::string::npos) << heard;
                    EXPECT_NE(heard.find("PASS " + expected.Password.ToUtf8() + "\r\n"), std::string::npos) << heard;
                }
                ExpectNoFileHolds({alices, bobs, "BobNew5", "WrongPw1"});
                m_Frame.reset();
                kittest::Settle();
            }
        }
    }
};

TEST_F(MainFrameNamesakes, EveryActionOfTheManagerOnTheSecondOfTwoNamesakesActsOnIt)
{
    RunRows({
        {"Properties, the password changed", EAction::PropertiesPassword},
        {"Properties, the address changed", EAction::PropertiesAddress},
        {"Properties, the user changed", EAction::PropertiesUser},
        {"Remove", EAction::Remove},
        {"Rename", EAction::Rename},
        {"Connect", EAction::Connect},
    });
}

TEST_F(MainFrameNamesakes, BookmarksAndARememberedPasswordOfTheSecondOfTwoNamesakesAreItsOwn)
{
    RunRows({
        {"its bookmark opened", EAction::OpenBookmark},
        {"a password remembered in its pane", EAction::RememberPassword},
        {"\"Add bookmark\" in the manager", EAction::BookmarkInManager},
        {"\"Add new bookmark...\" in its pane", EAction::BookmarkInPane},
        {"its bookmark's Properties", EAction::BookmarkProperties},
        {"its bookmark removed", EAction::BookmarkRemove},
    });
}

// Two windows of the user on one list (another client process on the same settings folder): window
// Y rewrites the list file while this window (X) shows it. Servers "wp" of alice (host A, a stale
// saved password) and of bob (host B), both in the folder F. Whatever Y did, an action of X on
// alice's item, or a password remembered in her pane, never reaches bob's record or host B: it
// goes to alice's record, or, where Y removed it, nowhere, and X says so and shows the list as it
// is. The other window is played by editing the file as its save writes it, keys and all.
class MainFrameTwoWindows : public MainFrameNamesakes {
protected:
    static void AsTheOtherWindow(const std::function<void(pugi::xml_node root)>& edit)
    {
        pugi::xml_document document;
        ASSERT_TRUE(document.load_file(GetServerListPath().ToUtf8().c_str()));
        edit(document.document_element());
        ASSERT_TRUE(document.save_file(GetServerListPath().ToUtf8().c_str()));
    }
    static pugi::xml_node NthItem(pugi::xml_node root, int index)
    {
        pugi::xml_node item = root.first_child();
        while (item && index-- > 0)
            item = item.next_sibling();
        return item;
    }
};

TEST_F(MainFrameTwoWindows, AnActionOnARecordTheOtherWindowRemovedOrMovedNeverReachesAnother)
{
    const std::string alice = Server().Alice().name;
    const std::string alices = Server().Alice().password;
    const std::string bob = Server().Bob().name;
    const std::string bobs = Server().Bob().password;
    enum class EAction { RememberPassword, Remove, Connect, ComeBack };
    const auto removeAlice = [](pugi::xml_node root) { root.remove_child(NthItem(root, 0)); };
    const auto bobAhead = [](pugi::xml_node root) { root.insert_move_before(NthItem(root, 1), NthItem(root, 0)); };
    // Y gives alice's record another host (C), keeping the record itself.
    const wchar_t* hostC = L"127.0.0.3:2121";
    const auto aliceToHostC = [hostC](pugi::xml_node root) {
        NthItem(root, 0).child("Address").text().set(plib::TString(hostC).ToUtf8().c_str());
    };
    const struct {
        const char* what;
        std::function<void(pugi::xml_node)> otherWindow;
        EAction action;
        bool aliceStays;      // alice's record is in the file at the end
        bool refused;         // X says that the server was changed or removed in another window: the
                              // manager in a message (and shows the list as it is), the pane in its status
        const wchar_t* aliceAddress = nullptr;  // alice's address at the end, where Y changed it
    } rows[] = {
        {"a password remembered after Y removed the server", removeAlice, EAction::RememberPassword, false, true},
        {"a password remembered after Y moved its namesake ahead of it", bobAhead, EAction::RememberPassword, true,
         false},
        {"a password remembered after Y moved the server to host C", aliceToHostC, EAction::RememberPassword, true,
         true, hostC},
        {"Delete on the item of a server Y removed", removeAlice, EAction::Remove, false, true},
        {"Return on the item of a server Y removed", removeAlice, EAction::Connect, false, true},
        {"Delete after Y moved its namesake ahead of it", bobAhead, EAction::Remove, false, false},
        {"the user comes back to X after Y removed the server", removeAlice, EAction::ComeBack, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::CTcpRelay hostA(Server().FtpPort());
        testsupport::CTcpRelay hostB(Server().FtpPort());
        ASSERT_NE(hostA.Port(), 0);
        ASSERT_NE(hostB.Port(), 0);
        CRegisteredFtpServer aliceRecord = testsupport::LoopbackRecord("wp", hostA.Port(), Ftp::PlainFtpText(), Server().Alice());
        aliceRecord.DataConnectionMode = L"Passive";
        aliceRecord.LocalPathToServer = L"F/";
        aliceRecord.Password = L"WrongPw1";
        CRegisteredFtpServer bobRecord = RelayedRecord("wp", hostB);
        bobRecord.LocalPathToServer = L"F/";
        ASSERT_TRUE(SaveRegisteredServers({aliceRecord, bobRecord}));
        MakeFrame();
        m_Asked = 0;
        m_Told.clear();
        Item aliceItem = NthServer(L"F", L"wp", 0);
        ASSERT_NE(aliceItem, nullptr);

        CRegisteredFtpServer aliceExpected = aliceRecord;
        if (row.aliceAddress)
            aliceExpected.Address = row.aliceAddress;
        const std::size_t panes = m_Frame->UI.FileBrowsers.size();
        switch (row.action) {
        case EAction::RememberPassword: {
            // Y acts while X asks for alice's password, which X then remembers.
            m_BeforeAuthAnswer = [&] { AsTheOtherWindow(row.otherWindow); };
            m_AuthAnswer = W(alice) + L"," + W(alices) + L",1";
            CFileBrowserDialog* pane = Open(aliceItem);
            ASSERT_NE(pane, nullptr);
            ASSERT_TRUE(WaitListed(*pane, L"/")) << Server().LogTail();
            EXPECT_EQ(pane->m_LastListResult.code, 0);
            m_AuthAnswer = L"";
            // Remembered only into the server the pane logged in to; a record moved to host C keeps its own.
            if (!row.refused)
                aliceExpected.Password = W(alices);
            const QStringList lines = panetest::StatusLinesQ(*pane);
            EXPECT_EQ(lines.join("\n").contains("The password was not remembered"), row.refused)
                << lines.join("\n").toStdString();
            break;
        }
        case EAction::Remove:
            AsTheOtherWindow(row.otherWindow);
            CommandOn(aliceItem, CServerManagerDialog::kRemoveServer);
            break;
        case EAction::Connect:
            AsTheOtherWindow(row.otherWindow);
            CommandOn(aliceItem, CServerManagerDialog::kConnect);
            EXPECT_EQ(m_Frame->UI.FileBrowsers.size(), panes) << "nothing opened";
            break;
        case EAction::ComeBack:
            AsTheOtherWindow(row.otherWindow);
            // As the platform says when the user activates one of X's windows again.
            emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
            break;
        }
        kittest::Settle();
        const bool byManager = row.action != EAction::RememberPassword;
        EXPECT_EQ(m_Told.size(), row.refused && byManager ? 1u : 0u);

        // Bob's record is as it was; alice's is hers, or gone.
        std::vector<SSaved> file;
        if (row.aliceStays)
            file.push_back(AsSaved(aliceExpected));
        file.push_back(AsSaved(bobRecord));
        std::vector<SSaved> saved = SavedList();
        std::sort(saved.begin(), saved.end());
        std::sort(file.begin(), file.end());
        EXPECT_EQ(saved, file);
        // The manager shows the list as it is now: bob's wp, and alice's where it stays.
        if (byManager) {
            EXPECT_EQ(CTreeCtrl2::GetChildItems(TreeItem(L"F")).size(), row.aliceStays ? 2u : 1u);
        }

        const std::string heardB = hostB.ClientBytes();
        EXPECT_EQ(heardB.find(alice), std::string::npos) << heardB;
        EXPECT_EQ(heardB.find(alices), std::string::npos) << heardB;
        EXPECT_EQ(heardB.find(bobs), std::string::npos) << "nothing connected to B: " << heardB;
        ExpectNoFileHolds({alices, bobs, "WrongPw1"});
        m_Frame.reset();
        kittest::Settle();
    }
}

} // namespace
