/*
 * Implements the log window: a tree of watched connections beside a text view of the selected
 * connection's log. WatchClient gives each connection a record and a CLogEntryWriter that the
 * client's logger takes. The writer's callback, OnLogEntry, queues entries of the shown item under
 * m_PendingLock, and FlushPendingEntries appends them on the GUI thread in batches. ShowClientLog
 * first refills the view from the tail of the record's log file, and live entries follow. Worker
 * threads reach the window only through CLogWindowLink, which the destructor detaches before
 * anything else.
 */
#include "servers/log_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/control_bars.h"
#include "uikit/file_dialogs.h"
#include "uikit/profuis_main_frame.h"
#include "uikit/qt_string.h"
#include "uikit/redraw_lock.h"
#include "uikit/message_box.h"
#include "uikit/task_dialog_config.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "connlogs/logging_options.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPalette>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>

// The process-wide link's side of the window: it outlives the window while a thread holds it, and
// forwards only while the window exists.
class CLogWindowLink : public ILogWindow {
public:
    explicit CLogWindowLink(CLogDialog* window) : m_Window(window) {}

    void Detach()
    {
        // Taking the lock waits for a forward in progress, so once Detach returns no thread enters
        // the window through this link.
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Window = nullptr;
    }

    void PostWatchClient(ELogWindowNode node, const plib::TString& groupText, const plib::TString& itemText,
                         std::weak_ptr<Ftp::IClient> client) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The node is resolved here, under the lock that keeps Detach, the destructor's first
        // step, waiting until the call is over.
        if (m_Window)
            m_Window->PostWatchClient(m_Window->GetNode(node), groupText, itemText, std::move(client));
    }

    void PostRewatchClient(std::weak_ptr<Ftp::IClient> client) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Window)
            m_Window->PostRewatchClient(std::move(client));
    }

private:
    std::mutex m_Lock;
    CLogDialog* m_Window;
};

namespace {

// An entry whose text holds this mark is shown as an error even when its level is not above
// LogLogic.
const plib::TString kErrorMark(L"ERROR:");
// What separates entries in a log file, where every entry starts with its year; ShowClientLog
// splits on it.
const plib::TString kEntryCut(L"\r\n20");

QTextCharFormat EntryFormat(const plib::TString& text, bool error)
{
    QTextCharFormat format;
    // The error flag decides first, so an error holding "Client>" is still bold dark red; only
    // other entries are coloured by their marker, "Client>" checked before "Server>".
    format.setFontWeight(error ? QFont::Bold : QFont::Normal);
    if (error)
        format.setForeground(QColor(127, 0, 0));
    else if (text.Find(L"Client>") >= 0)
        format.setForeground(QColor(0, 127, 0));
    else if (text.Find(L"Server>") >= 0)
        format.setForeground(QColor(0, 0, 127));
    else
        format.setForeground(QColor(8, 0, 0));
    return format;
}

// The view's paragraphs are separated by '\n'; the files' lines end with CR LF.
QString ToViewText(plib::TString text)
{
    text.ReplaceAll(L"\r\n", L"\n");
    return ToQString(text);
}

} // namespace

// ---- CLogTextEdit -----------------------------------------------------------------------------

CLogTextEdit::CLogTextEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The entries' colours are chosen for a light page, whatever the skin paints elsewhere.
    QPalette page = palette();
    page.setColor(QPalette::Base, Qt::white);
    page.setColor(QPalette::Text, QColor(8, 0, 0));
    setPalette(page);
}

CLogTextEdit::~CLogTextEdit()
{
    m_MenuProvider = nullptr;
}

void CLogTextEdit::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    if (!m_MenuProvider)
        return;
    QMenu* menu = m_MenuProvider();
    if (!menu)
        return;
    const auto actions = menu->actions();
    if (std::any_of(actions.begin(), actions.end(), [](QAction* a) { return !a->isSeparator(); }))
        menu->exec(event->globalPos());
    delete menu;
}

// ---- Construction and teardown ----------------------------------------------------------------

