// CLogDialog: the log window, the panel of the main window's "Log window" bar.
//
// On the left a tree of the watched connections under three fixed top-level nodes: "Browsers"
// (one item per file pane, newest first), "Downloads" and "Uploads" (one group node per server,
// one item per transfer below it, newest first). On the right a read-only view of the selected
// connection's log: the tail of its log file first, then every new entry as it arrives, coloured
// by kind. A node keeps at most 11 items: adding one to a node that has 11 removes the oldest.
//
// Every watched connection has a record (CWatchedClient) and a writer (CLogEntryWriter) that the
// client's logger holds: the writer hands entries of level 3 and above to the window and writes
// them to the connection's own log file, which stays open exactly while the client exists.
//
// Entries travel from the connection's logger thread to the view through a queue of the window:
// only entries of the shown connection are queued, and the GUI thread appends what is queued in
// batches, at most kEntriesPerTurn per event-loop turn, in their order. An entry whose connection
// is no longer shown when its batch runs is dropped (it is in the file).
//
// The window publishes itself as the process-wide log window (connlogs/log_window_link.h) for
// its lifetime, so transfer jobs on worker threads register their clients with it.
//
// Threads: the window and its tree live on the GUI thread; PostWatchClient, PostRewatchClient and
// the writers' callbacks may be called from any thread. The destructor takes every writer's
// callback out under the writer's lock, so no logger thread is inside the window while it goes.
#pragma once

#include "uikit/profuis_dialog.h"
#include "uikit/tree_ctrl.h"
#include "base/invoker.h"
#include "base/logger.h"
#include "base/tstring.h"
#include "connlogs/clean_old_log_files.h"
#include "connlogs/log_entry_writer.h"
#include "connlogs/log_window_link.h"
#include "transfer/ftp_client_interface.h"

#include <QPlainTextEdit>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class QMenu;
class QTimer;
class CExtSplitterWnd2;
class CLogWindowLink;

