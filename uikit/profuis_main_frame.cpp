#include "uikit/profuis_main_frame.h"

#include "uikit/control_bars.h"
#include "uikit/profuis_dialog.h"
#include "base/logger.h"

CProfuisMainFrame::CProfuisMainFrame(QWidget* parent) : QMainWindow(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setDockOptions(dockOptions() | QMainWindow::AllowNestedDocks);
}

CProfuisMainFrame::~CProfuisMainFrame()
{
    ProfuisDialogNs::CProfUISDlg::ReleaseKeptDialogs(this);
}

bool CProfuisMainFrame::OnControlBarClosed(CExtControlBar2* /*bar*/)
{
    return false;
}

void CProfuisMainFrame::RemovePanel(CExtControlBar2* bar, CProfuisMainFrame* FrameThis)
{
    if (!PLIB_SOFT_ASSERT("CProfuisMainFrame::RemovePanel", FrameThis) || !bar)
        return;
    const QList<QDockWidget*> partners = FrameThis->tabifiedDockWidgets(bar);
    // QMainWindow keeps the place of a removed bar by its object name (so that a bar of that name
    // could return there); without the name the saved layout no longer mentions it.
    bar->setObjectName(QString());
    FrameThis->removeDockWidget(bar);
    if (!partners.isEmpty())
        partners.front()->raise();
    bar->hide();
    bar->setParent(nullptr);
    bar->deleteLater();
}
