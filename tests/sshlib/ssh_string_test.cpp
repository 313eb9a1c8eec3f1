// corvane-test: sanitize
#include "sshlib/ssh_string.h"

#include "sshlib/NoCrtString.h"

#include <gtest/gtest.h>

namespace {

// Renders bytes as uppercase hex pairs separated by single spaces, so expectations read byte by
// byte; for a byte 0xC3, 0xC3 >> 4 = 12 picks 'C' and 0xC3 & 15 = 3 picks '3'. An empty input
// gives an empty string.
std::string Hex(const std::string& s)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes at 0x80 and above from sign-extending, so both
    // indexes stay in 0..15 inside the sixteen digits.
    for (unsigned char c : s) {
        // The space goes before every pair but the first, so no trailing separator appears.
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// One decoding expectation; utf16 is compared even for invalid input, where every case in the
// table expects an empty result.
struct Utf8Case {
    const char* name;
    std::string utf8;
    bool valid;
    std::u16string utf16;  // expected decode when valid
};

TEST(Utf8Text, DecodesWellFormedAndRejectsIllFormedInput)
{
    // The table covers well-formed one- to four-byte sequences, then overlong, encoded-surrogate,
    // out-of-range, five-byte and truncated forms. A leading byte order mark followed by text is
    // valid and kept as U+FEFF, while a mark with nothing after it is invalid.
    const Utf8Case cases[] = {
        {"empty", "", true, u""},
        {"ascii", "abc", true, u"abc"},
        {"two-byte", "\xC3\xA9", true, u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", true, u"\u20AC"},
        {"non-BMP becomes a surrogate pair", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"BOM then text decodes as U+FEFF", "\xEF\xBB\xBF" "a", true, u"\uFEFFa"},
        {"BOM alone has no characters", "\xEF\xBB\xBF", false, u""},
        {"overlong slash C0 AF", "\xC0\xAF", false, u""},
        {"overlong slash E0 80 AF", "\xE0\x80\xAF", false, u""},
        {"overlong slash F0 80 80 AF", "\xF0\x80\x80\xAF", false, u""},
        {"encoded surrogate", "\xED\xA0\xBD", false, u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false, u""},
        {"lone lead byte at the end", "a\xC3", false, u""},
        {"continuation byte first", "\x80" "a", false, u""},
        {"lead byte followed by ASCII", "\xC3" "a", false, u""},
    };
    for (const Utf8Case& c : cases) {
        // SCOPED_TRACE labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        utf8string u(c.utf8);
        EXPECT_EQ(c.valid, u.IsValid());
        ucs2string w;
        // The target is filled first so the check shows ToUcs2 replaces existing content instead
        // of appending, and empties it for invalid input.
        w = u"previous content";
        u.ToUcs2(w);
        EXPECT_EQ(c.utf16, std::u16string(w));
    }
}

TEST(Utf8Text, Utf16RoundTripKeepsNonBmpCharactersAsFourByteSequences)
{
    // Includes the empty string and both ends of the supplementary range, U+10000 and U+10FFFF,
    // each of which needs a surrogate pair in UTF-16.
    const std::u16string texts[] = {u"A\U0001F600", u"/home/\u00FCser/\u6587\u4EF6", u"", u"\U00010000\U0010FFFF"};
    for (const std::u16string& t : texts) {
        utf8string u;
        u.FromUcs2(ucs2string(t));
        ucs2string back;
        u.ToUcs2(back);
        EXPECT_EQ(t, std::u16string(back));
    }
    // The hex check pins the byte form: 'A' is 41 and the non-BMP character is one four-byte
    // sequence, not two three-byte encoded surrogates.
    utf8string u;
    u.FromUcs2(ucs2string(u"A\U0001F600"));
    EXPECT_EQ("41 F0 9F 98 80", Hex(u));
}

TEST(Utf8Text, LoneSurrogateCannotBeEncodedAndBecomesQuestionMark)
{
    utf8string u;
    // 0xD83D is a high surrogate with no low surrogate after it, so it has no UTF-8 form; exactly
    // one '?' is expected in its place with the neighbours untouched.
    u.FromUcs2(ucs2string(std::u16string{u'a', char16_t(0xD83D), u'b'}));
    EXPECT_EQ("a?b", std::string(u));
}

TEST(Utf8Text, TrailByteCountFollowsTheLeadingOneBits)
{
    // For lead bytes the expected trail count is the number of leading one bits minus one: 0xE0
    // (1110xxxx) gives 2 and 0xFF gives 7. Bytes 0x80..0xBF (10xxxxxx) are trail bytes and report
    // 0, as does ASCII. Counts above 3 are still reported, although five-byte forms fail
    // validation.
    const struct { unsigned char byte; unsigned trail; bool isTrail; } cases[] = {
        {0x41, 0, false}, {0x80, 0, true}, {0xBF, 0, true}, {0xC0, 1, false}, {0xDF, 1, false},
        {0xE0, 2, false}, {0xF0, 3, false}, {0xF8, 4, false}, {0xFC, 5, false}, {0xFE, 6, false}, {0xFF, 7, false},
    };
    for (const auto& c : cases) {
        utf8string u(std::string(1, char(c.byte)));
        // Streaming int(c.byte) prints the byte as a number on failure instead of as a raw
        // character.
        EXPECT_EQ(c.trail, u.TrailByteCount(size_t(0))) << int(c.byte);
        EXPECT_EQ(c.isTrail, u.IsTrailByte(size_t(0))) << int(c.byte);
    }
}

TEST(Utf8Text, ContentDataSkipsTheByteOrderMark)
{
    utf8string withBom(std::string("\xEF\xBB\xBFxy"));
    EXPECT_TRUE(withBom.HasBom());
    // The three-byte mark is not counted, leaving 2 characters for "xy", and ContentData points
    // past it.
    EXPECT_EQ(2u, withBom.CharCount());
    EXPECT_STREQ("xy", withBom.ContentData());
    // For invalid input ContentData is expected to be an empty C string, not the raw bytes.
    utf8string invalid(std::string("\xC0\xAF"));
    EXPECT_STREQ("", invalid.ContentData());
}

TEST(Ucs2Text, ByteOrderMarkIsNotCountedAndOtherCharactersAre)
{
    // In UTF-16 the mark is the single unit 0xFEFF; 0x00FF in the second string is an ordinary
    // character and is counted.
    ucs2string bom(std::u16string{0xFEFF, u'a', u'b'});
    EXPECT_TRUE(bom.HasBom());
    EXPECT_EQ(2u, bom.CharCount());
    EXPECT_EQ(u'a', *bom.ContentData());
    ucs2string plain(std::u16string{0x00FF, u'a'});
    EXPECT_FALSE(plain.HasBom());
    EXPECT_EQ(2u, plain.CharCount());
    EXPECT_EQ(char16_t(0x00FF), *plain.ContentData());
}

TEST(Ucs2Text, WideTextConvertsBothWaysWithSurrogatePairs)
{
    // size() counts UTF-16 code units: 'x', a surrogate pair for U+1F600 and 'y' make 1 + 2 + 1 =
    // 4, and ToWString must join the pair back into the original wide text.
    std::wstring wide = L"x\U0001F600y";
    ucs2string u(wide);
    EXPECT_EQ(4u, u.size());
    EXPECT_EQ(wide, u.ToWString());
    // The size_t constructor is expected to give that many spaces, here three.
    EXPECT_EQ(std::u16string(u"   "), std::u16string(ucs2string(size_t(3))));
}

TEST(Ucs4Text, CodePointsBeyondUtf16BecomeQuestionMarks)
{
    // 0x110000 is one past the highest code point, so both conversions replace it with '?' (0x3F),
    // while U+1F600 becomes a surrogate pair in UTF-16 and four bytes in UTF-8.
    ucs4string s(std::u32string{U'a', char32_t(0x110000), U'\U0001F600'});
    ucs2string w;
    s.ToUcs2(w);
    EXPECT_EQ(std::u16string(u"a?\U0001F600"), std::u16string(w));
    utf8string u;
    s.ToUtf8(u);
    EXPECT_EQ("61 3F F0 9F 98 80", Hex(u));
}

TEST(AnsiText, InvalidUtf8BytesSurviveARoundTripUnchanged)
{
    // The names mix ASCII, valid UTF-8, a lone Latin-1 byte, the bytes FF FE, an overlong form,
    // and a valid three-byte sequence followed by a stray 0x80; each must come back byte for byte
    // after passing through UTF-16.
    const std::string names[] = {"plain.txt", "caf\xC3\xA9", "latin1-caf\xE9", "\xFF\xFE", "\xC0\xAF", "mix\xE2\x82\xAC\x80"};
    for (const std::string& n : names) {
        dbcsstring a(GetAnsiCodePage(), n);
        ucs2string w;
        a.ToUcs2(w);
        dbcsstring back(GetAnsiCodePage(), w);
        EXPECT_EQ(n, std::string(back)) << Hex(n);
    }
    // The lone byte E9 is carried as U+DC00 + E9, never as a character that looks like something else.
    ucs2string w = AnsiToUcs2("\xE9");
    // 0xDCE9 lies in the low-surrogate range, which well-formed UTF-16 never uses alone, so it
    // cannot be read as an ordinary character.
    EXPECT_EQ(std::u16string(1, char16_t(0xDCE9)), std::u16string(w));
    // An overlong "/" is not decoded as "/".
    EXPECT_EQ(std::u16string::npos, std::u16string(AnsiToUcs2("a\xC0\xAF" "b")).find(u'/'));
}

TEST(AnsiText, DoubleByteCodePageCountsCharactersByLeadBytes)
{
    // In code page 932 the byte 0x82 is a lead byte, so "a", the pair 82 A0 and "b" make 3
    // characters; index 1 is the lead with one trail byte and index 2 is that trail byte.
    dbcsstring ok(932, std::string("a\x82\xA0" "b"));
    EXPECT_EQ(3u, ok.CharCount());
    EXPECT_TRUE(ok.IsValid());
    EXPECT_EQ(1u, ok.TrailByteCount(size_t(1)));
    EXPECT_TRUE(ok.IsTrailByte(size_t(2)));
    EXPECT_EQ(0u, ok.TrailByteCount(size_t(2)));
    // A lead byte at the end with no trail makes the whole string invalid and its count 0, not 1.
    dbcsstring loneLead(932, std::string("a\x82"));
    EXPECT_EQ(0u, loneLead.CharCount());
    EXPECT_FALSE(loneLead.IsValid());
    // An empty double-byte string is valid, and the ANSI code page seen by the test is expected to
    // have no lead bytes.
    EXPECT_TRUE(dbcsstring(932).IsValid());
    EXPECT_TRUE(dbcsstring(GetAnsiCodePage()).LeadBytes().empty());
}

TEST(AsciiText, ConvertsOnlySevenBitText)
{
    ucs2string w;
    ascstring("abc").ToUcs2(w);
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(w));
    // Byte 0x80 is outside seven-bit range, so the string is invalid, counts 0 characters, and
    // converting it leaves w empty although it held "abc" before.
    ascstring high(std::string("ab\x80"));
    EXPECT_FALSE(high.IsValid());
    EXPECT_EQ(0u, high.CharCount());
    high.ToUcs2(w);
    EXPECT_TRUE(w.empty());
}

TEST(Wipe, ZeroFillsContentAndKeepsLength)
{
    std::string secret = "hunter2";
    // Every byte is expected to become zero while the size stays 7.
    Wipe(secret);
    EXPECT_EQ(std::string(7, '\0'), secret);
}

TEST(SplitPath, SplitsAtTheLastSeparatorAfterDroppingTrailingOnes)
{
    // Trailing separators are dropped first, then the text splits at the last remaining separator,
    // which belongs to neither part: "a/b/" becomes "a/b" and gives "a" and "b". With no separator
    // left, as in "abc/" or "a//", the whole text is the head and the tail is empty.
    const struct { std::u16string in, head, tail; } cases[] = {
        {u"abc", u"abc", u""},
        {u"abc/", u"abc", u""},
        {u"/abc", u"", u"abc"},
        {u"a/b/", u"a", u"b"},
        {u"/home/user/file.txt", u"/home/user", u"file.txt"},
        {u"a//", u"a", u""},
        {u"/", u"", u""},
        {u"", u"", u""},
    };
    for (const auto& c : cases) {
        auto [head, tail] = SplitUcs2String(ucs2string(c.in), u'/');
        // The input is narrowed unit by unit for the failure message; every case is ASCII, so the
        // narrowing is exact.
        EXPECT_EQ(c.head, std::u16string(head)) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(c.tail, std::u16string(tail)) << std::string(c.in.begin(), c.in.end());
    }
}

TEST(NoCrtWideText, ConvertsToUtf16)
{
    // length() is expected to be 2, one unit for 'a' and one for U+1F600, while the UTF-16 form
    // needs three units.
    NoCrtWString w(L"a\U0001F600");
    EXPECT_EQ(2u, w.length());
    EXPECT_EQ(std::u16string(u"a\U0001F600"), std::u16string(ucs2string(w)));
}

TEST(DecimalText, FormatsNumbers)
{
    // UINT64_MAX checks that all twenty digits print; FormatInteger takes a base, writes lowercase
    // hex digits and puts a minus sign before negative values.
    EXPECT_EQ("0", UInt64ToDecimalString(0));
    EXPECT_EQ("18446744073709551615", UInt64ToDecimalString(UINT64_MAX));
    EXPECT_EQ("ff", FormatInteger(255, 16));
    EXPECT_EQ("-12", FormatInteger(-12, 10));
    EXPECT_EQ("abc:", AppendColon("abc"));
}

}  // namespace
