// The two extension-list pages under "Transfers": "Text files" (CTextFilesOptionsDialog, the
// extensions transferred in ASCII mode, "TextFilesOptions.xml") and "MODE Z Compression"
// (CDoNotCompressFilesOptionsDialog, the extensions sent without MODE Z compression,
// "DoNotFilesOptions.xml"). One page class with a one-column grid and "Add" and "Remove"; the
// second differs only in its title, its label and its list.
//
// The engine reads the lists afresh for every transfer (transfer/options.h), so a saved list holds
// from the next transfer on. Save keeps the rows' order and drops exact repeats and rows still
// holding the "new extension" placeholder; an empty row is an entry of its own. A list that cannot
// be written is reported on the page and the save answers false.
//
// Threads: GUI thread only. Ownership: the "Transfers" page owns both (shared pointers); the grid
// belongs to the page's window.
#pragma once

#include "uikit/grid_window.h"
#include "uikit/options_page.h"

#include <QLabel>
#include <QPointer>

#include <vector>

class CTextFilesOptionsDialog : public COptionsPageScaffold {
    Q_OBJECT
public:
    enum : int { IdLabel = 1052, IdGrid = 1051, IdAdd = 1043, IdRemove = 1050 };
    // The text of a row that "Add" made and nobody edited.
    static constexpr const wchar_t* kPlaceholder = L"new extension";

    CTextFilesOptionsDialog();
    ~CTextFilesOptionsDialog() override;

    // Stores the list as a whole; false when it could not be written.
    virtual bool SaveExtensionList(const std::vector<plib::TString>& list);
    // The stored list (the defaults when none is stored).
    virtual std::vector<plib::TString> LoadExtensionList();

    // "Add": a new row with the placeholder, focused, selected and in edit mode.
    void OnAdd();
    // "Remove" and the Delete key: every selected row goes.
    void OnRemove();

    // The grid (null while the window does not exist) and the rows' texts, top to bottom.
    CExtGridWnd2* GetGrid() const { return m_Grid; }
    std::vector<plib::TString> GetRowTexts() const;

protected:
    // The second page: its title and the text of its label.
    CTextFilesOptionsDialog(const wchar_t* title, const wchar_t* label);

    void BuildControls() override;
    bool LoadControls() override;
    bool SaveControls() override;

    QPointer<QLabel> m_Label;

private:
    void AddRow(const plib::TString& text);

    const wchar_t* m_LabelText;
    QPointer<CExtGridWnd2> m_Grid;
};

class CDoNotCompressFilesOptionsDialog : public CTextFilesOptionsDialog {
    Q_OBJECT
public:
    CDoNotCompressFilesOptionsDialog();

    bool SaveExtensionList(const std::vector<plib::TString>& list) override;
    std::vector<plib::TString> LoadExtensionList() override;
};
