// Quick connect in the main window against ProFTPD: the trial connection (trust questions for a new
// SFTP host and a self-signed certificate, a wrong password, an attempt cancelled before it
// succeeded), the pane it opens and the pane it reuses. Questions are answered in-process.
#include "app/main_frame.h"
#include "base/cert_trust.h"
#include "base/test_answers.h"
#include "sshlib/ssh_known_hosts.h"
#include "uikit/progress_dialog.h"
#include "servers/connect_to_server_thread.h"
#include "servers/log_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "transfer/server_list.h"

#include "main_frame_proftpd_fixture.h"
#include "../transfer/ftp_test_support.h"
#include "support/resolver_words.h"
#include "support/second_run_language.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_world.h"
#include "support/tstring_printer.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QTabBar>
#include <QTreeWidgetItem>
#include <QWindow>
#include <QPushButton>
#include <QComboBox>
#include <QLineEdit>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

class QuickConnectOnProftpd : public MainFrameOnProftpd {
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.globalLines = {"SyslogLevel info"};   // successful log-ins are logged
        StartServer(options);
    }

    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        s_Server->PutFolder("pub");
        s_Server->PutFolder("other");
        // Each case starts with nothing trusted: no certificate or host key accepted earlier in this
        // run (an earlier case's "Accept once"), none remembered in the data folder.
        plib::CRunTrustedCertificates::ForProcess().Clear();
        SSH::RunTrustedHostKeys::ForProcess().Clear();
        for (const wchar_t* file : {plib::CCertificateTrustStore::kFileName, L"known_hosts"})
            std::filesystem::remove(std::filesystem::path((plib::GetDataFolder() + L"/" + file).ToUtf8()));
        m_PreviousAnswers = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            m_Questions.push_back(question.MainInstruction);
            return m_Answer ? m_Answer(question) : std::optional<plib::TString>();
        });
        MakeFrame();
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
    }

    CQuickConnectDialog& Bar() const { return *m_Frame->UI.QuickConnect; }

    std::string Url(const char* scheme, const char* credentials, int port, const char* path = "/") const
    {
        return std::string(scheme) + "://" + credentials + "@127.0.0.1:" + std::to_string(port) + path;
    }
    void ConnectTo(const std::string& url) { Bar().ConnectToUrl(plib::TString::FromUtf8(url)); }

    // The newest attempt's thread and its progress dialog.
    std::shared_ptr<CConnectToServerThread> NewestAttempt() const
    {
        return Bar().m_ConnectThreads.empty() ? nullptr : Bar().m_ConnectThreads.back();
    }
    bool WaitAttemptEnded(int ms = 60000) const
    {
        const auto attempt = NewestAttempt();
        return attempt && kittest::WaitUntil([&] { return attempt->IsFinished(0); }, ms);
    }
    bool WaitPanes(std::size_t count, int ms = 60000) const
    {
        return kittest::WaitUntil([&] { return m_Frame->UI.FileBrowsers.size() == count; }, ms);
    }
    bool WaitPanePath(const plib::TString& path, int ms = 60000) const
    {
        return kittest::WaitUntil(
            [&] { return !m_Frame->UI.FileBrowsers.empty() && m_Frame->UI.FileBrowsers[0]->GetCurrentPath() == path; },
            ms);
    }

    int CountLogins(const std::string& user) const
    {
        const std::string log = testsupport::ReadWholeFile(Server().WorkDir() / "log" / "system.log");
        const std::string mark = "USER " + user + ": Login successful";
        int count = 0;
        for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++count;
        return count;
    }

    static std::optional<plib::TString> Answer(const wchar_t* text) { return plib::TString(text); }

    std::function<std::optional<plib::TString>(const plib::CTestQuestion&)> m_Answer;
    std::vector<plib::TString> m_Questions;
    plib::TestAnswerFunction m_PreviousAnswers;
};

// A TCP socket bound to a free port of 127.0.0.1 (its number in `port`), not listening yet.
int BindLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool Contains(const std::vector<plib::TString>& texts, const wchar_t* fragment)
{
    for (const plib::TString& text : texts)
        if (text.Find(fragment) >= 0)
            return true;
    return false;
}

} // namespace

