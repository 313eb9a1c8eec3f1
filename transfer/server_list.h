// The server list file: the saved servers, read and written whole, and the exported and imported
// lists of the same format.
//
// The file "CorvaneClientServers.xml" in the data folder holds the document element "Servers" with
// one "Item" element per CRegisteredFtpServer (keys as registered_server.h writes them). Reading
// takes every child element of the document element as a record, whatever its name, so a list
// exported under other names loads the same way.
//
// Every function runs on the calling thread and re-reads the file; nothing is cached and no lock
// is taken between processes (two processes that change the list at the same moment are not
// coordinated: the last save wins; each change starts from what the file holds at its call).
// Names are compared exactly (case-sensitive). A list may hold several records of one Name (made by
// hand, by an import or by an older version, often in different folders): a holder that read a
// record acts on it by its identity (CRegisteredFtpServer::SavedId, the ...ById functions), never by
// its Name; the functions that take a Name act on the first record of it.
//
// The file holds credentials: it is written atomically (a temporary file renamed over the old
// one) with mode 0600. A file that cannot be read (empty or damaged) gives an empty list and a
// warning in the application log; it is left as it is until a change is saved, and then it is
// first kept aside as "CorvaneClientServers.xml.damaged-<date and time>" so no saved server is lost.
#pragma once

#include "base/tstring.h"
#include "base/xml_document.h"
#include "transfer/registered_server.h"
#include "transfer/stored_password.h"

#include <functional>
#include <vector>

// GetDataFolder() + "CorvaneClientServers.xml".
plib::TString GetServerListPath();

// Clears `servers`, then reads the file when it exists (LoadServerList with "./*"). Each record
// gets its identity (SavedId).
void LoadRegisteredServers(std::vector<CRegisteredFtpServer>& servers);

// Reads the records under the document element of the file at `path`, one per element matching
// `itemName` ("./*": every child element). False, with `servers` cleared and a warning in the log,
// when the file has no document element (missing, empty or not well formed).
bool LoadServerList(const plib::TString& path, std::vector<CRegisteredFtpServer>& servers,
                    const plib::TString& itemName);

// Makes `document` a new document with the element `rootName` holding one `itemName` element per
// record.
void BuildServerListDocument(plib::CXmlDocument& document, const std::vector<CRegisteredFtpServer>& servers,
                             const plib::TString& rootName, const plib::TString& itemName);

// Writes the records as the file at `path` (root and item names as given), atomically and with
// mode 0600; an existing file there that does not parse is kept aside first (see above). False
// when the file could not be written; the old file is then untouched. Exports use it directly.
bool SaveServerList(const plib::TString& path, const std::vector<CRegisteredFtpServer>& servers,
                    const plib::TString& rootName = L"Servers", const plib::TString& itemName = L"Item");

// SaveServerList to GetServerListPath with "Servers" and "Item". A record keeps its identity when
// it holds that of a record of the list (SavedId, once); any other gets a new one.
bool SaveRegisteredServers(const std::vector<CRegisteredFtpServer>& servers);

// A saved server's identity for this run of the program, so that a holder of a copy (the server
// manager, an open pane) finds its own record again, whatever names the list gives meanwhile: a
// name may pass to another record, and two records may share one. A record keeps its identity while
// it is changed in its place (renamed, moved to another folder, its password remembered) and loses
// it when it is removed or replaced; a record added later, under any name, is another server with a
// new identity.
//
// Several processes of the user may change one list (two windows on one settings folder): each
// record of the file carries a key of its own (the attribute "Id" of its "Item", written by every
// save of the list; exports and imports carry none), and a record keeps its identity across the
// writes of other processes by that key. A record without a key (a list written by an older
// version) is matched on everything it holds. A record that another process removed is gone for
// every holder here (the ...ById functions find nothing), never replaced by another record of its
// folder and Name; one that another process changed keeps its identity and gets a new
// SavedRevision, so that a holder of an older copy can tell (IsRegisteredServerAsRead).

// Appends the record as a new server (a new identity, given to `id` when set); false, and nothing
// written, when a record of its Name exists.
bool AddRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id = nullptr);

