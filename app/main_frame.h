// CMainFrame: the client's main window. For now the minimal titled window that start-up creates
// and the running client's message channel talks to; the frame with its bars, panes and commands
// grows here.
//
// Threads: GUI thread only. Owned by the application object (CCorvaneClientApp).
#pragma once

#include "base/tstring.h"

#include <QMainWindow>

#include <vector>

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    // Titled with the program title (string resource 128); not yet shown.
    CMainFrame();
    ~CMainFrame() override;

    // A URL handed over by another start of the program (OPEN). Logged with its password hidden.
    void OnOpenUrl(const plib::TString& url);
    // Files dropped from the shell into `destination` (DROP), already checked by the caller.
    void OnDrop(const plib::TString& source, const plib::TString& destination);

    // Brings the window to the front as ACTIVATE asks: a minimised window is restored (maximised
    // again when it was maximised before), raised, activated and its taskbar entry alerted.
    void Activate();

    // The URLs handed over so far, in order (passwords included: they never leave the process).
    const std::vector<plib::TString>& GetOpenedUrls() const { return m_OpenedUrls; }

private:
    std::vector<plib::TString> m_OpenedUrls;
};

// `url` with the password of its user part replaced by "***" ("ftp://u:***@host/"); a text
// without one comes back unchanged.
plib::TString HidePasswordInUrl(const plib::TString& url);
