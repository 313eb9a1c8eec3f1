// Tests of the grid window: column fitting and the header menu, keys and type-ahead, the lasso
// and the key column, menus, sorting, editing and the batching of changes (offscreen Qt).
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"

#include "tests/uikit/kit_test_app.h"
#include "tests/support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <numeric>

namespace {

// A grid whose popup menus are answered by the test: the chooser sees the menu and names the
// entry to pick (an empty text dismisses the menu).
class CTestGrid : public CExtGridWnd2 {
public:
    using CExtGridWnd2::CExtGridWnd2;
    // An unset chooser acts like one that returns empty text, so every menu is dismissed without a
    // pick.
    std::function<QString(QMenu&)> chooser;
    // Counts each call of ExecPopupMenu, which is each menu the grid asks to run; tests use it to
    // tell whether an empty menu was shown at all.
    int menus = 0;
    // What the last menu showed, entry by entry.
    struct Entry {
        QString text;
        bool enabled, checked, separator;
        QString toolTip;
    };
    // Cleared and refilled on every menu, so it only ever describes the most recent one; tests
    // read its entries by position.
    std::vector<Entry> lastActions;

protected:
    // Never calls the base version and ignores the point, so no menu opens: it records the
    // entries, asks the chooser, and returns the matching action, or nullptr to tell the grid
    // nothing was chosen.
    QAction* ExecPopupMenu(QMenu& menu, const QPoint&) override
    {
        ++menus;
        lastActions.clear();
        for (QAction* action : menu.actions())
            lastActions.push_back({action->text(), action->isEnabled(), action->isChecked(), action->isSeparator(), action->toolTip()});
        // The chooser runs after the entries are recorded, so it sees the same menu that
        // lastActions describes.
        const QString text = chooser ? chooser(menu) : QString();
        // Matching is by exact text and the first match wins. The empty check keeps a dismissed
        // menu from matching a separator, whose text is empty.
        for (QAction* action : menu.actions()) {
            if (!text.isEmpty() && action->text() == text) return action;
        }
        return nullptr;
    }
};

// Each test gets a new fixture and so a new grid; SetUpTestSuite runs before the first of them, so
// the application exists before that member grid is constructed.
class GridWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kittest::EnsureApplication(); }

    // A shown grid with the given columns and rows; cell (c, r) holds texts[r] in column 0 and
    // "r<r>c<c>" elsewhere.
    void Fill(const std::vector<std::pair<plib::TString, int>>& columns, const std::vector<QString>& names)
    {
        // Columns are added first, so the cell loop below covers every column the grid has,
        // including any added before Fill; all rows come from one RowAdd.
        for (const auto& [text, width] : columns) grid.AddColumn(text, width);
        grid.RowAdd(static_cast<int>(names.size()));
        for (int row = 0; row < static_cast<int>(names.size()); ++row) {
            for (int column = 0; column < grid.ColumnCountGet(); ++column) {
                // For example, Fill({{Name,100},{Size,100}}, {"a","b"}) puts "b" in (0,1) and
                // "r1c1" in (1,1).
                const QString text = column == 0 ? names[static_cast<std::size_t>(row)]
                                                 : QStringLiteral("r%1c%2").arg(row).arg(column);
                grid.GridCellGetOrCreate<CExtGridCellString>(column, row)->SetText(FromQString(text));
            }
        }
    }

    // processEvents lets the show and the layout finish before a test measures widths or cell
    // rectangles.
    void Show(int width = 400, int height = 300)
    {
        grid.resize(width, height);
        grid.show();
        QApplication::processEvents();
    }

    std::vector<int> Widths() const
    {
        std::vector<int> widths;
        for (int column = 0; column < grid.ColumnCountGet(); ++column) widths.push_back(grid.GetColumnWidth(column));
        return widths;
    }

    // Sends the event straight to the widget, by default the viewport where cell clicks land.
    // button is the one that changed and buttons those still held, so a release passes NoButton as
    // held. The global position is mapped from the same point so both agree.
    void Mouse(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint position,
               QWidget* target = nullptr)
    {
        QWidget* widget = target ? target : grid.viewport();
        QMouseEvent event(type, position, widget->mapToGlobal(position), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

    // The centre of a cell in viewport coordinates.
    QPoint CellCentre(int column, int row) const { return grid.visualRect(grid.model()->index(row, column)).center(); }

    // One entry per cell GetSelectedRowCells returns, turned into its row number, in the order
    // that call gives them.
    std::vector<int> SelectedRows() const
    {
        std::vector<int> rows;
        for (CExtGridCell* cell : grid.GetSelectedRowCells()) rows.push_back(grid.RowOfCell(cell));
        return rows;
    }

    CTestGrid grid;
};

// ---- Fitting ------------------------------------------------------------------------------------

TEST_F(GridWindowTest, ResizeFitsColumnsInTheirProportions)
{
    // changes false means the widths must come out exactly as set; true means they must be scaled
    // to the room.
    struct Case {
        const char* what;
        std::vector<int> widths;
        int rows;
        int clientWidth;
        bool changes;
    };
    // Traced: in case one the room is 400 - 5 = 395, so 100 and 300 become 98.75 and 296.25. In
    // case two, 200 rows bring the bar, the room is 480 and 50:100:150 become 80, 160 and 240. A 0
    // width stays 0 under the scaling. The all-hidden case sums to 0 and takes the exact-width
    // branch, so the expected value never divides by zero.
    const Case cases[] = {
        {"two columns, no bar", {100, 300}, 3, 400, true},
        {"three columns, vertical bar", {50, 100, 150}, 200, 500, true},
        {"a hidden column stays hidden", {100, 0, 100}, 3, 300, true},
        {"20 px or less changes nothing", {100, 300}, 3, 20, false},
        {"all columns hidden stay hidden", {0, 0}, 3, 300, false},
    };
    // A local grid per case, so widths left by one case cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestGrid g;
        for (std::size_t i = 0; i < c.widths.size(); ++i)
            g.AddColumn(plib::TString(L"Col") + plib::TString::FromInt64(static_cast<int>(i)), c.widths[i]);
        g.RowAdd(c.rows);
        g.resize(600, 300);
        g.show();
        QApplication::processEvents();
        // The widths as the test sets them, then the resize under test.
        for (std::size_t i = 0; i < c.widths.size(); ++i) g.SetColumnWidth(static_cast<int>(i), c.widths[i]);
        // isVisibleTo asks about the bar relative to the grid itself. At height 300 the test
        // expects the bar for 200 rows and not for 3.
        const bool bar = g.verticalScrollBar()->isVisibleTo(&g);
        EXPECT_EQ(bar, c.rows > 100);
        g.resize(c.clientWidth, 300);
        QApplication::processEvents();
        const int sum = std::accumulate(c.widths.begin(), c.widths.end(), 0);
        // The room the test expects: 20 px kept free for a vertical bar, 5 px without one.
        const int available = c.clientWidth - (bar ? 20 : 5);
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            const int width = g.GetColumnWidth(static_cast<int>(i));
            if (!c.changes) {
                EXPECT_EQ(width, c.widths[i]) << "column " << i;
            } else {
                // Each column keeps its share of the old sum; the 1 px tolerance covers rounding
                // to whole pixels.
                EXPECT_NEAR(width, c.widths[i] * static_cast<double>(available) / sum, 1.0) << "column " << i;
            }
        }
    }
}

