// The SFTP client over the SSH session thread.
#include "transfer/clients/sftp_client.h"

#include "base/data_folder.h"
#include "sftp/sftp_ssh_session.h"
#include "sftp/sftp_transfer.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/socket.h"
#include "platform/last_error.h"

#include <poll.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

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

// A transfer's failure of the server's status `status`: our words for the status (SftpStatusText),
// and after them the server's own message when it says more. The result keeps our words as its
// pattern, so that they come in the program's language; the server's message stays as it came.
ErrorCode StatusFailureResult(int code, std::uint32_t status, const plib::TString& message)
{
    ErrorCode result(message, code);
    const plib::TString words = FromNarrow(SFTP::SftpStatusText(status));
    if (message == words) {
        result.pattern = words;
    } else if (message.Find(words + L" ") == 0) {
        result.pattern = words + L" %s";
        result.arguments = {message.Substr(static_cast<std::size_t>(words.Length()) + 1)};
    }
    return result;
}

// A server's refusal of a request on `path`, named as an FTP server's reply names it: the path, then
// our words for the status ("/home/a/dropbox/: Permission denied."), kept as a sentence to
// translate. A status that stands for a lost connection, and one we have no words for, keep the
// plain result.
ErrorCode PathFailureResult(const plib::TString& path, const SFTP::SftpStatus& status)
{
    const ErrorCode result = CSftpClient::SftpStatusToErrorCode(status);
    if (result.code == kConnectionLost) return result;
    // The words of SFTP::SftpStatusText, each pattern a key of the translation tables.
    switch (status.code) {
    case SFTP::SSH_FX_NO_SUCH_FILE: return ComposedResult(L"%s: No such file.", result.code, path);
    case SFTP::SSH_FX_PERMISSION_DENIED: return ComposedResult(L"%s: Permission denied.", result.code, path);
    case SFTP::SSH_FX_FAILURE: return ComposedResult(L"%s: Operation failed.", result.code, path);
    case SFTP::SSH_FX_BAD_MESSAGE: return ComposedResult(L"%s: Bad message received.", result.code, path);
    case SFTP::SSH_FX_OP_UNSUPPORTED: return ComposedResult(L"%s: Operation not supported.", result.code, path);
    case SFTP::SSH_FX_INVALID_HANDLE: return ComposedResult(L"%s: Invalid handle.", result.code, path);
    case SFTP::SSH_FX_NO_SUCH_PATH: return ComposedResult(L"%s: No such path.", result.code, path);
    case SFTP::SSH_FX_FILE_ALREADY_EXISTS: return ComposedResult(L"%s: File already exists.", result.code, path);
    case SFTP::SSH_FX_WRITE_PROTECT: return ComposedResult(L"%s: Write protected.", result.code, path);
    default: return result;
    }
}

// A request's result from the server's status: a refusal carries the server's own words (its
// status message, "Directory not empty"), as an FTP server's reply does; a status without a
// message, and one that stands for a lost connection, keep the plain result.
ErrorCode ServerStatusResult(const SFTP::SftpStatus& status)
{
    ErrorCode result = CSftpClient::SftpStatusToErrorCode(status);
    const plib::TString message = FromUcs2(status.message).Trim();
    if (!IsErrorCodeSuccess(result) && result.code != kConnectionLost && !message.IsEmpty())
        result = ErrorCode(plib::EscapeControlCharacters(message), result.code);
    return result;
}

// A sentence the SFTP session composed, as a result that keeps its pattern and arguments.
ErrorCode SessionResult(const SFTP::SessionText& composed, int code)
{
    ErrorCode result(FromNarrow(composed.Text()), code);
    result.pattern = FromNarrow(composed.pattern);
    for (const std::string& argument : composed.arguments)
        result.arguments.push_back(FromNarrow(argument));
    return result;
}

// The engine made for a session. Its channel reports go to the client's log; a refused channel or
// "sftp" subsystem is kept as the reason a connect failed.
class ClientEngine : public SFTP::SftpcManager3 {
public:
    ClientEngine(SFTP::ISftpChannel& channel, uint32_t version, CSftpClient& client)
        : SftpcManager3(channel, version), m_client(client)
    {
    }
    ~ClientEngine() override { MarkClosed(); }
    void Log(const SFTP::ucs2string& text, int) override
    {
        if (plib::CLogger* logger = m_client.GetLogger())
            logger->Write(3, L"SSH client: " + FromUcs2(text));
    }
    const SFTP::Event& Negotiated() const { return m_negotiated; }
    SFTP::SessionText ChannelFailure() const
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        return m_channelFailure;
    }

protected:
    void OnVersionNegotiated() override { m_negotiated.Set(); }
    void ReportChannelOpenFailure(const std::string& description) override
    {
        KeepFailure(SFTP::ComposeSessionText("Could not open session channel for SFTP: %s", description));
        SftpcManager3::ReportChannelOpenFailure(description);
    }
    void ReportRequestRejected() override { KeepFailure(SFTP::ComposeSessionText("The server has rejected the SFTP request.")); }
    void ReportProtocolError(const std::string&) override {}

