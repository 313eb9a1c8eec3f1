// The SFTP engine carried on an SSH "session" channel, and the thread that runs the connection.
#include "sftp/sftp_ssh_session.h"

#include "sshlib/ssh_auth.h"
#include "sshlib/ssh_channel.h"
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_manager_loop.h"
#include "sshlib/ssh_version.h"

#include <boost/format.hpp>
#include <cryptopp/osrng.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace SFTP {

// The channel forwards its hooks to the engine of its loop.
class SftpSshChannel : public SSH::Channel {
public:
    SftpSshChannel(SSH::Manager& manager, CSftpClientLoop& owner)
        : Channel("session", manager, 1.0), m_owner(owner)
    {
    }
    ~SftpSshChannel() override
    {
        // Clears the owner's pointer only if it still names this channel, so ChannelSend,
        // StopReceiving and CloseChannel never reach a destroyed channel.
        if (m_owner.m_channel == this)
            m_owner.m_channel = nullptr;
    }

    unsigned GetMaxWaitObjectCount() const override { return 4; }
    CryptoPP::BufferedTransformation& GetDataSink() override { return Engine().GetDataSink(); }
    void OnSinkException(const std::exception* e) override { Engine().OnDataException(e); }
    void OnOpenConfirmation(CryptoPP::BufferedTransformation& rest, CryptoPP::BufferedTransformation& output) override
    {
        // The rest of the confirmation is discarded; the engine gets the channel's output so it
        // can start writing to the server.
        rest.Skip(rest.MaxRetrievable());
        Engine().OnChannelOpen(output);
    }
    void OnOpenFailure(uint32_t reason, const std::string& description, const std::string& language) override
    {
        Engine().OnChannelOpenFailure(reason, description, language);
    }
    void OnChannelRequestReply(bool success) override { Engine().OnChannelRequestReply(success); }
    bool ProcessReceived() override { return Engine().ParsePackets(); }
    void FillSendQueue(uint64_t n) override
    {
        // The engine's own service work runs before it fills the send window.
        Engine().Service();
        // The window is clamped to 32 bits: for example, n = 2^33 becomes 0xFFFFFFFF, while n =
        // 4096 passes unchanged.
        Engine().FillSendWindow(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)));
    }
    void GetChannelWaitObjects(CryptoPP::WaitObjectContainer& container, bool sendBlocked,
                               CryptoPP::CallStack const& callStack) override
    {
        WaitObjectContainer waits;
        // Each descriptor the engine reports is added as a read descriptor, with its call stack
        // chained under the library's.
        Engine().GetWaitObjects(waits, sendBlocked);
        for (const WaitObject& w : waits)
            container.AddReadFd(w.fd, CryptoPP::CallStack(w.callStack, &callStack));
    }

private:
    // m_engine is built in OnSessionRound before the channel is created, so every hook of a live
    // channel finds an engine.
    SftpcManager2& Engine() { return *m_owner.m_engine; }
    CSftpClientLoop& m_owner;
};

// The connection loop: asks for the channel once logged in, wakes on the stop event, and leaves when
// the channel is gone.
class SftpSessionLoop : public SSH::ManagerWithLoop {
public:
    SftpSessionLoop(SSH::TransportState& ts, SSH::Authenticator& auth, CSftpClientLoop& owner)
        : ManagerWithLoop(ts, auth), m_owner(owner)
    {
    }

protected:
    unsigned GetOwnWaitObjectCount() const override { return 1; }
    void GetOwnWaitObjects(CryptoPP::WaitObjectContainer& container, CryptoPP::CallStack const& callStack) override
    {
        // Waiting on the stop event's descriptor wakes the loop as soon as RequestStop sets it,
        // without waiting out the time-out.
        container.AddReadFd(m_owner.m_stop.Fd(), CryptoPP::CallStack("SftpSessionLoop stop", &callStack));
    }
    uint32_t GetWaitTimeout() override { return 1000; }
    void OnSessionRound() override
    {
        // Stop is checked first, before authentication, so a stop also ends a session that has not
        // logged in yet.
        if (m_owner.m_stop.IsSet())
            throw SSH::UserExit();
        if (!GetAuthenticator().IsAuthenticated())
            return;
        m_owner.m_authenticated = true;
        // The first authenticated round builds the engine and opens the channel exactly once. The
        // engine is made and m_engineReady is set before the channel exists, because the channel's
        // hooks forward to the engine.
        if (!m_opened) {
            m_opened = true;
            m_owner.m_peerVersion = Transport().peerVersion.softwareVersion;
            m_owner.m_engine = m_owner.m_factory(m_owner, m_owner.m_options.offeredVersion);
            m_owner.m_engineReady.Set();
            auto* channel = new SftpSshChannel(*this, m_owner);
            m_owner.m_channel = channel;
            AddChannel(channel);
            channel->SendChannelOpen(*AttachedTransformation());
        } else if (ChannelCount() == 0) {
            throw SSH::UserExit();
        }
    }

private:
    CSftpClientLoop& m_owner;
    bool m_opened = false;
};

