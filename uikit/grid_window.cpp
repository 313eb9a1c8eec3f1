/*
 * Implements a grid window in table form over the top level of CGridModel, where row numbers map
 * to InsertRows and RemoveRows on the root. A message row is kept as a row handle plus a column.
 * Its cell spans from that column to the last one and its row grows to fit the wrapped text.
 * LayOutMessageRows redoes every span and height after row inserts and removals, layout changes,
 * resets, data changes and column resizes. It first returns rows it heightened before to the
 * default height. updateGeometries keeps the horizontal header's offset in step with the
 * horizontal scroll bar.
 */
#include "uikit/grid_window.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QStyleOptionViewItem>

#include <algorithm>

CExtGridWnd2::CExtGridWnd2(QWidget* parent)
    : CGridViewT<QTableView>(parent)
{
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows have a fixed height of font height plus 4 pixels, so 16 gives 20; only message rows are
    // resized individually.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    SetUpHeader(horizontalHeader());
    // Message rows follow their rows and the columns' widths.
    connect(m_GridModel, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) {
                // Only top-level rows can be message rows, so a removal below a row changes
                // nothing here.
                if (parent.isValid()) return;
                // This runs before the removal, while the handles are still valid and GetIndex
                // still gives their old positions, so no dangling handle stays in the list.
                std::erase_if(m_MessageRows, [&](const SMessageRow& message) {
                    return message.row->GetIndex() >= first && message.row->GetIndex() <= last;
                });
            });
    connect(m_GridModel, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_MessageRows.clear(); });
    // Inserting or removing rows shifts row numbers, so spans and heights must be placed again.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_GridModel, signal, this, [this] { LayOutMessageRows(); });
    connect(m_GridModel, &QAbstractItemModel::layoutChanged, this, [this] { LayOutMessageRows(); });
    connect(m_GridModel, &QAbstractItemModel::modelReset, this, [this] { LayOutMessageRows(); });
    connect(m_GridModel, &QAbstractItemModel::dataChanged, this, [this] { LayOutMessageRows(); });
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { LayOutMessageRows(); });
}

CExtGridWnd2::~CExtGridWnd2() = default;

int CExtGridWnd2::RowCountGet() const
{
    return m_GridModel->GetRoot()->GetChildCount();
}

int CExtGridWnd2::RowAdd(int count)
{
    const int first = RowCountGet();
    // For example, with 5 rows, RowAdd(3) inserts rows 5 to 7 and returns 5; a count below 1 gives
    // -1.
    return m_GridModel->InsertRows(nullptr, first, count) ? first : -1;
}

void CExtGridWnd2::RowInsert(int row, int count)
{
    m_GridModel->InsertRows(nullptr, row, count);
}

void CExtGridWnd2::RowRemove(int row, int count)
{
    m_GridModel->RemoveRows(nullptr, row, count);
}

void CExtGridWnd2::RowRemoveAll()
{
    m_GridModel->RemoveRows(nullptr, 0, RowCountGet());
}

int CExtGridWnd2::RowOfCell(const CExtGridCell* cell) const
{
    // Gives -1 for a null cell, a cell with no row, or a cell in a child row rather than a
    // top-level row.
    if (!cell || !cell->GetRow() || cell->GetRow()->GetParent() != m_GridModel->GetRoot()) return -1;
    return cell->GetRow()->GetIndex();
}

void CExtGridWnd2::ShowRowAsMessage(int row, int column)
{
    // A row number out of range gives an invalid index, RowOf returns null, and the call does
    // nothing.
    const CGridRow* handle = m_GridModel->RowOf(RowIndex(row, 0));
    if (!handle || column < 0 || column >= m_GridModel->GetColumnCount()) return;
    // There is one entry per row, so showing the same row again replaces its column.
    std::erase_if(m_MessageRows, [&](const SMessageRow& message) { return message.row == handle; });
    m_MessageRows.push_back({handle, column});
    LayOutMessageRows();
}

