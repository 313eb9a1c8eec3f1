#include "servers/server_manager_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/message_box.h"
#include "uikit/qt_string.h"
#include "uikit/redraw_lock.h"
#include "uikit/task_dialog_builder.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/invoker.h"
#include "base/path_utils.h"
#include "base/report_hook.h"
#include "servers/bookmark_properties_dialog.h"
#include "servers/server_properties_dialog.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QHelpEvent>
#include <QMenu>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

namespace {

using plib::TString;
using Item = CServerManagerDialog::Item;

ULONGLONG KindOf(Item item)
{
    return CTreeCtrl2::GetItemData(item);
}

bool IsFolder(Item item)
{
    return item && KindOf(item) == CServerManagerDialog::kFolderItem;
}

// How a change of the server list ended: written, refused by the list's own rules (a Name that is
// taken or missing), or not written because the file could not be.
enum class EListWrite { Written, Refused, Failed };

// The system's text for the error of the write that just failed; errno is read before anything else
// can change it.
TString ErrorTextOfFailedWrite(int error)
{
    return GetErrorText(static_cast<DWORD>(error));
}

EListWrite AddToList(const CRegisteredFtpServer& server, RegisteredServerId& id, TString& errorText)
{
    if (AddRegisteredServer(server, &id))
        return EListWrite::Written;
    const int error = errno;
    CRegisteredFtpServer existing;
    if (FindRegisteredServer(server.Name, existing))
        return EListWrite::Refused;
    errorText = ErrorTextOfFailedWrite(error);
    return EListWrite::Failed;
}

// Changes the saved record of identity `id` as the file holds it now (ChangeRegisteredServerById),
// never the manager's copy of it: a password remembered by a pane meanwhile stays. `written` gets the
// record as written. Refused: the file has no record of that identity any more, or the change would
// give it the Name of another.
EListWrite ChangeInList(RegisteredServerId id, const std::function<void(CRegisteredFtpServer&)>& change,
                        CRegisteredFtpServer& written, TString& errorText)
{
    errno = 0;
    if (ChangeRegisteredServerById(id, change, &written))
        return EListWrite::Written;
    const int error = errno;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    const auto existing = std::find_if(servers.begin(), servers.end(),
                                       [id](const CRegisteredFtpServer& saved) { return saved.SavedId == id; });
    if (id == 0 || existing == servers.end())
        return EListWrite::Refused;
    CRegisteredFtpServer wanted = *existing;
    change(wanted);
    const bool nameTaken = std::any_of(servers.begin(), servers.end(), [&](const CRegisteredFtpServer& other) {
        return other.SavedId != id && other.Name == wanted.Name;
    });
    if (!(wanted.Name == existing->Name) && nameTaken)
        return EListWrite::Refused;
    errorText = ErrorTextOfFailedWrite(error);
    return EListWrite::Failed;
}

// The fields of `edited` that the server properties dialog changed from `shown` (what it showed),
// put on `record` as the file holds it now; what the dialog left as it was stays as the file has it.
void ApplyPropertiesEdits(const CRegisteredFtpServer& shown, const CRegisteredFtpServer& edited,
                          CRegisteredFtpServer& record)
{
    auto apply = [](const auto& before, const auto& after, auto& target) {
        if (!(before == after))
            target = after;
    };
    apply(shown.Name, edited.Name, record.Name);
    apply(shown.Address, edited.Address, record.Address);
    apply(shown.Type, edited.Type, record.Type);
    apply(shown.UserName, edited.UserName, record.UserName);
    apply(shown.Password, edited.Password, record.Password);
    apply(shown.DefaultRemotePath, edited.DefaultRemotePath, record.DefaultRemotePath);
    apply(shown.Description, edited.Description, record.Description);
    apply(shown.Timeout, edited.Timeout, record.Timeout);
    apply(shown.DataConnectionMode, edited.DataConnectionMode, record.DataConnectionMode);
}

// The saved record that the manager's `copy` stands for (its identity), as the file holds it now;
// `copy` itself when the file holds it no more.
CRegisteredFtpServer CurrentRecordOf(const CRegisteredFtpServer& copy)
{
    CRegisteredFtpServer saved;
    return FindRegisteredServerById(copy.SavedId, saved) ? saved : copy;
}

EListWrite RemoveFromList(RegisteredServerId id, TString& errorText)
{
    if (RemoveRegisteredServerById(id))
        return EListWrite::Written;
    const int error = errno;
    CRegisteredFtpServer existing;
    if (!FindRegisteredServerById(id, existing))
        return EListWrite::Refused;   // already gone from the file: nothing to remove
    errorText = ErrorTextOfFailedWrite(error);
    return EListWrite::Failed;
}

// Every server item below `item`, deepest last.
void CollectServerItems(Item item, std::vector<Item>& servers)
{
    std::vector<Item> below;
    CTreeCtrl2::GetSubtreeItems(item, below);
    for (Item candidate : below)
        if (KindOf(candidate) == CServerManagerDialog::kServerItem)
            servers.push_back(candidate);
}

void AppendTipLine(TString& tip, const wchar_t* label, const TString& value)
{
    tip += Tr(label) + L" " + value + L"\r\n";
}

// The copy of the server's record as the file holds it now, with its SavedId and SavedRevision;
// `server` as it is when the file holds no record of `id`.
void TakeSavedRecord(RegisteredServerId id, CRegisteredFtpServer& server)
{
    CRegisteredFtpServer saved;
    if (FindRegisteredServerById(id, saved))
        server = saved;
    else
        server.SavedId = id;
}

// The identities and revisions of the servers the tree shows, in the tree's order (SameIdentities
// sorts them, on the worker for a long list).
std::vector<std::pair<RegisteredServerId, RegisteredServerId>> ShownIdentities(
    const std::list<CServerManagerDialog::CServerInTree>& entries)
{
    std::vector<std::pair<RegisteredServerId, RegisteredServerId>> shown;
    shown.reserve(entries.size());
    for (const CServerManagerDialog::CServerInTree& entry : entries)
        if (entry.TreeItem)
            shown.emplace_back(entry.Server.SavedId, entry.Server.SavedRevision);
    return shown;
}

// The file holds the servers `shown` (ShownIdentities), each at the revision shown.
bool SameIdentities(std::vector<std::pair<RegisteredServerId, RegisteredServerId>> shown,
                    const std::vector<CRegisteredFtpServer>& saved)
{
    std::vector<std::pair<RegisteredServerId, RegisteredServerId>> held;
    held.reserve(saved.size());
    for (const CRegisteredFtpServer& server : saved)
        held.emplace_back(server.SavedId, server.SavedRevision);
    std::sort(held.begin(), held.end());
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                shown.end());
    return held == shown;
}

std::uintmax_t ListFileSize()
{
    struct stat info {};
    return ::stat(GetServerListPath().ToUtf8().c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

} // namespace

// What the list file is now: its identity (a write puts a new file in its place), size and time.
struct CServerManagerDialog::SFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    std::int64_t ModifiedNs = 0;
    bool operator==(const SFileStamp&) const = default;
};

