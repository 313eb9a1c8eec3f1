// corvane-test: sanitize tsan
#include "base/report_hook.h"
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plib::ThreadPool;

namespace {

// Polls the predicate every 2 ms until it holds or the limit in milliseconds has passed. The
// predicate is checked before the deadline, so one that is already true returns true even with a
// limit of 0. It returns false on timeout, which is why callers wrap it in ASSERT_TRUE.
template <class Predicate>
bool WaitFor(Predicate predicate, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gives the CPU time used by all threads of the process, as seconds with a fraction. For example,
// tv_sec 1 and tv_nsec 500000000 give 1.5.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Silences the level-4 report of the throwing task and keeps it for a check.
class ReportCollector {
public:
    // Keeps the hook that was installed before, and the destructor puts it back. Reports made
    // after the collector's scope therefore go to the earlier hook again.
    ReportCollector() { m_Previous = plib::SetProblemReportHook(&Hook); }
    ~ReportCollector() { plib::SetProblemReportHook(m_Previous); }
    static std::vector<std::pair<int, plib::TString>> Take()
    {
        // The lock is needed because reports can arrive from worker threads while the test thread
        // takes them.
        std::lock_guard<std::mutex> lock(s_Lock);
        return std::move(s_Reports);
    }

private:
    // Static so that its address can be passed as the hook. The pool's workers call it on their
    // own threads, hence the lock.
    static void Hook(int level, const plib::TString& text)
    {
        std::lock_guard<std::mutex> lock(s_Lock);
        s_Reports.emplace_back(level, text);
    }
    plib::ProblemReportHook m_Previous;
    // The store is shared by every collector, not held per instance, so the static Hook can reach
    // it.
    static inline std::mutex s_Lock;
    static inline std::vector<std::pair<int, plib::TString>> s_Reports;
};

} // namespace

TEST(ThreadPool, OneTaskMakesOneWorkerAndHandsBackItsResult)
{
    ThreadPool pool;
    ThreadPool::CTaskInfo info;
    // Atomic because the worker writes it and the test thread reads it.
    std::atomic<DWORD> ranOn{0};
    pool.Queue([&](ThreadPool::CTaskInfo&) -> std::any {
        ranOn = GetCurrentThreadId();
        return std::string("forty-two");
    }, info);
    ASSERT_TRUE(info.Wait(5000));
    EXPECT_EQ(std::any_cast<std::string>(info.GetResult()), "forty-two");
    EXPECT_FALSE(info.Failed());
    // The task ran on a thread of the pool, not on the caller's.
    EXPECT_NE(ranOn.load(), GetCurrentThreadId());
    // Workers are made on demand: one queued task has led to exactly one.
    EXPECT_EQ(pool.GetWorkerCount(), 1u);
}

TEST(ThreadPool, WaitShorterThanTheTaskTimesOutAndCanBeRepeated)
{
    ThreadPool pool;
    ThreadPool::CTaskInfo info;
    plib::CEvent release;
    // The task holds a copy of the event. Setting the original below wakes it, so copies share one
    // event.
    pool.Queue([release](ThreadPool::CTaskInfo& self) -> std::any {
        self.GetTaskEvent().Set();   // the second event is the task's and the caller's
        release.Wait(INFINITE);
        return 5;
    }, info);
    // Waiting for the task's signal first makes sure the short wait below times out on a running
    // task, not on one still queued.
    ASSERT_TRUE(info.GetTaskEvent().Wait(5000));
    // A timed-out Wait leaves no result behind, and the same record can be waited on again.
    EXPECT_FALSE(info.Wait(50));
    EXPECT_FALSE(info.GetResult().has_value());
    release.Set();
    ASSERT_TRUE(info.Wait(5000));
    EXPECT_EQ(std::any_cast<int>(info.GetResult()), 5);
}

TEST(ThreadPool, LaterTaskReusesTheWorkerEvenAfterItsThreadEnded)
{
    ThreadPool pool(100);   // workers' threads end after 100 ms without work
    ThreadPool::CTaskInfo first;
    pool.Queue([](ThreadPool::CTaskInfo&) -> std::any { return GetCurrentThreadId(); }, first);
    ASSERT_TRUE(first.Wait(5000));
    // The worker's thread ends after its idle time: it leaves the process's list of threads.
    const std::string thread = "/proc/self/task/" + std::to_string(std::any_cast<DWORD>(first.GetResult()));
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(thread); }, 30000)) << "the idle worker's thread did not end";

    ThreadPool::CTaskInfo second;
    pool.Queue([](ThreadPool::CTaskInfo&) -> std::any { return GetCurrentThreadId(); }, second);
    ASSERT_TRUE(second.Wait(5000));
    // There is still one worker, but it runs on a new thread. The worker outlives its ended thread
    // and starts another for the later task.
    EXPECT_EQ(pool.GetWorkerCount(), 1u);
    EXPECT_NE(std::any_cast<DWORD>(first.GetResult()), std::any_cast<DWORD>(second.GetResult()));
}

