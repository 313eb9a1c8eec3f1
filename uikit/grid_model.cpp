/*
 * Keeps the grid's rows as a tree under a hidden root row and serves them to Qt views through
 * QAbstractItemModel. Each index carries its parent row as its internal pointer, and the parent's
 * child list gives the row by position. m_Rows holds every row in the tree, so a raw row pointer
 * can be checked before use. Cell changes are merged per parent into one rectangle and announced
 * by a single posted FlushChanges. Sorting either sorts all children stably or places the rows
 * after a sorted prefix into it. BeginLayoutChange and EndLayoutChange keep persistent indexes on
 * the same rows across the move.
 */
#include "uikit/grid_model.h"

#include "uikit/gui_thread_call.h"
#include "uikit/qt_string.h"

#include <QMetaObject>

#include <algorithm>

CGridRow* CGridRow::GetChild(int index) const
{
    // Out-of-range positions give null; IsRowInOrder relies on this for the rows before the first
    // and after the last.
    if (index < 0 || index >= GetChildCount()) return nullptr;
    return m_Children[static_cast<std::size_t>(index)].get();
}

CExtGridCell* CGridRow::GetCell(int column) const
{
    // A row's cell vector grows only when a cell is set, so it may be shorter than the column
    // count; such columns give null.
    if (column < 0 || column >= static_cast<int>(m_Cells.size())) return nullptr;
    return m_Cells[static_cast<std::size_t>(column)].get();
}

CGridModel::CGridModel(QObject* parent)
    : QAbstractItemModel(parent)
    , m_Root(std::make_unique<CGridRow>())
{
    // The root has no parent, so MarkChanged ignores it and IndexOf and ParentIndex map it to the
    // invalid index.
    m_Root->m_Model = this;
}

CGridModel::~CGridModel() = default;

// ---- Columns ----------------------------------------------------------------------------------

int CGridModel::AddColumn(const plib::TString& text, int width)
{
    // The new column goes at the end. Existing rows' cell vectors are not grown, and GetCell
    // returns null for them there.
    const int column = GetColumnCount();
    auto header = std::make_unique<CExtGridCellHeader>();
    // The header cell is not placed, so this SetText marks nothing changed.
    header->SetText(text);
    header->SetWidth(width);
    beginInsertColumns(QModelIndex(), column, column);
    m_Headers.push_back(std::move(header));
    endInsertColumns();
    return column;
}

CExtGridCellHeader* CGridModel::GetHeader(int column) const
{
    if (column < 0 || column >= GetColumnCount()) return nullptr;
    return m_Headers[static_cast<std::size_t>(column)].get();
}

void CGridModel::HeaderChanged(int first, int last)
{
    // An empty range (first after last) emits nothing.
    if (first <= last) emit headerDataChanged(Qt::Horizontal, first, last);
}

// ---- Rows -------------------------------------------------------------------------------------

void CGridModel::Renumber(CGridRow* parent, int from)
{
    // A negative start counts from the first row.
    for (int i = std::max(from, 0); i < parent->GetChildCount(); ++i)
        parent->m_Children[static_cast<std::size_t>(i)]->m_Index = i;
}

CGridRow* CGridModel::InsertRows(CGridRow* parent, int position, int count)
{
    parent = ParentOrRoot(parent);
    // With no rows to add there are no signals, and the result is null.
    if (count < 1) return nullptr;
    // A position past the end appends. For example, position 10 with 3 children inserts at 3.
    position = std::clamp(position, 0, parent->GetChildCount());
    beginInsertRows(ParentIndex(parent), position, position + count - 1);
    std::vector<std::unique_ptr<CGridRow>> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto row = std::make_unique<CGridRow>();
        row->m_Model = this;
        row->m_Parent = parent;
        m_Rows.insert(row.get());
        rows.push_back(std::move(row));
    }
    parent->m_Children.insert(parent->m_Children.begin() + position, std::make_move_iterator(rows.begin()),
                              std::make_move_iterator(rows.end()));
    Renumber(parent, position);
    endInsertRows();
    // The first of the new rows.
    return parent->GetChild(position);
}