CServerManagerDialog::SFileStamp CServerManagerDialog::StampOf(const TString& path)
{
    SFileStamp stamp;
    struct stat info {};
    if (::stat(path.ToUtf8().c_str(), &info) == 0) {
        stamp.Device = info.st_dev;
        stamp.Inode = info.st_ino;
        stamp.Size = info.st_size;
        stamp.ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
    return stamp;
}

// A rebuild of the whole tree: its new root, and the first child of each item by label, so that
// finding a folder does not walk a long list of children for every server.
struct CServerManagerDialog::STreeBuild {
    struct SKeyHash {
        std::size_t operator()(const std::pair<Item, std::size_t>& key) const
        {
            return std::hash<const void*>()(key.first) ^ (key.second * 0x9e3779b97f4a7c15ULL);
        }
    };
    Item Root = nullptr;
    // By parent and the hash of the label; the label itself is compared on the item.
    std::unordered_multimap<std::pair<Item, std::size_t>, Item, SKeyHash> FirstChild;
    std::vector<Item> Expand;   // the items to open once the root is in the tree
    std::list<CServerInTree>* Entries = nullptr;   // where the servers' entries go

    static std::size_t HashOf(const TString& label) { return std::hash<std::wstring>()(label.ToStdWString()); }
    Item Find(Item parent, const TString& label) const
    {
        const QString text = ToQString(label);
        const auto [first, last] = FirstChild.equal_range({parent, HashOf(label)});
        for (auto it = first; it != last; ++it)
            if (it->second->text(0) == text)
                return it->second;
        return nullptr;
    }
    // The first child of that label only.
    void Add(Item parent, Item child, const TString& label)
    {
        const std::pair<Item, std::size_t> key(parent, HashOf(label));
        if (FirstChild.count(key) == 0 || !Find(parent, label))
            FirstChild.emplace(key, child);
    }
};

struct CServerManagerDialog::SSlicedBuild {
    STreeBuild Build;
    std::list<CServerInTree> Entries;
    std::vector<CRegisteredFtpServer> Servers;
    std::size_t Next = 0;
    std::uint64_t TreeBuilds = 0;   // m_TreeBuilds when it started: a rebuild meanwhile ends it
};

// What goes a slice at a time: tree items taken out of sight (still in the tree). The records that
// went with them (entries, a build's leftovers) hold no item of the tree and are freed on the worker.
struct CServerManagerDialog::SDiscarded {
    std::vector<Item> Items;
    bool Scheduled = false;
};

class CServerManagerDialog::CListReader : public plib::CThreadedAsynchronousInvoker<CListReader>
{
public:
    ~CListReader() override { StopBeforeDestruction(60000); }
};

// One read: what the tree showed when it was asked for, and what the file held.
struct CServerManagerDialog::SListRead {
    bool OnlyWhenChanged = false;
    std::vector<std::pair<RegisteredServerId, RegisteredServerId>> Shown;
    std::uint64_t TreeBuilds = 0;
    SFileStamp Stamp;
    std::vector<CRegisteredFtpServer> Servers;   // in tree order, unless Same
    bool Same = false;
};

TString ServerFolderLabel(const TString& folderPath)
{
    const TString path = folderPath.Trim(L"/");
    return path.IsEmpty() ? Tr(L"Servers") : path;
}

CServerManagerDialog::CServerManagerDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kTemplateId, parent)
{
    resize(MapDialogRect(QRect(0, 0, 264, 198)).size());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    UI.Tree = new CTreeCtrl2(this);
    ProfuisDialogNs::SetDlgCtrlID(UI.Tree, kTreeId);
    UI.Tree->setHeaderHidden(true);
    UI.Tree->setRootIsDecorated(false);
    UI.Tree->SetEditLabels(true);
    UI.Tree->viewport()->installEventFilter(this);
    layout->addWidget(SkinWindowScrollBars(UI.Tree));
    // Every row has the height of one line of text with its image: the tree need not measure each.
    UI.Tree->setUniformRowHeights(true);

    if (ListFileSize() > kReadOnWorkerBytes) {
        ShowServers({});
        ReadListOnWorker(false);
    } else {
        RefreshTree();
    }

    UI.Tree->m_onContextMenu = [this](Item item, const QPoint& point) { OnTreeContextMenu(item, point); };
    UI.Tree->m_onActivate = [this](Item, const QPoint&) { OnServerConnect(); };
    UI.Tree->m_onDeleteKey = [this](Item) { OnServerRemove(); };
    UI.Tree->m_onBeginLabelEdit = [this](Item item) { return OnItemLabelBeginEdit(item); };
    UI.Tree->m_onEndLabelEdit = [this](Item item, const TString& text) { return OnItemLabelEndEdit(item, text); };
    UI.Tree->m_onBeginDrag = [this](Item item) { return OnItemBeginDrag(item); };
    UI.Tree->m_canDrop = [this](Item dragged, Item target) { return OnItemCanDrop(dragged, target); };
    UI.Tree->m_onDropped = [this](Item dragged, Item copy) { return OnItemDropped(dragged, copy); };
    // The user comes back from another window, perhaps another run of the client on the same list.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            ShowListAsSaved();
    });

    Create(parent);
    show();
}

CServerManagerDialog::~CServerManagerDialog()
{
    // A read under way ends first; its result finds no window.
    m_Reader.reset();
    UI.Tree->viewport()->removeEventFilter(this);
    UI.Tree->m_onContextMenu = nullptr;
    UI.Tree->m_onActivate = nullptr;
    UI.Tree->m_onDeleteKey = nullptr;
    UI.Tree->m_onBeginLabelEdit = nullptr;
    UI.Tree->m_onEndLabelEdit = nullptr;
    UI.Tree->m_onBeginDrag = nullptr;
    UI.Tree->m_canDrop = nullptr;
    UI.Tree->m_onDropped = nullptr;
}

// ---- The tree -------------------------------------------------------------------------------------

bool CServerManagerDialog::ServerTreeOrderLess(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b)
{
    const std::wstring& pathA = a.LocalPathToServer.ToStdWString();
    const std::wstring& pathB = b.LocalPathToServer.ToStdWString();
    std::size_t common = 0;
    while (common < pathA.size() && common < pathB.size() && pathA[common] == pathB[common])
        ++common;
    const std::wstring restA = pathA.substr(common);
    const std::wstring restB = pathB.substr(common);
    if (restA == restB)
        return a.Name.ToLower().ToStdWString() < b.Name.ToLower().ToStdWString();
    if (restA.empty() || restB.empty())
        return restA > restB;
    return restA < restB;
}

Item CServerManagerDialog::GetRootItem() const
{
    // A tree being made, or one that goes, stands out of sight beside the shown one.
    for (int i = 0; i < UI.Tree->topLevelItemCount(); ++i)
        if (!UI.Tree->topLevelItem(i)->isHidden())
            return UI.Tree->topLevelItem(i);
    return UI.Tree->topLevelItem(0);
}

