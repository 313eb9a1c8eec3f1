// corvane-test: sanitize
// File and folder helpers against a real temporary folder: whole-file reads and writes, text files,
// recursive create and delete, temporary names, folder walks, holders, sizes, special folders and
// opening a file with the desktop's handler.
#include "base/file_utils.h"

#include "platform/last_error.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using plib::TString;
using testsupport::CTempDir;
namespace fs = std::filesystem;

namespace {

// Converts a filesystem path to the library's string type through its narrow string() form, so
// every path handed to plib in these tests is built the same way.
TString T(const fs::path& path)
{
    return TString(path.string());
}

// Gives the permission bits of whatever stat finds at the path, links followed, with setuid,
// setgid and sticky kept by the 07777 mask; 0 when stat fails, so a missing path never equals an
// expected mode such as 0700.
mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Sets an environment variable for one test and restores it afterwards.
class CScopedEnv {
public:
    // Records whether the variable existed, and its old value, before overwriting it (the final 1
    // forces the overwrite); only the name pointer is kept, so the name must outlive the object,
    // which the string literals used here do.
    CScopedEnv(const char* name, const std::string& value) : m_Name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_Had = true;
            m_Old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // Puts the old value back, or removes the variable if it had none, so a test that changes
    // TMPDIR, HOME or PATH leaves the process environment as it found it.
    ~CScopedEnv()
    {
        if (m_Had)
            setenv(m_Name, m_Old.c_str(), 1);
        else
            unsetenv(m_Name);
    }

private:
    const char* m_Name;
    // Tells the destructor whether to restore m_Old or to unset the variable; an empty old value
    // still counts as present.
    bool m_Had = false;
    std::string m_Old;
};

TEST(FileIo, WholeFileBytesRoundTripAndMissingFileGivesEmpty)
{
    CTempDir dir;
    std::vector<char> bytes;
    for (int i = 0; i < 5000; ++i)   // more than two read chunks, with zero bytes inside
        bytes.push_back(static_cast<char>(i % 251));
    const TString path = T(dir.Path() / "data.bin");
    plib::WriteVectorToFile(bytes, path);
    EXPECT_EQ(plib::ReadFileBytes(path), bytes);
    // The size comes from the same path without an open handle and must match the 5000 bytes
    // written.
    EXPECT_EQ(plib::GetFileSizeByPath(path), 5000u);

    // Zero bytes with a null buffer is a valid write: it succeeds and leaves the file empty rather
    // than untouched.
    EXPECT_TRUE(plib::WriteFileBytes(path, 0, nullptr));   // truncates to nothing
    EXPECT_TRUE(plib::ReadFileBytes(path).empty());
    EXPECT_EQ(plib::GetFileSizeByPath(path), 0u);

    // The folder "nope" does not exist, so the write fails with ENOENT, which GetLastError reports
    // as the errno value; the reads and the size of that path give empty and 0 rather than
    // failing.
    const TString missing = T(dir.Path() / "nope" / "x.bin");
    EXPECT_FALSE(plib::WriteFileBytes(missing, 1, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_TRUE(plib::ReadFileBytes(missing).empty());
    EXPECT_EQ(plib::GetFileSizeByPath(missing), 0u);
    EXPECT_EQ(plib::GetFileSizeByPath(T(dir.Path())), 0u);   // a folder has no file size
}

// Settings files are read only when they are regular files: a FIFO, a folder or a device in their
// place gives nothing at once (an open of a FIFO once waited for a writer for good), with the reason
// as the last error; a link to a regular file reads as the file.
TEST(FileIo, OnlyRegularFilesAreReadAndNothingElseBlocks)
{
    CTempDir dir;
    const std::filesystem::path fifo = dir.Path() / "fifo";
    // Made 0600 with no writer ever attached, so an open that waited for one would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path file = dir.Path() / "file.txt";
    ASSERT_TRUE(testsupport::WriteWholeFile(file, "text"));
    std::filesystem::create_symlink(file, dir.Path() / "link");
    struct Case {
        std::filesystem::path path;
        bool read;
        int error;  // the last error when nothing is read
    };
    // Each case pairs a path with whether it opens and the errno expected otherwise: the FIFO and
    // the character device /dev/null both give EINVAL, the folder EISDIR, a missing name ENOENT.
    const Case cases[] = {
        {fifo, false, EINVAL}, {dir.Path(), false, EISDIR}, {"/dev/null", false, EINVAL},
        {dir.Path() / "missing", false, ENOENT}, {file, true, 0}, {dir.Path() / "link", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The holder is dereferenced to its FILE* cell; a null cell means nothing was opened, and
        // the holder itself still exists.
        const plib::SharedFile opened = plib::OpenRegularFile(T(c.path));
        EXPECT_EQ(*opened != nullptr, c.read);
        if (!c.read) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        }
        // "text" is four bytes, so the byte and text readers must agree with OpenRegularFile on
        // every case, including giving nothing at once for the FIFO.
        EXPECT_EQ(plib::ReadFileBytes(T(c.path)).size(), c.read ? 4u : 0u);
        EXPECT_EQ(plib::ReadTextFile(T(c.path)), c.read ? TString(L"text") : TString());
    }
}

// A file of the program's own (a log, a lock) is opened to write only where a regular file stands at
// its name or nothing does: a link there, dangling or not, is never followed (its target keeps its
// bytes, or is not made), and a FIFO, a device or a folder is refused without blocking.
TEST(FileIo, AnOwnFileIsOpenedToWriteNeverThroughWhatStandsAtItsName)
{
    CTempDir dir;
    const fs::path elsewhere = dir.Path() / "elsewhere.txt";
    const fs::path made = dir.Path() / "made.txt";
    struct Case {
        const char* name;
        // Builds what stands at own.log before the open; the lambdas capture elsewhere and made by
        // reference for the link cases.
        std::function<void(const fs::path&)> put;   // what stands at the name before
        int flags;
        int error;              // 0: opened
        std::string written;    // what the name then holds after writing "new"
    } const cases[] = {
        {"nothing", [](const fs::path&) {}, O_WRONLY | O_CREAT | O_APPEND, 0, "new"},
        {"a regular file, appended", [](const fs::path& at) { testsupport::WriteWholeFile(at, "old "); },
         O_WRONLY | O_CREAT | O_APPEND, 0, "old new"},
        {"a regular file, truncated", [](const fs::path& at) { testsupport::WriteWholeFile(at, "old "); },
         O_WRONLY | O_CREAT | O_TRUNC, 0, "new"},
        {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); },
         O_WRONLY | O_CREAT | O_APPEND, ELOOP, ""},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(made, at); }, O_RDWR | O_CREAT, ELOOP, ""},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, O_WRONLY | O_CREAT | O_APPEND,
         ENXIO, ""},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, O_RDWR | O_CREAT, EISDIR, ""},
        {"nothing, without O_CREAT", [](const fs::path&) {}, O_WRONLY, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = dir.Path() / "own.log";
        // remove_all rather than remove, because the folder case leaves a directory at the name
        // for the next case to clear.
        fs::remove_all(at);
        fs::remove(made);
        // Rewritten before every case, so the final check shows that this case, not an earlier
        // one, left the link target untouched.
        ASSERT_TRUE(testsupport::WriteWholeFile(elsewhere, "not ours"));
        c.put(at);
        // Mode 0600 applies only when the open creates the file; an existing file keeps its own
        // mode.
        const int fd = plib::OpenOwnFileForWriting(T(at), c.flags, 0600);
        if (c.error != 0) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        } else {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(::write(fd, "new", 3), 3);
            // The descriptor handed back must be blocking and close-on-exec, whatever was needed
            // to refuse a FIFO without waiting.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
            EXPECT_EQ(testsupport::ReadWholeFile(at), c.written);
        }
        EXPECT_EQ(testsupport::ReadWholeFile(elsewhere), "not ours");
        // symlink_status, so even a dangling link at made would count; the dangling-link case must
        // not create its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    }
}

