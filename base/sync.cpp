// Locks, events and singletons of plib (see sync.h).
#include "base/sync.h"

#include "base/file_utils.h"
#include "base/runtime_folder.h"
#include "platform/last_error.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace plib {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(2): -1 for a wait without end.
int RemainingMs(bool forever, Clock::time_point deadline)
{
    if (forever)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Clock::time_point DeadlineAfter(DWORD milliseconds)
{
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// poll(2) over `fds` until one is readable or the time runs out; EINTR restarts with the time
// that is left. Returns poll's result (0 on time-out, -1 on failure).
int PollReadable(std::vector<pollfd>& fds, DWORD milliseconds)
{
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point() : DeadlineAfter(milliseconds);
    for (;;) {
        for (pollfd& p : fds)
            p.revents = 0;
        const int result = ::poll(fds.data(), fds.size(), RemainingMs(forever, deadline));
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

} // namespace

// ---- CEvent -----------------------------------------------------------------------------------

class CEvent::CEventImpl : public IPrivateImpl {
public:
    CEventImpl() : m_Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_Fd < 0)
            SetLastErrorFromErrno();
    }
    ~CEventImpl() override
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    CEventImpl(const CEventImpl&) = delete;
    CEventImpl& operator=(const CEventImpl&) = delete;

    // The eventfd's write and poll order the setter's work before the waiter's only as far as the
    // kernel goes; this counter makes that order one the language (and ThreadSanitizer) knows of:
    // a set releases it, a wait that found the event set acquires it.
    void Released() { m_Sets.fetch_add(1, std::memory_order_release); }
    void Acquired() const { (void)m_Sets.load(std::memory_order_acquire); }

    int m_Fd;
    std::atomic<std::uint64_t> m_Sets{0};
};

CEvent::CEvent() : m_Impl(std::make_shared<CEventImpl>())
{
}

bool CEvent::Lock()
{
    return Wait(INFINITE);
}

bool CEvent::Unlock()
{
    return Set(true);
}

int CEvent::GetFd() const
{
    return m_Impl ? m_Impl->m_Fd : -1;
}

bool CEvent::Wait(DWORD milliseconds) const
{
    const int fd = GetFd();
    if (fd < 0)
        return false;
    std::vector<pollfd> fds{pollfd{fd, POLLIN, 0}};
    if (PollReadable(fds, milliseconds) <= 0 || (fds[0].revents & POLLIN) == 0)
        return false;
    m_Impl->Acquired();
    return true;
}

bool CEvent::Set(bool state)
{
    const int fd = GetFd();
    if (fd < 0)
        return false;
    if (state) {
        m_Impl->Released();
        // The counter only has to be non-zero; skip the write when it already is.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
            return true;
        const std::uint64_t one = 1;
        return ::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN;
    }
    std::uint64_t value = 0;
    // Non-blocking read: zeroes the counter, or fails with EAGAIN when it already is zero.
    return ::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) || errno == EAGAIN;
}

