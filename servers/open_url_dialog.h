// COpenUrlDialog: "Open FTP URL", the modal dialog of the main window's Open URL command (Ctrl+O).
// It asks for one URL; on OK m_Url holds the text as typed, which the main window hands to quick
// connect (CQuickConnectDialog::ConnectToUrl). Cancel leaves m_Url empty and changes nothing.
//
// Threads: GUI thread only. Ownership: made on the caller's stack and run with DoModal.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"

class QLineEdit;

class COpenUrlDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : int { IdUrl = 1036 };

    explicit COpenUrlDialog(QWidget* parent);
    ~COpenUrlDialog() override;

    // Takes the URL field's text into m_Url and ends the dialog with IDOK.
    void OnOK() override;

    plib::TString m_Url;
    struct {
        QLineEdit* Url = nullptr;
    } UI;
};
