// corvane-test: sanitize
#include "base/socket.h"

#include "platform/last_error.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/thread_state.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using plib::CInetAddress;
using plib::CIpSocket;
using plib::TString;
using Clock = std::chrono::steady_clock;

namespace {

long long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A listening socket on 127.0.0.1 with an ephemeral port, and a connected pair through it.
class LoopbackPair : public ::testing::Test {
protected:
    // Listening on port 0 lets the system pick a free port. Accept runs on another thread through
    // std::async because it blocks until Connect arrives.
    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
        m_port = m_listener.GetLocalAddress().GetPort();
        ASSERT_GT(m_port, 0);
        auto accepted = std::async(std::launch::async, [this] { return m_listener.Accept(); });
        ASSERT_TRUE(m_client.Connect(CInetAddress(L"127.0.0.1", m_port)));
        m_server = accepted.get();
        ASSERT_NE(m_server.GetHandle(), plib::INVALID_SOCKET);
    }

    CIpSocket m_listener, m_client, m_server;
    int m_port = 0;
};

// A listener on 127.0.0.1 that never accepts, with its queue filled by connections that were
// answered: further connection requests are dropped without an answer.
struct SFullListener {
    SFullListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // ok is true only if both bind and listen succeed. getsockname then reads the port the
        // system chose back into address.
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 0) == 0;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The fillers stay in the vector, so their connections keep the queue occupied for the
        // life of the object. Each connect that fails with ETIMEDOUT is counted in unanswered.
        for (auto& filler : fillers) {
            filler.SetConnectTimeout(200);
            if (!filler.Connect(CInetAddress(L"127.0.0.1", port)))
                unanswered += GetLastError() == ETIMEDOUT ? 1 : 0;
        }
    }
    ~SFullListener() { ::close(fd); }

    int fd = -1;
    int port = 0;
    bool ok = false;
    int unanswered = 0;
    std::vector<CIpSocket> fillers = std::vector<CIpSocket>(4);
};

}  // namespace

// A socket that records the length of every send system call it is asked for.
class CRecordingSocket : public CIpSocket {
public:
    // Records each length Send asks for and then forwards to the base class, so a test can see how
    // a send was split.
    ssize_t RawSend(const void* buffer, std::size_t length) override
    {
        pieces.push_back(length);
        return CIpSocket::RawSend(buffer, length);
    }
    std::vector<std::size_t> pieces;
};

