// CScanCollisionsThread: the worker that every upload and download of a pane goes through before
// anything is queued. It waits until both panes have listed, takes over their live connections,
// compares the entries to transfer with what the target folder already holds, asks about every
// name collision (CConfirmOverwriteDialog), walks into folders on both sides, depth first, and
// hands each item to transfer to the item callback, a folder before its contents. The user follows
// it in a progress dialog (CProgressDialog) and may cancel it there.
//
// The starters call StartCollisionScan (below); it makes the progress dialog, the thread and the
// item callback from the connection pane's DownloadCallback or UploadCallback (the starting pane's
// when it has none), starts the thread and shows the dialog. The caller keeps the returned thread (the pane's list of scan threads); its
// destruction stops it.
//
// Rules of a run:
//   - The target folder travels with the start. The scan compares against the target pane's listing
//     only while the pane shows exactly that folder; otherwise it lists the folder itself through the
//     taken-over connection. It never compares against or deletes in another folder.
//   - Names are compared exactly (IsSameEntryName): "a.txt" never meets "A.txt".
//   - One question per collision; an answer given with "apply to all" stands for every later
//     collision of the same kind (a folder against a folder, a file against a file) in this run,
//     in every folder. A folder against a file of its name, or a file against a folder, is asked
//     about each time, and its answer stands for nothing else (CKeptOverwriteAnswers).
//   - Against an existing file: "Yes" queues the item with the replace mark; "Resume transfer"
//     queues it without; "No" skips it. An upload's "Resume transfer" onto a server file that the
//     upload's own check shows not to be its start (its XCRC or compared bytes differ, or it is
//     longer) is asked about again, saying so: "Overwrite" queues it with the replace mark, "Skip"
//     skips it (a job that meets such a file later fails and keeps it). Against an existing folder: "Yes" (or "Resume transfer")
//     queues the item and merges a source folder's contents at the next level; "No" skips it with
//     everything inside. Any other answer counts as "Yes" against a file and "No" against a folder.
//   - The scan deletes nothing. A replaced target stays until the item's job replaces it (see
//     CFileTransfer::SetReplaceTarget): a job removed before it runs, or a download the server
//     refuses, leaves it where it was.
//   - Order of one level: the entries without a collision as given, then (in question order) those
//     answered "Resume transfer" and those merged into a folder, then the replacements. A folder's
//     contents follow it at once.
//   - A name that is empty, ".", "..", or holds '/' or NUL never becomes part of a path: such an
//     item is skipped and named in the progress window, which then stays open ("Close"). Every
//     entry left out inside a queued folder (such a name, a local link to a folder, a local link
//     at a download's target name) fails the folder's item with its name and the reason, so that
//     the folder never reads complete without it.
//   - A local link to a folder is never entered, nor queued: what it points to lies outside the
//     folder chosen (its parent, "/", another user's files), and a move would delete it there. It is
//     named ("a link to a folder"). A link to a file goes as a file: its target's bytes under the
//     link's name; a move then deletes the link itself.
//   - A folder that is one already entered on this path is a loop (CFolderLoopGuard): its item fails
//     with the reason, nothing inside it is queued, and it is named. So is every folder past the
//     walk's bounds on a server (folders and entries listed in all), which is not listed.
//   - A move deletes only what a walk that completed proved inside the folder moved. Each selected
//     folder of a move (from a server or the local pane) is listed whole before anything of it is
//     queued (ProveMovedFolder), and the scan queues only what that walk listed. A folder whose
//     walk meets a loop, a walk's bound, or a listing that fails for any reason (a refusal, a
//     lost connection the listing could not be made again after) is not moved at all: nothing of it is copied or
//     deleted, and it is named with the folder where the walk stopped and why. A server's link
//     listed as a folder is found a loop only once the levels above it have repeated it, and a
//     listing refused below it hides the loop: what those levels hold lies outside the folder.
//   - Listings not ready within the listing time-out (30000 ms): "Error" / "Could not initiate
//     file transfer", nothing queued, the panes keep their connections.
//   - A listing that fails (a time-out, a lost connection, a refusal) is no empty folder. The
//     target folder's own, or the pane's shown listing of it when that failed: "Error" and the
//     reason, nothing queued. A folder's inside, on either side: the folder's item fails with the
//     listing's reason (CFileTransfer::MarkEntriesLost), nothing inside it is queued, and the
//     progress window names it at the end; an upload or download never merges into a folder whose
//     entries it could not compare. "Resume" of its row lists it again (StartListingAgain).
//   - The taken-over connections wait for a server that goes away as a transfer job's do: a refused
//     connection counts as a lost one, within the reconnection budget and with its pauses. A
//     listing that the loss cut is asked again once the connection is back (what the cut one left
//     is never used), so an outage shorter than the budget costs no folder; a longer one fails
//     the folder being listed with the loss, and the scan then waits for the server (without a
//     bound; Cancel ends the wait) and lists every folder after it once the server is back.
//   - Cancel in the progress window ends the scan at once (a listing under way is cut); a stop
//     request also ends it while a question is open (the question is closed). What was queued stays
//     queued; the window closes. A queued folder whose entries were still being found is never
//     complete (CFileTransfer::SetScanUnfinished): after a cancel or a failure it fails as cancelled
//     (or with the failure); after a stop (a close) the mark stays, and the saved list keeps it.
//
// Threads: set the members and Start on the GUI thread; Run works on its own thread and reaches the
// GUI thread only by posting (progress texts, questions, the panes' listings) and waiting on an
// event that a stop request also wakes, so the GUI thread may stop and destroy the object at any
// time. The item callback is called on the scan thread.
#pragma once

