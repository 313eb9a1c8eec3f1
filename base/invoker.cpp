// The call queue of the invokers and the guarded run of one call (see invoker.h).
#include "base/invoker.h"

namespace plib {

bool InvokeReportingFailure(IInvokable& call)
{
    // Both handlers report and fall through to false, so a throwing call never ends the worker
    // loop or the GUI message handler that runs it.
    try {
        call.Invoke();
        return true;
    } catch (const std::exception& e) {
        ReportProblem(4, TString(L"plib invoker: a queued call failed with an exception: ") + TString(e.what()));
    } catch (...) {
        ReportProblem(4, TString(L"plib invoker: a queued call failed with an unknown exception"));
    }
    return false;
}

void IInvokable::Refuse()
{
    ReportProblem(2, TString(L"plib invoker: a call posted to a stopped invoker was dropped without running"));
}

void RefuseReportingFailure(IInvokable& call)
{
    try {
        call.Refuse();
    } catch (const std::exception& e) {
        ReportProblem(4, TString(L"plib invoker: refusing a queued call failed with an exception: ") + TString(e.what()));
    } catch (...) {
        ReportProblem(4, TString(L"plib invoker: refusing a queued call failed with an unknown exception"));
    }
}

void CInvokableQueue::Push(InvokablePtr call)
{
    CWriteLocalLock lock(m_Mutex);
    m_Calls.push_back(std::move(call));
    // Set under the lock after the append, so the event is never seen set while the deque is still
    // empty.
    m_Event.Set();
}

bool CInvokableQueue::Pop(InvokablePtr& call)
{
    CWriteLocalLock lock(m_Mutex);
    if (m_Calls.empty())
        return false;
    call = std::move(m_Calls.front());
    m_Calls.pop_front();
    // Reset only when the last call leaves, which keeps the event set exactly while calls remain;
    // the worker's waits rely on that.
    if (m_Calls.empty())
        m_Event.Reset();
    return true;
}

bool CInvokableQueue::IsEmpty() const
{
    CReadLocalLock lock(m_Mutex);
    return m_Calls.empty();
}

void CInvokableQueue::Clear()
{
    std::deque<InvokablePtr> dropped;
    {
        CWriteLocalLock lock(m_Mutex);
        // Swapping empties the queue in one step under the lock; the dropped calls are destroyed
        // when `dropped` goes out of scope.
        dropped.swap(m_Calls);
        m_Event.Reset();
    }
    // Released outside the lock: an argument's destructor may post again.
}

} // namespace plib
