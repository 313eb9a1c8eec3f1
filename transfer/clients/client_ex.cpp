// The reconnecting client wrapper and the client clean-up thread.
#include "transfer/clients/client_ex.h"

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
    Stop(60000);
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
    if (m_Inner) stopped = m_Inner->RequestStop(milliseconds) && stopped;
    return stopped;
}

ErrorCode CClientEx::ConnectInner()
{
    // A record without a port connects to its type's default port, never to port 0.
    return m_Inner->Connect(plib::ParseInetAddress(m_Server.Address, GetDefaultPort(m_Server.Type)), m_Server.UserName,
                            m_Server.Password);
}

void CClientEx::ConnectIfPending()
{
    if (!m_ConnectPending) return;
    m_ConnectPending = false;
    std::shared_ptr<IClientHandler> saved = m_HandlerSlot.Get();
    m_Inner->SetHandler(std::weak_ptr<IClientHandler>());
    ConnectInner();
    m_Inner->SetHandler(saved);
}

ErrorCode CClientEx::CallWithReconnect(const std::function<ErrorCode()>& operation)
{
    ErrorCode result(plib::TString(), kConnectionLost);
    ConnectIfPending();
    // A budget below one still runs the operation once, so that its result reaches the handler.
    m_AttemptsLeft = std::max(m_ReconnectBudget.load(), 1);
    while (m_AttemptsLeft > 0 && result.code == kConnectionLost && !StopSignalled()) {
        --m_AttemptsLeft;
        result = operation();
        if (result.code == kConnectionLost && m_AttemptsLeft > 0 && !StopSignalled()) {
            ErrorCode reconnected = ConnectInner();
            if (!IsErrorCodeSuccess(reconnected) && !StopSignalled()) GetStopEvent().Wait(m_ReconnectPause);
            result = reconnected;
        }
    }
    if (StopSignalled()) result = ErrorCode(plib::TString(), kCancelled);
    return result;
}

ErrorCode CClientEx::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    m_Inner->SetSendBufferSize(GetSendBufferSize());
    return CallWithReconnect([&] { return m_Inner->Connect(server, userName, password); });
}

ErrorCode CClientEx::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    return CallWithReconnect([&] { return m_Inner->ListFiles(folderPath, entries); });
}

ErrorCode CClientEx::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset)
{
    return CallWithReconnect([&] { return m_Inner->Upload(localPath, remotePath, startOffset); });
}

ErrorCode CClientEx::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return CallWithReconnect([&] { return m_Inner->Download(localPath, remotePath); });
}

ErrorCode CClientEx::CreateDirectory(const plib::TString& path)
{
    return CallWithReconnect([&] { return m_Inner->CreateDirectory(path); });
}

ErrorCode CClientEx::RemoveDirectory(const plib::TString& path)
{
    return CallWithReconnect([&] { return m_Inner->RemoveDirectory(path); });
}

ErrorCode CClientEx::DeleteFile(const plib::TString& path)
{
    return CallWithReconnect([&] { return m_Inner->DeleteFile(path); });
}

ErrorCode CClientEx::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    return CallWithReconnect([&] { return m_Inner->Rename(oldPath, newPath); });
}

ErrorCode CClientEx::SetTransferType(bool textMode)
{
    return CallWithReconnect([&] { return m_Inner->SetTransferType(textMode); });
}

ErrorCode CClientEx::ExecuteCommand(const plib::TString& command)
{
    return CallWithReconnect([&] { return m_Inner->ExecuteCommand(command); });
}

ErrorCode CClientEx::GetCurrentDirectory(plib::TString& path) { return m_Inner->GetCurrentDirectory(path); }

std::weak_ptr<IClientHandler> CClientEx::GetHandler() const { return m_Inner->GetHandler(); }

void CClientEx::SetHandler(const std::weak_ptr<IClientHandler>& handler)
{
    std::shared_ptr<IClientHandler> installed;
    {
        std::shared_ptr<IClientHandler> given = handler.lock();
        if (given && dynamic_cast<CClientExHandler*>(given.get())) installed = given;
        else if (given && given == Aborter()) installed = given;
        else installed = std::make_shared<CClientExHandler>(handler, &m_AttemptsLeft);
        m_HandlerSlot.Set(installed);
    }
    m_Inner->SetHandler(installed);
}

plib::CLogger* CClientEx::GetLogger() { return m_Inner->GetLogger(); }

ErrorCode CClientEx::SetCompressionMode(int mode)
{
    auto ftp = std::dynamic_pointer_cast<CFtpClient>(m_Inner);
    if (!ftp) return ErrorCode(plib::TString(), kComplete);
    return CallWithReconnect([&] { return ftp->SetCompressionMode(mode); });
}

bool CClientEx::IsLocal() const { return std::dynamic_pointer_cast<CLocalFtpClient>(m_Inner) != nullptr; }

void CClientEx::Abort()
{
    plib::CThread::RequestStop(0);
    m_Inner->RequestStop(0);
    SetHandler(Aborter());
    m_Inner->AbortOperation();
}

std::shared_ptr<CClientEx> CClientEx::DetachConnection()
{
    std::shared_ptr<CClientEx> detached = CreateClientEx(m_Server, m_Inner);
    detached->SetReconnectBudget(m_ReconnectBudget);
    // A fresh inner client of the same kind; it connects at this wrapper's next operation.
    m_Inner = CreateInnerClientForServer(m_Server);
    // Our forwarding handler moves to the fresh client. (The live client's own handler was replaced
    // when the new wrapper was made, so it is taken from our slot, not from the live client.)
    SetHandler(m_HandlerSlot.Get());
    detached->SetHandler(std::weak_ptr<IClientHandler>());
    detached->m_ConnectPending = m_ConnectPending;
    m_ConnectPending = true;
    detached->ConnectIfPending();
    return detached;
}

// ---- Clean-up thread ----

CClientsCleanupThread::CClientsCleanupThread() { Start(); }

CClientsCleanupThread& CClientsCleanupThread::Instance()
{
    static CClientsCleanupThread* instance = nullptr;
    plib::CScopedLock lock(plib::GetGlobalCriticalSection());
    if (!instance) instance = new CClientsCleanupThread();
    return *instance;
}

void CClientsCleanupThread::Push(CClientEx* client)
{
    plib::CWriteLocalLock lock(m_Lock);
    m_Queue.push_back(client);
    m_QueueEvent.Set();
}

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
    }
}

}  // namespace Ftp
