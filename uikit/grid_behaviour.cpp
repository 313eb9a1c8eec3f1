/*
 * Adds list-control behaviour to a Qt item view, its horizontal header and a CGridModel. It
 * handles column widths and fitting them to the view, header and cell menus, selection and focus,
 * sorting, type-ahead, a mouse lasso and drag start, and writing widths to a layout file. Attach
 * must run first: it stores the three objects and connects the header and selection signals that
 * the other methods expect. Each column's width lives in the model's header cell and is pushed
 * into the QHeaderView by ApplyColumnWidths, where 0 means hidden; m_ApplyingWidths keeps the
 * header's resize signal from writing back during that push. The event handlers return true when
 * they consumed an event and false to leave it to the view.
 */
#include "uikit/grid_behaviour.h"

#include "uikit/profuis_dialog.h"
#include "uikit/qt_string.h"
#include "base/logger.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QRubberBand>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Characters typed less than this many milliseconds apart build one prefix; the timer clears it
// after a pause.
constexpr int kTypeAheadMs = 1000;
// Below this many pixels of width nothing is fitted.
constexpr int kMinimumFitWidth = 20;
// The lasso starts drawing once the pointer leaves this square around the press.
constexpr int kLassoSlop = 5;

} // namespace

CExtGridBehaviour::~CExtGridBehaviour() = default;

void CExtGridBehaviour::Attach(QAbstractItemView* view, QHeaderView* header, CGridModel* model)
{
    m_View = view;
    m_Header = header;
    m_Model = model;

    m_TypeAheadTimer.setSingleShot(true);
    m_TypeAheadTimer.setInterval(kTypeAheadMs);
    // The timer is single-shot and TypeAhead restarts it on every key, so the prefix survives as
    // long as the typing goes on.
    QObject::connect(&m_TypeAheadTimer, &QTimer::timeout, view, [this] { m_TypeAhead.clear(); });

    QObject::connect(header, &QHeaderView::sectionResized, view, [this](int column, int, int size) {
        // Sections resized by ApplyColumnWidths itself are ignored, so the push of model widths
        // into the header does not feed back into the model.
        if (m_ApplyingWidths) return;
        // A section the user drags stores its new width in the model header, so later fits and the
        // layout file see it.
        if (CExtGridCellHeader* cell = m_Model->GetHeader(column)) cell->SetWidth(size);
    });
    QObject::connect(header, &QHeaderView::sectionClicked, view, [this](int column) {
        CExtGridDataSortOrder order;
        bool ascending = true;
        // Clicking the column that is already first in the order flips its direction. With column
        // 2 sorted ascending, a click on 2 sorts it descending, while a click on 3 sorts 3
        // ascending.
        if (GetSortOrder(order) && !order.empty() && order.front().Column == column)
            ascending = !order.front().Ascending;
        SortByColumn(column, ascending);
    });
    QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, view, [this] {
        if (m_onSelChanged) m_onSelChanged();
    });
    // The focus stays on the key column: a change to another column moves it there, same row.
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, view,
                     [this](const QModelIndex& current) {
                         // Without a key column, or without a current index, the focus is left
                         // wherever it is.
                         if (m_keyColumn.IsEmpty() || !current.isValid()) return;
                         const int key = FindColumnByHeaderText(m_keyColumn);
                         if (key < 0 || current.column() == key) return;
                         // NoUpdate leaves the selection alone. The currentChanged this emits
                         // again finds the key column already current and stops.
                         m_View->selectionModel()->setCurrentIndex(current.sibling(current.row(), key),
                                                                   QItemSelectionModel::NoUpdate);
                     });
}

// ---- Columns ----------------------------------------------------------------------------------

int CExtGridBehaviour::AddColumn(const plib::TString& headerText, int width)
{
    // The count is read before adding, to tell whether this is the grid's first column.
    const bool first = m_Model->GetColumnCount() == 0;
    const int column = m_Model->AddColumn(headerText, width);
    // FitColumns and the header menu recognise the first column by this header text.
    if (first) m_firstColumnText = headerText;
    ApplyColumnWidths();
    return column;
}

int CExtGridBehaviour::ColumnCountGet() const
{
    return m_Model->GetColumnCount();
}

int CExtGridBehaviour::FindColumnByHeaderText(const plib::TString& text) const
{
    for (int column = 0; column < m_Model->GetColumnCount(); ++column) {
        // The first column whose header text matches exactly is returned, or -1 when none does.
        if (m_Model->GetHeader(column)->GetText() == text) return column;
    }
    return -1;
}

