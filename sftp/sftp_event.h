// Events of the SFTP library: the SSH library's manual-reset events (eventfd descriptors, see
// sshlib/tolvik.h) behind a small value type, so that one poll(2) can wait on several of them and
// on sockets or pipes at once.
#pragma once

#include "sshlib/tolvik.h"

#include <atomic>
#include <memory>

namespace SFTP {

// A manual-reset event, created unset unless asked otherwise. Copies share the same event (the
// descriptor is closed when the last copy goes). A failing system call throws
// Tolvik::EventException.
//
// Next to the descriptor the copies share a "may be set" flag, so that the frequent tests of an
// event that is not set (an abort or stop event looked at every round, a reset of an event that
// nobody set) cost no system call. Set raises the flag, writes the descriptor and raises the flag
// once more; Reset lowers the flag before it drains the descriptor. The first raise lets a thread
// whose wait saw the descriptor readable find the flag up; the second one covers a Reset that
// lowered the flag in between but drained before the write. So whenever the descriptor is
// readable and no Set or Reset is under way, the flag is up. The descriptor remains the truth:
// waits poll it, and a raised flag is confirmed on it.
class Event {
public:
    explicit Event(bool initiallySet = false) : m_state(std::make_shared<State>(initiallySet)) {}

    void Set() const {
        m_state->maybeSet.store(true, std::memory_order_seq_cst);
        Tolvik::CEventSet<1>(m_state->handle, true);
        m_state->maybeSet.store(true, std::memory_order_seq_cst);
    }
    void Reset() const {
        if (m_state->maybeSet.exchange(false, std::memory_order_seq_cst))
            Tolvik::CEventSet<1>(m_state->handle, false);
    }

    // Test without waiting.
    bool IsSet() const {
        if (!m_state->maybeSet.load(std::memory_order_seq_cst))
            return false;
        bool signalled = false;
        Tolvik::CEventGet<1>(m_state->handle, signalled);
        return signalled;
    }

    // Waits up to timeoutMs (negative: without limit). True when the event is set, false on
    // time-out. Returns as soon as the event is set.
    bool Wait(int timeoutMs) const {
        int result = 1;
        Tolvik::CEventWait<1>(Fd(), timeoutMs < 0 ? Tolvik::INFINITE : uint32_t(timeoutMs), result);
        return result == 0;
    }

    // Waits without limit until first or second is set; 0 or 1, the lower index when both are set.
    static int WaitAny(const Event& first, const Event& second) {
        const Tolvik::HANDLE handles[2] = {first.Fd(), second.Fd()};
        int result = 2;
        Tolvik::CEventWait<1>(handles, result);
        return result;
    }

    // Readable while set, for poll(2). Never read from it or write to it: Set and Reset keep the
    // flag above in step with it.
    int Fd() const { return m_state->handle.Handle(); }

    // How many Event objects share this event (1: this one alone).
    long ShareCount() const { return m_state.use_count(); }

    bool operator==(const Event& other) const { return Fd() == other.Fd(); }

private:
    struct State {
        explicit State(bool initiallySet) : handle(Tolvik::CEventCreate<1>(initiallySet)), maybeSet(initiallySet) {}
        Tolvik::CHandle<1> handle;
        std::atomic<bool> maybeSet;
    };
    std::shared_ptr<State> m_state;
};

} // namespace SFTP
