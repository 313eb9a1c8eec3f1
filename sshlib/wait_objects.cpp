// The poll(2)-based wait-object set (see wait_objects.h).
#include "sshlib/wait_objects.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace CryptoPP {

std::string CallStack::Format() const
{
    std::string out = FormatOne();
    for (const CallStack* p = m_prev; p; p = p->m_prev)
        out += " <- " + p->FormatOne();
    return out;
}

std::string CallStackWithNr::FormatOne() const { return CallStack::FormatOne() + ": " + std::to_string(m_nr); }

std::string CallStackWithStr::FormatOne() const { return CallStack::FormatOne() + ": " + (m_z ? m_z : ""); }

void WaitObjectContainer::Clear()
{
    m_fds.clear();
    m_noWait = false;
    m_noWaitLabel.clear();
    m_scheduled = false;
    m_eventLabel.clear();
}

WaitObjectContainer::Entry& WaitObjectContainer::EntryFor(int fd)
{
    for (Entry& e : m_fds)
        if (e.fd == fd)
            return e;
    m_fds.push_back({fd, 0, 0});
    return m_fds.back();
}

void WaitObjectContainer::AddReadFd(int fd, const CallStack&)
{
    EntryFor(fd).events |= POLLIN;
}

void WaitObjectContainer::AddWriteFd(int fd, const CallStack&)
{
    EntryFor(fd).events |= POLLOUT;
}

void WaitObjectContainer::SetNoWait(const CallStack& callStack)
{
    if (!m_noWait)
        m_noWaitLabel = callStack.Format();
    m_noWait = true;
}

void WaitObjectContainer::ScheduleEvent(double milliseconds, const CallStack& callStack)
{
    if (milliseconds < 0)
        milliseconds = 0;
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(milliseconds));
    if (!m_scheduled || due < m_firstEvent) {
        m_firstEvent = due;
        m_eventLabel = callStack.Format();
    }
    m_scheduled = true;
}

bool WaitObjectContainer::IsReady(int fd) const
{
    for (const Entry& e : m_fds)
        if (e.fd == fd)
            return e.revents != 0;
    return false;
}

bool WaitObjectContainer::Wait(unsigned long milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = milliseconds != INFINITE_TIME && milliseconds <= (unsigned long)INT_MAX;
    const Clock::time_point start = Clock::now();
    const Clock::time_point limit = start + std::chrono::milliseconds(limited ? milliseconds : 0);
    std::vector<pollfd> fds(m_fds.size());
    m_lastReason.clear();
    for (;;) {
        for (size_t i = 0; i < m_fds.size(); ++i) {
            fds[i] = {m_fds[i].fd, m_fds[i].events, 0};
            m_fds[i].revents = 0;
        }
        int timeout = -1;
        Clock::time_point now = Clock::now();
        bool scheduleDecides = false;
        if (m_noWait) {
            timeout = 0;
        } else {
            Clock::time_point end = Clock::time_point::max();
            if (limited)
                end = limit;
            if (m_scheduled && m_firstEvent <= end) {
                end = m_firstEvent;
                scheduleDecides = true;
            }
            if (end != Clock::time_point::max()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
                timeout = left > 0 ? int(std::min<long long>(left, INT_MAX)) : 0;
            }
        }
        int r = poll(fds.data(), nfds_t(fds.size()), timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw Err(std::string("poll() failed with error ") + std::to_string(errno) + ": " + std::strerror(errno));
        }
        if (r > 0) {
            for (size_t i = 0; i < m_fds.size(); ++i)
                m_fds[i].revents = fds[i].revents;
            m_lastResult = READY;
            return true;
        }
        if (m_noWait) {
            m_lastResult = NO_WAIT;
            m_lastReason = m_noWaitLabel;
            return true;
        }
        now = Clock::now();
        if (scheduleDecides && now >= m_firstEvent) {
            m_lastResult = SCHEDULED;
            m_lastReason = m_eventLabel;
            return true;
        }
        if (limited && now >= limit) {
            m_lastResult = TIMED_OUT;
            return false;
        }
        // poll woke early (its millisecond rounding): wait for the rest.
    }
}

}  // namespace CryptoPP
