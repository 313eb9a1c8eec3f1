// Incoming message assembly and dispatch, and the transport state machine (RFC 4253 sections 7-11,
// RFC 4254 section 4 for global requests).
#include "sshlib/ssh_manager.h"

#include "sshlib/ssh_packet.h"
#include "sshlib/ssh_socket.h"
#include "sshlib/ssh_wire_codec.h"

namespace SSH {

// Incoming global requests with either of these two names count as keep-alives: they skip
// OnGlobalRequest and OnActivity, and are answered with success when a reply is wanted.
const char* const kKeepAliveRequestName = "keepalive@corvane.invalid";
const char* const kKeepAliveRequestNameAccepted = "keepalive@openssh.com";

namespace {

enum : uint8_t {
    MSG_DISCONNECT = 1,
    MSG_IGNORE = 2,
    MSG_UNIMPLEMENTED = 3,
    MSG_DEBUG = 4,
    MSG_SERVICE_REQUEST = 5,
    MSG_SERVICE_ACCEPT = 6,
    MSG_KEXINIT = 20,
    MSG_NEWKEYS = 21,
    MSG_GLOBAL_REQUEST = 80,
    MSG_REQUEST_SUCCESS = 81,
    MSG_REQUEST_FAILURE = 82,
    MSG_CHANNEL_OPEN = 90,
    MSG_CHANNEL_OPEN_FAILURE = 92,
};

// Cap on one message's payload summed over every Put until messageEnd, 0x40000 = 262144 bytes. For
// example, with 0x3FFF0 bytes assembled, a further 0x20 gives 0x40010 and ends the connection with
// a protocol error.
const uint32_t kMaxAssembledPayload = 0x40000;

// Marked noreturn, so each caller's check works as a guard: the code after a failed check is never
// reached.
[[noreturn]] void Protocol(const std::string& text)
{
    DisconnectProtocolError(text);
}

bool IsKeepAliveName(const std::string& name)
{
    return name == kKeepAliveRequestName || name == kKeepAliveRequestNameAccepted;
}

} // namespace

// ---- IncomingMessage -------------------------------------------------------------------------------

IncomingMessage::IncomingMessage(uint8_t number, uint32_t sequence, CryptoPP::ByteQueue& bytes)
    : m_number(number), m_sequence(sequence), m_bytes(size_t(bytes.MaxRetrievable()))
{
    // Moves every byte out of the queue into m_bytes. The store then reads m_bytes in place rather
    // than copying it, so it is valid only while this message and its m_bytes live.
    bytes.Get(m_bytes.data(), m_bytes.size());
    m_store.IsolatedInitialize(CryptoPP::MakeParameters("InputBuffer", CryptoPP::ConstByteArrayParameter(m_bytes.data(), m_bytes.size(), false)));
}

NullRequestResponseHandler& NullRequestResponseHandler::Instance()
{
    // A function-local static, built once on first use; C++ makes that first construction safe
    // across threads.
    static NullRequestResponseHandler instance;
    return instance;
}

// ---- Manager ----------------------------------------------------------------------------------------

Manager::Manager(TransportState& transport, Authenticator& authenticator)
    : m_transport(transport), m_authenticator(authenticator)
{
    // Gives the authenticator its back-pointer; the authenticator must not use it before this
    // constructor has run.
    m_authenticator.SetManager(this);
}

Manager::~Manager()
{
    // Every handler still waiting for a reply gets exactly one Release, newest first. Exceptions
    // are swallowed so the destructor never throws and the remaining handlers are still released.
    while (!m_pendingReplies.empty()) {
        RequestResponseHandler* handler = m_pendingReplies.back();
        m_pendingReplies.pop_back();
        try {
            handler->Release();
        } catch (...) {
        }
    }
}

size_t Manager::ChannelPut2(const std::string& channel, const CryptoPP::byte* inString, size_t length, int messageEnd,
                            bool blocking)
{
    // Channel names of four or more bytes carry user data. Shorter names, the empty null channel
    // among them, carry decrypted transport payload into the assembler.
    if (channel.size() >= 4)
        return ChannelUserPut(channel, inString, length, messageEnd, blocking);
    if (!blocking)
        throw BlockingInputOnly("Manager");
    AssemblePayload(inString, length, messageEnd);
    // Zero means every byte was taken; input only ever arrives in blocking mode.
    return 0;
}

bool Manager::ChannelFlush(const std::string& channel, bool hardFlush, int propagation, bool blocking)
{
    if (channel.size() >= 4)
        return false;
    if (!blocking)
        throw BlockingInputOnly("Manager");
    // A hard flush cannot be honoured while part of a message is assembled, because that part
    // cannot be handed on alone.
    if (hardFlush && m_assembled != 0)
        throw CryptoPP::CannotFlush("Manager::ChannelFlush: the null channel has partial input and it cannot be flushed");
    return false;
}

bool Manager::ChannelMessageSeriesEnd(const std::string& channel, int propagation, bool blocking)
{
    if (channel.size() < 4 && !blocking)
        throw BlockingInputOnly("Manager");
    return false;
}

unsigned int Manager::GetMaxWaitObjectCount() const
{
    // The const_cast only reads the attachment pointer; it does not create a default attachment.
    unsigned count = GetOwnWaitObjectCount() + GetChannelWaitObjectCount();
    // The attachment is only known while the loop runs; const access does not create a default one.
    if (const CryptoPP::BufferedTransformation* out = const_cast<Manager*>(this)->AttachedTransformation())
        count += out->GetMaxWaitObjectCount();
    return count;
}

void Manager::GetWaitObjects(CryptoPP::WaitObjectContainer& container, CryptoPP::CallStack const& callStack)
{
    GetOwnWaitObjects(container, CryptoPP::CallStack("Manager::GetWaitObjects() - connection", &callStack));
    Out().GetWaitObjects(container, CryptoPP::CallStack("Manager::GetWaitObjects() - attachment", &callStack));
    // Channel wait objects join only once the outgoing side has started the service.
    if (m_transport.outState == OUT_SERVICE_STARTED)
        GetChannelWaitObjects(container, callStack);
}

void Manager::AssemblePayload(const CryptoPP::byte* inString, size_t length, int messageEnd)
{
    TransportLog* log = m_transport.log;
    if (length != 0) {
        // The message number is the first byte of the first non-empty chunk; later chunks of the
        // same message only add bytes. The sum is taken in 64 bits so that it cannot wrap.
        if (!m_numberSeen) {
            m_number = inString[0];
            m_numberSeen = true;
        }
        if (uint64_t(m_assembled) + length > kMaxAssembledPayload)
            Protocol("decompressed packet length too large");
        m_assembly.Put(inString, length);
        m_assembled += uint32_t(length);
    }
    if (!messageEnd)
        return;

    // A messageEnd with nothing assembled is logged and dropped; no message object is made and no
    // state changes.
    if (m_assembled == 0) {
        if (log != nullptr)
            log->Write("Empty packet received, ignoring");
        return;
    }
    // The sequence number is read when the message is complete. The constructor empties
    // m_assembly, and the Clear below also resets it for the next message.
    auto message = std::make_unique<IncomingMessage>(m_number, m_transport.inSequence, m_assembly);
    m_numberSeen = false;
    m_assembled = 0;
    m_assembly.Clear();

    const uint8_t n = message->Number();
    // During a re-exchange (kexCount above 1) that is not yet settled, service and higher-layer
    // messages (5, 6 and 50 and up) wait. Transport and key-exchange numbers 1 to 49 pass through.
    // For example, a channel message (number 94) arriving mid-exchange is queued.
    const bool holdBack = !m_transport.IsTransportSettled() && m_transport.kexCount > 1
        && (n == MSG_SERVICE_REQUEST || n == MSG_SERVICE_ACCEPT || n >= 50);
    if (holdBack) {
        // The limits are checked before the message is added, so the queue can pass them by one
        // message. With maxQueuedMessages 100, a queue of 100 still accepts a 101st; the next one
        // disconnects.
        if (m_queuedBytes > m_transport.maxQueuedBytes)
            Protocol("incoming message queue overflowed while waiting response to our key re-exchange request (too many bytes)");
        if (m_queue.size() > m_transport.maxQueuedMessages)
            Protocol("incoming message queue overflowed while waiting response to our key re-exchange request (too many messages)");
        m_queuedBytes += message->Size();
        m_queue.push_back(std::move(message));
        if (log != nullptr)
            log->Write("Message queued for later processing - queued messages: " + std::to_string(m_queue.size())
                       + ", bytes: " + std::to_string(m_queuedBytes));
        return;
    }
    // Draining right after processing lets a key-exchange message that settles the transport
    // release the held messages at once, in arrival order.
    ProcessMessage(*message);
    DrainQueue();
}

void Manager::DrainQueue()
{
    TransportLog* log = m_transport.log;
    // The settled state is checked again before each message, so the drain stops if it is lost
    // partway.
    while (!m_queue.empty() && m_transport.IsTransportSettled()) {
        std::unique_ptr<IncomingMessage> message = std::move(m_queue.front());
        m_queue.pop_front();
        if (log != nullptr)
            log->Write(message->Size() == 0 ? std::string("Processing queued message (empty)")
                                            : "Processing queued message of type " + SshMessageName(message->Number())
                                                  + ", size " + std::to_string(message->Size()));
        // The byte count is reduced before processing, so it stays right even if ProcessMessage
        // throws.
        m_queuedBytes -= message->Size();
        ProcessMessage(*message);
        if (log != nullptr)
            log->Write("Remaining queued messages: " + std::to_string(m_queue.size()) + ", bytes: "
                       + std::to_string(m_queuedBytes));
    }
}

void Manager::ProcessMessage(IncomingMessage& message)
{
    TransportState& ts = m_transport;
    CryptoPP::BufferedTransformation& in = message.Store();
    const uint8_t n = message.Number();

    if (n == MSG_DISCONNECT) {
        SetInState(IN_DISCONNECTED);
        SetOutState(OUT_DISCONNECTED);
        m_disconnectOrigin = DISCONNECT_RECEIVED;
        // The store still holds the number byte, so each branch that parses fields skips it first.
        in.Skip(1);
        m_disconnectReason = GetSshUint32(in);
        m_disconnectDescription = GetSshString(in);
        m_disconnectLanguage = GetSshString(in);
    } else if (n == MSG_IGNORE) {
        // The size passed on includes the number byte, and the whole payload is then discarded.
        OnIgnoreReceived(message.Size());
        in.Skip(in.MaxRetrievable());
    } else if (n == MSG_UNIMPLEMENTED) {
        in.Skip(1);
        OnUnimplementedReceived(GetSshUint32(in));
    } else if (n == MSG_DEBUG) {
        in.Skip(1);
        const bool always = GetSshBoolean(in);
        const std::string text = GetSshString(in);
        const std::string language = GetSshString(in);
        OnDebugReceived(always, text, language);
    } else if (n == MSG_SERVICE_REQUEST) {
        // Only the server side accepts this request, and only while waiting for one. Any service
        // other than ssh-userauth ends the connection with reason 7 and an empty description.
        // Otherwise the name is echoed back in SERVICE_ACCEPT before the service starts.
        CheckPacketForServer(ts.protocolSide);
        if (ts.inState != WAITING_FOR_SERVICE_REQUEST)
            Protocol("unexpected service request");
        in.Skip(1);
        const std::string name = GetSshString(in);
        if (ts.log != nullptr)
            ts.log->Write("Handling SSH_MSG_SERVICE_REQUEST for '" + name + "'");
        if (name != "ssh-userauth")
            throw CauseToDisconnect(SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "", "en");
        Out().Put(MSG_SERVICE_ACCEPT);
        PutSshString(Out(), name);
        Out().MessageEnd();
        StartService();
    } else if (n == MSG_SERVICE_ACCEPT) {
        CheckPacketForClient(ts.protocolSide);
        if (ts.inState != WAITING_FOR_SERVICE_ACCEPT)
            Protocol("unexpected service accept packet");
        in.Skip(in.MaxRetrievable());
        StartService();
    } else if (n == MSG_KEXINIT) {
        HandlePeerKexInit(message);
    } else if (n == MSG_NEWKEYS) {
        HandlePeerNewKeys(message);
    } else if (n >= 30 && n <= 49) {
        HandleKexPacket(message);
    } else if (n >= 50 && n <= 79) {
        // Before authentication, user-auth numbers go to the authenticator, and a packet it
        // declines gets UNIMPLEMENTED with the packet's sequence number. After authentication they
        // go to OnUserAuthAfterSuccess with the number byte skipped, and anything left is
        // discarded.
        if (ts.inState != IN_SERVICE_STARTED)
            Protocol("unexpected user auth packet: service not started");
        if (m_authenticator.IsAuthenticated()) {
            in.Skip(1);
            OnUserAuthAfterSuccess(n, in);
            in.Skip(in.MaxRetrievable());
        } else if (!m_authenticator.ProcessUserAuthPacket(in)) {
            SendUnimplemented(message.Sequence());
        }
    } else if (n == MSG_GLOBAL_REQUEST) {
        if (ts.inState != IN_SERVICE_STARTED)
            Protocol("unexpected global request: service not started");
        RequireUserAuthenticated();
        HandleGlobalRequest(message);
    } else if (n == MSG_REQUEST_SUCCESS || n == MSG_REQUEST_FAILURE) {
        if (ts.inState != IN_SERVICE_STARTED)
            Protocol("unexpected global request response: service not started");
        RequireUserAuthenticated();
        HandleRequestReply(message);
    } else if (n == MSG_CHANNEL_OPEN) {
        if (ts.inState != IN_SERVICE_STARTED)
            Protocol("unexpected channel open request: service not started");
        RequireUserAuthenticated();
        OnActivity();
        HandleChannelOpen(message);
    } else if (n >= 91 && n <= 100) {
        if (ts.inState != IN_SERVICE_STARTED)
            Protocol("unexpected channel packet: service not started");
        RequireUserAuthenticated();
        OnActivity();
        in.Skip(1);
        const uint32_t channel = GetSshUint32(in);
        HandleChannelMessage(n, channel, message);
    } else if (n == kVersionLineMessage) {
        HandleVersionLine(message);
    } else {
        // Unknown numbers are answered with UNIMPLEMENTED and return early, which skips the
        // leftover-bytes log below.
        SendUnimplemented(message.Sequence());
        return;
    }
    // Unread bytes are only logged; they never cause a disconnect.
    if (in.MaxRetrievable() != 0 && ts.log != nullptr)
        ts.log->Write("Packet not completely processed");
}

void Manager::RequireUserAuthenticated()
{
    if (!m_authenticator.IsAuthenticated())
        Protocol("received packet inappropriate for current authentication state");
}

void Manager::HandleVersionLine(IncomingMessage& message)
{
    TransportState& ts = m_transport;
    if (ts.inState != WAITING_FOR_VERSION)
        Protocol("unexpected version prolog: not waiting for version string");
    CryptoPP::BufferedTransformation& in = message.Store();
    in.Skip(1);
    std::string line(size_t(in.MaxRetrievable()), '\0');
    in.Get(reinterpret_cast<CryptoPP::byte*>(line.data()), line.size());
    // Lines that are not identification lines are dropped, and the in-state stays
    // WAITING_FOR_VERSION.
    if (!IsIdentificationLine(line))
        return;
    ts.peerVersion = ParsePeerIdentificationLine(line);
    SetInState(VERSION_RECEIVED);
    // Key exchange starts only once both our version has gone out and the peer's has come in.
    if (ts.outState == VERSION_SENT)
        StartKeyExchange(true);
}

void Manager::StartChosenHandler()
{
    // Negotiation needs both KEXINIT payloads, so this runs only after ours is sent and the peer's
    // is received.
    m_transport.NegotiateAlgorithms();
    m_transport.chosenKexHandler->SendKexStart(Out());
}

void Manager::HandlePeerKexInit(IncomingMessage& message)
{
    TransportState& ts = m_transport;
    // The check relies on the order of the in-state values: KEXINIT is accepted right after the
    // version line, or in any state from WAITING_FOR_SERVICE_REQUEST on, which covers
    // re-exchanges.
    if (!(ts.inState == VERSION_RECEIVED || ts.inState >= WAITING_FOR_SERVICE_REQUEST))
        Protocol("received KexInit packet inappropriate for current transport state");
    CryptoPP::BufferedTransformation& in = message.Store();
    ts.peerKexInitPayload.assign(size_t(in.MaxRetrievable()), '\0');
    // Peek keeps the whole payload, number byte included, without consuming it, so ReadKexInit
    // still parses it from the start.
    in.Peek(reinterpret_cast<CryptoPP::byte*>(ts.peerKexInitPayload.data()), ts.peerKexInitPayload.size());
    ReadKexInit(in, ts.peerKexInit);
    ts.peerKexInitReceived = true;
    // If the peer says a guessed first method packet follows and the guess is wrong, that next
    // 30–49 packet is dropped unread.
    m_ignoreNextKexPacket = ts.peerKexInit.firstKexPacketFollows && !ts.PeerKexGuessIsRight();
    SetInState(DOING_IN_KEX);
    // If our KEXINIT is already out, both are in place and the chosen handler starts. Otherwise
    // ours is sent now, and StartKeyExchange starts the handler because peerKexInitReceived has
    // just been set.
    if (ts.outState == DOING_OUT_KEX)
        StartChosenHandler();
    else
        StartKeyExchange(true);
}

void Manager::StartKeyExchange(bool startedByPeer)
{
    TransportState& ts = m_transport;
    ts.ourKexInit = ts.BuildKexInit();
    CryptoPP::ByteQueue payload;
    WriteKexInit(payload, ts.ourKexInit);
    ts.ourKexInitPayload.assign(size_t(payload.MaxRetrievable()), '\0');
    payload.Get(reinterpret_cast<CryptoPP::byte*>(ts.ourKexInitPayload.data()), ts.ourKexInitPayload.size());
    Out().Put(reinterpret_cast<const CryptoPP::byte*>(ts.ourKexInitPayload.data()), ts.ourKexInitPayload.size());
    Out().MessageEnd();
    ts.ourKexInitSent = true;
    SetOutState(DOING_OUT_KEX);
    // Kind 0 is the first exchange, 1 a re-exchange we began, and 2 one the peer began. For
    // example, kexCount 1 and startedByPeer true give kind 2 and kexCount 2. The count is raised
    // before OnKexStarted, so the first exchange is reported as 1.
    const int kind = ts.kexCount == 0 ? 0 : (startedByPeer ? 2 : 1);
    ++ts.kexCount;
    ts.kexKind = kind;
    OnKexStarted(ts.kexCount, kind);
    if (ts.peerKexInitReceived)
        StartChosenHandler();
}

void Manager::HandleKexPacket(IncomingMessage& message)
{
    TransportState& ts = m_transport;
    if (ts.inState != DOING_IN_KEX)
        Protocol("unexpected key exchange packet");
    if (m_ignoreNextKexPacket) {
        m_ignoreNextKexPacket = false;
        message.Store().Skip(message.Store().MaxRetrievable());
        return;
    }
    CheckOutTransportState("unexpected out transport state while handling received key exchange packet - should be DOING_OUT_KEX",
                           ts.outState, DOING_OUT_KEX);
    // The handler returns true only when our side is complete. NEWKEYS is sent under the old keys,
    // and the outgoing keys switch right after it, so every later packet uses the new keys.
    if (ts.chosenKexHandler == nullptr || !ts.chosenKexHandler->ProcessKexPacket(message.Store(), Out()))
        return;

    Out().Put(MSG_NEWKEYS);
    Out().MessageEnd();
    ts.TakeOutgoingKeysIntoUse();
    OnNewKeys();
    OnKexCompleted(ts.kexCount, ts.kexKind);
    // On the first exchange the service is not yet started. The client then asks for ssh-userauth
    // at once, already under the new keys.
    if (ts.serviceStarted) {
        SetOutState(OUT_SERVICE_STARTED);
    } else {
        SetOutState(OUT_KEX_DONE);
        if (ts.protocolSide == SSH_SIDE_CLIENT) {
            Out().Put(MSG_SERVICE_REQUEST);
            PutSshString(Out(), "ssh-userauth");
            Out().MessageEnd();
        }
    }
    // Incoming keys stay old until the peer's NEWKEYS arrives.
    SetInState(WAITING_FOR_NEWKEYS);
}

void Manager::HandlePeerNewKeys(IncomingMessage& message)
{
    TransportState& ts = m_transport;
    if (ts.inState != WAITING_FOR_NEWKEYS)
        Protocol("unexpected SSH_MSG_NEWKEYS");
    ExpectMessageNumber(message.Store(), MSG_NEWKEYS);
    // The incoming keys switch exactly at the peer's NEWKEYS. Before any service has started, the
    // state then waits for the side's next service message.
    ts.TakeIncomingKeysIntoUse();
    if (ts.serviceStarted)
        SetInState(IN_SERVICE_STARTED);
    else
        SetInState(ts.protocolSide == SSH_SIDE_SERVER ? WAITING_FOR_SERVICE_REQUEST : WAITING_FOR_SERVICE_ACCEPT);
}

void Manager::StartService()
{
    // Reached on the server after it sends SERVICE_ACCEPT, and on the client when it receives one.
    // Both directions move to service-started before authentication begins.
    m_transport.serviceStarted = true;
    SetInState(IN_SERVICE_STARTED);
    SetOutState(OUT_SERVICE_STARTED);
    m_authenticator.StartAuthentication();
}

void Manager::HandleGlobalRequest(IncomingMessage& message)
{
    CryptoPP::BufferedTransformation& in = message.Store();
    in.Skip(1);
    const std::string name = GetSshString(in);
    const bool wantReply = GetSshBoolean(in);
    CryptoPP::ByteQueue replyData;
    bool success = true;
    // Keep-alive requests are discarded without counting as activity and are always answered with
    // success. Other requests go to OnGlobalRequest, whose reply data follows the reply number.
    if (!IsKeepAliveName(name)) {
        OnActivity();
        success = OnGlobalRequest(name, wantReply, in, replyData);
    } else {
        in.Skip(in.MaxRetrievable());
    }
    if (wantReply) {
        Out().Put(success ? MSG_REQUEST_SUCCESS : MSG_REQUEST_FAILURE);
        replyData.TransferAllTo(Out());
        Out().MessageEnd();
    }
}

void Manager::HandleRequestReply(IncomingMessage& message)
{
    CryptoPP::BufferedTransformation& in = message.Store();
    const bool success = message.Number() == MSG_REQUEST_SUCCESS;
    in.Skip(1);
    // Replies are matched first-in, first-out to the handlers of requests sent with want_reply. A
    // reply with no request pending goes to OnUnmatchedRequestReply.
    if (m_pendingReplies.empty()) {
        OnUnmatchedRequestReply(*this, success, in);
        return;
    }
    RequestResponseHandler* handler = m_pendingReplies.front();
    if (handler->CountsAsActivity())
        OnActivity();
    // The handler is removed before HandleReply, so the destructor never releases it a second
    // time. Release runs once whether or not HandleReply throws.
    m_pendingReplies.pop_front();
    try {
        handler->HandleReply(*this, success, in);
    } catch (...) {
        handler->Release();
        throw;
    }
    handler->Release();
}

bool Manager::OnGlobalRequest(const std::string&, bool, CryptoPP::BufferedTransformation& requestData,
                              CryptoPP::BufferedTransformation&)
{
    // By default every global request is refused and its data discarded.
    requestData.Skip(requestData.MaxRetrievable());
    return false;
}

void Manager::OnUnmatchedRequestReply(Manager&, bool success, CryptoPP::BufferedTransformation& replyData)
{
    OnActivity();
    OnRequestReplyData(success, replyData);
}

void Manager::OnRequestReplyData(bool success, CryptoPP::BufferedTransformation& replyData)
{
    replyData.Skip(replyData.MaxRetrievable());
    OnRequestReply(success);
}

void Manager::SendGlobalRequest(const std::string& name, const std::string& requestData, RequestResponseHandler* handler)
{
    Out().Put(MSG_GLOBAL_REQUEST);
    PutSshString(Out(), name);
    // want_reply is set exactly when a handler is given, so each queued handler stands for one
    // reply the peer owes. requestData is appended as it is and must already be in wire form.
    Out().Put(CryptoPP::byte(handler != nullptr ? 1 : 0));
    Out().Put(reinterpret_cast<const CryptoPP::byte*>(requestData.data()), requestData.size());
    Out().MessageEnd();
    if (handler != nullptr)
        m_pendingReplies.push_back(handler);
}

void Manager::SendKeepAliveIgnore()
{
    Out().Put(MSG_IGNORE);
    // An IGNORE carrying an empty string, sent as a keep-alive.
    PutSshUint32(Out(), 0);
    Out().MessageEnd();
}

void Manager::SendUnimplemented(uint32_t sequence)
{
    Out().Put(MSG_UNIMPLEMENTED);
    PutSshUint32(Out(), sequence);
    Out().MessageEnd();
}

void Manager::SendDisconnect(const CauseToDisconnect& cause)
{
    // Does nothing once the incoming side is disconnected, whether by a received or a sent
    // DISCONNECT, so only one DISCONNECT goes out.
    if (m_transport.inState == IN_DISCONNECTED)
        return;
    Out().Put(MSG_DISCONNECT);
    PutSshUint32(Out(), cause.ReasonCode());
    PutSshString(Out(), cause.Description());
    PutSshString(Out(), cause.LanguageTag());
    Out().MessageEnd();
    SetInState(IN_DISCONNECTED);
    SetOutState(OUT_DISCONNECTED);
    m_disconnectOrigin = DISCONNECT_SENT;
    m_disconnectReason = cause.ReasonCode();
    m_disconnectDescription = cause.Description();
    m_disconnectLanguage = cause.LanguageTag();
}

void Manager::DisconnectWithCause(const CauseToDisconnect& cause)
{
    // Failures while sending the DISCONNECT are swallowed. The attachment is then replaced by a
    // BitBucket, which discards anything written afterwards.
    try {
        SendDisconnect(cause);
        PushDisconnectToSocket();
    } catch (...) {
    }
    Detach(new CryptoPP::BitBucket);
}

void Manager::SetInState(int state)
{
    // The change callbacks run only when the state really changes; setting the same value again is
    // silent.
    if (m_transport.inState == state)
        return;
    m_transport.inState = state;
    OnInStateChanged(state);
}

void Manager::SetOutState(int state)
{
    if (m_transport.outState == state)
        return;
    m_transport.outState = state;
    OnOutStateChanged(state);
}

} // namespace SSH
