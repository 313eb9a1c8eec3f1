// A stand-in program for the message channel tests: it listens on the channel as one of our
// programs does once its main window is complete, and runs the instance look-ups on command.
//
//   corvane-channel-helper [--stay] [--busy] [--refuse] [--dialog] [--socket PATH] [--no-listen] [COMMAND ARG...]
//
// Window model: a main window, and with --dialog a modal dialog above it. CLOSE closes the top
// window and answers OK (the program ends once the main window is closed); with --stay the window
// stays and the answer is STAYED. With --busy, OPEN and DROP are answered BUSY; with --refuse,
// REFUSED (as the client answers a drop it does not take).
//
// Output, one line each, flushed at once:
//   READY <pid>                  listening
//   GOT <VERB> <sender pid>      a message, followed by one "FIELD <hex bytes>" per field
//                                ("FIELD <n> bytes" for a field over 1024 bytes)
//   LOG <level> <text>           a line of the application logger
//   FOUND <pid>                  find: FindOtherInstanceProcess(own file name)
//   ACTIVATE <0|1>               activate: ActivateRunningInstance()
//   CLOSE <0|1>                  close NAME: CloseProcessWindows(NAME)
//   REPLY <word>                 send PATH VERB [FIELD...]: the reply, NONE for none;
//                                rawsend PATH VERB: the same without the sender's own checks
//   HOOK <result> <text>         copyhook LIBRARY OPERATION SOURCE DESTINATION: the copy hook's
//                                entry point called in this process (OPERATION by number)
// A COMMAND on the command line runs once and the program ends; otherwise commands come one per
// line on standard input (arguments separated by tabs), and the program ends at the end of its
// input, after "quit", or once its main window is closed.
#include "base/data_folder.h"
#include "base/logger.h"
#include "base/message_channel.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "base/sync.h"
#include "platform/broken_pipe.h"
#include "tests/base/channel_wire.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

using plib::ChannelReply;
using plib::ChannelVerb;
using plib::TString;

namespace {

std::mutex g_Output;

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_Output);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class CPrintWriter : public plib::ILogEntryWriter {
public:
    CPrintWriter() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override
    {
        Print("LOG " + std::to_string(entry.Level) + " " + entry.Text.ToUtf8());
    }
};

struct COptions {
    bool Stay = false;
    bool Busy = false;
    bool Refuse = false;
    bool Listen = true;
    int Windows = 1;
    TString Socket;
    std::vector<std::string> Command;
};

// Sends `verb` as a frame without the sender's own checks and returns the reply's text ("NONE"
// for none): what a peer of another user could do.
std::string RawSend(const std::string& path, const std::string& verb)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string frame = channeltest::Frame(verb);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char buffer[256];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply.size() > 4 ? reply.substr(4) : "NONE";
}

// Calls the copy hook's entry point in this process, as the client's drag does.
std::string CallCopyHook(const std::string& library, const std::string& operation, const std::string& source,
                         const std::string& destination)
{
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Callback = unsigned (*)(unsigned, const char*, const char*, char*, size_t);
    auto callback = module ? reinterpret_cast<Callback>(::dlsym(module, "CorvaneCopyCallback")) : nullptr;
    if (!callback) return std::string("HOOK none ") + ::dlerror();
    char text[512];
    const unsigned result = callback(static_cast<unsigned>(std::stoul(operation)), source.c_str(), destination.c_str(),
                                     text, sizeof text);
    return "HOOK " + std::to_string(result) + " " + text;
}

std::string RunCommand(const std::vector<std::string>& command)
{
    const std::string& name = command.at(0);
    if (name == "find") {
        const TString self = plib::GetFileNameFromPath(plib::GetProcessExecutablePath(::getpid()));
        return "FOUND " + std::to_string(plib::FindOtherInstanceProcess(self));
    }
    if (name == "activate") return std::string("ACTIVATE ") + (plib::ActivateRunningInstance() ? "1" : "0");
    if (name == "close" && command.size() == 2)
        return std::string("CLOSE ") + (plib::CloseProcessWindows(TString(command[1])) ? "1" : "0");
    if (name == "send" && command.size() >= 3) {
        plib::CChannelMessage message;
        const std::string verbs[] = {"OPEN", "DROP", "ACTIVATE", "CLOSE", "PING"};
        for (int i = 0; i < 5; ++i)
            if (command[2] == verbs[i]) message.Verb = static_cast<ChannelVerb>(i);
        for (std::size_t i = 3; i < command.size(); ++i)
            message.Fields.push_back(TString(command[i]));
        const ChannelReply reply = plib::SendChannelMessageTo(TString(command[1]), message, 10000);
        return reply == ChannelReply::None ? "REPLY NONE" : std::string("REPLY ") + plib::GetChannelReplyText(reply);
    }
    if (name == "rawsend" && command.size() == 3) return "REPLY " + RawSend(command[1], command[2]);
    if (name == "copyhook" && command.size() == 5) return CallCopyHook(command[1], command[2], command[3], command[4]);
    return "UNKNOWN " + name;
}

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find('\t', start);
        parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    plib::GetDataFolderProgramName() = L"CorvaneChannelHelperTest";
    plib::GetApplicationLogger()->SetWriter(std::make_shared<CPrintWriter>());

    COptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!options.Command.empty() || argument.rfind("--", 0) != 0)
            options.Command.push_back(argument);
        else if (argument == "--stay")
            options.Stay = true;
        else if (argument == "--busy")
            options.Busy = true;
        else if (argument == "--refuse")
            options.Refuse = true;
        else if (argument == "--dialog")
            options.Windows = 2;
        else if (argument == "--no-listen")
            options.Listen = false;
        else if (argument == "--socket" && i + 1 < argc)
            options.Socket = TString(argv[++i]);
    }
    if (!options.Command.empty()) {
        Print(RunCommand(options.Command));
        return 0;
    }

    plib::CEvent mainWindowClosed;
    std::mutex windowsLock;
    int windows = options.Windows;
    plib::CChannelListener listener;
    auto handler = [&](const plib::CChannelMessage& message) {
        std::string got = std::string("GOT ") + plib::GetChannelVerbText(message.Verb) + " "
                          + std::to_string(message.SenderProcessId);
        for (const TString& field : message.Fields) {
            const std::string bytes = field.ToAnsi();
            got += "\nFIELD " + (bytes.size() <= 1024 ? channeltest::Hex(bytes) : std::to_string(bytes.size()) + " bytes");
        }
        Print(got);
        switch (message.Verb) {
        case ChannelVerb::Open:
        case ChannelVerb::Drop:
            if (options.Refuse) return ChannelReply::Refused;
            return options.Busy ? ChannelReply::Busy : ChannelReply::Ok;
        case ChannelVerb::Close: {
            if (options.Stay) return ChannelReply::Stayed;
            std::lock_guard<std::mutex> guard(windowsLock);
            if (windows > 0 && --windows == 0) {
                // The main window is closing: nobody reaches this program any more.
                listener.Withdraw();
                mainWindowClosed.Set();
            }
            return ChannelReply::Ok;
        }
        default:
            return ChannelReply::Ok;
        }
    };
    if (options.Listen) {
        if (!listener.Start(handler, options.Socket)) return 2;
        Print("READY " + std::to_string(::getpid()));
    }

    std::string pending;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {mainWindowClosed.GetFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        char buffer[4096];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        bool quit = false;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") quit = true;
            else if (!line.empty()) Print(RunCommand(SplitTabs(line)));
        }
        if (quit) break;
    }
    listener.Stop();
    return 0;
}
