// CMainFrame: the client's main window. A frame with the local file pane as its view and docking
// bars around it: the server manager, the transfers window, quick connect, the connection log, and
// one bar per open connection, each holding a file pane.
//
// Creation (LoadFrame, which runs OnCreate) builds the whole window step by step with the splash
// up, letting events run between the steps so that the splash repaints. The docking state (bar
// places, sizes, tabs and the window geometry) lives in the registry store under
// kBarStateKey; a missing state resets the layout, a state that cannot be loaded is deleted and
// the program starts again.
//
// Commands are QActions carrying their command ids (QAction::data): the menu of the menu bar and
// the accelerators, which act anywhere in the frame's window. Their texts and status prompts are
// string resources, so a language module replaces them.
//
// Threads: GUI thread only, except what says otherwise. Owned by the application object
// (CCorvaneClientApp); the frame does not delete itself when closed.
#pragma once

#include "uikit/control_bars.h"
#include "uikit/profuis_main_frame.h"
#include "base/invoker.h"
#include "base/tstring.h"
#include "platform/win_types.h"
#include "options/options_frm.h"
#include "transfer/registered_server.h"
#include "app/ui_layout.h"

#include <QPointer>

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CFileBrowserDialog;
class CFileTransfer;
class CFileTransferDialog;
class CLogDialog;
class COptionsFrm;
class CQuickConnectDialog;
class CScanCollisionsThread;
class CServerManagerDialog;
class CSplashThread;
class QAction;
class QMenu;
class QStatusBar;

// The connection log window while the main window has one; empty before and after. GUI thread.
extern std::shared_ptr<CLogDialog> g_LogWindow;

// The frame's view: holds the local file pane and keeps it filling the view.
class CChildView : public CChildView2 {
    Q_OBJECT
public:
    explicit CChildView(QWidget* parent = nullptr);
    ~CChildView() override;

    // Creates the local pane, its record's start folder the general option DefaultLocalPath.
    int OnCreate();

    std::shared_ptr<CFileBrowserDialog> m_Browser;
};

// Command ids of the main window.
namespace MainFrameCommands {
constexpr UINT ServerManager = 32778;
constexpr UINT Transfers = 102;
constexpr UINT QuickConnect = 32817;
constexpr UINT LogWindow = 154;
constexpr UINT OpenUrl = 32818;
constexpr UINT ImportServers = 32832;
constexpr UINT ExportServers = 32833;
constexpr UINT Exit = 57665;
constexpr UINT StatusBar = 59393;
constexpr UINT ResetLayout = 32821;
constexpr UINT Options = 32803;
constexpr UINT CheckForUpdates = 32854;
constexpr UINT About = 57664;
constexpr UINT FirstSkin = 4456;
constexpr UINT LastSkin = 4476;
constexpr UINT Copy = 57634;
constexpr UINT Cut = 57635;
constexpr UINT Paste = 57637;
constexpr UINT Undo = 57643;
constexpr UINT FirstEdit = 57632;
constexpr UINT LastEdit = 57644;
constexpr UINT Back = 32844;
constexpr UINT Forward = 32846;
// What the pane receives for Back and Forward.
constexpr UINT PaneBack = 40005;
constexpr UINT PaneForward = 40018;
} // namespace MainFrameCommands

class CMainFrame : public CProfuisMainFrame, public plib::CGuiAsynchronousInvoker<CMainFrame> {
    Q_OBJECT

public:
    // The registry key of the docking state, and its values.
    static constexpr const wchar_t* kBarStateKey = L"HKEY_CURRENT_USER\\Software\\Corvane\\CorvaneClient";
    static constexpr const wchar_t* kBarStateValue = L"DockState";
    static constexpr const wchar_t* kWindowPlacementValue = L"WindowPlacement";
    static constexpr int kDockBarWidth = 250;
    static constexpr int kConnectionBarWidth = 400;
    static constexpr int kFloatingSize = 400;
    // Connection bars take their ids from a counter starting here (above every fixed bar id).
    static constexpr DWORD kFirstConnectionBarId = 0x10000;

