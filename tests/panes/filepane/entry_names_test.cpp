/*
 * Tests the name helpers from file_entries.h: PrefixEntryNames turns each entry's name into a full
 * path under a folder, IsSameEntryName compares the last path parts of two names, and
 * IsUsableEntryName rejects names that would alter a path. Each test runs a table of cases and
 * tags any failure with its inputs.
 */
#include "uikit/file_entries.h"

#include "pane_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using panetest::Entry;

// Any run of trailing slashes collapses to one, so "/pub///" plus "docs" gives "/pub/docs", and an
// empty folder gives "/a.txt".
TEST(EntryNames, PrefixingMakesFullPathsWithOneSlash)
{
    struct Case {
        std::wstring folder;
        std::wstring name;
        std::wstring expected;
    } const cases[] = {
        {L"/pub/", L"a.txt", L"/pub/a.txt"},
        {L"/pub", L"a.txt", L"/pub/a.txt"},
        {L"/pub///", L"docs", L"/pub/docs"},
        {L"/", L"a.txt", L"/a.txt"},
        {L"", L"a.txt", L"/a.txt"},
        {L"/home/u/dir with space/", L"x y", L"/home/u/dir with space/x y"},
        // A backslash is an ordinary character of a name here, never a separator.
        {L"/srv/a\\b/", L"c\\d", L"/srv/a\\b/c\\d"},
    };
    for (const Case& c : cases) {
        std::vector<WIN32_FIND_DATAW> entries = {Entry(c.name, false, 5)};
        PrefixEntryNames(c.folder, entries);
        EXPECT_EQ(entries[0].cFileName, c.expected) << c.folder << L" + " << c.name;
        // The size stays 5, so only cFileName is rewritten.
        EXPECT_EQ(GetFindDataSize(entries[0]), 5u);
    }

    // Every entry of the vector is prefixed, and the folder flag survives.
    std::vector<WIN32_FIND_DATAW> several = {Entry(L"a", true), Entry(L"b", false), Entry(L"c", false)};
    PrefixEntryNames(L"/x/", several);
    EXPECT_EQ(several[0].cFileName, L"/x/a");
    EXPECT_EQ(several[1].cFileName, L"/x/b");
    EXPECT_EQ(several[2].cFileName, L"/x/c");
    EXPECT_TRUE(IsDirectoryEntry(several[0]));
}

// Only the part after the last '/' is compared, case-sensitively; a name ending in '/' matches
// none here.
TEST(EntryNames, SameNameComparesTheLastPartsExactly)
{
    struct Case {
        std::wstring name;
        std::wstring entryName;
        bool same;
    } const cases[] = {
        {L"/local/a.txt", L"/pub/a.txt", true},
        {L"a.txt", L"/pub/a.txt", true},
        {L"/local/dir/a.txt", L"a.txt", true},
        // Letter case makes another entry: replacing A.txt for a.txt would delete a different file.
        {L"/local/a.txt", L"/pub/A.txt", false},
        {L"/local/Docs", L"/pub/docs", false},
        {L"/local/a.txt", L"/pub/a.txt.bak", false},
        {L"/local/a.txt", L"/pub/b/", false},
        {L"/x/a", L"/y/a/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSameEntryName(c.name, Entry(c.entryName, false)), c.same) << c.name << L" / " << c.entryName;
}

// The NUL case is built with an explicit length of 3 so the string keeps its embedded zero; CR or
// LF anywhere makes a name unusable.
TEST(EntryNames, UnusableNamesAreThoseThatWouldChangeAPath)
{
    struct Case {
        std::wstring name;
        bool usable;
    } const cases[] = {
        {L"a.txt", true},   {L".profile", true},     {L"...", true}, {L"a\\b", true}, {L" ", true},
        {L"", false},       {L".", false},           {L"..", false}, {L"a/b", false}, {L"/", false},
        {L"../etc", false}, {std::wstring(L"a\0b", 3), false}, {L"nl-a\nb.txt", false}, {L"cr\r", false},
        {L"\r\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUsableEntryName(c.name), c.usable) << c.name;
}

} // namespace