bool CExtGridWnd2::IsMessageCell(const QModelIndex& index) const
{
    if (m_MessageRows.empty() || !index.isValid() || index.parent().isValid()) return false;
    const CGridRow* row = m_GridModel->RowOf(index);
    return std::any_of(m_MessageRows.begin(), m_MessageRows.end(), [&](const SMessageRow& message) {
        return message.row == row && message.column == index.column();
    });
}

void CExtGridWnd2::LayOutMessageRows()
{
    // Runs even with no message rows left when some rows are still heightened, so that those rows
    // are restored.
    if (m_MessageRows.empty() && m_HeightenedRows.empty()) return;
    QHeaderView* rows = verticalHeader();
    const int rowCount = RowCountGet();
    // Stored numbers may now name other rows after a shift; every one is set back to the default
    // height anyway, and numbers past the end are skipped.
    for (int row : m_HeightenedRows)
        if (row < rowCount) rows->resizeSection(row, rows->defaultSectionSize());
    m_HeightenedRows.clear();
    // This drops every span of the view before the message spans are set again.
    clearSpans();
    const int columns = m_GridModel->GetColumnCount();
    for (const SMessageRow& message : m_MessageRows) {
        const int row = message.row->GetIndex();
        // For example, with 5 columns and the message in column 2, the span covers columns 2 to 4;
        // a message in the last column needs no span.
        if (columns - message.column > 1) setSpan(row, message.column, 1, columns - message.column);
        // The lines the text takes in the width of the columns it spans, as the delegate draws it.
        QStyleOptionViewItem option;
        // Asks the delegate for a size at the spanned width; its initStyleOption adds WrapText for
        // a message cell, so the height counts the wrapped lines.
        initViewItemOption(&option);
        const QModelIndex index = m_GridModel->index(row, message.column);
        int width = 0;
        for (int column = message.column; column < columns; ++column) width += columnWidth(column);
        option.rect = QRect(0, 0, width, rows->defaultSectionSize());
        const int height = itemDelegate()->sizeHint(option, index).height();
        // Rows are only made taller, never shorter than the default height.
        if (height > rows->defaultSectionSize()) {
            rows->resizeSection(row, height);
            m_HeightenedRows.push_back(row);
        }
    }
}

void CExtGridWnd2::updateGeometries()
{
    QHeaderView* header = horizontalHeader();
    const int before = header->offset();
    CGridViewT<QTableView>::updateGeometries();
    const QScrollBar* bar = horizontalScrollBar();
    // In per-pixel mode the bar's value is a pixel offset. Otherwise it is a section number, and
    // at the maximum the header is aligned so that its last section shows.
    if (horizontalScrollMode() == QAbstractItemView::ScrollPerPixel)
        header->setOffset(bar->value());
    else if (bar->maximum() > 0 && bar->value() == bar->maximum())
        header->setOffsetToLastSection();
    else
        header->setOffsetToSectionPosition(bar->value());
    // A repaint is requested only when the offset actually moved.
    if (header->offset() != before) {
        viewport()->update();
        header->viewport()->update();
    }
}

QModelIndex CExtGridWnd2::RowIndex(int row, int column) const
{
    return m_GridModel->index(row, column);
}

int CExtGridWnd2::RowOfIndex(const QModelIndex& index) const
{
    return index.isValid() ? index.row() : -1;
}

QItemSelection CExtGridWnd2::RowRangeSelection(int firstRow, int lastRow) const
{
    // The selection runs from column 0 to the last column; with no columns, std::max keeps it at
    // column 0 rather than -1.
    return QItemSelection(m_GridModel->index(firstRow, 0),
                          m_GridModel->index(lastRow, std::max(m_GridModel->GetColumnCount() - 1, 0)));
}

std::vector<QModelIndex> CExtGridWnd2::SelectedRowsInOrder() const
{
    std::vector<QModelIndex> rows;
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        // With row selection, ranges cover whole rows; a range that does not start at column 0 is
        // skipped so each row is taken from one range.
        if (range.left() > 0) continue;
        for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(m_GridModel->index(row, 0));
    }
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    // Overlapping ranges can yield the same row twice; after sorting by row the duplicates are
    // adjacent, and std::unique removes them.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}
