// corvane-test: sanitize
// File version information: parsing dotted texts, the text form, comparison, and reading the
// version marker from files of every kind (marked ELF files of both classes, unmarked and damaged
// ones, text files, missing paths).
#include "base/version_info.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

using plib::CVersionInfo;
using plib::TString;

// The warnings, errors and assertion failures (levels 2, 4 and 5) that the capture received, as
// "<level> <text>".
std::vector<std::string> Problems(const testsupport::CLogCapture& capture) {
    // Levels 0, 1 and 3 are dropped, so ordinary output never breaks the empty checks. Each kept
    // line is its level number, a space and the text: level 5 with text "x" gives "5 x", the form
    // the expected reports below are written in.
    std::vector<std::string> problems;
    for (const auto& [level, text] : capture.Lines())
        if (level == 2 || level >= 4) problems.push_back(std::to_string(level) + " " + text);
    return problems;
}

// FromString takes the first four dot-separated parts and reads anything unreadable as 0. The
// all-zero case checks that ToString prints such a version as "Unknown" even though it parsed
// without complaint.
TEST(VersionText, ParsesAndPrintsTheFourParts) {
    struct Case {
        const wchar_t* text;
        CVersionInfo expected;
        const char* printed;
    } cases[] = {
        {L"1.2.3.4", {1, 2, 3, 4}, "1.2.3.4"},
        {L"10.0.19041.1", {10, 0, 19041, 1}, "10.0.19041.1"},
        {L"1.2.3.4.5", {1, 2, 3, 4}, "1.2.3.4"},          // a fifth part is ignored
        {L"1.beta.3.4", {1, 0, 3, 4}, "1.0.3.4"},         // letters read as 0
        {L"1..3.4", {1, 0, 3, 4}, "1.0.3.4"},             // an empty part reads as 0
        {L"-1.2.3.4", {-1, 2, 3, 4}, "-1.2.3.4"},
        {L"2147483647.0.0.1", {INT_MAX, 0, 0, 1}, "2147483647.0.0.1"},
        {L"0.0.0.0", {0, 0, 0, 0}, "Unknown"},
    };
    // One capture spans every case, so the final check proves that none of these inputs, the odd
    // ones included, logs a warning, error or assertion.
    testsupport::CLogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.text).ToUtf8());
        const CVersionInfo v = CVersionInfo::FromString(c.text);
        EXPECT_EQ(v.Major, c.expected.Major);
        EXPECT_EQ(v.Minor, c.expected.Minor);
        EXPECT_EQ(v.Build, c.expected.Build);
        EXPECT_EQ(v.Revision, c.expected.Revision);
        EXPECT_EQ(v.ToString().ToUtf8(), c.printed);
    }
    EXPECT_TRUE(Problems(capture).empty());
}

// A trailing dot adds no part: "1.2.3." fails the four-part check just like "1.2.3", while
// "1..3.4" above counts its empty middle part. The capture is made per text so each text's single
// report is counted alone.
TEST(VersionText, FewerThanFourPartsIsUnknownAndLogged) {
    for (const wchar_t* text : {L"1.2.3", L"", L"1.2.3.", L"7"}) {
        SCOPED_TRACE(TString(text).ToUtf8());
        testsupport::CLogCapture capture;
        const CVersionInfo v = CVersionInfo::FromString(text);
        EXPECT_FALSE(v.IsKnown());
        EXPECT_EQ(v.ToString().ToUtf8(), "Unknown");
        // ASSERT stops this text before the [0] below could index an empty vector.
        ASSERT_EQ(Problems(capture).size(), 1u);
        EXPECT_EQ(Problems(capture)[0],
                  "5 plib::CVersionInfo::FromString Parsed.size() >=4&& \"Version string should have at least 4 parts\"");
    }
}

