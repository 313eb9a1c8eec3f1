// corvane-test: serial
// A queue whose server is away for a while: connections refused while the server is down count
// against the reconnection budget, each followed by the client's pause, so that the queue goes on once
// the server is back and only an outage longer than the budget ends its jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "queue/transfer_limiter.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/test_data.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_ex.h"

namespace {

using namespace std::chrono_literals;

struct SOutage {
    const char* name;
    bool serverComesBack;  // the port accepts once every started job has been refused
    int budget;
    bool complete;         // every job ends complete; otherwise with "Connection lost"
};

const SOutage kOutages[] = {
    {"the server comes back within the budget", true, 5, true},
    {"the server stays away longer than the budget", false, 2, false},
};

// Four downloads (two at a time) from `record`, whose port refuses (a relay in front of the server
// that does not listen yet) until every started job's client has met a refusal and is reconnecting;
// then, where the row says so, the relay listens.
void RunOutage(const SOutage& outage, CRegisteredFtpServer record, int serverPort,
               const std::function<void(int relayPort)>& prepare, const std::function<std::pair<std::string, std::string>(int)>& putFile,
               const std::string& knownHosts, const std::filesystem::path& folder)
{
    SCOPED_TRACE(outage.name);
    testsupport::CTcpRelay relay(serverPort, false);
    ASSERT_NE(relay.Port(), 0);
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay.Port()));
    prepare(relay.Port());
    std::mutex lock;
    std::vector<std::shared_ptr<Ftp::CClientEx>> clients;
    jobtest::CFactoryScope factory([&](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectBudget(outage.budget);
        client->SetReconnectPause(300);
        std::lock_guard<std::mutex> guard(lock);
        clients.push_back(client);
        return client;
    });
    jobtest::CTransferOptionsScope limits(2, 2);
    auto window = std::make_shared<jobtest::CWindowRecorder>();
    std::vector<std::shared_ptr<CFileTransfer>> jobs;
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
        const auto [remote, bytes] = putFile(i);
        contents.push_back(bytes);
        const std::filesystem::path target = folder / (std::string(outage.serverComesBack ? "back-" : "away-") + std::to_string(i));
        jobs.push_back(jobtest::MakeFileJob(record, false, remote, target.string(), false,
                                            window, contents.back().size()));
        CTransferLimiter::Instance().RegisterTransfer(jobs.back());
    }
    CTransferLimiter::Instance().ScheduleTransfers();
    // Every client started so far has been refused and is reconnecting - or a job has already ended.
    auto refusedOrEnded = [&] {
        for (const auto& job : jobs)
            if (job->GetStatus().state == CFileTransfer::CTransferStatus::kActive &&
                job->GetStatus().result.code != Ftp::kInProgress)
                return true;
        std::lock_guard<std::mutex> guard(lock);
        if (clients.size() < 2) return false;
        for (const auto& client : clients)
            if (client->GetReconnectionCount() == 0) return false;
        return true;
    };
    ASSERT_TRUE(jobtest::WaitUntil(refusedOrEnded, 60s));
    if (outage.serverComesBack) relay.Listen();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(jobtest::WaitForEnd(jobs[i], 90s));
        const CFileTransfer::CTransferStatus status = jobs[i]->GetStatus();
        if (outage.complete) {
            EXPECT_TRUE(jobs[i]->IsComplete()) << jobtest::DescribeStatus(status);
            EXPECT_TRUE(testsupport::ReadWholeFile(jobs[i]->GetTargetPath().ToUtf8()) == contents[i]);
        } else {
            EXPECT_EQ(status.result.code, Ftp::kConnectionLost) << jobtest::DescribeStatus(status);
            EXPECT_NE(status.result.GetText(true).ToUtf8().find("refused"), std::string::npos)
                << "the last refusal's reason is shown: " << jobtest::DescribeStatus(status);
            EXPECT_FALSE(std::filesystem::exists(jobs[i]->GetTargetPath().ToUtf8()));
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& client : clients)
            EXPECT_LE(client->GetReconnectionCount(), static_cast<unsigned>(2 * outage.budget))
                << "refusals are counted against the budget";
    }
    EXPECT_TRUE(jobtest::WaitUntil([] { return CTransferLimiter::Instance().GetRunningCount() == 0; }));
}

class OutageAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    testsupport::CTempDir dir{"corvane-outage"};
};

TEST_F(OutageAgainstProftpd, RefusedConnectionsCountAgainstTheBudgetSoTheQueueOutlastsAShortOutage)
{
    for (const SOutage& outage : kOutages) {
        RunOutage(
            outage, testsupport::ProftpdRecord(Server()), Server().FtpPort(), [](int) {},
            [&](int i) {
                const std::string bytes = testsupport::PatternBytes(100000 + i, 7 + i);
                Server().PutFile("outage-" + std::to_string(i) + ".bin", bytes);
                return std::make_pair("/outage-" + std::to_string(i) + ".bin", bytes);
            },
            std::string(), dir.Path());
    }
}

class OutageAgainstSshd : public testsupport::CSshdFixture
{
protected:
    testsupport::CTempDir dir{"corvane-outage"};
};

TEST_F(OutageAgainstSshd, RefusedConnectionsCountAgainstTheBudgetSoTheQueueOutlastsAShortOutage)
{
    const std::string knownHosts = (dir.Path() / "known_hosts").string();
    for (const SOutage& outage : kOutages) {
        RunOutage(
            outage, testsupport::SshdRecord(Server()), Server().Port(),
            [&](int relayPort) { testsupport::WriteKnownHosts(Server(), knownHosts, relayPort); },
            [&](int i) {
                const std::string bytes = testsupport::PatternBytes(100000 + i, 7 + i);
                const std::filesystem::path remote = Server().PutFile("outage-" + std::to_string(i) + ".bin", bytes);
                return std::make_pair(remote.string(), bytes);
            },
            knownHosts, dir.Path());
    }
}

}  // namespace
