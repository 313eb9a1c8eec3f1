// Whether a dialog's controls show their whole texts: each visible control's text is measured with
// the control's font (QFontMetrics) and, for buttons, check boxes and radio buttons, with the
// style's margins and indicator, and compared with the control's width; a drop-down list's widest
// item with the style's frame and arrow; a word-wrapped label's wrapped text with its height. A
// group box's title must end inside the box. A text that fits its control must also lie inside
// the windows that hold the control (a page narrower than its label cuts the label).
//
// A dialog test shows one language per process (support/second_run_language.h).
#pragma once

#include "language/translation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QWidget>

#include <string>
#include <vector>

namespace kittest {

// The pixels a control needs to show its whole text in one line; -1 for a control that shows no
// text of its own this way.
inline int NeededTextWidth(const QWidget& control)
{
    QStyle* style = control.style();
    const QFontMetrics metrics(control.font());
    if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
        if (button->text().isEmpty())
            return -1;
        const QSize text = metrics.size(Qt::TextShowMnemonic, button->text());
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        if (qobject_cast<const QCheckBox*>(&control))
            return style->sizeFromContents(QStyle::CT_CheckBox, &option, text, &control).width();
        if (qobject_cast<const QRadioButton*>(&control))
            return style->sizeFromContents(QStyle::CT_RadioButton, &option, text, &control).width();
        // A push button: the text between the button's margin and its frame (the style's own size
        // adds a minimum width that is no part of the text's room).
        return text.width() + style->pixelMetric(QStyle::PM_ButtonMargin, &option, &control) +
               2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &control);
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(&control)) {
        if (combo->isEditable() || combo->count() == 0)
            return -1;
        int widest = 0;
        for (int i = 0; i < combo->count(); ++i)
            widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(i)));
        QStyleOptionComboBox option;
        option.initFrom(combo);
        return style->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(widest, metrics.height()), &control).width();
    }
    if (const auto* label = qobject_cast<const QLabel*>(&control)) {
        if (label->wordWrap() || label->text().isEmpty())
            return -1;
        int widest = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        return widest + 2 * label->frameWidth() + 2 * label->margin();
    }
    return -1;
}

// The text a control shows: a button's or a label's text, a drop-down list's widest item.
inline QString ShownText(const QWidget& control)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(&control))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(&control))
        return label->text();
    if (const auto* combo = qobject_cast<const QComboBox*>(&control)) {
        QString widest;
        const QFontMetrics metrics(combo->font());
        for (int i = 0; i < combo->count(); ++i)
            if (metrics.horizontalAdvance(combo->itemText(i)) > metrics.horizontalAdvance(widest))
                widest = combo->itemText(i);
        return widest;
    }
    return QString();
}

// The pixels, from the control's left edge, that its text takes: a right-aligned label's text
// ends at the control's right edge, a push button's and a centred label's sits in the middle.
inline std::pair<int, int> TextSpan(const QWidget& control, int needed)
{
    Qt::Alignment alignment = Qt::AlignLeft;
    if (const auto* label = qobject_cast<const QLabel*>(&control))
        alignment = label->alignment();
    else if (qobject_cast<const QPushButton*>(&control))
        alignment = Qt::AlignHCenter;
    if (alignment & Qt::AlignRight)
        return {control.width() - needed, control.width()};
    if (alignment & Qt::AlignHCenter)
        return {(control.width() - needed) / 2, (control.width() + needed) / 2};
    return {0, needed};
}

// The part of `control` (in its own coordinates) that the windows holding it, up to `dialog`, leave
// visible.
inline QRect VisiblePart(const QWidget& control, const QWidget& dialog)
{
    QRect visible = control.rect();
    QPoint offset(0, 0);
    for (const QWidget* holder = &control; holder != &dialog && holder->parentWidget(); holder = holder->parentWidget()) {
        offset += holder->pos();
        visible &= holder->parentWidget()->rect().translated(-offset);
    }
    return visible;
}

// The texts of `dialog`'s visible controls that do not fit, one line each ("QCheckBox 'text' needs
// 210 px, has 188"); empty when every text fits. `inItsWindow` false leaves out whether the texts
// lie inside `dialog` itself: for a page measured outside the window that gives it its size.
inline std::vector<std::string> ClippedTexts(const QWidget& dialog, bool inItsWindow = true)
{
    std::vector<std::string> clipped;
    const auto report = [&](const QWidget& control, const QString& text, const char* what, int needed, int has) {
        clipped.push_back(std::string(control.metaObject()->className()) + " '" + text.toStdString() + "' needs " +
                          std::to_string(needed) + " px " + what + ", has " + std::to_string(has));
    };
    for (const QWidget* control : dialog.findChildren<QWidget*>()) {
        if (!control->isVisibleTo(&dialog))
            continue;
        const int needed = NeededTextWidth(*control);
        if (needed > control->width()) {
            report(*control, ShownText(*control), "wide", needed, control->width());
        } else if (needed >= 0 && inItsWindow) {
            const auto [left, right] = TextSpan(*control, needed);
            const QRect visible = VisiblePart(*control, dialog);
            if (visible.left() > left || visible.right() + 1 < right)
                report(*control, ShownText(*control), "inside its window", needed,
                       std::max(0, std::min(right, visible.right() + 1) - std::max(left, visible.left())));
        }
        if (const auto* label = qobject_cast<const QLabel*>(control); label && label->wordWrap() && !label->text().isEmpty()) {
            const int room = label->contentsRect().width();
            const int height = QFontMetrics(label->font())
                                   .boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, label->text())
                                   .height();
            if (height > label->contentsRect().height())
                report(*label, label->text(), "high", height, label->contentsRect().height());
        }
        if (const auto* group = qobject_cast<const QGroupBox*>(control); group && !group->title().isEmpty()) {
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            option.textAlignment = group->alignment();
            const QRect title = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
            const int needed = title.left() + QFontMetrics(group->font()).size(Qt::TextShowMnemonic, group->title()).width();
            if (needed > group->width())
                report(*group, group->title(), "wide", needed, group->width());
        }
    }
    // A button that grew must not run into its neighbours.
    const QList<QPushButton*> buttons = dialog.findChildren<QPushButton*>();
    for (const QPushButton* button : buttons) {
        if (!button->isVisibleTo(&dialog))
            continue;
        for (const QWidget* other : button->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other != button && other->isVisibleTo(&dialog) && NeededTextWidth(*other) >= 0 &&
                other->geometry().intersects(button->geometry()))
                clipped.push_back("QPushButton '" + button->text().toStdString() + "' overlaps " +
                                  other->metaObject()->className() + " '" + ShownText(*other).toStdString() + "'");
        }
    }
    return clipped;
}

// Fails the calling test once for each text of `dialog` that does not fit, naming the current
// language and the dialog.
inline void ExpectTextsFit(const char* name, const QWidget& dialog, bool inItsWindow = true)
{
    for (const std::string& clipped : ClippedTexts(dialog, inItsWindow))
        ADD_FAILURE() << GetCurrentLanguage().ToUtf8() << ", " << name << ": " << clipped;
}

} // namespace kittest
