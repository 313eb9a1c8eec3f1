// corvane-test: sanitize
// Channel flow control with crafted peer messages: maximum packet, the remote window (also near 2^32),
// window growth and the window limit on received data, EOF and CLOSE ordering, channel ids, and
// replies to the peer's channel requests.
#include "sshlib/ssh_channel.h"
#include "sshlib/ssh_manager.h"
#include "sshlib/ssh_socket.h"
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reports success as soon as authentication starts, so the manager goes straight to channels; it
// handles no user-auth packets.
class Authenticated : public SSH::Authenticator {
public:
    void StartAuthentication() override { m_authenticated = true; }
    bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation&) override { return false; }
};

// The using-declarations open the protected channel servicing to the tests, and SetSinkInfo
// supplies the socket statistics the send budget is computed from.
class CraftManager : public SSH::Manager {
public:
    using Manager::Manager;
    using Manager::GetChannelWaitObjects;
    using Manager::ServiceChannels;
    void SetSinkInfo(CryptoPP::NonblockingSinkInfo* info) { m_sinkInfo = info; }

protected:
    unsigned GetMaxWaitObjects() const override { return 64; }
    unsigned GetOwnWaitObjectCount() const override { return 0; }
};

class QueueChannel : public SSH::Channel {
public:
    // Opens a "session" channel on manager m.
    explicit QueueChannel(SSH::Manager& m) : Channel("session", m, 1.0) {}
    unsigned GetMaxWaitObjectCount() const override { return 0; }
    CryptoPP::BufferedTransformation& GetDataSink() override { return received; }
    void OnSinkException(const std::exception*) override {}
    // With consume set, received data is discarded at once so the local window can be replenished;
    // returns false in both cases.
    bool ProcessReceived() override
    {
        if (consume)
            received.Skip(received.MaxRetrievable());
        return false;
    }
    void FillSendQueue(uint64_t) override {}
    void GetChannelWaitObjects(CryptoPP::WaitObjectContainer&, bool, CryptoPP::CallStack const&) override {}
    // Data sink for the channel; the EOF and CLOSE test reads its messages and message series.
    CryptoPP::MessageQueue received;
    // Cleared by the EOF and CLOSE test to keep the received bytes for inspection.
    bool consume = true;
};

// A socket sink that has sent everything and measured the given speed.
class IdleSinkInfo : public CryptoPP::NonblockingSinkInfo {
public:
    explicit IdleSinkInfo(float speed) : m_speed(speed) {}
    size_t GetMaxBufferSize() const override { return 0x400000; }
    // An empty current buffer means everything written has left the sink.
    size_t GetCurrentBufferSize() const override { return 0; }
    bool EofPending() const override { return false; }
    // Current and maximum observed speed are the same configured value.
    float ComputeCurrentSpeed() override { return m_speed; }
    float GetMaxObservedSpeed() const override { return m_speed; }

private:
    float m_speed;
};

struct Msg {
    CryptoPP::ByteQueue q;
    explicit Msg(uint8_t n) { q.Put(n); }
    Msg& U32(uint32_t v)
    {
        PutSshUint32(q, v);
        return *this;
    }
    Msg& Str(const std::string& s)
    {
        PutSshString(q, s);
        return *this;
    }
    Bytes Get()
    {
        Bytes m(size_t(q.MaxRetrievable()));
        q.Get(m.data(), m.size());
        return m;
    }
};

struct Session {
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts{rng};
    Authenticated auth;
    CraftManager manager{ts, auth};
    CryptoPP::MessageQueue* sent = new CryptoPP::MessageQueue;

