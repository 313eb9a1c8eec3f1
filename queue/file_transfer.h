// CFileTransfer: one queued upload or download of one file or one folder between the local file
// system and one saved server, and the window interface it reports to.
//
// Every job owns its own client for the server (made by the transfer client factory when the job
// starts), so each running job has its own connection and worker thread; the job is that client's
// handler. A folder is a job of its own (it creates the folder on the target side); every entry
// inside it is a child job whose parent is the folder job. The transfers window owns the jobs through
// shared pointers; the scheduler (CTransferLimiter) starts them.
//
// Threads: Start, Pause and the status operations run on whichever thread calls them (GUI, collision
// scan, loader, remover, or a client worker through the scheduler); OnConnect, Run and OnTransfer run
// on the job's client worker thread at nice 19, and the transfer itself runs synchronously there, as
// the worker's next call after Connect has returned (so no call of the job is nested in the connect).
// Everything shared is read and written under the job's lock, which is never held while the job
// calls its client, its window or the scheduler.
//
// Reconnections: the client wrapper reconnects on "Connection lost" inside the cut call and ends that
// call with the loss (CClientEx::GetCutCallCount counts such calls). Run never runs nested (an
// OnConnect during Run only records the reconnection); after each client call that met a
// reconnection, a call that the reconnection ended (or one that went on over the new session) sets
// up the new session and repeats the step, which resumes; any other failure ends the job. At most ReconnectRetryCount (the
// client's reconnect budget) such repeats per run; then the job ends with "Connection lost". (The
// client's budget bounds the connections of each reconnection: an outage waited out is one repeat.)
//
// A moved file's source is deleted only on proof of a finished copy (see DeleteMovedSource).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fast_xml_archive.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/working_entry.h"
#include "base/this_weak_ptr.h"
#include "base/tstring.h"
#include "queue/transfer_limiter.h"
#include "queue/transfer_local_file.h"
#include "queue/transfer_row_lock.h"
#include "platform/win_types.h"
#include "transfer/clients/client_ex.h"
#include "transfer/ftp_client_interface.h"
#include "transfer/registered_server.h"

class CFileTransfer;

// What a job tells the transfers window. The window re-posts every call to its GUI thread; a job
// never touches a widget. Called from any thread, with no job lock held.
class IFileTransferWindow
{
public:
    virtual ~IFileTransferWindow() = default;
    // Refresh the job's row (`added`: the row is new; `raised`: its status moved up).
    virtual void UpdateTransfer(const std::shared_ptr<CFileTransfer>& job, bool added, bool raised) = 0;
    // One line of the status history.
    virtual void AddStatusMessage(const plib::TString& text) = 0;
    // The job stops being shown (it goes, or RemoveFromWindow): the window drops what it shows for
    // it. `job` identifies the job only; it has expired when a job calls this from its destructor.
    virtual void HideTransfer(const std::weak_ptr<CFileTransfer>& job) = 0;
    // The trust questions of a job's connection (a certificate that failed verification, an unknown
    // host key), put to the user as a pane puts them. Called on the connecting thread, which waits for
    // the answer. Without a user to ask (the default) the answer is Refuse.
    virtual plib::ETrustAnswer AskCertificateTrust(const plib::SCertificateQuestion& question)
    {
        return plib::ETrustAnswer::Refuse;
    }
    virtual plib::ETrustAnswer AskHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                               const plib::TString& fingerprint)
    {
        return plib::ETrustAnswer::Refuse;
    }
};

// Makes the client of a starting job. Default: Ftp::CreateClientForServer.
using TransferClientFactory = std::function<std::shared_ptr<Ftp::CClientEx>(const CRegisteredFtpServer&)>;
// Replaces the factory for every job started from now on; returns the one it replaces. An empty
// factory restores the default.
TransferClientFactory SetTransferClientFactory(TransferClientFactory factory);
// A client for `server` from the factory in force, as a starting job makes its own: for work done
// for the jobs (a queued folder listed again).
std::shared_ptr<Ftp::CClientEx> CreateTransferClient(const CRegisteredFtpServer& server);

