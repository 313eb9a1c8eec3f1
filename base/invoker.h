// Asynchronous invokers: they carry calls of a class's member functions across threads.
//
// A class derives from one of the templates with itself as the argument and posts calls to
// itself from any thread (PostCall with a member function and copies of its arguments). The
// invoker runs them later on its own thread, one at a time, in the order in which they were
// queued:
//   - CThreadedAsynchronousInvoker<T> runs them on its own worker thread (it is a CThread), which
//     it starts when a call arrives and which ends by itself after an idle time (10000 ms unless
//     set otherwise) without calls. A posted call never runs on the posting thread (that is the
//     GUI thread in the client, where a network call would block the window): once a stop of the
//     worker has been requested, or when no worker thread can be created, the call is refused
//     instead of run. A refused call of a method is handed to T::OnPostedCallRefused(method,
//     arguments...) when T has one (a client reports "Cancelled" to its handler there), on the
//     posting thread and before Post returns; other refused calls are dropped with a level-2 report.
//   - CGuiAsynchronousInvoker<T> runs them on the thread that constructed it (the GUI thread),
//     through its invoker window (platform/invoker_window.h); Post never runs a call itself, and
//     calls still queued when the invoker is destroyed are dropped without running.
// A call that throws is caught on the invoker's thread and reported at level 4; the next call
// runs as usual. No exception crosses a thread.
//
// Every class derived from a threaded invoker stops the worker in its own destructor first
// (StopBeforeDestruction(60000)), so that no queued call runs against a half-destroyed object.
#pragma once

#include "base/report_hook.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/tstring.h"
#include "platform/invoker_window.h"
#include "platform/win_types.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace plib {

// One queued call.
class IInvokable {
public:
    virtual void Invoke() = 0;
    // The call will not run: tells its target so, without running it. The default drops it with a
    // level-2 report.
    virtual void Refuse();
    virtual ~IInvokable() = default;
};

using InvokablePtr = std::shared_ptr<IInvokable>;

// Runs a call and turns an escaping exception into a level-4 report. Returns false when it threw.
bool InvokeReportingFailure(IInvokable& call);
// Refuses a call the same way: an exception escaping its refusal is reported at level 4.
void RefuseReportingFailure(IInvokable& call);

// The call queue: a deque under its own lock, and an event set exactly while it is not empty.
class CInvokableQueue {
public:
    // Appends at the back and sets the event.
    void Push(InvokablePtr call);
    // Moves the front call out; false when empty. Resets the event when the queue becomes empty.
    bool Pop(InvokablePtr& call);
    bool IsEmpty() const;
    // Drops every queued call without running it.
    void Clear();
    CEvent GetEvent() const { return m_Event; }
    // The queue's lock, for decisions that must not race with Push.
    const CDualMutex& GetMutex() const { return m_Mutex; }

private:
    CEvent m_Event;
    std::deque<InvokablePtr> m_Calls;
    CDualMutex m_Mutex;
};

template <class T>
class CBaseAsynchronousInvoker {
public:
    using IInvokable = plib::IInvokable;

    CBaseAsynchronousInvoker() : m_OwnerThreadId(GetCurrentThreadId()) {}
    virtual ~CBaseAsynchronousInvoker() = default;
    CBaseAsynchronousInvoker(const CBaseAsynchronousInvoker&) = delete;
    CBaseAsynchronousInvoker& operator=(const CBaseAsynchronousInvoker&) = delete;

    virtual void Post(const InvokablePtr& call) = 0;

