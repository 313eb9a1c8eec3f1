// Text classes of the SSH library and their conversions (see ssh_string.h).
#include "sshlib/ssh_string.h"

#include "sshlib/NoCrtString.h"

#include <iconv.h>

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <vector>

namespace {

constexpr char32_t kReplacement = U'?';

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one well-formed UTF-8 sequence at s[i]; advances i. False on any ill-formed sequence
// (stray continuation byte, truncation, overlong form, surrogate, value above U+10FFFF).
bool DecodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp)
{
    unsigned char b = s[i];
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    }
    size_t len;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = b & 0x07;
    } else {
        // A lead byte fixes the sequence length, the minimum value that length may encode and the
        // payload bits it carries; for example, E2 gives length 3, minimum 0x800 and starting bits
        // 0x2.
        return false;  // continuation byte, C0/C1 (always overlong), F5-FF
    }
    // Callers keep i below n, so n - i does not wrap; fewer than len bytes left means a truncated
    // sequence.
    if (n - i < len)
        return false;
    // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC gives 0x2, then 0x82,
    // then 0x20AC.
    for (size_t k = 1; k < len; ++k) {
        unsigned char c = s[i + k];
        if ((c & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum check rejects overlong forms such as E0 80 80, which builds 0 but needs at least
    // 0x800; F4 90 80 80 builds 0x110000 and fails the upper bound.
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp))
        return false;
    // i moves only on success, so a failing caller still points at the offending lead byte.
    i += len;
    return true;
}

void EncodeUtf8(char32_t cp, std::string& out)
{
    // Callers pass only values up to 0x10FFFF that are not surrogates, so the last branch never
    // needs more than four bytes.
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(char32_t cp, std::u16string& out)
{
    // Values below 0x10000, lone surrogates included, stay one unit, so surrogates survive a round
    // trip through code points.
    if (cp < 0x10000) {
        out.push_back(char16_t(cp));
    } else if (cp <= 0x10FFFF) {
        // U+1F600 becomes 0xF600 here, split into D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(kReplacement));
    }
}

// UTF-16 -> code points; valid pairs combined, lone surrogates kept as their unit value.
void Utf16ToCodePoints(const char16_t* p, size_t n, std::u32string& out)
{
    for (size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        // Only a high surrogate directly followed by a low one is combined: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600; a lone unit is pushed as its own value.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
}

template <class S>
void WipeAndEmpty(S& s)
{
    // Zero-filling before clear means the old units do not stay readable in capacity the string
    // keeps.
    Wipe(s);
    s.clear();
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Lead-byte ranges (start, end pairs, ended by 0, 0) of the double-byte code pages.
const unsigned char* LeadByteRanges(unsigned codePage)
{
    // Code page 932 has two lead ranges, 81-9F and E0-FC; the others have one.
    static const unsigned char cp932[] = {0x81, 0x9F, 0xE0, 0xFC, 0, 0};
    static const unsigned char cp936[] = {0x81, 0xFE, 0, 0};
    static const unsigned char cp949[] = {0x81, 0xFE, 0, 0};
    static const unsigned char cp950[] = {0x81, 0xFE, 0, 0};
    switch (codePage) {
    case 932: return cp932;
    case 936: return cp936;
    case 949: return cp949;
    case 950: return cp950;
    default: return nullptr;
    }
}

// Converts through iconv between "CP<n>" and UTF-16LE. False when the code page is unknown or the
// input is invalid.
bool IconvConvert(const char* to, const char* from, const char* in, size_t inBytes, std::string& out)
{
    // An unknown code-page name makes iconv_open fail, and the conversion reports false.
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1))
        return false;
    // If the output needs more room than this, iconv fails and the function returns false rather
    // than truncating.
    std::vector<char> buf(inBytes * 4 + 16);
    char* src = const_cast<char*>(in);
    char* dst = buf.data();
    size_t left = buf.size();
    // The second call, with no input, flushes any pending shift state into the output.
    bool ok = iconv(cd, &src, &inBytes, &dst, &left) != size_t(-1) &&
              iconv(cd, nullptr, nullptr, &dst, &left) != size_t(-1);
    iconv_close(cd);
    if (ok)
        out.assign(buf.data(), size_t(dst - buf.data()));
    // The buffer is wiped on success and failure alike; the volatile pointer keeps the stores from
    // being dropped.
    volatile char* v = buf.data();
    for (size_t i = buf.size(); i > 0; --i)
        v[i - 1] = 0;
    return ok;
}

}  // namespace

