// The updater's HTTP(S) downloader on libcurl's easy interface (RFC 9110 semantics, RFC 9112
// messages; libcurl speaks the wire). Redirects are followed here, not by libcurl, so that every
// hop's scheme can be checked before it is requested.
#include "updater/http_client.h"

#include "base/file_utils.h"
#include "platform/last_error.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ftp {

namespace {

// libcurl's process-wide state, set up once before the first handle (the counterpart of the
// process-wide Internet handle) and kept until the process ends.
void EnsureCurlInitialised()
{
    // The function-local static makes curl_global_init run once, even when several threads
    // download at the same time; its result is not checked here, so a failed set-up shows only
    // when curl_easy_init returns null.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

// Lets CurlEasy clean up the easy handle on every return from Download's request lambda, early
// error returns and redirect exits included.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Frees the parsed URL handle on each of CrackUrl's returns.
struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Closes the download file when CDownloadState goes away; Download closes it itself first (through
// release) so that it can see a close error.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One part of a parsed URL; empty when the URL has none.
std::string GetUrlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    // libcurl allocates the part's text; it is copied and then given back with curl_free. A part
    // the URL lacks, such as a query, gives an error code and so an empty string.
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::string();
    std::string value(text);
    curl_free(text);
    return value;
}

bool IsHttpScheme(const plib::TString& scheme) { return scheme == plib::TString(L"http") || scheme == plib::TString(L"https"); }

// The text of an exception thrown by a handler; empty for one that is not a std::exception.
plib::TString ExceptionText(std::exception_ptr error)
{
    try {
        // Rethrowing is how the exception's type is recovered from the std::exception_ptr, so that
        // its what() text can be read.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return plib::TString::FromUtf8(e.what(), std::strlen(e.what()));
    } catch (...) {
        return plib::TString();
    }
}

// A header line's value when the line is that header (name compared without regard to case).
bool HeaderValue(const std::string& line, const char* name, std::string& value)
{
    const std::size_t length = std::strlen(name);
    // Example: for "Content-Length: 42\r\n" and name "Content-Length" (14 chars), line[14] is ':',
    // the space and the "\r\n" are trimmed, and value is "42". "Content-Length-X: 1" fails because
    // line[14] is not ':'.
    if (line.size() <= length || line[length] != ':' || strncasecmp(line.data(), name, length) != 0) return false;
    std::size_t begin = length + 1;
    std::size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    value = line.substr(begin, end - begin);
    return true;
}

// The state of one download across its redirect hops, shared with libcurl's callbacks. The
// callbacks never let an exception out into libcurl: they note it here and stop the transfer.
struct CDownloadState {
    // Set once the easy handle exists, so that EndOfHeaders can ask libcurl for the status code of
    // the answer whose headers just ended.
    CURL* Curl = nullptr;
    std::function<void(std::uint64_t done, std::uint64_t total)> Progress;  // may throw (cancel)
    std::function<void(int level, const plib::TString& text)> Log;
    std::function<void()> Wait;  // may throw (cancel)
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    plib::TString LocalPath;
    std::uint64_t SizeLimit = 0;  // 0: none

    // The answer being received.
    std::string Location;
    // -1 when the answer announced no length or announced one that could not be read.
    long long ContentLength = -1;
    bool Chunked = false;
    // Set by EndOfHeaders for a redirect; each new status line clears it.
    bool DropBody = false;  // a redirect's body
    // Once set it stays set for the rest of the download: later header lines are ignored and
    // Download's redirect loop ends.
    bool IsFinal = false;   // the answer that goes to the file

    std::unique_ptr<std::FILE, FileCloser> File;
    // Bytes written to the file; it never goes past SizeLimit.
    std::uint64_t Done = 0;
    std::uint64_t Total = 0;

    // Why the transfer was stopped from a callback, when it was.
    bool Failed = false;
    bool TooLarge = false;
    plib::TString FailureText;
    bool Cancelled = false;
    plib::TString CancelText;
    bool TimedOut = false;

    // Only the latest text is kept. The callback that fails then returns false, libcurl aborts,
    // and Download reads Failed before libcurl's own code.
    void Fail(const plib::TString& text)
    {
        Failed = true;
        FailureText = text;
    }
    void RefuseTooLarge()
    {
        TooLarge = true;
        Fail(CHttpClient::kTooLargeText);
    }

    // The end of an answer's header block: a redirect is only passed through, the final answer
    // opens the local file.
    bool EndOfHeaders()
    {
        long status = 0;
        curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &status);
        // A 1xx answer has no body; its headers were already cleared when its status line came,
        // and the next status line clears them again.
        if (status < 200) return true;  // an interim answer (100 Continue): the real one follows
        // A 3xx answer without Location is taken as the final answer: it is written to the file
        // and ends as "HTTP status 3xx".
        if (status >= 300 && status < 400 && !Location.empty()) {
            DropBody = true;
            return true;
        }
        IsFinal = true;
        // Example: "Content-Length: 1000" gives Total 1000; a chunked answer, or one with no
        // length, gives 0.
        Total = Chunked || ContentLength < 0 ? 0 : static_cast<std::uint64_t>(ContentLength);
        // Example: with a limit of 500 and an announced length of 1000 the download is refused
        // here, before the file is opened, so no file is made.
        if (SizeLimit != 0 && Total > SizeLimit) {
            Log(plib::LogError, plib::TString(L"The answer announces ") + plib::TString::FromInt64(static_cast<std::int64_t>(Total))
                                    + L" bytes, more than the limit of " + plib::TString::FromInt64(static_cast<std::int64_t>(SizeLimit)));
            RefuseTooLarge();
            return false;
        }
        // Never through a link, a FIFO or a device at the download's name.
        const int fd = plib::OpenOwnFileForWriting(LocalPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // fdopen takes over the descriptor only when it succeeds; when it fails, the
            // descriptor is closed here because nothing else owns it.
            File.reset(::fdopen(fd, "wb"));
            if (!File) ::close(fd);
        }
        if (!File) {
            // The error reported is that of the step that failed: the open's, or fdopen's errno as
            // converted by SetLastErrorFromErrno.
            const DWORD error = fd < 0 ? ::GetLastError() : SetLastErrorFromErrno();
            Log(plib::LogError, plib::TString(L"Could not open local file ") + LocalPath);
            Fail(plib::GetErrorText(error));
            return false;
        }
        return true;
    }

    bool Header(const char* data, std::size_t size)
    {
        if (IsFinal) return true;  // the trailer of a chunked body changes nothing
        const std::string line(data, size);
        std::string value;
        // A status line starts each answer: an interim 1xx within one transfer, or a hop after a
        // redirect that used this same state. The previous answer's values must not carry over.
        if (line.rfind("HTTP/", 0) == 0) {
            Location.clear();
            ContentLength = -1;
            Chunked = false;
            DropBody = false;
        } else if (line == "\r\n" || line == "\n") {
            return EndOfHeaders();
        } else if (HeaderValue(line, "Location", value)) {
            Location = value;
        } else if (HeaderValue(line, "Content-Length", value)) {
            char* end = nullptr;
            errno = 0;
            const long long length = std::strtoll(value.c_str(), &end, 10);
            // Examples: "abc" (nothing parsed), "-5" (negative) and a number too large for long
            // long (ERANGE) all give -1, which means the length is unknown.
            ContentLength = errno == 0 && end != value.c_str() && length >= 0 ? length : -1;
        } else if (HeaderValue(line, "Transfer-Encoding", value)) {
            // The match ignores case and looks for a substring, so "gzip, chunked" counts as
            // chunked.
            Chunked = plib::TString(value).ToLower().Find(L"chunked") >= 0;
        }
        return true;
    }

    bool Body(const char* data, std::size_t size)
    {
        // A redirect's body is accepted and discarded, so libcurl keeps reading it and the
        // connection stays in step for the next hop.
        if (DropBody) return true;
        // Data that arrives before a final answer's header block has ended is treated as a
        // failure.
        if (!IsFinal || !File) {
            Fail(L"The server sent a body without an answer");
            return false;
        }
        // What goes beyond the limit is not written.
        const bool beyondLimit = SizeLimit != 0 && Done + size > SizeLimit;
        if (beyondLimit) size = static_cast<std::size_t>(SizeLimit - Done);
        while (size > 0) {
            // Writing in blocks of at most kBlockSize means Progress is called after each block,
            // as the header promises.
            const std::size_t block = std::min(size, CHttpClient::kBlockSize);
            if (std::fwrite(data, 1, block, File.get()) != block) {
                Fail(plib::GetErrorText(SetLastErrorFromErrno()));
                return false;
            }
            Done += block;
            data += block;
            size -= block;
            try {
                // Progress is caught here, and not in DeliverToState, so that a throw counts as a
                // cancel rather than as a failure.
                Progress(Done, Total);
            } catch (...) {
                Cancelled = true;
                CancelText = ExceptionText(std::current_exception());
                return false;
            }
        }
        if (beyondLimit) {
            Log(plib::LogError, plib::TString(L"The answer goes on beyond the limit of ")
                                    + plib::TString::FromInt64(static_cast<std::int64_t>(SizeLimit)) + L" bytes");
            RefuseTooLarge();
            return false;
        }
        return true;
    }

    // libcurl's progress meter: runs while the transfer goes on, also when nothing arrives.
    bool Tick()
    {
        // The deadline is checked on each progress tick. Returning false makes TickState return
        // non-zero, and libcurl then aborts the transfer.
        if (Deadline && std::chrono::steady_clock::now() >= *Deadline) {
            TimedOut = true;
            return false;
        }
        if (!Wait) return true;
        try {
            Wait();
        } catch (...) {
            Cancelled = true;
            CancelText = ExceptionText(std::current_exception());
            return false;
        }
        return true;
    }
};

// libcurl aborts a transfer whose progress callback returns non-zero.
int TickState(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<CDownloadState*>(context)->Tick() ? 0 : 1;
}

// libcurl's header and write callbacks: `Take` is CDownloadState::Header or CDownloadState::Body.
template <bool (CDownloadState::*Take)(const char*, std::size_t)>
size_t DeliverToState(char* data, size_t size, size_t count, void* context)
{
    auto* state = static_cast<CDownloadState*>(context);
    try {
        // libcurl treats any return other than size * count as a write error and aborts; Download
        // then looks at the state's flags rather than at that error.
        return (state->*Take)(data, size * count) ? size * count : 0;
    } catch (...) {
        // An exception not handled inside Header or Body, for example one thrown by Log, becomes a
        // failure with the exception's text, not a cancel.
        state->Fail(ExceptionText(std::current_exception()));
        return 0;
    }
}

// Composes the URL of a request: scheme, host (an IPv6 address in brackets), port, then the path
// and query as given.
plib::TString ComposeUrl(const plib::TString& scheme, const plib::CInetAddress& address, const plib::TString& path)
{
    plib::TString host = address.GetHost();
    if (host.Find(L":") >= 0) host = plib::TString(L"[") + host + plib::TString(L"]");
    plib::TString url = scheme + plib::TString(L"://") + host + plib::TString(L":") + plib::TString::FromInt64(address.GetPort());
    if (path.IsEmpty() || path[0] != L'/') url += plib::TString(L"/");
    return url + path;
}

}  // namespace

