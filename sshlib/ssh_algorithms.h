// The cipher, MAC and compression objects of the SSH transport (RFC 4253 sections 6.2 to 6.4) and
// the session-key derivation of RFC 4253 section 7.2.
//
// Each object is a Crypto++ proxy filter created once with the transport state; only its inner filter
// is replaced when new keys are taken into use, so the packet filters keep stable pointers. Until the
// first key exchange completes every object is a pass-through ("none").
#pragma once

#include "sshlib/ssh_version.h"

#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/secblock.h>

#include <memory>
#include <string>

namespace SSH {

// Directions of the key derivation letters.
enum KeyDirection : int { CLIENT_TO_SERVER = 1, SERVER_TO_CLIENT = 2 };

// Names the library supports (also what the setters of the transport state accept).
extern const char* const SupportedCipherList;
extern const char* const SupportedMacList;
extern const char* const SupportedCompressionList;

// Block cipher in CBC mode (no padding), the arcfour stream cipher, or a pass-through.
class Cipher : public CryptoPP::ProxyFilter {
public:
    explicit Cipher(CryptoPP::BufferedTransformation* attachment = nullptr);
    ~Cipher() override;

    // Derives key ("C"/"D") and IV ("A"/"B") for the direction and installs the named cipher.
    // An unknown name raises CryptoPP::InvalidArgument "SSH::Cipher: unsupported cipher type".
    static void Create(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash,
                       CryptoPP::HashTransformation& kexHash, Cipher& cipher, const std::string& name,
                       const CryptoPP::Integer& K, int direction, bool decrypting);

    // Installs the named cipher with the given key and IV (at least the lengths of the cipher table;
    // only those are used). "none" needs neither.
    void SetCipher(const std::string& name, const uint8_t* key, size_t keyLength, const uint8_t* iv, size_t ivLength,
                   bool decrypting);

    // Key and IV lengths of a name; false for an unknown name.
    static bool KeyLengths(const std::string& name, size_t& keyLength, size_t& ivLength);

    // Block size of the current cipher: 1 for a stream cipher and for none.
    unsigned BlockSize() const { return m_blockSize; }
    const std::string& Name() const { return m_name; }

protected:
    void FirstPut(const CryptoPP::byte*) override {}
    // A message end reaches the inner filter, which then appends or checks a MAC.
    void LastPut(const CryptoPP::byte*, size_t) override { m_filter->MessageEnd(); }

private:
    std::unique_ptr<CryptoPP::StreamTransformation> m_mode;
    unsigned m_blockSize = 1;
    std::string m_name = "none";
};

// HMAC over SHA-1 or MD5 (whole or truncated to 96 bits), or none.
class Mac : public CryptoPP::ProxyFilter {
public:
    explicit Mac(CryptoPP::BufferedTransformation* attachment = nullptr);
    ~Mac() override;

    // Derives the key ("E"/"F") and installs the named MAC: a hash filter that appends the MAC at each
    // message end (outgoing) or a verification filter that is given the received MAC first (incoming).
    // hmac-sha1 keys are 16 bytes long for peers for which PeerNeedsShortHmacKeys holds.
    // An unknown name raises CryptoPP::InvalidArgument "SSH::Mac: unsupported MAC algorithm".
    static void Create(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash, Mac& mac,
                       const std::string& name, CryptoPP::HashTransformation& kexHash, const CryptoPP::Integer& K,
                       int direction, bool outgoing, const SshVersionInfo& peer);

    void SetMac(const std::string& name, const uint8_t* key, size_t keyLength, bool outgoing);

    // Key length of a name (20 for hmac-sha1 unless shortKeys); false for an unknown name.
    static bool KeyLength(const std::string& name, bool shortKeys, size_t& keyLength);

    // MAC bytes on the wire (0 for none).
    unsigned DigestSize() const { return m_digestSize; }
    // Result of the last completed verification (incoming direction).
    bool LastVerificationResult() const;
    const std::string& Name() const { return m_name; }

protected:
    void FirstPut(const CryptoPP::byte*) override {}
    // A message end reaches the inner filter, which then appends or checks a MAC.
    void LastPut(const CryptoPP::byte*, size_t) override { m_filter->MessageEnd(); }

private:
    std::unique_ptr<CryptoPP::HashTransformation> m_mac;
    CryptoPP::HashVerificationFilter* m_verifier = nullptr; // owned by the proxy
    unsigned m_digestSize = 0;
    std::string m_name = "none";
};

// zlib (one deflate stream that runs on across packets) or none. The outgoing side is flushed at the
// end of each message, the incoming side after each packet's payload.
class Compressor : public CryptoPP::ProxyFilter {
public:
    explicit Compressor(CryptoPP::BufferedTransformation* attachment = nullptr);
    ~Compressor() override;

    // An unknown name raises CryptoPP::InvalidArgument "SSH::Compressor: unsupported compression algorithm".
    static void Create(const std::string& name, Compressor& compressor, bool outgoing);

    int Level() const { return m_level; }
    const std::string& Name() const { return m_name; }

protected:
    void FirstPut(const CryptoPP::byte*) override {}
    // A message end reaches the inner filter, which then appends or checks a MAC.
    void LastPut(const CryptoPP::byte*, size_t) override { m_filter->MessageEnd(); }

private:
    int m_level = -1; // -1: the default level (4)
    std::string m_name = "none";
};

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended by HASH(K || H || so far) until
// `length` bytes are there. The result holds whole digests; callers use the first `length` bytes.
// The temporary encoding of K is zero-filled.
CryptoPP::SecByteBlock DeriveSessionKey(const CryptoPP::SecByteBlock& sessionId, const CryptoPP::SecByteBlock& exchangeHash,
                                        CryptoPP::HashTransformation& hash, const CryptoPP::Integer& K, char letter,
                                        size_t length);

} // namespace SSH
