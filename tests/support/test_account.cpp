#include "support/test_account.h"

#include "support/peers.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

constexpr const char* kStateFolder = "/run/corvane-test-accounts";
constexpr const char* kNoShell = "/usr/sbin/nologin";
constexpr const char* kCommandShell = "/bin/sh";
// The account that earlier versions of the tests made with a fixed password and a login shell, and
// never removed.
constexpr const char* kEarlierAccountName = "corvtest";

// This process's holds of one account.
struct SProcessHolds {
    int count = 0;
    int runningCommands = 0;
    pid_t owner = 0;  // the process that made the holder file (a forked copy lets go of nothing)
    STestAccount account;
};

std::mutex& HoldsLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, SProcessHolds>& Holds()
{
    static auto* holds = new std::map<std::string, SProcessHolds>;
    return *holds;
}

std::string AccountFolder(const std::string& name)
{
    return std::string(kStateFolder) + "/" + name;
}

// The folder of the accounts' state: root's alone. False when it is something else.
bool EnsureStateFolder(const std::string& name, std::string* error)
{
    for (const std::string& folder : {std::string(kStateFolder), AccountFolder(name), AccountFolder(name) + "/holders"}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make " + folder + ": " + std::strerror(errno);
            return false;
        }
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            *error = folder + " is not a folder of root's alone";
            return false;
        }
    }
    return true;
}