void CGridModel::Forget(CGridRow* row)
{
    // The whole subtree goes from m_Rows, so IsRowPresent turns false for it. Its pending change
    // ranges, keyed by parent row, are dropped so FlushChanges never reads a removed parent.
    for (auto& child : row->m_Children) Forget(child.get());
    m_Rows.erase(row);
    m_Changed.erase(row);
}

void CGridModel::RemoveRows(CGridRow* parent, int position, int count)
{
    parent = ParentOrRoot(parent);
    position = std::clamp(position, 0, parent->GetChildCount());
    // The count is cut to the rows after the position. For example, 5 children, position 3 and
    // count 10 remove 2.
    count = std::min(count, parent->GetChildCount() - position);
    if (count < 1) return;
    beginRemoveRows(ParentIndex(parent), position, position + count - 1);
    const auto first = parent->m_Children.begin() + position;
    // Forgetting happens before the erase, which destroys the rows and their cells.
    for (auto it = first; it != first + count; ++it) Forget(it->get());
    parent->m_Children.erase(first, first + count);
    Renumber(parent, position);
    endRemoveRows();
}

bool CGridModel::RemoveRow(CGridRow* row)
{
    // Presence is checked in m_Rows before row is read, so an already removed row is refused
    // without touching it.
    if (!row || row == m_Root.get() || !IsRowPresent(row)) return false;
    RemoveRows(row->m_Parent, row->m_Index, 1);
    return true;
}

bool CGridModel::IsRowPresent(const CGridRow* row) const
{
    return row && m_Rows.count(row) != 0;
}

// ---- Cells ------------------------------------------------------------------------------------

CExtGridCell* CGridModel::SetCell(CGridRow* row, int column, std::unique_ptr<CExtGridCell> cell)
{
    if (!row || row == m_Root.get() || column < 0 || column >= GetColumnCount() || !cell) return nullptr;
    // Growing to the full column count at once leaves room for every later column.
    if (static_cast<int>(row->m_Cells.size()) <= column)
        row->m_Cells.resize(static_cast<std::size_t>(GetColumnCount()));
    cell->m_Row = row;
    cell->m_Column = column;
    auto& slot = row->m_Cells[static_cast<std::size_t>(column)];
    // Any cell already there is destroyed here, and pointers to it become invalid.
    slot = std::move(cell);
    MarkChanged(row, column);
    return slot.get();
}

CExtGridCell* CGridModel::GetOrCreateCell(CGridRow* row, int column,
                                         const std::function<std::unique_ptr<CExtGridCell>()>& create)
{
    if (!row) return nullptr;
    // An existing cell is returned whatever its kind; create is called only for an empty place.
    if (CExtGridCell* cell = row->GetCell(column)) return cell;
    if (!create) return nullptr;
    // A null result from create makes SetCell return null.
    return SetCell(row, column, create());
}

void CGridModel::MarkChanged(CGridRow* row, int column)
{
    CGridRow* parent = row->m_Parent;
    // Only the root lacks a parent; every real row, top-level ones included, has one.
    if (!parent) return;
    // One range per parent grows to cover every mark. For example, row 2 column 1 and then row 5
    // column 3 give rows 2 to 5 and columns 1 to 3.
    const auto [it, inserted] = m_Changed.try_emplace(parent, ChangedRange {row->m_Index, row->m_Index, column, column});
    if (!inserted) {
        ChangedRange& range = it->second;
        range.firstRow = std::min(range.firstRow, row->m_Index);
        range.lastRow = std::max(range.lastRow, row->m_Index);
        range.firstColumn = std::min(range.firstColumn, column);
        range.lastColumn = std::max(range.lastColumn, column);
    }
    // One flush is posted until it runs, however many cells change before then.
    if (!m_FlushPending) {
        m_FlushPending = true;
        PostToGui(QPointer<CGridModel>(this), [](CGridModel& model) { model.FlushChanges(); });
    }
}

