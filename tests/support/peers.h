// Real servers for network tests, started on 127.0.0.1 from a throw-away folder:
//  - CProftpdServer: one ProFTPD process with plain FTP + explicit TLS ("AUTH TLS") + MODE Z + XCRC on
//    one port, implicit TLS on the next, SFTP (mod_sftp) on the one after, and a block of passive ports.
//    Virtual users only (AuthUserFile), a fresh certificate, fresh SSH host keys, DigestCache off.
//  - CSshdServer: OpenSSH's sshd in the foreground (-D -e) with fresh host keys and the system test
//    account "corvane-test" (needs root), held while the server object lives: it has a password drawn for
//    the run and no shell, and goes when its last holder does (support/test_account.h).
//
// Several test programs and several developers run at once: ports are picked at random among free ones
// below the ephemeral range, every file lives in the server's own throw-away folder, and a server is
// stopped only by its own process id (and its process group, or its descendants for sshd).
// Nothing outside the throw-away folder is written, except the system test account while it is held.
//
// Typical use, one server per test program:
//
//     class FtpGreeting : public testsupport::CProftpdFixture {};
//     TEST_F(FtpGreeting, ...) { ... Server().FtpPort() ... }
//
// or with options: derive, and in the derived class's static SetUpTestSuite call
// StartServer(options).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/under_ci.h"

namespace testsupport {

class CTestAccountHold;

inline constexpr const char* kLoopbackHost = "127.0.0.1";

struct SPeerUser {
    std::string name;
    std::string password;
};

// The system account that sshd and ProFTPD's keyboard-interactive (PAM) logins use.
SPeerUser SystemTestUser();

// One SSH host key of a server.
struct SHostKey {
    std::string algorithm;          // as in the .pub file: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", "ssh-dss"
    std::string publicKeyBase64;    // the public key blob, base64 as in the .pub file
    std::string sha256Fingerprint;  // "SHA256:..." as ssh-keygen -l prints it
    std::filesystem::path privateKeyFile;
};

struct SProftpdOptions {
    // TimeoutIdle in seconds for every server of the process; 0 keeps ProFTPD's default (600).
    int idleTimeoutSeconds = 0;
    // TLSRequired and TLSOptions of the plain/explicit server ("off", "ctrl", "on", "data", ...;
    // options such as "NoSessionReuseRequired").
    std::string tlsRequired = "off";
    std::string tlsOptions;
    // The server certificate: self-signed by default. With certificateFromTestCa a throw-away CA signs
    // it instead (CaCertificateFile()), so that a test can trust the chain and still check the names.
    bool certificateFromTestCa = false;
    std::string certificateCommonName = "127.0.0.1";
    std::vector<std::string> certificateAltNames = {"IP:127.0.0.1", "DNS:localhost"};
    // mod_sftp algorithm lists (space-separated ProFTPD values); pin one value for an interop case.
    std::string sftpKeyExchanges =
        "curve25519-sha256 ecdh-sha2-nistp256 ecdh-sha2-nistp384 ecdh-sha2-nistp521 diffie-hellman-group18-sha512 "
        "diffie-hellman-group16-sha512 diffie-hellman-group14-sha256 diffie-hellman-group-exchange-sha256 "
        "diffie-hellman-group-exchange-sha1 diffie-hellman-group14-sha1 diffie-hellman-group1-sha1 rsa1024-sha1";
    std::string sftpCiphers =
        "aes256-ctr aes192-ctr aes128-ctr aes256-gcm@openssh.com aes128-gcm@openssh.com aes256-cbc aes192-cbc "
        "aes128-cbc blowfish-cbc cast128-cbc 3des-cbc";
    std::string sftpDigests =
        "hmac-sha2-256 hmac-sha2-512 hmac-sha2-256-etm@openssh.com hmac-sha2-512-etm@openssh.com hmac-sha1 "
        "hmac-sha1-etm@openssh.com hmac-sha1-96 hmac-md5 hmac-md5-96 hmac-ripemd160 umac-64@openssh.com "
        "umac-128@openssh.com";
    std::string sftpHostKeys = "ssh-ed25519 ecdsa-sha2-nistp256 rsa-sha2-512 rsa-sha2-256 ssh-rsa ssh-dss";
    std::string sftpCompression = "on";  // "on" (zlib), "delayed" (zlib@openssh.com) or "off"
    // The system account "corvane-test" (for keyboard-interactive through PAM) is held while the server
    // object lives and added to the virtual users when running as root; set false to leave the system
    // untouched.
    bool withSystemUser = true;
    // Every server of the process also listens on ::1 (same ports), for clients that connect over IPv6.
    bool alsoOnIpv6Loopback = false;
    // Extra configuration lines: in <Global>, in the main (plain/explicit) server, in the implicit
    // TLS virtual host, in the SFTP virtual host.
    std::vector<std::string> globalLines;
    std::vector<std::string> serverLines;
    std::vector<std::string> implicitLines;
    std::vector<std::string> sftpLines;
};

class CProftpdServer {
public:
    CProftpdServer();
    ~CProftpdServer();  // Stop()