#include "base/sync.h"
#include "base/thread.h"
#include "base/tstring.h"
#include "panes/file_browser_dialog.h"
#include "panes/folder_loop_guard.h"
#include "platform/win_types.h"
#include "transfer/ftp_error_code.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/name_list_message.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CFileTransfer;
class CProgressDialog;
namespace Ftp {
class CClientEx;
}

class CScanCollisionsThread : public plib::CThread {
public:
    // The queued item, the parent of everything inside it when it is a folder; null: not queued.
    using ItemHandle = std::shared_ptr<CFileTransfer>;
    // One item: (parent item or null for the starter's entries, the source entry with its full
    // path, the target path, replace mark: the item was answered "Yes" against an existing file).
    using ItemCallback = std::function<ItemHandle(const ItemHandle& parent, const WIN32_FIND_DATAW& entry,
                                                  const plib::TString& targetPath, bool replace)>;

    static constexpr DWORD kListingTimeout = 30000;

    CScanCollisionsThread();
    ~CScanCollisionsThread() override;

    // ---- Set before Start (GUI thread) ---------------------------------------------------------
    // The entries to transfer, each with its full source path in cFileName.
    std::vector<WIN32_FIND_DATAW> m_SourceEntries;
    std::shared_ptr<CProgressDialog> m_ProgressDialog;
    FileBrowserPtr m_SourcePane;
    FileBrowserPtr m_TargetPane;
    // The folder that receives the entries; empty: the folder the target pane shows when the scan
    // reads its listing.
    plib::TString m_TargetFolder;
    ItemCallback m_ItemCallback;
    // The items are moved: their sources go once they are copied.
    bool m_Move = false;
    // How long each pane's listing may take to be ready.
    DWORD m_ListingTimeout = kListingTimeout;
    // A queued folder to list again in place of a start from the panes (StartListingAgain): its
    // entry is the one source entry, its item stands for it (nothing is queued for it), and the
    // scan works through these two connections, which it connects itself, into m_TargetFolder.
    ItemHandle m_ListAgain;
    std::shared_ptr<Ftp::CClientEx> m_GivenSourceConnection;
    std::shared_ptr<Ftp::CClientEx> m_GivenTargetConnection;
    // Answers the trust questions of the server's connection as the folder's rows do.
    std::shared_ptr<Ftp::IClientHandler> m_ListAgainTrust;

