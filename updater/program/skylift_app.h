// CSkyliftApp: the updater program's application object and its start-up.
//
// A run has two phases. Started from anywhere but a private copy folder (IsRunningPrivateCopy),
// the program is the launcher: it copies itself, the language module of the current language and
// the installers' key file ("update-key.pem") into the private copy folder of its installation
// (GetPrivateCopyFolder: one per installation folder, so no other installation's updater writes
// there), each under a temporary name then renamed (so a copy that still runs is never written
// over), and the copy takes the launcher's place (exec) with the launcher's argument vector
// unchanged: the process's exit code is the copy's. The copy is the worker: it reads the key once
// (CUpdateKey) and keeps it, takes the single-instance lock (waiting up to 10 s, else it ends),
// removes what killed runs left in its temporary folder (RemoveUpdaterLeftovers), checks the
// registered programs and shows the updater window (CSkyliftDialog). Running from the copy lets
// an installer replace the installed updater. Where the copy cannot be had or cannot start (no
// private folder: a link or another user's folder at its path; the folder full; mounted noexec)
// the program is the worker where it is installed, and its log says why.
//
// A start that is not silent ends at once when another updater shows its window (it is asked to
// come to the front over the message channel). Every early end exits with code 0.
//
// No display is needed until a window must show: the launcher and a silent worker that has
// nothing to offer run without one. A start that must show a window and cannot (no display, or
// one that cannot be reached) ends with exit code kNoWindowExitCode after saying so in the log
// and on the standard error. A silent worker with nothing to offer whose check of a program failed
// ends with kCheckFailedExitCode after saying which and why there, never as one with nothing to offer.
//
// Threads: GUI thread only.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <memory>
#include <vector>

class CSkyliftDialog;
class QApplication;

class CSkyliftApp {
public:
    // The process's arguments, for the QApplication made once a window is needed.
    CSkyliftApp(int& argc, char** argv);
    ~CSkyliftApp();
    CSkyliftApp(const CSkyliftApp&) = delete;
    CSkyliftApp& operator=(const CSkyliftApp&) = delete;

    // The object of this process; null before it is made or after it is gone.
    static CSkyliftApp* Get();

    // The program title, string resource 128 ("Skylift").
    static plib::TString GetProgramTitle();

    // The whole start-up; returns the process's exit code when the updater's work is over (the
    // window closed: 0) or ends the process early (see above). No QApplication may exist yet.
    int InitInstance();

    // The framework's message-box hook: AfxMessageBox (uikit/message_box.h), titled with the
    // program title. Any thread.
    int DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId = 0);

private:
    // The launcher phase: copies the program into `folder` and runs the copy in this process's
    // place. Returns only when the copy could not be made or started (logged): this process is
    // then the worker.
    void RunPrivateCopy(const plib::TString& folder);
    // Makes the QApplication; where no window can be shown, ends the process with
    // kNoWindowExitCode after saying why in the log and on the standard error.
    void StartGui();

    int& m_Argc;
    char** m_Argv;
    std::unique_ptr<QApplication> m_Gui;
};

// The exit code of a start that had to show a window and could not.
constexpr int kNoWindowExitCode = 2;
// The exit code of a silent start that has no update to offer because a check failed (a feed that
// could not be fetched, stored or read): it says which and why in its log and on the standard error.
constexpr int kCheckFailedExitCode = 1;

// True when one of the process's arguments (after the program's own path) is "/silent" exactly:
// a path or another argument that holds it is no switch.
bool IsSilentRun();

// The private copy folder of the installation in `programFolder`: GetUpdaterPrivateRoot() (updater_temp.h) +
// "<device>-<inode>/" of that folder, with the same rules. Empty when it cannot be had (logged).
plib::TString GetPrivateCopyFolder(const plib::TString& programFolder);

// True when the running program lies in a private copy folder: its folder is a private folder
// whose parent is the same folder (device and inode) as GetUpdaterPrivateRoot(), however either path
// is written (links on the way to the runtime folder are common).
bool IsRunningPrivateCopy();
// The same test for a program lying in `programFolder` (ending with '/').
bool IsPrivateCopyFolder(const plib::TString& programFolder);

// Copies `source` to `target` through a temporary file in the target's folder that is then renamed
// over it, with mode `mode`. False (and nothing changed at `target`, the last error set) when the
// source cannot be read or the target cannot be written.
bool CopyFileReplacing(const plib::TString& source, const plib::TString& target, unsigned mode);

// Ends the process at once with exit code 0 after flushing the application log.
[[noreturn]] void EndSkyliftProcess();
