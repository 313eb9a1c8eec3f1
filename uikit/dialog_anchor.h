// Anchoring a dialog's control by its control id: the short form the dialogs use when they lay
// out their template's controls (options pages, the overwrite question, the custom command
// dialog, the options window's host).
//
// Threads: GUI thread only.
#pragma once

#include "uikit/profuis_dialog.h"

// The two corners of an anchor in per cent of the dialog's growth (see CProfUISDlg::AddAnchor):
// the top-left corner moves by (Left, Top) per cent, the bottom-right corner by (Right, Bottom).
struct CDlgItemAnchor {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
};

// Anchors the dialog's control with that id (the first descendant carrying it) when the dialog's
// window has been created and has such a control; the anchor's answer then. False, with nothing
// changed, for a null dialog, a dialog whose window is not created (or was destroyed) and an id
// that no control carries.
bool AddDlgItemAnchor(ProfuisDialogNs::CProfUISDlg* dialog, int controlId, const CDlgItemAnchor& anchor);