// Because this is UTF-8, Ucs2ToAnsi and AnsiToUcs2 always take dbcsstring's lossless UTF-8 branch
// and never reach iconv.
unsigned GetAnsiCodePage() { return kCodePageUtf8; }

// ---- ucs2string ----

ucs2string::ucs2string(const wchar_t* s) { if (s) *this = ucs2string(std::wstring(s)); }

ucs2string::ucs2string(const std::wstring& s)
{
    // A wchar_t above 0x10FFFF becomes '?', a surrogate value stays a single unit, and a value
    // above U+FFFF takes two units, so reserve is only a hint.
    reserve(s.size());
    for (wchar_t c : s)
        AppendUtf16(char32_t(c), *this);
}

ucs2string::ucs2string(const NoCrtWString& s)
{
    SSH_ASSERT_AT(!s.af_, "depends\\sshlib\\NoCrtString", 146, "!af_ && i<length()");
    for (uint32_t i = 0; i < s.length(); ++i)
        AppendUtf16(char32_t(s[i]), *this);
}

ucs2string::ucs2string(const dbcsstring& s) { s.ToUcs2(*this); }
ucs2string::ucs2string(const ascstring& s) { s.ToUcs2(*this); }

ucs2string& ucs2string::operator=(const wchar_t* s)
{
    *this = ucs2string(s);
    return *this;
}

std::wstring ucs2string::ToWString() const
{
    std::u32string cps;
    Utf16ToCodePoints(data(), size(), cps);
    // Lone surrogates come out as wchar_t values of their unit.
    return std::wstring(cps.begin(), cps.end());
}

const char16_t* ucs2string::BomBytes() const
{
    static const char16_t bom[] = {0xFEFF, 0};
    return bom;
}

const char16_t* ucs2string::ContentData() const
{
    if (empty())
        return EmptyUnit();
    // The BOM is one U+FEFF unit at the front; an empty string yields the shared zero unit, never
    // data().
    return data() + (HasBom() ? 1 : 0);
}

// ---- ucs4string ----

void ucs4string::FromUcs2(const ucs2string& src)
{
    WipeAndEmpty(*this);
    // Code points can never outnumber units, so the result is at most src.size() long.
    Utf16ToCodePoints(src.data(), src.size(), *this);
}

void ucs4string::ToUcs2(ucs2string& dst) const
{
    WipeAndEmpty(dst);
    dst.reserve(size());
    for (char32_t c : *this)
        AppendUtf16(c, dst);
}

void ucs4string::ToUtf8(utf8string& dst) const
{
    WipeAndEmpty(dst);
    dst.reserve(size() * 4);
    for (char32_t c : *this) {
        // UTF-8 cannot encode surrogates, so lone surrogates kept by FromUcs2 end up as '?' here.
        if (IsSurrogate(c) || c > 0x10FFFF)
            dst.push_back(char(kReplacement));
        else
            EncodeUtf8(c, dst);
    }
}

const char32_t* ucs4string::BomBytes() const
{
    static const char32_t bom[] = {0xFEFF, 0};
    return bom;
}

const char32_t* ucs4string::ContentData() const
{
    if (empty())
        return EmptyUnit();
    return data() + (HasBom() ? 1 : 0);
}

// ---- utf8string ----

utf8string::utf8string(const char* s, size_t length)
{
    if (!s)
        return;
    if (length == size_t(-1))
        assign(s);
    else
        assign(s, length);
}

unsigned utf8string::TrailByteCount(size_t index) const
{
    // at() throws std::out_of_range for an index past the end. Bytes below C0 (ASCII and
    // continuation bytes) start no multi-byte sequence.
    unsigned char b = static_cast<unsigned char>(at(index));
    if (b < 0xC0)
        return 0;
    unsigned ones = 0;
    // Counts the leading one bits: E2 (1110 0010) has three, so two trail bytes follow.
    while (ones < 8 && (b & (0x80 >> ones)))
        ++ones;
    return ones - 1;
}

bool utf8string::IsTrailByte(size_t index) const
{
    unsigned char b = static_cast<unsigned char>(at(index));
    return b >= 0x80 && b <= 0xBF;
}

const char* utf8string::BomBytes() const { return "\xEF\xBB\xBF"; }

unsigned utf8string::CharCount() const
{
    // Counting starts after a three-byte BOM; any ill-formed sequence makes the whole count 0,
    // which IsValid reads as invalid for a non-empty string.
    size_t i = HasBom() ? 3 : 0;
    unsigned count = 0;
    char32_t cp;
    while (i < size()) {
        if (!DecodeUtf8(Bytes(*this), size(), i, cp))
            return 0;
        ++count;
    }
    return count;
}