    Session()
    {
        manager.Detach(sent);
        // With this authenticator StartService leaves the manager authenticated and ready for
        // channels.
        manager.StartService();
    }
    void Feed(Msg&& m)
    {
        const Bytes b = m.Get();
        manager.Put(b.data(), b.size());
        manager.MessageEnd();
    }
    std::vector<Bytes> Sent()
    {
        std::vector<Bytes> out;
        while (sent->NumberOfMessages() != 0) {
            Bytes m(size_t(sent->MaxRetrievable()));
            sent->Get(m.data(), m.size());
            sent->GetNextMessage();
            out.push_back(m);
        }
        return out;
    }
    // A channel opened and confirmed by the peer with the window and maximum packet.
    QueueChannel* Open(uint32_t window, uint32_t maxPacket, uint32_t remoteId = 7)
    {
        // The channel is added, its open is written straight to sent, and the peer's confirmation
        // is fed back.
        auto* c = new QueueChannel(manager);
        manager.AddChannel(c);
        c->SendChannelOpen(*sent);
        // 91 is SSH_MSG_CHANNEL_OPEN_CONFIRMATION: our local id, the peer's id, the initial window
        // and the maximum packet.
        Feed(std::move(Msg(91).U32(c->LocalId()).U32(remoteId).U32(window).U32(maxPacket)));
        // Discards the open message so each test starts with an empty queue.
        Sent();
        return c;
    }
};

uint32_t U32At(const Bytes& m, size_t at)
{
    // Reads an SSH uint32 big-endian: bytes 0, 0, 0, 42 give 42.
    return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | m[at + 3];
}

std::pair<uint32_t, std::string> DisconnectOf(Session& s, Msg&& m)
{
    try {
        s.Feed(std::move(m));
    } catch (const SSH::CauseToDisconnect& e) {
        return {e.ReasonCode(), e.Description()};
    }
    return {0, ""};
}

TEST(ChannelFlow, DataMessagesRespectMaximumPacketAndWindow)
{
    struct Case {
        uint32_t window, maxPacket;
        size_t queued;
        uint32_t expectedLargest;
        uint64_t expectedSent;
    };
    // A 65536-byte peer maximum is still capped at 35840 per message, a smaller peer maximum of
    // 1024 wins, a 3000-byte window limits the total, and a zero window sends nothing.
    const std::vector<Case> cases = {
        {1u << 20, 65536, 100000, 35840, 100000},
        {1u << 20, 1024, 5000, 1024, 5000},
        {3000, 65536, 10000, 3000, 3000},
        {0, 65536, 10000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.maxPacket));
        Session s;
        QueueChannel* ch = s.Open(c.window, c.maxPacket);
        const std::string data(c.queued, 'x');
        ch->Put(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
        // UINT64_MAX removes the budget, so only the window and packet limits apply.
        ch->SendPending(UINT64_MAX);
        uint32_t largest = 0;
        uint64_t total = 0;
        for (const Bytes& m : s.Sent()) {
            // 94 is SSH_MSG_CHANNEL_DATA: the peer's id at offset 1, the data length at 5, then
            // the data, for 9 + length bytes.
            ASSERT_EQ(m[0], 94);
            EXPECT_EQ(U32At(m, 1), 7u);
            largest = std::max(largest, U32At(m, 5));
            total += U32At(m, 5);
            EXPECT_EQ(m.size(), 9 + U32At(m, 5));
        }
        EXPECT_EQ(largest, c.expectedLargest);
        EXPECT_EQ(total, c.expectedSent);
        // Whatever the window held back stays queued.
        EXPECT_EQ(ch->QueuedSendBytes(), c.queued - c.expectedSent);
    }
}

// The budget is recomputed with the wait objects, before the channels are serviced.
uint64_t BudgetOfNextCycle(Session& s)
{
    CryptoPP::WaitObjectContainer container;
    // The container is discarded; the call is made only because it recomputes SendBudget.
    s.manager.GetChannelWaitObjects(container, CryptoPP::CallStack("test", nullptr));
    return s.manager.SendBudget();
}

