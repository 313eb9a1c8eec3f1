// SFTP request calls: posted and synchronous calls, reply matching and the closed state.
#include "sftp/sftp_requests.h"

namespace SFTP {

namespace {

// A status made on this side rather than received from the server, so its language tag is empty.
std::unique_ptr<Response> MakeStatus(uint32_t code, ucs2string message = ucs2string()) {
    return std::make_unique<StatusResponse>(code, std::move(message), ascstring());
}

// A status reply fits every request. Every other reply type fits only the requests that produce
// it: for example, READ accepts DATA and OPEN accepts HANDLE. Reply types not listed here fit
// nothing.
bool AcceptsReply(uint8_t requestType, uint8_t replyType) {
    switch (replyType) {
    case SSH_FXP_STATUS: return true;
    case SSH_FXP_HANDLE: return requestType == SSH_FXP_OPEN || requestType == SSH_FXP_OPENDIR;
    case SSH_FXP_DATA: return requestType == SSH_FXP_READ;
    case SSH_FXP_NAME:
        return requestType == SSH_FXP_READDIR || requestType == SSH_FXP_REALPATH || requestType == SSH_FXP_READLINK;
    case SSH_FXP_ATTRS:
        return requestType == SSH_FXP_STAT || requestType == SSH_FXP_LSTAT || requestType == SSH_FXP_FSTAT;
    case SSH_FXP_EXTENDED_REPLY: return requestType == SSH_FXP_EXTENDED;
    default: return false;
    }
}

} // namespace

// When MarkDone returns false, a handle reply is already stored and would be lost with this event,
// so the handle is closed here. Destructors must not throw, so failures are swallowed.
AutoResponseEvent::~AutoResponseEvent() {
    try {
        if (!MarkDone()) {
            auto* reply = dynamic_cast<HandleResponse*>(GetResponse());
            if (reply)
                m_manager->PostClose(reply->handle, ResponseEvent());
        }
    } catch (...) {
    }
}

SftpcManager2::SftpcManager2(ISftpChannel& channel, uint32_t offeredVersion) : SftpcManager(channel, offeredVersion) {}

// Marks the manager closed so that any request still waiting is failed before the manager goes.
SftpcManager2::~SftpcManager2() { MarkClosed(); }

// Under the request lock, the id map fails every outstanding event. Each queue is stopped and its
// unsent packets are dropped. Queued requests therefore never send again after a close.
void SftpcManager2::MarkClosed() {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    m_closed = true;
    m_idMapper.FailAll();
    for (auto& entry : m_queuedRequests) {
        entry.second->m_stopped = true;
        entry.second->m_held.clear();
    }
    m_queuedRequests.clear();
}

bool SftpcManager2::IsClosed() const {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    return m_closed;
}

// The expected type is set before an id exists, so CheckReplyKind can read it. The send runs under
// the recursive lock, and the reply handlers take the same lock, so no reply to this id is handled
// before Post returns.
template <class Send>
bool SftpcManager2::Post(uint8_t type, const ResponseEvent& event, Send&& send) {
    event.SetExpectedType(type);
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    // On a closed manager the event completes with NO_CONNECTION and the call reports true.
    // CallSync then returns that status instead of OP_UNSUPPORTED.
    if (m_closed) {
        event.SetResponse(MakeStatus(SSH_FX_NO_CONNECTION));
        return true;
    }
    uint32_t id = m_idMapper.GetId(event);
    bool sent = false;
    try {
        sent = send(id);
    } catch (...) {
        m_idMapper.GetEvent(id);
        throw;
    }
    // A send that reports false or throws gives its id back. An id is never left in the map
    // without a request on the wire.
    if (!sent) {
        m_idMapper.GetEvent(id);
        return false;
    }
    return true;
}

bool SftpcManager2::PostOpen(const ucs2string& path, uint32_t flags, FileAttributes attrs, const ResponseEvent& event) {
    // The lambda captures by reference, which holds because Post calls it before returning. The
    // same pattern holds in every Post wrapper below.
    return Post(SSH_FXP_OPEN, event, [&](uint32_t id) { return SendOpen(id, WideToWirePath(path), flags, attrs); });
}

bool SftpcManager2::PostClose(const ByteString& handle, const ResponseEvent& event) {
    return Post(SSH_FXP_CLOSE, event, [&](uint32_t id) { return SendClose(id, handle); });
}

bool SftpcManager2::PostRead(const ByteString& handle, uint64_t offset, uint32_t length, const ResponseEvent& event) {
    return Post(SSH_FXP_READ, event, [&](uint32_t id) { return SendRead(id, handle, offset, length); });
}

bool SftpcManager2::PostWrite(const ByteString& handle, uint64_t offset, const ByteString& data, const ResponseEvent& event) {
    return Post(SSH_FXP_WRITE, event, [&](uint32_t id) { return SendWrite(id, handle, offset, data); });
}

// Writes and reads that share a queue are capped at m_limit in flight. For example, with a limit
// of 4 and 4 at the server, a fifth request is held until an OK reply releases one.
template <class Frame>
bool SftpcManager2::PostQueued(const RequestQueuePtr& queue, uint8_t type, const ResponseEvent& event, Frame&& frame) {
    event.SetExpectedType(type);
    uint32_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_requestLock);
        if (m_closed || queue->m_stopped) {
            event.SetResponse(MakeStatus(m_closed ? uint32_t(SSH_FX_NO_CONNECTION) : uint32_t(SSH_FX_FAILURE)));
            return true;
        }
        id = m_idMapper.GetId(event);
    }
    // Framed outside the lock: the loop thread delivers replies meanwhile. Nothing answers this id
    // before the packet is sent; a close in between fails its event through the id map.
    CryptoPP::ByteQueue packet;
    try {
        frame(packet, id);
    } catch (...) {
        std::lock_guard<std::recursive_mutex> lock(m_requestLock);
        if (!m_closed)
            m_idMapper.GetEvent(id);
        throw;
    }
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    // A close while framing has already failed this event through the id map, so the packet is
    // just dropped.
    if (m_closed)
        return true;
    if (queue->m_stopped) {
        m_idMapper.GetEvent(id).SetResponse(MakeStatus(SSH_FX_FAILURE));
        return true;
    }
    m_queuedRequests[id] = queue;
    // A request is sent now only when no held request is ahead of it, which keeps requests on the
    // wire in posting order.
    if (queue->m_atServer < queue->m_limit && queue->m_held.empty()) {
        ++queue->m_atServer;
        SendFramedPacket(packet);
    } else {
        queue->m_held.push_back({id, std::move(packet)});
    }
    return true;
}

