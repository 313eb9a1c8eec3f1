// The SSH connection loop: set-up, wait/read/dispatch cycles, keep-alive and re-keying.
#include "sshlib/ssh_manager_loop.h"

#include "sshlib/ssh_packet.h"
#include "sshlib/ssh_wire_codec.h"

#include <algorithm>

namespace SSH {

namespace {

// Restores the running flag however the loop is left.
struct RunningFlag {
    bool& flag;
    explicit RunningFlag(bool& f) : flag(f) { flag = !flag; }
    ~RunningFlag() { flag = !flag; }
};

uint64_t Remaining(uint64_t limitMs, uint64_t elapsedMs)
{
    return elapsedMs >= limitMs ? 0 : limitMs - elapsedMs;
}

} // namespace

ManagerWithLoop::ManagerWithLoop(TransportState& transport, Authenticator& authenticator)
    : Manager(transport, authenticator), m_inMeter(nullptr, true), m_outMeter(nullptr, true)
{
}

ManagerWithLoop::~ManagerWithLoop()
{
    Detach(new CryptoPP::BitBucket);
}

uint64_t ManagerWithLoop::Now() const
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
}

void ManagerWithLoop::OnNewKeys()
{
    m_lastNewKeys = Now();
    m_totalReceived += m_inMeter.GetTotalBytes();
    m_totalSent += m_outMeter.GetTotalBytes();
    m_inMeter.ResetMeter();
    m_outMeter.ResetMeter();
}

void ManagerWithLoop::PushDisconnectToSocket()
{
    if (m_sink == nullptr)
        return;
    m_sink->Put2(nullptr, 0, 1, false);
    m_sink->TimedFlush(1000);
}

void ManagerWithLoop::DoLoop(CryptoPP::Socket& socket, CryptoPP::SocketSink& sink, CryptoPP::SocketSource& source,
                             const SshVersionInfo& ours)
{
    TransportState& ts = Transport();
    // However the loop is left, the caller's socket objects keep nothing that points into us.
    struct SocketRelease {
        ManagerWithLoop& self;
        CryptoPP::SocketSource& source;
        ~SocketRelease()
        {
            source.Detach(new CryptoPP::BitBucket);
            self.m_source = nullptr;
            self.m_sink = nullptr;
            self.m_socketFd = -1;
            self.m_sinkInfo = nullptr;
        }
    } release{*this, source};
    try {
        m_source = &source;
        m_sink = &sink;
        m_socketFd = socket.GetSocket();
        socket.SetNoDelay(true);

        m_inMeter.Detach(new PacketDecoder(ts, new CryptoPP::Redirector(*this)));
        sink.SetMaxBufferSize(0x400000);
        // A cycle's packets leave in one send at its end (a lone channel sends up to four packets of
        // the peer's size per cycle); the bound only cuts longer bursts such as a key exchange's.
        sink.SetAutoFlushBound(0x40000);
        m_outMeter.Detach(new CryptoPP::Redirector(sink));
        Detach(new PacketEncoder(ts, new CryptoPP::Redirector(m_outMeter)));

        RunningFlag running(m_running);
        m_start = std::chrono::steady_clock::now();
        m_sinkInfo = &sink;

        SendIdentification(*AttachedTransformation(), ts, ours, [this](int state) { OnOutStateChanged(state); });
        if (ts.protocolSide == SSH_SIDE_CLIENT)
            StartKeyExchange(false);
        sink.Flush(false, -1, false);

        source.Detach(new CryptoPP::Redirector(m_inMeter));
        m_awaitingReply = true;
        m_lastKeepAlive = 0;
        m_lastInput = 0;

        CryptoPP::WaitObjectContainer container;
        for (;;)
            RunCycle(container);
    } catch (const CauseToDisconnect& cause) {
        DisconnectWithCause(cause);
        throw;
    } catch (const CryptoPP::Socket::Err& e) {
        if (e.GetErrorCode() == 10054)
            throw RemoteDisconnect();
        DisconnectWithCause(CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, "", "en"));
        throw;
    } catch (const RemoteDisconnect&) {
        throw;
    } catch (...) {
        DisconnectWithCause(CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, "", "en"));
        throw;
    }
}