// The server a job of `server` connects to, as the scheduler counts connections per server: the
// record's Name with its protocol, address and user name, so that two saved servers of one Name
// (in two folders, say) are two servers, and the jobs of one record, also those of a saved transfer
// list read back at a start, are one.
plib::TString TransferServerKey(const CRegisteredFtpServer& server);

class CFileTransfer : public Ftp::IClientHandler, public IScheduledTransfer, public plib::CThisWeakPtr<CFileTransfer>
{
public:
    struct CTransferStatus {
        enum { kWaiting = 0, kPaused = 1, kActive = 2 };
        // What a result that did not fail (code 0 or 4) shows of its copy: proven, or not proven,
        // sent (an upload) or received (a download). A copy is not proven when only the server's
        // word or a length stands for it (a store whose reply came late, a text that its line ends
        // leave unproven, a part resumed unchecked) or when a move kept its source for want of proof.
        enum EProof { kProven = 0, kSentNotProven = 1, kReceivedNotProven = 2 };
        CTransferStatus() : result(plib::TString(), Ftp::kInProgress) {}
        virtual ~CTransferStatus() = default;

        // "Paused", "Waiting" (translated), for an active job whose copy is not proven "Sent, not
        // proven" or "Received, not proven" (with detail, the client's own reason where it gave
        // one), else the result's text.
        virtual plib::TString GetText(bool detailed) const;
        bool IsInProgress() const { return result.code == Ftp::kInProgress && state == kActive; }
        // Code 0, 4 or 6; or "Cancelled" while paused.
        bool IsNotFailed() const;
        // Active, code 0 or 4, and the copy not proven.
        bool IsNotProven() const;
        // The order of a folder's face: complete lowest, then not proven, waiting, paused, in
        // progress, and a failure highest. A folder shows the highest of its entries, so it reads
        // complete only when every entry is. Statuses of one rank are equal (neither is below).
        friend bool operator<(const CTransferStatus& a, const CTransferStatus& b);

        // Writes this status into the job (under its lock) and tells the window; `raised` is
        // recomputed when this status is not the job's own.
        void Apply(CFileTransfer& job, bool raised) const;

        std::int32_t state = kWaiting;
        Ftp::ErrorCode result;
        // Read only with code 0 or 4 (see IsNotProven); a new result is proven until told otherwise.
        std::int32_t proof = kProven;
    };

    // A new job: no window, no parent, waiting, default server, no client.
    static std::shared_ptr<CFileTransfer> CreateFileTransfer();
    ~CFileTransfer() override;

