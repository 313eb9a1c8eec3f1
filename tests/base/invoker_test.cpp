// corvane-test: sanitize tsan
#include "base/invoker.h"

#include "base/report_hook.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds since start on the steady clock, which wall-clock changes do not move.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Which poster made a call, its number in that poster's sequence, and the thread the call ran on.
struct CallRecord {
    int Poster;
    int Sequence;
    DWORD ThreadId;
};

// A threaded invoker that records its calls.
class Recorder : public plib::CThreadedAsynchronousInvoker<Recorder> {
public:
    // The idle timeout is how long a worker waits with nothing queued before it ends.
    explicit Recorder(DWORD idleTimeout = kDefaultIdleTimeout) { SetIdleTimeout(idleTimeout); }
    // Stopped here because the derived members (m_Calls, m_Lock) are destroyed before the base
    // destructor runs, while a worker could still be calling Record.
    ~Recorder() override { Stop(kDestroyTimeout); }

    void Record(int poster, int sequence)
    {
        // m_Running counts the calls in progress; any value other than 1 after the increment means
        // two calls overlapped, which a single worker must never allow.
        if (++m_Running != 1)
            Overlapped = true;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Calls.push_back(CallRecord{poster, sequence, GetCurrentThreadId()});
        }
        --m_Running;
    }

    // done arrives as a copy made at post time, so the test relies on copies of a CEvent
    // signalling the same event its waiter holds.
    void RecordAndSignal(int sequence, plib::CEvent done)
    {
        Record(0, sequence);
        done.Set();
    }

    void Slow(int sequence)
    {
        std::this_thread::sleep_for(20ms);
        Record(0, sequence);
    }

    // Lets a test check how the worker reports an exception and carries on.
    void Throw() { throw std::runtime_error("call failed on purpose"); }

    // out is bound to the invoker's queued copy, not the caller's vector, so the result is kept in
    // LastOut where the test can read it.
    void TakeByReference(const std::vector<int>& values, std::vector<int>& out) { out = values; LastOut = out; }

    // Posts a call from the worker itself, between two direct records; the test expects the posted
    // call to run only after everything queued before it.
    void PostFromInside(int sequence)
    {
        Record(0, sequence);
        PostCall(&Recorder::Record, 0, sequence + 100);
        Record(0, sequence + 1);
    }

    // Returns a copy taken under the lock, so a test can inspect it while the worker keeps
    // appending.
    std::vector<CallRecord> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Calls;
    }

    // A refused call of a method arrives here instead of running.
    template <class Method, class... Args>
    void OnPostedCallRefused(Method, Args&...)
    {
        // Refused is atomic because a refusal may be counted on the posting thread.
        ++Refused;
    }

    std::atomic<bool> Overlapped{false};
    std::atomic<int> Refused{0};
    // Written only on the worker; the test reads it after waiting on a call posted later.
    std::vector<int> LastOut;

private:
    std::mutex m_Lock;
    std::vector<CallRecord> m_Calls;
    std::atomic<int> m_Running{0};
};

// Waits until `predicate` holds or `ms` pass.
template <class Predicate>
bool WaitFor(Predicate predicate, int ms)
{
    // Polls every 2 ms; returns true once the predicate holds, false once more than ms
    // milliseconds have passed.
    const auto start = Clock::now();
    while (!predicate()) {
        if (MsSince(start) > ms)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ReportCollector {
public:
    // Installs Hook for the collector's lifetime and puts the previous hook back on destruction.
    // Reports go into statics because Hook is a plain function with no object to hold them.
    ReportCollector() { m_Previous = plib::SetProblemReportHook(&Hook); }
    ~ReportCollector() { plib::SetProblemReportHook(m_Previous); }
    static std::vector<std::pair<int, plib::TString>> Take()
    {
        std::lock_guard<std::mutex> lock(s_Lock);
        // A moved-from vector is left empty, so each Take returns only the reports made since the
        // last one.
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

} // namespace

// Only the order within each poster is checked; how the three posters interleave is left open.
TEST(ThreadedInvoker, CallsFromThreePostersRunInOrderPerPosterOnOneWorker)
{
    Recorder recorder;
    constexpr int kPerPoster = 200;
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&recorder, p] {
            for (int i = 0; i < kPerPoster; ++i)
                recorder.PostCall(&Recorder::Record, p, i);
        });
    }
    for (auto& t : posters)
        t.join();
    // Waits up to 10 s for all 600 calls to be recorded.
    ASSERT_TRUE(WaitFor([&] { return recorder.Calls().size() == 3 * kPerPoster; }, 10000));

    const auto calls = recorder.Calls();
    int next[3] = {0, 0, 0};
    for (const CallRecord& c : calls) {
        EXPECT_EQ(c.Sequence, next[c.Poster]) << "poster " << c.Poster;
        next[c.Poster] = c.Sequence + 1;
        // Every call must have run on the thread that ran the first.
        EXPECT_EQ(c.ThreadId, calls[0].ThreadId);
    }
    EXPECT_NE(calls[0].ThreadId, GetCurrentThreadId());
    EXPECT_EQ(calls[0].ThreadId, recorder.GetId());
    EXPECT_FALSE(recorder.Overlapped.load());
}