TEST(FileIo, UnicodeTextFileHasMarkAndUtf16AndReadsBack)
{
    CTempDir dir;
    const TString path = T(dir.Path() / "text.txt");
    // Four characters, the emoji needing a UTF-16 surrogate pair.
    const std::wstring text = L"A\u00e9\U0001F600z";   // one character above U+FFFF
    ASSERT_TRUE(plib::WriteUnicodeTextFile(path, text.c_str()));

    // Twelve bytes: a two-byte mark, two bytes for each of the three other characters, and four
    // for the surrogate pair, in little-endian order.
    const std::string expected("\xFF\xFE" "A\0" "\xE9\0" "\x3D\xD8\x00\xDE" "z\0", 12);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Path() / "text.txt"), expected);
    // Reading back joins the surrogate pair, so the wide string compares equal to what was
    // written.
    EXPECT_EQ(plib::ReadTextFile(path).ToStdWString(), text);
}

TEST(FileIo, NarrowTextFilesReadLosslessly)
{
    CTempDir dir;
    struct Case {
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"", L""},
        {"x", L"x"},
        {"caf\xC3\xA9", L"caf\u00e9"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, so the empty case checks a zero-length file, not a
        // missing one.
        const fs::path file = dir.WriteFile("narrow.txt", c.bytes);
        EXPECT_EQ(plib::ReadTextFile(T(file)).ToStdWString(), c.text) << c.bytes;
    }
    // Bytes that are not UTF-8 (half an FF FE mark among them) come back unchanged when the text
    // is written out again.
    for (const std::string& bytes : {std::string("a\xFF" "b"), std::string("\xFF"), std::string("\xFE\xFF")}) {
        // Each byte that is not valid UTF-8 becomes one character, so the length equals the byte
        // count and ToAnsi restores the same bytes; "\xFF" alone and "\xFE\xFF" are not taken as a
        // UTF-16 mark.
        const TString text = plib::ReadTextFile(T(dir.WriteFile("narrow.txt", bytes)));
        EXPECT_EQ(text.Length(), static_cast<int>(bytes.size()));
        EXPECT_EQ(text.ToAnsi(), bytes);
    }
    // A missing file reads as empty text, not as an error.
    EXPECT_TRUE(plib::ReadTextFile(T(dir.Path() / "missing.txt")).IsEmpty());
}