    CProftpdServer(const CProftpdServer&) = delete;
    CProftpdServer& operator=(const CProftpdServer&) = delete;

    // Prepares the throw-away folder, starts the server and waits (up to 10 s) until the FTP port sends
    // its "220" greeting. False with Error() on failure; EnvironmentMissing() then tells whether the
    // machine lacks what is needed (a reason to skip rather than fail).
    bool Start(const SProftpdOptions& options = {});
    // Stops the server by its process group: SIGTERM, up to 3 s, then SIGKILL. Idempotent.
    void Stop();
    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& Error() const { return m_error; }
    bool EnvironmentMissing() const { return m_environmentMissing; }

    const char* Host() const { return kLoopbackHost; }
    int FtpPort() const { return m_basePort; }
    int ImplicitFtpsPort() const { return m_basePort + 1; }
    int SftpPort() const { return m_basePort + 2; }
    int PassivePortLow() const { return m_basePort + 3; }
    int PassivePortHigh() const { return m_basePort + kPassivePortCount + 2; }

    // Virtual users; all share the home RootDir(), jailed there (DefaultRoot ~).
    static SPeerUser Alice() { return {"alice", "secret1"}; }
    static SPeerUser Bob() { return {"bob", "bob pass"}; }
    // The system account, also a virtual user with the same home; only when HasSystemUser().
    SPeerUser SystemUser() const { return SystemTestUser(); }
    bool HasSystemUser() const { return m_hasSystemUser; }

    // The users' home on disk: "/" of their sessions. Files placed here must belong to VirtualUid()
    // for the server to change them; PutFile does that.
    const std::filesystem::path& RootDir() const { return m_rootDir; }
    std::filesystem::path PutFile(const std::filesystem::path& relative, const std::string& content) const;
    std::filesystem::path PutFolder(const std::filesystem::path& relative) const;
    uid_t VirtualUid() const { return m_virtualUid; }
    gid_t VirtualGid() const { return m_virtualGid; }

    const std::filesystem::path& WorkDir() const { return m_dir->Path(); }
    std::filesystem::path CertificateFile() const;    // PEM
    std::filesystem::path CaCertificateFile() const;  // PEM, only with certificateFromTestCa
    // SHA-256 of the server certificate's DER form, upper-case hex pairs joined by ':'.
    const std::string& CertificateSha256() const { return m_certSha256; }
    const std::vector<SHostKey>& HostKeys() const { return m_hostKeys; }
    // The tail of the server's logs, for failure messages.
    std::string LogTail() const;

    static constexpr int kPassivePortCount = 20;

private:
    bool Prepare(const SProftpdOptions& options);
    std::string RenderConfig(const SProftpdOptions& options) const;

    std::unique_ptr<CTempDir> m_dir;
    std::filesystem::path m_rootDir;
    pid_t m_pid = -1;
    int m_basePort = 0;
    uid_t m_virtualUid = 2001;
    gid_t m_virtualGid = 2001;
    bool m_hasSystemUser = false;
    std::unique_ptr<CTestAccountHold> m_account;
    bool m_environmentMissing = false;
    std::string m_error;
    std::string m_certSha256;
    std::vector<SHostKey> m_hostKeys;
};

struct SSshdOptions {
    // PasswordAuthentication yes/no.
    bool passwordAuthentication = true;
    // KbdInteractiveAuthentication through PAM (UsePAM yes). sshd then sends a "Password: " prompt and
    // a second request with no prompts.
    bool keyboardInteractive = false;
    // Lines appended to sshd_config (e.g. "RekeyLimit 64K", "Ciphers 3des-cbc").
    std::vector<std::string> extraLines;
    // Extra command-line arguments (e.g. "-o", "Ciphers=aes128-cbc").
    std::vector<std::string> extraArguments;
    // The "sftp" subsystem is offered; without it sshd refuses the subsystem request.
    bool sftpSubsystem = true;
    // The test account gets a shell while the server lives, for "exec" requests (sshd runs a command
    // through the user's shell). Without it the account has none: the SFTP subsystem needs none.
    bool runsCommands = false;
};

class CSshdServer {
public:
    CSshdServer();
    ~CSshdServer();  // Stop()

