// corvane-test: sanitize
// KEXINIT messages, configured algorithm lists, negotiation by the client's order, and taking
// derived keys into use in matching directions on both ends.
#include "sshlib/ssh_packet.h"
#include "sshlib/ssh_transport_state.h"
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/hmac.h>
#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using P = SSH::KexInitPacket;

// Moves everything currently retrievable from q into a vector, leaving q empty; an empty queue
// gives an empty vector.
Bytes Drain(CryptoPP::BufferedTransformation& q)
{
    Bytes out(size_t(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// Runs f and expects a CauseToDisconnect with language tag "en", returning its reason and
// description; if f returns normally it records a failure and gives {0, ""}. Other exception types
// propagate.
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

// A key-exchange handler that only names its methods; the tests drive the transport state directly.
class FakeKex : public SSH::KexHandler {
public:
    // side is what GetProtocolSide reports; by default the handler counts as usable for a later
    // exchange and as needing a host key.
    FakeKex(std::string methods, int side, bool reExchange = true, bool withoutHostKey = false)
        : m_methods(std::move(methods)), m_side(side), m_reExchange(reExchange), m_withoutHostKey(withoutHostKey)
    {
    }
    std::string GetMethodList() const override { return m_methods; }
    int GetProtocolSide() const override { return m_side; }
    bool UsableForReExchange() const override { return m_reExchange; }
    bool WorksWithoutHostKey() const override { return m_withoutHostKey; }
    void SendKexStart(CryptoPP::BufferedTransformation&) override {}
    // Every packet is reported as handled without being read.
    bool ProcessKexPacket(CryptoPP::BufferedTransformation&, CryptoPP::BufferedTransformation&) override { return true; }
    CryptoPP::HashTransformation& GetHash() override { return m_hash; }

private:
    std::string m_methods;
    int m_side;
    bool m_reExchange, m_withoutHostKey;
    // GetHash hands out this SHA-1 object, so any hashing done through the handler uses SHA-1.
    CryptoPP::SHA1 m_hash;
};

// This becomes the offered key-exchange list verbatim, because the fixture registers only one
// handler and it returns this list.
const char* const kDhMethods = "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1";

struct ClientFixture {
    CryptoPP::AutoSeededRandomPool rng;
    // Declared after rng, so members initialise in order and the pool exists when ts is
    // constructed with it.
    SSH::TransportState ts{rng};
    FakeKex kex{kDhMethods, SSH_SIDE_CLIENT};
    ClientFixture()
    {
        ts.AddKexHandler(&kex);
        // The KEXINIT is built after the handler is added, because the key-exchange list comes
        // from registered handlers.
        ts.ourKexInit = ts.BuildKexInit();
    }
};

TEST(SshKexInit, OurKexInitOffersTheDefaultListsInOrder)
{
    ClientFixture f;
    const P& k = f.ts.ourKexInit;
    EXPECT_EQ(k.lists[P::KEX_ALGORITHMS], kDhMethods);
    EXPECT_EQ(k.lists[P::SERVER_HOST_KEY_ALGORITHMS], "ssh-rsa,ssh-dss");
    const std::string ciphers =
        "aes256-cbc,twofish256-cbc,twofish-cbc,aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour,cast128-cbc";
    EXPECT_EQ(k.lists[P::ENCRYPTION_C2S], ciphers);
    EXPECT_EQ(k.lists[P::ENCRYPTION_S2C], ciphers);
    EXPECT_EQ(k.lists[P::MAC_C2S], "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96");
    EXPECT_EQ(k.lists[P::MAC_S2C], "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96");
    EXPECT_EQ(k.lists[P::COMPRESSION_C2S], "zlib,none");
    EXPECT_EQ(k.lists[P::COMPRESSION_S2C], "zlib,none");
    EXPECT_EQ(k.lists[P::LANGUAGES_C2S], "");
    EXPECT_EQ(k.lists[P::LANGUAGES_S2C], "");
    EXPECT_FALSE(k.firstKexPacketFollows);
    // A second build has a different cookie, so each BuildKexInit draws a fresh cookie from the
    // random pool.
    EXPECT_NE(f.ts.BuildKexInit().cookie, k.cookie);
}

TEST(SshKexInit, WireFormIsReadBackFieldByField)
{
    ClientFixture f;
    P sent = f.ts.ourKexInit;
    sent.firstKexPacketFollows = true;
    CryptoPP::ByteQueue q;
    SSH::WriteKexInit(q, sent);
    const Bytes wire = Drain(q);
    // ASSERT stops the test if the message number is not 20, before the tail is inspected.
    ASSERT_EQ(wire[0], 20);
    // The last five bytes: the flag, then the reserved uint32 0.
    EXPECT_EQ(Bytes(wire.end() - 5, wire.end()), (Bytes{1, 0, 0, 0, 0}));

    Bytes withReserved = wire;
    withReserved.back() = 7; // a non-zero reserved field is ignored
    CryptoPP::ByteQueue in;
    in.Put(withReserved.data(), withReserved.size());
    P back;
    SSH::ReadKexInit(in, back);
    EXPECT_EQ(back.cookie, sent.cookie);
    EXPECT_EQ(back.lists, sent.lists);
    EXPECT_TRUE(back.firstKexPacketFollows);
    // The reader must consume the whole message, reserved field included.
    EXPECT_EQ(in.MaxRetrievable(), 0u);

    // Truncations at 0 bytes, 10 bytes and one byte short of the end each must raise reason 2 with
    // the end-of-packet text; a fresh queue is filled for every cut.
    for (size_t cut : {size_t(0), size_t(10), wire.size() - 1}) {
        CryptoPP::ByteQueue shortIn;
        shortIn.Put(wire.data(), cut);
        const auto [reason, text] = DisconnectOf([&] { SSH::ReadKexInit(shortIn, back); });
        EXPECT_EQ(reason, 2u);
        EXPECT_EQ(text, "unexpected end of packet");
    }
    Bytes wrongNumber = wire;
    // Replacing 20 with 21 must produce an error that names both numbers.
    wrongNumber[0] = 21;
    CryptoPP::ByteQueue wrongIn;
    wrongIn.Put(wrongNumber.data(), wrongNumber.size());
    EXPECT_EQ(DisconnectOf([&] { SSH::ReadKexInit(wrongIn, back); }).second, "unexpected message number 21, should be 20");
}

TEST(SshKexInit, MethodListMergesHandlersAndHonoursReExchange)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    // first offers "a,b"; onlyOnce offers "b,c" but is not usable for re-exchange; noHostKey
    // offers "d" and works without a host key.
    FakeKex first("a,b", SSH_SIDE_CLIENT), onlyOnce("b,c", SSH_SIDE_CLIENT, false), noHostKey("d", SSH_SIDE_CLIENT, true, true);
    ts.AddKexHandler(&first);
    ts.AddKexHandler(&onlyOnce);
    // Merging keeps first-seen order and drops duplicates: "a,b" from first, then only "c" from
    // "b,c".
    EXPECT_EQ(ts.BuildKexMethodList(), "a,b,c");
    EXPECT_EQ(ts.BuildKexInit().lists[P::SERVER_HOST_KEY_ALGORITHMS], "ssh-rsa,ssh-dss");
    // Once kexCount is 2, onlyOnce's names drop out and "c" disappears, leaving "a,b".
    ts.kexCount = 2;
    EXPECT_EQ(ts.BuildKexMethodList(), "a,b");
    ts.AddKexHandler(&noHostKey);
    // Registering a handler that works without a host key appends "null" to the host-key list.
    EXPECT_EQ(ts.BuildKexInit().lists[P::SERVER_HOST_KEY_ALGORITHMS], "ssh-rsa,ssh-dss,null");
}

TEST(SshKexInit, SettersAcceptOnlySupportedNames)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    struct Case {
        std::function<void(const std::string&)> set;
        std::string list;
        bool ok;
    };
    // Each lambda binds one setter, so one table can mix all three.
    auto ciphers = [&](const std::string& l) { ts.SetEncryptionAlgorithms(l); };
    auto macs = [&](const std::string& l) { ts.SetMacAlgorithms(l); };
    auto compression = [&](const std::string& l) { ts.SetCompressionAlgorithms(l); };
    // A list is accepted only when every name is supported and no piece is empty: "" and the
    // trailing comma fail, as do names outside the supported sets.
    const std::vector<Case> cases = {
        {ciphers, "aes128-cbc", true},       {ciphers, "none", true},          {ciphers, "aes128-ctr", false},
        {ciphers, "", false},                {ciphers, "aes128-cbc,", false},  {macs, "none", true},
        {macs, "hmac-sha1,hmac-md5-96", true}, {macs, "hmac-sha1,hmac-sha2-256", false}, {compression, "none", true},
        {compression, "zlib@openssh.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        if (c.ok) {
            EXPECT_NO_THROW(c.set(c.list));
            continue;
        }
        try {
            c.set(c.list);
            // Reached only if the setter returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const CryptoPP::InvalidArgument& e) {
            EXPECT_EQ(e.GetWhat(), "KexInitPacket::SetEncryptionAlgorithms(): invalid algorithm list");
        }
    }
    // The rejected MAC list did not replace the last accepted one, and the next KEXINIT carries
    // the accepted list.
    EXPECT_EQ(ts.MacAlgorithms(), "hmac-sha1,hmac-md5-96");
    EXPECT_EQ(ts.BuildKexInit().lists[P::MAC_S2C], "hmac-sha1,hmac-md5-96");
}

TEST(SshNegotiation, ClientOrderDecidesAndEachFailureHasItsText)
{
    struct Case {
        P::List list;
        std::string serverList;
        std::string expect; // the negotiated name, or the failure text
        bool fails;
    };
    // The client's order decides: our cipher list has aes128-cbc before 3des-cbc, so the server
    // list "3des-cbc,aes128-cbc" yields aes128-cbc; likewise hmac-md5 precedes hmac-md5-96 and
    // zlib precedes none. Each failure uses reason 3 and names the list that had no common entry.
    const std::vector<Case> cases = {
        {P::ENCRYPTION_C2S, "3des-cbc,aes128-cbc", "aes128-cbc", false},
        {P::MAC_S2C, "hmac-md5-96,hmac-md5", "hmac-md5", false},
        {P::COMPRESSION_C2S, "none,zlib", "zlib", false},
        {P::KEX_ALGORITHMS, "ecdh-sha2-nistp256,curve25519-sha256", "failed to negotiate key exchange algorithm", true},
        {P::SERVER_HOST_KEY_ALGORITHMS, "ssh-ed25519", "failed to negotiate host key algorithm", true},
        {P::ENCRYPTION_C2S, "aes128-ctr", "failed to negotiate client to server encryption algorithm", true},
        {P::ENCRYPTION_S2C, "chacha20-poly1305@openssh.com", "failed to negotiate server to client encryption algorithm", true},
        {P::MAC_C2S, "hmac-sha2-256", "failed to negotiate client to server MAC algorithm", true},
        {P::MAC_S2C, "", "failed to negotiate server to client MAC algorithm", true},
        {P::COMPRESSION_C2S, "zlib@openssh.com", "failed to negotiate client to server compression algorithm", true},
        {P::COMPRESSION_S2C, "bzip2", "failed to negotiate server to client compression algorithm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverList);
        ClientFixture f;
        // The peer starts as a copy of our offer, so only the list under test differs.
        f.ts.peerKexInit = f.ts.ourKexInit;
        f.ts.peerKexInit.lists[c.list] = c.serverList;
        // Both flags are set first so the later check that success clears them is meaningful.
        f.ts.peerKexInitReceived = f.ts.ourKexInitSent = true;
        if (c.fails) {
            const auto [reason, text] = DisconnectOf([&] { f.ts.NegotiateAlgorithms(); });
            EXPECT_EQ(reason, 3u);
            EXPECT_EQ(text, c.expect);
            continue;
        }
        const SSH::NegotiatedAlgorithms n = f.ts.NegotiateAlgorithms();
        // Picks the negotiated field that matches the list of each of the three success cases.
        const std::string got = c.list == P::ENCRYPTION_C2S ? n.cipherC2S : c.list == P::MAC_S2C ? n.macS2C : n.compressionC2S;
        EXPECT_EQ(got, c.expect);
        // Success must also select the handler that offers the negotiated method and link that
        // handler back to this transport state.
        EXPECT_EQ(f.ts.chosenKexHandler, &f.kex);
        EXPECT_EQ(f.kex.GetTransportState(), &f.ts);
        EXPECT_FALSE(f.ts.peerKexInitReceived);
        EXPECT_FALSE(f.ts.ourKexInitSent);
    }
}

TEST(SshNegotiation, MethodWithoutHandlerIsRefused)
{
    ClientFixture f;
    // Both sides name the same method, but no registered handler offers it, so negotiation fails
    // with reason 3 despite the match.
    f.ts.ourKexInit.lists[P::KEX_ALGORITHMS] = "diffie-hellman-group18-sha512";
    f.ts.peerKexInit = f.ts.ourKexInit;
    const auto [reason, text] = DisconnectOf([&] { f.ts.NegotiateAlgorithms(); });
    EXPECT_EQ(reason, 3u);
    EXPECT_EQ(text, "a kex handler for the negotiated key exchange method could not be found");
}

TEST(SshNegotiation, PeerGuessCountsOnlyWhenFirstNamesAgree)
{
    struct Case {
        std::string kex, hostKeys, ciphers;
        bool right;
    };
    // The first two cases differ only in which key-exchange name comes first, and the third puts
    // ssh-dss first; both count as wrong. Case 1 shows the cipher list need not start with our
    // first cipher, while case 4, with no cipher in common, is also judged wrong.
    const std::vector<Case> cases = {
        {"diffie-hellman-group14-sha1,diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", true},
        {"diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", "ssh-rsa", "aes128-cbc", false},
        {"diffie-hellman-group14-sha1", "ssh-dss,ssh-rsa", "aes128-cbc", false},
        {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kex + " / " + c.hostKeys + " / " + c.ciphers);
        ClientFixture f;
        f.ts.peerKexInit = f.ts.ourKexInit;
        f.ts.peerKexInit.lists[P::KEX_ALGORITHMS] = c.kex;
        f.ts.peerKexInit.lists[P::SERVER_HOST_KEY_ALGORITHMS] = c.hostKeys;
        f.ts.peerKexInit.lists[P::ENCRYPTION_S2C] = c.ciphers;
        f.ts.peerKexInit.firstKexPacketFollows = true;
        EXPECT_EQ(f.ts.PeerKexGuessIsRight(), c.right);
    }
}

TEST(SshProtocolSide, IsFixedByTheFirstSetting)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    // The first call fixes the side at 1; repeating the same value is accepted, and a different
    // value throws and leaves the side unchanged.
    ts.SetProtocolSide(1);
    EXPECT_NO_THROW(ts.SetProtocolSide(1));
    try {
        ts.SetProtocolSide(2);
        ADD_FAILURE() << "accepted";
    } catch (const CryptoPP::InvalidArgument& e) {
        EXPECT_EQ(e.GetWhat(), "Operation conflicts with previous operations determining protocol side");
    }
    EXPECT_EQ(ts.protocolSide, 1);
}

TEST(SshTransportSettled, OnlyAfterKeysAndBeforeTheNextExchange)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    // Sweeps inState 0..7 and outState 0..5, 48 pairs in all; only 6 are expected to be settled:
    // inState 4, 5 or 6 together with outState 3 or 4.
    for (int in = 0; in <= 7; ++in) {
        for (int out = 0; out <= 5; ++out) {
            ts.inState = in;
            ts.outState = out;
            EXPECT_EQ(ts.IsTransportSettled(), in >= 4 && in <= 6 && (out == 3 || out == 4)) << in << "/" << out;
        }
    }
}