    // Posts a call of `method` on this object with copies of `args` (a reference parameter gets a
    // copy of the referred object, which the call sees as its argument).
    template <class R, class C, class... P, class... A>
    void PostCall(R (C::*method)(P...), A&&... args)
    {
        static_assert(std::is_base_of_v<C, T>, "the method must belong to the invoker's class");
        Post(std::make_shared<CMethodInvokable<R, C, false, P...>>(static_cast<T*>(this), method, std::forward<A>(args)...));
    }
    template <class R, class C, class... P, class... A>
    void PostCall(R (C::*method)(P...) const, A&&... args)
    {
        static_assert(std::is_base_of_v<C, T>, "the method must belong to the invoker's class");
        Post(std::make_shared<CMethodInvokable<R, C, true, P...>>(static_cast<T*>(this), method, std::forward<A>(args)...));
    }

    // Posts any function object.
    void PostFunction(std::function<void()> function)
    {
        Post(std::make_shared<CFunctionInvokable>(std::move(function)));
    }

    // True while a queued call runs (a hint for other threads).
    bool IsInCall() const { return m_InCall.load(); }
    DWORD GetOwnerThreadId() const { return m_OwnerThreadId; }
    bool IsOwnerThread() const { return GetCurrentThreadId() == m_OwnerThreadId; }

protected:
    template <class R, class C, bool IsConst, class... P>
    class CMethodInvokable : public IInvokable {
    public:
        using Method = std::conditional_t<IsConst, R (C::*)(P...) const, R (C::*)(P...)>;

        template <class... A>
        CMethodInvokable(T* target, Method method, A&&... args)
            : m_Target(target), m_Method(method), m_Args(std::forward<A>(args)...)
        {
        }

        void Invoke() override
        {
            std::apply([this](auto&... args) { (static_cast<C*>(m_Target)->*m_Method)(args...); }, m_Args);
        }

        void Refuse() override
        {
            if constexpr (requires(T* target, Method method, std::decay_t<P>&... args) { target->OnPostedCallRefused(method, args...); })
                std::apply([this](auto&... args) { m_Target->OnPostedCallRefused(m_Method, args...); }, m_Args);
            else
                IInvokable::Refuse();
        }

    private:
        T* m_Target;
        Method m_Method;
        std::tuple<std::decay_t<P>...> m_Args;
    };

    class CFunctionInvokable : public IInvokable {
    public:
        explicit CFunctionInvokable(std::function<void()> function) : m_Function(std::move(function)) {}
        void Invoke() override
        {
            if (m_Function)
                m_Function();
        }

    private:
        std::function<void()> m_Function;
    };

    std::atomic<bool> m_InCall{false};
    const DWORD m_OwnerThreadId;
};

// ---- Threaded invoker -------------------------------------------------------------------------

template <class T>
class CThreadedAsynchronousInvoker : public CBaseAsynchronousInvoker<T>, public CThread {
public:
    static constexpr DWORD kDefaultIdleTimeout = 10000;
    static constexpr DWORD kDestroyTimeout = 60000;

    CThreadedAsynchronousInvoker() = default;

    // Stops the worker (it first runs every queued call), then drops anything left.
    ~CThreadedAsynchronousInvoker() override
    {
        StopBeforeDestruction(kDestroyTimeout);
        m_Queue.Clear();
    }

    using CBaseAsynchronousInvoker<T>::Post;

    // Queues the call and makes sure a worker runs to take it; after a stop request, or when no
    // worker can be created, refuses it (see above). Never runs the call here. Any thread.
    void Post(const InvokablePtr& call) override
    {
        if (!call)
            return;
        if (GetStopEvent().Wait(0)) {
            RefuseReportingFailure(*call);
            return;
        }
        bool ending = false;
        {
            CWriteLocalLock lock(m_Queue.GetMutex());
            m_Queue.Push(call);
            ending = m_WorkerEnding;
        }
        if (ending) {
            // The worker has decided to end before this call arrived and will not take it: let
            // it finish its last steps, then start a new one - unless the owner stopped it, in
            // which case the calls are refused as the stop rule says.
            IsFinished(INFINITE);
            if (IsStopRequested()) {
                RefuseQueuedCalls();
                return;
            }
            CWriteLocalLock lock(m_Queue.GetMutex());
            m_WorkerEnding = false;
        }
        if (!Start()) {
            // No worker could be created (reported): the calls cannot run anywhere but here, which
            // must not be; rather than strand them, refuse them.
            RefuseQueuedCalls();
        }
    }

