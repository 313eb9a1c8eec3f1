// A test program run by hand (outside CTest, so without CORVANE_BINARY_DIR and CORVANE_SOURCE_DIR)
// finds the build's programs by itself, and the scripted peer it started ends with it, also when it
// is killed: one such run crashed in the copy of a program and left its HTTP peer running for ever.
#include "support/build_folder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts a test program of the build with `filter`, without the variables CTest sets.
pid_t StartByHand(const std::string& program, const std::string& filter, const fs::path& output)
{
    const std::string path = (testsupport::BuildFolder() / "bin" / program).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("CORVANE_BINARY_DIR");
        ::unsetenv("CORVANE_SOURCE_DIR");
        const std::string filterArgument = "--gtest_filter=" + filter;
        if (FILE* out = std::freopen(output.c_str(), "w", stdout)) ::dup2(::fileno(out), 2);
        ::execl(path.c_str(), path.c_str(), filterArgument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The processes whose command line holds both texts.
std::vector<pid_t> ProcessesWith(const std::string& first, const std::string& second)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line{std::istreambuf_iterator<char>(in), {}};
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool Running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::string::size_type close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

// A program that copies one of the build's programs (CIsolatedHome::CopyProgram) runs and passes:
// without CORVANE_BINARY_DIR it took the folder from a null pointer and crashed (SIGSEGV).
TEST(TestProgramsByHand, ATestThatCopiesAProgramRunsWithoutTheTestEnvironment)
{
    testsupport::CTempDir folder("corvane-by-hand");
    struct SCase {
        const char* program;
        const char* filter;
    } const cases[] = {
        {"test_base_message_channel_test", "ChannelPrograms.TwoCopiesFindEachOtherNotThemselves"},
        {"test_app_client_test_copy_test", "ClientTestCopy.ATestCopyTakesTheHostKeyAnswerFromTheAnswerFile"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.program);
        const fs::path output = folder.Path() / (std::string(c.program) + ".out");
        const pid_t pid = StartByHand(c.program, c.filter, output);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::ifstream in(output);
        const std::string printed{std::istreambuf_iterator<char>(in), {}};
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "") << "\n" << printed;
        EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
    }
}

// The HTTP peer of the updater's tests ends with its test program when that is killed: before, the
// peer stayed and kept its ports.
TEST(TestProgramsByHand, TheHttpPeerEndsWithAKilledTestProgram)
{
    testsupport::CTempDir folder("corvane-by-hand");
    const char* temporary = std::getenv("TMPDIR");
    ASSERT_NE(temporary, nullptr) << "each test program runs with a temporary folder of its own";
    const fs::path output = folder.Path() / "out";
    const pid_t pid = StartByHand("test_updater_http_client_test", "HttpDownload.*", output);
    ASSERT_GT(pid, 0);
    // Killed once its first test runs: the suite's peer is up and has told its ports. The peer's
    // command line names its files in the child's world, which lies in this one's.
    std::vector<pid_t> peers;
    bool ended = false;
    while (peers.empty() && !ended) {
        std::ifstream in(output);
        const std::string printed{std::istreambuf_iterator<char>(in), {}};
        if (printed.find("[ RUN      ]") != std::string::npos)
            peers = ProcessesWith("http_fixture.py", temporary);
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (peers.empty() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_FALSE(peers.empty()) << "the test program ended before its peer was seen";
    ASSERT_FALSE(ended) << "the test program ended before it could be killed";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool running = true;
    while ((running = Running(peers.front())) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running) << "the HTTP peer " << peers.front() << " outlived its test program";
    if (running) ::kill(peers.front(), SIGKILL);
}
