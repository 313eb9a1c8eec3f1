// What the file pane's clipboard, drop and menu code share (file_pane_clipboard.cpp,
// file_pane_drop.cpp, file_pane_menu.cpp). GUI thread.
#pragma once

#include "panes/file_browser_dialog.h"

#include <vector>

class CExtGridCell;

// Runs Copy, Cut, Paste or Properties when the command is enabled; false for any other command.
bool RunClipboardCommand(CFileBrowserDialog& pane, UINT id);

// Makes the pane's grid a drop target (drag enter, move, leave and drop on its viewport).
void InstallPaneDropTarget(CFileBrowserDialog& pane);

// The cell that holds the grid's focus (its current index), or null.
CExtGridCell* FocusedCell(CFileBrowserDialog& pane);

// Where a paste asked for at `cell` goes: the name cell of its row when that row is a folder the
// user points at (selected: the row a menu was opened on, or the focused row of a selection);
// null, the folder shown, for anything else (the list's empty area, no cell, a file, a row that
// only kept the focus after the user clicked beside the rows).
CExtGridCell* PasteTargetCell(CFileBrowserDialog& pane, CExtGridCell* cell);

// What a drop or paste on a pane does.
struct CDropDecision {
    enum EAction {
        Refuse,
        CopyLocal,   // the local pane's own entries into one of its folders
        Download,    // from `Source` (a connection pane) into the local pane
        Upload,      // from the local file system into the connection pane
    };
    EAction Action = Refuse;
    FileBrowserPtr Source;
    std::vector<WIN32_FIND_DATAW> Entries;   // full paths
    plib::TString Destination;               // a folder, ending with '/'
};

// The decision for `data` in `format` dropped on `cell` of `pane` (null: no cell) into
// `targetFolder` (empty: the pane's current folder). Nothing is started.
CDropDecision DecideDrop(CFileBrowserDialog& pane, const QByteArray& data, UINT format, CExtGridCell* cell,
                         const plib::TString& targetFolder);
