// The client factory.
#include "transfer/clients/client_factory.h"
#include "transfer/clients/sftp_client.h"

#include "base/inet_address.h"

#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "transfer/local_ftp_client.h"
#include "transfer/options.h"

namespace Ftp {
// Each text is a function-local static, so it is built on its first call and is ready even for
// callers that run during the start-up of other statics.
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

bool IsSameServer(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b)
{
    if (a.Type != b.Type || a.UserName != b.UserName) return false;
    // An Address without a port gets its type's default, so for "Plain FTP" an Address naming port
    // 21 and one naming none are the same server; for "Implicit FTPS" the second means 990 and
    // they differ.
    const plib::CInetAddress first = plib::ParseInetAddress(a.Address, GetDefaultPort(a.Type));
    const plib::CInetAddress second = plib::ParseInetAddress(b.Address, GetDefaultPort(b.Type));
    return first.GetPort() == second.GetPort() && first.GetHost().ToLower() == second.GetHost().ToLower();
}

int DataConnectionModeFromText(const plib::TString& text)
{
    if (text == ActiveModeText()) return CFtpClient::DataActive;
    if (text == PassiveModeText()) return CFtpClient::DataPassive;
    // Empty or unknown text falls through to automatic mode.
    return CFtpClient::DataAuto;
}

bool ListsTimesInUtc(const CRegisteredFtpServer& server)
{
    return server.IsLocal() || server.Type == SecureFtpText();
}

std::shared_ptr<IClient> CreateInnerClientForServer(const CRegisteredFtpServer& server)
{
    int mode = DataConnectionModeFromText(server.DataConnectionMode);
    std::shared_ptr<IClient> client;
    // The local check comes before Type, so a local record gets the local client whatever its Type
    // says.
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
        // An unknown Type gets plain FTP, but its data connection mode is not set from the record.
        client = std::make_shared<CFtpClient>();
    }
    // Timeout is in seconds: 30 becomes 30000 ms. The SFTP client also uses it as its connect
    // deadline when no connect time-out is set.
    client->SetReplyTimeout(server.Timeout * 1000);
    return client;
}

std::shared_ptr<CClientEx> CreateClientForServer(const CRegisteredFtpServer& server)
{
    std::shared_ptr<CClientEx> wrapper = CClientEx::CreateClientEx(server, CreateInnerClientForServer(server));
    // This overwrites the wrapper's built-in budget of 5 with the option as read now; later
    // changes to the option do not reach wrappers already made.
    wrapper->SetReconnectBudget(ReadGeneralSettings().ReconnectRetryCount);
    return wrapper;
}

}  // namespace Ftp
