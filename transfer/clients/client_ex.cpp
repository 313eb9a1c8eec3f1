// The reconnecting client wrapper and the client clean-up thread.
#include "transfer/clients/client_ex.h"

#include <cstdlib>
#include <optional>

#include "base/logger.h"
#include "base/ssl_socket.h"
#include "base/thread_pool.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfer/local_ftp_client.h"

namespace Ftp {
namespace {

// Carries the inner client's reports to the wrapper's handler. A "Connection lost" report is held back
// while the wrapper may still reconnect (its attempts-left counter is not 0).
class CClientExHandler : public IClientHandler
{
public:
    CClientExHandler(std::weak_ptr<IClientHandler> outer, const std::atomic<int>* attemptsLeft)
        : m_Outer(std::move(outer)), m_AttemptsLeft(attemptsLeft)
    {
    }

    void OnConnect(ErrorCode r, const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override
    {
        if (auto h = Target(r)) h->OnConnect(r, a, u, p);
    }
    void OnListFiles(ErrorCode r, const plib::TString& path, const std::vector<WIN32_FIND_DATAW>& e) override
    {
        if (auto h = Target(r)) h->OnListFiles(r, path, e);
    }
    void OnTransfer(ErrorCode r, bool up, const plib::TString& a, const plib::TString& b, std::uint64_t done,
                    std::uint64_t total) override
    {
        if (auto h = Target(r)) h->OnTransfer(r, up, a, b, done, total);
    }
    void OnCreateDirectory(ErrorCode r, const plib::TString& path) override
    {
        if (auto h = Target(r)) h->OnCreateDirectory(r, path);
    }
    void OnRemoveDirectory(ErrorCode r, const plib::TString& path) override
    {
        if (auto h = Target(r)) h->OnRemoveDirectory(r, path);
    }
    void OnDeleteFile(ErrorCode r, const plib::TString& path) override
    {
        if (auto h = Target(r)) h->OnDeleteFile(r, path);
    }
    void OnRename(ErrorCode r, const plib::TString& from, const plib::TString& to) override
    {
        if (auto h = Target(r)) h->OnRename(r, from, to);
    }
    void OnCommand(ErrorCode r, const plib::TString& command) override
    {
        if (auto h = Target(r)) h->OnCommand(r, command);
    }
    // The trust question goes to the wrapper's handler; without one the answer is the default refusal.
    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        if (auto h = m_Outer.lock()) return h->OnCertificateTrust(question);
        return IClientHandler::OnCertificateTrust(question);
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        if (auto h = m_Outer.lock()) return h->OnHostKeyTrust(host, port, algorithm, fingerprint);
        return IClientHandler::OnHostKeyTrust(host, port, algorithm, fingerprint);
    }

private:
    std::shared_ptr<IClientHandler> Target(const ErrorCode& result) const
    {
        if (result.code == kConnectionLost && m_AttemptsLeft && m_AttemptsLeft->load() != 0) return nullptr;
        return m_Outer.lock();
    }

