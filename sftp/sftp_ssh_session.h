// The SFTP engine over an SSH connection: CSftpClientLoop connects to the server, runs the SSH
// session on its own thread (key exchange with known-hosts trust, password then keyboard-interactive
// login), opens a "session" channel, asks for the "sftp" subsystem and carries the engine's bytes
// on that channel. The engine is made on the loop thread once the connection is up (the factory sees
// the channel, whose peer software version is then known) and lives as long as the loop object.
// When the session ends for any reason the engine is closed: every waiting caller gets status 7.
#pragma once

#include "sftp/sftp_event.h"
#include "sftp/sftp_requests.h"
#include "sshlib/ssh_known_hosts.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SFTP {

// A sentence of the session's own about why it ended: an English pattern whose "%s" directives are
// filled in order by the arguments (a host name, the system's or the server's words). The SFTP
// client shows it in the program's language with the same arguments. An empty pattern: the text
// came as it stands (from the SSH library, the server).
struct SessionText {
    std::string pattern;
    std::vector<std::string> arguments;
    // The pattern filled in; never throws.
    std::string Text() const;
};

// A SessionText of `pattern` and its text arguments.
template <class... Arguments>
SessionText ComposeSessionText(const char* pattern, const Arguments&... arguments)
{
    return SessionText{pattern, {std::string(arguments)...}};
}

class SftpSshChannel;

struct SshSessionOptions {
    std::string host;
    int port = 22;
    std::string user;
    std::string password;
    // Where known host keys are kept. An unknown key goes to trustQuestion; without one it is refused.
    std::string knownHostsPath;
    SSH::KnownHostsKeyHandler::TrustQuestion trustQuestion;
    // Host keys accepted for the run (see RunTrustedHostKeys); none: every unknown key is asked about.
    SSH::RunTrustedHostKeys* runTrust = nullptr;
    // Milliseconds the TCP connection may take.
    int connectTimeoutMs = 30000;
    // Keep-alive of an idle session: a request after this many seconds without input, and the
    // session is given up when no reply comes within keepAliveReplySeconds (0 switches either off).
    uint32_t keepAliveIdleSeconds = 60;
    uint32_t keepAliveReplySeconds = 30;
    std::string applicationText = "CorvaneSftpClient";
    uint32_t offeredVersion = 4;
    // Where the login's progress lines go (none by default); called on the session thread.
    std::function<void(const std::string&)> log;
    // Where the known-hosts store says that it could not keep a key (null: `log`).
    std::function<void(const std::string&)> storeLog;
};

// How a session ended.
enum class SessionEnd {
    Running,         // not ended yet
    Stopped,         // Stop was called
    NameNotFound,    // the host name did not resolve
    Refused,         // nothing listens on the port
    ConnectFailed,   // any other failed TCP connect, the connect time-out among them
    Disconnected,    // this side ended the connection with a disconnect reason (DisconnectReason)
    RemoteClosed,    // the server disconnected, closed the stream or stopped answering
    ChannelClosed,   // the SFTP channel closed or could not be opened; the connection was ended
    Failed,          // any other error
};

class CSftpClientLoop : public ISftpChannel {
public:
    using EngineFactory = std::function<std::unique_ptr<SftpcManager2>(ISftpChannel& channel, uint32_t offeredVersion)>;

    CSftpClientLoop(SshSessionOptions options, EngineFactory factory);
    ~CSftpClientLoop() override;

    CSftpClientLoop(const CSftpClientLoop&) = delete;
    CSftpClientLoop& operator=(const CSftpClientLoop&) = delete;

    // Starts the session thread. Call once.
    void Start();
    // Ends the session (the channel is closed and the connection disconnected) and waits for the thread.
    void Stop();
    // Asks the session to end and returns at once; Stop (or the destructor) still waits for the thread.
    // A host key check that waits for the user's answer ends only when the answer comes.
    void RequestStop();

    // The time the session spent checking the server's host key so far (a check that runs now counted
    // up to now), and whether one runs now. A check may wait for the user's answer to a trust
    // question: a caller's connect deadline does not run meanwhile. Thread-safe.
    std::chrono::milliseconds HostKeyCheckTime() const;
    bool HostKeyCheckRunning() const;

    // Set when the engine exists (after login and before the channel opens); stays set.
    const Event& GetEngineReadyEvent() const { return m_engineReady; }
    // Set when the session has ended.
    const Event& GetEndedEvent() const { return m_ended; }
    // The engine, or null before GetEngineReadyEvent is set.
    SftpcManager2* Engine() const { return m_engineReady.IsSet() ? m_engine.get() : nullptr; }

    // Sets the connection's socket send buffer (SO_SNDBUF) to `bytes`: 0, or the errno value of the
    // failure (ENOTCONN without a connection). A fixed size switches off the kernel's automatic growth
    // of the buffer: the caller sets only a size above what the kernel would grow it to.
    int SetSendBufferSize(int bytes);

    // Why the session ended (empty while it runs or when it was stopped); thread-safe.
    std::string EndReason() const;
    // The same reason as the session composed it (EndReason is its text); an empty pattern for a
    // reason that came as it stands. Thread-safe.
    SessionText EndText() const;
    bool Authenticated() const { return m_authenticated.load(); }
    // The host key was refused because it differs from the known one: do not retry.
    bool HostKeyChanged() const { return m_keyChanged.load(); }
    SessionEnd EndCause() const { return m_endCause.load(); }
    // The disconnect reason of a SessionEnd::Disconnected end.
    uint32_t DisconnectReason() const { return m_disconnectReason.load(); }

    // ISftpChannel, used by the engine on the loop thread.
    void ChannelSend(const byte* data, size_t length) override;
    void StopReceiving() override;
    void CloseChannel() override;
    uint32_t ServerChannelNumber() const override;
    std::string PeerSoftwareVersion() const override { return m_peerVersion; }

private:
    friend class SftpSshChannel;
    friend class SftpSessionLoop;
    friend class TimedHostKeyHandler;
    void Run();
    void SetEndReason(const std::string& text, const SessionText& composed);
    // A reason as it stands (the SSH library's, empty for none), or one the session composed.
    void SetEnd(SessionEnd cause, const std::string& text);
    void SetEnd(SessionEnd cause, const SessionText& reason);

    SshSessionOptions m_options;
    EngineFactory m_factory;
    std::unique_ptr<SftpcManager2> m_engine;
    SftpSshChannel* m_channel = nullptr;   // owned by the SSH manager; cleared when it goes
    std::string m_peerVersion;
    std::thread m_thread;
    Event m_stop;
    Event m_engineReady;
    Event m_ended;
    mutable std::mutex m_lock;
    std::string m_endReason;
    SessionText m_endText;   // the composed form of m_endReason; an empty pattern for a text as it stands
    int m_socketFd = -1;   // the connection's socket while the loop runs (guarded by m_lock)
    // Host key checks (guarded by m_lock): the time of the finished ones, the start of a running one.
    std::chrono::steady_clock::duration m_checkTime{};
    std::optional<std::chrono::steady_clock::time_point> m_checkStart;
    std::atomic<bool> m_authenticated{false};
    std::atomic<bool> m_keyChanged{false};
    std::atomic<SessionEnd> m_endCause{SessionEnd::Running};
    std::atomic<uint32_t> m_disconnectReason{0};
    bool m_started = false;
};

} // namespace SFTP
