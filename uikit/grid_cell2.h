// The program's grid cells: CExtGridCell2<T> extends a cell kind of the grid window (string,
// progress, check box) with its column's header text, the row's data object and the grid that
// owns it, and hands clicks, changes and comparisons to that grid's callbacks before the kind's
// own handling.
//
//   IGridCellData        the base of the per-row data objects that windows attach to cells
//   CGridCellData<T>     one value as row data (pane rows: an unsigned long index; transfer rows:
//                        a weak pointer to their job)
//   GetGridStringCell    the program's text cell at a place, created on demand and linked
//   GetCheckBoxCell      the same for a check-box cell
//   GetStringCellByColumnName  the text cell of a row in the column with a given header text
//
// A cell learns its grid when it is fetched through GetGridStringCell (or GetGridCell2) and on
// every click; a new cell and a clone start without header text, row data and grid. GUI thread
// only; the grid owns the cells, a cell shares its row data with the other cells of its row.
#pragma once

#include "uikit/grid_behaviour.h"
#include "uikit/grid_cell.h"
#include "uikit/grid_window.h"
#include "base/tstring.h"

#include <QAbstractItemView>

#include <memory>
#include <utility>

struct IGridCellData {
    virtual ~IGridCellData() = default;
};

template <class T> struct CGridCellData : IGridCellData {
    CGridCellData() = default;
    explicit CGridCellData(T value) : m_Data(std::move(value)) {}
    T m_Data {};
};

template <class T> class CExtGridCell2 : public T {
public:
    CExtGridCell2() = default;

    // The header text of the cell's column, asked of its grid (kept once there, not in every
    // cell); empty while the cell has no grid or no place.
    plib::TString GetHeaderText() const
    {
        return m_Grid && this->GetRow() ? m_Grid->GetColumnHeaderText(this->GetColumn()) : plib::TString();
    }

    const std::shared_ptr<IGridCellData>& GetRowData() const { return m_RowData; }
    void SetRowData(std::shared_ptr<IGridCellData> data) { m_RowData = std::move(data); }

    // The owning grid (not owned); null until the cell is fetched or clicked.
    CExtGridBehaviour* GetGrid() const { return m_Grid; }
    void SetGrid(CExtGridBehaviour* grid) { m_Grid = grid; }

    // With the grid's m_compareCells: equal while the grid has no sort order, else the callback's
    // answer for a cell of the same kind, with the ascending flag of the first rule (the grid
    // reverses the answer for a descending rule). Otherwise the kind's own comparison.
    int Compare(const CExtGridCell& other) const override
    {
        if (m_Grid && m_Grid->m_compareCells) {
            const CExtGridDataSortOrder* order = m_Grid->FindSortOrder();
            if (!order || order->empty()) return 0;
            if (auto* same = dynamic_cast<const CExtGridCell2*>(&other)) {
                return m_Grid->m_compareCells(const_cast<CExtGridCell2*>(this), const_cast<CExtGridCell2*>(same),
                                              order->front().Ascending);
            }
        }
        return T::Compare(other);
    }

    std::unique_ptr<CExtGridCell> Clone() const override
    {
        return std::unique_ptr<CExtGridCell>(new CExtGridCell2(*this));
    }

    // Left single click: m_onCellClick first (true: handled). Left double click: m_onActivate
    // takes it when set. Right single click: an unselected cell's row becomes the only selection,
    // the focus moves to the cell, and the grid goes on to its menu.
    bool OnClick(CExtGridBehaviour& grid, Qt::MouseButton button, int clickCount) override
    {
        m_Grid = &grid;
        grid.GetView()->setFocus();
        if (button == Qt::LeftButton && clickCount == 1) {
            if (grid.m_onCellClick && grid.m_onCellClick(this)) return true;
        } else if (button == Qt::LeftButton && clickCount == 2) {
            if (grid.m_onActivate) {
                grid.m_onActivate(this);
                return true;
            }
        } else if (button == Qt::RightButton && clickCount == 1) {
            if (!grid.IsCellSelected(this)) grid.SelectRowOfCell(this);
            grid.FocusCell(this);
            return false;
        }
        return T::OnClick(grid, button, clickCount);
    }

    void OnCheckChanged() override
    {
        T::OnCheckChanged();
        if (m_Grid && m_Grid->m_onCellChanged) m_Grid->m_onCellChanged(this);
    }

    void OnButtonPressed() override
    {
        T::OnButtonPressed();
        if (m_Grid && m_Grid->m_onCellChanged) m_Grid->m_onCellChanged(this);
    }

protected:
    // A copy starts without header text, row data and grid.
    CExtGridCell2(const CExtGridCell2& other) : T(other) {}

private:
    std::shared_ptr<IGridCellData> m_RowData;
    CExtGridBehaviour* m_Grid = nullptr;
};

// Links a fetched cell to its grid (and so to its column's header text).
template <class T> CExtGridCell2<T>* LinkGridCell2(CExtGridBehaviour& grid, CExtGridCell* cell)
{
    auto* linked = dynamic_cast<CExtGridCell2<T>*>(cell);
    if (!linked) return nullptr;
    linked->SetGrid(&grid);
    return linked;
}

// The program's cell of kind T at (column, row) of a grid window: the columns are refitted when
// the vertical bar changed, the cell is created when the place is empty, and it is linked to the
// grid and its header text. Null when the place does not exist or holds a cell of another kind.
template <class T> CExtGridCell2<T>* GetGridCell2(CExtGridWnd2& grid, int column, int row)
{
    grid.RefreshColumnLayout();
    return LinkGridCell2<T>(grid, grid.GridCellGetOrCreate<CExtGridCell2<T>>(column, row));
}

inline CExtGridCell2<CExtGridCellString>* GetGridStringCell(CExtGridWnd2& grid, int column, int row)
{
    return GetGridCell2<CExtGridCellString>(grid, column, row);
}

// The program's check-box cell at (column, row), created on demand and linked; null when the place
// does not exist or holds a cell of another kind.
inline CExtGridCell2<CExtGridCellCheckBox>* GetCheckBoxCell(CExtGridWnd2& grid, int column, int row)
{
    return GetGridCell2<CExtGridCellCheckBox>(grid, column, row);
}

// The program's text cell of `row` (-1: the last row) in the first column whose header text is
// `headerText`; null when there is no such column or row, or the place holds another kind of cell.
inline CExtGridCell2<CExtGridCellString>* GetStringCellByColumnName(int row, CExtGridWnd2& grid,
                                                                      const plib::TString& headerText)
{
    const int column = grid.FindColumnByHeaderText(headerText);
    if (row == -1)
        row = grid.RowCountGet() - 1;
    if (column < 0 || row < 0)
        return nullptr;
    return GetGridStringCell(grid, column, row);
}
