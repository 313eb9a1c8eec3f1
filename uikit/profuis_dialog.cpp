/*
 * Implements the dialog base and its two forms. The control ids and the kept-by-owner mark are
 * stored as dynamic properties on the widgets, so any widget can carry them. OnInitDialog runs
 * once per window and is guarded by m_Initialized, which DestroyWindow clears. Anchors record the
 * geometry at the moment they are set, and each form's resizeEvent reapplies them. Both forms,
 * from their destructors, hand kept child dialogs back through ReleaseKeptDialogs before Qt
 * deletes its children.
 */
#include "uikit/profuis_dialog.h"

#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "uikit/window_placement.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolTip>
#include <QVariant>

#include <algorithm>

namespace ProfuisDialogNs {

namespace {

const char kCtrlIdProperty[] = "corvaneCtrlId";
const char kKeptByOwnerProperty[] = "corvaneKeptByOwner";
constexpr int kMaxTipWidth = 900;

// value * numerator / denominator, rounded half away from zero.
int MulDivRound(int value, int numerator, int denominator)
{
    // The product is computed in 64 bits, so a large value times a percentage cannot overflow int.
    // Division truncates toward zero, so half is added or subtracted first: (7, 50, 100) gives 400
    // / 100 = 4, and (-7, 50, 100) gives -400 / 100 = -4.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// The dialog base unit of a font: the average advance of the Latin letters, rounded.
int GetDialogBaseUnitX(const QFont& font)
{
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int total = QFontMetrics(font).horizontalAdvance(letters);
    // `total` covers 52 letters, so total / 26 is twice the average; adding 1 and halving rounds
    // half up. For example, a total of 364 gives 14, then 15 / 2 = 7.
    return (total / 26 + 1) / 2;
}

// Calls `visit` for the widgets below `root`, not entering other dialogs hosted inside it; stops
// as soon as `visit` answers true and returns that widget.
template <class Visit>
QWidget* FindOwnControl(const QWidget* root, Visit visit)
{
    for (QObject* object : root->children()) {
        auto* widget = qobject_cast<QWidget*>(object);
        if (!widget)
            continue;
        // A hosted dialog is itself offered to `visit` before it is skipped, so it can still
        // match, but its descendants are never searched.
        if (visit(widget))
            return widget;
        if (dynamic_cast<CProfUISDlg*>(widget))
            continue;
        if (QWidget* found = FindOwnControl(widget, visit))
            return found;
    }
    return nullptr;
}

} // namespace

// ---- CProfUISDlg ------------------------------------------------------------------------------

CProfUISDlg::CProfUISDlg(QWidget& self, UINT templateId) : m_Self(&self), m_TemplateId(templateId) {}

CProfUISDlg::~CProfUISDlg() = default;

bool CProfUISDlg::Create(QWidget* parent)
{
    // The one-argument setParent resets the window flags, so the current flags are passed to keep
    // them.
    if (parent && m_Self->parentWidget() != parent)
        m_Self->setParent(parent, m_Self->windowFlags());
    return InitializeOnce();
}

bool CProfUISDlg::InitializeOnce()
{
    if (m_Initialized)
        return true;
    // The flag is set before OnInitDialog runs, so a show from inside OnInitDialog does not start
    // it again. It stays set even when OnInitDialog answers FALSE.
    m_Initialized = true;
    return OnInitDialog() != FALSE;
}

void CProfUISDlg::DestroyWindow()
{
    m_Self->hide();
    // Kept children are detached first; after that they are no longer children, so the delete loop
    // below does not reach them.
    ReleaseKeptDialogs(m_Self);
    const QList<QWidget*> children = m_Self->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children)
        delete child;
    m_Anchors.clear();
    m_Self->setParent(nullptr, m_Self->windowFlags());
    // Clearing the flag makes the next Create or show run OnInitDialog again.
    m_Initialized = false;
}

BOOL CProfUISDlg::OnInitDialog()
{
    return TRUE;
}

void CProfUISDlg::AddToolTip(QWidget* control, const plib::TString& text)
{
    if (control)
        control->setToolTip(MakeToolTipText(ToQString(text)));
}

bool CProfUISDlg::AddAnchor(QWidget* control, const QPoint& topLeft, const QPoint& bottomRight)
{
    if (!control)
        return false;
    // The current geometry and dialog size become the reference, so the control must already be
    // placed and the dialog sized before its anchor is set.
    CAnchorEntry entry{control, control->geometry(), m_Self->size(), topLeft, bottomRight};
    auto existing = std::find_if(m_Anchors.begin(), m_Anchors.end(),
                                 [control](const CAnchorEntry& anchor) { return anchor.Control == control; });
    if (existing != m_Anchors.end())
        *existing = entry;
    else
        m_Anchors.push_back(entry);
    return true;
}

void CProfUISDlg::ApplyAnchors(const QSize& size)
{
    for (const CAnchorEntry& anchor : m_Anchors) {
        if (!anchor.Control)
            continue;
        // For example, an anchor (0,100)-(100,100) on a control at (10,200) of size 100x20, set at
        // a dialog size of 300x250 and resized to 400x300: dx = 100 and dy = 50, so the control
        // becomes 200x20 at (10,250). When the dialog shrinks, the max clamps negative sizes to
        // zero.
        const int dx = size.width() - anchor.Reference.width();
        const int dy = size.height() - anchor.Reference.height();
        const int left = anchor.Origin.x() + MulDivRound(dx, anchor.TopLeft.x(), 100);
        const int top = anchor.Origin.y() + MulDivRound(dy, anchor.TopLeft.y(), 100);
        const int right = anchor.Origin.x() + anchor.Origin.width() + MulDivRound(dx, anchor.BottomRight.x(), 100);
        const int bottom = anchor.Origin.y() + anchor.Origin.height() + MulDivRound(dy, anchor.BottomRight.y(), 100);
        anchor.Control->setGeometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
    }
}

QRect CProfUISDlg::MapDialogRect(const QRect& dialogUnits) const
{
    const int baseX = GetDialogBaseUnitX(m_Self->font());
    const int baseY = QFontMetrics(m_Self->font()).height();
    // Both corners are scaled and then subtracted, rather than scaling the width, so controls that
    // share an edge in dialog units also share it in pixels.
    const int left = MulDivRound(dialogUnits.x(), baseX, 4);
    const int top = MulDivRound(dialogUnits.y(), baseY, 8);
    const int right = MulDivRound(dialogUnits.x() + dialogUnits.width(), baseX, 4);
    const int bottom = MulDivRound(dialogUnits.y() + dialogUnits.height(), baseY, 8);
    return QRect(left, top, right - left, bottom - top);
}

QWidget* CProfUISDlg::GetDlgItem(int id) const
{
    // findChildren searches recursively, nested dialogs included. A widget without an id reads as
    // 0, so an id of 0 matches the first such widget.
    const QList<QWidget*> widgets = m_Self->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (GetDlgCtrlID(widget) == id)
            return widget;
    }
    return nullptr;
}