CLogDialog::CLogDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kTemplateId, parent)
{
    Create(parent);
    resize(sizeHint());

    m_Splitter = new CExtSplitterWnd2();
    m_Splitter->Create(this);
    m_Tree = new CTreeCtrl2();
    ProfuisDialogNs::SetDlgCtrlID(m_Tree, 0xE900);
    m_Tree->setHeaderHidden(true);
    m_Tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_Splitter->addWidget(SkinWindowScrollBars(m_Tree));
    m_LogTextEdit = new CLogTextEdit();
    ProfuisDialogNs::SetDlgCtrlID(m_LogTextEdit, 0xE901);
    m_Splitter->addWidget(SkinWindowScrollBars(m_LogTextEdit));
    m_LogTextEdit->setFont(font());

    m_Tree->m_onSelChanged = [this](Item item) { ShowClientLog(item); };

    // The tree starts 250 pixels wide and keeps at least 50; the view takes the rest.
    m_Tree->setMinimumWidth(50);
    m_Splitter->setStretchFactor(0, 0);
    m_Splitter->setStretchFactor(1, 1);
    // std::max keeps the view at least one pixel wide when the window is narrower than 251 pixels,
    // e.g. a width of 200 gives sizes 250 and 1.
    m_Splitter->setSizes({250, std::max(1, width() - 250)});

    m_Browsers = m_Tree->InsertItem(Tr(L"Browsers"));
    m_Downloads = m_Tree->InsertItem(Tr(L"Downloads"));
    m_Uploads = m_Tree->InsertItem(Tr(L"Uploads"));
    m_Tree->SetItemImage(kBrowsersImage, m_Browsers);
    m_Tree->SetItemImage(kUploadsImage, m_Uploads);
    m_Tree->SetItemImage(kDownloadsImage, m_Downloads);

    m_LogTextEdit->m_MenuProvider = [this] { return CreateTextMenu(); };
    m_Tree->m_onContextMenu = [this](Item item, const QPoint& point) { OnTreeContextMenu(item, point); };

    AddAnchor(m_Splitter, QPoint(0, 0), QPoint(100, 100));

    m_Timer = new QTimer(this);
    m_Timer->setInterval(kCleanupPeriod);
    connect(m_Timer, &QTimer::timeout, this, [this] { OnTimer(kCleanupTimerId); });
    m_Timer->start();
    // Run once now as well, so the first clean-up does not wait the full 600000 ms period.
    OnTimer(kCleanupTimerId);

    // Published last: a worker thread may forward through the link at once, and the link resolves
    // its node through GetNode, which gives null before the top-level nodes exist.
    m_Link = std::make_shared<CLogWindowLink>(this);
    SetLogWindow(m_Link);

    show();
}

CLogDialog::~CLogDialog()
{
    // Threads that still hold the link reach nothing from now on.
    m_Link->Detach();
    // Withdrawn only while the process-wide link is still this window's, so a link published since
    // is left in place.
    if (GetLogWindow() == m_Link)
        SetLogWindow({});
    // No logger thread calls into the window after this: each writer goes on with its file only.
    for (const WatchedClientPtr& record : m_WatchedClients)
        if (std::shared_ptr<CLogEntryWriter> writer = record->m_Writer.lock())
            writer->SetCallback({});
    if (m_Timer)
        m_Timer->stop();
    m_CleanThread.reset();
    // The tree and view callbacks capture this; clearing them keeps them from running into the
    // dialog while the base class destroys its child widgets afterwards.
    m_Tree->m_onSelChanged = nullptr;
    m_Tree->m_onContextMenu = nullptr;
    m_LogTextEdit->m_MenuProvider = nullptr;
}

QSize CLogDialog::sizeHint() const
{
    return MapDialogRect(QRect(0, 0, 186, 95)).size();
}

CLogDialog::Item CLogDialog::GetNode(ELogWindowNode node) const
{
    switch (node) {
    case ELogWindowNode::Browsers: return m_Browsers;
    case ELogWindowNode::Downloads: return m_Downloads;
    case ELogWindowNode::Uploads: return m_Uploads;
    }
    return nullptr;
}

UINT CLogDialog::GetTopLevelImage(Item topLevel) const
{
    if (topLevel == m_Downloads)
        return kDownloadsImage;
    if (topLevel == m_Uploads)
        return kUploadsImage;
    if (topLevel == m_Browsers)
        return kBrowsersImage;
    return kConnectionImage;
}

bool CLogDialog::ContainsItem(Item item) const
{
    if (!item)
        return false;
    // Walks all three subtrees, so the cost grows with the tree; it tells whether a raw item
    // pointer is still live before it is touched.
    std::vector<Item> all;
    for (Item top : {m_Browsers, m_Downloads, m_Uploads}) {
        all.push_back(top);
        CTreeCtrl2::GetSubtreeItems(top, all);
    }
    return std::find(all.begin(), all.end(), item) != all.end();
}