TEST(SocketSend, CutsDataIntoPiecesOfAtMost64KiB)
{
    CIpSocket listener;
    ASSERT_TRUE(listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const int port = listener.GetLocalAddress().GetPort();
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // The cases check the split: 150000 bytes are sent as 65536 + 65536 + 18928. A piece of
    // exactly 65536 bytes is not split.
    for (const Case& c : {Case{1, {1}}, Case{65536, {65536}}, Case{150000, {65536, 65536, 18928}}}) {
        SCOPED_TRACE(c.length);
        auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
        CRecordingSocket client;
        ASSERT_TRUE(client.Connect(CInetAddress(L"127.0.0.1", port)));
        CIpSocket server = accepted.get();
        // The reader runs concurrently because a large send can block once the socket buffers are
        // full.
        auto reader = std::async(std::launch::async, [&] {
            std::vector<char> all, chunk;
            while (all.size() < c.length && server.Receive(chunk, 5000))
                all.insert(all.end(), chunk.begin(), chunk.end());
            return all.size();
        });
        ASSERT_TRUE(client.Send(std::vector<char>(c.length, 'x')));
        EXPECT_EQ(reader.get(), c.length);
        // A piece the kernel took only in part is sent again from where it stopped.
        std::size_t total = 0;
        for (std::size_t piece : client.pieces) {
            EXPECT_LE(piece, plib::CInetSocket::kSendPiece);
            total += piece;
        }
        // When the recorded lengths add up to more than the data, some piece was taken only in
        // part and resent. The exact split is compared only when the sum matches.
        if (total == c.length) {
            EXPECT_EQ(client.pieces, c.pieces);
        }
    }
}

TEST_F(LoopbackPair, BytesArriveWholeAndInOrder)
{
    std::vector<char> payload(300000);
    // iota fills a repeating byte ramp, so a lost or reordered chunk changes the comparison.
    std::iota(payload.begin(), payload.end(), 0);
    auto sender = std::async(std::launch::async, [&] { return m_client.Send(payload); });
    std::vector<char> received, chunk;
    while (received.size() < payload.size() && m_server.Receive(chunk, 5000)) {
        EXPECT_LE(chunk.size(), plib::CInetSocket::kReceiveSize);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(received, payload);
}

TEST(SocketLogLines, ConnectAndAcceptReportEachStep)
{
    CIpSocket listener;
    testsupport::CLogCapture log;
    ASSERT_TRUE(listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const int port = listener.GetLocalAddress().GetPort();
    CIpSocket client;
    ASSERT_TRUE(client.Connect(CInetAddress(L"127.0.0.1", port)));
    CIpSocket accepted = listener.Accept();
    ASSERT_NE(accepted.GetHandle(), plib::INVALID_SOCKET);
    ASSERT_TRUE(client.SetBlocking());
    // The lines must appear in this order with these levels, though other lines may fall between
    // them. Each entry matches by substring.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Bound to port 0"},
        {3, "Connecting to 127.0.0.1:" + std::to_string(port)},
        {1, "Connected"},
        {0, "Leaving the TCP send buffer size to the system ("},
        {3, "Accepted connection from 127.0.0.1 on port " + std::to_string(port)},
        {0, ") instead of 4096"},
        {3, "Socket mode is set to blocking"},
    };
    auto lines = log.Lines();
    std::size_t at = 0;
    // at only moves forward, so each expected line must come at or after the previous match. Once
    // one line is missing, all later ones fail too.
    for (const auto& [level, text] : expected) {
        while (at < lines.size() && !(lines[at].first == level && lines[at].second.find(text) != std::string::npos))
            ++at;
        EXPECT_LT(at, lines.size()) << "missing in order: [" << level << "] " << text << "\n" << log.Dump();
    }
}

TEST_F(LoopbackPair, PeersSeeEachOthersAddresses)
{
    EXPECT_EQ(m_client.GetPeerAddress().ToString(), TString(L"127.0.0.1:") + TString::FromInt64(m_port));
    EXPECT_EQ(m_server.GetLocalAddress().GetPort(), m_port);
    EXPECT_EQ(m_server.GetPeerAddress().GetPort(), m_client.GetLocalAddress().GetPort());
    EXPECT_EQ(m_client.GetAddressFamily(), AF_INET);
}

TEST_F(LoopbackPair, WideTextGoesOutAsUtf16LittleEndian)
{
    ASSERT_TRUE(m_client.Send(std::wstring(L"A\u00e9\U0001F600")));
    std::vector<char> bytes;
    ASSERT_TRUE(m_server.Receive(bytes, 2000));
    // Each UTF-16 code unit goes out low byte first. The last character needs two code units, four
    // bytes in all.
    const std::vector<char> expected = {'A', 0, '\xe9', 0, '\x3d', '\xd8', '\x00', '\xde'};
    EXPECT_EQ(bytes, expected);
    // Sending nothing succeeds.
    EXPECT_TRUE(m_client.Send(std::vector<char>()));
}

// On a time-out, Receive returns false, empties the vector, sets ETIMEDOUT and logs nothing. On a
// peer close it also returns false with an empty vector, but logs at level 1.
TEST_F(LoopbackPair, ReceiveEndsOnTimeOutAndOnPeerClose)
{
    testsupport::CLogCapture log;
    std::vector<char> bytes = {'x'};
    auto start = Clock::now();
    EXPECT_FALSE(m_server.Receive(bytes, 150));
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();  // a time-out is no event worth a line
    // 140 leaves a little slack for the timer under the 150 ms time-out.
    EXPECT_GE(ElapsedMs(start), 140);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));

    m_client.Close();
    EXPECT_EQ(m_client.GetHandle(), plib::INVALID_SOCKET);
    bytes = {'x'};
    EXPECT_FALSE(m_server.Receive(bytes, 2000));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(log.Contains("Socket connection gracefully closed", 1)) << log.Dump();
}