void CServerManagerDialog::RefreshTree()
{
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    std::stable_sort(servers.begin(), servers.end(), &CServerManagerDialog::ServerTreeOrderLess);
    ShowServers(servers);
}

void CServerManagerDialog::ShowServers(const std::vector<CRegisteredFtpServer>& sorted)
{
    m_ShownStamp.reset();
    m_RefreshPending = false;
    ++m_TreeBuilds;
    CRedrawLock redraw(UI.Tree);
    UI.Tree->setEnabled(false);
    // The items of a build under way and of a tree that goes are the tree's: they go with it now.
    m_Building.reset();
    if (m_Discarded)
        m_Discarded->Items.clear();
    UI.Tree->clear();
    m_ServersInTree.clear();
    // Made apart from the tree and put in at once: the tree lays its rows out once, not once for
    // each server.
    STreeBuild build;
    StartTreeBuild(build);
    for (const CRegisteredFtpServer& server : sorted)
        AddServerToTree(server, false, &build);
    UI.Tree->addTopLevelItem(build.Root);
    build.Root->setExpanded(true);
    for (Item item : build.Expand)
        item->setExpanded(true);
    UI.Tree->setEnabled(true);
}

void CServerManagerDialog::StartTreeBuild(STreeBuild& build)
{
    build.Root = new QTreeWidgetItem;
    CTreeCtrl2::SetItemText(build.Root, Tr(L"Servers"));
    UI.Tree->SetItemImage(kFolderImage, build.Root);
    CTreeCtrl2::SetItemData(build.Root, kFolderItem);
}

// ---- A long list made into the tree in slices --------------------------------------------------------

namespace {

// The window's thread gives a slice of work at most this long, then answers what waits.
constexpr qint64 kSliceMs = 20;

} // namespace

void CServerManagerDialog::DiscardLater(Item hidden, std::list<CServerInTree> entries, std::unique_ptr<SSlicedBuild> build)
{
    if (!entries.empty() || build) {
        // Freeing hundreds of thousands of records is one long step: the worker takes it. Neither the
        // entries nor the build own the items they point at.
        if (!m_Reader)
            m_Reader = std::make_unique<CListReader>();
        auto records = std::make_shared<std::pair<std::list<CServerInTree>, std::unique_ptr<SSlicedBuild>>>(
            std::move(entries), std::move(build));
        m_Reader->PostFunction([records] {
            auto freed = std::move(*records);
        });
    }
    if (!hidden)
        return;
    if (!m_Discarded)
        m_Discarded = std::make_unique<SDiscarded>();
    m_Discarded->Items.push_back(hidden);
    if (!m_Discarded->Scheduled) {
        m_Discarded->Scheduled = true;
        QTimer::singleShot(0, this, [this] { DiscardSlice(); });
    }
}

void CServerManagerDialog::DiscardSlice()
{
    if (!m_Discarded)
        return;
    SDiscarded& discarded = *m_Discarded;
    discarded.Scheduled = false;
    QElapsedTimer timer;
    timer.start();
    // From the last child backwards, a small subtree at a time: each goes out of the tree alone, and
    // each costs the tree a walk over every item it keeps open, so the time is looked at after each.
    while (!discarded.Items.empty() && timer.elapsed() < kSliceMs) {
        Item item = discarded.Items.back();
        if (item->childCount() > 0) {
            Item child = item->child(item->childCount() - 1);
            if (child->childCount() > 64)
                discarded.Items.push_back(child);
            else
                delete child;
            continue;
        }
        discarded.Items.pop_back();
        delete item;
    }
    if (!discarded.Items.empty()) {
        discarded.Scheduled = true;
        QTimer::singleShot(0, this, [this] { DiscardSlice(); });
    }
}

void CServerManagerDialog::ShowServersInSlices(std::vector<CRegisteredFtpServer> sorted)
{
    if (m_Building) {
        Item root = m_Building->Build.Root;
        std::list<CServerInTree> entries = std::move(m_Building->Entries);
        DiscardLater(root, std::move(entries), std::move(m_Building));
    }
    m_Building = std::make_unique<SSlicedBuild>();
    SSlicedBuild& building = *m_Building;
    building.Servers = std::move(sorted);
    building.TreeBuilds = m_TreeBuilds;
    building.Build.Entries = &building.Entries;
    StartTreeBuild(building.Build);
    // In the tree at once but out of sight until it is whole: the tree takes its items one by one,
    // never all at once.
    UI.Tree->addTopLevelItem(building.Build.Root);
    building.Build.Root->setHidden(true);
    BuildSlice();
}

void CServerManagerDialog::BuildSlice()
{
    if (!m_Building)
        return;
    SSlicedBuild& building = *m_Building;
    if (building.TreeBuilds != m_TreeBuilds) {
        // The tree was made anew from the file meanwhile (and this build's items went with it).
        m_Building.reset();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    while (building.Next < building.Servers.size() && timer.elapsed() < kSliceMs) {
        for (int i = 0; i < 32 && building.Next < building.Servers.size(); ++i)
            AddServerToTree(std::move(building.Servers[building.Next++]), false, &building.Build);
        for (Item item : building.Build.Expand)
            item->setExpanded(true);
        building.Build.Expand.clear();
    }
    if (building.Next < building.Servers.size() || IsTreeInUse()) {
        // The rest later; the finished tree is shown only while nothing of the tree is open.
        QTimer::singleShot(building.Next < building.Servers.size() ? 0 : 250, this, [this] { BuildSlice(); });
        return;
    }
    // The new tree in place of the old one, which goes a slice at a time.
    std::unique_ptr<SSlicedBuild> done = std::move(m_Building);
    m_RefreshPending = false;
    ++m_TreeBuilds;
    CRedrawLock redraw(UI.Tree);
    std::vector<Item> old;
    for (int i = 0; i < UI.Tree->topLevelItemCount(); ++i)
        if (UI.Tree->topLevelItem(i) != done->Build.Root)
            old.push_back(UI.Tree->topLevelItem(i));
    for (Item item : old)
        item->setHidden(true);
    done->Build.Root->setHidden(false);
    done->Build.Root->setExpanded(true);
    m_ServersInTree.swap(done->Entries);
    std::list<CServerInTree> entries = std::move(done->Entries);
    for (Item item : old)
        DiscardLater(item, {}, nullptr);
    DiscardLater(nullptr, std::move(entries), std::move(done));
}

bool CServerManagerDialog::IsTreeInUse() const
{
    // The user is in the middle of something in the tree: a question or a dialog, a menu, a label
    // being edited, a drag.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget() ||
        QApplication::mouseButtons() != Qt::NoButton)
        return true;
    const QLineEdit* editor = UI.Tree->viewport()->findChild<QLineEdit*>();
    return editor && editor->isVisible();
}

bool CServerManagerDialog::ShowListAsSaved()
{
    if (IsTreeInUse())
        return false;
    if (ListFileSize() > kReadOnWorkerBytes) {
        ReadListOnWorker(true);
        return false;
    }
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    if (SameIdentities(ShownIdentities(m_ServersInTree), servers))
        return false;
    RefreshTree();
    return true;
}

