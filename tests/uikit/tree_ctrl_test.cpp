/*
 * Exercises CTreeCtrl2, a Qt tree widget whose behaviour is steered by callback members (drag,
 * drop, activation, label editing, context menu, clicks, selection and delete) and which also
 * offers subtree listing, find-or-add of children and an image list. The fixture builds a small
 * expanded tree, shows it and waits until it is exposed, so that item rectangles are real.
 * Synthetic mouse events then go straight to the viewport through Send and Drag. Each test records
 * what the callbacks report and checks the resulting tree shape, current item, cursor or editor
 * state.
 */
#include "uikit/tree_ctrl.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

namespace {

using Item = CTreeCtrl2::Item;

// Gives column 0 text, or "(none)" for a null item, so null results still print readably in
// failure messages.
std::string Text(Item item)
{
    return item ? item->text(0).toStdString() : std::string("(none)");
}

// Keeps the input order, so comparing the result with a literal list also checks ordering.
std::vector<std::string> Texts(const std::vector<Item>& items)
{
    std::vector<std::string> texts;
    for (Item item : items)
        texts.push_back(Text(item));
    return texts;
}

// A shown tree:
//   Servers
//     Work (data 1, image 116)
//       ftp.example.com (data 11)
//       sftp.example.com (data 12)
//     Home (data 2)
//   Archive
class TreeCtrl : public ::testing::Test {
protected:
    // Also called directly by one test to rebuild a fresh tree; the old widget is destroyed when
    // m_Tree is reassigned.
    void SetUp() override
    {
        kittest::EnsureApplication();
        m_Tree = std::make_unique<CTreeCtrl2>();
        m_Servers = m_Tree->InsertItem(L"Servers");
        m_Work = m_Tree->InsertItem(L"Work", m_Servers);
        m_Ftp = m_Tree->InsertItem(L"ftp.example.com", m_Work);
        m_Sftp = m_Tree->InsertItem(L"sftp.example.com", m_Work);
        m_Home = m_Tree->InsertItem(L"Home", m_Servers);
        m_Archive = m_Tree->InsertItem(L"Archive");
        CTreeCtrl2::SetItemData(m_Work, 1);
        CTreeCtrl2::SetItemData(m_Ftp, 11);
        // A value with high bits set, checked on the dropped copy to show the full 64-bit item
        // data survives.
        CTreeCtrl2::SetItemData(m_Sftp, 0x1234567890ABCDEFull);
        CTreeCtrl2::SetItemData(m_Home, 2);
        m_Tree->SetItemImage(116, m_Work);
        // Every row must be visible so that visualItemRect gives a real rectangle for Center; a
        // collapsed child would have an empty one.
        m_Tree->expandAll();
        m_Tree->resize(300, 400);
        m_Tree->show();
        // Geometry and hit testing depend on the window being shown, and the ASSERT stops the test
        // if it never appears.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_Tree.get()));
    }

    // visualItemRect is in viewport coordinates, which is what Send expects.
    QPoint Center(Item item) const { return m_Tree->visualItemRect(item).center(); }
    // Five pixels above the viewport's bottom edge at x 100, which lies below the six rows of the
    // 400 px tall tree.
    QPoint EmptySpace() const { return QPoint(100, m_Tree->viewport()->height() - 5); }

    // The event is delivered synchronously, so the control's handlers have run before Send
    // returns; `button` is the button that changed and `buttons` the set still held.
    void Send(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, const QPoint& point)
    {
        QWidget* viewport = m_Tree->viewport();
        QMouseEvent event(type, QPointF(point), viewport->mapToGlobal(QPointF(point)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }

    // Press on `from`, move over `via` (if any) and `to`, release on `to`.
    void Drag(const QPoint& from, const QPoint& to, const std::vector<QPoint>& via = {})
    {
        Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, from);
        // This first move, with the button held and 20 px below the press, is what starts the drag
        // (the refused-target test asserts IsDragging right after it), before any target is
        // reached.
        Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, from + QPoint(0, 20));
        for (const QPoint& point : via)
            Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, point);
        Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, to);
        Send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, to);
    }

    // Callbacks that allow every drag and drop and keep or not as told; drops are recorded.
    void SetDragCallbacks(bool keepOriginal)
    {
        // All three callbacks must be set for a drag to begin at all.
        m_Tree->m_onBeginDrag = [](Item) { return true; };
        m_Tree->m_canDrop = [](Item, Item) { return true; };
        // The return value tells the control whether to keep the dragged original; returning false
        // moves it.
        m_Tree->m_onDropped = [this, keepOriginal](Item dragged, Item copy) {
            m_Drops.push_back({dragged, copy});
            return keepOriginal;
        };
    }

    std::unique_ptr<CTreeCtrl2> m_Tree;
    Item m_Servers, m_Work, m_Ftp, m_Sftp, m_Home, m_Archive;
    std::vector<std::pair<Item, Item>> m_Drops;
};

