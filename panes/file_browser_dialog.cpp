#include "panes/file_browser_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/combo_box_ex.h"
#include "uikit/custom_auto_complete.h"
#include "uikit/dialog_anchor.h"
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "uikit/status_history.h"
#include "uikit/task_dialog_config.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/inet_address.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "uikit/authentication_dialog.h"
#include "panes/change_notification.h"
#include "panes/custom_ftp_command_dialog.h"
#include "uikit/gui_trust_answerer.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_browser_detail.h"
#include "panes/file_browser_handler.h"
#include "panes/pane_clipboard.h"
#include "panes/typed_local_path.h"
#include "uikit/file_entries.h"
#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"
#include "language/result_text.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QStorageInfo>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace {

using namespace FileBrowserDetail;

// Seconds per reload command, 40032 ("Disable") to 40039.
constexpr int kReloadIntervalValues[] = {0, 15, 30, 60, 120, 300, 900, 1800};

FileBrowserClientFactory& ClientFactory()
{
    static FileBrowserClientFactory factory;
    return factory;
}

std::shared_ptr<Ftp::IClient> MakeClient(const CRegisteredFtpServer& server)
{
    if (ClientFactory())
        return ClientFactory()(server);
    return Ftp::CreateClientForServer(server);
}

bool StartsWith(const plib::TString& text, const plib::TString& prefix)
{
    return text.Length() >= prefix.Length() && text.Substr(0, prefix.Length()) == prefix;
}

// The file name of the running program contains "admin" (any case).
bool IsAdminProgram()
{
    return GetFileNameFromPath(plib::GetModulePath()).FindNoCase(L"admin") >= 0;
}

QIcon PictureOr(UINT bitmapId, QStyle::StandardPixmap fallback)
{
    QIcon icon = LoadBitmapAsIcon(bitmapId);
    return icon.isNull() ? QApplication::style()->standardIcon(fallback) : icon;
}

} // namespace

// ---- Creation -----------------------------------------------------------------------------------

FileBrowserClientFactory SetFileBrowserClientFactory(FileBrowserClientFactory factory)
{
    return std::exchange(ClientFactory(), std::move(factory));
}

CFileBrowserDialog::CFileBrowserDialog(QWidget* parent, const CRegisteredFtpServer& server)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(101, parent), m_Server(server)
{
    plib::CTraceScope trace(GetApplicationLogger(), L"CFileBrowserDialog::CFileBrowserDialog");
    MakeFirstOwner(this, [guard = QPointer<CFileBrowserDialog>(this)](CFileBrowserDialog*) {
        if (guard)
            guard->deleteLater();
    });
    m_Handler = std::make_shared<CFileBrowserHandler>(this, m_Server.IsLocal());
    m_ListingDone.Reset();
    m_RowsChangedTimer.setSingleShot(true);
    m_RowsChangedTimer.setInterval(kResortDelayMs);
    connect(&m_RowsChangedTimer, &QTimer::timeout, this, [this] { ShowChangedRows(); });
    m_ReloadTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_ReloadTimer, &QTimer::timeout, this, [this] { OnTimer(ReloadTimerId); });

    // A record of a saved server's Name is that server's; renames later keep the pane with it.
    AdoptServerSavedSince();

    GetApplicationLogger()->Write(0, L"Creating the FileBrowser control");
    Create(parent);

    // The folder asked for (a bookmark's), not that of the saved record the bookmarks menu took.
    m_CurrentPath = server.DefaultRemotePath;
    SetClient(true, MakeClient(m_Server));
}

CFileBrowserDialog::~CFileBrowserDialog()
{
    // Each scan and delete thread stops in its own destructor.
    m_ScanThreads.clear();
    m_DeleteThreads.clear();
    DeletePlaceholderFolders();
    m_ReloadTimer.stop();
    m_RowsChangedTimer.stop();
    if (m_DisplayedFiles.size() >= kLargeListing)
        ReturnFreedMemorySoon();
    // The client goes first, to the clean-up thread; a report it still sends finds no pane.
    if (m_Client)
        m_Client->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    m_Client.reset();
    m_Handler.reset();
    m_ChangeNotification.reset();
    DownloadCallback = nullptr;
    UploadCallback = nullptr;
    GetConnectedBrowsersCallback = nullptr;
    RegisterServerCallback = nullptr;
}

