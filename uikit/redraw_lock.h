// CRedrawLock: a scope object that switches a widget's painting off while a batch of changes is
// made and repaints it once at the end. Locks are counted per widget: only the outermost lock of
// a widget that is visible when it is taken switches updates off, and only its end switches them
// on again and repaints the widget at once. A widget that was hidden when its first lock was taken
// is left alone (not switched, not repainted). Nested locks on one widget end in the reverse order
// of their creation; locks on different widgets are independent.
//
// Threads: GUI thread only, like the widgets it locks. A lock taken on another thread logs an
// assertion line at level 5 and does nothing else. The widget may be destroyed while locked; the
// lock's end then only drops its count.
#pragma once

#include <QPointer>
#include <QWidget>

class CRedrawLock {
public:
    explicit CRedrawLock(QWidget* widget);
    ~CRedrawLock();
    CRedrawLock(const CRedrawLock&) = delete;
    CRedrawLock& operator=(const CRedrawLock&) = delete;

private:
    const QWidget* m_Key = nullptr;      // the widget's entry in the count registry
    QPointer<QWidget> m_Widget;
    bool m_SwitchedOff = false;          // this lock switched the widget's updates off
};
