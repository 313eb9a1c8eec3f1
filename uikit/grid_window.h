// CExtGridWnd2: the program's grid window, a table of cell objects (uikit/grid_cell.h) with one
// header row, whole-row selection and the behaviour of uikit/grid_behaviour.h (callbacks,
// fitted columns, header and cell menus, type-ahead, lasso, key column).
//
// Rows are the model's top-level rows; a cell is found at (column, row) in O(1) and created there
// on demand by kind:
//
//     grid.RowAdd(2);
//     grid.GridCellGetOrCreate<CExtGridCellString>(0, 1)->SetText(L"report.txt");
//
// Changes to cells reach the screen together, once per pass of the event loop. GUI thread only;
// the grid owns its model and cells, its owner owns the grid (Qt parent or otherwise).
#pragma once

#include "uikit/grid_view.h"

#include <QTableView>

class CExtGridWnd2 : public CGridViewT<QTableView> {
public:
    explicit CExtGridWnd2(QWidget* parent = nullptr);
    ~CExtGridWnd2() override;

    int RowCountGet() const override;
    // Appends `count` empty rows; returns the first new row's number (-1 when count < 1).
    int RowAdd(int count);
    // Inserts `count` empty rows before `row` (clipped to the end).
    void RowInsert(int row, int count);
    // Removes `count` rows from `row` (clipped).
    void RowRemove(int row, int count = 1);
    void RowRemoveAll();

    // The existing cell at (column, row), or a new cell of kind T placed there; null when the
    // place does not exist. A cell of another kind that is already there is returned as it is.
    template <class T> CExtGridCell* GridCellGetOrCreate(int column, int row)
    {
        return GetModel()->GetOrCreateCell(GetModel()->RowOf(RowIndex(row, 0)), column,
                                           [] { return std::unique_ptr<CExtGridCell>(new T()); });
    }
    // The row of a placed cell (-1 when it is not in this grid).
    int RowOfCell(const CExtGridCell* cell) const;

    // Shows a row as a message: its cell in `column` spans the columns from there to the last, its
    // text wraps within them, and the row grows to hold its lines. The row stays so through sorting
    // and changes of the columns' widths until it is removed.
    void ShowRowAsMessage(int row, int column);
    // Whether the cell at `index` is the spanning cell of a message row.
    bool IsMessageCell(const QModelIndex& index) const override;

protected:
    // Keeps the header where the horizontal bar says the rows are: Qt moves the header only when the
    // bar's value changes, not when the columns' widths change under the same value (a new folder's
    // fitting while the rows were scrolled sideways). A header moved here or by the bar's new range
    // is painted afresh with the rows: the scroll of its picture that Qt makes for the move shifts
    // what was painted for the old widths, and on an X server that stayed until the next repaint.
    void updateGeometries() override;
    QModelIndex RowIndex(int row, int column) const override;
    int RowOfIndex(const QModelIndex& index) const override;
    QItemSelection RowRangeSelection(int firstRow, int lastRow) const override;
    std::vector<QModelIndex> SelectedRowsInOrder() const override;

private:
    // Spans and heights of the message rows where the rows stand now.
    void LayOutMessageRows();

    struct SMessageRow {
        const CGridRow* row;
        int column;
    };
    std::vector<SMessageRow> m_MessageRows;
    // The rows that were given a height of their own at the last lay-out.
    std::vector<int> m_HeightenedRows;
};
