// corvane-test: sanitize
// Path text helpers: normalisation, joining, parent folder, file name, extension, wildcards.
#include "base/path_utils.h"

#include <gtest/gtest.h>

#include <string>

using plib::TString;

namespace {

struct NormalizeCase {
    const wchar_t* path;
    const wchar_t* separator;
    const wchar_t* expected;
};

TEST(PathText, NormalizeResolvesDotsFoldsSeparatorsAndKeepsTrailingSeparator)
{
    const NormalizeCase cases[] = {
        {L"/a//b/../c", L"/", L"/a/c"},
        {L"/a/./b/", L"/", L"/a/b/"},
        {L"/a/b/..", L"/", L"/a"},
        {L"/a/b/../", L"/", L"/a/"},
        {L"/a/b/../../../", L"/", L"/"},        // ".." never climbs above the root
        {L"/..", L"/", L"/"},
        {L"/", L"/", L"/"},
        {L"//", L"/", L"/"},
        {L"//../", L"/", L"/"},                 // "up" from the root stays at the root
        {L"../a", L"/", L"a"},                  // nor above the start of a relative path
        {L"a/..", L"/", L""},
        {L"a/b/./c.txt", L"/", L"a/b/c.txt"},
        {L"/x/we\\ird/../y", L"/", L"/x/y"},    // '\' is part of a name here
        {L"/a/b.tmp/", L"/", L"/a/b.tmp/"},
        {L"C:/a//b/../c", L"", L"C:/a/c"},      // an empty separator means '/'
        {L"C:/a//b/../c", L"\\", L"C:\\a\\c"},
        {L"C:\\a\\..\\..", L"\\", L"C:\\"},     // the drive stays like a root
        {L"\\\\server\\share\\x\\..", L"\\", L"\\\\server\\share"},
        {L"", L"/", L""},
    };
    for (const NormalizeCase& c : cases) {
        EXPECT_EQ(plib::NormalizePath(TString(c.path), TString(c.separator)).ToStdWString(),
                  std::wstring(c.expected))
            << "path '" << TString(c.path).ToUtf8() << "' separator '" << TString(c.separator).ToUtf8() << "'";
    }
}

TEST(PathText, ParentPathKeepsTrailingSeparatorAndEndsAtTheRoot)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/a/b", L"/a/"},
        {L"/a/b.txt", L"/a/"},
        {L"/a/b/", L"/a/"},
        {L"/a", L"/"},
        {L"/", L""},
        {L"file.txt", L""},
        {L"", L""},
        {L"dir/sub/", L"dir/"},
        {L"/a/../b", L"/a/../"},   // text only: no resolution
        {L"/a/we\\ird", L"/a/"},
    };
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(plib::GetParentPath(TString(path)).ToStdWString(), std::wstring(parent)) << TString(path).ToUtf8();
}

TEST(PathText, FileNameIsTheTextAfterTheLastSlash)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/a/b.txt", L"b.txt"},
        {L"/a/dir/", L""},
        {L"/", L""},
        {L"name", L"name"},
        {L"", L""},
        {L"/a/..", L".."},
        {L"/a/c:d", L"c:d"},       // ':' and '\' are ordinary characters of a local name
        {L"/a/x\\y", L"x\\y"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(plib::GetFileNameFromPath(TString(path)).ToStdWString(), std::wstring(name)) << TString(path).ToUtf8();
}

TEST(PathText, ExtensionIsTheLastDottedPartOfTheFileName)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/a/b.txt", L"txt"},
        {L"/a/b.tar.gz", L"gz"},
        {L"/a.d/readme", L""},     // a dot in a folder name is no extension
        {L"/a/b.", L""},
        {L"/a/.profile", L"profile"},
        {L"/a/x.a b", L""},        // a blank ends an extension
        {L"/a/dir/", L""},
        {L"", L""},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(plib::GetFileExtension(TString(path)).ToStdWString(), std::wstring(extension)) << TString(path).ToUtf8();
}

TEST(PathText, AbsoluteMeansStartingAtTheRoot)
{
    EXPECT_TRUE(plib::IsAbsolutePath(TString(L"/x")));
    EXPECT_TRUE(plib::IsAbsolutePath(TString(L"//host/x")));
    EXPECT_FALSE(plib::IsAbsolutePath(TString(L"dir/x")));
    EXPECT_FALSE(plib::IsAbsolutePath(TString(L"a:b")));   // a file name, not a drive
    EXPECT_FALSE(plib::IsAbsolutePath(TString(L"")));
}

TEST(PathText, CombineJoinsWithOneSeparatorAndKeepsAbsoluteOrLonePaths)
{
    struct Case {
        const wchar_t* folder;
        const wchar_t* relative;
        const wchar_t* separator;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"/a//", L"b", L"/", L"/a/b"},
        {L"/a", L"b/../c/", L"/", L"/a/c/"},
        {L"/a", L"/x", L"/", L"/x"},        // absolute relative path untouched
        {L"", L"b/../c", L"/", L"b/../c"},  // empty folder: relative path untouched
        {L"/data", L"a:b", L"/", L"/data/a:b"},
        {L"C:\\a\\\\", L"b", L"\\", L"C:\\a\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plib::CombinePath(TString(c.folder), TString(c.relative), TString(c.separator)).ToStdWString(),
                  std::wstring(c.expected))
            << TString(c.folder).ToUtf8() << " + " << TString(c.relative).ToUtf8();
    }
}

TEST(PathText, WildcardsMatchLikeTheFileDialogs)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool matches;
    };
    const Case cases[] = {
        {L"a.txt", L"*", true},
        {L"a.txt", L"*.*", true},
        {L"Makefile", L"*.*", true},   // "*.*" also takes names without a dot
        {L"a.txt", L"*.txt", true},
        {L"a.txt", L"*.TXT", false},   // case-sensitive like the file system
        {L"a.txt.bak", L"*.txt", false},
        {L"ab", L"a?", true},
        {L"a", L"a?", false},
        {L"abcabd", L"*abd", true},
        {L"", L"*", true},
        {L"x", L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plib::MatchesWildcard(TString(c.name), TString(c.pattern)), c.matches)
            << TString(c.name).ToUtf8() << " ~ " << TString(c.pattern).ToUtf8();
    }
}

} // namespace