// A first column of 1 px, below five, must come back at a tenth of the room. At width 300 with no
// bar that is 295 * 0.1 = 29.5, truncated to 29.
TEST_F(GridWindowTest, FirstColumnComesBackToATenthBelowFivePixels)
{
    grid.AddColumn(L"Name", 1);
    grid.AddColumn(L"Size", 1000);
    Show(400);
    // Set after showing, so the resize below starts from a 1 px first column.
    grid.SetColumnWidth(0, 1);
    grid.SetColumnWidth(1, 1000);
    grid.resize(300, 300);
    QApplication::processEvents();
    EXPECT_EQ(grid.GetColumnWidth(0), static_cast<int>(295 * 0.1));
    // The first column's header text is recorded as it was added.
    EXPECT_EQ(grid.m_firstColumnText, plib::TString(L"Name"));
}

TEST_F(GridWindowTest, HeaderMenuHidesAndShowsColumnsWithTheirShare)
{
    Fill({{L"Name", 100}, {L"Size", 100}, {L"Type", 200}}, {"a", "b"});
    // At 405 px with no bar the room is 400, which the added widths 100 + 100 + 200 already fill.
    Show(405);
    // The whole widget width, which the grid uses as the denominator when it stores a hidden
    // column's share.
    const int clientWidth = grid.width();
    QWidget* header = grid.horizontalHeader()->viewport();
    // Only a right-button release is sent: the header menu opens on release. The chooser is set
    // first, so the menu is answered by choice.
    auto rightClickHeader = [&](const QString& choice) {
        grid.chooser = [choice](QMenu&) { return choice; };
        Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(10, 5), header);
    };

    // The menu: one checked entry per shown column, the first one disabled while shown.
    rightClickHeader(QString());
    // Five entries: one per column, a separator, then the best-fit entry. Entry 0 is disabled
    // because the first column may not be hidden while it is shown.
    ASSERT_EQ(grid.lastActions.size(), 5u);
    EXPECT_FALSE(grid.lastActions[0].enabled);
    EXPECT_TRUE(grid.lastActions[1].enabled);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(grid.lastActions[static_cast<std::size_t>(i)].checked);
    EXPECT_TRUE(grid.lastActions[3].separator);
    EXPECT_EQ(grid.lastActions[4].text, QStringLiteral("Best fit column widths"));

    // Read before hiding, since hiding sets the width to 0.
    const int sizeBefore = grid.GetColumnWidth(1);
    rightClickHeader(QStringLiteral("Size"));
    EXPECT_EQ(grid.GetColumnWidth(1), 0);
    EXPECT_TRUE(grid.horizontalHeader()->isSectionHidden(1));
    // The share is keyed by the header text and is the width before hiding divided by the widget
    // width.
    EXPECT_DOUBLE_EQ(grid.m_hiddenColumnFractions[L"Size"], static_cast<double>(sizeBefore) / clientWidth);
    // A second menu, dismissed, only to read how the hidden column's entry is now drawn.
    rightClickHeader(QString());
    EXPECT_FALSE(grid.lastActions[1].checked);

    // Shown again: its remembered share of the width, then the columns are fitted together.
    const double others = grid.GetColumnWidth(0) + grid.GetColumnWidth(2);
    rightClickHeader(QStringLiteral("Size"));
    EXPECT_FALSE(grid.horizontalHeader()->isSectionHidden(1));
    // The stored share times the same widget width, truncated, gives back about sizeBefore. The
    // refit then scales all shown columns to the room of 400. For example, with 100 restored and
    // 400 for the others, Size gets 100 * 400 / 500 = 80.
    const double restored = static_cast<int>(clientWidth * (static_cast<double>(sizeBefore) / clientWidth));
    EXPECT_NEAR(grid.GetColumnWidth(1), restored * (clientWidth - 5) / (restored + others), 1.0);

    // A column hidden by its owner and never through the menu comes back at a tenth.
    grid.SetColumnWidth(2, 0);
    rightClickHeader(QStringLiteral("Type"));
    // No share is looked up or stored for Type, so it comes back at a tenth instead.
    EXPECT_EQ(grid.m_hiddenColumnFractions.count(L"Type"), 0u);
    EXPECT_GT(grid.GetColumnWidth(2), 0);

    // Hiding the first column is possible once it is hidden by its owner: then its entry is enabled.
    grid.SetColumnWidth(0, 0);
    rightClickHeader(QString());
    EXPECT_TRUE(grid.lastActions[0].enabled);
}