private:
    void KeepFailure(const SFTP::SessionText& text)
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        if (m_channelFailure.pattern.empty())
            m_channelFailure = text;
    }

    CSftpClient& m_client;
    SFTP::Event m_negotiated;
    mutable std::mutex m_failureLock;
    SFTP::SessionText m_channelFailure;
};

// A remote time in seconds since 1970 (UTC; negative before 1970, as SFTP version 4 gives it) as the
// record holds it: the moment itself, in UTC like every local file's time, so that a download gives
// its file the server's time whatever the local time zone (the panes show it in local time). Zero
// (no time) where the moment has no FILETIME (before 1601, or past the year 3000).
FILETIME ListingTime(int64_t seconds, uint32_t nanoseconds)
{
    Tolvik::FileTime converted;
    if (!SFTP::SftpTimeToFileTime(seconds, nanoseconds, converted))
        return FILETIME{};
    FILETIME time;
    time.dwLowDateTime = converted.dwLowDateTime;
    time.dwHighDateTime = converted.dwHighDateTime;
    return time;
}

WIN32_FIND_DATAW FillFindDataFromNameEntry(const SFTP::NameEntryW& e)
{
    WIN32_FIND_DATAW d;
    d.cFileName = FromUcs2(e.fileName).ToStdWString();
    switch (e.attrs.type) {
    case SFTP::SSH_FILEXFER_TYPE_DIRECTORY: d.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY; break;
    case SFTP::SSH_FILEXFER_TYPE_SYMLINK: d.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY; break;
    default: d.dwFileAttributes = FILE_ATTRIBUTE_NORMAL; break;
    }
    if (e.attrs.hasSize) {
        d.nFileSizeHigh = static_cast<DWORD>(e.attrs.size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(e.attrs.size & 0xFFFFFFFFu);
    }
    if (e.attrs.hasModifyTime)
        d.ftLastWriteTime = ListingTime(e.attrs.modifyTime, e.attrs.hasSubseconds ? e.attrs.modifyNanoseconds : 0);
    return d;
}

ErrorCode Lost() { return ErrorCode(plib::TString(), kConnectionLost); }

// A resume the engine refused (failure stage 1) because the server's file is not the local file's
// start: its compared bytes differ, or it is longer.
bool ShowsOtherFile(const plib::TString& refusal)
{
    for (const std::uint32_t verdict : {SFTP::ResumeDiffers, SFTP::ResumeTargetLarger})
        if (refusal == plib::TString::FromUtf8(SFTP::ResumeReasonText(verdict)))
            return true;
    return false;
}

plib::TString Decimal(std::uint64_t value) { return plib::TString(std::to_wstring(value)); }

constexpr std::uint64_t kUnknownCount = ~std::uint64_t(0);

// How often Connect looks at a running host key check (whose time does not count).
constexpr long long kCheckPollMs = 100;

}  // namespace

CSftpClient::CSftpClient() = default;

CSftpClient::~CSftpClient()
{
    // A running operation is woken and the worker ended before the session goes: the operation
    // uses the session's engine.
    if (!IsFinished(0))
        AbortOperation();
    StopBeforeDestruction(60000);
    EndSession();
    // Sessions left running by a stop during a trust question use this client: wait for them.
    std::vector<std::unique_ptr<SFTP::CSftpClientLoop>> left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        left.swap(m_leftRunning);
    }
    left.clear();
}

ErrorCode CSftpClient::SftpStatusToErrorCode(const SFTP::SftpStatus& status)
{
    switch (status.code) {
    case SFTP::SSH_FX_OK: return ErrorCode(plib::TString(), kComplete);
    case SFTP::SSH_FX_EOF: return ErrorCode(plib::TString(), kTransferComplete);
    case SFTP::SSH_FX_NO_SUCH_FILE: return ErrorCode(plib::TString(), kFileNotFound);
    case SFTP::SSH_FX_NO_SUCH_PATH: return ErrorCode(plib::TString(), kPathNotFound);
    case SFTP::SSH_FX_PERMISSION_DENIED:
    case SFTP::SSH_FX_WRITE_PROTECT:
        return ErrorCode(plib::TString(), kAccessDenied);
    // A closed channel is a connection that has gone: reconnecting is the way on.
    case SFTP::SSH_FX_NO_CONNECTION:
    case SFTP::SSH_FX_CONNECTION_LOST:
    case SFTP::SSH_FX_TIMEOUT:
        return ErrorCode(plib::TString(), kConnectionLost);
    default: return ErrorCode(plib::TString(), kError);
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
    std::vector<std::unique_ptr<SFTP::CSftpClientLoop>> ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        loop = std::move(m_loop);
        for (auto it = m_leftRunning.begin(); it != m_leftRunning.end();) {
            if ((*it)->GetEndedEvent().IsSet()) {
                ended.push_back(std::move(*it));
                it = m_leftRunning.erase(it);
            } else {
                ++it;
            }
        }
        if (loop && loop->HostKeyCheckRunning()) {
            // Its thread waits for the user's answer: it ends after that, refused or not.
            loop->RequestStop();
            m_leftRunning.push_back(std::move(loop));
        }
    }
    if (loop)
        loop->Stop();
    // The destructors of `ended` wait for threads that have already finished.
}

