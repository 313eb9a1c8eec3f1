// SFTP file transfer: one file moved in one direction with several READ or WRITE requests in
// flight and a block size that follows the measured throughput; parent folders, resume check,
// overwrite and the modification time on the target side; newline conversion in text modes.
#pragma once

#include "sftp/sftp_requests.h"
#include "sshlib/tolvik.h"

#include <deque>

namespace SFTP {

// Parameters that carry the abort request of a transfer. Copies share the abort event.
struct AbortParam {
    virtual ~AbortParam() = default;
    Event abortEvent;
};

enum TransferMode : uint32_t {
    TransferModeBinary = 0,
    TransferModeText = 1,        // local newline detected, remote "\n"
    TransferModeTextServer = 2,  // local newline detected, remote the server's newline
    TransferModeTextFlag = 4,    // remote file opened with the TEXT flag (version 4)
    TransferModeFolder = 256,    // the target is a folder to create; no data moves
};

struct TransferParamBase : AbortParam {
    uint32_t mode = TransferModeBinary;
    bool resume = true;
    bool overwrite = true;
    uint32_t blockTimeMs = 500;
    uint8_t pipelineDepth = 2;
    uint32_t minBlockSize = 1000;
    uint32_t maxBlockSize = 32768;
    uint32_t firstBlockSize = 1000;
    // An upload that only looks whether it would resume its target (`resume` on): it makes no
    // folder, opens an existing target for reading only to compare it, leaves a missing one missing,
    // and ends before the data phase. A refused resume reaches OnFailed as the transfer's own would.
    bool checkResumeOnly = false;
};

struct TransferParam : TransferParamBase {
    TransferParam(uint32_t uploadFlag, ucs2string local, ucs2string remote)
        : upload(uploadFlag), localPath(std::move(local)), remotePath(std::move(remote)) {}
    uint32_t upload;
    ucs2string localPath;    // a POSIX path on this platform
    ucs2string remotePath;   // '/' separated
};

class SftpcManager3;

// A download whose data ended before the size the server gave at OPEN, the file looked at again
// (STAT) right after: 303, the file holds something else, the download failed; 403 (not fatal), it
// holds exactly the bytes that arrived: it changed while it was copied, and the copy is what it holds.
constexpr int32_t kStageShortDownload = 303;
constexpr int32_t kStageChangedWhileCopied = 403;
// A download whose data went on past the size the server gave at OPEN (a file that grew while it was
// copied): 404, not fatal; every byte that came is written, but nothing proves it is the file now.
constexpr int32_t kStageGrewWhileCopied = 404;

// Callbacks of one transfer, all on the thread that runs SftpcManager3::Transfer. Every
// operation but the destructor answers true to go on; the base answers true to all.
class TransferInterface {
public:
    struct BasicInfo {
        TransferParam* param = nullptr;
        SftpcManager3* manager = nullptr;
        bool aborted = false;
    };
    struct TargetInfo : BasicInfo {
        ucs2string path;
        bool isFile = false;
    };
    struct ProgressInfo : BasicInfo {
        uint64_t transferred = 0;   // bytes moved over the channel in this run
        uint32_t elapsedMs = 0;     // since the data phase began
        uint64_t position = 0;      // resume offset + bytes done
        uint64_t total = 0;         // expected size, raised to position when passed
        bool finished = false;
        bool converting = false;
    };
    struct FinishedInfo : BasicInfo {
        uint64_t transferred = 0;
        uint32_t elapsedMs = 0;
        bool converting = false;
        // A download's remote file as its FSTAT right after OPEN gave it: the file fetched (a link's
        // target); an upload's the times it gave the remote file. hasRemoteAttrs is false where
        // the server gave no attributes, or the upload no times.
        bool hasRemoteAttrs = false;
        FileAttributes remoteAttrs;
    };
    // A failure of one step. Thrown inside the transfer and passed to OnFailed.
    struct FailureInfo : BasicInfo {
        FailureInfo(int32_t stage, const ucs2string& text);
        // The message: our words for the status code, then the server's own message when it says
        // more than those words (not the same words again).
        FailureInfo(int32_t stage, const SftpStatus& status);
        FailureInfo(int32_t stage, uint32_t number);
        int32_t stage = 0;
        ucs2string message;
        bool remote = false;   // code is an SFTP status code
        bool local = false;    // code is a Windows error code
        uint32_t code = 0;
        int systemError = 0;   // a local failure's system error number (errno); 0 when unknown
        bool fatal = true;     // decides the transfer's result
        // A resume attempt's failure after which the transfer goes on from the first byte (not fatal).
        bool fallsBack = false;
        // A download whose data ended before, or went on past, the size the server gave at OPEN
        // (stages 303, 403 and 404): the bytes that arrived (resumed part included) and that size.
        uint64_t position = 0;
        uint64_t size = 0;
    };

