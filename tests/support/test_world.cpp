#include "support/test_world.h"

#include "support/temp_dir.h"
#include "support/test_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

namespace {

constexpr const char* kWorldVariable = "CORVANE_TEST_WORLD";

struct SWorld {
    std::filesystem::path folder;
    pid_t owner = 0;   // the process that made it and removes it; 0 when inherited
};

SWorld& World()
{
    static SWorld world;
    return world;
}

void MakeFolder(const std::filesystem::path& path, mode_t mode)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the test folder " + path.string());
}

bool InFolder(const std::string& path, const std::string& folder)
{
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

bool LinkInFolder(const std::string& link, const std::string& folder)
{
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && InFolder(std::string(target, static_cast<size_t>(length)), folder);
}

// True when the process `pid` belongs to the world in `folder`: its program lies there (a test's own
// copy of one of our programs), its working folder or a file it holds open does (a server's log), or
// a variable of its environment names a path there (CORVANE_TEST_WORLD, HOME, TMPDIR..., which every
// process a test starts inherits; a server that writes its title over its environment still holds
// its log).
bool ProcessOfWorld(const std::string& pid, const std::string& folder)
{
    const std::string proc = "/proc/" + pid;
    if (LinkInFolder(proc + "/exe", folder) || LinkInFolder(proc + "/cwd", folder))
        return true;
    if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
        bool held = false;
        while (const dirent* entry = ::readdir(fds))
            if (entry->d_name[0] != '.' && LinkInFolder(proc + "/fd/" + entry->d_name, folder)) {
                held = true;
                break;
            }
        ::closedir(fds);
        if (held)
            return true;
    }
    const std::string environment = ReadWholeFile(proc + "/environ");
    for (size_t start = 0; start < environment.size();) {
        size_t end = environment.find('\0', start);
        if (end == std::string::npos)
            end = environment.size();
        const size_t equals = environment.find('=', start);
        if (equals != std::string::npos && equals < end) {
            const std::string value = environment.substr(equals + 1, end - equals - 1);
            if (InFolder(value, folder))
                return true;
        }
        start = end + 1;
    }
    return false;
}

// The processes of the world in `folder`, but `self`.
std::vector<pid_t> ProcessesOfWorld(const std::string& folder, pid_t self)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == self)
            continue;
        if (ProcessOfWorld(entry->d_name, folder))
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

void Pause(long milliseconds)
{
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The reaper of a world: it waits until the test program that made the world has ended, however it
// ended (its return from main, a crash, ctest's time-out killing it), and then ends every process
// still running in the world, servers, displays, file managers and our own programs alike (first
// asked with SIGTERM, so that a server ends its sessions, then killed), and removes the folder. It
// is not a child of the test program (a test that waits for its own children never meets it), runs
// in its own process group (a Ctrl-C of the terminal reaches the tests, not it) and holds none of
// the test program's files but the end of a pipe that only the test program writes to.
[[noreturn]] void RunReaper(int endOfTest, const std::string& folder)
{
    ::setpgid(0, 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        ::signal(signal, SIG_IGN);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(devNull, fd);
    ::dup2(endOfTest, 3);
    ::close_range(4, ~0U, 0);
    for (;;) {
        char byte;
        const ssize_t got = ::read(3, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    const pid_t self = ::getpid();
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> left = ProcessesOfWorld(folder, self);
        if (left.empty())
            break;
        for (pid_t pid : left)
            ::kill(pid, round < 20 ? SIGTERM : SIGKILL);
        Pause(100);
    }
    // A program that was killed while it held a test account did not let go of it: with no living
    // holder left, the account goes now rather than at the next run.
    SweepTestAccounts();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ::_exit(0);
}

// Starts the reaper of the world this process has just made. Called before any thread starts, so the
// forked processes may do as a whole program does.
void StartReaper(const std::filesystem::path& folder)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start the reaper of the test world");
    const pid_t middle = ::fork();
    if (middle < 0)
        throw std::runtime_error("cannot start the reaper of the test world");
    if (middle == 0) {
        ::close(ends[1]);
        if (::fork() == 0)
            RunReaper(ends[0], folder.string());
        ::_exit(0);
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // ends[1] stays open for the life of this process: its end is the reaper's signal.
}

}  // namespace

void EnterTestWorld()
{
    SWorld& world = World();
    if (!world.folder.empty())
        return;
    if (const char* inherited = std::getenv(kWorldVariable); inherited && *inherited) {
        std::error_code error;
        if (std::filesystem::is_directory(inherited, error)) {
            world.folder = inherited;
            return;
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string pattern = (base / "cvt-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot make a test world from " + pattern);
    world.folder = buffer.data();
    world.owner = ::getpid();

    // The servers' sessions run as other users below TMPDIR: the way there stays open, as in /tmp.
    MakeFolder(world.folder, 0755);
    MakeFolder(world.folder / "tmp", 01777);
    MakeFolder(world.folder / "home", 0700);
    MakeFolder(world.folder / "home/.config", 0700);
    MakeFolder(world.folder / "home/.local/share", 0700);
    MakeFolder(world.folder / "run", 0700);

    ::setenv("HOME", (world.folder / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (world.folder / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (world.folder / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (world.folder / "run").c_str(), 1);
    ::setenv("TMPDIR", (world.folder / "tmp").c_str(), 1);
    ::setenv(kWorldVariable, world.folder.c_str(), 1);
    StartReaper(world.folder);
}

void LeaveTestWorld()
{
    SWorld& world = World();
    if (world.owner != ::getpid())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(world.folder, ignored);
    world.owner = 0;
}

std::filesystem::path TestWorldFolder()
{
    return World().folder;
}

std::vector<std::string> WorldFilesHolding(const std::string& text)
{
    namespace fs = std::filesystem;
    std::vector<std::string> holding;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(TestWorldFolder(), fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos)
            holding.push_back(it->path().string());
    }
    return holding;
}

}  // namespace testsupport
