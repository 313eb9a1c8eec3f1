// corvane-test: serial sanitize tsan
#include "base/report_hook.h"
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects the problem reports while a test runs.
class ReportCollector {
public:
    ReportCollector() { m_Previous = plib::SetProblemReportHook(&ReportCollector::Hook); }
    ~ReportCollector() { plib::SetProblemReportHook(m_Previous); }

    static std::vector<std::pair<int, plib::TString>> Take()
    {
        std::lock_guard<std::mutex> lock(s_Lock);
        return std::move(s_Reports);
    }

private:
    static void Hook(int level, const plib::TString& text)
    {
        std::lock_guard<std::mutex> lock(s_Lock);
        s_Reports.emplace_back(level, text);
    }
    plib::ProblemReportHook m_Previous;
    static inline std::mutex s_Lock;
    static inline std::vector<std::pair<int, plib::TString>> s_Reports;
};

// Runs until its stop event is set; counts its runs and remembers the thread it ran on.
class StoppableThread : public plib::CThread {
public:
    ~StoppableThread() override { Stop(60000); }

    std::atomic<int> Runs{0};
    std::atomic<DWORD> RunThreadId{0};
    std::atomic<DWORD> ExitCodeToReturn{7};

protected:
    DWORD Run() override
    {
        ++Runs;
        RunThreadId = GetCurrentThreadId();
        GetStopEvent().Wait(INFINITE);
        return ExitCodeToReturn;
    }
};

// Returns by itself right away.
class ShortThread : public plib::CThread {
public:
    ~ShortThread() override { Stop(60000); }
    std::atomic<int> Runs{0};

protected:
    DWORD Run() override
    {
        ++Runs;
        return 42;
    }
};

// Ignores its stop request until released.
class StubbornThread : public plib::CThread {
public:
    ~StubbornThread() override
    {
        Release.Set();
        Stop(60000);
    }
    plib::CEvent Release;
    std::atomic<bool> StillRunning{false};

protected:
    DWORD Run() override
    {
        StillRunning = true;
        Release.Wait(INFINITE);
        StillRunning = false;
        return 0;
    }
};

} // namespace

TEST(Thread, StartReturnsOnceRunningAndStopEndsTheRun)
{
    StoppableThread thread;
    EXPECT_TRUE(thread.IsFinished(0));
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.IsFinished(0));
    EXPECT_NE(thread.GetId(), 0u);      // the run exists when Start returns
    for (int i = 0; i < 1000 && thread.Runs.load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(thread.Runs.load(), 1);
    EXPECT_EQ(thread.GetId(), thread.RunThreadId.load());
    EXPECT_NE(thread.GetId(), GetCurrentThreadId());

    ASSERT_TRUE(thread.Start());        // already running: no second run
    EXPECT_EQ(thread.Runs.load(), 1);

    EXPECT_TRUE(thread.Stop(5000));
    EXPECT_TRUE(thread.IsFinished(0));
    EXPECT_EQ(thread.GetExitCode(), 7u);
    EXPECT_TRUE(thread.IsStopRequested());
}

TEST(Thread, FinishedRunCountsAsFinishedAndRestarts)
{
    ShortThread thread;
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.IsFinished(5000));
    EXPECT_EQ(thread.GetId(), 0u);
    EXPECT_EQ(thread.GetExitCode(), 42u);
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.IsFinished(5000));
    EXPECT_EQ(thread.Runs.load(), 2);
}

TEST(Thread, StopOfAThreadIgnoringItReturnsAfterTheTimeoutAndReportsIt)
{
    ReportCollector reports;
    auto thread = std::make_unique<StubbornThread>();
    ASSERT_TRUE(thread->Start());
    const DWORD id = thread->GetId();

    const auto start = Clock::now();
    EXPECT_FALSE(thread->Stop(500));
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 490);
    EXPECT_LT(elapsed, 600);

    // Reported at level 4 and left running, not killed.
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, 4);
    EXPECT_NE(taken[0].second.Find(plib::TString::FromInt64(id)), -1);
    EXPECT_NE(taken[0].second.Find(L"left running"), -1);
    EXPECT_TRUE(thread->StillRunning.load());
    EXPECT_EQ(thread->GetExitCode(), 0xFFFFFFFFu);

    // Let it finish by itself; nothing is reported on the way.
    thread->Release.Set();
    for (int i = 0; i < 500 && thread->StillRunning.load(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(thread->StillRunning.load());
    thread.reset();
    EXPECT_TRUE(ReportCollector::Take().empty());
}

TEST(Thread, StopFromItsOwnRunOnlyRequestsTheStop)
{
    class SelfStopping : public plib::CThread {
    public:
        ~SelfStopping() override { Stop(60000); }
        std::atomic<bool> Returned{false};
        std::atomic<bool> EventSet{false};
        std::atomic<long long> StopMs{-1};

    protected:
        DWORD Run() override
        {
            const auto start = Clock::now();
            Stop(10000);
            StopMs = MsSince(start);
            EventSet = GetStopEvent().Wait(0) && IsStopRequested() && IsFinished(10000) == false;
            Returned = true;
            return 0;
        }
    } thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.IsFinished(5000));
    EXPECT_TRUE(thread.Returned.load());
    EXPECT_TRUE(thread.EventSet.load());
    EXPECT_LT(thread.StopMs.load(), 1000);
}

