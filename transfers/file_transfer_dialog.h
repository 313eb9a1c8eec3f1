// CFileTransferDialog: the content of the main window's "Transfers" bar. It owns every transfer job
// (queue/file_transfer.h) in one list, shows them in a tree grid (a folder job's entries are its
// child rows), runs the commands of the transfers menu (open, open containing folder, pause, resume,
// cancel, clear finished and their "all" forms), keeps a status history of transfer messages,
// refreshes itself about once a second and feeds the summed speed to the scheduler. New transfers
// enter through AddTransfers; the list is saved and restored with the UI layout (Serialize and the
// loader thread).
//
// Rows: a top-level job always has a row; a job inside a folder has one while its folder's row is
// shown and expanded, and the first entry of a folder also below a collapsed folder, so that the
// folder can be expanded. Rows of a collapsed folder's other entries do not exist. The window keeps
// the row of each job; a job knows only whether it is shown (CFileTransfer::IsShownInWindow).
//
// Updates: jobs report from any thread through the window's link (an IFileTransferWindow that holds
// no widget); a report only marks the job changed in a locked set. Each refresh on the GUI thread
// takes the set once, sums every changed job's folders again (deepest first), fills the rows of
// the changed jobs and folders and repaints once.
//
// Threads: AddTransfers, UpdateTransfer and AddStatusMessage may be called from any thread (the
// collision scan, the loader, job workers); everything else on the GUI thread. The job list has its
// own lock, taken before a job's lock, never the other way. Removed jobs are released on the
// remover thread, so their destructors never run inside a GUI command.
//
// Ownership: the window owns the jobs (shared pointers in the list); jobs hold the link weakly.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "uikit/grid_cell2.h"
#include "uikit/tree_grid_window.h"
#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "base/invoker.h"
#include "base/sync.h"
#include "base/thread.h"
#include "queue/file_transfer.h"
#include "queue/transfer_list.h"

class QMenu;
class CTransferWindowLink;

// The time-remaining text: "1 hr 5 min 3 sec", "2 min", "0 sec"; units from the largest that is not
// zero down to the smallest that is not zero.
plib::TString FormatTimeRemaining(std::uint32_t seconds);

class CFileTransferDialog : public QWidget
{
    Q_OBJECT

public:
    // The transfers menu's commands.
    enum ECommand {
        kClearFinished = 32796,
        kPause = 32797,
        kResume = 32798,
        kCancel = 32799,
        kPauseAll = 32800,
        kResumeAll = 32801,
        kCancelAll = 32802,
        kOpen = 32816,
        kOpenContainingFolder = 32829,
    };
    // The report of a finished item to the pane that shows its folder: the written entry, its
    // cFileName the full target path.
    using CompletionCallback = std::function<void(const WIN32_FIND_DATAW& entry)>;
    // Opens a path with the desktop's handler; false with the thread's last error set on failure.
    using ShellOpener = std::function<bool(const plib::TString& verb, const plib::TString& path)>;

    // Builds the grid and the status history and starts the refresh timer. Makes the "Transfers"
    // options page and appends it to the program's options pages; the page loads the stored transfer
    // options ("TransferOptions.xml"), so stored limits are in force before the first transfer.
    explicit CFileTransferDialog(QWidget* parent = nullptr);
    // Clears the list, stops the remover and the loader (up to 60 s each).
    ~CFileTransferDialog() override;

    // ---- New transfers (any thread) ----
    // Queues one entry: a job for `entry` (a folder entry gets size 0) below `parent` (null, or a job
    // that this window returned and that is still in its list; a removed one counts as no parent),
    // reporting to this window. `replace`: the entry was answered "Yes" against an existing target
    // (the job removes the target before its transfer). `sourceDeleted`: the report of a move's
    // source deleted (the source entry, its full path) to the pane that shows its folder. Runs a
    // scheduling pass when a slot is free. Returns the new job, to be passed back as the parent of
    // a folder's entries.
    std::shared_ptr<CFileTransfer> AddTransfers(const std::shared_ptr<CFileTransfer>& parent,
                                                const CRegisteredFtpServer& server, const WIN32_FIND_DATAW& entry,
                                                const plib::TString& targetPath, bool upload,
                                                CompletionCallback completion, bool move, bool replace = false,
                                                CompletionCallback sourceDeleted = {});

