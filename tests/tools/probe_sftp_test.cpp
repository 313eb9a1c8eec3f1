// corvane-test: serial
// corvane-probe with sftp:// URLs against both SFTP servers of the harness: ProFTPD (virtual user
// alice, jailed in its root, SFTP version 4) and OpenSSH sshd (the system test account, version 3).
// Every probe run gets its own throw-away HOME and XDG folders, so the known-hosts file it reads is
// the test's own and nothing of the user running the tests is read or written.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_folder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"

namespace {

namespace fs = std::filesystem;

enum class EPeer { Proftpd, Sshd };

// One SFTP server of the harness, seen the same way whichever it is.
class CSftpPeer {
public:
    explicit CSftpPeer(EPeer kind) : m_kind(kind) {}

    void Start()
    {
        if (m_kind == EPeer::Proftpd) {
            m_proftpd = std::make_unique<testsupport::CProftpdServer>();
            m_proftpd->Start();
        } else {
            m_sshd = std::make_unique<testsupport::CSshdServer>();
            m_sshd->Start();
        }
    }
    bool IsRunning() const { return m_proftpd ? m_proftpd->IsRunning() : m_sshd->IsRunning(); }
    bool EnvironmentMissing() const { return m_proftpd ? m_proftpd->EnvironmentMissing() : m_sshd->EnvironmentMissing(); }
    std::string Error() const { return m_proftpd ? m_proftpd->Error() : m_sshd->Error(); }
    std::string LogTail() const { return m_proftpd ? m_proftpd->LogTail() : m_sshd->LogTail(); }
    int Port() const { return m_proftpd ? m_proftpd->SftpPort() : m_sshd->Port(); }
    testsupport::SPeerUser User() const { return m_proftpd ? m_proftpd->Alice() : m_sshd->User(); }
    const std::vector<testsupport::SHostKey>& HostKeys() const
    {
        return m_proftpd ? m_proftpd->HostKeys() : m_sshd->HostKeys();
    }
    // The folder a session starts in, as the client names it: alice is jailed in the root.
    std::string RemoteHome() const { return m_proftpd ? std::string() : m_sshd->HomeDir().string(); }
    // Where a remote path below RemoteHome() lies on disk.
    fs::path OnDisk(const std::string& remote) const
    {
        const std::string relative = remote.substr(RemoteHome().size() + 1);
        return (m_proftpd ? m_proftpd->RootDir() : m_sshd->HomeDir()) / relative;
    }
    std::string Url() const { return "sftp://" + User().name + "@127.0.0.1:" + std::to_string(Port()) + "/"; }

private:
    EPeer m_kind;
    std::unique_ptr<testsupport::CProftpdServer> m_proftpd;
    std::unique_ptr<testsupport::CSshdServer> m_sshd;
};

struct SProbeRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
    // The code of the last "result: CODE TEXT" line, and that line; -100 when there is none.
    int resultCode = -100;
    std::string resultLine;

    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
        return n;
    }
};

// The "LETTER SIZE DATE TIME NAME" line of an entry in a listing, or empty.
std::string ListingLine(const std::string& output, const std::string& name)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > name.size() + 1 && (line[0] == 'f' || line[0] == 'd') && line[1] == ' ' &&
            line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0)
            return line;
    }
    return {};
}

