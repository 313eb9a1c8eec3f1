// The file pane's listing state: the entries of the folder shown, the rows made from them and
// the name index from entry to row, the comparison that sorts them, and an entry's update in place.
#include "panes/file_browser_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/combo_box_ex.h"
#include "uikit/custom_auto_complete.h"
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "uikit/redraw_lock.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/path_utils.h"
#include "panes/change_notification.h"
#include "panes/file_browser_detail.h"
#include "panes/file_browser_handler.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfer/server_list.h"
#include "uikit/file_entries.h"
#include "language/result_text.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <set>

namespace {

using namespace FileBrowserDetail;

using RowIndexData = CGridCellData<unsigned long>;

int Sign0(int value)
{
    return (value > 0) - (value < 0);
}

plib::TString EntryName(const WIN32_FIND_DATAW& entry)
{
    return plib::TString(entry.cFileName);
}

// The entry index of a cell's row: the row's Name cell keeps it (ListFile); null for a row
// without an entry (a message row).
const RowIndexData* RowIndexOf(const CExtGridCell& cell, int nameColumn)
{
    const CExtGridCell* nameCell = cell.GetRow() ? cell.GetRow()->GetCell(nameColumn) : &cell;
    auto* programCell = dynamic_cast<const CExtGridCell2<CExtGridCellString>*>(nameCell);
    // The only row data this grid's cells carry is the entry index.
    return programCell ? static_cast<const RowIndexData*>(programCell->GetRowData().get()) : nullptr;
}

// The text width of an entry's name when it is short enough to be shown whole in any pane; 0 for
// a longer name.
int ShortNameTextWidth(const QFontMetrics& metrics, const WIN32_FIND_DATAW& entry)
{
    if (entry.cFileName.size() > static_cast<std::size_t>(CFileBrowserDialog::kReadableNameCharacters))
        return 0;
    return metrics.horizontalAdvance(QString::fromStdWString(entry.cFileName));
}

} // namespace

// ---- Listing reports ------------------------------------------------------------------------------

void CFileBrowserDialog::OnListFiles(Ftp::ErrorCode result, const plib::TString& path,
                                     const std::vector<WIN32_FIND_DATAW>& files)
{
    if (!IsOwnerThread()) {
        PostCall(static_cast<void (CFileBrowserDialog::*)(Ftp::ErrorCode, const plib::TString&,
                                                           const std::vector<WIN32_FIND_DATAW>&)>(&CFileBrowserDialog::OnListFiles),
                 result, path, files);
        return;
    }
    ShowListing(result, path, files, nullptr);
}

void CFileBrowserDialog::OnListFiles(Ftp::ErrorCode result, const plib::TString& path, std::vector<WIN32_FIND_DATAW>&& files)
{
    ShowListing(result, path, files, &files);
}

