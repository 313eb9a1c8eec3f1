/*
 * Implements the "Logging" page. BuildControls creates the controls, OnPageCreated adds path
 * completion and anchors, LoadControls fills them from the stored logging options, and
 * SaveControls checks the folder, offering to create it, and stores the options through
 * StoreOptionsFile. View and Delete read the stored options again instead of the controls, so they
 * act on the last saved folder and ignore edits not yet saved.
 */
#include "options/log_options_page.h"

#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/file_dialogs.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "platform/last_error.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"
#include "options/options_controls.h"
#include "options/options_file_check.h"

#include <cerrno>
#include <vector>

CLogOptionsDialog::CLogOptionsDialog() : COptionsPageScaffold(156, L"Logging", QSize(200, 152)) {}

CLogOptionsDialog::~CLogOptionsDialog() = default;

void CLogOptionsDialog::OnPageCreated()
{
    // Uses m_Folder, so it relies on BuildControls having made the controls first.
    EnablePathCompletion(m_Folder);
    AddDlgItemAnchor(this, IdFolder, {0, 0, 100, 0});
    AddDlgItemAnchor(this, IdBrowse, {100, 0, 100, 0});
}

void CLogOptionsDialog::BuildControls()
{
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"These options will only affect new connections:", QRect(0, 0, 226, 8)},
        {EKind::CheckBox, IdEnable, L"Enable logging", QRect(0, 12, 186, 10)},
        {EKind::Label, 0, L"Path where to store log files:", QRect(0, 25, 186, 8)},
        {EKind::Edit, IdFolder, nullptr, QRect(0, 36, 162, 14)},
        {EKind::Button, IdBrowse, L"...", QRect(168, 36, 18, 14), kNoAutoDefault},
        {EKind::Label, 0, L"Log Files:", QRect(0, 54, 126, 8)},
        {EKind::Button, IdView, L"View", QRect(0, 66, 72, 14), kNoAutoDefault},
        {EKind::Button, IdDelete, L"Delete", QRect(0, 84, 72, 14), kNoAutoDefault},
    });
    m_Enable = Control<QCheckBox>(*this, IdEnable);
    m_Folder = Control<QLineEdit>(*this, IdFolder);
    auto* browse = Control<QPushButton>(*this, IdBrowse);
    auto* view = Control<QPushButton>(*this, IdView);
    auto* remove = Control<QPushButton>(*this, IdDelete);

    // Only a user click emits clicked; setChecked in Load and Browse does not, so those calls
    // update the folder field themselves.
    connect(m_Enable, &QCheckBox::clicked, this, [this] { UpdateFolderEdit(); });
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(view, &QPushButton::clicked, this, [this] { OnView(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
}

void CLogOptionsDialog::UpdateFolderEdit()
{
    m_Folder->setEnabled(m_Enable->isChecked());
}

bool CLogOptionsDialog::LoadControls()
{
    const LoggingOptions options = LoadLoggingOptions();
    m_Enable->setChecked(options.Enabled);
    m_Folder->setText(ToQString(options.LogDirectory));
    UpdateFolderEdit();
    return true;
}

bool CLogOptionsDialog::SaveControls()
{
    LoggingOptions options;
    // The folder is saved even with logging off, and it is checked only when logging is on.
    options.Enabled = m_Enable->isChecked();
    options.LogDirectory = FromQString(m_Folder->text());

    if (options.Enabled && !plib::PathExists(options.LogDirectory)) {
        const int answer = AfxMessageBox(TrFormat(L"Path '%s' does not exist, create?", options.LogDirectory),
                                         MB_ICONQUESTION | MB_YESNO);
        // Any answer but Yes keeps the page open, with a balloon on the folder field.
        if (answer != IDYES) {
            ShowInfoBalloonTip(m_Folder, Tr(L"Path does not exist"), false);
            return false;
        }
        // An empty path names no folder: creating it fails like any other folder that cannot be made.
        if (options.LogDirectory.IsEmpty()) {
            ::SetLastError(ENOENT);
        }
        // The folder is created with mode 0700, readable by its owner only, along with any missing
        // parents.
        if (options.LogDirectory.IsEmpty() || !plib::CreateDirectoryRecursive(options.LogDirectory, 0700)) {
            // The text comes from the last error, which is ENOENT for an empty path and otherwise
            // whatever the failed creation left.
            ShowBalloonTip(plib::GetErrorText(), Tr(L"Could not create directory"), m_Folder,
                           MB_ICONERROR, true);
            return false;
        }
    }

    // The options file sits in the data folder; a write failure is reported on the enable box.
    return StoreOptionsFile(plib::GetDataFolder() + kLoggingOptionsFileName,
                            [&options] { return SaveLoggingOptions(options); }, m_Enable);
}

void CLogOptionsDialog::OnBrowse()
{
    const plib::TString folder = BrowseForFolder(this, Tr(L"Please choose a folder."),
                                                 FromQString(m_Folder->text()));
    if (folder.IsEmpty())
        return;
    // Choosing a folder also turns logging on.
    m_Enable->setChecked(true);
    m_Folder->setText(ToQString(folder));
    UpdateFolderEdit();
}

void CLogOptionsDialog::OnView()
{
    // Reads the stored folder, not the field, so an unsaved folder is not opened.
    const LoggingOptions options = LoadLoggingOptions();
    if (plib::DirectoryExists(options.LogDirectory))
        plib::ShellOpenFile(L"open", options.LogDirectory, this);
    else
        AfxMessageBox(TrFormat(L"Directory %s does not exist", options.LogDirectory), MB_ICONERROR);
}

void CLogOptionsDialog::OnDelete()
{
    const LoggingOptions options = LoadLoggingOptions();
    if (AfxMessageBox(TrFormat(L"Delete all log files (*.log) in %s?", options.LogDirectory),
                      MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;

    // Only files matching "*.log" in the folder itself are listed.
    const std::vector<plib::TString> files = plib::ListFilePaths(options.LogDirectory, L"*.log");
    std::vector<plib::TString> failed;
    plib::TString lastError;
    for (const plib::TString& file : files) {
        // A log this process still writes is not deleted: Linux would let it go on into a deleted
        // file. It fails as a file in use.
        if (!DeleteLogFileUnlessOpen(file)) {
            // An open log reports EBUSY; any other failure takes its error from errno. Only the
            // last failure's text is shown.
            const DWORD error = IsOpenLogFile(file) ? static_cast<DWORD>(EBUSY) : ::SetLastErrorFromErrno();
            failed.push_back(file);
            lastError = plib::GetErrorText(error);
        }
    }

    if (!failed.empty()) {
        AfxMessageBox(Tr(L"Could not delete the following files:") + L"\r\n" +
                          plib::JoinStrings(failed, L"\r\n") + L"\r\n\r\n" + lastError,
                      MB_ICONERROR);
        return;
    }
    // Reached only when no deletion failed, so the count is every file listed, zero for an empty
    // folder.
    AfxMessageBox(TrFormat(L"%d log files in %s where successfully deleted", static_cast<int>(files.size()),
                           options.LogDirectory),
                  MB_ICONINFORMATION);
}
