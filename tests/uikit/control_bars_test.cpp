/*
 * Tests the UI kit's dock bars, main frame, child view and splitter, using a frame subclass that
 * records every bar whose close asks it and can keep or remove that bar. Each test starts from a
 * fresh frame made in SetUp and adds bars through AddBar. A test shows the frame before it clicks
 * a title-bar button. Pending events are run with kittest::Settle before the checks. The frame is
 * held by a QPointer because closing it deletes it, so TearDown only closes a frame that is still
 * alive.
 */
#include "uikit/control_bars.h"
#include "uikit/profuis_main_frame.h"
#include "kit_test_app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QPointer>

#include <vector>

namespace {

// A frame that records the bars it is asked about and answers as told.
class CRecordingFrame : public CProfuisMainFrame {
public:
    // Records the bar and, when told to, removes it from inside its own close. The return value
    // decides the outcome: true keeps the bar shown, false lets it hide, as
    // CloseAsksTheOwnerWhichMayKeepTheBar expects.
    bool OnControlBarClosed(CExtControlBar2* bar) override
    {
        m_Asked.push_back(bar);
        if (m_RemovesBar)
            RemovePanel(bar, this);
        return m_Handles;
    }
    // Read on every close, so a test can switch it between two clicks on the same bar.
    bool m_Handles = false;
    bool m_RemovesBar = false;
    std::vector<CExtControlBar2*> m_Asked;
};

class ControlBars : public ::testing::Test {
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        // Closing the frame deletes it (see FrameDeletesItselfWhenClosed), so it is created anew
        // for each test and never owned by the fixture.
        m_Frame = new CRecordingFrame;
        m_Frame->setCentralWidget(new QLabel(QStringLiteral("view")));
        m_Frame->resize(800, 600);
    }
    void TearDown() override
    {
        // A test may already have closed and deleted the frame, which leaves the QPointer null.
        if (m_Frame)
            m_Frame->close();
        // Runs the deferred deletions queued by the close before the next test starts.
        kittest::Settle();
    }

    CExtControlBar2* AddBar(const wchar_t* caption, UINT id)
    {
        // Passing the frame as owner is what routes the bar's close to OnControlBarClosed.
        auto* bar = new CExtControlBar2(caption, m_Frame, id);
        bar->setWidget(new QLabel(QString::fromWCharArray(caption)));
        m_Frame->addDockWidget(Qt::BottomDockWidgetArea, bar);
        return bar;
    }

    // Clicks the close button of the bar's title bar, as the user does.
    static void ClickClose(CExtControlBar2* bar)
    {
        // QDockWidget gives the close button of its own title bar this object name. Clicking it
        // goes through the same path as a user's click.
        auto* button = bar->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton"));
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        button->click();
        kittest::Settle();
    }

    QPointer<CRecordingFrame> m_Frame;
};

TEST_F(ControlBars, BarIsNamedByItsIdAndBelongsToItsOwner)
{
    CExtControlBar2* bar = AddBar(L"Log window", 154);
    EXPECT_EQ(bar->objectName(), QStringLiteral("Bar154"));
    EXPECT_EQ(bar->windowTitle(), QStringLiteral("Log window"));
    EXPECT_EQ(bar->GetOwnerFrame(), m_Frame);
    EXPECT_EQ(bar->GetBarId(), 154u);
    EXPECT_EQ(bar->allowedAreas(), Qt::AllDockWidgetAreas);

    CExtControlBar2 dynamic;
    // A default-constructed bar takes its name from the default id and has no owner.
    EXPECT_EQ(dynamic.objectName(), QStringLiteral("Bar59397"));   // 0xE805
    EXPECT_EQ(dynamic.GetOwnerFrame(), nullptr);
}

TEST_F(ControlBars, CloseAsksTheOwnerWhichMayKeepTheBar)
{
    CExtControlBar2* bar = AddBar(L"Transfers", 102);
    m_Frame->show();
    // The close button can only be found visible, and clicked, once the frame is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_Frame));

    m_Frame->m_Handles = true;
    ClickClose(bar);
    EXPECT_EQ(m_Frame->m_Asked, std::vector<CExtControlBar2*>{bar});
    EXPECT_TRUE(bar->isVisible());

    m_Frame->m_Handles = false;
    ClickClose(bar);
    EXPECT_EQ(m_Frame->m_Asked.size(), 2u);
    EXPECT_FALSE(bar->isVisible());
    // Hiding through close also unchecks the view action, so triggering that action must show the
    // bar again.
    EXPECT_FALSE(bar->toggleViewAction()->isChecked());

    bar->toggleViewAction()->trigger();
    kittest::Settle();
    EXPECT_TRUE(bar->isVisible());
}

TEST_F(ControlBars, BarWithoutOwnerSimplyHides)
{
    // The bar has no owner, yet it is docked in the frame. Its close must not consult the frame,
    // so m_Asked stays empty.
    auto* bar = new CExtControlBar2(L"Loose", nullptr, 9);
    bar->setWidget(new QLabel(QStringLiteral("content")));
    m_Frame->addDockWidget(Qt::LeftDockWidgetArea, bar);
    m_Frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_Frame));
    ClickClose(bar);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(m_Frame->m_Asked.empty());
}