// The extreme cases pair parts whose difference does not fit in an int, such as INT_MAX minus
// INT_MIN, so the sign must come out right without plain subtraction.
TEST(VersionCompare, OrdersPartByPartWithoutOverflow) {
    struct Case {
        CVersionInfo a, b;
        int sign;
    } cases[] = {
        {{1, 10, 0, 0}, {1, 9, 0, 0}, 1},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
        {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
        {{1, 2, 4, 0}, {1, 2, 3, 99}, 1},
        // Differences that do not fit in an int must still give the right sign.
        {{INT_MAX, 0, 0, 0}, {INT_MIN, 0, 0, 0}, 1},
        {{INT_MIN, 0, 0, 0}, {1, 0, 0, 0}, -1},
        {{0, 0, 0, INT_MAX}, {0, 0, 0, -2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToString().ToUtf8() + " vs " + c.b.ToString().ToUtf8());
        const int forward = CVersionInfo::Compare(c.a, c.b);
        const int backward = CVersionInfo::Compare(c.b, c.a);
        // Only the sign of Compare counts: (x > 0) - (x < 0) maps 37 to 1 and -5 to -1. Swapping
        // the arguments must flip it, and equal versions give 0 both ways.
        EXPECT_EQ((forward > 0) - (forward < 0), c.sign);
        EXPECT_EQ((backward > 0) - (backward < 0), -c.sign);
    }
}

// --- reading the marker ------------------------------------------------------------------------

void Put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width, bool bigEndian = false) {
    // Grows the string with zero bytes first, so MakeElf can write header fields at offsets past
    // the current end.
    if (bytes.size() < at + width) bytes.resize(at + width, '\0');
    // Byte i of the value, lowest first, goes to at + i, or to at + width - 1 - i for big-endian:
    // 0x0102 with width 2 is written 02 01, or 01 02 big-endian.
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + (bigEndian ? width - 1 - i : i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A minimal ELF file: header, a names section, and optionally a marker section with the given
// content, in the class (32 or 64 bits) and byte order asked for.
std::string MakeElf(bool wide, bool bigEndian, const std::string* marker, const char* markerName = ".corvane_version") {
    // The table starts with a NUL so that name offset 0 is empty. ".shstrtab" and its NUL fill
    // offsets 1 to 10, so the marker's name starts at 11, the offset that section 2 is given
    // below.
    std::string names = std::string("\0.shstrtab\0", 11) + markerName + std::string("\0", 1);
    // ELF header and section header entry sizes for the 64-bit and 32-bit classes.
    const std::size_t headerSize = wide ? 64 : 52, sectionSize = wide ? 64 : 40;
    std::string file(headerSize, '\0');
    // Magic bytes, then the class (1 for 32 bits, 2 for 64) and the byte order (1 little, 2 big).
    file[0] = 0x7f, file[1] = 'E', file[2] = 'L', file[3] = 'F', file[4] = wide ? 2 : 1, file[5] = bigEndian ? 2 : 1;
    file[6] = 1;
    const std::size_t namesAt = file.size();
    file += names;
    const std::size_t markerAt = file.size();
    if (marker) file += *marker;
    while (file.size() % 8) file += '\0';
    const std::size_t shoff = file.size();
    // Entry 0 stays all zero as the null section; entry 1 is the names table and entry 2 the
    // marker.
    const std::size_t count = marker ? 3 : 2;
    file.resize(shoff + count * sectionSize, '\0');
    auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
        const std::size_t at = shoff + index * sectionSize;
        Put(file, at, name, 4, bigEndian);
        Put(file, at + 4, type, 4, bigEndian);
        Put(file, at + (wide ? 24 : 16), offset, wide ? 8 : 4, bigEndian);
        Put(file, at + (wide ? 32 : 20), size, wide ? 8 : 4, bigEndian);
    };
    // Type 3 is a string table; type 1 is plain program data.
    section(1, 1, 3, namesAt, names.size());
    if (marker) section(2, 11, 1, markerAt, marker->size());
    // Fills in the section table offset, entry size, entry count and the index of the names
    // section (1).
    Put(file, wide ? 0x28 : 0x20, shoff, wide ? 8 : 4, bigEndian);
    Put(file, wide ? 0x3A : 0x2E, sectionSize, 2, bigEndian);
    Put(file, wide ? 0x3C : 0x30, count, 2, bigEndian);
    Put(file, wide ? 0x3E : 0x32, 1, 2, bigEndian);
    return file;
}

// The 8-byte signature followed by the four numbers as 32-bit little-endian values, 24 bytes in
// all. Negative numbers go in as their two's-complement bits.
std::string Marker(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision) {
    std::string m = "CVNVERS1";
    for (std::int32_t v : {major, minor, build, revision}) Put(m, m.size(), static_cast<std::uint32_t>(v), 4);
    return m;
}

TEST(VersionFile, MarkedElfFilesOfEitherClassAndOrderGiveTheirVersion) {
    testsupport::CTempDir dir("corvane-version");
    const std::string marker = Marker(3, 14, 15, 92);
    for (bool wide : {false, true}) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "64" : "32") + (bigEndian ? " big-endian" : " little-endian"));
            const auto path = dir.WriteFile("marked.bin", MakeElf(wide, bigEndian, &marker));
            testsupport::CLogCapture capture;
            const CVersionInfo v = CVersionInfo::Load(path.string().c_str());
            EXPECT_EQ(v.ToString().ToUtf8(), "3.14.15.92");
            EXPECT_TRUE(Problems(capture).empty());
        }
    }
}

