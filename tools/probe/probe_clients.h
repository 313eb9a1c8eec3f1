// How corvane-probe gets a client for a URL.
#pragma once

#include <memory>
#include <string>

#include "tools/probe/probe_url.h"
#include "transfer/ftp_client_interface.h"

namespace probe {

struct CProbeOptions {
    bool log = false;
    bool passive = false;
    bool active = false;
    bool modeZ = false;
    bool trust = false;
    int timeoutSeconds = 10;
};

// A client for the URL's scheme, or null with `error` filled when this build has none for it.
std::shared_ptr<Ftp::IClient> MakeProbeClient(const CProbeUrl& url, const CProbeOptions& options, std::string& error);

}  // namespace probe
