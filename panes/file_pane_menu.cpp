// The file pane's context menu (built in code and trimmed to the selection, the server type and
// the pane's state) and the Properties command of the local pane.
#include "panes/file_browser_dialog.h"

#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "language/translation.h"
#include "base/logger.h"
#include "panes/file_properties_dialog.h"
#include "panes/pane_clipboard.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMenu>
#include <QUrl>

#include <utility>

namespace {

// Command ids of the menus.
enum : UINT {
    IdConnectToNewServer = 99,
    IdOpenUrl = 32818,
};

QAction* FindAction(QMenu& menu, UINT id)
{
    for (QAction* action : menu.actions())
        if (!action->isSeparator() && !action->menu() && action->data().toUInt() == id)
            return action;
    return nullptr;
}

void RemoveAction(QMenu& menu, UINT id)
{
    if (QAction* action = FindAction(menu, id)) {
        menu.removeAction(action);
        action->deleteLater();
    }
}

int PositionOf(QMenu& menu, UINT id)
{
    const QList<QAction*> actions = menu.actions();
    for (int i = 0; i < actions.size(); ++i)
        if (!actions[i]->isSeparator() && !actions[i]->menu() && actions[i]->data().toUInt() == id)
            return i;
    return -1;
}

void SetBold(QAction* action, bool bold)
{
    if (!action)
        return;
    QFont font = action->font();
    font.setBold(bold);
    action->setFont(font);
}

// Runs `command` when the entry is chosen, from the event loop once the menu has done with the
// choice. A command may run a modal window (Execute custom command, Open URL, a question): run at
// once, inside the menu's handling of the click, that window's loop would delete the menu (it goes
// when it closes) while the menu's own code is still under way, and the heap is damaged when the
// window ends.
template <class Command>
void ConnectChosen(QAction* action, QObject* context, Command command)
{
    QObject::connect(action, &QAction::triggered, context, std::move(command), Qt::QueuedConnection);
}

// Runs a command of the main window (its menu action carries the id) as its menu item would.
void RunFrameCommand(QWidget* from, UINT id)
{
    QWidget* top = from->window();
    while (top->parentWidget())
        top = top->parentWidget()->window();
    for (QAction* action : top->findChildren<QAction*>()) {
        if (action->data().toUInt() == id && !action->menu()) {
            action->trigger();
            return;
        }
    }
    plib::LogSoftAssertion("CFileBrowserDialog::OnCellContextMenu", "FrameCommand");
}

} // namespace