TEST(VersionFile, FilesWithoutAGoodMarkerAreUnknownWithTheReason) {
    testsupport::CTempDir dir("corvane-version");
    const std::string good = Marker(1, 2, 3, 4);
    // Keeps the 16 number bytes but changes the signature; the short marker holds the signature
    // and only the first number.
    const std::string badSignature = "CVNVERS0" + good.substr(8);
    const std::string shortMarker = good.substr(0, 12);
    const std::string emptyMarker;
    std::string truncated = MakeElf(true, false, &good);
    truncated.resize(truncated.size() - 10);  // the section headers run past the end
    std::string wildOffset = MakeElf(true, false, &good);
    // Moves the section table offset near the top of the 64-bit range, far past the file's end.
    Put(wildOffset, 0x28, 0xFFFFFFFFFFFFFF00ull, 8);

    // The two reports show where Load gave up: noMarker when no marker section with content was
    // found, badQuery when one was found but its content was refused.
    const char* const noMarker = "5 plib::CVersionInfo::Load size != 0";
    const char* const badQuery =
        "5 plib::CVersionInfo::Load VerQueryValue(&Buff[0], _T(\"\\\\\"), reinterpret_cast<LPVOID*>(&FileInfo), &versionLen)";
    struct Case {
        const char* why;
        std::string content;
        const char* report;
    } cases[] = {
        {"a text file", "Corvane Client\nCVNVERS1 mentioned in text\n", noMarker},
        {"an empty file", "", noMarker},
        {"an ELF file without the section", MakeElf(true, false, nullptr), noMarker},
        {"a section of another name", MakeElf(true, false, &good, ".corvane_versio"), noMarker},
        {"an empty section", MakeElf(false, false, &emptyMarker), noMarker},
        {"section headers cut off", truncated, noMarker},
        {"section headers far outside the file", wildOffset, noMarker},
        {"a wrong signature", MakeElf(true, false, &badSignature), badQuery},
        {"a marker too short for its numbers", MakeElf(true, false, &shortMarker), badQuery},
    };
    // Each case reuses one file name with a fresh capture, so each load must give exactly one
    // report of the expected kind. The signature inside the text file is not picked up as a
    // marker.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto path = dir.WriteFile("file.bin", c.content);
        testsupport::CLogCapture capture;
        const CVersionInfo v = CVersionInfo::Load(path.string().c_str());
        EXPECT_EQ(v.ToString().ToUtf8(), "Unknown");
        ASSERT_EQ(Problems(capture).size(), 1u);
        EXPECT_EQ(Problems(capture)[0], c.report);
    }
}

// Neither a missing file nor an empty path logs anything at levels 2, 4 or 5; both give an unknown
// version.
TEST(VersionFile, MissingPathIsUnknownWithoutAReport) {
    testsupport::CTempDir dir("corvane-version");
    testsupport::CLogCapture capture;
    EXPECT_EQ(CVersionInfo::Load((dir.Path() / "absent").string().c_str()).ToString().ToUtf8(), "Unknown");
    EXPECT_EQ(CVersionInfo::Load(L"").ToString().ToUtf8(), "Unknown");
    EXPECT_TRUE(Problems(capture).empty());
}

}  // namespace
