// The SSH-library services the SFTP library builds on, gathered in one place: text types and
// their conversions, the library's exception base, and the big-endian wire readers and writers
// over Crypto++ byte streams.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_string.h"
#include "sshlib/ssh_wire_codec.h"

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

// The wire readers and writers are the SSH library's (sshlib/ssh_wire_codec.h): GetSsh* consume from
// a Crypto++ byte stream and raise SSH::CauseToDisconnect (reason 2, "unexpected end of packet") when
// the bytes run out; PutSsh* append.

// Text conversions are the SSH library's (ssh_string.h): Utf8ToUcs2 / Ucs2ToUtf8 (invalid UTF-8
// gives an empty text), AnsiToUcs2 / Ucs2ToAnsi (the ANSI code page, UTF-8 decoded losslessly).
inline ucs2string AsciiToUcs2(const std::string& text) { return ucs2string(ascstring(text)); }

// Narrow (ANSI) form of a wide text, for log lines and exception texts.
inline std::string Narrow(const ucs2string& text) { return Ucs2ToAnsi(text); }

// An exception text of the library, given as bytes in the ANSI code page.
inline dbcsstring AnsiText(const std::string& text) { return dbcsstring(GetAnsiCodePage(), text); }

} // namespace SFTP