// The end of a file from the start of a line: what a limit cuts off is left out, a file within the
// limit comes whole, a UTF-16 file always whole.
TEST(FileIo, TheTailOfATextFileStartsAtALine)
{
    CTempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t limit;
        std::wstring text;
        bool whole;
    };
    // Eight bytes, a mark plus "a\nb" in UTF-16, against a limit of 4: still returned whole and
    // flagged whole.
    const std::string unicode = std::string("\xFF\xFE", 2) + std::string("a\0\n\0b\0", 6);
    // With "one\ntwo\nthree\n" (14 bytes), limit 9 starts at "wo\n", drops that partial line and
    // gives "three\n"; limit 10 starts exactly at "two"; limit 11 starts at the newline ending
    // "one", which is dropped. The cut before "café" keeps its two-byte character whole.
    const Case cases[] = {
        {"within the limit", "one\ntwo\n", 100, L"one\ntwo\n", true},
        {"exactly the limit", "one\ntwo\n", 8, L"one\ntwo\n", true},
        {"cut inside a line", "one\ntwo\nthree\n", 9, L"three\n", false},
        {"cut at a line start", "one\ntwo\nthree\n", 10, L"two\nthree\n", false},
        {"cut at a line end", "one\ntwo\nthree\n", 11, L"two\nthree\n", false},
        {"cut inside the only line", "one two three", 5, L"", false},
        {"cut before a character of two bytes", "x\ncaf\xC3\xA9\n", 7, L"caf\u00e9\n", false},
        {"UTF-16 comes whole", unicode, 4, L"a\nb", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.WriteFile("tail.txt", c.bytes);
        // Starts as the opposite of the expected flag, so each case proves the call sets whole in
        // both directions.
        bool whole = !c.whole;
        EXPECT_EQ(plib::ReadTextFileTail(T(file), c.limit, whole).ToStdWString(), c.text);
        EXPECT_EQ(whole, c.whole);
    }
    bool whole = false;
    EXPECT_TRUE(plib::ReadTextFileTail(T(dir.Path() / "missing.txt"), 10, whole).IsEmpty());
    // A missing file counts as whole, with nothing in it.
    EXPECT_TRUE(whole);
}

TEST(Folders, CreateRecursiveMakesEveryParentWithTheGivenMode)
{
    CTempDir dir;
    const fs::path deep = dir.Path() / "a" / "b" / "c";
    // Both the new parent "a" and the leaf "c" are checked, so the mode must reach every folder
    // made, not just the last.
    ASSERT_TRUE(plib::CreateDirectoryRecursive(T(deep), 0700));
    EXPECT_TRUE(plib::DirectoryExists(T(deep)));
    EXPECT_EQ(ModeOf(dir.Path() / "a"), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);

    // An existing folder, a trailing separator and an empty path all count as success.
    EXPECT_TRUE(plib::CreateDirectoryRecursive(T(deep)));           // exists already
    EXPECT_TRUE(plib::CreateDirectoryRecursive(T(deep) + L"/"));    // with a trailing separator
    EXPECT_TRUE(plib::CreateDirectoryRecursive(TString()));

    // Below a file nothing can be made, and the reason stays in the last error.
    const fs::path file = dir.WriteFile("plain", "x");
    // Below the regular file "plain", the first mkdir fails with ENOTDIR, and nothing is left made
    // under it.
    EXPECT_FALSE(plib::CreateDirectoryRecursive(T(file / "sub" / "deeper")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTDIR));
    EXPECT_FALSE(fs::exists(file / "sub"));
}

