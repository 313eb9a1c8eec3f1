/*
 * Implements the balloon tip as a frameless tool-tip window owned by the control's top-level
 * window, plus small helpers for a widget's text and for bitmap resources. ShowBalloonTip closes
 * the balloon recorded in a function-local QPointer, brings the control forward and focuses it,
 * builds a CBalloonTip, places it below the control and records it as current. The balloon closes
 * itself through event filters on the control and on the whole application, or when its timer
 * fires; since closing deletes it, the recorded pointer becomes null on its own.
 */
#include "uikit/ui_helpers.h"

#include "uikit/kit_resources.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "uikit/window_placement.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Text wider than this in one line wraps, with the label fixed to exactly this width.
constexpr int kMaxBalloonTextWidth = 900;
constexpr int kBalloonLifetimeMs = 10000;

// The balloon window: icon, title and text as plain-text labels. It watches its control and the
// application's mouse presses, and closes itself (and deletes itself) when one of them ends it.
class CBalloonTip : public QFrame {
public:
    CBalloonTip(QWidget* control, const QString& title, const QString& text, QStyle::StandardPixmap icon,
                bool hasIcon)
        : QFrame(control->window(), Qt::ToolTip | Qt::FramelessWindowHint), m_Control(control)
    {
        // Deleting on close is what lets GetCurrentBalloon's QPointer fall back to null.
        setAttribute(Qt::WA_DeleteOnClose);
        setFrameShape(QFrame::Box);
        setBackgroundRole(QPalette::ToolTipBase);
        setForegroundRole(QPalette::ToolTipText);
        setAutoFillBackground(true);

        auto* row = new QHBoxLayout(this);
        if (hasIcon) {
            auto* iconLabel = new QLabel(this);
            const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
            iconLabel->setPixmap(style()->standardIcon(icon).pixmap(size, size));
            iconLabel->setAlignment(Qt::AlignTop);
            row->addWidget(iconLabel);
        }
        auto* column = new QVBoxLayout;
        row->addLayout(column);
        if (!title.isEmpty()) {
            auto* titleLabel = MakeLabel(title);
            QFont bold = titleLabel->font();
            bold.setBold(true);
            titleLabel->setFont(bold);
            column->addWidget(titleLabel);
        }
        m_Text = MakeLabel(text);
        column->addWidget(m_Text);

        // The application-wide filter sees every mouse press in the program, including presses on
        // the balloon itself.
        control->installEventFilter(this);
        qApp->installEventFilter(this);
        // The timer is tied to the balloon, so it cannot fire after the balloon has been deleted.
        QTimer::singleShot(kBalloonLifetimeMs, this, &QWidget::close);
    }

    QLabel* GetTextLabel() const { return m_Text; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        const bool fromControl = watched == m_Control;
        // Keys, focus loss and hiding count only from the control; a mouse press counts from any
        // object. Returning false lets the event reach its target as usual.
        if ((fromControl && (type == QEvent::KeyPress || type == QEvent::FocusOut || type == QEvent::Hide)) ||
            type == QEvent::MouseButtonPress)
            close();
        return false;
    }

private:
    QLabel* MakeLabel(const QString& text)
    {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        if (label->fontMetrics().horizontalAdvance(text) > kMaxBalloonTextWidth) {
            label->setWordWrap(true);
            label->setFixedWidth(kMaxBalloonTextWidth);
        }
        return label;
    }

    QPointer<QWidget> m_Control;
    QLabel* m_Text = nullptr;
};

QPointer<CBalloonTip>& GetCurrentBalloon()
{
    // Created on first use; it holds null again once the balloon is deleted.
    static QPointer<CBalloonTip> balloon;
    return balloon;
}

} // namespace

void ShowBalloonTip(const plib::TString& text, const plib::TString& title, QWidget* control, UINT icon,
                    bool /*allowFallback*/)
{
    if (!control)
        return;
    // An empty text becomes one blank so the text label still takes up a line.
    const QString shownText = text.IsEmpty() ? QStringLiteral(" ") : ToQString(text);
    // For other icon values the pixmap falls back to information but goes unused, since no icon
    // label is made.
    const bool hasIcon = icon == MB_ICONERROR || icon == MB_ICONWARNING || icon == MB_ICONINFORMATION;
    const QStyle::StandardPixmap pixmap = icon == MB_ICONERROR     ? QStyle::SP_MessageBoxCritical
                                          : icon == MB_ICONWARNING ? QStyle::SP_MessageBoxWarning
                                                                   : QStyle::SP_MessageBoxInformation;
    if (CBalloonTip* previous = GetCurrentBalloon())
        previous->close();
    // The balloon points at the control: a bar tab behind another comes to the front first.
    BringControlToFront(*control);
    control->setFocus(Qt::OtherFocusReason);
    auto* balloon = new CBalloonTip(control, ToQString(title), shownText, pixmap, hasIcon);
    // adjustSize fixes the balloon's size before the placement below reads it.
    balloon->adjustSize();
    // Below the control, moved left (or above the control) where it would leave the screen.
    const QPoint below = control->mapToGlobal(QPoint(control->width() / 8, control->height()));
    QRect place(below, balloon->size());
    const QRect kept = KeepOnScreen(place, below);
    // If keeping the rectangle on screen moved it up, it does not fit below the control, so it is
    // placed to end one pixel above the control's top and then kept on screen again.
    if (kept.top() < place.top())
        place.moveBottom(control->mapToGlobal(QPoint(0, 0)).y() - 1);
    balloon->move(KeepOnScreen(place, below).topLeft());
    balloon->show();
    GetCurrentBalloon() = balloon;
}

void ShowInfoBalloonTip(QWidget* control, const plib::TString& text, bool allowFallback)
{
    ShowBalloonTip(text, plib::TString(), control, MB_ICONINFORMATION, allowFallback);
}

plib::TString GetWindowString(const QWidget* widget)
{
    if (!widget)
        return plib::TString();
    QString text;
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        text = edit->text();
    else if (auto* combo = qobject_cast<const QComboBox*>(widget))
        text = combo->currentText();
    else if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    else if (auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        text = plain->toPlainText();
    else if (auto* rich = qobject_cast<const QTextEdit*>(widget))
        text = rich->toPlainText();
    else
        text = widget->windowTitle();
    // The text is cut to at most 4095 characters.
    return FromQString(text).Substr(0, 4095);
}

QImage MakeBlackTransparent(const QImage& image)
{
    QImage result = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < result.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            // The mask ignores alpha, so any pixel whose RGB is zero becomes fully transparent
            // whatever its alpha was; every other pixel keeps its value.
            if ((line[x] & 0x00FFFFFFu) == 0)
                line[x] = 0;
        }
    }
    return result;
}

QImage LoadBitmapResource(UINT bitmapId)
{
    const QImage image(GetBitmapResourcePath(bitmapId));
    return image.isNull() ? QImage() : MakeBlackTransparent(image);
}

QIcon LoadBitmapAsIcon(UINT bitmapId)
{
    const QImage image = LoadBitmapResource(bitmapId);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

QWidget* SkinWindowScrollBars(QWidget* control)
{
    // Hands back the same widget unchanged, so callers keep working on the control itself.
    return control;
}