CHttpClient::~CHttpClient()
{
    Stop(kDestroyTimeout);
}

void CHttpClient::SetCaFile(const plib::TString& path)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CaFile = path;
}

plib::TString CHttpClient::GetCaFile() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_CaFile;
}

ErrorCode CHttpClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    try {
        // A throw during the first report counts as a cancel: it is logged and returned with
        // kCancelled, and the recorded address and scheme stay as they were.
        Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, password); });
    } catch (...) {
        ErrorCode cancelled(ExceptionText(std::current_exception()), kCancelled);
        LogResult(cancelled);
        return cancelled;
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Address = server;
        // Each Connect resets the scheme to "http", so DownloadUrl has to set its own scheme after
        // Connect.
        m_Scheme = L"http";
    }
    const ErrorCode result;
    std::shared_ptr<IClientHandler> handler = GetHandler().lock();
    LogResult(result);
    try {
        if (handler) handler->OnConnect(result, server, userName, password);
    } catch (...) {
        // The handler's own trouble at the last report changes nothing of the result.
    }
    return result;
}

ErrorCode CHttpClient::DownloadUrl(const plib::TString& localPath, const plib::TString& url)
{
    // A URL that cannot be read gives empty parts; Connect still runs, the scheme then becomes
    // empty, and Download returns "The URL cannot be read".
    const CUrlParts parts = CrackUrl(url);
    const ErrorCode connected = Connect(parts.GetAddress(), plib::TString(), plib::TString());
    // Connect's only result other than success is a cancel.
    if (connected.code == kCancelled) return connected;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Scheme = parts.Scheme;
    }
    return Download(localPath, parts.Path);
}

