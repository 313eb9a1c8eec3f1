/*
 * Implements the channels of the SSH connection protocol (RFC 4254) and the manager's table of
 * them. A Channel queues outgoing bytes as segments of plain or extended data, sends them in
 * packets limited by the peer's window and packet size, checks each incoming channel message
 * against its state, hands received data to its sink in bounded chunks and grows its own receive
 * window as the sink keeps up. The Manager stores channels in a vector indexed by local id,
 * answers peer open requests and routes channel messages by id. On each service cycle
 * ServiceChannels runs every channel, flushes, then lets the one channel with the highest send
 * priority send up to the cycle's budget; before the service has started and the user is
 * authenticated it only flushes.
 */
#include "sshlib/ssh_channel.h"

#include "sshlib/ssh_socket.h"
#include "sshlib/ssh_wire_codec.h"

#include <algorithm>
#include <limits>

namespace SSH {

namespace {

// Message numbers of the SSH connection protocol; only these reach a channel, anything else in
// HandleMessage is a protocol error.
enum : uint8_t {
    MSG_CHANNEL_OPEN = 90,
    MSG_CHANNEL_OPEN_CONFIRMATION = 91,
    MSG_CHANNEL_OPEN_FAILURE = 92,
    MSG_CHANNEL_WINDOW_ADJUST = 93,
    MSG_CHANNEL_DATA = 94,
    MSG_CHANNEL_EXTENDED_DATA = 95,
    MSG_CHANNEL_EOF = 96,
    MSG_CHANNEL_CLOSE = 97,
    MSG_CHANNEL_REQUEST = 98,
    MSG_CHANNEL_SUCCESS = 99,
    MSG_CHANNEL_FAILURE = 100,
};

// Once the sink holds this many unsent bytes, ServiceChannels picks no channel to send and the
// wait logic stops forcing a no-wait for send priority.
constexpr size_t kSinkBacklogLimit = 1024;
// Full packets a channel that has the connection to itself may send in one loop cycle.
constexpr uint64_t kLoneChannelPacketsPerCycle = 4;

// Encodes the id as four big-endian bytes, e.g. 0x00000102 gives the bytes 00 00 01 02;
// ChannelNumberFromName turns them back into the number.
std::string ChannelName(uint32_t id)
{
    std::string name(4, '\0');
    name[0] = char(id >> 24);
    name[1] = char(id >> 16);
    name[2] = char(id >> 8);
    name[3] = char(id);
    return name;
}

} // namespace

std::string MakeDataTypeChannel(uint32_t code)
{
    return ChannelName(code);
}

// Reads at most the first four bytes as big-endian; bytes after the fourth are ignored and a
// shorter name gives a smaller value, so an empty name gives 0.
uint32_t ChannelNumberFromName(const std::string& name)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < name.size(); ++i)
        v = (v << 8) | uint8_t(name[i]);
    return v;
}

// ---- Channel ----------------------------------------------------------------------------------------

Channel::Channel(const std::string& type, Manager& manager, double weight)
    : m_manager(manager), m_type(type), m_weight(weight), m_sendClock(std::chrono::steady_clock::now())
{
}

Channel::~Channel() = default;

// Every outgoing message of a channel goes to the manager's attached transformation.
CryptoPP::BufferedTransformation& Channel::Out()
{
    return *m_manager.AttachedTransformation();
}

void Channel::Protocol(const std::string& text)
{
    throw CauseToDisconnect(SSH_DISCONNECT_PROTOCOL_ERROR, text, "en");
}

