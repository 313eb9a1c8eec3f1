// Non-blocking TCP socket, socket source and socket sink (see ssh_socket.h).
#include "sshlib/ssh_socket.h"

#include "sshlib/WinErrorMessage.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// This flag is only read by CreateTcpSocketCallName, which chooses the operation name shown in a
// creation error.
std::atomic<bool> g_socketCreated{false};

using Clock = std::chrono::steady_clock;

// Milliseconds left of maxTime since start; -1 for no limit.
int RemainingMs(unsigned long maxTime, Clock::time_point start)
{
    // INFINITE_TIME and values beyond int range both mean no limit (−1). Otherwise the result is
    // clamped at 0, e.g. maxTime 500 with 120 ms spent gives 380.
    if (maxTime == CryptoPP::INFINITE_TIME || maxTime > (unsigned long)INT_MAX)
        return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    long long left = (long long)maxTime - spent;
    return left > 0 ? int(left) : 0;
}

// Waits for events on fd for up to ms milliseconds (-1: no limit). True when ready.
bool PollOne(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    Clock::time_point start = Clock::now();
    for (;;) {
        int wait = ms;
        if (ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            wait = spent >= ms ? 0 : int(ms - spent);
        }
        // After an EINTR the wait is recomputed from the original start, so signals do not stretch
        // the total wait. A timeout or any other error returns false.
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

}  // namespace

socket_t CreateTcpSocket()
{
    g_socketCreated.store(true);
    // The socket is non-blocking from creation; every send and recv below also passes
    // MSG_DONTWAIT, and waiting is done only through poll.
    socket_t s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        // The error is stored as a WSA-style code, which Create reads back through GetSshLastError
        // for its exception.
        SetSshLastError(WsaErrorFromErrno(errno));
        return INVALID_SOCKET;
    }
    return s;
}

const char* CreateTcpSocketCallName() { return g_socketCreated.load() ? "socket" : "not initialized"; }

