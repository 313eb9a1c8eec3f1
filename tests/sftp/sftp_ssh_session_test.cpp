// corvane-test: sanitize tsan
// The SFTP engine over a real SSH connection: login and listing against OpenSSH sshd and ProFTPD's
// SFTP service, host-key trust through the known-hosts file, and how a session that cannot start or
// is stopped ends (engine closed, reason kept).
#include "sftp/sftp_ssh_session.h"

#include "sftp_transfer_support.h"
#include "support/peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using SFTP::ByteString;
using SFTP::NameEntryW;
using SFTP::SftpStatus;

// Time allowed for each request and for the close wait in these tests; the manager calls and
// ResponseEvent::Wait take it as their time-out argument.
constexpr int kTimeout = 10000;

// Result of Open: loop owns the running session, and engine points at the manager that the factory
// created and handed to the loop. engine is null when the session ended before the loop had an
// engine.
struct Session {
    std::unique_ptr<SFTP::CSftpClientLoop> loop;
    sftptest::TestManager* engine = nullptr;
};

// Builds session options for the local test server. With trust set, every host-key question is
// answered AcceptAlways. Without it, no answer is installed, so an unknown key ends the session,
// as the failure test shows, while a key already stored in knownHosts still lets the session
// start.
SFTP::SshSessionOptions Options(int port, const std::string& user, const std::string& password,
                                const std::string& knownHosts, bool trust)
{
    SFTP::SshSessionOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.user = user;
    o.password = password;
    o.knownHostsPath = knownHosts;
    o.connectTimeoutMs = 5000;
    if (trust)
        o.trustQuestion = [](const std::string&, int, const std::string&, const std::string&) {
            return SSH::HostKeyTrust::AcceptAlways;
        };
    return o;
}

// Starts the session and waits until the engine has negotiated its version (or the session ended).
Session Open(const SFTP::SshSessionOptions& options)
{
    Session s;
    // The factory writes the new manager's address through this pointer into s.engine. The waits
    // below return only after the engine is ready or the session has ended, so by the time s is
    // returned the factory has either run or never will.
    auto* slot = &s.engine;
    s.loop = std::make_unique<SFTP::CSftpClientLoop>(options, [slot](SFTP::ISftpChannel& ch, uint32_t version) {
        auto m = std::make_unique<sftptest::TestManager>(ch, version);
        *slot = m.get();
        // Ownership passes to the loop through the SftpcManager2 base, so the raw pointer kept in
        // slot is valid only while the loop holds the engine.
        return std::unique_ptr<SFTP::SftpcManager2>(std::move(m));
    });
    s.loop->Start();
    // Returns as soon as either event is set. A session that fails to connect or log in sets only
    // the ended event.
    SFTP::Event::WaitAny(s.loop->GetEngineReadyEvent(), s.loop->GetEndedEvent());
    // The loop has an engine, so wait again, this time for the manager's Negotiated event (set by
    // OnVersionNegotiated) or for the end. If there is no engine, engine is cleared so that
    // callers see null even if the factory had already written to it.
    if (s.loop->Engine() != nullptr)
        SFTP::Event::WaitAny(s.engine->Negotiated(), s.loop->GetEndedEvent());
    else
        s.engine = nullptr;
    return s;
}

// Lists one folder into a sorted set of narrowed names, so repeated names collapse. When the open
// fails, openStatus holds the failure and an empty set is returned without a close. Otherwise the
// handle is always closed before returning.
std::set<std::string> ListNames(SFTP::SftpcManager2& manager, const std::u16string& path, SftpStatus& openStatus)
{
    std::set<std::string> names;
    ByteString handle;
    openStatus = manager.OpenDir(path, handle, kTimeout);
    if (openStatus.code != SFTP::SSH_FX_OK)
        return names;
    for (;;) {
        std::vector<NameEntryW> batch;
        // Any status other than OK ends the listing, whether it is the end of the folder or an
        // error, so a failure partway through gives a partial set.
        if (manager.ReadDir(handle, batch, kTimeout).code != SFTP::SSH_FX_OK)
            break;
        for (const auto& e : batch)
            names.insert(SFTP::Narrow(e.fileName));
    }
    // The close is posted without blocking, then waited for. Its status is not checked.
    SFTP::ResponseEvent closed;
    manager.PostClose(handle, closed);
    closed.Wait(kTimeout);
    return names;
}

using SshdSftpSession = testsupport::CSshdFixture;