    CSshdServer(const CSshdServer&) = delete;
    CSshdServer& operator=(const CSshdServer&) = delete;

    // Needs root (the system test account and sshd's privilege separation). Waits (up to 10 s) for the
    // "SSH-2.0-" identification. False with Error(); EnvironmentMissing() as for ProFTPD.
    bool Start(const SSshdOptions& options = {});
    // Ends the listener's descendants (open sessions) deepest first, then the listener. Idempotent.
    void Stop();
    // Starts a stopped server again with the same port, host keys, configuration and files.
    bool Restart();
    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& Error() const { return m_error; }
    bool EnvironmentMissing() const { return m_environmentMissing; }

    const char* Host() const { return kLoopbackHost; }
    int Port() const { return m_port; }
    SPeerUser User() const { return SystemTestUser(); }
    // The folder an SFTP session starts in (owned by the test account).
    const std::filesystem::path& HomeDir() const { return m_homeDir; }
    // Files and folders below HomeDir(), owned by the test account (missing folders are made).
    std::filesystem::path PutFile(const std::filesystem::path& relative, const std::string& content) const;
    std::filesystem::path PutFolder(const std::filesystem::path& relative) const;
    const std::filesystem::path& WorkDir() const { return m_dir->Path(); }
    const std::vector<SHostKey>& HostKeys() const { return m_hostKeys; }
    std::string LogTail() const;

private:
    std::unique_ptr<CTempDir> m_dir;
    std::filesystem::path m_homeDir;
    pid_t m_pid = -1;
    int m_port = 0;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_environmentMissing = false;
    std::string m_error;
    std::vector<SHostKey> m_hostKeys;
    std::vector<std::string> m_argv;   // the last start's command line
    std::unique_ptr<CTestAccountHold> m_account;
};

// Fixtures that share one server among the tests of a suite. SetUp skips (environment missing; under
// CI it fails) or fails (the server would not start) each test when the server is not running. A suite that needs
// options defines its own static SetUpTestSuite that calls StartServer(options).
template <class TServer, class TOptions>
class CServerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartServer(TOptions{}); }
    static void TearDownTestSuite() { s_server.reset(); }
    static void StartServer(const TOptions& options)
    {
        s_server = std::make_unique<TServer>();
        s_server->Start(options);
    }
    static TServer& Server() { return *s_server; }
    void SetUp() override
    {
        if (!s_server)
            SKIP_OR_FAIL_UNDER_CI() << "no test server was started for this suite";
        if (s_server->EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << s_server->Error();
        ASSERT_TRUE(s_server->IsRunning()) << "test server: " << s_server->Error();
    }

private:
    static inline std::unique_ptr<TServer> s_server;
};

using CProftpdFixture = CServerFixture<CProftpdServer, SProftpdOptions>;
using CSshdFixture = CServerFixture<CSshdServer, SSshdOptions>;

// A server certificate for tests: tls.crt and tls.key (0600) in a folder, self-signed or signed by a
// throw-away CA that is written beside them (ca.crt, ca.key) for the client to trust.
struct STestCertificateOptions {
    bool fromTestCa = false;
    std::string commonName = "127.0.0.1";
    std::vector<std::string> altNames = {"IP:127.0.0.1", "DNS:localhost"};
};
// Makes the files with openssl; false with `error` set when that fails.
bool MakeTestCertificate(const std::filesystem::path& dir, const STestCertificateOptions& options, std::string* error);

// The processes below `root` (a server's sessions), deepest first.
std::vector<pid_t> DescendantProcesses(pid_t root);

// Small blocking helpers for tests that speak a protocol by hand.
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A port of 127.0.0.1 that nothing listens on (it was free a moment ago).
int ClosedLoopbackPort();
// Reads up to and including the next '\n' (or until the time-out or EOF); the bytes read.
std::string ReadLine(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs a program (argv[0] is looked up in PATH), feeding `input` to its stdin; returns its exit status
// (-1 when it could not run, or when a signal ended it: the output then ends with a line that names
// the signal) and its stdout+stderr in *output when given. The program starts with SIGPIPE at its
// default action.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string& input = {});

}  // namespace testsupport
