// plib::TString: the one string type of Corvane, and its free helpers.
//
// A TString is a value (no sharing) holding wchar_t characters followed by one terminating zero.
// On Linux wchar_t is UTF-32, so one element is one code point; where a byte format is UTF-16
// (binary records, UTF-16 files) convert explicitly with AppendStringBytes/ReadWideStringBytes or
// ToUtf16/FromUtf16.
//
// Narrow text: the "ANSI code page" is UTF-8, decoded losslessly. A byte that is not part of
// valid UTF-8 (a stray continuation byte, a truncated or overlong sequence, an encoded surrogate,
// a value above U+10FFFF) becomes the single character U+DC80 + byte, and encoding such a
// character gives back exactly that byte. Names from servers that do not speak UTF-8 therefore
// survive a decode and an encode unchanged. The UTF-8 functions (ToUtf8, FromUtf8) use the same
// codec, so there is one way of turning bytes into text in the whole code base.
//
// Positions are character indices of type int; -1 means "not found". Every operation that takes
// a position and a count clips them: the position becomes at most the length, the count at most
// what remains, and a count of -1 (npos) means "the rest". Nothing here throws except the
// allocator.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace plib {

class TString {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    TString();
    TString(const TString&) = default;
    TString(TString&&) noexcept;
    // The text up to its terminator; a null pointer gives the empty string.
    TString(const wchar_t* text);
    // The first `length` characters (or fewer, up to a zero among them).
    TString(const wchar_t* text, std::size_t length);
    // The text up to the first zero.
    TString(const std::wstring& text);
    // Narrow text in the "ANSI code page" (lossless UTF-8, see above); null gives empty.
    TString(const char* text);
    TString(const std::string& text);
    // The characters up to the first zero, or all of them when there is none.
    explicit TString(const std::vector<wchar_t>& chars);
    explicit TString(const std::vector<char>& bytes);

    TString& operator=(const TString&) = default;
    TString& operator=(TString&&) noexcept;
    TString& operator=(const wchar_t* text);

    void AssignAnsi(const char* text);
    void AssignAnsi(const std::string& text);

    // Access.
    int Length() const { return static_cast<int>(m_Chars.size() - 1); }
    bool IsEmpty() const { return m_Chars.size() == 1; }
    const wchar_t* c_str() const { return m_Chars.data(); }
    const wchar_t* data() const { return m_Chars.data(); }
    // Positions from 0 to Length() (the terminator) are valid.
    wchar_t& operator[](std::size_t index) { return m_Chars[index]; }
    const wchar_t& operator[](std::size_t index) const { return m_Chars[index]; }
    std::wstring ToStdWString() const { return std::wstring(c_str()); }

    // Search.
    int Find(const TString& what, std::size_t start = 0) const;
    int FindNoCase(const TString& what) const;
    int ReverseFind(const TString& what) const;
    int ReverseFindChar(wchar_t ch) const;

    // Editing.
    TString& Append(const TString& other);
    TString& operator+=(const TString& other) { return Append(other); }
    TString& Insert(std::size_t position, const TString& other);
    TString& Erase(std::size_t position, std::size_t count = npos);
    TString Substr(std::size_t start, std::size_t count = npos) const;
    // Index of the last inserted character, or -1 when `what` does not occur (text unchanged).
    int ReplaceFirst(const TString& what, const TString& with);
    // True when at least one occurrence was replaced. An empty `what` replaces nothing.
    bool ReplaceAll(const TString& what, const TString& with);
    // 'a,,b' -> 'a','','b'; 'a,b,' -> 'a','b'; '' -> none; an empty separator gives the whole
    // text as one element (none for the empty text).
    std::vector<TString> Split(const TString& separator) const;
    TString TrimLeft(const TString& set = L" \t\n\r") const;
    TString TrimRight(const TString& set = L" \t\n\r") const;
    TString Trim(const TString& set = L" \t\n\r") const;
    TString ToLower() const;
    TString ToUpper() const;

    // Numbers, independent of the locale.
    // Leading white space skipped, optional sign, decimal digits up to the first other
    // character; the default when no digit could be read. Values beyond int are clamped.
    int ToInt(int defaultValue = 0) const;
    // The same for 64 bits; 0 when the text does not begin with a number.
    std::int64_t ToInt64() const;
    static TString FromInt64(std::int64_t value);

