// corvane-test: tsan
// The first TLS connection of a process and the first release of a client at the same moment: a
// restart's "Resume all" logs jobs in to an FTP-over-TLS server while the window releases its first
// client, whose release makes the clean-up thread. Once the window thread waited inside that making
// for the TLS library's initialisation, which the job's thread was running and which waited in turn
// for the lock that the window thread held: the client froze for good.
//
// The TLS library's initialisation happens once per process, so each case runs in a program of its
// own. The library reads its configuration file during that initialisation: the file is a FIFO, so
// the first TLS user is held inside the initialisation until the other thread waits too, and only
// then is the configuration given. The program reports a thread that never ends; the parent bounds
// its wait for the program as well.
#include "servers/server_properties_dialog.h"

#include "server_test_support.h"

#include "../transfer/ftp_test_support.h"
#include "base/sync.h"
#include "base/thread_pool.h"
#include "support/child_run.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

servertest::CClientHome g_Home;

constexpr const char* kChildRoute = "CORVANE_TEST_FIRST_TLS_ROUTE";
constexpr const char* kChildPort = "CORVANE_TEST_FIRST_TLS_PORT";
// The child's own bound on each step; the parent's is longer, for a child that cannot even report.
constexpr DWORD kStepLimitMs = 60000;

// The first TLS user of the process, and who releases the first client meanwhile.
enum class ERoute {
    JobLogIn,        // a job posts its log-in to its client's worker; the window releases a client
    PaneLogIn,       // a pane posts its log-in over implicit TLS; the window releases a client
    ConnectionCheck  // the window queues a connection check (the process's first pool task); a
                     // transfer's thread releases its client
};

struct SRoute {
    ERoute route;
    const char* name;
};

constexpr SRoute kRoutes[] = {
    {ERoute::JobLogIn, "a job's log-in over explicit TLS"},
    {ERoute::PaneLogIn, "a pane's log-in over implicit TLS"},
    {ERoute::ConnectionCheck, "a connection check from the server's properties"},
};

// Reports the log-in's end (not its progress) to the poster.
class CLogInWaiter : public ftptest::CTrustingHandler
{
public:
    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString& user,
                   const plib::TString& password) override
    {
        ftptest::CTrustingHandler::OnConnect(result, address, user, password);
        if (result.code == Ftp::kInProgress)
            return;
        code = result.code;
        ended.Set();
    }
    std::atomic<int> code{-100};
    plib::CEvent ended;
};

// True while the thread `tid` of this process waits in the kernel on a futex: a lock or a once-flag.
bool ThreadWaitsOnAFutex(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (file >> number) && number == SYS_futex;
}

