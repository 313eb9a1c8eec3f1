// CCorvaneClientApp: the client program's application object and its start-up.
//
// main() (app/program/client_main.cpp) makes the one object first thing, which starts the
// marker-file watcher (app/close_watcher.h) and the application log, then the QApplication, then
// calls InitInstance. InitInstance turns the process into exactly one of:
//   - an installation step ("/install", "/uninstall") that registers or unregisters and ends;
//   - a messenger that hands its command line to the running instance and ends: each argument is
//     one URL; the first is opened, the others are named to the user as not opened (never joined
//     into one URL, so no part of one reaches another's server);
//   - an activator that brings the running instance to the front and ends;
//   - the one main instance, which shows the main window and answers the message channel.
// Every early end flushes the application log and ends the process with _exit(0) (the watcher
// and other threads still run: no destructor may run under them).
//
// The running instance's channel (base/message_channel.h):
//   OPEN      on the GUI thread: OK at once; the main window opens the URL (the first field) then,
//             or, while a modal dialog is open (the first-start question, for one), as soon as no
//             dialog is open; further fields are the arguments of the sender's command line that
//             were not opened (their passwords hidden, shortened to fit one frame), which the
//             main window names to the user;
//   DROP      checked and answered OK or REFUSED on the listener thread at once (the drop helper
//             may be waiting for the answer inside our own GUI thread); the work is posted to the
//             GUI thread;
//   ACTIVATE  on the GUI thread: the main window comes to the front;
//   CLOSE     on the GUI thread: the top modal dialog closes, else the main window closes as by the
//             user; STAYED when it is still there afterwards;
//   PING      OK.
//
// Threads: everything but the channel handler runs on the GUI thread.
#pragma once

#include "app/close_watcher.h"
#include "uikit/message_box.h"
#include "base/message_channel.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <memory>
#include <vector>

class CMainFrame;

class CCorvaneClientApp {
public:
    // The program title, string resource 128.
    static plib::TString GetProgramTitle();

    // Starts the marker-file watcher and the application log. One object per process.
    CCorvaneClientApp();
    // Stops the channel listener and the watcher.
    ~CCorvaneClientApp();
    CCorvaneClientApp(const CCorvaneClientApp&) = delete;
    CCorvaneClientApp& operator=(const CCorvaneClientApp&) = delete;

    // The object of this process; null before it is made or after it is gone.
    static CCorvaneClientApp* Get();

    // The start-up sequence. True when the main window is shown; false when it could not be made.
    // Every other outcome ends the process inside the call. The QApplication must exist.
    bool InitInstance();

    // The framework's message box of the application: AfxMessageBox (uikit/message_box.h).
    int DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId = 0);

    // The About command.
    void OnAppAbout();

    // The main window; null until InitInstance has made it (or once it is gone).
    CMainFrame* GetMainWnd() const;

    // Makes and shows the main window and starts answering the channel (the last step of
    // InitInstance; tests call it directly). False when the window could not be made.
    bool CreateMainWindow();

    // Stops the channel and destroys the main window; main() calls it when the event loop has
    // ended, while the QApplication still exists.
    void ReleaseMainWindow();

    // The channel handler (listener thread; see above).
    plib::ChannelReply OnChannelMessage(const plib::CChannelMessage& message);

    // The arguments that are handed over, in order: those after the program name but empty ones
    // and "/language=<id>" (or "/language <id>") with a language the client has, which only chooses
    // the language (any other value is an argument like the rest). An argument in which several
    // URLs stand (FindUrlStarts) counts as one argument per URL, the text between them without its
    // trailing blanks. Each is one URL: the first is opened, the others are not.
    static std::vector<plib::TString> GetHandOverArguments(const std::vector<plib::TString>& arguments);

    // The fields of the OPEN message for the arguments to hand over: the first as it is, then the
    // others as HidePasswordsInArguments shows them, each cut to its first 200 characters ("…"),
    // and as many as fit one frame of the channel; those that do not fit are counted in a last
    // field ("and N more"). Empty when the first alone does not fit.
    static std::vector<plib::TString> GetOpenMessageFields(const std::vector<plib::TString>& arguments);

    // The CLOSE request: closes the top modal dialog, else the main window as the user would.
    // True when the window it closed is gone (or there was none); false when it stays. GUI thread.
    bool CloseTopWindow();

private:
    // Hands the first argument to the running instance (starting one first when none runs), with the
    // others as the arguments not opened, their passwords hidden (GetOpenMessageFields); ends the
    // process once one took it. Returns when no instance took it within a minute, or at once when
    // the first argument is too long for the channel (logged; it is not opened).
    void HandOverCommandLine(const std::vector<plib::TString>& arguments);
    // Opens the URLs taken over the channel, in order, once no modal dialog is open (until then
    // it looks again every 100 ms). GUI thread.
    void OpenPendingUrls();

    CorvaneMisc::CheckCloseByFileSystemTread m_CloseWatcher;
    std::unique_ptr<CMainFrame> m_MainFrame;
    plib::CChannelListener m_Listener;
    struct CPendingUrl {
        plib::TString Url;
        std::vector<plib::TString> NotOpened;   // the sender's other arguments, passwords hidden
    };
    std::vector<CPendingUrl> m_PendingUrls;     // taken, not opened yet (GUI thread)
    bool m_PendingUrlsWaitForDialog = false;    // a look-again for them is armed
};

// The About box: the program title, the version of our own binary ("Unknown" when it has none)
// and the rights notice, with an OK button.
void ShowAboutBox();

// Ends the process at once with `exitCode` after flushing the application log: for start-up
// steps that end the program before there is a main window.
[[noreturn]] void EndProcessEarly(int exitCode = 0);

// The clipboard and drag format of the upload information: "application/x-corvane-uploadinfo".
extern const char* const g_UploadInfoClipboardFormat;
