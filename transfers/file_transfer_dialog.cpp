// The transfers window.
#include "transfers/file_transfer_dialog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "uikit/gui_thread_call.h"
#include "uikit/busy_cursor.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/qt_string.h"
#include "uikit/message_box.h"
#include "uikit/progress_dialog.h"
#include "uikit/task_dialog_config.h"
#include "uikit/ui_helpers.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/path_utils.h"
#include "base/persisted_collection.h"
#include "uikit/file_entries.h"
#include "platform/last_error.h"
#include "transfer/options.h"
#include "transfer/clients/client_factory.h"

#include "transfers/file_transfer_dialog_detail.h"
#include "transfers/file_transfer_dialog_link.h"
#include "transfers/file_transfer_dialog_workers.h"
#include "language/result_text.h"

namespace {

using namespace TransfersWindowDetail;

using RowData = CGridCellData<std::weak_ptr<CFileTransfer>>;

// Scheduling during loading: on until the slots filled up once while loading (process-wide, used by
// the loader thread only).
std::atomic<bool> g_ScheduleWhileLoading{true};

int Sign(double value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The Status cell: the status's own text; a job that failed shows "Error" and what went wrong (the
// server's message, else the code's text), so that a failure never looks like a job that waits.
plib::TString StatusCellText(const CFileTransfer::CTransferStatus& status)
{
    // A step of ours under way says which ("Listing the folder's entries").
    if (status.IsInProgress() && Ftp::IsComposedText(status.result)) return TrResultText(status.result, true);
    if (status.state != CFileTransfer::CTransferStatus::kActive || status.IsNotFailed()) return status.GetText(false);
    if (status.result.code == Ftp::kError && status.result.text.IsEmpty()) return Tr(L"Error");
    return Tr(L"Error") + L": " + TrResultText(status.result);
}

// The states a job passes through: waiting, paused, running and complete. (A copy that is not
// proven reads longer; like a failure's reason, its text is given room when there is room, and the
// tool tip gives it whole.)
std::vector<CFileTransfer::CTransferStatus> StatesOfEveryJob()
{
    std::vector<CFileTransfer::CTransferStatus> states(4);
    states[1].state = CFileTransfer::CTransferStatus::kPaused;
    states[2].state = CFileTransfer::CTransferStatus::kActive;
    states[3].state = CFileTransfer::CTransferStatus::kActive;
    states[3].result = Ftp::ErrorCode(plib::TString(), Ftp::kTransferComplete);
    return states;
}

// What a job's row shows of its status: the job's own; for a folder whose entries are missing, their
// failure; for a folder whose entries the collision scan is still finding, that it lists them. The
// marks are only shown: nothing writes them into the job, whose status a folder without entries
// keeps as its own step's (see SumFolder).
CFileTransfer::CTransferStatus ShownStatus(const CFileTransfer& job)
{
    CFileTransfer::CTransferStatus status = job.GetStatus();
    if (!job.IsFolder()) return status;
    if (job.HasLostEntries()) {
        const CFileTransfer::CTransferStatus lost = job.GetLostEntriesStatus();
        if (status < lost) status = lost;
    } else if (job.IsScanUnfinished()) {
        CFileTransfer::CTransferStatus listing;
        listing.state = CFileTransfer::CTransferStatus::kActive;
        listing.result = Ftp::ComposedResult(L"Listing the folder's entries", Ftp::kInProgress);
        if (status < listing) status = listing;
    }
    return status;
}

// A failed job that holds no client: Resume starts it again.
bool IsStoppedFailure(CFileTransfer& job)
{
    const CFileTransfer::CTransferStatus status = job.GetStatus();
    return status.state == CFileTransfer::CTransferStatus::kActive && !status.IsNotFailed() && !job.IsRunning();
}

}  // namespace

plib::TString FormatTimeRemaining(std::uint32_t seconds)
{
    const std::uint32_t parts[3] = {seconds / 3600, (seconds / 60) % 60, seconds % 60};
    const wchar_t* units[3] = {L"hr", L"min", L"sec"};
    int first = 0, last = 2;
    while (first < 2 && parts[first] == 0) ++first;
    while (last > first && parts[last] == 0) --last;
    plib::TString text;
    for (int i = first; i <= last; ++i) {
        if (!text.IsEmpty()) text += L" ";
        text += plib::TString(std::to_wstring(parts[i])) + L" " + Tr(units[i]);
    }
    return text;
}

// ---- Construction ----

std::vector<plib::TString> CFileTransferDialog::ColumnTitles()
{
    return {Tr(L"Type"), Tr(L"Name"), Tr(L"Target folder"), Tr(L"Size"), Tr(L"Speed"), Tr(L"Time remaining"),
            Tr(L"Status"), Tr(L"Progress")};
}

namespace {
enum EColumn { kType, kName, kTargetFolder, kSize, kSpeed, kTimeRemaining, kStatus, kProgress };
}

CFileTransferDialog::CFileTransferDialog(QWidget* parent)
    : QWidget(parent), m_Link(std::make_shared<CTransferWindowLink>(this)), m_Remover(std::make_unique<CTransferRemover>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_Grid = new CExtTreeGridWnd2(this);
    m_History = new QComboBox(this);
    m_History->setEditable(false);
    layout->addWidget(m_Grid, 1);
    layout->addWidget(m_History, 0);

    static const int widths[] = {10, 30, 20, 10, 10, 10, 5, 10};
    const std::vector<plib::TString> titles = ColumnTitles();
    for (std::size_t i = 0; i < titles.size(); ++i) m_Grid->AddColumn(titles[i], widths[i]);
    for (const auto& title : titles) m_Columns.push_back(m_Grid->FindColumnByHeaderText(title));
    m_Grid->SetMainColumn(m_Columns[kName]);

    m_DownloadIcon = LoadBitmapAsIcon(159);
    if (m_DownloadIcon.isNull()) m_DownloadIcon = style()->standardIcon(QStyle::SP_ArrowDown);
    m_UploadIcon = LoadBitmapAsIcon(161);
    if (m_UploadIcon.isNull()) m_UploadIcon = style()->standardIcon(QStyle::SP_ArrowUp);

    // Whatever width the grid has, every header shows whole, so do the Type's words and a job's
    // state in Status; a failure's longer text may be cut, and the row's tool tip gives it in full.
    const int icon = m_Grid->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_Grid) + 8;
    m_LeastWidths.resize(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) m_LeastWidths[i] = m_Grid->HeaderWidthForText(m_Columns[i]);
    for (const wchar_t* type : {L"Upload", L"Download"})
        m_LeastWidths[kType] = std::max(m_LeastWidths[kType], m_Grid->CellWidthForText(Tr(type)) + icon);
    for (const CFileTransfer::CTransferStatus& status : StatesOfEveryJob())
        m_LeastWidths[kStatus] = std::max(m_LeastWidths[kStatus], m_Grid->CellWidthForText(StatusCellText(status)));
    for (std::size_t i = 0; i < titles.size(); ++i)
        m_Grid->SetColumnMinimumWidth(m_Columns[i], m_LeastWidths[i]);
    // A column sized by hand keeps its share from then on.
    connect(m_Grid->header(), &QHeaderView::sectionResized, this, [this] {
        if (!m_FittingColumns && (QApplication::mouseButtons() & Qt::LeftButton) && m_Grid->header()->underMouse())
            m_ColumnsSizedByUser = true;
    });

