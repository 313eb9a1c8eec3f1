// SFTP against OpenSSH, run on demand. Starts throw-away servers on 127.0.0.1 and, round by round,
// downloads and uploads one file with the engine (Ftp::CSftpClient) and with OpenSSH's sftp program,
// checks every copy (size and SHA-256) and prints the medians of the rounds for each direction:
//
// - OpenSSH's sshd (internal-sftp) that allows exactly one cipher, one MAC, one key exchange and one
//   host key algorithm and no compression; OpenSSH's sftp is forced to the same.
// - ProFTPD's mod_sftp with the algorithms the engine negotiates there (aes256-cbc, hmac-sha1, zlib),
//   the only ones it allows; OpenSSH's sftp with the same cipher and MAC and compression on (-C).
//
// OpenSSH's sftp runs twice per round and direction: with as many requests of 32 KiB in flight as
// the engine keeps (three) and with its defaults. Its -R counts differently by direction: a download
// keeps -R READs at the server, an upload sends one WRITE more before it waits for the oldest one's
// status (-R 3 keeps four WRITEs in flight). So the pipeline is -R 3 -B 32768 down and -R 2 -B 32768
// up; a run with -vvv before the rounds counts the requests in flight in OpenSSH's debug log and
// stops the benchmark when either direction is not the engine's.
//
//   corvane_bench_sftp_vs_openssh [SIZE_MB] [--rounds N] [--server sshd|proftpd|both] [--engine-only]
//                                 [--direction down|up|both] [--cipher NAME] [--mac NAME]
//       SIZE_MB   default 256
//       rounds    default 5; medians are printed, with the spread of the rounds
//       server    default both
//       engine-only  skips OpenSSH's sftp (for profiling the engine alone)
//       direction default both
//       cipher, mac  for sshd: default aes128-cbc and hmac-sha1, the pair both sides know without
//                 compression (ours with OpenSSH 9: aes128-cbc, aes256-cbc, 3des-cbc; hmac-sha1,
//                 hmac-sha1-96, hmac-md5, hmac-md5-96)
//
// Needs root (sshd, its test account and ProFTPD's virtual user) and /run/sshd (tools/setup.sh --test).
//
// What is timed. Transfer only: for the engine each Download/Upload call on its own; OpenSSH's sftp
// cannot be timed from the inside, so its whole run (process start, key exchange, login, transfer,
// exit) less the median of its runs that fetch a 1-byte file (one per round). Whole run: the engine's
// Connect plus the transfer (a new connection every round), OpenSSH's whole process. Every target is
// deleted before each transfer, so that no transfer resumes or skips an earlier copy.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "platform/broken_pipe.h"
#include "sftp/sftp_transfer.h"
#include "support/peers.h"
#include "transfer/clients/sftp_client.h"

namespace fs = std::filesystem;

namespace {

using namespace bench;

constexpr const char* kOpenSshSftp = "/usr/bin/sftp";

// Accepts the throw-away server's host key for this session only.
class TrustingHandler : public Ftp::IClientHandler
{
public:
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString&, int, const plib::TString&, const plib::TString&) override
    {
        return plib::ETrustAnswer::AcceptOnce;
    }
};

// One server under test: where its files are on disk and under which names the clients reach them.
struct SServerUnderTest {
    std::string title;
    int port = 0;
    testsupport::SPeerUser user;
    fs::path home;                       // the users' folder on disk
    std::string remoteHome;              // the same folder as the clients name it
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> opensshOptions;  // what forces OpenSSH's sftp to the engine's algorithms
    std::string negotiated;              // "cipher: X MAC: Y compression: Z" as OpenSSH -v prints it
};

struct SOpenSshRun {
    bool started = false;
    double seconds = 0;
    double cpuSeconds = 0;   // sftp and the ssh it starts
    std::string output;
};

// OpenSSH's sftp against one server. The password reaches it through an askpass script that prints
// the environment variable the command line sets for that run.
class COpenSshSftp
{
public:
    COpenSshSftp(const SServerUnderTest& server, const fs::path& folder, const fs::path& askpass)
        : m_server(server), m_knownHosts(folder / ("known_hosts_" + std::to_string(server.port))), m_askpass(askpass)
    {
    }

