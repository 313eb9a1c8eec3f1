/*
 * Implements the "General" page. BuildControls lays out the controls and hooks the path check box,
 * the browse button and the associations button; LoadControls fills them from the general
 * settings, the reload-interval table and the language list; SaveControls checks every field,
 * writes the general options file, updates the live settings and then writes the language file.
 * Reload intervals convert between the stored value and the list's seconds through
 * ReloadIntervalValues, and languages are matched by the id kept as each combo item's data, never
 * by position.
 */
#include "options/general_options_page.h"

#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/file_dialogs.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"
#include "language/language_file.h"
#include "language/language_module.h"
#include "language/translation.h"
#include "options/association_options_dialog.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "options/options_file_check.h"
#include "transfer/options.h"

#include <algorithm>

namespace {

// Bounds of the retries up-down arrows only; Save does not apply them, so a typed number outside
// 1..20 is stored as typed.
constexpr int kMinRetries = 1;
constexpr int kMaxRetries = 20;

} // namespace

const std::vector<std::pair<int, const wchar_t*>>& CGeneralOptionsDialog::ReloadIntervalValues()
{
    // Built once; its order is the combo's order, so a combo index is an index into this table.
    static const std::vector<std::pair<int, const wchar_t*>> values = {
        {0, L"Disable"},      {15, L"15 seconds"},  {30, L"30 seconds"},  {60, L"1 minute"},
        {120, L"2 minutes"},  {300, L"5 minutes"},  {900, L"15 minutes"}, {1800, L"30 minutes"},
    };
    return values;
}

std::function<void(QWidget* parent)>& CGeneralOptionsDialog::ProtocolAssociationsCommand()
{
    // The default command puts the dialog on the stack and runs it modally; the function is
    // returned by reference so it can be replaced.
    static std::function<void(QWidget*)> command = [](QWidget* parent) {
        CAssociationOptionsDialog dialog(parent);
        dialog.DoModal();
    };
    return command;
}

CGeneralOptionsDialog::CGeneralOptionsDialog() : COptionsPageScaffold(148, L"General", QSize(236, 236))
{
    // The page is built and loaded in the constructor, so the stored options are in force as soon
    // as the page exists.
    CreatePage();
    Load();
}

CGeneralOptionsDialog::~CGeneralOptionsDialog() = default;

void CGeneralOptionsDialog::BuildControls()
{
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::CheckBox, IdUseDefaultPath, L"Use default local path:", QRect(0, 0, 210, 10)},
        {EKind::Edit, IdDefaultPath, nullptr, QRect(0, 12, 210, 14)},
        {EKind::Button, IdBrowse, L"...", QRect(216, 12, 18, 14), kNoAutoDefault},
        {EKind::Label, 0, L"Number of retries on disconnection:", QRect(0, 36, 210, 8)},
        {EKind::Edit, IdRetries, nullptr, QRect(0, 48, 39, 14), kDigitsOnly},
        {EKind::Button, IdProtocolAssociations, L"Set Protocol Associations...", QRect(0, 144, 102, 14),
         kNoAutoDefault},
        {EKind::Label, 0, L"Reload remote file lists every ", QRect(0, 72, 228, 8)},
        {EKind::ComboBox, IdReloadInterval, nullptr, QRect(0, 81, 84, 30), kOpenListHeight},
        {EKind::Label, 0, L"Language:", QRect(0, 102, 90, 8)},
        {EKind::ComboBox, IdLanguage, nullptr, QRect(0, 114, 90, 30), kOpenListHeight},
    });
    m_UseDefaultPath = Control<QCheckBox>(*this, IdUseDefaultPath);
    m_DefaultPath = Control<QLineEdit>(*this, IdDefaultPath);
    EnablePathCompletion(m_DefaultPath);
    m_Browse = Control<QPushButton>(*this, IdBrowse);
    // The options window gives the page less room than its template: the path field narrows and
    // its browse button stays beside it, inside the page.
    AddDlgItemAnchor(this, IdDefaultPath, {0, 0, 100, 0});
    AddDlgItemAnchor(this, IdBrowse, {100, 0, 100, 0});
    m_Retries = Control<QLineEdit>(*this, IdRetries);
    // Placed just right of the retries box and bound to it, stepping within 1..20.
    m_RetriesUpDown = MakeOptionsUpDown(this, QRect(42, 48, 11, 14), IdRetriesUpDown, m_Retries, kMinRetries, kMaxRetries);
    m_ProtocolAssociations = Control<QPushButton>(*this, IdProtocolAssociations);
    m_ReloadInterval = Control<QComboBox>(*this, IdReloadInterval);
    m_Language = Control<QComboBox>(*this, IdLanguage);

    connect(m_UseDefaultPath, &QCheckBox::clicked, this, [this] { UpdatePathEdit(); });
    connect(m_Browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    // The command is looked up at click time, so a replacement made after BuildControls still
    // applies, and an empty one does nothing.
    connect(m_ProtocolAssociations, &QPushButton::clicked, this, [this] {
        if (ProtocolAssociationsCommand())
            ProtocolAssociationsCommand()(this);
    });
}

