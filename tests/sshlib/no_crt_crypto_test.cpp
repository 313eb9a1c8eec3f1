// corvane-test: sanitize
#include "sshlib/no_crt_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders n bytes as lowercase hex, two digits per byte with the high nibble first, so the bytes
// 0x0a, 0xff become "0aff".
std::string Hex(const unsigned char* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(NoCrtHashes, Sha1GivesTheStandardDigests)
{
    // The cases are the empty input, one short input, one input longer than a 64-byte SHA-1 block
    // and a million bytes, so both padding and many block transitions are exercised.
    const struct { std::string input; const char* digest; } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        // Each case starts a fresh hasher; the feeding loop below uses steps 1, 4, 13, 40, 24, 73,
        // ... (step * 3 % 97 + 1, so always 1..97), std::min trims the last piece at the end of
        // the input, and the empty case feeds nothing before Final.
        NoCrtSha1 sha;
        // Fed in uneven pieces, so block boundaries fall anywhere.
        for (size_t pos = 0, step = 1; pos < c.input.size(); pos += step, step = step * 3 % 97 + 1)
            sha.Update(reinterpret_cast<const unsigned char*>(c.input.data()) + pos, std::min(step, c.input.size() - pos));
        unsigned char digest[20];
        sha.Final(digest);
        // Digests are compared as hex text; a failure names the case by its first ten characters.
        EXPECT_EQ(c.digest, Hex(digest, 20)) << c.input.substr(0, 10);
    }
}

TEST(NoCrtHashes, HmacSha1WithSixteenByteKey)
{
    // The key is the bytes 1 through 16.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(i + 1);
    const struct { std::string message; const char* tag; } cases[] = {
        // Reference values from an independent HMAC implementation.
        {"", "40cbe88f25ac6ccf5dcf76a0a23bd098c84c116e"},
        {"what do ya want for nothing?", "86d396f4ff88542d19b56c96bfb9dce3b1970659"},
    };
    for (const auto& c : cases) {
        unsigned char tag[20];
        // The key is passed without a length; every call in this document passes a 16-byte key.
        NoCrtHmacSha1(reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size(), key, tag);
        EXPECT_EQ(c.tag, Hex(tag, 20));
    }
}

TEST(NoCrtBlowfishCipher, PublishedVectorsAndCbcRoundTrip)
{
    // l and r are the plaintext halves; cl and cr are the expected ciphertext halves after one
    // EncryptBlock.
    const struct { std::string key; uint32_t l, r, cl, cr; } cases[] = {
        {std::string(8, '\0'), 0, 0, 0x4EF99745, 0x6198DD78},
        {"\xF0\xE1\xD2\xC3\xB4\xA5\x96\x87\x78\x69\x5A\x4B\x3C\x2D\x1E\x0F", 0xFEDCBA98, 0x76543210, 0x93142887, 0xEE3BE15C},
    };
    for (const auto& c : cases) {
        // std::string(8, '\0') keeps its eight zero bytes because the size is given, and
        // c.key.size() passes that length here, unlike the one-argument constructor below.
        NoCrtBlowfish bf(reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size());
        uint32_t l = c.l, r = c.r;
        bf.EncryptBlock(l, r);
        EXPECT_EQ(c.cl, l);
        EXPECT_EQ(c.cr, r);
        // Decrypting the ciphertext in place must give back the input halves.
        bf.DecryptBlock(l, r);
        EXPECT_EQ(c.l, l);
        EXPECT_EQ(c.r, r);
    }
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Twenty-four bytes are exactly three 8-byte blocks, so EncryptCbc gets whole blocks and no
    // padding is involved.
    std::string plain = "twenty-four byte text!!!";
    std::string buf = plain;
    NoCrtBlowfish enc(key);
    enc.SetIv(iv);
    enc.EncryptCbc(reinterpret_cast<unsigned char*>(buf.data()), buf.size());
    EXPECT_NE(plain, buf);
    // With CBC the first two ciphertext blocks must differ.
    EXPECT_NE(buf.substr(0, 8), buf.substr(8, 8));
    // Decrypting in two calls continues one CBC stream.
    NoCrtBlowfish dec(key);
    dec.SetIv(iv);
    // Both calls start on a block boundary (8, then 16 bytes), so dec's chaining state after the
    // first call carries into the second.
    dec.DecryptCbc(reinterpret_cast<unsigned char*>(buf.data()), 8);
    dec.DecryptCbc(reinterpret_cast<unsigned char*>(buf.data()) + 8, 16);
    EXPECT_EQ(plain, buf);
}

