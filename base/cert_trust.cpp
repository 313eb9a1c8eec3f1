/*
 * Keeps the certificates a user chose to trust, both in a text file (one "host port fingerprint"
 * line each) and in a process-wide list for the current run, and decides whether a certificate
 * with problems is used. Each file operation rereads the whole file. Remember and Forget rewrite
 * it atomically while holding the object's mutex and a file lock across processes, so lines
 * written by another run survive. DecideCertificateTrust checks the remembered fingerprint first,
 * then, under the run list's question lock, the fingerprints accepted earlier in the run. It adds
 * a "differs" reason where needed, asks the question callback, and records an accepted certificate
 * in the run list and, if asked to, in the file.
 */
#include "base/cert_trust.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/net_log.h"
#include "base/persisted_collection.h"
#include "base/xml_document.h"
#include "platform/last_error.h"

#include <sstream>
#include <string>

namespace plib {

namespace {

// An empty host marks a line that did not parse (a comment, a blank or a malformed line); such
// lines are written back unchanged.
struct SLine {
    std::string text;  // the line as read (kept for lines we do not understand)
    std::string host;  // lower case; empty for other lines
    int port = 0;
    std::string fingerprint;
};

// A line parses only with exactly three fields and an all-digit port of at most five digits, which
// keeps std::stoi in range. For example, "Example.COM 22 ab12" gives host "example.com", port 22.
// A line with a fourth field, or starting with '#', stays unparsed.
std::vector<SLine> ReadLines(const TString& path)
{
    std::vector<SLine> lines;
    std::vector<char> bytes = ReadFileBytes(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string text;
    while (std::getline(in, text)) {
        // Dropping the carriage return makes lines from CRLF files rewrite with plain LF endings.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        SLine line;
        line.text = text;
        std::istringstream fields(text);
        std::string host, port, fingerprint, extra;
        if (!text.empty() && text[0] != '#' && (fields >> host >> port >> fingerprint) && !(fields >> extra) &&
            port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5) {
            line.host = TString::FromUtf8(host).ToLower().ToUtf8();
            line.port = std::stoi(port);
            line.fingerprint = fingerprint;
        }
        lines.push_back(line);
    }
    return lines;
}

bool WriteLines(const TString& path, const std::vector<SLine>& lines)
{
    std::string text;
    // Only a file whose first line starts with '#' keeps its own header; otherwise the standard
    // header is put in front, including when no lines are left.
    bool header = !lines.empty() && lines.front().text.rfind("#", 0) == 0;
    if (!header)
        text = "# Certificates trusted by the user: host port SHA-256 fingerprint\n";
    for (const auto& line : lines)
        text += line.text + "\n";
    return WriteFileAtomically(path, text.data(), text.size(), 0600);
}

TString Describe(const SCertificateQuestion& q)
{
    return q.host + L":" + TString::FromInt64(q.port);
}

} // namespace

CCertificateTrustStore::CCertificateTrustStore(const TString& filePath) : m_Path(filePath) {}

// Created on the first call and shared by every caller afterwards.
std::shared_ptr<CCertificateTrustStore> CCertificateTrustStore::GetDefault()
{
    static std::shared_ptr<CCertificateTrustStore> store =
        std::make_shared<CCertificateTrustStore>(GetDataFolder() + kFileName);
    return store;
}

// Reads the file on each call under the object's mutex only, without the file lock. Returns the
// first matching line's fingerprint, or an empty string when no line matches.
TString CCertificateTrustStore::Find(const TString& host, int port) const
{
    std::lock_guard guard(m_Lock);
    const std::string key = host.ToLower().ToUtf8();
    for (const auto& line : ReadLines(m_Path))
        if (!line.host.empty() && line.host == key && line.port == port)
            return TString::FromUtf8(line.fingerprint);
    return TString();
}

bool CCertificateTrustStore::Remember(const TString& host, int port, const TString& fingerprint)
{
    std::lock_guard guard(m_Lock);
    // From the reading to the write: another run of the client that trusts a certificate meanwhile
    // keeps its line.
    const persisted_detail::CFileLock fileLock(m_Path);
    const std::string key = host.ToLower().ToUtf8();
    // Every existing line for this host and port is dropped, so the file holds one entry per pair,
    // and the new one goes last. For example, "example.com 443 AA" followed by
    // Remember("Example.com", 443, "BB") leaves a single line "example.com 443 BB" at the end.
    std::vector<SLine> kept;
    for (auto& line : ReadLines(m_Path))
        if (line.host.empty() || line.host != key || line.port != port)
            kept.push_back(line);
    SLine added;
    added.text = key + " " + std::to_string(port) + " " + fingerprint.ToUtf8();
    kept.push_back(added);
    return WriteLines(m_Path, kept);
}

bool CCertificateTrustStore::Forget(const TString& host, int port)
{
    std::lock_guard guard(m_Lock);
    const persisted_detail::CFileLock fileLock(m_Path);
    const std::string key = host.ToLower().ToUtf8();
    std::vector<SLine> kept;
    bool found = false;
    for (auto& line : ReadLines(m_Path)) {
        if (!line.host.empty() && line.host == key && line.port == port)
            found = true;
        else
            kept.push_back(line);
    }
    // The file is rewritten only when a line was removed; when nothing matches, the result is true
    // and the file is not touched.
    return !found || WriteLines(m_Path, kept);
}

CRunTrustedCertificates& CRunTrustedCertificates::ForProcess()
{
    // Never destroyed: connections on other threads may still look certificates up while the process exits.
    static CRunTrustedCertificates* certificates = new CRunTrustedCertificates;
    return *certificates;
}

// Returns Accepted as soon as any entry for the pair has the same fingerprint. Returns Different
// when entries exist but none match; `other` then holds the last differing fingerprint seen.
CRunTrustedCertificates::ELookup CRunTrustedCertificates::Find(const TString& host, int port, const TString& fingerprint,
                                                               TString* other) const
{
    std::lock_guard guard(m_Lock);
    const TString key = host.ToLower();
    ELookup result = ELookup::Unknown;
    for (const SEntry& entry : m_Entries) {
        if (entry.host != key || entry.port != port)
            continue;
        if (entry.fingerprint == fingerprint)
            return ELookup::Accepted;
        result = ELookup::Different;
        if (other != nullptr)
            *other = entry.fingerprint;
    }
    return result;
}

// Only exact duplicates are skipped, so several fingerprints for one host and port can be accepted
// in the same run.
void CRunTrustedCertificates::Add(const TString& host, int port, const TString& fingerprint)
{
    std::lock_guard guard(m_Lock);
    const TString key = host.ToLower();
    for (const SEntry& entry : m_Entries)
        if (entry.host == key && entry.port == port && entry.fingerprint == fingerprint)
            return;
    m_Entries.push_back({key, port, fingerprint});
}

void CRunTrustedCertificates::Clear()
{
    std::lock_guard guard(m_Lock);
    m_Entries.clear();
}

const std::vector<TString>& CertificateProblemPhrases()
{
    static const std::vector<TString> phrases = {
        kCertificateSelfSigned,          kCertificateChainSelfSigned, kCertificateExpired,
        kCertificateNotYetValid,         kCertificateIssuerUnknown,   kCertificateIssuerUntrusted,
        kCertificateNameMismatch,        kCertificateMissing,         kCertificateDiffersFromAccepted,
        kCertificateDiffersFromRemembered,
    };
    return phrases;
}

bool DecideCertificateTrust(const SCertificateTrust& trust, SCertificateQuestion question, TString* error,
                            SCertificateRefusal* refusal)
{
    // No reasons means the certificate passed its checks, so neither store is consulted.
    if (question.reasons.empty())
        return true;

    const TString remembered = trust.store ? trust.store->Find(question.host, question.port) : TString();
    // A match with the remembered fingerprint is accepted without taking the run's question lock.
    if (!remembered.IsEmpty() && remembered == question.fingerprint) {
        NetLog(3, TString(L"The certificate of ") + Describe(question) +
                      L" is accepted: it is the one remembered for this server (" + question.fingerprint + L")");
        return true;
    }

    // One question at a time for the run's certificates: a connection that waited here finds the
    // answer another one got meanwhile.
    std::unique_lock<std::mutex> asking;
    // The lock stays held through the callback and the Add below until the function returns.
    if (trust.runTrust != nullptr) {
        asking = trust.runTrust->LockForQuestion();
        TString other;
        switch (trust.runTrust->Find(question.host, question.port, question.fingerprint, &other)) {
        case CRunTrustedCertificates::ELookup::Accepted:
            NetLog(3, TString(L"The certificate of ") + Describe(question) +
                          L" is accepted: it was accepted earlier in this run (" + question.fingerprint + L")");
            return true;
        case CRunTrustedCertificates::ELookup::Different:
            // When a fingerprint is remembered, the remembered-difference reason is added below
            // instead, so the question carries at most one "differs" reason.
            if (remembered.IsEmpty()) {
                question.changed = true;
                question.reasons.push_back(kCertificateDiffersFromAccepted);
                NetLog(2, TString(L"The certificate of ") + Describe(question) + L" (" + question.fingerprint +
                              L") differs from the one accepted earlier in this run (" + other + L")");
            }
            break;
        case CRunTrustedCertificates::ELookup::Unknown:
            break;
        }
    }
    if (!remembered.IsEmpty()) {
        question.changed = true;
        question.reasons.push_back(kCertificateDiffersFromRemembered);
        NetLog(2, TString(L"The certificate of ") + Describe(question) + L" (" + question.fingerprint +
                      L") differs from the one remembered for this server (" + remembered + L")");
    }

    const TString reasons = JoinStrings(question.reasons, L"; ");
    ETrustAnswer answer = ETrustAnswer::Refuse;
    // Without a callback the answer stays Refuse.
    if (trust.question)
        answer = trust.question(question);

    // Both kinds of acceptance go into the run list, so later connections in this run accept the
    // same certificate without asking.
    if (answer != ETrustAnswer::Refuse && trust.runTrust != nullptr)
        trust.runTrust->Add(question.host, question.port, question.fingerprint);
    switch (answer) {
    case ETrustAnswer::AcceptAndRemember:
        if (!trust.store) {
            NetLog(2, TString(L"The certificate of ") + Describe(question) +
                          L" is accepted for this connection only: there is no trust file to remember it in");
            return true;
        }
        // A failure to write the file is logged, but the certificate is still accepted.
        if (!trust.store->Remember(question.host, question.port, question.fingerprint)) {
            NetLog(4, TString(L"Could not remember the certificate of ") + Describe(question) + L" in " +
                          trust.store->GetFilePath() + L" " + GetErrorText(GetLastError()));
        } else {
            NetLog(3, TString(L"The certificate of ") + Describe(question) + L" is accepted and remembered (" +
                          question.fingerprint + L")");
        }
        return true;
    case ETrustAnswer::AcceptOnce:
        NetLog(3, TString(L"The certificate of ") + Describe(question) + L" is accepted for this connection (" +
                      question.fingerprint + L")");
        return true;
    case ETrustAnswer::Refuse:
        break;
    }

    TString text = TString(L"The certificate of ") + Describe(question) +
                   (trust.question ? L" was refused" : L" is not trusted") + L": " + reasons +
                   L". SHA-256 fingerprint: " + question.fingerprint;
    NetLog(4, text);
    if (error != nullptr)
        *error = text;
    if (refusal != nullptr) {
        refusal->question = question;
        // Tells the caller whether a question callback gave the refusal, or whether there was none
        // to ask.
        refusal->asked = static_cast<bool>(trust.question);
    }
    return false;
}

} // namespace plib