    // The steps of creation that reach outside the process. Tests replace them; the defaults are
    // CheckDefaultHandler, LaunchUpdater, a restart through StartProgram followed by _exit(0), and
    // DeleteSavedBarState, and the atomic write of the layout file.
    struct CHooks {
        std::function<void()> CheckDefaultHandler;
        std::function<void(bool silent)> LaunchUpdater;
        // Starts the program at `path` again and ends this process.
        std::function<void(const plib::TString& path)> Restart;
        // Deletes the saved docking state; true when it is gone.
        std::function<bool()> DeleteSavedState;
        // Writes the layout file's bytes at the close (empty: WriteFileAtomically, mode 0600).
        std::function<bool(const plib::TString& path, const std::string& bytes)> WriteLayoutFile;
        // How long the close waits for a layout write of the running window before it logs that
        // the write is late (level 4) and waits on for it: the close's write lands last.
        int LayoutWriteWaitMs = 30000;
    };
    static CHooks& Hooks();

    // Sets the application logger's writer: the log folder of the logging options followed by
    // "CorvaneClient.log". The window is not built yet (LoadFrame).
    CMainFrame();
    ~CMainFrame() override;

    // Builds the window (OnCreate) and shows it. False when the creation failed.
    bool LoadFrame();

    // ---- Creation, bars and layout --------------------------------------------------------------
    int OnCreate();
    // Marks the transfers window closing, releases the panes and saves the docking state. Runs
    // once, when the window closes (or at destruction at the latest).
    void DestroyWindow();
    // A new bar of this frame with the title, id and default width, docking allowed everywhere;
    // not docked yet.
    std::shared_ptr<CExtControlBar2> CreateDockBar(const plib::TString& title, UINT id, int defaultWidth);
    // Back to the default sizes and docked at `side`, tabbed with `partner` when given.
    void ResetBarAndDock(CExtControlBar2* bar, Qt::DockWidgetArea side, CExtControlBar2* partner);
    // Loads the saved docking state. A state that cannot be loaded is deleted and the program
    // restarted (no return); when it cannot be deleted either, the layout is reset here and
    // false returned. True when loaded.
    bool LoadBarState(const plib::TString& programPath);
    // Saves the docking state and the window geometry; false when the store was not written.
    bool SaveBarState();
    void OnResetLayout();
    void OnSkinSelect(UINT id);

    // ---- Commands -------------------------------------------------------------------------------
    // Sets the check and radio marks of the command's action.
    void OnUpdateCommandUI(QAction* action);
    // Hides a shown bar; shows, raises and focuses a hidden one. An id without a bar: nothing.
    void OnToggleBar(UINT id);
    // Edit and navigation keys: to the pane that holds the focus; an edit on the way up keeps
    // its own edit commands.
    void RouteCommandToPane(UINT id);
    void OnOpenUrl();
    void OnImportServers();
    void OnExportServers();
    void OnOptions();
    void OnCheckForUpdates();
    // Runs the command with that id as its menu item or key would. False for an unknown id. Every
    // menu entry and key of the window runs its command through here, once for each choice.
    virtual bool ExecuteCommand(UINT id);
    // The action of a command id (the menu's, else the accelerator's); null when none.
    QAction* GetCommandAction(UINT id) const;

    // ---- Messages from other processes ----------------------------------------------------------
    // A URL handed over by another start of the program (OPEN): logged with its password hidden,
    // then opened through quick connect. `notOpened`, the other arguments of that start's command
    // line, are logged and named to the user (a message box, once the call has returned) with their
    // passwords hidden, and never opened.
    void OnOpenUrl(const plib::TString& url, const std::vector<plib::TString>& notOpened = {});
    // Files dropped from the shell into `destination` (DROP), already checked by the caller.
    void OnDrop(const plib::TString& source, const plib::TString& destination);
    // Brings the window to the front as ACTIVATE asks: a minimised window is restored (maximised
    // again when it was maximised before), raised, activated and its taskbar entry alerted.
    void Activate();
    // The URLs handed over so far, in order (passwords included: they never leave the process).
    const std::vector<plib::TString>& GetOpenedUrls() const { return m_OpenedUrls; }

