// The SSH library's TCP endpoints: a non-blocking socket and the Crypto++-style source and sink that
// the packet layer reads from and writes to. Crypto++ no longer carries its network classes; these are
// ours, in its namespace and with the contracts its filters and the session loop rely on. Error codes
// are in the Winsock vocabulary of WinErrorMessage.h (10054 for a reset connection, ...).
//
// Every socket is non-blocking and close-on-exec and sends with MSG_NOSIGNAL. Nothing here calls
// Waitable::Wait: waits go through a WaitObjectContainer that the owner fills and waits on.
#pragma once

#include "sshlib/wait_objects.h"

#include <cryptopp/filters.h>
#include <cryptopp/simple.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using socket_t = int;
constexpr socket_t INVALID_SOCKET = -1;

// Creates a non-blocking IPv4 TCP socket; INVALID_SOCKET with the last error set (see
// GetSshLastError) when it cannot.
socket_t CreateTcpSocket();
// "not initialized" before the first CreateTcpSocket, then "socket" (the call that makes sockets).
const char* CreateTcpSocketCallName();

namespace CryptoPP {

class Socket
{
public:
    // what(): "Socket: " + operation + " operation failed with error " + code (a Winsock-vocabulary
    // code); GetOperation and GetErrorCode give the two parts.
    class Err : public OS_Error
    {
    public:
        Err(socket_t s, const std::string& operation, int error);
        socket_t GetSocket() const { return m_socket; }

    private:
        socket_t m_socket;
    };

    explicit Socket(socket_t s = INVALID_SOCKET, bool own = false) : m_s(s), m_own(own) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    socket_t GetSocket() const { return m_s; }
    operator socket_t() const { return m_s; }
    bool GetOwnership() const { return m_own; }
    void SetOwnership(bool own) { m_own = own; }
    void AttachSocket(socket_t s, bool own = false);
    socket_t DetachSocket();
    // Closes an owned socket (failures ignored) and forgets it.
    void CloseSocket();

    // Takes a new socket from CreateTcpSocket and owns it; throws Err naming CreateTcpSocketCallName().
    void Create();
    // Starts a connect. True when it completed at once, false when it is in progress (wait for the
    // socket to become writable, then call GetConnectResult). Throws Err "connect" on other errors.
    bool Connect(const sockaddr* address, socklen_t length);
    // After a connect in progress became writable: 0 when connected, else the Winsock-vocabulary error.
    int GetConnectResult();
    // Sends what the kernel takes now; 0 when nothing can be sent without blocking. Throws Err "send".
    size_t Send(const byte* buffer, size_t length);
    // Receives what is there now. Returns the byte count; 0 with eof false when nothing is there yet,
    // 0 with eof true when the peer closed its side. Throws Err "recv" (a reset is 10054).
    size_t Receive(byte* buffer, size_t length, bool& eof);
    // shutdown(2); throws Err "shutdown" except when the socket is already disconnected.
    void ShutDown(int how = SHUT_WR);
    void SetNoDelay(bool on);

    // The Winsock-vocabulary code of errno.
    static int GetLastError();

private:
    socket_t m_s;
    bool m_own;
};

// The buffer and speed view of a non-blocking sink that the session loop reads.
class NonblockingSinkInfo
{
public:
    virtual ~NonblockingSinkInfo() = default;
    virtual size_t GetMaxBufferSize() const = 0;
    virtual size_t GetCurrentBufferSize() const = 0;
    // An end of data (message end) is waiting to be sent after the buffered bytes.
    virtual bool EofPending() const = 0;
    // Bytes per second over the last measured second or more.
    virtual float ComputeCurrentSpeed() = 0;
    // The highest speed seen, decaying slowly.
    virtual float GetMaxObservedSpeed() const = 0;
};

// Reads from a connected socket into its attachment.
//
// Contract:
//  - GeneralPump2(byteCount, blockingOutput, maxTime): moves at most byteCount bytes (in: the most
//    wanted; out: how many were passed on). With maxTime 0 it passes on what the socket holds now and
//    never waits for more; with a larger maxTime it waits for data up to that many milliseconds (steady
//    clock); INFINITE_TIME waits until byteCount bytes came or the peer closed. When the attachment
//    does not take everything (a non-blocking attachment returned blocked bytes), it returns that count
//    and keeps the bytes: the next call offers the same bytes again first.
//  - SourceExhausted(): the peer closed its side and every received byte was passed on.
//  - GetWaitObjects: the socket for reading while there is nothing buffered, "no wait" while received
//    bytes wait to be passed on (and the output is not blocked); then the attachment's own.
//  - Receive errors throw Socket::Err (10054 for a reset connection).
class SocketSource : public Source
{
public:
    SocketSource(Socket& socket, BufferedTransformation* attachment = nullptr);
    SocketSource(const SocketSource&) = delete;
    SocketSource& operator=(const SocketSource&) = delete;

