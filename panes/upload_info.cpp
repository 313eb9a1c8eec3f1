/*
 * Writes entries into the upload-info block and reads them back: the identifier as UTF-16LE
 * decimal text with a 0 unit, then fixed 592-byte little-endian records, then, when needed, one
 * marker record followed by the paths too long for a name field. MakeUploadInfoBlock builds the
 * whole block. AppendUploadInfoIdentifier and AppendUploadInfoRecord let a caller build it piece
 * by piece. ReadUploadInfoBlock parses the identifier through ReadUploadInfoIdentifier, then the
 * records, and hands the bytes after the marker to ReadLongPaths. The reader changes its outputs
 * only when the whole block reads.
 */
#include "panes/upload_info.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>

namespace {

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<char>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must make sure that four bytes are there to read.
std::uint32_t GetU32(const unsigned char* in)
{
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Low half first, 8 bytes in all, which matches the 8-byte steps of the record offsets.
void PutTime(std::vector<char>& out, const FILETIME& time)
{
    PutU32(out, time.dwLowDateTime);
    PutU32(out, time.dwHighDateTime);
}

FILETIME GetTime(const unsigned char* in)
{
    FILETIME time;
    time.dwLowDateTime = GetU32(in);
    time.dwHighDateTime = GetU32(in + 4);
    return time;
}

// A text as UTF-16 units in a field of `units`, zero-filled; false when it needs more than
// units - 1 (its 0 must fit).
bool FitsField(const std::wstring& text, std::size_t units)
{
    return plib::ToUtf16(plib::TString(text)).size() < units;
}

// Appends `utf16` as a field of `units` little-endian units, zero-filled (it fits: FitsField).
void PutField(std::vector<char>& out, const std::u16string& utf16, std::size_t units)
{
    const std::size_t at = out.size();
    // The resize zero-fills the field, so the units after the text, and its 0, come from here.
    out.resize(at + 2 * units, '\0');
    char* field = out.data() + at;
    // The i < units test keeps the write inside the field.
    for (std::size_t i = 0; i < utf16.size() && i < units; ++i) {
        field[2 * i] = static_cast<char>(utf16[i] & 0xFF);
        field[2 * i + 1] = static_cast<char>(utf16[i] >> 8);
    }
}

// The record of `entry` with its two names already in UTF-16, each known to fit its field.
void PutRecord(std::vector<char>& block, const WIN32_FIND_DATAW& entry, const std::u16string& name,
               const std::u16string& alternateName)
{
    // Field sizes give offsets 0, 4, 12, 20, 28, 32, 36, 40 and 44; 44 + 2*260 + 2*14 = 592, which
    // are the offsets ReadUploadInfoBlock reads.
    PutU32(block, entry.dwFileAttributes);
    PutTime(block, entry.ftCreationTime);
    PutTime(block, entry.ftLastAccessTime);
    PutTime(block, entry.ftLastWriteTime);
    PutU32(block, entry.nFileSizeHigh);
    PutU32(block, entry.nFileSizeLow);
    PutU32(block, entry.dwReserved0);
    PutU32(block, entry.dwReserved1);
    PutField(block, name, kUploadInfoNameUnits);
    PutField(block, alternateName, kUploadInfoAlternateNameUnits);
}

std::wstring GetField(const unsigned char* in, std::size_t units)
{
    std::u16string utf16;
    for (std::size_t i = 0; i < units; ++i) {
        // Low byte first; the first 0 ends the text, and a field with no 0 reads all its units.
        const auto unit = static_cast<char16_t>(in[2 * i] | in[2 * i + 1] << 8);
        if (unit == 0)
            break;
        utf16.push_back(unit);
    }
    return plib::FromUtf16(utf16.data(), utf16.size()).ToStdWString();
}

// Strict signed decimal: an optional '-' and at least one digit, nothing else, within 64 bits.
// The empty text is 0.
bool ParseIdentifier(const std::u16string& text, std::int64_t& id)
{
    // Every false return comes before id is assigned, so a failed parse leaves id at 0.
    id = 0;
    if (text.empty())
        return true;
    std::size_t at = 0;
    const bool negative = text[0] == u'-';
    if (negative)
        ++at;
    if (at == text.size())
        return false;
    std::uint64_t value = 0;
    // A negative number may reach 2^63, so that the smallest int64 parses.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; at < text.size(); ++at) {
        if (text[at] < u'0' || text[at] > u'9')
            return false;
        const std::uint64_t digit = text[at] - u'0';
        // value*10 + digit <= limit exactly when value <= (limit - digit) / 10. With value
        // 922337203685477580, digit 7 gives a bound of 922337203685477580, which is accepted and
        // equals the maximum; digit 8 gives 922337203685477579, which is rejected.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // The negation is done on the unsigned value, so 2^63 becomes the smallest int64 with no
    // signed overflow.
    id = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return true;
}

// Reads the long paths of a block (`count` bytes at `in`, of which `available` are there) into the
// records they name; false when they do not read whole.
bool ReadLongPaths(const unsigned char* in, std::size_t available, std::uint64_t count,
                   std::vector<WIN32_FIND_DATAW>& records)
{
    if (count > available)
        return false;
    // Marks the indexes already filled, so that a record named twice is refused.
    std::vector<bool> given(records.size(), false);
    for (std::uint64_t at = 0; at < count;) {
        if (count - at < 8)
            return false;
        const std::uint32_t index = GetU32(in + at);
        const std::uint64_t units = GetU32(in + at + 4);
        at += 8;
        // `records` holds only the records before the marker, so an index must name one of those,
        // one without a name of its own. Because units is at most 2^32-1, units*2 cannot overflow
        // 64 bits.
        if (index >= records.size() || given[index] || !records[index].cFileName.empty() || units == 0 ||
            units * 2 > count - at)
            return false;
        std::u16string path;
        path.reserve(units);
        for (std::uint64_t i = 0; i < units; ++i, at += 2) {
            const auto unit = static_cast<char16_t>(in[at] | in[at + 1] << 8);
            // A 0 unit inside a long path makes the block fail.
            if (unit == 0)
                return false;
            path.push_back(unit);
        }
        records[index].cFileName = plib::FromUtf16(path.data(), path.size()).ToStdWString();
        given[index] = true;
    }
    return true;
}

} // namespace

std::int64_t MakePaneId()
{
    // Seeded once per process; the mutex serialises access to the shared generator from all
    // threads.
    static std::mt19937_64 generator{std::random_device{}()};
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::int64_t id = 0;
    while (id == 0)
        id = static_cast<std::int64_t>(generator() >> 2);
    return id;
}

void AppendUploadInfoIdentifier(std::int64_t id, std::vector<char>& block)
{
    // Each ASCII digit is followed by a 0 byte to form UTF-16LE: -12 gives '-',0,'1',0,'2',0 and
    // then 0,0, 8 bytes.
    const std::string digits = std::to_string(id);
    for (char digit : digits) {
        block.push_back(digit);
        block.push_back('\0');
    }
    block.push_back('\0');
    block.push_back('\0');
}

bool FitsUploadInfoRecord(const WIN32_FIND_DATAW& entry)
{
    return FitsField(entry.cFileName, kUploadInfoNameUnits) &&
           FitsField(entry.cAlternateFileName, kUploadInfoAlternateNameUnits);
}

bool AppendUploadInfoRecord(const WIN32_FIND_DATAW& entry, std::vector<char>& block)
{
    const std::u16string name = plib::ToUtf16(plib::TString(entry.cFileName));
    const std::u16string alternateName = plib::ToUtf16(plib::TString(entry.cAlternateFileName));
    // The check comes before any write, so a false return appends nothing.
    if (name.size() >= kUploadInfoNameUnits || alternateName.size() >= kUploadInfoAlternateNameUnits)
        return false;
    // No reserve of exactly one more record here: called once per entry, that would copy the whole
    // block for every record. The vector grows geometrically; MakeUploadInfoBlock reserves all.
    PutRecord(block, entry, name, alternateName);
    return true;
}

void MakeUploadInfoBlock(std::int64_t id, const std::vector<WIN32_FIND_DATAW>& entries, std::vector<char>& block)
{
    // The identifier is at most a sign and 19 digits, and its 0: 42 bytes.
    block.reserve(block.size() + 42 + entries.size() * kUploadInfoRecordSize);
    AppendUploadInfoIdentifier(id, block);
    std::vector<char> longPaths;
    // Each name is made UTF-16 once and written in place (a drag of many entries waits for this).
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const WIN32_FIND_DATAW& entry = entries[index];
        std::u16string name = plib::ToUtf16(plib::TString(entry.cFileName));
        std::u16string alternateName = plib::ToUtf16(plib::TString(entry.cAlternateFileName));
        // An alternate name that does not fit is emptied, not carried elsewhere.
        if (alternateName.size() >= kUploadInfoAlternateNameUnits)
            alternateName.clear();
        // A 300-unit path at index 5 adds 4 + 4 + 600 = 608 bytes to longPaths, and its record's
        // name stays empty.
        if (name.size() >= kUploadInfoNameUnits) {
            PutU32(longPaths, static_cast<std::uint32_t>(index));
            PutU32(longPaths, static_cast<std::uint32_t>(name.size()));
            for (const char16_t unit : name) {
                longPaths.push_back(static_cast<char>(unit & 0xFF));
                longPaths.push_back(static_cast<char>(unit >> 8));
            }
            name.clear();
        }
        PutRecord(block, entry, name, alternateName);
    }
    if (longPaths.empty())
        return;
    // The marker's name is short enough to fit, so this append cannot fail; its size fields carry
    // the byte count of the long paths, split into high and low halves.
    WIN32_FIND_DATAW marker{};
    marker.dwFileAttributes = kUploadInfoLongPathsAttributes;
    marker.cFileName = kUploadInfoLongPathsName;
    marker.nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(longPaths.size()) >> 32);
    marker.nFileSizeLow = static_cast<DWORD>(longPaths.size() & 0xFFFFFFFFu);
    AppendUploadInfoRecord(marker, block);
    block.insert(block.end(), longPaths.begin(), longPaths.end());
}

