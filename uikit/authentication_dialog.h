// CAuthenticationDialog: asks for a user name and a password after a server refused a pane's
// log-in. Modal, owned by the pane; "Remember password" starts ticked only when the password shown
// is the one already saved for the server (`passwordSaved`): a password typed earlier without the
// box comes back with the box clear.
// OK needs a user name and then a password (a warning balloon at the empty field keeps the dialog
// open); DoModal returns IDOK (1) or IDCANCEL (2: Cancel, Esc, the close box).
//
// Tests: with the test answer provider active, DoModal asks it under the kind "auth" (the title
// and the failure text as the texts to match) and shows nothing. The answer is
// "user,password,remember" (remember "1" or "0"; the password may hold commas); an empty or
// missing answer is Cancel. An answer with an empty user name or password is Cancel as well,
// since OK would not accept it.
//
// Threads: GUI thread only.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"

#include <optional>

class QCheckBox;
class QLineEdit;

class CAuthenticationDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : UINT { IdUserName = 2007, IdPassword = 2008, IdRemember = 1096 };

    // A non-empty failure text is shown at once in an "Authentication failed" warning.
    CAuthenticationDialog(QWidget* owner, const plib::TString& userName, const plib::TString& password,
                          bool passwordSaved, const plib::TString& failureText);
    ~CAuthenticationDialog() override;

    int DoModal();
    BOOL OnInitDialog() override;
    void OnOK() override;

    // Results, valid after IDOK.
    plib::TString m_UserName;
    plib::TString m_Password;
    bool m_RememberPassword = false;

    struct {
        QLineEdit* UserName = nullptr;
        QLineEdit* Password = nullptr;
        QCheckBox* Remember = nullptr;
    } UI;

    // The test provider's answer parsed ("user,password,remember"); nullopt for Cancel.
    struct SAnswer {
        plib::TString UserName;
        plib::TString Password;
        bool Remember = false;
    };
    static std::optional<SAnswer> ParseTestAnswer(const plib::TString& answer);

private:
    plib::TString m_InitialUserName;
    plib::TString m_InitialPassword;
    bool m_PasswordSaved = false;
    plib::TString m_FailureText;
};
