// Tests that run the client program as real processes: each test gets its own copy of
// CorvaneClient and its own HOME and XDG folders (shared by the processes of one test, as the
// processes of one user are), the data folder with the start-up question about the URL handlers
// answered, and ways to find, talk to and wait for the instances it started.
#pragma once

#include "support/build_folder.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include "base/message_channel.h"
#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace clienttest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr int kNotEnded = -1;
// How long a test waits for one of the programs to end: generous, for loaded test machines; an
// ending program takes a second or two.
inline constexpr long kProcessEndWait = 30000;

inline fs::path BuiltProgram()
{
    return testsupport::BuildFolder() / "bin" / "CorvaneClient";
}

inline long ElapsedMilliseconds(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// One user's world: a copy of the program, the home and XDG folders, and the processes started.
class CClientProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(BuiltProgram())) << BuiltProgram();
        m_Home.CopyProgram("CorvaneClient", "bin", "CorvaneClient");
        // No question about the URL handlers at start-up.
        fs::create_directories(DataFolder());
        testsupport::WriteWholeFile(DataFolder() / "DefaultHandler.xml", "<Root><DefaultHandler>0</DefaultHandler></Root>");
    }

    void TearDown() override
    {
        for (const auto& process : m_Started)
            if (process->GetExitCode() == STILL_ACTIVE)
                ::kill(process->GetProcessId(), SIGKILL);
        m_Started.clear();
    }

    fs::path Program() const { return m_Home.Path() / "bin" / "CorvaneClient"; }
    fs::path DataFolder() const { return m_Home.Path() / "home" / ".config" / "Corvane" / "Client"; }
    fs::path DataHome() const { return m_Home.Path() / "home" / ".local" / "share"; }
    fs::path ChannelFolder() const { return m_Home.Path() / "run" / "corvane"; }

    plib::CProcess& Start(const std::vector<std::string>& arguments = {})
    {
        std::vector<plib::TString> command{plib::TString::FromUtf8(Program().string())};
        for (const std::string& argument : arguments)
            command.push_back(plib::TString::FromUtf8(argument));
        m_Started.push_back(std::make_unique<plib::CProcess>(command));
        return *m_Started.back();
    }

    // The exit code once the process has ended within `milliseconds` (128 + the signal when a
    // signal ended it); kNotEnded otherwise.
    static int WaitForEnd(plib::CProcess& process, long milliseconds)
    {
        process.WaitForExit(static_cast<DWORD>(milliseconds));
        const int code = process.GetExitCode();
        return code == STILL_ACTIVE ? kNotEnded : code;
    }

    static bool EndedWithZero(int code) { return code == 0; }

    // Waits until a process that is not our child (an instance another start launched) has ended;
    // false when it had not ended within `milliseconds`, and then it is ended here.
    static bool WaitForOtherEnd(pid_t pid, long milliseconds)
    {
        const auto start = Clock::now();
        while (::kill(pid, 0) == 0 && ElapsedMilliseconds(start) < milliseconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::kill(pid, 0) != 0)
            return true;
        ::kill(pid, SIGKILL);
        return false;
    }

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

    // Hands `url` to the running instance `pid`, as a start with that URL does.
    plib::ChannelReply OpenUrl(pid_t pid, const std::string& url) const
    {
        plib::CChannelMessage open;
        open.Verb = plib::ChannelVerb::Open;
        open.Fields = {plib::TString::FromUtf8(url)};
        return plib::SendChannelMessageTo(plib::TString::FromUtf8(SocketOf(pid).string()), open, 10000);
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

    // How often `text` stands in Logs().
    std::size_t CountInLogs(const std::string& text) const
    {
        const std::string logs = Logs();
        std::size_t count = 0;
        for (std::size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size()))
            ++count;
        return count;
    }

    // Waits until `done` holds; false after `milliseconds`.
    static bool WaitFor(const std::function<bool()>& done, long milliseconds)
    {
        const auto start = Clock::now();
        while (!done()) {
            if (ElapsedMilliseconds(start) > milliseconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The connection log files whose name holds `fragment` (a pane's "user@host-port"), joined.
    std::string ConnectionLogs(const std::string& fragment) const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(DataFolder() / "Logs", error))
            if (entry.path().filename().string().find(fragment) != std::string::npos)
                all += testsupport::ReadWholeFile(entry.path());
        return all;
    }

    bool WaitForConnectionLog(const std::string& fragment, const std::string& text, long milliseconds = 30000) const
    {
        const auto start = Clock::now();
        while (ElapsedMilliseconds(start) < milliseconds) {
            if (ConnectionLogs(fragment).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void Touch(const std::string& suffix) const { std::ofstream(Program().string() + suffix).flush(); }

    testsupport::CIsolatedHome m_Home;
    std::vector<std::unique_ptr<plib::CProcess>> m_Started;
};

} // namespace clienttest