    m_Grid->m_onActivate = [this](CExtGridCell*) { RunCommand(kOpen); };
    m_Grid->m_onDeleteKey = [this] { RunCommand(kCancel); };
    m_Grid->m_onContextMenu = [this](CExtGridCell* cell, QPoint& point) { OnContextMenu(cell, point); };
    // As in the panes: a right-click anywhere in the list, the Menu key and Shift+F10 open the menu
    // (the keyboard's beside the focused row, for the row's job).
    m_Grid->m_menuAnywhere = true;
    m_Grid->m_getToolTipText = [this](CExtGridCell* cell) { return GetCellToolTip(cell); };
    m_Grid->m_compareCells = [this](CExtGridCell* a, CExtGridCell* b, bool ascending) { return CompareRows(a, b, ascending); };
    m_Grid->m_onItemExpanded = [this](CGridRow* row) { OnRowExpanded(row); };
    m_Grid->m_onItemCollapsed = [this](CGridRow* row) { OnRowCollapsed(row); };

    m_ShellOpener = [](const plib::TString& verb, const plib::TString& path) { return ShellOpenFile(verb, path); };

    m_Timer.setInterval(1000);
    connect(&m_Timer, &QTimer::timeout, this, [this] { OnTimer(); });
    m_Timer.start();
    // Rows added by refreshes in quick succession are sorted in once, after the last of them.
    m_ResortTimer.setSingleShot(true);
    m_ResortTimer.setInterval(kResortDelayMs);
    connect(&m_ResortTimer, &QTimer::timeout, this, [this] {
        CExtGridDataSortOrder order;
        if (m_Grid->GetSortOrder(order) && !order.empty()) m_Grid->ResortRows();
    });
}

CFileTransferDialog::~CFileTransferDialog()
{
    if (!m_Destroyed) OnDestroy();
    m_Timer.stop();
    m_ResortTimer.stop();
    {
        plib::CWriteLocalLock lock(m_ListLock);
        m_Index.clear();
        m_Transfers.clear();
    }
    m_Rows.clear();
    m_RowJobs.clear();
    m_Remover.reset();
    m_Loader.reset();
}

std::shared_ptr<IFileTransferWindow> CFileTransferDialog::GetLink() const { return m_Link; }

// ---- New transfers ----

Job CFileTransferDialog::AddTransfers(const Job& parent, const CRegisteredFtpServer& server, const WIN32_FIND_DATAW& entry,
                                      const plib::TString& targetPath, bool upload, CompletionCallback completion,
                                      bool move, bool replace, CompletionCallback sourceDeleted)
{
    Job parentJob, lastJob;
    {
        plib::CReadLocalLock lock(m_ListLock);
        if (parent) {
            auto found = m_Index.find(parent.get());
            if (found != m_Index.end()) parentJob = *found->second.position;
        }
        if (!m_Transfers.empty()) lastJob = m_Transfers.back();
    }

    Job job = CFileTransfer::CreateFileTransfer();
    job->SetServer(server);
    // The entries of a folder and the files queued one after another mostly name one server.
    if (parentJob || lastJob) job->ShareServerWith(parentJob ? *parentJob : *lastJob);
    job->SetTargetPath(targetPath);
    job->SetUpload(upload);
    job->SetCompletionCallback(std::move(completion));
    job->SetSourceDeletedCallback(std::move(sourceDeleted));
    job->SetMove(move);
    job->SetReplaceTarget(replace);
    WIN32_FIND_DATAW source = entry;
    if (IsDirectoryEntry(source)) SetFindDataSize(source, 0);
    job->SetSourceEntry(source);
    job->SetWindow(m_Link);
    if (parentJob) job->SetParent(parentJob);

    InsertTransfer(job, parentJob);
    UpdateTransfer(job, true, false);

    const std::int64_t free = static_cast<std::int64_t>(ReadTransferOptions().SimultaneousTransferLimit) -
                              static_cast<std::int64_t>(CTransferLimiter::Instance().GetRunningCount());
    if (free > 0) CTransferLimiter::Instance().ScheduleTransfers();
    return job;
}

void CFileTransferDialog::InsertTransfer(const Job& job, const Job& parent)
{
    plib::CWriteLocalLock lock(m_ListLock);
    if (parent) parent->AddChild(job);
    CTransferLimiter::Instance().RegisterTransfer(job);
    m_Transfers.push_back(job);
    m_Index[job.get()] = CIndexEntry{std::prev(m_Transfers.end())};
}

bool CFileTransferDialog::IsInList(const CFileTransfer* job) const
{
    plib::CReadLocalLock lock(m_ListLock);
    return m_Index.count(job) != 0;
}

void CFileTransferDialog::UpdateTransfer(const std::weak_ptr<CFileTransfer>& job, bool, bool)
{
    if (m_Closing) return;
    m_Link->MarkChanged(job);
}

void CFileTransferDialog::AddStatusMessage(const plib::TString& text) { m_Link->AddStatusMessage(text); }

std::vector<Job> CFileTransferDialog::GetTransfers() const
{
    plib::CReadLocalLock lock(m_ListLock);
    return std::vector<Job>(m_Transfers.begin(), m_Transfers.end());
}

// ---- Refresh ----

void CFileTransferDialog::OnTimer()
{
    const DWORD now = GetTickCount();
    if (now - m_LastRefreshEnd > std::max<DWORD>(500, 10 * m_LastRefreshDuration)) RefreshTransfers();
    if (++m_TicksSinceRetry >= kHeldElsewhereRetryTicks) {
        m_TicksSinceRetry = 0;
        RetryRowsHeldElsewhere();
    }
}

void CFileTransferDialog::RetryRowsHeldElsewhere()
{
    std::vector<Job> held;
    {
        plib::CReadLocalLock lock(m_ListLock);
        for (const auto& job : m_Transfers)
            if (job->IsHeldElsewhere()) held.push_back(job);
    }
    if (held.empty()) return;
    // The other run may have let them go: each tries its lock again at the next pass.
    for (const Job& job : held) job->RetryIfHeldElsewhere();
    CTransferLimiter::Instance().ScheduleTransfers();
}

void CFileTransferDialog::RefreshTransfers()
{
    if (!IsGuiThread()) {
        PostToGui(QPointer<CFileTransferDialog>(this), [](CFileTransferDialog& dialog) { dialog.RefreshTransfers(); });
        return;
    }
    const DWORD start = GetTickCount();
    FlushChangedTransfers();

    double total = 0;
    {
        plib::CReadLocalLock lock(m_ListLock);
        for (const auto& job : m_Transfers)
            if (!job->GetParent()) total += job->GetSpeed();
    }
    CTransferLimiter::Instance().SetTotalSpeed(static_cast<std::uint32_t>(static_cast<std::int64_t>(total)));
    m_Grid->GetModel()->FlushChanges();
    m_Grid->viewport()->update();
    m_LastRefreshEnd = GetTickCount();
    m_LastRefreshDuration = m_LastRefreshEnd - start;
}