    // Marks the job changed; the next refresh shows it and its folders. Any thread.
    void UpdateTransfer(const std::weak_ptr<CFileTransfer>& job, bool added, bool raised);
    // A line of the status history ("%X: " and the text); at most 1001 lines stay. Any thread.
    void AddStatusMessage(const plib::TString& text);

    // ---- GUI thread ----
    // Takes the changed jobs, fills their rows and their folders' rows, sums the top-level speeds
    // into the scheduler's total speed and repaints once.
    void RefreshTransfers();
    // Fills or refreshes one job's row (see the row rules above); nothing for a job that is not in
    // the list any more or while closing.
    void DisplayTransferOnGrid(const std::shared_ptr<CFileTransfer>& job);
    // Runs one of the menu's commands.
    void RunCommand(int command);
    // The commands the context menu offers for the job under the cursor (null: empty grid space).
    std::vector<int> GetEnabledCommands(const std::shared_ptr<CFileTransfer>& job);
    // The context menu for that job: only its enabled commands, each carrying its id as data.
    std::unique_ptr<QMenu> BuildContextMenu(const std::shared_ptr<CFileTransfer>& job);
    // The job behind a cell and its column's title; a cell whose job is gone gives an empty stand-in
    // job; a cell without job data gives null (logged as a failed check).
    std::shared_ptr<CFileTransfer> GetCellData(CExtGridCell* cell, plib::TString* column = nullptr);
    // The tool tip of a cell: source, target and the detailed status.
    plib::TString GetCellToolTip(CExtGridCell* cell);
    // Removes every job the predicate accepts with all its descendants; their release runs on the
    // remover thread, which then runs a scheduling pass.
    void RemoveTransfers(const std::function<bool(CFileTransfer&)>& predicate);
    // The jobs in list order (a copy).
    std::vector<std::shared_ptr<CFileTransfer>> GetTransfers() const;
    // The jobs whose rows are selected, in list order.
    std::vector<std::shared_ptr<CFileTransfer>> GetSelectedTransfers() const;
    // The job's row while the window shows one (see the row rules above), else null.
    CGridRow* GetTransferRow(const CFileTransfer& job) const;
    // Whether the job's row is selected; false for a job without a row.
    bool IsTransferSelected(const CFileTransfer& job) const;
    // Jobs removed and released are gone from memory (the remover has finished). For tests and
    // shut-down; keeps the event loop running while it waits.
    bool WaitForRemover(int milliseconds);

