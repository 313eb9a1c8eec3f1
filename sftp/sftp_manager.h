// SFTP packet engine: the "sftp" subsystem on one byte channel. It asks for the subsystem,
// negotiates the version (SSH_FXP_INIT / SSH_FXP_VERSION), frames and queues request packets,
// cuts the incoming byte stream into whole packets and parses them (draft-ietf-secsh-filexfer
// versions 3 and 4, section 3 "General packet format").
//
// The engine does not own a socket or a thread. Its transport (an SSH session channel, or a
// pair of pipes to a local sftp-server) drives it from one loop thread through the channel
// operations below and takes its outgoing bytes through ISftpChannel.
#pragma once

#include "sftp/sftp_event.h"
#include "sftp/sftp_wire.h"

#include <cryptopp/queue.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SFTP {

// What the engine needs of the channel that carries it. All calls come from the transport's
// loop thread, from inside the engine's channel operations.
//
// An SSH-channel transport maps these to its channel: ChannelSend to the channel's data
// queue (ChannelPut2 on the default channel), StopReceiving to the channel's stop-receiving
// flag, CloseChannel to SSH::Channel::Close, ServerChannelNumber to the recipient number of
// the open confirmation, PeerSoftwareVersion to the server's identification string. It calls
// OnChannelOpen when the channel is confirmed, OnChannelRequestReply for the answer to the
// subsystem request, hands received data to GetDataSink (extended data on a named channel,
// the peer's EOF as a message end, its CLOSE as the end of the message series), then calls
// ParsePackets, FillSendWindow with the bytes its window allows, and Service every pass, and
// adds the objects of GetWaitObjects to its wait set.
class ISftpChannel {
public:
    virtual ~ISftpChannel() = default;
    virtual void ChannelSend(const byte* data, size_t length) = 0;
    virtual void StopReceiving() = 0;
    virtual void CloseChannel() = 0;
    virtual uint32_t ServerChannelNumber() const = 0;
    virtual std::string PeerSoftwareVersion() const = 0;
};

// A descriptor the transport's loop polls for reading, with the text that names it in traces.
struct WaitObject {
    int fd;
    const char* callStack;
};
using WaitObjectContainer = std::vector<WaitObject>;

// Text sink of the library (log lines of the engine).
class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual void Log(const ucs2string& text, int flag) = 0;
};

// Builds request packets. Each sender returns true when the packet was queued, false when the
// negotiated version does not allow the request (nothing is sent then). Paths and handles are
// wire bytes (paths already converted by WideToWirePath). Callable from any thread.
class SftpcRequestInterface {
public:
    virtual ~SftpcRequestInterface() = default;
    virtual bool SendInit(uint32_t version) = 0;
    virtual bool SendOpen(uint32_t id, const ByteString& path, uint32_t flags, const FileAttributes& attrs) = 0;
    virtual bool SendClose(uint32_t id, const ByteString& handle) = 0;
    virtual bool SendRead(uint32_t id, const ByteString& handle, uint64_t offset, uint32_t length) = 0;
    virtual bool SendWrite(uint32_t id, const ByteString& handle, uint64_t offset, const ByteString& data) = 0;
    virtual bool SendRemove(uint32_t id, const ByteString& path) = 0;
    virtual bool SendRename(uint32_t id, const ByteString& oldPath, const ByteString& newPath) = 0;
    virtual bool SendMkdir(uint32_t id, const ByteString& path, const FileAttributes& attrs) = 0;
    virtual bool SendRmdir(uint32_t id, const ByteString& path) = 0;
    virtual bool SendOpendir(uint32_t id, const ByteString& path) = 0;
    virtual bool SendReaddir(uint32_t id, const ByteString& handle) = 0;
    virtual bool SendStat(uint32_t id, const ByteString& path, uint32_t flags) = 0;
    virtual bool SendLstat(uint32_t id, const ByteString& path, uint32_t flags) = 0;
    virtual bool SendFstat(uint32_t id, const ByteString& handle, uint32_t flags) = 0;
    virtual bool SendSetstat(uint32_t id, const ByteString& path, const FileAttributes& attrs) = 0;
    virtual bool SendFsetstat(uint32_t id, const ByteString& handle, const FileAttributes& attrs) = 0;
    virtual bool SendReadlink(uint32_t id, const ByteString& path) = 0;
    virtual bool SendSymlink(uint32_t id, const ByteString& linkPath, const ByteString& targetPath) = 0;
    virtual bool SendRealpath(uint32_t id, const ByteString& path) = 0;
    virtual bool SendExtended(uint32_t id, const ByteString& request, const ByteString& data) = 0;
};