// An exclusive flock of the account's lock file, for as long as it lives.
class CAccountLock {
public:
    explicit CAccountLock(const std::string& name)
    {
        m_fd = ::open((AccountFolder(name) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~CAccountLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat); empty when it
// is gone.
std::string StartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return field;
    }
    return {};
}

std::string HolderFile(const std::string& name, pid_t pid)
{
    return AccountFolder(name) + "/holders/" + std::to_string(pid) + "-" + StartTime(pid);
}

// The names in a folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

struct SHolders {
    bool any = false;
    bool runningCommands = false;
};

// Removes the files of holders that are gone (no process of that id, or one started at another time)
// and tells what the living ones want.
SHolders PruneHolders(const std::string& name)
{
    SHolders found;
    const std::string folder = AccountFolder(name) + "/holders";
    for (const std::string& file : FolderEntries(folder)) {
        const size_t dash = file.find('-');
        const pid_t pid = dash == std::string::npos ? 0 : static_cast<pid_t>(std::atol(file.substr(0, dash).c_str()));
        const std::string path = folder + "/" + file;
        if (pid <= 0 || StartTime(pid).empty() || file.substr(dash + 1) != StartTime(pid)) {
            ::unlink(path.c_str());
            continue;
        }
        found.any = true;
        std::ifstream in(path);
        std::string word;
        if (in >> word && word == "commands")
            found.runningCommands = true;
    }
    return found;
}

bool WriteHolderFile(const std::string& name, bool runningCommands)
{
    const std::string path = HolderFile(name, ::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const std::string text = runningCommands ? "commands\n" : "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// True when the account exists; its ids and shell where asked for.
bool LookUp(const std::string& name, STestAccount* account, std::string* shell = nullptr)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (account != nullptr) {
        account->uid = entry.pw_uid;
        account->gid = entry.pw_gid;
    }
    if (shell != nullptr)
        *shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    return true;
}

// Runs one of the account tools. They fail while another program holds the system's account files:
// tries again shortly.
int RunAccountTool(const std::vector<std::string>& argv, std::string* output, const std::string& input = {})
{
    int rc = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        rc = RunProgram(argv, output, input);
        if (rc == 0)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
    return rc;
}

// Removes the account, or where the system will not (a process of it still runs), takes its password
// and shell away.
void RemoveAccount(const std::string& name)
{
    if (!LookUp(name, nullptr))
        return;
    std::string output;
    for (int attempt = 0; attempt < 10 && LookUp(name, nullptr); ++attempt) {
        if (RunProgram({"userdel", name}, &output) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
    if (LookUp(name, nullptr))
        RunAccountTool({"usermod", "-L", "-s", kNoShell, name}, &output);
}

bool PasswordIs(const std::string& name, const std::string& password)
{
    spwd entry{};
    spwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getspnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->sp_pwdp == nullptr || found->sp_pwdp[0] != '$')
        return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_r(password.c_str(), found->sp_pwdp, data.get());
    return hash != nullptr && std::strcmp(hash, found->sp_pwdp) == 0;
}

bool SetShell(const std::string& name, const char* shell, std::string* error)
{
    std::string current;
    if (LookUp(name, nullptr, &current) && current == shell)
        return true;
    std::string output;
    if (RunAccountTool({"usermod", "-s", shell, name}, &output) != 0) {
        *error = "usermod -s " + std::string(shell) + " " + name + " failed: " + output;
        return false;
    }
    return true;
}

// Makes the account when missing and gives it `password` when it has another.
bool MakeAccount(const std::string& name, const std::string& password, std::string* error)
{
    std::string output;
    if (!LookUp(name, nullptr)) {
        const int rc = RunAccountTool({"useradd", "-M", "-d", "/nonexistent", "-s", kNoShell, "-c", "Corvane test account", name},
                                      &output);
        if (rc != 0 && !LookUp(name, nullptr)) {
            *error = "useradd " + name + " failed: " + output;
            return false;
        }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (PasswordIs(name, password))
            return true;
        RunProgram({"chpasswd"}, &output, name + ":" + password + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    *error = "could not set the password of the test account " + name + ": " + output;
    return false;
}

std::string DrawPassword(std::string* error)
{
    unsigned char bytes[18];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        *error = "cannot read /dev/urandom";
        return {};
    }
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string password;
    for (unsigned char byte : bytes)
        password += alphabet[byte % 64];
    return password;
}

std::string ReadPasswordFile(const std::string& name)
{
    std::ifstream in(AccountFolder(name) + "/password");
    std::string password;
    std::getline(in, password);
    return password;
}

bool WritePasswordFile(const std::string& name, const std::string& password)
{
    const std::string path = AccountFolder(name) + "/password";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const std::string text = password + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// After the holders changed (under the account's lock): with none left the account goes; else its
// shell is what the living holders want.
void Settle(const std::string& name)
{
    const SHolders holders = PruneHolders(name);
    if (!holders.any) {
        RemoveAccount(name);
        ::unlink((AccountFolder(name) + "/password").c_str());
        return;
    }
    if (LookUp(name, nullptr)) {
        std::string ignored;
        SetShell(name, holders.runningCommands ? kCommandShell : kNoShell, &ignored);
    }
}

// The first hold of this process (under HoldsLock).
bool HoldFirst(const std::string& name, bool runsCommands, STestAccount* account, std::string* error)
{
    if (::geteuid() != 0) {
        *error = "needs root to make the system test account '" + name + "'";
        return false;
    }
    if (!EnsureStateFolder(name, error))
        return false;
    CAccountLock lock(name);
    if (!lock.Locked()) {
        *error = "cannot lock the test account's state in " + AccountFolder(name);
        return false;
    }
    const SHolders holders = PruneHolders(name);
    std::string password = holders.any ? ReadPasswordFile(name) : std::string();
    if (password.empty()) {
        // Nobody living holds it: an account of this name was left by a run that was killed, with a
        // password someone may have read; the earlier versions' account has one that anyone may know.
        RemoveAccount(name);
        RemoveAccount(kEarlierAccountName);
        password = DrawPassword(error);
        if (password.empty() || !WritePasswordFile(name, password)) {
            if (error->empty())
                *error = "cannot write the test account's password file";
            return false;
        }
    }
    if (!WriteHolderFile(name, runsCommands)) {
        *error = "cannot write the holder file of the test account";
        return false;
    }
    if (!MakeAccount(name, password, error) ||
        !SetShell(name, runsCommands || holders.runningCommands ? kCommandShell : kNoShell, error) ||
        !LookUp(name, account)) {
        if (error->empty())
            *error = "the test account " + name + " is missing after useradd";
        ::unlink(HolderFile(name, ::getpid()).c_str());
        Settle(name);
        return false;
    }
    account->name = name;
    account->password = password;
    return true;
}

}  // namespace

CTestAccountHold::CTestAccountHold(std::string name, bool runsCommands)
    : m_name(std::move(name)), m_runsCommands(runsCommands)
{
    std::lock_guard guard(HoldsLock());
    SProcessHolds& holds = Holds()[m_name];
    if (holds.count > 0 && holds.owner != ::getpid())
        holds = SProcessHolds{};  // a forked copy of another process's holds
    if (holds.count == 0) {
        STestAccount account;
        if (!HoldFirst(m_name, m_runsCommands, &account, &m_error))
            return;
        holds.account = account;
        holds.owner = ::getpid();
    } else if (m_runsCommands && holds.runningCommands == 0) {
        CAccountLock lock(m_name);
        if (!lock.Locked() || !WriteHolderFile(m_name, true) || !SetShell(m_name, kCommandShell, &m_error)) {
            if (m_error.empty())
                m_error = "cannot give the test account a shell";
            return;
        }
    }
    ++holds.count;
    if (m_runsCommands)
        ++holds.runningCommands;
    m_account = holds.account;
    m_held = true;
}

CTestAccountHold::~CTestAccountHold()
{
    if (!m_held)
        return;
    std::lock_guard guard(HoldsLock());
    SProcessHolds& holds = Holds()[m_name];
    if (holds.owner != ::getpid() || holds.count <= 0)
        return;
    --holds.count;
    if (m_runsCommands)
        --holds.runningCommands;
    if (holds.count > 0 && !(m_runsCommands && holds.runningCommands == 0))
        return;
    CAccountLock lock(m_name);
    if (!lock.Locked())
        return;
    if (holds.count == 0) {
        ::unlink(HolderFile(m_name, ::getpid()).c_str());
        holds = SProcessHolds{};
    } else {
        WriteHolderFile(m_name, false);
    }
    Settle(m_name);
}

std::string TestAccountPassword(const std::string& name)
{
    {
        std::lock_guard guard(HoldsLock());
        const auto found = Holds().find(name);
        if (found != Holds().end() && found->second.count > 0 && found->second.owner == ::getpid())
            return found->second.account.password;
    }
    const char* handed = std::getenv(kTestAccountPasswordVariable);
    return handed != nullptr ? handed : std::string();
}

void SweepTestAccount(const std::string& name)
{
    if (::geteuid() != 0)
        return;
    struct stat st{};
    if (::lstat(AccountFolder(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        return;
    CAccountLock lock(name);
    if (lock.Locked())
        Settle(name);
}

void SweepTestAccounts()
{
    if (::geteuid() != 0)
        return;
    for (const std::string& name : FolderEntries(kStateFolder))
        SweepTestAccount(name);
}

}  // namespace testsupport
