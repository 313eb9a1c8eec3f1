/*
 * A single-column tree widget that passes user actions to callbacks set by its owner: selection
 * change, click, activation by double click or Enter, the context menu by right click, Shift+F10
 * or the Menu key, Delete, label editing through F2, and dragging one item onto another. Each item
 * carries a 64-bit value and an image index in data roles of its own. Dragging is run by the mouse
 * handlers themselves. A left press records the item, moving far enough starts the drag if the
 * begin-drag callback agrees, and the release copies the dragged subtree under the target. For one
 * second after an activation, EditLabel refuses to start an edit.
 */
#include "uikit/tree_ctrl.h"

#include "uikit/qt_string.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace {

// Both roles lie at or above Qt::UserRole, so they never clash with the roles Qt itself uses for
// text, icon or background.
constexpr int kItemDataRole = Qt::UserRole;
constexpr int kImageIndexRole = Qt::UserRole + 1;
constexpr qint64 kEditBlockAfterActivationMs = 1000;

} // namespace

// Commits an edited label only when the owner keeps it. A cancelled edit never comes here.
class CTreeLabelDelegate : public QStyledItemDelegate {
public:
    explicit CTreeLabelDelegate(CTreeCtrl2* tree) : QStyledItemDelegate(tree), m_Tree(tree) {}

    // An end-edit callback answering false leaves the model's old text in place. Without a
    // callback, or with an editor that is not a QLineEdit, the text is committed as usual.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        auto* edit = qobject_cast<QLineEdit*>(editor);
        CTreeCtrl2::Item item = m_Tree->itemFromIndex(index);
        if (edit && item && m_Tree->m_onEndLabelEdit && !m_Tree->m_onEndLabelEdit(item, FromQString(edit->text())))
            return;
        QStyledItemDelegate::setModelData(editor, model, index);
    }

private:
    CTreeCtrl2* m_Tree;
};

CTreeCtrl2::CTreeCtrl2(QWidget* parent) : QTreeWidget(parent)
{
    setColumnCount(1);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing starts only through EditLabel, which first makes the item editable.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    // This takes effect only without an activation callback, because mouseDoubleClickEvent
    // otherwise never passes the double click on.
    setExpandsOnDoubleClick(true);
    setItemDelegate(new CTreeLabelDelegate(this));
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
        // `current` can be null, for instance when the last item goes.
        if (m_onSelChanged)
            m_onSelChanged(current);
    });
}

CTreeCtrl2::~CTreeCtrl2()
{
    // The items go in the base's destructor, after the callbacks: no signal may reach those then.
    disconnect(this, &QTreeWidget::currentItemChanged, this, nullptr);
}

// ---- Items ------------------------------------------------------------------------------------

plib::TString CTreeCtrl2::GetItemText(Item item)
{
    // A null item reads as empty text, and GetItemData reads it as 0.
    return item ? FromQString(item->text(0)) : plib::TString();
}

void CTreeCtrl2::SetItemText(Item item, const plib::TString& text)
{
    if (item)
        item->setText(0, ToQString(text));
}

ULONGLONG CTreeCtrl2::GetItemData(Item item)
{
    return item ? item->data(0, kItemDataRole).toULongLong() : 0;
}

void CTreeCtrl2::SetItemData(Item item, ULONGLONG data)
{
    if (item)
        item->setData(0, kItemDataRole, QVariant::fromValue<qulonglong>(data));
}

// A null parent makes a top-level item. The tree owns the new item.
CTreeCtrl2::Item CTreeCtrl2::InsertItem(const plib::TString& text, Item parent)
{
    auto* item = new QTreeWidgetItem;
    item->setText(0, ToQString(text));
    if (parent)
        parent->addChild(item);
    else
        addTopLevelItem(item);
    return item;
}

// Returns the first child whose column-0 text equals `text` exactly. When no child matches, a new
// child with that text is inserted, so the result is never null.
CTreeCtrl2::Item CTreeCtrl2::FindChildItem(Item parent, const plib::TString& text)
{
    const QString wanted = ToQString(text);
    const int count = parent ? parent->childCount() : topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        Item child = parent ? parent->child(i) : topLevelItem(i);
        if (child->text(0) == wanted)
            return child;
    }
    return InsertItem(text, parent);
}

std::vector<CTreeCtrl2::Item> CTreeCtrl2::GetChildItems(Item item)
{
    std::vector<Item> children;
    if (!item)
        return children;
    for (int i = 0; i < item->childCount(); ++i)
        children.push_back(item->child(i));
    return children;
}

