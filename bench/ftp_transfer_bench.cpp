// FTP transfer benchmark, run on demand: starts a throw-away ProFTPD on 127.0.0.1 and, in one run,
// downloads and uploads one file with the engine and with curl, then prints both throughputs and
// their ratio, and the engine's peak resident memory growth (transfers are streamed, so it stays
// flat whatever the size).
//
//   corvane_bench_ftp_transfer [SIZE_MB]      (default 256; 1024 for the memory check of a 1 GB file)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "support/peers.h"
#include "transfer/ftp_client.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long PeakKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const long sizeMb = argc > 1 ? std::atol(argv[1]) : 256;
    testsupport::CProftpdServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "ProFTPD did not start: %s\n", server.Error().c_str());
        return 1;
    }
    testsupport::CTempDir local("corvane-ftp-bench");
    const std::string source = (local.Path() / "source.bin").string();
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 random(42);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < sizeMb; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 8) *reinterpret_cast<std::uint64_t*>(&block[j]) = random();
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string served = "served.bin";
    std::filesystem::copy_file(source, server.RootDir() / served);
    std::filesystem::permissions(server.RootDir() / served, std::filesystem::perms::all);
    const double megabytes = static_cast<double>(sizeMb);

    auto client = std::make_shared<Ftp::CFtpClient>();
    client->SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
    client->SetSendBufferSize(1 << 20);
    if (client->Connect(plib::CInetAddress(L"127.0.0.1", server.FtpPort()), L"alice", L"secret1").code != 0) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    const long rssBefore = ResidentKb();
    auto t = std::chrono::steady_clock::now();
    Ftp::ErrorCode down = client->Download(plib::TString::FromUtf8((local.Path() / "engine-down.bin").string()), L"/served.bin");
    const double engineDown = megabytes / Seconds(t);
    std::filesystem::remove(local.Path() / "engine-down.bin");
    t = std::chrono::steady_clock::now();
    Ftp::ErrorCode up = client->Upload(plib::TString::FromUtf8(source), L"/engine-up.bin", 0);
    const double engineUp = megabytes / Seconds(t);
    const long peakGrowth = PeakKb() - rssBefore;
    if (down.code != 4 || up.code != 4) {
        std::fprintf(stderr, "engine transfer failed: %d %d\n", down.code, up.code);
        return 1;
    }

    const std::string url = "ftp://alice:secret1@127.0.0.1:" + std::to_string(server.FtpPort()) + "/";
    const std::string curlDownTarget = (local.Path() / "curl-down.bin").string();
    t = std::chrono::steady_clock::now();
    int curlDownStatus = testsupport::RunProgram({"curl", "-s", "-S", "--ftp-pasv", "-o", curlDownTarget, url + "served.bin"});
    const double curlDown = megabytes / Seconds(t);
    std::filesystem::remove(curlDownTarget);
    t = std::chrono::steady_clock::now();
    int curlUpStatus = testsupport::RunProgram({"curl", "-s", "-S", "--ftp-pasv", "-T", source, url + "curl-up.bin"});
    const double curlUp = megabytes / Seconds(t);
    if (curlDownStatus != 0 || curlUpStatus != 0) std::fprintf(stderr, "curl failed: %d %d\n", curlDownStatus, curlUpStatus);

    std::printf("file: %ld MB of random bytes, passive, MODE S, loopback ProFTPD\n", sizeMb);
    std::printf("download: engine %.1f MB/s, curl %.1f MB/s, engine/curl %.2f\n", engineDown, curlDown, engineDown / curlDown);
    std::printf("upload:   engine %.1f MB/s, curl %.1f MB/s, engine/curl %.2f\n", engineUp, curlUp, engineUp / curlUp);
    std::printf("engine peak resident growth during both transfers: %ld kB\n", peakGrowth);
    return 0;
}
