// The client interface of the file-transfer engine and its callback interface.
//
// Every client (FTP, FTP over TLS, SFTP, the local file system, and the reconnecting wrapper around
// each of them) is an Ftp::IClient. A client is also a threaded invoker: other threads post its
// operations (PostCall), which then run one after another on the client's own worker thread; the
// worker thread itself, or the wrapper that owns the client, calls them directly.
//
// Result report, the convention every reporting operation ends with:
//   1. "Returning Ftp::ErrorCode=" + the detailed text at level 1 (DEBUG) to the client's logger;
//   2. a failure with a detailed text logs that text again at level 4 (ERROR);
//   3. the handler (when it still exists) gets the callback of the operation with the result;
//   4. the result is returned.
// Handler callbacks run on the thread that runs the operation, without any client lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cert_trust.h"
#include "base/inet_address.h"
#include "base/invoker.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/tstring.h"
#include "platform/win_types.h"
#include "transfer/copy_proof.h"
#include "transfer/ftp_error_code.h"

namespace Ftp {

// The server's file that a download fetched or an upload stored: its size and modification time
// (UTC; zero where the server gave none) as the server gave them for it (IClient::GetTransferredFile).
struct STransferredFile
{
    std::optional<std::uint64_t> size;
    FILETIME time{};
    // Why the transfer could not give its target the source's modification time (a time that the
    // protocol cannot carry, a refusal of the server's); empty where it gave it, or had none to give.
    plib::TString timeNotCarried;
};

// What a client reports to whoever watches it. Every callback does nothing by default.
class IClientHandler
{
public:
    virtual ~IClientHandler() = default;
    virtual void OnConnect(ErrorCode result, const plib::CInetAddress& address, const plib::TString& userName,
                           const plib::TString& password) {}
    virtual void OnListFiles(ErrorCode result, const plib::TString& folderPath, const std::vector<WIN32_FIND_DATAW>& entries) {}
    // `first` and `second` are the operation's two paths in the order of its arguments (local then
    // remote for both directions).
    virtual void OnTransfer(ErrorCode result, bool upload, const plib::TString& first, const plib::TString& second,
                            std::uint64_t bytesDone, std::uint64_t bytesTotal) {}
    virtual void OnCreateDirectory(ErrorCode result, const plib::TString& path) {}
    virtual void OnRemoveDirectory(ErrorCode result, const plib::TString& path) {}
    virtual void OnDeleteFile(ErrorCode result, const plib::TString& path) {}
    virtual void OnRename(ErrorCode result, const plib::TString& oldPath, const plib::TString& newPath) {}
    virtual void OnCommand(ErrorCode result, const plib::TString& command) {}
    // A TLS server certificate failed verification (or is not the one remembered): whether to go on.
    // Called on the client's worker thread, which waits for the answer; a handler with a UI posts
    // the question to the GUI thread. The default refuses.
    virtual plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question)
    {
        return plib::ETrustAnswer::Refuse;
    }
    // An SSH server shows a host key that is not in the known-hosts file: whether to trust it.
    // Called on the SSH session's thread while the connecting operation waits. The default refuses.
    virtual plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                              const plib::TString& fingerprint)
    {
        return plib::ETrustAnswer::Refuse;
    }
};

class IClient : public plib::CThreadedAsynchronousInvoker<IClient>
{
public:
    IClient() = default;
    ~IClient() override;