void CFileBrowserDialog::ShowListing(Ftp::ErrorCode result, const plib::TString& path,
                                     const std::vector<WIN32_FIND_DATAW>& files, std::vector<WIN32_FIND_DATAW>* adopt)
{
    if (!IsWindowCreated())
        return;
    CExtGridWnd2& grid = *UI.FileList;
    CRedrawLock lock(&grid);
    m_LastListResult = result;

    const plib::TString newPath = FolderPath(path);
    m_CurrentPath = newPath;
    m_Handler->SetStartsAtLoginFolder(false);

    AddToolTip(UI.CurrentPath, TrFormat(L"Current path: %s", newPath));
    // The box shows the folder, not the item last chosen from its list (nor that item's icon).
    UI.CurrentPath->setCurrentIndex(-1);
    UI.CurrentPath->setEditText(ToQString(newPath));
    UI.CurrentPath->lineEdit()->setCursorPosition(UI.CurrentPath->lineEdit()->text().size());

    const bool inProgress = result.code == Ftp::kInProgress;
    const bool starts = inProgress && files.empty();   // read before the entries are taken over

    if (m_IsReload && inProgress) {
        if (files.empty())
            AddListingStatusLine(TrFormat(L"%s reloading content", newPath));
        return;
    }
    // The message rows of a failed listing are no entries: the reload that follows one fills a grid
    // without them, so that no entry is written into a row that still spans the columns.
    if (m_IsReload && grid.RowCountGet() != static_cast<int>(m_DisplayedFiles.size()))
        grid.RowRemoveAll();
    if (inProgress && files.empty()) {
        AddListingStatusLine(TrFormat(L"%s retrieving content", newPath));
        grid.RowRemoveAll();
    }
    if (result.code == Ftp::kComplete) {
        if (IsLocal()) {
            m_ChangeNotification.reset();
            auto watch = std::make_unique<CChangeNotification>(newPath);
            if (watch->IsValid())
                m_ChangeNotification = std::move(watch);
            m_ReloadInterval = 1000;
        }
        StartReloadTimer();
        AddListingStatusLine(TrFormat(L"%s content retrieved", newPath));
    } else if (!inProgress) {
        AddStatusMessage(TrFormat(L"%s could not retrieve content", newPath));
        for (const plib::TString& line : ListingFailureLines(result, path))
            AddStatusMessage(line);
    }

    // A reload keeps every name that is still listed selected, and the focus on its name; they
    // are read before the rows are cut to the new count.
    std::set<std::wstring> selectedNames;
    std::wstring focusedName;
    bool hadFocus = false;
    if (m_IsReload) {
        for (CExtGridCell* cell : grid.GetSelectedRowCells())
            if (const WIN32_FIND_DATAW* entry = GetCellData(cell))
                selectedNames.insert(entry->cFileName);
        if (const WIN32_FIND_DATAW* entry = GetRowEntry(grid.FocusRowGet()); entry && grid.FocusRowGet() >= 0) {
            focusedName = entry->cFileName;
            hadFocus = true;
        }
    }

    const int previousRows = grid.RowCountGet();
    const int wanted = static_cast<int>(files.size());
    if (previousRows > wanted)
        grid.RowRemove(wanted, previousRows - wanted);
    else if (previousRows < wanted)
        grid.RowAdd(wanted - previousRows);
    if (grid.RowCountGet() != wanted) {
        plib::LogSoftAssertion("CFileBrowserDialog::OnListFiles", "UI.FileList.RowCountGet() == Files.size()");
        return;
    }

    // The entries are kept once: a piece of the running listing adds what is new to the entries
    // shown so far; the end takes the gathered entries over.
    const bool gatheredHere = &files == &m_DisplayedFiles;   // the handler added the piece itself
    const bool continues = inProgress && !m_IsReload &&
                           (gatheredHere || (m_DisplayedFiles.size() <= files.size() &&
                                             static_cast<int>(m_DisplayedFiles.size()) == std::min(previousRows, wanted)));
    const std::size_t before = m_DisplayedFiles.size();
    if (adopt)
        m_DisplayedFiles.swap(*adopt);
    else if (continues && !gatheredHere)
        m_DisplayedFiles.insert(m_DisplayedFiles.end(), files.begin() + static_cast<std::ptrdiff_t>(before), files.end());
    else if (!gatheredHere)
        m_DisplayedFiles = files;
    // The end of a large listing leaves the memory of its pieces, and of the listing it replaced,
    // free in the allocator: give it back once they are gone.
    if (!inProgress && std::max(before, m_DisplayedFiles.size()) >= kLargeListing)
        ReturnFreedMemorySoon();
    if (!inProgress)
        m_ListingDone.Set();
    UpdateSuggestions(newPath, starts, inProgress);
    // Names are indexed afresh when a transfer first asks after this listing; the rows of the
    // entries are kept as they are written.
    m_NameIndex.Clear();
    m_ShortNamesTextWidth = -1;
    m_MovedRows.clear();
    m_EntryRows.resize(m_DisplayedFiles.size());
    if (m_EntryRows.capacity() > 2 * m_EntryRows.size() + 1024)
        m_EntryRows.shrink_to_fit();

    for (int row = m_IsReload ? 0 : std::min(previousRows, wanted); row < wanted; ++row)
        ListFile(row, static_cast<unsigned>(row), false);

    // The rows shown so far of a listing that comes in pieces are in order: a piece's rows are
    // sorted in with one pass over them, never the whole grid at its end. A reload sorts all.
    const bool added = !m_IsReload && (continues || adopt) && !starts;
    if (added)
        grid.ResortAddedRows(std::min(m_SortedRows, std::min(previousRows, wanted)));
    else
        grid.ResortRows();
    m_SortedRows = wanted;
    // Every folder listed gets columns that fit its own sizes, types, dates and names (an empty one
    // its headers); once the user has sized a column by hand, the user's widths are kept as far as
    // the folder's texts leave room.
    if (!inProgress)
        FitColumnsToContent();

    if (m_IsReload) {
        grid.GetView()->clearSelection();
        QItemSelection selection;
        int focusRow = -1;
        for (int row = 0; row < grid.RowCountGet(); ++row) {
            const WIN32_FIND_DATAW* entry = GetRowEntry(row);
            if (!entry)
                continue;
            if (selectedNames.count(entry->cFileName))
                selection.select(grid.GetModel()->index(row, 0), grid.GetModel()->index(row, grid.ColumnCountGet() - 1));
            if (hadFocus && focusRow < 0 && entry->cFileName == focusedName)
                focusRow = row;
        }
        if (focusRow >= 0)
            grid.GetView()->selectionModel()->setCurrentIndex(grid.GetModel()->index(focusRow, 0),
                                                              QItemSelectionModel::NoUpdate);
        grid.GetView()->selectionModel()->select(selection, QItemSelectionModel::Select);
        grid.GetView()->viewport()->repaint();
    }

    if (result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete) {
        if (!m_SelectAfterListing.IsEmpty()) {
            for (int row = 0; row < grid.RowCountGet(); ++row) {
                const WIN32_FIND_DATAW* entry = GetRowEntry(row);
                if (entry && entry->cFileName == m_SelectAfterListing.ToStdWString()) {
                    grid.SelectRowRange(row, row);
                    break;
                }
            }
            m_SelectAfterListing = plib::TString();
        }
        if (!m_TargetName.IsEmpty() && newPath == m_TargetFolder) {
            const plib::TString target = std::exchange(m_TargetName, plib::TString());
            auto found = std::find_if(m_DisplayedFiles.begin(), m_DisplayedFiles.end(),
                                      [&](const WIN32_FIND_DATAW& entry) { return entry.cFileName == target.ToStdWString(); });
            if (found == m_DisplayedFiles.end()) {
                ShowNotFoundBalloon(target, newPath);
            } else {
                OpenTargetEntry(*found);
            }
        }
    }

    // The end of the folder asked for: a failed listing of the target's folder opens nothing later.
    if (!inProgress && newPath == m_RequestedFolder) {
        m_RequestedPath = plib::TString();
        m_RequestedFolder = plib::TString();
        if (newPath == m_TargetFolder)
            m_TargetName = plib::TString();
    }

    if (!IsErrorCodeSuccess(result)) {
        AddMessageRow(Tr(kNameColumn), grid, Tr(L"Could not retrieve directory content."));
        for (const plib::TString& line : ListingFailureLines(result, path))
            AddMessageRow(Tr(kNameColumn), grid, line);
    }
}

