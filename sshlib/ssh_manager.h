// The centre of one SSH-2 connection (RFC 4253 transport, RFC 4254 global requests): the transport
// state machine, assembly and dispatch of every decoded incoming message, the connection-level
// messages we send (KEXINIT, NEWKEYS, SERVICE_REQUEST, IGNORE, GLOBAL_REQUEST, DISCONNECT), the queue of
// handlers waiting for global-request replies, and the hooks through which subclasses learn of events.
// SSH::ManagerWithLoop adds the connection loop.
//
// The manager is a Crypto++ filter: decoded payloads arrive through Put2 (blocking only), and every
// message it writes goes to its attachment (the packet encoder while the loop runs), closed with a
// message end. Everything runs on the one thread that drives the loop; the manager takes no locks.
//
// Channels: the channel messages (90 to 100), channel service and channel wait objects reach the
// channel layer through the virtual seams marked below; without channels an incoming CHANNEL_OPEN is
// refused and any other channel message names an unknown channel.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_transport_state.h"
#include "sshlib/wait_objects.h"

#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/simple.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace CryptoPP {
class NonblockingSinkInfo;
}

namespace SSH {

class Manager;
class Channel;

// The two keep-alive request names: the one this library sends, and one more accepted from peers.
extern const char* const kKeepAliveRequestName;
extern const char* const kKeepAliveRequestNameAccepted;

// Base of every authenticator: the manager starts it when the "ssh-userauth" service was accepted and
// hands it every user-authentication message (50 to 79) until it reports success.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Sends the first request.
    virtual void StartAuthentication() = 0;
    // One message, number first; false when it was not handled (the manager answers UNIMPLEMENTED).
    virtual bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation& payload) = 0;

    Manager* GetManager() const { return m_manager; }
    void SetManager(Manager* manager) { m_manager = manager; }
    bool IsAuthenticated() const { return m_authenticated; }

protected:
    Manager* m_manager = nullptr;
    bool m_authenticated = false;
};

// One complete incoming message: its number, the sequence number of the packet that carried it and its
// bytes (number first) in a store that handlers read. The bytes are zero-filled when released.
class IncomingMessage {
public:
    IncomingMessage(uint8_t number, uint32_t sequence, CryptoPP::ByteQueue& bytes);
    IncomingMessage(const IncomingMessage&) = delete;
    IncomingMessage& operator=(const IncomingMessage&) = delete;

    uint8_t Number() const { return m_number; }
    uint32_t Sequence() const { return m_sequence; }
    size_t Size() const { return m_bytes.size(); }
    CryptoPP::BufferedTransformation& Store() { return m_store; }

private:
    uint8_t m_number;
    uint32_t m_sequence;
    CryptoPP::SecByteBlock m_bytes;
    CryptoPP::StringStore m_store;
};

// The handler of one GLOBAL_REQUEST reply.
class RequestResponseHandler {
public:
    virtual ~RequestResponseHandler() = default;
    virtual bool CountsAsActivity() const { return true; }
    virtual void HandleReply(Manager& manager, bool success, CryptoPP::BufferedTransformation& replyData) = 0;
    // Called after HandleReply, and for handlers still pending when the manager is destroyed.
    virtual void Release() {}
};

class KeepAliveResponseHandler : public RequestResponseHandler {
public:
    bool CountsAsActivity() const override { return false; }
    void HandleReply(Manager&, bool, CryptoPP::BufferedTransformation&) override {}
};

class NullRequestResponseHandler : public RequestResponseHandler {
public:
    void HandleReply(Manager&, bool, CryptoPP::BufferedTransformation&) override {}
    static NullRequestResponseHandler& Instance();
};

// Who ended the connection: nobody yet, this side, or the peer.
enum DisconnectOrigin : int { DISCONNECT_NONE = 0, DISCONNECT_SENT = 1, DISCONNECT_RECEIVED = 2 };

class Manager : public CryptoPP::Multichannel<CryptoPP::Filter> {
public:
    // Stores both (not owned) and makes this manager the authenticator's.
    Manager(TransportState& transport, Authenticator& authenticator);
    ~Manager() override;

