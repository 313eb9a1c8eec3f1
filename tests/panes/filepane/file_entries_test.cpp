#include "uikit/file_entries.h"

#include "pane_test_support.h"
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

TEST(FileEntryDate, ShowsTheStoredTimeWithoutAZoneShiftAndNothingForZero)
{
    kittest::EnsureApplication();
    EXPECT_TRUE(FormatFileDate(FILETIME()).IsEmpty());
    SYSTEMTIME parts{};
    parts.wYear = 2024;
    parts.wMonth = 2;
    parts.wDay = 29;
    parts.wHour = 23;
    parts.wMinute = 45;
    FILETIME time;
    ASSERT_TRUE(SystemTimeToFileTime(&parts, &time));
    const QString shown = QLocale().toString(QDateTime(QDate(2024, 2, 29), QTime(23, 45), Qt::UTC), QLocale::ShortFormat);
    EXPECT_EQ(FormatFileDate(time), FromQString(shown));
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