void CProfUISDlg::SetKeptByOwner(bool kept)
{
    m_Self->setProperty(kKeptByOwnerProperty, kept);
}

void CProfUISDlg::ReleaseKeptDialogs(QWidget* parent)
{
    const QList<QWidget*> children = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        // Only direct children are checked, and a marked widget that is not a dialog is skipped.
        if (!child->property(kKeptByOwnerProperty).toBool())
            continue;
        if (auto* dialog = dynamic_cast<CProfUISDlg*>(child))
            dialog->DestroyWindow();
    }
}

void SetDlgCtrlID(QWidget* control, int id)
{
    if (control)
        control->setProperty(kCtrlIdProperty, id);
}

int GetDlgCtrlID(const QWidget* control)
{
    return control ? control->property(kCtrlIdProperty).toInt() : 0;
}

QString MakeToolTipText(const QString& plainText)
{
    QString text = plainText;
    // Carriage returns are dropped and each line is measured separately. The text is HTML-escaped
    // so that file names cannot act as markup. `pre` keeps the line breaks, and only when a line
    // is wider than the limit does the fixed-width table with `pre-wrap` wrap it.
    text.remove(QLatin1Char('\r'));
    const QFontMetrics metrics(QToolTip::font());
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const QString escaped = text.toHtmlEscaped();
    if (widest <= kMaxTipWidth)
        return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(escaped);
    return QStringLiteral("<table width=\"%1\"><tr><td style=\"white-space:pre-wrap\">%2</td></tr></table>")
        .arg(kMaxTipWidth)
        .arg(escaped);
}