TEST(ThreadedInvoker, ArgumentsAreCopiedAtPostTime)
{
    Recorder recorder;
    // values is changed after the post; the queued call must still see {1, 2, 3}.
    std::vector<int> values = {1, 2, 3};
    std::vector<int> out;
    plib::CEvent done;
    recorder.PostCall(&Recorder::TakeByReference, values, out);
    values.push_back(4);
    // Calls run in posting order, so once done is set TakeByReference has finished.
    recorder.PostCall(&Recorder::RecordAndSignal, 1, done);
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(recorder.LastOut, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(out.empty());   // the call received a copy, not the caller's vector
}

TEST(ThreadedInvoker, WorkerEndsAfterItsIdleTimeAndANewOneTakesTheNextCall)
{
    // A 150 ms idle time, short enough for the worker to end during the test.
    Recorder recorder(150);
    plib::CEvent first;
    recorder.PostCall(&Recorder::RecordAndSignal, 1, first);
    ASSERT_TRUE(first.Wait(5000));
    // IsFinished(ms) waits up to ms for the worker to end; 50 ms is well inside the 150 ms idle
    // time.
    EXPECT_FALSE(recorder.IsFinished(50));            // still within its idle time
    EXPECT_TRUE(recorder.IsFinished(2000));           // then ends by itself

    plib::CEvent second;
    recorder.PostCall(&Recorder::RecordAndSignal, 2, second);
    ASSERT_TRUE(second.Wait(5000));
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Different thread ids show that a new worker took the second call.
    EXPECT_NE(calls[0].ThreadId, calls[1].ThreadId);
}

TEST(ThreadedInvoker, DefaultIdleTimeIsTenSeconds)
{
    Recorder recorder;
    EXPECT_EQ(recorder.GetIdleTimeout(), 10000u);
    plib::CEvent done;
    recorder.PostCall(&Recorder::RecordAndSignal, 1, done);
    ASSERT_TRUE(done.Wait(5000));
    const auto start = Clock::now();
    // 9500 ms is just under the 10 s idle time, so the worker must still be there; the next wait
    // allows up to 5 s more for it to end, and elapsed must fall between 9.5 s and 11.5 s.
    EXPECT_FALSE(recorder.IsFinished(9500));
    EXPECT_TRUE(recorder.IsFinished(5000));
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 11500);
}

TEST(ThreadedInvoker, CallPostedWhileTheWorkerIsEndingIsNotStranded)
{
    // With no idle time the worker decides to end right after each call; a slow thread-exit hook
    // keeps it "running" for a while after that decision. A call posted in that window must still
    // run (on a new worker) instead of waiting for some later post.
    plib::SetThreadExitHook("TEST_SLOW_EXIT", [] { std::this_thread::sleep_for(3ms); });
    // An idle time of 0 ends the worker after each call, which opens the window the hook widens.
    Recorder recorder(0);
    for (int i = 0; i < 100; ++i) {
        plib::CEvent done;
        recorder.PostCall(&Recorder::RecordAndSignal, i, done);
        // A stranded call would never run, since no later post comes to wake it; 2 s marks it as
        // stranded.
        const bool ran = done.Wait(2000);
        EXPECT_TRUE(ran) << "call " << i << " was stranded";
        if (!ran)
            break;
    }
    // Removes the hook so later tests do not pay its delay.
    plib::SetThreadExitHook("TEST_SLOW_EXIT", nullptr);
    EXPECT_EQ(recorder.Calls().size(), 100u);
}

