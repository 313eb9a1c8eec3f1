// CServerPropertiesDialog: the modal "Server Properties" dialog in which a saved server is made or
// edited, and the connection test that runs before it accepts the values.
//
// The dialog edits its own record (m_Server); the caller reads it after DoModal returned IDOK and
// does all the saving. OK checks the timeout (above 0), the address (not empty, well formed) and the
// user name (not empty), each with a balloon on its field, then tests the values: one connection
// attempt on a thread of the process's thread pool while a task dialog with a marquee bar offers
// "Skip" (accept without the test's result) and "Cancel" (back to the dialog; the attempt is
// aborted). A failed attempt asks "Could not connect to %s, proceed anyway?" with the server's
// reason. The attempt's trust questions (a new SSH host key, a certificate that fails verification)
// go to the user through CGuiTrustAnswerer while the test's task dialog is up.
//
// The display name follows the address and user name ("user@host") until the user types into it,
// and again whenever it is emptied.
//
// Tests: with the test answer provider active, DoModal asks it under the kind "server" (texts: the
// title, the record's Name and Address and the tip) and shows nothing. The answer "cancel" or an
// empty one is Cancel. Otherwise it is "ok", optionally followed by assignments separated by ","
// that are typed into the fields before OK is pressed: Name, Address, Port, Type, Mode, User,
// Password, Anonymous (1 or 0), Path, Timeout, Description ("ok,Address=host:2121,Port="). OK then
// runs as for a user, the connection test and its questions included; when the dialog would stay
// open afterwards (a refused field, "Cancel", No), DoModal answers IDCANCEL.
//
// Threads: GUI thread only; the test runs on a pool thread with its own copy of the record.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/thread_pool.h"
#include "base/tstring.h"
#include "transfer/ftp_client_interface.h"
#include "transfer/ftp_error_code.h"
#include "transfer/registered_server.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace Ftp {
class CClientEx;
}

// The characters of a text up to its terminating zero.
std::wstring ToStdWString(const plib::TString& text);

// The connection test, on a pool thread: one connection attempt for the record (the reconnecting
// wrapper with a budget of 1) with `handler` on the client; the Ftp::ErrorCode it ended with. The
// client is released afterwards (the clean-up thread destroys it). When `abortHook` is given, it
// gets the client before the attempt, so that another thread can abort it.
Ftp::ErrorCode TestServerConnection(const CRegisteredFtpServer& server, const std::shared_ptr<Ftp::IClientHandler>& handler,
                                    const std::function<void(const std::shared_ptr<Ftp::CClientEx>&)>& abortHook = {});

class CServerPropertiesDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    static constexpr UINT kTemplateId = 132;
    enum : UINT {
        IdDisplayName = 1016,
        IdAddress = 1006,
        IdPort = 1048,
        IdAnonymous = 1008,
        IdUserName = 1007,
        IdPassword = 1009,
        IdProtocol = 1011,
        IdDefaultPath = 1012,
        IdTimeout = 1018,
        IdModeLabel = 1035,
        IdMode = 1034,
        IdDescription = 1010,
        IdOk = 1013,
        IdTestFailed = 1014,
    };

    // A record with an empty Address is a new server: the dialog starts from the defaults.
    CServerPropertiesDialog(QWidget* parent, const CRegisteredFtpServer& server, const plib::TString& tipText);
    ~CServerPropertiesDialog() override;

    int DoModal();
    BOOL OnInitDialog() override;
    // Closes the dialog under the wait cursor.
    void OnCancel() override;

    void OnOkClicked();
    void OnTestFailed();
    void OnFieldChanged();
    void OnDisplayNameChanged();
    void OnAnonymousClicked();

    // "user@host" from the fields; empty while the address field is.
    plib::TString SuggestName() const;
    // The fields into m_Server (a port typed into the address moves to the port field).
    void ReadFields();

    // The record being edited; after IDOK the result.
    CRegisteredFtpServer m_Server;

    struct {
        QLineEdit* DisplayName = nullptr;
        QLineEdit* Address = nullptr;
        QLineEdit* Port = nullptr;
        QCheckBox* Anonymous = nullptr;
        QLineEdit* UserName = nullptr;
        QLineEdit* Password = nullptr;
        QComboBox* Protocol = nullptr;
        QLineEdit* DefaultPath = nullptr;
        QPlainTextEdit* Description = nullptr;
        QLineEdit* Timeout = nullptr;
        QLabel* ModeLabel = nullptr;
        QComboBox* Mode = nullptr;
    } UI;

    // The result of the last connection test.
    Ftp::ErrorCode m_ErrorCode;
    bool m_NameTyped = false;
    plib::TString m_TipText;
    bool m_TipShown = false;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Types the test answer's assignments into the fields; false for an unknown key.
    bool ApplyTestAnswer(const std::vector<std::pair<plib::TString, plib::TString>>& fields);
};
