// The transfer job.
#include "queue/file_transfer.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "language/translation.h"
#include "base/file_utils.h"
#include "base/path_utils.h"
#include "base/working_entry.h"
#include "platform/last_error.h"
#include "connlogs/log_window_link.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfer/options.h"
#include "language/result_text.h"

plib::TString TransferServerKey(const CRegisteredFtpServer& server)
{
    // One text, the parts on lines of their own.
    return server.Name + L"\n" + server.Type + L"\n" + server.Address + L"\n" + server.UserName;
}

namespace {

using Ftp::ErrorCode;

bool IsDone(int code) { return code == Ftp::kComplete || code == Ftp::kTransferComplete; }

// Unlinks `path`, which lies below the folder `top`, through the folders between them without
// following a link at any of them or leaving top's file system: a link put in a folder's place since
// it was scanned leads out of the folder chosen, and nothing is deleted there. An empty `top` unlinks
// the path as it is (the entry chosen itself; a link there is removed, not what it points to). 0 or
// the errno.
int UnlinkBelow(const std::string& top, const std::string& path)
{
    if (top.empty()) return ::unlink(path.c_str()) == 0 ? 0 : errno;
    return plib::DeleteEntryBelow(plib::TString::FromUtf8(top), plib::TString::FromUtf8(path), false, nullptr, false);
}

// A number of a saved record: decimal digits alone that fit in 32 bits (4294967295 stands for -1).
std::optional<std::uint32_t> ReadRecordNumber(const plib::TString& text)
{
    const std::wstring digits = text.ToStdWString();
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
        return std::nullopt;
    const std::uint64_t value = std::stoull(digits);
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::mutex& FactoryLock()
{
    static std::mutex lock;
    return lock;
}

TransferClientFactory& Factory()
{
    static TransferClientFactory factory = &Ftp::CreateClientForServer;
    return factory;
}

TransferClientFactory CurrentFactory()
{
    std::lock_guard<std::mutex> lock(FactoryLock());
    return Factory();
}

// The runs under way on this thread, innermost first: a reconnection inside one of a run's calls
// reports its connect on the run's own thread, and a folder download's run may start inside another
// job's run (a scheduling pass at its end).
struct SRunOnThread {
    const CFileTransfer* job;
    const SRunOnThread* outer;
};
thread_local const SRunOnThread* t_Runs = nullptr;

bool IsInRunOnThisThread(const CFileTransfer* job)
{
    for (const SRunOnThread* run = t_Runs; run; run = run->outer)
        if (run->job == job) return true;
    return false;
}

// How one client call of Run ended.
enum class EStep {
    kDone,    // no reconnection met it: its result is its own
    kRepeat,  // a working reconnection ended it: set up the new session and repeat the step
    kEnd,     // a reconnection failed, the client gave up, or the budget is spent: the job ends
};

}  // namespace

// A download's part written by an earlier run (and the first bytes before it that nothing checked)
// and what identified its local file then: its device, inode, length and time of last change.
struct CFileTransfer::SOwnPart {
    Ftp::SDownloadedPart part;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    // The regular file at `path` as it is now (no extent); none when there is no regular file.
    static std::optional<SOwnPart> StateOf(const plib::TString& path)
    {
        struct stat info {};
        if (::lstat(path.ToUtf8().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        SOwnPart state;
        state.device = info.st_dev;
        state.inode = info.st_ino;
        state.size = info.st_size;
        state.modified = info.st_mtim;
        return state;
    }
    bool IsSameFile(const SOwnPart& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

TransferClientFactory SetTransferClientFactory(TransferClientFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryLock());
    TransferClientFactory previous = std::move(Factory());
    Factory() = factory ? std::move(factory) : TransferClientFactory(&Ftp::CreateClientForServer);
    return previous;
}

std::shared_ptr<Ftp::CClientEx> CreateTransferClient(const CRegisteredFtpServer& server)
{
    return CurrentFactory()(server);
}

// ---- Status ----

plib::TString CFileTransfer::CTransferStatus::GetText(bool detailed) const
{
    if (state == kPaused) return Tr(L"Paused");
    if (state == kWaiting) return Tr(L"Waiting");
    if (IsNotProven()) {
        // The client's own sentence says why; anything else (a server's "226 ...") would read as a proof.
        if (detailed && Ftp::IsComposedText(result)) return TrResultText(result, true);
        return Tr(proof == kSentNotProven ? L"Sent, not proven" : L"Received, not proven");
    }
    return TrResultText(result, detailed);
}

bool CFileTransfer::CTransferStatus::IsNotProven() const
{
    return state == kActive && IsDone(result.code) && proof != kProven;
}

bool CFileTransfer::CTransferStatus::IsNotFailed() const
{
    const int code = result.code;
    return code == Ftp::kComplete || code == Ftp::kTransferComplete || code == Ftp::kInProgress ||
           (code == Ftp::kCancelled && state == kPaused);
}

namespace {

// Where a status stands in a folder's face (see operator<).
int FaceRank(const CFileTransfer::CTransferStatus& status)
{
    using S = CFileTransfer::CTransferStatus;
    if (status.state == S::kPaused) return 3;
    if (status.state != S::kActive) return 2;
    if (status.result.code == Ftp::kInProgress) return 4;
    if (IsDone(status.result.code)) return status.proof == S::kProven ? 0 : 1;
    return 5;
}

}  // namespace

bool operator<(const CFileTransfer::CTransferStatus& a, const CFileTransfer::CTransferStatus& b)
{
    // A total order of ranks: a folder's face does not depend on the order of its entries.
    return FaceRank(a) < FaceRank(b);
}

void CFileTransfer::CTransferStatus::Apply(CFileTransfer& job, bool raised) const
{
    {
        plib::CWriteLocalLock lock(job.m_Lock);
        if (this != &job.m_Status) {
            raised = *this < job.m_Status;
            job.m_Status = *this;
        }
    }
    job.Notify(false, raised);
}

// ---- Creation and destruction ----

CFileTransfer::CFileTransfer()
{
    MakeFirstOwner(this, &CFileTransfer::Destroy);
    // A row's key: random, so that two runs of the client never give one to two rows.
    while (m_RecordId == 0)
        if (::getrandom(&m_RecordId, sizeof m_RecordId, 0) != static_cast<ssize_t>(sizeof m_RecordId)) m_RecordId = 0;
}

std::shared_ptr<CFileTransfer> CFileTransfer::CreateFileTransfer() { return (new CFileTransfer())->TakeFirstOwner(); }

CFileTransfer::~CFileTransfer()
{
    ReleaseClient();
    {
        // No run is under way any more (a run holds its job).
        std::lock_guard<std::mutex> lock(m_RowLockMutex);
        m_RowLock.Release();
    }
    DeleteRemovedPart();
    RemoveFromWindow();
}

void CFileTransfer::DeleteRemovedPart()
{
    // A job stopped for the program's close is in the saved list: its part is resumed at the next start.
    if (!m_RemovedFromWindow.load() || m_StoppedForClose.load() || IsUpload() || IsFolder()) return;
    {
        plib::CReadLocalLock lock(m_Lock);
        if (m_Complete || IsDone(m_Status.result.code)) return;
    }
    // Another run of the client that runs the same row (or writes the same file) writes it now.
    if (CTransferRowLock::IsTakenElsewhere(CTransferRowLock::KeyOf(*this))) return;
    const plib::TString working = m_LocalFile.GetWorkingPath();
    if (!working.IsEmpty()) {
        // A replacing download wrote only its working file: the file it was to replace stays.
        if (m_LocalFile.RemoveWorkingFile(working))
            plib::GetApplicationLogger()->Write(1, plib::TString(L"Deleted the working file of the cancelled download ") + working);
        return;
    }
    // Only the file a run made stands for the part: another file moved to its name since (the
    // user's, another window's download), a link or anything else there is not ours.
    bool other = false;
    if (m_LocalFile.RemoveMadeTarget(other))
        plib::GetApplicationLogger()->Write(1, plib::TString(L"Deleted the part of the cancelled download ") + m_TargetPath);
    else if (other)
        plib::GetApplicationLogger()->Write(2, plib::TString(L"Kept ") + m_TargetPath +
                                                   L": it is not the part the cancelled download made");
}

void CFileTransfer::RemoveFromWindow()
{
    std::shared_ptr<IFileTransferWindow> window = GetWindow();
    if (!window) return;
    for (const auto& child : GetChildren()) child->RemoveFromWindow();
    if (m_ShownInWindow.exchange(false)) window->HideTransfer(GetThisWeakPtr());
}

// ---- Members shared between threads ----

void CFileTransfer::SetReplaceTarget(bool replace)
{
    {
        plib::CWriteLocalLock lock(m_Lock);
        m_ReplaceTarget = replace;
    }
    if (!replace)
        m_LocalFile.ForgetReplacedEntry();
    else if (!IsUpload())
        m_LocalFile.NoteReplacedEntry();
}

bool CFileTransfer::GetReplaceTarget() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_ReplaceTarget;
}

plib::TString CFileTransfer::GetWorkingPath() const { return m_LocalFile.GetWorkingPath(); }

std::optional<plib::EntryIdentity> CFileTransfer::FindOtherRowsDownload()
{
    if (IsUpload() || IsFolder() || IsRunning() || IsComplete() || GetReplaceTarget()) return std::nullopt;
    return m_LocalFile.FindOtherRowsFile();
}

bool CFileTransfer::AnswerForOtherRowsDownload(const plib::EntryIdentity& file, bool replace)
{
    if (!m_LocalFile.TakeOtherRowsFile(file, replace)) return false;
    if (replace) SetReplaceTarget(true);
    // What an earlier run received was not this file's part.
    plib::CWriteLocalLock lock(m_Lock);
    m_OwnPart.reset();
    return true;
}

void CFileTransfer::AddChild(const std::shared_ptr<CFileTransfer>& child)
{
    plib::CWriteLocalLock lock(m_Lock);
    m_Children.push_back(child);
}

void CFileTransfer::RemoveChild(const CFileTransfer& child)
{
    plib::CWriteLocalLock lock(m_Lock);
    const std::size_t before = m_Children.size();
    m_Children.remove_if([&child](const std::weak_ptr<CFileTransfer>& weak) {
        const auto entry = weak.lock();
        return !entry || entry.get() == &child;
    });
    if (m_Children.empty() && before != 0 && m_Complete && !m_EntriesLost) {
        m_Status.state = CTransferStatus::kActive;
        m_Status.result = ErrorCode(plib::TString(), Ftp::kTransferComplete);
        m_Status.proof = CTransferStatus::kProven;
        SetFindDataSize(m_SourceEntry, 0);
        m_BytesTransferred = 0;
    }
}

std::vector<std::shared_ptr<CFileTransfer>> CFileTransfer::GetChildren() const
{
    std::vector<std::shared_ptr<CFileTransfer>> children;
    plib::CReadLocalLock lock(m_Lock);
    for (const auto& weak : m_Children)
        if (auto child = weak.lock()) children.push_back(std::move(child));
    return children;
}

std::shared_ptr<Ftp::CClientEx> CFileTransfer::GetClient() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Client;
}

plib::TString CFileTransfer::GetLogTitle() const
{
    return plib::TString(m_SourceEntry.cFileName) + plib::TString(L"->") + GetParentPath(m_TargetPath);
}

CFileTransfer::CTransferStatus CFileTransfer::GetStatus() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Status;
}

std::uint64_t CFileTransfer::GetBytesTransferred() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_BytesTransferred;
}

