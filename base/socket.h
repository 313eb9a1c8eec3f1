// Blocking TCP sockets over the Linux socket interface, and the record reader that cuts a byte stream
// into delimited records (the FTP control connection's reply lines).
//
// Every operation blocks the calling thread and reports what it does to the application logger.
// Waits use poll(2), so descriptor numbers have no limit; descriptor 0 is a valid socket, and only
// INVALID_SOCKET (-1) means "no socket". Sends never raise SIGPIPE (MSG_NOSIGNAL).
//
// A socket object is used by one thread at a time (the worker thread of its owner). The one
// exception is RequestStop, which any thread may call on the socket or on a copy of it: it wakes a
// blocked Connect, Accept, Send, Receive or bind retry at once (the call then fails with ECANCELED
// as the last error), and every later blocking call fails the same way until ClearStopRequest.
//
// Copies of a socket share one implementation; the last holder to go closes the descriptor.
#pragma once

#include "base/inet_address.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace plib {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

class CInetSocketImpl;

class CSocket {
public:
    virtual ~CSocket();

    // True for an empty vector; otherwise sends every byte (see CInetSocket::Send).
    bool Send(const std::vector<char>& bytes);
    bool Send(const std::string& text);
    // The text's UTF-16LE code units, two bytes each.
    bool Send(const std::wstring& text);
    virtual bool Send(const void* buffer, std::size_t length) = 0;
    // Waits up to `timeoutMs` (INFINITE: no limit) for bytes and returns what one read gives (at most
    // 65536 bytes unless CInetSocket::SetReceiveSize says otherwise). False with an empty vector on time-out, close by the peer, error or stop request.
    // A caller that receives in a loop should pass the same vector each time: it is then not cleared
    // byte by byte before every read.
    virtual bool Receive(std::vector<char>& bytes, DWORD timeoutMs) = 0;
};

class CInetSocket : public CSocket {
public:
    // Bits of WaitForReady's mode.
    static constexpr int kReadable = 1;
    static constexpr int kWritable = 2;

    CInetSocket();
    CInetSocket(const CInetSocket& other);
    // Shares `other`'s implementation; this socket's own is released (closing its descriptor when
    // this was the last holder).
    CInetSocket& operator=(const CInetSocket& other);
    ~CInetSocket() override;

    using CSocket::Send;
    // Sends everything, in pieces of at most 4096 bytes. A piece the system cannot take yet is waited
    // for (up to 1000 ms at a time, logging "Send buffer full, waiting for it to free up"); when no
    // byte goes out for the stall time-out (60000 ms) the send gives up. False on error or time-out.
    bool Send(const void* buffer, std::size_t length) override;
    bool Receive(std::vector<char>& bytes, DWORD timeoutMs) override;

    // The descriptor in the implementation (shared by copies); INVALID_SOCKET when there is none.
    virtual SOCKET& GetHandle();
    // Closes the current descriptor and adopts `handle`.
    virtual void Attach(SOCKET handle);
    // Gives the descriptor up without closing it (another socket takes the connection over) and
    // returns it; the socket is left without one. Safe against a stop request from another thread.
    SOCKET ReleaseHandle();
    // Closes the descriptor: lingers up to 600 s until unsent data has left (at once after a stop
    // request), keeps the thread's last error. The object can be connected again afterwards.
    virtual void Close();
    // One receive / one send without waiting: the byte count, 0 (peer closed), or -1 with the last
    // error set (EAGAIN when nothing can be read or sent yet).
    virtual ssize_t RawReceive(void* buffer, std::size_t size);
    virtual ssize_t RawSend(const void* buffer, std::size_t length);

    bool SetBlocking();
    // Waits until the socket is readable (kReadable) and/or writable (kWritable), or has an error or
    // hang-up, or a stop is requested: true. False when the time-out passes first.
    bool WaitForReady(int mode, DWORD timeoutMs);

    // Thread-safe; see the file comment.
    void RequestStop();
    void ClearStopRequest();
    bool IsStopRequested() const;

    // How long Send waits for progress before it gives up (60000 ms).
    void SetSendStallTimeout(DWORD timeoutMs) { m_SendStallTimeout = timeoutMs; }
    // The most one Receive takes: kReceiveSize unless set (0 sets it back).
    void SetReceiveSize(std::size_t bytes) { m_ReceiveSize = bytes != 0 ? bytes : kReceiveSize; }
    std::size_t GetReceiveSize() const { return m_ReceiveSize; }