// Times the host key checks of the key exchange for CSftpClientLoop::HostKeyCheckTime.
class TimedHostKeyHandler : public SSH::HostKeyHandler {
public:
    TimedHostKeyHandler(SSH::HostKeyHandler& inner, CSftpClientLoop& owner) : m_inner(inner), m_owner(owner) {}

    bool CheckHostKey(const CryptoPP::SecByteBlock& blob, const std::string& algorithm, bool reExchange) override
    {
        // Timing marks the start under the owner's lock, and its destructor adds the elapsed time
        // even when the inner check throws. It then clears m_checkStart, so HostKeyCheckTime stops
        // counting a running check.
        struct Timing {
            CSftpClientLoop& owner;
            explicit Timing(CSftpClientLoop& o) : owner(o)
            {
                std::lock_guard<std::mutex> lock(owner.m_lock);
                owner.m_checkStart = std::chrono::steady_clock::now();
            }
            ~Timing()
            {
                std::lock_guard<std::mutex> lock(owner.m_lock);
                owner.m_checkTime += std::chrono::steady_clock::now() - *owner.m_checkStart;
                owner.m_checkStart.reset();
            }
        } timing(m_owner);
        return m_inner.CheckHostKey(blob, algorithm, reExchange);
    }

private:
    SSH::HostKeyHandler& m_inner;
    CSftpClientLoop& m_owner;
};

namespace {

// A non-blocking TCP connection to host:port within timeoutMs; -1 with the reason in error.
int ConnectTcp(const std::string& host, int port, int timeoutMs, const Event& stop, SessionText& error, SessionEnd& cause)
{
    // Connection failure is the default cause; later steps narrow it to NameNotFound, Refused or
    // Stopped.
    cause = SessionEnd::ConnectFailed;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        error = ComposeSessionText("Cannot resolve %s: %s", host, ::gai_strerror(rc));
        // EAI_SYSTEM and EAI_AGAIN count as connection failures; every other resolver error counts
        // as the name not being found.
        cause = rc == EAI_SYSTEM || rc == EAI_AGAIN ? SessionEnd::ConnectFailed : SessionEnd::NameNotFound;
        return -1;
    }
    // One deadline covers all resolved addresses together, not each address separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    // This default text remains when no socket can be created for any address.
    error = ComposeSessionText("Cannot connect to %s", host);
    for (addrinfo* a = list; a != nullptr && result < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
            break;
        }
        // Any error other than EINPROGRESS is recorded, the socket is closed, and the next address
        // is tried; the last error seen is the one reported.
        if (errno != EINPROGRESS) {
            cause = errno == ECONNREFUSED ? SessionEnd::Refused : SessionEnd::ConnectFailed;
            error = ComposeSessionText("Cannot connect to %s: %s", host, std::strerror(errno));
            ::close(fd);
            continue;
        }
        for (;;) {
            // The remaining time is recomputed on each pass, so retries after EINTR never stretch
            // past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                error = ComposeSessionText("Connection to %s timed out", host);
                break;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(left));
            if (n < 0 && errno == EINTR)
                continue;
            // The stop descriptor is checked before the socket, so a cancel wins even when both
            // become ready in the same poll.
            if (fds[1].revents != 0) {
                cause = SessionEnd::Stopped;
                error = ComposeSessionText("Connection cancelled");
                break;
            }
            if (fds[0].revents != 0) {
                // SO_ERROR gives the outcome of the non-blocking connect: 0 on success, or the
                // errno that the connect failed with.
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                if (soError == 0) {
                    result = fd;
                } else {
                    cause = soError == ECONNREFUSED ? SessionEnd::Refused : SessionEnd::ConnectFailed;
                    error = ComposeSessionText("Cannot connect to %s: %s", host, std::strerror(soError));
                }
                break;
            }
        }
        // Every socket other than the one returned is closed here, whether it timed out, was
        // cancelled or was refused.
        if (result != fd)
            ::close(fd);
        // After a stop or the deadline, no more addresses are tried. For example, with two
        // addresses, a first one that uses up the deadline ends the loop with the timed-out text.
        if (stop.IsSet() || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    ::freeaddrinfo(list);
    return result;
}

} // namespace

