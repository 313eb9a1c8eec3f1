// corvane-test: sanitize
// The per-user runtime folder: where it is, how it is made, and what is refused.
#include "base/runtime_folder.h"

#include "base/sync.h"
#include "platform/last_error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>

using testsupport::CScopedEnv;
using testsupport::CTempDir;
namespace fs = std::filesystem;

namespace {

// Each case sets XDG_RUNTIME_DIR and TMPDIR through CScopedEnv. A nullopt leaves the variable
// unset.
class RuntimeFolder : public ::testing::Test {
protected:
    void Use(const std::optional<std::string>& runtime, const std::optional<std::string>& tmp)
    {
        m_Env.Set("XDG_RUNTIME_DIR", runtime);
        m_Env.Set("TMPDIR", tmp);
    }

    std::string Root() const { return m_Dir.Path().string(); }
    std::string Uid() const { return std::to_string(::getuid()); }

    // Uses lstat, so a link reports itself rather than its target. It returns 0 on failure, so a
    // missing path never matches S_IFDIR | 0700.
    static mode_t ModeOf(const std::string& path)
    {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    CTempDir m_Dir{"corvane-runtime"};
    CScopedEnv m_Env;
};

// An absolute XDG_RUNTIME_DIR gets "corvane/" appended: repeated slashes collapse and missing
// parents are made. An unset, empty or relative value falls back to TMPDIR plus "corvane-<uid>/".
TEST_F(RuntimeFolder, IsChosenFromTheEnvironmentAndCreatedPrivate)
{
    struct Case {
        std::optional<std::string> runtime, tmp;
        std::string expected;
    };
    const Case cases[] = {
        {Root() + "/run", Root(), Root() + "/run/corvane/"},
        {Root() + "/run///", Root(), Root() + "/run/corvane/"},
        {Root() + "/missing/run", Root(), Root() + "/missing/run/corvane/"},   // parents are made
        {std::nullopt, Root(), Root() + "/corvane-" + Uid() + "/"},
        {"", Root() + "/", Root() + "/corvane-" + Uid() + "/"},
        {"relative/run", Root(), Root() + "/corvane-" + Uid() + "/"},   // not absolute: ignored
    };
    for (const Case& c : cases) {
        Use(c.runtime, c.tmp);
        SCOPED_TRACE(c.runtime.value_or("(unset)"));
        EXPECT_EQ(plib::ComposeRuntimeFolder().ToAnsi(), c.expected);
        EXPECT_EQ(plib::GetRuntimeFolder().ToAnsi(), c.expected);
        EXPECT_EQ(ModeOf(c.expected), S_IFDIR | 0700);
        // A second call finds the folder it made and accepts it.
        EXPECT_EQ(plib::GetRuntimeFolder().ToAnsi(), c.expected);
    }
}

// A folder open to others, a group-writable folder, or another user's folder gives EACCES. A link
// or a plain file gives ENOTDIR. Each case returns an empty path.
TEST_F(RuntimeFolder, RefusesWhatIsNotAPrivateFolderOfOurs)
{
    const std::string runtime = Root() + "/run";
    const std::string folder = runtime + "/corvane";
    fs::create_directories(runtime);
    fs::create_directories(Root() + "/elsewhere");

    struct Case {
        const char* what;
        void (*make)(const std::string& folder, const std::string& root);
        DWORD error;
        bool needsRoot = false;   // only root can give a folder away
    };
    const Case cases[] = {
        {"a folder others may enter", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0755); ::chmod(f.c_str(), 0755); }, EACCES},
        {"a folder the group may write", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0770); }, EACCES},
        {"a link to a private folder", [](const std::string& f, const std::string& r) { ::chmod((r + "/elsewhere").c_str(), 0700); fs::create_directory_symlink(r + "/elsewhere", f); }, ENOTDIR},
        {"a plain file", [](const std::string& f, const std::string&) { testsupport::WriteWholeFile(f, "x"); }, ENOTDIR},
        {"another user's folder", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0700); ASSERT_EQ(::chown(f.c_str(), ::getuid() + 1, ::getgid()), 0); }, EACCES, true},
    };
    Use(runtime, Root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // Giving a folder to another uid needs root, so that case is skipped otherwise. remove_all
        // runs first, so nothing from the previous case lingers.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        c.make(folder, Root());
        // Clearing the error first ensures the value checked afterwards was set by this call.
        SetLastError(0);
        EXPECT_TRUE(plib::GetRuntimeFolder().IsEmpty());
        EXPECT_EQ(GetLastError(), c.error);
        // Refused, not repaired: what was there is left as it was.
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder)));
    }
    // Once the path is clear, the folder is made again, so the refusals left nothing in the way.
    fs::remove_all(folder);
    EXPECT_EQ(plib::GetRuntimeFolder().ToAnsi(), folder + "/");
}

TEST_F(RuntimeFolder, HoldsTheNamedMutexLockFiles)
{
    Use(Root() + "/run", Root());
    {
        plib::CMutex mutex(L"runtime folder test");
        ASSERT_TRUE(mutex.LockTimeout(1000));
        // The lock file's name is the mutex name with its spaces turned into underscores, placed
        // inside the runtime folder.
        EXPECT_TRUE(fs::exists(Root() + "/run/corvane/corvane-runtime_folder_test.lock"));
        EXPECT_TRUE(mutex.Unlock());
    }

    // Without a usable runtime folder a named mutex still excludes this process's threads.
    Use(Root() + "/plainfile", Root());
    testsupport::WriteWholeFile(Root() + "/plainfile", "x");
    plib::CMutex mutex(L"runtime folder test 2");
    ASSERT_TRUE(mutex.LockTimeout(1000));
    bool otherThreadGotIt = true;
    // A second CMutex with the same name, on another thread, must fail within 30 ms while this
    // thread holds the lock.
    std::thread([&] { otherThreadGotIt = plib::CMutex(L"runtime folder test 2").LockTimeout(30); }).join();
    EXPECT_FALSE(otherThreadGotIt);
    EXPECT_TRUE(mutex.Unlock());
}

} // namespace