    // ---- Crypto++ input: decoded payloads on the null channel (blocking only) ----------------------
    size_t ChannelPut2(const std::string& channel, const CryptoPP::byte* inString, size_t length, int messageEnd,
                       bool blocking) override;
    bool ChannelFlush(const std::string& channel, bool hardFlush, int propagation = -1, bool blocking = true) override;
    bool ChannelMessageSeriesEnd(const std::string& channel, int propagation = -1, bool blocking = true) override;
    size_t ChannelPutModifiable2(const std::string& channel, CryptoPP::byte* inString, size_t length, int messageEnd,
                                 bool blocking) override
    {
        return ChannelPut2(channel, inString, length, messageEnd, blocking);
    }

    unsigned int GetMaxWaitObjectCount() const override;
    void GetWaitObjects(CryptoPP::WaitObjectContainer& container, CryptoPP::CallStack const& callStack) override;

    // ---- protocol actions -----------------------------------------------------------------------------
    // Dispatches one message by its number and the transport state (protocol violations raise
    // SSH::CauseToDisconnect).
    void ProcessMessage(IncomingMessage& message);
    // Sends our KEXINIT and, when the peer's is in, negotiates and starts the chosen handler.
    void StartKeyExchange(bool startedByPeer);
    void StartService();
    // GLOBAL_REQUEST with want-reply exactly when a handler is given (it is then queued).
    void SendGlobalRequest(const std::string& name, const std::string& requestData, RequestResponseHandler* handler);
    void SendKeepAliveIgnore();
    // DISCONNECT with the cause, unless one was sent or received already; both states become disconnected.
    void SendDisconnect(const CauseToDisconnect& cause);
    // SendDisconnect, then pushes it to the socket (at most about a second); failures are swallowed.
    // Afterwards everything written to the manager is discarded.
    void DisconnectWithCause(const CauseToDisconnect& cause);
    void SendUnimplemented(uint32_t sequence);

    void SetInState(int state);
    void SetOutState(int state);

    TransportState& Transport() { return m_transport; }
    Authenticator& GetAuthenticator() { return m_authenticator; }
    size_t PendingReplyCount() const { return m_pendingReplies.size(); }
    size_t QueuedMessageCount() const { return m_queue.size(); }
    uint64_t QueuedByteCount() const { return m_queuedBytes; }

    // ---- channels (defined with the channel layer) --------------------------------------------------
    class TooManyWaitObjects : public Err {
    public:
        TooManyWaitObjects() : Err("too many wait objects") {}
    };
    // Takes ownership; the channel gets the lowest free local id. Raises TooManyWaitObjects when its
    // wait objects would pass the loop's limit (the channel is then deleted).
    void AddChannel(Channel* channel);
    Channel* FindChannel(uint32_t localId) const;
    // Deletes the channel and frees its id.
    void RemoveChannel(uint32_t localId);
    size_t ChannelCount() const { return m_channelCount; }
    // Bytes one channel may send in this cycle (recomputed with the channels' wait objects): with
    // one channel four of its peer's maximum packets; with several a share of the link's measured speed
    // (2062 to 16142 bytes); 8206 without a socket sink.
    uint64_t SendBudget() const { return m_sendBudget; }

