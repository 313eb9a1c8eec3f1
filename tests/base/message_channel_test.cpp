// corvane-test: sanitize
// The message channel between our programs and the instance look-ups over it, with copies of a
// stand-in program (tests/base/channel_helper.cpp) that listen as our programs do.
#include "base/message_channel.h"

#include "base/process.h"
#include "base/runtime_folder.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "tests/base/channel_wire.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using plib::ChannelReply;
using plib::ChannelVerb;
using plib::CChannelMessage;
using plib::TString;
using channeltest::Frame;
using channeltest::Hex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const char kHelperName[] = "CorvaneChannelHelper";

CChannelMessage Message(ChannelVerb verb, std::vector<TString> fields = {})
{
    CChannelMessage message;
    message.Verb = verb;
    message.Fields = std::move(fields);
    return message;
}

using testsupport::CStandIn;

// Gives the test (and the programs it starts) their own HOME, XDG folders and runtime folder, and
// copies of the stand-in program.
class ChannelPrograms : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(plib::GetRuntimeFolder().IsEmpty()); }

    // A copy of the stand-in program as `folder`/`name`.
    fs::path Copy(const std::string& folder, const std::string& name = kHelperName)
    {
        return m_Home.CopyProgram("corvane-channel-helper", folder, name);
    }
    // Starts a program and waits until it listens.
    std::unique_ptr<CStandIn> Listening(const fs::path& program, std::vector<TString> arguments = {})
    {
        auto helper = std::make_unique<CStandIn>(program, std::move(arguments));
        EXPECT_TRUE(helper->WaitFor("\nREADY ")) << helper->Output();
        return helper;
    }

    testsupport::CIsolatedHome m_Home;
};

TEST_F(ChannelPrograms, TwoCopiesFindEachOtherNotThemselves)
{
    const fs::path first = Copy("a"), second = Copy("b");
    auto a = Listening(first);
    auto b = Listening(second);

    EXPECT_EQ(a->Command("find", "FOUND"), "FOUND " + std::to_string(b->Pid()));
    EXPECT_EQ(b->Command("find", "FOUND"), "FOUND " + std::to_string(a->Pid()));

    // From a third process (this test): by file name without case, by full path, by a path that
    // names no file (its file name counts).
    const DWORD lowest = std::min(a->Pid(), b->Pid());
    fs::create_directory_symlink(second.parent_path(), m_Home.Path() / "b-link");
    struct Case {
        std::string executable;
        DWORD expected;
    } cases[] = {
        {kHelperName, lowest},
        {"corvanechannelhelper", lowest},
        {second.string(), b->Pid()},
        {first.string(), a->Pid()},
        {(m_Home.Path() / "b-link" / kHelperName).string(), b->Pid()},  // the same file through a link
        {(m_Home.Path() / "A" / kHelperName).string(), lowest},   // no such file: by name
        {"/nowhere/CORVANECHANNELHELPER", lowest},
        {"OtherProgram", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plib::FindOtherInstanceProcess(TString(c.executable)), c.expected) << c.executable;

    // A program whose file was replaced (" (deleted)") is still itself.
    fs::remove(first);
    EXPECT_EQ(b->Command("find", "FOUND"), "FOUND " + std::to_string(a->Pid()));

    // Once one copy has ended, the other finds nobody.
    b.reset();
    EXPECT_EQ(a->Command("find", "FOUND"), "FOUND 0");
}

TEST_F(ChannelPrograms, MessagesReachAListeningProgram)
{
    const fs::path program = Copy("a");
    auto listener = Listening(program, {L"--dialog"});
    auto other = Listening(Copy("b"));

    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Ping)), ChannelReply::Ok);
    EXPECT_TRUE(listener->WaitFor("\nGOT PING " + std::to_string(::getpid()) + "\n"));

    // Fields are bytes: blanks, '*', a tab, a newline and bytes that are not UTF-8 arrive as sent.
    const std::string source = "/tmp/Corvane-DropToExplorer-Temp/a b*c";
    const std::string destination = std::string("/home/u/dest\tx\ny \xff\xfe");
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(),
                                       Message(ChannelVerb::Drop, {TString(source), TString(destination)})),
              ChannelReply::Ok);
    EXPECT_TRUE(listener->WaitFor("\nGOT DROP " + std::to_string(::getpid()) + "\nFIELD " + Hex(source) + "\nFIELD "
                                  + Hex(destination) + "\n"))
        << listener->Output();
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Open, {L"sftp://host/path"})),
              ChannelReply::Ok);
    EXPECT_TRUE(listener->WaitFor("\nFIELD " + Hex("sftp://host/path") + "\n"));
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Open, {L"ftp://a/", L"sftp://b:***@c/"})),
              ChannelReply::Ok);
    EXPECT_TRUE(listener->WaitFor("\nFIELD " + Hex("ftp://a/") + "\nFIELD " + Hex("sftp://b:***@c/") + "\n"));

    // ACTIVATE from another copy of the same program, with its log line.
    EXPECT_EQ(other->Command("activate", "ACTIVATE"), "ACTIVATE 1");
    EXPECT_TRUE(other->WaitFor("\nLOG 3 Another instance is already running, activating it's main window and "
                               "terminating the second instance.\n"));
    EXPECT_TRUE(listener->WaitFor("\nGOT ACTIVATE " + std::to_string(other->Pid()) + "\n"));

    // CLOSE closes the dialog, then the main window, and the program ends.
    EXPECT_EQ(other->Command("close\t" + std::string(kHelperName), "CLOSE"), "CLOSE 1");
    EXPECT_TRUE(listener->Process().WaitForExit(10000));
    EXPECT_EQ(listener->Process().GetExitCode(), 0);
    EXPECT_EQ(listener->Count("\nGOT CLOSE "), 2) << listener->Output();
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Ping)), ChannelReply::None);

    // Nobody is left to activate or close.
    EXPECT_EQ(other->Command("activate", "ACTIVATE"), "ACTIVATE 0") << other->Output();
    EXPECT_EQ(other->Command("close\t" + std::string(kHelperName), "CLOSE"), "CLOSE 0") << other->Output();
}