std::uint64_t CFileTransfer::GetSize() const
{
    plib::CReadLocalLock lock(m_Lock);
    return GetFindDataSize(m_SourceEntry);
}

WIN32_FIND_DATAW CFileTransfer::GetTargetEntry() const
{
    plib::CReadLocalLock lock(m_Lock);
    WIN32_FIND_DATAW entry = m_SourceEntry;
    entry.cFileName = m_TargetPath.ToStdWString();
    SetFindDataSize(entry, m_BytesTransferred);
    if (FileTimeToUInt64(m_StoredTime) != 0) entry.ftLastWriteTime = m_StoredTime;
    return entry;
}

std::vector<std::shared_ptr<CFileTransfer>> CFileTransfer::GetAncestors() const
{
    std::vector<std::shared_ptr<CFileTransfer>> ancestors;
    for (auto parent = GetParent(); parent; parent = parent->GetParent()) ancestors.push_back(parent);
    return ancestors;
}

bool CFileTransfer::HasAncestor(const std::shared_ptr<CFileTransfer>& job) const
{
    for (auto parent = GetParent(); parent; parent = parent->GetParent())
        if (parent == job) return true;
    return false;
}

std::shared_ptr<plib::CLogger> CFileTransfer::GetLogger() const
{
    if (auto client = GetClient()) return client->GetLoggerPtr();
    return plib::GetApplicationLogger();
}

// ---- Derived values ----

bool CFileTransfer::IsComplete()
{
    if (HasLostEntries() || IsScanUnfinished()) return false;
    // A folder's own step (making the folder) is only its part: it is complete once every entry
    // below it is, so that a failed entry keeps the folder unfinished in the window and the saved list.
    for (const auto& child : GetChildren())
        if (!child->IsComplete()) return false;
    plib::CWriteLocalLock lock(m_Lock);
    return UpdateCompleteLocked();
}

bool CFileTransfer::HasCompleteFlag() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Complete;
}

bool CFileTransfer::UpdateCompleteLocked()
{
    if (!m_Complete && IsDone(m_Status.result.code) && !m_Client) m_Complete = true;
    return m_Complete;
}

bool CFileTransfer::IsRunning() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Client != nullptr;
}

bool CFileTransfer::CanStart() const
{
    plib::CReadLocalLock lock(m_Lock);
    return !m_Complete && m_Status.state == CTransferStatus::kWaiting && !m_Client && !m_HeldElsewhere.load();
}

bool CFileTransfer::IsFinished(bool countFailures)
{
    if (IsFolder()) {
        for (const auto& child : GetChildren())
            if (!child->IsFinished(countFailures)) return false;
        return true;
    }
    if (IsComplete()) return true;
    return countFailures && !IsRunning() && !GetStatus().IsNotFailed();
}

double CFileTransfer::GetSpeed()
{
    if (IsFolder()) return m_SpeedMeter.GetStoredSpeed();
    return IsRunning() ? m_SpeedMeter.GetSpeed() : 0.0;
}

double CFileTransfer::GetProgress() const
{
    plib::CReadLocalLock lock(m_Lock);
    // A copy that is not proven shows what it wrote.
    if (IsDone(m_Status.result.code) && m_Status.proof == CTransferStatus::kProven) return 1.0;
    const auto size = static_cast<std::int64_t>(GetFindDataSize(m_SourceEntry));
    if (size == 0) return 0.0;
    const double progress = static_cast<double>(static_cast<std::int64_t>(m_BytesTransferred)) / static_cast<double>(size);
    return progress >= 1.0 ? 1.0 : progress;
}

std::uint32_t CFileTransfer::GetTimeRemaining()
{
    const double progress = GetProgress();
    const auto remaining = static_cast<std::int64_t>(static_cast<double>(GetSize()) * (1.0 - progress));
    const auto speed = static_cast<std::uint32_t>(static_cast<std::int64_t>(GetSpeed()));
    if (speed == 0) return 0;
    const std::int64_t seconds = remaining / static_cast<std::int64_t>(speed);
    if (seconds > 4000000) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(seconds);
}

// ---- Status changes ----

void CFileTransfer::Notify(bool added, bool raised)
{
    std::shared_ptr<IFileTransferWindow> window = GetWindow();
    std::shared_ptr<CFileTransfer> self = GetThisPtr();
    if (window && self) window->UpdateTransfer(self, added, raised);
}

void CFileTransfer::AddStatusMessage(const plib::TString& text)
{
    if (auto window = GetWindow()) window->AddStatusMessage(text);
}

void CFileTransfer::SetStatus(const ErrorCode& result)
{
    bool raised = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        if (m_Status.result.code == result.code) return;
        const CTransferStatus old = m_Status;
        m_Status.result = result;
        m_Status.proof = CTransferStatus::kProven;
        raised = m_Status < old;
    }
    Notify(false, raised);
}

void CFileTransfer::SetState(std::int32_t state)
{
    bool raised = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        if (m_Status.state == state) return;
        raised = state < m_Status.state;
        m_Status.state = state;
    }
    if (state == CTransferStatus::kWaiting) CTransferLimiter::Instance().MarkWaiting(GetThisPtr());
    Notify(false, raised);
}

// ---- Start, pause, release ----

void CFileTransfer::Start()
{
    // The claim: only a waiting job without a client starts, and it turns active under its lock. A
    // pause (a removal pauses too) withdraws the claim before it releases the client, so the client
    // made below is attached only while the claim still stands; a start that lost the race gives
    // back what it took and leaves the job as the pause left it.
    std::uint64_t claim = 0;
    bool raised = false;
    {
        plib::CReadLocalLock lock(m_Lock);
        if (m_Client || m_StartClaim != 0 || m_Complete || m_Status.state != CTransferStatus::kWaiting ||
            m_StoppedForClose.load())
            return;
    }
    // Nothing runs while another run of the client runs the row, nor once it has completed it.
    if (!TakeRowLock()) return;
    if (TakeCompletionElsewhere()) {
        ReleaseRowLockIfIdle();
        // As at the end of a run here: the next waiting row starts.
        CTransferLimiter::Instance().RemoveFinishedTransfers();
        CTransferLimiter::Instance().ScheduleTransfers();
        return;
    }
    bool startable = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        startable = !m_Client && m_StartClaim == 0 && !UpdateCompleteLocked() &&
                    m_Status.state == CTransferStatus::kWaiting && !m_StoppedForClose.load();
        if (startable) {
        CTransferStatus active;
        active.state = CTransferStatus::kActive;
        raised = active < m_Status;
        m_Status = active;
        claim = m_StartClaim = ++m_LastStartClaim;
        }
    }
    if (!startable) {
        ReleaseRowLockIfIdle();
        return;
    }
    m_RanHere = true;
    Notify(false, raised);

    std::shared_ptr<Ftp::CClientEx> client = CurrentFactory()(*m_Server);
    if (!client) {
        if (WithdrawStartClaim(claim)) SetStatus(Ftp::ComposedResult(L"No client for the server", Ftp::kError));
        ReleaseRowLockIfIdle();
        return;
    }
    client->SetHandler(GetThisWeakPtr());
    // A server that refuses while it restarts is away for a while, not gone: its refusals count
    // against the reconnection budget, each followed by the wrapper's pause, so that a short outage
    // does not fail the whole queue at once.
    client->SetRefusedConnectIsLoss(true);
    if (IsUpload()) client->SetSendBufferSize(static_cast<int>(ReadTransferOptions().SendBufferSize));
    m_RunPosted = false;
    // The slot is taken before the client is attached: a pause that releases the client at once
    // then never gives back a slot that was not taken yet.
    CTransferLimiter::Instance().ClientAttached(GetServerKey());
    bool attached = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        if (m_StartClaim == claim) {
            m_StartClaim = 0;
            m_Complete = false;
            m_Client = client;
            attached = true;
        }
    }
    if (!attached) {
        // Nothing was posted to it yet: dropping it ends its worker.
        client.reset();
        CTransferLimiter::Instance().ClientReleased(GetServerKey());
        ReleaseRowLockIfIdle();
        return;
    }

    if (IsFolder() && !IsUpload() && GetReplacingFolders().empty()) {
        // A local folder needs no connection: the job completes at once on this thread. One that
        // replaces a file asks the server for its entries first (RunSteps).
        Finish(ErrorCode());
    } else {
        // The log window watches this client while it exists; without one the job has no log item.
        if (const std::shared_ptr<ILogWindow> logWindow = GetLogWindow())
            logWindow->PostWatchClient(IsUpload() ? ELogWindowNode::Uploads : ELogWindowNode::Downloads,
                                       ServerTitle(*m_Server), GetLogTitle(), std::weak_ptr<Ftp::IClient>(client));
        AddStatusMessage(TrFormat(IsUpload() ? L"Starting upload of %s to %s" : L"Starting download of %s from %s",
                                  m_TargetPath, m_Server->Address));
        const plib::CInetAddress address = plib::ParseInetAddress(m_Server->Address, Ftp::GetDefaultPort(m_Server->Type));
        client->PostCall(&Ftp::IClient::Connect, address, m_Server->UserName, m_Server->Password);
    }
    Notify(false, false);
}

