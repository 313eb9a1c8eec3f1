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

#include <sys/stat.h>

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
    return true;
}

ServerListWriteFilter& WriteFilter() {
    static ServerListWriteFilter filter;
    return filter;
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
    // The replacement inherits the mode of the file it replaces: narrow an old file first.
    const std::string name = path.ToUtf8();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(name.c_str(), kCredentialFileMode);
    const std::string text = document.ToUtf8Text();
    return plib::WriteFileAtomically(path, text.data(), text.size(), kCredentialFileMode);
}

bool SaveRegisteredServers(const std::vector<CRegisteredFtpServer>& servers) {
    return SaveServerList(GetServerListPath(), servers);
}

bool AddRegisteredServer(const CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (FindByName(servers, server.Name) != servers.end()) return false;
    servers.push_back(server);
    return SaveRegisteredServers(servers);
}

bool UpdateRegisteredServer(const CRegisteredFtpServer& server, const TString& oldName) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (!(server.Name == oldName) && FindByName(servers, server.Name) != servers.end()) return false;
    auto existing = FindByName(servers, oldName);
    if (existing != servers.end())
        *existing = server;
    else
        servers.push_back(server);
    return SaveRegisteredServers(servers);
}

bool RemoveRegisteredServer(const TString& name) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, name);
    if (existing == servers.end()) return false;
    servers.erase(existing);
    return SaveRegisteredServers(servers);
}

bool FindRegisteredServer(const TString& name, CRegisteredFtpServer& server) {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    auto existing = FindByName(servers, name);
    if (existing == servers.end()) return false;
    server = *existing;
    return true;
}