plib::TString CExtGridBehaviour::GetColumnHeaderText(int column) const
{
    const CExtGridCellHeader* header = m_Model->GetHeader(column);
    return header ? header->GetText() : plib::TString();
}

int CExtGridBehaviour::GetColumnWidth(int column) const
{
    const CExtGridCellHeader* header = m_Model->GetHeader(column);
    return header ? header->GetWidth() : 0;
}

void CExtGridBehaviour::SetColumnWidth(int column, int width)
{
    if (CExtGridCellHeader* header = m_Model->GetHeader(column)) {
        header->SetWidth(width);
        ApplyColumnWidths();
    }
}

void CExtGridBehaviour::ApplyColumnWidths()
{
    m_ApplyingWidths = true;
    for (int column = 0; column < m_Model->GetColumnCount(); ++column) {
        const int width = m_Model->GetHeader(column)->GetWidth();
        // A zero width hides the section rather than resizing it to nothing. A hidden column keeps
        // its section size for later.
        m_Header->setSectionHidden(column, width == 0);
        if (width > 0) m_Header->resizeSection(column, width);
    }
    m_ApplyingWidths = false;
}

bool CExtGridBehaviour::VerticalBarVisible() const
{
    // isVisibleTo counts the bar relative to the view, so the answer is the same before the view
    // itself is shown.
    return m_View->verticalScrollBar()->isVisibleTo(m_View);
}

void CExtGridBehaviour::FitColumns()
{
    FitColumns(m_View->width());
}

void CExtGridBehaviour::SetColumnMinimumWidth(int column, int width)
{
    if (column < 0) return;
    // The vector grows with zeros, and 0 means the column has no minimum.
    if (m_MinimumWidths.size() <= static_cast<std::size_t>(column)) m_MinimumWidths.resize(static_cast<std::size_t>(column) + 1, 0);
    // A negative minimum is stored as 0.
    m_MinimumWidths[static_cast<std::size_t>(column)] = std::max(0, width);
}

int CExtGridBehaviour::GetColumnMinimumWidth(int column) const
{
    if (column < 0 || static_cast<std::size_t>(column) >= m_MinimumWidths.size()) return 0;
    return m_MinimumWidths[static_cast<std::size_t>(column)];
}

int CExtGridBehaviour::ColumnRoom(bool verticalBar) const
{
    return ColumnRoom(m_View->width(), verticalBar);
}

int CExtGridBehaviour::ColumnRoom(int clientWidth, bool verticalBar) const
{
    // The grid's frame and its bar, as the style draws them: at least the 20 px (5 px without the
    // bar) that the grid keeps free, more where the style's bar and frame take more, so that the
    // columns never reach under the bar.
    const int frame = 2 * m_View->frameWidth();
    // The bar's size hint stands for its width; a negative hint counts as 0.
    const int bar = verticalBar ? std::max(m_View->verticalScrollBar()->sizeHint().width(), 0) : 0;
    // For a 400 px grid with a 1 px frame and a 15 px bar, the reserve is max(20, 2 + 15) = 20,
    // giving 380. Without the bar it is max(5, 2) = 5, giving 395.
    return clientWidth - std::max(verticalBar ? 20 : 5, frame + bar);
}

bool CExtGridBehaviour::IsMessageCell(const QModelIndex&) const
{
    return false;
}

int CExtGridBehaviour::VisibleRoom(bool verticalBar) const
{
    const int bar = verticalBar ? std::max(m_View->verticalScrollBar()->sizeHint().width(), 0) : 0;
    // Unlike ColumnRoom, only the frame and the bar are subtracted, with no minimum reserve, so
    // the result can be wider.
    return m_View->width() - 2 * m_View->frameWidth() - bar;
}

int CExtGridBehaviour::CellWidthForText(const plib::TString& text) const
{
    QStyleOptionViewItem option;
    option.initFrom(m_View);
    option.font = m_View->font();
    option.fontMetrics = m_View->fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = ToQString(text);
    // The style's size of one cell showing that text, including the style's padding around it.
    return m_View->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), m_View).width();
}

int CExtGridBehaviour::HeaderWidthForText(int column) const
{
    const CExtGridDataSortOrder* order = FindSortOrder();
    // The column that leads the sort order uses the header's own hint, which allows for the sort
    // arrow.
    if (order && !order->empty() && order->front().Column == column) return m_Header->sectionSizeHint(column);
    QStyleOptionHeader option;
    option.initFrom(m_Header);
    option.orientation = Qt::Horizontal;
    option.section = column;
    option.text = ToQString(GetColumnHeaderText(column));
    QFont bold = m_Header->font();
    bold.setBold(true);
    option.fontMetrics = QFontMetrics(bold);
    // Other columns are measured with the header's font made bold and without a sort arrow.
    option.sortIndicator = QStyleOptionHeader::None;
    return m_Header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), m_Header).width();
}

