// CFileBrowserDialog: the file pane. One shows the local file system in the main window's view;
// one more shows each open connection in its docking bar. A pane shows one folder of its client
// in a grid (name, size, type, date), with a path box, back/forward history, folder up, a status
// line list and a reload that follows the folder (a change watch for the local pane, a timer for a
// connection pane).
//
// Requests and reports: every change of the shown folder goes through ChangeDirectory, which posts
// one listing to the client's worker and returns; the client's reports come back through the
// pane's handler (a small object the pane owns, holding the pane by QPointer) and are re-posted to
// the GUI thread, where OnListFiles fills the grid. A report that arrives after the pane is gone
// is dropped. The GUI thread never waits for the client.
//
// Ownership: the shared pointer returned by CreateFileBrowser owns the pane, not its Qt parent;
// the bar or view that shows it hands it back (setParent(nullptr)) before it goes itself, and
// the last release deletes the pane (deleteLater). The pane owns its client (handed to the
// clean-up thread when the pane goes) and its handler.
//
// Threads: GUI thread only, except AddStatusMessage and PostBrowserStringCall (any thread).
#pragma once

#include "uikit/image_list.h"
#include "uikit/profuis_dialog.h"
#include "base/invoker.h"
#include "base/sync.h"
#include "base/this_weak_ptr.h"
#include "base/tstring.h"
#include "panes/entry_name_index.h"
#include "panes/upload_info.h"
#include "platform/win_types.h"
#include "transfer/ftp_client_interface.h"
#include "transfer/registered_server.h"
#include "transfer/server_list.h"

#include <QByteArray>
#include <QPoint>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CChangeNotification;
class CCustomAutoComplete;
class CDeleteFilesThread;
class CScanCollisionsThread;
class CExtComboBoxEx;
class CExtGridCell;
class CExtGridWnd2;
class CFileBrowserDialog;
class CFileBrowserHandler;
class CFileTransfer;
class CGridRow;
class QAction;
class QComboBox;
class QMenu;
class QToolButton;

using FileBrowserPtr = std::shared_ptr<CFileBrowserDialog>;
using FileBrowserList = std::vector<FileBrowserPtr>;

// Where a pane's client comes from: CreateClientForServer unless replaced (tests give panes a
// scripted inner client through Ftp::CClientEx::CreateClientEx). GUI thread.
using FileBrowserClientFactory = std::function<std::shared_ptr<Ftp::IClient>(const CRegisteredFtpServer& server)>;
// Replaces the factory for panes made from now on; an empty one restores the default. Returns the
// previous factory.
FileBrowserClientFactory SetFileBrowserClientFactory(FileBrowserClientFactory factory);

class CFileBrowserDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>,
                           public plib::CGuiAsynchronousInvoker<CFileBrowserDialog>,
                           public plib::CThisWeakPtr<CFileBrowserDialog> {
    Q_OBJECT
public:
    // Control and command ids of the pane.
    enum : UINT {
        IdUp = 40003,
        IdCurrentPath = 40004,
        IdBack = 40005,
        IdForward = 40018,
        IdBookmarks = 40019,
        IdGo = 108,
        IdFileList = 1002,
        IdStatusLines = 1005,
        IdRename = 40007,
        IdDelete = 40008,
        IdDownload = 40017,
        IdCopyUrl = 40025,
        IdExecuteCommand = 40026,
        IdNewFolder = 40028,
        IdOpen = 40021,
        IdProperties = 40030,
        IdCopy = 57634,
        IdCut = 57635,
        IdPaste = 57637,
        UploadMenuBase = 7024,
        UploadMenuSize = 1000,
        IdReloadDisable = 40032,
        IdReload30Minutes = 40039,
        ReloadTimerId = 40031,
        BackMenuBase = 2024,
        ForwardMenuBase = 4024,
        BookmarksMenuBase = 6024,
        HistoryMenuSize = 1001,
    };

    // One item of a transfer that this pane starts: (parent job or null, source entry, target
    // path, move flag, replace mark: the item was answered "Yes" against an existing target) -> the
    // new job, or null when nothing was queued.
    using TransferItemCallback = std::function<std::shared_ptr<CFileTransfer>(
        const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
        bool move, bool replace)>;

    // Use CreateFileBrowser.
    CFileBrowserDialog(QWidget* parent, const CRegisteredFtpServer& server);
    ~CFileBrowserDialog() override;

    // Set by the main window right after creation.
    TransferItemCallback DownloadCallback;
    TransferItemCallback UploadCallback;
    std::function<FileBrowserList()> GetConnectedBrowsersCallback;
    std::function<void(const CRegisteredFtpServer& server, const plib::TString& remotePath)> RegisterServerCallback;

    CRegisteredFtpServer m_Server;
    // The saved server this pane belongs to (its identity for the run, transfer/server_list.h): the
    // record it was opened from, or the one the server manager saved its record as since. It stays
    // the pane's while the server manager renames it, even when another server takes its old name;
    // once it is removed the pane belongs to none. 0 when the pane's record was not a saved server.
    RegisteredServerId m_SavedServerId = 0;
    std::shared_ptr<Ftp::IClient> m_Client;
    struct {
        CExtComboBoxEx* CurrentPath = nullptr;
        QToolButton* Up = nullptr;
        QToolButton* Go = nullptr;
        QToolButton* Back = nullptr;
        QToolButton* Forward = nullptr;
        QToolButton* Bookmarks = nullptr;
        CExtGridWnd2* FileList = nullptr;
        QComboBox* StatusLines = nullptr;
        CImageList2 PathImages;
    } UI;
    // Remote panes: the suggestions of the path box (the folders and entries listed last).
    QPointer<CCustomAutoComplete> m_AutoComplete;
    // Folder history, newest last.
    std::vector<plib::TString> m_BackHistory;
    std::vector<plib::TString> m_ForwardHistory;
    // The folder shown, ending with one '/'; set by the listing report, not by the request.
    plib::TString m_CurrentPath;
    // The entries of the last listing, one per grid row, bare names.
    std::vector<WIN32_FIND_DATAW> m_DisplayedFiles;
    bool m_CutPending = false;
    plib::TString m_EditError;
    // The status line kept shown (KeepStatusLineShown) and its folder; -1: none.
    int m_KeptStatusLine = -1;
    plib::TString m_KeptStatusFolder;
    // One sort and one fitting of the columns for the rows that transfers changed, added or took
    // away in quick succession (single shot, started by the first of them and not pushed back by
    // the others).
    QTimer m_RowsChangedTimer;
    static constexpr int kResortDelayMs = 100;
    // How many of the first rows are known to be in order (the rows of the running listing); the
    // rows after them were added by transfers.
    int m_SortedRows = 0;
    // Rows among the first m_SortedRows whose values a transfer changed out of their order.
    std::vector<const CGridRow*> m_MovedRows;
    // What the path box suggests: the folder, and how many of its entries.
    plib::TString m_SuggestedFolder;
    std::size_t m_SuggestedEntries = 0;
    Ftp::ErrorCode m_LastListResult;
    // Reset when a listing is requested, set when its final report has filled the grid.
    plib::CEvent m_ListingDone;
    // An entry to open once its parent folder is listed (m_TargetFolder, in the form FolderPath
    // gives), and one to select after the next listing. Only the end of that folder's listing opens
    // the entry: a listing asked for earlier and still on its way (a reload, the folder the
    // connection started in) ends first and leaves it for its own listing.
    plib::TString m_TargetName;
    plib::TString m_TargetFolder;
    plib::TString m_SelectAfterListing;
    // The path the last request asked for (with its entry to open) until its listing has ended, and
    // the folder that listing reads. A (re)connection lists it rather than the folder shown, so that a
    // request made while the connection was on its way is not undone by the connection's first listing.
    plib::TString m_RequestedPath;
    plib::TString m_RequestedFolder;
    // The requested listing is of the folder already shown.
    bool m_IsReload = false;
    // Period of the reload timer in milliseconds; -1: none. Forced to 1000 for the local pane.
    int m_ReloadInterval = -1;
    // The pane's id: a connection pane carries its bar's id ("ControlID" in the layout file).
    DWORD m_ControlId = 0;
    // Placeholder folders made for drags to the file manager (DeletePlaceholderFolders).
    std::vector<plib::TString> m_PlaceholderFolders;

    // ---- Client ----------------------------------------------------------------------------------
    // Keeps `client`, makes the pane's handler its handler and, with `connect`, posts the
    // connection to the record's address (a missing port is the type's default port).
    void SetClient(bool connect, std::shared_ptr<Ftp::IClient> client);
    plib::TString GetCurrentPath() const { return m_CurrentPath; }
    // The pane's handler on its client (dialogs that borrow the connection give it back).
    std::weak_ptr<Ftp::IClientHandler> GetClientHandler() const;
    bool IsLocal() const { return m_Server.IsLocal(); }
    // The server speaks FTP ("Plain FTP", "Explicit FTPS", "Implicit FTPS"), so "Execute custom
    // command" applies; an SFTP connection answers every command with -1 "Not implemented".
    bool CanExecuteCustomCommand() const;
    // The local pane: this one when it is local, else the first local pane the main window lists,
    // else this one.
    FileBrowserPtr GetLocalBrowser();
    // Makes the local pane list `path` (posted to its client; its history is left alone).
    void ShowFolderInLocalPane(const plib::TString& path);

    // ---- Reports (GUI thread; the handler re-posts them here) ------------------------------------
    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString& userName,
                   const plib::TString& password);
    void OnListFiles(Ftp::ErrorCode result, const plib::TString& path, const std::vector<WIN32_FIND_DATAW>& files);
    // The same with entries that the pane takes over (no copy). GUI thread.
    void OnListFiles(Ftp::ErrorCode result, const plib::TString& path, std::vector<WIN32_FIND_DATAW>&& files);
    // After a refused log-in: asks for new credentials (modal) and, when given, keeps them in
    // m_Server and the client's wrapper and connects again. With "Remember password" they are saved
    // once the server accepts them (OnConnect), into the pane's saved server only: a server not
    // saved is added to the list; into a removed one nothing is written.
    void AskForCredentials();
    // The pane's saved server as the list holds it now; false when the pane has none or it was
    // removed.
    bool FindSavedServer(CRegisteredFtpServer& saved) const;
    // The pane is one of `server`, a saved server's record as the server manager has it: the pane's
    // saved server is that record (its identity, also once removed; for a record without one, it
    // has its Name now); a pane without one (not saved, or removed) has its Name.
    bool ShowsServer(const CRegisteredFtpServer& server) const;
    // A status line "<time>: text". Any thread (posted to the GUI thread from others); ignored once
    // the pane is going.
    void AddStatusMessage(const plib::TString& text);