void CSftpClient::AbortOperation()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_aborted = true;
    m_connectAbort.Set();
    if (m_loop) {
        if (SFTP::SftpcManager2* engine = m_loop->Engine())
            engine->MarkClosed();
    }
    if (m_transferAbort)
        m_transferAbort->Set();
}

SFTP::SftpcManager2* CSftpClient::LiveEngine()
{
    std::lock_guard<std::mutex> lock(m_lock);
    SFTP::SftpcManager2* engine = m_loop ? m_loop->Engine() : nullptr;
    if (engine == nullptr || m_loop->GetEndedEvent().IsSet() || engine->IsClosed())
        return nullptr;
    return engine;
}

ErrorCode CSftpClient::FailedConnectResult(const SFTP::CSftpClientLoop& session, const SFTP::SessionText& channelFailure) const
{
    // The session's reason as it composed it (its pattern and arguments kept), or as it stands.
    const std::string text = session.EndReason();
    const SFTP::SessionText composed = session.EndText();
    auto ended = [&](int code) {
        return !composed.pattern.empty() && composed.Text() == text ? SessionResult(composed, code)
                                                                     : ErrorCode(FromNarrow(text), code);
    };
    if (m_aborted)
        return ErrorCode(plib::TString(), kCancelled);
    if (!channelFailure.pattern.empty())
        return SessionResult(channelFailure, kError);
    if (session.HostKeyChanged())
        return ComposedResult(L"The server's host key has changed: it differs from the key known for this host, so the "
                              L"connection was refused",
                              kError);
    switch (session.EndCause()) {
    case SFTP::SessionEnd::Running:
        return ComposedResult(L"The server did not complete the login in time", kConnectionLost);
    case SFTP::SessionEnd::Stopped:
        return ErrorCode(plib::TString(), kCancelled);
    case SFTP::SessionEnd::NameNotFound:
        return ended(kError);
    case SFTP::SessionEnd::Refused:
        return ended(GetRefusedConnectIsLoss() ? kConnectionLost : kError);
    case SFTP::SessionEnd::ConnectFailed:
    case SFTP::SessionEnd::RemoteClosed:
        return ended(kConnectionLost);
    case SFTP::SessionEnd::Disconnected:
        switch (session.DisconnectReason()) {
        case SSH::SSH_DISCONNECT_ILLEGAL_USER_NAME: return ended(kAccessDenied);
        case SSH::SSH_DISCONNECT_CONNECTION_LOST: return ended(kConnectionLost);
        default: return ended(kError);
        }
    case SFTP::SessionEnd::ChannelClosed:
    case SFTP::SessionEnd::Failed:
        break;
    }
    return text.empty() ? ComposedResult(L"Cannot connect", kError) : ended(kError);
}

template <class Callback>
ErrorCode CSftpClient::Conclude(const ErrorCode& result, Callback&& callback)
{
    const plib::TString text = result.GetText();
    Log(1, L"Returning Ftp::ErrorCode=" + text);
    if (!IsErrorCodeSuccess(result) && !text.IsEmpty())
        Log(4, text);
    if (std::shared_ptr<IClientHandler> handler = GetHandler().lock())
        callback(*handler, result);
    return result;
}

