// CExtGridBehaviour: what the program's grid windows add to Qt's item views, shared by the table
// grid (CExtGridWnd2, uikit/grid_window.h) and the tree grid (CExtTreeGridWnd2).
//
// - Callbacks: twelve public function objects that the owner assigns; an empty one is skipped.
// - Columns that always fill the window: on every resize, and whenever the vertical bar comes or
//   goes, the widths are scaled to the width of the grid less 20 px when the vertical bar shows,
//   less 5 px when not (less the bar and the frame where the style draws them wider; nothing
//   happens at 20 px or less); the first column comes back to a tenth when it would get less than
//   5 px; hidden columns (width 0) stay hidden. A column's width is also its weight.
// - A header menu that hides and shows columns (remembering a hidden column's share of the width
//   in m_hiddenColumnFractions) and best-fits them; a data-cell menu whose entries the owner gives
//   (with m_menuAnywhere also over the list's empty area and from the keyboard).
// - Keys: Delete, Enter, the owner's key filter, Ctrl+A, and type-ahead on the first column
//   (capitals, its own 1000 ms window). Tab and Esc stay out of the type-ahead: Tab moves the
//   focus on and Esc reaches the dialog around the grid.
// - The lasso: a rubber band that selects whole rows (only key-column cells when the grid has a
//   key column, which always holds the focus), and drags only through m_onBeginDrag.
// - Tool tips from m_getToolTipText, shown as plain text; grey text while the grid is disabled;
//   in-place editing that reports through m_onEditComplete and stores nothing.
//
// Rows here are the rows as shown, from 0 at the top (for the tree grid: the expanded rows in
// order); columns are model columns. GUI thread only. The grid window owns its behaviour, its
// model and its cells; the callbacks must not destroy the grid.
#pragma once

#include "uikit/grid_cell.h"
#include "uikit/grid_model.h"
#include "base/fast_xml_archive.h"
#include "base/tstring.h"

#include <QItemSelection>
#include <QModelIndex>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QAbstractItemView;
class QAction;
class QHeaderView;
class QHelpEvent;
class QKeyEvent;
class QMenu;
class QMouseEvent;
class QRubberBand;

// One entry of a data-cell menu: an empty text makes a separator; an empty action shows the entry
// disabled.
struct GridMenuItem {
    plib::TString text;
    plib::TString tipText;
    std::function<void()> action;
};

class CExtGridBehaviour : public plib::ISerializableGrid {
public:
    virtual ~CExtGridBehaviour();

    // ---- Owner's settings ---------------------------------------------------------------------
    // The header text of the key column; empty: the grid has none.
    plib::TString m_keyColumn;

    // Single left click on a cell (by the program's cells); true: handled.
    std::function<bool(CExtGridCell* cell)> m_onCellClick;
    // A cell's check state changed or its cell button was pressed.
    std::function<void(CExtGridCell* cell)> m_onCellChanged;
    // Double click on a cell; Enter on the focused cell (consumed even without one).
    std::function<void(CExtGridCell* cell)> m_onActivate;
    // A cell's tool-tip text; empty: no tool tip. Shown as plain text.
    std::function<plib::TString(CExtGridCell* cell)> m_getToolTipText;
    // Right button released over the data cells (cell may be null), screen point; with
    // m_menuAnywhere also over the rest of the list and for the keyboard.
    std::function<void(CExtGridCell* cell, QPoint& screenPoint)> m_onContextMenu;
    // Row comparison through cells (the program's cells ask it), ascending flag of the first rule.
    std::function<int(CExtGridCell* cell, CExtGridCell* other, bool ascending)> m_compareCells;
    // The in-place editor ended: the text (the owner may change it) and whether it was accepted.
    // The grid stores nothing.
    std::function<void(CExtGridCell* cell, plib::TString& text, bool save)> m_onEditComplete;
    // Delete key.
    std::function<void()> m_onDeleteKey;
    // A drag starts from a cell (null when the press was on no cell); the callback runs the drag.
    std::function<void(CExtGridCell* cell)> m_onBeginDrag;
    // Every key not taken by Delete or Enter, as its Qt::Key code; true: handled.
    std::function<bool(int key)> m_onKeyDown;
    // The selection changed.
    std::function<void()> m_onSelChanged;
    // The entries of the data-cell menu (cell may be null).
    std::function<std::vector<GridMenuItem>(CExtGridCell* cell)> m_getContextMenuItems;
    // The data-cell menu opens anywhere in the list: also for a right release over the list's
    // empty area (below or beside the rows, with a null cell) and for the keyboard's request (the
    // Menu key, Shift+F10), with the focused cell (null when none) and the point beside it, or the
    // list's top left corner when no focused cell is in sight. Off (the default): only a release
    // over a data cell opens it.
    bool m_menuAnywhere = false;