bool SftpcManager2::PostQueuedWrite(const RequestQueuePtr& queue, const ByteString& handle, uint64_t offset,
                                    const ByteString& data, const ResponseEvent& event) {
    return PostQueued(queue, SSH_FXP_WRITE, event,
                      [&](CryptoPP::ByteQueue& packet, uint32_t id) { FrameWrite(packet, id, handle, offset, data); });
}

bool SftpcManager2::PostQueuedRead(const RequestQueuePtr& queue, const ByteString& handle, uint64_t offset,
                                   uint32_t length, const ResponseEvent& event) {
    return PostQueued(queue, SSH_FXP_READ, event,
                      [&](CryptoPP::ByteQueue& packet, uint32_t id) { FrameRead(packet, id, handle, offset, length); });
}

// The caller holds the request lock. Only held requests, which were never sent, are failed with
// code and forgotten. Requests already at the server keep their map entry, and their replies still
// arrive.
void SftpcManager2::StopQueue(RequestQueue& queue, uint32_t code) {
    queue.m_stopped = true;
    for (RequestQueue::Held& held : queue.m_held) {
        m_queuedRequests.erase(held.id);
        if (!m_closed)
            m_idMapper.GetEvent(held.id).SetResponse(MakeStatus(code));
    }
    queue.m_held.clear();
}

void SftpcManager2::StopQueuedRequests(const RequestQueuePtr& queue, uint32_t code) {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    StopQueue(*queue, code);
}