    // ---- Filled by the window (or the saved list's reader) before the job is shared ----
    void SetWindow(std::weak_ptr<IFileTransferWindow> window) { m_Window = std::move(window); }
    void SetServer(const CRegisteredFtpServer& server) { m_Server = std::make_shared<const CRegisteredFtpServer>(server); }
    const CRegisteredFtpServer& GetServer() const { return *m_Server; }
    // Takes `other`'s server record in place of an equal one of its own: the jobs of one server share
    // one record, which a queue of 100,000 files would otherwise hold 100,000 times. Before the job
    // is shared (the window's AddTransfers, the saved list's loader).
    void ShareServerWith(const CFileTransfer& other)
    {
        if (m_Server != other.m_Server && *m_Server == *other.m_Server) m_Server = other.m_Server;
    }
    // Also notes the file that stands at a download's target now as the part the user chose to
    // continue (a row queued after the answer "Resume"; see CTransferLocalFile::NoteChosenPart).
    void SetTargetPath(const plib::TString& path)
    {
        m_TargetPath = path;
        m_LocalFile.SetTarget(path);
        m_LocalFile.NoteChosenPart();
        if (m_ReplaceTarget && !IsUpload()) m_LocalFile.NoteReplacedEntry();
    }
    const plib::TString& GetTargetPath() const { return m_TargetPath; }
    void SetUpload(bool upload) { m_Direction = upload ? 1 : 0; }
    bool IsUpload() const { return m_Direction != 0; }
    void SetSourceEntry(const WIN32_FIND_DATAW& entry) { m_SourceEntry = entry; }
    const WIN32_FIND_DATAW& GetSourceEntry() const { return m_SourceEntry; }
    bool IsFolder() const { return IsDirectoryEntry(m_SourceEntry); }
    void SetMove(bool move) { m_Move = move; }
    bool IsMove() const { return m_Move; }
    void SetCompletionCallback(std::function<void(const WIN32_FIND_DATAW&)> callback) { m_Completion = std::move(callback); }
    // Called on the job's thread once a move has deleted its source, with the source entry (its
    // cFileName the full path), so that the pane showing it can drop its row. Set before Start.
    void SetSourceDeletedCallback(std::function<void(const WIN32_FIND_DATAW&)> callback)
    {
        m_SourceDeleted = std::move(callback);
    }
    // The item was answered "Yes" against an existing target, which stays until this job replaces
    // it: nothing before the job deletes it. An upload's remote target is removed before the first
    // transfer call. A download writes a working file of its own beside its local target (see
    // GetWorkingPath) and moves it over the target only once the download is complete: Cancel, a
    // failure or a close leave the old file as it was, and a repeat, a Resume or a run after a
    // restart continues the working file. A folder over a file of its name
    // leaves the file to the first of its entries that gets so far: a download's when its first
    // bytes arrive, an upload's right before it is stored; a folder without entries frees the place
    // in its own job. The mark clears once the old target is gone, so that a repeat continues the
    // new copy. The saved list keeps the mark (on the folder for the entries inside it).
    // A download's mark also records the file or folder that stands at the target now, the one the
    // answer was given for (CTransferLocalFile::NoteReplacedEntry): only that one is replaced, and
    // the saved list keeps it with the mark.
    void SetReplaceTarget(bool replace);
    bool GetReplaceTarget() const;
    // The working file of a download that replaces its local file: made by the job's run beside the
    // target (plib::CreateWorkingFile), written instead of the target and moved over it once the
    // download is complete; empty when there is none. The saved list keeps it. Any thread.
    plib::TString GetWorkingPath() const;
    // A file download's target holds another row's download (two rows of one local name; see
    // CTransferLocalFile::FindOtherRowsFile): that file, which the row keeps until the user answers
    // for it. None for a row that runs, is complete, replaces its target, or finds no such file.
    std::optional<plib::EntryIdentity> FindOtherRowsDownload();
    // The user's answer for that file: `replace` ("Yes") replaces it as a file answered "Yes" in the
    // overwrite question is (SetReplaceTarget), else ("Resume transfer") the row continues it. False
    // when the file no longer stands at the target (nothing is changed).
    bool AnswerForOtherRowsDownload(const plib::EntryIdentity& file, bool replace);
    // The identity of the local file the job writes (see CTransferLocalFile); none while it has none.
    std::optional<CTransferLocalFile::SIdentity> GetLocalFileIdentity() const { return m_LocalFile.GetIdentity(); }
    void SetParent(const std::shared_ptr<CFileTransfer>& parent) { m_Parent = parent; }
    std::shared_ptr<CFileTransfer> GetParent() const { return m_Parent.lock(); }
    // Appends a child (under this job's lock).
    void AddChild(const std::shared_ptr<CFileTransfer>& child);
    std::vector<std::shared_ptr<CFileTransfer>> GetChildren() const;
    // The entry leaves this folder (it was removed from the window): the folder's totals no longer
    // count it, even while the removed job is still being released. A folder whose own step has
    // ended and that now holds no entry reads as its own step: complete, with nothing to transfer.
    // Any thread; the window sums the folder again (SetFolderTotals) after the removal.
    void RemoveChild(const CFileTransfer& child);
    std::int32_t ParentTransferIndex = -1;
    // ParentTransferIndex of a record read without a parent position, or with one that is no
    // whole number: it names no record (and is not -1, "no parent").
    static constexpr std::int32_t kParentIndexUnread = -2;

    // Whether the window shows the job on a line of its own (the window sets it; any thread reads
    // it). A pause passed down from a folder reports only to a job that is shown, and only a shown
    // job asks the window to hide it.
    void SetShownInWindow(bool shown) { m_ShownInWindow = shown; }
    bool IsShownInWindow() const { return m_ShownInWindow.load(); }
    // When the window last showed the job's row (tick count); a transferring job asks for a refresh
    // of its row at most once a second.
    void SetLastDisplayTime(DWORD tick) { m_LastDisplayTime = tick; }
    // A folder job's totals, summed by the window from its children: status, speed (kept in the
    // meter), size and bytes. Any thread.
    void SetFolderTotals(const CTransferStatus& status, double speed, std::uint64_t size, std::uint64_t bytes);

