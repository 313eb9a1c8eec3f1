/*
 * Tests ConnectingSocket end to end against real loopback peers: a threaded fake server that sends
 * one SSH identification line, an sshd fixture, and one shared python process that serves scripted
 * SOCKS4, SOCKS5 and HTTP proxy scenarios on one port each and records each request it receives as
 * a hex line in a file per scenario. A test sets a target and, where needed, a proxy, then runs
 * Drive, which calls StartConnect once and AdvanceConnect after each wait until the attempt ends.
 * ReadIdentification then pumps the socket's source for the first "SSH-" line. Expected wire bytes
 * are compared as lowercase hex built with Hex and HexOf. ClockedSocket replaces the socket's
 * clock, so the timeout tests jump time forward instead of waiting.
 */
#include "sshlib/connecting_socket.h"

#include "sshlib/WinErrorMessage.h"
#include "support/peers.h"
#include "support/python_program.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"

#include <cryptopp/base64.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Turns each byte into two lowercase hex digits, high nibble first, so recorded proxy requests
// compare as text; for example the bytes of "ab" give "6162".
std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // Iterating as unsigned char keeps bytes above 0x7F from bringing sign bits into the
        // shift.
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes a NUL-terminated string, so any zero byte ends it; zero bytes in expected requests are
// therefore written as the literal text "00".
std::string HexOf(const char* text) { return Hex(std::string(text)); }

// A listening socket on 127.0.0.1 that greets every connection with an identification line.
class FakeSshServer
{
public:
    FakeSshServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        // The zeroed address asks for port 0, so the kernel picks a free port; getsockname reads
        // back which one.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 16);
        // The thread serves one connection at a time: accept, send the line, drain until the
        // client closes or stop is set, then accept again.
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                // accept fails once the destructor shuts the listener down; a connection accepted
                // after stop was set is closed without being served.
                if (c < 0 || m_stop) {
                    if (c >= 0)
                        close(c);
                    break;
                }
                {
                    // m_client is published under the lock so the destructor, on another thread,
                    // can shut this connection down and wake the recv below.
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_client = c;
                }
                // sizeof line - 1 leaves out the array's NUL, so only the identification text and
                // its CRLF are sent.
                const char line[] = "SSH-2.0-FakeServer_1.0\r\n";
                (void)!send(c, line, sizeof line - 1, MSG_NOSIGNAL);
                // The connection stays until the client closes it (what it sends is read, so that
                // the close never resets it before the client has read the line) or the server ends.
                char sink[512];
                while (!m_stop && recv(c, sink, sizeof sink, 0) > 0) {
                }
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_client = -1;
                }
                close(c);
            }
        });
    }
    ~FakeSshServer()
    {
        // Stop is set before the shutdowns, so the thread, once woken from recv or accept, leaves
        // its loop instead of serving again.
        m_stop = true;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_client >= 0)
                shutdown(m_client, SHUT_RDWR);
        }
        // On Linux, shutting down the listening socket makes the blocked accept return an error;
        // without it join would wait forever.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        // The listener is closed only after join, so the thread never calls accept on a closed
        // descriptor.
        close(m_fd);
    }
    int Port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    int m_client = -1;   // the connection being served
    std::thread m_thread;
};