TEST_F(GridWindowTest, ShowingAColumnWithoutShareGivesATenth)
{
    // Size starts at width 0, hidden by its owner, so it has no stored share.
    Fill({{L"Name", 100}, {L"Size", 0}}, {"a"});
    Show(405);
    grid.chooser = [](QMenu&) { return QStringLiteral("Size"); };
    // The tenth before the refit: with Name at 400, Size at 40 shares 440 px as 400:40.
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(10, 5), grid.horizontalHeader()->viewport());
    const double name = grid.GetColumnWidth(0);
    const double size = grid.GetColumnWidth(1);
    // A tolerance of 0.01 leaves room for pixel rounding around 40 / 440 ≈ 0.091.
    EXPECT_NEAR(size / (name + size), 40.0 / 440.0, 0.01);
}

TEST_F(GridWindowTest, RefreshColumnLayoutRefitsOnlyWhenTheVerticalBarChanged)
{
    Fill({{L"Name", 100}, {L"Size", 100}}, {"a"});
    // One row at height 200 leaves no vertical bar, which the next line checks.
    Show(405, 200);
    EXPECT_FALSE(grid.verticalScrollBar()->isVisibleTo(&grid));
    // A manual width, to see whether the refresh overwrites it.
    grid.SetColumnWidth(0, 30);
    grid.RefreshColumnLayout();
    EXPECT_EQ(grid.GetColumnWidth(0), 30) << "bar unchanged: nothing happens";

    // 101 rows at this height bring the bar; processEvents lets it appear before the refresh reads
    // its state.
    grid.RowAdd(100);
    QApplication::processEvents();
    ASSERT_TRUE(grid.verticalScrollBar()->isVisibleTo(&grid));
    grid.RefreshColumnLayout();
    // With the bar the room is 405 - 20 = 385 px.
    EXPECT_NEAR(grid.GetColumnWidth(0) + grid.GetColumnWidth(1), 405 - 20, 1);

    // The bar state now matches the last fit, so the refresh must leave this manual width alone.
    grid.SetColumnWidth(0, 30);
    grid.RefreshColumnLayout();
    EXPECT_EQ(grid.GetColumnWidth(0), 30) << "fitted with the bar already";
}

