// Tests of the tree grid: sorting on every level through the provider, the refused column sort,
// expand and collapse callbacks for clicks only, removal of rows that may be gone, and the grid
// behaviour it shares (type-ahead and the lasso over the shown rows).
#include "uikit/tree_grid_window.h"
#include "tests/support/log_capture.h"

#include "tests/uikit/kit_test_app.h"
#include "tests/support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <string>

namespace {

// Fixture around one tree grid with a Name and a Size column and a folders-first comparer; the
// tests build rows with Add and check the whole tree as text through Dump.
class TreeGridTest : public ::testing::Test {
protected:
    // Made once for the suite, since every grid and event in these tests needs a running
    // application.
    static void SetUpTestSuite() { kittest::EnsureApplication(); }

    void SetUp() override
    {
        tree.AddColumn(L"Name", 200);
        tree.AddColumn(L"Size", 100);
        // Folders first in both directions, then by name: the folder rule answers in the
        // ascending sense and is reversed with the rest when descending, as the transfers window's.
        tree.m_compareCells = [](CExtGridCell* a, CExtGridCell* b, bool ascending) {
            const bool af = IsFolder(a);
            const bool bf = IsFolder(b);
            // Worked for folder "a/" against file "z": ascending gives 1 * -1 = -1, so the folder
            // sorts first; descending gives -1 * -1 = 1, and once the descending result is
            // reversed the folder is still first.
            if (af != bf) return (ascending ? 1 : -1) * (af ? -1 : 1);
            // Reached only when both cells are folders or both are files, so within each group the
            // names alone decide.
            return CompareGridTexts(a->GetText(), b->GetText());
        };
    }

    // A slash anywhere in the text marks a folder, so "b/", "x/" and "only/" below are folders and
    // "z" is not.
    static bool IsFolder(const CExtGridCell* cell) { return cell->GetText().Find(L"/") >= 0; }

    CGridRow* Add(CGridRow* parent, const wchar_t* name)
    {
        // A null parent inserts at the top level; only cell 0 gets text, and the Size column stays
        // unset.
        CGridRow* row = tree.ItemInsert(parent);
        tree.ItemGetCell2<CExtGridCellString>(row, 0)->SetText(name);
        return row;
    }

    // "name(child child ...)" for every row, depth first.
    std::string Dump(CGridRow* parent = nullptr) const
    {
        // With no parent the walk starts at the root row, whose children are the top-level rows.
        if (!parent) parent = tree.ItemGetRoot();
        std::string text;
        for (int i = 0; i < parent->GetChildCount(); ++i) {
            CGridRow* row = parent->GetChild(i);
            if (!text.empty()) text += " ";
            text += tree.ItemGetCell(row, 0)->GetText().ToUtf8();
            // Children are printed in parentheses only when there are any, so leaves appear as
            // bare names, as in "b/(x/(j k) w y)".
            if (row->GetChildCount() > 0) text += "(" + Dump(row) + ")";
        }
        return text;
    }

    void Show()
    {
        // The size leaves room for every row, so visualRect and the mouse points below fall inside
        // the viewport.
        tree.resize(400, 400);
        tree.show();
        // Lets the show and layout events run before any row geometry is read.
        QApplication::processEvents();
    }

    void Mouse(QEvent::Type type, QPoint position)
    {
        // The changed button is always left; press and move report it as held, and release reports
        // nothing held.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        // Sent to the viewport with the matching global position, because the view takes its mouse
        // events there.
        QMouseEvent event(type, position, tree.viewport()->mapToGlobal(position), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &event);
    }

