// corvane-test: serial
// Cancel in the transfers window stops the bytes: the client program downloads a folder with one
// large file from a ProFTPD held slow, and its row is cancelled through the window's menu command
// once the first bytes have arrived (the program's test download hook, CORVANE_TEST_DOWNLOAD). The
// row goes at once, and within a second so do the transfer and the server's session for it.
#include "client_processes.h"

#include "../queue/job_test_support.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

namespace {

using namespace clienttest;

class TransferCancelProcess : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
        m_Local = m_Home.Path() / "downloads";
        fs::create_directories(m_Local);
    }

    // The server's sessions that are sending a file (ProFTPD titles them "... RETR /path").
    static std::size_t Sending(const testsupport::CProftpdServer& ftp)
    {
        std::size_t count = 0;
        for (pid_t pid : jobtest::Descendants(ftp.Pid()))
            if (testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline").find("RETR ") != std::string::npos)
                ++count;
        return count;
    }

    std::uint64_t LocalSize(const fs::path& path) const
    {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return error ? 0 : static_cast<std::uint64_t>(size);
    }

    testsupport::CScopedEnv m_Env;
    fs::path m_Local;
};

} // namespace

TEST_F(TransferCancelProcess, CancelFromTheTransfersMenuStopsTheRunningFileWithinASecond)
{
    // 4 MB/s per session: the file would take about 16 s.
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 4000"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    const std::string content = testsupport::PatternBytes(64 * 1024 * 1024, 9);
    ftp.PutFile("pub/big/huge.bin", content);

    m_Env.Set("CORVANE_TEST_DOWNLOAD", "big|" + m_Local.string() + "/|cancel:huge.bin");
    plib::CProcess& process = Start();
    const auto pid = static_cast<pid_t>(process.GetProcessId());
    ASSERT_TRUE(WaitUntilListening(pid)) << Logs();
    ASSERT_EQ(OpenUrl(pid, "ftp://alice:secret1@127.0.0.1:" + std::to_string(ftp.FtpPort()) + "/pub/"), plib::ChannelReply::Ok);

    ASSERT_TRUE(WaitFor([&] { return Logs().find("Test download: cancelled") != std::string::npos; }, 60000))
        << Logs() << ftp.LogTail();
    const auto cancelled = Clock::now();
    const fs::path local = m_Local / "big" / "huge.bin";
    // The server's session for the file ends (it is cut off: the whole file needs many seconds more).
    EXPECT_TRUE(WaitFor([&] { return Sending(ftp) == 0; }, 10000)) << Sending(ftp) << " sessions still sending";
    // A second after the cancel the file has stopped growing.
    while (ElapsedMilliseconds(cancelled) < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t afterASecond = LocalSize(local);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t later = LocalSize(local);
    EXPECT_EQ(later, afterASecond) << "the file still grew more than a second after the cancel";
    EXPECT_LT(later, content.size());

    EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_EQ(WaitForEnd(process, 60000), 0) << Logs();
}
