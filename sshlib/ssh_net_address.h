// SshNetAddress: the SSH library's connect address (an IPv4 address or a DNS name, and a TCP port).
#pragma once

#include "sshlib/datavect.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

class SshNetAddress
{
public:
    enum Type : uint32_t { NONE = 0, IP4 = 1, IP6 = 2, DNSNAME = 3 };

    uint32_t type = NONE;
    // IPv4: the four bytes in network order. DNS name: the name's bytes without terminator.
    datavect<unsigned char> address;
    // TCP port in host order.
    uint32_t port = 0;

    SshNetAddress() = default;
    SshNetAddress(const SshNetAddress& other) { *this = other; }
    SshNetAddress& operator=(const SshNetAddress& other);
    ~SshNetAddress();

    // A dotted IPv4 text gives IP4; any other text gives DNSNAME with the text's bytes.
    void Set(const std::string& text, uint32_t port);
    // IP4 from an address in host order.
    void SetIp4(uint32_t hostOrderAddress, uint32_t port);
    // The IPv4 address in host order; 0xFFFFFFFF when not IP4 or not exactly four bytes.
    uint32_t GetIp4() const;
    // Zero-fills addr and sets AF_INET, the port and the address, both in network order.
    void ToSockAddr(sockaddr_in& addr) const;
    // The name for DNSNAME, else "(not a DNS name)".
    std::string GetDnsName() const;
    // Dotted text for IP4; "(invalid IP4 data size N)" or "(not an IP4 address)" otherwise.
    std::string Ip4ToString() const;
    // "(no address)", the dotted text, "(IP6 address)", the DNS name or "(unrecognized address type)".
    std::string ToString() const;
};
