// corvane-test: sanitize
// Runs in a process of its own: nothing here initialises the random source.
#include "sshlib/no_crt_crypto.h"

#include <gtest/gtest.h>

namespace {

class TestKeys : public CryptBlock
{
public:
    const unsigned char* CipherKey() const override { return m_key; }
    const unsigned char* MacKey() const override { return m_key; }

private:
    unsigned char m_key[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
};

TEST(UninitializedRandomSource, GenerationFailsAndAValidBlockFailsAtThePaddingStep)
{
    ASSERT_FALSE(NoCrtRandom::IsInitialized());
    unsigned char buf[4];
    DiagnosticLog log;
    EXPECT_FALSE(NoCrtRandom::GenRandom(4, log, buf));
    EXPECT_STREQ("[Error] NoCrtRandom::GenRandom() - not initialized", log.AllText("\n").c_str());

    // A well-formed block: IV, one CBC block whose last byte is the padding count, correct tag.
    TestKeys block;
    block.crypt.Resize(36);
    unsigned char* p = block.crypt.Data();
    unsigned char plain[8] = {'p', 'w', 0x06, 0x06, 0x06, 0x06, 0x06, 0x06};
    std::memcpy(p + 28, plain, 8);
    NoCrtBlowfish bf(block.CipherKey());
    bf.SetIv(p + 20);
    bf.EncryptCbc(p + 28, 8);
    NoCrtHmacSha1(p + 20, 16, block.MacKey(), p);
    DiagnosticLog blockLog;
    EXPECT_FALSE(block.SetPlainFromCrypt(blockLog));
    EXPECT_STREQ("[Error] NoCrtRandom::GenRandom() - not initialized", blockLog.AllText("\n").c_str());
    block.WipePlain();

    unsigned char filled[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    NoCrtRandom::FillOrZero(filled, 8);  // falls back to zeros
    for (unsigned char b : filled)
        EXPECT_EQ(0, b);
}

}  // namespace