private:
    // A line of the listing's own progress ("... content retrieved"): it does not take the place of
    // a failure that KeepStatusLineShown keeps shown for the folder listed. GUI thread.
    void AddListingStatusLine(const plib::TString& text);
    // The last status line stays the one shown while the pane's listings of its current folder add
    // their lines (a failed rename's line, which its own relisting would hide at once); any other
    // line, or another folder, ends that. GUI thread.
    void KeepStatusLineShown();
    // After a log-in that the server accepted: saves the credentials answered with "Remember
    // password" when they are the ones that logged in (`userName`, and `password` where the client
    // reports it: SFTP does not).
    void RememberAcceptedCredentials(const plib::TString& userName, const plib::TString& password);
    // A pane opened from a saved record (the server manager's, a bookmark's) belongs to that record
    // by its identity (SavedId), never to another of its Name. A pane whose record was not a saved
    // server belongs to the server saved under its Name since (registered from it); a pane whose
    // saved server was removed does not. A record of its Name is the pane's server only when it is
    // the only one of that Name and that server (Ftp::IsSameServer: protocol and security, host,
    // port and user): a URL or Quick connect pane never takes over another server that has its name,
    // nor a plain FTP record for a TLS URL, nor one of several namesakes.
    void AdoptServerSavedSince();
    // The credentials answered with "Remember password" that no log-in has used yet.
    std::optional<std::pair<plib::TString, plib::TString>> m_CredentialsToRemember;

    // Shows a listing report; takes the entries over from `adopt` (the same vector as `files`)
    // when given, else copies them, or adds only what is new to a running listing's.
    void ShowListing(Ftp::ErrorCode result, const plib::TString& path, const std::vector<WIN32_FIND_DATAW>& files,
                     std::vector<WIN32_FIND_DATAW>* adopt);
    // Why the listing of `path` failed, as the status lines and the grid rows say it: the client's
    // text, or for a listing the server did not begin within the reply time-out, that and how to
    // give the server longer.
    std::vector<plib::TString> ListingFailureLines(const Ftp::ErrorCode& result, const plib::TString& path) const;