TEST(Thread, StopEventBeforeTheFirstStartFollowsTheRequest)
{
    StoppableThread thread;
    EXPECT_FALSE(thread.GetStopEvent().Wait(0));
    EXPECT_TRUE(thread.RequestStop(0));   // nothing runs
    EXPECT_TRUE(thread.GetStopEvent().Wait(0));

    // A new run starts with a fresh, clear stop event; an old copy is not disturbed.
    ASSERT_TRUE(thread.Start());
    plib::CEvent firstRun = thread.GetStopEvent();
    EXPECT_FALSE(firstRun.Wait(0));
    ASSERT_TRUE(thread.Stop(5000));
    EXPECT_TRUE(firstRun.Wait(0));
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.GetStopEvent().Wait(0));
    EXPECT_TRUE(firstRun.Wait(0));
}

TEST(Thread, GetIdBeforeStartIsASoftAssertion)
{
    ReportCollector reports;
    StoppableThread thread;
    EXPECT_EQ(thread.GetId(), static_cast<DWORD>(-1));
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, 5);
    EXPECT_EQ(taken[0].second, plib::TString(L"plib::CThread::GetId m_Impl"));
}

TEST(Thread, ExitHooksRunOnTheEndingThread)
{
    std::mutex lock;
    std::vector<DWORD> calledOn;
    plib::SetThreadExitHook("TEST_HOOK", [&] {
        std::lock_guard<std::mutex> l(lock);
        calledOn.push_back(GetCurrentThreadId());
    });
    StoppableThread thread;
    ASSERT_TRUE(thread.Start());
    const DWORD id = thread.GetId();
    ASSERT_TRUE(thread.Stop(5000));
    plib::SetThreadExitHook("TEST_HOOK", nullptr);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Stop(5000));

    std::lock_guard<std::mutex> l(lock);
    ASSERT_EQ(calledOn.size(), 1u);
    EXPECT_EQ(calledOn[0], id);
}

TEST(Thread, StartReportsAndReturnsWhenNoThreadCanBeCreated)
{
    // Ask for a default stack larger than the address space: thread creation fails, and Start
    // must report and return instead of waiting for a thread that never runs.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 47), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    ReportCollector reports;
    StoppableThread thread;
    const auto start = Clock::now();
    const bool started = thread.Start();
    const long long elapsed = MsSince(start);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_FALSE(started);
    EXPECT_LT(elapsed, 1000);
    EXPECT_TRUE(thread.IsFinished(0));
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, 4);
    EXPECT_NE(taken[0].second.Find(L"could not be created"), -1);

    // With the normal stack size the same object starts and stops as usual.
    EXPECT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Stop(5000));
}

namespace {

// Keeps working on a member of its own for about 300 ms, whatever the stop request says, and
// marks its end in a flag that outlives it.
class MemberUsingThread : public plib::CThread {
public:
    MemberUsingThread(DWORD destructionWait, std::shared_ptr<std::atomic<bool>> ended)
        : m_DestructionWait(destructionWait), m_Ended(std::move(ended))
    {
    }
    ~MemberUsingThread() override { StopBeforeDestruction(m_DestructionWait); }

protected:
    DWORD Run() override
    {
        for (int i = 0; i < 30; ++i) {
            m_Values.push_back(i);
            std::this_thread::sleep_for(10ms);
        }
        *m_Ended = true;
        return 0;
    }

private:
    const DWORD m_DestructionWait;
    std::vector<int> m_Values;
    std::shared_ptr<std::atomic<bool>> m_Ended;
};

} // namespace

TEST(Thread, AnOwnerDestroyedWhileItsThreadRunsWaitsForIt)
{
    struct Case {
        const char* name;
        void (*before)(MemberUsingThread&);   // what happens between Start and the destruction
        std::size_t reports;                  // level-4 reports expected in all
    };
    const Case cases[] = {
        // Destroyed at once: the run may not even have entered Run yet.
        {"right after Start", [](MemberUsingThread&) {}, 1},
        {"inside Run", [](MemberUsingThread&) { std::this_thread::sleep_for(50ms); }, 1},
        // A Stop that gave up left the run going; the destruction still waits for it.
        {"after a Stop that left it running", [](MemberUsingThread& t) { EXPECT_FALSE(t.Stop(20)); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCollector reports;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto thread = std::make_unique<MemberUsingThread>(20, ended);
        ASSERT_TRUE(thread->Start());
        c.before(*thread);
        thread.reset();
        // The destruction returned only once the run had ended: it never ran on freed memory.
        EXPECT_TRUE(ended->load());
        const auto taken = ReportCollector::Take();
        ASSERT_EQ(taken.size(), c.reports);
        EXPECT_EQ(taken.back().first, 4);
        EXPECT_NE(taken.back().second.Find(L"owner's destruction"), -1);
    }

    // A run that ends within the time-out is waited for without a report.
    ReportCollector reports;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        MemberUsingThread thread(5000, ended);
        ASSERT_TRUE(thread.Start());
    }
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(ReportCollector::Take().empty());
}
