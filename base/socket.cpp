/*
 * Implements TCP sockets over POSIX descriptors. Each CInetSocket holds a shared CInetSocketImpl
 * with the descriptor, an eventfd used to wake polls and a stop flag, so copies of one socket
 * share all three, and a stop requested on one thread interrupts waits on another. Send and
 * Receive make non-blocking calls (MSG_DONTWAIT) and fall back to Wait, which polls the descriptor
 * together with the stop event. CIpSocket builds on this to create, bind (retrying while the
 * address is in use), connect through each resolved address, listen and accept. CByteDataSplitter
 * and ReadRecord cut received bytes into records that end at a delimiter byte and keep any surplus
 * for the next call.
 */
#include "base/socket.h"

#include "base/net_log.h"
#include "platform/last_error.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>

namespace plib {

using Clock = std::chrono::steady_clock;

// The descriptor of a socket and its stop state, shared by the copies of a socket object.
class CInetSocketImpl {
public:
    // The eventfd is non-blocking and close-on-exec. If it cannot be created, m_StopEvent is
    // negative: the checks below then skip it and poll ignores it, so a stop relies only on the
    // flag and the shutdown.
    CInetSocketImpl() : m_StopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CInetSocketImpl()
    {
        // Destruction closes with lingering, never abortively, whatever the stop state.
        Close(false);
        if (m_StopEvent >= 0)
            ::close(m_StopEvent);
    }
    CInetSocketImpl(const CInetSocketImpl&) = delete;
    CInetSocketImpl& operator=(const CInetSocketImpl&) = delete;

