// Trust in server certificates for TLS connections.
//
// A server's certificate is verified against the system's CA store (and an extra CA file when one
// is configured) and against the host name or IP address the user connects to. A certificate that
// fails goes to a trust question through a callback that the connection's owner supplies: accept it
// once, accept it and remember it, or refuse it. A remembered answer pins the certificate's SHA-256
// fingerprint for that host and port in a trust file (by default "TrustedCertificates.txt" in the
// data folder); the same certificate is then accepted without a question, and a different one is
// asked about again. An accepted certificate (once or for good) is also remembered for the rest of the
// run (CRunTrustedCertificates), so that reconnections and parallel connections to that server are not
// asked again; a different certificate is. Without a callback a failing certificate is refused, with
// an error text that names the reasons and the fingerprint.
#pragma once

#include "base/tstring.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plib {

enum class ETrustAnswer { Refuse, AcceptOnce, AcceptAndRemember };

// What the trust question shows about a certificate that failed verification.
struct SCertificateQuestion {
    TString host;                  // the name (or address) the connection was made to
    int port = 0;
    TString fingerprint;           // SHA-256 of the DER form, "AB:CD:..." (upper case)
    TString subject;               // one-line distinguished names
    TString issuer;
    TString validFrom;             // "YYYY-MM-DD HH:MM:SS UTC"
    TString validUntil;
    std::vector<TString> reasons;  // why it failed: the phrases below, or the TLS library's words
    bool changed = false;          // another certificate was remembered for this host and port
};

// Our words for why a certificate failed (the reasons of SCertificateQuestion). Each is a key of the
// client's translation tables, so the user reads it in the program's language; a problem without
// words of ours keeps the TLS library's text (CertificateProblemText in ssl_socket.h).
inline constexpr const wchar_t* kCertificateSelfSigned = L"the certificate is self-signed";
inline constexpr const wchar_t* kCertificateChainSelfSigned = L"its chain ends in a self-signed certificate that is not trusted";
inline constexpr const wchar_t* kCertificateExpired = L"the certificate has expired";
inline constexpr const wchar_t* kCertificateNotYetValid = L"the certificate is not yet valid";
inline constexpr const wchar_t* kCertificateIssuerUnknown = L"the certificate's issuer is unknown";
inline constexpr const wchar_t* kCertificateIssuerUntrusted = L"the certificate's issuer is not trusted";
inline constexpr const wchar_t* kCertificateNameMismatch = L"the certificate is not issued for this server's name";
inline constexpr const wchar_t* kCertificateMissing = L"the server sent no certificate";
inline constexpr const wchar_t* kCertificateDiffersFromAccepted = L"it differs from the certificate accepted earlier in this run";
inline constexpr const wchar_t* kCertificateDiffersFromRemembered = L"it differs from the certificate remembered for this server";

// Every phrase above, in that order.
const std::vector<TString>& CertificateProblemPhrases();

// A certificate that was not let through: the question with every reason (those of the run's and the
// remembered certificates included), and whether the user refused it (else no one could be asked).
// Its English sentence, as GetTlsError and the log give it:
//   asked:     "The certificate of HOST:PORT was refused: REASONS. SHA-256 fingerprint: FINGERPRINT"
//   not asked: "The certificate of HOST:PORT is not trusted: REASONS. SHA-256 fingerprint: FINGERPRINT"
// with the reasons joined by "; ".
struct SCertificateRefusal {
    SCertificateQuestion question;
    bool asked = false;
};

// Called on the connecting thread (the client's worker thread), which waits for the answer. A
// handler without a UI answers Refuse.
using CertificateTrustCallback = std::function<ETrustAnswer(const SCertificateQuestion&)>;

// The file of remembered certificates: one line "host port fingerprint" per server. The file is read
// at every look-up and rewritten atomically (mode 0600) at every change, so several processes share
// it; lines it does not understand are kept as they are. Thread-safe.
class CCertificateTrustStore {
public:
    explicit CCertificateTrustStore(const TString& filePath);

    // The store on "TrustedCertificates.txt" in the data folder (GetDataFolder), made on first use.
    static std::shared_ptr<CCertificateTrustStore> GetDefault();
    static constexpr const wchar_t* kFileName = L"TrustedCertificates.txt";

    const TString& GetFilePath() const { return m_Path; }
    // The fingerprint remembered for host and port (host compared without regard to case), or empty.
    TString Find(const TString& host, int port) const;
    // Remembers the fingerprint, replacing an earlier one for host and port. False when the file
    // cannot be written (the thread's last error tells why).
    bool Remember(const TString& host, int port, const TString& fingerprint);
    // Removes what is remembered for host and port. False when the file cannot be written.
    bool Forget(const TString& host, int port);

private:
    TString m_Path;
    mutable std::mutex m_Lock;
};

// Certificates the user accepted during this run of the program: host (without regard to case), port
// and fingerprint. Kept in memory only; one object serves every connection of the process
// (ForProcess). Thread-safe.
class CRunTrustedCertificates {
public:
    static CRunTrustedCertificates& ForProcess();

    enum class ELookup { Unknown, Accepted, Different };
    // Accepted: this certificate was accepted for host and port; Different: only others were. With
    // Different, *other (when given) is one of them.
    ELookup Find(const TString& host, int port, const TString& fingerprint, TString* other = nullptr) const;
    void Add(const TString& host, int port, const TString& fingerprint);
    // Forgets every accepted certificate (the next connection asks again).
    void Clear();

    // Held across a look-up and the question that follows it, so that connections to one server made
    // at the same time put one question: the later ones wait and then find the answer here.
    std::unique_lock<std::mutex> LockForQuestion() { return std::unique_lock<std::mutex>(m_QuestionLock); }

private:
    struct SEntry {
        TString host;  // lower case
        int port;
        TString fingerprint;
    };
    mutable std::mutex m_Lock;
    std::mutex m_QuestionLock;
    std::vector<SEntry> m_Entries;
};

// The trust settings a TLS socket applies; copied into each socket by its owner.
struct SCertificateTrust {
    std::shared_ptr<CCertificateTrustStore> store;  // none: answers are never remembered
    CertificateTrustCallback question;              // none: failing certificates are refused
    TString extraCaFile;                            // PEM file of further trusted CAs, or empty
    CRunTrustedCertificates* runTrust = nullptr;    // none: every failing certificate is asked about
};

// Decides about a certificate whose verification failed (question.reasons is not empty) or passed
// (empty reasons: trusted at once). Returns true when the connection may go on; otherwise false
// with *error describing the refusal (the English sentence of SCertificateRefusal) and *refusal
// (when given) holding it. Asks the callback only when neither the store nor the run's accepted
// certificates hold it. Writes the decision to the application logger, with the fingerprint of the
// certificate accepted or remembered before when the new one differs from it.
bool DecideCertificateTrust(const SCertificateTrust& trust, SCertificateQuestion question, TString* error,
                            SCertificateRefusal* refusal = nullptr);

} // namespace plib
