// corvane-test: sanitize
// Binary packet protocol: encoder to decoder loopback for every algorithm combination, framing and
// padding rules, malformed packets and identification lines.
#include "sshlib/ssh_packet.h"
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Splits a comma list; the substr length comma - start with comma == npos takes the rest of the
// text. "a,b" gives "a" and "b"; an empty list gives one empty name, and a trailing comma an empty
// last name.
std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return names;
        start = comma + 1;
    }
}

// Seeded generators make every run produce the same bytes, so a failure repeats.
Bytes RandomBytes(std::mt19937& gen, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

// For a MessageQueue, MaxRetrievable covers only the current message, which is why Received and
// Lines call GetNextMessage after each Drain.
Bytes Drain(CryptoPP::BufferedTransformation& q)
{
    Bytes out(size_t(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// One direction of a connection: our encoder on one transport state, the peer's decoder on another,
// with the same algorithms and keys on both.
struct Link {
    // Members are built in declaration order: the random pool before both states, the states and
    // queues before the encoder and decoder that use them. The queues are handed over as
    // attachments and are not deleted here.
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState sender{rng};
    SSH::TransportState receiver{rng};
    CryptoPP::ByteQueue* wire = new CryptoPP::ByteQueue;
    CryptoPP::MessageQueue* received = new CryptoPP::MessageQueue;
    SSH::PacketEncoder encoder{sender, wire};
    SSH::PacketDecoder decoder{receiver, received};

    // Both sides are moved past identification, so the encoder frames binary packets and the
    // decoder reads packets instead of passing text lines on.
    Link()
    {
        sender.outState = SSH::VERSION_SENT;
        receiver.inState = SSH::VERSION_RECEIVED;
    }

    Bytes key, iv, macKey;

    // Both sides get the same key, IV and MAC key; the last flag of SetCipher and SetMac picks the
    // direction. The 32, 16 and 20 byte buffers are sizes to draw from; the MAC gets only the key
    // length KeyLength reports for it.
    void Use(const std::string& cipher, const std::string& mac, const std::string& compression, std::mt19937& gen)
    {
        key = RandomBytes(gen, 32);
        iv = RandomBytes(gen, 16);
        macKey = RandomBytes(gen, 20);
        sender.outCipher->SetCipher(cipher, key.data(), key.size(), iv.data(), iv.size(), false);
        receiver.inCipher->SetCipher(cipher, key.data(), key.size(), iv.data(), iv.size(), true);
        size_t macKeyLength = 0;
        // A failed ASSERT here returns only from Use, not from the test; the caller continues with
        // the MAC unset.
        ASSERT_TRUE(SSH::Mac::KeyLength(mac, false, macKeyLength));
        sender.outMac->SetMac(mac, macKey.data(), macKeyLength, true);
        receiver.inMac->SetMac(mac, macKey.data(), macKeyLength, false);
        SSH::Compressor::Create(compression, *sender.outCompressor, true);
        SSH::Compressor::Create(compression, *receiver.inCompressor, false);
    }

    // One Send is one SSH packet: MessageEnd closes the packet and advances the sender's sequence
    // number.
    void Send(const Bytes& message)
    {
        encoder.Put(message.data(), message.size());
        encoder.MessageEnd();
    }

    // Feeds everything on the wire to the decoder in pieces whose sizes come from `piece`.
    void Deliver(const std::function<size_t()>& piece)
    {
        // Piece sizes are clamped to the bytes left, so a generator returning 3000 still ends
        // exactly at the last byte.
        const Bytes bytes = Drain(*wire);
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(piece(), bytes.size() - at);
            decoder.Put(bytes.data() + at, n);
            at += n;
        }
    }

    std::vector<Bytes> Received()
    {
        std::vector<Bytes> messages;
        while (received->NumberOfMessages() != 0) {
            messages.push_back(Drain(*received));
            received->GetNextMessage();
        }
        return messages;
    }
};

// Runs f and expects a CauseToDisconnect with the "en" tag, returning its reason and text; if f
// returns normally the test records a failure and gets {0, ""}.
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

TEST(SshPacketLoopback, EveryAlgorithmCombinationSurvivesAnyPieceSizes)
{
    std::mt19937 gen(12);
    // All cipher, MAC and compression names the library lists are combined, each on a fresh Link
    // with keys from one shared generator.
    for (const std::string& cipher : Split(SSH::SupportedCipherList)) {
        for (const std::string& mac : Split(SSH::SupportedMacList)) {
            for (const std::string& compression : Split(SSH::SupportedCompressionList)) {
                SCOPED_TRACE(cipher + " " + mac + " " + compression);
                Link link;
                link.Use(cipher, mac, compression, gen);
                std::vector<Bytes> sent;
                // Empty, tiny, block-sized and large messages, compressible and not.
                for (size_t size : {0, 1, 7, 8, 15, 16, 17, 100, 4000, 33000}) {
                    Bytes m = RandomBytes(gen, size);
                    // Only the 4000-byte message is made compressible (all 'z'); the others are
                    // random.
                    if (size == 4000)
                        std::fill(m.begin(), m.end(), uint8_t('z'));
                    sent.push_back(m);
                }
                // One byte at a time for the first half of the messages, random pieces for the rest.
                for (size_t i = 0; i < 5; ++i)
                    link.Send(sent[i]);
                // The first five packets are fed one byte at a time, so every header, length field
                // and MAC arrives split across puts.
                link.Deliver([] { return size_t(1); });
                for (size_t i = 5; i < sent.size(); ++i)
                    link.Send(sent[i]);
                link.Deliver([&] { return size_t(1 + gen() % 3000); });

                EXPECT_EQ(link.Received(), sent);
                // Both sequence numbers equal the packet count, and no partial packet is left in
                // the decoder.
                EXPECT_EQ(link.sender.outSequence, sent.size());
                EXPECT_EQ(link.receiver.inSequence, sent.size());
                EXPECT_EQ(link.decoder.BytesPending(), 0u);
            }
        }
    }
}

// The first packet uses no algorithms; each switch happens only after delivery, so every packet is
// decoded under the algorithms it was encoded with, and the sequence keeps counting to 4 across
// the changes.
TEST(SshPacketLoopback, AlgorithmsChangeBetweenPacketsWithoutLosingSequence)
{
    std::mt19937 gen(5);
    Link link;
    link.Send({1, 2, 3});
    link.Deliver([] { return size_t(2); });
    link.Use("aes128-cbc", "hmac-sha1", "zlib", gen);
    link.Send({4, 5});
    link.Send({6});
    link.Deliver([&] { return size_t(1 + gen() % 7); });
    link.Use("arcfour", "hmac-md5-96", "none", gen);
    link.Send({7});
    link.Deliver([] { return size_t(1000); });
    EXPECT_EQ(link.Received(), (std::vector<Bytes>{{1, 2, 3}, {4, 5}, {6}, {7}}));
    EXPECT_EQ(link.receiver.inSequence, 4u);
}

TEST(SshPacketFraming, PaddingFillsToTheBlockWithAtLeastFourBytes)
{
    struct Case {
        const char* cipher;
        size_t payload;
        size_t packetTotal;
        size_t padding;
    };
    // Worked cases: payload 1 gives 5 + 1 = 6 header and payload bytes, and 10 padding bytes make
    // 16. AES payload 8 gives 13, where 3 padding bytes would be under four, so it grows to 32
    // with 19. 3DES payload 3 gives 8, and a full 8-byte block of padding makes 16.
    const std::vector<Case> cases = {
        {"none", 1, 16, 10},      {"aes128-cbc", 1, 16, 10}, {"aes128-cbc", 7, 16, 4},
        {"aes128-cbc", 8, 32, 19}, {"3des-cbc", 3, 16, 8},   {"arcfour", 2, 16, 9},
        {"none", 12, 24, 7},      {"blowfish-cbc", 100, 112, 7},
    };
    std::mt19937 gen(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " payload " + std::to_string(c.payload));
        Link link;
        // No MAC is set, so the wire holds only the encrypted packet and its size is the total
        // from the table.
        const Bytes key(32, 1), iv(16, 2);
        link.sender.outCipher->SetCipher(c.cipher, key.data(), key.size(), iv.data(), iv.size(), false);
        link.Send(Bytes(c.payload, 0x41));
        // Read the length and padding fields back through the matching decryption.
        SSH::Cipher plain;
        CryptoPP::ByteQueue* out = new CryptoPP::ByteQueue;
        plain.Detach(out);
        plain.SetCipher(c.cipher, key.data(), key.size(), iv.data(), iv.size(), true);
        const Bytes wire = Drain(*link.wire);
        ASSERT_EQ(wire.size(), c.packetTotal);
        plain.Put(wire.data(), wire.size());
        const Bytes packet = Drain(*out);
        const uint32_t packetLength = (uint32_t(packet[0]) << 24) | (packet[1] << 16) | (packet[2] << 8) | packet[3];
        EXPECT_EQ(packetLength, c.packetTotal - 4);
        EXPECT_EQ(packet[4], c.padding);
    }
}

TEST(SshPacketFraming, MacCoversSequenceNumberAndIsAppendedInClear)
{
    // Two identical messages must produce different MACs because the sequence number differs.
    std::mt19937 gen(3);
    Link link;
    link.Use("none", "hmac-sha1", "none", gen);
    link.Send({9, 9, 9});
    const Bytes first = Drain(*link.wire);
    link.Send({9, 9, 9});
    const Bytes second = Drain(*link.wire);
    // Three payload bytes give 5 + 3 = 8, padded to 16, followed by the 20-byte hmac-sha1 MAC.
    ASSERT_EQ(first.size(), 16u + 20u);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_NE(Bytes(first.end() - 20, first.end()), Bytes(second.end() - 20, second.end()));
}

// Records the size of every put it gets (a socket sink sends as its buffer fills, so a packet split
// over two puts could leave in two sends).
class PutRecorder : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    // Records each non-empty put and discards the data; returning 0 tells Crypto++ that every byte
    // was taken.
    size_t Put2(const CryptoPP::byte*, size_t length, int, bool) override
    {
        if (length != 0)
            puts.push_back(length);
        return 0;
    }
    std::vector<size_t> puts;
};

TEST(SshPacketFraming, EachPacketLeavesInOnePutWithItsMac)
{
    struct Case {
        std::string cipher, mac;
        size_t message;   // payload bytes
        size_t wireSize;  // packet plus MAC
    };
    // 32777 bytes: a CHANNEL_DATA message that carries a full 32 KiB of data.
    const std::vector<Case> cases = {
        {"aes128-cbc", "hmac-sha1", 32777, 32800 + 20},
        {"aes256-cbc", "hmac-md5", 32777, 32800 + 16},
        {"aes128-cbc", "hmac-sha1", 100, 112 + 20},
        {"none", "none", 35849, 35864},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher + " " + c.mac + " " + std::to_string(c.message));
        std::mt19937 gen(11);
        CryptoPP::AutoSeededRandomPool rng;
        SSH::TransportState ts(rng);
        ts.outState = SSH::VERSION_SENT;
        auto* recorder = new PutRecorder;
        SSH::PacketEncoder encoder(ts, recorder);
        const Bytes key = RandomBytes(gen, 32), iv = RandomBytes(gen, 16), macKey = RandomBytes(gen, 20);
        ts.outCipher->SetCipher(c.cipher, key.data(), key.size(), iv.data(), iv.size(), false);
        size_t macKeyLength = 0;
        ASSERT_TRUE(SSH::Mac::KeyLength(c.mac, false, macKeyLength));
        ts.outMac->SetMac(c.mac, macKey.data(), macKeyLength, true);
        const Bytes message = RandomBytes(gen, c.message);
        // Two packets per case show that the second, encoded after the first changed the state,
        // also leaves in a single put.
        for (int i = 0; i < 2; ++i) {
            encoder.Put(message.data(), message.size());
            encoder.MessageEnd();
        }
        EXPECT_EQ(recorder->puts, (std::vector<size_t>{c.wireSize, c.wireSize}));
    }
}

