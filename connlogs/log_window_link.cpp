/*
 * Holds one process-wide weak link to the log window under a mutex. GetLogWindow gives an empty
 * pointer before any window is set or once it is gone.
 */
#include "connlogs/log_window_link.h"

#include <mutex>

namespace {

std::mutex& LinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::weak_ptr<ILogWindow>& Link()
{
    static std::weak_ptr<ILogWindow> link;
    return link;
}

} // namespace

void SetLogWindow(std::weak_ptr<ILogWindow> window)
{
    std::lock_guard<std::mutex> lock(LinkMutex());
    Link() = std::move(window);
}

std::shared_ptr<ILogWindow> GetLogWindow()
{
    std::lock_guard<std::mutex> lock(LinkMutex());
    return Link().lock();
}
