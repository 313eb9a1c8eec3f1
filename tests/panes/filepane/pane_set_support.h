// A set of file panes as the main window holds them, for the clipboard, drop and drag tests:
// connection panes against scripted servers (each with a client of its own, since a client
// reports to one handler) and local panes with the real client, all listing each other with the
// connection panes first.
#pragma once

#include "pane_test_support.h"

#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace panetest {

class CPaneSet {
public:
    // The folders every scripted server lists.
    std::map<std::wstring, std::vector<WIN32_FIND_DATAW>> Folders;
    std::vector<FileBrowserPtr> Panes;

    // A new pane of the set, shown and listed; with a download callback that queues nothing
    // unless `withDownloadCallback` is false.
    CFileBrowserDialog& Add(const CRegisteredFtpServer& record, bool withDownloadCallback = true)
    {
        CFactoryScope factory([this](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            if (server.IsLocal())
                return Ftp::CreateClientForServer(server);
            auto inner = std::make_shared<CScriptedClient>();
            for (const auto& [path, entries] : Folders)
                inner->AddFolder(path, entries);
            return Ftp::CClientEx::CreateClientEx(server, inner);
        });
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        pane->resize(800, 500);
        pane->show();
        pane->GetConnectedBrowsersCallback = [this] {
            FileBrowserList list;
            for (const auto& p : Panes)
                if (!p->IsLocal())
                    list.push_back(p);
            for (const auto& p : Panes)
                if (p->IsLocal())
                    list.push_back(p);
            return list;
        };
        if (withDownloadCallback)
            pane->DownloadCallback = [](const std::shared_ptr<CFileTransfer>&, const WIN32_FIND_DATAW&,
                                        const plib::TString&, bool, bool) { return std::shared_ptr<CFileTransfer>(); };
        Panes.push_back(pane);
        EXPECT_TRUE(WaitListed(*pane));
        return *pane;
    }
};

} // namespace panetest
