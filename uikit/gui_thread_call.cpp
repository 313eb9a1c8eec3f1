// Calls posted to the GUI thread, with or without a waiting caller (uikit/gui_thread_call.h).
#include "uikit/gui_thread_call.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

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
