// Text transfer modes: newline detection in a block of text and newline conversion across
// block boundaries.
#include "sftp/sftp_transfer.h"

#include "platform/newline_conversion.h"

namespace SFTP {

namespace {

// Besides printable ASCII, only BEL, BS, TAB, LF, FF, CR and ESC count as text; any other byte
// below 0x80 makes DetectTextNewline return an empty newline.
bool IsTextByte(unsigned char b) {
    return b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13 || b == 27 || (b >= 32 && b <= 126);
}

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Whether the block, cut anywhere by the transfer's block boundaries, can be UTF-8.
bool TrimToValidUtf8(const ByteString& bytes) {
    // Up to four leading continuation bytes (a character cut at the block's start) are skipped; a
    // fifth, or a block of nothing else, fails.
    size_t start = 0;
    while (start < bytes.size() && IsContinuation(static_cast<unsigned char>(bytes[start]))) {
        if (++start > 4)
            return false;
    }
    if (start == bytes.size())
        return false;
    ByteString rest = bytes.substr(start);
    // At most six trailing bytes are dropped, each a continuation or lead byte of a character cut
    // at the block's end; a trailing ASCII byte that still leaves the rest invalid fails at once.
    for (int failures = 0; !utf8string(rest).IsValid(); ++failures) {
        if (failures >= 6 || rest.empty())
            return false;
        unsigned char last = static_cast<unsigned char>(rest.back());
        if (!IsContinuation(last) && last < 0xC0)
            return false;
        rest.pop_back();
    }
    return true;
}

} // namespace

ByteString DetectTextNewline(const ByteString& bytes) {
    uint64_t nonAscii = 0, crlf = 0, lfcr = 0, cr = 0, lf = 0;
    // A CR LF or LF CR pair is counted once and its second byte skipped, so "\r\n\r\n" gives
    // crlf=2 and nothing else.
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x80) {
            ++nonAscii;
            continue;
        }
        if (!IsTextByte(b))
            return ByteString();
        bool hasNext = i + 1 < bytes.size();
        if (b == '\r') {
            if (hasNext && bytes[i + 1] == '\n') {
                ++crlf;
                ++i;
            } else {
                ++cr;
            }
        } else if (b == '\n') {
            if (hasNext && bytes[i + 1] == '\r') {
                ++lfcr;
                ++i;
            } else {
                ++lf;
            }
        }
    }
    // An integer percentage: 21 bytes of 0x80 or above in 100 gives 21 > 20, so the block must
    // pass as cut UTF-8.
    if (!bytes.empty() && nonAscii * 100 / bytes.size() > 20 && !TrimToValidUtf8(bytes))
        return ByteString();
    if (crlf + lfcr + cr + lf == 0)
        return ByteString();
    // A kind wins only when half its count reaches the others' sum: crlf=5, lf=2 gives 2 >= 2, so
    // "\r\n"; crlf=3, lf=2 gives 1 < 2, and lf's 1 < 3, so no newline.
    if (crlf / 2 >= lf + lfcr + cr)
        return "\r\n";
    if (lf / 2 >= cr + crlf + lfcr)
        return "\n";
    if (lfcr / 2 >= lf + cr + crlf)
        return "\n\r";
    if (cr / 2 >= crlf + lf + lfcr)
        return "\r";
    return ByteString();
}

int64_t ConvertNewlines(ByteString& carry, ByteString& block, const ByteString& from, const ByteString& to) {
    ByteString out;
    int64_t change = ConvertNewlineStream(carry, block.data(), block.size(), from, to, false, out);
    block.swap(out);
    return change;
}

// The block is cleared first so that it holds only what the carry flushes on this last call.
int64_t FinishNewlines(ByteString& carry, ByteString& block, const ByteString& from, const ByteString& to) {
    block.clear();
    return ConvertNewlineStream(carry, nullptr, 0, from, to, true, block);
}

ByteString LocalNewlineForMode(uint32_t mode) {
    return mode == TransferModeBinary || mode == TransferModeFolder ? ByteString() : LocalNewline();
}

ByteString RemoteNewlineForMode(uint32_t mode, const SftpcManager& manager) {
    switch (mode) {
    case TransferModeBinary:
    case TransferModeFolder: return ByteString();
    case TransferModeText: return "\n";
    case TransferModeTextServer:
    case TransferModeTextFlag: return manager.GetServerNewline();
    default: return ByteString();
    }
}

} // namespace SFTP
