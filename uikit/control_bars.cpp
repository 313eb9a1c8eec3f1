/*
 * Implements the bars declared alongside it: the dock bar lets its owner frame veto a close, the
 * menu bar installs itself on its frame, the container keeps its one child covering it on every
 * resize and child polish, and the splitter places itself once over the log window's area.
 */
#include "uikit/control_bars.h"

#include "uikit/profuis_main_frame.h"
#include "uikit/qt_string.h"
#include "base/logger.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QResizeEvent>

// ---- CExtControlBar2 --------------------------------------------------------------------------

CExtControlBar2::CExtControlBar2(const plib::TString& caption, CProfuisMainFrame* owner, UINT id)
    : QDockWidget(ToQString(caption), owner), m_Owner(owner), m_Id(id)
{
    // QMainWindow saves and restores dock widgets by objectName, so each bar's id must be unique
    // among the frame's bars for its saved place to come back.
    setObjectName(QStringLiteral("Bar%1").arg(id));
    setAllowedAreas(Qt::AllDockWidgetAreas);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
}

void CExtControlBar2::closeEvent(QCloseEvent* event)
{
    // m_Owner is a QPointer, so a frame that is already gone reads as null and the close goes
    // ahead; a true answer keeps the bar shown.
    if (m_Owner && m_Owner->OnControlBarClosed(this)) {
        event->ignore();
        return;
    }
    // The base handler accepts the event, which hides the dock widget.
    QDockWidget::closeEvent(event);
}

// ---- CExtUnclosableMenuBar --------------------------------------------------------------------

CExtUnclosableMenuBar::CExtUnclosableMenuBar(QMainWindow* frame) : QMenuBar(frame)
{
    // QMainWindow takes ownership of the bar and replaces any menu bar it had; without a frame the
    // bar stays a plain, parentless QMenuBar.
    if (frame)
        frame->setMenuBar(this);
}

// ---- CChildView2 ------------------------------------------------------------------------------

CChildView2::CChildView2(QWidget* parent) : QWidget(parent) {}

void CChildView2::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The child follows the new size after the base class has handled it.
    FillWithChild();
}

void CChildView2::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    // A child is complete once it is polished; it is laid out then.
    if (event->type() == QEvent::ChildPolished)
        FillWithChild();
}

void CChildView2::FillWithChild()
{
    // Only the first direct child widget is fitted; grandchildren and any later children are left
    // alone, and a view with no child is left as it is.
    auto* child = findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (!child)
        return;
    // rect() is in the view's own coordinates, starting at (0, 0), so the child covers the whole
    // view.
    child->setGeometry(rect());
    child->show();
}

// ---- CExtSplitterWnd2 -------------------------------------------------------------------------

CExtSplitterWnd2::CExtSplitterWnd2() : QSplitter(Qt::Horizontal) {}

bool CExtSplitterWnd2::Create(QWidget* logWindow)
{
    // A null log window returns false before any parenting happens.
    if (!PLIB_SOFT_ASSERT("CExtSplitterWnd2::Create", logWindow))
        return false;
    // Qt hides a widget whose parent changes, which is why show() follows.
    setParent(logWindow);
    // The size is taken once here; nothing in this code follows later resizes of the log window.
    setGeometry(logWindow->rect());
    show();
    return true;
}
