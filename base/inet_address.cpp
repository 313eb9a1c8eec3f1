/*
 * Turns "host", "host:port" and "[host]:port" text into a CInetAddress that carries a host, a port
 * and any parse error, and turns a socket address back into one. Resolve passes the host and port
 * to getaddrinfo and keeps the resulting list in m_Resolved. That list belongs to the object: it
 * is freed by the next Resolve, by assignment and by the destructor. Copies carry the host, port
 * and error but not the list. A stored error makes Resolve refuse, and only SetHost clears it.
 */
#include "base/inet_address.h"

#include "platform/last_error.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plib {

namespace {

constexpr int kMaxPort = 65535;

// Only an optional single leading sign followed by at least one digit counts, so "+" alone, "-"
// alone, "" and "8a" are all rejected.
bool IsDecimal(const TString& text)
{
    int start = (text.Length() > 0 && (text[0] == L'+' || text[0] == L'-')) ? 1 : 0;
    if (text.Length() <= start)
        return false;
    for (int i = start; i < text.Length(); ++i)
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    return true;
}

// Reads the port text: empty or not a number gives the default; a number outside the port range
// sets *error.
int ReadPort(const TString& portText, int defaultPort, const TString& whole, TString* error)
{
    if (!IsDecimal(portText))
        return portText.ToInt(defaultPort);
    TString digits = portText;
    // Long digit strings cannot be read into an int; they are out of range in any case.
    if (digits.TrimLeft(L"+-0").Length() > 6) {
        *error = L"The port \"" + portText + L"\" of the address \"" + whole + L"\" is out of range (0 to 65535)";
        return defaultPort;
    }
    int port = portText.ToInt(defaultPort);
    // Decimal text can still be out of range here: "-1" or "70000" set the error, but the value is
    // returned as it is.
    if (port < 0 || port > kMaxPort)
        *error = L"The port \"" + portText + L"\" of the address \"" + whole + L"\" is out of range (0 to 65535)";
    return port;
}

} // namespace

CInetAddress::CInetAddress() = default;

CInetAddress::CInetAddress(const TString& host, int port) : m_Host(host), m_Port(port) {}

// m_Resolved is not copied, so two objects never free the same list.
CInetAddress::CInetAddress(const CInetAddress& other)
    : m_Host(other.m_Host), m_Port(other.m_Port), m_Error(other.m_Error)
{
}

CInetAddress& CInetAddress::operator=(const CInetAddress& other)
{
    if (this != &other) {
        // The list belongs to the old host and port, so it is freed rather than kept alongside the
        // new values.
        FreeList();
        m_Host = other.m_Host;
        m_Port = other.m_Port;
        m_Error = other.m_Error;
    }
    return *this;
}

CInetAddress::~CInetAddress()
{
    FreeList();
}

void CInetAddress::FreeList()
{
    if (m_Resolved != nullptr) {
        ::freeaddrinfo(m_Resolved);
        m_Resolved = nullptr;
    }
}

void CInetAddress::SetHost(const TString& host)
{
    m_Host = host;
    m_Error = TString();
}

void CInetAddress::SetPort(int port)
{
    m_Port = port;
}

TString CInetAddress::ToString() const
{
    // An IPv6 host in brackets: without them its last group could not be told from the port.
    const TString host = m_Host.Find(L":") >= 0 ? L"[" + m_Host + L"]" : m_Host;
    return host + L":" + TString::FromInt64(m_Port);
}