TEST_F(ChannelPrograms, AWindowThatStaysAndABusyProgramSaySo)
{
    auto staying = Listening(Copy("a"), {L"--stay"});
    EXPECT_TRUE(plib::CloseProcessWindows(TString(kHelperName)));
    EXPECT_EQ(staying->Count("\nGOT CLOSE "), 1) << "one CLOSE: the window stayed";
    EXPECT_EQ(staying->Process().GetExitCode(), STILL_ACTIVE);
    EXPECT_EQ(plib::SendChannelMessage(staying->Pid(), Message(ChannelVerb::Close)), ChannelReply::Stayed);

    auto busy = Listening(Copy("b"), {L"--busy"});
    EXPECT_EQ(plib::SendChannelMessage(busy->Pid(), Message(ChannelVerb::Open, {L"ftp://host/"})), ChannelReply::Busy);
    EXPECT_EQ(plib::SendChannelMessage(busy->Pid(), Message(ChannelVerb::Ping)), ChannelReply::Ok);

    EXPECT_FALSE(plib::CloseProcessWindows(L"NoSuchProgram"));
    EXPECT_FALSE(plib::ActivateRunningInstance()) << "no other copy of this test program listens";
}

// Writes raw bytes to a socket and reads the reply frame's text ("" for none).
std::string RawExchange(const TString& socketPath, const std::string& bytes)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.ToAnsi().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "";
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[256];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return reply.size() >= 4 ? reply.substr(4) : "";
}

