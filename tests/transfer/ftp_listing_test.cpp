// corvane-test: sanitize
#include <gtest/gtest.h>

#include "ftp_test_support.h"
#include "support/temp_dir.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_listing.h"

namespace {

// One row of kCases: a raw listing line, whether ParseListingLine must accept it, and for accepted
// lines the attributes, size, name and clock fields it must produce; the other fields of a
// rejected row are not read.
struct ListingCase {
    const wchar_t* line;
    bool accepted;
    DWORD attributes;
    ULONGLONG size;
    const wchar_t* name;
    int year, month, day, hour, minute;  // year 0: the time must be zero
};

// Converts the entry's last-write FILETIME for field checks; a failed conversion is recorded as a
// test failure and leaves the zeroed SYSTEMTIME, so the field comparisons that follow fail as
// well.
SYSTEMTIME TimeOf(const WIN32_FIND_DATAW& entry)
{
    SYSTEMTIME st{};
    EXPECT_TRUE(FileTimeToSystemTime(&entry.ftLastWriteTime, &st));
    return st;
}

// Expected results follow from the rows: "12:05AM" gives hour 0 and "12:05PM" hour 12, a two-digit
// year "09" gives 2009, a trailing CR never reaches the name, and month 13 keeps the line but
// zeroes its time. A UNIX line that gives a year gets midnight, and a symlink is named by the text
// before " -> ". Size rows: 9223372036854775807 is 2^63 - 1, the largest kept;
// 18446744073709551621 is 2^64 + 5, so an unchecked parse would give 5 instead of the expected 0.
const ListingCase kCases[] = {
    // DOS layout
    {L"01-15-09  09:15PM       <DIR>          Pictures", true, FILE_ATTRIBUTE_DIRECTORY, 0, L"Pictures", 2009, 1, 15, 21, 15},
    {L"12-31-2008  11:59AM             1234567 report.pdf", true, FILE_ATTRIBUTE_NORMAL, 1234567, L"report.pdf", 2008, 12, 31, 11, 59},
    {L"06-01-21  12:05AM                  10 midnight.txt", true, FILE_ATTRIBUTE_NORMAL, 10, L"midnight.txt", 2021, 6, 1, 0, 5},
    {L"06-01-21  12:05PM                  10 noon.txt", true, FILE_ATTRIBUTE_NORMAL, 10, L"noon.txt", 2021, 6, 1, 12, 5},
    {L"06-01-21  03:00pm       <dir>          lower case dir", true, FILE_ATTRIBUTE_DIRECTORY, 0, L"lower case dir", 2021, 6, 1, 15, 0},
    {L"06-01-2021  08:00AM         6442450944 huge.img\r", true, FILE_ATTRIBUTE_NORMAL, 6442450944ull, L"huge.img", 2021, 6, 1, 8, 0},
    {L"13-45-21  08:00AM                   1 bad date.txt", true, FILE_ATTRIBUTE_NORMAL, 1, L"bad date.txt", 0, 0, 0, 0, 0},
    {L"01-15-09  09:15 PM      <DIR>          Spaced", false, 0, 0, L"", 0, 0, 0, 0, 0},
    // UNIX layout
    {L"drwxr-xr-x   2 user group  4096 Jan 15  2009 docs", true, FILE_ATTRIBUTE_DIRECTORY, 4096, L"docs", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 user group  5000000000 Jan 15  2009 big.iso", true, FILE_ATTRIBUTE_NORMAL, 5000000000ull, L"big.iso", 2009, 1, 15, 0, 0},
    {L" -rw-r--r--   1 alice    ftpusers   100000 Dec 14  2009 my file.txt\r", true, FILE_ATTRIBUTE_NORMAL, 100000, L"my file.txt", 2009, 12, 14, 0, 0},
    {L"lrwxrwxrwx 1 u g 11 Jan 15  2010 link -> target", true, FILE_ATTRIBUTE_NORMAL, 11, L"link", 2010, 1, 15, 0, 0},
    {L"-rw-r--r--\t1\tu\tg\t7\tMar  3  2011\ttabbed", true, FILE_ATTRIBUTE_NORMAL, 7, L"tabbed", 2011, 3, 3, 0, 0},
    {L"-rw-r--r--   1 u g 12 Foo 15  2009 bad month", true, FILE_ATTRIBUTE_NORMAL, 12, L"bad month", 0, 0, 0, 0, 0},
    // the name is everything after the one blank that ends the date, its own blanks included
    {L"-rw-r--r--   1 u g 5 Jan 15  2009  sp.txt", true, FILE_ATTRIBUTE_NORMAL, 5, L" sp.txt", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 5 Jan 15  2009   two.txt\r", true, FILE_ATTRIBUTE_NORMAL, 5, L"  two.txt", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 5 Jan 15  2009 sp.txt ", true, FILE_ATTRIBUTE_NORMAL, 5, L"sp.txt ", 2009, 1, 15, 0, 0},
    {L"drwxr-xr-x   2 u g 4096 Jan 15  2009  sub", true, FILE_ATTRIBUTE_DIRECTORY, 4096, L" sub", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 5 Jan 15  2009 \ttab.txt", true, FILE_ATTRIBUTE_NORMAL, 5, L"\ttab.txt", 2009, 1, 15, 0, 0},
    {L"lrwxrwxrwx 1 u g 11 Jan 15  2010  link -> target", true, FILE_ATTRIBUTE_NORMAL, 11, L" link", 2010, 1, 15, 0, 0},
    // sizes: only a plain decimal number below 2^63 is one; anything else is unknown (0)
    {L"-rw-r--r--   1 u g -5 Jan 15  2009 negative", true, FILE_ATTRIBUTE_NORMAL, 0, L"negative", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g +7 Jan 15  2009 signed", true, FILE_ATTRIBUTE_NORMAL, 0, L"signed", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 12k Jan 15  2009 suffixed", true, FILE_ATTRIBUTE_NORMAL, 0, L"suffixed", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 0x10 Jan 15  2009 hex", true, FILE_ATTRIBUTE_NORMAL, 0, L"hex", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 9223372036854775807 Jan 15  2009 largest", true, FILE_ATTRIBUTE_NORMAL,
     9223372036854775807ull, L"largest", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 9223372036854775808 Jan 15  2009 too large", true, FILE_ATTRIBUTE_NORMAL, 0, L"too large", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 18446744073709551621 Jan 15  2009 wraps", true, FILE_ATTRIBUTE_NORMAL, 0, L"wraps", 2009, 1, 15, 0, 0},
    {L"-rw-r--r--   1 u g 007 Jan 15  2009 leading zeros", true, FILE_ATTRIBUTE_NORMAL, 7, L"leading zeros", 2009, 1, 15, 0, 0},
    {L"01-15-09  09:15PM                  -5 dos negative", true, FILE_ATTRIBUTE_NORMAL, 0, L"dos negative", 2009, 1, 15, 21, 15},
    {L"01-15-09  09:15PM                 1.5 dos decimal", true, FILE_ATTRIBUTE_NORMAL, 0, L"dos decimal", 2009, 1, 15, 21, 15},
    // lines to ignore
    {L"total 12", false, 0, 0, L"", 0, 0, 0, 0, 0},
    {L"", false, 0, 0, L"", 0, 0, 0, 0, 0},
    {L"Status of /:", false, 0, 0, L"", 0, 0, 0, 0, 0},
    {L"drwxr-xr-x 2 user group 4096 Jan 15", false, 0, 0, L"", 0, 0, 0, 0, 0},
};

// Each row is checked in turn; SCOPED_TRACE puts the row's line, as UTF-8, into any failure
// message.
TEST(FtpListing, EachLayoutLineGivesItsTypeSizeNameAndTime)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "line: " << plib::TString(c.line).ToUtf8());
        // Left uninitialized on purpose: the all-zero check for a rejected line then shows that
        // ParseListingLine clears the whole entry even when it fails.
        WIN32_FIND_DATAW entry;
        // ASSERT ends the test on a wrong accept result, since the field checks below would read
        // an entry of the wrong kind.
        ASSERT_EQ(Ftp::ParseListingLine(c.line, entry), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(entry, WIN32_FIND_DATAW{});
            continue;
        }
        EXPECT_EQ(entry.dwFileAttributes, c.attributes);
        EXPECT_EQ(GetFindDataSize(entry), c.size);
        EXPECT_EQ(entry.cFileName, std::wstring(c.name));
        // Rows with year 0 only require a zero FILETIME; the clock fields of such a row are not
        // checked.
        if (c.year == 0) {
            EXPECT_EQ(FileTimeToUInt64(entry.ftLastWriteTime), 0u);
            continue;
        }
        // The SYSTEMTIME is compared without any time-zone step, so the listed clock values must
        // be stored in the FILETIME as they were printed.
        SYSTEMTIME st = TimeOf(entry);
        EXPECT_EQ(st.wYear, c.year);
        EXPECT_EQ(st.wMonth, c.month);
        EXPECT_EQ(st.wDay, c.day);
        EXPECT_EQ(st.wHour, c.hour);
        EXPECT_EQ(st.wMinute, c.minute);
    }
}