    virtual ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) = 0;
    virtual ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) = 0;
    virtual ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) = 0;
    virtual ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) = 0;
    virtual ErrorCode CreateDirectory(const plib::TString& path) = 0;
    virtual ErrorCode RemoveDirectory(const plib::TString& path) = 0;
    virtual ErrorCode DeleteFile(const plib::TString& path) = 0;
    virtual ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) = 0;
    virtual ErrorCode SetTransferType(bool textMode) = 0;
    // Default: code -1 "Not implemented", without a log line or callback.
    virtual ErrorCode ExecuteCommand(const plib::TString& command);
    // Default: "/" and code 0.
    virtual ErrorCode GetCurrentDirectory(plib::TString& path);
    // The entry of `path`, found by listing its parent folder into `workList` (through ListFiles, so
    // the handler sees the usual listing reports). Code 2 with an empty text when the parent has no
    // such name; a failed listing is passed on unchanged. Only an entry of exactly the name is found:
    // one whose name differs in letter case is another entry on a server that keeps case.
    virtual ErrorCode GetFileInfo(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList);
    // GetFileInfo that the handler does not hear of: the handler is set aside while the parent folder
    // is listed, so that a pane showing another folder is not sent this one. The wrapper runs it on
    // its inner client by its reconnection rules (a call that a reconnection ended fails with the
    // loss, `entry` empty).
    virtual ErrorCode LookUpEntry(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList);
    // Renames `oldPath` to `newPath` in place of the file that has the new name, so that a failed
    // rename loses nothing. The default, for servers (whose own rename may or may not replace): the
    // file of the new name is renamed aside first, to a name its folder does not hold ("NAME.replaced",
    // "NAME.replaced-2", ..., found by LookUpEntry), then `oldPath` is renamed; the file aside is
    // deleted after a rename that worked, and renamed back after one that failed. Where nothing has
    // the new name, or a folder has it, this is Rename. A failure once the file is aside is code -1
    // whose text says where the file is: "... (the file NEW is kept as it was)", or "... (the file NEW
    // is kept as ASIDE)" when it could not be put back. A file aside that cannot be deleted after the
    // rename stays, with a log line. The local client replaces with one rename(2). Reports OnRename
    // (code 6 first, then the result) with the two paths as given, and nothing of its steps.
    virtual ErrorCode RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath);
    // The size and modification time that the file at `path` has now, in `entry` (ftLastWriteTime 0
    // where the server gives no time): what a move compares before and after its copy, so that a
    // source that changed meanwhile stays. The cheapest look the client has: SFTP's STAT, FTP's SIZE
    // and MDTM where the server offers them. Default: the entry in its folder's listing (LookUpEntry).
    // No handler callback. Worker thread.
    virtual ErrorCode GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry);
    // Whether the server's file at `remotePath` is shown not to be the start of the local file
    // `localPath` (`notStart`), by the very check with which Upload decides to resume it: it is
    // longer than the local file, or the server's checksum of it (FTP's XCRC) or the bytes compared
    // (SFTP) differ. False where the file is missing, is its start, or nothing can tell (a server
    // without XCRC; an upload in text mode (`text`, SetTransferType), which a client that converts
    // line ends sends whole from its first byte). Changes nothing on the server; no handler
    // callback. A failure of the look (a lost connection) is returned with `notStart` false.
    // Default, for clients that cannot tell: false and code 0. Worker thread.
    virtual ErrorCode CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                        bool& notStart);
    virtual std::weak_ptr<IClientHandler> GetHandler() const;
    virtual void SetHandler(const std::weak_ptr<IClientHandler>& handler);
    // The client's own logger, created on first use; it lives as long as the client.
    virtual plib::CLogger* GetLogger();
    virtual std::shared_ptr<plib::CLogger> GetLoggerPtr();

    // Wakes every blocking wait of the operation that runs now (sockets shut down, events set), so
    // that it ends at once with a failure. Called from another thread (the wrapper's Abort); the
    // client must be connected anew before its next operation. The default does nothing.
    virtual void AbortOperation() {}

    // Creates a remote folder with every missing parent folder. A folder that is there under exactly
    // its name is not made again; where the server refuses to make it and holds a folder of the name
    // in another letter case only (a server that does not keep case), that folder stands for it.
    ErrorCode CreateDirectoryPath(const plib::TString& path);

    // A call posted after the client's stop (or when no worker thread can be made) is refused by
    // the invoker, never run: nothing reaches the network, and the handler of refused calls
    // (GetRefusalHandler) gets the operation's callback with 5 "Cancelled" and an empty text, on
    // the posting thread before PostCall returns. Operations without a callback are only logged.
    template <class Method, class... Args>
    void OnPostedCallRefused(Method method, Args&... args)
    {
        const ErrorCode cancelled(plib::TString(), kCancelled);
        LogResult(cancelled);
        if (std::shared_ptr<IClientHandler> handler = GetRefusalHandler())
            ReportRefusal(*handler, cancelled, method, args...);
    }

    // Whether Download may continue an existing local file (the default): the client then decides
    // from the file's length and, where the server can tell, a checksum. Set false, every Download
    // starts from the first byte; an existing file keeps its bytes until the server has started
    // sending, and only then is truncated. Any thread; read when a Download starts.
    void SetResumeDownloads(bool resume) { m_ResumeDownloads = resume; }
    bool GetResumeDownloads() const { return m_ResumeDownloads; }
    // Whether Upload also compares the server's checksum of the whole file with the local one where
    // the server can compute it, in stream mode too (a compressed upload always does): a move asks
    // so before its source goes. Off by default: a plain copy is measured by its size alone. Any
    // thread; read when an Upload starts.
    void SetChecksumUploads(bool checksum) { m_ChecksumUploads = checksum; }
    bool GetChecksumUploads() const { return m_ChecksumUploads; }
    // Whether an Upload with the automatic offset keeps a server file that is shown not to be the
    // local file's start (see CompareServerPart): the upload then fails with KeptServerFile and
    // writes nothing, where it would otherwise store the file from its first byte over it (the
    // default). A server file that nothing can check is continued either way. The queue sets it: a
    // server file is replaced only where the user answered so. The wrapper passes it on to its inner
    // client. Any thread; read when an Upload starts.
    void SetUploadKeepsOtherFile(bool keep) { m_UploadKeepsOtherFile = keep; }
    bool GetUploadKeepsOtherFile() const { return m_UploadKeepsOtherFile; }
    // The rule every client's Upload applies where its resume check shows that the server's file at
    // `remotePath` is not the local file's start: with SetUploadKeepsOtherFile, the failure that the
    // upload ends with (the file is kept, nothing is written); without it, nothing (the upload stores
    // the file from its first byte). Logs what it decides.
    std::optional<ErrorCode> KeepServerFileNotStart(const plib::TString& remotePath);
    // The failure of an upload that kept the server's file at `remotePath` (KeepServerFileNotStart).
    static ErrorCode KeptServerFile(const plib::TString& remotePath);
    // Whether a connection that the server refuses (nothing listens at its port: the server is down
    // or restarting) ends as a lost connection, code 7, which the reconnecting wrapper repeats within
    // its budget after its pause, instead of a final failure, code -1 (the default: a pane says at once
    // that nobody answers). The queue sets it, so that a short outage does not end its transfers. The
    // wrapper passes it on to its inner client. Any thread; read when Connect starts.
    void SetRefusedConnectIsLoss(bool loss) { m_RefusedConnectIsLoss = loss; }
    bool GetRefusedConnectIsLoss() const { return m_RefusedConnectIsLoss; }
    // The size the listing showed for the file that the next Download fetches; all ones (the
    // default) when none is known. A download from a server that gives neither the file's size nor
    // its checksum is measured against it. Any thread; read when a Download starts.
    void SetListedDownloadSize(std::uint64_t size) { m_ListedDownloadSize = size; }
    std::uint64_t GetListedDownloadSize() const { return m_ListedDownloadSize; }
    // Called by Download, on the thread that runs it, right before the local file is first created
    // or emptied (when the first bytes for it arrive, or when the server confirms an empty file),
    // with the local path: the caller's last moment to make room for the file (its folder). A
    // failure ends the download with that result before anything is written. The wrapper passes it
    // on to its inner client as it does SetResumeDownloads. Any thread; read when a Download starts.
    using LocalTargetPreparer = std::function<ErrorCode(const plib::TString& localPath)>;
    void SetLocalTargetPreparer(LocalTargetPreparer preparer)
    {
        std::lock_guard<std::mutex> lock(m_PreparerLock);
        m_LocalTargetPreparer = std::move(preparer);
    }
    LocalTargetPreparer GetLocalTargetPreparer() const
    {
        std::lock_guard<std::mutex> lock(m_PreparerLock);
        return m_LocalTargetPreparer;
    }
    // The caller's own descriptor of the local file that Download writes, so that the download measures,
    // checks, continues, cuts back and empties that very file, and never another one put at its name
    // meanwhile. Download calls it with the local path when it starts (`create` false: the file the
    // caller checked there) and right after the LocalTargetPreparer allowed the first bytes (`create`
    // true: the file the caller made there, or allowed to be emptied). `fd` is a descriptor of the
    // client's own (it closes it), or -1 where the caller holds no file at that path: the client then
    // opens the name itself. A failure ends the download with that result before anything is
    // written. The wrapper passes it on as it does SetLocalTargetPreparer. Any thread; read when a
    // Download starts.
    using LocalFileHolder = std::function<ErrorCode(const plib::TString& localPath, bool create, int& fd)>;
    void SetLocalFileHolder(LocalFileHolder holder)
    {
        std::lock_guard<std::mutex> lock(m_PreparerLock);
        m_LocalFileHolder = std::move(holder);
    }
    LocalFileHolder GetLocalFileHolder() const
    {
        std::lock_guard<std::mutex> lock(m_PreparerLock);
        return m_LocalFileHolder;
    }
    // Whether the last Upload or Download ended complete with its target a proven copy of the source:
    // every byte transferred by this client, or matched by a checksum (see copy_proof.h). False after
    // a failure and after a copy that nothing checked (a resumed part, a target already as long as
    // the source on a server without checksums). A move deletes its source only when this is true.
    // The default, for clients that cannot tell: false. Worker thread, after the call has returned.
    virtual bool IsLastTransferProven() const { return false; }
    // The caller vouches that the local file `localPath` holds, in its first `part.extent` bytes, its
    // own earlier download of `remotePath` (made by an earlier client of the caller, the file unchanged
    // since), after the `part.unchecked` first bytes that were there before and that nothing checked:
    // a Download that continues there is proven as one that continues this client's own part, or
    // names only those first bytes as unchecked (see copy_proof.h). The default, for clients that
    // cannot tell: nothing. Worker thread, before the Download.
    virtual void VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                        const SDownloadedPart& part)
    {
    }
    // How far, from its first byte, the local file of this client's last Download of `remotePath` into
    // `localPath` holds bytes this client transferred or vouched for, and how many first bytes before
    // them nothing checked; extent 0 when none, or when the last transfer was another copy. Worker
    // thread, after the call has returned (also one that a stop cut).
    virtual SDownloadedPart GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const
    {
        return SDownloadedPart();
    }
    // The size and modification time of the server's file that the last Download fetched, as the
    // server gave them for that file when it was fetched (SFTP: the opened file's FSTAT, so a link's
    // target's; FTP: SIZE and MDTM where the server offers them), not as a listing showed it before;
    // after an Upload that ended complete, the time the server's file has (SFTP: the local file's,
    // which the upload gives it; FTP: MDTM, where the server offers it), and no size. A transfer
    // takes them; an empty size or a zero time where the server gave none, both for a client that
    // cannot tell (the default). Worker thread, after the Download or Upload has returned.
    virtual STransferredFile GetTransferredFile() const { return STransferredFile(); }
    // Whether the last listing of `folderPath` went unanswered: the server did not begin its reply
    // within the reply time-out, so that it may still be building it on the session the client gave
    // up on. Known before the listing's failure is reported. The default, for clients whose
    // listings cannot go so: false. Any thread.
    virtual bool IsListingUnanswered(const plib::TString& folderPath) const { return false; }

    int GetSendBufferSize() const { return m_SendBufferSize; }
    void SetSendBufferSize(int bytes) { m_SendBufferSize = bytes; }
    int GetReplyTimeout() const { return m_ReplyTimeout; }
    void SetReplyTimeout(int milliseconds) { m_ReplyTimeout = milliseconds; }

    // The parent folder of a remote path by the rule of GetFileInfo: the last character is dropped,
    // then the text up to and including the last '/' ("/a/b/" and "/a/b" give "/a/"; "ab" gives "").
    static plib::TString RemoteParentPath(const plib::TString& path);

