// The main window's creation and its connections: the bars and the panes made at start-up, the
// panes' callbacks, the connection panes opened and closed, the transfers they start, the messages
// of other processes and the window's end. Its commands are in main_frame_commands.cpp, its dock
// layout and layout file in main_frame_layout.cpp.
#include "app/main_frame.h"

#include "app/client_app.h"
#include "app/default_handler_check.h"
#include "uikit/gui_thread_call.h"
#include "uikit/busy_cursor.h"
#include "uikit/qt_string.h"
#include "uikit/splash.h"
#include "uikit/task_dialog_config.h"
#include "uikit/widget_ptr.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "uikit/message_box.h"
#include "app/shared_width_resize.h"
#include "app/skins.h"
#include "app/ui_layout.h"
#include "app/updater_launch.h"
#include "base/file_utils.h"
#include "base/log_file_writer.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/registry.h"
#include "panes/file_browser_dialog.h"
#include "panes/scan_collisions_thread.h"
#include "queue/file_transfer.h"
#include "transfers/file_transfer_dialog.h"
#include "options/general_options_page.h"
#include "options/log_options_page.h"
#include "options/transfer_options_page.h"
#include "queue/transfer_limiter.h"
#include "servers/log_dialog.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"
#include "connlogs/made_log_files.h"
#include "options/options_frm.h"
#include "servers/quick_connect_dialog.h"
#include "servers/server_manager_dialog.h"
#include "transfer/options.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>

std::shared_ptr<CLogDialog> g_LogWindow;

namespace {

using namespace MainFrameCommands;

} // namespace

// ---- CChildView -------------------------------------------------------------------------------

CChildView::CChildView(QWidget* parent) : CChildView2(parent) {}

CChildView::~CChildView()
{
    if (m_Browser)
        m_Browser->setParent(nullptr);
}

int CChildView::OnCreate()
{
    CRegisteredFtpServer local;
    local.DefaultRemotePath = GetGeneralSettings()->DefaultLocalPath;
    m_Browser = CreateFileBrowser(this, local);
    m_Browser->show();
    return 0;
}

// ---- CMainFrame: construction -------------------------------------------------------------------

CMainFrame::CHooks& CMainFrame::Hooks()
{
    static CHooks hooks{
        [] { CheckDefaultHandler(); },
        [](bool silent) { LaunchUpdater(silent); },
        [](const plib::TString& path) {
            plib::StartProgram(path, {});
            EndProcessEarly();
        },
        [] { return DeleteSavedBarState(); },
        {},
    };
    return hooks;
}

CMainFrame::CMainFrame()
{
    // The application object owns the main window.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(ToQString(plib::TString::Load(ClientStrings::ProgramTitle)));
    resize(1024, 720);
    const LoggingOptions logging = LoadLoggingOptions();
    // A folder chosen with "..." is saved without a trailing '/': the name is joined as a path.
    const plib::TString applicationLog = CombinePath(logging.LogDirectory, L"CorvaneClient.log");
    auto writer = std::make_shared<plib::CLogFileWriter>(applicationLog);
    RecordMadeLogFile(*writer);
    GetApplicationLogger()->SetWriter(writer);
    // The log clean-up and the Logging page's Delete leave the file this process writes alone.
    AddOpenLogFile(applicationLog);
}

CMainFrame::~CMainFrame()
{
    DestroyWindow();
    m_LayoutSaver.reset();
    m_FolderListings.clear();
    UI.Transfers.reset();
    g_LogWindow.reset();
    m_Splash.reset();
}

bool CMainFrame::LoadFrame()
{
    return OnCreate() == 0;
}

