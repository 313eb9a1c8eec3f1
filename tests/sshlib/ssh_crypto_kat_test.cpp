// Known-answer checks of the transport's ciphers, MACs, key derivation and packet format against an
// independent implementation (python3-cryptography and hashlib, driven by ssh_crypto_reference.py).
#include "sshlib/ssh_algorithms.h"
#include "sshlib/ssh_packet.h"
#include "support/python_program.h"

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n)
{
    // An empty field becomes "-" so each space-separated request keeps its field count, for
    // example the MAC case with 0 bytes of data. Unhex turns "-" back into an empty vector,
    // because its loop needs at least two characters.
    if (n == 0)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

Bytes Unhex(const std::string& s)
{
    Bytes b;
    // Characters are read in pairs, so an odd trailing character is ignored.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes RandomBytes(std::mt19937& gen, size_t n)
{
    Bytes b(n);
    // Only the low byte of each 32-bit draw is kept. The fixed seeds in the tests make every case
    // and request reproducible.
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

Bytes Drain(CryptoPP::BufferedTransformation& q)
{
    // Reads everything queued, which leaves the queue empty for the next use.
    Bytes out(size_t(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// Runs the reference script over the requests and returns one answer per request.
std::vector<std::string> Reference(const std::vector<std::string>& requests)
{
    // The test runner names the source tree (a compiler cache may make __FILE__ relative).
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    // Without the variable, the script is looked up relative to the current directory.
    const std::string dir = std::string(source != nullptr ? source : ".") + "/tests/sshlib";
    char path[] = "/tmp/corvane-kat-XXXXXX";
    // mkstemp only reserves a unique name. The descriptor is closed and the file is rewritten
    // through ofstream, one request per line.
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        for (const std::string& r : requests)
            f << r << "\n";
    }
    // The script reads the requests on standard input and is expected to print one answer line per
    // request, in order.
    const std::string command = std::string(testsupport::PythonProgram()) + " '" + dir + "/ssh_crypto_reference.py' < " + path;
    FILE* p = popen(command.c_str(), "r");
    std::vector<std::string> answers;
    if (p != nullptr) {
        char line[1 << 16];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string s(line);
            // Trailing CR and LF are stripped so answers compare directly with the Hex output.
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            answers.push_back(s);
        }
        // A nonzero exit status from the script fails the test, even when every line was read.
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    EXPECT_EQ(answers.size(), requests.size()) << "the reference script did not answer every request";
    // Missing answers are padded with empty strings, so callers can index by request and see
    // mismatches as failures rather than out-of-range reads.
    answers.resize(requests.size());
    return answers;
}

const std::vector<std::string> kReferenceCiphers = {"aes128-cbc", "aes256-cbc", "3des-cbc", "blowfish-cbc",
                                                    "cast128-cbc", "arcfour"};
const std::vector<std::string> kMacs = {"hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96"};

TEST(SshCryptoKnownAnswers, CiphersMatchTheReferenceBothWays)
{
    std::mt19937 gen(21);
    struct Case {
        std::string name;
        Bytes key, iv, plain;
    };
    std::vector<Case> cases;
    for (const std::string& name : kReferenceCiphers) {
        // The plaintexts are 16, 32 and 144 bytes long, whole multiples of both 8- and 16-byte
        // cipher blocks.
        for (size_t blocks : {1, 2, 9}) {
            size_t keyLength = 0, ivLength = 0;
            ASSERT_TRUE(SSH::Cipher::KeyLengths(name, keyLength, ivLength));
            cases.push_back({name, RandomBytes(gen, keyLength), RandomBytes(gen, ivLength), RandomBytes(gen, 16 * blocks)});
        }
    }
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back("cipher " + c.name + " " + Hex(c.key) + " " + Hex(c.iv) + " " + Hex(c.plain));
    const std::vector<std::string> answers = Reference(requests);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name + " " + std::to_string(c.plain.size()));
        // Encrypt in two pieces: the chaining must carry across calls.
        CryptoPP::ByteQueue* out = new CryptoPP::ByteQueue;
        SSH::Cipher encrypt(out);
        encrypt.SetCipher(c.name, c.key.data(), c.key.size(), c.iv.data(), c.iv.size(), false);
        // An 8-byte first piece ends inside a 16-byte AES block, so the second call must continue
        // from a partial block.
        encrypt.Put(c.plain.data(), 8);
        encrypt.Put(c.plain.data() + 8, c.plain.size() - 8);
        EXPECT_EQ(Hex(Drain(*out)), answers[i]);

        CryptoPP::ByteQueue* back = new CryptoPP::ByteQueue;
        SSH::Cipher decrypt(back);
        // The final argument selects decryption. The decryptor is fed the reference ciphertext, so
        // both directions are checked against the independent implementation.
        decrypt.SetCipher(c.name, c.key.data(), c.key.size(), c.iv.data(), c.iv.size(), true);
        const Bytes cipherText = Unhex(answers[i]);
        decrypt.Put(cipherText.data(), cipherText.size());
        EXPECT_EQ(Drain(*back), c.plain);
    }
}

TEST(SshCryptoKnownAnswers, MacsMatchTheReferenceAndVerify)
{
    std::mt19937 gen(22);
    struct Case {
        std::string name;
        Bytes key, data;
    };
    std::vector<Case> cases;
    std::vector<std::string> requests;
    for (const std::string& name : kMacs) {
        // Size 0 checks the empty-message MAC and the "-" field in the request.
        for (size_t size : {0, 1, 64, 1000}) {
            size_t keyLength = 0;
            ASSERT_TRUE(SSH::Mac::KeyLength(name, false, keyLength));
            Case c{name, RandomBytes(gen, keyLength), RandomBytes(gen, size)};
            // rfind at position 0 is a prefix test, so both hmac-sha1 variants ask the reference
            // for SHA-1.
            const bool sha1 = name.rfind("hmac-sha1", 0) == 0;
            // The "-96" names ask the reference for 12 bytes (96 bits); "0" asks for the full
            // digest.
            const bool truncated = name.size() > 3 && name.substr(name.size() - 3) == "-96";
            requests.push_back(std::string("hmac ") + (sha1 ? "sha1 " : "md5 ") + Hex(c.key) + " " + Hex(c.data) + " "
                               + (truncated ? "12" : "0"));
            cases.push_back(c);
        }
    }
    const std::vector<std::string> answers = Reference(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name + " " + std::to_string(c.data.size()));
        CryptoPP::ByteQueue* out = new CryptoPP::ByteQueue;
        SSH::Mac mac(out);
        // true selects the outgoing form, which computes the MAC and writes it to the attached
        // queue at MessageEnd.
        mac.SetMac(c.name, c.key.data(), c.key.size(), true);
        mac.Put(c.data.data(), c.data.size());
        mac.MessageEnd();
        const Bytes computed = Drain(*out);
        EXPECT_EQ(Hex(computed), answers[i]);
        // For the -96 variants, DigestSize reports the truncated length, which matches the 12
        // bytes emitted.
        EXPECT_EQ(computed.size(), mac.DigestSize());

        // The incoming form is given the MAC first, then the data.
        for (bool tamper : {false, true}) {
            SSH::Mac verify(new CryptoPP::ByteQueue);
            verify.SetMac(c.name, c.key.data(), c.key.size(), false);
            Bytes expected = Unhex(answers[i]);
            if (tamper)
                expected[expected.size() / 2] ^= 0x04;
            verify.Put(expected.data(), expected.size());
            verify.Put(c.data.data(), c.data.size());
            verify.MessageEnd();
            EXPECT_EQ(verify.LastVerificationResult(), !tamper);
        }
    }
}

TEST(SshCryptoKnownAnswers, SessionKeysFollowTheStandardDerivation)
{
    std::mt19937 gen(23);
    struct Case {
        CryptoPP::Integer K;
        Bytes H, sid;
        char letter;
        size_t length;
    };
    std::vector<Case> cases;
    const Bytes h = RandomBytes(gen, 20), sid = RandomBytes(gen, 20);
    // 24 and 32 exceed one 20-byte SHA-1 digest, so the derivation must extend the key with
    // further digests.
    for (size_t length : {8, 16, 20, 24, 32}) {
        for (char letter : {'A', 'C', 'F'}) {
            const Bytes k = RandomBytes(gen, 128);
            cases.push_back({CryptoPP::Integer(k.data(), k.size()), h, sid, letter, length});
        }
    }
    // A K whose top bit is set (its mpint needs a leading zero byte) and one that is short.
    const Bytes high(64, 0xF0);
    cases.push_back({CryptoPP::Integer(high.data(), high.size()), h, sid, 'E', 20});
    // A one-byte K, with sid equal to H as at the first key exchange.
    cases.push_back({CryptoPP::Integer(5L), h, h, 'D', 24});

    std::vector<std::string> requests;
    for (const Case& c : cases) {
        Bytes kb(c.K.MinEncodedSize());
        c.K.Encode(kb.data(), kb.size());
        requests.push_back("derive " + Hex(kb) + " " + Hex(c.H) + " " + std::string(1, c.letter) + " " + Hex(c.sid) + " "
                           + std::to_string(c.length));
    }
    const std::vector<std::string> answers = Reference(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.length));
        CryptoPP::SHA1 sha;
        const CryptoPP::SecByteBlock key = SSH::DeriveSessionKey(
            CryptoPP::SecByteBlock(c.sid.data(), c.sid.size()), CryptoPP::SecByteBlock(c.H.data(), c.H.size()), sha, c.K,
            c.letter, c.length);
        // The key comes back as whole SHA-1 digests, possibly longer than requested. For example,
        // length 32 gives 40 bytes, and only the first 32 are compared.
        EXPECT_EQ(key.size() % 20, 0u);
        EXPECT_GE(key.size(), c.length);
        EXPECT_EQ(Hex(key.data(), c.length), answers[i].substr(0, 2 * c.length));
        if (c.length == 24) {
            EXPECT_EQ(key.size(), 40u); // 3des-cbc: two digests, of which 24 bytes are used
        }
    }
}

