#include "uikit/window_placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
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
        // The window's frame is taken to be as thick as the owner's, which the same window
        // manager drew.
        const QRect ownerFrame = ownerWindow->frameGeometry();
        const QSize decoration = ownerFrame.size() - ownerWindow->size();
        const QPoint clientOffset = ownerWindow->geometry().topLeft() - ownerFrame.topLeft();
        QRect frame(QPoint(0, 0), window.size() + decoration);
        frame.moveCenter(ownerFrame.center());
        frame = KeepOnScreen(frame, ownerFrame.center());
        // The window's own area, which the window manager then frames.
        window.setGeometry(QRect(frame.topLeft() + clientOffset, window.size()));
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