// Receive reads before it waits and reuses the caller's vector: a short receive after a full one
// holds only its own bytes, and a close that the read after a wait finds leaves the caller's last
// error as it was (a transfer loop tells the end of the data from a failure by it).
TEST_F(LoopbackPair, ReusedVectorHoldsEachReceiveAndALateCloseKeepsTheCallersError)
{
    // A full receive grows the vector to kReceiveSize. The later receive of "tiny" must leave
    // exactly four bytes in it, so Receive resizes rather than overwriting in place.
    std::vector<char> full(plib::CInetSocket::kReceiveSize);
    std::iota(full.begin(), full.end(), 1);
    ASSERT_TRUE(m_client.Send(full));
    std::vector<char> bytes, received;
    while (received.size() < full.size() && m_server.Receive(bytes, 5000))
        received.insert(received.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(received, full);

    ASSERT_TRUE(m_client.Send(std::string("tiny")));
    ASSERT_TRUE(m_server.Receive(bytes, 5000));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "tiny");

    // Runs once with the caller's error at 0 and once at ENOENT. A close found after the wait must
    // leave the error as the caller set it.
    for (const DWORD callerError : {DWORD(0), DWORD(ENOENT)}) {
        SCOPED_TRACE(callerError);
        CIpSocket client, server;
        auto accepted = std::async(std::launch::async, [this] { return m_listener.Accept(); });
        ASSERT_TRUE(client.Connect(CInetAddress(L"127.0.0.1", m_port)));
        server = accepted.get();
        const pid_t waiter = testsupport::ThisThreadId();
        // The closer waits until the receiving thread sleeps in the kernel. That way the close
        // arrives after Receive has read once and begun to wait.
        std::thread closer([&] {
            EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
            client.Close();
        });
        SetLastError(callerError);
        const bool got = server.Receive(bytes, 5000);
        const DWORD error = GetLastError();
        closer.join();
        EXPECT_FALSE(got);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(error, callerError);
    }
}

TEST_F(LoopbackPair, ReceiveTakesAtMostTheSetSizeAndZeroRestoresTheDefault)
{
    EXPECT_EQ(m_server.GetReceiveSize(), plib::CInetSocket::kReceiveSize);
    std::vector<char> payload(5000);
    std::iota(payload.begin(), payload.end(), 7);
    // With the receive size at 1000, 5000 bytes arrive in pieces of at most 1000.
    m_server.SetReceiveSize(1000);
    ASSERT_TRUE(m_client.Send(payload));
    std::vector<char> bytes, received;
    while (received.size() < payload.size() && m_server.Receive(bytes, 5000)) {
        EXPECT_LE(bytes.size(), 1000u);
        received.insert(received.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(received, payload);
    m_server.SetReceiveSize(0);
    EXPECT_EQ(m_server.GetReceiveSize(), plib::CInetSocket::kReceiveSize);
}

TEST_F(LoopbackPair, StopRequestWakesABlockedReceiveAtOnce)
{
    // The promise carries the moment the stop was requested. The call must return less than 100 ms
    // after it.
    std::promise<Clock::time_point> requested;
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        requested.set_value(Clock::now());
        plib::CInetSocket copy = m_server;  // any holder of the socket may ask
        copy.RequestStop();
    });
    std::vector<char> bytes;
    const bool got = m_server.Receive(bytes, INFINITE);
    const auto returned = Clock::now();
    const DWORD error = GetLastError();
    stopper.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(error, static_cast<DWORD>(ECANCELED));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - requested.get_future().get()).count(), 100);

    // The request holds for later calls until it is cleared.
    auto start = Clock::now();
    EXPECT_FALSE(m_server.Receive(bytes, 5000));
    // Send is also refused at once while the stop request stands.
    EXPECT_FALSE(m_server.Send(std::string("late")));
    EXPECT_LT(ElapsedMs(start), 100);
    EXPECT_TRUE(m_server.IsStopRequested());
    m_server.ClearStopRequest();
    EXPECT_FALSE(m_server.IsStopRequested());
}

