// corvane-test: serial
// Transfer jobs whose source changes while it is copied, against real servers: the job's transfer goes
// through a relay that holds the server's bytes part-way, and the source is changed while they are
// held. An SFTP download whose data ends before the size the server gave when it opened the file is
// not complete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

TransferClientFactory ClientsWithKnownHosts(const std::string& knownHosts)
{
    return [knownHosts](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        return client;
    };
}

// A job of `record` through a relay in front of `port` (`atRelay` hears the relay's port before the
// job starts): the relay holds the server's bytes once `heldAfter` of them went through, `whileHeld`
// runs while they wait, and the job runs to its end.
struct SHeldRun {
    std::shared_ptr<CFileTransfer> job;
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
    bool held = false;  // the relay held the server's bytes before the job ended
};

SHeldRun RunThroughHeldRelay(CRegisteredFtpServer record, int port, const std::function<void(int)>& atRelay,
                             std::size_t heldAfter, bool upload, const std::string& source, const std::string& target,
                             bool move, std::uint64_t size, const std::function<void()>& whileHeld)
{
    SHeldRun run;
    testsupport::CTcpRelay relay(port);
    EXPECT_NE(relay.Port(), 0);
    atRelay(relay.Port());
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay.Port()));
    record.Timeout = 120;  // the held bytes wait for the relay, not for the time-out
    relay.HoldAfter(heldAfter);
    run.job = jobtest::MakeFileJob(record, upload, source, target, move, run.window, size);
    run.job->Start();
    run.held = jobtest::WaitUntil([&] { return relay.IsHolding() || !run.job->IsRunning(); }, 60s) && relay.IsHolding();
    if (run.held) whileHeld();
    relay.Release();
    EXPECT_TRUE(jobtest::WaitForEnd(run.job, 120s));
    return run;
}

class ChangedSourceAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void WriteKnownHosts(int port) { testsupport::WriteKnownHosts(Server(), knownHosts, port); }

    testsupport::CTempDir dir{"corvane-changed"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

// The file is cut to 1 MiB while 2 MiB of its 8 MiB have come (and the reads then under way are
// answered from the old file): more than the file now holds and less than its size at OPEN arrive.
// The job fails with what arrived against that size, copy and move alike, and a move keeps the file.
TEST_F(ChangedSourceAgainstSshd, ADownloadCutShortOfItsSizeAtOpenFailsAndAMoveKeepsItsSource)
{
    const std::size_t size = 8 << 20, cut = 1 << 20;
    const std::string content = testsupport::PatternBytes(size, 51);
    int index = 0;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string name = "cut-" + std::to_string(index++) + ".bin";
        const std::filesystem::path remote = Server().PutFile(name, content);
        const std::filesystem::path local = dir.Path() / name;
        const SHeldRun run = RunThroughHeldRelay(
            testsupport::SshdRecord(Server()), Server().Port(), [&](int port) { WriteKnownHosts(port); }, 2 << 20, false,
            remote.string(), local.string(), move, size, [&] { std::filesystem::resize_file(remote, cut); });
        ASSERT_TRUE(run.held) << "the relay never held the server's bytes";
        const auto status = run.job->GetStatus();
        const std::uint64_t arrived = std::filesystem::file_size(local);
        EXPECT_GT(arrived, cut);
        EXPECT_LT(arrived, size);
        EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.result.text.ToUtf8(), "The server sent " + std::to_string(arrived) + " of the " +
                                                   std::to_string(size) + " bytes of the file");
        EXPECT_FALSE(run.job->IsComplete());
        EXPECT_TRUE(std::filesystem::exists(remote)) << "the source was deleted";
        EXPECT_EQ(std::filesystem::file_size(remote), cut);
    }
}

}  // namespace