std::vector<plib::TString> CFileBrowserDialog::ListingFailureLines(const Ftp::ErrorCode& result,
                                                                   const plib::TString& path) const
{
    if (result.code != Ftp::kConnectionLost || !m_Client->IsListingUnanswered(path))
        return {TrResultText(result)};
    // The setting and the dialog by the names the server manager shows them under, with the value
    // the client was made with. The remedy has a line of its own, so that a narrow Name column
    // still shows it. A server that is not saved (quick connect, a URL) has no properties yet: the
    // remedy says how to save it first.
    const plib::TString field = Tr(L"Timeout (seconds):").TrimRight(L": ");
    CRegisteredFtpServer saved;
    const plib::TString remedy =
        FindSavedServer(saved)
            ? TrFormat(L"To give it longer, raise '%s' in '%s'.", field, Tr(L"Server Properties"))
            : TrFormat(L"To give it longer, save this server in '%s' ('%s' in the '%s' menu), then raise '%s' in its '%s'.",
                       Tr(L"Server Manager"), Tr(L"Register this server..."), Tr(L"Bookmarks"), field,
                       Tr(L"Server Properties"));
    // The time-out the listing waited for, as the client said it: the record may have been changed
    // since the client was given it.
    const int seconds = Ftp::SilenceTimeoutSeconds(result);
    return {TrFormat(L"The server did not begin the listing within the reply time-out (%d s).",
                     seconds >= 0 ? seconds : m_Server.Timeout),
            remedy};
}

