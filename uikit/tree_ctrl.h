// CTreeCtrl2: the tree of the server manager, the log window and the options window, a
// QTreeWidget whose reactions the owner sets as function objects. Items are QTreeWidgetItem
// pointers; each carries a 64-bit item data value (SetItemData) and an image from the tree's own
// CImageList2 (SetItemImage). An empty callback is skipped.
//
//   m_onContextMenu (item, screen point)   right button press, or the Menu key or Shift+F10 (the
//       point then lies 10 px left of the right edge and 5 px above the bottom of the selected
//       item's text). The item is selected and the tree focused first. Without the callback the
//       tree does nothing at all on these (not even select).
//   m_onActivate (item, screen point)      Enter or a double click (the item is selected first);
//       without it the tree's own handling runs. A double click never starts label editing.
//   m_onDeleteKey (item)                   Delete, with the selected item.
//   m_onBeginLabelEdit (item) -> allow     F2 on a tree with label editing on (SetEditLabels)
//       edits the selected item's label; refused without this callback, when it says no, or
//       within 1000 ms of an activation.
//   m_onEndLabelEdit (item, text) -> keep  decides whether the edited text is taken; not asked
//       when the editing was cancelled (Esc); without it the text is taken.
//   m_onBeginDrag (item) -> allow, m_canDrop (dragged, target) -> accepts, m_onDropped (dragged,
//       copy) -> keep the original: dragging items onto items, with the tree's own mouse handling
//       (press, moves, release; not a QDrag). It starts only when all three are set and the first
//       allows it. While dragging, m_canDrop marks the item under the mouse as the drop target
//       (and shows the arrow) or not (the forbidden cursor). A release on an item that is neither
//       the dragged one nor below it, and that m_canDrop accepts, copies the dragged item with its
//       subtree (texts, item data, images; not the expansion state) as the target's last child,
//       expands the target and calls m_onDropped; false means a move: the original is deleted and
//       the copy selected. A release on the item itself, below it or on empty space does nothing.
//   m_onClick (selected item)              a left button release that ends no drag.
//   m_onSelChanged (new item)              the current item changed.
//
// Item texts are plain text. Threads: GUI thread only. Ownership: Qt's (items belong to the tree).
#pragma once

#include "uikit/image_list.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <QElapsedTimer>
#include <QPoint>
#include <QTreeWidget>

#include <functional>
#include <vector>

class CTreeCtrl2 : public QTreeWidget {
    Q_OBJECT
public:
    using Item = QTreeWidgetItem*;

    explicit CTreeCtrl2(QWidget* parent = nullptr);
    ~CTreeCtrl2() override;

    std::function<void(Item item, const QPoint& screenPoint)> m_onContextMenu;
    std::function<void(Item item, const QPoint& screenPoint)> m_onActivate;
    std::function<void(Item item)> m_onDeleteKey;
    std::function<bool(Item item, const plib::TString& text)> m_onEndLabelEdit;
    std::function<bool(Item item)> m_onBeginLabelEdit;
    std::function<bool(Item item)> m_onBeginDrag;
    std::function<bool(Item dragged, Item target)> m_canDrop;
    std::function<bool(Item dragged, Item copy)> m_onDropped;
    std::function<void(Item item)> m_onClick;
    std::function<void(Item item)> m_onSelChanged;

    // Label editing with F2 (off at construction).
    void SetEditLabels(bool on) { m_EditLabels = on; }
    // Starts editing the item's label under the rules above; false when it was refused.
    bool EditLabel(Item item);
    // True while a label is being edited.
    bool IsEditingLabel() const { return state() == QAbstractItemView::EditingState; }

    // The item's label and its 64-bit item data.
    static plib::TString GetItemText(Item item);
    static void SetItemText(Item item, const plib::TString& text);
    static ULONGLONG GetItemData(Item item);
    static void SetItemData(Item item, ULONGLONG data);

    // Inserts an item with the text as the last child of `parent` (the top level for null).
    Item InsertItem(const plib::TString& text, Item parent = nullptr);
    // The first direct child of `parent` (the top level for null) whose text equals `text`
    // exactly; when there is none, a new last child with that text.
    Item FindChildItem(Item parent, const plib::TString& text);
    // The direct children in order; empty for null.
    static std::vector<Item> GetChildItems(Item item);
    // Appends every item below `item`: for each child in order its own subtree first, then all
    // the children in order. Every item comes after all of its descendants.
    static void GetSubtreeItems(Item item, std::vector<Item>& items);

    // Sets the item's image (normal and selected) to the image list's image for the bitmap
    // resource id (an index when the id is small, see CImageList2).
    void SetItemImage(UINT bitmapId, Item item);
    CImageList2& GetImageList() { return m_ImageList; }

    // The item marked as drop target while dragging, else null.
    Item GetDropHighlightItem() const { return m_DropTarget; }
    bool IsDragging() const { return m_Dragged != nullptr; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class CTreeLabelDelegate;

    // Selects the item, focuses the tree and calls `callback` with the point in screen
    // coordinates (the point is in viewport coordinates).
    void SelectAndCall(Item item, const QPoint& viewportPoint,
                       const std::function<void(Item, const QPoint&)>& callback);
    QPoint KeyboardPoint(Item item) const;
    void Activate(Item item, const QPoint& viewportPoint);
    void SetDropTarget(Item item);
    void EndDrag(const QPoint& viewportPoint);
    Item CopySubtree(Item source, Item parent);
    static bool IsSameOrBelow(Item item, Item ancestor);

    CImageList2 m_ImageList;
    bool m_EditLabels = false;
    QElapsedTimer m_SinceActivation;     // invalid until the first activation
    Item m_PressedItem = nullptr;        // left button pressed on it, no drag yet
    QPoint m_PressPoint;
    Item m_Dragged = nullptr;
    Item m_LastUnderMouse = nullptr;
    Item m_DropTarget = nullptr;
    QBrush m_DropTargetBackground;       // the target's own background while it is marked
};