TEST(SshPacketFraming, NonBlockingInputIsRefused)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    SSH::PacketEncoder encoder(ts, new CryptoPP::ByteQueue);
    SSH::PacketDecoder decoder(ts, new CryptoPP::ByteQueue);
    const CryptoPP::byte b = 1;
    // Put2 with blocking false must throw BlockingInputOnly on both sides.
    EXPECT_THROW(encoder.Put2(&b, 1, 0, false), CryptoPP::BufferedTransformation::BlockingInputOnly);
    EXPECT_THROW(decoder.Put2(&b, 1, 0, false), CryptoPP::BufferedTransformation::BlockingInputOnly);
}

// A plaintext packet (no cipher) built field by field.
Bytes RawPacket(uint32_t packetLength, uint8_t padding, size_t bodyBytes)
{
    // packet_length is written big-endian and followed by the padding-length byte. bodyBytes fills
    // the rest with 0x5A, so a consistent packet passes packetLength - 1 here.
    Bytes p = {uint8_t(packetLength >> 24), uint8_t(packetLength >> 16), uint8_t(packetLength >> 8),
               uint8_t(packetLength), padding};
    p.resize(5 + bodyBytes, 0x5A);
    return p;
}

TEST(SshPacketMalformed, EachFramingErrorGivesItsReasonAndText)
{
    struct Case {
        const char* what;
        const char* cipher;
        const char* mac;
        std::function<Bytes(Link&)> input;
        uint32_t reason;
        std::string text;
    };
    // Each case feeds bad input and expects the reason code and exact text shown. 0x20001 is one
    // above the largest length LimitsThatHoldAreAccepted accepts. 21 + 4 = 25 is not a multiple of
    // the block. For length 12 with padding 12, the payload would be 12 - 1 - 12 = -1.
    const std::vector<Case> cases = {
        {"packet length above the limit", "none", "none", [](Link&) { return RawPacket(0x20001, 4, 3); }, 2,
         "packet length too large (131073), may be decryption problem"},
        {"length 0xFFFFFFFF", "none", "none", [](Link&) { return RawPacket(0xFFFFFFFF, 4, 3); }, 2,
         "packet length too large (4294967295), may be decryption problem"},
        {"length not a block multiple", "none", "none", [](Link&) { return RawPacket(21, 4, 3); }, 2,
         "packet size not a multiple of cipher block size"},
        {"padding of three bytes", "none", "none", [](Link&) { return RawPacket(12, 3, 11); }, 2,
         "padding too short"},
        {"padding longer than the packet", "none", "none", [](Link&) { return RawPacket(12, 12, 11); }, 2,
         "negative payload length"},
        {"flipped MAC bit", "aes128-cbc", "hmac-sha1",
         [](Link& l) {
             l.Send({1, 2, 3});
             Bytes w = Drain(*l.wire);
             // Flips a bit in the last byte, which is inside the MAC, since the MAC follows the
             // packet in clear.
             w.back() ^= 0x01;
             return w;
         },
         5, "MAC check failed"},
        {"flipped ciphertext bit after the first block", "aes128-cbc", "hmac-md5",
         [](Link& l) {
             l.Send(Bytes(40, 7));
             Bytes w = Drain(*l.wire);
             // Byte 20 lies in the second AES block, beyond the first block that the decoder
             // decrypts to read the length, so only the MAC check can catch it.
             w[20] ^= 0x80;
             return w;
         },
         5, "MAC check failed"},
        {"truncated MAC (96) tampered", "3des-cbc", "hmac-sha1-96",
         [](Link& l) {
             l.Send({1});
             Bytes w = Drain(*l.wire);
             // With a 96-bit MAC, w.size() - 12 is the first byte of the 12-byte truncated MAC.
             w[w.size() - 12] ^= 0x10;
             return w;
         },
         5, "MAC check failed"},
    };
    for (const Case& c : cases) {
        // Each error must be found the same way whether the input comes whole or byte by byte, and
        // no message may reach the queue before it.
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ", whole"));
            std::mt19937 gen(8);
            Link link;
            link.Use(c.cipher, c.mac, "none", gen);
            const Bytes input = c.input(link);
            const auto [reason, text] = DisconnectOf([&] {
                if (byteByByte) {
                    for (uint8_t b : input)
                        link.decoder.Put(&b, 1);
                } else {
                    link.decoder.Put(input.data(), input.size());
                }
            });
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(text, c.text);
            EXPECT_TRUE(link.Received().empty());
        }
    }
}

