// Channels over real servers: an "exec cat" session on sshd echoes a large payload intact through
// re-keying with both windows honoured and bounded queues; the "sftp" subsystem is answered by sshd
// and ProFTPD and an SSH_FXP_INIT gets SSH_FXP_VERSION. Crafted messages check the window rules.
#include "sshlib/ssh_auth.h"
#include "sshlib/ssh_channel.h"
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_manager_loop.h"
#include "sshlib/ssh_wire_codec.h"

#include "support/peers.h"

#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Hashes and counts what it is given; can refuse after a number of bytes.
class HashSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    // Extended data (stderr) is kept apart.
    size_t ChannelPut2(const std::string& channel, const CryptoPP::byte* in, size_t length, int messageEnd,
                       bool blocking) override
    {
        // Only data with an empty channel name is passed to Put2. Any named channel is treated as
        // extended data and only appended here, so it never reaches the hash, the byte count or
        // the message-end counter.
        if (channel.empty())
            return Put2(in, length, messageEnd, blocking);
        extended.append(reinterpret_cast<const char*>(in), length);
        // Returning 0 tells Crypto++ that no bytes were left unprocessed, so the sender never has
        // to retry.
        return 0;
    }
    std::string extended;
    size_t Put2(const CryptoPP::byte* in, size_t length, int messageEnd, bool) override
    {
        hash.Update(in, length);
        bytes += length;
        // Only the first `keep` bytes of the stream are stored, while the hash and count see every
        // byte. For example, with keep 64, 60 bytes already held and a 10-byte put, 4 bytes are
        // appended. Once data reaches keep, 0 bytes are appended.
        data.append(reinterpret_cast<const char*>(in), std::min<size_t>(length, keep > data.size() ? keep - data.size() : 0));
        if (messageEnd)
            ++messageEnds;
        return 0;
    }
    bool IsolatedMessageSeriesEnd(bool) override
    {
        ++seriesEnds;
        return false;
    }
    CryptoPP::SHA256 hash;
    uint64_t bytes = 0;
    // With the default of 0, `data` stays empty; the sftp channel raises it so the start of the
    // reply can be parsed.
    size_t keep = 0;
    std::string data;
    int messageEnds = 0;
    int seriesEnds = 0;
};

// A "session" channel running one request ("exec" or "subsystem"); it streams `toSend` bytes of a
// deterministic pattern (or the `message` text) and records what comes back.
class TestChannel : public SSH::Channel {
public:
    // The channel type is always "session". The request and its argument are held until the open
    // is confirmed and are only sent from OnOpenConfirmation.
    TestChannel(SSH::Manager& m, std::string request, std::string argument)
        : Channel("session", m, 1.0), m_request(std::move(request)), m_argument(std::move(argument))
    {
    }

    unsigned GetMaxWaitObjectCount() const override { return 0; }
    // Everything the peer sends on this channel ends up in the HashSink, both normal and extended
    // data.
    CryptoPP::BufferedTransformation& GetDataSink() override { return sink; }
    // A sink failure is only recorded in a flag; nothing here stops the channel.
    void OnSinkException(const std::exception*) override { sinkFailed = true; }
    bool ProcessReceived() override
    {
        // Both maxima are sampled on each call, so the test can bound the receive queue and the
        // granted window over the whole transfer. Afterwards onReceived lets a test copy results
        // out or close the channel.
        maxReceivedQueued = std::max<uint64_t>(maxReceivedQueued, QueuedReceivedBytes());
        maxLocalWindow = std::max<uint64_t>(maxLocalWindow, LocalWindow());
        if (onReceived)
            onReceived(*this);
        return false;
    }
    void FillSendQueue(uint64_t n) override
    {
        // Nothing is produced until the request has been answered and accepted. A refused request
        // leaves the channel idle until something closes it.
        if (!replied || !accepted)
            return;
        // At most n bytes are produced, capped by what remains of toSend. For example, with toSend
        // 100000, produced 99000 and n 4096, the chunk is 1000.
        const uint64_t chunk = std::min<uint64_t>(n, toSend - produced);
        if (chunk > 0) {
            std::string block(size_t(chunk), '\0');
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = char((produced + i) * 2654435761u >> 13);
            sentHash.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size());
            Put(reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size());
            produced += chunk;
        }
        maxSendQueued = std::max<uint64_t>(maxSendQueued, QueuedSendBytes());
        // FillSendQueue keeps being called, and EofRequested keeps MessageEnd from being sent
        // twice. Without eofWhenDone false, a channel with toSend 0 would send EOF at the first
        // call, because produced == toSend from the start.
        if (produced == toSend && !EofRequested() && eofWhenDone)
            MessageEnd();
    }
    void GetChannelWaitObjects(CryptoPP::WaitObjectContainer&, bool, CryptoPP::CallStack const&) override {}
    void OnOpenConfirmation(CryptoPP::BufferedTransformation& rest, CryptoPP::BufferedTransformation&) override
    {
        // Any channel-specific data in the confirmation is discarded. The argument is then encoded
        // as an SSH string and sent with the stored request. Its answer arrives through
        // OnChannelRequestReply.
        rest.Skip(rest.MaxRetrievable());
        std::string data;
        CryptoPP::StringSink s(data);
        PutSshString(s, m_argument);
        SendChannelRequest(m_request, true, data);
    }
    void OnChannelRequestReply(bool success) override
    {
        // replied is set even on failure, which lets callers tell a refusal (replied, not
        // accepted) apart from no answer yet.
        replied = true;
        accepted = success;
        if (success && onAccepted)
            onAccepted(*this);
    }

    HashSink sink;
    CryptoPP::SHA256 sentHash;
    uint64_t toSend = 0;
    uint64_t produced = 0;
    bool eofWhenDone = true;
    bool replied = false;
    bool accepted = false;
    bool sinkFailed = false;
    uint64_t maxSendQueued = 0;
    uint64_t maxReceivedQueued = 0;
    uint64_t maxLocalWindow = 0;
    std::function<void(TestChannel&)> onAccepted;
    std::function<void(TestChannel&)> onReceived;

