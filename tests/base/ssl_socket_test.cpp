// corvane-test: sanitize
#include "base/ssl_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/thread.h"
#include "platform/last_error.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using plib::CInetAddress;
using plib::CIpSocket;
using plib::CSslSocket;
using plib::ETrustAnswer;
using plib::SCertificateQuestion;
using plib::SCertificateTrust;
using plib::TString;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds since `since` on the steady clock, truncated by duration_cast; the timing
// checks below compare it against handshake timeouts, so a wall-clock jump cannot skew them.
long long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Reads one FTP reply (all its lines) through the socket.
std::string ReadReply(plib::CInetSocket& socket, plib::CByteDataSplitter& splitter)
{
    // The reply grows line by line; if ReadRecord fails (nothing within 5000 ms, or the peer
    // closed), the lines gathered so far are returned, so a caller's prefix check fails instead of
    // hanging.
    std::string reply;
    for (;;) {
        std::vector<char> line;
        if (!plib::ReadRecord(socket, splitter, 5000, line))
            return reply;
        std::string text(line.begin(), line.end());
        reply += text;
        // Only a line like "211 End" (digit first, space fourth) ends a reply. "211-Features:" has
        // '-' there, and a feature line such as " AUTH TLS" starts with a space, so both keep the
        // loop reading.
        if (text.size() >= 4 && text[3] == ' ' && std::isdigit(static_cast<unsigned char>(text[0])))
            return reply;
    }
}

// Counts the trust questions and answers each with a fixed answer.
struct SQuestionLog {
    // Refuse by default, so a log whose answer is never set turns down every question it is asked;
    // the refusal tests rely on this.
    ETrustAnswer answer = ETrustAnswer::Refuse;
    std::vector<SCertificateQuestion> asked;

    // The lambda captures `this`, so the log must outlive every socket that may still call the
    // callback; questions land in this object, not in any copy of it.
    plib::CertificateTrustCallback Callback()
    {
        return [this](const SCertificateQuestion& q) {
            asked.push_back(q);
            return answer;
        };
    }
};

