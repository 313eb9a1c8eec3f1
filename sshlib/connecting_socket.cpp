// The connecting socket: direct and proxied TCP connection set-up (see connecting_socket.h).
// Proxy protocols: SOCKS4/4A, SOCKS5 (RFC 1928) with user name and password (RFC 1929), and HTTP
// CONNECT with Basic authentication.
#include "sshlib/connecting_socket.h"

#include "sshlib/WinErrorMessage.h"

#include <cryptopp/base64.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace CryptoPP;

namespace {

const char* PhaseText(int state)
{
    switch (state) {
    case ConnectingSocket::CS_RESOLVING: return "resolving connect-to address";
    case ConnectingSocket::CS_RESOLVINGTARGET: return "resolving target address (proxy address already resolved)";
    case ConnectingSocket::CS_CONNECTING: return "establishing TCP/IP connection";
    case ConnectingSocket::CS_PROXY: return "negotiating with proxy server";
    default: return "in unrecognized state";
    }
}

// Polls with a zero time-out, so it never blocks. A negative descriptor counts as not ready.
// poll() also reports POLLERR and POLLHUP when they were not asked for, so a connect that failed
// still reads as ready in step 6, and GetConnectResult() then gives its error.
bool Readable(int fd, short events)
{
    if (fd < 0)
        return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

// Used on strings that held the proxy password or Basic credentials. The clear() after Wipe()
// leaves the string empty.
void WipeString(std::string& s)
{
    Wipe(s);
    s.clear();
}

}  // namespace

// The source and the sink both wrap the one m_socket. Proxy replies are read through m_source and
// requests are written through m_sink, and connected traffic uses the same pair.
ConnectingSocket::ConnectingSocket() : m_source(m_socket), m_sink(m_socket) {}

// Closes the socket and wipes the buffers that can hold proxy credentials or the proxy's reply
// lines. The CryptBlock given to SetProxy is not touched here.
ConnectingSocket::~ConnectingSocket()
{
    m_socket.CloseSocket();
    WipeProxyOutput();
    for (std::string& line : m_httpLines)
        Wipe(line);
    Wipe(m_proxyUserName);
}

// Uses the steady clock, so a change of the wall clock neither fires nor delays the phase time-out
// in AdvanceConnect().
int64_t ConnectingSocket::NowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Only stores its arguments. StartConnect() reads m_proxy, so this must come before it. The
// password is kept as a pointer and is decrypted only when a request needs it, so the CryptBlock
// must stay alive until negotiation ends.
void ConnectingSocket::SetProxy(int proxyType, const SshNetAddress& proxy, const std::string& userName, CryptBlock* password)
{
    m_proxyType = proxyType;
    m_proxy = proxy;
    m_proxyUserName = userName;
    m_proxyPassword = password;
}

void ConnectingSocket::WipeProxyOutput()
{
    Wipe(m_proxyOutput);
    m_proxyOutput.Resize(0);
}

// The length is narrowed to uint32_t, the size type of m_proxyOutput.
void ConnectingSocket::AppendOutput(const void* p, size_t n)
{
    m_proxyOutput.Append(static_cast<const unsigned char*>(p), uint32_t(n));
}

// Every failure path ends here. CS_FAILED makes later AdvanceConnect() calls return true at once.
// Pending proxy output is wiped because it may carry the password. With an empty description the
// text is built from the code, e.g. Fail("", code, "Connect()") gives "Connect() failed: " plus
// the system text for that code.
void ConnectingSocket::Fail(const std::string& description, uint32_t code, const std::string& operation)
{
    WipeProxyOutput();
    m_state = CS_FAILED;
    m_errorOperation = operation;
    m_errorCode = int(code);
    m_errorDesc = description.empty() ? operation + " failed: " + SystemError(code).what() : description;
}

// The same m_resolver member serves both the connect-to name and the target name. A ThreadErr from
// thread creation is caught by each caller and turned into Fail().
void ConnectingSocket::StartResolver(const std::string& host)
{
    CreateResolverThread(m_resolver);
    m_resolver->SetHost(host);
    m_resolver->Start();
}

// Does not block: it is true only once the resolver's done descriptor is readable, and false while
// no resolver exists.
bool ConnectingSocket::ResolverDone() const { return m_resolver && Readable(m_resolver->DoneEvent(), POLLIN); }

// Like AdvanceConnect(), returns true once the attempt has ended (connected or failed) and false
// when the caller must wait and call AdvanceConnect() again. A literal IP4 connect-to address
// skips resolving and goes straight into AdvanceConnect().
bool ConnectingSocket::StartConnect()
{
    if (m_state != CS_NOTSTARTED) {
        Fail("StartConnect() cannot be called more than once on the same object", SshErrors::kEFail, "StartConnect()");
        return true;
    }
    if (m_target.type != SshNetAddress::IP4 && m_target.type != SshNetAddress::DNSNAME) {
        Fail("StartConnect() - target address type must be IP4 or DNSNAME", SshErrors::kEInvalidArg, "StartConnect()");
        return true;
    }
    if (m_proxy.type != SshNetAddress::NONE && m_proxy.type != SshNetAddress::IP4 && m_proxy.type != SshNetAddress::DNSNAME) {
        Fail("StartConnect() - proxy address type must be IP4, DNSNAME, or NONE", SshErrors::kEInvalidArg, "StartConnect()");
        return true;
    }
    // The connect event of the original design is the socket's writability here: nothing to create.
    m_connectTo = m_proxy.type != SshNetAddress::NONE ? m_proxy : m_target;
    if (m_connectTo.type == SshNetAddress::IP4) {
        m_connectTo.ToSockAddr(m_connectToAddr);
        m_state = CS_RESOLVED;
        return AdvanceConnect();
    }
    try {
        StartResolver(m_connectTo.GetDnsName());
    } catch (const ThreadErr& e) {
        Fail(e.what(), SshErrors::kEFail, "Resolving connect-to address");
        return true;
    }
    // The phase clock restarts with each waiting phase, so the time-out in step 9 limits each
    // phase, not the whole attempt.
    m_state = CS_RESOLVING;
    SetPhaseStart();
    return false;
}

// The steps test the state left by the step before them, so one call can run several steps in
// order, for example from CS_RESOLVED through CS_CONNECT to CS_CONNECTING. It returns true only
// when the state is CS_CONNECTED or CS_FAILED.
bool ConnectingSocket::AdvanceConnect()
{
    // 1. Ended.
    if (m_state == CS_CONNECTED || m_state == CS_FAILED)
        return true;

    // 2. The connect-to host name.
    if (m_state == CS_RESOLVING && ResolverDone()) {
        // A resolver that reports success but returns no address is treated as a failure too.
        // Otherwise only the first address is used.
        if (!m_resolver->Succeeded() || m_resolver->GetAddresses().empty()) {
            Fail("Error resolving connect-to address: " + m_resolver->GetErrorDesc(), uint32_t(m_resolver->GetErrorCode()),
                 "Resolving connect-to address");
            return true;
        }
        std::memset(&m_connectToAddr, 0, sizeof m_connectToAddr);
        m_connectToAddr.sin_family = AF_INET;
        // The port comes from m_connectTo, so with a proxy this is the proxy's port and not the
        // target's.
        m_connectToAddr.sin_port = htons(uint16_t(m_connectTo.port));
        m_connectToAddr.sin_addr.s_addr = m_resolver->GetAddresses()[0];
        m_state = CS_RESOLVED;
    }

    // 3. What the target is.
    if (m_state == CS_RESOLVED) {
        // With a proxy, a literal IP4 target is ready at once, while a name stays unresolved.
        // Without a proxy the target is the connect-to address already resolved.
        if (m_proxy.type != SshNetAddress::NONE) {
            if (m_target.type == SshNetAddress::IP4) {
                m_target.ToSockAddr(m_targetAddr);
                m_targetResolved = true;
            } else {
                m_targetResolved = false;
            }
        } else {
            m_targetAddr = m_connectToAddr;
            m_targetResolved = true;
        }
        // Unless m_resolveTargetLocally is set, an unresolved target name is handed to the proxy
        // itself (SOCKS4A marker, SOCKS5 type 3, or the name in the HTTP CONNECT line).
        if (!m_resolveTargetLocally || m_targetResolved) {
            m_state = CS_CONNECT;
        } else {
            try {
                StartResolver(m_target.GetDnsName());
            } catch (const ThreadErr& e) {
                Fail(e.what(), SshErrors::kEFail, "Resolving target address (proxy address already resolved)");
                return true;
            }
            SetPhaseStart();
            m_state = CS_RESOLVINGTARGET;
        }
    }

    // 4. The target host name, for the proxy.
    if (m_state == CS_RESOLVINGTARGET && ResolverDone()) {
        if (!m_resolver->Succeeded() || m_resolver->GetAddresses().empty()) {
            Fail("Error resolving target address (proxy address already resolved): " + m_resolver->GetErrorDesc(),
                 uint32_t(m_resolver->GetErrorCode()), "Resolving target address (proxy address already resolved)");
            return true;
        }
        std::memset(&m_targetAddr, 0, sizeof m_targetAddr);
        m_targetAddr.sin_family = AF_INET;
        // The same fill as for the connect-to address, but with the target's port. This address is
        // only sent to the proxy and is never connected to.
        m_targetAddr.sin_port = htons(uint16_t(m_target.port));
        m_targetAddr.sin_addr.s_addr = m_resolver->GetAddresses()[0];
        m_targetResolved = true;
        m_state = CS_CONNECT;
    }

    // 5. Socket and non-blocking connect.
    if (m_state == CS_CONNECT) {
        try {
            m_socket.Create();
        } catch (const Socket::Err& e) {
            Fail("", uint32_t(e.GetErrorCode()), e.GetOperation());
            return true;
        }
        // Connect() returns true when the non-blocking connect completed at once. Otherwise
        // completion is detected by writability in step 6.
        bool done;
        try {
            done = m_socket.Connect(reinterpret_cast<const sockaddr*>(&m_connectToAddr), sizeof m_connectToAddr);
        } catch (const Socket::Err& e) {
            // Refused at once or later: the same failure.
            Fail("", uint32_t(e.GetErrorCode()), "Connect()");
            return true;
        }
        // Without a proxy the connection is done. With one, negotiation starts in the proxy phase
        // already set in m_proxyPhase.
        if (done) {
            if (m_proxy.type == SshNetAddress::NONE) {
                m_state = CS_CONNECTED;
                return true;
            }
            SetPhaseStart();
            m_state = CS_PROXY;
        } else {
            SetPhaseStart();
            m_state = CS_CONNECTING;
        }
    }

    // 6. The connect completes when the socket becomes writable.
    if (m_state == CS_CONNECTING && Readable(m_socket.GetSocket(), POLLOUT)) {
        // A non-zero result is the socket's connect error and becomes the failure code.
        int result = m_socket.GetConnectResult();
        if (result != 0) {
            Fail("", uint32_t(result), "Connect()");
            return true;
        }
        if (m_proxy.type == SshNetAddress::NONE) {
            m_state = CS_CONNECTED;
            return true;
        }
        SetPhaseStart();
        m_state = CS_PROXY;
    }

    // 7. Proxy reply.
    if (m_state == CS_PROXY && m_proxyPhase == PS_WAITINPUT) {
        try {
            // Starting n at LWORD_MAX puts no byte limit on the pump, so everything the socket has
            // is moved into m_source before the reply is parsed.
            lword n = LWORD_MAX;
            m_source.GeneralPump2(n, true, 0);
        } catch (const Socket::Err& e) {
            Fail("", uint32_t(e.GetErrorCode()), e.GetOperation());
            return true;
        }
        if (ConsumeProxyReply())
            return true;
        // Checked after parsing, so a reply that arrived complete just before the close is still
        // used.
        if (m_state == CS_PROXY && m_proxyPhase == PS_WAITINPUT && m_source.SourceExhausted()) {
            // The proxy closed before its reply was complete: nothing more will come.
            Fail("Proxy server closed the connection during negotiation", SshErrors::kWsaECONNRESET, "Reading proxy reply");
            return true;
        }
    }

    // 8. Proxy request.
    if (m_state == CS_PROXY && m_proxyPhase == PS_ACTOUTPUT) {
        // May fail through a missing or undecryptable password or an unknown proxy type, so the
        // state is checked before moving on to sending.
        BuildProxyRequest();
        if (m_state == CS_FAILED)
            return true;
        m_proxyPhase = PS_SENDOUTPUT;
    }
    // Sending can take several calls. The phase stays PS_SENDOUTPUT until FlushProxyOutput()
    // reports the sink empty, and only then waits for the reply.
    if (m_state == CS_PROXY && m_proxyPhase == PS_SENDOUTPUT) {
        if (FlushProxyOutput()) {
            WipeProxyOutput();
            m_proxyPhase = PS_WAITINPUT;
        }
        if (m_state == CS_FAILED)
            return true;
    }

    // 9. Time-out of the waiting phase.
    int64_t now = NowMs();
    // Reached in every state that has not ended, including a proxy phase that is merely sending.
    // The now >= m_phaseStart test skips the check if the clock value is below the phase start.
    // For example, a phase started at 1000 ms with a 30-second limit fails on the first call after
    // 31000 ms.
    if (now >= m_phaseStart && now - m_phaseStart > int64_t(kPhaseTimeoutSeconds) * 1000) {
        Fail(std::string("Connection attempt timed out while ") + PhaseText(m_state), SshErrors::kEFail, "Timeout check");
        return true;
    }
    return false;
}

// Tells the caller's wait loop what can move the current state on. In PS_ACTOUTPUT there is
// nothing to wait for, so SetNoWait() makes the loop call AdvanceConnect() at once to build the
// next SOCKS5 request. Once connected the sink is always watched, and the source only when
// onlySink is false.
void ConnectingSocket::GetWaitObjects(WaitObjectContainer& container, bool onlySink, CallStack const& callStack)
{
    switch (m_state) {
    case CS_NOTSTARTED:
    case CS_FAILED:
        break;
    case CS_RESOLVING:
        container.AddHandle(m_resolver->DoneEvent(), CallStack("ConnectingSocket::GetWaitObjects() - resolving", &callStack));
        break;
    case CS_RESOLVINGTARGET:
        container.AddHandle(m_resolver->DoneEvent(), CallStack("ConnectingSocket::GetWaitObjects() - resolving target", &callStack));
        break;
    case CS_CONNECTING:
        container.AddWriteFd(m_socket.GetSocket(), CallStack("ConnectingSocket::GetWaitObjects() - connecting", &callStack));
        break;
    case CS_PROXY:
        if (m_proxyPhase == PS_SENDOUTPUT) {
            m_sink.GetWaitObjects(container, CallStack("ConnectingSocket::GetWaitObjects() - proxy send", &callStack));
            break;
        }
        if (m_proxyPhase == PS_WAITINPUT) {
            m_source.GetWaitObjects(container, CallStack("ConnectingSocket::GetWaitObjects() - proxy receive", &callStack));
            break;
        }
        container.SetNoWait(CallStack("ConnectingSocket::GetWaitObjects() - other", &callStack));
        break;
    case CS_CONNECTED:
        m_sink.GetWaitObjects(container, CallStack("ConnectingSocket::GetWaitObjects() - connection sink", &callStack));
        if (!onlySink)
            m_source.GetWaitObjects(container, CallStack("ConnectingSocket::GetWaitObjects() - connection source", &callStack));
        break;
    default:
        container.SetNoWait(CallStack("ConnectingSocket::GetWaitObjects() - other", &callStack));
        break;
    }
}

// Works in two stages. The request is handed to the sink once, guarded by m_proxyOutputNotHanded
// so a retry after a partial flush does not hand the same bytes again. Then the sink is flushed
// without waiting. Returns true only when nothing is left buffered, and then resets the flag for
// the next request.
bool ConnectingSocket::FlushProxyOutput()
{
    try {
        if (m_proxyOutputNotHanded) {
            if (m_sink.Put2(m_proxyOutput.p_, m_proxyOutput.s_, 0, false))
                return false;
            m_proxyOutputNotHanded = false;
        }
        while (m_sink.TimedFlush(0, 0) != 0) {
        }
    } catch (const Socket::Err& e) {
        Fail("", uint32_t(e.GetErrorCode()), e.GetOperation());
        return false;
    } catch (...) {
        WipeProxyOutput();
        throw;
    }
    if (m_sink.GetCurrentBufferSize() > 0)
        return false;
    m_sink.WipeUnusedBuffer();  // the request may have carried the proxy password
    m_proxyOutputNotHanded = true;
    WipeProxyOutput();
    return true;
}

std::string ConnectingSocket::TargetHostText() const
{
    if (m_targetResolved) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &m_targetAddr.sin_addr, buf, sizeof buf);
        return buf;
    }
    return m_target.GetDnsName();
}

