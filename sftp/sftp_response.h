// Replies of the SFTP engine and how they travel from the loop thread that parses them to the
// thread that waits for them: reply objects, the shared reply event, and the request-id map.
#pragma once

#include "sftp/sftp_event.h"
#include "sftp/sftp_wire.h"

#include <map>
#include <memory>
#include <mutex>

namespace SFTP {

class Response {
public:
    virtual ~Response() = default;
    virtual int GetType() const { return 0; }
};

class StatusResponse : public Response, public SftpStatus {
public:
    StatusResponse(uint32_t code, ucs2string message, ascstring language)
        : SftpStatus(code, std::move(message), std::move(language)) {}
    int GetType() const override { return SSH_FXP_STATUS; }
};

class HandleResponse : public Response {
public:
    explicit HandleResponse(ByteString h) : handle(std::move(h)) {}
    int GetType() const override { return SSH_FXP_HANDLE; }
    ByteString handle;
};

class DataResponse : public Response {
public:
    explicit DataResponse(ByteString d) : data(std::move(d)) {}
    int GetType() const override { return SSH_FXP_DATA; }
    ByteString data;
};

class NameResponse : public Response {
public:
    int GetType() const override { return SSH_FXP_NAME; }
    std::vector<NameEntryW> entries;
};

class AttrsResponse : public Response {
public:
    AttrsResponse() = default;
    explicit AttrsResponse(const FileAttributes& a) : attrs(a) {}
    int GetType() const override { return SSH_FXP_ATTRS; }

    // An attribute record with nothing present (type unknown), for callers whose reply was
    // not an ATTRS reply. It is shared and read-only: callers that want to change it copy it.
    static const AttrsResponse& Empty();

    FileAttributes attrs;
};

class ReplyResponse : public Response {
public:
    explicit ReplyResponse(ByteString d) : data(std::move(d)) {}
    int GetType() const override { return SSH_FXP_EXTENDED_REPLY; }
    ByteString data;
};

// The reply event of one request. Copies share one state: the event, the reply and the done
// flag. The caller creates it, hands it to a posted call and waits on it; the loop thread
// stores the reply (or a substitute status) and sets the event once.
class ResponseEvent {
public:
    ResponseEvent();
    ResponseEvent(const ResponseEvent& other) = default;
    ResponseEvent& operator=(const ResponseEvent& other) = default;
    virtual ~ResponseEvent() = default;

    // Replaces any reply held, then sets the event.
    void SetResponse(std::unique_ptr<Response> reply) const;

    // Marks the waiting side finished; false when the reply held is a handle (the caller must
    // then close it), true otherwise.
    bool MarkDone() const;
    bool IsDone() const;

    int GetReplyKind() const;

    // The reply held, valid while any copy of the event lives; null until the event is set.
    Response* GetResponse() const;

    // The status held, or null when the reply is not a status.
    const StatusResponse* GetStatus() const { return dynamic_cast<const StatusResponse*>(GetResponse()); }

    const Event& GetEvent() const;
    bool Wait(int timeoutMs) const { return GetEvent().Wait(timeoutMs); }

    uint8_t GetExpectedType() const;
    void SetExpectedType(uint8_t type) const;

    // Runs fn(done) and stores the reply within one hold of the state lock (handle hand-over).
    template <class Fn>
    void SetResponseChecked(std::unique_ptr<Response> reply, Fn&& fn) const {
        std::lock_guard<std::recursive_mutex> lock(m_state->lock);
        fn(m_state->done);
        m_state->reply = std::move(reply);
        m_state->event.Set();
    }

    bool operator==(const ResponseEvent& other) const { return m_state == other.m_state; }

private:
    // The event comes from a small process-wide pool of unset events and goes back to it when
    // the state goes. The state lives as long as any copy, the request-id map's included, so
    // nothing can set an event once it is back in the pool: a reply that arrives after its
    // waiter gave up still finds its own state in the map. An event that some other holder
    // shares (a copy of GetEvent) is not reused.
    struct State {
        State();
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        std::recursive_mutex lock;
        Event event;
        uint8_t expectedType = 0;
        std::unique_ptr<Response> reply;
        bool done = false;
    };
    std::shared_ptr<State> m_state;
};

// The request-id map of one manager.
class PacketIdMapper {
public:
    class Err : public TException {
    public:
        explicit Err(const std::string& text) : TException(AnsiText(text)) {}
    };

    PacketIdMapper() = default;
    virtual ~PacketIdMapper();

    uint32_t GetId(const ResponseEvent& event);
    ResponseEvent GetEvent(uint32_t id);
    void FailAll();

    size_t OutstandingCount() const;
    uint32_t NextId() const;
    void SetNextId(uint32_t id);   // for tests of the wrap-around

private:
    mutable std::recursive_mutex m_lock;
    std::map<uint32_t, ResponseEvent> m_map;
    uint32_t m_nextId = 0;
};

} // namespace SFTP