TEST(Folders, DeleteRecursiveRemovesTheTreeButNeverFollowsLinks)
{
    CTempDir dir;
    CTempDir outside;
    // The link targets live in a second temporary folder, so only a delete that followed a link
    // could reach them.
    const fs::path kept = outside.WriteFile("keep/me.txt", "precious");
    dir.WriteFile("tree/a/b/file1", "1");
    dir.WriteFile("tree/a/file2", "2");
    dir.WriteFile("tree/.hidden", "3");
    fs::create_symlink(outside.Path() / "keep", dir.Path() / "tree" / "a" / "link-to-folder");
    fs::create_symlink(kept, dir.Path() / "tree" / "link-to-file");
    EXPECT_TRUE(plib::DeleteDirectoryRecursive(T(dir.Path() / "tree")));
    EXPECT_FALSE(fs::exists(dir.Path() / "tree"));
    EXPECT_EQ(testsupport::ReadWholeFile(kept), "precious");

    // A path that never existed counts as deleted; "/" and an empty path are refused with false.
    EXPECT_TRUE(plib::DeleteDirectoryRecursive(T(dir.Path() / "never-was")));
    EXPECT_FALSE(plib::DeleteDirectoryRecursive(TString(L"/")));
    EXPECT_FALSE(plib::DeleteDirectoryRecursive(TString()));

    // A link given as the path itself: the link goes, its target stays.
    fs::create_symlink(outside.Path() / "keep", dir.Path() / "lonely-link");
    // A link given as the root is removed as a link: the folder it points to and the file inside
    // stay.
    EXPECT_TRUE(plib::DeleteDirectoryRecursive(T(dir.Path() / "lonely-link")));
    EXPECT_TRUE(fs::exists(kept));
}

// A mount point below is neither entered nor removed: what is mounted there stays, with the folders
// above it, and the reason given is the first failure met (EXDEV), not the "Directory not empty" of
// the folders it kept. A bind mount of a folder of the same file system counts as another one too.
// The mounts need root (the tests run as root).
TEST(Folders, DeleteRecursiveNeverEntersAnotherFileSystem)
{
    struct Case {
        const char* name;
        bool bind;   // else a tmpfs
    } const cases[] = {{"a tmpfs below", false}, {"a bind mount of a folder beside the tree", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        dir.WriteFile("tree/a.txt", "a");
        dir.WriteFile("tree/sub/b.txt", "b");
        // The mount point sits two levels down, inside "sub", so both "sub" and "tree" must
        // survive as its parents.
        const fs::path mounted = dir.Path() / "tree/sub/mnt";
        fs::create_directories(mounted);
        const fs::path beside = dir.WriteFile("beside/m.txt", "mounted").parent_path();
        // Either a bind mount of "beside", whose m.txt then shows through the mount point, or an
        // empty tmpfs capped at 1 MiB.
        const int made = c.bind ? ::mount(beside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr)
                                : ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m");
        // Mounting needs root; on failure the test goes through SKIP_OR_FAIL_UNDER_CI with errno's
        // text.
        if (made != 0)
            SKIP_OR_FAIL_UNDER_CI() << "cannot mount (not root?): " << std::strerror(errno);
        // A fresh tmpfs is empty, so m.txt is written into it; in the bind case m.txt is already
        // visible there.
        if (!c.bind)
            testsupport::WriteWholeFile(mounted / "m.txt", "mounted");

        // Cleared first, so the EXDEV checked next can only come from this delete.
        SetLastError(0);
        EXPECT_FALSE(plib::DeleteDirectoryRecursive(T(dir.Path() / "tree")));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EXDEV));
        EXPECT_EQ(testsupport::ReadWholeFile(mounted / "m.txt"), "mounted");
        // The ordinary files are removed even though the call as a whole fails.
        EXPECT_FALSE(fs::exists(dir.Path() / "tree/a.txt"));
        EXPECT_FALSE(fs::exists(dir.Path() / "tree/sub/b.txt"));

        // Once nothing is mounted there, the rest goes.
        ::umount2(mounted.c_str(), MNT_DETACH);
        EXPECT_TRUE(plib::DeleteDirectoryRecursive(T(dir.Path() / "tree")));
        EXPECT_FALSE(fs::exists(dir.Path() / "tree"));
        // In the bind case this is the file seen through the mount before, surviving both deletes.
        EXPECT_EQ(testsupport::ReadWholeFile(beside / "m.txt"), "mounted");
    }
}

