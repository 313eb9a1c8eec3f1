/*
 * Shows the licence text in a read-only box with an accept and a decline choice, and ends with
 * IDOK only after the user has clicked the accept choice and then OK. OnInitDialog builds the
 * controls, keeps pointers to them and wires their clicks. OnAccept and OnDecline turn OK on and
 * off, and OnOK acts only while OK is on. DoModal asks the test answer provider first and shows
 * the dialog only when the provider is not active.
 */
#include "updater/program/agreement_dialog.h"

#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "language/translation.h"
#include "base/test_answers.h"
#include "updater/program/skylift_app.h"
#include "updater/program/skylift_resources.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCursor>

namespace {

// The same text is the label at the top of the dialog and, through Tr, the main instruction of the
// test question in DoModal.
const wchar_t* const kIntroduction =
    L"Please read the following License Agreement. You must accept the terms of this agreement before continuing with the update.";

} // namespace

CAgreementDialog::CAgreementDialog(QWidget* parent) : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(129, parent)
{
}

BOOL CAgreementDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    setWindowTitle(ToQString(CSkyliftApp::GetProgramTitle()));
    setModal(true);
    resize(MapDialogRect(QRect(0, 0, 401, 256)).size());

    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, kIntroduction, QRect(6, 12, 384, 30), kWordWrap},
        {EKind::TextBox, 1004, nullptr, QRect(6, 48, 384, 162), kReadOnly},
        {EKind::Radio, 1005, L"I accept the agreement", QRect(18, 216, 223, 10)},
        {EKind::Radio, 1006, L"I do not accept the agreement", QRect(18, 234, 228, 10)},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(282, 234, 50, 14)},
        {EKind::Button, IDOK, L"OK", QRect(342, 234, 50, 14), kDefaultButton},
    });
    // Controls are looked up by the IDs given to BuildDialogControls just above, so the two lists
    // must keep the same IDs.
    m_Text = Control<QPlainTextEdit>(*this, 1004);
    m_Accept = Control<QRadioButton>(*this, 1005);
    m_Decline = Control<QRadioButton>(*this, 1006);
    m_Cancel = Control<QPushButton>(*this, IDCANCEL);
    m_Ok = Control<QPushButton>(*this, IDOK);
    // Neither radio choice is made at the start, so OK stays off until the accept choice is
    // clicked.
    m_Ok->setEnabled(false);
    m_Text->setPlainText(ToQString(plib::TString::Load(kLicenseTextResource, L"TEXT")));
    // The text shows from its beginning.
    m_Text->moveCursor(QTextCursor::Start);
    m_Text->ensureCursorVisible();

    // OK follows the last radio clicked, through OnAccept and OnDecline; nothing else reads the
    // radio buttons.
    connect(m_Accept, &QRadioButton::clicked, this, [this] { OnAccept(); });
    connect(m_Decline, &QRadioButton::clicked, this, [this] { OnDecline(); });
    connect(m_Ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_Cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    return TRUE;
}

void CAgreementDialog::OnAccept()
{
    m_Ok->setEnabled(true);
}

void CAgreementDialog::OnDecline()
{
    m_Ok->setEnabled(false);
}

void CAgreementDialog::OnOK()
{
    // m_Ok is null until OnInitDialog has run, and a disabled OK can still be reached this way, so
    // both are checked before the dialog ends.
    if (m_Ok && m_Ok->isEnabled())
        EndDialog(IDOK);
}

int CAgreementDialog::DoModal()
{
    plib::CTestQuestion question;
    question.Kind = L"agreement";
    question.Title = CSkyliftApp::GetProgramTitle();
    question.MainInstruction = Tr(kIntroduction);
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    // With the provider active, nothing is shown: only an Answered state whose text is exactly
    // "accept" gives IDOK.
    if (answer.State != plib::TestAnswerState::NotActive)
        return answer.State == plib::TestAnswerState::Answered && answer.Text == L"accept" ? IDOK : IDCANCEL;
    return ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
}
