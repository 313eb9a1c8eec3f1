// Invoker windows over the Qt event loop (see gui_dispatcher.h).
#include "platform/qt/gui_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace {

// The Windows design's invoker message number, kept as the hint for our event type.
constexpr int kInvokerCallMessage = 0x3436;

// Belongs to the thread that constructs it, as every QObject does, so events posted to it are
// delivered by that thread's event loop, whichever thread posts them.
class CQtInvokerWindow : public QObject, public IInvokerWindow {
public:
    explicit CQtInvokerWindow(std::function<void()> onCallMessage) : m_OnCallMessage(std::move(onCallMessage)) {}

    void PostCallMessage() override
    {
        // Qt takes ownership of the posted event, and postEvent returns at once, so the callback
        // never runs inside this call.
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(GetInvokerCallEventType())));
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == GetInvokerCallEventType()) {
            if (m_OnCallMessage)
                m_OnCallMessage();
            return true;
        }
        return QObject::event(e);
    }

private:
    std::function<void()> m_OnCallMessage;
};

std::unique_ptr<IInvokerWindow> CreateQtInvokerWindow(std::function<void()> onCallMessage)
{
    return std::make_unique<CQtInvokerWindow>(std::move(onCallMessage));
}

} // namespace

int GetInvokerCallEventType()
{
    // Registered once; Qt grants the hinted number if it is still free and another one otherwise,
    // which is why the type is always read from here.
    static const int type = QEvent::registerEventType(QEvent::User + kInvokerCallMessage);
    return type;
}

void InstallQtInvokerWindows()
{
    GetInvokerCallEventType();
    SetInvokerWindowFactory(&CreateQtInvokerWindow);
}

void UninstallQtInvokerWindows()
{
    SetInvokerWindowFactory(nullptr);
}
