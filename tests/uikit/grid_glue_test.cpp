// Tests of the program's grid cells and the grid's layout record: comparisons through the grid's
// callback, clicks and check changes, fetching cells with GetGridStringCell, and the column list
// that Serialize writes (read back through the streaming archive).
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "base/fast_xml_archive.h"
#include "tests/support/log_capture.h"

#include "tests/uikit/kit_test_app.h"
#include "tests/support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

using CStringCell = CExtGridCell2<CExtGridCellString>;
using CProgressCell = CExtGridCell2<CExtGridCellProgress>;
using CCheckCell = CExtGridCell2<CExtGridCellCheckBox>;

class GridGlueTest : public ::testing::Test {
protected:
    // Runs once before any test of the suite, so the application object exists before the
    // fixture's grid widget is constructed for each test.
    static void SetUpTestSuite() { kittest::EnsureApplication(); }

    // Adds every header as a 100 px column, in the order given, and only then the rows, so every
    // row has a place in each column.
    void Columns(std::initializer_list<const wchar_t*> headers, int rows)
    {
        for (const wchar_t* header : headers) grid.AddColumn(header, 100);
        grid.RowAdd(rows);
    }

    // At 400 x 300 the 100 px columns fit in view; processing events afterwards lets the shown
    // grid settle before positions are taken from visualRect for clicks.
    void Show()
    {
        grid.resize(400, 300);
        grid.show();
        QApplication::processEvents();
    }

    // The event goes synchronously to the viewport, in viewport coordinates. A release reports no
    // button held, while a press or double click reports the given button as held.
    void Mouse(QEvent::Type type, Qt::MouseButton button, QPoint position)
    {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, position, grid.viewport()->mapToGlobal(position), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(grid.viewport(), &event);
    }
    // A press and a release at the same cell centre, in that order.
    void Click(int column, int row, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint at = Centre(column, row);
        Mouse(QEvent::MouseButtonPress, button, at);
        Mouse(QEvent::MouseButtonRelease, button, at);
    }
    // The helpers take the column first, but the model index takes the row first.
    QPoint Centre(int column, int row) const { return grid.visualRect(grid.model()->index(row, column)).center(); }

    // Turns each cell that GetSelectedRowCells returns into its row number, in the order the grid
    // returns them.
    std::vector<int> SelectedRows() const
    {
        std::vector<int> rows;
        for (CExtGridCell* cell : grid.GetSelectedRowCells()) rows.push_back(grid.RowOfCell(cell));
        return rows;
    }

    // Each test gets a new fixture and so starts with a grid that has no columns, rows or
    // callbacks.
    CExtGridWnd2 grid;
};

// ---- Comparison ---------------------------------------------------------------------------------

TEST_F(GridGlueTest, ComparisonGoesThroughTheGridsCallbackWithTheFirstRulesDirection)
{
    Columns({L"Name", L"Size"}, 2);
    // GetGridStringCell takes the column, then the row: a is column 0 row 0, b is column 0 row 1.
    CStringCell* a = GetGridStringCell(grid, 0, 0);
    CStringCell* b = GetGridStringCell(grid, 0, 1);
    a->SetText(L"a");
    b->SetText(L"b");
    std::vector<bool> flags;
    // The constant 7 shows that a result came from the callback; the flags record the direction it
    // was given.
    grid.m_compareCells = [&](CExtGridCell*, CExtGridCell*, bool ascending) {
        flags.push_back(ascending);
        return 7;
    };

    // No sort order yet: every comparison is equal, the callback is not asked.
    EXPECT_EQ(a->Compare(*b), 0);
    EXPECT_TRUE(flags.empty());

    struct Case {
        CExtGridDataSortOrder order;
        bool flag;
    };
    // The order holds column and ascending pairs. The third case sorts column 1 descending before
    // column 0 ascending, and the flag is false even though both cells are in column 0. Compare
    // returns 7 in every case, descending included, so Compare passes the callback's answer on
    // unchanged.
    for (const Case& c : {Case {{{0, true}}, true}, Case {{{0, false}}, false}, Case {{{1, false}, {0, true}}, false}}) {
        flags.clear();
        ASSERT_TRUE(grid.GridSortOrderSetup(false, c.order, false));
        EXPECT_EQ(a->Compare(*b), 7);
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags.back(), c.flag);
    }

    // Another kind of cell: the kind's own comparison (the texts), the callback is not asked.
    auto* progress = static_cast<CProgressCell*>(grid.GridCellGetOrCreate<CProgressCell>(1, 0));
    // "0" sorts before "a" by text, so the two calls below must give opposite signs.
    progress->SetText(L"0");
    flags.clear();
    EXPECT_LT(progress->Compare(*a), 0);
    EXPECT_GT(a->Compare(*progress), 0);
    EXPECT_TRUE(flags.empty());

    // Without the callback: the kind's comparison.
    grid.m_compareCells = nullptr;
    EXPECT_LT(a->Compare(*b), 0);
}

