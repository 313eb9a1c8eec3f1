// SFTP file transfer: pipelined READ/WRITE requests with an adaptive block size, the target's
// folders, opening (create, resume after a byte comparison, or overwrite), and file times.
//
// A download creates or empties its local file only when the first bytes for it arrive (a file the
// server sends empty: at its end), so that a failure before any byte leaves the folder as it was;
// the folders it needs are made then too, right after the caller has made room for them
// (OnLocalTargetDue).
#include "sftp/sftp_transfer.h"

#include "sshlib/WinErrorMessage.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace SFTP {

using Failure = TransferInterface::FailureInfo;

// The failure of a local file operation: the wrapper's error code, and the system's error number
// behind it.
template <int Throws>
Failure LocalFailure(int32_t stage, const Tolvik::CBase<unsigned long, Throws>& wrapper) {
    Failure failure(stage, uint32_t(wrapper.Error()));
    failure.systemError = wrapper.SystemError();
    return failure;
}

// ---- failure records ----

namespace {

// A status text as it reads: without surrounding blanks and a closing full stop, in lower case
// (ASCII letters).
std::u16string Gist(const std::u16string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t' || text[begin] == u'\r' || text[begin] == u'\n'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t' || text[end - 1] == u'\r' ||
                           text[end - 1] == u'\n' || text[end - 1] == u'.'))
        --end;
    std::u16string gist = text.substr(begin, end - begin);
    for (char16_t& c : gist)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return gist;
}

}  // namespace

TransferInterface::FailureInfo::FailureInfo(int32_t s, const ucs2string& text) : stage(s), message(text) {}

TransferInterface::FailureInfo::FailureInfo(int32_t s, const SftpStatus& status)
    : stage(s), remote(true), code(status.code), fatal(s < 400) {
    message = SftpStatusTextW(status.code);
    // The server's own message follows when it says more than our words for its status (OpenSSH
    // sends those same words: "Permission denied", "No such file").
    if (!status.message.empty() && Gist(status.message) != Gist(message))
        message = ucs2string(message + u" " + status.message);
}

TransferInterface::FailureInfo::FailureInfo(int32_t s, uint32_t number) : stage(s), code(number) {
    if (s < 300) {
        message = GetWinErrorMessage(number);
        local = true;
    } else {
        message = SftpStatusTextW(number);
        remote = true;
    }
    fatal = !(s >= 200 && s <= 299);
}

// ---- abort tests ----

void CheckAbort(const AbortParam& param) {
    if (param.abortEvent.IsSet())
        throw SftpcManager3::Abort();
}

void WaitResponseOrAbort(const ResponseEvent& event, const AbortParam& param) {
    if (Event::WaitAny(param.abortEvent, event.GetEvent()) == 0)
        throw SftpcManager3::Abort();
}

bool SftpcManager3::IsConnectionFailure(const Failure& failure) {
    return failure.remote && (failure.code == SSH_FX_NO_CONNECTION || failure.code == SSH_FX_CONNECTION_LOST);
}

// ---- block size, verdicts, times ----

uint32_t ComputeNextBlockSize(uint32_t current, uint32_t waitedMs, const TransferParamBase& param, uint32_t length) {
    uint32_t d = length * param.blockTimeMs / (waitedMs + 1);
    uint32_t next = current;
    if (d > current)
        next = current + ((d - current + 1) >> 1);
    else if (d < current)
        next = current - ((current - d + 1) >> 1);
    if (next < param.minBlockSize)
        next = param.minBlockSize;
    if (next > param.maxBlockSize)
        next = param.maxBlockSize;
    return next;
}

std::string ResumeReasonText(uint32_t verdict) {
    switch (verdict) {
    case ResumeAvailable: return "Resume is available.";
    case ResumeTextMode: return "Files opened in text mode cannot be resumed.";
    case ResumeTargetLarger: return "Target file is already larger than source file.";
    case ResumeConversion: return "Text files for which conversion is required cannot be resumed.";
    case ResumeDiffers: return "Target and source files differ.";
    default: return "Resume is unavailable.";
    }
}

// Why a time outside what version 3 carries (IsVersion3Time) is neither sent nor taken.
constexpr const char16_t* kVersion3TimeRange = u"SFTP version 3 carries only times from 1970 to 2038";

// Seconds of 3000-12-31 23:59:59 UTC: the end of what the time conversions represent; their start
// is the first second after 1601-01-01 00:00:00 UTC (a FILETIME of zero means "no time").
constexpr int64_t kLastSupportedSecond = 32535215999ll;
constexpr int64_t kFirstSupportedSecond = -11644473599ll;

bool FileTimeToSftpTime(const Tolvik::FileTime& fileTime, int64_t& seconds, uint32_t& nanoseconds) {
    int64_t s;
    uint32_t ns;
    if (!Tolvik::FileTimeToUnix(fileTime, s, ns) || s < kFirstSupportedSecond || s > kLastSupportedSecond)
        return false;
    seconds = s;
    nanoseconds = ns / 1000000 * 1000000;   // milliseconds
    return true;
}

bool SftpTimeToFileTime(int64_t seconds, uint32_t nanoseconds, Tolvik::FileTime& fileTime) {
    if (seconds < kFirstSupportedSecond || seconds > kLastSupportedSecond || nanoseconds >= 1000000000u)
        return false;
    fileTime = Tolvik::FileTimeFromUnix(seconds, nanoseconds / 1000000 * 1000000);
    return true;
}

// ---- requests ----

