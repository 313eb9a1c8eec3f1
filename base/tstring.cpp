// plib::TString and its free helpers (see tstring.h): the lossless UTF-8 codec, the UTF-16
// boundary conversions, search and edit operations, numbers and error texts.
#include "base/tstring.h"

#include "base/report_hook.h"
#include "base/resource_lookup.h"
#include "platform/last_error.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <map>
#include <mutex>
#include <ostream>
#include <string_view>
#include <utility>

namespace plib {

namespace {

// Characters U+DC80..U+DCFF never come out of valid UTF-8 decoding, because 0xED sequences are
// capped below the surrogate range. So each of these characters can stand for one raw byte, and
// EncodeUtf8 turns it back into exactly that byte.
constexpr wchar_t kEscapeBase = 0xDC00;   // U+DC80..U+DCFF stand for the bytes 0x80..0xFF
constexpr wchar_t kReplacement = 0xFFFD;

// A continuation byte has the bit pattern 10xxxxxx, so 0x80..0xBF.
bool IsContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Lossless UTF-8 decoding of exactly `count` bytes (zeros included).
void DecodeUtf8(const unsigned char* p, std::size_t count, std::vector<wchar_t>& out)
{
    // Appends to `out` without clearing it. The extra slot reserved is for the terminator that
    // callers push afterwards.
    out.reserve(out.size() + count + 1);
    std::size_t i = 0;
    while (i < count) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        // `low` and `high` bound only the second byte. They narrow per lead byte so that overlong
        // forms, surrogates and values above U+10FFFF fail as a whole sequence.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        char32_t value = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            value = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            value = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;        // no overlong forms
            else if (b == 0xED)
                high = 0x9F;       // no encoded surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            value = b & 0x07;
            if (b == 0xF0)
                low = 0x90;        // no overlong forms
            else if (b == 0xF4)
                high = 0x8F;       // nothing above U+10FFFF
        }
        // A lead byte outside every range (0x80..0xC1 or 0xF5..0xFF) leaves `length` at 0. A
        // sequence cut off by `count` also fails; in both cases only the lead byte is escaped and
        // decoding resumes at the next byte.
        bool valid = length != 0 && i + length <= count;
        if (valid) {
            const unsigned char second = p[i + 1];
            valid = second >= low && second <= high;
            for (std::size_t k = 2; valid && k < length; ++k)
                valid = IsContinuation(p[i + k]);
        }
        if (!valid) {
            // For example, a stray 0xC0 becomes U+DCC0, and the byte after it is decoded on its
            // own.
            out.push_back(static_cast<wchar_t>(kEscapeBase + b));
            ++i;
            continue;
        }
        // Example: C3 A9 starts with value 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
        for (std::size_t k = 1; k < length; ++k)
            value = (value << 6) | (p[i + k] & 0x3F);
        out.push_back(static_cast<wchar_t>(value));
        i += length;
    }
}