TEST_F(GridGlueTest, TheGridReversesTheCallbacksAnswerForADescendingSort)
{
    Columns({L"Name"}, 4);
    const wchar_t* names[] = {L"b/", L"c", L"a", L"d/"};   // "/": a folder
    for (int row = 0; row < 4; ++row) GetGridStringCell(grid, 0, row)->SetText(names[row]);
    // Folders first in both directions: the folder rule answers in the ascending sense, reversed
    // when descending, as the panes do.
    grid.m_compareCells = [](CExtGridCell* x, CExtGridCell* y, bool ascending) {
        // A folder goes first when ascending (-1 for x as the folder) and gets +1 when descending.
        // The grid reverses that +1, so folders come first both ways: ascending b/, d/, a, c and
        // descending d/, b/, c, a.
        const bool xf = x->GetText().Find(L"/") >= 0;
        const bool yf = y->GetText().Find(L"/") >= 0;
        if (xf != yf) return (ascending ? 1 : -1) * (xf ? -1 : 1);
        // Two cells of the same kind are compared by text in the ascending sense only; the grid's
        // reversal puts c before a when descending.
        return CompareGridTexts(x->GetText(), y->GetText());
    };
    auto order = [&] {
        std::vector<plib::TString> got;
        for (int row = 0; row < grid.RowCountGet(); ++row) got.push_back(grid.GridCellGet(0, row)->GetText());
        return got;
    };
    grid.SortByColumn(0, true);
    EXPECT_EQ(order(), std::vector<plib::TString>({L"b/", L"d/", L"a", L"c"}));
    grid.SortByColumn(0, false);
    EXPECT_EQ(order(), std::vector<plib::TString>({L"d/", L"b/", L"c", L"a"}));
}

// ---- Fetching and cloning -----------------------------------------------------------------------

TEST_F(GridGlueTest, GetGridStringCellMakesLinkedCellsAndRefusesOtherKinds)
{
    Columns({L"Name", L"Progress"}, 2);
    grid.GridCellGetOrCreate<CProgressCell>(1, 0);
    // Column 1 row 0 already holds a progress cell, so a string cell is refused rather than put in
    // its place.
    EXPECT_EQ(GetGridStringCell(grid, 1, 0), nullptr) << "a progress cell is there";
    EXPECT_EQ(GetGridStringCell(grid, 0, 5), nullptr) << "no such row";

    // No cell exists at column 1 row 1, so one is created and linked: it takes its header text
    // from the column and its grid from the grid.
    CStringCell* cell = GetGridStringCell(grid, 1, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->GetHeaderText(), plib::TString(L"Progress"));
    EXPECT_EQ(cell->GetGrid(), static_cast<CExtGridBehaviour*>(&grid));
    EXPECT_EQ(grid.GridCellGet(1, 1), cell);
    EXPECT_EQ(GetGridStringCell(grid, 1, 1), cell) << "the same cell the next time";

    // Row data is shared by reference; a clone starts without header text, data and grid.
    auto data = std::make_shared<CGridCellData<unsigned long>>(42ul);
    cell->SetRowData(data);
    cell->SetText(L"text");
    EXPECT_EQ(static_cast<CGridCellData<unsigned long>*>(cell->GetRowData().get())->m_Data, 42ul);
    // The clone keeps the text but has no header text, row data, grid or row.
    std::unique_ptr<CExtGridCell> clone = cell->Clone();
    auto* copy = dynamic_cast<CStringCell*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetText(), plib::TString(L"text"));
    EXPECT_TRUE(copy->GetHeaderText().IsEmpty());
    EXPECT_EQ(copy->GetRowData(), nullptr);
    EXPECT_EQ(copy->GetGrid(), nullptr);
    EXPECT_EQ(copy->GetRow(), nullptr);
}

// ---- Clicks and changes -------------------------------------------------------------------------