    // A folder read back from a damaged saved list whose record said it was not complete, while
    // every entry of it that could be read is: an entry of it was lost with the damage. Such a folder
    // is never complete: it fails with "Entries of this folder were lost from the saved list" (its
    // totals keep that status above its entries'), and the saved list keeps the mark. Any thread.
    void MarkEntriesLost();
    // The same for a folder whose entries could not be listed when it was queued (the collision
    // scan): it fails with the listing's `reason`, whatever its own step does. The saved list keeps
    // the mark and the failure.
    void MarkEntriesLost(const Ftp::ErrorCode& reason);
    bool HasLostEntries() const;
    // A folder listed again (Resume of its row): the mark goes while the listing finds the missing
    // entries (the listing marks it anew where it fails). The folder's own step, whose result the
    // mark took the place of, runs again unless a run of it is under way. Any thread.
    void ClearEntriesLost();
    // A folder whose entries the collision scan is still finding: it is never complete while the
    // mark stands, and the saved list keeps it as a folder whose entries were lost, paused (a close
    // or a crash during the scan leaves the mark standing). The scan sets it when it queues the
    // folder and clears it once everything inside was queued. Any thread.
    void SetScanUnfinished(bool unfinished);
    bool IsScanUnfinished() const { return m_ScanUnfinished.load(); }
    // The failed status that a folder with lost entries keeps.
    CTransferStatus GetLostEntriesStatus() const;

    // The saved record ("Transfer" element of the transfers window's saved list): target, server,
    // source entry (name, size, attributes), direction, state, result, bytes, ParentTransferIndex,
    // complete flag, replace mark, a replacing download's working file where it has one
    // ("WorkingFile"; read back only when it is a name the job gives its target's working file), the mark of lost entries where it is set ("EntriesLost"), and
    // the mark of a result that did not fail whose copy is not proven, where it is set ("NotProven"),
    // and for a folder written with `entries`, the number of records not complete saved below it
    // ("UnfinishedEntries").
    // Reading keeps a new job's value for every element missing, except two: a record that names no
    // state (the element missing or no number 0 to 2) reads paused (complete when it says so), and
    // one without a parent position reads kParentIndexUnread.
    // Writing with `parentIndex` writes that value instead of ParentTransferIndex (a writer on
    // another thread than the list's owner leaves the member alone).
    void Serialize(plib::CFastXmlArchive& archive, const std::int32_t* parentIndex = nullptr,
                   const std::uint32_t* entries = nullptr);
    // A folder read from a saved record: the number of records not complete that were saved below
    // it (none where the record did not say).
    std::optional<std::uint32_t> GetSavedEntryCount() const;

    // The row's key in the saved list ("Id" of its record): the same in every run of the client that
    // reads the record, so that a save of one run can tell its rows from another run's. A new job
    // gets a random one; a record read without one keeps 0 until the reader gives it one. Set
    // before the job is shared.
    std::uint64_t GetRecordId() const { return m_RecordId; }
    void SetRecordId(std::uint64_t id) { m_RecordId = id; }
    // A digest of what the row's record says of the transfer's progress (all it saves but the
    // server, which never changes, and the positions of its parent and entries): a row whose digest
    // differs from the one this run last saved or read has been changed by this run. Any thread.
    std::uint64_t GetRecordFingerprint();
    // The digest as this run last saved or read the row's record; 0 for a row never saved.
    std::uint64_t GetSavedFingerprint() const { return m_SavedFingerprint.load(); }
    void SetSavedFingerprint(std::uint64_t fingerprint) { m_SavedFingerprint = fingerprint; }

