// The client factory.
#include "transfer/clients/client_factory.h"
#include "transfer/clients/sftp_client.h"

#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "transfer/local_ftp_client.h"
#include "transfer/options.h"

namespace Ftp {
namespace {

// Stands in for a client kind that this build does not have: every operation fails clearly.
class CUnavailableClient : public IClient
{
public:
    explicit CUnavailableClient(plib::TString what) : m_What(std::move(what)) {}
    ~CUnavailableClient() override { Stop(60000); }

    ErrorCode Connect(const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, a, u, p); });
    }
    ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        entries.clear();
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, path, entries); });
    }
    ErrorCode Upload(const plib::TString& l, const plib::TString& r2, std::uint64_t) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, true, l, r2, 0, 0); });
    }
    ErrorCode Download(const plib::TString& l, const plib::TString& r2) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, false, l, r2, 0, 0); });
    }
    ErrorCode CreateDirectory(const plib::TString& p) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, p); });
    }
    ErrorCode RemoveDirectory(const plib::TString& p) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, p); });
    }
    ErrorCode DeleteFile(const plib::TString& p) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, p); });
    }
    ErrorCode Rename(const plib::TString& a, const plib::TString& b) override
    {
        return Report(Failure(), [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, a, b); });
    }
    ErrorCode SetTransferType(bool) override { return Failure(); }

private:
    ErrorCode Failure() const { return ErrorCode(m_What + L" is not available in this build", kError); }
    plib::TString m_What;
};

}  // namespace

const plib::TString& ActiveModeText()
{
    static const plib::TString text(L"Active");
    return text;
}
const plib::TString& PassiveModeText()
{
    static const plib::TString text(L"Passive");
    return text;
}
const plib::TString& ExplicitFtpsText()
{
    static const plib::TString text(L"Explicit FTPS");
    return text;
}
const plib::TString& ImplicitFtpsText()
{
    static const plib::TString text(L"Implicit FTPS");
    return text;
}
const plib::TString& SecureFtpText()
{
    static const plib::TString text(L"Secure FTP");
    return text;
}
const plib::TString& PlainFtpText()
{
    static const plib::TString text(L"Plain FTP");
    return text;
}

int GetDefaultPort(const plib::TString& type)
{
    if (type == SecureFtpText()) return 22;
    if (type == ImplicitFtpsText()) return 990;
    return 21;
}

int DataConnectionModeFromText(const plib::TString& text)
{
    if (text == ActiveModeText()) return CFtpClient::DataActive;
    if (text == PassiveModeText()) return CFtpClient::DataPassive;
    return CFtpClient::DataAuto;
}

std::shared_ptr<CClientEx> CreateClientForServer(const CRegisteredFtpServer& server)
{
    int mode = DataConnectionModeFromText(server.DataConnectionMode);
    std::shared_ptr<IClient> client;
    if (server.IsLocal()) {
        client = std::make_shared<CLocalFtpClient>();
    } else if (server.Type == PlainFtpText()) {
        auto ftp = std::make_shared<CFtpClient>();
        ftp->SetDataConnectionMode(mode);
        client = ftp;
    } else if (server.Type == ExplicitFtpsText() || server.Type == ImplicitFtpsText()) {
        auto ftps = std::make_shared<CFtpsClient>();
        ftps->SetImplicitTls(server.Type == ImplicitFtpsText());
        ftps->SetDataConnectionMode(mode);
        client = ftps;
    } else if (server.Type == SecureFtpText()) {
        client = std::make_shared<CSftpClient>();
    } else {
        client = std::make_shared<CFtpClient>();
    }
    client->SetReplyTimeout(server.Timeout * 1000);
    std::shared_ptr<CClientEx> wrapper = CClientEx::CreateClientEx(server, client);
    wrapper->SetReconnectBudget(ReadGeneralSettings().ReconnectRetryCount);
    return wrapper;
}

}  // namespace Ftp