TEST_F(TreeCtrl, DropsOnTheItemItselfBelowItOrOnEmptySpaceChangeNothing)
{
    SetDragCallbacks(false);
    struct Case {
        const char* name;
        Item target;   // null: empty space
    } const cases[] = {{"itself", m_Work}, {"a descendant", m_Ftp}, {"empty space", nullptr}};
    for (const Case& c : cases) {
        // The tree is unchanged after each case, so all three cases reuse one tree.
        Drag(Center(m_Work), c.target ? Center(c.target) : EmptySpace());
        EXPECT_TRUE(m_Drops.empty()) << c.name;
        EXPECT_EQ(m_Servers->childCount(), 2) << c.name;
        EXPECT_EQ(m_Work->childCount(), 2) << c.name;
        EXPECT_EQ(m_Archive->childCount(), 0) << c.name;
        // A drag that ends without a drop must still leave drag mode.
        EXPECT_FALSE(m_Tree->IsDragging()) << c.name;
    }
}

TEST_F(TreeCtrl, DropCopiesTheSubtreeAndKeepsOrMovesTheOriginal)
{
    // For each case the tree is rebuilt and m_Drops cleared at the end, so the first case cannot
    // affect the second.
    for (bool keep : {true, false}) {
        SetUp();
        SetDragCallbacks(keep);
        // Drags Work, with its two children, onto Archive, which has no children.
        Drag(Center(m_Work), Center(m_Archive));
        ASSERT_EQ(m_Drops.size(), 1u) << keep;
        Item copy = m_Drops[0].second;
        EXPECT_EQ(copy->parent(), m_Archive);
        // The copy is appended as the target's last child.
        EXPECT_EQ(m_Archive->indexOfChild(copy), m_Archive->childCount() - 1);
        EXPECT_TRUE(m_Archive->isExpanded());

        // The copy keeps texts, order, data and images.
        EXPECT_EQ(Text(copy), "Work");
        EXPECT_EQ(CTreeCtrl2::GetItemData(copy), 1u);
        // Non-null because Work was given image 116 in SetUp.
        EXPECT_FALSE(copy->icon(0).isNull());
        ASSERT_EQ(copy->childCount(), 2);
        EXPECT_EQ(Texts(CTreeCtrl2::GetChildItems(copy)),
                  (std::vector<std::string>{"ftp.example.com", "sftp.example.com"}));
        EXPECT_EQ(CTreeCtrl2::GetItemData(copy->child(0)), 11u);
        EXPECT_EQ(CTreeCtrl2::GetItemData(copy->child(1)), 0x1234567890ABCDEFull);

        if (keep) {
            EXPECT_EQ(m_Servers->childCount(), 2);
            EXPECT_EQ(m_Servers->child(0), m_Work);
        } else {
            EXPECT_EQ(m_Servers->childCount(), 1);
            EXPECT_EQ(Text(m_Servers->child(0)), "Home");
            // After a move, the copy becomes the current item.
            EXPECT_EQ(m_Tree->currentItem(), copy);
        }
        m_Drops.clear();
    }
}