TEST(SshPacketMalformed, LimitsThatHoldAreAccepted)
{
    // 0x20000 with the block rule kept, and the length that fails with AES passes without a cipher.
    Link link;
    // Length 0x20000 - 4 makes a 0x20000-byte packet, a multiple of 8; its body is the length
    // minus the padding-length byte.
    Bytes big = RawPacket(0x20000 - 4, 4, 0x20000 - 4 - 1);
    EXPECT_NO_THROW(link.decoder.Put(big.data(), big.size()));
    // Without a cipher, 20 + 4 = 24 is a multiple of 8 and is accepted; the same length under AES
    // must fail, since 24 is not a multiple of 16.
    Bytes twenty = RawPacket(20, 4, 19);
    EXPECT_NO_THROW(link.decoder.Put(twenty.data(), twenty.size()));
    EXPECT_EQ(link.Received().size(), 2u);

    std::mt19937 gen(2);
    Link aes;
    aes.Use("aes128-cbc", "none", "none", gen);
    // Encrypt a header that claims packet_length 20 under the link's key.
    const Bytes header = RawPacket(20, 4, 11);
    CryptoPP::ByteQueue* encrypted = new CryptoPP::ByteQueue;
    SSH::Cipher encrypt(encrypted);
    encrypt.SetCipher("aes128-cbc", aes.key.data(), aes.key.size(), aes.iv.data(), aes.iv.size(), false);
    encrypt.Put(header.data(), header.size());
    const Bytes block = Drain(*encrypted);
    const auto [reason, text] = DisconnectOf([&] { aes.decoder.Put(block.data(), block.size()); });
    EXPECT_EQ(reason, 2u);
    EXPECT_EQ(text, "packet size not a multiple of cipher block size");
}