// Appends to `items` without clearing it, each item after its own descendants, and leaves out
// `item` itself. For A with children B (child C) and D, the result is C, B, D.
void CTreeCtrl2::GetSubtreeItems(Item item, std::vector<Item>& items)
{
    const std::vector<Item> children = GetChildItems(item);
    for (Item child : children)
        GetSubtreeItems(child, items);
    items.insert(items.end(), children.begin(), children.end());
}

void CTreeCtrl2::SetItemImage(UINT bitmapId, Item item)
{
    if (!item)
        return;
    const int index = m_ImageList.GetImageIndex(bitmapId);
    item->setIcon(0, m_ImageList.GetIcon(index));
    // The index is stored as well as the icon, so CopySubtree can carry it to copies.
    item->setData(0, kImageIndexRole, index);
}

// ---- Label editing ----------------------------------------------------------------------------

bool CTreeCtrl2::EditLabel(Item item)
{
    if (!item || !m_onBeginLabelEdit)
        return false;
    // This check comes before the begin-edit callback, so the callback is not consulted during the
    // block.
    if (m_SinceActivation.isValid() && m_SinceActivation.elapsed() < kEditBlockAfterActivationMs)
        return false;
    if (!m_onBeginLabelEdit(item))
        return false;
    // The editable flag stays on after the edit ends.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    editItem(item, 0);
    return true;
}

// ---- Keys and mouse ---------------------------------------------------------------------------

void CTreeCtrl2::SelectAndCall(Item item, const QPoint& viewportPoint,
                               const std::function<void(Item, const QPoint&)>& callback)
{
    // A null item leaves the current item as it is, but the callback is still called, with null
    // and the point in global coordinates.
    setFocus(Qt::OtherFocusReason);
    if (item)
        setCurrentItem(item);
    callback(item, viewport()->mapToGlobal(viewportPoint));
}

QPoint CTreeCtrl2::KeyboardPoint(Item item) const
{
    if (!item)
        return QPoint(0, 0);
    const QRect rect = visualItemRect(item);
    // Near the item's bottom-right corner: a rect at (0,40) sized 200×20 gives (190,55). A null
    // item gives the viewport's origin.
    return QPoint(rect.x() + rect.width() - 10, rect.y() + rect.height() - 5);
}

void CTreeCtrl2::Activate(Item item, const QPoint& viewportPoint)
{
    SelectAndCall(item, viewportPoint, m_onActivate);
    // The one-second block is timed from the moment the activation callback returns.
    m_SinceActivation.start();
}

void CTreeCtrl2::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Shift+F10 asks for the menu as the Menu key does (which comes as a context-menu event).
    if (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier && m_onContextMenu) {
        SelectAndCall(currentItem(), KeyboardPoint(currentItem()), m_onContextMenu);
        event->accept();
        return;
    }
    // F2 is ignored while an edit is open. The key is accepted even when EditLabel refuses.
    if (key == Qt::Key_F2 && m_EditLabels && state() != QAbstractItemView::EditingState) {
        EditLabel(currentItem());
        event->accept();
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_onActivate &&
        state() != QAbstractItemView::EditingState) {
        Activate(currentItem(), KeyboardPoint(currentItem()));
        event->accept();
        return;
    }
    // The Delete key still reaches the base after the callback.
    if (key == Qt::Key_Delete && m_onDeleteKey)
        m_onDeleteKey(currentItem());
    QTreeWidget::keyPressEvent(event);
}

void CTreeCtrl2::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        // Never the tree's own handling: without the callback a right click changes nothing.
        if (m_onContextMenu)
            SelectAndCall(itemAt(point), point, m_onContextMenu);
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        // The press item and press point feed the drag threshold in mouseMoveEvent.
        m_PressedItem = itemAt(point);
        m_PressPoint = point;
    }
    QTreeWidget::mousePressEvent(event);
}

