// Clients of corvane-probe: built by the client factory from a saved-server record made from the URL.
#include "tools/probe/probe_clients.h"

#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"

namespace probe {

CRegisteredFtpServer MakeProbeServer(const CProbeUrl& url, const CProbeOptions& options, const plib::TString& password)
{
    CRegisteredFtpServer server;
    if (url.scheme == "file") return server;  // an empty Name: the local file system
    server.Name = plib::TString::FromUtf8(url.host);
    int port = url.port ? url.port : DefaultPort(url.scheme);
    server.Address = plib::TString::FromUtf8(url.host + ":" + std::to_string(port));
    if (url.scheme == "ftp") server.Type = Ftp::PlainFtpText();
    else if (url.scheme == "ftpsx") server.Type = Ftp::ExplicitFtpsText();
    else if (url.scheme == "ftpsi") server.Type = Ftp::ImplicitFtpsText();
    else if (url.scheme == "sftp") server.Type = Ftp::SecureFtpText();
    // Like quick connect: a URL without a user name logs in as anonymous.
    server.UserName = url.user.empty() ? plib::TString(AnonymousUserName) : plib::TString::FromUtf8(url.user);
    server.Password = url.user.empty() ? plib::TString(AnonymousPassword) : password;
    server.Timeout = options.timeoutSeconds;
    if (options.passive) server.DataConnectionMode = Ftp::PassiveModeText();
    else if (options.active) server.DataConnectionMode = Ftp::ActiveModeText();
    else server.DataConnectionMode = L"Auto";
    return server;
}

std::shared_ptr<Ftp::CClientEx> MakeProbeClient(const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); }

}  // namespace probe
