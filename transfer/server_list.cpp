// The server list file (see server_list.h).
#include "transfer/server_list.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "base/xml_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using plib::TString;

constexpr unsigned kCredentialFileMode = 0600;

std::vector<CRegisteredFtpServer>::iterator FindByName(std::vector<CRegisteredFtpServer>& servers,
                                                       const TString& name) {
    return std::find_if(servers.begin(), servers.end(),
                        [&](const CRegisteredFtpServer& server) { return server.Name == name; });
}

// A file at `path` that holds something but does not parse is renamed aside, so that saving over
// it loses nothing. True when there was nothing to keep or it was kept.
bool KeepDamagedFile(const TString& path) {
    if (!plib::PathExists(path) || plib::GetFileSizeByPath(path) == 0) return true;
    plib::CXmlDocument existing;
    if (existing.LoadFile(path)) return true;

    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const TString aside = path + L".damaged-" + TString(stamp);
    // Never over an earlier copy of the same second.
    if (!plib::RenameWithoutReplacing(path, aside)) {
        GetApplicationLogger()->Write(4, TString(L"The unreadable server list ") + path + L" could not be kept aside as " + aside +
                                   L"; it is not overwritten");
        return false;
    }
    GetApplicationLogger()->Write(2, TString(L"The unreadable server list ") + path + L" was kept as " + aside);
    // The copy holds the passwords too. Its mode is set on what the rename moved only when that is a
    // regular file (a link there keeps its target as it was).
    const int fd = ::open(aside.ToUtf8().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::fchmod(fd, info.st_mode & kCredentialFileMode);
        ::close(fd);
    }
    return true;
}

ServerListWriteFilter& WriteFilter() {
    static ServerListWriteFilter filter;
    return filter;
}

// The identities of this run (see server_list.h): for each list file, one slot per record in file
// order: the identity, the key that the file keeps for the record (empty until this process writes
// it or reads one), the record as this process last read or wrote it, and its revision.
struct SIdentitySlot {
    RegisteredServerId id = 0;
    std::string key;
    CRegisteredFtpServer held;
    RegisteredServerId revision = 0;
};

struct SServerIdentities {
    std::mutex lock;
    std::map<std::wstring, std::vector<SIdentitySlot>> byList;
    RegisteredServerId last = 0;
};

SServerIdentities& Identities() {
    static SServerIdentities identities;
    return identities;
}

// The attribute of an "Item" that keeps its record's key. Older versions of the program neither
// write nor need it: a record without one is matched on everything it holds.
constexpr const char* kKeyAttribute = "Id";

// A new key: 128 random bits in hexadecimal, so that no two processes give one twice.
std::string NewRecordKey() {
    std::random_device random;
    char text[33] = {};
    for (int part = 0; part < 4; ++part)
        std::snprintf(text + part * 8, 9, "%08x", static_cast<unsigned>(random()));
    return text;
}

// Gives the records read from the list file (with the keys the file holds for them, empty where it
// holds none) their identities. A record keeps the identity of the slot of its key; a record whose
// key this process does not know, or that has none, takes the identity of a slot whose key the file
// no longer holds and whose record it equals in every saved value (the same record, keyed since by
// another process or written without its key by an older version); any other is a new server. A
// record that differs from what this process last read or wrote of it was changed by another
// process: it gets a new revision. The caller holds the identities' lock.
void AssignIdentities(std::vector<CRegisteredFtpServer>& servers, std::vector<std::string> keys) {
    keys.resize(servers.size());
    // A key that the file gives twice (an item copied by hand) is the first one's only.
    std::set<std::string> fileKeys;
    for (std::string& key : keys)
        if (!key.empty() && !fileKeys.insert(key).second) key.clear();

    SServerIdentities& identities = Identities();
    std::vector<SIdentitySlot>& slots = identities.byList[GetServerListPath().ToStdWString()];
    std::vector<bool> taken(slots.size(), false);
    // The slots by key, and those that a record without a known key may take by its Name (equal
    // saved values include the Name), each in slot order: the first that is not taken wins.
    std::unordered_map<std::string, std::vector<std::size_t>> byKey;
    std::unordered_map<std::wstring, std::vector<std::size_t>> byName;
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (!slots[s].key.empty()) byKey[slots[s].key].push_back(s);
        if (slots[s].key.empty() || fileKeys.count(slots[s].key) == 0)
            byName[slots[s].held.Name.ToStdWString()].push_back(s);
    }
    std::vector<SIdentitySlot> next;
    next.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        CRegisteredFtpServer& server = servers[i];
        std::size_t match = slots.size();
        if (!keys[i].empty())
            if (const auto keyed = byKey.find(keys[i]); keyed != byKey.end())
                for (std::size_t s : keyed->second)
                    if (!taken[s]) {
                        match = s;
                        break;
                    }
        if (match == slots.size())
            if (const auto named = byName.find(server.Name.ToStdWString()); named != byName.end())
                for (std::size_t s : named->second)
                    if (!taken[s] && HoldsSameSavedValues(slots[s].held, server)) {
                        match = s;
                        break;
                    }
        SIdentitySlot slot;
        if (match < slots.size()) {
            taken[match] = true;
            slot = slots[match];
            if (!keys[i].empty()) slot.key = keys[i];
            if (!HoldsSameSavedValues(slot.held, server)) slot.revision = ++identities.last;
        } else {
            slot.id = ++identities.last;
            slot.revision = slot.id;
            slot.key = keys[i];
        }
        slot.held = server;
        server.SavedId = slot.id;
        server.SavedRevision = slot.revision;
        next.push_back(std::move(slot));
    }
    slots = std::move(next);
}

