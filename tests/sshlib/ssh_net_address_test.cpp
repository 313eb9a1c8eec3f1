// corvane-test: sanitize
#include "sshlib/ssh_net_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

TEST(ConnectAddress, DottedTextIsAnIpv4AddressAndOtherTextAName)
{
    // Each row gives the text, the address type Set must choose, the host-order IPv4 value, and
    // the three text forms; a non-address row expects the all-ones value and the placeholder
    // texts.
    const struct {
        std::string text;
        uint32_t type;
        uint32_t ip4;
        std::string asText;
        std::string dnsName;
        std::string ip4Text;
    } cases[] = {
        {"10.0.0.1", SshNetAddress::IP4, 0x0A000001, "10.0.0.1", "(not a DNS name)", "10.0.0.1"},
        {"255.255.255.255", SshNetAddress::IP4, 0xFFFFFFFF, "255.255.255.255", "(not a DNS name)", "255.255.255.255"},
        {"example", SshNetAddress::DNSNAME, 0xFFFFFFFF, "example", "example", "(not an IP4 address)"},
        {"sftp.example.com", SshNetAddress::DNSNAME, 0xFFFFFFFF, "sftp.example.com", "sftp.example.com", "(not an IP4 address)"},
        {"", SshNetAddress::DNSNAME, 0xFFFFFFFF, "", "", "(not an IP4 address)"},
    };
    // The empty text is a DNS name, not an error; a name's GetIp4 gives 0xFFFFFFFF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SshNetAddress a;
        a.Set(c.text, 22);
        EXPECT_EQ(c.type, a.type);
        EXPECT_EQ(c.ip4, a.GetIp4());
        EXPECT_EQ(c.asText, a.ToString());
        EXPECT_EQ(c.dnsName, a.GetDnsName());
        EXPECT_EQ(c.ip4Text, a.Ip4ToString());
        EXPECT_EQ(22u, a.port);
    }
    SshNetAddress ip;
    ip.Set("10.0.0.1", 22);
    ASSERT_EQ(4u, ip.address.Size());
    EXPECT_EQ(0x0A, ip.address[0]);
    EXPECT_EQ(0x00, ip.address[1]);
    EXPECT_EQ(0x01, ip.address[3]);
}

TEST(ConnectAddress, TextsOfOtherTypesAndSizes)
{
    // A default address prints "(no address)"; type 9 matches no known type; an IP4 type with 3
    // bytes of data gives a size message and GetIp4 falls back to 0xFFFFFFFF.
    SshNetAddress a;
    EXPECT_EQ("(no address)", a.ToString());
    a.type = SshNetAddress::IP6;
    EXPECT_EQ("(IP6 address)", a.ToString());
    a.type = 9;
    EXPECT_EQ("(unrecognized address type)", a.ToString());
    a.type = SshNetAddress::IP4;
    a.address.Resize(3);
    EXPECT_EQ("(invalid IP4 data size 3)", a.Ip4ToString());
    EXPECT_EQ(0xFFFFFFFFu, a.GetIp4());
}

TEST(ConnectAddress, SocketAddressAndCopy)
{
    SshNetAddress a;
    a.SetIp4(0x7F000001, 2222);
    sockaddr_in sa;
    // Filling with 0xAB first shows that ToSockAddr itself zeroes sin_zero rather than relying on
    // zeroed memory.
    std::memset(&sa, 0xAB, sizeof sa);
    a.ToSockAddr(sa);
    EXPECT_EQ(AF_INET, sa.sin_family);
    EXPECT_EQ(htons(2222), sa.sin_port);
    EXPECT_EQ(htonl(0x7F000001), sa.sin_addr.s_addr);
    EXPECT_EQ(0, sa.sin_zero[0]);
    SshNetAddress copy;
    copy.Set("other", 1);
    // Assigning over a DNS-name address must carry the type, address and port of the source.
    copy = a;
    EXPECT_EQ(SshNetAddress::IP4, copy.type);
    EXPECT_EQ("127.0.0.1", copy.ToString());
    EXPECT_EQ(2222u, copy.port);
}

}  // namespace
