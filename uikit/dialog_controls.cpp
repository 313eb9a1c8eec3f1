/*
 * Builds dialog controls from rows that give a kind, a caption, style flags, an id and a rectangle
 * in dialog units, and widens a label column when captions do not fit it. MakeControl maps each
 * row's rectangle to pixels through the dialog, creates the widget of that kind as a direct child
 * of the dialog's widget, applies the flags and tags it with the row's id. FitLabelColumn runs
 * after the controls exist and recognises labels and fields by their exact pixel position, so it
 * only sees controls still at the place they were built.
 */
#include "uikit/dialog_controls.h"

#include "uikit/qt_string.h"
#include "language/translation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace DialogKit {

namespace {

QString Caption(const CControlRow& row)
{
    // A row with no text gets an empty caption.
    if (!row.Text)
        return QString();
    // kVerbatim shows the text as written; otherwise it goes through translation first.
    return ToQString((row.Style & kVerbatim) ? plib::TString(row.Text) : Tr(row.Text));
}

// A button whose caption needs more room than its place grows evenly to both sides, so that it
// keeps its centre; the room is the caption's width with the style's margin and frame.
void GrowToCaption(const QPushButton& button, QRect& place)
{
    // The option is filled from the button so the style reports its metrics for this button's
    // state and text.
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    const QStyle* style = button.style();
    const int needed = QFontMetrics(button.font()).size(Qt::TextShowMnemonic, button.text()).width() +
                       style->pixelMetric(QStyle::PM_ButtonMargin, &option, &button) +
                       2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &button);
    // Needing 90 pixels in a 75-pixel place: missing 15, the left edge moves 7 left and the right
    // edge 8 right, so the width becomes 90 and the centre stays within a pixel.
    const int missing = needed - place.width();
    if (missing > 0)
        place.adjust(-missing / 2, 0, missing - missing / 2, 0);
}

QWidget* MakeControl(ProfuisDialogNs::CProfUISDlg& dialog, const CControlRow& row)
{
    QWidget* parent = dialog.GetWidget();
    // The row's rectangle is in dialog units; from here on, place is in pixels.
    QRect place = dialog.MapDialogRect(row.Units);
    QWidget* control = nullptr;
    switch (row.Kind) {
    case EKind::Label: {
        auto* label = new QLabel(Caption(row), parent);
        label->setTextFormat(Qt::PlainText);
        if (row.Style & kRightAligned)
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // kTopAligned is applied after kRightAligned, so a label with both flags ends up left- and
        // top-aligned.
        if (row.Style & kTopAligned)
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap((row.Style & kWordWrap) != 0);
        control = label;
        break;
    }
    case EKind::Edit: {
        auto* edit = new QLineEdit(parent);
        if (row.Style & kPassword)
            edit->setEchoMode(QLineEdit::Password);
        // The pattern accepts any run of digits, including none, so the field may be left empty.
        if (row.Style & kDigitsOnly)
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        control = edit;
        break;
    }
    case EKind::CheckBox:
        control = new QCheckBox(Caption(row), parent);
        break;
    case EKind::Radio:
        control = new QRadioButton(Caption(row), parent);
        break;
    case EKind::Group:
        control = new QGroupBox(Caption(row), parent);
        break;
    case EKind::Button: {
        auto* button = new QPushButton(Caption(row), parent);
        // Without auto-default, the button does not become the Enter button when it takes focus.
        if (row.Style & kNoAutoDefault)
            button->setAutoDefault(false);
        if (row.Style & kDefaultButton)
            button->setDefault(true);
        // The caption is set before this, so its text and font decide how far the button grows.
        GrowToCaption(*button, place);
        control = button;
        break;
    }
    case EKind::ComboBox: {
        auto* combo = new QComboBox(parent);
        combo->setEditable((row.Style & kEditable) != 0);
        // With NoInsert, text typed into the box is not added to its list when Enter is pressed.
        if (row.Style & kEditable)
            combo->setInsertPolicy(QComboBox::NoInsert);
        if (row.Style & kOpenListHeight)
            place.setHeight(std::max(combo->sizeHint().height(), dialog.MapDialogRect(QRect(0, 0, 1, 14)).height()));
        control = combo;
        break;
    }
    case EKind::Line: {
        auto* line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        // At least 2 pixels high, so the sunken line can be drawn.
        place.setHeight(std::max(place.height(), 2));
        control = line;
        break;
    }
    case EKind::TextBox: {
        auto* box = new QPlainTextEdit(parent);
        box->setReadOnly((row.Style & kReadOnly) != 0);
        if (row.Style & kNoWrap)
            box->setLineWrapMode(QPlainTextEdit::NoWrap);
        control = box;
        break;
    }
    case EKind::Progress:
        control = new QProgressBar(parent);
        break;
    }
    // place may have been widened or heightened above by the kind's rules.
    control->setGeometry(place);
    // Id 0 leaves the control untagged.
    if (row.Id != 0)
        ProfuisDialogNs::SetDlgCtrlID(control, row.Id);
    // Qt does not show children created after their parent is already visible, so each control is
    // shown explicitly.
    control->show();
    return control;
}

