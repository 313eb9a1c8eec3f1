// SSH identification lines (RFC 4253 section 4.2): building our line, splitting the peer's, and the
// two tests on the peer's identification that the transport makes (peer quirks).
#pragma once

#include <string>

// One identification line. The transport keeps ours and the peer's; both whole lines enter the
// exchange hash.
struct SshVersionInfo {
    std::string protocolVersion; // "2.0" for ours
    std::string softwareVersion;
    std::string comments;        // may be empty
    std::string wholeLine;       // without CR LF
};

// Longest identification line we send (without CR LF), and the longest line we accept from the peer
// (prolog or identification, including its LF).
constexpr size_t kMaxOwnIdentificationLine = 253;
constexpr size_t kMaxPeerIdentificationLine = 255;

// Our identification record: "SSH-2.0-1.82 sshlib: " + the trimmed application text ("9.99" in place
// of "1.82" with the high-version flag). Raises CryptoPP::InvalidDataFormat with
// "appNameAndVersion contains invalid characters" (a byte outside 0x20..0x7E),
// "appNameAndVersion must not be empty" (nothing left after trimming spaces) or
// "appNameAndVersion is too large" (a line of 254 bytes or more).
SshVersionInfo BuildIdentificationLine(const std::string& appNameAndVersion, bool highVersion);

// Whether a line from the peer is its identification (it begins with "SSH-"); other lines are prolog.
bool IsIdentificationLine(const std::string& line);

// Splits the peer's identification line (trailing CR and LF are dropped) into its record: protocol
// version up to the first "-", software version up to the next space, comments to the end.
// A protocol version whose first character is not "2".."9" and that is not exactly "1.99" raises
// SSH::CauseToDisconnect reason 2 "protocol version not supported".
SshVersionInfo ParsePeerIdentificationLine(const std::string& line);

// True for peers that derive 16-byte keys for hmac-sha1 and hmac-sha1-96.
bool PeerNeedsShortHmacKeys(const SshVersionInfo& peer);

// True when the peer's comments show this same library.
bool PeerIsThisLibrary(const SshVersionInfo& peer);