// 5000000000 is 1 * 4294967296 + 705032704, so the high word is 1 and the low word 705032704.
TEST(FtpListing, SizeOverFourGigabytesSplitsIntoHighAndLowWords)
{
    WIN32_FIND_DATAW entry;
    ASSERT_TRUE(Ftp::ParseListingLine(L"-rw-r--r--   1 user group  5000000000 Jan 15  2009 big.iso", entry));
    EXPECT_EQ(entry.nFileSizeHigh, 1u);
    EXPECT_EQ(entry.nFileSizeLow, 705032704u);
}

// YearForRecentDate picks the year of a listing date printed without one: the latest year in which
// that date is at most one day after `now`.
TEST(FtpListing, TimeWithoutYearBelongsToTheLastTwelveMonths)
{
    struct Case { WORD nowYear, nowMonth, nowDay; int month, day; int expectedYear; };
    // For example, Dec 16 seen on Dec 14 2026 is two days ahead, beyond the one-day slack, so it
    // goes to 2025. Feb 29 seen on Dec 14 2026 skips 2026 and 2025, which have no Feb 29, and
    // lands on 2024.
    const Case cases[] = {
        {2026, 12, 14, 12, 14, 2026},  // today
        {2026, 12, 14, 12, 15, 2026},  // tomorrow: within the time-zone slack
        {2026, 12, 14, 12, 16, 2025},  // two days ahead: last year
        {2026, 1, 5, 12, 20, 2025},    // December seen in January
        {2026, 3, 1, 2, 28, 2026},
        // the year's end: a server ahead of UTC prints the new year's first day (the day's slack)
        {2026, 12, 31, 1, 1, 2027},
        // Feb 29 exists in leap years only: the latest one that is not ahead
        {2026, 12, 14, 2, 29, 2024},
        {2028, 3, 1, 2, 29, 2028},
        {2028, 2, 28, 2, 29, 2028},   // tomorrow, within the slack
        {2028, 2, 27, 2, 29, 2024},
        {2103, 6, 1, 2, 29, 2096},    // 2100 is no leap year
    };
    for (const auto& c : cases) {
        // Only the date fields and a mid-morning hour are set; the rest stay zero.
        SYSTEMTIME now{};
        now.wYear = c.nowYear;
        now.wMonth = c.nowMonth;
        now.wDay = c.nowDay;
        now.wHour = 10;
        EXPECT_EQ(Ftp::YearForRecentDate(c.month, c.day, now), c.expectedYear)
            << c.month << "/" << c.day << " seen on " << c.nowMonth << "/" << c.nowDay;
    }

    // A listed line takes that year, "Feb 29" too (it showed no date before and sorted first).
    struct Line { const wchar_t* text; WORD month, day, hour, minute; };
    // These lines carry a time instead of a year, so the expected year is computed from the real
    // clock at the check rather than fixed in the table.
    const Line lines[] = {
        {L"drwxr-xr-x   2 user group  4096 Jan  5 12:30 docs", 1, 5, 12, 30},
        {L"-rw-r--r--   1 user group  10 Feb 29 10:20 leap.txt", 2, 29, 10, 20},
    };
    for (const Line& l : lines) {
        SCOPED_TRACE(plib::TString(l.text).ToUtf8());
        WIN32_FIND_DATAW entry;
        ASSERT_TRUE(Ftp::ParseListingLine(l.text, entry));
        SYSTEMTIME now{};
        GetSystemTime(&now);
        // A nonzero time is required even for "Feb 29", whose year must then be a leap year chosen
        // by YearForRecentDate.
        ASSERT_NE(FileTimeToUInt64(entry.ftLastWriteTime), 0u);
        SYSTEMTIME st = TimeOf(entry);
        EXPECT_EQ(st.wYear, Ftp::YearForRecentDate(l.month, l.day, now));
        EXPECT_EQ(st.wMonth, l.month);
        EXPECT_EQ(st.wDay, l.day);
        EXPECT_EQ(st.wHour, l.hour);
        EXPECT_EQ(st.wMinute, l.minute);
    }
}