void EncodeUtf8(const wchar_t* text, std::size_t length, std::string& out)
{
    out.reserve(out.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // Escaped bytes are written back raw before any other check, so decode then encode returns
        // the original bytes.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - kEscapeBase));
            continue;
        }
        // Any other surrogate, or a value too large for UTF-8, is written as U+FFFD (EF BF BD).
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = kReplacement;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Counts bytes up to the first zero, but never more than `limit`, so a buffer without a terminator
// is not over-read.
std::size_t NarrowLength(const char* text, std::size_t limit)
{
    std::size_t n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

// The C.UTF-8 locale for case mapping beyond ASCII, independent of the process's locale.
locale_t CaseLocale()
{
    // Made once, on first use; static initialisation is thread-safe. If neither locale can be made
    // the value is null, and LowerChar and UpperChar then leave non-ASCII characters unchanged.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return locale;
}

wchar_t LowerChar(wchar_t c)
{
    // ASCII is mapped directly, so the common case never touches the locale.
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
    const locale_t l = CaseLocale();
    return l ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

wchar_t UpperChar(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    const locale_t l = CaseLocale();
    return l ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

bool IsCSpace(wchar_t c)
{
    // Space plus the range 0x09..0x0D (tab, line feed, vertical tab, form feed, carriage return),
    // the same set as the C isspace in the C locale.
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// Process-wide tables that the Set functions fill and TString::Load reads. Every access holds
// `Lock`.
struct ResourceStore {
    std::mutex Lock;
    std::map<UINT, TString> Strings;
    std::map<std::pair<UINT, TString>, std::vector<char>> Custom;
};

ResourceStore& Resources()
{
    // Allocated once and never deleted, so it is still usable while static objects are being
    // destroyed.
    static ResourceStore* store = new ResourceStore();
    return *store;
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------

TString::TString() : m_Chars(1, L'\0')
{
}

// The moved-from string is left holding just the terminator. This keeps the rule that m_Chars
// always ends in one zero.
TString::TString(TString&& other) noexcept : m_Chars(std::move(other.m_Chars))
{
    other.m_Chars.assign(1, L'\0');
}

TString::TString(const wchar_t* text)
{
    // A null pointer gives an empty string.
    SetFrom(text, text ? std::wcslen(text) : 0);
}

TString::TString(const wchar_t* text, std::size_t length)
{
    // Stops at `length` or at the first zero, whichever comes first. A null pointer gives an empty
    // string.
    std::size_t n = 0;
    while (text && n < length && text[n] != L'\0')
        ++n;
    SetFrom(text, n);
}

TString::TString(const std::wstring& text)
{
    // wcslen stops at the first embedded zero, so anything after it is dropped.
    SetFrom(text.c_str(), std::wcslen(text.c_str()));
}

TString::TString(const char* text)
{
    // The bytes are decoded as UTF-8 with escapes, not through the process's code page.
    AssignAnsi(text);
}

TString::TString(const std::string& text)
{
    AssignAnsi(text);
}

TString::TString(const std::vector<wchar_t>& chars)
{
    std::size_t n = 0;
    while (n < chars.size() && chars[n] != L'\0')
        ++n;
    SetFrom(chars.data(), n);
}

TString::TString(const std::vector<char>& bytes)
{
    // Only the bytes before the first zero, or all of them when there is none, are decoded.
    const std::size_t n = NarrowLength(bytes.data(), bytes.size());
    m_Chars.clear();
    DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), n, m_Chars);
    m_Chars.push_back(L'\0');
}

TString& TString::operator=(TString&& other) noexcept
{
    // Self-move is skipped; otherwise the string would clear itself.
    if (this != &other) {
        m_Chars = std::move(other.m_Chars);
        other.m_Chars.assign(1, L'\0');
    }
    return *this;
}

TString& TString::operator=(const wchar_t* text)
{
    SetFrom(text, text ? std::wcslen(text) : 0);
    return *this;
}

void TString::AssignAnsi(const char* text)
{
    // A null pointer gives an empty string.
    const std::size_t n = text ? std::strlen(text) : 0;
    std::vector<wchar_t> chars;
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text), n, chars);
    chars.push_back(L'\0');
    // The new contents are built in a local vector and swapped in. If decoding throws, the old
    // contents stay unchanged.
    m_Chars.swap(chars);
}

void TString::AssignAnsi(const std::string& text)
{
    AssignAnsi(text.c_str());
}

void TString::SetFrom(const wchar_t* text, std::size_t length)
{
    // Copying into a local vector before the swap keeps this correct even when `text` points into
    // this string's own buffer.
    std::vector<wchar_t> chars;
    chars.reserve(length + 1);
    if (text)
        chars.assign(text, text + length);
    chars.push_back(L'\0');
    m_Chars.swap(chars);
}

void TString::Clip(std::size_t& position, std::size_t& count) const
{
    // Clamps both arguments to the text. Example: with length 5, position 7 and count 3 become 5
    // and 0; position 2 with count npos gives count 3.
    const std::size_t length = static_cast<std::size_t>(Length());
    position = std::min(position, length);
    count = std::min(count, length - position);
}

// ---- Comparison -----------------------------------------------------------------------------

bool operator==(const TString& a, const TString& b)
{
    // Comparison goes through c_str, so it is ordinal per code unit and stops at the first zero.
    return std::wstring_view(a.c_str()) == std::wstring_view(b.c_str());
}

bool operator<(const TString& a, const TString& b)
{
    return std::wstring_view(a.c_str()) < std::wstring_view(b.c_str());
}

// ---- Search ---------------------------------------------------------------------------------

int TString::Find(const TString& what, std::size_t start) const
{
    const std::wstring_view text(c_str(), static_cast<std::size_t>(Length()));
    // A start past the end is clamped; an empty `what` is then found at `start`.
    start = std::min(start, text.size());
    const std::size_t found = text.find(std::wstring_view(what.c_str(), static_cast<std::size_t>(what.Length())), start);
    return found == std::wstring_view::npos ? -1 : static_cast<int>(found);
}

int TString::FindNoCase(const TString& what) const
{
    // Compares one character at a time after lowering. An empty text never matches, and an empty
    // `what` matches at 0 in any non-empty text.
    const int length = Length();
    const int whatLength = what.Length();
    if (length == 0)
        return -1;
    for (int i = 0; i + whatLength <= length; ++i) {
        int k = 0;
        while (k < whatLength && LowerChar(m_Chars[i + k]) == LowerChar(what.m_Chars[k]))
            ++k;
        if (k == whatLength)
            return i;
    }
    return -1;
}

int TString::ReverseFind(const TString& what) const
{
    const std::wstring_view text(c_str(), static_cast<std::size_t>(Length()));
    // An empty `what` is found at Length().
    const std::size_t found = text.rfind(std::wstring_view(what.c_str(), static_cast<std::size_t>(what.Length())));
    return found == std::wstring_view::npos ? -1 : static_cast<int>(found);
}

int TString::ReverseFindChar(wchar_t ch) const
{
    for (int i = Length() - 1; i >= 0; --i) {
        if (m_Chars[i] == ch)
            return i;
    }
    return -1;
}

// ---- Editing --------------------------------------------------------------------------------

TString& TString::Append(const TString& other)
{
    const std::size_t otherLength = static_cast<std::size_t>(other.Length());
    // Appending a string to itself copies it first, because inserting a vector's own range into
    // itself is not allowed.
    if (this == &other) {
        const TString copy(other);
        return Append(copy);
    }
    // The terminator is removed, the other string's characters are added without their terminator,
    // and a new terminator is pushed.
    m_Chars.pop_back();
    m_Chars.insert(m_Chars.end(), other.m_Chars.begin(), other.m_Chars.begin() + static_cast<std::ptrdiff_t>(otherLength));
    m_Chars.push_back(L'\0');
    return *this;
}

TString operator+(const TString& a, const TString& b)
{
    TString result(a);
    result.Append(b);
    return result;
}

TString& TString::Insert(std::size_t position, const TString& other)
{
    // The copy lets `other` be this same string.
    const TString copy(other);
    // Clamping to Length() keeps every insertion before the terminator.
    position = std::min(position, static_cast<std::size_t>(Length()));
    m_Chars.insert(m_Chars.begin() + static_cast<std::ptrdiff_t>(position), copy.m_Chars.begin(),
                   copy.m_Chars.begin() + copy.Length());
    return *this;
}

TString& TString::Erase(std::size_t position, std::size_t count)
{
    // After Clip, position + count never exceeds Length(), so the terminator is never erased.
    Clip(position, count);
    m_Chars.erase(m_Chars.begin() + static_cast<std::ptrdiff_t>(position),
                  m_Chars.begin() + static_cast<std::ptrdiff_t>(position + count));
    // A fallback that restores the terminator should the vector end without one.
    if (m_Chars.empty() || m_Chars.back() != L'\0')
        m_Chars.push_back(L'\0');
    return *this;
}

TString TString::Substr(std::size_t start, std::size_t count) const
{
    Clip(start, count);
    return TString(c_str() + start, count);
}

int TString::ReplaceFirst(const TString& what, const TString& with)
{
    const int found = Find(what);
    if (found < 0)
        return -1;
    const TString replacement(with);
    Erase(static_cast<std::size_t>(found), static_cast<std::size_t>(what.Length()));
    Insert(static_cast<std::size_t>(found), replacement);
    // Returns the index of the last inserted character. Example: in "abc", "b" replaced by "XY"
    // gives found 1 and a result of 2.
    return found + replacement.Length() - 1;
}

bool TString::ReplaceAll(const TString& what, const TString& with)
{
    // An empty search text would be found at every position without the scan advancing.
    if (what.IsEmpty())
        return false;
    // The result is built in a separate string, and the scan resumes after each match. Replaced
    // text is therefore never searched again; for example, "aaa" with "aa" replaced by "b" gives
    // "ba".
    TString result;
    std::size_t readPosition = 0;
    bool replaced = false;
    int found = Find(what, readPosition);
    while (found >= 0) {
        result.Append(Substr(readPosition, static_cast<std::size_t>(found) - readPosition));
        result.Append(with);
        readPosition = static_cast<std::size_t>(found + what.Length());
        replaced = true;
        found = Find(what, readPosition);
    }
    // When nothing matched, the string is left as it was.
    if (!replaced)
        return false;
    result.Append(Substr(readPosition));
    *this = std::move(result);
    return true;
}

std::vector<TString> TString::Split(const TString& separator) const
{
    std::vector<TString> parts;
    const std::size_t length = static_cast<std::size_t>(Length());
    if (separator.IsEmpty()) {
        // No separator to advance over: the text is one element.
        if (length > 0)
            parts.push_back(*this);
        return parts;
    }
    // Leading and doubled separators give empty elements, and a trailing separator adds none.
    // Example: ",a,,b," splits into "", "a", "", "b". An empty text gives an empty vector.
    std::size_t position = 0;
    int found = Find(separator, position);
    while (found >= 0) {
        parts.push_back(Substr(position, static_cast<std::size_t>(found) - position));
        position = static_cast<std::size_t>(found + separator.Length());
        // A separator that ends the text stops the loop, so no empty last element is added.
        if (position >= length)
            break;
        found = Find(separator, position);
    }
    if (position < length)
        parts.push_back(Substr(position));
    return parts;
}

TString TString::TrimLeft(const TString& set) const
{
    const std::wstring_view text(c_str(), static_cast<std::size_t>(Length()));
    // An empty set matches nothing, so the text comes back unchanged. A text made only of set
    // characters gives an empty string.
    const std::size_t first = text.find_first_not_of(std::wstring_view(set.c_str(), static_cast<std::size_t>(set.Length())));
    if (first == std::wstring_view::npos)
        return TString();
    return Substr(first);
}

TString TString::TrimRight(const TString& set) const
{
    const std::wstring_view text(c_str(), static_cast<std::size_t>(Length()));
    const std::size_t last = text.find_last_not_of(std::wstring_view(set.c_str(), static_cast<std::size_t>(set.Length())));
    if (last == std::wstring_view::npos)
        return TString();
    return Substr(0, last + 1);
}

TString TString::Trim(const TString& set) const
{
    return TrimLeft(set).TrimRight(set);
}

TString TString::ToLower() const
{
    TString result(*this);
    // Each character is mapped on its own, so the length never changes.
    for (int i = 0; i < result.Length(); ++i)
        result.m_Chars[i] = LowerChar(result.m_Chars[i]);
    return result;
}

TString TString::ToUpper() const
{
    TString result(*this);
    for (int i = 0; i < result.Length(); ++i)
        result.m_Chars[i] = UpperChar(result.m_Chars[i]);
    return result;
}

// ---- Numbers --------------------------------------------------------------------------------

namespace {

// Reads [white space][sign]digits. Returns false when no digit was read. Saturates at the limits.
bool ParseDecimal(const wchar_t* p, std::int64_t minimum, std::int64_t maximum, std::int64_t& value)
{
    // Leading white space is skipped, and any text after the digits is ignored; "  -12abc" reads
    // as -12.
    while (IsCSpace(*p))
        ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = *p == L'-';
        ++p;
    }
    if (*p < L'0' || *p > L'9')
        return false;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t result = 0;
    // `lowest` is the most negative value allowed for this sign. For a positive number it is
    // -maximum, so the final negation cannot overflow.
    const std::int64_t lowest = negative ? minimum : -maximum;
    bool clamped = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        const int digit = *p - L'0';
        // After clamping, the remaining digits are still consumed but no longer change the value.
        if (clamped)
            continue;
        // Tests whether result * 10 - digit would fall below `lowest`. Example with int limits:
        // "2147483648" reaches -214748364, and digit 8 gives (-2147483647 + 8) / 10 = -214748363.
        // The result is below that, so it clamps and yields INT_MAX.
        if (result < (lowest + digit) / 10) {
            result = lowest;
            clamped = true;
            continue;
        }
        result = result * 10 - digit;
    }
    value = negative ? result : -result;
    return true;
}

} // namespace

