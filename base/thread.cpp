// plib::CThread and the thread-exit hooks (see thread.h).
#include "base/thread.h"

#include "base/report_hook.h"
#include "platform/last_error.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace plib {

namespace {

constexpr DWORD kAbandonedExitCode = 0xFFFFFFFFu;
constexpr DWORD kDestructorStopTimeout = 60000;

// The hooks exist before any thread starts.
const CThreadExitHooks* const g_exitHooksAtStartup = GetThreadExitHooks();

} // namespace

// One run of a thread. The run's own thread holds it too, so whatever the owner does, the events
// and the flags that the running thread touches stay valid until it has finished.
class CThread::CThreadImpl : public IPrivateImpl {
public:
    ~CThreadImpl() override
    {
        if (!m_Thread.joinable())
            return;
        // Join a finished run (it is past its last step); never join from the thread itself or
        // wait for a run that was left running.
        if (m_Thread.get_id() != std::this_thread::get_id() && m_Finished.Wait(0))
            m_Thread.join();
        else
            m_Thread.detach();
    }

    std::thread m_Thread;
    std::atomic<DWORD> m_Id{0};
    CEvent m_StopEvent;
    CEvent m_Started;
    CEvent m_Finished;
    std::mutex m_OwnerLock;
    CThread* m_Owner = nullptr;   // cleared when the owner is destroyed
    bool m_ReportExitCode = true; // false once Stop has left the run running
};

CThread::CThread() = default;

CThread::~CThread()
{
    StopBeforeDestruction(kDestructorStopTimeout);
}

void CThread::StopBeforeDestruction(DWORD milliseconds)
{
    std::vector<std::shared_ptr<CThreadImpl>> runs;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        runs = m_LeftRunning;
        if (m_Impl)
            runs.push_back(m_Impl);
    }
    if (runs.empty())
        return;
    const DWORD me = GetCurrentThreadId();
    bool self = false;
    for (const auto& run : runs)
        self = self || run->m_Id.load() == me;
    if (self) {
        // Destroyed by its own run: nothing can be waited for here.
        RequestStop(0);
        return;
    }
    bool running = false;
    for (const auto& run : runs)
        running = running || !run->m_Finished.Wait(0);
    if (running) {
        // The virtual RequestStop adds the owner's own wake-ups (its sockets shut down).
        RequestStop(0);
        for (const auto& run : runs)
            run->m_StopEvent.Set();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (const auto& run : runs) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (run->m_Finished.Wait(left > 0 ? static_cast<DWORD>(left) : 0))
                continue;
            ReportProblem(4, TString(L"plib::CThread: thread ") + TString::FromInt64(run->m_Id.load()) +
                                 L" did not end within " + TString::FromInt64(milliseconds) +
                                 L" ms of its owner's destruction; the owner waits for it, so that it never runs on freed memory");
            run->m_Finished.Wait(INFINITE);
        }
    }
    for (const auto& run : runs) {
        std::lock_guard<std::mutex> lock(run->m_OwnerLock);
        run->m_Owner = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_LeftRunning.clear();
}

std::shared_ptr<CThread::CThreadImpl> CThread::CurrentImpl() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Impl;
}

