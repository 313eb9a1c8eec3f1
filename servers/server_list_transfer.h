// Server list export and import: the steps of the server manager's "Export" and "Import"
// commands that need no window, over the server list functions of transfer/server_list.h.
//
// An exported file has the server list's format under the root "Root" (one "Item" per server,
// the password encoded, written atomically with mode 0600). An imported file may have a root of
// any name: every child element of its root is read as one server, and a plain "Password" key is
// taken where present.
//
// Folder paths are the server manager's: the tree folders' labels each followed by "/" ("Work/",
// "Work/Clients/"), the empty text for the root.
//
// Threads: any thread; every function reads or writes the files at the moment of the call.
#pragma once

#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <functional>
#include <vector>

// The file dialogs' filter of both commands (translated by the caller).
inline constexpr const wchar_t* kServerListFileFilter = L"Server lists (*.xml)|*.xml|All files (*.*)|*.*||";
// The tip of the properties dialog that settles a name clash of an import (%s: the folder, as
// ServerFolderLabel names it).
inline constexpr const wchar_t* kImportNameClashTip =
    L"Server with such name already exists in the folder %s, please enter another or click OK to overwrite.";

// The servers that an export of `folderPath` writes: those whose LocalPathToServer begins with
// it (every server for the root), in list order. The trailing "/" of folder paths keeps the
// folder "Work/" from taking the servers of "Workshop/".
std::vector<CRegisteredFtpServer> SelectServersToExport(const std::vector<CRegisteredFtpServer>& servers,
                                                        const plib::TString& folderPath);

// The export path as chosen, with ".xml" appended when its file name (after the last '/'; '\'
// and ':' are characters of a local name) has no '.'.
plib::TString CompleteExportPath(const plib::TString& path);

// Writes the servers as an exported file at `path`. False when it could not be written, with the
// calling thread's last error set to the system's error (GetErrorText gives its text); an old
// file there is then untouched.
bool WriteExportedServers(const plib::TString& path, const std::vector<CRegisteredFtpServer>& servers);

// The servers of the file at `path`, each moved into the folder `folderPath`: its
// LocalPathToServer becomes CombinePath(folderPath, its path), so a server at the top of the file
// lands in the folder itself and one at "Old/" in "<folder>Old/"; with the root the paths stay as
// stored. Empty when the file is missing, unreadable or holds no element below its root.
std::vector<CRegisteredFtpServer> ReadServersToImport(const plib::TString& path, const plib::TString& folderPath);

// What AddImportedServers did.
struct CServerImportOutcome {
    int Appended = 0;        // servers written without a clash
    int Clashes = 0;         // servers handed to the clash callback
    bool Written = true;     // the final write succeeded (true when there was nothing to write)
    DWORD WriteError = 0;    // the system's error of a failed final write
};

// Settles a name clash of an import: `server` (imported) against `namesake`, the saved server that
// it meets (SavedId set). The server manager asks the user through its properties dialog and saves
// what the user confirms; OK with the name unchanged replaces that namesake, never another.
using ServerImportClash =
    std::function<void(const CRegisteredFtpServer& server, const CRegisteredFtpServer& namesake)>;

// Adds the imported servers to the saved list, in file order; a server with an empty Name is
// skipped. A server clashes only with a server saved before the import, of its Name and in its folder
// (IsSameServerFolder): each saved server meets at most one imported server (the first namesake in
// the file meets the first saved one, the second the second), which is handed to `settleClash` at
// once. Every other server (of a Name saved only in other folders, of a Name that an earlier server
// of the file has, or of a Name saved while a clash was settled) is appended to the list as it is
// after those clashes, and the list is written once. When the write fails nothing is appended.
// `settleClash` may read and write the server list; it runs on this thread.
CServerImportOutcome AddImportedServers(const std::vector<CRegisteredFtpServer>& imported,
                                        const ServerImportClash& settleClash);