TEST(ThreadPool, TwentyFiveLongTasksRunTwentyAtOnceAndTheRestWaitWithoutSpinning)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread spends CPU time that this test would count";
#endif
    ThreadPool pool;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::mutex orderLock;
    std::vector<int> startOrder;
    // Each task gets its own event so that tasks can be released one at a time. Both vectors are
    // sized before queuing, so captured references never move.
    std::vector<plib::CEvent> release(25);
    std::vector<ThreadPool::CTaskInfo> infos(25);
    for (int i = 0; i < 25; ++i) {
        pool.Queue([&, i](ThreadPool::CTaskInfo&) -> std::any {
            const int now = ++running;
            int seen = peak.load();
            // On failure, compare_exchange_weak reloads seen. The loop ends once this task stores
            // its count or sees a higher one. For example, with now 20 and seen 19, peak becomes
            // 20.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard<std::mutex> lock(orderLock);
                startOrder.push_back(i);
            }
            release[i].Wait(INFINITE);
            --running;
            return i;
        }, infos[i]);
    }
    // The pool stops at 20 workers, so the other 5 tasks stay queued.
    ASSERT_TRUE(WaitFor([&] { return running.load() == 20; }, 5000));
    EXPECT_EQ(pool.GetWorkerCount(), 20u);
    EXPECT_EQ(pool.GetWaitingTaskCount(), 5u);

    // Nobody spins while 20 tasks block and 5 wait for a worker.
    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(300ms);
    const double cpuUsed = ProcessCpuSeconds() - cpuBefore;
    // Over 300 ms the whole process must use under 0.05 CPU seconds. Neither the blocked workers
    // nor the idle queue may busy-wait.
    EXPECT_LT(cpuUsed, 0.05) << "CPU seconds used while waiting";
    EXPECT_EQ(running.load(), 20);

    // Release the first tasks one by one: the waiting ones start in queue order.
    for (int i = 0; i < 5; ++i) {
        release[i].Set();
        ASSERT_TRUE(infos[i].Wait(5000));
        // Each released task frees a worker, which takes the oldest waiting task. For example, at
        // i = 0 the waiting count drops to 4.
        ASSERT_TRUE(WaitFor([&] { return pool.GetWaitingTaskCount() == static_cast<std::size_t>(4 - i); }, 5000));
        // A task leaves the queue before its body records the start: wait for the record, or the next
        // release could let the following task record first although it left the queue later.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(orderLock);
            // After i + 1 releases, 20 initial starts plus i + 1 queued starts are recorded. For
            // example, at i = 0 there are 21.
            return startOrder.size() == static_cast<std::size_t>(21 + i);
        }, 5000));
    }
    // Tasks 5 to 24 now hold all 20 workers.
    ASSERT_TRUE(WaitFor([&] { return running.load() == 20; }, 5000));
    for (int i = 5; i < 25; ++i)
        release[i].Set();
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(infos[i].Wait(5000)) << "task " << i;
        EXPECT_EQ(std::any_cast<int>(infos[i].GetResult()), i);
    }
    EXPECT_EQ(peak.load(), 20);
    EXPECT_EQ(pool.GetWorkerCount(), 20u);
    std::lock_guard<std::mutex> lock(orderLock);
    ASSERT_EQ(startOrder.size(), 25u);
    // The first 20 tasks start in any order. Only the five that waited have fixed places, 20 to
    // 24.
    for (int i = 20; i < 25; ++i)
        EXPECT_EQ(startOrder[i], i);
}

