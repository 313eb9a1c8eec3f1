// An X server of the test program's own: Xvfb on the first free display (it names it through
// -displayfd), made before the application exists so that Qt then runs on it (xcb). When Xvfb
// cannot start, m_Display stays empty and the environment is left as it was.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace panetest {

struct CXvfbDisplay {
    // `screen` is Xvfb's "WIDTHxHEIGHTxDEPTH".
    explicit CXvfbDisplay(const char* screen = "800x600x24")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);   // no server left behind by a test that crashed
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen,
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char number[32] = {};
        std::size_t got = 0;
        while (got < sizeof number - 1) {
            const ssize_t n = ::read(fds[0], number + got, 1);
            if (n <= 0 || number[got] == '\n')
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fds[0]);
        number[got] = 0;
        if (got == 0)
            return;
        m_Display = std::string(":") + number;
        ::setenv("DISPLAY", m_Display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    ~CXvfbDisplay()
    {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }
    CXvfbDisplay(const CXvfbDisplay&) = delete;
    CXvfbDisplay& operator=(const CXvfbDisplay&) = delete;

    pid_t m_Pid = -1;
    std::string m_Display;
};

} // namespace panetest