CSftpClientLoop::CSftpClientLoop(SshSessionOptions options, EngineFactory factory)
    : m_options(std::move(options)), m_factory(std::move(factory))
{
}

CSftpClientLoop::~CSftpClientLoop()
{
    // The thread is joined before MarkClosed, so outstanding requests get status 7 only after the
    // loop can no longer deliver replies.
    Stop();
    if (m_engine)
        m_engine->MarkClosed();
}

void CSftpClientLoop::Start()
{
    // Start runs at most once; later calls do nothing, even after the thread has ended.
    if (m_started)
        return;
    m_started = true;
    m_thread = std::thread([this] { Run(); });
}

void CSftpClientLoop::Stop()
{
    RequestStop();
    if (m_thread.joinable())
        m_thread.join();
}

std::chrono::milliseconds CSftpClientLoop::HostKeyCheckTime() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A check still in progress is counted up to now, in addition to the finished checks.
    auto total = m_checkTime;
    if (m_checkStart)
        total += std::chrono::steady_clock::now() - *m_checkStart;
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

bool CSftpClientLoop::HostKeyCheckRunning() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_checkStart.has_value();
}

void CSftpClientLoop::RequestStop()
{
    // The stop event is set before the socket is shut down, so the loop sees it set when the
    // shutdown wakes it.
    m_stop.Set();
    // The loop may be waiting for the peer before it looks at the stop event (identification, key
    // exchange): shutting the socket down ends that wait at once.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_socketFd >= 0)
            ::shutdown(m_socketFd, SHUT_RDWR);
    }
}

int CSftpClientLoop::SetSendBufferSize(int bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // ENOTCONN is returned while no socket is published; otherwise 0 on success or the errno from
    // setsockopt.
    if (m_socketFd < 0)
        return ENOTCONN;
    return ::setsockopt(m_socketFd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

std::string SessionText::Text() const
{
    try {
        boost::format format(pattern);
        // Argument-count mismatches do not throw; the catch returns the raw pattern if formatting
        // fails anyway.
        format.exceptions(boost::io::no_error_bits);
        for (const std::string& argument : arguments)
            format % argument;
        return format.str();
    } catch (const boost::io::format_error&) {
        return pattern;
    }
}

std::string CSftpClientLoop::EndReason() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_endReason;
}

SessionText CSftpClientLoop::EndText() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_endText;
}

void CSftpClientLoop::SetEndReason(const std::string& text, const SessionText& composed)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The first reason recorded wins; later ends keep it.
    if (m_endReason.empty()) {
        m_endReason = text;
        m_endText = composed;
    }
}

void CSftpClientLoop::SetEnd(SessionEnd cause, const std::string& text)
{
    SessionEnd running = SessionEnd::Running;
    // The cause changes only while it is still Running, so the first SetEnd fixes both the cause
    // and the reason.
    m_endCause.compare_exchange_strong(running, cause);
    SetEndReason(text, SessionText());
}

void CSftpClientLoop::SetEnd(SessionEnd cause, const SessionText& reason)
{
    SessionEnd running = SessionEnd::Running;
    m_endCause.compare_exchange_strong(running, cause);
    SetEndReason(reason.Text(), reason);
}

void CSftpClientLoop::ChannelSend(const byte* data, size_t length)
{
    // Sending does nothing once the channel is gone.
    if (m_channel != nullptr)
        m_channel->ChannelPut2(CryptoPP::DEFAULT_CHANNEL, data, length, 0, true);
}

void CSftpClientLoop::StopReceiving()
{
    if (m_channel != nullptr)
        m_channel->StopReceiving();
}

void CSftpClientLoop::CloseChannel()
{
    if (m_channel != nullptr)
        m_channel->Close();
}

// 0 when there is no channel.
uint32_t CSftpClientLoop::ServerChannelNumber() const { return m_channel != nullptr ? m_channel->RemoteId() : 0; }