// ---- Reading the list on the worker ---------------------------------------------------------------

void CServerManagerDialog::ReadListOnWorker(bool onlyWhenChanged)
{
    // The file the tree shows, unchanged: reading and comparing it again would find the same.
    if (onlyWhenChanged && m_ListReads == 0 && m_ShownStamp && *m_ShownStamp == StampOf(GetServerListPath()))
        return;
    if (!m_Reader)
        m_Reader = std::make_unique<CListReader>();
    auto read = std::make_shared<SListRead>();
    read->OnlyWhenChanged = onlyWhenChanged;
    read->TreeBuilds = m_TreeBuilds;
    if (onlyWhenChanged)
        read->Shown = ShownIdentities(m_ServersInTree);
    ++m_ListReads;
    m_Reader->PostFunction([read, window = QPointer<CServerManagerDialog>(this)] {
        // Taken before the read: a write after it makes the stamp differ, and the list is read again.
        read->Stamp = StampOf(GetServerListPath());
        LoadRegisteredServers(read->Servers);
        read->Same = read->OnlyWhenChanged && SameIdentities(std::move(read->Shown), read->Servers);
        if (read->Same)
            read->Servers.clear();
        else
            std::stable_sort(read->Servers.begin(), read->Servers.end(), &CServerManagerDialog::ServerTreeOrderLess);
        PostToGui(window, [read](CServerManagerDialog& dialog) { dialog.OnListRead(read); });
    });
}

void CServerManagerDialog::OnListRead(const std::shared_ptr<SListRead>& read)
{
    if (m_ListReads > 1) {
        // A later read answers.
        --m_ListReads;
        return;
    }
    if (IsTreeInUse()) {
        // Not under a dialog or a drag of the tree: looked at again a moment later.
        QTimer::singleShot(250, this, [this, read] { OnListRead(read); });
        return;
    }
    --m_ListReads;
    if (!(StampOf(GetServerListPath()) == read->Stamp)) {
        // Written since: what the read found is not what the file holds.
        ReadListOnWorker(read->OnlyWhenChanged && read->TreeBuilds == m_TreeBuilds);
        return;
    }
    // The tree was made anew from this very file meanwhile, or shows it already.
    if (read->TreeBuilds != m_TreeBuilds)
        return;
    m_ShownStamp = std::make_unique<SFileStamp>(read->Stamp);
    if (read->Same)
        return;
    ShowServersInSlices(std::move(read->Servers));
}

void CServerManagerDialog::RefreshTreeLater()
{
    if (m_RefreshPending)
        return;
    m_RefreshPending = true;
    PostToGui(QPointer<CServerManagerDialog>(this), [](CServerManagerDialog& dialog) {
        if (dialog.m_RefreshPending)
            dialog.RefreshTree();
    });
}

Item CServerManagerDialog::AddServerToTree(const CRegisteredFtpServer& server, bool expand)
{
    return AddServerToTree(server, expand, nullptr);
}

Item CServerManagerDialog::AddServerToTree(CRegisteredFtpServer server, bool expand, STreeBuild* build)
{
    Item folder = FindOrCreateFolder(server.LocalPathToServer, build);
    Item item = UI.Tree->InsertItem(server.Name, folder);
    UI.Tree->SetItemImage(kServerImage, item);
    if (build)
        build->Add(folder, item, server.Name);
    if (expand)
        folder->setExpanded(true);
    std::list<CServerInTree>& entries = build && build->Entries ? *build->Entries : m_ServersInTree;
    entries.push_back({item, std::move(server)});
    CTreeCtrl2::SetItemData(item, kServerItem);
    const CRegisteredFtpServer& added = entries.back().Server;
    for (const CServerBookmark& bookmark : added.BookmarkFolders) {
        if (!build) {
            AddBookmarkToTree(bookmark, item, expand);
            continue;
        }
        // As AddBookmarkToTree does, the server opened once its item is in the tree.
        Item mark = UI.Tree->InsertItem(bookmark.Name, item);
        UI.Tree->SetItemImage(kBookmarkImage, mark);
        CTreeCtrl2::SetItemData(mark, kBookmarkItem);
        build->Add(item, mark, bookmark.Name);
    }
    if (build && !added.BookmarkFolders.empty())
        build->Expand.push_back(item);
    return item;
}

void CServerManagerDialog::AddBookmarkToTree(const CServerBookmark& bookmark, Item serverItem, bool select)
{
    Item item = UI.Tree->InsertItem(bookmark.Name, serverItem);
    UI.Tree->SetItemImage(kBookmarkImage, item);
    CTreeCtrl2::SetItemData(item, kBookmarkItem);
    serverItem->setExpanded(true);
    if (select) {
        UI.Tree->setCurrentItem(item);
        UI.Tree->setFocus(Qt::OtherFocusReason);
    }
}

Item CServerManagerDialog::FindOrCreateFolder(const TString& folderPath)
{
    return FindOrCreateFolder(folderPath, nullptr);
}

Item CServerManagerDialog::FindOrCreateFolder(const TString& folderPath, STreeBuild* build)
{
    const TString path = folderPath.TrimRight(L"/");
    if (path.IsEmpty())
        return build ? build->Root : GetRootItem();
    const TString name = GetFileNameFromPath(path);
    Item parent = FindOrCreateFolder(plib::GetParentPath(path), build);
    if (build) {
        if (Item found = build->Find(parent, name))
            return found;
    } else {
        for (Item child : CTreeCtrl2::GetChildItems(parent))
            if (CTreeCtrl2::GetItemText(child) == name)
                return child;
    }
    Item folder = UI.Tree->InsertItem(name, parent);
    UI.Tree->SetItemImage(kFolderImage, folder);
    CTreeCtrl2::SetItemData(folder, kFolderItem);
    if (build)
        build->Add(parent, folder, name);
    return folder;
}

TString CServerManagerDialog::GetPathAbove(Item item) const
{
    TString path;
    const Item root = GetRootItem();
    for (Item above = item ? item->parent() : nullptr; above && above != root; above = above->parent())
        path = CTreeCtrl2::GetItemText(above) + L"/" + path;
    return path;
}

Item CServerManagerDialog::GetItemFolderPath(TString& folderPath) const
{
    Item folder = UI.Tree->currentItem();
    while (folder && !IsFolder(folder))
        folder = folder->parent();
    if (!folder)
        folder = GetRootItem();
    folderPath = folder == GetRootItem() ? TString() : GetPathAbove(folder) + CTreeCtrl2::GetItemText(folder) + L"/";
    return folder;
}

std::list<CServerManagerDialog::CServerInTree>::iterator CServerManagerDialog::FindEntry(Item item)
{
    return std::find_if(m_ServersInTree.begin(), m_ServersInTree.end(),
                        [item](const CServerInTree& entry) { return entry.TreeItem == item; });
}

std::list<CServerManagerDialog::CServerInTree>::iterator CServerManagerDialog::FindEntry(RegisteredServerId id)
{
    if (id == 0)
        return m_ServersInTree.end();
    return std::find_if(m_ServersInTree.begin(), m_ServersInTree.end(),
                        [id](const CServerInTree& entry) { return entry.Server.SavedId == id; });
}