// ParseListingLines keeps only lines that parse, in their order, and drops exactly the "." and
// ".." entries; path-like names are passed through untouched.
TEST(FtpListing, ListingDropsTheFolderAndItsParentAndKeepsEveryOtherNameAsGiven)
{
    // Names that must not become part of a path stay in the listing as the server gave them, so that
    // a transfer can skip them with a word (the file panes' IsUsableEntryName).
    std::vector<plib::TString> lines = {
        L" drwxr-xr-x   4 alice    ftpusers     4096 Dec 14  2025 .\r",
        L" drwxr-xr-x   4 alice    ftpusers     4096 Dec 14  2025 ..\r",
        L" -rw-r--r--   1 alice    ftpusers        7 Dec 14  2025 .hidden\r",
        L" -rw-r--r--   1 alice    ftpusers        7 Dec 14  2025 sub/escape\r",
        L" -rw-r--r--   1 alice    ftpusers        7 Dec 14  2025 ../../etc/passwd\r",
        L" drwxr-xr-x   2 alice    ftpusers     4096 Dec 14  2025 dir with space\r",
        L"garbage",
        L"",
    };
    auto entries = Ftp::ParseListingLines(lines);
    // Of the eight lines, ".", "..", "garbage" and the empty line go, which leaves four.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].cFileName, L".hidden");
    EXPECT_EQ(entries[1].cFileName, L"sub/escape");
    EXPECT_EQ(entries[2].cFileName, L"../../etc/passwd");
    EXPECT_EQ(entries[3].cFileName, L"dir with space");
    EXPECT_TRUE(IsDirectoryEntry(entries[3]));
}

