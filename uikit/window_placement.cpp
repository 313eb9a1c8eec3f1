#include "uikit/window_placement.h"

#include <QApplication>
#include <QDockWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

bool IsShownWindow(const QWidget* widget)
{
    return widget && widget->isVisible() && !widget->isMinimized() && widget->windowType() != Qt::ToolTip &&
           widget->windowType() != Qt::SplashScreen;
}

} // namespace

// The window that `window` stands over: its Qt parent's window, else the window it was made
// transient for (a window kept without a Qt parent); null for none.
QWidget* WindowAbove(const QWidget* window)
{
    if (QWidget* parent = window->parentWidget())
        return parent->window();
    const QWindow* handle = window->windowHandle();
    const QWindow* above = handle ? handle->transientParent() : nullptr;
    QWidget* widget = above ? QWidget::find(above->winId()) : nullptr;
    return widget ? widget->window() : nullptr;
}

QWidget* FindShownOwnerWindow(QWidget* owner)
{
    if (!owner)
        return nullptr;
    int depth = 0;
    for (QWidget* window = owner->window(); window && depth < 32; window = WindowAbove(window), ++depth)
        if (IsShownWindow(window))
            return window;
    if (QWidget* active = QApplication::activeWindow(); IsShownWindow(active))
        return active;
    return FindShownMainWindow();
}

QWidget* FindShownMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget) && widget->isVisible())
            return widget;
    return nullptr;
}

QWidget* PlaceOverOwner(QWidget& window, QWidget* owner, bool centre)
{
    QWidget* ownerWindow = FindShownOwnerWindow(owner);
    if (!ownerWindow || ownerWindow == &window || !window.isWindow())
        return nullptr;
    // Only a dialog's window names its owner to the window manager (WM_TRANSIENT_FOR).
    if (window.windowType() == Qt::Window && !window.isVisible())
        window.setWindowFlags((window.windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    window.winId();   // the native window, so that it can have an owner before it is mapped
    if (QWindow* handle = window.windowHandle())
        handle->setTransientParent(ownerWindow->windowHandle());
    if (centre) {
        const QRect ownerFrame = ownerWindow->frameGeometry();
        const QMargins margins = ExpectedFrameMargins(window);
        QRect frame(QPoint(0, 0), window.size().grownBy(margins));
        frame.moveCenter(ownerFrame.center());
        frame = KeepOnScreen(frame, ownerFrame.center());
        // The window's own area, which the window manager then frames.
        window.setGeometry(QRect(frame.topLeft() + QPoint(margins.left(), margins.top()), window.size()));
    }
    return ownerWindow;
}

QRect KeepOnScreen(const QRect& rect, const QPoint& anchor)
{
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return rect;
    const QRect area = screen->availableGeometry();
    QRect kept = rect;
    if (kept.right() > area.right())
        kept.moveRight(area.right());
    if (kept.bottom() > area.bottom())
        kept.moveBottom(area.bottom());
    if (kept.left() < area.left())
        kept.moveLeft(area.left());
    if (kept.top() < area.top())
        kept.moveTop(area.top());
    return kept;
}

QMargins ExpectedFrameMargins(const QWidget& window)
{
    if (window.windowFlags() & Qt::FramelessWindowHint)
        return QMargins();
    // The platform knows a window's frame once the window manager has framed it (some platforms
    // know it from the start).
    if (const QWindow* handle = window.windowHandle()) {
        const QMargins own = handle->frameMargins();
        if (!own.isNull())
            return own;
    }
    const QWidget* main = FindShownMainWindow();
    const QWindow* mainHandle = main && main != &window ? main->windowHandle() : nullptr;
    return mainHandle ? mainHandle->frameMargins() : QMargins();
}

void MoveOntoScreen(QWidget& window, const QPoint& frameTopLeft, const QPoint& anchor)
{
    const QMargins margins = ExpectedFrameMargins(window);
    const QRect frame = KeepOnScreen(QRect(frameTopLeft, window.size().grownBy(margins)), anchor);
    // The window's own area, which the window manager then frames.
    window.setGeometry(QRect(frame.topLeft() + QPoint(margins.left(), margins.top()), window.size()));
}

void BringControlToFront(QWidget& control)
{
    bool changed = false;
    for (QWidget* widget = &control; widget; widget = widget->parentWidget()) {
        if (auto* bar = qobject_cast<QDockWidget*>(widget)) {
            if (bar->isHidden()) {
                bar->show();
                changed = true;
            }
            // A bar that is a tab behind another stays "visible", out of its window's area; raising
            // it makes it the front tab.
            if (bar->visibleRegion().isEmpty() && bar->window()->isVisible()) {
                bar->raise();
                changed = true;
            }
        }
        if (widget->isWindow())
            break;
    }
    if (!changed)
        return;
    if (QLayout* layout = control.window()->layout())
        layout->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

namespace {

// Watches the application's clicks and activations for the windows that its window disabled.
class CFrontKeeper : public QObject {
public:
    explicit CFrontKeeper(QWidget& window) : QObject(&window), m_Window(&window) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::NonClientAreaMouseButtonPress &&
            type != QEvent::WindowActivate)
            return false;
        QWidget* target = nullptr;
        if (auto* widget = qobject_cast<QWidget*>(watched))
            target = widget->window();
        else if (auto* handle = qobject_cast<QWindow*>(watched))
            target = QWidget::find(handle->winId());
        if (!target || m_Pending || !Disables(target->window()))
            return false;
        // After the window manager's own answer to the click (it raises the clicked window).
        m_Pending = true;
        QTimer::singleShot(0, this, [this] {
            m_Pending = false;
            if (!m_Window || !m_Window->isVisible())
                return;
            m_Window->raise();
            m_Window->activateWindow();
        });
        return false;
    }

private:
    // True for a disabled window of ours that the window stands over: the window it serves, or a
    // window (a floating bar) of that one.
    bool Disables(QWidget* target) const
    {
        if (!m_Window || target == m_Window || target->isEnabled() || !m_Window->isVisible() || !m_Window->isEnabled())
            return false;
        const QWidget* served = WindowAbove(m_Window);
        int depth = 0;
        for (QWidget* window = target; window && depth < 32; window = WindowAbove(window), ++depth)
            if (window == served)
                return true;
        return false;
    }

    QPointer<QWidget> m_Window;
    bool m_Pending = false;
};

} // namespace

void KeepInFrontOfDisabledWindows(QWidget& window)
{
    new CFrontKeeper(window);
}
