// How corvane-probe gets a client for a URL: a saved-server record made from the URL, given to the
// client factory, as a file pane would do.
#pragma once

#include <memory>
#include <string>

#include "tools/probe/probe_url.h"
#include "transfer/clients/client_ex.h"
#include "transfer/registered_server.h"

namespace probe {

struct CProbeOptions {
    bool log = false;
    bool passive = false;
    bool active = false;
    bool modeZ = false;
    bool text = false;  // "TYPE A" before the operation
    bool trust = false;
    int timeoutSeconds = 10;
};

// The saved-server record for the URL: file:// is the local file system (empty Name); the scheme
// chooses the Type; the address keeps the URL's port or the scheme's default.
CRegisteredFtpServer MakeProbeServer(const CProbeUrl& url, const CProbeOptions& options, const plib::TString& password);

// The wrapped client for the record, from the client factory.
std::shared_ptr<Ftp::CClientEx> MakeProbeClient(const CRegisteredFtpServer& server);

}  // namespace probe
