// The real-server harness itself: each server starts on its own ports, greets, serves the files a test
// puts in place, presents the certificate and host keys the harness reports, and is gone after Stop.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_world.h"
#include "support/under_ci.h"

using namespace testsupport;

namespace {

void SendLine(int fd, const std::string& line)
{
    std::string wire = line + "\r\n";
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
}

// The reply's last line (skips "NNN-" continuation lines).
std::string ReadReply(int fd)
{
    for (;;) {
        std::string line = ReadLine(fd);
        if (line.size() < 4 || line[3] != '-')
            return line;
    }
}

// A program started by a test tells how it ended: its exit status, or -1 and the signal that ended it
// named at the end of its output (a test program that dies after its report shows why).
TEST(RunProgram, GivesTheExitStatusOrNamesTheSignalThatEndedTheProgram)
{
    const struct {
        const char* script;
        int status;
        const char* named;  // in the output, or null: no signal line at all
    } cases[] = {
        {"echo done", 0, nullptr},
        {"echo failed; exit 3", 3, nullptr},
        // The program starts with SIGPIPE at its default action, as a program that does not ignore it.
        {"echo report; kill -PIPE $$", -1, "ended through signal 13 (SIGPIPE: Broken pipe)"},
        {"kill -TERM $$", -1, "ended through signal 15 (SIGTERM: Terminated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string output;
        EXPECT_EQ(RunProgram({"/bin/sh", "-c", c.script}, &output), c.status) << output;
        if (c.named) {
            EXPECT_NE(output.find(c.named), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("ended through signal"), std::string::npos) << output;
        }
    }
}

std::string PeerCertificateSha256(SSL* ssl)
{
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    std::string text;
    char hex[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += hex;
    }
    return text;
}

}  // namespace

class ProftpdHarness : public CProftpdFixture {};

TEST_F(ProftpdHarness, EveryPortAnswersWithItsGreeting)
{
    int ftp = ConnectLoopback(Server().FtpPort());
    ASSERT_GE(ftp, 0);
    EXPECT_EQ(ReadLine(ftp), "220 ProFTPD Server (Corvane test FTP) [127.0.0.1]\r\n");
    ::close(ftp);

    int sftp = ConnectLoopback(Server().SftpPort());
    ASSERT_GE(sftp, 0);
    EXPECT_EQ(ReadLine(sftp), "SSH-2.0-mod_sftp\r\n");
    ::close(sftp);

    EXPECT_NE(Server().FtpPort(), 0);
    EXPECT_LT(Server().PassivePortHigh(), 32768);
}

TEST_F(ProftpdHarness, VirtualUserLogsInAndSeesPreparedFile)
{
    Server().PutFile("sub/hello.txt", "hello world\n");
    int fd = ConnectLoopback(Server().FtpPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ReadLine(fd).substr(0, 4), "220 ");
    SendLine(fd, "USER " + Server().Bob().name);
    EXPECT_EQ(ReadReply(fd).substr(0, 4), "331 ");
    SendLine(fd, "PASS " + Server().Bob().password);
    EXPECT_EQ(ReadReply(fd).substr(0, 4), "230 ");
    SendLine(fd, "TYPE I");
    ReadReply(fd);
    SendLine(fd, "SIZE /sub/hello.txt");
    EXPECT_EQ(ReadReply(fd), "213 12\r\n");
    SendLine(fd, "DELE /sub/hello.txt");  // the server may change what the test put in place
    EXPECT_EQ(ReadReply(fd).substr(0, 4), "250 ");
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(Server().RootDir() / "sub" / "hello.txt"));
}

TEST_F(ProftpdHarness, ImplicitTlsPortPresentsTheReportedCertificate)
{
    int fd = ConnectLoopback(Server().ImplicitFtpsPort());
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(PeerCertificateSha256(ssl), Server().CertificateSha256());
    char buffer[256] = {};
    int n = SSL_read(ssl, buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "220 ProFTPD Server (Corvane implicit FTPS) [127.0.0.1]\r\n");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

TEST(ProftpdHarnessLifecycle, TwoServersRunSideBySideAndStopFreesThePorts)
{
    CProftpdServer first, second;
    SProftpdOptions options;
    options.withSystemUser = false;
    if (!first.Start(options) && first.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << first.Error();
    ASSERT_TRUE(first.IsRunning()) << first.Error();
    ASSERT_TRUE(second.Start(options)) << second.Error();
    EXPECT_NE(first.FtpPort(), second.FtpPort());
    EXPECT_NE(first.WorkDir(), second.WorkDir());

    int held = ConnectLoopback(first.FtpPort());  // an open session must not keep the server alive
    ASSERT_GE(held, 0);
    const int port = first.FtpPort();
    const auto dir = first.WorkDir();
    first.Stop();
    EXPECT_FALSE(first.IsRunning());
    EXPECT_LT(ConnectLoopback(port, std::chrono::milliseconds(500)), 0);
    ::close(held);

    int fd = ConnectLoopback(second.FtpPort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).substr(0, 4), "220 ");
    ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(dir));  // the folder lives as long as the object
}

