// The wait-object set of the SSH library: what a connection's loop waits on in one poll(2). Crypto++
// declares WaitObjectContainer and CallStack (its Waitable interface takes them) but no longer carries
// them; these are ours, with the contract the library's objects and its loop rely on:
//
//  - Each Waitable adds what it waits for through GetWaitObjects(container, callStack): descriptors
//    to read (sockets, fd-backed events such as Tolvik events and the resolver's done event),
//    descriptors to write (a socket with unsent bytes, a connect in progress), "no wait" when it can
//    make progress at once, or a scheduled time-out.
//  - The owner then calls Wait(ms) once: it returns as soon as any descriptor is ready (readable,
//    writable, error or hang-up), at once when "no wait" was set, when the earliest scheduled event
//    falls due, or after ms milliseconds. All times run on the steady clock. Wait never busy-waits.
//  - The owner empties the set (Clear) before the next round.
//
// The set is used by one thread. CallStack labels name who added what, for diagnostics only.
#pragma once

#include <cryptopp/cryptlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace CryptoPP {

// A chain of labels that says which object asked for a wait and through whom.
class CallStack
{
public:
    CallStack(const char* info, const CallStack* previous) : m_info(info), m_prev(previous) {}
    virtual ~CallStack() = default;
    const CallStack* Prev() const { return m_prev; }
    // This label and those before it, innermost first, joined by " <- ".
    virtual std::string FormatOne() const { return m_info ? m_info : ""; }
    std::string Format() const;

protected:
    const char* m_info;
    const CallStack* m_prev;
};

// A label with a number (for example a channel's index).
class CallStackWithNr : public CallStack
{
public:
    CallStackWithNr(const char* info, word32 nr, const CallStack* previous) : CallStack(info, previous), m_nr(nr) {}
    std::string FormatOne() const override;

private:
    word32 m_nr;
};

// A label with a second text.
class CallStackWithStr : public CallStack
{
public:
    CallStackWithStr(const char* info, const char* z, const CallStack* previous) : CallStack(info, previous), m_z(z) {}
    std::string FormatOne() const override;

private:
    const char* m_z;
};

class WaitObjectContainer
{
public:
    // A failed poll(2). what(): "WaitObjectContainer: " + text.
    class Err : public Exception
    {
    public:
        explicit Err(const std::string& s) : Exception(IO_ERROR, "WaitObjectContainer: " + s) {}
    };

    // The wait that ended most recently.
    enum WaitResult { NONE = 0, READY, NO_WAIT, SCHEDULED, TIMED_OUT };

    // Highest number of descriptors one set takes (the loops' limit on wait objects).
    static constexpr unsigned kMaxWaitObjects = 64;

    WaitObjectContainer() = default;

    void Clear();
    // Waits for fd to become readable (also: error or hang-up). An fd-backed event is added this way.
    void AddReadFd(int fd, const CallStack& callStack);
    // Waits for fd to become writable (also: error or hang-up).
    void AddWriteFd(int fd, const CallStack& callStack);
    // Same as AddReadFd: an event descriptor is signalled when readable.
    void AddHandle(int eventFd, const CallStack& callStack) { AddReadFd(eventFd, callStack); }
    // The next Wait returns at once.
    void SetNoWait(const CallStack& callStack);
    // The next Wait returns at the latest after milliseconds (the earliest of all scheduled events).
    void ScheduleEvent(double milliseconds, const CallStack& callStack);

    // Waits as described above; milliseconds INFINITE_TIME (or above INT_MAX) means no limit of its own.
    // True when a descriptor is ready, "no wait" was set or a scheduled event fell due; false on time-out.
    // Throws Err when poll fails (an invalid descriptor counts as ready, so its owner meets the error).
    bool Wait(unsigned long milliseconds);

    // After Wait: whether fd was reported ready, and the kind of the last result.
    bool IsReady(int fd) const;
    WaitResult LastResult() const { return m_lastResult; }
    // The label of the "no wait" request or the earliest scheduled event, when one decided the wait.
    const std::string& LastReason() const { return m_lastReason; }
    // How many descriptors the set holds (an fd added for reading and writing counts once).
    size_t DescriptorCount() const { return m_fds.size(); }
    bool NoWait() const { return m_noWait; }

private:
    struct Entry {
        int fd;
        short events;
        short revents;
    };
    Entry& EntryFor(int fd);

    std::vector<Entry> m_fds;
    bool m_noWait = false;
    std::string m_noWaitLabel;
    bool m_scheduled = false;
    std::chrono::steady_clock::time_point m_firstEvent;
    std::string m_eventLabel;
    WaitResult m_lastResult = NONE;
    std::string m_lastReason;
};

}  // namespace CryptoPP
