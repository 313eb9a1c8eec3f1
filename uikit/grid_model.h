// The model under both grid windows: rows of cell objects (uikit/grid_cell.h), a single header
// row of header cells, and for the tree grid rows below rows.
//
// Rows are CGridRow objects owned by their parent row (the hidden root for the top level); a row
// knows its parent and its position among its siblings, so a row and its Qt index are found from
// each other in O(1), and a cell knows its row and column. A row pointer is the handle that callers
// keep for a row (the tree grid's item); it stays valid until the row is removed, and IsRowPresent
// tells in O(1) whether a handle still names a row of the model.
//
// Changes reach the views in batches: inserting or removing a run of rows is one signal, a sort is
// one layout change, and cells that change what they show are collected and announced together
// by FlushChanges, which runs once from the event loop after the first change (or earlier when
// called). Nothing here stores the text of an in-place editor: setData only takes check states.
//
// GUI thread only. The model owns rows and cells.
#pragma once

#include "uikit/grid_cell.h"

#include <QAbstractItemModel>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CGridModel;

// One rule of a row sort order: a column and a direction.
struct CExtGridSortRule {
    int Column = 0;
    bool Ascending = true;
    bool operator==(const CExtGridSortRule&) const = default;
};
// The rules in order: rows compare by the first rule, equal ones by the next, and so on.
using CExtGridDataSortOrder = std::vector<CExtGridSortRule>;

class CGridRow {
public:
    CGridRow* GetParent() const { return m_Parent; }
    // The position among the parent's children.
    int GetIndex() const { return m_Index; }
    int GetChildCount() const { return static_cast<int>(m_Children.size()); }
    CGridRow* GetChild(int index) const;
    // The cell in `column`, or null when there is none.
    CExtGridCell* GetCell(int column) const;
    CGridModel* GetModel() const { return m_Model; }

private:
    friend class CGridModel;
    CGridModel* m_Model = nullptr;
    CGridRow* m_Parent = nullptr;
    int m_Index = 0;
    std::vector<std::unique_ptr<CExtGridCell>> m_Cells;
    std::vector<std::unique_ptr<CGridRow>> m_Children;
};

class CGridModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit CGridModel(QObject* parent = nullptr);
    ~CGridModel() override;

    // ---- Columns ------------------------------------------------------------------------------
    int GetColumnCount() const { return static_cast<int>(m_Headers.size()); }
    // Appends a column with a header cell of that text and width; returns its index.
    int AddColumn(const plib::TString& text, int width);
    // The header cell of a column, or null.
    CExtGridCellHeader* GetHeader(int column) const;
    // Tells the views that header texts changed.
    void HeaderChanged(int first, int last);

    // ---- Rows ---------------------------------------------------------------------------------
    // The hidden root; its children are the top-level rows.
    CGridRow* GetRoot() const { return m_Root.get(); }
    // Inserts `count` empty rows below `parent` (null: the top level) at `position` (clipped to the
    // end); one signal. Returns the first new row, null when count < 1.
    CGridRow* InsertRows(CGridRow* parent, int position, int count);
    // Removes `count` rows of `parent` from `position` (clipped), with their rows below; one signal.
    void RemoveRows(CGridRow* parent, int position, int count);
    // Removes one row with every row below it; false when the handle names no row of the model or
    // is the root.
    bool RemoveRow(CGridRow* row);
    bool IsRowPresent(const CGridRow* row) const;

    // ---- Cells --------------------------------------------------------------------------------
    // Places `cell` at (row, column), replacing a cell there; returns it. Null row or column out of
    // range: the cell is dropped and null returned.
    CExtGridCell* SetCell(CGridRow* row, int column, std::unique_ptr<CExtGridCell> cell);
    // The existing cell there, or the one `create` makes (placed there); null when there is none
    // and no maker.
    CExtGridCell* GetOrCreateCell(CGridRow* row, int column,
                                  const std::function<std::unique_ptr<CExtGridCell>()>& create);
    // Records that the cell at (row, column) shows something new.
    void MarkChanged(CGridRow* row, int column);
    // Announces the recorded changes, one dataChanged per parent row that has any.
    void FlushChanges();

    // ---- Indexes ------------------------------------------------------------------------------
    QModelIndex IndexOf(const CGridRow* row, int column) const;
    // The row of an index (null for an invalid one).
    CGridRow* RowOf(const QModelIndex& index) const;
    CExtGridCell* CellOf(const QModelIndex& index) const;

    // ---- Sorting ------------------------------------------------------------------------------
    // Sorts the children of `parent` (null: the top level) by `order`, stable; rows compare
    // through their cells' Compare (a missing cell before a present one), reversed for a
    // descending rule. Call between BeginLayoutChange and EndLayoutChange (one pair per sort, any
    // number of levels), which keep the views' selection and focus on the same rows.
    // With `sortedCount`, the first that many children are known to be in order already (rows
    // added after a sort): only the others are sorted, and each is placed among them by a binary
    // search (comparisons grow with the rows placed, not with all rows).
    // `movedRows` are rows among those whose values changed since (handles of rows no longer
    // present are ignored): they are sorted in with the added ones. The result is always the
    // order, ties included, that a stable sort of all children gives.
    void SortChildren(CGridRow* parent, const CExtGridDataSortOrder& order, std::size_t sortedCount = 0,
                      const std::vector<const CGridRow*>& movedRows = {});
    // Whether `row` still stands in `order` with its neighbours (after a change of its values);
    // true for a row that is not present. O(1) comparisons.
    bool IsRowInOrder(const CGridRow* row, const CExtGridDataSortOrder& order) const;
    void BeginLayoutChange();
    void EndLayoutChange();

    // ---- QAbstractItemModel -------------------------------------------------------------------
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct ChangedRange {
        int firstRow, lastRow, firstColumn, lastColumn;
    };
    CGridRow* ParentOrRoot(CGridRow* parent) const { return parent ? parent : m_Root.get(); }
    void Renumber(CGridRow* parent, int from);
    // The index of a row as a parent (column 0, valid even before the first column is added).
    QModelIndex ParentIndex(const CGridRow* row) const;
    void Forget(CGridRow* row);
    // SortChildren with rows known to be in order: the others are sorted and each placed among
    // them by a binary search.
    void PlaceAmongSorted(CGridRow* parent, const CExtGridDataSortOrder& order, std::size_t sortedCount,
                          const std::vector<const CGridRow*>& movedRows);
    // Below zero when row `a` comes before row `b` in `order`.
    static int CompareRows(const CGridRow& a, const CGridRow& b, const CExtGridDataSortOrder& order);

    std::unique_ptr<CGridRow> m_Root;
    std::vector<std::unique_ptr<CExtGridCellHeader>> m_Headers;
    std::unordered_set<const CGridRow*> m_Rows;
    std::unordered_map<CGridRow*, ChangedRange> m_Changed;
    bool m_FlushPending = false;
    std::vector<std::pair<CGridRow*, int>> m_LayoutRows;
    int m_LayoutDepth = 0;
};
