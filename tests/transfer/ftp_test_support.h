// Helpers shared by the FTP client tests: a handler and a log writer that record what a client
// reports, and a small scripted FTP peer for misbehaving servers.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "support/temp_dir.h"
#include "support/python_program.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_client_interface.h"

namespace ftptest {

// Keeps every log line of a client (all levels).
class CLogCollector : public plib::ILogEntryWriter
{
public:
    CLogCollector() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lines.push_back(entry.Text.ToUtf8());
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lines;
    }
    bool Contains(const std::string& text)
    {
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// Records OnCommand and OnTransfer reports.
class CRecordingHandler : public Ftp::IClientHandler
{
public:
    void OnCommand(Ftp::ErrorCode result, const plib::TString&) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        commands.push_back(result);
    }
    void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t done,
                    std::uint64_t total) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        transfers.push_back({result, done, total});
    }
    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress&, const plib::TString&, const plib::TString&) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        connects.push_back(result);
    }
    struct Transfer {
        Ftp::ErrorCode result;
        std::uint64_t done, total;
    };
    std::mutex m_Lock;
    std::vector<Ftp::ErrorCode> commands;
    std::vector<Transfer> transfers;
    std::vector<Ftp::ErrorCode> connects;
};

// Trusts the test server's self-signed certificate once, as a user would after looking at it.
class CTrustingHandler : public CRecordingHandler
{
public:
    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion&) override
    {
        ++questions;
        return plib::ETrustAnswer::AcceptOnce;
    }
    int questions = 0;
};

// A scripted FTP peer in python3 on 127.0.0.1. The script gets the listening socket's port through
// the variable PORT_FILE; `body` is the Python code run for each accepted connection `c` (a socket
// whose makefile is `f`).
class CScriptedPeer
{
public:
    // `body` serves one connection `c` through send(text) and line(). Connections are served one
    // after another, or with `concurrent` each on a thread of its own (a client that keeps one session
    // open while it opens the next); a concurrent body names what its connections share `global`.
    explicit CScriptedPeer(const std::string& body, bool concurrent = false)
    {
        std::string script =
            "import os, socket, sys, threading, time\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', 0))\n"
            "s.listen(5)\n"
            "open(os.environ['PORT_FILE'] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
            "os.rename(os.environ['PORT_FILE'] + '.tmp', os.environ['PORT_FILE'])\n";
        script += concurrent ? "s.settimeout(300)\ndef serve(c):\n" : "s.settimeout(30)\nwhile True:\n";
        if (!concurrent) {
            script +=
                "    try:\n"
                "        c, _ = s.accept()\n"
                "    except Exception:\n"
                "        break\n";
        }
        script +=
            "    f = c.makefile('rb')\n"
            "    def send(text):\n"
            "        c.sendall(text.encode('utf-8'))\n"
            "    def line():\n"
            "        return f.readline().decode('utf-8', 'replace')\n"
            "    try:\n";
        std::size_t start = 0;
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            script += "        " + body.substr(start, end - start) + "\n";
            start = end + 1;
        }
        script += "    except Exception:\n        pass\n    c.close()\n";
        if (concurrent) {
            script +=
                "while True:\n"
                "    try:\n"
                "        c, _ = s.accept()\n"
                "    except Exception:\n"
                "        break\n"
                "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
        }
        m_Dir.WriteFile("peer.py", script);
        std::string portFile = (m_Dir.Path() / "port").string();
        std::string command = "PORT_FILE=" + portFile + " exec " + testsupport::PythonProgram() + " " +
                              (m_Dir.Path() / "peer.py").string();
        const pid_t test = getpid();
        m_Pid = fork();
        if (m_Pid == 0) {
            // The peer ends with the test program, also with one that crashed or was killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != test) _exit(127);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // A loaded machine can take seconds to start python3; the wait ends as soon as the port is known.
        for (int i = 0; i < 3000 && m_Port == 0; ++i) {
            std::string text = m_Dir.ReadFile("port");
            if (!text.empty()) m_Port = std::stoi(text);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The port may be an earlier peer's: what the client learned of that server (its features) is
        // not this one's, so a test's rows never see each other through the cache.
        Ftp::CFtpClient::ClearFeaturesCache();
    }
    ~CScriptedPeer()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    int Port() const { return m_Port; }

private:
    testsupport::CTempDir m_Dir{"corvane-peer"};
    pid_t m_Pid = -1;
    int m_Port = 0;
};

// A CScriptedPeer body: a small FTP server that logs in anyone, accepts "TYPE" and "CWD", answers
// "PWD" with "/" and answers "STAT" with the Python lines `onStat` (for the connection `c`; "break"
// closes it). Every "STAT" is first counted as a line in the file `statLog` (CountStats).
inline std::string StatPeerScript(const std::string& statLog, const std::string& onStat)
{
    std::string script =
        "import select\n"
        "send('220 scripted\\r\\n')\n"
        "while True:\n"
        "    l = line()\n"
        "    if not l:\n"
        "        break\n"
        "    word = l.strip().split(' ')[0].upper()\n"
        "    if word == 'USER':\n"
        "        send('331 Password please\\r\\n')\n"
        "    elif word == 'PASS':\n"
        "        send('230 Logged in\\r\\n')\n"
        "    elif word in ('TYPE', 'CWD'):\n"
        "        send('250 OK\\r\\n')\n"
        "    elif word == 'PWD':\n"
        "        send('257 \"/\" is the current folder\\r\\n')\n"
        "    elif word == 'STAT':\n"
        "        open('" + statLog + "', 'a').write('STAT\\n')\n";
    std::istringstream lines(onStat);
    for (std::string l; std::getline(lines, l);) script += "        " + l + "\n";
    script +=
        "    else:\n"
        "        send('502 Not here\\r\\n')\n";
    return script;
}

// `text` as a Python string literal.
inline std::string PythonQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        if (c == '\r') quoted += "\\r";
        else if (c == '\n') quoted += "\\n";
        else quoted += c;
    }
    return quoted + "'";
}

