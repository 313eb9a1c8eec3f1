/*
 * Implements the server properties dialog and its connection test. The constructor lays out the
 * controls and connects their signals. OnInitDialog fills the lists and the fields from m_Server.
 * OK checks the fields, copies them into m_Server through ReadFields, and then runs
 * TestServerConnection on a pool thread while a task dialog polls it. CTestControl is shared by
 * the dialog and the test, so "Skip" or "Cancel" aborts the client whether or not it has been
 * created yet. DoModal can instead type a test answer's fields into the dialog and press OK
 * itself.
 */
#include "servers/server_properties_dialog.h"

#include "uikit/busy_cursor.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_builder.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/inet_address.h"
#include "base/path_utils.h"
#include "base/report_hook.h"
#include "uikit/gui_trust_answerer.h"
#include "servers/dialog_test_answer.h"
#include "transfer/clients/client_factory.h"
#include "language/result_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <any>
#include <atomic>
#include <mutex>

namespace {

plib::TString TextOf(const QLineEdit* edit)
{
    return FromQString(edit->text());
}

const plib::TString kAnonymousUser = AnonymousUserName;

// The protocol and mode lists, in the order shown.
std::vector<plib::TString> ProtocolNames()
{
    // The order matters to SelectByPrefix. It tries the entries from the second one and reaches
    // the first one last, so a prefix shared by several entries picks a later entry before the
    // first.
    return {Ftp::PlainFtpText(), Ftp::SecureFtpText(), Ftp::ImplicitFtpsText(), Ftp::ExplicitFtpsText()};
}

std::vector<plib::TString> ModeNames()
{
    return {L"Auto", Ftp::PassiveModeText(), Ftp::ActiveModeText()};
}

// Fills a list with `names` shown in the program's language; each entry keeps its English name,
// which is what the record stores and what the engine reads.
void AddNames(QComboBox* list, const std::vector<plib::TString>& names)
{
    // The shown text is translated, but the item data keeps the untranslated name. Selection and
    // saving work on that data, so a stored record matches in any program language.
    for (const plib::TString& name : names)
        list->addItem(ToQString(Tr(name)), ToQString(name));
}

// The English name of the selected entry; empty when nothing is selected.
plib::TString SelectedName(const QComboBox* list)
{
    // With no selection, currentData() is an invalid QVariant, and its string is empty.
    return FromQString(list->currentData().toString());
}

// Selects the entry whose English name begins with `text` (any case), searching from the second
// entry and wrapping around, as the list's own prefix search does; nothing for an empty text or no
// match. (An empty text would otherwise match the second entry, and saving would change the stored
// value.)
void SelectByPrefix(QComboBox* list, const plib::TString& text)
{
    // The selection is cleared first, so an empty text or a missed match leaves nothing selected,
    // and ReadFields then stores an empty name.
    list->setCurrentIndex(-1);
    if (text.IsEmpty())
        return;
    const QString prefix = ToQString(text);
    const int count = list->count();
    // With 4 entries, steps 1..4 give indices 1, 2, 3, 0. With an empty list the loop never runs,
    // so there is no modulo by zero.
    for (int step = 1; step <= count; ++step) {
        const int index = step % count;
        // The stored name is compared with the item data, not with the translated text.
        if (list->itemData(index).toString().startsWith(prefix, Qt::CaseInsensitive)) {
            list->setCurrentIndex(index);
            return;
        }
    }
}

// What the dialog and a running test share: the test's client (to abort it on "Cancel") and whether
// the user cancelled (then its trust questions are refused without asking).
struct CTestControl {
    std::mutex Lock;
    std::shared_ptr<Ftp::CClientEx> Client;
    std::atomic<bool> Cancelled{false};