// The vertical bar comes a turn of the event loop after the rows that need it, and goes after
// those that leave: each time the columns are fitted to the room it leaves, also where the style
// draws the bar wider than the 20 px the grid keeps free for it; the grid never scrolls sideways
// because of it.
TEST_F(GridWindowTest, ColumnsMakeRoomForTheVerticalBarWhenItComesAndTakeItBackWhenItGoes)
{
    struct Case {
        const char* what;
        QString styleSheet;
    } const cases[] = {
        {"the style's own bar", QString()},
        {"a bar wider than 20 px", QStringLiteral("QScrollBar:vertical { width: 30px; }")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestGrid g;
        // An empty sheet keeps the style's own bar; the other case draws the bar 30 px wide, wider
        // than the 20 px the grid keeps free.
        g.setStyleSheet(c.styleSheet);
        g.AddColumn(L"Name", 200);
        g.AddColumn(L"Size", 100);
        g.resize(400, 300);
        g.show();
        kittest::Settle();
        // 3, then 200, then 3 rows: the bar first comes and then goes, and each step is checked.
        for (const int rows : {3, 200, 3}) {
            SCOPED_TRACE(testing::Message() << rows << " rows");
            // Removing all rows first makes the count exactly the listed one.
            g.RowRemoveAll();
            g.RowAdd(rows);
            // Settled after the rows change, because the bar only comes or goes on a later turn of
            // the event loop.
            kittest::Settle();
            const bool bar = rows > 100;
            ASSERT_EQ(g.verticalScrollBar()->isVisible(), bar);
            const int columns = g.GetColumnWidth(0) + g.GetColumnWidth(1);
            // Columns wider than the viewport would reach under the bar and need sideways
            // scrolling, which the next check rules out.
            EXPECT_LE(columns, g.viewport()->width()) << "the columns reach under the bar";
            EXPECT_FALSE(g.horizontalScrollBar()->isVisible());
            // ColumnRoom(bar) is the grid's own figure for the room; the columns must sum to it
            // exactly.
            EXPECT_EQ(columns, g.ColumnRoom(bar)) << "the columns fill the room";
            // It may be smaller than the fixed reserve leaves, as when the 30 px bar takes more
            // than 20 px.
            EXPECT_LE(g.ColumnRoom(bar), 400 - (bar ? 20 : 5));
            // The 200:100 ratio must hold after every refit.
            EXPECT_NEAR(g.GetColumnWidth(0), 2.0 * g.GetColumnWidth(1), 1.0) << "in their proportions";
        }
    }
}

// ---- Keys ---------------------------------------------------------------------------------------

TEST_F(GridWindowTest, TypeAheadSeeksTheFirstRowInCapitals)
{
    // "zeta" and "Beta" come before the A rows, and "abacus" before "AbC", so each search must
    // find the first match and not just any one.
    Fill({{L"Name", 100}, {L"Size", 100}}, {"zeta", "Beta", "abacus", "AbC", "b2"});
    Show();
    grid.setFocus();
    // "a" finds "abacus" in row 2, the first row starting with A in any case.
    QTest::keyClick(&grid, 'a');
    EXPECT_EQ(SelectedRows(), std::vector<int>({2}));
    // Typed within the second, the keys join to "abc": "abacus" no longer matches and "AbC" in row
    // 3 does.
    QTest::keyClick(&grid, 'b');
    QTest::keyClick(&grid, 'c');
    EXPECT_EQ(SelectedRows(), std::vector<int>({3})) << "\"abc\" within a second: first row starting ABC";
    EXPECT_EQ(grid.FocusRowGet(), 3);

    // Longer than the one-second window, so the typed text starts afresh.
    QTest::qWait(1100);
    QTest::keyClick(&grid, 'b');
    // "b" alone matches "Beta" in row 1 before "b2" in row 4.
    EXPECT_EQ(SelectedRows(), std::vector<int>({1})) << "after 1.1 s: B alone";

    // No match keeps the selection; Space and Backspace are type-ahead characters too.
    QTest::keyClick(&grid, Qt::Key_Space);
    // The text grows to "b " and no row starts with it, so the selection stays.
    EXPECT_EQ(SelectedRows(), std::vector<int>({1}));
    QTest::keyClick(&grid, Qt::Key_Backspace);
    EXPECT_EQ(SelectedRows(), std::vector<int>({1}));
}

// The key filter returns false throughout, so every key it sees goes on to the grid's own
// handling.
TEST_F(GridWindowTest, CtrlASelectsAllAndEnterDeleteAndKeyFilterFollowTheirOrder)
{
    Fill({{L"Name", 100}}, {"one", "two", "three"});
    Show();
    grid.setFocus();
    int keyDowns = 0;
    int lastKey = 0;
    grid.m_onKeyDown = [&](int key) {
        ++keyDowns;
        lastKey = key;
        return false;
    };
    QTest::keyClick(&grid, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(SelectedRows(), std::vector<int>({0, 1, 2}));
    // Even though the filter sees Ctrl+A first, the grid still selects all rows because the filter
    // did not take the key.
    EXPECT_EQ(lastKey, static_cast<int>(Qt::Key_A)) << "the filter sees Ctrl+A first";
    keyDowns = 0;

    // Enter with an activation callback is consumed even with nothing focused.
    int activations = 0;
    grid.m_onActivate = [&](CExtGridCell*) { ++activations; };
    // Clears the selection so that, for the test, nothing is focused when Enter arrives.
    grid.selectionModel()->clear();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(&grid, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // Enter with nothing focused is accepted but activates nothing, and it never reaches the key
    // filter.
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(keyDowns, 0);
    grid.SelectRowRange(1, 1);
    // Key_Enter, the keypad key, activates the selected row just as Return would.
    QTest::keyClick(&grid, Qt::Key_Enter);
    EXPECT_EQ(activations, 1);

    // Delete without its callback goes on to the key filter; with it, it stops there.
    QTest::keyClick(&grid, Qt::Key_Delete);
    EXPECT_EQ(keyDowns, 1);
    EXPECT_EQ(lastKey, static_cast<int>(Qt::Key_Delete));
    int deletes = 0;
    grid.m_onDeleteKey = [&] { ++deletes; };
    // With the callback set, Delete stops there and the filter count stays at 1.
    QTest::keyClick(&grid, Qt::Key_Delete);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(keyDowns, 1);

    // A key the filter takes never reaches the type-ahead.
    grid.m_onKeyDown = [](int key) { return key == Qt::Key_T; };
    grid.SelectRowRange(0, 0);
    QTest::keyClick(&grid, 't');
    EXPECT_EQ(SelectedRows(), std::vector<int>({0}));
}

TEST_F(GridWindowTest, TabLeavesTheGridAndEscClosesTheDialog)
{
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    // Owned by the dialog through its parent, as are the layout and the edit.
    auto* dialogGrid = new CExtGridWnd2(&dialog);
    auto* edit = new QLineEdit(&dialog);
    layout->addWidget(dialogGrid);
    layout->addWidget(edit);
    dialogGrid->AddColumn(L"Name", 100);
    dialogGrid->RowAdd(2);
    dialog.show();
    dialog.activateWindow();
    // Keyboard focus needs an active window, so the test waits for it before giving the grid
    // focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialogGrid->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), dialogGrid);
    QTest::keyClick(dialogGrid, Qt::Key_Tab);
    // The grid does not take Tab, so focus moves to the next widget in the dialog.
    EXPECT_EQ(QApplication::focusWidget(), edit);

    dialogGrid->setFocus();
    QTest::keyClick(dialogGrid, Qt::Key_Escape);
    // Escape reaches the dialog, which closes and is rejected.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// ---- Mouse --------------------------------------------------------------------------------------

TEST_F(GridWindowTest, KeyColumnHoldsTheFocusAndItsLassoSelectsKeyCells)
{
    Fill({{L"Name", 100}, {L"Size", 100}, {L"Type", 100}}, {"a", "b", "c", "d", "e"});
    // The key column is named by its header text, so "Size" means column 1; it is set before the
    // grid is shown.
    grid.m_keyColumn = L"Size";
    int drags = 0;
    grid.m_onBeginDrag = [&](CExtGridCell*) { ++drags; };
    Show();

    // A click on another column leaves the focus in the key column of that row.
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, CellCentre(2, 1));
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, CellCentre(2, 1));
    // The current index moves to the key column of the clicked row, not the clicked column.
    EXPECT_EQ(grid.currentIndex().column(), 1);
    EXPECT_EQ(grid.currentIndex().row(), 1);

    // A press on another column starts a lasso, not a drag; it selects the rows it crosses.
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, CellCentre(0, 1));
    EXPECT_TRUE(grid.IsLassoActive());
    // Dragging down to row 3 selects rows 1 to 3, marks their key cells as selected and moves the
    // current index to row 3 in the key column.
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, CellCentre(2, 3));
    EXPECT_EQ(SelectedRows(), std::vector<int>({1, 2, 3}));
    for (int row = 1; row <= 3; ++row) EXPECT_TRUE(grid.selectionModel()->isSelected(grid.model()->index(row, 1)));
    EXPECT_EQ(grid.currentIndex().column(), 1);
    EXPECT_EQ(grid.currentIndex().row(), 3);
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, CellCentre(2, 3));
    EXPECT_FALSE(grid.IsLassoActive());
    EXPECT_EQ(drags, 0);

    // A press in the key column with a drag callback drags.
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, CellCentre(1, 4));
    EXPECT_FALSE(grid.IsLassoActive());
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, CellCentre(1, 4) + QPoint(0, 30));
    EXPECT_EQ(drags, 1);
    // Releases the button so no press is left hanging at the end of the test.
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, CellCentre(1, 4) + QPoint(0, 30));
}

