// Drops on the file pane's grid: entries dragged from another pane (the private upload-info
// format) and files from other programs (a uri-list). While a drag moves over the grid the pane
// decides at the cursor whether it would take the drop and focuses the folder row under it; a drop
// (or a Paste) copies local entries into a local folder, downloads from a connection pane into the
// local pane, or uploads from the local file system into a connection pane.
#include "panes/pane_clipboard.h"

#include "uikit/grid_window.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "panes/drag_data.h"
#include "panes/local_copy_thread.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include <cstdlib>

namespace {

bool IsFolder(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

plib::TString WithoutTrailingSlashes(plib::TString path)
{
    while (path.Length() > 1 && path[path.Length() - 1] == L'/')
        path.Erase(path.Length() - 1);
    return path;
}

// The folder entry of a cell in the name column, or null.
const WIN32_FIND_DATAW* FolderUnder(CFileBrowserDialog& pane, CExtGridCell* cell)
{
    if (!cell || cell->GetColumn() != pane.ColumnOf(L"Name"))
        return nullptr;
    const WIN32_FIND_DATAW* entry = pane.GetCellData(cell);
    return entry && !entry->cFileName.empty() && IsFolder(*entry) ? entry : nullptr;
}

// Where a drop on `cell` goes: the target folder (else the pane's current folder), into the
// folder row under the cursor when there is one; normalised, ending with '/'.
plib::TString DropDestination(CFileBrowserDialog& pane, CExtGridCell* cell, const plib::TString& targetFolder)
{
    plib::TString destination = targetFolder.IsEmpty() ? pane.GetCurrentPath() : targetFolder;
    if (const WIN32_FIND_DATAW* folder = FolderUnder(pane, cell))
        destination = destination + L"/" + plib::TString(folder->cFileName) + L"/";
    const plib::TString folder = WithoutTrailingSlashes(NormalizePath(destination, L"/"));
    return folder.IsEmpty() || folder == L"/" ? folder : folder + L"/";
}

// A local path with its links resolved when it exists, else as written (normalised, no trailing '/').
plib::TString CanonicalLocalPath(const plib::TString& path)
{
    const plib::TString normal = WithoutTrailingSlashes(NormalizePath(path, L"/"));
    if (char* real = ::realpath(normal.ToUtf8().c_str(), nullptr)) {
        const plib::TString resolved = plib::TString::FromUtf8(real);
        std::free(real);
        return resolved;
    }
    return normal;
}

// A local folder copied into itself or one of its own sub-folders would never end.
bool CopiesFolderIntoItself(const std::vector<WIN32_FIND_DATAW>& entries, const plib::TString& destination)
{
    const plib::TString target = CanonicalLocalPath(destination);
    for (const WIN32_FIND_DATAW& entry : entries) {
        if (!IsFolder(entry))
            continue;
        const plib::TString source = CanonicalLocalPath(plib::TString(entry.cFileName));
        if (target == source || (target.Length() > source.Length() && target.Substr(0, source.Length()) == source &&
                                 (source == L"/" || target[source.Length()] == L'/')))
            return true;
    }
    return false;
}

// Keeps a pane on the folder it showed when the drop began: a listing that ended meanwhile (a
// question asked during the drop lets reports arrive) is undone when the guard goes.
class CListingGuard {
public:
    CListingGuard(CFileBrowserDialog& pane, bool byFolderChange)
        : m_Pane(&pane), m_Folder(pane.GetCurrentPath()), m_ByFolderChange(byFolderChange)
    {
    }
    ~CListingGuard()
    {
        if (!m_Pane || m_Pane->GetCurrentPath() == m_Folder)
            return;
        if (m_ByFolderChange)
            m_Pane->ChangeDirectory(true, plib::TString(), m_Folder);
        else if (m_Pane->m_Client)
            m_Pane->m_Client->PostCall(&Ftp::IClient::ListFiles, m_Folder, std::vector<WIN32_FIND_DATAW>());
    }
    CListingGuard(const CListingGuard&) = delete;
    CListingGuard& operator=(const CListingGuard&) = delete;

private:
    QPointer<CFileBrowserDialog> m_Pane;
    const plib::TString m_Folder;
    const bool m_ByFolderChange;
};

// The grid's drop target: it filters the drag events of the grid's viewport.
class CPaneDropTarget : public QObject {
public:
    explicit CPaneDropTarget(CFileBrowserDialog& pane) : QObject(&pane), m_Pane(pane) {}

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* enter = static_cast<QDragEnterEvent*>(event);
            m_Format = GetDropFormat(enter->mimeData(), m_Data);
            if (!m_Format) {
                enter->ignore();
                return true;
            }
            // Taken as a drag of ours: the moves that follow decide per place.
            enter->accept();
            enter->setDropAction(Effect(*enter));
            return true;
        }
        case QEvent::DragMove: {
            auto* move = static_cast<QDragMoveEvent*>(event);
            const Qt::DropAction effect = m_Format ? Effect(*move) : Qt::IgnoreAction;
            move->setDropAction(effect);
            move->setAccepted(effect != Qt::IgnoreAction);
            return true;
        }
        case QEvent::DragLeave:
            m_Format = 0;
            m_Data.clear();
            event->accept();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            m_Format = GetDropFormat(drop->mimeData(), m_Data);
            Qt::DropAction effect = m_Format ? Effect(*drop) : Qt::IgnoreAction;
            if (effect != Qt::IgnoreAction &&
                !m_Pane.OnDragDropOnCell(m_Data, m_Format, CellAt(*drop), false, plib::TString()))
                effect = Qt::IgnoreAction;
            drop->setDropAction(effect);
            drop->setAccepted(effect != Qt::IgnoreAction);
            m_Format = 0;
            m_Data.clear();
            return true;
        }
        default:
            return false;
        }
    }

