// SFTP against OpenSSH, run on demand: starts a throw-away OpenSSH sshd on 127.0.0.1 that allows
// exactly one cipher and one MAC and no compression, then in one run downloads and uploads one file
// with the engine (Ftp::CSftpClient) and with OpenSSH's sftp program, checks every copy (size and
// SHA-256) and prints both throughputs and their ratio for each direction.
//
//   corvane_bench_sftp_vs_openssh [SIZE_MB] [--cipher NAME] [--mac NAME]
//       SIZE_MB  default 256
//       cipher   default aes128-cbc; both sides must know it (ours: aes128-cbc, aes256-cbc, 3des-cbc)
//       mac      default hmac-sha1; (ours with OpenSSH: hmac-sha1, hmac-sha1-96, hmac-md5, hmac-md5-96)
//
// Needs root (sshd and its test account) and /run/sshd (tools/setup.sh makes both possible).
//
// What is timed: for the engine, Connect on its own and then each Download/Upload call on its own.
// OpenSSH's sftp cannot be timed from the inside, so each whole sftp run (process start, key exchange,
// login, transfer, exit) is timed, and the median of three runs that fetch a 1-byte file is taken
// off as its connect cost. Both figures are printed, and so is the connect-to-end time of each side.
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
#include <random>
#include <string>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "sftp/sftp_transfer.h"
#include "support/peers.h"
#include "transfer/clients/sftp_client.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpenSshSftp = "/usr/bin/sftp";

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file's SHA-256 as hex, or empty when it cannot be read.
std::string FileSha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    CryptoPP::SHA256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()), static_cast<size_t>(in.gcount()));
    }
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    std::string hex;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
    encoder.Put(digest, sizeof digest);
    encoder.MessageEnd();
    return hex;
}

// Random bytes (fixed seed), so that nothing on the way can shrink them.
bool WriteRandomFile(const fs::path& path, long megabytes)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (long i = 0; i < megabytes && out; ++i) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    out.close();
    return static_cast<bool>(out);
}

// Checks a copy against the source's size and hash, prints what is wrong, removes the copy.
bool CheckCopy(const char* what, const fs::path& copy, std::uintmax_t size, const std::string& sha256)
{
    std::error_code error;
    const std::uintmax_t copySize = fs::file_size(copy, error);
    bool good = !error && copySize == size && FileSha256(copy) == sha256;
    if (!good)
        std::fprintf(stderr, "%s: the copy %s is wrong (%s, %ju of %ju bytes)\n", what, copy.c_str(),
                     error ? error.message().c_str() : "content differs", error ? std::uintmax_t(0) : copySize, size);
    fs::remove(copy, error);
    return good;
}

// Accepts the throw-away server's host key for this session only.
class TrustingHandler : public Ftp::IClientHandler
{
public:
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString&, int, const plib::TString&, const plib::TString&) override
    {
        return plib::ETrustAnswer::AcceptOnce;
    }
};

std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct SOpenSshRun {
    bool started = false;
    double seconds = 0;
    std::string output;
};

class COpenSshSftp
{
public:
    COpenSshSftp(const testsupport::CSshdServer& server, const fs::path& knownHosts, std::string cipher, std::string mac)
        : m_server(server), m_knownHosts(knownHosts), m_cipher(std::move(cipher)), m_mac(std::move(mac))
    {
    }

    // One sftp run with `commands` on its stdin (no -b: batch mode would forbid the password prompt,
    // which goes to SSH_ASKPASS instead).
    SOpenSshRun Run(const std::string& commands, bool verbose = false) const
    {
        std::vector<std::string> argv = {kOpenSshSftp,
                                         "-F", "/dev/null",
                                         "-P", std::to_string(m_server.Port()),
                                         "-c", m_cipher,
                                         "-oMACs=" + m_mac,
                                         "-oCompression=no",
                                         "-oStrictHostKeyChecking=no",
                                         "-oUserKnownHostsFile=" + m_knownHosts.string(),
                                         "-oGlobalKnownHostsFile=/dev/null",
                                         "-oUpdateHostKeys=no",
                                         "-oPubkeyAuthentication=no",
                                         "-oPreferredAuthentications=password",
                                         "-oNumberOfPasswordPrompts=1"};
        if (verbose)
            argv.push_back("-v");
        argv.push_back(m_server.User().name + "@" + m_server.Host());
        SOpenSshRun run;
        const auto start = std::chrono::steady_clock::now();
        run.started = testsupport::RunProgram(argv, &run.output, commands + "bye\n") == 0;
        run.seconds = Seconds(start);
        return run;
    }

private:
    const testsupport::CSshdServer& m_server;
    fs::path m_knownHosts;
    std::string m_cipher;
    std::string m_mac;
};

int Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [SIZE_MB (default 256)] [--cipher NAME (aes128-cbc)] [--mac NAME (hmac-sha1)] [--rounds N (1)]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    long sizeMb = 256;
    std::string cipher = "aes128-cbc";
    std::string mac = "hmac-sha1";
    // The engine's download and upload are repeated this often on its one session; the table
    // shows the median round (a shared machine moves single runs a lot).
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--cipher" || arg == "--mac") && i + 1 < argc)
            (arg == "--cipher" ? cipher : mac) = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            rounds = std::atoi(argv[++i]);
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::atol(arg.c_str()) > 0)
            sizeMb = std::atol(arg.c_str());
        else
            return Usage(argv[0]);
    }
    if (::access(kOpenSshSftp, X_OK) != 0) {
        std::fprintf(stderr, "%s is missing (package openssh-client; tools/setup.sh installs it)\n", kOpenSshSftp);
        return 1;
    }

    // The password reaches OpenSSH's ssh through an askpass script; set before any thread starts.
    testsupport::CTempDir local("corvane-sftp-vs-openssh");
    const fs::path askpass = local.Path() / "askpass.sh";
    {
        std::ofstream script(askpass);
        script << "#!/bin/sh\nprintf '%s\\n' " << ShellQuoted(testsupport::SystemTestUser().password) << "\n";
    }
    fs::permissions(askpass, fs::perms::owner_all);
    ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);

    // The server allows only the chosen pair and no compression (command-line options win over the
    // configuration file); DEBUG1 makes it log what each connection negotiated.
    testsupport::SSshdOptions options;
    options.extraArguments = {"-o", "Ciphers=" + cipher, "-o", "MACs=" + mac, "-o", "Compression=no", "-o", "LogLevel=DEBUG1"};
    testsupport::CSshdServer server;
    if (!server.Start(options)) {
        std::fprintf(stderr, "sshd did not start: %s\n", server.Error().c_str());
        return 1;
    }
    const passwd* account = ::getpwnam(server.User().name.c_str());
    if (account == nullptr) {
        std::fprintf(stderr, "no test account %s\n", server.User().name.c_str());
        return 1;
    }

    const fs::path source = local.Path() / "source.bin";
    if (!WriteRandomFile(source, sizeMb)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    const std::uintmax_t size = fs::file_size(source);
    const std::string sha256 = FileSha256(source);
    const fs::path served = server.HomeDir() / "served.bin";
    const fs::path tiny = server.HomeDir() / "tiny.bin";
    fs::copy_file(source, served);
    {
        std::ofstream(tiny) << 'x';
    }
    for (const fs::path& file : {served, tiny}) {
        if (::chown(file.c_str(), account->pw_uid, account->pw_gid) != 0)
            std::fprintf(stderr, "cannot give %s to the test account\n", file.c_str());
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    const double megabytes = static_cast<double>(size) / 1048576.0;
    bool allGood = true;

    // --- The engine.
    auto handler = std::make_shared<TrustingHandler>();
    auto client = std::make_shared<Ftp::CSftpClient>();
    client->SetHandler(handler);
    client->SetKnownHostsPath(plib::TString::FromUtf8((local.Path() / "engine_known_hosts").string()));
    auto t = std::chrono::steady_clock::now();
    Ftp::ErrorCode connected = client->Connect(plib::CInetAddress(L"127.0.0.1", server.Port()),
                                               plib::TString::FromUtf8(server.User().name),
                                               plib::TString::FromUtf8(server.User().password));
    const double engineConnect = Seconds(t);
    if (connected.code != Ftp::kComplete) {
        std::fprintf(stderr, "engine login failed: %s\n%s\n", connected.text.ToUtf8().c_str(), server.LogTail().c_str());
        return 1;
    }
    // A finished transfer of the SFTP client ends with code 0 (kComplete).
    const auto transferDone = [](const Ftp::ErrorCode& result) { return result.code == Ftp::kComplete; };
    std::vector<double> engineDowns, engineUps;
    for (int round = 0; round < rounds; ++round) {
        // Each copy is removed once checked, so that no round resumes the one before.
        const fs::path engineDownTarget = local.Path() / "engine-down.bin";
        t = std::chrono::steady_clock::now();
        Ftp::ErrorCode down = client->Download(plib::TString::FromUtf8(engineDownTarget.string()), plib::TString::FromUtf8(served.string()));
        engineDowns.push_back(Seconds(t));
        allGood = transferDone(down) && CheckCopy("engine download", engineDownTarget, size, sha256) && allGood;
        const fs::path engineUpTarget = server.HomeDir() / "engine-up.bin";
        t = std::chrono::steady_clock::now();
        Ftp::ErrorCode up = client->Upload(plib::TString::FromUtf8(source.string()), plib::TString::FromUtf8(engineUpTarget.string()), 0);
        engineUps.push_back(Seconds(t));
        allGood = transferDone(up) && CheckCopy("engine upload", engineUpTarget, size, sha256) && allGood;
        if (!transferDone(down) || !transferDone(up))
            std::fprintf(stderr, "engine transfer failed: download %d \"%s\", upload %d \"%s\"\n", down.code,
                         down.text.ToUtf8().c_str(), up.code, up.text.ToUtf8().c_str());
    }
    client.reset();
    if (rounds > 1) {
        std::printf("engine rounds (MB/s):");
        for (int round = 0; round < rounds; ++round)
            std::printf(" down %.1f up %.1f;", megabytes / engineDowns[round], megabytes / engineUps[round]);
        std::printf("\n");
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double engineDown = median(engineDowns);
    const double engineUp = median(engineUps);

    // --- OpenSSH's sftp: one verbose run shows what it negotiated, three runs measure its connect cost.
    COpenSshSftp sftp(server, local.Path() / "openssh_known_hosts", cipher, mac);
    SOpenSshRun check = sftp.Run("pwd\n", true);
    const std::string want = "cipher: " + cipher + " MAC: " + mac + " compression: none";
    if (!check.started || check.output.find("server->client " + want) == std::string::npos ||
        check.output.find("client->server " + want) == std::string::npos) {
        std::fprintf(stderr, "OpenSSH sftp did not negotiate %s:\n%s\n", want.c_str(), check.output.c_str());
        return 1;
    }
    std::vector<double> connects;
    for (int i = 0; i < 3; ++i) {
        const fs::path target = local.Path() / "tiny.bin";
        SOpenSshRun run = sftp.Run("get tiny.bin \"" + target.string() + "\"\n");
        std::error_code ignored;
        if (!run.started || fs::file_size(target, ignored) != 1) {
            std::fprintf(stderr, "OpenSSH sftp failed:\n%s\n", run.output.c_str());
            return 1;
        }
        fs::remove(target, ignored);
        connects.push_back(run.seconds);
    }
    std::sort(connects.begin(), connects.end());
    const double opensshConnect = connects[1];

    const fs::path opensshDownTarget = local.Path() / "openssh-down.bin";
    SOpenSshRun opensshDown = sftp.Run("get served.bin \"" + opensshDownTarget.string() + "\"\n");
    allGood = opensshDown.started && CheckCopy("OpenSSH download", opensshDownTarget, size, sha256) && allGood;
    const fs::path opensshUpTarget = server.HomeDir() / "openssh-up.bin";
    SOpenSshRun opensshUp = sftp.Run("put \"" + source.string() + "\" openssh-up.bin\n");
    allGood = opensshUp.started && CheckCopy("OpenSSH upload", opensshUpTarget, size, sha256) && allGood;
    if (!opensshDown.started || !opensshUp.started)
        std::fprintf(stderr, "OpenSSH sftp failed:\n%s\n%s\n", opensshDown.output.c_str(), opensshUp.output.c_str());

    // Every connection of the server must have used the pair (the engine's included).
    const std::string log = testsupport::ReadWholeFile(server.WorkDir() / "sshd.log");
    const std::string expected = "kex: client->server " + want;
    int negotiated = 0;
    int other = 0;
    for (size_t at = log.find("kex: client->server cipher: "); at != std::string::npos;
         at = log.find("kex: client->server cipher: ", at + 1))
        (log.compare(at, expected.size(), expected) == 0 ? negotiated : other)++;
    // The engine, the verbose check, three connect runs and two transfers.
    if (other > 0 || negotiated < 7) {
        std::fprintf(stderr, "the server log shows %d connections with %s and %d with something else\n", negotiated,
                     want.c_str(), other);
        allGood = false;
    }

    const SFTP::TransferParam defaults(0, {}, {});
    std::printf("file: %.0f MB of random bytes; loopback OpenSSH sshd (internal-sftp), %s, %s, no compression "
                "(the only ones the server allows; checked in its log)\n", megabytes, cipher.c_str(), mac.c_str());
    std::printf("engine: Ftp::CSftpClient, %d requests in flight, blocks %u..%u bytes; OpenSSH: %s with its defaults\n",
                defaults.pipelineDepth + 1, defaults.minBlockSize, defaults.maxBlockSize, kOpenSshSftp);
    std::printf("connect (TCP, key exchange, password login, SFTP start): engine %.3f s; OpenSSH whole run fetching "
                "1 byte %.3f s (median of 3: %.3f %.3f %.3f)\n", engineConnect, opensshConnect, connects[0], connects[1], connects[2]);
    auto row = [&](const char* what, double engineSeconds, double opensshWhole) {
        const double opensshTransfer = opensshWhole - opensshConnect;
        const double engineRate = megabytes / engineSeconds;
        const double opensshRate = megabytes / opensshTransfer;
        std::printf("%-9s transfer only:  engine %7.1f MB/s (%6.2f s), OpenSSH %7.1f MB/s (%6.2f s = whole run - connect), "
                    "engine/OpenSSH %.2f\n", what, engineRate, engineSeconds, opensshRate, opensshTransfer, engineRate / opensshRate);
        const double engineWhole = engineConnect + engineSeconds;
        std::printf("%-9s connect to end: engine %7.1f MB/s (%6.2f s), OpenSSH %7.1f MB/s (%6.2f s = whole run),           "
                    "engine/OpenSSH %.2f\n", "", megabytes / engineWhole, engineWhole, megabytes / opensshWhole, opensshWhole,
                    opensshWhole / engineWhole);
    };
    row("download:", engineDown, opensshDown.seconds);
    row("upload:", engineUp, opensshUp.seconds);
    std::printf("every copy checked (size and SHA-256): %s\n", allGood ? "all good" : "FAILURES (figures are not valid)");
    return allGood ? 0 : 1;
}