    // Idle time after which the worker ends; for tests and special owners. Takes effect at the
    // worker's next decision.
    void SetIdleTimeout(DWORD milliseconds) { m_IdleTimeout = milliseconds; }
    DWORD GetIdleTimeout() const { return m_IdleTimeout.load(); }

    // Calls still waiting (a hint).
    bool HasQueuedCalls() const { return !m_Queue.IsEmpty(); }

protected:
    // Called by the worker between calls. The default waits up to 100 ms for a call or a stop
    // request and returns false; return true to keep the worker from ending by idleness.
    virtual bool OnIdle()
    {
        WaitForAnyEvent({m_Queue.GetEvent(), GetStopEvent()}, 100);
        return false;
    }

    // The worker loop.
    DWORD Run() override
    {
        const CEvent stop = GetStopEvent();
        const CEvent queued = m_Queue.GetEvent();
        DWORD lastActivity = GetTickCount();
        bool keepAlive = OnIdle();
        for (;;) {
            bool goOn;
            if (keepAlive || GetTickCount() - lastActivity < m_IdleTimeout.load())
                goOn = !stop.Wait(0) || queued.Wait(0);
            else
                goOn = queued.Wait(0);
            if (!goOn) {
                // Decide to end under the queue lock, so that a call posted meanwhile is either
                // seen here or sees the decision (and starts a new worker).
                CWriteLocalLock lock(m_Queue.GetMutex());
                if (m_Queue.IsEmpty()) {
                    m_WorkerEnding = true;
                    return 0;
                }
                continue;
            }
            InvokablePtr call;
            if (m_Queue.Pop(call)) {
                this->m_InCall = true;
                InvokeReportingFailure(*call);
                call.reset();
                lastActivity = GetTickCount();
                this->m_InCall = false;
                continue;
            }
            keepAlive = OnIdle();
        }
    }

    CInvokableQueue& GetQueue() { return m_Queue; }

private:
    void RefuseQueuedCalls()
    {
        InvokablePtr call;
        while (m_Queue.Pop(call)) {
            RefuseReportingFailure(*call);
            call.reset();
        }
    }

    CInvokableQueue m_Queue;
    bool m_WorkerEnding = false;   // under the queue lock
    std::atomic<DWORD> m_IdleTimeout{kDefaultIdleTimeout};
};

// ---- GUI invoker ------------------------------------------------------------------------------

template <class T>
class CGuiAsynchronousInvoker : public CBaseAsynchronousInvoker<T> {
public:
    // Must be constructed on the GUI thread: the invoker window belongs to the constructing thread.
    CGuiAsynchronousInvoker() : m_Window(CreateInvokerWindow([this] { OnCallMessage(); })) {}

    // Destroys the window (posted messages go with it) and drops the queued calls unrun.
    ~CGuiAsynchronousInvoker() override
    {
        m_Window.reset();
        m_Queue.Clear();
    }

    using CBaseAsynchronousInvoker<T>::Post;

    // Queues the call and posts the call message. Never runs the call here, also not on the GUI
    // thread. Any thread.
    void Post(const InvokablePtr& call) override
    {
        if (!call)
            return;
        m_Queue.Push(call);
        m_Window->PostCallMessage();
    }

private:
    // On the GUI thread: runs every queued call, including those queued by the calls themselves.
    void OnCallMessage()
    {
        InvokablePtr call;
        while (m_Queue.Pop(call)) {
            this->m_InCall = true;
            InvokeReportingFailure(*call);
            this->m_InCall = false;
            call.reset();
        }
    }

    CInvokableQueue m_Queue;
    std::unique_ptr<IInvokerWindow> m_Window;
};

} // namespace plib