// Only queues, never sends: an empty channel name means plain data, a four-byte name means
// extended data with that code. A put of the same kind as the last segment extends it, so "ab"
// then "cd" on stdout make one 4-byte segment. Returns 0 because all input is taken; messageEnd
// requests EOF even with no data.
size_t Channel::ChannelPut2(const std::string& channel, const CryptoPP::byte* inString, size_t length, int messageEnd,
                            bool)
{
    if (length > 0) {
        if (m_closeRequested)
            throw CryptoPP::InvalidArgument("Channel put - cannot accept data after CLOSE has already been queued");
        if (m_eofRequested)
            throw CryptoPP::InvalidArgument("Channel put - cannot accept data after EOF has already been queued");
        if (!channel.empty() && channel.size() != 4)
            throw CryptoPP::InvalidArgument("Channel put - invalid channel string");
        const bool extended = channel.size() == 4;
        const uint32_t code = extended ? ChannelNumberFromName(channel) : 0;
        // The waiting time that GetSendPriority uses starts with the first byte queued into an
        // empty queue.
        if (m_sendSegments.empty())
            RestartSendClock();
        if (!m_sendSegments.empty() && m_sendSegments.back().extended == extended && m_sendSegments.back().code == code)
            m_sendSegments.back().length += length;
        else
            m_sendSegments.push_back({extended, code, length});
        m_sendData.Put(inString, length);
    }
    if (messageEnd)
        m_eofRequested = true;
    return 0;
}

// Sends what the peer's window allows, only while open; returns false, so it never reports being
// blocked.
bool Channel::ChannelFlush(const std::string&, bool, int, bool)
{
    if (m_state == CHANNEL_OPEN)
        SendPending(m_remoteWindow);
    return false;
}

// Requests both EOF and CLOSE; SendPending sends them once the queued data has drained.
bool Channel::ChannelMessageSeriesEnd(const std::string&, int, bool)
{
    m_eofRequested = true;
    m_closeRequested = true;
    return false;
}

// Writes to the given output rather than Out(); the subclass appends type-specific fields through
// WriteOpenData before the message ends.
void Channel::SendChannelOpen(CryptoPP::BufferedTransformation& output)
{
    output.Put(MSG_CHANNEL_OPEN);
    PutSshString(output, m_type);
    PutSshUint32(output, m_localId);
    PutSshUint32(output, m_localWindow);
    PutSshUint32(output, m_localMaxPacket);
    WriteOpenData(output);
    output.MessageEnd();
    m_state = CHANNEL_OPEN_SENT;
}

// requestData is appended as raw bytes, so the caller passes it already in wire encoding.
void Channel::SendChannelRequest(const std::string& type, bool wantReply, const std::string& requestData)
{
    CryptoPP::BufferedTransformation& out = Out();
    out.Put(MSG_CHANNEL_REQUEST);
    PutSshUint32(out, m_remoteId);
    PutSshString(out, type);
    out.Put(CryptoPP::byte(wantReply ? 1 : 0));
    out.Put(reinterpret_cast<const CryptoPP::byte*>(requestData.data()), requestData.size());
    out.MessageEnd();
}

// Each packet carries the smallest of the budget, the peer's max packet, the rest of the segment
// and the peer's window. Example: budget 40000, max packet 32768, one 50000-byte segment, large
// window: packets of 32768 and 7232, then the budget is spent. With a budget of 0 no data goes but
// a pending EOF and CLOSE still can.
void Channel::SendPending(uint64_t budget)
{
    CryptoPP::BufferedTransformation& out = Out();
    while (!m_sendSegments.empty() && budget > 0) {
        Segment& seg = m_sendSegments.front();
        const uint64_t chunk = std::min({budget, uint64_t(m_remoteMaxPacket), seg.length, uint64_t(m_remoteWindow)});
        // A zero chunk means the window or max packet is exhausted; leaving here avoids an endless
        // loop.
        if (chunk == 0)
            break;
        if (seg.extended) {
            out.Put(MSG_CHANNEL_EXTENDED_DATA);
            PutSshUint32(out, m_remoteId);
            PutSshUint32(out, seg.code);
        } else {
            out.Put(MSG_CHANNEL_DATA);
            PutSshUint32(out, m_remoteId);
        }
        PutSshUint32(out, uint32_t(chunk));
        m_sendData.TransferTo(out, chunk);
        out.MessageEnd();
        seg.length -= chunk;
        budget -= chunk;
        m_remoteWindow -= uint32_t(chunk);
        m_bytesSent += chunk;
        if (seg.length == 0)
            m_sendSegments.pop_front();
    }
    // EOF and CLOSE go out only after all queued data, EOF before CLOSE, each at most once.
    if (m_sendSegments.empty()) {
        if (m_eofRequested && !m_eofSent) {
            out.Put(MSG_CHANNEL_EOF);
            PutSshUint32(out, m_remoteId);
            out.MessageEnd();
            m_eofSent = true;
        }
        if (m_closeRequested && !m_closeSent) {
            out.Put(MSG_CHANNEL_CLOSE);
            PutSshUint32(out, m_remoteId);
            out.MessageEnd();
            m_closeSent = true;
        }
    }
    // Restarted after every call, so priority measures the time since this channel last had its
    // turn.
    RestartSendClock();
}

