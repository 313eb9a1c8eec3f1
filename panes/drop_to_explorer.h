// The placeholder folder of a drag from a connection pane to the file manager.
//
// Entries of a server do not exist on disk, so a drag from a connection pane offers the file
// manager one empty placeholder folder in the temporary folder: "~" + random + ".tmp" + the marker
// "Corvane-DropToExplorer-Temp", made 0700, holding "DraggedFilesInfo.bin" (0600) with the bare
// upload-info block and the run mark "CorvaneRun.lock" (0600), which the run that made it keeps
// locked (flock) until it deletes the placeholder or ends, so that a later run knows the
// placeholders of runs that ended without deleting theirs (a kill, a crash). When the folder is dropped, the copy hook (libCorvaneCopyHook.so) refuses the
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
// "CorvaneRun.lock".
const wchar_t* GetDropToExplorerRunMarkName();

// Makes a new placeholder folder holding `block` and its run mark, and returns its path (no
// trailing '/'); empty when it could not be made (nothing is left behind then). A name already
// taken is retried. The folder counts as a live placeholder (IsLiveDropToExplorerFolder) of the
// pane that `block` names until it is deleted: only a pane makes placeholders, with its own
// identifier in the block, and it deletes them at its close.
plib::TString MakeDropToExplorerFolder(const std::vector<char>& block);

// Deletes the block file and the run mark in `folder`, then the folder; results ignored (a folder
// the user put something into stays). The folder is no live placeholder from then on, whether or
// not it went, and its mark's lock is let go.
void DeleteDropToExplorerFolders(const plib::TString& folder);

// Deletes, as DeleteDropToExplorerFolders does, the placeholders in the temporary folder that runs
// of the client which have ended left behind: folders of the user's, named as placeholders are,
// whose run mark (a file of the user's with the mark's text) no live process holds locked. A folder
// without the mark (a user's, an older version's) and the placeholders of runs still alive (another
// window of the client, a test beside it) stay. Each deletion is logged. Blocks for one pass over
// the temporary folder.
void DeleteDropToExplorerFoldersOfEndedRuns();

// Holds the live placeholder `folder` (or lets it go again): its drop has reached a file manager
// that has not finished with it, or the client has taken its drop and the hand-over has not run
// yet. The pane's next drag keeps a held placeholder (its close and the hand-over delete it).
// Nothing for a folder that is no live placeholder. Any thread.
void HoldDropToExplorerFolder(const plib::TString& folder, bool held);
bool IsDropToExplorerFolderHeld(const plib::TString& folder);

// Whether `path` (any spelling that leads to the same folder) is a placeholder that this process
// made and has not deleted since: the panes delete theirs at their next drag, at the hand-over and
// when they close, so this is a placeholder of an open pane. Any thread (the drop's answer is
// decided on the message channel's thread).
bool IsLiveDropToExplorerFolder(const plib::TString& path);

// The live placeholder whose file name is `name`; empty when there is none. Any thread.
plib::TString FindLiveDropToExplorerFolder(const plib::TString& name);

// Why the placeholder `folder` cannot be handed over, as a log line says it; empty when it can, with
// its record in `record`: `folder` is a live placeholder whose record is a regular file that reads
// whole as an upload-info block naming the pane that made the placeholder. Otherwise `record` is
// empty and the text says which of these fails ("... is no placeholder of an open pane", "... holds
// no record of the dragged entries", "... cannot be read: [13] Permission denied", "... is
// damaged", "... names no open pane"). Any thread: the drop's answer is decided on the message
// channel's thread, and the hand-over decides the same.
plib::TString ReadDropToExplorerRecord(const plib::TString& folder, std::vector<char>& record);

// Whether the copy hook's library ("libCorvaneCopyHook.so") lies in the program's folder; decided
// once per process (GUI thread).
bool IsCopyHookInstalled();
// Tests: replaces the decision (std::nullopt: decide from the program's folder again).
void SetCopyHookInstalledForTests(std::optional<bool> installed);
// The library's path in the program's folder.
plib::TString GetCopyHookLibraryPath();

// The path of `path` with its links resolved (realpath); empty when it does not exist.
plib::TString CanonicalFolderPath(const plib::TString& path);
