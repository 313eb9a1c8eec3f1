// The SFTP client over the SSH session thread.
#include "transfer/clients/sftp_client.h"

#include "base/data_folder.h"
#include "sftp/sftp_ssh_session.h"
#include "sftp/sftp_transfer.h"

#include <poll.h>

#include <chrono>
#include <functional>

namespace Ftp {

namespace {

// UTF-32 wide text to UTF-16 and back (the engine's paths are UTF-16).
SFTP::ucs2string ToUcs2(const plib::TString& text)
{
    SFTP::ucs2string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

plib::TString FromUcs2(const SFTP::ucs2string& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return plib::TString(out);
}

plib::TString FromNarrow(const std::string& text) { return FromUcs2(::AnsiToUcs2(text)); }

// The engine made for a session.
class ClientEngine : public SFTP::SftpcManager3 {
public:
    ClientEngine(SFTP::ISftpChannel& channel, uint32_t version, CSftpClient& client)
        : SftpcManager3(channel, version), m_client(client)
    {
    }
    ~ClientEngine() override { MarkClosed(); }
    void Log(const SFTP::ucs2string& text, int flag) override
    {
        if (plib::CLogger* logger = m_client.GetLogger())
            logger->Write(flag != 0 ? 4 : 1, FromUcs2(text));
    }
    const SFTP::Event& Negotiated() const { return m_negotiated; }

protected:
    void OnVersionNegotiated() override { m_negotiated.Set(); }

private:
    CSftpClient& m_client;
    SFTP::Event m_negotiated;
};

WIN32_FIND_DATAW ToFindData(const SFTP::NameEntryW& e)
{
    WIN32_FIND_DATAW d;
    d.cFileName = FromUcs2(e.fileName).ToStdWString();
    d.dwFileAttributes = e.attrs.type == SFTP::SSH_FILEXFER_TYPE_DIRECTORY ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (e.attrs.hasSize) {
        d.nFileSizeHigh = static_cast<DWORD>(e.attrs.size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(e.attrs.size & 0xFFFFFFFFu);
    }
    if (e.attrs.hasModifyTime)
        d.ftLastWriteTime = TimeTToFileTime(static_cast<std::time_t>(e.attrs.modifyTime));
    if (e.attrs.hasAccessTime)
        d.ftLastAccessTime = TimeTToFileTime(static_cast<std::time_t>(e.attrs.accessTime));
    if (e.attrs.hasCreateTime)
        d.ftCreationTime = TimeTToFileTime(static_cast<std::time_t>(e.attrs.createTime));
    return d;
}

const ErrorCode& Lost()
{
    static const ErrorCode lost(L"Connection lost", kConnectionLost);
    return lost;
}

}  // namespace

CSftpClient::CSftpClient() = default;

CSftpClient::~CSftpClient() { EndSession(); }

ErrorCode CSftpClient::StatusToErrorCode(const SFTP::SftpStatus& status)
{
    const plib::TString text = FromUcs2(status.message);
    switch (status.code) {
    case SFTP::SSH_FX_OK: return ErrorCode(text, kComplete);
    case SFTP::SSH_FX_NO_SUCH_FILE: return ErrorCode(text, kFileNotFound);
    case SFTP::SSH_FX_NO_SUCH_PATH: return ErrorCode(text, kPathNotFound);
    case SFTP::SSH_FX_PERMISSION_DENIED: return ErrorCode(text, kAccessDenied);
    case SFTP::SSH_FX_NO_CONNECTION:
    case SFTP::SSH_FX_CONNECTION_LOST:
        return ErrorCode(text.IsEmpty() ? plib::TString(L"Connection lost") : text, kConnectionLost);
    case SFTP::SSH_FX_TIMEOUT: return ErrorCode(L"No reply from the server in time", kConnectionLost);
    default: return ErrorCode(text.IsEmpty() ? plib::TString(L"SFTP status ") + std::to_wstring(status.code) : text, kError);
    }
}

void CSftpClient::SetKnownHostsPath(const plib::TString& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_knownHostsPath = path;
}

plib::TString CSftpClient::GetKnownHostsPath() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_knownHostsPath.IsEmpty())
        return m_knownHostsPath;
    return plib::GetDataFolder() + L"/known_hosts";
}

void CSftpClient::EndSession()
{
    std::unique_ptr<SFTP::CSftpClientLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        loop = std::move(m_loop);
    }
    if (loop)
        loop->Stop();
}

void CSftpClient::AbortOperation()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_loop) {
        if (SFTP::SftpcManager2* engine = m_loop->Engine())
            engine->MarkClosed();
    }
    if (m_transferRunning)
        m_transferAbort.Set();
}

