// ConnectingSocket: opens the TCP connection an SSH session runs on, directly or through a SOCKS4
// (with the SOCKS4A host-name form), SOCKS5 (no authentication or user name and password) or HTTP
// CONNECT (Basic authentication) proxy. Host names are resolved on resolver threads; nothing blocks.
//
// Use from one thread: fill the target (SetTarget), optionally SetProxy, call StartConnect once, then
// call AdvanceConnect each time one of the object's wait objects is ready AND at least once a second
// (the 30-second time-out of each waiting phase is only checked inside AdvanceConnect), until one of
// them returns true. Then read GetState(): CS_CONNECTED (7) or CS_FAILED (8) with the error code,
// description and operation. After CS_CONNECTED, GetSocket/GetSource/GetSink are the endpoints of the
// SSH packet layer; bytes a proxy sent after its reply are already in the source (its attachment).
//
// Error codes: Winsock-vocabulary codes of the failing call (10061 refused, 11001 unknown host, ...),
// E_FAIL / E_INVALIDARG / E_UNEXPECTED / E_NOTIMPL for the object's own checks, the SOCKS reply code or
// the HTTP status number for a proxy's refusal.
#pragma once

#include "sshlib/no_crt_crypto.h"
#include "sshlib/ssh_net_address.h"
#include "sshlib/ssh_socket.h"
#include "sshlib/thread_object.h"

#include <cryptopp/misc.h>

#include <cstdint>
#include <string>
#include <vector>

class ConnectingSocket : public CryptoPP::Waitable, public CryptoPP::NotCopyable
{
public:
    enum State {
        CS_NOTSTARTED = 0,
        CS_RESOLVING = 1,
        CS_RESOLVED = 2,
        CS_RESOLVINGTARGET = 3,
        CS_CONNECT = 4,
        CS_CONNECTING = 5,
        CS_PROXY = 6,
        CS_CONNECTED = 7,
        CS_FAILED = 8,
    };
    enum ProxyPhase { PS_ACTOUTPUT = 0, PS_SENDOUTPUT = 1, PS_WAITINPUT = 2 };
    enum ProxyType { PROXY_SOCKS4 = 0, PROXY_SOCKS5 = 1, PROXY_HTTP = 2 };

    // Seconds a waiting phase (resolving, connecting, negotiating) may last.
    static constexpr int kPhaseTimeoutSeconds = 30;

    ConnectingSocket();
    ~ConnectingSocket() override;

    void SetTarget(const SshNetAddress& target) { m_target = target; }
    SshNetAddress& Target() { return m_target; }
    // proxy of type NONE means no proxy. The password block is kept by pointer (not copied); null or an
    // empty block means no password. It is deciphered only while a request is built, then wiped.
    void SetProxy(int proxyType, const SshNetAddress& proxy, const std::string& userName, CryptBlock* password);
    // With a proxy: resolve a host-name target here and hand the proxy its IPv4 address.
    void SetResolveTargetLocally(bool on) { m_resolveTargetLocally = on; }

    // True when the attempt has already ended (connected or failed), false while it is under way.
    bool StartConnect();
    // Performs every step possible now; same result as StartConnect. Returns true at once when ended.
    bool AdvanceConnect();

    unsigned int GetMaxWaitObjectCount() const override { return 2; }
    void GetWaitObjects(CryptoPP::WaitObjectContainer& container, CryptoPP::CallStack const& callStack) override
    {
        GetWaitObjects(container, false, callStack);
    }
    // What to wait on in the current state; onlySink limits the connected state to the sink's.
    void GetWaitObjects(CryptoPP::WaitObjectContainer& container, bool onlySink, CryptoPP::CallStack const& callStack);

    int GetState() const { return m_state; }
    int GetErrorCode() const { return m_errorCode; }
    const std::string& GetErrorDesc() const { return m_errorDesc; }
    const std::string& GetErrorOperation() const { return m_errorOperation; }
    CryptoPP::Socket& GetSocket() { return m_socket; }
    CryptoPP::SocketSource& GetSource() { return m_source; }
    CryptoPP::SocketSink& GetSink() { return m_sink; }
    // What a SOCKS5 proxy reported as its bound address (kind 1 IPv4, 3 name, 2 IPv6).
    const SshNetAddress& GetBoundAddress() const { return m_boundAddress; }

protected:
    // Milliseconds on a steady clock; the time-outs are measured with it.
    virtual int64_t NowMs() const;

private:
    void Fail(const std::string& description, uint32_t code, const std::string& operation);
    void StartResolver(const std::string& host);
    bool ResolverDone() const;
    void SetPhaseStart() { m_phaseStart = NowMs(); }
    bool FlushProxyOutput();
    void BuildProxyRequest();
    // Consumes reply bytes; returns true when the attempt ended (connected or failed) in here.
    bool ConsumeProxyReply();
    bool ConsumeSocks4Reply();
    bool ConsumeSocks5Reply();
    bool ConsumeHttpReply();
    void VersionFailure(const char* prefix, unsigned value, const char* operation);
    // Deciphers the proxy password into out; false after recording the failure.
    bool DecryptPassword(std::string& out);
    void AppendOutput(const void* p, size_t n);
    void AppendOutput(const std::string& s) { AppendOutput(s.data(), s.size()); }
    void WipeProxyOutput();
    std::string TargetHostText() const;

    int m_state = CS_NOTSTARTED;
    int m_proxyPhase = PS_ACTOUTPUT;
    int m_proxyStep = 0;
    std::vector<std::string> m_httpLines;
    SshNetAddress m_boundAddress;
    uint32_t m_boundAddressLength = 0;
    SshNetAddress m_connectTo;
    SshNetAddress m_target;
    int m_proxyType = PROXY_SOCKS4;
    SshNetAddress m_proxy;
    std::string m_proxyUserName;
    CryptBlock* m_proxyPassword = nullptr;
    bool m_resolveTargetLocally = false;
    sockaddr_in m_connectToAddr{};
    sockaddr_in m_targetAddr{};
    bool m_targetResolved = false;
    int64_t m_phaseStart = 0;
    ResolverJobPtr m_resolver;
    CryptoPP::Socket m_socket;
    CryptoPP::SocketSource m_source;
    CryptoPP::SocketSink m_sink;
    datavect<unsigned char> m_proxyOutput;
    bool m_proxyOutputNotHanded = true;
    std::string m_errorOperation;
    int m_errorCode = 0;
    std::string m_errorDesc;
};
