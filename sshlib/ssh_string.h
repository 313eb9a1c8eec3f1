// SSH library text types: one string class per encoding, so that every text says by its type what it
// holds. ucs2string is real UTF-16 (char16_t), ucs4string holds code points, utf8string is UTF-8 wire
// text, dbcsstring is text in the ANSI code page (UTF-8 on this platform, decoded losslessly: a byte
// that is not part of valid UTF-8 maps to U+DC80 + byte and back), ascstring is 7-bit ASCII.
//
// Conversions never throw and never report failure: an invalid source gives an empty target, and a
// character the target cannot hold becomes '?'. Each conversion first zero-fills the target's old
// content and zero-fills its temporaries, so converted secrets do not linger in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

template <class Ch> class NoCrtStringT;
using NoCrtWString = NoCrtStringT<wchar_t>;

// Code-page numbers. 1200 and 65001 are the usual numbers of UTF-16LE and UTF-8; 65501 and 65502 are
// this library's own numbers for UCS-4 and ASCII.
constexpr unsigned kCodePageUtf16 = 1200;
constexpr unsigned kCodePageUtf8 = 65001;
constexpr unsigned kCodePageUcs4 = 65501;
constexpr unsigned kCodePageAscii = 65502;

// The system's ANSI code page: UTF-8 (65001) on this platform.
unsigned GetAnsiCodePage();

// Zero-fills every unit of the string's content, last unit first; the length is unchanged.
template <class Ch, class Tr, class Al>
void Wipe(std::basic_string<Ch, Tr, Al>& s)
{
    volatile Ch* p = s.data();
    for (size_t i = s.size(); i > 0; --i)
        p[i - 1] = Ch();
}

// A standard string of one unit type plus the encoding operations every text class answers.
template <class Unit>
class basic_string_ext : public std::basic_string<Unit>
{
public:
    using base_type = std::basic_string<Unit>;
    using typename base_type::const_iterator;

    basic_string_ext() = default;
    basic_string_ext(const base_type& s) : base_type(s) {}
    basic_string_ext(const Unit* p, size_t n) : base_type(p, n) {}
    basic_string_ext(const basic_string_ext&) = default;
    basic_string_ext& operator=(const basic_string_ext&) = default;
    virtual ~basic_string_ext() = default;

    virtual bool IsValid() const = 0;
    virtual unsigned CodePage() const = 0;
    virtual unsigned TrailByteCount(const_iterator it) const { return TrailByteCount(size_t(it - this->begin())); }
    virtual unsigned TrailByteCount(size_t index) const = 0;
    virtual bool IsTrailByte(const_iterator it) const { return IsTrailByte(size_t(it - this->begin())); }
    virtual bool IsTrailByte(size_t index) const = 0;
    virtual const Unit* BomBytes() const = 0;
    virtual unsigned BomLength() const = 0;
    // Characters after an optional leading byte-order mark; 0 when the content is not valid.
    virtual unsigned CharCount() const = 0;
    // The first unit after an optional byte-order mark; a pointer to a zero unit when empty or invalid.
    virtual const Unit* ContentData() const = 0;

    bool HasBom() const
    {
        unsigned n = BomLength();
        if (n == 0 || this->size() < n)
            return false;
        return base_type::compare(0, n, BomBytes(), n) == 0;
    }

protected:
    static const Unit* EmptyUnit()
    {
        static const Unit zero = Unit();
        return &zero;
    }
};

class ucs4string;
class utf8string;
class dbcsstring;
class ascstring;

// UTF-16 text: file names, paths and messages.
class ucs2string : public basic_string_ext<char16_t>
{
public:
    ucs2string() = default;
    ucs2string(const ucs2string&) = default;
    ucs2string& operator=(const ucs2string&) = default;
    ucs2string(const std::u16string& s) : basic_string_ext(s) {}
    ucs2string(const char16_t* s) : basic_string_ext(s ? std::u16string(s) : std::u16string()) {}
    ucs2string(const char16_t* s, size_t n) : basic_string_ext(s, n) {}
    // From wide text (UTF-32 on this platform): characters above U+FFFF become surrogate pairs.
    ucs2string(const wchar_t* s);
    ucs2string(const std::wstring& s);
    // Each element of the no-CRT wide string (asserts that it is not failed).
    explicit ucs2string(const NoCrtWString& s);
    explicit ucs2string(const dbcsstring& s);
    explicit ucs2string(const ascstring& s);
    // A run of n blanks.
    explicit ucs2string(size_t blanks) : basic_string_ext(std::u16string(blanks, u' ')) {}
    ucs2string& operator=(const wchar_t* s);

    // The text as wide characters (UTF-32), surrogate pairs combined.
    std::wstring ToWString() const;

    bool IsValid() const override { return true; }
    unsigned CodePage() const override { return kCodePageUtf16; }
    using basic_string_ext::TrailByteCount;
    using basic_string_ext::IsTrailByte;
    unsigned TrailByteCount(size_t) const override { return 0; }
    bool IsTrailByte(size_t) const override { return false; }
    const char16_t* BomBytes() const override;
    unsigned BomLength() const override { return 1; }
    unsigned CharCount() const override { return unsigned(size() - (HasBom() ? 1 : 0)); }
    const char16_t* ContentData() const override;
};

// Code points: the hub of the Unicode conversions.
class ucs4string : public basic_string_ext<char32_t>
{
public:
    ucs4string() = default;
    ucs4string(const ucs4string&) = default;
    ucs4string& operator=(const ucs4string&) = default;
    ucs4string(const std::u32string& s) : basic_string_ext(s) {}