// The plain text is wiped from the CryptBlock whether or not decryption worked. On failure the
// log's lines, joined by "\n", become the failure text and false is returned, so callers simply
// return.
bool ConnectingSocket::DecryptPassword(std::string& out)
{
    DiagnosticLog log;
    bool ok = m_proxyPassword->SetPlainFromCrypt(log);
    if (ok)
        out.assign(reinterpret_cast<const char*>(m_proxyPassword->plain.p_), m_proxyPassword->plain.s_);
    m_proxyPassword->WipePlain();
    if (!ok) {
        NoCrtString text = log.AllText("\n");
        Fail(std::string("Proxy password decryption failed: ") + text.c_str(), SshErrors::kEFail, "Decrypting proxy password");
    }
    return ok;
}

void ConnectingSocket::BuildProxyRequest()
{
    WipeProxyOutput();
    // The target port in network byte order, e.g. port 22 gives {0x00, 0x16}.
    const unsigned char portBytes[2] = {static_cast<unsigned char>(m_target.port >> 8), static_cast<unsigned char>(m_target.port)};
    switch (m_proxyType) {
    case PROXY_SOCKS4: {
        m_proxyOutput.Reserve(200);
        const unsigned char head[2] = {0x04, 0x01};
        AppendOutput(head, 2);
        AppendOutput(portBytes, 2);
        if (m_targetResolved) {
            AppendOutput(&m_targetAddr.sin_addr.s_addr, 4);
        } else {
            const unsigned char marker[4] = {0, 0, 0, 1};
            AppendOutput(marker, 4);
        }
        const unsigned char zero = 0;
        AppendOutput(&zero, 1);  // empty user id
        if (!m_targetResolved) {
            AppendOutput(m_target.GetDnsName());
            AppendOutput(&zero, 1);
        }
        break;
    }
    // The SOCKS5 exchange counts up in m_proxyStep. Step 0 sends the greeting and step 1 waits for
    // the method, step 2 sends the credentials and step 3 waits for their reply, step 4 sends the
    // connect request and steps 5 and 6 read its reply. Even steps are built here, odd ones are
    // parsed in ConsumeSocks5Reply().
    case PROXY_SOCKS5:
        if (m_proxyStep == 0) {
            m_proxyOutput.Reserve(4);
            if (!m_proxyUserName.empty()) {
                // When a user name is set, two methods are offered, 0 (no authentication) and 2
                // (user name and password), else only method 0.
                const unsigned char greeting[4] = {0x05, 0x02, 0x00, 0x02};
                AppendOutput(greeting, 4);
            } else {
                const unsigned char greeting[3] = {0x05, 0x01, 0x00};
                AppendOutput(greeting, 3);
            }
            m_proxyStep = 1;
        } else if (m_proxyStep == 2) {
            if (CryptBlock::IsEmpty(m_proxyPassword)) {
                Fail("Authentication is being used and no proxy password has been specified", SshErrors::kEFail,
                     "Authenticating to SOCKS server");
                return;
            }
            // 513 = 1 version + 1 length + 255 name + 1 length + 255 password. The name and the
            // password are each cut to at most 255 bytes because their lengths are single bytes.
            m_proxyOutput.Reserve(513);
            unsigned char length = static_cast<unsigned char>(std::min<size_t>(m_proxyUserName.size(), 255));
            const unsigned char version = 0x01;
            AppendOutput(&version, 1);
            AppendOutput(&length, 1);
            AppendOutput(m_proxyUserName.data(), length);
            std::string password;
            if (!DecryptPassword(password))
                return;
            length = static_cast<unsigned char>(std::min<size_t>(password.size(), 255));
            AppendOutput(&length, 1);
            AppendOutput(password.data(), length);
            WipeString(password);
            m_proxyStep = 3;
        } else if (m_proxyStep == 4) {
            // 262 = 3 header + 1 type + 1 length + 255 name + 2 port, the largest request. Type 1
            // carries four address bytes and type 3 carries a length-prefixed name, capped at 255
            // bytes.
            m_proxyOutput.Reserve(262);
            const unsigned char head[3] = {0x05, 0x01, 0x00};
            AppendOutput(head, 3);
            if (m_targetResolved) {
                const unsigned char type = 0x01;
                AppendOutput(&type, 1);
                AppendOutput(&m_targetAddr.sin_addr.s_addr, 4);
            } else {
                std::string host = m_target.GetDnsName();
                const unsigned char type = 0x03;
                unsigned char length = static_cast<unsigned char>(std::min<size_t>(host.size(), 255));
                AppendOutput(&type, 1);
                AppendOutput(&length, 1);
                AppendOutput(host.data(), length);
            }
            AppendOutput(portBytes, 2);
            m_proxyStep = 5;
        }
        break;
    case PROXY_HTTP: {
        m_proxyOutput.Reserve(1024);
        std::string request = "CONNECT " + TargetHostText() + ":" + std::to_string(m_target.port) + " HTTP/1.0\r\n";
        if (!CryptBlock::IsEmpty(m_proxyPassword)) {
            std::string password;
            if (!DecryptPassword(password))
                return;
            std::string credentials = m_proxyUserName + ":" + password;
            WipeString(password);
            std::string encoded;
            StringSource(credentials, true, new Base64Encoder(new StringSink(encoded), false));
            WipeString(credentials);
            request += "Proxy-Authorization: Basic " + encoded + "\r\n";
            WipeString(encoded);
        }
        request += "\r\n";
        AppendOutput(request);
        WipeString(request);
        break;
    }
    default:
        Fail("Invalid or unsupported proxy type at PS_ACTOUTPUT", SshErrors::kEInvalidArg, "Checking proxy type at PS_ACTOUTPUT");
        break;
    }
}

