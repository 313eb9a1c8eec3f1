/*
 * Helpers shared by the options pages: an up-down arrow pair that steps a number in a buddy
 * QLineEdit within a range, a reader that parses a line edit into a number clamped to the int
 * range, placement of controls in dialog units, and folder-path completion for line edits.
 */
#include "options/options_controls.h"

#include <QCompleter>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

CUpDownCtrl::CUpDownCtrl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_Up = new QToolButton(this);
    m_Down = new QToolButton(this);
    for (QToolButton* button : {m_Up, m_Down}) {
        // Auto-repeat makes a held button click again and again, each click one step.
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(button);
    }
    m_Up->setArrowType(Qt::UpArrow);
    m_Down->setArrowType(Qt::DownArrow);
    connect(m_Up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_Down, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CUpDownCtrl::SetRange(int lower, int upper)
{
    // Bounds given the wrong way round are swapped: SetRange(20, 1) equals SetRange(1, 20).
    m_Lower = std::min(lower, upper);
    m_Upper = std::max(lower, upper);
}

void CUpDownCtrl::Step(int direction)
{
    if (!m_Buddy)
        return;
    // Unreadable text counts as the lower bound. With range 1..20: an empty box plus Up gives 2,
    // and "50" clamps to 20, so Up leaves 20.
    long long value = std::clamp<long long>(ReadEditNumber(m_Buddy, m_Lower), m_Lower, m_Upper);
    value = std::clamp<long long>(value + direction, m_Lower, m_Upper);
    m_Buddy->setText(QString::number(value));
}

long long ReadEditNumber(const QLineEdit* edit, long long fallback)
{
    if (!edit)
        return fallback;
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (ok)
        return std::clamp<long long>(value, INT_MIN, INT_MAX);
    // Digits beyond what 64 bits hold are still a number: a very large one.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (digits.match(text).hasMatch())
        return text.startsWith(QLatin1Char('-')) ? INT_MIN : INT_MAX;
    return fallback;
}

namespace {

template <class Control>
Control* Place(ProfuisDialogNs::CChildDialog* dialog, Control* control, const QRect& dialogUnits, int id)
{
    control->setGeometry(dialog->MapDialogRect(dialogUnits));
    // An id of 0 leaves the control without an id.
    if (id != 0)
        ProfuisDialogNs::SetDlgCtrlID(control, id);
    control->show();
    return control;
}

} // namespace

CUpDownCtrl* MakeOptionsUpDown(ProfuisDialogNs::CChildDialog* dialog, const QRect& dialogUnits, int id,
                               QLineEdit* buddy, int lower, int upper)
{
    auto* upDown = Place(dialog, new CUpDownCtrl(dialog), dialogUnits, id);
    upDown->SetBuddy(buddy);
    upDown->SetRange(lower, upper);
    return upDown;
}

void ResizeToTemplate(ProfuisDialogNs::CChildDialog* dialog, int widthUnits, int heightUnits)
{
    dialog->resize(dialog->MapDialogRect(QRect(0, 0, widthUnits, heightUnits)).size());
}

void EnablePathCompletion(QLineEdit* edit)
{
    auto* model = new QFileSystemModel(edit);
    // The model and the completer are children of the edit and are deleted with it.
    model->setRootPath(QString());
    auto* completer = new QCompleter(model, edit);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    edit->setCompleter(completer);
}
