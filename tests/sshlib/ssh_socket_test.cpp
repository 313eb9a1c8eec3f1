// corvane-test: sanitize
#include "sshlib/ssh_socket.h"
#include "sshlib/wait_objects.h"
#include "support/thread_state.h"

#include <cryptopp/filters.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace CryptoPP;
using Clock = std::chrono::steady_clock;

// CPU time (user + system) of this process in milliseconds.
double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// One end of a connected pair: the socket, its sink, and its source feeding a string.
struct End {
    explicit End(int fd) : socket(fd, true), sink(socket, 0x10000, 0x8000), source(socket, new StringSink(received)) {}
    Socket socket;
    SocketSink sink;
    std::string received;
    SocketSource source;
};

struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        a = std::make_unique<End>(fds[0]);
        b = std::make_unique<End>(fds[1]);
    }
    std::unique_ptr<End> a, b;
};

// What one end still has to send: the data, how much was taken, and the size of a piece that reported
// blocked bytes (it must be offered again with the same arguments).
struct Outgoing {
    const std::string* data = nullptr;
    size_t pos = 0;
    size_t blockedPiece = 0;
};

// Offers the rest of `out` to the sink in random pieces with non-blocking puts until one is blocked.
void Offer(SocketSink& sink, Outgoing& out, std::mt19937& rng)
{
    std::uniform_int_distribution<size_t> piece(1, 70000);
    while (out.data && out.pos < out.data->size()) {
        size_t n = out.blockedPiece ? out.blockedPiece : std::min(piece(rng), out.data->size() - out.pos);
        if (sink.Put2(reinterpret_cast<const byte*>(out.data->data() + out.pos), n, 0, false)) {
            out.blockedPiece = n;
            return;
        }
        out.blockedPiece = 0;
        out.pos += n;
    }
}

// Drives both ends through one wait-object set until each has received what the other sends.
void Exchange(End& a, Outgoing aOut, End& b, Outgoing bOut, unsigned seed)
{
    std::mt19937 rng(seed);
    size_t aWants = bOut.data ? bOut.data->size() : 0, bWants = aOut.data ? aOut.data->size() : 0;
    WaitObjectContainer c;
    for (int rounds = 0; a.received.size() < aWants || b.received.size() < bWants; ++rounds) {
        ASSERT_LT(rounds, 100000);
        Offer(a.sink, aOut, rng);
        Offer(b.sink, bOut, rng);
        c.Clear();
        CallStack cs("test", nullptr);
        for (End* e : {&a, &b}) {
            e->sink.GetWaitObjects(c, cs);
            e->source.GetWaitObjects(c, cs);
        }
        ASSERT_TRUE(c.Wait(5000)) << "no progress for 5 s";
        for (End* e : {&a, &b}) {
            lword n = 0x4000;
            e->source.GeneralPump2(n, true, 0);
            e->sink.TimedFlush(0);
        }
    }
}

TEST(SocketSourceAndSink, BulkDataBothWaysInRandomPiecesArrivesIntact)
{
    Pair p;
    std::string ab = RandomBytes(3 << 20, 1), ba = RandomBytes(2 << 20, 2);
    Exchange(*p.a, Outgoing{&ab}, *p.b, Outgoing{&ba}, 7);
    EXPECT_EQ(ab.size(), p.b->received.size());
    EXPECT_TRUE(ab == p.b->received);
    EXPECT_EQ(ba.size(), p.a->received.size());
    EXPECT_TRUE(ba == p.a->received);
}

TEST(SocketSourceAndSink, PeerThatStopsReadingBlocksPutWithoutLosingBytes)
{
    Pair p;
    std::string data = RandomBytes(8 << 20, 3);
    Outgoing out{&data};
    std::mt19937 rng(5);
    // Nobody reads at b: the kernel buffers fill, then the sink's own buffer, then a put reports blocked.
    Offer(p.a->sink, out, rng);
    ASSERT_NE(0u, out.blockedPiece) << "the sink never reported blocked bytes";
    EXPECT_LT(out.pos, data.size());
    EXPECT_TRUE(p.a->sink.WasBlocked());
    EXPECT_GT(p.a->sink.GetCurrentBufferSize(), p.a->sink.GetMaxBufferSize());
    // Offering the same piece again is still blocked and takes no byte twice.
    size_t buffered = p.a->sink.GetCurrentBufferSize();
    EXPECT_NE(0u, p.a->sink.Put2(reinterpret_cast<const byte*>(data.data() + out.pos), out.blockedPiece, 0, false));
    EXPECT_EQ(buffered, p.a->sink.GetCurrentBufferSize());
    // While blocked the sink waits for the socket to become writable, which it does not.
    WaitObjectContainer c;
    p.a->sink.GetWaitObjects(c, CallStack("test", nullptr));
    EXPECT_EQ(1u, c.DescriptorCount());
    EXPECT_FALSE(c.Wait(50));
    // The reader starts: everything arrives once, in order.
    Exchange(*p.a, out, *p.b, Outgoing{}, 9);
    EXPECT_EQ(data.size(), p.b->received.size());
    EXPECT_TRUE(data == p.b->received);
}

