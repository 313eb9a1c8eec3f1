// URLs given to the client program on its command line reach quick connect and open panes on real
// servers: the first start hands its URL to the instance it starts, a later start hands an SFTP URL
// of OpenSSH to the running instance, and the passwords show in no log file; of several URLs only the
// first is opened. The host key question is answered through the test answer file.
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

// Each argument is one URL. A command line of several opens a pane for the first alone, on a server
// that accepts its login, and names the others in the log and to the user, their passwords hidden:
// no command, server log or connection log holds any part of a later URL (they once became the
// first URL's folder: "CWD / sftp://fay:...@host:22/"). The later URLs name real servers and users
// that would show in those logs had they been tried.
TEST_F(QuickConnectStart, OnlyTheFirstUrlOfACommandLineIsOpenedAndNoServerSeesTheOthers)
{
    const fs::path commandLog = m_Home.Path() / "ftp-commands.log";
    testsupport::SProftpdOptions options;
    options.serverLines = {"LogFormat commands \"%m %J\"", "ExtendedLog " + commandLog.string() + " ALL commands"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    ftp.PutFile("pub/readme.txt", "read me\n");
    ftp.PutFile("docs/guide.txt", "guide\n");
    testsupport::CSshdServer ssh;
    if (!ssh.Start() && ssh.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ssh.Error();
    ASSERT_TRUE(ssh.IsRunning()) << ssh.Error();
    ssh.PutFile("incoming/note.txt", "note\n");
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|host key=1\ntask|Close all active connections=6\n"
                                                               "task|Only the first URL of the command line was opened=1\n");

    const std::string at = "@127.0.0.1:";
    const std::string ftpPort = std::to_string(ftp.FtpPort());
    const std::string sshPort = std::to_string(ssh.Port());
    const testsupport::SPeerUser user = ssh.User();
    const std::string incoming = (ssh.HomeDir() / "incoming").string() + "/";
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Pane;         // the first URL's pane, as its connection log's name holds it
        std::string Listed;       // what its connection log shows once the folder is listed
        std::string NotOpened;    // the others, as the log names them
    };
    const std::vector<Case> cases = {
        {"a first start with no running instance: FTP, then SFTP",
         {"ftp://alice:secret1" + at + ftpPort + "/pub", "sftp://fayq:Fy%231secret" + at + sshPort + "/"},
         "alice@127.0.0.1-" + ftpPort, "readme.txt", "sftp://fayq:***" + at + sshPort + "/"},
        {"handed over: SFTP, then FTP and FTP over TLS",
         {"sftp://" + user.name + ":" + user.password + at + sshPort + incoming,
          "ftp://daveq:Dv%232secret" + at + ftpPort + "/", "ftpsx://erinq:Er3secret" + at + ftpPort + "/pub/"},
         user.name + "@127.0.0.1-" + sshPort, "Listing files in " + incoming,
         "ftp://daveq:***" + at + ftpPort + "/ ftpsx://erinq:***" + at + ftpPort + "/pub/"},
        {"handed over: FTP, then SFTP and implicit FTP over TLS",
         {"ftp://alice:secret1" + at + ftpPort + "/docs", "sftp://gusq:Gs4secret" + at + sshPort + "/",
          "ftpsi://halq:Hl5secret" + at + std::to_string(ftp.ImplicitFtpsPort()) + "/"},
         "alice@127.0.0.1-" + ftpPort, "guide.txt",
         "sftp://gusq:***" + at + sshPort + "/ ftpsi://halq:***" + at + std::to_string(ftp.ImplicitFtpsPort()) + "/"},
    };
    // What belongs to the later URLs only: their users and passwords, decoded and as typed.
    const std::vector<std::string> later = {"fayq", "1secret", "daveq", "2secret", "erinq", "Er3secret",
                                            "gusq", "Gs4secret", "halq", "Hl5secret"};
    std::size_t told = 0;
    const std::string answered = "Test answer: task \"Corvane Client\" \"\" -> 1\r\n";
    std::vector<pid_t> instances;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        EXPECT_EQ(WaitForEnd(Start(testCase.Arguments), 60000), 0);
        if (instances.empty())
            instances = ListeningInstances();
        ASSERT_EQ(instances.size(), 1u);
        EXPECT_EQ(ListeningInstances(), instances);
        EXPECT_TRUE(WaitForConnectionLog(testCase.Pane, testCase.Listed)) << Logs() << ftp.LogTail() << ssh.LogTail();
        const std::string named = "Only the first URL of the command line was opened; not opened: " + testCase.NotOpened + "\r\n";
        EXPECT_TRUE(WaitFor([&] { return Logs().find(named) != std::string::npos; }, kProcessEndWait)) << Logs();
        ++told;
        EXPECT_TRUE(WaitFor([&] { return CountInLogs(answered) == told; }, kProcessEndWait)) << Logs();
    }
    EXPECT_EQ(Send(instances[0], plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(WaitForOtherEnd(instances[0], kProcessEndWait));

    // The FTP server got the first URLs' folders and nothing of the others.
    const std::string commands = testsupport::ReadWholeFile(commandLog);
    EXPECT_NE(commands.find("USER alice"), std::string::npos) << commands;
    EXPECT_NE(commands.find("/pub"), std::string::npos) << commands;
    EXPECT_NE(commands.find("/docs"), std::string::npos) << commands;
    // The connection logs: every file of the log folder but the application's own.
    std::string connectionLogs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(DataFolder() / "Logs", error))
        if (entry.is_regular_file() && entry.path().filename() != "CorvaneClient.log")
            connectionLogs += testsupport::ReadWholeFile(entry.path());
    ASSERT_NE(connectionLogs.find("readme.txt"), std::string::npos);
    EXPECT_EQ(commands.find("://"), std::string::npos) << commands;
    const std::string sshLog = testsupport::ReadWholeFile(ssh.WorkDir() / "sshd.log");
    std::string proftpdLogs;
    for (const char* name : {"log/system.log", "log/tls.log", "log/sftp.log"})
        proftpdLogs += testsupport::ReadWholeFile(ftp.WorkDir() / name);
    const std::string logs = Logs();
    for (const std::string& part : later) {
        EXPECT_EQ(commands.find(part), std::string::npos) << part << " in\n" << commands;
        EXPECT_EQ(connectionLogs.find(part), std::string::npos) << part << " in\n" << connectionLogs;
        EXPECT_EQ(sshLog.find(part), std::string::npos) << part << " in\n" << sshLog;
        EXPECT_EQ(proftpdLogs.find(part), std::string::npos) << part << " in\n" << proftpdLogs;
    }
    // The application log names the later URLs with their passwords hidden.
    for (const std::string& secret : std::vector<std::string>{"1secret", "2secret", "Er3secret", "Gs4secret", "Hl5secret", "secret1", user.password})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}
