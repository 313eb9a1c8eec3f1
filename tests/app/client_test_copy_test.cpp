// The client acts on the test variables only as a test copy: with CORVANE_TEST_ANSWERS naming a file
// that accepts the host key, a copy with the test hooks' marker beside it takes the answer from the
// file and lists the server's folder, while the same program without the marker (as tools/run.sh
// runs it from build/bin) puts the host key question on the screen.
#include "client_processes.h"

#include "base/test_answers.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/under_ci.h"

namespace {

using namespace clienttest;

class ClientTestCopy : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        if (HasFatalFailure())
            return;
        if (!m_Ftp.Start() && m_Ftp.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << m_Ftp.Error();
        ASSERT_TRUE(m_Ftp.IsRunning()) << m_Ftp.Error();
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|host key=1\ntask|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    }
    void TearDown() override
    {
        for (const pid_t instance : ListeningInstances())
            ::kill(instance, SIGKILL);
        CClientProcesses::TearDown();
    }

    // The SFTP address of the server's user alice: its host key is new to the client.
    std::string Url() const { return "sftp://alice:secret1@127.0.0.1:" + std::to_string(m_Ftp.SftpPort()) + "/"; }
    std::string Pane() const { return "alice@127.0.0.1-" + std::to_string(m_Ftp.SftpPort()); }

    // Starts the client with the URL; the instance that runs it.
    pid_t StartWithUrl()
    {
        EXPECT_EQ(WaitForEnd(Start({Url()}), kProcessEndWait), 0);
        const std::vector<pid_t> instances = ListeningInstances();
        EXPECT_EQ(instances.size(), 1u);
        return instances.empty() ? 0 : instances.front();
    }

    // True once the instance answers a hand-over with BUSY: a modal window is on its screen.
    bool WaitForModalWindow(pid_t instance, long milliseconds = 30000) const
    {
        plib::CChannelMessage message;
        message.Verb = plib::ChannelVerb::Open;
        message.Fields = {plib::TString::FromUtf8(Url())};
        const auto start = Clock::now();
        while (ElapsedMilliseconds(start) < milliseconds) {
            if (plib::SendChannelMessageTo(plib::TString::FromUtf8(SocketOf(instance).string()), message, 10000) ==
                plib::ChannelReply::Busy)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    testsupport::CProftpdServer m_Ftp;
    testsupport::CScopedEnv m_Env;
};

} // namespace

TEST_F(ClientTestCopy, ATestCopyTakesTheHostKeyAnswerFromTheAnswerFile)
{
    const pid_t instance = StartWithUrl();
    ASSERT_NE(instance, 0);
    EXPECT_TRUE(WaitForConnectionLog(Pane(), "Listing files in /")) << Logs() << m_Ftp.LogTail();
    EXPECT_NE(Logs().find("Test answer: task"), std::string::npos) << Logs();
}

TEST_F(ClientTestCopy, TheProgramWithoutTheMarkerShowsTheHostKeyQuestionWhateverTheAnswerFileSays)
{
    ASSERT_TRUE(fs::remove(Program().parent_path() / plib::kTestHooksMarker));
    const pid_t instance = StartWithUrl();
    ASSERT_NE(instance, 0);
    EXPECT_TRUE(WaitForModalWindow(instance)) << Logs();
    EXPECT_EQ(Logs().find("Test answer"), std::string::npos) << Logs();
    EXPECT_EQ(ConnectionLogs(Pane()).find("Listing files in /"), std::string::npos) << ConnectionLogs(Pane());
}