int TString::ToInt(int defaultValue) const
{
    // An empty text, or one without digits, gives `defaultValue`. Out-of-range values clamp to
    // INT_MIN or INT_MAX.
    if (IsEmpty())
        return defaultValue;
    std::int64_t value = 0;
    if (!ParseDecimal(c_str(), INT_MIN, INT_MAX, value))
        return defaultValue;
    return static_cast<int>(value);
}

std::int64_t TString::ToInt64() const
{
    std::int64_t value = 0;
    // Returns 0 both for a text without digits and for "0".
    if (IsEmpty() || !ParseDecimal(c_str(), INT64_MIN, INT64_MAX, value))
        return 0;
    return value;
}

TString TString::FromInt64(std::int64_t value)
{
    // 24 slots are enough for 19 digits, a sign and the terminator.
    wchar_t buffer[24];
    wchar_t* p = buffer + 23;
    *p = L'\0';
    // Work with the negative magnitude so that INT64_MIN needs no special case.
    std::int64_t rest = value < 0 ? value : -value;
    do {
        *--p = static_cast<wchar_t>(L'0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *--p = L'-';
    return TString(p);
}

// ---- Conversions ----------------------------------------------------------------------------

std::string TString::ToAnsi() const
{
    std::string result;
    // Characters after an embedded zero are not encoded, because Length() bounds the loop.
    EncodeUtf8(c_str(), static_cast<std::size_t>(Length()), result);
    return result;
}

std::string TString::ToUtf8() const
{
    return ToAnsi();
}

TString TString::FromUtf8(const char* bytes, std::size_t count, std::size_t* consumed)
{
    // For a null pointer, a zero count or a leading zero byte, `consumed` is set to 1 and the
    // result is empty.
    if (!bytes || count == 0 || bytes[0] == '\0') {
        if (consumed)
            *consumed = 1;
        return TString();
    }
    // Otherwise `consumed` is the number of bytes before the first zero, or `count` when there is
    // none; the zero itself is not counted.
    const std::size_t n = NarrowLength(bytes, count);
    TString result;
    result.m_Chars.clear();
    DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes), n, result.m_Chars);
    result.m_Chars.push_back(L'\0');
    if (consumed)
        *consumed = n;
    return result;
}

