#include "platform/broken_pipe.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

void IgnoreBrokenPipeSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

ssize_t WriteWithoutBrokenPipeSignal(int fd, const void* data, std::size_t length)
{
    // A SIGPIPE raised by write(2) goes to the writing thread: with the signal blocked in this thread
    // it stays pending there, and is taken away before the old mask comes back. One already pending
    // before the call (sent from elsewhere) is left as it was.
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);

    const ssize_t written = ::write(fd, data, length);
    const int error = errno;

    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}