// Runs under the lock taken in DeliverReply. An id that was not queued is ignored. A failed reply
// stops the whole queue with the server's code, while an OK reply sends the oldest held packet in
// its place.
void SftpcManager2::OnQueuedReply(uint32_t id, uint32_t code) {
    auto found = m_queuedRequests.find(id);
    if (found == m_queuedRequests.end())
        return;
    RequestQueuePtr queue = std::move(found->second);
    m_queuedRequests.erase(found);
    // The check keeps the in-flight count from wrapping below zero.
    if (queue->m_atServer > 0)
        --queue->m_atServer;
    if (code != SSH_FX_OK) {
        StopQueue(*queue, code);
        return;
    }
    if (queue->m_stopped || queue->m_held.empty())
        return;
    ++queue->m_atServer;
    SendFramedPacket(queue->m_held.front().packet);
    queue->m_held.pop_front();
}

bool SftpcManager2::PostRemove(const ucs2string& path, const ResponseEvent& event) {
    return Post(SSH_FXP_REMOVE, event, [&](uint32_t id) { return SendRemove(id, WideToWirePath(path)); });
}

bool SftpcManager2::PostRename(const ucs2string& oldPath, const ucs2string& newPath, const ResponseEvent& event) {
    return Post(SSH_FXP_RENAME, event,
                [&](uint32_t id) { return SendRename(id, WideToWirePath(oldPath), WideToWirePath(newPath)); });
}

bool SftpcManager2::PostMkdir(const ucs2string& path, FileAttributes attrs, const ResponseEvent& event) {
    return Post(SSH_FXP_MKDIR, event, [&](uint32_t id) { return SendMkdir(id, WideToWirePath(path), attrs); });
}

bool SftpcManager2::PostRmdir(const ucs2string& path, const ResponseEvent& event) {
    return Post(SSH_FXP_RMDIR, event, [&](uint32_t id) { return SendRmdir(id, WideToWirePath(path)); });
}

bool SftpcManager2::PostOpendir(const ucs2string& path, const ResponseEvent& event) {
    return Post(SSH_FXP_OPENDIR, event, [&](uint32_t id) { return SendOpendir(id, WideToWirePath(path)); });
}

bool SftpcManager2::PostReaddir(const ByteString& handle, const ResponseEvent& event) {
    return Post(SSH_FXP_READDIR, event, [&](uint32_t id) { return SendReaddir(id, handle); });
}

// Only the size and modification time are requested.
bool SftpcManager2::PostStat(const ucs2string& path, const ResponseEvent& event) {
    return Post(SSH_FXP_STAT, event, [&](uint32_t id) {
        return SendStat(id, WideToWirePath(path), SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_MODIFYTIME);
    });
}

bool SftpcManager2::PostFstat(const ByteString& handle, const ResponseEvent& event) {
    return Post(SSH_FXP_FSTAT, event, [&](uint32_t id) {
        return SendFstat(id, handle, SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_MODIFYTIME);
    });
}

bool SftpcManager2::PostFsetstat(const ByteString& handle, FileAttributes attrs, const ResponseEvent& event) {
    return Post(SSH_FXP_FSETSTAT, event, [&](uint32_t id) { return SendFsetstat(id, handle, attrs); });
}

// A reply whose id has no waiting request is a protocol error, which ends the session.
ResponseEvent SftpcManager2::TakeEventForReply(uint32_t id) {
    try {
        return m_idMapper.GetEvent(id);
    } catch (const PacketIdMapper::Err&) {
        throw ProtocolError("Invalid packet id.");
    }
}

// On a mismatch, the manager is closed first so that every other waiter fails. This event, already
// taken from the map, gets CONNECTION_LOST. The throw then ends parsing.
void SftpcManager2::CheckReplyKind(uint8_t replyType, ResponseEvent& event) {
    if (AcceptsReply(event.GetExpectedType(), replyType))
        return;
    MarkClosed();
    event.SetResponse(MakeStatus(SSH_FX_CONNECTION_LOST));
    throw ProtocolError("Unexpected packet type.");
}