    // One sftp run with `commands` on its stdin (no -b: batch mode would forbid the password prompt).
    SOpenSshRun Run(const std::string& commands, const std::vector<std::string>& pipeline, bool verbose = false) const
    {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "SSH_ASKPASS=" + m_askpass.string(),
                                         "SSH_ASKPASS_REQUIRE=force",
                                         "CORVANE_BENCH_PASSWORD=" + m_server.user.password,
                                         kOpenSshSftp,
                                         "-F", "/dev/null",
                                         "-P", std::to_string(m_server.port),
                                         "-oStrictHostKeyChecking=no",
                                         "-oUserKnownHostsFile=" + m_knownHosts.string(),
                                         "-oGlobalKnownHostsFile=/dev/null",
                                         "-oUpdateHostKeys=no",
                                         "-oPubkeyAuthentication=no",
                                         "-oPreferredAuthentications=password",
                                         "-oNumberOfPasswordPrompts=1"};
        argv.insert(argv.end(), m_server.opensshOptions.begin(), m_server.opensshOptions.end());
        argv.insert(argv.end(), pipeline.begin(), pipeline.end());
        if (verbose)
            argv.push_back("-v");
        argv.push_back(m_server.user.name + "@" + testsupport::kLoopbackHost);
        SOpenSshRun run;
        const double cpu = CpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        run.started = testsupport::RunProgram(argv, &run.output, commands + "bye\n") == 0;
        run.seconds = Seconds(start);
        run.cpuSeconds = CpuSeconds(RUSAGE_CHILDREN) - cpu;
        return run;
    }

    // True when a verbose run shows the expected algorithms both ways.
    bool Negotiates(std::string& output) const
    {
        SOpenSshRun check = Run("pwd\n", {}, true);
        output = check.output;
        // The whole rest of the line: "zlib" must not match "zlib@openssh.com".
        const auto shows = [&](const std::string& direction) {
            const std::string line = direction + m_server.negotiated;
            for (size_t at = check.output.find(line); at != std::string::npos; at = check.output.find(line, at + 1)) {
                const size_t end = at + line.size();
                if (end == check.output.size() || check.output[end] == '\r' || check.output[end] == '\n')
                    return true;
            }
            return false;
        };
        return check.started && shows("server->client ") && shows("client->server ");
    }

private:
    const SServerUnderTest& m_server;
    fs::path m_knownHosts;
    fs::path m_askpass;
};

// The seconds of each round of one client in one direction.
struct STimes {
    std::vector<double> transfer;
    std::vector<double> whole;
    std::vector<double> cpu;   // the client's CPU seconds for the transfer
    long peakGrowthKb = 0;     // the engine's: largest rise of its resident memory during a transfer
};

struct SDirectionTimes {
    STimes engine;
    STimes openSshPipeline;   // as many requests of 32 KiB in flight as the engine
    STimes openSshDefaults;
};

// The requests the engine keeps in flight in either direction.
unsigned EngineRequestsInFlight()
{
    const SFTP::TransferParam defaults(0, {}, {});
    return unsigned(defaults.pipelineDepth) + 1;
}

// OpenSSH's sftp options that keep the engine's number of 32 KiB requests in flight.
std::vector<std::string> OpenSshPipeline(bool upload)
{
    const unsigned inFlight = EngineRequestsInFlight();
    return {"-R", std::to_string(upload ? inFlight - 1 : inFlight), "-B", "32768"};
}

std::string OpenSshPipelineName(bool upload)
{
    std::string name = "OpenSSH";
    for (const std::string& word : OpenSshPipeline(upload))
        name += " " + word;
    return name;
}

// The most requests in flight at once in a transfer that OpenSSH's sftp logged with -vvv: a READ
// or a WRITE sent, and its reply taken.
unsigned MostInFlight(const std::string& log, bool upload)
{
    const std::string sent = upload ? "Sent message SSH2_FXP_WRITE " : "Request range ";
    const std::string answered = upload ? "In write loop, ack for " : "Received reply T:";
    int inFlight = 0;
    int most = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.find(sent) != std::string_view::npos)
            most = std::max(most, ++inFlight);
        else if (line.find(answered) != std::string_view::npos)
            --inFlight;
        start = end + 1;
    }
    return unsigned(most);
}