// The server never reads, so 64 MiB fills both buffers and Send stalls. It fails with ETIMEDOUT
// after at least 300 ms and logs the wait at level 0 and the time-out at level 4.
TEST_F(LoopbackPair, StalledPeerMakesSendGiveUpAfterTheStallTimeOut)
{
    m_client.SetSendStallTimeout(300);
    std::vector<char> big(64 * 1024 * 1024, 'z');  // far more than both socket buffers hold
    testsupport::CLogCapture log;
    auto start = Clock::now();
    EXPECT_FALSE(m_client.Send(big));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
    EXPECT_TRUE(log.Contains("Send buffer full, waiting for it to free up", 0)) << log.Dump();
    EXPECT_TRUE(log.Contains("Timeout of 300 ms exceeded while sending data", 4)) << log.Dump();
    EXPECT_GE(ElapsedMs(start), 300);
    EXPECT_LT(ElapsedMs(start), 5000) << ElapsedMs(start);
}

TEST_F(LoopbackPair, StopRequestWakesABlockedSend)
{
    std::vector<char> big(64 * 1024 * 1024, 'z');
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        m_client.RequestStop();
    });
    auto start = Clock::now();
    // The stop request ends the blocked Send with ECANCELED well before any time limit.
    EXPECT_FALSE(m_client.Send(big));
    EXPECT_LT(ElapsedMs(start), 1500) << ElapsedMs(start);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
    stopper.join();
}

TEST_F(LoopbackPair, RecordsAreCutAtTheDelimiterAcrossReceives)
{
    plib::CByteDataSplitter splitter('\n');
    std::vector<char> record;
    ASSERT_TRUE(m_client.Send(std::string("220 first\r\n221 second\r\n22")));
    // The "22" after the second line stays queued in the splitter for later calls.
    ASSERT_TRUE(plib::ReadRecord(m_server, splitter, 2000, record));
    EXPECT_EQ(std::string(record.begin(), record.end()), "220 first\r\n");
    // The second line is already queued: no read from the socket is needed.
    ASSERT_TRUE(plib::ReadRecord(m_server, splitter, 0, record));
    EXPECT_EQ(std::string(record.begin(), record.end()), "220 first\r\n221 second\r\n");

    // A record without its delimiter times out and stays queued for the next call.
    std::vector<char> third;
    EXPECT_FALSE(plib::ReadRecord(m_server, splitter, 100, third));
    EXPECT_TRUE(third.empty());
    // Two bytes, "22", wait in the queue. The "2 third\n" sent next completes them into "222
    // third\n".
    EXPECT_EQ(splitter.QueuedBytes(), 2u);
    ASSERT_TRUE(m_client.Send(std::string("2 third\n")));
    ASSERT_TRUE(plib::ReadRecord(m_server, splitter, 2000, third));
    EXPECT_EQ(std::string(third.begin(), third.end()), "222 third\n");
}

TEST(ByteDataSplitter, FindsTheFirstDelimiterOrNothing)
{
    plib::CByteDataSplitter splitter('\n');
    // Each pair gives the input and the expected result. FindRecordEnd returns the length up to
    // and including the first delimiter, or -1 when there is none; "ab\ncd\n" gives 3.
    const std::pair<std::string, int> cases[] = {{"", -1}, {"abc", -1}, {"\n", 1}, {"ab\ncd\n", 3}};
    for (const auto& [bytes, end] : cases) {
        std::deque<char> queue(bytes.begin(), bytes.end());
        EXPECT_EQ(splitter.FindRecordEnd(queue), end) << bytes;
    }
    std::vector<char> record = {'x'};
    // With nothing queued, TakeRecord fails and leaves the caller's vector untouched.
    EXPECT_FALSE(splitter.TakeRecord(record));
    EXPECT_EQ(record, std::vector<char>{'x'});
}

TEST(SocketConnect, ClosedPortIsRefusedWithItsErrorText)
{
    CIpSocket socket;
    testsupport::CLogCapture log;
    // Connecting to a port nothing listens on is refused within a second. The error text comes
    // from GetErrorText, and the handle is invalid afterwards.
    const int port = testsupport::ClosedLoopbackPort();
    auto start = Clock::now();
    EXPECT_FALSE(socket.Connect(CInetAddress(L"127.0.0.1", port)));
    EXPECT_TRUE(log.Contains("Connecting to 127.0.0.1:" + std::to_string(port), 3)) << log.Dump();
    EXPECT_TRUE(log.Contains("Could not connect, [111] Connection refused", 4)) << log.Dump();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECONNREFUSED));
    EXPECT_NE(plib::GetErrorText(GetLastError()).ToUtf8().find("Connection refused"), std::string::npos)
        << plib::GetErrorText(GetLastError()).ToUtf8();
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(socket.GetHandle(), plib::INVALID_SOCKET);
}