// Sends what the window allows now, discards the rest of the queue, then requests CLOSE. EOF is
// not requested here, so only CLOSE goes out if none was requested before. When the channel is not
// open the request stays set for a later SendPending.
void Channel::Close()
{
    if (m_closeSent)
        return;
    if (m_state == CHANNEL_OPEN)
        SendPending(m_remoteWindow);
    m_sendSegments.clear();
    m_sendData.Clear();
    if (!m_closeSent) {
        m_closeRequested = true;
        if (m_state == CHANNEL_OPEN)
            SendPending(0);
    }
}

// Saturates instead of wrapping: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF.
void Channel::GrowRemoteWindow(uint32_t n)
{
    const uint64_t grown = uint64_t(m_remoteWindow) + n;
    m_remoteWindow = uint32_t(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
}

// The length is checked against the bytes left in the packet and against the local window before
// copying; either violation disconnects with a protocol error. The bytes used up from the window
// are returned later by AdjustChannelWindow.
void Channel::ReceiveData(CryptoPP::BufferedTransformation& message, bool extended, uint32_t code)
{
    const uint32_t n = GetSshUint32(message);
    if (message.MaxRetrievable() < n)
        Protocol("unexpected end of packet");
    if (n > m_localWindow)
        Protocol("data exceeds window size");
    if (n > 0) {
        if (!m_receivedSegments.empty() && m_receivedSegments.back().extended == extended
            && m_receivedSegments.back().code == code)
            m_receivedSegments.back().length += n;
        else
            m_receivedSegments.push_back({extended, code, n});
        message.TransferTo(m_receivedData, n);
    }
    m_localWindow -= n;
    DeliverReceivedData();
}

// Any exception from the sink stops receiving for good and is passed to OnSinkException, with a
// null pointer for a non-standard one; the result is then empty.
template <class Call>
std::optional<bool> Channel::CallDataSink(Call&& call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        m_receivingStopped = true;
        OnSinkException(&e);
    } catch (...) {
        m_receivingStopped = true;
        OnSinkException(nullptr);
    }
    return std::nullopt;
}

// Hands data to the sink segment by segment, extended data under its four-byte type name. After
// kDeliveryChunk bytes in one call it stops and marks delivery throttled, which makes the manager
// poll again without waiting.
void Channel::DeliverReceivedData()
{
    size_t delivered = 0;
    bool blocked = false;
    while (!m_receivedSegments.empty()) {
        if (m_receivingStopped) {
            m_receivedSegments.clear();
            m_receivedData.Clear();
            break;
        }
        if (delivered >= kDeliveryChunk) {
            m_deliveryThrottled = true;
            return;
        }
        m_deliveryThrottled = false;
        Segment& seg = m_receivedSegments.front();
        CryptoPP::lword chunk = std::min<uint64_t>(seg.length, kDeliveryChunk);
        const CryptoPP::lword wanted = chunk;
        const std::optional<bool> sent = CallDataSink([&] {
            const std::string name = seg.extended ? MakeDataTypeChannel(seg.code) : std::string();
            return m_receivedData.TransferTo2(GetDataSink(), chunk, name, false) != 0;
        });
        // After a sink failure the next pass sees receiving stopped and discards everything
        // queued.
        if (!sent)
            continue;
        blocked = *sent;
        m_bytesDelivered += chunk;
        delivered += chunk;
        seg.length -= chunk;
        if (seg.length == 0)
            m_receivedSegments.pop_front();
        // TransferTo2 lowers chunk to what the sink took; a blocked sink or a partial take ends
        // this call and the rest waits for the next one.
        if (blocked || chunk < wanted)
            return;
    }
    // The peer's EOF becomes MessageEnd on the sink only after all its data; a sink that blocks
    // gets it again later. With no propagation or receiving stopped it counts as signalled without
    // calling the sink.
    if (m_eofReceived && !m_eofSignalled) {
        if (!m_receivingStopped && m_propagation != 0 &&
            CallDataSink([&] { return GetDataSink().MessageEnd(m_propagation, false); }).value_or(false))
            return;
        m_eofSignalled = true;
    }
    // The peer's CLOSE becomes MessageSeriesEnd under the same rules as EOF.
    if (m_closeReceived && !m_closeSignalled) {
        if (!m_receivingStopped && m_propagation != 0 &&
            CallDataSink([&] { return GetDataSink().MessageSeriesEnd(m_propagation, false); }).value_or(false))
            return;
        m_closeSignalled = true;
    }
}