// Both ends of one connection after a key exchange: same K, H and session identifier.
struct KeyedPair {
    CryptoPP::AutoSeededRandomPool rng;
    // Both ends draw from one random pool.
    SSH::TransportState client{rng}, server{rng};
    FakeKex clientKex{kDhMethods, SSH_SIDE_CLIENT}, serverKex{kDhMethods, SSH_SIDE_SERVER};

    KeyedPair(const std::string& cipher, const std::string& mac, const std::string& compression)
    {
        client.AddKexHandler(&clientKex);
        server.AddKexHandler(&serverKex);
        // Only the server is given a signer list, here ssh-rsa alone.
        server.signerAlgorithms = {"ssh-rsa"};
        // The client narrows each list to the one algorithm under test while the server offers
        // everything supported, so negotiation by the client's order must pick exactly the tested
        // names.
        client.SetEncryptionAlgorithms(cipher);
        client.SetMacAlgorithms(mac);
        client.SetCompressionAlgorithms(compression);
        server.SetEncryptionAlgorithms(SSH::SupportedCipherList);
        server.SetMacAlgorithms(SSH::SupportedMacList);
        client.ourKexInit = client.BuildKexInit();
        server.ourKexInit = server.BuildKexInit();
        // Each end takes the other's offer as its peer KEXINIT directly, with no wire transfer.
        client.peerKexInit = server.ourKexInit;
        server.peerKexInit = client.ourKexInit;
        client.NegotiateAlgorithms();
        server.NegotiateAlgorithms();
        // H is 20 random bytes, the SHA-1 digest length, and K a random 1024-bit integer; both
        // ends get the same values, with sessionId equal to H.
        CryptoPP::SecByteBlock h(20);
        rng.GenerateBlock(h, h.size());
        const CryptoPP::Integer k(rng, 1024);
        for (SSH::TransportState* ts : {&client, &server}) {
            ts->K = k;
            ts->H = h;
            ts->sessionId = h;
        }
        // Each end takes both key sets into use, after which both states are moved to the
        // service-started values.
        client.TakeOutgoingKeysIntoUse();
        client.TakeIncomingKeysIntoUse();
        server.TakeOutgoingKeysIntoUse();
        server.TakeIncomingKeysIntoUse();
        for (SSH::TransportState* ts : {&client, &server}) {
            ts->outState = SSH::OUT_SERVICE_STARTED;
            ts->inState = SSH::IN_SERVICE_STARTED;
        }
    }
};

