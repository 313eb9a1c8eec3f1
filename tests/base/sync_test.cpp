// corvane-test: sanitize
#include "base/sync.h"
#include "support/thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds on the steady clock since start. The cast truncates, so the timeout checks
// below use 45 rather than 50 as their lower bound, leaving slack for that and for clock
// granularity.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

// Copying a CEvent gives a second handle to one event. A Set through either handle is seen by Wait
// on the other, and Wait(0) only polls, without clearing the signal. A default-constructed event
// compares unequal to an existing one.
TEST(Event, CopiesShareOneManualResetEvent)
{
    plib::CEvent a;
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a.Wait(0));
    plib::CEvent b = a;
    EXPECT_TRUE(a == b);
    b.Set();
    EXPECT_TRUE(a.Wait(0));
    EXPECT_TRUE(a.Wait(0));   // manual reset: stays set
    a.Reset();
    EXPECT_FALSE(b.Wait(0));
    {
        // c sets the shared event and is then destroyed; the Wait through b below shows that
        // destroying a copy neither closed nor cleared the event.
        plib::CEvent c = a;
        c.Set();
    }
    EXPECT_TRUE(b.Wait(0));   // destroying a copy leaves the event usable
    // Set(false) is expected to clear the event, as Reset does.
    b.Set(false);
    EXPECT_FALSE(b.IsSet());
    EXPECT_FALSE(plib::CEvent() == a);
}

TEST(Event, WaitTimesOutOrWakesWhenSetFromAnotherThread)
{
    plib::CEvent event;
    auto start = Clock::now();
    EXPECT_FALSE(event.Wait(50));
    EXPECT_GE(MsSince(start), 45);

    // The waiter's id is taken on this thread so the setter can hold off until this thread sleeps
    // inside Wait; setting earlier would pass without exercising the wake-up path.
    const pid_t waiter = testsupport::ThisThreadId();
    // The lambda holds its own copy of event, and because copies share one event, its Set wakes
    // the Wait below.
    std::thread setter([event, waiter]() mutable {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the waiter never waited";
        event.Set();
    });
    start = Clock::now();
    EXPECT_TRUE(event.Wait(5000));
    // 5000 ms is only a ceiling; returning in under 2000 ms shows Wait ended on the Set, not on
    // its timeout.
    EXPECT_LT(MsSince(start), 2000);
    setter.join();
    // Through the CSyncObject base, Lock on an event that is still set, as manual reset leaves it,
    // returns without blocking.
    plib::CSyncObject& asSync = event;
    EXPECT_TRUE(asSync.Lock());   // already set: returns at once
}

TEST(Event, ItsFdWaitsInOnePollWithASocket)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    plib::CEvent event;
    // GetFd yields a descriptor that poll reports readable while the event is set, so an event and
    // a socket share one poll call.
    pollfd fds[2] = {{event.GetFd(), POLLIN, 0}, {pair[0], POLLIN, 0}};

    // A timeout of 0 only checks; with no Set and no data, 0 descriptors are ready.
    EXPECT_EQ(poll(fds, 2, 0), 0);
    event.Set();
    ASSERT_EQ(poll(fds, 2, 0), 1);
    EXPECT_TRUE(fds[0].revents & POLLIN);
    // After Reset the event's fd must stop reporting POLLIN, so when the byte arrives only fds[1]
    // is ready.
    event.Reset();
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ASSERT_EQ(poll(fds, 2, 1000), 1);
    EXPECT_FALSE(fds[0].revents & POLLIN);
    EXPECT_TRUE(fds[1].revents & POLLIN);
    close(pair[0]);
    close(pair[1]);
}

TEST(Event, WaitForAnyReportsTheSetEvent)
{
    // Three default-constructed events; setting events[2] must not set the others, so each is a
    // separate event.
    std::vector<plib::CEvent> events(3);
    // -1 means the 20 ms passed with no event set.
    EXPECT_EQ(plib::WaitForAnyEvent(events, 20), -1);
    events[2].Set();
    EXPECT_EQ(plib::WaitForAnyEvent(events, 0), 2);
    events[1].Set();
    // Events 1 and 2 are both set and the expected 1 shows the lowest set index is reported; as
    // one is set, INFINITE returns at once.
    EXPECT_EQ(plib::WaitForAnyEvent(events, INFINITE), 1);
}