bool CFileTransfer::WithdrawStartClaim(std::uint64_t claim)
{
    plib::CWriteLocalLock lock(m_Lock);
    if (m_StartClaim == 0 || (claim != 0 && m_StartClaim != claim)) return false;
    m_StartClaim = 0;
    return true;
}

void CFileTransfer::ReleaseClient()
{
    std::shared_ptr<Ftp::CClientEx> client;
    {
        plib::CWriteLocalLock lock(m_Lock);
        client.swap(m_Client);
    }
    GiveBackClient(std::move(client));
}

void CFileTransfer::GiveBackClient(std::shared_ptr<Ftp::CClientEx> client)
{
    if (!client) return;
    client->Abort();
    client.reset();
    CTransferLimiter::Instance().ClientReleased(GetServerKey());
    ReleaseRowLockIfIdle();
}

bool CFileTransfer::TakeRowLock()
{
    bool busy = false;
    plib::TString why;
    const std::string key = CTransferRowLock::KeyOf(*this);
    const std::shared_ptr<IFileTransferWindow> window = GetWindow();
    {
        std::lock_guard<std::mutex> lock(m_RowLockMutex);
        m_RowLock.SetOwner(window.get());
        if (m_RowLock.TryTake(key, &busy, &why)) {
            m_HeldElsewhere = false;
            m_HeldElsewhereLogged = false;
            return true;
        }
    }
    if (!busy) {
        // Without its lock nobody could tell whether another run writes the same file: the row
        // fails with the reason (Resume tries again).
        const ErrorCode failed = Ftp::ComposedResult(L"The transfer does not run: its lock file %s cannot be made (%s)",
                                                     Ftp::kError, CTransferRowLock::PathOf(key), why);
        bool changed = false, raised = false;
        {
            plib::CWriteLocalLock lock(m_Lock);
            if (!m_Client && m_StartClaim == 0 && !m_Complete && m_Status.state == CTransferStatus::kWaiting) {
                const CTransferStatus old = m_Status;
                m_Status.state = CTransferStatus::kActive;
                m_Status.result = failed;
                m_Status.proof = CTransferStatus::kProven;
                raised = m_Status < old;
                changed = true;
            }
        }
        if (!changed) return false;
        AddStatusMessage(TrFormat(L"Transfer of %s : %s", plib::TString(m_SourceEntry.cFileName),
                                  AsClause(TrResultText(failed))));
        Notify(false, raised);
        return false;
    }
    // The row stays as it is (its record too): the window shows it as running elsewhere, or as
    // waiting for the row of its own window that writes the same file. Said once until the row runs
    // here, however often it tries again.
    const bool sameWindow = CTransferRowLock::IsHeldFor(key, window.get());
    m_WaitsInThisWindow = sameWindow;
    if (!sameWindow) m_SeenElsewhere = true;
    m_HeldElsewhere = true;
    if (!m_HeldElsewhereLogged.exchange(true))
        plib::GetApplicationLogger()->Write(
            2, plib::TString(L"The transfer of ") + plib::TString(m_SourceEntry.cFileName) +
                   (sameWindow ? L" waits for another transfer of this window to the same file: it is not started yet"
                               : L" runs in another window of the client: it is not started here"));
    Notify(false, false);
    return false;
}

bool CFileTransfer::TakeCompletionElsewhere()
{
    if (m_RecordId == 0) return false;
    const bool download = !IsUpload() && !IsFolder();
    const std::string target = m_TargetPath.ToUtf8();
    if (!m_SeenElsewhere.load()) {
        // Not held elsewhere: another run may have run the row while this one did not try (paused
        // here). A download asks when it finds a file at its target that it does not hold; an upload
        // that has not run here yet always, as nothing here sees the server's file: run again, it
        // would send the file once more over the one that run completed.
        struct stat info {};
        const bool upload = IsUpload() && !m_RanHere.load();
        if (!upload && (!download || m_LocalFile.GetIdentity() || ::lstat(target.c_str(), &info) != 0)) return false;
    }
    const std::optional<CTransferLocalFile::SCompletedRow> done = CTransferLocalFile::FindCompletedRow(m_RecordId);
    if (!done) return false;
    // A download's only while the file that run completed is the one at the target.
    if (download && (!done->File || !CTransferLocalFile::IsRecordedFileAt(target, *done->File))) return false;
    bool raised = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        if (m_Client || m_StartClaim != 0 || m_Complete || m_Status.state != CTransferStatus::kWaiting ||
            m_StoppedForClose.load())
            return false;
        const CTransferStatus old = m_Status;
        m_Status.state = CTransferStatus::kActive;
        m_Status.result = ErrorCode();
        m_Status.proof = done->Proof;
        m_BytesTransferred = done->Bytes;
        m_Complete = true;
        raised = m_Status < old;
    }
    if (download) m_LocalFile.TakeCompletedFile(*done->File);
    m_HeldElsewhere = false;
    plib::GetApplicationLogger()->Write(2, plib::TString(L"The transfer of ") + plib::TString(m_SourceEntry.cFileName) +
                                               L" was completed by another window of the client: it is complete here too");
    Notify(false, raised);
    return true;
}

void CFileTransfer::ReleaseRowLockIfIdle()
{
    std::lock_guard<std::mutex> lock(m_RowLockMutex);
    if (!m_RowLock.IsHeld() || m_RunsUnderWay.load() != 0) return;
    {
        plib::CReadLocalLock state(m_Lock);
        if (m_Client || m_StartClaim != 0) return;
    }
    m_RowLock.Release();
}

void CFileTransfer::RetryIfHeldElsewhere()
{
    if (!m_HeldElsewhere.exchange(false)) return;
    Notify(false, false);
    CTransferLimiter::Instance().MarkWaiting(GetThisPtr());
}

bool CFileTransfer::RecordRunOutcome(const std::shared_ptr<Ftp::CClientEx>& client, const ErrorCode& result, bool ended,
                                     bool proven)
{
    std::shared_ptr<Ftp::CClientEx> released;
    bool raised = false;
    bool completed = false;
    CTransferLocalFile::SCompletedRow listed;
    {
        plib::CWriteLocalLock lock(m_Lock);
        // A client other than the run's, or a start making one, belongs to a later run (a Resume
        // while this run was ending): the job's status is that run's to write.
        if ((m_Client && m_Client != client) || m_StartClaim != 0) return false;
        released.swap(m_Client);
        const bool done = ended || IsDone(result.code);
        // A copy that is not proven counts what its transfer reported written, never the size it
        // was meant to reach.
        if (done && proven) m_BytesTransferred = GetFindDataSize(m_SourceEntry);
        // With the result, so that nobody (the saved list) sees a complete job still in progress. A
        // folder whose entries are missing is never complete.
        if (ended && !m_EntriesLost) m_Complete = true;
        completed = ended && !m_EntriesLost;
        const CTransferStatus old = m_Status;
        // A folder whose entries are missing keeps their failure over its own step's success.
        m_Status.result = m_EntriesLost && done ? m_EntriesLostReason : result;
        m_Status.proof = IsDone(m_Status.result.code) && !proven
                             ? (IsUpload() ? CTransferStatus::kSentNotProven : CTransferStatus::kReceivedNotProven)
                             : CTransferStatus::kProven;
        raised = m_Status < old;
        listed.Proof = m_Status.proof;
        listed.Bytes = m_BytesTransferred;
    }
    if (completed) {
        // Listed before the row's lock goes (the run is still under way): another run that holds the
        // row and takes the lock next learns that it is done (TakeCompletionElsewhere).
        listed.RecordId = m_RecordId;
        if (!IsUpload() && !IsFolder()) listed.File = m_LocalFile.GetIdentity();
        CTransferLocalFile::NoteCompletedRow(listed, m_TargetPath);
    }
    GiveBackClient(std::move(released));
    Notify(false, raised);
    return true;
}

void CFileTransfer::StopForClose()
{
    m_StoppedForClose = true;
    WithdrawStartClaim(0);
    ReleaseClient();
    ReleaseRowLockIfIdle();
}

bool CFileTransfer::IsRunEnded() const { return m_RunsUnderWay.load() == 0; }