FileBrowserPtr CreateFileBrowser(QWidget* parent, CRegisteredFtpServer server)
{
    auto* pane = new CFileBrowserDialog(parent, server);
    return pane->TakeFirstOwner();
}

void CFileBrowserDialog::SetClient(bool connect, std::shared_ptr<Ftp::IClient> client)
{
    plib::CTraceScope trace(GetApplicationLogger(), L"CFileBrowserDialog::SetClient");
    m_Client = std::move(client);
    if (!m_Client)
        return;
    m_Handler->SetClient(m_Client);
    m_Handler->SetStartsAtLoginFolder(m_CurrentPath.IsEmpty() || m_CurrentPath == kSeparator);
    m_Client->SetHandler(m_Handler);
    if (connect) {
        // A record without a port (an imported or hand-written list) connects to its type's port.
        const plib::CInetAddress address = plib::ParseInetAddress(m_Server.Address, Ftp::GetDefaultPort(m_Server.Type));
        m_Client->PostCall(&Ftp::IClient::Connect, address, m_Server.UserName, m_Server.Password);
    }
}

std::weak_ptr<Ftp::IClientHandler> CFileBrowserDialog::GetClientHandler() const
{
    return m_Handler;
}

BOOL CFileBrowserDialog::OnInitDialog()
{
    plib::CTraceScope trace(GetApplicationLogger(), L"CFileBrowserDialog::OnInitDialog");
    ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::OnInitDialog();
    CreateControls();
    return TRUE;
}