public:
    // ---- Grid ------------------------------------------------------------------------------------
    // Writes row `row` (-1: the last) from entry `index`; only its size and date with `changedOnly`
    // (a file a transfer wrote: its name, type and icon stay).
    virtual void ListFile(int row, unsigned index, bool changedOnly);
    // A transfer wrote `entry` (cFileName a full path): its row is refreshed or added when the
    // pane shows its folder.
    void OnUpdate(const WIN32_FIND_DATAW& entry);
    // A moved entry's source was deleted (cFileName its full path): its row goes when the pane
    // shows its folder and no listing is on its way.
    void OnFileDeleted(const WIN32_FIND_DATAW& entry);
    // The entry of a cell's row, the zero entry for a message row, null for none.
    const WIN32_FIND_DATAW* GetCellData(const CExtGridCell* cell) const;
    // The entry of a row (-1: the last); null when the row does not exist or has none.
    const WIN32_FIND_DATAW* GetRowEntry(int row) const;
    // The row of the entry `name` (a bare name) of the folder shown: found through the name index,
    // not by a pass over the rows; -1 when there is no such entry.
    int FindEntryRow(const std::wstring& name);
    int OnCompareCells(CExtGridCell* a, CExtGridCell* b, bool ascending);
    // Gives the columns the widths their contents and headers need: the size, the type and the date
    // whole, the name what it needs and the rest; when the grid is narrower than that, the name
    // gives way first (down to about kReadableNameCharacters characters), then the type (down to
    // its header, then to kLeastTypeCharacters, then left out), and when even that does not fit the
    // grid scrolls sideways. Done at the end of every listing, for rows that transfers add, at every
    // resize of the pane and when the sort column changes. Once the user has sized a column by
    // hand, each listing keeps the user's widths as the shares of the width, with the size, the
    // type and the date whole and the name as wide as its entries need where the user made it that
    // wide (the grid scrolls sideways when these do not fit), and resizes scale the widths. A grid
    // not laid out yet (a bar in a background tab) is fitted when it is shown or resized.
    void FitColumnsToContent();
    static constexpr int kReadableNameCharacters = 16;
    static constexpr int kLeastTypeCharacters = 4;
    // The width a cell needs for the widest name of at most kReadableNameCharacters characters among
    // the entries shown, with its icon; 0 when no row is shown.
    int ShortNamesWidth();
    // The grid column with that (untranslated) header.
    int ColumnOf(const wchar_t* header) const;

    // ---- Navigation ------------------------------------------------------------------------------
    // Asks the client to list `path` (a path without a trailing '/' lists its parent and then opens
    // the entry); returns at once. In the local pane a relative path starts at the folder shown and
    // "~" at the home folder, and a path of which a part is not there is not listed: the pane keeps
    // its folder and rows, and a balloon on the path box names the first missing part.
    void ChangeDirectory(bool recordHistory, const plib::TString& selectName, plib::TString path);
    void OnFolderUp();
    void OnGo();
    void OnPathSelected(int index);
    // Backspace, F2 and F5 (Qt key codes); true when handled.
    bool OnGridKeyDown(int key);
    void OnHistoryCommand(UINT id);
    void GoToHistoryEntry(std::vector<plib::TString>& from, std::vector<plib::TString>& to, std::size_t index);
    void UpdateHistoryMenus();

    // ---- Reload ----------------------------------------------------------------------------------
    static int GetTicksForReloadCmdId(UINT id);
    void OnReloadInterval(UINT id);
    // Gives the action of a reload command (its data the command id) its radio mark.
    void OnUpdateReloadInterval(QAction* action) const;
    void OnTimer(UINT timerId);
    bool IsReloadTimerActive() const { return m_ReloadTimer.isActive(); }

    // ---- Pane commands (panes/file_pane_commands.cpp) -------------------------------------------
    // The entries of the selected rows, top to bottom, bare names; with the current folder before
    // each name.
    std::vector<WIN32_FIND_DATAW> GetSelectedEntries() const;
    std::vector<WIN32_FIND_DATAW> GetSelectedEntryPaths() const;
    // The row that a command on one entry (Open, Rename) acts on: like every command of the
    // selection it takes a selected row, the focused one while it is selected, else the first
    // selected; -1 with nothing selected (a row that only kept the focus is not chosen).
    int GetSelectedRowToActOn() const;
    // Transfer starts: every upload and download of a pane goes through these (the collision scan
    // then queues the items). `entries` carry full paths. StartTransfer's `targetFolder` is the
    // folder the items go into; empty: the folder the target pane shows.
    void StartDownload(const std::vector<WIN32_FIND_DATAW>& entries, const plib::TString& targetFolder = {});
    void StartUpload(const FileBrowserPtr& target, const std::vector<WIN32_FIND_DATAW>& entries, bool move,
                     const plib::TString& targetFolder = {});
    void StartTransfer(bool upload, const FileBrowserPtr& other, const std::vector<WIN32_FIND_DATAW>& entries,
                       bool move, plib::TString targetFolder = {});
    // Deletes `entries` (bare names in the current folder) on a delete thread behind a modal
    // progress dialog; returns when the dialog has closed and the thread has ended. Earlier delete
    // threads are waited for first, with the event loop running.
    void DeleteSelection(const std::vector<WIN32_FIND_DATAW>& entries);
    // True while a delete thread of this pane may use the client: the pane posts nothing meanwhile.
    bool IsDeleteRunning() const { return m_DeleteRunning; }
    // The end of an in-place edit of a Name cell: a rename or the new folder's creation is posted
    // to the client; the results come back through OnCreateDirectory and OnRename, also those of a
    // command that a lost connection cut (PostCommandTellingCut: a new folder still missing after the
    // cut is made once more on the new session; any other cut command fails with the loss).
    void OnCellEdited(CExtGridCell* cell, const plib::TString& text, bool accepted);
    void OnCreateDirectory(Ftp::ErrorCode result, const plib::TString& path);
    void OnRename(Ftp::ErrorCode result, const plib::TString& oldPath, const plib::TString& newPath);

    std::vector<std::shared_ptr<CDeleteFilesThread>> m_DeleteThreads;
    std::list<std::shared_ptr<CScanCollisionsThread>> m_ScanThreads;

    // ---- Commands and the main window ------------------------------------------------------------
    // A command sent to the pane (buttons, the frame's routed keys and menus); every command is
    // shown to the observer first; those the pane has no handler for do nothing else. True.
    virtual bool OnCommand(UINT id);
    // The bookmarks menu and the path box list of a connection pane (file_pane_bookmarks.cpp).
    void UpdateBookmarksMenu();
    void OnBookmarkNavigate(UINT id);
    // The server manager saved `saved`, registered from or changed from `before`. A connection pane
    // whose connection was made for `before` (its protocol and address, and its saved server, or
    // for a pane without one its name) takes the saved record as its saved server, and its next
    // request runs with it: on a new connection where the protocol, address, credentials or data
    // connection mode changed, with the new reply time-out in any case. Other panes (another
    // protocol to a server of the same name, a pane of another server that had the name) are left
    // as they are.
    void FollowSavedServer(const CRegisteredFtpServer& before, const CRegisteredFtpServer& saved);
    // The copy hook's hand-over (panes/file_pane_drag.cpp): the placeholder folder that was dropped
    // and the folder the file manager would have made of it; the dragged entries are downloaded
    // into its parent. Only a current placeholder of an open pane is read (compared canonically).
    void ProcessDropToExplorer(const plib::TString& source, const plib::TString& destination);
    // The grid's drag start: the selection as the upload-info block, a uri-list of the local pane's
    // files, or a connection pane's placeholder folder for the file manager.
    void OnBeginDrag();
    // Deletes the placeholder folders of this pane's drags (at its next drag, when it goes, and when
    // the program closes: the pane itself may go only after the program's last event loop). With
    // `keepHeld` (the next drag) a held placeholder stays (HoldDropToExplorerFolder): its drop waits
    // for a file manager's answer or for its hand-over.
    void DeletePlaceholderFolders(bool keepHeld = false);

    // ---- Clipboard, drops and the context menu (file_pane_clipboard.cpp, file_pane_drop.cpp,
    // file_pane_menu.cpp) -------------------------------------------------------------------------
    // The pane's identifier in upload-info blocks and clipboard marks: random, never 0 (0 stands
    // for the local file system), so a block from another process or a closed pane matches none.
    const std::int64_t m_PaneId = MakePaneId();
    // Called once the grid exists: the drop target, the context menu, the clipboard watch.
    void SetUpClipboardAndDrops();
    // The open pane with that identifier; for 0 the local pane; empty for any other.
    FileBrowserPtr GetBrowserById(std::int64_t id);
    // The block of the selected entries with their full paths, whatever their length.
    void BuildUploadInfo(std::vector<char>& block);
    void OnCopy();
    void OnCut();
    // Pastes the clipboard into the folder row of `target` (PasteTargetCell), or into the folder
    // shown for null.
    void OnPaste(CExtGridCell* target);
    // The keys' Paste (Ctrl+V, Shift+Insert): on the focused cell (PasteTargetCell).
    void OnPaste();
    // The menu's Paste: into the folder row `row` (a bare name) when the menu was a folder row's,
    // else (empty) into the folder shown; nothing when the pane shows another folder than
    // `shownFolder`, the one the menu was opened in, or the row has gone.
    void OnMenuPaste(const std::wstring& row, const plib::TString& shownFolder);
    // Copy and Cut need a selected row; Paste a readable clipboard that this pane would take on
    // `target` (null: the folder shown).
    bool OnUpdateCopyCut() const;
    bool OnUpdatePaste(CExtGridCell* target);
    bool OnUpdatePaste();
    // Whether a drop (or paste) of `data` in `format` on `cell` (null: no cell) would be taken.
    bool OnQueryCanDropOnCell(UINT format, CExtGridCell* cell, const QByteArray& data, bool paste);
    // Takes a drop or paste; `targetFolder` (empty: the current folder) is where it goes.
    bool OnDragDropOnCell(const QByteArray& data, UINT format, CExtGridCell* cell, bool move,
                          const plib::TString& targetFolder);
    // The grid's menu request (a right click anywhere in the list, the Menu key, Shift+F10): the
    // menu for the selection, shown at `screenPoint` without blocking; it deletes itself once closed.
    void OnCellContextMenu(CExtGridCell* cell, const QPoint& screenPoint);
    // That menu, built and trimmed (null when the pane shows a message row); its actions carry
    // their command ids and send them to the pane, from the event loop once the menu has done with
    // the choice. `cell`: where the menu was asked for (null: the list's empty area). Its commands
    // act on the selection or on the folder shown; its Paste goes into the folder row it was asked
    // for (PasteTargetCell), else into the folder shown, never into a row that only has the focus.
    std::unique_ptr<QMenu> MakeCellContextMenu(CExtGridCell* cell = nullptr);
    void OnProperties();

    // Who watches what reaches the pane (a test does): told on the GUI thread as each thing
    // arrives, before the pane acts on it; the pane keeps nothing of it. None by default.
    class IObserver {
    public:
        virtual ~IObserver() = default;
        virtual void OnCommandReceived(UINT id) { (void)id; }
        virtual void OnDropReceived(const plib::TString& source, const plib::TString& destination)
        {
            (void)source;
            (void)destination;
        }
        virtual void OnBookmarksMenuUpdated() {}
    };
    // Replaces the observer (null: none). GUI thread.
    void SetObserver(std::shared_ptr<IObserver> observer) { m_Observer = std::move(observer); }

