// The file pane's bookmarks: the drop-down menu of the Bookmarks button and the home items of the
// path box of a connection pane, built from the bookmarks of its saved server.
//
// With n bookmarks, bookmark i (from 0, in list order) has the command id BookmarksMenuBase + n - i
// and the last item ("Add new bookmark..." for a saved server, "Register this server..." for
// one that is not) the id BookmarksMenuBase; the menu shows the bookmarks top to bottom in list
// order, the action item last. The local pane has no bookmarks: its button is hidden and its
// menu never built.
#include "panes/file_browser_dialog.h"

#include "uikit/combo_box_ex.h"
#include "language/translation.h"
#include "base/logger.h"
#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include <QToolButton>

#include <algorithm>

void CFileBrowserDialog::UpdateBookmarksMenu()
{
    if (m_Observer)
        m_Observer->OnBookmarksMenuUpdated();
    if (m_Server.Name.IsEmpty() || !UI.CurrentPath || !UI.Bookmarks)
        return;
    // The saved record replaces the pane's whole record: its bookmarks, its Name after a rename, and
    // also its address and credentials (a password changed only in this pane goes back to the saved
    // one). Only the pane's own saved server counts, never another that has its name now.
    AdoptServerSavedSince();
    const bool registered = FindSavedServer(m_Server);

    // The path box keeps the folder it shows while its list is rebuilt.
    const QString shown = UI.CurrentPath->currentText();
    UI.CurrentPath->clear();
    std::vector<plib::TString> texts;
    for (const CServerBookmark& bookmark : m_Server.BookmarkFolders) {
        texts.push_back(bookmark.Name);
        UI.CurrentPath->AddHomeItem(bookmark.RemotePath);
    }
    UI.CurrentPath->setCurrentIndex(-1);
    UI.CurrentPath->setEditText(shown);

    texts.push_back(Tr(registered ? L"Add new bookmark..." : L"Register this server..."));
    std::reverse(texts.begin(), texts.end());
    PopulateHistoryMenu(*this, UI.Bookmarks, texts, BookmarksMenuBase, &CFileBrowserDialog::OnBookmarkNavigate);
}

void CFileBrowserDialog::FollowSavedServer(const CRegisteredFtpServer& before, const CRegisteredFtpServer& saved)
{
    auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Client.get());
    if (IsLocal() || before.IsLocal() || saved.IsLocal() || !wrapper)
        return;
    // What the connection was made with, not m_Server: the bookmarks menu replaces that with the
    // saved record.
    const CRegisteredFtpServer connected = wrapper->GetServer();
    if (connected.Type != before.Type || connected.Address != before.Address)
        return;
    // A pane of a saved server follows that server only, whatever its name; a pane without one
    // follows the server registered from its record. A record that names no saved server (its
    // identity) is followed by none: the first saved server of its name may be another.
    const RegisteredServerId savedId = saved.SavedId;
    if (savedId == 0)
        return;
    CRegisteredFtpServer own;
    if (FindSavedServer(own) ? m_SavedServerId != savedId
                             : connected.Name != before.Name || !Ftp::IsSameServer(connected, before))
        return;
    m_SavedServerId = savedId;
    m_Server = saved;
    wrapper->SetServer(saved);
}

void CFileBrowserDialog::OnBookmarkNavigate(UINT id)
{
    const std::size_t count = m_Server.BookmarkFolders.size();
    // An id below the base or above the list wraps to an index past the action item.
    const std::size_t index = count - (static_cast<std::size_t>(id) - BookmarksMenuBase);
    if (index == count) {
        // The pane's saved server as the list holds it (its credentials there, not those typed only
        // in this pane), so that the server manager finds it; a pane without one registers its own.
        CRegisteredFtpServer server = m_Server;
        FindSavedServer(server);
        if (RegisterServerCallback)
            RegisterServerCallback(server, GetCurrentPath());
        return;
    }
    if (index < count) {
        const CServerBookmark bookmark = m_Server.BookmarkFolders[index];
        ShowFolderInLocalPane(bookmark.LocalPath);
        ChangeDirectory(true, plib::TString(), bookmark.RemotePath);
        return;
    }
    plib::LogSoftAssertion("CFileBrowserDialog::OnBookmarkNavigate", "BookmarkIdx < m_Server.BookmarkFolders.size()");
}