TEST(ThreadedInvoker, PostAfterAStopIsRefusedAndNeverRunsOnThePostingThread)
{
    ReportCollector reports;
    Recorder recorder;
    plib::CEvent done;
    recorder.PostCall(&Recorder::RecordAndSignal, 1, done);
    ASSERT_TRUE(done.Wait(5000));
    // After Stop, later posts are refused.
    ASSERT_TRUE(recorder.Stop(5000));

    // A method call goes to the class's refusal, before PostCall returns; a function is dropped
    // with a report. Neither runs, here or anywhere.
    recorder.PostCall(&Recorder::Record, 0, 2);
    // The refusal is counted before PostCall returns.
    EXPECT_EQ(recorder.Refused.load(), 1);
    bool ran = false;
    recorder.PostFunction([&] { ran = true; });
    EXPECT_FALSE(ran);
    // Gives a worker that was wrongly started time to run the calls before they are counted.
    std::this_thread::sleep_for(50ms);
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].ThreadId, GetCurrentThreadId());
    EXPECT_FALSE(ran);
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    // The dropped function yields exactly one report, at level 2.
    EXPECT_EQ(taken[0].first, 2);
}

TEST(ThreadedInvoker, CallIsRefusedWhenNoWorkerCanBeCreated)
{
    // A default stack larger than the address space makes thread creation fail.
    pthread_attr_t saved;
    // Saves the process-wide default thread attributes so they can be put back.
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    // 1 << 47 bytes is a stack larger than the address space, so creating a thread with it fails.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 47), 0);
    ReportCollector reports;
    Recorder recorder;
    // The huge default is set only around the one PostCall and put back at once, with no ASSERT in
    // between that could return early and leave every later thread unable to start.
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    recorder.PostCall(&Recorder::Record, 0, 1);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_EQ(recorder.Refused.load(), 1);
    EXPECT_TRUE(recorder.Calls().empty());   // not run here instead
    // Clears the report about the failed thread so a later test's Take does not see it.
    ReportCollector::Take();

    // With a normal stack the next call runs on a worker again.
    plib::CEvent done;
    recorder.PostCall(&Recorder::RecordAndSignal, 2, done);
    ASSERT_TRUE(done.Wait(5000));
    ASSERT_EQ(recorder.Calls().size(), 1u);
    EXPECT_NE(recorder.Calls()[0].ThreadId, GetCurrentThreadId());
}

