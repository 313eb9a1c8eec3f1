// corvane-test: serial
// URLs given to the client program on its command line reach quick connect and open panes on real
// servers: the first start hands its URL to the instance it starts, a later start hands an SFTP URL
// of OpenSSH to the running instance, and the passwords show in no log file. The host key question
// is answered through the test answer file.
#include "client_processes.h"

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/under_ci.h"

namespace {

using namespace clienttest;

class QuickConnectStart : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|host key=1\ntask|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    }

    testsupport::CScopedEnv m_Env;
};

} // namespace

TEST_F(QuickConnectStart, UrlsFromTheCommandLineOpenPanesAndNoLogHoldsTheirPasswords)
{
    testsupport::CProftpdServer ftp;
    if (!ftp.Start() && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    ftp.PutFile("pub/readme.txt", "read me\n");
    testsupport::CSshdServer ssh;
    if (!ssh.Start() && ssh.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ssh.Error();
    ASSERT_TRUE(ssh.IsRunning()) << ssh.Error();
    ssh.PutFile("incoming/note.txt", "note\n");

    // No instance yet: this start runs one and hands the URL over to it.
    const std::string ftpUrl = "ftp://alice:secret1@127.0.0.1:" + std::to_string(ftp.FtpPort()) + "/pub";
    EXPECT_EQ(WaitForEnd(Start({ftpUrl}), 60000), 0);
    const std::vector<pid_t> instances = ListeningInstances();
    ASSERT_EQ(instances.size(), 1u);
    const std::string ftpPane = "alice@127.0.0.1-" + std::to_string(ftp.FtpPort());
    EXPECT_TRUE(WaitForConnectionLog(ftpPane, "readme.txt")) << Logs() << ftp.LogTail();

    // A second start hands an SFTP URL to the running instance: a second pane.
    const testsupport::SPeerUser user = ssh.User();
    const std::string sftpUrl = "sftp://" + user.name + ":" + user.password + "@127.0.0.1:" + std::to_string(ssh.Port())
                                + (ssh.HomeDir() / "incoming").string() + "/";
    EXPECT_EQ(WaitForEnd(Start({sftpUrl}), kProcessEndWait), 0);
    EXPECT_EQ(ListeningInstances(), instances);
    const std::string sftpPane = user.name + "@127.0.0.1-" + std::to_string(ssh.Port());
    const std::string folder = (ssh.HomeDir() / "incoming").string() + "/";
    EXPECT_TRUE(WaitForConnectionLog(sftpPane, "Listing files in " + folder)) << Logs() << ssh.LogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ConnectionLogs(sftpPane).find("ERROR"), std::string::npos) << ConnectionLogs(sftpPane);
    EXPECT_NE(Logs().find("host key"), std::string::npos) << Logs();   // asked once, answered from the file

    const std::string logs = Logs();
    EXPECT_EQ(logs.find("secret1"), std::string::npos);
    EXPECT_EQ(logs.find(user.password), std::string::npos);

    EXPECT_EQ(Send(instances[0], plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(WaitForOtherEnd(instances[0], kProcessEndWait));
}