TEST_F(QuickConnectOnProftpd, NewSftpHostAndSelfSignedCertificateAreAskedAndConnectOnAccept)
{
    // Refused: no pane, the reason stays in the progress dialog.
    m_Answer = [](const plib::CTestQuestion&) { return Answer(L"0"); };
    ConnectTo(Url("sftp", "alice:secret1", Server().SftpPort()));
    ASSERT_TRUE(WaitAttemptEnded());
    EXPECT_TRUE(Contains(m_Questions, L"host key"));
    kittest::Settle();
    EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());
    EXPECT_FALSE(NewestAttempt()->GetProgressDialog()->HasEnded());

    // Accepted once: the attempt's dialog closes and a pane opens without a second question.
    m_Questions.clear();
    m_Answer = [](const plib::CTestQuestion&) { return Answer(L"1"); };
    ConnectTo(Url("sftp", "alice:secret1", Server().SftpPort()));
    ASSERT_TRUE(WaitPanePath(L"/")) << Server().LogTail();
    EXPECT_EQ(m_Questions.size(), 1u);
    EXPECT_TRUE(Contains(m_Questions, L"host key"));
    EXPECT_EQ(m_Frame->UI.FileBrowsers[0]->m_Server.Type, plib::TString(L"Secure FTP"));
    EXPECT_TRUE(kittest::WaitUntil([&] { return NewestAttempt() && NewestAttempt()->GetProgressDialog()->HasEnded(); },
                                   30000));

    // A self-signed certificate over explicit TLS.
    m_Questions.clear();
    ConnectTo(Url("ftpsx", "alice:secret1", Server().FtpPort()));
    ASSERT_TRUE(WaitPanes(2)) << Server().LogTail();
    EXPECT_TRUE(Contains(m_Questions, L"certificate"));
    EXPECT_EQ(m_Frame->UI.FileBrowsers[1]->m_Server.Type, plib::TString(L"Explicit FTPS"));
}

// A URL with a user name and no password: the server refuses the log-in without one, and the pane
// opens and asks for the password with the authentication dialog, over FTP, explicit TLS and SFTP.
// The log-in with the answer lists the folder. Over FTP the Connecting window said "Login
// incorrect." and over SFTP the attempt ended, and no pane opened to ask.
TEST_F(QuickConnectOnProftpd, AUserWithoutAPasswordIsAskedForIt)
{
    std::vector<plib::TString> asked;   // the user names the authentication dialog was opened with
    m_Answer = [&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.Kind == L"auth") {
            asked.push_back(question.Texts.size() > 1 ? question.Texts[1] : plib::TString());
            return plib::TString(L"alice,secret1,0");
        }
        return plib::TString(L"1");   // the host key, the certificate: accepted once
    };
    const struct {
        const char* scheme;
        int port;
        const wchar_t* type;
    } rows[] = {
        {"ftp", Server().FtpPort(), L"Plain FTP"},
        {"ftpsx", Server().FtpPort(), L"Explicit FTPS"},
        {"sftp", Server().SftpPort(), L"Secure FTP"},
    };
    std::size_t panes = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scheme);
        asked.clear();
        ConnectTo(Url(row.scheme, "alice", row.port, "/pub/"));
        ASSERT_TRUE(WaitPanes(++panes)) << Server().LogTail();
        CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers.back();
        ASSERT_TRUE(panetest::WaitListed(pane, L"/pub/", 60000)) << Server().LogTail();
        EXPECT_EQ(asked, std::vector<plib::TString>{L"alice"});
        EXPECT_EQ(pane.m_Server.Type, plib::TString(row.type));
        EXPECT_EQ(pane.m_Server.Password, plib::TString(L"secret1"));
        // Not remembered: nothing was saved.
        std::vector<CRegisteredFtpServer> saved;
        LoadRegisteredServers(saved);
        EXPECT_TRUE(saved.empty());
    }
}

// A server that refuses the empty password as a malformed command (GNU inetutils ftpd: "500 'PASS':
// syntax error", or 501) is asked about as ProFTPD's 530 is: the pane opens and asks for the
// password, and the answer logs in. The Connecting window said "'PASS': syntax error" and no pane
// opened to ask.
TEST_F(QuickConnectOnProftpd, AUserWithoutAPasswordIsAskedForItWhateverTheServerRefusesItWith)
{
    testsupport::CTempDir logs("corvane-empty-pass");
    int asked = 0;
    m_Answer = [&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.Kind != L"auth")
            return std::nullopt;
        ++asked;
        return plib::TString(L"alice,Typed3,0");
    };
    int row = 0;
    for (const char* refusal : {"500 'PASS': syntax error", "501 Syntax error in parameters or arguments."}) {
        SCOPED_TRACE(refusal);
        asked = 0;
        const std::string log = (logs.Path() / std::to_string(row++)).string();
        ftptest::CScriptedPeer peer(
            ftptest::LoginRepliesScript(log, "331 Password required", refusal, "230 Logged in", refusal), true);
        ASSERT_NE(peer.Port(), 0);
        const std::size_t panes = m_Frame->UI.FileBrowsers.size();
        ConnectTo(Url("ftp", "alice", peer.Port(), "/pub/"));
        if (!WaitPanes(panes + 1)) {
            ADD_FAILURE() << "no pane opened to ask";
            continue;
        }
        CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers.back();
        EXPECT_TRUE(panetest::WaitListed(pane, L"/pub/", 60000));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(pane.m_Server.Password, plib::TString(L"Typed3"));
        EXPECT_EQ(ftptest::CountStarting(ftptest::LoggedCommands(log), "PASS Typed3"), 1u);
    }
}