TEST_F(SshdSftpSession, LogsInTrustsNewKeyOnceAskedAndListsFolders)
{
    testsupport::CTempDir dir;
    // A fresh temp folder means the known-hosts file starts empty, so sshd's key is unknown and
    // the trust callback is asked.
    const std::string knownHosts = (dir.Path() / "known_hosts").string();
    const auto user = Server().User();
    Server().PutFile("listed.txt", "abc");

    Session s = Open(Options(Server().Port(), user.name, user.password, knownHosts, true));
    ASSERT_NE(s.engine, nullptr) << s.loop->EndReason() << "\n" << Server().LogTail();
    ASSERT_TRUE(s.engine->Negotiated().IsSet()) << s.loop->EndReason();
    EXPECT_EQ(s.engine->GetVersion(), 3u) << "OpenSSH speaks version 3";
    EXPECT_TRUE(s.loop->Authenticated());

    SftpStatus open;
    const auto root = ListNames(*s.engine, u"/", open);
    EXPECT_EQ(open.code, SFTP::SSH_FX_OK);
    // The root listing is of the server machine's own filesystem. The set size is printed when the
    // check fails.
    EXPECT_TRUE(root.count("usr") && root.count("tmp")) << root.size();
    const auto home = ListNames(*s.engine, ::AnsiToUcs2(Server().HomeDir().string()), open);
    EXPECT_TRUE(home.count("listed.txt"));
    // ListNames keeps every name it receives, so this checks that the engine's ReadDir leaves out
    // the . and .. entries.
    EXPECT_FALSE(home.count(".") || home.count(".."));

    // Stopping ends the session: the engine is closed and further calls fail at once.
    s.loop->Stop();
    // Checked without any wait: Stop has to have ended the session before it returns.
    EXPECT_TRUE(s.loop->GetEndedEvent().IsSet());
    EXPECT_TRUE(s.engine->IsClosed());
    ByteString handle;
    // After Stop, a call on the closed engine returns SSH_FX_NO_CONNECTION rather than waiting out
    // kTimeout.
    EXPECT_EQ(s.engine->OpenDir(u"/", handle, kTimeout).code, uint32_t(SFTP::SSH_FX_NO_CONNECTION));

    // The key was stored: a second session needs no question.
    Session again = Open(Options(Server().Port(), user.name, user.password, knownHosts, false));
    // trust is false here, so the engine exists only because the first session's AcceptAlways
    // answer wrote the key into knownHosts.
    ASSERT_NE(again.engine, nullptr) << again.loop->EndReason();
    EXPECT_TRUE(again.engine->Negotiated().IsSet());
}

// An upload keeps its next write framed in the engine, and the loop thread sends it as a status frees a
// place at the server: the file arrives whole and in order, and a download brings the same bytes back.
TEST_F(SshdSftpSession, AnUploadAndItsDownloadCarryTheFileUnchanged)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    Session s = Open(Options(Server().Port(), user.name, user.password, (dir.Path() / "known_hosts").string(), true));
    ASSERT_NE(s.engine, nullptr) << s.loop->EndReason() << "\n" << Server().LogTail();

    // 3 MiB plus 4321 bytes, which is 3150049 bytes. Seed 7 makes the content reproducible, and
    // the size is not a whole number of KiB.
    const std::string content = sftptest::Content(3 * 1024 * 1024 + 4321, 7);
    const std::string local = dir.WriteFile("up.bin", content).string();
    const std::string remote = (Server().HomeDir() / "uploaded.bin").string();
    sftptest::RecordingTransfer up;
    SFTP::SftpcManager3::Transfer(sftptest::Param(true, local, remote), up, *s.engine);
    ASSERT_TRUE(up.Succeeded()) << up.FailureText();
    // The last progress report must give the full size as its position.
    EXPECT_EQ(up.progress.back().position, content.size());
    EXPECT_TRUE(testsupport::ReadWholeFile(remote) == content);

    const std::string back = (dir.Path() / "down.bin").string();
    sftptest::RecordingTransfer down;
    SFTP::SftpcManager3::Transfer(sftptest::Param(false, back, remote), down, *s.engine);
    ASSERT_TRUE(down.Succeeded()) << down.FailureText();
    EXPECT_TRUE(testsupport::ReadWholeFile(back) == content);
}