void CExtGridBehaviour::FitColumns(int clientWidth)
{
    // Nothing is fitted with no columns or at 20 px and below, which is the case for a view not
    // laid out yet.
    if (m_Model->GetColumnCount() == 0 || clientWidth <= kMinimumFitWidth) return;
    const bool bar = VerticalBarVisible();
    // The width and bar state are recorded so that OnResize and OnVerticalBarToggled can skip
    // refits that would change nothing.
    m_LastFitBar = bar;
    m_LastFitWidth = clientWidth;
    const int available = ColumnRoom(clientWidth, bar);
    const int count = m_Model->GetColumnCount();
    std::vector<int> widths(static_cast<std::size_t>(count));
    std::vector<int> minimums(static_cast<std::size_t>(count), 0);
    unsigned sum = 0;
    for (int column = 0; column < count; ++column) {
        const auto at = static_cast<std::size_t>(column);
        widths[at] = m_Model->GetHeader(column)->GetWidth();
        sum += static_cast<unsigned>(widths[at]);
        // Minimums apply only to visible columns, so a hidden column never claims room.
        if (widths[at] > 0 && at < m_MinimumWidths.size()) minimums[at] = m_MinimumWidths[at];
    }
    // All columns hidden: nothing to share out, they stay as they are.
    if (sum == 0) return;
    // The width is shared in the ratio of the columns' widths; a column that would fall below its
    // minimum is held there and the others share what is left (they may all end at their minimums,
    // wider together than the grid: it scrolls).
    std::vector<bool> held(static_cast<std::size_t>(count), false);
    int room = available;
    unsigned weight = sum;
    for (bool again = true; again;) {
        again = false;
        for (int column = 0; column < count; ++column) {
            const auto at = static_cast<std::size_t>(column);
            if (held[at] || widths[at] == 0 || minimums[at] == 0) continue;
            // Example: 380 px with widths 300 and 100, where the second has a minimum of 150. Its
            // share is 100 × 380 / 400 = 95, below 150, so it is held at 150, leaving room 230 and
            // weight 300. The loop repeats, because the others' shares have changed.
            const double share = weight == 0 ? 0.0 : widths[at] * static_cast<double>(room) / weight;
            if (share < minimums[at]) {
                held[at] = true;
                room -= minimums[at];
                weight -= static_cast<unsigned>(widths[at]);
                again = true;
            }
        }
    }
    for (int column = 0; column < count; ++column) {
        const auto at = static_cast<std::size_t>(column);
        CExtGridCellHeader* header = m_Model->GetHeader(column);
        int width = held[at] ? minimums[at]
                             : static_cast<int>(widths[at] * static_cast<double>(std::max(room, 0)) / std::max(weight, 1u) + 0.5);
        // A first column squeezed below 5 px gets a tenth of the available width instead.
        if (!held[at] && header->GetText() == m_firstColumnText && width < 5) width = static_cast<int>(available * 0.1);
        // A visible column keeps at least 1 px, because 0 would hide it in ApplyColumnWidths.
        if (widths[at] > 0) width = std::max(width, 1);
        header->SetWidth(width);
    }
    ApplyColumnWidths();
}

void CExtGridBehaviour::OnResize()
{
    const int width = m_View->width();
    // A resize that changes neither the width nor the bar since the last fit is skipped.
    if (width == m_LastFitWidth && VerticalBarVisible() == m_LastFitBar) return;
    FitColumns(width);
}

void CExtGridBehaviour::OnVerticalBarToggled()
{
    // A negative last width means no fit has been recorded, since FitColumns stores only widths
    // above kMinimumFitWidth.
    if (VerticalBarVisible() == m_LastFitBar || m_LastFitWidth < 0) return;
    FitColumns(m_View->width());
}

void CExtGridBehaviour::RefreshColumnLayout()
{
    if (VerticalBarVisible() == m_LastFitBar) return;
    FitColumns(m_View->width());
    // The refit is painted at once with repaint rather than a queued update.
    m_View->viewport()->repaint();
}

void CExtGridBehaviour::BestFitColumns()
{
    for (int column = 0; column < m_Model->GetColumnCount(); ++column) {
        CExtGridCellHeader* header = m_Model->GetHeader(column);
        if (header->GetWidth() == 0) continue;
        // Visible columns take the wider of their content hint and their header hint. FitColumns
        // then scales these widths to the grid, so the content sets the ratios.
        header->SetWidth(std::max(m_View->sizeHintForColumn(column), m_Header->sectionSizeHint(column)));
    }
    FitColumns(m_View->width());
}