TEST_F(QuickConnectOnProftpd, WrongPasswordLeavesTheReasonInTheProgressDialogAndOpensNoPane)
{
    ConnectTo(Url("ftp", "alice:wrong", Server().FtpPort()));
    ASSERT_TRUE(WaitAttemptEnded());
    kittest::Settle();
    CProgressDialog& progress = *NewestAttempt()->GetProgressDialog();
    const std::string text = progress.UI.Status->text().toStdString();
    EXPECT_NE(text.find("Could not connect to 127.0.0.1:" + std::to_string(Server().FtpPort())), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\nLogin incorrect"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    EXPECT_EQ(progress.UI.Cancel->text(), QStringLiteral("Close"));
    EXPECT_TRUE(progress.isVisible());
    EXPECT_EQ(progress.windowTitle(), QStringLiteral("Connecting"));
    EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());

    // The next attempt closes the old message.
    ConnectTo(Url("ftp", "alice:wrong", Server().FtpPort()));
    EXPECT_TRUE(kittest::WaitUntil([&] { return progress.HasEnded(); }, 30000));
    ASSERT_TRUE(WaitAttemptEnded());
    EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());
}

TEST_F(QuickConnectOnProftpd, AttemptCancelledBeforeItSucceededOpensNoPane)
{
    // The certificate question holds the attempt: the user cancels it there, then accepts.
    m_Answer = [this](const plib::CTestQuestion&) {
        NewestAttempt()->GetProgressDialog()->OnCancel();
        return Answer(L"1");
    };
    ConnectTo(Url("ftpsi", "alice:secret1", Server().ImplicitFtpsPort()));
    ASSERT_TRUE(WaitAttemptEnded());
    EXPECT_TRUE(Contains(m_Questions, L"certificate"));
    EXPECT_EQ(NewestAttempt()->GetExitCode(), 0u) << Server().LogTail();   // the connection itself succeeded
    EXPECT_TRUE(kittest::WaitUntil([&] { return NewestAttempt()->GetProgressDialog()->HasEnded(); }, 30000));
    kittest::Settle();
    EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());
}

TEST_F(QuickConnectOnProftpd, SameServerAndUserAgainOnlyChangesThatPanesFolder)
{
    const int loginsBefore = CountLogins("alice");
    ConnectTo(Url("ftp", "alice:secret1", Server().FtpPort(), "/pub"));
    ASSERT_TRUE(WaitPanePath(L"/pub/")) << Server().LogTail();
    // The trial connection and the pane's own.
    EXPECT_TRUE(kittest::WaitUntil([&] { return CountLogins("alice") == loginsBefore + 2; }, 30000));
    const std::size_t attempts = Bar().m_ConnectThreads.size();

    ConnectTo(Url("ftp", "alice:secret1", Server().FtpPort(), "/other/"));
    ASSERT_TRUE(WaitPanePath(L"/other/"));
    EXPECT_EQ(m_Frame->UI.FileBrowsers.size(), 1u);
    EXPECT_EQ(Bar().m_ConnectThreads.size(), attempts);   // no new attempt
    kittest::WaitUntil([] { return false; }, 300);
    EXPECT_EQ(CountLogins("alice"), loginsBefore + 2);

    // Another user is another connection.
    ConnectTo(Url("ftp", "bob:bob%20pass", Server().FtpPort(), "/pub"));
    ASSERT_TRUE(WaitPanes(2)) << Server().LogTail();
}

TEST_F(QuickConnectOnProftpd, AnEncryptedUrlNeverReusesAPlainPaneOfTheSameServer)
{
    m_Answer = [](const plib::CTestQuestion&) { return Answer(L"1"); };   // accept the certificate once
    ConnectTo(Url("ftp", "alice:secret1", Server().FtpPort(), "/pub"));
    ASSERT_TRUE(WaitPanePath(L"/pub/")) << Server().LogTail();
    EXPECT_TRUE(m_Questions.empty());

    // Same address, user and password, but TLS asked for: a pane of its own, over TLS.
    ConnectTo(Url("ftpsx", "alice:secret1", Server().FtpPort(), "/other"));
    ASSERT_TRUE(WaitPanes(2)) << Server().LogTail();
    EXPECT_TRUE(Contains(m_Questions, L"certificate"));
    EXPECT_EQ(m_Frame->UI.FileBrowsers[0]->m_Server.Type, plib::TString(L"Plain FTP"));
    CFileBrowserDialog& tls = *m_Frame->UI.FileBrowsers[1];
    EXPECT_EQ(tls.m_Server.Type, plib::TString(L"Explicit FTPS"));
    EXPECT_TRUE(panetest::WaitListed(tls, L"/other/", 60000)) << "the TLS pane shows " << tls.GetCurrentPath().ToUtf8();
    EXPECT_EQ(m_Frame->UI.FileBrowsers[0]->GetCurrentPath(), plib::TString(L"/pub/")) << "the plain pane stays where it was";

    // The TLS pane is now the one an encrypted URL of that server reuses, also while a listing of
    // its own (a reload) is still on its way when the URL comes.
    const std::size_t attempts = Bar().m_ConnectThreads.size();
    tls.ChangeDirectory(true, plib::TString(), tls.GetCurrentPath());
    ConnectTo(Url("ftpsx", "alice:secret1", Server().FtpPort(), "/pub"));
    EXPECT_TRUE(panetest::WaitListed(tls, L"/pub/", 60000)) << "the TLS pane shows " << tls.GetCurrentPath().ToUtf8();
    EXPECT_EQ(m_Frame->UI.FileBrowsers.size(), 2u);
    EXPECT_EQ(Bar().m_ConnectThreads.size(), attempts);

    // A URL that comes as soon as its pane is there, while the pane's connection and first listing
    // are on their way: the pane ends in the newer URL's folder.
    ConnectTo(Url("ftpsx", "bob:bob%20pass", Server().FtpPort(), "/other"));
    ASSERT_TRUE(WaitPanes(3, 60000)) << Server().LogTail();
    CFileBrowserDialog& bobs = *m_Frame->UI.FileBrowsers[2];
    ConnectTo(Url("ftpsx", "bob:bob%20pass", Server().FtpPort(), "/pub"));
    EXPECT_TRUE(panetest::WaitListed(bobs, L"/pub/", 60000)) << "the new pane shows " << bobs.GetCurrentPath().ToUtf8();
    kittest::Settle();
    EXPECT_EQ(bobs.GetCurrentPath(), plib::TString(L"/pub/"));
    EXPECT_EQ(m_Frame->UI.FileBrowsers.size(), 3u);
}

