// corvane-test: sanitize
// The upload-info block byte for byte, the carriers' size rules and the uri-list reader.
#include "panes/drag_data.h"
#include "panes/upload_info.h"

#include "pane_test_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QMimeData>

#include <set>
#include <string>
#include <vector>

namespace {

using panetest::Entry;

// Builds the bytes of `text` as little-endian UTF-16, low byte first for each unit, with two 0
// bytes appended when `terminated` is set. For u"-42" that is 8 bytes: '-',0,'4',0,'2',0,0,0. This
// matches how the block's identifier and names are laid out.
std::vector<char> Utf16Text(const std::u16string& text, bool terminated = true)
{
    std::vector<char> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Reads four bytes at `at` as a little-endian 32-bit value. It walks from the highest byte down
// and shifts left by 8 each step, so the bytes 01 00 00 00 give 1. It does no bounds check, so `at
// + 3` must lie inside `bytes`.
std::uint32_t U32At(const std::vector<char>& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Fills every time, size, reserved and alternate-name field with a different value, so a field
// written at the wrong offset shows in the checks. The size 0x123456789 needs both halves: high 1,
// low 0x23456789.
WIN32_FIND_DATAW FullEntry(const std::wstring& name)
{
    WIN32_FIND_DATAW entry = Entry(name, false, 0x123456789ull);
    entry.ftCreationTime = {0x11111111, 0x01D00000};
    entry.ftLastAccessTime = {0x22222222, 0x01D00001};
    entry.ftLastWriteTime = {0x33333333, 0x01D00002};
    entry.dwReserved0 = 7;
    entry.dwReserved1 = 9;
    entry.cAlternateFileName = L"A~1.TXT";
    return entry;
}

// The offsets checked below are the record's fixed layout: attributes at 0, creation at 4, access
// at 12, write at 20, size high at 28, size low at 32, the two reserved fields at 36 and 40, a
// 520-byte name field at 44 and the alternate name at 564.
TEST(UploadInfoBlock, RecordsHaveTheFixedLayout)
{
    // A name beyond the basic plane takes two units in the record.
    const WIN32_FIND_DATAW entry = FullEntry(L"/pub/\U0001F600 a.txt");
    std::vector<char> block;
    MakeUploadInfoBlock(-42, {entry}, block);
    const std::vector<char> identifier = Utf16Text(u"-42");
    // One identifier and exactly one record, with no padding or header between them.
    ASSERT_EQ(block.size(), identifier.size() + kUploadInfoRecordSize);
    EXPECT_TRUE(std::equal(identifier.begin(), identifier.end(), block.begin()));

    // The record starts right after the identifier and its 0 unit, which for "-42" is at byte 8.
    const std::size_t r = identifier.size();
    // A file entry that is not a directory keeps FILE_ATTRIBUTE_NORMAL in its first field.
    EXPECT_EQ(U32At(block, r + 0), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(U32At(block, r + 4), 0x11111111u);
    EXPECT_EQ(U32At(block, r + 8), 0x01D00000u);
    EXPECT_EQ(U32At(block, r + 12), 0x22222222u);
    EXPECT_EQ(U32At(block, r + 20), 0x33333333u);
    EXPECT_EQ(U32At(block, r + 24), 0x01D00002u);
    // The 64-bit size is split and the high half is stored before the low half, unlike the file
    // times, which store the low half first.
    EXPECT_EQ(U32At(block, r + 28), 1u);             // size high
    EXPECT_EQ(U32At(block, r + 32), 0x23456789u);    // size low
    EXPECT_EQ(U32At(block, r + 36), 7u);
    EXPECT_EQ(U32At(block, r + 40), 9u);
    // The emoji is a surrogate pair, so it takes 4 bytes in the name, and all of them must come
    // through.
    const std::vector<char> name = Utf16Text(u"/pub/\U0001F600 a.txt");
    EXPECT_TRUE(std::equal(name.begin(), name.end(), block.begin() + static_cast<std::ptrdiff_t>(r + 44)));
    // The rest of the name field is zero up to the alternate name.
    for (std::size_t at = r + 44 + name.size(); at < r + 44 + 520; ++at)
        ASSERT_EQ(block[at], 0) << at;
    // The alternate name begins at 44 + 520 = 564, just after the name field and its zero fill.
    const std::vector<char> alternate = Utf16Text(u"A~1.TXT");
    EXPECT_TRUE(std::equal(alternate.begin(), alternate.end(), block.begin() + static_cast<std::ptrdiff_t>(r + 564)));

    std::vector<WIN32_FIND_DATAW> read;
    std::int64_t id = 0;
    // Reading back must give the same identifier and an entry equal to the input in every field.
    ASSERT_TRUE(ReadUploadInfoBlock(block.data(), block.size(), read, id));
    EXPECT_EQ(id, -42);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], entry);
}

TEST(UploadInfoBlock, ReadingTable)
{
    // A 13-digit identifier does not fit 32 bits, so it checks that the reader parses the full
    // 64-bit range.
    std::vector<char> twoRecords = Utf16Text(u"1234567890123");
    ASSERT_TRUE(AppendUploadInfoRecord(Entry(L"/a/one.txt", false, 5), twoRecords));
    ASSERT_TRUE(AppendUploadInfoRecord(Entry(L"/a/sub", true), twoRecords));
    // 100 trailing bytes are fewer than a record, and the expected result shows they are ignored
    // rather than refusing the block.
    std::vector<char> withSpare = twoRecords;
    withSpare.insert(withSpare.end(), 100, 'x');
    // With no 0 unit the identifier never ends; the expected result is success with id 0 and no
    // entries, not an error.
    std::vector<char> noZero = Utf16Text(u"77", false);
    noZero.insert(noZero.end(), kUploadInfoRecordSize, 'y');
    // One stray byte after the identifier is less than a record and is dropped, so id 5 still
    // reads.
    std::vector<char> oddTail = Utf16Text(u"5");
    oddTail.push_back('z');

    struct Case {
        const char* name;
        std::vector<char> block;
        bool ok;
        std::int64_t id;
        std::vector<std::wstring> names;
    } const cases[] = {
        {"identifier only", Utf16Text(u"987654321"), true, 987654321, {}},
        {"two records", twoRecords, true, 1234567890123, {L"/a/one.txt", L"/a/sub"}},
        {"two records and 100 spare bytes", withSpare, true, 1234567890123, {L"/a/one.txt", L"/a/sub"}},
        {"empty identifier is the local file system", Utf16Text(u""), true, 0, {}},
        {"negative identifier", Utf16Text(u"-17"), true, -17, {}},
        {"no 0 character: no entries", noZero, true, 0, {}},
        {"empty block", {}, true, 0, {}},
        {"odd byte after the identifier", oddTail, true, 5, {}},
        {"identifier not a number", Utf16Text(u"12a"), false, 0, {}},
        {"identifier only a sign", Utf16Text(u"-"), false, 0, {}},
        {"identifier beyond 64 bits", Utf16Text(u"9223372036854775808"), false, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<WIN32_FIND_DATAW> entries;
        // The id starts at -1 so that a reader which leaves it untouched on success fails the id
        // check.
        std::int64_t id = -1;
        EXPECT_EQ(ReadUploadInfoBlock(c.block.data(), c.block.size(), entries, id), c.ok) << c.name;
        // A refused block must leave `entries` empty, so no partial result escapes the reader.
        if (!c.ok) {
            EXPECT_TRUE(entries.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(id, c.id) << c.name;
        std::vector<std::wstring> names;
        for (const auto& entry : entries)
            names.push_back(entry.cFileName);
        EXPECT_EQ(names, c.names) << c.name;
    }
    // The same through the clipboard reader of the private format.
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = 0;
    // The clipboard reader for the private format gives the same result on the same bytes, spare
    // tail included.
    ASSERT_TRUE(GetFilesFromClipboard(kUploadInfoFormat, withSpare.data(), withSpare.size(), entries, id));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(id, 1234567890123);
}

// Any path the file system takes goes whole: a path of 259 units keeps its record's field, a
// longer one goes after the last record, and each comes back in its place among the others. A
// block without a long path keeps the layout every build reads.
TEST(UploadInfoBlock, PathsOfAnyLengthGoWholeAndComeBackInTheirPlaces)
{
    // 8 + 240 + 1 + 255 = 504 units, well beyond the 260-unit name field.
    const std::wstring deep = L"/home/u/" + std::wstring(240, L'd') + L"/" + std::wstring(255, L'n');
    struct Case {
        std::wstring name;
        bool inItsRecord;   // fits the record's own field
    } const cases[] = {
        {std::wstring(259, L'n'), true},
        {std::wstring(260, L'n'), false},
        {deep, false},
        // 130 characters beyond the basic plane are 260 units.
        {std::wstring(130, L'\U0001F600'), false},
        {std::wstring(129, L'\U0001F600') + L"x", true},
        // The file system's own limit: PATH_MAX bytes with its 0.
        {L"/" + std::wstring(4094, L'p'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        WIN32_FIND_DATAW longOne = FullEntry(c.name);
        // 14 units do not fit the alternate-name field; the read-back check below expects it
        // empty.
        longOne.cAlternateFileName = std::wstring(14, L'q');   // too long for its field: left out
        const std::vector<WIN32_FIND_DATAW> entries = {FullEntry(L"/before"), longOne, FullEntry(L"/after")};
        std::vector<char> block;
        MakeUploadInfoBlock(5, entries, block);
        // Four bytes are the identifier "5" and its 0. A path that fits keeps the block at exactly
        // three records. A longer one adds a fourth record with a section after it, so the size
        // goes strictly past four records.
        const std::size_t records = c.inItsRecord ? 3 : 4;
        EXPECT_EQ(block.size() > 4 + records * kUploadInfoRecordSize, !c.inItsRecord);
        EXPECT_GE(block.size(), 4 + records * kUploadInfoRecordSize);

        std::vector<WIN32_FIND_DATAW> read;
        std::int64_t id = 0;
        ASSERT_TRUE(ReadUploadInfoBlock(block.data(), block.size(), read, id));
        EXPECT_EQ(id, 5);
        // Only the three entries come back; the added record is not returned as an entry.
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[0], entries[0]);
        // The long name comes back whole and still in the middle, between "/before" and "/after".
        EXPECT_EQ(read[1].cFileName, c.name);
        EXPECT_EQ(read[1].cAlternateFileName, L"");
        EXPECT_EQ(read[1].nFileSizeLow, longOne.nFileSizeLow);
        EXPECT_EQ(read[1].ftLastWriteTime.dwLowDateTime, longOne.ftLastWriteTime.dwLowDateTime);
        EXPECT_EQ(read[2], entries[2]);
    }
    // Two long paths, and the block through the clipboard's reader.
    std::vector<char> block;
    // Two long paths with a short one between them check that each section returns to its own
    // record.
    MakeUploadInfoBlock(7, {Entry(deep, true), Entry(L"/short", false), Entry(deep + L"/x", false)}, block);
    std::vector<WIN32_FIND_DATAW> read;
    std::int64_t id = 0;
    ASSERT_TRUE(GetFilesFromClipboard(kUploadInfoFormat, block.data(), block.size(), read, id));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].cFileName, deep);
    EXPECT_EQ(read[1].cFileName, L"/short");
    EXPECT_EQ(read[2].cFileName, deep + L"/x");
}

// Long paths that do not read whole make the block malformed: nothing of it is used, and no
// record goes with an empty name or another record's path.
TEST(UploadInfoBlock, LongPathsThatDoNotReadWholeRefuseTheBlock)
{
    // "/" plus 300 units is 301 units, past the 259 that fit a record.
    const std::wstring deep(300, L'd');
    std::vector<char> good;
    MakeUploadInfoBlock(3, {Entry(L"/a", false), Entry(L"/" + deep, false)}, good);
    // The marker record sits after the identifier "3" with its 0 (4 bytes) and the two entry
    // records, and its attribute field holds kUploadInfoLongPathsAttributes.
    const std::size_t marker = 2 * 2 + 2 * kUploadInfoRecordSize;   // "3" and its 0, two records
    // The marker's size-low field holds the section's length in bytes, as the `twice` case shows
    // by rewriting it.
    const std::size_t sizeLow = marker + 32;
    // As the cases show, the section begins right after the marker with a record index, then a
    // unit count at +4, then the path's units.
    const std::size_t section = marker + kUploadInfoRecordSize;
    ASSERT_EQ(U32At(good, marker), kUploadInfoLongPathsAttributes);
    // Returns a copy of `good` with one little-endian value overwritten, so each case differs from
    // the valid block in a single field.
    auto withU32 = [&](std::size_t at, std::uint32_t value) {
        std::vector<char> bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    // Cutting 10 bytes leaves the section's declared length running past the end of the block.
    std::vector<char> cut = good;
    cut.resize(cut.size() - 10);
    std::vector<char> twice = good;
    {
        // The same record named a second time.
        twice.insert(twice.end(), good.begin() + static_cast<std::ptrdiff_t>(section), good.end());
        // The repeated section doubles the byte count, and the size-low field is set to match, so
        // only the repeat itself makes the block invalid.
        const std::uint32_t count = static_cast<std::uint32_t>(2 * (good.size() - section));
        for (int i = 0; i < 4; ++i)
            twice[sizeLow + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    }
    struct Case {
        const char* name;
        std::vector<char> block;
    } const cases[] = {
        {"the section runs past the block", cut},
        {"it names a record after it", withU32(section, 2)},
        {"it names a record that has a name", withU32(section, 0)},
        {"a path longer than the section", withU32(section + 4, 302)},
        {"a path of no units", withU32(section + 4, 0)},
        {"the same record twice", twice},
    };
    // Every malformed block must be refused whole, with nothing read.
    for (const Case& c : cases) {
        std::vector<WIN32_FIND_DATAW> read;
        std::int64_t id = -1;
        EXPECT_FALSE(ReadUploadInfoBlock(c.block.data(), c.block.size(), read, id)) << c.name;
        EXPECT_TRUE(read.empty()) << c.name;
    }
    // The unchanged block still reads, so each refusal above comes from its one change.
    std::vector<WIN32_FIND_DATAW> read;
    std::int64_t id = 0;
    ASSERT_TRUE(ReadUploadInfoBlock(good.data(), good.size(), read, id));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].cFileName, L"/" + deep);
}

// A drag or a copy of a large selection appends one record per entry: the block must grow in
// steps that double, not by one record at a time (each step copies the whole block: 10,000 entries
// froze the window for a minute). Counted, not timed: how often the block had to move.
TEST(UploadInfoBlock, ABlockGrownRecordByRecordMovesOnlyWhenItsRoomDoubles)
{
    std::vector<char> block;
    // Identifier 1 with its 0 is 4 bytes, the start of the expected size below.
    AppendUploadInfoIdentifier(1, block);
    constexpr int kRecords = 4096;
    int moves = 0;
    // A change of capacity stands for a move of the block, which is counted without timing
    // anything.
    std::size_t capacity = block.capacity();
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(AppendUploadInfoRecord(Entry(L"/pub/f" + std::to_wstring(i), false, 1), block));
        if (block.capacity() != capacity) {
            ++moves;
            capacity = block.capacity();
        }
    }
    // After 4096 appends the block holds exactly the identifier and the records, with no slack in
    // its size.
    EXPECT_EQ(block.size(), 4 + kRecords * kUploadInfoRecordSize);
    // Doubling from a few bytes to 2.4 MB takes about 20 steps; one record at a time took 4096.
    EXPECT_LE(moves, 32);

    // The whole block at once: the same bytes, its room reserved before the first record.
    std::vector<WIN32_FIND_DATAW> entries;
    for (int i = 0; i < kRecords; ++i)
        entries.push_back(Entry(L"/pub/f" + std::to_wstring(i), false, 1));
    std::vector<char> whole;
    // Building the block in one call must give the same bytes as appending record by record.
    MakeUploadInfoBlock(1, entries, whole);
    EXPECT_EQ(whole, block);
}

TEST(UploadInfoBlock, PaneIdentifiersAreRandomPositiveAndBelow2To62)
{
    std::set<std::int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        // Each identifier must be above 0 and below 2^62.
        const std::int64_t id = MakePaneId();
        EXPECT_GT(id, 0);
        EXPECT_LT(id, std::int64_t(1) << 62);
        seen.insert(id);
    }
    // The set holds 1000 values only if no identifier repeated across the calls.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(DragCarriers, SizeRulesByFormat)
{
    // "5" with its 0 unit is a 4-byte block.
    const std::vector<char> block = Utf16Text(u"5");
    // The private format puts a 4-byte little-endian count before the block: 04 00 00 00 followed
    // by the 4 block bytes.
    const QByteArray counted = PutDataOnSource(kUploadInfoFormat, block.data(), block.size());
    ASSERT_EQ(counted.size(), 4 + static_cast<qsizetype>(block.size()));
    EXPECT_EQ(counted.left(4), QByteArray("\x04\x00\x00\x00", 4));
    // A uri-list carrier takes the bytes as they are, with no count in front.
    EXPECT_EQ(PutDataOnSource(CF_HDROP, "abc", 3), QByteArray("abc"));

    // The read rules by format: the private format takes the count and then exactly that many
    // bytes. Text is cut after its first 0 byte, or gets a 0 added. Unicode text is cut after its
    // first 0 unit. A uri-list is taken whole. Any other format fails.
    struct Case {
        const char* name;
        UINT format;
        QByteArray carrier;
        bool ok;
        QByteArray block;
    } const cases[] = {
        {"private: the count", kUploadInfoFormat, counted, true, QByteArray(block.data(), 4)},
        {"private: spare bytes after the count stay out", kUploadInfoFormat, counted + "spare", true,
         QByteArray(block.data(), 4)},
        {"private: a count beyond the carrier", kUploadInfoFormat, QByteArray("\x09\x00\x00\x00" "abc", 7), false, {}},
        {"private: shorter than a count", kUploadInfoFormat, QByteArray("\x01\x00", 2), false, {}},
        {"text: up to the 0", CF_TEXT, QByteArray("ab\0cd", 5), true, QByteArray("ab\0", 3)},
        {"text: without a 0", CF_TEXT, QByteArray("abc"), true, QByteArray("abc\0", 4)},
        {"unicode text: up to the 0 unit", CF_UNICODETEXT, QByteArray("a\0b\0\0\0c\0", 8), true,
         QByteArray("a\0b\0\0\0", 6)},
        {"uri-list: all of it", CF_HDROP, QByteArray("file:///a\r\n"), true, QByteArray("file:///a\r\n")},
        {"a standard format without a rule", 2, QByteArray("x"), false, {}},
    };
    for (const Case& c : cases) {
        QByteArray read;
        EXPECT_EQ(ReadGlobalMemoryBlock(c.format, c.carrier, read), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(read, c.block) << c.name;
        }
    }
}

TEST(DragCarriers, ThePrivateFormatIsTakenBeforeAUriList)
{
    const std::vector<char> block = Utf16Text(u"3");
    QMimeData both;
    both.setData(kUriListMimeType, "file:///tmp\r\n");
    both.setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
    QByteArray read;
    // With both carriers present, the private format is chosen, and `read` holds the block without
    // its count.
    EXPECT_EQ(GetDropFormat(&both, read), kUploadInfoFormat);
    EXPECT_EQ(read, QByteArray(block.data(), static_cast<qsizetype>(block.size())));

    QMimeData list;
    list.setData(kUriListMimeType, "file:///tmp\r\n");
    EXPECT_EQ(GetDropFormat(&list, read), CF_HDROP);

    QMimeData text;
    text.setText("file:///tmp");
    // Plain text is not a drop format, and null mime data gives 0 as well.
    EXPECT_EQ(GetDropFormat(&text, read), 0u);
    EXPECT_EQ(GetDropFormat(nullptr, read), 0u);
}

TEST(DragCarriers, UriListsNameExistingLocalFilesOrAreRefusedWhole)
{
    testsupport::CTempDir dir;
    const std::string root = dir.Path().string();
    dir.WriteFile("a.txt", "12345");
    dir.WriteFile("with space/b*c.txt", "x");
    dir.WriteFile("b1.txt", "other");
    // A name that is not UTF-8 travels percent-encoded and comes back byte for byte.
    const std::string odd = "odd\xff.bin";
    // Written through its own helper, so the raw 0xFF byte stays in the file name.
    testsupport::WriteWholeFile(dir.Path() / odd, "o");

    // The case where every URL is valid; the refusal cases add one bad line to it.
    const std::string a = "file://" + root + "/a.txt";
    struct Case {
        const char* name;
        std::string list;
        bool ok;
        std::vector<std::string> paths;
    } const cases[] = {
        {"two files, CRLF", a + "\r\nfile://localhost" + root + "/with%20space\r\n", true,
         {root + "/a.txt", root + "/with space"}},
        {"comment and LF only", "# dragged\n" + a + "\n", true, {root + "/a.txt"}},
        {"a star is part of the name", "file://" + root + "/with%20space/b*c.txt", true, {root + "/with space/b*c.txt"}},
        {"percent-encoded bytes", "file://" + root + "/odd%FF.bin\r\n", true, {root + "/" + odd}},
        {"a missing file refuses the list", a + "\r\nfile://" + root + "/missing.txt\r\n", false, {}},
        {"an http URL refuses the list", a + "\r\nhttp://example.com/a.txt\r\n", false, {}},
        {"another host", "file://otherhost" + root + "/a.txt", false, {}},
        {"a relative path", "file:a.txt", false, {}},
        {"an encoded 0", "file://" + root + "/a.txt%00x", false, {}},
        {"empty list", "", true, {}},
    };
    // The id starts at -1; a list that reads must set it to 0, which stands for the local file
    // system.
    for (const Case& c : cases) {
        std::vector<WIN32_FIND_DATAW> entries;
        std::int64_t id = -1;
        EXPECT_EQ(GetFilesFromClipboard(CF_HDROP, c.list.data(), c.list.size(), entries, id), c.ok) << c.name;
        std::vector<std::string> paths;
        for (const auto& entry : entries)
            paths.push_back(plib::TString(entry.cFileName).ToUtf8());
        EXPECT_EQ(paths, c.paths) << c.name;
        if (c.ok) {
            EXPECT_EQ(id, 0) << c.name;
        }
    }
    // The record is the file system's, with the full path as its name.
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = 0;
    // A single URL with no line end still reads.
    ASSERT_TRUE(GetFilesFromClipboard(CF_HDROP, a.data(), a.size(), entries, id));
    ASSERT_EQ(entries.size(), 1u);
    // The size comes from the file on disk, which holds "12345" and so is 5 bytes.
    EXPECT_EQ(GetFindDataSize(entries[0]), 5u);
    EXPECT_FALSE(IsDirectoryEntry(entries[0]));

    // What MakeUriList writes reads back as the same paths.
    const std::vector<plib::TString> written = {plib::TString::FromUtf8(root + "/with space/b*c.txt"),
                                                plib::TString::FromUtf8(root + "/" + odd)};
    // The list is read back to show that the star and the non-UTF-8 byte survive the writer's
    // encoding.
    const QByteArray list = MakeUriList(written);
    entries.clear();
    ASSERT_TRUE(GetFilesFromClipboard(CF_HDROP, list.constData(), static_cast<std::size_t>(list.size()), entries, id))
        << list.constData();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(plib::TString(entries[1].cFileName), written[1]);
}

TEST(DragCarriers, TheOwnerMarkNamesAPaneOfThisProcessOnly)
{
    QMimeData ours;
    // The mark holds this process's token and the pane id, and it reads back as the same id.
    PutOwnerToken(ours, 123456789012345);
    EXPECT_EQ(ReadOwnerPaneId(&ours), std::optional<std::int64_t>(123456789012345));

    struct Case {
        const char* name;
        QByteArray mark;
    } const foreign[] = {
        {"another process", QByteArray("0123456789abcdef0123456789abcdef 5")},
        {"our token without a pane", GetProcessClipboardToken()},
        {"our token and no number", GetProcessClipboardToken() + " x"},
        {"our token glued to a number", GetProcessClipboardToken() + "5"},
    };
    // These cases show that a mark is refused unless it has this process's token, then a space,
    // then a number.
    for (const Case& c : foreign) {
        QMimeData data;
        data.setData(kOwnerMimeType, c.mark);
        EXPECT_FALSE(ReadOwnerPaneId(&data).has_value()) << c.name;
    }
    QMimeData none;
    // No owner mark at all gives no pane id.
    EXPECT_FALSE(ReadOwnerPaneId(&none).has_value());
}

} // namespace
