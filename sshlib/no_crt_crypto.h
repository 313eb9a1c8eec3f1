// The SSH library's small no-CRT crypto layer: it keeps a secret (a proxy password) enciphered in
// memory in a protected block (CryptBlock) and deciphers it only while it is needed. SHA-1, HMAC-SHA1
// and Blowfish come from Crypto++; random bytes come from the kernel (getrandom). Every failure of the
// layer is a false result with a message in a DiagnosticLog, never an exception.
//
// Protected block layout: [0,20) HMAC-SHA1 tag (MAC key) over every byte from 20 to the end;
// [20,28) Blowfish-CBC IV (two big-endian words); [28, n) Blowfish-CBC ciphertext (cipher key) of the
// plain text followed by its padding, whose last byte is the number of bytes to remove (itself
// included). A valid block is at least 36 bytes long and its length less 28 is a multiple of 8.
#pragma once

#include "sshlib/datavect.h"
#include "sshlib/diagnostic_log.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class NoCrtSha1
{
public:
    NoCrtSha1();
    ~NoCrtSha1();
    void Init();
    void Update(const unsigned char* data, size_t length);
    // Writes the 20-byte digest and starts over.
    void Final(unsigned char digest[20]);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// RFC 2104 HMAC-SHA1 with a 16-byte key.
void NoCrtHmacSha1(const unsigned char* data, size_t length, const unsigned char key[16], unsigned char tag[20]);

class NoCrtBlowfish
{
public:
    // Key schedule from a 16-byte key (any length from 4 to 56 bytes is accepted).
    explicit NoCrtBlowfish(const unsigned char* key, size_t keyLength = 16);
    ~NoCrtBlowfish();
    // One 64-bit block as two big-endian halves.
    void EncryptBlock(uint32_t& left, uint32_t& right) const;
    void DecryptBlock(uint32_t& left, uint32_t& right) const;
    // The CBC chaining value from 8 bytes (two big-endian words).
    void SetIv(const unsigned char iv[8]);
    // CBC decryption in place; length is a multiple of 8. Successive calls continue one CBC stream.
    void DecryptCbc(unsigned char* buffer, size_t length);
    // CBC encryption in place (used to form protected blocks); length is a multiple of 8.
    void EncryptCbc(unsigned char* buffer, size_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint32_t m_ivLeft = 0;
    uint32_t m_ivRight = 0;
};

class NoCrtRandom
{
public:
    // Makes the random source usable (checks that the kernel source answers). Idempotent, thread-safe.
    static bool Initialize();
    static bool IsInitialized();
    // count random bytes into buffer. False with "NoCrtRandom::GenRandom() - not initialized" before
    // Initialize, or "NoCrtRandom::GenRandom() - CryptGenRandom() failed" when the kernel fails.
    static bool GenRandom(size_t count, DiagnosticLog& log, unsigned char* buffer);
    // Random bytes, or zeros when that fails (the form of a datavect wipe callback).
    static void FillOrZero(void* buffer, size_t count);
};

class CryptBlock
{
public:
    datavect<unsigned char> crypt;  // the enciphered block
    datavect<unsigned char> plain;  // the deciphered text after SetPlainFromCrypt
    uint32_t af_ = 0;

    CryptBlock() = default;
    CryptBlock(const CryptBlock&) = delete;
    CryptBlock& operator=(const CryptBlock&) = delete;
    virtual ~CryptBlock();

    // The 16-byte keys, held by the provider (a subclass), never by the block.
    virtual const unsigned char* CipherKey() const = 0;
    virtual const unsigned char* MacKey() const = 0;

    // Checks the block (length, tag before anything is deciphered, padding) and deciphers it into plain.
    // On false the log holds the reason; plain may hold deciphered data and must still be emptied.
    bool SetPlainFromCrypt(DiagnosticLog& log);
    // Forms the block from text: random IV, random padding, CBC encryption, tag.
    bool SetCryptFromPlain(const unsigned char* text, size_t length, DiagnosticLog& log);
    // Zero-fills and empties plain.
    void WipePlain() { WipeAndClear(plain); }

    static bool IsEmpty(const CryptBlock* block);
};

// A protected block keyed with keys drawn at random once per process (they live only in memory).
class ProcessKeyCryptBlock : public CryptBlock
{
public:
    const unsigned char* CipherKey() const override;
    const unsigned char* MacKey() const override;
};
