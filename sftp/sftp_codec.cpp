// Wire readers, writers and text conversions of the SFTP library.
#include "sftp/sftp_codec.h"

namespace SFTP {

// Reads one byte and throws EndOfPacket when none is left.
uint8_t GetByte(CryptoPP::BufferedTransformation& in) {
    byte b;
    if (in.Get(b) != 1)
        throw EndOfPacket();
    return b;
}

uint32_t GetUint32(CryptoPP::BufferedTransformation& in) {
    byte b[4];
    if (in.Get(b, 4) != 4)
        throw EndOfPacket();
    // Big-endian: bytes 00 00 01 02 give 258.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t GetUint64(CryptoPP::BufferedTransformation& in) {
    uint64_t high = GetUint32(in);
    // The high word is read first, matching PutUint64's order.
    return (high << 32) | GetUint32(in);
}

ByteString GetString(CryptoPP::BufferedTransformation& in) {
    uint32_t length = GetUint32(in);
    // The whole length must be available before allocating. A length prefix larger than the
    // remaining data throws instead of allocating.
    if (in.MaxRetrievable() < length)
        throw EndOfPacket();
    ByteString s(length, '\0');
    // A zero length reads nothing and returns an empty string.
    if (length)
        in.Get(reinterpret_cast<byte*>(&s[0]), length);
    return s;
}

void PutByte(CryptoPP::BufferedTransformation& out, uint8_t value) { out.Put(value); }

void PutUint32(CryptoPP::BufferedTransformation& out, uint32_t value) {
    byte b[4] = {byte(value >> 24), byte(value >> 16), byte(value >> 8), byte(value)};
    out.Put(b, 4);
}

void PutUint64(CryptoPP::BufferedTransformation& out, uint64_t value) {
    PutUint32(out, uint32_t(value >> 32));
    PutUint32(out, uint32_t(value));
}

void PutString(CryptoPP::BufferedTransformation& out, const void* data, size_t length) {
    // The length must fit the 32-bit prefix written before the data.
    if (length > 0xFFFFFFFFu)
        throw TException(AnsiText("NarrowInt: integer overflow"));
    PutUint32(out, uint32_t(length));
    out.Put(static_cast<const byte*>(data), length);
}

} // namespace SFTP
