// One channel of the SSH connection protocol (RFC 4254) with flow control.
//
// The channel queues what its user writes (ChannelPut2: the empty channel name is normal data, a
// 4-byte name is extended data with that big-endian data type code), sends it as CHANNEL_DATA and
// CHANNEL_EXTENDED_DATA within the peer's window and maximum packet, receives the peer's data into a
// queue handed to the user's sink without blocking, tops up the receive window it grants (16 KiB
// growing to 1 MiB while the user keeps up), and sends EOF (message end) and CLOSE (message-series end
// or Close) once the queued data is out. The manager owns its channels (Manager::AddChannel), routes
// the channel messages to them and services them once per loop cycle; everything runs on the loop's
// thread.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_manager.h"
#include "sshlib/wait_objects.h"

#include <cryptopp/queue.h>
#include <cryptopp/simple.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>

namespace SSH {

enum ChannelState : int {
    CHANNEL_NEW = 0,
    CHANNEL_OPEN_REQUESTED_BY_PEER = 1,
    CHANNEL_OPEN_SENT = 2,
    CHANNEL_OPEN_FAILED = 3,
    CHANNEL_OPEN = 4,
};

// The 4-byte channel name of extended data of a data type code, and the code of such a name.
std::string MakeDataTypeChannel(uint32_t code);
uint32_t ChannelNumberFromName(const std::string& name);

class Channel : public CryptoPP::Multichannel<CryptoPP::Sink> {
public:
    static constexpr uint32_t kInitialWindow = 0x4000;
    static constexpr uint32_t kMaxTargetWindow = 0x100000;
    static constexpr uint32_t kMaxPacket = 35840;
    static constexpr size_t kDeliveryChunk = 0x4000;

    Channel(const std::string& type, Manager& manager, double weight);
    ~Channel() override;

    // ---- Crypto++ input from the channel's user ------------------------------------------------------
    size_t ChannelPut2(const std::string& channel, const CryptoPP::byte* inString, size_t length, int messageEnd,
                       bool blocking) override;
    bool ChannelFlush(const std::string& channel, bool hardFlush, int propagation = -1, bool blocking = true) override;
    bool ChannelMessageSeriesEnd(const std::string& channel, int propagation = -1, bool blocking = true) override;
    size_t ChannelPutModifiable2(const std::string& channel, CryptoPP::byte* inString, size_t length, int messageEnd,
                                 bool blocking) override
    {
        return ChannelPut2(channel, inString, length, messageEnd, blocking);
    }

    // ---- actions ------------------------------------------------------------------------------------
    // CHANNEL_OPEN with our type, id, window and maximum packet, then WriteOpenData; state 2.
    void SendChannelOpen(CryptoPP::BufferedTransformation& output);
    // CHANNEL_REQUEST; the reply (when wanted) reaches DispatchRequestReply.
    void SendChannelRequest(const std::string& type, bool wantReply, const std::string& requestData = {});
    // Sends what the budget and the remote window allow; EOF and CLOSE once all data is out.
    void SendPending(uint64_t budget);
    // Sends what the remote window allows, drops the rest and sends CLOSE (after a requested EOF).
    void Close();
    void ReceiveData(CryptoPP::BufferedTransformation& message, bool extended, uint32_t code);
    void DeliverReceivedData();
    void AdjustChannelWindow();
    double GetSendPriority(uint64_t budget) const;
    // The smaller of the budget and the remote window, minus the bytes already queued (0 at least).
    uint64_t SendSpaceFor(uint64_t budget) const;
    // Grows the remote window; it never passes 2^32 - 1.
    void GrowRemoteWindow(uint32_t n);

    // ---- state --------------------------------------------------------------------------------------
    int State() const { return m_state; }
    const std::string& Type() const { return m_type; }
    Manager& GetManager() const { return m_manager; }
    uint32_t LocalId() const { return m_localId; }
    uint32_t RemoteId() const { return m_remoteId; }
    uint32_t LocalWindow() const { return m_localWindow; }
    uint32_t RemoteWindow() const { return m_remoteWindow; }
    uint64_t TargetWindow() const { return m_targetWindow; }
    uint32_t RemoteMaxPacket() const { return m_remoteMaxPacket; }
    uint64_t BytesSent() const { return m_bytesSent; }
    uint64_t BytesDelivered() const { return m_bytesDelivered; }
    uint64_t QueuedSendBytes() const { return m_sendData.CurrentSize(); }
    uint64_t QueuedReceivedBytes() const { return m_receivedData.CurrentSize(); }
    bool HasReceivedSegments() const { return !m_receivedSegments.empty(); }
    bool EofSent() const { return m_eofSent; }
    bool EofReceived() const { return m_eofReceived; }
    bool CloseSent() const { return m_closeSent; }
    bool CloseReceived() const { return m_closeReceived; }
    bool EofRequested() const { return m_eofRequested; }
    bool CloseRequested() const { return m_closeRequested; }
    bool ReceivingStopped() const { return m_receivingStopped; }
    bool DeliveryThrottled() const { return m_deliveryThrottled; }
    void StopReceiving() { m_receivingStopped = true; }
    bool autoClose = true;