TEST_F(GridGlueTest, ClicksReachTheGridsCallbacksBeforeTheDefaultHandling)
{
    Columns({L"Name", L"Size"}, 4);
    for (int row = 0; row < 4; ++row) {
        GetGridStringCell(grid, 0, row)->SetText(L"n");
        // Column 1 cells are made editable so that a double click can open an editor when no
        // activate callback is set.
        GetGridStringCell(grid, 1, row)->SetEditable(true);
    }
    Show();

    // A click the callback does not handle still selects.
    std::vector<CExtGridCell*> clicked;
    // Returning false leaves the click to the default handling, which selects row 2.
    grid.m_onCellClick = [&](CExtGridCell* cell) {
        clicked.push_back(cell);
        return false;
    };
    Click(1, 2);
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0], grid.GridCellGet(1, 2));
    EXPECT_EQ(SelectedRows(), std::vector<int>({2}));
    // One that it handles does not.
    grid.m_onCellClick = [](CExtGridCell*) { return true; };
    Click(1, 3);
    EXPECT_EQ(SelectedRows(), std::vector<int>({2}));
    grid.m_onCellClick = nullptr;

    // A double click with m_onActivate activates and never opens the editor.
    int activated = 0;
    grid.m_onActivate = [&](CExtGridCell*) { ++activated; };
    // The press and release come before the double-click event, as they do in a real double click.
    Click(1, 1);
    Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, Centre(1, 1));
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(grid.indexWidget(grid.model()->index(1, 1)), nullptr);
    // Without it the default handling opens the editor of an editable cell.
    grid.m_onActivate = nullptr;
    Click(1, 1);
    Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, Centre(1, 1));
    // The default handling puts a line edit on the cell as its index widget.
    EXPECT_NE(qobject_cast<QLineEdit*>(grid.indexWidget(grid.model()->index(1, 1))), nullptr);
    // Closes the editor that was just opened and runs pending events before the test ends.
    grid.closePersistentEditor(grid.model()->index(1, 1));
    QApplication::processEvents();
}

TEST_F(GridGlueTest, RightClickSelectsAnUnselectedRowAndKeepsAMultipleSelection)
{
    Columns({L"Name", L"Size"}, 5);
    for (int row = 0; row < 5; ++row) {
        // Both columns get a cell in every row, so each clicked position holds a cell.
        GetGridStringCell(grid, 0, row);
        GetGridStringCell(grid, 1, row);
    }
    Show();
    struct Case {
        int firstSelected, lastSelected, clickedRow;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, 0, 3, {3}},          // unselected: exactly that row
        {1, 3, 2, {1, 2, 3}},    // inside a multiple selection: kept
        {1, 3, 4, {4}},          // outside it: that row alone
    };
    for (const Case& c : cases) {
        // The range includes both ends: 1 to 3 selects rows 1, 2 and 3.
        grid.SelectRowRange(c.firstSelected, c.lastSelected);
        Click(1, c.clickedRow, Qt::RightButton);
        EXPECT_EQ(SelectedRows(), c.expected) << "click on row " << c.clickedRow;
        // In every case the focus row moves to the clicked row and the current column to the
        // clicked one, whether or not the selection was kept.
        EXPECT_EQ(grid.FocusRowGet(), c.clickedRow);
        EXPECT_EQ(grid.currentIndex().column(), 1);
    }
}

TEST_F(GridGlueTest, ACheckChangeCallsOnCellChangedOnce)
{
    Columns({L"Protocol Name", L"Description"}, 2);
    for (int row = 0; row < 2; ++row) {
        // LinkGridCell2 links the created check cell to the grid and returns it as a check-box
        // cell; null would mean the link failed.
        auto* box = LinkGridCell2<CExtGridCellCheckBox>(grid, grid.GridCellGetOrCreate<CCheckCell>(0, row));
        ASSERT_NE(box, nullptr);
        box->SetText(L"FTP");
    }
    Show();
    std::vector<CExtGridCell*> changed;
    grid.m_onCellChanged = [&](CExtGridCell* cell) { changed.push_back(cell); };

    // The owner's own change is not reported.
    auto* first = static_cast<CCheckCell*>(grid.GridCellGet(0, 0));
    // A change made from code is not reported through m_onCellChanged.
    first->SetCheck(1);
    EXPECT_TRUE(changed.empty());

    // A click on the check mark.
    QStyleOptionViewItem option;
    option.rect = grid.visualRect(grid.model()->index(1, 0));
    option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("FTP");
    const QRect check = grid.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &grid);
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, check.center());
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, check.center());
    auto* second = static_cast<CCheckCell*>(grid.GridCellGet(0, 1));
    EXPECT_EQ(second->GetCheck(), 1);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], second);

    // A click that m_onCellClick handles leaves the check mark alone, release included.
    grid.m_onCellClick = [](CExtGridCell*) { return true; };
    Mouse(QEvent::MouseButtonPress, Qt::LeftButton, check.center());
    Mouse(QEvent::MouseButtonRelease, Qt::LeftButton, check.center());
    EXPECT_EQ(second->GetCheck(), 1);
    EXPECT_EQ(changed.size(), 1u);
}