void CFileBrowserDialog::UpdateSuggestions(const plib::TString& folder, bool starts, bool inProgress)
{
    if (!m_AutoComplete)
        return;
    // The path box suggests the folder and its entries: a listing shown as it comes adds each
    // piece's entries; any other end of a listing suggests its entries afresh. The entries' texts
    // are made when the box asks for them, from the entries themselves.
    const std::size_t count = m_DisplayedFiles.size();
    const bool extends = !starts && !m_IsReload && m_SuggestedFolder == folder && m_SuggestedEntries <= count;
    if (starts || (!extends && !inProgress)) {
        m_AutoComplete->Reset();
        m_SuggestedFolder = folder;
        m_AutoComplete->Append(ToQString(folder));
        m_AutoComplete->SetMadeTexts(
            [this, prefix = ToQString(folder)](int index) {
                if (index < 0 || static_cast<std::size_t>(index) >= m_DisplayedFiles.size())
                    return QString();
                const WIN32_FIND_DATAW& entry = m_DisplayedFiles[static_cast<std::size_t>(index)];
                QString text = prefix + QString::fromStdWString(entry.cFileName);
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    text += QLatin1Char('/');
                return text;
            },
            0);
    }
    m_AutoComplete->SetMadeTextCount(static_cast<int>(count));
    m_SuggestedEntries = count;
}

void CFileBrowserDialog::ShowNotFoundBalloon(const plib::TString& name, const plib::TString& folder)
{
    const plib::TString text = TrFormat(L"'%s' was not found in\r\n%s", name, folder);
    ShowInfoBalloonTip(UI.CurrentPath->lineEdit(), text, false);
}

void CFileBrowserDialog::OpenEntry(const WIN32_FIND_DATAW& entry)
{
    const plib::TString name = EntryName(entry);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ChangeDirectory(true, plib::TString(), m_CurrentPath + name + kSeparator);
    } else if (IsLocal()) {
        plib::ShellOpenFile(L"open", m_CurrentPath + name, this);
    } else {
        // Opening a remote file downloads the selection.
        StartDownload(GetSelectedEntryPaths());
    }
}

// ---- Rows -------------------------------------------------------------------------------------------

int CFileBrowserDialog::ColumnOf(const wchar_t* header) const
{
    return UI.FileList ? UI.FileList->FindColumnByHeaderText(Tr(header)) : -1;
}

void CFileBrowserDialog::ListFile(int row, unsigned index, bool changedOnly)
{
    CExtGridWnd2& grid = *UI.FileList;
    CRedrawLock lock(&grid);
    if (row < 0)
        row = grid.RowCountGet() - 1;
    if (index >= m_DisplayedFiles.size()) {
        plib::LogSoftAssertion("CFileBrowserDialog::ListFile", "FileIndexInVector < m_DisplayedFiles.size()");
        return;
    }
    if (row < 0 || row >= grid.RowCountGet()) {
        plib::LogSoftAssertion("CFileBrowserDialog::ListFile", "(int)FileIndexInList < UI.FileList.RowCountGet()");
        return;
    }
    const WIN32_FIND_DATAW& entry = m_DisplayedFiles[index];
    auto* sizeCell = GetGridStringCell(grid, m_SizeColumn, row);
    if (!sizeCell) {
        plib::LogSoftAssertion("CFileBrowserDialog::ListFile", "cell");
        return;
    }
    const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    sizeCell->SetText(folder ? plib::TString() : TrByteSize(plib::GetFindDataFileSize(entry)));
    const plib::TString date = FormatFileDate(entry.ftLastWriteTime, Ftp::ListsTimesInUtc(m_Server));
    GetGridStringCell(grid, m_DateColumn, row)->SetText(date);
    if (changedOnly)
        return;

    const CShellFileInfo info = GetShellFileInfo(entry);
    GetGridStringCell(grid, m_TypeColumn, row)->SetText(info.TypeName);
    auto* nameCell = GetGridStringCell(grid, m_NameColumn, row);
    nameCell->SetText(EntryName(entry));
    nameCell->SetIcon(info.Icon);
    nameCell->SetTextColor(QColor());
    nameCell->ModifyStyle(0, kMessageRowStyle);
    if (m_EntryRows.size() <= index)
        m_EntryRows.resize(m_DisplayedFiles.size());
    m_EntryRows[index] = nameCell->GetRow();
    // The Name cell keeps the row's entry index for all its cells.
    if (auto* data = dynamic_cast<RowIndexData*>(nameCell->GetRowData().get()))
        data->m_Data = index;
    else
        nameCell->SetRowData(std::make_shared<RowIndexData>(index));
}