void CExtGridBehaviour::ToggleColumn(int column)
{
    CExtGridCellHeader* header = m_Model->GetHeader(column);
    const int clientWidth = m_View->width();
    // A width below 2 counts as hidden, the same test the header menu uses for its check marks.
    if (header->GetWidth() < 2) {
        const auto remembered = m_hiddenColumnFractions.find(header->GetText());
        int width = remembered == m_hiddenColumnFractions.end()
                        ? 0
                        : static_cast<int>(clientWidth * remembered->second);
        if (width < 1) width = static_cast<int>(clientWidth * 0.1);
        header->SetWidth(width);
    } else {
        // The fraction is remembered under the header text, so it also survives reordering and
        // feeds Serialize.
        m_hiddenColumnFractions[header->GetText()] =
            clientWidth > 0 ? static_cast<double>(header->GetWidth()) / clientWidth : 0.0;
        header->SetWidth(0);
    }
    ApplyColumnWidths();
    // A refit follows, so the other columns share whatever the toggled column gave up or took.
    FitColumns(clientWidth);
}

// ---- Menus ------------------------------------------------------------------------------------

QAction* CExtGridBehaviour::ExecPopupMenu(QMenu& menu, const QPoint& screenPoint)
{
    // Both the header menu and the cell menus are shown through this one call.
    return menu.exec(screenPoint);
}

void CExtGridBehaviour::OnHeaderRightRelease(QMouseEvent* event)
{
    QMenu menu(m_View);
    std::vector<QAction*> columns;
    for (int column = 0; column < m_Model->GetColumnCount(); ++column) {
        const CExtGridCellHeader* header = m_Model->GetHeader(column);
        QAction* action = menu.addAction(ToQString(header->GetText()));
        action->setCheckable(true);
        action->setChecked(header->GetWidth() > 1);
        // The first column cannot be hidden from the menu; once hidden by other means, it can be
        // shown again.
        if (header->GetText() == m_firstColumnText && header->GetWidth() > 1) action->setEnabled(false);
        columns.push_back(action);
    }
    menu.addSeparator();
    QAction* bestFit = menu.addAction(QStringLiteral("Best fit column widths"));
    QAction* chosen = ExecPopupMenu(menu, event->globalPosition().toPoint());
    if (!chosen) return;
    if (chosen == bestFit) {
        BestFitColumns();
        return;
    }
    const auto it = std::find(columns.begin(), columns.end(), chosen);
    // The action's position in the list is its column number.
    if (it != columns.end()) ToggleColumn(static_cast<int>(it - columns.begin()));
}

void CExtGridBehaviour::OnRightRelease(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    const auto [column, row] = HitTest(position);
    CExtGridCell* cell = nullptr;
    // On a cell, that cell's menu is shown. Elsewhere a menu appears only when menus are allowed
    // anywhere and the point is inside the viewport, and then with a null cell.
    if (column >= 0 && row >= 0)
        cell = GridCellGet(column, row);
    else if (!m_menuAnywhere || !m_View->viewport()->rect().contains(position))
        return;
    ShowCellMenu(cell, event->globalPosition().toPoint());
}

bool CExtGridBehaviour::OnKeyboardMenu()
{
    // Without m_menuAnywhere the key is not consumed and is left to the caller.
    if (!m_menuAnywhere) return false;
    const QModelIndex current = m_View->selectionModel()->currentIndex();
    const QRect rect = current.isValid() ? m_View->visualRect(current) : QRect();
    // Beside the focused cell while it is in sight, else at the list's top left corner.
    QPoint point(0, 0);
    if (rect.isValid() && m_View->viewport()->rect().intersects(rect))
        point = QPoint(rect.x() + rect.width() - 10, rect.y() + rect.height() - 5);
    ShowCellMenu(m_Model->CellOf(current), m_View->viewport()->mapToGlobal(point));
    return true;
}

