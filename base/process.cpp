// Child processes, the user's processes and other instances of our programs.
#include "base/process.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/message_channel.h"
#include "base/path_utils.h"
#include "base/sync.h"
#include "platform/last_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

// The parent's environment, handed unchanged to each spawned child.
extern char** environ;

namespace plib {

namespace {

constexpr DWORD kWaitStep = 100;                 // ms between looks at the child
constexpr DWORD kDestructorWait = 100000;        // ms the destructor lets the child run on
constexpr long long kInfiniteWait = 0x7FFFFFFF;  // what INFINITE counts as

// Sets fd to -1 after closing, so a second call on the same variable does nothing; closeAll and
// the destructor rely on this to close ends in any order without closing one twice.
void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Byte search for text anywhere in the collected bytes; an empty text would match at once, which
// is why WaitForExit checks for one first.
bool Contains(const std::vector<char>& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Linux appends this to the /proc/<pid>/exe link target once the running file has been removed or
// replaced.
const char kDeletedSuffix[] = " (deleted)";

} // namespace

// ---- CProcess -----------------------------------------------------------------------------------

CProcess::CProcess(const std::vector<TString>& arguments, const TString& workingFolder)
{
    // An empty program name leaves m_Pid at 0, so every later call sees an object without a
    // process.
    if (arguments.empty() || arguments.front().IsEmpty()) {
        SetLastError(ENOENT);
        return;
    }
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    // Closes both ends of all three pipes; ends that are -1 (never opened or already handed off)
    // are skipped by CloseFd.
    auto closeAll = [&] {
        for (int* pipe : {input, output, errors}) {
            CloseFd(pipe[0]);
            CloseFd(pipe[1]);
        }
    };
    // If the second or third pipe2 fails, the earlier pipes are already open, so all are closed;
    // the error is saved first because the close calls may overwrite it.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        const DWORD error = SetLastErrorFromErrno();
        closeAll();
        SetLastError(error);
        return;
    }

    // The child's ends become its standard streams (dup2 clears close-on-exec on the copies); every
    // other descriptor of ours is close-on-exec and stays behind.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    const std::string folder = workingFolder.ToAnsi();
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    // We ignore SIGPIPE (and may block signals); the child starts with the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigfillset(&defaults);
    // SIGKILL and SIGSTOP cannot have their action changed, so they are left out of the set to
    // reset.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // An empty mask makes the child start with no signal blocked, whatever the calling thread
    // blocks.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv;
    for (const TString& argument : arguments)
        argv.push_back(argument.ToAnsi());
    // The pointers point into the strings of argv, which is complete before this loop and outlives
    // the spawn call, so they stay valid; exec requires the closing null.
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns an error number instead of setting errno, and searches PATH only when
    // the name holds no '/'.
    const int result = ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copies of the child's ends are closed whether or not the spawn worked; if the write ends
    // of output and errors stayed open here, read would never see end-of-file after the child
    // exits.
    CloseFd(input[0]);
    CloseFd(output[1]);
    CloseFd(errors[1]);
    if (result != 0) {
        closeAll();
        SetLastError(static_cast<DWORD>(result));
        return;
    }