    // The plain close. `abortive` drops unsent data instead of lingering for it.
    void Close(bool abortive)
    {
        std::lock_guard guard(m_HandleLock);
        if (m_Handle == INVALID_SOCKET)
            return;
        // The caller's last error is saved and put back, so that closing never replaces the error
        // a failed call reported.
        const DWORD saved = GetLastError();
        // With {1, 0}, close resets the connection and drops unsent data. With {1, 600}, close may
        // wait up to 600 seconds for unsent data to go out.
        linger lingering{1, abortive ? 0 : 600};
        ::setsockopt(m_Handle, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
        ::fcntl(m_Handle, F_SETFL, ::fcntl(m_Handle, F_GETFL) & ~O_NONBLOCK);
        ::close(m_Handle);
        m_Handle = INVALID_SOCKET;
        SetLastError(saved);
    }

    // The flag is set first. The eventfd write then wakes any poll in Wait, and the shutdown makes
    // a blocked call on the descriptor return. The eventfd counter stays nonzero until ClearStop
    // reads it, so every later Wait also wakes at once.
    void RequestStop()
    {
        m_Stopped = true;
        if (m_StopEvent >= 0) {
            uint64_t one = 1;
            ssize_t ignored = ::write(m_StopEvent, &one, sizeof one);
            (void)ignored;
        }
        // The lock keeps the shutdown from running on a descriptor that Close or Exchange is
        // replacing at the same moment.
        std::lock_guard guard(m_HandleLock);
        if (m_Handle != INVALID_SOCKET)
            ::shutdown(m_Handle, SHUT_RDWR);
    }

    // Replaces the descriptor without closing the old one; returns the old one.
    SOCKET Exchange(SOCKET handle)
    {
        // The returned descriptor is the caller's to close; this object forgets it.
        std::lock_guard guard(m_HandleLock);
        SOCKET old = m_Handle;
        m_Handle = handle;
        return old;
    }

    // Reading the eventfd resets its counter to zero, so later polls no longer see it readable.
    // Because the eventfd is non-blocking, a read on a zero counter fails at once instead of
    // blocking.
    void ClearStop()
    {
        m_Stopped = false;
        if (m_StopEvent >= 0) {
            uint64_t value;
            ssize_t ignored = ::read(m_StopEvent, &value, sizeof value);
            (void)ignored;
        }
    }

    SOCKET m_Handle = INVALID_SOCKET;
    // The stop flag is atomic and is read by every operation without this lock.
    std::mutex m_HandleLock;  // only between Close and a stop request from another thread
    int m_StopEvent;
    std::atomic<bool> m_Stopped{false};
};

namespace {

// Gives the milliseconds left until `deadline`, clamped to 0..INT_MAX, or -1 (poll's infinite
// wait) for INFINITE. For example, a deadline 250 ms away gives 250, and a passed deadline gives
// 0, so poll returns at once.
int PollTimeout(DWORD timeoutMs, Clock::time_point deadline)
{
    if (timeoutMs == INFINITE)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// INFINITE maps to the latest time point, which no clock reading ever reaches.
Clock::time_point DeadlineAfter(DWORD timeoutMs)
{
    return timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

TString LastErrorText()
{
    return GetErrorText(GetLastError());
}

} // namespace

// ------------------------------------------------------------------------------------------ CSocket

CSocket::~CSocket() = default;

// An empty vector sends nothing and succeeds.
bool CSocket::Send(const std::vector<char>& bytes)
{
    if (bytes.empty())
        return true;
    return Send(bytes.data(), bytes.size());
}

bool CSocket::Send(const std::string& text)
{
    return Send(text.data(), text.size());
}

// The text goes out as UTF-16 code units, low byte first, with no terminator or byte-order mark:
// L"A" gives the bytes 0x41, 0x00.
bool CSocket::Send(const std::wstring& text)
{
    std::u16string units = ToUtf16(TString(text));
    std::vector<char> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return Send(bytes);
}

// -------------------------------------------------------------------------------------- CInetSocket

CInetSocket::CInetSocket() : m_Impl(std::make_shared<CInetSocketImpl>()) {}

CInetSocket::CInetSocket(const CInetSocket& other) = default;

// The object comes to share the other socket's descriptor and stop state. Self-assignment, or
// assignment between copies that already share one impl, changes nothing, not even the two
// settings copied here.
CInetSocket& CInetSocket::operator=(const CInetSocket& other)
{
    if (this != &other && m_Impl != other.m_Impl) {
        m_Impl = other.m_Impl;
        m_SendStallTimeout = other.m_SendStallTimeout;
        m_ReceiveSize = other.m_ReceiveSize;
    }
    return *this;
}

CInetSocket::~CInetSocket() = default;

// The reference lets callers change the descriptor directly, outside m_HandleLock.
SOCKET& CInetSocket::GetHandle()
{
    return m_Impl->m_Handle;
}

// The current descriptor is closed first, abortively when a stop was requested.
void CInetSocket::Attach(SOCKET handle)
{
    Close();
    // Under the lock that RequestStop takes: a stop from another thread shuts down a whole descriptor.
    m_Impl->Exchange(handle);
}

// After this call the impl no longer closes the descriptor; the caller owns it.
SOCKET CInetSocket::ReleaseHandle()
{
    return m_Impl->Exchange(INVALID_SOCKET);
}

// A socket asked to stop closes abortively and drops unsent data; otherwise close lingers for it.
void CInetSocket::CloseDescriptor()
{
    m_Impl->Close(m_Impl->m_Stopped);
}

void CInetSocket::Close()
{
    CloseDescriptor();
}

// MSG_DONTWAIT makes this a single non-blocking read whatever the descriptor's mode. It returns -1
// with the last error set (EAGAIN when nothing is there) and 0 when the peer has closed.
ssize_t CInetSocket::RawReceive(void* buffer, std::size_t size)
{
    ssize_t n = ::recv(m_Impl->m_Handle, buffer, size, MSG_DONTWAIT);
    if (n < 0)
        SetLastErrorFromErrno();
    return n;
}

ssize_t CInetSocket::RawSend(const void* buffer, std::size_t length)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(m_Impl->m_Handle, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        SetLastErrorFromErrno();
    return n;
}

bool CInetSocket::SetBlocking()
{
    SOCKET handle = m_Impl->m_Handle;
    int flags = handle == INVALID_SOCKET ? -1 : ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // A missing descriptor is reported as EBADF, since no fcntl call was made whose errno
        // could be used.
        if (handle == INVALID_SOCKET)
            SetLastError(EBADF);
        else
            SetLastErrorFromErrno();
        NetLog(4, TString(L"Could not change socket mode to ") + L"blocking" + L" " + LastErrorText());
        return false;
    }
    NetLog(3, TString(L"Socket mode is set to ") + L"blocking");
    return true;
}

void CInetSocket::RequestStop()
{
    m_Impl->RequestStop();
}

void CInetSocket::ClearStopRequest()
{
    m_Impl->ClearStop();
}

bool CInetSocket::IsStopRequested() const
{
    return m_Impl->m_Stopped;
}

void CInetSocket::LogStopped() const
{
    // ECANCELED is the last error after every operation that ends because of a stop request.
    SetLastError(ECANCELED);
    NetLog(1, L"Socket operation stopped on request");
}

CInetSocket::EWait CInetSocket::Wait(int mode, DWORD timeoutMs)
{
    if (m_Impl->m_Stopped)
        return EWait::Stopped;
    if (m_Impl->m_Handle == INVALID_SOCKET)
        return EWait::Ready;  // nothing to wait for: the following call reports the missing socket
    const auto deadline = DeadlineAfter(timeoutMs);
    pollfd fds[2] = {};
    fds[0].fd = m_Impl->m_Handle;
    // POLLPRI is always watched, so urgent data also counts as ready, whatever the mode.
    fds[0].events = static_cast<short>(POLLPRI | ((mode & kReadable) ? POLLIN : 0) | ((mode & kWritable) ? POLLOUT : 0));
    fds[1].fd = m_Impl->m_StopEvent;
    fds[1].events = POLLIN;
    for (;;) {
        int rc = ::poll(fds, 2, PollTimeout(timeoutMs, deadline));
        // The flag is checked before rc, so that a wake-up caused by the stop event is never taken
        // for readiness of the socket.
        if (m_Impl->m_Stopped)
            return EWait::Stopped;
        if (rc > 0)
            return EWait::Ready;
        if (rc == 0) {
            SetLastError(ETIMEDOUT);
            return EWait::TimedOut;
        }
        // On EINTR the loop polls again for only the time left until the deadline, not for the
        // full timeout.
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return EWait::Ready;  // the following call reports the error
        }
    }
}

bool CInetSocket::WaitForReady(int mode, DWORD timeoutMs)
{
    // True for both Ready and Stopped; only a timeout gives false.
    return Wait(mode, timeoutMs) != EWait::TimedOut;
}

bool CInetSocket::Send(const void* buffer, std::size_t length)
{
    if (length == 0)
        return true;
    const char* bytes = static_cast<const char*>(buffer);
    // m_SendStallTimeout limits the time without any progress, not the whole send: each accepted
    // piece resets lastProgress.
    auto lastProgress = Clock::now();
    const auto stall = std::chrono::milliseconds(m_SendStallTimeout);
    std::size_t sent = 0;
    while (sent < length) {
        // Once a whole stall period passes with no byte accepted, the loop ends with sent <
        // length, and ETIMEDOUT is reported below.
        if (m_SendStallTimeout != INFINITE && Clock::now() - lastProgress > stall)
            break;
        if (m_Impl->m_Stopped) {
            LogStopped();
            return false;
        }
        // The data is sent in pieces of at most kSendPiece bytes, so the stop flag and the stall
        // time are checked between pieces.
        const std::size_t piece = std::min(kSendPiece, length - sent);
        ssize_t n = RawSend(bytes + sent, piece);
        if (n > 0) {
            sent += std::min(static_cast<std::size_t>(n), piece);
            lastProgress = Clock::now();
            continue;
        }
        const DWORD error = GetLastError();
        // A send that accepts nothing, or fails with one of these errors, means the send buffer is
        // full. The code waits for writability, then loops back to the stall check; a wait that
        // times out is no failure in itself.
        if (n == 0 || error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR) {
            NetLog(0, L"Send buffer full, waiting for it to free up");
            DWORD pause = 1000;
            if (m_SendStallTimeout != INFINITE) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall - (Clock::now() - lastProgress));
                // The pause is the stall time left plus 1 ms, kept within 1..1000. For example,
                // with a 5000 ms stall and 4300 ms since the last progress, the pause is 701 ms;
                // once the stall time has passed, it is 1 ms.
                pause = static_cast<DWORD>(std::clamp<long long>(left.count() + 1, 1, 1000));
            }
            if (Wait(kWritable, pause) == EWait::Stopped) {
                LogStopped();
                return false;
            }
            continue;
        }
        // A shutdown by RequestStop makes send fail with an error of its own; that failure is
        // reported as a stop, not as a send error.
        if (m_Impl->m_Stopped) {
            LogStopped();
            return false;
        }
        NetLog(4, TString(L"Error sending data - ") + LastErrorText());
        return false;
    }
    if (sent < length) {
        SetLastError(ETIMEDOUT);
        NetLog(4, TString(L"Timeout of ") + TString::FromInt64(m_SendStallTimeout) + L" ms exceeded while sending data");
        return false;
    }
    return true;
}