    std::weak_ptr<IClientHandler> m_Outer;
    const std::atomic<int>* m_AttemptsLeft;
};

// The handler of an aborted client: its reports go nowhere.
class CAborter : public IClientHandler
{
};

std::shared_ptr<IClientHandler> Aborter()
{
    static std::shared_ptr<IClientHandler> aborter = std::make_shared<CAborter>();
    return aborter;
}

}  // namespace

CClientEx::CClientEx(const CRegisteredFtpServer& server, std::shared_ptr<IClient> inner)
    : m_Inner(std::move(inner)), m_Server(server)
{
    MakeFirstOwner(this, &CClientEx::ReleaseToCleanupThread);
}

std::shared_ptr<CClientEx> CClientEx::CreateClientEx(const CRegisteredFtpServer& server, std::shared_ptr<IClient> inner)
{
    CClientEx* client = new CClientEx(server, std::move(inner));
    std::shared_ptr<CClientEx> owner = client->TakeFirstOwner();
    // Until an owner installs its handler, the inner client's reports go nowhere but through us.
    client->SetHandler(std::weak_ptr<IClientHandler>());
    return owner;
}

CClientEx::~CClientEx()
{
    StopBeforeDestruction(60000);
    m_HandlerSlot.Reset();
}

void CClientEx::ReleaseToCleanupThread(CClientEx* client)
{
    client->Abort();
    CClientsCleanupThread::Instance().Push(client);
}

bool CClientEx::StopSignalled() const { return GetStopEvent().Wait(0); }

bool CClientEx::RequestStop(DWORD milliseconds)
{
    bool stopped = plib::CThread::RequestStop(milliseconds);
    if (std::shared_ptr<IClient> inner = m_Inner.Get()) stopped = inner->RequestStop(milliseconds) && stopped;
    return stopped;
}

CRegisteredFtpServer CClientEx::GetServer() const
{
    std::lock_guard<std::mutex> lock(m_ServerLock);
    return m_Server;
}

void CClientEx::SetCredentials(const plib::TString& userName, const plib::TString& password)
{
    std::lock_guard<std::mutex> lock(m_ServerLock);
    m_Server.UserName = userName;
    m_Server.Password = password;
}

void CClientEx::SetServer(const CRegisteredFtpServer& server)
{
    bool renew = false;
    {
        std::lock_guard<std::mutex> lock(m_ServerLock);
        renew = server.Type != m_Server.Type || server.Address != m_Server.Address ||
                server.UserName != m_Server.UserName || server.Password != m_Server.Password ||
                server.DataConnectionMode != m_Server.DataConnectionMode;
        m_Server = server;
    }
    SetReplyTimeout(server.Timeout * 1000);
    m_Inner.Get()->SetReplyTimeout(server.Timeout * 1000);
    if (renew) m_RenewPending = true;
}

void CClientEx::RenewIfPending()
{
    if (!m_RenewPending.exchange(false)) return;
    // The live connection was made with settings that no longer hold: it goes with the wrapper
    // DetachConnection makes for it (released here, to the clean-up thread), and a client made for
    // the new record takes its place; its log goes where the old one's went.
    const std::shared_ptr<plib::ILogEntryWriter> writer = GetLogger()->GetWriter();
    DetachConnection();
    if (writer) GetLogger()->SetWriter(writer);
}

ErrorCode CClientEx::ConnectInner(IClient& inner)
{
    const CRegisteredFtpServer server = GetServer();
    inner.SetRefusedConnectIsLoss(GetRefusedConnectIsLoss());
    // A record without a port connects to its type's default port, never to port 0.
    return inner.Connect(plib::ParseInetAddress(server.Address, GetDefaultPort(server.Type)), server.UserName,
                         server.Password);
}

void CClientEx::ConnectIfPending()
{
    RenewIfPending();
    if (!m_ConnectPending.exchange(false)) return;
    std::shared_ptr<IClient> inner = m_Inner.Get();
    std::shared_ptr<IClientHandler> saved = m_HandlerSlot.Get();
    inner->SetHandler(std::weak_ptr<IClientHandler>());
    ConnectInner(*inner);
    inner->SetHandler(saved);
}

ErrorCode CClientEx::CallWithReconnect(const std::function<ErrorCode(IClient&)>& operation, int maxRuns,
                                        bool reconnectionAnswers)
{
    ErrorCode result(plib::TString(), kConnectionLost);
    // The loss after which a reconnection worked: the operation was not done, whatever the
    // reconnection gave.
    std::optional<ErrorCode> cutBy;
    ConnectIfPending();
    std::shared_ptr<IClient> inner = m_Inner.Get();
    // A call that the handler makes while we reconnect (a repeat from OnConnect) runs on the same
    // thread and shares the budget of the call that reconnects. Any other call has a budget of its
    // own (one made from the OnConnect of a first connection included).
    const DWORD me = GetCurrentThreadId();
    if (m_ReconnectingThread.load() != me) {
        // A repeat that the handler posts after a reconnection comes as a call of its own; it gets
        // what the losses in a row left of the budget, so a server that drops the same request every
        // time ends the chain at the budget. A budget below one still runs the operation once, so
        // that its result reaches the handler.
        m_AttemptsLeft = std::max(m_ReconnectBudget.load() - m_LossesInARow.load(), 1);
    }
    m_AttemptsLeft = std::min(m_AttemptsLeft.load(), maxRuns);
    // The last of the connections that could not be made, once the budget is spent on them: the
    // call ends with its reason (a refusal, say), not with the dead connection's.
    std::optional<ErrorCode> unreached;
    // A nested call finding the budget used up still runs its operation once, without reconnecting.
    bool mayRun = true;
    while (mayRun && result.code == kConnectionLost && !StopSignalled()) {
        if (m_AttemptsLeft > 0) --m_AttemptsLeft;
        result = operation(*inner);
        // The losses in a row: a run that ends in a loss while the budget lasts adds one; the
        // final loss reaches the handler, and the next request starts afresh.
        if (result.code != kConnectionLost || m_AttemptsLeft == 0) {
            m_LossesInARow = 0;
            break;
        }
        ++m_LossesInARow;
        if (StopSignalled()) break;
        {
            std::lock_guard<std::mutex> lock(m_LossLock);
            m_LastLoss = result;
        }
        const ErrorCode lost = result;
        // The run that lost the connection connects again at once; each run of the budget that is
        // left connects again after the pause that follows a failed connection. The operation is
        // not run over a connection that could not be made: it could not succeed, and its run
        // would cut the wait for the server short by a pause. Only once the budget is spent does
        // it run over it once more, without a run of its own, so that its end reaches the handler
        // as its own report (the connections' losses are hidden from it while runs are left).
        ErrorCode reconnected = lost;
        for (bool first = true;; first = false) {
            ++m_ReconnectionCount;
            const DWORD outer = m_ReconnectingThread.exchange(me);
            reconnected = ConnectInner(*inner);
            m_ReconnectingThread = outer;
            if (reconnected.code != kConnectionLost || StopSignalled()) break;
            if (!first && m_AttemptsLeft > 0) --m_AttemptsLeft;
            if (m_AttemptsLeft == 0) break;
            ++m_LossesInARow;
            GetStopEvent().Wait(m_ReconnectPause);
            if (StopSignalled()) break;
        }
        if (IsErrorCodeSuccess(reconnected)) cutBy = lost;
        else cutBy.reset();
        result = reconnected;
        // The budget spent on refused or failed connections: the last run reports the operation's end.
        mayRun = reconnected.code == kConnectionLost && m_AttemptsLeft == 0;
        if (mayRun) unreached = reconnected;
    }
    if (unreached && result.code == kConnectionLost) result = *unreached;
    if (StopSignalled()) return ErrorCode(plib::TString(), kCancelled);
    // Away: the budget was spent on connections that could not be made. Any other end of a call
    // (a run or a connection that the server answered) shows it there.
    m_ServerAway = unreached && result.code == kConnectionLost;
    if (cutBy && IsErrorCodeSuccess(result) && !reconnectionAnswers) {
        // The connection is back, but the operation's own result was lost with the old one: its
        // caller gets the loss (the handler has had the reconnection's OnConnect, by which it
        // repeats its request), never the reconnection's "Complete" with whatever the cut call
        // left in its output.
        ++m_CutCalls;
        result = *cutBy;
    }
    return result;
}

ErrorCode CClientEx::GetLastConnectionLoss() const
{
    std::lock_guard<std::mutex> lock(m_LossLock);
    return m_LastLoss;
}

ErrorCode CClientEx::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    // This call makes the connection: a client due for new settings is made first, and no lazy
    // connection runs before this one.
    RenewIfPending();
    m_ConnectPending = false;
    // A reconnection that works is this call's answer.
    return CallWithReconnect(
        [&](IClient& inner) {
            inner.SetSendBufferSize(GetSendBufferSize());
            inner.SetRefusedConnectIsLoss(GetRefusedConnectIsLoss());
            return inner.Connect(server, userName, password);
        },
        INT_MAX, true);
}