std::unique_ptr<QMenu> CFileBrowserDialog::MakeCellContextMenu(CExtGridCell* cell)
{
    CExtGridWnd2& grid = *UI.FileList;
    if (grid.RowCountGet() > 0)
        if (CExtGridCell* first = grid.GridCellGet(m_NameColumn, 0); first && (first->GetStyle() & (1u << 29)))
            return nullptr;

    const std::vector<WIN32_FIND_DATAW> selected = GetSelectedEntries();
    auto menu = std::make_unique<QMenu>(this);
    auto add = [this, &menu](QMenu* to, UINT id, const wchar_t* text) {
        QAction* action = to->addAction(ToQString(Tr(text)));
        action->setData(id);
        ConnectChosen(action, this, [this, id] { OnCommand(id); });
        return action;
    };
    add(menu.get(), IdOpen, L"Open");
    QMenu* upload = nullptr;
    QMenu* reload = nullptr;
    // The commands' keys are the menu's own ("&Download"): the bare words are the transfers window's
    // names of a transfer's type, which a language may word otherwise than the command.
    if (IsLocal())
        upload = menu->addMenu(ToQString(Tr(L"&Upload")));
    else
        add(menu.get(), IdDownload, L"&Download");
    add(menu.get(), IdRename, L"Rename");
    add(menu.get(), IdDelete, L"Delete");
    menu->addSeparator();
    add(menu.get(), IdNewFolder, L"New folder");
    add(menu.get(), IdCopyUrl, L"Copy URL");
    if (!IsLocal())
        add(menu.get(), IdExecuteCommand, L"Execute custom command");
    add(menu.get(), IdCut, L"Cut");
    add(menu.get(), IdCopy, L"Copy");
    // Paste goes where the menu was asked for, whatever row holds the focus when it runs.
    CExtGridCell* pasteTarget = PasteTargetCell(*this, cell);
    {
        const std::wstring row = pasteTarget ? GetCellData(pasteTarget)->cFileName : std::wstring();
        QAction* paste = menu->addAction(ToQString(Tr(L"Paste")));
        paste->setData(UINT(IdPaste));
        ConnectChosen(paste, this, [this, row, shown = m_CurrentPath] { OnMenuPaste(row, shown); });
    }
    if (IsLocal()) {
        add(menu.get(), IdProperties, L"Properties");
    } else {
        reload = menu->addMenu(ToQString(Tr(L"Reload every")));
        const wchar_t* const intervals[] = {L"Disable", L"15 seconds", L"30 seconds", L"1 minute",
                                            L"2 minutes", L"5 minutes", L"15 minutes", L"30 minutes"};
        for (UINT i = 0; i < std::size(intervals); ++i)
            OnUpdateReloadInterval(add(reload, IdReloadDisable + i, intervals[i]));
    }

    if (selected.empty()) {
        // The items above "New folder" act on a selection.
        while (!menu->actions().isEmpty() && PositionOf(*menu, IdCopyUrl) > 0 && PositionOf(*menu, IdNewFolder) > 0) {
            QAction* first = menu->actions().front();
            menu->removeAction(first);
            first->deleteLater();
        }
        RemoveAction(*menu, IdProperties);
    } else if (IsLocal()) {
        int k = 0;
        if (GetConnectedBrowsersCallback) {
            for (const FileBrowserPtr& pane : GetConnectedBrowsersCallback()) {
                if (!pane || pane->IsLocal())
                    continue;
                const UINT id = UploadMenuBase + static_cast<UINT>(k++);
                const plib::TString text = TrFormat(L"%s, into %s", ServerTitle(pane->m_Server), pane->GetCurrentPath());
                QAction* action = upload->addAction(ToQString(text));
                action->setData(id);
                ConnectChosen(action, this, [this, id] { OnCommand(id); });
            }
        }
        if (!upload->isEmpty())
            upload->addSeparator();
        QAction* connectNew = upload->addAction(ToQString(Tr(L"Connect to a new server...")));
        connectNew->setData(IdConnectToNewServer);
        ConnectChosen(connectNew, this, [this] { RunFrameCommand(this, IdOpenUrl); });
        SetBold(FindAction(*menu, IdOpen), true);
    } else {
        if (selected.size() == 1) {
            SetBold(FindAction(*menu, IdOpen), true);
            SetBold(FindAction(*menu, IdDownload), true);
        } else {
            RemoveAction(*menu, IdOpen);
        }
        for (const WIN32_FIND_DATAW& entry : selected) {
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                SetBold(FindAction(*menu, IdDownload), false);
            else
                RemoveAction(*menu, IdOpen);
        }
    }

    if (!CanExecuteCustomCommand())
        RemoveAction(*menu, IdExecuteCommand);
    if (IsLocal() && m_CurrentPath.Length() <= 1)
        for (UINT id : {UINT(IdCopyUrl), UINT(IdNewFolder), UINT(IdRename), UINT(IdDelete), UINT(IdCut)})
            RemoveAction(*menu, id);
    if (!DownloadCallback)
        for (UINT id : {UINT(IdDownload), UINT(IdCopyUrl), UINT(IdCut), UINT(IdCopy)})
            RemoveAction(*menu, id);

    if (QAction* action = FindAction(*menu, IdCut))
        action->setEnabled(OnUpdateCopyCut());
    if (QAction* action = FindAction(*menu, IdCopy))
        action->setEnabled(OnUpdateCopyCut());
    if (QAction* action = FindAction(*menu, IdPaste))
        action->setEnabled(OnUpdatePaste(pasteTarget));
    for (QAction* action : menu->actions())
        if (action->font().bold())
            menu->setDefaultAction(action);
    return menu;
}

void CFileBrowserDialog::OnCellContextMenu(CExtGridCell* cell, const QPoint& screenPoint)
{
    std::unique_ptr<QMenu> menu = MakeCellContextMenu(cell);
    if (!menu || menu->isEmpty())
        return;
    // The chosen command runs after the menu has closed, so it may rebuild the grid.
    QMenu* shown = menu.release();
    connect(shown, &QMenu::aboutToHide, shown, [shown] { shown->deleteLater(); });
    shown->popup(screenPoint);
}

// ---- Properties ---------------------------------------------------------------------------------

void CFileBrowserDialog::OnProperties()
{
    std::vector<plib::TString> paths;
    for (const WIN32_FIND_DATAW& entry : GetSelectedEntries()) {
        plib::TString path = m_CurrentPath + plib::TString(entry.cFileName);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            path += L"/";
        paths.push_back(path);
    }
    if (paths.empty())
        return;
    const QPointer<CFileBrowserDialog> self(this);
    auto ownDialog = [self, paths] {
        if (self)
            ShowFilePropertiesDialog(self, paths);
    };

    // The desktop's file manager shows its own properties window when it offers one on the
    // session bus; otherwise, or when it answers with an error, our small window shows the files.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        ownDialog();
        return;
    }
    QStringList uris;
    for (const plib::TString& path : paths)
        uris << QUrl::fromLocalFile(ToQString(path)).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItemProperties"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, ownDialog] {
        watcher->deleteLater();
        if (watcher->isError()) {
            GetApplicationLogger()->Write(2, L"File manager properties: " +
                                                 FromQString(watcher->error().message()));
            ownDialog();
        }
    });
}
