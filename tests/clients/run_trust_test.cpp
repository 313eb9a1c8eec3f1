// corvane-test: serial tsan
// Trust answers for the run against one ProFTPD (its self-signed certificate on the explicit and the
// implicit FTPS port, its SFTP host key): a certificate or host key accepted once is not asked about
// again by a second connection of the process; a different certificate is asked about, a different
// host key is refused without a question; a question the user answers after the connect time-out
// does not end the connection, and a stop during the question ends Connect at once.
#include "transfer/clients/sftp_client.h"
#include "transfer/ftps_client.h"

#include "sshlib/ssh_known_hosts.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// Answers the trust questions of both kinds after `delay`, and keeps what it was asked. With `hold`
// set, an answer waits until Release.
class CQuestionHandler : public Ftp::IClientHandler {
public:
    explicit CQuestionHandler(plib::ETrustAnswer answer, std::chrono::milliseconds delay = {})
        : m_answer(answer), m_delay(delay)
    {
    }

    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            certificates.push_back(question);
        }
        return Answer();
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString&, int, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            hostKeys.push_back(algorithm.ToUtf8() + " " + fingerprint.ToUtf8());
        }
        return Answer();
    }

    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = false;
        m_released.notify_all();
    }
    // Waits until a question has come (true) or `limit` passed.
    bool WaitForQuestion(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_asked.wait_for(lock, limit, [this] { return !certificates.empty() || !hostKeys.empty(); });
    }
    std::size_t HostKeyQuestions()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return hostKeys.size();
    }
    std::size_t CertificateQuestions()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return certificates.size();
    }

    std::vector<plib::SCertificateQuestion> certificates;
    std::vector<std::string> hostKeys;  // "algorithm fingerprint"

private:
    plib::ETrustAnswer Answer()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_asked.notify_all();
        m_released.wait(lock, [this] { return !m_held; });
        lock.unlock();
        std::this_thread::sleep_for(m_delay);
        return m_answer;
    }

    plib::ETrustAnswer m_answer;
    std::chrono::milliseconds m_delay;
    std::mutex m_lock;
    std::condition_variable m_asked;
    std::condition_variable m_released;
    bool m_held = false;
};

class RunTrust : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        // Every case starts as a fresh run would.
        plib::CRunTrustedCertificates::ForProcess().Clear();
        SSH::RunTrustedHostKeys::ForProcess().Clear();
    }

    std::shared_ptr<Ftp::CFtpsClient> Ftps(bool implicit, const std::shared_ptr<CQuestionHandler>& handler)
    {
        auto client = std::make_shared<Ftp::CFtpsClient>();
        client->SetImplicitTls(implicit);
        client->SetTrustStore(m_store);
        client->SetHandler(handler);
        return client;
    }
    Ftp::ErrorCode ConnectFtps(Ftp::CFtpsClient& client, bool implicit)
    {
        const int port = implicit ? Server().ImplicitFtpsPort() : Server().FtpPort();
        return client.Connect(plib::CInetAddress(L"127.0.0.1", port), W(Server().Alice().name), W(Server().Alice().password));
    }

    std::unique_ptr<Ftp::CSftpClient> Sftp(const std::shared_ptr<CQuestionHandler>& handler)
    {
        auto client = std::make_unique<Ftp::CSftpClient>();
        client->SetKnownHostsPath(W((m_dir.Path() / "known_hosts").string()));
        client->SetHandler(handler);
        return client;
    }
    Ftp::ErrorCode ConnectSftp(Ftp::CSftpClient& client)
    {
        return client.Connect(plib::CInetAddress(L"127.0.0.1", Server().SftpPort()), W(Server().Alice().name),
                              W(Server().Alice().password));
    }

    testsupport::CTempDir m_dir{"corvane-run-trust"};
    std::shared_ptr<plib::CCertificateTrustStore> m_store =
        std::make_shared<plib::CCertificateTrustStore>(W((m_dir.Path() / "TrustedCertificates.txt").string()));
};

TEST_F(RunTrust, CertificateAcceptedOnceIsNotAskedAgainAndADifferentOneIsAsked)
{
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit TLS" : "explicit TLS");
        auto handler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptOnce);
        auto first = Ftps(implicit, handler);
        auto second = Ftps(implicit, handler);
        Ftp::ErrorCode one = ConnectFtps(*first, implicit);
        ASSERT_EQ(one.code, 0) << one.GetText().ToUtf8();
        Ftp::ErrorCode two = ConnectFtps(*second, implicit);
        ASSERT_EQ(two.code, 0) << two.GetText().ToUtf8();
        ASSERT_EQ(handler->CertificateQuestions(), 1u);
        EXPECT_EQ(handler->certificates[0].fingerprint.ToUtf8(), Server().CertificateSha256());
        // "Once" pins nothing: a new process asks again.
        EXPECT_TRUE(m_store->Find(L"127.0.0.1", implicit ? Server().ImplicitFtpsPort() : Server().FtpPort()).IsEmpty());
    }

    // Another certificate accepted for the server earlier in the run: this one is asked about as changed.
    plib::CRunTrustedCertificates::ForProcess().Clear();
    plib::CRunTrustedCertificates::ForProcess().Add(L"127.0.0.1", Server().ImplicitFtpsPort(), L"00:11:22:33");
    auto handler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::Refuse);
    auto client = Ftps(true, handler);
    Ftp::ErrorCode refused = ConnectFtps(*client, true);
    EXPECT_NE(refused.code, 0);
    ASSERT_EQ(handler->CertificateQuestions(), 1u);
    EXPECT_TRUE(handler->certificates[0].changed);
}

