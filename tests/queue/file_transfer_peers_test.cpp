// corvane-test: serial
// Transfer jobs against real servers: moved downloads whose session process is killed in the middle,
// moved uploads, the SFTP replace of a target whose ends match, and the scheduler's limits over many
// jobs from two saved servers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "queue/file_transfer.h"
#include "job_test_support.h"
#include "../transfer/ftp_test_support.h"
#include "support/test_data.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CTransferOptionsScope;
using jobtest::CWindowRecorder;

void KillSessions(pid_t server)
{
    for (pid_t p : jobtest::Descendants(server)) ::kill(p, SIGKILL);
}

// Waits until the job has moved `bytes` bytes; false when it ended or the time ran out first.
bool WaitForBytes(const std::shared_ptr<CFileTransfer>& job, std::uint64_t bytes)
{
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (job->GetBytesTransferred() >= bytes) return true;
        if (job->GetStatus().result.code != Ftp::kInProgress) return false;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Pauses the running download (as its removal from the window does) once `bytes` have arrived and
// checks that its run ends short of `total` (a transfer that went on would end with the whole file)
// and that the local file grows no more once the run has ended.
void ExpectPauseStopsTheBytes(const std::shared_ptr<CFileTransfer>& job, const std::filesystem::path& target,
                              std::uint64_t bytes, std::uint64_t total)
{
    ASSERT_TRUE(WaitForBytes(job, bytes)) << job->GetStatus().GetText(true).ToUtf8();
    job->Pause(false, false);
    EXPECT_FALSE(job->IsRunning());
    ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); })) << "the run went on after the pause";
    std::error_code error;
    const auto atTheEnd = std::filesystem::file_size(target, error);
    EXPECT_LT(atTheEnd, total) << "the transfer went on to the end of the file";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::filesystem::file_size(target, error), atTheEnd) << "the file grew after the run had ended";
}

// Clients as the factory makes them, with a short pause after a failed reconnection; each client's
// log lines go to `log` where one is given.
TransferClientFactory QuickReconnects(const std::string& knownHosts = {},
                                      std::shared_ptr<ftptest::CLogCollector> log = nullptr)
{
    return [knownHosts, log](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        if (log) client->GetLogger()->SetWriter(log);
        return client;
    };
}

// Resumes a stopped job (as "Resume" and the scheduler do) and waits for its run to end.
::testing::AssertionResult ResumeToTheEnd(const std::shared_ptr<CFileTransfer>& job)
{
    job->Pause(true, false);
    job->Start();
    return jobtest::WaitForEnd(job, 60s);
}


// ---- ProFTPD, each transfer held to about 20 MB/s so that a kill lands in the middle ----

class JobsAgainstProftpd : public testsupport::CProftpdFixture
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR,STOR 20000"};
        StartServer(options);
    }

protected:
    CRegisteredFtpServer Record(const std::string& name = "proftpd") const { return testsupport::ProftpdRecord(Server(), name); }

    testsupport::CTempDir dir{"corvane-jobs"};
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
};

TEST_F(JobsAgainstProftpd, AMovedDownloadCutByAKilledSessionResumesAndOnlyThenDeletesItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 3);
    const auto source = Server().PutFile("moved/big.bin", content);
    std::filesystem::create_directory(dir.Path() / "down");
    const auto target = dir.Path() / "down" / "big.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/moved/big.bin", target.string(), true, window, content.size());
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.ftLastWriteTime = TimeTToFileTime(1600000000);  // as the listing gave it
    job->SetSourceEntry(entry);

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024)) << job->GetStatus().GetText(true).ToUtf8();
    KillSessions(Server().Pid());
    EXPECT_TRUE(std::filesystem::exists(source));
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
    EXPECT_FALSE(std::filesystem::exists(source));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
}

TEST_F(JobsAgainstProftpd, AMovedDownloadWhoseRepeatFailsKeepsItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 4);
    const auto source = Server().PutFile("moved/locked.bin", content);
    const auto target = dir.Path() / "locked.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/moved/locked.bin", target.string(), true, window, content.size());

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024));
    std::filesystem::permissions(source, std::filesystem::perms::none);
    KillSessions(Server().Pid());
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_FALSE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_FALSE(job->IsComplete());
    EXPECT_FALSE(job->IsRunning()) << "a failed job gives its connection and its slot back";
}