TEST(SocketConnect, MalformedAddressFailsWithoutTouchingTheNetwork)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"[::1", "Could not resolve ::1 - The address \"[::1\" has unbalanced brackets"},
        {L"host:99999", "Could not resolve host - The port \"99999\" of the address \"host:99999\" is out of range"},
    };
    for (const auto& [text, line] : cases) {
        testsupport::CLogCapture log;
        CIpSocket socket;
        // Neither address can be parsed, so Connect fails with EINVAL before any socket is made.
        // 21 is the port used when the text gives none.
        EXPECT_FALSE(socket.Connect(plib::ParseInetAddress(text, 21)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        EXPECT_EQ(socket.GetHandle(), plib::INVALID_SOCKET);
        EXPECT_TRUE(log.Contains(line, 4)) << log.Dump();
    }
}

TEST(SocketConnect, ConnectTimesOutWhenThePeerNeverAnswers)
{
    SFullListener listener;
    ASSERT_TRUE(listener.ok);
    // At least one filler's connect must have timed out with ETIMEDOUT, which exercises the
    // connect time-out.
    EXPECT_GE(listener.unanswered, 1) << "no connection attempt was left unanswered";
}

TEST(SocketConnect, StopRequestEndsAConnectInProgress)
{
    SFullListener listener;
    ASSERT_TRUE(listener.ok);
    CIpSocket socket;
    // The 10 s time-out is far longer than the 1 s check, so only the stop request can end the
    // call in time.
    socket.SetConnectTimeout(10000);
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        socket.RequestStop();
    });
    auto start = Clock::now();
    EXPECT_FALSE(socket.Connect(CInetAddress(L"127.0.0.1", listener.port)));
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
    stopper.join();
}

TEST(SocketListen, StopRequestWakesABlockedAccept)
{
    CIpSocket listener;
    ASSERT_TRUE(listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        listener.RequestStop();
    });
    auto start = Clock::now();
    // A stopped Accept returns a socket with an invalid handle.
    CIpSocket accepted = listener.Accept();
    EXPECT_EQ(accepted.GetHandle(), plib::INVALID_SOCKET);
    EXPECT_LT(ElapsedMs(start), 1000);
    stopper.join();
}

TEST(SocketListen, PortInUseFailsAtOnceWithoutATimeLimit)
{
    CIpSocket first;
    ASSERT_TRUE(first.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const int port = first.GetLocalAddress().GetPort();
    CIpSocket second;
    testsupport::CLogCapture log;
    auto start = Clock::now();
    // With a time limit of 0, a port in use fails at once, with no retry line.
    EXPECT_FALSE(second.Listen(CInetAddress(L"127.0.0.1", port), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EADDRINUSE));
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_TRUE(log.Contains("Could not bind to port " + std::to_string(port) + " [98] Address already in use", 4))
        << log.Dump();
    EXPECT_FALSE(log.Contains("retry"));
}

TEST(SocketListen, PortInUseIsRetriedUntilTheTimeLimitPasses)
{
    CIpSocket first;
    ASSERT_TRUE(first.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const int port = first.GetLocalAddress().GetPort();
    CIpSocket second;
    testsupport::CLogCapture log;
    auto start = Clock::now();
    // With a 600 ms limit, exactly one retry line is logged, and the call fails no sooner than the
    // limit.
    EXPECT_FALSE(second.Listen(CInetAddress(L"127.0.0.1", port), 600));
    EXPECT_EQ(log.Count("address already in use, retry in 10 secs"), 1) << log.Dump();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EADDRINUSE));
    EXPECT_GE(ElapsedMs(start), 590);

    // A stop request ends the pause between two tries.
    CIpSocket third;
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        third.RequestStop();
    });
    start = Clock::now();
    // The 30 s limit leaves the pause between tries as the only place to wait, so the stop request
    // must end it.
    EXPECT_FALSE(third.Listen(CInetAddress(L"127.0.0.1", port), 30000));
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
    stopper.join();
}