bool ReadUploadInfoIdentifier(const char* data, std::size_t size, std::int64_t& id, std::size_t* recordsAt)
{
    // The outputs are set first, so a block with no 0 unit reports identifier 0 and no records.
    id = 0;
    if (recordsAt)
        *recordsAt = size;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::u16string identifier;
    std::size_t at = 0;
    bool terminated = false;
    // at + 1 < size stops before an odd last byte, which is ignored.
    for (; at + 1 < size; at += 2) {
        const auto unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        if (unit == 0) {
            terminated = true;
            // Steps past the 0 unit, so recordsAt points at the first record.
            at += 2;
            break;
        }
        identifier.push_back(unit);
    }
    if (!terminated)
        return true;
    if (!ParseIdentifier(identifier, id)) {
        id = 0;
        return false;
    }
    if (recordsAt)
        *recordsAt = at;
    return true;
}

bool ReadUploadInfoBlock(const char* data, std::size_t size, std::vector<WIN32_FIND_DATAW>& entries,
                         std::int64_t& id)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::int64_t parsed = 0;
    std::size_t at = size;
    if (!ReadUploadInfoIdentifier(data, size, parsed, &at)) {
        id = 0;
        return false;
    }
    std::vector<WIN32_FIND_DATAW> read;
    // at never exceeds size, so the subtraction cannot wrap; a rest shorter than a record ends the
    // loop.
    for (; size - at >= kUploadInfoRecordSize; at += kUploadInfoRecordSize) {
        const unsigned char* record = bytes + at;
        WIN32_FIND_DATAW entry;
        entry.dwFileAttributes = GetU32(record);
        entry.ftCreationTime = GetTime(record + 4);
        entry.ftLastAccessTime = GetTime(record + 12);
        entry.ftLastWriteTime = GetTime(record + 20);
        entry.nFileSizeHigh = GetU32(record + 28);
        entry.nFileSizeLow = GetU32(record + 32);
        entry.dwReserved0 = GetU32(record + 36);
        entry.dwReserved1 = GetU32(record + 40);
        entry.cFileName = GetField(record + 44, kUploadInfoNameUnits);
        entry.cAlternateFileName = GetField(record + 44 + 2 * kUploadInfoNameUnits, kUploadInfoAlternateNameUnits);
        // Both the attributes and the name must match; everything after the marker belongs to the
        // long paths, so no record after it is read.
        if (entry.dwFileAttributes == kUploadInfoLongPathsAttributes && entry.cFileName == kUploadInfoLongPathsName) {
            if (!ReadLongPaths(bytes + at + kUploadInfoRecordSize, size - at - kUploadInfoRecordSize,
                               (std::uint64_t(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow, read))
                return false;
            break;
        }
        read.push_back(std::move(entry));
    }
    // The outputs change only after all reads have succeeded; entries are appended to what the
    // caller already holds.
    id = parsed;
    entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}
