// CServerManagerDialog: the server manager, the content of the main window's "Server Manager" bar.
//
// One tree shows the saved servers of the server list file (transfer/server_list.h): the root folder
// "Servers", the folders that the servers' LocalPathToServer texts name ("Work/Clients/" is the folder
// Clients inside the folder Work; "" the root), the servers, and each server's bookmarks below it.
// Every item carries its kind as item data (kServerItem, kFolderItem, kBookmarkItem).
//
// The manager keeps no store of its own: every change is written to the file at once through the
// list functions, each of which reads and writes the whole file. m_ServersInTree holds a copy of each
// shown server with its item, so that commands know which server an item stands for. A folder exists
// only through the paths of the servers in it; one made with "Add new folder" lives in the tree until
// a server is put into it or the next rebuild drops it.
//
// A write of the file that fails is reported ("Could not update the server list" with the system's
// text) and the tree is rebuilt from the file, so it never shows a change that was not saved. A name
// that is taken is not a failure of the file: renames to it are refused and the label goes back.
//
// Entry points for other windows: RegisterServer (quick connect's Save, the import), SaveServer,
// AddBookmarkForServer (a pane's "Add new bookmark..." and "Register this server...") and RefreshTree.
// They run the server properties and bookmark dialogs modally; under the test answer provider those
// dialogs are answered by it (servers/server_properties_dialog.h, servers/bookmark_properties_dialog.h).
//
// Threads: GUI thread only. Ownership: the main window holds it (a docking bar's widget).
#pragma once

#include "uikit/profuis_dialog.h"
#include "uikit/tree_ctrl.h"
#include "base/tstring.h"
#include "transfer/registered_server.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

class QMenu;

// How the server manager names a folder of its tree in a message: its path without the leading and
// trailing "/", or the root's label ("Servers") for the root.
plib::TString ServerFolderLabel(const plib::TString& folderPath);

class CServerManagerDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    using Item = CTreeCtrl2::Item;

    static constexpr UINT kTemplateId = 130;
    static constexpr UINT kTreeId = 1005;
    static constexpr UINT kServerMenuId = 131;
    static constexpr UINT kBookmarkMenuId = 144;

    // The item data of the tree's items.
    enum EItemKind : ULONGLONG { kServerItem = 0, kFolderItem = 1, kBookmarkItem = 2 };
    // Their bitmaps.
    static constexpr UINT kFolderImage = 160;
    static constexpr UINT kServerImage = 133;
    static constexpr UINT kBookmarkImage = 116;

    // The commands of the menus.
    enum ECommand : UINT {
        kConnect = 32783,
        kAddServer = 32784,
        kRemoveServer = 32785,
        kServerProperties = 32786,
        kAddFolder = 32805,
        kRemoveFolder = 32807,
        kAddBookmark = 32811,
        kOpenBookmark = 32812,
        kBookmarkProperties = 32813,
        kRemoveBookmark = 32814,
        kRename = 32849,
        kImportServers = 32832,
        kExportServers = 32833,
    };

    // Builds the tree from the file and shows the dialog as a child of `parent`.
    explicit CServerManagerDialog(QWidget* parent);
    ~CServerManagerDialog() override;

    // Connect: the main window opens a connection for the record (a copy of the saved server).
    std::function<void(const CRegisteredFtpServer& server)> OnConnectToServer;
    // A server was registered, renamed or removed, or its bookmarks changed: the main window
    // rebuilds the bookmark menus of the panes of that server, which take its saved record (a
    // renamed one's new Name; a removed server's panes offer to register it again).
    std::function<void(const CRegisteredFtpServer& server)> OnServerChanged;
    // A server was saved through the properties dialog: registered from the record `before` (a
    // pane's, quick connect's) or changed from its saved record `before`. The main window lets the
    // open connections of `before` take the saved settings. Called before OnServerChanged.
    std::function<void(const CRegisteredFtpServer& before, const CRegisteredFtpServer& saved)> OnServerSaved;

    struct {
        CTreeCtrl2* Tree = nullptr;
    } UI;

    // One shown server: its item and the manager's copy of its record, whose SavedId says which
    // saved record it is (two may share a Name).
    struct CServerInTree {
        Item TreeItem = nullptr;
        CRegisteredFtpServer Server;
    };
    // One entry per server item. A list, so that a record pointer stays valid while entries come
    // and go.
    std::list<CServerInTree> m_ServersInTree;

    // ---- Entry points for other windows ----

    // Selects the root folder and runs SaveServer with no tip. True when the server was saved.
    bool RegisterServer(const CRegisteredFtpServer& server);
    // Adds a bookmark (local path, remote path) to the saved server of the record's identity
    // (SavedId, never its Name) through the bookmark dialog; a server that is not saved is
    // registered instead (the properties dialog) and
    // OnServerChanged gets the record as the dialog left it.
    void AddBookmarkForServer(const CRegisteredFtpServer& server, const plib::TString& localPath,
                              const plib::TString& remotePath);
    // Saves a new server through the server properties dialog (with `tipText` as a balloon on its
    // name; empty for none), in the folder of the selected item. A Name that a server of that folder
    // has asks whether to overwrite that server, naming the folder (without asking when a tip is
    // given and the Name is the one the record came with); a Name that only servers of other folders
    // have is no clash, the server is added beside them. `replaces` (an import's clash): the saved
    // server that the tip asked about, which a confirmed dialog with the Name unchanged replaces. A
    // No or a failure shows the dialog again with the values entered. `server` ends as the dialog
    // left it. True when the server was saved.
    bool SaveServer(CRegisteredFtpServer& server, const plib::TString& tipText, RegisteredServerId replaces = 0);
    // Rebuilds the tree from the file.
    void RefreshTree();
    // Rebuilds the tree from the file when it shows other servers than the file holds, or a server
    // that another process (another window on the same list) changed since; true when it did.
    // Nothing while a dialog, a menu, a label editor or a drag is open. Runs whenever the
    // application becomes active again. A list whose file is larger than kReadOnWorkerBytes is read
    // and compared on a worker thread, the window answering meanwhile: the call then answers false
    // and the tree is rebuilt, where it must be, once the read has ended and nothing of the above is
    // open (IsReadingList until then); such a file that is as it was when it was read for the tree
    // (the same file, size and time) is not read again.
    bool ShowListAsSaved();
    // The file size above which the list is read off the window's thread: at the manager's creation
    // (the tree shows the root alone until the list is read) and by ShowListAsSaved. Reading and
    // comparing a list of this size takes the window's thread a few tens of milliseconds.
    static constexpr std::uintmax_t kReadOnWorkerBytes = 256 * 1024;
    // A read of the list on the worker thread has not been shown yet (a long list is made into the
    // tree a slice at a time, the window answering between the slices). GUI thread.
    bool IsReadingList() const { return m_ListReads > 0 || m_Building; }

    // The server list's import and export (commands 32832 and 32833).
    void OnExportServers();
    void OnImportServers();

    // ---- The tree ----

    // a goes before b in the tree: deeper folders before the servers of a folder, folders by their
    // paths (character codes), servers by their names without regard to case.
    static bool ServerTreeOrderLess(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b);

    Item GetRootItem() const;
    // Appends the server's item (and its bookmarks) to the folder of its path; `expand` opens the
    // folder. Adds the entry to m_ServersInTree.
    Item AddServerToTree(const CRegisteredFtpServer& server, bool expand);
    void AddBookmarkToTree(const CServerBookmark& bookmark, Item serverItem, bool select);
    // The folder item of a path ("Work/Old/"; a leading "/" and a missing trailing "/" accepted),
    // made when missing. The first child whose label is the name counts, whatever its kind.
    Item FindOrCreateFolder(const plib::TString& folderPath);
    // The folder of the selected item (the root when nothing is selected) and its path.
    Item GetItemFolderPath(plib::TString& folderPath) const;
    // The server of `item` (the selection for null), climbing from a bookmark to its server; null for
    // a folder or nothing. `server` (optional) gets the entry's record.
    Item GetServerByItem(Item item, CRegisteredFtpServer** server);
    // The bookmark `item` (the selection for null) with its server's record and its entry in it.
    Item GetSelectedBookmark(Item item, CRegisteredFtpServer** server, CServerBookmark** bookmark);
    // Adds the server to the file and the tree, and gives `server` its identity (SavedId); false
    // when its Name is taken or the write failed.
    bool AddServer(CRegisteredFtpServer& server);
    // Puts the record in the place of the saved server of its Name in its folder (or of identity
    // `replaced` when given; appends it when there is none) as another server (the answer Yes to
    // "already exists, overwrite?"): the replaced server's identity ends, so an open pane of it saves
    // nothing into the new one, and its entry shows the record, which gets its new identity. False
    // when the write failed.
    bool ReplaceServer(CRegisteredFtpServer& server, RegisteredServerId replaced = 0);

    // The context menu of an item (null: empty space), with the commands as action data.
    std::unique_ptr<QMenu> BuildTreeMenu(Item item);
    // Runs a command of the menus.
    void OnCommand(UINT id);
    // The info tip of an item; empty for a folder or no item.
    plib::TString GetInfoTip(Item item);

    // ---- Commands ----
    void OnServerConnect();
    void OnServerAdd();
    void OnServerRemove();
    void OnServerProperties();
    void OnAddFolder();
    void OnFolderRemove();
    void OnBookmarkAdd();
    void OnBookmarkConnect();
    void OnBookmarkProperties();
    void OnBookmarkRemove();
    void OnRename();

    // ---- Tree callbacks ----
    void OnTreeContextMenu(Item item, const QPoint& screenPoint);
    bool OnItemLabelBeginEdit(Item item);
    bool OnItemLabelEndEdit(Item item, const plib::TString& text);
    bool OnItemBeginDrag(Item item);
    bool OnItemCanDrop(Item dragged, Item target);
    bool OnItemDropped(Item dragged, Item copy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct STreeBuild;
    struct SFileStamp;
    static SFileStamp StampOf(const plib::TString& path);
    struct SListRead;
    class CListReader;
    // Reads the list on the worker; `onlyWhenChanged`: compares it there with the servers the tree
    // shows and rebuilds the tree only when they differ. The result comes to OnListRead.
    void ReadListOnWorker(bool onlyWhenChanged);
    void OnListRead(const std::shared_ptr<SListRead>& read);
    // A dialog, a menu, a label editor or a drag of the tree is open: the tree must stay as it is.
    bool IsTreeInUse() const;
    // The tree made anew from the list `sorted` (in ServerTreeOrderLess order).
    void ShowServers(const std::vector<CRegisteredFtpServer>& sorted);
    // The same a slice at a time (the window answers between the slices): the tree is made apart and
    // put in place of the shown one once it is whole and nothing of the tree is open; a rebuild
    // meanwhile (ShowServers) drops it.
    struct SSlicedBuild;
    void ShowServersInSlices(std::vector<CRegisteredFtpServer> sorted);
    void BuildSlice();
    // Deletes `hidden` (an item of the tree out of sight, with its subtree) a slice at a time; the
    // entries and what a build leaves are freed on the worker. The tree's clear drops the items
    // still waiting.
    struct SDiscarded;
    void DiscardLater(Item hidden, std::list<CServerInTree> entries, std::unique_ptr<SSlicedBuild> build);
    void DiscardSlice();
    void StartTreeBuild(STreeBuild& build);
    // AddServerToTree and FindOrCreateFolder; with `build`, into the tree being made (its root, its
    // index of children by label; the servers with bookmarks are opened once it is in the tree).
    Item AddServerToTree(CRegisteredFtpServer server, bool expand, STreeBuild* build);
    Item FindOrCreateFolder(const plib::TString& folderPath, STreeBuild* build);
    std::list<CServerInTree>::iterator FindEntry(Item item);
    // The entry of the saved server of that identity (none for 0).
    std::list<CServerInTree>::iterator FindEntry(RegisteredServerId id);
    // The labels of the folders above `item`, each followed by "/" ("A/B/" for an item in B inside
    // A; "" below the root).
    plib::TString GetPathAbove(Item item) const;
    // Changes the saved server whose copy `server` is (an entry's record), starting from the record
    // as the file holds it now, and takes the written record as the copy. False when nothing was
    // written (a failed write is reported; a server gone from the file, or a Name that is taken, is
    // not).
    bool ChangeSavedServer(CRegisteredFtpServer& server, const std::function<void(CRegisteredFtpServer&)>& change);
    // Appends the bookmark to the saved server of the entry, then to the tree.
    void AppendBookmark(CServerInTree& entry, const CServerBookmark& bookmark);
    // True, with a message and a rebuild of the tree once the current event has ended, when the
    // saved server of the entry's record `server` was removed or changed by another process (another
    // window on the same list) since the manager read it: an action on it would act on what the user
    // no longer sees (IsRegisteredServerAsRead).
    bool RefuseChangedElsewhere(const CRegisteredFtpServer& server);
    // Rebuilds the tree soon when the server item's bookmark items are not the record's.
    void ShowBookmarksOf(Item serverItem, const CRegisteredFtpServer& server);
    // Tells the user that the server list could not be written (the system's text) and rebuilds the
    // tree from the file. Both happen once the current event (a label edit, a drop) has ended.
    void ReportWriteFailure(const plib::TString& errorText);
    void RefreshTreeLater();

    // Set by AddServer and ReplaceServer: the system's text when the file could not be written;
    // empty after a success or a taken name.
    plib::TString m_LastWriteError;
    bool m_RefreshPending = false;
    std::uint64_t m_TreeBuilds = 0;   // how often the tree was made anew
    int m_ListReads = 0;              // reads posted to the worker and not yet come back
    // The file as it stood when it was read for the tree the manager shows or is making (none: the
    // tree was made otherwise, or changed since). A return to the window finds the file so and reads
    // nothing.
    std::unique_ptr<SFileStamp> m_ShownStamp;
    std::unique_ptr<CListReader> m_Reader;
    std::unique_ptr<SSlicedBuild> m_Building;
    std::unique_ptr<SDiscarded> m_Discarded;
};