    // UTF-16 -> code points: a valid surrogate pair becomes one code point, a lone surrogate stays.
    void FromUcs2(const ucs2string& src);
    // Code points -> UTF-16: above U+FFFF a surrogate pair; above U+10FFFF "?".
    void ToUcs2(ucs2string& dst) const;
    // Code points -> UTF-8 (1 to 4 bytes); surrogates and values above U+10FFFF become "?".
    void ToUtf8(utf8string& dst) const;

    bool IsValid() const override { return true; }
    unsigned CodePage() const override { return kCodePageUcs4; }
    using basic_string_ext::TrailByteCount;
    using basic_string_ext::IsTrailByte;
    unsigned TrailByteCount(size_t) const override { return 0; }
    bool IsTrailByte(size_t) const override { return false; }
    const char32_t* BomBytes() const override;
    unsigned BomLength() const override { return 1; }
    unsigned CharCount() const override { return unsigned(size() - (HasBom() ? 1 : 0)); }
    const char32_t* ContentData() const override;
};

// UTF-8 text. Valid content is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
class utf8string : public basic_string_ext<char>
{
public:
    utf8string() = default;
    utf8string(const utf8string&) = default;
    utf8string& operator=(const utf8string&) = default;
    utf8string(const std::string& s) : basic_string_ext(s) {}
    // length (size_t)-1 means up to the terminating zero.
    utf8string(const char* s, size_t length);

    // UTF-8 -> code points; empty when the source is not valid. A leading BOM decodes as U+FEFF.
    void ToUcs4(ucs4string& dst) const;
    // UTF-16 -> UTF-8 into this string.
    void FromUcs2(const ucs2string& src);
    // UTF-8 -> UTF-16; empty when this string is not valid.
    void ToUcs2(ucs2string& dst) const;
    // The bytes of a valid ascstring; empty otherwise.
    void FromAscii(const ascstring& src);

    bool IsValid() const override { return empty() || CharCount() != 0; }
    unsigned CodePage() const override { return kCodePageUtf8; }
    using basic_string_ext::TrailByteCount;
    using basic_string_ext::IsTrailByte;
    unsigned TrailByteCount(size_t index) const override;
    bool IsTrailByte(size_t index) const override;
    const char* BomBytes() const override;
    unsigned BomLength() const override { return 3; }
    unsigned CharCount() const override;
    const char* ContentData() const override;
};

// Text in a code page; the library makes every one in the ANSI code page (GetAnsiCodePage()).
class dbcsstring : public basic_string_ext<char>
{
public:
    explicit dbcsstring(unsigned codePage = GetAnsiCodePage());
    dbcsstring(unsigned codePage, const char* s);
    dbcsstring(unsigned codePage, const std::string& s);
    dbcsstring(unsigned codePage, const ucs2string& s);
    dbcsstring(const dbcsstring&) = default;
    dbcsstring& operator=(const dbcsstring&) = default;

    // UTF-16 -> this code page, into this string (the code page stays).
    void FromUcs2(const ucs2string& src);
    // This code page -> UTF-16.
    void ToUcs2(ucs2string& dst) const;

    const std::string& LeadBytes() const { return m_leadBytes; }

    bool IsValid() const override { return empty() || CharCount() != 0; }
    unsigned CodePage() const override { return m_codePage; }
    using basic_string_ext::TrailByteCount;
    using basic_string_ext::IsTrailByte;
    unsigned TrailByteCount(size_t index) const override;
    bool IsTrailByte(size_t index) const override;
    const char* BomBytes() const override { return ""; }
    unsigned BomLength() const override { return 0; }
    unsigned CharCount() const override;
    const char* ContentData() const override;

private:
    void InitLeadBytes();
    bool IsLeadByte(unsigned char b) const { return m_leadBytes.find(char(b)) != std::string::npos; }

    unsigned m_codePage;
    std::string m_leadBytes;
};

// 7-bit ASCII: protocol names and language tags.
class ascstring : public basic_string_ext<char>
{
public:
    ascstring() = default;
    ascstring(const ascstring&) = default;
    ascstring& operator=(const ascstring&) = default;
    ascstring(const char* s) : basic_string_ext(s ? std::string(s) : std::string()) {}
    ascstring(const std::string& s) : basic_string_ext(s) {}

    // ASCII -> UTF-16; empty when not valid.
    void ToUcs2(ucs2string& dst) const;

    bool IsValid() const override;
    unsigned CodePage() const override { return kCodePageAscii; }
    using basic_string_ext::TrailByteCount;
    using basic_string_ext::IsTrailByte;
    unsigned TrailByteCount(size_t) const override { return 0; }
    bool IsTrailByte(size_t) const override { return false; }
    const char* BomBytes() const override { return ""; }
    unsigned BomLength() const override { return 0; }
    unsigned CharCount() const override { return IsValid() ? unsigned(size()) : 0; }
    const char* ContentData() const override { return IsValid() && !empty() ? data() : EmptyUnit(); }
};

// Splits text at the LAST occurrence of the separator into (head, tail). A separator at the very end is
// dropped first and the split repeated ('a/b/' -> ('a', 'b'), 'abc/' -> ('abc', '')). Without a
// separator head is the whole text and tail is empty; '/' alone gives ('', '').
std::pair<ucs2string, ucs2string> SplitUcs2String(const ucs2string& text, char16_t separator);

// Convenience forms of the conversions for callers that want values.
utf8string Ucs2ToUtf8(const ucs2string& s);
ucs2string Utf8ToUcs2(const utf8string& s);
dbcsstring Ucs2ToAnsi(const ucs2string& s);
ucs2string AnsiToUcs2(const std::string& s);

// Small text helpers.
std::string FormatDecimal(unsigned value);
std::string UInt64ToDecimalString(uint64_t value);
std::string FormatInteger(int value, int base);
std::string AppendColon(const std::string& s);
