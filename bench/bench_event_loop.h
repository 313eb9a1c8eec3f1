// What the benchmarks of Qt windows share: running the event loop until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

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

// The window's event loop lateness: the longest gap between two ticks of a 10 ms timer beyond the
// period, over the time it lives.
class CLatenessMeter
{
public:
    static constexpr int kTickMs = 10;
    CLatenessMeter()
    {
        m_Timer.setInterval(kTickMs);
        QObject::connect(&m_Timer, &QTimer::timeout, [this] {
            m_Worst = std::max(m_Worst, m_Clock.restart() - kTickMs);
        });
        m_Clock.start();
        m_Timer.start();
    }
    // The worst lateness so far in ms, the gap to now included.
    double Worst() const { return static_cast<double>(std::max(m_Worst, m_Clock.elapsed() - kTickMs)); }

private:
    QTimer m_Timer;
    QElapsedTimer m_Clock;
    qint64 m_Worst = 0;
};

}  // namespace bench