// Substring match on each reason's UTF-8 text, so a caller can pass a phrase without the exact
// full wording; no reasons gives false.
bool HasReason(const SCertificateQuestion& question, const std::string& reason)
{
    for (const auto& r : question.reasons)
        if (r.ToUtf8().find(reason) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Tests against the fixture's running FTP server; Server() supplies its explicit and implicit
// ports, its certificate's SHA-256 fingerprint and a test user.
class TlsAgainstProftpd : public testsupport::CProftpdFixture {
protected:
    // A plain connection to the explicit port, after "AUTH TLS" has been accepted.
    void ConnectAndAskForTls(CIpSocket& plain)
    {
        // ASSERT_* in a void helper only leaves the helper; the calling test goes on, and its
        // later checks fail instead.
        ASSERT_TRUE(plain.Connect(CInetAddress(L"127.0.0.1", Server().FtpPort())));
        // 220 is the greeting and 234 accepts AUTH TLS; only after the 234 may the handshake start
        // on this connection.
        ASSERT_EQ(ReadReply(plain, m_plainLines).substr(0, 4), "220 ");
        ASSERT_TRUE(plain.Send(std::string("AUTH TLS\r\n")));
        ASSERT_EQ(ReadReply(plain, m_plainLines).substr(0, 4), "234 ");
    }

    // Trust and peer name must be set before StartTls, because the handshake asks its question
    // (host, port, fingerprint) during the call. On success the TLS socket takes over the handle;
    // on failure `plain` keeps it and closes it when it goes out of scope.
    bool ImplicitConnection(CSslSocket& tls, const SCertificateTrust& trust)
    {
        CIpSocket plain;
        if (!plain.Connect(CInetAddress(L"127.0.0.1", Server().ImplicitFtpsPort())))
            return false;
        tls.SetTrust(trust);
        tls.SetPeerName(L"127.0.0.1", Server().ImplicitFtpsPort());
        return tls.StartTls(plain);
    }

    // One splitter is used for the plain phase of every explicit connection in a test; the TLS
    // phase uses its own, since its bytes come out of the session.
    plib::CByteDataSplitter m_plainLines{'\n'};
};

TEST_F(TlsAgainstProftpd, ExplicitUpgradeCompletesAndFeatIsAnsweredOverTls)
{
    CIpSocket plain;
    ConnectAndAskForTls(plain);
    // Kept to show that StartTls moves this very handle into the TLS socket instead of opening a
    // new one.
    const plib::SOCKET handle = plain.GetHandle();
    SQuestionLog questions;
    questions.answer = ETrustAnswer::AcceptOnce;
    CSslSocket tls;
    // No store, the log's callback, and an empty CA file, so the self-signed certificate can only
    // pass through the question.
    tls.SetTrust({nullptr, questions.Callback(), TString()});
    tls.SetPeerName(L"127.0.0.1", Server().FtpPort());
    // Started before the handshake so its log lines are caught.
    testsupport::CLogCapture log;
    ASSERT_TRUE(tls.StartTls(plain)) << tls.GetTlsError().ToUtf8();
    EXPECT_TRUE(tls.GetTlsError().IsEmpty());
    EXPECT_TRUE(log.Contains("is accepted for this connection (" + Server().CertificateSha256() + ")", 3)) << log.Dump();
    EXPECT_TRUE(log.Contains("TLS session established: TLSv1.", 3)) << log.Dump();

    // The TLS socket took the connection over; the plain one has none left.
    EXPECT_EQ(plain.GetHandle(), plib::INVALID_SOCKET);
    EXPECT_EQ(tls.GetHandle(), handle);
    EXPECT_EQ(tls.GetAddressFamily(), AF_INET);
    const std::string version = tls.GetProtocolVersion().ToUtf8();
    EXPECT_TRUE(version == "TLSv1.3" || version == "TLSv1.2") << version;

    // The self-signed test certificate was asked about once, with what the user needs to decide.
    ASSERT_EQ(questions.asked.size(), 1u);
    const SCertificateQuestion& q = questions.asked[0];
    EXPECT_EQ(q.fingerprint.ToUtf8(), Server().CertificateSha256());
    EXPECT_EQ(tls.GetPeerFingerprint().ToUtf8(), Server().CertificateSha256());
    EXPECT_EQ(q.reasons, std::vector<TString>{plib::kCertificateSelfSigned});
    EXPECT_EQ(q.host, TString(L"127.0.0.1"));
    EXPECT_EQ(q.port, Server().FtpPort());
    EXPECT_NE(q.subject.ToUtf8().find("CN = 127.0.0.1"), std::string::npos) << q.subject.ToUtf8();
    EXPECT_FALSE(q.changed);
    // Only the length is checked, so the test does not depend on the certificate's actual dates.
    EXPECT_EQ(q.validFrom.ToUtf8().size(), 23u) << q.validFrom.ToUtf8();

    // A fresh splitter for the encrypted stream; m_plainLines holds only the plain greeting phase.
    plib::CByteDataSplitter lines('\n');
    ASSERT_TRUE(tls.Send(std::string("FEAT\r\n")));
    const std::string feat = ReadReply(tls, lines);
    EXPECT_EQ(feat.substr(0, 13), "211-Features:");
    EXPECT_NE(feat.find(" AUTH TLS\r\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find(" MODE Z\r\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find("211 End\r\n"), std::string::npos) << feat;

    // Logging in over the session shows application data flows both ways after the upgrade.
    const auto alice = Server().Alice();
    ASSERT_TRUE(tls.Send("USER " + alice.name + "\r\n"));
    EXPECT_EQ(ReadReply(tls, lines).substr(0, 4), "331 ");
    ASSERT_TRUE(tls.Send("PASS " + alice.password + "\r\n"));
    EXPECT_EQ(ReadReply(tls, lines).substr(0, 4), "230 ");
    ASSERT_TRUE(tls.Send(std::string("QUIT\r\n")));
    EXPECT_EQ(ReadReply(tls, lines).substr(0, 4), "221 ");
    // The server ends the session: the next receive sees the close, not an error.
    std::vector<char> bytes;
    // After QUIT the server closes; Receive fails, and the error must not be ETIMEDOUT, so the
    // close was seen within 3000 ms rather than the wait running out.
    EXPECT_FALSE(tls.Receive(bytes, 3000));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
}

TEST_F(TlsAgainstProftpd, ImplicitConnectionCompletesAndTheGreetingComesInsideTls)
{
    SQuestionLog questions;
    questions.answer = ETrustAnswer::AcceptOnce;
    CSslSocket tls;
    // Implicit mode: the handshake starts at once on the dedicated port, with no plain greeting or
    // AUTH TLS first.
    ASSERT_TRUE(ImplicitConnection(tls, {nullptr, questions.Callback(), TString()})) << tls.GetTlsError().ToUtf8();
    plib::CByteDataSplitter lines('\n');
    // The whole greeting comes out of the TLS session, which shows no plain text came before the
    // handshake.
    EXPECT_EQ(ReadReply(tls, lines), "220 ProFTPD Server (Corvane implicit FTPS) [127.0.0.1]\r\n");
    EXPECT_EQ(questions.asked.size(), 1u);
}

TEST_F(TlsAgainstProftpd, SelfSignedCertificateIsRefusedWithoutATrustAnswer)
{
    CIpSocket plain;
    ConnectAndAskForTls(plain);
    const plib::SOCKET handle = plain.GetHandle();
    CSslSocket tls;
    tls.SetPeerName(L"127.0.0.1", Server().FtpPort());
    testsupport::CLogCapture log;
    // No SetTrust call: with no store and no callback, nothing can accept a self-signed
    // certificate.
    EXPECT_FALSE(tls.StartTls(plain));
    // A trust refusal is reported as EACCES, unlike ETIMEDOUT and ECANCELED in the handshake tests
    // below.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    EXPECT_TRUE(log.Contains("Socket mode is set to blocking", 3)) << log.Dump();
    EXPECT_TRUE(log.Contains("The certificate of 127.0.0.1:" + std::to_string(Server().FtpPort()) + " is not trusted", 4))
        << log.Dump();
    const std::string error = tls.GetTlsError().ToUtf8();
    EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
    EXPECT_NE(error.find(": the certificate is self-signed. SHA-256 fingerprint: "), std::string::npos) << error;
    EXPECT_NE(error.find(Server().CertificateSha256()), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(Server().FtpPort())), std::string::npos) << error;
    // The connection stays with its owner; the TLS socket has none and cannot send.
    EXPECT_EQ(plain.GetHandle(), handle);
    EXPECT_EQ(tls.GetHandle(), plib::INVALID_SOCKET);
    // With no handle, a send fails rather than writing plain text on the connection.
    EXPECT_FALSE(tls.Send(std::string("FEAT\r\n")));

    // A refusing handler gives the same result, worded as a refusal.
    CIpSocket again;
    ConnectAndAskForTls(again);
    // answer is left at Refuse. This socket gets no SetPeerName, yet the question is still asked
    // once.
    SQuestionLog questions;
    CSslSocket refused;
    refused.SetTrust({nullptr, questions.Callback(), TString()});
    EXPECT_FALSE(refused.StartTls(again));
    EXPECT_EQ(questions.asked.size(), 1u);
    // The wording differs from the no-handler case: the user said no, rather than nobody was
    // asked.
    EXPECT_NE(refused.GetTlsError().ToUtf8().find("was refused"), std::string::npos);
}

TEST_F(TlsAgainstProftpd, RememberedCertificateIsAcceptedWithoutAQuestionUntilForgotten)
{
    testsupport::CTempDir data("corvane-trust");
    // The store file lives in a temporary directory, so each run starts with no pins.
    auto store = std::make_shared<plib::CCertificateTrustStore>(TString((data.Path() / "TrustedCertificates.txt").string()));
    const int port = Server().ImplicitFtpsPort();

    SQuestionLog first;
    first.answer = ETrustAnswer::AcceptAndRemember;
    CSslSocket one;
    ASSERT_TRUE(ImplicitConnection(one, {store, first.Callback(), TString()})) << one.GetTlsError().ToUtf8();
    EXPECT_EQ(first.asked.size(), 1u);
    // AcceptAndRemember pins the fingerprint under host and port at once, both in memory and in
    // the file.
    EXPECT_EQ(store->Find(L"127.0.0.1", port).ToUtf8(), Server().CertificateSha256());
    const std::string file = data.ReadFile("TrustedCertificates.txt");
    // One line per pin: host, port and fingerprint separated by spaces, ending in a newline.
    EXPECT_NE(file.find("127.0.0.1 " + std::to_string(port) + " " + Server().CertificateSha256() + "\n"), std::string::npos)
        << file;

    // Pinned: no question, and no handler needed at all.
    SQuestionLog second;
    CSslSocket two;
    ASSERT_TRUE(ImplicitConnection(two, {store, second.Callback(), TString()})) << two.GetTlsError().ToUtf8();
    EXPECT_TRUE(second.asked.empty());
    CSslSocket three;
    // A null callback still succeeds, so a pinned fingerprint is checked before any handler is
    // needed.
    EXPECT_TRUE(ImplicitConnection(three, {store, nullptr, TString()})) << three.GetTlsError().ToUtf8();

    // The pin belongs to host and port: the explicit port of the same server is not covered.
    CIpSocket plain;
    ConnectAndAskForTls(plain);
    CSslSocket other;
    other.SetTrust({store, nullptr, TString()});
    // The explicit port has no pin and there is no handler, so the handshake is refused.
    EXPECT_FALSE(other.StartTls(plain));

    // Forget returns true when it removed the entry; after that, the same server with no handler
    // is refused again.
    ASSERT_TRUE(store->Forget(L"127.0.0.1", port));
    CSslSocket four;
    EXPECT_FALSE(ImplicitConnection(four, {store, nullptr, TString()}));
}

TEST_F(TlsAgainstProftpd, ChangedCertificateIsAskedAboutAgain)
{
    testsupport::CTempDir data("corvane-trust");
    auto store = std::make_shared<plib::CCertificateTrustStore>(TString((data.Path() / "trust.txt").string()));
    const int port = Server().ImplicitFtpsPort();
    // A made-up fingerprint pinned for this port, so the real certificate cannot match it.
    const TString old = L"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    ASSERT_TRUE(store->Remember(L"127.0.0.1", port, old));

    CSslSocket refused;
    testsupport::CLogCapture log;
    // No handler: the mismatch is refused without a question, and the refusal record shows asked
    // == false.
    EXPECT_FALSE(ImplicitConnection(refused, {store, nullptr, TString()}));
    EXPECT_NE(refused.GetTlsError().ToUtf8().find("it differs from the certificate remembered for this server. "),
              std::string::npos)
        << refused.GetTlsError().ToUtf8();
    ASSERT_NE(refused.GetCertificateRefusal(), nullptr);
    EXPECT_FALSE(refused.GetCertificateRefusal()->asked);
    // The differs-from-remembered reason comes last, after any other problem with the certificate.
    EXPECT_EQ(refused.GetCertificateRefusal()->question.reasons.back(), TString(plib::kCertificateDiffersFromRemembered));
    // The fingerprint remembered before is in the log.
    EXPECT_TRUE(log.Contains("differs from the one remembered for this server (" + old.ToUtf8() + ")", 2)) << log.Dump();

    SQuestionLog questions;
    questions.answer = ETrustAnswer::AcceptAndRemember;
    CSslSocket accepted;
    // With a handler the changed certificate is asked about again, flagged `changed`;
    // AcceptAndRemember then replaces the old pin with the real fingerprint.
    ASSERT_TRUE(ImplicitConnection(accepted, {store, questions.Callback(), TString()}));
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_TRUE(questions.asked[0].changed);
    EXPECT_EQ(store->Find(L"127.0.0.1", port).ToUtf8(), Server().CertificateSha256());
}

TEST_F(TlsAgainstProftpd, ServerThatDoesNotSpeakTlsLeavesTheConnectionWithItsOwner)
{
    CIpSocket plain;
    ASSERT_TRUE(plain.Connect(CInetAddress(L"127.0.0.1", Server().FtpPort())));
    const plib::SOCKET handle = plain.GetHandle();
    CSslSocket tls;
    // An upper bound, so a stuck handshake would fail the test instead of hanging it.
    tls.SetHandshakeTimeout(5000);
    auto start = Clock::now();
    // No AUTH TLS was sent, so the server's first bytes are its plain greeting; the handshake
    // fails on them well before the 5000 ms timeout.
    EXPECT_FALSE(tls.StartTls(plain));  // the server greets in plain text instead
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_FALSE(tls.GetTlsError().IsEmpty());
    // A failed upgrade leaves the handle with the plain socket, which stays free to use or close.
    EXPECT_EQ(plain.GetHandle(), handle);
    EXPECT_EQ(tls.GetHandle(), plib::INVALID_SOCKET);
}

TEST_F(TlsAgainstProftpd, StopRequestWakesAReceiveBlockedOnASilentTlsPeer)
{
    CSslSocket tls;
    ASSERT_TRUE(ImplicitConnection(tls, {nullptr, [](const SCertificateQuestion&) { return ETrustAnswer::AcceptOnce; },
                                         TString()}));
    plib::CByteDataSplitter lines('\n');
    // The greeting is read first, so the Receive below waits on a server that has nothing more to
    // send.
    ASSERT_EQ(ReadReply(tls, lines).substr(0, 4), "220 ");
    std::promise<Clock::time_point> requested;
    // The id of this thread, so the helper can watch for it to block inside Receive.
    const pid_t waiter = testsupport::ThisThreadId();
    // The stopper waits until this thread sleeps, records the time, then asks for the stop. The
    // 100 ms bound thus covers only the wake-up, not the wait before the request.
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        requested.set_value(Clock::now());
        tls.RequestStop();
    });
    std::vector<char> bytes;
    EXPECT_FALSE(tls.Receive(bytes, INFINITE));  // the server waits for a command
    const auto returned = Clock::now();
    stopper.join();
    // A stop ends the wait with ECANCELED, which tells it apart from a timeout or a close.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - requested.get_future().get()).count(), 100);
}