void CFileBrowserDialog::CreateControls()
{
    auto log = [](const wchar_t* text) { GetApplicationLogger()->Write(0, text); };
    setFocusPolicy(Qt::NoFocus);
    resize(sizeHint());

    auto makeButton = [this](UINT id, const QRect& place) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setGeometry(MapDialogRect(place));
        ProfuisDialogNs::SetDlgCtrlID(button, static_cast<int>(id));
        return button;
    };
    UI.Back = makeButton(IdBack, QRect(6, 3, 24, 12));
    UI.Forward = makeButton(IdForward, QRect(32, 3, 24, 12));
    UI.Up = makeButton(IdUp, QRect(58, 3, 16, 12));
    UI.Go = makeButton(IdGo, QRect(256, 3, 16, 12));
    UI.Bookmarks = makeButton(IdBookmarks, QRect(276, 3, 24, 12));

    UI.CurrentPath = new CExtComboBoxEx(this);
    UI.CurrentPath->setEditable(true);
    UI.CurrentPath->setInsertPolicy(QComboBox::NoInsert);
    UI.CurrentPath->setMaxVisibleItems(20);
    QRect pathPlace = MapDialogRect(QRect(78, 3, 174, 12));
    ProfuisDialogNs::SetDlgCtrlID(UI.CurrentPath, IdCurrentPath);

    UI.FileList = new CExtGridWnd2(this);
    UI.FileList->setGeometry(MapDialogRect(QRect(0, 18, 305, 192)));
    ProfuisDialogNs::SetDlgCtrlID(UI.FileList, IdFileList);

    UI.StatusLines = new QComboBox(this);
    UI.StatusLines->setGeometry(MapDialogRect(QRect(0, 210, 306, 12)));
    UI.StatusLines->setFocusPolicy(Qt::ClickFocus);
    ProfuisDialogNs::SetDlgCtrlID(UI.StatusLines, IdStatusLines);

    log(L"Setting up command manager");
    // No bookmarks for the local pane, nor in the administrators' build; the path box and the go
    // button take the room.
    if (IsLocal() || IsAdminProgram()) {
        UI.Bookmarks->hide();
        const int width = MapDialogRect(QRect(276, 3, 24, 12)).width();
        pathPlace.setWidth(pathPlace.width() + width);
        UI.Go->move(UI.Go->x() + width, UI.Go->y());
    }
    UI.CurrentPath->setGeometry(pathPlace);

    log(L"adding dialog anchors");
    AddDlgItemAnchor(this, IdCurrentPath, {0, 0, 100, 0});
    AddDlgItemAnchor(this, IdFileList, {0, 0, 100, 100});
    AddDlgItemAnchor(this, IdStatusLines, {0, 100, 100, 100});
    AddDlgItemAnchor(this, IdGo, {100, 0, 100, 0});
    AddDlgItemAnchor(this, IdBookmarks, {100, 0, 100, 0});

    log(L"initializing the grid");
    CExtGridWnd2& grid = *UI.FileList;
    m_NameColumn = grid.AddColumn(Tr(kNameColumn), 70);
    m_SizeColumn = grid.AddColumn(Tr(kSizeColumn), 10);
    m_TypeColumn = grid.AddColumn(Tr(kTypeColumn), 20);
    m_DateColumn = grid.AddColumn(Tr(kDateColumn), 20);
    // Keys that the name editor leaves alone (Enter, F2, F5) come on to the grid: they belong to
    // the edit, not to the rows.
    grid.m_onActivate = [this](CExtGridCell*) {
        if (!m_NameEditOpen)
            OnCommand(IdOpen);
    };
    grid.m_compareCells = [this](CExtGridCell* a, CExtGridCell* b, bool ascending) {
        return OnCompareCells(a, b, ascending);
    };
    grid.m_onDeleteKey = [this] { OnCommand(IdDelete); };
    grid.m_onEditComplete = [this](CExtGridCell* cell, plib::TString& text, bool save) { OnCellEdited(cell, text, save); };
    grid.m_onKeyDown = [this](int key) { return !m_NameEditOpen && OnGridKeyDown(key); };
    // A column dragged to a width of the user's own: the widths as the user left them are what each
    // folder's fitting starts from (FitColumnsToContent); a column the user narrowed stays so while
    // the pane shows this folder.
    connect(grid.horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        if (!m_FittingColumns && (QApplication::mouseButtons() & Qt::LeftButton) &&
            UI.FileList->horizontalHeader()->underMouse()) {
            m_ColumnsSizedByUser = true;
            CExtGridWnd2& grid = *UI.FileList;
            grid.SetColumnMinimumWidth(column, std::min(grid.GetColumnMinimumWidth(column), width));
            m_UserColumnWidths.resize(static_cast<std::size_t>(grid.ColumnCountGet()));
            for (int each = 0; each < grid.ColumnCountGet(); ++each)
                m_UserColumnWidths[static_cast<std::size_t>(each)] = grid.GetColumnWidth(each);
        }
    });

    // The sorted column's header shows its sort mark beside its text.
    connect(grid.horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this] { RetryColumnFit(); });
    // Until its first listing (while it connects) the grid fits its headers, as an empty folder's.
    m_ColumnsFitPending = true;

    UI.CurrentPath->m_pImageList = &UI.PathImages;
    if (IsLocal()) {
        log(L"adding image lists to current path combobox");
        FillLocalPathBox();
        UI.CurrentPath->setCurrentIndex(-1);
        log(L"enabling shell autocomplete");
        auto* completer = new QCompleter(UI.CurrentPath);
        auto* files = new QFileSystemModel(completer);
        files->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
        files->setRootPath(QStringLiteral("/"));
        completer->setModel(files);
        completer->setCompletionMode(QCompleter::PopupCompletion);
        UI.CurrentPath->lineEdit()->setCompleter(completer);
    } else {
        m_AutoComplete = new CCustomAutoComplete(UI.CurrentPath->lineEdit());
    }

    AddToolTip(UI.CurrentPath, Tr(L"Current path"));
    UI.Back->setIcon(PictureOr(110, QStyle::SP_ArrowBack));
    UI.Forward->setIcon(PictureOr(114, QStyle::SP_ArrowForward));
    UI.Back->setPopupMode(QToolButton::MenuButtonPopup);
    UI.Forward->setPopupMode(QToolButton::MenuButtonPopup);
    AddToolTip(UI.Up, Tr(L"Navigate one level up"));
    UI.Up->setIcon(PictureOr(40003, QStyle::SP_FileDialogToParent));
    AddToolTip(UI.Go, Tr(L"Go to the specified directory"));
    UI.Go->setIcon(PictureOr(108, QStyle::SP_MediaPlay));
    AddToolTip(UI.Bookmarks, Tr(L"Bookmarks"));
    UI.Bookmarks->setIcon(PictureOr(116, QStyle::SP_DirHomeIcon));
    UI.Bookmarks->setPopupMode(QToolButton::InstantPopup);

    connect(UI.Back, &QToolButton::clicked, this, [this] { OnCommand(IdBack); });
    connect(UI.Forward, &QToolButton::clicked, this, [this] { OnCommand(IdForward); });
    connect(UI.Up, &QToolButton::clicked, this, [this] { OnCommand(IdUp); });
    connect(UI.Go, &QToolButton::clicked, this, [this] { OnCommand(IdGo); });
    // One Enter goes once: Enter on a text that matches an item activates that item first, and
    // the combo box hands the key to its edit part again after the edit passed it on; whatever
    // comes after the first go within the same key is the same request.
    auto goOncePerKey = [this] {
        if (m_GoneForThisKey)
            return false;
        m_GoneForThisKey = true;
        PostToGui(QPointer<CFileBrowserDialog>(this), [](CFileBrowserDialog& pane) { pane.m_GoneForThisKey = false; });
        return true;
    };
    connect(UI.CurrentPath, qOverload<int>(&QComboBox::activated), this, [this, goOncePerKey](int index) {
        if (goOncePerKey())
            OnPathSelected(index);
    });
    connect(UI.CurrentPath->lineEdit(), &QLineEdit::returnPressed, this, [this, goOncePerKey] {
        if (goOncePerKey())
            OnGo();
    });

    SetUpClipboardAndDrops();
    log(L"setting up default sorting");
    grid.SortByColumn(0, true);
    log(L"updating bookmarks and history menus");
    UpdateBookmarksMenu();
    UpdateHistoryMenus();
    show();
}

