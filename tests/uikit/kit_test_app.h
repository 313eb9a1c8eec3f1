// The QApplication of a UI kit test program (offscreen, see the test macro), made on first use
// and kept until the program ends, small waits that keep the event loop running, and the balloon
// tips on the screen.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <utility>

namespace kittest {

inline QApplication* EnsureApplication()
{
    static int argc = 1;
    static char name[] = "kit_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return application;
}

// Runs the event loop until `predicate` holds or `timeout` has passed; the predicate's last answer.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() >= timeout.count())
            return predicate();
        QTest::qWait(5);
    }
    return true;
}

// The same with the time-out in milliseconds.
template <class Predicate>
bool WaitUntil(Predicate predicate, int ms)
{
    return WaitUntil(std::move(predicate), std::chrono::milliseconds(ms));
}

// Delivers pending events, the deferred deletions included.
inline void Settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The texts (those not empty) of the balloon tips shown now: all of them, or with `owner` only
// those over its window (a balloon is a tool-tip window that belongs to its control's window).
inline QStringList BalloonTexts(const QWidget* owner = nullptr)
{
    const QWidget* ownerWindow = owner ? owner->window() : nullptr;
    QStringList texts;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || (top->windowFlags() & Qt::WindowType_Mask) != Qt::ToolTip)
            continue;
        const QWidget* above = top->parentWidget();
        while (ownerWindow && above && above != ownerWindow)
            above = above->parentWidget();
        if (ownerWindow && !above)
            continue;
        for (QLabel* label : top->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << label->text();
    }
    return texts;
}

inline QStringList BalloonTexts(const QWidget& owner)
{
    return BalloonTexts(&owner);
}

} // namespace kittest