struct SBenchOptions {
    long sizeMb = 256;
    int rounds = 5;
    bool engineOnly = false;
    bool down = true;
    bool up = true;
};

class CBench
{
public:
    CBench(const SBenchOptions& options, const fs::path& folder, const fs::path& source)
        : m_megabytes(static_cast<double>(options.sizeMb)), m_rounds(options.rounds), m_engineOnly(options.engineOnly),
          m_down(options.down), m_up(options.up), m_folder(folder), m_source(source), m_size(fs::file_size(source)),
          m_sha256(FileSha256(source))
    {
    }

    // Runs every round against the server and prints its table. False when a copy was wrong, a
    // transfer failed or the algorithms were not the expected ones.
    bool Run(const SServerUnderTest& server, const fs::path& askpass)
    {
        // The server's copy of the source.
        const fs::path served = server.home / "served.bin";
        const fs::path tiny = server.home / "tiny.bin";
        fs::copy_file(m_source, served, fs::copy_options::overwrite_existing);
        std::ofstream(tiny) << 'x';
        for (const fs::path& file : {served, tiny}) {
            if (::chown(file.c_str(), server.uid, server.gid) != 0)
                std::fprintf(stderr, "cannot give %s to the server's user\n", file.c_str());
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
        const std::string servedRemote = server.remoteHome + "/served.bin";
        const fs::path downTarget = m_folder / "down.bin";
        const fs::path upTarget = server.home / "up.bin";
        const std::string upRemote = server.remoteHome + "/up.bin";

        COpenSshSftp sftp(server, m_folder, askpass);
        if (!m_engineOnly) {
            std::string output;
            if (!sftp.Negotiates(output)) {
                std::fprintf(stderr, "OpenSSH sftp did not negotiate %s with %s:\n%s\n", server.negotiated.c_str(),
                             server.title.c_str(), output.c_str());
                return false;
            }
            if (!PipelineMatches(sftp, server))
                return false;
        }

        bool good = true;
        SDirectionTimes down, up;
        std::vector<double> engineConnects, opensshConnects, opensshConnectCpus;
        for (int round = 0; round < m_rounds; ++round) {
            // The engine: a new connection every round.
            // The client keeps only a weak reference to its handler.
            auto handler = std::make_shared<TrustingHandler>();
            auto client = std::make_shared<Ftp::CSftpClient>();
            client->SetHandler(handler);
            client->SetKnownHostsPath(plib::TString::FromUtf8((m_folder / "engine_known_hosts").string()));
            auto t = std::chrono::steady_clock::now();
            const Ftp::ErrorCode connected = client->Connect(plib::CInetAddress(L"127.0.0.1", server.port),
                                                             plib::TString::FromUtf8(server.user.name),
                                                             plib::TString::FromUtf8(server.user.password));
            const double connect = Seconds(t);
            if (connected.code != Ftp::kComplete) {
                std::fprintf(stderr, "engine login to %s failed: %s\n", server.title.c_str(), connected.text.ToUtf8().c_str());
                return false;
            }
            engineConnects.push_back(connect);
            // One engine transfer: target deleted first, then timed on the clock and in CPU seconds.
            const auto engineTransfer = [&](const char* what, STimes& times, const fs::path& target, auto call) {
                RemoveFile(target);
                CPeakResidentGrowth resident;
                resident.Start();
                const double cpu = CpuSeconds(RUSAGE_SELF);
                const auto start = std::chrono::steady_clock::now();
                const Ftp::ErrorCode result = call();
                const double seconds = Seconds(start);
                times.cpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu);
                times.peakGrowthKb = std::max(times.peakGrowthKb, resident.GrowthKb());
                times.transfer.push_back(seconds);
                times.whole.push_back(connect + seconds);
                good = Check(what, result, target) && good;
            };
            if (m_down)
                engineTransfer("engine download", down.engine, downTarget, [&] {
                    return client->Download(plib::TString::FromUtf8(downTarget.string()), plib::TString::FromUtf8(servedRemote));
                });
            if (m_up)
                engineTransfer("engine upload", up.engine, upTarget, [&] {
                    return client->Upload(plib::TString::FromUtf8(m_source.string()), plib::TString::FromUtf8(upRemote), 0);
                });
            client.reset();
            if (m_engineOnly)
                continue;

            // OpenSSH's sftp: its connect cost, then each pipeline in each direction.
            const fs::path tinyTarget = m_folder / "tiny.bin";
            RemoveFile(tinyTarget);
            const SOpenSshRun connectRun = sftp.Run("get \"" + server.remoteHome + "/tiny.bin\" \"" + tinyTarget.string() + "\"\n", {});
            std::error_code ignored;
            if (!connectRun.started || fs::file_size(tinyTarget, ignored) != 1) {
                std::fprintf(stderr, "OpenSSH sftp failed:\n%s\n", connectRun.output.c_str());
                return false;
            }
            opensshConnects.push_back(connectRun.seconds);
            opensshConnectCpus.push_back(connectRun.cpuSeconds);
            for (const bool limited : {true, false}) {
                // One sftp run: target deleted first; the whole run and its CPU seconds recorded.
                const auto opensshTransfer = [&](bool upload, const std::string& what, STimes& times, const fs::path& target,
                                                 const std::string& command) {
                    const std::vector<std::string> pipeline = limited ? OpenSshPipeline(upload) : std::vector<std::string>();
                    RemoveFile(target);
                    const SOpenSshRun run = sftp.Run(command, pipeline);
                    times.whole.push_back(run.seconds);
                    times.cpu.push_back(run.cpuSeconds);
                    good = CheckOpenSsh(what, run, target) && good;
                };
                const std::string name = "OpenSSH " + std::string(limited ? "pipeline" : "defaults");
                if (m_down)
                    opensshTransfer(false, name + " download", limited ? down.openSshPipeline : down.openSshDefaults, downTarget,
                                    "get \"" + servedRemote + "\" \"" + downTarget.string() + "\"\n");
                if (m_up)
                    opensshTransfer(true, name + " upload", limited ? up.openSshPipeline : up.openSshDefaults, upTarget,
                                    "put \"" + m_source.string() + "\" \"" + upRemote + "\"\n");
            }
        }
        RemoveFile(served);
        RemoveFile(tiny);

        // OpenSSH's transfer only: its whole runs less its connect cost, in time and in CPU.
        const double opensshConnect = Median(opensshConnects);
        const double opensshConnectCpu = Median(opensshConnectCpus);
        for (SDirectionTimes* times : {&down, &up})
            for (STimes* openssh : {&times->openSshPipeline, &times->openSshDefaults}) {
                for (double whole : openssh->whole)
                    openssh->transfer.push_back(whole - opensshConnect);
                for (double& cpu : openssh->cpu)
                    cpu -= opensshConnectCpu;
            }

        std::printf("\n== %s\n", server.title.c_str());
        std::printf("connect (TCP, key exchange, password login, SFTP start), median: engine %.3f s", Median(engineConnects));
        if (!m_engineOnly)
            std::printf("; OpenSSH whole run fetching 1 byte %.3f s", opensshConnect);
        std::printf("\n");
        std::printf("%-10s %-22s %-42s %-42s %s\n", "", "", "transfer only, MB/s (min..max)", "whole run, MB/s (min..max)",
                    "client CPU s (transfer)");
        if (m_down)
            PrintDirection("download", down);
        if (m_up)
            PrintDirection("upload", up);
        std::printf("engine peak resident growth during one transfer (largest of the rounds): download %ld kB, upload %ld kB\n",
                    down.engine.peakGrowthKb, up.engine.peakGrowthKb);
        return good;
    }

private:
    // One small download and upload with OpenSSH's pipeline options and -vvv: true when each kept
    // exactly the engine's number of requests in flight.
    bool PipelineMatches(const COpenSshSftp& sftp, const SServerUnderTest& server)
    {
        const fs::path checkSource = m_folder / "pipeline-check.bin";
        const fs::path served = server.home / "pipeline-check.bin";
        const fs::path downTarget = m_folder / "pipeline-check-down.bin";
        const std::string remote = server.remoteHome + "/pipeline-check.bin";
        const std::string upRemote = server.remoteHome + "/pipeline-check-up.bin";
        if (!WriteRandomFile(checkSource, 1)) {
            std::fprintf(stderr, "cannot write %s\n", checkSource.c_str());
            return false;
        }
        fs::copy_file(checkSource, served, fs::copy_options::overwrite_existing);
        if (::chown(served.c_str(), server.uid, server.gid) != 0)
            std::fprintf(stderr, "cannot give %s to the server's user\n", served.c_str());
        const unsigned engine = EngineRequestsInFlight();
        bool good = true;
        for (const bool upload : {false, true}) {
            std::vector<std::string> options = OpenSshPipeline(upload);
            options.push_back("-vvv");
            RemoveFile(upload ? server.home / "pipeline-check-up.bin" : downTarget);
            const std::string command = upload ? "put \"" + checkSource.string() + "\" \"" + upRemote + "\"\n"
                                               : "get \"" + remote + "\" \"" + downTarget.string() + "\"\n";
            const SOpenSshRun run = sftp.Run(command, options);
            const unsigned most = MostInFlight(run.output, upload);
            std::printf("%s %s: at most %u requests in flight in its debug log (the engine: %u)\n",
                        OpenSshPipelineName(upload).c_str(), upload ? "upload" : "download", most, engine);
            if (!run.started || most != engine) {
                std::fprintf(stderr, "OpenSSH sftp's %s pipeline is not the engine's:\n%s\n", upload ? "upload" : "download",
                             run.output.c_str());
                good = false;
            }
            RemoveFile(upload ? server.home / "pipeline-check-up.bin" : downTarget);
        }
        RemoveFile(served);
        RemoveFile(checkSource);
        return good;
    }