int WaitForAnyEvent(const std::vector<CEvent>& events, DWORD milliseconds)
{
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (const CEvent& e : events)
        fds.push_back(pollfd{e.GetFd(), POLLIN, 0});   // a negative fd is ignored by poll
    if (PollReadable(fds, milliseconds) <= 0)
        return -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
            events[i].m_Impl->Acquired();
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- CMutex -----------------------------------------------------------------------------------

class CMutex::CMutexImpl : public IPrivateImpl {
public:
    explicit CMutexImpl(int fd) : m_Fd(fd) {}
    ~CMutexImpl() override
    {
        if (m_Fd >= 0)
            ::close(m_Fd);   // also drops a flock still held
    }
    CMutexImpl(const CMutexImpl&) = delete;
    CMutexImpl& operator=(const CMutexImpl&) = delete;

    bool LockTimeout(DWORD milliseconds)
    {
        const DWORD me = GetCurrentThreadId();
        const bool forever = milliseconds == INFINITE;
        const Clock::time_point deadline = forever ? Clock::time_point() : DeadlineAfter(milliseconds);
        std::unique_lock<std::mutex> lock(m_Lock);
        if (m_Owner == me) {
            ++m_Count;
            return true;
        }
        if (forever)
            m_Changed.wait(lock, [&] { return m_Owner == 0; });
        else if (!m_Changed.wait_until(lock, deadline, [&] { return m_Owner == 0; }))
            return false;
        m_Owner = me;
        m_Count = 1;
        if (m_Fd < 0)
            return true;
        lock.unlock();
        // Between processes: flock has no time-out of its own, so poll it.
        for (;;) {
            if (::flock(m_Fd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (!forever && Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SetLastErrorFromErrno();
        lock.lock();
        m_Owner = 0;
        m_Count = 0;
        m_Changed.notify_one();
        return false;
    }

    bool Unlock()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Owner != GetCurrentThreadId() || m_Count == 0)
            return false;
        if (--m_Count == 0) {
            if (m_Fd >= 0)
                ::flock(m_Fd, LOCK_UN);
            m_Owner = 0;
            m_Changed.notify_one();
        }
        return true;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    DWORD m_Owner = 0;
    unsigned m_Count = 0;
    int m_Fd;
};

namespace {

std::string LockFileName(const std::string& name)
{
    std::string safe;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        safe.push_back(plain ? c : '_');
    }
    if (safe.size() > 160)
        safe = safe.substr(0, 140) + "-" + std::to_string(std::hash<std::string>()(name));
    return "corvane-" + safe + ".lock";
}

int OpenLockFile(const std::string& name)
{
    const TString folder = GetRuntimeFolder();
    if (folder.IsEmpty())
        return -1;
    const std::string path = folder.ToAnsi() + LockFileName(name);
    return OpenOwnFileForWriting(TString(path), O_RDWR | O_CREAT, 0600);
}

} // namespace

CMutex::CMutex(const wchar_t* name)
{
    if (!name || !*name) {
        m_Impl = std::make_shared<CMutexImpl>(-1);
        return;
    }
    // One implementation per name within the process, so that two wrappers of one name exclude
    // each other and re-entry by the owning thread works as it does between processes.
    // A child made by fork(2) is another process: it starts a registry (and lock files) of its own.
    static std::mutex registryLock;
    static std::map<std::string, std::weak_ptr<CMutexImpl>>* registry = nullptr;
    static pid_t registryPid = 0;
    const std::string key = TString(name).ToUtf8();
    std::lock_guard<std::mutex> lock(registryLock);
    if (!registry || registryPid != ::getpid()) {
        registry = new std::map<std::string, std::weak_ptr<CMutexImpl>>();
        registryPid = ::getpid();
    }
    std::weak_ptr<CMutexImpl>& slot = (*registry)[key];
    m_Impl = slot.lock();
    if (!m_Impl) {
        m_Impl = std::make_shared<CMutexImpl>(OpenLockFile(key));
        slot = m_Impl;
    }
}

bool CMutex::Unlock()
{
    return m_Impl->Unlock();
}

bool CMutex::LockTimeout(DWORD milliseconds)
{
    return m_Impl->LockTimeout(milliseconds);
}

// ---- CCriticalSection and CDualMutex ----------------------------------------------------------

class CCriticalSection::CCriticalSectionImpl : public IPrivateImpl {
public:
    std::recursive_mutex m_Mutex;
};

CCriticalSection::CCriticalSection() : m_Impl(std::make_shared<CCriticalSectionImpl>())
{
}

bool CCriticalSection::Lock()
{
    m_Impl->m_Mutex.lock();
    return true;
}

bool CCriticalSection::Unlock()
{
    m_Impl->m_Mutex.unlock();
    return true;
}

class CDualMutex::CDualMutexImpl : public IPrivateImpl {
public:
    CCriticalSection m_Section;
};

CDualMutex::CDualMutex() : m_Impl(std::make_shared<CDualMutexImpl>())
{
}

void CDualMutex::Lock() const
{
    m_Impl->m_Section.Lock();
}

void CDualMutex::Unlock() const
{
    m_Impl->m_Section.Unlock();
}

// ---- Singletons -------------------------------------------------------------------------------

CCriticalSection& GetGlobalCriticalSection()
{
    static CCriticalSection* section = new CCriticalSection();
    return *section;
}

std::atomic<int>* GetBusyCursorCount()
{
    return GetProcessSingleton<std::atomic<int>>();
}

} // namespace plib