private:
    CExtGridCell* CellAt(const QDropEvent& event) const
    {
        QWidget* viewport = m_Pane.UI.FileList->viewport();
        return m_Pane.UI.FileList->CellFromScreenPoint(viewport->mapToGlobal(event.position().toPoint()));
    }

    // The effect by the keys held and what the source allows; a link is never taken.
    Qt::DropAction Effect(const QDropEvent& event) const
    {
        const Qt::KeyboardModifiers keys = event.modifiers();
        const Qt::DropActions allowed = event.possibleActions();
        const bool control = keys & Qt::ControlModifier;
        const bool shift = keys & Qt::ShiftModifier;
        Qt::DropAction effect = Qt::IgnoreAction;
        if (control && shift)
            effect = Qt::IgnoreAction;
        else if (control)
            effect = allowed & Qt::CopyAction ? Qt::CopyAction : Qt::IgnoreAction;
        else if (shift)
            effect = allowed & Qt::MoveAction ? Qt::MoveAction : Qt::IgnoreAction;
        else if (allowed & Qt::MoveAction)
            effect = Qt::MoveAction;
        else if (allowed & Qt::CopyAction)
            effect = Qt::CopyAction;
        // Another program is only ever told Copy: a Move would let it delete its files before
        // the upload has even started (the panes never delete what was dropped themselves).
        const bool fromThisProcess = event.source() || ReadOwnerPaneId(event.mimeData()).has_value();
        if (effect == Qt::MoveAction && !fromThisProcess)
            effect = allowed & Qt::CopyAction ? Qt::CopyAction : Qt::IgnoreAction;
        if (effect != Qt::IgnoreAction && !m_Pane.OnQueryCanDropOnCell(m_Format, CellAt(event), m_Data, false))
            effect = Qt::IgnoreAction;
        return effect;
    }

    CFileBrowserDialog& m_Pane;
    UINT m_Format = 0;
    QByteArray m_Data;
};

} // namespace

void InstallPaneDropTarget(CFileBrowserDialog& pane)
{
    CExtGridWnd2& grid = *pane.UI.FileList;
    grid.setAcceptDrops(true);
    grid.viewport()->setAcceptDrops(true);
    grid.viewport()->installEventFilter(new CPaneDropTarget(pane));
}

