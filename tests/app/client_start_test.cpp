// corvane-test: serial
// The client program as real processes, each test with its own copy of CorvaneClient and its own
// HOME and XDG folders (shared by the processes of one test, as the processes of one user are):
// the URL hand-over to a running instance or to one it starts, activation of the running instance,
// the single-instance lock, the marker files, /uninstall, the language switch and crash reports.
#include "tests/support/temp_dir.h"

#include "base/message_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNotEnded = -1;

fs::path BuiltProgram()
{
    const char* folder = std::getenv("CORVANE_BINARY_DIR");
    return (folder ? fs::path(folder) : fs::path()) / "bin" / "CorvaneClient";
}

long ElapsedMilliseconds(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// One user's world: a copy of the program, the home and XDG folders, and the processes started.
class ClientStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(BuiltProgram())) << BuiltProgram();
        fs::create_directories(m_Root.Path() / "bin");
        fs::copy_file(BuiltProgram(), Program());
        for (const char* folder : {"home", "config", "data", "runtime"})
            fs::create_directories(m_Root.Path() / folder);
        fs::permissions(m_Root.Path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // No question about the URL handlers at start-up.
        m_Root.WriteFile("config/Corvane/Client/DefaultHandler.xml",
                         "<Root><DefaultHandler>0</DefaultHandler></Root>");
    }

    void TearDown() override
    {
        for (const pid_t pid : m_Started)
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }

    fs::path Program() const { return m_Root.Path() / "bin" / "CorvaneClient"; }
    fs::path DataFolder() const { return m_Root.Path() / "config" / "Corvane" / "Client"; }
    fs::path ChannelFolder() const { return m_Root.Path() / "runtime" / "corvane"; }

    pid_t Start(const std::vector<std::string>& arguments = {})
    {
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string root = m_Root.Path().string();
            ::setenv("HOME", (root + "/home").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            std::vector<char*> argv;
            const std::string program = Program().string();
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        m_Started.push_back(child);
        return child;
    }

    // The wait status once the process has ended within `milliseconds`; kNotEnded otherwise.
    static int WaitForEnd(pid_t pid, long milliseconds)
    {
        const auto start = Clock::now();
        while (true) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return status;
            if (ElapsedMilliseconds(start) >= milliseconds)
                return kNotEnded;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static bool EndedWithZero(int status) { return status != kNotEnded && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

    // The socket of a listening instance; the process ids of all of them.
    fs::path SocketOf(pid_t pid) const { return ChannelFolder() / ("CorvaneClient." + std::to_string(pid) + ".sock"); }
    std::vector<pid_t> ListeningInstances() const
    {
        std::vector<pid_t> result;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(ChannelFolder(), error)) {
            static const std::regex name(R"(CorvaneClient\.(\d+)\.sock)");
            std::smatch match;
            const std::string file = entry.path().filename().string();
            if (std::regex_match(file, match, name) && ::kill(std::stoi(match[1]), 0) == 0)
                result.push_back(std::stoi(match[1]));
        }
        return result;
    }

    bool WaitUntilListening(pid_t pid, long milliseconds = 20000) const
    {
        const auto start = Clock::now();
        while (ElapsedMilliseconds(start) < milliseconds) {
            if (fs::exists(SocketOf(pid)) && Send(pid, plib::ChannelVerb::Ping) == plib::ChannelReply::Ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    plib::ChannelReply Send(pid_t pid, plib::ChannelVerb verb) const
    {
        plib::CChannelMessage message;
        message.Verb = verb;
        return plib::SendChannelMessageTo(plib::TString::FromUtf8(SocketOf(pid).string()), message, 10000);
    }

    // The application log and every other file under the data folder's Logs, joined.
    std::string Logs() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(DataFolder() / "Logs", error))
            if (entry.is_regular_file())
                all += testsupport::ReadWholeFile(entry.path());
        return all;
    }

    void Touch(const std::string& suffix) const { std::ofstream(Program().string() + suffix).flush(); }

    testsupport::CTempDir m_Root{"corvane-client-start"};
    std::vector<pid_t> m_Started;
};

} // namespace

TEST_F(ClientStart, UrlIsHandedToTheRunningInstanceWithoutItsPassword)
{
    const pid_t first = Start();
    ASSERT_TRUE(WaitUntilListening(first));
    const std::string url = "ftp://tester:secret@127.0.0.1:2121/";

    auto started = Clock::now();
    const int handedOver = WaitForEnd(Start({url}), 3000);
    EXPECT_TRUE(EndedWithZero(handedOver)) << handedOver;
    EXPECT_LT(ElapsedMilliseconds(started), 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(Logs().find("Open URL: ftp://tester:***@127.0.0.1:2121/"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("secret"), std::string::npos);

    // Without arguments the second start only brings the first to the front.
    started = Clock::now();
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start(), 5000)));
    EXPECT_NE(Logs().find("Another instance is already running, activating it's main window and terminating the "
                          "second instance."),
              std::string::npos);
    EXPECT_EQ(ListeningInstances(), std::vector<pid_t>{first});

    EXPECT_EQ(Send(first, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(first, 5000)));
}

