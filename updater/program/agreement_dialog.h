// CAgreementDialog: the licence agreement that the user accepts before an update is installed.
// OK is enabled only while "I accept the agreement" is chosen; neither choice is made at the
// start.
//
// Tests: with the test answer provider active (base/test_answers.h) DoModal asks it under the
// kind "agreement" (the fragment is sought in the title and the introduction) and shows nothing:
// the answer "accept" gives IDOK, anything else, or no answer, IDCANCEL.
//
// GUI thread only; owned by whoever runs it (a local object).
#pragma once

#include "uikit/profuis_dialog.h"

class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class CAgreementDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    explicit CAgreementDialog(QWidget* parent = nullptr);

    BOOL OnInitDialog() override;
    // Ends with IDOK only while OK is enabled.
    void OnOK() override;
    // IDOK when the user accepted the agreement, else IDCANCEL.
    int DoModal();

    void OnAccept();
    void OnDecline();

    QPlainTextEdit* GetTextBox() const { return m_Text; }
    QPushButton* GetOkButton() const { return m_Ok; }

private:
    QPlainTextEdit* m_Text = nullptr;
    QRadioButton* m_Accept = nullptr;
    QRadioButton* m_Decline = nullptr;
    QPushButton* m_Ok = nullptr;
    QPushButton* m_Cancel = nullptr;
};