TEST_F(TlsAgainstProftpd, CopiesShareTheSessionAndTheLastOneEndsIt)
{
    CSslSocket tls;
    ASSERT_TRUE(ImplicitConnection(tls, {nullptr, [](const SCertificateQuestion&) { return ETrustAnswer::AcceptOnce; },
                                         TString()}));
    plib::CByteDataSplitter lines('\n');
    ASSERT_EQ(ReadReply(tls, lines).substr(0, 4), "220 ");
    {
        // The copy uses the same session: what it sends and reads continues the same encrypted
        // stream. Its destruction must not end the session, which the SYST exchange after the
        // block shows.
        CSslSocket copy(tls);
        ASSERT_TRUE(copy.Send(std::string("NOOP\r\n")));
        // The copy reads through the outer splitter; ReadReply consumes the whole reply, so
        // nothing is left over for the next read.
        EXPECT_EQ(ReadReply(copy, lines).substr(0, 4), "200 ");
    }
    ASSERT_TRUE(tls.Send(std::string("SYST\r\n")));
    EXPECT_EQ(ReadReply(tls, lines), "215 UNIX Type: L8\r\n");
    // Close ends the session for this socket: the handle goes, the protocol version reads empty
    // and sends fail.
    tls.Close();
    EXPECT_EQ(tls.GetHandle(), plib::INVALID_SOCKET);
    EXPECT_TRUE(tls.GetProtocolVersion().IsEmpty());
    EXPECT_FALSE(tls.Send(std::string("NOOP\r\n")));
}

