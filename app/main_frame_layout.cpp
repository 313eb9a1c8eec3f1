// The main window's layout: the docking bars, their reset to the default layout, the bars' state
// and the window's placement in the registry store, and the layout file read at creation and
// written at the close.
#include "app/main_frame.h"

#include "app/ui_layout.h"
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "base/registry.h"
#include "base/xml_document.h"
#include "transfers/file_transfer_dialog.h"
#include "language/translation.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "uikit/widget_ptr.h"

#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// The registry value as bytes; empty when it is missing or unreadable.
QByteArray ReadRegistryBytes(const wchar_t* valueName)
{
    DWORD size = 0;
    if (!plib::Registry::QueryValue(valueName, CMainFrame::kBarStateKey, nullptr, nullptr, &size) || size == 0)
        return {};
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (!plib::Registry::QueryValue(valueName, CMainFrame::kBarStateKey, nullptr, data.data(), &size))
        return {};
    const QString text = ToQString(plib::TString(std::wstring(data.data())));
    return QByteArray::fromBase64(text.toLatin1());
}

bool WriteRegistryBytes(const wchar_t* valueName, const QByteArray& bytes)
{
    return plib::Registry::SetString(CMainFrame::kBarStateKey, valueName,
                                     FromQString(QString::fromLatin1(bytes.toBase64())));
}

} // namespace

// ---- Layout file ----------------------------------------------------------------------------------

void CMainFrame::LoadUiLayoutAtCreation()
{
    {
        // A write that a kill or a crash cut short left its temporary file beside the layout file.
        // Another run of the client writes the file under its lock: its temporary file is not left
        // over. Without the lock nobody can tell, and nothing is removed (nor written, see
        // CTransferListSave).
        const plib::persisted_detail::CFileLock writing(GetUiLayoutPath(),
                                                        plib::persisted_detail::CFileLock::kCallerDecides);
        if (writing.IsLocked() || writing.GetError() == ENOENT)
            plib::RemoveAtomicWriteLeftovers(GetUiLayoutPath());
    }
    LoadUiLayout(GetUiLayoutPath(), *this, &m_LayoutReplaceable);
    // The transfers window's records are read by its loader, from the file the layout handed it.
    UI.Transfers->StartLoader();
    // From here the queue is also written while the program runs (once the loader has read it).
    if (m_LayoutReplaceable)
        m_LayoutSaver = std::make_unique<CUiLayoutSaver>(*this, GetUiLayoutPath(), L"Root", Hooks().WriteLayoutFile);
    TellUnreadableStores();
}