TEST(TempFiles, EachCallCreatesANewPrivateFileInTheFolder)
{
    CTempDir dir;
    const TString first = plib::GetTempFilePath(T(dir.Path()));
    // A trailing separator gives a file in the same folder, and each call must yield a different
    // name.
    const TString second = plib::GetTempFilePath(T(dir.Path()) + L"/");
    ASSERT_FALSE(first.IsEmpty());
    ASSERT_FALSE(second.IsEmpty());
    EXPECT_NE(first, second);
    for (const TString& path : {first, second}) {
        // The parent path comes back with a trailing "/".
        EXPECT_EQ(plib::GetParentPath(path).ToAnsi(), dir.Path().string() + "/");
        const std::string name = plib::GetFileNameFromPath(path).ToAnsi();
        EXPECT_EQ(name.front(), '~');
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        // The file already exists after the call, empty and readable and writable by its owner
        // only.
        EXPECT_TRUE(fs::is_regular_file(path.ToAnsi()));
        EXPECT_EQ(fs::file_size(path.ToAnsi()), 0u);
        EXPECT_EQ(ModeOf(path.ToAnsi()), 0600u);
    }
    // A folder that does not exist gives an empty path rather than a path elsewhere.
    EXPECT_TRUE(plib::GetTempFilePath(T(dir.Path() / "missing")).IsEmpty());

    // TMPDIR set here decides GetTempFolder (returned with a trailing "/") and the default folder
    // of GetTempFilePath until the test ends.
    CScopedEnv tmp("TMPDIR", dir.Path().string());
    EXPECT_EQ(plib::GetTempFolder().ToAnsi(), dir.Path().string() + "/");
    EXPECT_EQ(plib::GetParentPath(plib::GetTempFilePath()).ToAnsi(), dir.Path().string() + "/");
}

TEST(FolderWalk, ReportsContentsBeforeFolderInNameOrderAndFiltersByPattern)
{
    CTempDir dir;
    dir.WriteFile("b.txt", "b");
    dir.WriteFile("a.log", "a");
    dir.WriteFile("sub/c.txt", "c");
    dir.WriteFile("sub/deep/d.txt", "d");
    dir.WriteFile("sub/deep/e.log", "e");
    // "loop" links back to "sub"; a walk that followed directory links would never end.
    fs::create_directory_symlink(dir.Path() / "sub", dir.Path() / "sub" / "deep" / "loop");

    const TString root = T(dir.Path());
    const std::string prefix = dir.Path().string() + "/";
    // Collects each report as a path relative to root: the folder argument ends with a separator,
    // so it gives "" at the top and "sub/" one level down.
    auto walk = [&](const wchar_t* pattern, bool recursive, bool filter) {
        std::vector<std::string> seen;
        EXPECT_TRUE(plib::WalkDirectory(root, TString(pattern),
                                        [&](const TString& folder, const WIN32_FIND_DATAW& entry, bool&) {
                                            seen.push_back(folder.ToAnsi().substr(prefix.size()) +
                                                           TString(entry.cFileName).ToAnsi());
                                        },
                                        recursive, filter));
        return seen;
    };

    // Name order within each folder, with a folder's contents before the folder itself: "sub/deep"
    // follows its three entries and "sub" comes last; "loop" is reported once, with nothing under
    // it.
    const std::vector<std::string> everything{"a.log", "b.txt", "sub/c.txt", "sub/deep/d.txt",
                                              "sub/deep/e.log", "sub/deep/loop", "sub/deep", "sub"};
    EXPECT_EQ(walk(L"*", true, false), everything);
    // With the filter every folder is entered but only matches are reported.
    EXPECT_EQ(walk(L"*.txt", true, true), (std::vector<std::string>{"b.txt", "sub/c.txt", "sub/deep/d.txt"}));
    // Without it only matching folders are entered.
    EXPECT_EQ(walk(L"*.txt", true, false), (std::vector<std::string>{"b.txt"}));
    // Not recursive: only the three top-level entries, the folder "sub" among them.
    EXPECT_EQ(walk(L"*", false, true), (std::vector<std::string>{"a.log", "b.txt", "sub"}));

    bool called = false;
    // A missing folder is not a failure: the walk returns true without calling back.
    EXPECT_TRUE(plib::WalkDirectory(T(dir.Path() / "missing"), TString(L"*"),
                                    [&](const TString&, const WIN32_FIND_DATAW&, bool&) { called = true; }, true, true));
    EXPECT_FALSE(called);
}

