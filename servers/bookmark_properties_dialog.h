// CBookmarkPropertiesDialog: the modal "Bookmark a server folder:" dialog in which a bookmark of a
// saved server is made or edited: its name, the remote folder to open and the local folder to show
// beside it. The dialog edits its own copy (m_Bookmark); the caller reads it after DoModal returned
// IDOK and saves it.
//
// The name follows the remote path (normalised, without its leading "/") until the user types into
// it, and again whenever it is emptied. OK stores the remote path normalised with a leading "/" and
// the local path as typed; no field is checked (empty ones are accepted). "..." picks the local
// folder; the local path field completes names from the file system.
//
// Tests: with the test answer provider active, DoModal asks it under the kind "bookmark" (texts:
// the title and the three fields as they start) and shows nothing. The answer "cancel" or an empty
// one is Cancel; "ok" optionally followed by ",Name=...", ",Remote=...", ",Local=..." types those
// into the fields (in the order given) and presses OK.
//
// Threads: GUI thread only.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;

class CBookmarkPropertiesDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    static constexpr UINT kTemplateId = 143;
    enum : UINT { IdName = 1025, IdBrowse = 1026, IdLocalPath = 1029, IdRemotePath = 1030 };

    CBookmarkPropertiesDialog(QWidget* parent, const CServerBookmark& bookmark);
    ~CBookmarkPropertiesDialog() override;

    int DoModal();
    BOOL OnInitDialog() override;
    void OnOK() override;

    void OnNameChanged();
    void OnRemotePathChanged();
    void OnBrowseLocalPath();

    // The remote path field normalised, without leading "/".
    plib::TString SuggestName() const;

    CServerBookmark m_Bookmark;

    struct {
        QLineEdit* Name = nullptr;
        QLineEdit* RemotePath = nullptr;
        QLineEdit* LocalPath = nullptr;
        QPushButton* Browse = nullptr;
    } UI;

    bool m_NameTyped = false;
};