ErrorCode CSftpClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    const int port = server.GetPort() > 0 ? server.GetPort() : 22;
    Log(3, L"Connecting to " + server.GetHost() + L":" + Decimal(static_cast<std::uint64_t>(port)) + L" using username " + userName);
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, {}); });
    ErrorCode result;
    try {
        EndSession();
        m_aborted = false;
        m_connectAbort.Reset();
        const int deadlineMs = m_connectTimeout.load() > 0 ? m_connectTimeout.load() : GetReplyTimeout();
        SFTP::SshSessionOptions options;
        options.host = ::Ucs2ToAnsi(ToUcs2(server.GetHost()));
        options.port = port;
        options.user = ::Ucs2ToAnsi(ToUcs2(userName));
        options.password = ::Ucs2ToAnsi(ToUcs2(password));
        options.knownHostsPath = ::Ucs2ToAnsi(ToUcs2(GetKnownHostsPath()));
        options.connectTimeoutMs = deadlineMs;
        options.runTrust = &SSH::RunTrustedHostKeys::ForProcess();
        std::shared_ptr<plib::CLogger> logger = GetLoggerPtr();
        options.log = [logger](const std::string& line) {
            if (logger)
                logger->Write(3, FromNarrow(line));
        };
        // A key that "Always" could not keep: the connection may have no log window yet (a
        // connection made before its pane), so the program's own log says so too.
        options.storeLog = [logger](const std::string& line) {
            if (logger)
                logger->Write(4, FromNarrow(line));
            GetApplicationLogger()->Write(4, FromNarrow(line));
        };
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

        // Wait for the negotiated version, the end of the session, a refused channel or the deadline.
        // The deadline moves on by the time the host key check takes: it may wait for the user.
        const auto start = std::chrono::steady_clock::now();
        bool ready = false;
        SFTP::SessionText channelFailure;
        for (;;) {
            if (session->GetEndedEvent().IsSet() || m_aborted)
                break;
            auto* engine = static_cast<ClientEngine*>(session->Engine());
            if (engine != nullptr) {
                if (engine->Negotiated().IsSet()) {
                    ready = true;
                    break;
                }
                channelFailure = engine->ChannelFailure();
                if (!channelFailure.pattern.empty() || engine->IsClosed())
                    break;
            }
            const auto deadline = start + std::chrono::milliseconds(deadlineMs) + session->HostKeyCheckTime();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (session->HostKeyCheckRunning())
                left = std::max<long long>(left, kCheckPollMs);   // look again while the question waits
            else if (left <= 0)
                break;
            pollfd fds[4] = {{session->GetEndedEvent().Fd(), POLLIN, 0}, {session->GetEngineReadyEvent().Fd(), POLLIN, 0},
                             {m_connectAbort.Fd(), POLLIN, 0}, {engine != nullptr ? engine->Negotiated().Fd() : -1, POLLIN, 0}};
            // The engine's closing and its channel reports have no event of their own: look again soon.
            ::poll(fds, engine != nullptr ? 4 : 3, static_cast<int>(std::min<long long>(left, engine != nullptr ? 50 : left)));
        }
        if (ready) {
            result = ErrorCode();
            // The send-buffer size is a floor: only one above the kernel's own ceiling is set.
            const int bytes = GetSendBufferSize();
            if (plib::IsSendBufferSizeApplied(bytes)) {
                if (const int error = session->SetSendBufferSize(bytes)) {
                    SetLastError(static_cast<DWORD>(error));
                    Log(4, L"Could not set send buffer size: " + plib::GetErrorText(GetLastError()));
                }
            }
        } else {
            // A closed channel ends its session at the next round of the loop: let it say why.
            auto* engine = static_cast<ClientEngine*>(session->Engine());
            if (channelFailure.pattern.empty() && engine != nullptr && engine->IsClosed())
                session->GetEndedEvent().Wait(2000);
            // The engine keeps a refusal before its channel closes, but the loop above may have read
            // the failure just before it came and seen the close (or the session's end) just after.
            if (channelFailure.pattern.empty() && engine != nullptr)
                channelFailure = engine->ChannelFailure();
            result = FailedConnectResult(*session, channelFailure);
            EndSession();
        }
    } catch (const std::exception& e) {
        EndSession();
        result = ErrorCode(FromNarrow(e.what()), kError);
    }
    return Conclude(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, {}); });
}

ErrorCode CSftpClient::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    Log(3, L"Listing files in " + folderPath);
    entries.clear();
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
    ErrorCode result = Lost();
    try {
        if (SFTP::SftpcManager2* engine = LiveEngine()) {
            const int timeout = GetReplyTimeout();
            SFTP::ByteString handle;
            SFTP::SftpStatus status = engine->OpenDir(ToUcs2(folderPath), handle, timeout);
            if (status.code != SFTP::SSH_FX_OK) {
                result = PathFailureResult(folderPath, status);
            } else {
                for (;;) {
                    std::vector<SFTP::NameEntryW> batch;
                    status = engine->ReadDir(handle, batch, timeout);
                    if (status.code != SFTP::SSH_FX_OK && status.code != SFTP::SSH_FX_EOF) {
                        result = PathFailureResult(folderPath, status);
                        break;
                    }
                    const std::size_t before = entries.size();
                    for (const auto& e : batch) {
                        WIN32_FIND_DATAW entry = FillFindDataFromNameEntry(e);
                        if (entry.cFileName != L"." && entry.cFileName != L"..")
                            entries.push_back(std::move(entry));
                    }
                    // A large folder shows while it is still being read.
                    if (entries.size() > before)
                        Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
                    if (status.code == SFTP::SSH_FX_EOF) {
                        Log(1, L"Enumerated " + Decimal(entries.size()) + L" in " + folderPath);
                        result = ErrorCode();
                        break;
                    }
                }
                // Nobody waits for the close: its reply changes nothing.
                engine->PostClose(handle, SFTP::ResponseEvent());
            }
        }
    } catch (const std::exception& e) {
        result = ErrorCode(FromNarrow(e.what()), kError);
    }
    return Conclude(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
}