class SshdHarness : public CSshdFixture {};

TEST_F(SshdHarness, ListenerSendsOpenSshIdentificationAndKeysAreReported)
{
    int fd = ConnectLoopback(Server().Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).substr(0, 16), "SSH-2.0-OpenSSH_");
    ::close(fd);
    ASSERT_EQ(Server().HostKeys().size(), 4u);
    for (const auto& key : Server().HostKeys()) {
        EXPECT_EQ(key.sha256Fingerprint.substr(0, 7), "SHA256:");
        std::string output;
        ASSERT_EQ(RunProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", key.privateKeyFile.string() + ".pub"}, &output), 0);
        EXPECT_NE(output.find(key.sha256Fingerprint + " "), std::string::npos) << output;
    }
    EXPECT_TRUE(std::filesystem::is_directory(Server().HomeDir()));
}

// Runs OpenSSH's sftp client with the given method and password (through SSH_ASKPASS, which answers
// password prompts only) and feeds it `commands`; returns its exit status and output. Its ConnectTimeout
// also bounds the wait for the server's banner, which on a busy machine can take several seconds: it
// waits as long as the server gives a login (LoginGraceTime).
int RunSftpClient(int port, const SPeerUser& user, const std::string& method, const std::string& commands,
                  std::string* output)
{
    CTempDir client("corvane-sshclient");
    const auto askpass =
        client.WriteFile("askpass.sh", "#!/bin/sh\ncase \"$1\" in *assword*) printf '%s\\n' \"$PW\" ;; *) exit 1 ;; esac\n");
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    const std::string script =
        "SSH_ASKPASS='" + askpass.string() + "' SSH_ASKPASS_REQUIRE=force PW='" + user.password + "' sftp -P " +
        std::to_string(port) +
        " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null"
        " -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -o ConnectTimeout=30"
        " -o PreferredAuthentications=" + method + " " + user.name + "@127.0.0.1";
    return RunProgram({"/bin/sh", "-c", script}, output, commands);
}

TEST_F(SshdHarness, TestAccountLogsInWithPasswordAndSftpStartsInItsHome)
{
    Server().PutFile("ready.txt", "ready\n");
    std::string output;
    int rc = RunSftpClient(Server().Port(), Server().User(), "password", "pwd\nls\n", &output);
    EXPECT_EQ(rc, 0) << output << Server().LogTail();
    EXPECT_NE(output.find("Remote working directory: " + Server().HomeDir().string()), std::string::npos) << output;
    EXPECT_NE(output.find("ready.txt"), std::string::npos) << output;
}

class SshdKeyboardInteractive : public CSshdFixture {
protected:
    static void SetUpTestSuite()
    {
        SSshdOptions options;
        options.passwordAuthentication = false;
        options.keyboardInteractive = true;
        options.extraLines = {"RekeyLimit 1M"};
        StartServer(options);
    }
};

TEST_F(SshdKeyboardInteractive, OnlyKeyboardInteractiveThroughPamLogsIn)
{
    std::string output;
    EXPECT_EQ(RunSftpClient(Server().Port(), Server().User(), "keyboard-interactive", "pwd\n", &output), 0)
        << output << Server().LogTail();
    EXPECT_NE(output.find("Remote working directory: "), std::string::npos) << output;
    EXPECT_NE(RunSftpClient(Server().Port(), Server().User(), "password", "pwd\n", &output), 0) << output;
}

TEST_F(ProftpdHarness, SftpPortTakesPasswordsOfVirtualUsersAndKeyboardInteractiveOfTheSystemUser)
{
    std::string output;
    EXPECT_EQ(RunSftpClient(Server().SftpPort(), Server().Alice(), "password", "pwd\n", &output), 0) << output;
    EXPECT_NE(output.find("Remote working directory: /"), std::string::npos) << output;
    if (!Server().HasSystemUser())
        SKIP_OR_FAIL_UNDER_CI() << "no system test account (needs root)";
    EXPECT_EQ(RunSftpClient(Server().SftpPort(), Server().SystemUser(), "keyboard-interactive", "pwd\n", &output), 0)
        << output << Server().LogTail();
}

// ---- A machine without the server ------------------------------------------------------------------
// The test below runs this program again as its child with a PATH in which there is no ProFTPD.

class ProftpdSuiteChildHalf : public CProftpdFixture {};

TEST_F(ProftpdSuiteChildHalf, NeedsTheServer)
{
    EXPECT_TRUE(Server().IsRunning());
}

