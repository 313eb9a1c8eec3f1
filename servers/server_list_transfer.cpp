// The server list's export and import: the steps without windows, and the server manager's
// commands 32832 (Import) and 32833 (Export) over them.
#include "servers/server_list_transfer.h"

#include "servers/server_manager_dialog.h"

#include "uikit/file_dialogs.h"
#include "uikit/message_box.h"
#include "language/translation.h"
#include "base/path_utils.h"
#include "platform/last_error.h"
#include "transfer/server_list.h"

#include <cerrno>

namespace {

// SaveServerList, with the system's error kept as the thread's last error on failure.
bool WriteServerList(const plib::TString& path, const std::vector<CRegisteredFtpServer>& servers,
                     const plib::TString& rootName)
{
    errno = 0;
    if (SaveServerList(path, servers, rootName, L"Item"))
        return true;
    const int error = errno;
    SetLastError(static_cast<DWORD>(error != 0 ? error : EIO));
    return false;
}

} // namespace

std::vector<CRegisteredFtpServer> SelectServersToExport(const std::vector<CRegisteredFtpServer>& servers,
                                                        const plib::TString& folderPath)
{
    std::vector<CRegisteredFtpServer> selected;
    for (const CRegisteredFtpServer& server : servers)
        if (server.LocalPathToServer.Substr(0, folderPath.Length()) == folderPath)
            selected.push_back(server);
    return selected;
}

plib::TString CompleteExportPath(const plib::TString& path)
{
    if (GetFileNameFromPath(path).Find(L".") < 0)
        return path + L".xml";
    return path;
}

bool WriteExportedServers(const plib::TString& path, const std::vector<CRegisteredFtpServer>& servers)
{
    return WriteServerList(path, servers, L"Root");
}

std::vector<CRegisteredFtpServer> ReadServersToImport(const plib::TString& path, const plib::TString& folderPath)
{
    std::vector<CRegisteredFtpServer> servers;
    if (!LoadServerList(path, servers, L"./*"))
        return {};
    if (!folderPath.IsEmpty())
        for (CRegisteredFtpServer& server : servers)
            server.LocalPathToServer = CombinePath(folderPath, server.LocalPathToServer, L"/");
    return servers;
}

CServerImportOutcome AddImportedServers(const std::vector<CRegisteredFtpServer>& imported,
                                        const ServerImportClash& settleClash)
{
    CServerImportOutcome outcome;
    // The servers saved before the import: each is the namesake of at most one imported server, the
    // first of its Name in its folder that the file holds (the n-th namesake of a folder in the file
    // meets the n-th one saved there), so a list imported over itself replaces each server by its
    // own copy.
    std::vector<CRegisteredFtpServer> before;
    LoadRegisteredServers(before);
    std::vector<bool> met(before.size(), false);
    std::vector<const CRegisteredFtpServer*> toAppend;
    for (const CRegisteredFtpServer& server : imported) {
        if (server.Name.IsEmpty())
            continue;
        std::size_t namesake = 0;
        while (namesake < before.size() &&
               (met[namesake] || !(before[namesake].Name == server.Name) ||
                !IsSameServerFolder(before[namesake].LocalPathToServer, server.LocalPathToServer)))
            ++namesake;
        if (namesake == before.size()) {
            toAppend.push_back(&server);
            continue;
        }
        met[namesake] = true;
        ++outcome.Clashes;
        if (settleClash)
            settleClash(server, before[namesake]);
    }

    // The rest goes after the list as the clashes left it, namesakes of one another included.
    if (toAppend.empty())
        return outcome;
    std::vector<CRegisteredFtpServer> list;
    LoadRegisteredServers(list);
    for (const CRegisteredFtpServer* server : toAppend) {
        list.push_back(*server);
        list.back().SavedId = 0;
    }
    errno = 0;
    if (!SaveRegisteredServers(list)) {
        outcome.Written = false;
        outcome.WriteError = static_cast<DWORD>(errno != 0 ? errno : EIO);
        return outcome;
    }
    outcome.Appended = static_cast<int>(toAppend.size());
    return outcome;
}

// ---- The server manager's commands ------------------------------------------------------------------

namespace {

plib::TString ServerListFilter()
{
    return Tr(kServerListFileFilter);
}

// "Could not save the server list:", a blank line and the system's text of `error`.
void ShowSaveFailure(DWORD error)
{
    AfxMessageBox(Tr(L"Could not save the server list:") + L"\r\n\r\n" + plib::GetErrorText(error),
                  MB_OK);
}

} // namespace

void CServerManagerDialog::OnExportServers()
{
    plib::TString folderPath;
    GetItemFolderPath(folderPath);
    std::vector<CRegisteredFtpServer> saved;
    LoadRegisteredServers(saved);
    const std::vector<CRegisteredFtpServer> servers = SelectServersToExport(saved, folderPath);
    if (servers.empty())
        return;
    const std::vector<plib::TString> paths = ShowFileDialog(ServerListFilter(), 0, nullptr);
    if (paths.empty())
        return;
    if (!WriteExportedServers(CompleteExportPath(paths.front()), servers)) {
        ShowSaveFailure(GetLastError());
        return;
    }
    AfxMessageBox(TrFormat(L"Exported %d server(s).", servers.size()), MB_OK);
}

void CServerManagerDialog::OnImportServers()
{
    // An open dialog: the file is read, and a save dialog would ask whether to replace it.
    const std::vector<plib::TString> paths = ShowFileDialog(ServerListFilter(), OFN_FILEMUSTEXIST, nullptr);
    if (paths.empty())
        return;
    const plib::TString& path = paths.front();
    plib::TString folderPath;
    GetItemFolderPath(folderPath);
    const std::vector<CRegisteredFtpServer> imported = ReadServersToImport(path, folderPath);
    if (imported.empty()) {
        AfxMessageBox(TrFormat(L"Could not find any servers to import in %s", path),
                      MB_OK | MB_ICONWARNING);
        return;
    }
    const CServerImportOutcome outcome = AddImportedServers(
        imported, [this](const CRegisteredFtpServer& server, const CRegisteredFtpServer& namesake) {
            // SaveServer puts the server into the folder selected now.
            UI.Tree->setCurrentItem(FindOrCreateFolder(server.LocalPathToServer));
            CRegisteredFtpServer record = server;
            SaveServer(record, TrFormat(kImportNameClashTip, ServerFolderLabel(namesake.LocalPathToServer)),
                       namesake.SavedId);
        });
    if (!outcome.Written)
        ShowSaveFailure(outcome.WriteError);
    RefreshTree();
}