private:
    std::shared_ptr<IObserver> m_Observer;

public:

    BOOL OnInitDialog() override;
    // The template's size, so that a docking bar gives the pane room.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    void FillLocalPathBox();
    void OpenEntry(const WIN32_FIND_DATAW& entry);
    // The information balloon on the path box: `name` is not in `folder`.
    void ShowNotFoundBalloon(const plib::TString& name, const plib::TString& folder);
    // The path box's suggestions after a listing report updated the entries: `folder` and its
    // entries; `starts`: the report starts a listing shown as it comes.
    void UpdateSuggestions(const plib::TString& folder, bool starts, bool inProgress);
    // Step of a listing that opens the entry named by a typed path.
    void OpenTargetEntry(const WIN32_FIND_DATAW& entry);
    // The commands of panes/file_pane_commands.cpp; false when `id` is none of them.
    bool OnFileCommand(UINT id);
    void OnRenameCommand();
    void OnDeleteCommand();
    void OnNewFolder();
    void OnCopyUrl();
    void OnContextMenuUpload(UINT browserIndex);
    void EditNameCell(int row);
    // The question before a rename onto `existing`, the entry that has the new name `to`; "Yes"
    // posts the rename, in place of a file so that a failed rename loses it not.
    void AskAndRename(const WIN32_FIND_DATAW& renamed, const plib::TString& from, const plib::TString& to,
                      const WIN32_FIND_DATAW& existing);
    void StartReloadTimer();
    // A column fit that waits for a grid with a width runs after the event that may have given it.
    void RetryColumnFit();

    // Sorts in the rows that transfers added or moved and fits the columns to the rows as they now
    // are (m_RowsChangedTimer).
    void ShowChangedRows();

    std::shared_ptr<CFileBrowserHandler> m_Handler;
    // Name to place in m_DisplayedFiles, built when a transfer first needs it after a listing,
    // and the row of each entry (set when the row is written).
    CEntryNameIndex m_NameIndex;
    std::vector<const CGridRow*> m_EntryRows;
    // The grid's columns (by their translated headers, fixed at creation).
    int m_NameColumn = -1;
    int m_SizeColumn = -1;
    int m_TypeColumn = -1;
    int m_DateColumn = -1;
    std::unique_ptr<CChangeNotification> m_ChangeNotification;
    QTimer m_ReloadTimer;
    bool m_GoneForThisKey = false;
    // A delete thread runs; a listing asked for meanwhile waits for its end.
    bool m_DeleteRunning = false;
    struct SDeferredListing {
        bool recordHistory = false;
        plib::TString selectName;
        plib::TString path;
    };
    // The last listing asked for while a delete thread ran.
    std::optional<SDeferredListing> m_DeferredListing;
    // A Name cell's in-place editor is open (a reload would take its row away).
    bool m_NameEditOpen = false;
    // The columns were fitted to a listing's contents (FitColumnsToContent), or wait for a width.
    bool m_ColumnsFitted = false;
    // The text width of the widest short name among the entries (ShortNamesWidth); -1 until
    // measured for the entries shown.
    int m_ShortNamesTextWidth = -1;
    bool m_ColumnsFitPending = false;
    bool m_ColumnsSizedByUser = false;
    // By column: its width as the user's last drag of a header edge left it.
    std::vector<int> m_UserColumnWidths;
    bool m_FittingColumns = false;
    // The in-place edits posted to the client and not yet answered.
    plib::TString m_PendingCreatePath;
    plib::TString m_PendingCreateName;
    std::vector<std::pair<plib::TString, plib::TString>> m_PendingRenames;
};