// ---- CFramedDialog ----------------------------------------------------------------------------

CFramedDialog::CFramedDialog(UINT templateId, QWidget* parent)
    : QDialog(parent), CProfUISDlg(*this, templateId)
{
    setSizeGripEnabled(false);
}

CFramedDialog::~CFramedDialog()
{
    // This runs before QWidget's destructor deletes the children, so kept dialogs are detached
    // instead of deleted.
    ReleaseKeptDialogs(this);
}

int CFramedDialog::DoModal()
{
    return exec();
}

void CFramedDialog::EndDialog(int result)
{
    done(result);
}

void CFramedDialog::OnOK()
{
    done(IDOK);
}

void CFramedDialog::OnCancel()
{
    done(IDCANCEL);
}

void CFramedDialog::setVisible(bool visible)
{
    // The controls are built before the first show, so the dialog never appears empty.
    if (visible)
        InitializeOnce();
    // Owned by the shown window it serves, and centred over it the first time (a dialog the user
    // moved, or one placed by its own code, stays where it is).
    if (visible && !isVisible())
        PlaceOverOwner(*this, parentWidget(), !testAttribute(Qt::WA_Moved));
    QDialog::setVisible(visible);
}

void CFramedDialog::accept()
{
    OnOK();
}

void CFramedDialog::reject()
{
    OnCancel();
}

void CFramedDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    ApplyAnchors(event->size());
}

// ---- CChildDialog -----------------------------------------------------------------------------

CChildDialog::CChildDialog(UINT templateId, QWidget* parent)
    : QWidget(parent), CProfUISDlg(*this, templateId)
{
}

CChildDialog::~CChildDialog()
{
    ReleaseKeptDialogs(this);
}

bool CChildDialog::OnOK()
{
    // The search skips nested hosted dialogs, so their buttons are never clicked. Hidden or
    // disabled buttons do not count, and false lets the key go on.
    QWidget* found = FindOwnControl(this, [](QWidget* widget) {
        auto* button = qobject_cast<QPushButton*>(widget);
        return button && button->isDefault() && button->isEnabled() && !button->isHidden();
    });
    if (!found)
        return false;
    static_cast<QPushButton*>(found)->click();
    return true;
}

bool CChildDialog::OnCancel()
{
    QWidget* found = FindOwnControl(this, [](QWidget* widget) {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        return button && GetDlgCtrlID(button) == IDCANCEL && button->isEnabled() && !button->isHidden();
    });
    if (!found)
        return false;
    static_cast<QAbstractButton*>(found)->click();
    return true;
}

void CChildDialog::setVisible(bool visible)
{
    if (visible)
        InitializeOnce();
    QWidget::setVisible(visible);
}

void CChildDialog::keyPressEvent(QKeyEvent* event)
{
    // With Ctrl or Alt held the key is never a dialog key: it goes on to the hosting window.
    if (!(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        const int key = event->key();
        const bool handled = (key == Qt::Key_Return || key == Qt::Key_Enter) ? OnOK()
                             : key == Qt::Key_Escape                        ? OnCancel()
                                                                            : false;
        // When no button was clicked, QWidget::keyPressEvent ignores the event, so it propagates
        // to the hosting widget.
        if (handled) {
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void CChildDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Anchors are reapplied after the base handler, using the new size.
    ApplyAnchors(event->size());
}

} // namespace ProfuisDialogNs