// The view of the log window: a read-only text view whose context menu comes from a provider, a
// function that makes a new menu (or none). A menu without items is not shown; every menu is
// deleted after it was shown.
class CLogTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CLogTextEdit(QWidget* parent = nullptr);
    ~CLogTextEdit() override;

    std::function<QMenu*()> m_MenuProvider;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class CLogDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>,
                   public plib::CGuiAsynchronousInvoker<CLogDialog> {
    Q_OBJECT
public:
    using Item = CTreeCtrl2::Item;

    static constexpr UINT kTemplateId = 154;
    static constexpr UINT kMenuId = 155;
    // The commands of the menus.
    static constexpr UINT kCopySelected = 57634;
    static constexpr UINT kCopyAll = 32824;
    static constexpr UINT kSaveAs = 32825;
    static constexpr UINT kClear = 32842;
    static constexpr UINT kRemove = 32852;
    static constexpr UINT kRemoveAll = 32853;
    // Bitmaps of the tree.
    static constexpr UINT kBrowsersImage = 160;
    static constexpr UINT kDownloadsImage = 159;
    static constexpr UINT kUploadsImage = 161;
    static constexpr UINT kConnectionImage = 133;

    static constexpr int kShownFileEntries = 500;        // of a log file re-read
    static constexpr std::size_t kFileTailBytes = 256 * 1024;   // read of its end first
    static constexpr int kOlderItemsKept = 10;           // before each addition
    static constexpr int kCleanupTimerId = 1;
    static constexpr int kCleanupPeriod = 600000;        // ms
    static constexpr std::size_t kEntriesPerTurn = 250; // live entries appended per event-loop turn

    // One watched connection. m_Item is cleared when the item is removed, so a writer that outlives
    // its item never matches the shown item again.
    class CWatchedClient {
    public:
        // The writer that the client's logger holds.
        using CLogEntryWriter = ::CLogEntryWriter;

        std::weak_ptr<Ftp::IClient> m_Client;
        std::atomic<Item> m_Item{nullptr};
        plib::TString m_Text;
        std::weak_ptr<CLogEntryWriter> m_Writer;
        plib::TString m_LogFilePath;
    };
    using WatchedClientPtr = std::shared_ptr<CWatchedClient>;

    // Builds the window as a child of `parent` (the main window's "Log window" bar), with the three
    // top-level nodes, starts the first clean-up of old log files and the clean-up timer, and
    // publishes the window as the process-wide log window. Shown.
    explicit CLogDialog(QWidget* parent = nullptr);
    // Takes the writers' callbacks out, withdraws the window from the process-wide link, and waits
    // (up to 60000 ms) for a clean-up that still runs.
    ~CLogDialog() override;

    // The top-level nodes.
    Item m_Browsers = nullptr;
    Item m_Downloads = nullptr;
    Item m_Uploads = nullptr;
    Item GetNode(ELogWindowNode node) const;

    // ---- Watched connections ----

    // GUI thread. With a live client, or with a parent below a top-level node: watches the
    // connection as a new first child of `parent` with the text (after removing the parent's
    // children beyond the 10 newest), opens its log file and hands its writer to the client's
    // logger; returns the new item. With no live client and a top-level parent: the first child
    // with exactly that text, made when missing (a group node); no record. Null for a null parent.
    Item WatchClient(Item parent, const plib::TString& text, std::weak_ptr<Ftp::IClient> client);
    // Any thread: WatchClient(topLevel, group, empty) for the group node, then WatchClient(group
    // node, itemText, client). Off the GUI thread the call is posted (with copies) and returns at
    // once.
    void PostWatchClient(Item topLevel, const plib::TString& groupText, const plib::TString& itemText,
                         std::weak_ptr<Ftp::IClient> client);
    // Any thread: hands the writer of the connection watched for `client` to that client's current
    // logger as well (the client was given a fresh inner connection with a logger of its own).
    // Posted off the GUI thread. Nothing when the client is gone or not watched.
    void PostRewatchClient(std::weak_ptr<Ftp::IClient> client);
    // The writer's callback (any thread): queues the entry for the view when its connection is
    // the one shown.
    void OnLogEntry(const WatchedClientPtr& record, const plib::CLogEntry& entry);
    // The record of the item (null: the selected item); empty for top-level and group nodes.
    WatchedClientPtr FindWatchedClient(Item item = nullptr) const;
    // Removes the item's record: empties its live log file; with `deleteItem` also deletes the live
    // file, the item, and its group node when that was the group's last item. A removed selected
    // item leaves nothing selected and the view empty. Top-level and group nodes are not deleted
    // themselves. A null item or an item no longer in the tree does nothing.
    void RemoveItem(Item item, bool deleteItem);

    // ---- The view ----

    // Appends one entry with its colour: bold dark red for an error, else green for "Client>",
    // blue for "Server>", near-black for the rest. The caret goes to the end.
    void AppendEntry(const plib::TString& text, bool error);
    // Shows the item's log: the last 500 entries of its file, then its live entries. Null, a
    // top-level or a group node: an empty view.
    void ShowClientLog(Item item);
    Item GetShownItem() const { return m_ShownItem.load(); }

    // ---- Menus and commands ----

    // The view's menu: every command.
    QMenu* CreateTextMenu();
    // The tree's menu for the selected item (see OnTreeContextMenu); the caller owns it.
    QMenu* CreateTreeMenu();
    // The tree's context-menu callback: `item` is the item under the mouse (null on empty space,
    // which leaves nothing selected); shows CreateTreeMenu at the point when it has items.
    void OnTreeContextMenu(Item item, const QPoint& screenPoint);
    // The action of a menu for a command; null when the menu does not offer it.
    static QAction* FindCommand(const QMenu* menu, UINT command);

    void OnCopySelected();
    void OnCopyAll();
    void OnSaveAs();
    // Empties the view only; the connection's file and its live entries go on.
    void OnClear();
    void OnRemove();
    void OnRemoveAll();
    // Starts a new clean-up of old log files, replacing (and waiting for) the previous one.
    void OnTimer(int timerId);

    // The size of the window's template (186 x 95 dialog units), for the bar that hosts it.
    QSize sizeHint() const override;

    // ---- For the main window and tests ----
    CTreeCtrl2* GetTree() const { return m_Tree; }
    CLogTextEdit* GetTextView() const { return m_LogTextEdit; }
    const std::list<WatchedClientPtr>& GetWatchedClients() const { return m_WatchedClients; }
    std::shared_ptr<CleanOldLogFilesThread> GetCleanThread() const { return m_CleanThread; }
    // True while `item` is an item of the tree.
    bool ContainsItem(Item item) const;

private:
    struct CPendingEntry {
        WatchedClientPtr Record;
        plib::TString Text;
        bool Error;
    };

    QMenu* CreateMenu();
    void RewatchClient(std::weak_ptr<Ftp::IClient> client);
    // Appends queued entries of the shown connection: at most kEntriesPerTurn when `bounded`.
    void FlushPendingEntries(bool bounded);
    void AppendEntries(const std::vector<std::pair<plib::TString, bool>>& entries);
    UINT GetTopLevelImage(Item topLevel) const;
    void RemoveSubtrees(const std::vector<Item>& roots, bool withRoots);

    std::list<WatchedClientPtr> m_WatchedClients;
    std::atomic<Item> m_ShownItem{nullptr};
    CExtSplitterWnd2* m_Splitter = nullptr;
    CTreeCtrl2* m_Tree = nullptr;
    CLogTextEdit* m_LogTextEdit = nullptr;
    QTimer* m_Timer = nullptr;
    std::shared_ptr<CleanOldLogFilesThread> m_CleanThread;
    std::shared_ptr<CLogWindowLink> m_Link;

    std::mutex m_PendingLock;
    std::deque<CPendingEntry> m_Pending;   // under m_PendingLock
    bool m_FlushPosted = false;            // under m_PendingLock
};
