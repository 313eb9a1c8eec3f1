// The no-CRT crypto layer (see no_crt_crypto.h).
#include "sshlib/no_crt_crypto.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The big-endian load and store split an 8-byte Blowfish block into the two 32-bit halves that the
// block calls take, and join them again.
uint32_t LoadBe(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void StoreBe(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The writes go through a volatile pointer, last byte first, so the zeroing stores are not dropped
// as dead writes.
void SecureZero(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n)
        v[--n] = 0;
}

// getrandom may return fewer bytes than asked, so the loop resumes at done until count is reached.
// EINTR retries; any other error returns false with the buffer possibly partly filled.
bool KernelRandom(unsigned char* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t r = getrandom(buffer + done, count - done, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// This flag is set once by Initialize after a successful kernel read, and GenRandom refuses to run
// until then.
std::atomic<bool> g_randomReady{false};

}  // namespace

// ---- SHA-1 ----

struct NoCrtSha1::Impl {
    CryptoPP::SHA1 hash;
};

NoCrtSha1::NoCrtSha1() : m_impl(new Impl) {}
NoCrtSha1::~NoCrtSha1() = default;
void NoCrtSha1::Init() { m_impl->hash.Restart(); }
void NoCrtSha1::Update(const unsigned char* data, size_t length) { m_impl->hash.Update(data, length); }
void NoCrtSha1::Final(unsigned char digest[20]) { m_impl->hash.Final(digest); }

void NoCrtHmacSha1(const unsigned char* data, size_t length, const unsigned char key[16], unsigned char tag[20])
{
    CryptoPP::HMAC<CryptoPP::SHA1> mac(key, 16);
    mac.Update(data, length);
    mac.Final(tag);
}

// ---- Blowfish ----

struct NoCrtBlowfish::Impl {
    CryptoPP::Blowfish::Encryption enc;
    CryptoPP::Blowfish::Decryption dec;
};

// Both directions are keyed here, so EncryptBlock and DecryptBlock can be const and each block
// needs no key setup.
NoCrtBlowfish::NoCrtBlowfish(const unsigned char* key, size_t keyLength) : m_impl(new Impl)
{
    m_impl->enc.SetKey(key, keyLength);
    m_impl->dec.SetKey(key, keyLength);
}

NoCrtBlowfish::~NoCrtBlowfish() = default;

namespace {

// One block through a cipher direction, as two big-endian halves.
void ProcessHalves(const CryptoPP::BlockTransformation& cipher, uint32_t& left, uint32_t& right)
{
    unsigned char b[8];
    StoreBe(b, left);
    StoreBe(b + 4, right);
    cipher.ProcessBlock(b);
    left = LoadBe(b);
    right = LoadBe(b + 4);
}

}  // namespace

void NoCrtBlowfish::EncryptBlock(uint32_t& left, uint32_t& right) const { ProcessHalves(m_impl->enc, left, right); }
void NoCrtBlowfish::DecryptBlock(uint32_t& left, uint32_t& right) const { ProcessHalves(m_impl->dec, left, right); }

void NoCrtBlowfish::SetIv(const unsigned char iv[8])
{
    m_ivLeft = LoadBe(iv);
    m_ivRight = LoadBe(iv + 4);
}

// Each ciphertext block is kept in cl/cr before the in-place decrypt, then the decrypted block is
// XORed with the previous ciphertext (the IV first) and becomes the next IV. A trailing part
// shorter than 8 bytes is left untouched, and the IV carries over between calls.
void NoCrtBlowfish::DecryptCbc(unsigned char* buffer, size_t length)
{
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint32_t cl = LoadBe(buffer + i), cr = LoadBe(buffer + i + 4);
        uint32_t l = cl, r = cr;
        DecryptBlock(l, r);
        StoreBe(buffer + i, l ^ m_ivLeft);
        StoreBe(buffer + i + 4, r ^ m_ivRight);
        m_ivLeft = cl;
        m_ivRight = cr;
    }
}

// Each plaintext block is XORed with the running IV before encryption, and its ciphertext becomes
// the next IV. A tail shorter than 8 bytes stays as it is.
void NoCrtBlowfish::EncryptCbc(unsigned char* buffer, size_t length)
{
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint32_t l = LoadBe(buffer + i) ^ m_ivLeft, r = LoadBe(buffer + i + 4) ^ m_ivRight;
        EncryptBlock(l, r);
        StoreBe(buffer + i, l);
        StoreBe(buffer + i + 4, r);
        m_ivLeft = l;
        m_ivRight = r;
    }
}