TEST_F(JobsAgainstProftpd, AMovedDownloadWhoseSessionIsKilledAtEveryRepeatFailsWithinTheBudgetAndKeepsItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 10);
    const auto source = Server().PutFile("moved/doomed.bin", content);
    const auto target = dir.Path() / "doomed.bin";
    CRegisteredFtpServer record = Record();
    record.Timeout = 2;
    auto job = jobtest::MakeFileJob(record, false, "/moved/doomed.bin", target.string(), true, window, content.size());
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.ftLastWriteTime = TimeTToFileTime(1600000000);
    job->SetSourceEntry(entry);

    // Every repeat is killed once its transfer has moved the local file on, for as long as the job runs.
    std::atomic<bool> ended{false};
    std::atomic<int> kills{0};
    std::thread killer([&] {
        std::uintmax_t killedAt = 0;
        while (!ended) {
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(target, error);
            if (!error && size > killedAt) {
                KillSessions(Server().Pid());
                killedAt = size;
                ++kills;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    job->Start();
    // Five runs, each ended within the 2 s reply time-out, with the pauses between them.
    const bool endedInTime = jobtest::WaitForEnd(job, 40s);
    const auto took = std::chrono::steady_clock::now() - start;
    ended = true;
    killer.join();
    ASSERT_TRUE(endedInTime) << job->GetStatus().GetText(true).ToUtf8();
    EXPECT_LT(took, 30s);
    EXPECT_GE(kills.load(), 5) << "every repeat met a kill";

    const auto status = job->GetStatus();
    EXPECT_FALSE(status.IsNotFailed()) << status.GetText(true).ToUtf8();
    EXPECT_FALSE(status.result.text.IsEmpty()) << "the failure carries its reason";
    EXPECT_FALSE(job->IsComplete());
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_TRUE(testsupport::ReadWholeFile(source) == content) << "the source was touched";
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        EXPECT_NE(info.st_mtim.tv_sec, 1600000000) << "a cut copy carries the server's date";
    }
    job->Pause(false, false);
}

TEST_F(JobsAgainstProftpd, APausedDownloadStopsItsBytesShortOfTheEnd)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(100 * 1024 * 1024, 8);
    Server().PutFile("paused.bin", content);
    const auto target = dir.Path() / "paused.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/paused.bin", target.string(), false, window, content.size());
    job->Start();
    ExpectPauseStopsTheBytes(job, target, 5 * 1024 * 1024, content.size());
}

TEST_F(JobsAgainstProftpd, AMovedUploadUnlinksTheLocalSourceAndNotTheServersFileAtThatPath)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(1024 * 1024, 5);
    const auto local = dir.WriteFile("up/file.bin", content);
    // A file on the server at the very path of the local source.
    const auto decoy = Server().PutFile(local.relative_path(), "the server's own file");
    auto job = jobtest::MakeFileJob(Record(), true, local.string(), "/uploaded/file.bin", true, window, content.size());

    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(Server().RootDir() / "uploaded" / "file.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(testsupport::ReadWholeFile(decoy), "the server's own file");
}

// ---- ProFTPD, transfers held to 512 KB/s: the scheduler's limits over two saved servers ----

class SchedulingAgainstProftpd : public JobsAgainstProftpd
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR 512"};
        StartServer(options);
    }
};