void ManagerWithLoop::RunCycle(CryptoPP::WaitObjectContainer& container)
{
    TransportState& ts = Transport();
    CryptoPP::SocketSource& source = *m_source;

    // 1. Wait objects of the socket, the chain behind it and this manager.
    const CryptoPP::CallStack stack("ManagerWithLoop::DoLoop() - socket source", nullptr);
    source.GetWaitObjects(container, stack);
    GetWaitObjects(container, stack);

    // 2. How long we may sleep.
    uint64_t now = Now();
    uint64_t wait = GetWaitTimeout();
    if (m_awaitingReply)
        wait = std::min(wait, Remaining(uint64_t(keepAliveReplySeconds) * 1000, now - m_lastKeepAlive));
    else if (keepAliveIdleSeconds != 0 && ts.inState != WAITING_FOR_VERSION)
        wait = std::min(wait, Remaining(uint64_t(keepAliveIdleSeconds) * 1000, now - m_lastInput));
    if (rekeyEnabled && ts.inState > 3 && ts.outState > 2)
        wait = std::min(wait, Remaining(rekeySeconds * 1000, now - m_lastNewKeys));

    // 3. Wait. With "no wait" set the wait would return at once: its poll(2), which would run
    // several times for every large packet, is skipped.
    bool socketQuiet = false;
    if (!container.NoWait()) {
        container.Wait(wait >= 0xFFFFFFFFull ? CryptoPP::INFINITE_TIME : static_cast<unsigned long>(wait));
        // The wait ended for something else (a send request, a timer): the socket held nothing then.
        socketQuiet = !container.IsReady(m_socketFd) && source.BufferedSize() == 0 && !source.EofReceived();
    }
    container.Clear();

    // 4. Per-cycle hooks.
    OnCycleStart();

    // 5. Read what the socket holds, at most 16 KiB; complete messages are dispatched inside.
    const CryptoPP::lword before = m_inMeter.GetTotalBytes();
    CryptoPP::lword budget = 0x4000;
    if (!socketQuiet)
        source.GeneralPump2(budget, true, 0);

    // 6. The peer is gone.
    if (ts.inState == IN_DISCONNECTED || source.SourceExhausted())
        throw RemoteDisconnect();

    // 7. Session round and channel service.
    if (ts.outState == OUT_SERVICE_STARTED)
        OnBeforeSessionRound();
    OnBeforeServiceChannels();
    ServiceChannels();
    if (ts.outState == OUT_SERVICE_STARTED)
        OnSessionRound();

    // 8. Re-keying by time or volume.
    now = Now();
    if (rekeyEnabled && ts.IsTransportSettled()) {
        const bool timeUp = now - m_lastNewKeys >= rekeySeconds * 1000;
        const bool volumeUp = uint64_t(m_inMeter.GetTotalBytes()) + uint64_t(m_outMeter.GetTotalBytes()) >= rekeyByteLimit;
        if (timeUp || volumeUp)
            StartKeyExchange(false);
    }

    if (m_inMeter.GetTotalBytes() != before && ts.inState != WAITING_FOR_VERSION) {
        // 9. Input arrived.
        m_lastInput = now;
        m_awaitingReply = false;
        if (m_keepAliveMode == 0)
            m_keepAliveMode = ts.protocolSide == SSH_SIDE_CLIENT ? 1 : (PeerIsThisLibrary(ts.peerVersion) ? 1 : 2);
    } else if (keepAliveIdleSeconds != 0 && !m_awaitingReply) {
        // 10. Keep-alive after the idle time.
        if (ts.inState != WAITING_FOR_VERSION && now - m_lastInput >= uint64_t(keepAliveIdleSeconds) * 1000) {
            OnIdle();
            if (keepAliveReplySeconds != 0 && m_keepAliveMode == 1 && ts.outState == OUT_SERVICE_STARTED
                && GetAuthenticator().IsAuthenticated()) {
                if (PendingReplyCount() != 0)
                    SendKeepAliveIgnore();
                else
                    SendGlobalRequest(kKeepAliveRequestName, "", &m_keepAliveHandler);
                m_lastKeepAlive = now;
                m_awaitingReply = true;
            } else {
                SendKeepAliveIgnore();
                m_lastInput = now;
            }
        }
    } else if (m_awaitingReply) {
        // 11. No reply in time.
        if (now - m_lastKeepAlive >= uint64_t(keepAliveReplySeconds) * 1000)
            throw RemoteNotResponding();
    }

    // 12. Push out what is buffered.
    m_sink->Flush(false, -1, false);
}

} // namespace SSH
