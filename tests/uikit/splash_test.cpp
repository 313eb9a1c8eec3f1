// corvane-test: serial
#include "uikit/splash.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include <memory>

namespace {

class Splash : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }

    // Runs the event loop until `ms` have passed since `clock` started.
    static void RunUntil(const QElapsedTimer& clock, qint64 ms)
    {
        // Waits in steps of at most 10 ms and never past ms, so the time points of the cases below
        // are met closely.
        while (clock.elapsed() < ms)
            QTest::qWait(static_cast<int>(std::min<qint64>(10, ms - clock.elapsed())));
    }

    // Returns the first visible CSplashWnd among the top-level widgets, or null when none is
    // shown.
    static CSplashWnd* FindSplash()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* splash = qobject_cast<CSplashWnd*>(widget); splash && splash->isVisible())
                return splash;
        }
        return nullptr;
    }
};

TEST_F(Splash, StaysAtLeastTwoSecondsAndUntilAllowed)
{
    // Times in ms from the clock's start: when CanClose is called, a moment the splash must still
    // be shown, and the deadline by which it must be gone.
    struct Case {
        qint64 canCloseAt;
        qint64 stillShownAt;
        qint64 goneBy;
    } const cases[] = {
        {500, 1900, 2300},
        {3000, 2900, 3100},
    };
    // First case: CanClose comes at 500 ms, but the splash keeps its two seconds, still shown at
    // 1900 and gone by 2300. Second case: CanClose at 3000 is later than two seconds, so the
    // splash is shown at 2900 and gone by 3100.
    for (const Case& c : cases) {
        QElapsedTimer clock;
        clock.start();
        CSplashThread splash;
        ASSERT_TRUE(splash.IsShown());
        RunUntil(clock, c.canCloseAt);
        splash.CanClose();
        RunUntil(clock, c.stillShownAt);
        EXPECT_TRUE(splash.IsShown()) << c.canCloseAt;
        // The time-out is what remains until goneBy, for example 2300 minus the elapsed 1900-odd
        // ms.
        EXPECT_TRUE(kittest::WaitUntil([&] { return !splash.IsShown(); }, int(c.goneBy - clock.elapsed())))
            << c.canCloseAt;
        // Delivers deferred deletions before the next case makes another splash.
        kittest::Settle();
    }
}

TEST_F(Splash, DestroyedEarlyIsGoneAtOnce)
{
    auto splash = std::make_unique<CSplashThread>();
    // WaitUntil turns the event loop because the window may appear only after some events are
    // processed.
    ASSERT_TRUE(kittest::WaitUntil([] { return FindSplash() != nullptr; })) << "the splash never showed";
    QPointer<CSplashWnd> window = FindSplash();
    ASSERT_FALSE(window.isNull());
    // Destroying the splash object removes its window at once: the QPointer is null right after
    // reset, with no event-loop turn in between.
    splash.reset();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(FindSplash(), nullptr);
}

TEST_F(Splash, IsOnTopWithoutTaskBarEntryAndShowsThePicture)
{
    CSplashThread splash;
    CSplashWnd* window = FindSplash();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    // The type bits of the flags must be exactly SplashScreen, the test's way of showing the
    // window has no task bar entry.
    EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::SplashScreen);
    EXPECT_FALSE(window->pixmap().isNull());
    // The window has exactly the picture's size.
    EXPECT_EQ(window->size(), window->pixmap().size());
}

TEST_F(Splash, ClickAndMoveDragsThePicture)
{
    CSplashThread splash;
    CSplashWnd* window = FindSplash();
    ASSERT_NE(window, nullptr);
    const QPoint start = window->pos();
    // Pressed at (20,20), moved to (60,50) with the left button held and released there, so the
    // window must move by the difference, (40,30).
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // The move event is built by hand so that its buttons field reports the left button as held.
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 50), window->mapToGlobal(QPointF(60, 50)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(60, 50));
    EXPECT_TRUE(splash.IsShown());
    EXPECT_EQ(window->pos(), start + QPoint(40, 30));
}

TEST_F(Splash, ClosingRaisesTheMainWindow)
{
    QMainWindow frame;
    frame.show();
    QWidget other;
    other.show();
    // Another window is made active first, so an active main window afterwards can only come from
    // the splash closing.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    {
        // The splash is made and destroyed at once; its end alone must activate the main window.
        CSplashThread splash;
    }
    EXPECT_TRUE(QTest::qWaitForWindowActive(&frame));
}

// A question open over the main window when the splash goes (the first-start question) stays the
// active window above it.
TEST_F(Splash, ClosingKeepsAnOpenQuestionAboveTheMainWindow)
{
    QMainWindow frame;
    frame.show();
    QDialog question(&frame);
    question.setModal(true);
    question.show();
    // The modal question must already be the active modal widget before the splash is made.
    ASSERT_EQ(QApplication::activeModalWidget(), &question);
    {
        CSplashThread splash;
    }
    EXPECT_TRUE(QTest::qWaitForWindowActive(&question));
    EXPECT_TRUE(question.isVisible());
}

} // namespace