QSize CFileBrowserDialog::sizeHint() const
{
    return MapDialogRect(QRect(0, 0, 306, 222)).size();
}

void CFileBrowserDialog::FillLocalPathBox()
{
    QFileIconProvider icons;
    UI.CurrentPath->AddItem(Tr(L"Desktop"), icons.icon(QFileIconProvider::Desktop));
    UI.CurrentPath->AddItem(Tr(L"My Documents"), icons.icon(QFileIconProvider::Folder));
    UI.CurrentPath->AddItem(Tr(L"My Computer"), icons.icon(QFileIconProvider::Computer));
    std::set<QString> roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady())
            continue;
        QString root = volume.rootPath();
        if (!root.endsWith(QLatin1Char('/')))
            root += QLatin1Char('/');
        if (!roots.insert(root).second)
            continue;
        plib::CTraceScope trace(GetApplicationLogger(), L"Loading file icon for " + FromQString(root));
        UI.CurrentPath->AddItem(FromQString(root), icons.icon(QFileIconProvider::Drive));
    }
}

// ---- Status lines ---------------------------------------------------------------------------------

void CFileBrowserDialog::AddStatusMessage(const plib::TString& text)
{
    if (!IsOwnerThread()) {
        PostBrowserStringCall(*this, &CFileBrowserDialog::AddStatusMessage, text);
        return;
    }
    if (!IsWindowCreated() || !UI.StatusLines)
        return;
    m_KeptStatusLine = -1;
    AppendStatusLine(UI.StatusLines, StampStatusLine(text));
}

void CFileBrowserDialog::AddListingStatusLine(const plib::TString& text)
{
    if (!IsWindowCreated() || !UI.StatusLines)
        return;
    const int kept = m_KeptStatusFolder == m_CurrentPath ? m_KeptStatusLine : -1;
    AppendStatusLine(UI.StatusLines, StampStatusLine(text));
    if (kept >= 0 && kept < UI.StatusLines->count())
        UI.StatusLines->setCurrentIndex(kept);
    else
        m_KeptStatusLine = -1;
}

void CFileBrowserDialog::KeepStatusLineShown()
{
    if (!IsWindowCreated() || !UI.StatusLines || UI.StatusLines->count() == 0)
        return;
    m_KeptStatusLine = UI.StatusLines->count() - 1;
    m_KeptStatusFolder = m_CurrentPath;
}

void PostBrowserStringCall(plib::CGuiAsynchronousInvoker<CFileBrowserDialog>& invoker,
                           void (CFileBrowserDialog::*method)(const plib::TString&), const plib::TString& text)
{
    invoker.PostCall(method, text);
}

// ---- Local pane -----------------------------------------------------------------------------------

FileBrowserPtr CFileBrowserDialog::GetLocalBrowser()
{
    if (IsLocal())
        return GetThisPtr();
    if (!GetConnectedBrowsersCallback) {
        plib::LogSoftAssertion("CFileBrowserDialog::GetLocalBrowser", "GetConnectedBrowsersCallback");
        return GetThisPtr();
    }
    for (const FileBrowserPtr& pane : GetConnectedBrowsersCallback())
        if (pane && pane->IsLocal())
            return pane;
    return GetThisPtr();
}