    // Conversions.
    std::string ToAnsi() const;
    std::string ToUtf8() const;
    // Decodes up to `count` bytes, stopping at a zero byte. `consumed` (optional) receives the
    // bytes before that zero (all `count` when there is none); when `count` is 0 or the first
    // byte is zero the result is empty and `consumed` is 1.
    static TString FromUtf8(const char* bytes, std::size_t count, std::size_t* consumed = nullptr);
    static TString FromUtf8(const std::string& bytes) { return FromUtf8(bytes.data(), bytes.size()); }

    // The text of resource `resourceId`: with an empty type a string resource, else a custom
    // resource of that type (bytes: UTF-16LE after an FF FE mark, otherwise ANSI text). Resources
    // are registered with SetStringResource/SetCustomResource; a missing string resource is
    // reported as a soft assertion and gives the empty string.
    static TString Load(UINT resourceId, const TString& type = TString());

    friend bool operator==(const TString& a, const TString& b);
    friend bool operator<(const TString& a, const TString& b);
    friend bool operator>(const TString& a, const TString& b) { return b < a; }
    friend bool operator<=(const TString& a, const TString& b) { return !(b < a); }
    friend bool operator>=(const TString& a, const TString& b) { return !(a < b); }

private:
    void SetFrom(const wchar_t* text, std::size_t length);
    void Clip(std::size_t& position, std::size_t& count) const;

    std::vector<wchar_t> m_Chars;   // the characters and one terminating zero
};

TString operator+(const TString& a, const TString& b);
std::wostream& operator<<(std::wostream& stream, const TString& text);

// The elements in order with `separator` between neighbours; empty for an empty vector.
TString JoinStrings(const std::vector<TString>& strings, const TString& separator);

// The part of `text` after the first `start` and before the next `end` after it (to the end of
// the text when `end` is empty or absent); empty when `start` does not occur.
TString GetTextBetween(const TString& start, const TString& end, const TString& text);

// "[" + code as a signed 32-bit number + "] " + the system's text for it, trimmed of white space.
// A code of 0xFFFFFFFF (-1) means the calling thread's last error. Codes without a text give
// "No error description available"; 12000..12174 give "Unknown WinINet error". The calling
// thread's last error is the same after the call as before.
TString GetErrorText(DWORD code = static_cast<DWORD>(-1));

// Resources for TString::Load (in-process; the program registers them at start-up).
void SetStringResource(UINT resourceId, const TString& text);
void SetCustomResource(UINT resourceId, const TString& type, const std::vector<char>& bytes);

// ---- Strings inside binary records ------------------------------------------------------------

// Reader over a byte buffer: {first byte (null for an empty buffer), size, position}.
struct ByteReader {
    const char* Data = nullptr;
    std::size_t Size = 0;
    std::size_t Position = 0;
};

// Appends the UTF-16LE bytes of the text (characters above U+FFFF as surrogate pairs) and two
// zero bytes.
void AppendStringBytes(const TString& text, std::vector<char>& bytes);
ByteReader MakeByteReader(const std::vector<char>& bytes);
// Reads UTF-16LE units up to a zero unit or the end of the (even) remaining bytes; advances past
// the text and its terminator, never past the end.
TString ReadWideStringBytes(ByteReader& reader);
// Reads ANSI bytes up to a zero byte or the end; advances past the text and its terminator,
// never past the end.
TString ReadNarrowStringBytes(ByteReader& reader);

// UTF-16 <-> TString. Surrogate pairs join into one character and split again; an unpaired
// surrogate unit is kept as that character, so any sequence of units survives a round trip.
std::u16string ToUtf16(const TString& text);
TString FromUtf16(const char16_t* units, std::size_t count);

} // namespace plib

// The free helpers are also reachable without the namespace, as the rest of the design names them.
using plib::GetErrorText;
using plib::GetTextBetween;
using plib::JoinStrings;

template <>
struct std::hash<plib::TString> {
    std::size_t operator()(const plib::TString& text) const noexcept
    {
        return std::hash<std::wstring_view>()(std::wstring_view(text.c_str()));
    }
};