    // The object owns these three parent ends and closes them in the destructor; the output and
    // error ends are made non-blocking so ReadPipe can drain them without waiting.
    m_Pid = pid;
    m_Input = input[1];
    m_Output = output[0];
    m_Errors = errors[0];
    ::fcntl(m_Output, F_SETFL, ::fcntl(m_Output, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_Errors, F_SETFL, ::fcntl(m_Errors, F_GETFL) | O_NONBLOCK);
    // Where pidfd_open is not available this is -1, and WaitForChild falls back to looking with
    // waitpid.
    m_PidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (m_PidFd >= 0) ::fcntl(m_PidFd, F_SETFD, FD_CLOEXEC);
    SetLastError(0);
}

CProcess::~CProcess()
{
    // Saved because waiting, closing and reaping below may change the calling thread's last error.
    const DWORD lastError = GetLastError();
    // Waiting also drains both pipes, so a child blocked on a full output pipe can still finish;
    // without a process this returns at once.
    WaitForExit(kDestructorWait);
    CloseFd(m_Input);
    CloseFd(m_Output);
    CloseFd(m_Errors);
    // Reap(false) is true when the child already ended; otherwise it is killed and then reaped
    // with a blocking wait so no zombie stays.
    if (m_Pid > 0 && !Reap(false)) {
        ::kill(m_Pid, SIGKILL);
        Reap(true);
    }
    CloseFd(m_PidFd);
    SetLastError(lastError);
}

void CProcess::CloseInput()
{
    CloseFd(m_Input);
}

// Reads until the pipe is empty for now (EAGAIN, fd kept), at end-of-file or at another error (fd
// closed and set to -1); EINTR just retries. A closed fd makes this a no-op.
void CProcess::ReadPipe(int& fd, std::vector<char>& collected)
{
    char buffer[65536];
    while (fd >= 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            collected.insert(collected.end(), buffer, buffer + got);
        } else if (got == 0) {
            CloseFd(fd);   // the child (and everyone who shares the pipe) closed it
        } else if (errno != EINTR) {
            // EAGAIN only means the non-blocking pipe holds nothing now; the fd stays open for the
            // next call.
            if (errno != EAGAIN) CloseFd(fd);
            return;
        }
    }
}

void CProcess::ReadPipes()
{
    ReadPipe(m_Output, m_OutputBytes);
    ReadPipe(m_Errors, m_ErrorBytes);
}

// Drains what the pipe holds now, then hands the whole buffer to the caller and leaves an empty
// one, so bytes already returned are never returned again nor searched by WaitForExit.
std::vector<char> CProcess::ReadOutput()
{
    ReadPipe(m_Output, m_OutputBytes);
    return std::exchange(m_OutputBytes, std::vector<char>());
}

std::vector<char> CProcess::ReadErrors()
{
    ReadPipe(m_Errors, m_ErrorBytes);
    return std::exchange(m_ErrorBytes, std::vector<char>());
}

// m_Ended keeps a second waitpid for an already reaped child from failing with ECHILD and
// overwriting the stored code.
bool CProcess::Reap(bool block)
{
    if (m_Ended) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_Pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // With WNOHANG, waitpid reports 0 while the child still runs.
    if (result == 0) return false;
    // From here the child counts as ended for good; for example exit(3) is stored as 3 and a kill
    // by SIGKILL (9) as 137.
    m_Ended = true;
    if (result < 0)
        m_ExitCode = -1;   // reaped elsewhere (SIGCHLD ignored): the status is lost
    else if (WIFEXITED(status))
        m_ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_ExitCode = 128 + WTERMSIG(status);
    return true;
}

bool CProcess::WaitForChild(DWORD milliseconds)
{
    if (Reap(false)) return true;
    if (m_PidFd >= 0) {
        // A pidfd becomes readable once the child terminates; poll's own result is not checked and
        // Reap decides, so an interrupted or timed-out poll simply reports false.
        pollfd wait{m_PidFd, POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(milliseconds));
        return Reap(false);
    }
    // Without process descriptors: look every 10 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (Reap(false)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each round reads the pipes, checks for the expected text, then waits min(100, remaining) ms.
// Example: 250 ms waits 100, 100, then 50, leaving remaining at -50 and returning false; 0 waits 0
// ms once. INFINITE becomes 0x7FFFFFFF ms, about 24.8 days.
bool CProcess::WaitForExit(DWORD milliseconds, const TString& expected)
{
    if (m_Pid <= 0) return true;
    const std::string text = expected.ToAnsi();
    long long remaining = milliseconds == INFINITE ? kInfiniteWait : static_cast<long long>(milliseconds);
    for (;;) {
        ReadPipes();
        // Checked after reading, so text that arrived this round counts; since bytes accumulate
        // across rounds, a text split over two reads is still found.
        if (!text.empty() && (Contains(m_OutputBytes, text) || Contains(m_ErrorBytes, text))) return true;
        if (WaitForChild(static_cast<DWORD>(std::min<long long>(kWaitStep, std::max<long long>(remaining, 0)))))
            return true;
        remaining -= kWaitStep;
        if (remaining < 1) return false;
    }
}

int CProcess::GetExitCode()
{
    // WEXITSTATUS lies in 0 to 255 and 128 plus a signal number stays well below 259, so no exit
    // code is mistaken for STILL_ACTIVE.
    if (m_Pid <= 0) return -1;
    return Reap(false) ? m_ExitCode : STILL_ACTIVE;
}

// ---- Processes ----------------------------------------------------------------------------------

TString GetProcessExecutablePath(DWORD processId)
{
    TString path = ReadSymbolicLink(TString(L"/proc/") + TString::FromInt64(processId) + TString(L"/exe"));
    const TString deleted(kDeletedSuffix);
    // The suffix is cut only from a longer path, so "/usr/bin/app (deleted)" becomes
    // "/usr/bin/app" while a path that is just the suffix stays.
    if (path.Length() > deleted.Length()
        && path.Substr(static_cast<std::size_t>(path.Length() - deleted.Length())) == deleted)
        path.Erase(static_cast<std::size_t>(path.Length() - deleted.Length()));
    return path;
}

std::vector<CProcessEntry> ListProcesses()
{
    std::vector<CProcessEntry> entries;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        SetLastErrorFromErrno();
        return entries;
    }
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        // Non-numeric names such as "self" or "." fail this check (id 0 or trailing text) and are
        // skipped.
        if (id == 0 || *end != 0) continue;
        struct stat info {};
        // The owner of /proc/<pid> is compared with our effective user id; a process that ended
        // since readdir fails the stat and is dropped.
        if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != self) continue;
        CProcessEntry process;
        process.ProcessId = static_cast<DWORD>(id);
        process.ExecutablePath = GetProcessExecutablePath(process.ProcessId);
        if (process.ExecutablePath.IsEmpty()) {
            // Kernel threads and processes that hide their executable: their name.
            const std::vector<char> name = ReadFileBytes(TString(L"/proc/") + TString(entry->d_name) + TString(L"/comm"));
            // The comm file ends with a newline, which is trimmed.
            process.ExecutablePath = TString(std::string(name.begin(), name.end())).TrimRight(TString(L"\n"));
        }
        entries.push_back(process);
    }
    ::closedir(proc);
    // readdir gives no guaranteed order, so the list is sorted by id.
    std::sort(entries.begin(), entries.end(),
              [](const CProcessEntry& a, const CProcessEntry& b) { return a.ProcessId < b.ProcessId; });
    return entries;
}

