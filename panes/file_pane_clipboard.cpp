// The file pane's clipboard commands: Copy and Cut put the selection's upload-info block on the
// clipboard with this process's owner mark; Paste drops the clipboard's content into the pane as a
// drop would (panes/file_pane_drop.cpp).
#include "panes/pane_clipboard.h"

#include "uikit/grid_window.h"
#include "base/logger.h"
#include "panes/drag_data.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

CExtGridCell* FocusedCell(CFileBrowserDialog& pane)
{
    CExtGridWnd2& grid = *pane.UI.FileList;
    const int row = grid.FocusRowGet();
    const QModelIndex current = grid.GetView()->currentIndex();
    return row >= 0 && current.isValid() ? grid.GridCellGet(current.column(), row) : nullptr;
}

CExtGridCell* PasteTargetCell(CFileBrowserDialog& pane, CExtGridCell* cell)
{
    CExtGridWnd2& grid = *pane.UI.FileList;
    if (!cell || !grid.IsCellSelected(cell))
        return nullptr;
    const WIN32_FIND_DATAW* entry = pane.GetCellData(cell);
    if (!entry || entry->cFileName.empty() || !(entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    const int nameColumn = pane.ColumnOf(L"Name");
    const QModelIndex index = grid.GetModel()->IndexOf(cell->GetRow(), nameColumn);
    return index.isValid() ? grid.GridCellGet(nameColumn, index.row()) : nullptr;
}

bool RunClipboardCommand(CFileBrowserDialog& pane, UINT id)
{
    switch (id) {
    case CFileBrowserDialog::IdCopy:
        if (pane.OnUpdateCopyCut())
            pane.OnCopy();
        return true;
    case CFileBrowserDialog::IdCut:
        if (pane.OnUpdateCopyCut())
            pane.OnCut();
        return true;
    case CFileBrowserDialog::IdPaste:
        if (pane.OnUpdatePaste())
            pane.OnPaste();
        return true;
    case CFileBrowserDialog::IdProperties:
        if (pane.IsLocal())
            pane.OnProperties();
        return true;
    default:
        return false;
    }
}

void CFileBrowserDialog::SetUpClipboardAndDrops()
{
    UI.FileList->m_onContextMenu = [this](CExtGridCell* cell, QPoint& point) { OnCellContextMenu(cell, point); };
    // The pane's menu holds New folder and Paste, which an empty folder reaches no other way: it
    // opens over the empty part of the list and from the keyboard too.
    UI.FileList->m_menuAnywhere = true;
    UI.FileList->m_onBeginDrag = [this](CExtGridCell*) { OnBeginDrag(); };
    // A Cut stays pending while the clipboard holds what this pane put there; another pane's or
    // program's data ends it.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
        if (m_CutPending && ReadOwnerPaneId(QGuiApplication::clipboard()->mimeData()) != m_PaneId)
            m_CutPending = false;
    });
    InstallPaneDropTarget(*this);
}

FileBrowserPtr CFileBrowserDialog::GetBrowserById(std::int64_t id)
{
    if (!GetConnectedBrowsersCallback) {
        plib::LogSoftAssertion("CFileBrowserDialog::GetBrowserById", "GetConnectedBrowsersCallback");
        return nullptr;
    }
    for (const FileBrowserPtr& pane : GetConnectedBrowsersCallback())
        if (pane && pane->m_PaneId == id)
            return pane;
    return id == 0 ? GetLocalBrowser() : nullptr;
}

void CFileBrowserDialog::BuildUploadInfo(std::vector<char>& block)
{
    MakeUploadInfoBlock(m_PaneId, GetSelectedEntryPaths(), block);
}

namespace {

// The selection's block on the clipboard, marked as this pane's.
void PutSelectionOnClipboard(CFileBrowserDialog& pane)
{
    std::vector<char> block;
    pane.BuildUploadInfo(block);
    auto* data = new QMimeData;
    data->setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
    PutOwnerToken(*data, pane.m_PaneId);
    // A Copy after a Cut copies: the Cut's data leaves the clipboard.
    pane.m_CutPending = false;
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

void CFileBrowserDialog::OnCopy()
{
    PutSelectionOnClipboard(*this);
}

void CFileBrowserDialog::OnCut()
{
    PutSelectionOnClipboard(*this);
    m_CutPending = true;
}

void CFileBrowserDialog::OnMenuPaste(const std::wstring& row, const plib::TString& shownFolder)
{
    if (m_Observer)
        m_Observer->OnCommandReceived(IdPaste);
    // The menu was about the folder it showed: another folder now takes nothing of it.
    if (m_CurrentPath != shownFolder)
        return;
    CExtGridCell* target = nullptr;
    if (!row.empty()) {
        const int at = FindEntryRow(row);
        target = at >= 0 ? UI.FileList->GridCellGet(ColumnOf(L"Name"), at) : nullptr;
        if (!target)
            return;   // the row has gone meanwhile: nothing goes elsewhere in its place
    }
    if (OnUpdatePaste(target))
        OnPaste(target);
}

void CFileBrowserDialog::OnPaste()
{
    OnPaste(PasteTargetCell(*this, FocusedCell(*this)));
}

void CFileBrowserDialog::OnPaste(CExtGridCell* target)
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QByteArray block;
    const UINT format = GetDropFormat(data, block);
    if (!format)
        return;
    bool move = false;
    if (const std::optional<std::int64_t> owner = ReadOwnerPaneId(data); owner && GetConnectedBrowsersCallback)
        if (const FileBrowserPtr pane = GetBrowserById(*owner); pane && pane->m_PaneId == *owner)
            move = pane->m_CutPending;
    OnDragDropOnCell(block, format, target, move, plib::TString());
}

bool CFileBrowserDialog::OnUpdateCopyCut() const
{
    return UI.FileList && !UI.FileList->GetSelectedRowCells().empty();
}

bool CFileBrowserDialog::OnUpdatePaste()
{
    return OnUpdatePaste(PasteTargetCell(*this, FocusedCell(*this)));
}

bool CFileBrowserDialog::OnUpdatePaste(CExtGridCell* target)
{
    QByteArray block;
    const UINT format = GetDropFormat(QGuiApplication::clipboard()->mimeData(), block);
    return format && OnQueryCanDropOnCell(format, target, block, true);
}
