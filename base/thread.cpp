// plib::CThread and the thread-exit hooks (see thread.h).
#include "base/thread.h"

#include "base/report_hook.h"
#include "platform/last_error.h"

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
    CThread* m_Owner = nullptr;   // cleared when the owner lets the run go
};

CThread::CThread() = default;

CThread::~CThread()
{
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (!impl)
        return;
    const bool self = impl->m_Id.load() == GetCurrentThreadId();
    if (!self && !impl->m_Finished.Wait(0)) {
        m_StopRequested = true;
        impl->m_StopEvent.Set();
        if (!impl->m_Finished.Wait(kDestructorStopTimeout)) {
            ReportProblem(4, TString(L"plib::CThread: thread ") + TString::FromInt64(impl->m_Id.load()) +
                                 L" was still running when its owner was destroyed; it is left running (detached)");
        }
    }
    std::lock_guard<std::mutex> lock(impl->m_OwnerLock);
    impl->m_Owner = nullptr;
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
        if (impl->m_Owner)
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
    auto impl = std::make_shared<CThreadImpl>();
    impl->m_Owner = this;
    m_StopRequested = false;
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
                             L" ms of its stop request; it is left running (detached)");
        std::lock_guard<std::mutex> lock(impl->m_OwnerLock);
        impl->m_Owner = nullptr;
        m_ExitCode = kAbandonedExitCode;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Impl == impl)
        m_Impl.reset();
    return ended;
}

bool CThread::RequestStop(DWORD milliseconds)
{
    m_StopRequested = true;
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
    const std::shared_ptr<CThreadImpl> impl = CurrentImpl();
    if (impl)
        return impl->m_StopEvent;
    CEvent event;
    if (m_StopRequested.load())
        event.Set();
    return event;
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
