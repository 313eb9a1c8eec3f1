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
    if (std::rename(path.ToUtf8().c_str(), aside.ToUtf8().c_str()) != 0) {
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

// The identities of this run (see server_list.h), by list file and Name.
using IdentityKey = std::pair<std::wstring, std::wstring>;

struct SServerIdentities {
    std::mutex lock;
    std::map<IdentityKey, RegisteredServerId> byName;
    RegisteredServerId last = 0;
};

SServerIdentities& Identities() {
    static SServerIdentities identities;
    return identities;
}

IdentityKey IdentityKeyOf(const TString& name) { return {GetServerListPath().ToStdWString(), name.ToStdWString()}; }

// The record of that name is gone, or is another server from now on.
void ForgetIdentity(const TString& name) {
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    identities.byName.erase(IdentityKeyOf(name));
}

void MoveIdentity(const TString& from, const TString& to) {
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    const auto found = identities.byName.find(IdentityKeyOf(from));
    identities.byName.erase(IdentityKeyOf(to));
    if (found == identities.byName.end()) return;
    identities.byName[IdentityKeyOf(to)] = found->second;
    identities.byName.erase(found);
}

}  // namespace

void SetServerListWriteFilter(ServerListWriteFilter filter) { WriteFilter() = std::move(filter); }

TString GetServerListPath() { return GetDataFolder() + L"CorvaneClientServers.xml"; }

void LoadRegisteredServers(std::vector<CRegisteredFtpServer>& servers) {
    servers.clear();
    const TString path = GetServerListPath();
    if (plib::PathExists(path)) LoadServerList(path, servers, L"./*");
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
    return SaveServerList(GetServerListPath(), servers);
}

bool AddRegisteredServer(const CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (FindByName(servers, server.Name) != servers.end()) return false;
    servers.push_back(server);
    if (!SaveRegisteredServers(servers)) return false;
    ForgetIdentity(server.Name);
    return true;
}

bool UpdateRegisteredServer(const CRegisteredFtpServer& server, const TString& oldName) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (!(server.Name == oldName) && FindByName(servers, server.Name) != servers.end()) return false;
    auto existing = FindByName(servers, oldName);
    const bool appended = existing == servers.end();
    if (appended)
        servers.push_back(server);
    else
        *existing = server;
    if (!SaveRegisteredServers(servers)) return false;
    if (appended)
        ForgetIdentity(server.Name);
    else if (!(server.Name == oldName))
        MoveIdentity(oldName, server.Name);
    return true;
}

bool ChangeRegisteredServer(const TString& name, const std::function<void(CRegisteredFtpServer&)>& change,
                            CRegisteredFtpServer* changed) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, name);
    if (existing == servers.end()) return false;
    CRegisteredFtpServer record = *existing;
    change(record);
    if (!(record.Name == name) && FindByName(servers, record.Name) != servers.end()) return false;
    *existing = record;
    if (!SaveRegisteredServers(servers)) return false;
    if (!(record.Name == name)) MoveIdentity(name, record.Name);
    if (changed) *changed = record;
    return true;
}

bool ReplaceRegisteredServer(const CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, server.Name);
    if (existing == servers.end())
        servers.push_back(server);
    else
        *existing = server;
    if (!SaveRegisteredServers(servers)) return false;
    ForgetIdentity(server.Name);
    return true;
}

bool RemoveRegisteredServer(const TString& name) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, name);
    if (existing == servers.end()) return false;
    servers.erase(existing);
    if (!SaveRegisteredServers(servers)) return false;
    ForgetIdentity(name);
    return true;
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
    if (!FindRegisteredServer(name, saved)) {
        ForgetIdentity(name);
        return 0;
    }
    SServerIdentities& identities = Identities();
    std::lock_guard<std::mutex> guard(identities.lock);
    const auto [entry, added] = identities.byName.emplace(IdentityKeyOf(name), 0);
    if (added) entry->second = ++identities.last;
    return entry->second;
}

bool FindRegisteredServerById(RegisteredServerId id, CRegisteredFtpServer& server) {
    if (id == 0) return false;
    const std::wstring path = GetServerListPath().ToStdWString();
    TString name;
    bool known = false;
    {
        SServerIdentities& identities = Identities();
        std::lock_guard<std::mutex> guard(identities.lock);
        for (const auto& [key, value] : identities.byName)
            if (value == id && key.first == path) {
                name = TString(key.second);
                known = true;
                break;
            }
    }
    return known && FindRegisteredServer(name, server);
}