// ---- random ----

bool NoCrtRandom::Initialize()
{
    // A repeat call returns at once. Otherwise a one-byte probe read checks that the kernel source
    // works before the flag is set.
    if (g_randomReady.load())
        return true;
    unsigned char probe[1];
    if (!KernelRandom(probe, 1))
        return false;
    g_randomReady.store(true);
    return true;
}

bool NoCrtRandom::IsInitialized() { return g_randomReady.load(); }

bool NoCrtRandom::GenRandom(size_t count, DiagnosticLog& log, unsigned char* buffer)
{
    if (!g_randomReady.load()) {
        log.AddError(NoCrtString("NoCrtRandom::GenRandom() - not initialized"));
        return false;
    }
    // A zero count succeeds with no kernel call. SetCryptFromPlain relies on this when length % 8
    // == 7, because padding - 1 is then 0.
    if (count == 0)
        return true;
    if (!KernelRandom(buffer, count)) {
        log.AddError(NoCrtString("NoCrtRandom::GenRandom() - CryptGenRandom() failed"));
        return false;
    }
    return true;
}

// Errors go into a local log and are dropped. On any failure the whole count is zeroed, so the
// caller never gets a partly random buffer.
void NoCrtRandom::FillOrZero(void* buffer, size_t count)
{
    DiagnosticLog log;
    if (!GenRandom(count, log, static_cast<unsigned char*>(buffer)))
        SecureZero(buffer, count);
}

// ---- protected blocks ----

CryptBlock::~CryptBlock()
{
    Wipe(crypt);
    Wipe(plain);
}

// A null block counts as empty; otherwise only crypt's size is looked at.
bool CryptBlock::IsEmpty(const CryptBlock* block)
{
    if (!block)
        return true;
    SSH_ASSERT_AT(!block->crypt.af_, "depends\\sshlib\\datavect", 326, "!af_");
    return block->crypt.s_ == 0;
}

// crypt holds a 20-byte HMAC-SHA1 tag, an 8-byte IV, then the CBC body. The minimum of 36 is 28
// header bytes plus one block, and (n - 4) % 8 equals (n - 28) % 8, so the body must be whole
// blocks: n = 44 gives a 16-byte body.
bool CryptBlock::SetPlainFromCrypt(DiagnosticLog& log)
{
    uint32_t n = crypt.Size();
    if (n < 36) {
        log.AddError(NoCrtString("CryptBlock::SetPlainFromCrypt(): Encrypted data too short"));
        return false;
    }
    if ((n - 4) % 8 != 0) {
        log.AddError(NoCrtString("CryptBlock::SetPlainFromCrypt(): Ciphertext not a multiple of block size"));
        return false;
    }
    unsigned char tag[20];
    // The tag covers the IV and body (offset 20 onward). The comparison ORs every byte difference,
    // so all 20 bytes are always examined.
    NoCrtHmacSha1(crypt.Data() + 20, n - 20, MacKey(), tag);
    unsigned char diff = 0;
    for (int i = 0; i < 20; ++i)
        diff |= static_cast<unsigned char>(tag[i] ^ crypt.Data()[i]);
    if (diff) {
        log.AddError(NoCrtString("CryptBlock::SetPlainFromCrypt(): Integrity check failed"));
        return false;
    }
    // Old plaintext is zeroed before the buffer is emptied. Resize(0) also clears an earlier
    // failure, and the zero-fill then covers the whole new buffer.
    Wipe(plain);
    plain.Resize(0);
    plain.Resize(n - 28);
    af_ = plain.af_;
    if (af_) {
        log.AddError(NoCrtString("Allocation failed"));
        return false;
    }
    std::memcpy(plain.Data(), crypt.Data() + 28, n - 28);
    NoCrtBlowfish bf(CipherKey());
    bf.SetIv(crypt.Data() + 20);
    bf.DecryptCbc(plain.Data(), plain.Size());
    // p counts the padding including its count byte. Those trailing bytes are overwritten with
    // random data before the size shrinks: a 16-byte body ending in 5 keeps 11 bytes.
    uint32_t p = plain.Data()[plain.Size() - 1];
    if (p > plain.Size()) {
        log.AddError(NoCrtString("CryptBlock::SetPlainFromCrypt(): Invalid padding length"));
        return false;
    }
    if (!NoCrtRandom::GenRandom(p, log, plain.Data() + plain.Size() - p))
        return false;
    plain.Resize(plain.Size() - p);
    return true;
}