// A new pane for `server` under `parent` (an empty Name means the local file system), owned by
// the returned pointer. GUI thread.
FileBrowserPtr CreateFileBrowser(QWidget* parent, CRegisteredFtpServer server);

// Rebuilds the drop-down menu of `button` from `list`, newest (last) entry first; an item's id is
// the base plus its index, and choosing it calls `command` with that id (only the newest entries
// that the id range holds are offered; an empty entry is shown and kept as "/"). The button is
// enabled while the list is not empty.
void PopulateHistoryMenu(CFileBrowserDialog& pane, QToolButton* button, std::vector<plib::TString>& list, UINT baseId,
                         void (CFileBrowserDialog::*command)(UINT) = &CFileBrowserDialog::OnHistoryCommand);

// Queues `method` with a copy of `text` on the pane's GUI invoker. Any thread.
void PostBrowserStringCall(plib::CGuiAsynchronousInvoker<CFileBrowserDialog>& invoker,
                           void (CFileBrowserDialog::*method)(const plib::TString&), const plib::TString& text);

// The row marks of a grid message row (its Name cell only, grey text).
constexpr DWORD kMessageRowStyle = (1u << 31) | (1u << 29);
// Appends a message row: the text in the column with that header, grey.
void AddMessageRow(const plib::TString& headerText, CExtGridWnd2& grid, const plib::TString& text);
