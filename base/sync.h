// Locks, events and process-wide singletons of plib.
//
// Every wrapper shares a counted implementation: copying a CEvent, CMutex, CCriticalSection or
// CDualMutex gives a second handle on the same object, which lives until its last wrapper goes.
//
//   CEvent           manual-reset event backed by an eventfd. GetFd() is readable exactly while the
//                    event is set, so one poll(2) can wait on events and sockets together.
//   CMutex           recursive mutex owned by a thread. With a name it also excludes other
//                    processes: a flock(2) on a file in the runtime folder (see CMutex).
//   CCriticalSection recursive in-process lock.
//   CDualMutex       the lock of a shared structure; CReadLocalLock and CWriteLocalLock take it
//                    for one block. Read and write take the same re-entrant lock: readers exclude
//                    each other too, and a thread holding either may take the other.
//   CGuardedPtr<P>   a std::shared_ptr or std::weak_ptr slot with its own lock.
//
// Waits take milliseconds; INFINITE waits forever. No lock here ever throws.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace plib {

// Base of every counted implementation object.
class IPrivateImpl {
public:
    virtual ~IPrivateImpl() = default;
};

// A shared counted pointer to an implementation object; copies share it, the last one deletes it.
using CPrivateImplPtr = std::shared_ptr<IPrivateImpl>;

class CSyncObject {
public:
    virtual ~CSyncObject() = default;
    // Acquires (waits without time-out); false when the object is unusable.
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
};

// ---- Event ------------------------------------------------------------------------------------

class CEvent : public CSyncObject {
public:
    // A new manual-reset event, not set. When no eventfd can be created the wrapper is unusable:
    // IsValid() is false, Wait returns false and Set does nothing.
    CEvent();

    // Waits without time-out; true once the event is set.
    bool Lock() override;
    // Sets the event.
    bool Unlock() override;

    // True when the event is (or becomes) set within `milliseconds`; 0 tests without waiting.
    bool Wait(DWORD milliseconds) const;
    // Sets (true) or resets (false) the event. Waiters stay woken until Reset: manual reset.
    // What the setting thread did before Set happens before what a thread does after its wait
    // found the event set (Wait, Lock, WaitForAnyEvent).
    bool Set(bool state = true);
    bool Reset() { return Set(false); }
    bool IsSet() const { return Wait(0); }

    // The eventfd: readable (POLLIN) exactly while the event is set. Never read from it or close
    // it; it belongs to the event. -1 when the event is unusable.
    int GetFd() const;
    bool IsValid() const { return GetFd() >= 0; }

    // True when both wrappers share one event.
    bool operator==(const CEvent& other) const { return m_Impl == other.m_Impl; }

private:
    friend int WaitForAnyEvent(const std::vector<CEvent>& events, DWORD milliseconds);
    class CEventImpl;
    std::shared_ptr<CEventImpl> m_Impl;
};

// Waits until one of the events is set: its index, or -1 on time-out (or when the list is empty
// and the time-out has passed). With several set, the lowest index wins.
int WaitForAnyEvent(const std::vector<CEvent>& events, DWORD milliseconds);

// ---- Mutexes ----------------------------------------------------------------------------------

class CMutex : public CSyncObject {
public:
    // An unnamed mutex (name null or empty) excludes threads of this process. A named mutex is one
    // object per name within the process and, between processes, a flock(2) on the file
    // "corvane-<name>.lock" (characters other than letters, digits, '.', '-' and '_' become '_')
    // in the per-user runtime folder (base/runtime_folder.h). A process that dies releases its
    // flock; the next owner simply gets it. When there is no usable runtime folder or the lock
    // file cannot be opened, the mutex still excludes this process's threads (not other processes).
    explicit CMutex(const wchar_t* name = nullptr);

    bool Lock() override { return LockTimeout(INFINITE); }
    // Releases one level of ownership; false when the calling thread does not own it.
    bool Unlock() override;
    // True when the calling thread owns the mutex within the time-out (re-entrant: an owner
    // gets it again at once and must unlock as often).
    bool LockTimeout(DWORD milliseconds);

private:
    class CMutexImpl;
    std::shared_ptr<CMutexImpl> m_Impl;
};

class CCriticalSection : public CSyncObject {
public:
    CCriticalSection();
    bool Lock() override;
    bool Unlock() override;

private:
    class CCriticalSectionImpl;
    std::shared_ptr<CCriticalSectionImpl> m_Impl;
};

// Takes any CSyncObject for the extent of a block.
class CScopedLock {
public:
    explicit CScopedLock(CSyncObject& object) : m_Object(object), m_Locked(object.Lock()) {}
    ~CScopedLock()
    {
        if (m_Locked)
            m_Object.Unlock();
    }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CSyncObject& m_Object;
    bool m_Locked;
};