Item CServerManagerDialog::GetServerByItem(Item item, CRegisteredFtpServer** server)
{
    if (!item)
        item = UI.Tree->currentItem();
    while (item && KindOf(item) != kServerItem)
        item = item->parent();
    if (!item)
        return nullptr;
    auto entry = FindEntry(item);
    if (entry == m_ServersInTree.end())
        return nullptr;
    if (server)
        *server = &entry->Server;
    return item;
}

Item CServerManagerDialog::GetSelectedBookmark(Item item, CRegisteredFtpServer** server, CServerBookmark** bookmark)
{
    CRegisteredFtpServer* record = nullptr;
    if (!GetServerByItem(item, &record))
        return nullptr;
    if (!item)
        item = UI.Tree->currentItem();
    if (!item || KindOf(item) != kBookmarkItem)
        return nullptr;
    const int index = item->parent() ? item->parent()->indexOfChild(item) : -1;
    if (!(index >= 0 && index < static_cast<int>(record->BookmarkFolders.size()))) {
        plib::ReportSoftAssertion("CServerManagerDialog::GetSelectedBookmark",
                                  "ItemIndex >= 0 && ItemIndex < (int)Server->BookmarkFolders.size()");
        return nullptr;
    }
    if (server)
        *server = record;
    if (bookmark)
        *bookmark = &record->BookmarkFolders[static_cast<std::size_t>(index)];
    return item;
}

bool CServerManagerDialog::AddServer(CRegisteredFtpServer& server)
{
    m_LastWriteError = TString();
    RegisteredServerId id = 0;
    if (AddToList(server, id, m_LastWriteError) != EListWrite::Written)
        return false;
    TakeSavedRecord(id, server);
    AddServerToTree(server, true);
    return true;
}

bool CServerManagerDialog::ReplaceServer(CRegisteredFtpServer& server, RegisteredServerId replaced)
{
    m_LastWriteError = TString();
    errno = 0;
    std::vector<CRegisteredFtpServer> before;
    LoadRegisteredServers(before);
    RegisteredServerId id = 0;
    if (!(replaced != 0 ? ReplaceRegisteredServerById(replaced, server, &id) : ReplaceRegisteredServer(server, &id))) {
        m_LastWriteError = ErrorTextOfFailedWrite(errno);
        return false;
    }
    TakeSavedRecord(id, server);
    // The entry of the record it replaced (the one whose identity ended) shows the new one.
    std::vector<CRegisteredFtpServer> after;
    LoadRegisteredServers(after);
    for (CServerInTree& entry : m_ServersInTree) {
        const bool gone = std::none_of(after.begin(), after.end(), [&](const CRegisteredFtpServer& saved) {
            return saved.SavedId == entry.Server.SavedId;
        });
        const bool wasSaved = std::any_of(before.begin(), before.end(), [&](const CRegisteredFtpServer& saved) {
            return saved.SavedId == entry.Server.SavedId;
        });
        if (gone && wasSaved)
            entry.Server = server;
    }
    if (FindEntry(id) == m_ServersInTree.end())
        RefreshTreeLater();
    return true;
}

void CServerManagerDialog::ReportWriteFailure(const TString& errorText)
{
    // A label edit or a drop is still inside the tree's own handling: the message and the rebuild
    // wait until it has ended.
    PostToGui(QPointer<CServerManagerDialog>(this), [errorText](CServerManagerDialog& dialog) {
        CTaskDialogBuilder builder;
        builder->m_Config.hwndParent = &dialog;
        builder->m_Config.pszMainIcon = TD_ERROR_ICON;
        builder.AppendText(builder->m_Config.pszMainInstruction, Tr(L"Could not update the server list"));
        builder.AppendText(builder->m_Config.pszContent, errorText);
        builder.SetMessageBoxButtons(MB_OK);
        builder.Show();
    });
    RefreshTreeLater();
}

bool CServerManagerDialog::RefuseChangedElsewhere(const CRegisteredFtpServer& server)
{
    if (IsRegisteredServerAsRead(server))
        return false;
    // The tree is rebuilt, and the message shown, once the current event (a label edit, a drop) has
    // ended: the caller still holds the items and the entry.
    const TString text = TrFormat(L"The server %s was changed or removed in another window. The list now shows the "
                                  L"servers as they are saved.", server.Name);
    PostToGui(QPointer<CServerManagerDialog>(this), [text](CServerManagerDialog& dialog) {
        CTaskDialogBuilder builder;
        builder->m_Config.hwndParent = &dialog;
        builder->m_Config.pszMainIcon = TD_WARNING_ICON;
        builder.AppendText(builder->m_Config.pszContent, text);
        builder.SetMessageBoxButtons(MB_OK);
        builder.Show();
    });
    RefreshTreeLater();
    return true;
}

// ---- Entry points ---------------------------------------------------------------------------------

bool CServerManagerDialog::RegisterServer(const CRegisteredFtpServer& server)
{
    UI.Tree->setCurrentItem(GetRootItem());
    CRegisteredFtpServer record = server;
    return SaveServer(record, TString());
}

bool CServerManagerDialog::SaveServer(CRegisteredFtpServer& server, const TString& tipText, RegisteredServerId replaces)
{
    const CRegisteredFtpServer before = server;
    const TString oldName = server.Name;
    auto saved = [&] {
        if (OnServerSaved)
            OnServerSaved(before, server);
        return true;
    };
    auto dialog = std::make_unique<CServerPropertiesDialog>(this, server, tipText);
    if (dialog->DoModal() != IDOK)
        return false;
    for (;;) {
        server = dialog->m_Server;
        GetItemFolderPath(server.LocalPathToServer);
        if (AddServer(server))
            return saved();
        // A namesake in another folder is no clash: the server is added beside it. Only the namesake
        // of its own folder is replaced, and the question names that folder.
        CRegisteredFtpServer namesake;
        const bool clash = FindRegisteredServerInFolder(server.Name, server.LocalPathToServer, namesake);
        // The record that the tip asked about, when the name stayed the one it asked about.
        const RegisteredServerId target = replaces != 0 && server.Name == oldName ? replaces : 0;
        if (!m_LastWriteError.IsEmpty()) {
            AfxMessageBox(Tr(L"Could not update the server list") + L"\r\n\r\n" + m_LastWriteError, MB_ICONERROR);
        } else if (!clash || target != 0 || (!tipText.IsEmpty() && server.Name == oldName) ||
                   AfxMessageBox(TrFormat(L"Server %s already exists in the folder %s, do you want to overwrite it?",
                                          server.Name, ServerFolderLabel(server.LocalPathToServer)),
                                 MB_ICONQUESTION | MB_YESNO) == IDYES) {
            if (ReplaceServer(server, target)) {
                // The panes of the server it replaced no longer have one.
                if (OnServerChanged)
                    OnServerChanged(server);
                return saved();
            }
            TString message = Tr(L"Could not update the server");
            if (!m_LastWriteError.IsEmpty())
                message += L"\r\n\r\n" + m_LastWriteError;
            AfxMessageBox(message, MB_ICONERROR);
        }
        dialog = std::make_unique<CServerPropertiesDialog>(this, server, tipText);
        if (dialog->DoModal() != IDOK)
            return false;
    }
}