ResponseEvent SftpcManager3::QueueRead(SftpcManager3& manager, RemoteFileState& remote, uint64_t offset,
                                       uint32_t length, PendingRequests& pending) {
    for (const auto& r : pending.requests)
        if (r.offset == offset && r.length == length)
            return r.event;
    ResponseEvent event;
    pending.requests.push_back({event, offset, length});
    manager.PostRead(remote.handle, offset, length, event);
    return event;
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// One copy of the whole range (the iterator constructor copies unsigned bytes one at a time).
ByteString AsBytes(const std::vector<unsigned char>& v) {
    return ByteString(reinterpret_cast<const char*>(v.data()), v.size());
}

// Reads up to `length` bytes of the local file at an absolute offset; a Windows error is failure 101.
ByteString ReadLocalAt(LocalFileState& local, uint64_t offset, uint32_t length) {
    std::vector<unsigned char> buffer(length);
    Tolvik::CFileRead<0> read(local.file, int64_t(offset), Tolvik::FILE_BEGIN, buffer);
    if (read.Failed())
        throw LocalFailure(101, read);
    return AsBytes(buffer);
}

const ByteString* DataOf(const ResponseEvent& event) {
    auto* data = dynamic_cast<DataResponse*>(event.GetResponse());
    return data ? &data->data : nullptr;
}

} // namespace

uint32_t PendingRequests::CheckResume(SftpcManager3& manager, const TransferParam& param, bool upload,
                                      LocalFileState& local, RemoteFileState& remote, bool preCheck) {
    CheckAbort(param);
    uint64_t target = upload ? remote.size : local.size;
    uint64_t source = upload ? local.size : remote.size;
    if (target == 0)
        return ResumeAvailable;
    if (remote.text)
        return ResumeTextMode;
    if (target > source)
        return ResumeTargetLarger;
    if (local.newline != remote.newline)
        return ResumeConversion;
    if (preCheck)
        return ResumeAvailable;

    struct Range {
        uint64_t offset;
        uint32_t length;
    };
    std::vector<Range> ranges = {{0, uint32_t(std::min<uint64_t>(target, 1000))}};
    if (target > 1000)
        ranges.push_back(target < 2000 ? Range{1000, uint32_t(target - 1000)} : Range{target - 1000, 1000});

    std::vector<ResponseEvent> events;
    for (const Range& r : ranges)
        events.push_back(SftpcManager3::QueueRead(manager, remote, r.offset, r.length, *this));
    std::vector<ByteString> localBytes(ranges.size());
    if (ranges.size() > 1) {
        localBytes[1] = ReadLocalAt(local, ranges[1].offset, ranges[1].length);
        CheckAbort(param);
    }
    localBytes[0] = ReadLocalAt(local, ranges[0].offset, ranges[0].length);
    Tolvik::CFileSetPtr<0> rewind(local.file, 0, Tolvik::FILE_BEGIN);
    if (rewind.Failed())
        throw LocalFailure(101, rewind);

    for (size_t i = 0; i < ranges.size(); ++i) {
        WaitResponseOrAbort(events[i], param);
        if (const StatusResponse* status = events[i].GetStatus())
            throw Failure(301, SftpStatus(*status));
        const ByteString* data = DataOf(events[i]);
        if (!data || *data != localBytes[i])
            return ResumeDiffers;
    }
    return ResumeAvailable;
}

namespace {

// Transfer requests framed ahead and held in the engine beyond those at the server.
constexpr uint32_t kHeldRequests = 1;

// Stops a transfer's request queue however the transfer is left: what it still holds is never sent.
struct StopQueueAtExit {
    SftpcManager3& manager;
    const RequestQueuePtr& queue;
    ~StopQueueAtExit() { manager.StopQueuedRequests(queue, SSH_FX_FAILURE); }
};

// One transfer: its copy of the parameters, working records and the steps of both directions.
class TransferRun {
public:
    TransferRun(TransferParam& param, TransferInterface& callbacks, SftpcManager3& manager)
        : m_param(param), m_cb(callbacks), m_manager(manager) {
        m_basic.param = &m_param;
        m_basic.manager = &m_manager;
        m_progress = {};
        static_cast<TransferInterface::BasicInfo&>(m_progress) = m_basic;
    }

    void Execute();

private:
    [[noreturn]] void Raise(Failure failure) {
        static_cast<TransferInterface::BasicInfo&>(failure) = m_basic;
        throw failure;
    }
    Failure Filled(Failure failure) {
        static_cast<TransferInterface::BasicInfo&>(failure) = m_basic;
        return failure;
    }
    // A failure raised below the run (the resume check's reads) carries no BasicInfo yet: the
    // callbacks get it with the run's.
    Failure Reported(const Failure& failure) { return failure.param ? failure : Filled(failure); }
    void Check() { CheckAbort(m_param); }
    void RaiseIfRefused(uint32_t verdict) {
        if (verdict != ResumeAvailable)
            Raise(Failure(1, AsciiToUcs2(ResumeReasonText(verdict))));
    }
    // Called from inside the handler of a failed resume attempt: rethrows it unless the transfer
    // may overwrite instead (overwrite on, not a lost connection, and OnFailed agrees).
    // The failure is then the transfer's decision to start from the first byte, not its result:
    // OnFailed sees it as not fatal, falling back.
    void FallBackToOverwrite(const Failure& failure) {
        if (!m_param.overwrite || SftpcManager3::IsConnectionFailure(failure))
            throw;
        Failure decided = Reported(failure);
        decided.fatal = false;
        decided.fallsBack = true;
        if (!m_cb.OnFailed(decided))
            throw SftpcManager3::Abort();
    }
    // The caller's descriptor of the local file (TransferInterface::OnLocalFileDue), in m_local.file;
    // false where it holds none.
    bool TakeHeldLocalFile(bool create);
    void Wait(const ResponseEvent& event) { WaitResponseOrAbort(event, m_param); }
    void ReportTarget(const ucs2string& path, bool isFile);
    void ReportProgress();
    void HandleFailure(const Failure& failure);
    void Warn(const Failure& failure);
    uint32_t Elapsed() const { return uint32_t(NowMs() - m_startMs); }

