#include "uikit/authentication_dialog.h"

#include "uikit/qt_string.h"
#include "uikit/task_dialog_builder.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/test_answers.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

} // namespace

CAuthenticationDialog::CAuthenticationDialog(QWidget* owner, const plib::TString& userName,
                                             const plib::TString& password, const plib::TString& failureText)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(361, owner), m_InitialUserName(userName),
      m_InitialPassword(password), m_FailureText(failureText)
{
    setWindowTitle(ToQString(Tr(L"Authentication required")));
    resize(MapDialogRect(QRect(0, 0, 178, 136)).size());
    auto label = [this](const wchar_t* text, const QRect& place) {
        auto* control = new QLabel(ToQString(Tr(text)), this);
        control->setWordWrap(true);
        control->setGeometry(MapDialogRect(place));
    };
    label(L"Please provide a username and password to administer this server:", QRect(12, 6, 162, 18));
    label(L"Username:", QRect(12, 30, 38, 8));
    label(L"Password:", QRect(12, 66, 34, 8));
    UI.UserName = new QLineEdit(this);
    UI.UserName->setGeometry(MapDialogRect(QRect(12, 42, 156, 14)));
    ProfuisDialogNs::SetDlgCtrlID(UI.UserName, IdUserName);
    UI.Password = new QLineEdit(this);
    UI.Password->setEchoMode(QLineEdit::Password);
    UI.Password->setGeometry(MapDialogRect(QRect(12, 78, 156, 14)));
    ProfuisDialogNs::SetDlgCtrlID(UI.Password, IdPassword);
    UI.Remember = new QCheckBox(ToQString(Tr(L"Remember password")), this);
    UI.Remember->setGeometry(MapDialogRect(QRect(12, 96, 156, 10)));
    ProfuisDialogNs::SetDlgCtrlID(UI.Remember, IdRemember);
    auto* ok = new QPushButton(ToQString(Tr(L"OK")), this);
    ok->setGeometry(MapDialogRect(QRect(30, 114, 50, 14)));
    ok->setDefault(true);
    ProfuisDialogNs::SetDlgCtrlID(ok, IDOK);
    auto* cancel = new QPushButton(ToQString(Tr(L"Cancel")), this);
    cancel->setGeometry(MapDialogRect(QRect(96, 114, 50, 14)));
    ProfuisDialogNs::SetDlgCtrlID(cancel, IDCANCEL);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    setTabOrder(UI.UserName, UI.Password);
    setTabOrder(UI.Password, UI.Remember);
    setTabOrder(UI.Remember, ok);
    setTabOrder(ok, cancel);

    if (!m_FailureText.IsEmpty()) {
        CTaskDialogBuilder builder;
        builder->m_Config.pszMainIcon = TD_WARNING_ICON;
        builder.AppendText(builder->m_Config.pszMainInstruction, Tr(L"Authentication failed"));
        builder.AppendText(builder->m_Config.pszContent, m_FailureText);
        builder.Show();
    }
}

CAuthenticationDialog::~CAuthenticationDialog() = default;

BOOL CAuthenticationDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    UI.UserName->setText(ToQString(m_InitialUserName));
    UI.Password->setText(ToQString(m_InitialPassword));
    UI.Remember->setChecked(!m_InitialPassword.IsEmpty());
    return TRUE;
}

void CAuthenticationDialog::OnOK()
{
    m_UserName = FromQString(UI.UserName->text());
    m_Password = FromQString(UI.Password->text());
    if (m_UserName.IsEmpty()) {
        ShowBalloonTip(L" ", Tr(L"Please enter a user name."), UI.UserName, MB_ICONWARNING, true);
        return;
    }
    if (m_Password.IsEmpty()) {
        ShowBalloonTip(L" ", Tr(L"Please enter a user password."), UI.Password, MB_ICONWARNING, true);
        return;
    }
    m_RememberPassword = UI.Remember->isChecked();
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}

std::optional<CAuthenticationDialog::SAnswer> CAuthenticationDialog::ParseTestAnswer(const plib::TString& answer)
{
    const std::wstring text = answer.ToStdWString();
    const std::size_t first = text.find(L',');
    const std::size_t last = text.rfind(L',');
    if (first == std::wstring::npos || last == first)
        return std::nullopt;
    SAnswer parsed;
    parsed.UserName = plib::TString(text.substr(0, first));
    parsed.Password = plib::TString(text.substr(first + 1, last - first - 1));
    parsed.Remember = text.substr(last + 1) == L"1";
    if (parsed.UserName.IsEmpty() || parsed.Password.IsEmpty())
        return std::nullopt;
    return parsed;
}

int CAuthenticationDialog::DoModal()
{
    plib::CTestQuestion question;
    question.Kind = L"auth";
    question.Title = Tr(L"Authentication required");
    question.Texts.push_back(m_FailureText);
    question.Texts.push_back(m_InitialUserName);
    question.AnswerHoldsSecret = true;
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    if (answer.State != plib::TestAnswerState::NotActive) {
        std::optional<SAnswer> parsed;
        if (answer.State == plib::TestAnswerState::Answered)
            parsed = ParseTestAnswer(answer.Text);
        if (!parsed)
            return IDCANCEL;
        m_UserName = parsed->UserName;
        m_Password = parsed->Password;
        m_RememberPassword = parsed->Remember;
        return IDOK;
    }
    return ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
}
