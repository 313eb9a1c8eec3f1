/*
 * Implements the two extension-list option pages: an editable one-column grid of extensions with
 * "Add" and "Remove", filled from and stored to a list through the virtual LoadExtensionList and
 * SaveExtensionList pair. BuildControls creates the label, grid and buttons and hooks the grid's
 * edit-complete and Delete-key callbacks; LoadControls refills the grid from the list;
 * SaveControls gathers the row texts through GetRowTexts, filters them and hands the result to
 * SaveExtensionList. The second page's class supplies its own title and label and overrides only
 * the two list methods, so all grid handling is shared.
 */
#include "options/extension_list_pages.h"

#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/grid_cell.h"
#include "language/translation.h"
#include "options/options_controls.h"
#include "options/options_file_check.h"
#include "transfer/options.h"

#include <QItemSelectionModel>

#include <algorithm>

// ---- CTextFilesOptionsDialog ------------------------------------------------------------------

CTextFilesOptionsDialog::CTextFilesOptionsDialog()
    : CTextFilesOptionsDialog(L"Text files", L"Transfer following files in ASCII mode:")
{
}

// Keeps the label pointer, not a copy of the text, so the text must outlive the page; both
// constructors pass string literals.
CTextFilesOptionsDialog::CTextFilesOptionsDialog(const wchar_t* title, const wchar_t* label)
    : COptionsPageScaffold(157, title, QSize(513, 140)), m_LabelText(label)
{
}

CTextFilesOptionsDialog::~CTextFilesOptionsDialog() = default;

void CTextFilesOptionsDialog::BuildControls()
{
    using namespace DialogKit;
    BuildDialogControls(*this, {{EKind::Label, IdLabel, m_LabelText, QRect(0, 0, 326, 8)}});
    m_Label = Control<QLabel>(*this, IdLabel);
    m_Grid = new CExtGridWnd2(this);
    m_Grid->setGeometry(MapDialogRect(QRect(0, 12, 94, 80)));
    ProfuisDialogNs::SetDlgCtrlID(m_Grid, IdGrid);
    m_Grid->show();
    BuildDialogControls(*this, {
        {EKind::Button, IdAdd, L"Add", QRect(109, 18, 50, 14), kNoAutoDefault},
        {EKind::Button, IdRemove, L"Remove", QRect(109, 42, 50, 14), kNoAutoDefault},
    });
    auto* add = Control<QPushButton>(*this, IdAdd);
    auto* remove = Control<QPushButton>(*this, IdRemove);

    m_Grid->AddColumn(Tr(L"File Extension"), 100);
    m_Grid->FitColumns();
    // Only a confirmed edit on an existing cell writes the text back; a cancelled edit leaves the
    // old text, so a row from "Add" that nobody edits keeps the placeholder and is dropped on
    // save.
    m_Grid->m_onEditComplete = [this](CExtGridCell* cell, plib::TString& text, bool save) {
        if (save && cell) {
            cell->SetText(text);
            m_Grid->viewport()->update();
        }
    };
    // The Delete key goes through the same OnRemove as the button, so both remove every selected
    // row.
    m_Grid->m_onDeleteKey = [this] { OnRemove(); };
    AddDlgItemAnchor(this, IdGrid, {0, 0, 0, 100});

    connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnRemove(); });
}

void CTextFilesOptionsDialog::AddRow(const plib::TString& text)
{
    // RowAdd(1) appends one row and gives its index; the cell is made editable so the extension
    // can be typed in place.
    const int row = m_Grid->RowAdd(1);
    CExtGridCell* cell = m_Grid->GridCellGetOrCreate<CExtGridCellString>(0, row);
    cell->SetEditable(true);
    cell->SetText(text);
}

bool CTextFilesOptionsDialog::LoadControls()
{
    // The list is read before the rows are cleared, and a second load replaces the rows instead of
    // appending to them.
    const std::vector<plib::TString> list = LoadExtensionList();
    m_Grid->RowRemoveAll();
    for (const plib::TString& extension : list)
        AddRow(extension);
    return true;
}

std::vector<plib::TString> CTextFilesOptionsDialog::GetRowTexts() const
{
    std::vector<plib::TString> texts;
    // Before the window exists there is no grid, and the answer is an empty list.
    if (!m_Grid)
        return texts;
    for (int row = 0; row < m_Grid->RowCountGet(); ++row) {
        const CExtGridCell* cell = m_Grid->GridCellGet(0, row);
        // A row without a cell counts as an empty text, which save keeps as an entry of its own.
        texts.push_back(cell ? cell->GetText() : plib::TString());
    }
    return texts;
}

bool CTextFilesOptionsDialog::SaveControls()
{
    std::vector<plib::TString> list;
    for (const plib::TString& text : GetRowTexts()) {
        // Keeps the first occurrence in row order: rows "txt", "new extension", "htm", "txt" save
        // as "txt", "htm". The repeat check is a linear search, one per row.
        if (text == kPlaceholder || std::find(list.begin(), list.end(), text) != list.end())
            continue;
        list.push_back(text);
    }
    // On failure the error is shown at the grid and false keeps the page from closing.
    if (!SaveExtensionList(list)) {
        ShowOptionsWriteError(m_Grid);
        return false;
    }
    return true;
}

void CTextFilesOptionsDialog::OnAdd()
{
    if (!m_Grid)
        return;
    AddRow(kPlaceholder);
    // AddRow appends, so the new row is the last one.
    const int row = m_Grid->RowCountGet() - 1;
    // Focus goes to the grid first so that the editor opened by edit() gets the keyboard with the
    // placeholder already selected as the current row.
    m_Grid->setFocus();
    m_Grid->SelectRowRange(row, row);
    const QModelIndex index = m_Grid->model()->index(row, 0);
    m_Grid->setCurrentIndex(index);
    m_Grid->edit(index);
}

void CTextFilesOptionsDialog::OnRemove()
{
    if (!m_Grid)
        return;
    // From the top; the row that moves into a removed row's place is looked at again.
    for (int row = 0; row < m_Grid->RowCountGet();) {
        if (m_Grid->selectionModel()->isRowSelected(row, QModelIndex()))
            m_Grid->RowRemove(row);
        else
            ++row;
    }
}

bool CTextFilesOptionsDialog::SaveExtensionList(const std::vector<plib::TString>& list)
{
    // WriteOptionsFile takes the file path and the callable that writes the list; its answer is
    // the page's success.
    return WriteOptionsFile(GetTextFileExtensionsPath(), [&list] { return SaveTextFileExtensions(list); });
}

std::vector<plib::TString> CTextFilesOptionsDialog::LoadExtensionList()
{
    // The base page's list is the one of text-mode extensions.
    return LoadTextFileExtensions();
}

// ---- CDoNotCompressFilesOptionsDialog ---------------------------------------------------------

CDoNotCompressFilesOptionsDialog::CDoNotCompressFilesOptionsDialog()
    : CTextFilesOptionsDialog(L"MODE Z Compression", L"Do not apply MODE Z compression to files of following types:")
{
}

bool CDoNotCompressFilesOptionsDialog::SaveExtensionList(const std::vector<plib::TString>& list)
{
    // Same as the base page, but with the path and the list of extensions exempt from MODE Z.
    return WriteOptionsFile(GetDoNotCompressExtensionsPath(), [&list] { return SaveDoNotCompressExtensions(list); });
}

std::vector<plib::TString> CDoNotCompressFilesOptionsDialog::LoadExtensionList()
{
    return LoadDoNotCompressExtensions();
}
