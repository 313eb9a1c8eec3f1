// corvane-test: sanitize
#include "base/inet_address.h"

#include "platform/last_error.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>

#include <gtest/gtest.h>

using plib::CInetAddress;
using plib::ParseInetAddress;
using plib::TString;

namespace {

// One parse case: the text, the default port handed to the parser, and the expected host and port.
// On malformed rows only a non-empty error is expected, so host and port are left as nullptr and
// 0.
struct SParseCase {
    const wchar_t* text;
    int defaultPort;
    const wchar_t* host;
    int port;
    bool malformed;
};

// A suffix that is not a number ("abc") or is empty keeps the default port. A numeric suffix
// outside 0..65535 is malformed, whether too large, negative or overflowing: "host:65535" keeps
// 65535 while "host:65536" is refused. Unbracketed text with several colons ("::1",
// "fe80::1%eth0") is taken whole as the host, zone suffix included, instead of being split at a
// colon.
const SParseCase kParseCases[] = {
    {L"host", 21, L"host", 21, false},
    {L"host:2121", 21, L"host", 2121, false},
    {L"host:abc", 21, L"host", 21, false},
    {L"host:", 21, L"host", 21, false},
    {L"192.0.2.7:990", 21, L"192.0.2.7", 990, false},
    {L"[::1]:21", 990, L"::1", 21, false},
    {L"[2001:db8::1]:990", 21, L"2001:db8::1", 990, false},
    {L"[::1]", 21, L"::1", 21, false},
    {L"::1", 21, L"::1", 21, false},
    {L"fe80::1%eth0", 22, L"fe80::1%eth0", 22, false},
    {L"host:0", 21, L"host", 0, false},
    {L"host:65535", 21, L"host", 65535, false},
    {L"", 21, L"", 21, false},
    // Malformed: the record carries the fault and never resolves.
    {L"[::1", 21, nullptr, 0, true},
    {L"::1]", 21, nullptr, 0, true},
    {L"[[::1]]:21", 21, nullptr, 0, true},
    {L"a[b]:1", 21, nullptr, 0, true},
    {L"[::1]x", 21, nullptr, 0, true},
    {L"host:99999", 21, nullptr, 0, true},
    {L"host:65536", 21, nullptr, 0, true},
    {L"host:-1", 21, nullptr, 0, true},
    {L"host:99999999999999999999", 21, nullptr, 0, true},
    {L"[::1]:70000", 21, nullptr, 0, true},
};

}  // namespace

TEST(InetAddressParsing, HostAndPortFollowTheTextOrTheDefault)
{
    for (const auto& c : kParseCases) {
        // Labels any failure with the input text; gtest takes narrow text, hence the UTF-8
        // conversion.
        SCOPED_TRACE(TString(c.text).ToUtf8());
        CInetAddress address = ParseInetAddress(c.text, c.defaultPort);
        // Malformed rows are checked only for a non-empty error; their host and port are not
        // compared.
        if (c.malformed) {
            EXPECT_FALSE(address.GetError().IsEmpty());
            continue;
        }
        // The streamed error text is printed only if the expectation fails, to show why a valid
        // text was refused.
        EXPECT_TRUE(address.GetError().IsEmpty()) << address.GetError().ToUtf8();
        EXPECT_EQ(address.GetHost(), TString(c.host));
        EXPECT_EQ(address.GetPort(), c.port);
    }
}

TEST(InetAddressParsing, MalformedTextFailsToResolveWithAClearReason)
{
    // Each pair is a malformed text and a phrase its error must contain.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"[::1", "unbalanced brackets"},
        {L"host:99999", "out of range"},
        {L"[::1]x", "not a port"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(TString(text).ToUtf8());
        CInetAddress address = ParseInetAddress(text, 21);
        // Seeded with a non-null value that is never dereferenced, so the test can see that a
        // failed Resolve writes nullptr rather than leaving the output untouched.
        const addrinfo* first = reinterpret_cast<const addrinfo*>(1);
        EXPECT_FALSE(address.Resolve(&first));
        EXPECT_EQ(first, nullptr);
        // The failure is also reported through the last-error value, as EINVAL widened to DWORD.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        const std::string error = address.GetError().ToUtf8();
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        // Besides the reason, the error must quote the text that was given.
        EXPECT_NE(error.find(TString(text).ToUtf8()), std::string::npos) << error;
    }
}