bool CInetSocket::Receive(std::vector<char>& bytes, DWORD timeoutMs)
{
    // A read that finds nothing sets EAGAIN; the caller's last error is put back before the wait,
    // so that a close found by the next read reports what it reported when the wait came first.
    const DWORD callerError = GetLastError();
    // The deadline is fixed once, so all reads and waits together are bounded by timeoutMs.
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        if (m_Impl->m_Stopped) {
            bytes.clear();
            LogStopped();
            return false;
        }
        // Read first and wait only when nothing is there: a busy data connection then costs one
        // system call per receive. The vector keeps the size of the caller's last receive, so that
        // sizing it again clears (zero-fills) only the part beyond that.
        bytes.resize(m_ReceiveSize);
        ssize_t n = RawReceive(bytes.data(), bytes.size());
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return true;
        }
        bytes.clear();
        if (m_Impl->m_Stopped) {
            LogStopped();
            return false;
        }
        // recv gives 0 only when the peer has closed the connection in order.
        if (n == 0) {
            NetLog(1, L"Socket connection gracefully closed");
            return false;
        }
        const DWORD error = GetLastError();
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            NetLog(4, TString(L"Error receiving data - ") + LastErrorText());
            return false;
        }
        // Nothing yet (or a wake-up without a whole record of data, TLS): wait for more.
        if (timeoutMs != INFINITE && Clock::now() >= deadline) {
            // The deadline passed while reads kept finding nothing, so the call fails without
            // another wait.
            SetLastError(ETIMEDOUT);
            return false;
        }
        SetLastError(callerError);
        // When PendingBytes reports bytes already waiting, the loop reads again at once instead of
        // polling.
        if (PendingBytes() == 0) {
            DWORD left = timeoutMs == INFINITE ? INFINITE : static_cast<DWORD>(PollTimeout(timeoutMs, deadline));
            EWait state = Wait(kReadable, left);
            // Wait has already set ETIMEDOUT.
            if (state == EWait::TimedOut)
                return false;
            if (state == EWait::Stopped) {
                LogStopped();
                return false;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------- CIpSocket

CIpSocket::CIpSocket() = default;

// The descriptor is taken over as given. Accept passes INVALID_SOCKET after a failure, which
// leaves an unconnected socket.
CIpSocket::CIpSocket(SOCKET handle)
{
    m_Impl->m_Handle = handle;
}

CIpSocket::~CIpSocket() = default;

bool CIpSocket::CreateSocket(int family)
{
    // The family is recorded even when creating the socket fails.
    m_Family = family;
    SOCKET handle = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        SetLastErrorFromErrno();
    // Close puts back the last error, so the errno of a failed socket() call survives it. Any
    // earlier descriptor is closed only after the new one is made.
    Close();
    m_Impl->Exchange(handle < 0 ? INVALID_SOCKET : handle);
    return handle >= 0;
}

// When the address is in use, bind is tried again until timeLimitMs has passed; a limit of 0
// allows one try. With a limit of 30000 ms, the pauses are 9500, 9500 and 9500 ms, then 1500 ms.
// After that last pause the limit is reached, so the call fails with EADDRINUSE without another
// try.
bool CIpSocket::Bind(const CInetAddress& local, DWORD timeLimitMs, bool reuse)
{
    CInetAddress address(local);
    const addrinfo* entry = nullptr;
    if (!address.Resolve(&entry))
        return false;
    if (reuse) {
        int one = 1;
        ::setsockopt(m_Impl->m_Handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const auto start = Clock::now();
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeLimitMs));
    for (;;) {
        if (::bind(m_Impl->m_Handle, entry->ai_addr, entry->ai_addrlen) == 0) {
            NetLog(1, TString(L"Bound to port ") + TString::FromInt64(address.GetPort()));
            return true;
        }
        SetLastErrorFromErrno();
        const bool inUse = GetLastError() == EADDRINUSE;
        if (inUse && Clock::now() - start < limit) {
            NetLog(4, L"address already in use, retry in 10 secs");
            // Pause for the rest of the limit, at most 9500 ms; a stop request ends the pause early.
            const auto resume = std::min(start + limit, Clock::now() + std::chrono::milliseconds(9500));
            pollfd stop{m_Impl->m_StopEvent, POLLIN, 0};
            while (!m_Impl->m_Stopped && Clock::now() < resume) {
                // Rounding up keeps the poll from waking just before `resume` and spinning with a
                // 0 ms timeout.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(resume - Clock::now()).count();
                ::poll(&stop, 1, static_cast<int>(std::clamp<long long>(left, 1, 9500)));
            }
            if (m_Impl->m_Stopped) {
                LogStopped();
                return false;
            }
            if (Clock::now() - start >= limit) {
                SetLastError(EADDRINUSE);
                return false;
            }
            continue;
        }
        NetLog(4, TString(L"Could not bind to port ") + TString::FromInt64(address.GetPort()) + L" " + LastErrorText());
        return false;
    }
}

// Each resolved address is tried in turn. For each one, a new socket replaces the previous one,
// the local port is bound when one is given (reuse on, no retry), and a non-blocking connect waits
// up to m_ConnectTimeout before SO_ERROR is checked. After every address fails, the last error is
// logged and the socket is closed.
bool CIpSocket::Connect(const CInetAddress& remote, const CInetAddress& local)
{
    NetLog(3, TString(L"Connecting to ") + remote.GetHost() + L":" + TString::FromInt64(remote.GetPort()));
    CInetAddress target(remote);
    if (!target.Resolve()) {
        TString why = target.GetError().IsEmpty() ? LastErrorText() : target.GetError();
        NetLog(4, TString(L"Could not resolve ") + remote.GetHost() + L" - " + why);
        return false;
    }
    for (const addrinfo* entry = target.GetResolved(); entry != nullptr; entry = entry->ai_next) {
        if (m_Impl->m_Stopped) {
            LogStopped();
            return false;
        }
        if (!CreateSocket(entry->ai_family))
            continue;
        if (local.GetPort() != 0 && !Bind(local, 0, true))
            continue;
        SOCKET handle = m_Impl->m_Handle;
        const int flags = ::fcntl(handle, F_GETFL);
        ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(handle, entry->ai_addr, entry->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            EWait state = Wait(kWritable, m_ConnectTimeout);
            if (state == EWait::Ready) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error == 0 && !m_Impl->m_Stopped)
                    rc = 0;
                else
                    SetLastError(m_Impl->m_Stopped ? ECANCELED : static_cast<DWORD>(error));
            } else {
                SetLastError(state == EWait::Stopped ? ECANCELED : ETIMEDOUT);
            }
        } else if (rc != 0) {
            SetLastErrorFromErrno();
        }
        if (rc == 0) {
            ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
            NetLog(1, L"Connected");
            // A request for 0 bytes is raised to 4096, which stays below the ceiling, so the
            // buffer size is left to the system and only a log entry is written.
            SetSendBufferSize(0);
            return true;
        }
        if (m_Impl->m_Stopped) {
            Close();
            LogStopped();
            return false;
        }
    }
    NetLog(4, TString(L"Could not connect, ") + LastErrorText());
    Close();
    return false;
}