// q is received but undelivered, w the window the peer may still fill. Nothing is sent while q+w
// is at least half the target. An empty queue doubles the target, a queue over 0x8000 bytes
// without throttling halves it. Example: target 0x20000, q 0, w 0xF000: 0x1E000 is below target,
// target becomes 0x40000 if under the maximum, and 0x31000 is granted.
void Channel::AdjustChannelWindow()
{
    const uint64_t q = m_receivedData.CurrentSize();
    const uint64_t w = m_localWindow;
    if ((q + w) * 2 >= m_targetWindow)
        return;
    if (q == 0 && m_targetWindow < kMaxTargetWindow)
        m_targetWindow *= 2;
    else if (!m_deliveryThrottled && q > 0x8000 && m_targetWindow > kInitialWindow)
        m_targetWindow /= 2;
    const uint64_t m = m_targetWindow > q + w ? m_targetWindow - (q + w) : 0;
    if (m == 0)
        return;
    CryptoPP::BufferedTransformation& out = Out();
    out.Put(MSG_CHANNEL_WINDOW_ADJUST);
    PutSshUint32(out, m_remoteId);
    // m_overrun is added to what the peer is told but not to the local window.
    PutSshUint32(out, uint32_t(m + m_overrun));
    out.MessageEnd();
    m_localWindow += uint32_t(m);
    m_overrun = 0;
}

// 0 unless open with something sendable; n counts data the budget and window allow, plus 1 for a
// pending EOF or CLOSE. Priority is elapsed milliseconds (at least 1) times weight over n, so
// long-waiting, small sends win. Example: 200 ms, weight 1, n 1000 gives 0.2; an EOF alone after
// 10 ms gives 10.
double Channel::GetSendPriority(uint64_t budget) const
{
    if (m_state != CHANNEL_OPEN)
        return 0;
    uint64_t n = std::min({uint64_t(m_sendData.CurrentSize()), budget, uint64_t(m_remoteWindow)});
    if ((m_eofRequested && !m_eofSent) || (m_closeRequested && !m_closeSent))
        n += 1;
    if (n == 0)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_sendClock);
    const double t = std::max<double>(1, double(ms.count()));
    return t * m_weight / double(n);
}

// Room left for new data this cycle: budget 16384, window 100000, 4000 queued gives 12384.
uint64_t Channel::SendSpaceFor(uint64_t budget) const
{
    const uint64_t space = std::min(budget, uint64_t(m_remoteWindow));
    const uint64_t queued = m_sendData.CurrentSize();
    return space > queued ? space - queued : 0;
}

// By default a peer-opened channel of this type is refused with reason 3.
bool Channel::OnOpenRequest(CryptoPP::BufferedTransformation&, CryptoPP::BufferedTransformation&)
{
    throw ChannelOpenFailure(3, "", "en");
}

bool Channel::OnDeferredOpenRequest(CryptoPP::BufferedTransformation&)
{
    throw ChannelOpenFailure(3, "", "en");
}

// Consumes the request data and reports failure, so a wanted reply is FAILURE.
bool Channel::OnChannelRequest(const std::string&, bool, CryptoPP::BufferedTransformation& data,
                               CryptoPP::BufferedTransformation&)
{
    data.Skip(data.MaxRetrievable());
    return false;
}

