// CLogOptionsDialog: the options page "Logging": whether every connection writes a log file of its
// own and the folder of all log files (connlogs/logging_options.h), with two actions on the
// saved folder: View opens it with the desktop's handler, Delete deletes every "*.log" file in it.
//
// The log window makes the page and appends it to GetOptionsPages. The page keeps no copy of the
// options: the controls are the state between Load and Save. Saving with logging on and a folder
// that does not exist asks whether to create it; refusing, or a folder that cannot be made, keeps
// the page (Save answers false). A file that cannot be written is reported on the page. Delete
// never deletes a log that this process still writes (the application log, live connection logs):
// those are listed as failed.
//
// Threads: GUI thread only. Ownership: shared (the page list); the window is the page's own.
#pragma once

#include "uikit/options_page.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

class CLogOptionsDialog : public COptionsPageScaffold {
    Q_OBJECT
public:
    enum : int { IdEnable = 1037, IdFolder = 1045, IdBrowse = 1026, IdView = 1046, IdDelete = 1043 };

    CLogOptionsDialog();
    ~CLogOptionsDialog() override;

    void OnBrowse();
    void OnView();
    void OnDelete();

    // The controls (null while the window does not exist).
    QCheckBox* EnableBox() const { return m_Enable; }
    QLineEdit* FolderEdit() const { return m_Folder; }

protected:
    void BuildControls() override;
    void OnPageCreated() override;
    bool LoadControls() override;
    bool SaveControls() override;

private:
    void UpdateFolderEdit();

    QCheckBox* m_Enable = nullptr;
    QLineEdit* m_Folder = nullptr;
};