// Receives parsed replies, on the transport's loop thread.
class SftpcResponseInterface {
public:
    virtual ~SftpcResponseInterface() = default;
    virtual void OnVersion(uint32_t version, const std::vector<std::pair<ByteString, ByteString>>& extensions) = 0;
    virtual void OnStatus(uint32_t id, uint32_t code, const ByteString& message, const ByteString& language) = 0;
    virtual void OnHandle(uint32_t id, const ByteString& handle) = 0;
    virtual void OnData(uint32_t id, const ByteString& data) = 0;
    virtual void OnName(uint32_t id, const std::vector<NameEntry>& entries) = 0;
    virtual void OnAttrs(uint32_t id, const FileAttributes& attrs) = 0;
    virtual void OnExtendedReply(uint32_t id, const ByteString& data) = 0;
};

class SftpcManager;

// The receive queue: default-channel data is queued for the parser; data on a named
// (extended) channel, such as the subsystem's error stream, goes to the manager's
// extended-data text and never reaches the parser.
class SftpcRecvByteQueue : public CryptoPP::ByteQueue {
public:
    explicit SftpcRecvByteQueue(SftpcManager& owner) : m_owner(owner) {}
    size_t ChannelPut2(const std::string& channel, const byte* data, size_t length, int messageEnd, bool blocking) override;
    bool ChannelMessageSeriesEnd(const std::string& channel, int propagation, bool blocking) override;

private:
    SftpcManager& m_owner;
};

class SftpcManager : public SftpcRequestInterface, public SftpcResponseInterface, public virtual UserInterface {
public:
    // A violation of the protocol by the peer. Its text is kept in the ANSI code page.
    class ProtocolError : public TException {
    public:
        explicit ProtocolError(const std::string& text) : TException(AnsiText(text)) {}
    };

    // Records the peer-is-OpenSSH flag from the channel's peer identification; sends nothing.
    SftpcManager(ISftpChannel& channel, uint32_t offeredVersion);
    ~SftpcManager() override;

    SftpcManager(const SftpcManager&) = delete;
    SftpcManager& operator=(const SftpcManager&) = delete;

    // Channel operations, called by the transport on its loop thread.
    virtual void OnChannelOpen(CryptoPP::BufferedTransformation& writer);
    virtual void OnChannelOpenFailure(uint32_t reason, const std::string& description, const std::string& language);
    virtual void OnChannelRequestReply(bool success);
    virtual CryptoPP::BufferedTransformation& GetDataSink();
    virtual void OnDataException(const std::exception* error);
    virtual bool ParsePackets();
    virtual void FillSendWindow(uint32_t bytes);
    virtual void GetWaitObjects(WaitObjectContainer& container, bool cannotSend);
    virtual void Service();

    // Frames one packet body (type byte onwards) and queues it. Any thread.
    void SendPacket(CryptoPP::BufferedTransformation& body);
    // A whole SSH_FXP_WRITE packet, length first, built in one copy of the data.
    static void FrameWrite(CryptoPP::ByteQueue& packet, uint32_t id, const ByteString& handle, uint64_t offset,
                           const ByteString& data);
    // A whole SSH_FXP_READ packet, length first.
    static void FrameRead(CryptoPP::ByteQueue& packet, uint32_t id, const ByteString& handle, uint64_t offset,
                          uint32_t length);
    // Queues a packet framed already (length first); the queue is left empty. Any thread.
    void SendFramedPacket(CryptoPP::ByteQueue& packet);

