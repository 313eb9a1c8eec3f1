/*
 * A dialog that chooses which URL schemes the program handles by default and what happens when
 * another program takes them over. The constructor builds the controls, OnInitDialog fills the
 * combo box from the stored CDefaultHandlerOptions and adds one grid row per scheme through
 * ForEachUrlSchemeFn and AddProtocol, and OnOK applies each row and saves the options. Columns are
 * found again by their translated header text, so ProtocolColumn and DescriptionColumn must stay
 * identical to the headers given to AddColumn. Combo box indexes and stored values are converted
 * by StoredValueOfChoice and ChoiceOfStoredValue.
 */
#include "options/association_options_dialog.h"

#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "language/translation.h"
#include "url_handlers/default_handler.h"
#include "url_handlers/url_schemes.h"
#include "base/logger.h"
#include "options/options_file_check.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace {

// The column headers as shown (translated).
plib::TString ProtocolColumn()
{
    return Tr(L"Protocol Name");
}

plib::TString DescriptionColumn()
{
    return Tr(L"Description");
}

} // namespace

// Adapts a grid-bound callback to the two-argument callback that ForEachUrlSchemeFn takes.
void ForEachUrlSchemeWithGrid(
    const std::function<void(CExtGridWnd2& grid, const plib::TString& scheme, const plib::TString& description)>& function,
    CExtGridWnd2& grid)
{
    ForEachUrlSchemeFn([&](const plib::TString& scheme, const plib::TString& description) {
        function(grid, scheme, description);
    });
}

// Appends one row per call; when a cell is missing, the row stays in the grid, only partly filled.
void AddProtocol(CExtGridWnd2& grid, const plib::TString& scheme, const plib::TString& description)
{
    grid.RowAdd(1);
    const int row = grid.RowCountGet() - 1;
    auto* check = GetCheckBoxCell(grid, grid.FindColumnByHeaderText(ProtocolColumn()), row);
    if (!check) {
        plib::LogSoftAssertion("AddProtocol", "Cell");
        return;
    }
    check->SetText(scheme);
    // The box starts checked when the program is currently the handler for the scheme.
    check->SetCheck(IsDefaultHandlerFor(scheme) ? 1 : 0);
    auto* text = GetStringCellByColumnName(-1, grid, DescriptionColumn());
    if (!text) {
        plib::LogSoftAssertion("AddProtocol", "Cell");
        return;
    }
    // Shown in the program's language; the registry keeps the table's English description.
    text->SetText(Tr(description));
}

// Maps combo box positions to stored values: 0 gives -1, 1 gives 1, and 2 gives 0.
int CAssociationOptionsDialog::StoredValueOfChoice(int index)
{
    switch (index) {
    case 1: return 1;    // "Revert": take the schemes back
    case 2: return 0;    // "Ignore": leave them
    default: return -1;  // "Ask"
    }
}

int CAssociationOptionsDialog::ChoiceOfStoredValue(int value)
{
    if (value == -1)
        return 0;
    // A stored 5, for example, selects index 1.
    return value == 0 ? 2 : 1;   // every other value takes the schemes back, as "Revert" does
}

CAssociationOptionsDialog::CAssociationOptionsDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(152, parent)
{
    setWindowTitle(ToQString(Tr(L"Protocol Handling...")));
    // Sizes are in dialog units and are mapped to pixels, like every rectangle below.
    resize(MapDialogRect(QRect(0, 0, 303, 178)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Make Corvane Client the default application for the following protocols:",
         QRect(7, 7, 290, 8)},
    });
    m_Grid = new CExtGridWnd2(this);
    m_Grid->setGeometry(MapDialogRect(QRect(7, 18, 290, 96)));
    ProfuisDialogNs::SetDlgCtrlID(m_Grid, IdGrid);
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"If the above associations are changed by another program:", QRect(7, 120, 290, 8)},
        {EKind::ComboBox, IdChangedAction, nullptr, QRect(7, 136, 60, 14)},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(186, 156, 50, 14)},
        {EKind::Button, IDOK, L"OK", QRect(246, 156, 50, 14), kDefaultButton},
    });
    m_ChangedAction = Control<QComboBox>(*this, IdChangedAction);
    for (const wchar_t* item : {L"Ask", L"Revert", L"Ignore"})
        m_ChangedAction->addItem(ToQString(Tr(item)));
    auto* cancel = Control<QPushButton>(*this, IDCANCEL);
    auto* ok = Control<QPushButton>(*this, IDOK);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    // The grid is created between the two BuildDialogControls groups, so the tab order is set here
    // explicitly.
    setTabOrder(m_Grid, m_ChangedAction);
    setTabOrder(m_ChangedAction, ok);
    setTabOrder(ok, cancel);
}

CAssociationOptionsDialog::~CAssociationOptionsDialog() = default;

BOOL CAssociationOptionsDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    AddAnchor(m_Grid, QPoint(0, 0), QPoint(100, 0));
    const CDefaultHandlerOptions options;
    m_ChangedAction->setCurrentIndex(ChoiceOfStoredValue(options.DefaultHandler));
    m_Grid->AddColumn(ProtocolColumn(), 30);
    m_Grid->AddColumn(DescriptionColumn(), 70);
    // Must follow AddColumn, because AddProtocol finds its cells by header text.
    ForEachUrlSchemeWithGrid(AddProtocol, *m_Grid);
    m_Grid->FitColumns();
    return TRUE;
}

void CAssociationOptionsDialog::OnOK()
{
    CDefaultHandlerOptions options;
    // Rebuilt from the checked rows only, so a scheme that is unchecked drops out of the stored
    // list.
    options.ProtocolsToHandle.clear();
    const int protocolColumn = m_Grid->FindColumnByHeaderText(ProtocolColumn());
    for (int row = 0; row < m_Grid->RowCountGet(); ++row) {
        auto* check = GetCheckBoxCell(*m_Grid, protocolColumn, row);
        if (!check) {
            plib::LogSoftAssertion("CAssociationOptionsDialog::OnOK", "Cell");
            // Leaving here keeps the handler changes of earlier rows but saves no options and
            // leaves the dialog open.
            return;
        }
        auto* text = GetStringCellByColumnName(row, *m_Grid, DescriptionColumn());
        if (!text) {
            plib::LogSoftAssertion("CAssociationOptionsDialog::OnOK", "StringCell");
            return;
        }
        const plib::TString scheme = check->GetText();
        if (check->GetCheck()) {
            options.ProtocolsToHandle.push_back(scheme);
            // The scheme's untranslated description is registered, not the translated text shown
            // in the grid.
            SetAsDefaultHandler(scheme, GetUrlSchemeDescription(scheme));
        } else {
            RestorePreviousHandler(scheme);
        }
    }
    options.DefaultHandler = StoredValueOfChoice(m_ChangedAction->currentIndex());
    // A file that cannot be written is reported and the dialog stays open (the rows are applied).
    if (!StoreOptionsFile(GetDefaultHandlerFile(), [&options] { return options.Save(); }, m_ChangedAction))
        return;
    // Reached only after the options file was written.
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}
