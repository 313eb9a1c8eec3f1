// Transfer scheduler benchmark, run on demand.
//
//   corvane_bench_transfer_scheduler [--throttle MINUTES] [--loopback SIZE_MB]
//
// Always: (1) 50,000 queued jobs of one server (limits 5 and 3) run through to the end, one pass per
// finished batch, as the jobs' own ends run them: the time to register them and the median pass;
// (2) one pass over 100,000 queued jobs of which none can start (every server at its limit), the
// median of 1,000 passes. Stand-in jobs only: this measures the scheduler, not transfers.
// With --throttle: three real downloads from a throw-away ProFTPD, each held by the server to 2 MB/s,
// under a SpeedLimit of 512 KB/s; the benchmark writes the summed speed into the scheduler once a
// second, as the transfers window does, and prints the summed average over minutes 1 to MINUTES
// (6 gives the figure for minutes 1-6).
// With --loopback: one unthrottled download of SIZE_MB from ProFTPD on loopback; prints the highest
// speed the job's meter showed (a meter that resets above 100 MiB/s would show 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "queue/file_transfer.h"
#include "queue/transfer_limiter.h"
#include "platform/broken_pipe.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

using namespace bench;
using namespace std::chrono_literals;

namespace {

class CStandIn : public IScheduledTransfer
{
public:
    CStandIn(CTransferLimiter& limiter, plib::TString server) : m_Limiter(limiter), m_Server(std::move(server)) {}
    plib::TString GetServerKey() const override { return m_Server; }
    bool CanStart() const override { return !m_Started; }
    void Start() override
    {
        m_Started = true;
        m_Limiter.ClientAttached(m_Server);
    }
    void End() { m_Limiter.ClientReleased(m_Server); }
    bool Started() const { return m_Started; }

private:
    CTransferLimiter& m_Limiter;
    plib::TString m_Server;
    bool m_Started = false;
};

void SetLimits(std::uint32_t total, std::uint32_t perServer, std::uint32_t speed = 0xFFFFFFFFu)
{
    TransferOptions options = ReadTransferOptions();
    options.SimultaneousTransferLimit = total;
    options.SimultaneousTransferLimitPerServer = perServer;
    options.SpeedLimit = speed;
    WriteTransferOptions(options);
}

void QueueOfOneServer()
{
    SetLimits(5, 3);
    CTransferLimiter limiter;
    std::vector<std::shared_ptr<CStandIn>> jobs;
    for (int i = 0; i < 50000; ++i) jobs.push_back(std::make_shared<CStandIn>(limiter, L"one server"));
    auto start = std::chrono::steady_clock::now();
    for (const auto& job : jobs) limiter.RegisterTransfer(job);
    const double registering = Seconds(start);
    std::vector<double> passes;
    std::size_t next = 0;
    start = std::chrono::steady_clock::now();
    while (next < jobs.size()) {
        const auto pass = std::chrono::steady_clock::now();
        limiter.ScheduleTransfers();
        passes.push_back(Seconds(pass));
        for (; next < jobs.size() && jobs[next]->Started(); ++next) jobs[next]->End();
    }
    std::printf("50,000 jobs of one server: registered in %.3f s; %zu passes in %.3f s, median pass %.2f us\n", registering,
                passes.size(), Seconds(start), Median(passes) * 1e6);
}

void PassWithNothingToStart()
{
    // Free slots remain, but both servers are at their limit: the pass has to look and find nothing.
    SetLimits(10, 3);
    CTransferLimiter limiter;
    std::vector<std::shared_ptr<CStandIn>> jobs;
    for (int i = 0; i < 100000; ++i) {
        jobs.push_back(std::make_shared<CStandIn>(limiter, plib::TString(L"server ") + plib::TString(std::to_wstring(i % 2))));
        limiter.RegisterTransfer(jobs.back());
    }
    limiter.ScheduleTransfers();  // three of each server start
    std::vector<double> passes;
    for (int i = 0; i < 1000; ++i) {
        const auto pass = std::chrono::steady_clock::now();
        limiter.ScheduleTransfers();
        passes.push_back(Seconds(pass));
    }
    std::printf("100,000 queued jobs, none startable: median pass %.2f us (running %d)\n", Median(passes) * 1e6,
                limiter.GetRunningCount());
}

CRegisteredFtpServer Record(const testsupport::CProftpdServer& server)
{
    CRegisteredFtpServer record = testsupport::ProftpdRecord(server, "bench");
    record.Timeout = 10;
    return record;
}

std::shared_ptr<CFileTransfer> Download(const CRegisteredFtpServer& record, const std::string& remote,
                                        const std::filesystem::path& local)
{
    auto job = CFileTransfer::CreateFileTransfer();
    job->SetServer(record);
    WIN32_FIND_DATAW entry;
    entry.cFileName = plib::TString::FromUtf8(remote).ToStdWString();
    job->SetSourceEntry(entry);
    job->SetTargetPath(plib::TString::FromUtf8(local.string()));
    return job;
}

int Throttled(int minutes)
{
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 2048"};
    testsupport::CProftpdServer server;
    if (!server.Start(options)) {
        std::fprintf(stderr, "ProFTPD: %s\n", server.Error().c_str());
        return 1;
    }
    testsupport::CTempDir dir("corvane-bench");
    SetLimits(5, 3, 512 * 1024);
    const long megabytes = 2 * 60 * (minutes + 1);  // more than 2 MB/s can move in the run
    std::vector<std::shared_ptr<CFileTransfer>> jobs;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "big" + std::to_string(i) + ".zip";
        if (!WriteRandomFile(server.RootDir() / name, megabytes)) return 1;
        std::filesystem::permissions(server.RootDir() / name, std::filesystem::perms::all);
        jobs.push_back(Download(Record(server), "/" + name, dir.Path() / name));
        jobs.back()->Start();
    }
    auto bytes = [&] {
        std::uint64_t sum = 0;
        for (const auto& job : jobs) sum += job->GetBytesTransferred();
        return sum;
    };
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t atOne = 0;
    for (int second = 1; second <= minutes * 60; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        double total = 0;
        for (const auto& job : jobs) total += job->GetSpeed();
        CTransferLimiter::Instance().SetTotalSpeed(static_cast<std::uint32_t>(total));
        if (second == 60) atOne = bytes();
        if (second % 30 == 0)
            std::printf("  %4d s: summed speed %.0f B/s, sleep %.0f ms\n", second, total, CTransferLimiter::Instance().GetThrottleSleep());
    }
    const std::uint64_t atEnd = bytes();
    if (minutes > 1)
        std::printf("three 2 MB/s downloads under 512 KB/s: average %.0f B/s over minutes 1-%d\n",
                    static_cast<double>(atEnd - atOne) / ((minutes - 1) * 60.0), minutes);
    for (const auto& job : jobs) job->Pause(false, false);
    return 0;
}