    bool Check(const std::string& what, const Ftp::ErrorCode& result, const fs::path& copy)
    {
        if (result.code != Ftp::kComplete) {
            std::fprintf(stderr, "%s failed: %d \"%s\"\n", what.c_str(), result.code, result.text.ToUtf8().c_str());
            RemoveFile(copy);
            return false;
        }
        return CheckCopy(what, copy, m_size, m_sha256);
    }

    bool CheckOpenSsh(const std::string& what, const SOpenSshRun& run, const fs::path& copy)
    {
        if (!run.started) {
            std::fprintf(stderr, "%s failed:\n%s\n", what.c_str(), run.output.c_str());
            RemoveFile(copy);
            return false;
        }
        return CheckCopy(what, copy, m_size, m_sha256);
    }

    // "median (min..max)" of the rates of the rounds.
    std::string Rates(const std::vector<double>& seconds) const
    {
        if (seconds.empty())
            return "-";
        const auto [fastest, slowest] = std::minmax_element(seconds.begin(), seconds.end());
        char text[64];
        std::snprintf(text, sizeof text, "%7.1f (%5.1f..%5.1f)", m_megabytes / Median(seconds), m_megabytes / *slowest,
                      m_megabytes / *fastest);
        return text;
    }

    void PrintDirection(const char* direction, const SDirectionTimes& times) const
    {
        const auto row = [&](const char* dir, const char* who, const STimes& t, const STimes* engine) {
            std::string transfer = Rates(t.transfer);
            std::string whole = Rates(t.whole);
            if (engine != nullptr && !t.transfer.empty()) {
                char ratio[48];
                std::snprintf(ratio, sizeof ratio, "  engine/this %4.2f", Median(t.transfer) / Median(engine->transfer));
                transfer += ratio;
                std::snprintf(ratio, sizeof ratio, "  engine/this %4.2f", Median(t.whole) / Median(engine->whole));
                whole += ratio;
            }
            std::printf("%-10s %-22s %-42s %-42s %.2f\n", dir, who, transfer.c_str(), whole.c_str(), Median(t.cpu));
        };
        row(direction, "engine", times.engine, nullptr);
        if (m_engineOnly)
            return;
        row("", OpenSshPipelineName(std::strcmp(direction, "upload") == 0).c_str(), times.openSshPipeline, &times.engine);
        row("", "OpenSSH defaults", times.openSshDefaults, &times.engine);
    }