void CExtGridBehaviour::ShowCellMenu(CExtGridCell* cell, QPoint screenPoint)
{
    // The notification comes before the items are asked for, and it comes even when no item list
    // is supplied.
    if (m_onContextMenu) m_onContextMenu(cell, screenPoint);
    if (!m_getContextMenuItems) return;
    const std::vector<GridMenuItem> items = m_getContextMenuItems(cell);
    QMenu menu(m_View);
    std::vector<QAction*> actions;
    for (const GridMenuItem& item : items) {
        if (item.text.IsEmpty()) {
            // A separator is stored too, keeping actions parallel to items, so a chosen action's
            // position indexes its item.
            actions.push_back(menu.addSeparator());
            continue;
        }
        QAction* action = menu.addAction(ToQString(item.text));
        action->setToolTip(ToQString(item.tipText));
        action->setStatusTip(ToQString(item.tipText));
        // An item without an action is shown disabled.
        action->setEnabled(static_cast<bool>(item.action));
        actions.push_back(action);
    }
    if (actions.empty()) return;
    QAction* chosen = ExecPopupMenu(menu, screenPoint);
    const auto it = std::find(actions.begin(), actions.end(), chosen);
    // A dismissed menu returns null and runs nothing.
    if (chosen && it != actions.end()) {
        const GridMenuItem& item = items[static_cast<std::size_t>(it - actions.begin())];
        if (item.action) item.action();
    }
}

// ---- Rows, cells, selection -------------------------------------------------------------------

CExtGridCell* CExtGridBehaviour::GridCellGet(int column, int row) const
{
    return m_Model->CellOf(RowIndex(row, column));
}

std::pair<int, int> CExtGridBehaviour::HitTest(const QPoint& position) const
{
    const QModelIndex index = m_View->indexAt(position);
    if (!index.isValid()) return {-1, -1};
    // The row comes from RowOfIndex, the behaviour's own row numbering, not from index.row().
    return {index.column(), RowOfIndex(index)};
}

CExtGridCell* CExtGridBehaviour::CellFromScreenPoint(const QPoint& screenPoint) const
{
    const auto [column, row] = HitTest(m_View->viewport()->mapFromGlobal(screenPoint));
    if (column < 0 || row < 0) return nullptr;
    return GridCellGet(column, row);
}

std::vector<CExtGridCell*> CExtGridBehaviour::GetSelectedRowCells() const
{
    std::vector<CExtGridCell*> cells;
    for (const QModelIndex& index : SelectedRowsInOrder()) {
        if (CExtGridCell* cell = m_Model->CellOf(index)) cells.push_back(cell);
    }
    return cells;
}

CExtGridCell* CExtGridBehaviour::GetFirstSelectedRowCell() const
{
    const std::vector<CExtGridCell*> cells = GetSelectedRowCells();
    return cells.empty() ? nullptr : cells.front();
}

void CExtGridBehaviour::SelectRowRange(int firstRow, int lastRow)
{
    // The bounds may come in either order and are clamped to the rows. With 4 rows, (5, 2) selects
    // rows 2 to 3.
    if (firstRow > lastRow) std::swap(firstRow, lastRow);
    firstRow = std::max(firstRow, 0);
    lastRow = std::min(lastRow, RowCountGet() - 1);
    const QItemSelection selection = firstRow <= lastRow ? RowRangeSelection(firstRow, lastRow) : QItemSelection();
    // An empty range still clears the selection, because ClearAndSelect is applied with an empty
    // selection.
    m_View->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The focus goes to the first selected row's column 0 and is scrolled into sight.
    if (firstRow <= lastRow) SetFocusCell(0, firstRow);
}

int CExtGridBehaviour::FocusRowGet() const
{
    const QModelIndex current = m_View->selectionModel()->currentIndex();
    return current.isValid() ? RowOfIndex(current) : -1;
}

void CExtGridBehaviour::SetFocusCell(int column, int row)
{
    const QModelIndex index = RowIndex(row, column);
    if (!index.isValid()) return;
    m_View->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_View->scrollTo(index);
}

void CExtGridBehaviour::ClearSelectionAndFocus()
{
    m_View->selectionModel()->clear();
    m_View->viewport()->update();
}

bool CExtGridBehaviour::IsCellSelected(const CExtGridCell* cell) const
{
    // A null cell is reported as not selected.
    return cell && m_View->selectionModel()->isSelected(m_Model->IndexOf(cell->GetRow(), cell->GetColumn()));
}

void CExtGridBehaviour::SelectRowOfCell(const CExtGridCell* cell)
{
    const QModelIndex index = cell ? m_Model->IndexOf(cell->GetRow(), cell->GetColumn()) : QModelIndex();
    if (!index.isValid()) return;
    // The whole row of the cell replaces the selection and is painted at once.
    m_View->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_View->viewport()->repaint();
}

void CExtGridBehaviour::FocusCell(const CExtGridCell* cell)
{
    const QModelIndex index = cell ? m_Model->IndexOf(cell->GetRow(), cell->GetColumn()) : QModelIndex();
    if (!index.isValid()) return;
    m_View->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_View->scrollTo(index);
}