const char* utf8string::ContentData() const
{
    if (empty() || !IsValid())
        return EmptyUnit();
    return data() + (HasBom() ? 3 : 0);
}

void utf8string::ToUcs4(ucs4string& dst) const
{
    WipeAndEmpty(dst);
    // After IsValid passes, every DecodeUtf8 in the loop succeeds; a leading BOM is decoded as
    // U+FEFF since i starts at 0.
    if (!IsValid())
        return;
    dst.reserve(size());
    size_t i = 0;
    char32_t cp;
    while (i < size() && DecodeUtf8(Bytes(*this), size(), i, cp))
        dst.push_back(cp);
}

void utf8string::FromUcs2(const ucs2string& src)
{
    // The code-point temporary is wiped because it held a copy of the text.
    ucs4string tmp;
    tmp.FromUcs2(src);
    tmp.ToUtf8(*this);
    Wipe(tmp);
}

void utf8string::ToUcs2(ucs2string& dst) const
{
    ucs4string tmp;
    ToUcs4(tmp);
    tmp.ToUcs2(dst);
    Wipe(tmp);
}

void utf8string::FromAscii(const ascstring& src)
{
    WipeAndEmpty(*this);
    // Any byte of 0x80 or above makes the ASCII source invalid, leaving this string empty.
    if (src.IsValid())
        assign(src.data(), src.size());
}

// ---- dbcsstring ----

dbcsstring::dbcsstring(unsigned codePage) : m_codePage(codePage) { InitLeadBytes(); }

dbcsstring::dbcsstring(unsigned codePage, const char* s) : m_codePage(codePage)
{
    InitLeadBytes();
    if (s)
        assign(s);
}

dbcsstring::dbcsstring(unsigned codePage, const std::string& s) : m_codePage(codePage)
{
    InitLeadBytes();
    assign(s);
}

dbcsstring::dbcsstring(unsigned codePage, const ucs2string& s) : m_codePage(codePage)
{
    InitLeadBytes();
    FromUcs2(s);
}

void dbcsstring::InitLeadBytes()
{
    m_leadBytes.clear();
    const unsigned char* r = LeadByteRanges(m_codePage);
    if (!r)
        return;
    // At most six ranges are read; a zero pair ends the list and a pair with one zero or start
    // above end is skipped. 932 yields 31 + 29 = 60 lead bytes, the others 126; an unknown code
    // page yields none, so every byte is single.
    for (int k = 0; k < 6; ++k) {
        unsigned char start = r[2 * k], end = r[2 * k + 1];
        if (start == 0 && end == 0)
            break;
        if (start == 0 || end == 0 || start > end)
            continue;
        for (unsigned b = start; b <= end; ++b)
            m_leadBytes.push_back(char(b));
    }
}

unsigned dbcsstring::TrailByteCount(size_t index) const
{
    bool pendingLead = false;
    for (size_t i = 0; i < index && i < size(); ++i)
        pendingLead = IsLeadByte(static_cast<unsigned char>((*this)[i])) ? !pendingLead : false;
    if (pendingLead)
        return 0;
    return IsLeadByte(static_cast<unsigned char>(at(index))) ? 1 : 0;
}

bool dbcsstring::IsTrailByte(size_t index) const
{
    if (index == 0)
        return false;
    // A byte is a trail exactly when the byte before it starts a two-byte character.
    return TrailByteCount(index - 1) != 0;
}

unsigned dbcsstring::CharCount() const
{
    unsigned count = 0;
    bool expectTrail = false;
    for (size_t i = 0; i < size(); ++i) {
        // The trail byte after a lead completes one character: 81 40 41 counts 2; a lead as the
        // last byte makes the text invalid (count 0).
        if (expectTrail) {
            expectTrail = false;
            ++count;
        } else if (IsLeadByte(static_cast<unsigned char>((*this)[i]))) {
            if (i + 1 == size())
                return 0;
            expectTrail = true;
        } else {
            ++count;
        }
    }
    return count;
}

const char* dbcsstring::ContentData() const
{
    if (empty() || !IsValid())
        return EmptyUnit();
    return data();
}