// The document of the list file for `servers`, each "Item" with its key.
void BuildKeyedDocument(plib::CXmlDocument& document, const std::vector<CRegisteredFtpServer>& servers,
                        const std::vector<SIdentitySlot>& slots) {
    BuildServerListDocument(document, servers, L"Servers", L"Item");
    const std::vector<plib::CXmlNode> items = document.GetRootNode().SelectNodes(L"./*");
    for (std::size_t i = 0; i < items.size() && i < slots.size(); ++i)
        items[i].GetPugiNode().append_attribute(kKeyAttribute).set_value(slots[i].key.c_str());
}

bool SaveDocument(const TString& path, const plib::CXmlDocument& document);

// Writes `servers` as the list file. Each record keeps the identity it holds when that is one of the
// list's (the first holder of it only), with its key and revision; any other gets a new identity
// and key. The identities change only when the file was written.
bool WriteRegisteredServers(std::vector<CRegisteredFtpServer>& servers) {
    const TString path = GetServerListPath();
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    std::vector<SIdentitySlot>& slots = identities.byList[path.ToStdWString()];
    std::unordered_map<RegisteredServerId, std::size_t> slotOfId;
    for (std::size_t s = slots.size(); s-- > 0;) slotOfId[slots[s].id] = s;
    std::vector<SIdentitySlot> next;
    next.reserve(servers.size());
    std::set<RegisteredServerId> ids;
    std::set<std::string> keys;
    RegisteredServerId last = identities.last;
    for (const CRegisteredFtpServer& server : servers) {
        SIdentitySlot slot;
        const auto known = slotOfId.find(server.SavedId);
        if (server.SavedId != 0 && known != slotOfId.end() && ids.count(server.SavedId) == 0) {
            slot = slots[known->second];
        } else {
            slot.id = ++last;
            slot.revision = slot.id;
        }
        if (slot.key.empty() || keys.count(slot.key) != 0) slot.key = NewRecordKey();
        ids.insert(slot.id);
        keys.insert(slot.key);
        slot.held = server;
        next.push_back(std::move(slot));
    }
    plib::CXmlDocument document;
    BuildKeyedDocument(document, servers, next);
    if (!SaveDocument(path, document)) return false;
    identities.last = last;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        servers[i].SavedId = next[i].id;
        servers[i].SavedRevision = next[i].revision;
        next[i].held.SavedId = next[i].id;
        next[i].held.SavedRevision = next[i].revision;
    }
    slots = std::move(next);
    return true;
}

// Reads the list file at `path` like LoadServerList, and the key of each record (empty where the
// file holds none) when `keys` is given.
bool ReadServerList(const TString& path, std::vector<CRegisteredFtpServer>& servers, const TString& itemName,
                    std::vector<std::string>* keys) {
    servers.clear();
    if (keys) keys->clear();
    plib::CXmlDocument document;
    document.LoadFile(path);
    const plib::CXmlNode root = document.GetRootNode();
    if (!root.IsValid()) {
        TString reason = document.GetParseErrorText();
        if (reason.IsEmpty()) reason = L"no document element";
        GetApplicationLogger()->Write(2, TString(L"The server list ") + path + L" could not be read (" + reason +
                                   L"); no servers were loaded from it");
        return false;
    }
    plib::CXmlArchive archive = plib::CXmlArchive::CreateReader(plib::CXmlPosition(root));
    SerializeServerRecords(archive, itemName, servers);
    if (keys) {
        for (const plib::CXmlNode& item : root.SelectNodes(itemName))
            keys->push_back(item.GetPugiNode().attribute(kKeyAttribute).value());
        if (keys->size() != servers.size()) keys->clear();
    }
    return true;
}

