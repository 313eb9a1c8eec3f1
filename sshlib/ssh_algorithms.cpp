// Cipher, MAC and compression objects of the SSH transport (RFC 4253 sections 6.2-6.4, 7.2).
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "sshlib/ssh_algorithms.h"

#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/arc4.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/queue.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/sha.h>
#include <cryptopp/trunhash.h>
#include <cryptopp/twofish.h>
#include <cryptopp/zlib.h>

namespace SSH {

// Comma-separated SSH name-lists. Every cipher name here has a row in kCiphers, and both SetCipher
// and Create require that row.
const char* const SupportedCipherList =
    "aes256-cbc,twofish256-cbc,twofish-cbc,aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour,cast128-cbc,none";
const char* const SupportedMacList = "hmac-sha1,hmac-sha1-96,hmac-md5,hmac-md5-96,none";
const char* const SupportedCompressionList = "zlib,none";

namespace {

// Byte lengths per cipher name: the key length handed to Crypto++, and the CBC IV length, which
// equals the block size (16 for AES and Twofish, 8 for Blowfish, 3DES and CAST-128).
struct CipherSpec {
    const char* name;
    size_t keyLength;
    size_t ivLength;
};

// Names match by exact, case-sensitive comparison. Arcfour and none have no IV, none also has no
// key, and twofish-cbc is keyed like twofish256-cbc with 32 bytes.
const CipherSpec kCiphers[] = {
    {"aes256-cbc", 32, 16},     {"aes128-cbc", 16, 16},   {"twofish256-cbc", 32, 16},
    {"twofish-cbc", 32, 16},    {"twofish128-cbc", 16, 16}, {"blowfish-cbc", 16, 8},
    {"3des-cbc", 24, 8},        {"cast128-cbc", 16, 8},   {"arcfour", 16, 0},
    {"none", 0, 0},
};

template <class BlockCipher>
std::unique_ptr<CryptoPP::StreamTransformation> MakeCbc(bool decrypting, const uint8_t* key, size_t keyLength,
                                                       const uint8_t* iv)
{
    // Only the direction differs. The mode constructor reads the iv, so iv must hold one full
    // block.
    if (decrypting)
        return std::make_unique<typename CryptoPP::CBC_Mode<BlockCipher>::Decryption>(key, keyLength, iv);
    return std::make_unique<typename CryptoPP::CBC_Mode<BlockCipher>::Encryption>(key, keyLength, iv);
}

// A filter that collects nothing and passes nothing: the inner filter of a MAC without keys.
CryptoPP::Filter* NewPassThrough()
{
    return new CryptoPP::TransparentFilter;
}

} // namespace

// ---- Cipher --------------------------------------------------------------------------------------

Cipher::Cipher(CryptoPP::BufferedTransformation* attachment)
    : CryptoPP::ProxyFilter(NewPassThrough(), 0, 0, attachment)
{
}

Cipher::~Cipher()
{
    // The inner filter refers to the mode object; it must go first.
    SetFilter(NewPassThrough());
}

bool Cipher::KeyLengths(const std::string& name, size_t& keyLength, size_t& ivLength)
{
    // A linear scan of kCiphers. On false the output arguments are left as they were.
    for (const CipherSpec& spec : kCiphers) {
        if (name == spec.name) {
            keyLength = spec.keyLength;
            ivLength = spec.ivLength;
            return true;
        }
    }
    return false;
}

void Cipher::SetCipher(const std::string& name, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                       size_t ivLength, bool decrypting)
{
    size_t needKey = 0, needIv = 0;
    if (!KeyLengths(name, needKey, needIv))
        throw CryptoPP::InvalidArgument("SSH::Cipher: unsupported cipher type");
    // Longer material is accepted, but only needKey bytes of key are passed on. This lets Create
    // hand over the whole-digest blocks from DeriveSessionKey.
    if (keyLength < needKey || ivLength < needIv)
        throw CryptoPP::InvalidArgument("SSH::Cipher: key material too short");

    // The inner filter refers to the mode object: replace the filter before the mode goes.
    std::unique_ptr<CryptoPP::StreamTransformation> mode;
    if (name == "aes256-cbc" || name == "aes128-cbc")
        mode = MakeCbc<CryptoPP::Rijndael>(decrypting, key, needKey, iv);
    else if (name == "twofish256-cbc" || name == "twofish-cbc" || name == "twofish128-cbc")
        mode = MakeCbc<CryptoPP::Twofish>(decrypting, key, needKey, iv);
    else if (name == "blowfish-cbc")
        mode = MakeCbc<CryptoPP::Blowfish>(decrypting, key, needKey, iv);
    else if (name == "3des-cbc")
        mode = MakeCbc<CryptoPP::DES_EDE3>(decrypting, key, needKey, iv);
    else if (name == "cast128-cbc")
        mode = MakeCbc<CryptoPP::CAST128>(decrypting, key, needKey, iv);
    else if (name == "arcfour")
        mode = std::make_unique<CryptoPP::Weak::ARC4>(key, needKey);

    if (mode) {
        SetFilter(new CryptoPP::StreamTransformationFilter(*mode, nullptr,
                                                           CryptoPP::StreamTransformationFilter::NO_PADDING));
        // MandatoryBlockSize is 16 or 8 for the CBC modes and 1 for ARC4. BlockSize therefore
        // reports 1 for both the stream cipher and none.
        m_blockSize = unsigned(mode->MandatoryBlockSize());
    } else {
        SetFilter(NewPassThrough());
        m_blockSize = 1;
    }
    // The new filter has already replaced the one that referred to the old mode, so the move can
    // destroy the old mode here. The reverse order would leave that filter pointing at a freed
    // object.
    m_mode = std::move(mode);
    m_name = name;
}

void Cipher::Create(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash,
                    CryptoPP::HashTransformation& kexHash, Cipher& cipher, const std::string& name,
                    const CryptoPP::Integer& K, int direction, bool decrypting)
{
    size_t keyLength = 0, ivLength = 0;
    if (!KeyLengths(name, keyLength, ivLength))
        throw CryptoPP::InvalidArgument("SSH::Cipher: unsupported cipher type");
    if (name == "none") {
        cipher.SetCipher(name, nullptr, 0, nullptr, 0, decrypting);
        return;
    }
    // Any direction other than CLIENT_TO_SERVER takes the server-to-client letters: key 'D' and IV
    // 'B' instead of 'C' and 'A'.
    const bool c2s = direction == CLIENT_TO_SERVER;
    const CryptoPP::SecByteBlock key = DeriveSessionKey(sessionId, exchangeHash, kexHash, K, c2s ? 'C' : 'D', keyLength);
    CryptoPP::SecByteBlock iv;
    // Arcfour derives only its key. The empty iv gives an ivLength of 0, which SetCipher accepts
    // because needIv is 0.
    if (ivLength != 0)
        iv = DeriveSessionKey(sessionId, exchangeHash, kexHash, K, c2s ? 'A' : 'B', ivLength);
    cipher.SetCipher(name, key.data(), key.size(), iv.data(), iv.size(), decrypting);
}

// ---- Mac -----------------------------------------------------------------------------------------

Mac::Mac(CryptoPP::BufferedTransformation* attachment)
    : CryptoPP::ProxyFilter(new CryptoPP::OpaqueFilter, 0, 0, attachment), m_mac(std::make_unique<CryptoPP::NullHash>())
{
}

Mac::~Mac()
{
    // The inner filter refers to m_mac; it must go first.
    SetFilter(new CryptoPP::OpaqueFilter);
}

bool Mac::KeyLength(const std::string& name, bool shortKeys, size_t& keyLength)
{
    // shortKeys only shortens SHA-1 keys, from 20 to 16 bytes. MD5 keys are 16 bytes either way.
    if (name == "hmac-sha1" || name == "hmac-sha1-96")
        keyLength = shortKeys ? 16 : 20;
    else if (name == "hmac-md5" || name == "hmac-md5-96")
        keyLength = 16;
    else if (name == "none")
        keyLength = 0;
    else
        return false;
    return true;
}

void Mac::SetMac(const std::string& name, const uint8_t* key, size_t keyLength, bool outgoing)
{
    std::unique_ptr<CryptoPP::HashTransformation> mac;
    // -1 tells the Crypto++ hash filters to use the full digest. It stays so unless the name ends
    // in "-96".
    int truncated = -1;
    if (name == "hmac-sha1" || name == "hmac-sha1-96")
        mac = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA1>>(key, keyLength);
    else if (name == "hmac-md5" || name == "hmac-md5-96")
        mac = std::make_unique<CryptoPP::HMAC<CryptoPP::Weak::MD5>>(key, keyLength);
    else if (name == "none")
        mac = std::make_unique<CryptoPP::NullHash>();
    else
        throw CryptoPP::InvalidArgument("SSH::Mac: unsupported MAC algorithm");
    // A "-96" suffix keeps 12 bytes (96 bits): 12 of SHA-1's 20, or 12 of MD5's 16.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "-96") == 0)
        truncated = 12;

    // The old verifier is the current inner filter, which SetFilter below deletes. The pointer is
    // therefore cleared first and set again only for an incoming MAC.
    m_verifier = nullptr;
    CryptoPP::Filter* inner = nullptr;
    if (name == "none") {
        inner = new CryptoPP::OpaqueFilter;
    } else if (outgoing) {
        // putMessage is false, so at each message end the filter emits only the MAC, not the data
        // it hashed.
        inner = new CryptoPP::HashFilter(*mac, nullptr, false, truncated);
    } else {
        // With the default flags the filter takes the MAC before the data and keeps the outcome
        // for GetLastResult. The proxy owns it, so m_verifier only observes it.
        m_verifier = new CryptoPP::HashVerificationFilter(*mac, nullptr,
                                                          CryptoPP::HashVerificationFilter::DEFAULT_FLAGS, truncated);
        inner = m_verifier;
    }
    SetFilter(inner);
    // Example: hmac-sha1 gives 20, hmac-md5 gives 16, either -96 form gives 12, and none gives 0
    // even though a NullHash is installed.
    m_digestSize = name == "none" ? 0 : unsigned(truncated > 0 ? truncated : int(mac->DigestSize()));
    m_mac = std::move(mac);
    m_name = name;
}

bool Mac::LastVerificationResult() const
{
    // False for an outgoing MAC and for none, neither of which has a verifier, and false after a
    // failed check.
    return m_verifier != nullptr && m_verifier->GetLastResult();
}

void Mac::Create(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash, Mac& mac,
                 const std::string& name, CryptoPP::HashTransformation& kexHash, const CryptoPP::Integer& K,
                 int direction, bool outgoing, const SshVersionInfo& peer)
{
    size_t keyLength = 0;
    if (!KeyLength(name, PeerNeedsShortHmacKeys(peer), keyLength))
        throw CryptoPP::InvalidArgument("SSH::Mac: unsupported MAC algorithm");
    if (name == "none") {
        mac.SetMac(name, nullptr, 0, outgoing);
        return;
    }
    // keyLength, not key.size(), is passed on, because the derived block holds whole digests: a
    // 16-byte short SHA-1 key arrives in a 20-byte block.
    const char letter = direction == CLIENT_TO_SERVER ? 'E' : 'F';
    const CryptoPP::SecByteBlock key = DeriveSessionKey(sessionId, exchangeHash, kexHash, K, letter, keyLength);
    mac.SetMac(name, key.data(), keyLength, outgoing);
}

// ---- Compressor ----------------------------------------------------------------------------------

Compressor::Compressor(CryptoPP::BufferedTransformation* attachment)
    : CryptoPP::ProxyFilter(NewPassThrough(), 0, 0, attachment)
{
}

Compressor::~Compressor() = default;

void Compressor::Create(const std::string& name, Compressor& compressor, bool outgoing)
{
    if (name == "none") {
        compressor.SetFilter(NewPassThrough());
    } else if (name == "zlib") {
        // Only the outgoing side takes a level: an m_level of -1 becomes 4, and any other value is
        // passed to zlib as it is.
        if (outgoing)
            compressor.SetFilter(new CryptoPP::ZlibCompressor(nullptr, compressor.m_level < 0 ? 4 : unsigned(compressor.m_level)));
        else
            compressor.SetFilter(new CryptoPP::ZlibDecompressor(nullptr));
    } else {
        throw CryptoPP::InvalidArgument("SSH::Compressor: unsupported compression algorithm");
    }
    // An unknown name throws before this line, so the previous filter and name stay in place.
    compressor.m_name = name;
}

// ---- key derivation ------------------------------------------------------------------------------

CryptoPP::SecByteBlock DeriveSessionKey(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash,
                                        CryptoPP::HashTransformation& hash, const CryptoPP::Integer& K, char letter,
                                        size_t length)
{
    // K is written in SSH mpint form, with its length prefix, and copied into a SecByteBlock,
    // which zero-fills its bytes when destroyed.
    CryptoPP::ByteQueue kQueue;
    PutSshMpint(kQueue, K);
    CryptoPP::SecByteBlock kBytes(size_t(kQueue.MaxRetrievable()));
    kQueue.Get(kBytes.data(), kBytes.size());

    const size_t digest = hash.DigestSize();
    // The length is rounded up to whole digests. For example, a 32-byte key from SHA-1 (20-byte
    // digest) gives a 40-byte block filled in two rounds.
    CryptoPP::SecByteBlock result(CryptoPP::RoundUpToMultipleOf(length, digest));
    hash.Restart();
    hash.Update(kBytes.data(), kBytes.size());
    hash.Update(exchangeHash.data(), exchangeHash.size());
    const CryptoPP::byte letterByte = CryptoPP::byte(letter);
    hash.Update(&letterByte, 1);
    hash.Update(sessionId.data(), sessionId.size());
    // A length of 0 rounds to 0 and returns the empty block.
    if (result.size() == 0)
        return result;
    hash.Final(result.data());
    // Each further round hashes K, H and every byte produced so far. In the 32-byte example, round
    // two hashes K, H and bytes 0 to 20 into bytes 20 to 40; Crypto++ Final restarts the hash
    // between rounds.
    for (size_t done = digest; done < result.size(); done += digest) {
        hash.Update(kBytes.data(), kBytes.size());
        hash.Update(exchangeHash.data(), exchangeHash.size());
        hash.Update(result.data(), done);
        hash.Final(result.data() + done);
    }
    return result;
}

} // namespace SSH
