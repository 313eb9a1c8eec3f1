/*
 * Implements the icon combo box and the pop-up it shares with the other boxes for truncated text.
 * A single CComboTextPopup lives in the static CSharedPopup: the first box constructed creates it,
 * and it is deleted when the box count falls back to 0. On a closed box or its edit part, resting
 * the mouse starts a 400 ms single-shot timer, and OnHover then shows or hides the pop-up through
 * ShowIfTruncated. Mouse moves over the open list's viewport arrive through the event filter and
 * act at once, once for each new line, tracked by LastLine. Leaving, pressing or opening the list
 * hides the pop-up.
 */
#include "uikit/combo_box_ex.h"

#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"
#include "base/logger.h"

#include <QAbstractItemView>
#include <QChildEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>

namespace {

constexpr int kHoverMs = 400;
constexpr int kPopupLifetimeMs = 9000;

// The pop-up with the full text: a frameless tool-tip window that never activates, takes no focus
// and lets the mouse through.
class CComboTextPopup : public QWidget {
public:
    CComboTextPopup()
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                               Qt::WindowTransparentForInput)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        // Each ShowText restarts this single-shot timer, so the 9 seconds count from the latest
        // show.
        m_Timer.setSingleShot(true);
        QObject::connect(&m_Timer, &QTimer::timeout, this, &QWidget::hide);
    }

    // Shows `text` at `screenRect` for 9 seconds.
    void ShowText(const QString& text, const QFont& font, const QRect& screenRect)
    {
        hide();
        m_Text = text;
        setFont(font);
        setGeometry(screenRect);
        show();
        raise();
        m_Timer.start(kPopupLifetimeMs);
        update();
    }

    const QString& GetText() const { return m_Text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().brush(QPalette::ToolTipBase));
        painter.setPen(Qt::black);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        painter.setPen(palette().color(QPalette::ToolTipText));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_Text);
    }

private:
    QString m_Text;
    QTimer m_Timer;
};

// Boxes counts the live boxes. Window is a QPointer, so it reads null once the window has been
// deleted.
struct CSharedPopup {
    QPointer<CComboTextPopup> Window;
    int Boxes = 0;
    int LastLine = -1;     // the list line shown last, -1 for none
};

CSharedPopup& GetShared()
{
    static CSharedPopup shared;
    return shared;
}

void HidePopup()
{
    CSharedPopup& shared = GetShared();
    // Forgetting the last line lets the same list line show its pop-up again on the next mouse
    // move.
    shared.LastLine = -1;
    if (shared.Window)
        shared.Window->hide();
}

// Shows the pop-up over `place` (in `over`'s coordinates) when `text` does not fit into it in
// `over`'s font, hides it otherwise. The pop-up keeps the place's height, or takes the text's.
void ShowIfTruncated(QWidget* over, const QRect& place, const QString& text, bool keepPlaceHeight)
{
    CComboTextPopup* popup = GetShared().Window;
    if (!popup)
        return;
    // The text is measured in the font of the widget it is drawn in, and the pop-up uses that same
    // font.
    const QFontMetrics metrics(over->font());
    const int textWidth = metrics.horizontalAdvance(text);
    // A text that fits hides the pop-up, so a pop-up left from an earlier text does not stay up.
    if (textWidth <= place.width()) {
        popup->hide();
        return;
    }
    // The width is the text's width from the place's left edge. Without keepPlaceHeight, the
    // height is one line, centred vertically: a 20-pixel place and a 14-pixel line give a top 3
    // pixels down. A 2-pixel margin is then added on every side before the rectangle is mapped to
    // the screen.
    QRect rect(place.left(), place.top(), textWidth, place.height());
    if (!keepPlaceHeight)
        rect = QRect(place.left(), place.top() + (place.height() - metrics.height()) / 2, textWidth, metrics.height());
    rect.adjust(-2, -2, 2, 2);
    popup->ShowText(text, over->font(), QRect(over->mapToGlobal(rect.topLeft()), rect.size()));
}

} // namespace

CExtComboBoxEx::CExtComboBoxEx(QWidget* parent) : QComboBox(parent)
{
    CSharedPopup& shared = GetShared();
    // The window has no parent. The shared record holds it, and the last box's destructor deletes
    // it.
    if (!shared.Window)
        shared.Window = new CComboTextPopup;
    ++shared.Boxes;

    setIconSize(QSize(CImageList2::kImageSize, CImageList2::kImageSize));
    setMouseTracking(true);
    m_HoverTimer.setSingleShot(true);
    m_HoverTimer.setInterval(kHoverMs);
    connect(&m_HoverTimer, &QTimer::timeout, this, &CExtComboBoxEx::OnHover);
    // Every inserted row, however it was added, first gets a blank icon and 0 as its data.
    // AddItem's own setItemIcon and setItemData then overwrite both.
    connect(model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { GiveBlankIcons(first, last); });
    // The list's viewport is filtered so that eventFilter sees the moves over list lines.
    view()->viewport()->installEventFilter(this);
    view()->viewport()->setMouseTracking(true);
}

CExtComboBoxEx::~CExtComboBoxEx()
{
    CSharedPopup& shared = GetShared();
    // Deleting through data() leaves the QPointer null, so a box constructed later creates a new
    // window.
    if (--shared.Boxes == 0) {
        delete shared.Window.data();
        shared.LastLine = -1;
    }
}