TEST(SshCryptoKnownAnswers, PacketsDecodeWithTheReference)
{
    std::mt19937 gen(24);
    CryptoPP::AutoSeededRandomPool rng;
    std::vector<std::string> requests;
    std::vector<Bytes> payloads;
    for (const std::string& cipher : kReferenceCiphers) {
        for (const std::string& macName : kMacs) {
            SSH::TransportState ts(rng);
            ts.outState = SSH::VERSION_SENT;
            CryptoPP::ByteQueue* wire = new CryptoPP::ByteQueue;
            SSH::PacketEncoder encoder(ts, wire);
            size_t keyLength = 0, ivLength = 0, macKeyLength = 0;
            SSH::Cipher::KeyLengths(cipher, keyLength, ivLength);
            SSH::Mac::KeyLength(macName, false, macKeyLength);
            const Bytes key = RandomBytes(gen, keyLength), iv = RandomBytes(gen, ivLength),
                        macKey = RandomBytes(gen, macKeyLength);
            ts.outCipher->SetCipher(cipher, key.data(), key.size(), iv.data(), iv.size(), false);
            ts.outMac->SetMac(macName, macKey.data(), macKey.size(), true);
            // 0xFFFFFFFE matches the 4294967294 passed to the reference. After one packet the
            // counter must read 0xFFFFFFFF.
            ts.outSequence = 0xFFFFFFFE; // the sequence number wraps
            // The reference decrypts each packet on its own, so only stream-independent first packets
            // of a fresh cipher are compared: one packet per key.
            const Bytes payload = RandomBytes(gen, 1 + gen() % 300);
            encoder.Put(payload.data(), payload.size());
            encoder.MessageEnd();
            requests.push_back("packet " + cipher + " " + Hex(key) + " " + Hex(iv) + " " + macName + " " + Hex(macKey)
                               + " 4294967294 " + Hex(Drain(*wire)));
            payloads.push_back(payload);
            EXPECT_EQ(ts.outSequence, 0xFFFFFFFFu);
        }
    }
    const std::vector<std::string> answers = Reference(requests);
    for (size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(answers[i], Hex(payloads[i])) << requests[i].substr(0, 40);
}

} // namespace