TEST_F(TreeCtrl, NoDragWithoutAllThreeCallbacksOrWhenRefused)
{
    // Counts begin-drag queries; only the last case sets all three callbacks, so exactly one query
    // is expected.
    int asked = 0;
    struct Case {
        const char* name;
        bool beginDrag, canDrop, dropped, allow;
    } const cases[] = {
        {"no begin-drag", false, true, true, true},
        {"no can-drop", true, false, true, true},
        {"no dropped", true, true, false, true},
        {"begin-drag says no", true, true, true, false},
    };
    for (const Case& c : cases) {
        m_Tree->m_onBeginDrag = c.beginDrag ? std::function<bool(Item)>([&asked, &c](Item) {
            ++asked;
            return c.allow;
        })
                                            : nullptr;
        m_Tree->m_canDrop = c.canDrop ? std::function<bool(Item, Item)>([](Item, Item) { return true; }) : nullptr;
        m_Tree->m_onDropped = c.dropped ? std::function<bool(Item, Item)>([this](Item d, Item n) {
            m_Drops.push_back({d, n});
            return false;
        })
                                        : nullptr;
        // Home onto Archive would be a valid drop if dragging were allowed.
        Drag(Center(m_Home), Center(m_Archive));
        EXPECT_TRUE(m_Drops.empty()) << c.name;
        EXPECT_EQ(m_Archive->childCount(), 0) << c.name;
    }
    EXPECT_EQ(asked, 1);   // asked only when all three were set
}

TEST_F(TreeCtrl, RefusedTargetGetsNoHighlightAndNoDrop)
{
    SetDragCallbacks(false);
    // Only Archive is accepted as a target.
    m_Tree->m_canDrop = [this](Item, Item target) { return target == m_Archive; };
    Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, Center(m_Home));
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Center(m_Home) + QPoint(0, 20));
    ASSERT_TRUE(m_Tree->IsDragging());
    // Work is refused: there is no highlight and the cursor shows ForbiddenCursor.
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Center(m_Work));
    EXPECT_EQ(m_Tree->GetDropHighlightItem(), nullptr);
    EXPECT_EQ(m_Tree->viewport()->cursor().shape(), Qt::ForbiddenCursor);
    // Archive is accepted: it is highlighted and the cursor returns to ArrowCursor.
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Center(m_Archive));
    EXPECT_EQ(m_Tree->GetDropHighlightItem(), m_Archive);
    EXPECT_EQ(m_Tree->viewport()->cursor().shape(), Qt::ArrowCursor);
    // Moving onto a refused target clears the previous highlight, and releasing there drops
    // nothing.
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Center(m_Ftp));
    EXPECT_EQ(m_Tree->GetDropHighlightItem(), nullptr);
    Send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, Center(m_Ftp));
    EXPECT_TRUE(m_Drops.empty());
    EXPECT_EQ(m_Work->childCount(), 2);
    EXPECT_EQ(m_Servers->childCount(), 2);
}

TEST_F(TreeCtrl, SubtreeListsEveryItemAfterItsDescendants)
{
    // Adds a third level so the order is checked below more than one parent.
    Item deep = m_Tree->InsertItem(L"deep", m_Ftp);
    std::vector<Item> items;
    CTreeCtrl2::GetSubtreeItems(m_Servers, items);
    // Post-order, with the root itself excluded: Servers does not appear and each parent follows
    // its children.
    EXPECT_EQ(Texts(items), (std::vector<std::string>{"deep", "ftp.example.com", "sftp.example.com", "Work", "Home"}));
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Walks every ancestor of item i and fails if that ancestor was listed earlier.
            for (Item up = items[i]->parent(); up; up = up->parent())
                EXPECT_NE(up, items[j]) << Text(items[i]) << " listed after its ancestor " << Text(up);
        }
    }
    EXPECT_EQ(items.front(), deep);
    items.clear();
    // A null root yields an empty list.
    CTreeCtrl2::GetSubtreeItems(nullptr, items);
    EXPECT_TRUE(items.empty());
}

TEST_F(TreeCtrl, FindChildItemFindsOrAddsOnce)
{
    // The first call appends a new child at the end; the second finds that child by its exact text
    // instead of adding another.
    Item first = m_Tree->FindChildItem(m_Servers, L"Customers");
    Item second = m_Tree->FindChildItem(m_Servers, L"Customers");
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_Servers->childCount(), 3);
    EXPECT_EQ(m_Servers->child(2), first);
    EXPECT_EQ(m_Tree->FindChildItem(m_Servers, L"Home"), m_Home);
    // Text matching is case-sensitive, so "home" is added as a new child rather than found.
    EXPECT_NE(m_Tree->FindChildItem(m_Servers, L"home"), m_Home);   // case-sensitive
    // A null parent searches the top-level items; Archive is found, and the top-level count stays
    // at 2.
    EXPECT_EQ(m_Tree->FindChildItem(nullptr, L"Archive"), m_Archive);
    EXPECT_EQ(m_Tree->topLevelItemCount(), 2);
}

