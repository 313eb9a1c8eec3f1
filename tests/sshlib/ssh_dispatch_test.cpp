// corvane-test: sanitize
// Crafted incoming messages against the manager's dispatch and the Diffie-Hellman handler: messages
// out of state, bad host key algorithm, refused key, bad DH value and bad signature each end with their
// disconnect reason and text; replies to the peer's requests.
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_manager.h"
#include "sshlib/ssh_packet.h"
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Authenticator stub that notes when authentication starts and consumes each user-auth payload in
// full, so no bytes are left behind. It reports every such packet as handled.
class TestAuthenticator : public SSH::Authenticator {
public:
    void StartAuthentication() override { started = true; }
    bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation& p) override
    {
        p.Skip(p.MaxRetrievable());
        return true;
    }
    // Sets the base class flag directly, so a test can reach states that need a finished login
    // without running one.
    void SetAuthenticated() { m_authenticated = true; }
    bool started = false;
};

// Manager that is also its own host key handler. CheckHostKey ignores the blob, the algorithm and
// the re-exchange flag and returns acceptKey, so a test refuses a key by clearing that flag.
class TestManager : public SSH::Manager, public SSH::HostKeyHandler {
public:
    using Manager::Manager;
    bool CheckHostKey(const CryptoPP::SecByteBlock&, const std::string&, bool) override { return acceptKey; }
    bool acceptKey = true;

protected:
    // The tests push payloads in with Put and never wait on a socket, so the manager reports no
    // wait objects of its own and a fixed ceiling.
    unsigned GetMaxWaitObjects() const override { return 64; }
    unsigned GetOwnWaitObjectCount() const override { return 0; }
};

// A client-side manager whose output collects in a message queue (one message per message end).
struct Client {
    CryptoPP::AutoSeededRandomPool rng;
    // The transport state is built from the pool, so rng must be declared before ts, because
    // members are constructed in declaration order. For the same reason manager comes after ts and
    // auth.
    SSH::TransportState ts{rng};
    SSH::ClientDhKexHandler kex;
    TestAuthenticator auth;
    TestManager manager{ts, auth};
    // Each MessageEnd the manager emits closes one message in this queue, which Sent reads back
    // one payload at a time.
    CryptoPP::MessageQueue* sent = new CryptoPP::MessageQueue;

    Client()
    {
        manager.Detach(sent);
        // The kex handler passes host keys to the manager's CheckHostKey, so acceptKey decides
        // every host key check in these tests.
        kex.SetHostKeyHandler(&manager);
        ts.AddKexHandler(&kex);
        // Starts as if our identification line had already gone out. inState keeps its initial
        // value, so each case sets the state it needs.
        ts.outState = SSH::VERSION_SENT;
    }

    void Feed(const Bytes& message, uint32_t sequence = 0)
    {
        // Set before the payload goes in, so any reply that quotes the incoming sequence number
        // (such as UNIMPLEMENTED) carries this value.
        ts.inSequence = sequence;
        manager.Put(message.data(), message.size());
        // MessageEnd closes one packet's payload, and dispatch happens on that boundary.
        manager.MessageEnd();
    }
    void FeedText(uint8_t number, const std::string& text)
    {
        // The first byte is the message number, and the rest is raw text with no length prefix.
        Bytes m = {number};
        m.insert(m.end(), text.begin(), text.end());
        Feed(m);
    }

    std::vector<Bytes> Sent()
    {
        std::vector<Bytes> out;
        // Drains every pending message, so a later call returns only output produced after this
        // one.
        while (sent->NumberOfMessages() != 0) {
            // On a MessageQueue, MaxRetrievable counts only the current message's bytes.
            // GetNextMessage then moves to the next message.
            Bytes m(size_t(sent->MaxRetrievable()));
            sent->Get(m.data(), m.size());
            sent->GetNextMessage();
            out.push_back(m);
        }
        return out;
    }

    // Our KEXINIT out, the server's identification and KEXINIT in: returns what we sent.
    std::vector<Bytes> StartExchange(const std::string& kexMethod, const std::string& hostKey = "ssh-rsa")
    {
        manager.StartKeyExchange(false);
        // The identification line arrives as a pseudo message numbered kVersionLineMessage, which
        // moves the client on to waiting for the peer's KEXINIT.
        FeedText(SSH::kVersionLineMessage, "SSH-2.0-Crafted_1.0\r\n");
        // Copies our own proposal, so every list except the two overridden below matches ours.
        // Negotiation can then differ only in the method and the host key algorithm.
        SSH::KexInitPacket server = ts.ourKexInit;
        server.lists[SSH::KexInitPacket::KEX_ALGORITHMS] = kexMethod;
        server.lists[SSH::KexInitPacket::SERVER_HOST_KEY_ALGORITHMS] = hostKey;
        CryptoPP::ByteQueue q;
        SSH::WriteKexInit(q, server);
        Bytes m(size_t(q.MaxRetrievable()));
        q.Get(m.data(), m.size());
        // Once the server KEXINIT is in, the client sends the first message of the negotiated
        // method. Sent therefore returns our KEXINIT followed by that message.
        Feed(m);
        return Sent();
    }
};