TEST_F(GridWindowTest, LassoFromBelowTheRowsSelectsWholeRowsAndAClickThereClears)
{
    Fill({{L"Name", 100}, {L"Size", 100}}, {"a", "b", "c", "d"});
    Show(400, 400);
    // 100 px below the last row's centre, with four rows in a 400 px grid, is empty space; the
    // assertion makes sure of it.
    const QPoint below(50, CellCentre(0, 3).y() + 100);
    ASSERT_FALSE(grid.indexAt(below).isValid());

    // Without a key column or drag callback, a press on empty space starts a lasso.
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, below);
    ASSERT_TRUE(grid.IsLassoActive());
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, CellCentre(1, 2));
    // A lasso from below the rows reaches down to the last row, so moving to row 2 selects rows 2
    // and 3.
    EXPECT_EQ(SelectedRows(), std::vector<int>({2, 3}));
    // selectedRows counts only rows with every column selected, so 2 here means whole rows.
    EXPECT_EQ(grid.selectionModel()->selectedRows().size(), 2);
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, CellCentre(1, 0));
    // Moving up to row 0 widens the lasso to every row.
    EXPECT_EQ(SelectedRows(), std::vector<int>({0, 1, 2, 3}));
    // A move without the button held ends the lasso as a release.
    Mouse(QEvent::MouseMove, Qt::NoButton, Qt::NoButton, CellCentre(1, 0));
    EXPECT_FALSE(grid.IsLassoActive());

    // A click on the empty space clears selection and focus.
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, below);
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, below + QPoint(2, 2));
    EXPECT_TRUE(SelectedRows().empty());
    // The focus is cleared as well: -1 means no focused row.
    EXPECT_EQ(grid.FocusRowGet(), -1);

    // With a drag callback and no key column no press lassos.
    grid.m_onBeginDrag = [](CExtGridCell*) {};
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, below);
    EXPECT_FALSE(grid.IsLassoActive());
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, below);
}

// The chooser is unset, so the header menu that opens is dismissed at once.
TEST_F(GridWindowTest, HeaderPressNeverLassosAndRightClicksOutsideCellsCallNoCallback)
{
    Fill({{L"Name", 100}, {L"Size", 100}}, {"a", "b"});
    Show();
    int menuCalls = 0;
    int itemCalls = 0;
    grid.m_onContextMenu = [&](CExtGridCell*, QPoint&) { ++menuCalls; };
    grid.m_getContextMenuItems = [&](CExtGridCell*) {
        ++itemCalls;
        return std::vector<GridMenuItem>();
    };
    QWidget* header = grid.horizontalHeader()->viewport();
    QTest::mousePress(header, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    EXPECT_FALSE(grid.IsLassoActive());
    QTest::mouseRelease(header, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));

    // The header takes right releases for its own menu; the release below the rows opens nothing,
    // since m_menuAnywhere is off.
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(10, 5), header);
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(50, CellCentre(0, 1).y() + 100));
    EXPECT_EQ(menuCalls, 0);
    EXPECT_EQ(itemCalls, 0);
    // Only the header menu reached ExecPopupMenu; neither cell-menu callback ran.
    EXPECT_EQ(grid.menus, 1) << "only the header menu";

    // Over a cell, both callbacks run, but the items list is empty.
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, CellCentre(1, 1));
    EXPECT_EQ(menuCalls, 1);
    EXPECT_EQ(itemCalls, 1);
    // With no items, the grid never runs the menu, so the count stays at 1.
    EXPECT_EQ(grid.menus, 1) << "an empty menu is not shown";
}

TEST_F(GridWindowTest, DataCellMenuRunsTheChosenEntry)
{
    Fill({{L"Name", 100}}, {"a", "b"});
    Show();
    CExtGridCell* seenByMenu = nullptr;
    QPoint seenPoint;
    std::vector<std::string> order;
    int opened = 0;
    // Receives the cell under the click and the click's global position; records the call order
    // too.
    grid.m_onContextMenu = [&](CExtGridCell* cell, QPoint& point) {
        order.push_back("menu");
        seenByMenu = cell;
        seenPoint = point;
    };
    grid.m_getContextMenuItems = [&](CExtGridCell*) {
        order.push_back("items");
        // Each item gives text, tooltip and callback. The empty text becomes a separator; the null
        // callback becomes a disabled entry.
        return std::vector<GridMenuItem> {
            {L"Open", L"Opens it", [&] { ++opened; }},
            {L"", L"", nullptr},
            {L"Unavailable", L"", nullptr},
        };
    };
    grid.chooser = [](QMenu&) { return QStringLiteral("Open"); };
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, CellCentre(0, 1));
    // The menu callback runs before the items are asked for.
    EXPECT_EQ(order, std::vector<std::string>({"menu", "items"}));
    EXPECT_EQ(seenByMenu, grid.GridCellGet(0, 1));
    // The point is the release position mapped to the screen.
    EXPECT_EQ(seenPoint, grid.viewport()->mapToGlobal(CellCentre(0, 1)));
    // Choosing "Open" runs its callback once.
    EXPECT_EQ(opened, 1);
    ASSERT_EQ(grid.lastActions.size(), 3u);
    EXPECT_TRUE(grid.lastActions[0].enabled);
    EXPECT_EQ(grid.lastActions[0].toolTip, QStringLiteral("Opens it"));
    EXPECT_TRUE(grid.lastActions[1].separator);
    EXPECT_FALSE(grid.lastActions[2].enabled);
}