QWidget* CExtComboBoxEx::GetTextPopup()
{
    return GetShared().Window;
}

// ---- Items ------------------------------------------------------------------------------------

int CExtComboBoxEx::AddItem(const plib::TString& text, const QIcon& icon)
{
    const int index = count();
    addItem(ToQString(text));
    // Without an image list, the item keeps the blank icon and the 0 data given by GiveBlankIcons.
    if (!PLIB_SOFT_ASSERT("CExtComboBoxEx::AddItem", m_pImageList))
        return index;
    const int imageIndex = m_pImageList->Add(icon);
    setItemIcon(index, icon);
    // The index is stored plus one so that 0 can mean no image: image 0 is stored as 1.
    setItemData(index, imageIndex + 1, Qt::UserRole);
    return index;
}

int CExtComboBoxEx::AddHomeItem(const plib::TString& text)
{
    return AddItem(text, LoadBitmapAsIcon(kHomeBitmapId));
}

// An item without an image of its own gets a transparent one, so that its text keeps the indent.
void CExtComboBoxEx::GiveBlankIcons(int first, int last)
{
    QPixmap blank(iconSize());
    blank.fill(Qt::transparent);
    for (int row = first; row <= last; ++row) {
        if (itemIcon(row).isNull())
            setItemIcon(row, QIcon(blank));
        if (!itemData(row, Qt::UserRole).isValid())
            setItemData(row, 0, Qt::UserRole);
    }
}

// ---- The pop-up -------------------------------------------------------------------------------

void CExtComboBoxEx::StartHover()
{
    // A hover already pending or under way is not restarted, so moving within the box does not
    // push the 400 ms back. EndHover clears the target, which allows the next hover.
    if (!m_HoverTimer.isActive() && !m_HoverTarget) {
        m_HoverTarget = lineEdit() ? static_cast<QWidget*>(lineEdit()) : this;
        m_HoverTimer.start();
    }
}

void CExtComboBoxEx::EndHover()
{
    m_HoverTimer.stop();
    m_HoverTarget = nullptr;
    HidePopup();
}

void CExtComboBoxEx::OnHover()
{
    // An editable box measures its edit part's whole rectangle against the edit's text.
    if (QLineEdit* edit = lineEdit()) {
        ShowIfTruncated(edit, edit->rect(), edit->text(), true);
        return;
    }
    QStyleOptionComboBox option;
    initStyleOption(&option);
    QRect place = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // When the shown entry has an icon, the measured area starts after the icon and a 4-pixel gap.
    if (!option.currentIcon.isNull())
        place.setLeft(place.left() + option.iconSize.width() + 4);
    ShowIfTruncated(this, place, currentText(), true);
}

void CExtComboBoxEx::OnListMouseMove(const QPoint& viewportPoint)
{
    QAbstractItemView* list = view();
    const QModelIndex index = list->indexAt(viewportPoint);
    CSharedPopup& shared = GetShared();
    // Points outside any line or past the item count are ignored. So is the line already handled,
    // which leaves a shown or hidden pop-up as it is.
    if (!index.isValid() || index.row() >= count() || index.row() == shared.LastLine)
        return;
    shared.LastLine = index.row();
    QRect place = list->visualRect(index);
    // The list line's text starts after the icon and an 8-pixel gap.
    place.setLeft(place.left() + iconSize().width() + 8);
    ShowIfTruncated(list->viewport(), place, itemText(index.row()), false);
}

void CExtComboBoxEx::showPopup()
{
    HidePopup();
    QComboBox::showPopup();
}

void CExtComboBoxEx::mouseMoveEvent(QMouseEvent* event)
{
    // A move outside the box ends the hover. Inside, only a box without an edit part starts one
    // here; the edit part's own moves come through the event filter.
    if (!rect().contains(event->position().toPoint()))
        EndHover();
    else if (!lineEdit())
        StartHover();
    QComboBox::mouseMoveEvent(event);
}

void CExtComboBoxEx::leaveEvent(QEvent* event)
{
    EndHover();
    QComboBox::leaveEvent(event);
}

void CExtComboBoxEx::mousePressEvent(QMouseEvent* event)
{
    EndHover();
    QComboBox::mousePressEvent(event);
}

void CExtComboBoxEx::childEvent(QChildEvent* event)
{
    QComboBox::childEvent(event);
    if (event->type() == QEvent::ChildPolished) {
        // The filter and mouse tracking are set each time an edit part is polished, which also
        // covers an edit part created after construction. Removing the filter first keeps it
        // installed once.
        if (auto* edit = qobject_cast<QLineEdit*>(event->child())) {
            edit->removeEventFilter(this);
            edit->installEventFilter(this);
            edit->setMouseTracking(true);
        }
    }
}

bool CExtComboBoxEx::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == view()->viewport()) {
        if (type == QEvent::MouseMove)
            OnListMouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (type == QEvent::Leave || type == QEvent::Hide)
            HidePopup();
    } else if (watched == lineEdit()) {
        if (type == QEvent::MouseMove || type == QEvent::Enter)
            StartHover();
        else if (type == QEvent::Leave || type == QEvent::MouseButtonPress)
            EndHover();
    }
    // The filter only watches: every event is passed on to the base class.
    return QComboBox::eventFilter(watched, event);
}