TEST_F(RunTrust, HostKeyAcceptedOnceIsNotAskedAgainAndADifferentOneIsRefused)
{
    auto handler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptOnce);
    auto first = Sftp(handler);
    auto second = Sftp(handler);
    Ftp::ErrorCode one = ConnectSftp(*first);
    ASSERT_EQ(one.code, 0) << one.GetText().ToUtf8() << "\n" << Server().LogTail();
    Ftp::ErrorCode two = ConnectSftp(*second);
    ASSERT_EQ(two.code, 0) << two.GetText().ToUtf8();
    ASSERT_EQ(handler->HostKeyQuestions(), 1u);
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(second->ListFiles(L"/", entries).code, 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "known_hosts"));

    // Another key of that algorithm accepted earlier in the run: refused, without a question, and
    // not as a lost connection (a reconnection must not try again).
    const std::string shown = handler->hostKeys[0];
    const std::string algorithm = shown.substr(0, shown.find(' '));
    SSH::RunTrustedHostKeys::ForProcess().Clear();
    SSH::RunTrustedHostKeys::ForProcess().Add("127.0.0.1", Server().SftpPort(), algorithm, "SHA256:another");
    auto asked = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptAndRemember);
    auto third = Sftp(asked);
    Ftp::ErrorCode changed = ConnectSftp(*third);
    EXPECT_EQ(changed.code, Ftp::kError) << changed.GetText().ToUtf8();
    EXPECT_NE(changed.GetText().ToUtf8().find("host key has changed"), std::string::npos) << changed.GetText().ToUtf8();
    EXPECT_EQ(asked->HostKeyQuestions(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "known_hosts"));
}

// "Always" for a host key that the known-hosts file cannot keep (here its folder is missing): the
// connection goes on with the key trusted for the run, and the program's own log says why the key
// is not stored, also where the connection's log has no window yet. Before, nothing said so.
TEST_F(RunTrust, AnAlwaysTheStoreCannotKeepIsLoggedWhereTheLogIsRead)
{
    const std::filesystem::path store = m_dir.Path() / "missing" / "known_hosts";
    auto handler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptAndRemember);
    auto client = std::make_unique<Ftp::CSftpClient>();
    client->SetKnownHostsPath(W(store.string()));
    client->SetHandler(handler);
    testsupport::CLogCapture log;
    Ftp::ErrorCode connected = ConnectSftp(*client);
    ASSERT_EQ(connected.code, 0) << connected.GetText().ToUtf8();
    EXPECT_EQ(handler->HostKeyQuestions(), 1u);
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_TRUE(log.Contains("The known-hosts file " + store.string() + " could not be written ([2] No such file or directory)", 4))
        << log.Dump();
}

// The user takes longer than the connect time-out to answer: the connection still succeeds, asked once.
TEST_F(RunTrust, AnswerAfterTheConnectTimeOutStillConnects)
{
    const auto late = std::chrono::milliseconds(3000);   // the time-out (1 s) plus 2 s

    auto sftpHandler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptOnce, late);
    auto sftp = Sftp(sftpHandler);
    sftp->SetConnectTimeout(1000);
    const auto started = Clock::now();
    Ftp::ErrorCode r = ConnectSftp(*sftp);
    EXPECT_EQ(r.code, 0) << r.GetText().ToUtf8();
    EXPECT_GE(Clock::now() - started, late);
    EXPECT_EQ(sftpHandler->HostKeyQuestions(), 1u);

    auto ftpsHandler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptOnce, late);
    auto ftps = Ftps(true, ftpsHandler);
    ftps->SetReplyTimeout(1000);   // the TLS handshake's limit too
    r = ConnectFtps(*ftps, true);
    EXPECT_EQ(r.code, 0) << r.GetText().ToUtf8();
    EXPECT_EQ(ftpsHandler->CertificateQuestions(), 1u);
}

// A stop while the host key question waits for the user ends Connect at once with 5; the client
// (and the question, answered later) go away cleanly.
TEST_F(RunTrust, StopDuringTheHostKeyQuestionEndsConnectAtOnce)
{
    auto handler = std::make_shared<CQuestionHandler>(plib::ETrustAnswer::AcceptOnce);
    handler->Hold();
    auto client = Sftp(handler);
    client->SetConnectTimeout(1000);
    Ftp::ErrorCode result;
    Clock::time_point ended;
    std::thread connecting([&] {
        result = ConnectSftp(*client);
        ended = Clock::now();
    });
    ASSERT_TRUE(handler->WaitForQuestion(std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));   // past the connect time-out
    const auto stopped = Clock::now();
    client->AbortOperation();
    connecting.join();
    EXPECT_EQ(result.code, Ftp::kCancelled) << result.GetText().ToUtf8();
    EXPECT_LT(ended - stopped, std::chrono::seconds(1));
    handler->Release();
    client.reset();   // waits for the session that the answer ends
    EXPECT_EQ(handler->HostKeyQuestions(), 1u);
}

} // namespace
