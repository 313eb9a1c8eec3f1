// corvane-test: sanitize
// Child processes: start with an argument vector, output, waits, exit codes; the user's processes.
#include "base/process.h"

#include "base/file_utils.h"
#include "platform/broken_pipe.h"
#include "platform/last_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using plib::CProcess;
using plib::TString;
using Clock = std::chrono::steady_clock;

namespace {

// Copies the bytes one for one, without any change of encoding.
std::string Text(const std::vector<char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The script reaches sh as a single argument after -c.
CProcess Shell(const char* script)
{
    return CProcess({L"sh", L"-c", TString(script)});
}

TEST(Process, WaitsForTheExpectedTextOrTheTimeOut)
{
    CProcess process({L"sh", L"-c", L"echo READY; sleep 5"});
    ASSERT_GT(process.GetProcessId(), 0);

    auto start = Clock::now();
    // True once READY shows up in the output, although the child is still sleeping.
    EXPECT_TRUE(process.WaitForExit(5000, L"READY"));
    const long long ready = MillisecondsSince(start);
    EXPECT_LT(ready, 1000) << "the text shows at the next look, not when the child ends";
    EXPECT_EQ(process.GetExitCode(), STILL_ACTIVE);
    // Waiting leaves the collected output in place; ReadOutput then hands it over.
    EXPECT_EQ(Text(process.ReadOutput()), "READY\n");

    start = Clock::now();
    EXPECT_FALSE(process.WaitForExit(250));   // steps of 100, 100 and 50 ms
    const long long timedOut = MillisecondsSince(start);
    // The lower bound of 240 rather than 250 leaves room for the clock's rounding.
    EXPECT_GE(timedOut, 240);
    EXPECT_LT(timedOut, 2000);
    std::printf("READY after %lld ms; the 250 ms wait ended after %lld ms\n", ready, timedOut);

    EXPECT_FALSE(process.WaitForExit(0)) << "a wait of 0 looks once";
    ::kill(process.GetProcessId(), SIGTERM);
    EXPECT_TRUE(process.WaitForExit(5000));
    // The exit code of a child ended by a signal is 128 plus the signal number, 143 for SIGTERM.
    EXPECT_EQ(process.GetExitCode(), 128 + SIGTERM);
}

TEST(Process, AMissingProgramGivesNoProcess)
{
    const std::vector<std::vector<TString>> cases = {
        {L"corvane-no-such-program"},
        {L"/nonexistent/folder/program", L"argument"},
        {},
    };
    for (const auto& arguments : cases) {
        // Resets the last error so that ENOENT can only come from the constructor.
        SetLastError(0);
        CProcess process(arguments);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
        EXPECT_EQ(process.GetProcessId(), 0);
        // A process that never started reports -1, while a running one reports STILL_ACTIVE.
        EXPECT_EQ(process.GetExitCode(), -1);
        const auto start = Clock::now();
        // With no process to wait for, the wait returns true at once, well under the 100 ms
        // checked below.
        EXPECT_TRUE(process.WaitForExit(5000, L"anything"));
        EXPECT_LT(MillisecondsSince(start), 100);
        EXPECT_TRUE(process.ReadOutput().empty());
        EXPECT_TRUE(process.ReadErrors().empty());
    }
    testsupport::CTempDir dir("corvane-process");
    // The second argument is the working folder of the child.
    CProcess process({L"pwd"}, TString((dir.Path() / "missing").c_str()));
    EXPECT_EQ(process.GetExitCode(), -1) << "a missing working folder starts nothing";
}

TEST(Process, ArgumentsReachTheChildUnchanged)
{
    const std::vector<TString> arguments = {
        L"a b", L"'quoted'", L"\"double\"", L"$(touch /tmp/corvane-injected)", L"; rm -rf x", L"*", L"", L"back\\slash",
        TString(std::string("\xff\xfe raw bytes")),
    };
    // printf repeats its format once for each argument, so each argument appears bracketed on a
    // line of its own, and the empty one gives "[]".
    std::vector<TString> command = {L"printf", L"[%s]\\n"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    CProcess process(command);
    ASSERT_TRUE(process.WaitForExit(5000));
    EXPECT_EQ(process.GetExitCode(), 0);
    std::string expected;
    for (const TString& argument : arguments)
        expected += "[" + argument.ToAnsi() + "]\n";
    EXPECT_EQ(Text(process.ReadOutput()), expected);
    // The file would exist only if a shell had read the argument as a command.
    EXPECT_FALSE(plib::PathExists(L"/tmp/corvane-injected"));
}

TEST(Process, OutputAndErrorsAreCollectedAndHandedOver)
{
    CProcess process = Shell("printf out; printf err >&2; printf ' more'");
    ASSERT_TRUE(process.WaitForExit(5000));
    // Standard output and standard error are kept apart, each in the order it was written.
    EXPECT_EQ(Text(process.ReadOutput()), "out more");
    EXPECT_EQ(Text(process.ReadErrors()), "err");
    EXPECT_TRUE(process.ReadOutput().empty()) << "handed over once";

    CProcess onErrors = Shell("echo started >&2; sleep 5");
    EXPECT_TRUE(onErrors.WaitForExit(5000, L"started")) << "the expected text may come on standard error";
    EXPECT_EQ(onErrors.GetExitCode(), STILL_ACTIVE);
    ::kill(onErrors.GetProcessId(), SIGKILL);

    // More than a pipe holds: the waits keep reading, so the child never blocks on a full pipe.
    CProcess large = Shell("head -c 1000000 /dev/zero; echo done >&2");
    // A million bytes is far more than a pipe's buffer, so the child finishes only if the wait
    // keeps draining its output.
    ASSERT_TRUE(large.WaitForExit(10000));
    EXPECT_EQ(large.ReadOutput().size(), 1000000u);
    EXPECT_EQ(Text(large.ReadErrors()), "done\n");
}

TEST(Process, ExitCodesWorkingFolderAndSignals)
{
    testsupport::CTempDir dir("corvane-process");
    CProcess inFolder({L"pwd"}, TString(dir.Path().c_str()));
    ASSERT_TRUE(inFolder.WaitForExit(5000));
    EXPECT_EQ(Text(inFolder.ReadOutput()), dir.Path().string() + "\n");

    struct Case {
        const char* script;
        int exitCode;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"kill -TERM $$", 128 + SIGTERM},
        // We ignore SIGPIPE; the child starts with the default action, so the signal ends it.
        {"kill -PIPE $$; exit 0", 128 + SIGPIPE},
    };
    // As in our programs; the rest of this test program keeps the default action.
    IgnoreBrokenPipeSignal();
    for (const Case& c : cases) {
        CProcess process = Shell(c.script);
        EXPECT_TRUE(process.WaitForExit(5000)) << c.script;
        // For the SIGPIPE case the expected code is 128 + 13 = 141.
        EXPECT_EQ(process.GetExitCode(), c.exitCode) << c.script;
    }
    ::signal(SIGPIPE, SIG_DFL);
}

TEST(Process, TheChildIsAlwaysReaped)
{
    pid_t pid = 0;
    {
        // Ending the scope destroys the process object, which has to collect the child's exit
        // status.
        CProcess process = Shell("exit 3");
        pid = process.GetProcessId();
        ASSERT_GT(pid, 0);
    }
    // Once a child has been reaped its /proc entry disappears; a zombie would still have one.
    EXPECT_FALSE(plib::PathExists(TString(("/proc/" + std::to_string(pid)).c_str()))) << "no zombie left";

    // A child that waits for its input ends when the input is closed.
    CProcess reader({L"cat"});
    // cat waits for input that has not come yet, so this wait times out.
    EXPECT_FALSE(reader.WaitForExit(200));
    const char line[] = "through the pipe\n";
    // sizeof line - 1 leaves out the terminating NUL.
    ASSERT_EQ(::write(reader.GetInputFd(), line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    // Closing the input gives cat end of file, so it exits with 0.
    reader.CloseInput();
    EXPECT_TRUE(reader.WaitForExit(5000));
    EXPECT_EQ(Text(reader.ReadOutput()), line);
    EXPECT_EQ(reader.GetExitCode(), 0);
}

TEST(Processes, ListTheUsersProcessesWithTheirExecutables)
{
    CProcess child({L"sleep", L"5"});
    const auto processes = plib::ListProcesses();
    bool self = false, sleeper = false;
    for (const plib::CProcessEntry& entry : processes) {
        // The test program itself must be listed, with the path that GetModulePath reports.
        if (entry.ProcessId == static_cast<DWORD>(::getpid())) {
            self = true;
            EXPECT_EQ(entry.ExecutablePath, plib::GetModulePath());
        }
        if (entry.ProcessId == static_cast<DWORD>(child.GetProcessId())) {
            sleeper = true;
            // Only the file name is compared, since the folder holding sleep differs between
            // systems.
            EXPECT_EQ(plib::GetFileNameFromPath(entry.ExecutablePath), TString(L"sleep"));
        }
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(sleeper);
    EXPECT_TRUE(plib::GetProcessExecutablePath(0x7FFFFFF0).IsEmpty());
    ::kill(child.GetProcessId(), SIGKILL);

    // The branches of the design for Windows 6 and later are the ones that apply.
    EXPECT_TRUE(plib::IsWindowsNT());
    EXPECT_TRUE(plib::IsWindowsXpOrLater());
    EXPECT_TRUE(plib::IsWindowsVistaOrLater());
}

} // namespace