    virtual ~TransferInterface() = default;
    virtual bool OnStart(const BasicInfo&) { return true; }
    virtual bool OnTargetCreated(const TargetInfo&) { return true; }
    // A download's local file (`path`) is about to be created or emptied: its first bytes have
    // arrived, or the remote file ended empty. The last moment to make room for it; its folder is
    // made right after. False ends the transfer as aborted (the callee reports why).
    virtual bool OnLocalTargetDue(const TargetInfo&) { return true; }
    // Whether the caller holds a download's local file itself (OnLocalFileDue); otherwise the engine
    // opens the local file by its name.
    virtual bool HoldsLocalFile() const { return false; }
    // The caller's own descriptor of a download's local file (`path`), which the download then
    // measures, compares, continues, empties and writes, never another file put at that name
    // meanwhile. Asked when the download starts (`create` false: the file the caller checked there,
    // to continue) and right after OnLocalTargetDue allowed the first bytes (`create` true: the file
    // the caller made there, or allowed to be emptied). `fd` becomes the engine's (it closes it), or
    // is -1 where the caller holds none: at the start there is then nothing to continue, and for the
    // first bytes the engine opens the name itself. False ends the transfer as aborted (the callee
    // reports why). Only called while HoldsLocalFile.
    virtual bool OnLocalFileDue(const TargetInfo&, bool /*create*/, int& fd) {
        fd = -1;
        return true;
    }
    virtual bool OnProgress(const ProgressInfo&) { return true; }
    virtual bool OnFinished(const FinishedInfo&) { return true; }
    virtual bool OnFailed(const FailureInfo&) { return true; }
};

struct LocalFileState {
    Tolvik::CHandle<0> file;
    uint64_t size = 0;
    ByteString newline;
};

struct RemoteFileState {
    ByteString handle;
    uint64_t size = 0;
    ByteString newline;
    bool text = false;
};

// The requests in flight, oldest first.
class PendingRequests {
public:
    struct Request {
        ResponseEvent event;
        uint64_t offset;
        uint32_t length;
    };
    std::deque<Request> requests;

    // Resume check (target against source); see ResumeReasonText for the verdicts.
    uint32_t CheckResume(SftpcManager3& manager, const TransferParam& param, bool upload, LocalFileState& local,
                         RemoteFileState& remote, bool preCheck);
};

class SftpcManager3 : public SftpcManager2 {
public:
    // Ends a transfer early (abort event set, or a callback answered false).
    class Abort : public TException {
    public:
        Abort() : TException(AnsiText("Operation aborted")) {}
    };

    SftpcManager3(ISftpChannel& channel, uint32_t offeredVersion) : SftpcManager2(channel, offeredVersion) {}

    // Runs one whole transfer on the calling thread and returns when it has ended; never
    // throws. Failures arrive through OnFailed, an abort as FinishedInfo::aborted, and
    // OnFinished is always called last. Must not run on the transport's loop thread.
    static void Transfer(TransferParam param, TransferInterface& callbacks, SftpcManager3& manager);

    // The event of a READ for this range: an equal request already in the list, or a new one.
    static ResponseEvent QueueRead(SftpcManager3& manager, RemoteFileState& remote, uint64_t offset, uint32_t length,
                                   PendingRequests& pending);

    // True when the failure is a remote NO_CONNECTION or CONNECTION_LOST.
    static bool IsConnectionFailure(const TransferInterface::FailureInfo& failure);
};

// Throws SftpcManager3::Abort when the abort event is set.
void CheckAbort(const AbortParam& param);
// Waits without limit for the reply or the abort event; the abort wins when both are set.
void WaitResponseOrAbort(const ResponseEvent& event, const AbortParam& param);

// The next block size from the time the last reply took (see the transfer's block-size rule).
uint32_t ComputeNextBlockSize(uint32_t current, uint32_t waitedMs, const TransferParamBase& param, uint32_t length);

// Resume verdicts.
enum ResumeVerdict : uint32_t {
    ResumeAvailable = 0,
    ResumeTextMode = 257,
    ResumeTargetLarger = 258,
    ResumeConversion = 259,
    ResumeDiffers = 260,
};
std::string ResumeReasonText(uint32_t verdict);

// Time conversions between a FILETIME and SFTP seconds since 1970 (negative before it, as version 4
// carries them) with nanoseconds; false for 1601-01-01 00:00:00 and before, or after the year 3000.
bool FileTimeToSftpTime(const Tolvik::FileTime& fileTime, int64_t& seconds, uint32_t& nanoseconds);
bool SftpTimeToFileTime(int64_t seconds, uint32_t nanoseconds, Tolvik::FileTime& fileTime);

// Text modes: the dominant newline of a block ("" when none or not text).
ByteString DetectTextNewline(const ByteString& bytes);
// Converts the block in place from one newline to another (platform/newline_conversion.h tells the
// rules): `carry` comes in front of it, and bytes at its end that may begin a newline (a cut `from`,
// or a CR that may be the start of a CR LF already in the data when converting LF to CR LF) move
// into `carry` for the next block. Returns the change in length from the conversions; bytes moving
// into or out of `carry` are not counted. An empty block changes nothing.
int64_t ConvertNewlines(ByteString& carry, ByteString& block, const ByteString& from, const ByteString& to);
// The end of the data: `block` becomes the converted `carry` (a lone CR stays as it is) and `carry`
// is emptied. Returns the change in length, as ConvertNewlines.
int64_t FinishNewlines(ByteString& carry, ByteString& block, const ByteString& from, const ByteString& to);
ByteString LocalNewlineForMode(uint32_t mode);
ByteString RemoteNewlineForMode(uint32_t mode, const SftpcManager& manager);

} // namespace SFTP