    // The header text of the first column added.
    plib::TString m_firstColumnText;
    // By header text as shown: the share of the width that a column had when the user hid it.
    std::map<plib::TString, double> m_hiddenColumnFractions;

    // ---- Columns ------------------------------------------------------------------------------
    // Appends a column; the width is also its weight. Returns its index.
    int AddColumn(const plib::TString& headerText, int width);
    int ColumnCountGet() const;
    // First column whose header text equals `text` exactly; -1 when none.
    int FindColumnByHeaderText(const plib::TString& text) const;
    // The header text and width of a column (empty and 0 when there is no such column).
    plib::TString GetColumnHeaderText(int column) const;
    int GetColumnWidth(int column) const;
    // Sets a column's width (0 hides it) without fitting.
    void SetColumnWidth(int column, int width);
    // Lets every shown column take the width its contents need, then fits the columns.
    void BestFitColumns();
    // Refits the columns when the vertical bar appeared or went since the last fitting.
    void RefreshColumnLayout();
    // Fits the columns to the grid's current width (as a resize does).
    void FitColumns();
    // The width below which fitting never takes a shown column (0: none). When the minimums do not
    // fit the grid's width, the columns keep them and the grid scrolls sideways.
    void SetColumnMinimumWidth(int column, int width);
    int GetColumnMinimumWidth(int column) const;
    // The width that fitting shares out among the columns, with or without the vertical bar.
    int ColumnRoom(bool verticalBar) const;
    // The width that columns can fill without the grid scrolling sideways, with or without the
    // vertical bar: the view less its frame and the bar as the style draws them.
    int VisibleRoom(bool verticalBar) const;
    // Whether the cell at `index` is the spanning cell of a message row, whose text wraps (see
    // CExtGridWnd2::ShowRowAsMessage); none by default.
    virtual bool IsMessageCell(const QModelIndex& index) const;
    // The width a cell needs to show `text` whole in one line, in the grid's font and style.
    int CellWidthForText(const plib::TString& text) const;
    // The width a column's header needs to show its text whole (in bold, as a highlighted header
    // draws it), with room for the sort indicator only when the rows are sorted by that column.
    int HeaderWidthForText(int column) const;

    // ---- Rows, cells, selection ---------------------------------------------------------------
    virtual int RowCountGet() const = 0;
    // The existing cell at a shown row and column, or null.
    CExtGridCell* GridCellGet(int column, int row) const;
    // The existing data cell under a screen point, or null.
    CExtGridCell* CellFromScreenPoint(const QPoint& screenPoint) const;
    // The column-0 cells of the selected rows, top to bottom.
    std::vector<CExtGridCell*> GetSelectedRowCells() const;
    CExtGridCell* GetFirstSelectedRowCell() const;
    // Replaces the selection with these shown rows (whole rows); the focus moves to the first.
    void SelectRowRange(int firstRow, int lastRow);
    // The focused row, -1 when nothing has the focus.
    int FocusRowGet() const;
    // For the program's cells: whether a cell is selected, and making its row the only selection
    // or moving the focus to it.
    bool IsCellSelected(const CExtGridCell* cell) const;
    void SelectRowOfCell(const CExtGridCell* cell);
    void FocusCell(const CExtGridCell* cell);
    // Enables or disables the grid (grey text while disabled); true when it was disabled before.
    bool EnableGrid(bool enable);

    // ---- Sorting ------------------------------------------------------------------------------
    // Sorts the rows by one column in one direction, replacing the sort order.
    void SortByColumn(int column, bool ascending);
    // Applies the current sort order again.
    virtual void ResortRows();
    // The same when the first `sortedRows` rows are in order already and rows were added after
    // them: those are sorted in, at the cost of one pass over the sorted ones. `movedRows` (row
    // handles) are rows among the first whose values changed: they are sorted in the same way.
    // Flat grids.
    void ResortAddedRows(int sortedRows, const std::vector<const CGridRow*>& movedRows = {});
    // Whether a shown row still stands in the sort order with the rows beside it (after a change
    // of its values): when it does, no sort is needed for it. True without a sort order.
    bool IsRowInOrder(int row) const;
    // The sort set-up: `sortColumns` asks to sort columns (not supported: false); otherwise the
    // order is stored and the rows sorted.
    virtual bool GridSortOrderSetup(bool sortColumns, const CExtGridDataSortOrder& order, bool redraw);
    // The current row sort order; false when it cannot be read.
    bool GetSortOrder(CExtGridDataSortOrder& order) const;
    // The same without a copy (cells ask it for every comparison); null when it cannot be read.
    virtual const CExtGridDataSortOrder* FindSortOrder() const;