DWORD FindOtherInstanceProcess(const TString& executable)
{
    if (executable.IsEmpty()) return 0;
    // A bare name like "app", or a path that does not exist, is matched by file name; an existing
    // path like "/opt/app/app" is matched as a whole.
    const bool byName = GetFileNameFromPath(executable) == executable || !PathExists(executable);
    // A path is compared as the kernel shows a process's program: with every link resolved.
    TString path = executable;
    if (!byName) {
        // If realpath fails, the path is compared as given.
        if (char* real = ::realpath(executable.ToAnsi().c_str(), nullptr)) {
            path = TString(std::string(real));
            std::free(real);
        }
    }
    const TString wanted = (byName ? GetFileNameFromPath(executable) : path).ToLower();
    const DWORD self = static_cast<DWORD>(::getpid());
    // Only processes listed as channel endpoints are candidates; the first match in that list is
    // returned.
    for (const CChannelEndpoint& endpoint : ListChannelEndpoints()) {
        if (endpoint.ProcessId == self) continue;
        const TString path = GetProcessExecutablePath(endpoint.ProcessId);
        if (path.IsEmpty()) continue;
        if ((byName ? GetFileNameFromPath(path) : path).ToLower() == wanted) return endpoint.ProcessId;
    }
    return 0;
}

bool ActivateRunningInstance()
{
    // Looks for another instance by our own executable's file name; if our path cannot be read,
    // the name is empty and no instance is found.
    const DWORD other = FindOtherInstanceProcess(GetFileNameFromPath(GetProcessExecutablePath(::getpid())));
    if (other == 0) return false;
    CChannelMessage message;
    message.Verb = ChannelVerb::Activate;
    // Only an Ok reply counts; any other reply leaves this instance free to keep running.
    if (SendChannelMessage(other, message) != ChannelReply::Ok) return false;
    GetApplicationLogger()->Write(
        3, TString(L"Another instance is already running, activating it's main window and terminating the second instance."));
    return true;
}

bool CloseProcessWindows(const TString& executable)
{
    const DWORD other = FindOtherInstanceProcess(executable);
    if (other == 0) return false;
    CChannelMessage message;
    message.Verb = ChannelVerb::Close;
    // Every OK closed one window (popups first, the main window last); the loop ends when the
    // process no longer answers or its window stayed.
    while (SendChannelMessage(other, message) == ChannelReply::Ok) {
    }
    // True means a process was found, not that all its windows closed.
    return true;
}

bool CloseProcessWindows(const TString& executable, DWORD milliseconds, const CEvent& stop)
{
    const DWORD other = FindOtherInstanceProcess(executable);
    if (other == 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const auto left = [&deadline] {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to 0 so the remaining time never wraps around as an unsigned DWORD.
        return rest.count() > 0 ? static_cast<DWORD>(rest.count()) : DWORD(0);
    };
    // A reply is awaited in slices, so that a stop is seen between them.
    constexpr DWORD kReplySlice = 2000;
    CChannelMessage message;
    message.Verb = ChannelVerb::Close;
    while (!stop.IsSet() && left() > 0) {
        // Each send waits at most 2000 ms and never past the deadline: with 1500 ms left it waits
        // at most 1500.
        const ChannelReply reply = SendChannelMessage(other, message, std::min(left(), kReplySlice));
        if (reply == ChannelReply::Ok) continue;
        // Any reply other than Ok or None ends the loop: the process answered but did not close a
        // window.
        if (reply != ChannelReply::None) break;
        // No answer: the process ended, or it is still busy with the CLOSE it got; it is not sent
        // again (it would close a second window), the process is given the rest of the time. An
        // ended process (a zombie too) has no executable left to read.
        while (!GetProcessExecutablePath(other).IsEmpty() && !stop.Wait(std::min<DWORD>(left(), 100)) && left() > 0) {
        }
        // Once the waiting loop ends, for whatever reason, nothing more is sent.
        break;
    }
    // True whenever the process was found, even when stop or the deadline cut the work short.
    return true;
}

bool IsWindowsNT()
{
    // Always true, so callers take their branch for the newer system.
    return true;
}

bool IsWindowsXpOrLater()
{
    return true;
}

bool IsWindowsVistaOrLater()
{
    return true;
}

} // namespace plib