const WIN32_FIND_DATAW* CFileBrowserDialog::GetCellData(const CExtGridCell* cell) const
{
    static const WIN32_FIND_DATAW kZeroEntry{};
    if (!cell)
        return nullptr;
    if (cell->GetStyle() & (1u << 29))
        return &kZeroEntry;
    if (!dynamic_cast<const CExtGridCell2<CExtGridCellString>*>(cell))
        return nullptr;
    const RowIndexData* data = RowIndexOf(*cell, m_NameColumn);
    if (!data || data->m_Data >= m_DisplayedFiles.size()) {
        plib::LogSoftAssertion("CFileBrowserDialog::GetCellData",
                               "ArrIdx && *ArrIdx >= 0 && *ArrIdx < m_DisplayedFiles.size()");
        return nullptr;
    }
    return &m_DisplayedFiles[data->m_Data];
}

const WIN32_FIND_DATAW* CFileBrowserDialog::GetRowEntry(int row) const
{
    CExtGridWnd2& grid = *UI.FileList;
    if (row < 0)
        row = grid.RowCountGet() - 1;
    if (row < 0 || row >= grid.RowCountGet())
        return nullptr;
    return GetCellData(grid.GridCellGet(m_NameColumn, row));
}

int CFileBrowserDialog::OnCompareCells(CExtGridCell* a, CExtGridCell* b, bool ascending)
{
    // Rows without an entry (message rows) compare by their texts.
    const RowIndexData* dataA = RowIndexOf(*a, m_NameColumn);
    const RowIndexData* dataB = RowIndexOf(*b, m_NameColumn);
    const WIN32_FIND_DATAW* entryA = dataA && dataA->m_Data < m_DisplayedFiles.size() ? &m_DisplayedFiles[dataA->m_Data] : nullptr;
    const WIN32_FIND_DATAW* entryB = dataB && dataB->m_Data < m_DisplayedFiles.size() ? &m_DisplayedFiles[dataB->m_Data] : nullptr;
    if (!entryA || !entryB)
        return Sign0(std::wcscmp(a->GetText().c_str(), b->GetText().c_str()));
    int kind = FileColumnOther;
    if (a->GetColumn() == m_NameColumn)
        kind = FileColumnName;
    else if (a->GetColumn() == m_SizeColumn)
        kind = FileColumnSize;
    else if (a->GetColumn() == m_DateColumn)
        kind = FileColumnDate;
    const int order = CompareFileEntries(kind, *entryA, *entryB, ascending);
    return order != 0 ? order : CompareGridTexts(a->GetText(), b->GetText());
}

