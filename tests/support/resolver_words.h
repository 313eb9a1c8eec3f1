// What the system's resolver says about a host name that does not resolve: the words a connection
// to it should show after the name. Names under ".invalid" never resolve (RFC 6761), and the resolver
// says so without a network.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace testsupport {

// The resolver's description of its failure to find `host` for a TCP connection; empty when the
// name resolves.
inline std::string ResolverWordsFor(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "21", &hints, &list);
    if (rc == 0) {
        ::freeaddrinfo(list);
        return std::string();
    }
    return ::gai_strerror(rc);
}

}  // namespace testsupport