// A URL's pane takes a saved server's settings (its credentials, folders and bookmarks) only when
// that server is the URL's: a saved server of the pane's name ("alice@127.0.0.1:PORT") at another host,
// or one that speaks plain FTP where the URL asks for TLS, is not, and the pane logs in with the URL's
// own settings. The other host (a relay in front of the same ProFTPD) hears nothing; a relay in front
// of the TLS URL's server never sees its password in the clear.
TEST_F(QuickConnectOnProftpd, AUrlPaneTakesASavedServersSettingsOnlyWhenItIsThatServer)
{
    // A pane that logged in at the other host with the saved password would be refused and ask; the
    // answer would be the URL's password.
    auto credentialQuestions = std::make_shared<std::atomic<int>>(0);
    m_Answer = [credentialQuestions](const plib::CTestQuestion& question) {
        if (question.Kind == L"auth") {
            ++*credentialQuestions;
            return Answer(L"alice,secret1,1");
        }
        return Answer(L"1");   // accept the certificate once
    };
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    const std::string direct = std::to_string(Server().FtpPort());
    const std::string relayed = std::to_string(relay.Port());
    struct Case {
        const char* what;
        std::string savedAddress;   // of the saved record named as the URL's pane
        plib::TString savedType;
        int urlPort;
        std::string scheme;
        bool adopted;               // the pane takes the saved record
        plib::TString type;         // the pane's
        const wchar_t* savedUser = L"alice";
    } cases[] = {
        {"a saved server of its name at another host", "127.0.0.1:" + relayed, Ftp::PlainFtpText(), Server().FtpPort(),
         "ftp", false, Ftp::PlainFtpText()},
        {"a plain FTP server of its name for a TLS URL", "127.0.0.1:" + relayed, Ftp::PlainFtpText(), relay.Port(),
         "ftpsx", false, Ftp::ExplicitFtpsText()},
        {"a saved server of its name at its host for another user", "127.0.0.1:" + direct, Ftp::PlainFtpText(),
         Server().FtpPort(), "ftp", false, Ftp::PlainFtpText(), L"bob"},
        {"the same server saved", "127.0.0.1:" + direct, Ftp::PlainFtpText(), Server().FtpPort(), "ftp", true,
         Ftp::PlainFtpText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRegisteredFtpServer saved;
        saved.Name = plib::TString::FromUtf8("alice@127.0.0.1:" + std::to_string(c.urlPort));
        saved.Address = plib::TString::FromUtf8(c.savedAddress);
        saved.Type = c.savedType;
        saved.UserName = c.savedUser;
        saved.Password = c.adopted ? L"secret1" : L"WrongPw1";
        saved.DataConnectionMode = L"Passive";
        saved.BookmarkFolders = {{L"mark", L"", L"/other/"}};
        ASSERT_TRUE(SaveRegisteredServers({saved}));
        plib::CRunTrustedCertificates::ForProcess().Clear();
        MakeFrame();
        const std::size_t heard = relay.ClientBytes().size();
        m_Questions.clear();
        *credentialQuestions = 0;

        ConnectTo(Url(c.scheme.c_str(), "alice:secret1", c.urlPort, "/pub"));
        ASSERT_TRUE(WaitPanes(1)) << Server().LogTail();
        CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers[0];
        EXPECT_TRUE(panetest::WaitListed(pane, L"/pub/", 60000)) << "the pane shows " << pane.GetCurrentPath().ToUtf8();
        EXPECT_EQ(pane.m_LastListResult.code, 0);
        EXPECT_EQ(credentialQuestions->load(), 0);
        EXPECT_EQ(pane.m_Server.Type, c.type);
        EXPECT_EQ(pane.m_Server.BookmarkFolders.size(), c.adopted ? 1u : 0u);
        EXPECT_EQ(pane.m_SavedServerId != 0, c.adopted);
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(pane.m_Client.get());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->GetServer().Type, c.type);

        // The saved record is as it was, and the relay heard no password in the clear.
        CRegisteredFtpServer after;
        ASSERT_TRUE(FindRegisteredServer(saved.Name, after));
        EXPECT_EQ(after.Address, saved.Address);
        EXPECT_EQ(after.Password, saved.Password);
        const std::string told = relay.ClientBytes().substr(heard);
        EXPECT_EQ(told.find("secret1"), std::string::npos) << told;
        EXPECT_EQ(told.find("WrongPw1"), std::string::npos) << told;
        EXPECT_EQ(told.find("USER alice"), std::string::npos) << told;
        m_Frame.reset();
        kittest::Settle();
    }
}