TEST_F(ChannelPrograms, MalformedAndUnknownMessagesAreRefused)
{
    auto listener = Listening(Copy("a"));
    const TString socket = plib::GetChannelSocketPath(listener->Pid(), TString(kHelperName));
    struct Case {
        const char* what;
        std::string bytes;
        const char* reply;
    } cases[] = {
        {"unknown verb", Frame("HELLO"), "REFUSED"},
        {"lower-case verb", Frame("ping"), "REFUSED"},
        {"OPEN without its field", Frame("OPEN"), "REFUSED"},
        {"PING with a field", Frame(std::string("PING\0x", 6)), "REFUSED"},
        {"DROP with one field", Frame(std::string("DROP\0/a", 7)), "REFUSED"},
        {"frame over 64 KiB", Frame(std::string(65537, 'x')), "REFUSED"},
        {"length over 64 KiB alone", Frame("", 0x7FFFFFFF), "REFUSED"},
        {"truncated frame", Frame("PING", 10).substr(0, 6), ""},
        {"sound PING", Frame("PING"), "OK"},
        {"OPEN of a 64 KiB frame", Frame(std::string("OPEN\0", 5) + std::string(65536 - 5, 'u')), "OK"},
        // The arguments of the sender's command line that it did not open follow the URL.
        {"OPEN with two arguments not opened", Frame(std::string("OPEN\0ftp://a/\0sftp://b/\0x", 25)), "OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RawExchange(socket, c.bytes), c.reply) << c.what;
    EXPECT_TRUE(listener->WaitFor("\nLOG 2 Message channel: refused an unknown message \"HELLO\""));
    EXPECT_TRUE(listener->WaitFor("\nLOG 2 Message channel: refused a message of 65537 bytes"));
    // The last sound message, taken after the others: then every message sent has reached the program or not.
    EXPECT_TRUE(listener->WaitFor("\nGOT OPEN " + std::to_string(::getpid()) + "\nFIELD " + Hex(std::string("ftp://a/")) +
                                  "\nFIELD " + Hex(std::string("sftp://b/")) + "\nFIELD " + Hex(std::string("x")) + "\n"))
        << listener->Output();
    EXPECT_EQ(listener->Count("\nGOT "), 3) << "only the sound messages reached the program";

    // The sender does not send what does not fit one frame.
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Open, {TString(std::string(70000, 'u'))})),
              ChannelReply::Refused);
    EXPECT_EQ(listener->Count("\nGOT "), 3);
}

TEST_F(ChannelPrograms, ASenderWaitsForAStoppedPeerOnlyUpToItsTimeOut)
{
    auto listener = Listening(Copy("a"));
    ASSERT_TRUE(testsupport::StopProcess(static_cast<pid_t>(listener->Pid())));
    const auto start = Clock::now();
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Ping), 300), ChannelReply::None);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 5000);
    ::kill(static_cast<pid_t>(listener->Pid()), SIGCONT);
    EXPECT_EQ(plib::SendChannelMessage(listener->Pid(), Message(ChannelVerb::Ping), 5000), ChannelReply::Ok);
}

TEST_F(ChannelPrograms, SocketsOfEndedProcessesAreRemoved)
{
    const std::string folder = plib::GetRuntimeFolder().ToAnsi();
    // A process that has ended, and a live one (this test) that does not listen.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string stale = folder + kHelperName + "." + std::to_string(ended) + ".sock";
    const std::string silent = folder + kHelperName + "." + std::to_string(::getpid()) + ".sock";
    for (const std::string& path : {stale, silent}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);   // the file stays behind, as after a crash
    }
    const auto endpoints = plib::ListChannelEndpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].ProcessId, static_cast<DWORD>(::getpid()));
    EXPECT_FALSE(fs::exists(stale));

    // Nobody listens on the live process's file: no answer, and the file stays (its process lives).
    EXPECT_EQ(plib::SendChannelMessageTo(TString(silent), Message(ChannelVerb::Ping), 1000), ChannelReply::None);
    EXPECT_TRUE(fs::exists(silent));
    EXPECT_EQ(plib::FindOtherInstanceProcess(TString(kHelperName)), 0u) << "never the calling process";
}

