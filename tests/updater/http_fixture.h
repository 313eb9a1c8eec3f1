// The updater tests' HTTP(S) server: http_fixture.py beside this file, started on 127.0.0.1 with a
// certificate from a throw-away CA, and a handler that records what a client reports.
#pragma once

#include "support/peers.h"
#include "support/python_program.h"
#include "support/temp_dir.h"
#include "transfer/ftp_client_interface.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace updatertest {

class CHttpFixtureServer {
public:
    CHttpFixtureServer()
    {
        // Nothing may go through a proxy that the environment names: the server is on loopback.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        std::filesystem::create_directories(DocRoot());
        if (!testsupport::MakeTestCertificate(m_dir.Path(), {true}, &m_error))
            return;
        const char* source = std::getenv("CORVANE_SOURCE_DIR");
        const std::string script = std::string(source && *source ? source : CORVANE_TEST_SOURCE_DIR) + "/tests/updater/http_fixture.py";
        std::vector<std::string> args = {testsupport::PythonProgram(), script, RequestLog().string(), DocRoot().string(),
                                         (m_dir.Path() / "tls.crt").string(), (m_dir.Path() / "tls.key").string()};
        int out[2];
        if (::pipe(out) != 0) {
            m_error = "pipe failed";
            return;
        }
        const pid_t test = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // The peer ends with the test program, also with one that crashed or was killed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != test) ::_exit(127);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Its line of ports; a loaded machine may take many seconds to start Python.
        std::string line;
        pollfd ready{out[0], POLLIN, 0};
        char ch;
        bool waited = false;
        while (!(waited = ::poll(&ready, 1, kStartSeconds * 1000) != 1) && ::read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        ::close(out[0]);
        std::istringstream ports(line);
        if (!(ports >> m_httpPort >> m_httpsPort >> m_silentPort >> m_refusedPort))
            m_error = "the HTTP fixture did not start: '" + line + "'" +
                      (waited ? " and no more within " + std::to_string(kStartSeconds) + " s" : " before it ended");
    }

    ~CHttpFixtureServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    CHttpFixtureServer(const CHttpFixtureServer&) = delete;
    CHttpFixtureServer& operator=(const CHttpFixtureServer&) = delete;

    bool IsRunning() const { return m_error.empty() && m_httpPort > 0; }
    const std::string& Error() const { return m_error; }

    int HttpPort() const { return m_httpPort; }
    int HttpsPort() const { return m_httpsPort; }
    int SilentPort() const { return m_silentPort; }
    int RefusedPort() const { return m_refusedPort; }
    std::string HttpUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + path; }
    std::string HttpsUrl(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_httpsPort) + path; }
    std::filesystem::path CaFile() const { return m_dir.Path() / "ca.crt"; }

    // Files served under /static/.
    std::filesystem::path DocRoot() const { return m_dir.Path() / "docroot"; }
    void PutFile(const std::string& name, const std::string& content) const { testsupport::WriteWholeFile(DocRoot() / name, content); }

    // "<http|https> <request line>" for every request received so far, oldest first.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(RequestLog());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    static constexpr int kStartSeconds = 120;
    std::filesystem::path RequestLog() const { return m_dir.Path() / "requests.log"; }

    testsupport::CTempDir m_dir{"corvane-http"};
    pid_t m_pid = -1;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    int m_silentPort = 0;
    int m_refusedPort = 0;
    std::string m_error;
};

// One server for the tests of a suite.
class CHttpFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = std::make_unique<CHttpFixtureServer>(); }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override { ASSERT_TRUE(s_server && s_server->IsRunning()) << (s_server ? s_server->Error() : ""); }
    static CHttpFixtureServer& Server() { return *s_server; }

private:
    static inline std::unique_ptr<CHttpFixtureServer> s_server;
};

// The n bytes that the fixture's /file/N and /chunked/N send.
inline std::string Pattern(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

struct STransferReport {
    int code = 0;
    std::string text;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// Records the reports of a client; can throw from a chosen report, as the updater window does to
// cancel a download.
class CRecordingHandler : public Ftp::IClientHandler {
public:
    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress&, const plib::TString&, const plib::TString&) override
    {
        connects.push_back(result.code);
    }
    void OnTransfer(Ftp::ErrorCode result, bool upload, const plib::TString&, const plib::TString&, std::uint64_t done,
                    std::uint64_t total) override
    {
        transfers.push_back({result.code, result.text.ToUtf8(), done, total});
        if (upload) uploads++;
        const bool progress = result.code == Ftp::kInProgress;
        if ((progress && static_cast<int>(transfers.size()) == throwAtProgress) || (!progress && throwAtFinal))
            throw std::runtime_error("Stopped by the user");
    }

    std::vector<int> connects;
    std::vector<STransferReport> transfers;
    int uploads = 0;
    int throwAtProgress = -1;  // the 1-based report that throws
    bool throwAtFinal = false;
};

}  // namespace updatertest
