/*
 * Tests the helpers that move work onto the GUI thread: IsGuiThread, PostToGui with and without a
 * target widget, CallOnGuiThread, and CGuiThreadWait, which waits for a condition while the event
 * loop keeps running. Each fixture makes sure the shared QApplication exists before a test,
 * because posted calls run only from its event loop. The tests turn that loop with
 * kittest::WaitUntil, so a call that never arrives fails at the time-out instead of hanging the
 * program. Each worker thread is joined before the locals it captures by reference go out of
 * scope.
 */
#include "uikit/gui_thread_call.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class GuiThreadCalls : public ::testing::Test {
protected:
    // EnsureApplication makes the QApplication on first use and keeps it until the program ends,
    // so every test here shares one application and one event loop.
    void SetUp() override { kittest::EnsureApplication(); }
};

TEST_F(GuiThreadCalls, OnlyTheApplicationsThreadIsTheGuiThread)
{
    EXPECT_TRUE(IsGuiThread());
    bool onWorker = true;
    // The worker writes onWorker through the reference, and join() completes before the check, so
    // the write is visible to the test.
    std::thread([&] { onWorker = IsGuiThread(); }).join();
    EXPECT_FALSE(onWorker);
}

TEST_F(GuiThreadCalls, APostedCallRunsLaterOnTheGuiThreadFromWhereverItWasPosted)
{
    // The same post is made once from the GUI thread itself and once from a worker thread; both
    // must queue the call rather than run it.
    const struct {
        const char* from;
        bool fromWorker;
    } cases[] = {{"the GUI thread", false}, {"a worker", true}};
    for (const auto& c : cases) {
        std::atomic<int> runs{0};
        std::atomic<bool> ranOnGui{false};
        auto post = [&] {
            PostToGui([&] {
                ranOnGui = QThread::currentThread() == qApp->thread();
                ++runs;
            });
        };
        if (c.fromWorker)
            std::thread(post).join();
        else
            post();
        // Checked before the event loop has turned: even when posted from the GUI thread, the call
        // must wait in the queue instead of running inside PostToGui.
        EXPECT_EQ(runs.load(), 0) << "posted from " << c.from << ": not run before the event loop's turn";
        // WaitUntil runs the event loop in 5 ms steps for up to 10 s; the queued call must run
        // exactly once during those steps.
        EXPECT_TRUE(kittest::WaitUntil([&] { return runs.load() == 1; })) << "posted from " << c.from;
        EXPECT_TRUE(ranOnGui.load()) << "posted from " << c.from;
    }
}

TEST_F(GuiThreadCalls, ACallOnAnObjectReachesItOnlyWhileTheObjectLives)
{
    auto kept = std::make_unique<QWidget>();
    auto gone = std::make_unique<QWidget>();
    std::vector<QWidget*> reached;
    std::atomic<bool> marker{false};
    // The QPointer targets are made on the GUI thread and copied into the worker, so PostToGui
    // gets guarded pointers that go null when their widget is deleted.
    std::thread([&, keptTarget = QPointer<QWidget>(kept.get()), goneTarget = QPointer<QWidget>(gone.get())] {
        PostToGui(goneTarget, [&](QWidget& widget) { reached.push_back(&widget); });
        PostToGui(keptTarget, [&](QWidget& widget) { reached.push_back(&widget); });
        // The marker is posted last from the same thread, so once it has run, the test treats the
        // two calls posted before it as either delivered or dropped.
        PostToGui([&] { marker = true; });
    }).join();
    // Deleted after all three posts but before the event loop turns, so the call aimed at this
    // widget finds it gone when its turn comes.
    gone.reset();
    ASSERT_TRUE(kittest::WaitUntil([&] { return marker.load(); }));
    // Only the kept widget may be reached, and only once; the deleted one must never be passed to
    // its callable.
    EXPECT_EQ(reached, std::vector<QWidget*>{kept.get()});
}

