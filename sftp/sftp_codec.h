// The SSH-library services the SFTP library builds on, gathered in one place: text types and
// their conversions, the library's exception base, and the big-endian wire readers and writers
// over Crypto++ byte streams. Readers that run out of bytes throw EndOfPacket.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_string.h"

#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace SFTP {

using byte = unsigned char;
using ::ascstring;      // language tags, ASCII texts
using ::ucs2string;     // paths, names and messages on the client side (UTF-16)
using ByteString = std::string;   // wire bytes: handles, data, raw names
using ::TException;     // base of the library's exceptions; what() is the ANSI text

// A reader ran past the end of the packet.
class EndOfPacket : public TException {
public:
    EndOfPacket() : TException(dbcsstring(GetAnsiCodePage(), "unexpected end of packet")) {}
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

// Text conversions are the SSH library's (ssh_string.h): Utf8ToUcs2 / Ucs2ToUtf8 (invalid UTF-8
// gives an empty text), AnsiToUcs2 / Ucs2ToAnsi (the ANSI code page, UTF-8 decoded losslessly).
inline ucs2string AsciiToUcs2(const std::string& text) { return ucs2string(ascstring(text)); }

// Narrow (ANSI) form of a wide text, for log lines and exception texts.
inline std::string Narrow(const ucs2string& text) { return Ucs2ToAnsi(text); }

// An exception text of the library, given as bytes in the ANSI code page.
inline dbcsstring AnsiText(const std::string& text) { return dbcsstring(GetAnsiCodePage(), text); }

} // namespace SFTP