void Channel::DispatchRequestReply(bool success, CryptoPP::BufferedTransformation& replyData)
{
    replyData.Skip(replyData.MaxRetrievable());
    OnChannelRequestReply(success);
}

// The peer's max packet is capped at kMaxPacket; the channel stays requested-by-peer until
// OnOpenRequest or OnDeferredOpenRequest accepts it.
void Channel::AcceptIncoming(uint32_t remoteId, uint32_t window, uint32_t maxPacket)
{
    m_remoteId = remoteId;
    m_remoteWindow = window;
    m_remoteMaxPacket = std::min(kMaxPacket, maxPacket);
    m_state = CHANNEL_OPEN_REQUESTED_BY_PEER;
}

// Closes only after our EOF is sent and the peer has sent EOF or we stopped receiving.
void Channel::AutoClose()
{
    if (autoClose && !m_closeSent && m_eofSent && (m_eofReceived || m_receivingStopped))
        Close();
}

// Each message is checked against the state read before the switch; one that arrives out of order
// disconnects with a protocol error.
void Channel::HandleMessage(uint8_t number, IncomingMessage& message)
{
    CryptoPP::BufferedTransformation& in = message.Store();
    const bool open = m_state == CHANNEL_OPEN;
    switch (number) {
    case MSG_CHANNEL_OPEN_CONFIRMATION: {
        if (m_state != CHANNEL_OPEN_SENT)
            Protocol("unexpected channel open confirmation message");
        m_remoteId = GetSshUint32(in);
        m_remoteWindow = GetSshUint32(in);
        const uint32_t maxPacket = GetSshUint32(in);
        m_remoteMaxPacket = std::min(kMaxPacket, maxPacket);
        if (!CheckMaxPacketSize(m_remoteMaxPacket))
            throw ChannelOpenFailure(1, "invalid max packet size", "en");
        m_state = CHANNEL_OPEN;
        OnOpenConfirmation(in, Out());
        break;
    }
    case MSG_CHANNEL_OPEN_FAILURE: {
        if (m_state != CHANNEL_OPEN_SENT)
            Protocol("unexpected channel open failure message");
        const uint32_t reason = GetSshUint32(in);
        std::string description, language;
        if (in.MaxRetrievable() > 0)
            description = GetSshString(in);
        if (in.MaxRetrievable() > 0)
            language = GetSshString(in);
        m_state = CHANNEL_OPEN_FAILED;
        OnOpenFailure(reason, description, language);
        // Nothing after this call may touch the channel's members.
        m_manager.RemoveChannel(m_localId); // deletes this channel
        return;
    }
    case MSG_CHANNEL_WINDOW_ADJUST:
        if (!open)
            Protocol("unexpected channel window adjust message");
        GrowRemoteWindow(GetSshUint32(in));
        break;
    case MSG_CHANNEL_DATA:
    case MSG_CHANNEL_EXTENDED_DATA: {
        const bool extended = number == MSG_CHANNEL_EXTENDED_DATA;
        if (!open || m_closeReceived)
            Protocol(extended ? "unexpected channel extended data message" : "unexpected channel data message");
        // Extended data carries its type code before the length.
        const uint32_t code = extended ? GetSshUint32(in) : 0;
        // Data after the peer's EOF bypasses the receive queue and window accounting.
        if (m_eofReceived)
            OnDataAfterEof(in, extended, code);
        else
            ReceiveData(in, extended, code);
        break;
    }
    case MSG_CHANNEL_EOF:
        if (!open || m_eofReceived || m_closeReceived)
            Protocol("unexpected channel eof message");
        m_eofReceived = true;
        DeliverReceivedData();
        break;
    case MSG_CHANNEL_CLOSE:
        if (!open || m_closeReceived)
            Protocol("unexpected channel close message");
        m_closeReceived = true;
        DeliverReceivedData();
        break;
    case MSG_CHANNEL_REQUEST: {
        if (!open || m_closeReceived)
            Protocol("unexpected channel request");
        const std::string type = GetSshString(in);
        const bool wantReply = GetSshBoolean(in);
        const bool success = OnChannelRequest(type, wantReply, in, Out());
        // No reply is sent once our CLOSE has gone out.
        if (wantReply && !m_closeSent) {
            Out().Put(success ? MSG_CHANNEL_SUCCESS : MSG_CHANNEL_FAILURE);
            PutSshUint32(Out(), m_remoteId);
            Out().MessageEnd();
        }
        break;
    }
    case MSG_CHANNEL_SUCCESS:
    case MSG_CHANNEL_FAILURE:
        if (!open || m_closeReceived)
            Protocol("unexpected channel request success/failure message");
        DispatchRequestReply(number == MSG_CHANNEL_SUCCESS, in);
        break;
    default:
        Protocol("unexpected channel message " + SshMessageName(number));
    }
}