// The scripted proxies (a python3 script beside this test): one process for the whole program, one
// listening port per named scenario, stopped by its own process id when the program ends.
class ScriptedProxies
{
public:
    // Starts the script with the record-file prefix and one option string per scenario, then reads
    // the first line of its standard output: the listening ports in scenario order, separated by
    // whitespace. If the pipe, fork or exec fails, no ports are read and Port gives 0 for every
    // name.
    explicit ScriptedProxies(const std::vector<std::pair<std::string, std::string>>& scenarios)
        : m_prefix((m_dir.Path() / "record").string())
    {
        // The environment variable, when set, replaces the compiled-in source directory for
        // finding the script.
        const char* source = getenv("CORVANE_SOURCE_DIR");
        std::string script = std::string(source ? source : CORVANE_TEST_SOURCE_DIR) + "/tests/sshlib/scripted_proxy.py";
        std::vector<std::string> args = {testsupport::PythonProgram(), script, m_prefix};
        for (const auto& [name, options] : scenarios) {
            m_names.push_back(name);
            // Each option string is passed as one argument, spaces and quotes included, so
            // splitting it is left to the script.
            args.push_back(options);
        }
        int out[2];
        if (pipe(out) != 0)
            return;
        // The parent's pid is taken before fork so the child can tell whether its parent had
        // already gone before prctl took effect.
        const pid_t test = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // The peer ends with the test program, also with one that crashed or was killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // PR_SET_PDEATHSIG only covers a parent that dies after the call; if the test had
            // already ended, getppid differs and the child quits.
            if (getppid() != test) _exit(127);
            // The child's standard output becomes the pipe, which carries the port line back.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // The parent closes its write end so that read sees end-of-file if the child exits without
        // printing anything.
        close(out[1]);
        std::string line;
        char ch;
        // Reads one byte at a time up to the first newline, so nothing past the port line is
        // consumed.
        while (read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        std::istringstream ports(line);
        // Parsing stops at the first token that is not a number.
        for (int port; ports >> port;)
            m_ports.push_back(port);
    }
    ~ScriptedProxies()
    {
        if (m_pid > 0) {
            // SIGTERM stops the script; waitpid then reaps it so no zombie is left.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    int Port(const std::string& name) const
    {
        // An unknown name gives an index equal to m_names.size(), and a name without a read port
        // gives 0; the tests check for 0 with ASSERT_NE.
        size_t i = Index(name);
        return i < m_ports.size() ? m_ports[i] : 0;
    }
    // The request messages the scenario received, one hex string each.
    std::vector<std::string> Requests(const std::string& name) const
    {
        std::vector<std::string> lines;
        // The script records a scenario's requests in prefix.index, one hex line each; a missing
        // file gives an empty list.
        std::ifstream in(m_prefix + "." + std::to_string(Index(name)));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

private:
    size_t Index(const std::string& name) const
    {
        // Gives m_names.size() when the name is absent.
        return size_t(std::find(m_names.begin(), m_names.end(), name) - m_names.begin());
    }

    testsupport::CTempDir m_dir{"sshlib-proxy"};
    std::string m_prefix;
    std::vector<std::string> m_names;
    std::vector<int> m_ports;
    // Stays -1 unless fork succeeded in the parent; the destructor only signals a positive pid.
    pid_t m_pid = -1;
};

// Every scenario the tests use. Starting python is slow on a loaded machine, so all run in one process.
ScriptedProxies& Proxies()
{
    // Built on the first call and shared by every test that follows; its destructor runs at
    // program exit and stops the script. socks5-long expects a 255-byte user and a 255-byte
    // password, the lengths the client is to cut its 300-byte inputs to.
    static ScriptedProxies proxies({
        {"silent", "--kind socks5 --silent"},
        {"socks4", "--kind socks4"},
        {"socks4-local", "--kind socks4"},
        {"socks4-91", "--kind socks4 --socks4-code 91"},
        {"socks4-93", "--kind socks4 --socks4-code 93"},
        {"socks4-badversion", "--kind socks4 --socks4-version 4"},
        {"socks5-auth", "--kind socks5 --auth joe:s3cret"},
        {"socks5-long", "--kind socks5 --bound-name proxy.example --auth " + std::string(255, 'u') + ":" + std::string(255, 'p')},
        {"socks5-refused", "--kind socks5 --socks5-code 5"},
        {"socks5-code42", "--kind socks5 --socks5-code 42"},
        {"socks5-nomethod", "--kind socks5 --socks5-method 255"},
        {"socks5-demands", "--kind socks5 --socks5-method 2"},
        {"socks5-method1", "--kind socks5 --socks5-method 1"},
        {"socks5-needpass", "--kind socks5 --auth joe:x"},
        {"socks5-wrongpass", "--kind socks5 --auth joe:right"},
        {"socks5-close", "--kind socks5 --close-early"},
        {"http-auth-extra", "--kind http --auth joe:s3cret --http-extra 'SSH-2.0-BehindProxy\r\n'"},
        {"http-relay", "--kind http"},
        {"http-407", "--kind http --http-extra '' --http-status 'HTTP/1.1 407 Proxy Authentication Required'"},
        {"http-403", "--kind http --http-extra '' --http-status 'HTTP/1.0 403'"},
        {"http-short", "--kind http --http-extra '' --http-status 'HTTP/1.0 20'"},
        {"http-proto", "--kind http --http-extra '' --http-status 'HTTQ/1.0 200 OK'"},
        {"http-version", "--kind http --http-extra '' --http-status 'HTTP/2.0 200 OK'"},
        {"http-notnum", "--kind http --http-extra '' --http-status 'HTTP/1.0 2x0 OK'"},
        {"http-badsep", "--kind http --http-extra '' --http-status 'HTTP/1.0 200-OK'"},
    });
    return proxies;
}

// Drives the connection as its owner would: wait at most 1000 ms on its wait objects, advance.
int Drive(ConnectingSocket& s, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto end = Clock::now() + limit;
    // StartConnect returns true when the attempt has already ended, whether connected or failed.
    bool done = s.StartConnect();
    CryptoPP::WaitObjectContainer w;
    while (!done && Clock::now() < end) {
        w.Clear();
        s.GetWaitObjects(w, CryptoPP::CallStack("test", nullptr));
        // Wait gives up after 1000 ms even with nothing signaled, so the limit and the socket's
        // own timeouts are checked at least once a second.
        w.Wait(1000);
        done = s.AdvanceConnect();
    }
    // A run that hits the limit returns whatever state the socket is in, which the callers'
    // expected CS_CONNECTED or CS_FAILED then rejects.
    return s.GetState();
}

// Reads the first line that begins with "SSH-" from a connected socket.
std::string ReadIdentification(ConnectingSocket& s)
{
    std::string line;
    auto end = Clock::now() + std::chrono::seconds(10);
    CryptoPP::WaitObjectContainer w;
    while (Clock::now() < end) {
        CryptoPP::byte b;
        // Consumes the bytes already buffered; a line ends at '\n', a trailing '\r' is dropped,
        // and lines not starting with "SSH-" are thrown away.
        while (s.GetSource().Get(b)) {
            if (b == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // rfind from position 0 matches only at the start, so this is a prefix test.
                if (line.rfind("SSH-", 0) == 0)
                    return line;
                line.clear();
            } else {
                line += char(b);
            }
        }
        // If the peer closed before any "SSH-" line arrived, the result is "".
        if (s.GetSource().SourceExhausted())
            break;
        w.Clear();
        s.GetWaitObjects(w, CryptoPP::CallStack("test", nullptr));
        w.Wait(1000);
        // n is the most bytes this round may pump into the source's buffer.
        CryptoPP::lword n = 0x4000;
        s.GetSource().GeneralPump2(n, true, 0);
    }
    return "";
}

SshNetAddress Address(const std::string& host, int port)
{
    SshNetAddress a;
    a.Set(host, uint32_t(port));
    return a;
}

class ConnectingToSshd : public testsupport::CSshdFixture
{
};

TEST_F(ConnectingToSshd, DirectConnectionReadsTheServerIdentification)
{
    // Covers both a dotted address and a name that needs resolving, against a real sshd.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ConnectingSocket s;
        s.SetTarget(Address(host, Server().Port()));
        ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
        EXPECT_EQ(0, s.GetErrorCode());
        std::string id = ReadIdentification(s);
        EXPECT_EQ(0u, id.rfind("SSH-2.0-OpenSSH", 0)) << id;
    }
}

TEST(ConnectingSocketFailures, ClosedPortAndUnknownHostGiveTheirCodesAndTexts)
{
    // A port that was free a moment ago.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int closedPort = ntohs(a.sin_port);
    // Closing the probe frees the port again, so a connect to it is refused unless another program
    // takes it in between.
    close(probe);

    const struct {
        const char* name;
        std::string host;
        int code;
        const char* operation;
        std::string descriptionStart;
    } cases[] = {
        {"refused by IPv4 address", "127.0.0.1", 10061, "Connect()",
         "Connect() failed: Windows error 10061: No connection could be made because the target machine actively refused it."},
        {"refused by name", "localhost", 10061, "Connect()", "Connect() failed: Windows error 10061"},
        // An empty label is rejected by the resolver itself, without asking a name server.
        {"unknown host", "no-such-host..invalid", 11001, "Resolving connect-to address",
         "Error resolving connect-to address: gethostbyname() failed: Windows error 11001: No such host is known."},
    };
    // Each case checks the error code, the operation name, and the start of the description, which
    // may go on after the given text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectingSocket s;
        s.SetTarget(Address(c.host, closedPort));
        EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
        EXPECT_EQ(c.code, s.GetErrorCode());
        EXPECT_EQ(c.operation, s.GetErrorOperation());
        EXPECT_EQ(0u, s.GetErrorDesc().rfind(c.descriptionStart, 0)) << s.GetErrorDesc();
        EXPECT_TRUE(s.AdvanceConnect());  // an ended attempt stays ended
    }
}

TEST(ConnectingSocketFailures, ArgumentChecksFailAtOnce)
{
    SshNetAddress ip6;
    // Only the type is set; the test relies on the type alone being rejected.
    ip6.type = SshNetAddress::IP6;
    const struct {
        const char* name;
        SshNetAddress target;
        SshNetAddress proxy;
        uint32_t code;
        const char* description;
    } cases[] = {
        {"no target", SshNetAddress(), SshNetAddress(), SshErrors::kEInvalidArg,
         "StartConnect() - target address type must be IP4 or DNSNAME"},
        {"IPv6 target", ip6, SshNetAddress(), SshErrors::kEInvalidArg, "StartConnect() - target address type must be IP4 or DNSNAME"},
        {"IPv6 proxy", Address("127.0.0.1", 22), ip6, SshErrors::kEInvalidArg,
         "StartConnect() - proxy address type must be IP4, DNSNAME, or NONE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectingSocket s;
        s.SetTarget(c.target);
        // In the first two cases the proxy is a default address, which they expect to pass the
        // proxy check, so the target check is what fails; the third has a valid target, so the
        // proxy check is reached.
        s.SetProxy(ConnectingSocket::PROXY_SOCKS5, c.proxy, "", nullptr);
        // Argument errors end the attempt inside StartConnect itself, so no driving is needed.
        EXPECT_TRUE(s.StartConnect());
        EXPECT_EQ(ConnectingSocket::CS_FAILED, s.GetState());
        EXPECT_EQ(int(c.code), s.GetErrorCode());
        EXPECT_EQ(c.description, s.GetErrorDesc());
        EXPECT_EQ("StartConnect()", s.GetErrorOperation());
    }
    // A second StartConnect on a socket that has already connected must fail with its own message.
    FakeSshServer server;
    ConnectingSocket twice;
    twice.SetTarget(Address("127.0.0.1", server.Port()));
    ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(twice));
    EXPECT_TRUE(twice.StartConnect());
    EXPECT_EQ(ConnectingSocket::CS_FAILED, twice.GetState());
    EXPECT_EQ("StartConnect() cannot be called more than once on the same object", twice.GetErrorDesc());
    EXPECT_EQ(int(SshErrors::kEFail), twice.GetErrorCode());
}

TEST(ConnectingSocketFailures, DottedTargetWithoutProxyConnectsWithoutResolver)
{
    FakeSshServer server;
    ConnectingSocket s;
    s.SetTarget(Address("127.0.0.1", server.Port()));
    // Loopback connects usually complete at once; either way no resolver phase is passed through.
    bool ended = s.StartConnect();
    EXPECT_NE(ConnectingSocket::CS_RESOLVING, s.GetState());
    if (!ended)
        Drive(s);
    EXPECT_EQ(ConnectingSocket::CS_CONNECTED, s.GetState());
    EXPECT_EQ("SSH-2.0-FakeServer_1.0", ReadIdentification(s));
}

// A connecting socket whose clock the test sets.
class ClockedSocket : public ConnectingSocket
{
public:
    // The tests move this forward by hand; NowMs returns it, so the socket's timeouts follow it
    // instead of real time.
    int64_t now = 1000000;

protected:
    // Overrides the clock that ConnectingSocket reads for its timeout checks.
    int64_t NowMs() const override { return now; }
};

TEST(ConnectingSocketTimeouts, WaitingPhaseEndsAfterThirtySeconds)
{
    // A port of 0 means the proxy script did not start or did not report this scenario.
    ASSERT_NE(0, Proxies().Port("silent"));
    ClockedSocket s;
    s.SetTarget(Address("localhost", 22));
    s.SetProxy(ConnectingSocket::PROXY_SOCKS5, Address("127.0.0.1", Proxies().Port("silent")), "", nullptr);
    // With a proxy the attempt cannot end inside StartConnect.
    EXPECT_FALSE(s.StartConnect());
    // Let the connect complete and the greeting go out (real time), the test clock standing still.
    for (int i = 0; i < 600 && Proxies().Requests("silent").empty(); ++i) {
        EXPECT_FALSE(s.AdvanceConnect());
        // Up to 600 rounds of 50 ms, about 30 s of real time, for the greeting to be recorded; the
        // silent scenario then leaves the socket in CS_PROXY, as the next assertion checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(Proxies().Requests("silent").empty()) << "the greeting did not reach the proxy";
    ASSERT_EQ(ConnectingSocket::CS_PROXY, s.GetState());
    // With the clock unchanged since StartConnect, 30 s later the attempt is still alive and 31 s
    // later it has failed, so the limit is passed only after more than 30 s.
    s.now += 30000;
    EXPECT_FALSE(s.AdvanceConnect());
    s.now += 1000;
    EXPECT_TRUE(s.AdvanceConnect());
    EXPECT_EQ(ConnectingSocket::CS_FAILED, s.GetState());
    EXPECT_EQ("Connection attempt timed out while negotiating with proxy server", s.GetErrorDesc());
    EXPECT_EQ("Timeout check", s.GetErrorOperation());
    EXPECT_EQ(int(SshErrors::kEFail), s.GetErrorCode());
}

// Sockets closed when the test ends, however it ends.
struct CClosedAtEnd {
    std::vector<int> fds;
    // Closes every recorded descriptor, also when an ASSERT leaves the test early.
    ~CClosedAtEnd()
    {
        for (int fd : fds)
            close(fd);
    }
};

// True while the kernel still sends the SYN of `fd` again: its connect is pending, unanswered.
bool SynSentAgain(int fd)
{
    // TCP_INFO is Linux-specific; a failed call counts as not pending.
    tcp_info info{};
    socklen_t size = sizeof info;
    // TCP_SYN_SENT alone also holds just after connect; a retransmission count above zero shows
    // the first SYN went unanswered.
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_SYN_SENT &&
           (info.tcpi_retransmits > 0 || info.tcpi_total_retrans > 0);
}

TEST(ConnectingSocketTimeouts, PendingConnectTimesOutAsEstablishingTheConnection)
{
    // A listener with a full accept queue leaves further connects pending: the kernel drops their
    // SYNs and sends them again after a second.
    CClosedAtEnd sockets;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockets.fds.push_back(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockets.fds.push_back(filler);
    // Non-blocking, so the call returns at once whether the connect completed or is still in
    // progress; its result is not needed.
    connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The queue is full once the filler's connection waits in it: the listener turns readable.
    pollfd queued{listener, POLLIN, 0};
    // If the listener is not readable within 10 s, full stays false, the loop below is skipped and
    // the test ends in the skip branch.
    const bool full = poll(&queued, 1, 10000) == 1;

    ClockedSocket s;
    s.SetTarget(Address("127.0.0.1", ntohs(a.sin_port)));
    bool ended = s.StartConnect();
    // Either the connect ends (the socket turns writable) or the kernel sends its SYN again.
    bool pending = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (full && !ended && !pending && Clock::now() < until) {
        // Polls the socket's descriptor for writability 20 ms at a time; a writable socket means
        // the connect has ended, one way or the other.
        pollfd connecting{s.GetSocket().GetSocket(), POLLOUT, 0};
        if (poll(&connecting, 1, 20) == 1)
            ended = s.AdvanceConnect();
        pending = SynSentAgain(s.GetSocket().GetSocket());
    }
    if (pending)
        ended = s.AdvanceConnect();
    // The timeout can only be tested on a connect still in CS_CONNECTING; anything else ends
    // through SKIP_OR_FAIL_UNDER_CI with the reason.
    if (!pending || ended || s.GetState() != ConnectingSocket::CS_CONNECTING)
        SKIP_OR_FAIL_UNDER_CI() << "no pending connect to time out: "
                                << (full ? "the system completed the connect to a listener with a full queue"
                                         : "the listener's queue did not fill");
    // As in the proxy case: 30 s is not yet past the limit, 31 s is.
    s.now += 30000;
    EXPECT_FALSE(s.AdvanceConnect());
    s.now += 1000;
    EXPECT_TRUE(s.AdvanceConnect());
    EXPECT_EQ("Connection attempt timed out while establishing TCP/IP connection", s.GetErrorDesc());
}

class ProxiedConnection : public ::testing::Test
{
protected:
    // Runs once before any test of the suite, ahead of the enciphering done in Password.
    static void SetUpTestSuite() { NoCrtRandom::Initialize(); }
    FakeSshServer m_server;
    // One block per test; each Password call replaces its contents.
    ProcessKeyCryptBlock m_password;

    // Enciphers the text into m_password and returns its address for SetProxy; the pointer lives
    // as long as the fixture, that is the whole test.
    CryptBlock* Password(const std::string& text)
    {
        DiagnosticLog log;
        EXPECT_TRUE(m_password.SetCryptFromPlain(reinterpret_cast<const unsigned char*>(text.data()), text.size(), log));
        return &m_password;
    }
};

TEST_F(ProxiedConnection, Socks4SendsTheHostNameOrTheLocallyResolvedAddress)
{
    const struct { bool resolveLocally; const char* scenario; std::string addressPart; } cases[] = {
        {false, "socks4", "00000001" "00" + HexOf("localhost") + "00"},
        {true, "socks4-local", "7f000001" "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolveLocally);
        ConnectingSocket s;
        s.SetTarget(Address("localhost", m_server.Port()));
        s.SetProxy(ConnectingSocket::PROXY_SOCKS4, Address("127.0.0.1", Proxies().Port(c.scenario)), "", nullptr);
        s.SetResolveTargetLocally(c.resolveLocally);
        ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
        EXPECT_EQ("SSH-2.0-FakeServer_1.0", ReadIdentification(s));
        char port[5];
        // Four hex digits in sending order, for example port 2222 gives "08ae"; char[5] leaves
        // room for the NUL, and every TCP port fits in four digits.
        snprintf(port, sizeof port, "%04x", m_server.Port());
        ASSERT_EQ(1u, Proxies().Requests(c.scenario).size());
        // 04 is the SOCKS version and 01 the connect command, followed by the port and the address
        // part.
        EXPECT_EQ(std::string("0401") + port + c.addressPart, Proxies().Requests(c.scenario)[0]);
    }
}

TEST_F(ProxiedConnection, Socks5WithUserNameAndPasswordReachesTheTarget)
{
    ConnectingSocket s;
    s.SetTarget(Address("localhost", m_server.Port()));
    s.SetProxy(ConnectingSocket::PROXY_SOCKS5, Address("localhost", Proxies().Port("socks5-auth")), "joe", Password("s3cret"));
    ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
    EXPECT_EQ("SSH-2.0-FakeServer_1.0", ReadIdentification(s));
    auto requests = Proxies().Requests("socks5-auth");
    ASSERT_EQ(3u, requests.size());
    // Greeting: version 5, two methods offered, no authentication (00) and username/password (02).
    EXPECT_EQ("05020002", requests[0]);
    // Username/password message: sub-version 01, length 3, the user, length 6, the password.
    EXPECT_EQ("0103" + HexOf("joe") + "06" + HexOf("s3cret"), requests[1]);
    char port[5];
    snprintf(port, sizeof port, "%04x", m_server.Port());
    // Connect request: version 5, command 1, reserved 0, address type 3 (domain name), length 9,
    // the name, then the port.
    EXPECT_EQ("05010003" "09" + HexOf("localhost") + port, requests[2]);
    // The bound address is the one the scripted proxy puts in its reply.
    EXPECT_EQ(SshNetAddress::IP4, s.GetBoundAddress().type);
    EXPECT_EQ("127.0.0.1", s.GetBoundAddress().ToString());
    EXPECT_EQ(0x1234u, s.GetBoundAddress().port);
    EXPECT_TRUE(m_password.plain.s_ == 0);  // the deciphered password was wiped
}

TEST_F(ProxiedConnection, Socks5NamesAreCutTo255BytesAndANameBoundAddressIsRead)
{
    // 300 bytes each, more than the one length byte SOCKS5 gives a user or password can express.
    std::string longUser(300, 'u'), longPassword(300, 'p');
    ConnectingSocket s;
    s.SetTarget(Address("localhost", m_server.Port()));
    s.SetProxy(ConnectingSocket::PROXY_SOCKS5, Address("127.0.0.1", Proxies().Port("socks5-long")), longUser,
               Password(longPassword));
    ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
    EXPECT_EQ(SshNetAddress::DNSNAME, s.GetBoundAddress().type);
    EXPECT_EQ("proxy.example", s.GetBoundAddress().ToString());
    auto requests = Proxies().Requests("socks5-long");
    ASSERT_EQ(3u, requests.size());
    // 1 version + 1 length + 255 user + 1 length + 255 password is 513 bytes, two hex digits each:
    // 1026.
    EXPECT_EQ(2 * (3 + 255 + 255), int(requests[1].size()));
}

TEST_F(ProxiedConnection, Socks5RefusalsGiveTheirTextsAndCodes)
{
    const struct {
        const char* name;
        const char* scenario;
        std::string user;
        bool password;
        int code;
        const char* description;
        const char* operation;
    } cases[] = {
        {"connect refused", "socks5-refused", "", false, 5, "SOCKS5 connect request failed: Connection refused",
         "SOCKS5 connect request"},
        {"unknown reply code", "socks5-code42", "", false, 42, "SOCKS5 connect request failed: unrecognized reply code",
         "SOCKS5 connect request"},
        {"no acceptable method", "socks5-nomethod", "", false, int(SshErrors::kEFail),
         "SOCKS5 method negotiation failed - no matching authentication method", "SOCKS5 method negotiation"},
        {"password demanded without user", "socks5-demands", "", false, int(SshErrors::kEUnexpected),
         "SOCKS5 method negotiation failed - server demands username-password, but we don't have a username",
         "SOCKS5 method negotiation"},
        {"unknown method", "socks5-method1", "", false, int(SshErrors::kENotImpl),
         "SOCKS5 method negotiation failed - unrecognized method presented by server", "SOCKS5 method negotiation"},
        {"user without password", "socks5-needpass", "joe", false, int(SshErrors::kEFail),
         "Authentication is being used and no proxy password has been specified", "Authenticating to SOCKS server"},
        {"wrong password", "socks5-wrongpass", "joe", true, int(SshErrors::kEFail),
         "SOCKS5 proxy authentication failed with code 1", "Authenticating to SOCKS5 proxy server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectingSocket s;
        s.SetTarget(Address("localhost", m_server.Port()));
        s.SetProxy(ConnectingSocket::PROXY_SOCKS5, Address("127.0.0.1", Proxies().Port(c.scenario)), c.user,
                   c.password ? Password("wrong") : nullptr);
        // For connect refusals the error code is the proxy's reply code (5, 42); the other
        // failures give SshErrors values.
        EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
        EXPECT_EQ(c.code, s.GetErrorCode());
        EXPECT_EQ(c.description, s.GetErrorDesc());
        EXPECT_EQ(c.operation, s.GetErrorOperation());
    }
}

TEST_F(ProxiedConnection, Socks4RefusalAndBadVersion)
{
    const struct { const char* scenario; int code; const char* description; } cases[] = {
        {"socks4-91", 91, "SOCKS4 connect request failed: Request rejected or failed"},
        {"socks4-93", 93,
         "SOCKS4 connect request failed: Request rejected because the client program and identd report different user-ids"},
        {"socks4-badversion", int(SshErrors::kENotImpl), "SOCKS4 reply has unrecognized version (4)"},
    };
    for (const auto& c : cases) {
        ConnectingSocket s;
        s.SetTarget(Address("127.0.0.1", m_server.Port()));
        s.SetProxy(ConnectingSocket::PROXY_SOCKS4, Address("127.0.0.1", Proxies().Port(c.scenario)), "", nullptr);
        // As with SOCKS5, rejections carry the proxy's reply code, and a bad reply version gives
        // kENotImpl.
        EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
        EXPECT_EQ(c.code, s.GetErrorCode());
        EXPECT_EQ(c.description, s.GetErrorDesc());
    }
}

TEST_F(ProxiedConnection, HttpConnectWithBasicAuthenticationKeepsBytesAfterTheReply)
{
    ConnectingSocket s;
    // Nothing in the test listens on 2222: the identification comes from the extra line the
    // scenario sends right after its reply, so reading it shows that bytes following the reply are
    // kept for the caller.
    s.SetTarget(Address("127.0.0.1", 2222));
    s.SetProxy(ConnectingSocket::PROXY_HTTP, Address("127.0.0.1", Proxies().Port("http-auth-extra")), "joe",
               Password("s3cret"));
    ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
    EXPECT_EQ("SSH-2.0-BehindProxy", ReadIdentification(s));
    ASSERT_EQ(1u, Proxies().Requests("http-auth-extra").size());
    std::string encoded;
    // The false argument turns off line breaks, so the encoding fits on one header line.
    CryptoPP::StringSource("joe:s3cret", true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    // Request line, header and blank line all arrive as one recorded request.
    EXPECT_EQ(HexOf("CONNECT 127.0.0.1:2222 HTTP/1.0\r\n") + HexOf(("Proxy-Authorization: Basic " + encoded + "\r\n\r\n").c_str()),
              Proxies().Requests("http-auth-extra")[0]);
}

TEST_F(ProxiedConnection, HttpConnectRelaysToTheTargetByName)
{
    ConnectingSocket s;
    s.SetTarget(Address("localhost", m_server.Port()));
    s.SetProxy(ConnectingSocket::PROXY_HTTP, Address("127.0.0.1", Proxies().Port("http-relay")), "", nullptr);
    ASSERT_EQ(ConnectingSocket::CS_CONNECTED, Drive(s)) << s.GetErrorDesc();
    EXPECT_EQ("SSH-2.0-FakeServer_1.0", ReadIdentification(s));
    // Without credentials there is no header, so the request line is followed directly by the
    // blank line.
    EXPECT_EQ(HexOf(("CONNECT localhost:" + std::to_string(m_server.Port()) + " HTTP/1.0\r\n\r\n").c_str()),
              Proxies().Requests("http-relay")[0]);
}

TEST_F(ProxiedConnection, HttpRefusalsAndMalformedStatusLines)
{
    // A well-formed refusal gives its status as the error code and, when present, the reason text;
    // each malformed status line fails with kEFail and its own text.
    const struct { const char* status; const char* scenario; int code; const char* description; } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required", "http-407", 407,
         "HTTP CONNECT request failed: status 407, reason: Proxy Authentication Required"},
        {"HTTP/1.0 403", "http-403", 403, "HTTP CONNECT request failed: status 403"},
        {"HTTP/1.0 20", "http-short", int(SshErrors::kEFail), "Invalid HTTP response: status line too short"},
        {"HTTQ/1.0 200 OK", "http-proto", int(SshErrors::kEFail), "Invalid HTTP response: unrecognized protocol name"},
        {"HTTP/2.0 200 OK", "http-version", int(SshErrors::kEFail), "Invalid HTTP response: unrecognized HTTP protocol version"},
        {"HTTP/1.0 2x0 OK", "http-notnum", int(SshErrors::kEFail), "Invalid HTTP response: status code not numeric"},
        {"HTTP/1.0 200-OK", "http-badsep", int(SshErrors::kEFail), "Invalid HTTP response: status code followed by unexpected character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ConnectingSocket s;
        s.SetTarget(Address("127.0.0.1", m_server.Port()));
        // These scenarios send nothing after the status line (--http-extra '').
        s.SetProxy(ConnectingSocket::PROXY_HTTP, Address("127.0.0.1", Proxies().Port(c.scenario)), "", nullptr);
        EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
        EXPECT_EQ(c.code, s.GetErrorCode());
        EXPECT_EQ(c.description, s.GetErrorDesc());
    }
}

TEST_F(ProxiedConnection, ProxyThatClosesMidNegotiationFailsWithoutWaitingForTheTimeOut)
{
    ConnectingSocket s;
    s.SetTarget(Address("127.0.0.1", m_server.Port()));
    s.SetProxy(ConnectingSocket::PROXY_SOCKS5, Address("127.0.0.1", Proxies().Port("socks5-close")), "", nullptr);
    auto start = Clock::now();
    EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
    // The proxy's close is noticed from the socket itself rather than by the 30 s negotiation
    // timeout, hence the 10 s bound.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(int(SshErrors::kWsaECONNRESET), s.GetErrorCode());
}

TEST_F(ProxiedConnection, UnsupportedProxyTypeFailsWhenTheRequestIsBuilt)
{
    ConnectingSocket s;
    s.SetTarget(Address("127.0.0.1", m_server.Port()));
    // 7 is passed as a raw proxy type; the proxy address is the fake server, which accepts, so the
    // connect succeeds and the failure only comes when the proxy request is built.
    s.SetProxy(7, Address("127.0.0.1", m_server.Port()), "", nullptr);
    EXPECT_EQ(ConnectingSocket::CS_FAILED, Drive(s));
    EXPECT_EQ("Invalid or unsupported proxy type at PS_ACTOUTPUT", s.GetErrorDesc());
    EXPECT_EQ(int(SshErrors::kEInvalidArg), s.GetErrorCode());
}

}  // namespace