void CTreeCtrl2::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_onActivate) {
        // Clearing the press item keeps the moves that follow a double click from starting a drag.
        m_PressedItem = nullptr;
        const QPoint point = event->position().toPoint();
        Activate(itemAt(point), point);
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void CTreeCtrl2::contextMenuEvent(QContextMenuEvent* event)
{
    // The mouse's request was answered at the button press; the keyboard's is answered here.
    if (event->reason() != QContextMenuEvent::Mouse && m_onContextMenu)
        SelectAndCall(currentItem(), KeyboardPoint(currentItem()), m_onContextMenu);
    // The event is always accepted, so it never reaches a parent widget.
    event->accept();
}

void CTreeCtrl2::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    // A drag starts once the Manhattan distance from the press reaches startDragDistance, and only
    // if all three drag callbacks exist. The press item is cleared either way, so each press tries
    // at most once.
    if (!m_Dragged && m_PressedItem && (event->buttons() & Qt::LeftButton) &&
        (point - m_PressPoint).manhattanLength() >= QApplication::startDragDistance()) {
        Item item = m_PressedItem;
        m_PressedItem = nullptr;
        if (m_onBeginDrag && m_canDrop && m_onDropped && m_onBeginDrag(item)) {
            m_Dragged = item;
            m_LastUnderMouse = nullptr;
            setCurrentItem(item);
        }
    }
    if (!m_Dragged) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    Item under = itemAt(point);
    // canDrop is asked only when the item under the mouse changes. Empty space counts as a refused
    // target.
    if (under != m_LastUnderMouse) {
        m_LastUnderMouse = under;
        const bool accepts = under && m_canDrop(m_Dragged, under);
        SetDropTarget(accepts ? under : nullptr);
        viewport()->setCursor(accepts ? Qt::ArrowCursor : Qt::ForbiddenCursor);
    }
    // During a drag the base sees no moves, so selection and scrolling stay untouched.
    event->accept();
}

void CTreeCtrl2::mouseReleaseEvent(QMouseEvent* event)
{
    m_PressedItem = nullptr;
    if (event->button() == Qt::LeftButton && m_Dragged) {
        EndDrag(event->position().toPoint());
        event->accept();
        return;
    }
    // The click callback gets the current item, which the base already set at the press.
    if (event->button() == Qt::LeftButton && m_onClick)
        m_onClick(currentItem());
    QTreeWidget::mouseReleaseEvent(event);
}

// ---- Dragging ---------------------------------------------------------------------------------

void CTreeCtrl2::SetDropTarget(Item item)
{
    // Only one item is highlighted at a time. Its own background is kept and put back when the
    // highlight moves or ends.
    if (item == m_DropTarget)
        return;
    if (m_DropTarget)
        m_DropTarget->setBackground(0, m_DropTargetBackground);
    m_DropTarget = item;
    if (m_DropTarget) {
        m_DropTargetBackground = m_DropTarget->background(0);
        m_DropTarget->setBackground(0, palette().brush(QPalette::Highlight));
    }
}

void CTreeCtrl2::EndDrag(const QPoint& viewportPoint)
{
    // The drag state is cleared before any check, so every return below leaves no drag running.
    Item dragged = m_Dragged;
    m_Dragged = nullptr;
    m_LastUnderMouse = nullptr;
    SetDropTarget(nullptr);
    viewport()->unsetCursor();

    Item target = itemAt(viewportPoint);
    // The drop is refused on the dragged item itself or its descendants, because copying a subtree
    // into itself would keep copying the growing copy. canDrop is asked again at the drop point.
    if (!target || IsSameOrBelow(target, dragged) || !m_canDrop(dragged, target))
        return;
    Item copy = CopySubtree(dragged, target);
    // false from the callback deletes the original and selects the copy; true keeps both items.
    if (!m_onDropped(dragged, copy)) {
        delete dragged;
        setCurrentItem(copy);
    }
}

CTreeCtrl2::Item CTreeCtrl2::CopySubtree(Item source, Item parent)
{
    // The copy is appended after the parent's last child. The parent is expanded at each level,
    // and children are copied in their order.
    auto* copy = new QTreeWidgetItem(parent);
    copy->setText(0, source->text(0));
    copy->setData(0, kItemDataRole, source->data(0, kItemDataRole));
    copy->setData(0, kImageIndexRole, source->data(0, kImageIndexRole));
    copy->setIcon(0, source->icon(0));
    parent->setExpanded(true);
    for (int i = 0; i < source->childCount(); ++i)
        CopySubtree(source->child(i), copy);
    return copy;
}

bool CTreeCtrl2::IsSameOrBelow(Item item, Item ancestor)
{
    // The walk starts at `item` itself, so an item counts as below itself.
    for (Item current = item; current; current = current->parent()) {
        if (current == ancestor)
            return true;
    }
    return false;
}