void CMainFrame::CreationStep(const wchar_t* text)
{
    GetApplicationLogger()->Write(0, text);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

int CMainFrame::OnCreate()
{
    PLIB_TRACE_SCOPE(GetApplicationLogger(), L"CMainFrame::OnCreate");

    CreationStep(L"Creating the splash screen");
    m_Splash = std::make_shared<CSplashThread>();

    CreationStep(L"Creating options dialogs");
    GetOptionsPages().push_back(std::make_shared<CGeneralOptionsDialog>());
    // The Transfers page loads "TransferOptions.xml" as it is made, so stored limits hold from here,
    // before the transfers window reads its list; a saved change of the limits reaches the scheduler.
    auto transfersPage = std::make_shared<CTransferOptionsDialog>();
    transfersPage->LimitsChangedCallback = [] { CTransferLimiter::Instance().ScheduleTransfers(); };
    GetOptionsPages().push_back(transfersPage);
    GetOptionsPages().push_back(std::make_shared<CLogOptionsDialog>());

    CreationStep(L"Setting up the command manager profile");
    CreationStep(L"Enabling ");
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowNestedDocks | QMainWindow::AllowTabbedDocks);
    setTabPosition(Qt::AllDockWidgetAreas, QTabWidget::South);
    CreationStep(L"Initializing control bars...");

    CreationStep(L"Creating the main view pane / local file browser");
    UI.View = new CChildView(this);
    setCentralWidget(UI.View);
    UI.View->OnCreate();
    const std::shared_ptr<CFileBrowserDialog> local = UI.View->m_Browser;

    CreationStep(L"Creating status bar");
    UI.StatusBar = statusBar();

    CreationStep(L"Creating server manager bar");
    UI.Bars.push_back(CreateDockBar(Tr(L"Server Manager"), ServerManager, kDockBarWidth));
    UI.ServerManager = MakeWidgetPtr(new CServerManagerDialog(UI.Bars.back().get()));
    UI.Bars.back()->setWidget(UI.ServerManager.get());
    UI.ServerManager->OnServerChanged = [this](const CRegisteredFtpServer& server) { OnServerChanged(server); };
    UI.ServerManager->OnServerSaved = [this](const CRegisteredFtpServer& before, const CRegisteredFtpServer& saved) {
        for (const auto& pane : UI.FileBrowsers)
            if (pane)
                pane->FollowSavedServer(before, saved);
    };

    UI.Bars.push_back(CreateDockBar(Tr(L"Transfers"), Transfers, kDockBarWidth));
    UI.Transfers = MakeWidgetPtr(new CFileTransferDialog(UI.Bars.back().get()));
    UI.Bars.back()->setWidget(UI.Transfers.get());
    // Resume of a queued folder whose entries are missing lists it again as a start does, and
    // queues what it lacks below it.
    UI.Transfers->SetFolderLister([this](const std::shared_ptr<CFileTransfer>& folder) {
        std::erase_if(m_FolderListings, [](const auto& listing) { return listing->IsFinished(0); });
        auto queue = [transfers = std::weak_ptr<CFileTransferDialog>(UI.Transfers), server = folder->GetServer(),
                      upload = folder->IsUpload(), move = folder->IsMove()](
                         const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                         const plib::TString& targetPath, bool replace) -> std::shared_ptr<CFileTransfer> {
            const std::shared_ptr<CFileTransferDialog> window = transfers.lock();
            return window ? window->AddTransfers(parent, server, entry, targetPath, upload, {}, move, replace) : nullptr;
        };
        if (auto listing = StartListingAgain(UI.Transfers.get(), folder, std::move(queue)))
            m_FolderListings.push_back(std::move(listing));
    });
    m_LocalPaneSerial = AssignPaneSerial(local.get());
    BindPaneCallbacks(local, EPaneKind::Local);

    UI.Bars.push_back(CreateDockBar(Tr(L"Quick connect"), QuickConnect, kDockBarWidth));
    UI.QuickConnect = MakeWidgetPtr(new CQuickConnectDialog(UI.Bars.back().get()));
    UI.Bars.back()->setWidget(UI.QuickConnect.get());
    UI.QuickConnect->SaveServerCallback = [this](const CRegisteredFtpServer& server) {
        UI.ServerManager->RegisterServer(server);
    };
    UI.QuickConnect->ReuseOpenPaneCallback = [this](const CRegisteredFtpServer& server) { return ReuseOpenPane(server); };

    UI.Bars.push_back(CreateDockBar(Tr(L"Log window"), LogWindow, kDockBarWidth));
    UI.LogWindow = MakeWidgetPtr(new CLogDialog(UI.Bars.back().get()));
    UI.Bars.back()->setWidget(UI.LogWindow.get());
    g_LogWindow = UI.LogWindow;

    // Every connection the user opens goes through ConnectToServer.
    UI.QuickConnect->ConnectCallback = [this](const CRegisteredFtpServer& server) { ConnectToServer(server, 0); };
    UI.ServerManager->OnConnectToServer = UI.QuickConnect->ConnectCallback;

    // A change of the window's width is shared by the local pane and the connection bar in front.
    new CSharedWidthResize(this, [this]() -> QDockWidget* {
        const auto first = std::find(UI.Bars.begin(), UI.Bars.end(), UI.FirstConnectionBar);
        for (auto bar = first; bar != UI.Bars.end(); ++bar)
            if (*bar && (*bar)->isVisible() && !(*bar)->isFloating())
                return bar->get();
        return nullptr;
    });

    CreationStep(L"Creating main menu bar");
    UI.MenuBar = new CExtUnclosableMenuBar(this);
    CreateMenuBar();
    CreateAccelerators();

    CreationStep(L"Enabling docking");

    CreationStep(L"Deserializing GUI layout");
    LoadUiLayoutAtCreation();

    CreationStep(L"Loading UI state");
    bool layoutReset = false;
    if (plib::Registry::KeyExists(kBarStateKey)) {
        layoutReset = !LoadBarState(plib::GetModulePath());
    } else {
        GetApplicationLogger()->Write(2, L"Couldn't load UI state, resetting layout");
        OnResetLayout();
        layoutReset = true;
    }

    // The skin menu: after its separator, one item per skin in table order.
    const std::vector<CSkinInfo>& skins = GetSupportedSkins();
    for (std::size_t index = 0; index < skins.size(); ++index)
        AddCommandAction(m_SkinMenu, FirstSkin + static_cast<UINT>(index), ToQString(skins[index].Name), true);

    CreationStep(L"Loading the selected skin");
    const CSkinInfo* applied = ApplySavedSkin();
    const UINT skinIndex = applied && !skins.empty() ? static_cast<UINT>(applied - skins.data()) : 0;
    OnSkinSelect(FirstSkin + skinIndex);

    CreationStep(L"Almost done, splash screen CanClose() now");
    m_Splash->CanClose();

    CreationStep(L"Checking the default handler");
    show();
    if (layoutReset)
        ApplyDockSizes();
    else if (!m_RestoredBarState.isEmpty())
        // Once more now that the window is shown at its size: given only before, the bars on the
        // left came back as wide as the quick connect bar asks for, not as wide as they were.
        restoreState(m_RestoredBarState);
    UpdateAllCommandUI();

    CreationStep(L"Running the update checker");
    // Both from the event loop, once the window is complete and other starts reach it: the
    // first-start question is then owned by the shown window, and a URL that another start hands
    // over while the question is open is taken at once (and opened once it is answered).
    PostToGui(QPointer<CMainFrame>(this), [](CMainFrame& frame) {
        frame.ShowUnreadableStores();
        if (Hooks().CheckDefaultHandler)
            Hooks().CheckDefaultHandler();
        if (Hooks().LaunchUpdater)
            Hooks().LaunchUpdater(true);
    });
    return 0;
}