// Answers a peer CLOSE first, delivers and processes received data, grows the window only while
// the peer may still send and the sink still receives, and refills the send queue only while
// neither EOF nor CLOSE is requested.
void Channel::ServiceOpen(uint64_t budget)
{
    if (m_closeReceived && !m_closeSent)
        Close();
    DeliverReceivedData();
    m_busy = ProcessReceived();
    if (!m_eofReceived && !m_receivingStopped && !m_closeReceived && !m_closeSent)
        AdjustChannelWindow();
    if (!m_eofRequested && !m_closeRequested)
        FillSendQueue(SendSpaceFor(budget));
    AutoClose();
}

// ---- the manager's channel table ------------------------------------------------------------------

void Manager::AddChannel(Channel* channel)
{
    // Owned before the check, so a TooManyWaitObjects throw deletes the channel.
    std::shared_ptr<Channel> owned(channel);
    if (GetMaxWaitObjectCount() + channel->GetMaxWaitObjectCount() > GetMaxWaitObjects())
        throw TooManyWaitObjects();
    // The lowest free slot is reused and becomes the local id: with slots A, empty, B the new
    // channel gets id 1.
    size_t slot = 0;
    while (slot < m_channels.size() && m_channels[slot])
        ++slot;
    if (slot == m_channels.size())
        m_channels.push_back(owned);
    else
        m_channels[slot] = owned;
    channel->SetLocalId(uint32_t(slot));
    ++m_channelCount;
}

Channel* Manager::FindChannel(uint32_t localId) const
{
    return localId < m_channels.size() ? m_channels[localId].get() : nullptr;
}

// Ignores an unknown or empty id. Trailing empty slots are trimmed so the vector ends at the
// highest id in use.
void Manager::RemoveChannel(uint32_t localId)
{
    if (localId >= m_channels.size() || !m_channels[localId])
        return;
    m_channels[localId].reset();
    --m_channelCount;
    while (!m_channels.empty() && !m_channels.back())
        m_channels.pop_back();
}

unsigned Manager::GetChannelWaitObjectCount() const
{
    unsigned count = 0;
    for (const auto& c : m_channels) {
        if (c)
            count += c->GetMaxWaitObjectCount();
    }
    return count;
}

// With no sink info the budget is 0x200e. With one channel it is four of the peer's max packets,
// 32768 giving 131072. Otherwise a speed of 1,000,000 gives 100000, rounded up to 100352, clamped
// to 16128, plus 14: 16142.
void Manager::UpdateSendBudget()
{
    if (m_sinkInfo == nullptr) {
        m_sendBudget = 0x200e;
        return;
    }
    if (m_channelCount == 1) {
        // A lone channel shares the link with nobody: it sends up to four full packets of the
        // peer's size per cycle. The measured speed is no guide for it: the sink's seconds include
        // those in which the connection sat idle (the login, folder listings), so a transfer right
        // after them would leave in 2 KiB packets (sixteen loop cycles per 32 KiB write) until a
        // busy second was measured. Four packets take a whole SFTP write with its header (a 32 KiB
        // block is a few bytes more than a peer's 32 KiB packet) and the requests queued behind it
        // in one cycle, so the peer does not wait a cycle for the last bytes of a request.
        for (const auto& c : m_channels) {
            if (c)
                m_sendBudget = uint64_t(c->RemoteMaxPacket()) * kLoneChannelPacketsPerCycle;
        }
        return;
    }
    // Several channels take turns: the budget follows the link's measured speed, a tenth of it each.
    uint64_t r = uint64_t(double(m_sinkInfo->GetMaxObservedSpeed()) * 0.1);
    r = (r + 1023) / 1024 * 1024;
    m_sendBudget = std::clamp<uint64_t>(r, 0x800, 0x3F00) + 14;
}

