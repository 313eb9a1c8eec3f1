/*
 * Counts nested redraw locks per widget in a map used only on the GUI thread. The first lock on a
 * visible widget switches its updates off. The lock whose end drops the count to zero erases the
 * entry; if that lock switched updates off, it switches them on again and repaints at once.
 */
#include "uikit/redraw_lock.h"

#include "uikit/gui_thread_call.h"

#include "base/logger.h"

#include <QCoreApplication>
#include <QThread>

#include <map>

namespace {

// The lock count of every locked widget. Only the GUI thread uses it.
std::map<const QWidget*, int>& GetRedrawRegistry()
{
    static std::map<const QWidget*, int> registry;
    return registry;
}

} // namespace

CRedrawLock::CRedrawLock(QWidget* widget)
{
    if (!widget || !PLIB_SOFT_ASSERT("CRedrawLock::CRedrawLock", IsGuiThread()))
        return;
    m_Key = widget;
    m_Widget = widget;
    if (++GetRedrawRegistry()[m_Key] == 1 && widget->isVisible()) {
        widget->setUpdatesEnabled(false);
        m_SwitchedOff = true;
    }
}

CRedrawLock::~CRedrawLock()
{
    if (!m_Key)
        return;
    auto& registry = GetRedrawRegistry();
    auto entry = registry.find(m_Key);
    if (entry != registry.end() && --entry->second > 0)
        return;
    if (entry != registry.end())
        registry.erase(entry);
    if (m_SwitchedOff && m_Widget) {
        m_Widget->setUpdatesEnabled(true);
        m_Widget->repaint();
    }
}
