// Invoker windows: the factory slot and the per-thread message queue used without a UI kit
// (see invoker_window.h).
#include "platform/invoker_window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

std::atomic<InvokerWindowFactory> g_factory{nullptr};

// What a pending message points at; expires with its window.
struct WindowTarget {
    std::function<void()> OnCallMessage;
};

// The message queue of one thread.
struct ThreadMessageQueue {
    std::mutex Lock;
    std::condition_variable Posted;
    std::deque<std::weak_ptr<WindowTarget>> Messages;
};

std::shared_ptr<ThreadMessageQueue> CurrentThreadQueue()
{
    thread_local std::shared_ptr<ThreadMessageQueue> queue = std::make_shared<ThreadMessageQueue>();
    return queue;
}

class CThreadQueueWindow : public IInvokerWindow {
public:
    explicit CThreadQueueWindow(std::function<void()> onCallMessage)
        : m_Queue(CurrentThreadQueue()), m_Target(std::make_shared<WindowTarget>())
    {
        m_Target->OnCallMessage = std::move(onCallMessage);
    }

    ~CThreadQueueWindow() override
    {
        // Pending messages hold only weak references: they expire here and are dropped.
        std::lock_guard<std::mutex> lock(m_Queue->Lock);
        m_Target.reset();
    }

    void PostCallMessage() override
    {
        std::lock_guard<std::mutex> lock(m_Queue->Lock);
        m_Queue->Messages.push_back(m_Target);
        m_Queue->Posted.notify_all();
    }

private:
    std::shared_ptr<ThreadMessageQueue> m_Queue;
    std::shared_ptr<WindowTarget> m_Target;
};

} // namespace

InvokerWindowFactory SetInvokerWindowFactory(InvokerWindowFactory factory)
{
    return g_factory.exchange(factory);
}

std::unique_ptr<IInvokerWindow> CreateInvokerWindow(std::function<void()> onCallMessage)
{
    if (const InvokerWindowFactory factory = g_factory.load())
        return factory(std::move(onCallMessage));
    return std::make_unique<CThreadQueueWindow>(std::move(onCallMessage));
}

int PumpThreadMessages(DWORD milliseconds)
{
    const std::shared_ptr<ThreadMessageQueue> queue = CurrentThreadQueue();
    int handled = 0;
    std::unique_lock<std::mutex> lock(queue->Lock);
    if (queue->Messages.empty() && milliseconds != 0) {
        if (milliseconds == INFINITE)
            queue->Posted.wait(lock, [&] { return !queue->Messages.empty(); });
        else
            queue->Posted.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !queue->Messages.empty(); });
    }
    // Only what was pending when we started: a callback that posts again is served next time.
    std::size_t pending = queue->Messages.size();
    while (pending-- > 0 && !queue->Messages.empty()) {
        std::shared_ptr<WindowTarget> target = queue->Messages.front().lock();
        queue->Messages.pop_front();
        if (!target)
            continue;
        lock.unlock();
        target->OnCallMessage();
        ++handled;
        target.reset();
        lock.lock();
    }
    return handled;
}
