// Ftp::CClientEx: the reconnecting wrapper that every holder of a client holds.
//
// The wrapper is itself an Ftp::IClient with its own worker thread; it runs each operation of its
// inner client (FTP, FTP over TLS, SFTP or local) directly on that thread and adds:
//  - reconnection: an operation ending with code 7 "Connection lost" makes the wrapper reconnect with
//    the address and credentials of its saved-server record, within the reconnect budget. A successful
//    reconnection ends the operation; the failed operation is not run again - the handler learns of
//    the reconnection through OnConnect and repeats its own request. The caller gets the loss that
//    cut its call (code 7 with its text; a listing's or look-up's output emptied), never the
//    reconnection's "Complete" with what the cut call left: a caller without a
//    repeating handler sees a failure of its operation, and one that repeats by itself tells this
//    loss from a final one by GetCutCallCount. Connect alone is answered by a reconnection that
//    works. A failed reconnection is followed by a pause (5000 ms; a stop ends it with 5) and
//    another reconnection while the budget lasts: the run that lost the connection reconnects at
//    once, and each later run of the budget is a pause and a reconnection (the operation is never
//    run over a connection that could not be made), so a budget of 5 waits about 20 s for a
//    server that is away. Once the budget is spent with the server still away, the operation runs
//    over the dead connection once more, for its end to reach the handler. One budget serves an operation and every call
//    that the handler makes from inside it (a repeat from OnConnect during a reconnection): such a
//    nested call does not refill it, so a server that drops every transfer ends the chain at the
//    budget. Nor does a repeat that the handler posts as a call of its own: a call starts with the
//    budget less the runs lost in a row before it, so a request that times out at every repeat
//    (a listing the server is too slow to start) ends with its "Connection lost" after at most the
//    budget's runs, counted over all repeats. A listing that the server left unanswered (its reply
//    had not begun within the reply time-out: IsListingUnanswered) is the exception: its next
//    request runs once, without a reconnection after it, since every request costs such a server
//    the whole listing again. A listing that ends so drops its session, which the server may still
//    be busy with: the next operation connects afresh first (as after DetachConnection) and has the
//    whole budget. "Connection lost" reports are hidden from the handler while another
//    reconnection may follow;
//  - lazy connection after DetachConnection, made by the next operation (on the worker thread);
//  - Abort, which wakes the inner client's blocking waits so that a running operation ends at once
//    with "Cancelled";
//  - deferred destruction: the last owner's release aborts the wrapper and hands it to the
//    process-wide clean-up thread, so no owner's thread waits for a client's threads to end. The
//    process's end waits for that thread (up to 10 s) to destroy what was released before it, so that
//    no session is closed while the process tears itself down.
#pragma once

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>

#include "base/this_weak_ptr.h"
#include "transfer/ftp_client_interface.h"
#include "transfer/registered_server.h"

namespace Ftp {

class CClientEx : public IClient, public plib::CThisWeakPtr<CClientEx>
{
public:
    // Wraps `inner` for the record; the returned pointer's deleter hands the wrapper to the clean-up
    // thread. Does not connect.
    static std::shared_ptr<CClientEx> CreateClientEx(const CRegisteredFtpServer& server, std::shared_ptr<IClient> inner);

