// SFTP request calls: request ids tied to reply events, reply-type checks, posted calls (return
// at once, the caller waits on its event) and synchronous calls (wait up to a time-out).
#pragma once

#include "sftp/sftp_manager.h"
#include "sftp/sftp_response.h"

#include <deque>
#include <memory>
#include <unordered_map>

namespace SFTP {

class SftpcManager2;

// The requests of one transfer (its WRITEs, or its READs) that the engine lets reach the server: at
// most `limit` at a time. Requests posted beyond that wait here, framed, and the loop thread sends the
// next one in the pass in which it reads a reply of the group; the server so never waits for the
// transfer thread to wake, move a block between file and engine, and post. Shared between the
// transfer's thread and the manager, used under the manager's request lock.
class RequestQueue {
public:
    explicit RequestQueue(uint32_t limit) : m_limit(limit == 0 ? 1 : limit) {}

private:
    friend class SftpcManager2;
    struct Held {
        uint32_t id;
        CryptoPP::ByteQueue packet;
    };
    uint32_t m_limit;
    uint32_t m_atServer = 0;
    bool m_stopped = false;
    std::deque<Held> m_held;
};
using RequestQueuePtr = std::shared_ptr<RequestQueue>;

// A reply event that closes a handle it still holds when it goes: its destructor marks it done
// and, when a HANDLE reply is held, posts SSH_FXP_CLOSE for it without waiting.
class AutoResponseEvent : public ResponseEvent {
public:
    explicit AutoResponseEvent(SftpcManager2& manager) : m_manager(&manager) {}
    AutoResponseEvent(const AutoResponseEvent&) = delete;
    AutoResponseEvent& operator=(const AutoResponseEvent&) = delete;
    ~AutoResponseEvent() override;

private:
    SftpcManager2* m_manager;
};

class SftpcManager2 : public SftpcManager {
public:
    SftpcManager2(ISftpChannel& channel, uint32_t offeredVersion);
    ~SftpcManager2() override;

    // Posted calls. Each returns true when the request was queued, or when the manager is
    // closed and the event already holds status 6 (SSH_FX_NO_CONNECTION); false when the
    // negotiated version does not allow the request (the event then never gets a reply).
    // Any thread; they never wait for the network.
    bool PostOpen(const ucs2string& path, uint32_t flags, FileAttributes attrs, const ResponseEvent& event);
    bool PostClose(const ByteString& handle, const ResponseEvent& event);
    bool PostRead(const ByteString& handle, uint64_t offset, uint32_t length, const ResponseEvent& event);
    bool PostWrite(const ByteString& handle, uint64_t offset, const ByteString& data, const ResponseEvent& event);
    // A request of the queue's group: sent at once while fewer than the queue's limit are at the
    // server, else held until a reply of the group arrives. A status other than SSH_FX_OK stops the
    // queue: the requests it still holds are never sent and get that status. Any thread.
    bool PostQueuedWrite(const RequestQueuePtr& queue, const ByteString& handle, uint64_t offset, const ByteString& data,
                         const ResponseEvent& event);
    bool PostQueuedRead(const RequestQueuePtr& queue, const ByteString& handle, uint64_t offset, uint32_t length,
                        const ResponseEvent& event);
    // Drops the requests the queue still holds (their events get `code`); later replies of the group
    // release nothing. Any thread.
    void StopQueuedRequests(const RequestQueuePtr& queue, uint32_t code);
    bool PostRemove(const ucs2string& path, const ResponseEvent& event);
    bool PostRename(const ucs2string& oldPath, const ucs2string& newPath, const ResponseEvent& event);
    bool PostMkdir(const ucs2string& path, FileAttributes attrs, const ResponseEvent& event);
    bool PostRmdir(const ucs2string& path, const ResponseEvent& event);
    bool PostOpendir(const ucs2string& path, const ResponseEvent& event);
    bool PostReaddir(const ByteString& handle, const ResponseEvent& event);
    bool PostStat(const ucs2string& path, const ResponseEvent& event);
    bool PostFstat(const ByteString& handle, const ResponseEvent& event);
    bool PostFsetstat(const ByteString& handle, FileAttributes attrs, const ResponseEvent& event);

    // Synchronous calls: block the calling thread (never the loop thread) up to timeoutMs.
    // Status SSH_FX_TIMEOUT when no reply came in time, 8 when the version does not allow
    // the request, 7 when the connection was lost, 0 with the out value on success.
    SftpStatus OpenDir(const ucs2string& path, ByteString& handle, int timeoutMs);
    SftpStatus ReadDir(const ByteString& handle, std::vector<NameEntryW>& entries, int timeoutMs);
    SftpStatus RemoveDirectory(const ucs2string& path, int timeoutMs);
    SftpStatus Rename(const ucs2string& oldPath, const ucs2string& newPath, int timeoutMs);
    SftpStatus Remove(const ucs2string& path, int timeoutMs);
    SftpStatus MakeDirectory(const ucs2string& path, const FileAttributes& attrs, int timeoutMs);
    // STAT of the path (its size and modification time asked for) into `attrs`.
    SftpStatus Stat(const ucs2string& path, FileAttributes& attrs, int timeoutMs);

    // Closes the manager for good: every outstanding request gets status 7, later posted
    // calls status 6 at once, later replies are ignored. Any thread.
    void MarkClosed();
    bool IsClosed() const;

    ResponseEvent TakeEventForReply(uint32_t id);
    void CheckReplyKind(uint8_t replyType, ResponseEvent& event);

    PacketIdMapper& GetIdMapper() { return m_idMapper; }

    void OnDataException(const std::exception* error) override;

    void OnStatus(uint32_t id, uint32_t code, const ByteString& message, const ByteString& language) override;
    void OnHandle(uint32_t id, const ByteString& handle) override;
    void OnData(uint32_t id, const ByteString& data) override;
    void OnName(uint32_t id, const std::vector<NameEntry>& entries) override;
    void OnAttrs(uint32_t id, const FileAttributes& attrs) override;
    void OnExtendedReply(uint32_t id, const ByteString& data) override;

protected:
    // Moves the block into the reply instead of copying it.
    void OnDataTaken(uint32_t id, ByteString& data) override;
    void OnProtocolError(const std::string& text) override;

private:
    template <class Send>
    bool Post(uint8_t type, const ResponseEvent& event, Send&& send);
    template <class PostFn>
    SftpStatus CallSync(int timeoutMs, PostFn&& post, ResponseEvent& event);
    // Hands the reply to its request's event; a reply to a queued request also releases or stops its group.
    void DeliverReply(uint32_t id, uint8_t replyType, std::unique_ptr<Response> reply);
    template <class Frame>
    bool PostQueued(const RequestQueuePtr& queue, uint8_t type, const ResponseEvent& event, Frame&& frame);
    // A reply to a queued request came: sends the next held request of its group, or stops the group.
    void OnQueuedReply(uint32_t id, uint32_t code);
    void StopQueue(RequestQueue& queue, uint32_t code);

    bool m_closed = false;
    std::unordered_map<uint32_t, RequestQueuePtr> m_queuedRequests;   // request id -> its group
    mutable std::recursive_mutex m_requestLock;
    PacketIdMapper m_idMapper;
};

} // namespace SFTP