std::vector<std::pair<plib::TString, plib::TString>> CGeneralOptionsDialog::GetSelectableLanguages()
{
    std::vector<std::pair<plib::TString, plib::TString>> languages = GetAvailableLanguages();
    // The program's own language needs no module, so no module lists it; it can always be chosen.
    const plib::TString own = GetDefaultLanguageId();
    if (std::none_of(languages.begin(), languages.end(), [&own](const auto& entry) { return entry.first == own; }))
        languages.insert(languages.begin(), {own, Tr(own)});
    return languages;
}

void CGeneralOptionsDialog::UpdatePathEdit()
{
    // Only enables or disables; the path text stays in the field while the box is unticked.
    m_DefaultPath->setEnabled(m_UseDefaultPath->isChecked());
}

bool CGeneralOptionsDialog::LoadControls()
{
    // A missing or unreadable file gives the defaults.
    if (!LoadGeneralSettings())
        WriteGeneralSettings(GeneralOptions{});
    // Read after a possible write of the defaults, so the controls always show a complete record.
    const GeneralOptions options = ReadGeneralSettings();

    m_DefaultPath->setText(ToQString(options.DefaultLocalPath));
    // The box follows the path: an empty stored path loads as unticked.
    m_UseDefaultPath->setChecked(!options.DefaultLocalPath.IsEmpty());
    m_Retries->setText(QString::number(options.ReconnectRetryCount));

    m_ReloadInterval->clear();
    int selected = 0;
    const auto& intervals = ReloadIntervalValues();
    for (std::size_t index = 0; index < intervals.size(); ++index) {
        m_ReloadInterval->addItem(ToQString(Tr(intervals[index].second)));
        // The stored value v maps back to seconds as (v + 1) / 1000: 29999 gives 30 ("30 seconds")
        // and -1 gives 0 ("Disable"). A value matching no entry leaves index 0, "Disable".
        if (intervals[index].first == (options.ReloadRemoteListsInterval + 1) / 1000)
            selected = static_cast<int>(index);
    }
    m_ReloadInterval->setCurrentIndex(selected);

    // A sorted list: each entry keeps its language id.
    m_Language->clear();
    auto languages = GetSelectableLanguages();
    // Sorted by display name; names that compare equal keep the order of GetSelectableLanguages.
    std::stable_sort(languages.begin(), languages.end(),
                     [](const auto& left, const auto& right) { return ToQString(left.second) < ToQString(right.second); });
    // Adding the first item to an empty combo selects it, so the check below clears the selection
    // again when no id matched the current language.
    m_Language->setCurrentIndex(-1);
    for (const auto& [id, name] : languages) {
        m_Language->addItem(ToQString(name), ToQString(id));
        if (id == GetCurrentLanguage())
            m_Language->setCurrentIndex(m_Language->count() - 1);
    }
    if (m_Language->currentIndex() >= 0 && FromQString(m_Language->currentData().toString()) != GetCurrentLanguage())
        m_Language->setCurrentIndex(-1);

    UpdatePathEdit();
    return true;
}