TEST(SshPacketMalformed, DecompressedPayloadAboveLimitIsRefused)
{
    std::mt19937 gen(4);
    Link link;
    link.Use("none", "none", "zlib", gen);
    // Both payloads are zeros and compress far below the packet limit; only the size after
    // decompression separates accepted from refused.
    link.Send(Bytes(SSH::kMaxPayloadLength, 0)); // exactly the limit: fine
    link.Deliver([] { return size_t(4096); });
    ASSERT_EQ(link.Received().size(), 1u);
    link.Send(Bytes(SSH::kMaxPayloadLength + 1, 0)); // compresses well below the packet limit
    const auto [reason, text] = DisconnectOf([&] { link.Deliver([] { return size_t(4096); }); });
    EXPECT_EQ(reason, 2u);
    EXPECT_EQ(text, "decompressed packet length too large");
}

TEST(SshPacketMalformed, CorruptCompressedStreamIsAnError)
{
    std::mt19937 gen(6);
    Link link;
    link.Use("none", "none", "zlib", gen);
    // A packet whose payload is not a deflate stream at all.
    SSH::Compressor::Create("none", *link.sender.outCompressor, true);
    link.Send(Bytes(64, 0xFF));
    EXPECT_THROW(link.Deliver([] { return size_t(7); }), CryptoPP::Exception);
}

