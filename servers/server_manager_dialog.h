// CServerManagerDialog: the server manager, the content of the main window's "Server Manager" bar.
//
// The main window's stand-in: the tree with its "Servers" root and the callbacks and operations
// the main window uses, each recorded. The full server manager replaces this file.
//
// Threads: GUI thread only.
#pragma once

#include "app/kit/profuis_dialog.h"
#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <functional>
#include <vector>

class CTreeCtrl2;

class CServerManagerDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    explicit CServerManagerDialog(QWidget* parent);
    ~CServerManagerDialog() override;

    // Opens a connection to the record (the main window's connect path).
    std::function<void(const CRegisteredFtpServer& server)> ConnectCallback;
    // A saved record has changed (its bookmarks among others).
    std::function<void(const CRegisteredFtpServer& server)> ServerChangedCallback;

    struct {
        CTreeCtrl2* Tree = nullptr;
    } UI;

    void RegisterServer(const CRegisteredFtpServer& server);
    void AddBookmarkForServer(const CRegisteredFtpServer& server, const plib::TString& localPath,
                              const plib::TString& remotePath);
    void OnImportServers();
    void OnExportServers();

    // The stand-in's record.
    std::vector<plib::TString> m_Calls;
};