void CGridModel::FlushChanges()
{
    // The flag is cleared and the map taken first, so marks made by dataChanged handlers start a
    // new range and a new posted flush.
    m_FlushPending = false;
    auto changed = std::move(m_Changed);
    // A moved-from map has an unspecified state, so it is cleared explicitly.
    m_Changed.clear();
    for (const auto& [parent, range] : changed) {
        // Rows may have gone since the change was recorded: announce what is still there.
        const int lastRow = std::min(range.lastRow, parent->GetChildCount() - 1);
        const int lastColumn = std::min(range.lastColumn, GetColumnCount() - 1);
        // A range that lies wholly past the remaining rows or columns is skipped.
        if (range.firstRow > lastRow || range.firstColumn > lastColumn) continue;
        const QModelIndex parentIndex = ParentIndex(parent);
        emit dataChanged(index(range.firstRow, range.firstColumn, parentIndex),
                         index(lastRow, lastColumn, parentIndex));
    }
}

// ---- Indexes ----------------------------------------------------------------------------------

QModelIndex CGridModel::IndexOf(const CGridRow* row, int column) const
{
    if (!row || row == m_Root.get() || column < 0 || column >= GetColumnCount()) return {};
    // The parent row goes in as internal pointer; RowOf and parent() read it back.
    return createIndex(row->m_Index, column, row->m_Parent);
}

QModelIndex CGridModel::ParentIndex(const CGridRow* row) const
{
    if (!row || row == m_Root.get()) return {};
    // Column 0 names the row as a parent, as Qt's tree convention expects.
    return createIndex(row->m_Index, 0, row->m_Parent);
}

CGridRow* CGridModel::RowOf(const QModelIndex& index) const
{
    // Indexes from another model give null rather than a foreign pointer.
    if (!index.isValid() || index.model() != this) return nullptr;
    auto* parent = static_cast<CGridRow*>(index.internalPointer());
    // The row is looked up by position, so a position beyond the current children gives null.
    return parent->GetChild(index.row());
}

CExtGridCell* CGridModel::CellOf(const QModelIndex& index) const
{
    CGridRow* row = RowOf(index);
    return row ? row->GetCell(index.column()) : nullptr;
}

// ---- Sorting ----------------------------------------------------------------------------------

void CGridModel::BeginLayoutChange()
{
    // Nested calls only count; the outermost pair alone emits the signals and records the indexes.
    if (m_LayoutDepth++ > 0) return;
    emit layoutAboutToBeChanged();
    // Remember which row and column every persistent index (selection, focus, editors) names.
    const QModelIndexList persistent = persistentIndexList();
    m_LayoutRows.clear();
    m_LayoutRows.reserve(static_cast<std::size_t>(persistent.size()));
    // Rows are remembered by pointer, not position, so they can be found again after a sort moves
    // them.
    for (const QModelIndex& index : persistent) m_LayoutRows.emplace_back(RowOf(index), index.column());
}

void CGridModel::EndLayoutChange()
{
    if (--m_LayoutDepth > 0) return;
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const auto& [row, column] : m_LayoutRows) to.push_back(IndexOf(row, column));
    // Each index moves to its row's new position. A row no longer present gives the invalid index,
    // which drops it. If the persistent list changed size since the begin, nothing is remapped.
    if (to.size() == from.size()) changePersistentIndexList(from, to);
    m_LayoutRows.clear();
    emit layoutChanged();
}

namespace {

// Two cells of one rule: a missing cell before a present one, reversed for a descending rule.
int CompareCells(const CExtGridCell* x, const CExtGridCell* y, bool ascending)
{
    // A missing cell sorts before a present one, and two missing cells are equal. For example, x
    // null and y present gives 0 - 1 = -1. Negating for a descending rule puts missing cells last.
    const int result = x && y ? x->Compare(*y) : (x ? 1 : 0) - (y ? 1 : 0);
    return ascending ? result : -result;
}

} // namespace

int CGridModel::CompareRows(const CGridRow& a, const CGridRow& b, const CExtGridDataSortOrder& order)
{
    // Rules apply in turn; the first non-zero answer decides.
    for (const CExtGridSortRule& rule : order)
        if (const int result = CompareCells(a.GetCell(rule.Column), b.GetCell(rule.Column), rule.Ascending)) return result;
    return 0;
}

