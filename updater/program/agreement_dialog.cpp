#include "updater/program/agreement_dialog.h"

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

    auto* introduction = new QLabel(ToQString(Tr(kIntroduction)), this);
    introduction->setTextFormat(Qt::PlainText);
    introduction->setWordWrap(true);
    introduction->setGeometry(MapDialogRect(QRect(6, 12, 384, 30)));

    m_Text = new QPlainTextEdit(this);
    m_Text->setReadOnly(true);
    m_Text->setGeometry(MapDialogRect(QRect(6, 48, 384, 162)));
    ProfuisDialogNs::SetDlgCtrlID(m_Text, 1004);
    m_Text->setPlainText(ToQString(plib::TString::Load(kLicenseTextResource, L"TEXT")));
    // The text shows from its beginning.
    m_Text->moveCursor(QTextCursor::Start);
    m_Text->ensureCursorVisible();

    m_Accept = new QRadioButton(ToQString(Tr(L"I accept the agreement")), this);
    m_Accept->setGeometry(MapDialogRect(QRect(18, 216, 223, 10)));
    ProfuisDialogNs::SetDlgCtrlID(m_Accept, 1005);
    m_Decline = new QRadioButton(ToQString(Tr(L"I do not accept the agreement")), this);
    m_Decline->setGeometry(MapDialogRect(QRect(18, 234, 228, 10)));
    ProfuisDialogNs::SetDlgCtrlID(m_Decline, 1006);

    m_Cancel = new QPushButton(ToQString(Tr(L"Cancel")), this);
    m_Cancel->setGeometry(MapDialogRect(QRect(282, 234, 50, 14)));
    ProfuisDialogNs::SetDlgCtrlID(m_Cancel, IDCANCEL);
    m_Ok = new QPushButton(ToQString(Tr(L"OK")), this);
    m_Ok->setGeometry(MapDialogRect(QRect(342, 234, 50, 14)));
    m_Ok->setDefault(true);
    m_Ok->setEnabled(false);
    ProfuisDialogNs::SetDlgCtrlID(m_Ok, IDOK);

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
    if (answer.State != plib::TestAnswerState::NotActive)
        return answer.State == plib::TestAnswerState::Answered && answer.Text == L"accept" ? IDOK : IDCANCEL;
    return ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
}