TEST(FolderWalk, StopFlagEndsEveryEnclosingWalk)
{
    CTempDir dir;
    dir.WriteFile("a/b/first", "1");
    dir.WriteFile("a/b/second", "2");
    dir.WriteFile("z", "3");
    int calls = 0;
    // Walk order reports a/b/first first; setting stop there must end the walks of b, of a and of
    // the top level, so the call returns false after one report and "z" is never seen.
    EXPECT_FALSE(plib::WalkDirectory(T(dir.Path()), TString(L"*"),
                                     [&](const TString&, const WIN32_FIND_DATAW&, bool& stop) {
                                         ++calls;
                                         stop = true;
                                     },
                                     true, true));
    EXPECT_EQ(calls, 1);
}

TEST(FolderWalk, ListsGiveFullPathsAndEntryDataOfOneFolder)
{
    CTempDir dir;
    dir.WriteFile("one.txt", "12345");
    dir.WriteFile("two.bin", "x");
    dir.WriteFile("sub/inner.txt", "y");
    ::chmod((dir.Path() / "two.bin").c_str(), 0444);

    const std::string base = dir.Path().string() + "/";
    // Only the top level is searched: sub/inner.txt is not listed even though it matches.
    const std::vector<TString> paths = plib::ListFilePaths(T(dir.Path()), TString(L"*.txt"));
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].ToAnsi(), base + "one.txt");

    // cFileName here holds the full path; the trailing separator is not doubled, and the three
    // entries come in name order: one.txt, sub, two.bin.
    const std::vector<WIN32_FIND_DATAW> entries = plib::ListFilesWithData(T(dir.Path()) + L"/", TString(L"*"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(TString(entries[0].cFileName).ToAnsi(), base + "one.txt");
    EXPECT_EQ(plib::GetFindDataFileSize(entries[0]), 5u);
    // A plain writable file reports FILE_ATTRIBUTE_NORMAL, and the 0444 file
    // FILE_ATTRIBUTE_READONLY.
    EXPECT_EQ(entries[0].dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(TString(entries[1].cFileName).ToAnsi(), base + "sub");
    EXPECT_TRUE(IsDirectoryEntry(entries[1]));
    EXPECT_EQ(entries[2].dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(entries[0].ftLastWriteTime, FILETIME{});
}

TEST(FolderWalk, FindDataGivesTheEntryOrTheFirstMatchOfAPattern)
{
    CTempDir dir;
    dir.WriteFile("b.txt", "bb");
    dir.WriteFile("a.txt", "a");
    dir.WriteFile(".hidden", "");
    WIN32_FIND_DATAW entry;
    ASSERT_TRUE(plib::GetFindData(T(dir.Path() / "b.txt"), entry));
    // Unlike the lists, cFileName here is only the name, and it is a string type compared
    // directly.
    EXPECT_EQ(entry.cFileName, L"b.txt");
    EXPECT_EQ(plib::GetFindDataFileSize(entry), 2u);

    // "b.txt" was written first, yet the first match of the pattern is "a.txt", in name order.
    ASSERT_TRUE(plib::GetFindData(T(dir.Path() / "*.txt"), entry));
    EXPECT_EQ(entry.cFileName, L"a.txt");

    ASSERT_TRUE(plib::GetFindData(T(dir.Path() / ".hidden"), entry));
    // A leading dot in the name reports FILE_ATTRIBUTE_HIDDEN.
    EXPECT_EQ(entry.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);

    EXPECT_FALSE(plib::GetFindData(T(dir.Path() / "*.doc"), entry));
    EXPECT_FALSE(plib::GetFindData(T(dir.Path() / "none"), entry));
    // A failed lookup leaves the entry cleared, not holding the last result.
    EXPECT_TRUE(entry.cFileName.empty());

    EXPECT_TRUE(plib::MatchesPattern(T(dir.Path() / "a.txt"), TString(L"*.txt")));
    // The pattern alone matches "c.txt", but MatchesPattern is false because no such file exists.
    EXPECT_FALSE(plib::MatchesPattern(T(dir.Path() / "c.txt"), TString(L"*.txt")));   // does not exist
}

TEST(Holders, LastOwnerClosesAndEarlyCloseLeavesNothingToClose)
{
    CTempDir dir;
    const fs::path file = dir.WriteFile("f", "abc");
    {
        // The holder shares one FILE* cell among its copies.
        plib::SharedFile holder = plib::CreateSharedFile(std::fopen(file.c_str(), "rb"));
        plib::SharedFile copy = holder;
        // Closing through one copy closes the stream and nulls the shared cell, so the last owner
        // has nothing left to close.
        plib::CloseSharedFile(copy);
        EXPECT_EQ(*holder, nullptr);   // both see the cleared cell; no second fclose follows
    }
    // (FILE*)-1 gives no holder at all, while nullptr gives a holder whose cell is null.
    EXPECT_FALSE(plib::CreateSharedFile(reinterpret_cast<std::FILE*>(-1)));
    EXPECT_TRUE(plib::CreateSharedFile(nullptr));

    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        plib::SharedHandle a = plib::CreateSharedHandle(fd);
        plib::SharedHandle b = a;
        a.reset();
        // Releasing one owner leaves the descriptor open; F_GETFD returning -1 afterwards shows
        // the last owner closed it.
        EXPECT_NE(fcntl(fd, F_GETFD), -1);   // still open while one owner remains
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(plib::CreateSharedHandle(-1));

    // Opens only an existing file: the absent name fails and is not created.
    EXPECT_TRUE(plib::OpenFileForWrite(T(file)));
    EXPECT_FALSE(plib::OpenFileForWrite(T(dir.Path() / "absent")));
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));   // never creates
}

TEST(Sizes, ByteSizeTextHasThreeTruncatedDigitsAndAUnit)
{
    // Three digits, truncated: 1536/1024 gives 1.50 and 2047/1024 gives 1.99; 1000 KB would need
    // four digits, so it becomes 1000/1024 = 0.97 MB; the largest value, one byte under 16 EB,
    // gives 15.9 EB.
    const std::pair<ULONGLONG, const wchar_t*> cases[] = {
        {0, L"0 bytes"},
        {1023, L"1023 bytes"},
        {1024, L"1.00 KB"},
        {1536, L"1.50 KB"},
        {2047, L"1.99 KB"},               // truncated, not rounded
        {10 * 1024 + 512, L"10.5 KB"},
        {999 * 1024, L"999 KB"},
        {1000 * 1024, L"0.97 MB"},         // never four digits before the mark
        {5ull * 1024 * 1024 * 1024, L"5.00 GB"},
        {~0ull, L"15.9 EB"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(plib::FormatByteSize(size).ToStdWString(), std::wstring(text)) << size;
}

TEST(SpecialFolders, FollowXdgVariablesAndTheRunningProgram)
{
    CTempDir dir;
    {
        // The trailing "/" of XDG_CONFIG_HOME is dropped in the result; the documents folder is
        // HOME itself.
        CScopedEnv config("XDG_CONFIG_HOME", dir.Path().string() + "/conf/");
        CScopedEnv home("HOME", dir.Path().string());
        EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_APPDATA).ToAnsi(), dir.Path().string() + "/conf");
        EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_PERSONAL).ToAnsi(), dir.Path().string());
        // The desktop is HOME until a "Desktop" folder exists under it, and that folder from then
        // on.
        EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_DESKTOP).ToAnsi(), dir.Path().string());
        fs::create_directory(dir.Path() / "Desktop");
        EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_DESKTOP).ToAnsi(), dir.Path().string() + "/Desktop");
    }
    {
        // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
        CScopedEnv relative("XDG_CONFIG_HOME", "relative/ignored");
        CScopedEnv home("HOME", dir.Path().string());
        EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_APPDATA).ToAnsi(), dir.Path().string() + "/.config");
    }
    EXPECT_EQ(plib::GetSpecialFolderPath(CSIDL_DRIVES).ToAnsi(), "/");
    // An unknown folder id gives an empty path.
    EXPECT_TRUE(plib::GetSpecialFolderPath(0x7777).IsEmpty());

    const TString self = plib::GetModulePath();
    EXPECT_TRUE(plib::IsAbsolutePath(self));
    // GetModulePath names the running test binary by an absolute path, and the only drive listed
    // is "/".
    EXPECT_EQ(plib::GetFileNameFromPath(self).ToAnsi(), "test_base_file_utils_test");
    EXPECT_EQ(plib::ListLogicalDrives(), std::vector<TString>{TString(L"/")});
}

