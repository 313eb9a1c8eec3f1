// Where a path typed into the local pane's box leads, and which part of a local path is missing.
#include "panes/typed_local_path.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The home folder is given without a trailing slash, yet a bare ~ resolves to it with one added;
// ~user is no tilde form and stays a name under the shown folder.
TEST(TypedLocalPath, RelativePathsStartAtTheShownFolderAndTildeAtHome)
{
    struct Case {
        const wchar_t* typed;
        const wchar_t* shown;
        const wchar_t* resolved;
    } const cases[] = {
        {L"zz/verify/dl5", L"/home/u/", L"/home/u/zz/verify/dl5"},
        {L"sub/", L"/home/u/", L"/home/u/sub/"},
        {L"../x", L"/home/u/", L"/home/x"},
        {L"..", L"/home/u/", L"/home"},
        {L"./a/./b/", L"/home/u/", L"/home/u/a/b/"},
        {L"a", L"", L"/a"},
        {L"a", L"/", L"/a"},
        {L"/etc/x", L"/home/u/", L"/etc/x"},
        {L"/etc/", L"/home/u/", L"/etc/"},
        {L"", L"/home/u/", L""},
        {L"~", L"/tmp/", L"/h/me/"},
        {L"~/docs", L"/tmp/", L"/h/me/docs"},
        {L"~/docs/", L"/tmp/", L"/h/me/docs/"},
        {L"~user", L"/tmp/", L"/tmp/~user"},
    };
    // Each failure streams the typed text, so the failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(ResolveTypedLocalPath(c.typed, c.shown, L"/h/me").ToStdWString(), c.resolved) << c.typed;
}

TEST(TypedLocalPath, TheFirstMissingPartIsNamedWithTheFolderItWasLookedFor)
{
    testsupport::CTempDir dir("corvane-typed-path");
    // Only a/b exists as a folder and a/f.txt as a file, so every other name in the cases is
    // absent.
    fs::create_directories(dir.Path() / "a/b");
    testsupport::WriteWholeFile(dir.Path() / "a/f.txt", "x");
    const std::wstring root = plib::TString::FromUtf8(dir.Path().string()).ToStdWString();
    struct Case {
        std::wstring path;
        std::wstring name;     // empty: nothing missing
        // Always ends in a slash, and .. is collapsed first: root/a/../a/zz reports zz looked for
        // in root/a/.
        std::wstring folder;
    } const cases[] = {
        {root + L"/a/b/", L"", L""},
        {root + L"/a/b", L"", L""},
        {root + L"/a/f.txt", L"", L""},
        {root + L"/a/f.txt/", L"", L""},   // the listing tells
        {root + L"/zz/verify/dl5", L"zz", root + L"/"},
        {root + L"/a/b/c/d/", L"c", root + L"/a/b/"},
        {root + L"/a/gone", L"gone", root + L"/a/"},
        {root + L"/a/f.txt/x", L"x", root + L"/a/f.txt/"},
        {root + L"/a/../a/zz", L"zz", root + L"/a/"},
    };
    for (const Case& c : cases) {
        // Only the first absent part counts: for root/a/b/c/d/ it is c, looked for in root/a/b/,
        // and d is never named.
        const std::optional<SMissingLocalPart> missing = FindFirstMissingLocalPart(c.path);
        // A mismatch here ends the test, so the checks below run only on cases that agree about
        // whether anything is missing.
        ASSERT_EQ(missing.has_value(), !c.name.empty()) << plib::TString(c.path).ToUtf8();
        if (missing) {
            EXPECT_EQ(missing->Name.ToStdWString(), c.name);
            EXPECT_EQ(missing->Folder.ToStdWString(), c.folder);
        }
    }
}

} // namespace