// A file of `size` bytes of a cheap pseudo-random pattern (xorshift64*), so neither a run of equal
// bytes nor the transport's compression can hide a lost or repeated block.
void WritePatternFile(const fs::path& path, std::uint64_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// SHA-256 of a file, read in blocks; empty when the file cannot be read.
std::string Sha256OfFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

class ProbeOverSftp : public ::testing::TestWithParam<EPeer> {
protected:
    static void TearDownTestSuite()
    {
        s_proftpd.reset();
        s_sshd.reset();
    }

    void SetUp() override
    {
        auto& peer = GetParam() == EPeer::Proftpd ? s_proftpd : s_sshd;
        if (!peer) {
            peer = std::make_unique<CSftpPeer>(GetParam());
            peer->Start();
        }
        if (peer->EnvironmentMissing()) SKIP_OR_FAIL_UNDER_CI() << peer->Error();
        ASSERT_TRUE(peer->IsRunning()) << "test server: " << peer->Error();
        m_peer = peer.get();
        m_home = std::make_unique<testsupport::CTempDir>("corvane-probe-home");
    }

    CSftpPeer& Peer() { return *m_peer; }
    const fs::path& ProbeHome() const { return m_home->Path(); }
    // The probe's known-hosts file: "known_hosts" in its data folder below $XDG_CONFIG_HOME.
    fs::path KnownHostsFile() const { return ProbeHome() / "config/Corvane/Client/known_hosts"; }

    // Runs the probe on the peer's URL with the peer user's password (or `password` when given).
    SProbeRun Probe(const std::vector<std::string>& arguments, const std::string* password = nullptr)
    {
        const std::string home = ProbeHome().string();
        std::vector<std::string> argv = {"env",
                                         "HOME=" + home,
                                         "XDG_CONFIG_HOME=" + home + "/config",
                                         "XDG_DATA_HOME=" + home + "/data",
                                         "XDG_CACHE_HOME=" + home + "/cache",
                                         "XDG_RUNTIME_DIR=" + home + "/run",
                                         "CORVANE_PASSWORD=" + (password ? *password : Peer().User().password),
                                         (testsupport::BuildFolder() / "bin" / "corvane-probe").string()};
        static const std::set<std::string> kOperations = {"list", "get", "put", "mkdir", "rmdir", "rm", "mv"};
        bool urlPlaced = false;
        for (const auto& argument : arguments) {
            if (!urlPlaced && kOperations.count(argument)) {
                argv.push_back(Peer().Url());
                urlPlaced = true;
            }
            argv.push_back(argument);
        }
        SProbeRun run;
        run.exitCode = testsupport::RunProgram(argv, &run.output);
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("result: ", 0) == 0) {
                run.resultLine = line;
                run.resultCode = std::atoi(line.c_str() + 8);
            }
        }
        return run;
    }

    std::string Remote(const std::string& name) const { return m_peer->RemoteHome() + "/" + name; }
    std::string HomeFolder() const { return m_peer->RemoteHome() + "/"; }

    // The base64 blob of the server's host key of `algorithm`; empty when it has none.
    std::string ServerKeyBlob(const std::string& algorithm) const
    {
        for (const auto& key : m_peer->HostKeys())
            if (key.algorithm == algorithm) return key.publicKeyBase64;
        return {};
    }
    // Writes the probe's known-hosts file with one key for the server's address, in the store's format.
    void StoreHostKey(const std::string& blob, const std::string& algorithm) const
    {
        ASSERT_FALSE(blob.empty());
        fs::create_directories(KnownHostsFile().parent_path());
        ASSERT_TRUE(testsupport::WriteWholeFile(
            KnownHostsFile(), "[127.0.0.1]:" + std::to_string(m_peer->Port()) + " " + algorithm + " " + blob + "\n"));
    }

    static inline std::unique_ptr<CSftpPeer> s_proftpd;
    static inline std::unique_ptr<CSftpPeer> s_sshd;
    CSftpPeer* m_peer = nullptr;
    std::unique_ptr<testsupport::CTempDir> m_home;
};

std::string PeerName(const ::testing::TestParamInfo<EPeer>& info)
{
    return info.param == EPeer::Proftpd ? "Proftpd" : "Sshd";
}

