// CGeneralOptionsDialog: the options page "General": the default local folder of a new local
// pane, the number of reconnection attempts, how often remote lists reload themselves, the UI
// language and the protocol associations.
//
// The page is the one reader and writer of "GeneralOptions.xml" (transfer/options.h). The main
// window makes it at start-up and appends it to GetOptionsPages; the constructor builds the window
// and loads the file, which puts the stored options in force (the live GeneralOptions record)
// before the first connection.
//
// Save checks every field before it writes anything; then it writes "GeneralOptions.xml", puts the
// values into the live record and writes the language file (restart notice when the language
// changes). A file that cannot be written is reported on the page and the save answers false with
// the live record as it was.
//
// Threads: GUI thread only. Ownership: shared (the page list); the window is the page's own.
#pragma once

#include "uikit/options_page.h"
#include "options/options_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <utility>
#include <vector>

class CGeneralOptionsDialog : public COptionsPageScaffold {
    Q_OBJECT
public:
    enum : int {
        IdUseDefaultPath = 1030,
        IdDefaultPath = 1012,
        IdBrowse = 1026,
        IdRetries = 1032,
        IdRetriesUpDown = 1031,
        IdProtocolAssociations = 1043,
        IdReloadInterval = 1055,
        IdLanguage = 1056,
    };

    // The reload intervals in seconds, in list order ("Disable", "15 seconds" ... "30 minutes"). A
    // stored interval is the seconds times 1000 minus 1 (-1 for "Disable").
    static const std::vector<std::pair<int, const wchar_t*>>& ReloadIntervalValues();

    // The command of "Set Protocol Associations...": runs the associations dialog
    // (CAssociationOptionsDialog) modally over the page. Tests may replace it; an empty one makes
    // the button do nothing.
    static std::function<void(QWidget* parent)>& ProtocolAssociationsCommand();

    // Builds the window and loads the stored options.
    CGeneralOptionsDialog();
    ~CGeneralOptionsDialog() override;


    // The languages that can be chosen, as (id, display name): those of the language modules and,
    // when no module gives it, the program's own language first.
    static std::vector<std::pair<plib::TString, plib::TString>> GetSelectableLanguages();

    // The controls (null while the window does not exist).
    QCheckBox* UseDefaultPathBox() const { return m_UseDefaultPath; }
    QLineEdit* DefaultPathEdit() const { return m_DefaultPath; }
    QLineEdit* RetriesEdit() const { return m_Retries; }
    QComboBox* ReloadIntervalCombo() const { return m_ReloadInterval; }
    QComboBox* LanguageCombo() const { return m_Language; }
    QPushButton* BrowseButton() const { return m_Browse; }

    void OnBrowse();

protected:
    void BuildControls() override;
    bool LoadControls() override;
    bool SaveControls() override;

private:
    void UpdatePathEdit();

    QCheckBox* m_UseDefaultPath = nullptr;
    QLineEdit* m_DefaultPath = nullptr;
    QPushButton* m_Browse = nullptr;
    QLineEdit* m_Retries = nullptr;
    CUpDownCtrl* m_RetriesUpDown = nullptr;
    QPushButton* m_ProtocolAssociations = nullptr;
    QComboBox* m_ReloadInterval = nullptr;
    QComboBox* m_Language = nullptr;
};
