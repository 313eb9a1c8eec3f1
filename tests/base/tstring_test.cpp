// corvane-test: sanitize
#include "base/tstring.h"

#include "base/resource_lookup.h"

#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using plib::TString;

namespace {

// Builds a string from raw byte values, so tests can give bytes above 0x7F without char literals.
std::string Bytes(std::initializer_list<unsigned char> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(TString, DefaultStringIsEmptyAndTerminated)
{
    const TString s;
    EXPECT_EQ(s.Length(), 0);
    // Even an empty string has a buffer, so c_str is never null.
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.c_str()[0], L'\0');
    EXPECT_TRUE(s.IsEmpty());
}

TEST(TString, ConstructionStopsAtTheFirstZero)
{
    const std::vector<wchar_t> withZero = {L'a', L'b', L'\0', L'c'};
    const std::vector<wchar_t> withoutZero = {L'x', L'y'};
    const std::vector<char> narrow = {'n', '\0', 'm'};
    // Containers are read only up to their first zero. A container without a zero is taken whole.
    EXPECT_EQ(TString(withZero), TString(L"ab"));
    EXPECT_EQ(TString(withoutZero), TString(L"xy"));
    EXPECT_EQ(TString(narrow), TString(L"n"));
    // A std::wstring of length 5 with a zero at index 2 still yields length 2.
    EXPECT_EQ(TString(std::wstring(L"pq\0rs", 5)).Length(), 2);
    // A null pointer of either character type gives an empty string.
    EXPECT_EQ(TString(static_cast<const wchar_t*>(nullptr)).Length(), 0);
    EXPECT_EQ(TString(static_cast<const char*>(nullptr)).Length(), 0);
}

TEST(TString, AppendAndConcatenate)
{
    TString a(L"a");
    a.Append(L"b");
    EXPECT_EQ(a, TString(L"ab"));
    EXPECT_EQ(a.Length(), 2);
    a.Append(TString());
    EXPECT_EQ(a, TString(L"ab"));
    // Appending the string to itself doubles it correctly: "ab" becomes "abab".
    a += a;
    EXPECT_EQ(a, TString(L"abab"));
    EXPECT_EQ(TString(L"x") + L"y" + L"z", TString(L"xyz"));
}

struct FindCase {
    const wchar_t* text;
    const wchar_t* what;
    std::size_t start;
    int expected;
};

TEST(TString, FindClipsTheStartAndFindsEmptyTextAtStart)
{
    // A start beyond the length is clipped to the length. So empty text searched from 100 in "abc"
    // is found at 3, and "bc" searched from 2 in "abcabc" skips index 1 and is found at 4.
    const FindCase cases[] = {
        {L"abc", L"x", 100, -1},
        {L"abc", L"", 1, 1},
        {L"abc", L"", 100, 3},
        {L"abcabc", L"bc", 0, 1},
        {L"abcabc", L"bc", 2, 4},
        {L"abc", L"abcd", 0, -1},
        {L"", L"a", 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TString(c.text).Find(c.what, c.start), c.expected) << c.text << " / " << c.what << " @" << c.start;
}

TEST(TString, FindNoCaseIgnoresCaseAndRejectsEmptyText)
{
    // An empty search text is found at 0 in non-empty text but gives -1 in empty text. Matching
    // ignores case beyond ASCII too, so the lower-case pair is found at index 2.
    const struct {
        const wchar_t* text;
        const wchar_t* what;
        int expected;
    } cases[] = {
        {L"abc", L"B", 1},
        {L"", L"", -1},
        {L"abc", L"", 0},
        {L"Hello World", L"WORLD", 6},
        {L"abc", L"abcd", -1},
        {L"Gr\u00DC\u00DFe", L"\u00FC\u00DF", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TString(c.text).FindNoCase(c.what), c.expected) << c.text << " / " << c.what;
}

TEST(TString, ReverseSearches)
{
    // The result is the start of the last match. In "a/b/c" that is 3.
    EXPECT_EQ(TString(L"a/b/c").ReverseFind(L"/"), 3);
    EXPECT_EQ(TString(L"a/b/c").ReverseFind(L"x"), -1);
    EXPECT_EQ(TString(L"a/b/c").ReverseFindChar(L'/'), 3);
    EXPECT_EQ(TString(L"abc").ReverseFindChar(L'a'), 0);
    EXPECT_EQ(TString(L"").ReverseFindChar(L'a'), -1);
}

TEST(TString, EraseSubstrAndInsertClipPositionAndCount)
{
    // The count is clipped to the end of the text. A position past the end leaves the text
    // unchanged, and Erase with only a position removes the rest. Insert at 99 is clipped to an
    // append.
    EXPECT_EQ(TString(L"abc").Erase(1, 100), TString(L"a"));
    EXPECT_EQ(TString(L"abc").Erase(5, 1), TString(L"abc"));
    EXPECT_EQ(TString(L"abc").Erase(0), TString(L""));
    EXPECT_EQ(TString(L"abc").Substr(5, 1), TString(L""));
    EXPECT_EQ(TString(L"abc").Substr(1), TString(L"bc"));
    EXPECT_EQ(TString(L"abc").Substr(1, 1), TString(L"b"));
    EXPECT_EQ(TString(L"ac").Insert(1, L"b"), TString(L"abc"));
    EXPECT_EQ(TString(L"ab").Insert(99, L"c"), TString(L"abc"));
    TString erased(L"abc");
    erased.Erase(1, 1);
    EXPECT_EQ(erased.Length(), 2);
    // Erasing in place moves the terminator to the new length.
    EXPECT_EQ(erased.c_str()[2], L'\0');
}

TEST(TString, ReplaceFirstReturnsTheLastInsertedIndex)
{
    TString s(L"abc");
    // The result is the index of the last character inserted. "b" at 1 replaced by "xyz" covers 1
    // to 3, so 3. No match gives -1 and leaves the text as it was.
    EXPECT_EQ(s.ReplaceFirst(L"b", L"xyz"), 3);
    EXPECT_EQ(s, TString(L"axyzc"));
    TString unchanged(L"abc");
    EXPECT_EQ(unchanged.ReplaceFirst(L"q", L"z"), -1);
    EXPECT_EQ(unchanged, TString(L"abc"));
}

TEST(TString, ReplaceAllReplacesNonOverlappingOccurrences)
{
    const struct {
        const wchar_t* text;
        const wchar_t* what;
        const wchar_t* with;
        const wchar_t* expected;
        // The flag records whether anything was replaced. Matches are taken left to right, and
        // scanning resumes after each replacement. So "aaaa" with "aa" becomes "aa", not "a", and
        // "aaa" becomes "ba".
        bool replaced;
    } cases[] = {
        {L"aaaa", L"aa", L"a", L"aa", true},
        {L"aaa", L"aa", L"b", L"ba", true},
        {L"abc", L"b", L"bb", L"abbc", true},          // inserted text is not searched again
        {L"abc", L"x", L"y", L"abc", false},
        {L"a\\b\\c", L"\\", L"/", L"a/b/c", true},
        {L"", L"a", L"b", L"", false},
        {L"abc", L"", L"x", L"abc", false},           // empty search text: nothing to replace
        {L"", L"", L"x", L"", false},
    };
    for (const auto& c : cases) {
        TString s(c.text);
        EXPECT_EQ(s.ReplaceAll(c.what, c.with), c.replaced) << c.text << " / " << c.what;
        EXPECT_EQ(s, TString(c.expected)) << c.text << " / " << c.what;
    }
}

TEST(TString, SplitKeepsInnerEmptyElementsButNoTrailingOne)
{
    const struct {
        const wchar_t* text;
        const wchar_t* separator;
        // Leading and inner separators give empty elements, but a trailing separator does not. So
        // ",a" yields {"", "a"} while "a,b," yields {"a", "b"}. Empty text yields no elements.
        std::vector<TString> expected;
    } cases[] = {
        {L"a,,b", L",", {L"a", L"", L"b"}},
        {L"a,b,", L",", {L"a", L"b"}},
        {L"", L",", {}},
        {L"abc", L",", {L"abc"}},
        {L",a", L",", {L"", L"a"}},
        {L"a::b", L"::", {L"a", L"b"}},
        {L"abc", L"", {L"abc"}},      // empty separator: the whole text as one element
        {L"", L"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TString(c.text).Split(c.separator), c.expected) << c.text << " / " << c.separator;
}

TEST(TString, TrimRemovesSetCharactersAtTheEnds)
{
    EXPECT_EQ(TString(L" \r\n").Trim(L" \t\n\r"), TString(L""));
    EXPECT_EQ(TString(L"\tx y ").Trim(L" \t\n\r"), TString(L"x y"));
    EXPECT_EQ(TString(L"  x ").TrimLeft(), TString(L"x "));
    EXPECT_EQ(TString(L"  x ").TrimRight(), TString(L"  x"));
    EXPECT_EQ(TString(L"xxaxx").Trim(L"x"), TString(L"a"));
    // An empty set removes nothing. TrimLeft and TrimRight without arguments strip spaces from one
    // end only.
    EXPECT_EQ(TString(L" a ").Trim(L""), TString(L" a "));
}

TEST(TString, CaseMappingCoversAsciiAndBeyond)
{
    EXPECT_EQ(TString(L"AbC1").ToLower(), TString(L"abc1"));
    EXPECT_EQ(TString(L"AbC1").ToUpper(), TString(L"ABC1"));
    // Case mapping reaches beyond ASCII: capital E with acute becomes its lower-case form.
    EXPECT_EQ(TString(L"\u00C9T\u00C9").ToLower(), TString(L"\u00E9t\u00E9"));
}

TEST(TString, OrderingIsOrdinalAndCaseSensitive)
{
    // Comparison goes by character code. 'B' (0x42) sorts before 'a' (0x61).
    EXPECT_TRUE(TString(L"B") < TString(L"a"));
    EXPECT_FALSE(TString(L"a") < TString(L"B"));
    EXPECT_TRUE(TString(L"a") > TString(L"B"));
    EXPECT_TRUE(TString(L"ab") < TString(L"abc"));
    // Narrow and wide literals of the same ASCII text compare equal.
    EXPECT_TRUE(TString(L"a") == TString("a"));
    EXPECT_FALSE(TString(L"a") == TString(L"A"));
}

TEST(TString, ToIntReadsALeadingNumberOrGivesTheDefault)
{
    const struct {
        const wchar_t* text;
        int expected;
    } cases[] = {
        {L"", 7}, {L"abc", 7}, {L"  ", 7}, {L"12abc", 12}, {L"-3", -3}, {L"  42", 42}, {L"+5", 5},
        {L"-", 7}, {L"2147483647", INT_MAX}, {L"-2147483648", INT_MIN}, {L"99999999999", INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TString(c.text).ToInt(7), c.expected) << c.text;
}

TEST(TString, ToInt64AndFromInt64RoundTrip)
{
    EXPECT_EQ(TString(L"").ToInt64(), 0);
    EXPECT_EQ(TString(L"x1").ToInt64(), 0);
    EXPECT_EQ(TString(L" 5000000000 bytes").ToInt64(), 5000000000LL);
    EXPECT_EQ(TString::FromInt64(INT64_MIN + 1), TString(L"-9223372036854775807"));
    // FromInt64 handles INT64_MIN, whose magnitude does not fit in a signed 64-bit value.
    EXPECT_EQ(TString::FromInt64(INT64_MIN), TString(L"-9223372036854775808"));
    EXPECT_EQ(TString::FromInt64(0), TString(L"0"));
    for (const std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1234567890123}, INT64_MAX, INT64_MIN})
        EXPECT_EQ(TString::FromInt64(v).ToInt64(), v);
}

TEST(TString, Utf8DecodingReportsConsumedBytes)
{
    const std::string bytes = Bytes({0x68, 0xC3, 0xA9});
    std::size_t consumed = 0;
    // "h" takes one byte and e-acute two, so 3 bytes are consumed.
    const TString s = TString::FromUtf8(bytes.data(), 3, &consumed);
    EXPECT_EQ(s, TString(L"h\u00E9"));
    EXPECT_EQ(consumed, 3u);

    const std::string withZero("ab\0cd", 5);
    // Decoding stops at the zero byte, so only 2 of the 5 bytes count as consumed.
    EXPECT_EQ(TString::FromUtf8(withZero.data(), 5, &consumed), TString(L"ab"));
    EXPECT_EQ(consumed, 2u);

    consumed = 0;
    EXPECT_EQ(TString::FromUtf8("", 0, &consumed), TString());
    // Empty input of length 0 reports 1 byte consumed.
    EXPECT_EQ(consumed, 1u);
}

TEST(TString, NarrowTextSurvivesDecodeAndEncodeUnchanged)
{
    // Valid UTF-8, Latin-1 bytes, stray continuation bytes, truncated, overlong and surrogate
    // encodings, and bytes that can never start a sequence.
    const std::string samples[] = {
        "plain ascii",
        Bytes({'c', 'a', 'f', 0xC3, 0xA9}),
        Bytes({'c', 'a', 'f', 0xE9, '.', 't', 'x', 't'}),
        Bytes({0x80, 0xBF, 0x41}),
        Bytes({0xE2, 0x82}),
        Bytes({0xC0, 0xAF}),
        Bytes({0xE0, 0x80, 0xAF}),
        Bytes({0xED, 0xA0, 0x80}),
        Bytes({0xF4, 0x90, 0x80, 0x80}),
        Bytes({0xFE, 0xFF, 0xF8}),
        Bytes({0xF0, 0x9F, 0x98, 0x80, 0xFF}),
    };
    for (const std::string& bytes : samples) {
        const TString decoded(bytes);
        // Both paths, the narrow constructor with ToAnsi and FromUtf8 with ToUtf8, give back the
        // exact input bytes, invalid ones included.
        EXPECT_EQ(decoded.ToAnsi(), bytes);
        EXPECT_EQ(TString::FromUtf8(bytes).ToUtf8(), bytes);
    }
    // An invalid byte is one escape character; a valid sequence is one real character.
    EXPECT_EQ(TString(Bytes({'a', 0xE9, 'b'})), TString(L"a\xDCE9" L"b"));
    EXPECT_EQ(TString(Bytes({0xC3, 0xA9})), TString(L"\u00E9"));
}

TEST(TString, NonBmpCharacterIsOneElementAndTwoUtf16Units)
{
    const TString smiley(Bytes({0xF0, 0x9F, 0x98, 0x80}));
    // One element holds the whole code point, with no surrogate pair.
    ASSERT_EQ(smiley.Length(), 1);
    EXPECT_EQ(static_cast<std::uint32_t>(smiley[0]), 0x1F600u);
    EXPECT_EQ(smiley.ToUtf8(), Bytes({0xF0, 0x9F, 0x98, 0x80}));
    std::vector<char> bytes;
    plib::AppendStringBytes(smiley, bytes);
    // The record is little-endian UTF-16 units followed by a zero unit. This character needs two
    // units, so the record has 6 bytes.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Bytes({0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}));
    auto reader = plib::MakeByteReader(bytes);
    EXPECT_EQ(plib::ReadWideStringBytes(reader), smiley);
}

TEST(TString, Utf16ByteRecordsRoundTrip)
{
    std::vector<char> bytes;
    plib::AppendStringBytes(L"ab", bytes);
    plib::AppendStringBytes(L"c", bytes);
    // Each record ends in a two-byte zero, and records follow one another with no gap.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Bytes({'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0}));
    auto reader = plib::MakeByteReader(bytes);
    EXPECT_EQ(plib::ReadWideStringBytes(reader), TString(L"ab"));
    EXPECT_EQ(plib::ReadWideStringBytes(reader), TString(L"c"));
    EXPECT_EQ(reader.Position, bytes.size());
    // Reading at the end gives empty text and leaves Position at the end.
    EXPECT_EQ(plib::ReadWideStringBytes(reader), TString());
    EXPECT_EQ(reader.Position, bytes.size());

    // Every text, escapes of undecodable bytes included, comes back unchanged.
    const TString texts[] = {L"", L"\u00E9t\u00E9", TString(Bytes({'x', 0xFF, 0x80})), L"\U0001F600z"};
    for (const TString& text : texts) {
        std::vector<char> record;
        plib::AppendStringBytes(text, record);
        // The record takes 2 bytes per UTF-16 unit plus 2 for the terminator. For example,
        // "\U0001F600z" has 3 units, so 8 bytes.
        EXPECT_EQ(record.size(), plib::ToUtf16(text).size() * 2 + 2);
        auto r = plib::MakeByteReader(record);
        EXPECT_EQ(plib::ReadWideStringBytes(r), text);
    }
}

TEST(TString, ByteReadersStopAtTheEndOfTruncatedBuffers)
{
    std::vector<char> odd = {'a', 0, 'b'};   // 'a', then half a unit
    auto reader = plib::MakeByteReader(odd);
    EXPECT_EQ(plib::ReadWideStringBytes(reader), TString(L"a"));
    // The trailing half unit is dropped, and Position stops at 3, the buffer's size.
    EXPECT_EQ(reader.Position, odd.size());   // never past the end
    EXPECT_EQ(plib::ReadWideStringBytes(reader), TString());
    EXPECT_LE(reader.Position, odd.size());

    std::vector<char> narrow = {'o', 'n', 'e', 0, 't', 'w', 'o'};
    auto narrowReader = plib::MakeByteReader(narrow);
    EXPECT_EQ(plib::ReadNarrowStringBytes(narrowReader), TString(L"one"));
    // The last string has no terminator and ends at the buffer's end.
    EXPECT_EQ(plib::ReadNarrowStringBytes(narrowReader), TString(L"two"));
    EXPECT_EQ(narrowReader.Position, narrow.size());

    const std::vector<char> empty;
    auto emptyReader = plib::MakeByteReader(empty);
    // An empty vector gives a null Data. Reads from it still return empty text.
    EXPECT_EQ(emptyReader.Data, nullptr);
    EXPECT_EQ(plib::ReadWideStringBytes(emptyReader), TString());
    EXPECT_EQ(plib::ReadNarrowStringBytes(emptyReader), TString());
}

TEST(TString, JoinAndTextBetween)
{
    EXPECT_EQ(JoinStrings({}, L","), TString());
    EXPECT_EQ(JoinStrings({L"a"}, L","), TString(L"a"));
    // Empty elements keep their separators: "a, , b".
    EXPECT_EQ(JoinStrings({L"a", L"", L"b"}, L", "), TString(L"a, , b"));

    EXPECT_EQ(GetTextBetween(L"(", L")", L"x (inner) y"), TString(L"inner"));
    // A missing end text yields the rest of the text, and an empty end text yields everything
    // after the start. A missing start text yields empty text.
    EXPECT_EQ(GetTextBetween(L"(", L")", L"x (open"), TString(L"open"));
    EXPECT_EQ(GetTextBetween(L"(", L"", L"a(b)c"), TString(L"b)c"));
    EXPECT_EQ(GetTextBetween(L"[", L"]", L"none"), TString());
    // The end text is searched only after the start, so "a=b=c" yields "b".
    EXPECT_EQ(GetTextBetween(L"=", L"=", L"a=b=c"), TString(L"b"));
}

TEST(TString, WritesToAWideStream)
{
    std::wostringstream out;
    out << TString(L"x=") << 5;
    EXPECT_EQ(out.str(), L"x=5");
}

TEST(ErrorText, FormatsCodeAndSystemText)
{
    EXPECT_EQ(GetErrorText(0), TString(L"[0] No error description available"));
    EXPECT_EQ(GetErrorText(12029), TString(L"[12029] Unknown WinINet error"));
    // The code is printed as a signed 32-bit value: 0x80004005 appears as -2147467259. Codes
    // without a description fall back to a fixed text.
    EXPECT_EQ(GetErrorText(0x80004005u), TString(L"[-2147467259] No error description available"));

    const TString notFound = GetErrorText(ENOENT);
    EXPECT_EQ(notFound.Find(L"[2] "), 0);
    EXPECT_GT(notFound.Length(), 4);
    // The system's text follows "[2] " with no whitespace left at either end.
    EXPECT_EQ(notFound, notFound.Trim());
}

TEST(ErrorText, UsesAndKeepsTheThreadsLastError)
{
    SetLastError(EACCES);
    const TString text = GetErrorText();
    EXPECT_EQ(text.Find(L"[13] "), 0);
    // Called without a code, GetErrorText uses the thread's last error and leaves it unchanged. It
    // is reset afterwards so later tests start with 0.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    SetLastError(0);
}

TEST(ErrorText, DescribesResolverFailures)
{
    const DWORD code = SetLastResolverError(-2);   // EAI_NONAME
    // Here the resolver code -2 is stored as kResolverErrorBase + 2. Its text is a real
    // description, not the fallback.
    EXPECT_EQ(code, kResolverErrorBase + 2);
    const TString text = GetErrorText(code);
    EXPECT_NE(text.Find(L"] "), -1);
    EXPECT_EQ(text.Find(L"No error description available"), -1);
    SetLastError(0);
}

TEST(Resources, LoadsRegisteredStringAndTextResources)
{
    // An unregistered id gives empty text.
    EXPECT_EQ(TString::Load(9999), TString());   // missing: soft assertion, empty text
    EXPECT_FALSE(plib::HasStringResource(128));
    plib::SetStringResource(128, L"Corvane Client");
    EXPECT_TRUE(plib::HasStringResource(128));
    EXPECT_EQ(TString::Load(128), TString(L"Corvane Client"));

    // The data begins with the UTF-16 little-endian byte-order mark FF FE, so it is read as
    // UTF-16.
    std::vector<char> utf16 = {char(0xFF), char(0xFE)};
    plib::AppendStringBytes(L"w\u00E9de", utf16);
    plib::SetCustomResource(128, L"TEXT", utf16);
    EXPECT_EQ(TString::Load(128, L"TEXT"), TString(L"w\u00E9de"));

    plib::SetCustomResource(129, L"TEXT", {'n', 'a', 'r'});
    // Without that mark the bytes are read as narrow text.
    EXPECT_EQ(TString::Load(129, L"TEXT"), TString(L"nar"));
    plib::SetCustomResource(130, L"TEXT", {'\0', 'x'});
    // Narrow text stops at its first zero, so a leading zero byte gives empty text. An
    // unregistered id also gives empty text.
    EXPECT_EQ(TString::Load(130, L"TEXT"), TString());
    EXPECT_EQ(TString::Load(131, L"TEXT"), TString());
}
