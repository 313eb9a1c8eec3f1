// The held TCP relay of the tests (see tcp_relay.h): one thread polls the listener and both ends of
// every connection.
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace testsupport {

namespace {

constexpr int kHold = 1;
constexpr int kCut = 2;

// Writes all of `size` bytes to the blocking socket `fd`; false when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

CTcpRelay::CTcpRelay(int targetPort, bool listening) : m_targetPort(targetPort)
{
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // So that the port can be bound again while the connections it accepted are still closing (a
    // server that goes away and comes back on its port).
    const int reuse = 1;
    if (m_listener >= 0)
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(m_listener, 16) != 0) ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_listening = listening;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
}

CTcpRelay::~CTcpRelay()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_applied.notify_all();
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void CTcpRelay::Listen()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_listening || m_listener < 0 || ::listen(m_listener, 16) != 0)
            return;
        m_listening = true;
    }
    Wake();
}

void CTcpRelay::HoldAfter(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holding = true;
        m_allowance = bytes;
    }
    // A server held until now is read again up to the new allowance.
    Wake();
}

void CTcpRelay::Release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holding = false;
    }
    Wake();
}

bool CTcpRelay::IsHolding() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_holding && m_allowance == 0;
}

void CTcpRelay::HoldOpenConnections() { ApplyToOpenConnections(kHold); }

void CTcpRelay::CutOpenConnections() { ApplyToOpenConnections(kCut); }

void CTcpRelay::ApplyToOpenConnections(int request)
{
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_request = request;
    Wake();
    m_applied.wait(guard, [this] { return m_request == 0 || m_stop; });
}

void CTcpRelay::CutAtClientText(const std::string& text, bool afterReply, bool goAway)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cutText = text;
    m_cutAfterReply = afterReply;
    m_cutGoesAway = goAway;
}

int CTcpRelay::GivenUp() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_givenUp;
}

std::string CTcpRelay::ClientBytes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clientBytes;
}

void CTcpRelay::Wake()
{
    if (m_wake[1] >= 0)
        (void)!::write(m_wake[1], "x", 1);
}

void CTcpRelay::StopListeningLocked()
{
    // A bound socket that does not listen: the port refuses until Listen().
    ::close(m_listener);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    (void)!::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    m_listening = false;
}

void CTcpRelay::Run()
{
    struct SPair {
        int client;
        int server;
        bool held = false;   // held by HoldOpenConnections until its client closes it
        bool cutOnReply = false;   // CutAtClientText: the server's next bytes cut it
    };
    std::vector<SPair> pairs;
    std::vector<char> buffer(64 * 1024);
    while (!m_stop) {
        bool serverMayRead;
        bool listening;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            serverMayRead = !m_holding || m_allowance > 0;
            listening = m_listening;
            if (m_request == kHold) {
                for (SPair& pair : pairs)
                    pair.held = true;
            } else if (m_request == kCut) {
                for (const SPair& pair : pairs) {
                    ::shutdown(pair.client, SHUT_RDWR);
                    ::close(pair.client);
                    ::close(pair.server);
                }
                pairs.clear();
            }
            if (m_request != 0) {
                m_request = 0;
                m_applied.notify_all();
            }
        }
        // A port that refuses is not polled (a socket that does not listen reads as hung up).
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {listening ? m_listener : -1, POLLIN, 0}};
        for (const SPair& pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            // A held server is not polled at all (a negative descriptor is left out).
            fds.push_back({serverMayRead && !pair.held ? pair.server : -1, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            char drained[64];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(static_cast<std::uint16_t>(m_targetPort));
            if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                pairs.push_back({client, server, false});
            } else {
                for (int fd : {client, server})
                    if (fd >= 0)
                        ::close(fd);
            }
        }
        std::vector<SPair> open;
        bool goAway = false;   // a cut at a client's text takes the server down
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            SPair& pair = pairs[i];
            const pollfd& fromClient = fds[2 + 2 * i];
            const pollfd& fromServer = fds[3 + 2 * i];
            bool alive = true;
            if (fromClient.revents) {
                const ssize_t got = ::recv(pair.client, buffer.data(), buffer.size(), MSG_DONTWAIT);
                bool cutNow = false;
                if (got > 0) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_clientBytes.append(buffer.data(), static_cast<std::size_t>(got));
                    if (!m_cutText.empty() &&
                        std::string(buffer.data(), static_cast<std::size_t>(got)).find(m_cutText) != std::string::npos) {
                        m_cutText.clear();
                        cutNow = !m_cutAfterReply;
                        pair.cutOnReply = m_cutAfterReply;
                        goAway = m_cutGoesAway && cutNow;
                        // The port refuses before the cut reaches the client: a client that connects
                        // again at once is refused, never let in by the old listener's backlog and
                        // then reset as the listener goes.
                        if (goAway)
                            StopListeningLocked();
                    }
                }
                alive = got > 0 ? !cutNow && SendAll(pair.server, buffer.data(), static_cast<std::size_t>(got))
                                : got < 0 && (errno == EAGAIN || errno == EINTR);
            }
            if (alive && fromServer.revents) {
                std::size_t most = buffer.size();
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    if (m_holding)
                        most = std::min(most, m_allowance);
                }
                if (most > 0) {
                    const ssize_t got = ::recv(pair.server, buffer.data(), most, MSG_DONTWAIT);
                    if (got > 0) {
                        {
                            std::lock_guard<std::mutex> guard(m_lock);
                            if (m_holding)
                                m_allowance -= std::min(m_allowance, static_cast<std::size_t>(got));
                        }
                        alive = !pair.cutOnReply && SendAll(pair.client, buffer.data(), static_cast<std::size_t>(got));
                    } else {
                        alive = got < 0 && (errno == EAGAIN || errno == EINTR);
                    }
                }
            }
            if (alive) {
                open.push_back(pair);
            } else {
                if (pair.held && fromClient.revents) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    ++m_givenUp;
                }
                ::close(pair.client);
                ::close(pair.server);
            }
        }
        pairs.swap(open);
        if (goAway) {
            // The server is down: nothing open stays (the port already refuses, see above).
            for (const SPair& pair : pairs) {
                ::shutdown(pair.client, SHUT_RDWR);
                ::close(pair.client);
                ::close(pair.server);
            }
            pairs.clear();
        }
    }
    for (const SPair& pair : pairs) {
        ::close(pair.client);
        ::close(pair.server);
    }
}

}  // namespace testsupport
