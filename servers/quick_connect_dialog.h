// CQuickConnectDialog: quick connect, the content of the main window's "Quick connect" bar. The
// user types a host (with an optional ":port") or a URL, a port, a user name and a password; the
// bar turns them into a saved-server record (ParseUrl), tries one connection with it on a
// CConnectToServerThread under a progress dialog and, when that succeeds, hands the record to the
// main window (ConnectCallback), which opens a pane for it. A pane that already shows the same
// address, type (plain FTP, FTP over TLS, SFTP), data connection mode, user and password only
// changes its folder. "Save..." hands the record to the server manager (SaveServerCallback)
// instead.
//
// Accepted input: a bare host, "host:port" or "[v6]:port" (the port field counts only when the
// host names no port), or a URL "scheme://[user[:password]@]host[:port][/path]" with the scheme
// ftp, ftpsx, ftpsi or sftp in any letter case; user, password and path are percent-decoded. A URL
// without a port gets 21 for ftp and the port field or the type's default port (990 for ftpsi, 22
// for sftp, 21 for ftpsx) for the others. No user name means "anonymous" with AnonymousPassword.
//
// Secrets: a URL typed into the host field loses its user name and password there as soon as it
// is parsed interactively; they go to the user-name and password fields. Log lines, titles and
// progress texts carry only the address.
//
// While the user types, the user-name list shows the users of the saved servers with that address
// and type, and choosing one fills in its saved password. Each time the host field gets the focus
// its suggestions are rebuilt from the saved servers (every "Plain FTP" server's address, then
// every server's URL, in file order).
//
// Threads: GUI thread only, except the connect threads, which reach the dialog only through its
// GUI invoker (PruneConnectThreads). Ownership: the main window holds the dialog; the dialog owns
// its connect threads, whose destruction waits for them to end.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/invoker.h"
#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class CConnectToServerThread;
class CCustomAutoComplete;
class QComboBox;
class QLineEdit;
class QPushButton;

// Where each URL of `text` starts: a scheme right before "://". After a blank or at the start of
// the text that always starts one; after anything else (a quote, a bracket, "name=", a word) only
// outside the password of the URL before it, so that "://" typed in a password starts no URL. That
// password runs from the ':' after the user name to the '@' after it, or past an unescaped '@'
// that a scheme and "://" follow ("ftp://u:p@ss://x@host/" is one URL). The one reading of where
// URLs and their passwords stand: the log hides by it and the command line is opened by it.
std::vector<std::size_t> FindUrlStarts(const plib::TString& text);
// `url` with the password of its user information replaced by "***" ("ftp://u:***@host/"; from the
// first ':' after the user name, which may hold an '@', to the last '@' before the host), for log
// lines: what quick connect reads as the password (to the end FindUrlStarts gives it), and, where
// the URL reads without one or not at all, everything from the user name's ':' to the last '@' (a
// password typed with an unescaped '#', '?', '/' or '@' in it). Without any '@' after that ':', what
// stands there is hidden to the end unless it is a port ("ftp://u:pass" of a password cut at a
// blank). A text without a user name followed by ':' comes back unchanged.
plib::TString HidePasswordInUrl(const plib::TString& url);
// `text`, a line for the log, with the password of every URL in it hidden as HidePasswordInUrl hides
// it, wherever the URL stands: at the start, after a blank, a quote, a bracket, "name=" or another
// word, whatever its scheme. A URL starts where FindUrlStarts says and runs up to the next URL, so
// that a password with a blank in it is hidden whole. Text before the first URL, and a text without
// one, stays as it is.
plib::TString HidePasswordsInCommandLine(const plib::TString& text);
// One command-line argument as a log line or a message may show it: HidePasswordsInCommandLine, and
// an argument that reads "user:password@host[:port][/path]" (no scheme: no URL, or a ':' ahead of
// its first "://", whose password then holds "://") loses its password as a URL does
// ("alice:***@host:21", also for "alice:ab://x@host"); "user:word" without an '@' after the ':'
// loses the word unless it is a port ("alice:***": the shell may have cut the password there).
plib::TString HidePasswordsInArgument(const plib::TString& argument);
// The arguments of a command line, each as HidePasswordsInArgument shows it, and a password that
// the shell cut at a blank hidden across the cut, with or without a scheme: an argument whose last
// URL ends inside its password ("ftp://u:Sp1half", "ftp://bob@example.com:Sp1half": no '@' after
// the password's ':') or that reads "user:word" without one ("alice:Sp1half") shows "ftp://u:***"
// or "alice:***", and the next arguments up to the first that holds an '@' (before any URL of its
// own) show "***" and "***@host/..." (an argument that starts with a URL of the client's schemes is
// that URL; one of another scheme, "b://x@host", may be the rest of the password).
std::vector<plib::TString> HidePasswordsInArguments(const std::vector<plib::TString>& arguments);

class CQuickConnectDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>,
                            public plib::CGuiAsynchronousInvoker<CQuickConnectDialog> {
    Q_OBJECT
public:
    enum : int {
        IdHost = 1027,
        IdPort = 1048,
        IdUserName = 1044,
        IdPassword = 1009,
        IdSave = 1028,
    };

    explicit CQuickConnectDialog(QWidget* parent);
    ~CQuickConnectDialog() override;

    QSize sizeHint() const override;

    // Called with the record of a trial connection that succeeded (on the connect thread; the main
    // window's ConnectToServer moves the work to the GUI thread itself).
    std::function<void(const CRegisteredFtpServer& server)> ConnectCallback;
    // "Save...": the record goes to the server manager's RegisterServer.
    std::function<void(const CRegisteredFtpServer& server)> SaveServerCallback;
    // Asked on "Connect" before any connection is made: the shell shows the URL's folder in an open
    // pane of the same server, type and log-in and returns true, or returns false when no open pane
    // matches (then the dialog connects, and ConnectCallback opens a new pane). GUI thread.
    std::function<bool(const CRegisteredFtpServer& server)> ReuseOpenPaneCallback;

    // Fills `server` (which comes in with the record's defaults) from the fields; false when the
    // input cannot be used. Interactive: a fault shows a balloon on the host field (an unknown
    // scheme, an empty host, an address that cannot be read) and the fields are rewritten with the
    // parsed parts (the URL's scheme, host and port in the host field, its user and password in
    // their fields, the port field emptied when the host names a port). Quiet: nothing visible
    // changes, and a URL's user and password are not taken.
    bool ParseUrl(CRegisteredFtpServer& server, bool interactive);

    // Connect (the button and Enter): ParseUrl interactively; a pane that shows the same server
    // (address, type, data connection mode, user and password) changes its folder to the record's
    // DefaultRemotePath, else a new connect thread starts.
    bool OnOK() override;
    // "Save...": ParseUrl interactively, then SaveServerCallback.
    void OnSave();
    // The host text changed: the user name and the password are emptied (a password goes only to
    // the host it was typed or saved for), and the user-name list is refilled from the saved servers
    // of that address and type (the first one selected, its password filled in). Nothing while a
    // connect starts.
    void OnHostChanged();
    // The user name changed: the first saved server of that address, type and user gives its
    // password; without one the password is emptied (it was typed or saved for another user).
    // Nothing while a connect starts or while the user name is empty.
    void OnUserNameChanged();
    // The port changed: the password is emptied (it was typed or saved for another server), then
    // OnUserNameChanged fills in a saved one of the new address. Nothing while a connect starts.
    void OnPortChanged();
    // The host field got the focus: its suggestions are rebuilt from the saved servers.
    void OnHostSetFocus();
    // Puts `url` into the host field, empties the user name and password, then runs OnHostChanged
    // and OnOK (the Open URL dialog and the URLs handed over by another start of the program).
    void ConnectToUrl(const plib::TString& url);

    // From the newest connect thread: every older attempt's progress dialog is cancelled and the
    // threads that have ended are released, each once its progress dialog is no longer shown.
    void PruneConnectThreads();

    struct {
        QLineEdit* Host = nullptr;
        QLineEdit* Port = nullptr;
        QComboBox* UserName = nullptr;
        QLineEdit* Password = nullptr;
        QPushButton* Save = nullptr;
        QPushButton* Connect = nullptr;
    } UI;

    // The host field's suggestion source, made at its first focus.
    QPointer<CCustomAutoComplete> m_AutoComplete;
    // The connection attempts; an entry becomes empty once a later attempt finds it ended.
    std::vector<std::shared_ptr<CConnectToServerThread>> m_ConnectThreads;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows a fault of the host field (interactive parses only).
    void ShowHostError(const plib::TString& text);
    // Sets a field's text without running the change handlers.
    void SetHostText(const plib::TString& text);
    void SetUserNameText(const plib::TString& text);
    // Starts a trial connection for the record (OnOK's last step).
    void StartConnectThread(const CRegisteredFtpServer& server);

    bool m_Busy = false;
};