// After a close, late replies are dropped. A reply that is not a status counts as OK for the
// queue, and the queue is updated only after the waiter's event has its response.
void SftpcManager2::DeliverReply(uint32_t id, uint8_t replyType, std::unique_ptr<Response> reply) {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    if (m_closed)
        return;
    ResponseEvent event = TakeEventForReply(id);
    CheckReplyKind(replyType, event);
    const auto* status = dynamic_cast<const StatusResponse*>(reply.get());
    const uint32_t code = status ? status->code : uint32_t(SSH_FX_OK);
    event.SetResponse(std::move(reply));
    OnQueuedReply(id, code);
}

void SftpcManager2::OnStatus(uint32_t id, uint32_t code, const ByteString& message, const ByteString& language) {
    DeliverReply(id, SSH_FXP_STATUS, std::make_unique<StatusResponse>(code, WireToWidePath(message), language));
}

void SftpcManager2::OnHandle(uint32_t id, const ByteString& handle) {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    if (m_closed)
        return;
    ResponseEvent event = TakeEventForReply(id);
    CheckReplyKind(SSH_FXP_HANDLE, event);
    // The waiter may have given up already: then this side closes the handle. The done flag
    // is read and the reply stored in one hold of the event's lock, so exactly one side closes.
    event.SetResponseChecked(std::make_unique<HandleResponse>(handle), [&](bool done) {
        if (!done)
            return;
        // The close is best effort. Nobody waits on it, so a failure to post it is ignored.
        try {
            PostClose(handle, ResponseEvent());
        } catch (...) {
        }
    });
}

void SftpcManager2::OnData(uint32_t id, const ByteString& data) {
    DeliverReply(id, SSH_FXP_DATA, std::make_unique<DataResponse>(data));
}

// Moves the caller's buffer into the response instead of copying it.
void SftpcManager2::OnDataTaken(uint32_t id, ByteString& data) {
    DeliverReply(id, SSH_FXP_DATA, std::make_unique<DataResponse>(std::move(data)));
}

void SftpcManager2::OnName(uint32_t id, const std::vector<NameEntry>& entries) {
    std::lock_guard<std::recursive_mutex> lock(m_requestLock);
    if (m_closed)
        return;
    ResponseEvent event = TakeEventForReply(id);
    CheckReplyKind(SSH_FXP_NAME, event);
    // An empty NAME reply is turned into EOF with a message.
    if (entries.empty()) {
        event.SetResponse(MakeStatus(SSH_FX_EOF, u"sftplib: Empty SSH_FXP_NAME packet received."));
        return;
    }
    // The folder itself and its parent are no entries of it, nor is an empty name. Any other name
    // stays as the server gave it, also one with '/' or NUL inside: a walk that cannot take it
    // names it and fails its folder instead of leaving it out without a word.
    bool listing = event.GetExpectedType() == SSH_FXP_READDIR;
    // Filtering applies only to READDIR. A batch made only of entries that are not listed yields
    // an empty NameResponse, not EOF.
    auto reply = std::make_unique<NameResponse>();
    for (const NameEntry& entry : entries) {
        NameEntryW wide;
        WireToWidePath(entry.fileName, wide.fileName);
        if (listing && !IsListedEntryName(wide.fileName))
            continue;
        WireToWidePath(entry.longName, wide.longName);
        wide.attrs = entry.attrs;
        reply->entries.push_back(std::move(wide));
    }
    event.SetResponse(std::move(reply));
}

void SftpcManager2::OnAttrs(uint32_t id, const FileAttributes& attrs) {
    DeliverReply(id, SSH_FXP_ATTRS, std::make_unique<AttrsResponse>(attrs));
}

void SftpcManager2::OnExtendedReply(uint32_t id, const ByteString& data) {
    DeliverReply(id, SSH_FXP_EXTENDED_REPLY, std::make_unique<ReplyResponse>(data));
}

