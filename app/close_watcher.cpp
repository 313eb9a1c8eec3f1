/*
 * Runs the marker check for the watcher thread, which calls it about once a second until its stop
 * event is set. The paths and timing state belong to that thread alone. The close target is set
 * from other threads, so it sits behind a mutex and is copied out before it is called. A found
 * ".close" calls the target only once until the file disappears, while ".terminate" ends the
 * process on the spot.
 */
#include "app/close_watcher.h"

#include "base/file_utils.h"

#include <mutex>

#include <unistd.h>

namespace CorvaneMisc {

namespace {

constexpr DWORD kCheckIntervalMilliseconds = 5000;
constexpr DWORD kWakeMilliseconds = 1000;

std::mutex g_TargetLock;
std::function<void()> g_CloseTarget;

// The check's state; only the watcher thread touches it.
plib::TString g_ClosePath;
plib::TString g_TerminatePath;
DWORD g_LastCheck = 0;
bool g_CloseRequested = false;

} // namespace

plib::TString GetCloseMarkerPath()
{
    return plib::GetModulePath() + L".close";
}

plib::TString GetTerminateMarkerPath()
{
    return plib::GetModulePath() + L".terminate";
}

void SetCloseMarkerTarget(std::function<void()> target)
{
    std::lock_guard lock(g_TargetLock);
    g_CloseTarget = std::move(target);
}

void CheckCloseMarkerFiles()
{
    if (g_ClosePath.IsEmpty()) {
        g_ClosePath = GetCloseMarkerPath();
        g_TerminatePath = GetTerminateMarkerPath();
    }
    // A zero g_LastCheck means no check has run yet. Later checks rely on unsigned DWORD
    // subtraction, which keeps the 5000 ms interval right when the tick counter wraps.
    if (g_LastCheck == 0) {
        // Markers left from before this start are removed unread.
        ::unlink(g_ClosePath.ToUtf8().c_str());
        ::unlink(g_TerminatePath.ToUtf8().c_str());
    } else if (GetTickCount() - g_LastCheck < kCheckIntervalMilliseconds) {
        return;
    }
    g_LastCheck = GetTickCount();
    // A tick count of exactly 0 is stored as 1, so the stale-marker removal above happens only on
    // the first check.
    if (g_LastCheck == 0)
        g_LastCheck = 1;

    if (plib::PathExists(g_ClosePath)) {
        if (!g_CloseRequested) {
            // The target is copied under the lock and called outside it, so a thread that sets or
            // clears the target meanwhile never waits on the call.
            std::function<void()> target;
            {
                std::lock_guard lock(g_TargetLock);
                target = g_CloseTarget;
            }
            if (target) {
                ::unlink(g_ClosePath.ToUtf8().c_str());
                g_CloseRequested = true;
                target();
            }
        }
    } else {
        // Once the marker is gone, a newly created one asks for a close again.
        g_CloseRequested = false;
    }
    if (plib::PathExists(g_TerminatePath))
        ::_exit(0);
}

CheckCloseByFileSystemTread::CheckCloseByFileSystemTread()
{
    Start();
}

CheckCloseByFileSystemTread::~CheckCloseByFileSystemTread()
{
    Stop(60000);
}

DWORD CheckCloseByFileSystemTread::Run()
{
    // The do-while runs the first check before any wait, so stale markers go as soon as the thread
    // starts.
    const plib::CEvent stop = GetStopEvent();
    do
        CheckCloseMarkerFiles();
    while (!stop.Wait(kWakeMilliseconds));
    return 0;
}

} // namespace CorvaneMisc