// The value is closed in the prefix's parenthesis, e.g. "SOCKS4 reply has unrecognized version
// (4)". It is also used for an unknown SOCKS5 address type.
void ConnectingSocket::VersionFailure(const char* prefix, unsigned value, const char* operation)
{
    Fail(prefix + std::to_string(value) + ")", SshErrors::kENotImpl, operation);
}

// Returns true when the attempt has ended (connected or failed). False means more input is needed,
// or, for SOCKS5, that the next request is due.
bool ConnectingSocket::ConsumeProxyReply()
{
    switch (m_proxyType) {
    case PROXY_SOCKS4: return ConsumeSocks4Reply();
    case PROXY_SOCKS5: return ConsumeSocks5Reply();
    case PROXY_HTTP: return ConsumeHttpReply();
    default:
        Fail("Invalid or unsupported proxy type at PS_WAITINPUT", SshErrors::kEInvalidArg, "Checking proxy type at PS_WAITINPUT");
        return true;
    }
}

// Waits until all 8 reply bytes are present. Only the version byte (0) and the code are checked,
// and the bound port and address are ignored. Code 90 is success. For other codes the reply byte
// itself becomes the error code, e.g. 91 gives code 91.
bool ConnectingSocket::ConsumeSocks4Reply()
{
    if (m_source.MaxRetrievable() < 8)
        return false;
    byte reply[8];
    m_source.Get(reply, 8);
    if (reply[0] != 0) {
        VersionFailure("SOCKS4 reply has unrecognized version (", reply[0], "Reading SOCKS4 reply version");
        return true;
    }
    if (reply[1] == 90) {
        m_state = CS_CONNECTED;
        return true;
    }
    const char* text = reply[1] == 91   ? "Request rejected or failed"
                       : reply[1] == 92 ? "Request rejected because SOCKS server cannot connect to identd on the client"
                       : reply[1] == 93 ? "Request rejected because the client program and identd report different user-ids"
                                        : "unrecognized reply code";
    Fail(std::string("SOCKS4 connect request failed: ") + text, reply[1], "SOCKS4 connect request");
    return true;
}

