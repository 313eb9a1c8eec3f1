// The QApplication of a UI kit test program (offscreen, see the test macro), made on first use
// and kept until the program ends, and small waits that keep the event loop running.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

namespace kittest {

inline QApplication* EnsureApplication()
{
    static int argc = 1;
    static char name[] = "kit_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return application;
}

// Runs the event loop until `predicate` holds or `ms` have passed; the predicate's last answer.
template <class Predicate>
bool WaitUntil(Predicate predicate, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() >= ms)
            return predicate();
        QTest::qWait(5);
    }
    return true;
}

// Delivers pending events, the deferred deletions included.
inline void Settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace kittest