    // ---- Connections and the panes' callbacks ---------------------------------------------------
    // Opens a connection bar with a file pane for the server: the local pane goes to the record's
    // InitialLocalPath (else the general option DefaultLocalPath); the bar, titled with the
    // server's name and 400 wide, is tabbed with the other connection bars on the right and
    // brought to the front. Each bar gets an id of its own from a counter (`id` is not used).
    // Any thread: off the GUI thread the call is posted with a copy of the record and returns at
    // once.
    void ConnectToServer(const CRegisteredFtpServer& server, DWORD id);
    // A connection bar closed by the user: asks "Close connection to %s?" while
    // m_AskBeforeClosingConnection is set, then takes the bar and its pane away (the next bar
    // becomes the first). True for a connection bar (closed or not), false for any other bar.
    bool OnControlBarClosed(CExtControlBar2* bar) override;
    // The window's close: one question when a connection is open ("Close all active connections
    // and exit?"), every connection bar tried once from the last backwards, the layout file saved.
    // False when the user keeps the window open.
    bool OnClose();
    // The panes of the server with that name rebuild their bookmarks menus.
    void OnServerChanged(const CRegisteredFtpServer& server);
    void OnRegisterServer(const CRegisteredFtpServer& server, const plib::TString& remotePath);
    // The connection panes in bar order, then the local pane.
    std::vector<std::shared_ptr<CFileBrowserDialog>> GetConnectedBrowsers();
    // Quick connect's reuse of an open pane: the first open pane of the same address, type, data
    // connection mode, user and password shows the server's default remote path; false when none
    // matches.
    bool ReuseOpenPane(const CRegisteredFtpServer& server);
    // The panes' transfer callbacks: `remote` is the pane of the server. The item goes to the
    // transfers window with the server's record and a report to the receiving pane (the local
    // pane for a download, `remote` for an upload) and the replace mark. Any thread (the collision scan's). Once the
    // window is closing a download adds nothing and answers null.
    std::shared_ptr<CFileTransfer> OnDownloadFiles(CFileBrowserDialog& remote, const std::shared_ptr<CFileTransfer>& parent,
                                                   const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
                                                   bool move, bool replace = false);
    std::shared_ptr<CFileTransfer> OnUploadFiles(CFileBrowserDialog& remote, const std::shared_ptr<CFileTransfer>& parent,
                                                 const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
                                                 bool move, bool replace = false);
    // A finished transfer's changed entry for the pane with that serial number (GetPaneSerial):
    // a pane closed meanwhile gets nothing, also when a new pane has its address. Any thread: off
    // the GUI thread the call is posted with copies.
    void OnFileUpdated(std::int64_t paneId, const WIN32_FIND_DATAW& entry);
    // A moved entry's source deleted (cFileName its full path), for the pane with that serial number
    // that showed it; the same rules.
    void OnFileDeleted(std::int64_t paneId, const WIN32_FIND_DATAW& entry);
    // The serial number this window gave the pane (0 for a pane it does not hold).
    std::int64_t GetPaneSerial(const CFileBrowserDialog* pane) const;
    // The writer of the layout file while the window runs (tests tick it as its timer does); null
    // before the creation has read the layout file.
    CUiLayoutSaver* GetLayoutSaver() const { return m_LayoutSaver.get(); }

    // The main window's record of its child windows.
    struct CUi {
        CExtUnclosableMenuBar* MenuBar = nullptr;
        QStatusBar* StatusBar = nullptr;
        CChildView* View = nullptr;
        std::vector<std::shared_ptr<CExtControlBar2>> Bars;
        std::shared_ptr<CServerManagerDialog> ServerManager;
        std::shared_ptr<CFileTransferDialog> Transfers;
        std::shared_ptr<CQuickConnectDialog> QuickConnect;
        std::shared_ptr<CLogDialog> LogWindow;
        std::shared_ptr<CExtControlBar2> FirstConnectionBar;
        std::vector<std::shared_ptr<CFileBrowserDialog>> FileBrowsers;
    };