// The loop repeats only through the continue from step 5 into step 6, so a reply that is already
// complete is fully parsed in one call.
bool ConnectingSocket::ConsumeSocks5Reply()
{
    for (;;) {
        if (m_proxyStep == 1) {
            if (m_source.MaxRetrievable() < 2)
                return false;
            byte reply[2];
            m_source.Get(reply, 2);
            if (reply[0] != 5) {
                VersionFailure("SOCKS5 reply has unrecognized version (", reply[0], "Reading SOCKS5 reply version");
                return true;
            }
            // Method 0 skips authentication and goes to the connect request. Method 2 needs the
            // user name that was offered.
            if (reply[1] == 0) {
                m_proxyStep = 4;
            } else if (reply[1] == 2) {
                if (m_proxyUserName.empty()) {
                    Fail("SOCKS5 method negotiation failed - server demands username-password, but we don't have a username",
                         SshErrors::kEUnexpected, "SOCKS5 method negotiation");
                    return true;
                }
                m_proxyStep = 2;
            } else if (reply[1] == 255) {
                Fail("SOCKS5 method negotiation failed - no matching authentication method", SshErrors::kEFail,
                     "SOCKS5 method negotiation");
                return true;
            } else {
                Fail("SOCKS5 method negotiation failed - unrecognized method presented by server", SshErrors::kENotImpl,
                     "SOCKS5 method negotiation");
                return true;
            }
            // Switching to PS_ACTOUTPUT lets step 8 of the same AdvanceConnect() call build the
            // next request right away, since it follows the reply step.
            m_proxyPhase = PS_ACTOUTPUT;
            return false;
        }
        if (m_proxyStep == 3) {
            if (m_source.MaxRetrievable() < 2)
                return false;
            byte reply[2];
            m_source.Get(reply, 2);
            if (reply[0] != 1) {
                VersionFailure("SOCKS5 auth reply has unrecognized version (", reply[0], "Reading SOCKS5 auth reply version");
                return true;
            }
            if (reply[1] != 0) {
                Fail("SOCKS5 proxy authentication failed with code " + std::to_string(reply[1]), SshErrors::kEFail,
                     "Authenticating to SOCKS5 proxy server");
                return true;
            }
            m_proxyStep = 4;
            m_proxyPhase = PS_ACTOUTPUT;
            return false;
        }
        // The first 5 bytes are version, reply code, reserved byte, address type, and one more
        // byte whose meaning depends on the type.
        if (m_proxyStep == 5) {
            if (m_source.MaxRetrievable() < 5)
                return false;
            byte reply[5];
            m_source.Get(reply, 5);
            if (reply[0] != 5) {
                VersionFailure("SOCKS5 connect reply has unrecognized version (", reply[0], "Reading SOCKS5 connect reply version");
                return true;
            }
            if (reply[1] != 0) {
                static const char* const texts[] = {"", "General SOCKS server failure", "Connection not allowed by ruleset",
                                                    "Network unreachable", "Host unreachable", "Connection refused",
                                                    "TTL expired", "Command not supported", "Address type not supported"};
                // Codes 1 to 8 index the text table. Anything larger gets the generic text, and
                // the reply byte is the error code.
                const char* text = reply[1] <= 8 ? texts[reply[1]] : "unrecognized reply code";
                Fail(std::string("SOCKS5 connect request failed: ") + text, reply[1], "SOCKS5 connect request");
                return true;
            }
            // reply[2] is reserved; reply[3] the address type; reply[4] the first address byte.
            switch (reply[3]) {
            case 1:
                m_boundAddress.type = SshNetAddress::IP4;
                m_boundAddressLength = 4;
                break;
            case 3:
                m_boundAddress.type = SshNetAddress::DNSNAME;
                // For a name, the fifth byte is its length, so none of the address is held yet.
                m_boundAddressLength = reply[4];
                break;
            case 4:
                m_boundAddress.type = SshNetAddress::IP6;
                m_boundAddressLength = 16;
                break;
            default:
                VersionFailure("SOCKS5 connect reply has unrecognized address type (", reply[3],
                               "Reading address type in SOCKS5 connect reply");
                return true;
            }
            // The fifth byte was the name length for type 3, else the first address byte.
            m_boundAddress.address.Resize(0);
            if (reply[3] != 3)
                m_boundAddress.address.Append(&reply[4], 1);
            m_proxyStep = 6;
            continue;
        }
        if (m_proxyStep == 6) {
            // rest is what remains of the bound address, and 2 more bytes are the port. An IP4
            // reply holds 1 byte, so rest is 3 and 5 bytes are needed. A 10-byte name needs 12,
            // and IP6 needs 15 + 2 = 17.
            uint32_t have = m_boundAddress.address.s_;
            uint32_t rest = m_boundAddressLength - have;
            if (m_source.MaxRetrievable() < rest + 2)
                return false;
            std::vector<byte> bytes(rest + 2);
            m_source.Get(bytes.data(), bytes.size());
            m_boundAddress.address.Append(bytes.data(), rest);
            // The bound port arrives big-endian, e.g. bytes 0x00 0x16 give 22.
            m_boundAddress.port = (uint32_t(bytes[rest]) << 8) | bytes[rest + 1];
            m_state = CS_CONNECTED;
            return true;
        }
        return false;
    }
}