void CServerManagerDialog::AddBookmarkForServer(const CRegisteredFtpServer& server, const TString& localPath,
                                                const TString& remotePath)
{
    // The pane's own saved server (its identity), never another of its name: a server that is not
    // saved (a pane of a URL, or of a server removed meanwhile) is registered, where a name clash is
    // asked about.
    auto entry = FindEntry(server.SavedId);
    if (entry == m_ServersInTree.end()) {
        UI.Tree->setCurrentItem(GetRootItem());
        CRegisteredFtpServer record = server;
        SaveServer(record, TString());
        if (OnServerChanged)
            OnServerChanged(record);
        return;
    }
    if (RefuseChangedElsewhere(entry->Server))
        return;
    CServerBookmark bookmark;
    bookmark.Name = remotePath.TrimLeft(L"/");
    bookmark.LocalPath = localPath;
    bookmark.RemotePath = remotePath;
    CBookmarkPropertiesDialog dialog(this, bookmark);
    if (dialog.DoModal() != IDOK)
        return;
    AppendBookmark(*entry, dialog.m_Bookmark);
}

void CServerManagerDialog::AppendBookmark(CServerInTree& entry, const CServerBookmark& bookmark)
{
    if (!ChangeSavedServer(entry.Server,
                           [&](CRegisteredFtpServer& record) { record.BookmarkFolders.push_back(bookmark); }))
        return;
    AddBookmarkToTree(bookmark, entry.TreeItem, true);
    ShowBookmarksOf(entry.TreeItem, entry.Server);
    if (OnServerChanged)
        OnServerChanged(entry.Server);
}

bool CServerManagerDialog::ChangeSavedServer(CRegisteredFtpServer& server,
                                             const std::function<void(CRegisteredFtpServer&)>& change)
{
    TString error;
    CRegisteredFtpServer written;
    const EListWrite result = ChangeInList(server.SavedId, change, written, error);
    if (result == EListWrite::Failed)
        ReportWriteFailure(error);
    if (result != EListWrite::Written)
        return false;
    server = written;
    return true;
}

void CServerManagerDialog::ShowBookmarksOf(Item serverItem, const CRegisteredFtpServer& server)
{
    // Bookmarks that the file held besides the manager's (another program's) are shown by a rebuild.
    if (static_cast<std::size_t>(serverItem->childCount()) != server.BookmarkFolders.size())
        RefreshTreeLater();
}

// ---- Menus and commands ---------------------------------------------------------------------------

std::unique_ptr<QMenu> CServerManagerDialog::BuildTreeMenu(Item item)
{
    auto menu = std::make_unique<QMenu>(this);
    auto add = [&](QMenu& into, UINT id, const wchar_t* text) {
        QAction* action = into.addAction(ToQString(Tr(text)));
        action->setData(id);
        return action;
    };
    if (item && KindOf(item) == kBookmarkItem) {
        menu->setDefaultAction(add(*menu, kOpenBookmark, L"Open"));
        add(*menu, kRemoveBookmark, L"Remove");
        add(*menu, kBookmarkProperties, L"Properties");
        return menu;
    }
    const bool server = item && KindOf(item) == kServerItem;
    const bool folder = IsFolder(item);
    const bool root = item && item == GetRootItem();
    if (server) {
        menu->setDefaultAction(add(*menu, kConnect, L"Connect"));
        add(*menu, kRemoveServer, L"Remove");
        add(*menu, kAddBookmark, L"Add bookmark");
        add(*menu, kServerProperties, L"Properties");
        menu->addSeparator();
    }
    add(*menu, kAddServer, L"Add new server");
    add(*menu, kAddFolder, L"Add new folder");
    if (folder && !root)
        add(*menu, kRemoveFolder, L"Remove folder");
    if (item && !root)
        add(*menu, kRename, L"Rename");
    if (folder) {
        QMenu* list = menu->addMenu(ToQString(Tr(L"Server List")));
        add(*list, kImportServers, L"Import");
        add(*list, kExportServers, L"Export");
    }
    return menu;
}

void CServerManagerDialog::OnTreeContextMenu(Item item, const QPoint& screenPoint)
{
    std::unique_ptr<QMenu> menu = BuildTreeMenu(item);
    if (menu->isEmpty())
        return;
    QAction* chosen = menu->exec(screenPoint);
    if (chosen && chosen->data().isValid())
        OnCommand(chosen->data().toUInt());
}

void CServerManagerDialog::OnCommand(UINT id)
{
    switch (id) {
    case kConnect: OnServerConnect(); break;
    case kAddServer: OnServerAdd(); break;
    case kRemoveServer: OnServerRemove(); break;
    case kServerProperties: OnServerProperties(); break;
    case kAddFolder: OnAddFolder(); break;
    case kRemoveFolder: OnFolderRemove(); break;
    case kAddBookmark: OnBookmarkAdd(); break;
    case kOpenBookmark: OnBookmarkConnect(); break;
    case kBookmarkProperties: OnBookmarkProperties(); break;
    case kRemoveBookmark: OnBookmarkRemove(); break;
    case kRename: OnRename(); break;
    case kImportServers: OnImportServers(); break;
    case kExportServers: OnExportServers(); break;
    default: break;
    }
}

void CServerManagerDialog::OnServerConnect()
{
    if (GetSelectedBookmark(nullptr, nullptr, nullptr)) {
        OnBookmarkConnect();
        return;
    }
    CRegisteredFtpServer* server = nullptr;
    if (GetServerByItem(nullptr, &server)) {
        if (!OnConnectToServer) {
            plib::ReportSoftAssertion("CServerManagerDialog::OnServerConnect", "OnConnectToServer");
            return;
        }
        if (RefuseChangedElsewhere(*server))
            return;
        // As the file holds it now: a password remembered in a pane since the tree was built counts.
        *server = CurrentRecordOf(*server);
        const CRegisteredFtpServer copy = *server;
        OnConnectToServer(copy);
        return;
    }
    if (Item selected = UI.Tree->currentItem())
        selected->setExpanded(!selected->isExpanded());
}

void CServerManagerDialog::OnBookmarkConnect()
{
    CRegisteredFtpServer* server = nullptr;
    CServerBookmark* bookmark = nullptr;
    if (!GetSelectedBookmark(nullptr, &server, &bookmark))
        return;
    if (!OnConnectToServer) {
        plib::ReportSoftAssertion("CServerManagerDialog::OnBookmarkConnect", "OnConnectToServer");
        return;
    }
    if (RefuseChangedElsewhere(*server))
        return;
    CRegisteredFtpServer copy = CurrentRecordOf(*server);
    copy.InitialLocalPath = bookmark->LocalPath;
    copy.DefaultRemotePath = bookmark->RemotePath;
    OnConnectToServer(copy);
}