void CFileTransfer::Pause(bool resume, bool fromParent)
{
    const std::vector<std::shared_ptr<CFileTransfer>> children = GetChildren();
    if (IsComplete() && (children.empty() || IsDone(GetStatus().result.code))) return;
    if (resume && IsRunning()) return;
    // A row that another run runs is neither paused nor resumed here; Resume only tries its lock again.
    if (children.empty() && m_HeldElsewhere.load()) {
        if (resume) RetryIfHeldElsewhere();
        return;
    }
    m_SpeedMeter.SetSpeed(0);

    const std::int32_t state = resume ? CTransferStatus::kWaiting : CTransferStatus::kPaused;
    if (children.empty()) {
        // A start under way loses its claim first, so it cannot attach a client after the release.
        WithdrawStartClaim(0);
        const bool wasRunning = IsRunning();
        ReleaseClient();
        if (!(fromParent && !IsShownInWindow())) {
            SetState(state);
            if (wasRunning) CTransferLimiter::Instance().ScheduleTransfers();
        }
    } else {
        for (const auto& child : children) child->Pause(resume, true);
        if (IsShownInWindow()) Notify(false, false);
        if (!fromParent) CTransferLimiter::Instance().ScheduleTransfers();
    }
    {
        plib::CWriteLocalLock lock(m_Lock);
        m_Status.state = state;
    }
    if (resume) CTransferLimiter::Instance().MarkWaiting(GetThisPtr());
}

// ---- Worker side ----

plib::ETrustAnswer CFileTransfer::OnCertificateTrust(const plib::SCertificateQuestion& question)
{
    const std::shared_ptr<IFileTransferWindow> window = GetWindow();
    return window ? window->AskCertificateTrust(question) : plib::ETrustAnswer::Refuse;
}

plib::ETrustAnswer CFileTransfer::OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                                 const plib::TString& fingerprint)
{
    const std::shared_ptr<IFileTransferWindow> window = GetWindow();
    return window ? window->AskHostKeyTrust(host, port, algorithm, fingerprint) : plib::ETrustAnswer::Refuse;
}

void CFileTransfer::OnConnect(ErrorCode result, const plib::CInetAddress&, const plib::TString&, const plib::TString&)
{
    if (IsInRunOnThisThread(this)) {
        // A reconnection inside one of the job's calls: the call's step sees it in the client's
        // reconnection count when the call returns. The connect of a client started while an
        // earlier run still ends (a Resume right after a failure) comes on that client's own
        // worker and goes on.
        return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), 19);
    if (result.code == Ftp::kInProgress) return;
    std::shared_ptr<Ftp::CClientEx> client = GetClient();
    if (!client) {
        // Paused or removed while the connection was made: nothing runs.
        if (!m_StoppedForClose.load()) SetStatus(ErrorCode(plib::TString(), Ftp::kCancelled));
        return;
    }
    if (m_RunPosted.exchange(true)) return;
    // The job runs as the worker's next call, after Connect has returned: its calls are then calls of
    // their own (each with its own reconnection budget), not calls nested in the connect.
    std::weak_ptr<CFileTransfer> weak = GetThisWeakPtr();
    client->PostFunction([weak, result] {
        if (std::shared_ptr<CFileTransfer> self = weak.lock()) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), 19);
            self->Finish(result);
        }
    });
}

void CFileTransfer::Finish(ErrorCode result)
{
    FinishRun(result);
    // The run has ended: without a client (the run released it, or a pause did) the row is free.
    ReleaseRowLockIfIdle();
}

void CFileTransfer::FinishRun(ErrorCode result)
{
    // Held on this worker until the job has ended (the move's delete included): an OnConnect from a
    // reconnection inside one of the job's calls only records it.
    struct CRunMark {
        explicit CRunMark(CFileTransfer& job) : m_Job(job), m_Run{&job, t_Runs}
        {
            ++m_Job.m_RunsUnderWay;
            t_Runs = &m_Run;
        }
        ~CRunMark()
        {
            t_Runs = m_Run.outer;
            --m_Job.m_RunsUnderWay;
        }
        CFileTransfer& m_Job;
        SRunOnThread m_Run;
    } inRun(*this);
    m_CopyProven = false;
    m_SourceBefore.reset();
    m_SourceFileBefore = plib::FileIdentity();
    m_SourceBeforeFailure = ErrorCode();
    result = Run(result);

    std::shared_ptr<Ftp::CClientEx> client = GetClient();
    if (!client) {
        // Paused, removed or stopped for the close meanwhile. A transfer that still ended complete
        // is recorded as such; any other outcome of a stopped run is the stop's, and a job stopped
        // for the close keeps the state it had (an interrupted job comes back waiting).
        if (IsDone(result.code) || !m_StoppedForClose.load()) RecordRunOutcome(nullptr, result, false, IsFolder() || m_CopyProven);
        return;
    }
    const bool ended = IsDone(result.code) || result.code == Ftp::kInProgress;
    // A folder's own step (making the folder) is proven by the folder it made.
    bool proven = IsFolder() || m_CopyProven;
    if (IsDone(result.code) && m_Move && !IsFolder()) proven = DeleteMovedSource(client);
    // A failed job gives its connection and its running slot back as a finished one does, so that
    // failures never hold the queue; Resume starts it again (the client resumes its partial file).
    // The outcome is written in the same step as the client goes: from then on a Resume may start
    // a new run, and nothing of this one may land on that run's status.
    client->RequestStop(0);
    const bool recorded = RecordRunOutcome(client, result, ended, proven);
    m_SpeedMeter.SetSpeed(0);
    // (A working file still in use means the old file still stands at the target's name.)
    if (recorded && ended && m_Completion && GetWorkingPath().IsEmpty()) m_Completion(GetTargetEntry());
    CTransferLimiter::Instance().RemoveFinishedTransfers();
    CTransferLimiter::Instance().ScheduleTransfers();
}

ErrorCode CFileTransfer::Run(ErrorCode result)
{
    std::shared_ptr<Ftp::CClientEx> client = GetClient();
    if (!client) return ErrorCode(plib::TString(), Ftp::kCancelled);
    const plib::TString source(m_SourceEntry.cFileName);
    if (!IsErrorCodeSuccess(result)) {
        AddStatusMessage(TrFormat(L"Transfer of %s : could not connect to %s, %s", source, m_Server->Address,
                                  TrResultText(result)));
        return result;
    }
    try {
        if (!IsUpload()) {
            // Folders are made only below the folder the user chose; that one must be there.
            const std::vector<std::shared_ptr<CFileTransfer>> ancestors = GetAncestors();
            const plib::TString chosen = GetParentPath(ancestors.empty() ? m_TargetPath : ancestors.back()->GetTargetPath());
            if (!chosen.IsEmpty() && !plib::DirectoryExists(chosen))
                return Ftp::ComposedResult(L"Directory %s does not exist", Ftp::kPathNotFound, chosen);
            const ErrorCode link = FindLinkOnTheWayToTarget();
            if (!IsErrorCodeSuccess(link)) return link;
        }
        return RunSteps(client);
    } catch (const std::exception&) {
        return ErrorCode(plib::TString(), Ftp::kCancelled);
    }
}