ErrorCode CClientEx::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    // The request after an unanswered one is the last: the server is most likely still building the
    // reply it was first asked for, and each further request would have it start over alongside.
    // A session dropped after such a listing is new when connected again: its request has the
    // whole budget.
    const std::shared_ptr<IClient> inner = m_Inner.Get();
    const int maxRuns = !m_ConnectPending && IsListingUnanswered(folderPath) ? 1 : INT_MAX;
    const unsigned cutBefore = m_CutCalls.load();
    ErrorCode result = CallWithReconnect([&](IClient& client) { return client.ListFiles(folderPath, entries); }, maxRuns);
    // A call that a working reconnection ended has a live session: nothing to close.
    const bool reconnected = m_CutCalls.load() != cutBefore;
    if (reconnected) entries.clear();   // what the cut listing left is no picture of the folder
    if (result.code == kConnectionLost && !reconnected && !StopSignalled() && IsListingUnanswered(folderPath) &&
        m_Inner.Get() == inner) {
        // Given up on while the server may still be building the listing: a server that answers in
        // order would let every later command time out behind it on this session. It is closed; the
        // next operation connects first.
        inner->AbortOperation();
        m_ConnectPending = true;
    }
    return result;
}

ErrorCode CClientEx::ListFilesAgainAfterCut(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries,
                                            bool waitWhileAway)
{
    // The server was away when an earlier listing of the walk spent its budget: this one is made
    // once the server answers again, however long that takes (each run of the budget that finds
    // it still away is followed by another).
    const bool wait = waitWhileAway && m_ServerAway.load();
    for (;;) {
        const unsigned cutBefore = m_CutCalls.load();
        const ErrorCode result = ListFiles(folderPath, entries);
        if (StopSignalled()) return result;
        // Asked again: a listing that a working reconnection cut, and one made while waiting for
        // the server that found it still away.
        if (result.code == kConnectionLost && (m_CutCalls.load() != cutBefore || (wait && m_ServerAway.load())))
            continue;
        // Ends: done, refused, or the loss after which the budget was spent.
        return result;
    }
}