    // The most one send system call is given, and the most one receive takes. Sends were cut into
    // 4096-byte pieces once; on Linux that costs a system call per 4 KB and held an upload to about a
    // third of what the link carries, so a piece is as large as a receive.
    static constexpr std::size_t kSendPiece = 65536;
    static constexpr std::size_t kReceiveSize = 65536;

protected:
    enum class EWait { Ready, TimedOut, Stopped };
    EWait Wait(int mode, DWORD timeoutMs);
    // Bytes that a layer above the descriptor already holds (TLS records decoded but not yet read).
    virtual std::size_t PendingBytes() const { return 0; }
    // The plain close of the current descriptor (no TLS step).
    void CloseDescriptor();
    void LogStopped() const;

    std::shared_ptr<CInetSocketImpl> m_Impl;
    DWORD m_SendStallTimeout = 60000;
    std::size_t m_ReceiveSize = kReceiveSize;
};

class CIpSocket : public CInetSocket {
public:
    CIpSocket();
    // Adopts a connected or accepted descriptor.
    explicit CIpSocket(SOCKET handle);
    CIpSocket(const CIpSocket& other) = default;
    CIpSocket& operator=(const CIpSocket& other) = default;
    ~CIpSocket() override;

    // Resolves `remote` and tries its entries in the resolver's order until one connects, each for at
    // most the connect time-out; binds `local` first when it has a port. Logs "Connecting to host:port",
    // then "Connected" or "Could not connect, [code] text". False with the last error of the last
    // attempt (ECONNREFUSED, ETIMEDOUT, ECANCELED, a resolver code...).
    virtual bool Connect(const CInetAddress& remote, const CInetAddress& local = CInetAddress());
    // A listening socket on `local`; bind retries while the port is in use, up to `bindTimeLimitMs`.
    virtual bool Listen(const CInetAddress& local, DWORD bindTimeLimitMs);
    // Waits for and accepts one connection (a stop request ends the wait); the new socket's handle is
    // INVALID_SOCKET on failure.
    virtual CIpSocket Accept();
    // Creates a new stream socket of the family, closing the current one. False when none is made.
    virtual bool CreateSocket(int family);

    bool Bind(const CInetAddress& local, DWORD timeLimitMs, bool reuse);
    // A send buffer of at least `bytes` (sizes below 4096 count as 4096). The size is a floor: it is
    // set (SO_SNDBUF) only when it is above what the kernel grows the buffer to by itself
    // (TcpSendBufferCeiling), because a fixed size also switches that growth off; otherwise the
    // buffer is left to the kernel. Logged at level 0 either way.
    void SetSendBufferSize(int bytes);
    int GetSendBufferSize() const;
    CInetAddress GetPeerAddress() const;
    CInetAddress GetLocalAddress() const;
    int GetAddressFamily() const { return m_Family; }

    // Per-attempt limit of Connect (30000 ms; INFINITE waits as long as the system does).
    void SetConnectTimeout(DWORD timeoutMs) { m_ConnectTimeout = timeoutMs; }
    DWORD GetConnectTimeout() const { return m_ConnectTimeout; }

protected:
    int m_Family = 0;
    DWORD m_ConnectTimeout = 30000;
};

// Cuts received bytes into records.
class IDataSplitter {
public:
    virtual ~IDataSplitter() = default;
    // The length of the first complete record (delimiter included), or -1.
    virtual int FindRecordEnd(const std::deque<char>& bytes) const = 0;
};

class CByteDataSplitter : public IDataSplitter {
public:
    explicit CByteDataSplitter(char delimiter = '\n') : m_Delimiter(delimiter) {}

    int FindRecordEnd(const std::deque<char>& bytes) const override;
    void Append(const std::vector<char>& bytes);
    // Moves the first complete record to the end of `record`; false (queue unchanged) when there is none.
    bool TakeRecord(std::vector<char>& record);
    std::size_t QueuedBytes() const { return m_Queue.size(); }

private:
    std::deque<char> m_Queue;
    char m_Delimiter;
};

// Appends the next record to `record`, reading from the socket as needed; each wait for more bytes
// lasts at most `timeoutMs`. False on time-out, close, error or stop; bytes read so far stay queued.
bool ReadRecord(CInetSocket& socket, CByteDataSplitter& splitter, DWORD timeoutMs, std::vector<char>& record);

// The size the kernel grows a TCP socket's send buffer to by itself: the third value of
// net.ipv4.tcp_wmem, or 4194304 (the kernel's default) when it cannot be read.
int TcpSendBufferCeiling();

// Whether a send-buffer size asked for (the client's send-buffer size, the transfer option) is set
// on a socket at all: only a size above TcpSendBufferCeiling is. A fixed SO_SNDBUF switches off the
// kernel's automatic growth, so a smaller one would cap a bulk transfer at that size per round trip.
bool IsSendBufferSizeApplied(int bytes);

} // namespace plib
