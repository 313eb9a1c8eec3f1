// CAssociationOptionsDialog: "Protocol Handling...", opened from the General options page. The user
// ticks the URL schemes of which the client is to be the desktop's default handler and chooses
// what the start-up check does when another program has taken them: "Ask", "Revert" (take them
// back) or "Ignore" (leave them).
//
// The grid has a row per scheme of the scheme table (url_schemes.h): "Protocol Name", a check box
// with the scheme, checked when the client is its handler now (IsDefaultHandlerFor), and
// "Description". OK applies each row in order - a checked one through SetAsDefaultHandler, an
// unchecked one through RestorePreviousHandler, which gives the scheme back to the handler it had
// before the client took it - and then writes the default-handler file: the checked schemes as
// ProtocolsToHandle and the choice as DefaultHandler (-1 "Ask", 1 "Revert", 0 "Ignore", the values
// the start-up check reads). Cancel changes nothing.
//
// Threads: GUI thread only. Ownership: made on the caller's stack and run with DoModal.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"

#include <functional>

class CExtGridWnd2;
class QComboBox;

// Calls `function` with the grid for each scheme of the table, in order.
void ForEachUrlSchemeWithGrid(
    const std::function<void(CExtGridWnd2& grid, const plib::TString& scheme, const plib::TString& description)>& function,
    CExtGridWnd2& grid);

// Appends the grid row of a scheme: its check-box cell under "Protocol Name" (checked when the
// client is the scheme's handler) and its description under "Description". A cell that cannot be
// made is logged as an assertion failure and ends the row there.
void AddProtocol(CExtGridWnd2& grid, const plib::TString& scheme, const plib::TString& description);

class CAssociationOptionsDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : int { IdGrid = 1042, IdChangedAction = 1041 };

    // The combo's items in order and the DefaultHandler value each one stands for.
    static int StoredValueOfChoice(int index);
    static int ChoiceOfStoredValue(int value);

    explicit CAssociationOptionsDialog(QWidget* parent);
    ~CAssociationOptionsDialog() override;

    BOOL OnInitDialog() override;
    // Applies the rows, writes the default-handler file and ends the dialog; a missing cell stops
    // it with nothing written and the dialog open, and so does a file that cannot be written
    // (reported in a balloon on the combo; the rows are applied by then).
    void OnOK() override;

    CExtGridWnd2* m_Grid = nullptr;
    QComboBox* m_ChangedAction = nullptr;
};
