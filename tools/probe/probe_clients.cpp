// Clients of corvane-probe by URL scheme.
#include "tools/probe/probe_clients.h"

#include "transfer/local_ftp_client.h"

namespace probe {

std::shared_ptr<Ftp::IClient> MakeProbeClient(const CProbeUrl& url, const CProbeOptions& options, std::string& error)
{
    if (url.scheme == "file") return std::make_shared<Ftp::CLocalFtpClient>();
    error = "no client for \"" + url.scheme + "\" in this build";
    return nullptr;
}

}  // namespace probe
