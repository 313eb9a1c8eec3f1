// CConnectToServerThread: one trial connection of quick connect. It connects a client for the
// record once (no reconnection), under a modeless progress dialog placed below the quick connect
// bar, and puts trust questions (an unknown SSH host key, a certificate that does not verify) to
// the user. When the connection succeeds and the user has not cancelled, the progress dialog
// closes and the connect callback gets the record (the main window then opens a pane with a
// connection of its own; a trust answer "Accept once" holds for it too). When it fails, the
// progress dialog stays open with "Could not connect to <address>" and the reason until the user
// closes it; only a log-in without a password that the server refused opens the pane as a success
// does, and the pane asks for the password (a refused log-in brings its authentication dialog).
//
// Threads: made, started and destroyed on the GUI thread (it holds a widget); Run on its own
// thread, which reaches the quick connect dialog only through the dialog's GUI invoker and the
// progress dialog through its thread-safe setters. Destruction stops the run (the connection is
// aborted) and waits up to 60 s for it. Ownership: the quick connect dialog holds the thread and
// outlives it.
#pragma once

#include "base/thread.h"
#include "transfer/registered_server.h"

#include <functional>
#include <memory>
#include <mutex>

class CProgressDialog;
class CQuickConnectDialog;

namespace Ftp {
class CClientEx;
class IClientHandler;
}

class CConnectToServerThread : public plib::CThread {
public:
    // The progress dialog is made at once, owned by `dialog`'s window (not shown).
    explicit CConnectToServerThread(CQuickConnectDialog& dialog);
    ~CConnectToServerThread() override;

    // Set before Start.
    CRegisteredFtpServer m_Server;
    std::function<void(const CRegisteredFtpServer& server)> m_ConnectCallback;

    const std::shared_ptr<CProgressDialog>& GetProgressDialog() const { return m_Progress; }

    // Also aborts a connection in progress.
    bool RequestStop(DWORD milliseconds) override;

protected:
    DWORD Run() override;

private:
    std::shared_ptr<CProgressDialog> m_Progress;
    CQuickConnectDialog& m_Dialog;
    std::shared_ptr<Ftp::IClientHandler> m_TrustHandler;   // made on the GUI thread
    std::mutex m_ClientLock;
    std::shared_ptr<Ftp::CClientEx> m_Client;   // while the connection is tried
};