protected:
    // The handler that hears of refused calls: the installed one. The wrapper names its owner's.
    virtual std::shared_ptr<IClientHandler> GetRefusalHandler() { return GetHandler().lock(); }

    // Writes `text` to the client's logger at `level`.
    void Log(int level, const plib::TString& text);
    // Steps 1-2 of the result report.
    void LogResult(const ErrorCode& result);
    // The whole result report: logs, then calls `callback(handler, result)` when a handler exists.
    template <class Callback>
    ErrorCode Report(const ErrorCode& result, Callback&& callback)
    {
        std::shared_ptr<IClientHandler> handler = GetHandler().lock();
        LogResult(result);
        if (handler) callback(*handler, result);
        return result;
    }
    // The start announcement: the callback with code 6 and an empty text, when a handler exists.
    template <class Callback>
    void Announce(Callback&& callback)
    {
        if (std::shared_ptr<IClientHandler> handler = GetHandler().lock()) callback(*handler, ErrorCode(plib::TString(), kInProgress));
    }

    std::atomic<int> m_SendBufferSize{8192};
    std::atomic<int> m_ReplyTimeout{10000};
    std::atomic<bool> m_ResumeDownloads{true};
    std::atomic<bool> m_ChecksumUploads{false};
    std::atomic<bool> m_UploadKeepsOtherFile{false};
    std::atomic<bool> m_RefusedConnectIsLoss{false};
    std::atomic<std::uint64_t> m_ListedDownloadSize{~std::uint64_t(0)};
    mutable std::mutex m_PreparerLock;
    LocalTargetPreparer m_LocalTargetPreparer;
    LocalFileHolder m_LocalFileHolder;