void CMainFrame::BindPaneCallbacks(const std::shared_ptr<CFileBrowserDialog>& pane, EPaneKind kind)
{
    const QPointer<CMainFrame> frame(this);
    const std::weak_ptr<CFileBrowserDialog> weakPane = pane;
    pane->DownloadCallback = [this, weakPane](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                              const plib::TString& targetPath, bool move, bool replace) {
        const auto source = weakPane.lock();
        return source ? OnDownloadFiles(*source, parent, entry, targetPath, move, replace) : nullptr;
    };
    pane->UploadCallback = [this, weakPane](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                            const plib::TString& targetPath, bool move, bool replace) {
        const auto target = weakPane.lock();
        return target ? OnUploadFiles(*target, parent, entry, targetPath, move, replace) : nullptr;
    };
    pane->GetConnectedBrowsersCallback = [frame] {
        return frame ? frame->GetConnectedBrowsers() : std::vector<std::shared_ptr<CFileBrowserDialog>>();
    };
    if (kind != EPaneKind::Connection)
        return;
    pane->RegisterServerCallback = [frame](const CRegisteredFtpServer& server, const plib::TString& remotePath) {
        if (frame)
            frame->OnRegisterServer(server, remotePath);
    };
}

std::int64_t CMainFrame::AssignPaneSerial(const CFileBrowserDialog* pane)
{
    std::lock_guard guard(m_PaneSerialsLock);
    const std::int64_t serial = m_NextPaneSerial++;
    m_PaneSerials[pane] = serial;
    return serial;
}