TEST(ChannelFlow, SendBudgetIsFourPeerPacketsForALoneChannelAndAShareOfTheSpeedForSeveral)
{
    struct Case {
        const char* what;
        bool sink;
        float speed;  // bytes per second the sink measured
        std::vector<uint32_t> maxPackets;  // one channel each
        uint64_t expected;
    };
    // Without sink statistics the budget is 0x200e; a lone channel gets four peer packets, each
    // capped at 35840, whatever the speed; several channels get budgets from the measured speed.
    const std::vector<Case> cases = {
        {"no socket sink", false, 0, {32768}, 0x200e},
        {"lone channel, nothing measured yet", true, 0, {32768}, 4 * 32768},
        {"lone channel, slow link", true, 3000, {32768}, 4 * 32768},
        {"lone channel, fast link", true, 1e9f, {32768}, 4 * 32768},
        {"lone channel, small packets", true, 1e9f, {1024}, 4 * 1024},
        {"lone channel, packets above ours", true, 1e9f, {65536}, 4 * 35840},
        {"two channels, nothing measured yet", true, 0, {32768, 32768}, 2062},
        {"two channels, 100000 B/s", true, 100000, {32768, 32768}, 10240 + 14},
        {"two channels, fast link", true, 1e9f, {32768, 32768}, 16142},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        IdleSinkInfo info(c.speed);
        // Only the sink cases attach the statistics.
        if (c.sink)
            s.manager.SetSinkInfo(&info);
        for (size_t i = 0; i < c.maxPackets.size(); ++i)
            s.Open(1u << 20, c.maxPackets[i], uint32_t(7 + i));
        EXPECT_EQ(BudgetOfNextCycle(s), c.expected);
    }
}

TEST(ChannelFlow, LoneChannelSendsUpToFourFullPacketsPerCycle)
{
    Session s;
    IdleSinkInfo info(0);
    s.manager.SetSinkInfo(&info);
    QueueChannel* ch = s.Open(1u << 20, 32768);
    const std::string data(300000, 'x');
    ch->Put(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    std::vector<std::vector<uint32_t>> perCycle;
    // The budget is recomputed before each ServiceChannels, and cycles that send nothing are left
    // out: 4 × 32768 in each of two cycles, then 32768 and 5088 (300000 − 9 × 32768); cycles four
    // and five send nothing.
    for (int cycle = 0; cycle < 5; ++cycle) {
        BudgetOfNextCycle(s);
        s.manager.ServiceChannels();
        std::vector<uint32_t> lengths;
        for (const auto& message : s.Sent())
            lengths.push_back(U32At(message, 5));
        if (!lengths.empty())
            perCycle.push_back(lengths);
    }
    const std::vector<uint32_t> full(4, 32768);
    EXPECT_EQ(perCycle, (std::vector<std::vector<uint32_t>>{full, full, {32768, 300000 - 9 * 32768}}));
}

TEST(ChannelFlow, ZeroWindowHoldsDataAndEofUntilAdjusted)
{
    Session s;
    QueueChannel* ch = s.Open(0, 32768);
    ch->Put(reinterpret_cast<const CryptoPP::byte*>("hello world"), 11);
    // MessageEnd marks the end of the data, so an EOF is queued after the 11 bytes.
    ch->MessageEnd();
    s.manager.ServiceChannels();
    EXPECT_TRUE(s.Sent().empty()) << "nothing goes out without window";

    // 93 is SSH_MSG_CHANNEL_WINDOW_ADJUST to our channel 0 adding 5 bytes: exactly 5 bytes go out.
    s.Feed(std::move(Msg(93).U32(0).U32(5)));
    s.manager.ServiceChannels();
    auto sent = s.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(U32At(sent[0], 5), 5u);
    // EOF waits while 6 bytes remain queued.
    EXPECT_FALSE(ch->EofSent());

    // With 100 more bytes of window, the remaining 6 go out, then EOF (96).
    s.Feed(std::move(Msg(93).U32(0).U32(100)));
    s.manager.ServiceChannels();
    sent = s.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 94);
    EXPECT_EQ(U32At(sent[0], 5), 6u);
    EXPECT_EQ(sent[1][0], 96) << "EOF follows the last data";
}

