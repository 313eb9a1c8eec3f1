// The busy cursor (see busy_cursor.h).
#include "uikit/busy_cursor.h"

#include "base/sync.h"

#include <QCursor>
#include <QGuiApplication>

void BeginBusyCursor()
{
    std::atomic<int>* count = plib::GetBusyCursorCount();
    // fetch_add returns the old value, so only the call that raises the count from 0 sets the
    // override cursor.
    if (count->fetch_add(1) == 0)
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

void EndBusyCursor()
{
    std::atomic<int>* count = plib::GetBusyCursorCount();
    int current = count->load();
    // The count is lowered only while it is positive. Afterwards current holds the value before
    // the decrement, so 1 means this call reached 0; at 0 nothing changes and nothing is restored.
    while (current > 0 && !count->compare_exchange_weak(current, current - 1)) {
    }
    if (current == 1)
        QGuiApplication::restoreOverrideCursor();
}