// One transfer's callbacks: progress and the outcome go to the handler the client has at that
// moment, and the last report's code is the transfer's result. The copy's proof follows the
// progress: the first report gives where the engine began writing the target (0, or the length of
// a target it continues after comparing a few of its bytes, which proves nothing).
class CSFTPClientTransferInterface : public SFTP::TransferInterface {
public:
    // `fetchAgainOnChange`: a download whose file changed while it was read ends without a report,
    // for its caller to fetch it again (IsChangedPending); otherwise it fails.
    // `keepNotStart`: an upload's rule for a server file that is not the local file's start
    // (IClient::KeepServerFileNotStart); empty for a download.
    CSFTPClientTransferInterface(std::function<std::weak_ptr<IClientHandler>()> handlerGetter, std::shared_ptr<plib::CLogger> logger,
                                 std::function<ErrorCode()> sessionOutcome, CCopyProof& proof,
                                 IClient::LocalTargetPreparer preparer, IClient::LocalFileHolder holder,
                                 bool fetchAgainOnChange,
                                 std::function<std::optional<ErrorCode>(const plib::TString&)> keepNotStart)
        : m_HandlerGetter(std::move(handlerGetter)), m_Logger(std::move(logger)), m_SessionOutcome(std::move(sessionOutcome)),
          m_Proof(proof), m_Preparer(std::move(preparer)), m_Holder(std::move(holder)),
          m_FetchAgainOnChange(fetchAgainOnChange), m_KeepNotStart(std::move(keepNotStart))
    {
    }

    ErrorCode GetResult() const { return m_Result; }
    // The server's size and time of the file a download fetched, or the time an upload gave it, once
    // it has finished.
    STransferredFile GetTransferredFile() const { return m_Transferred; }
    // The download ended whole by its reads, but its file's size changed while it was read: no
    // report was made, the caller fetches it again from the first byte.
    bool IsChangedPending() const { return m_ChangedPending; }

    bool OnProgress(const ProgressInfo& info) override
    {
        if (!m_Writing) {
            m_Writing = true;
            m_Proof.BeginWriting(info.param->upload != 0, LocalPath(info), FromUcs2(info.param->remotePath),
                                 info.position - info.transferred, false);
        }
        m_Proof.Advance(info.position);
        ReportTransfer(info, info.position, kUnknownCount, ErrorCode(plib::TString(), kInProgress));
        return true;
    }

    // The caller's room for a downloaded file; its failure is the transfer's result.
    bool OnLocalTargetDue(const TargetInfo& info) override
    {
        if (!m_Preparer)
            return true;
        const ErrorCode prepared = m_Preparer(FromUcs2(info.path));
        if (IsErrorCodeSuccess(prepared))
            return true;
        m_Failed = true;
        ReportTransfer(info, kUnknownCount, kUnknownCount, prepared);
        return false;
    }

    // The caller's own descriptor of a download's local file (IClient::LocalFileHolder); its failure
    // is the transfer's result.
    bool HoldsLocalFile() const override { return static_cast<bool>(m_Holder); }
    bool OnLocalFileDue(const TargetInfo& info, bool create, int& fd) override
    {
        fd = -1;
        const ErrorCode taken = m_Holder(FromUcs2(info.path), create, fd);
        if (IsErrorCodeSuccess(taken))
            return true;
        m_Failed = true;
        ReportTransfer(info, kUnknownCount, kUnknownCount, taken);
        return false;
    }

    bool OnFinished(const FinishedInfo& info) override
    {
        if (m_Result.code == kInProgress)
            m_Result = ErrorCode();
        m_Transferred.timeNotCarried = m_TimeNotCarried;
        if (info.hasRemoteAttrs) {
            if (info.remoteAttrs.hasSize)
                m_Transferred.size = info.remoteAttrs.size;
            if (info.remoteAttrs.hasModifyTime)
                m_Transferred.time = ListingTime(info.remoteAttrs.modifyTime,
                                             info.remoteAttrs.hasSubseconds ? info.remoteAttrs.modifyNanoseconds : 0);
        }
        // A file whose size changed while it was read may hold as many bytes as arrived by chance (cut,
        // then grown past them): what arrived is not what it holds, however the sizes compare.
        const bool changed = m_Changed && m_Result.code == kComplete;
        if (changed)
            m_Result = ComposedResult(L"The server sent %d of the %d bytes of the file", kError, *m_Changed, m_ChangedFrom);
        // Cut short without a failure of its own: the end of the session or an abort. Only a transfer
        // that ran to its end has finished: a stop or a cut says so (a failure said it already).
        if (info.aborted && !m_Failed) {
            m_Result = m_SessionOutcome();
            Write(3, m_Result.code == kCancelled
                         ? L"The transfer of " + LocalPath(info) + L" was stopped"
                         : L"The transfer of " + LocalPath(info) + L" was cut: " + m_Result.GetText(true));
        } else if (!info.aborted && !m_Failed) {
            Write(3, L"Finished transferring " + LocalPath(info));
        }
        if (changed && !info.aborted && m_FetchAgainOnChange) {
            Write(3, L"The file changed while it was copied (" + m_Result.text + L"): receiving it again from its first byte");
            m_ChangedPending = true;
            m_Proof.EndCall(false);
            return true;
        }
        // A file that grew while it was read: what came is taken, but it is not the server's file now.
        if (m_Grew && !info.aborted && m_Result.code == kComplete) {
            m_Proof.Measured(false, false);
            m_Result = ComposedResult(L"Received, but not proven: the server sent %d bytes of the file, which had %d when "
                                      L"it was opened: it changed while it was sent",
                                      kComplete, *m_Grew, m_GrewFrom);
            Write(3, m_Result.text);
        }
        m_Proof.EndCall(m_Result.code == kComplete || m_Result.code == kTransferComplete);
        // A complete copy that nothing proved says why, in the log and in its result.
        const ErrorCode said = m_Proof.ExplainUnproven(m_Result);
        if (said.text != m_Result.text)
            Write(3, said.text);
        ReportTransfer(info, kUnknownCount, kUnknownCount, said);
        return true;
    }