// ---- identification lines --------------------------------------------------------------------------

struct LineLink {
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts{rng};
    CryptoPP::MessageQueue* out = new CryptoPP::MessageQueue;
    SSH::PacketDecoder decoder{ts, out};

    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        while (out->NumberOfMessages() != 0) {
            const Bytes m = Drain(*out);
            out->GetNextMessage();
            EXPECT_EQ(m.at(0), SSH::kVersionLineMessage);
            lines.emplace_back(m.begin() + 1, m.end());
        }
        return lines;
    }
};

TEST(SshIdentification, DecoderPassesEachLineOnUntilTheStateMoves)
{
    LineLink link;
    // Both lines come through with their line ends, including the line that is not an
    // identification.
    const std::string text = "hello\r\nSSH-2.0-Test x\r\n";
    for (char c : text)
        link.decoder.Put(reinterpret_cast<const CryptoPP::byte*>(&c), 1);
    EXPECT_EQ(link.Lines(), (std::vector<std::string>{"hello\r\n", "SSH-2.0-Test x\r\n"}));

    // Once the identification was accepted, what follows is packets.
    link.ts.inState = SSH::VERSION_RECEIVED;
    const Bytes packet = RawPacket(12, 4, 11);
    link.decoder.Put(packet.data(), packet.size());
    EXPECT_EQ(link.out->NumberOfMessages(), 1u);
}

TEST(SshIdentification, OverlongPeerLineIsRefused)
{
    {
        LineLink link;
        // The limit counts the line end: 254 characters plus LF (255) pass, and 255 characters
        // fail with or without an LF.
        const std::string ok = std::string(254, 'a') + "\n"; // 255 with its LF
        link.decoder.Put(reinterpret_cast<const CryptoPP::byte*>(ok.data()), ok.size());
        EXPECT_EQ(link.Lines().size(), 1u);
    }
    for (const std::string& bad : {std::string(255, 'a') + "\n", std::string(255, 'a')}) {
        LineLink link;
        const auto [reason, text] = DisconnectOf(
            [&] { link.decoder.Put(reinterpret_cast<const CryptoPP::byte*>(bad.data()), bad.size()); });
        EXPECT_EQ(reason, 2u);
        EXPECT_EQ(text, "version info line too long");
    }
}