TEST_F(SchedulingAgainstProftpd, TwelveDownloadsFromTwoSavedServersRunWithinBothLimits)
{
    CFactoryScope factory(QuickReconnects());
    CTransferOptionsScope limits(5, 3);
    const CRegisteredFtpServer servers[] = {Record("first"), Record("second")};
    std::vector<std::string> contents;
    std::vector<std::shared_ptr<CFileTransfer>> jobs;
    std::filesystem::create_directory(dir.Path() / "sched");
    for (int i = 0; i < 12; ++i) {
        contents.push_back(testsupport::PatternBytes(1024 * 1024, 100 + i));
        const std::string name = "sched/" + std::to_string(i) + ".bin";
        Server().PutFile(name, contents.back());
        jobs.push_back(jobtest::MakeFileJob(servers[i % 2], false, "/" + name, (dir.Path() / name).string(), false, window,
                                            contents.back().size()));
        CTransferLimiter::Instance().RegisterTransfer(jobs.back());
    }
    CTransferLimiter::Instance().ScheduleTransfers();

    std::size_t worstTotal = 0, worstPerServer = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        std::map<std::wstring, std::size_t> running;
        std::size_t total = 0, complete = 0;
        for (const auto& job : jobs) {
            if (job->IsRunning()) {
                ++running[std::wstring(job->GetServer().Name.c_str())];
                ++total;
            }
            complete += job->IsComplete() ? 1 : 0;
        }
        worstTotal = std::max(worstTotal, total);
        for (const auto& [name, count] : running) worstPerServer = std::max(worstPerServer, count);
        if (complete == jobs.size()) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(worstTotal, 5u);
    EXPECT_LE(worstPerServer, 3u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(jobs[i]->IsComplete()) << jobs[i]->GetStatus().GetText(true).ToUtf8();
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "sched" / (std::to_string(i) + ".bin")) == contents[i]);
    }
    // A job reads as complete once its client is gone; it gives its slot back right after.
    EXPECT_TRUE(jobtest::WaitUntil([] { return CTransferLimiter::Instance().GetRunningCount() == 0; }))
        << CTransferLimiter::Instance().GetRunningCount() << " slots still taken";
}

// ---- OpenSSH sshd: the session's sshd killed, and the replace of a target whose ends match ----

class JobsAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }

    CRegisteredFtpServer Record() const { return testsupport::SshdRecord(Server()); }

    testsupport::CTempDir dir{"corvane-jobs"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
};

TEST_F(JobsAgainstSshd, AMovedDownloadCutByAKilledSessionResumesAndOnlyThenDeletesItsSource)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 6);
    const auto source = Server().PutFile("moved.bin", content);
    const auto target = dir.Path() / "moved.bin";
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), true, window, content.size());

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024)) << job->GetStatus().GetText(true).ToUtf8();
    KillSessions(Server().Pid());
    const bool cutInTheMiddle = job->GetStatus().result.code == Ftp::kInProgress;
    EXPECT_TRUE(std::filesystem::exists(source));
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(cutInTheMiddle) << "the transfer ended before the kill";
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
    EXPECT_FALSE(std::filesystem::exists(source));
}

// A transfer the server refuses shows the reason once, in the job's result and in the status line:
// the server's own message is added to our words for its status only when it says more than they do.
TEST_F(JobsAgainstSshd, ARefusalShowsItsReasonOnce)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = "refused bytes";
    Server().PutFile("unreadable.bin", content);
    Server().PutFile("readonly/kept.bin", content);
    ASSERT_EQ(::chmod((Server().HomeDir() / "unreadable.bin").c_str(), 0000), 0);
    ASSERT_EQ(::chmod((Server().HomeDir() / "readonly").c_str(), 0555), 0);
    const auto local = dir.Path() / "local.bin";
    ASSERT_TRUE(testsupport::WriteWholeFile(local, content));
    struct Case {
        const char* name;
        bool upload;
        std::string source;
        std::string target;
        const char* result;   // the job's result text
    };
    const Case cases[] = {
        {"a download of a file the user may not read", false, (Server().HomeDir() / "unreadable.bin").string(),
         (dir.Path() / "unreadable.bin").string(), "Permission denied."},
        {"a download of a file that is not there", false, (Server().HomeDir() / "missing.bin").string(),
         (dir.Path() / "missing.bin").string(), "No such file."},
        {"an upload into a folder the user may not write", true, local.string(),
         (Server().HomeDir() / "readonly" / "new.bin").string(), "Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseWindow = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(Record(), c.upload, c.source, c.target, false, caseWindow, content.size());
        job->Start();
        const std::string line = "Transfer of " + c.source + " : ";
        ASSERT_TRUE(caseWindow->WaitForMessage(line, 30s)) << jobtest::DescribeStatus(job->GetStatus());
        for (const std::string& message : caseWindow->Messages()) {
            if (message.rfind(line, 0) == 0) {
                EXPECT_EQ(message, line + plib::TString::FromUtf8(c.result).ToLower().ToUtf8());
            }
        }
        ASSERT_TRUE(jobtest::WaitForEnd(job, 30s));
        EXPECT_EQ(job->GetStatus().result.GetText(true).ToUtf8(), c.result);
    }
    ::chmod((Server().HomeDir() / "readonly").c_str(), 0755);
    EXPECT_FALSE(std::filesystem::exists(Server().HomeDir() / "readonly" / "new.bin"));
}

