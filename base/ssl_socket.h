// plib::CSslSocket: a TCP socket whose bytes travel through a TLS session (OpenSSL 3), client side.
//
// A plain connection is made first with a CIpSocket; StartTls then runs the TLS handshake over it and
// takes the connection over. Explicit TLS (FTP "AUTH TLS") calls StartTls after the plain exchange,
// implicit TLS right after the connect. The server certificate is checked as cert_trust.h says:
// against the system CA store and the peer name (SetPeerName), then the trust callback and the trust
// file; a certificate that is not trusted fails StartTls with GetTlsError() naming why.
//
// Sending and receiving keep the plain socket's rules (pieces of 4096 bytes, the stall time-out,
// at most 65536 bytes per receive, time-outs and stop requests). Copies share the TLS session.
#pragma once

#include "base/cert_trust.h"
#include "base/socket.h"

#include <memory>

namespace plib {

class CSslSocketImpl;

// Loads the TLS library once per process (any later call does nothing); every TLS socket does it
// first. The library's own clean-up at the process's end is registered then: an exit handler
// registered after this call runs before it. Any thread.
void InitialiseTlsLibrary();

class CSslSocket : public CIpSocket {
public:
    CSslSocket();
    CSslSocket(const CSslSocket& other);
    CSslSocket& operator=(const CSslSocket& other);
    // The last holder of the TLS session sends the close notification before the TCP connection closes.
    ~CSslSocket() override;

    // The name (host name or IP address as the user gave it) and port the certificate is checked
    // against and remembered under. Without one, the peer's numeric address and port are used.
    void SetPeerName(const TString& host, int port);
    void SetTrust(const SCertificateTrust& trust) { m_Trust = trust; }
    const SCertificateTrust& GetTrust() const { return m_Trust; }
    // Limit of the whole handshake (30000 ms); a stop request on `plain` ends it at once too.
    void SetHandshakeTimeout(DWORD timeoutMs) { m_HandshakeTimeout = timeoutMs; }

    // Runs the client handshake over `plain`'s connection with fresh TLS objects. On success this
    // socket owns the connection and `plain` is left without a descriptor; true. On failure (handshake
    // error, time-out, stop, certificate not trusted) false, GetTlsError() says why, and `plain`
    // keeps the connection for its owner to close.
    bool StartTls(CInetSocket& plain);

    // Why the last StartTls failed; empty after a success.
    const TString& GetTlsError() const { return m_TlsError; }
    // The certificate the last StartTls did not let through, with its reasons; null when it failed
    // for another reason or succeeded. Valid until the next StartTls or assignment.
    const SCertificateRefusal* GetCertificateRefusal() const { return m_Refusal.get(); }
    // The SHA-256 fingerprint of the server certificate of the last handshake ("AB:CD:..."), or empty.
    const TString& GetPeerFingerprint() const { return m_PeerFingerprint; }
    // The negotiated protocol ("TLSv1.3"), or empty without a session.
    TString GetProtocolVersion() const;

    void Attach(SOCKET handle) override;
    void Close() override;
    // SSL_read / SSL_write without waiting; -1 with EAGAIN when the session needs more bytes or room
    // first, -1 with ENOTCONN without a session, 0 when the peer ended the session.
    ssize_t RawReceive(void* buffer, std::size_t size) override;
    ssize_t RawSend(const void* buffer, std::size_t length) override;
    bool CreateSocket(int family) override;

protected:
    std::size_t PendingBytes() const override;

private:
    void CloseTls();

    std::shared_ptr<CSslSocketImpl> m_Ssl;
    SCertificateTrust m_Trust;
    TString m_PeerHost;
    int m_PeerPort = 0;
    DWORD m_HandshakeTimeout = 30000;
    TString m_TlsError;
    TString m_PeerFingerprint;
    std::shared_ptr<const SCertificateRefusal> m_Refusal;
};

// Why a certificate failed, for a verification error of the TLS library (X509_V_ERR_...): our words
// from cert_trust.h for the common ones (self-signed, expired, not yet valid, unknown or untrusted
// issuer, another name), the library's own text for the rest.
TString CertificateProblemText(int verifyError);

// The fingerprint text of a SHA-256 digest: upper-case hex pairs joined by ':'.
TString FormatFingerprint(const unsigned char* digest, std::size_t length);

} // namespace plib