void CFileBrowserDialog::FitColumnsToContent()
{
    CExtGridWnd2& grid = *UI.FileList;
    QAbstractItemView* view = grid.GetView();
    // The room the columns fill without scrolling sideways, with the vertical bar shown: a listing's
    // rows may bring the bar only after this fitting; without it the grid's own fitting gives the
    // columns the bar's room.
    const int available = grid.VisibleRoom(true);
    if (!view->isVisible() || available <= 0) {
        m_ColumnsFitPending = true;
        return;
    }
    m_ColumnsFitPending = false;
    m_ColumnsFitted = true;
    // What a column needs to show its texts and its header whole (over the rows shown, as the grid
    // measures), and a little space beside them when there is room.
    constexpr int kPadding = 8;
    auto need = [&](int column) { return std::max(view->sizeHintForColumn(column), grid.HeaderWidthForText(column)); };
    const int sizeNeed = need(m_SizeColumn);
    const int dateNeed = need(m_DateColumn);
    const int typeNeed = need(m_TypeColumn);
    const int nameNeed = need(m_NameColumn);
    m_FittingColumns = true;
    if (m_ColumnsSizedByUser) {
        // The widths the user gave share the room (a column hidden since stays hidden); the size,
        // the type and the date keep what their texts need, and the name what its entries need as
        // far as the user made it that wide. When these do not fit, the grid scrolls sideways.
        for (int column = 0; column < grid.ColumnCountGet(); ++column) {
            const auto at = static_cast<std::size_t>(column);
            if (at < m_UserColumnWidths.size() && m_UserColumnWidths[at] > 0 && grid.GetColumnWidth(column) > 0)
                grid.SetColumnWidth(column, m_UserColumnWidths[at]);
        }
        grid.SetColumnMinimumWidth(m_NameColumn, std::min(grid.GetColumnWidth(m_NameColumn), nameNeed));
        grid.SetColumnMinimumWidth(m_SizeColumn, sizeNeed);
        grid.SetColumnMinimumWidth(m_TypeColumn, typeNeed);
        grid.SetColumnMinimumWidth(m_DateColumn, dateNeed);
        grid.FitColumns();
        m_FittingColumns = false;
        return;
    }
    // The least each gives way to: the size and the date their texts whole; the name enough for a
    // readable name (names of up to kReadableNameCharacters characters whole, and at least that
    // many average characters beside its icon); the type a few characters. Before the type goes
    // below what its texts need the name goes down to its least; then the type to its header, then
    // to its least, and when that is still too wide the type is left out (it comes back in a wider
    // pane); only then does the grid scroll sideways.
    const int typeHeader = std::min(typeNeed, grid.HeaderWidthForText(m_TypeColumn));
    const int typeLeast = std::min(typeHeader, grid.CellWidthForText(plib::TString(std::wstring(kLeastTypeCharacters, L'x'))));
    const int icon = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view) + 4;
    const int readable = std::max(view->fontMetrics().averageCharWidth() * kReadableNameCharacters + icon,
                                  ShortNamesWidth());
    const int nameLeast = std::min(nameNeed, readable);
    int size = sizeNeed;
    int date = dateNeed;
    int type = typeNeed;
    int name = nameNeed;
    const int needs = sizeNeed + dateNeed + typeNeed + nameNeed;
    if (needs + 4 * kPadding <= available) {
        size += kPadding;
        date += kPadding;
        type += kPadding;
        name = available - size - date - type;
    } else if (needs <= available) {
        name = available - size - date - type;
    } else {
        int missing = needs - available;
        const auto giveWay = [&missing](int& width, int least) {
            const int given = std::clamp(missing, 0, std::max(width - least, 0));
            width -= given;
            missing -= given;
        };
        giveWay(name, nameLeast);
        giveWay(type, typeHeader);
        giveWay(type, typeLeast);
        if (missing > 0) {
            // What the type leaves beyond the missing room goes to the name.
            name += std::max(type - missing, 0);
            type = 0;
        }
    }
    grid.SetColumnMinimumWidth(m_NameColumn, nameLeast);
    grid.SetColumnMinimumWidth(m_SizeColumn, sizeNeed);
    // A type shown whole stays whole when the grid's own fitting takes room (the vertical bar).
    grid.SetColumnMinimumWidth(m_TypeColumn, type >= typeNeed ? typeNeed : typeLeast);
    grid.SetColumnMinimumWidth(m_DateColumn, dateNeed);
    grid.SetColumnWidth(m_NameColumn, name);
    grid.SetColumnWidth(m_SizeColumn, size);
    grid.SetColumnWidth(m_TypeColumn, type);
    grid.SetColumnWidth(m_DateColumn, date);
    grid.FitColumns();
    m_FittingColumns = false;
}