// An idle logged-in session sends keep-alive requests, sshd answers them, and the session stays up.
class SshdKeepAlive : public testsupport::CSshdFixture {
protected:
    // Runs once for the whole suite. DEBUG3 makes sshd log each global request by name, and the
    // test then counts those names.
    static void SetUpTestSuite()
    {
        testsupport::SSshdOptions options;
        options.extraArguments = {"-o", "LogLevel=DEBUG3"};   // sshd logs each global request
        StartServer(options);
    }
};

TEST_F(SshdKeepAlive, IdleSessionSendsKeepAlivesThatKeepItAlive)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    SFTP::SshSessionOptions options = Options(Server().Port(), user.name, user.password, (dir.Path() / "kh").string(), true);
    // A 1 s idle period and a 2 s reply time-out: within the 5 s idle wait below, at least two
    // requests are expected.
    options.keepAliveIdleSeconds = 1;
    options.keepAliveReplySeconds = 2;
    Session s = Open(options);
    ASSERT_NE(s.engine, nullptr) << s.loop->EndReason() << "\n" << Server().LogTail();

    // Idle for several keep-alive periods, each longer than the reply time-out would allow a silent peer.
    EXPECT_FALSE(s.loop->GetEndedEvent().Wait(5000)) << s.loop->EndReason();
    // The search restarts one byte after each match, so every occurrence of the request name in
    // the log is counted once.
    const std::string log = testsupport::ReadWholeFile(Server().WorkDir() / "sshd.log");
    std::size_t requests = 0;
    for (std::size_t at = log.find("keepalive@corvane.invalid"); at != std::string::npos;
         at = log.find("keepalive@corvane.invalid", at + 1))
        ++requests;
    EXPECT_GE(requests, 2u) << Server().LogTail();

    // The session still serves requests after idling, which shows the keep-alives did not break
    // the channel.
    SftpStatus open;
    const auto home = ListNames(*s.engine, ::AnsiToUcs2(Server().HomeDir().string()), open);
    EXPECT_EQ(open.code, SFTP::SSH_FX_OK);
}

TEST_F(SshdSftpSession, SessionsThatCannotStartEndWithAReasonAndNoEngine)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    struct Case {
        const char* name;
        SFTP::SshSessionOptions options;
        // A substring expected in EndReason. An empty reasonPart matches any reason, because
        // find("") returns 0.
        const char* reasonPart;
    };
    const std::string knownHosts = (dir.Path() / "known_hosts").string();
    // Port 1 is the case where nothing is listening. A wrong password is made by appending "x" to
    // the real one.
    const Case cases[] = {
        {"unknown host key without a trust answer", Options(Server().Port(), user.name, user.password, knownHosts, false), ""},
        {"wrong password", Options(Server().Port(), user.name, user.password + "x", knownHosts, true), "Authentication failed"},
        {"nothing listening", Options(1, user.name, user.password, knownHosts, true), "connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Open returns once the ended event is set, and the Wait below confirms the session ended
        // within kTimeout.
        Session s = Open(c.options);
        EXPECT_TRUE(s.loop->GetEndedEvent().Wait(kTimeout));
        EXPECT_EQ(s.loop->Engine(), nullptr);
        EXPECT_FALSE(s.loop->EndReason().empty());
        EXPECT_NE(s.loop->EndReason().find(c.reasonPart), std::string::npos) << s.loop->EndReason();
    }
}

using ProftpdSftpSession = testsupport::CProftpdFixture;

TEST_F(ProftpdSftpSession, VirtualUserListsJailedRoot)
{
    testsupport::CTempDir dir;
    // The virtual user from the ProFTPD fixture. PutFile places the file where the listing of "/"
    // is expected to show it, which means the user's root is jailed to that folder.
    const auto alice = Server().Alice();
    Server().PutFile("alice-sees.txt", "x");
    Session s = Open(Options(Server().SftpPort(), alice.name, alice.password, (dir.Path() / "kh").string(), true));
    ASSERT_NE(s.engine, nullptr) << s.loop->EndReason() << "\n" << Server().LogTail();
    ASSERT_TRUE(s.engine->Negotiated().IsSet()) << s.loop->EndReason();
    EXPECT_EQ(s.engine->GetVersion(), 4u) << "ProFTPD speaks version 4";
    SftpStatus open;
    const auto root = ListNames(*s.engine, u"/", open);
    // On failure, the server's status message is printed.
    EXPECT_EQ(open.code, SFTP::SSH_FX_OK) << SFTP::Narrow(open.message);
    EXPECT_TRUE(root.count("alice-sees.txt"));
}

} // namespace
