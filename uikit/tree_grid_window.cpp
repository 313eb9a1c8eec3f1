/*
 * Implements the tree grid over a row model. Rows are CGridRow handles that the model maps to and
 * from model indexes, and row operations check through ItemIsPresent that a handle is still in the
 * model before using it. The sort order lives in the data provider: GridSortOrderSetup stores it
 * there, reads it back and passes it to SortTree, which sorts every level. The grid behaviour
 * numbers rows flatly as positions among the shown rows; that list is cached and rebuilt lazily
 * after inserts, removals, layout changes, resets, expands and collapses. The mouse and key
 * handlers raise m_ByUser around the base handling so that OnToggled reports only the user's
 * toggles.
 */
#include "uikit/tree_grid_window.h"

#include "base/logger.h"

#include <QItemSelectionModel>

// ---- CSortingTreeGridDataProvider -------------------------------------------------------------

bool CSortingTreeGridDataProvider::SortOrderUpdate()
{
    CExtTreeGridWnd2* Tree = m_Owner;
    if (!PLIB_SOFT_ASSERT("CSortingTreeGridDataProvider::SortOrderUpdate", Tree)) return false;
    Tree->SortTree(m_SortOrder);
    return true;
}

bool CSortingTreeGridDataProvider::SortOrderSet(const CExtGridDataSortOrder& order)
{
    m_SortOrder = order;
    return true;
}

bool CSortingTreeGridDataProvider::SortOrderGet(CExtGridDataSortOrder& order) const
{
    order = m_SortOrder;
    return true;
}

// ---- CExtTreeGridWnd2 -------------------------------------------------------------------------

CExtTreeGridWnd2::CExtTreeGridWnd2(QWidget* parent)
    : CGridViewT<QTreeView>(parent)
{
    // The provider keeps only a raw back pointer to this tree; GetDataProvider sets it again each
    // time it hands the provider out.
    m_Provider.SetOwner(this);
    setUniformRowHeights(true);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setAllColumnsShowFocus(true);
    SetUpHeader(header());

    // Any change of rows or of their order makes the flat shown-row numbering stale; it is only
    // marked here and rebuilt on next use.
    auto invalidate = [this] { m_ShownValid = false; };
    connect(m_GridModel, &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(m_GridModel, &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(m_GridModel, &QAbstractItemModel::layoutChanged, this, invalidate);
    connect(m_GridModel, &QAbstractItemModel::modelReset, this, invalidate);
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) { OnToggled(index, true); });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) { OnToggled(index, false); });
}

CExtTreeGridWnd2::~CExtTreeGridWnd2() = default;

// ---- Rows -------------------------------------------------------------------------------------

CGridRow* CExtTreeGridWnd2::ItemGetRoot() const
{
    return m_GridModel->GetRoot();
}

CGridRow* CExtTreeGridWnd2::ItemInsert(CGridRow* parent, int position, int count)
{
    // A handle that is neither live nor the root yields null instead of inserting anywhere; a null
    // parent means the top level.
    if (parent && !ItemIsPresent(parent) && parent != ItemGetRoot()) return nullptr;
    CGridRow* level = parent ? parent : ItemGetRoot();
    // A negative position appends: on a level with 3 children, -1 becomes 3.
    if (position < 0) position = level->GetChildCount();
    return m_GridModel->InsertRows(level, position, count);
}

bool CExtTreeGridWnd2::RemoveItemIfPresent(CGridRow* item)
{
    // The root cannot itself be removed, so removing it removes every top-level row with its
    // subtree; this reports true even on an already empty tree.
    if (item == ItemGetRoot()) {
        m_GridModel->RemoveRows(nullptr, 0, ItemGetRoot()->GetChildCount());
        return true;
    }
    return m_GridModel->RemoveRow(item);
}

bool CExtTreeGridWnd2::ItemIsPresent(const CGridRow* item) const
{
    return m_GridModel->IsRowPresent(item);
}

void CExtTreeGridWnd2::ItemExpand(CGridRow* item, bool expand)
{
    if (!ItemIsPresent(item)) return;
    setExpanded(m_GridModel->IndexOf(item, 0), expand);
}

