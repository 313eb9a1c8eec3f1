// corvane-test: sanitize
#include "platform/last_error.h"
#include "platform/win_types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

SYSTEMTIME MakeTime(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms)
{
    SYSTEMTIME st;
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

} // namespace

TEST(FileTime, CalendarConversionsMatchKnownValues)
{
    // Each row gives a calendar time, its FILETIME count and the weekday that the reverse
    // conversion must fill in; 1601-01-01 is count zero.
    const struct {
        SYSTEMTIME time;
        ULONGLONG fileTime;
        WORD dayOfWeek;
    } cases[] = {
        {MakeTime(1601, 1, 1, 0, 0, 0, 0), 0ull, 1},                                   // a Monday
        {MakeTime(1970, 1, 1, 0, 0, 0, 0), kFileTimeUnixEpoch, 4},                      // a Thursday
        {MakeTime(2000, 2, 29, 12, 30, 15, 250), 125963010152500000ull, 2},
        {MakeTime(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ull, 2},
    };
    // Each case goes to a FILETIME and back, so the count must match and the round trip must
    // restore every field, plus wDayOfWeek.
    for (const auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
        // Streaming the year names the failing row in the message.
        EXPECT_EQ(FileTimeToUInt64(ft), c.fileTime) << c.time.wYear;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        SYSTEMTIME expected = c.time;
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(back, expected) << c.time.wYear;
    }
}

TEST(FileTime, InvalidCalendarTimesAreRefusedAndLeaveTheOutputAlone)
{
    // The rows are a year before 1601, February 29 in 2023 and in 1900 (a century not divisible by
    // 400), month 13, April 31, day 0, hour 24, minute 60, second 60 and 1000 ms.
    const SYSTEMTIME invalid[] = {
        MakeTime(1600, 12, 31, 0, 0, 0, 0), MakeTime(2023, 2, 29, 0, 0, 0, 0), MakeTime(1900, 2, 29, 0, 0, 0, 0),
        MakeTime(2024, 13, 1, 0, 0, 0, 0),  MakeTime(2024, 4, 31, 0, 0, 0, 0), MakeTime(2024, 1, 0, 0, 0, 0, 0),
        MakeTime(2024, 1, 1, 24, 0, 0, 0),  MakeTime(2024, 1, 1, 0, 60, 0, 0), MakeTime(2024, 1, 1, 0, 0, 60, 0),
        MakeTime(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : invalid) {
        // The output is preset to 42, so a refused conversion can be seen to have left it
        // unwritten.
        FILETIME ft = UInt64ToFileTime(42);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(FileTimeToUInt64(ft), 42u);
    }
    // 2000 is divisible by 400, so its February 29 is accepted where 1900's was refused.
    SYSTEMTIME leap = MakeTime(2000, 2, 29, 0, 0, 0, 0);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));

    // A count with its top bit set must be refused, and out keeps the values it was given.
    const FILETIME tooLarge = UInt64ToFileTime(0x8000000000000000ull);
    SYSTEMTIME out = MakeTime(1, 2, 3, 4, 5, 6, 7);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &out));
    EXPECT_EQ(out, MakeTime(1, 2, 3, 4, 5, 6, 7));
}

TEST(FileTime, UnixTimesConvertBothWays)
{
    EXPECT_EQ(FileTimeToUInt64(TimeTToFileTime(0)), kFileTimeUnixEpoch);
    EXPECT_EQ(FileTimeToTimeT(TimeTToFileTime(1700000000)), 1700000000);
    EXPECT_EQ(FileTimeToTimeT(TimeTToFileTime(-86400)), -86400);
    // Times before 1601 come out as FILETIME zero rather than wrapping.
    EXPECT_EQ(FileTimeToUInt64(TimeTToFileTime(-20000000000LL)), 0u);   // before 1601

    timespec ts{};
    ts.tv_sec = 1234567890;
    // 123456700 ns is a whole number of 100 ns FILETIME units, so the round trip is exact.
    ts.tv_nsec = 123456700;
    const FILETIME ft = TimespecToFileTime(ts);
    const timespec back = FileTimeToTimespec(ft);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);
    EXPECT_EQ(back.tv_nsec, ts.tv_nsec);

    // Half a second before the epoch rounds towards the earlier second.
    const FILETIME before = UInt64ToFileTime(kFileTimeUnixEpoch - 5000000);
    EXPECT_EQ(FileTimeToTimeT(before), -1);
    EXPECT_EQ(FileTimeToTimespec(before).tv_nsec, 500000000);
}