// Sends messages from one end's encoder to the other end's decoder.
std::vector<Bytes> Exchange(SSH::TransportState& from, SSH::TransportState& to, const std::vector<Bytes>& messages)
{
    // Encoded packets collect in wire, and decoded messages arrive in received, one per
    // MessageEnd.
    CryptoPP::ByteQueue* wire = new CryptoPP::ByteQueue;
    CryptoPP::MessageQueue* received = new CryptoPP::MessageQueue;
    SSH::PacketEncoder encoder(from, wire);
    SSH::PacketDecoder decoder(to, received);
    for (const Bytes& m : messages) {
        encoder.Put(m.data(), m.size());
        // MessageEnd closes the message, so each entry in messages is sent separately.
        encoder.MessageEnd();
    }
    // All packets reach the decoder in one transfer after every message is encoded, so the decoder
    // must split several packets out of one stream.
    wire->TransferAllTo(decoder);
    std::vector<Bytes> out;
    // Drain takes the current message's bytes, and GetNextMessage then moves on to the next one.
    while (received->NumberOfMessages() != 0) {
        out.push_back(Drain(*received));
        received->GetNextMessage();
    }
    return out;
}

TEST(SshKeysInUse, DerivedKeysMatchAcrossTheTwoEndsInBothDirections)
{
    // The 5000-byte message spans many cipher blocks and feeds zlib repetitive data; the one-byte
    // message checks the smallest payload.
    const std::vector<Bytes> messages = {{94, 1, 2, 3}, Bytes(5000, 'q'), {2}};
    // Every pairing of these ciphers and MACs, none included, is checked in both directions, each
    // with a fresh pair.
    for (const char* cipher : {"aes256-cbc", "twofish-cbc", "3des-cbc", "arcfour", "cast128-cbc", "none"}) {
        for (const char* mac : {"hmac-sha1", "hmac-md5-96", "none"}) {
            SCOPED_TRACE(std::string(cipher) + " " + mac);
            KeyedPair pair(cipher, mac, "zlib");
            EXPECT_EQ(pair.client.outCipher->Name(), cipher);
            EXPECT_EQ(pair.server.inCipher->Name(), cipher);
            EXPECT_EQ(Exchange(pair.client, pair.server, messages), messages);
            EXPECT_EQ(Exchange(pair.server, pair.client, messages), messages);
        }
    }
}