    int LastDisconnectOrigin() const { return m_disconnectOrigin; }
    uint32_t LastDisconnectReason() const { return m_disconnectReason; }
    const std::string& LastDisconnectDescription() const { return m_disconnectDescription; }
    const std::string& LastDisconnectLanguage() const { return m_disconnectLanguage; }

protected:
    // ---- hooks (defaults in the comments) ---------------------------------------------------------
    virtual unsigned GetMaxWaitObjects() const = 0;
    virtual unsigned GetOwnWaitObjectCount() const = 0;
    virtual void GetOwnWaitObjects(CryptoPP::WaitObjectContainer&, CryptoPP::CallStack const&) {}
    virtual void OnCycleStart() {}
    virtual void OnBeforeServiceChannels() {}
    // [refuses]
    virtual bool OnGlobalRequest(const std::string& name, bool wantReply, CryptoPP::BufferedTransformation& requestData,
                                 CryptoPP::BufferedTransformation& replyData);
    // [OnActivity, then OnRequestReplyData]
    virtual void OnUnmatchedRequestReply(Manager& manager, bool success, CryptoPP::BufferedTransformation& replyData);
    virtual void OnRequestReply(bool success) {}
    // [OnRequestReply]
    virtual void OnRequestReplyData(bool success, CryptoPP::BufferedTransformation& replyData);
    virtual void OnInStateChanged(int newState) {}
    virtual void OnOutStateChanged(int newState) {}
    virtual void OnKexStarted(int exchangeCount, int kind) {}
    virtual void OnKexCompleted(int exchangeCount, int kind) {}
    virtual void OnNewKeys() {}
    virtual void OnIgnoreReceived(uint64_t dataSize) {}
    virtual void OnUnimplementedReceived(uint32_t sequence) {}
    virtual void OnDebugReceived(bool alwaysDisplay, const std::string& message, const std::string& language) {}
    virtual void OnUserAuthAfterSuccess(uint8_t number, CryptoPP::BufferedTransformation& data) {}
    virtual void OnActivity() {}

    // ---- channel seams ----------------------------------------------------------------------------
    // An incoming CHANNEL_OPEN (whole message). [refused: CHANNEL_OPEN_FAILURE reason 3
    // "channel type not supported"]
    virtual void HandleChannelOpen(IncomingMessage& message);
    // Messages 91 to 100 after the recipient channel was read. [unknown channel: disconnect
    // "unrecognized channel number in " + message name]
    virtual void HandleChannelMessage(uint8_t number, uint32_t localChannel, IncomingMessage& message);
    // Once per loop cycle. [flushes the attachment without blocking]
    virtual void ServiceChannels();
    virtual unsigned GetChannelWaitObjectCount() const;
    virtual void GetChannelWaitObjects(CryptoPP::WaitObjectContainer&, CryptoPP::CallStack const&);
    // The channel for an incoming CHANNEL_OPEN of this type. [none: refused]
    virtual Channel* CreateChannelForOpen(const std::string& type, CryptoPP::BufferedTransformation& openData)
    {
        return nullptr;
    }
    // Input addressed to a channel (a channel name of 4 bytes or more). [unknown channel: InvalidArgument]
    virtual size_t ChannelUserPut(const std::string& channel, const CryptoPP::byte* inString, size_t length,
                                  int messageEnd, bool blocking);
    // After DISCONNECT was written: push it to the socket. [nothing]
    virtual void PushDisconnectToSocket() {}

    CryptoPP::NonblockingSinkInfo* m_sinkInfo = nullptr;

private:
    void AssemblePayload(const CryptoPP::byte* inString, size_t length, int messageEnd);
    void DrainQueue();
    void HandleVersionLine(IncomingMessage& message);
    void HandlePeerKexInit(IncomingMessage& message);
    void HandleKexPacket(IncomingMessage& message);
    void HandlePeerNewKeys(IncomingMessage& message);
    void HandleGlobalRequest(IncomingMessage& message);
    void HandleRequestReply(IncomingMessage& message);
    void RequireUserAuthenticated();
    void StartChosenHandler();
    void UpdateSendBudget();
    CryptoPP::BufferedTransformation& Out() { return *AttachedTransformation(); }

    TransportState& m_transport;
    Authenticator& m_authenticator;
    bool m_numberSeen = false;
    uint8_t m_number = 0;
    uint32_t m_assembled = 0;
    CryptoPP::ByteQueue m_assembly;
    std::deque<std::unique_ptr<IncomingMessage>> m_queue;
    uint64_t m_queuedBytes = 0;
    bool m_ignoreNextKexPacket = false;
    std::deque<RequestResponseHandler*> m_pendingReplies;
    int m_disconnectOrigin = DISCONNECT_NONE;
    uint32_t m_disconnectReason = 0;
    std::string m_disconnectDescription;
    std::string m_disconnectLanguage;
    std::vector<std::shared_ptr<Channel>> m_channels;
    size_t m_channelCount = 0;
    uint64_t m_sendBudget = 0x200e;
};

} // namespace SSH