TEST(SshIdentification, OurLineIsBuiltFromTheApplicationText)
{
    // Surrounding spaces are trimmed; the software version is 1.82, or 9.99 when the second
    // argument is true.
    const SshVersionInfo info = BuildIdentificationLine("  CorvaneSftpClient ", false);
    EXPECT_EQ(info.wholeLine, "SSH-2.0-1.82 sshlib: CorvaneSftpClient");
    EXPECT_EQ(info.protocolVersion, "2.0");
    EXPECT_EQ(info.softwareVersion, "1.82");
    EXPECT_EQ(info.comments, "sshlib: CorvaneSftpClient");
    EXPECT_EQ(BuildIdentificationLine("x", true).softwareVersion, "9.99");

    struct Case {
        std::string text;
        const char* error; // nullptr: accepted
    };
    // The fixed prefix plus the text may reach 253 characters; with the CR LF that
    // SendIdentification adds that is 255, the same limit the decoder puts on a peer's line.
    const size_t fixed = std::string("SSH-2.0-1.82 sshlib: ").size();
    const std::vector<Case> cases = {
        {"   ", "appNameAndVersion must not be empty"},
        {"", "appNameAndVersion must not be empty"},
        {"a\tb", "appNameAndVersion contains invalid characters"},
        {"caf\xC3\xA9", "appNameAndVersion contains invalid characters"},
        {std::string(253 - fixed, 'x'), nullptr},
        {std::string(254 - fixed, 'x'), "appNameAndVersion is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(BuildIdentificationLine(c.text, false).wholeLine.size(), 253u);
            continue;
        }
        try {
            BuildIdentificationLine(c.text, false);
            ADD_FAILURE() << "accepted";
        } catch (const CryptoPP::InvalidDataFormat& e) {
            EXPECT_EQ(e.GetWhat(), c.error);
        }
    }
}

TEST(SshIdentification, PeerLinesAreSplitAndTheirVersionChecked)
{
    struct Case {
        std::string line;
        bool accepted;
        std::string protocol, software, comments;
    };
    // The version is split at the dash after "SSH-", the software name ends at the first space,
    // and the rest is comments; 1.99 and above are accepted, 1.5 and an empty version are not.
    const std::vector<Case> cases = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", true, "2.0", "OpenSSH_9.2p1", "Debian-2"},
        {"SSH-1.99-Foo\n", true, "1.99", "Foo", ""},
        {"SSH-3.0-Bar baz qux\r\n", true, "3.0", "Bar", "baz qux"},
        {"SSH-1.5-Old\r\n", false, "", "", ""},
        {"SSH--Empty\r\n", false, "", "", ""},
        {"SSH-\r\n", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.accepted) {
            const auto [reason, text] = DisconnectOf([&] { ParsePeerIdentificationLine(c.line); });
            EXPECT_EQ(reason, 2u);
            EXPECT_EQ(text, "protocol version not supported");
            continue;
        }
        const SshVersionInfo info = ParsePeerIdentificationLine(c.line);
        EXPECT_EQ(info.protocolVersion, c.protocol);
        EXPECT_EQ(info.softwareVersion, c.software);
        EXPECT_EQ(info.comments, c.comments);
        EXPECT_EQ(info.wholeLine.find_first_of("\r\n"), std::string::npos);
    }
    // The prefix check is case-sensitive.
    EXPECT_TRUE(IsIdentificationLine("SSH-2.0-x"));
    EXPECT_FALSE(IsIdentificationLine("ssh-2.0-x"));
}