private:
    // RenameReplacing's steps, with the handler set aside.
    ErrorCode RenameAsideFirst(const plib::TString& oldPath, const plib::TString& newPath);

    using PathMethod = ErrorCode (IClient::*)(const plib::TString&);
    using TwoPathMethod = ErrorCode (IClient::*)(const plib::TString&, const plib::TString&);
    using UploadMethod = ErrorCode (IClient::*)(const plib::TString&, const plib::TString&, std::uint64_t);
    using ConnectMethod = ErrorCode (IClient::*)(const plib::CInetAddress&, const plib::TString&, const plib::TString&);
    using ListMethod = ErrorCode (IClient::*)(const plib::TString&, std::vector<WIN32_FIND_DATAW>&);
    // The refusal's callback of each operation; anything else has none.
    static void ReportRefusal(IClientHandler& handler, const ErrorCode& result, ConnectMethod method,
                              const plib::CInetAddress& address, const plib::TString& userName, const plib::TString& password);
    static void ReportRefusal(IClientHandler& handler, const ErrorCode& result, ListMethod method,
                              const plib::TString& path, const std::vector<WIN32_FIND_DATAW>& entries);
    static void ReportRefusal(IClientHandler& handler, const ErrorCode& result, UploadMethod method,
                              const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset);
    static void ReportRefusal(IClientHandler& handler, const ErrorCode& result, TwoPathMethod method,
                              const plib::TString& first, const plib::TString& second);
    static void ReportRefusal(IClientHandler& handler, const ErrorCode& result, PathMethod method, const plib::TString& path);
    template <class Method, class... Args>
    static void ReportRefusal(IClientHandler&, const ErrorCode&, Method, const Args&...)
    {
    }

    plib::CGuardedPtr<std::shared_ptr<plib::CLogger>> m_Logger;
    plib::CGuardedPtr<std::weak_ptr<IClientHandler>> m_Handler;
};

}  // namespace Ftp