    double m_megabytes;
    int m_rounds;
    bool m_engineOnly;
    bool m_down;
    bool m_up;
    fs::path m_folder;
    fs::path m_source;
    std::uintmax_t m_size;
    std::string m_sha256;
};

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [SIZE_MB (256)] [--rounds N (5)] [--server sshd|proftpd|both (both)] [--engine-only]\n"
                 "          [--direction down|up|both (both)] [--cipher NAME (aes128-cbc)] [--mac NAME (hmac-sha1)]\n",
                 program);
    return 2;
}

// Counts the key exchanges in sshd's log that used the pair and those that did not.
std::pair<int, int> CountSshdNegotiations(const testsupport::CSshdServer& server, const std::string& negotiated)
{
    const std::string log = testsupport::ReadWholeFile(server.WorkDir() / "sshd.log");
    const std::string expected = "kex: client->server " + negotiated;
    std::pair<int, int> counts{0, 0};
    for (size_t at = log.find("kex: client->server cipher: "); at != std::string::npos;
         at = log.find("kex: client->server cipher: ", at + 1))
        (log.compare(at, expected.size(), expected) == 0 ? counts.first : counts.second)++;
    return counts;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    SBenchOptions options;
    std::string servers = "both";
    std::string direction = "both";
    std::string cipher = "aes128-cbc";
    std::string mac = "hmac-sha1";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--cipher" || arg == "--mac") && i + 1 < argc)
            (arg == "--cipher" ? cipher : mac) = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            options.rounds = std::atoi(argv[++i]);
        else if (arg == "--server" && i + 1 < argc)
            servers = argv[++i];
        else if (arg == "--direction" && i + 1 < argc)
            direction = argv[++i];
        else if (arg == "--engine-only")
            options.engineOnly = true;
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::atol(arg.c_str()) > 0)
            options.sizeMb = std::atol(arg.c_str());
        else
            return Usage(argv[0]);
    }
    if ((servers != "sshd" && servers != "proftpd" && servers != "both") ||
        (direction != "down" && direction != "up" && direction != "both"))
        return Usage(argv[0]);
    options.down = direction != "up";
    options.up = direction != "down";
    if (!options.engineOnly && ::access(kOpenSshSftp, X_OK) != 0) {
        std::fprintf(stderr, "%s is missing (package openssh-client; tools/setup.sh --test installs it)\n", kOpenSshSftp);
        return 1;
    }

    testsupport::CTempDir local("corvane-sftp-vs-openssh");
    const fs::path askpass = local.Path() / "askpass.sh";
    {
        std::ofstream script(askpass);
        script << "#!/bin/sh\nprintf '%s\\n' \"$CORVANE_BENCH_PASSWORD\"\n";
    }
    fs::permissions(askpass, fs::perms::owner_all);
    const fs::path source = local.Path() / "source.bin";
    if (!WriteRandomFile(source, options.sizeMb)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    CBench bench(options, local.Path(), source);
    const SFTP::TransferParam defaults(0, {}, {});
    std::printf("file: %ld MB of random bytes; loopback; %d rounds; engine: Ftp::CSftpClient, %d requests in flight, blocks "
                "%u..%u bytes\n", options.sizeMb, options.rounds, defaults.pipelineDepth + 1, defaults.minBlockSize, defaults.maxBlockSize);
    bool good = true;

    if (servers != "proftpd") {
        // Only the chosen algorithms (command-line options win over the configuration file); DEBUG1
        // makes the server log what each connection negotiated.
        const std::string kex = "diffie-hellman-group14-sha1";
        const std::string hostKey = "ssh-rsa";
        testsupport::SSshdOptions sshdOptions;
        sshdOptions.extraArguments = {"-o", "Ciphers=" + cipher, "-o", "MACs=" + mac, "-o", "Compression=no", "-o", "KexAlgorithms=" + kex,
                                  "-o", "HostKeyAlgorithms=" + hostKey, "-o", "LogLevel=DEBUG1"};
        testsupport::CSshdServer sshd;
        if (!sshd.Start(sshdOptions)) {
            std::fprintf(stderr, "sshd did not start: %s\n", sshd.Error().c_str());
            return 1;
        }
        const passwd* account = ::getpwnam(sshd.User().name.c_str());
        if (account == nullptr) {
            std::fprintf(stderr, "no test account %s\n", sshd.User().name.c_str());
            return 1;
        }
        SServerUnderTest server;
        server.title = "OpenSSH sshd (internal-sftp, SFTP v3): " + cipher + ", " + mac + ", no compression, " + kex + ", " + hostKey;
        server.port = sshd.Port();
        server.user = sshd.User();
        server.home = sshd.HomeDir();
        server.remoteHome = sshd.HomeDir().string();
        server.uid = account->pw_uid;
        server.gid = account->pw_gid;
        server.opensshOptions = {"-c", cipher, "-oMACs=" + mac, "-oCompression=no", "-oKexAlgorithms=" + kex,
                                 "-oHostKeyAlgorithms=" + hostKey};
        server.negotiated = "cipher: " + cipher + " MAC: " + mac + " compression: none";
        good = bench.Run(server, askpass) && good;
        // Every connection (the engine's included) used the pair.
        const auto [matching, other] = CountSshdNegotiations(sshd, server.negotiated);
        // Per round the engine's connection, and OpenSSH's connect run and one run per pipeline and
        // direction; and OpenSSH's first run, which checks the algorithms.
        const int directions = (options.down ? 1 : 0) + (options.up ? 1 : 0);
        const int expected = options.engineOnly ? options.rounds : options.rounds * (2 + 2 * directions) + 1;
        if (other > 0 || matching < expected) {
            std::fprintf(stderr, "sshd's log shows %d connections with %s (of %d) and %d with something else\n", matching,
                         server.negotiated.c_str(), expected, other);
            good = false;
        }
    }

    if (servers != "sshd") {
        // The algorithms the engine prefers and negotiates with mod_sftp, and nothing else.
        testsupport::SProftpdOptions proftpdOptions;
        proftpdOptions.sftpCiphers = "aes256-cbc";
        proftpdOptions.sftpDigests = "hmac-sha1";
        proftpdOptions.sftpCompression = "on";
        proftpdOptions.sftpKeyExchanges = "diffie-hellman-group14-sha1";
        proftpdOptions.sftpHostKeys = "ssh-rsa";
        testsupport::CProftpdServer proftpd;
        if (!proftpd.Start(proftpdOptions)) {
            std::fprintf(stderr, "ProFTPD did not start: %s\n", proftpd.Error().c_str());
            return 1;
        }
        SServerUnderTest server;
        server.title = "ProFTPD mod_sftp (SFTP v4 with the engine, v3 with OpenSSH): aes256-cbc, hmac-sha1, zlib, "
                       "diffie-hellman-group14-sha1, ssh-rsa";
        server.port = proftpd.SftpPort();
        server.user = proftpd.Alice();
        server.home = proftpd.RootDir();
        server.remoteHome = "";   // the users are jailed in their home: "/" is RootDir()
        server.uid = proftpd.VirtualUid();
        server.gid = proftpd.VirtualGid();
        server.opensshOptions = {"-c", "aes256-cbc", "-oMACs=hmac-sha1", "-C", "-oKexAlgorithms=diffie-hellman-group14-sha1",
                                 "-oHostKeyAlgorithms=ssh-rsa"};
        server.negotiated = "cipher: aes256-cbc MAC: hmac-sha1 compression: zlib";
        good = bench.Run(server, askpass) && good;
    }

    std::printf("\nevery copy checked (size and SHA-256), algorithms checked: %s\n", good ? "all good" : "FAILURES (figures are not valid)");
    return good ? 0 : 1;
}