// An FTP and an FTPS pane that quick connect named alike ("alice@127.0.0.1:PORT") read apart where the
// user picks one: their tabs and their items in the Log window's tree name the scheme.
TEST_F(QuickConnectOnProftpd, AnFtpAndAnFtpsPaneOfOneNameReadApartInTheirTabsAndTheLogWindow)
{
    m_Answer = [](const plib::CTestQuestion&) { return Answer(L"1"); };   // accept the certificate once
    m_Frame->resize(1024, 720);
    m_Frame->show();
    ConnectTo(Url("ftp", "alice:secret1", Server().FtpPort(), "/pub"));
    ASSERT_TRUE(WaitPanes(1)) << Server().LogTail();
    ConnectTo(Url("ftpsx", "alice:secret1", Server().FtpPort(), "/pub"));
    ASSERT_TRUE(WaitPanes(2)) << Server().LogTail();
    const std::string address = "alice@127.0.0.1:" + std::to_string(Server().FtpPort());
    ASSERT_EQ(m_Frame->UI.FileBrowsers[0]->m_Server.Name, m_Frame->UI.FileBrowsers[1]->m_Server.Name) << "named alike";
    const QStringList titles = {QString::fromStdString("ftp://" + address), QString::fromStdString("ftpsx://" + address)};

    // The tabs of the two connection bars.
    const auto TabTexts = [this] {
        QStringList texts;
        for (const QTabBar* tabs : m_Frame->findChildren<QTabBar*>())
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i);
        return texts;
    };
    EXPECT_TRUE(kittest::WaitUntil([&] { return TabTexts().contains(titles[0]) && TabTexts().contains(titles[1]); }, 30000))
        << TabTexts().join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(TabTexts().contains(QString::fromStdString(address))) << "no tab without its scheme";

    // The Log window's items under "Browsers", newest first.
    QTreeWidgetItem* browsers = m_Frame->UI.LogWindow->m_Browsers;
    ASSERT_NE(browsers, nullptr);
    QStringList items;
    for (int i = 0; i < browsers->childCount(); ++i)
        items << browsers->child(i)->text(0);
    EXPECT_EQ(items, QStringList({titles[1], titles[0]}));
}