TEST_F(ClientStart, UrlWithoutARunningInstanceStartsOneAndHandsItTheUrl)
{
    const std::string url = "sftp://tester:hidden@127.0.0.1:2222/pub/";
    const int handedOver = WaitForEnd(Start({url}), 30000);
    EXPECT_TRUE(EndedWithZero(handedOver)) << handedOver;
    const std::vector<pid_t> instances = ListeningInstances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(Logs().find("Open URL: sftp://tester:***@127.0.0.1:2222/pub/"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("hidden"), std::string::npos);
    EXPECT_EQ(Send(instances[0], plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    // Not our child: wait for its socket to go and the process to end.
    const auto start = Clock::now();
    while (::kill(instances[0], 0) == 0 && ElapsedMilliseconds(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(instances[0], 0), 0);
}

TEST_F(ClientStart, InstanceLockHeldElsewhereEndsTheNewStartAfterTenSeconds)
{
    fs::create_directories(ChannelFolder());
    fs::permissions(ChannelFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path lockFile = ChannelFolder() / "corvane-The_CorvaneClient_Application.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const auto started = Clock::now();
    const pid_t client = Start();
    const int status = WaitForEnd(client, 20000);
    const long elapsed = ElapsedMilliseconds(started);
    ::close(lock);
    EXPECT_TRUE(EndedWithZero(status)) << status;
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 15000);
    EXPECT_TRUE(ListeningInstances().empty());
}

TEST_F(ClientStart, MarkerFilesCloseOrEndTheClient)
{
    for (const std::string suffix : {".close", ".terminate"}) {
        SCOPED_TRACE(suffix);
        const pid_t client = Start();
        ASSERT_TRUE(WaitUntilListening(client));
        const auto started = Clock::now();
        Touch(suffix);
        const int status = WaitForEnd(client, 7000);
        EXPECT_TRUE(EndedWithZero(status)) << status;
        EXPECT_LT(ElapsedMilliseconds(started), 7000);
        fs::remove(Program().string() + suffix);
    }
}

TEST_F(ClientStart, MarkersLeftFromBeforeTheStartAreRemovedUnread)
{
    Touch(".close");
    Touch(".terminate");
    const pid_t client = Start();
    ASSERT_TRUE(WaitUntilListening(client));
    EXPECT_EQ(WaitForEnd(client, 7000), kNotEnded);
    EXPECT_FALSE(fs::exists(Program().string() + ".close"));
    EXPECT_FALSE(fs::exists(Program().string() + ".terminate"));
    EXPECT_EQ(Send(client, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, 5000)));
}

TEST_F(ClientStart, InstallRegistersAndUninstallUnregistersAndClosesTheRunningInstance)
{
    const fs::path desktopEntry = m_Root.Path() / "data" / "applications" / "corvane-client.desktop";
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start({"/install"}), 10000)));
    EXPECT_TRUE(fs::exists(desktopEntry));
    EXPECT_TRUE(ListeningInstances().empty());

    const pid_t client = Start();
    ASSERT_TRUE(WaitUntilListening(client));
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start({"/uninstall"}), 10000)));
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, 5000)));
    EXPECT_FALSE(fs::exists(desktopEntry));
}

TEST_F(ClientStart, LanguageSwitchAloneStartsOneInstance)
{
    const pid_t client = Start({"/language=RUS"});
    ASSERT_TRUE(WaitUntilListening(client));
    EXPECT_EQ(ListeningInstances(), std::vector<pid_t>{client});
    EXPECT_NE(testsupport::ReadWholeFile(DataFolder() / "Language.xml").find("RUS"), std::string::npos);
    EXPECT_EQ(Logs().find("/language"), std::string::npos);
    EXPECT_EQ(Send(client, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, 5000)));
}

TEST_F(ClientStart, FatalSignalLeavesAPrivateReportWithBacktraceAndStamp)
{
    const pid_t client = Start();
    ASSERT_TRUE(WaitUntilListening(client));
    ASSERT_EQ(::kill(client, SIGSEGV), 0);
    const int status = WaitForEnd(client, 10000);
    ASSERT_NE(status, kNotEnded);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }

    std::vector<fs::path> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(DataFolder() / "Crashes", error))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(reports[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string report = testsupport::ReadWholeFile(reports[0]);
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(Build: [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2}\n)")))
        << report;
    EXPECT_NE(report.find("Signal: 11 (SEGV)"), std::string::npos) << report;
    const std::size_t backtrace = report.find("Backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos);
    // At least the handler's own frames and the frame it interrupted.
    const std::string frames = report.substr(backtrace);
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << report;
    EXPECT_NE(frames.find("CorvaneClient"), std::string::npos) << report;
}
