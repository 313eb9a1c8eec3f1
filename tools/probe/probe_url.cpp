// URL parsing of corvane-probe.
#include "tools/probe/probe_url.h"

#include <cctype>

namespace probe {
namespace {

// Percent-decodes `in` into `out`, copying every other byte unchanged; for example, "a%2Fb" gives
// "a/b". It returns false on an escape that is cut short or not two hex digits, and on one that
// decodes to NUL, CR or LF. On false, `out` keeps whatever was decoded before the bad escape.
bool Decode(const std::string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The '%' needs two characters after it. For "ab%4" (size 4, i = 2), 4 >= 4 refuses it;
        // for "%41" (size 3, i = 0), 2 < 3 lets it through.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        char c = static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        if (c == '\0' || c == '\r' || c == '\n') return false;
        out += c;
        // This skips the two hex digits, and the loop's ++i then steps past the second one.
        i += 2;
    }
    return true;
}

}  // namespace

// Matching is case-sensitive, so the scheme must already be lower case, as ParseProbeUrl stores
// it. Any other string, "file" included, gives 0.
int DefaultPort(const std::string& scheme)
{
    if (scheme == "ftp" || scheme == "ftpsx") return 21;
    if (scheme == "ftpsi") return 990;
    if (scheme == "sftp") return 22;
    return 0;
}

std::optional<CProbeUrl> ParseProbeUrl(const std::string& text, std::string& error)
{
    CProbeUrl url;
    std::size_t colon = text.find("://");
    if (colon == std::string::npos) {
        error = "not a URL (scheme://host/path expected)";
        return std::nullopt;
    }
    for (char c : text.substr(0, colon)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.scheme != "file" && url.scheme != "ftp" && url.scheme != "ftpsx" && url.scheme != "ftpsi" && url.scheme != "sftp") {
        error = "unknown scheme \"" + url.scheme + "\" (file, ftp, ftpsx, ftpsi or sftp)";
        return std::nullopt;
    }
    std::string rest = text.substr(colon + 3);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string rawPath = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!Decode(rawPath, url.path)) {
        error = "bad escape in the path";
        return std::nullopt;
    }
    if (url.scheme == "file") {
        if (!authority.empty() && authority != "localhost") {
            error = "a file URL names no host";
            return std::nullopt;
        }
        return url;
    }
    // The last '@' splits the authority, so "a@b@host" gives user "a@b" and host "host".
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        if (!Decode(authority.substr(0, at), url.user)) {
            error = "bad escape in the user name";
            return std::nullopt;
        }
        // The check runs on the decoded name, so an escaped colon ("%3A") is refused too.
        if (url.user.find(':') != std::string::npos) {
            error = "a password in the URL is refused: use CORVANE_PASSWORD";
            return std::nullopt;
        }
        authority = authority.substr(at + 1);
    }
    std::string portText;
    // A bracketed host keeps its brackets, and only ":port" may follow it: "[::1]:22" gives host
    // "[::1]" and port text "22".
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "unclosed '[' in the host";
            return std::nullopt;
        }
        url.host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "unexpected text after the host";
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        // Without brackets, the last colon splits off the port. "h:" gives port text "" and port
        // 0, and no colon leaves the whole authority as host.
        std::size_t portColon = authority.rfind(':');
        url.host = authority.substr(0, portColon);
        if (portColon != std::string::npos) portText = authority.substr(portColon + 1);
    }
    // This catches an empty bracket pair as well as a missing host, as in ":21".
    if (url.host.empty() || url.host == "[]") {
        error = "no host in the URL";
        return std::nullopt;
    }
    if (!portText.empty()) {
        // Digits only and at most five of them come first, so stoi cannot throw here. The value
        // must be 1 to 65535: "0" and "99999" are refused, while "00021" gives 21.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(portText) < 1 || std::stoi(portText) > 65535) {
            error = "bad port \"" + portText + "\"";
            return std::nullopt;
        }
        url.port = std::stoi(portText);
    }
    return url;
}

}  // namespace probe