CDropDecision DecideDrop(CFileBrowserDialog& pane, const QByteArray& data, UINT format, CExtGridCell* cell,
                         const plib::TString& targetFolder)
{
    CDropDecision decision;
    std::int64_t id = 0;
    if (!GetFilesFromClipboard(format, data.constData(), static_cast<std::size_t>(data.size()), decision.Entries, id))
        return decision;
    decision.Source = pane.GetBrowserById(id);
    decision.Destination = DropDestination(pane, cell, targetFolder);
    if (!decision.Source) {
        plib::LogSoftAssertion("CFileBrowserDialog::OnDragDropOnCell", "BrowserDroppedFrom");
        return decision;
    }
    if (decision.Source.get() == &pane) {
        if (pane.IsLocal() && !CopiesFolderIntoItself(decision.Entries, decision.Destination))
            decision.Action = CDropDecision::CopyLocal;
    } else if (pane.IsLocal()) {
        if (!decision.Source->IsLocal())
            decision.Action = CDropDecision::Download;
    } else if (decision.Source->IsLocal()) {
        decision.Action = CDropDecision::Upload;
    } else {
        plib::LogSoftAssertion("CFileBrowserDialog::OnDragDropOnCell", "BrowserDroppedFrom->m_Server.IsLocal()");
    }
    return decision;
}

bool CFileBrowserDialog::OnQueryCanDropOnCell(UINT format, CExtGridCell* cell, const QByteArray& data, bool paste)
{
    FileBrowserPtr source;
    if (format == kUploadInfoFormat) {
        std::vector<WIN32_FIND_DATAW> entries;
        std::int64_t id = 0;
        if (!GetFilesFromClipboard(format, data.constData(), static_cast<std::size_t>(data.size()), entries, id))
            return false;
        source = GetBrowserById(id);
        if (!source) {
            plib::LogSoftAssertion("CFileBrowserDialog::OnQueryCanDropOnCell", "BrowserDroppedFrom");
            return false;
        }
        if (!IsLocal() && !source->IsLocal())
            return false;
        if (source.get() == this && CopiesFolderIntoItself(entries, DropDestination(*this, cell, plib::TString())))
            return false;
    } else if (format == CF_HDROP) {
        // Checked here already, so that the cursor shows a list that the drop would refuse.
        std::vector<WIN32_FIND_DATAW> entries;
        std::int64_t id = 0;
        if (!GetFilesFromClipboard(format, data.constData(), static_cast<std::size_t>(data.size()), entries, id))
            return false;
    } else {
        return false;
    }
    const bool otherPane = source.get() != this;
    if (!cell)
        return otherPane;
    if (!GetCellData(cell) || GetCellData(cell)->cFileName.empty())
        return true;
    if (paste)
        return true;
    CExtGridWnd2& grid = *UI.FileList;
    if (FolderUnder(*this, cell)) {
        // The folder under the cursor shows as the drop place.
        if (!grid.IsCellSelected(cell)) {
            grid.SelectRowOfCell(cell);
            grid.FocusCell(cell);
        }
        return true;
    }
    grid.GetView()->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    return otherPane;
}

bool CFileBrowserDialog::OnDragDropOnCell(const QByteArray& data, UINT format, CExtGridCell* cell, bool move,
                                          const plib::TString& targetFolder)
{
    if (!OnQueryCanDropOnCell(format, cell, data, false))
        return false;
    const CDropDecision decision = DecideDrop(*this, data, format, cell, targetFolder);
    CListingGuard guard(*this, true);
    switch (decision.Action) {
    case CDropDecision::Refuse:
        return false;
    case CDropDecision::CopyLocal: {
        std::vector<plib::TString> sources;
        for (const WIN32_FIND_DATAW& entry : decision.Entries)
            sources.emplace_back(entry.cFileName);
        // The copy runs on its own thread; the pane shows what it wrote once it has ended (a copy
        // into a sub-folder changes no row of the shown folder but that folder's date).
        const QPointer<CFileBrowserDialog> self(this);
        CopyFilesWithShell(this, sources, decision.Destination, [self](const CLocalCopyThread::CResult&) {
            if (self)
                self->ChangeDirectory(false, plib::TString(), self->GetCurrentPath());
        });
        return true;
    }
    case CDropDecision::Download:
        // The destination goes with the start: the pane keeps showing its folder.
        StartTransfer(false, decision.Source, decision.Entries, move, decision.Destination);
        return true;
    case CDropDecision::Upload:
        StartUpload(GetThisPtr(), decision.Entries, move, decision.Destination);
        return true;
    }
    return false;
}