    // ---- The saved list ----
    // The "Transfers" section's content: "Grid" (the columns), then one "Transfer" record per job.
    // Writing writes the columns only: the records are written by the save of the list
    // (CTransferListSave, from TakeSavedList), which merges them into the file as it is then. Reading
    // reads "Grid" and keeps the archive (it shares the stream) for StartLoader, which reads the
    // records on the loader thread from the start of the file again. The caller has opened (or
    // found) the section.
    void Serialize(plib::CFastXmlArchive& archive);
    // Reading: keeps a stream of its own on the archive's file for StartLoader, as Serialize does,
    // without looking for the section (the loader finds it). GUI thread.
    void KeepFileForLoader(const plib::CFastXmlArchive& archive);
    // Writing: the "Grid" element alone (the columns). GUI thread.
    void SerializeColumns(plib::CFastXmlArchive& archive);
    // The list as the saved records show it: the jobs in list order with their parents' positions.
    // Any thread; the jobs' records may then be written on any thread (WriteTransferList).
    struct SSavedList {
        TransferList jobs;
        std::vector<std::int32_t> parents;
        // The keys of the saved rows that the user removed since the last take (Cancel, Clear
        // finished): the save takes them out of the file (MergeSavedList).
        std::vector<std::uint64_t> removed;
    };
    // `withParents` false leaves `parents` empty, for the writer to compute on its own thread
    // (ComputeParentTransferIndexes of `jobs`: a listed job's parent never changes), so that the
    // window's thread only copies the list.
    SSavedList TakeSavedList(bool withParents = true) const;
    // Grows with every report of a job, every job added and every job removed: the saved list may
    // differ from what was written at another value. Any thread.
    std::uint64_t GetListVersion() const;
    // The list version that the rows show: the reports that a refresh has taken in (and fitted the
    // columns to) and every job removed. Never more than GetListVersion. GUI thread.
    std::uint64_t GetShownListVersion() const;
    // The loader is still reading the saved list (the file must not be replaced meanwhile).
    bool IsLoading() const;
    // Starts the loader when Serialize handed it an archive. Jobs appear, and may start, while it
    // reads; "Cancel all" and the destruction stop it. Without a saved list, and once the loader has
    // read one whole, the working files that ended runs of the client left and that no row names go
    // (RemoveUnnamedWorkingFiles).
    void StartLoader();
    // See CTransferLocalFile::RemoveUnnamedWorkingFiles; the rows are this window's. Any thread.
    void RemoveUnnamedWorkingFiles();
    // True when the loader has ended (or never ran) within `milliseconds` (< 0: no limit for its
    // reading); keeps the event loop running.
    bool WaitForLoader(int milliseconds);
    // Reading a layout file whose damage ended its reading early (in the part before the list): the
    // loader keeps the file aside (plib::KeepBrokenCopy, which reads it whole) before it reads the
    // list, so that the start does not wait for that. Without a loader to come, the copy is kept
    // here and now. GUI thread, before StartLoader.
    void KeepDamagedFileAside(const plib::TString& path, const plib::TString& damage);
    // Whether the copy asked for by KeepDamagedFileAside is kept (true where none was asked for):
    // false while the loader has not kept it within `milliseconds`, or when it could not. GUI thread.
    bool WasDamagedFileKept(int milliseconds);

    // ---- Shut-down ----
    // While set, no row is refreshed any more (the main window sets it before it goes). Any thread.
    void SetClosing();
    // The program closes: stops every job for good without changing its state
    // (CFileTransfer::StopForClose), also each job that the loader reads from now on; where the
    // loader is still reading the saved list, lets it read the rest (ReadWholeListForClose); then
    // waits, with the event loop running, up to `milliseconds` until no job's run is under way any
    // more, so that the list saved afterwards holds every record of the saved list and every job's
    // final state (a transfer that ended complete meanwhile is complete). True when every run ended
    // in time. GUI thread.
    bool StopTransfersForClose(int milliseconds, QWidget* owner = nullptr);
    // While the loader still reads the saved list: waits until it has read it whole, however long
    // that takes, with the event loop running and `owner` (null: none) taking no input; a progress
    // window over `owner` says so at once ("Reading the rest of the saved list of transfers before it
    // is saved: N read...") and the application log says so before and after (level 3). A list read
    // in part is never saved: its unread records would be lost. GUI thread.
    void ReadWholeListForClose(QWidget* owner);
    // The records the loader has read so far (dropped ones too); 0 without a loader. Any thread.
    std::size_t CountLoadedRecords() const;
    // Test seam: called on the loader thread after each record it has read (with the number read so
    // far, dropped ones included), before it reads the next. Set it while no loader runs; an empty
    // function removes it.
    static void SetLoaderRecordHook(std::function<void(std::size_t records)> hook);
    std::atomic<bool> m_Closing{false};
    // The window's end: with more than 10,000 jobs the log files are flushed and the process ends at
    // once (exit code 0). Otherwise the loader is waited for, rows stop, every job is cancelled and
    // their connections are given up to 30 s to go, with the event loop running. Called once, by the
    // main window or by closing the window; the destructor calls it when nobody did.
    void OnDestroy();

