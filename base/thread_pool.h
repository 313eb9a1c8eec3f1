// plib::ThreadPool: short jobs on up to 20 reusable worker threads, with a task record that the
// caller waits on for the result.
//
// QueueTask returns at once. Tasks start in the order in which they were queued, on a free
// worker when there is one, else on a new worker while there are fewer than 20; with 20 busy
// workers the rest wait in the pool's queue - no thread spins or holds a lock while they wait -
// and the next worker to finish takes the oldest. Workers are threaded invokers: a worker's
// thread ends after its idle time (10000 ms) without a task and starts again with the next one;
// the worker objects themselves stay until the pool shuts down (the process-wide pool: at exit).
//
// A task function that throws still completes its record: the done event is set, the result stays
// empty and Failed() is true (the failure is also reported at level 4). Nothing hangs.
#pragma once

#include "base/invoker.h"
#include "base/sync.h"
#include "base/tstring.h"

#include <any>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace plib {

class ThreadPool {
public:
    static constexpr std::size_t kMaxWorkers = 20;

    // The record of one task. Copies share the events and the result, so the caller's copy sees
    // what the worker stores.
    class CTaskInfo {
    public:
        // Fresh events (manual reset, not set) and an empty result.
        CTaskInfo();

        // True when the task has completed (returned or thrown) within the time-out; may be
        // called again after a time-out.
        bool Wait(DWORD milliseconds) const { return m_DoneEvent.Wait(milliseconds); }

        // Set by the pool when the task has completed.
        CEvent GetDoneEvent() const { return m_DoneEvent; }
        // Never touched by the pool: a second event for the task and its caller.
        CEvent GetTaskEvent() const { return m_TaskEvent; }

        // The value that the task function returned (empty before completion or after a failure).
        std::any GetResult() const;
        // True when the task function threw; GetFailure gives the exception, GetFailureText its text.
        bool Failed() const;
        std::exception_ptr GetFailure() const;
        TString GetFailureText() const;

    private:
        friend class ThreadPool;
        struct CState {
            std::mutex Lock;
            std::any Result;
            std::exception_ptr Failure;
            TString FailureText;
        };

        CEvent m_DoneEvent;
        CEvent m_TaskEvent;
        std::shared_ptr<CState> m_State;
    };

    using TaskFunction = std::function<std::any(CTaskInfo&)>;
    using Task = std::pair<TaskFunction, CTaskInfo>;

    class CWorkerThread;

    // A pool of its own (the process uses GetThreadPool); `workerIdleTimeout` is the idle time
    // after which a worker's thread ends.
    explicit ThreadPool(DWORD workerIdleTimeout = 10000);
    // Stops every worker (each runs what it was given first), see ShutdownWorkers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task on the process-wide pool. `info` is filled with a fresh record.
    static void QueueTask(TaskFunction function, CTaskInfo& info);
    // The same on this pool.
    void Queue(TaskFunction function, CTaskInfo& info);

    // Worker objects that exist, and tasks that wait for a worker.
    std::size_t GetWorkerCount() const;
    std::size_t GetWaitingTaskCount() const;

    // Takes the workers out of the pool and destroys them outside the pool lock (each stops its
    // thread, waiting up to 60000 ms), until none is left.
    void ShutdownWorkers();

private:
    void PushTask(Task task);
    bool PopTask(Task& task);
    void Dispatch();

    CDualMutex m_PoolLock;
    mutable std::mutex m_TaskLock;
    std::list<Task> m_Tasks;
    CEvent m_TasksWaiting;   // set exactly while tasks wait
    std::list<std::shared_ptr<CWorkerThread>> m_Workers;
    const DWORD m_WorkerIdleTimeout;
};

class ThreadPool::CWorkerThread : public CThreadedAsynchronousInvoker<CWorkerThread> {
public:
    CWorkerThread(ThreadPool* pool, DWORD idleTimeout);
    ~CWorkerThread() override;

    // On the worker's thread: runs the task, completes its record, frees the worker and hands out
    // waiting tasks.
    void RunTask(const Task& task);
    // A task that the worker refused (no thread could be created for it, or the worker is shutting
    // down) completes at once as failed, so that nobody waits for it in vain.
    void OnPostedCallRefused(void (CWorkerThread::*method)(const Task&), const Task& task);

    // From the moment a task is handed to the worker until it has completed.
    bool IsBusy() const { return m_Busy.load(); }

private:
    friend class ThreadPool;
    ThreadPool* m_Pool;
    std::atomic<bool> m_Busy{false};
};

// The process-wide pool: made on first use, never destroyed; its workers are shut down at exit,
// before the TLS library tears itself down (a task that still runs may use it).
ThreadPool* GetThreadPool();

// Shuts the process-wide pool's workers down (each runs what it was given first). The program's
// end does it; an exit handler made later calls it where it must wait for what the tasks leave.
void ShutdownThreadPoolWorkers();

} // namespace plib