ErrorCode CFileTransfer::RunSteps(const std::shared_ptr<Ftp::CClientEx>& client)
{
    const unsigned budget = static_cast<unsigned>(std::max(client->GetReconnectBudget(), 1));
    // The steps repeated after a reconnection in this run: a server that drops every transfer ends
    // the run at the budget. (A reconnection that waits out an outage makes several connections;
    // the wait is the client's budget, and it ends in one repeat.)
    unsigned repeats = 0;
    ErrorCode result;
    // Runs one client call; see EStep.
    auto step = [&](const std::function<ErrorCode()>& call) {
        const unsigned before = client->GetReconnectionCount();
        const unsigned cutBefore = client->GetCutCallCount();
        result = call();
        if (client->GetReconnectionCount() == before) return EStep::kDone;
        // A call that a reconnection ended (its loss is the result) or one that went on over the
        // new session: the session's set-up was lost with the old one, so the steps run again. A
        // reconnection that failed, or a loss after which the client gave up, ends the run.
        if (!IsErrorCodeSuccess(result) && client->GetCutCallCount() == cutBefore) return EStep::kEnd;
        if (++repeats >= budget) {
            // The loss as the client worded it (so that it reads in the user's language); the client
            // reported none of it, as it still reconnected.
            result = client->GetLastConnectionLoss();
            result.code = Ftp::kConnectionLost;
            AddStatusMessage(TrFormat(L"Transfer of %s : %s", plib::TString(m_SourceEntry.cFileName),
                                      AsClause(TrResultText(result))));
            return EStep::kEnd;
        }
        return EStep::kRepeat;
    };

    const plib::TString source(m_SourceEntry.cFileName);
    if (IsFolder()) {
        // The folder with its missing parents (an upload's on the server, a download's on the local
        // disk). A file that a folder of the chain replaces stays for the folder's first entry to
        // remove, when that entry's bytes come (see MakeRoomForDownload and the file steps below):
        // only a folder without entries frees the place itself, so that entries that all fail leave
        // the file where it was.
        for (;;) {
            EStep s = EStep::kDone;
            if (!GetReplacingFolders().empty()) {
                bool entries = false;
                s = step([&] { return FindSourceEntries(client, entries); });
                if (s == EStep::kEnd) return result;
                if (s == EStep::kRepeat) continue;
                if (!IsErrorCodeSuccess(result) || entries) return result;
            }
            s = step([&] { return RemoveFilesInPlaceOfFolders(client); });
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            if (!IsErrorCodeSuccess(result)) return result;
            if (!IsUpload()) return MakeLocalFolder(m_TargetPath);
            s = step([&] { return client->CreateDirectoryPath(m_TargetPath); });
            if (s != EStep::kRepeat) return result;
        }
    }

    const bool text = IsTextFileByExtension(m_SourceEntry);
    const int compression = IsUncompressibleByExtension(m_SourceEntry) ? 0 : 2;
    for (;;) {
        // The session's set-up; the answers count only when a reconnection met them.
        EStep s = step([&] { return client->SetTransferType(text); });
        if (s == EStep::kEnd) return result;
        if (s == EStep::kRepeat) continue;
        s = step([&] { return client->SetCompressionMode(compression); });
        if (s == EStep::kEnd) return result;
        if (s == EStep::kRepeat) continue;

        // An upload's replaced target goes first. A download's local file stays until the server
        // sends the new one (the client truncates it then; a refusal leaves it as it was), and so
        // does a file that a folder of its chain replaces (MakeRoomForDownload). An upload removes
        // such a file, and the file the user chose to replace, right before it stores its own, once
        // its source is known to be a file it can read: else its upload would fail.
        if (IsUpload() && (GetReplaceTarget() || !GetReplacingFolders().empty())) {
            const ErrorCode readable = Ftp::CheckUploadSource(source);
            if (!IsErrorCodeSuccess(readable)) return readable;
        }
        if (IsUpload()) {
            s = step([&] { return RemoveFilesInPlaceOfFolders(client); });
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            if (!IsErrorCodeSuccess(result)) return result;
        }
        if (IsUpload() && GetReplaceTarget()) {
            s = step([&] { return RemoveReplacedTarget(client); });
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            if (!IsErrorCodeSuccess(result)) return result;
            SetReplaceTarget(false);
        }

        // A move notes its source before the run's first copy of it: one that is not the same once
        // the copy has ended stays (DeleteMovedSource).
        if (m_Move && !m_SourceBefore && IsErrorCodeSuccess(m_SourceBeforeFailure)) {
            WIN32_FIND_DATAW before;
            s = step([&] { return LookAtSource(client, before, &m_SourceFileBefore); });
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            if (IsErrorCodeSuccess(result))
                m_SourceBefore = before;
            else
                m_SourceBeforeFailure = result;
        }

        if (IsUpload()) {
            s = step([&] { return client->CreateDirectoryPath(GetParentPath(m_TargetPath)); });
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            m_LastTransferReport = Ftp::kInProgress;
            m_ThrottledBytes = ~std::uint64_t(0);
            // A move's source goes only when the server's checksum of the whole file matches where
            // it offers one; a copy is measured by its size.
            client->SetChecksumUploads(m_Move);
            // A server file that its check shows not to be this file's start is kept: only the
            // answer "Yes" replaces one (its row removed it above), and the row fails saying so.
            client->SetUploadKeepsOtherFile(true);
            s = step([&] { return client->Upload(source, m_TargetPath, ~std::uint64_t(0)); });
        } else {
            // A file that the download replaces stays as it is until the new one is complete: the
            // server's bytes go to a working file of the job's own, which a repeat continues. A
            // download in place writes only the file it made or the one the user chose to continue.
            plib::TString local = m_TargetPath;
            bool madeWorking = false;
            // The owner holds the file it checked for this run's download, and lets it go after.
            struct CHoldScope {
                CTransferLocalFile& file;
                ~CHoldScope() { file.ReleaseHeldFile(); }
            } hold{m_LocalFile};
            if (GetReplaceTarget()) {
                // The working file is made beside the target: never through a link on the way.
                const ErrorCode link = FindLinkOnTheWayToTarget();
                if (!IsErrorCodeSuccess(link)) return link;
                // A folder that cannot be made fails the file with its reason (the working file's
                // creation would say only that the folder is missing). Any other download's folder
                // is made right before its file (MakeRoomForDownload), once a file that a folder of
                // its chain replaces has made way: that file stays until the entry's bytes come.
                if (!plib::CreateDirectoryRecursive(GetParentPath(m_TargetPath)))
                    return Ftp::LocalWriteFailure(static_cast<int>(::GetLastError()));
                const ErrorCode taken = m_LocalFile.TakeWorkingFile(local, madeWorking);
                if (!IsErrorCodeSuccess(taken)) return taken;
            } else {
                const ErrorCode checked = m_LocalFile.CheckTargetBeforeRun();
                if (!IsErrorCodeSuccess(checked)) {
                    AddStatusMessage(TrFormat(L"Transfer of %s : %s", source, AsClause(TrResultText(checked))));
                    return checked;
                }
            }
            client->SetResumeDownloads(true);
            const std::weak_ptr<CFileTransfer> weak = GetThisWeakPtr();
            client->SetLocalTargetPreparer([weak](const plib::TString& path) {
                const std::shared_ptr<CFileTransfer> self = weak.lock();
                return self ? self->MakeRoomForDownload(path) : ErrorCode(plib::TString(), Ftp::kCancelled);
            });
            // The client writes the very file the owner checked, never the name again.
            client->SetLocalFileHolder([weak](const plib::TString& path, bool create, int& fd) {
                fd = -1;
                const std::shared_ptr<CFileTransfer> self = weak.lock();
                return self ? self->m_LocalFile.HoldFor(path, create, fd) : ErrorCode(plib::TString(), Ftp::kCancelled);
            });
            // Where the server gives neither the file's size nor its checksum, the download is
            // measured by the size the listing showed.
            client->SetListedDownloadSize(GetSize());
            m_LastTransferReport = Ftp::kInProgress;
            m_ThrottledBytes = ~std::uint64_t(0);
            m_BytesArrived = false;
            m_RestartIntoWorking = false;
            // The part an earlier run of this job received is this job's own copy while its file is
            // as that run left it (a replacing download's working file included): a resume of it is
            // proven as the run's own would be.
            VouchForOwnPart(client, local);
            s = step([&] { return client->Download(local, source); });
            m_LocalFile.NoteCreatedTarget();
            KeepOwnPart(client, local);
            client->SetLocalTargetPreparer(nullptr);
            client->SetLocalFileHolder(nullptr);
            if (local != m_TargetPath && !IsDone(result.code) && madeWorking && !m_BytesArrived) {
                // Nothing arrived for the working file this run made: the folder is left as it was.
                struct stat info {};
                if (::lstat(local.ToUtf8().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
                    m_LocalFile.RemoveWorkingFile(local);
            }
            if (m_RestartIntoWorking.exchange(false) && s != EStep::kEnd) {
                // The file the user chose to continue is not the first part of the server's file: it
                // stays as it is, and the whole file comes to a working file that replaces it.
                SetReplaceTarget(true);
                continue;
            }
            if (s == EStep::kEnd) return result;
            if (s == EStep::kRepeat) continue;
            m_CopyProven = IsDone(result.code) && IsDone(m_LastTransferReport.load()) && client->IsLastTransferProven();
            if (!IsDone(result.code)) return result;
            // The bytes went to the file the owner checked: where another one stands at its name now
            // (the user moved it there while the server was sending), that one is kept and the row says so.
            const ErrorCode inPlace = m_LocalFile.CheckHeldFileInPlace();
            if (!IsErrorCodeSuccess(inPlace)) {
                m_CopyProven = false;
                result = inPlace;
                AddStatusMessage(TrFormat(L"Transfer of %s : %s", source, AsClause(TrResultText(result))));
                return result;
            }
            if (m_CopyProven && !text) {
                // The proof counts what this client wrote; the file must hold that and nothing else
                // (another program, or another run of the client, may have written to it as well).
                const std::uint64_t proven = client->GetDownloadedPart(local, source).extent;
                std::optional<std::uint64_t> length = m_LocalFile.GetHeldFileLength(local);
                struct stat info {};
                if (!length && ::lstat(local.ToUtf8().c_str(), &info) == 0)
                    length = static_cast<std::uint64_t>(info.st_size);
                if (proven != 0 && length && *length != proven) {
                    m_CopyProven = false;
                    result = Ftp::ComposedResult(
                        L"The local file %s holds %d bytes where the server's file has %d: something else wrote to it "
                        L"as well",
                        Ftp::kError, local, static_cast<unsigned long long>(*length),
                        static_cast<unsigned long long>(proven));
                    AddStatusMessage(TrFormat(L"Transfer of %s : %s", source, AsClause(TrResultText(result))));
                    return result;
                }
            }
            TakeTransferredFile(*client);
            SetDownloadedFileTime(local);
            if (local != m_TargetPath) {
                // Only in place of the file or folder the user answered "Yes" for.
                plib::TString kept;
                const ErrorCode placed = m_LocalFile.PutWorkingFileInPlace(local, kept);
                if (!kept.IsEmpty()) AddStatusMessage(kept);
                if (IsErrorCodeSuccess(placed)) SetReplaceTarget(false);
                if (!IsErrorCodeSuccess(placed)) {
                    m_CopyProven = false;
                    AddStatusMessage(TrFormat(L"Transfer of %s : %s", source, TrResultText(placed).ToLower()));
                    return placed;
                }
            }
            return result;
        }
        if (s == EStep::kEnd) return result;
        if (s == EStep::kRepeat) continue;
        m_CopyProven = IsDone(result.code) && IsDone(m_LastTransferReport.load()) && client->IsLastTransferProven();
        if (IsDone(result.code)) TakeTransferredFile(*client);
        return result;
    }
}

ErrorCode CFileTransfer::RemoveReplacedTarget(const std::shared_ptr<Ftp::CClientEx>& client)
{
    // Looked at before anything is sent: a folder of the file's name stays as it is (an upload
    // replaces only a file), and no delete of its path goes to the server, whose delete might take
    // an empty folder. The server's own refusal ("Is a directory", or only a failure status over
    // SFTP) would not say so either.
    WIN32_FIND_DATAW entry;
    std::vector<WIN32_FIND_DATAW> work;
    const ErrorCode found = client->GetFileInfo(m_TargetPath, entry, work);
    // A target that is not there any more is what the removal wanted.
    if (found.code == Ftp::kFileNotFound || found.code == Ftp::kPathNotFound) return ErrorCode();
    if (IsErrorCodeSuccess(found) && IsDirectoryEntry(entry)) return ServerFolderKept();
    ErrorCode deleted = client->DeleteFile(m_TargetPath);
    if (IsErrorCodeSuccess(deleted)) return deleted;
    const ErrorCode after = client->GetFileInfo(m_TargetPath, entry, work);
    if (after.code == Ftp::kFileNotFound || after.code == Ftp::kPathNotFound) return ErrorCode();
    if (IsErrorCodeSuccess(after) && IsDirectoryEntry(entry)) return ServerFolderKept();
    return deleted;
}

ErrorCode CFileTransfer::ServerFolderKept() const
{
    return Ftp::ComposedResult(L"The server holds a folder at %s, which an upload does not replace: remove the "
                               L"folder on the server first",
                               Ftp::kError, m_TargetPath);
}

std::vector<std::shared_ptr<CFileTransfer>> CFileTransfer::GetReplacingFolders() const
{
    std::vector<std::shared_ptr<CFileTransfer>> folders;
    if (IsFolder() && GetReplaceTarget())
        if (std::shared_ptr<CFileTransfer> self = GetThisPtr()) folders.push_back(std::move(self));
    for (auto parent = GetParent(); parent; parent = parent->GetParent())
        if (parent->IsFolder() && parent->GetReplaceTarget()) folders.push_back(parent);
    // The outermost folder first: a file in its place would hide the inner ones.
    std::reverse(folders.begin(), folders.end());
    return folders;
}

ErrorCode CFileTransfer::RemoveFilesInPlaceOfFolders(const std::shared_ptr<Ftp::CClientEx>& client)
{
    for (const std::shared_ptr<CFileTransfer>& folder : GetReplacingFolders()) {
        const plib::TString path = folder->GetTargetPath();
        if (IsUpload()) {
            // Only a file goes: a folder there is the replacement that another job already made.
            WIN32_FIND_DATAW entry;
            std::vector<WIN32_FIND_DATAW> work;
            ErrorCode found = client->GetFileInfo(path, entry, work);
            const bool gone = found.code == Ftp::kFileNotFound || found.code == Ftp::kPathNotFound;
            if (!gone && !IsErrorCodeSuccess(found)) return found;
            if (!gone && !IsDirectoryEntry(entry)) {
                ErrorCode deleted = client->DeleteFile(path);
                if (!IsErrorCodeSuccess(deleted)) {
                    found = client->GetFileInfo(path, entry, work);
                    const bool freed = found.code == Ftp::kFileNotFound || found.code == Ftp::kPathNotFound ||
                                       (IsErrorCodeSuccess(found) && IsDirectoryEntry(entry));
                    if (!freed) return deleted;
                }
            }
        } else {
            // Only the file the user answered "Yes" for, never a folder (one that a job beside this
            // one has just made); another file put at the name since is kept, and the entry fails.
            const ErrorCode removed = folder->m_LocalFile.RemoveReplacedFile();
            if (!IsErrorCodeSuccess(removed)) return removed;
        }
        // The place is free: the saved list no longer asks any job to free it.
        folder->SetReplaceTarget(false);
    }
    return ErrorCode();
}

ErrorCode CFileTransfer::FindLinkOnTheWayToTarget() const
{
    const std::vector<std::shared_ptr<CFileTransfer>> ancestors = GetAncestors();
    const plib::TString chosen = GetParentPath(ancestors.empty() ? m_TargetPath : ancestors.back()->GetTargetPath());
    if (chosen.IsEmpty() || m_TargetPath.Find(chosen) != 0) return ErrorCode();
    const std::string path = m_TargetPath.ToUtf8();
    for (std::size_t end = chosen.ToUtf8().size(); end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/') continue;
        const std::string name = path.substr(0, end);
        struct stat info {};
        if (name.empty() || name.back() == '/') continue;
        if (::lstat(name.c_str(), &info) != 0) break;  // made by the download, below the last that is there
        if (S_ISLNK(info.st_mode))
            return Ftp::ComposedResult(L"A link stands at %s: a download never writes through it", Ftp::kError,
                                       plib::TString::FromUtf8(name));
    }
    return ErrorCode();
}

ErrorCode CFileTransfer::MakeRoomForDownload(const plib::TString& local)
{
    // Looked at again right before the file is made: a folder swapped for a link since the run began.
    const ErrorCode link = FindLinkOnTheWayToTarget();
    if (!IsErrorCodeSuccess(link)) return link;
    // The client creates or empties the file right after: only one the job made, or a new one.
    bool toWorking = false;
    const ErrorCode allowed = m_LocalFile.BeforeCreate(local, toWorking);
    if (toWorking) m_RestartIntoWorking = true;
    if (!IsErrorCodeSuccess(allowed)) return allowed;
    const ErrorCode cleared = RemoveFilesInPlaceOfFolders(nullptr);
    if (!IsErrorCodeSuccess(cleared)) return cleared;
    // A folder that cannot be made fails the file with its reason.
    if (!plib::CreateDirectoryRecursive(GetParentPath(m_TargetPath)))
        return Ftp::LocalWriteFailure(static_cast<int>(::GetLastError()));
    return ErrorCode();
}

ErrorCode CFileTransfer::MakeLocalFolder(const plib::TString& path)
{
    if (plib::CreateDirectoryRecursive(path)) return ErrorCode();
    const DWORD error = ::GetLastError();
    if (plib::DirectoryExists(path)) return ErrorCode();
    return ErrorCode(GetErrorText(error), Ftp::kError);
}

ErrorCode CFileTransfer::FindSourceEntries(const std::shared_ptr<Ftp::CClientEx>& client, bool& found)
{
    found = false;
    const plib::TString source(m_SourceEntry.cFileName);
    if (!IsUpload()) {
        std::vector<WIN32_FIND_DATAW> entries;
        const ErrorCode listed = client->ListFiles(source, entries);
        found = !entries.empty();
        return listed;
    }
    DIR* folder = ::opendir(source.ToUtf8().c_str());
    if (!folder) return ErrorCode(GetErrorText(static_cast<DWORD>(errno)), Ftp::kError);
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    const int error = errno;
    ::closedir(folder);
    if (!found && error != 0) return ErrorCode(GetErrorText(static_cast<DWORD>(error)), Ftp::kError);
    return ErrorCode();
}

void CFileTransfer::KeepOwnPart(const std::shared_ptr<Ftp::CClientEx>& client, const plib::TString& local)
{
    const Ftp::SDownloadedPart downloaded = client->GetDownloadedPart(local, plib::TString(m_SourceEntry.cFileName));
    std::optional<SOwnPart> part = downloaded.extent != 0 ? SOwnPart::StateOf(local) : std::nullopt;
    // A file shorter than the extent (cut back to a part) is the client's whole; the first bytes
    // that nothing checked stay named, so that a later run says how many were there before.
    if (part) {
        part->part.extent = std::min<std::uint64_t>(downloaded.extent, static_cast<std::uint64_t>(part->size));
        part->part.unchecked = std::min(downloaded.unchecked, part->part.extent);
    }
    plib::CWriteLocalLock lock(m_Lock);
    m_OwnPart = part ? std::make_unique<SOwnPart>(*part) : nullptr;
}

void CFileTransfer::VouchForOwnPart(const std::shared_ptr<Ftp::CClientEx>& client, const plib::TString& local)
{
    SOwnPart kept;
    {
        plib::CReadLocalLock lock(m_Lock);
        if (!m_OwnPart) return;
        kept = *m_OwnPart;
    }
    const std::optional<SOwnPart> now = SOwnPart::StateOf(local);
    if (!now || !now->IsSameFile(kept)) {
        GetLogger()->Write(3, plib::TString(L"The local file ") + local +
                                  L" changed since an earlier run of this transfer received its part: that part is "
                                  L"not taken as proven");
        return;
    }
    client->VouchForDownloadedPart(local, plib::TString(m_SourceEntry.cFileName), kept.part);
}

void CFileTransfer::TakeTransferredFile(const Ftp::IClient& client)
{
    const Ftp::STransferredFile server = client.GetTransferredFile();
    if (!server.timeNotCarried.IsEmpty())
        AddStatusMessage(TrFormat(L"Transfer of %s : the modification time was not carried over, %s",
                                  plib::TString(m_SourceEntry.cFileName), AsClause(server.timeNotCarried)));
    plib::CWriteLocalLock lock(m_Lock);
    if (IsUpload()) {
        m_StoredTime = server.time;
        return;
    }
    if (server.size) SetFindDataSize(m_SourceEntry, *server.size);
    if (FileTimeToUInt64(server.time) != 0) m_SourceEntry.ftLastWriteTime = server.time;
}

void CFileTransfer::SetDownloadedFileTime(const plib::TString& path)
{
    if (FileTimeToUInt64(m_SourceEntry.ftLastWriteTime) == 0) return;  // the listing gave no time
    GetLogger()->Write(0, plib::TString(L"Setting file time for ") + path);
    // On the file the download wrote (its held descriptor), never on another one at its name.
    if (!m_LocalFile.SetFileTime(path, FileTimeToTimespec(m_SourceEntry.ftLastWriteTime)))
        GetLogger()->Write(4, plib::TString(L"Error setting file time: ") + GetErrorText(static_cast<DWORD>(errno)));
}

bool CFileTransfer::DeleteMovedSource(const std::shared_ptr<Ftp::CClientEx>& client)
{
    const plib::TString source(m_SourceEntry.cFileName);
    const bool stopping = client->GetStopEvent().Wait(0) || GetClient() != client;
    if (!m_CopyProven || stopping) {
        AddStatusMessage(TrFormat(L"Transfer of %s : the source is kept, the copy was not confirmed complete", source));
        return m_CopyProven;
    }
    // The source is looked at again: it goes only while it is the file that was copied.
    WIN32_FIND_DATAW now;
    const unsigned looking = client->GetReconnectionCount();
    plib::FileIdentity file;
    ErrorCode looked = LookAtSource(client, now, &file);
    if (client->GetReconnectionCount() != looking) looked = client->GetLastConnectionLoss();
    const bool gone = looked.code == Ftp::kFileNotFound || looked.code == Ftp::kPathNotFound;
    if (!gone && (!IsErrorCodeSuccess(looked) || !m_SourceBefore)) {
        AddStatusMessage(TrFormat(L"Transfer of %s : the source is kept, it could not be looked at again, %s", source,
                                  TrResultText(m_SourceBefore ? looked : m_SourceBeforeFailure)));
        return false;
    }
    const auto time = [](const WIN32_FIND_DATAW& entry) { return FileTimeToUInt64(entry.ftLastWriteTime); };
    const bool same = !gone && GetFindDataSize(now) == GetFindDataSize(*m_SourceBefore) &&
                      (time(now) == 0 || time(*m_SourceBefore) == 0 || time(now) == time(*m_SourceBefore)) &&
                      (!IsUpload() || (file.Device == m_SourceFileBefore.Device && file.Inode == m_SourceFileBefore.Inode));
    if (!same) {
        AddStatusMessage(TrFormat(L"Transfer of %s : the source is kept, it changed while it was copied", source));
        return false;
    }
    if (IsUpload()) {
        // Only below the folder the user chose, never through a link.
        const std::vector<std::shared_ptr<CFileTransfer>> ancestors = GetAncestors();
        const std::string top =
            ancestors.empty() ? std::string() : plib::TString(ancestors.back()->GetSourceEntry().cFileName).ToUtf8();
        if (const int error = UnlinkBelow(top, source.ToUtf8()); error != 0)
            AddStatusMessage(TrFormat(L"Transfer of %s : could not delete the source, %s", source,
                                      GetErrorText(static_cast<DWORD>(error))));
        else if (m_SourceDeleted)
            m_SourceDeleted(m_SourceEntry);
        return true;
    }
    const unsigned before = client->GetReconnectionCount();
    ErrorCode deleted = client->DeleteFile(source);
    if (client->GetReconnectionCount() != before)
        AddStatusMessage(TrFormat(
            L"Transfer of %s : the connection was lost while the source was deleted; the source may be kept", source));
    else if (!IsErrorCodeSuccess(deleted))
        AddStatusMessage(TrFormat(L"Transfer of %s : could not delete the source, %s", source, TrResultText(deleted)));
    else if (m_SourceDeleted)
        m_SourceDeleted(m_SourceEntry);
    return true;
}

ErrorCode CFileTransfer::LookAtSource(const std::shared_ptr<Ftp::CClientEx>& client, WIN32_FIND_DATAW& entry,
                                      plib::FileIdentity* file) const
{
    const plib::TString source(m_SourceEntry.cFileName);
    if (!IsUpload()) return client->GetFileState(source, entry);
    struct stat info {};
    if (::stat(source.ToUtf8().c_str(), &info) != 0) {
        const int error = errno;
        return ErrorCode(GetErrorText(static_cast<DWORD>(error)),
                         error == ENOENT || error == ENOTDIR ? Ftp::kFileNotFound : Ftp::kError);
    }
    entry = plib::MakeFindData(source, info);
    if (file) *file = plib::FileIdentity{info.st_dev, info.st_ino};
    return ErrorCode();
}

void CFileTransfer::OnTransfer(ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t bytesDone,
                               std::uint64_t)
{
    // The target file this run made is there now: it is known by its identity from here on.
    m_LocalFile.NoteCreatedTarget();
    std::uint64_t moved = 0;
    if (bytesDone != 0 && bytesDone != ~std::uint64_t(0)) {
        {
            plib::CWriteLocalLock lock(m_Lock);
            m_BytesTransferred = bytesDone;
        }
        m_SpeedMeter.AddSample(bytesDone);
        m_BytesArrived = true;
        // A transfer call's first report gives where it starts (a resumed one past 0).
        if (m_ThrottledBytes != ~std::uint64_t(0) && bytesDone > m_ThrottledBytes) moved = bytesDone - m_ThrottledBytes;
        m_ThrottledBytes = bytesDone;
    }
    m_LastTransferReport = result.code;
    // A report that finds the client released comes from a run that a pause or a removal is
    // stopping (the release drops the client before it aborts it): its bytes are booked, but it
    // never sleeps, as nothing would end that sleep before the whole credit it booked had passed.
    std::shared_ptr<Ftp::CClientEx> client = GetClient();
    const plib::TString source(m_SourceEntry.cFileName);
    if (result.code != Ftp::kInProgress) {
        // The end of a copy that nothing proved says so, as its row does (the client knows its proof
        // by the time it reports the end); a reason of the client's own says why.
        plib::TString said = TrResultText(result);
        if (IsDone(result.code) && !Ftp::IsComposedText(result) && client && !client->IsLastTransferProven())
            said = Tr(IsUpload() ? L"Sent, not proven" : L"Received, not proven");
        AddStatusMessage(TrFormat(L"Transfer of %s : %s", source, AsClause(said)));
    }

    static const plib::CEvent released = [] {
        plib::CEvent set;
        set.Set();
        return set;
    }();
    CTransferLimiter::Instance().ThrottleSpeed(client ? client->GetStopEvent() : released, moved);

    const DWORD now = GetTickCount();
    if (now - m_LastDisplayTime.load() > 1000 && GetSpeed() != 0 && GetWindow()) {
        Notify(false, false);
        m_LastDisplayTime = now;
        // The target pane shows the file growing at its name; a download that replaces a file writes
        // its working file meanwhile, and the old file at the name stays as it is on disk until the
        // end of the run puts the new one in its place.
        if (m_Completion && (IsDone(result.code) || result.code == Ftp::kInProgress) && GetWorkingPath().IsEmpty())
            m_Completion(GetTargetEntry());
    }
}

// ---- Folder totals ----

void CFileTransfer::SetFolderTotals(const CTransferStatus& status, double speed, std::uint64_t size, std::uint64_t bytes)
{
    {
        plib::CWriteLocalLock lock(m_Lock);
        m_Status = status;
        SetFindDataSize(m_SourceEntry, size);
        m_BytesTransferred = bytes;
    }
    m_SpeedMeter.SetSpeed(speed);
}

// ---- Entries lost from a saved list ----

namespace {

ErrorCode LostFromTheSavedList()
{
    return Ftp::ComposedResult(L"Entries of this folder were lost from the saved list", Ftp::kError);
}

}  // namespace

CFileTransfer::CTransferStatus CFileTransfer::GetLostEntriesStatus() const
{
    CTransferStatus status;
    status.state = CTransferStatus::kActive;
    plib::CReadLocalLock lock(m_Lock);
    status.result = m_EntriesLost ? m_EntriesLostReason : LostFromTheSavedList();
    return status;
}

void CFileTransfer::MarkEntriesLost() { MarkEntriesLost(LostFromTheSavedList()); }

void CFileTransfer::MarkEntriesLost(const ErrorCode& reason)
{
    {
        plib::CWriteLocalLock lock(m_Lock);
        m_EntriesLost = true;
        m_EntriesLostReason = reason;
        m_Complete = false;
        m_Status.state = CTransferStatus::kActive;
        m_Status.result = reason;
    }
    Notify(false, true);
}

void CFileTransfer::ClearEntriesLost()
{
    bool again = false;
    {
        plib::CWriteLocalLock lock(m_Lock);
        if (!m_EntriesLost) return;
        m_EntriesLost = false;
        m_EntriesLostReason = ErrorCode();
        m_SavedEntries.reset();
        m_Complete = false;
        again = !m_Client && m_StartClaim == 0;
        m_Status.state = again ? CTransferStatus::kWaiting : CTransferStatus::kActive;
        m_Status.result = ErrorCode(plib::TString(), Ftp::kInProgress);
    }
    Notify(false, false);
    if (again) {
        CTransferLimiter::Instance().MarkWaiting(GetThisPtr());
        CTransferLimiter::Instance().ScheduleTransfers();
    }
}

void CFileTransfer::SetScanUnfinished(bool unfinished)
{
    m_ScanUnfinished = unfinished;
    Notify(false, false);
}

std::optional<std::uint32_t> CFileTransfer::GetSavedEntryCount() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_SavedEntries;
}

bool CFileTransfer::HasLostEntries() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_EntriesLost;
}