TEST(ChannelFlow, RemoteWindowSaturatesAt32Bits)
{
    Session s;
    // 0xFFFFFF00 + 0x1000 exceeds 32 bits, so the window stops at 0xFFFFFFFF.
    QueueChannel* ch = s.Open(0xFFFFFF00u, 32768);
    s.Feed(std::move(Msg(93).U32(0).U32(0x1000)));
    EXPECT_EQ(ch->RemoteWindow(), 0xFFFFFFFFu);
    // A further adjust of 0xFFFFFFFF leaves it at the maximum.
    s.Feed(std::move(Msg(93).U32(0).U32(0xFFFFFFFFu)));
    EXPECT_EQ(ch->RemoteWindow(), 0xFFFFFFFFu);
}

TEST(ChannelFlow, ReceiveWindowGrowsToOneMebibyteAndDataBeyondItDisconnects)
{
    Session s;
    QueueChannel* ch = s.Open(1u << 20, 32768);
    std::vector<uint32_t> targets;
    for (int i = 0; i < 10; ++i) {
        // The peer uses the whole window in messages of 16 KiB, one per loop cycle.
        for (uint32_t left = ch->LocalWindow(); left > 0;) {
            // Each message is at most 16 KiB; ServiceChannels runs after each one except the last,
            // which the outer call covers.
            const uint32_t n = std::min<uint32_t>(left, 0x4000);
            s.Feed(std::move(Msg(94).U32(0).Str(std::string(n, 'd'))));
            left -= n;
            if (left > 0)
                s.manager.ServiceChannels();
        }
        s.manager.ServiceChannels();
        // Records the target window after each round of using up the window.
        targets.push_back(uint32_t(ch->TargetWindow()));
        // Only WINDOW_ADJUST messages go out, each addressed to peer id 7.
        for (const Bytes& m : s.Sent()) {
            ASSERT_EQ(m[0], 93);
            EXPECT_EQ(U32At(m, 1), 7u);
        }
        EXPECT_LE(ch->LocalWindow(), ch->TargetWindow());
        EXPECT_GT(ch->LocalWindow(), 0u);
    }
    // The target grows from 0x8000 to exactly 0x100000 and never goes past it.
    EXPECT_EQ(targets.front(), 0x8000u);
    EXPECT_EQ(targets.back(), 0x100000u);
    for (uint32_t t : targets)
        EXPECT_LE(t, 0x100000u);

    Session t;
    t.Open(1u << 20, 32768);
    // A fresh channel's window is 0x4000, so 0x4001 bytes are one too many and cause a disconnect
    // with reason 2.
    const auto d = DisconnectOf(t, std::move(Msg(94).U32(0).Str(std::string(0x4001, 'd'))));
    EXPECT_EQ(d, std::make_pair(2u, std::string("data exceeds window size")));
}

