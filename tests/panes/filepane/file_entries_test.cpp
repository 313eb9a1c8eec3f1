#include "uikit/file_entries.h"

#include "pane_test_support.h"
#include "support/time_zone.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using panetest::Entry;

// Sorts as the grid does: the comparison in ascending sense, reversed for a descending column.
std::vector<std::wstring> Sorted(std::vector<WIN32_FIND_DATAW> entries, int kind, bool ascending)
{
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        const int order = CompareFileEntries(kind, a, b, ascending);
        return ascending ? order < 0 : order > 0;
    });
    std::vector<std::wstring> names;
    for (const auto& entry : entries)
        names.push_back(entry.cFileName);
    return names;
}

constexpr ULONGLONG GiB = 1024ull * 1024 * 1024;

TEST(FileEntryOrder, FoldersComeFirstInEveryColumnAndDirection)
{
    const std::vector<WIN32_FIND_DATAW> entries = {
        Entry(L"a", false, 1 * GiB), Entry(L"b", true),          Entry(L"d", false, 3 * GiB),
        Entry(L"..", true),          Entry(L"A", true),          Entry(L"c", false, 5 * GiB),
    };
    struct Case {
        int kind;
        bool ascending;
        std::vector<std::wstring> expected;
    } const cases[] = {
        {FileColumnName, true, {L"..", L"A", L"b", L"a", L"c", L"d"}},
        {FileColumnName, false, {L"b", L"A", L"..", L"d", L"c", L"a"}},
        {FileColumnSize, true, {L"..", L"A", L"b", L"a", L"d", L"c"}},   // 3 GiB between 1 and 5
        {FileColumnSize, false, {L"A", L"b", L"..", L"c", L"d", L"a"}},
        {FileColumnOther, true, {L"..", L"A", L"b", L"a", L"d", L"c"}},  // files equal: stable
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sorted(entries, c.kind, c.ascending), c.expected) << c.kind << (c.ascending ? " up" : " down");
}

TEST(FileEntryOrder, SizesCompareAllSixtyFourBits)
{
    // Same low word, different high word; and sizes above 4 GiB against ones below.
    EXPECT_LT(CompareFileEntries(FileColumnSize, Entry(L"x", false, 5), Entry(L"y", false, 5 + 4 * GiB), true), 0);
    EXPECT_GT(CompareFileEntries(FileColumnSize, Entry(L"x", false, 5 * GiB), Entry(L"y", false, 3 * GiB), true), 0);
    EXPECT_EQ(CompareFileEntries(FileColumnSize, Entry(L"x", false, 7), Entry(L"y", false, 7), true), 0);
}

// An entry with a last-write time given as Unix seconds.
WIN32_FIND_DATAW Dated(const std::wstring& name, bool folder, std::time_t seconds)
{
    WIN32_FIND_DATAW entry = Entry(name, folder);
    entry.ftLastWriteTime = TimeTToFileTime(seconds);
    return entry;
}