void CFileTransferDialog::FlushChangedTransfers()
{
    if (m_Closing) {
        m_Link->TakeChanged();
        return;
    }
    std::vector<std::pair<int, Job>> shown;  // (depth, job) in the order of the reports
    std::unordered_map<CFileTransfer*, std::pair<int, Job>> folders;
    std::set<const CFileTransfer*> seen;
    for (const auto& weak : m_Link->TakeChanged()) {
        Job job = weak.lock();
        if (!job) continue;
        std::vector<Job> ancestors = job->GetAncestors();
        const int depth = static_cast<int>(ancestors.size());
        if (seen.insert(job.get()).second) shown.emplace_back(depth, job);
        if (job->IsFolder()) folders.emplace(job.get(), std::make_pair(depth, job));
        for (std::size_t i = 0; i < ancestors.size(); ++i)
            folders.emplace(ancestors[i].get(), std::make_pair(depth - 1 - static_cast<int>(i), ancestors[i]));
    }
    // Inner folders first, so that each sum sees its sub-folders' new totals.
    std::vector<std::pair<int, Job>> order(folders.begin() == folders.end() ? 0 : folders.size());
    std::size_t k = 0;
    for (auto& entry : folders) order[k++] = entry.second;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [depth, folder] : order)
        if (SumFolder(*folder) && seen.insert(folder.get()).second) shown.emplace_back(depth, folder);

    // Parents before their entries, so that a folder has its row before its first entry asks for one.
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool added = false;
    for (const auto& entry : shown) {
        const bool hadRow = GetTransferRow(*entry.second) != nullptr;
        DisplayTransferOnGrid(entry.second);
        added = added || (!hadRow && GetTransferRow(*entry.second));
    }
    if (added && !m_ResortTimer.isActive()) m_ResortTimer.start();
    if (!shown.empty()) FitColumnsToContent();
}

void CFileTransferDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FitColumnsToContent();
}

void CFileTransferDialog::FitColumnsToContent()
{
    if (m_ColumnsSizedByUser || m_LeastWidths.empty() || !m_Grid->isVisible()) return;
    const int available = m_Grid->VisibleRoom(true);
    if (available <= 0) return;
    const std::size_t count = m_Columns.size();
    // What each column needs: its least, and its texts (over the rows shown, as the grid measures).
    std::vector<int> widths(count);
    int needs = 0;
    for (std::size_t i = 0; i < count; ++i) {
        widths[i] = std::max(m_LeastWidths[i], m_Grid->GetView()->sizeHintForColumn(m_Columns[i]));
        needs += widths[i];
    }
    constexpr int kPadding = 8;
    if (needs + static_cast<int>(count) * kPadding <= available) {
        // Room to spare: a little beside every text, the rest to the name and the target folder.
        for (int& width : widths) width += kPadding;
        const int rest = available - needs - static_cast<int>(count) * kPadding;
        widths[kName] += rest * 3 / 5;
        widths[kTargetFolder] += rest - rest * 3 / 5;
    } else if (needs <= available) {
        widths[kName] += available - needs;
    } else {
        int missing = needs - available;
        const auto giveWay = [&](EColumn column, int least) {
            const int given = std::clamp(missing, 0, std::max(widths[column] - std::max(least, m_LeastWidths[column]), 0));
            widths[column] -= given;
            missing -= given;
        };
        const int readable = m_Grid->fontMetrics().averageCharWidth() * 16 +
                             m_Grid->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_Grid) + 8;
        giveWay(kTargetFolder, readable);
        giveWay(kName, readable);
        giveWay(kStatus, 0);
        giveWay(kTargetFolder, 0);
        giveWay(kName, 0);
        for (const EColumn column : {kTimeRemaining, kSpeed, kSize, kProgress}) giveWay(column, 0);
    }
    m_FittingColumns = true;
    for (std::size_t i = 0; i < count; ++i) {
        // The grid's own fitting (to its width with or without the vertical bar) changes only the name
        // and the target folder; the others keep what they got here.
        const bool keeps = i != kName && i != kTargetFolder;
        m_Grid->SetColumnMinimumWidth(m_Columns[i], keeps ? widths[i] : m_LeastWidths[i]);
        m_Grid->SetColumnWidth(m_Columns[i], widths[i]);
    }
    m_Grid->FitColumns();
    m_FittingColumns = false;
}

bool CFileTransferDialog::SumFolder(CFileTransfer& folder)
{
    const std::vector<Job> children = folder.GetChildren();
    if (children.empty()) {
        // A folder without entries shows its own step's status, which is the job's to set: a copy
        // written here over it could bring back a state the job has left since (the status read
        // while it waited, over its start and its end), or keep a state it never had, and the job
        // would never start or never show its end. Only the failure of its missing entries is
        // written, as marking them does: such a folder does not run until it is listed again.
        if (folder.HasLostEntries()) {
            const CFileTransfer::CTransferStatus lost = folder.GetLostEntriesStatus();
            if (folder.GetStatus() < lost) folder.SetFolderTotals(lost, 0, folder.GetSize(), folder.GetBytesTransferred());
        }
        if (folder.GetSpeedMeter().GetStoredSpeed() != 0) folder.GetSpeedMeter().SetSpeed(0);
        folder.SetEntriesHeld(CFileTransfer::kNotHeld);
        return true;
    }
    // The highest of the entries' statuses as their rows show them: complete only when every entry is.
    CFileTransfer::CTransferStatus status = ShownStatus(*children.front());
    double speed = 0;
    std::uint64_t size = 0, bytes = 0;
    // What its entries wait for: another run's rows before this window's.
    CFileTransfer::EEntriesHeld held = CFileTransfer::kNotHeld;
    for (const auto& child : children) {
        const CFileTransfer::CTransferStatus childStatus = ShownStatus(*child);
        if (status < childStatus) status = childStatus;
        speed += child->GetSpeed();
        size += child->GetSize();
        bytes += child->GetBytesTransferred();
        const CFileTransfer::EEntriesHeld childHeld =
            child->IsFolder()              ? child->GetEntriesHeld()
            : child->WaitsInThisWindow()  ? CFileTransfer::kHeldInThisWindow
            : child->IsHeldElsewhere()    ? CFileTransfer::kHeldByAnotherRun
                                          : CFileTransfer::kNotHeld;
        if (childHeld == CFileTransfer::kHeldByAnotherRun || held == CFileTransfer::kNotHeld) held = childHeld;
    }
    const bool heldChanged = folder.GetEntriesHeld() != held;
    folder.SetEntriesHeld(held);
    if (folder.HasLostEntries()) {
        const CFileTransfer::CTransferStatus lost = folder.GetLostEntriesStatus();
        if (status < lost) status = lost;
    }
    const CFileTransfer::CTransferStatus old = folder.GetStatus();
    const double oldSpeed = folder.GetSpeedMeter().GetSpeed();
    // The text too: "Listing the folder's entries" and a transfer under way are one state.
    if (!heldChanged && old.result.code == status.result.code && old.result.text == status.result.text &&
        old.state == status.state && old.proof == status.proof && oldSpeed == speed && folder.GetSize() == size &&
        folder.GetBytesTransferred() == bytes && GetTransferRow(folder))
        return false;
    folder.SetFolderTotals(status, speed, size, bytes);
    return true;
}

bool CFileTransferDialog::IsRowShown(CGridRow* row) const
{
    CGridRow* root = m_Grid->ItemGetRoot();
    for (CGridRow* parent = row->GetParent(); parent && parent != root; parent = parent->GetParent())
        if (!m_Grid->ItemIsExpanded(parent)) return false;
    return true;
}