// The host key question: refused without --trust, accepted once with it, and neither answer stores
// anything; a key already in the known-hosts file is accepted without a question.
TEST_P(ProbeOverSftp, UnknownHostKeyIsRefusedUnlessTrustedAndNeverStoredByAOneTimeAnswer)
{
    SProbeRun run = Probe({"list", HomeFolder()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.resultCode, 0) << run.output;
    EXPECT_EQ(run.Count("connecting to 127.0.0.1:" + std::to_string(Peer().Port())), 1) << run.output;
    const std::string question = "host key of 127.0.0.1:" + std::to_string(Peer().Port()) + " (";
    ASSERT_TRUE(run.Has(question)) << run.output;
    EXPECT_TRUE(run.Has("): refused\n")) << run.output;
    // The question shows the server's own key: its algorithm and ssh-keygen's fingerprint.
    const std::size_t at = run.output.find(question) + question.size();
    const std::string shown = run.output.substr(at, run.output.find(')', at) - at);
    bool matched = false;
    for (const auto& key : Peer().HostKeys())
        matched = matched || shown == key.algorithm + " " + key.sha256Fingerprint;
    EXPECT_TRUE(matched) << "shown: " << shown;
    EXPECT_FALSE(fs::exists(KnownHostsFile()));

    run = Probe({"--trust", "list", HomeFolder()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.resultLine, "result: 0 Complete") << run.output;
    EXPECT_TRUE(run.Has("): accepted once (--trust)\n")) << run.output;
    EXPECT_FALSE(fs::exists(KnownHostsFile()));
    // "Once" holds for one run of the program: the next process asks again.
    run = Probe({"--trust", "list", HomeFolder()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.Count("): accepted once (--trust)\n"), 1) << run.output;

    StoreHostKey(ServerKeyBlob(shown.substr(0, shown.find(' '))), shown.substr(0, shown.find(' ')));
    run = Probe({"list", HomeFolder()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.resultLine, "result: 0 Complete") << run.output;
    EXPECT_FALSE(run.Has("host key of ")) << run.output;
}

// A key that differs from the stored one is refused without a question (so even --trust cannot
// accept it), the file keeps the old key, and the refusal is final: one connection attempt, no
// reconnection.
TEST_P(ProbeOverSftp, ChangedHostKeyIsRefusedWithoutQuestionAndNotRetried)
{
    const std::string algorithm = "ssh-rsa";  // the host key algorithm our SSH client negotiates
    testsupport::CTempDir keys("corvane-probe-key");
    std::string keygenOutput;
    ASSERT_EQ(testsupport::RunProgram({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                                       (keys.Path() / "other").string()},
                                      &keygenOutput),
              0)
        << keygenOutput;
    std::istringstream pub(keys.ReadFile("other.pub"));
    std::string otherAlgorithm, otherBlob;
    pub >> otherAlgorithm >> otherBlob;
    ASSERT_EQ(otherAlgorithm, algorithm);
    ASSERT_NE(otherBlob, ServerKeyBlob(algorithm));
    StoreHostKey(otherBlob, algorithm);
    const std::string stored = testsupport::ReadWholeFile(KnownHostsFile());

    for (const char* trust : {"", "--trust"}) {
        SCOPED_TRACE(*trust ? "with --trust" : "without --trust");
        std::vector<std::string> arguments = {"--log", "list", HomeFolder()};
        if (*trust) arguments.insert(arguments.begin(), trust);
        const auto started = std::chrono::steady_clock::now();
        SProbeRun run = Probe(arguments);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_TRUE(run.Has("host key has changed")) << run.output;
        EXPECT_NE(run.resultCode, 0) << run.output;
        EXPECT_NE(run.resultCode, 7) << "a code 7 would have the wrapper reconnect\n" << run.output;
        EXPECT_FALSE(run.Has("host key of ")) << "a changed key must not be put to the trust question\n" << run.output;
        EXPECT_EQ(run.Count("connecting to "), 1) << run.output;
        EXPECT_FALSE(run.Has("reconnected")) << run.output;
        // A retry would also have waited for the wrapper's pause between attempts.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << run.output;
        EXPECT_EQ(testsupport::ReadWholeFile(KnownHostsFile()), stored);
    }
}

// A wrong password: the failure is in the connection log and in the result (code 3, exit code 1), it
// is not retried, and neither password reaches the output.
TEST_P(ProbeOverSftp, WrongPasswordEndsInAuthenticationFailure)
{
    StoreHostKey(ServerKeyBlob("ssh-rsa"), "ssh-rsa");
    const std::string wrong = "not-" + Peer().User().password + "-x";
    SProbeRun run = Probe({"--log", "list", HomeFolder()}, &wrong);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.resultLine, "result: 3 Authentication failed") << run.output;
    // The log line of the failed connection, apart from the result line.
    EXPECT_TRUE(run.Has("\nAuthentication failed\n")) << run.output;
    EXPECT_EQ(run.Count("connecting to "), 1) << run.output;
    EXPECT_FALSE(run.Has(wrong)) << run.output;
    EXPECT_FALSE(run.Has(Peer().User().password)) << run.output;

    run = Probe({"--log", "list", HomeFolder()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.resultLine, "result: 0 Complete") << run.output;
}

// Folders and a 200 MB file through every operation: made, uploaded, listed, moved, downloaded,
// deleted; each result and exit code checked, the listings show what was done, and the bytes that
// arrive on the server and back on the local side are the ones sent.
TEST_P(ProbeOverSftp, ManagesFoldersAndCarriesA200MegabyteFileUnchanged)
{
    constexpr std::uint64_t kSize = 200ull << 20;
    StoreHostKey(ServerKeyBlob("ssh-rsa"), "ssh-rsa");
    testsupport::CTempDir local("corvane-probe-big");
    const fs::path original = local.Path() / "original.bin";
    WritePatternFile(original, kSize);
    const std::string originalHash = Sha256OfFile(original);
    ASSERT_EQ(fs::file_size(original), kSize);

    const std::string folder = Remote("probe-folder");
    const std::string inner = folder + "/made";
    auto expectComplete = [](const SProbeRun& run) {
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.resultCode, 0) << run.output;
    };

    expectComplete(Probe({"mkdir", folder}));
    expectComplete(Probe({"mkdir", inner}));
    EXPECT_TRUE(fs::is_directory(Peer().OnDisk(inner)));
    SProbeRun run = Probe({"list", folder});
    expectComplete(run);
    EXPECT_EQ(ListingLine(run.output, "made").rfind("d ", 0), 0u) << run.output;

    const auto started = std::chrono::steady_clock::now();
    run = Probe({"--timeout", "60", "put", original.string(), inner + "/big.bin"});
    const auto uploaded = std::chrono::steady_clock::now();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.resultCode, 0) << run.output;
    ASSERT_TRUE(fs::exists(Peer().OnDisk(inner + "/big.bin"))) << run.output;
    EXPECT_EQ(fs::file_size(Peer().OnDisk(inner + "/big.bin")), kSize);
    EXPECT_EQ(Sha256OfFile(Peer().OnDisk(inner + "/big.bin")), originalHash);
    run = Probe({"list", inner});
    expectComplete(run);
    EXPECT_EQ(ListingLine(run.output, "big.bin").rfind("f " + std::to_string(kSize) + " ", 0), 0u) << run.output;

    expectComplete(Probe({"mv", inner + "/big.bin", folder + "/moved.bin"}));
    run = Probe({"list", inner});
    expectComplete(run);
    EXPECT_EQ(ListingLine(run.output, "big.bin"), "") << run.output;
    run = Probe({"list", folder});
    expectComplete(run);
    EXPECT_EQ(ListingLine(run.output, "moved.bin").rfind("f " + std::to_string(kSize) + " ", 0), 0u) << run.output;
    EXPECT_EQ(ListingLine(run.output, "made").rfind("d ", 0), 0u) << run.output;

    const fs::path back = local.Path() / "back.bin";
    const auto downloading = std::chrono::steady_clock::now();
    run = Probe({"--timeout", "60", "get", folder + "/moved.bin", back.string()});
    const auto downloaded = std::chrono::steady_clock::now();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.resultCode, 0) << run.output;
    ASSERT_TRUE(fs::exists(back)) << run.output;
    EXPECT_EQ(fs::file_size(back), kSize);
    EXPECT_EQ(Sha256OfFile(back), originalHash);
    fs::remove(back);
    fs::remove(original);
    using std::chrono::milliseconds;
    std::printf("200 MB up in %lld ms, down in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(uploaded - started).count()),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(downloaded - downloading).count()));

    // A folder that still holds something is not removed; the file goes, then the folders.
    run = Probe({"rmdir", folder});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.resultCode, 0) << run.output;
    EXPECT_TRUE(fs::is_directory(Peer().OnDisk(folder)));
    expectComplete(Probe({"rm", folder + "/moved.bin"}));
    EXPECT_FALSE(fs::exists(Peer().OnDisk(folder + "/moved.bin")));
    run = Probe({"rm", folder + "/moved.bin"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.resultCode, 2) << run.output;
    // A download of a file that is gone fails as such and leaves nothing behind.
    run = Probe({"get", folder + "/moved.bin", back.string()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.resultCode, 2) << run.output;
    EXPECT_FALSE(fs::exists(back));
    expectComplete(Probe({"rmdir", inner}));
    run = Probe({"list", folder});
    expectComplete(run);
    EXPECT_EQ(ListingLine(run.output, "made"), "") << run.output;
    EXPECT_EQ(ListingLine(run.output, "moved.bin"), "") << run.output;
    expectComplete(Probe({"rmdir", folder}));
    EXPECT_FALSE(fs::exists(Peer().OnDisk(folder)));
}

INSTANTIATE_TEST_SUITE_P(BothServers, ProbeOverSftp, ::testing::Values(EPeer::Proftpd, EPeer::Sshd), PeerName);

}  // namespace