// ---- Dual mutex -------------------------------------------------------------------------------

class CDualMutex {
public:
    CDualMutex();
    // Copies share the lock.
    void Lock() const;
    void Unlock() const;

private:
    class CDualMutexImpl;
    std::shared_ptr<CDualMutexImpl> m_Impl;
};

class CReadLocalLock {
public:
    explicit CReadLocalLock(const CDualMutex& mutex) : m_Mutex(&mutex) { m_Mutex->Lock(); }
    ~CReadLocalLock() { m_Mutex->Unlock(); }
    CReadLocalLock(const CReadLocalLock&) = delete;
    CReadLocalLock& operator=(const CReadLocalLock&) = delete;

private:
    const CDualMutex* m_Mutex;
};

class CWriteLocalLock {
public:
    explicit CWriteLocalLock(const CDualMutex& mutex) : m_Mutex(&mutex) { m_Mutex->Lock(); }
    ~CWriteLocalLock() { m_Mutex->Unlock(); }
    CWriteLocalLock(const CWriteLocalLock&) = delete;
    CWriteLocalLock& operator=(const CWriteLocalLock&) = delete;

private:
    const CDualMutex* m_Mutex;
};

// ---- Guarded pointer --------------------------------------------------------------------------

// Ptr is a std::shared_ptr<T> or a std::weak_ptr<T>. Get copies it out under the read lock, Set
// replaces it under the write lock; the old pointer is released after the lock is dropped, so a
// destructor that it runs may use the slot again.
template <class Ptr>
class CGuardedPtr {
public:
    CGuardedPtr() = default;
    explicit CGuardedPtr(Ptr ptr) : m_Ptr(std::move(ptr)) {}
    CGuardedPtr(const CGuardedPtr&) = delete;
    CGuardedPtr& operator=(const CGuardedPtr&) = delete;

    Ptr Get() const
    {
        CReadLocalLock lock(m_Mutex);
        return m_Ptr;
    }

    void Set(Ptr ptr)
    {
        {
            CWriteLocalLock lock(m_Mutex);
            m_Ptr.swap(ptr);
        }
        // `ptr` now holds the old value and is released here, outside the lock.
    }

    void Reset() { Set(Ptr()); }

    // For a shared slot: keeps `ptr` when the slot is empty and returns what the slot holds then, so
    // that of two threads that make an object for an empty slot at once, both go on with the same.
    // A pointer that was not kept is released by the caller, outside the lock.
    Ptr SetIfEmpty(const Ptr& ptr)
    {
        CWriteLocalLock lock(m_Mutex);
        if (!m_Ptr)
            m_Ptr = ptr;
        return m_Ptr;
    }

    // For a weak slot: the object, or empty when it is gone.
    auto Lock() const
    {
        if constexpr (requires(const Ptr& p) { p.lock(); })
            return Get().lock();
        else
            return Get();
    }

private:
    CDualMutex m_Mutex;
    Ptr m_Ptr;
};

// ---- Process-wide singletons ------------------------------------------------------------------

// The critical section under which every lazily created singleton is published. Created on the
// first call and never destroyed.
//
// It is the innermost lock of the process: while it is held, nothing runs but the reading or the
// storing of a pointer. No constructor, no other lock, no once-initialisation and no library code
// runs inside it, so a thread that holds any other lock, or that is inside a once-initialisation
// (the TLS library's, a function-local static's), may always take it, and no holder of it ever
// waits for another thread.
CCriticalSection& GetGlobalCriticalSection();

// The singleton pattern: the first call creates the object with `new`, outside every lock, and
// publishes it under the global critical section; every call returns the published pointer (null
// while allocations fail). Two threads that make it at the same first moment each construct one,
// and the one that publishes second deletes its own: T's constructor and destructor therefore
// touch nothing but the object itself. The published object is never deleted. Tag distinguishes
// two singletons of one type.
template <class T, class Tag = T>
T* GetProcessSingleton()
{
    static std::atomic<T*> published{nullptr};
    if (T* object = published.load(std::memory_order_acquire))
        return object;
    T* made = new (std::nothrow) T();
    T* object = nullptr;
    {
        CScopedLock lock(GetGlobalCriticalSection());
        object = published.load(std::memory_order_acquire);
        if (!object) {
            object = made;
            published.store(made, std::memory_order_release);
        }
    }
    if (object != made)
        delete made;
    return object;
}

// The busy-cursor nesting counter (0 at start). The UI's busy-cursor scope increments it and
// shows the wait cursor; when its decrement reaches 0 it shows the arrow again.
std::atomic<int>* GetBusyCursorCount();

} // namespace plib