// Reads one byte at a time and stops right after the blank line, so bytes the server sends after
// its headers stay in m_source for the connection. Partial lines survive between calls in
// m_httpLines.
bool ConnectingSocket::ConsumeHttpReply()
{
    if (m_httpLines.empty())
        m_httpLines.emplace_back();
    byte b;
    while (m_source.Get(b)) {
        std::string& line = m_httpLines.back();
        line.push_back(char(b));
        if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n')
            continue;
        // The shortest accepted status line is "HTTP/1.0 200\r\n", 14 characters. The code sits at
        // offsets 9 to 11, and a space at offset 12 must come before any reason text.
        if (m_httpLines.size() == 1) {
            const std::string& s = line;
            const char* problem = nullptr;
            if (s.size() < 14)
                problem = "Invalid HTTP response: status line too short";
            else if (s.compare(0, 4, "HTTP") != 0)
                problem = "Invalid HTTP response: unrecognized protocol name";
            else if (s.compare(4, 5, "/1.0 ") != 0 && s.compare(4, 5, "/1.1 ") != 0)
                problem = "Invalid HTTP response: unrecognized HTTP protocol version";
            else if (!isdigit(static_cast<unsigned char>(s[9])) || !isdigit(static_cast<unsigned char>(s[10])) ||
                     !isdigit(static_cast<unsigned char>(s[11])))
                problem = "Invalid HTTP response: status code not numeric";
            else if (s.size() > 14 && s[12] != ' ')
                problem = "Invalid HTTP response: status code followed by unexpected character";
            if (problem) {
                Fail(problem, SshErrors::kEFail, "Reading HTTP response");
                return true;
            }
            // Any 2xx status is accepted. For others the code becomes the error code, and the
            // reason is the text after offset 13 without the final "\r\n", e.g. "HTTP/1.1 407
            // Auth\r\n" gives status 407 and reason "Auth".
            if (s[9] != '2') {
                std::string text = "HTTP CONNECT request failed: status " + s.substr(9, 3);
                if (s.size() > 14)
                    text += ", reason: " + s.substr(13, s.size() - 15);
                Fail(text, uint32_t(std::stoi(s.substr(9, 3))), "HTTP CONNECT request");
                return true;
            }
        } else if (line == "\r\n") {
            m_state = CS_CONNECTED;
            return true;
        }
        m_httpLines.emplace_back();
    }
    return false;
}
