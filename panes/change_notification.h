// CChangeNotification: a watch on one local folder (not its sub-folders) that tells whether
// anything in it changed since the last look: a name created, deleted or moved in or out, a file
// written, closed after writing, or its attributes changed. The local file pane asks it once per
// tick of its reload timer and re-lists the folder only when it answers yes.
//
// Built on inotify; the watch is armed at construction and never blocks: IsSignalled looks and
// returns at once. Threads: one thread at a time (the pane's GUI thread). Owner: the pane.
#pragma once

#include "base/tstring.h"

class CChangeNotification {
public:
    // Starts watching `folder`; IsValid tells whether that worked (a missing or unreadable folder,
    // or no inotify instance left, gives an invalid watch that never signals).
    explicit CChangeNotification(const plib::TString& folder);
    ~CChangeNotification();
    CChangeNotification(const CChangeNotification&) = delete;
    CChangeNotification& operator=(const CChangeNotification&) = delete;

    bool IsValid() const { return m_Fd >= 0 && m_Watch >= 0; }
    // True when a change has been recorded since the last call (or since the watch began); the
    // recorded changes are consumed. Never waits.
    bool IsSignalled();

private:
    int m_Fd = -1;
    int m_Watch = -1;
};