// ---- The saved record ----

// What a job's record says, taken under its lock (the server apart: it is never changed in place).
struct CFileTransfer::SRecordValues {
    plib::TString target, fileName;
    std::uint32_t sizeLow = 0, sizeHigh = 0, attributes = 0;
    std::uint64_t lastWrite = 0;
    std::int32_t direction = 0, state = 0;
    Ftp::ErrorCode result;
    std::uint64_t bytes = 0;
    bool complete = false, replace = false, lost = false, notProven = false;
    plib::TString working;
    std::string localFile;  // the identity of the local file the job writes (CTransferLocalFile)
    std::string replaced;   // what a replacing download replaces (CTransferLocalFile::NoteReplacedEntry)
};

CFileTransfer::SRecordValues CFileTransfer::TakeRecordValues()
{
    SRecordValues v;
    // Taken before the lock: the entries are asked under their own locks.
    bool childrenComplete = true;
    for (const auto& child : GetChildren()) childrenComplete = childrenComplete && child->IsComplete();
    plib::CReadLocalLock lock(m_Lock);
    v.target = m_TargetPath;
    v.fileName = plib::TString(m_SourceEntry.cFileName);
    v.sizeLow = m_SourceEntry.nFileSizeLow;
    v.sizeHigh = m_SourceEntry.nFileSizeHigh;
    v.attributes = m_SourceEntry.dwFileAttributes;
    v.lastWrite = FileTimeToUInt64(m_SourceEntry.ftLastWriteTime);
    v.direction = m_Direction;
    v.state = m_Status.state;
    v.result = m_Status.result;
    v.bytes = m_BytesTransferred;
    v.lost = m_EntriesLost;
    v.complete = childrenComplete && !v.lost && (m_Complete || (IsDone(m_Status.result.code) && !m_Client));
    v.replace = m_ReplaceTarget;
    v.working = m_LocalFile.GetWorkingPath();
    v.localFile = m_LocalFile.DescribeIdentity();
    if (v.replace && v.direction == 0) v.replaced = m_LocalFile.DescribeReplacedEntry();
    v.notProven = IsDone(m_Status.result.code) && m_Status.proof != CTransferStatus::kProven;
    // Entries the scan had not found yet are not in the list: the folder is neither complete nor
    // run unasked when the list is read back.
    if (m_ScanUnfinished.load()) {
        v.lost = true;
        v.complete = false;
        v.state = CTransferStatus::kPaused;
    }
    return v;
}