// A read lock held by one thread blocks a read lock in another thread until the first is released.
TEST(DualMutex, ReadLockOfOneThreadBlocksAnotherThread)
{
    plib::CDualMutex mutex;
    std::atomic<bool> secondHasLock{false};
    std::thread second;
    {
        plib::CReadLocalLock first(mutex);
        second = std::thread([&] {
            plib::CReadLocalLock lock(mutex);
            secondHasLock = true;
        });
        // 50 ms gives the second thread time to try; a false flag then shows it is blocked, not
        // just late.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(secondHasLock.load());
    }
    second.join();
    EXPECT_TRUE(secondHasLock.load());
}

// On one thread, write, read through copy, then write again must not deadlock; reaching the flag
// shows all three locks were taken.
TEST(DualMutex, WriteThenReadOnOneThreadDoesNotBlock)
{
    plib::CDualMutex mutex;
    plib::CDualMutex copy = mutex;
    bool reached = false;
    {
        plib::CWriteLocalLock write(mutex);
        plib::CReadLocalLock read(copy);
        plib::CWriteLocalLock again(mutex);
        reached = true;
    }
    EXPECT_TRUE(reached);
}

TEST(Mutex, LockTimeoutOfZeroFailsAtOnceWhileAnotherThreadOwnsIt)
{
    plib::CMutex mutex;
    plib::CEvent owned;
    plib::CEvent release;
    std::thread owner([&] {
        ASSERT_TRUE(mutex.Lock());
        owned.Set();
        release.Wait(INFINITE);
        mutex.Unlock();
    });
    // Waiting on owned makes sure the other thread holds the mutex before any timeout is measured.
    ASSERT_TRUE(owned.Wait(5000));
    auto start = Clock::now();
    EXPECT_FALSE(mutex.LockTimeout(0));
    EXPECT_LT(MsSince(start), 100);
    // Unlock from a thread that does not own the mutex returns false and leaves the owner's hold
    // in place.
    EXPECT_FALSE(mutex.Unlock());   // not the owner
    start = Clock::now();
    EXPECT_FALSE(mutex.LockTimeout(50));
    EXPECT_GE(MsSince(start), 45);
    release.Set();
    // After release the owner unlocks, so this lock succeeds well within 5000 ms.
    EXPECT_TRUE(mutex.LockTimeout(5000));
    // Re-entry succeeds even with timeout 0, and each lock needs its own Unlock, hence the two
    // below.
    EXPECT_TRUE(mutex.LockTimeout(0));   // re-entrant
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.Unlock());
    owner.join();
}

class NamedMutex : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces XXXXXX in place, so pattern then holds the created folder's path.
        char pattern[] = "/tmp/corvane-mutex-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Folder = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Whether the variable existed decides between restoring it and unsetting it in TearDown.
        m_HadOld = old != nullptr;
        if (old)
            m_Old = old;
        setenv("XDG_RUNTIME_DIR", m_Folder.c_str(), 1);
        m_Name = L"NamedMutexTest-" + std::to_wstring(getpid());
    }
    void TearDown() override
    {
        if (m_HadOld)
            setenv("XDG_RUNTIME_DIR", m_Old.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::system(("rm -rf '" + m_Folder + "'").c_str());
    }
    std::string m_Folder;
    std::string m_Old;
    bool m_HadOld = false;
    std::wstring m_Name;
};

