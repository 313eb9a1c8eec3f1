// The file pane's commands: open, download, upload into another pane, rename, delete, new folder,
// Copy URL; the selection helpers, the transfer starters and the end of an in-place edit.
#include "panes/file_pane_commands.h"

#include "uikit/file_dialogs.h"
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "language/translation.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "panes/delete_files_thread.h"
#include "panes/file_browser_dialog.h"
#include "uikit/file_entries.h"
#include "uikit/progress_dialog.h"
#include "panes/scan_collisions_thread.h"
#include "language/result_text.h"
#include "uikit/gui_thread_call.h"
#include "panes/posted_command.h"
#include "transfer/clients/client_factory.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr DWORD kPlaceholderMark = 0x100;
const plib::TString kSeparator(L"/");

bool IsFolder(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

plib::TString WithoutTrailingSeparators(const plib::TString& path)
{
    return path.TrimRight(kSeparator);
}

// Keeps the event loop running until `thread` has done its work (it wakes the wait then), and
// waits for its end.
void WaitWithEventLoop(CDeleteFilesThread& thread)
{
    thread.m_RunEnd->Run([&thread] { return thread.IsFinished(0) || thread.IsRunDone(); }, -1);
    thread.IsFinished(INFINITE);
}

// Where a rename that a lost connection cut is told: the pane says it could not rename, and the
// listing that follows shows what the server holds (the server may have renamed before the cut).
std::function<void(const Ftp::ErrorCode&)> RenameCutTeller(CFileBrowserDialog& pane, const plib::TString& from,
                                                           const plib::TString& to)
{
    return [pane = QPointer<CFileBrowserDialog>(&pane), from, to](const Ftp::ErrorCode& loss) {
        PostToGui(pane, [from, to, loss](CFileBrowserDialog& target) { target.OnRename(loss, from, to); });
    };
}

} // namespace

// ---- Texts --------------------------------------------------------------------------------------

plib::TString EncodeUrlPath(const plib::TString& path)
{
    std::wstring encoded;
    encoded.reserve(static_cast<std::size_t>(path.Length()) + 16);
    auto escape = [&encoded](unsigned char byte) {
        wchar_t hex[4];
        std::swprintf(hex, 4, L"%%%02X", byte);
        encoded += hex;
    };
    for (int i = 0; i < path.Length(); ++i) {
        const wchar_t c = path[static_cast<std::size_t>(i)];
        if (c == L'%' || c == L'#' || c == L'?' || c == L' ' || c < 0x20 || c == 0x7F) {
            escape(static_cast<unsigned char>(c));
        } else if (c < 0x80) {
            encoded += c;
        } else {
            // The system code page is UTF-8 that keeps undecodable bytes (U+DC80..U+DCFF) as they were.
            for (char byte : plib::TString(std::wstring(1, c)).ToAnsi())
                escape(static_cast<unsigned char>(byte));
        }
    }
    return plib::TString(encoded);
}

plib::TString BuildCopyUrlText(const CRegisteredFtpServer& server, const plib::TString& currentFolder,
                               const std::vector<WIN32_FIND_DATAW>& entryPaths)
{
    const plib::TString base = BuildServerUrl(server);
    // The local file system's URLs name absolute paths: "file://" and a path from "/".
    auto urlOf = [&](const plib::TString& path) {
        const plib::TString relative = path.TrimLeft(kSeparator);
        return server.IsLocal() ? base + kSeparator + EncodeUrlPath(relative) : base + EncodeUrlPath(relative);
    };
    if (entryPaths.empty()) {
        plib::TString folder = WithoutTrailingSeparators(currentFolder);
        if (folder.IsEmpty() || folder[0] != L'/')
            folder = kSeparator + folder;
        return server.IsLocal() ? base + EncodeUrlPath(folder)
                                : WithoutTrailingSeparators(base) + EncodeUrlPath(folder);
    }
    plib::TString text;
    for (const WIN32_FIND_DATAW& entry : entryPaths) {
        plib::TString line = urlOf(plib::TString(entry.cFileName));
        if (IsFolder(entry))
            line = WithoutTrailingSeparators(line) + kSeparator;
        if (!text.IsEmpty())
            text += L"\n";
        text += line;
    }
    return text;
}

