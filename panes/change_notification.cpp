/*
 * Wraps one inotify instance holding a single watch on one folder. The constructor opens the
 * instance non-blocking and adds the watch. IsSignalled drains every queued event and reports
 * whether any were there. The destructor closes the descriptor, which drops the watch with it.
 */
#include "panes/change_notification.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

CChangeNotification::CChangeNotification(const plib::TString& folder)
{
    m_Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_Fd < 0)
        return;
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                               IN_CLOSE_WRITE | IN_ONLYDIR;
    m_Watch = inotify_add_watch(m_Fd, folder.ToAnsi().c_str(), kMask);
}

CChangeNotification::~CChangeNotification()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

bool CChangeNotification::IsSignalled()
{
    if (!IsValid())
        return false;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The event records are thrown away; only whether any arrived matters.
        const ssize_t got = read(m_Fd, buffer, sizeof buffer);
        if (got > 0) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;   // EAGAIN: nothing more recorded
    }
    return changed;
}
