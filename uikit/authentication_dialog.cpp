/*
 * Builds and runs the log-in prompt. The constructor lays out the controls, wires OK and Cancel,
 * and shows an "Authentication failed" warning at once when a failure text is given, so that
 * warning comes before the prompt itself appears. OnInitDialog fills the fields from the values
 * passed to the constructor. OnOK checks the fields and stores the results in m_UserName,
 * m_Password and m_RememberPassword. DoModal first asks the test answer provider; while the
 * provider is active, it takes the results from the parsed answer and never shows the window.
 */
#include "uikit/authentication_dialog.h"

#include "uikit/dialog_controls.h"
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
                                             const plib::TString& password, bool passwordSaved,
                                             const plib::TString& failureText)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(361, owner), m_InitialUserName(userName),
      m_InitialPassword(password), m_PasswordSaved(passwordSaved), m_FailureText(failureText)
{
    setWindowTitle(ToQString(Tr(L"Authentication required")));
    // The size is 178 by 136 dialog units, turned into pixels by MapDialogRect so that it follows
    // the dialog font.
    resize(MapDialogRect(QRect(0, 0, 178, 136)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Please provide a username and password to administer this server:", QRect(12, 6, 162, 18),
         kWordWrap},
        {EKind::Label, 0, L"Username:", QRect(12, 30, 156, 8), kWordWrap},
        {EKind::Label, 0, L"Password:", QRect(12, 66, 156, 8), kWordWrap},
        {EKind::Edit, IdUserName, nullptr, QRect(12, 42, 156, 14)},
        {EKind::Edit, IdPassword, nullptr, QRect(12, 78, 156, 14), kPassword},
        {EKind::CheckBox, IdRemember, L"Remember password", QRect(12, 96, 156, 10)},
        {EKind::Button, IDOK, L"OK", QRect(30, 114, 50, 14), kDefaultButton},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(96, 114, 50, 14)},
    });
    // OnInitDialog and OnOK reach the fields only through these pointers, so they must be looked
    // up here, before either of them runs.
    UI.UserName = Control<QLineEdit>(*this, IdUserName);
    UI.Password = Control<QLineEdit>(*this, IdPassword);
    UI.Remember = Control<QCheckBox>(*this, IdRemember);
    auto* ok = Control<QPushButton>(*this, IDOK);
    auto* cancel = Control<QPushButton>(*this, IDCANCEL);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    setTabOrder(UI.UserName, UI.Password);
    setTabOrder(UI.Password, UI.Remember);
    setTabOrder(UI.Remember, ok);
    setTabOrder(ok, cancel);

    // The warning is shown from the constructor, so it always comes before DoModal shows the
    // prompt.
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
    // The box starts ticked only when the password was saved and is not empty. A saved but empty
    // password leaves the box clear.
    UI.Remember->setChecked(m_PasswordSaved && !m_InitialPassword.IsEmpty());
    return TRUE;
}

void CAuthenticationDialog::OnOK()
{
    // Both fields are stored before the checks, so m_UserName and m_Password hold the typed text
    // even when a check keeps the dialog open.
    m_UserName = FromQString(UI.UserName->text());
    m_Password = FromQString(UI.Password->text());
    // The user name is checked first, and the password only once a user name is present. Returning
    // without the base OnOK keeps the dialog open.
    if (m_UserName.IsEmpty()) {
        ShowBalloonTip(L" ", Tr(L"Please enter a user name."), UI.UserName, MB_ICONWARNING, true);
        return;
    }
    if (m_Password.IsEmpty()) {
        ShowBalloonTip(L" ", Tr(L"Please enter a user password."), UI.Password, MB_ICONWARNING, true);
        return;
    }
    // The Remember box is read only after both checks pass. The base OnOK then ends the dialog.
    m_RememberPassword = UI.Remember->isChecked();
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}

std::optional<CAuthenticationDialog::SAnswer> CAuthenticationDialog::ParseTestAnswer(const plib::TString& answer)
{
    const std::wstring text = answer.ToStdWString();
    // The first comma ends the user name and the last comma starts the remember flag, so the
    // password between them may hold commas. For example, "ann,a,b,1" gives user "ann", password
    // "a,b" and remember true.
    const std::size_t first = text.find(L',');
    const std::size_t last = text.rfind(L',');
    // With fewer than two commas there is no answer: in "ann,pw" the first and last comma are the
    // same one.
    if (first == std::wstring::npos || last == first)
        return std::nullopt;
    SAnswer parsed;
    parsed.UserName = plib::TString(text.substr(0, first));
    parsed.Password = plib::TString(text.substr(first + 1, last - first - 1));
    // Only exactly "1" ticks remember; "0", "yes" or nothing after the last comma leave it false.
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
    // The texts are the failure text and then the initial user name. The initial password is not
    // among them.
    question.Texts.push_back(m_FailureText);
    question.Texts.push_back(m_InitialUserName);
    question.AnswerHoldsSecret = true;
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    // Any state but NotActive means a provider is active. An answered text that parses gives IDOK
    // with its results; any other state, or an answer that does not parse, gives IDCANCEL. The
    // window is not shown in either case.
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