    // The flag is set before the lock is taken, and Adopt reads it after storing the client under
    // the lock. If Cancel comes first, Adopt sees the flag and aborts. If Adopt comes first,
    // Cancel finds the client. Either way the client is aborted.
    void Cancel()
    {
        Cancelled = true;
        std::lock_guard<std::mutex> lock(Lock);
        if (Client)
            Client->Abort();
    }
    void Adopt(const std::shared_ptr<Ftp::CClientEx>& client)
    {
        std::lock_guard<std::mutex> lock(Lock);
        Client = client;
        if (Cancelled)
            Client->Abort();
    }
};

// The test's handler: trust questions go to the user with the dialog as owner.
class CServerTestHandler : public Ftp::IClientHandler {
public:
    CServerTestHandler(QWidget* owner, std::shared_ptr<CTestControl> control)
        : m_Trust(owner), m_Control(std::move(control))
    {
    }

    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        // Once the user has cancelled, no question is shown and Refuse is returned at once.
        return m_Control->Cancelled ? plib::ETrustAnswer::Refuse : m_Trust.AskCertificate(question);
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        return m_Control->Cancelled ? plib::ETrustAnswer::Refuse : m_Trust.AskHostKey(host, port, algorithm, fingerprint);
    }

private:
    const CGuiTrustAnswerer m_Trust;
    const std::shared_ptr<CTestControl> m_Control;
};

} // namespace

std::wstring ToStdWString(const plib::TString& text)
{
    return std::wstring(text.c_str());
}

Ftp::ErrorCode TestServerConnection(const CRegisteredFtpServer& server, const std::shared_ptr<Ftp::IClientHandler>& handler,
                                    const std::function<void(const std::shared_ptr<Ftp::CClientEx>&)>& abortHook)
{
    std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(server);
    // A budget of 1 makes Connect a single attempt with no reconnects.
    client->SetReconnectBudget(1);
    if (handler)
        client->SetHandler(handler);
    // The hook runs before the blocking Connect, so another thread can already reach the client
    // and abort it during the attempt.
    if (abortHook)
        abortHook(client);
    // An address without a port gets the default port of the record's type.
    const Ftp::ErrorCode result = client->Connect(plib::ParseInetAddress(server.Address, Ftp::GetDefaultPort(server.Type)),
                                                  server.UserName, server.Password);
    // An empty handler is set, so the client no longer calls the test handler after the attempt.
    client->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    return result;
}

// ---- The dialog -----------------------------------------------------------------------------------