    // ---- hooks (defaults in brackets) ---------------------------------------------------------------
    virtual void OnComponentDetached() {}
    // [true unless 0]
    virtual bool CheckMaxPacketSize(uint32_t size) { return size != 0; }
    virtual void WriteOpenData(CryptoPP::BufferedTransformation&) {}
    // [refuses: ChannelOpenFailure (3, "", "en")]
    virtual bool OnOpenRequest(CryptoPP::BufferedTransformation& openData, CryptoPP::BufferedTransformation& replyData);
    virtual bool OnDeferredOpenRequest(CryptoPP::BufferedTransformation& replyData);
    virtual void OnOpenConfirmation(CryptoPP::BufferedTransformation& rest, CryptoPP::BufferedTransformation& output) {}
    virtual void OnOpenFailure(uint32_t reason, const std::string& description, const std::string& language) {}
    // [false]
    virtual bool OnChannelRequest(const std::string& type, bool wantReply, CryptoPP::BufferedTransformation& data,
                                  CryptoPP::BufferedTransformation& output);
    virtual void OnChannelRequestReply(bool success) {}
    // [OnChannelRequestReply]
    virtual void DispatchRequestReply(bool success, CryptoPP::BufferedTransformation& replyData);
    virtual CryptoPP::BufferedTransformation& GetDataSink() = 0;
    // The sink's exception (null for one that is no std::exception).
    virtual void OnSinkException(const std::exception* e) = 0;
    // [nothing: the data is left unread]
    virtual void OnDataAfterEof(CryptoPP::BufferedTransformation& message, bool extended, uint32_t code) {}
    // Per-cycle processing of what was received; true while busy.
    virtual bool ProcessReceived() = 0;
    // The user may add up to n bytes now.
    virtual void FillSendQueue(uint64_t n) = 0;
    virtual void GetChannelWaitObjects(CryptoPP::WaitObjectContainer& container, bool sendBlocked,
                                       CryptoPP::CallStack const& callStack) = 0;
    virtual void OnChannelCycle() {}

    // ---- used by the manager ------------------------------------------------------------------------
    void HandleMessage(uint8_t number, IncomingMessage& message);
    void ServiceOpen(uint64_t budget);
    bool CanBeRemoved() const { return m_closeSent && m_closeReceived && m_receivedSegments.empty() && !m_busy; }
    void SetLocalId(uint32_t id) { m_localId = id; }
    void AcceptIncoming(uint32_t remoteId, uint32_t window, uint32_t maxPacket);
    void SetState(int state) { m_state = state; }

private:
    // Runs one call on the data sink. An exception from the sink stops receiving and goes to
    // OnSinkException, and the answer is empty; otherwise it is the call's (true: the sink is blocked).
    template <class Call>
    std::optional<bool> CallDataSink(Call&& call);

    struct Segment {
        bool extended;
        uint32_t code;
        uint64_t length;
    };
    CryptoPP::BufferedTransformation& Out();
    void Protocol(const std::string& text);
    void AutoClose();
    void RestartSendClock() { m_sendClock = std::chrono::steady_clock::now(); }

    Manager& m_manager;
    int m_state = CHANNEL_NEW;
    std::string m_type;
    uint64_t m_bytesSent = 0;
    uint64_t m_bytesDelivered = 0;
    bool m_receivingStopped = false;
    bool m_eofSent = false;
    bool m_eofReceived = false;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    uint32_t m_localId = 0;
    uint32_t m_remoteId = 0;
    uint64_t m_targetWindow = kInitialWindow;
    uint32_t m_overrun = 0;
    uint32_t m_localWindow = kInitialWindow;
    uint32_t m_remoteWindow = 0;
    uint32_t m_localMaxPacket = kMaxPacket;
    uint32_t m_remoteMaxPacket = kMaxPacket;
    std::deque<Segment> m_receivedSegments;
    CryptoPP::ByteQueue m_receivedData;
    bool m_eofSignalled = false;
    bool m_closeSignalled = false;
    int m_propagation = -1;
    bool m_deliveryThrottled = false;
    std::deque<Segment> m_sendSegments;
    CryptoPP::ByteQueue m_sendData;
    bool m_eofRequested = false;
    bool m_closeRequested = false;
    double m_weight;
    std::chrono::steady_clock::time_point m_sendClock;
    bool m_busy = false;
};

} // namespace SSH