    // Wakes a listing of the taken-over connections too, then the CThread stop.
    bool RequestStop(DWORD milliseconds) override;
    // Cancel in the progress window: cuts a listing under way (any thread).
    void CutListings();

protected:
    DWORD Run() override;

private:
    struct SItem {
        WIN32_FIND_DATAW Entry;
        bool Replace = false;
        // The item queued for the entry already (a folder listed again): it is neither asked about
        // nor queued again, and the scan walks into it.
        ItemHandle Queued;
    };
    // What a folder's item holds already (a folder listed again): an entry queued below it is
    // neither asked about nor queued again; the scan walks into a folder of them only where
    // entries are missing in it, and takes the rest out of `source`.
    static void TakeQueuedEntries(const ItemHandle& parent, std::vector<SItem>& source);
    // One folder level; throws std::exception (an empty message: ended by cancel or stop); false
    // when a stop ended it before its last item was queued.
    bool ScanDirectory(const ItemHandle& parent, const plib::TString& targetFolder, std::vector<SItem> source,
                       const std::vector<WIN32_FIND_DATAW>& targetListing);
    // Waits for both panes' listings and takes over their connections, with the target folder and
    // the pane's shown listing of it where it is that folder; false when the scan ends there (the
    // window says why, or a stop or a cancel came).
    bool TakePaneConnections(plib::TString& targetFolder, bool& useShownListing,
                             std::vector<WIN32_FIND_DATAW>& shownListing);
    // Asks the overwrite question on the GUI thread and waits; false when a stop came first. A pair
    // of different kinds is asked about as the replacement it is (no apply-to-all box) where a
    // folder would take a file's place. `resumeRefused`: the question asked again after "Resume
    // transfer" of an upload whose server file is not its start ("Overwrite" or "Skip").
    bool Ask(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target, int& result, bool& applyToAll,
             bool resumeRefused = false);
    // An upload's server file (`target`) that the upload's own resume check
    // (Ftp::IClient::CompareServerPart) shows not to be the start of `source`, through the target
    // connection. False for a download and where the look tells nothing.
    bool IsOtherFileOnServer(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target);
    // Runs `call` on the GUI thread and waits; false when a stop came first (it may still run).
    bool CallOnGui(std::function<void()> call);
    // A folder's entries through a connection into `entries`, full paths, unusable names left out
    // (and, for the source side, named and failing `folderItem`, the folder's queued item). Returns
    // the listing's result: a failed listing delivers no entries, and nothing is known of the
    // folder; only a target folder that its parent's listing shows absent counts as empty.
    Ftp::ErrorCode ListFolder(Ftp::CClientEx& connection, const plib::TString& folder, bool source,
                              std::vector<WIN32_FIND_DATAW>& entries, const ItemHandle& folderItem = nullptr);
    // A folder that was queued but whose listing (on either side) failed: its item fails with the
    // listing's reason, nothing inside it is queued, and the progress window names it.
    void FailFolder(const ItemHandle& item, const plib::TString& path, const Ftp::ErrorCode& reason);
    // An entry the scan leaves out, named at the end with `reason` (a phrase of ours). Inside a
    // queued folder (`folder`) the folder's item fails with it: a folder is never complete without
    // an entry of it.
    void NoteSkipped(const ItemHandle& folder, const plib::TString& path, const wchar_t* reason);
    // The folder's item (if any, and unless it failed already) fails with the entry left out of it.
    void FailFolderShort(const ItemHandle& folder, const plib::TString& path, const wchar_t* reason);
    // The walk of a moved folder, the one way a move learns what it may queue: lists `folder` and
    // every folder below it (never a local link to a folder) with a loop guard of its own, keeping
    // each listing for the scan (m_ListedForMove). Returns empty when the walk completed; else the
    // reason it stopped (a loop, a bound, a failed listing's text) with the folder in `where`, and
    // the listings it kept are to be dropped. Throws as ScanDirectory on a cancel; after a stop
    // request it returns a reason at once.
    plib::TString ProveMovedFolder(const plib::TString& folder, plib::TString& where);
    plib::TString WalkMovedFolder(const plib::TString& folder, CFolderLoopGuard& guard, plib::TString& where);
    void NoteNotTransferred(const plib::TString& path, const plib::TString& reason);
    bool StopRequested() const;
    plib::CGuardedPtr<std::shared_ptr<Ftp::CClientEx>> m_SourceConnection;
    plib::CGuardedPtr<std::shared_ptr<Ftp::CClientEx>> m_TargetConnection;
    CKeptOverwriteAnswers m_KeptAnswers;
    bool m_SourceIsLocal = false;
    CFolderLoopGuard m_LoopGuard;
    bool m_TargetIsLocal = false;
    // How each side's listings hold their times (Ftp::ListsTimesInUtc): the question shows each
    // time as that side's pane does.
    bool m_SourceTimesInUtc = true;
    bool m_TargetTimesInUtc = true;
    // The scan has come to m_ListAgain's item (from then on its own marks say what it lacks).
    bool m_ListAgainReached = false;
    // The queued folders on the current path whose entries are still being found.
    std::vector<ItemHandle> m_UnfinishedFolders;
    CNameListMessage m_Skipped{L"Not transferred: "};   // what the progress window names at the end
    // The folder level ScanDirectory works on: 1 for the starter's entries.
    int m_Level = 0;
    // A moved folder's listings, made by ProveMovedFolder before its items are queued; each is
    // taken by the scan when it reaches the folder. A move lists nothing else of its source.
    std::map<plib::TString, std::vector<WIN32_FIND_DATAW>> m_ListedForMove;
    // For such a listing, the first entry it left out (path, reason): the folder's item fails with it
    // once the scan queues the folder.
    std::map<plib::TString, std::pair<plib::TString, const wchar_t*>> m_LeftOutOfListedForMove;
};