bool CClientEx::IsListingUnanswered(const plib::TString& folderPath) const
{
    return m_Inner.Get()->IsListingUnanswered(folderPath);
}

ErrorCode CClientEx::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset)
{
    return CallWithReconnect([&](IClient& inner) {
        inner.SetChecksumUploads(GetChecksumUploads());
        inner.SetUploadKeepsOtherFile(GetUploadKeepsOtherFile());
        return inner.Upload(localPath, remotePath, startOffset);
    });
}

ErrorCode CClientEx::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return CallWithReconnect([&](IClient& inner) {
        inner.SetResumeDownloads(GetResumeDownloads());
        inner.SetLocalTargetPreparer(GetLocalTargetPreparer());
        inner.SetLocalFileHolder(GetLocalFileHolder());
        inner.SetListedDownloadSize(GetListedDownloadSize());
        return inner.Download(localPath, remotePath);
    });
}

bool CClientEx::IsLastTransferProven() const { return m_Inner.Get()->IsLastTransferProven(); }

void CClientEx::VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                       const SDownloadedPart& part)
{
    m_Inner.Get()->VouchForDownloadedPart(localPath, remotePath, part);
}

SDownloadedPart CClientEx::GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const
{
    return m_Inner.Get()->GetDownloadedPart(localPath, remotePath);
}

STransferredFile CClientEx::GetTransferredFile() const { return m_Inner.Get()->GetTransferredFile(); }

ErrorCode CClientEx::CreateDirectory(const plib::TString& path)
{
    return CallWithReconnect([&](IClient& inner) { return inner.CreateDirectory(path); });
}

ErrorCode CClientEx::RemoveDirectory(const plib::TString& path)
{
    return CallWithReconnect([&](IClient& inner) { return inner.RemoveDirectory(path); });
}

ErrorCode CClientEx::DeleteFile(const plib::TString& path)
{
    return CallWithReconnect([&](IClient& inner) { return inner.DeleteFile(path); });
}