// With m_menuAnywhere the data-cell menu also opens over the list's empty area and for the
// keyboard (the Menu key's context-menu event, Shift+F10); without it neither opens one.
TEST_F(GridWindowTest, TheMenuAnywhereOpensOverTheEmptyAreaAndFromTheKeyboard)
{
    Fill({{L"Name", 100}, {L"Size", 100}}, {"a", "b"});
    Show();
    const QPoint below(50, CellCentre(0, 1).y() + 100);
    struct Call {
        CExtGridCell* cell;
        QPoint point;
    };
    std::vector<Call> calls;
    grid.m_onContextMenu = [&](CExtGridCell* cell, QPoint& point) { calls.push_back({cell, point}); };
    auto keyboardEvent = [&] {
        // A keyboard context-menu event at (1,1). The expected points below are never (1,1): for
        // the keyboard the grid places the menu itself.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1), grid.mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(&grid, &event);
    };
    auto shiftF10 = [&] { QTest::keyClick(&grid, Qt::Key_F10, Qt::ShiftModifier); };
    // The focused cell, row 1 of column 0.
    const QRect focused = grid.visualRect(grid.model()->index(1, 0));
    // 10 px left of the focused cell's right edge and 5 px above its bottom, in screen
    // coordinates.
    const QPoint besideFocused = grid.viewport()->mapToGlobal(
        QPoint(focused.x() + focused.width() - 10, focused.y() + focused.height() - 5));
    struct Case {
        const char* name;
        bool anywhere;
        int focusRow;   // -1: nothing focused
        std::function<void()> ask;
        bool opens;
        int cellRow;    // -1: no cell
        QPoint point;
    } cases[] = {
        {"right release below the rows", true, -1,
         [&] { Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, below); }, true, -1,
         grid.viewport()->mapToGlobal(below)},
        {"Menu key, nothing focused", true, -1, keyboardEvent, true, -1, grid.viewport()->mapToGlobal(QPoint(0, 0))},
        {"Shift+F10, nothing focused", true, -1, shiftF10, true, -1, grid.viewport()->mapToGlobal(QPoint(0, 0))},
        {"Menu key beside the focused row", true, 1, keyboardEvent, true, 1, besideFocused},
        {"Shift+F10 beside the focused row", true, 1, shiftF10, true, 1, besideFocused},
        {"right release below the rows, off", false, -1,
         [&] { Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, below); }, false, -1, QPoint()},
        {"Menu key, off", false, 1, keyboardEvent, false, -1, QPoint()},
        {"Shift+F10, off", false, 1, shiftF10, false, -1, QPoint()},
    };
    // Every case runs on the same grid, so the switch, selection and focus are reset first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grid.m_menuAnywhere = c.anywhere;
        grid.clearSelection();
        // Sets the current index without selecting, so the menu follows the focus alone.
        grid.selectionModel()->setCurrentIndex(c.focusRow < 0 ? QModelIndex() : grid.model()->index(c.focusRow, 0),
                                               QItemSelectionModel::NoUpdate);
        calls.clear();
        c.ask();
        // With m_menuAnywhere off, neither empty space nor the keyboard opens the data-cell menu,
        // even with row 1 focused.
        if (!c.opens) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        // A focused row gives its column-0 cell; otherwise the callback gets nullptr.
        EXPECT_EQ(calls[0].cell, c.cellRow < 0 ? nullptr : grid.GridCellGet(0, c.cellRow));
        EXPECT_EQ(calls[0].point, c.point);
    }
    // The header keeps its own menu.
    grid.m_menuAnywhere = true;
    calls.clear();
    // Even with m_menuAnywhere on, a right release on the header opens the header menu and not the
    // callback.
    Mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(10, 5), grid.horizontalHeader()->viewport());
    EXPECT_TRUE(calls.empty());
}

TEST_F(GridWindowTest, SelectionChangesAndToolTipsReachTheOwner)
{
    Fill({{L"Name", 100}}, {"a", "b"});
    Show();
    int changes = 0;
    grid.m_onSelChanged = [&] { ++changes; };
    // Each SelectRowRange that changes the selection reports once.
    grid.SelectRowRange(0, 0);
    grid.SelectRowRange(1, 1);
    EXPECT_EQ(changes, 2);

    // The returned text contains markup, so the check below shows whether it is escaped.
    grid.m_getToolTipText = [](CExtGridCell* cell) { return cell->GetText() + L" <b>bold</b>"; };
    QHelpEvent help(QEvent::ToolTip, CellCentre(0, 1), grid.viewport()->mapToGlobal(CellCentre(0, 1)));
    QApplication::sendEvent(grid.viewport(), &help);
    // The tip shows the text escaped, so the markup appears literally instead of as bold.
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("b &lt;b&gt;bold&lt;/b&gt;")));
    // Hidden so the tip cannot carry over into later tests.
    QToolTip::hideText();
}

TEST_F(GridWindowTest, CellFromScreenPointAndEnableGrid)
{
    Fill({{L"Name", 100}, {L"Size", 100}}, {"a", "b"});
    Show();
    const QPoint centre = CellCentre(1, 1);
    // A screen point maps back through the viewport to the cell under it.
    EXPECT_EQ(grid.CellFromScreenPoint(grid.viewport()->mapToGlobal(centre)), grid.GridCellGet(1, 1));
    // 200 px below row 1's centre is past both rows, so no cell is there.
    EXPECT_EQ(grid.CellFromScreenPoint(grid.viewport()->mapToGlobal(QPoint(5, centre.y() + 200))), nullptr);
    EXPECT_EQ(grid.GetFirstSelectedRowCell(), nullptr);
    // The test expects false when disabling and true when enabling, and the grid really turns
    // disabled.
    EXPECT_FALSE(grid.EnableGrid(false));
    EXPECT_FALSE(grid.isEnabled());
    EXPECT_TRUE(grid.EnableGrid(true));
}

// ---- Sorting, editing, batching -----------------------------------------------------------------

