// The SFTP client: an Ftp::IClient over the SFTP engine on an SSH connection. The SSH session runs on
// its own thread (SFTP::CSftpClientLoop); the operations here wait for the engine's replies. An
// unknown host key is put to the handler's OnHostKeyTrust (the default refuses) and, when trusted
// for good, stored in the known-hosts file; a key accepted once is not asked about again during the
// run (SSH::RunTrustedHostKeys), and Connect's deadline does not run while the question waits. A session that has ended answers every operation with
// code 7 at once, and a transfer cut by the end of its session ends with code 7, so that the
// reconnecting wrapper connects again; the repeated transfer resumes where the first one stopped.
// No exception leaves an operation.
#pragma once

#include "sftp/sftp_event.h"
#include "transfer/copy_proof.h"
#include "transfer/ftp_client_interface.h"

#include <atomic>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <vector>

namespace SFTP {
class CSftpClientLoop;
class SftpcManager2;
struct SftpStatus;
struct SessionText;
struct TransferParam;
class TransferInterface;
}

namespace Ftp {

class CSftpClient : public IClient
{
public:
    CSftpClient();
    ~CSftpClient() override;

    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) override;
    ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) override;
    // A download whose reads end short of the size the server gave at OPEN fails with what arrived
    // against that size; where the file now holds as many bytes as arrived (its size changed while it
    // was read: cut, and perhaps grown again), it is fetched once more from the first byte, and
    // fails when that happens again.
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    // Proven: the file went whole from its first byte, or continued this client's own part of it.
    // SFTP has no checksum: a target that the engine continues after comparing a few of its bytes
    // (or finds as long as the source) is not proven.
    bool IsLastTransferProven() const override { return m_copyProof.IsLastCallProven(); }
    STransferredFile GetTransferredFile() const override { return m_transferred; }
    void VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                const SDownloadedPart& part) override
    {
        m_copyProof.VouchForDownloadedPart(localPath, remotePath, part);
    }
    SDownloadedPart GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const override
    {
        return m_copyProof.GetDownloadedPart(localPath, remotePath);
    }
    ErrorCode CreateDirectory(const plib::TString& path) override;
    ErrorCode RemoveDirectory(const plib::TString& path) override;
    ErrorCode DeleteFile(const plib::TString& path) override;
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    // STAT of the path.
    ErrorCode GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry) override;
    // The engine's own resume check of an upload, run as a look only (SFTP::TransferParam's
    // checkResumeOnly): the target longer than the local file, or its first and last compared bytes
    // differing, is not the local file's start. Binary only (`text` changes nothing).
    ErrorCode CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                bool& notStart) override;
    // Binary only: text mode answers -1 "ASCII mode is not supported for SFTP".
    ErrorCode SetTransferType(bool textMode) override;
    void AbortOperation() override;

    // The known-hosts file (default: "known_hosts" in the data folder).
    void SetKnownHostsPath(const plib::TString& path);
    plib::TString GetKnownHostsPath() const;
    // Milliseconds Connect may take in all (TCP, key exchange, login, SFTP channel); 0, the default,
    // means the reply time-out. The time the host key check takes (a trust question waiting for the
    // user) is not counted; a stop ends the wait at once all the same.
    void SetConnectTimeout(int milliseconds) { m_connectTimeout = milliseconds; }

    // SFTP status to result code, with an empty text: 0 -> 0, 1 -> 4, 2 -> 2, 3 and 12 -> 3, 10 -> 1,
    // 6 and 7 (the channel or connection is gone) and no reply in time -> 7, anything else -> -1.
    static ErrorCode SftpStatusToErrorCode(const SFTP::SftpStatus& status);

private:
    // The engine when the session runs; null (with `lost` set to the code 7 result) otherwise.
    SFTP::SftpcManager2* LiveEngine();
    void EndSession();
    // The result of a connection that ended before its SFTP channel was ready.
    ErrorCode FailedConnectResult(const SFTP::CSftpClientLoop& session, const SFTP::SessionText& channelFailure) const;
    ErrorCode RunTransfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset);
    // Runs one engine transfer with `param` and `callbacks`, reachable by AbortOperation meanwhile.
    void RunEngineTransfer(SFTP::SftpcManager2& engine, SFTP::TransferParam& param, SFTP::TransferInterface& callbacks);
    // The end of an operation: "Returning Ftp::ErrorCode=" with the detailed text, a failure's text
    // (its code's own when the result has none) as an error line, then the handler's callback.
    template <class Callback>
    ErrorCode Conclude(const ErrorCode& result, Callback&& callback);
    // One synchronous request: the start line, the call (code 7 without a channel), the report.
    template <class Call, class Callback>
    ErrorCode RunRequest(const plib::TString& startLine, Call&& call, Callback&& callback);

    mutable std::mutex m_lock;
    std::unique_ptr<SFTP::CSftpClientLoop> m_loop;
    // Sessions stopped while their host key check waited for the user's answer: not waited for then,
    // so that a stop ends Connect at once; each is waited for once it has ended, at the latest by
    // the destructor.
    std::vector<std::unique_ptr<SFTP::CSftpClientLoop>> m_leftRunning;
    plib::TString m_knownHostsPath;
    std::atomic<int> m_connectTimeout{0};
    std::optional<SFTP::Event> m_transferAbort;   // the running transfer's
    std::atomic<bool> m_aborted{false};
    SFTP::Event m_connectAbort;   // wakes a Connect that waits for the login
    CCopyProof m_copyProof;
    STransferredFile m_transferred;   // of the last Download or Upload
};

}  // namespace Ftp
