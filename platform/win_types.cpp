// Times, tick counts and directory-entry helpers of the platform layer (see win_types.h).
#include "platform/win_types.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ull;   // FILETIME units per second
constexpr std::int64_t kSecondsPerDay = 86400;
// Largest FILETIME that FileTimeToSystemTime accepts.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every year we meet).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counting years from March puts the leap day at the end of the year, so month starts never
    // depend on the year; January and February count to the previous year.
    y -= m <= 2;
    // An era is a 400-year cycle of 146097 days (400 * 365 + 97 leap days); subtracting 399 makes
    // the division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y = 1969, doy = 306, era = 4, yoe = 369, doe = 135080, and 4 * 146097
    // + 135080 = 719468, so the subtraction makes that date day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    // Inverse of DaysFromCivil: moves day 0 back to the March-based start, splits the count into
    // era, year of era and day of year, then maps the March-based month back to 1..12 and adds a
    // year for January and February.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeapYear(unsigned y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Only called with a month already checked to be 1..12; February of 1900 gives 28, February of
    // 2000 gives 29.
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Floor division that also works for negative numerators.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so with a nonzero remainder and differing signs the
    // quotient is one too high: -5 / 10 gives 0, corrected to -1.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// UTC offset, in seconds east of UTC, that the local time zone has at the given UTC second.
long LocalOffsetAtUtc(std::time_t t)
{
    struct tm local {};
    // A failed conversion counts as offset 0, leaving the time unshifted.
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
}

void FillFromTm(const struct tm& t, long nanoseconds, SYSTEMTIME* st)
{
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    // A leap second (tm_sec 60) is clamped to 59 so the result still passes the second < 60 check
    // of SystemTimeToFileTime.
    st->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

} // namespace