// On success, *first points into m_Resolved and stays valid only until the next Resolve,
// assignment or destruction of this object.
bool CInetAddress::Resolve(const addrinfo** first)
{
    FreeList();
    if (first != nullptr)
        *first = nullptr;
    // A parse error from ParseInetAddress, kept because only SetHost clears it, blocks resolving
    // even after SetPort.
    if (!m_Error.IsEmpty()) {
        SetLastError(EINVAL);
        return false;
    }
    if (m_Port < 0 || m_Port > kMaxPort) {
        m_Error = L"The port " + TString::FromInt64(m_Port) + L" is out of range (0 to 65535)";
        SetLastError(EINVAL);
        return false;
    }

    // Stream sockets only: without a socket type the resolver repeats every address once per type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string host = m_Host.ToAnsi();
    const std::string service = std::to_string(m_Port);
    int rc = ::getaddrinfo(m_Host.IsEmpty() ? nullptr : host.c_str(), service.c_str(), &hints, &m_Resolved);
    if (rc != 0) {
        SetLastResolverError(rc);
        // getaddrinfo leaves its output unspecified on failure, so the pointer is reset to keep
        // FreeList from freeing it.
        m_Resolved = nullptr;
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    if (m_Resolved == nullptr) {
        SetLastResolverError(EAI_NONAME);
        return false;
    }
    // Only the first entry is rewritten; any later entries keep the loopback addresses from the
    // resolver.
    if (m_Host.IsEmpty()) {
        // No host: the first entry becomes the IPv4 wildcard address with the port.
        addrinfo* entry = m_Resolved;
        sockaddr_in wildcard{};
        wildcard.sin_family = AF_INET;
        wildcard.sin_port = htons(static_cast<uint16_t>(m_Port));
        wildcard.sin_addr.s_addr = htonl(INADDR_ANY);
        std::memcpy(entry->ai_addr, &wildcard, sizeof wildcard);  // every entry's buffer holds at least this
        entry->ai_family = AF_INET;
        entry->ai_addrlen = sizeof wildcard;
    }
    if (first != nullptr)
        *first = m_Resolved;
    return true;
}

CInetAddress ParseInetAddress(const TString& text, int defaultPort)
{
    const int open = text.Find(L"[");
    const int close = text.Find(L"]");
    if (open >= 0 || close >= 0) {
        // "[host]" or "[host]:port", and nothing else.
        const bool oneOpen = open == 0 && text.Find(L"[", 1) < 0;
        const bool oneClose = close > open && text.Find(L"]", static_cast<std::size_t>(close) + 1) < 0;
        // A bracket error still yields the host text with every bracket removed. For example,
        // "[::1" gives the host "::1" with the default port.
        TString bare = text;
        bare.ReplaceAll(L"[", L"");
        bare.ReplaceAll(L"]", L"");
        if (!oneOpen || !oneClose) {
            CInetAddress bad(bare, defaultPort);
            bad.SetError(L"The address \"" + text + L"\" has unbalanced brackets");
            return bad;
        }
        CInetAddress result(text.Substr(1, static_cast<std::size_t>(close - 1)), defaultPort);
        TString rest = text.Substr(static_cast<std::size_t>(close) + 1);
        if (rest.IsEmpty())
            return result;
        if (rest[0] != L':') {
            result.SetError(L"The address \"" + text + L"\" has text after ']' that is not a port");
            return result;
        }
        TString error;
        result.SetPort(ReadPort(rest.Substr(1), defaultPort, text, &error));
        if (!error.IsEmpty())
            result.SetError(error);
        return result;
    }

    const int colon = text.ReverseFindChar(L':');
    if (colon < 0)
        return CInetAddress(text, defaultPort);
    // A bare address like "::1" has its last colon at 2 but its first at 0, so the whole text
    // becomes the host and the default port is used.
    if (text.Find(L":") != colon)
        return CInetAddress(text, defaultPort);  // a bare IPv6 address: no port can be told apart
    CInetAddress result(text.Substr(0, static_cast<std::size_t>(colon)), defaultPort);
    TString error;
    result.SetPort(ReadPort(text.Substr(static_cast<std::size_t>(colon) + 1), defaultPort, text, &error));
    if (!error.IsEmpty())
        result.SetError(error);
    return result;
}

CInetAddress SocketAddressToText(const sockaddr* address, socklen_t length)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address == nullptr)
        return CInetAddress();
    // The length is checked before the cast so a short buffer is never read as a full address.
    // Other families or short lengths give an empty address.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host) == nullptr)
            return CInetAddress();
        return CInetAddress(TString(host), ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host) == nullptr)
            return CInetAddress();
        return CInetAddress(TString(host), ntohs(v6->sin6_port));
    }
    return CInetAddress();
}

} // namespace plib
