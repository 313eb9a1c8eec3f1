// SSH wire encoding (RFC 4251 section 5) and the shared name-list and protocol-error helpers.
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/asn.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Every reader that runs out of bytes ends here, so a short message always becomes a
// protocol-error disconnect instead of a partial value.
[[noreturn]] void EndOfPacket()
{
    throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected end of packet", "en");
}

// Reads the length field of a string and makes sure that its contents are all present.
size_t GetStringLength(CryptoPP::BufferedTransformation& in)
{
    // The check runs before any content is read, so callers can transfer or copy exactly length
    // bytes without checking again; the four length bytes stay consumed when the check fails.
    const uint32_t length = GetSshUint32(in);
    if (in.MaxRetrievable() < length)
        EndOfPacket();
    return length;
}

// Calls f for every comma-separated piece of the list (an empty list has one empty piece).
template <class F>
bool AnyPiece(std::string_view list, F f)
{
    // For example, "a,,b" yields "a", "" and "b". The walk stops at the first piece for which f
    // returns true, so later pieces are never visited.
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // When no comma follows, the piece runs to the end of the list. Otherwise it runs up to
        // the comma, which is not included.
        const std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (f(piece))
            return true;
        if (comma == std::string_view::npos)
            return false;
        start = comma + 1;
    }
}

} // namespace

uint8_t GetSshByte(CryptoPP::BufferedTransformation& in)
{
    CryptoPP::byte b = 0;
    if (in.Get(b) != 1)
        EndOfPacket();
    return b;
}

bool GetSshBoolean(CryptoPP::BufferedTransformation& in)
{
    return GetSshByte(in) != 0;
}

uint32_t GetSshUint32(CryptoPP::BufferedTransformation& in)
{
    CryptoPP::word32 value = 0;
    if (in.GetWord32(value, CryptoPP::BIG_ENDIAN_ORDER) != 4) {
        // GetWord32 leaves a short word in place; the rule is that what is there is consumed.
        in.Skip(4);
        EndOfPacket();
    }
    return value;
}

uint64_t GetSshUint64(CryptoPP::BufferedTransformation& in)
{
    // The high half is read in its own statement because the two operands of | are unsequenced,
    // and the halves could otherwise be read in either order.
    const uint64_t high = GetSshUint32(in);
    return (high << 32) | GetSshUint32(in);
}

void GetSshBytes(CryptoPP::BufferedTransformation& in, uint8_t* out, size_t n)
{
    if (in.Get(out, n) != n)
        EndOfPacket();
}

void GetSshStringInto(CryptoPP::BufferedTransformation& in, CryptoPP::BufferedTransformation& out)
{
    // The length is already checked, so the transfer moves all length bytes and leaves in
    // positioned at the next field.
    const size_t length = GetStringLength(in);
    in.TransferTo(out, length);
}

void GetSshStringBlock(CryptoPP::BufferedTransformation& in, CryptoPP::SecByteBlock& out)
{
    const size_t length = GetStringLength(in);
    // The block's previous contents are dropped before it is sized, so nothing of an earlier value
    // survives into the new one.
    out.CleanNew(0);
    out.resize(length);
    if (length != 0)
        in.Get(out.data(), length);
}