    void EnsureParentDirectory();
    void CreateLocalDirectoryPath(const ucs2string& path);
    void CreateRemoteDirectoryPath(const ucs2string& path);
    void OpenRemoteTarget();
    void OpenLocalTarget();
    void CreateWaitingLocalTarget();
    void PrepareLocalTarget();
    void SetRemoteFileTimes();
    void SetLocalFileTimes(const FileAttributes& attrs);
    ByteString DetectLocalNewline();
    ByteString DetectRemoteNewline();
    void Download();
    // The end of a download's data short of the size the server gave at OPEN (see
    // kStageShortDownload): fails it, or reports that the file changed while it was copied.
    void CheckDownloadLength(uint64_t openSize);
    // The end of a download's data past the size the server gave at OPEN: reported (not fatal) as a
    // file that grew while it was copied (kStageGrewWhileCopied).
    void ReportGrownDownload(uint64_t openSize);
    void Upload();
    void AdjustBlockSize(uint32_t waitedMs, uint32_t length);

    TransferParam& m_param;
    TransferInterface& m_cb;
    SftpcManager3& m_manager;
    TransferInterface::BasicInfo m_basic;
    TransferInterface::ProgressInfo m_progress;
    LocalFileState m_local;
    RemoteFileState m_remote;
    PendingRequests m_pending;
    std::unique_ptr<AutoResponseEvent> m_remoteHolder;
    // A local target to be created or emptied when the first bytes arrive: its open's disposition
    // (0 while there is none).
    uint32_t m_waitingDisposition = 0;
    // A download's remote file as FSTAT gave it after OPEN; an upload's times as it set them.
    bool m_hasRemoteAttrs = false;
    FileAttributes m_remoteAttrs;
    uint64_t m_startMs = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_replies = 0;
};

void TransferRun::ReportTarget(const ucs2string& path, bool isFile) {
    TransferInterface::TargetInfo info;
    static_cast<TransferInterface::BasicInfo&>(info) = m_basic;
    info.path = path;
    info.isFile = isFile;
    if (!m_cb.OnTargetCreated(info))
        throw SftpcManager3::Abort();
}

void TransferRun::ReportProgress() {
    if (m_startMs)
        m_progress.elapsedMs = Elapsed();
    if (!m_cb.OnProgress(m_progress))
        throw SftpcManager3::Abort();
}

void TransferRun::HandleFailure(const Failure& failure) {
    try {
        if (!m_cb.OnFailed(Reported(failure)))
            m_basic.aborted = true;
    } catch (...) {
    }
}

// A failure that no longer decides the result once the data is complete: reported as not fatal
// and written to the session's log.
void TransferRun::Warn(const Failure& failure) {
    Failure warning = Filled(failure);
    warning.fatal = false;
    try {
        m_manager.Log(u"Warning: the modification time of " + m_param.localPath + u" was not carried over" +
                          (warning.message.empty() ? ucs2string() : ucs2string(u": " + warning.message)),
                      1);
    } catch (...) {
    }
    Raise(warning);
}

void TransferRun::Execute() {
    try {
        if (!m_cb.OnStart(m_basic))
            throw SftpcManager3::Abort();
        Check();
        // A downloaded file's folder is made with the file (PrepareLocalTarget).
        if ((m_param.upload && !m_param.checkResumeOnly) || m_param.mode == TransferModeFolder)
            EnsureParentDirectory();
        if (m_param.mode == TransferModeFolder) {
            m_progress.finished = true;
            ReportProgress();
        } else if (m_param.upload) {
            Upload();
        } else {
            Download();
        }
    } catch (const SftpcManager3::Abort&) {
        m_basic.aborted = true;
    } catch (const Failure& failure) {
        HandleFailure(failure);
    } catch (const std::exception& error) {
        HandleFailure(Filled(Failure(0, AnsiToUcs2(error.what()))));
    } catch (...) {
        HandleFailure(Filled(Failure(0, ucs2string())));
    }

    TransferInterface::FinishedInfo finished;
    try {
        m_pending.requests.clear();
        m_local.file = Tolvik::CHandle<0>();
        m_remoteHolder.reset();
        static_cast<TransferInterface::BasicInfo&>(finished) = m_basic;
        finished.transferred = m_progress.transferred;
        finished.elapsedMs = m_progress.elapsedMs;
        finished.converting = m_progress.converting;
        finished.hasRemoteAttrs = m_hasRemoteAttrs;
        finished.remoteAttrs = m_remoteAttrs;
        m_cb.OnFinished(finished);
    } catch (...) {
    }
}

// ---- target folders ----

void TransferRun::EnsureParentDirectory() {
    const ucs2string& path = m_param.upload ? m_param.remotePath : m_param.localPath;
    ucs2string folder;
    if (m_param.mode == TransferModeFolder) {
        folder = path;
    } else {
        auto parts = SplitUcs2String(path, u'/');
        if (!parts.second.empty())
            folder = parts.first;
    }
    if (m_param.upload)
        CreateRemoteDirectoryPath(folder);
    else
        CreateLocalDirectoryPath(folder);
}

void TransferRun::CreateLocalDirectoryPath(const ucs2string& path) {
    if (path.empty() || path == u"." || path == u"..")
        return;
    uint32_t attributes = 0;
    Tolvik::CPathGetAttrs<0> probe(path, attributes);
    if (probe.Succeeded() || (probe.Error() != 2 && probe.Error() != 3))
        return;
    auto parts = SplitUcs2String(path, u'/');
    if (!parts.first.empty() && parts.first != path)
        CreateLocalDirectoryPath(parts.first);
    Check();
    Tolvik::CDirCreate<0> create(path);
    if (create.Failed())
        Raise(LocalFailure(110, create));
    ReportTarget(path, false);
}

void TransferRun::CreateRemoteDirectoryPath(const ucs2string& path) {
    if (path.empty() || path == u"." || path == u".." || path == u"/")
        return;
    // The engine closes a handle that comes back for an event already marked done.
    ResponseEvent probe;
    probe.MarkDone();
    m_manager.PostOpendir(path, probe);
    Wait(probe);
    const StatusResponse* status = probe.GetStatus();
    if (!status)
        return;   // the folder exists
    if (status->code != SSH_FX_NO_SUCH_FILE && status->code != SSH_FX_NO_SUCH_PATH)
        return;   // opening the target reports the problem
    auto parts = SplitUcs2String(path, u'/');
    if (!parts.first.empty() && parts.first != path)
        CreateRemoteDirectoryPath(parts.first);
    ResponseEvent made;
    m_manager.PostMkdir(path, FileAttributes(SSH_FILEXFER_TYPE_DIRECTORY), made);
    Wait(made);
    const StatusResponse* result = made.GetStatus();
    if (result && result->code != SSH_FX_OK)
        Raise(Failure(310, uint32_t(result->code)));
    ReportTarget(path, false);
}

// ---- opening the target ----

void TransferRun::OpenRemoteTarget() {
    uint32_t flags = SSH_FXF_WRITE | SSH_FXF_CREAT;
    bool textFlag = m_param.mode == TransferModeTextFlag ||
                    (m_param.mode == TransferModeTextServer && !m_local.newline.empty());
    if (textFlag)
        flags |= SSH_FXF_TEXT;
    const bool remoteText = textFlag && m_manager.GetVersion() >= 4;

    auto open = [&](uint32_t openFlags) {
        m_remoteHolder = std::make_unique<AutoResponseEvent>(m_manager);
        m_manager.PostOpen(m_param.remotePath, openFlags, FileAttributes(SSH_FILEXFER_TYPE_REGULAR), *m_remoteHolder);
        Wait(*m_remoteHolder);
        if (const StatusResponse* status = m_remoteHolder->GetStatus())
            Raise(Failure(300, SftpStatus(*status)));
        m_remote.handle = static_cast<HandleResponse*>(m_remoteHolder->GetResponse())->handle;
        m_remote.text = remoteText;
    };

    if (!m_param.resume && !m_param.overwrite) {
        open(flags | SSH_FXF_EXCL);
        ReportTarget(m_param.remotePath, true);
        m_remote.size = 0;
        return;
    }
    bool resumed = false;
    if (m_param.resume) {
        try {
            ResponseEvent stat;
            m_manager.PostStat(m_param.remotePath, stat);
            Wait(stat);
            bool missing = false;
            if (const StatusResponse* status = stat.GetStatus()) {
                if (status->code != SSH_FX_NO_SUCH_FILE && status->code != SSH_FX_NO_SUCH_PATH)
                    Raise(Failure(320, SftpStatus(*status)));
                missing = true;
                m_remote.size = 0;
            } else {
                const FileAttributes& attrs = static_cast<AttrsResponse*>(stat.GetResponse())->attrs;
                if (!attrs.hasSize)
                    Raise(Failure(320, ucs2string()));
                m_remote.size = attrs.size;
            }
            PendingRequests own;
            m_remote.text = remoteText;
            uint32_t verdict = own.CheckResume(m_manager, m_param, true, m_local, m_remote, true);
            RaiseIfRefused(verdict);
            if (m_param.checkResumeOnly && missing)
                return;
            // A look only reads the target: nothing is created or written.
            bool unread = false;
            try {
                open(m_param.checkResumeOnly ? uint32_t(SSH_FXF_READ) | (textFlag ? uint32_t(SSH_FXF_TEXT) : 0u)
                                             : missing ? flags | SSH_FXF_EXCL : flags | SSH_FXF_READ);
            } catch (const Failure& refused) {
                // A file we may write but not read (a drop box): nothing can check its bytes, so it is
                // continued after its length unchecked, as where no checksum can; never emptied for it.
                if (m_param.checkResumeOnly || missing || !refused.remote || refused.code != SSH_FX_PERMISSION_DENIED)
                    throw;
                open(flags);
                unread = true;
                try {
                    m_manager.Log(u"The server's file " + m_param.remotePath +
                                      u" cannot be read to compare it: it is continued after its bytes unchecked",
                                  1);
                } catch (...) {
                }
            }
            if (missing)
                ReportTarget(m_param.remotePath, true);
            if (!unread) {
                verdict = own.CheckResume(m_manager, m_param, true, m_local, m_remote, false);
                RaiseIfRefused(verdict);
            }
            resumed = true;
        } catch (const Failure& failure) {
            FallBackToOverwrite(failure);
            m_remoteHolder.reset();
            m_remote.handle.clear();
        }
    }
    if (!resumed) {
        open(flags | SSH_FXF_TRUNC);
        ReportTarget(m_param.remotePath, true);
        m_remote.size = 0;
    }
}

// Opens an existing local target to continue it; a target that a resume or an overwrite creates or
// empties is only noted here (it waits for the first bytes, CreateWaitingLocalTarget).
void TransferRun::OpenLocalTarget() {
    using namespace Tolvik;
    auto open = [&](uint32_t access, uint32_t disposition, uint32_t share) {
        CFileOpen<0> file(m_param.localPath, access, disposition, share);
        if (file.Failed())
            Raise(LocalFailure(100, file));
        m_local.file = file;
    };

    if (!m_param.resume && !m_param.overwrite) {
        // Exclusive creation refuses an existing file before anything is read.
        PrepareLocalTarget();
        if (!TakeHeldLocalFile(true))
            open(GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ReportTarget(m_param.localPath, true);
        m_local.size = 0;
        return;
    }
    bool resumed = false;
    if (m_param.resume) {
        try {
            uint64_t size = 0;
            bool missing = false;
            // The file the caller holds is the one measured, compared and continued; where it holds
            // none there is nothing to continue (a file put at the name is not the download's).
            const bool held = m_cb.HoldsLocalFile() && TakeHeldLocalFile(false);
            if (held) {
                CFileGetSize<0> probe(m_local.file, size);
                if (probe.Failed())
                    Raise(LocalFailure(120, probe));
            } else if (m_cb.HoldsLocalFile()) {
                missing = true;
            } else {
                CFileGetSize<0> probe(m_param.localPath, size);
                if (probe.Failed()) {
                    // No file, or no folder for it yet (both are made with the first bytes).
                    if (probe.Error() != 2 && probe.Error() != 3)
                        Raise(LocalFailure(120, probe));
                    missing = true;
                    size = 0;
                }
            }
            m_local.size = size;
            uint32_t verdict = m_pending.CheckResume(m_manager, m_param, false, m_local, m_remote, true);
            RaiseIfRefused(verdict);
            Check();
            if (missing)
                m_waitingDisposition = CREATE_NEW;
            else if (!held)
                open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
            Check();
            verdict = m_pending.CheckResume(m_manager, m_param, false, m_local, m_remote, false);
            RaiseIfRefused(verdict);
            resumed = true;
        } catch (const Failure& failure) {
            FallBackToOverwrite(failure);
            m_local.file = CHandle<0>();
            m_waitingDisposition = 0;
        }
    }
    if (!resumed) {
        m_waitingDisposition = CREATE_ALWAYS;
        m_local.size = 0;
    }
}

void TransferRun::CreateWaitingLocalTarget() {
    using namespace Tolvik;
    if (m_waitingDisposition == 0)
        return;
    PrepareLocalTarget();
    const uint32_t disposition = m_waitingDisposition;
    m_waitingDisposition = 0;
    if (TakeHeldLocalFile(true)) {
        // The very file held is emptied, not whatever stands at its name now.
        if (disposition == CREATE_ALWAYS && ::ftruncate(m_local.file.Handle(), 0) != 0) {
            const int error = errno;
            Failure failure(100, uint32_t(WinErrorFromErrno(error)));
            failure.systemError = error;
            Raise(failure);
        }
    } else {
        CFileOpen<0> file(m_param.localPath, GENERIC_READ | GENERIC_WRITE, disposition, FILE_SHARE_READ);
        if (file.Failed())
            Raise(LocalFailure(100, file));
        m_local.file = file;
    }
    ReportTarget(m_param.localPath, true);
}

namespace {

// A descriptor the caller handed over: the engine's from here on.
class CHandedFile : public Tolvik::CFileOpen<0> {
public:
    explicit CHandedFile(int fd) { Adopt(fd); }
};

}  // namespace

bool TransferRun::TakeHeldLocalFile(bool create) {
    if (!m_cb.HoldsLocalFile())
        return false;
    TransferInterface::TargetInfo info;
    static_cast<TransferInterface::BasicInfo&>(info) = m_basic;
    info.path = m_param.localPath;
    info.isFile = true;
    int fd = -1;
    if (!m_cb.OnLocalFileDue(info, create, fd)) {
        if (fd >= 0)
            ::close(fd);
        throw SftpcManager3::Abort();
    }
    if (fd < 0)
        return false;
    ::lseek(fd, 0, SEEK_SET);
    m_local.file = CHandedFile(fd);
    return true;
}

// The caller makes room for a local file about to be created or emptied; then its folder is made.
void TransferRun::PrepareLocalTarget() {
    TransferInterface::TargetInfo info;
    static_cast<TransferInterface::BasicInfo&>(info) = m_basic;
    info.path = m_param.localPath;
    info.isFile = true;
    if (!m_cb.OnLocalTargetDue(info))
        throw SftpcManager3::Abort();
    Check();
    EnsureParentDirectory();
}

// ---- file times ----

void TransferRun::SetRemoteFileTimes() {
    Tolvik::FileTime creation, access, write;
    Tolvik::CFileGetTime<0> times(m_local.file.Handle(), &creation, &access, &write);
    if (times.Failed())
        Raise(LocalFailure(200, times));
    Check();
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (!FileTimeToSftpTime(write, seconds, nanoseconds))
        Warn(Failure(401, u"Converting to SFTP time format failed."));
    // Sent as 32 bits, a time before 1970 would be cut to 1970-01-01 (or wrapped): it is not sent.
    if (m_manager.GetVersion() < 4 && !IsVersion3Time(seconds))
        Warn(Failure(401, kVersion3TimeRange));
    FileAttributes attrs(SSH_FILEXFER_TYPE_REGULAR);
    attrs.hasModifyTime = true;
    attrs.modifyTime = seconds;
    attrs.modifyNanoseconds = nanoseconds;
    attrs.hasSubseconds = true;
    if (m_manager.GetVersion() < 4) {
        attrs.hasAccessTime = true;
        attrs.accessTime = seconds;
    }
    ResponseEvent set;
    m_manager.PostFsetstat(m_remote.handle, attrs, set);
    Wait(set);
    const StatusResponse* status = set.GetStatus();
    if (status && status->code != SSH_FX_OK)
        Raise(Failure(401, SftpStatus(*status)));
    m_hasRemoteAttrs = true;
    m_remoteAttrs = attrs;
}

void TransferRun::SetLocalFileTimes(const FileAttributes& attrs) {
    if (!attrs.hasModifyTime)
        Warn(Failure(400, attrs.hasTimeBeyondVersion3 ? ucs2string(kVersion3TimeRange) : ucs2string()));
    // A time before 1970 is one too (SFTP version 4 gives it signed).
    Tolvik::FileTime converted;
    if (!SftpTimeToFileTime(attrs.modifyTime, attrs.hasSubseconds ? attrs.modifyNanoseconds : 0, converted))
        Warn(Failure(201, u"Converting to native time format failed."));
    Tolvik::FileTime creation, access, write;
    Tolvik::CFileGetTime<0> times(m_local.file.Handle(), &creation, &access, &write);
    if (times.Failed())
        Raise(LocalFailure(200, times));
    Check();
    Tolvik::CFileSetTime<0> set(m_local.file.Handle(), &creation, &access, &converted);
    if (set.Failed())
        Raise(LocalFailure(201, set));
}

// ---- newlines of the text modes ----

ByteString TransferRun::DetectLocalNewline() {
    if (m_local.size == 0)
        return ByteString();
    ByteString head = ReadLocalAt(m_local, 0, uint32_t(std::min<uint64_t>(m_local.size, 1000)));
    Tolvik::CFileSetPtr<0> rewind(m_local.file, 0, Tolvik::FILE_BEGIN);
    if (rewind.Failed())
        Raise(LocalFailure(101, rewind));
    ByteString newline = DetectTextNewline(head);
    return newline == "\r\n" ? newline : ByteString();
}

ByteString TransferRun::DetectRemoteNewline() {
    if (m_remote.size == 0)
        return ByteString();
    ResponseEvent read = SftpcManager3::QueueRead(m_manager, m_remote, 0,
                                                  uint32_t(std::min<uint64_t>(m_remote.size, 1000)), m_pending);
    Wait(read);
    if (const StatusResponse* status = read.GetStatus())
        Raise(Failure(301, SftpStatus(*status)));
    const ByteString* data = DataOf(read);
    return data ? DetectTextNewline(*data) : ByteString();
}

void TransferRun::AdjustBlockSize(uint32_t waitedMs, uint32_t length) {
    // The first replies include the filling of the pipeline and do not count.
    bool adjust = m_replies > m_param.pipelineDepth;
    ++m_replies;
    if (adjust) {
        m_blockSize = ComputeNextBlockSize(m_blockSize, waitedMs, m_param, length);
        m_replies = uint32_t(m_param.pipelineDepth) + 1;
    }
}

// ---- download ----

void TransferRun::Download() {
    const uint32_t mode = m_param.mode;
    uint32_t flags = SSH_FXF_READ | (mode == TransferModeTextFlag ? uint32_t(SSH_FXF_TEXT) : 0u);
    m_remoteHolder = std::make_unique<AutoResponseEvent>(m_manager);
    m_manager.PostOpen(m_param.remotePath, flags, FileAttributes(SSH_FILEXFER_TYPE_REGULAR), *m_remoteHolder);
    Wait(*m_remoteHolder);
    if (const StatusResponse* status = m_remoteHolder->GetStatus())
        Raise(Failure(300, SftpStatus(*status)));
    m_remote.handle = static_cast<HandleResponse*>(m_remoteHolder->GetResponse())->handle;
    m_remote.text = (flags & SSH_FXF_TEXT) && m_manager.GetVersion() >= 4;

    ResponseEvent fstat;
    m_manager.PostFstat(m_remote.handle, fstat);
    Wait(fstat);
    bool haveAttrs = false;
    FileAttributes remoteAttrs;
    if (auto* attrs = dynamic_cast<AttrsResponse*>(fstat.GetResponse())) {
        haveAttrs = true;
        remoteAttrs = attrs->attrs;
        m_hasRemoteAttrs = true;
        m_remoteAttrs = remoteAttrs;
        m_remote.size = remoteAttrs.hasSize ? remoteAttrs.size : 0;
    } else {
        m_remote.size = 0;
    }

    if (mode == TransferModeBinary)
        m_remote.newline.clear();
    else if (mode == TransferModeTextFlag)
        m_remote.newline = m_manager.GetServerNewline();
    else
        m_remote.newline = DetectRemoteNewline();
    m_local.newline = m_remote.newline.empty() ? ByteString() : LocalNewlineForMode(mode);

    OpenLocalTarget();
    Check();
    m_progress.converting = m_local.newline != m_remote.newline;
    m_progress.position = m_local.size;
    m_progress.total = m_remote.size;
    m_blockSize = m_param.firstBlockSize;
    ReportProgress();

    uint64_t nextOffset = m_progress.position;
    auto& pending = m_pending.requests;
    if (!pending.empty()) {
        if (pending.front().offset == nextOffset) {
            nextOffset += pending.front().length;
            pending.resize(1);
        } else {
            pending.clear();
        }
    }

    m_startMs = NowMs();
    m_replies = 0;
    ByteString carry;
    bool seekPending = m_progress.position != 0;
    bool endOfFile = false;
    // As the upload's writes: pipelineDepth + 1 reads at the server, one more held in the engine.
    // A short read starts a new group; the held reads of the old one are never sent.
    const uint32_t atServer = uint32_t(m_param.pipelineDepth) + 1;
    RequestQueuePtr reads = std::make_shared<RequestQueue>(atServer);
    const StopQueueAtExit stopReads{m_manager, reads};
    // A read that the resume check left at the server is not of the group: while it is there, no read
    // is held back, so that no more than the pipeline's reads are at the server.
    size_t outside = pending.size();
    while (!endOfFile) {
        Check();
        if (seekPending) {
            Tolvik::CFileSetPtr<0> seek(m_local.file, int64_t(m_progress.position), Tolvik::FILE_BEGIN);
            if (seek.Failed())
                Raise(LocalFailure(102, seek));
            seekPending = false;
        }
        while (pending.size() < atServer + (outside == 0 ? kHeldRequests : 0)) {
            ResponseEvent event;
            pending.push_back({event, nextOffset, m_blockSize});
            m_manager.PostQueuedRead(reads, m_remote.handle, nextOffset, m_blockSize, event);
            if (!m_remote.text)
                nextOffset += m_blockSize;
        }
        PendingRequests::Request request = pending.front();
        uint64_t before = NowMs();
        Wait(request.event);
        AdjustBlockSize(uint32_t(NowMs() - before), request.length);

        if (const StatusResponse* status = request.event.GetStatus()) {
            if (status->code != SSH_FX_EOF)
                Raise(Failure(301, uint32_t(status->code)));
            endOfFile = true;
            CreateWaitingLocalTarget();
            if (!carry.empty()) {
                ByteString last;
                int64_t change = FinishNewlines(carry, last, m_remote.newline, m_local.newline);
                m_progress.total = uint64_t(int64_t(m_progress.total) + change);
                std::vector<unsigned char> rest(last.begin(), last.end());
                Tolvik::CFileWrite<0> write(m_local.file, 0, Tolvik::FILE_CURRENT, rest);
                if (write.Failed())
                    Raise(LocalFailure(102, write));
            }
            if (!m_progress.finished) {
                m_progress.finished = true;
                m_progress.total = std::max(m_progress.total, m_progress.position);
                ReportProgress();
            }
        } else {
            // The block is taken over from the reply: nothing reads a reply twice.
            auto* reply = dynamic_cast<DataResponse*>(request.event.GetResponse());
            ByteString data = reply ? std::move(reply->data) : ByteString();
            const uint64_t n = data.size();
            if (n == 0)
                Raise(Failure(301, u"SFTP protocol error: empty SSH_FXP_DATA reply."));
            // Bytes past the range asked for are not the file's bytes at any offset we know.
            if (n > request.length)
                Raise(Failure(301, AsciiToUcs2("SFTP protocol error: SSH_FXP_DATA reply of " + std::to_string(n) +
                                               " bytes to a read of " + std::to_string(request.length) + ".")));
            if (!m_remote.text && n != request.length) {
                // A short read: the later requests ask for the wrong ranges.
                pending.resize(1);
                nextOffset = request.offset + n;
                m_manager.StopQueuedRequests(reads, SSH_FX_FAILURE);
                reads = std::make_shared<RequestQueue>(atServer);
            }
            m_progress.transferred += n;
            if (m_progress.converting || !m_local.newline.empty()) {
                int64_t change = ConvertNewlines(carry, data, m_remote.newline, m_local.newline);
                m_progress.total = uint64_t(int64_t(m_progress.total) + change);
            }
            if (!data.empty()) {
                CreateWaitingLocalTarget();
                Tolvik::CFileWrite<0> write(m_local.file, 0, Tolvik::FILE_CURRENT,
                                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
                if (write.Failed())
                    Raise(LocalFailure(102, write));
            }
            m_progress.position += n;
            m_progress.total = std::max(m_progress.total, m_progress.position);
            m_progress.finished = false;
            ReportProgress();
        }
        pending.pop_front();
        if (outside > 0)
            --outside;
    }
    if (haveAttrs && remoteAttrs.hasSize) {
        CheckDownloadLength(remoteAttrs.size);
        ReportGrownDownload(remoteAttrs.size);
    }
    if (haveAttrs)
        SetLocalFileTimes(remoteAttrs);
}

void TransferRun::CheckDownloadLength(uint64_t openSize) {
    // Bytes as the server holds them only: a converted download has a length of its own.
    if (m_progress.converting || !m_local.newline.empty() || m_remote.text || m_progress.position >= openSize)
        return;
    ResponseEvent stat;
    m_manager.PostStat(m_param.remotePath, stat);
    Wait(stat);
    const auto* now = dynamic_cast<AttrsResponse*>(stat.GetResponse());
    const bool holdsWhatArrived = now && now->attrs.hasSize && now->attrs.size == m_progress.position;
    Failure failure = Filled(Failure(holdsWhatArrived ? kStageChangedWhileCopied : kStageShortDownload, ucs2string()));
    failure.position = m_progress.position;
    failure.size = openSize;
    if (!holdsWhatArrived)
        Raise(failure);
    failure.fatal = false;
    HandleFailure(failure);
}

void TransferRun::ReportGrownDownload(uint64_t openSize) {
    if (m_progress.converting || !m_local.newline.empty() || m_remote.text || m_progress.position <= openSize)
        return;
    Failure failure = Filled(Failure(kStageGrewWhileCopied, ucs2string()));
    failure.position = m_progress.position;
    failure.size = openSize;
    failure.fatal = false;
    HandleFailure(failure);
}

// ---- upload ----

void TransferRun::Upload() {
    using namespace Tolvik;
    const uint32_t mode = m_param.mode;
    CFileOpen<0> source(m_param.localPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (source.Failed())
        Raise(LocalFailure(100, source));
    m_local.file = source;
    Check();
    uint64_t size = 0;
    CFileGetSize<0> sizeOf(m_local.file, size);
    if (sizeOf.Failed())
        Raise(LocalFailure(120, sizeOf));
    m_local.size = size;

    if (mode == TransferModeBinary)
        m_local.newline.clear();
    else if (mode == TransferModeTextFlag)
        m_local.newline = LocalNewline();
    else
        m_local.newline = DetectLocalNewline();
    m_remote.newline = m_local.newline.empty() ? ByteString() : RemoteNewlineForMode(mode, m_manager);

    OpenRemoteTarget();
    Check();
    if (m_param.checkResumeOnly)
        return;
    m_progress.converting = m_local.newline != m_remote.newline;
    m_progress.position = m_remote.size;
    m_progress.total = m_local.size;
    m_blockSize = m_param.firstBlockSize;
    ReportProgress();

    uint64_t nextOffset = m_progress.position;
    m_startMs = NowMs();
    m_replies = 0;
    auto& pending = m_pending.requests;
    ByteString carry;
    bool seekPending = m_progress.position != 0;
    bool localEnd = false;
    std::vector<unsigned char> buffer;
    // pipelineDepth + 1 writes at the server; one more waits framed in the engine, which sends it
    // as soon as a status frees a place.
    const uint32_t atServer = uint32_t(m_param.pipelineDepth) + 1;
    const RequestQueuePtr writes = std::make_shared<RequestQueue>(atServer);
    const StopQueueAtExit stopWrites{m_manager, writes};
    while (!(localEnd && pending.empty())) {
        Check();
        if (seekPending) {
            CFileSetPtr<0> seek(m_local.file, int64_t(m_progress.position), FILE_BEGIN);
            if (seek.Failed())
                Raise(LocalFailure(101, seek));
            seekPending = false;
        }
        while (!localEnd && pending.size() < atServer + kHeldRequests) {
            buffer.resize(m_blockSize);
            CFileRead<0> read(m_local.file, 0, FILE_CURRENT, buffer);
            if (read.Failed())
                Raise(LocalFailure(101, read));
            Check();
            ByteString block = AsBytes(buffer);
            if (block.empty()) {
                localEnd = true;
                int64_t change = FinishNewlines(carry, block, m_local.newline, m_remote.newline);
                m_progress.total = uint64_t(int64_t(m_progress.total) + change);
            } else if (m_progress.converting || !m_remote.newline.empty()) {
                int64_t change = ConvertNewlines(carry, block, m_local.newline, m_remote.newline);
                m_progress.total = uint64_t(int64_t(m_progress.total) + change);
            }
            if (!block.empty()) {
                ResponseEvent event;
                uint32_t length = uint32_t(block.size());
                pending.push_back({event, nextOffset, length});
                m_manager.PostQueuedWrite(writes, m_remote.handle, nextOffset, block, event);
                if (!m_remote.text)
                    nextOffset += length;
            }
        }
        if (pending.empty()) {
            if (localEnd && !m_progress.finished) {
                m_progress.finished = true;
                m_progress.total = std::max(m_progress.total, m_progress.position);
                ReportProgress();
            }
            continue;
        }
        PendingRequests::Request request = pending.front();
        uint64_t before = NowMs();
        Wait(request.event);
        AdjustBlockSize(uint32_t(NowMs() - before), request.length);
        const StatusResponse* status = request.event.GetStatus();
        if (status && status->code == SSH_FX_OK) {
            m_progress.transferred += request.length;
            m_progress.position += request.length;
            if (localEnd && pending.size() == 1) {
                m_progress.finished = true;
                m_progress.total = m_progress.position;
            } else {
                m_progress.finished = false;
                m_progress.total = std::max(m_progress.total, m_progress.position);
            }
            ReportProgress();
            pending.pop_front();
            continue;
        }
        uint32_t code = status ? status->code : uint32_t(SSH_FX_FAILURE);
        if (!m_remote.text) {
            // Cut the remote file back to the failed offset, so that a later resume sees no gap.
            FileAttributes cut(SSH_FILEXFER_TYPE_REGULAR);
            cut.hasSize = true;
            cut.size = request.offset;
            m_manager.PostFsetstat(m_remote.handle, cut, ResponseEvent());
        }
        Raise(Failure(302, code));
    }
    SetRemoteFileTimes();
}

} // namespace

void SftpcManager3::Transfer(TransferParam param, TransferInterface& callbacks, SftpcManager3& manager) {
    TransferRun run(param, callbacks, manager);
    run.Execute();
}

} // namespace SFTP
