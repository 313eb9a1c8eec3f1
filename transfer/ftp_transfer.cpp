// FTP data connections and file transfers.
#include "transfer/ftp_client.h"

namespace Ftp {

ErrorCode CFtpClient::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t)
{
    return Report(ErrorCode(L"Not implemented", kError),
                  [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, true, localPath, remotePath, 0, 0); });
}

ErrorCode CFtpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return Report(ErrorCode(L"Not implemented", kError),
                  [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, false, localPath, remotePath, 0, 0); });
}

ErrorCode CFtpClient::SetCompressionMode(int mode)
{
    if (mode == m_CompressionMode) return ErrorCode(plib::TString(), kComplete);
    ErrorCode result = ReplyToErrorCode(SendCommand(L"MODE", mode == CompressionNone ? L"S" : L"Z"));
    if (IsErrorCodeSuccess(result)) m_CompressionMode = mode;
    return result;
}

}  // namespace Ftp