std::string GetSshString(CryptoPP::BufferedTransformation& in)
{
    CryptoPP::SecByteBlock block;
    GetSshStringBlock(in, block);
    return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

void GetSshOid(CryptoPP::BufferedTransformation& in, CryptoPP::OID& out)
{
    CryptoPP::SecByteBlock block;
    GetSshStringBlock(in, block);
    CryptoPP::StringStore store(block.data(), block.size());
    // The OID is decoded from a local store, so any bytes after it inside the string are
    // discarded. A malformed encoding is reported by Crypto++, not by EndOfPacket.
    out.BERDecode(store);
}

void GetSshMpint(CryptoPP::BufferedTransformation& in, CryptoPP::Integer& out)
{
    CryptoPP::SecByteBlock block;
    GetSshStringBlock(in, block);
    out.Decode(block.data(), block.size(), CryptoPP::Integer::SIGNED);
}

void ExpectMessageNumber(CryptoPP::BufferedTransformation& in, uint8_t expected)
{
    // The byte is consumed even when it does not match.
    const uint8_t got = GetSshByte(in);
    if (got != expected)
        DisconnectProtocolError("unexpected message number " + std::to_string(got) + ", should be " + std::to_string(expected));
}

void PutSshUint32(CryptoPP::BufferedTransformation& out, uint32_t value)
{
    out.PutWord32(value, CryptoPP::BIG_ENDIAN_ORDER);
}

void PutSshUint64(CryptoPP::BufferedTransformation& out, uint64_t value)
{
    PutSshUint32(out, uint32_t(value >> 32));
    PutSshUint32(out, uint32_t(value));
}

void PutSshString(CryptoPP::BufferedTransformation& out, const uint8_t* bytes, size_t length)
{
    // NarrowInt rejects lengths that do not fit the 32-bit length field before anything is
    // written.
    PutSshUint32(out, NarrowInt(uint64_t(length)));
    out.Put(bytes, length);
}

void PutSshString(CryptoPP::BufferedTransformation& out, const std::string& text)
{
    PutSshString(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void PutSshString(CryptoPP::BufferedTransformation& out, const char* text)
{
    PutSshString(out, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void PutSshStringFrom(CryptoPP::BufferedTransformation& out, const CryptoPP::BufferedTransformation& source)
{
    PutSshUint32(out, NarrowInt(uint64_t(source.MaxRetrievable())));
    source.CopyTo(out);
}

void PutSshMpint(CryptoPP::BufferedTransformation& out, const CryptoPP::Integer& value)
{
    // Zero is written as an empty string, length 0 with no bytes, rather than as a single 00 byte.
    if (value.IsZero()) {
        PutSshUint32(out, 0);
        return;
    }
    // The signed minimum keeps a leading zero byte where the top bit would otherwise read as a
    // sign. For example, 128 needs 2 bytes (00 80), while -1 needs 1 byte (FF).
    const size_t size = value.MinEncodedSize(CryptoPP::Integer::SIGNED);
    CryptoPP::SecByteBlock block(size);
    value.Encode(block.data(), size, CryptoPP::Integer::SIGNED);
    PutSshString(out, block.data(), size);
}

bool NameListContains(const std::string& list, const std::string& name)
{
    // The comparison is exact and case-sensitive. Because an empty list has one empty piece, an
    // empty name is found in an empty list.
    return AnyPiece(list, [&](std::string_view piece) { return piece == name; });
}

bool NameListAllKnown(const std::string& knownList, const std::string& list)
{
    // Without this early return, the empty list's single empty piece would be tested against the
    // known list.
    if (list.empty())
        return false;
    const bool anyBad = AnyPiece(list, [&](std::string_view piece) {
        // For example, with known list "a,b": "a,b" gives true, while "a,,b" (empty piece) and
        // "a,c" (unknown piece) give false.
        return piece.empty() || !NameListContains(knownList, std::string(piece));
    });
    return !anyBad;
}

std::string FirstCommonName(const std::string& serverList, const std::string& clientList)
{
    std::string found;
    // The client's order decides the result. For example, with client "y,x" and server "x,y" the
    // result is "y".
    AnyPiece(clientList, [&](std::string_view piece) {
        // An empty piece is no name, even when the server's list is empty as well.
        if (!piece.empty() && NameListContains(serverList, std::string(piece))) {
            found = piece;
            return true;
        }
        return false;
    });
    return found;
}

void MergeNameLists(std::string& list, const std::string& more)
{
    // This early return keeps the single empty piece of an empty `more` from adding a stray comma
    // and an empty name to a non-empty list.
    if (more.empty())
        return;
    AnyPiece(more, [&](std::string_view piece) {
        // For example, list "a" merged with "b,a,c" becomes "a,b,c".
        const std::string name(piece);
        if (!NameListContains(list, name)) {
            if (!list.empty())
                list += ',';
            list += name;
        }
        // Returning false makes AnyPiece visit every piece of `more`.
        return false;
    });
}

void DisconnectProtocolError(const std::string& text)
{
    throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_PROTOCOL_ERROR, text, "en");
}

void CheckOutTransportState(const std::string& text, int currentOutState, int expectedOutState)
{
    if (currentOutState != expectedOutState)
        DisconnectProtocolError(text);
}

void CheckPacketForServer(int protocolSide)
{
    if (protocolSide != SSH_SIDE_SERVER)
        DisconnectProtocolError("received packet meant for server");
}

void CheckPacketForClient(int protocolSide)
{
    if (protocolSide != SSH_SIDE_CLIENT)
        DisconnectProtocolError("received packet meant for client");
}

std::string SshMessageName(unsigned messageNumber)
{
    // For example, 0x114 is masked to 20 and named "SSH_MSG_KEXINIT".
    const unsigned n = messageNumber & 0xFF;
    switch (n) {
    case 1: return "SSH_MSG_DISCONNECT";
    case 2: return "SSH_MSG_IGNORE";
    case 3: return "SSH_MSG_UNIMPLEMENTED";
    case 4: return "SSH_MSG_DEBUG";
    case 5: return "SSH_MSG_SERVICE_REQUEST";
    case 6: return "SSH_MSG_SERVICE_ACCEPT";
    case 20: return "SSH_MSG_KEXINIT";
    case 21: return "SSH_MSG_NEWKEYS";
    case 50: return "SSH_MSG_USERAUTH_REQUEST";
    case 51: return "SSH_MSG_USERAUTH_FAILURE";
    case 52: return "SSH_MSG_USERAUTH_SUCCESS";
    case 53: return "SSH_MSG_USERAUTH_BANNER";
    case 80: return "SSH_MSG_GLOBAL_REQUEST";
    case 81: return "SSH_MSG_REQUEST_SUCCESS";
    case 82: return "SSH_MSG_REQUEST_FAILURE";
    case 90: return "SSH_MSG_CHANNEL_OPEN";
    case 91: return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case 92: return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case 93: return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case 94: return "SSH_MSG_CHANNEL_DATA";
    case 95: return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case 96: return "SSH_MSG_CHANNEL_EOF";
    case 97: return "SSH_MSG_CHANNEL_CLOSE";
    case 98: return "SSH_MSG_CHANNEL_REQUEST";
    case 99: return "SSH_MSG_CHANNEL_SUCCESS";
    case 100: return "SSH_MSG_CHANNEL_FAILURE";
    default: break;
    }
    // Numbers in the key-exchange and user-authentication ranges that have no fixed name are shown
    // with their number, such as "SSH_MSG_KEX_35".
    if (n >= 30 && n <= 49)
        return "SSH_MSG_KEX_" + std::to_string(n);
    if (n >= 60 && n <= 79)
        return "SSH_MSG_USERAUTH_" + std::to_string(n);
    return std::to_string(n) + " (unrecognized)";
}

std::string SshHexDump(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Each byte becomes exactly two characters. For example, bytes 0A FF give "0AFF".
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}