bool CExtGridBehaviour::EnableGrid(bool enable)
{
    const bool wasDisabled = !m_View->isEnabled();
    m_View->setEnabled(enable);
    m_View->viewport()->repaint();
    // The return value tells whether the grid was disabled before this call, not what it is now.
    return wasDisabled;
}

// ---- Sorting ----------------------------------------------------------------------------------

void CExtGridBehaviour::SortByColumn(int column, bool ascending)
{
    // The header's arrow changes only when the order was accepted.
    if (GridSortOrderSetup(false, {{column, ascending}}, true))
        m_Header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

bool CExtGridBehaviour::GridSortOrderSetup(bool sortColumns, const CExtGridDataSortOrder& order, bool redraw)
{
    // Sorting the columns themselves is refused: false is returned and nothing changes.
    if (sortColumns) return false;
    m_SortOrder = order;
    ApplySortOrder();
    if (redraw) m_View->viewport()->update();
    return true;
}

bool CExtGridBehaviour::GetSortOrder(CExtGridDataSortOrder& order) const
{
    const CExtGridDataSortOrder* current = FindSortOrder();
    if (!current) return false;
    order = *current;
    return true;
}

const CExtGridDataSortOrder* CExtGridBehaviour::FindSortOrder() const
{
    // The stored order is always returned, never null, so GetSortOrder always succeeds and an
    // empty order means unsorted.
    return &m_SortOrder;
}

void CExtGridBehaviour::ApplySortOrder()
{
    CExtGridDataSortOrder order;
    // With no order, the model sees no layout change at all.
    if (!GetSortOrder(order) || order.empty()) return;
    m_Model->BeginLayoutChange();
    m_Model->SortChildren(nullptr, order);
    m_Model->EndLayoutChange();
}

void CExtGridBehaviour::ResortRows()
{
    ApplySortOrder();
}

void CExtGridBehaviour::ResortAddedRows(int sortedRows, const std::vector<const CGridRow*>& movedRows)
{
    CExtGridDataSortOrder order;
    if (!GetSortOrder(order) || order.empty()) return;
    // Nothing added and nothing moved: no change of layout for the views to follow.
    if (sortedRows >= RowCountGet() && movedRows.empty()) return;
    m_Model->BeginLayoutChange();
    // Rows from sortedRows on, and the moved rows, are placed into the already ordered rest. A
    // negative count is taken as 0, which resorts every row.
    m_Model->SortChildren(nullptr, order, static_cast<std::size_t>(std::max(sortedRows, 0)), movedRows);
    m_Model->EndLayoutChange();
}

bool CExtGridBehaviour::IsRowInOrder(int row) const
{
    const CExtGridDataSortOrder* order = FindSortOrder();
    // Checks the row's position against the current order.
    return !order || m_Model->IsRowInOrder(m_Model->RowOf(RowIndex(row, 0)), *order);
}

// ---- Keys -------------------------------------------------------------------------------------

bool CExtGridBehaviour::OnKeyPress(QKeyEvent* event)
{
    const int key = event->key();
    // Shift+F10 asks for the menu as the Menu key does (which comes as a context-menu event).
    if (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier && OnKeyboardMenu())
        return true;
    if (key == Qt::Key_Delete && m_onDeleteKey) {
        m_onDeleteKey();
        return true;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_onActivate) {
        // Enter is consumed whenever the activate handler exists, even when no cell is current.
        if (CExtGridCell* cell = m_Model->CellOf(m_View->selectionModel()->currentIndex())) m_onActivate(cell);
        return true;
    }
    // The key handler sees the key before the Tab, Esc and Ctrl+A checks, so it can claim those
    // keys.
    if (m_onKeyDown && m_onKeyDown(key)) return true;
    // Tab moves the focus on and Esc belongs to the dialog around the grid: neither is a
    // type-ahead character.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Escape) return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (key == Qt::Key_A && (modifiers & Qt::ControlModifier)) {
        m_View->selectAll();
        m_View->viewport()->repaint();
        return true;
    }
    const QString text = event->text();
    // Keys without a character (arrows, page keys, function keys, Delete) go to the view.
    if (text.isEmpty() || key == Qt::Key_Delete) return false;
    // Keys with Ctrl or Alt held are shortcuts, not type-ahead.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier)) return false;
    TypeAhead(text.at(0));
    return true;
}

void CExtGridBehaviour::TypeAhead(QChar character)
{
    // Both sides are upper-cased, so the match ignores case. Typing "a" then "b" within a second
    // searches for "AB".
    m_TypeAhead += character.toUpper();
    const int rows = RowCountGet();
    for (int row = 0; row < rows; ++row) {
        const CExtGridCell* cell = GridCellGet(0, row);
        if (!cell) continue;
        // Only column 0 is searched, and the first row whose text starts with the prefix is
        // selected. With no match, the selection stays as it was.
        if (!ToQString(cell->GetText()).toUpper().startsWith(m_TypeAhead)) continue;
        SelectRowRange(row, row);
        break;
    }
    m_TypeAheadTimer.start();
}

