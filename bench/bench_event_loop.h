// What the benchmarks of Qt windows share: running the event loop until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace bench {

// Runs the event loop until `done` holds or `ms` pass; false on the time-out.
template <class Predicate>
bool RunUntil(Predicate done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace bench
