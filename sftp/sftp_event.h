// Events of the SFTP library: manual-reset events backed by an eventfd, so that one poll(2)
// can wait on several of them and on sockets or pipes at once.
#pragma once

#include <cstdint>
#include <memory>

namespace SFTP {

// A manual-reset event, created unset unless asked otherwise. Copies share the same event
// (the descriptor is closed when the last copy goes). Every operation is thread-safe.
// Set and Reset never fail once the event exists; creation failure throws std::system_error.
class Event {
public:
    explicit Event(bool initiallySet = false);

    void Set() const;
    void Reset() const;
    bool IsSet() const;                      // test without waiting

    // Waits up to timeoutMs (negative: without limit). True when the event is set, false
    // on time-out. Never sleeps past the moment the event is set.
    bool Wait(int timeoutMs) const;

    // Waits without limit until first or second is set; returns 0 or 1, the lower index
    // when both are set.
    static int WaitAny(const Event& first, const Event& second);

    int Fd() const;                          // readable while set, for poll(2)

    bool operator==(const Event& other) const { return m_state == other.m_state; }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace SFTP