// A server whose certificate comes from a CA the client trusts, issued for "localhost" only.
class TlsNameChecks : public testsupport::CProftpdFixture {
protected:
    // Replaces the fixture's server with one whose certificate comes from the test CA, issued only
    // for the DNS name localhost, so chain trust and name checks can be tested apart.
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.certificateFromTestCa = true;
        options.certificateCommonName = "localhost";
        options.certificateAltNames = {"DNS:localhost"};
        options.withSystemUser = false;
        StartServer(options);
    }

    bool Connect(CSslSocket& tls, const TString& name, SQuestionLog& questions)
    {
        CIpSocket plain;
        if (!plain.Connect(CInetAddress(L"127.0.0.1", Server().ImplicitFtpsPort())))
            return false;
        // The third trust field is a CA file; with it the chain verifies, and only a name problem
        // can remain to be asked about.
        tls.SetTrust({nullptr, questions.Callback(), TString(Server().CaCertificateFile().string())});
        tls.SetPeerName(name, Server().ImplicitFtpsPort());
        return tls.StartTls(plain);
    }
};

TEST_F(TlsNameChecks, CertificateForTheRightNameFromATrustedCaNeedsNoQuestion)
{
    SQuestionLog questions;
    CSslSocket tls;
    // The name is matched case-insensitively: "LocalHost" matches "localhost" with no question.
    ASSERT_TRUE(Connect(tls, L"LocalHost", questions)) << tls.GetTlsError().ToUtf8();
    EXPECT_TRUE(questions.asked.empty());
}

