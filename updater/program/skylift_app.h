// CSkyliftApp: the updater program's application object and its start-up.
//
// A run has two phases. Started from anywhere but its private copy folder (GetPrivateCopyFolder),
// the program is the launcher: it copies itself, the language module of the current language and
// the installers' key file ("update-key.pem") into that folder, each under a temporary name then
// renamed (so a copy that still runs is never written over), starts the copy with its own
// argument vector unchanged and ends. The copy is the worker: it takes the single-instance lock
// (waiting up to 10 s, else it ends), checks the registered programs and shows the updater window
// (CSkyliftDialog). Running from the copy lets an installer replace the installed updater.
//
// A start that is not silent ends at once when another updater shows its window (it is asked to
// come to the front over the message channel). Every early end exits with code 0.
//
// Threads: GUI thread only.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <vector>

class CSkyliftDialog;

class CSkyliftApp {
public:
    CSkyliftApp();
    ~CSkyliftApp();
    CSkyliftApp(const CSkyliftApp&) = delete;
    CSkyliftApp& operator=(const CSkyliftApp&) = delete;

    // The object of this process; null before it is made or after it is gone.
    static CSkyliftApp* Get();

    // The program title, string resource 128 ("Skylift").
    static plib::TString GetProgramTitle();

    // The whole start-up; returns when the updater's work is over (the window closed) or ends the
    // process early with exit code 0. The QApplication must exist.
    void InitInstance();

    // The framework's message-box hook: AfxMessageBox (uikit/message_box.h), titled with the
    // program title. Any thread.
    int DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId = 0);

private:
    // The launcher phase: copies and starts the worker. Never returns.
    [[noreturn]] void LaunchPrivateCopy(const plib::TString& folder);
};

// True when the process's command line holds "/silent" (case-sensitive), also inside another
// argument.
bool IsSilentRun();

// The folder of the worker's private copy: the runtime folder (base/runtime_folder.h) + "skylift/",
// created 0700 and used only when it is a real folder of the calling user that nobody else may
// use. Empty when it cannot be had.
plib::TString GetPrivateCopyFolder();

// Copies `source` to `target` through a temporary file in the target's folder that is then renamed
// over it, with mode `mode`. False (and nothing changed at `target`) when the source cannot be read
// or the target cannot be written.
bool CopyFileReplacing(const plib::TString& source, const plib::TString& target, unsigned mode);

// Ends the process at once with exit code 0 after flushing the application log.
[[noreturn]] void EndSkyliftProcess();