    CExtTreeGridWnd2 tree;
};

TEST_F(TreeGridTest, SortingReachesEveryLevelWithFoldersFirstInBothDirections)
{
    CGridRow* b = Add(nullptr, L"b/");
    Add(nullptr, L"z");
    CGridRow* a = Add(nullptr, L"a/");
    Add(nullptr, L"c");
    Add(b, L"y");
    CGridRow* bx = Add(b, L"x/");
    Add(b, L"w");
    // A folder with a single child whose children still get sorted.
    CGridRow* single = Add(a, L"only/");
    Add(single, L"n");
    Add(single, L"m/");
    Add(single, L"l");
    Add(bx, L"k");
    Add(bx, L"j");

    struct Case {
        bool ascending;
        const char* expected;
    };
    // In "only/(m/ l n)" the folder m/ leads its files; descending gives "m/ n l": the files
    // reverse but the folder stays first.
    const Case cases[] = {
        {true, "a/(only/(m/ l n)) b/(x/(j k) w y) c z"},
        {false, "b/(x/(k j) y w) a/(only/(m/ n l)) z c"},
    };
    for (const Case& c : cases) {
        // The second case sorts the tree as the first case left it, so each order is reached from
        // an already sorted state.
        tree.SortByColumn(0, c.ascending);
        EXPECT_EQ(Dump(), c.expected) << (c.ascending ? "ascending" : "descending");
    }

    // A changed name is sorted in again by the provider's update.
    tree.ItemGetCell(single->GetChild(2), 0)->SetText(L"p");
    // The rename acts on "l", child 2 of "m/ n l"; the update re-applies the descending order, so
    // "p" goes ahead of "n".
    EXPECT_TRUE(tree.GetDataProvider().SortOrderUpdate());
    EXPECT_EQ(Dump(), "b/(x/(k j) y w) a/(only/(m/ p n)) z c");
}

TEST_F(TreeGridTest, AColumnSortIsRefusedAndTheRowsStay)
{
    Add(nullptr, L"b");
    Add(nullptr, L"a");
    EXPECT_FALSE(tree.GridSortOrderSetup(true, {{0, true}}, true));
    EXPECT_EQ(Dump(), "b a");
    CExtGridDataSortOrder order;
    // The order must be readable before its emptiness says anything.
    ASSERT_TRUE(tree.GetDataProvider().SortOrderGet(order));
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(tree.GridSortOrderSetup(false, {{0, true}}, true));
    EXPECT_EQ(Dump(), "a b");
}

TEST_F(TreeGridTest, AProviderWithoutItsTreeLogsTheAssertionAndSortsNothing)
{
    // A provider with no tree: the update returns false and logs an assertion failure naming the
    // method and "Tree".
    CSortingTreeGridDataProvider provider;
    testsupport::CLogCapture log;
    EXPECT_FALSE(provider.SortOrderUpdate());
    EXPECT_TRUE(log.Contains("CSortingTreeGridDataProvider::SortOrderUpdate Tree", plib::LogAssertionFailure))
        << log.Dump();
}

TEST_F(TreeGridTest, ExpandAndCollapseCallbacksRunForClicksOnly)
{
    CGridRow* folder = Add(nullptr, L"folder/");
    Add(folder, L"child");
    Add(nullptr, L"file");
    Show();
    std::vector<std::string> calls;
    tree.m_onItemExpanded = [&](CGridRow* row) { calls.push_back("expanded " + tree.ItemGetCell(row, 0)->GetText().ToUtf8()); };
    tree.m_onItemCollapsed = [&](CGridRow* row) { calls.push_back("collapsed " + tree.ItemGetCell(row, 0)->GetText().ToUtf8()); };

    // Expanding and collapsing from code must leave the callbacks silent.
    tree.ItemExpand(folder, true);
    EXPECT_TRUE(tree.ItemIsExpanded(folder));
    tree.ItemExpand(folder, false);
    EXPECT_TRUE(calls.empty()) << "the program's own toggles are not reported";

    // The expander sits left of the text in the first column.
    const QRect rect = tree.visualRect(tree.GetModel()->IndexOf(folder, 0));
    // Half an indentation left of the text rect, at its vertical centre, lands on the expander.
    const QPoint expander(rect.left() - tree.indentation() / 2, rect.center().y());
    Mouse(QEvent::MouseButtonPress, expander);
    Mouse(QEvent::MouseButtonRelease, expander);
    EXPECT_TRUE(tree.ItemIsExpanded(folder));
    Mouse(QEvent::MouseButtonPress, expander);
    Mouse(QEvent::MouseButtonRelease, expander);
    EXPECT_FALSE(tree.ItemIsExpanded(folder));
    // Each press and release on the expander toggles once, and each toggle reports once.
    EXPECT_EQ(calls, std::vector<std::string>({"expanded folder/", "collapsed folder/"}));
}

TEST_F(TreeGridTest, RemovingARowWhoseParentWentReturnsFalseAndRemovesNothing)
{
    CGridRow* parent = Add(nullptr, L"p/");
    CGridRow* child = Add(parent, L"c");
    CGridRow* grandchild = Add(child, L"g");
    Add(nullptr, L"other");
    EXPECT_TRUE(tree.ItemIsPresent(grandchild));
    // Removing the parent takes its whole subtree, so the child and the grandchild are gone after
    // it.
    EXPECT_TRUE(tree.RemoveItemIfPresent(parent));
    EXPECT_FALSE(tree.ItemIsPresent(child));
    EXPECT_FALSE(tree.RemoveItemIfPresent(child));
    EXPECT_FALSE(tree.RemoveItemIfPresent(grandchild));
    EXPECT_EQ(Dump(), "other");
    // A removed row takes no new children: the insert gives null.
    EXPECT_EQ(tree.ItemInsert(child), nullptr) << "no rows below a removed row";
    // The root removes every row.
    EXPECT_TRUE(tree.RemoveItemIfPresent(tree.ItemGetRoot()));
    // Dump still walks from the root afterwards, so the root itself is left in place with no
    // children.
    EXPECT_EQ(Dump(), "");
}

TEST_F(TreeGridTest, TypeAheadAndLassoWorkOnTheShownRows)
{
    CGridRow* folder = Add(nullptr, L"alpha/");
    Add(folder, L"beta");
    Add(folder, L"gamma");
    Add(nullptr, L"delta");
    tree.ItemExpand(folder, true);
    Show();
    // Shown rows are alpha/, beta, gamma and delta, because the folder is expanded.
    EXPECT_EQ(tree.RowCountGet(), 4);
    tree.setFocus();
    QTest::keyClick(&tree, 'g');
    ASSERT_NE(tree.GetFirstSelectedRowCell(), nullptr);
    EXPECT_EQ(tree.GetFirstSelectedRowCell()->GetText(), plib::TString(L"gamma"));
    // 'g' selects the first shown row starting with it: gamma, at shown index 2.
    EXPECT_EQ(tree.FocusRowGet(), 2);

    // A lasso from below the rows up to the child "beta" selects the shown rows it crosses.
    const QRect last = tree.visualRect(tree.GetModel()->index(1, 0));
    const QPoint below(50, last.bottom() + 60);
    const QPoint beta = tree.visualRect(tree.GetModel()->IndexOf(folder->GetChild(0), 1)).center();
    Mouse(QEvent::MouseButtonPress, below);
    // A press on empty space below the rows starts the lasso.
    ASSERT_TRUE(tree.IsLassoActive());
    // No button changes on a move, but left is held, as in a real drag.
    QMouseEvent move(QEvent::MouseMove, beta, tree.viewport()->mapToGlobal(beta), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.viewport(), &move);
    Mouse(QEvent::MouseButtonRelease, beta);
    std::vector<plib::TString> selected;
    for (CExtGridCell* cell : tree.GetSelectedRowCells()) selected.push_back(cell->GetText());
    // Rows from beta down to delta are crossed; alpha/ lies above beta and stays unselected.
    EXPECT_EQ(selected, std::vector<plib::TString>({L"beta", L"gamma", L"delta"}));

    // Collapsing hides the children from the shown rows.
    tree.ItemExpand(folder, false);
    EXPECT_EQ(tree.RowCountGet(), 2);
}

TEST_F(TreeGridTest, SerializeWritesTheTreesColumnsToo)
{
    // The archive takes the FILE* through a shared pointer; the file is closed by hand at the end.
    auto file = std::make_shared<FILE*>(std::tmpfile());
    tree.SetColumnWidth(1, 0);
    // Size gets width 0 and a fraction of 0.5, which is written as "-0.500000", while the shown
    // Name column is written as its width, 200.
    tree.m_hiddenColumnFractions[L"Size"] = 0.5;
    {
        // Scoped so the writer is gone before the file is rewound and read.
        plib::CFastXmlArchive writer(file, true);
        tree.Serialize(writer);
    }
    std::rewind(*file);
    plib::CFastXmlArchive reader(file, false);
    plib::TString name;
    plib::TString size;
    EXPECT_TRUE(reader.Read(L"Name", name));
    EXPECT_TRUE(reader.Read(L"Size", size));
    EXPECT_EQ(name, plib::TString(L"200.000000"));
    EXPECT_EQ(size, plib::TString(L"-0.500000"));
    std::fclose(*file);
}

} // namespace