// A cell that compares by a number and counts its comparisons.
class CNumberCell : public CExtGridCellString {
public:
    // The only value Compare reads; the cell's text plays no part.
    int value = 0;
    int Compare(const CExtGridCell& other) const override
    {
        // Casts without a check, so every cell it is compared with must be a CNumberCell.
        const int theirs = static_cast<const CNumberCell&>(other).value;
        return value < theirs ? -1 : (value > theirs ? 1 : 0);
    }
    // Returns a CNumberCell, so a copy keeps its value.
    std::unique_ptr<CExtGridCell> Clone() const override { return std::make_unique<CNumberCell>(*this); }
};

TEST_F(GridWindowTest, ADescendingSortReversesTheCellsComparison)
{
    grid.AddColumn(L"N", 100);
    const int values[] = {3, 1, 2, 5, 4};
    grid.RowAdd(5);
    // Rows exist first; each column-0 cell is then made a CNumberCell with the value from values.
    for (int row = 0; row < 5; ++row)
        static_cast<CNumberCell*>(grid.GridCellGetOrCreate<CNumberCell>(0, row))->value = values[row];
    CExtGridCell* tracked = grid.GridCellGet(0, 0);   // holds 3
    grid.SelectRowRange(0, 0);
    auto column = [&] {
        std::vector<int> got;
        for (int row = 0; row < grid.RowCountGet(); ++row) got.push_back(static_cast<CNumberCell*>(grid.GridCellGet(0, row))->value);
        return got;
    };
    grid.SortByColumn(0, true);
    EXPECT_EQ(column(), std::vector<int>({1, 2, 3, 4, 5}));
    // The cell holding 3 sorts to row 2 among 1 to 5, and the selection set on row 0 moves with
    // it.
    EXPECT_EQ(grid.RowOfCell(tracked), 2);
    EXPECT_EQ(SelectedRows(), std::vector<int>({2})) << "the selection follows its row";
    grid.SortByColumn(0, false);
    EXPECT_EQ(column(), std::vector<int>({5, 4, 3, 2, 1}));
    // The order is one entry per sorted column: column 0, descending.
    CExtGridDataSortOrder order;
    ASSERT_TRUE(grid.GetSortOrder(order));
    EXPECT_EQ(order, CExtGridDataSortOrder({{0, false}}));

    // A changed value is sorted in by ResortRows with the same order.
    static_cast<CNumberCell*>(grid.GridCellGet(0, 4))->value = 9;
    grid.ResortRows();
    EXPECT_EQ(column(), std::vector<int>({9, 5, 4, 3, 2}));
}

// Rows added after sorted ones, and sorted rows whose values changed, are sorted in: the same
// order, ties included, as a sort of all rows; a grid already in order stays as it is.
TEST_F(GridWindowTest, RowsAddedAfterSortedOnesAreSortedInAsASortOfAllWould)
{
    struct Case {
        const char* name;
        bool ascending;
        std::vector<int> sorted, added;
        // An index into the sorted rows and the value that row gets after they are added.
        std::vector<std::pair<std::size_t, int>> changed;   // sorted row -> its new value
    };
    const Case cases[] = {
        {"added before, between and after", true, {2, 4, 6}, {7, 1, 5, 3}, {}},
        {"descending", false, {9, 5, 1}, {3, 10, 0}, {}},
        {"ties keep the sorted row first", true, {1, 2, 2, 3}, {2, 1}, {}},
        {"nothing sorted yet", true, {}, {3, 1, 2}, {}},
        {"nothing added", true, {1, 2, 3}, {}, {}},
        {"changed rows move up and down", true, {1, 3, 5, 7, 9}, {4}, {{0, 8}, {4, 2}}},
        {"changed rows, descending, nothing added", false, {9, 7, 5, 3}, {}, {{3, 8}, {1, 4}}},
        {"a changed row among equal ones keeps its place among them", true, {1, 2, 2, 2, 3}, {2}, {{0, 2}, {4, 2}}},
        {"changed and still in order", true, {1, 2, 3}, {}, {{1, 2}}},
        {"every row changed", true, {1, 2, 3}, {0}, {{0, 9}, {1, 8}, {2, 7}}},
    };
    grid.AddColumn(L"N", 100);
    grid.AddColumn(L"Tag", 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grid.RowRemoveAll();
        // With no rows, this only sets the order that ResortAddedRows uses later.
        grid.SortByColumn(0, c.ascending);
        // Each row tagged with where it came from, to tell equal values apart.
        auto add = [&](int value, const std::string& tag) {
            const int row = grid.RowAdd(1);
            static_cast<CNumberCell*>(grid.GridCellGetOrCreate<CNumberCell>(0, row))->value = value;
            grid.GridCellGetOrCreate<CExtGridCellString>(1, row)->SetText(plib::TString::FromUtf8(tag));
        };
        for (std::size_t i = 0; i < c.sorted.size(); ++i) add(c.sorted[i], "s" + std::to_string(i));
        for (std::size_t i = 0; i < c.added.size(); ++i) add(c.added[i], "a" + std::to_string(i));
        // Each changed row's CGridRow is taken before any resort moves the rows around.
        std::vector<const CGridRow*> moved;
        for (const auto& [row, value] : c.changed) {
            static_cast<CNumberCell*>(grid.GridCellGet(0, static_cast<int>(row)))->value = value;
            moved.push_back(grid.GridCellGet(0, static_cast<int>(row))->GetRow());
        }
        std::vector<std::pair<int, std::string>> expected;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            expected.emplace_back(static_cast<CNumberCell*>(grid.GridCellGet(0, row))->value,
                                  grid.GridCellGet(1, row)->GetText().ToUtf8());
        // A stable sort of the current order: tied rows keep their places, sorted before added.
        // For example, sorted 1,2,2,3 plus added 2,1 gives 1 s0, 1 a1, 2 s1, 2 s2, 2 a0, 3 s3.
        std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
            return c.ascending ? a.first < b.first : a.first > b.first;
        });
        // The first argument is how many leading rows were sorted; the rest are the added ones.
        grid.ResortAddedRows(static_cast<int>(c.sorted.size()), moved);
        std::vector<std::pair<int, std::string>> got;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            got.emplace_back(static_cast<CNumberCell*>(grid.GridCellGet(0, row))->value,
                             grid.GridCellGet(1, row)->GetText().ToUtf8());
        EXPECT_EQ(got, expected);
    }
}

