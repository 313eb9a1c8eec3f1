// Manual-reset events on eventfd(2).
#include "sftp/sftp_event.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include <chrono>

namespace SFTP {

// Copies of an Event share one State, and the descriptor is closed once, when the last of them
// goes.
struct Event::State {
    int fd = -1;
    ~State() { if (fd >= 0) ::close(fd); }
};

Event::Event(bool initiallySet) : m_state(std::make_shared<State>()) {
    // EFD_NONBLOCK makes Reset's read fail with EAGAIN on an unset event instead of blocking.
    m_state->fd = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Event::Set() const {
    // The counter only has to be non-zero; a write that would overflow it means it is set already.
    uint64_t one = 1;
    while (::write(m_state->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() const {
    uint64_t value;
    // One read returns the counter and zeroes it, so one Reset clears any number of earlier Sets;
    // only EINTR repeats the read.
    while (::read(m_state->fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool Event::IsSet() const { return Wait(0); }

static bool PollFds(pollfd* fds, int count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        // After EINTR only the time left is polled: a 500 ms wait interrupted after 200 ms polls
        // 300 ms more. Zero and negative timeouts pass unchanged.
        if (timeoutMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = ::poll(fds, count, wait);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
    }
}

bool Event::Wait(int timeoutMs) const {
    pollfd p{m_state->fd, POLLIN, 0};
    return PollFds(&p, 1, timeoutMs);
}

int Event::WaitAny(const Event& first, const Event& second) {
    pollfd p[2] = {{first.m_state->fd, POLLIN, 0}, {second.m_state->fd, POLLIN, 0}};
    PollFds(p, 2, -1);
    // Index 0 is tested first, so it wins when both events are set.
    return (p[0].revents & POLLIN) ? 0 : 1;
}

int Event::Fd() const { return m_state->fd; }

} // namespace SFTP