void CMainFrame::ForgetPaneSerial(const CFileBrowserDialog* pane)
{
    std::lock_guard guard(m_PaneSerialsLock);
    m_PaneSerials.erase(pane);
}

std::int64_t CMainFrame::GetPaneSerial(const CFileBrowserDialog* pane) const
{
    std::lock_guard guard(m_PaneSerialsLock);
    const auto found = m_PaneSerials.find(pane);
    return found == m_PaneSerials.end() ? 0 : found->second;
}

void CMainFrame::DestroyWindow()
{
    if (m_Destroyed)
        return;
    m_Destroyed = true;
    // A splash still waiting for its minimum time would outlive the window it announced; Qt then
    // refuses the application's quit (a shown top-level window remains) and the program never ends.
    m_Splash.reset();
    // Nothing more is written while the window goes (the transfers are cancelled below).
    if (m_LayoutSaver)
        m_LayoutSaver->Stop();
    if (UI.Transfers)
        UI.Transfers->SetClosing();
    // The drags' placeholders go with the panes now: a pane is deleted from an event loop, which the
    // end of the transfers below may keep from running before the program ends.
    for (const std::shared_ptr<CFileBrowserDialog>& pane : GetConnectedBrowsers())
        pane->DeletePlaceholderFolders();
    if (UI.View && UI.View->m_Browser) {
        UI.View->m_Browser->setParent(nullptr);
        UI.View->m_Browser.reset();
    }
    for (const auto& pane : UI.FileBrowsers)
        if (pane)
            pane->setParent(nullptr);
    UI.FileBrowsers.clear();
    {
        std::lock_guard guard(m_PaneSerialsLock);
        m_PaneSerials.clear();
    }
    if (!UI.Bars.empty())
        SaveBarState();
    // The transfers window's own end: every job cancelled, their connections given time to go.
    if (UI.Transfers)
        UI.Transfers->OnDestroy();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (m_Destroyed) {
        event->accept();
        return;
    }
    // The close's question and its writes keep the event loop running: a second close meanwhile
    // (the close box, the channel) is the same close, which goes on.
    if (m_CloseUnderWay) {
        event->ignore();
        return;
    }
    m_CloseUnderWay = true;
    const bool closing = OnClose();
    m_CloseUnderWay = false;
    if (!closing) {
        event->ignore();
        return;
    }
    event->accept();
    DestroyWindow();
    QMainWindow::closeEvent(event);
}

// ---- Connections ----------------------------------------------------------------------------------