ErrorCode CHttpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    EnsureCurlInitialised();
    plib::TString scheme;
    plib::CInetAddress address;
    plib::TString caFile;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The settings are copied under the lock, so a change from another thread during the
        // download affects only the next download.
        scheme = m_Scheme;
        address = m_Address;
        caFile = m_CaFile;
    }

    CDownloadState state;
    state.LocalPath = localPath;
    state.SizeLimit = m_SizeLimit.load();
    state.Wait = m_WaitCallback;
    if (const DWORD limit = m_TimeLimit.load())
        state.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    // Reset so that GetLastFailure describes only this download.
    m_LastFailure = HttpFailure::None;
    state.Log = [this](int level, const plib::TString& text) { Log(level, text); };
    state.Progress = [&](std::uint64_t done, std::uint64_t total) {
        if (std::shared_ptr<IClientHandler> handler = GetHandler().lock())
            handler->OnTransfer(ErrorCode(plib::TString(), kInProgress), false, localPath, remotePath, done, total);
    };

    // The lambda is run at once so that each early return still reaches the file close and the
    // final report that follow it.
    ErrorCode result = [&]() -> ErrorCode {
        if (!IsHttpScheme(scheme))
            return ErrorCode(scheme.IsEmpty() ? plib::TString(L"The URL cannot be read")
                                              : plib::TString(L"Unsupported URL scheme: ") + scheme,
                             kError);
        CurlEasy curl(curl_easy_init());
        if (!curl) return ErrorCode(L"Could not create an HTTP request", kError);
        state.Curl = curl.get();
        char errorBuffer[CURL_ERROR_SIZE] = {};
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        // Without this, libcurl may use signals for its time-outs, which a program with several
        // threads cannot allow.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl does not follow redirects itself; the loop below does, after checking each
        // target.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to match the host name; 1 above requires the
        // certificate chain to check out.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string caPath = caFile.ToAnsi();
        if (!caPath.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, caPath.c_str());
            // With a CA file given, the CA directory is cleared so that only the file's
            // certificates are trusted.
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_ConnectTimeout.load());
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // A transfer that moves less than 1 byte per second for this many seconds ends with
        // CURLE_OPERATION_TIMEDOUT.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, m_StallTimeout.load());
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockSize));
        // Keeps a proxy's CONNECT answer out of the header callback, where its status line would
        // be taken for the server's answer.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &DeliverToState<&CDownloadState::Header>);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DeliverToState<&CDownloadState::Body>);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        // The progress meter is switched on only when something needs the ticks: a wait callback
        // or a deadline.
        if (state.Wait || state.Deadline) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TickState);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
        }

        std::string url = ComposeUrl(scheme, address, remotePath).ToUtf8();
        for (int redirects = 0;; ++redirects) {
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            // Cleared so that a message left by an earlier hop is not shown for this one.
            errorBuffer[0] = '\0';
            const CURLcode code = curl_easy_perform(h);
            // The callbacks' flags are checked before libcurl's code, because an abort from a
            // callback turns into a generic libcurl error that would hide the real reason.
            if (state.Cancelled) return ErrorCode(state.CancelText, kCancelled);
            if (state.TimedOut) {
                m_LastFailure = HttpFailure::TimedOut;
                Log(plib::LogError, plib::TString(L"The download was stopped after ") + plib::TString::FromInt64(m_TimeLimit.load())
                                        + L" ms, its time limit");
                return ErrorCode(kTimedOutText, kError);
            }
            if (state.Failed) {
                if (state.TooLarge) m_LastFailure = HttpFailure::TooLarge;
                return ErrorCode(state.FailureText, kError);
            }
            if (code != CURLE_OK) {
                const plib::TString curlText = plib::TString::FromUtf8(std::string(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code)));
                curl_off_t connected = 0;
                // A connect time above zero means the connection was made, so a time-out after
                // that is a stall; a time-out before it returns libcurl's own text.
                curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
                if (code == CURLE_PARTIAL_FILE)
                    m_LastFailure = HttpFailure::CutShort;
                else if (code == CURLE_OPERATION_TIMEDOUT && connected > 0)
                    m_LastFailure = HttpFailure::Stalled;
                else
                    return ErrorCode(curlText, kError);
                Log(plib::LogError, plib::TString(L"libcurl: ") + curlText);
                return ErrorCode(m_LastFailure == HttpFailure::CutShort ? kCutShortText : kStalledText, kError);
            }
            if (state.IsFinal) break;

            // A redirect: its target is checked before it is requested.
            char* target = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
            const plib::TString next = plib::TString::FromUtf8(std::string(target ? target : ""));
            // redirects counts the hops already followed, so the sixth redirect answer (redirects
            // == 5) is refused and at most 5 are followed.
            if (redirects == kMaxRedirects)
                return ErrorCode(plib::TString(L"Too many redirects (more than 5): ") + next, kError);
            // A target that cannot be read has an empty scheme and is refused with the rest.
            const plib::TString nextScheme = CrackUrl(next).Scheme;
            if (!IsHttpScheme(nextScheme))
                return ErrorCode(plib::TString(L"Redirect to an unsupported URL refused: ") + next, kError);
            // Going from http to https is allowed; only the step down from https is refused.
            if (scheme == plib::TString(L"https") && nextScheme == plib::TString(L"http"))
                return ErrorCode(plib::TString(L"Redirect from https to http refused: ") + next, kError);
            scheme = nextScheme;
            url = next.ToUtf8();
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Only 200 counts as success; 204 or 206, for example, give "HTTP status <n>".
        if (status == 200) return ErrorCode(plib::TString(), kComplete);
        if (status == 404) return ErrorCode(plib::TString(L"File not found: ") + remotePath, kFileNotFound);
        return ErrorCode(plib::TString(L"HTTP status ") + plib::TString::FromInt64(status), kError);
    }();

    // release() is called before fclose, so FileCloser does not close the file a second time. A
    // close error, such as a failed final flush, overrides only a successful result.
    if (state.File && std::fclose(state.File.release()) != 0 && result.code == kComplete)
        result = ErrorCode(plib::GetErrorText(SetLastErrorFromErrno()), kError);
    // Any failure that was not classified above is recorded as Other; a success or a cancel leaves
    // None.
    if (m_LastFailure == HttpFailure::None && result.code != kComplete && result.code != kCancelled)
        m_LastFailure = HttpFailure::Other;

    LogResult(result);
    // A cancelling handler has said its last word: it gets no further report.
    if (result.code == kCancelled && state.Cancelled) return result;
    try {
        if (std::shared_ptr<IClientHandler> handler = GetHandler().lock())
            handler->OnTransfer(result, false, localPath, remotePath, state.Done, state.Total);
    } catch (...) {
        // The handler's own trouble at the last report changes nothing of the result.
    }
    return result;
}