void CFileBrowserDialog::ShowFolderInLocalPane(const plib::TString& path)
{
    FileBrowserPtr local = GetLocalBrowser();
    if (!local || !local->m_Client)
        return;
    if (local->m_DeleteRunning) {
        local->m_DeferredListing = SDeferredListing{false, plib::TString(), path};
        return;
    }
    local->m_ListingDone.Reset();
    local->m_Client->PostCall(&Ftp::IClient::ListFiles, path, std::vector<WIN32_FIND_DATAW>());
}

// ---- Connection -----------------------------------------------------------------------------------

void CFileBrowserDialog::OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address,
                                   const plib::TString& userName, const plib::TString& password)
{
    const plib::TString where = address.ToString();
    if (result.code == Ftp::kInProgress) {
        AddStatusMessage(TrFormat(L"Connecting to %s", where));
        return;
    }
    if (result.code == Ftp::kComplete) {
        RememberAcceptedCredentials(userName, password);
        if (!IsLocal())
            AddStatusMessage(TrFormat(L"Successfully connected to %s", where));
        ChangeDirectory(true, plib::TString(), m_RequestedPath.IsEmpty() ? m_CurrentPath : m_RequestedPath);
        m_IsReload = false;
        return;
    }
    AddMessageRow(Tr(kNameColumn), *UI.FileList, TrFormat(L"Could not connect to %s.", where));
    AddMessageRow(Tr(kNameColumn), *UI.FileList, TrResultText(result));
    AddStatusMessage(TrFormat(L"Error. Could not connect to %s", where));
    AddStatusMessage(TrResultText(result));
    if (result.code == Ftp::kAccessDenied)
        AskForCredentials();
}

void CFileBrowserDialog::AskForCredentials()
{
    // The credentials of an earlier answer were refused: nothing of them is saved.
    m_CredentialsToRemember.reset();
    // "Remember password" starts ticked only for the password the list holds for this server; one
    // typed before without the box comes back with the box clear.
    AdoptServerSavedSince();
    CRegisteredFtpServer saved;
    const bool passwordSaved = FindSavedServer(saved) && saved.UserName == m_Server.UserName &&
                               saved.Password == m_Server.Password;
    // Runs its own loop; calls queued for this pane and others keep running meanwhile.
    CAuthenticationDialog dialog(this, m_Server.UserName, m_Server.Password, passwordSaved, plib::TString());
    if (dialog.DoModal() != IDOK || !m_Client)
        return;
    m_Server.UserName = dialog.m_UserName;
    m_Server.Password = dialog.m_Password;
    // Whatever file the pane's record goes to (the layout, the transfer list, the server list as a
    // server registered from the pane) gets no typed password: only the one remembered below, once
    // the server accepted it, is kept.
    m_Server.PasswordForThisRunOnly = true;
    // A mistyped password never replaces the saved one: it is saved once the server accepts it.
    if (dialog.m_RememberPassword)
        m_CredentialsToRemember.emplace(m_Server.UserName, m_Server.Password);
    // The wrapper's reconnections, its lazy connection after a transfer start detached the live one,
    // and the detached wrappers use these from now on, not the record it was made with.
    if (auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Client.get()))
        wrapper->SetCredentials(m_Server.UserName, m_Server.Password);
    const plib::CInetAddress address = plib::ParseInetAddress(m_Server.Address, Ftp::GetDefaultPort(m_Server.Type));
    m_Client->PostCall(&Ftp::IClient::Connect, address, m_Server.UserName, m_Server.Password);
}