// A CScriptedPeer body: a server that logs every command line to `log` (and "<closed>" when the client
// closes the session) and answers USER with `user`, "PASS WrongPw1" with `wrong`, a "PASS" without a
// password with `bare` (where given) and any other PASS with `pass`; "PWD" with `pwd` (lines of their
// own ended by CR LF); after that it lists one file, a.txt, in any folder.
inline std::string LoginRepliesScript(const std::string& log, const std::string& user, const std::string& wrong,
                                      const std::string& pass, const std::string& bare = {},
                                      const std::string& pwd = "257 \"/\" is the current folder")
{
    const std::string bareReply = bare.empty() ? pass : bare;
    return "send('220 peer\\r\\n')\n"
           "while True:\n"
           "    l = line()\n"
           "    if not l:\n"
           "        open(" + PythonQuoted(log) + ", 'a').write('<closed>\\n')\n"
           "        break\n"
           "    open(" + PythonQuoted(log) + ", 'a').write(l.rstrip('\\r\\n') + '\\n')\n"
           "    word = l.strip().split(' ')[0].upper()\n"
           "    if word == 'USER':\n"
           "        send(" + PythonQuoted(user + "\r\n") + ")\n"
           "    elif l.strip() == 'PASS WrongPw1':\n"
           "        send(" + PythonQuoted(wrong + "\r\n") + ")\n"
           "    elif l.strip() == 'PASS':\n"
           "        send(" + PythonQuoted(bareReply + "\r\n") + ")\n"
           "    elif word == 'PASS':\n"
           "        send(" + PythonQuoted(pass + "\r\n") + ")\n"
           "    elif word == 'PWD':\n"
           "        send(" + PythonQuoted(pwd + "\r\n") + ")\n"
           "    elif word in ('TYPE', 'CWD'):\n"
           "        send('250 OK\\r\\n')\n"
           "    elif word == 'STAT':\n"
           "        send('213-Status of /:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 a.txt\\r\\n213 End\\r\\n')\n"
           "    else:\n"
           "        send('502 Not here\\r\\n')\n";
}

// The "STAT" commands a peer logged to `path`.
inline int CountStats(const std::string& path)
{
    std::ifstream in(path);
    int count = 0;
    for (std::string l; std::getline(in, l);) ++count;
    return count;
}

// The wire form of a local text in a text-mode transfer: a CR before every LF that has none.
inline std::string WireForm(const std::string& local)
{
    std::string wire;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '\n' && (i == 0 || local[i - 1] != '\r')) wire += '\r';
        wire += local[i];
    }
    return wire;
}

// The local form of a wire text (and what a Unix server keeps of a text-mode upload): every CR LF
// becomes LF.
inline std::string LocalForm(const std::string& wire)
{
    std::string local;
    for (std::size_t i = 0; i < wire.size(); ++i)
        if (!(wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n')) local += wire[i];
    return local;
}

// The lines of a scripted peer's command log (one command a line), in order; none when it has none.
inline std::vector<std::string> LoggedCommands(const std::string& logPath)
{
    std::ifstream in(logPath);
    std::vector<std::string> commands;
    for (std::string command; std::getline(in, command);) commands.push_back(command);
    return commands;
}

// How many of `commands` start with `start`.
inline std::size_t CountStarting(const std::vector<std::string>& commands, const std::string& start)
{
    std::size_t count = 0;
    for (const std::string& command : commands) count += command.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

// The type in force for each command of a text-mode transfer: SIZE and XCRC only in TYPE I, STOR and
// RETR only in TYPE A; after the measure TYPE A again.
inline void ExpectTextMeasuredInBinaryType(const std::vector<std::string>& commands)
{
    std::string type = "I";
    bool measured = false;
    for (const std::string& command : commands) {
        if (command.rfind("TYPE ", 0) == 0) type = command.substr(5);
        if (command.rfind("SIZE", 0) == 0 || command.rfind("XCRC", 0) == 0) {
            EXPECT_EQ(type, "I") << command;
            measured = true;
        }
        if (command.rfind("STOR", 0) == 0 || command.rfind("RETR", 0) == 0) {
            EXPECT_EQ(type, "A") << command;
        }
    }
    if (measured) {
        EXPECT_EQ(type, "A") << "TYPE A again after the measure";
    }
}

}  // namespace ftptest