TEST_F(ControlBars, InATabGroupOnlyTheCurrentBarCloses)
{
    CExtControlBar2* transfers = AddBar(L"Transfers", 102);
    CExtControlBar2* log = AddBar(L"Log window", 154);
    m_Frame->tabifyDockWidget(transfers, log);
    m_Frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_Frame));
    // Raising makes log the current tab, so only it has a visible close button to click.
    log->raise();
    kittest::Settle();
    ASSERT_TRUE(log->isVisible());

    ClickClose(log);
    EXPECT_EQ(m_Frame->m_Asked, std::vector<CExtControlBar2*>{log});
    EXPECT_FALSE(log->isVisible());
    EXPECT_TRUE(transfers->isVisible());
    // Once the current tab closes, the other tab of the group becomes visible and was never
    // hidden.
    EXPECT_FALSE(transfers->isHidden());
}

TEST_F(ControlBars, RemovePanelLeavesNoTrace)
{
    CExtControlBar2* first = AddBar(L"Server A", 2001);
    CExtControlBar2* second = AddBar(L"Server B", 2002);
    CExtControlBar2* third = AddBar(L"Server C", 2003);
    m_Frame->tabifyDockWidget(first, second);
    m_Frame->tabifyDockWidget(first, third);
    m_Frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_Frame));
    second->raise();
    kittest::Settle();

    // The owner removes the bar from inside the bar's own close, as the main window does with a
    // connection bar.
    m_Frame->m_Handles = true;
    // With both flags set, the bar is deleted while its own close handler is still running. The
    // QPointer below shows whether the bar survived.
    m_Frame->m_RemovesBar = true;
    QPointer<CExtControlBar2> removed = second;
    ClickClose(second);
    EXPECT_TRUE(removed.isNull());

    const QList<CExtControlBar2*> bars = m_Frame->findChildren<CExtControlBar2*>();
    EXPECT_EQ(bars.size(), 2);
    // The removed bar must also have left the tab group, leaving first tabbed only with third.
    const QList<QDockWidget*> partners = m_Frame->tabifiedDockWidgets(first);
    EXPECT_EQ(partners, QList<QDockWidget*>{third});
    const QByteArray state = m_Frame->saveState();
    const QString name = QStringLiteral("Bar2002");
    QByteArray utf16Name;
    // Writes the name as big-endian UTF-16 bytes, the form QDataStream uses for a QString. This
    // lets the saved state be searched for any record of the removed bar.
    for (QChar ch : name)
        utf16Name.append(char(ch.unicode() >> 8)).append(char(ch.unicode() & 0xFF));
    EXPECT_FALSE(state.contains(utf16Name));
    EXPECT_TRUE(first->isVisible() || third->isVisible());
}

TEST_F(ControlBars, RemovePanelWithoutFrameOnlyAsserts)
{
    testsupport::CLogCapture log;
    CExtControlBar2* bar = AddBar(L"Kept", 3001);
    // A null frame makes RemovePanel only log its check. The bar keeps its parent.
    CProfuisMainFrame::RemovePanel(bar, nullptr);
    kittest::Settle();
    EXPECT_TRUE(log.Contains("CProfuisMainFrame::RemovePanel FrameThis", 5)) << log.Dump();
    EXPECT_EQ(bar->parent(), m_Frame);
}

TEST_F(ControlBars, FrameDeletesItselfWhenClosed)
{
    QPointer<CRecordingFrame> frame = m_Frame;
    m_Frame->show();
    m_Frame->close();
    kittest::Settle();
    EXPECT_TRUE(frame.isNull());
}

TEST_F(ControlBars, MenuBarIsTheFramesOwn)
{
    auto* menuBar = new CExtUnclosableMenuBar(m_Frame);
    EXPECT_EQ(m_Frame->menuBar(), menuBar);
}

TEST_F(ControlBars, ChildViewKeepsItsChildFillingIt)
{
    CChildView2 view;
    view.resize(300, 200);
    view.show();
    auto* child = new QLabel(QStringLiteral("page host"), &view);
    kittest::Settle();
    EXPECT_EQ(child->geometry(), QRect(0, 0, 300, 200));
    EXPECT_TRUE(child->isVisible());
    view.resize(420, 330);
    kittest::Settle();
    EXPECT_EQ(child->geometry(), QRect(0, 0, 420, 330));
}

TEST_F(ControlBars, SplitterCoversTheLogWindow)
{
    QWidget logWindow;
    logWindow.resize(500, 300);
    CExtSplitterWnd2 splitter;
    // Create parents the splitter to the window and makes it cover the window fully, here 500x300
    // at the origin.
    ASSERT_TRUE(splitter.Create(&logWindow));
    EXPECT_EQ(splitter.parentWidget(), &logWindow);
    EXPECT_EQ(splitter.geometry(), QRect(0, 0, 500, 300));
    EXPECT_EQ(splitter.orientation(), Qt::Horizontal);

    testsupport::CLogCapture log;
    CExtSplitterWnd2 orphan;
    // Without a parent, Create fails and logs under its own name.
    EXPECT_FALSE(orphan.Create(nullptr));
    EXPECT_TRUE(log.Contains("CExtSplitterWnd2::Create", 5));
}

} // namespace