std::u16string ToUtf16(const TString& text)
{
    std::u16string units;
    units.reserve(static_cast<std::size_t>(text.Length()));
    for (int i = 0; i < text.Length(); ++i) {
        char32_t c = static_cast<char32_t>(text[static_cast<std::size_t>(i)]);
        if (c > 0x10FFFF)
            c = kReplacement;
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the units D83D and DE00. Escape
        // characters below 0x10000 pass through as single units.
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

TString FromUtf16(const char16_t* units, std::size_t count)
{
    std::vector<wchar_t> chars;
    chars.reserve(count + 1);
    for (std::size_t i = 0; i < count && units[i] != 0; ++i) {
        const char16_t u = units[i];
        // Only a high surrogate directly followed by a low one is combined. An unpaired surrogate
        // is kept as it is, and decoding stops at the first zero unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            chars.push_back(static_cast<wchar_t>(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                                 (static_cast<char32_t>(units[i + 1]) - 0xDC00)));
            ++i;
        } else {
            chars.push_back(static_cast<wchar_t>(u));
        }
    }
    chars.push_back(L'\0');
    return TString(chars);
}

// ---- Free helpers ---------------------------------------------------------------------------

std::wostream& operator<<(std::wostream& stream, const TString& text)
{
    return stream << text.c_str();
}

TString JoinStrings(const std::vector<TString>& strings, const TString& separator)
{
    TString result;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i != 0)
            result.Append(separator);
        result.Append(strings[i]);
    }
    return result;
}