// ---- Layout record ------------------------------------------------------------------------------

using Leaves = std::vector<std::pair<plib::TString, plib::TString>>;

// Writes the grid's columns, then reads the leaves named in `names` back in that
// order; `more` tells whether any element follows them.
Leaves WriteAndReadBack(CExtGridBehaviour& grid, const std::vector<plib::TString>& names, bool& more)
{
    // The archive takes the FILE pointer through a shared pointer; the temporary file holds the
    // written layout for reading back.
    auto file = std::make_shared<FILE*>(std::tmpfile());
    {
        // The inner scope ends the writer before the file is flushed and rewound for the reader.
        plib::CFastXmlArchive writer(file, true);
        grid.Serialize(writer);
    }
    std::fflush(*file);
    std::rewind(*file);
    Leaves leaves;
    plib::CFastXmlArchive reader(file, false);
    for (const plib::TString& name : names) {
        plib::TString value;
        // A leaf that cannot be read is left out, so the comparison with the expected leaves shows
        // it as missing.
        if (reader.Read(name, value)) leaves.emplace_back(name, value);
    }
    // Any element after the named ones sets `more`.
    more = reader.FindElement(L"*");
    std::fclose(*file);
    return leaves;
}

TEST_F(GridGlueTest, SerializeWritesOneLeafPerColumnWithWidthOrHiddenShare)
{
    struct Column {
        const wchar_t* header;
        int width;
        // A share of 0 or more is stored in m_hiddenColumnFractions under the column's header.
        double hiddenShare;   // < 0: never hidden through the menu
    };
    struct Case {
        const char* what;
        std::vector<Column> columns;
        Leaves expected;
        int assertions;
    };
    // A header's space becomes an underscore in the leaf name, and widths are written with six
    // decimals. A hidden column is written as its negated share, so 0.25 becomes "-0.250000", and
    // a 0 width with no share becomes "-0.000000". After an empty header nothing more is written,
    // and one assertion message is logged.
    const Case cases[] = {
        {"shown column: its width", {{L"Date modified", 120, -1}}, {{L"Date_modified", L"120.000000"}}, 0},
        {"hidden at a quarter and never hidden",
         {{L"Name", 200, -1}, {L"Size", 0, 0.25}, {L"Type", 0, -1}},
         {{L"Name", L"200.000000"}, {L"Size", L"-0.250000"}, {L"Type", L"-0.000000"}}, 0},
        {"an empty third header ends the list",
         {{L"Name", 50, -1}, {L"Size", 60, -1}, {L"", 70, -1}, {L"Type", 80, -1}},
         {{L"Name", L"50.000000"}, {L"Size", L"60.000000"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CExtGridWnd2 g;
        for (const Column& column : c.columns) {
            // The column is added 1 px wide and then set to the case's width, 0 included.
            const int index = g.AddColumn(column.header, 1);
            g.SetColumnWidth(index, column.width);
            if (column.hiddenShare >= 0) g.m_hiddenColumnFractions[column.header] = column.hiddenShare;
        }
        // Captures the log of this case only, so the assertion count below is per case.
        testsupport::CLogCapture log;
        std::vector<plib::TString> names;
        for (const auto& leaf : c.expected) names.push_back(leaf.first);
        // Starts true so that only WriteAndReadBack's answer can make it false.
        bool more = true;
        EXPECT_EQ(WriteAndReadBack(g, names, more), c.expected);
        EXPECT_FALSE(more);
        EXPECT_EQ(log.Count("CExtGridWnd2::Serialize HeaderText != \"\""), c.assertions);
    }
}

TEST_F(GridGlueTest, ReadingALayoutAppliesNoWidths)
{
    Columns({L"Name"}, 0);
    grid.SetColumnWidth(0, 77);
    auto file = std::make_shared<FILE*>(std::tmpfile());
    // Each character is followed by a zero byte, giving two-byte little-endian units for this
    // plain ASCII text.
    const std::string text = "<Name>\n5.000000\n</Name>\n";
    for (char c : text) {
        std::fputc(c, *file);
        std::fputc(0, *file);
    }
    std::rewind(*file);
    plib::CFastXmlArchive reader(file, false);
    grid.Serialize(reader);
    // Reading a Name leaf of 5 leaves the column at the 77 px it had before.
    EXPECT_EQ(grid.GetColumnWidth(0), 77);
    std::fclose(*file);
}

} // namespace
