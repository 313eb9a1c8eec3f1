/*
 * Tests CRedrawLock, a scoped lock that switches off a widget's updates while it lives and
 * repaints the widget once when the last lock on it ends. CCountingWidget counts its paint events;
 * the fixture shows two of them, waits until both are exposed, lets pending paints run and resets
 * the counts so each test starts from zero. The tests cover nested locks, locks on two widgets, a
 * hidden widget, a widget deleted while locked, and a lock taken off the GUI thread, which must
 * change nothing and only log.
 */
#include "uikit/redraw_lock.h"
#include "kit_test_app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <memory>
#include <optional>
#include <thread>

namespace {

class CCountingWidget : public QWidget {
public:
    int m_Paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++m_Paints;
        QPainter(this).fillRect(rect(), Qt::white);
    }
};

class RedrawLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        m_First = std::make_unique<CCountingWidget>();
        m_Second = std::make_unique<CCountingWidget>();
        for (CCountingWidget* widget : {m_First.get(), m_Second.get()}) {
            widget->resize(120, 80);
            widget->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
        }
        kittest::Settle();
        // Reset after Settle so the paints from first showing the widgets do not count.
        m_First->m_Paints = m_Second->m_Paints = 0;
    }

    std::unique_ptr<CCountingWidget> m_First;
    std::unique_ptr<CCountingWidget> m_Second;
};

TEST_F(RedrawLock, NestedLocksRepaintOnceAtTheOuterEnd)
{
    {
        CRedrawLock outer(m_First.get());
        EXPECT_FALSE(m_First->updatesEnabled());
        {
            CRedrawLock inner(m_First.get());
            m_First->update();
            kittest::Settle();
        }
        EXPECT_FALSE(m_First->updatesEnabled());
        m_First->update();
        kittest::Settle();
        EXPECT_EQ(m_First->m_Paints, 0);
    }
    EXPECT_TRUE(m_First->updatesEnabled());
    EXPECT_EQ(m_First->m_Paints, 1);   // painted at once
    // Later event-loop turns must not add a second paint for the update() calls made while the
    // widget was locked.
    kittest::Settle();
    QTest::qWait(50);
    EXPECT_EQ(m_First->m_Paints, 1);
}

TEST_F(RedrawLock, LocksOnTwoWidgetsAreIndependent)
{
    // std::optional lets the test end the first lock at a chosen moment with reset().
    std::optional<CRedrawLock> first(m_First.get());
    {
        CRedrawLock second(m_Second.get());
        EXPECT_FALSE(m_Second->updatesEnabled());
    }
    // Ending the lock on m_Second repainted it at once, while m_First stays locked and unpainted.
    EXPECT_EQ(m_Second->m_Paints, 1);
    EXPECT_TRUE(m_Second->updatesEnabled());
    EXPECT_FALSE(m_First->updatesEnabled());
    m_Second->update();
    kittest::Settle();
    EXPECT_EQ(m_Second->m_Paints, 2);
    EXPECT_EQ(m_First->m_Paints, 0);
    first.reset();
    EXPECT_EQ(m_First->m_Paints, 1);
}

TEST_F(RedrawLock, HiddenWidgetIsLeftAlone)
{
    // Hidden when the lock is made, so the lock leaves its updates enabled.
    m_First->hide();
    {
        CRedrawLock lock(m_First.get());
        EXPECT_TRUE(m_First->updatesEnabled());
        m_First->show();   // shown while locked: it paints as usual
        kittest::Settle();
    }
    const int paintsAfterShow = m_First->m_Paints;
    kittest::Settle();
    EXPECT_EQ(m_First->m_Paints, paintsAfterShow);
    EXPECT_TRUE(m_First->updatesEnabled());
}

TEST_F(RedrawLock, WidgetDestroyedWhileLockedEndsQuietly)
{
    auto* widget = new CCountingWidget;
    widget->show();
    {
        CRedrawLock lock(widget);
        // Deleted inside the lock's scope, so the lock's end meets a widget that no longer exists.
        delete widget;
    }
    // A new lock on another widget still switches it off: the registry has no stale count.
    CRedrawLock lock(m_Second.get());
    EXPECT_FALSE(m_Second->updatesEnabled());
}

TEST_F(RedrawLock, LockFromAnotherThreadOnlyAsserts)
{
    testsupport::CLogCapture log;
    // A lock made on a worker thread leaves the widget's updates enabled and writes a log entry
    // naming the constructor.
    std::thread([this] { CRedrawLock lock(m_First.get()); }).join();
    EXPECT_TRUE(m_First->updatesEnabled());
    EXPECT_TRUE(log.Contains("CRedrawLock::CRedrawLock", 5)) << log.Dump();
    // A later lock on the GUI thread still switches updates off, so the failed lock left no count
    // behind.
    CRedrawLock lock(m_First.get());
    EXPECT_FALSE(m_First->updatesEnabled());
}

} // namespace