    bool OnFailed(const FailureInfo& info) override
    {
        // A resume refused because the server's file is not this file's start: the client's rule
        // says whether the upload stores the file from its first byte over it (the engine goes on to
        // do so) or keeps it and ends here, before anything is written.
        if (info.stage == 1 && info.param->upload != 0 && m_KeepNotStart && ShowsOtherFile(FromUcs2(info.message).Trim())) {
            if (const std::optional<ErrorCode> kept = m_KeepNotStart(FromUcs2(info.param->remotePath))) {
                m_Failed = true;
                ReportTransfer(info, kUnknownCount, kUnknownCount, *kept);
                return false;
            }
        }
        if (info.stage == SFTP::kStageChangedWhileCopied) {
            m_Changed = info.position;
            m_ChangedFrom = info.size;
        }
        if (info.stage == SFTP::kStageGrewWhileCopied) {
            m_Grew = info.position;
            m_GrewFrom = info.size;
        }
        // A time the target could not be given (the data is whole): the transfer says why.
        const bool timeStage = info.stage == 200 || info.stage == 201 || info.stage == 400 || info.stage == 401;
        if (!info.fatal && timeStage && !info.message.empty())
            m_TimeNotCarried = FromUcs2(info.message).Trim();
        if (!info.fatal) {
            // A resume the engine decided against: the file goes from its first byte instead.
            if (info.fallsBack)
                Write(3, L"Not resuming " + LocalPath(info) + L" (" + FromUcs2(info.message).Trim() +
                             L"): the file is transferred from its first byte");
            return true;
        }
        m_Failed = true;
        const plib::TString message = FromUcs2(info.message).Trim();
        ErrorCode code = info.remote ? StatusFailureResult(CSftpClient::SftpStatusToErrorCode(SFTP::SftpStatus(info.code, {}, {})).code,
                                                           info.code, message)
                                     : LocalFileFailure(info).value_or(ResumeRefusal(message).value_or(ErrorCode(message, kError)));
        if (info.stage == SFTP::kStageShortDownload) {
            code = ComposedResult(L"The server sent %d of the %d bytes of the file", kError, info.position, info.size);
            Write(4, L"Transfer failed for " + LocalPath(info) + L" -- " + code.text);
        } else if (message.Find(L"aborted") >= 0) {
            code = ErrorCode(message, kCancelled);
        } else {
            Write(4, L"Transfer failed for " + LocalPath(info) + L" -- " + plib::TString(std::to_wstring(info.code)) + L":" + message);
        }
        // Whatever the engine saw, a transfer whose session has gone ends as a lost connection.
        const ErrorCode session = m_SessionOutcome();
        if (session.code == kConnectionLost || session.code == kCancelled)
            code = session;
        ReportTransfer(info, kUnknownCount, kUnknownCount, code);
        return true;
    }

private:
    static plib::TString LocalPath(const BasicInfo& info) { return FromUcs2(info.param->localPath); }

    // A failure of the transfer's local file (opening, reading or writing it, its size, making its
    // folder) with the system's reason, as an FTP transfer gives it: an upload's source could not be
    // read, a download's target could not be written. Nothing for another failure (the file's
    // times), or one whose system error is not known.
    static std::optional<ErrorCode> LocalFileFailure(const FailureInfo& info)
    {
        if (!info.local || info.systemError == 0 || info.stage < 100 || info.stage > 120)
            return std::nullopt;
        return info.param->upload ? LocalReadFailure(info.systemError) : LocalWriteFailure(info.systemError);
    }