// A stand-in for xdg-open on $PATH that records the arguments it was started with, one per line.
class ShellOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script writes each argument on its own line to record.part and then renames it to
        // record within the same folder, so Recorded never reads a half-written file; /bin/mv is
        // named in full because PATH will hold only bin.
        m_Record = m_Dir.Path() / "record";
        m_Dir.WriteFile("bin/xdg-open",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + m_Record.string() + ".part\"\n"
                        "/bin/mv \"" + m_Record.string() + ".part\" \"" + m_Record.string() + "\"\n");
        ::chmod((m_Dir.Path() / "bin" / "xdg-open").c_str(), 0755);
        // PATH is narrowed to the bin folder, so the recording script is the only xdg-open that
        // can be found.
        m_Path = std::make_unique<CScopedEnv>("PATH", (m_Dir.Path() / "bin").string());
    }

    // What the stand-in received, once it has run (it is not waited for).
    std::string Recorded()
    {
        // Polls up to 500 times at 10 ms, about five seconds, because the handler is started
        // without being waited for.
        for (int i = 0; i < 500 && !fs::exists(m_Record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return testsupport::ReadWholeFile(m_Record);
    }

    // Declared first, so it is destroyed last: PATH is restored before the folder holding the
    // script goes.
    CTempDir m_Dir;
    fs::path m_Record;
    std::unique_ptr<CScopedEnv> m_Path;
};

TEST_F(ShellOpen, PassesTheFileAsOneArgumentWithoutAShell)
{
    // A name full of quotes, a semicolon and $( ) must arrive as one argument, byte for byte, and
    // the file "pwned" must never appear, showing no shell parsed it.
    const fs::path file = m_Dir.WriteFile("a b'; touch pwned; echo \"$(id)\".txt", "x");
    ASSERT_TRUE(plib::ShellOpenFile(TString(L"open"), T(file)));
    EXPECT_EQ(Recorded(), file.string() + "\n");
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "pwned"));
}

