// Tests that start programs: a program run with its output collected (CStandIn) or stopped
// (StopProcess), the own HOME, XDG folders and runtime folder that such a test gives itself and the
// programs it starts (CIsolatedHome), and the marker that makes a copy of a program a test copy
// (MarkTestCopy). Header-only: only tests that link plib include it.
#pragma once

#include "base/process.h"
#include "base/test_answers.h"
#include "support/build_folder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Makes the programs in `folder` test copies: their test hooks act (the marker of base/test_answers.h).
inline void MarkTestCopy(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder / plib::kTestHooksMarker, "");
}

// Stops process `pid` with SIGSTOP and waits (up to 10 s) until the kernel shows every thread of it
// stopped. The signal takes effect only once the thread it went to runs: until then another thread
// of the process may still wake up and answer. False when it did not stop.
inline bool StopProcess(pid_t pid)
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto allStopped = [&] {
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            const std::string line = ReadWholeFile(task.path() / "stat");
            const std::string::size_type close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T')
                return false;
            any = true;
        }
        return any && !error;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!allStopped()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ::usleep(1000);
    }
    return true;
}

// A running program and everything it printed on its standard output so far. The program ends
// when its input is closed (the destructor does that, and kills it after 5 s).
class CStandIn {
public:
    CStandIn(const std::filesystem::path& program, std::vector<plib::TString> arguments)
    {
        arguments.insert(arguments.begin(), plib::TString(program.c_str()));
        m_Process = std::make_unique<plib::CProcess>(arguments);
    }
    ~CStandIn()
    {
        m_Process->CloseInput();
        if (!m_Process->WaitForExit(5000)) ::kill(m_Process->GetProcessId(), SIGKILL);
    }
    CStandIn(const CStandIn&) = delete;
    CStandIn& operator=(const CStandIn&) = delete;

    DWORD Pid() const { return static_cast<DWORD>(m_Process->GetProcessId()); }
    plib::CProcess& Process() { return *m_Process; }

    // Waits up to `milliseconds` until the output after position `from` holds `text`; false when it
    // did not come (or the program ended without it).
    bool WaitFor(const std::string& text, int milliseconds = 10000, std::size_t from = 0)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            Collect();
            if (m_Output.find(text, from) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end || m_Process->GetExitCode() != STILL_ACTIVE) {
                Collect();
                return m_Output.find(text, from) != std::string::npos;
            }
            m_Process->WaitForExit(20);
        }
    }
    // Writes one line to the program's input and returns the next output line that begins with
    // `answerWord` and a blank; empty when none came within 10 s.
    std::string Command(const std::string& line, const std::string& answerWord)
    {
        Collect();
        const std::size_t from = m_Output.size() - 1;   // the output ends with a newline here
        const std::string input = line + "\n";
        EXPECT_EQ(::write(m_Process->GetInputFd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
        if (!WaitFor("\n" + answerWord + " ", 10000, from)) return std::string();
        const std::size_t start = m_Output.find("\n" + answerWord + " ", from) + 1;
        return m_Output.substr(start, m_Output.find('\n', start) - start);
    }
    // The output so far, after a newline of its own (so that every line follows a newline).
    std::string Output()
    {
        Collect();
        return m_Output;
    }
    int Count(const std::string& text)
    {
        Collect();
        int count = 0;
        for (std::size_t at = m_Output.find(text); at != std::string::npos; at = m_Output.find(text, at + 1))
            ++count;
        return count;
    }

private:
    void Collect()
    {
        const std::vector<char> bytes = m_Process->ReadOutput();
        m_Output.append(bytes.begin(), bytes.end());
    }

    std::unique_ptr<plib::CProcess> m_Process;
    std::string m_Output = "\n";
};

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR into a temporary folder while
// the object lives (programs started meanwhile inherit them), and restores them afterwards.
class CIsolatedHome {
public:
    CIsolatedHome()
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const char* old = std::getenv(name);
            m_Saved.push_back({name, old ? old : "", old != nullptr});
        }
        ::setenv("HOME", (m_Dir.Path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_Dir.Path() / "home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_Dir.Path() / "home/.local/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_Dir.Path() / "run").c_str(), 1);
    }
    ~CIsolatedHome()
    {
        for (const CSaved& saved : m_Saved) {
            if (saved.Had)
                ::setenv(saved.Name, saved.Value.c_str(), 1);
            else
                ::unsetenv(saved.Name);
        }
    }
    CIsolatedHome(const CIsolatedHome&) = delete;
    CIsolatedHome& operator=(const CIsolatedHome&) = delete;

    // The temporary folder that holds the home and runtime folders; tests put their files there.
    const std::filesystem::path& Path() const { return m_Dir.Path(); }

    // A copy of a program of build/bin as Path()/`folder`/`name`, so that each run has its own. The
    // copy is a test copy (the test hooks' marker lies beside it) unless `testCopy` is false.
    std::filesystem::path CopyProgram(const std::string& program, const std::string& folder, const std::string& name,
                                      bool testCopy = true) const
    {
        const std::filesystem::path target = m_Dir.Path() / folder / name;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(BuildFolder() / "bin" / program, target);
        if (testCopy)
            MarkTestCopy(target.parent_path());
        return target;
    }

private:
    struct CSaved {
        const char* Name;
        std::string Value;
        bool Had;
    };
    CTempDir m_Dir{"corvane-home"};
    std::vector<CSaved> m_Saved;
};

}  // namespace testsupport
