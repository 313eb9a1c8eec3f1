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
    void SetUp() override { kittest::EnsureApplication(); }
};

TEST_F(GuiThreadCalls, OnlyTheApplicationsThreadIsTheGuiThread)
{
    EXPECT_TRUE(IsGuiThread());
    bool onWorker = true;
    std::thread([&] { onWorker = IsGuiThread(); }).join();
    EXPECT_FALSE(onWorker);
}

TEST_F(GuiThreadCalls, APostedCallRunsLaterOnTheGuiThreadFromWhereverItWasPosted)
{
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
        EXPECT_EQ(runs.load(), 0) << "posted from " << c.from << ": not run before the event loop's turn";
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
    std::thread([&, keptTarget = QPointer<QWidget>(kept.get()), goneTarget = QPointer<QWidget>(gone.get())] {
        PostToGui(goneTarget, [&](QWidget& widget) { reached.push_back(&widget); });
        PostToGui(keptTarget, [&](QWidget& widget) { reached.push_back(&widget); });
        PostToGui([&] { marker = true; });
    }).join();
    gone.reset();
    ASSERT_TRUE(kittest::WaitUntil([&] { return marker.load(); }));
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