plib::TString BuildDeleteQuestion(const std::vector<WIN32_FIND_DATAW>& entries)
{
    if (entries.empty())
        return plib::TString();
    if (entries.size() > 1)
        return TrFormat(L"Delete %d items?", static_cast<int>(entries.size()));
    const plib::TString name(entries.front().cFileName);
    return IsFolder(entries.front()) ? TrFormat(L"Delete directory %s and all its content?", name)
                                     : TrFormat(L"Delete file %s?", name);
}

// ---- Selection ----------------------------------------------------------------------------------

std::vector<WIN32_FIND_DATAW> CFileBrowserDialog::GetSelectedEntries() const
{
    std::vector<WIN32_FIND_DATAW> entries;
    if (!UI.FileList)
        return entries;
    for (CExtGridCell* cell : UI.FileList->GetSelectedRowCells())
        if (const WIN32_FIND_DATAW* entry = GetCellData(cell); entry && !entry->cFileName.empty())
            entries.push_back(*entry);
    return entries;
}

std::vector<WIN32_FIND_DATAW> CFileBrowserDialog::GetSelectedEntryPaths() const
{
    std::vector<WIN32_FIND_DATAW> entries = GetSelectedEntries();
    PrefixEntryNames(GetCurrentPath(), entries);
    return entries;
}

// ---- Commands -----------------------------------------------------------------------------------

bool CFileBrowserDialog::OnFileCommand(UINT id)
{
    switch (id) {
    case IdDownload:
        StartDownload(GetSelectedEntryPaths());
        return true;
    case IdRename:
        OnRenameCommand();
        return true;
    case IdDelete:
        OnDeleteCommand();
        return true;
    case IdNewFolder:
        OnNewFolder();
        return true;
    case IdCopyUrl:
        OnCopyUrl();
        return true;
    default:
        if (id >= UploadMenuBase && id < UploadMenuBase + UploadMenuSize) {
            OnContextMenuUpload(id - UploadMenuBase);
            return true;
        }
        return false;
    }
}

void CFileBrowserDialog::OpenTargetEntry(const WIN32_FIND_DATAW& entry)
{
    if (IsFolder(entry) || IsLocal()) {
        OpenEntry(entry);
        return;
    }
    // A remote file named by a typed path: downloaded into a folder the user picks.
    WIN32_FIND_DATAW named = entry;
    named.cFileName = (m_CurrentPath + plib::TString(entry.cFileName)).ToStdWString();
    const plib::TString title =
        TrFormat(L"Please select download target folder for\r\n%s", plib::TString(named.cFileName));
    FileBrowserPtr local = GetLocalBrowser();
    const plib::TString folder = BrowseForFolder(this, title, local ? local->GetCurrentPath() : plib::TString());
    if (folder.IsEmpty())
        return;
    ShowFolderInLocalPane(folder);
    StartDownload({named}, folder);
}

void CFileBrowserDialog::OnContextMenuUpload(UINT browserIndex)
{
    const FileBrowserList panes = GetConnectedBrowsersCallback ? GetConnectedBrowsersCallback() : FileBrowserList();
    if (browserIndex >= panes.size()) {
        plib::LogSoftAssertion("CFileBrowserDialog::OnConextMenuUpload", "BrowserIndex < ConnectedBrowsers.size()");
        return;
    }
    StartUpload(panes[browserIndex], GetSelectedEntryPaths(), false);
}

