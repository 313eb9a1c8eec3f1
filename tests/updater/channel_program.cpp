// A registered program for the installation tests: a stamped program (its version marker is what
// the update check reads) that runs like the client, listening on the message channel. It prints
// "READY" once it listens, answers PING, and on CLOSE appends "closed" to the file its first
// argument names, answers OK and ends - unless its second argument is "stay": then it answers OK
// and goes on running (a window that always reopens). The end of its input ends it.
#include "base/message_channel.h"
#include "platform/broken_pipe.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    if (argc < 2)
        return 2;
    const std::string log = argv[1];
    const bool stay = argc > 2 && std::string(argv[2]) == "stay";
    std::atomic<bool> closing{false};
    plib::CChannelListener listener;
    const bool listening = listener.Start([&](const plib::CChannelMessage& message) {
        if (message.Verb == plib::ChannelVerb::Ping)
            return plib::ChannelReply::Ok;
        if (message.Verb != plib::ChannelVerb::Close)
            return plib::ChannelReply::Refused;
        std::ofstream(log, std::ios::app) << "closed\n";
        if (stay)
            return plib::ChannelReply::Ok;
        // Its one window is gone: nobody reaches the program any more.
        listener.Withdraw();
        closing = true;
        return plib::ChannelReply::Ok;
    });
    if (!listening)
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    // The end of its input ends it too (the test is done with it).
    std::thread([&closing] {
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        closing = true;
    }).detach();
    while (!closing)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener.Stop();
    return 0;
}
