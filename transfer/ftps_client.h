// FTP over TLS: the FTP client with its control connection secured by TLS, either after "AUTH TLS"
// on a plain connection (explicit) or from the first byte (implicit, usually port 990).
//
// Only the control connection is encrypted. Data connections stay plain: the explicit form relies on
// the server's default of clear data, the implicit form asks for it with "PBSZ 0" and "PROT C" after
// the login (servers protect data by default there), and a refusal ends the connection with a clear
// error. The server certificate is checked against the system CA store and the name the user
// connected to; one that fails goes to the handler's OnCertificateTrust question (refused without a
// handler), and an accepted-and-remembered answer is pinned in the trust store.
#pragma once

#include <memory>

#include "base/cert_trust.h"
#include "transfer/ftp_client.h"

namespace Ftp {

class CFtpsClient : public CFtpClient
{
public:
    CFtpsClient();
    ~CFtpsClient() override;

    // Implicit (true) or explicit (false) TLS; installs a fresh plain control socket.
    void SetImplicitTls(bool implicit);
    bool IsImplicitTls() const { return m_Implicit; }

    // Where remembered certificates are kept (the data folder's trust file when none is set) and an
    // extra PEM file of trusted CAs.
    void SetTrustStore(const std::shared_ptr<plib::CCertificateTrustStore>& store) { m_TrustStore = store; }
    void SetExtraCaFile(const plib::TString& path) { m_ExtraCaFile = path; }

    // Every connection starts on a fresh plain socket, so that an explicit reconnection again reads
    // the greeting and sends "AUTH TLS" in plain text and gets its own TLS session.
    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    // Explicit: "AUTH TLS". Then the TLS handshake, the greeting (implicit), "USER" and "PASS";
    // implicit also "PBSZ 0" and "PROT C".
    ErrorCode Login(const plib::TString& userName, const plib::TString& password) override;
    // Explicit: the plain greeting. Implicit: nothing (the greeting comes inside TLS).
    void ReadPendingReplies() override;

private:
    plib::SCertificateTrust MakeTrust();

    bool m_Implicit = false;
    plib::TString m_PeerHost;
    int m_PeerPort = 0;
    std::shared_ptr<plib::CCertificateTrustStore> m_TrustStore;
    plib::TString m_ExtraCaFile;
};

}  // namespace Ftp