TEST_F(TlsNameChecks, CertificateForAnotherHostNameIsRefused)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"127.0.0.1", "the certificate is not issued for this server's name"},
        {L"ftp.example.org", "the certificate is not issued for this server's name"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(TString(name).ToUtf8());
        SQuestionLog questions;
        CSslSocket tls;
        EXPECT_FALSE(Connect(tls, name, questions));
        ASSERT_EQ(questions.asked.size(), 1u);
        EXPECT_TRUE(HasReason(questions.asked[0], reason));
        // The CA is trusted, so the name mismatch must be the only reason given.
        EXPECT_EQ(questions.asked[0].reasons.size(), 1u) << "a name that does not match is the only problem";
        EXPECT_NE(tls.GetTlsError().ToUtf8().find(reason), std::string::npos) << tls.GetTlsError().ToUtf8();
    }
}

// The common verification errors read in our words (keys of the translation tables); the others in
// the TLS library's.
TEST(CertificateProblems, CommonErrorsHaveOurWordsAndTheRestTheLibrarys)
{
    // Each verification error with its expected text: most map to our phrase constants, and the
    // last two to the library's own error strings.
    const struct {
        int error;
        const wchar_t* reason;
    } cases[] = {
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, plib::kCertificateSelfSigned},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, plib::kCertificateChainSelfSigned},
        {X509_V_ERR_CERT_HAS_EXPIRED, plib::kCertificateExpired},
        {X509_V_ERR_CERT_NOT_YET_VALID, plib::kCertificateNotYetValid},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, plib::kCertificateIssuerUnknown},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, plib::kCertificateIssuerUnknown},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, plib::kCertificateIssuerUnknown},
        {X509_V_ERR_CERT_UNTRUSTED, plib::kCertificateIssuerUntrusted},
        {X509_V_ERR_CERT_REJECTED, plib::kCertificateIssuerUntrusted},
        {X509_V_ERR_INVALID_CA, plib::kCertificateIssuerUntrusted},
        {X509_V_ERR_HOSTNAME_MISMATCH, plib::kCertificateNameMismatch},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, plib::kCertificateNameMismatch},
        {X509_V_ERR_CERT_REVOKED, L"certificate revoked"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, L"certificate signature failure"},
    };
    const std::vector<TString>& ours = plib::CertificateProblemPhrases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(plib::CertificateProblemText(c.error), TString(c.reason));
        // A reason counts as ours exactly when it differs from the library's string for that
        // error. So our phrases never equal the library's wording, and the errors left unmapped
        // return the library's text unchanged.
        const bool own = std::find(ours.begin(), ours.end(), TString(c.reason)) != ours.end();
        EXPECT_EQ(own, TString(c.reason) != TString(X509_verify_cert_error_string(c.error)))
            << "our words are our phrases; the library's text is not";
    }
}