// Runs f and returns the reason code and description of the CauseToDisconnect it throws, and
// checks the language tag is "en". If f returns normally, the test fails and {0, ""} comes back.
// Other exception types propagate.
std::pair<uint32_t, std::string> DisconnectOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(e.LanguageTag(), "en");
        return {e.ReasonCode(), e.Description()};
    }
    ADD_FAILURE() << "no disconnect raised";
    return {0, ""};
}

// Collects whatever write puts into a ByteQueue as a byte vector. Payloads are built this way with
// the wire codec helpers.
Bytes Encode(const std::function<void(CryptoPP::BufferedTransformation&)>& write)
{
    CryptoPP::ByteQueue q;
    write(q);
    Bytes m(size_t(q.MaxRetrievable()));
    q.Get(m.data(), m.size());
    return m;
}

TEST(SshDispatch, MessagesOutOfStateEndTheConnection)
{
    struct Case {
        const char* what;
        std::function<void(Client&)> setUp;
        Bytes message;
        std::string text;
    };
    const auto service = [](Client& c) { c.ts.inState = SSH::IN_SERVICE_STARTED; };
    const auto versionReceived = [](Client& c) { c.ts.inState = SSH::VERSION_RECEIVED; };
    const auto none = [](Client&) {};
    // Each payload starts with its message number. Trailing bytes only carry the parser past fixed
    // fields; for example {94, 0,0,0,7, ...} names channel 7, which no channel has. The debug case
    // promises a 9-byte string but supplies one byte.
    const std::vector<Case> cases = {
        {"NEWKEYS before the exchange", versionReceived, {21}, "unexpected SSH_MSG_NEWKEYS"},
        {"kex reply before KEXINIT", versionReceived, {31, 0, 0}, "unexpected key exchange packet"},
        {"KEXINIT before the identification", none, {20}, "received KexInit packet inappropriate for current transport state"},
        {"second identification line", versionReceived, {255, 'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\n'},
         "unexpected version prolog: not waiting for version string"},
        {"user auth before the service", versionReceived, {52}, "unexpected user auth packet: service not started"},
        {"global request before the service", versionReceived, {80}, "unexpected global request: service not started"},
        {"request reply before the service", versionReceived, {81}, "unexpected global request response: service not started"},
        {"channel open before the service", versionReceived, {90}, "unexpected channel open request: service not started"},
        {"channel data before the service", versionReceived, {94, 0, 0, 0, 0}, "unexpected channel packet: service not started"},
        {"service request sent to a client", service, {5, 0, 0, 0, 0}, "received packet meant for server"},
        {"service accept in the wrong state", versionReceived, {6}, "unexpected service accept packet"},
        {"global request before authentication", service, {80}, "received packet inappropriate for current authentication state"},
        {"channel data for an unknown channel", [](Client& c) { c.ts.inState = SSH::IN_SERVICE_STARTED; c.auth.SetAuthenticated(); },
         {94, 0, 0, 0, 7, 0, 0, 0, 0}, "unrecognized channel number in SSH_MSG_CHANNEL_DATA"},
        {"truncated debug message", none, {4, 1, 0, 0, 0, 9, 'a'}, "unexpected end of packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client per case, so no state from one case reaches the next.
        Client client;
        c.setUp(client);
        const auto [reason, text] = DisconnectOf([&] { client.Feed(c.message); });
        // Every dispatch rejection here uses reason 2, the SSH protocol-error code.
        EXPECT_EQ(reason, 2u);
        EXPECT_EQ(text, c.text);
    }
}

TEST(SshDispatch, PayloadLimitAndEmptyPayloads)
{
    Client ok;
    ok.ts.inState = SSH::VERSION_RECEIVED;
    // 0x40000 is 262144 bytes. An IGNORE payload of exactly that size is accepted. After push_back
    // the payload is 262145 bytes and is rejected.
    Bytes big(0x40000, 0);
    big[0] = 2; // IGNORE of exactly the limit
    EXPECT_NO_THROW(ok.Feed(big));
    // An empty payload has no message number to dispatch on. Neither it nor the IGNORE produces
    // output.
    EXPECT_NO_THROW(ok.Feed({})); // dropped without an answer
    EXPECT_TRUE(ok.Sent().empty());

    Client tooBig;
    big.push_back(0);
    const auto [reason, text] = DisconnectOf([&] { tooBig.Feed(big); });
    EXPECT_EQ(reason, 2u);
    EXPECT_EQ(text, "decompressed packet length too large");
}

TEST(SshDispatch, UnknownNumbersGetUnimplementedWithTheirSequence)
{
    // Numbers with no handler in this state. Each gets one UNIMPLEMENTED (3) reply carrying
    // 0x01020304 as a big-endian uint32, bytes 1,2,3,4. The payload bytes 1,2 are not echoed.
    for (uint8_t number : {uint8_t(7), uint8_t(22), uint8_t(101), uint8_t(254)}) {
        Client client;
        client.Feed({number, 1, 2}, 0x01020304);
        EXPECT_EQ(client.Sent(), (std::vector<Bytes>{{3, 1, 2, 3, 4}})) << int(number);
    }
}

TEST(SshDispatch, DisconnectFromThePeerIsRecorded)
{
    Client client;
    // DISCONNECT payload: reason 11 as a uint32, then the description "bye", then the language
    // tag, both as length-prefixed strings.
    client.Feed(Encode([](auto& q) {
        q.Put(1);
        PutSshUint32(q, 11);
        PutSshString(q, "bye");
        PutSshString(q, "en");
    }));
    // Receiving it closes both directions and records origin, reason and text, which the manager
    // exposes afterwards.
    EXPECT_EQ(client.ts.inState, SSH::IN_DISCONNECTED);
    EXPECT_EQ(client.ts.outState, SSH::OUT_DISCONNECTED);
    EXPECT_EQ(client.manager.LastDisconnectOrigin(), SSH::DISCONNECT_RECEIVED);
    EXPECT_EQ(client.manager.LastDisconnectReason(), 11u);
    EXPECT_EQ(client.manager.LastDisconnectDescription(), "bye");

    // A truncated one still marks the connection as ended before the read fails.
    Client cut;
    // {1, 0, 0} ends inside the reason field, so the read throws. The check below shows the state
    // was already changed before that read.
    EXPECT_THROW(cut.Feed({1, 0, 0}), SSH::CauseToDisconnect);
    EXPECT_EQ(cut.ts.inState, SSH::IN_DISCONNECTED);
}

TEST(SshDispatch, GlobalRequestsAreAnsweredWhenAReplyIsWanted)
{
    struct Case {
        std::string name;
        bool wantReply;
        std::vector<Bytes> answer;
    };
    // 81 is REQUEST_SUCCESS and 82 is REQUEST_FAILURE. Both keepalive names get success, other
    // names get failure, and want_reply false gets no message at all.
    const std::vector<Case> cases = {
        {SSH::kKeepAliveRequestName, true, {{81}}},
        {"keepalive@openssh.com", true, {{81}}},
        {"tcpip-forward", true, {{82}}},
        {"hostkeys-00@openssh.com", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // Global requests need a started service and authentication, as the out-of-state cases
        // show.
        client.ts.inState = SSH::IN_SERVICE_STARTED;
        client.auth.SetAuthenticated();
        client.Feed(Encode([&](auto& q) {
            q.Put(80);
            PutSshString(q, c.name);
            q.Put(c.wantReply ? 1 : 0);
        }));
        EXPECT_EQ(client.Sent(), c.answer);
    }
}

TEST(SshDispatch, ServiceAcceptStartsAuthenticationOnce)
{
    Client client;
    // A service accept is taken only while waiting for one. Otherwise the client disconnects with
    // "unexpected service accept packet".
    client.ts.inState = SSH::WAITING_FOR_SERVICE_ACCEPT;
    client.ts.outState = SSH::OUT_KEX_DONE;
    client.Feed(Encode([](auto& q) {
        q.Put(6);
        PutSshString(q, "ssh-userauth");
    }));
    // Accepting "ssh-userauth" starts the authenticator and moves both directions to their
    // service-started states.
    EXPECT_TRUE(client.auth.started);
    EXPECT_EQ(client.ts.inState, SSH::IN_SERVICE_STARTED);
    EXPECT_EQ(client.ts.outState, SSH::OUT_SERVICE_STARTED);
    EXPECT_TRUE(client.ts.serviceStarted);
}

TEST(SshKexDispatch, ClientStartsWithTheNegotiatedMethod)
{
    {
        Client client;
        const std::vector<Bytes> sent = client.StartExchange("diffie-hellman-group14-sha1");
        // KEXINIT (20) is sent first, then KEXDH_INIT (30) for the fixed group.
        ASSERT_EQ(sent.size(), 2u); // KEXINIT, KEXDH_INIT
        EXPECT_EQ(sent[0][0], 20);
        EXPECT_EQ(sent[1][0], 30);
        CryptoPP::ByteQueue q;
        // Skips the message number byte, then reads e as an mpint.
        q.Put(sent[1].data() + 1, sent[1].size() - 1);
        CryptoPP::Integer e;
        GetSshMpint(q, e);
        // e must exceed 1 and fit in 2048 bits, the size of the group 14 modulus.
        EXPECT_LE(e.BitCount(), 2048u);
        EXPECT_GT(e, CryptoPP::Integer::One());
        EXPECT_EQ(client.ts.inState, SSH::DOING_IN_KEX);
        EXPECT_EQ(client.ts.outState, SSH::DOING_OUT_KEX);
        // The KEXINIT we sent is the payload the exchange hash uses.
        EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), client.ts.ourKexInitPayload);
    }
    {
        Client client;
        const std::vector<Bytes> sent = client.StartExchange("diffie-hellman-group-exchange-sha1");
        ASSERT_EQ(sent.size(), 2u);
        // The group exchange request (34) carries three big-endian uint32 values, 0x400, 0x800 and
        // 0x2000: a minimum of 1024, a preferred 2048 and a maximum of 8192 bits.
        EXPECT_EQ(sent[1], (Bytes{34, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0x20, 0}));
    }
}