// Test block whose cipher and MAC keys are fixed arrays; Form builds valid or deliberately
// malformed blocks that SetPlainFromCrypt then checks.
class TestKeys : public CryptBlock
{
public:
    const unsigned char* CipherKey() const override { return m_cipher; }
    const unsigned char* MacKey() const override { return m_mac; }

    // Forms a block by hand: IV, CBC ciphertext of `padded` (already padded), tag.
    void Form(const std::string& padded)
    {
        crypt.Resize(0);
        // Layout: a 20-byte tag at 0, an 8-byte IV at 20 and the ciphertext at 28; an 8-byte
        // padded text gives 36 bytes.
        crypt.Resize(uint32_t(28 + padded.size()));
        unsigned char* p = crypt.Data();
        // A fixed IV makes each Form call produce the same block for the same input.
        for (int i = 0; i < 8; ++i)
            p[20 + i] = static_cast<unsigned char>(0xA0 + i);
        std::memcpy(p + 28, padded.data(), padded.size());
        NoCrtBlowfish bf(m_cipher);
        bf.SetIv(p + 20);
        // Form adds no padding, so padded.size() must already be a multiple of 8 for the CBC pass.
        bf.EncryptCbc(p + 28, padded.size());
        // The tag is HMAC-SHA1 with m_mac over IV and ciphertext together (padded.size() + 8 bytes
        // from offset 20), written to bytes 0..19; since the IV is covered, changing it also fails
        // the tag.
        NoCrtHmacSha1(p + 20, padded.size() + 8, m_mac, p);
    }

private:
    unsigned char m_cipher[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    unsigned char m_mac[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
};

class ProtectedBlock : public ::testing::Test
{
protected:
    // Runs once for the suite; SetPlainFromCrypt draws random bytes and fails when the source is
    // not initialised.
    static void SetUpTestSuite() { ASSERT_TRUE(NoCrtRandom::Initialize()); }
    // Joins all logged lines with newlines, so a single error compares as one line.
    std::string Errors(DiagnosticLog& log) { return log.AllText("\n").c_str(); }
};

TEST_F(ProtectedBlock, LengthChecksComeFirst)
{
    // 0 and 35 are below 36, the 28-byte header plus one block; 37 and 43 leave 1 and 7 bytes
    // after the header; 36 zero bytes pass both length checks and fail only at the tag.
    const struct { uint32_t size; const char* error; } cases[] = {
        {0, "[Error] CryptBlock::SetPlainFromCrypt(): Encrypted data too short"},
        {35, "[Error] CryptBlock::SetPlainFromCrypt(): Encrypted data too short"},
        {37, "[Error] CryptBlock::SetPlainFromCrypt(): Ciphertext not a multiple of block size"},
        {43, "[Error] CryptBlock::SetPlainFromCrypt(): Ciphertext not a multiple of block size"},
        {36, "[Error] CryptBlock::SetPlainFromCrypt(): Integrity check failed"},  // zeros: wrong tag
    };
    for (const auto& c : cases) {
        TestKeys block;
        block.crypt.Resize(c.size);
        DiagnosticLog log;
        EXPECT_FALSE(block.SetPlainFromCrypt(log));
        EXPECT_EQ(c.error, Errors(log));
        // A rejected block leaves plain empty.
        EXPECT_EQ(0u, block.plain.s_);  // nothing deciphered
    }
}

TEST_F(ProtectedBlock, RoundTripOfTextsOfEveryPaddingLength)
{
    // Texts of 0 to 17 bytes hit every remainder modulo 8 over up to three blocks, so every
    // padding count is exercised.
    for (size_t n = 0; n <= 17; ++n) {
        ProcessKeyCryptBlock block;
        std::string text(n, 'x');
        for (size_t i = 0; i < n; ++i)
            text[i] = char('a' + i);
        DiagnosticLog log;
        ASSERT_TRUE(block.SetCryptFromPlain(reinterpret_cast<const unsigned char*>(text.data()), n, log));
        // Everything after the 28-byte header is whole 8-byte blocks, and even an empty text
        // yields at least one block.
        EXPECT_EQ(0u, (block.crypt.s_ - 28) % 8);
        EXPECT_GE(block.crypt.s_, 36u);
        ASSERT_TRUE(block.SetPlainFromCrypt(log)) << Errors(log);
        EXPECT_EQ(text, std::string(reinterpret_cast<char*>(block.plain.p_), block.plain.s_));
        // WipePlain must leave plain empty.
        block.WipePlain();
        EXPECT_EQ(0u, block.plain.s_);
    }
}

TEST_F(ProtectedBlock, AnyChangedByteFailsTheTagBeforeDeciphering)
{
    TestKeys block;
    // "secret" plus two padding bytes of value 2 fills exactly one block, and the count byte 2
    // strips them again.
    block.Form(std::string("secret\x02\x02", 8));
    DiagnosticLog ok;
    ASSERT_TRUE(block.SetPlainFromCrypt(ok));
    EXPECT_EQ("secret", std::string(reinterpret_cast<char*>(block.plain.p_), block.plain.s_));
    // Each byte of tag, IV and ciphertext is flipped in turn, and the tag must reject every one
    // before any deciphering.
    for (uint32_t i = 0; i < block.crypt.s_; ++i) {
        block.crypt[i] ^= 0x01;
        // Clearing plain first shows that the failed call left it empty rather than keeping the
        // earlier result.
        block.plain.Resize(0);
        DiagnosticLog log;
        EXPECT_FALSE(block.SetPlainFromCrypt(log)) << i;
        EXPECT_EQ("[Error] CryptBlock::SetPlainFromCrypt(): Integrity check failed", Errors(log));
        EXPECT_EQ(0u, block.plain.s_) << i;
        // Restoring the byte gives the next iteration a valid block again.
        block.crypt[i] ^= 0x01;
    }
}

TEST_F(ProtectedBlock, PaddingLengthIsChecked)
{
    // Only the last byte, the padding count, is checked here: a count of 9 exceeds one block, a
    // count of 8 drops the whole "abcdefg\x08" block including its letters, a count of 1 keeps
    // seven letters, and 0x10 drops both blocks.
    const struct { std::string padded; bool ok; std::string text; } cases[] = {
        {std::string("abcdefg\x09", 8), false, ""},
        {std::string("abcdefg\x08", 8), true, ""},
        {std::string("abcdefg\x01", 8), true, "abcdefg"},
        {std::string("abcdefghijklmno\x10", 16), true, ""},
    };
    for (const auto& c : cases) {
        TestKeys block;
        block.Form(c.padded);
        DiagnosticLog log;
        EXPECT_EQ(c.ok, block.SetPlainFromCrypt(log));
        if (c.ok)
            EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(block.plain.p_), block.plain.s_));
        else
            EXPECT_EQ("[Error] CryptBlock::SetPlainFromCrypt(): Invalid padding length", Errors(log));
    }
}

TEST_F(ProtectedBlock, EmptinessOfABlock)
{
    // A null pointer and a freshly constructed block both count as empty.
    EXPECT_TRUE(CryptBlock::IsEmpty(nullptr));
    TestKeys block;
    EXPECT_TRUE(CryptBlock::IsEmpty(&block));
    block.Form(std::string(8, '\x08'));
    EXPECT_FALSE(CryptBlock::IsEmpty(&block));
}

TEST_F(ProtectedBlock, RandomBytesDifferBetweenCalls)
{
    // Zero-initialised buffers, so the comparison below cannot pass on leftover stack bytes.
    unsigned char a[32] = {}, b[32] = {};
    DiagnosticLog log;
    ASSERT_TRUE(NoCrtRandom::GenRandom(32, log, a));
    ASSERT_TRUE(NoCrtRandom::GenRandom(32, log, b));
    EXPECT_NE(Hex(a, 32), Hex(b, 32));
    // A zero-length request with a null buffer succeeds.
    EXPECT_TRUE(NoCrtRandom::GenRandom(0, log, nullptr));
}

}  // namespace