// The date column orders files by their times, not by the texts of the dates: a file of September
// 2025 before one of December 2026 (whose text "12/1/26" sorts before "9/10/25"), equal times by
// name in either direction, no time first; folders first, in ascending name order, as in the size
// column.
TEST(FileEntryOrder, DatesOrderFilesByTheirTimesAndEqualTimesByName)
{
    const std::vector<WIN32_FIND_DATAW> entries = {
        Dated(L"sep2025", false, 1757505600),  // 2025-09-10 12:00 UTC
        Dated(L"zdir", true, 1600000000),
        Dated(L"dec2026", false, 1796126400),  // 2026-12-01 12:00 UTC
        Dated(L"same-b", false, 1741000000),
        Dated(L"undated", false, 0),
        Dated(L"adir", true, 1700000000),
        Dated(L"same-a", false, 1741000000),
        Dated(L"jan2024", false, 1705320000),  // 2024-01-15 12:00 UTC
        Dated(L"..", true, 0),
    };
    struct Case {
        bool ascending;
        std::vector<std::wstring> expected;
    } const cases[] = {
        {true, {L"..", L"adir", L"zdir", L"undated", L"jan2024", L"same-a", L"same-b", L"sep2025", L"dec2026"}},
        {false, {L"adir", L"zdir", L"..", L"dec2026", L"sep2025", L"same-a", L"same-b", L"jan2024", L"undated"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sorted(entries, FileColumnDate, c.ascending), c.expected) << (c.ascending ? "up" : "down");
    // Equal times are no tie left to the texts: the names decide.
    EXPECT_LT(CompareFileEntries(FileColumnDate, Dated(L"a", false, 5), Dated(L"b", false, 5), true), 0);
    EXPECT_GT(CompareFileEntries(FileColumnDate, Dated(L"a", false, 5), Dated(L"b", false, 5), false), 0);
}

// A time in UTC (a local file's, an SFTP server's) is shown in the local time zone of its moment,
// daylight saving included; a time as an FTP server printed it is shown as it stands in every zone.
TEST(FileEntryDate, AUtcTimeIsShownInLocalTimeAndAPrintedOneAsItStands)
{
    kittest::EnsureApplication();
    const auto text = [](int year, int month, int day, int hour, int minute) {
        return FromQString(QLocale().toString(QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC),
                                              QLocale::ShortFormat));
    };
    const std::time_t winter = 1705321800;  // 2024-01-15 12:30 UTC
    const std::time_t summer = 1721046600;  // 2024-07-15 12:30 UTC
    const struct {
        const char* rule;
        int winterHour, summerHour;
    } zones[] = {{testsupport::kTestZones[0].rule, 14, 15}, {testsupport::kTestZones[1].rule, 7, 8},
                 {testsupport::kTestZones[2].rule, 12, 12}};
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.rule);
        testsupport::CTimeZoneScope scope(zone.rule);
        EXPECT_EQ(FormatFileDate(TimeTToFileTime(winter), true), text(2024, 1, 15, zone.winterHour, 30));
        EXPECT_EQ(FormatFileDate(TimeTToFileTime(summer), true), text(2024, 7, 15, zone.summerHour, 30));
        EXPECT_EQ(FormatFileDate(TimeTToFileTime(winter), false), text(2024, 1, 15, 12, 30));
        EXPECT_EQ(FormatFileDate(TimeTToFileTime(summer), false), text(2024, 7, 15, 12, 30));
        EXPECT_TRUE(FormatFileDate(FILETIME(), true).IsEmpty());
        EXPECT_TRUE(FormatFileDate(FILETIME(), false).IsEmpty());
    }
}

TEST(FileEntryDate, APrintedTimeIsShownWithoutAZoneShiftAndNothingForZero)
{
    kittest::EnsureApplication();
    EXPECT_TRUE(FormatFileDate(FILETIME(), false).IsEmpty());
    SYSTEMTIME parts{};
    parts.wYear = 2024;
    parts.wMonth = 2;
    parts.wDay = 29;
    parts.wHour = 23;
    parts.wMinute = 45;
    FILETIME time;
    ASSERT_TRUE(SystemTimeToFileTime(&parts, &time));
    const QString shown = QLocale().toString(QDateTime(QDate(2024, 2, 29), QTime(23, 45), Qt::UTC), QLocale::ShortFormat);
    EXPECT_EQ(FormatFileDate(time, false), FromQString(shown));
    EXPECT_TRUE(shown.contains(QStringLiteral("23")));
}

TEST(FileEntryType, JudgesByTheNameAloneAndKnowsFolders)
{
    kittest::EnsureApplication();
    const CShellFileInfo text = GetShellFileInfo(plib::TString(L"/no/such/folder/notes.txt"));
    EXPECT_FALSE(text.TypeName.IsEmpty());
    EXPECT_FALSE(text.Icon.isNull());
    // Same extension, any folder and case: the same answer.
    EXPECT_EQ(GetShellFileInfo(plib::TString(L"other.TXT")).TypeName, text.TypeName);
    const CShellFileInfo folder = GetShellFileInfo(Entry(L"notes.txt", true));
    EXPECT_NE(folder.TypeName, text.TypeName);
    // A name with ':' and '\' is a name: only the text after the last '/' counts.
    EXPECT_EQ(GetShellFileInfo(plib::TString(L"12:30 a\\b.txt")).TypeName, text.TypeName);
}

// The English program names a type in English whatever the process's locale: the desktop's
// description of the type, not the locale's translation of it.
TEST(FileEntryType, TheEnglishProgramNamesTypesInEnglishInAnyLocale)
{
    kittest::EnsureApplication();
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("ru")));
    const struct {
        const wchar_t* name;
        const wchar_t* type;
    } cases[] = {
        {L"/srv/report.pdf", L"PDF document"},
        {L"/srv/photo.png", L"PNG image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetShellFileInfo(plib::TString(c.name)).TypeName, plib::TString(c.type)) << plib::TString(c.name).ToUtf8();
    QLocale::setDefault(before);
}

} // namespace