    // Another run of the client (on the same settings folder) runs this row, or another row that
    // writes the same target: this job does not start (its Start found the row's lock taken), and
    // the window shows it as running elsewhere. Its record is not changed by that. Resume, and
    // RetryIfHeldElsewhere, try again. Any thread.
    bool IsHeldElsewhere() const { return m_HeldElsewhere.load(); }
    // Held elsewhere by another row of this run (one that writes the same file), not by another run.
    bool WaitsInThisWindow() const { return m_HeldElsewhere.load() && m_WaitsInThisWindow.load(); }
    // Makes a job held elsewhere startable again (the next scheduling pass tries its lock again).
    void RetryIfHeldElsewhere();
    // What a folder's entries wait for, as the window sums it with the folder's totals: kNotHeld, an
    // entry that another run runs (kHeldByAnotherRun), or only entries that wait for rows of this
    // window (kHeldInThisWindow); an entry that is a folder counts as what its own entries wait for.
    enum EEntriesHeld { kNotHeld = 0, kHeldByAnotherRun = 1, kHeldInThisWindow = 2 };
    void SetEntriesHeld(EEntriesHeld held) { m_EntriesHeld = held; }
    EEntriesHeld GetEntriesHeld() const { return m_EntriesHeld.load(); }

    // ---- Operations ----
    // Only the scheduler calls Start: a waiting job without a client turns active, takes a client
    // from the factory and posts its connection; anything else is left as it is. A pause (or a
    // removal) that lands while the client is being made wins: the start then drops that client and
    // gives its slot back. A folder download completes at once on the calling thread.
    void Start() override;
    // Pauses (resume false) or returns a stopped job to Waiting (resume true); `fromParent` when a
    // folder job passes the call on. A failed job holds no client: Resume returns it to Waiting.
    void Pause(bool resume, bool fromParent);
    // The program closes: the job's client is aborted and released (its slot given back) and the job
    // never starts again, but its state stays as it is, so that the saved list shows an interrupted
    // job as still to do. A run still under way ends without changing the status, unless its
    // transfer still ended complete, which is recorded. Any thread.
    void StopForClose();
    // No run of the job is under way on its worker (after StopForClose: its status is final).
    bool IsRunEnded() const;
    // Expires once the job's destructor has done all it does (the part of a cancelled download
    // deleted or kept, the row's lock let go), where the job's own weak pointers expire as soon as it
    // starts. For whoever must know that what the job leaves on disk is settled.
    std::weak_ptr<const void> GetEndOfLife() const { return m_EndOfLife; }
    // The window removed the job (Cancel, Cancel all, Clear finished): no row is left to resume it
    // from. When the job goes, a download that is not complete deletes the local part that its own
    // run made (the file that run created or emptied for the server's bytes), or the working file of
    // a download that replaces a file (the file it replaces stays as it was); a part it only
    // continued (the user's file, or an earlier program run's part) stays. The job goes once no run
    // of it is under way, so nothing writes the part any more. Any thread.
    void MarkRemovedFromWindow() { m_RemovedFromWindow = true; }

    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString& userName,
                   const plib::TString& password) override;
    void OnTransfer(Ftp::ErrorCode result, bool upload, const plib::TString& first, const plib::TString& second,
                    std::uint64_t bytesDone, std::uint64_t bytesTotal) override;
    // The connection's trust questions go to the job's window (refused without one).
    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override;
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override;

    bool IsComplete();
    // The complete flag as it stands, not derived from the status or the entries: right after a
    // record was read, the record's own flag (a folder's status may read done while an entry is not).
    bool HasCompleteFlag() const;
    bool IsRunning() const;
    bool CanStart() const override;
    bool IsFinished(bool countFailures);
    plib::TString GetServerKey() const override { return TransferServerKey(*m_Server); }

    CTransferStatus GetStatus() const;
    double GetSpeed();
    double GetProgress() const;
    std::uint32_t GetTimeRemaining();
    std::uint64_t GetBytesTransferred() const;
    std::uint64_t GetSize() const;
    // The source entry with the full target path as its name and the bytes transferred as its size
    // (an upload's with the time the server gave its file, where it gave one).
    WIN32_FIND_DATAW GetTargetEntry() const;
    std::vector<std::shared_ptr<CFileTransfer>> GetAncestors() const;
    bool HasAncestor(const std::shared_ptr<CFileTransfer>& job) const;
    // The client's logger while a client is attached, else the application logger.
    std::shared_ptr<plib::CLogger> GetLogger() const;
    std::shared_ptr<Ftp::CClientEx> GetClient() const;
    // The job's item text in the log window: the source path, "->" and the target's folder part
    // ("/a.txt->/in/").
    plib::TString GetLogTitle() const;
    CTransferSpeedMeter& GetSpeedMeter() { return m_SpeedMeter; }

    // Aborts and drops the client (without waiting) and gives its running slot back.
    void ReleaseClient();
    void SetState(std::int32_t state);
    void SetStatus(const Ftp::ErrorCode& result);
    // Asks the window to hide the job and its descendants (the descendants first); a job that is not
    // shown is left out. The destructor does this too.
    void RemoveFromWindow();

