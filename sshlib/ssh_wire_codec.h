// SSH wire encoding: the data types of RFC 4251 section 5 (byte, boolean, uint32, uint64, string,
// mpint, name-list) read from and written to Crypto++ byte streams, the name-list operations of
// RFC 4253 section 7.1, the protocol-error disconnects shared by every message handler and the
// message names used in log lines.
//
// Readers consume what they read from a stream that holds the rest of one message. A read that runs
// past the end of the message raises SSH::CauseToDisconnect with reason 2 (protocol error),
// "unexpected end of packet", language "en"; partial reads are not rolled back. Writers append to a
// stream that collects one outgoing message. Integers are big-endian.
#pragma once

#include "sshlib/ssh_exceptions.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>
#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>

namespace CryptoPP {
class OID;
}


// ---- readers -------------------------------------------------------------------------------------

uint8_t GetSshByte(CryptoPP::BufferedTransformation& in);
bool GetSshBoolean(CryptoPP::BufferedTransformation& in);
// Fewer than four bytes left: the bytes that are there are consumed and the read fails.
uint32_t GetSshUint32(CryptoPP::BufferedTransformation& in);
uint64_t GetSshUint64(CryptoPP::BufferedTransformation& in);
// Exactly n bytes into out, or the read fails.
void GetSshBytes(CryptoPP::BufferedTransformation& in, uint8_t* out, size_t n);

// String readers: the uint32 length L, then L bytes that must all be present.
void GetSshStringInto(CryptoPP::BufferedTransformation& in, CryptoPP::BufferedTransformation& out);
void GetSshStringBlock(CryptoPP::BufferedTransformation& in, CryptoPP::SecByteBlock& out);
// Through a temporary block that is zero-filled before it is freed.
std::string GetSshString(CryptoPP::BufferedTransformation& in);
void GetSshOid(CryptoPP::BufferedTransformation& in, CryptoPP::OID& out);
// Signed big-endian value (a first byte of 0x80 or more gives a negative number).
void GetSshMpint(CryptoPP::BufferedTransformation& in, CryptoPP::Integer& out);

// Reads one byte; a different value disconnects with "unexpected message number <got>, should be
// <expected>".
void ExpectMessageNumber(CryptoPP::BufferedTransformation& in, uint8_t expected);

// ---- writers -------------------------------------------------------------------------------------

void PutSshUint32(CryptoPP::BufferedTransformation& out, uint32_t value);
void PutSshUint64(CryptoPP::BufferedTransformation& out, uint64_t value);
void PutSshString(CryptoPP::BufferedTransformation& out, const uint8_t* bytes, size_t length);
void PutSshString(CryptoPP::BufferedTransformation& out, const std::string& text);
void PutSshString(CryptoPP::BufferedTransformation& out, const char* text);
// Writes the source's byte count and a copy of all its bytes; the source keeps its contents.
// A count beyond 32 bits raises AException "NarrowInt: integer overflow".
void PutSshStringFrom(CryptoPP::BufferedTransformation& out, const CryptoPP::BufferedTransformation& source);
// Zero as an empty string, any other value in its shortest signed big-endian form.
void PutSshMpint(CryptoPP::BufferedTransformation& out, const CryptoPP::Integer& value);

// ---- name-lists ----------------------------------------------------------------------------------

// True when one comma-separated piece of the list equals the name byte for byte.
bool NameListContains(const std::string& list, const std::string& name);
// True when the list is not empty and every piece is non-empty and contained in the known list.
bool NameListAllKnown(const std::string& knownList, const std::string& list);
// The first name of the client's list that the server's list contains; empty when none.
std::string FirstCommonName(const std::string& serverList, const std::string& clientList);
// Appends each name of `more` that the list lacks, in the order of `more`.
void MergeNameLists(std::string& list, const std::string& more);

// ---- protocol errors -----------------------------------------------------------------------------

enum SshProtocolSide : int { SSH_SIDE_UNSET = 0, SSH_SIDE_CLIENT = 1, SSH_SIDE_SERVER = 2 };

[[noreturn]] void DisconnectProtocolError(const std::string& text);
// Disconnects with the text when the current out-state differs from the expected one.
void CheckOutTransportState(const std::string& text, int currentOutState, int expectedOutState);
void CheckPacketForServer(int protocolSide);
void CheckPacketForClient(int protocolSide);

// The message name for log lines ("SSH_MSG_KEXINIT", "SSH_MSG_KEX_35", "7 (unrecognized)"...).
// Only the low 8 bits of the number are used.
std::string SshMessageName(unsigned messageNumber);

// Upper-case hexadecimal without separators, for the transport's data dumps.
std::string SshHexDump(const uint8_t* bytes, size_t length);
