// CExtTreeGridWnd2: the program's tree grid (the transfers window): rows inserted below a parent
// row or at the top, cells of the grid window's kinds found by column, the grid window's whole
// behaviour (uikit/grid_behaviour.h), rows kept sorted on every level, and callbacks for rows
// that the user expands or collapses with the mouse.
//
// A row's handle is its CGridRow pointer (the item); it is valid until the row or a row above it
// is removed, and RemoveItemIfPresent tells a stale handle from a live one in O(1).
//
// CSortingTreeGridDataProvider keeps the tree's sort order; sorting sorts the children of every
// row, depth first. A sort of columns is refused.
//
// GUI thread only; the tree grid owns its model, rows and cells.
#pragma once

#include "uikit/grid_cell2.h"
#include "uikit/grid_view.h"

#include <QTreeView>

#include <functional>
#include <unordered_map>
#include <vector>

class CExtTreeGridWnd2;

class CSortingTreeGridDataProvider {
public:
    // Sorts the owner's whole tree with the stored order; without an owner tree logs the
    // assertion "CSortingTreeGridDataProvider::SortOrderUpdate Tree" and gives false.
    bool SortOrderUpdate();
    // Copies the order in (always true).
    bool SortOrderSet(const CExtGridDataSortOrder& order);
    // Copies the order out (always true).
    bool SortOrderGet(CExtGridDataSortOrder& order) const;
    const CExtGridDataSortOrder& GetSortOrder() const { return m_SortOrder; }

    CExtTreeGridWnd2* GetOwner() const { return m_Owner; }
    void SetOwner(CExtTreeGridWnd2* owner) { m_Owner = owner; }

private:
    CExtTreeGridWnd2* m_Owner = nullptr;
    CExtGridDataSortOrder m_SortOrder;
};

class CExtTreeGridWnd2 : public CGridViewT<QTreeView> {
public:
    explicit CExtTreeGridWnd2(QWidget* parent = nullptr);
    ~CExtTreeGridWnd2() override;

    // A row that the user expanded or collapsed, by a click or by a key (not by the program).
    std::function<void(CGridRow* item)> m_onItemExpanded;
    std::function<void(CGridRow* item)> m_onItemCollapsed;

    // ---- Rows ---------------------------------------------------------------------------------
    // The hidden root above the top-level rows.
    CGridRow* ItemGetRoot() const;
    // Inserts `count` rows below `parent` (null or the root: at the top) before `position`
    // (-1: at the end); returns the first new row, null when count < 1.
    CGridRow* ItemInsert(CGridRow* parent, int position = -1, int count = 1);
    // Removes a row with the rows below it: the root removes every row. False when the handle
    // names no row of this tree (for instance because its parent was removed before).
    bool RemoveItemIfPresent(CGridRow* item);
    bool ItemIsPresent(const CGridRow* item) const;
    void ItemExpand(CGridRow* item, bool expand);
    bool ItemIsExpanded(const CGridRow* item) const;
    // The focused row, or null.
    CGridRow* ItemFocusGet() const;
    void ItemFocusSet(CGridRow* item);
    // The column that draws the tree's lines and expanders (column 0 at first).
    void SetMainColumn(int column);

    // ---- Cells --------------------------------------------------------------------------------
    CExtGridCell* ItemGetCell(CGridRow* item, int column) const;
    template <class T> CExtGridCell* ItemGetOrCreateCell(CGridRow* item, int column)
    {
        return GetModel()->GetOrCreateCell(ItemIsPresent(item) ? item : nullptr, column,
                                           [] { return std::unique_ptr<CExtGridCell>(new T()); });
    }
    // The program's text cell of a row in a column, created when missing and linked like
    // GetGridStringCell's; null when the place does not exist or holds a cell of another kind.
    template <class T> CExtGridCell2<T>* ItemGetCell2(CGridRow* item, int column)
    {
        RefreshColumnLayout();
        return LinkGridCell2<T>(*this, ItemGetOrCreateCell<CExtGridCell2<T>>(item, column));
    }

    // ---- Sorting ------------------------------------------------------------------------------
    // The data provider, with this tree as its owner.
    CSortingTreeGridDataProvider& GetDataProvider();
    // Sorts every level of the tree by `order`, depth first.
    void SortTree(const CExtGridDataSortOrder& order);
    void ResortRows() override;
    bool GridSortOrderSetup(bool sortColumns, const CExtGridDataSortOrder& order, bool redraw) override;
    const CExtGridDataSortOrder* FindSortOrder() const override;

    int RowCountGet() const override;

protected:
    QModelIndex RowIndex(int row, int column) const override;
    int RowOfIndex(const QModelIndex& index) const override;
    QItemSelection RowRangeSelection(int firstRow, int lastRow) const override;
    std::vector<QModelIndex> SelectedRowsInOrder() const override;

    // Toggles made while these run are the user's (a click, or a key: the Right arrow opens a row
    // as a click on its expander does).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SortLevels(CGridRow* item, const CExtGridDataSortOrder& order);
    void OnToggled(const QModelIndex& index, bool expanded);
    // The shown rows top to bottom, rebuilt after a change of rows or of expansion.
    const std::vector<CGridRow*>& ShownRows() const;
    void CollectShownRows(CGridRow* parent) const;

    CSortingTreeGridDataProvider m_Provider;
    bool m_ByUser = false;
    mutable bool m_ShownValid = false;
    mutable std::vector<CGridRow*> m_Shown;
    mutable std::unordered_map<const CGridRow*, int> m_ShownIndex;
};