private:
    CFileTransfer();
    static void Destroy(CFileTransfer* job) { delete job; }

    // From step 2 of OnConnect on: the transfer step, the move's delete, release, status.
    void Finish(Ftp::ErrorCode result);
    // The end of a run with `client` (null: the run's client was taken from it meanwhile): under
    // the job's lock the client goes and the result is written (with the complete flag when
    // `ended`, every byte counted when the copy is `proven`, else the bytes it reported written,
    // and a result that did not fail marked not proven unless `proven`); then the slot is given
    // back and the window told. False, and nothing written, when a later run has started meanwhile.
    bool RecordRunOutcome(const std::shared_ptr<Ftp::CClientEx>& client, const Ftp::ErrorCode& result, bool ended,
                          bool proven);
    // Aborts `client` (without waiting) and gives its running slot back; null does nothing.
    void GiveBackClient(std::shared_ptr<Ftp::CClientEx> client);
    // The row's lock (see CTransferRowLock): taken by Start before anything runs, let go once the
    // job holds no client, no start is making one and no run is under way. A lock taken by another
    // holder leaves the row waiting (IsHeldElsewhere); one whose file cannot be made fails the row
    // with the reason. False in both cases: the row does not run.
    bool TakeRowLock();
    void ReleaseRowLockIfIdle();
    // A row that another run of the client completed (it ran the row while this one waited for it or
    // was paused, or made the file at a download's target that this row does not hold) is complete
    // here too, as that run listed it (CTransferLocalFile::FindCompletedRow; a download's only while
    // the very file that run recorded stands at the target): the row takes that run's outcome and its
    // file, and does not run. True when it did so. Called by Start with the row's lock held.
    bool TakeCompletionElsewhere();
    // The body of Finish (the run, then its outcome).
    void FinishRun(Ftp::ErrorCode result);
    // What the record says (Serialize writes it, GetRecordFingerprint digests it).
    struct SRecordValues;
    SRecordValues TakeRecordValues();
    // m_Complete brought up to date; the lock is held.
    bool UpdateCompleteLocked();
    // Ends the start claim `claim` (0: whichever stands); true when it stood.
    bool WithdrawStartClaim(std::uint64_t claim);
    Ftp::ErrorCode Run(Ftp::ErrorCode result);
    // The client calls of a file or a folder upload, each repeated after a reconnection.
    Ftp::ErrorCode RunSteps(const std::shared_ptr<Ftp::CClientEx>& client);
    // An upload's replaced remote target; one already gone counts as removed, and a folder at its
    // name is kept without a delete sent for it (ServerFolderKept).
    Ftp::ErrorCode RemoveReplacedTarget(const std::shared_ptr<Ftp::CClientEx>& client);
    // The row's failure where a server folder stands at an upload's target.
    Ftp::ErrorCode ServerFolderKept() const;
    // The folders among this job (a folder) and its ancestors that replace a file of their name and
    // whose place is not known to be free (their mark stands), the outermost first.
    std::vector<std::shared_ptr<CFileTransfer>> GetReplacingFolders() const;
    // A folder that replaces a file of its name: the file goes (on the server through `client` for
    // an upload, on the local disk for a download, where `client` may be null), for each of
    // GetReplacingFolders, before the folder or anything inside it is made. Whichever job of the
    // folder gets there first does it (the jobs of a folder run side by side; see SetReplaceTarget
    // for when); a folder found in the place counts as done. Each freed folder's mark clears.
    Ftp::ErrorCode RemoveFilesInPlaceOfFolders(const std::shared_ptr<Ftp::CClientEx>& client);
    // A download's room for its local file, called by the client when the file's first bytes
    // arrive: the owner of the local file allows it (see CTransferLocalFile::BeforeCreate), the files
    // in place of its folders go, then its folder is made.
    // `local`: the file the client is about to create or empty (the target, or the working file).
    Ftp::ErrorCode MakeRoomForDownload(const plib::TString& local);
    static Ftp::ErrorCode MakeLocalFolder(const plib::TString& path);
    // A download's local target is never entered or written through a link: a link at any name
    // between the folder the user chose and the target (the target's own name included) fails the
    // job with a text that says so, as what it points to lies outside the folder chosen.
    Ftp::ErrorCode FindLinkOnTheWayToTarget() const;
    // Whether the folder's source holds entries (`found`): the server's listing for a download, the
    // local folder for an upload. A source that cannot be listed fails with its reason.
    Ftp::ErrorCode FindSourceEntries(const std::shared_ptr<Ftp::CClientEx>& client, bool& found);
    // A complete download's source entry takes the size and time of the file the client fetched,
    // where the server gave them (the listing may be older, or show a link itself): the row, the
    // downloaded file's time and the saved record then tell of that file. A complete upload keeps
    // the time the server's file has for its target's entry (GetTargetEntry).
    void TakeTransferredFile(const Ftp::IClient& client);
    void SetDownloadedFileTime(const plib::TString& path);
    // A download's own part across runs: after each Download the part of the local file that the
    // client wrote (its own bytes, from the first or after the first bytes that were there before
    // and that nothing checked) is kept with the file's state (KeepOwnPart); the next run vouches for
    // it to its client while the file is still in that state (VouchForOwnPart), so that a pause and a
    // resume in this program run prove the copy as one run would, and an unproven one names the
    // bytes that were there before the job, not those of its earlier run. Worker thread.
    struct SOwnPart;
    // `local`: the file the download writes (the target, or a replacing download's working file).
    void KeepOwnPart(const std::shared_ptr<Ftp::CClientEx>& client, const plib::TString& local);
    void VouchForOwnPart(const std::shared_ptr<Ftp::CClientEx>& client, const plib::TString& local);
    // The local part of a removed, unfinished download that its run made (see MarkRemovedFromWindow):
    // deleted through the owner of the local file, which deletes only the very file a run made.
    void DeleteRemovedPart();
    // A moved file's source goes only on proof of a finished copy: the last transfer call returned 0
    // or 4 with no reconnection during it, its last report was final with 0 or 4, the client proved
    // the copy (Ftp::IClient::IsLastTransferProven: every byte transferred in this run, or a
    // checksum match), and the client is attached and not stopping. A download's source is deleted
    // through the client, an upload's is unlinked locally. Anything else keeps the source and writes
    // a line to the status history. Right before the delete the source is looked at again: it goes
    // only while its size and time (where known) are what they were right before its copy
    // (m_SourceBefore), and an upload's is still the very file (its device and inode), which the
    // proven copy holds. False when the source was kept for want of
    // proof (the copy not proven, the source not looked at again or changed): the copy is then not
    // proven as the source's either.
    bool DeleteMovedSource(const std::shared_ptr<Ftp::CClientEx>& client);
    // The size and time that the move's source has now (Ftp::IClient::GetFileState for a download,
    // the local file's for an upload, whose device and inode go to `file` where given); not found is
    // code 2.
    Ftp::ErrorCode LookAtSource(const std::shared_ptr<Ftp::CClientEx>& client, WIN32_FIND_DATAW& entry,
                                plib::FileIdentity* file = nullptr) const;
    void AddStatusMessage(const plib::TString& text);
    void Notify(bool added, bool raised);
    std::shared_ptr<IFileTransferWindow> GetWindow() const { return m_Window.lock(); }

    // First of the members, so the last to go (see GetEndOfLife).
    const std::shared_ptr<const void> m_EndOfLife = std::make_shared<int>(0);
    mutable plib::CDualMutex m_Lock;
    std::weak_ptr<IFileTransferWindow> m_Window;
    std::atomic<bool> m_ShownInWindow{false};
    std::weak_ptr<CFileTransfer> m_Parent;
    plib::TString m_TargetPath;
    // Never null; never changed in place (shared by the jobs of one server, see ShareServerWith).
    std::shared_ptr<const CRegisteredFtpServer> m_Server = std::make_shared<const CRegisteredFtpServer>();
    std::shared_ptr<Ftp::CClientEx> m_Client;
    std::function<void(const WIN32_FIND_DATAW&)> m_Completion;
    std::function<void(const WIN32_FIND_DATAW&)> m_SourceDeleted;
    std::int32_t m_Direction = 0;
    std::atomic<DWORD> m_LastDisplayTime{0};
    bool m_Complete = false;
    std::uint64_t m_BytesTransferred = 0;
    CTransferStatus m_Status;
    std::list<std::weak_ptr<CFileTransfer>> m_Children;
    WIN32_FIND_DATAW m_SourceEntry;
    // The time of the server's file a complete upload stored; zero where the server gave none.
    FILETIME m_StoredTime{};
    bool m_Move = false;
    bool m_ReplaceTarget = false;
    bool m_EntriesLost = false;
    Ftp::ErrorCode m_EntriesLostReason;   // why the entries are missing, while m_EntriesLost
    std::atomic<bool> m_ScanUnfinished{false};
    std::optional<std::uint32_t> m_SavedEntries;  // read from a saved record (see GetSavedEntryCount)
    // The claim of a start that is making its client (0: none), and the last one handed out.
    std::uint64_t m_StartClaim = 0;
    std::uint64_t m_LastStartClaim = 0;
    CTransferSpeedMeter m_SpeedMeter;

    // The worker's record of the run (worker thread only, atomics for readers elsewhere).
    // Runs under way: an earlier run may still be ending while a Resume's run starts.
    std::atomic<int> m_RunsUnderWay{0};
    std::atomic<bool> m_RunPosted{false};  // the connect's run is queued on the worker
    std::atomic<bool> m_StoppedForClose{false};
    std::atomic<bool> m_RemovedFromWindow{false};
    std::uint64_t m_RecordId = 0;
    std::atomic<std::uint64_t> m_SavedFingerprint{0};
    std::atomic<bool> m_HeldElsewhere{false};
    std::atomic<bool> m_HeldElsewhereLogged{false};
    // Another run held the row at some start of this run; a run of the row started here (see
    // TakeCompletionElsewhere).
    std::atomic<bool> m_SeenElsewhere{false};
    std::atomic<bool> m_RanHere{false};
    std::atomic<EEntriesHeld> m_EntriesHeld{kNotHeld};
    std::atomic<bool> m_WaitsInThisWindow{false};
    std::mutex m_RowLockMutex;
    CTransferRowLock m_RowLock;
    // A download's part proven by an earlier run, with its file's state then (see KeepOwnPart); under
    // the lock.
    std::unique_ptr<SOwnPart> m_OwnPart;
    // Every local file the job's runs write (see CTransferLocalFile).
    CTransferLocalFile m_LocalFile;
    // The client was about to empty the file the user chose to continue: the run goes on into a
    // working file instead (worker thread).
    std::atomic<bool> m_RestartIntoWorking{false};
    std::atomic<int> m_LastTransferReport{Ftp::kInProgress};
    // The last transfer call of the run is proven complete (worker thread).
    bool m_CopyProven = false;
    // A move's source as it was right before its first transfer call of the run, or why it could not
    // be looked at then (worker thread).
    std::optional<WIN32_FIND_DATAW> m_SourceBefore;
    // An upload's source file then, by device and inode: a file put at its name since, whatever its
    // size and time, is not the file copied.
    plib::FileIdentity m_SourceFileBefore;
    Ftp::ErrorCode m_SourceBeforeFailure;
    // The bytes done at the last report, for the speed limit's budget (worker thread); all ones
    // until the current transfer call's first report.
    std::uint64_t m_ThrottledBytes = ~std::uint64_t(0);
    // A report of the current transfer call gave bytes beyond 0 (worker thread).
    bool m_BytesArrived = false;
};
