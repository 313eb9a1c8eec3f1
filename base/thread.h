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
//     thread still running when the time-out has passed is reported at level 4 (ERROR) and
//     detached; it keeps its own state alive and finishes on its own. Its owner must then not
//     destroy anything that Run still uses - which is why every owner stops its thread in its own
//     destructor with a generous time-out (60000 ms in this code base).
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

namespace plib {

class CThread {
public:
    CThread();
    // Derived classes stop their thread in their own destructor. Should one still run here, it is
    // asked to stop and waited for up to 60000 ms, then reported and detached.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts a new run when none is running and returns when it runs; returns true at once when
    // one is already running. False when the thread could not be created (reported, nothing
    // waits). May be called from any thread, including the thread itself.
    bool Start();

    // Asks the thread to stop and waits up to `milliseconds` for it to end. On the thread itself
    // it only sets the stop request and returns. True when the thread has ended (or never ran);
    // false when it had to be left running (reported at level 4 and detached).
    bool Stop(DWORD milliseconds);

    // Sets the stop-requested flag and the stop event, then waits up to `milliseconds` for the
    // run to end; true when it ended or there is none. Override to add a wake-up of your own.
    virtual bool RequestStop(DWORD milliseconds);

    // True when no run exists or the run ends within the time-out (0 ms on the thread itself).
    bool IsFinished(DWORD milliseconds) const;

    // The kernel thread id of the current run (as GetCurrentThreadId reports it on that thread);
    // 0 once the run has ended; -1 (with a soft assertion) before the first Start.
    DWORD GetId() const;

    // A copy of the stop event of the current run. Before the first Start: a new event, set when a
    // stop was already requested.
    CEvent GetStopEvent() const;
    bool IsStopRequested() const { return m_StopRequested.load(); }

    // The value that Run returned last; 0xFFFFFFFF for a run that had to be left running.
    DWORD GetExitCode() const { return m_ExitCode.load(); }

protected:
    // The thread's body; its result becomes the exit code.
    virtual DWORD Run() = 0;

private:
    class CThreadImpl;
    friend class CThreadImpl;

    std::shared_ptr<CThreadImpl> CurrentImpl() const;
    static void ThreadRoutine(std::shared_ptr<CThreadImpl> impl);

    mutable std::mutex m_Lock;                 // guards m_Impl and the start of a run
    std::shared_ptr<CThreadImpl> m_Impl;       // the current run; empty before the first Start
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