void CServerManagerDialog::OnServerAdd()
{
    CRegisteredFtpServer server;
    SaveServer(server, TString());
}

void CServerManagerDialog::OnServerProperties()
{
    CRegisteredFtpServer* server = nullptr;
    Item item = GetServerByItem(nullptr, &server);
    if (!item || RefuseChangedElsewhere(*server))
        return;
    *server = CurrentRecordOf(*server);
    const TString oldName = server->Name;
    const CRegisteredFtpServer before = *server;
    CRegisteredFtpServer working = *server;
    for (;;) {
        CServerPropertiesDialog dialog(this, working, TString());
        if (dialog.DoModal() != IDOK)
            return;
        const CRegisteredFtpServer edited = dialog.m_Server;
        // What the dialog changed goes onto the record as the file holds it now: a password that a
        // pane remembered while the dialog was open stays unless the dialog changed it. A record
        // gone from the file meanwhile is saved as edited.
        // Removed or changed by another window while the dialog was open: nothing is written over it.
        if (RefuseChangedElsewhere(before))
            return;
        CRegisteredFtpServer written;
        m_LastWriteError = TString();
        const EListWrite result = ChangeInList(
            before.SavedId, [&](CRegisteredFtpServer& record) { ApplyPropertiesEdits(before, edited, record); },
            written, m_LastWriteError);
        const bool saved = result == EListWrite::Written;
        if (result == EListWrite::Refused && RefuseChangedElsewhere(before))
            return;
        if (saved) {
            for (CServerInTree& entry : m_ServersInTree)
                if (entry.Server.SavedId == before.SavedId)
                    entry.Server = written;
        }
        if (saved) {
            CTreeCtrl2::SetItemText(item, written.Name);
            if (OnServerSaved)
                OnServerSaved(before, written);
            return;
        }
        working = edited;
        if (!m_LastWriteError.IsEmpty()) {
            AfxMessageBox(Tr(L"Could not update the server list") + L"\r\n\r\n" + m_LastWriteError, MB_ICONERROR);
            if (edited.Name == oldName)
                return;
        } else {
            AfxMessageBox(TrFormat(L"Server %s already exists, please select another", edited.Name), MB_ICONERROR);
        }
    }
}

