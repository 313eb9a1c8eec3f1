#include "uikit/dialog_controls.h"

#include "uikit/qt_string.h"
#include "language/translation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace DialogKit {

namespace {

QString Caption(const CControlRow& row)
{
    if (!row.Text)
        return QString();
    return ToQString((row.Style & kVerbatim) ? plib::TString(row.Text) : Tr(row.Text));
}

QWidget* MakeControl(ProfuisDialogNs::CProfUISDlg& dialog, const CControlRow& row)
{
    QWidget* parent = dialog.GetWidget();
    QRect place = dialog.MapDialogRect(row.Units);
    QWidget* control = nullptr;
    switch (row.Kind) {
    case EKind::Label: {
        auto* label = new QLabel(Caption(row), parent);
        label->setTextFormat(Qt::PlainText);
        if (row.Style & kRightAligned)
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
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
        if (row.Style & kNoAutoDefault)
            button->setAutoDefault(false);
        if (row.Style & kDefaultButton)
            button->setDefault(true);
        control = button;
        break;
    }
    case EKind::ComboBox: {
        auto* combo = new QComboBox(parent);
        combo->setEditable((row.Style & kEditable) != 0);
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
    control->setGeometry(place);
    if (row.Id != 0)
        ProfuisDialogNs::SetDlgCtrlID(control, row.Id);
    control->show();
    return control;
}

} // namespace

std::vector<QWidget*> BuildDialogControls(ProfuisDialogNs::CProfUISDlg& dialog, std::initializer_list<CControlRow> rows)
{
    std::vector<QWidget*> controls;
    controls.reserve(rows.size());
    for (const CControlRow& row : rows)
        controls.push_back(MakeControl(dialog, row));
    return controls;
}

} // namespace DialogKit
