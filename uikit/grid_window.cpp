#include "uikit/grid_window.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>

#include <algorithm>

CExtGridWnd2::CExtGridWnd2(QWidget* parent)
    : CGridViewT<QTableView>(parent)
{
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    SetUpHeader(horizontalHeader());
}

CExtGridWnd2::~CExtGridWnd2() = default;

int CExtGridWnd2::RowCountGet() const
{
    return m_GridModel->GetRoot()->GetChildCount();
}

int CExtGridWnd2::RowAdd(int count)
{
    const int first = RowCountGet();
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
    if (!cell || !cell->GetRow() || cell->GetRow()->GetParent() != m_GridModel->GetRoot()) return -1;
    return cell->GetRow()->GetIndex();
}

void CExtGridWnd2::updateGeometries()
{
    CGridViewT<QTableView>::updateGeometries();
    QHeaderView* header = horizontalHeader();
    const QScrollBar* bar = horizontalScrollBar();
    const int before = header->offset();
    if (horizontalScrollMode() == QAbstractItemView::ScrollPerPixel)
        header->setOffset(bar->value());
    else if (bar->maximum() > 0 && bar->value() == bar->maximum())
        header->setOffsetToLastSection();
    else
        header->setOffsetToSectionPosition(bar->value());
    if (header->offset() != before) viewport()->update();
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
    return QItemSelection(m_GridModel->index(firstRow, 0),
                          m_GridModel->index(lastRow, std::max(m_GridModel->GetColumnCount() - 1, 0)));
}

std::vector<QModelIndex> CExtGridWnd2::SelectedRowsInOrder() const
{
    std::vector<QModelIndex> rows;
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        if (range.left() > 0) continue;
        for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(m_GridModel->index(row, 0));
    }
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}
