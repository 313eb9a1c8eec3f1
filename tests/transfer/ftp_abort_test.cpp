// corvane-test: tsan
// Aborting FTP operations from another thread, against a ProFTPD that sends and takes file data
// slowly (TransferRate): a running download or upload, over passive and active data connections,
// on plain, explicit-TLS and implicit-TLS control connections, ends with 5 "Cancelled" within a
// second, a download keeps the part it received, and the client works again after it connects anew.
// Aborts while a TLS connection is being made (the control connection is replaced then) end cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/peers.h"
#include "support/temp_dir.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"

namespace {

using Clock = std::chrono::steady_clock;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

constexpr std::size_t kFileSize = 4 * 1024 * 1024;  // 20 s at the server's rate: never done before the abort
constexpr std::uint64_t kUnderWay = 64 * 1024;      // the abort comes once this much has gone through

// Trusts the test certificate once and tells how far the running transfer has come.
class CAbortHandler : public Ftp::IClientHandler {
public:
    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion&) override
    {
        return plib::ETrustAnswer::AcceptOnce;
    }
    void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t done,
                    std::uint64_t) override
    {
        if (result.code == Ftp::kInProgress && done != ~std::uint64_t(0)) progress = done;
    }
    std::atomic<std::uint64_t> progress{0};
};

enum class ETls { Plain, Explicit, Implicit };

class FtpAbort : public testsupport::CProftpdFixture {
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        const std::string rate = "TransferRate RETR,STOR,APPE 200";   // kB/s
        options.serverLines.push_back(rate);
        options.implicitLines.push_back(rate);
        StartServer(options);
    }

    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (m_Content.empty()) {
            std::mt19937_64 random(7);
            m_Content.resize(kFileSize);
            for (char& c : m_Content) c = static_cast<char>(random());
        }
    }

    std::shared_ptr<Ftp::CFtpClient> MakeClient(ETls tls, int dataMode)
    {
        std::shared_ptr<Ftp::CFtpClient> client;
        if (tls == ETls::Plain) {
            client = std::make_shared<Ftp::CFtpClient>();
        } else {
            auto ftps = std::make_shared<Ftp::CFtpsClient>();
            ftps->SetImplicitTls(tls == ETls::Implicit);
            ftps->SetTrustStore(std::make_shared<plib::CCertificateTrustStore>(W((m_Local.Path() / "trust.txt").string())));
            client = ftps;
        }
        client->SetReplyTimeout(5000);
        client->SetDataConnectionMode(dataMode);
        client->SetHandler(m_Handler);
        return client;
    }
    Ftp::ErrorCode Connect(Ftp::CFtpClient& client, ETls tls)
    {
        const int port = tls == ETls::Implicit ? Server().ImplicitFtpsPort() : Server().FtpPort();
        return client.Connect(plib::CInetAddress(L"127.0.0.1", port), W(Server().Alice().name), W(Server().Alice().password));
    }

    std::string m_Content;
    testsupport::CTempDir m_Local{"corvane-ftp-abort"};
    std::shared_ptr<CAbortHandler> m_Handler = std::make_shared<CAbortHandler>();
};

TEST_F(FtpAbort, RunningTransferEndsCancelledAtOnceKeepsThePartAndTheClientWorksAgain)
{
    Server().PutFile("served.bin", m_Content);
    m_Local.WriteFile("sent.bin", m_Content);
    struct Case {
        ETls tls;
        int dataMode;
        bool upload;
    };
    std::vector<Case> cases;
    for (ETls tls : {ETls::Plain, ETls::Explicit, ETls::Implicit})
        for (int mode : {Ftp::CFtpClient::DataPassive, Ftp::CFtpClient::DataActive})
            for (bool upload : {false, true}) cases.push_back({tls, mode, upload});

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("tls " + std::to_string(static_cast<int>(c.tls)) + (c.dataMode == Ftp::CFtpClient::DataActive ? " active" : " passive") +
                     (c.upload ? " upload" : " download"));
        const std::string name = "part" + std::to_string(index++) + ".bin";
        auto client = MakeClient(c.tls, c.dataMode);
        Ftp::ErrorCode connected = Connect(*client, c.tls);
        ASSERT_EQ(connected.code, 0) << connected.GetText().ToUtf8() << "\n" << Server().LogTail();

        m_Handler->progress = 0;
        Ftp::ErrorCode result;
        Clock::time_point ended;
        std::thread transfer([&] {
            if (c.upload)
                result = client->Upload(W((m_Local.Path() / "sent.bin").string()), W("/" + name), 0);
            else
                result = client->Download(W((m_Local.Path() / name).string()), L"/served.bin");
            ended = Clock::now();
        });
        const auto limit = Clock::now() + std::chrono::seconds(15);
        while (m_Handler->progress < kUnderWay && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t reached = m_Handler->progress;
        const auto aborted = Clock::now();
        client->AbortOperation();
        transfer.join();

        EXPECT_GE(reached, kUnderWay) << "the transfer did not get going";
        EXPECT_EQ(result.code, Ftp::kCancelled) << result.GetText().ToUtf8();
        EXPECT_LT(ended - aborted, std::chrono::seconds(1));
        if (c.upload) {
            EXPECT_TRUE(testsupport::ReadWholeFile(m_Local.Path() / "sent.bin") == m_Content);
        } else {
            // The part received so far stays, byte for byte the start of the file.
            const std::string part = testsupport::ReadWholeFile(m_Local.Path() / name);
            EXPECT_GE(part.size(), kUnderWay);
            EXPECT_LT(part.size(), m_Content.size());
            EXPECT_TRUE(m_Content.compare(0, part.size(), part) == 0);
        }

        // The stop ended the connection; connected anew, the same client lists the folder.
        Ftp::ErrorCode again = Connect(*client, c.tls);
        ASSERT_EQ(again.code, 0) << again.GetText().ToUtf8();
        std::vector<WIN32_FIND_DATAW> entries;
        Ftp::ErrorCode listed = client->ListFiles(L"/", entries);
        EXPECT_EQ(listed.code, 0) << listed.GetText().ToUtf8();
        EXPECT_FALSE(entries.empty());
    }
}

// Aborts at random moments of a TLS login, which replaces the control connection with the secure
// one: each Connect ends (succeeding or not) and the next one on the same client succeeds.
TEST_F(FtpAbort, AbortsDuringATlsLoginEndCleanly)
{
    std::mt19937 random(11);
    for (ETls tls : {ETls::Explicit, ETls::Implicit}) {
        auto client = MakeClient(tls, Ftp::CFtpClient::DataPassive);
        for (int round = 0; round < 8; ++round) {
            std::thread connecting([&] { Connect(*client, tls); });
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            client->AbortOperation();
            connecting.join();
        }
        Ftp::ErrorCode after = Connect(*client, tls);
        EXPECT_EQ(after.code, 0) << after.GetText().ToUtf8();
    }
}

} // namespace