TString GetTextBetween(const TString& start, const TString& end, const TString& text)
{
    // An empty result means either that `start` was not found or that nothing follows it.
    const int found = text.Find(start);
    if (found < 0)
        return TString();
    const std::size_t begin = static_cast<std::size_t>(found + start.Length());
    // An empty `end`, or one not found after `start`, takes everything to the end of the text.
    if (!end.IsEmpty()) {
        const int stop = text.Find(end, begin);
        if (stop >= 0)
            return text.Substr(begin, static_cast<std::size_t>(stop) - begin);
    }
    return text.Substr(begin);
}

TString GetErrorText(DWORD code)
{
    // The last error is saved and restored on return, so callers can format an error without
    // disturbing it. A code of -1 means the current last error.
    const DWORD saved = GetLastError();
    if (code == static_cast<DWORD>(-1))
        code = saved;
    TString text;
    // Codes in this range get the fixed text without asking the system.
    if (code >= 12000 && code <= 12174)
        text = L"Unknown WinINet error";
    else if (code != 0)
        text = TString(GetSystemErrorMessage(code));
    if (text.IsEmpty())
        text = L"No error description available";
    // The format is "[code] message". The cast to int32 prints codes above INT32_MAX as negative
    // numbers.
    TString result = TString(L"[") + TString::FromInt64(static_cast<std::int32_t>(code)) + L"] " + text.Trim(L" \t\n\r");
    SetLastError(saved);
    return result;
}

