// The server list file: the saved servers, read and written whole, and the exported and imported
// lists of the same format.
//
// The file "CorvaneClientServers.xml" in the data folder holds the document element "Servers" with
// one "Item" element per CRegisteredFtpServer (keys as registered_server.h writes them). Reading
// takes every child element of the document element as a record, whatever its name, so a list
// exported under other names loads the same way.
//
// Every function runs on the calling thread and re-reads the file; nothing is cached and no lock
// is taken (two processes that change the list at once are not coordinated: the last save wins).
// Records are identified by Name, compared exactly (case-sensitive); when several records share a
// name, the first of them is the one acted on.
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

// Clears `servers`, then reads the file when it exists (LoadServerList with "./*").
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

// SaveServerList to GetServerListPath with "Servers" and "Item".
bool SaveRegisteredServers(const std::vector<CRegisteredFtpServer>& servers);

// Appends the record (a new identity); false, and nothing written, when a record of its Name exists.
bool AddRegisteredServer(const CRegisteredFtpServer& server);

// Replaces the record named `oldName` in its place (a rename keeps the position and the identity),
// or appends the record (a new identity) when there is none of that name. False, and nothing
// written, when the record is renamed to the Name of another existing record.
bool UpdateRegisteredServer(const CRegisteredFtpServer& server, const plib::TString& oldName);

// Changes the saved record `name` in its place, starting from what the file holds now, never from a
// copy read before: `change` edits a copy of that record (it may rename it), and the copy replaces
// it; a rename keeps the identity as UpdateRegisteredServer's does. `changed` (optional) gets the
// record as written. False, and nothing written, when there is no record of that name, when the
// change gives it the Name of another record, or when the write failed.
bool ChangeRegisteredServer(const plib::TString& name, const std::function<void(CRegisteredFtpServer&)>& change,
                            CRegisteredFtpServer* changed = nullptr);

// Puts `server` in the place of the saved record of its Name (appends it when there is none) as
// another server: the identity of the record it replaces ends, as after RemoveRegisteredServer, so
// that a holder of that record (an open pane) no longer finds it. False, and nothing written, when
// the write failed.
bool ReplaceRegisteredServer(const CRegisteredFtpServer& server);

// Erases the record of that name, and its identity; false, and nothing written, when there is none.
bool RemoveRegisteredServer(const plib::TString& name);

// Copies the record of that name into `server`; false when there is none.
bool FindRegisteredServer(const plib::TString& name, CRegisteredFtpServer& server);

// A saved server's identity for this run of the program, so that a holder of a copy (an open pane)
// finds its own record again after renames: a name may pass to another record meanwhile. Held in
// memory only; the file does not change. The identity of a record stays while it is renamed through
// UpdateRegisteredServer and ends when RemoveRegisteredServer removes it; a record added later under
// a name that was used before is another server with a new identity. Changes that another process
// makes to the file are not followed: there, names identify records as before.
using RegisteredServerId = unsigned long long;

// The identity of the saved record of that name (given on first use); 0 when none is saved.
RegisteredServerId GetRegisteredServerId(const plib::TString& name);

// Copies the saved record of that identity into `server`; false for 0 and for a record that was
// removed.
bool FindRegisteredServerById(RegisteredServerId id, CRegisteredFtpServer& server);

// Test seam: while a filter is set, SaveServerList refuses every path for which it answers false
// before anything is written, as a write that the system refused (errno EACCES). Set it while no
// other thread saves a list; an empty filter removes it.
using ServerListWriteFilter = std::function<bool(const plib::TString& path)>;
void SetServerListWriteFilter(ServerListWriteFilter filter);
