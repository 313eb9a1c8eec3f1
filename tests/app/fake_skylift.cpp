// A stand-in of the updater for the launch tests, copied as "Skylift" beside a private copy of the
// shell stand-in. At its start it appends its arguments (one line, separated by blanks) to
// "skylift-args.txt" and writes its process id to "skylift.pid" beside itself; after
// $FAKE_SKYLIFT_DELAY_MS (default 3000) it listens on the message channel, as the updater does once
// its window is up, and answers PING with OK; it ends $FAKE_SKYLIFT_LIFETIME_MS (default 10000)
// after its start.
#include "base/message_channel.h"
#include "platform/broken_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

int Milliseconds(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    // Started detached by the shell stand-in, it keeps nothing of the stand-in's output open.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);

    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    {
        std::ofstream arguments(folder / "skylift-args.txt", std::ios::app);
        for (int i = 1; i < argc; ++i)
            arguments << (i > 1 ? " " : "") << argv[i];
        arguments << "\n";
        std::ofstream(folder / "skylift.pid") << ::getpid() << "\n";
    }

    std::this_thread::sleep_until(started + std::chrono::milliseconds(Milliseconds("FAKE_SKYLIFT_DELAY_MS", 3000)));
    plib::CChannelListener listener;
    listener.Start([](const plib::CChannelMessage& message) {
        return message.Verb == plib::ChannelVerb::Ping ? plib::ChannelReply::Ok : plib::ChannelReply::Refused;
    });
    std::this_thread::sleep_until(started + std::chrono::milliseconds(Milliseconds("FAKE_SKYLIFT_LIFETIME_MS", 10000)));
    listener.Stop();
    return 0;
}
