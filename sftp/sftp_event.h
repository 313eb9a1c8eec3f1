// Events of the SFTP library: the SSH library's manual-reset events (eventfd descriptors, see
// sshlib/tolvik.h) behind a small value type, so that one poll(2) can wait on several of them and
// on sockets or pipes at once.
#pragma once

#include "sshlib/tolvik.h"

namespace SFTP {

// A manual-reset event, created unset unless asked otherwise. Copies share the same event (the
// descriptor is closed when the last copy goes). A failing system call throws
// Tolvik::EventException.
class Event {
public:
    explicit Event(bool initiallySet = false) : m_handle(Tolvik::CEventCreate<1>(initiallySet)) {}

    void Set() const { Tolvik::CEventSet<1>(m_handle, true); }
    void Reset() const { Tolvik::CEventSet<1>(m_handle, false); }

    // Test without waiting.
    bool IsSet() const {
        bool signalled = false;
        Tolvik::CEventGet<1>(m_handle, signalled);
        return signalled;
    }

    // Waits up to timeoutMs (negative: without limit). True when the event is set, false on
    // time-out. Returns as soon as the event is set.
    bool Wait(int timeoutMs) const {
        int result = 1;
        Tolvik::CEventWait<1>(m_handle.Handle(), timeoutMs < 0 ? Tolvik::INFINITE : uint32_t(timeoutMs), result);
        return result == 0;
    }

    // Waits without limit until first or second is set; 0 or 1, the lower index when both are set.
    static int WaitAny(const Event& first, const Event& second) {
        const Tolvik::HANDLE handles[2] = {first.Fd(), second.Fd()};
        int result = 2;
        Tolvik::CEventWait<1>(handles, result);
        return result;
    }

    // Readable while set, for poll(2).
    int Fd() const { return m_handle.Handle(); }

    bool operator==(const Event& other) const { return Fd() == other.Fd(); }

private:
    Tolvik::CHandle<1> m_handle;
};

} // namespace SFTP