private:
    std::string m_request;
    std::string m_argument;
};

// Logs in, opens the channels that `open` makes, leaves once every channel is gone.
class ChannelLoop : public SSH::ManagerWithLoop, public SSH::HostKeyHandler {
public:
    using ManagerWithLoop::ManagerWithLoop;
    // Every host key is accepted, so the key exchange never stops on the test server's key.
    bool CheckHostKey(const CryptoPP::SecByteBlock&, const std::string&, bool) override { return true; }
    std::function<void(ChannelLoop&)> open;
    bool opened = false;
    int kexCompleted = 0;

protected:
    unsigned GetOwnWaitObjectCount() const override { return 0; }
    uint32_t GetWaitTimeout() override { return 1000; }
    // Every completed key exchange increments this counter. The re-keying test compares the count
    // against 3.
    void OnKexCompleted(int, int) override { ++kexCompleted; }
    void OnSessionRound() override
    {
        // Nothing happens before authentication. The first authenticated round calls `open`
        // exactly once. On any later round with no channels left, UserExit is thrown, which
        // RunSession reports as success. If `open` adds no channel, the next round already exits.
        if (!GetAuthenticator().IsAuthenticated())
            return;
        if (!opened) {
            opened = true;
            open(*this);
        } else if (ChannelCount() == 0) {
            throw SSH::UserExit();
        }
    }
};

struct SessionRun {
    bool ok = false;
    std::string error;
    int kexCompleted = 0;
};

// The optional `configure` runs after `open` is stored but before the key-exchange handler is
// wired to the loop. Every outcome is turned into a SessionRun: UserExit means success, and the
// other exceptions become error text. kexCompleted is copied on every path after the loop.
SessionRun RunSession(int port, const std::string& user, const std::string& password,
               const std::function<void(ChannelLoop&)>& open, const std::function<void(ChannelLoop&)>& configure = {})
{
    SessionRun run;
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    SSH::ClientDhKexHandler kex;
    SSH::PasswordClientAuthenticator auth(user, password);
    ChannelLoop loop(ts, auth);
    loop.open = open;
    if (configure)
        configure(loop);
    kex.SetHostKeyHandler(&loop);
    ts.AddKexHandler(&kex);
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) {
        run.error = "cannot connect";
        return run;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The second argument makes the Crypto++ Socket own the descriptor, so it is closed when
    // `socket` goes out of scope.
    CryptoPP::Socket socket(fd, true);
    CryptoPP::SocketSource source(socket);
    CryptoPP::SocketSink sink(socket);
    try {
        loop.DoLoop(socket, sink, source, BuildIdentificationLine("CorvaneSftpClient", false));
    } catch (const SSH::UserExit&) {
        run.ok = true;
    } catch (const SSH::CauseToDisconnect& e) {
        run.error = std::to_string(e.ReasonCode()) + " " + e.Description();
    } catch (const SSH::RemoteDisconnect&) {
        run.error = "remote disconnect: " + loop.LastDisconnectDescription();
    } catch (const std::exception& e) {
        run.error = e.what();
    }
    run.kexCompleted = loop.kexCompleted;
    return run;
}

