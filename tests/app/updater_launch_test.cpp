// corvane-test: serial
// The start of the updater: a private copy of the shell stand-in with a stand-in updater "Skylift"
// beside it (fake_skylift.cpp, which answers on the message channel 3 s after its start). The
// visible launch waits for the updater and 1 s more while the event loop keeps running; without an
// updater it gives up after about 16 s; the silent launch returns at once.
//
// The bounds hold on a loaded machine: a launch is never shorter than the waits it owes, and what
// must not happen (the wait running into the 15 s give-up although the updater answered, the silent
// launch waiting for the updater, the event loop stopped for the wait) is far off what lateness
// adds. The longest pause between two ticks of the stand-in's 100 ms timer is printed.
#include "app/updater_launch.h"

#include "shell_program.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;
using shelltest::CShellProgram;

namespace {

struct SLaunch {
    long elapsed = -1;
    long longestTick = -1;
    int busy = -1;
};

SLaunch RunLaunch(const CShellProgram& program, const char* how)
{
    std::string output;
    EXPECT_EQ(program.Run({"launch", how}, &output), 0) << output;
    const auto reports = shelltest::ReportLines(output, "launch");
    SLaunch launch;
    if (reports.size() != 1) {
        ADD_FAILURE() << output;
        return launch;
    }
    launch.elapsed = std::stol(reports[0].at("elapsed"));
    launch.longestTick = std::stol(reports[0].at("longest-tick"));
    launch.busy = std::stoi(reports[0].at("busy"));
    std::printf("the %s launch took %ld ms; the event loop's longest pause was %ld ms\n", how, launch.elapsed,
                launch.longestTick);
    return launch;
}

// Waits up to 30 s until a file that the stand-in updater writes holds a whole line (it ends each
// with a newline); its content then, or what it held at the end of the wait.
std::string WaitForFile(const fs::path& file)
{
    std::string content;
    for (int i = 0; i < 600; ++i) {
        content = testsupport::ReadWholeFile(file);
        if (!content.empty() && content.back() == '\n')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return content;
}

// A private copy of the shell with the stand-in updater beside it; the updater ends with the test.
class CProgramWithUpdater : public CShellProgram {
public:
    CProgramWithUpdater() { fs::copy_file(shelltest::BinaryFolder() / "test_app_fake_skylift", Folder() / "Skylift"); }
    ~CProgramWithUpdater()
    {
        const std::string pid = WaitForFile(Folder() / "skylift.pid");
        if (!pid.empty() && std::stoi(pid) > 0)
            ::kill(std::stoi(pid), SIGTERM);
    }
    std::string UpdaterArguments() const { return WaitForFile(Folder() / "skylift-args.txt"); }
};

bool InstalledUpdaterExists()
{
    for (const plib::TString& path : GetUpdaterProgramPaths())
        if (fs::exists(path.ToUtf8()) && path.ToUtf8().find("/lib/corvane-updater/") != std::string::npos)
            return true;
    return false;
}

// An installed updater would be started in place of the stand-in (or of none).
class UpdaterLaunch : public testing::Test {
protected:
    void SetUp() override
    {
        if (InstalledUpdaterExists())
            SKIP_OR_FAIL_UNDER_CI() << "an installed updater is found first";
    }
};

// The event loop ran throughout a wait of `elapsed` ms when its timer never stood still for a
// quarter of it: a launch that blocked the loop for its wait stands still for all of it.
void ExpectTheLoopRan(const SLaunch& launch)
{
    EXPECT_GE(launch.longestTick, 0);
    EXPECT_LT(launch.longestTick, launch.elapsed / 4) << "the event loop stood still during the wait";
}

} // namespace

TEST_F(UpdaterLaunch, TheVisibleLaunchEndsASecondAfterTheUpdaterAnswersWhileTheWindowsKeepRunning)
{
    CProgramWithUpdater program;
    const SLaunch launch = RunLaunch(program, "visible");
    // The stand-in answers 3 s after its start; polling stops within 50 ms, then 1 s more. Without
    // its answer the launch would poll for 15 s.
    EXPECT_GE(launch.elapsed, 3900);
    EXPECT_LT(launch.elapsed, 15000) << "the wait went on after the updater answered";
    ExpectTheLoopRan(launch);
    EXPECT_EQ(launch.busy, 0);
    EXPECT_EQ(program.UpdaterArguments(), "\n");
}

TEST_F(UpdaterLaunch, TheSilentLaunchReturnsAtOnceAndTheUpdaterSeesSilent)
{
    CProgramWithUpdater program;
    const SLaunch launch = RunLaunch(program, "silent");
    // The stand-in answers only 3 s after its start: a launch that waited for it takes longer.
    EXPECT_LT(launch.elapsed, 3000) << "the silent launch waited for the updater";
    EXPECT_EQ(launch.busy, 0);
    EXPECT_EQ(program.UpdaterArguments(), "/silent\n");
}

TEST_F(UpdaterLaunch, WithoutAnUpdaterTheVisibleLaunchGivesUpAfterAboutSixteenSeconds)
{
    CShellProgram program;
    const SLaunch launch = RunLaunch(program, "visible");
    EXPECT_GE(launch.elapsed, 16000);
    EXPECT_LT(launch.elapsed, 32000) << "the launch did not give up after its 15 s of polling and 1 s more";
    ExpectTheLoopRan(launch);
    EXPECT_EQ(launch.busy, 0);
}