void CServerManagerDialog::OnServerRemove()
{
    Item selected = UI.Tree->currentItem();
    // The root stands for every saved server: Delete never removes them all.
    if (!selected || selected == GetRootItem())
        return;
    CRegisteredFtpServer* server = nullptr;
    Item item = GetServerByItem(nullptr, &server);
    if (!item) {
        OnFolderRemove();
        return;
    }
    if (RefuseChangedElsewhere(*server))
        return;
    const TString name = server->Name;
    if (AfxMessageBox(TrFormat(L"Remove the server %s?", name), MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;
    if (RefuseChangedElsewhere(*server))
        return;
    TString error;
    if (RemoveFromList(server->SavedId, error) == EListWrite::Failed) {
        ReportWriteFailure(error);
        return;
    }
    auto entry = FindEntry(item);
    if (entry == m_ServersInTree.end()) {
        plib::ReportSoftAssertion("CServerManagerDialog::OnServerRemove", "it != m_ServersInTree.end()");
        return;
    }
    const CRegisteredFtpServer removed = entry->Server;
    m_ServersInTree.erase(entry);
    delete item;
    if (OnServerChanged)
        OnServerChanged(removed);
}

void CServerManagerDialog::OnFolderRemove()
{
    TString path;
    Item folder = GetItemFolderPath(path);
    if (folder == GetRootItem())
        return;
    if (AfxMessageBox(TrFormat(L"Remove folder %s and all its content?", path.Trim(L"/")),
                      MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;
    // The servers shown below the folder, whatever form their stored paths take ("/Work", "Work").
    std::vector<Item> servers;
    CollectServerItems(folder, servers);
    // Nothing is removed when another window changed or removed a server of the folder: the user
    // decided on what the tree showed.
    for (Item item : servers) {
        auto entry = FindEntry(item);
        if (entry != m_ServersInTree.end() && RefuseChangedElsewhere(entry->Server))
            return;
    }
    TString error;
    for (Item item : servers) {
        auto entry = FindEntry(item);
        if (entry == m_ServersInTree.end())
            continue;
        if (RemoveFromList(entry->Server.SavedId, error) == EListWrite::Failed) {
            ReportWriteFailure(error);
            return;
        }
        // Dropped at once: a later look-up by Name (a pane's bookmark) must not find it and write
        // the server back.
        const CRegisteredFtpServer removed = entry->Server;
        m_ServersInTree.erase(entry);
        if (OnServerChanged)
            OnServerChanged(removed);
    }
    delete folder;
}

void CServerManagerDialog::OnAddFolder()
{
    TString path;
    Item parent = GetItemFolderPath(path);
    Item folder = UI.Tree->InsertItem(Tr(L"New folder"), parent);
    UI.Tree->SetItemImage(kFolderImage, folder);
    CTreeCtrl2::SetItemData(folder, kFolderItem);
    parent->setExpanded(true);
    UI.Tree->setCurrentItem(folder);
    UI.Tree->EditLabel(folder);
    UI.Tree->viewport()->update();
}

void CServerManagerDialog::OnRename()
{
    Item selected = UI.Tree->currentItem();
    if (!selected || !UI.Tree->EditLabel(selected))
        plib::ReportSoftAssertion("CServerManagerDialog::OnRename", "SelItem && OnItemLabelBeginEdit(SelItem)");
}

void CServerManagerDialog::OnBookmarkAdd()
{
    CRegisteredFtpServer* server = nullptr;
    Item item = GetServerByItem(nullptr, &server);
    if (!item || RefuseChangedElsewhere(*server))
        return;
    CBookmarkPropertiesDialog dialog(this, CServerBookmark());
    if (dialog.DoModal() != IDOK)
        return;
    auto entry = FindEntry(item);
    if (entry != m_ServersInTree.end())
        AppendBookmark(*entry, dialog.m_Bookmark);
}

void CServerManagerDialog::OnBookmarkProperties()
{
    CRegisteredFtpServer* server = nullptr;
    CServerBookmark* bookmark = nullptr;
    Item item = GetSelectedBookmark(nullptr, &server, &bookmark);
    if (!item || RefuseChangedElsewhere(*server))
        return;
    CBookmarkPropertiesDialog dialog(this, *bookmark);
    if (dialog.DoModal() != IDOK)
        return;
    const std::size_t index = static_cast<std::size_t>(bookmark - server->BookmarkFolders.data());
    const CServerBookmark edited = dialog.m_Bookmark;
    if (!ChangeSavedServer(*server, [&](CRegisteredFtpServer& record) {
            if (index < record.BookmarkFolders.size())
                record.BookmarkFolders[index] = edited;
        }))
        return;
    CTreeCtrl2::SetItemText(item, edited.Name);
    ShowBookmarksOf(item->parent(), *server);
    if (OnServerChanged)
        OnServerChanged(*server);
}

void CServerManagerDialog::OnBookmarkRemove()
{
    CRegisteredFtpServer* server = nullptr;
    CServerBookmark* bookmark = nullptr;
    Item item = GetSelectedBookmark(nullptr, &server, &bookmark);
    if (!item || RefuseChangedElsewhere(*server))
        return;
    if (AfxMessageBox(TrFormat(L"Remove bookmark %s?", bookmark->Name), MB_YESNO) != IDYES)
        return;
    const std::size_t index = static_cast<std::size_t>(bookmark - server->BookmarkFolders.data());
    if (!ChangeSavedServer(*server, [&](CRegisteredFtpServer& record) {
            if (index < record.BookmarkFolders.size())
                record.BookmarkFolders.erase(record.BookmarkFolders.begin() + static_cast<std::ptrdiff_t>(index));
        }))
        return;
    Item serverItem = item->parent();
    delete item;
    ShowBookmarksOf(serverItem, *server);
    if (OnServerChanged)
        OnServerChanged(*server);
}

// ---- Label editing and dragging -------------------------------------------------------------------

bool CServerManagerDialog::OnItemLabelBeginEdit(Item item)
{
    return item && item != GetRootItem();
}

bool CServerManagerDialog::OnItemLabelEndEdit(Item item, const TString& text)
{
    CRegisteredFtpServer* server = nullptr;
    CServerBookmark* bookmark = nullptr;
    if (GetSelectedBookmark(item, &server, &bookmark)) {
        if (RefuseChangedElsewhere(*server))
            return false;
        const std::size_t index = static_cast<std::size_t>(bookmark - server->BookmarkFolders.data());
        if (!ChangeSavedServer(*server, [&](CRegisteredFtpServer& record) {
                if (index < record.BookmarkFolders.size())
                    record.BookmarkFolders[index].Name = text;
            }))
            return false;
        ShowBookmarksOf(item->parent(), *server);
        if (OnServerChanged)
            OnServerChanged(*server);
        return true;
    }
    if (GetServerByItem(item, &server)) {
        // An empty Name would stand for the local file system.
        if (text.Trim().IsEmpty() || RefuseChangedElsewhere(*server))
            return false;
        if (!ChangeSavedServer(*server, [&](CRegisteredFtpServer& record) { record.Name = text; }))
            return false;
        if (OnServerChanged)
            OnServerChanged(*server);
        return true;
    }
    if (!IsFolder(item) || item == GetRootItem() || text.Trim().IsEmpty())
        return false;

    UI.Tree->setCurrentItem(item);
    TString oldPath;
    GetItemFolderPath(oldPath);
    TString newPath = plib::NormalizePath(plib::GetParentPath(oldPath) + text, L"/").Trim(L"/");
    if (!newPath.IsEmpty())
        newPath += L"/";
    // The folder as saved moves: every server of it and of the folders below it in the file, also one
    // that another window added there since this one read the list ("/Work" and "Work" are one folder).
    std::vector<Item> servers;
    CollectServerItems(item, servers);
    for (Item serverItem : servers) {
        auto entry = FindEntry(serverItem);
        if (entry != m_ServersInTree.end() && RefuseChangedElsewhere(entry->Server))
            return false;
    }
    std::vector<RegisteredServerId> moved;
    errno = 0;
    if (!MoveRegisteredServerFolder(oldPath, newPath, &moved)) {
        ReportWriteFailure(ErrorTextOfFailedWrite(errno));
        return false;
    }
    bool movedUnshown = false;
    for (const RegisteredServerId id : moved) {
        const auto entry = std::find_if(m_ServersInTree.begin(), m_ServersInTree.end(),
                                        [id](const CServerInTree& shown) { return shown.Server.SavedId == id; });
        CRegisteredFtpServer written;
        if (entry != m_ServersInTree.end() && FindRegisteredServerById(id, written))
            entry->Server = written;
        movedUnshown = movedUnshown || entry == m_ServersInTree.end();
    }
    if (item->childCount() > 0 || movedUnshown)
        RefreshTreeLater();
    return true;
}

bool CServerManagerDialog::OnItemBeginDrag(Item item)
{
    return item && item != GetRootItem() && KindOf(item) != kBookmarkItem;
}

bool CServerManagerDialog::OnItemCanDrop(Item, Item target)
{
    return IsFolder(target);
}

bool CServerManagerDialog::OnItemDropped(Item dragged, Item copy)
{
    UI.Tree->setCurrentItem(copy);
    TString path;
    GetItemFolderPath(path);
    if (KindOf(dragged) == kServerItem) {
        auto entry = FindEntry(dragged);
        if (entry == m_ServersInTree.end()) {
            plib::ReportSoftAssertion("CServerManagerDialog::OnItemDropped", "it != m_ServersInTree.end()");
            return true;
        }
        // The copy goes, the dragged item stays until the rebuild shows the list as it is.
        if (RefuseChangedElsewhere(entry->Server))
            return true;
        entry->TreeItem = copy;
        entry->Server.LocalPathToServer = path;
        ChangeSavedServer(entry->Server, [&](CRegisteredFtpServer& record) { record.LocalPathToServer = path; });
        return false;
    }
    // A folder: its servers move below the target. The text climbs from the folder's old place to
    // the root whatever its depth, then names the folder's new path.
    TString climb;
    for (int level = 0; level < 100; ++level)
        climb += L"../";
    UI.Tree->setCurrentItem(dragged);
    OnItemLabelEndEdit(dragged, climb + path);
    return false;
}

// ---- Info tips ------------------------------------------------------------------------------------

TString CServerManagerDialog::GetInfoTip(Item item)
{
    CRegisteredFtpServer* server = nullptr;
    CServerBookmark* bookmark = nullptr;
    TString tip;
    if (GetSelectedBookmark(item, &server, &bookmark)) {
        if (!bookmark->LocalPath.IsEmpty())
            AppendTipLine(tip, L"Local path:", bookmark->LocalPath);
        if (!bookmark->RemotePath.IsEmpty())
            AppendTipLine(tip, L"Remote path:", bookmark->RemotePath);
        if (!tip.IsEmpty())
            tip += L"\r\n";
    } else if (!item || !GetServerByItem(item, &server)) {
        return TString();
    }
    AppendTipLine(tip, L"Host:", server->Address);
    AppendTipLine(tip, L"Type:", Tr(server->Type));
    AppendTipLine(tip, L"Username:", server->UserName);
    if (!bookmark && !server->DefaultRemotePath.IsEmpty())
        AppendTipLine(tip, L"Default path:", server->DefaultRemotePath);
    if (!server->Description.IsEmpty())
        AppendTipLine(tip, L"Description:", server->Description);
    return tip.Trim(L" \t\r\n");
}

bool CServerManagerDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == UI.Tree->viewport() && event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const TString tip = GetInfoTip(UI.Tree->itemAt(help->pos()));
        if (tip.IsEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), ProfuisDialogNs::MakeToolTipText(ToQString(tip)), UI.Tree->viewport());
        return true;
    }
    return ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::eventFilter(watched, event);
}