CServerPropertiesDialog::CServerPropertiesDialog(QWidget* parent, const CRegisteredFtpServer& server,
                                                 const plib::TString& tipText)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(kTemplateId, parent), m_TipText(tipText)
{
    // With an empty Address, m_Server stays default-constructed, so a new server starts from the
    // record's defaults.
    if (!server.Address.IsEmpty())
        m_Server = server;

    setWindowTitle(ToQString(Tr(L"Server Properties")));
    // MapDialogRect turns dialog units into pixels.
    resize(MapDialogRect(QRect(0, 0, 292, 305)).size());

    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Display Name:", QRect(7, 12, 70, 12), kRightAligned},
        {EKind::Edit, IdDisplayName, nullptr, QRect(82, 11, 202, 14)},
        {EKind::Label, 0, L"Address:", QRect(7, 32, 70, 12), kRightAligned},
        {EKind::Edit, IdAddress, nullptr, QRect(82, 31, 130, 14)},
        {EKind::Label, 0, L"Port:", QRect(214, 32, 22, 12), kRightAligned},
        {EKind::Edit, IdPort, nullptr, QRect(238, 31, 46, 14)},
        {EKind::CheckBox, IdAnonymous, L"Anonymous", QRect(82, 50, 120, 12)},
        {EKind::Label, 0, L"Username:", QRect(7, 68, 70, 12), kRightAligned},
        {EKind::Edit, IdUserName, nullptr, QRect(82, 67, 202, 14)},
        {EKind::Label, 0, L"Password:", QRect(7, 88, 70, 12), kRightAligned},
        {EKind::Edit, IdPassword, nullptr, QRect(82, 87, 202, 14), kPassword},
        {EKind::Label, 0, L"Protocol:", QRect(7, 108, 70, 12), kRightAligned},
        {EKind::ComboBox, IdProtocol, nullptr, QRect(82, 106, 130, 14)},
        {EKind::Label, IdModeLabel, L"Mode:", QRect(7, 128, 70, 12), kRightAligned},
        {EKind::ComboBox, IdMode, nullptr, QRect(82, 126, 130, 14)},
        {EKind::Label, 0, L"Default path:", QRect(7, 148, 70, 12), kRightAligned},
        {EKind::Edit, IdDefaultPath, nullptr, QRect(82, 147, 202, 14)},
        {EKind::Label, 0, L"Timeout (seconds):", QRect(7, 168, 70, 12), kRightAligned},
        {EKind::Edit, IdTimeout, nullptr, QRect(82, 167, 46, 14)},
        {EKind::Label, 0, L"Description:", QRect(7, 188, 70, 12), kRightAligned},
        {EKind::TextBox, IdDescription, nullptr, QRect(82, 187, 202, 88)},
        {EKind::Button, IdOk, L"OK", QRect(178, 284, 50, 14), kDefaultButton},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(234, 284, 50, 14)},
    });
    FitLabelColumn(*this, 7, 70, 82);
    UI.DisplayName = Control<QLineEdit>(*this, IdDisplayName);
    UI.Address = Control<QLineEdit>(*this, IdAddress);
    UI.Port = Control<QLineEdit>(*this, IdPort);
    UI.Anonymous = Control<QCheckBox>(*this, IdAnonymous);
    UI.UserName = Control<QLineEdit>(*this, IdUserName);
    UI.Password = Control<QLineEdit>(*this, IdPassword);
    UI.Protocol = Control<QComboBox>(*this, IdProtocol);
    UI.ModeLabel = Control<QLabel>(*this, IdModeLabel);
    UI.Mode = Control<QComboBox>(*this, IdMode);
    UI.DefaultPath = Control<QLineEdit>(*this, IdDefaultPath);
    UI.Timeout = Control<QLineEdit>(*this, IdTimeout);
    UI.Description = Control<QPlainTextEdit>(*this, IdDescription);
    // Tab moves the focus on instead of inserting a tab character.
    UI.Description->setTabChangesFocus(true);
    auto* ok = Control<QPushButton>(*this, IdOk);
    auto* cancel = Control<QPushButton>(*this, IDCANCEL);
    // Only digits are accepted, up to 5 for the port and 9 for the timeout. An empty field passes
    // the validator and reads as 0 through ToInt(0).
    for (const auto& [edit, digits] : {std::pair{UI.Port, 5}, std::pair{UI.Timeout, 9}})
        edit->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(digits)), edit));

    connect(ok, &QPushButton::clicked, this, [this] { OnOkClicked(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    // textChanged also fires on setText from code. Because of that, OnFieldChanged's own setText
    // marks the name as typed until it resets the flag.
    connect(UI.DisplayName, &QLineEdit::textChanged, this, [this] { OnDisplayNameChanged(); });
    connect(UI.Address, &QLineEdit::textChanged, this, [this] { OnFieldChanged(); });
    connect(UI.UserName, &QLineEdit::textChanged, this, [this] { OnFieldChanged(); });
    connect(UI.Protocol, &QComboBox::currentIndexChanged, this, [this] { OnFieldChanged(); });
    // clicked fires only on user clicks, not on setChecked, which is why OnInitDialog and
    // ApplyTestAnswer call OnAnonymousClicked themselves.
    connect(UI.Anonymous, &QCheckBox::clicked, this, [this] { OnAnonymousClicked(); });

    QWidget* order[] = {UI.DisplayName, UI.Address, UI.Port, UI.Anonymous, UI.UserName, UI.Password, UI.Protocol,
                        UI.Mode, UI.DefaultPath, UI.Timeout, UI.Description, ok, cancel};
    // Starting at 1 pairs each widget with the one before it, which chains the whole tab order.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

CServerPropertiesDialog::~CServerPropertiesDialog() = default;

BOOL CServerPropertiesDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    // The lists are filled here, before SelectByPrefix needs their entries.
    AddNames(UI.Protocol, ProtocolNames());
    AddNames(UI.Mode, ModeNames());

    UI.DisplayName->setText(ToQString(m_Server.Name));
    // A default port of 0 means an address without a port shows an empty port field.
    const plib::CInetAddress address = plib::ParseInetAddress(m_Server.Address, 0);
    UI.Address->setText(ToQString(address.GetHost()));
    UI.Port->setText(address.GetPort() != 0 ? QString::number(address.GetPort()) : QString());
    // The box is checked only when the stored user name is exactly the anonymous name.
    UI.Anonymous->setChecked(m_Server.UserName == kAnonymousUser);
    UI.UserName->setText(ToQString(m_Server.UserName));
    UI.Password->setText(ToQString(m_Server.Password));
    SelectByPrefix(UI.Protocol, m_Server.Type);
    SelectByPrefix(UI.Mode, m_Server.DataConnectionMode);
    UI.DefaultPath->setText(ToQString(m_Server.DefaultRemotePath));
    UI.Description->setPlainText(ToQString(m_Server.Description));
    UI.Timeout->setText(QString::number(m_Server.Timeout));

    // setChecked emitted no clicked signal, so the checkbox state is applied to the user and
    // password fields by hand.
    OnAnonymousClicked();
    OnFieldChanged();
    // The setText calls above already fired OnDisplayNameChanged. The flag is recomputed here so
    // that a stored name equal to "user@host" keeps following the fields, and any other name is
    // kept.
    m_NameTyped = !(SuggestName() == m_Server.Name);
    return TRUE;
}

void CServerPropertiesDialog::showEvent(QShowEvent* event)
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::showEvent(event);
    // Each time the dialog is shown, the focus goes to the address field. The tip appears on every
    // show, with the last argument true only the first time.
    UI.Address->setFocus(Qt::OtherFocusReason);
    if (!m_TipText.IsEmpty()) {
        ShowInfoBalloonTip(UI.DisplayName, m_TipText, !m_TipShown);
        m_TipShown = true;
    }
}

void CServerPropertiesDialog::OnCancel()
{
    // The wait cursor lasts for the base class's OnCancel call.
    CBusyCursor busy;
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnCancel();
}

void CServerPropertiesDialog::OnDisplayNameChanged()
{
    m_NameTyped = true;
}

void CServerPropertiesDialog::OnFieldChanged()
{
    // The mode row is hidden only when the selected protocol's name is the SecureFtpText entry.
    const bool secure = SelectedName(UI.Protocol) == Ftp::SecureFtpText();
    UI.ModeLabel->setVisible(!secure);
    UI.Mode->setVisible(!secure);
    // The name is rebuilt while the user has not typed it or has emptied it. The flag is reset
    // after setText because setText itself set it through OnDisplayNameChanged.
    if (!m_NameTyped || UI.DisplayName->text().isEmpty()) {
        UI.DisplayName->setText(ToQString(SuggestName()));
        m_NameTyped = false;
    }
}

void CServerPropertiesDialog::OnAnonymousClicked()
{
    const bool anonymous = UI.Anonymous->isChecked();
    if (anonymous) {
        UI.UserName->setText(ToQString(kAnonymousUser));
        // The password is cleared here. ReadFields stores AnonymousPassword for the anonymous user
        // name instead.
        UI.Password->clear();
    }
    UI.UserName->setEnabled(!anonymous);
    UI.Password->setEnabled(!anonymous);
}

plib::TString CServerPropertiesDialog::SuggestName() const
{
    const plib::TString address = TextOf(UI.Address);
    if (address.IsEmpty())
        return plib::TString();
    // User "bob" and address "host:21" give "bob@host". The port is dropped.
    return TextOf(UI.UserName) + L"@" + plib::ParseInetAddress(address, 0).GetHost();
}

void CServerPropertiesDialog::ReadFields()
{
    m_Server.Type = SelectedName(UI.Protocol);
    m_Server.DataConnectionMode = SelectedName(UI.Mode);

    // For "host:2121" typed into the address, the field becomes "host", the port field becomes
    // "2121", and 2121 wins over whatever the port field held.
    const plib::CInetAddress typed = plib::ParseInetAddress(TextOf(UI.Address), 0);
    int port = typed.GetPort();
    if (port != 0) {
        UI.Address->setText(ToQString(typed.GetHost()));
        UI.Port->setText(QString::number(port));
    } else {
        // An empty port (or 0, which no server listens on) is the protocol's default.
        port = TextOf(UI.Port).ToInt(0);
        if (port <= 0)
            port = Ftp::GetDefaultPort(m_Server.Type);
    }
    // The record keeps host and port together as one address string.
    m_Server.Address = plib::CInetAddress(typed.GetHost(), port).ToString();

    m_Server.UserName = TextOf(UI.UserName);
    // Anonymity is decided by the user name, not by the checkbox. A user name typed as the
    // anonymous name also gets AnonymousPassword.
    m_Server.Password = m_Server.UserName == kAnonymousUser ? plib::TString(AnonymousPassword) : TextOf(UI.Password);
    // A separator is appended before the path is normalized with "/".
    m_Server.DefaultRemotePath = plib::NormalizePath(TextOf(UI.DefaultPath) + L"/", L"/");
    m_Server.Description = FromQString(UI.Description->toPlainText());
    // An empty timeout reads as 0. OnOkClicked has already refused values below 1.
    m_Server.Timeout = TextOf(UI.Timeout).ToInt(0);
    m_Server.Name = TextOf(UI.DisplayName);
    if (m_Server.Name.IsEmpty())
        m_Server.Name = SuggestName();
}

void CServerPropertiesDialog::OnOkClicked()
{
    // The timeout is checked first. A value below 1 is replaced by 10 and the dialog stays open.
    if (TextOf(UI.Timeout).ToInt(0) < 1) {
        ShowInfoBalloonTip(UI.Timeout, Tr(L"Please enter a timeout value bigger than 0"), true);
        UI.Timeout->setText(QStringLiteral("10"));
        return;
    }
    const plib::TString address = TextOf(UI.Address);
    if (address.IsEmpty()) {
        ShowInfoBalloonTip(UI.Address, Tr(L"Please enter a server address"), true);
        return;
    }
    // A malformed address ("[::1", "host:port:more") would be saved as a server nobody can reach.
    const plib::TString addressError = plib::ParseInetAddress(address, 0).GetError();
    if (!addressError.IsEmpty()) {
        ShowBalloonTip(addressError, Tr(L"Please enter a server address"), UI.Address, MB_ICONERROR, true);
        return;
    }
    if (TextOf(UI.UserName).IsEmpty()) {
        ShowInfoBalloonTip(UI.UserName, Tr(L"Please enter a username"), true);
        return;
    }
    // ReadFields runs only after every check passes. It also rewrites the address and port fields,
    // and this stays even if the test is then cancelled.
    ReadFields();

    auto control = std::make_shared<CTestControl>();
    auto handler = std::make_shared<CServerTestHandler>(this, control);
    plib::ThreadPool::CTaskInfo task;
    plib::ThreadPool::QueueTask(
        [server = m_Server, handler, control](plib::ThreadPool::CTaskInfo&) -> std::any {
            return TestServerConnection(server, handler,
                                        [control](const std::shared_ptr<Ftp::CClientEx>& client) { control->Adopt(client); });
        },
        task);

    int choice = 0;
    {
        CTaskDialogBuilder builder;
        builder->m_Config.hwndParent = this;
        builder->m_Config.dwFlags |= TDF_SHOW_MARQUEE_PROGRESS_BAR;
        builder.AppendText(builder->m_Config.pszMainInstruction,
                           TrFormat(L"Checking connection to %s", m_Server.Address));
        builder.AddDefaultButton(Tr(L"Skip"));
        builder.AddCancelButton(Tr(L"Cancel"));
        // The timer polls the task without waiting. When it returns true, the task dialog closes
        // with kTimerClosedResult.
        builder.SetTimerCallback([task](CXTaskDialog*) { return task.Wait(0); });
        choice = builder.Show();
    }
    if (choice == 1) {
        // "Cancel": back to the dialog; the attempt is aborted and its result dropped.
        control->Cancel();
        return;
    }
    if (choice != CTaskDialogBuilder::kTimerClosedResult) {
        // "Skip": the values are taken without the test's result.
        control->Cancel();
        EndDialog(IDOK);
        return;
    }
    // If the task has not finished, or gave something other than an ErrorCode, the cast yields
    // null. Then a soft assertion is reported and the dialog stays open.
    const std::any result = task.Wait(0) ? task.GetResult() : std::any();
    const auto* code = std::any_cast<Ftp::ErrorCode>(&result);
    if (!code) {
        plib::ReportSoftAssertion("CServerPropertiesDialog::OnOkClicked", "Task.GetResult(m_ErrorCode)");
        return;
    }
    m_ErrorCode = *code;
    // A successful test closes the dialog with IDOK. Any other code asks the user whether to
    // proceed.
    if (Ftp::IsErrorCodeSuccess(m_ErrorCode))
        EndDialog(IDOK);
    else
        OnTestFailed();
}

void CServerPropertiesDialog::OnTestFailed()
{
    CTaskDialogBuilder builder;
    builder->m_Config.hwndParent = this;
    builder->m_Config.pszMainIcon = TD_WARNING_ICON;
    builder.AppendText(builder->m_Config.pszMainInstruction,
                       TrFormat(L"Could not connect to %s, proceed anyway?", m_Server.Address));
    // The content holds the translated reason for m_ErrorCode.
    builder.AppendText(builder->m_Config.pszContent, TrResultText(m_ErrorCode));
    builder.SetMessageBoxButtons(MB_YESNO);
    // "No" leaves the properties dialog open for more edits.
    if (builder.Show() == IDYES)
        EndDialog(IDOK);
}

bool CServerPropertiesDialog::ApplyTestAnswer(const DialogTestFields& fields)
{
    // Keys are compared exactly. An unknown key stops at once with false, and the fields set
    // before it keep their new text.
    for (const auto& [key, value] : fields) {
        const QString text = ToQString(value);
        if (key == plib::TString(L"Name"))
            UI.DisplayName->setText(text);
        else if (key == plib::TString(L"Address"))
            UI.Address->setText(text);
        else if (key == plib::TString(L"Port"))
            UI.Port->setText(text);
        else if (key == plib::TString(L"Type"))
            UI.Protocol->setCurrentIndex(UI.Protocol->findText(text));
        else if (key == plib::TString(L"Mode"))
            UI.Mode->setCurrentIndex(UI.Mode->findText(text));
        else if (key == plib::TString(L"User"))
            UI.UserName->setText(text);
        else if (key == plib::TString(L"Password"))
            UI.Password->setText(text);
        else if (key == plib::TString(L"Anonymous")) {
            // Only the value "1" checks the box. Any other value unchecks it.
            UI.Anonymous->setChecked(value == plib::TString(L"1"));
            OnAnonymousClicked();
        } else if (key == plib::TString(L"Path"))
            UI.DefaultPath->setText(text);
        else if (key == plib::TString(L"Timeout"))
            UI.Timeout->setText(text);
        else if (key == plib::TString(L"Description"))
            UI.Description->setPlainText(text);
        else
            return false;
    }
    return true;
}

int CServerPropertiesDialog::DoModal()
{
    plib::CTestQuestion question;
    question.Kind = L"server";
    question.Title = Tr(L"Server Properties");
    question.Texts = {m_Server.Name, m_Server.Address, m_TipText};
    // The answer may hold a password.
    question.AnswerHoldsSecret = true;
    const CDialogTestAnswer answer = AskDialogTestAnswer(question);
    if (!answer.Active)
        return ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
    if (!answer.Fields)
        return IDCANCEL;
    Create();
    if (!ApplyTestAnswer(*answer.Fields))
        return IDCANCEL;
    // The result is cleared so that only EndDialog(IDOK) from OnOkClicked can make DoModal answer
    // IDOK. Every other outcome, including "Cancel", No or a refused field, answers IDCANCEL.
    setResult(0);
    OnOkClicked();
    return result() == IDOK ? IDOK : IDCANCEL;
}