TEST_F(TreeCtrl, DoubleClickActivatesWithoutEditingAndF2EditsLater)
{
    m_Tree->SetEditLabels(true);
    std::vector<Item> activated;
    int beginAsked = 0;
    m_Tree->m_onActivate = [&activated](Item item, const QPoint&) { activated.push_back(item); };
    m_Tree->m_onBeginLabelEdit = [&beginAsked](Item) {
        ++beginAsked;
        return true;
    };
    // A double click reports activation and makes Home current, but does not open an editor.
    QTest::mouseDClick(m_Tree->viewport(), Qt::LeftButton, Qt::NoModifier, Center(m_Home));
    EXPECT_EQ(activated, std::vector<Item>{m_Home});
    EXPECT_EQ(m_Tree->currentItem(), m_Home);
    EXPECT_FALSE(m_Tree->IsEditingLabel());

    // F2 is ignored within a second of an activation, before the begin-edit callback is even
    // asked.
    QTest::keyClick(m_Tree.get(), Qt::Key_F2);   // within a second of the activation
    EXPECT_EQ(beginAsked, 0);
    EXPECT_FALSE(m_Tree->IsEditingLabel());

    // 1100 ms is past the one-second window, so this F2 asks the callback and starts editing.
    QTest::qWait(1100);
    QTest::keyClick(m_Tree.get(), Qt::Key_F2);
    EXPECT_EQ(beginAsked, 1);
    EXPECT_TRUE(m_Tree->IsEditingLabel());
}

TEST_F(TreeCtrl, EndLabelEditDecidesAndIsNotAskedOnCancel)
{
    m_Tree->SetEditLabels(true);
    m_Tree->m_onBeginLabelEdit = [](Item) { return true; };
    std::vector<std::wstring> asked;
    bool keep = false;
    // Its return value decides whether the edited text replaces the label.
    m_Tree->m_onEndLabelEdit = [&](Item, const plib::TString& text) {
        asked.push_back(text.ToStdWString());
        return keep;
    };
    m_Tree->setCurrentItem(m_Home);
    // Opens an editor on Home, types into the QLineEdit the view places in the viewport, ends with
    // the given key, and lets events settle before checking.
    auto editAndEnd = [this](const QString& text, Qt::Key key) {
        ASSERT_TRUE(m_Tree->EditLabel(m_Home));
        auto* editor = m_Tree->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        QTest::keyClick(editor, key);
        kittest::Settle();
    };
    editAndEnd(QStringLiteral("Cottage"), Qt::Key_Return);
    EXPECT_EQ(Text(m_Home), "Home");   // refused
    keep = true;
    editAndEnd(QStringLiteral("Cottage"), Qt::Key_Return);
    EXPECT_EQ(Text(m_Home), "Cottage");
    // Escape cancels: the label stays and the end-edit callback is not asked, so `asked` holds
    // only the two Return cases.
    editAndEnd(QStringLiteral("Villa"), Qt::Key_Escape);
    EXPECT_EQ(Text(m_Home), "Cottage");
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Cottage", L"Cottage"}));

    m_Tree->m_onBeginLabelEdit = [](Item) { return false; };
    // EditLabel fails when the begin-edit callback refuses, and also when none is set.
    EXPECT_FALSE(m_Tree->EditLabel(m_Home));
    m_Tree->m_onBeginLabelEdit = nullptr;
    EXPECT_FALSE(m_Tree->EditLabel(m_Home));
}

