/*
 * Looks up the control by id in a created dialog and passes the anchor's two corners, as
 * percentage points, to AddAnchor.
 */
#include "uikit/dialog_anchor.h"

bool AddDlgItemAnchor(ProfuisDialogNs::CProfUISDlg* dialog, int controlId, const CDlgItemAnchor& anchor)
{
    if (!dialog || !dialog->IsWindowCreated())
        return false;
    QWidget* control = dialog->GetDlgItem(controlId);
    if (!control)
        return false;
    return dialog->AddAnchor(control, QPoint(anchor.Left, anchor.Top), QPoint(anchor.Right, anchor.Bottom));
}