TEST_F(ShellOpen, MakesARelativePathAbsoluteSoItIsNeverAnOption)
{
    // The working directory is restored before the assertion, so a failure cannot leave it changed
    // for later tests.
    const fs::path cwd = fs::current_path();
    fs::current_path(m_Dir.Path());
    // An empty verb is accepted, and "--help" reaches the handler as an absolute path under the
    // working directory.
    const bool started = plib::ShellOpenFile(TString(), TString(L"--help"));
    fs::current_path(cwd);
    ASSERT_TRUE(started);
    EXPECT_EQ(Recorded(), (m_Dir.Path() / "--help").string() + "\n");
}

TEST_F(ShellOpen, RefusesDesktopLaunchersAndReportsAMissingHandler)
{
    // A file ending in ".Desktop" is refused without starting anything, as is an empty path.
    const fs::path launcher = m_Dir.WriteFile("evil.Desktop", "[Desktop Entry]\nExec=touch pwned\n");
    EXPECT_FALSE(plib::ShellOpenFile(TString(L"open"), T(launcher)));
    EXPECT_FALSE(plib::ShellOpenFile(TString(L"open"), TString()));

    // With no xdg-open on PATH the call fails with ENOENT; the 100 ms wait then shows nothing ran
    // in its place.
    CScopedEnv empty("PATH", (m_Dir.Path() / "nothing-here").string());
    EXPECT_FALSE(plib::ShellOpenFile(TString(L"open"), T(m_Dir.WriteFile("doc.txt", "x"))));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(m_Record));
}

TEST_F(ShellOpen, StartProgramPassesEachArgumentWhole)
{
    // Each argument reaches the program unchanged: "/silent" as given, "two words" unsplit and
    // "$HOME" unexpanded.
    ASSERT_TRUE(plib::StartProgram(T(m_Dir.Path() / "bin" / "xdg-open"),
                                   {TString(L"/silent"), TString(L"two words"), TString(L"$HOME")}));
    EXPECT_EQ(Recorded(), "/silent\ntwo words\n$HOME\n");
    // A program that does not exist makes StartProgram return false.
    EXPECT_FALSE(plib::StartProgram(T(m_Dir.Path() / "bin" / "missing"), {}));
}

} // namespace