    // For the main window and tests.
    CExtTreeGridWnd2* GetGrid() const { return m_Grid; }
    QComboBox* GetStatusHistory() const { return m_History; }
    void SetShellOpener(ShellOpener opener) { m_ShellOpener = std::move(opener); }
    // Lists a queued folder again whose entries are missing and queues what it lacks below it (the
    // main window's: the collision scan, StartListingAgain). "Resume" and "Resume all" call it, on
    // the GUI thread, for each such folder among the jobs they resume and below them (a folder
    // inside another such folder is listed with it); without it they only resume.
    using FolderLister = std::function<void(const std::shared_ptr<CFileTransfer>& folder)>;
    void SetFolderLister(FolderLister lister) { m_FolderLister = std::move(lister); }
    std::shared_ptr<IFileTransferWindow> GetLink() const;
    std::uint64_t GetRemovedCount() const { return m_RemovedCount.load(); }
    // How long the last refresh took on the GUI thread (ms).
    DWORD GetLastRefreshDuration() const { return m_LastRefreshDuration; }

    // The column titles in their order (translated).
    static std::vector<plib::TString> ColumnTitles();

    // Gives the columns the widths their texts need (over the rows shown), within the grid's width:
    // every header whole, the Type and the state words of Status whole; a failure's reason, sizes,
    // speeds and times whole when there is room. When the grid is too narrow, the target folder and
    // then the name give way down to about sixteen characters, then the failure's reason down to
    // the state's words, then the name and the target folder down to their headers, then the
    // numbers down to their headers; only then does the grid scroll sideways. Done at every refresh
    // that shows a row and at every resize, until the user sizes a column by hand.
    void FitColumnsToContent();

private:
    class CTransferRemover;
    class CLoaderThread;
    friend class CTransferWindowLink;

    struct CIndexEntry {
        std::list<std::shared_ptr<CFileTransfer>>::iterator position;
    };

    std::shared_ptr<CFileTransfer> MakeLoadedTransfer();
    // The loader's first step: keeps the file given to KeepDamagedFileAside aside. Loader thread.
    void KeepDamagedFileOnLoader();
    // A record read whole, in its place among the saved records. False when it cannot be placed (its
    // parent position missing, not before its own, or naming a record that did not come back or is
    // no folder): it is dropped like a damaged record, never shown or run. Loader thread.
    bool OnTransferLoaded(const std::shared_ptr<CFileTransfer>& job);
    // The saved list's section was read damaged, or `dropped` records of it were no transfers (the
    // first damage in `damage`, empty when none showed): logged at level 4, and every
    // folder whose record said it was not complete while all its entries read are complete has
    // lost an entry with the damage (CFileTransfer::MarkEntriesLost), as has every unfinished folder
    // that a record read whole but dropped stood under. Loader thread.
    void OnLoadedListDamaged(std::size_t dropped, const plib::TString& damage);
    // Inserts under the list lock: parent link, scheduler registration, append.
    void InsertTransfer(const std::shared_ptr<CFileTransfer>& job, const std::shared_ptr<CFileTransfer>& parent);
    bool IsInList(const CFileTransfer* job) const;
    void FlushChangedTransfers();
    // A folder's status, speed, size and bytes summed from its children; true when they changed.
    bool SumFolder(CFileTransfer& folder);
    bool IsRowShown(CGridRow* row) const;
    std::shared_ptr<CFileTransfer> JobOfRow(const CGridRow* row) const;
    void FillRow(CGridRow* row, CFileTransfer& job, bool newRow);
    // The entry's icon: the one the file panes show for its name (GetShellFileInfo).
    QIcon LoadIcon(const CFileTransfer& job);
    void OnRowExpanded(CGridRow* row);
    void OnRowCollapsed(CGridRow* row);
    void ForgetRows(CGridRow* row);
    void OnContextMenu(CExtGridCell* cell, const QPoint& screenPoint);
    int CompareRows(CExtGridCell* a, CExtGridCell* b, bool ascending);
    // The job of a program cell's row, or null.
    static std::shared_ptr<CFileTransfer> RowJob(const CExtGridCell* cell);
    void PauseTransfers(bool resume, bool selectedOnly);
    // Before a Resume: each file download among `jobs` and their entries whose local name holds
    // another row's download asks the overwrite question for that file ("Yes" replaces it, "Resume
    // transfer" continues it, "No" keeps it: the row fails again saying so). The jobs among `jobs`
    // answered "No" are left out of the Resume.
    void AskForOtherRowsDownloads(std::vector<std::shared_ptr<CFileTransfer>>& jobs);
    void OpenTransfer(bool containingFolder);
    void OnTimer();
    // Rows that another run of the client ran when they were to start try again (every few seconds).
    void RetryRowsHeldElsewhere();
    static constexpr int kHeldElsewhereRetryTicks = 5;
    int m_TicksSinceRetry = 0;
    void resizeEvent(QResizeEvent* event) override;
    // Removes a row with the rows below it; the jobs of those rows are no longer shown.
    void RemoveRow(CGridRow* row);
    void HideTransfer(const std::weak_ptr<CFileTransfer>& job);
    void StopLoader(DWORD milliseconds);

