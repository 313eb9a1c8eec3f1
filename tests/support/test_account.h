// The system account that sshd and ProFTPD's keyboard-interactive (PAM) logins of the tests use.
//
// It exists only while some process holds it, and never lets anyone in outside a run:
//  - its password is drawn from /dev/urandom when the account is made (no test run knows it before),
//    kept in a root-only file (/run/corvane-test-accounts) for the other processes of the run;
//  - its shell is /usr/sbin/nologin, unless a holder runs commands over SSH ("exec"), and only while
//    such a holder lives;
//  - the last holder to let go removes it (or, when the system will not, locks its password); a holder
//    that was killed is found out by its process id and start time: the end of the test program's world
//    (its reaper), or the next hold, clears after it. A hold that finds no living holder treats any
//    account of that name as left over (a killed run, an earlier version with a fixed password) and
//    makes it anew.
//
// Many test programs run at once: every change happens under an flock of the account's lock file.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// The account of the test servers (sshd's only user, and ProFTPD's keyboard-interactive one).
inline constexpr const char* kSystemTestAccountName = "corvane-test";

// The environment variable through which a test hands the account's password to a second process
// that holds nothing itself (a child that has dropped root).
inline constexpr const char* kTestAccountPasswordVariable = "CORVANE_TEST_ACCOUNT_PASSWORD";

struct STestAccount {
    std::string name;
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One hold of account `name` by this process (needs root). The account stays while any hold of any
// process lasts. With `runsCommands` its shell is /bin/sh while this hold lasts.
class CTestAccountHold {
public:
    CTestAccountHold(std::string name, bool runsCommands);
    ~CTestAccountHold();  // lets go

    CTestAccountHold(const CTestAccountHold&) = delete;
    CTestAccountHold& operator=(const CTestAccountHold&) = delete;

    bool Held() const { return m_held; }
    const STestAccount& Account() const { return m_account; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_name;
    bool m_runsCommands;
    bool m_held = false;
    STestAccount m_account;
    std::string m_error;
};

// The password of account `name` as this process holds it, else as kTestAccountPasswordVariable
// names it; empty when neither.
std::string TestAccountPassword(const std::string& name);

// Clears after holders of account `name` that are gone: when no living process holds it, the account
// is removed (or locked). Does nothing without root.
void SweepTestAccount(const std::string& name);
// The same for every account whose state the holds keep (kSystemTestAccountName, and those of the
// tests of the holds themselves).
void SweepTestAccounts();

}  // namespace testsupport