// ---- Mouse ------------------------------------------------------------------------------------

int CExtGridBehaviour::VerticalOffset() const
{
    return m_View->verticalScrollBar()->value();
}

void CExtGridBehaviour::OnLeftPress(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    const auto [column, row] = HitTest(position);
    const int key = m_keyColumn.IsEmpty() ? -1 : FindColumnByHeaderText(m_keyColumn);
    // When a drag handler exists, a press outside the key column starts a lasso, and a press on
    // the key column (or anywhere, with no key column) may start a drag. Without a drag handler,
    // every press starts a lasso.
    const bool mayStart = (key >= 0 && column != key) || !m_onBeginDrag;
    m_DragPending = false;
    if (!mayStart) {
        m_DragPending = true;
        m_DragStart = position;
        // The press point and the index under it are kept so that OnMouseMove can tell when the
        // drag distance is passed.
        m_DragIndex = m_View->indexAt(position);
        return;
    }
    m_Lasso = true;
    // The start is kept in content coordinates by adding the scroll offset, so the anchor stays on
    // its row if the list scrolls during the lasso.
    m_LassoStart = QPoint(position.x(), position.y() + VerticalOffset());
    m_LassoLastPoint = QPoint(-1, -1);
    // The row is hit-tested at x = 5, so a press to the right of the last column still finds its
    // row; -1 means the press was below the rows.
    m_LassoStartRow = HitTest(QPoint(5, position.y())).second;
    m_LassoStartColumn = key >= 0 ? key : 0;
    // Moves without the button (a release that went elsewhere) must reach the lasso too.
    m_View->viewport()->setMouseTracking(true);
}

bool CExtGridBehaviour::OnMouseMove(QMouseEvent* event)
{
    if (!m_Lasso) {
        if (!m_DragPending || !(event->buttons() & Qt::LeftButton)) return false;
        // Moves shorter than the platform's drag distance are swallowed, so the view does not
        // begin its own selection meanwhile.
        if ((event->position().toPoint() - m_DragStart).manhattanLength() < QApplication::startDragDistance())
            return true;
        m_DragPending = false;
        // The drag is for the cell under the original press, not for the current index.
        if (m_onBeginDrag) m_onBeginDrag(m_Model->CellOf(m_DragIndex));
        return true;
    }
    const QPoint position = event->position().toPoint();
    if (!(event->buttons() & Qt::LeftButton)) {
        // The button was released outside the view, and tracked moves arrive without it, so the
        // lasso ends here.
        LassoRelease(position);
        return true;
    }
    const int offset = VerticalOffset();
    // While the pointer is still within 5 px of the start, converted back into viewport
    // coordinates, no lasso is drawn yet.
    if (std::abs(m_LassoStart.x() - position.x()) <= kLassoSlop
        && std::abs(m_LassoStart.y() - offset - position.y()) <= kLassoSlop)
        return true;
    const QRect client = m_View->viewport()->rect();
    QPoint point = position;
    // The point is kept 1 px inside the viewport, so that dragging past an edge still hit-tests
    // the edge rows and columns.
    if (point.x() <= client.left()) point.setX(client.left() + 1);
    if (point.x() >= client.right()) point.setX(client.right() - 1);
    if (point.y() <= client.top()) point.setY(client.top() + 1);
    if (point.y() >= client.bottom()) point.setY(client.bottom() - 1);
    // A repeat of the last clamped point is skipped, avoiding another selection and redraw.
    if (point == m_LassoLastPoint) return true;
    m_LassoLastPoint = point;

    auto [column, row] = HitTest(point);
    const int rowCount = RowCountGet();
    const int startRow = m_LassoStartRow < 0 ? rowCount : m_LassoStartRow;
    // Below the last row, the row count stands in for the space there. Starting at row 3 of 10 and
    // dragging below the list selects rows 3 to 9 and focuses row 9.
    if (row < 0 && m_LassoStartRow >= 0) {
        row = rowCount;
        column = m_LassoStartColumn;
    }
    if (column < 0 || row < 0) {
        // A point on no cell, with the lasso started below the rows, clears the selection and the
        // focus.
        ClearSelectionAndFocus();
    } else {
        // Whole rows (a key column's cells widen to their rows as well); the row count stands
        // for the space below the last row.
        SelectRowRange(std::min(startRow, row), std::min(std::max(startRow, row), rowCount - 1));
        SetFocusCell(m_LassoStartColumn, std::min(row, rowCount - 1));
    }
    if (!m_RubberBand) m_RubberBand = new QRubberBand(QRubberBand::Rectangle, m_View->viewport());
    // The band's start is turned back into viewport coordinates with the current scroll offset.
    m_RubberBand->setGeometry(QRect(QPoint(m_LassoStart.x(), m_LassoStart.y() - offset), point).normalized());
    m_RubberBand->show();
    return true;
}

