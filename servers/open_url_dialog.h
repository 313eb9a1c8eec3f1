// COpenUrlDialog: the modal "Open FTP URL" dialog of the main window's Open URL command.
//
// The main window's stand-in: one URL field with OK and Cancel; on OK m_Url holds the text. The
// full dialog (with its address suggestions) replaces this file.
//
// Threads: GUI thread only.
#pragma once

#include "app/kit/profuis_dialog.h"
#include "base/tstring.h"

class QLineEdit;

class COpenUrlDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    explicit COpenUrlDialog(QWidget* parent);
    ~COpenUrlDialog() override;

    void OnOK() override;

    plib::TString m_Url;
    struct {
        QLineEdit* Url = nullptr;
    } UI;
};