void SetStringResource(UINT resourceId, const TString& text)
{
    ResourceStore& store = Resources();
    std::lock_guard<std::mutex> lock(store.Lock);
    // Replaces any text already stored under this id.
    store.Strings[resourceId] = text;
}

bool HasStringResource(UINT resourceId)
{
    ResourceStore& store = Resources();
    std::lock_guard<std::mutex> lock(store.Lock);
    return store.Strings.count(resourceId) != 0;
}

void SetCustomResource(UINT resourceId, const TString& type, const std::vector<char>& bytes)
{
    ResourceStore& store = Resources();
    std::lock_guard<std::mutex> lock(store.Lock);
    // Keyed by both id and type, so the same id can hold different data for each type.
    store.Custom[std::make_pair(resourceId, type)] = bytes;
}

TString TString::Load(UINT resourceId, const TString& type)
{
    ResourceStore& store = Resources();
    std::unique_lock<std::mutex> lock(store.Lock);
    // An empty type looks in the string table; a missing entry reports a soft assertion and
    // returns an empty string.
    if (type.IsEmpty()) {
        const auto it = store.Strings.find(resourceId);
        if (it == store.Strings.end()) {
            // The lock is released before reporting, so the report hook never runs while the store
            // is locked.
            lock.unlock();
            ReportSoftAssertion("plib::TString::Load",
                                "::LoadString(GetResourceHandle(), ResourceId, &StringBuffer[0], (int)StringBuffer.size())");
            return TString();
        }
        return it->second;
    }
    const auto it = store.Custom.find(std::make_pair(resourceId, type));
    if (it == store.Custom.end() || it->second.empty())
        return TString();
    // The bytes are copied out under the lock, so a concurrent SetCustomResource cannot change
    // them while they are decoded.
    const std::vector<char> bytes = it->second;
    lock.unlock();
    if (bytes[0] == '\0')
        return TString();
    // A leading FF FE marks little-endian UTF-16. Reading starts after the mark and ends at the
    // first zero unit. Any other data is decoded as UTF-8 up to the first zero byte.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        ByteReader reader{bytes.data() + 2, bytes.size() - 2, 0};
        return ReadWideStringBytes(reader);
    }
    return TString(bytes);
}

// ---- Strings inside binary records ----------------------------------------------------------

void AppendStringBytes(const TString& text, std::vector<char>& bytes)
{
    const std::u16string units = ToUtf16(text);
    // No reserve of exactly this string's room: a record built string by string would copy the
    // whole block for every string. The vector grows geometrically.
    for (const char16_t u : units) {
        // Each unit is written low byte first, as little-endian UTF-16. ReadWideStringBytes reads
        // it back the same way.
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    // A zero unit ends the string, so several strings can follow one another in a single record.
    bytes.push_back('\0');
    bytes.push_back('\0');
}

ByteReader MakeByteReader(const std::vector<char>& bytes)
{
    ByteReader reader;
    // An empty vector gives a null Data, so both read functions return an empty string at once.
    // The reader points into the vector, which must outlive it and must not grow while it is in
    // use.
    reader.Data = bytes.empty() ? nullptr : bytes.data();
    reader.Size = bytes.size();
    reader.Position = 0;
    return reader;
}

TString ReadWideStringBytes(ByteReader& reader)
{
    if (!reader.Data || reader.Position >= reader.Size)
        return TString();
    // A trailing odd byte is ignored, since only whole units are read.
    const std::size_t units = (reader.Size - reader.Position) / 2;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(reader.Data + reader.Position);
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (u == 0)
            break;
        text.push_back(u);
    }
    // Position moves past the text and its zero unit but never beyond Size. Example: 41 00 42 00
    // 00 00 reads "AB" and moves Position from 0 to 6; without the zero unit it stops at 4.
    reader.Position = std::min(reader.Size, reader.Position + (text.size() + 1) * 2);
    return FromUtf16(text.data(), text.size());
}

TString ReadNarrowStringBytes(ByteReader& reader)
{
    if (!reader.Data || reader.Position >= reader.Size)
        return TString();
    const char* start = reader.Data + reader.Position;
    // Stops at the first zero byte or at the end of the data, whichever comes first.
    const std::size_t n = NarrowLength(start, reader.Size - reader.Position);
    std::vector<char> bytes(start, start + n);
    // The terminating zero is skipped as well, with Position clamped to Size when the data ends
    // without one.
    reader.Position = std::min(reader.Size, reader.Position + n + 1);
    return TString(bytes);
}

} // namespace plib
