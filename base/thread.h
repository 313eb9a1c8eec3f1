// plib::CThread: the thread base of Corvane, and the process-wide thread-exit hooks.
//
// A class derives from CThread, implements Run and calls Start and Stop:
//   - Start returns once the new thread really runs (its Run has been entered), or false at once
//     when no thread could be created (the failure is reported at level 4).
//   - A stop request sets the stop-requested flag and the stop event; Run is expected to watch
//     the event (GetStopEvent, or IsStopRequested) and return. A class whose Run blocks elsewhere
//     overrides RequestStop to wake it too (for instance shutdown(2) of its socket) and then calls
//     CThread::RequestStop.
//   - Stop(timeout) requests the stop and waits up to the time-out. No thread is ever killed: a
//     thread still running when the time-out has passed is reported at level 4 (ERROR) and left
//     running; it finishes on its own while its owner lives on.
//   - A running thread never runs on freed memory. Every owner calls StopBeforeDestruction first
//     thing in its own destructor, before any member goes: it requests the stop, waits (60000 ms
//     in this code base), and when the thread has still not ended reports that at level 4 and goes
//     on waiting until it has, so that what Run uses stays alive. ~CThread does the same for any
//     run still going (one that an earlier Stop left running included).
//   - When Run returns, the thread runs every thread-exit hook (GetThreadExitHooks), then counts as
//     finished at once; Start starts a new run with fresh events.
#pragma once

#include "base/sync.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plib {

class CThread {
public:
    CThread();
    // Derived classes stop their thread in their own destructor (StopBeforeDestruction). Should a
    // run still go on here, it is asked to stop and waited for as StopBeforeDestruction does.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts a new run when none is running and returns when it runs; returns true at once when
    // one is already running. False when the thread could not be created (reported, nothing
    // waits). May be called from any thread, including the thread itself.
    bool Start();

    // Asks the thread to stop and waits up to `milliseconds` for it to end. On the thread itself
    // it only sets the stop request and returns. True when the thread has ended (or never ran);
    // false when it had to be left running (reported at level 4); the owner's destruction still
    // waits for that run (StopBeforeDestruction). A new Start may begin another run meanwhile.
    bool Stop(DWORD milliseconds);

    // Sets the stop-requested flag and the stop event, then waits up to `milliseconds` for the
    // run to end; true when it ended or there is none. Override to add a wake-up of your own.
    virtual bool RequestStop(DWORD milliseconds);

    // True when no run exists or the run ends within the time-out (0 ms on the thread itself).
    bool IsFinished(DWORD milliseconds) const;

    // The kernel thread id of the current run (as GetCurrentThreadId reports it on that thread);
    // 0 once the run has ended; -1 (with a soft assertion) before the first Start.
    DWORD GetId() const;

    // A copy of the stop event of the current run. Without a run (before the first Start, after a
    // Stop): one event of the object, set by every stop request until the next Start, so that a
    // wait on it outside the thread (an operation called directly) also ends at a stop.
    CEvent GetStopEvent() const;
    bool IsStopRequested() const { return m_StopRequested.load(); }

    // The value that Run returned last; 0xFFFFFFFF for a run that had to be left running.
    DWORD GetExitCode() const { return m_ExitCode.load(); }

protected:
    // The thread's body; its result becomes the exit code.
    virtual DWORD Run() = 0;

    // For the owner's destructor, before any of its members go: requests the stop (through the
    // virtual RequestStop while the owner is whole) and waits up to `milliseconds` for every run of
    // this object to end, the runs an earlier Stop left running included. A run still going then is
    // reported at level 4 and waited for without limit: blocking the destruction is the only way to
    // keep what that run uses alive. On the thread itself (an owner destroyed by its own run) it
    // only requests the stop.
    void StopBeforeDestruction(DWORD milliseconds = 60000);

private:
    class CThreadImpl;
    friend class CThreadImpl;

    std::shared_ptr<CThreadImpl> CurrentImpl() const;
    static void ThreadRoutine(std::shared_ptr<CThreadImpl> impl);

    mutable std::mutex m_Lock;                 // guards m_Impl, m_LeftRunning and the start of a run
    std::shared_ptr<CThreadImpl> m_Impl;       // the current run; empty before the first Start
    std::vector<std::shared_ptr<CThreadImpl>> m_LeftRunning;   // runs that Stop left running
    CEvent m_IdleStopEvent;                    // the stop event while there is no run
    std::atomic<DWORD> m_ExitCode{0};
    std::atomic<bool> m_StopRequested{false};
};

// The process-wide thread-exit hooks: every CThread run calls each of them, in name order, on its
// own thread right after its Run returns. Register and remove under the write lock of Mutex.
struct CThreadExitHooks {
    CDualMutex Mutex;
    std::map<std::string, std::function<void()>> Hooks;
};

CThreadExitHooks* GetThreadExitHooks();

// Registers (or replaces) the hook of that name; an empty function removes it.
void SetThreadExitHook(const std::string& name, std::function<void()> hook);

} // namespace plib