void CMainFrame::TellUnreadableStores()
{
    // The files this run changes as it goes (the list and the layout, the bars and the window's
    // place): one that is there but cannot be read is never written over, so its changes are lost
    // at the close. The user hears it once, now.
    std::vector<plib::TString> unreadable;
    for (const plib::TString& path : {GetUiLayoutPath(), plib::Registry::GetStoreFile()}) {
        struct stat info {};
        if (!plib::MayWriteOver(path))
            unreadable.push_back(path + L" (" + plib::GetErrorText() + L")");
        else if (::lstat(path.ToAnsi().c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            // A folder at a store's name holds no store and keeps the close from writing one: said
            // like an unreadable one. (A link, FIFO or device there is replaced by the run's file.)
            unreadable.push_back(path + L" (" + plib::GetErrorText(EISDIR) + L")");
    }
    if (unreadable.empty())
        return;
    m_UnreadableStores = TrFormat(L"These files cannot be read, so the changes of this run to them will not be saved:\n%s",
                                  plib::JoinStrings(unreadable, L"\n"));
}

void CMainFrame::ShowUnreadableStores()
{
    // Once the window is shown: a message during the creation would wait behind the splash screen.
    if (m_UnreadableStores.IsEmpty())
        return;
    const plib::TString text = m_UnreadableStores;
    m_UnreadableStores = plib::TString();
    AfxMessageBox(text, MB_OK | MB_ICONWARNING);
}

void CMainFrame::SaveUiLayoutAtClose()
{
    // Jobs first: a job that completes while its connection is being stopped is saved complete.
    if (UI.Transfers && !UI.Transfers->StopTransfersForClose(30000, this))
        GetApplicationLogger()->Write(4, L"Transfers were still ending when the list was saved");
    // A write of the running window still under way would land after this one with an older list:
    // this write waits for it, however long it takes.
    if (m_LayoutSaver && !m_LayoutSaver->Stop(Hooks().LayoutWriteWaitMs)) {
        GetApplicationLogger()->Write(4, L"The layout file was still being written after " +
                                             plib::TString(std::to_wstring(Hooks().LayoutWriteWaitMs)) +
                                             L" ms; the list is saved once that write has ended");
        m_LayoutSaver->Stop(-1);
    }
    // A damaged file the loader keeps aside is replaced only once its copy is kept.
    if (m_LayoutReplaceable && UI.Transfers && !UI.Transfers->WasDamagedFileKept(60000))
        m_LayoutReplaceable = false;
    if (!m_LayoutReplaceable) {
        GetApplicationLogger()->Write(4, L"The layout file " + GetUiLayoutPath() +
                                             L" was not read whole and no copy of it could be kept; it is not replaced and the list is not saved");
        return;
    }
    // The saver's worker writes it, the window answering meanwhile; a window without a saver (its
    // file was not read at its creation) writes it here.
    if (m_LayoutSaver) {
        m_LayoutSaver->WriteAtClose(this, Hooks().WriteLayoutFile);
        return;
    }
    SaveUiLayout(*this, GetUiLayoutPath(), L"Root", Hooks().WriteLayoutFile);
}

// ---- Bars and layout ------------------------------------------------------------------------------

std::shared_ptr<CExtControlBar2> CMainFrame::CreateDockBar(const plib::TString& title, UINT id, int defaultWidth)
{
    auto bar = MakeWidgetPtr(new CExtControlBar2(title, this, id));
    bar->setProperty("DefaultWidth", defaultWidth);
    bar->setAllowedAreas(Qt::AllDockWidgetAreas);
    // The keys act in a floating bar's window too.
    for (QAction* action : m_Accelerators)
        bar->addAction(action);
    // A bar that floats for the first time after a reset gets the floating size.
    connect(bar.get(), &QDockWidget::topLevelChanged, bar.get(), [bar = bar.get()](bool floating) {
        if (floating && bar->property("ResetFloatingSize").toBool()) {
            bar->setProperty("ResetFloatingSize", false);
            bar->resize(kFloatingSize, kFloatingSize);
        }
    });
    return bar;
}

void CMainFrame::ResetBarSizes(CExtControlBar2* bar)
{
    bar->setProperty("ResetFloatingSize", true);
    bar->setProperty("ResetDockSize", true);
}

void CMainFrame::ResetBarAndDock(CExtControlBar2* bar, Qt::DockWidgetArea side, CExtControlBar2* partner)
{
    if (!bar)
        return;
    ResetBarSizes(bar);
    if (bar->isFloating())
        bar->setFloating(false);
    if (dockWidgetArea(bar) != side)
        addDockWidget(side, bar);
    else if (!partner)
        addDockWidget(side, bar);
    bar->show();
    if (partner && partner != bar) {
        partner->show();
        tabifyDockWidget(bar, partner);
    }
}

void CMainFrame::ApplyDockSizes()
{
    QList<QDockWidget*> across;   // docked left or right: their widths
    QList<int> widths;
    QList<QDockWidget*> along;    // docked top or bottom: their heights
    QList<int> heights;
    for (const auto& bar : UI.Bars) {
        if (!bar || bar->isFloating() || bar->isHidden() || !bar->property("ResetDockSize").toBool())
            continue;
        bar->setProperty("ResetDockSize", false);
        const Qt::DockWidgetArea area = dockWidgetArea(bar.get());
        if (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea) {
            across.push_back(bar.get());
            widths.push_back(bar->property("DefaultWidth").toInt());
        } else if (area == Qt::TopDockWidgetArea || area == Qt::BottomDockWidgetArea) {
            along.push_back(bar.get());
            heights.push_back(kDockBarWidth);
        }
    }
    if (!across.isEmpty())
        resizeDocks(across, widths, Qt::Horizontal);
    if (!along.isEmpty())
        resizeDocks(along, heights, Qt::Vertical);
}

void CMainFrame::OnResetLayout()
{
    if (UI.Bars.size() < 4)
        return;
    CExtControlBar2* serverManager = UI.Bars[0].get();
    CExtControlBar2* transfers = UI.Bars[1].get();
    CExtControlBar2* quickConnect = UI.Bars[2].get();
    CExtControlBar2* logWindow = UI.Bars[3].get();

    ResetBarAndDock(quickConnect, Qt::LeftDockWidgetArea, nullptr);
    ResetBarAndDock(serverManager, Qt::LeftDockWidgetArea, quickConnect);
    ResetBarAndDock(logWindow, Qt::BottomDockWidgetArea, nullptr);
    ResetBarAndDock(transfers, Qt::BottomDockWidgetArea, logWindow);

    // The connection bars, tabbed together on the right.
    const auto first = std::find(UI.Bars.begin(), UI.Bars.end(), UI.FirstConnectionBar);
    if (first != UI.Bars.end()) {
        for (auto bar = first; bar != UI.Bars.end(); ++bar)
            ResetBarAndDock(bar->get(), Qt::RightDockWidgetArea, nullptr);
        for (auto bar = std::next(first); bar != UI.Bars.end(); ++bar)
            ResetBarAndDock(first->get(), Qt::RightDockWidgetArea, bar->get());
        (*first)->raise();
    }
    serverManager->raise();
    transfers->raise();
    ApplyDockSizes();
    UpdateAllCommandUI();
    GetApplicationLogger()->Write(3, L"GUI layout has been reset");
}

bool CMainFrame::LoadBarState(const plib::TString& programPath)
{
    const QByteArray state = ReadRegistryBytes(kBarStateValue);
    const QByteArray placement = ReadRegistryBytes(kWindowPlacementValue);
    if (!state.isEmpty() && restoreState(state)) {
        m_RestoredBarState = state;
        m_WindowPlacement = placement;
        if (!placement.isEmpty())
            restoreGeometry(placement);
        return true;
    }
    GetApplicationLogger()->Write(2, L"The saved UI state could not be loaded; it is deleted and the program restarts");
    // The store is kept aside before the damaged state goes from it.
    const bool kept = plib::KeepBrokenCopy(plib::Registry::GetStoreFile(), L"the saved docking state could not be loaded");
    if (kept && Hooks().DeleteSavedState && Hooks().DeleteSavedState()) {
        if (Hooks().Restart)
            Hooks().Restart(programPath);
        return false;
    }
    // Restarting would find the same state again, and again: reset the layout in this process.
    GetApplicationLogger()->Write(4, L"The saved UI state could not be deleted; resetting the layout instead of restarting");
    OnResetLayout();
    return false;
}

bool CMainFrame::SaveBarState()
{
    const bool state = WriteRegistryBytes(kBarStateValue, saveState());
    const bool placement = WriteRegistryBytes(kWindowPlacementValue, saveGeometry());
    return state && placement;
}
