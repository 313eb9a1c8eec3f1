// Whether a dialog's controls show their whole texts: each visible control's text is measured with
// the control's font (QFontMetrics) and, for buttons, check boxes and radio buttons, with the
// style's margins and indicator, and compared with the control's width; a word-wrapped label's
// wrapped text with its height. A group box's title must end inside the box.
//
// A dialog test shows one language per process (support/second_run_language.h).
#pragma once

#include "language/translation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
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

// The texts of `dialog`'s visible controls that do not fit, one line each ("QCheckBox 'text' needs
// 210 px, has 188"); empty when every text fits.
inline std::vector<std::string> ClippedTexts(const QWidget& dialog)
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
            const auto* button = qobject_cast<const QAbstractButton*>(control);
            report(*control, button ? button->text() : qobject_cast<const QLabel*>(control)->text(), "wide", needed,
                   control->width());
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
                                  other->metaObject()->className() + " '" +
                                  (qobject_cast<const QAbstractButton*>(other) ? qobject_cast<const QAbstractButton*>(other)->text()
                                                                                : qobject_cast<const QLabel*>(other)->text())
                                      .toStdString() +
                                  "'");
        }
    }
    return clipped;
}

// Fails the calling test once for each text of `dialog` that does not fit, naming the current
// language and the dialog.
inline void ExpectTextsFit(const char* name, const QWidget& dialog)
{
    for (const std::string& clipped : ClippedTexts(dialog))
        ADD_FAILURE() << GetCurrentLanguage().ToUtf8() << ", " << name << ": " << clipped;
}

} // namespace kittest