void CFileTransferDialog::DisplayTransferOnGrid(const Job& job)
{
    if (!IsGuiThread()) {
        m_Link->MarkChanged(job);
        return;
    }
    if (m_Closing || m_Destroyed || !job || !IsInList(job.get())) return;

    CGridRow* parentRow = nullptr;
    CGridRow* row = GetTransferRow(*job);
    if (Job parent = job->GetParent()) {
        parentRow = GetTransferRow(*parent);
        if (!parentRow || !m_Grid->ItemIsPresent(parentRow) || !IsRowShown(parentRow)) return;
        if (parentRow->GetChildCount() > 0 && !m_Grid->ItemIsExpanded(parentRow) && !row) return;
    }
    job->SetLastDisplayTime(GetTickCount());
    const bool newRow = row == nullptr;
    if (newRow) {
        row = m_Grid->ItemInsert(parentRow, -1, 1);
        if (!row) return;
        m_Rows[job->GetThisWeakPtr()] = row;
        m_RowJobs[row] = job->GetThisWeakPtr();
        job->SetShownInWindow(true);
    }
    FillRow(row, *job, newRow);
}

void CFileTransferDialog::FillRow(CGridRow* row, CFileTransfer& job, bool newRow)
{
    auto text = [&](int column) { return m_Grid->ItemGetCell2<CExtGridCellString>(row, m_Columns[column]); };
    auto* status = text(kStatus);
    if (!status) {
        plib::LogSoftAssertion("CFileTransferDialog::DisplayTransferOnGrid", "StatusCell");
        return;
    }
    // A row that another run of the client runs is not this window's to show the progress of; one
    // that waits for a row of this window says so. A folder that only waits says what its entries
    // wait for.
    const CFileTransfer::CTransferStatus current = ShownStatus(job);
    const bool waiting = current.state == CFileTransfer::CTransferStatus::kWaiting && current.result.code == Ftp::kInProgress;
    const CFileTransfer::EEntriesHeld entries = job.IsFolder() && waiting ? job.GetEntriesHeld() : CFileTransfer::kNotHeld;
    status->SetText(job.WaitsInThisWindow() || entries == CFileTransfer::kHeldInThisWindow
                        ? Tr(L"Waiting for another transfer to the same file")
                    : job.IsHeldElsewhere() || entries == CFileTransfer::kHeldByAnotherRun ? Tr(L"Running in another window")
                                                                                          : StatusCellText(current));

    auto* type = text(kType);
    // The type's name, a noun ("Завантаження"), not the pane's command ("&Download").
    type->SetText(Tr(job.IsUpload() ? L"Upload" : L"Download"));
    if (newRow || type->GetIcon().isNull()) type->SetIcon(job.IsUpload() ? m_UploadIcon : m_DownloadIcon);

    auto* name = text(kName);
    name->SetText(plib::TString(job.GetSourceEntry().cFileName));
    if (newRow || name->GetIcon().isNull()) name->SetIcon(LoadIcon(job));

    const auto speed = static_cast<std::uint32_t>(static_cast<std::int64_t>(job.GetSpeed()));
    text(kSpeed)->SetText(speed ? TrByteSize(speed) + Tr(L"/sec") : plib::TString());

    const std::uint32_t remaining = job.GetTimeRemaining();
    text(kTimeRemaining)->SetText(remaining == 0 ? plib::TString()
                                  : remaining > 4000000 ? Tr(L"Unknown")
                                                        : FormatTimeRemaining(remaining));
    text(kTargetFolder)->SetText(GetParentPath(job.GetTargetPath()));
    const std::uint64_t size = job.GetSize();
    text(kSize)->SetText(size ? TrByteSize(size) : plib::TString());

    auto* progress = m_Grid->ItemGetCell2<CExtGridCellProgress>(row, m_Columns[kProgress]);
    if (progress) {
        const double done = job.GetProgress();
        progress->SetRange(0, 1000);
        progress->SetPosition(static_cast<int>(done * 100 * 10));
        wchar_t percent[32];
        std::swprintf(percent, 32, L"%.02f", done * 100);
        progress->SetText(TrDecimal(plib::TString(percent)) + L"%");
    }

    if (newRow) {
        std::shared_ptr<CFileTransfer> self = job.GetThisPtr();
        auto data = std::make_shared<RowData>(std::weak_ptr<CFileTransfer>(self));
        for (int column : m_Columns) {
            CExtGridCell* cell = row->GetCell(column);
            if (auto* s = dynamic_cast<CExtGridCell2<CExtGridCellString>*>(cell)) s->SetRowData(data);
            if (auto* p = dynamic_cast<CExtGridCell2<CExtGridCellProgress>*>(cell)) p->SetRowData(data);
        }
    }
}