std::uint64_t CFileTransfer::GetRecordFingerprint()
{
    const SRecordValues v = TakeRecordValues();
    // FNV-1a over the values, each ended so that no two lists of values read alike.
    std::uint64_t digest = 0xcbf29ce484222325ull;
    const auto add = [&digest](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            digest ^= bytes[i];
            digest *= 0x100000001b3ull;
        }
        digest ^= 0xff;
        digest *= 0x100000001b3ull;
    };
    const auto text = [&add](const plib::TString& value) {
        const std::string utf8 = value.ToUtf8();
        add(utf8.data(), utf8.size());
    };
    text(v.target);
    text(v.fileName);
    for (const std::uint32_t value : {v.sizeLow, v.sizeHigh, v.attributes}) add(&value, sizeof value);
    add(&v.lastWrite, sizeof v.lastWrite);
    for (const std::int32_t value : {v.direction, v.state, static_cast<std::int32_t>(v.result.code)}) add(&value, sizeof value);
    text(v.result.text);
    add(&v.bytes, sizeof v.bytes);
    for (const bool value : {v.complete, v.replace, v.lost, v.notProven}) add(&value, sizeof value);
    text(v.working);
    text(plib::TString::FromUtf8(v.localFile));
    text(plib::TString::FromUtf8(v.replaced));
    return digest == 0 ? 1 : digest;
}

