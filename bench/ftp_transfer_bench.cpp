// FTP transfer benchmark, run on demand: starts a throw-away ProFTPD on 127.0.0.1 and, round by
// round, downloads and uploads one file with the engine and with curl, checks every copy (size and
// SHA-256) and prints the medians of the rounds and their ratio for each direction, the CPU seconds of
// each client, and the engine's peak resident memory growth during a transfer (transfers are
// streamed, so it stays flat whatever the size).
//
//   corvane_bench_ftp_transfer [SIZE_MB] [--rounds N] [--direction down|up|both] [--serve]
//                                                       (default 1024 MB, 5 rounds, both directions)
//
//       serve  only starts the server with the file as "served.bin", prints the URL and waits for
//              stdin to close, for profiling a client (corvane-probe, curl) under other tools
//
// The engine goes through the client path of the transfer queue: the wrapped client that the
// client factory makes for a saved server (passive, MODE S), with the transfer options' send-buffer
// size (TransferOptions, its default unless "TransferOptions.xml" in the data folder says otherwise)
// on uploads.
//
// What is timed. Transfer only: from the first data to the end, the command exchanges before it left
// out on both sides: for the engine from its first progress report with bytes done to the return of
// the Download/Upload call (which waits for the server's final reply); for curl its own time_total -
// time_starttransfer (-w). Whole run: the engine's Connect plus the transfer
// (a new connection every round), curl's whole process. CPU: the engine's during the transfer call,
// curl's whole process. Every target is deleted before each transfer, so that no transfer resumes or
// skips an earlier copy. The engine and curl take turns going first in each direction.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "base/socket.h"
#include "bench/bench_support.h"
#include "platform/broken_pipe.h"
#include "support/peers.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

struct STimes {
    std::vector<double> transfer;
    std::vector<double> whole;
    std::vector<double> cpu;
};

struct SCurlRun {
    bool ok = false;
    double seconds = 0;          // the whole process
    double transferSeconds = 0;  // curl's own: time_total - time_starttransfer
    double cpuSeconds = 0;
};

SCurlRun RunCurl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"curl", "-s", "-S", "--ftp-pasv", "-w", "\ntimes %{time_starttransfer} %{time_total}\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SCurlRun run;
    std::string output;
    const double cpu = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    run.ok = testsupport::RunProgram(argv, &output) == 0;
    run.seconds = Seconds(start);
    run.cpuSeconds = CpuSeconds(RUSAGE_CHILDREN) - cpu;
    double starttransfer = 0, total = 0;
    const size_t at = output.rfind("times ");
    run.ok = run.ok && at != std::string::npos && std::sscanf(output.c_str() + at, "times %lf %lf", &starttransfer, &total) == 2;
    run.transferSeconds = total - starttransfer;
    return run;
}

// Notes when the first data of a transfer moved (the first progress report with bytes done).
class CFirstDataHandler : public Ftp::IClientHandler
{
public:
    void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t bytesDone,
                    std::uint64_t) override
    {
        if (result.code == Ftp::kInProgress && bytesDone > 0 && !firstData)
            firstData = std::chrono::steady_clock::now();
    }
    std::optional<std::chrono::steady_clock::time_point> firstData;
};

// "median (min..max)" of the rates of the rounds.
std::string Rates(double megabytes, const std::vector<double>& seconds)
{
    const auto [fastest, slowest] = std::minmax_element(seconds.begin(), seconds.end());
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f (%5.1f..%5.1f)", megabytes / Median(seconds), megabytes / *slowest, megabytes / *fastest);
    return text;
}