// Replaces the first record named `oldName` in its place (a rename keeps the position and the
// identity), or appends the record (a new identity) when there is none of that name. False, and
// nothing written, when the record is renamed to the Name of another existing record.
bool UpdateRegisteredServer(const CRegisteredFtpServer& server, const plib::TString& oldName);

// Changes the saved record of identity `id` in its place, starting from what the file holds now,
// never from a copy read before: `change` edits a copy of that record (it may rename it or move it
// to another folder), and the copy replaces it, keeping its identity. `changed` (optional) gets the
// record as written. False, and nothing written, when there is no record of that identity, when the
// change gives it the Name of another record, or when the write failed.
bool ChangeRegisteredServerById(RegisteredServerId id, const std::function<void(CRegisteredFtpServer&)>& change,
                                CRegisteredFtpServer* changed = nullptr);
// ChangeRegisteredServerById for the first record of that Name.
bool ChangeRegisteredServer(const plib::TString& name, const std::function<void(CRegisteredFtpServer&)>& change,
                            CRegisteredFtpServer* changed = nullptr);

// Puts `server` in the place of the saved record of its Name in its folder (IsSameServerFolder; a
// namesake in another folder stays), or appends it when that folder has none, as another server: the identity of the record it replaces ends,
// as after a removal, so that a holder of that record (an open pane) no longer finds it. `id` (when
// set) gets the new identity. False, and nothing written, when the write failed.
bool ReplaceRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id = nullptr);
// ReplaceRegisteredServer in the place of the saved record of identity `replaced` (whatever its Name
// and folder); appends `server` when the list holds that record no more (0 included).
bool ReplaceRegisteredServerById(RegisteredServerId replaced, const CRegisteredFtpServer& server,
                                 RegisteredServerId* id = nullptr);

// Erases the record of that identity, and the identity; false, and nothing written, when there is
// none.
bool RemoveRegisteredServerById(RegisteredServerId id);
// RemoveRegisteredServerById for the first record of that Name.
bool RemoveRegisteredServer(const plib::TString& name);

// Copies the first record of that name into `server`; false when there is none.
bool FindRegisteredServer(const plib::TString& name, CRegisteredFtpServer& server);

// Copies the first saved record of that Name in that folder (IsSameServerFolder) into `server`;
// false when there is none.
bool FindRegisteredServerInFolder(const plib::TString& name, const plib::TString& folder, CRegisteredFtpServer& server);

// True when two LocalPathToServer texts name one folder of the server manager's tree: "Work",
// "/Work" and "Work/" are one, "" and "/" the root.
bool IsSameServerFolder(const plib::TString& a, const plib::TString& b);

// Moves the folder `folder` of the server manager's tree to `newFolder` (a rename, or a drag into
// another folder): every saved server of that folder and of the folders below it, as the file holds
// them now (another run of the client may have added servers there since this one read the list),
// gets its path rewritten, in one write. `moved` (when given) gets the identities of the servers
// moved. False when the write failed; true, and nothing written, when the folder holds no server.
bool MoveRegisteredServerFolder(const plib::TString& folder, const plib::TString& newFolder,
                                std::vector<RegisteredServerId>* moved = nullptr);

// The identity of the first saved record of that name; 0 when none is saved.
RegisteredServerId GetRegisteredServerId(const plib::TString& name);

// True when the saved record of `copy`'s identity is still the one that `copy` was read from: not
// removed, and not changed by another process since (its SavedRevision); the process's own changes
// keep it. False for a record that is not saved (SavedId 0).
bool IsRegisteredServerAsRead(const CRegisteredFtpServer& copy);

// Copies the saved record of that identity into `server`; false for 0 and for a record that was
// removed or replaced.
bool FindRegisteredServerById(RegisteredServerId id, CRegisteredFtpServer& server);

// Test seam: while a filter is set, SaveServerList refuses every path for which it answers false
// before anything is written, as a write that the system refused (errno EACCES). Set it while no
// other thread saves a list; an empty filter removes it.
using ServerListWriteFilter = std::function<bool(const plib::TString& path)>;
void SetServerListWriteFilter(ServerListWriteFilter filter);