std::string Digest(CryptoPP::SHA256& h)
{
    // Final also resets the hash. Callers take a digest once per hash; the echo callback guards
    // this with receivedDigest.empty().
    std::string d(h.DigestSize(), '\0');
    h.Final(reinterpret_cast<CryptoPP::byte*>(d.data()));
    return d;
}

// Results copied out of a channel before the manager deletes it.
struct Echo {
    bool accepted = false;
    uint64_t sent = 0, received = 0;
    std::string sentDigest, receivedDigest;
    uint64_t maxSendQueued = 0, maxReceivedQueued = 0, maxLocalWindow = 0, remoteMaxPacket = 0;
    int messageEnds = 0, seriesEnds = 0;
    std::string head;
};

class SshdRekeyChannels : public testsupport::CSshdFixture {
protected:
    static void SetUpTestSuite()
    {
        testsupport::SSshdOptions options;
        // A 1M re-key limit forces many re-keys during a 24 MiB transfer, in each direction.
        options.extraLines = {"RekeyLimit 1M"};
        options.runsCommands = true;
        StartServer(options);
    }
};

TEST_F(SshdRekeyChannels, ExecCatEchoesLargePayloadIntactThroughRekeying)
{
    // 24u << 20 is 25165824 bytes. The second channel sends only 100000 bytes, so the two channels
    // interleave on one connection.
    constexpr uint64_t kSize = 24u << 20;
    std::vector<Echo> echoes(2);
    const auto user = Server().User();
    // Two channels on one connection: a large cat and a small one.
    const SessionRun run = RunSession(Server().Port(), user.name, user.password, [&](ChannelLoop& loop) {
        for (size_t i = 0; i < echoes.size(); ++i) {
            auto* c = new TestChannel(loop, "exec", "cat");
            c->toSend = i == 0 ? kSize : 100000;
            Echo* e = &echoes[i];
            // The manager gets the raw pointer and deletes the channel after it closes. Each Echo
            // lives in the vector, which outlives the session, so the callback's pointer stays
            // valid.
            loop.AddChannel(c);
            c->SendChannelOpen(*loop.AttachedTransformation());
            // Copy the results at the peer's CLOSE (the channel is deleted soon after).
            c->onReceived = [e](TestChannel& ch) {
                e->accepted = ch.accepted;
                e->sent = ch.produced;
                e->received = ch.sink.bytes;
                e->maxSendQueued = ch.maxSendQueued;
                e->remoteMaxPacket = ch.RemoteMaxPacket();
                e->maxReceivedQueued = ch.maxReceivedQueued;
                e->maxLocalWindow = ch.maxLocalWindow;
                e->messageEnds = ch.sink.messageEnds;
                e->seriesEnds = ch.sink.seriesEnds;
                // The digests are taken only once the peer's CLOSE has arrived and the sink has
                // seen the end of the series. The empty() check keeps Final from being called
                // again on later callbacks.
                if (ch.CloseReceived() && e->receivedDigest.empty() && ch.sink.seriesEnds > 0) {
                    e->sentDigest = Digest(ch.sentHash);
                    e->receivedDigest = Digest(ch.sink.hash);
                }
            };
        }
    });
    ASSERT_TRUE(run.ok) << run.error << "\n" << Server().LogTail();
    EXPECT_GE(run.kexCompleted, 3) << "RekeyLimit 1M re-keys during the transfer";
    for (size_t i = 0; i < echoes.size(); ++i) {
        SCOPED_TRACE(i);
        const Echo& e = echoes[i];
        EXPECT_TRUE(e.accepted);
        EXPECT_EQ(e.sent, i == 0 ? kSize : 100000u);
        EXPECT_EQ(e.received, e.sent);
        ASSERT_FALSE(e.receivedDigest.empty());
        EXPECT_EQ(e.receivedDigest, e.sentDigest);
        EXPECT_EQ(e.messageEnds, 1) << "the peer's EOF reaches the sink once";
        EXPECT_EQ(e.seriesEnds, 1) << "the peer's CLOSE reaches the sink once";
        // The bound is the larger of a fixed floor and four of the peer's maximum packets, using
        // the value sampled at the last callback.
        EXPECT_LE(e.maxSendQueued, std::max<uint64_t>(16142, 4 * e.remoteMaxPacket))
            << "the send queue never holds more than one budget (a lone channel's: four peer packets)";
        EXPECT_LE(e.maxLocalWindow, uint64_t(SSH::Channel::kMaxTargetWindow)) << "the granted window stays at 1 MiB";
        EXPECT_LE(e.maxReceivedQueued, uint64_t(SSH::Channel::kMaxTargetWindow));
    }
}