void CGridModel::SortChildren(CGridRow* parent, const CExtGridDataSortOrder& order, std::size_t sortedCount,
                              const std::vector<const CGridRow*>& movedRows)
{
    parent = ParentOrRoot(parent);
    // No rules, or fewer than two rows, leave the order as it is. The method emits no signals of
    // its own.
    if (order.empty() || parent->GetChildCount() < 2) return;
    // A non-zero count says the first rows are already in order; only the rest are placed.
    sortedCount = std::min(sortedCount, parent->m_Children.size());
    if (sortedCount > 0) {
        PlaceAmongSorted(parent, order, sortedCount, movedRows);
        return;
    }
    // Each row with its cell of the first rule at hand: the sort touches rows and cells only.
    struct Entry {
        CGridRow* row;
        const CExtGridCell* first;
    };
    std::vector<Entry> entries;
    entries.reserve(parent->m_Children.size());
    // Ownership is released into the entries. The child slots hold null until the loop below takes
    // the rows back, and the comparison touches only entries.
    for (auto& child : parent->m_Children) entries.push_back({child.release(), nullptr});
    // The first rule's cell is fetched once per row, not once per comparison.
    for (Entry& entry : entries) entry.first = entry.row->GetCell(order.front().Column);
    auto less = [&](const Entry& a, const Entry& b) {
        if (const int result = CompareCells(a.first, b.first, order.front().Ascending)) return result < 0;
        for (std::size_t i = 1; i < order.size(); ++i) {
            const int column = order[i].Column;
            if (const int result = CompareCells(a.row->GetCell(column), b.row->GetCell(column), order[i].Ascending))
                return result < 0;
        }
        return false;
    };
    // Rows already in order (a sort again after a change that moved nothing) cost one pass.
    if (!std::is_sorted(entries.begin(), entries.end(), less)) std::stable_sort(entries.begin(), entries.end(), less);
    for (std::size_t i = 0; i < entries.size(); ++i) parent->m_Children[i].reset(entries[i].row);
    Renumber(parent, 0);
}

void CGridModel::PlaceAmongSorted(CGridRow* parent, const CExtGridDataSortOrder& order, std::size_t sortedCount,
                                  const std::vector<const CGridRow*>& movedRows)
{
    auto& children = parent->m_Children;
    // Until the renumbering at the end every row keeps its place before this sort in m_Index: it
    // breaks ties as a stable sort of all rows would.
    auto before = [&](const std::unique_ptr<CGridRow>& a, const std::unique_ptr<CGridRow>& b) {
        const int result = CompareRows(*a, *b, order);
        // Old positions are unique within the parent, so this order is strict and total, and a
        // plain sort gives the stable result.
        return result != 0 ? result < 0 : a->m_Index < b->m_Index;
    };
    std::size_t staying = sortedCount;
    if (!movedRows.empty()) {
        // Moved rows leave the sorted ones, which stay in order, and are placed with the added.
        const std::unordered_set<const CGridRow*> moved(movedRows.begin(), movedRows.end());
        // The partition stays within the sorted prefix: unmoved rows keep their order at its
        // front. For example, with 5 sorted rows of which 2 moved, staying becomes 3 and the moved
        // two join the tail.
        const auto end = std::stable_partition(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(sortedCount),
                                               [&](const std::unique_ptr<CGridRow>& row) { return !moved.count(row.get()); });
        staying = static_cast<std::size_t>(end - children.begin());
    }
    if (staying == children.size()) return;
    std::vector<std::unique_ptr<CGridRow>> placed(std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(staying)),
                                                  std::make_move_iterator(children.end()));
    children.resize(staying);
    // The placed rows are sorted among themselves first, which lets each binary search start where
    // the one before ended.
    std::sort(placed.begin(), placed.end(), before);
    // Where each goes among the staying rows: a binary search from where the one before went, so
    // the comparisons grow with the rows placed (times the logarithm of all), not with all rows.
    std::vector<std::size_t> at(placed.size());
    std::size_t from = 0;
    for (std::size_t j = 0; j < placed.size(); ++j) {
        from = static_cast<std::size_t>(
            std::upper_bound(children.begin() + static_cast<std::ptrdiff_t>(from), children.end(), placed[j], before) -
            children.begin());
        // The positions never decrease. For example, staying A, C, E and placed B, D give
        // positions 1 and 2.
        at[j] = from;
    }
    // One backward pass moves the staying rows behind the first place up and puts the others in.
    std::size_t read = staying;
    std::size_t write = staying + placed.size();
    children.resize(write);
    // Working from the back fills every slot once without overwriting an unread row. With the
    // example: E moves to 4, D goes to 3, C moves to 2 and B goes to 1, giving A to E.
    for (std::size_t j = placed.size(); j-- > 0;) {
        while (read > at[j]) children[--write] = std::move(children[--read]);
        children[--write] = std::move(placed[j]);
    }
    // Without moved rows, those before the first placed position have kept their places, so
    // renumbering starts there. The partition may have shifted any row in the prefix, so with
    // moved rows it starts at 0.
    Renumber(parent, movedRows.empty() ? static_cast<int>(at.front()) : 0);
}