// ---- Watched connections ----------------------------------------------------------------------

CLogDialog::Item CLogDialog::WatchClient(Item parent, const plib::TString& text, std::weak_ptr<Ftp::IClient> client)
{
    if (!PLIB_SOFT_ASSERT("CLogDialog::WatchClient", parent))
        return nullptr;
    CRedrawLock redraw(m_Tree);
    Item grandParent = parent->parent();
    std::shared_ptr<Ftp::IClient> live = client.lock();

    // Only a top-level parent with no live client takes this branch; a dead client under a group
    // node falls through and still gets a record, an item and a log file.
    if (!live && !grandParent) {
        Item group = m_Tree->FindChildItem(parent, text);
        m_Tree->SetItemImage(kConnectionImage, group);
        return group;
    }

    const std::vector<Item> children = CTreeCtrl2::GetChildItems(parent);
    // Index 0 holds the newest child, since each addition is inserted there: e.g. 12 children lose
    // indices 10 and 11, and with the new one the node holds 11.
    for (std::size_t i = kOlderItemsKept; i < children.size(); ++i)
        RemoveItem(children[i], true);

    auto record = std::make_shared<CWatchedClient>();
    Item item = new QTreeWidgetItem();
    parent->insertChild(0, item);
    CTreeCtrl2::SetItemText(item, text);
    // An item below a group takes its top-level node's image; one placed directly under a
    // top-level node takes the connection image.
    m_Tree->SetItemImage(grandParent ? GetTopLevelImage(grandParent) : kConnectionImage, item);
    record->m_Item = item;
    record->m_Text = text;
    record->m_Client = client;
    record->m_LogFilePath = GetConnectionLogPath(text);

    auto writer = std::make_shared<CLogEntryWriter>();
    writer->OpenFile(record->m_LogFilePath);
    // The callback holds the record by shared pointer, so it stays valid after RemoveItem drops it
    // from the list; its cleared m_Item then makes OnLogEntry ignore the entry.
    writer->SetCallback([this, record](const plib::CLogEntry& entry) { OnLogEntry(record, entry); });
    // Only a weak reference: the client's logger is what holds the writer, so the window keeps
    // neither it nor its file alive.
    record->m_Writer = writer;
    m_WatchedClients.push_back(record);
    if (live) {
        if (plib::CLogger* logger = live->GetLogger())
            logger->SetWriter(writer);
    }

    const bool onlyChild = parent->childCount() == 1;
    // A parent expands when this is its first child or when it is not the first node at its level:
    // under Browsers, the first top-level node, only the first item expands it.
    const bool hasPreviousSibling = grandParent ? grandParent->indexOfChild(parent) > 0
                                                : m_Tree->indexOfTopLevelItem(parent) > 0;
    if (onlyChild || hasPreviousSibling) {
        if (grandParent)
            grandParent->setExpanded(true);
        parent->setExpanded(true);
    }
    return item;
}

void CLogDialog::PostWatchClient(Item topLevel, const plib::TString& groupText, const plib::TString& itemText,
                                 std::weak_ptr<Ftp::IClient> client)
{
    if (!IsOwnerThread()) {
        PostCall(&CLogDialog::PostWatchClient, topLevel, groupText, itemText, client);
        return;
    }
    Item group = WatchClient(topLevel, groupText, std::weak_ptr<Ftp::IClient>());
    if (group)
        WatchClient(group, itemText, client);
}

void CLogDialog::PostRewatchClient(std::weak_ptr<Ftp::IClient> client)
{
    if (!IsOwnerThread()) {
        PostCall(&CLogDialog::RewatchClient, client);
        return;
    }
    RewatchClient(std::move(client));
}

void CLogDialog::RewatchClient(std::weak_ptr<Ftp::IClient> client)
{
    std::shared_ptr<Ftp::IClient> live = client.lock();
    if (!live)
        return;
    for (const WatchedClientPtr& record : m_WatchedClients) {
        if (record->m_Client.lock() != live)
            continue;
        std::shared_ptr<CLogEntryWriter> writer = record->m_Writer.lock();
        plib::CLogger* logger = live->GetLogger();
        if (writer && logger && logger->GetWriter() != writer)
            logger->SetWriter(writer);
        return;
    }
}

