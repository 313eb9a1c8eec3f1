/*
 * Checks that calls posted to a plib::CGuiAsynchronousInvoker run later on the GUI thread through
 * the Qt event loop, in posting order, whichever thread posts them. The QtGui fixture makes one
 * QApplication for the whole suite and installs the invoker's Qt windows before any test, removing
 * them again at the end. Tests post calls and then pump events with ProcessEventsUntil, because
 * nothing runs until the loop dispatches. Pane records each call's value, thread and IsInCall
 * state, and Holder's queued arguments share a counter so their release can be counted.
 */
#include "base/invoker.h"
#include "platform/qt/gui_dispatcher.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The GUI thread of these tests is the test's main thread, with an offscreen QApplication.
class QtGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // These are static because QApplication keeps referring to argc and argv for its lifetime,
        // so they must outlive s_App.
        static int argc = 1;
        static char name[] = "gui_invoker_test";
        static char* argv[] = {name, nullptr};
        s_App = new QApplication(argc, argv);
        // The windows are installed once the application exists, and TearDownTestSuite removes
        // them before deleting it.
        InstallQtInvokerWindows();
    }
    static void TearDownTestSuite()
    {
        UninstallQtInvokerWindows();
        delete s_App;
        s_App = nullptr;
    }

    // Runs the event loop until `predicate` holds or `ms` pass.
    template <class Predicate>
    static bool ProcessEventsUntil(Predicate predicate, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!predicate()) {
            if (timer.elapsed() > ms)
                return false;
            // Each pass handles pending events for at most 10 ms, so the deadline is checked again
            // soon and a call that never arrives gives false instead of a hang.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    static inline QApplication* s_App = nullptr;
};

class Pane : public plib::CGuiAsynchronousInvoker<Pane> {
public:
    void Show(int value)
    {
        Values.push_back(value);
        // Threads and InCallSeen let the tests check that each call ran on the GUI thread and
        // inside the invoker's dispatch.
        Threads.push_back(GetCurrentThreadId());
        InCallSeen.push_back(IsInCall());
    }
    void PostAgain(int value)
    {
        Show(value);
        // Posted between two direct Show calls, so the values go 10, 12 and only then 11, once
        // this call has returned.
        PostCall(&Pane::Show, value + 1);
        Show(value + 2);
    }
    std::vector<int> Values;
    std::vector<DWORD> Threads;
    std::vector<bool> InCallSeen;
};

struct Counted {
    explicit Counted(std::shared_ptr<int> counter) : Counter(std::move(counter)) {}
    std::shared_ptr<int> Counter;
};

class Holder : public plib::CGuiAsynchronousInvoker<Holder> {
public:
    // Each queued call keeps its own Counted argument, and that copy is what holds a reference to
    // the shared counter.
    void Take(const Counted&) { ++Ran; }
    int Ran = 0;
};

} // namespace

TEST_F(QtGui, CallPostedFromAWorkerRunsOnTheGuiThread)
{
    Pane pane;
    const DWORD gui = GetCurrentThreadId();
    std::thread worker([&pane] {
        for (int i = 0; i < 20; ++i)
            pane.PostCall(&Pane::Show, i);
    });
    worker.join();
    // Posting from the worker only queues the calls; the test thread has not yet pumped events.
    EXPECT_TRUE(pane.Values.empty());   // nothing runs until the GUI thread dispatches
    ASSERT_TRUE(ProcessEventsUntil([&] { return pane.Values.size() == 20; }, 5000));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pane.Values[i], i);
        EXPECT_EQ(pane.Threads[i], gui);
        // IsInCall is true inside each dispatched call and false again once dispatch is over.
        EXPECT_TRUE(pane.InCallSeen[i]);
    }
    EXPECT_FALSE(pane.IsInCall());
}

TEST_F(QtGui, CallPostedOnTheGuiThreadDoesNotRunInsidePost)
{
    Pane pane;
    pane.PostCall(&Pane::Show, 1);
    EXPECT_TRUE(pane.Values.empty());
    ASSERT_TRUE(ProcessEventsUntil([&] { return pane.Values.size() == 1; }, 5000));
    EXPECT_EQ(pane.Threads[0], GetCurrentThreadId());

    // A call that posts to its own invoker: the new call runs after it, not inside it.
    pane.PostCall(&Pane::PostAgain, 10);
    ASSERT_TRUE(ProcessEventsUntil([&] { return pane.Values.size() == 4; }, 5000));
    // Trace: Show(1) ran first, then PostAgain(10) gives 10, posts 11 and gives 12, and the posted
    // 11 comes last.
    EXPECT_EQ(pane.Values, (std::vector<int>{1, 10, 12, 11}));
}

TEST_F(QtGui, DestroyingTheInvokerDropsItsQueuedCalls)
{
    auto counter = std::make_shared<int>(0);
    auto holder = std::make_unique<Holder>();
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            holder->PostCall(&Holder::Take, Counted(counter));
    });
    worker.join();
    // The test holds one reference, and each of the three queued calls holds one through its
    // Counted: 1 + 3 = 4.
    EXPECT_EQ(counter.use_count(), 4);
    holder.reset();
    // Resetting the holder releases all three stored arguments without running Take.
    EXPECT_EQ(counter.use_count(), 1);
    // The events posted to its window went with it: processing them now does nothing.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(counter.use_count(), 1);
}

TEST_F(QtGui, ThreadedWorkerHandsResultsBackToTheGui)
{
    // The system's pattern: a client's worker reports to a pane, which re-posts to itself.
    class Client : public plib::CThreadedAsynchronousInvoker<Client> {
    public:
        ~Client() override { Stop(kDestroyTimeout); }
        void List(Pane* pane, int count)
        {
            WorkerId = GetCurrentThreadId();
            for (int i = 0; i < count; ++i)
                pane->PostCall(&Pane::Show, i);
        }
        // Atomic because List writes it on the client's worker thread while the test thread reads
        // it.
        std::atomic<DWORD> WorkerId{0};
    } client;
    Pane pane;
    // List runs on the client's worker thread, which posts Show calls to the pane; the loop below
    // dispatches them on this thread.
    client.PostCall(&Client::List, &pane, 5);
    ASSERT_TRUE(ProcessEventsUntil([&] { return pane.Values.size() == 5; }, 5000));
    // List ran away from the GUI thread, while every Show it posted ran on it.
    EXPECT_NE(client.WorkerId.load(), GetCurrentThreadId());
    for (DWORD id : pane.Threads)
        EXPECT_EQ(id, GetCurrentThreadId());
}
