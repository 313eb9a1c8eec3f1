// The SSH library's connect address (see ssh_net_address.h).
#include "sshlib/ssh_net_address.h"

#include <arpa/inet.h>

#include <cstring>

// The early return on self-assignment matters because the wipe and resize below would otherwise
// empty the very bytes that are about to be copied.
SshNetAddress& SshNetAddress::operator=(const SshNetAddress& other)
{
    if (this == &other)
        return *this;
    type = other.type;
    Wipe(address);
    address.Resize(0);
    // Bytes are copied only when the source's af_ is clear and its s_ is nonzero; in every other
    // case the address stays empty while type and port are still copied.
    if (!other.address.af_ && other.address.s_)
        address.Append(other.address.p_, other.address.s_);
    port = other.port;
    return *this;
}

SshNetAddress::~SshNetAddress() { Wipe(address); }

void SshNetAddress::Set(const std::string& text, uint32_t p)
{
    in_addr a{};
    if (!text.empty() && inet_aton(text.c_str(), &a)) {
        // inet_aton yields network order, and SetIp4 expects host order, hence ntohl.
        SetIp4(ntohl(a.s_addr), p);
        return;
    }
    type = DNSNAME;
    Wipe(address);
    address.Resize(0);
    address.Append(reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()));
    port = p;
}

void SshNetAddress::SetIp4(uint32_t hostOrderAddress, uint32_t p)
{
    type = IP4;
    Wipe(address);
    address.Resize(4);
    // When af_ is set after the resize, the four bytes are left unwritten, but type and port are
    // still set.
    if (!address.af_) {
        address[0] = static_cast<unsigned char>(hostOrderAddress >> 24);
        address[1] = static_cast<unsigned char>(hostOrderAddress >> 16);
        address[2] = static_cast<unsigned char>(hostOrderAddress >> 8);
        address[3] = static_cast<unsigned char>(hostOrderAddress);
    }
    port = p;
}

uint32_t SshNetAddress::GetIp4() const
{
    if (type != IP4 || address.af_ || address.s_ != 4)
        return 0xFFFFFFFFu;
    const unsigned char* b = address.p_;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

void SshNetAddress::ToSockAddr(sockaddr_in& addr) const
{
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // For a non-IP4 address, GetIp4 returns 0xFFFFFFFF, so the resulting sockaddr holds
    // 255.255.255.255.
    addr.sin_addr.s_addr = htonl(GetIp4());
}

std::string SshNetAddress::GetDnsName() const
{
    if (type != DNSNAME || address.af_)
        return "(not a DNS name)";
    return std::string(reinterpret_cast<const char*>(address.p_), address.s_);
}

std::string SshNetAddress::Ip4ToString() const
{
    if (type != IP4)
        return "(not an IP4 address)";
    if (address.af_ || address.s_ != 4)
        return "(invalid IP4 data size " + std::to_string(address.af_ ? 0 : address.s_) + ")";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address.p_[0], address.p_[1], address.p_[2], address.p_[3]);
    return buf;
}

std::string SshNetAddress::ToString() const
{
    switch (type) {
    case NONE: return "(no address)";
    case IP4: return Ip4ToString();
    case IP6: return "(IP6 address)";
    case DNSNAME: return GetDnsName();
    default: return "(unrecognized address type)";
    }
}