TEST(TlsHandshake, SilentPeerTimesOutOrStopsAtOnce)
{
    CIpSocket listener;
    // Port 0 lets the system choose a free port, read back through GetLocalAddress.
    ASSERT_TRUE(listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    const int port = listener.GetLocalAddress().GetPort();

    CIpSocket plain;
    ASSERT_TRUE(plain.Connect(CInetAddress(L"127.0.0.1", port)));
    // Accepted but never written to, so the client's handshake waits forever for the server's
    // answer.
    CIpSocket silent = listener.Accept();
    CSslSocket tls;
    tls.SetHandshakeTimeout(300);
    auto start = Clock::now();
    EXPECT_FALSE(tls.StartTls(plain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
    // A 10 ms allowance under 300 for timer granularity; the upper bound catches a wait far longer
    // than the timeout.
    EXPECT_GE(ElapsedMs(start), 290);
    EXPECT_LT(ElapsedMs(start), 2000);
    // A timed-out handshake leaves the connection with the plain socket.
    EXPECT_NE(plain.GetHandle(), plib::INVALID_SOCKET);

    CIpSocket second;
    ASSERT_TRUE(second.Connect(CInetAddress(L"127.0.0.1", port)));
    CIpSocket silent2 = listener.Accept();
    CSslSocket stopped;
    // With no timeout, only the stop request can end this handshake.
    stopped.SetHandshakeTimeout(INFINITE);
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the call never blocked";
        // The stop is requested on the plain socket being upgraded, not on the TLS socket, and the
        // handshake on its handle still ends with ECANCELED.
        second.RequestStop();
    });
    start = Clock::now();
    EXPECT_FALSE(stopped.StartTls(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECANCELED));
    EXPECT_LT(ElapsedMs(start), 1000);
    stopper.join();
}

TEST(TlsLibrary, ThreadExitCleanUpIsRegisteredOnce)
{
    CSslSocket first;
    CSslSocket second;
    // Two sockets have been made, yet exactly one hook is stored under "SSL_SOCKET".
    auto* hooks = plib::GetThreadExitHooks();
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(hooks->Hooks.count("SSL_SOCKET"), 1u);
    auto hook = hooks->Hooks.find("SSL_SOCKET");
    ASSERT_NE(hook, hooks->Hooks.end());
    ASSERT_TRUE(static_cast<bool>(hook->second));
    // A thread that used the library runs the clean-up when it ends; its sockets still close cleanly.
    std::thread user([&] {
        CSslSocket inThread;
        // The hook runs on a thread that made a socket, before that socket's destructor runs; the
        // sanitized build would flag a destruction that depends on state the clean-up released.
        hook->second();
    });
    user.join();
}

// A one-connection TLS server of our own (a self-signed certificate on 127.0.0.1), to watch how the
// client ends its session. `Serve` runs `session` on the server's thread with the accepted session
// (null when the handshake failed) and its socket; `Connect` gives a client session to it.
class COneConnectionTlsServer {
public:
    COneConnectionTlsServer()
    {
        std::string output;
        EXPECT_EQ(testsupport::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                           "-keyout", Key(), "-out", Certificate()},
                                          &output),
                  0)
            << output;
        // Port 0: the system picks the port, which Connect later reads from the listener.
        EXPECT_TRUE(m_Listener.Listen(CInetAddress(L"127.0.0.1", 0), 0));
    }
    ~COneConnectionTlsServer()
    {
        // A std::thread destroyed while joinable calls std::terminate; the check also skips the
        // join when Join already ran or Serve was never called.
        if (m_Thread.joinable())
            m_Thread.join();
    }

    // The server thread accepts one connection, makes a fresh server context from the files, and
    // runs the handshake. It then hands `session` the SSL, or null when the handshake failed, and
    // frees the SSL and context once `session` returns; `session` must not keep them.
    void Serve(std::function<void(SSL*, CIpSocket&)> session)
    {
        m_Thread = std::thread([this, session = std::move(session)] {
            CIpSocket accepted = m_Listener.Accept();
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx, Certificate().c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, Key().c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, accepted.GetHandle());
            // SSL_accept blocks until the client's StartTls has done its part, so Connect must run
            // on another thread than this one.
            session(SSL_accept(ssl) == 1 ? ssl : nullptr, accepted);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        });
    }
    // Only valid after Serve; tests call it to be sure the server side has finished and closed
    // before they go on.
    void Join() { m_Thread.join(); }

    // The client accepts any certificate once. The plain socket is a local whose handle StartTls
    // takes over; failures are reported through EXPECT, so callers check HasFailure.
    std::unique_ptr<CSslSocket> Connect() const
    {
        CIpSocket plain;
        EXPECT_TRUE(plain.Connect(CInetAddress(L"127.0.0.1", m_Listener.GetLocalAddress().GetPort())));
        auto tls = std::make_unique<CSslSocket>();
        tls->SetTrust({nullptr, [](const SCertificateQuestion&) { return ETrustAnswer::AcceptOnce; }, TString()});
        EXPECT_TRUE(tls->StartTls(plain)) << tls->GetTlsError().ToUtf8();
        return tls;
    }

