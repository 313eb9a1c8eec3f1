// The SFTP client: an Ftp::IClient over the SFTP engine on an SSH connection. The SSH session runs on
// its own thread (SFTP::CSftpClientLoop); the operations here wait for the engine's replies. An
// unknown host key is put to the handler's OnHostKeyTrust (the default refuses) and, when trusted
// for good, stored in the known-hosts file. A session that has ended answers every operation with
// code 7 at once; no exception leaves an operation.
#pragma once

#include "sftp/sftp_event.h"
#include "transfer/ftp_client_interface.h"

#include <memory>
#include <mutex>

namespace SFTP {
class CSftpClientLoop;
class SftpcManager2;
struct SftpStatus;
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
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    ErrorCode CreateDirectory(const plib::TString& path) override;
    ErrorCode RemoveDirectory(const plib::TString& path) override;
    ErrorCode DeleteFile(const plib::TString& path) override;
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    // SFTP has no transfer type: always code 0.
    ErrorCode SetTransferType(bool textMode) override;
    void AbortOperation() override;

    // The known-hosts file (default: "known_hosts" in the data folder).
    void SetKnownHostsPath(const plib::TString& path);
    plib::TString GetKnownHostsPath() const;
    // Milliseconds Connect may take in all (TCP, key exchange, login, subsystem) [30000].
    void SetConnectTimeout(int milliseconds) { m_connectTimeout = milliseconds; }

    // SFTP status to result code: 2 -> 2, 10 -> 1, 3 -> 3, 6 and 7 (and no reply in time) -> 7,
    // anything else -> -1; the server's message is the text.
    static ErrorCode StatusToErrorCode(const SFTP::SftpStatus& status);

private:
    // The engine when the session runs; null (with `lost` set to the code 7 result) otherwise.
    SFTP::SftpcManager2* LiveEngine(ErrorCode& lost);
    void EndSession();
    ErrorCode RunTransfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset);

    mutable std::mutex m_lock;
    std::unique_ptr<SFTP::CSftpClientLoop> m_loop;
    plib::TString m_knownHostsPath;
    std::atomic<int> m_connectTimeout{30000};
    SFTP::Event m_transferAbort;
    bool m_transferRunning = false;
};

}  // namespace Ftp
