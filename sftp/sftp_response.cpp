// Reply objects, reply events and the request-id map.
#include "sftp/sftp_response.h"

#include <vector>

namespace SFTP {

// Keeps one read-only empty attribute reply, a process-wide pool of unset events, the shared state
// behind each reply event, and the map from request id to reply event. A ResponseEvent's state
// takes an event from the pool when it is made and gives it back when the last copy goes. The loop
// thread stores a reply under the state lock and then sets the event. The id map hands out ids
// from a rolling counter, returns each event once by its id, and fails whatever is still
// outstanding with a connection-lost status.
const AttrsResponse& AttrsResponse::Empty() {
    static const AttrsResponse empty;
    return empty;
}

namespace {

// Unset events ready for the next request. Made once and never destroyed, so that states that go
// late in the life of the process (at exit) still find it.
class EventPool {
public:
    static EventPool& Get() {
        static EventPool* pool = new EventPool;
        return *pool;
    }

    Event Take() {
        {
            // The lock covers only the vector; when the pool is empty, a fresh event is made
            // outside it.
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_free.empty()) {
                Event event = std::move(m_free.back());
                m_free.pop_back();
                return event;
            }
        }
        return Event();
    }

    // Keeps the event for reuse when nothing else shares it; it is reset first.
    void GiveBack(Event& event) {
        // An event that is also held elsewhere is left to those holders and not pooled, so a later
        // request cannot set an event that an old holder still watches.
        if (event.ShareCount() != 1)
            return;
        try {
            event.Reset();
        } catch (...) {
            return;   // a descriptor that cannot be reset is simply closed
        }
        std::lock_guard<std::mutex> lock(m_lock);
        // At most 64 events are kept; past that, the reset event is simply destroyed along with
        // this state.
        if (m_free.size() < kMaxFree)
            m_free.push_back(std::move(event));
    }

private:
    static constexpr size_t kMaxFree = 64;
    std::mutex m_lock;
    std::vector<Event> m_free;
};

} // namespace

ResponseEvent::State::State() : event(EventPool::Get().Take()) {}

ResponseEvent::State::~State() { EventPool::Get().GiveBack(event); }

ResponseEvent::ResponseEvent() : m_state(std::make_shared<State>()) {}

void ResponseEvent::SetResponse(std::unique_ptr<Response> reply) const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    m_state->reply = std::move(reply);
    m_state->event.Set();
}

bool ResponseEvent::MarkDone() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    m_state->done = true;
    return !(m_state->reply && m_state->reply->GetType() == SSH_FXP_HANDLE);
}

bool ResponseEvent::IsDone() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    return m_state->done;
}

int ResponseEvent::GetReplyKind() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    return m_state->reply ? m_state->reply->GetType() : 0;
}

Response* ResponseEvent::GetResponse() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    return m_state->reply.get();
}

const Event& ResponseEvent::GetEvent() const { return m_state->event; }

uint8_t ResponseEvent::GetExpectedType() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    return m_state->expectedType;
}

void ResponseEvent::SetExpectedType(uint8_t type) const {
    std::lock_guard<std::recursive_mutex> lock(m_state->lock);
    m_state->expectedType = type;
}

PacketIdMapper::~PacketIdMapper() { FailAll(); }

uint32_t PacketIdMapper::GetId(const ResponseEvent& event) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Probes upward from the next id, skipping ids still outstanding; uint32 arithmetic wraps
    // 0xFFFFFFFF to 0. Example: next id 5 with 5 and 6 outstanding returns 7 and leaves the next
    // id at 8.
    uint32_t candidate = m_nextId;
    uint64_t steps = 0;
    while (m_map.count(candidate)) {
        // The step bound ends the probe once every id value has been tried.
        if (++steps >= 0xFFFFFFFFull)
            throw Err("PacketIdMapper::GetId() failed: Unable to find unassigned packet ID.");
        ++candidate;
    }
    if (!m_map.emplace(candidate, event).second)
        throw Err("PacketIdMapper::GetId() failed: Unable to insert new packet ID.");
    m_nextId = candidate + 1;
    return candidate;
}

ResponseEvent PacketIdMapper::GetEvent(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_map.find(id);
    if (it == m_map.end())
        throw Err("PacketIdMapper::GetEvent() failed: Invalid packet ID supplied.");
    // The entry is erased, so a second reply with the same id throws Err instead of setting the
    // event again.
    ResponseEvent event = it->second;
    m_map.erase(it);
    return event;
}

void PacketIdMapper::FailAll() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Every waiter still in the map gets SSH_FX_CONNECTION_LOST before the map is emptied; the
    // destructor runs this too.
    for (auto& entry : m_map)
        entry.second.SetResponse(std::make_unique<StatusResponse>(SSH_FX_CONNECTION_LOST, ucs2string(), ascstring()));
    m_map.clear();
}

size_t PacketIdMapper::OutstandingCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_map.size();
}

uint32_t PacketIdMapper::NextId() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_nextId;
}

void PacketIdMapper::SetNextId(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_nextId = id;
}

} // namespace SFTP