void dbcsstring::FromUcs2(const ucs2string& src)
{
    WipeAndEmpty(*this);
    if (m_codePage == kCodePageUtf8) {
        // Lossless: U+DC80..U+DCFF standing alone are the bytes 80..FF that were not UTF-8.
        for (size_t i = 0; i < src.size(); ++i) {
            char32_t c = src[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < src.size() && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
                EncodeUtf8(0x10000 + ((c - 0xD800) << 10) + (char32_t(src[i + 1]) - 0xDC00), *this);
                ++i;
            } else if (c >= 0xDC80 && c <= 0xDCFF) {
                push_back(char(c - 0xDC00));
            } else if (IsSurrogate(c)) {
                push_back(char(kReplacement));
            } else {
                EncodeUtf8(c, *this);
            }
        }
        return;
    }
    std::string name = "CP" + std::to_string(m_codePage);
    std::string out;
    // The //TRANSLIT suffix asks iconv to transliterate characters the code page lacks instead of
    // failing; on failure this string stays empty.
    if (IconvConvert((name + "//TRANSLIT").c_str(), "UTF-16LE", reinterpret_cast<const char*>(src.data()),
                     src.size() * 2, out))
        assign(out);
    Wipe(out);
}

void dbcsstring::ToUcs2(ucs2string& dst) const
{
    WipeAndEmpty(dst);
    if (m_codePage == kCodePageUtf8) {
        dst.reserve(size());
        size_t i = 0;
        char32_t cp;
        while (i < size()) {
            if (DecodeUtf8(Bytes(*this), size(), i, cp)) {
                AppendUtf16(cp, dst);
            } else {
                // A byte starting no valid sequence becomes one unit: FF gives U+DCFF, which
                // FromUcs2 turns back into FF.
                dst.push_back(char16_t(0xDC00 + static_cast<unsigned char>((*this)[i])));
                ++i;
            }
        }
        return;
    }
    std::string name = "CP" + std::to_string(m_codePage);
    std::string out;
    if (IconvConvert("UTF-16LE", name.c_str(), data(), size(), out)) {
        // iconv wrote little-endian pairs, so each unit is low byte | high byte << 8.
        dst.resize(out.size() / 2);
        for (size_t k = 0; k < dst.size(); ++k)
            dst[k] = char16_t(static_cast<unsigned char>(out[2 * k]) | (static_cast<unsigned char>(out[2 * k + 1]) << 8));
    }
    Wipe(out);
}

// ---- ascstring ----

bool ascstring::IsValid() const
{
    for (char c : *this)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void ascstring::ToUcs2(ucs2string& dst) const
{
    // ASCII bytes are valid UTF-8, so the UTF-8 path converts them; FromAscii leaves the temporary
    // empty when this string is not ASCII.
    utf8string tmp;
    tmp.FromAscii(*this);
    tmp.ToUcs2(dst);
    Wipe(tmp);
}

// ---- helpers ----

std::pair<ucs2string, ucs2string> SplitUcs2String(const ucs2string& text, char16_t separator)
{
    ucs2string t = text;
    // All trailing separators are stripped, not just one: 'a//' becomes 'a' and splits to ('a',
    // '').
    while (!t.empty() && t.back() == separator)
        t.pop_back();
    size_t p = t.rfind(separator);
    if (p == ucs2string::npos)
        return {t, ucs2string()};
    // The separator itself belongs to neither part: 'a/b' at p = 1 gives ('a', 'b').
    return {ucs2string(t.substr(0, p)), ucs2string(t.substr(p + 1))};
}

utf8string Ucs2ToUtf8(const ucs2string& s)
{
    utf8string u;
    u.FromUcs2(s);
    return u;
}

ucs2string Utf8ToUcs2(const utf8string& s)
{
    ucs2string w;
    s.ToUcs2(w);
    return w;
}

dbcsstring Ucs2ToAnsi(const ucs2string& s) { return dbcsstring(GetAnsiCodePage(), s); }

ucs2string AnsiToUcs2(const std::string& s)
{
    ucs2string w;
    dbcsstring(GetAnsiCodePage(), s).ToUcs2(w);
    return w;
}

std::string FormatDecimal(unsigned value) { return std::to_string(value); }

std::string UInt64ToDecimalString(uint64_t value)
{
    std::string s;
    // The do-while emits one digit even for 0; 305 inserts 5, 0 and 3, each at the front.
    do {
        s.insert(s.begin(), char('0' + value % 10));
        value /= 10;
    } while (value);
    return s;
}

std::string FormatInteger(int value, int base)
{
    std::ostringstream os;
    // The classic locale keeps digit grouping out; streams honour only bases 8, 10 and 16 and
    // print decimal for any other value.
    os.imbue(std::locale::classic());
    os << std::setbase(base) << value;
    return os.str();
}

std::string AppendColon(const std::string& s) { return s + ":"; }