TEST_F(GuiThreadCalls, CallOnGuiThreadRunsAtOnceOnTheGuiThreadAndWaitsForItElsewhere)
{
    int ran = 0;
    EXPECT_TRUE(CallOnGuiThread([&] { ++ran; }));
    EXPECT_EQ(ran, 1) << "on the GUI thread the call runs before CallOnGuiThread returns";

    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::atomic<bool> ranOnGui{false};
    // From a worker, CallOnGuiThread blocks until the GUI thread runs the callable, so the main
    // thread must keep its event loop turning with WaitUntil or the worker would never return.
    std::thread worker([&] {
        result = CallOnGuiThread([&] { ranOnGui = IsGuiThread(); });
        returned = true;
    });
    EXPECT_TRUE(kittest::WaitUntil([&] { return returned.load(); })) << "the worker's call never ran";
    worker.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(ranOnGui.load());
}

} // namespace

namespace {

class GuiThreadWaits : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

TEST_F(GuiThreadWaits, AWaitEndsWhenTheWorkWakesItAndServesTheEventLoopMeanwhile)
{
    auto wait = std::make_shared<CGuiThreadWait>();
    std::atomic<bool> done{false};
    std::atomic<bool> release{false};
    bool postedRan = false;
    // The worker holds its own copy of the shared_ptr, so the wait object is still alive when
    // Wake() is called.
    std::thread worker([&, wait] {
        // The GUI thread must serve this call while it waits; only then does the work finish.
        PostToGui([&] {
            postedRan = true;
            release = true;
        });
        // The worker cannot finish until the GUI thread has run the posted call, which only
        // happens if Run() serves the event loop while it waits.
        while (!release.load())
            std::this_thread::yield();
        done = true;
        wait->Wake();
    });
    // The time-out is 60000 ms; Run returns true once the condition holds after a wake.
    const bool ended = wait->Run([&] { return done.load(); }, 60000);
    worker.join();
    EXPECT_TRUE(ended) << "the wake after the work never ended the wait";
    EXPECT_TRUE(postedRan) << "the event loop did not run during the wait";
}

TEST_F(GuiThreadWaits, AWaitAnswersTheConditionAtItsStartAndAtItsTimeOut)
{
    CGuiThreadWait wait;
    int asked = 0;
    // With a time-out of 0 and a condition that already holds, Run asks the condition exactly
    // once, so asked goes from 0 to 1.
    EXPECT_TRUE(wait.Run([&] { return ++asked > 0; }, 0)) << "a condition that holds already";
    EXPECT_EQ(asked, 1);

    // Nothing wakes it and the condition never holds: the time-out ends it with false.
    EXPECT_FALSE(wait.Run([] { return false; }, 50));

    // A wake that came before the wait is not lost: the condition is asked first.
    std::atomic<bool> done{false};
    // The wake and the join both finish before Run starts, so Run must find done by asking the
    // condition before it sleeps.
    std::thread([&] {
        done = true;
        wait.Wake();
    }).join();
    EXPECT_TRUE(wait.Run([&] { return done.load(); }, 60000));
}

TEST_F(GuiThreadWaits, ARecheckFindsAConditionThatNothingWakes)
{
    // The condition turns true from the event loop during the wait, and nobody wakes the wait.
    CGuiThreadWait wait;
    bool done = false;
    PostToGui([&] { done = true; });
    // No Wake is ever called; the extra argument 10 is what lets Run ask the condition again on
    // its own and see done turned true by the posted call.
    EXPECT_TRUE(wait.Run([&] { return done; }, 60000, 10));
}

TEST_F(GuiThreadWaits, AWaitOnAnotherThreadSleepsUntilTheGuiThreadWakesIt)
{
    auto wait = std::make_shared<CGuiThreadWait>();
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    // result stays -1 while Run is still waiting on the worker, then becomes 1 for true or 0 for
    // false.
    std::thread waiter([&, wait] { result = wait->Run([&] { return done.load(); }, 60000) ? 1 : 0; });
    PostToGui([&, wait] {
        done = true;
        wait->Wake();
    });
    // The main thread turns its event loop here, which is where the posted call sets done and
    // wakes the sleeping worker.
    EXPECT_TRUE(kittest::WaitUntil([&] { return result.load() != -1; }, 60000)) << "the waiting thread never woke";
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

} // namespace
