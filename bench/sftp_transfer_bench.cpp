// SFTP transfer benchmark: a 1 GB upload and download against OpenSSH's sftp-server over pipes,
// measuring throughput and the process's resident memory while the data streams.
// Usage: corvane_bench_sftp_transfer [size in MB, default 1024] [folder, default $TMPDIR or /tmp]
#include "platform/broken_pipe.h"
#include "sftp/sftp_pipe_session.h"
#include "sftp/sftp_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A manager that prints the engine's log lines to stderr and sets `negotiated` once the version is
// agreed; main waits on that event before it starts any transfer.
class BenchManager : public SFTP::SftpcManager3 {
public:
    explicit BenchManager(SFTP::ISftpChannel& channel) : SftpcManager3(channel, 4) {}
    ~BenchManager() override { MarkClosed(); }
    void Log(const SFTP::ucs2string& text, int) override { std::fprintf(stderr, "%s\n", SFTP::Narrow(text).c_str()); }
    SFTP::Event negotiated;

protected:
    void OnVersionNegotiated() override { negotiated.Set(); }
};

// Reads the VmRSS line of /proc/self/status, which is in kB; strtol skips the spaces after the
// 6-character "VmRSS:" prefix. Returns -1 when no such line is found.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Samples the resident size at every progress report.
class MeasuringTransfer : public SFTP::TransferInterface {
public:
    // Only every 64th report reads /proc. The sample at report 64 becomes the after-warm-up base,
    // so the printed growth is peak minus that base.
    bool OnProgress(const ProgressInfo& info) override {
        // Sampling every report would cost more than the transfer itself.
        if (++reports % 64 == 0) {
            long rss = ResidentKb();
            if (rss > peakKb)
                peakKb = rss;
            // A transfer with fewer than 64 reports never samples, so both the base and the peak
            // print as 0.
            if (reports == 64)
                afterWarmUpKb = rss;
        }
        // Run compares the last reported position with the file size to decide whether the
        // transfer completed.
        position = info.position;
        return true;
    }
    // Every failure is printed with its stage, but only a fatal one makes Run report failure.
    bool OnFailed(const FailureInfo& info) override {
        if (info.fatal)
            failed = true;
        std::fprintf(stderr, "failure at stage %d: %s\n", info.stage, SFTP::Narrow(info.message).c_str());
        return true;
    }
    long peakKb = 0;
    long afterWarmUpKb = 0;
    long reports = 0;
    uint64_t position = 0;
    bool failed = false;
};

// Times one transfer on the steady clock and prints its rate in MB of 1048576 bytes; for example,
// 1024 MB in 8 s prints 128.0 MB/s.
bool Run(const char* what, SFTP::TransferParam param, SFTP::SftpcManager3& manager, uint64_t size) {
    MeasuringTransfer measure;
    long before = ResidentKb();
    auto start = std::chrono::steady_clock::now();
    SFTP::SftpcManager3::Transfer(param, measure, manager);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-8s %6.1f MB in %6.2f s = %7.1f MB/s; %ld reports; RSS before %ld KB, after warm-up %ld KB, peak %ld KB (%+ld KB)\n",
                what, size / 1048576.0, seconds, size / 1048576.0 / seconds, measure.reports, before, measure.afterWarmUpKb,
                measure.peakKb, measure.peakKb - measure.afterWarmUpKb);
    return !measure.failed && measure.position == size;
}

} // namespace

int main(int argc, char** argv) {
    IgnoreBrokenPipeSignal();
    uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
    std::filesystem::path dir = base / ("corvane-sftp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // 1024 MB gives 1073741824 bytes.
    const uint64_t size = megabytes * 1048576;
    std::string source = (dir / "source.bin").string();
    {
        // A generated source: a sparse file reads as zeros without taking disk space.
        int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // ftruncate extends the empty file to `size` as a hole, so nothing is written to disk.
        if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
            std::perror("source");
            return 2;
        }
        ::close(fd);
    }

    SFTP::PipeProcessOptions options;
    // -e sends sftp-server's log to stderr and -l sets its level; it runs inside `dir`, next to
    // the source.
    options.argv = {"/usr/lib/openssh/sftp-server", "-e", "-l", "QUIET"};
    options.workingDirectory = dir.string();
    auto session = SFTP::PipeSession::Spawn(options);
    BenchManager manager(*session);
    session->Start(manager);
    // The run continues only if `negotiated` fires first; if the session ends first, the server
    // did not start.
    if (SFTP::Event::WaitAny(manager.negotiated, session->GetEndedEvent()) != 0) {
        std::fprintf(stderr, "sftp-server did not start\n");
        return 2;
    }
    std::string remote = (dir / "remote.bin").string();
    std::string back = (dir / "back.bin").string();
    // Flag 1 uploads `source` to `remote`; the download (flag 0) then copies that same `remote`
    // into `back`.
    bool ok = Run("upload", SFTP::TransferParam(1, ::AnsiToUcs2(source), ::AnsiToUcs2(remote)), manager, size);
    // Run is evaluated before `&& ok`, so the download still runs after a failed upload.
    ok = Run("download", SFTP::TransferParam(0, ::AnsiToUcs2(back), ::AnsiToUcs2(remote)), manager, size) && ok;
    session->Stop();
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