QIcon CFileTransferDialog::LoadIcon(const CFileTransfer& job)
{
    const WIN32_FIND_DATAW& entry = job.GetSourceEntry();
    QIcon icon = GetShellFileInfo(entry).Icon;
    if (icon.isNull()) icon = style()->standardIcon(IsDirectoryEntry(entry) ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    return icon;
}

void CFileTransferDialog::RemoveRow(CGridRow* row)
{
    if (!m_Grid->ItemIsPresent(row)) return;
    ForgetRows(row);
    m_Grid->RemoveItemIfPresent(row);
}

void CFileTransferDialog::HideTransfer(const std::weak_ptr<CFileTransfer>& job)
{
    const auto found = m_Rows.find(job);
    if (found != m_Rows.end()) RemoveRow(found->second);
}

// ---- Rows and jobs ----

std::shared_ptr<CFileTransfer> CFileTransferDialog::JobOfRow(const CGridRow* row) const
{
    const auto found = m_RowJobs.find(row);
    return found == m_RowJobs.end() ? nullptr : found->second.lock();
}

std::shared_ptr<CFileTransfer> CFileTransferDialog::GetCellData(CExtGridCell* cell, plib::TString* column)
{
    if (!cell) return nullptr;
    std::shared_ptr<IGridCellData> data;
    if (auto* s = dynamic_cast<CExtGridCell2<CExtGridCellString>*>(cell)) data = s->GetRowData();
    if (auto* p = dynamic_cast<CExtGridCell2<CExtGridCellProgress>*>(cell)) data = p->GetRowData();
    auto* rowData = dynamic_cast<RowData*>(data.get());
    if (!rowData) {
        plib::LogSoftAssertion("CFileTransferDialog::GetCellData", "CellData");
        return nullptr;
    }
    if (column) *column = m_Grid->GetColumnHeaderText(cell->GetColumn());
    if (Job job = rowData->m_Data.lock()) return job;
    return CFileTransfer::CreateFileTransfer();
}

CGridRow* CFileTransferDialog::GetTransferRow(const CFileTransfer& job) const
{
    const auto found = m_Rows.find(job.GetThisWeakPtr());
    if (found == m_Rows.end() || !m_Grid->ItemIsPresent(found->second)) return nullptr;
    return found->second;
}

bool CFileTransferDialog::IsTransferSelected(const CFileTransfer& job) const
{
    const CGridRow* row = GetTransferRow(job);
    return row && m_Grid->selectionModel()->isSelected(m_Grid->GetModel()->IndexOf(row, 0));
}

std::vector<Job> CFileTransferDialog::GetSelectedTransfers() const
{
    std::set<const CFileTransfer*> selected;
    std::vector<Job> alive;
    for (CExtGridCell* cell : m_Grid->GetSelectedRowCells())
        if (Job job = JobOfRow(cell->GetRow())) {
            selected.insert(job.get());
            alive.push_back(std::move(job));
        }
    std::vector<Job> jobs;
    if (selected.empty()) return jobs;
    plib::CReadLocalLock lock(m_ListLock);
    for (const auto& job : m_Transfers)
        if (selected.count(job.get())) jobs.push_back(job);
    return jobs;
}

void CFileTransferDialog::OnRowExpanded(CGridRow* row)
{
    Job job = JobOfRow(row);
    if (!job) return;
    for (const auto& child : job->GetChildren()) {
        DisplayTransferOnGrid(child);
        // A sub-folder's first entry makes it expandable.
        const std::vector<Job> grandchildren = child->GetChildren();
        if (!grandchildren.empty()) DisplayTransferOnGrid(grandchildren.front());
    }
    m_Grid->GetModel()->FlushChanges();
    m_Grid->viewport()->update();
}

void CFileTransferDialog::ForgetRows(CGridRow* row)
{
    for (int i = 0; i < row->GetChildCount(); ++i) ForgetRows(row->GetChild(i));
    const auto known = m_RowJobs.find(row);
    if (known == m_RowJobs.end()) return;
    const JobKey key = known->second;
    m_RowJobs.erase(known);
    const auto found = m_Rows.find(key);
    if (found == m_Rows.end() || found->second != row) return;
    m_Rows.erase(found);
    if (Job job = key.lock()) job->SetShownInWindow(false);
}

void CFileTransferDialog::OnRowCollapsed(CGridRow* row)
{
    // The first entry's row stays, so that the folder can be expanded again.
    while (row->GetChildCount() > 1) {
        CGridRow* last = row->GetChild(row->GetChildCount() - 1);
        ForgetRows(last);
        m_Grid->RemoveItemIfPresent(last);
    }
    if (row->GetChildCount() == 1) {
        CGridRow* first = row->GetChild(0);
        while (first->GetChildCount() > 0) {
            CGridRow* below = first->GetChild(first->GetChildCount() - 1);
            ForgetRows(below);
            m_Grid->RemoveItemIfPresent(below);
        }
    }
}

// ---- Sorting and tool tips ----

int CFileTransferDialog::CompareRows(CExtGridCell* a, CExtGridCell* b, bool ascending)
{
    // Called for every comparison of a sort: the column by its index and the jobs' raw values,
    // nothing translated, copied or looked up by text.
    Job first = RowJob(a);
    Job second = RowJob(b);
    if (!first || !second) return 0;
    const bool folderA = first->IsFolder(), folderB = second->IsFolder();
    const std::wstring& nameA = first->GetSourceEntry().cFileName;
    const std::wstring& nameB = second->GetSourceEntry().cFileName;
    if (folderA != folderB) {
        const int folderFirst = folderA ? -1 : 1;
        return ascending ? folderFirst : -folderFirst;  // folders stay first in both directions
    }
    if (folderA) {
        const int byName = CompareGridTexts(std::wstring_view(nameA), std::wstring_view(nameB));
        if (byName) return byName;
    }
    const int column = a->GetColumn();
    if (column == m_Columns[kName]) return CompareGridTexts(std::wstring_view(nameA), std::wstring_view(nameB));
    if (column == m_Columns[kSize]) {
        const auto sa = first->GetSize(), sb = second->GetSize();
        return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
    if (column == m_Columns[kSpeed]) return Sign((first->GetSpeed() - second->GetSpeed()) * 1000);
    if (column == m_Columns[kTimeRemaining])
        return Sign(static_cast<double>(first->GetTimeRemaining()) - static_cast<double>(second->GetTimeRemaining()));
    if (column == m_Columns[kProgress]) return Sign((first->GetProgress() - second->GetProgress()) * 1000);
    return CompareGridTextsIgnoringCase(a->GetText(), b->GetText());
}

Job CFileTransferDialog::RowJob(const CExtGridCell* cell)
{
    const IGridCellData* data = nullptr;
    if (auto* s = dynamic_cast<const CExtGridCell2<CExtGridCellString>*>(cell)) data = s->GetRowData().get();
    else if (auto* p = dynamic_cast<const CExtGridCell2<CExtGridCellProgress>*>(cell)) data = p->GetRowData().get();
    auto* rowData = static_cast<const RowData*>(data);
    return rowData ? rowData->m_Data.lock() : nullptr;
}

plib::TString CFileTransferDialog::GetCellToolTip(CExtGridCell* cell)
{
    Job job = GetCellData(cell);
    if (!job) return plib::TString();
    plib::TString url = BuildServerUrl(job->GetServer());
    url = url.TrimRight(L"/");
    const plib::TString source(job->GetSourceEntry().cFileName);
    const plib::TString target = job->GetTargetPath();
    plib::TString tip = Tr(L"Source:") + L" " + (job->IsUpload() ? source : url + source);
    tip += plib::TString(L"\r\n") + Tr(L"Target:") + L" " + (job->IsUpload() ? url + target : target);
    tip += plib::TString(L"\r\n\r\n") + Tr(L"Status:") + L" " + ShownStatus(*job).GetText(true);
    return tip;
}

// ---- Commands ----

std::vector<int> CFileTransferDialog::GetEnabledCommands(const Job& job)
{
    std::vector<int> commands;
    if (job) {
        const bool complete = job->IsComplete();
        const CFileTransfer::CTransferStatus status = job->GetStatus();
        const bool unfinishedFolder = job->IsFolder() && status.result.code != Ftp::kTransferComplete &&
                                      status.result.code != Ftp::kComplete;
        if (!job->IsUpload() && complete) commands.push_back(kOpenContainingFolder);
        if (job->IsRunning() || job->CanStart() || unfinishedFolder) commands.push_back(kPause);
        if (status.state == CFileTransfer::CTransferStatus::kPaused || unfinishedFolder || IsStoppedFailure(*job))
            commands.push_back(kResume);
        commands.push_back(kCancel);
    }
    for (int always : {kPauseAll, kResumeAll, kCancelAll, kClearFinished}) commands.push_back(always);
    return commands;
}

std::unique_ptr<QMenu> CFileTransferDialog::BuildContextMenu(const Job& job)
{
    static const std::pair<int, const wchar_t*> items[] = {
        {kOpenContainingFolder, L"Open containing folder"}, {0, nullptr},
        {kPause, L"Pause"}, {kResume, L"Resume"}, {kCancel, L"Cancel"}, {0, nullptr},
        {kPauseAll, L"Pause all"}, {kResumeAll, L"Resume all"}, {kCancelAll, L"Cancel all"}, {0, nullptr},
        {kClearFinished, L"Clear finished"},
    };
    const std::vector<int> enabled = GetEnabledCommands(job);
    auto menu = std::make_unique<QMenu>(this);
    for (const auto& [id, text] : items) {
        if (!text) {
            if (!menu->isEmpty() && !menu->actions().back()->isSeparator()) menu->addSeparator();
            continue;
        }
        if (std::find(enabled.begin(), enabled.end(), id) == enabled.end()) continue;
        QAction* action = menu->addAction(ToQString(Tr(text)));
        action->setData(id);
    }
    return menu;
}

void CFileTransferDialog::OnContextMenu(CExtGridCell* cell, const QPoint& screenPoint)
{
    Job job = cell ? GetCellData(cell) : nullptr;
    if (job && !IsInList(job.get())) job.reset();
    std::unique_ptr<QMenu> menu = BuildContextMenu(job);
    // The chosen command runs from the event loop once the menu has closed: a command may ask a
    // question (Resume of a download onto another row's file), whose loop must not run inside the
    // menu's handling of the choice.
    QMenu* shown = menu.release();
    for (QAction* action : shown->actions()) {
        if (action->isSeparator()) continue;
        const int command = action->data().toInt();
        connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); }, Qt::QueuedConnection);
    }
    connect(shown, &QMenu::aboutToHide, shown, [shown] { shown->deleteLater(); });
    shown->popup(screenPoint);
}