bool CExtGridBehaviour::OnLeftRelease(QMouseEvent* event)
{
    m_DragPending = false;
    if (!m_Lasso) return false;
    return LassoRelease(event->position().toPoint());
}

bool CExtGridBehaviour::LassoRelease(const QPoint& position)
{
    // The same 5 px test as in OnMouseMove, with the start turned back into viewport coordinates.
    const bool click = std::abs(m_LassoStart.x() - position.x()) <= kLassoSlop
                       && std::abs(m_LassoStart.y() - position.y() - VerticalOffset()) <= kLassoSlop;
    if (click) {
        // A click on empty space clears the selection and the focus.
        const auto [column, row] = HitTest(position);
        // A miss gives (-1, -1), so any click on no cell clears the selection and the focus.
        if (column < 0 && row < 0) ClearSelectionAndFocus();
    }
    m_Lasso = false;
    m_View->viewport()->setMouseTracking(false);
    if (m_RubberBand) m_RubberBand->hide();
    m_View->viewport()->update();
    // A click that never became a lasso is still a click for the view (check marks, editors).
    return !click;
}

bool CExtGridBehaviour::OnCellClick(QMouseEvent* event, int clickCount)
{
    const QModelIndex index = m_View->indexAt(event->position().toPoint());
    CExtGridCell* cell = m_Model->CellOf(index);
    // The cell decides what the click means and returns whether it consumed the click.
    return cell && cell->OnClick(*this, event->button(), clickCount);
}

bool CExtGridBehaviour::OnToolTip(QHelpEvent* event)
{
    if (!m_getToolTipText) return false;
    CExtGridCell* cell = m_Model->CellOf(m_View->indexAt(event->pos()));
    const plib::TString text = cell ? m_getToolTipText(cell) : plib::TString();
    if (text.IsEmpty()) {
        QToolTip::hideText();
        // With no tip for the point, any shown tip is hidden and the event is ignored. True is
        // still returned, so the default tooltip handling does not run.
        event->ignore();
    } else {
        QToolTip::showText(event->globalPos(), ProfuisDialogNs::MakeToolTipText(ToQString(text)), m_View->viewport());
    }
    return true;
}

void CExtGridBehaviour::OnEditComplete(const QModelIndex& index, const QString& text, bool save)
{
    if (!m_onEditComplete) return;
    CExtGridCell* cell = m_Model->CellOf(index);
    if (!cell) return;
    plib::TString edited = FromQString(text);
    m_onEditComplete(cell, edited, save);
}

// ---- Layout file ------------------------------------------------------------------------------

bool CExtGridBehaviour::Serialize(plib::CFastXmlArchive& archive)
{
    // Reading does nothing: the saved widths are not applied.
    if (!archive.IsWriting()) return true;
    for (int column = 0; column < m_Model->GetColumnCount(); ++column) {
        const CExtGridCellHeader* Cell = m_Model->GetHeader(column);
        const plib::TString HeaderText = Cell ? Cell->GetText() : plib::TString();
        // A column without a header text ends the list; the columns before it stay written.
        if (!PLIB_SOFT_ASSERT("CExtGridWnd2::Serialize", Cell)) return false;
        if (!PLIB_SOFT_ASSERT("CExtGridWnd2::Serialize", HeaderText != "")) return false;
        plib::TString name = HeaderText;
        // Blanks become underscores, so "File Name" is written under the name "File_Name".
        name.ReplaceAll(L" ", L"_");
        double value = Cell->GetWidth();
        if (Cell->GetWidth() == 0) {
            const auto remembered = m_hiddenColumnFractions.find(HeaderText);
            // A hidden column is written as its remembered fraction negated, so a fraction of 0.2
            // gives -0.200000.
            value = -(remembered == m_hiddenColumnFractions.end() ? 0.0 : remembered->second);
        }
        char text[64];
        // %f writes six decimals, so a width of 120 is written as "120.000000".
        std::snprintf(text, sizeof text, "%f", value);
        archive.Write(plib::TString(text), name);
    }
    return true;
}
