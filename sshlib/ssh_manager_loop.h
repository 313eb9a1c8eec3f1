// The connection loop of an SSH session: wires a connected socket to the packet decoder and encoder,
// sends the identification line (and, on the client, the first KEXINIT at once), then runs cycles of
// wait, read (at most 16 KiB), dispatch and channel service until the connection ends. Between cycles
// it re-keys after 1 GiB of traffic or one hour, sends keep-alives after 60 s without input, and gives
// up on the peer when nothing arrives within 30 s of a keep-alive (or of the start).
//
// The wait is one poll(2) over the socket, the channels' events and the subclass's own wait objects,
// so an event set by another thread wakes the loop at once.
#pragma once

#include "sshlib/ssh_manager.h"
#include "sshlib/ssh_socket.h"

#include <cryptopp/filters.h>

#include <chrono>
#include <cstdint>

namespace SSH {

class ManagerWithLoop : public Manager {
public:
    ManagerWithLoop(TransportState& transport, Authenticator& authenticator);
    ~ManagerWithLoop() override;

    // Runs the connection on the calling thread. Never returns normally; it ends by raising
    // SSH::RemoteDisconnect (DISCONNECT received, end of data, connection reset),
    // SSH::RemoteNotResponding (no input within the reply time-out), SSH::CauseToDisconnect (a protocol
    // error or a local decision; DISCONNECT sent) or any other exception met on the way (DISCONNECT with
    // reason 11 sent first). The socket must be connected; sink and source are that socket's.
    [[noreturn]] void DoLoop(CryptoPP::Socket& socket, CryptoPP::SocketSink& sink, CryptoPP::SocketSource& source,
                             const SshVersionInfo& ours);

    // Settings (the defaults are the values in use in the client).
    bool rekeyEnabled = true;
    uint64_t rekeyByteLimit = 0x40000000;
    uint64_t rekeySeconds = 3600;
    uint32_t keepAliveIdleSeconds = 60;
    uint32_t keepAliveReplySeconds = 30;

    uint64_t TotalBytesReceived() const { return m_totalReceived; }
    uint64_t TotalBytesSent() const { return m_totalSent; }
    int KeepAliveMode() const { return m_keepAliveMode; }
    bool IsRunning() const { return m_running; }

protected:
    // Milliseconds one wait may last at most [no limit].
    virtual uint32_t GetWaitTimeout() { return 0xFFFFFFFF; }
    virtual void OnIdle() {}
    virtual void OnBeforeSessionRound() {}
    virtual void OnSessionRound() {}

    unsigned GetMaxWaitObjects() const override { return 4032; }
    void OnNewKeys() override;
    void PushDisconnectToSocket() override;

    // Milliseconds since DoLoop started.
    uint64_t Now() const;

private:
    void RunCycle(CryptoPP::WaitObjectContainer& container);

    CryptoPP::SocketSource* m_source = nullptr;
    CryptoPP::SocketSink* m_sink = nullptr;
    int m_socketFd = -1;   // the loop's socket while DoLoop runs
    CryptoPP::MeterFilter m_inMeter;
    CryptoPP::MeterFilter m_outMeter;
    uint64_t m_totalReceived = 0;
    uint64_t m_totalSent = 0;
    int m_keepAliveMode = 0;
    KeepAliveResponseHandler m_keepAliveHandler;
    bool m_running = false;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_lastNewKeys = 0;
    uint64_t m_lastKeepAlive = 0;
    uint64_t m_lastInput = 0;
    bool m_awaitingReply = false;
};

} // namespace SSH