void CSftpClientLoop::Run()
{
    SessionText error;
    SessionEnd cause = SessionEnd::ConnectFailed;
    const int fd = ConnectTcp(m_options.host, m_options.port, m_options.connectTimeoutMs, m_stop, error, cause);
    if (fd < 0) {
        SetEnd(cause, error);
    } else {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_socketFd = fd;
            // A stop that came before the descriptor was published could not shut it down in
            // RequestStop, so it is shut down here under the same lock.
            if (m_stop.IsSet())
                ::shutdown(fd, SHUT_RDWR);
        }
        try {
            CryptoPP::AutoSeededRandomPool rng;
            SSH::TransportState ts(rng);
            SSH::ClientDhKexHandler kex;
            SSH::KnownHostsStore store(m_options.knownHostsPath);
            store.log = m_options.storeLog ? m_options.storeLog : m_options.log;
            SSH::KnownHostsKeyHandler keys(store, m_options.host, m_options.port, m_options.trustQuestion);
            keys.SetRunTrust(m_options.runTrust);
            // The known-hosts handler is wrapped in the timer, so the key exchange's host-key
            // checks count toward HostKeyCheckTime.
            TimedHostKeyHandler timedKeys(keys, *this);
            kex.SetHostKeyHandler(&timedKeys);
            ts.AddKexHandler(&kex);
            SSH::PasswordClientAuthenticator auth(m_options.user, m_options.password);
            auth.log = m_options.log;
            SftpSessionLoop loop(ts, auth, *this);
            loop.keepAliveIdleSeconds = m_options.keepAliveIdleSeconds;
            loop.keepAliveReplySeconds = m_options.keepAliveReplySeconds;
            CryptoPP::Socket socket(fd, true);
            CryptoPP::SocketSource source(socket);
            CryptoPP::SocketSink sink(socket);
            try {
                loop.DoLoop(socket, sink, source, BuildIdentificationLine(m_options.applicationText, false));
            } catch (const SSH::UserExit&) {
                // UserExit is raised both by a stop and by the channel closing; the stop event
                // tells the two apart.
                if (m_stop.IsSet())
                    SetEnd(SessionEnd::Stopped, std::string());
                else
                    SetEnd(SessionEnd::ChannelClosed, ComposeSessionText("The SFTP channel was closed"));
            } catch (const SSH::CauseToDisconnect& e) {
                // Whether the host key changed is recorded before the stop check, so it is kept
                // even for a stopped session.
                m_keyChanged = keys.KeyChanged();
                if (m_stop.IsSet()) {
                    SetEnd(SessionEnd::Stopped, std::string());
                } else {
                    m_disconnectReason = e.ReasonCode();
                    // A key that nothing trusted and nobody accepted is said as such, with how to trust it.
                    const bool keyRefused = !keys.RefusedFingerprint().empty();
                    // This side ended the connection: its description is the SSH library's own
                    // sentence ("Authentication failed", "failed to negotiate host key algorithm"),
                    // shown in the program's language where a translation has it. One that holds a
                    // "%" stays as it stands (it could not be a pattern).
                    const std::string description = e.Description();
                    // A refused key overrides any other description, naming the host:port, the
                    // algorithm and the fingerprint.
                    if (keyRefused)
                        SetEnd(SessionEnd::Disconnected,
                               ComposeSessionText("The host key of %s is not trusted. To trust it, connect again (Resume, for a "
                                                  "transfer) and answer Accept once or Always to the question about "
                                                  "it. Key: %s %s",
                                                  m_options.host + ":" + std::to_string(m_options.port),
                                                  keys.RefusedAlgorithm(), keys.RefusedFingerprint()));
                    else if (description.empty())
                        SetEnd(SessionEnd::Disconnected, std::string(e.what()));
                    else if (description.find('%') != std::string::npos)
                        SetEnd(SessionEnd::Disconnected, description);
                    else
                        SetEnd(SessionEnd::Disconnected, SessionText{description, {}});
                }
            } catch (const SSH::RemoteDisconnect& e) {
                // The remote side's disconnect description, when it sent one, is appended to the
                // closed-by-remote text.
                const std::string d = loop.LastDisconnectDescription();
                if (m_stop.IsSet())
                    SetEnd(SessionEnd::Stopped, std::string());
                else
                    SetEnd(SessionEnd::RemoteClosed, d.empty() ? ComposeSessionText("Connection closed by remote host.")
                                                               : ComposeSessionText("Connection closed by remote host: %s", d));
            } catch (const std::exception& e) {
                // Any other error counts as Stopped when stop was set, and as Failed otherwise.
                SetEnd(m_stop.IsSet() ? SessionEnd::Stopped : SessionEnd::Failed, e.what());
            }
            // Forget the descriptor while the socket still owns it, so Stop never touches a reused one.
            std::lock_guard<std::mutex> lock(m_lock);
            m_socketFd = -1;
        } catch (const std::exception& e) {
            SetEnd(SessionEnd::Failed, e.what());
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_socketFd = -1;   // closed with the socket object
    }
    // The channel object was owned by the loop, which is gone by now, so only the pointer is
    // cleared.
    m_channel = nullptr;
    // The engine is closed before m_ended is set, so anyone woken by m_ended finds every
    // outstanding request already failed with status 7.
    if (m_engine)
        m_engine->MarkClosed();
    m_ended.Set();
}

} // namespace SFTP
