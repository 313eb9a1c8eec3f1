// The system account of the test servers lets nobody in outside a run: a password drawn when it is
// made, no shell unless a holder runs commands, gone with its last holder, and an account left by a
// killed run or an earlier version made anew. Each test uses an account name of its own, so that the
// tests run beside each other and beside the server tests.
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/test_account.h"
#include "support/under_ci.h"

using namespace testsupport;

namespace {

bool Exists(const std::string& name)
{
    return ::getpwnam(name.c_str()) != nullptr;
}

std::string Shell(const std::string& name)
{
    const passwd* entry = ::getpwnam(name.c_str());
    return entry != nullptr && entry->pw_shell != nullptr ? entry->pw_shell : "";
}

// True when `password` logs the account in (its shadow entry takes it).
bool TakesPassword(const std::string& name, const std::string& password)
{
    const spwd* entry = ::getspnam(name.c_str());
    if (entry == nullptr || entry->sp_pwdp == nullptr || entry->sp_pwdp[0] != '$')
        return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_r(password.c_str(), entry->sp_pwdp, data.get());
    return hash != nullptr && std::strcmp(hash, entry->sp_pwdp) == 0;
}

// A second process that holds the account: it writes the password it got to the test, then waits for
// a byte (let go and end) or for SIGKILL (a holder killed without letting go).
class CHolderProcess {
public:
    explicit CHolderProcess(const std::string& name)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ends[0]);
            {
                CTestAccountHold hold(name, false);
                const std::string said = hold.Held() ? hold.Account().password + "\n" : "failed: " + hold.Error() + "\n";
                if (::write(ends[1], said.data(), said.size()) < 0)
                    ::_exit(2);
                char byte;
                if (::read(ends[1], &byte, 1) < 0)
                    ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(ends[1]);
        m_socket = ends[0];
        m_password = ReadLine(m_socket, std::chrono::seconds(60));
        if (!m_password.empty() && m_password.back() == '\n')
            m_password.pop_back();
    }
    ~CHolderProcess()
    {
        if (m_pid > 0)
            Kill();
        ::close(m_socket);
    }
    const std::string& Password() const { return m_password; }
    // Lets go and ends; its exit status.
    int LetGo()
    {
        if (::write(m_socket, "x", 1) < 0)
            return -1;
        return Reap();
    }
    void Kill()
    {
        ::kill(m_pid, SIGKILL);
        Reap();
    }

private:
    int Reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_socket = -1;
    std::string m_password;
};

class TestAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            SKIP_OR_FAIL_UNDER_CI() << "making a system account needs root";
    }
};

TEST_F(TestAccount, LeftOverAccountIsMadeAnewWithADrawnPasswordAndNoShellAndGoesWithItsLastHolder)
{
    const std::string name = "corvane-row-left";
    std::string first;
    {
        CTestAccountHold hold(name, false);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        first = hold.Account().password;
        EXPECT_TRUE(TakesPassword(name, first));
        EXPECT_EQ(Shell(name), "/usr/sbin/nologin");
    }
    EXPECT_FALSE(Exists(name)) << "the last holder let go: the account is gone";

    // What an earlier version, or a killed run, left: a login shell and a password someone knows.
    const std::string known = "known-" + std::to_string(::getpid());
    std::string output;
    ASSERT_EQ(RunProgram({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/bash", name}, &output), 0) << output;
    ASSERT_EQ(RunProgram({"chpasswd"}, &output, name + ":" + known + "\n"), 0) << output;
    ASSERT_TRUE(TakesPassword(name, known));
    // The account of the versions that gave it a fixed password.
    const int made = RunProgram({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/bash", "corvtest"}, &output);
    ASSERT_TRUE(made == 0 || made == 9) << output;  // 9: it is there already
    ASSERT_EQ(RunProgram({"chpasswd"}, &output, "corvtest:" + known + "\n"), 0) << output;
    {
        CTestAccountHold hold(name, false);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        EXPECT_FALSE(TakesPassword(name, known)) << "the left-over password still logs in";
        // Removed, or locked where a process of it still runs.
        EXPECT_FALSE(TakesPassword("corvtest", known)) << "the earlier versions' account still logs in";
        EXPECT_TRUE(!Exists("corvtest") || Shell("corvtest") == "/usr/sbin/nologin") << Shell("corvtest");
        EXPECT_TRUE(TakesPassword(name, hold.Account().password));
        EXPECT_NE(hold.Account().password, first) << "each making of the account draws its password";
        EXPECT_GE(hold.Account().password.size(), 16u);
        EXPECT_EQ(Shell(name), "/usr/sbin/nologin");
    }
    EXPECT_FALSE(Exists(name));
}

TEST_F(TestAccount, AccountOfAKilledHolderGoesAtTheSweepOrIsMadeAnewByTheNextHold)
{
    const std::string name = "corvane-row-killed";
    {
        CHolderProcess killed(name);
        ASSERT_TRUE(TakesPassword(name, killed.Password())) << killed.Password();
        killed.Kill();
    }
    ASSERT_TRUE(Exists(name)) << "nobody let go";
    SweepTestAccount(name);
    EXPECT_FALSE(Exists(name)) << "the sweep after a killed program removes the account nobody holds";

    std::string left;
    {
        CHolderProcess killed(name);
        left = killed.Password();
        ASSERT_TRUE(TakesPassword(name, left)) << left;
        killed.Kill();
    }
    {
        CTestAccountHold hold(name, false);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        EXPECT_FALSE(TakesPassword(name, left)) << "the killed run's password still logs in";
        EXPECT_TRUE(TakesPassword(name, hold.Account().password));
    }
    EXPECT_FALSE(Exists(name));
}

TEST_F(TestAccount, HoldersOfTwoProcessesShareOnePasswordAndTheLastToLetGoRemovesTheAccount)
{
    const std::string name = "corvane-row-shared";
    CHolderProcess other(name);
    ASSERT_TRUE(TakesPassword(name, other.Password())) << other.Password();
    {
        CTestAccountHold hold(name, false);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        EXPECT_EQ(hold.Account().password, other.Password());
        EXPECT_EQ(TestAccountPassword(name), other.Password());
    }
    EXPECT_TRUE(TakesPassword(name, other.Password())) << "the other process still holds the account";
    EXPECT_EQ(other.LetGo(), 0);
    EXPECT_FALSE(Exists(name));
}

TEST_F(TestAccount, ShellOnlyWhileAHolderRunsCommands)
{
    const std::string name = "corvane-row-shell";
    auto plain = std::make_unique<CTestAccountHold>(name, false);
    ASSERT_TRUE(plain->Held()) << plain->Error();
    EXPECT_EQ(Shell(name), "/usr/sbin/nologin");
    {
        CTestAccountHold commands(name, true);
        ASSERT_TRUE(commands.Held()) << commands.Error();
        EXPECT_EQ(Shell(name), "/bin/sh");
    }
    EXPECT_EQ(Shell(name), "/usr/sbin/nologin") << "the holder that ran commands let go";
    plain.reset();
    EXPECT_FALSE(Exists(name));
}

}  // namespace