void CFileTransferDialog::RunCommand(int command)
{
    switch (command) {
    case kPause: PauseTransfers(false, true); break;
    case kResume: PauseTransfers(true, true); break;
    case kPauseAll: PauseTransfers(false, false); break;
    case kResumeAll: PauseTransfers(true, false); break;
    case kCancel: {
        std::set<const CFileTransfer*> selected;
        for (const auto& job : GetSelectedTransfers()) selected.insert(job.get());
        if (!selected.empty()) RemoveTransfers([&](CFileTransfer& job) { return selected.count(&job) != 0; });
        break;
    }
    case kCancelAll:
        StopLoader(1000);
        RemoveTransfers([](CFileTransfer&) { return true; });
        break;
    case kClearFinished: RemoveTransfers([](CFileTransfer& job) { return job.IsFinished(true); }); break;
    case kOpen: OpenTransfer(false); break;
    case kOpenContainingFolder: OpenTransfer(true); break;
    default: break;
    }
}

void CFileTransferDialog::PauseTransfers(bool resume, bool selectedOnly)
{
    std::vector<Job> chosen;
    if (selectedOnly) {
        chosen = GetSelectedTransfers();
    } else {
        plib::CReadLocalLock lock(m_ListLock);
        for (const auto& job : m_Transfers)
            if (!job->GetParent()) chosen.push_back(job);
    }
    if (resume) {
        AskForOtherRowsDownloads(chosen);
        m_Link->ForgetRefusals();
    }
    CTransferLimiter& limiter = CTransferLimiter::Instance();
    limiter.EnableScheduling(false);
    for (const auto& job : chosen) job->Pause(resume, false);
    limiter.EnableScheduling(true);
    limiter.ScheduleTransfers();
    if (resume && m_FolderLister) {
        // A folder whose entries are missing is listed again; one inside such a folder is listed
        // with it. (A folder being listed again lacks the mark meanwhile.)
        std::set<const CFileTransfer*> lacking;
        std::vector<Job> folders;
        const std::function<void(const Job&)> collect = [&](const Job& job) {
            // A folder being listed (again, or still by the scan that queued it) finds what the
            // folders inside it lack itself: a second listing would queue it twice. (One that failed
            // keeps the mark of the scan that failed it.)
            if (!job->IsFolder() || (job->IsScanUnfinished() && !job->HasLostEntries())) return;
            if (job->HasLostEntries() && lacking.insert(job.get()).second)
                folders.push_back(job);
            for (const Job& child : job->GetChildren()) collect(child);
        };
        for (const auto& job : chosen) collect(job);
        for (const Job& folder : folders) {
            bool inside = false;
            for (const Job& above : folder->GetAncestors()) inside = inside || lacking.count(above.get()) != 0;
            if (!inside) m_FolderLister(folder);
        }
    }
}

void CFileTransferDialog::AskForOtherRowsDownloads(std::vector<Job>& jobs)
{
    std::optional<int> kept;
    std::set<const CFileTransfer*> declined;
    const std::function<void(const Job&)> ask = [&](const Job& job) {
        if (job->IsFolder()) {
            for (const Job& child : job->GetChildren()) ask(child);
            return;
        }
        const std::optional<plib::EntryIdentity> other = job->FindOtherRowsDownload();
        if (!other) return;
        int answer = kept.value_or(CConfirmOverwriteDialog::IdNo);
        if (!kept) {
            const plib::TString target = job->GetTargetPath();
            struct stat info {};
            if (::lstat(target.ToUtf8().c_str(), &info) != 0) return;
            CConfirmOverwriteDialog dialog(this);
            dialog.m_FirstEntry = job->GetSourceEntry();
            dialog.m_SecondEntry = plib::MakeFindData(target, info);
            dialog.m_FirstTimeInUtc = Ftp::ListsTimesInUtc(job->GetServer());
            answer = dialog.DoModal();
            if (dialog.m_ApplyToAll) kept = answer;
        }
        if (answer == CConfirmOverwriteDialog::IdYes || answer == CConfirmOverwriteDialog::IdResume)
            job->AnswerForOtherRowsDownload(*other, answer == CConfirmOverwriteDialog::IdYes);
        else
            declined.insert(job.get());
    };
    for (const Job& job : jobs) ask(job);
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const Job& job) { return declined.count(job.get()) != 0; }),
               jobs.end());
}

void CFileTransferDialog::RemoveTransfers(const std::function<bool(CFileTransfer&)>& predicate)
{
    CBusyCursor busy;
    CTransferLimiter::Instance().EnableScheduling(false);
    std::vector<Job> removed, tops, folders;
    {
        plib::CWriteLocalLock lock(m_ListLock);
        std::set<const CFileTransfer*> gone;
        for (auto it = m_Transfers.begin(); it != m_Transfers.end();) {
            const Job& job = *it;
            const Job parent = job->GetParent();
            const bool belowRemoved = parent && gone.count(parent.get());
            if (!belowRemoved && !predicate(*job)) {
                ++it;
                continue;
            }
            gone.insert(job.get());
            // The window's own end cancels what is left: those jobs stay in the saved list, parts and all.
            if (!m_Closing) {
                job->MarkRemovedFromWindow();
                // A row of the saved list goes from it at the next save (see MergeSavedList).
                if (job->GetSavedFingerprint() != 0) m_RemovedIds.push_back(job->GetRecordId());
            }
            if (!belowRemoved) tops.push_back(job);
            // Its folder (one that stays) holds it no more: the folder's status and totals are
            // summed again from the entries it still holds, in the rows and the saved list.
            if (!belowRemoved && parent) {
                parent->RemoveChild(*job);
                folders.push_back(parent);
            }
            removed.push_back(job);
            m_Index.erase(job.get());
            it = m_Transfers.erase(it);
            ++m_RemovedCount;
        }
        for (const auto& job : tops) job->Pause(false, true);
    }
    for (const auto& folder : folders)
        if (IsInList(folder.get())) m_Link->MarkChanged(folder);
    // The rows go now; the jobs themselves on the remover thread.
    for (const auto& job : tops) {
        if (CGridRow* row = GetTransferRow(*job)) RemoveRow(row);
    }
    if (removed.empty()) {
        CTransferLimiter::Instance().EnableScheduling(true);
        return;
    }
    tops.clear();
    m_Remover->Add(std::move(removed));
    m_Remover->PostCall(&CTransferRemover::ReleaseRemovedTransfers);
}

bool CFileTransferDialog::WaitForRemover(int milliseconds)
{
    CTransferRemover& remover = *m_Remover;
    if (!remover.m_Idle->Run([&remover] { return remover.IsIdle(); }, milliseconds)) return false;
    // What the released jobs posted on their way out (their rows going) is done too.
    QCoreApplication::processEvents();
    return true;
}

void CFileTransferDialog::OpenTransfer(bool containingFolder)
{
    for (const auto& job : GetSelectedTransfers()) {
        // Only a finished download is a local file to open; a folder of a download is local too.
        if (job->IsUpload() || !job->IsComplete()) continue;
        const plib::TString path = containingFolder ? GetParentPath(job->GetTargetPath()) : job->GetTargetPath();
        if (!m_ShellOpener(L"open", path)) {
            AfxMessageBox(TrFormat(L"Could not open the file %s\r\n\r\n%s", path, GetErrorText(GetLastError())),
                          MB_OK | MB_ICONERROR);
        }
        return;
    }
}