    bool SendInit(uint32_t version) override;
    bool SendOpen(uint32_t id, const ByteString& path, uint32_t flags, const FileAttributes& attrs) override;
    bool SendClose(uint32_t id, const ByteString& handle) override;
    bool SendRead(uint32_t id, const ByteString& handle, uint64_t offset, uint32_t length) override;
    bool SendWrite(uint32_t id, const ByteString& handle, uint64_t offset, const ByteString& data) override;
    bool SendRemove(uint32_t id, const ByteString& path) override;
    bool SendRename(uint32_t id, const ByteString& oldPath, const ByteString& newPath) override;
    bool SendMkdir(uint32_t id, const ByteString& path, const FileAttributes& attrs) override;
    bool SendRmdir(uint32_t id, const ByteString& path) override;
    bool SendOpendir(uint32_t id, const ByteString& path) override;
    bool SendReaddir(uint32_t id, const ByteString& handle) override;
    bool SendStat(uint32_t id, const ByteString& path, uint32_t flags) override;
    bool SendLstat(uint32_t id, const ByteString& path, uint32_t flags) override;
    bool SendFstat(uint32_t id, const ByteString& handle, uint32_t flags) override;
    bool SendSetstat(uint32_t id, const ByteString& path, const FileAttributes& attrs) override;
    bool SendFsetstat(uint32_t id, const ByteString& handle, const FileAttributes& attrs) override;
    bool SendReadlink(uint32_t id, const ByteString& path) override;
    bool SendSymlink(uint32_t id, const ByteString& linkPath, const ByteString& targetPath) override;
    bool SendRealpath(uint32_t id, const ByteString& path) override;
    bool SendExtended(uint32_t id, const ByteString& request, const ByteString& data) override;

    void OnVersion(uint32_t version, const std::vector<std::pair<ByteString, ByteString>>& extensions) override;

    // Path and message encoding of the version: the ANSI code page below 4, UTF-8 from 4; either way
    // bytes that are not valid UTF-8 survive the round trip (U+DC00 + byte).
    virtual void WideToWirePath(const ucs2string& text, ByteString& out) const;
    virtual void WireToWidePath(const ByteString& bytes, ucs2string& out) const;
    ByteString WideToWirePath(const ucs2string& text) const;
    ucs2string WireToWidePath(const ByteString& bytes) const;

    uint32_t GetVersion() const { return m_version.load(); }
    ByteString GetServerNewline() const;
    bool IsPeerOpenSsh() const { return m_peerIsOpenSsh; }
    const std::string& GetExtendedDataText() const { return m_extendedDataText; }

protected:
    // A parsed DATA reply whose bytes are the parser's own copy, which the receiver may take over.
    // Passes them to OnData unless overridden.
    virtual void OnDataTaken(uint32_t id, ByteString& data) { OnData(id, data); }
    virtual void OnProtocolError(const std::string& text);
    virtual void OnVersionNegotiated() = 0;
    virtual void ReportChannelOpenFailure(const std::string& description);
    virtual void ReportRequestRejected();
    virtual void ReportProtocolError(const std::string& text);
    virtual void ReportDataException(const std::exception* error);
    virtual void OnSubsystemRequested() {}
    virtual void OnPeerEndOfData() {}
    virtual void OnPeerClosed() {}
    virtual void OnInitSent() {}
    virtual void OnProtocolVersion(uint32_t version) {}

    ISftpChannel& Channel() { return m_channel; }

private:
    friend class SftpcRecvByteQueue;
    void ParseOnePacket(uint8_t type, uint64_t remainAfter);

    ISftpChannel& m_channel;
    std::string m_extendedDataText;
    SftpcRecvByteQueue m_recvQueue;
    // Sets or resets the send event when `pending` differs from what it shows. Under the send lock.
    void SignalPendingSend(bool pending);

    // True when the caller is not the loop thread. The loop thread fills the channel from the send
    // buffer after it parses, in the same pass, so what it queues itself needs no wake-up.
    bool NeedsWakeUp() const { return std::this_thread::get_id() != m_loopThread.load(std::memory_order_relaxed); }

    std::atomic<std::thread::id> m_loopThread{};
    std::recursive_mutex m_sendLock;
    CryptoPP::ByteQueue m_sendBuffer;
    Event m_sendEvent{true};
    bool m_sendSignalled = true;   // what m_sendEvent shows; under m_sendLock
    std::atomic<uint32_t> m_version;
    mutable std::mutex m_newlineLock;
    ByteString m_serverNewline;
    bool m_peerIsOpenSsh;
};

} // namespace SFTP