// The manager is closed before the base class handles the error, so waiters are released first.
void SftpcManager2::OnProtocolError(const std::string& text) {
    MarkClosed();
    SftpcManager::OnProtocolError(text);
}

void SftpcManager2::OnDataException(const std::exception* error) {
    MarkClosed();
    SftpcManager::OnDataException(error);
}

// A post that returns false gives OP_UNSUPPORTED, and a wait that runs out gives TIMEOUT. A status
// reply passes on its code, and any other reply counts as OK. For example, a STAT answered with
// ATTRS returns OK.
template <class PostFn>
SftpStatus SftpcManager2::CallSync(int timeoutMs, PostFn&& post, ResponseEvent& event) {
    if (!post(event))
        return SftpStatus(SSH_FX_OP_UNSUPPORTED, ucs2string(), ascstring());
    if (!event.Wait(timeoutMs))
        return SftpStatus(SSH_FX_TIMEOUT, ucs2string(), ascstring());
    if (const StatusResponse* status = event.GetStatus())
        return SftpStatus(status->code, status->message, status->language);
    return SftpStatus(SSH_FX_OK, ucs2string(), ascstring());
}

// On timeout, MarkDone tells a late reply that the waiter has gone. If it returns false, the
// handle has already arrived and is closed here; otherwise OnHandle closes it when it comes.
SftpStatus SftpcManager2::OpenDir(const ucs2string& path, ByteString& handle, int timeoutMs) {
    ResponseEvent event;
    SftpStatus status = CallSync(timeoutMs, [&](ResponseEvent& e) { return PostOpendir(path, e); }, event);
    if (status.code == SSH_FX_TIMEOUT) {
        if (!event.MarkDone()) {
            if (auto* reply = dynamic_cast<HandleResponse*>(event.GetResponse()))
                PostClose(reply->handle, ResponseEvent());
        }
        return status;
    }
    if (auto* reply = dynamic_cast<HandleResponse*>(event.GetResponse()))
        handle = reply->handle;
    return status;
}

// Entries are copied only on OK. An EOF status leaves the caller's vector as it was.
SftpStatus SftpcManager2::ReadDir(const ByteString& handle, std::vector<NameEntryW>& entries, int timeoutMs) {
    ResponseEvent event;
    SftpStatus status = CallSync(timeoutMs, [&](ResponseEvent& e) { return PostReaddir(handle, e); }, event);
    if (status.code == SSH_FX_OK)
        if (auto* reply = dynamic_cast<NameResponse*>(event.GetResponse()))
            entries = reply->entries;
    return status;
}

SftpStatus SftpcManager2::RemoveDirectory(const ucs2string& path, int timeoutMs) {
    ResponseEvent event;
    return CallSync(timeoutMs, [&](ResponseEvent& e) { return PostRmdir(path, e); }, event);
}

SftpStatus SftpcManager2::Rename(const ucs2string& oldPath, const ucs2string& newPath, int timeoutMs) {
    ResponseEvent event;
    return CallSync(timeoutMs, [&](ResponseEvent& e) { return PostRename(oldPath, newPath, e); }, event);
}

SftpStatus SftpcManager2::Remove(const ucs2string& path, int timeoutMs) {
    ResponseEvent event;
    return CallSync(timeoutMs, [&](ResponseEvent& e) { return PostRemove(path, e); }, event);
}

SftpStatus SftpcManager2::Stat(const ucs2string& path, FileAttributes& attrs, int timeoutMs) {
    ResponseEvent event;
    SftpStatus status = CallSync(timeoutMs, [&](ResponseEvent& e) { return PostStat(path, e); }, event);
    if (status.code == SSH_FX_OK)
        if (auto* reply = dynamic_cast<AttrsResponse*>(event.GetResponse()))
            attrs = reply->attrs;
    return status;
}

SftpStatus SftpcManager2::MakeDirectory(const ucs2string& path, const FileAttributes& attrs, int timeoutMs) {
    ResponseEvent event;
    return CallSync(timeoutMs, [&](ResponseEvent& e) { return PostMkdir(path, attrs, e); }, event);
}

} // namespace SFTP