// Resume of a queued folder whose entries are missing (its listing failed, the scan that queued
// it was cut short, or entries were lost from the saved list; or a folder inside it is such):
// lists it again as a start does, with its item in its place, and queues below it what it does
// not hold yet (asked about where the target holds that name, as a start asks), walking into the
// folders inside it whose entries are missing; the entries queued already are left as they are.
// Its row reads "Listing the folder's entries" meanwhile (CFileTransfer::SetScanUnfinished). The
// progress window, below `owner`, shows the listing and names what fails. `callback` queues one
// item below its parent (replace mark as for a start). Returns the started thread for the caller to
// keep, or null (not a folder, no callback, no thread). GUI thread.
std::shared_ptr<CScanCollisionsThread> StartListingAgain(QWidget* owner, const CScanCollisionsThread::ItemHandle& folder,
                                                         CScanCollisionsThread::ItemCallback callback);

// The way every upload and download of a pane starts (a command, a paste, a drop): makes a
// modeless progress dialog below `starter`, a scan thread for `entries` (full paths), starts it
// and shows the dialog.
//   - download (`upload` false): the source is `other` (the remote pane), the target the local
//     pane (starter.GetLocalBrowser()); items go to other.DownloadCallback;
//   - upload: the source is the local pane, the target `other`; items go to other.UploadCallback.
// `other` is the connection pane whichever pane starts (a drop into the local pane starts there),
// and its callbacks queue the items with its server record; when it has no such callback, the
// starter's is used.
// `targetFolder` is the folder that receives the entries (empty: the target pane's current folder
// now). `move` is passed on with every item. Returns the started thread for the caller to keep, or
// null when there is nothing to do (no entries, no pane, no callback) or no thread could start.
// GUI thread.
std::shared_ptr<CScanCollisionsThread> StartCollisionScan(CFileBrowserDialog& starter, bool upload,
                                                          const FileBrowserPtr& other,
                                                          std::vector<WIN32_FIND_DATAW> entries,
                                                          const plib::TString& targetFolder, bool move);