SFTP::SftpcManager2* CSftpClient::LiveEngine(ErrorCode& lost)
{
    std::lock_guard<std::mutex> lock(m_lock);
    SFTP::SftpcManager2* engine = m_loop ? m_loop->Engine() : nullptr;
    if (engine == nullptr || m_loop->GetEndedEvent().IsSet() || engine->IsClosed()) {
        lost = Lost();
        return nullptr;
    }
    return engine;
}

ErrorCode CSftpClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, {}); });
    ErrorCode result;
    try {
        EndSession();
        SFTP::SshSessionOptions options;
        options.host = ::Ucs2ToAnsi(ToUcs2(server.GetHost()));
        options.port = server.GetPort() > 0 ? server.GetPort() : 22;
        options.user = ::Ucs2ToAnsi(ToUcs2(userName));
        options.password = ::Ucs2ToAnsi(ToUcs2(password));
        options.knownHostsPath = ::Ucs2ToAnsi(ToUcs2(GetKnownHostsPath()));
        options.connectTimeoutMs = m_connectTimeout.load();
        std::weak_ptr<IClientHandler> weak = GetHandler();
        options.trustQuestion = [weak](const std::string& host, int port, const std::string& algorithm,
                                       const std::string& fingerprint) {
            std::shared_ptr<IClientHandler> handler = weak.lock();
            if (!handler)
                return SSH::HostKeyTrust::Refuse;
            switch (handler->OnHostKeyTrust(FromNarrow(host), port, FromNarrow(algorithm), FromNarrow(fingerprint))) {
            case plib::ETrustAnswer::AcceptOnce: return SSH::HostKeyTrust::AcceptOnce;
            case plib::ETrustAnswer::AcceptAndRemember: return SSH::HostKeyTrust::AcceptAlways;
            default: return SSH::HostKeyTrust::Refuse;
            }
        };
        auto loop = std::make_unique<SFTP::CSftpClientLoop>(
            options, [this](SFTP::ISftpChannel& channel, uint32_t version) {
                return std::unique_ptr<SFTP::SftpcManager2>(std::make_unique<ClientEngine>(channel, version, *this));
            });
        SFTP::CSftpClientLoop* session = loop.get();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_loop = std::move(loop);
        }
        session->Start();

        // Wait for the negotiated version, the end of the session, or the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_connectTimeout.load());
        bool ready = false;
        for (;;) {
            if (session->GetEndedEvent().IsSet())
                break;
            auto* engine = static_cast<ClientEngine*>(session->Engine());
            if (engine != nullptr && engine->Negotiated().IsSet()) {
                ready = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd fds[3] = {{session->GetEndedEvent().Fd(), POLLIN, 0}, {session->GetEngineReadyEvent().Fd(), POLLIN, 0},
                             {engine != nullptr ? engine->Negotiated().Fd() : -1, POLLIN, 0}};
            ::poll(fds, engine != nullptr ? 3 : 1, static_cast<int>(std::min<long long>(left, engine != nullptr ? left : 50)));
        }
        if (ready) {
            result = ErrorCode();
        } else {
            const bool ended = session->GetEndedEvent().IsSet();
            std::string reason = ended ? session->EndReason() : std::string("Connection timed out");
            const bool authFailed = ended && session->Authenticated() == false && reason.find("Authentication") != std::string::npos;
            EndSession();
            result = ErrorCode(FromNarrow(reason.empty() ? std::string("Cannot connect") : reason),
                               authFailed ? kAccessDenied : kError);
        }
    } catch (const std::exception& e) {
        EndSession();
        result = ErrorCode(FromNarrow(e.what()), kError);
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, {}); });
}

ErrorCode CSftpClient::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
    entries.clear();
    ErrorCode result;
    try {
        if (SFTP::SftpcManager2* engine = LiveEngine(result)) {
            const int timeout = GetReplyTimeout();
            SFTP::ByteString handle;
            SFTP::SftpStatus status = engine->OpenDir(ToUcs2(folderPath), handle, timeout);
            if (status.code == SFTP::SSH_FX_OK) {
                for (;;) {
                    std::vector<SFTP::NameEntryW> batch;
                    status = engine->ReadDir(handle, batch, timeout);
                    if (status.code != SFTP::SSH_FX_OK)
                        break;
                    for (const auto& e : batch)
                        entries.push_back(ToFindData(e));
                }
                SFTP::ResponseEvent closed;
                engine->PostClose(handle, closed);
                closed.Wait(timeout);
                if (status.code == SFTP::SSH_FX_EOF)
                    status = SFTP::SftpStatus();
            }
            result = StatusToErrorCode(status);
            if (result.code != kComplete)
                entries.clear();
        }
    } catch (const std::exception& e) {
        entries.clear();
        result = ErrorCode(FromNarrow(e.what()), kError);
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
}