TEST(MissingServer, IsASkipOnADevelopersMachineAndAFailureWithTheReasonUnderCi)
{
    struct Case {
        const char* ci;        // the child's CI variable; nullptr: not set
        bool fails;
        const char* verdict;   // what the child's output shows
    } const cases[] = {
        {nullptr, false, "[  SKIPPED ] ProftpdSuiteChildHalf.NeedsTheServer"},
        {"", false, "[  SKIPPED ] ProftpdSuiteChildHalf.NeedsTheServer"},
        {"false", false, "[  SKIPPED ] ProftpdSuiteChildHalf.NeedsTheServer"},
        {"1", true, "[  FAILED  ] ProftpdSuiteChildHalf.NeedsTheServer"},
        {"true", true, "[  FAILED  ] ProftpdSuiteChildHalf.NeedsTheServer"},
    };
    const CTempDir noTools("corvane-no-proftpd");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ci ? std::string("CI=") + c.ci : std::string("CI unset"));
        std::vector<std::string> argv = {"env", "-u", "CI", "PATH=" + noTools.Path().string()};
        if (c.ci)
            argv.push_back(std::string("CI=") + c.ci);
        argv.insert(argv.end(), {self, "--gtest_filter=ProftpdSuiteChildHalf.*"});
        std::string output;
        const int status = RunProgram(argv, &output);
        EXPECT_EQ(status != 0, c.fails) << output;
        EXPECT_NE(output.find(c.verdict), std::string::npos) << output;
        EXPECT_NE(output.find("ProFTPD (proftpd) is not installed or not in PATH"), std::string::npos) << output;
    }
}

// The reaper of a test world. A child run of this program makes a world of its own, starts a server
// that it never stops and a program that leaves its process group and session (as a display or a
// file manager's daemon does), writes where they are, and ends the way the report's row says.
namespace {

constexpr const char* kReaperReport = "CORVANE_TEST_REAPER_REPORT";
constexpr const char* kReaperEnd = "CORVANE_TEST_REAPER_END";

// True while `pid` runs (a zombie that nobody reaps has ended).
bool ProcessRuns(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(WorldReaperChildHalf, LeavesAServerAndAProgramRunningAndEnds)
{
    const char* report = std::getenv(kReaperReport);
    const char* end = std::getenv(kReaperEnd);
    ASSERT_TRUE(report && end);
    auto* server = new CProftpdServer;  // never stopped: only the reaper ends it
    SProftpdOptions options;
    options.withSystemUser = false;
    ASSERT_TRUE(server->Start(options)) << server->Error();
    std::string sleeper;
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"}, &sleeper), 0);
    ASSERT_TRUE(WriteWholeFile(report, TestWorldFolder().string() + "\n" + std::to_string(server->Pid()) + "\n" + sleeper));
    const std::string how = end;
    if (how == "killed")
        ::raise(SIGKILL);  // as ctest's time-out ends a test program
    if (how == "crashed")
        std::abort();
    // "returned": the program ends from main with the server still running.
}

// However a test program ends (its time-out's kill, a crash, a return with something left running),
// every process it started in its world ends with it, and its world's folder goes.
TEST(WorldReaper, EveryProcessOfATestProgramsWorldEndsWithTheProgramHoweverItEnds)
{
    if (RunProgram({"/bin/sh", "-c", "command -v proftpd"}) != 0)
        SKIP_OR_FAIL_UNDER_CI() << "ProFTPD (proftpd) is not installed or not in PATH";
    const CTempDir dir("corvane-reaper");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* how : {"killed", "crashed", "returned"}) {
        SCOPED_TRACE(how);
        const std::filesystem::path report = dir.Path() / (std::string(how) + ".txt");
        std::string output;
        // The child makes a world of its own, as every test program ctest starts does.
        RunProgram({"env", "-u", "CORVANE_TEST_WORLD", std::string(kReaperReport) + "=" + report.string(),
                    std::string(kReaperEnd) + "=" + how, self, "--gtest_filter=WorldReaperChildHalf.*"},
                   &output);
        std::istringstream lines(ReadWholeFile(report));
        std::string world;
        pid_t server = -1, sleeper = -1;
        ASSERT_TRUE(std::getline(lines, world) && lines >> server >> sleeper) << output;
        ASSERT_GT(server, 1);
        ASSERT_GT(sleeper, 1);
        // The reaper asks first and kills a moment later; a busy machine may make it late, never wrong.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((ProcessRuns(server) || ProcessRuns(sleeper) || std::filesystem::exists(world)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(ProcessRuns(server)) << "the server of the ended program still runs";
        EXPECT_FALSE(ProcessRuns(sleeper)) << "a program that left its session still runs";
        EXPECT_FALSE(std::filesystem::exists(world)) << world;
        if (ProcessRuns(server))
            ::kill(-server, SIGKILL);
        if (ProcessRuns(sleeper))
            ::kill(sleeper, SIGKILL);
    }
}