TEST(SshKeysInUse, DirectionsUseDifferentKeys)
{
    // The client's outgoing keys must not decrypt what the server sends: each direction has its own.
    KeyedPair pair("aes128-cbc", "hmac-sha1", "none");
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState eavesdropper(rng);
    eavesdropper.inState = SSH::IN_SERVICE_STARTED;
    CryptoPP::SHA1 sha;
    // The eavesdropper builds client-to-server cipher and MAC from the client's own K, H and
    // session id, then receives server-to-client traffic; decoding must end in a disconnect.
    SSH::Cipher::Create(pair.client.sessionId, pair.client.H, sha, *eavesdropper.inCipher, "aes128-cbc", pair.client.K,
                        SSH::CLIENT_TO_SERVER, true);
    SSH::Mac::Create(pair.client.sessionId, pair.client.H, *eavesdropper.inMac, "hmac-sha1", sha, pair.client.K,
                     SSH::CLIENT_TO_SERVER, false, SshVersionInfo());
    EXPECT_THROW(Exchange(pair.server, eavesdropper, {{94, 1, 2, 3}}), SSH::CauseToDisconnect);
}

TEST(SshKeysInUse, OldPeersGetSixteenByteHmacSha1Keys)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::SecByteBlock h(20);
    rng.GenerateBlock(h, h.size());
    const CryptoPP::Integer k(rng, 512);
    SshVersionInfo oldPeer;
    oldPeer.softwareVersion = "2.1.0";
    oldPeer.comments = "SSH Secure Shell (non-commercial)";
    for (const SshVersionInfo& peer : {SshVersionInfo(), oldPeer}) {
        // The expected HMAC key length for each peer follows what PeerNeedsShortHmacKeys reports
        // for that peer's version info.
        const bool shortKeys = PeerNeedsShortHmacKeys(peer);
        CryptoPP::ByteQueue* out = new CryptoPP::ByteQueue;
        SSH::Mac mac(out);
        CryptoPP::SHA1 sha;
        SSH::Mac::Create(h, h, mac, "hmac-sha1", sha, k, SSH::CLIENT_TO_SERVER, true, peer);
        const Bytes data = {1, 2, 3};
        mac.Put(data.data(), data.size());
        mac.MessageEnd();
        const Bytes got = Drain(*out);
        EXPECT_EQ(got.size(), 20u); // the MAC itself stays 20 bytes

        // 'E' is the SSH derivation letter for the client-to-server integrity key, matching
        // CLIENT_TO_SERVER above.
        const CryptoPP::SecByteBlock key = SSH::DeriveSessionKey(h, h, sha, k, 'E', 20);
        // The reference HMAC uses the first 16 of the 20 derived key bytes for peers that need
        // short keys and all 20 otherwise; its output is 20 bytes either way.
        CryptoPP::HMAC<CryptoPP::SHA1> reference(key.data(), shortKeys ? 16 : 20);
        Bytes expected(20);
        reference.CalculateDigest(expected.data(), data.data(), data.size());
        EXPECT_EQ(got, expected) << (shortKeys ? "short keys" : "full keys");
    }
}

TEST(SshKeysInUse, UnknownNamesAreRefusedByTheFactories)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    CryptoPP::SHA1 sha;
    const CryptoPP::SecByteBlock h(20);
    struct Case {
        std::function<void()> create;
        const char* text;
    };
    // Each factory gets a name outside its supported set and must throw InvalidArgument carrying
    // its own text.
    const std::vector<Case> cases = {
        {[&] { SSH::Cipher::Create(h, h, sha, *ts.outCipher, "aes128-ctr", CryptoPP::Integer::One(), 1, false); },
         "SSH::Cipher: unsupported cipher type"},
        {[&] { SSH::Mac::Create(h, h, *ts.outMac, "hmac-sha2-256", sha, CryptoPP::Integer::One(), 1, true, SshVersionInfo()); },
         "SSH::Mac: unsupported MAC algorithm"},
        {[&] { SSH::Compressor::Create("zlib@openssh.com", *ts.outCompressor, true); },
         "SSH::Compressor: unsupported compression algorithm"},
    };
    for (const Case& c : cases) {
        try {
            c.create();
            ADD_FAILURE() << c.text;
        } catch (const CryptoPP::InvalidArgument& e) {
            EXPECT_EQ(e.GetWhat(), c.text);
        }
    }
}

} // namespace