bool CIpSocket::Listen(const CInetAddress& local, DWORD bindTimeLimitMs)
{
    CInetAddress address(local);
    const addrinfo* entry = nullptr;
    // The socket takes the family of the first resolved address. When resolving fails, family 0 is
    // passed on, and Bind then reports the resolution failure.
    int family = address.Resolve(&entry) ? entry->ai_family : 0;
    if (!CreateSocket(family))
        return false;
    if (!Bind(local, bindTimeLimitMs, false))
        return false;
    if (::listen(m_Impl->m_Handle, SOMAXCONN) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

CIpSocket CIpSocket::Accept()
{
    SOCKET handle = INVALID_SOCKET;
    // This blocks until a connection is waiting or a stop is requested. The returned socket holds
    // INVALID_SOCKET after a stop or a failed accept.
    EWait state = Wait(kReadable, INFINITE);
    if (state == EWait::Stopped) {
        LogStopped();
    } else {
        handle = ::accept4(m_Impl->m_Handle, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle < 0) {
            SetLastErrorFromErrno();
            handle = INVALID_SOCKET;
        }
    }
    CIpSocket accepted(handle);
    if (handle != INVALID_SOCKET) {
        accepted.m_Family = m_Family;
        NetLog(3, TString(L"Accepted connection from ") + accepted.GetPeerAddress().GetHost() + L" on port " +
                      TString::FromInt64(GetLocalAddress().GetPort()));
        accepted.SetSendBufferSize(0);
    } else {
        NetLog(4, L"Could not accept a new connection");
    }
    return accepted;
}

// Reads the third number of tcp_wmem, the largest send buffer the kernel grows to, on every call.
// It falls back to 4194304 when the file cannot be read or that number is not positive, and caps
// the result at INT_MAX.
int TcpSendBufferCeiling()
{
    constexpr int kKernelDefault = 4194304;
    std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
    long minimum = 0, initial = 0, maximum = 0;
    if (!(file >> minimum >> initial >> maximum) || maximum <= 0)
        return kKernelDefault;
    return static_cast<int>(std::min<long>(maximum, INT_MAX));
}

// A size is set explicitly only when it is larger than the ceiling. With a ceiling of 4194304, for
// example, 65536 is left to the system and 8388608 is set.
bool IsSendBufferSizeApplied(int bytes) { return bytes > TcpSendBufferCeiling(); }

void CIpSocket::SetSendBufferSize(int bytes)
{
    SOCKET handle = m_Impl->m_Handle;
    if (handle == INVALID_SOCKET)
        return;
    bytes = std::max(bytes, 4096);
    if (!IsSendBufferSizeApplied(bytes)) {
        NetLog(0, TString(L"Leaving the TCP send buffer size to the system (") + TString::FromInt64(GetSendBufferSize()) +
                      L", growing up to " + TString::FromInt64(TcpSendBufferCeiling()) + L") instead of " +
                      TString::FromInt64(bytes));
        return;
    }
    NetLog(0, TString(L"Setting TCP send buffer size from ") + TString::FromInt64(GetSendBufferSize()) + L" to " +
                  TString::FromInt64(bytes));
    if (::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        SetLastErrorFromErrno();
        NetLog(4, TString(L"Could not set send buffer size: ") + LastErrorText());
    }
}

// Gives 0 when there is no descriptor or the query fails.
int CIpSocket::GetSendBufferSize() const
{
    int size = 0;
    socklen_t length = sizeof size;
    if (m_Impl->m_Handle == INVALID_SOCKET || ::getsockopt(m_Impl->m_Handle, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
        return 0;
    return size;
}

// Gives an empty address when there is no descriptor or no connected peer.
CInetAddress CIpSocket::GetPeerAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (m_Impl->m_Handle == INVALID_SOCKET ||
        ::getpeername(m_Impl->m_Handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return CInetAddress();
    return SocketAddressToText(reinterpret_cast<sockaddr*>(&address), length);
}

CInetAddress CIpSocket::GetLocalAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (m_Impl->m_Handle == INVALID_SOCKET ||
        ::getsockname(m_Impl->m_Handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return CInetAddress();
    return SocketAddressToText(reinterpret_cast<sockaddr*>(&address), length);
}

// ------------------------------------------------------------------------------------------ records

int CByteDataSplitter::FindRecordEnd(const std::deque<char>& bytes) const
{
    // Gives the length of the first record including its delimiter, or -1 when the queue holds
    // none. For example, with the queue "ab\ncd" and the delimiter '\n', the result is 3.
    auto it = std::find(bytes.begin(), bytes.end(), m_Delimiter);
    return it == bytes.end() ? -1 : static_cast<int>(it - bytes.begin()) + 1;
}

void CByteDataSplitter::Append(const std::vector<char>& bytes)
{
    m_Queue.insert(m_Queue.end(), bytes.begin(), bytes.end());
}

bool CByteDataSplitter::TakeRecord(std::vector<char>& record)
{
    int end = FindRecordEnd(m_Queue);
    if (end < 1 || static_cast<std::size_t>(end) > m_Queue.size())
        return false;
    // The record is appended to what `record` already holds, not assigned; the bytes after it stay
    // queued for the next call.
    record.insert(record.end(), m_Queue.begin(), m_Queue.begin() + end);
    m_Queue.erase(m_Queue.begin(), m_Queue.begin() + end);
    return true;
}

bool ReadRecord(CInetSocket& socket, CByteDataSplitter& splitter, DWORD timeoutMs, std::vector<char>& record)
{
    // A record already buffered from an earlier receive is returned without reading the socket.
    // When Receive fails, bytes appended before the failure stay in the splitter for the next
    // call.
    if (splitter.TakeRecord(record))
        return true;
    std::vector<char> bytes;
    for (;;) {
        if (!socket.Receive(bytes, timeoutMs))
            return false;
        splitter.Append(bytes);
        if (splitter.TakeRecord(record))
            return true;
    }
}

} // namespace plib
