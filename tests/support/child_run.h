// Tests that need a process of their own: the test runs its program again with only a test of a
// suite whose name ends in "ChildHalf" (such suites are not registered with CTest), and that run
// changes what must be changed before its first line.
//
// A run as an unprivileged user: the tests run as root, whom no folder's permissions bind. A child
// half that checks what a user meets in a folder he may not read drops to the account "nobody"
// first (DropToUnprivilegedUser) and makes its folders as that user.
#pragma once

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_world.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// Runs this program again with only the tests that `filter` names, in the current environment, and
// expects exactly one of them to run and pass.
inline void ExpectChildRunPasses(const std::string& filter)
{
    std::string output;
    const int status =
        RunProgram({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The environment variable that marks a child run as one to be made unprivileged.
constexpr const char* kUnprivilegedRun = "CORVANE_TEST_UNPRIVILEGED_RUN";

// Runs the tests that `filter` names in a child that drops to "nobody" (see above) and expects
// exactly one of them to run and pass. The child makes a test world of its own, which it gives to
// that user.
inline void ExpectUnprivilegedRunPasses(const std::string& filter)
{
    CScopedEnv env;
    env.Set(kUnprivilegedRun, "1");
    env.Set("CORVANE_TEST_WORLD", std::nullopt);
    ExpectChildRunPasses(filter);
}

// In a run that ExpectUnprivilegedRunPasses started: gives this process's test world to "nobody" and
// makes the process that user for good (groups, group and user ids); a run that is not root is
// unprivileged already and changes nothing. False in any other run (the caller skips) and when the
// drop failed (with *error set).
inline bool DropToUnprivilegedUser(std::string* error)
{
    error->clear();
    if (!std::getenv(kUnprivilegedRun))
        return false;
    if (::geteuid() != 0)
        return true;
    const passwd* account = ::getpwnam("nobody");
    if (!account) {
        *error = "there is no account \"nobody\"";
        return false;
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::filesystem::path world = TestWorldFolder();
    std::error_code failed;
    if (world.empty() || ::lchown(world.c_str(), uid, gid) != 0) {
        *error = "cannot give the test world to nobody";
        return false;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(world, failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0) {
            *error = "cannot give " + it->path().string() + " to nobody";
            return false;
        }
    }
    if (failed || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        *error = "cannot become nobody";
        return false;
    }
    return ::geteuid() == uid;
}

}  // namespace testsupport