    FolderLister m_FolderLister;
    CExtTreeGridWnd2* m_Grid = nullptr;
    QComboBox* m_History = nullptr;
    QTimer m_Timer;
    QTimer m_ResortTimer;   // one sort for the rows that refreshes added (single shot)
    static constexpr int kResortDelayMs = 250;
    // How often a wait for the jobs' runs looks at them again (the jobs report no run's end).
    static constexpr int kJobWaitCheckMs = 10;
    std::shared_ptr<CTransferWindowLink> m_Link;
    std::vector<int> m_Columns;  // column index by position in ColumnTitles()
    // By position in ColumnTitles(): the least width that fitting gives a column (its header, the
    // Type's words, the state words of Status).
    std::vector<int> m_LeastWidths;
    bool m_FittingColumns = false;
    bool m_ColumnsSizedByUser = false;
    QIcon m_DownloadIcon, m_UploadIcon;
    ShellOpener m_ShellOpener;

    DWORD m_LastRefreshEnd = 0;
    DWORD m_LastRefreshDuration = 0;
    bool m_Destroyed = false;

    mutable plib::CDualMutex m_ListLock;
    std::list<std::shared_ptr<CFileTransfer>> m_Transfers;
    std::unordered_map<const CFileTransfer*, CIndexEntry> m_Index;
    std::atomic<std::uint64_t> m_RemovedCount{0};
    // See SSavedList::removed; under the list's lock.
    mutable std::vector<std::uint64_t> m_RemovedIds;
    // The row of every job that has one, by the job, and the job of every such row (a job that has
    // gone keeps its key until its row is removed). GUI thread only.
    using JobKey = std::weak_ptr<CFileTransfer>;
    std::map<JobKey, CGridRow*, std::owner_less<JobKey>> m_Rows;
    std::unordered_map<const CGridRow*, JobKey> m_RowJobs;

    std::unique_ptr<CTransferRemover> m_Remover;
    std::unique_ptr<CLoaderThread> m_Loader;
    // Set by the close (under the list's lock): each job read from then on is stopped as it comes.
    std::atomic<bool> m_StopLoadedForClose{false};
    plib::SharedFile m_LoaderFile;
    // The damaged file that the loader keeps aside first, why, and whether it was kept.
    plib::TString m_DamagedFile;
    plib::TString m_Damage;
    std::atomic<bool> m_DamagedFileKept{false};
};
