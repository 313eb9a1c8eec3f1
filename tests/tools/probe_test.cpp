#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <sys/wait.h>
#include <utime.h>

#include "../queue/replies_peer.h"
#include "support/build_folder.h"
#include "support/test_data.h"
#include "support/temp_dir.h"
#include "tools/probe/probe_url.h"

namespace {

TEST(ProbeUrl, SchemesHostsPortsAndPaths)
{
    struct Case { const char* url; bool ok; const char* scheme; const char* user; const char* host; int port; const char* path; };
    const Case cases[] = {
        {"file:///", true, "file", "", "", 0, "/"},
        {"file:///tmp/x", true, "file", "", "", 0, "/tmp/x"},
        {"ftp://tester@127.0.0.1:2121/", true, "ftp", "tester", "127.0.0.1", 2121, "/"},
        {"FTPSX://u@host/pub", true, "ftpsx", "u", "host", 0, "/pub"},
        {"sftp://corv%40test@[::1]:2222/a%20b", true, "sftp", "corv@test", "[::1]", 2222, "/a b"},
        {"ftpsi://host", true, "ftpsi", "", "host", 0, "/"},
        {"gopher://host/", false, "", "", "", 0, ""},
        {"ftp://u:secret@host/", false, "", "", "", 0, ""},
        {"ftp://[::1/", false, "", "", "", 0, ""},
        {"ftp://host:99999/", false, "", "", "", 0, ""},
        {"ftp://host:0/", false, "", "", "", 0, ""},
        {"ftp://:21/", false, "", "", "", 0, ""},
        {"ftp://host/a%0d%0aDELE%20x", false, "", "", "", 0, ""},
        {"just text", false, "", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        auto url = probe::ParseProbeUrl(c.url, error);
        ASSERT_EQ(url.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

// The probe runs with a throw-away HOME and XDG folders, so its data folder (known hosts, trusted
// certificates) is never the one of the user running the tests.
const std::filesystem::path& ProbeHome()
{
    static testsupport::CTempDir home("corvane-probe-home");
    return home.Path();
}

// The probe's data folder under ProbeHome.
std::filesystem::path ProbeDataFolder() { return ProbeHome() / "config/Corvane/Client"; }

std::string RunProbe(const std::string& arguments, int& exitCode)
{
    const std::string h = ProbeHome().string();
    std::string command = "env HOME='" + h + "' XDG_CONFIG_HOME='" + h + "/config' XDG_DATA_HOME='" + h +
                          "/data' XDG_RUNTIME_DIR='" + h + "/run' " + testsupport::BuildFolder().string() +
                          "/bin/corvane-probe " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    exitCode = WEXITSTATUS(pclose(pipe));
    return output;
}

TEST(ProbeTool, ListsAPreparedLocalFolder)
{
    testsupport::CTempDir dir("corvane-probe");
    dir.WriteFile("a file.txt", "hello");
    dir.WriteFile("sub/x", "");
    struct utimbuf times {1262349000, 1262349000};  // 2010-01-01 12:30 UTC
    ::utime((dir.Path() / "a file.txt").c_str(), &times);

    int exitCode = -1;
    std::string output = RunProbe("file:/// list " + dir.Path().string(), exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(output.find("f 5 2010-01-01 12:30 a file.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("d 0 "), std::string::npos) << output;
    EXPECT_NE(output.find(" sub\n"), std::string::npos) << output;
    EXPECT_NE(output.find("result: 0 Complete\n"), std::string::npos) << output;

    output = RunProbe("file:/// rm " + (dir.Path() / "absent").string(), exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("result: 3 Access denied"), std::string::npos) << output;

    output = RunProbe("nope://x list", exitCode);
    EXPECT_EQ(exitCode, 2);
}

}  // namespace

#include "base/socket.h"
#include "support/peers.h"
#include "transfer/ftp_test_support.h"

namespace {

// A get never writes through a link at its local name, whatever the link points to: a file of the
// user's elsewhere keeps its bytes, a dangling link's target is not made, the link stays, and the get
// fails. `get` runs the probe's get of a file the server holds (its bytes `served`) into a path.
void CheckAGetNeverWritesThroughALinkAtTheLocalName(const std::function<std::string(const std::string&, int&)>& get)
{
    testsupport::CTempDir local("corvane-probe-link");
    const std::string users = "the user's own file elsewhere\n";
    const std::filesystem::path outside = local.WriteFile("outside/kept.txt", users);
    const struct {
        const char* what;
        std::filesystem::path to;
    } cases[] = {
        {"a link to a file outside", outside},
        {"a dangling link", local.Path() / "outside/nothing.txt"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path at = local.Path() / ("link-" + std::to_string(index++));
        std::filesystem::create_symlink(c.to, at);
        int exitCode = -1;
        const std::string output = get(at.string(), exitCode);
        EXPECT_NE(exitCode, 0) << output;
        EXPECT_EQ(output.find("result: 0 "), std::string::npos) << output;
        EXPECT_TRUE(std::filesystem::is_symlink(at)) << output;
        EXPECT_EQ(testsupport::ReadWholeFile(outside), users) << output;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(local.Path() / "outside/nothing.txt")))
            << output;
    }
}

class ProbeAgainstProftpd : public testsupport::CProftpdFixture {};

TEST_F(ProbeAgainstProftpd, ListsAndManagesAFtpServer)
{
    Server().PutFile("probe/hello.txt", "hello");
    std::string url = "ftp://alice@127.0.0.1:" + std::to_string(Server().FtpPort()) + "/";
    setenv("CORVANE_PASSWORD", Server().Alice().password.c_str(), 1);
    int exitCode = -1;
    std::string output = RunProbe(url + " list /probe", exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("f 5 "), std::string::npos) << output;
    EXPECT_NE(output.find(" hello.txt\n"), std::string::npos) << output;

    output = RunProbe(url + " mkdir /probe/made", exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_TRUE(std::filesystem::is_directory(Server().RootDir() / "probe/made"));
    output = RunProbe(url + " quote \"SITE HELP\"", exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("214"), std::string::npos) << output;

    // FTP over TLS: the self-signed test certificate is refused unless this run trusts it.
    for (const char* scheme : {"ftpsx", "ftpsi"}) {
        int port = std::string(scheme) == "ftpsx" ? Server().FtpPort() : Server().ImplicitFtpsPort();
        std::string tlsUrl = std::string(scheme) + "://alice@127.0.0.1:" + std::to_string(port) + "/";
        output = RunProbe(tlsUrl + " list /probe", exitCode);
        EXPECT_EQ(exitCode, 1) << output;
        // "Once" holds for one run of the program: each process asks again.
        for (int run = 0; run < 2; ++run) {
            output = RunProbe("--trust " + tlsUrl + " list /probe", exitCode);
            EXPECT_EQ(exitCode, 0) << output;
            EXPECT_NE(output.find(" hello.txt\n"), std::string::npos) << output;
            EXPECT_NE(output.find("accepted once (--trust)"), std::string::npos) << output;
        }
    }

    setenv("CORVANE_PASSWORD", "wrong", 1);
    output = RunProbe("--log " + url + " list /", exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("result: 3 "), std::string::npos) << output;
    EXPECT_NE(output.find("Client> PASS *******"), std::string::npos) << output;
    unsetenv("CORVANE_PASSWORD");
}

// An upload gets the transfer options' send-buffer size, as in the transfer queue: the default
// (131072) without an options file, else the file's. Either is a floor: the data connection's buffer
// is left to the system unless the size is above what the system grows it to by itself.
TEST_F(ProbeAgainstProftpd, UploadsWithTheTransferOptionsSendBufferSize)
{
    testsupport::CTempDir local("corvane-probe-upload");
    const std::string content(300000, 'u');
    local.WriteFile("up.bin", content);
    const std::string url = "ftp://alice@127.0.0.1:" + std::to_string(Server().FtpPort()) + "/";
    setenv("CORVANE_PASSWORD", Server().Alice().password.c_str(), 1);
    const std::string large = std::to_string(plib::TcpSendBufferCeiling() + 65536);
    struct Case {
        std::string optionsFile;   // empty: no file
        std::string expected;
    };
    for (const Case& c : {Case{"", ") instead of 131072"},
                          Case{"<Root><SendBufferSize>" + large + "</SendBufferSize></Root>", " to " + large}}) {
        SCOPED_TRACE(c.optionsFile);
        std::filesystem::remove(ProbeDataFolder() / "TransferOptions.xml");
        if (!c.optionsFile.empty()) {
            std::filesystem::create_directories(ProbeDataFolder());
            std::ofstream(ProbeDataFolder() / "TransferOptions.xml") << c.optionsFile;
        }
        std::filesystem::remove(Server().RootDir() / "probe-up.bin");
        int exitCode = -1;
        const std::string output = RunProbe("--log --passive " + url + " put " + (local.Path() / "up.bin").string() + " /probe-up.bin", exitCode);
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "probe-up.bin"), content);
    }
    std::filesystem::remove(ProbeDataFolder() / "TransferOptions.xml");
    unsetenv("CORVANE_PASSWORD");
}

// --text: "TYPE A" before a get or put, with LF in local files and CR LF on the wire (ProFTPD keeps LF
// in its files); without it the bytes go unchanged.
TEST_F(ProbeAgainstProftpd, GetsAndPutsInTextModeWithText)
{
    testsupport::CTempDir local("corvane-probe-text");
    const std::string url = "ftp://alice@127.0.0.1:" + std::to_string(Server().FtpPort()) + "/";
    setenv("CORVANE_PASSWORD", Server().Alice().password.c_str(), 1);
    local.WriteFile("up.txt", "dos\r\nunix\nlast");
    Server().PutFile("served.txt", "one\ntwo\n\nthree\n");
    struct Case {
        const char* option;
        const char* stored;  // what the server's file holds after the put
    };
    for (const Case& c : {Case{"", "dos\r\nunix\nlast"}, Case{"--text ", "dos\nunix\nlast"}}) {
        SCOPED_TRACE(c.option);
        int exitCode = -1;
        std::string output = RunProbe(std::string("--log ") + c.option + url + " put " + (local.Path() / "up.txt").string() + " /up.txt", exitCode);
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_EQ(output.find("Client> TYPE A") != std::string::npos, *c.option != 0) << output;
        EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "up.txt"), c.stored);
        output = RunProbe(std::string(c.option) + url + " get /served.txt " + (local.Path() / "got.txt").string(), exitCode);
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_EQ(testsupport::ReadWholeFile(local.Path() / "got.txt"), "one\ntwo\n\nthree\n");
    }
    unsetenv("CORVANE_PASSWORD");
}

// An FTP peer that accepts every login and cuts the first `cuts` downloads after 64 KB by dropping the
// connection; later downloads get the rest of the 200000-byte file (from the REST offset).
std::string CuttingPeerScript(int cuts)
{
    return "cuts = globals().get('cuts', 0)\n"
           "send('220 scripted\\r\\n')\n"
           "d = None\n"
           "rest = 0\n"
           "while True:\n"
           "    l = line()\n"
           "    if not l:\n"
           "        break\n"
           "    cmd = l.strip().split(' ')[0].upper()\n"
           "    if cmd == 'USER':\n"
           "        send('331 password\\r\\n')\n"
           "    elif cmd == 'PASS':\n"
           "        send('230 in\\r\\n')\n"
           "    elif cmd == 'PWD':\n"
           "        send('257 \"/\"\\r\\n')\n"
           "    elif cmd in ('TYPE', 'CWD'):\n"
           "        send('200 ok\\r\\n')\n"
           "    elif cmd == 'SIZE':\n"
           "        send('213 200000\\r\\n')\n"
           "    elif cmd == 'REST':\n"
           "        rest = int(l.split()[1])\n"
           "        send('350 ok\\r\\n')\n"
           "    elif cmd == 'PASV':\n"
           "        d = socket.socket()\n"
           "        d.bind(('127.0.0.1', 0))\n"
           "        d.listen(1)\n"
           "        p = d.getsockname()[1]\n"
           "        send('227 Entering Passive Mode (127,0,0,1,%d,%d)\\r\\n' % (p // 256, p % 256))\n"
           "    elif cmd == 'RETR':\n"
           "        send('150 here it comes\\r\\n')\n"
           "        dc, _ = d.accept()\n"
           "        if cuts < " + std::to_string(cuts) + ":\n"
           "            globals()['cuts'] = cuts + 1\n"
           "            dc.sendall(b'x' * 65536)\n"
           "            time.sleep(0.1)\n"
           "            dc.close()\n"
           "            c.shutdown(socket.SHUT_RDWR)\n"
           "            break\n"
           "        dc.sendall(b'x' * (200000 - rest))\n"
           "        dc.close()\n"
           "        send('226 done\\r\\n')\n"
           "    elif cmd == 'QUIT':\n"
           "        send('221 bye\\r\\n')\n"
           "        break\n"
           "    else:\n"
           "        send('502 no\\r\\n')\n";
}

std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ProbeTool, RepeatsACutDownloadWithinTheReconnectionBudget)
{
    struct Case {
        const char* name;
        int cuts;
        std::size_t connections;   // the first and every reconnection
        const char* result;
        int exitCode;
    };
    const Case cases[] = {
        // Cut once: one reconnection, the download is made again and completes.
        {"cut once", 1, 2, "result: 4 ", 0},
        // Cut every time: the default budget of 5 reconnections, each followed by a repeat, then
        // the last repeat's loss, never the reconnection's success.
        {"cut every time", 1000, 6, "result: 7 ", 1},
    };
    testsupport::CTempDir local("corvane-probe-cut");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ftptest::CScriptedPeer peer(CuttingPeerScript(c.cuts));
        ASSERT_NE(peer.Port(), 0);
        const std::string target = (local.Path() / c.name).string();
        setenv("CORVANE_PASSWORD", "secret", 1);
        int exitCode = -1;
        const std::string output = RunProbe("--passive ftp://user@127.0.0.1:" + std::to_string(peer.Port()) +
                                                "/ get /big.bin '" + target + "'", exitCode);
        unsetenv("CORVANE_PASSWORD");
        EXPECT_EQ(exitCode, c.exitCode) << output;
        EXPECT_EQ(CountOf(output, "connecting to "), c.connections) << output;
        EXPECT_NE(output.find(c.result), std::string::npos) << output;
        EXPECT_EQ(CountOf(output, "repeating get"), c.connections - 1) << output;
        if (c.exitCode == 0) {
            EXPECT_EQ(std::filesystem::file_size(target), 200000u);
        }
    }
}

// A peer that answers the login as ProFTPD does (an empty USER is refused) and writes each USER and
// PASS line it gets to `logins`; "PWD" answers "/", "FEAT" is unknown to it (a 200 would answer
// another command: the client takes its replies for out of step).
std::string LoginRecordingPeerScript(const std::string& logins)
{
    return "send('220 scripted\\r\\n')\n"
           "while True:\n"
           "    l = line()\n"
           "    if not l:\n"
           "        break\n"
           "    cmd = l.strip().split(' ')[0].upper()\n"
           "    if cmd in ('USER', 'PASS'):\n"
           "        open('" + logins + "', 'a').write(l.rstrip('\\r\\n') + '\\n')\n"
           "    if l.rstrip('\\r\\n') in ('USER', 'USER '):\n"
           "        send('500 USER: command requires a parameter\\r\\n')\n"
           "    elif cmd == 'USER':\n"
           "        send('331 Password required\\r\\n')\n"
           "    elif cmd == 'PASS':\n"
           "        send('230 Logged in\\r\\n')\n"
           "    elif cmd == 'PWD':\n"
           "        send('257 \"/\" is the current folder\\r\\n')\n"
           "    elif cmd == 'FEAT':\n"
           "        send('500 FEAT not understood\\r\\n')\n"
           "    elif cmd == 'QUIT':\n"
           "        send('221 bye\\r\\n')\n"
           "        break\n"
           "    else:\n"
           "        send('200 OK\\r\\n')\n";
}

// A get whose copy nothing proves says so in its result line, as the Transfers window's row does, with
// the client's reason: never "Complete". The scripted peer refuses SIZE and has no XCRC, and the probe
// knows no listed size: nothing can measure the copy.
TEST(ProbeTool, AGetWhoseCopyIsNotProvenSaysSo)
{
    testsupport::CTempDir store("corvane-probe-store");
    testsupport::CTempDir logs("corvane-probe-log");
    testsupport::CTempDir local("corvane-probe-unproven");
    store.WriteFile("nosize-a.bin", std::string(1000, 'g'));
    ftptest::CScriptedPeer peer(
        repliestest::RepliesPeerScript(store.Path().string(), (logs.Path() / "commands").string()), true);
    ASSERT_NE(peer.Port(), 0);
    setenv("CORVANE_PASSWORD", "p", 1);
    int exitCode = -1;
    const std::string output = RunProbe("--passive ftp://u@127.0.0.1:" + std::to_string(peer.Port()) +
                                            "/ get /nosize-a.bin '" + (local.Path() / "got.bin").string() + "'",
                                        exitCode);
    unsetenv("CORVANE_PASSWORD");
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(testsupport::ReadWholeFile(local.Path() / "got.bin"), std::string(1000, 'g'));
    EXPECT_EQ(output.find("result: 4 Complete"), std::string::npos) << output;
    EXPECT_NE(output.find("result: 4 Received, but not proven: the server gave neither the file's size nor its "
                          "checksum, and no listed size is known"),
              std::string::npos)
        << output;
}

TEST(ProbeTool, LogsInAsAnonymousWhenTheUrlNamesNoUser)
{
    struct Case {
        const char* name;
        const char* user;       // the URL's user part, with its '@'
        const char* password;   // CORVANE_PASSWORD, or null when unset
        const char* logins;     // the USER and PASS lines the server got
    };
    const Case cases[] = {
        {"no user, no password", "", nullptr, "USER anonymous\nPASS corvane@\n"},
        {"no user, a password set", "", "secret", "USER anonymous\nPASS corvane@\n"},
        {"a user", "bob@", "secret", "USER bob\nPASS secret\n"},
    };
    testsupport::CTempDir dir("corvane-probe-login");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logins = (dir.Path() / c.name).string();
        ftptest::CScriptedPeer peer(LoginRecordingPeerScript(logins));
        ASSERT_NE(peer.Port(), 0);
        if (c.password) setenv("CORVANE_PASSWORD", c.password, 1);
        else unsetenv("CORVANE_PASSWORD");
        int exitCode = -1;
        const std::string output =
            RunProbe(std::string("ftp://") + c.user + "127.0.0.1:" + std::to_string(peer.Port()) + "/ pwd", exitCode);
        unsetenv("CORVANE_PASSWORD");
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_NE(output.find("result: 0 "), std::string::npos) << output;
        std::ifstream in(logins);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, c.logins) << output;
    }
}