    ~CClientEx() override;

    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) override;
    // ListFiles for a caller that walks a tree on its own thread and repeats by itself: a listing
    // that a working reconnection cut is asked again over the new session. The repeats share the
    // budget (the runs lost in a row count over all of them), so with a refused connection taken as
    // a loss (SetRefusedConnectIsLoss) an outage shorter than the budget and its pauses costs no
    // folder, and a longer one ends with the last loss. With `waitWhileAway`, a listing that starts
    // while the server is away (an earlier call spent its budget on connections that could not be
    // made, and no call has reached it since) waits for it without a bound, one run of the budget
    // after another, and is made once it answers: a walk that goes on after a folder failed so
    // lists every later folder once the server is back. Abort (or a stop) ends the wait with
    // "Cancelled". Returns the last listing's result; `entries` hold only what a listing that was
    // not cut delivered. Blocks like ListFiles; never posted.
    ErrorCode ListFilesAgainAfterCut(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries,
                                     bool waitWhileAway = false);
    // With the wrapper's SetChecksumUploads and SetUploadKeepsOtherFile passed on to the inner client.
    ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) override;
    // With the wrapper's SetResumeDownloads, SetLocalTargetPreparer, SetLocalFileHolder and
    // SetListedDownloadSize passed on to the inner client.
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    // The inner client's: the copy a repeat after a reconnection continues is the same client's.
    bool IsLastTransferProven() const override;
    void VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                const SDownloadedPart& part) override;
    SDownloadedPart GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const override;
    STransferredFile GetTransferredFile() const override;
    ErrorCode CreateDirectory(const plib::TString& path) override;
    ErrorCode RemoveDirectory(const plib::TString& path) override;
    ErrorCode DeleteFile(const plib::TString& path) override;
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    // The inner client's, each by the reconnection rules.
    ErrorCode RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode LookUpEntry(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList) override;
    ErrorCode SetTransferType(bool textMode) override;
    ErrorCode ExecuteCommand(const plib::TString& command) override;
    ErrorCode GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry) override;
    // The inner client's by the reconnection rules; a call that a reconnection ended tells nothing
    // (`notStart` false, the loss returned).
    ErrorCode CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                bool& notStart) override;
    // The inner client's, directly: no lazy connection, no reconnection.
    ErrorCode GetCurrentDirectory(plib::TString& path) override;
    // The handler installed on the inner client (the wrapper's forwarding handler).
    std::weak_ptr<IClientHandler> GetHandler() const override;
    void SetHandler(const std::weak_ptr<IClientHandler>& handler) override;
    // The inner client's logger (the session log); after DetachConnection the fresh inner client's.
    plib::CLogger* GetLogger() override;
    std::shared_ptr<plib::CLogger> GetLoggerPtr() override;
    // MODE Z for an FTP inner client (through the reconnection rules); "Complete" at once otherwise.
    ErrorCode SetCompressionMode(int mode);
    // Stops the wrapper's worker and the inner client's, each within `milliseconds`.
    bool RequestStop(DWORD milliseconds) override;

    // True when the inner client is the local file system. Any thread.
    bool IsLocal() const;
    // Cancels the running operation: stop requests for the wrapper and the inner client, the inner
    // client's blocking waits woken, its reports dropped from then on. Never waits. Any thread.
    void Abort();
    // A new wrapper that owns the live connection, with this one's budget, pause and refusal rule;
    // this wrapper connects a fresh inner client at its next operation. Any thread; never connects on the caller's thread: a new wrapper whose
    // connection was still pending connects at its own first operation, on its worker. An operation
    // of this wrapper that runs meanwhile finishes on the client it started with.
    std::shared_ptr<CClientEx> DetachConnection();

    void SetReconnectBudget(int runs) { m_ReconnectBudget = runs; }
    int GetReconnectBudget() const { return m_ReconnectBudget; }
    // The pause after a failed reconnection (5000 ms); tests shorten it.
    void SetReconnectPause(DWORD milliseconds) { m_ReconnectPause = milliseconds; }
    // How many reconnections this wrapper has started since it was made: it only grows. A caller
    // that reads it before and after an operation knows whether a reconnection met its call. Any
    // thread.
    unsigned GetReconnectionCount() const { return m_ReconnectionCount.load(); }
    // How many calls a working reconnection has ended: each returned the loss that cut it (code 7)
    // with the connection live again, so that its request may be made anew. It only grows. A
    // caller that reads it before and after its call tells such a loss from one after which the
    // wrapper gave up. Any thread.
    unsigned GetCutCallCount() const { return m_CutCalls.load(); }
    // The result (code 7 and its text) of the last operation that a reconnection followed; code 0
    // with an empty text before the first. Any thread.
    ErrorCode GetLastConnectionLoss() const;
    // The inner client's (FTP only; never for the other clients). Any thread.
    bool IsListingUnanswered(const plib::TString& folderPath) const override;
    std::shared_ptr<IClient> GetInnerClient() const { return m_Inner.Get(); }
    // A copy of the record the wrapper reconnects with (its credentials as SetCredentials left them).
    CRegisteredFtpServer GetServer() const;
    // New credentials for every later connection of this wrapper: reconnections, the lazy connection
    // after DetachConnection, and the wrappers DetachConnection makes from now on. A connection
    // already running keeps the ones it started with. Any thread.
    void SetCredentials(const plib::TString& userName, const plib::TString& password);
    // A new record for the wrapper (the server's saved settings after the user changed them). Its
    // reply time-out holds from the next reply the live connection waits for; a record whose type,
    // address, credentials or data connection mode differ from the wrapper's makes the next
    // operation connect afresh with a client made for it (the live connection goes to the clean-up
    // thread then, on the worker thread, never here). An operation that runs meanwhile finishes
    // with the settings it started with. Any thread; never blocks on the network.
    void SetServer(const CRegisteredFtpServer& server);

