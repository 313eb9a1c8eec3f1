// The thread pool (see thread_pool.h).
#include "base/thread_pool.h"

#include <stdexcept>

#include "base/report_hook.h"
#include "base/ssl_socket.h"

#include <cstdlib>

namespace plib {

// ---- Task record ------------------------------------------------------------------------------

ThreadPool::CTaskInfo::CTaskInfo() : m_State(std::make_shared<CState>())
{
}

std::any ThreadPool::CTaskInfo::GetResult() const
{
    std::lock_guard<std::mutex> lock(m_State->Lock);
    return m_State->Result;
}

bool ThreadPool::CTaskInfo::Failed() const
{
    std::lock_guard<std::mutex> lock(m_State->Lock);
    return static_cast<bool>(m_State->Failure);
}

std::exception_ptr ThreadPool::CTaskInfo::GetFailure() const
{
    std::lock_guard<std::mutex> lock(m_State->Lock);
    return m_State->Failure;
}

TString ThreadPool::CTaskInfo::GetFailureText() const
{
    std::lock_guard<std::mutex> lock(m_State->Lock);
    return m_State->FailureText;
}

// ---- Worker -----------------------------------------------------------------------------------

ThreadPool::CWorkerThread::CWorkerThread(ThreadPool* pool, DWORD idleTimeout) : m_Pool(pool)
{
    SetIdleTimeout(idleTimeout);
}

ThreadPool::CWorkerThread::~CWorkerThread()
{
    StopBeforeDestruction(kDestroyTimeout);
}

void ThreadPool::CWorkerThread::RunTask(const Task& task)
{
    CTaskInfo info = task.second;
    std::any result;
    std::exception_ptr failure;
    TString failureText;
    try {
        if (task.first)
            result = task.first(info);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failureText = TString(e.what());
    } catch (...) {
        failure = std::current_exception();
        failureText = L"unknown exception";
    }
    {
        std::lock_guard<std::mutex> lock(info.m_State->Lock);
        info.m_State->Result = std::move(result);
        info.m_State->Failure = failure;
        info.m_State->FailureText = failureText;
    }
    if (failure)
        ReportProblem(4, TString(L"plib::ThreadPool: a task failed: ") + failureText);
    // Free before the caller hears of the completion, so that a task it queues in response can
    // go to this worker instead of a new one.
    m_InCall = false;
    m_Busy = false;
    info.m_DoneEvent.Set();
    m_Pool->Dispatch();
}

void ThreadPool::CWorkerThread::OnPostedCallRefused(void (CWorkerThread::*)(const Task&), const Task& task)
{
    CTaskInfo info = task.second;
    const TString text(L"the task could not run: its worker thread is not available");
    {
        std::lock_guard<std::mutex> lock(info.m_State->Lock);
        info.m_State->Failure = std::make_exception_ptr(std::runtime_error(text.ToUtf8()));
        info.m_State->FailureText = text;
    }
    ReportProblem(4, TString(L"plib::ThreadPool: ") + text);
    m_Busy = false;
    info.m_DoneEvent.Set();
}

// ---- Pool -------------------------------------------------------------------------------------

ThreadPool::ThreadPool(DWORD workerIdleTimeout) : m_WorkerIdleTimeout(workerIdleTimeout)
{
}

ThreadPool::~ThreadPool()
{
    ShutdownWorkers();
}

void ThreadPool::QueueTask(TaskFunction function, CTaskInfo& info)
{
    ThreadPool* pool = GetThreadPool();
    if (!pool) {
        // No pool could be made: run the task here so that its caller never waits in vain.
        info = CTaskInfo();
        ThreadPool fallback;
        fallback.Queue(std::move(function), info);
        info.Wait(INFINITE);
        return;
    }
    pool->Queue(std::move(function), info);
}

void ThreadPool::Queue(TaskFunction function, CTaskInfo& info)
{
    info = CTaskInfo();
    PushTask(Task(std::move(function), info));
    Dispatch();
}

void ThreadPool::PushTask(Task task)
{
    std::lock_guard<std::mutex> lock(m_TaskLock);
    m_Tasks.push_back(std::move(task));
    m_TasksWaiting.Set();
}

bool ThreadPool::PopTask(Task& task)
{
    std::lock_guard<std::mutex> lock(m_TaskLock);
    if (m_Tasks.empty())
        return false;
    task = std::move(m_Tasks.front());
    m_Tasks.pop_front();
    if (m_Tasks.empty())
        m_TasksWaiting.Reset();
    return true;
}

void ThreadPool::Dispatch()
{
    CWriteLocalLock lock(m_PoolLock);
    if (!m_TasksWaiting.Wait(0))
        return;
    // Free workers first, in list order.
    for (const std::shared_ptr<CWorkerThread>& worker : m_Workers) {
        if (worker->IsBusy())
            continue;
        Task task;
        if (!PopTask(task))
            return;
        worker->m_Busy = true;
        worker->PostCall(&CWorkerThread::RunTask, std::move(task));
    }
    // Then new workers up to the limit.
    while (m_Workers.size() < kMaxWorkers) {
        Task task;
        if (!PopTask(task))
            return;
        auto worker = std::make_shared<CWorkerThread>(this, m_WorkerIdleTimeout);
        m_Workers.push_back(worker);
        worker->m_Busy = true;
        worker->PostCall(&CWorkerThread::RunTask, std::move(task));
    }
    // Every worker is busy: the remaining tasks wait in the queue. Each worker dispatches again
    // when it has finished its task, so the oldest waiting task goes to the first worker free.
}

std::size_t ThreadPool::GetWorkerCount() const
{
    CReadLocalLock lock(m_PoolLock);
    return m_Workers.size();
}

std::size_t ThreadPool::GetWaitingTaskCount() const
{
    std::lock_guard<std::mutex> lock(m_TaskLock);
    return m_Tasks.size();
}

void ThreadPool::ShutdownWorkers()
{
    for (;;) {
        std::list<std::shared_ptr<CWorkerThread>> workers;
        {
            CWriteLocalLock lock(m_PoolLock);
            workers.swap(m_Workers);
        }
        if (workers.empty())
            return;
        workers.clear();   // each worker stops its thread
    }
}

namespace {

struct GlobalPoolTag {};

} // namespace

void ShutdownThreadPoolWorkers()
{
    if (ThreadPool* pool = GetProcessSingleton<ThreadPool, GlobalPoolTag>())
        pool->ShutdownWorkers();
}

ThreadPool* GetThreadPool()
{
    ThreadPool* pool = GetProcessSingleton<ThreadPool, GlobalPoolTag>();
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Exit handlers run in the reverse order of their making. A task that still runs when the
        // program ends may use the TLS library (a connection test, a client it releases): the
        // library's own exit handler is made first, so that the workers stop before it tears the
        // library down. Were the library first used by such a task during the end, its handler
        // would be made then and run at once, beside the task that is still setting it up.
        InitialiseTlsLibrary();
        std::atexit(&ShutdownThreadPoolWorkers);
    });
    return pool;
}

} // namespace plib
