// Child processes, the processes of the user, other running instances of our programs, and the
// system-version tests of the Windows design.
//
// plib::CProcess runs a program with an argument vector (never through a shell: a path, a key or
// a downloaded file's name is one argument whatever it holds) and its standard streams on pipes.
//
// Other instances of our programs are found through the message channel's sockets in the runtime
// folder (base/message_channel.h): a program that has completed its main window listens there, so
// a process that does not listen (yet) is not found. Each candidate is checked through
// /proc/<pid>/exe; the calling process is never a result. The window look-ups of the Windows
// design (EnumProcessWindows, FindProcessMainWindow, FindProcessActivePopup) have no counterpart:
// callers ask the process itself through the channel (ACTIVATE, CLOSE, DROP, OPEN).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <sys/types.h>

#include <vector>

constexpr int STILL_ACTIVE = 259;

namespace plib {

class CEvent;

class CProcess {
public:
    // Starts arguments[0] (looked up in $PATH when it holds no '/') with the arguments, the
    // parent's environment, in `workingFolder` (the parent's own when empty), with the three
    // standard streams on pipes; signals start with their default actions. Does not wait. A
    // program that cannot be started (no arguments, not found, not executable, the folder missing)
    // leaves an object without a process: no output, exit code -1, WaitForExit true at once; the
    // calling thread's last error then says why (0 after a start).
    explicit CProcess(const std::vector<TString>& arguments, const TString& workingFolder = TString());
    // Waits up to 100000 ms for the child to end (collecting its output), then kills it (SIGKILL)
    // when it still runs and reaps it: no zombie is left. The last error survives.
    virtual ~CProcess();
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    // The standard output (or error) bytes collected so far and those the pipe holds now, handed
    // over: the object's buffer is empty afterwards. Never blocks.
    std::vector<char> ReadOutput();
    std::vector<char> ReadErrors();

    // Waits for the child to end, in steps of at most 100 ms, reading both pipes before each step.
    // True when the child has ended or `expected` (when not empty) occurs in the collected standard
    // output or error; false when `milliseconds` (INFINITE: without limit) ran out. 0 looks once.
    // True at once without a process. Blocks the calling thread.
    bool WaitForExit(DWORD milliseconds = INFINITE, const TString& expected = TString());

    // STILL_ACTIVE (259) while the child runs; its exit status once it has ended (128 + the
    // signal number when a signal ended it); -1 without a process.
    int GetExitCode();

    // The child's process id; 0 without a process.
    pid_t GetProcessId() const { return m_Pid; }
    // The parent's end of the child's standard input (write, blocking); -1 without a process or
    // once closed.
    int GetInputFd() const { return m_Input; }
    // Closes the child's standard input: the child reads the end of its input.
    void CloseInput();

private:
    void ReadPipe(int& fd, std::vector<char>& collected);
    void ReadPipes();
    // Reaps the child when it has ended (without waiting); true when it has.
    bool Reap(bool block);
    bool WaitForChild(DWORD milliseconds);
    bool OutputContains(const std::string& text) const;

    pid_t m_Pid = 0;
    int m_PidFd = -1;
    bool m_Ended = false;
    int m_ExitCode = -1;
    int m_Input = -1;
    int m_Output = -1;
    int m_Errors = -1;
    std::vector<char> m_OutputBytes;
    std::vector<char> m_ErrorBytes;
};

// A process of the calling user.
struct CProcessEntry {
    DWORD ProcessId = 0;
    // The full path of its executable (" (deleted)" cut off after the file was replaced); the
    // process's name when the path cannot be read.
    TString ExecutablePath;
};

// The processes of the calling user, in /proc order (ascending ids).
std::vector<CProcessEntry> ListProcesses();

// The full path of a process's executable, " (deleted)" cut off (a program replaced by an update
// still runs as itself); empty when it cannot be read (the process ended, or belongs to another
// user).
TString GetProcessExecutablePath(DWORD processId);

// The id of another process (never the calling one) of this user that listens on the message
// channel and runs `executable`; 0 when there is none. A bare file name, or a path that names no
// existing file, compares file names; otherwise full paths are compared, the given one with its
// links resolved (as /proc shows a program's path). Both compare without regard to case. The lowest process id wins when several match.
DWORD FindOtherInstanceProcess(const TString& executable);

// Asks another instance of the calling program (same executable file name) to come to the front
// (ACTIVATE). On its OK, logs "Another instance is already running, activating it's main window
// and terminating the second instance." at level 3 on the application logger and returns true,
// so that the caller can exit; false when there is no other instance or it did not agree. Waits
// for the answer while the other process lives.
bool ActivateRunningInstance();

// Asks another running instance of `executable` (as FindOtherInstanceProcess) to close, popups
// first: sends CLOSE again after every OK until the process stops answering (it has ended) or
// answers otherwise (STAYED: its window is still there). True when such a process was found.
bool CloseProcessWindows(const TString& executable);
// The same within `milliseconds`: no reply is awaited past that time, and a set `stop` event ends
// the work at the next step (a step waits at most 100 ms for it). A CLOSE that got no answer in time
// is not sent again; the rest of the time is spent waiting for the process to end. True when such
// a process was found.
bool CloseProcessWindows(const TString& executable, DWORD milliseconds, const CEvent& stop);

// The system tests of the Windows design: every branch for "Windows 6 and later" applies here.
bool IsWindowsNT();
bool IsWindowsXpOrLater();
bool IsWindowsVistaOrLater();

} // namespace plib

using plib::ActivateRunningInstance;
using plib::CloseProcessWindows;
using plib::FindOtherInstanceProcess;
using plib::IsWindowsNT;
using plib::IsWindowsVistaOrLater;
using plib::IsWindowsXpOrLater;
using plib::ListProcesses;
