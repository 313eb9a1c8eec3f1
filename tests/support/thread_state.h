// How a test knows that another thread of its process has reached a blocking wait: the kernel shows
// the thread as sleeping. For tests of wake-ups, where a fixed pause would only hope for it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The calling thread's id, for the waits below.
inline pid_t ThisThreadId()
{
    return ::gettid();
}

// Waits until thread `tid` of this process sleeps in the kernel (state S or D in its stat line);
// false when it did not within `timeout`.
inline bool WaitUntilThreadSleeps(pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    do {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        const std::string::size_type close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            const char state = line[close + 2];
            if (state == 'S' || state == 'D')
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace testsupport