// The failure of a trial connection stays on the screen, over the main window, with its text,
// whether the attempt came from the bar itself or from a URL handed over while the bar is a tab
// in the background (where its window used to be placed off the screen, or released with its
// thread before it showed).
TEST_F(QuickConnectOnProftpd, AFailedAttemptStaysOnTheScreenWithItsText)
{
    // A port where nothing listens: bound, then closed.
    int refusedPort = 0;
    ::close(BindLoopback(refusedPort));
    // A server that takes the connection and never greets (the kernel accepts it for the backlog).
    int silentPort = 0;
    const int silent = BindLoopback(silentPort);
    ASSERT_EQ(::listen(silent, 8), 0);

    // A name that cannot resolve is named with the resolver's words.
    const std::string resolverWords = testsupport::ResolverWordsFor("no-such-host.invalid");
    ASSERT_FALSE(resolverWords.empty());
    const struct {
        const char* name;
        std::string url;
        std::string address;
        std::string reason;   // the reason under the first line; empty: any
    } failures[] = {
        {"refused port", Url("ftp", "alice:secret1", refusedPort), "127.0.0.1:" + std::to_string(refusedPort), ""},
        {"time-out", Url("ftp", "alice:secret1", silentPort), "127.0.0.1:" + std::to_string(silentPort), ""},
        {"wrong password", Url("ftp", "alice:wrong", Server().FtpPort()), "127.0.0.1:" + std::to_string(Server().FtpPort()), ""},
        {"unknown host", "ftp://alice:secret1@no-such-host.invalid:21/", "no-such-host.invalid:21",
         "Cannot resolve no-such-host.invalid: " + resolverWords},
    };
    // Brings the main window's dock tab of that title to the front, as a click on it does.
    const auto ShowTab = [this](const char* title) {
        for (QTabBar* tabs : m_Frame->findChildren<QTabBar*>())
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == QLatin1String(title))
                    tabs->setCurrentIndex(i);
    };
    // The start layout: the bar a tab behind the server manager's.
    if (!Tabbed(MainFrameCommands::QuickConnect, MainFrameCommands::ServerManager))
        m_Frame->tabifyDockWidget(MainFrame::Bar(MainFrameCommands::QuickConnect),
                                  MainFrame::Bar(MainFrameCommands::ServerManager));
    for (const auto& failure : failures) {
        for (const bool barShown : {true, false}) {
            SCOPED_TRACE(std::string(failure.name) + (barShown ? ", from the bar" : ", handed over while the bar is hidden"));
            if (barShown) {
                ShowTab("Quick connect");
                kittest::Settle();
                ASSERT_FALSE(Bar().visibleRegion().isEmpty());
                ConnectTo(failure.url);
            } else {
                ShowTab("Server Manager");
                kittest::Settle();
                ASSERT_TRUE(Bar().visibleRegion().isEmpty()) << "the bar is a tab in the background";
                m_Frame->OnOpenUrl(plib::TString::FromUtf8(failure.url));
            }
            ASSERT_TRUE(WaitAttemptEnded(30000));
            const auto shownWindows = [] {
                std::vector<CProgressDialog*> shown;
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* progress = qobject_cast<CProgressDialog*>(widget); progress && progress->isVisible())
                        shown.push_back(progress);
                return shown;
            };
            // What the attempt posted to the GUI thread shows there a moment later: wait (with a
            // limit) until the failure's window is the only one and says so.
            const std::string failed = "Could not connect to " + failure.address + "\n\n";
            kittest::WaitUntil(
                [&] {
                    const std::vector<CProgressDialog*> shown = shownWindows();
                    return shown.size() == 1 && shown.front()->UI.Status->text().toStdString().rfind(failed, 0) == 0;
                },
                10000);
            kittest::Settle();

            const std::vector<CProgressDialog*> shown = shownWindows();
            ASSERT_EQ(shown.size(), 1u) << "the failure's window, and no older one";
            CProgressDialog& progress = *shown.front();
            const std::string text = progress.UI.Status->text().toStdString();
            EXPECT_EQ(text.rfind("Could not connect to " + failure.address + "\n\n", 0), 0u) << text;
            EXPECT_GT(text.size(), ("Could not connect to " + failure.address + "\n\n").size()) << "with its reason";
            if (!failure.reason.empty()) {
                EXPECT_EQ(text, "Could not connect to " + failure.address + "\n\n" + failure.reason);
            }
            EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
            const QRect screen = progress.screen()->availableGeometry();
            EXPECT_TRUE(screen.contains(progress.geometry()))
                << "at " << progress.x() << "," << progress.y() << " on a screen of " << screen.width() << "x"
                << screen.height();
            ASSERT_NE(progress.windowHandle(), nullptr);
            EXPECT_EQ(progress.windowHandle()->transientParent(), m_Frame->windowHandle()) << "over the main window";
            EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());
        }
    }
    ::close(silent);
}