bool CGeneralOptionsDialog::SaveControls()
{
    GeneralOptions Options;   // the defaults: 5 attempts, no path, no reload

    // Every check comes before anything is written.
    if (m_UseDefaultPath->isChecked()) {
        // An unticked box saves an empty path even when the field still holds text.
        Options.DefaultLocalPath = FromQString(m_DefaultPath->text());
        // A ticked box with an empty path passes and is stored empty, which loads as unticked.
        if (!Options.DefaultLocalPath.IsEmpty() && !plib::DirectoryExists(Options.DefaultLocalPath)) {
            ShowInfoBalloonTip(m_DefaultPath, Tr(L"Directory does not exist, please select another"),
                               true);
            return false;
        }
    }

    const auto Languages = GetSelectableLanguages();
    const plib::TString selectedId = FromQString(m_Language->currentData().toString());
    const auto chosen = std::find_if(Languages.begin(), Languages.end(),
                                     [&selectedId](const auto& entry) { return entry.first == selectedId; });
    // No selection (-1) and an id missing from the list (find_if gives end) both become
    // Languages.size(), which fails the assertion below.
    const std::size_t SelectedLanguageIndex = m_Language->currentIndex() < 0
                                                  ? Languages.size()
                                                  : static_cast<std::size_t>(chosen - Languages.begin());
    if (!PLIB_SOFT_ASSERT("CGeneralOptionsDialog::Save", SelectedLanguageIndex < Languages.size()))
        return false;

    // An empty or non-numeric box reads as -1; the balloon says why, and the assertion further
    // down ends the save once the interval check has passed.
    Options.ReconnectRetryCount = static_cast<int>(ReadEditNumber(m_Retries, -1));
    if (Options.ReconnectRetryCount == -1) {
        // An empty box would otherwise fail with nothing but the log to say why.
        ShowInfoBalloonTip(m_Retries, Tr(L"Please enter the number of retries on disconnection."),
                           true);
    }

    const int interval = m_ReloadInterval->currentIndex();
    if (interval < 0 || interval >= static_cast<int>(ReloadIntervalValues().size())) {
        plib::LogSoftAssertion("CGeneralOptionsDialog::Save",
                               "UINT(UI.ReloadIntervalCombo.GetCurSel()) < maxindexof(ReloadIntervalValues)");
        return false;
    }
    // For example "30 seconds" is stored as 29999 and "Disable" as -1.
    Options.ReloadRemoteListsInterval = ReloadIntervalValues()[static_cast<std::size_t>(interval)].first * 1000 - 1;

    if (!PLIB_SOFT_ASSERT("CGeneralOptionsDialog::Save", Options.ReconnectRetryCount != -1))
        return false;

    // The file first: the live record changes only once the file holds the values.
    if (!StoreOptionsFile(GetGeneralOptionsPath(), [&Options] { return SaveGeneralSettings(Options); },
                          m_UseDefaultPath))
        return false;
    WriteGeneralSettings(Options);

    const plib::TString languagePath = GetLanguageFilePath();
    // The language file is written after the general file; if it fails, the general options are
    // already stored and live, and the save still answers false.
    if (!StoreOptionsFile(languagePath, [&] { return SaveLanguageSetting(selectedId, L"Root")->Save(languagePath, kLanguageFileMode); },
                          m_Language))
        return false;
    // The notice appears only when the chosen id differs from the language now in use.
    if (selectedId != GetCurrentLanguage())
        AfxMessageBox(Tr(L"Please restart the application for the language setting to take full effect."),
                      MB_ICONINFORMATION);
    return true;
}

void CGeneralOptionsDialog::OnBrowse()
{
    const plib::TString folder =
        BrowseForFolder(this, L"Please choose a folder.", FromQString(m_DefaultPath->text()));
    // An empty answer means the folder browser was cancelled, and nothing changes; choosing a
    // folder also ticks the box.
    if (folder.IsEmpty())
        return;
    m_UseDefaultPath->setChecked(true);
    m_DefaultPath->setText(ToQString(folder));
    UpdatePathEdit();
}