    // ---- Layout file ----------------------------------------------------------------------------
    bool Serialize(plib::CFastXmlArchive& archive) override;

    CGridModel* GetModel() const { return m_Model; }
    QAbstractItemView* GetView() const { return m_View; }

protected:
    CExtGridBehaviour() = default;
    // Connects the behaviour to its view, header and model; the view's constructor calls it once
    // the model is set.
    void Attach(QAbstractItemView* view, QHeaderView* header, CGridModel* model);

    // Rows as shown, to indexes and back; the tree grid counts expanded rows.
    virtual QModelIndex RowIndex(int row, int column) const = 0;
    virtual int RowOfIndex(const QModelIndex& index) const = 0;
    // The shown rows first to last (both valid, first <= last) as whole-row selection ranges.
    virtual QItemSelection RowRangeSelection(int firstRow, int lastRow) const = 0;
    // The selected rows' column-0 indexes, top to bottom.
    virtual std::vector<QModelIndex> SelectedRowsInOrder() const = 0;
    // Sorts the rows by the stored order.
    virtual void ApplySortOrder();

    // Runs a popup menu at a screen point and gives the chosen action (null: dismissed). Tests
    // replace it to choose an entry.
    virtual QAction* ExecPopupMenu(QMenu& menu, const QPoint& screenPoint);

public:
    // ---- Event steps, called by the view (uikit/grid_view.h) ----------------------------------
    void OnResize();
    // The vertical bar was shown or hidden: the columns are fitted to the room it leaves. Qt shows
    // or hides it a turn of the event loop after the rows changed, after any fitting of theirs.
    void OnVerticalBarToggled();
    // True: the key is done; false: the view's own handling runs.
    bool OnKeyPress(QKeyEvent* event);
    // A left press: the lasso may start. The view's own handling runs afterwards.
    void OnLeftPress(QMouseEvent* event);
    // True: the view's own move handling must not run.
    bool OnMouseMove(QMouseEvent* event);
    // True: the release ended a drawn lasso and the view's own handling must not run; a click
    // within the lasso's 5 px still reaches the view.
    bool OnLeftRelease(QMouseEvent* event);
    void OnRightRelease(QMouseEvent* event);
    // The keyboard asks for the menu (a context-menu event that the mouse did not cause, or
    // Shift+F10): true when the grid took the request (m_menuAnywhere).
    bool OnKeyboardMenu();
    void OnHeaderRightRelease(QMouseEvent* event);
    // Offers a click to the cell under it; true: the cell handled it.
    bool OnCellClick(QMouseEvent* event, int clickCount);
    // True: the tool tip was shown (or hidden) here.
    bool OnToolTip(QHelpEvent* event);
    // The in-place editor of the cell at `index` ended.
    void OnEditComplete(const QModelIndex& index, const QString& text, bool save);
    bool IsLassoActive() const { return m_Lasso; }

private:
    void FitColumns(int clientWidth);
    int ColumnRoom(int clientWidth, bool verticalBar) const;
    void ApplyColumnWidths();
    void ToggleColumn(int column);
    // The data-cell menu for `cell` (null: none) at a screen point: m_onContextMenu, then the
    // entries of m_getContextMenuItems.
    void ShowCellMenu(CExtGridCell* cell, QPoint screenPoint);
    void TypeAhead(QChar character);
    // Ends the lasso; true when it had been drawn (not a click).
    bool LassoRelease(const QPoint& position);
    // (column, shown row) under a viewport point; -1 for either when there is none.
    std::pair<int, int> HitTest(const QPoint& position) const;
    bool VerticalBarVisible() const;
    int VerticalOffset() const;
    void ClearSelectionAndFocus();
    void SetFocusCell(int column, int row);

    QAbstractItemView* m_View = nullptr;
    QHeaderView* m_Header = nullptr;
    CGridModel* m_Model = nullptr;
    CExtGridDataSortOrder m_SortOrder;

    bool m_ApplyingWidths = false;
    // By column: its minimum width for fitting (SetColumnMinimumWidth).
    std::vector<int> m_MinimumWidths;
    int m_LastFitWidth = -1;
    bool m_LastFitBar = false;

    QString m_TypeAhead;
    QTimer m_TypeAheadTimer;

    bool m_Lasso = false;
    QPoint m_LassoStart;            // x in viewport coordinates, y in content coordinates
    QPoint m_LassoLastPoint;
    int m_LassoStartColumn = 0;
    int m_LassoStartRow = -1;       // negative: the press was below the last row
    QPointer<QRubberBand> m_RubberBand;

    QPersistentModelIndex m_DragIndex;
    QPoint m_DragStart;
    bool m_DragPending = false;
};