// Asks for no wait as soon as a channel has throttled delivery or, with room in the sink, anything
// to send; otherwise each channel adds its wait objects, told whether its sending is blocked.
void Manager::GetChannelWaitObjects(CryptoPP::WaitObjectContainer& container, CryptoPP::CallStack const& callStack)
{
    UpdateSendBudget();
    const bool sinkRoomy = m_sinkInfo == nullptr || m_sinkInfo->GetCurrentBufferSize() < kSinkBacklogLimit;
    for (size_t i = 0; i < m_channels.size(); ++i) {
        Channel* c = m_channels[i].get();
        if (c == nullptr)
            continue;
        if (c->DeliveryThrottled()) {
            container.SetNoWait(CryptoPP::CallStack("Manager::GetWaitObjects() - channel no wait", &callStack));
            return;
        }
        if (sinkRoomy && c->GetSendPriority(m_sendBudget) > 0) {
            container.SetNoWait(CryptoPP::CallStack("Manager::GetWaitObjects() - channel priority", &callStack));
            return;
        }
        const bool sendBlocked = c->EofRequested() || c->CloseRequested() || c->SendSpaceFor(m_sendBudget) == 0;
        c->GetChannelWaitObjects(container, sendBlocked,
                                 CryptoPP::CallStack("Manager::GetWaitObjects() - channel collect", &callStack));
    }
}

// The first four bytes select the channel by local id; the rest, empty or a four-byte type, goes
// on as the channel's own name. substr throws std::out_of_range on a name shorter than four bytes.
size_t Manager::ChannelUserPut(const std::string& channel, const CryptoPP::byte* inString, size_t length, int messageEnd,
                               bool blocking)
{
    Channel* c = FindChannel(ChannelNumberFromName(channel));
    if (c == nullptr)
        throw CryptoPP::InvalidArgument("Manager: no such channel");
    return c->ChannelPut2(channel.substr(4), inString, length, messageEnd, blocking);
}

// The first byte skipped is the message number. Every ChannelOpenFailure thrown here is answered
// with OPEN_FAILURE to the sender's id. If OnOpenRequest returns false the channel stays
// requested-by-peer and ServiceChannels retries it with OnDeferredOpenRequest.
void Manager::HandleChannelOpen(IncomingMessage& message)
{
    CryptoPP::BufferedTransformation& in = message.Store();
    in.Skip(1);
    const std::string type = GetSshString(in);
    const uint32_t sender = GetSshUint32(in);
    const uint32_t window = GetSshUint32(in);
    const uint32_t maxPacket = GetSshUint32(in);
    Channel* channel = nullptr;
    bool registered = false;
    try {
        channel = CreateChannelForOpen(type, in);
        if (channel == nullptr)
            throw ChannelOpenFailure(3, "channel type not supported", "en");
        channel->AcceptIncoming(sender, window, maxPacket);
        if (GetMaxWaitObjectCount() + channel->GetMaxWaitObjectCount() > GetMaxWaitObjects()) {
            channel->OnOpenFailure(4, "number of synchronization objects exceeds supported limit", "en");
            throw ChannelOpenFailure(4, "number of synchronization objects exceeds supported limit", "en");
        }
        if (!channel->CheckMaxPacketSize(channel->RemoteMaxPacket())) {
            channel->OnOpenFailure(1, "invalid max packet size", "en");
            throw ChannelOpenFailure(1, "invalid max packet size", "en");
        }
        AddChannel(channel);
        registered = true;
        CryptoPP::ByteQueue reply;
        if (channel->OnOpenRequest(in, reply)) {
            channel->SetState(CHANNEL_OPEN);
            CryptoPP::BufferedTransformation& out = *AttachedTransformation();
            out.Put(MSG_CHANNEL_OPEN_CONFIRMATION);
            PutSshUint32(out, sender);
            PutSshUint32(out, channel->LocalId());
            PutSshUint32(out, channel->LocalWindow());
            PutSshUint32(out, Channel::kMaxPacket);
            reply.TransferAllTo(out);
            out.MessageEnd();
        }
    } catch (const ChannelOpenFailure& f) {
        // A registered channel is owned by the table; one that never got there is deleted
        // directly.
        if (registered)
            RemoveChannel(channel->LocalId());
        else
            delete channel;
        in.Skip(in.MaxRetrievable());
        CryptoPP::BufferedTransformation& out = *AttachedTransformation();
        out.Put(MSG_CHANNEL_OPEN_FAILURE);
        PutSshUint32(out, sender);
        PutSshUint32(out, f.ReasonCode());
        PutSshString(out, f.Description());
        PutSshString(out, f.LanguageTag());
        out.MessageEnd();
    }
}