TEST_F(TreeCtrl, RightClickSelectsOnlyWithTheContextMenuCallback)
{
    m_Tree->setCurrentItem(m_Archive);
    // Without a context-menu callback, a right click leaves the current item unchanged.
    QTest::mouseClick(m_Tree->viewport(), Qt::RightButton, Qt::NoModifier, Center(m_Ftp));
    EXPECT_EQ(m_Tree->currentItem(), m_Archive);

    Item selectedDuringCallback = nullptr;
    Item given = nullptr;
    QPoint point;
    m_Tree->m_onContextMenu = [&](Item item, const QPoint& screenPoint) {
        given = item;
        point = screenPoint;
        // Records the current item from inside the callback, proving the clicked item is selected
        // before the callback runs.
        selectedDuringCallback = m_Tree->currentItem();
    };
    QTest::mouseClick(m_Tree->viewport(), Qt::RightButton, Qt::NoModifier, Center(m_Ftp));
    EXPECT_EQ(given, m_Ftp);
    EXPECT_EQ(selectedDuringCallback, m_Ftp);
    // The callback receives the click point in global screen coordinates.
    EXPECT_EQ(point, m_Tree->viewport()->mapToGlobal(Center(m_Ftp)));

    // From the keyboard, the Menu key (a context-menu event) and Shift+F10: the selected item, 10 px
    // left of its right edge, 5 px above its bottom.
    for (const bool shiftF10 : {false, true}) {
        SCOPED_TRACE(shiftF10 ? "Shift+F10" : "the Menu key");
        m_Tree->setCurrentItem(m_Archive);
        // Ends with Home current; the keyboard paths use the current item, not a mouse position.
        m_Tree->setCurrentItem(m_Home);
        given = nullptr;
        if (shiftF10) {
            QTest::keyClick(m_Tree.get(), Qt::Key_F10, Qt::ShiftModifier);
        } else {
            // The event's position is (0,0), so the expected point can only come from Home's
            // rectangle.
            QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(0, 0), m_Tree->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(m_Tree.get(), &keyboard);
        }
        const QRect rect = m_Tree->visualItemRect(m_Home);
        EXPECT_EQ(given, m_Home);
        // For a row rect of (0,40,300,20), the expected point is viewport (290,55) mapped to
        // global coordinates.
        EXPECT_EQ(point, m_Tree->viewport()->mapToGlobal(QPoint(rect.x() + rect.width() - 10, rect.y() + rect.height() - 5)));
    }
}

TEST_F(TreeCtrl, ClicksSelectionAndDeleteKeyReachTheirCallbacks)
{
    std::vector<Item> clicked, selected, deleted;
    m_Tree->m_onClick = [&clicked](Item item) { clicked.push_back(item); };
    m_Tree->m_onSelChanged = [&selected](Item item) { selected.push_back(item); };
    m_Tree->m_onDeleteKey = [&deleted](Item item) { deleted.push_back(item); };
    // One left click reports the click and the selection change once each.
    QTest::mouseClick(m_Tree->viewport(), Qt::LeftButton, Qt::NoModifier, Center(m_Sftp));
    EXPECT_EQ(clicked, std::vector<Item>{m_Sftp});
    EXPECT_EQ(selected, std::vector<Item>{m_Sftp});
    // Delete reports the current item, which the click just set.
    QTest::keyClick(m_Tree.get(), Qt::Key_Delete);
    EXPECT_EQ(deleted, std::vector<Item>{m_Sftp});
}

TEST_F(TreeCtrl, ImageListLoadsEachBitmapOnce)
{
    CImageList2& images = m_Tree->GetImageList();
    // SetUp's SetItemImage(116) loaded one bitmap.
    ASSERT_EQ(images.GetImageCount(), 1);   // 116 from the set-up
    // Asking for a loaded id returns its index without loading it again.
    EXPECT_EQ(images.GetImageIndex(116), 0);
    EXPECT_EQ(images.GetImageCount(), 1);
    // An id with no bitmap yields -1 and adds nothing, even when asked twice.
    EXPECT_EQ(images.GetImageIndex(987654), -1);
    EXPECT_EQ(images.GetImageIndex(987654), -1);
    EXPECT_EQ(images.GetImageCount(), 1);
    // Two ids are known now: 0 and 1 are taken as indexes.
    EXPECT_EQ(images.GetImageIndex(1), 1);
    EXPECT_EQ(images.GetIcon(0).availableSizes().value(0), QSize(16, 16));
    // An index past the end gives a null icon.
    EXPECT_TRUE(images.GetIcon(5).isNull());

    // A value small enough to be an index shows an icon; an unknown large id leaves the item
    // without one.
    m_Tree->SetItemImage(0, m_Home);   // an index
    EXPECT_FALSE(m_Home->icon(0).isNull());
    m_Tree->SetItemImage(987654, m_Archive);
    EXPECT_TRUE(m_Archive->icon(0).isNull());
}

} // namespace