TEST(InetAddressText, ToStringBracketsIpv6AndParsesBackWithThePort)
{
    struct Case {
        const wchar_t* text;    // parsed with the default port 21
        const wchar_t* written; // what ToString gives for the parsed record
        const wchar_t* host;
        int port;
    };
    // In the last row the bare IPv6 host comes back bracketed; without the brackets its port could
    // not be split off when the text is parsed back below.
    const Case cases[] = {
        {L"[::1]:21", L"[::1]:21", L"::1", 21},
        {L"[fe80::1]:2121", L"[fe80::1]:2121", L"fe80::1", 2121},
        {L"127.0.0.1:21", L"127.0.0.1:21", L"127.0.0.1", 21},
        {L"host.example:990", L"host.example:990", L"host.example", 990},
        {L"host", L"host:21", L"host", 21},
        {L"::1", L"[::1]:21", L"::1", 21},   // a bare IPv6 address, once written "::1:21"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.text).ToUtf8());
        const CInetAddress parsed = plib::ParseInetAddress(c.text, 21);
        EXPECT_EQ(parsed.GetHost(), TString(c.host));
        EXPECT_EQ(parsed.GetPort(), c.port);
        EXPECT_EQ(parsed.ToString(), TString(c.written));
        // Every written text reads back as the same host and port, whatever the default port.
        const CInetAddress again = plib::ParseInetAddress(parsed.ToString(), 7);
        // The default 7 differs from every expected port, so a matching port can only have come
        // from the written text.
        EXPECT_TRUE(again.GetError().IsEmpty());
        EXPECT_EQ(again.GetHost(), TString(c.host));
        EXPECT_EQ(again.GetPort(), c.port);
    }
    // A default-constructed record writes as ":0": no host text and port 0.
    EXPECT_EQ(CInetAddress().ToString(), TString(L":0"));
}

TEST(InetAddressResolution, NumericHostsResolveToTheirFamilyAndPort)
{
    // This constructor takes host and port directly, with no text parsing.
    CInetAddress v4(L"127.0.0.1", 2121);
    const addrinfo* first = nullptr;
    ASSERT_TRUE(v4.Resolve(&first));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->ai_family, AF_INET);
    // The port in a sockaddr is in network byte order; ntohs turns it back before comparing.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_port), 2121);
    // The test expects the resolved entries to be for stream sockets.
    EXPECT_EQ(first->ai_socktype, SOCK_STREAM);
    // A successful Resolve leaves the last-error value at ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    CInetAddress v6(L"::1", 990);
    // first is reused: Resolve overwrites it with the head of this record's list.
    ASSERT_TRUE(v6.Resolve(&first));
    ASSERT_EQ(first->ai_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(first->ai_addr)->sin6_port), 990);
}

TEST(InetAddressResolution, EmptyHostGivesTheIpv4WildcardWithThePort)
{
    // An empty host is not an error: it resolves to the IPv4 any-address with the given port.
    CInetAddress any(L"", 2100);
    const addrinfo* first = nullptr;
    ASSERT_TRUE(any.Resolve(&first));
    ASSERT_EQ(first->ai_family, AF_INET);
    const auto* address = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
    EXPECT_EQ(address->sin_family, AF_INET);
    // INADDR_ANY is converted with htonl so both sides are compared in network byte order.
    EXPECT_EQ(address->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(address->sin_port), 2100);
}

TEST(InetAddressResolution, CopiesKeepHostAndPortButNotTheList)
{
    CInetAddress original(L"127.0.0.1", 21);
    // Resolve with no argument keeps the list in the record, where GetResolved reads it.
    ASSERT_TRUE(original.Resolve());
    // The copy gets host and port but GetResolved stays null, so a list is never shared between
    // two records.
    CInetAddress copy(original);
    EXPECT_EQ(copy.GetHost(), original.GetHost());
    EXPECT_EQ(copy.GetPort(), 21);
    EXPECT_EQ(copy.GetResolved(), nullptr);
    EXPECT_NE(original.GetResolved(), nullptr);
    CInetAddress assigned;
    // assigned holds its own list before the assignment; afterwards it has none and has not taken
    // original's.
    ASSERT_TRUE(assigned.Resolve());
    assigned = original;
    EXPECT_EQ(assigned.GetResolved(), nullptr);
    EXPECT_EQ(assigned.GetHost(), TString(L"127.0.0.1"));
    // Resolving again replaces the list (the old one is freed; the sanitizer tree catches a leak).
    ASSERT_TRUE(original.Resolve());
    ASSERT_TRUE(original.Resolve());
}

TEST(InetAddressResolution, PortOutsideTheRangeIsRefusedBeforeTheResolver)
{
    // 70000 is above 65535. The constructor accepts it; the refusal comes from Resolve.
    CInetAddress address(L"127.0.0.1", 70000);
    EXPECT_FALSE(address.Resolve());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // The error names the rejected port.
    EXPECT_NE(address.GetError().ToUtf8().find("70000"), std::string::npos);
}

TEST(SocketAddressText, Ipv4AndIpv6AddressesBecomeHostAndPort)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(21);
    v4.sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
    // Turns a raw socket address and its length into a record with numeric host text and a
    // host-order port.
    CInetAddress a = plib::SocketAddressToText(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    EXPECT_EQ(a.ToString(), TString(L"192.0.2.7:21"));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(990);
    // The loopback constant is expected to come out as the host text "::1".
    v6.sin6_addr = in6addr_loopback;
    CInetAddress b = plib::SocketAddressToText(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_EQ(b.GetHost(), TString(L"::1"));
    EXPECT_EQ(b.GetPort(), 990);

    sockaddr other{};
    other.sa_family = AF_UNIX;
    // An unsupported family (AF_UNIX) yields an empty record, written ":0".
    EXPECT_EQ(plib::SocketAddressToText(&other, sizeof other).ToString(), TString(L":0"));
    // A length of 8, shorter than sizeof(sockaddr_in), is refused the same way even though the
    // family is AF_INET.
    EXPECT_EQ(plib::SocketAddressToText(reinterpret_cast<sockaddr*>(&v4), 8).ToString(), TString(L":0"));
}
