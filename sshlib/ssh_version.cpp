// SSH identification lines (RFC 4253 section 4.2).
#include "sshlib/ssh_version.h"

#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/cryptlib.h>

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 only tests for a match at the start of the text.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

SshVersionInfo BuildIdentificationLine(const std::string& appNameAndVersion, bool highVersion)
{
    for (unsigned char c : appNameAndVersion) {
        // Every byte must be printable ASCII, so tabs and CR or LF are rejected before trimming.
        if (c < 0x20 || c > 0x7E)
            throw CryptoPP::InvalidDataFormat("appNameAndVersion contains invalid characters");
    }
    // Only spaces are trimmed: "  app 1.0 " becomes "app 1.0", which gives the line "SSH-2.0-1.82
    // sshlib: app 1.0".
    const size_t first = appNameAndVersion.find_first_not_of(' ');
    if (first == std::string::npos)
        throw CryptoPP::InvalidDataFormat("appNameAndVersion must not be empty");
    const size_t last = appNameAndVersion.find_last_not_of(' ');
    const std::string trimmed = appNameAndVersion.substr(first, last - first + 1);

    SshVersionInfo info;
    info.protocolVersion = "2.0";
    info.softwareVersion = highVersion ? "9.99" : "1.82";
    info.comments = "sshlib: " + trimmed;
    info.wholeLine = "SSH-" + info.protocolVersion + "-" + info.softwareVersion + " " + info.comments;
    // The fixed part "SSH-2.0-1.82 sshlib: " is 21 bytes long, so the trimmed text may be at most
    // 232 bytes.
    if (info.wholeLine.size() > kMaxOwnIdentificationLine)
        throw CryptoPP::InvalidDataFormat("appNameAndVersion is too large");
    return info;
}

bool IsIdentificationLine(const std::string& line)
{
    return StartsWith(line, "SSH-");
}

SshVersionInfo ParsePeerIdentificationLine(const std::string& line)
{
    std::string whole = line;
    // Any run of trailing CR and LF characters is removed, so the whole line enters the hash
    // without them.
    while (!whole.empty() && (whole.back() == '\n' || whole.back() == '\r'))
        whole.pop_back();

    SshVersionInfo info;
    info.wholeLine = whole;
    // The first four characters are skipped without being checked, on the assumption that
    // IsIdentificationLine has already matched them. "SSH-1.99-abc x y" splits into "1.99", "abc"
    // and "x y".
    const std::string rest = whole.substr(whole.size() >= 4 ? 4 : whole.size());
    const size_t dash = rest.find('-');
    info.protocolVersion = rest.substr(0, dash);
    if (dash != std::string::npos) {
        const std::string afterDash = rest.substr(dash + 1);
        const size_t space = afterDash.find(' ');
        info.softwareVersion = afterDash.substr(0, space);
        if (space != std::string::npos)
            info.comments = afterDash.substr(space + 1);
    }

    const std::string& pv = info.protocolVersion;
    // "2.0" passes and "1.5" fails. A line with no dash puts all of the rest into protocolVersion
    // and leaves the software version empty.
    const bool supported = (!pv.empty() && pv[0] >= '2' && pv[0] <= '9') || pv == "1.99";
    if (!supported)
        DisconnectProtocolError("protocol version not supported");
    return info;
}

bool PeerNeedsShortHmacKeys(const SshVersionInfo& peer)
{
    // The comment must begin with one of two fixed prefixes, and the software version must be in
    // the 2.0 to 2.2 series or begin with "2.3.0".
    if (!StartsWith(peer.comments, "SSH Secure Shell") && !StartsWith(peer.comments, "F-SECURE SSH"))
        return false;
    const std::string& v = peer.softwareVersion;
    return StartsWith(v, "2.3.0") || StartsWith(v, "2.2.") || StartsWith(v, "2.1.") || StartsWith(v, "2.0.")
        || v == "2.2" || v == "2.1" || v == "2.0";
}

bool PeerIsThisLibrary(const SshVersionInfo& peer)
{
    const std::string& c = peer.comments;
    if (!StartsWith(c, "sshlib"))
        return false;
    // The name has to stand alone: "sshlib" and "sshlib: app" match, while "sshlibx" and "sshlib"
    // followed by a tab do not.
    if (c.size() == 6)
        return true;
    const unsigned char next = c[6];
    const bool printable = next >= 0x20 && next <= 0x7E;
    const bool alnum = (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
    return printable && !alnum;
}