std::vector<CRegisteredFtpServer>::iterator FindById(std::vector<CRegisteredFtpServer>& servers,
                                                     RegisteredServerId id) {
    if (id == 0) return servers.end();
    return std::find_if(servers.begin(), servers.end(),
                        [id](const CRegisteredFtpServer& server) { return server.SavedId == id; });
}

}  // namespace

void SetServerListWriteFilter(ServerListWriteFilter filter) { WriteFilter() = std::move(filter); }

TString GetServerListPath() { return GetDataFolder() + L"CorvaneClientServers.xml"; }

void LoadRegisteredServers(std::vector<CRegisteredFtpServer>& servers) {
    servers.clear();
    const TString path = GetServerListPath();
    std::vector<std::string> keys;
    // The file is read and its records given their identities with no write of this process
    // between: a list read before a write of another thread must not take the identities from it.
    std::lock_guard<std::mutex> guard(Identities().lock);
    if (plib::PathExists(path)) ReadServerList(path, servers, L"./*", &keys);
    AssignIdentities(servers, std::move(keys));
}

bool LoadServerList(const TString& path, std::vector<CRegisteredFtpServer>& servers, const TString& itemName) {
    return ReadServerList(path, servers, itemName, nullptr);
}

void BuildServerListDocument(plib::CXmlDocument& document, const std::vector<CRegisteredFtpServer>& servers,
                             const TString& rootName, const TString& itemName) {
    document.LoadXml(TString());
    const plib::CXmlNode root = document.GetOrCreateNode(rootName);
    plib::CXmlArchive archive = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(root));
    // The writer only reads the records; the serialization functions take them by reference
    // because they serve both directions.
    std::vector<CRegisteredFtpServer> copy = servers;
    SerializeServerRecords(archive, itemName, copy);
}

namespace {

bool SaveDocument(const TString& path, const plib::CXmlDocument& document) {
    if (WriteFilter() && !WriteFilter()(path)) {
        errno = EACCES;
        return false;
    }
    if (!KeepDamagedFile(path)) return false;
    // The records hold passwords: the file is the user's own whatever stood at its name.
    const std::string text = document.ToUtf8Text();
    return plib::WriteFileAtomically(path, text.data(), text.size(), kCredentialFileMode, plib::EFileModeRule::Exact);
}

}  // namespace

bool SaveServerList(const TString& path, const std::vector<CRegisteredFtpServer>& servers, const TString& rootName,
                    const TString& itemName) {
    plib::CXmlDocument document;
    BuildServerListDocument(document, servers, rootName, itemName);
    return SaveDocument(path, document);
}

namespace {

// Held by every change of the list, from its reading to its write: two runs of the client on one
// settings folder change the file one after the other, each from what the other wrote.
struct CListChange {
    const plib::persisted_detail::CFileLock lock{GetServerListPath()};
};

}  // namespace

bool SaveRegisteredServers(const std::vector<CRegisteredFtpServer>& servers) {
    const CListChange change;
    std::vector<CRegisteredFtpServer> copy = servers;
    return WriteRegisteredServers(copy);
}

bool AddRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (FindByName(servers, server.Name) != servers.end()) return false;
    servers.push_back(server);
    servers.back().SavedId = 0;
    if (!WriteRegisteredServers(servers)) return false;
    if (id) *id = servers.back().SavedId;
    return true;
}

bool UpdateRegisteredServer(const CRegisteredFtpServer& server, const TString& oldName) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (!(server.Name == oldName) && FindByName(servers, server.Name) != servers.end()) return false;
    auto existing = FindByName(servers, oldName);
    if (existing == servers.end()) {
        servers.push_back(server);
        servers.back().SavedId = 0;
    } else {
        const RegisteredServerId id = existing->SavedId;
        *existing = server;
        existing->SavedId = id;
    }
    return WriteRegisteredServers(servers);
}

namespace {

bool ChangeRecord(std::vector<CRegisteredFtpServer>& servers, std::vector<CRegisteredFtpServer>::iterator existing,
                  const std::function<void(CRegisteredFtpServer&)>& change, CRegisteredFtpServer* changed) {
    if (existing == servers.end()) return false;
    CRegisteredFtpServer record = *existing;
    change(record);
    record.SavedId = existing->SavedId;
    if (!(record.Name == existing->Name) &&
        std::any_of(servers.begin(), servers.end(), [&](const CRegisteredFtpServer& other) {
            return &other != &*existing && other.Name == record.Name;
        }))
        return false;
    *existing = record;
    if (!WriteRegisteredServers(servers)) return false;
    if (changed) *changed = *existing;
    return true;
}

}  // namespace