void Manager::HandleChannelMessage(uint8_t number, uint32_t localChannel, IncomingMessage& message)
{
    Channel* c = FindChannel(localChannel);
    if (c == nullptr)
        DisconnectProtocolError("unrecognized channel number in " + SshMessageName(number));
    c->HandleMessage(number, message);
}

void Manager::ServiceChannels()
{
    CryptoPP::BufferedTransformation& out = *AttachedTransformation();
    if (m_transport.outState != OUT_SERVICE_STARTED || !m_authenticator.IsAuthenticated()) {
        out.Flush(false, -1, false);
        return;
    }
    // Channels added during the loop wait for the next cycle; the size test guards against
    // removals shrinking the vector.
    const size_t count = m_channels.size();
    for (size_t i = 0; i < count && i < m_channels.size(); ++i) {
        Channel* c = m_channels[i].get();
        if (c == nullptr)
            continue;
        c->OnChannelCycle();
        // A deferred open is retried every cycle until the channel accepts or throws a refusal.
        if (c->State() == CHANNEL_OPEN_REQUESTED_BY_PEER) {
            CryptoPP::ByteQueue reply;
            try {
                if (c->OnDeferredOpenRequest(reply)) {
                    c->SetState(CHANNEL_OPEN);
                    out.Put(MSG_CHANNEL_OPEN_CONFIRMATION);
                    PutSshUint32(out, c->RemoteId());
                    PutSshUint32(out, c->LocalId());
                    PutSshUint32(out, c->LocalWindow());
                    PutSshUint32(out, Channel::kMaxPacket);
                    reply.TransferAllTo(out);
                    out.MessageEnd();
                }
            } catch (const ChannelOpenFailure& f) {
                const uint32_t remote = c->RemoteId();
                RemoveChannel(uint32_t(i));
                out.Put(MSG_CHANNEL_OPEN_FAILURE);
                PutSshUint32(out, remote);
                PutSshUint32(out, f.ReasonCode());
                PutSshString(out, f.Description());
                PutSshString(out, f.LanguageTag());
                out.MessageEnd();
            }
        } else if (c->State() == CHANNEL_OPEN) {
            c->ServiceOpen(m_sendBudget);
            if (c->CanBeRemoved())
                RemoveChannel(uint32_t(i));
        }
    }
    out.Flush(false, -1, false);
    if (m_sinkInfo != nullptr && m_sinkInfo->GetCurrentBufferSize() >= kSinkBacklogLimit)
        return;
    // Only the single highest-priority channel sends this cycle; on a tie the earlier slot wins
    // because the comparison is strict.
    Channel* best = nullptr;
    double bestPriority = 0;
    for (const auto& c : m_channels) {
        if (!c)
            continue;
        const double p = c->GetSendPriority(m_sendBudget);
        if (p > bestPriority) {
            bestPriority = p;
            best = c.get();
        }
    }
    if (best == nullptr)
        return;
    // The budget is also capped by the peer's window.
    best->SendPending(std::min<uint64_t>(m_sendBudget, best->RemoteWindow()));
    if (best->autoClose && !best->CloseSent() && best->EofSent() && (best->EofReceived() || best->ReceivingStopped()))
        best->Close();
    if (best->CanBeRemoved())
        RemoveChannel(best->LocalId());
    out.Flush(false, -1, false);
    OnActivity();
}

} // namespace SSH