TEST_F(NamedMutex, ExcludesAnotherProcess)
{
    plib::CMutex mutex(m_Name.c_str());
    ASSERT_TRUE(mutex.LockTimeout(1000));

    // A child process (with its own copy of everything) must not get the same name.
    const pid_t child = fork();
    // In the child, exit status 0 means the lock was refused and 1 that it was granted. _exit
    // skips the exit handlers and test teardown copied from the parent.
    if (child == 0) {
        plib::CMutex other(m_Name.c_str());
        const bool gotIt = other.LockTimeout(100);
        _exit(gotIt ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got a mutex that this process owns";
    ASSERT_TRUE(mutex.Unlock());

    const pid_t second = fork();
    // Here the meaning is inverted: exit 0 means the released mutex was taken within 1000 ms.
    if (second == 0) {
        plib::CMutex other(m_Name.c_str());
        const bool gotIt = other.LockTimeout(1000);
        _exit(gotIt ? 0 : 1);
    }
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not get a released mutex";
}

// Two CMutex objects with one name act as one mutex: the owning thread re-enters through the
// second, while a new object on another thread times out after 30 ms.
TEST_F(NamedMutex, OneNameIsOneMutexWithinTheProcess)
{
    plib::CMutex first(m_Name.c_str());
    plib::CMutex second(m_Name.c_str());
    ASSERT_TRUE(first.Lock());
    EXPECT_TRUE(second.LockTimeout(0));   // same thread: re-entry
    EXPECT_TRUE(second.Unlock());
    bool otherThreadGotIt = true;
    // The thread is joined at once, so the flag is written before it is read.
    std::thread([&] { otherThreadGotIt = plib::CMutex(m_Name.c_str()).LockTimeout(30); }).join();
    EXPECT_FALSE(otherThreadGotIt);
    EXPECT_TRUE(first.Unlock());
}

// Four threads take the section twice, nested, 2000 times each. Lost increments would show a
// failure of exclusion, and a deadlock on the inner lock a failure of re-entry; 4 × 2000 = 8000.
TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    plib::CCriticalSection section;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                plib::CScopedLock outer(section);
                plib::CScopedLock inner(section);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(GuardedPtr, HoldsSharedAndWeakPointers)
{
    plib::CGuardedPtr<std::shared_ptr<int>> shared;
    EXPECT_EQ(shared.Get(), nullptr);
    auto value = std::make_shared<int>(5);
    shared.Set(value);
    EXPECT_EQ(*shared.Get(), 5);
    // Two owners: value and the copy held in shared; Reset drops the count back to 1.
    EXPECT_EQ(value.use_count(), 2);
    shared.Reset();
    EXPECT_EQ(value.use_count(), 1);

    plib::CGuardedPtr<std::weak_ptr<int>> weak;
    weak.Set(value);
    // The weak holder's Lock yields null once value, the last owner, is reset.
    EXPECT_EQ(*weak.Lock(), 5);
    value.reset();
    EXPECT_EQ(weak.Lock(), nullptr);
}

namespace {
// Its destructor calls Get on the slot that held it, so it re-enters slot while being released.
struct SelfReplacing {
    plib::CGuardedPtr<std::shared_ptr<SelfReplacing>>* slot = nullptr;
    ~SelfReplacing()
    {
        if (slot)
            slot->Get();   // would deadlock if released under a non-re-entrant lock
    }
};
// Tag that makes GetProcessSingleton return an instance separate from the untagged one of the same
// type.
struct SingletonTag {};
} // namespace

TEST(GuardedPtr, ReleasesTheOldPointerOutsideItsLock)
{
    plib::CGuardedPtr<std::shared_ptr<SelfReplacing>> slot;
    auto object = std::make_shared<SelfReplacing>();
    object->slot = &slot;
    slot.Set(object);
    // slot is now the only owner, so slot.Reset runs SelfReplacing's destructor, whose Get must
    // not block for the test to finish.
    object.reset();
    std::thread([&] { slot.Reset(); }).join();
    EXPECT_EQ(slot.Get(), nullptr);
}

TEST(Singleton, IsCreatedOnceAcrossThreads)
{
    std::vector<std::thread> threads;
    std::vector<std::vector<int>*> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { seen[t] = plib::GetProcessSingleton<std::vector<int>, SingletonTag>(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_NE(static_cast<void*>(plib::GetProcessSingleton<std::vector<int>>()), static_cast<void*>(seen[0]));
    EXPECT_EQ(&plib::GetGlobalCriticalSection(), &plib::GetGlobalCriticalSection());
    EXPECT_EQ(plib::GetBusyCursorCount(), plib::GetBusyCursorCount());
    // The busy-cursor count is an atomic that starts at zero.
    EXPECT_EQ(plib::GetBusyCursorCount()->load(), 0);
}