// A row whose value changed still stands in order when it fits between its neighbours (ties
// included), in either direction; it needs no sort then.
TEST_F(GridWindowTest, AChangedRowThatFitsBetweenItsNeighboursStandsInOrder)
{
    struct Case {
        bool ascending;
        int row, value;
        bool inOrder;
    };
    // Rows hold 1, 3, 5 ascending or 5, 3, 1 descending. For example, ascending row 1 at 5 ties
    // its next neighbour and still stands in order; at 6 it passes it. Descending row 2 at 9 rises
    // above 3.
    const Case cases[] = {
        {true, 1, 4, true},  {true, 1, 5, true},  {true, 1, 6, false}, {true, 1, 0, false},
        {true, 0, 3, true},  {true, 0, 4, false}, {true, 2, 3, true},  {true, 2, 2, false},
        {false, 1, 4, true}, {false, 1, 6, false}, {false, 2, 9, false},
    };
    grid.AddColumn(L"N", 100);
    for (const Case& c : cases) {
        grid.RowRemoveAll();
        grid.RowAdd(3);
        for (int row = 0; row < 3; ++row)
            static_cast<CNumberCell*>(grid.GridCellGetOrCreate<CNumberCell>(0, row))->value = 1 + 2 * row;
        grid.SortByColumn(0, c.ascending);
        static_cast<CNumberCell*>(grid.GridCellGet(0, c.row))->value = c.value;
        EXPECT_EQ(grid.IsRowInOrder(c.row), c.inOrder) << (c.ascending ? "ascending" : "descending") << ", row "
                                                       << c.row << " -> " << c.value;
    }
}

TEST_F(GridWindowTest, TextsSortWithoutRegardToCaseAndAHeaderClickTogglesTheDirection)
{
    Fill({{L"Name", 100}}, {"banana", "Apple", "cherry", "apple"});
    Show();
    auto names = [&] {
        std::vector<QString> got;
        for (int row = 0; row < grid.RowCountGet(); ++row) got.push_back(ToQString(grid.GridCellGet(0, row)->GetText()));
        return got;
    };
    // The first header click sorts ascending, with no regard to case. "Apple" and "apple" tie and
    // keep their order.
    QTest::mouseClick(grid.horizontalHeader()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    EXPECT_EQ(names(), std::vector<QString>({"Apple", "apple", "banana", "cherry"}));
    // The second click reverses the whole ascending result, so "apple" now comes before "Apple".
    QTest::mouseClick(grid.horizontalHeader()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    EXPECT_EQ(names(), std::vector<QString>({"cherry", "banana", "apple", "Apple"}));
}

TEST_F(GridWindowTest, InPlaceEditingReportsTheTextAndStoresNothing)
{
    Fill({{L"Name", 100}}, {"old"});
    Show();
    // Only an editable cell can get an editor through edit().
    grid.GridCellGet(0, 0)->SetEditable(true);
    std::vector<std::pair<plib::TString, bool>> reports;
    grid.m_onEditComplete = [&](CExtGridCell*, plib::TString& text, bool save) { reports.emplace_back(text, save); };
    struct Case {
        Qt::Key key;
        bool save;
    };
    // Return saves and Escape discards, yet each reports the typed text once.
    for (const Case c : {Case {Qt::Key_Return, true}, Case {Qt::Key_Escape, false}}) {
        reports.clear();
        grid.edit(grid.model()->index(0, 0));
        auto* editor = qobject_cast<QLineEdit*>(grid.indexWidget(grid.model()->index(0, 0)));
        ASSERT_NE(editor, nullptr);
        editor->setText(QStringLiteral("new"));

        QTest::keyClick(editor, c.key);
        // Lets the editor close and the report arrive before the checks.
        QApplication::processEvents();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, plib::TString(L"new"));
        EXPECT_EQ(reports[0].second, c.save);
        // The grid stores nothing: the cell keeps "old" whatever the callback was told.
        EXPECT_EQ(grid.GridCellGet(0, 0)->GetText(), plib::TString(L"old"));
    }
}

TEST_F(GridWindowTest, ChangedCellsAreAnnouncedOncePerRefresh)
{
    grid.AddColumn(L"Name", 100);
    grid.AddColumn(L"Size", 100);
    grid.RowAdd(1000);
    // Lets earlier changes from adding the rows settle before the spy starts.
    QApplication::processEvents();
    QSignalSpy spy(grid.model(), &QAbstractItemModel::dataChanged);
    // 490 cells in column 1, rows 10 to 499, changed one at a time.
    for (int row = 10; row < 500; ++row) grid.GridCellGetOrCreate<CExtGridCellProgress>(1, row)->SetText(L"x");
    // Nothing is announced while the changes are made.
    EXPECT_EQ(spy.count(), 0);
    QApplication::processEvents();
    // One turn of the event loop gives a single dataChanged covering every changed cell.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toModelIndex(), grid.model()->index(10, 1));
    EXPECT_EQ(spy[0][1].toModelIndex(), grid.model()->index(499, 1));

    // A cell of another kind is returned as it is; removed rows are no longer announced.
    EXPECT_NE(dynamic_cast<CExtGridCellProgress*>(grid.GridCellGetOrCreate<CExtGridCellString>(1, 10)), nullptr);
    grid.GridCellGet(1, 450)->SetText(L"y");
    // The pending change in row 450 lies inside the removed rows, so it is dropped and the spy
    // count stays at 1.
    grid.RowRemove(100, 900);
    QApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);
}

} // namespace