private:
    std::string Key() const { return (m_Dir.Path() / "key.pem").string(); }
    std::string Certificate() const { return (m_Dir.Path() / "cert.pem").string(); }

    // Declared first, so the directory outlives the listener and thread destroyed before it.
    testsupport::CTempDir m_Dir{"corvane-tlsserver"};
    CIpSocket m_Listener;
    std::thread m_Thread;
};

TEST(TlsSessionEnd, LastCopyEndsTheSessionWithACloseNotification)
{
    COneConnectionTlsServer server;
    std::promise<int> firstRead;      // what the server read before the client closed
    std::promise<int> endOfSession;   // SSL_get_error of the read that saw the end
    server.Serve([&](SSL* ssl, CIpSocket&) {
        char buffer[64];
        // The first read should get the 5 bytes the client sends; with no session it reports -1.
        int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : -1;
        firstRead.set_value(n);
        n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : 1;
        // A positive read means the client sent more data instead of ending, and is reported as
        // -1. Otherwise SSL_get_error gives SSL_ERROR_ZERO_RETURN only when a close notification
        // arrived.
        endOfSession.set_value(n > 0 ? -1 : SSL_get_error(ssl, n));
    });
    {
        std::unique_ptr<CSslSocket> tls = server.Connect();
        // Connect reports through EXPECT, so a failed handshake has to stop the test here.
        ASSERT_FALSE(HasFailure());
        {
            CSslSocket copy(*tls);  // a copy going away leaves the session standing
        }
        ASSERT_TRUE(tls->Send(std::string("hello")));
        auto read = firstRead.get_future();
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(read.get(), 5);
        // Destroying the last owner of the session must send the close notification the server's
        // second read waits for.
        tls.reset();
    }
    auto end = endOfSession.get_future();
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(end.get(), SSL_ERROR_ZERO_RETURN) << "the session ended without a close notification";
}

