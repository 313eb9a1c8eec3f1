#include "uikit/splash.h"

#include "uikit/kit_resources.h"

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

QMainWindow* FindApplicationMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* frame = qobject_cast<QMainWindow*>(widget);
        if (frame && frame->isVisible())
            return frame;
    }
    return nullptr;
}

} // namespace

// ---- CSplashWnd -------------------------------------------------------------------------------

CSplashWnd::CSplashWnd(UINT imageId)
    : QSplashScreen(QPixmap(GetPngResourcePath(imageId)),
                    Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setCursor(Qt::WaitCursor);
}

CSplashWnd::~CSplashWnd()
{
    if (QMainWindow* frame = FindApplicationMainWindow()) {
        frame->raise();
        frame->activateWindow();
        // A question already open (the first-start question) stays above the window it belongs
        // to: without a window manager nothing else would put it back on top.
        if (QWidget* question = QApplication::activeModalWidget()) {
            question->raise();
            question->activateWindow();
        }
    }
}

// QSplashScreen hides on a click; this one is dragged instead. The window manager moves it where
// it can (a system move), else the window follows the mouse itself.
void CSplashWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    m_Dragging = true;
    m_DragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void CSplashWnd::mouseMoveEvent(QMouseEvent* event)
{
    if (m_Dragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_DragOffset);
}

void CSplashWnd::mouseReleaseEvent(QMouseEvent* /*event*/)
{
    m_Dragging = false;
}

// ---- CSplashThread ----------------------------------------------------------------------------

CSplashThread::CSplashThread() : m_Window(new CSplashWnd(kImageId))
{
    m_Window->show();
    m_Shown.start();
}

CSplashThread::~CSplashThread()
{
    delete m_Window.data();
}

void CSplashThread::CanClose()
{
    if (!m_Window)
        return;
    const qint64 remaining = std::max<qint64>(0, kMinimumShowMs - m_Shown.elapsed());
    QTimer::singleShot(static_cast<int>(remaining), m_Window.data(), &QWidget::close);
}

bool CSplashThread::IsShown() const
{
    return m_Window && m_Window->isVisible();
}