void CFileBrowserDialog::RememberAcceptedCredentials(const plib::TString& userName, const plib::TString& password)
{
    if (!m_CredentialsToRemember)
        return;
    const auto [user, typed] = *std::exchange(m_CredentialsToRemember, std::nullopt);
    if (userName != user || (!password.IsEmpty() && password != typed))
        return;
    if (m_Server.UserName == user && m_Server.Password == typed)
        m_Server.PasswordForThisRunOnly = false;
    // Only the credentials go to the saved record: its other fields may have changed in the server
    // manager since this pane read them. A server that was not saved is saved whole; one that was
    // removed meanwhile stays removed, whatever server has its name now.
    AdoptServerSavedSince();
    if (m_SavedServerId != 0) {
        // Into that record alone, never another of its name, and only while it is still the server
        // this pane logged in to: another window may have removed it, or given it another address
        // or protocol, since the pane read it.
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Client.get());
        const CRegisteredFtpServer connected = wrapper ? wrapper->GetServer() : m_Server;
        const auto sameServer = [&](const CRegisteredFtpServer& saved) {
            return saved.Type == connected.Type && saved.Address == connected.Address;
        };
        CRegisteredFtpServer saved;
        bool written = FindSavedServer(saved) && sameServer(saved) &&
                       ChangeRegisteredServerById(m_SavedServerId, [&](CRegisteredFtpServer& record) {
                           if (!sameServer(record))
                               return;
                           record.UserName = user;
                           record.Password = typed;
                       }, &saved);
        written = written && saved.UserName == user && saved.Password == typed;
        if (!written) {
            const plib::TString text = TrFormat(L"The password was not remembered: the saved server %s was changed or "
                                                L"removed in another window.", m_Server.Name);
            AddStatusMessage(text);
            GetApplicationLogger()->Write(2, text);
        }
    } else {
        RegisteredServerId id = 0;
        if (AddRegisteredServer(m_Server, &id))
            m_SavedServerId = id;
    }
}

void CFileBrowserDialog::AdoptServerSavedSince()
{
    if (m_SavedServerId != 0 || IsLocal())
        return;
    // A record read from the list (the server manager's, a bookmark's) is that saved server's, also
    // when it was removed since.
    if (m_Server.SavedId != 0) {
        m_SavedServerId = m_Server.SavedId;
        return;
    }
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    // Any other (a URL's, quick connect's): the saved server of its Name when that is the only one of
    // it and the same server.
    const CRegisteredFtpServer* named = nullptr;
    for (const CRegisteredFtpServer& saved : servers) {
        if (saved.Name != m_Server.Name)
            continue;
        if (named)
            return;
        named = &saved;
    }
    if (named && Ftp::IsSameServer(*named, m_Server))
        m_SavedServerId = named->SavedId;
}

bool CFileBrowserDialog::FindSavedServer(CRegisteredFtpServer& saved) const
{
    return FindRegisteredServerById(m_SavedServerId, saved);
}

bool CFileBrowserDialog::ShowsServer(const CRegisteredFtpServer& server) const
{
    if (server.SavedId != 0 && server.SavedId == m_SavedServerId)
        return true;
    CRegisteredFtpServer saved;
    if (FindSavedServer(saved))
        return server.SavedId == 0 && saved.Name == server.Name;
    return m_Server.Name == server.Name;
}

// ---- Navigation -------------------------------------------------------------------------------------

void CFileBrowserDialog::ChangeDirectory(bool recordHistory, const plib::TString& selectName, plib::TString path)
{
    // A delete thread uses the client: the request waits for its end (DeleteSelection).
    if (m_DeleteRunning) {
        m_DeferredListing = SDeferredListing{recordHistory, selectName, path};
        return;
    }
    // The special names of the path box lead to local folders; a connection pane sends what was
    // typed as it is.
    if (IsLocal()) {
        const plib::TString desktop = Tr(L"Desktop");
        const plib::TString documents = Tr(L"My Documents");
        const plib::TString computer = Tr(L"My Computer");
        if (StartsWith(path, desktop))
            path = plib::GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY) + path.Substr(desktop.Length());
        if (StartsWith(path, documents))
            path = plib::GetSpecialFolderPath(CSIDL_PERSONAL) + path.Substr(documents.Length());
        if (StartsWith(path, computer))
            path = kSeparator;
        // A relative path starts at the folder shown. A folder that is not there leaves the pane
        // where it is, with its rows: the balloon names the first part missing.
        path = ResolveTypedLocalPath(path, m_CurrentPath, plib::GetSpecialFolderPath(CSIDL_PERSONAL));
        if (NormalizePath(path, kSeparator) != NormalizePath(m_CurrentPath, kSeparator)) {
            if (const std::optional<SMissingLocalPart> missing = FindFirstMissingLocalPart(path)) {
                UI.CurrentPath->setEditText(ToQString(m_CurrentPath));
                ShowNotFoundBalloon(missing->Name, missing->Folder);
                return;
            }
        }
    }
    m_ReloadTimer.stop();
    // Exact comparison: on Linux /a/Foo and /a/foo are different folders.
    m_IsReload = NormalizePath(m_CurrentPath, kSeparator) == NormalizePath(path, kSeparator);
    if (!m_IsReload && recordHistory) {
        if (m_BackHistory.empty() || m_BackHistory.back() != m_CurrentPath)
            m_BackHistory.push_back(m_CurrentPath);
        m_ForwardHistory.clear();
        UpdateHistoryMenus();
    }
    m_ListingDone.Reset();
    m_SelectAfterListing = selectName;
    m_RequestedPath = path;
    if (!path.IsEmpty() && !EndsWithSeparator(path)) {
        m_TargetName = GetFileNameFromPath(path);
        path = GetParentPath(path);
        m_TargetFolder = FolderPath(path);
    } else {
        m_TargetName = plib::TString();
        m_TargetFolder = plib::TString();
    }
    m_RequestedFolder = FolderPath(path);
    if (m_Client)
        m_Client->PostCall(&Ftp::IClient::ListFiles, path, std::vector<WIN32_FIND_DATAW>());
}

