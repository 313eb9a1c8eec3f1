// The file pane's clipboard commands: Copy and Cut put the selection's upload-info block on the
// clipboard with this process's owner mark; Paste drops the clipboard's content into the pane as a
// drop would (panes/file_pane_drop.cpp).
#include "panes/pane_clipboard.h"

#include "uikit/grid_window.h"
#include "uikit/message_box.h"
#include "language/translation.h"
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

bool CFileBrowserDialog::BuildUploadInfo(std::vector<char>& block)
{
    plib::TString tooLong;
    if (MakeUploadInfoBlock(m_PaneId, GetSelectedEntryPaths(), block, &tooLong))
        return true;
    const plib::TString text =
        TrFormat(L"The path is too long to be copied or dragged (more than 259 characters):\r\n%s", tooLong);
    AfxMessageBox(text, MB_ICONERROR | MB_OK);
    return false;
}

namespace {

// The selection's block on the clipboard, marked as this pane's; false when it was refused.
bool PutSelectionOnClipboard(CFileBrowserDialog& pane)
{
    std::vector<char> block;
    if (!pane.BuildUploadInfo(block))
        return false;
    auto* data = new QMimeData;
    data->setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
    PutOwnerToken(*data, pane.m_PaneId);
    // A Copy after a Cut copies: the Cut's data leaves the clipboard.
    pane.m_CutPending = false;
    QGuiApplication::clipboard()->setMimeData(data);
    return true;
}

} // namespace

void CFileBrowserDialog::OnCopy()
{
    PutSelectionOnClipboard(*this);
}

void CFileBrowserDialog::OnCut()
{
    if (PutSelectionOnClipboard(*this))
        m_CutPending = true;
}

void CFileBrowserDialog::OnPaste()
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
    OnDragDropOnCell(block, format, FocusedCell(*this), move, plib::TString());
}

bool CFileBrowserDialog::OnUpdateCopyCut() const
{
    return UI.FileList && !UI.FileList->GetSelectedRowCells().empty();
}

bool CFileBrowserDialog::OnUpdatePaste()
{
    QByteArray block;
    const UINT format = GetDropFormat(QGuiApplication::clipboard()->mimeData(), block);
    return format && OnQueryCanDropOnCell(format, FocusedCell(*this), block, true);
}