namespace CryptoPP {

Socket::Err::Err(socket_t s, const std::string& operation, int error)
    : OS_Error(IO_ERROR, "Socket: " + operation + " operation failed with error " + std::to_string(error), operation, error),
      m_socket(s)
{
}

Socket::~Socket() { CloseSocket(); }

void Socket::AttachSocket(socket_t s, bool own)
{
    // A previously attached socket is closed first, but only if it was owned.
    CloseSocket();
    m_s = s;
    m_own = own;
}

socket_t Socket::DetachSocket()
{
    // The caller takes over the descriptor; CloseSocket then finds INVALID_SOCKET and closes
    // nothing.
    socket_t s = m_s;
    m_s = INVALID_SOCKET;
    return s;
}

void Socket::CloseSocket()
{
    if (m_s != INVALID_SOCKET && m_own)
        close(m_s);
    m_s = INVALID_SOCKET;
}

int Socket::GetLastError() { return int(WsaErrorFromErrno(errno)); }

void Socket::Create()
{
    socket_t s = CreateTcpSocket();
    if (s == INVALID_SOCKET)
        throw Err(s, CreateTcpSocketCallName(), int(GetSshLastError()));
    AttachSocket(s, true);
}

bool Socket::Connect(const sockaddr* address, socklen_t length)
{
    for (;;) {
        if (connect(m_s, address, length) == 0)
            return true;
        if (errno == EINTR)
            continue;
        // EINPROGRESS returns false, meaning the caller must wait for writability and then read
        // GetConnectResult.
        if (errno == EINPROGRESS)
            return false;
        throw Err(m_s, "connect", GetLastError());
    }
}

int Socket::GetConnectResult()
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(m_s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return GetLastError();
    // SO_ERROR is 0 once the connection is established; a failed connect yields its errno,
    // translated to a WSA-style code.
    return int(WsaErrorFromErrno(err));
}

size_t Socket::Send(const byte* buffer, size_t length)
{
    for (;;) {
        // MSG_NOSIGNAL turns a peer reset into EPIPE instead of a SIGPIPE that would end the
        // process. A full send buffer returns 0 rather than blocking.
        ssize_t r = send(m_s, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0)
            return size_t(r);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        // A broken pipe on a socket we did not shut down ourselves is the peer's reset.
        int code = errno == EPIPE ? int(SshErrors::kWsaECONNRESET) : GetLastError();
        throw Err(m_s, "send", code);
    }
}

size_t Socket::Receive(byte* buffer, size_t length, bool& eof)
{
    eof = false;
    for (;;) {
        ssize_t r = recv(m_s, buffer, length, MSG_DONTWAIT);
        if (r > 0)
            return size_t(r);
        if (r == 0) {
            // recv also returns 0 for a zero-length request, so only a non-empty request that
            // returns 0 counts as end of data.
            eof = length > 0;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw Err(m_s, "recv", GetLastError());
    }
}

void Socket::ShutDown(int how)
{
    // ENOTCONN is ignored, so shutting down a socket that is already disconnected does not throw.
    if (shutdown(m_s, how) != 0 && errno != ENOTCONN)
        throw Err(m_s, "shutdown", GetLastError());
}

void Socket::SetNoDelay(bool on)
{
    int v = on ? 1 : 0;
    setsockopt(m_s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// ---- SocketSource ----

SocketSource::SocketSource(Socket& socket, BufferedTransformation* attachment)
    : Source(attachment), m_socket(socket), m_buf(0x10000)
{
}

bool SocketSource::Fill(bool& drained)
{
    // An empty buffer is rewound to the start, so every receive gets the full 64 KiB of room.
    if (m_begin == m_end)
        m_begin = m_end = 0;
    if (m_end == m_buf.size())
        return false;
    bool eof = false;
    const size_t room = m_buf.size() - m_end;
    size_t n = m_socket.Receive(m_buf.data() + m_end, room, eof);
    if (eof)
        m_eof = true;
    m_end += n;
    // Receiving less than the available room means the socket held no more at that moment. Fill
    // returns false both for a full buffer and for nothing received.
    drained = n < room;
    return n > 0;
}

size_t SocketSource::GeneralPump2(lword& byteCount, bool blockingOutput, unsigned long maxTime, bool checkDelimiter,
                                  byte delimiter)
{
    const lword maxSize = byteCount;
    byteCount = 0;
    const bool forever = maxTime == INFINITE_TIME;
    const Clock::time_point start = Clock::now();
    BufferedTransformation* target = AttachedTransformation();
    // A receive that left room in the buffer took everything the socket held at that moment; a
    // second one in the same non-waiting pass would almost always find nothing. What arrives
    // meanwhile keeps the socket readable for the next pass.
    bool drained = false;

    // A blocked output keeps the loop going even past the byte count, so the pending chunk is
    // retried before anything new is read.
    while (byteCount < maxSize || m_outputBlocked) {
        if (!m_outputBlocked) {
            if (m_begin == m_end) {
                // In a non-waiting pump, one receive that drained the socket ends the pass instead
                // of issuing a second recv.
                if (m_eof || (drained && maxTime == 0))
                    break;
                if (!Fill(drained)) {
                    if (m_eof || maxTime == 0)
                        break;
                    // Only a timed or unlimited pump waits for readability, for at most the time
                    // left, and then tries Fill again.
                    int wait = RemainingMs(maxTime, start);
                    if (wait == 0)
                        break;
                    PollOne(m_socket.GetSocket(), POLLIN, wait);
                    continue;
                }
            }
            // For example, 3000 buffered bytes with 1000 still wanted yields a 1000-byte chunk.
            m_putSize = size_t(std::min<lword>(m_end - m_begin, maxSize - byteCount));
            if (checkDelimiter) {
                // With a delimiter, the chunk is cut just after its first occurrence, and the loop
                // ends once that chunk has been put.
                const byte* p = std::find(m_buf.data() + m_begin, m_buf.data() + m_begin + m_putSize, delimiter);
                if (p != m_buf.data() + m_begin + m_putSize)
                    m_putSize = size_t(p - (m_buf.data() + m_begin)) + 1;
            }
        }
        size_t blocked = target->PutModifiable2(m_buf.data() + m_begin, m_putSize, 0, forever || blockingOutput);
        if (blocked) {
            // m_begin is left unchanged, so the next pump re-puts the same m_putSize bytes, as a
            // blocked put requires.
            m_outputBlocked = true;
            return blocked;
        }
        m_outputBlocked = false;
        byteCount += m_putSize;
        m_begin += m_putSize;
        if (checkDelimiter && m_putSize && m_buf[m_begin - 1] == delimiter)
            break;
        // A zero maxTime never stops here; only a finite, nonzero limit that has run out does.
        if (maxTime > 0 && !forever && RemainingMs(maxTime, start) == 0)
            break;
    }
    return 0;
}

size_t SocketSource::Pump2(lword& byteCount, bool blocking)
{
    return GeneralPump2(byteCount, blocking, blocking ? INFINITE_TIME : 0);
}

size_t SocketSource::PumpMessages2(unsigned int& messageCount, bool)
{
    // A socket has no message boundaries, so zero messages are always reported.
    messageCount = 0;
    return 0;
}

size_t SocketSource::PumpAll2(bool blocking)
{
    lword n = LWORD_MAX;
    return GeneralPump2(n, blocking, blocking ? INFINITE_TIME : 0);
}

bool SocketSource::SourceExhausted() const { return m_begin == m_end && m_eof; }

unsigned int SocketSource::GetMaxWaitObjectCount() const
{
    const BufferedTransformation* t = AttachedTransformation();
    // One wait object is counted for the socket's read descriptor, plus whatever the attachment
    // needs.
    return 1 + (t ? t->GetMaxWaitObjectCount() : 0);
}

void SocketSource::GetWaitObjects(WaitObjectContainer& container, CallStack const& callStack)
{
    // While output is blocked, the socket is not watched; only the attachment's wait objects can
    // wake the caller. Buffered data or end of data means no wait at all.
    if (!m_outputBlocked) {
        if (m_begin != m_end)
            container.SetNoWait(CallStack("SocketSource::GetWaitObjects() - have data", &callStack));
        else if (m_eof)
            container.SetNoWait(CallStack("SocketSource::GetWaitObjects() - end of data", &callStack));
        else
            container.AddReadFd(m_socket.GetSocket(), CallStack("SocketSource::GetWaitObjects() - no data", &callStack));
    }
    if (BufferedTransformation* t = AttachedTransformation())
        t->GetWaitObjects(container, CallStack("SocketSource::GetWaitObjects() - attachment", &callStack));
}

// ---- SocketSink ----

SocketSink::SocketSink(Socket& socket, size_t maxBufferSize, size_t autoFlushBound)
    : m_socket(socket), m_maxBufferSize(maxBufferSize), m_autoFlushBound(autoFlushBound)
{
}

void SocketSink::Compact()
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin > 0x10000 && m_begin > (m_end - m_begin)) {
        std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
}

size_t SocketSink::SendNow()
{
    if (m_begin == m_end)
        return 0;
    size_t n = m_socket.Send(m_buf.data() + m_begin, m_end - m_begin);
    m_begin += n;
    m_bytesSinceSpeedStart += n;
    Compact();
    return n;
}

lword SocketSink::TimedFlush(unsigned long maxTime, size_t targetSize)
{
    const Clock::time_point start = Clock::now();
    lword total = 0;
    // When a send takes nothing, the loop waits for writability within the time left. With maxTime
    // 0 this means one attempt, then it stops.
    while (GetCurrentBufferSize() > targetSize) {
        size_t n = SendNow();
        total += n;
        if (n == 0) {
            int wait = RemainingMs(maxTime, start);
            if (wait == 0)
                break;
            PollOne(m_socket.GetSocket(), POLLOUT, wait);
        }
    }
    // The write side is shut down only after everything buffered has gone out, so the peer
    // receives all data before the end of the stream.
    if (m_eofState == EOF_PENDING_SEND && GetCurrentBufferSize() == 0) {
        m_socket.ShutDown(SHUT_WR);
        m_eofState = EOF_DONE;
    }
    ComputeCurrentSpeed();
    return total;
}

size_t SocketSink::Put2(const byte* inString, size_t length, int messageEnd, bool blocking)
{
    if (m_eofState == EOF_DONE) {
        if (length || messageEnd)
            throw Exception(Exception::OTHER_ERROR, "SocketSink::Put2() being called after EOF had been sent");
        return 0;
    }
    if (m_eofState == EOF_NONE) {
        // m_skipBytes counts bytes of a blocked call that are already buffered. If a 100-byte put
        // blocked after being fully buffered, its repeat skips all 100 and adds nothing.
        if (m_skipBytes) {
            if (length < m_skipBytes)
                throw InvalidArgument("SocketSink::Put2(): a blocked call must be repeated with the same arguments");
            inString += m_skipBytes;
            length -= m_skipBytes;
        }
        if (length) {
            if (m_buf.size() < m_end + length)
                m_buf.resize(std::max(m_end + length, m_buf.size() * 2));
            std::memcpy(m_buf.data() + m_end, inString, length);
            m_end += length;
        }
        // A non-blocking put, or a buffer above the auto-flush bound, gets one immediate send
        // attempt without waiting.
        if (!blocking || GetCurrentBufferSize() > m_autoFlushBound)
            TimedFlush(0, 0);
        // A message end, meaning end of data, requires the buffer to drain completely; otherwise
        // up to m_maxBufferSize may stay buffered.
        size_t targetSize = messageEnd ? 0 : m_maxBufferSize;
        if (blocking)
            TimedFlush(INFINITE_TIME, targetSize);
        if (GetCurrentBufferSize() > targetSize) {
            m_wasBlocked = true;
            m_skipBytes += length;
            size_t blockedBytes = std::min(length, GetCurrentBufferSize() - targetSize);
            // At least 1 is returned, so the caller sees the put as blocked even when every byte
            // was buffered.
            return std::max<size_t>(blockedBytes, 1);
        }
        m_wasBlocked = false;
        m_skipBytes = 0;
        if (!messageEnd)
            return 0;
        // On a socket sink, a message end means end of data: it arms the write-side shutdown
        // performed by TimedFlush.
        m_eofState = EOF_PENDING_SEND;
    }
    TimedFlush(blocking ? INFINITE_TIME : 0, 0);
    // 1 is returned while the shutdown still waits for the buffer to drain.
    return m_eofState == EOF_DONE ? 0 : 1;
}

bool SocketSink::IsolatedFlush(bool hardFlush, bool blocking)
{
    TimedFlush(blocking ? INFINITE_TIME : 0);
    return hardFlush && (GetCurrentBufferSize() > 0 || EofPending());
}

void SocketSink::WipeUnusedBuffer()
{
    // The volatile pointer keeps these stores from being optimised away. Only the regions outside
    // [m_begin, m_end) are zeroed, so unsent data survives.
    volatile byte* p = m_buf.data();
    for (size_t i = 0; i < m_begin; ++i)
        p[i] = 0;
    for (size_t i = m_end; i < m_buf.size(); ++i)
        p[i] = 0;
}

float SocketSink::ComputeCurrentSpeed()
{
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_speedStart).count();
    // The speed is recomputed only after more than a second. For example, 3,000,000 bytes over
    // 1500 ms gives 2,000,000 bytes/s, while the maximum decays by 2% per recomputation unless it
    // is exceeded.
    if (elapsed > 1000) {
        m_currentSpeed = float(double(m_bytesSinceSpeedStart) * 1000.0 / double(elapsed));
        m_maxObservedSpeed = std::max(m_currentSpeed, m_maxObservedSpeed * 0.98f);
        m_bytesSinceSpeedStart = 0;
        m_speedStart = Clock::now();
    }
    return m_currentSpeed;
}

void SocketSink::GetWaitObjects(WaitObjectContainer& container, CallStack const& callStack)
{
    // The socket is watched for writability only while something is pending, because an idle,
    // always-writable socket would wake poll at once.
    if (m_wasBlocked)
        container.AddWriteFd(m_socket.GetSocket(), CallStack("SocketSink::GetWaitObjects() - was blocked", &callStack));
    else if (GetCurrentBufferSize() > 0)
        container.AddWriteFd(m_socket.GetSocket(), CallStack("SocketSink::GetWaitObjects() - buffer not empty", &callStack));
    else if (EofPending())
        container.AddWriteFd(m_socket.GetSocket(), CallStack("SocketSink::GetWaitObjects() - EOF pending", &callStack));
}

}  // namespace CryptoPP