void CMainFrame::ConnectToServer(const CRegisteredFtpServer& server, DWORD id)
{
    if (!IsOwnerThread()) {
        PostCall(&CMainFrame::ConnectToServer, server, id);
        return;
    }
    if (m_Destroyed || UI.Bars.size() < 4)
        return;
    const DWORD barId = m_NextConnectionBarId++;

    plib::TString localPath = server.InitialLocalPath;
    if (localPath.IsEmpty())
        localPath = GetGeneralSettings()->DefaultLocalPath;
    if (!localPath.IsEmpty() && UI.View && UI.View->m_Browser)
        UI.View->m_Browser->ChangeDirectory(true, plib::TString(), localPath);

    // The tab and the log item name the scheme: an FTP and an FTPS pane of one name read apart.
    const std::shared_ptr<CExtControlBar2> bar = CreateDockBar(ServerTitle(server), barId, kConnectionBarWidth);
    UI.Bars.push_back(bar);
    const std::shared_ptr<CFileBrowserDialog> pane = CreateFileBrowser(bar.get(), server);
    bar->setWidget(pane.get());
    pane->m_ReloadInterval = GetGeneralSettings()->ReloadRemoteListsInterval;
    if (UI.LogWindow && pane->m_Client)
        UI.LogWindow->WatchClient(UI.LogWindow->m_Browsers, ServerTitle(server), pane->m_Client);
    pane->m_ControlId = barId;
    UI.FileBrowsers.push_back(pane);
    AssignPaneSerial(pane.get());
    BindPaneCallbacks(pane, EPaneKind::Connection);

    if (!UI.FirstConnectionBar) {
        ResetBarAndDock(bar.get(), Qt::RightDockWidgetArea, nullptr);
        UI.FirstConnectionBar = bar;
    } else {
        ResetBarAndDock(bar.get(), Qt::RightDockWidgetArea, nullptr);
        ResetBarAndDock(UI.FirstConnectionBar.get(), Qt::RightDockWidgetArea, bar.get());
    }
    ApplyDockSizes();
    bar->show();
    bar->raise();
    pane->setFocus(Qt::OtherFocusReason);
    UpdateAllCommandUI();
}

bool CMainFrame::OnControlBarClosed(CExtControlBar2* bar)
{
    const auto first = std::find(UI.Bars.begin(), UI.Bars.end(), UI.FirstConnectionBar);
    auto itBrowser = UI.FileBrowsers.begin();
    for (auto it = first; it != UI.Bars.end(); ++it, ++itBrowser) {
        if (it->get() != bar) {
            if (itBrowser == UI.FileBrowsers.end())
                break;
            continue;
        }
        if (!PLIB_SOFT_ASSERT("CMainFrame::OnControlBarClosed", itBrowser != UI.FileBrowsers.end()))
            return true;
        const std::shared_ptr<CFileBrowserDialog> pane = *itBrowser;
        if (m_AskBeforeClosingConnection) {
            const plib::TString question = TrFormat(L"Close connection to %s?", pane->m_Server.Name);
            if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION) != IDYES)
                return true;
        }
        CBusyCursor busy;
        const std::shared_ptr<CExtControlBar2> closing = *it;
        // The pane's shared pointers own it, not the bar that goes now.
        closing->setWidget(nullptr);
        pane->setParent(nullptr);
        pane->hide();
        // The pane goes from an event loop; its drags' placeholders go with its bar.
        pane->DeletePlaceholderFolders();
        RemovePanel(closing.get(), this);
        if (closing == UI.FirstConnectionBar) {
            const auto next = std::next(it);
            UI.FirstConnectionBar = next == UI.Bars.end() ? nullptr : *next;
        }
        ForgetPaneSerial(pane.get());
        UI.FileBrowsers.erase(itBrowser);
        UI.Bars.erase(it);
        UpdateAllCommandUI();
        return true;
    }
    // Past the connection bars without a pane for each: the pane of this bar is missing.
    if (std::find_if(first, UI.Bars.end(), [bar](const auto& b) { return b.get() == bar; }) != UI.Bars.end()) {
        PLIB_SOFT_ASSERT("CMainFrame::OnControlBarClosed", itBrowser != UI.FileBrowsers.end());
        return true;
    }
    return false;
}

