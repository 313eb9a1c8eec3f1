// The server list file (see server_list.h).
#include "transfer/server_list.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/xml_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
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

// The identities of this run (see server_list.h): for each list file, the identity of each of its
// records in file order, with the folder and Name that the record had when this process last read or
// wrote the file.
struct SIdentitySlot {
    RegisteredServerId id = 0;
    std::wstring folder;
    std::wstring name;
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

bool SlotIs(const SIdentitySlot& slot, const CRegisteredFtpServer& server) {
    return slot.folder == server.LocalPathToServer.ToStdWString() && slot.name == server.Name.ToStdWString();
}

// Gives the records read from the list file their identities: as before when the file holds what
// this process last saw; else (another process changed it) the n-th record of a folder and Name
// takes the identity of the n-th one of them before, and any other a new one.
void AssignIdentities(std::vector<CRegisteredFtpServer>& servers) {
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    std::vector<SIdentitySlot>& slots = identities.byList[GetServerListPath().ToStdWString()];
    const bool unchanged = slots.size() == servers.size() &&
                           std::equal(slots.begin(), slots.end(), servers.begin(), SlotIs);
    if (unchanged) {
        for (std::size_t i = 0; i < servers.size(); ++i) servers[i].SavedId = slots[i].id;
        return;
    }
    std::vector<bool> taken(slots.size(), false);
    std::vector<SIdentitySlot> next;
    for (CRegisteredFtpServer& server : servers) {
        server.SavedId = 0;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (!taken[i] && SlotIs(slots[i], server)) {
                taken[i] = true;
                server.SavedId = slots[i].id;
                break;
            }
        if (server.SavedId == 0) server.SavedId = ++identities.last;
        next.push_back({server.SavedId, server.LocalPathToServer.ToStdWString(), server.Name.ToStdWString()});
    }
    slots = std::move(next);
}

// After `servers` was written as the list file: each record keeps the identity it holds when that
// is one of the list's (the first holder of it only), any other gets a new one.
void KeepIdentities(std::vector<CRegisteredFtpServer>& servers) {
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    std::vector<SIdentitySlot>& slots = identities.byList[GetServerListPath().ToStdWString()];
    std::vector<SIdentitySlot> next;
    for (CRegisteredFtpServer& server : servers) {
        const bool known = server.SavedId != 0 &&
                           std::any_of(slots.begin(), slots.end(),
                                       [&](const SIdentitySlot& slot) { return slot.id == server.SavedId; }) &&
                           std::none_of(next.begin(), next.end(),
                                        [&](const SIdentitySlot& slot) { return slot.id == server.SavedId; });
        if (!known) server.SavedId = ++identities.last;
        next.push_back({server.SavedId, server.LocalPathToServer.ToStdWString(), server.Name.ToStdWString()});
    }
    slots = std::move(next);
}

// Writes the list and keeps the identities of its records (KeepIdentities).
bool WriteRegisteredServers(std::vector<CRegisteredFtpServer>& servers) {
    if (!SaveServerList(GetServerListPath(), servers)) return false;
    KeepIdentities(servers);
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
    if (plib::PathExists(path)) LoadServerList(path, servers, L"./*");
    AssignIdentities(servers);
}

bool LoadServerList(const TString& path, std::vector<CRegisteredFtpServer>& servers, const TString& itemName) {
    servers.clear();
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
    return true;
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

bool SaveServerList(const TString& path, const std::vector<CRegisteredFtpServer>& servers, const TString& rootName,
                    const TString& itemName) {
    if (WriteFilter() && !WriteFilter()(path)) {
        errno = EACCES;
        return false;
    }
    plib::CXmlDocument document;
    BuildServerListDocument(document, servers, rootName, itemName);
    if (!KeepDamagedFile(path)) return false;
    // The records hold passwords: the file is the user's own whatever stood at its name.
    const std::string text = document.ToUtf8Text();
    return plib::WriteFileAtomically(path, text.data(), text.size(), kCredentialFileMode, plib::EFileModeRule::Exact);
}

bool SaveRegisteredServers(const std::vector<CRegisteredFtpServer>& servers) {
    std::vector<CRegisteredFtpServer> copy = servers;
    return WriteRegisteredServers(copy);
}

bool AddRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id) {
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
    if (changed) *changed = record;
    return true;
}

}  // namespace

bool ChangeRegisteredServerById(RegisteredServerId id, const std::function<void(CRegisteredFtpServer&)>& change,
                                CRegisteredFtpServer* changed) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return ChangeRecord(servers, FindById(servers, id), change, changed);
}

bool ChangeRegisteredServer(const TString& name, const std::function<void(CRegisteredFtpServer&)>& change,
                            CRegisteredFtpServer* changed) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return ChangeRecord(servers, FindByName(servers, name), change, changed);
}

bool ReplaceRegisteredServer(const CRegisteredFtpServer& server, RegisteredServerId* id) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = std::find_if(servers.begin(), servers.end(), [&](const CRegisteredFtpServer& saved) {
        return saved.Name == server.Name && saved.LocalPathToServer == server.LocalPathToServer;
    });
    if (existing == servers.end()) existing = FindByName(servers, server.Name);
    if (existing == servers.end()) existing = servers.insert(servers.end(), server);
    *existing = server;
    existing->SavedId = 0;
    const std::size_t index = static_cast<std::size_t>(existing - servers.begin());
    if (!WriteRegisteredServers(servers)) return false;
    if (id) *id = servers[index].SavedId;
    return true;
}

namespace {

bool RemoveRecord(std::vector<CRegisteredFtpServer>& servers, std::vector<CRegisteredFtpServer>::iterator existing) {
    if (existing == servers.end()) return false;
    servers.erase(existing);
    return WriteRegisteredServers(servers);
}

}  // namespace

bool RemoveRegisteredServerById(RegisteredServerId id) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return RemoveRecord(servers, FindById(servers, id));
}

bool RemoveRegisteredServer(const TString& name) {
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