bool CGridModel::IsRowInOrder(const CGridRow* row, const CExtGridDataSortOrder& order) const
{
    // A row not present, or an empty order, counts as in order.
    if (!IsRowPresent(row) || order.empty()) return true;
    const CGridRow* parent = row->m_Parent;
    const int index = row->m_Index;
    // Only the two neighbours are checked, and rows that compare equal count as in order.
    if (const CGridRow* before = parent->GetChild(index - 1); before && CompareRows(*row, *before, order) < 0)
        return false;
    if (const CGridRow* after = parent->GetChild(index + 1); after && CompareRows(*after, *row, order) < 0)
        return false;
    return true;
}

// ---- QAbstractItemModel -----------------------------------------------------------------------

QModelIndex CGridModel::index(int row, int column, const QModelIndex& parent) const
{
    // An invalid parent means the top level, whose parent is the root.
    CGridRow* parentRow = parent.isValid() ? RowOf(parent) : m_Root.get();
    if (!parentRow || row < 0 || row >= parentRow->GetChildCount() || column < 0 || column >= GetColumnCount())
        return {};
    return createIndex(row, column, parentRow);
}

QModelIndex CGridModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) return {};
    // For a top-level row the internal pointer is the root, which ParentIndex maps to the invalid
    // index.
    return ParentIndex(static_cast<CGridRow*>(child.internalPointer()));
}

int CGridModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid()) return m_Root->GetChildCount();
    // Only column 0 carries children, as Qt's tree views expect.
    if (parent.column() != 0) return 0;
    CGridRow* row = RowOf(parent);
    return row ? row->GetChildCount() : 0;
}

int CGridModel::columnCount(const QModelIndex&) const
{
    return GetColumnCount();
}

bool CGridModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

QVariant CGridModel::data(const QModelIndex& index, int role) const
{
    const CExtGridCell* cell = CellOf(index);
    return cell ? cell->Data(role) : QVariant();
}

bool CGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only the check state is written, through ChangeCheckByUser so OnCheckChanged fires. Any
    // other role is refused, and edited text is never stored here.
    if (role != Qt::CheckStateRole) return false;
    auto* box = dynamic_cast<CExtGridCellCheckBox*>(CellOf(index));
    if (!box) return false;
    box->ChangeCheckByUser(value.toInt() == Qt::Checked ? 1 : 0);
    // The result is true even when the state was already the one asked for.
    return true;
}

QVariant CGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display text is served.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    const CExtGridCellHeader* header = GetHeader(section);
    return header ? ToQString(header->GetText()) : QVariant();
}

Qt::ItemFlags CGridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const CExtGridCell* cell = CellOf(index);
    // An empty place is still enabled and selectable, so it can be focused before its cell exists.
    if (!cell) return result;
    if (cell->IsEditable()) result |= Qt::ItemIsEditable;
    if (dynamic_cast<const CExtGridCellCheckBox*>(cell)) result |= Qt::ItemIsUserCheckable;
    return result;
}