bool CExtTreeGridWnd2::ItemIsExpanded(const CGridRow* item) const
{
    return ItemIsPresent(item) && isExpanded(m_GridModel->IndexOf(item, 0));
}

CGridRow* CExtTreeGridWnd2::ItemFocusGet() const
{
    return m_GridModel->RowOf(currentIndex());
}

void CExtTreeGridWnd2::ItemFocusSet(CGridRow* item)
{
    if (!ItemIsPresent(item)) return;
    const QModelIndex index = m_GridModel->IndexOf(item, 0);
    // The focused row replaces the whole selection, as a full row, and is scrolled into view.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

void CExtTreeGridWnd2::SetMainColumn(int column)
{
    setTreePosition(column);
}

CExtGridCell* CExtTreeGridWnd2::ItemGetCell(CGridRow* item, int column) const
{
    return ItemIsPresent(item) ? item->GetCell(column) : nullptr;
}

void CExtTreeGridWnd2::OnToggled(const QModelIndex& index, bool expanded)
{
    // The cache is dropped before the user check, because toggles made by the program also change
    // which rows are shown.
    m_ShownValid = false;
    // Only the user's clicks and keys are reported; the program's own expanding and collapsing is not.
    if (!m_ByUser) return;
    CGridRow* item = m_GridModel->RowOf(index);
    if (!item) return;
    if (expanded && m_onItemExpanded) m_onItemExpanded(item);
    if (!expanded && m_onItemCollapsed) m_onItemCollapsed(item);
}

void CExtTreeGridWnd2::mousePressEvent(QMouseEvent* event)
{
    m_ByUser = true;
    CGridViewT<QTreeView>::mousePressEvent(event);
    m_ByUser = false;
}

void CExtTreeGridWnd2::mouseReleaseEvent(QMouseEvent* event)
{
    m_ByUser = true;
    CGridViewT<QTreeView>::mouseReleaseEvent(event);
    m_ByUser = false;
}

void CExtTreeGridWnd2::mouseDoubleClickEvent(QMouseEvent* event)
{
    m_ByUser = true;
    CGridViewT<QTreeView>::mouseDoubleClickEvent(event);
    m_ByUser = false;
}

void CExtTreeGridWnd2::keyPressEvent(QKeyEvent* event)
{
    m_ByUser = true;
    CGridViewT<QTreeView>::keyPressEvent(event);
    m_ByUser = false;
}

// ---- Sorting ----------------------------------------------------------------------------------

CSortingTreeGridDataProvider& CExtTreeGridWnd2::GetDataProvider()
{
    m_Provider.SetOwner(this);
    return m_Provider;
}

void CExtTreeGridWnd2::SortLevels(CGridRow* item, const CExtGridDataSortOrder& order)
{
    // Sorts this level, then recurses only into children that have children of their own, since a
    // leaf has nothing to sort.
    m_GridModel->SortChildren(item, order);
    for (int i = 0; i < item->GetChildCount(); ++i) {
        CGridRow* child = item->GetChild(i);
        if (child->GetChildCount() > 0) SortLevels(child, order);
    }
}

void CExtTreeGridWnd2::SortTree(const CExtGridDataSortOrder& order)
{
    // An empty order leaves the tree untouched, with no layout change at all.
    if (order.empty()) return;
    m_GridModel->BeginLayoutChange();
    SortLevels(ItemGetRoot(), order);
    m_GridModel->EndLayoutChange();
}

void CExtTreeGridWnd2::ResortRows()
{
    GetDataProvider().SortOrderUpdate();
}

bool CExtTreeGridWnd2::GridSortOrderSetup(bool sortColumns, const CExtGridDataSortOrder& order, bool redraw)
{
    // Refused before anything is stored, so the previous order stays in effect.
    if (sortColumns) return false;
    if (!GetDataProvider().SortOrderSet(order)) return false;
    // The order that gets sorted is the one read back from the provider, not the argument.
    CExtGridDataSortOrder stored;
    if (!m_Provider.SortOrderGet(stored)) return false;
    SortTree(stored);
    // repaint draws at once instead of scheduling an update.
    if (redraw) viewport()->repaint();
    return true;
}

const CExtGridDataSortOrder* CExtTreeGridWnd2::FindSortOrder() const
{
    return &m_Provider.GetSortOrder();
}

// ---- Shown rows -------------------------------------------------------------------------------

void CExtTreeGridWnd2::CollectShownRows(CGridRow* parent) const
{
    for (int i = 0; i < parent->GetChildCount(); ++i) {
        CGridRow* row = parent->GetChild(i);
        // Each row's number is its place in a pre-order walk that skips the children of collapsed
        // rows, even expanded ones. Example: A expanded with A1 and A2, then B gives A=0, A1=1,
        // A2=2, B=3.
        m_ShownIndex[row] = static_cast<int>(m_Shown.size());
        m_Shown.push_back(row);
        if (row->GetChildCount() > 0 && isExpanded(m_GridModel->IndexOf(row, 0))) CollectShownRows(row);
    }
}

const std::vector<CGridRow*>& CExtTreeGridWnd2::ShownRows() const
{
    if (!m_ShownValid) {
        m_Shown.clear();
        m_ShownIndex.clear();
        CollectShownRows(ItemGetRoot());
        m_ShownValid = true;
    }
    return m_Shown;
}

int CExtTreeGridWnd2::RowCountGet() const
{
    return static_cast<int>(ShownRows().size());
}

QModelIndex CExtTreeGridWnd2::RowIndex(int row, int column) const
{
    const std::vector<CGridRow*>& rows = ShownRows();
    if (row < 0 || row >= static_cast<int>(rows.size())) return {};
    return m_GridModel->IndexOf(rows[static_cast<std::size_t>(row)], column);
}

int CExtTreeGridWnd2::RowOfIndex(const QModelIndex& index) const
{
    // Called only to make sure m_ShownIndex is current; rows that are hidden under a collapsed
    // parent or unknown give -1.
    ShownRows();
    const auto it = m_ShownIndex.find(m_GridModel->RowOf(index));
    return it == m_ShownIndex.end() ? -1 : it->second;
}

QItemSelection CExtTreeGridWnd2::RowRangeSelection(int firstRow, int lastRow) const
{
    const std::vector<CGridRow*>& rows = ShownRows();
    // Clamped so that a model with no columns still selects column 0.
    const int lastColumn = std::max(m_GridModel->GetColumnCount() - 1, 0);
    QItemSelection selection;
    for (int row = std::max(firstRow, 0); row <= lastRow && row < static_cast<int>(rows.size());) {
        // Neighbouring siblings make one range.
        int end = row;
        // A range may only join rows with the same parent and consecutive model positions. With
        // shown rows A, A1, A2, B and A expanded, rows 0..3 give three ranges: A, A1..A2, and B.
        while (end + 1 <= lastRow && end + 1 < static_cast<int>(rows.size())
               && rows[static_cast<std::size_t>(end + 1)]->GetParent() == rows[static_cast<std::size_t>(row)]->GetParent()
               && rows[static_cast<std::size_t>(end + 1)]->GetIndex() == rows[static_cast<std::size_t>(end)]->GetIndex() + 1)
            ++end;
        // Spans from column 0 of the first row to the last column of the end row, so whole rows
        // are selected.
        selection.select(m_GridModel->IndexOf(rows[static_cast<std::size_t>(row)], 0),
                         m_GridModel->IndexOf(rows[static_cast<std::size_t>(end)], lastColumn));
        row = end + 1;
    }
    return selection;
}

std::vector<QModelIndex> CExtTreeGridWnd2::SelectedRowsInOrder() const
{
    std::vector<QModelIndex> selected;
    // Walking the shown list gives top-to-bottom order; selected rows hidden under a collapsed
    // parent are not reported.
    for (CGridRow* row : ShownRows()) {
        const QModelIndex index = m_GridModel->IndexOf(row, 0);
        if (selectionModel()->isSelected(index)) selected.push_back(index);
    }
    return selected;
}