ErrorCode CClientEx::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    return CallWithReconnect([&](IClient& inner) { return inner.Rename(oldPath, newPath); });
}

ErrorCode CClientEx::SetTransferType(bool textMode)
{
    return CallWithReconnect([&](IClient& inner) { return inner.SetTransferType(textMode); });
}

ErrorCode CClientEx::ExecuteCommand(const plib::TString& command)
{
    return CallWithReconnect([&](IClient& inner) { return inner.ExecuteCommand(command); });
}

ErrorCode CClientEx::GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry)
{
    const unsigned cutBefore = m_CutCalls.load();
    const ErrorCode result = CallWithReconnect([&](IClient& inner) { return inner.GetFileState(path, entry); });
    if (m_CutCalls.load() != cutBefore) entry = WIN32_FIND_DATAW{};
    return result;
}

ErrorCode CClientEx::CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                       bool& notStart)
{
    const unsigned cutBefore = m_CutCalls.load();
    const ErrorCode result =
        CallWithReconnect([&](IClient& inner) { return inner.CompareServerPart(localPath, remotePath, text, notStart); });
    if (m_CutCalls.load() != cutBefore) notStart = false;
    return result;
}

ErrorCode CClientEx::GetCurrentDirectory(plib::TString& path) { return m_Inner.Get()->GetCurrentDirectory(path); }

ErrorCode CClientEx::RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath)
{
    return CallWithReconnect([&](IClient& inner) { return inner.RenameReplacing(oldPath, newPath); });
}

ErrorCode CClientEx::LookUpEntry(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList)
{
    entry = WIN32_FIND_DATAW{};
    const unsigned cutBefore = m_CutCalls.load();
    const ErrorCode result = CallWithReconnect([&](IClient& inner) { return inner.LookUpEntry(path, entry, workList); });
    if (m_CutCalls.load() != cutBefore) {
        entry = WIN32_FIND_DATAW{};
        workList.clear();
    }
    return result;
}

std::weak_ptr<IClientHandler> CClientEx::GetHandler() const { return m_Inner.Get()->GetHandler(); }

void CClientEx::SetHandler(const std::weak_ptr<IClientHandler>& handler)
{
    std::shared_ptr<IClientHandler> installed;
    {
        std::shared_ptr<IClientHandler> given = handler.lock();
        if (given && dynamic_cast<CClientExHandler*>(given.get())) installed = given;
        else if (given && given == Aborter()) installed = given;
        else {
            installed = std::make_shared<CClientExHandler>(handler, &m_AttemptsLeft);
            m_OwnerHandler.Set(handler);
        }
        m_HandlerSlot.Set(installed);
    }
    m_Inner.Get()->SetHandler(installed);
}

std::shared_ptr<IClientHandler> CClientEx::GetRefusalHandler() { return m_OwnerHandler.Lock(); }

plib::CLogger* CClientEx::GetLogger() { return m_Inner.Get()->GetLogger(); }

std::shared_ptr<plib::CLogger> CClientEx::GetLoggerPtr() { return m_Inner.Get()->GetLoggerPtr(); }

ErrorCode CClientEx::SetCompressionMode(int mode)
{
    if (!std::dynamic_pointer_cast<CFtpClient>(m_Inner.Get())) return ErrorCode(plib::TString(), kComplete);
    return CallWithReconnect([&](IClient& inner) {
        auto* ftp = dynamic_cast<CFtpClient*>(&inner);
        return ftp ? ftp->SetCompressionMode(mode) : ErrorCode(plib::TString(), kComplete);
    });
}

bool CClientEx::IsLocal() const { return std::dynamic_pointer_cast<CLocalFtpClient>(m_Inner.Get()) != nullptr; }

void CClientEx::Abort()
{
    std::shared_ptr<IClient> inner = m_Inner.Get();
    plib::CThread::RequestStop(0);
    inner->RequestStop(0);
    SetHandler(Aborter());
    inner->AbortOperation();
}

