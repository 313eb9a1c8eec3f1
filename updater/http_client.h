// The updater's downloader: one URL over HTTP or HTTPS (libcurl) into a local file, reported through
// the client handler interface like the file-transfer clients.
//
// The client is an Ftp::IClient so that the updater window can watch it like any other client, but
// it only downloads: every other operation answers code -1 "Not implemented" without a callback.
// Callers run Connect, Download and DownloadUrl directly on their own thread; they block until the
// answer is complete or has failed, and the handler's callbacks run on that thread, synchronously.
// The client's worker thread is never given work.
//
// What a download promises:
//  - The scheme is honoured: "https" is TLS checked against the CA store (SetCaFile) and the host
//    name, and a certificate that fails ends the download (no question is asked); "http" is plain;
//    any other scheme is refused. A proxy comes from the environment (http_proxy, https_proxy,
//    no_proxy, as libcurl reads them).
//  - Redirects are followed, at most 5 of them, to http or https only and never from https to http;
//    the body of a redirect answer is dropped. Only the final answer reaches the local file.
//  - The request carries the path and query as written ("%2F" stays "%2F").
//  - No endless wait: the connection (TLS included) must be up within the connect time-out
//    (15 s), a transfer that moves less than 1 byte per second for the stall time-out (30 s)
//    fails, and a download with a time limit (SetTimeLimit) fails with kTimedOutText once it has
//    taken longer than that, redirects and all, however steadily the server sends.
//  - The local file is created (or truncated) when the final answer starts, also for an empty
//    body or an error page; a download that fails before an answer leaves no file.
//  - OnTransfer with code 6 after every block written (at most 32768 bytes each) with the bytes
//    done and the Content-Length total (0 when the answer has none), then one final OnTransfer
//    with the result and the counters, on every end.
//  - Results: status 200 with a complete body gives 0; 404 gives 2 "File not found: " + the path
//    (the error page is kept in the file); any other status -1 "HTTP status <n>"; a body cut short
//    -1 kCutShortText, a transfer that stalled -1 kStalledText (libcurl's own text for both goes
//    to the client's log); a connection or TLS failure -1 with libcurl's text. GetLastFailure
//    tells these apart.
//  - A size limit (SetSizeLimit) refuses a larger answer: one that announces more is refused
//    before its file is made, one that sends more is written up to the limit (the partial file is kept
//    for the caller to delete); either gives -1 kTooLargeText.
//  - A wait callback (SetWaitCallback) runs on the downloading thread while the transfer goes on,
//    at least about once a second also when nothing arrives; it may throw to cancel, as a
//    progress report may.
//  - A handler that throws from a progress report cancels: the download ends at once, no further
//    report is made, the partial file is closed and kept for the caller to delete, and the call
//    returns code 5 with the exception's text. A throw from the final report is swallowed and the
//    result returned as it was. No exception leaves the client.
#pragma once

#include "base/inet_address.h"
#include "base/tstring.h"
#include "transfer/ftp_client_interface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Ftp {

// How the last download failed, for callers that word the reason themselves.
enum class HttpFailure { None, TooLarge, CutShort, Stalled, TimedOut, Other };

class CHttpClient : public IClient
{
public:
    static constexpr const wchar_t* kCutShortText = L"The download was cut short before the whole file arrived.";
    static constexpr const wchar_t* kStalledText = L"The download stalled: the server sent nothing for too long.";
    static constexpr const wchar_t* kTooLargeText = L"The file is larger than the updater accepts.";
    static constexpr const wchar_t* kTimedOutText = L"The download took longer than the updater allows.";

    CHttpClient() = default;
    ~CHttpClient() override;

    // Records the address for the following Download (user name and password are not used) and
    // makes the scheme "http". Reports OnConnect with code 6, then with the result (always 0).
    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    // GET of `remotePath` (path and query, as written) on the recorded address into `localPath`.
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    // Connect to the URL's host and port, then Download of its path and query with its scheme. A
    // URL that cannot be read gives -1 from the download.
    ErrorCode DownloadUrl(const plib::TString& localPath, const plib::TString& url);

    // -1 "Not implemented", no log line, no callback.
    ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) override;
    ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) override;
    ErrorCode CreateDirectory(const plib::TString& path) override;
    ErrorCode RemoveDirectory(const plib::TString& path) override;
    ErrorCode DeleteFile(const plib::TString& path) override;
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode SetTransferType(bool textMode) override;

    // The PEM file of the certificates that HTTPS servers are checked against; with an empty path
    // (the default) the system's CA store. A file given replaces the system store.
    void SetCaFile(const plib::TString& path);
    plib::TString GetCaFile() const;
    // The connect time-out in milliseconds (default 15000) and the time in seconds for which a
    // transfer may move less than 1 byte per second before it fails (default 30). For tests.
    void SetConnectTimeout(long milliseconds) { m_ConnectTimeout = milliseconds; }
    void SetStallTimeout(long seconds) { m_StallTimeout = seconds; }
    // The most time in milliseconds a Download may take, from its start to its last byte; 0 (the
    // default) for no limit.
    void SetTimeLimit(DWORD milliseconds) { m_TimeLimit = milliseconds; }
    // The most bytes an answer's body may have; 0 (the default) for no limit.
    void SetSizeLimit(std::uint64_t bytes) { m_SizeLimit = bytes; }
    // Called while a download runs (see above); an empty function for none. Set it before a
    // download, on the thread that downloads.
    void SetWaitCallback(std::function<void()> callback) { m_WaitCallback = std::move(callback); }
    // How the last Download ended; read it on the thread that downloaded.
    HttpFailure GetLastFailure() const { return m_LastFailure; }

    static constexpr std::size_t kBlockSize = 32768;
    static constexpr int kMaxRedirects = 5;

private:
    mutable std::mutex m_Lock;  // guards the texts below: the settings may change from any thread
    plib::CInetAddress m_Address;
    plib::TString m_Scheme = L"http";
    plib::TString m_CaFile;
    std::atomic<long> m_ConnectTimeout{15000};
    std::atomic<long> m_StallTimeout{30};
    std::atomic<std::uint64_t> m_SizeLimit{0};
    std::atomic<DWORD> m_TimeLimit{0};
    std::function<void()> m_WaitCallback;
    HttpFailure m_LastFailure = HttpFailure::None;
};

// A URL in its parts. `Path` holds the path and, after "?", the query exactly as written (not
// decoded); a fragment is dropped. `Host` is an IPv6 address without its brackets.
struct CUrlParts {
    plib::TString Scheme;
    plib::TString Host;
    int Port = 0;
    plib::TString Path;

    plib::CInetAddress GetAddress() const { return plib::CInetAddress(Host, Port); }
};

// The parts of a URL by libcurl's URL parser: the scheme in lower case, the port written in the URL
// or the scheme's default (80 for "http", 443 for "https"). A URL that cannot be read gives the
// empty record (empty texts, port 0). Never blocks.
CUrlParts CrackUrl(const plib::TString& url);

}  // namespace Ftp

using Ftp::CrackUrl;
using Ftp::CUrlParts;
