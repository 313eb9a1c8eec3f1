// FTP folder listing parser: DOS and UNIX layouts of the lines of a "STAT -a" reply.
#include "transfer/ftp_listing.h"

#include <cwctype>
#include <string_view>
#include <unordered_set>

namespace Ftp {
namespace {

using View = std::wstring_view;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsLineEnd(wchar_t c) { return c == L'\r' || c == L'\n'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A cursor over one line; each reader returns false without consuming anything useful when the
// expected piece is not there.
class CLineReader
{
public:
    explicit CLineReader(View text) : m_Text(text) {}

    bool AtEnd() const { return m_Pos >= m_Text.size(); }

    // At least one blank (space, tab, CR, LF).
    bool SkipBlanks()
    {
        std::size_t start = m_Pos;
        while (!AtEnd() && IsBlank(m_Text[m_Pos])) ++m_Pos;
        return m_Pos > start;
    }

    void SkipOptionalBlanks() { SkipBlanks(); }

    // A run of characters that are not blank; at least one.
    bool Token(View& out)
    {
        std::size_t start = m_Pos;
        while (!AtEnd() && !IsBlank(m_Text[m_Pos])) ++m_Pos;
        out = m_Text.substr(start, m_Pos - start);
        return m_Pos > start;
    }

    // An unsigned decimal number after optional blanks; at least one digit, no overflow past 2^32.
    bool Number(unsigned& out)
    {
        SkipOptionalBlanks();
        std::size_t start = m_Pos;
        unsigned long long value = 0;
        while (!AtEnd() && IsDigit(m_Text[m_Pos])) {
            value = value * 10 + static_cast<unsigned>(m_Text[m_Pos] - L'0');
            if (value > 0xFFFFFFFFull) return false;
            ++m_Pos;
        }
        out = static_cast<unsigned>(value);
        return m_Pos > start;
    }

    bool Char(wchar_t c)
    {
        if (AtEnd() || m_Text[m_Pos] != c) return false;
        ++m_Pos;
        return true;
    }

    // Up to `limit` characters from letters, digits, blank and ':'; at least one.
    bool DateText(View& out, std::size_t limit)
    {
        std::size_t start = m_Pos;
        while (!AtEnd() && m_Pos - start < limit) {
            wchar_t c = m_Text[m_Pos];
            bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || IsDigit(c) || c == L' ' || c == L':';
            if (!ok) break;
            ++m_Pos;
        }
        out = m_Text.substr(start, m_Pos - start);
        return m_Pos > start;
    }

    // The rest of the line without the one line end that ends it (CR LF, LF or CR); at least one
    // character. A CR or LF before that belongs to the text (a name that holds a line end).
    bool Rest(View& out)
    {
        const std::size_t start = m_Pos;
        std::size_t end = m_Text.size();
        if (end >= start + 2 && m_Text[end - 2] == L'\r' && m_Text[end - 1] == L'\n') end -= 2;
        else if (end > start && IsLineEnd(m_Text[end - 1])) end -= 1;
        m_Pos = m_Text.size();
        out = m_Text.substr(start, end - start);
        return end > start;
    }

private:
    View m_Text;
    std::size_t m_Pos = 0;
};

std::wstring Lower(View text)
{
    std::wstring result(text);
    for (auto& c : result) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return result;
}

// The size token (a run of non-blank characters) as a plain decimal number of at most 2^63 - 1;
// anything else ("-5", "12k", "0x10", a number too large) leaves the size unknown, which an entry
// holds as 0.
ULONGLONG ReadSize(View token)
{
    constexpr ULONGLONG kLargest = 0x7FFFFFFFFFFFFFFFull;
    ULONGLONG value = 0;
    for (wchar_t c : token) {
        if (!IsDigit(c)) return 0;
        const auto digit = static_cast<ULONGLONG>(c - L'0');
        if (value > (kLargest - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

FILETIME CalendarToFileTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute)
{
    FILETIME result{};
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59)
        return result;
    static const unsigned daysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned maxDay = daysInMonth[month - 1] + ((month == 2 && leap) ? 1 : 0);
    if (day > maxDay) return result;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    if (!SystemTimeToFileTime(&st, &result)) result = FILETIME{};
    return result;
}

bool ParseDosLine(View line, WIN32_FIND_DATAW& entry)
{
    CLineReader in(line);
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0;
    View suffix, sizeOrDir, name;
    if (!in.Number(month) || !in.Char(L'-') || !in.Number(day) || !in.Char(L'-') || !in.Number(year))
        return false;
    if (!in.SkipBlanks() || !in.Number(hour)) return false;
    in.SkipOptionalBlanks();
    if (!in.Char(L':') || !in.Number(minute)) return false;
    if (!in.Token(suffix)) return false;  // "AM"/"PM" right after the minutes, never empty
    if (!in.SkipBlanks() || !in.Token(sizeOrDir)) return false;
    if (!in.SkipBlanks() || !in.Rest(name)) return false;

    if (year <= 1000) year += 2000;
    // A 12-hour clock: 12:xxAM is hour 0, 12:xxPM stays 12, any other PM hour gains 12.
    std::wstring clock = Lower(suffix);
    if (clock == L"pm" && hour < 12) hour += 12;
    else if (clock == L"am" && hour == 12) hour = 0;

    entry.cFileName = std::wstring(name);
    entry.ftLastWriteTime = CalendarToFileTime(year, month, day, hour, minute);
    if (Lower(sizeOrDir) == L"<dir>") {
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        entry.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFindDataSize(entry, ReadSize(sizeOrDir));
    }
    return true;
}

int MonthFromName(View name)
{
    static const wchar_t* const months[] = {L"jan", L"feb", L"mar", L"apr", L"may", L"jun",
                                            L"jul", L"aug", L"sep", L"oct", L"nov", L"dec"};
    std::wstring lower = Lower(name);
    if (lower.size() < 3) return 0;
    for (int i = 0; i < 12; ++i)
        if (lower.compare(0, 3, months[i]) == 0) return i + 1;
    return 0;
}

// "Jan 15 12:30" (this year, or last year for a date ahead of today) or "Jan 15  2009" (midnight).
FILETIME ParseUnixDate(View text)
{
    CLineReader in(text);
    View monthName, dayText, third;
    in.SkipOptionalBlanks();
    if (!in.Token(monthName) || !in.SkipBlanks() || !in.Token(dayText) || !in.SkipBlanks() || !in.Token(third))
        return FILETIME{};
    int month = MonthFromName(monthName);
    unsigned day = 0;
    CLineReader dayReader(dayText);
    if (month == 0 || !dayReader.Number(day) || !dayReader.AtEnd()) return FILETIME{};

    CLineReader timeReader(third);
    unsigned first = 0, minute = 0;
    if (!timeReader.Number(first)) return FILETIME{};
    if (timeReader.AtEnd()) return CalendarToFileTime(first, month, day, 0, 0);  // a year
    if (!timeReader.Char(L':') || !timeReader.Number(minute) || !timeReader.AtEnd()) return FILETIME{};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    int year = YearForRecentDate(month, static_cast<int>(day), now);
    return CalendarToFileTime(static_cast<unsigned>(year), month, day, first, minute);
}

bool ParseUnixLine(View line, WIN32_FIND_DATAW& entry)
{
    CLineReader in(line);
    View permissions, owner, group, size, date, name;
    unsigned links = 0;
    in.SkipOptionalBlanks();
    if (!in.Token(permissions)) return false;
    if (!in.SkipBlanks() || !in.Number(links)) return false;
    if (!in.SkipBlanks() || !in.Token(owner)) return false;
    if (!in.SkipBlanks() || !in.Token(group)) return false;
    if (!in.SkipBlanks() || !in.Token(size)) return false;
    in.SkipOptionalBlanks();
    if (!in.DateText(date, 12)) return false;
    // One blank ends the date (the date itself may have taken it); the name is the rest of the line
    // whole, leading blanks included (" sp.txt" is another file than "sp.txt").
    if (!IsBlank(date.back()) && !in.Char(L' ') && !in.Char(L'\t')) return false;
    if (!in.Rest(name)) return false;

    std::wstring fileName(name);
    if (!permissions.empty() && (permissions[0] == L'l' || permissions[0] == L'L')) {
        std::size_t arrow = fileName.find(L" -> ");
        if (arrow != std::wstring::npos) fileName.resize(arrow);
    }
    entry.cFileName = fileName;
    entry.ftLastWriteTime = ParseUnixDate(date);
    entry.dwFileAttributes = (!permissions.empty() && permissions[0] == L'd') ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, ReadSize(size));
    return true;
}

// The folder itself and its parent ("." and "..") are no entries of it, nor is an empty name.
bool IsListedName(const std::wstring& name) { return !name.empty() && name != L"." && name != L".."; }

}  // namespace

int YearForRecentDate(int month, int day, const SYSTEMTIME& now)
{
    // The latest year in which the date exists and is no more than a day ahead of today: a day's
    // slack covers the server's time zone, across the year's end too (a server already in the new
    // year prints "Jan  1" while it is still Dec 31 here). "Feb 29" exists in leap years only, the
    // last of which may lie up to eight years back (2096 seen in 2103).
    SYSTEMTIME today = now;
    today.wHour = today.wMinute = today.wSecond = today.wMilliseconds = 0;
    FILETIME todayTime{};
    if (!SystemTimeToFileTime(&today, &todayTime)) return now.wYear;
    const ULONGLONG oneDay = 24ull * 3600ull * 10000000ull;
    for (int year = now.wYear + 1; year >= now.wYear - 8; --year) {
        const FILETIME printed =
            CalendarToFileTime(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day), 0, 0);
        if (FileTimeToUInt64(printed) != 0 && FileTimeToUInt64(printed) <= FileTimeToUInt64(todayTime) + oneDay) return year;
    }
    return now.wYear;
}

bool ParseListingLine(const plib::TString& line, WIN32_FIND_DATAW& entry)
{
    entry = WIN32_FIND_DATAW{};
    View text(line.c_str(), static_cast<std::size_t>(line.Length()));
    if (ParseDosLine(text, entry)) return true;
    entry = WIN32_FIND_DATAW{};
    if (ParseUnixLine(text, entry)) return true;
    entry = WIN32_FIND_DATAW{};
    return false;
}

const WIN32_FIND_DATAW* FindRepeatedName(const std::vector<WIN32_FIND_DATAW>& entries)
{
    std::unordered_set<std::wstring_view> names;
    for (const WIN32_FIND_DATAW& entry : entries)
        if (!names.insert(std::wstring_view(entry.cFileName)).second) return &entry;
    return nullptr;
}

std::vector<WIN32_FIND_DATAW> ParseListingLines(const std::vector<plib::TString>& lines)
{
    std::vector<WIN32_FIND_DATAW> entries;
    for (const auto& line : lines) {
        WIN32_FIND_DATAW entry;
        if (ParseListingLine(line, entry) && IsListedName(entry.cFileName)) entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace Ftp
