/*
 * Draws the grid's cells and reports in-place edits to the grid behaviour, leaving the model's
 * data untouched. createEditor records the edited cell and clears the accepted flag. setModelData
 * sets the flag and reports the text as accepted. The closeEditor handler then reports a close as
 * cancelled only when no accepted text came before it. initStyleOption wraps message cells and
 * greys the text of a disabled grid, and paint draws progress cells as a style progress bar over
 * the normal item background.
 */
#include "uikit/grid_view.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

CGridCellDelegate::CGridCellDelegate(CExtGridBehaviour& grid, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_Grid(&grid)
{
    // An editor that closes without its text having been accepted (Esc) is a cancelled edit.
    connect(this, &QAbstractItemDelegate::closeEditor, this, [this](QWidget* editor) {
        // The index is taken and cleared first, so a later close with no new createEditor finds it
        // invalid and reports nothing.
        const QPersistentModelIndex index = m_EditIndex;
        m_EditIndex = QPersistentModelIndex();
        // m_Grid is null after Detach, while the view's children are being destroyed.
        if (m_Committed || !index.isValid() || !m_Grid) return;
        auto* line = qobject_cast<QLineEdit*>(editor);
        // An editor that is not a QLineEdit reports an empty text.
        m_Grid->OnEditComplete(index, line ? line->text() : QString(), false);
    });
}

void CGridCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    // The base fills text, font and palette from the model first; the changes below override them.
    QStyledItemDelegate::initStyleOption(option, index);
    // A message row's text goes on in further lines within its row.
    if (m_Grid && m_Grid->IsMessageCell(index)) option->features |= QStyleOptionViewItem::WrapText;
    // A disabled grid shows every cell's text in the grey of disabled text, whatever its colour.
    if (!(option->state & QStyle::State_Enabled) || (m_Grid && !m_Grid->GetView()->isEnabled())) {
        // HighlightedText is replaced too, so selected rows are also grey, and clearing
        // State_Enabled makes the style draw the item as disabled.
        const QColor grey = option->palette.color(QPalette::Disabled, QPalette::Text);
        option->palette.setColor(QPalette::Text, grey);
        option->palette.setColor(QPalette::HighlightedText, grey);
        option->palette.setBrush(QPalette::Active, QPalette::Text, grey);
        option->palette.setBrush(QPalette::Inactive, QPalette::Text, grey);
        option->state &= ~QStyle::State_Enabled;
    }
}

void CGridCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    auto* progress = m_Grid ? dynamic_cast<const CExtGridCellProgress*>(m_Grid->GetModel()->CellOf(index)) : nullptr;
    if (!progress) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The item background and selection are drawn with the text cleared, so that only the bar's
    // own text shows.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle* style = background.widget ? background.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);

    QStyleOptionProgressBar bar;
    // A 1-pixel inset keeps the bar inside the cell's frame.
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.palette = background.palette;
    bar.minimum = progress->GetLower();
    bar.maximum = progress->GetUpper();
    bar.progress = progress->GetPosition();
    bar.text = progress->Data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, background.widget);
}

QWidget* CGridCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const
{
    // These members are mutable because createEditor is const; each new edit starts as not
    // accepted.
    m_EditIndex = index;
    m_Committed = false;
    return QStyledItemDelegate::createEditor(parent, option, index);
}

void CGridCellDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const
{
    // This is set before reporting, so the closeEditor that follows does not also report a
    // cancellation.
    m_Committed = true;
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (m_Grid) m_Grid->OnEditComplete(index, line ? line->text() : QString(), true);
}