TEST(SshIdentification, PeerQuirksAreRecognisedFromTheLine)
{
    auto peer = [](const std::string& software, const std::string& comments) {
        SshVersionInfo v;
        v.softwareVersion = software;
        v.comments = comments;
        return v;
    };
    // Short HMAC keys are needed for some versions up to 2.3.0 with these comments; 2.3.1, 2.20
    // and OpenSSH do not need them.
    EXPECT_TRUE(PeerNeedsShortHmacKeys(peer("2.1.0", "SSH Secure Shell (non-commercial)")));
    EXPECT_TRUE(PeerNeedsShortHmacKeys(peer("2.0", "F-SECURE SSH")));
    EXPECT_TRUE(PeerNeedsShortHmacKeys(peer("2.3.0", "SSH Secure Shell")));
    EXPECT_FALSE(PeerNeedsShortHmacKeys(peer("2.3.1", "SSH Secure Shell")));
    EXPECT_FALSE(PeerNeedsShortHmacKeys(peer("2.1.0", "OpenSSH")));
    EXPECT_FALSE(PeerNeedsShortHmacKeys(peer("2.20", "SSH Secure Shell")));

    // "sshlib" must stand alone or be followed by a colon or space; any other following byte, even
    // a non-ASCII one, fails.
    EXPECT_TRUE(PeerIsThisLibrary(peer("1.82", "sshlib")));
    EXPECT_TRUE(PeerIsThisLibrary(peer("1.82", "sshlib: CorvaneSftpClient")));
    EXPECT_TRUE(PeerIsThisLibrary(peer("1.82", "sshlib x")));
    EXPECT_FALSE(PeerIsThisLibrary(peer("1.82", "sshlibx")));
    EXPECT_FALSE(PeerIsThisLibrary(peer("1.82", "sshlib1")));
    EXPECT_FALSE(PeerIsThisLibrary(peer("1.82", "sshlib\x80")));
    EXPECT_FALSE(PeerIsThisLibrary(peer("1.82", "OpenSSH")));
}

TEST(SshIdentification, SendingPassesTheLineUnframedAndMovesTheState)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    CryptoPP::ByteQueue* wire = new CryptoPP::ByteQueue;
    SSH::PacketEncoder encoder(ts, wire);
    const SshVersionInfo ours = BuildIdentificationLine("CorvaneSftpClient", false);
    std::vector<int> changes;
    // The line goes out as raw text with CR LF and no packet framing, and the callback gets the
    // new out state.
    SSH::SendIdentification(encoder, ts, ours, [&](int s) { changes.push_back(s); });
    const Bytes sent = Drain(*wire);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "SSH-2.0-1.82 sshlib: CorvaneSftpClient\r\n");
    EXPECT_EQ(ts.outState, SSH::VERSION_SENT);
    EXPECT_EQ(changes, std::vector<int>{SSH::VERSION_SENT});
    EXPECT_EQ(ts.ourVersion.wholeLine, ours.wholeLine);

    // A second send finds the state already at VERSION_SENT and must disconnect.
    const auto [reason, text] = DisconnectOf([&] { SSH::SendIdentification(encoder, ts, ours); });
    EXPECT_EQ(reason, 2u);
    EXPECT_EQ(text, "unexpected out transport state while sending version - should be READY_TO_SEND_VERSION");
}

// ---- transport log ---------------------------------------------------------------------------------

struct RecordingLog : SSH::TransportLog {
    // Messages and data are logged by default, raw bytes are not.
    bool messages = true, data = true, raw = false;
    std::vector<std::string> lines;
    bool LogMessages() const override { return messages; }
    bool LogData() const override { return data; }
    bool LogRaw() const override { return raw; }
    void Write(const std::string& line) override { lines.push_back(line); }
};

TEST(SshPacketLog, LinesNameTheMessageAndHideSecrets)
{
    Link link;
    RecordingLog sendLog, receiveLog;
    link.sender.log = &sendLog;
    link.receiver.log = &receiveLog;
    // Message 94 is logged with its data in hex; IGNORE and USERAUTH_REQUEST hide their data.
    // Sequence numbers count from 0 on each side.
    link.Send({94, 0xAB});
    link.Send({2, 1, 2, 3});
    link.Send({50, 'p', 'w'});
    link.Deliver([] { return size_t(5); });
    EXPECT_EQ(sendLog.lines, (std::vector<std::string>{
                                 "Sending SSH_MSG_CHANNEL_DATA (2 bytes, seq nr 0)\nData: 5EAB",
                                 "Sending SSH_MSG_IGNORE (4 bytes, seq nr 1)\n(Data not shown)",
                                 "Sending SSH_MSG_USERAUTH_REQUEST (3 bytes, seq nr 2)\n(Data not shown)",
                             }));
    ASSERT_EQ(receiveLog.lines.size(), 3u);
    EXPECT_EQ(receiveLog.lines[0], "Received SSH_MSG_CHANNEL_DATA (2 bytes, seq nr 0)\nData: 5EAB");
}

} // namespace