// ---- Saved list ----

std::shared_ptr<CFileTransfer> CFileTransferDialog::MakeLoadedTransfer()
{
    Job job = CFileTransfer::CreateFileTransfer();
    job->SetWindow(m_Link);
    return job;
}

namespace {

// A folder of the saved list by direction and source path (without a trailing separator).
std::wstring LoadedFolderKey(bool upload, std::wstring path)
{
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return (upload ? L"U" : L"D") + path;
}

} // namespace

bool CFileTransferDialog::OnTransferLoaded(const Job& job)
{
    if (m_Loader && m_Loader->IsStopRequested()) throw std::runtime_error("");
    bool requeued = false;
    {
        plib::CWriteLocalLock lock(m_ListLock);
        // What the record said, before the entries come: a folder's status alone may read done.
        const bool unfinishedFolder = job->IsFolder() && !job->HasCompleteFlag();
        std::vector<CLoaderThread::SRecord>& records = m_Loader->m_Records;
        const std::size_t position = records.size();
        Job parent;
        // -1 is a record without a parent; any other position names an earlier record, a folder.
        if (job->ParentTransferIndex != -1) {
            const auto index = static_cast<std::uint32_t>(job->ParentTransferIndex);
            const char* unplaced = nullptr;
            if (job->ParentTransferIndex == CFileTransfer::kParentIndexUnread)
                unplaced = "names no parent record";
            else if (index >= position)
                unplaced = "names a parent record that does not stand before it";
            else if (!records[index].kept)
                unplaced = "is an entry of a record that was dropped";
            if (!unplaced) {
                parent = records[index].job.lock();
                if (parent && !parent->IsFolder())
                    unplaced = "names a parent record that is no folder";
                else if (parent && (parent->IsUpload() != job->IsUpload() ||
                                    !SourceLiesUnder(job->GetSourceEntry().cFileName, parent->GetSourceEntry().cFileName)))
                    unplaced = "does not lie under its parent record's path";
            }
            if (unplaced) {
                records.emplace_back();
                // Its folder lost it: the nearest folder above its path that came back.
                std::wstring path = job->GetSourceEntry().cFileName;
                while (!path.empty()) {
                    const std::size_t slash = path.find_last_of(L'/', path.size() > 1 ? path.size() - 2 : 0);
                    path = slash == std::wstring::npos ? std::wstring() : path.substr(0, std::max<std::size_t>(slash, 1));
                    const auto folder = m_Loader->m_FoldersByPath.find(LoadedFolderKey(job->IsUpload(), path));
                    if (folder != m_Loader->m_FoldersByPath.end()) {
                        if (folder->second.unfinished) m_Loader->m_LostEntryFolders.push_back(folder->second.job);
                        break;
                    }
                    if (path == L"/") break;
                }
                if (m_Loader->m_FirstUnplaced.IsEmpty())
                    m_Loader->m_FirstUnplaced = L"record " + plib::TString(std::to_wstring(position + 1)) + L" " +
                                                plib::TString::FromUtf8(unplaced);
                return false;
            }
            if (parent && !m_Index.count(parent.get())) parent.reset();  // removed meanwhile
        }
        // Entries and neighbours mostly name one server: they share its record.
        if (parent) job->ShareServerWith(*parent);
        else if (!records.empty())
            if (const Job previous = records.back().job.lock()) job->ShareServerWith(*previous);
        records.push_back({job, true});
        if (parent) {
            job->SetParent(parent);
            parent->AddChild(job);
            if (!job->HasCompleteFlag()) ++m_Loader->m_PlacedEntries[parent.get()];
        }
        m_Transfers.push_back(job);
        m_Index[job.get()] = CIndexEntry{std::prev(m_Transfers.end())};
        if (job->IsFolder()) {
            if (unfinishedFolder) m_Loader->m_UnfinishedFolders.push_back(job);
            m_Loader->m_FoldersByPath[LoadedFolderKey(job->IsUpload(), job->GetSourceEntry().cFileName)] = {
                job, unfinishedFolder};
        }
        // Read while the program closes: it comes back as saved and never starts (the close stopped
        // every job listed before it).
        if (m_StopLoadedForClose.load()) job->StopForClose();
        // The row as this run read it: a save writes it over the file's record only once this run
        // changed it (see MergeSavedList). Putting a row that was under way back in the queue is a
        // change of this run: its save writes the row waiting.
        if (job->GetRecordId() == 0) job->SetRecordId(RecordIdFromContent(*job, m_Loader->m_IdsFromContent));
        job->SetSavedFingerprint(job->GetRecordFingerprint());
        CTransferLimiter::Instance().RegisterTransfer(job);
        if (job->GetStatus().IsInProgress() || job->CanStart()) {
            job->Pause(true, false);
            requeued = !m_StopLoadedForClose.load();
        }
    }
    if (requeued && g_ScheduleWhileLoading.load()) {
        CTransferLimiter& limiter = CTransferLimiter::Instance();
        if (limiter.GetFreeSlots() > 0) {
            limiter.ScheduleTransfers();
            g_ScheduleWhileLoading = limiter.GetFreeSlots() != 0;
        }
    }
    m_Link->MarkChanged(job);
    return true;
}

void CFileTransferDialog::OnLoadedListDamaged(std::size_t dropped, const plib::TString& damage)
{
    GetApplicationLogger()->Write(4, L"The saved transfer list is damaged (" +
                                         (damage.IsEmpty() ? plib::TString(L"records that name no file") : damage) +
                                         L"); records that could not be read whole were dropped: " +
                                         plib::TString(std::to_wstring(dropped)));
    // Innermost folders first: a folder with a marked sub-folder is unfinished through it.
    std::vector<Job> folders;
    {
        plib::CReadLocalLock lock(m_ListLock);
        for (auto it = m_Loader->m_UnfinishedFolders.rbegin(); it != m_Loader->m_UnfinishedFolders.rend(); ++it)
            if (const Job folder = it->lock(); folder && m_Index.count(folder.get())) folders.push_back(folder);
    }
    for (const Job& folder : folders) {
        // A folder whose record says how many unfinished records were saved below it lost one when
        // fewer came back, whatever state the others are in (a complete entry lost leaves nothing
        // to do). A record written without the number leaves only the guess that an unfinished
        // folder whose entries are all complete lost the unfinished one.
        const auto placed = m_Loader->m_PlacedEntries.find(folder.get());
        const std::uint32_t back = placed == m_Loader->m_PlacedEntries.end() ? 0 : placed->second;
        const std::vector<Job> entries = folder->GetChildren();
        const std::optional<std::uint32_t> saved = folder->GetSavedEntryCount();
        if (saved ? back < *saved
                  : std::all_of(entries.begin(), entries.end(), [](const Job& entry) { return entry->IsComplete(); }))
            folder->MarkEntriesLost();
    }
    // A folder known to have lost an entry is not complete, whatever its other entries do.
    std::vector<Job> losers;
    {
        plib::CReadLocalLock lock(m_ListLock);
        for (const auto& weak : m_Loader->m_LostEntryFolders)
            if (const Job folder = weak.lock(); folder && m_Index.count(folder.get()) && !folder->HasLostEntries())
                losers.push_back(folder);
    }
    for (const Job& folder : losers) folder->MarkEntriesLost();
}