TEST(ThreadPool, ThrowingTaskStillCompletesItsRecord)
{
    ReportCollector reports;
    ThreadPool pool;
    ThreadPool::CTaskInfo failing;
    // The exception's message is kept as the record's failure text. The exception itself is kept
    // too, so its type can be rethrown below.
    pool.Queue([](ThreadPool::CTaskInfo&) -> std::any { throw std::runtime_error("no route to host"); }, failing);
    ASSERT_TRUE(failing.Wait(5000));
    EXPECT_TRUE(failing.Failed());
    EXPECT_FALSE(failing.GetResult().has_value());
    EXPECT_EQ(failing.GetFailureText(), plib::TString(L"no route to host"));
    EXPECT_THROW(std::rethrow_exception(failing.GetFailure()), std::runtime_error);
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    // A failed task produces exactly one report, at level 4.
    EXPECT_EQ(taken[0].first, 4);

    // The worker is free again for the next task.
    ThreadPool::CTaskInfo next;
    pool.Queue([](ThreadPool::CTaskInfo&) -> std::any { return 1; }, next);
    ASSERT_TRUE(next.Wait(5000));
    // The worker that ran the throwing task is reused, not replaced.
    EXPECT_EQ(pool.GetWorkerCount(), 1u);
}

TEST(ThreadPool, TaskQueuedFromATaskRunsEvenWithAllWorkersBusy)
{
    ThreadPool pool;
    std::vector<plib::CEvent> release(20);
    std::vector<ThreadPool::CTaskInfo> blockers(20);
    std::atomic<int> running{0};
    // Nineteen blockers occupy all workers but one, so the outer task gets the last worker.
    for (int i = 0; i < 19; ++i) {
        pool.Queue([&, i](ThreadPool::CTaskInfo&) -> std::any {
            ++running;
            release[i].Wait(INFINITE);
            return 0;
        }, blockers[i]);
    }
    ASSERT_TRUE(WaitFor([&] { return running.load() == 19; }, 5000));
    // The 20th task queues another task while every worker is busy, then waits for it.
    ThreadPool::CTaskInfo outer;
    ThreadPool::CTaskInfo inner;
    pool.Queue([&](ThreadPool::CTaskInfo&) -> std::any {
        pool.Queue([](ThreadPool::CTaskInfo&) -> std::any { return 2; }, inner);
        return 1;
    }, outer);
    ASSERT_TRUE(outer.Wait(5000));
    // The inner task, queued while every worker was busy, completes before any blocker is
    // released.
    ASSERT_TRUE(inner.Wait(5000));
    EXPECT_EQ(std::any_cast<int>(inner.GetResult()), 2);
    for (auto& e : release)
        e.Set();
    for (int i = 0; i < 19; ++i)
        EXPECT_TRUE(blockers[i].Wait(5000));
}

TEST(ThreadPool, ProcessWidePoolIsOneAndRunsTasks)
{
    // Each call returns the same pool. QueueTask queues on that pool without an instance at hand.
    EXPECT_EQ(plib::GetThreadPool(), plib::GetThreadPool());
    ThreadPool::CTaskInfo info;
    ThreadPool::QueueTask([](ThreadPool::CTaskInfo&) -> std::any { return 3; }, info);
    ASSERT_TRUE(info.Wait(5000));
    EXPECT_EQ(std::any_cast<int>(info.GetResult()), 3);
}