// The Connecting window after the user refused the harness's self-signed certificate, in the language
// the client runs in: the refusal and its reason in our words, the fingerprint, and every line of it
// whole within the window (the text once stopped at half its fourth line, the fingerprint past the
// window's right edge). A process of its own per language: ARefusedCertificateReadsWholeInTheConnectingWindow.
using QuickConnectOnProftpdInLanguageChildHalf = testsupport::CSecondRunSuite<QuickConnectOnProftpd>;
TEST_F(QuickConnectOnProftpdInLanguageChildHalf, ARefusedCertificateReadsWholeInTheConnectingWindow)
{
    const struct {
        const char* language;
        const char* failed;   // "Could not connect to %s" and "TLS negotiation failed: %s"
        const char* refused;  // the refusal up to its reason
        const char* reason;
        const char* fingerprint;
        const char* problems;  // the question's line
    } cases[] = {
        {"ENU", "Could not connect to %1\n\nTLS negotiation failed: ", "The certificate of %1 was refused: ",
         "the certificate is self-signed", ". SHA-256 fingerprint: ", "Problems: the certificate is self-signed\n"},
        {"RUS", "Не удалось подключиться к %1\n\nСбой согласования TLS: ", "Сертификат %1 отклонён: ",
         "сертификат самоподписанный", ". Отпечаток SHA-256: ", "Проблемы: сертификат самоподписанный\n"},
        {"UKR", "Не вдалося підключитися до %1\n\nЗбій узгодження TLS: ", "Сертифікат %1 відхилено: ",
         "сертифікат самопідписаний", ". Відбиток SHA-256: ", "Проблеми: сертифікат самопідписаний\n"},
    };
    const auto* language = std::find_if(std::begin(cases), std::end(cases), [](const auto& c) {
        return GetCurrentLanguage() == plib::TString::FromUtf8(c.language);
    });
    ASSERT_NE(language, std::end(cases)) << GetCurrentLanguage().ToUtf8();
    const QString server = QStringLiteral("127.0.0.1:%1").arg(Server().FtpPort());
    const QString expected = QString::fromUtf8(language->failed).arg(server) +
                             QString::fromUtf8(language->refused).arg(server) + QString::fromUtf8(language->reason) +
                             QString::fromUtf8(language->fingerprint) + QString::fromStdString(Server().CertificateSha256());

    m_Frame->resize(1024, 720);
    m_Frame->show();
    std::vector<plib::TString> asked;
    m_Answer = [&](const plib::CTestQuestion& question) {
        asked = question.Texts;
        return Answer(L"0");   // Refuse
    };
    ConnectTo(Url("ftpsx", "alice:secret1", Server().FtpPort()));
    ASSERT_TRUE(WaitAttemptEnded());
    CProgressDialog& progress = *NewestAttempt()->GetProgressDialog();
    ASSERT_TRUE(kittest::WaitUntil([&] { return progress.UI.Status->text() == expected; }, 30000))
        << progress.UI.Status->text().toStdString() << "\nexpected\n" << expected.toStdString();
    ASSERT_EQ(m_Questions.size(), 1u);
    const plib::TString problems = plib::TString::FromUtf8(language->problems);
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const plib::TString& text) { return text.Find(problems) >= 0; }))
        << "the question names the problem in our words";
    kittest::Settle();
    EXPECT_TRUE(progress.isVisible());
    EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());

    // The text as the label lays it out: its wrapped lines need no more room than the label has.
    QLabel& label = *progress.UI.Status;
    const QRect room = label.contentsRect();
    const QRect needed = QFontMetrics(label.font()).boundingRect(room, int(label.alignment()) | Qt::TextWordWrap, label.text());
    EXPECT_LE(needed.width(), room.width()) << "a word is cut at the right";
    EXPECT_LE(needed.height(), room.height()) << "lines are cut at the bottom";
    EXPECT_TRUE(progress.rect().contains(label.geometry())) << "the label lies within the window";
    const QRect screen = progress.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(progress.geometry()))
        << "at " << progress.x() << "," << progress.y() << " " << progress.width() << "x" << progress.height();
}