TEST_F(ProbeAgainstProftpd, AGetNeverWritesThroughALinkAtTheLocalName)
{
    Server().PutFile("served-link.bin", std::string(100000, 's'));
    const std::string url = "ftp://alice@127.0.0.1:" + std::to_string(Server().FtpPort()) + "/";
    setenv("CORVANE_PASSWORD", Server().Alice().password.c_str(), 1);
    CheckAGetNeverWritesThroughALinkAtTheLocalName(
        [&](const std::string& local, int& exitCode) { return RunProbe(url + " get /served-link.bin " + local, exitCode); });
    unsetenv("CORVANE_PASSWORD");
}

using ProbeAgainstSshd = testsupport::CSshdFixture;

TEST_F(ProbeAgainstSshd, AGetNeverWritesThroughALinkAtTheLocalName)
{
    Server().PutFile("served-link.bin", std::string(100000, 's'));
    const auto user = Server().User();
    const std::string url = "sftp://" + user.name + "@127.0.0.1:" + std::to_string(Server().Port()) + "/";
    setenv("CORVANE_PASSWORD", user.password.c_str(), 1);
    CheckAGetNeverWritesThroughALinkAtTheLocalName([&](const std::string& local, int& exitCode) {
        return RunProbe("--trust " + url + " get " + (Server().HomeDir() / "served-link.bin").string() + " " + local,
                        exitCode);
    });
    unsetenv("CORVANE_PASSWORD");
}

TEST_F(ProbeAgainstSshd, ListsAndManagesOverSftpOnceTheHostKeyIsTrusted)
{
    Server().PutFile("probe-sftp.txt", "hello");
    const auto user = Server().User();
    const std::string home = Server().HomeDir().string();
    const std::string url = "sftp://" + user.name + "@127.0.0.1:" + std::to_string(Server().Port()) + "/";
    setenv("CORVANE_PASSWORD", user.password.c_str(), 1);
    int exitCode = -1;
    std::string output = RunProbe(url + " list " + home, exitCode);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("refused"), std::string::npos) << output;

    output = RunProbe("--trust " + url + " list " + home, exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("f 5 "), std::string::npos) << output;
    EXPECT_NE(output.find(" probe-sftp.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("result: 0 Complete\n"), std::string::npos) << output;

    output = RunProbe("--trust " + url + " mkdir " + home + "/probe-made", exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_TRUE(std::filesystem::is_directory(Server().HomeDir() / "probe-made"));
    output = RunProbe("--trust " + url + " list " + home + "/missing", exitCode);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("result: 2 "), std::string::npos) << output;
    unsetenv("CORVANE_PASSWORD");
}

}  // namespace
