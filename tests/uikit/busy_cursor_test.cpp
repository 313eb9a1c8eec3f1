// The busy cursor: the wait cursor from the first raise of the nesting count until it is back at
// 0, then the arrow (no override cursor) again.
#include "uikit/busy_cursor.h"

#include "base/sync.h"

#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>

namespace {

bool ShowsWaitCursor()
{
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

class BusyCursor : public testing::Test {
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        ASSERT_EQ(plib::GetBusyCursorCount()->load(), 0);
        ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
};

} // namespace

TEST_F(BusyCursor, TheWaitCursorStaysUntilTheCountIsBackAtZero)
{
    BeginBusyCursor();
    BeginBusyCursor();
    EXPECT_EQ(plib::GetBusyCursorCount()->load(), 2);
    EXPECT_TRUE(ShowsWaitCursor());

    EndBusyCursor();
    EXPECT_EQ(plib::GetBusyCursorCount()->load(), 1);
    EXPECT_TRUE(ShowsWaitCursor());

    EndBusyCursor();
    EXPECT_EQ(plib::GetBusyCursorCount()->load(), 0);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(BusyCursor, NestedScopesKeepTheWaitCursorUntilTheOuterOneEnds)
{
    {
        CBusyCursor outer;
        {
            CBusyCursor inner;
            EXPECT_TRUE(ShowsWaitCursor());
        }
        EXPECT_TRUE(ShowsWaitCursor());
        // A section that the scope's owner ends itself (the design's callers pair the count by hand).
        BeginBusyCursor();
        EndBusyCursor();
        EXPECT_TRUE(ShowsWaitCursor());
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(BusyCursor, LoweringAtZeroChangesNothing)
{
    // A cursor that someone else put up is not taken away by an unpaired end.
    QGuiApplication::setOverrideCursor(QCursor(Qt::CrossCursor));
    EndBusyCursor();
    EXPECT_EQ(plib::GetBusyCursorCount()->load(), 0);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::CrossCursor);
    QGuiApplication::restoreOverrideCursor();

    CBusyCursor busy;
    EXPECT_TRUE(ShowsWaitCursor());
}