void CFileTransfer::Serialize(plib::CFastXmlArchive& archive, const std::int32_t* parentIndexToWrite,
                              const std::uint32_t* entriesToWrite)
{
    // Taken under the lock for writing; read into locals and stored under the lock for reading.
    SRecordValues v;
    CRegisteredFtpServer server;
    std::uint32_t parentIndex = 0;
    if (archive.IsWriting()) {
        v = TakeRecordValues();
        server = *m_Server;
        parentIndex = static_cast<std::uint32_t>(parentIndexToWrite ? *parentIndexToWrite : ParentTransferIndex);
    }
    plib::TString& target = v.target;
    plib::TString& fileName = v.fileName;
    std::uint32_t &sizeLow = v.sizeLow, &sizeHigh = v.sizeHigh, &attributes = v.attributes;
    std::uint64_t& lastWrite = v.lastWrite;
    std::int32_t &direction = v.direction, &state = v.state;
    Ftp::ErrorCode& result = v.result;
    std::uint64_t& bytes = v.bytes;
    bool &complete = v.complete, &replace = v.replace, &lost = v.lost, &notProven = v.notProven;
    plib::TString& working = v.working;

    archive.Serialize(L"TargetFileName", target);
    archive.SerializeObject(L"RemoteServer", server,
                            [](plib::CFastXmlArchive& a, CRegisteredFtpServer& s) { SerializeServerRecord(a, s); });
    archive.Serialize(L"FileData_FileName", fileName);
    archive.Serialize(L"FileData_FileSizeLow", sizeLow);
    archive.Serialize(L"FileData_FileSizeHigh", sizeHigh);
    archive.Serialize(L"FileData_Attributes", attributes);
    // The time the listing gave, which a download gives its file also after a restart (as the
    // listing held it: UTC, or an FTP server's printed time); none where the listing gave none.
    if (lastWrite != 0 || archive.IsReading()) archive.Serialize(L"FileData_LastWriteTime", lastWrite);
    archive.Serialize(L"Direction", direction);
    // Read as text: a state or a parent position that is missing or no whole number is told apart
    // from the values a record can hold.
    std::optional<std::uint32_t> stateRead, parentRead;
    if (archive.IsWriting()) {
        archive.Serialize(L"TransferStatus", state);
    } else if (plib::TString text; archive.Read(L"TransferStatus", text)) {
        stateRead = ReadRecordNumber(text);
    }
    archive.SerializeObject(L"ErrorCode", result);
    archive.Serialize(L"BytesTransferred", bytes);
    if (archive.IsWriting()) {
        archive.Serialize(L"ParentTransferIndex", parentIndex);
    } else if (plib::TString text; archive.Read(L"ParentTransferIndex", text)) {
        parentRead = ReadRecordNumber(text);
    }
    archive.Serialize(L"IsComplete", complete);
    archive.Serialize(L"ReplaceTarget", replace);
    if (!working.IsEmpty() || archive.IsReading()) archive.Serialize(L"WorkingFile", working);
    if (lost || archive.IsReading()) archive.Serialize(L"EntriesLost", lost);
    if (notProven || archive.IsReading()) archive.Serialize(L"NotProven", notProven);
    // The local file the job writes, by identity: a working name or a target is taken again only
    // while the very file recorded stands there.
    plib::TString localFile = plib::TString::FromUtf8(v.localFile);
    bool localFileRead = false;
    if (v.direction == 0 && archive.IsWriting() && !(v.attributes & FILE_ATTRIBUTE_DIRECTORY))
        archive.Serialize(L"LocalFile", localFile);
    else if (archive.IsReading())
        localFileRead = archive.Serialize(L"LocalFile", localFile);
    // What a replacing download replaces, by identity: only that file or folder goes.
    plib::TString replaced = plib::TString::FromUtf8(v.replaced);
    bool replacedRead = false;
    if (archive.IsWriting() && !v.replaced.empty())
        archive.Serialize(L"ReplacedEntry", replaced);
    else if (archive.IsReading())
        replacedRead = archive.Serialize(L"ReplacedEntry", replaced);
    std::optional<std::uint32_t> entriesRead;
    if (archive.IsWriting()) {
        if (entriesToWrite && IsFolder()) {
            std::uint32_t entries = *entriesToWrite;
            archive.Serialize(L"UnfinishedEntries", entries);
        }
        char id[24];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(m_RecordId));
        archive.Write(plib::TString::FromUtf8(id), L"Id");
        return;
    }
    if (plib::TString text; archive.Read(L"UnfinishedEntries", text)) entriesRead = ReadRecordNumber(text);
    // A record without a key of its own (an older version's) gets one from its reader.
    std::uint64_t recordId = 0;
    if (plib::TString text; archive.Read(L"Id", text)) {
        const std::string hex = text.ToUtf8();
        if (hex.size() == 16 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            recordId = std::stoull(hex, nullptr, 16);
    }

    plib::CWriteLocalLock lock(m_Lock);
    m_RecordId = recordId;
    m_TargetPath = target;
    m_Server = std::make_shared<const CRegisteredFtpServer>(std::move(server));
    // The whole path comes back (no 259-character cut: a cut path would name another file).
    m_SourceEntry = WIN32_FIND_DATAW();
    m_SourceEntry.cFileName = fileName.ToStdWString();
    m_SourceEntry.nFileSizeLow = sizeLow;
    m_SourceEntry.nFileSizeHigh = sizeHigh;
    m_SourceEntry.dwFileAttributes = attributes;
    m_SourceEntry.ftLastWriteTime = UInt64ToFileTime(lastWrite);
    m_Direction = direction;
    // A record that names no state of its own is not run unasked: it comes back paused (a complete
    // one in the state complete jobs are saved with).
    if (stateRead && *stateRead <= static_cast<std::uint32_t>(CTransferStatus::kActive))
        m_Status.state = static_cast<std::int32_t>(*stateRead);
    else
        m_Status.state = complete ? CTransferStatus::kActive : CTransferStatus::kPaused;
    m_Status.result = result;
    m_Status.proof = notProven && IsDone(result.code)
                         ? (direction != 0 ? CTransferStatus::kSentNotProven : CTransferStatus::kReceivedNotProven)
                         : CTransferStatus::kProven;
    m_BytesTransferred = bytes;
    ParentTransferIndex = parentRead ? static_cast<std::int32_t>(*parentRead) : kParentIndexUnread;
    m_Complete = complete && !lost;
    m_ReplaceTarget = replace;
    // Only a name the job gives its target's working file, with the identity of the file made there:
    // anything else a record names is not ours.
    m_LocalFile.SetTarget(target);
    m_LocalFile.Restore(replace && direction == 0 ? working : plib::TString(), localFile.ToUtf8());
    // A record of an older version names no file: it continued whatever stood at its target, which
    // is taken as the part it chose (its first bytes are still checked, and never emptied).
    if (!localFileRead && direction == 0) m_LocalFile.NoteChosenPart();
    // A replacing record of an older version names no entry: what stands at the target is taken as
    // the one its answer was given for.
    if (replace && direction == 0) {
        if (replacedRead)
            m_LocalFile.RestoreReplacedEntry(replaced.ToUtf8());
        else
            m_LocalFile.NoteReplacedEntry();
    }
    m_EntriesLost = lost;
    m_SavedEntries = entriesRead;
    // The failure written with the mark says why; a record without one lost them with the list.
    const bool failed = result.code != Ftp::kInProgress && !IsDone(result.code) && result.code != Ftp::kCancelled;
    m_EntriesLostReason = lost && failed ? result : (lost ? LostFromTheSavedList() : ErrorCode());
}