// CFtpClient::ListingLines splits a reply body into lines; when the body ends its lines with CR
// LF, only a whole CR LF ends a line, so a bare LF or an extra CR stays inside a name, while an
// LF-only body is split at each LF.
TEST(FtpListing, ABareLineFeedInALineEndedListingStaysInItsName)
{
    struct Case {
        const char* what;
        plib::TString body;
        std::vector<std::wstring> names;
    } const cases[] = {
        {"CR LF line ends, a name with a line feed",
         L" -rw-r--r--   1 u g 7 Dec 14  2025 nl-a\nb.txt\r\n -rw-r--r--   1 u g 7 Dec 14  2025 nl-a\r\n",
         {L"nl-a\nb.txt", L"nl-a"}},
        {"CR LF line ends, a name with a line feed only",
         L" -rw-r--r--   1 u g 7 Dec 14  2025 nl-a\nb.txt\r\n",
         {L"nl-a\nb.txt"}},
        {"CR LF line ends, a name that ends with a CR",
         L" -rw-r--r--   1 u g 7 Dec 14  2025 cr\r\r\n -rw-r--r--   1 u g 7 Dec 14  2025 cr\r\n",
         {L"cr\r", L"cr"}},
        {"LF line ends", L" -rw-r--r--   1 u g 7 Dec 14  2025 one\n -rw-r--r--   1 u g 7 Dec 14  2025 two\n", {L"one", L"two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> names;
        // The body is split by ListingLines and the pieces parsed by ParseListingLines, the same
        // path a real listing takes.
        for (const auto& entry : Ftp::ParseListingLines(Ftp::CFtpClient::ListingLines(c.body))) names.push_back(entry.cFileName);
        EXPECT_EQ(names, c.names);
    }
}

// A NUL that a server puts in a listing line takes that line out of the listing, and only that line:
// what it names could be named neither to the server nor to the local file system. The reply's other
// lines, its end and its result stay as they came.
TEST(FtpListing, ALineThatHoldsANulIsLeftOutAndTheNextLineStaysWhole)
{
    // Each reply is Python source text: the doubled backslashes reach the script as escapes such
    // as \r\n and \x00, so the raw CR, LF and NUL bytes exist only on the wire.
    struct Case {
        const char* what;
        std::string reply;   // Python text of the status reply
        std::vector<std::wstring> names;
    } const cases[] = {
        {"a NUL inside a name",
         "213-Status of /:\\r\\n-rw-r--r-- 1 u g 1 Jan 15  2009 a\\r\\n-rw-r--r-- 1 u g 2 Jan 15  2009 b\\x00c.txt\\r\\n"
         "-rw-r--r-- 1 u g 3 Jan 15  2009 d\\r\\n213 End\\r\\n",
         {L"a", L"d"}},
        {"a NUL right before the line end",
         "213-Status of /:\\r\\n-rw-r--r-- 1 u g 2 Jan 15  2009 b\\x00\\r\\n-rw-r--r-- 1 u g 3 Jan 15  2009 d\\r\\n213 End\\r\\n",
         {L"d"}},
        {"a NUL in the first field",
         "213-Status of /:\\r\\n\\x00-rw-r--r-- 1 u g 2 Jan 15  2009 b\\r\\n-rw-r--r-- 1 u g 3 Jan 15  2009 d\\r\\n213 End\\r\\n",
         {L"d"}},
        {"lines ended by LF alone",
         "213-Status of /:\\n-rw-r--r-- 1 u g 2 Jan 15  2009 b\\x00c\\n-rw-r--r-- 1 u g 3 Jan 15  2009 d\\n213 End\\n",
         {L"d"}},
        {"a NUL in the closing line",
         "213-Status of /:\\r\\n-rw-r--r-- 1 u g 3 Jan 15  2009 d\\r\\n213 End\\x00of it\\r\\n", {L"d"}},
    };
    // One peer for all cases: its n-th "STAT" gets the n-th reply.
    testsupport::CTempDir dir("corvane-nul-listing");
    // Every STAT appends one line to this file before the reply is chosen, so the script's index
    // len(lines) - 1 counts STATs across all connections: the first STAT gets replies[0], the
    // second replies[1], and so on.
    const std::string statLog = (dir.Path() / "stats").string();
    std::string replies = "replies = [";
    // Builds a Python list literal; the trailing comma after the last reply is valid Python.
    for (const Case& c : cases) replies += "'" + c.reply + "', ";
    ftptest::CScriptedPeer peer(ftptest::StatPeerScript(
        statLog, replies + "]\nsend(replies[len(open('" + statLog + "').readlines()) - 1])"));
    // Port 0 means the peer never wrote its port file within the constructor's wait.
    ASSERT_NE(peer.Port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client and connection per case; the peer is not concurrent, so it serves them
        // one after another.
        auto client = std::make_shared<Ftp::CFtpClient>();
        client->SetReplyTimeout(5000);
        ASSERT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"user", L"pass").code, Ftp::kComplete);
        std::vector<WIN32_FIND_DATAW> entries;
        // The listing comes from the STAT reply, the only command this peer answers with file
        // lines; every case still expects the command to complete.
        const Ftp::ErrorCode result = client->ListFiles(L"/", entries);
        EXPECT_EQ(result.code, Ftp::kComplete) << result.GetText(true).ToUtf8();
        std::vector<std::wstring> names;
        for (const auto& entry : entries) names.push_back(entry.cFileName);
        EXPECT_EQ(names, c.names);
        // The last entry is "d", listed right after the NUL line; a size of 3 shows that line was
        // parsed whole and not merged with the dropped one.
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(GetFindDataSize(entries.back()), 3u) << "the line after the NUL keeps its size";
        // The session goes on: the next command reads its own reply.
        plib::TString folder;
        // PWD must get its own reply, "/": this shows the whole STAT reply, NUL and closing line
        // included, was consumed and the session stayed in step.
        EXPECT_EQ(client->GetCurrentDirectory(folder).code, Ftp::kComplete);
        EXPECT_EQ(folder, plib::TString(L"/"));
    }
}

// The name mixes accented letters with a character outside the Basic Multilingual Plane and must
// come out unchanged, spaces included.
TEST(FtpListing, NamesOutsideAsciiStayWhole)
{
    WIN32_FIND_DATAW entry;
    ASSERT_TRUE(Ftp::ParseListingLine(L"-rw-r--r--   1 u g 3 Jan 15  2009 \u00e9t\u00e9 \U0001F600.txt", entry));
    EXPECT_EQ(entry.cFileName, L"\u00e9t\u00e9 \U0001F600.txt");
}

}  // namespace