void CFileTransferDialog::RemoveUnnamedWorkingFiles()
{
    std::vector<CTransferLocalFile::SIdentity> named;
    {
        plib::CReadLocalLock lock(m_ListLock);
        for (const Job& job : m_Transfers)
            if (const auto identity = job->GetLocalFileIdentity()) named.push_back(*identity);
    }
    CTransferLocalFile::RemoveUnnamedWorkingFiles(named);
}

void CFileTransferDialog::SerializeColumns(plib::CFastXmlArchive& archive)
{
    archive.BeginElement(L"Grid");
    m_Grid->Serialize(archive);
    archive.EndElement(L"Grid");
}

std::uint64_t CFileTransferDialog::GetListVersion() const { return m_Link->GetChangeCount() + m_RemovedCount.load(); }

std::uint64_t CFileTransferDialog::GetShownListVersion() const { return m_Link->GetTakenCount() + m_RemovedCount.load(); }

bool CFileTransferDialog::IsLoading() const { return m_Loader && !m_Loader->IsFinished(0); }

CFileTransferDialog::SSavedList CFileTransferDialog::TakeSavedList(bool withParents) const
{
    SSavedList saved;
    {
        plib::CWriteLocalLock lock(m_ListLock);
        saved.jobs = m_Transfers;
        saved.removed.swap(m_RemovedIds);
    }
    if (withParents) saved.parents = ComputeParentTransferIndexes(saved.jobs);
    return saved;
}

void CFileTransferDialog::Serialize(plib::CFastXmlArchive& archive)
{
    if (archive.IsWriting()) {
        // The records are the save's (CTransferListSave): it merges them into the file as it is then.
        SerializeColumns(archive);
        return;
    }
    if (archive.FindElement(L"Grid")) {
        m_Grid->Serialize(archive);
        archive.SkipElement();
    }
    KeepFileForLoader(archive);
}

void CFileTransferDialog::KeepFileForLoader(const plib::CFastXmlArchive& archive)
{
    // The loader reads the file through a stream of its own, so the layout's reader may go on (and
    // close its stream) meanwhile.
    FILE* layout = archive.GetFile() ? *archive.GetFile() : nullptr;
    if (!layout) return;
    const std::string own = "/proc/self/fd/" + std::to_string(::fileno(layout));
    if (FILE* file = std::fopen(own.c_str(), "rb")) m_LoaderFile = plib::CreateSharedFile(file);
}

void CFileTransferDialog::StartLoader()
{
    if (m_Loader) return;
    if (!m_LoaderFile) {
        // No saved list: no row names a working file that an ended run left.
        RemoveUnnamedWorkingFiles();
        return;
    }
    m_Loader = std::make_unique<CLoaderThread>(*this, std::move(m_LoaderFile));
    m_LoaderFile.reset();
    m_Loader->Start();
}

void CFileTransferDialog::KeepDamagedFileAside(const plib::TString& path, const plib::TString& damage)
{
    m_DamagedFile = path;
    m_Damage = damage;
    if (!m_LoaderFile || m_Loader) m_DamagedFileKept = plib::KeepBrokenCopy(path, damage);
}

bool CFileTransferDialog::WasDamagedFileKept(int milliseconds)
{
    if (m_DamagedFile.IsEmpty()) return true;
    return WaitForLoader(milliseconds) && m_DamagedFileKept.load();
}

void CFileTransferDialog::KeepDamagedFileOnLoader()
{
    if (!m_DamagedFile.IsEmpty()) m_DamagedFileKept = plib::KeepBrokenCopy(m_DamagedFile, m_Damage);
}

bool CFileTransferDialog::WaitForLoader(int milliseconds)
{
    if (!m_Loader) return true;
    CLoaderThread& loader = *m_Loader;
    QElapsedTimer timer;
    timer.start();
    if (!loader.m_ReadEnd->Run([&loader] { return loader.IsFinished(0) || loader.IsReadDone(); }, milliseconds))
        return false;
    // The run has nothing left to do but end.
    const qint64 left = milliseconds < 0 ? 60000 : std::max<qint64>(0, milliseconds - timer.elapsed());
    return loader.IsFinished(static_cast<DWORD>(left));
}

void CFileTransferDialog::StopLoader(DWORD milliseconds)
{
    if (m_Loader) m_Loader->RequestStop(0);
    WaitForLoader(static_cast<int>(milliseconds));
}

// ---- Shut-down ----

void CFileTransferDialog::SetClosing() { m_Closing = true; }

bool CFileTransferDialog::StopTransfersForClose(int milliseconds, QWidget* owner)
{
    // Every job listed now stops for good, and so does every job that the loader reads from now on
    // as it comes: nothing starts while the close waits.
    std::vector<Job> jobs;
    {
        plib::CReadLocalLock lock(m_ListLock);
        m_StopLoadedForClose = true;
        jobs.assign(m_Transfers.begin(), m_Transfers.end());
    }
    for (const auto& job : jobs) job->StopForClose();
    ReadWholeListForClose(owner);
    // A run's end is not reported: the condition is looked at again every kJobWaitCheckMs.
    CGuiThreadWait wait;
    return wait.Run([&jobs] { return std::all_of(jobs.begin(), jobs.end(), [](const Job& job) { return job->IsRunEnded(); }); },
                    milliseconds, kJobWaitCheckMs);
}

std::size_t CFileTransferDialog::CountLoadedRecords() const { return m_Loader ? m_Loader->CountRead() : 0; }

void CFileTransferDialog::SetLoaderRecordHook(std::function<void(std::size_t)> hook)
{
    CLoaderThread::RecordHook() = std::move(hook);
}

void CFileTransferDialog::ReadWholeListForClose(QWidget* owner)
{
    if (!m_Loader || m_Loader->IsReadDone() || m_Loader->IsFinished(0)) return;
    // The saved list is still being read: written now, the file would lose every record not read
    // yet. The close reads the rest first (the window answering meanwhile) and says so.
    const auto read = [this] { return plib::TString(std::to_wstring(CountLoadedRecords())); };
    GetApplicationLogger()->Write(3, L"The close reads the rest of the saved transfer list before it saves the list (" +
                                         read() + L" records read so far)");
    CLoaderThread& loader = *m_Loader;
    WaitShowingProgress(
        owner, plib::TString::Load(ClientStrings::ProgramTitle), 0,
        [this] {
            return TrFormat(L"Reading the rest of the saved list of transfers before it is saved: %d read...",
                            static_cast<unsigned long long>(CountLoadedRecords()));
        },
        *loader.m_ReadEnd, [&loader] { return loader.IsFinished(0) || loader.IsReadDone(); });
    GetApplicationLogger()->Write(3, L"The saved transfer list was read whole (" + read() + L" records) before it is saved");
}

void CFileTransferDialog::OnDestroy()
{
    if (m_Destroyed) return;
    {
        plib::CReadLocalLock lock(m_ListLock);
        if (m_Transfers.size() > 10000) {
            // Tearing down this many jobs one by one would keep the user waiting: the logs are
            // written out and the process ends here.
            std::fflush(nullptr);
            ::_exit(0);
        }
    }
    WaitForLoader(60000);
    SetClosing();
    std::vector<Job> copy = GetTransfers();
    RunCommand(kCancelAll);
    CGuiThreadWait wait;
    wait.Run([&copy] { return std::none_of(copy.begin(), copy.end(), [](const Job& job) { return job->IsRunning(); }); },
             30000, kJobWaitCheckMs);
    copy.clear();
    m_Destroyed = true;
}