TEST(ThreadedInvoker, DestructionRunsTheQueuedCallsFirst)
{
    // order is guarded because the functions push to it on the worker thread.
    std::vector<int> order;
    std::mutex lock;
    {
        // Leaving this scope runs the destructor, whose Stop must let all ten queued functions
        // (about 100 ms) run in order.
        Recorder recorder;
        for (int i = 0; i < 10; ++i) {
            recorder.PostFunction([&, i] {
                std::this_thread::sleep_for(10ms);
                std::lock_guard<std::mutex> l(lock);
                order.push_back(i);
            });
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadedInvoker, CallsPostedFromACallRunAfterItInTheSameDrain)
{
    Recorder recorder;
    plib::CEvent done;
    plib::CEvent release;
    // release is captured by copy. The worker blocks here until the test sets it, so both posts
    // below are queued before PostFromInside runs.
    recorder.PostFunction([release] { release.Wait(INFINITE); });   // hold the worker
    recorder.PostCall(&Recorder::PostFromInside, 1);
    recorder.PostCall(&Recorder::RecordAndSignal, 50, done);
    release.Set();
    ASSERT_TRUE(done.Wait(5000));
    // Four records are expected: 1 and 2 from PostFromInside itself, 50, then 101 posted from
    // inside, which goes behind 50 because 50 was already queued.
    ASSERT_TRUE(WaitFor([&] { return recorder.Calls().size() == 4; }, 5000));
    const auto calls = recorder.Calls();
    EXPECT_EQ(calls[0].Sequence, 1);
    EXPECT_EQ(calls[1].Sequence, 2);
    EXPECT_EQ(calls[2].Sequence, 50);
    EXPECT_EQ(calls[3].Sequence, 101);
}

TEST(ThreadedInvoker, ThrowingCallIsReportedAndTheNextOneRuns)
{
    ReportCollector reports;
    Recorder recorder;
    plib::CEvent done;
    // The exception must be caught on the worker, reported at level 4 with its message, and the
    // next call must still run.
    recorder.PostCall(&Recorder::Throw);
    recorder.PostCall(&Recorder::RecordAndSignal, 7, done);
    ASSERT_TRUE(done.Wait(5000));
    const auto taken = ReportCollector::Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, 4);
    EXPECT_NE(taken[0].second.Find(L"call failed on purpose"), -1);
}

TEST(ThreadedInvoker, OnIdleReturningTrueKeepsTheWorker)
{
    // OnIdle is overridden; returning true keeps the worker alive after its 50 ms idle time.
    class Busy : public plib::CThreadedAsynchronousInvoker<Busy> {
    public:
        Busy() { SetIdleTimeout(50); }
        ~Busy() override { Stop(kDestroyTimeout); }
        std::atomic<int> IdleCalls{0};

    protected:
        bool OnIdle() override
        {
            ++IdleCalls;
            // Waiting up to 10 ms on the queue's event keeps the loop from spinning; the event
            // wakes it early when a call arrives.
            GetQueue().GetEvent().Wait(10);
            return true;
        }
    } busy;
    plib::CEvent done;
    busy.PostFunction([done]() mutable { done.Set(); });
    ASSERT_TRUE(done.Wait(5000));
    // 300 ms is six times the idle time, yet the worker must still be running.
    EXPECT_FALSE(busy.IsFinished(300));   // idle time long over, still running
    // About one OnIdle call every 10 ms, so well over 5 in 300 ms.
    EXPECT_GT(busy.IdleCalls.load(), 5);
    const auto start = Clock::now();
    EXPECT_TRUE(busy.Stop(5000));
    // Stop must break into the OnIdle loop within a second even though OnIdle always returns true.
    EXPECT_LT(MsSince(start), 1000);
}

// ---- GUI invoker over the thread's own message queue ----------------------------------------

namespace {

// Calls run on the owner thread when its message queue is pumped. Values and Threads have no lock
// because only that thread touches them.
class Window : public plib::CGuiAsynchronousInvoker<Window> {
public:
    void Show(int value)
    {
        Values.push_back(value);
        Threads.push_back(GetCurrentThreadId());
    }
    std::vector<int> Values;
    std::vector<DWORD> Threads;
};

// Holds a shared_ptr so that counter's use_count tells how many copies of the argument are alive.
struct Tracked {
    explicit Tracked(std::shared_ptr<int> counter) : Counter(std::move(counter)) {}
    std::shared_ptr<int> Counter;
};

class Holder : public plib::CGuiAsynchronousInvoker<Holder> {
public:
    void Take(const Tracked&) { ++Ran; }
    int Ran = 0;
};

} // namespace

TEST(GuiInvoker, CallPostedOnTheOwnerThreadWaitsForTheMessageLoop)
{
    Window window;
    window.PostCall(&Window::Show, 1);
    EXPECT_TRUE(window.Values.empty());   // not inside Post
    // PumpThreadMessages(0) delivers what is pending and returns how many it delivered: here the
    // one posted call.
    EXPECT_EQ(PumpThreadMessages(0), 1);
    ASSERT_EQ(window.Values.size(), 1u);
    EXPECT_EQ(window.Threads[0], GetCurrentThreadId());
}

TEST(GuiInvoker, CallPostedFromAWorkerRunsOnTheOwnerThreadInOrder)
{
    Window window;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            window.PostCall(&Window::Show, i);
    });
    worker.join();
    // Nothing may have run on the worker that posted the calls.
    EXPECT_TRUE(window.Values.empty());
    // Pumps until no message is left.
    while (PumpThreadMessages(0) > 0) {
    }
    ASSERT_EQ(window.Values.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(window.Values[i], i);
        EXPECT_EQ(window.Threads[i], GetCurrentThreadId());
    }
}

TEST(GuiInvoker, DestroyingItDropsQueuedCallsUnrun)
{
    auto counter = std::make_shared<int>(0);
    auto holder = std::make_unique<Holder>();
    for (int i = 0; i < 3; ++i)
        holder->PostCall(&Holder::Take, Tracked(counter));
    // The test's counter plus three queued copies make 4; each temporary Tracked is gone once its
    // PostCall returns.
    EXPECT_EQ(counter.use_count(), 4);   // three argument copies wait in the queue
    holder.reset();
    // Back to 1: the queued copies are destroyed with the invoker and Take never runs.
    EXPECT_EQ(counter.use_count(), 1);   // released with the invoker
    EXPECT_EQ(PumpThreadMessages(0), 0); // and nothing left to deliver
}