    // A resume the engine refused, in the client's own words, which the user reads translated; nothing
    // for another failure.
    static std::optional<ErrorCode> ResumeRefusal(const plib::TString& message)
    {
        const auto is = [&](std::uint32_t verdict) { return message == plib::TString::FromUtf8(SFTP::ResumeReasonText(verdict)); };
        if (is(SFTP::ResumeDiffers))
            return ComposedResult(L"Target and source files differ.", kError);
        if (is(SFTP::ResumeTargetLarger))
            return ComposedResult(L"Target file is already larger than source file.", kError);
        if (is(SFTP::ResumeTextMode))
            return ComposedResult(L"Files opened in text mode cannot be resumed.", kError);
        if (is(SFTP::ResumeConversion))
            return ComposedResult(L"Text files for which conversion is required cannot be resumed.", kError);
        return std::nullopt;
    }

    void Write(int level, const plib::TString& text)
    {
        if (m_Logger)
            m_Logger->Write(level, text);
        else if (auto logger = GetApplicationLogger())
            logger->Write(level, text);
    }

    void ReportTransfer(const BasicInfo& info, std::uint64_t done, std::uint64_t total, const ErrorCode& code)
    {
        if (std::shared_ptr<IClientHandler> handler = m_HandlerGetter().lock())
            handler->OnTransfer(code, info.param->upload != 0, FromUcs2(info.param->localPath), FromUcs2(info.param->remotePath), done, total);
        m_Result = code;
    }

    std::function<std::weak_ptr<IClientHandler>()> m_HandlerGetter;
    std::shared_ptr<plib::CLogger> m_Logger;
    std::function<ErrorCode()> m_SessionOutcome;
    CCopyProof& m_Proof;
    IClient::LocalTargetPreparer m_Preparer;
    IClient::LocalFileHolder m_Holder;
    bool m_Writing = false;
    ErrorCode m_Result;
    STransferredFile m_Transferred;
    bool m_Failed = false;
    // The bytes that arrived of a download whose file changed while it was copied, and its size at OPEN.
    std::optional<std::uint64_t> m_Changed;
    std::uint64_t m_ChangedFrom = 0;
    // The bytes that arrived of a download whose file grew past its size at OPEN while it was copied,
    // and that size.
    plib::TString m_TimeNotCarried;
    std::optional<std::uint64_t> m_Grew;
    std::uint64_t m_GrewFrom = 0;
    bool m_FetchAgainOnChange;
    bool m_ChangedPending = false;
    std::function<std::optional<ErrorCode>(const plib::TString&)> m_KeepNotStart;
};

ErrorCode CSftpClient::RunTransfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                                   std::uint64_t startOffset)
{
    Log(3, upload ? L"Uploading file " + localPath + L" into " + remotePath : L"Downloading file " + remotePath + L" into " + localPath);
    m_copyProof.StartCall();
    m_transferred = STransferredFile();
    SFTP::SftpcManager2* engine = LiveEngine();
    if (engine == nullptr) {
        return Conclude(Lost(), [&](IClientHandler& h, const ErrorCode& r) {
            h.OnTransfer(r, upload, localPath, remotePath, upload ? startOffset : 0, kUnknownCount);
        });
    }
    ErrorCode result;
    // A download whose file changed while it was read goes once more from the first byte.
    for (bool again = false;; again = true) {
        try {
            // Whether the transfer resumes is the engine's decision: it compares the two files.
            SFTP::TransferParam param(upload ? 1 : 0, ToUcs2(localPath), ToUcs2(remotePath));
            // A download that replaces its local file starts from the first byte; the engine opens the
            // local file only once the server has opened the remote one.
            param.resume = upload || (GetResumeDownloads() && !again);
            // An upload that keeps a server file it cannot continue never empties it instead: a resume
            // that fails (the file is not this file's start, or cannot be compared) fails the upload.
            param.overwrite = !(upload && GetUploadKeepsOtherFile());
            CSFTPClientTransferInterface callbacks(
                [this] { return GetHandler(); }, GetLoggerPtr(),
                [this, engine] {
                    if (m_aborted)
                        return ErrorCode(plib::TString(), kCancelled);
                    if (engine->IsClosed())
                        return Lost();
                    return ErrorCode(plib::TString(), kError);
                },
                m_copyProof, upload ? LocalTargetPreparer() : GetLocalTargetPreparer(),
                upload ? LocalFileHolder() : GetLocalFileHolder(), !upload && !again,
                upload ? std::function<std::optional<ErrorCode>(const plib::TString&)>(
                             [this](const plib::TString& remote) { return KeepServerFileNotStart(remote); })
                       : nullptr);
            RunEngineTransfer(*engine, param, callbacks);
            result = callbacks.GetResult();
            m_transferred = callbacks.GetTransferredFile();
            if (!callbacks.IsChangedPending())
                break;
            m_copyProof.StartCall();
        } catch (const std::exception& e) {
            result = Conclude(ErrorCode(FromNarrow(e.what()), kError), [&](IClientHandler& h, const ErrorCode& r) {
                h.OnTransfer(r, upload, localPath, remotePath, kUnknownCount, kUnknownCount);
            });
            break;
        }
    }
    return result;
}

