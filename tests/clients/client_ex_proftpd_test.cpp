#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "../transfer/ftp_test_support.h"
#include "report_recorder.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"

namespace {

using namespace std::chrono_literals;

using clienttest::CCodeRecorder;

class WrapperAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        // Idle sessions end after 3 s: longer than the client's own pauses while it logs in (two of
        // half a second) take on a loaded machine, which a limit of 1 s cut short.
        options.idleTimeoutSeconds = 3;
        StartServer(options);
    }

    CRegisteredFtpServer Record() const { return testsupport::ProftpdRecord(Server(), "test server"); }

    // Waits until the server has dropped every idle session (it allows 3 s of idleness), so
    // that a command finds its connection closed; a fixed pause lets a loaded server answer it with
    // the idle time-out's reply instead.
    static void WaitUntilTheServerDroppedItsSessions()
    {
        for (int i = 0; i < 1200 && !testsupport::DescendantProcesses(Server().Pid()).empty(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(testsupport::DescendantProcesses(Server().Pid()).empty()) << "sessions still open after 60 s";
    }
};

TEST_F(WrapperAgainstProftpd, DroppedIdleConnectionEndsTheCallWithTheLossAndTheRepeatSucceeds)
{
    Server().PutFile("idle/file.txt", "x");
    auto client = Ftp::CreateClientForServer(Record());
    auto handler = std::make_shared<CCodeRecorder>();
    client->SetHandler(handler);
    CRegisteredFtpServer record = Record();
    ASSERT_EQ(client->Connect(plib::ParseInetAddress(record.Address, 0), record.UserName, record.Password).code, 0);
    handler->Take();

    WaitUntilTheServerDroppedItsSessions();
    std::vector<WIN32_FIND_DATAW> entries;
    Ftp::ErrorCode result = client->ListFiles(L"/idle", entries);
    // The connection is back, but the listing was not made: the call gets the loss, not the
    // reconnection's "Complete".
    EXPECT_EQ(result.code, Ftp::kConnectionLost);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(dynamic_cast<Ftp::CClientEx&>(*client).GetCutCallCount(), 1u);
    auto reports = handler->Take();
    bool sawReconnect = false;
    for (const auto& [what, code] : reports) {
        EXPECT_NE(code, 7) << what;
        if (what == "connect" && code == 0) sawReconnect = true;
    }
    EXPECT_TRUE(sawReconnect);

    // The handler's repeated request runs on the new connection.
    result = client->ListFiles(L"/idle", entries);
    EXPECT_EQ(result.code, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cFileName, L"file.txt");
}

// Releasing a wrapper leaves its session's end to the clean-up thread: with the server stopped
// (it answers nothing, as a hung server would), ten releases return long before one reply time-out
// of 5 s, and the clients go once the server answers again.
TEST_F(WrapperAgainstProftpd, ReleasingTenConnectedWrappersDoesNotWait)
{
    std::vector<std::shared_ptr<Ftp::CClientEx>> clients;
    std::vector<std::weak_ptr<Ftp::IClient>> inners;
    CRegisteredFtpServer record = Record();
    for (int i = 0; i < 10; ++i) {
        clients.push_back(Ftp::CreateClientForServer(record));
        const Ftp::ErrorCode connected =
            clients.back()->Connect(plib::ParseInetAddress(record.Address, 0), record.UserName, record.Password);
        ASSERT_EQ(connected.code, 0) << "connection " << i << ": " << connected.GetText(true).ToUtf8() << "\n"
                                     << Server().LogTail();
        inners.push_back(clients.back()->GetInnerClient());
    }
    // The server and its sessions, stopped while the wrappers go (and continued whatever happens).
    struct CStoppedServer {
        explicit CStoppedServer(pid_t group) : group(group) { ::kill(-group, SIGSTOP); }
        ~CStoppedServer() { ::kill(-group, SIGCONT); }
        pid_t group;
    };
    std::chrono::steady_clock::duration took;
    {
        CStoppedServer stopped(Server().Pid());
        const auto started = std::chrono::steady_clock::now();
        clients.clear();
        took = std::chrono::steady_clock::now() - started;
    }
    EXPECT_LT(took, 2500ms) << "the release waited for the server";
    std::printf("ten releases took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const auto allGone = [&] {
        for (auto& inner : inners)
            if (!inner.expired()) return false;
        return true;
    };
    for (int i = 0; i < 1200 && !allGone(); ++i) std::this_thread::sleep_for(50ms);
    for (auto& inner : inners) EXPECT_TRUE(inner.expired()) << "a released client still lives after 60 s";
}

// An FTP-over-TLS peer (a CScriptedPeer body, sessions on threads of their own) with a certificate
// of its own: implicit (TLS from the first byte) or explicit ("AUTH TLS"). The first session's
// greeting comes late whatever the wait: only once the client has sent a command without it (after
// the handshake, for implicit TLS); every session is logged as a line of "sessions" in `dir`. It logs
// in the user "u" with the password "right" ("530 Login incorrect." to any other) and takes PBSZ,
// PROT, TYPE and FEAT.
std::string TlsPeerScript(const testsupport::CTempDir& dir, bool implicit)
{
    const std::string folder = dir.Path().string();
    return "import ssl\n"
           "log = '" + folder + "/sessions'\n"
           "first = not os.path.exists(log)\n"
           "open(log, 'a').write('S\\n')\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain('" + folder + "/cert.pem', '" + folder + "/key.pem')\n"
           "def secure():\n"
           "    global_c = ctx.wrap_socket(c, server_side=True)\n"
           "    return global_c, global_c.makefile('rb')\n" +
           (implicit ? "c, f = secure()\n" : "") +
           "pending = line() if first else None\n"
           "if pending != '':\n"
           "    send('220 scripted\\r\\n')\n"
           "while pending != '':\n"
           "    l = pending or line()\n"
           "    pending = None\n"
           "    if not l:\n"
           "        break\n"
           "    word = l.strip().split(' ')[0].upper()\n"
           "    arg = l.strip()[len(word) + 1:]\n"
           "    if word == 'AUTH':\n"
           "        send('234 go ahead\\r\\n')\n"
           "        c, f = secure()\n"
           "    elif word == 'USER':\n"
           "        send('331 Password please\\r\\n')\n"
           "    elif word == 'PASS':\n"
           "        send('230 Logged in\\r\\n' if arg == 'right' else '530 Login incorrect.\\r\\n')\n"
           "    elif word in ('PBSZ', 'PROT', 'TYPE'):\n"
           "        send('200 ok\\r\\n')\n"
           "    elif word == 'FEAT':\n"
           "        send('211-Features:\\r\\n SIZE\\r\\n211 End\\r\\n')\n"
           "    else:\n"
           "        send('502 Not here\\r\\n')\n";
}

// The greeting of an FTP-over-TLS server is a reply like any other, also when it comes inside TLS
// (implicit): one that comes after the reply time-out drops the session, and the connection is made
// again on a new one, where the log-in gets its own answers. Before, the greeting read inside TLS
// waited for nothing: "USER" read the greeting, "PASS" the answer to "USER", and a wrong password
// ended "The server refused PBSZ 0: Login incorrect." instead of "Access denied". Through the
// wrapper, as every holder of a client connects, with a reply time-out of 4 s.
TEST(ClientWrapperAgainstTls, AGreetingLaterThanItsWaitIsNeverReadAsTheAnswerToTheLogin)
{
    struct Case {
        const char* what;
        const wchar_t* type;
        const wchar_t* password;
        int code;
    } const cases[] = {
        {"implicit, a wrong password", L"Implicit FTPS", L"wrong", Ftp::kAccessDenied},
        {"implicit, the right password", L"Implicit FTPS", L"right", Ftp::kComplete},
        {"explicit, a wrong password", L"Explicit FTPS", L"wrong", Ftp::kAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::CTempDir dir("corvane-late-tls-greeting");
        const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                 "-subj /CN=127.0.0.1 -keyout '" + (dir.Path() / "key.pem").string() + "' -out '" +
                                 (dir.Path() / "cert.pem").string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(made.c_str()), 0) << "openssl could not make a certificate";
        const bool implicit = std::wstring(c.type) == L"Implicit FTPS";
        ftptest::CScriptedPeer peer(TlsPeerScript(dir, implicit), true);
        ASSERT_NE(peer.Port(), 0);

        CRegisteredFtpServer record;
        record.Name = L"late greeting";
        record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(peer.Port()));
        record.Type = c.type;
        record.UserName = L"u";
        record.Password = c.password;
        record.Timeout = 4;
        auto client = Ftp::CreateClientForServer(record);
        auto handler = std::make_shared<ftptest::CTrustingHandler>();
        client->SetHandler(handler);
        const Ftp::ErrorCode result = client->Connect(plib::ParseInetAddress(record.Address, 0), record.UserName,
                                                      record.Password);
        EXPECT_EQ(result.code, c.code) << result.GetText(true).ToUtf8();
        EXPECT_EQ(testsupport::ReadWholeFile(dir.Path() / "sessions"), "S\nS\n") << "one session given up on, one more";
        EXPECT_EQ(client->GetReconnectionCount(), 1u);
    }
}

}  // namespace

