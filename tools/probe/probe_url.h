// The server URL of corvane-probe: scheme://[user@]host[:port][/path].
#pragma once

#include <optional>
#include <string>

namespace probe {

struct CProbeUrl {
    std::string scheme;  // "file", "ftp", "ftpsx", "ftpsi" or "sftp", lower case
    std::string user;
    std::string host;    // an IPv6 address keeps its brackets: "[::1]"
    int port = 0;        // 0: the scheme's default
    std::string path;    // "/" when the URL has none
};

// Parses the URL; std::nullopt with `error` filled when it is not one of ours. Percent escapes in the
// user name and path are decoded; an escape that decodes to NUL, CR or LF is refused.
std::optional<CProbeUrl> ParseProbeUrl(const std::string& text, std::string& error);

// The scheme's default port: 21 for ftp and ftpsx, 990 for ftpsi, 22 for sftp, 0 for file.
int DefaultPort(const std::string& scheme);

}  // namespace probe