void CSftpClient::RunEngineTransfer(SFTP::SftpcManager2& engine, SFTP::TransferParam& param, SFTP::TransferInterface& callbacks)
{
    // An abort reaches the transfer through its abort event while it runs.
    struct Running {
        Running(CSftpClient& client, const SFTP::Event& abort) : m_client(client)
        {
            std::lock_guard<std::mutex> lock(m_client.m_lock);
            m_client.m_transferAbort = abort;
        }
        ~Running()
        {
            std::lock_guard<std::mutex> lock(m_client.m_lock);
            m_client.m_transferAbort.reset();
        }
        CSftpClient& m_client;
    } running(*this, param.abortEvent);
    SFTP::SftpcManager3::Transfer(param, callbacks, static_cast<SFTP::SftpcManager3&>(engine));
}

ErrorCode CSftpClient::CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool,
                                         bool& notStart)
{
    notStart = false;
    Log(3, L"Comparing " + remotePath + L" with the start of " + localPath);
    SFTP::SftpcManager2* engine = LiveEngine();
    if (engine == nullptr)
        return Lost();
    // What the look met: the first failure that decides a transfer.
    struct CLook : SFTP::TransferInterface {
        bool OnFailed(const FailureInfo& info) override
        {
            if (info.fatal && !failure) failure = info;
            return true;
        }
        std::optional<FailureInfo> failure;
    } look;
    SFTP::TransferParam param(1, ToUcs2(localPath), ToUcs2(remotePath));
    param.overwrite = false;
    param.checkResumeOnly = true;
    try {
        RunEngineTransfer(*engine, param, look);
    } catch (const std::exception& e) {
        return ErrorCode(FromNarrow(e.what()), kError);
    }
    if (m_aborted)
        return ErrorCode(plib::TString(), kCancelled);
    if (engine->IsClosed())
        return Lost();
    if (look.failure && look.failure->stage == 1)
        notStart = ShowsOtherFile(FromUcs2(look.failure->message));
    // Any other failure tells nothing of the file's bytes; the upload meets it itself.
    return ErrorCode(plib::TString(), kComplete);
}

ErrorCode CSftpClient::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset)
{
    return RunTransfer(true, localPath, remotePath, startOffset);
}

ErrorCode CSftpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return RunTransfer(false, localPath, remotePath, 0);
}

template <class Call, class Callback>
ErrorCode CSftpClient::RunRequest(const plib::TString& startLine, Call&& call, Callback&& callback)
{
    Log(3, startLine);
    ErrorCode result = Lost();
    if (SFTP::SftpcManager2* engine = LiveEngine()) {
        try {
            result = ServerStatusResult(call(*engine, GetReplyTimeout()));
        } catch (const std::exception& e) {
            result = ErrorCode(FromNarrow(e.what()), kError);
        }
    }
    return Conclude(result, callback);
}

ErrorCode CSftpClient::CreateDirectory(const plib::TString& path)
{
    return RunRequest(
        L"Creating directory " + path,
        [&](SFTP::SftpcManager2& m, int timeout) {
            return m.MakeDirectory(ToUcs2(path), SFTP::FileAttributes(SFTP::SSH_FILEXFER_TYPE_DIRECTORY), timeout);
        },
        [&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
}

ErrorCode CSftpClient::RemoveDirectory(const plib::TString& path)
{
    return RunRequest(
        L"Deleting directory " + path, [&](SFTP::SftpcManager2& m, int timeout) { return m.RemoveDirectory(ToUcs2(path), timeout); },
        [&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
}

ErrorCode CSftpClient::DeleteFile(const plib::TString& path)
{
    return RunRequest(
        L"Deleting file " + path, [&](SFTP::SftpcManager2& m, int timeout) { return m.Remove(ToUcs2(path), timeout); },
        [&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
}

ErrorCode CSftpClient::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    return RunRequest(
        L"Renaming file " + oldPath + L" into " + newPath,
        [&](SFTP::SftpcManager2& m, int timeout) { return m.Rename(ToUcs2(oldPath), ToUcs2(newPath), timeout); },
        [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

ErrorCode CSftpClient::GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry)
{
    entry = WIN32_FIND_DATAW{};
    SFTP::NameEntryW found;
    const ErrorCode result = RunRequest(
        L"Looking at file " + path,
        [&](SFTP::SftpcManager2& m, int timeout) { return m.Stat(ToUcs2(path), found.attrs, timeout); },
        [](IClientHandler&, const ErrorCode&) {});
    if (IsErrorCodeSuccess(result)) {
        found.fileName = ToUcs2(path);
        entry = FillFindDataFromNameEntry(found);
    }
    return result;
}

ErrorCode CSftpClient::SetTransferType(bool textMode)
{
    if (textMode)
        return ComposedResult(L"ASCII mode is not supported for SFTP", kError);
    return ErrorCode();
}

}  // namespace Ftp