ULONGLONG FileTimeToUInt64(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(ULONGLONG value)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

FILETIME TimeTToFileTime(std::time_t t)
{
    timespec ts{};
    ts.tv_sec = t;
    return TimespecToFileTime(ts);
}

std::time_t FileTimeToTimeT(const FILETIME& ft)
{
    return FileTimeToTimespec(ft).tv_sec;
}

FILETIME TimespecToFileTime(const timespec& ts)
{
    // Seconds since 1601 of the given time; anything before 1601 (or absurdly far in the future)
    // has no FILETIME and gives the zero value.
    const std::int64_t epochSeconds = static_cast<std::int64_t>(kFileTimeUnixEpoch / kTicksPerSecond);
    const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + epochSeconds;
    // The upper bound keeps seconds * kTicksPerSecond plus up to one second of fraction at or
    // below kMaxFileTime. Example: t = 0 gives seconds 11644473600 and the FILETIME
    // kFileTimeUnixEpoch.
    if (seconds < 0 || static_cast<ULONGLONG>(seconds) > kMaxFileTime / kTicksPerSecond - 1)
        return FILETIME{};
    return UInt64ToFileTime(static_cast<ULONGLONG>(seconds) * kTicksPerSecond +
                            static_cast<ULONGLONG>(ts.tv_nsec / 100));
}

timespec FileTimeToTimespec(const FILETIME& ft)
{
    // Clearing the top bit keeps the value within int64 before the epoch is subtracted; ticks is
    // negative for times before 1970.
    const std::int64_t ticks = static_cast<std::int64_t>(FileTimeToUInt64(ft) & kMaxFileTime) -
                               static_cast<std::int64_t>(kFileTimeUnixEpoch);
    timespec ts{};
    // Floor division keeps tv_nsec in 0..999999999: ticks -5000000 (half a second before 1970)
    // give tv_sec -1 and tv_nsec 500000000.
    const std::int64_t seconds = FloorDiv(ticks, static_cast<std::int64_t>(kTicksPerSecond));
    ts.tv_sec = static_cast<std::time_t>(seconds);
    ts.tv_nsec = static_cast<long>((ticks - seconds * static_cast<std::int64_t>(kTicksPerSecond)) * 100);
    return ts;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    if (!fileTime || !systemTime)
        return FALSE;
    const ULONGLONG value = FileTimeToUInt64(*fileTime);
    if (value > kMaxFileTime)
        return FALSE;
    const ULONGLONG totalSeconds = value / kTicksPerSecond;
    const ULONGLONG remainder = value % kTicksPerSecond;
    // Days since 1601-01-01, which was a Monday.
    const std::int64_t days1601 = static_cast<std::int64_t>(totalSeconds / kSecondsPerDay);
    const std::int64_t secondOfDay = static_cast<std::int64_t>(totalSeconds % kSecondsPerDay);
    // kFileTimeUnixEpoch is a whole number of days, 134774, so this turns days since 1601 into
    // days since 1970 for CivilFromDays.
    const std::int64_t unixDays = days1601 - static_cast<std::int64_t>(kFileTimeUnixEpoch / kTicksPerSecond / kSecondsPerDay);
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(unixDays, y, m, d);
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // Monday is 1 in the Sunday = 0 numbering, so day 0 maps to 1 and day 6, a Sunday, to 0.
    st.wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    st.wHour = static_cast<WORD>(secondOfDay / 3600);
    st.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    st.wSecond = static_cast<WORD>(secondOfDay % 60);
    // 10000 units of 100 ns make one millisecond; the rest below a millisecond is dropped.
    st.wMilliseconds = static_cast<WORD>(remainder / 10000);
    *systemTime = st;
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime)
{
    if (!systemTime || !fileTime)
        return FALSE;
    const SYSTEMTIME& st = *systemTime;
    // The month is checked before DaysInMonth is called, and || evaluates left to right, so
    // DaysInMonth never indexes its table out of range.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return FALSE;
    const std::int64_t unixDays = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    const std::int64_t days1601 = unixDays + static_cast<std::int64_t>(kFileTimeUnixEpoch / kTicksPerSecond / kSecondsPerDay);
    const ULONGLONG seconds = static_cast<ULONGLONG>(days1601) * kSecondsPerDay + st.wHour * 3600ull +
                              st.wMinute * 60ull + st.wSecond;
    *fileTime = UInt64ToFileTime(seconds * kTicksPerSecond + st.wMilliseconds * 10000ull);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (!utc || !local)
        return FALSE;
    const ULONGLONG value = FileTimeToUInt64(*utc);
    // The offset is taken at the converted moment itself, so a summer date gets the summer offset
    // even when it is converted in winter.
    const long offset = LocalOffsetAtUtc(FileTimeToTimeT(*utc));
    const std::int64_t shifted = static_cast<std::int64_t>(value) + static_cast<std::int64_t>(offset) * static_cast<std::int64_t>(kTicksPerSecond);
    // A negative result has no FILETIME; the output is then left untouched.
    if (shifted < 0)
        return FALSE;
    *local = UInt64ToFileTime(static_cast<ULONGLONG>(shifted));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc)
{
    if (!local || !utc)
        return FALSE;
    const ULONGLONG value = FileTimeToUInt64(*local);
    // The offset is that of the moment itself: take the offset at the local value read as UTC,
    // then correct once with the offset at the resulting UTC moment (exact except inside the
    // hour skipped or repeated by a daylight-saving change).
    const std::time_t asUtc = FileTimeToTimeT(*local);
    long offset = LocalOffsetAtUtc(asUtc);
    // Example in a zone two hours east at both moments: local 12:00 read as UTC gives +2h, the
    // offset at 10:00 UTC confirms +2h, and the result is 10:00 UTC.
    offset = LocalOffsetAtUtc(asUtc - offset);
    const std::int64_t shifted = static_cast<std::int64_t>(value) - static_cast<std::int64_t>(offset) * static_cast<std::int64_t>(kTicksPerSecond);
    if (shifted < 0)
        return FALSE;
    *utc = UInt64ToFileTime(static_cast<ULONGLONG>(shifted));
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* systemTime)
{
    if (!systemTime)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t {};
    // gmtime_r works in whole seconds; FillFromTm adds the milliseconds from tv_nsec.
    gmtime_r(&now.tv_sec, &t);
    FillFromTm(t, now.tv_nsec, systemTime);
}

void GetLocalTime(SYSTEMTIME* systemTime)
{
    if (!systemTime)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t {};
    localtime_r(&now.tv_sec, &t);
    FillFromTm(t, now.tv_nsec, systemTime);
}

void GetSystemTimeAsFileTime(FILETIME* fileTime)
{
    if (!fileTime)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *fileTime = TimespecToFileTime(now);
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second)
{
    const ULONGLONG a = FileTimeToUInt64(*first);
    const ULONGLONG b = FileTimeToUInt64(*second);
    return a < b ? -1 : (a > b ? 1 : 0);
}

ULONGLONG GetTickCount64()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC has an unspecified starting point, so only differences between two tick
    // counts carry meaning.
    return static_cast<ULONGLONG>(now.tv_sec) * 1000ull + static_cast<ULONGLONG>(now.tv_nsec / 1000000);
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

DWORD GetCurrentThreadId()
{
    // Not cached: a child made by fork(2) must see its own id.
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

ULONGLONG GetFindDataSize(const WIN32_FIND_DATAW& entry)
{
    // Example: high 1 and low 0 give 4294967296 bytes.
    return (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

void SetFindDataSize(WIN32_FIND_DATAW& entry, ULONGLONG size)
{
    entry.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    entry.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
}
