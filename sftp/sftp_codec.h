// The SSH-library services the SFTP library builds on, gathered in one place: text types and
// their conversions, the library's exception base, and the big-endian wire readers and writers
// over Crypto++ byte streams. Readers that run out of bytes throw EndOfPacket.
#pragma once

#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace SFTP {

using byte = unsigned char;
using ucs2string = std::u16string;   // paths, names and messages on the client side (UTF-16)
using ascstring = std::string;       // language tags, ASCII texts
using ByteString = std::string;      // wire bytes: handles, data, raw names

// Base of the library's exceptions; what() is the text in the ANSI code page (UTF-8 here).
class TException : public std::runtime_error {
public:
    explicit TException(const std::string& text) : std::runtime_error(text) {}
};

// A reader ran past the end of the packet.
class EndOfPacket : public TException {
public:
    EndOfPacket() : TException("unexpected end of packet") {}
};

// Readers: consume from `in`; too few bytes throws EndOfPacket.
uint8_t GetByte(CryptoPP::BufferedTransformation& in);
uint32_t GetUint32(CryptoPP::BufferedTransformation& in);
uint64_t GetUint64(CryptoPP::BufferedTransformation& in);
ByteString GetString(CryptoPP::BufferedTransformation& in);

// Writers: append to `out`; they do not fail.
void PutByte(CryptoPP::BufferedTransformation& out, uint8_t value);
void PutUint32(CryptoPP::BufferedTransformation& out, uint32_t value);
void PutUint64(CryptoPP::BufferedTransformation& out, uint64_t value);
void PutString(CryptoPP::BufferedTransformation& out, const void* data, size_t length);
inline void PutString(CryptoPP::BufferedTransformation& out, const ByteString& s) { PutString(out, s.data(), s.size()); }

// Text conversions. UTF-8 that is not valid (overlong forms, lone surrogates, cut sequences)
// converts to an empty text. The ANSI code page is UTF-8 decoded losslessly: a byte that is
// not part of valid UTF-8 becomes U+DC80 + byte and encodes back to the same byte.
ucs2string Utf8ToUcs2(const ByteString& bytes);
ByteString Ucs2ToUtf8(const ucs2string& text);
ucs2string AnsiToUcs2(const ByteString& bytes);
ByteString Ucs2ToAnsi(const ucs2string& text);
ucs2string AsciiToUcs2(const std::string& text);

// Narrow (UTF-8) form of a wide text, for log lines and exception texts.
inline std::string Narrow(const ucs2string& text) { return Ucs2ToAnsi(text); }

} // namespace SFTP