namespace {

// Collects the outcome of one transfer and passes its progress to the handler.
class TransferWatcher : public SFTP::TransferInterface {
public:
    explicit TransferWatcher(std::function<void(uint64_t, uint64_t)> progress) : m_progress(std::move(progress)) {}
    bool OnProgress(const ProgressInfo& info) override
    {
        if (m_progress)
            m_progress(info.position, info.total);
        return true;
    }
    bool OnFailed(const FailureInfo& info) override
    {
        if (info.fatal && !failed) {
            failed = true;
            if (info.remote)
                result = CSftpClient::StatusToErrorCode(SFTP::SftpStatus(info.code, info.message, {}));
            else
                result = ErrorCode(FromUcs2(info.message), kError);
            if (result.text.IsEmpty())
                result = ErrorCode(L"The transfer failed", result.code);
        }
        return true;
    }
    bool OnFinished(const FinishedInfo& info) override
    {
        aborted = info.aborted;
        return true;
    }
    bool failed = false;
    bool aborted = false;
    ErrorCode result;

private:
    std::function<void(uint64_t, uint64_t)> m_progress;
};

}  // namespace

ErrorCode CSftpClient::RunTransfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                                   std::uint64_t startOffset)
{
    auto callback = [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, upload, localPath, remotePath, 0, 0); };
    Announce(callback);
    ErrorCode result;
    try {
        if (SFTP::SftpcManager2* engine = LiveEngine(result)) {
            SFTP::TransferParam param(upload ? 1 : 0, ToUcs2(localPath), ToUcs2(remotePath));
            param.resume = upload && startOffset > 0;
            param.overwrite = true;
            std::weak_ptr<IClientHandler> weak = GetHandler();
            TransferWatcher watcher([&, weak](uint64_t done, uint64_t total) {
                if (auto h = weak.lock())
                    h->OnTransfer(ErrorCode(plib::TString(), kInProgress), upload, localPath, remotePath, done, total);
            });
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_transferAbort = param.abortEvent;
                m_transferRunning = true;
            }
            SFTP::SftpcManager3::Transfer(param, watcher, static_cast<SFTP::SftpcManager3&>(*engine));
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_transferRunning = false;
            }
            if (watcher.failed)
                result = watcher.result;
            else if (watcher.aborted)
                result = ErrorCode(plib::TString(), kCancelled);
            else
                result = ErrorCode(plib::TString(), kTransferComplete);
            // A transfer cut short by the end of the session is a lost connection.
            if (result.code != kTransferComplete && engine->IsClosed())
                result = ErrorCode(L"Connection lost", kConnectionLost);
        }
    } catch (const std::exception& e) {
        result = ErrorCode(FromNarrow(e.what()), kError);
    }
    return Report(result, callback);
}

ErrorCode CSftpClient::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset)
{
    return RunTransfer(true, localPath, remotePath, startOffset);
}

ErrorCode CSftpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return RunTransfer(false, localPath, remotePath, 0);
}

namespace {
template <class Call>
ErrorCode RunCall(SFTP::SftpcManager2* engine, ErrorCode lost, Call&& call)
{
    if (engine == nullptr)
        return lost;
    try {
        return CSftpClient::StatusToErrorCode(call(*engine));
    } catch (const std::exception& e) {
        return ErrorCode(FromNarrow(e.what()), kError);
    }
}
}  // namespace

ErrorCode CSftpClient::CreateDirectory(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
    ErrorCode lost;
    SFTP::SftpcManager2* engine = LiveEngine(lost);
    const int timeout = GetReplyTimeout();
    ErrorCode result = RunCall(engine, lost, [&](SFTP::SftpcManager2& m) {
        return m.MakeDirectory(ToUcs2(path), SFTP::FileAttributes(SFTP::SSH_FILEXFER_TYPE_DIRECTORY), timeout);
    });
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
}

ErrorCode CSftpClient::RemoveDirectory(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
    ErrorCode lost;
    SFTP::SftpcManager2* engine = LiveEngine(lost);
    const int timeout = GetReplyTimeout();
    ErrorCode result = RunCall(engine, lost, [&](SFTP::SftpcManager2& m) { return m.RemoveDirectory(ToUcs2(path), timeout); });
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
}

ErrorCode CSftpClient::DeleteFile(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
    ErrorCode lost;
    SFTP::SftpcManager2* engine = LiveEngine(lost);
    const int timeout = GetReplyTimeout();
    ErrorCode result = RunCall(engine, lost, [&](SFTP::SftpcManager2& m) { return m.Remove(ToUcs2(path), timeout); });
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
}

ErrorCode CSftpClient::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
    ErrorCode lost;
    SFTP::SftpcManager2* engine = LiveEngine(lost);
    const int timeout = GetReplyTimeout();
    ErrorCode result = RunCall(engine, lost, [&](SFTP::SftpcManager2& m) {
        return m.Rename(ToUcs2(oldPath), ToUcs2(newPath), timeout);
    });
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

ErrorCode CSftpClient::SetTransferType(bool) { return ErrorCode(); }

}  // namespace Ftp