// The pixels a label needs for its caption on one line.
int NeededLabelWidth(const QLabel& label)
{
    int widest = 0;
    const QFontMetrics metrics(label.font());
    // Each line of the caption is measured separately, and the widest one counts.
    for (const QString& line : label.text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // The frame and the margin count on both sides.
    return widest + 2 * label.frameWidth() + 2 * label.margin();
}

} // namespace

void FitLabelColumn(ProfuisDialogNs::CProfUISDlg& dialog, int labelLeft, int labelWidth, int fieldLeft)
{
    // Only the column's x and width matter here; the height of 1 dialog unit is arbitrary.
    const QRect labelColumn = dialog.MapDialogRect(QRect(labelLeft, 0, labelWidth, 1));
    const int fieldX = dialog.MapDialogRect(QRect(fieldLeft, 0, 1, 1)).x();
    const QList<QWidget*> children = dialog.GetWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    std::vector<QLabel*> labels;
    std::vector<QWidget*> fields;
    int excess = 0;
    int columnRight = 0;
    for (QWidget* child : children) {
        auto* label = qobject_cast<QLabel*>(child);
        // A label counts only when it sits exactly at the column's pixel x and width; anything
        // else at the field x counts as a field.
        if (label && label->x() == labelColumn.x() && label->width() == labelColumn.width()) {
            labels.push_back(label);
            // excess is the largest shortfall among all the labels, so every label grows by the
            // same amount.
            excess = std::max(excess, NeededLabelWidth(*label) - label->width());
        } else if (child->x() == fieldX) {
            fields.push_back(child);
            // columnRight is the right edge of the widest field, the limit a field may grow to.
            columnRight = std::max(columnRight, child->geometry().right());
        }
    }
    // When every label fits, nothing moves.
    if (excess <= 0)
        return;
    for (QLabel* label : labels)
        label->resize(label->width() + excess, label->height());
    for (QWidget* field : fields) {
        const QRect place = field->geometry();
        bool neighbour = false;
        for (const QWidget* other : children)
            neighbour = neighbour || (other != field && other->x() > place.right() && other->geometry().top() <= place.bottom() &&
                                      other->geometry().bottom() >= place.top());
        // A field with another control to its right on overlapping rows keeps its right edge and
        // so narrows by excess. Otherwise its right edge moves by excess but not past columnRight:
        // with excess 20, a field ending at 200 ends at 220, and one ending at 300 with
        // columnRight 300 stays at 300.
        const int right = neighbour ? place.right() : std::min(place.right() + excess, columnRight);
        // The left edge always moves right by excess, clearing the widened labels.
        field->setGeometry(QRect(QPoint(place.x() + excess, place.y()), QPoint(right, place.bottom())));
    }
}

std::vector<QWidget*> BuildDialogControls(ProfuisDialogNs::CProfUISDlg& dialog, std::initializer_list<CControlRow> rows)
{
    std::vector<QWidget*> controls;
    controls.reserve(rows.size());
    for (const CControlRow& row : rows)
        controls.push_back(MakeControl(dialog, row));
    return controls;
}

} // namespace DialogKit