std::shared_ptr<CClientEx> CClientEx::DetachConnection()
{
    // A fresh inner client of the same kind takes the live one's place; the new wrapper gets the
    // live one. Made before the swap, so that nothing is half done when it fails.
    const CRegisteredFtpServer server = GetServer();
    std::shared_ptr<IClient> fresh = CreateInnerClientForServer(server);
    std::shared_ptr<IClient> live = m_Inner.Get();
    std::shared_ptr<CClientEx> detached = CreateClientEx(server, live);
    detached->SetReconnectBudget(m_ReconnectBudget);
    detached->SetReconnectPause(m_ReconnectPause);
    detached->SetSendBufferSize(GetSendBufferSize());
    detached->SetRefusedConnectIsLoss(GetRefusedConnectIsLoss());
    m_Inner.Set(fresh);
    // Our forwarding handler moves to the fresh client. (The live client's own handler was replaced
    // when the new wrapper was made, so it is taken from our slot, not from the live client.)
    SetHandler(m_HandlerSlot.Get());
    detached->SetHandler(std::weak_ptr<IClientHandler>());
    // A connection still pending goes with the live client; its first operation makes it, on its
    // own worker thread, never here.
    detached->m_ConnectPending = m_ConnectPending.exchange(true);
    return detached;
}

// ---- Clean-up thread ----

CClientsCleanupThread::CClientsCleanupThread()
{
    m_Idle.Set();
    Start();
}

namespace {

CClientsCleanupThread* g_CleanupThread = nullptr;

// The process ends: a wrapper released just before (a pane closed as the program returns from main)
// would otherwise be destroyed while the exit tears down what its session's close still uses.
void FinishReleasedClientsAtExit()
{
    // A task of the pool that still runs may hold a wrapper that it releases when it ends.
    plib::ShutdownThreadPoolWorkers();
    if (g_CleanupThread && !g_CleanupThread->WaitUntilIdle(CClientsCleanupThread::kExitWaitMs))
        plib::GetApplicationLogger()->Write(
            4, plib::TString(L"Released connections were still closing when the program ended"));
}

}  // namespace

CClientsCleanupThread& CClientsCleanupThread::Instance()
{
    // Made once, and under no lock: the making waits for the TLS library's initialisation, which a
    // worker's first TLS connection may be running at this moment, and that initialisation takes
    // the global critical section (a thread-exit hook is registered through a singleton).
    static CClientsCleanupThread* const made = [] {
        // The TLS library's own exit handler is made first, so that the wait runs before it.
        plib::InitialiseTlsLibrary();
        g_CleanupThread = new CClientsCleanupThread();
        std::atexit(&FinishReleasedClientsAtExit);
        return g_CleanupThread;
    }();
    return *made;
}

void CClientsCleanupThread::Push(CClientEx* client)
{
    plib::CWriteLocalLock lock(m_Lock);
    m_Queue.push_back(client);
    m_Idle.Reset();
    m_QueueEvent.Set();
}

bool CClientsCleanupThread::WaitUntilIdle(DWORD milliseconds) const { return m_Idle.Wait(milliseconds); }

bool CClientsCleanupThread::Pop(CClientEx*& client)
{
    plib::CWriteLocalLock lock(m_Lock);
    if (m_Queue.empty()) return false;
    client = m_Queue.front();
    m_Queue.pop_front();
    if (m_Queue.empty()) m_QueueEvent.Reset();
    return true;
}

std::size_t CClientsCleanupThread::Pending() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Queue.size();
}

DWORD CClientsCleanupThread::Run()
{
    plib::CEvent stop = GetStopEvent();
    for (;;) {
        if (stop.Wait(0) && !m_QueueEvent.Wait(0)) return 0;
        plib::WaitForAnyEvent({stop, m_QueueEvent}, 1000);
        CClientEx* client = nullptr;
        while (Pop(client)) delete client;
        plib::CWriteLocalLock lock(m_Lock);
        if (m_Queue.empty()) m_Idle.Set();
    }
}

}  // namespace Ftp
