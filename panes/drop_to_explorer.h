// The placeholder folder of a drag from a connection pane to the file manager.
//
// Entries of a server do not exist on disk, so a drag from a connection pane offers the file
// manager one empty placeholder folder in the temporary folder: "~" + random + ".tmp" + the marker
// "Corvane-DropToExplorer-Temp", made 0700, holding "DraggedFilesInfo.bin" (0600) with the bare
// upload-info block. When the folder is dropped, the copy hook (libCorvaneCopyHook.so) refuses the
// copy and hands the placeholder's path and the destination to the client, which downloads the
// entries there and deletes the placeholder.
//
// Pure file-system helpers; any thread unless said otherwise.
#pragma once

#include "base/tstring.h"

#include <optional>
#include <vector>

// "Corvane-DropToExplorer-Temp".
const wchar_t* GetDropToExplorerMarker();
// "DraggedFilesInfo.bin".
const wchar_t* GetDraggedFilesInfoName();

// Makes a new placeholder folder holding `block` and returns its path (no trailing '/'); empty
// when it could not be made (nothing is left behind then). A name already taken is retried. The
// folder counts as a live placeholder (IsLiveDropToExplorerFolder) until it is deleted.
plib::TString MakeDropToExplorerFolder(const std::vector<char>& block);

// Deletes the block file in `folder`, then the folder; results ignored (a folder the user put
// something into stays). The folder is no live placeholder from then on, whether or not it went.
void DeleteDropToExplorerFolders(const plib::TString& folder);

// Whether `path` (any spelling that leads to the same folder) is a placeholder that this process
// made and has not deleted since: the panes delete theirs at their next drag, at the hand-over and
// when they close, so this is a placeholder of an open pane. Any thread (the drop's answer is
// decided on the message channel's thread).
bool IsLiveDropToExplorerFolder(const plib::TString& path);

// Whether `folder` holds its record file with a block in it (a regular file that is not empty).
bool HoldsDraggedFilesInfo(const plib::TString& folder);

// Whether the copy hook's library ("libCorvaneCopyHook.so") lies in the program's folder; decided
// once per process (GUI thread).
bool IsCopyHookInstalled();
// Tests: replaces the decision (std::nullopt: decide from the program's folder again).
void SetCopyHookInstalledForTests(std::optional<bool> installed);
// The library's path in the program's folder.
plib::TString GetCopyHookLibraryPath();

// The path of `path` with its links resolved (realpath); empty when it does not exist.
plib::TString CanonicalFolderPath(const plib::TString& path);