void CFileBrowserDialog::OnRenameCommand()
{
    // The local pane's top level is the system's own folders.
    if (IsLocal() && m_CurrentPath.Length() <= 1)
        return;
    const int row = GetSelectedRowToActOn();
    const WIN32_FIND_DATAW* entry = row >= 0 ? GetRowEntry(row) : nullptr;
    if (!entry || entry->cFileName.empty())
        return;
    EditNameCell(row);
}

int CFileBrowserDialog::GetSelectedRowToActOn() const
{
    if (!UI.FileList)
        return -1;
    CExtGridWnd2& grid = *UI.FileList;
    const int focused = grid.FocusRowGet();
    if (focused >= 0 && grid.IsCellSelected(grid.GridCellGet(m_NameColumn, focused)))
        return focused;
    for (int row = 0; row < grid.RowCountGet(); ++row)
        if (grid.IsCellSelected(grid.GridCellGet(m_NameColumn, row)))
            return row;
    return -1;
}

void CFileBrowserDialog::EditNameCell(int row)
{
    CExtGridWnd2& grid = *UI.FileList;
    CExtGridCell* cell = grid.GridCellGet(m_NameColumn, row);
    if (!cell)
        return;
    cell->SetEditable(true);
    // Cell changes still waiting for the event loop would reach the editor later and replace what
    // the user types.
    grid.GetModel()->FlushChanges();
    grid.FocusCell(cell);
    const QModelIndex index = grid.GetModel()->IndexOf(cell->GetRow(), cell->GetColumn());
    grid.GetView()->edit(index);
    m_NameEditOpen = grid.GetView()->indexWidget(index) != nullptr;
    if (!m_NameEditOpen)
        cell->SetEditable(false);
}

void CFileBrowserDialog::OnNewFolder()
{
    WIN32_FIND_DATAW placeholder{};
    placeholder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | kPlaceholderMark;
    placeholder.cFileName = (GetCurrentPath() + Tr(L"New Folder")).ToStdWString();
    OnUpdate(placeholder);
    CExtGridWnd2& grid = *UI.FileList;
    for (int row = 0; row < grid.RowCountGet(); ++row) {
        const WIN32_FIND_DATAW* entry = GetRowEntry(row);
        if (!entry) {
            plib::LogSoftAssertion("CFileBrowserDialog::OnNewFolder", "Data");
            return;
        }
        if (entry->dwFileAttributes & kPlaceholderMark) {
            m_EditError = plib::TString();
            EditNameCell(row);
            return;
        }
    }
}

void CFileBrowserDialog::OnCopyUrl()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(ToQString(BuildCopyUrlText(m_Server, GetCurrentPath(), GetSelectedEntryPaths())));
}