void CLogDialog::OnLogEntry(const WatchedClientPtr& record, const plib::CLogEntry& entry)
{
    const Item item = record->m_Item.load();
    // Entries of a connection that is not shown are dropped before formatting; the writer still
    // puts them in the file.
    if (!item || item != m_ShownItem.load())
        return;
    plib::CLogEntry shortEntry = entry;
    shortEntry.ShortForm = true;
    CPendingEntry pending{record, plib::FormatLogEntry(shortEntry), false};
    pending.Error = entry.Level > plib::LogLogic || pending.Text.Find(kErrorMark) >= 0;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        m_Pending.push_back(std::move(pending));
        // At most one flush is posted at a time: m_FlushPosted stays set until a flush leaves the
        // queue empty, so a burst from a logger thread posts once and later batches chain from
        // that flush.
        if (!m_FlushPosted && !IsOwnerThread()) {
            m_FlushPosted = true;
            post = true;
        }
    }
    if (IsOwnerThread())
        FlushPendingEntries(false);
    else if (post)
        PostCall(&CLogDialog::FlushPendingEntries, true);
}

void CLogDialog::FlushPendingEntries(bool bounded)
{
    // On the GUI thread itself every queued entry goes at once (an entry logged here must not
    // overtake those queued before it). A posted batch takes a bounded number and leaves the rest
    // to the next turn of the event loop (not to the invoker, which would run it in this turn), so
    // a burst never holds the event loop for long.
    const std::size_t limit = bounded ? kEntriesPerTurn : static_cast<std::size_t>(-1);
    // With 600 queued entries a posted flush appends 250 and re-posts, the next appends 250 and
    // re-posts, and the third appends the last 100.
    std::vector<CPendingEntry> batch;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        while (!m_Pending.empty() && batch.size() < limit) {
            batch.push_back(std::move(m_Pending.front()));
            m_Pending.pop_front();
        }
        more = !m_Pending.empty();
        // The flag stays set while entries remain, because the re-post below takes them;
        // OnLogEntry posts no second flush meanwhile.
        m_FlushPosted = more;
    }
    if (more)
        PostToGui(QPointer<CLogDialog>(this), [](CLogDialog& dialog) { dialog.FlushPendingEntries(true); });
    std::vector<std::pair<plib::TString, bool>> shown;
    shown.reserve(batch.size());
    // Read after the queue is taken, so entries of a connection deselected or removed since they
    // were queued are dropped.
    const Item current = m_ShownItem.load();
    for (CPendingEntry& entry : batch) {
        const Item item = entry.Record->m_Item.load();
        if (item && item == current)
            shown.emplace_back(std::move(entry.Text), entry.Error);
    }
    if (!shown.empty())
        AppendEntries(shown);
}

CLogDialog::WatchedClientPtr CLogDialog::FindWatchedClient(Item item) const
{
    if (!item)
        item = m_Tree->currentItem();
    if (!item)
        return {};
    for (const WatchedClientPtr& record : m_WatchedClients)
        if (record->m_Item.load() == item)
            return record;
    return {};
}

void CLogDialog::RemoveItem(Item item, bool deleteItem)
{
    if (!item || !ContainsItem(item))
        return;
    CRedrawLock redraw(m_Tree);
    const bool wasSelected = item == m_Tree->currentItem();
    WatchedClientPtr record = FindWatchedClient(item);
    std::shared_ptr<CLogEntryWriter> writer = record ? record->m_Writer.lock() : nullptr;
    // The file is emptied before any deletion; without a record nothing on disk changes.
    if (writer)
        writer->ClearFile();
    if (deleteItem && record) {
        if (writer && writer->GetFileWriter())
            writer->CloseAndDeleteFile();
        // Cleared before the delete, so OnLogEntry on a logger thread and any queued batch compare
        // against null instead of the freed item.
        record->m_Item = nullptr;
        if (m_ShownItem.load() == item)
            m_ShownItem = nullptr;
        Item parent = item->parent();
        delete item;
        // A group node goes with its last item; a top-level node has no parent and is never
        // deleted here.
        if (parent && parent->parent() && parent->childCount() == 0)
            delete parent;
    }
    // The record leaves the list, but the writer's callback still holds it, so it lives until the
    // writer lets the callback go.
    if (record)
        m_WatchedClients.remove(record);
    // Clearing the current item and showing null leaves nothing selected and the view empty rather
    // than on another item.
    if (wasSelected) {
        m_Tree->setCurrentItem(nullptr);
        m_Tree->clearSelection();
        ShowClientLog(nullptr);
    }
}