void CFileBrowserDialog::OnFolderUp()
{
    plib::TString up = NormalizePath(m_CurrentPath + L"/../", kSeparator);
    if (up.Length() == m_CurrentPath.Length())
        up = kSeparator;
    ChangeDirectory(true, plib::TString(), up);
}

void CFileBrowserDialog::OnGo()
{
    ChangeDirectory(true, plib::TString(), FromQString(UI.CurrentPath->currentText()));
}

void CFileBrowserDialog::OnPathSelected(int index)
{
    if (index >= 0 && index < UI.CurrentPath->count())
        UI.CurrentPath->setEditText(UI.CurrentPath->itemText(index));
    OnGo();
}

bool CFileBrowserDialog::OnGridKeyDown(int key)
{
    switch (key) {
    case Qt::Key_Backspace:
        OnFolderUp();
        return true;
    case Qt::Key_F2:
        OnCommand(IdRename);
        return true;
    case Qt::Key_F5:
        ChangeDirectory(true, plib::TString(), m_CurrentPath);
        return true;
    default:
        return false;
    }
}

void CFileBrowserDialog::OnHistoryCommand(UINT id)
{
    if (id == IdBack) {
        if (!m_BackHistory.empty())
            GoToHistoryEntry(m_BackHistory, m_ForwardHistory, m_BackHistory.size() - 1);
    } else if (id == IdForward) {
        if (!m_ForwardHistory.empty())
            GoToHistoryEntry(m_ForwardHistory, m_BackHistory, m_ForwardHistory.size() - 1);
    } else if (id >= BackMenuBase && id < BackMenuBase + HistoryMenuSize) {
        GoToHistoryEntry(m_BackHistory, m_ForwardHistory, id - BackMenuBase);
    } else if (id >= ForwardMenuBase && id < ForwardMenuBase + HistoryMenuSize) {
        GoToHistoryEntry(m_ForwardHistory, m_BackHistory, id - ForwardMenuBase);
    }
    UpdateHistoryMenus();
}

void CFileBrowserDialog::GoToHistoryEntry(std::vector<plib::TString>& from, std::vector<plib::TString>& to,
                                          std::size_t index)
{
    if (index >= from.size())
        return;
    const plib::TString target = from[index];
    to.push_back(m_CurrentPath);
    while (from.size() > index) {
        if (from.back() != target)
            to.push_back(from.back());
        from.pop_back();
    }
    ChangeDirectory(false, plib::TString(), target);
}

void PopulateHistoryMenu(CFileBrowserDialog& pane, QToolButton* button, std::vector<plib::TString>& list, UINT baseId,
                         void (CFileBrowserDialog::*command)(UINT))
{
    auto* menu = new QMenu(button);
    const std::size_t oldest = list.size() > CFileBrowserDialog::HistoryMenuSize
                                   ? list.size() - CFileBrowserDialog::HistoryMenuSize
                                   : 0;
    for (std::size_t index = list.size(); index-- > oldest;) {
        if (list[index].IsEmpty())
            list[index] = L"/";
        const UINT id = baseId + static_cast<UINT>(index);
        QAction* action = menu->addAction(ToQString(list[index]));
        action->setData(id);
        QObject::connect(action, &QAction::triggered, &pane, [&pane, command, id] { (pane.*command)(id); });
    }
    if (QMenu* previous = button->menu())
        previous->deleteLater();
    button->setMenu(menu);
    button->setEnabled(!list.empty());
}