int Loopback(long megabytes)
{
    testsupport::CProftpdServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "ProFTPD: %s\n", server.Error().c_str());
        return 1;
    }
    testsupport::CTempDir dir("corvane-bench");
    SetLimits(5, 3);
    if (!WriteRandomFile(server.RootDir() / "loop.zip", megabytes)) return 1;
    std::filesystem::permissions(server.RootDir() / "loop.zip", std::filesystem::perms::all);
    auto job = Download(Record(server), "/loop.zip", dir.Path() / "loop.zip");
    const auto start = std::chrono::steady_clock::now();
    job->Start();
    double highest = 0;
    while (job->GetStatus().result.code == Ftp::kInProgress) {
        highest = std::max(highest, job->GetSpeed());
        std::this_thread::sleep_for(50ms);
    }
    std::printf("loopback download of %ld MB: %.2f s, result %d, highest meter speed %.1f MiB/s\n", megabytes, Seconds(start),
                job->GetStatus().result.code, highest / 1048576.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    int minutes = 0;
    long loopback = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--throttle") == 0) minutes = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--loopback") == 0) loopback = std::atol(argv[++i]);
    }
    QueueOfOneServer();
    PassWithNothingToStart();
    int status = 0;
    if (loopback > 0) status |= Loopback(loopback);
    if (minutes > 0) status |= Throttled(minutes);
    return status;
}