// SSH_FXP_INIT (version 4) and the reply's type and version.
struct SftpInit {
    bool replied = false;
    bool accepted = false;
    int type = -1;
    uint32_t version = 0;
};

void OpenSftp(ChannelLoop& loop, SftpInit& result)
{
    auto* c = new TestChannel(loop, "subsystem", "sftp");
    // 64 bytes is more than the 9-byte reply header that onReceived parses.
    c->sink.keep = 64;
    // toSend stays 0, so without this the first FillSendQueue would send EOF before the sftp
    // exchange.
    c->eofWhenDone = false;
    // The init packet is written directly once the subsystem request is accepted, since
    // FillSendQueue has nothing to send for this channel.
    c->onAccepted = [](TestChannel& ch) {
        const CryptoPP::byte init[] = {0, 0, 0, 5, 1, 0, 0, 0, 4};
        ch.Put(init, sizeof(init));
    };
    c->onReceived = [&result](TestChannel& ch) {
        result.replied = ch.replied;
        result.accepted = ch.accepted;
        const std::string& d = ch.sink.data;
        // Byte 4 follows the 4-byte length prefix and holds the reply type; bytes 5 to 8 are read
        // as a big-endian uint32. The type < 0 check parses only the first reply. The Close then
        // lets the channel count reach zero, which ends the session.
        if (d.size() >= 9 && result.type < 0) {
            result.type = uint8_t(d[4]);
            result.version = uint32_t(uint8_t(d[5])) << 24 | uint32_t(uint8_t(d[6])) << 16 |
                             uint32_t(uint8_t(d[7])) << 8 | uint8_t(d[8]);
            ch.Close();
        }
    };
    loop.AddChannel(c);
    c->SendChannelOpen(*loop.AttachedTransformation());
}

using SshdSftp = testsupport::CSshdFixture;

TEST_F(SshdSftp, SftpSubsystemAnswersInitWithVersion3)
{
    SftpInit init;
    const auto user = Server().User();
    const SessionRun run = RunSession(Server().Port(), user.name, user.password, [&](ChannelLoop& l) { OpenSftp(l, init); });
    ASSERT_TRUE(run.ok) << run.error << "\n" << Server().LogTail();
    EXPECT_TRUE(init.accepted);
    EXPECT_EQ(init.type, 2);
    // sshd answers with version 3 although the init packet asks for 4.
    EXPECT_EQ(init.version, 3u);
}

using ProftpdSftp = testsupport::CProftpdFixture;

TEST_F(ProftpdSftp, SftpSubsystemAnswersInitWithVersionUpTo4)
{
    SftpInit init;
    const auto user = Server().Alice();
    const SessionRun run =
        RunSession(Server().SftpPort(), user.name, user.password, [&](ChannelLoop& l) { OpenSftp(l, init); });
    ASSERT_TRUE(run.ok) << run.error << "\n" << Server().LogTail();
    EXPECT_TRUE(init.accepted);
    EXPECT_EQ(init.type, 2);
    EXPECT_GE(init.version, 3u);
    EXPECT_LE(init.version, 4u);
}

TEST_F(ProftpdSftp, UnknownSubsystemIsRefusedAndTheChannelCloses)
{
    // accepted starts true, so the final check fails if no refusal was ever recorded.
    bool replied = false, accepted = true;
    const auto user = Server().Bob();
    const SessionRun run = RunSession(Server().SftpPort(), user.name, user.password, [&](ChannelLoop& loop) {
        auto* c = new TestChannel(loop, "subsystem", "no-such-subsystem");
        c->onReceived = [&](TestChannel& ch) {
            replied = ch.replied;
            accepted = ch.accepted;
            // The refused channel would otherwise stay open, since FillSendQueue never sends.
            // Closing it lets the loop see zero channels and exit.
            if (ch.replied && !ch.accepted)
                ch.Close();
        };
        loop.AddChannel(c);
        c->SendChannelOpen(*loop.AttachedTransformation());
    });
    ASSERT_TRUE(run.ok) << run.error << "\n" << Server().LogTail();
    EXPECT_TRUE(replied);
    EXPECT_FALSE(accepted);
}

} // namespace
