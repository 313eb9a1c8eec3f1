// Shared ownership of a widget that also sits in Qt's parent tree.
//
// MakeWidgetPtr hands out a shared pointer whose last release deletes the widget with deleteLater
// (so a widget may be released inside one of its own event handlers) and does nothing when Qt
// has already deleted it with its parent. A holder that must keep a widget beyond its parent's
// life takes it out of the parent (setParent(nullptr)) first.
//
// Threads: the pointer may be copied anywhere; the last release should happen on the GUI thread
// (deleteLater posts to the widget's thread, which is the GUI thread).
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

template <class T>
std::shared_ptr<T> MakeWidgetPtr(T* widget)
{
    return std::shared_ptr<T>(widget, [guard = QPointer<QWidget>(widget)](T*) {
        if (guard)
            guard->deleteLater();
    });
}