    QByteArray m_WindowPlacement;
    // The docking state read at creation, given again once the window is shown (see OnCreate).
    QByteArray m_RestoredBarState;
    CUi UI;
    bool m_AskBeforeClosingConnection = true;
    QPointer<COptionsFrm> m_OptionsFrame;
    UINT m_CurrentSkinCommand = 0;
    std::shared_ptr<CSplashThread> m_Splash;
    // The listings of queued folders that Resume lists again (the transfers window's folder lister).
    std::vector<std::shared_ptr<CScanCollisionsThread>> m_FolderListings;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Writes a creation step's trace line and lets pending events run (the splash repaints).
    void CreationStep(const wchar_t* text);
    void CreateMenuBar();
    void CreateAccelerators();
    // A menu entry of the command `id` with its text from the string resource `textId` and the
    // command's status-bar prompt.
    QAction* AddCommand(QMenu* menu, UINT id, UINT textId, bool checkable = false);
    // A menu entry of the command `id` that runs it once each time the entry is chosen.
    QAction* AddCommandAction(QMenu* menu, UINT id, const QString& text, bool checkable);
    void OnCommandTriggered(QAction* action);
    void UpdateAllCommandUI();
    void ResetBarSizes(CExtControlBar2* bar);
    // Applies the remembered sizes of the bars docked at each side (resizeDocks).
    void ApplyDockSizes();
    CExtControlBar2* FindBar(UINT id) const;
    // The pane with that serial number (GetPaneSerial); null when this window holds none.
    CFileBrowserDialog* PaneBySerial(std::int64_t paneId) const;
    // The saved layout file at creation: the local pane's state and the transfer list.
    void LoadUiLayoutAtCreation();
    // Finds which of the files the run saves its changes to cannot be read (and so will not be
    // written): the layout file and the settings store; ShowUnreadableStores says so in a message,
    // once, after the window is shown.
    void TellUnreadableStores();
    void ShowUnreadableStores();
    plib::TString m_UnreadableStores;
    // The callbacks through which a pane reaches this frame: its downloads and uploads (holding the
    // pane weakly), the connected panes and, for a connection pane, the registering of its server.
    enum class EPaneKind { Local, Connection };
    void BindPaneCallbacks(const std::shared_ptr<CFileBrowserDialog>& pane, EPaneKind kind);

    QMenu* m_SkinMenu = nullptr;
    std::map<UINT, QAction*> m_Commands;
    std::vector<QAction*> m_Accelerators;
    std::vector<plib::TString> m_OpenedUrls;
    bool m_Destroyed = false;
    bool m_CloseUnderWay = false;  // closeEvent is inside OnClose
    // Writes the layout file while the program runs (from the end of the creation to the close).
    std::unique_ptr<CUiLayoutSaver> m_LayoutSaver;
    // False when the layout file did not read whole and could not be kept aside: it is not replaced.
    bool m_LayoutReplaceable = true;
    // The close's end of the transfers: every job stopped with its final state, the running saver
    // stopped, then the layout written once more.
    void SaveUiLayoutAtClose();
    // Set once the user has agreed to close: the download callback adds nothing more.
    std::atomic<bool> m_Closing{false};
    DWORD m_NextConnectionBarId = kFirstConnectionBarId;
    std::int64_t m_NextPaneSerial = 1;
    std::atomic<std::int64_t> m_LocalPaneSerial{0};
    mutable std::mutex m_PaneSerialsLock;
    std::map<const CFileBrowserDialog*, std::int64_t> m_PaneSerials;
    std::int64_t AssignPaneSerial(const CFileBrowserDialog* pane);
    void ForgetPaneSerial(const CFileBrowserDialog* pane);
    std::shared_ptr<CFileTransfer> AddTransfer(CFileBrowserDialog& remote, const std::shared_ptr<CFileTransfer>& parent,
                                               const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
                                               bool upload, bool move, bool replace);
};

