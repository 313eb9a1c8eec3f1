// CorvaneMisc::CheckCloseByFileSystemTread: lets another process ask the client to close, or to
// end at once, without the message channel: it creates an empty file beside the client's program
// named after the program's full path with ".close" or ".terminate" appended
// ("/opt/corvane/CorvaneClient.close").
//
// The watcher thread runs from the first lines of main() until its owner is destroyed. Its first
// check deletes markers left from before the start (unread); after that a check does work when
// 5000 ms have passed since the previous one, waking every 1000 ms, so a marker is acted on within
// about 6 s:
//   ".close"      once a close target is set (the main window is complete): the marker is deleted
//                 and the target is called once (it asks the GUI thread for one ordinary close of
//                 the main window). While the marker stays (it could not be deleted) no second
//                 close is asked; a marker found before there is a target stays for a later check.
//   ".terminate"  the process ends at once with exit code 0 (_exit: no destructor runs under the
//                 live threads); the marker is left for the next start to delete.
#pragma once

#include "base/thread.h"
#include "base/tstring.h"

#include <functional>

namespace CorvaneMisc {

class CheckCloseByFileSystemTread : public plib::CThread {
public:
    // Starts the thread; returns once it runs.
    CheckCloseByFileSystemTread();
    // Stops the thread (waiting up to 60000 ms).
    ~CheckCloseByFileSystemTread() override;
    CheckCloseByFileSystemTread(const CheckCloseByFileSystemTread&) = delete;
    CheckCloseByFileSystemTread& operator=(const CheckCloseByFileSystemTread&) = delete;

protected:
    DWORD Run() override;
};

// What a ".close" marker does: called on the watcher thread, it must only hand the request on (post
// it to the GUI thread). Empty (the default) while there is no main window. Any thread.
void SetCloseMarkerTarget(std::function<void()> target);

// One check (see above). Only the watcher thread calls it.
void CheckCloseMarkerFiles();

// The marker paths of the running program: its full path + ".close" / ".terminate".
plib::TString GetCloseMarkerPath();
plib::TString GetTerminateMarkerPath();

} // namespace CorvaneMisc