void CThread::ThreadRoutine(std::shared_ptr<CThreadImpl> impl)
{
    impl->m_Id = GetCurrentThreadId();
    CThread* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl->m_OwnerLock);
        owner = impl->m_Owner;
    }
    impl->m_Started.Set();

    DWORD result = kAbandonedExitCode;
    if (owner) {
        try {
            result = owner->Run();
        } catch (const std::exception& e) {
            ReportProblem(4, TString(L"plib::CThread: Run of thread ") + TString::FromInt64(impl->m_Id.load()) +
                                 L" ended with an exception: " + TString(e.what()));
        } catch (...) {
            ReportProblem(4, TString(L"plib::CThread: Run of thread ") + TString::FromInt64(impl->m_Id.load()) +
                                 L" ended with an unknown exception");
        }
    }

    CThreadExitHooks* hooks = GetThreadExitHooks();
    if (hooks) {
        CReadLocalLock lock(hooks->Mutex);
        for (const auto& entry : hooks->Hooks) {
            std::function<void()> hook = entry.second;
            try {
                if (hook)
                    hook();
            } catch (...) {
                ReportProblem(4, TString(L"plib::CThread: thread-exit hook ") + TString(entry.first) + L" failed");
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(impl->m_OwnerLock);
        if (impl->m_Owner && impl->m_ReportExitCode)
            impl->m_Owner->m_ExitCode = result;
    }
    impl->m_Id = 0;
    impl->m_Finished.Set();
}

bool CThread::Start()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Impl && !m_Impl->m_Finished.Wait(0))
        return true;   // already running

    m_Impl.reset();    // the finished run (joined when its last holder lets go)
    // Forget the runs left running that have ended since.
    std::erase_if(m_LeftRunning, [](const std::shared_ptr<CThreadImpl>& run) { return run->m_Finished.Wait(0); });
    auto impl = std::make_shared<CThreadImpl>();
    impl->m_Owner = this;
    m_StopRequested = false;
    m_IdleStopEvent = CEvent();
    try {
        impl->m_Thread = std::thread(&CThread::ThreadRoutine, impl);
    } catch (const std::system_error& e) {
        SetLastError(static_cast<DWORD>(e.code().value()));
        ReportProblem(4, TString(L"plib::CThread::Start: the thread could not be created: ") +
                             GetErrorText(static_cast<DWORD>(e.code().value())));
        return false;
    } catch (const std::exception& e) {
        ReportProblem(4, TString(L"plib::CThread::Start: the thread could not be created: ") + TString(e.what()));
        return false;
    }
    m_Impl = impl;
    // The new thread sets this first thing; it needs none of our locks to get there.
    impl->m_Started.Wait(INFINITE);
    return true;
}

bool CThread::Stop(DWORD milliseconds)
{
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (!impl)
        return true;
    if (impl->m_Id.load() == GetCurrentThreadId()) {
        // A thread never waits for itself.
        RequestStop(0);
        return false;
    }
    const bool ended = RequestStop(milliseconds);
    if (!ended) {
        ReportProblem(4, TString(L"plib::CThread::Stop: thread ") + TString::FromInt64(impl->m_Id.load()) +
                             L" did not end within " + TString::FromInt64(milliseconds) +
                             L" ms of its stop request; it is left running");
        {
            // Its result no longer becomes the exit code; the owner's destruction waits for it.
            std::lock_guard<std::mutex> lock(impl->m_OwnerLock);
            impl->m_ReportExitCode = false;
        }
        m_ExitCode = kAbandonedExitCode;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Impl == impl) {
        if (!ended)
            m_LeftRunning.push_back(impl);
        m_Impl.reset();
    }
    return ended;
}

bool CThread::RequestStop(DWORD milliseconds)
{
    m_StopRequested = true;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_IdleStopEvent.Set();
    }
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (!impl)
        return true;
    impl->m_StopEvent.Set();
    return IsFinished(milliseconds);
}

bool CThread::IsFinished(DWORD milliseconds) const
{
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (!impl)
        return true;
    if (impl->m_Id.load() == GetCurrentThreadId())
        milliseconds = 0;
    return impl->m_Finished.Wait(milliseconds);
}

DWORD CThread::GetId() const
{
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (!impl) {
        ReportSoftAssertion("plib::CThread::GetId", "m_Impl");
        return static_cast<DWORD>(-1);
    }
    return impl->m_Id.load();
}

CEvent CThread::GetStopEvent() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Impl)
        return m_Impl->m_StopEvent;
    return m_IdleStopEvent;
}

CThreadExitHooks* GetThreadExitHooks()
{
    return GetProcessSingleton<CThreadExitHooks>();
}

void SetThreadExitHook(const std::string& name, std::function<void()> hook)
{
    CThreadExitHooks* hooks = GetThreadExitHooks();
    if (!hooks)
        return;
    std::function<void()> old;
    {
        CWriteLocalLock lock(hooks->Mutex);
        auto it = hooks->Hooks.find(name);
        if (!hook) {
            if (it != hooks->Hooks.end()) {
                old = std::move(it->second);
                hooks->Hooks.erase(it);
            }
        } else if (it != hooks->Hooks.end()) {
            old = std::move(it->second);
            it->second = std::move(hook);
        } else {
            hooks->Hooks.emplace(name, std::move(hook));
        }
    }
}

} // namespace plib