TEST_F(QuickConnectOnProftpd, ARefusedCertificateReadsWholeInTheConnectingWindow)
{
    for (const char* language : {"ENU", "RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "QuickConnectOnProftpdInLanguageChildHalf.*");
}

// A password goes only to the host it was typed or saved for: once the user types another host in
// the bar, the password is emptied as the user name is, whether it came from a URL whose pane is
// open, was typed, or was filled in from a saved server, and whatever user name follows; the other
// server (a relay in front of the same ProFTPD, another address to the bar) never receives it.
TEST_F(QuickConnectOnProftpd, AChangeOfHostEmptiesThePasswordAndTheOtherServerNeverGetsIt)
{
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    const QString own = QStringLiteral("127.0.0.1:%1").arg(Server().FtpPort());
    const QString other = QStringLiteral("127.0.0.1:%1").arg(relay.Port());
    CRegisteredFtpServer saved;
    saved.Name = L"saved alice";
    saved.Address = plib::TString::FromUtf8(own.toStdString());
    saved.UserName = L"alice";
    saved.Password = L"secret1";
    ASSERT_TRUE(AddRegisteredServer(saved));

    enum class EFrom { Url, Typed, Saved };
    const struct {
        const char* Name;
        EFrom From;
        const char* User;   // typed after the other host
    } rows[] = {
        {"a URL's password, another user", EFrom::Url, "bob"},
        {"a URL's password, the same user", EFrom::Url, "alice"},
        {"a typed password", EFrom::Typed, "alice"},
        {"a saved server's password", EFrom::Saved, "alice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        switch (row.From) {
        case EFrom::Url:
            ConnectTo(Url("ftp", "alice:secret1", Server().FtpPort(), "/pub"));
            ASSERT_TRUE(WaitPanePath(L"/pub/")) << Server().LogTail();
            break;
        case EFrom::Typed:
            Bar().UI.Host->setText(own);
            Bar().UI.UserName->setEditText(QStringLiteral("alice"));
            Bar().UI.Password->setText(QStringLiteral("secret1"));
            break;
        case EFrom::Saved:
            Bar().UI.Host->setText(own);
            break;
        }
        ASSERT_EQ(Bar().UI.Password->text(), QStringLiteral("secret1"));

        // The user types another host and a user name, and connects.
        const std::size_t sentBefore = relay.ClientBytes().size();
        Bar().UI.Host->setText(other);
        EXPECT_TRUE(Bar().UI.Password->text().isEmpty());
        Bar().UI.UserName->setEditText(QString::fromUtf8(row.User));
        Bar().UI.Connect->click();
        ASSERT_TRUE(WaitAttemptEnded()) << Server().LogTail();
        const std::string sent = relay.ClientBytes().substr(sentBefore);
        EXPECT_NE(sent.find(std::string("USER ") + row.User + "\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("secret1"), std::string::npos) << sent;
        // The other host refused the log-in without a password: a pane opens there to ask for it
        // (unanswered here). The panes go before the next row, which would otherwise only change the
        // folder of that pane instead of trying the other host.
        const plib::TString otherAddress = plib::TString::FromUtf8(other.toStdString());
        ASSERT_TRUE(kittest::WaitUntil([&] {
            return std::any_of(m_Frame->UI.FileBrowsers.begin(), m_Frame->UI.FileBrowsers.end(),
                               [&](const auto& pane) { return pane->m_Server.Address == otherAddress; });
        }, 30000));
        m_Frame->m_AskBeforeClosingConnection = false;
        while (m_Frame->UI.FirstConnectionBar)
            ASSERT_TRUE(m_Frame->OnControlBarClosed(m_Frame->UI.FirstConnectionBar.get()));
        kittest::Settle();
    }
    EXPECT_EQ(relay.ClientBytes().find("secret1"), std::string::npos);
}

// A password goes only with the host, port, protocol and user it was typed or saved for: a change of
// the port or of the user name empties it, and a URL's user without a password gets none that was
// saved for another user of the host. Each server is the same ProFTPD behind a relay that keeps what
// it was told; the second attempt's server never hears the first one's password, and no file of the
// test's world holds it.
TEST_F(QuickConnectOnProftpd, APasswordGoesOnlyWithTheServerAndUserItWasTypedFor)
{
    m_Answer = [](const plib::CTestQuestion&) { return std::optional<plib::TString>(L""); };
    enum class EChange { Port, UserAfterUrl, UrlUserWithoutPassword };
    const struct {
        const char* what;
        EChange change;
    } rows[] = {
        {"the port changed after a typed password", EChange::Port},
        {"another user typed after a URL's password", EChange::UserAfterUrl},
        {"a URL's user without a password, another user saved for the host", EChange::UrlUserWithoutPassword},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::CTcpRelay first(Server().FtpPort());
        testsupport::CTcpRelay second(Server().FtpPort());
        ASSERT_NE(first.Port(), 0);
        ASSERT_NE(second.Port(), 0);
        std::filesystem::remove(GetServerListPath().ToUtf8());
        const QString firstPort = QString::number(first.Port());
        std::string heardUser;   // the user the server of the last attempt hears
        const testsupport::CTcpRelay* last = &second;
        switch (row.change) {
        case EChange::Port:
            Bar().UI.Host->setText(QStringLiteral("127.0.0.1"));
            Bar().UI.Port->setText(firstPort);
            Bar().UI.UserName->setEditText(QStringLiteral("bob"));
            Bar().UI.Password->setText(QStringLiteral("secret2"));
            Bar().UI.Connect->click();
            ASSERT_TRUE(WaitAttemptEnded()) << Server().LogTail();
            ASSERT_NE(first.ClientBytes().find("PASS secret2\r\n"), std::string::npos) << first.ClientBytes();
            Bar().UI.Port->setText(QString::number(second.Port()));
            heardUser = "bob";
            break;
        case EChange::UserAfterUrl:
            ConnectTo(Url("ftp", "bob:secret2", second.Port()));
            ASSERT_TRUE(WaitAttemptEnded()) << Server().LogTail();
            ASSERT_NE(second.ClientBytes().find("PASS secret2\r\n"), std::string::npos) << second.ClientBytes();
            Bar().UI.UserName->setEditText(QStringLiteral("carol"));
            heardUser = "carol";
            break;
        case EChange::UrlUserWithoutPassword: {
            CRegisteredFtpServer saved;
            saved.Name = L"saved alice";
            saved.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(second.Port()));
            saved.UserName = L"alice";
            saved.Password = L"secret2";
            ASSERT_TRUE(AddRegisteredServer(saved));
            Bar().UI.Host->setText(QString::fromStdString("ftp://bob@127.0.0.1:" + std::to_string(second.Port()) + "/"));
            heardUser = "bob";
            break;
        }
        }
        const std::size_t heardBefore = last->ClientBytes().size();
        Bar().UI.Connect->click();
        ASSERT_TRUE(WaitAttemptEnded()) << Server().LogTail();
        const std::string heard = last->ClientBytes().substr(heardBefore);
        EXPECT_NE(heard.find("USER " + heardUser + "\r\n"), std::string::npos) << heard;
        EXPECT_EQ(heard.find("secret2"), std::string::npos) << heard;
        EXPECT_TRUE(Bar().UI.Password->text().isEmpty());
        EXPECT_EQ(testsupport::WorldFilesHolding("secret2"), std::vector<std::string>());
        m_Frame.reset();
        kittest::Settle();
        MakeFrame();
    }
}
