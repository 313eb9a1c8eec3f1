/*
 * Tests the extended combo box. Each item's user-role data holds its image index plus one. A text
 * popup shows the whole of a cut-short entry while the mouse is over the closed box, its edit part
 * or a line of the open list, and hides on leave, on a click or over a short line. The fixture
 * makes shown 160 px boxes whose first entry is a long path, and drives the hover with mouse-move
 * events sent straight to the widgets. The popup is shared by every box: it goes with the last
 * box, and a later box makes a new one.
 */
#include "uikit/combo_box_ex.h"
#include "kit_test_app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>

#include <memory>

namespace {

// Far wider than a 160 px box, so this entry is shown cut short and the popup has text to show.
const wchar_t kLongPath[] =
    L"/home/user/projects/corvane/downloads/from-the-server/with/a/very/long/folder/path/that/never/fits";

class ComboBoxEx : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }

    // A shown box 160 px wide with a long and a short entry.
    std::unique_ptr<CExtComboBoxEx> MakeBox(bool editable = false)
    {
        auto box = std::make_unique<CExtComboBoxEx>();
        // Set before any item is added: AddItem puts each item's image into this list, and without
        // a list AddItem only logs and returns 0, as the first test checks.
        box->m_pImageList = &m_Images;
        box->setEditable(editable);
        box->AddHomeItem(kLongPath);
        box->AddItem(L"/tmp", QIcon());
        box->resize(160, 26);
        box->show();
        // Hover needs the box on screen; a failed wait is recorded, but the box is still returned.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        return box;
    }

    static void Move(QWidget* widget, const QPoint& point)
    {
        // No button is held; the global point is mapped from the widget so the popup can be placed
        // on screen, while the real cursor never moves.
        QMouseEvent event(QEvent::MouseMove, QPointF(point), widget->mapToGlobal(QPointF(point)), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

    // A static of the class, the one popup that every box shares.
    static QWidget* Popup() { return CExtComboBoxEx::GetTextPopup(); }
    static bool PopupShown() { return Popup() && Popup()->isVisible(); }

    CImageList2 m_Images;
};

TEST_F(ComboBoxEx, ItemsCarryTheirImageIndexPlusOne)
{
    auto box = MakeBox();
    // Image indices 0 and 1 are kept as 1 and 2, so that 0 can mean no image, as for the item
    // added through Qt's own addItem below.
    EXPECT_EQ(box->itemData(0, Qt::UserRole).toInt(), 1);
    EXPECT_EQ(box->itemData(1, Qt::UserRole).toInt(), 2);
    EXPECT_EQ(m_Images.GetImageCount(), 2);
    EXPECT_FALSE(box->itemIcon(0).isNull());   // the house
    box->addItem(QStringLiteral("added directly"));
    EXPECT_EQ(box->itemData(2, Qt::UserRole).toInt(), 0);
    EXPECT_FALSE(box->itemIcon(2).isNull());   // a blank icon keeps the indent

    testsupport::CLogCapture log;
    // No image list is set on this box, so AddItem takes the logged path.
    CExtComboBoxEx withoutList;
    EXPECT_EQ(withoutList.AddItem(L"x", QIcon()), 0);
    EXPECT_TRUE(log.Contains("CExtComboBoxEx::AddItem", 5));
}

TEST_F(ComboBoxEx, TruncatedEntryOfAClosedBoxShowsItsFullText)
{
    auto box = MakeBox();
    box->setCurrentIndex(0);
    Move(box.get(), QPoint(30, 10));
    ASSERT_TRUE(kittest::WaitUntil(PopupShown, 30000));
    // Wider than the box, so the entry's full text fits.
    EXPECT_GT(Popup()->width(), box->width());

    // Leaving hides it; a short entry shows none.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(box.get(), &leave);
    EXPECT_FALSE(PopupShown());
    box->setCurrentIndex(1);
    Move(box.get(), QPoint(30, 10));
    // Gives a popup time to appear if it were going to; absence cannot be waited for as presence
    // can.
    QTest::qWait(700);
    EXPECT_FALSE(PopupShown());
}

TEST_F(ComboBoxEx, EditPartShowsTheEditsText)
{
    auto box = MakeBox(true);
    box->setEditText(QString::fromWCharArray(kLongPath));
    Move(box->lineEdit(), QPoint(20, 8));
    ASSERT_TRUE(kittest::WaitUntil(PopupShown, 30000));
    // Clicking into the edit part hides the popup.
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 8));
    EXPECT_FALSE(PopupShown());
}

TEST_F(ComboBoxEx, ListLinesShowMoveAndHideThePopup)
{
    // The open list grows to fit its lines up to the screen's width: these lines are wider.
    auto box = MakeBox();
    const QString longer = QString::fromWCharArray(kLongPath).repeated(4);
    box->setItemText(0, longer);
    box->addItem(longer + QStringLiteral("/second"));
    box->showPopup();
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(kittest::WaitUntil([list] { return list->isVisible(); }, 30000));
    QWidget* viewport = list->viewport();
    const QRect first = list->visualRect(box->model()->index(0, 0));
    const QRect shortLine = list->visualRect(box->model()->index(1, 0));
    const QRect third = list->visualRect(box->model()->index(2, 0));

    Move(viewport, first.center());
    ASSERT_TRUE(PopupShown());
    const QPoint firstPlace = Popup()->pos();

    Move(viewport, third.center());
    ASSERT_TRUE(PopupShown());
    EXPECT_NE(Popup()->pos(), firstPlace);
    const QPoint thirdPlace = Popup()->pos();
    // The position is kept while the mouse stays on one line, and changes only when another line
    // is hovered.
    Move(viewport, third.center() + QPoint(15, 0));   // the same line: left where it is
    EXPECT_TRUE(PopupShown());
    EXPECT_EQ(Popup()->pos(), thirdPlace);

    Move(viewport, shortLine.center());
    EXPECT_FALSE(PopupShown());
    EXPECT_TRUE(list->isVisible());   // the list stays open
    box->hidePopup();
}

TEST_F(ComboBoxEx, PopupNeverTakesFocusOrActivation)
{
    auto box = MakeBox();
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box.get()));
    box->setFocus();
    box->setCurrentIndex(0);
    Move(box.get(), QPoint(30, 10));
    ASSERT_TRUE(kittest::WaitUntil(PopupShown, 30000));
    EXPECT_EQ(QApplication::activeWindow(), box.get());
    EXPECT_TRUE(box->hasFocus());
    // These two settings keep the box's window active and its focus where it was.
    EXPECT_TRUE(Popup()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(Popup()->focusPolicy(), Qt::NoFocus);
}

TEST_F(ComboBoxEx, PopupOutlivesAllButTheLastBox)
{
    auto first = MakeBox();
    auto second = MakeBox();
    QPointer<QWidget> popup = Popup();
    ASSERT_FALSE(popup.isNull());
    first.reset();
    // The second box still exists, so the shared popup stays.
    ASSERT_FALSE(popup.isNull());
    second->setCurrentIndex(0);
    Move(second.get(), QPoint(30, 10));
    EXPECT_TRUE(kittest::WaitUntil(PopupShown, 30000));
    second.reset();
    // With no box left, the popup is gone too.
    EXPECT_TRUE(popup.isNull());

    // A later box makes a new one.
    auto third = MakeBox();
    EXPECT_NE(Popup(), nullptr);
}

} // namespace