// A server reply (31) with the given host key blob, f and signature blob.
Bytes KexReply(const Bytes& hostKey, const CryptoPP::Integer& f, const Bytes& signature)
{
    return Encode([&](auto& q) {
        q.Put(31);
        // The host key and signature go out as length-prefixed strings and f as an mpint, in the
        // order the client parses them.
        PutSshString(q, hostKey.data(), hostKey.size());
        PutSshMpint(q, f);
        PutSshString(q, signature.data(), signature.size());
    });
}

// Makes a fresh 1024-bit RSA key and returns only its public blob in ssh-rsa order: name, e, then
// n. The private half is dropped, so no reply can carry a signature that verifies.
Bytes RsaHostKey(CryptoPP::RandomNumberGenerator& rng)
{
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, 1024);
    return Encode([&](auto& q) {
        PutSshString(q, "ssh-rsa");
        PutSshMpint(q, key.GetPublicExponent());
        PutSshMpint(q, key.GetModulus());
    });
}

TEST(SshKexDispatch, BadServerRepliesEndWithTheirReasons)
{
    CryptoPP::AutoSeededRandomPool rng;
    const Bytes rsaKey = RsaHostKey(rng);
    const Bytes dssKey = Encode([](auto& q) { PutSshString(q, "ssh-dss"); });
    const CryptoPP::Integer p = SSH::DhGroup14().p;
    // 2 raised to a random 256-bit exponent mod p gives a value inside the DH range, so checks
    // that come after the range check can be reached.
    const CryptoPP::Integer goodF = a_exp_b_mod_c(CryptoPP::Integer::Two(), CryptoPP::Integer(rng, 256), p);
    // 128 bytes is the length of a signature under a 1024-bit RSA key, but the content is
    // arbitrary, so it fails verification.
    const Bytes badSignature = Encode([](auto& q) {
        PutSshString(q, "ssh-rsa");
        PutSshString(q, std::string(128, '\x01'));
    });
    struct Case {
        const char* what;
        Bytes reply;
        bool refuseKey;
        uint32_t reason;
        std::string text;
    };
    // All three bad-key and bad-f cases also carry the bad signature, yet report their own reason.
    // So the host key algorithm, host key acceptance and the range of f are checked before the
    // signature. Rejected f values are 0, 1, p-1 and p+5.
    const std::vector<Case> cases = {
        {"host key of another algorithm", KexReply(dssKey, goodF, badSignature), false, 2, "invalid host key algorithm"},
        {"host key refused", KexReply(rsaKey, goodF, badSignature), true, 9, "host key verification failed"},
        {"f of 1", KexReply(rsaKey, CryptoPP::Integer::One(), badSignature), false, 3, "invalid DH value"},
        {"f of p-1", KexReply(rsaKey, p - 1, badSignature), false, 3, "invalid DH value"},
        {"f of 0", KexReply(rsaKey, CryptoPP::Integer::Zero(), badSignature), false, 3, "invalid DH value"},
        {"f above p", KexReply(rsaKey, p + 5, badSignature), false, 3, "invalid DH value"},
        {"signature that does not verify", KexReply(rsaKey, goodF, badSignature), false, 9, "signature check failed"},
        {"signature blob of another kind", KexReply(rsaKey, goodF, Encode([](auto& q) { PutSshString(q, "x"); })), false, 9,
         "signature check failed"},
        {"wrong message number", Bytes{33, 0}, false, 2, "unexpected message number 33, should be 31"},
        {"reply cut short", Bytes{31, 0, 0, 1}, false, 2, "unexpected end of packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.manager.acceptKey = !c.refuseKey;
        // Each case starts a new exchange, so the reply meets a client that expects message 31.
        client.StartExchange("diffie-hellman-group14-sha1");
        const auto [reason, text] = DisconnectOf([&] { client.Feed(c.reply); });
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(text, c.text);
    }
}

TEST(SshKexDispatch, ProposedGroupsAreValidated)
{
    struct Case {
        const char* what;
        CryptoPP::Integer p, g;
        bool valid;
    };
    const CryptoPP::Integer p14 = SSH::DhGroup14().p;
    const std::vector<Case> cases = {
        {"group 14 with generator 2", p14, 2, true},
        {"group 14 with generator 5", p14, 5, true},
        {"group 1 (1024 bits)", SSH::DhGroup1().p, 2, true},
        {"composite modulus", p14 - 2, 2, false},
        {"even modulus", p14 + 1, 2, false},
        {"generator 1", p14, 1, false},
        {"generator p-1", p14, p14 - 1, false},
        {"modulus below the minimum size", CryptoPP::Integer("0xF7E75FDC469067FFDC4E847C51F452DF"
                                            "2C4E3C9F9D7D57F4D2B5CF0FE5AAA5C8A1BE2A4E9D3E10E1D0C9B2CB0F4E6F7FBD9EC1E1F3D5C7E9A2B4D6F8C0E2A3D"),
         2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 1024 and 8192 are the size bounds in bits. The 1024-bit group 1 still passes, so the
        // lower bound is inclusive.
        EXPECT_EQ(SSH::ValidateProposedGroup(c.p, c.g, 1024, 8192), c.valid);
    }

    // Through the handler: an invalid group in SSH_MSG_KEX_DH_GEX_GROUP ends with reason 3.
    Client client;
    client.StartExchange("diffie-hellman-group-exchange-sha1");
    const auto [reason, text] = DisconnectOf([&] {
        client.Feed(Encode([&](auto& q) {
            // In group exchange, number 31 carries the server's proposed group, p then g. Here
            // p14-2 fails validation and the client disconnects with reason 3.
            q.Put(31);
            PutSshMpint(q, p14 - 2);
            PutSshMpint(q, CryptoPP::Integer::Two());
        }));
    });
    EXPECT_EQ(reason, 3u);
    EXPECT_EQ(text, "server-proposed DH group parameters did not validate");

    // A valid one is taken and answered with SSH_MSG_KEX_DH_GEX_INIT.
    Client good;
    good.StartExchange("diffie-hellman-group-exchange-sha1");
    good.Feed(Encode([&](auto& q) {
        q.Put(31);
        PutSshMpint(q, p14);
        PutSshMpint(q, CryptoPP::Integer(5L));
    }));
    const std::vector<Bytes> sent = good.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // 32 is the group exchange init, carrying our e for the group just taken.
    EXPECT_EQ(sent[0][0], 32);
}

TEST(SshKexDispatch, WrongGuessedKexPacketIsDropped)
{
    Client client;
    client.manager.StartKeyExchange(false);
    client.FeedText(SSH::kVersionLineMessage, "SSH-2.0-Crafted_1.0\r\n");
    // Builds the server KEXINIT by hand because it needs two kex methods and firstKexPacketFollows
    // set, which StartExchange does not provide.
    SSH::KexInitPacket server = client.ts.ourKexInit;
    server.lists[SSH::KexInitPacket::KEX_ALGORITHMS] = "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1";
    server.firstKexPacketFollows = true;
    client.Feed(Encode([&](auto& q) { SSH::WriteKexInit(q, server); }));
    // Discards our own output so it does not mix with later checks.
    client.Sent();
    // The guessed packet (a bogus reply) is dropped unread; the next one is processed.
    EXPECT_NO_THROW(client.Feed({31, 0xFF}));
    // The same bytes are parsed this time. 0xFF alone is not a complete string length, so the read
    // fails.
    EXPECT_THROW(client.Feed({31, 0xFF}), SSH::CauseToDisconnect);
}

} // namespace