// Not a test of its own: FirstTlsUse.NeverFreezesTheReleaseOfTheFirstClient runs it as a program of
// its own, once per route.
TEST(FirstTlsUseChildHalf, TheFirstTlsUserAndTheFirstReleaseBothGoOn)
{
    const char* routeText = std::getenv(kChildRoute);
    const char* portText = std::getenv(kChildPort);
    const char* configuration = std::getenv("OPENSSL_CONF");
    if (!routeText || !portText || !configuration)
        GTEST_SKIP() << "run by FirstTlsUse.NeverFreezesTheReleaseOfTheFirstClient";
    const ERoute route = static_cast<ERoute>(std::atoi(routeText));
    const int port = std::atoi(portText);

    CRegisteredFtpServer record = route == ERoute::PaneLogIn
                                      ? testsupport::LoopbackRecord("tls", port + 1, Ftp::ImplicitFtpsText(),
                                                                    testsupport::CProftpdServer::Alice())
                                      : testsupport::LoopbackRecord("tls", port, Ftp::ExplicitFtpsText(),
                                                                    testsupport::CProftpdServer::Alice());
    // The client that is released first: made now, never connected.
    std::shared_ptr<Ftp::CClientEx> spare = Ftp::CreateClientForServer(testsupport::ProftpdRecord(port, "plain"));

    // Opening the FIFO for writing returns once the TLS library opened it for reading, inside its
    // initialisation; it reads until the writer closes.
    plib::CEvent held, go;
    std::thread feeder([&] {
        const int fd = ::open(configuration, O_WRONLY | O_CLOEXEC);
        held.Set();
        go.Wait(INFINITE);
        if (fd >= 0) {
            const char text[] = "# nothing to configure\n";
            (void)!::write(fd, text, sizeof text - 1);
            ::close(fd);
        }
    });

    auto waiter = std::make_shared<CLogInWaiter>();
    std::shared_ptr<Ftp::CClientEx> client;
    plib::ThreadPool::CTaskInfo check;
    std::atomic<int> checkCode{-100};
    plib::CEvent queued;
    std::thread firstTlsUser([&] {
        if (route == ERoute::ConnectionCheck) {
            plib::ThreadPool::QueueTask(
                [&record, &checkCode, waiter](plib::ThreadPool::CTaskInfo&) -> std::any {
                    checkCode = TestServerConnection(record, waiter, nullptr).code;
                    return {};
                },
                check);
        } else {
            client = Ftp::CreateClientForServer(record);
            client->SetHandler(waiter);
            client->PostCall(&Ftp::IClient::Connect, plib::ParseInetAddress(record.Address, 0), record.UserName,
                             record.Password);
        }
        queued.Set();
    });

    if (!held.Wait(kStepLimitMs)) {
        std::fprintf(stderr, "%s never reached the TLS library's initialisation\n", kRoutes[int(route)].name);
        std::fflush(stderr);
        std::_Exit(2);
    }

    std::atomic<pid_t> releaserId{0};
    plib::CEvent released;
    std::thread releaser([&] {
        releaserId = static_cast<pid_t>(::syscall(SYS_gettid));
        spare.reset();
        released.Set();
    });
    // The release waits for the initialisation that the first user is held in (or, in a client that
    // freezes, holds the lock that the initialisation goes on to take); only then does it go on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepLimitMs);
    while (!released.Wait(0) && !(releaserId.load() != 0 && ThreadWaitsOnAFutex(releaserId.load())) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    go.Set();

    const bool userWent = queued.Wait(kStepLimitMs) && (route == ERoute::ConnectionCheck
                                                            ? check.Wait(kStepLimitMs)
                                                            : waiter->ended.Wait(kStepLimitMs));
    // A release that has not ended while the log-in waited its whole bound will not end.
    const bool releaseWent = released.Wait(userWent ? kStepLimitMs : 0);
    if (!userWent || !releaseWent) {
        std::fprintf(stderr, "frozen on %s: %s\n", kRoutes[int(route)].name,
                     !releaseWent ? (userWent ? "the release of the first client never ended"
                                              : "neither the log-in nor the release of the first client ended")
                                  : "the log-in never ended");
        std::fflush(stderr);
        std::_Exit(3);
    }
    feeder.join();
    firstTlsUser.join();
    releaser.join();
    EXPECT_EQ(route == ERoute::ConnectionCheck ? checkCode.load() : waiter->code.load(), Ftp::kComplete);
    if (client)
        client->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
}

}  // namespace

namespace {

class FirstTlsUse : public testsupport::CProftpdFixture {};

}  // namespace

TEST_F(FirstTlsUse, NeverFreezesTheReleaseOfTheFirstClient)
{
    for (const SRoute& route : kRoutes) {
        SCOPED_TRACE(route.name);
        const testsupport::CTempDir dir("corvane-first-tls");
        const std::string fifo = (dir.Path() / "openssl.cnf").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        testsupport::CScopedEnv env;
        env.Set("OPENSSL_CONF", fifo);
        env.Set(kChildRoute, std::to_string(static_cast<int>(route.route)));
        env.Set(kChildPort, std::to_string(Server().FtpPort()));
        std::string output;
        // A program that froze is ended by `timeout`; the child's own report comes well before.
        const int status = testsupport::RunProgram(
            {"timeout", "-s", "KILL", "240", std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=FirstTlsUseChildHalf.*"},
            &output);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}