bool ChangeRegisteredServerById(RegisteredServerId id, const std::function<void(CRegisteredFtpServer&)>& change,
                                CRegisteredFtpServer* changed) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return ChangeRecord(servers, FindById(servers, id), change, changed);
}

bool ChangeRegisteredServer(const TString& name, const std::function<void(CRegisteredFtpServer&)>& change,
                            CRegisteredFtpServer* changed) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return ChangeRecord(servers, FindByName(servers, name), change, changed);
}

namespace {

// Puts `server` in the place of `existing` (appends it at end()) as another server, and writes.
bool ReplaceRecord(std::vector<CRegisteredFtpServer>& servers, std::vector<CRegisteredFtpServer>::iterator existing,
                   const CRegisteredFtpServer& server, RegisteredServerId* id) {
    if (existing == servers.end()) existing = servers.insert(servers.end(), server);
    *existing = server;
    existing->SavedId = 0;
    const std::size_t index = static_cast<std::size_t>(existing - servers.begin());
    if (!WriteRegisteredServers(servers)) return false;
    if (id) *id = servers[index].SavedId;
    return true;
}

}  // namespace

bool ReplaceRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = std::find_if(servers.begin(), servers.end(), [&](const CRegisteredFtpServer& saved) {
        return saved.Name == server.Name && IsSameServerFolder(saved.LocalPathToServer, server.LocalPathToServer);
    });
    return ReplaceRecord(servers, existing, server, id);
}

bool ReplaceRegisteredServerById(RegisteredServerId replaced, const CRegisteredFtpServer& server,
                                 RegisteredServerId* id) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return ReplaceRecord(servers, FindById(servers, replaced), server, id);
}

namespace {

bool RemoveRecord(std::vector<CRegisteredFtpServer>& servers, std::vector<CRegisteredFtpServer>::iterator existing) {
    if (existing == servers.end()) return false;
    servers.erase(existing);
    return WriteRegisteredServers(servers);
}

}  // namespace

bool RemoveRegisteredServerById(RegisteredServerId id) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return RemoveRecord(servers, FindById(servers, id));
}

bool RemoveRegisteredServer(const TString& name) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return RemoveRecord(servers, FindByName(servers, name));
}

bool FindRegisteredServer(const TString& name, CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, name);
    if (existing == servers.end()) return false;
    server = *existing;
    return true;
}

bool FindRegisteredServerInFolder(const TString& name, const TString& folder, CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    const auto existing = std::find_if(servers.begin(), servers.end(), [&](const CRegisteredFtpServer& saved) {
        return saved.Name == name && IsSameServerFolder(saved.LocalPathToServer, folder);
    });
    if (existing == servers.end()) return false;
    server = *existing;
    return true;
}

bool IsSameServerFolder(const TString& a, const TString& b) { return a.Trim(L"/") == b.Trim(L"/"); }

bool MoveRegisteredServerFolder(const TString& folder, const TString& newFolder, std::vector<RegisteredServerId>* moved) {
    const CListChange listChange;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    const TString from = folder.Trim(L"/");
    TString to = newFolder.Trim(L"/");
    if (!to.IsEmpty()) to += L"/";
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // The folder itself and every folder below it, however its path is written ("Work", "/Work/").
        const TString path = servers[i].LocalPathToServer.Trim(L"/");
        if (from.IsEmpty() || !(path == from || path.Find(from + L"/") == 0)) continue;
        const TString rest = path.Substr(static_cast<std::size_t>(from.Length())).Trim(L"/");
        servers[i].LocalPathToServer = rest.IsEmpty() ? to : to + rest + L"/";
        changed.push_back(i);
    }
    if (!changed.empty() && !WriteRegisteredServers(servers)) return false;
    if (moved)
        for (const std::size_t i : changed) moved->push_back(servers[i].SavedId);
    return true;
}

RegisteredServerId GetRegisteredServerId(const TString& name) {
    CRegisteredFtpServer saved;
    return FindRegisteredServer(name, saved) ? saved.SavedId : 0;
}

bool FindRegisteredServerById(RegisteredServerId id, CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindById(servers, id);
    if (existing == servers.end()) return false;
    server = *existing;
    return true;
}

bool IsRegisteredServerAsRead(const CRegisteredFtpServer& copy) {
    CRegisteredFtpServer saved;
    return FindRegisteredServerById(copy.SavedId, saved) && saved.SavedRevision == copy.SavedRevision;
}