void CFileBrowserDialog::OnDeleteCommand()
{
    // The local pane's top level is the system's own folders.
    if (IsLocal() && m_CurrentPath.Length() <= 1)
        return;
    const std::vector<WIN32_FIND_DATAW> entries = GetSelectedEntries();
    if (entries.empty())
        return;
    if (AfxMessageBox(BuildDeleteQuestion(entries), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return;
    DeleteSelection(entries);
}

// ---- In-place edit ------------------------------------------------------------------------------

void CFileBrowserDialog::OnCellEdited(CExtGridCell* cell, const plib::TString& text, bool accepted)
{
    m_NameEditOpen = false;
    if (cell)
        cell->SetEditable(false);
    const WIN32_FIND_DATAW* entry = GetCellData(cell);
    if (!entry) {
        plib::LogSoftAssertion("CFileBrowserDialog::OnCellEdited", "Data");
        return;
    }
    if (entry->dwFileAttributes & kPlaceholderMark) {
        if (accepted && m_Client) {
            m_PendingCreateName = text;
            m_PendingCreatePath = m_CurrentPath + text;
            const plib::TString path = m_PendingCreatePath;
            PostCommandTellingCut(
                *m_Client, [path](Ftp::IClient& client) { return client.CreateDirectory(path); },
                // A folder that is still missing after the cut was not made: making it once more is
                // safe. One that is there now may be another's: the cut is told.
                [path](Ftp::IClient& client) {
                    WIN32_FIND_DATAW found;
                    std::vector<WIN32_FIND_DATAW> folder;
                    const Ftp::ErrorCode looked = client.LookUpEntry(path, found, folder);
                    return looked.code == Ftp::kFileNotFound || looked.code == Ftp::kPathNotFound;
                },
                [pane = QPointer<CFileBrowserDialog>(this), path](const Ftp::ErrorCode& loss) {
                    PostToGui(pane, [path, loss](CFileBrowserDialog& target) { target.OnCreateDirectory(loss, path); });
                });
            return;
        }
        // Left with Escape: a fresh listing takes the placeholder row away.
        ChangeDirectory(true, plib::TString(), m_CurrentPath);
        return;
    }
    const plib::TString oldName(entry->cFileName);
    if (!accepted || text == oldName || !m_Client)
        return;
    // Copies: the question runs its own loop, and a listing may replace the entries meanwhile.
    const WIN32_FIND_DATAW renamed = *entry;
    const plib::TString from = m_CurrentPath + oldName;
    // A name with a '/' points into another folder ("sub/b.txt", "../b.txt").
    const plib::TString to = NormalizePath(m_CurrentPath + text, kSeparator);
    // A name that leads back to the entry itself ("./a.txt") renames nothing.
    if (to == from)
        return;
    const auto existing = std::find_if(m_DisplayedFiles.begin(), m_DisplayedFiles.end(), [&](const WIN32_FIND_DATAW& e) {
        return e.cFileName == text.ToStdWString() && !(e.dwFileAttributes & kPlaceholderMark);
    });
    if (existing != m_DisplayedFiles.end()) {
        AskAndRename(renamed, from, to, *existing);
        return;
    }
    // A name that this folder's listing does not show may still be taken: in another folder, or
    // by an entry made since the listing. It is looked for where it points right before the
    // rename, as an FTP server's rename replaces what it finds.
    m_PendingRenames.emplace_back(from, to);
    const QPointer<CFileBrowserDialog> pane(this);
    const auto lookUpAndRename = [pane, renamed, from, to](Ftp::IClient& client) {
        WIN32_FIND_DATAW found;
        std::vector<WIN32_FIND_DATAW> folder;
        const Ftp::ErrorCode looked = client.LookUpEntry(to, found, folder);
        // Names are compared as the file system keeps them: an entry whose name differs in letter
        // case only is another entry where case matters, and the renamed entry itself where it
        // does not (a case-only rename), so neither takes the new name.
        const bool missing = looked.code == Ftp::kFileNotFound || looked.code == Ftp::kPathNotFound ||
                             (IsErrorCodeSuccess(looked) && !found.cFileName.empty() &&
                              found.cFileName != GetFileNameFromPath(to.TrimRight(L"/")).ToStdWString());
        if (missing)
            return client.Rename(from, to);
        // A look-up that a reconnection ended fails with the loss, which says nothing of the name.
        const Ftp::ErrorCode failure = looked;
        PostToGui(pane, [renamed, from, to, found, failure](CFileBrowserDialog& target) {
            if (IsErrorCodeSuccess(failure))
                target.AskAndRename(renamed, from, to, found);
            else
                target.OnRename(failure, from, to);
        });
        return Ftp::ErrorCode();   // told already
    };
    PostCommandTellingCut(*m_Client, lookUpAndRename, nullptr, RenameCutTeller(*this, from, to));
}

void CFileBrowserDialog::AskAndRename(const WIN32_FIND_DATAW& renamed, const plib::TString& from,
                                      const plib::TString& to, const WIN32_FIND_DATAW& existing)
{
    const auto pending = std::find(m_PendingRenames.begin(), m_PendingRenames.end(), std::make_pair(from, to));
    if (pending != m_PendingRenames.end())
        m_PendingRenames.erase(pending);
    // The entry of the new name goes only when the user says so.
    CConfirmOverwriteDialog question(this);
    question.m_RenameQuestion = true;
    question.m_FirstEntry = renamed;
    question.m_FirstEntry.cFileName = from.ToStdWString();
    question.m_SecondEntry = existing;
    question.m_SecondEntry.cFileName = to.ToStdWString();
    question.m_FirstTimeInUtc = question.m_SecondTimeInUtc = Ftp::ListsTimesInUtc(m_Server);
    if (question.DoModal() != CConfirmOverwriteDialog::IdYes || !m_Client)
        return;
    m_PendingRenames.emplace_back(from, to);
    // A file is replaced so that a failed rename keeps it (not every server's rename replaces: SFTP's
    // never does). A folder of that name is left to the server's own rename.
    const bool folder = IsFolder(existing);
    PostCommandTellingCut(
        *m_Client,
        [folder, from, to](Ftp::IClient& client) {
            return folder ? client.Rename(from, to) : client.RenameReplacing(from, to);
        },
        nullptr, RenameCutTeller(*this, from, to));
}

void CFileBrowserDialog::OnCreateDirectory(Ftp::ErrorCode result, const plib::TString& path)
{
    if (result.code == Ftp::kInProgress || m_PendingCreatePath.IsEmpty() || path != m_PendingCreatePath)
        return;
    const plib::TString name = std::exchange(m_PendingCreateName, plib::TString());
    m_PendingCreatePath = plib::TString();
    if (result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete) {
        CExtGridWnd2& grid = *UI.FileList;
        for (int row = 0; row < grid.RowCountGet(); ++row) {
            const WIN32_FIND_DATAW* entry = GetRowEntry(row);
            if (!entry || !(entry->dwFileAttributes & kPlaceholderMark))
                continue;
            const auto index = static_cast<std::size_t>(entry - m_DisplayedFiles.data());
            m_DisplayedFiles[index].cFileName = name.ToStdWString();
            m_DisplayedFiles[index].dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            m_NameIndex.Clear();   // the entry has its name now
            ListFile(row, static_cast<unsigned>(index), false);
            grid.ResortRows();
            break;
        }
        return;
    }
    m_EditError = TrFormat(L"Error. Could not create directory %s : %s", name, TrResultText(result));
    AddStatusMessage(m_EditError);
    ChangeDirectory(true, plib::TString(), m_CurrentPath);
    AfxMessageBox(m_EditError, MB_ICONERROR | MB_OK);
}

void CFileBrowserDialog::OnRename(Ftp::ErrorCode result, const plib::TString& oldPath, const plib::TString& newPath)
{
    if (result.code == Ftp::kInProgress)
        return;
    const auto pending = std::find(m_PendingRenames.begin(), m_PendingRenames.end(), std::make_pair(oldPath, newPath));
    if (pending == m_PendingRenames.end())
        return;
    m_PendingRenames.erase(pending);
    const plib::TString oldName = GetFileNameFromPath(oldPath);
    const bool renamed = IsErrorCodeSuccess(result);
    const plib::TString failure =
        renamed ? plib::TString() : TrFormat(L"Error. Could not rename %s : %s", oldName, TrResultText(result));
    if (!renamed) {
        AddStatusMessage(failure);
        KeepStatusLineShown();   // the listing below would hide it at once
    }
    // The folder is listed again, so that the grid shows what the server holds now (a replaced
    // entry is gone, a refused rename left both), with the new name selected.
    if (GetParentPath(oldPath) == m_CurrentPath)
        ChangeDirectory(true, renamed ? GetFileNameFromPath(newPath) : oldName, m_CurrentPath);
    // The failure stays in view until the user has read it, as a failed new folder's does: a
    // reconnection's lines and listings may follow the status line (an entry put aside and left
    // there by a cut, which the new listing shows, needs its reason).
    if (!renamed)
        AfxMessageBox(failure, MB_ICONERROR | MB_OK);
}

// ---- Delete -------------------------------------------------------------------------------------

void CFileBrowserDialog::DeleteSelection(const std::vector<WIN32_FIND_DATAW>& entries)
{
    // The pane stays while the dialog runs its own loop, whatever else happens meanwhile.
    const FileBrowserPtr keep = GetThisPtr();
    for (const std::shared_ptr<CDeleteFilesThread>& thread : m_DeleteThreads)
        WaitWithEventLoop(*thread);
    m_DeleteThreads.clear();
    if (entries.empty() || !m_Client)
        return;

    auto progress = std::make_shared<CProgressDialog>(nullptr, true);
    auto thread = std::make_shared<CDeleteFilesThread>();
    thread->m_Connection = m_Client;
    thread->m_PaneHandler = GetClientHandler();
    thread->m_Entries = entries;
    thread->m_Progress = progress;
    thread->m_Folder = GetCurrentPath();
    thread->m_LocalFileSystem = IsLocal();

    m_DeleteRunning = true;
    m_DeferredListing.reset();
    thread->Start();
    m_DeleteThreads.push_back(thread);
    progress->DoModal();
    WaitWithEventLoop(*thread);
    m_DeleteRunning = false;

    // A move asked for meanwhile follows now; a reload is done: the thread listed the folder.
    if (const std::optional<SDeferredListing> deferred = std::exchange(m_DeferredListing, std::nullopt);
        deferred && deferred->path != m_CurrentPath)
        ChangeDirectory(deferred->recordHistory, deferred->selectName, deferred->path);
}

// ---- Transfer starts ----------------------------------------------------------------------------

void CFileBrowserDialog::StartDownload(const std::vector<WIN32_FIND_DATAW>& entries, const plib::TString& targetFolder)
{
    if (m_Server.IsLocal()) {
        plib::LogSoftAssertion("CFileBrowserDialog::StartDownload", "!m_Server.IsLocal()");
        return;
    }
    StartTransfer(false, GetThisPtr(), entries, false, targetFolder);
}

void CFileBrowserDialog::StartUpload(const FileBrowserPtr& target, const std::vector<WIN32_FIND_DATAW>& entries,
                                     bool move, const plib::TString& targetFolder)
{
    if (!target || target->m_Server.IsLocal()) {
        plib::LogSoftAssertion("CFileBrowserDialog::StartUpload", "!Target->m_Server.IsLocal()");
        return;
    }
    StartTransfer(true, target, entries, move, targetFolder);
}

void CFileBrowserDialog::StartTransfer(bool upload, const FileBrowserPtr& other, const std::vector<WIN32_FIND_DATAW>& entries,
                                       bool move, plib::TString targetFolder)
{
    if (!other)
        return;
    if (!upload) {
        if (entries.empty())
            return;
        FileBrowserPtr local = GetLocalBrowser();
        if (targetFolder.IsEmpty() && local && local->GetCurrentPath().Length() <= 1) {
            // The local pane shows its top level: ask where the download goes.
            const plib::TString what =
                entries.size() == 1
                    ? L"\r\n" + plib::TString(entries.front().cFileName)
                    : TrFormat(L"%s files/folders", std::to_wstring(entries.size()));
            const plib::TString title = TrFormat(L"Please select download target folder for %s", what);
            targetFolder = BrowseForFolder(this, title, local->GetCurrentPath());
            if (targetFolder.IsEmpty())
                return;
            targetFolder = WithoutTrailingSeparators(targetFolder) + kSeparator;
            ShowFolderInLocalPane(targetFolder);
        }
    }
    // Scans that have ended go; the new one is kept until a later start finds it ended too.
    m_ScanThreads.remove_if([](const std::shared_ptr<CScanCollisionsThread>& scan) { return scan->IsFinished(0); });
    if (std::shared_ptr<CScanCollisionsThread> scan = StartCollisionScan(*this, upload, other, entries, targetFolder, move))
        m_ScanThreads.push_back(std::move(scan));
}