TEST_F(JobsAgainstSshd, APausedDownloadStopsItsBytesShortOfTheEnd)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(400 * 1024 * 1024, 9);
    const auto source = Server().PutFile("paused.bin", content);
    const auto target = dir.Path() / "paused.bin";
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
    job->Start();
    ExpectPauseStopsTheBytes(job, target, 1024 * 1024, content.size());
}

// A download paused and resumed in one run of the program is proven as one run would be: the part
// before the pause is this job's own. A part that nothing checked (the file was there before, or it
// changed between the runs) leaves the copy "Received, not proven", and its tool tip and the
// connection log say which part.
TEST_F(JobsAgainstSshd, APausedAndResumedDownloadIsProvenAndAnUncheckedPartSaysWhy)
{
    const std::string content = testsupport::PatternBytes(3 * 1024 * 1024, 12);
    const auto source = Server().PutFile("resumed.bin", content);
    const struct {
        const char* name;
        bool partBefore;       // the first MiB lies in the local file before the job starts
        bool changedBetween;   // the local part changes (same length) between the pause and the resume
        bool proven;
    } cases[] = {
        {"paused and resumed", false, false, true},
        {"a part that was there before", true, false, false},
        {"the part changed between the runs", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ftptest::CLogCollector>();
        CFactoryScope factory(QuickReconnects(knownHosts, log));
        const auto target = dir.Path() / (std::string(c.name) + ".bin");
        if (c.partBefore) std::ofstream(target, std::ios::binary) << content.substr(0, 1024 * 1024);
        auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
        {
            // Held to 1 MB/s until the pause, so that it lands in the middle.
            CTransferOptionsScope slow(10, 10, 1024 * 1024);
            job->Start();
            ASSERT_TRUE(WaitForBytes(job, (c.partBefore ? 1024 * 1024 : 0) + 256 * 1024))
                << job->GetStatus().GetText(true).ToUtf8();
            job->Pause(false, false);
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); }));
        }
        std::error_code error;
        const auto part = std::filesystem::file_size(target, error);
        ASSERT_FALSE(error);
        ASSERT_LT(part, content.size()) << "the pause came after the end";
        if (c.changedBetween) {
            // Other bytes in the middle of the part, its length as it was.
            std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(part / 2));
            file.write("changed", 7);
        }
        ASSERT_TRUE(ResumeToTheEnd(job));
        const CFileTransfer::CTransferStatus status = job->GetStatus();
        ASSERT_TRUE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
        if (!c.changedBetween) {
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
        }
        if (c.proven) {
            EXPECT_FALSE(status.IsNotProven()) << jobtest::DescribeStatus(status);
            EXPECT_EQ(status.GetText(false).ToUtf8(), "Complete");
            continue;
        }
        EXPECT_EQ(status.GetText(false).ToUtf8(), "Received, not proven");
        const std::string why = "Received, but not proven: the first ";
        const std::string detail = status.GetText(true).ToUtf8();
        EXPECT_EQ(detail.rfind(why, 0), 0u) << detail;
        EXPECT_NE(detail.find("bytes were in the local file before this transfer, and nothing checked them against "
                              "the server's file"),
                  std::string::npos)
            << detail;
        EXPECT_TRUE(log->Contains(why)) << "the connection log does not say why";
        if (c.changedBetween) {
            EXPECT_TRUE(log->Contains("changed since an earlier run of this transfer"));
        }
    }
}

TEST_F(JobsAgainstSshd, AReplacedShorterTargetWhoseEndsMatchEndsAsTheSource)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(4 * 1024 * 1024, 7);
    const auto source = Server().PutFile("replace.bin", content);
    // An older, shorter file: its first and last 1000 bytes are the source's, the middle is not.
    std::string old = content.substr(0, 2 * 1024 * 1024);
    for (std::size_t i = 1000; i + 1000 < old.size(); ++i) old[i] = static_cast<char>(~old[i]);
    const auto target = dir.WriteFile("replace.bin", old);
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
    job->SetReplaceTarget(true);

    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the old file was continued";
}

}  // namespace