TEST(SocketSourceAndSink, EndOfDataAfterTheLastByteWhenThePeerCloses)
{
    const struct { const char* name; bool viaMessageEnd; } cases[] = {{"message end shuts down", true}, {"peer closes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::string data = RandomBytes(200000, 11);
        ASSERT_EQ(0u, p.b->sink.Put2(reinterpret_cast<const byte*>(data.data()), data.size(), c.viaMessageEnd ? 1 : 0, true));
        if (c.viaMessageEnd) {
            EXPECT_TRUE(p.b->sink.EofSent());
            EXPECT_FALSE(p.b->sink.EofPending());
        } else {
            p.b.reset();
        }
        EXPECT_FALSE(p.a->source.SourceExhausted());
        WaitObjectContainer w;
        for (int i = 0; i < 1000 && !p.a->source.SourceExhausted(); ++i) {
            w.Clear();
            p.a->source.GetWaitObjects(w, CallStack("test", nullptr));
            ASSERT_TRUE(w.Wait(5000));
            lword n = 0x4000;
            p.a->source.GeneralPump2(n, true, 0);
        }
        EXPECT_TRUE(p.a->source.SourceExhausted());
        EXPECT_TRUE(data == p.a->received);
        // Once exhausted the source asks not to wait, so a loop notices at once.
        w.Clear();
        p.a->source.GetWaitObjects(w, CallStack("test", nullptr));
        EXPECT_TRUE(w.NoWait());
    }
}

TEST(SocketSourceAndSink, SentBytesCanBeWipedFromTheSinkBuffer)
{
    Pair p;
    const std::string secret = "user:hunter2";
    ASSERT_EQ(0u, p.a->sink.Put2(reinterpret_cast<const byte*>(secret.data()), secret.size(), 0, false));
    EXPECT_EQ(0u, p.a->sink.GetCurrentBufferSize());
    p.a->sink.WipeUnusedBuffer();
    // Still usable afterwards.
    ASSERT_EQ(0u, p.a->sink.Put2(reinterpret_cast<const byte*>("x"), 1, 0, false));
    lword n = secret.size() + 1;
    p.b->source.GeneralPump2(n, true, 1000);
    EXPECT_EQ(secret + "x", p.b->received.substr(0, secret.size() + 1));
}

TEST(SocketSourceAndSink, SendingToAClosedPeerRaisesAResetError)
{
    Pair p;
    p.b.reset();
    std::string data(100000, 'x');
    try {
        p.a->sink.Put2(reinterpret_cast<const byte*>(data.data()), data.size(), 0, true);
        FAIL() << "no error";
    } catch (const Socket::Err& e) {
        EXPECT_EQ(10054, e.GetErrorCode());
        EXPECT_EQ("send", e.GetOperation());
        EXPECT_STREQ("Socket: send operation failed with error 10054", e.what());
    }
}

// An attachment that refuses input until it is opened: non-blocking output of the source.
class Gate : public Bufferless<Sink>
{
public:
    bool open = false;
    std::string got;
    size_t Put2(const byte* in, size_t n, int, bool) override
    {
        if (!open)
            return n ? n : 0;
        got.append(reinterpret_cast<const char*>(in), n);
        return 0;
    }
};

TEST(SocketSourceAndSink, BlockedOutputKeepsTheBytesForTheNextPump)
{
    Pair p;
    Gate* gate = new Gate;
    p.a->source.Detach(gate);
    ASSERT_EQ(5, write(p.b->socket.GetSocket(), "hello", 5));
    lword n = 100;
    EXPECT_EQ(5u, p.a->source.GeneralPump2(n, false, 0));
    EXPECT_EQ(0u, n);
    gate->open = true;
    n = 100;
    EXPECT_EQ(0u, p.a->source.GeneralPump2(n, false, 0));
    EXPECT_EQ(5u, n);
    EXPECT_EQ("hello", gate->got);
}

TEST(SocketSourceAndSink, TimedPumpWaitsForDataButNotLongerThanAsked)
{
    Pair p;
    lword n = 10;
    auto start = Clock::now();
    EXPECT_EQ(0u, p.a->source.GeneralPump2(n, true, 100));
    EXPECT_EQ(0u, n);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread writer([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the wait never blocked";
        EXPECT_EQ(3, write(p.b->socket.GetSocket(), "abc", 3));
    });
    n = 3;
    start = Clock::now();
    p.a->source.GeneralPump2(n, true, 5000);
    writer.join();
    EXPECT_EQ(3u, n);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ("abc", p.a->received);
}

TEST(WaitObjectSet, WaitsWithoutSpinningAndWakesForEachKindOfReason)
{
    Pair p;
    WaitObjectContainer c;
    CallStack cs("outer", nullptr);
    // Nothing ready: the whole time passes, with next to no processor time.
    p.a->source.GetWaitObjects(c, cs);
    double cpu = CpuMs();
    auto start = Clock::now();
    EXPECT_FALSE(c.Wait(300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(295));
    EXPECT_LT(CpuMs() - cpu, 50.0);
    EXPECT_EQ(WaitObjectContainer::TIMED_OUT, c.LastResult());
    // A scheduled event ends the wait early.
    c.ScheduleEvent(500, CallStack("late", nullptr));
    c.ScheduleEvent(40, CallStack("early", &cs));
    start = Clock::now();
    EXPECT_TRUE(c.Wait(10000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(WaitObjectContainer::SCHEDULED, c.LastResult());
    EXPECT_EQ("early <- outer", c.LastReason());
    // "No wait" returns at once.
    c.SetNoWait(CallStackWithNr("channel", 3, nullptr));
    EXPECT_TRUE(c.Wait(10000));
    EXPECT_EQ(WaitObjectContainer::NO_WAIT, c.LastResult());
    EXPECT_EQ("channel: 3", c.LastReason());
    // A readable descriptor wakes it and is reported.
    c.Clear();
    p.a->source.GetWaitObjects(c, cs);
    ASSERT_EQ(1, write(p.b->socket.GetSocket(), "x", 1));
    EXPECT_TRUE(c.Wait(10000));
    EXPECT_TRUE(c.IsReady(p.a->socket.GetSocket()));
}

}  // namespace