protected:
    // Calls refused after Abort (or a stop) are reported to the handler that the owner installed,
    // not to the aborter that Abort put in its place.
    std::shared_ptr<IClientHandler> GetRefusalHandler() override;

private:
    CClientEx(const CRegisteredFtpServer& server, std::shared_ptr<IClient> inner);
    static void ReleaseToCleanupThread(CClientEx* client);

    // Runs the operation by the reconnection rules, at most `maxRuns` times in this call. A call that
    // a working reconnection ended returns the loss that cut it, unless `reconnectionAnswers` (a
    // connection, which the reconnection has made).
    ErrorCode CallWithReconnect(const std::function<ErrorCode(IClient&)>& operation, int maxRuns = INT_MAX,
                                bool reconnectionAnswers = false);
    void ConnectIfPending();
    // Replaces the inner client by one made for the record when SetServer asked for it.
    void RenewIfPending();
    ErrorCode ConnectInner(IClient& inner);
    bool StopSignalled() const;

    std::atomic<int> m_ReconnectBudget{5};
    plib::CGuardedPtr<std::shared_ptr<IClient>> m_Inner;   // replaced by DetachConnection
    mutable std::mutex m_ServerLock;   // guards m_Server (SetCredentials may come from any thread)
    CRegisteredFtpServer m_Server;
    std::atomic<bool> m_ConnectPending{false};
    std::atomic<bool> m_RenewPending{false};   // SetServer asked for a client made for the new record
    plib::CGuardedPtr<std::shared_ptr<IClientHandler>> m_HandlerSlot;
    plib::CGuardedPtr<std::weak_ptr<IClientHandler>> m_OwnerHandler;   // the handler the owner gave
    std::atomic<int> m_AttemptsLeft{0};
    std::atomic<int> m_LossesInARow{0};   // code-7 runs since the last run with another outcome
    std::atomic<DWORD> m_ReconnectingThread{0};   // the thread running a reconnection now
    std::atomic<DWORD> m_ReconnectPause{5000};
    std::atomic<unsigned> m_ReconnectionCount{0};
    std::atomic<unsigned> m_CutCalls{0};
    std::atomic<bool> m_ServerAway{false};   // the last call spent its budget on connections that failed
    mutable std::mutex m_LossLock;
    ErrorCode m_LastLoss;

    friend class CClientsCleanupThread;
};

// The one thread of the process that destroys released wrappers, oldest first. Made by the first
// release; from then on the process's end (exit handlers run last made first, so this one runs before
// the TLS library's, which is made before it) first stops the thread pool's workers (a task may
// still hold a wrapper), then waits up to kExitWaitMs for every wrapper released so far to be
// destroyed, and logs at level 4 when some are still not.
class CClientsCleanupThread : public plib::CThread
{
public:
    static constexpr DWORD kExitWaitMs = 10000;

    static CClientsCleanupThread& Instance();
    void Push(CClientEx* client);
    // Wrappers waiting for destruction (a hint for tests).
    std::size_t Pending() const;
    // True when every wrapper pushed so far has been destroyed, or is within `milliseconds`. Any
    // thread but this one.
    bool WaitUntilIdle(DWORD milliseconds) const;

protected:
    DWORD Run() override;

private:
    CClientsCleanupThread();
    bool Pop(CClientEx*& client);

    mutable plib::CDualMutex m_Lock;
    std::deque<CClientEx*> m_Queue;
    plib::CEvent m_QueueEvent;
    plib::CEvent m_Idle;   // set while nothing is queued or being destroyed
};

}  // namespace Ftp
