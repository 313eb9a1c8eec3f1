#include "app/shared_width_resize.h"
#include "uikit/gui_thread_call.h"

#include <QDockWidget>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cmath>

CSharedWidthResize::CSharedWidthResize(QMainWindow* window, std::function<QDockWidget*()> bar)
    : QObject(window), m_Window(window), m_Bar(std::move(bar))
{
    window->installEventFilter(this);
    if (QWidget* central = window->centralWidget())
        central->installEventFilter(this);
}

QDockWidget* CSharedWidthResize::SharingBar() const
{
    QDockWidget* bar = m_Bar ? m_Bar() : nullptr;
    if (!bar || bar->isFloating() || !bar->isVisible())
        return nullptr;
    const Qt::DockWidgetArea area = m_Window->dockWidgetArea(bar);
    return area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea ? bar : nullptr;
}

void CSharedWidthResize::MeasureShare()
{
    QWidget* central = m_Window->centralWidget();
    QDockWidget* bar = SharingBar();
    m_Share = central && bar && central->width() + bar->width() > 0
                  ? static_cast<double>(bar->width()) / (central->width() + bar->width())
                  : 0.0;
}

void CSharedWidthResize::ApplyShare()
{
    m_ApplyPending = false;
    m_WindowWidth = m_Window->width();
    QWidget* central = m_Window->centralWidget();
    QDockWidget* bar = SharingBar();
    if (!central || !bar || m_Share <= 0.0)
        return;
    const int wanted = static_cast<int>(std::lround((central->width() + bar->width()) * m_Share));
    if (wanted != bar->width())
        m_Window->resizeDocks({bar}, {wanted}, Qt::Horizontal);
}

bool CSharedWidthResize::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Resize || (watched != m_Window && watched != m_Window->centralWidget()))
        return false;
    if (m_Window->width() != m_WindowWidth) {
        // The window's width changed (its layout may have given the change to the central widget
        // already): the bar gets its share once the layout has run.
        if (!m_ApplyPending) {
            m_ApplyPending = true;
            PostToGui(QPointer<CSharedWidthResize>(this), [](CSharedWidthResize& share) { share.ApplyShare(); });
        }
    } else if (!m_ApplyPending) {
        // Same window width: a separator was moved or a bar came or went; that is the share now.
        MeasureShare();
        // A bar that comes in the same step may be shown or docked only after this resize of the
        // central widget (a bar whose place the saved layout kept takes it without another one):
        // measured again once the step is done.
        if (!m_MeasurePending) {
            m_MeasurePending = true;
            PostToGui(QPointer<CSharedWidthResize>(this), [](CSharedWidthResize& share) {
                share.m_MeasurePending = false;
                if (!share.m_ApplyPending && share.m_Window->width() == share.m_WindowWidth)
                    share.MeasureShare();
            });
        }
    }
    return false;
}