TEST(ChannelFlow, PeerEofAndCloseReachTheSinkAndCloseIsAnsweredOnce)
{
    Session s;
    QueueChannel* ch = s.Open(1u << 20, 32768);
    // Keeps received bytes so their content and message boundaries can be checked.
    ch->consume = false;
    s.Feed(std::move(Msg(94).U32(0).Str("abc")));
    // 96 is SSH_MSG_CHANNEL_EOF; the "late" data after it must be ignored.
    s.Feed(std::move(Msg(96).U32(0)));
    s.Feed(std::move(Msg(94).U32(0).Str("late")));
    // Only the 3 bytes of "abc" count against the window: 0x4000 − 3.
    EXPECT_EQ(ch->LocalWindow(), 0x4000u - 3) << "data after EOF does not use the window";
    // 97 is SSH_MSG_CHANNEL_CLOSE.
    s.Feed(std::move(Msg(97).U32(0)));
    // The sink holds one message, "abc", ended by EOF, in one series.
    EXPECT_EQ(ch->received.NumberOfMessages(), 1u);
    EXPECT_EQ(ch->received.NumberOfMessageSeries(), 1u);
    std::string got(3, '\0');
    ch->received.Get(reinterpret_cast<CryptoPP::byte*>(got.data()), 3);
    EXPECT_EQ(got, "abc");

    // The channel answers the peer's CLOSE with exactly one CLOSE and is then removed.
    s.manager.ServiceChannels();
    const auto sent = s.Sent();
    int closes = 0;
    for (const Bytes& m : sent)
        closes += m[0] == 97;
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s.manager.ChannelCount(), 0u) << "removed once CLOSE went both ways";
    EXPECT_EQ(s.manager.FindChannel(0), nullptr);
    // A second pass sends nothing more for the removed channel.
    s.manager.ServiceChannels();
    EXPECT_TRUE(s.Sent().empty());

    // Data for the removed channel 0 disconnects with reason 2.
    const auto d = DisconnectOf(s, std::move(Msg(94).U32(0).Str("x")));
    EXPECT_EQ(d, std::make_pair(2u, std::string("unrecognized channel number in SSH_MSG_CHANNEL_DATA")));
}

TEST(ChannelFlow, ChannelIdsAreReusedAndMessagesOutOfStateDisconnect)
{
    Session s;
    // Local ids start at 0; after channel 0 is removed, the next open gets 0 again.
    QueueChannel* a = s.Open(100, 100, 1);
    QueueChannel* b = s.Open(100, 100, 2);
    EXPECT_EQ(a->LocalId(), 0u);
    EXPECT_EQ(b->LocalId(), 1u);
    s.manager.RemoveChannel(0);
    QueueChannel* c = s.Open(100, 100, 3);
    EXPECT_EQ(c->LocalId(), 0u);

    // A second confirmation for channel 1, which is already open, disconnects.
    const auto d = DisconnectOf(s, std::move(Msg(91).U32(1).U32(9).U32(100).U32(100)));
    EXPECT_EQ(d, std::make_pair(2u, std::string("unexpected channel open confirmation message")));
}

TEST(ChannelFlow, PeerRequestWithReplyIsRefusedWithRecipientOnly)
{
    Session s;
    s.Open(100, 100, 42);
    // 98 is SSH_MSG_CHANNEL_REQUEST: recipient 0, type "exit-status", want_reply 1, then the
    // status 0.
    Msg m(98);
    m.U32(0).Str("exit-status");
    m.q.Put(1);
    m.U32(0);
    s.Feed(std::move(m));
    const auto sent = s.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The refusal is 100, SSH_MSG_CHANNEL_FAILURE, carrying only the peer's id 42, five bytes in
    // all.
    EXPECT_EQ(sent[0], (Bytes{100, 0, 0, 0, 42}));
}

TEST(ChannelFlow, OpenFailureRemovesTheChannelAndIncomingOpensAreRefused)
{
    Session s;
    // The channel is opened but never confirmed.
    auto* c = new QueueChannel(s.manager);
    s.manager.AddChannel(c);
    c->SendChannelOpen(*s.sent);
    s.Sent();
    // 92 is SSH_MSG_CHANNEL_OPEN_FAILURE for our channel 0 (reason 1, description, language); the
    // manager drops the channel.
    s.Feed(std::move(Msg(92).U32(0).U32(1).Str("prohibited").Str("en")));
    EXPECT_EQ(s.manager.ChannelCount(), 0u);

    // 90 is SSH_MSG_CHANNEL_OPEN for "x11" with sender id 5; the answer is 92 addressed to 5 with
    // reason 3.
    s.Feed(std::move(Msg(90).Str("x11").U32(5).U32(1000).U32(1000)));
    const auto sent = s.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 92);
    EXPECT_EQ(U32At(sent[0], 1), 5u);
    EXPECT_EQ(U32At(sent[0], 5), 3u);
}

} // namespace