bool CMainFrame::OnClose()
{
    CBusyCursor busy;
    if (UI.FirstConnectionBar &&
        AfxMessageBox(Tr(L"Close all active connections and exit?"), MB_YESNO | MB_ICONQUESTION) !=
            IDYES)
        return false;
    m_Closing = true;
    m_AskBeforeClosingConnection = false;
    // Each connection bar is tried once, from the last backwards; one that cannot be closed stays.
    const auto first = std::find(UI.Bars.begin(), UI.Bars.end(), UI.FirstConnectionBar);
    std::vector<std::shared_ptr<CExtControlBar2>> connections(first, UI.Bars.end());
    for (auto bar = connections.rbegin(); bar != connections.rend(); ++bar)
        OnControlBarClosed(bar->get());
    SaveUiLayoutAtClose();
    return true;
}

void CMainFrame::OnServerChanged(const CRegisteredFtpServer& server)
{
    for (const auto& pane : UI.FileBrowsers)
        if (pane && pane->ShowsServer(server))
            pane->UpdateBookmarksMenu();
}

void CMainFrame::OnRegisterServer(const CRegisteredFtpServer& server, const plib::TString& remotePath)
{
    const plib::TString localPath = UI.View && UI.View->m_Browser ? UI.View->m_Browser->GetCurrentPath() : plib::TString();
    UI.ServerManager->AddBookmarkForServer(server, localPath, remotePath);
}

std::vector<std::shared_ptr<CFileBrowserDialog>> CMainFrame::GetConnectedBrowsers()
{
    std::vector<std::shared_ptr<CFileBrowserDialog>> panes = UI.FileBrowsers;
    if (UI.View && UI.View->m_Browser)
        panes.push_back(UI.View->m_Browser);
    return panes;
}

bool CMainFrame::ReuseOpenPane(const CRegisteredFtpServer& server)
{
    for (const std::shared_ptr<CFileBrowserDialog>& pane : GetConnectedBrowsers()) {
        if (!pane)
            continue;
        // The type is part of the match: a URL that asks for TLS never reuses a plain session.
        const CRegisteredFtpServer& shown = pane->m_Server;
        if (shown.Address == server.Address && shown.Type == server.Type
            && shown.DataConnectionMode == server.DataConnectionMode && shown.UserName == server.UserName
            && shown.Password == server.Password) {
            pane->ChangeDirectory(true, plib::TString(), server.DefaultRemotePath);
            return true;
        }
    }
    return false;
}

std::shared_ptr<CFileTransfer> CMainFrame::AddTransfer(CFileBrowserDialog& remote,
                                                       const std::shared_ptr<CFileTransfer>& parent,
                                                       const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
                                                       bool upload, bool move, bool replace)
{
    const std::shared_ptr<CFileTransferDialog> transfers = UI.Transfers;
    if (!transfers)
        return nullptr;
    const std::int64_t receiver = upload ? GetPaneSerial(&remote) : m_LocalPaneSerial.load();
    const std::int64_t sourcePane = upload ? m_LocalPaneSerial.load() : GetPaneSerial(&remote);
    // Reports come from transfer threads; the frame is only reached on the GUI thread, where a
    // frame already gone is skipped.
    auto completion = [frame = QPointer<CMainFrame>(this), receiver](const WIN32_FIND_DATAW& changed) {
        PostToGui(frame, [receiver, changed](CMainFrame& target) { target.OnFileUpdated(receiver, changed); });
    };
    auto sourceDeleted = [frame = QPointer<CMainFrame>(this), sourcePane](const WIN32_FIND_DATAW& deleted) {
        PostToGui(frame, [sourcePane, deleted](CMainFrame& target) { target.OnFileDeleted(sourcePane, deleted); });
    };
    return transfers->AddTransfers(parent, remote.m_Server, entry, targetPath, upload, completion, move, replace,
                                   sourceDeleted);
}