TEST(FileTime, LocalTimeShiftFollowsTheTimeZone)
{
    // The old TZ is saved to be restored at the end; tzset makes the C library read the variable
    // again.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // A POSIX rule: UTC+1, and UTC+2 from the last Sunday of March to the last Sunday of October
    // at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    SYSTEMTIME winter = MakeTime(2024, 1, 15, 12, 0, 0, 0);
    SYSTEMTIME summer = MakeTime(2024, 7, 15, 12, 0, 0, 0);
    // Noon UTC is 13:00 local in January and 14:00 in July, and converting the local time back
    // must give the same UTC FILETIME.
    for (const auto& [utcTime, hours] : {std::pair{winter, 1}, std::pair{summer, 2}}) {
        FILETIME utc;
        ASSERT_TRUE(SystemTimeToFileTime(&utcTime, &utc));
        FILETIME local;
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        SYSTEMTIME localTime;
        ASSERT_TRUE(FileTimeToSystemTime(&local, &localTime));
        EXPECT_EQ(localTime.wHour, 12 + hours);
        FILETIME back;
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(back, utc);
    }

    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(FileTime, CompareOrdersTimes)
{
    const FILETIME a = UInt64ToFileTime(5);
    // b is 2^32, whose low dword is 0 and less than a's 5, so the comparison must weigh the high
    // dword first.
    const FILETIME b = UInt64ToFileTime(0x100000000ull);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(TickCount, IsMonotonicAndInMilliseconds)
{
    const ULONGLONG start = GetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const ULONGLONG elapsed = GetTickCount64() - start;
    // One millisecond of slack allows for tick rounding, and the upper bound fails if the count is
    // not in milliseconds.
    EXPECT_GE(elapsed, 29u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(FindData, HoldsLongNamesAndSplitsTheSize)
{
    WIN32_FIND_DATAW entry{};
    // cFileName takes a std::wstring here, so a name of 1000 characters is kept whole.
    entry.cFileName = std::wstring(1000, L'n');
    // 0x123456789 splits into the DWORD halves 0x1 (high) and 0x23456789 (low).
    SetFindDataSize(entry, 0x123456789ull);
    EXPECT_EQ(entry.nFileSizeHigh, 0x1u);
    EXPECT_EQ(entry.nFileSizeLow, 0x23456789u);
    EXPECT_EQ(GetFindDataSize(entry), 0x123456789ull);
    EXPECT_EQ(entry.cFileName.size(), 1000u);
    EXPECT_FALSE(IsDirectoryEntry(entry));
    // Any attributes that include FILE_ATTRIBUTE_DIRECTORY count as a directory, whatever other
    // flags are set.
    entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
    EXPECT_TRUE(IsDirectoryEntry(entry));
    WIN32_FIND_DATAW copy = entry;
    EXPECT_EQ(copy, entry);
    copy.cFileName += L"x";
    EXPECT_FALSE(copy == entry);
}

TEST(LastError, IsPerThreadAndTakenFromErrno)
{
    SetLastError(0);
    errno = ENOENT;
    EXPECT_EQ(SetLastErrorFromErrno(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    DWORD other = 99;
    // The new thread starts with its own last error of 0, and its SetLastError(EPERM) leaves this
    // thread's ENOENT as it was.
    std::thread([&] { other = GetLastError(); SetLastError(EPERM); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_FALSE(GetSystemErrorMessage(ENOENT).empty());
    // Error 0 gives an empty message.
    EXPECT_TRUE(GetSystemErrorMessage(0).empty());
    // Cleared so that later tests on this thread start from 0.
    SetLastError(0);
}

TEST(ThreadId, DiffersBetweenThreadsAndIsStable)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, GetCurrentThreadId());
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    // The process id is the one POSIX getpid reports.
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}