// ---- The view ---------------------------------------------------------------------------------

void CLogDialog::AppendEntry(const plib::TString& text, bool error)
{
    AppendEntries({{text, error}});
}

void CLogDialog::AppendEntries(const std::vector<std::pair<plib::TString, bool>>& entries)
{
    QTextCursor cursor(m_LogTextEdit->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const auto& [text, error] : entries)
        cursor.insertText(ToViewText(text), EntryFormat(text, error));
    cursor.endEditBlock();
    // The caret at the end, nothing selected; the view follows it. Qt repaints once per turn.
    m_LogTextEdit->setTextCursor(cursor);
    m_LogTextEdit->ensureCursorVisible();
}

void CLogDialog::ShowClientLog(Item item)
{
    m_LogTextEdit->clear();
    // Set before the queue is cleared, so an entry of the old item queued in between is dropped at
    // flush by the item check.
    m_ShownItem = item;
    {
        // Entries queued for the previous connection are not shown.
        std::lock_guard<std::mutex> lock(m_PendingLock);
        m_Pending.clear();
    }
    if (!item)
        return;
    WatchedClientPtr record = FindWatchedClient(item);
    if (!record)
        return;
    // Every line of the short form begins with the year, so a line break followed by "20" starts
    // an entry; an entry may hold more lines. Only the end of the file is read, more of it only
    // when it holds fewer entries than are shown; the entry that the cut may have split goes.
    std::vector<plib::TString> pieces;
    // The read grows fourfold, 256 KiB, then 1 MiB, 4 MiB and so on, until it covers the whole
    // file or yields more pieces than are shown.
    for (std::size_t tail = kFileTailBytes;; tail *= 4) {
        bool whole = true;
        const plib::TString text = plib::ReadTextFileTail(record->m_LogFilePath, tail, whole);
        if (text.IsEmpty() && whole)
            return;
        pieces.clear();
        std::size_t start = 0;
        // E.g. "20x a\r\n20y b" splits into "20x a" and "y b": every piece after the first loses
        // its leading "20" to the separator.
        for (int found = text.Find(kEntryCut); found >= 0; found = text.Find(kEntryCut, start)) {
            pieces.push_back(text.Substr(start, static_cast<std::size_t>(found) - start));
            start = static_cast<std::size_t>(found) + static_cast<std::size_t>(kEntryCut.Length());
        }
        pieces.push_back(text.Substr(start));
        if (whole)
            break;
        // A partial read may begin inside an entry, so its first piece goes.
        pieces.erase(pieces.begin());
        // A placeholder for the entries before the cut: below, every piece after it gets its "20"
        // back, and it is never among the pieces shown.
        pieces.insert(pieces.begin(), plib::TString());
        // With more than 500 pieces the placeholder is never shown, so this read is long enough.
        if (pieces.size() > static_cast<std::size_t>(kShownFileEntries))
            break;
    }

    // E.g. 503 pieces give first 3, so pieces 3 to 502 are shown; a whole file of 40 pieces is
    // shown from piece 0.
    const std::size_t first = pieces.size() > static_cast<std::size_t>(kShownFileEntries)
                                  ? pieces.size() - kShownFileEntries : 0;
    std::vector<std::pair<plib::TString, bool>> shown;
    shown.reserve(pieces.size() - first);
    for (std::size_t i = first; i < pieces.size(); ++i) {
        plib::TString piece = pieces[i];
        // Piece 0 of a whole file is the start of the file and kept its text; every later piece
        // gets its "20" back.
        if (i > 0)
            piece = plib::TString(L"20") + piece;
        // The break goes before each shown entry but the first, so the view does not open with an
        // empty line.
        if (i > first)
            piece = plib::TString(L"\r\n") + piece;
        // The entry's level is not known here, so only the "ERROR:" mark makes a file entry an
        // error.
        const bool error = piece.Find(kErrorMark) >= 0;
        shown.emplace_back(std::move(piece), error);
    }
    AppendEntries(shown);
}

// ---- Menus and commands -----------------------------------------------------------------------