TEST_F(ChannelPrograms, AListenerInThisProcess)
{
    plib::CChannelListener listener;
    std::vector<CChannelMessage> received;
    ASSERT_TRUE(listener.Start([&](const CChannelMessage& message) {
        received.push_back(message);
        if (message.Verb == ChannelVerb::Open) throw std::runtime_error("broken handler");
        return message.Verb == ChannelVerb::Drop ? ChannelReply::None : ChannelReply::Ok;
    }));
    const TString path = listener.GetSocketPath();
    EXPECT_EQ(path, plib::GetChannelSocketPath());
    EXPECT_FALSE(listener.Start([](const CChannelMessage&) { return ChannelReply::Ok; })) << "already listening";

    testsupport::CLogCapture log;
    EXPECT_EQ(plib::SendChannelMessage(static_cast<DWORD>(::getpid()), Message(ChannelVerb::Ping)), ChannelReply::Ok);
    EXPECT_EQ(plib::SendChannelMessageTo(path, Message(ChannelVerb::Open, {L"x"})), ChannelReply::Refused);
    EXPECT_TRUE(log.Contains("the handler of OPEN failed: broken handler", 4)) << log.Dump();
    EXPECT_EQ(plib::SendChannelMessageTo(path, Message(ChannelVerb::Drop, {L"a", L""})), ChannelReply::Refused);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].SenderProcessId, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(received[2].Fields, (std::vector<TString>{L"a", L""}));

    listener.Stop();
    EXPECT_FALSE(fs::exists(path.ToAnsi())) << "the socket goes with the listener";
    EXPECT_TRUE(listener.GetSocketPath().IsEmpty());
    EXPECT_EQ(plib::SendChannelMessageTo(path, Message(ChannelVerb::Ping)), ChannelReply::None);
}

// The tests run as root: a child that gives up its user id plays the other user. The folder and
// the socket are opened to it, so that the refusal comes from the peer check, not from modes.
TEST_F(ChannelPrograms, PeersOfAnotherUserAreRefusedBothWays)
{
    if (::geteuid() != 0) SKIP_OR_FAIL_UNDER_CI() << "needs root to start a process of another user";
    const fs::path open = m_Home.Path() / "open";
    fs::create_directories(open);
    const fs::path program = Copy("open/bin");
    for (const fs::path& path : {m_Home.Path(), open, open / "bin"})
        fs::permissions(path, fs::perms::all | fs::perms::others_write, fs::perm_options::replace);
    const std::vector<TString> asNobody = {L"setpriv", L"--reuid=65534", L"--regid=65534", L"--clear-groups",
                                           TString(program.c_str())};

    // Another user sends to our listener.
    {
        plib::CChannelListener listener;
        int calls = 0;
        const std::string path = (open / "ours.1.sock").string();
        ASSERT_TRUE(listener.Start([&](const CChannelMessage&) { return ++calls, ChannelReply::Ok; }, TString(path)));
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        testsupport::CLogCapture log;
        std::vector<TString> send = asNobody;
        send.insert(send.end(), {L"rawsend", TString(path), L"PING"});
        plib::CProcess sender(send);
        ASSERT_TRUE(sender.WaitForExit(10000));
        const std::vector<char> output = sender.ReadOutput();
        EXPECT_NE(std::string(output.begin(), output.end()).find("REPLY REFUSED\n"), std::string::npos)
            << std::string(output.begin(), output.end());
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(log.Contains("refused a connection of user 65534", 2)) << log.Dump();

        // Our own sender in the other user's process does not even send.
        send[send.size() - 3] = L"send";
        plib::CProcess checkingSender(send);
        ASSERT_TRUE(checkingSender.WaitForExit(10000));
        const std::vector<char> checked = checkingSender.ReadOutput();
        const std::string text(checked.begin(), checked.end());
        EXPECT_NE(text.find("REPLY REFUSED\n"), std::string::npos) << text;
        EXPECT_NE(text.find("did not send to " + path + ": it belongs to user 0"), std::string::npos) << text;
        EXPECT_EQ(calls, 0);
    }

    // We send to a listener of another user.
    {
        const std::string path = (open / "theirs.1.sock").string();
        std::vector<TString> listen(asNobody.begin() + 1, asNobody.end());
        listen.insert(listen.end(), {L"--socket", TString(path)});
        CStandIn theirs(asNobody[0].ToAnsi(), listen);
        ASSERT_TRUE(theirs.WaitFor("\nREADY ")) << theirs.Output();
        testsupport::CLogCapture log;
        EXPECT_EQ(plib::SendChannelMessageTo(TString(path), Message(ChannelVerb::Ping), 5000), ChannelReply::Refused);
        EXPECT_TRUE(log.Contains("did not send to " + path + ": it belongs to user 65534", 2)) << log.Dump();
        EXPECT_EQ(theirs.Count("\nGOT "), 0) << theirs.Output();
    }
}

} // namespace