int CFileBrowserDialog::ShortNamesWidth()
{
    // The names of every entry, not only of the rows shown: a row scrolled into view later shows
    // its short name whole too. A cell adds its icon and margins to the text, as the grid measures
    // a row shown.
    CExtGridWnd2& grid = *UI.FileList;
    const int row = grid.rowAt(0);
    const CExtGridCell* shown = row >= 0 ? grid.GridCellGet(m_NameColumn, row) : nullptr;
    if (!shown)
        return 0;
    const QFontMetrics metrics = grid.fontMetrics();
    const int around = grid.sizeHintForIndex(grid.GetModel()->index(row, m_NameColumn)).width() -
                       metrics.horizontalAdvance(ToQString(shown->GetText()));
    // Measured once per listing (a resize of the pane asks again), extended by the rows that
    // finished transfers add.
    if (m_ShortNamesTextWidth < 0) {
        m_ShortNamesTextWidth = 0;
        for (const WIN32_FIND_DATAW& entry : m_DisplayedFiles)
            m_ShortNamesTextWidth = std::max(m_ShortNamesTextWidth, ShortNameTextWidth(metrics, entry));
    }
    return m_ShortNamesTextWidth > 0 ? m_ShortNamesTextWidth + around : 0;
}

void CFileBrowserDialog::RetryColumnFit()
{
    // Widths the user sized are fitted anew for the next folder only: until then the grid scales
    // them, with the least widths of this folder's fitting and of the user's hand.
    if (m_ColumnsSizedByUser && !m_ColumnsFitPending)
        return;
    // The grid has followed the pane through its anchor (and scaled its columns) by now.
    if (m_ColumnsFitted && UI.FileList->GetView()->isVisible()) {
        FitColumnsToContent();
        return;
    }
    // Not laid out yet: once the events that give it its width have run.
    if (m_ColumnsFitPending)
        PostToGui(QPointer<CFileBrowserDialog>(this), [](CFileBrowserDialog& pane) {
            if (pane.m_ColumnsFitPending)
                pane.FitColumnsToContent();
        });
}

void CFileBrowserDialog::resizeEvent(QResizeEvent* event)
{
    ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::resizeEvent(event);
    RetryColumnFit();
}

void CFileBrowserDialog::showEvent(QShowEvent* event)
{
    ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::showEvent(event);
    RetryColumnFit();
}


int CFileBrowserDialog::FindEntryRow(const std::wstring& name)
{
    if (m_NameIndex.Count() > m_DisplayedFiles.size())
        m_NameIndex.Clear();
    m_NameIndex.Extend(m_DisplayedFiles);
    const std::size_t index = m_NameIndex.Find(m_DisplayedFiles, name);
    if (index == CEntryNameIndex::npos)
        return -1;
    CExtGridWnd2& grid = *UI.FileList;
    const CGridRow* row = index < m_EntryRows.size() ? m_EntryRows[index] : nullptr;
    if (!row || !grid.GetModel()->IsRowPresent(row) || row->GetParent() != grid.GetModel()->GetRoot() ||
        GetRowEntry(row->GetIndex()) != &m_DisplayedFiles[index]) {
        plib::LogSoftAssertion("CFileBrowserDialog::FindEntryRow", "the entry's row shows it");
        return -1;
    }
    return row->GetIndex();
}