    size_t GeneralPump2(lword& byteCount, bool blockingOutput = true, unsigned long maxTime = INFINITE_TIME,
                        bool checkDelimiter = false, byte delimiter = '\n');
    size_t Pump2(lword& byteCount, bool blocking = true) override;
    size_t PumpMessages2(unsigned int& messageCount, bool blocking = true) override;
    size_t PumpAll2(bool blocking = true) override;
    bool SourceExhausted() const override;
    bool EofReceived() const { return m_eof; }
    // Bytes received from the socket and not yet passed on.
    size_t BufferedSize() const { return m_end - m_begin; }

    unsigned int GetMaxWaitObjectCount() const override;
    void GetWaitObjects(WaitObjectContainer& container, CallStack const& callStack) override;

private:
    // Reads into the buffer once; true when something came. drained: the receive left room in the
    // buffer, so the socket held no more at that moment.
    bool Fill(bool& drained);

    Socket& m_socket;
    std::vector<byte> m_buf;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_putSize = 0;
    bool m_outputBlocked = false;
    bool m_eof = false;
};

// Writes to a connected socket through a buffer of at most GetMaxBufferSize bytes.
//
// Contract:
//  - Put2(bytes, n, messageEnd, blocking=false) never waits: it buffers the bytes, sends what the
//    kernel takes now (also whenever the buffer grows past the automatic flush bound), and returns the
//    number of bytes it holds beyond the maximum buffer size (at least 1 when blocked). A caller that
//    gets a non-zero result must call Put2 again with the same arguments; the sink skips the part it
//    already holds. messageEnd ends the data: once everything is sent the socket is shut down for
//    writing (EofPending until then; Put2 keeps returning 1 while the end is pending).
//  - Put2 with blocking=true waits (poll, steady clock) until the buffer is at or below the maximum
//    buffer size (empty for a message end); below the automatic flush bound the bytes stay buffered
//    until a flush (TimedFlush / Flush) or a later put.
//  - TimedFlush(maxTime, targetSize): sends until at most targetSize bytes remain or maxTime
//    milliseconds passed (0: only what can be sent now); returns the bytes sent.
//  - IsolatedFlush(hardFlush, blocking): TimedFlush(blocking ? INFINITE_TIME : 0); returns true (still
//    blocked) for a hard flush that left bytes or a pending end.
//  - GetWaitObjects: the socket for writing while bytes or an end wait to be sent, nothing otherwise.
//  - Send errors throw Socket::Err (10054 for a reset connection, 10058 after the peer shut down).
class SocketSink : public Sink, public NonblockingSinkInfo
{
public:
    SocketSink(Socket& socket, size_t maxBufferSize = 0x10000, size_t autoFlushBound = 0x8000);
    SocketSink(const SocketSink&) = delete;
    SocketSink& operator=(const SocketSink&) = delete;

    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool hardFlush, bool blocking) override;
    lword TimedFlush(unsigned long maxTime, size_t targetSize = 0);

    void SetMaxBufferSize(size_t maxBufferSize) { m_maxBufferSize = maxBufferSize; }
    void SetAutoFlushBound(size_t bound) { m_autoFlushBound = bound; }
    size_t GetMaxBufferSize() const override { return m_maxBufferSize; }
    size_t GetCurrentBufferSize() const override { return m_end - m_begin; }
    bool EofPending() const override { return m_eofState > EOF_NONE && m_eofState < EOF_DONE; }
    bool EofSent() const { return m_eofState == EOF_DONE; }
    float ComputeCurrentSpeed() override;
    float GetMaxObservedSpeed() const override { return m_maxObservedSpeed; }
    // Whether the last non-blocking Put2 reported blocked bytes.
    bool WasBlocked() const { return m_wasBlocked; }
    // Zero-fills the buffer memory outside the bytes still waiting (for example after a request that
    // carried a password has been sent).
    void WipeUnusedBuffer();

    unsigned int GetMaxWaitObjectCount() const override { return 1; }
    void GetWaitObjects(WaitObjectContainer& container, CallStack const& callStack) override;

private:
    enum EofState { EOF_NONE, EOF_PENDING_SEND, EOF_DONE };
    size_t SendNow();
    void Compact();

    Socket& m_socket;
    size_t m_maxBufferSize;
    size_t m_autoFlushBound;
    std::vector<byte> m_buf;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_skipBytes = 0;
    bool m_wasBlocked = false;
    EofState m_eofState = EOF_NONE;
    std::chrono::steady_clock::time_point m_speedStart = std::chrono::steady_clock::now();
    lword m_bytesSinceSpeedStart = 0;
    float m_currentSpeed = 0;
    float m_maxObservedSpeed = 0;
};

}  // namespace CryptoPP