void CFileBrowserDialog::UpdateHistoryMenus()
{
    if (!UI.Back)
        return;
    PopulateHistoryMenu(*this, UI.Back, m_BackHistory, BackMenuBase);
    PopulateHistoryMenu(*this, UI.Forward, m_ForwardHistory, ForwardMenuBase);
    if (!m_BackHistory.empty())
        AddToolTip(UI.Back, TrFormat(L"Back to %s", m_BackHistory.back()));
    if (!m_ForwardHistory.empty())
        AddToolTip(UI.Forward, TrFormat(L"Forward to %s", m_ForwardHistory.back()));
}

// ---- Reload -----------------------------------------------------------------------------------------

int CFileBrowserDialog::GetTicksForReloadCmdId(UINT id)
{
    const UINT index = id - IdReloadDisable;
    if (id < IdReloadDisable || index >= std::size(kReloadIntervalValues)) {
        plib::LogSoftAssertion("CFileBrowserDialog::GetTicksForReloadCmdId",
                               "CmdId < sizeof(ReloadIntervalValues)/sizeof(ReloadIntervalValues[0])");
        return 0;
    }
    return kReloadIntervalValues[index] * 1000 - 1;
}

void CFileBrowserDialog::OnReloadInterval(UINT id)
{
    m_ReloadInterval = GetTicksForReloadCmdId(id);
    StartReloadTimer();
}

void CFileBrowserDialog::OnUpdateReloadInterval(QAction* action) const
{
    if (!action)
        return;
    action->setCheckable(true);
    action->setChecked(GetTicksForReloadCmdId(action->data().toUInt()) == m_ReloadInterval);
}

void CFileBrowserDialog::StartReloadTimer()
{
    if (m_ReloadInterval > 0)
        m_ReloadTimer.start(m_ReloadInterval);
    else
        m_ReloadTimer.stop();
}

void CFileBrowserDialog::OnTimer(UINT /*timerId*/)
{
    if (m_NameEditOpen)
        return;
    if (IsLocal() && !(m_ChangeNotification && m_ChangeNotification->IsSignalled()))
        return;
    ChangeDirectory(true, plib::TString(), m_CurrentPath);
}

// ---- Commands -----------------------------------------------------------------------------------------

bool CFileBrowserDialog::OnCommand(UINT id)
{
    if (m_Observer)
        m_Observer->OnCommandReceived(id);
    if (RunClipboardCommand(*this, id))
        return true;
    switch (id) {
    case IdUp:
        OnFolderUp();
        return true;
    case IdGo:
        OnGo();
        return true;
    case IdBack:
    case IdForward:
        OnHistoryCommand(id);
        return true;
    case IdOpen:
        if (const int row = GetSelectedRowToActOn(); row >= 0) {
            const WIN32_FIND_DATAW* entry = GetRowEntry(row);
            if (!entry || entry->cFileName.empty())
                break;
            OpenEntry(*entry);
            return true;
        }
        break;
    case IdExecuteCommand:
        if (CanExecuteCustomCommand() && m_Client) {
            CCustomFtpCommandDialog dialog(m_Client, GetClientHandler(), this);
            dialog.DoModal();
        }
        return true;
    default:
        if (OnFileCommand(id))
            return true;
        if ((id >= BackMenuBase && id < BackMenuBase + HistoryMenuSize) ||
            (id >= ForwardMenuBase && id < ForwardMenuBase + HistoryMenuSize)) {
            OnHistoryCommand(id);
            return true;
        }
        if (id >= IdReloadDisable && id <= IdReload30Minutes) {
            OnReloadInterval(id);
            return true;
        }
        if (id >= BookmarksMenuBase && id < BookmarksMenuBase + HistoryMenuSize) {
            OnBookmarkNavigate(id);
            return true;
        }
        break;
    }
    return true;
}

bool CFileBrowserDialog::CanExecuteCustomCommand() const
{
    if (IsLocal())
        return false;
    const plib::TString& type = m_Server.Type;
    return type == Ftp::PlainFtpText() || type == Ftp::ExplicitFtpsText() || type == Ftp::ImplicitFtpsText();
}