std::shared_ptr<CFileTransfer> CMainFrame::OnDownloadFiles(CFileBrowserDialog& remote,
                                                           const std::shared_ptr<CFileTransfer>& parent,
                                                           const WIN32_FIND_DATAW& entry,
                                                           const plib::TString& targetPath, bool move, bool replace)
{
    if (m_Closing)
        return nullptr;
    return AddTransfer(remote, parent, entry, targetPath, false, move, replace);
}

std::shared_ptr<CFileTransfer> CMainFrame::OnUploadFiles(CFileBrowserDialog& remote,
                                                         const std::shared_ptr<CFileTransfer>& parent,
                                                         const WIN32_FIND_DATAW& entry,
                                                         const plib::TString& targetPath, bool move, bool replace)
{
    return AddTransfer(remote, parent, entry, targetPath, true, move, replace);
}

void CMainFrame::OnFileUpdated(std::int64_t paneId, const WIN32_FIND_DATAW& entry)
{
    if (!IsOwnerThread()) {
        PostCall(&CMainFrame::OnFileUpdated, paneId, entry);
        return;
    }
    if (CFileBrowserDialog* pane = PaneBySerial(paneId))
        pane->OnUpdate(entry);
}

void CMainFrame::OnFileDeleted(std::int64_t paneId, const WIN32_FIND_DATAW& entry)
{
    if (!IsOwnerThread()) {
        PostCall(&CMainFrame::OnFileDeleted, paneId, entry);
        return;
    }
    if (CFileBrowserDialog* pane = PaneBySerial(paneId))
        pane->OnFileDeleted(entry);
}

CFileBrowserDialog* CMainFrame::PaneBySerial(std::int64_t paneId) const
{
    if (!UI.View || !UI.View->m_Browser)
        return nullptr;
    if (GetPaneSerial(UI.View->m_Browser.get()) == paneId)
        return UI.View->m_Browser.get();
    for (const auto& pane : UI.FileBrowsers)
        if (pane && GetPaneSerial(pane.get()) == paneId)
            return pane.get();
    return nullptr;
}

// ---- Messages from other processes --------------------------------------------------------------

void CMainFrame::OnOpenUrl(const plib::TString& url, const std::vector<plib::TString>& notOpened)
{
    m_OpenedUrls.push_back(url);
    GetApplicationLogger()->Write(3, L"Open URL: " + HidePasswordsInArgument(url));
    if (UI.QuickConnect)
        UI.QuickConnect->ConnectToUrl(url);
    if (notOpened.empty())
        return;
    std::vector<plib::TString> shown;
    for (const plib::TString& argument : notOpened)
        shown.push_back(HidePasswordsInArgument(argument));
    GetApplicationLogger()->Write(3, L"Only the first URL of the command line was opened; not opened: "
                                         + plib::JoinStrings(shown, L" "));
    // After the sender has its answer: the question waits for the user.
    const plib::TString text =
        TrFormat(L"Only the first URL of the command line was opened. Not opened:\n%s", plib::JoinStrings(shown, L"\n"));
    QTimer::singleShot(0, this, [text] { AfxMessageBox(text, MB_OK | MB_ICONWARNING); });
}

void CMainFrame::OnDrop(const plib::TString& source, const plib::TString& destination)
{
    GetApplicationLogger()->Write(3, L"Drop from " + plib::QuoteForLog(source) + L" to " + plib::QuoteForLog(destination));
    if (!UI.View || !UI.View->m_Browser)
        return;
    Activate();
    UI.View->m_Browser->PostCall(&CFileBrowserDialog::ProcessDropToExplorer, source, destination);
}

void CMainFrame::Activate()
{
    if (isMinimized()) {
        if (windowState() & Qt::WindowMaximized)
            showMaximized();
        else
            showNormal();
    } else if (!isVisible()) {
        show();
    }
    raise();
    activateWindow();
    QApplication::alert(this);
}
