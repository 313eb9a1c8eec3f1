// Network endpoints: a host text with a port, resolved on demand with getaddrinfo.
//
// The host is a name or a textual IPv4/IPv6 address without brackets. Resolution asks for stream
// sockets of every address family, in the resolver's order; the list is owned by the record.
#pragma once

#include "base/tstring.h"

#include <sys/socket.h>

struct addrinfo;

namespace plib {

class CInetAddress {
public:
    CInetAddress();
    CInetAddress(const TString& host, int port);
    // Copies host, port and any parse error; the copy starts with an empty resolved list.
    CInetAddress(const CInetAddress& other);
    CInetAddress& operator=(const CInetAddress& other);
    ~CInetAddress();

    const TString& GetHost() const { return m_Host; }
    int GetPort() const { return m_Port; }
    void SetHost(const TString& host);
    void SetPort(int port);

    // "host:port" in decimal; an IPv6 host is put in brackets ("[::1]:21"), so that
    // ParseInetAddress reads every text written here back with its host and port.
    TString ToString() const;

    // Resolves host and port anew (the previous list is freed). On success returns true and, when
    // `first` is given, the first entry (owned by this record, valid until the next Resolve or the
    // record's end). On failure returns false and sets the thread's last error: the resolver's code,
    // or EINVAL for an address that failed to parse or a port outside 0..65535 (GetError() then says
    // why). An empty host gives the IPv4 wildcard address with the port. Blocks for the resolver.
    bool Resolve(const addrinfo** first = nullptr);
    // The resolved list (null before a successful Resolve).
    const addrinfo* GetResolved() const { return m_Resolved; }

    // Why the address cannot be used, or empty: set by ParseInetAddress for malformed text and by
    // Resolve for a port out of range.
    const TString& GetError() const { return m_Error; }
    void SetError(const TString& error) { m_Error = error; }

private:
    void FreeList();

    TString m_Host;
    int m_Port = 0;
    addrinfo* m_Resolved = nullptr;
    TString m_Error;
};

// Parses "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address ("::1", taken whole as
// the host). A missing, empty or non-numeric port gives `defaultPort`. Malformed text (unbalanced
// brackets, text after "]" that is not ":port", a port outside 0..65535) gives a record whose
// GetError() names the fault, and whose Resolve fails; it never throws.
CInetAddress ParseInetAddress(const TString& text, int defaultPort);

// A socket address (IPv4 or IPv6) as a record with the numeric host and the port; the empty record
// for any other family or length.
CInetAddress SocketAddressToText(const sockaddr* address, socklen_t length);

} // namespace plib
