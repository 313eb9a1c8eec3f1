// Calls posted to the GUI thread, with or without a waiting caller, and waits that keep the GUI
// thread's event loop running (uikit/gui_thread_call.h).
#include "uikit/gui_thread_call.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

namespace {

// Travels with the posted call. Whoever lets go of the last copy - the call after running, or the
// event loop when it discards the call unrun - tells the waiting thread how it went.
class CCallCompletion {
public:
    ~CCallCompletion() { m_Done.set_value(m_Ran); }
    void SetRan() { m_Ran = true; }
    std::future<bool> GetFuture() { return m_Done.get_future(); }

private:
    std::promise<bool> m_Done;
    bool m_Ran = false;
};

} // namespace

bool IsGuiThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void PostToGui(std::function<void()> call)
{
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(call), Qt::QueuedConnection);
}

bool CallOnGuiThread(const std::function<void()>& call)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    if (IsGuiThread()) {
        call();
        return true;
    }
    auto completion = std::make_shared<CCallCompletion>();
    std::future<bool> done = completion->GetFuture();
    PostToGui([completion = std::move(completion), call]() mutable {
        call();
        completion->SetRan();
        completion.reset();
    });
    return done.get();
}

void CGuiThreadWait::Wake()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Wakes;
    // A loop is in the list only while its Run is inside exec, so it lives until the call is queued.
    for (QEventLoop* loop : m_Loops)
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
    m_Woken.notify_all();
}

bool CGuiThreadWait::Run(const std::function<bool()>& done, int milliseconds, int recheckMs)
{
    const QDeadlineTimer deadline(milliseconds < 0 ? qint64(-1) : qint64(milliseconds));
    const bool guiThread = IsGuiThread();
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            seen = m_Wakes;
        }
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        // How long this round may sleep: until the time-out or the next re-check (-1: no limit).
        qint64 slice = deadline.remainingTime();
        if (recheckMs > 0)
            slice = slice < 0 ? recheckMs : std::min<qint64>(slice, recheckMs);

        if (!guiThread) {
            std::unique_lock<std::mutex> lock(m_Lock);
            auto woken = [&] { return m_Wakes != seen; };
            if (slice < 0)
                m_Woken.wait(lock, woken);
            else
                m_Woken.wait_for(lock, std::chrono::milliseconds(slice), woken);
            continue;
        }
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Wakes != seen)
                continue;
            m_Loops.push_back(&loop);
        }
        if (slice >= 0)
            timer.start(static_cast<int>(slice));
        loop.exec();
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Loops.erase(std::find(m_Loops.begin(), m_Loops.end(), &loop));
    }
}