bool CryptBlock::SetCryptFromPlain(const unsigned char* text, size_t length, DiagnosticLog& log)
{
    // Padding is 1 to 8 bytes so that the count byte always exists. Length 11 gives padding 5 and
    // a 16-byte body; length 16 gives 8 and a 24-byte body.
    size_t padding = 8 - length % 8;  // 1..8, the count byte included
    size_t body = length + padding;
    if (body + 28 > UINT32_MAX) {
        log.AddError(NoCrtString("CryptBlock::SetCryptFromPlain(): Text too long"));
        return false;
    }
    Wipe(crypt);
    crypt.Resize(0);
    if (crypt.Resize(uint32_t(28 + body))) {
        af_ = crypt.af_;
        log.AddError(NoCrtString("Allocation failed"));
        return false;
    }
    unsigned char* out = crypt.Data();
    // The IV is random at offset 20, and the pad bytes after the text are random. On failure the
    // half-built crypt is wiped and emptied.
    if (!NoCrtRandom::GenRandom(8, log, out + 20) || !NoCrtRandom::GenRandom(padding - 1, log, out + 28 + length)) {
        WipeAndClear(crypt);
        return false;
    }
    std::memcpy(out + 28, text, length);
    out[28 + body - 1] = static_cast<unsigned char>(padding);
    NoCrtBlowfish bf(CipherKey());
    bf.SetIv(out + 20);
    bf.EncryptCbc(out + 28, body);
    // The tag is computed last, over the IV plus ciphertext (body + 8 bytes from offset 20), and
    // written into bytes 0-19, the layout SetPlainFromCrypt checks.
    NoCrtHmacSha1(out + 20, body + 8, MacKey(), out);
    return true;
}

namespace {

struct ProcessKeys {
    unsigned char cipher[16];
    unsigned char mac[16];
};

// The function-local static is built once, on first call, under the language's thread-safe static
// initialization. Both key accessors then read the same pair for the rest of the process.
const ProcessKeys& Keys()
{
    static ProcessKeys keys = [] {
        ProcessKeys k;
        if (!KernelRandom(k.cipher, 16) || !KernelRandom(k.mac, 16)) {
            // No kernel randomness: the keys still differ per process through the address space.
            uintptr_t seed = reinterpret_cast<uintptr_t>(&k) ^ uintptr_t(getpid());
            for (int i = 0; i < 16; ++i) {
                k.cipher[i] = static_cast<unsigned char>(seed >> (i % 8 * 8)) ^ static_cast<unsigned char>(i * 37);
                k.mac[i] = static_cast<unsigned char>(seed >> (i % 8 * 8)) ^ static_cast<unsigned char>(i * 91 + 5);
            }
        }
        return k;
    }();
    return keys;
}

}  // namespace

const unsigned char* ProcessKeyCryptBlock::CipherKey() const { return Keys().cipher; }
const unsigned char* ProcessKeyCryptBlock::MacKey() const { return Keys().mac; }
