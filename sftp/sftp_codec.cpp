// Wire readers, writers and text conversions of the SFTP library.
#include "sftp/sftp_codec.h"

namespace SFTP {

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
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t GetUint64(CryptoPP::BufferedTransformation& in) {
    uint64_t high = GetUint32(in);
    return (high << 32) | GetUint32(in);
}

ByteString GetString(CryptoPP::BufferedTransformation& in) {
    uint32_t length = GetUint32(in);
    if (in.MaxRetrievable() < length)
        throw EndOfPacket();
    ByteString s(length, '\0');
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
    if (length > 0xFFFFFFFFu)
        throw TException("NarrowInt: integer overflow");
    PutUint32(out, uint32_t(length));
    out.Put(static_cast<const byte*>(data), length);
}

namespace {

// Decodes one UTF-8 sequence at i; returns the code point or -1 when it is not valid.
long DecodeUtf8(const ByteString& s, size_t& i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int trail;
    long cp, min;
    if (c >= 0xC2 && c <= 0xDF) { trail = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { trail = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { trail = 3; cp = c & 0x07; min = 0x10000; }
    else return -1;
    if (i + trail >= s.size())
        return -1;
    for (int k = 1; k <= trail; ++k) {
        unsigned char t = at(i + k);
        if ((t & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += trail + 1;
    return cp;
}

void AppendUtf16(ucs2string& out, long cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
        out += char16_t(cp);
    }
}

void AppendUtf8(ByteString& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// UTF-16 to code points; strict mode gives false on a lone surrogate, lossless mode maps
// U+DC80..U+DCFF back to single bytes.
bool EncodeUtf8(const ucs2string& text, ByteString& out, bool lossless) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned long c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (lossless && c >= 0xDC80 && c <= 0xDCFF)
                out += char(c - 0xDC00);
            else if (lossless)
                out += '?';
            else
                return false;
        } else {
            AppendUtf8(out, c);
        }
    }
    return true;
}

} // namespace

ucs2string Utf8ToUcs2(const ByteString& bytes) {
    ucs2string out;
    for (size_t i = 0; i < bytes.size();) {
        long cp = DecodeUtf8(bytes, i);
        if (cp < 0)
            return ucs2string();
        AppendUtf16(out, cp);
    }
    return out;
}

ByteString Ucs2ToUtf8(const ucs2string& text) {
    ByteString out;
    if (!EncodeUtf8(text, out, false))
        return ByteString();
    return out;
}

ucs2string AnsiToUcs2(const ByteString& bytes) {
    ucs2string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t start = i;
        long cp = DecodeUtf8(bytes, i);
        if (cp < 0) {
            out += char16_t(0xDC00 + static_cast<unsigned char>(bytes[start]));
            i = start + 1;
        } else {
            AppendUtf16(out, cp);
        }
    }
    return out;
}

ByteString Ucs2ToAnsi(const ucs2string& text) {
    ByteString out;
    EncodeUtf8(text, out, true);
    return out;
}

ucs2string AsciiToUcs2(const std::string& text) {
    ucs2string out;
    for (char c : text)
        out += char16_t(static_cast<unsigned char>(c));
    return out;
}

} // namespace SFTP
