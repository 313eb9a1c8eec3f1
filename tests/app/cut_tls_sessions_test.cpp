// corvane-test: serial
// The client program outlives TLS sessions whose server has gone. A program that did not make its
// sends immune to SIGPIPE died when it ended such a session (the close notification written to a
// connection the server had reset): when an FTPS pane was closed after its server session was killed,
// when the trial connection was released after "Accept once", and in an implicit-FTPS folder download
// whose session was killed. The program runs as a process of its own with no signal ignored on its
// behalf; each run must end with exit code 0 when it is closed.
#include "client_processes.h"

#include "../queue/job_test_support.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

#include <csignal>

namespace {

using namespace clienttest;

class CutTlsSessions : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        // The self-signed certificate is accepted once; the close of the window closes the connections.
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt",
                                    "task|certificate could not be verified=1\ntask|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
        if (!m_Ftp.Start() && m_Ftp.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << m_Ftp.Error();
        ASSERT_TRUE(m_Ftp.IsRunning()) << m_Ftp.Error();
        m_Ftp.PutFile("pub/readme.txt", "read me\n");
        m_Local = m_Home.Path() / "downloads";
        fs::create_directories(m_Local);
    }

    // Starts the program, opens `url` in it and waits until the pane `pane` ("user@host-port") has
    // listed the folder; the program's process id.
    pid_t OpenPane(const std::string& url, const std::string& pane)
    {
        plib::CProcess& process = Start();
        const auto pid = static_cast<pid_t>(process.GetProcessId());
        EXPECT_TRUE(WaitUntilListening(pid)) << Logs();
        EXPECT_EQ(OpenUrl(pid, url), plib::ChannelReply::Ok);
        EXPECT_TRUE(WaitForConnectionLog(pane, "readme.txt")) << Logs() << m_Ftp.LogTail();
        return pid;
    }

    void KillSessions() const
    {
        for (pid_t session : jobtest::Descendants(m_Ftp.Pid()))
            ::kill(session, SIGKILL);
    }

    // Closes the program as the window's close does; its exit code.
    int Close(pid_t pid)
    {
        EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        return WaitForEnd(*m_Started.back(), 60000);
    }

    std::string Url(const char* scheme, int port) const
    {
        return std::string(scheme) + "://alice:secret1@127.0.0.1:" + std::to_string(port) + "/pub/";
    }

    testsupport::CScopedEnv m_Env;
    testsupport::CProftpdServer m_Ftp;
    fs::path m_Local;
};

} // namespace

// The certificate is answered "Accept once", which releases the trial connection it was asked on;
// the pane is closed with the program, its server session killed before or still there.
TEST_F(CutTlsSessions, AnFtpsPaneWhoseCertificateWasAcceptedOnceEndsTheProgramWithZero)
{
    const struct {
        const char* name;
        bool killSessions;
    } cases[] = {{"sessions killed before the close", true}, {"sessions open at the close", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = m_Ftp.FtpPort();
        const pid_t pid = OpenPane(Url("ftpsx", port), "alice@127.0.0.1-" + std::to_string(port));
        if (c.killSessions) {
            // The pane's session and the trial connection of the certificate question are gone on the server.
            KillSessions();
            EXPECT_TRUE(WaitFor([&] { return jobtest::Descendants(m_Ftp.Pid()).empty(); }, 10000));
        }
        EXPECT_EQ(Close(pid), 0) << Logs();
    }
}

TEST_F(CutTlsSessions, AnImplicitFtpsFolderDownloadWhoseSessionIsKilledEndsTheProgramWithZero)
{
    std::string content;
    for (int i = 0; i < 20; ++i) {
        content = testsupport::PatternBytes(2 * 1024 * 1024, static_cast<unsigned>(i));
        m_Ftp.PutFile("pub/tree/file-" + std::to_string(i) + ".bin", content);
    }
    // The folder "tree" is downloaded as soon as the pane lists it (the test download hook).
    m_Env.Set("CORVANE_TEST_DOWNLOAD", "tree|" + m_Local.string() + "/|file-19.bin");
    const int port = m_Ftp.ImplicitFtpsPort();
    const pid_t pid = OpenPane(Url("ftpsi", port), "alice@127.0.0.1-" + std::to_string(port));
    EXPECT_TRUE(WaitFor([&] { return Logs().find("Test download: downloading") != std::string::npos; }, 30000)) << Logs();
    // Every session of the server is killed for a while: the pane's, the scan's and the transfers'.
    const auto start = Clock::now();
    while (ElapsedMilliseconds(start) < 3000) {
        KillSessions();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Close(pid), 0) << Logs();
}