QMenu* CLogDialog::CreateMenu()
{
    auto* menu = new QMenu(this);
    auto add = [this, menu](UINT command, const wchar_t* text, void (CLogDialog::*handler)()) {
        QAction* action = menu->addAction(ToQString(Tr(text)));
        // The command id stored with each action lets FindCommand find it when the tree's menu
        // drops commands.
        action->setData(static_cast<uint>(command));
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    };
    add(kCopySelected, L"Copy Selected", &CLogDialog::OnCopySelected);
    add(kCopyAll, L"Copy All", &CLogDialog::OnCopyAll);
    add(kSaveAs, L"Save As...", &CLogDialog::OnSaveAs);
    menu->addSeparator();
    add(kClear, L"Clear", &CLogDialog::OnClear);
    add(kRemove, L"Remove", &CLogDialog::OnRemove);
    add(kRemoveAll, L"Remove All", &CLogDialog::OnRemoveAll);
    return menu;
}

QAction* CLogDialog::FindCommand(const QMenu* menu, UINT command)
{
    if (!menu)
        return nullptr;
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->data().toUInt() == command)
            return action;
    return nullptr;
}

QMenu* CLogDialog::CreateTextMenu()
{
    return CreateMenu();
}

QMenu* CLogDialog::CreateTreeMenu()
{
    QMenu* menu = CreateMenu();
    auto drop = [menu](UINT command) {
        if (QAction* action = FindCommand(menu, command)) {
            menu->removeAction(action);
            delete action;
        }
    };
    Item selected = m_Tree->currentItem();
    // What remains: for a watched item Copy All, Save As and Remove; for a group node Remove; for
    // a top-level node Remove All, with Remove too when it has children; with nothing selected
    // Remove All only.
    if (!FindWatchedClient(selected)) {
        for (UINT command : {kCopySelected, kCopyAll, kSaveAs, kClear})
            drop(command);
        if (!selected)
            drop(kRemove);
    }
    drop(kCopySelected);
    drop(kClear);
    if (selected) {
        if (selected->parent())
            drop(kRemoveAll);
        else if (selected->childCount() == 0)
            drop(kRemove);
    }
    return menu;
}

void CLogDialog::OnTreeContextMenu(Item item, const QPoint& screenPoint)
{
    if (!item)
        m_Tree->setCurrentItem(nullptr);
    QMenu* menu = CreateTreeMenu();
    const auto actions = menu->actions();
    if (std::any_of(actions.begin(), actions.end(), [](QAction* a) { return !a->isSeparator(); }))
        menu->exec(screenPoint);
    delete menu;
}

void CLogDialog::OnCopySelected()
{
    m_LogTextEdit->copy();
}

void CLogDialog::OnCopyAll()
{
    m_LogTextEdit->selectAll();
    m_LogTextEdit->copy();
}

void CLogDialog::OnSaveAs()
{
    const std::vector<plib::TString> chosen = ShowFileDialog(
        Tr(L"Text Files (*.txt)|*.txt|All files (*.*)|*.*||"),
        OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, this);
    if (chosen.empty())
        return;
    // The file gets the line ends of the log files.
    plib::TString text = FromQString(m_LogTextEdit->toPlainText());
    text.ReplaceAll(L"\n", L"\r\n");
    if (plib::WriteUnicodeTextFile(chosen.front(), text.c_str()))
        return;
    AfxMessageBox(Tr(L"Could not save the file:") + plib::TString(L"\r\n") + plib::GetErrorText(),
                  MB_ICONERROR);
}

void CLogDialog::OnClear()
{
    m_LogTextEdit->clear();
}

void CLogDialog::RemoveSubtrees(const std::vector<Item>& roots, bool withRoots)
{
    // Collected in full before any removal, since a removal may delete items the walk would
    // otherwise reach.
    std::vector<Item> items;
    for (Item root : roots) {
        CTreeCtrl2::GetSubtreeItems(root, items);
        // Remove All passes false, so the three top-level nodes stay and only what lies below them
        // goes.
        if (withRoots)
            items.push_back(root);
    }
    // A group node goes with its last item, so later entries of the list may be gone already:
    // RemoveItem skips what is no longer in the tree.
    for (Item item : items)
        RemoveItem(item, true);
}

void CLogDialog::OnRemove()
{
    // On a top-level node this empties the node but keeps it: it has no record, and only group
    // nodes go with their last item.
    if (Item selected = m_Tree->currentItem())
        RemoveSubtrees({selected}, true);
}

void CLogDialog::OnRemoveAll()
{
    RemoveSubtrees({m_Browsers, m_Downloads, m_Uploads}, false);
}

void CLogDialog::OnTimer(int /*timerId*/)
{
    // Releasing the previous clean-up waits for it when it still runs.
    m_CleanThread = std::make_shared<CleanOldLogFilesThread>();
}