// A send-buffer size is a floor: sizes up to the kernel's own ceiling leave the buffer (and its
// automatic growth) alone; a larger one is set.
TEST(SocketOptions, SendBufferSizeIsSetOnlyAboveTheKernelsCeiling)
{
    const int ceiling = plib::TcpSendBufferCeiling();
    ASSERT_GT(ceiling, 0);
    struct Case {
        int asked;
        bool set;
    };
    // Sizes up to the ceiling leave the buffer alone, and only a size above it is set. A size
    // below 4096 is raised to 4096 for the check and the log; for example, asking for 1000 logs
    // "instead of 4096".
    for (const Case& c : {Case{0, false}, Case{1000, false}, Case{4096, false}, Case{131072, false}, Case{ceiling, false},
                          Case{ceiling + 65536, true}}) {
        SCOPED_TRACE(c.asked);
        CIpSocket socket;
        ASSERT_TRUE(socket.CreateSocket(AF_INET));
        const int before = socket.GetSendBufferSize();
        EXPECT_EQ(plib::IsSendBufferSizeApplied(std::max(c.asked, 4096)), c.set);
        testsupport::CLogCapture log;
        socket.SetSendBufferSize(c.asked);
        if (c.set) {
            EXPECT_GT(socket.GetSendBufferSize(), ceiling);
            EXPECT_TRUE(log.Contains("Setting TCP send buffer size from " + std::to_string(before) + " to " +
                                     std::to_string(c.asked), 0)) << log.Dump();
        } else {
            EXPECT_EQ(socket.GetSendBufferSize(), before);
            EXPECT_TRUE(log.Contains("Leaving the TCP send buffer size to the system (" + std::to_string(before) +
                                         ", growing up to " + std::to_string(ceiling) + ") instead of " +
                                         std::to_string(std::max(c.asked, 4096)), 0)) << log.Dump();
        }
    }
}

TEST(SocketDescriptors, DescriptorZeroIsAValidSocket)
{
    CIpSocket listener, client;
    // Closing stdin frees descriptor 0, and POSIX gives the next socket the lowest free
    // descriptor. Results are kept in plain variables and checked only after stdin is restored, so
    // no early return leaves descriptor 0 closed.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    bool listening = listener.Listen(CInetAddress(L"127.0.0.1", 0), 0);
    const plib::SOCKET handle = listener.GetHandle();
    int port = listener.GetLocalAddress().GetPort();
    bool connected = listening && client.Connect(CInetAddress(L"127.0.0.1", port));
    CIpSocket accepted = listening ? listener.Accept() : CIpSocket();
    bool sent = connected && client.Send(std::string("zero"));
    std::vector<char> bytes;
    bool received = sent && accepted.Receive(bytes, 2000);
    listener.Close();
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(received);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "zero");
}

TEST(SocketLifetime, LastCopyClosesTheDescriptorAndAssignmentReleasesTheOld)
{
    plib::SOCKET handle;
    {
        CIpSocket original;
        ASSERT_TRUE(original.CreateSocket(AF_INET));
        handle = original.GetHandle();
        // Copies share one descriptor. Assigning a fresh socket to original drops its share, but
        // the copy keeps the descriptor open.
        CIpSocket copy(original);
        original = CIpSocket();  // the copy still holds it
        EXPECT_NE(::fcntl(handle, F_GETFD), -1);
        EXPECT_EQ(copy.GetHandle(), handle);
    }
    // When the last copy goes out of scope, the descriptor is closed, so F_GETFD fails with EBADF.
    EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// The fixture provides a local FTP server; Server().FtpPort() gives its control port.
class FtpGreeting : public testsupport::CProftpdFixture {};

TEST_F(FtpGreeting, ConnectReadsThe220Greeting)
{
    CIpSocket socket;
    ASSERT_TRUE(socket.Connect(plib::ParseInetAddress(L"127.0.0.1:" + TString::FromInt64(Server().FtpPort()), 21)));
    plib::CByteDataSplitter splitter('\n');
    std::vector<char> line;
    // The server sends its greeting line first, ending in CRLF, so splitting at '\n' returns it
    // whole.
    ASSERT_TRUE(plib::ReadRecord(socket, splitter, 5000, line));
    EXPECT_EQ(std::string(line.begin(), line.end()), "220 ProFTPD Server (Corvane test FTP) [127.0.0.1]\r\n");
}