void PrintDirection(const char* direction, double megabytes, const STimes& engine, const STimes& curl)
{
    std::printf("%-9s engine %s  curl %s  engine/curl %.2f | whole run: engine %s  curl %s  engine/curl %.2f | CPU s: "
                "engine %.2f  curl %.2f\n",
                direction, Rates(megabytes, engine.transfer).c_str(), Rates(megabytes, curl.transfer).c_str(),
                Median(curl.transfer) / Median(engine.transfer), Rates(megabytes, engine.whole).c_str(),
                Rates(megabytes, curl.whole).c_str(), Median(curl.whole) / Median(engine.whole), Median(engine.cpu),
                Median(curl.cpu));
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    long sizeMb = 1024;
    int rounds = 5;
    bool serveOnly = false;
    bool down = true;
    bool up = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--serve")
            serveOnly = true;
        else if (arg == "--direction" && i + 1 < argc
                 && (std::string(argv[i + 1]) == "down" || std::string(argv[i + 1]) == "up" || std::string(argv[i + 1]) == "both")) {
            const std::string direction = argv[++i];
            down = direction != "up";
            up = direction != "down";
        }
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::atol(arg.c_str()) > 0)
            sizeMb = std::atol(arg.c_str());
        else {
            std::fprintf(stderr, "usage: %s [SIZE_MB (1024)] [--rounds N (5)] [--direction down|up|both] [--serve]\n", argv[0]);
            return 2;
        }
    }
    testsupport::CProftpdServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "ProFTPD did not start: %s\n", server.Error().c_str());
        return 1;
    }
    testsupport::CTempDir local("corvane-ftp-bench");
    const fs::path source = local.Path() / "source.bin";
    if (!WriteRandomFile(source, sizeMb)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    const std::uintmax_t size = fs::file_size(source);
    const std::string sha256 = FileSha256(source);
    const fs::path served = server.RootDir() / "served.bin";
    fs::copy_file(source, served);
    fs::permissions(served, fs::perms::all);
    const fs::path upTarget = server.RootDir() / "up.bin";
    const fs::path downTarget = local.Path() / "down.bin";
    const double megabytes = static_cast<double>(sizeMb);
    if (serveOnly) {
        std::printf("ftp://alice@127.0.0.1:%d/served.bin (password secret1), a copy at %s; server root %s\n"
                    "close stdin to stop\n",
                    server.FtpPort(), source.c_str(), server.RootDir().c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }

    // The transfer queue's client for a saved server, and its send-buffer size for uploads.
    CRegisteredFtpServer record;
    record.Name = L"bench";
    record.Address = plib::TString(L"127.0.0.1:") + plib::TString::FromInt64(server.FtpPort());
    record.Type = Ftp::PlainFtpText();
    record.DataConnectionMode = Ftp::PassiveModeText();
    record.UserName = L"alice";
    record.Password = L"secret1";
    if (plib::PathExists(GetTransferOptionsPath()))
        LoadTransferOptions();
    const std::uint32_t sendBufferSize = ReadTransferOptions().SendBufferSize;

    bool good = true;
    STimes engineDown, engineUp, curlDown, curlUp;
    std::vector<double> engineConnects;
    long peakGrowthKb = 0;
    const std::string url = "ftp://alice:secret1@127.0.0.1:" + std::to_string(server.FtpPort()) + "/";
    for (int round = 0; round < rounds; ++round) {
        std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(record);
        auto handler = std::make_shared<CFirstDataHandler>();
        client->SetHandler(handler);
        client->SetSendBufferSize(static_cast<int>(std::min<std::uint32_t>(sendBufferSize, INT_MAX)));
        auto t = std::chrono::steady_clock::now();
        if (!Ftp::IsErrorCodeSuccess(client->Connect(plib::ParseInetAddress(record.Address, 21), record.UserName, record.Password))) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        const double connect = Seconds(t);
        engineConnects.push_back(connect);
        // One engine transfer: target deleted first, then timed on the clock and in CPU seconds.
        const auto engineTransfer = [&](const char* what, STimes& times, const fs::path& target, auto call) {
            RemoveFile(target);
            CPeakResidentGrowth resident;
            resident.Start();
            handler->firstData.reset();
            const double cpu = CpuSeconds(RUSAGE_SELF);
            const auto start = std::chrono::steady_clock::now();
            const Ftp::ErrorCode result = call();
            const auto end = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(end - start).count();
            times.cpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu);
            peakGrowthKb = std::max(peakGrowthKb, resident.GrowthKb());
            times.transfer.push_back(std::chrono::duration<double>(end - handler->firstData.value_or(start)).count());
            times.whole.push_back(connect + seconds);
            if (!Ftp::IsErrorCodeSuccess(result)) {
                std::fprintf(stderr, "%s failed: %d %s\n", what, result.code, result.text.ToUtf8().c_str());
                good = false;
            }
            good = CheckCopy(what, target, size, sha256) && good;
        };
        const auto curlTransfer = [&](const char* what, STimes& times, const fs::path& target, const std::vector<std::string>& arguments) {
            RemoveFile(target);
            const SCurlRun run = RunCurl(arguments);
            times.transfer.push_back(run.transferSeconds);
            times.whole.push_back(run.seconds);
            times.cpu.push_back(run.cpuSeconds);
            if (!run.ok) {
                std::fprintf(stderr, "%s failed\n", what);
                good = false;
            }
            good = CheckCopy(what, target, size, sha256) && good;
        };
        // The two clients of one direction run back to back, and which goes first alternates from
        // round to round, so that neither always meets the page cache's write-back of the other's copy.
        const auto pair = [&](auto engine, auto curl) {
            if (round % 2 == 0) {
                engine();
                curl();
            } else {
                curl();
                engine();
            }
        };
        if (down) {
            pair([&] {
                engineTransfer("engine download", engineDown, downTarget,
                               [&] { return client->Download(plib::TString::FromUtf8(downTarget.string()), L"/served.bin"); });
            }, [&] { curlTransfer("curl download", curlDown, downTarget, {"-o", downTarget.string(), url + "served.bin"}); });
        }
        if (up) {
            pair([&] {
                engineTransfer("engine upload", engineUp, upTarget,
                               [&] { return client->Upload(plib::TString::FromUtf8(source.string()), L"/up.bin", 0); });
            }, [&] { curlTransfer("curl upload", curlUp, upTarget, {"-T", source.string(), url + "up.bin"}); });
        }
        client.reset();
    }

    std::printf("file: %ld MB of random bytes, passive, MODE S, loopback ProFTPD, %d rounds; engine: the factory's client, "
                "upload send-buffer size %u (transfer option; set on the socket only above the system's own %d)\n",
                sizeMb, rounds, sendBufferSize, plib::TcpSendBufferCeiling());
    std::printf("engine connect, median: %.3f s\n", Median(engineConnects));
    std::printf("transfer only, MB/s median (min..max)\n");
    if (down)
        PrintDirection("download", megabytes, engineDown, curlDown);
    if (up)
        PrintDirection("upload", megabytes, engineUp, curlUp);
    std::printf("engine peak resident growth during one transfer (largest of the rounds): %ld kB\n", peakGrowthKb);
    std::printf("every copy checked (size and SHA-256): %s\n", good ? "all good" : "FAILURES (figures are not valid)");
    return good ? 0 : 1;
}
