/*
 * Tests WriteWithoutBrokenPipeSignal on pipes and Unix socket pairs. A write to a closed reader
 * returns -1 with errno EPIPE and leaves no SIGPIPE pending, while a write with the reader present
 * delivers every byte. A SIGPIPE already blocked and pending before the call is still pending
 * after it. SigpipePending checks the pending set, which is how both tests tell whether a signal
 * was raised.
 */
#include "platform/broken_pipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Only blocked signals show up here; an unblocked SIGPIPE with its default action would end the
// program instead.
bool SigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// This test program keeps SIGPIPE's default action: a write that raised it would end the program.
TEST(BrokenPipe, AWriteToAGoneReaderFailsWithEpipeAndLeavesNoSignal)
{
    // std::signal returns the previous handler, so getting SIG_DFL back proves SIGPIPE was not
    // ignored before.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test process must not ignore SIGPIPE";
    struct Case {
        const char* name;
        bool socket;        // a socket pair instead of a pipe
        bool readerGone;
    } const cases[] = {
        {"pipe, reader present", false, false},
        {"pipe, reader gone", false, true},
        {"socket pair, peer present", true, false},
        {"socket pair, peer gone", true, true},
    };
    const std::string bytes = "twelve bytes";
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
        const int reader = fds[0], writer = fds[1];
        // Closing the read end first makes the write below meet a broken pipe or a closed peer.
        if (c.readerGone)
            ::close(reader);
        // Cleared so that an EPIPE seen afterwards must come from this call.
        errno = 0;
        const ssize_t written = WriteWithoutBrokenPipeSignal(writer, bytes.data(), bytes.size());
        if (c.readerGone) {
            EXPECT_EQ(written, -1) << c.name;
            EXPECT_EQ(errno, EPIPE) << c.name;
        } else {
            EXPECT_EQ(written, static_cast<ssize_t>(bytes.size())) << c.name;
            // Zero-filled and larger than the 12 bytes, so the std::string built from it ends
            // after them.
            char back[32] = {};
            EXPECT_EQ(::read(reader, back, sizeof back), static_cast<ssize_t>(bytes.size())) << c.name;
            EXPECT_EQ(std::string(back), bytes) << c.name;
            ::close(reader);
        }
        EXPECT_FALSE(SigpipePending()) << c.name;
        ::close(writer);
    }
}

// A SIGPIPE that was already pending for the thread (blocked there) is not taken away by the call.
TEST(BrokenPipe, ASignalPendingBeforeTheCallStaysPending)
{
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // Blocking SIGPIPE keeps the raised signal pending instead of ending the process; the old mask
    // is saved for restoring.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
    ::raise(SIGPIPE);
    ASSERT_TRUE(SigpipePending());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    EXPECT_EQ(WriteWithoutBrokenPipeSignal(fds[1], "x", 1), -1);
    EXPECT_TRUE(SigpipePending());
    ::close(fds[1]);
    const timespec none{0, 0};
    // A zero timeout takes the pending SIGPIPE without waiting, so restoring the old mask does not
    // deliver it.
    EXPECT_EQ(::sigtimedwait(&pipeOnly, nullptr, &none), SIGPIPE);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
