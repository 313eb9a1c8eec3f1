// CQuickConnectDialog: quick connect, the content of the main window's "Quick connect" bar.
//
// The main window's stand-in: the fields of the bar and the callbacks the main window sets;
// ConnectToUrl records the text. The full quick connect replaces this file.
//
// Threads: GUI thread only.
#pragma once

#include "app/kit/profuis_dialog.h"
#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <functional>
#include <memory>
#include <vector>

class CFileBrowserDialog;
class QLineEdit;

class CQuickConnectDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    explicit CQuickConnectDialog(QWidget* parent);
    ~CQuickConnectDialog() override;

    std::function<void(const CRegisteredFtpServer& server)> ConnectCallback;
    std::function<void(const CRegisteredFtpServer& server)> SaveServerCallback;
    std::function<std::vector<std::shared_ptr<CFileBrowserDialog>>()> GetConnectedBrowsersCallback;

    // Puts the text into the Host / URL field and connects.
    void ConnectToUrl(const plib::TString& url);

    struct {
        QLineEdit* Host = nullptr;
        QLineEdit* UserName = nullptr;
        QLineEdit* Password = nullptr;
    } UI;

    // The stand-in's record (texts with their passwords: they never leave the process).
    std::vector<plib::TString> m_ConnectedUrls;
};