// A server that has gone while the client still holds the session: every send and the close
// notification of the session's end fail like any send to a gone peer, however the server went.
// The test process keeps SIGPIPE's default action, so a write(2) underneath would end it here.
TEST(TlsSessionEnd, SendsAndTheEndAfterTheServerHasGoneRaiseNoSignal)
{
    const struct {
        const char* name;
        // SO_LINGER with a zero timeout makes close send a reset instead of an orderly FIN.
        bool reset;          // gone at once with a reset, else an orderly close
        bool closeNotify;    // the orderly close sends its close notification first
    } cases[] = {
        {"reset", true, false},
        {"closed after its close notification", false, true},
        {"closed without a close notification", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        COneConnectionTlsServer server;
        server.Serve([&c](SSL* ssl, CIpSocket& accepted) {
            char buffer[64];
            if (ssl)
                (void)SSL_read(ssl, buffer, sizeof buffer);
            if (ssl && c.closeNotify)
                (void)SSL_shutdown(ssl);
            // Released so the server can close the descriptor itself, with the linger option when
            // it is set, and the CIpSocket does not close it a second time.
            const int fd = accepted.ReleaseHandle();
            if (c.reset) {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(fd);
        });
        std::unique_ptr<CSslSocket> tls = server.Connect();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(tls->Send(std::string("hello")));
        // After the join the server has closed, so the client faces a peer that is already gone.
        server.Join();
        // Read until the end shows (the session tickets of TLS 1.3 may come first).
        std::vector<char> bytes;
        // Up to 100 reads drain what the server sent before going; the loop stops at the first
        // failed Receive.
        for (int reads = 0; reads < 100 && tls->Receive(bytes, 5000); ++reads) {
        }
        // The loop must have ended on the close or reset, not on a 5000 ms timeout.
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ETIMEDOUT)) << "the server's end never arrived";

        // A send finds the connection shut (the first ones after an orderly close may still be taken
        // by the system, which the server's side answers with a reset); so does every send after it.
        const auto until = std::chrono::steady_clock::now() + 5s;
        bool shut = false;
        while (!shut && std::chrono::steady_clock::now() < until) {
            shut = !tls->Send(std::string("NOOP\r\n"));
            if (!shut)
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(shut) << "every send was taken after the server had gone";
        // Once shut, three more sends must each fail and set an error, with no signal ending the
        // process.
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_FALSE(tls->Send(std::string("NOOP\r\n"))) << "send " << attempt;
            EXPECT_NE(GetLastError(), ERROR_SUCCESS) << "send " << attempt;
        }
        // Destruction tries to write the close notification to the gone peer; this too must fail
        // quietly rather than raise SIGPIPE.
        tls.reset();  // the session's end writes its close notification
    }
}
