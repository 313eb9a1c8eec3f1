/*
 * Implements the custom-command dialog. The constructor lays out the controls and installs a
 * forwarding handler on the connection. OnOK posts the typed command to the connection's worker.
 * Each report comes back on the GUI thread, where OnCommand folds its line ends and replaces the
 * response text. The destructor restores the previous handler, so the swap lasts exactly as long
 * as the dialog.
 */
#include "panes/custom_ftp_command_dialog.h"
#include "panes/posted_command.h"

#include "uikit/dialog_controls.h"
#include "uikit/gui_thread_call.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

namespace {

} // namespace

// The connection's handler while the dialog is open: re-posts OnCommand to the GUI thread, where
// it reaches the dialog only while the dialog lives.
class CCustomCommandHandler : public Ftp::IClientHandler {
public:
    explicit CCustomCommandHandler(CCustomFtpCommandDialog* dialog) : m_Dialog(dialog) {}

    void OnCommand(Ftp::ErrorCode result, const plib::TString& command) override
    {
        // Result and command are captured by value because the lambda runs later on the GUI
        // thread, after this call on the connection's side has returned.
        PostToGui(m_Dialog, [result, command](CCustomFtpCommandDialog& dialog) { dialog.OnCommand(result, command); });
    }

private:
    const QPointer<CCustomFtpCommandDialog> m_Dialog;
};

plib::TString FoldCommandReplyLineEnds(const plib::TString& text)
{
    // CR and LF first become one marker value, so the second loop treats both alike. A text that
    // already holds this control character has it folded as a line end too.
    constexpr wchar_t kMark = 1;
    std::wstring marked = text.ToStdWString();
    for (wchar_t& c : marked)
        if (c == L'\r' || c == L'\n')
            c = kMark;
    std::wstring folded;
    folded.reserve(marked.size() + marked.size() / 2);
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] != kMark) {
            folded += marked[i];
            continue;
        }
        // Example: "a\r\n\r\nb" marks to a,M,M,M,M,b, which folds to a CR LF CR LF b, keeping the
        // empty line. "a\n\nb" marks to a,M,M,b, whose single pair gives one CR LF, so its empty
        // line is lost.
        if (i + 1 < marked.size() && marked[i + 1] == kMark)
            ++i;   // a pair of marks is one line end
        folded += L"\r\n";
    }
    return plib::TString(folded);
}

CCustomFtpCommandDialog::CCustomFtpCommandDialog(std::shared_ptr<Ftp::IClient> connection,
                                                 std::weak_ptr<Ftp::IClientHandler> previousHandler, QWidget* owner)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(118, owner), m_Connection(std::move(connection)),
      m_PreviousHandler(std::move(previousHandler))
{
    setWindowTitle(ToQString(Tr(L"Execute custom command")));
    resize(MapDialogRect(QRect(0, 0, 285, 190)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Edit, IdCommand, nullptr, QRect(6, 18, 270, 14)},
        {EKind::Button, IDOK, L"Execute", QRect(222, 36, 50, 14), kDefaultButton},
        {EKind::TextBox, IdResponse, nullptr, QRect(6, 54, 270, 108), kReadOnly | kNoWrap},
        {EKind::Button, IDCANCEL, L"Close", QRect(216, 168, 50, 14)},
        {EKind::Label, 0, L"Command:", QRect(6, 6, 210, 8)},
        {EKind::Label, 0, L"Response:", QRect(6, 42, 210, 8)},
    });
    UI.Command = Control<QLineEdit>(*this, IdCommand);
    auto* execute = UI.Execute = Control<QPushButton>(*this, IDOK);
    UI.Response = Control<QPlainTextEdit>(*this, IdResponse);
    auto* close = UI.Close = Control<QPushButton>(*this, IDCANCEL);
    connect(execute, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(close, &QPushButton::clicked, this, [this] { OnCancel(); });

    m_Handler = std::make_shared<CCustomCommandHandler>(this);
    // With no connection, no handler is installed and OnOK sends nothing.
    if (m_Connection)
        m_Connection->SetHandler(m_Handler);
}

CCustomFtpCommandDialog::~CCustomFtpCommandDialog()
{
    // Hands back the handler the owner named; m_Handler is released with the dialog.
    if (m_Connection)
        m_Connection->SetHandler(m_PreviousHandler);
}

BOOL CCustomFtpCommandDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    AddAnchor(UI.Command, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.Response, QPoint(0, 0), QPoint(100, 100));
    AddAnchor(UI.Execute, QPoint(100, 0), QPoint(100, 0));
    AddAnchor(UI.Close, QPoint(100, 100), QPoint(100, 100));
    AddToolTip(UI.Command, Tr(L"The text of the command to execute"));
    AddToolTip(UI.Response, Tr(L"The text of the command response"));
    return TRUE;
}

void CCustomFtpCommandDialog::OnOK()
{
    const plib::TString command = FromQString(UI.Command->text());
    if (command.IsEmpty()) {
        AfxMessageBox(Tr(L"Please enter the command to execute"), MB_OK);
        return;
    }
    // A command that a lost connection cut is never sent again (it may have run): the response
    // says that it was cut.
    if (m_Connection)
        PostCommandTellingCut(
            *m_Connection, [command](Ftp::IClient& client) { return client.ExecuteCommand(command); }, nullptr,
            [dialog = QPointer<CCustomFtpCommandDialog>(this), command](const Ftp::ErrorCode& loss) {
                // Only the cut report comes back this way, as the result for the same command. An
                // ordinary reply arrives through the installed handler's OnCommand.
                PostToGui(dialog, [loss, command](CCustomFtpCommandDialog& target) { target.OnCommand(loss, command); });
            });
}

void CCustomFtpCommandDialog::OnCommand(Ftp::ErrorCode result, const plib::TString& /*command*/)
{
    plib::TString text = result.GetText(true);
    // The text is compared with that of an empty kInProgress result, so the interim report shows a
    // readable line instead of the raw code text.
    if (text == Ftp::ErrorCode(L"", Ftp::kInProgress).GetText(true))
        text = Tr(L"Executing the command...");
    // Each report replaces the whole box, so only the latest reply is shown.
    UI.Response->setPlainText(ToQString(FoldCommandReplyLineEnds(text)));
}
