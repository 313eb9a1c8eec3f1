// CCustomFtpCommandDialog: sends a command text typed by the user to the server of a pane's
// connection and shows the reply ("Execute custom command").
//
// While the dialog lives, its own handler object is the connection's handler (the pane's results
// are dropped meanwhile); the destructor gives the previous handler back. "Execute" posts
// IClient::ExecuteCommand to the connection's worker and returns at once; the OnCommand report is
// re-posted to the GUI thread and replaces the response text. A report that comes after the dialog
// is gone reaches nobody.
//
// Threads: GUI thread only. Ownership: the creator owns it (usually on the stack, for one DoModal).
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"
#include "transfer/ftp_client_interface.h"

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class CCustomCommandHandler;

// The reply text as the response box shows it: every CR and LF is a line-end mark, two marks in a
// row (not overlapping) count as one, and each mark becomes CR LF. So LF-only and CR LF replies show
// one line per reply line; an empty line survives only in the CR LF form.
plib::TString FoldCommandReplyLineEnds(const plib::TString& text);

class CCustomFtpCommandDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : UINT { IdCommand = 1012, IdResponse = 1014 };

    // `previousHandler` is the handler given back when the dialog goes (a wrapper's GetHandler names
    // its own forwarding handler, not its owner's, so the owner says which one it is).
    CCustomFtpCommandDialog(std::shared_ptr<Ftp::IClient> connection, std::weak_ptr<Ftp::IClientHandler> previousHandler,
                            QWidget* owner);
    ~CCustomFtpCommandDialog() override;

    BOOL OnInitDialog() override;
    // "Execute" (and Enter): never ends the dialog.
    void OnOK() override;
    // The connection's report (GUI thread; the handler re-posts it here).
    void OnCommand(Ftp::ErrorCode result, const plib::TString& command);

    struct {
        QLineEdit* Command = nullptr;
        QPlainTextEdit* Response = nullptr;
        QPushButton* Execute = nullptr;
        QPushButton* Close = nullptr;
    } UI;

private:
    std::shared_ptr<Ftp::IClient> m_Connection;
    std::weak_ptr<Ftp::IClientHandler> m_PreviousHandler;
    std::shared_ptr<CCustomCommandHandler> m_Handler;
};
