// FTP over TLS on the control connection.
#include "transfer/ftps_client.h"

#include <algorithm>

#include "base/ssl_socket.h"

namespace Ftp {

namespace {

// Why StartTls failed. A certificate that was not let through is a sentence of ours, with its
// reasons in our words where we have them, so that the user reads it in the program's language;
// any other failure is the socket's text.
ErrorCode TlsFailure(const plib::CSslSocket& socket)
{
    const plib::SCertificateRefusal* refusal = socket.GetCertificateRefusal();
    if (refusal == nullptr) return ErrorCode(socket.GetTlsError(), kError);
    const plib::SCertificateQuestion& question = refusal->question;
    const plib::TString server = question.host + L":" + plib::TString::FromInt64(question.port);
    const ErrorCode reasons = ComposedList(question.reasons, plib::CertificateProblemPhrases(), L"; ");
    const ErrorCode sentence =
        refusal->asked ? ComposedResult(L"The certificate of %s was refused: %s. SHA-256 fingerprint: %s", kError, server,
                                        reasons, question.fingerprint)
                       : ComposedResult(L"The certificate of %s is not trusted: %s. SHA-256 fingerprint: %s", kError,
                                        server, reasons, question.fingerprint);
    // The socket's words are the ones logged: ours stand in for them only where they read the same.
    return sentence.text == socket.GetTlsError() ? sentence : ErrorCode(socket.GetTlsError(), kError);
}

}  // namespace

CFtpsClient::CFtpsClient()
{
    SetImplicitTls(false);
}

CFtpsClient::~CFtpsClient()
{
    StopBeforeDestruction(60000);
}

void CFtpsClient::SetImplicitTls(bool implicit)
{
    m_Implicit = implicit;
    SetControl(std::make_shared<plib::CIpSocket>());
}

plib::SCertificateTrust CFtpsClient::MakeTrust()
{
    plib::SCertificateTrust trust;
    trust.store = m_TrustStore ? m_TrustStore : plib::CCertificateTrustStore::GetDefault();
    trust.extraCaFile = m_ExtraCaFile;
    trust.runTrust = &plib::CRunTrustedCertificates::ForProcess();
    // The handler is taken anew for each question; without one the certificate is refused.
    trust.question = [this](const plib::SCertificateQuestion& question) {
        std::shared_ptr<IClientHandler> handler = GetHandler().lock();
        return handler ? handler->OnCertificateTrust(question) : plib::ETrustAnswer::Refuse;
    };
    return trust;
}

ErrorCode CFtpsClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    // The certificate is checked against the name the user gave, not the resolved address.
    m_PeerHost = server.GetHost();
    m_PeerPort = server.GetPort();
    SetControl(std::make_shared<plib::CIpSocket>());
    return CFtpClient::Connect(server, userName, password);
}

void CFtpsClient::ReadPendingReplies()
{
    if (!m_Implicit) CFtpClient::ReadPendingReplies();
}

ErrorCode CFtpsClient::Login(const plib::TString& userName, const plib::TString& password)
{
    if (!m_Implicit) {
        ErrorCode auth = ResultOf(SendCommand(L"AUTH", L"TLS"));
        if (!IsErrorCodeSuccess(auth)) return auth;
    }

    auto secure = std::make_shared<plib::CSslSocket>();
    secure->SetPeerName(m_PeerHost, m_PeerPort);
    secure->SetTrust(MakeTrust());
    secure->SetHandshakeTimeout(static_cast<DWORD>(std::max(GetReplyTimeout(), 1000)));
    if (!secure->StartTls(*m_Control)) {
        // A failed handshake or a refused certificate ends the login here, with the reason; it is
        // not a lost connection, so no reconnection repeats it.
        const ErrorCode failed = ComposedResult(L"TLS negotiation failed: %s", kError, TlsFailure(*secure));
        Log(plib::LogError, failed.text);
        m_Control->Close();
        return failed;
    }
    SetControl(secure);
    Log(plib::LogLogic, plib::TString(L"TLS session established (") + secure->GetProtocolVersion() + L")");

    if (m_Implicit) {
        // The greeting arrives inside TLS, and is waited for as any reply: one that comes late
        // would be read as the answer to "USER", and every later command would read the one before.
        if (!ReadGreeting()) return m_SessionLoss;
    }
    DrainInput(static_cast<DWORD>(std::max(GetReplyTimeout() / 20, 1)));

    ErrorCode login = CFtpClient::Login(userName, password);
    if (!IsErrorCodeSuccess(login) || !m_Implicit) return login;

    // Implicit servers protect data connections by default; ours are plain.
    ErrorCode pbsz = ResultOf(SendCommand(L"PBSZ", L"0"));
    if (!IsErrorCodeSuccess(pbsz))
        return ComposedResult(L"The server refused PBSZ 0: %s", pbsz.code, pbsz.GetText(true));
    ErrorCode prot = ResultOf(SendCommand(L"PROT", L"C"));
    if (!IsErrorCodeSuccess(prot))
        return ComposedResult(L"The server refused clear data connections (PROT C): %s", prot.code, prot.GetText(true));
    return login;
}

}  // namespace Ftp