// A record saved with a wrong password, then new credentials given to the wrapper: every later
// connection logs in with them - the lazy one after a detach, the detached wrapper's own, and a
// reconnection after the server dropped the idle session.
TEST_F(WrapperAgainstProftpd, NewCredentialsHoldForLazyDetachedAndReconnectedSessions)
{
    Server().PutFile("creds/file.txt", "x");
    CRegisteredFtpServer stale = Record();
    stale.Password = L"wrong password";
    auto client = Ftp::CreateClientForServer(stale);
    auto* wrapper = dynamic_cast<Ftp::CClientEx*>(client.get());
    ASSERT_NE(wrapper, nullptr);
    auto handler = std::make_shared<CCodeRecorder>();
    client->SetHandler(handler);
    const CRegisteredFtpServer good = Record();
    const plib::CInetAddress address = plib::ParseInetAddress(good.Address, 0);
    EXPECT_NE(client->Connect(address, stale.UserName, stale.Password).code, 0);

    wrapper->SetCredentials(good.UserName, good.Password);
    EXPECT_EQ(wrapper->GetServer().Password, good.Password);
    ASSERT_EQ(client->Connect(address, good.UserName, good.Password).code, 0);

    std::vector<WIN32_FIND_DATAW> entries;
    std::shared_ptr<Ftp::CClientEx> detached = wrapper->DetachConnection();
    EXPECT_EQ(detached->GetServer().Password, good.Password);
    struct Case {
        const char* what;
        Ftp::CClientEx* client;
        bool idleFirst;
    } cases[] = {
        // The detached wrapper first, before the server's idle limit ends its session.
        {"the detached wrapper", detached.get(), false},
        {"the wrapper's lazy connection after the detach", wrapper, false},
        {"a reconnection after the idle session was dropped", wrapper, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned before = c.client->GetReconnectionCount();
        if (c.idleFirst) {
            ASSERT_NO_FATAL_FAILURE(WaitUntilTheServerDroppedItsSessions());
        }
        Ftp::ErrorCode result = c.client->ListFiles(L"/creds", entries);
        // A reconnection ends the call with the loss; the repeat runs on the new session.
        if (c.client->GetReconnectionCount() != before) {
            result = c.client->ListFiles(L"/creds", entries);
        }
        if (c.idleFirst) {
            EXPECT_GT(c.client->GetReconnectionCount(), before);
        }
        EXPECT_EQ(result.code, 0) << result.GetText(true).ToUtf8();
        ASSERT_EQ(entries.size(), 1u);
    }
}