// Each operation the client does not support hands an empty command to IClient::ExecuteCommand and
// returns its answer unchanged.
ErrorCode CHttpClient::ListFiles(const plib::TString&, std::vector<WIN32_FIND_DATAW>&) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::Upload(const plib::TString&, const plib::TString&, std::uint64_t) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::CreateDirectory(const plib::TString&) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::RemoveDirectory(const plib::TString&) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::DeleteFile(const plib::TString&) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::Rename(const plib::TString&, const plib::TString&) { return IClient::ExecuteCommand(plib::TString()); }

ErrorCode CHttpClient::SetTransferType(bool) { return IClient::ExecuteCommand(plib::TString()); }

CUrlParts CrackUrl(const plib::TString& url)
{
    EnsureCurlInitialised();
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    // A URL that libcurl cannot parse gives the empty record.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.ToUtf8().c_str(), 0) != CURLUE_OK) return CUrlParts();

    CUrlParts parts;
    parts.Scheme = plib::TString::FromUtf8(GetUrlPart(parsed.get(), CURLUPART_SCHEME)).ToLower();
    std::string host = GetUrlPart(parsed.get(), CURLUPART_HOST);
    // The brackets are removed here and added back by ComposeUrl. Example: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    parts.Host = plib::TString::FromUtf8(host);
    // CURLU_DEFAULT_PORT supplies the scheme's default port when the URL names none.
    const std::string port = GetUrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.Port = plib::TString(port).ToInt(0);
    std::string path = GetUrlPart(parsed.get(), CURLUPART_PATH);
    char* query = nullptr;
    // The query is appended as written, without decoding; the fragment is never read, so it is
    // dropped.
    if (curl_url_get(parsed.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
        path += "?";
        path += query;
        curl_free(query);
    }
    parts.Path = plib::TString::FromUtf8(path);
    // A URL that parses but has no scheme or no host gives the empty record, which callers treat
    // as unreadable.
    if (parts.Scheme.IsEmpty() || parts.Host.IsEmpty()) return CUrlParts();
    return parts;
}

}  // namespace Ftp
