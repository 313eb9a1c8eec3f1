// Short-lived worker threads of the SSH library, each owned by a reference-counted ThreadObject, and
// the one job that runs on them: ResolveHostName, which resolves a host name to IPv4 addresses so that
// the connecting socket never blocks. The caller starts a job, waits on its done event (an eventfd,
// readable once the work is done) among its other wait objects, and reads the results afterwards.
//
// The object is deleted by whichever of the caller and the thread drops the last reference, so a caller
// may drop a job whose thread still runs (an abandoned connection): the thread deletes it when done.
// Threads are detached, never joined and never killed; the done event is the only completion signal.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/tolvik.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ThreadObject
{
public:
    // Creates the done event (not signalled). Throws ThreadErr "ThreadObject: CreateEvent() failed - "
    // + the system error's text when it cannot.
    ThreadObject();
    ThreadObject(const ThreadObject&) = delete;
    ThreadObject& operator=(const ThreadObject&) = delete;

    void AddRef() { m_refCount.fetch_add(1); }
    // Deletes the object when this was the last reference.
    void Release()
    {
        if (m_refCount.fetch_sub(1) == 1)
            delete this;
    }

    // Starts the work on a new thread; only through the most-derived class (see ThreadFinal).
    virtual void Start() = 0;

    // The done event: readable (signalled) once Run and AfterRun have finished; never reset.
    Tolvik::HANDLE DoneEvent() const { return m_done.Handle(); }
    bool IsRunning() const { return m_running.load(); }
    // Throws ThreadErr methodName + ": thread is running" while the thread runs.
    void CheckNotRunning(const char* methodName) const;

protected:
    virtual ~ThreadObject() = default;
    // On the caller's thread before the thread starts.
    virtual void BeforeStart() {}
    // The work, on the new thread. Exceptions that escape are caught and dropped.
    virtual void Run() = 0;
    // On the new thread after Run.
    virtual void AfterRun() {}

    // Throws ThreadErr "StartThreadImpl(): the thread is already running" for a running job, or
    // "StartThreadImpl: _beginthreadex() failed with error code " + errno when no thread can be made.
    void StartThreadImpl();

private:
    static void ThreadProc(ThreadObject* self);

    std::atomic<int> m_refCount{0};
    std::atomic<bool> m_running{false};
    Tolvik::CEventCreate<0> m_done{false};
};

// Makes Start available only once construction of the most-derived class is complete.
template <class T>
class ThreadFinal final : public T
{
public:
    using T::T;
    void Start() override { this->StartThreadImpl(); }
};

// Resolves a host name to its IPv4 addresses (getaddrinfo, which is thread-safe). Results are read
// only before the start or after the done event; each accessor throws ThreadErr
// "ResolveHostName::<Name>(): thread is running" otherwise.
class ResolveHostName : public ThreadObject
{
public:
    void SetHost(const std::string& hostName);
    bool Succeeded() const;
    // A Winsock-vocabulary code (11001 for an unknown host) or E_FAIL (0x80004005); 0 before a run.
    int GetErrorCode() const;
    // For example "gethostbyname() failed: Windows error 11001: No such host is known."
    const std::string& GetErrorDesc() const;
    // The addresses in network byte order (as the four bytes of the address in memory), in the
    // resolver's order.
    const std::vector<uint32_t>& GetAddresses() const;

protected:
    void Run() override;

private:
    std::string m_hostName;
    bool m_succeeded = false;
    int m_errorCode = 0;
    std::string m_errorDesc;
    std::vector<uint32_t> m_addresses;
};

// A reference-counted pointer to a resolver job.
class ResolverJobPtr
{
public:
    ResolverJobPtr() = default;
    ResolverJobPtr(const ResolverJobPtr&) = delete;
    ResolverJobPtr& operator=(const ResolverJobPtr&) = delete;
    ~ResolverJobPtr() { Reset(nullptr); }

    ThreadFinal<ResolveHostName>* Get() const { return m_job; }
    ThreadFinal<ResolveHostName>* operator->() const { return m_job; }
    explicit operator bool() const { return m_job != nullptr; }
    // Takes a reference on job (may be null) and releases the previous one.
    void Reset(ThreadFinal<ResolveHostName>* job);

private:
    ThreadFinal<ResolveHostName>* m_job = nullptr;
};

// Makes a new job for the pointer (one reference held by the pointer), releasing the job it held.
// The caller then calls SetHost and Start.
void CreateResolverThread(ResolverJobPtr& job);

// A scoped guard for a mutex, released on destruction when held.
class CritSectLock
{
public:
    explicit CritSectLock(std::mutex& m) : m_mutex(&m) { m_mutex->lock(); m_held = true; }
    CritSectLock(const CritSectLock&) = delete;
    CritSectLock& operator=(const CritSectLock&) = delete;
    ~CritSectLock() { Unlock(); }
    void Unlock()
    {
        if (m_held) {
            m_held = false;
            m_mutex->unlock();
        }
    }

private:
    std::mutex* m_mutex;
    bool m_held = false;
};