void CFileBrowserDialog::OnUpdate(const WIN32_FIND_DATAW& entry)
{
    if (m_LastListResult.code == Ftp::kInProgress || !IsWindowCreated())
        return;
    const plib::TString fullPath(entry.cFileName);
    WIN32_FIND_DATAW copy = entry;
    copy.cFileName = GetFileNameFromPath(fullPath).ToStdWString();
    // Folders on Linux differ by case: /a/Foo and /a/foo are two folders.
    if (FolderPath(GetParentPath(fullPath)) != FolderPath(m_CurrentPath))
        return;
    CExtGridWnd2& grid = *UI.FileList;
    if (const int row = FindEntryRow(copy.cFileName); row >= 0) {
        const auto index = static_cast<std::size_t>(GetRowEntry(row) - m_DisplayedFiles.data());
        m_DisplayedFiles[index] = std::move(copy);
        ListFile(row, static_cast<unsigned>(index), true);
        // A row that still stands in order (sorted by name, or its size or date moved it past no
        // neighbour) needs no sort; once a row is out of place its neighbours say nothing more
        // about the others.
        if (row < m_SortedRows && !(m_MovedRows.empty() && grid.IsRowInOrder(row)))
            m_MovedRows.push_back(m_EntryRows[index]);
    } else {
        // A new row goes only into a folder that was listed: rows without an entry (the message
        // rows of a failed listing) stand for the folder's content, and a file row below them
        // would show an unreadable folder as if it held that one file.
        if (grid.RowCountGet() != static_cast<int>(m_DisplayedFiles.size())) {
            plib::LogSoftAssertion("CFileBrowserDialog::OnUpdate", "CellData");
            return;
        }
        if (m_ShortNamesTextWidth >= 0)
            m_ShortNamesTextWidth = std::max(m_ShortNamesTextWidth, ShortNameTextWidth(grid.fontMetrics(), copy));
        m_DisplayedFiles.push_back(std::move(copy));
        grid.RowAdd(1);
        ListFile(-1, static_cast<unsigned>(m_DisplayedFiles.size() - 1), false);
    }
    // Transfers that finish one after another share one sort and one fitting of the columns, at
    // most a short while after the first of them.
    if (!m_RowsChangedTimer.isActive())
        m_RowsChangedTimer.start();
}

void CFileBrowserDialog::OnFileDeleted(const WIN32_FIND_DATAW& entry)
{
    if (m_LastListResult.code == Ftp::kInProgress || !IsWindowCreated())
        return;
    const plib::TString fullPath(entry.cFileName);
    if (FolderPath(GetParentPath(fullPath)) != FolderPath(m_CurrentPath))
        return;
    const int row = FindEntryRow(GetFileNameFromPath(fullPath).ToStdWString());
    if (row < 0)
        return;
    CExtGridWnd2& grid = *UI.FileList;
    const auto index = static_cast<std::size_t>(GetRowEntry(row) - m_DisplayedFiles.data());
    const CGridRow* removed = grid.GetModel()->GetRoot()->GetChild(row);
    m_MovedRows.erase(std::remove(m_MovedRows.begin(), m_MovedRows.end(), removed), m_MovedRows.end());
    if (row < m_SortedRows)
        --m_SortedRows;
    grid.RowRemove(row, 1);
    // The last entry takes the place of the one that went, so that no other row's index changes;
    // its row is written again with its new index.
    const std::size_t last = m_DisplayedFiles.size() - 1;
    const CGridRow* lastRow = index != last && last < m_EntryRows.size() ? m_EntryRows[last] : nullptr;
    if (index != last)
        m_DisplayedFiles[index] = std::move(m_DisplayedFiles[last]);
    m_DisplayedFiles.pop_back();
    m_EntryRows.resize(m_DisplayedFiles.size());
    m_NameIndex.Clear();
    m_ShortNamesTextWidth = -1;
    if (lastRow && grid.GetModel()->IsRowPresent(lastRow))
        ListFile(lastRow->GetIndex(), static_cast<unsigned>(index), false);
    if (!m_RowsChangedTimer.isActive())
        m_RowsChangedTimer.start();
}

void CFileBrowserDialog::ShowChangedRows()
{
    if (!IsWindowCreated())
        return;
    CExtGridWnd2& grid = *UI.FileList;
    grid.ResortAddedRows(std::min(m_SortedRows, grid.RowCountGet()), m_MovedRows);
    m_MovedRows.clear();
    m_SortedRows = grid.RowCountGet();
    // A new row's date, or a size that grew, needs the room a listing of these rows would give it.
    if (m_LastListResult.code != Ftp::kInProgress)
        FitColumnsToContent();
}

void AddMessageRow(const plib::TString& headerText, CExtGridWnd2& grid, const plib::TString& text)
{
    const int row = grid.RowAdd(1);
    auto* cell = GetGridStringCell(grid, grid.FindColumnByHeaderText(headerText), row);
    if (!cell)
        return;
    cell->SetText(text);
    cell->SetTextColor(grid.palette().color(QPalette::Disabled, QPalette::Text));
    cell->ModifyStyle(kMessageRowStyle);
    // The whole text reads across the grid, not only in the width of its column.
    grid.ShowRowAsMessage(row, cell->GetColumn());
    grid.RefreshColumnLayout();
}
