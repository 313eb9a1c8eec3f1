// The server manager over a server list file of its own: the tree's order and folders, label
// editing, dragging, removal, bookmarks, the entry points for other windows and failed writes. The
// properties and bookmark dialogs and every question are answered by the test answer provider.
#include "servers/server_manager_dialog.h"

#include "server_test_support.h"

#include "uikit/qt_string.h"
#include "transfer/server_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Item = CServerManagerDialog::Item;

// Built at namespace scope, so it outlives every test of this file.
servertest::CClientHome g_Home;

// Every server shares the address, port 21 and user alice, and has no password; only the name and
// folder differ.
CRegisteredFtpServer Server(const std::wstring& name, const std::wstring& path = L"")
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = L"127.0.0.1:21";
    server.UserName = L"alice";
    server.LocalPathToServer = path;
    return server;
}

// Arguments come as name, remote, local, but the braces pass them as name, local, remote. That is
// the member order of CServerBookmark, as the info-tip test's local and remote paths bear out.
CServerBookmark Bookmark(const std::wstring& name, const std::wstring& remote, const std::wstring& local = L"")
{
    return {name, local, remote};
}

// The saved servers as "name@path" in file order.
std::vector<std::wstring> FileServers()
{
    // Reads the saved file rather than the dialog, so checks see what was written. A root server
    // shows as "a@", one in Work as "b@Work/".
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    std::vector<std::wstring> names;
    for (const CRegisteredFtpServer& server : servers)
        names.push_back(server.Name.ToStdWString() + L"@" + server.LocalPathToServer.ToStdWString());
    return names;
}

CRegisteredFtpServer FileServer(const std::wstring& name)
{
    CRegisteredFtpServer server;
    // A missing server fails the check with its name and yields a default-constructed record.
    EXPECT_TRUE(FindRegisteredServer(name, server)) << plib::TString(name).ToUtf8();
    return server;
}

// The tree as text: folders end with "/", bookmarks start with "*", children follow in brackets.
std::wstring Shape(Item item)
{
    // For a root holding folder Work, with server s and its bookmark pub inside, the result is
    // "Servers/[Work/[s[*pub]]]".
    const ULONGLONG kind = CTreeCtrl2::GetItemData(item);
    std::wstring text = (kind == CServerManagerDialog::kBookmarkItem ? L"*" : L"") +
                        CTreeCtrl2::GetItemText(item).ToStdWString() +
                        (kind == CServerManagerDialog::kFolderItem ? L"/" : L"");
    const std::vector<Item> children = CTreeCtrl2::GetChildItems(item);
    if (children.empty())
        return text;
    text += L"[";
    for (std::size_t i = 0; i < children.size(); ++i)
        text += (i ? L" " : L"") + Shape(children[i]);
    return text + L"]";
}

// Fixture for the dialog tests. Each test starts without a saved list, and Open records every
// change and connection the dialog reports.
class ServerManager : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        servertest::EnsureGui();
    }

    // Deleting the list file makes each test start without saved servers; Open writes the list it
    // needs.
    void SetUp() override { ::unlink(GetServerListPath().ToUtf8().c_str()); }

    void TearDown() override
    {
        // The write filter is cleared before the dialog is destroyed, so no write made while it
        // closes is refused.
        SetServerListWriteFilter({});
        m_Manager.reset();
        kittest::Settle();
    }

    // Writes the list and opens a manager on it.
    CServerManagerDialog& Open(const std::vector<CRegisteredFtpServer>& servers)
    {
        // Writing first means the dialog reads exactly these servers when it is constructed.
        EXPECT_TRUE(SaveRegisteredServers(servers));
        m_Manager = std::make_unique<CServerManagerDialog>(nullptr);
        m_Manager->resize(400, 600);
        // Open never clears m_Changed, so a test that opens several dialogs collects the reports
        // of all of them.
        m_Manager->OnServerChanged = [this](const CRegisteredFtpServer& server) {
            m_Changed.push_back(server.Name.ToStdWString());
        };
        // Stores whole copies, so later changes inside the dialog do not alter what a test checks.
        m_Manager->OnConnectToServer = [this](const CRegisteredFtpServer& server) { m_Connected.push_back(server); };
        kittest::Settle();
        return *m_Manager;
    }

    CTreeCtrl2& Tree() const { return *m_Manager->UI.Tree; }
    Item Root() const { return m_Manager->GetRootItem(); }
    std::wstring TreeShape() const { return Shape(Root()); }

    // The item reached from the root by labels.
    Item Find(std::initializer_list<const wchar_t*> labels) const
    {
        Item item = Root();
        for (const wchar_t* label : labels) {
            Item next = nullptr;
            for (Item child : CTreeCtrl2::GetChildItems(item))
                if (CTreeCtrl2::GetItemText(child) == plib::TString(label))
                    next = child;
            if (!next)
                return nullptr;
            item = next;
        }
        return item;
    }

    Item Select(std::initializer_list<const wchar_t*> labels)
    {
        Item item = Find(labels);
        Tree().setCurrentItem(item);
        return item;
    }

    // Edits the item's label as a user does: F2's editor, the text, Enter.
    void EditLabel(Item item, const QString& text)
    {
        Tree().setCurrentItem(item);
        // An ASSERT here ends only this helper, not the test that called it.
        ASSERT_TRUE(Tree().EditLabel(item));
        auto* editor = Tree().viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        // Enter commits the edit; Settle then lets the resulting save and tree update run.
        QTest::keyClick(editor, Qt::Key_Return);
        kittest::Settle();
    }

    // Drags `item` onto `target` with the mouse.
    void Drag(Item item, Item target)
    {
        // Expanding everything gives both items an on-screen rectangle; their centres are where
        // the mouse is pressed and released.
        Tree().expandAll();
        QWidget* viewport = Tree().viewport();
        const QPoint from = Tree().visualItemRect(item).center();
        const QPoint to = Tree().visualItemRect(target).center();
        auto send = [&](QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(viewport, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        // After the press, the mouse moves halfway to the target, then onto it, and is released
        // with no button held.
        send(QEvent::MouseMove, from + QPoint(0, (to.y() - from.y()) / 2), Qt::LeftButton);
        send(QEvent::MouseMove, to, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
        kittest::Settle();
    }

    std::unique_ptr<CServerManagerDialog> m_Manager;
    std::vector<std::wstring> m_Changed;
    std::vector<CRegisteredFtpServer> m_Connected;
};

// ---- Order and folders ----------------------------------------------------------------------------

TEST(ServerTreeOrder, DeeperFoldersFirstThenServersByNameWithoutCase)
{
    // Declared with TEST rather than TEST_F: the order function is static and needs no dialog.
    struct Case {
        const wchar_t* pathA;
        const wchar_t* nameA;
        const wchar_t* pathB;
        const wchar_t* nameB;
        bool aFirst;
    } cases[] = {
        {L"", L"alpha", L"", L"Beta", true},             // one folder: names without regard to case
        {L"", L"Beta", L"", L"alpha", false},
        {L"Work/Old/", L"z", L"Work/", L"a", true},       // a sub-folder's servers before the folder's own
        {L"Work/", L"a", L"Work/Old/", L"z", false},
        {L"Work/", L"z", L"", L"a", true},                // folders before the root's servers
        {L"A/", L"z", L"B/", L"a", true},                 // sibling folders by their paths
        {L"B/", L"a", L"a/", L"z", true},                 // ... by character codes: "B" < "a"
        {L"/Work", L"z", L"Work/", L"a", true},           // '/' comes before the letters
        {L"Work", L"a", L"Work/", L"z", false},           // the shorter path is not the deeper one
        {L"Work/", L"a", L"Work/", L"a", false},          // equal: neither first
    };
    for (const Case& c : cases) {
        CRegisteredFtpServer a = Server(c.nameA, c.pathA);
        CRegisteredFtpServer b = Server(c.nameB, c.pathB);
        // True means a sorts before b. The last case shows that equal records give false.
        EXPECT_EQ(CServerManagerDialog::ServerTreeOrderLess(a, b), c.aFirst)
            << plib::TString(c.pathA).ToUtf8() << plib::TString(c.nameA).ToUtf8() << " vs "
            << plib::TString(c.pathB).ToUtf8() << plib::TString(c.nameB).ToUtf8();
    }
}

TEST_F(ServerManager, AnEmptyListShowsTheRootOnly)
{
    Open({});
    // Only the root, labelled "Servers" and shown as a folder.
    EXPECT_EQ(TreeShape(), L"Servers/");
    EXPECT_TRUE(m_Manager->m_ServersInTree.empty());
}

TEST_F(ServerManager, FoldersAndServersComeInTheTreeOrderAndOddPathFormsJoinTheirFolder)
{
    Open({Server(L"a"), Server(L"b", L"Work/"), Server(L"c", L"Work/Old/"), Server(L"d", L"/Work"),
          Server(L"e", L"Work"), Server(L"Beta"), Server(L"alpha")});
    // "/Work" sorts first and so opens the folder Work with its server before Old is made.
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[d Old/[c] b e] a alpha Beta]");
    // Each of the seven servers has an entry whose tree item carries its name, so entries and
    // items stay paired.
    EXPECT_EQ(m_Manager->m_ServersInTree.size(), 7u);
    for (const auto& entry : m_Manager->m_ServersInTree)
        EXPECT_EQ(CTreeCtrl2::GetItemText(entry.TreeItem), entry.Server.Name);
}

// A list too long to read on the window's thread is read on a worker: the manager shows the root
// at once and the tree, in the same shape as a list read at once, once the read is shown; a return
// to the window with the list as shown leaves the tree as it is, and one after another window
// changed the list shows the list as saved. The list: the servers of the test above, each with
// a long description, and enough others in a folder of their own to pass the size.
TEST_F(ServerManager, ALongListIsReadOffTheWindowsThreadAndShownAsAShortOneIs)
{
    std::vector<CRegisteredFtpServer> servers = {Server(L"a"), Server(L"b", L"Work/"), Server(L"c", L"Work/Old/"),
                                                 Server(L"d", L"/Work"), Server(L"e", L"Work"), Server(L"Beta"),
                                                 Server(L"alpha")};
    servers[0].BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    // Each of these servers carries 200 description characters. Since (k / 200 + 1) * 200 exceeds
    // k for any k, the descriptions alone push the file past kReadOnWorkerBytes, as the next check
    // confirms.
    const std::size_t many = CServerManagerDialog::kReadOnWorkerBytes / 200 + 1;
    for (std::size_t i = 0; i < many; ++i) {
        // Names x0, x1 and so on keep these servers distinct, all in "Many/".
        CRegisteredFtpServer server = Server(L"x" + std::to_wstring(i), L"Many/");
        server.Description = std::wstring(200, L'd');
        servers.push_back(server);
    }
    Open(servers);
    ASSERT_GT(std::filesystem::file_size(GetServerListPath().ToUtf8()), CServerManagerDialog::kReadOnWorkerBytes);
    // Polls for up to 60000 ms until the worker's read has been shown.
    ASSERT_TRUE(kittest::WaitUntil([&] { return !m_Manager->IsReadingList(); }, 60000));
    const std::wstring shape = TreeShape();
    // Everything before the folder Many matches the tree the short list gives in the test above.
    EXPECT_EQ(shape.substr(0, shape.find(L"Many/")), L"Servers/[Work/[d Old/[c] b e] ");
    // After Many, the root's servers follow as in the short list, with a's bookmark shown beneath
    // it.
    EXPECT_NE(shape.find(L"] a[*pub] alpha Beta]"), std::wstring::npos) << plib::TString(shape.substr(shape.size() - 40)).ToUtf8();
    EXPECT_EQ(m_Manager->m_ServersInTree.size(), servers.size());
    // A server with bookmarks is shown expanded once the read is in.
    EXPECT_TRUE(Find({L"a"})->isExpanded());
    for (const auto& entry : m_Manager->m_ServersInTree)
        ASSERT_EQ(CTreeCtrl2::GetItemText(entry.TreeItem), entry.Server.Name);

    // The return with the list as shown: nothing changes.
    Item shownA = Find({L"a"});
    // With the file as shown, the same item object is still in the tree afterwards, so the tree
    // was not rebuilt.
    EXPECT_FALSE(m_Manager->ShowListAsSaved());
    ASSERT_TRUE(kittest::WaitUntil([&] { return !m_Manager->IsReadingList(); }, 60000));
    EXPECT_EQ(Find({L"a"}), shownA);

    // Another window removes a and renames Beta (written as another process would: without keys).
    servers.erase(servers.begin());
    // After a is erased, b, c, d, e and Beta sit at indexes 0 to 4, so index 4 is Beta.
    servers[4].Name = L"Gamma";
    // Written straight to the list's path while this dialog still shows the old tree.
    ASSERT_TRUE(SaveServerList(GetServerListPath(), servers));
    // This time the file differs from what is shown, and after the read the tree follows the file:
    // a is gone and Beta is now Gamma.
    EXPECT_FALSE(m_Manager->ShowListAsSaved());
    ASSERT_TRUE(kittest::WaitUntil([&] { return !m_Manager->IsReadingList(); }, 60000));
    const std::wstring changed = TreeShape();
    EXPECT_NE(changed.find(L"] alpha Gamma]"), std::wstring::npos) << plib::TString(changed.substr(changed.size() - 40)).ToUtf8();
    EXPECT_EQ(m_Manager->m_ServersInTree.size(), servers.size());
    EXPECT_EQ(Find({L"a"}), nullptr);
}

TEST_F(ServerManager, ALaterServerGoesBelowTheFirstItemOfItsFolderNameWhateverItsKind)
{
    // "/" is the root, and sorts before "Work/": the server Work is in the tree first.
    CRegisteredFtpServer server = Server(L"Work", L"/");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server, Server(L"x", L"Work/")});
    // x, saved in "Work/", is placed under the server item Work beside its bookmark, because that
    // item came first under the name.
    EXPECT_EQ(TreeShape(), L"Servers/[Work[*pub x]]");
}

TEST_F(ServerManager, FolderPathsOfItemsAndTheirServers)
{
    CRegisteredFtpServer server = Server(L"s", L"Work/Old/");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server});
    struct Case {
        std::initializer_list<const wchar_t*> select;
        const wchar_t* path;
        const wchar_t* server;
    } cases[] = {
        {{}, L"", nullptr},
        {{L"Work"}, L"Work/", nullptr},
        {{L"Work", L"Old"}, L"Work/Old/", nullptr},
        {{L"Work", L"Old", L"s"}, L"Work/Old/", L"s"},
        {{L"Work", L"Old", L"s", L"pub"}, L"Work/Old/", L"s"},
    };
    for (const Case& c : cases) {
        Select(c.select);
        plib::TString path;
        m_Manager->GetItemFolderPath(path);
        EXPECT_EQ(path.ToStdWString(), c.path);
        CRegisteredFtpServer* record = nullptr;
        // Given no item, it works on the current selection. A server or its bookmark yields the
        // server's item and record; a folder or the root yields none.
        Item item = m_Manager->GetServerByItem(nullptr, &record);
        EXPECT_EQ(item != nullptr, c.server != nullptr);
        if (c.server && record) {
            EXPECT_EQ(record->Name.ToStdWString(), c.server);
        }
    }
    // With no current item, the root is returned and the path is emptied, overwriting the "x" put
    // there.
    Tree().setCurrentItem(nullptr);
    plib::TString path = L"x";
    EXPECT_EQ(m_Manager->GetItemFolderPath(path), Root());
    EXPECT_TRUE(path.IsEmpty());
}

// ---- Label editing --------------------------------------------------------------------------------

TEST_F(ServerManager, RenamingAFolderToANestedPathRewritesEveryPathBelowIt)
{
    Open({Server(L"a"), Server(L"b", L"Work/"), Server(L"c", L"Work/Old/"), Server(L"d", L"/Work"),
          Server(L"e", L"Work"), Server(L"w", L"Workshop/")});
    // "Work/", "/Work" and "Work" all become "B/C/", and "Work/Old/" becomes "B/C/Old/".
    // "Workshop/" only shares the prefix and stays as it is.
    EditLabel(Find({L"Work"}), QStringLiteral("B/C"));
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"a@", L"b@B/C/", L"c@B/C/Old/", L"d@B/C/", L"e@B/C/",
                                                        L"w@Workshop/"}));
    EXPECT_EQ(TreeShape(), L"Servers/[B/[C/[Old/[c] b d e]] Workshop/[w] a]");
}

// Two windows on one list: after this window showed the folder Work, the other one added servers to
// it and below it. Renaming Work, or dragging it into another folder, moves the folder as it is
// saved: the other window's servers move with it (the folder was split, the other window's servers
// left behind under the old name). The tree then shows the file.
TEST_F(ServerManager, AFolderMovesAsSavedWithTheServersAnotherWindowAddedToIt)
{
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::wstring> file;
        const wchar_t* tree;
    } cases[] = {
        {"renamed", [this] { EditLabel(Find({L"Work"}), QStringLiteral("Home")); },
         {L"a@Home/", L"h@Hub/", L"w@Workshop/", L"new@Home/", L"deep@Home/Sub/"},
         L"Servers/[Home/[Sub/[deep] a new] Hub/[h] Workshop/[w]]"},
        {"dragged into another folder", [this] { Drag(Find({L"Work"}), Find({L"Hub"})); },
         {L"a@Hub/Work/", L"h@Hub/", L"w@Workshop/", L"new@Hub/Work/", L"deep@Hub/Work/Sub/"},
         L"Servers/[Hub/[Work/[Sub/[deep] a new] h] Workshop/[w]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open({Server(L"a", L"Work/"), Server(L"h", L"Hub/"), Server(L"w", L"Workshop/")});
        // The other window's additions, written to the file after this window read it.
        ASSERT_TRUE(AddRegisteredServer(Server(L"new", L"/Work")));
        // Both are written straight to the file after the dialog read it, so its tree does not
        // show them yet; "/Work" is one of the odd forms of the same folder.
        ASSERT_TRUE(AddRegisteredServer(Server(L"deep", L"Work/Sub/")));
        // Each moved path keeps what followed the folder: "Work/Sub/" becomes "Home/Sub/" on the
        // rename and "Hub/Work/Sub/" on the drag.
        c.act();
        kittest::Settle();
        EXPECT_EQ(FileServers(), c.file);
        EXPECT_EQ(TreeShape(), c.tree);
    }
}

TEST_F(ServerManager, AFolderLabelIsAPathRelativeToItsParent)
{
    struct Case {
        const wchar_t* label;
        std::vector<std::wstring> file;
        const wchar_t* tree;
    } cases[] = {
        {L"../x", {L"c@x/", L"b@Work/"}, L"Servers/[Work/[b] x/[c]]"},
        {L"New", {L"c@Work/New/", L"b@Work/"}, L"Servers/[Work/[New/[c] b]]"},
        {L"../../../..", {L"c@", L"b@Work/"}, L"Servers/[Work/[b] c]"},
    };
    for (const Case& c : cases) {
        Open({Server(L"c", L"Work/Old/"), Server(L"b", L"Work/")});
        // The label is read relative to Old's parent, Work/. "../x" goes up from Work to the root,
        // giving "x/"; "New" stays under Work; going up past the root stops at the root.
        EditLabel(Find({L"Work", L"Old"}), QString::fromWCharArray(c.label));
        EXPECT_EQ(FileServers(), c.file) << plib::TString(c.label).ToUtf8();
        EXPECT_EQ(TreeShape(), c.tree) << plib::TString(c.label).ToUtf8();
    }
}

TEST_F(ServerManager, ServerAndBookmarkLabelsRenameInTheFile)
{
    CRegisteredFtpServer one = Server(L"one");
    one.BookmarkFolders = {Bookmark(L"pub", L"/pub/"), Bookmark(L"docs", L"/docs/")};
    Open({one, Server(L"two")});

    EditLabel(Find({L"one"}), QStringLiteral("uno"));
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"uno@", L"two@"}));
    // The dialog's own entry for the server takes the new name too.
    EXPECT_EQ(m_Manager->m_ServersInTree.front().Server.Name.ToStdWString(), L"uno");

    // A taken name and an empty one are refused: the label goes back, the file stays.
    for (const QString& text : {QStringLiteral("two"), QStringLiteral("  ")}) {
        // A name another server already has, and a name of only spaces, are both refused.
        EditLabel(Find({L"uno"}), text);
        EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"uno@", L"two@"}));
        EXPECT_EQ(TreeShape(), L"Servers/[uno[*pub *docs] two]");
    }

    EditLabel(Find({L"uno", L"docs"}), QStringLiteral("manuals"));
    const CRegisteredFtpServer saved = FileServer(L"uno");
    // The bookmark keeps its remote path and its position; only its name changes.
    ASSERT_EQ(saved.BookmarkFolders.size(), 2u);
    EXPECT_EQ(saved.BookmarkFolders[1].Name.ToStdWString(), L"manuals");
    EXPECT_EQ(saved.BookmarkFolders[1].RemotePath.ToStdWString(), L"/docs/");
    // The rename is reported (the panes of the server take its new name), then the bookmark's.
    EXPECT_EQ(m_Changed, (std::vector<std::wstring>{L"uno", L"uno"}));
    EXPECT_EQ(TreeShape(), L"Servers/[uno[*pub *manuals] two]");
}

TEST_F(ServerManager, TheRootIsNeitherRenamedNorDragged)
{
    Open({Server(L"a", L"Work/")});
    // Neither the dialog's handler nor the tree allows the root to be edited or dragged. A null
    // item cannot be dragged, while a folder and a server can.
    EXPECT_FALSE(m_Manager->OnItemLabelBeginEdit(Root()));
    EXPECT_FALSE(Tree().EditLabel(Root()));
    EXPECT_FALSE(m_Manager->OnItemBeginDrag(Root()));
    EXPECT_FALSE(m_Manager->OnItemBeginDrag(nullptr));
    EXPECT_TRUE(m_Manager->OnItemBeginDrag(Find({L"Work"})));
    EXPECT_TRUE(m_Manager->OnItemBeginDrag(Find({L"Work", L"a"})));
}

// ---- Dragging -------------------------------------------------------------------------------------

TEST_F(ServerManager, DraggingAServerOntoAFolderMovesItThere)
{
    CRegisteredFtpServer server = Server(L"s");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server, Server(L"t", L"Work/Old/")});
    // Dropping a server on a folder rewrites its folder in the file, and its bookmark moves with
    // it.
    Drag(Find({L"s"}), Find({L"Work", L"Old"}));
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"s@Work/Old/", L"t@Work/Old/"}));
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[Old/[t s[*pub]]]]");
    // The entry follows its item: the moved server still connects, its bookmark still opens.
    Select({L"Work", L"Old", L"s", L"pub"});
    // Connecting through the moved server's bookmark gives the bookmark's remote path, so the
    // dialog's entry still belongs to the moved item.
    m_Manager->OnServerConnect();
    ASSERT_EQ(m_Connected.size(), 1u);
    EXPECT_EQ(m_Connected[0].Name.ToStdWString(), L"s");
    EXPECT_EQ(m_Connected[0].DefaultRemotePath.ToStdWString(), L"/pub/");
}

TEST_F(ServerManager, DraggingAFolderMovesItsServersBelowTheTarget)
{
    Open({Server(L"a", L"Work/Old/"), Server(L"b", L"Work/Old/Deep/"), Server(L"c", L"Home/")});
    // Old, and Deep below it, move under Home. Work is left empty and no longer appears in the
    // rebuilt tree.
    Drag(Find({L"Work", L"Old"}), Find({L"Home"}));
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"a@Home/Old/", L"b@Home/Old/Deep/", L"c@Home/"}));
    EXPECT_EQ(TreeShape(), L"Servers/[Home/[Old/[Deep/[b] a] c]]");
}

TEST_F(ServerManager, OnlyFoldersTakeDropsAndNeverBelowTheDraggedItem)
{
    CRegisteredFtpServer server = Server(L"s", L"Work/");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server, Server(L"t", L"Work/Old/")});
    // The first argument is the item dragged, the second the target. A server may go onto the
    // root; a folder may not go onto a server or a bookmark; a bookmark cannot be dragged at all.
    EXPECT_TRUE(m_Manager->OnItemCanDrop(Find({L"Work", L"s"}), Root()));
    EXPECT_FALSE(m_Manager->OnItemCanDrop(Find({L"Work", L"Old"}), Find({L"Work", L"s"})));
    EXPECT_FALSE(m_Manager->OnItemCanDrop(Find({L"Work", L"Old"}), Find({L"Work", L"s", L"pub"})));
    EXPECT_FALSE(m_Manager->OnItemBeginDrag(Find({L"Work", L"s", L"pub"})));
    // A folder dropped on its own sub-folder: the tree refuses, nothing changes.
    Drag(Find({L"Work"}), Find({L"Work", L"Old"}));
    // Dropping Work on its own sub-folder Old leaves both the file and the tree unchanged.
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"s@Work/", L"t@Work/Old/"}));
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[Old/[t] s[*pub]]]");
}

// ---- Removing -------------------------------------------------------------------------------------

TEST_F(ServerManager, DeleteOnTheRootChangesNothing)
{
    Open({Server(L"a"), Server(L"b", L"Work/")});
    servertest::CAnswers answers;
    // A task answer is queued so that a question, if one came, would be answered; the empty log
    // checked below shows none was asked.
    answers.Add(L"task", L"", L"6");
    const std::wstring before = TreeShape();
    Select({});
    Tree().setFocus();
    QTest::keyClick(&Tree(), Qt::Key_Delete);
    // Both remove commands are also tried on the root, after the Delete key.
    m_Manager->OnCommand(CServerManagerDialog::kRemoveFolder);
    m_Manager->OnCommand(CServerManagerDialog::kRemoveServer);
    kittest::Settle();
    EXPECT_TRUE(answers.Asked(L"task").empty());
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"a@", L"b@Work/"}));
    EXPECT_EQ(TreeShape(), before);
}

TEST_F(ServerManager, DeleteRemovesTheServerOfTheSelectionAfterTheQuestion)
{
    CRegisteredFtpServer server = Server(L"s");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server, Server(L"t")});
    servertest::CAnswers answers;
    // Two answers to the same question, used in turn. After the first the file is unchanged; after
    // the second, s is gone.
    answers.Add(L"task", L"Remove the server s?", L"7", true).Add(L"task", L"Remove the server s?", L"6", true);
    // The bookmark is selected, yet Delete acts on the server it belongs to, and the question
    // names s.
    Select({L"s", L"pub"});
    Tree().setFocus();
    QTest::keyClick(&Tree(), Qt::Key_Delete);
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"s@", L"t@"}));
    QTest::keyClick(&Tree(), Qt::Key_Delete);
    EXPECT_EQ(answers.Asked(L"task").size(), 2u);
    EXPECT_EQ(FileServers(), std::vector<std::wstring>{L"t@"});
    EXPECT_EQ(TreeShape(), L"Servers/[t]");
    EXPECT_EQ(m_Manager->m_ServersInTree.size(), 1u);
}

TEST_F(ServerManager, RemovingAFolderRemovesEveryServerShownBelowIt)
{
    Open({Server(L"a", L"Work/"), Server(L"b", L"Work/Old/"), Server(L"c", L"/Work"), Server(L"d", L"Workshop/"),
          Server(L"e")});
    servertest::CAnswers answers;
    answers.Add(L"task", L"Remove folder Work and all its content?", L"6");
    Select({L"Work"});
    m_Manager->OnCommand(CServerManagerDialog::kRemoveFolder);
    EXPECT_EQ(answers.Asked(L"task").size(), 1u);
    // a and b below Work, and c saved as "/Work", are all removed. d in "Workshop/" and e at the
    // root stay.
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"d@Workshop/", L"e@"}));
    EXPECT_EQ(TreeShape(), L"Servers/[Workshop/[d] e]");
    EXPECT_EQ(m_Manager->m_ServersInTree.size(), 2u);
}

TEST_F(ServerManager, AServerOfARemovedFolderIsRegisteredAgainRatherThanWrittenBack)
{
    Open({Server(L"a", L"Work/"), Server(L"b")});
    servertest::CAnswers answers;
    answers.Add(L"task", L"Remove folder", L"6").Add(L"server", L"", L"cancel").Add(L"bookmark", L"", L"ok");
    Select({L"Work"});
    m_Manager->OnFolderRemove();
    ASSERT_EQ(FileServers(), std::vector<std::wstring>{L"b@"});

    // a's record still names Work/, but a is no longer saved, so the server dialog opens. Its
    // cancel leaves the bookmark dialog unasked and the file unchanged.
    m_Manager->AddBookmarkForServer(Server(L"a", L"Work/"), L"/home", L"/pub");
    EXPECT_EQ(answers.Asked(L"server").size(), 1u);
    EXPECT_TRUE(answers.Asked(L"bookmark").empty());
    EXPECT_EQ(FileServers(), std::vector<std::wstring>{L"b@"});
}

// ---- Bookmarks and the entry points ---------------------------------------------------------------

TEST_F(ServerManager, AddBookmarkForASavedServerAppendsTheDialogsBookmark)
{
    CRegisteredFtpServer server = Server(L"s", L"Work/");
    server.BookmarkFolders = {Bookmark(L"old", L"/old/")};
    Open({server});
    servertest::CAnswers answers;
    answers.Add(L"bookmark", L"", L"ok");
    // The pane's saved record, as the list gave it (its identity).
    m_Manager->AddBookmarkForServer(FileServer(L"s"), L"/home/me", L"/pub/files");
    // The dialog opened named after the remote path.
    const std::vector<std::wstring> asked = answers.Asked(L"bookmark");
    // The bookmark dialog is named after the remote path without its leading slash, and shows the
    // remote and local paths.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(L"| pub/files | /pub/files | /home/me"), std::wstring::npos) << plib::TString(asked[0]).ToUtf8();

    const CRegisteredFtpServer saved = FileServer(L"s");
    // The new bookmark is appended after "old", and the server keeps its folder.
    ASSERT_EQ(saved.BookmarkFolders.size(), 2u);
    EXPECT_EQ(saved.BookmarkFolders[1].Name.ToStdWString(), L"pub/files");
    EXPECT_EQ(saved.BookmarkFolders[1].RemotePath.ToStdWString(), L"/pub/files");
    EXPECT_EQ(saved.BookmarkFolders[1].LocalPath.ToStdWString(), L"/home/me");
    EXPECT_EQ(saved.LocalPathToServer.ToStdWString(), L"Work/");
    EXPECT_EQ(m_Changed, std::vector<std::wstring>{L"s"});
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[s[*old *pub/files]]]");
    // The new bookmark ends up selected.
    EXPECT_EQ(CTreeCtrl2::GetItemText(Tree().currentItem()).ToStdWString(), L"pub/files");
}

TEST_F(ServerManager, AddBookmarkForAnUnsavedServerRegistersItAndReportsTheChange)
{
    Open({Server(L"saved", L"Work/")});
    Select({L"Work"});
    servertest::CAnswers answers;
    answers.Add(L"server", L"", L"ok,Name=typed,Timeout=5", true).Add(L"task", L"Checking connection", L"0");
    CRegisteredFtpServer unsaved = Server(L"quick");
    unsaved.Address = L"127.0.0.1:2121";
    // The unsaved record goes through the server dialog instead of the bookmark dialog; the
    // selection of Work has no effect on where it is saved.
    m_Manager->AddBookmarkForServer(unsaved, L"/home", L"/pub");
    EXPECT_TRUE(answers.Asked(L"bookmark").empty());
    // Registered at the root, under the name typed into the dialog.
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"saved@Work/", L"typed@"}));
    // The timeout comes from the dialog's answer; the address comes from the record passed in.
    EXPECT_EQ(FileServer(L"typed").Timeout, 5);
    EXPECT_EQ(FileServer(L"typed").Address.ToStdWString(), L"127.0.0.1:2121");
    EXPECT_EQ(m_Changed, std::vector<std::wstring>{L"typed"});
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[saved] typed]");

    // Cancelled, nothing is saved and the change still names the record as it came.
    answers.Add(L"server", L"other", L"cancel");
    // Cancelled, nothing is saved, yet a change is still reported, named "other" after the record
    // passed in.
    m_Manager->AddBookmarkForServer(Server(L"other"), L"", L"/");
    EXPECT_EQ(m_Changed, (std::vector<std::wstring>{L"typed", L"other"}));
    EXPECT_EQ(FileServers().size(), 2u);
}

TEST_F(ServerManager, RegisteringATakenNameAsksToOverwriteOnlyTheNamesakeOfItsFolderAndNamesIt)
{
    // "Add new server" (here quick connect's Save, into the root) with the Name "s": only a namesake
    // in the root is asked about, and replaced on Yes; No shows the dialog again. One in another
    // folder stays and the server is added beside it.
    CRegisteredFtpServer inWork = Server(L"s", L"Work/");
    inWork.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    CRegisteredFtpServer inRoot = Server(L"s");
    inRoot.Description = L"saved";
    const std::wstring question = L"Server s already exists in the folder Servers, do you want to overwrite it?";
    const struct {
        const char* what;
        std::vector<CRegisteredFtpServer> saved;
        bool asked;
        std::vector<std::wstring> file;   // Name@folder, in file order
    } rows[] = {
        {"a namesake in the root", {inRoot}, true, {L"s@"}},
        {"namesakes in the root and in another folder", {inWork, inRoot}, true, {L"s@Work/", L"s@"}},
        {"a namesake in another folder only", {inWork}, false, {L"s@Work/", L"s@"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Open(row.saved);
        servertest::CAnswers answers;
        // Answers in the order they are used. The first dialog saves "first"; the first overwrite
        // question's answer brings the dialog back; the second saves "second" and its question's
        // answer replaces the namesake. With no root namesake, the first dialog's result is saved
        // at once and the later answers go unused.
        answers.Add(L"task", L"Checking connection", L"0")
            .Add(L"server", L"", L"ok,Name=s,Description=first", true)
            .Add(L"task", question, L"7", true)
            .Add(L"server", L"", L"ok,Name=s,Description=second", true)
            .Add(L"task", question, L"6", true);
        CRegisteredFtpServer record = Server(L"s");
        // The server is registered into the root, as the expected file rows show.
        EXPECT_TRUE(m_Manager->RegisterServer(record));
        const std::vector<std::wstring> tasks = answers.Asked(L"task");
        const auto questions = std::count_if(tasks.begin(), tasks.end(), [&](const std::wstring& asked) {
            return asked.find(question) != std::wstring::npos;
        });
        // The overwrite question is asked twice or not at all.
        EXPECT_EQ(questions, row.asked ? 2 : 0);
        EXPECT_EQ(answers.Asked(L"server").size(), row.asked ? 2u : 1u);
        EXPECT_EQ(FileServers(), row.file);
        std::vector<CRegisteredFtpServer> servers;
        LoadRegisteredServers(servers);
        for (const CRegisteredFtpServer& server : servers) {
            // The root server's description shows which dialog answer was saved; the namesake in
            // Work must be untouched.
            if (server.LocalPathToServer.IsEmpty()) {
                EXPECT_EQ(server.Description.ToStdWString(), row.asked ? L"second" : L"first");
            } else {
                EXPECT_TRUE(HoldsSameSavedValues(server, inWork)) << "the namesake of another folder stays as it was";
            }
        }
    }
}

TEST_F(ServerManager, AnOverwriteTipWithTheSameNameOverwritesWithoutAsking)
{
    Open({Server(L"s")});
    servertest::CAnswers answers;
    answers.Add(L"task", L"Checking connection", L"0").Add(L"server", L"please enter another", L"ok,Description=new");
    CRegisteredFtpServer record = Server(L"s");
    // The tip passed in says a namesake exists. Answering OK with the name unchanged overwrites it
    // without the overwrite question.
    EXPECT_TRUE(m_Manager->SaveServer(
        record, L"Server with such name already exists in the folder Servers, please enter another or click OK to overwrite."));
    EXPECT_EQ(answers.Asked(L"task").size(), 1u);   // the connection test only
    EXPECT_EQ(FileServer(L"s").Description.ToStdWString(), L"new");
}

TEST_F(ServerManager, ServerPropertiesRenameOrAskForAnotherName)
{
    Open({Server(L"s", L"Work/"), Server(L"t")});
    servertest::CAnswers answers;
    // Unlike registering, renaming s in Work to "t", which exists only at the root, is refused and
    // the dialog is shown again; there "u" is accepted.
    answers.Add(L"task", L"Checking connection", L"0")
        .Add(L"server", L"", L"ok,Name=t", true)
        .Add(L"task", L"Server t already exists, please select another", L"1")
        .Add(L"server", L"", L"ok,Name=u,Description=renamed", true);
    Select({L"Work", L"s"});
    m_Manager->OnCommand(CServerManagerDialog::kServerProperties);
    EXPECT_EQ(answers.Asked(L"server").size(), 2u);
    // s is renamed in place to u and stays in Work.
    EXPECT_EQ(FileServers(), (std::vector<std::wstring>{L"u@Work/", L"t@"}));
    EXPECT_EQ(FileServer(L"u").Description.ToStdWString(), L"renamed");
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[u] t]");
}

TEST_F(ServerManager, BookmarkCommandsChangeTheFileAndReportTheChange)
{
    Open({Server(L"s")});
    servertest::CAnswers answers;
    // A remote path typed without a leading slash is saved with one, as "/pub/files".
    answers.Add(L"bookmark", L"", L"ok,Remote=pub/files,Local=/tmp", true);
    Select({L"s"});
    m_Manager->OnCommand(CServerManagerDialog::kAddBookmark);
    ASSERT_EQ(FileServer(L"s").BookmarkFolders.size(), 1u);
    EXPECT_EQ(FileServer(L"s").BookmarkFolders[0].RemotePath.ToStdWString(), L"/pub/files");
    EXPECT_EQ(TreeShape(), L"Servers/[s[*pub/files]]");

    answers.Add(L"bookmark", L"pub/files", L"ok,Name=files", true);
    m_Manager->OnCommand(CServerManagerDialog::kBookmarkProperties);
    EXPECT_EQ(FileServer(L"s").BookmarkFolders[0].Name.ToStdWString(), L"files");
    EXPECT_EQ(TreeShape(), L"Servers/[s[*files]]");

    answers.Add(L"task", L"Remove bookmark files?", L"6");
    m_Manager->OnCommand(CServerManagerDialog::kRemoveBookmark);
    EXPECT_TRUE(FileServer(L"s").BookmarkFolders.empty());
    EXPECT_EQ(TreeShape(), L"Servers/[s]");
    // Each of the three commands reported one change, all naming s.
    EXPECT_EQ(m_Changed, (std::vector<std::wstring>{L"s", L"s", L"s"}));
}

TEST_F(ServerManager, ConnectHandsOverACopyAndABookmarkOpensWithItsFolders)
{
    CRegisteredFtpServer server = Server(L"s");
    server.DefaultRemotePath = L"/home/";
    // Bookmark "empty" has neither path. Connecting through it gives empty paths, not the server's
    // "/home/".
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/", L"/tmp"), Bookmark(L"empty", L"", L"")};
    Open({server, Server(L"t", L"Work/")});
    struct Case {
        std::initializer_list<const wchar_t*> select;
        const wchar_t* remote;
        const wchar_t* local;
    } cases[] = {
        {{L"s"}, L"/home/", L""},
        {{L"s", L"pub"}, L"/pub/", L"/tmp"},
        {{L"s", L"empty"}, L"", L""},
    };
    for (const Case& c : cases) {
        m_Connected.clear();
        Select(c.select);
        Tree().setFocus();
        // Enter connects the selected item. A server uses its own default path; a bookmark uses
        // its own remote and local paths.
        QTest::keyClick(&Tree(), Qt::Key_Return);
        ASSERT_EQ(m_Connected.size(), 1u);
        EXPECT_EQ(m_Connected[0].Name.ToStdWString(), L"s");
        EXPECT_EQ(m_Connected[0].DefaultRemotePath.ToStdWString(), c.remote);
        EXPECT_EQ(m_Connected[0].InitialLocalPath.ToStdWString(), c.local);
    }
    // The manager's own copy keeps its folders.
    for (const auto& entry : m_Manager->m_ServersInTree)
        if (entry.Server.Name == plib::TString(L"s")) {
            EXPECT_EQ(entry.Server.DefaultRemotePath.ToStdWString(), L"/home/");
        }
    // A folder toggles.
    m_Connected.clear();
    Item work = Select({L"Work"});
    const bool expanded = work->isExpanded();
    // On a folder, Connect opens or closes it and connects nothing.
    m_Manager->OnServerConnect();
    EXPECT_NE(work->isExpanded(), expanded);
    EXPECT_TRUE(m_Connected.empty());
}

TEST_F(ServerManager, AddNewFolderEditsItsLabelAndLivesUntilARebuild)
{
    Open({Server(L"s", L"Work/")});
    Select({L"Work", L"s"});
    // With a server selected, the new folder goes into that server's folder, and its label opens
    // for editing straight away.
    m_Manager->OnCommand(CServerManagerDialog::kAddFolder);
    EXPECT_TRUE(Tree().IsEditingLabel());
    auto* editor = Tree().viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Sub"));
    QTest::keyClick(editor, Qt::Key_Return);
    kittest::Settle();
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[s Sub/]]");
    // The new folder reaches the file only once a server is dropped into it.
    Drag(Find({L"Work", L"s"}), Find({L"Work", L"Sub"}));
    EXPECT_EQ(FileServers(), std::vector<std::wstring>{L"s@Work/Sub/"});
    m_Manager->OnCommand(CServerManagerDialog::kAddFolder);
    kittest::Settle();
    // The rebuild shows what the file holds. Sub stays because it holds s; the second new folder,
    // holding nothing, is gone.
    m_Manager->RefreshTree();
    EXPECT_EQ(TreeShape(), L"Servers/[Work/[Sub/[s]]]");
}

// ---- Menus and tips -------------------------------------------------------------------------------

std::vector<std::wstring> MenuEntries(QMenu& menu)
{
    // A separator becomes "-", the default action gets a trailing "!", and submenu entries follow
    // their parent's text after ">", as in "Server List>Import>Export".
    std::vector<std::wstring> entries;
    for (QAction* action : menu.actions()) {
        std::wstring text = action->isSeparator() ? L"-" : FromQString(action->text()).ToStdWString();
        if (action == menu.defaultAction())
            text += L"!";
        if (action->menu())
            for (const std::wstring& sub : MenuEntries(*action->menu()))
                text += L">" + sub;
        entries.push_back(text);
    }
    return entries;
}

TEST_F(ServerManager, TheContextMenuFitsTheItem)
{
    CRegisteredFtpServer server = Server(L"s", L"Work/");
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
    Open({server});
    struct Case {
        Item item;
        std::vector<std::wstring> entries;
    } cases[] = {
        {nullptr, {L"Add new server", L"Add new folder"}},
        {Root(), {L"Add new server", L"Add new folder", L"Server List>Import>Export"}},
        {Find({L"Work"}), {L"Add new server", L"Add new folder", L"Remove folder", L"Rename", L"Server List>Import>Export"}},
        {Find({L"Work", L"s"}),
         {L"Connect!", L"Remove", L"Add bookmark", L"Properties", L"-", L"Add new server", L"Add new folder", L"Rename"}},
        {Find({L"Work", L"s", L"pub"}), {L"Open!", L"Remove", L"Properties"}},
    };
    for (const Case& c : cases) {
        // Without an item, only the add entries appear; the root adds the server list submenu; a
        // folder can also be removed and renamed. A server's default is Connect and a bookmark's
        // is Open.
        std::unique_ptr<QMenu> menu = m_Manager->BuildTreeMenu(c.item);
        EXPECT_EQ(MenuEntries(*menu), c.entries) << CTreeCtrl2::GetItemText(c.item).ToUtf8();
    }
}

TEST_F(ServerManager, InfoTipsDescribeServersAndBookmarks)
{
    CRegisteredFtpServer server = Server(L"s", L"Work/");
    server.Type = L"Secure FTP";
    server.DefaultRemotePath = L"/home/";
    server.Description = L"build box";
    server.BookmarkFolders = {Bookmark(L"pub", L"/pub/", L"/tmp"), Bookmark(L"bare", L"", L"")};
    Open({server});
    // Lines are joined by "\r\n"; a server's tip lists host, type, user, default path and
    // description.
    EXPECT_EQ(m_Manager->GetInfoTip(Find({L"Work", L"s"})).ToStdWString(),
              L"Host: 127.0.0.1:21\r\nType: Secure FTP\r\nUsername: alice\r\nDefault path: /home/\r\nDescription: build box");
    // A bookmark's tip puts its local and remote paths first, then a blank line, then the server's
    // lines without the default path. A bookmark with no paths gets only those server lines;
    // folders and null get nothing.
    EXPECT_EQ(m_Manager->GetInfoTip(Find({L"Work", L"s", L"pub"})).ToStdWString(),
              L"Local path: /tmp\r\nRemote path: /pub/\r\n\r\nHost: 127.0.0.1:21\r\nType: Secure FTP\r\nUsername: alice\r\n"
              L"Description: build box");
    EXPECT_EQ(m_Manager->GetInfoTip(Find({L"Work", L"s", L"bare"})).ToStdWString(),
              L"Host: 127.0.0.1:21\r\nType: Secure FTP\r\nUsername: alice\r\nDescription: build box");
    EXPECT_TRUE(m_Manager->GetInfoTip(Find({L"Work"})).IsEmpty());
    EXPECT_TRUE(m_Manager->GetInfoTip(nullptr).IsEmpty());
}

// ---- Failed writes --------------------------------------------------------------------------------

TEST_F(ServerManager, AFailedWriteIsReportedAndTheTreeShowsTheFile)
{
    struct Case {
        const char* what;
        // Each case performs one action whose result must be written to the list.
        std::function<void()> act;
    } cases[] = {
        {"server rename", [this] { EditLabel(Find({L"s"}), QStringLiteral("renamed")); }},
        {"folder rename", [this] { EditLabel(Find({L"Work"}), QStringLiteral("Elsewhere")); }},
        {"bookmark rename", [this] { EditLabel(Find({L"s", L"pub"}), QStringLiteral("x")); }},
        {"server drop", [this] { Drag(Find({L"s"}), Find({L"Work"})); }},
        {"folder drop", [this] { Drag(Find({L"Work", L"Old"}), Root()); }},
        {"server removal",
         [this] {
             Select({L"s"});
             m_Manager->OnCommand(CServerManagerDialog::kRemoveServer);
         }},
        {"folder removal",
         [this] {
             Select({L"Work"});
             m_Manager->OnCommand(CServerManagerDialog::kRemoveFolder);
         }},
        {"bookmark addition",
         [this] {
             Select({L"s"});
             m_Manager->OnCommand(CServerManagerDialog::kAddBookmark);
         }},
        {"bookmark removal",
         [this] {
             Select({L"s", L"pub"});
             m_Manager->OnCommand(CServerManagerDialog::kRemoveBookmark);
         }},
    };
    for (const Case& c : cases) {
        CRegisteredFtpServer server = Server(L"s");
        server.BookmarkFolders = {Bookmark(L"pub", L"/pub/")};
        // Each case starts from a new dialog and file, so one case's outcome cannot affect the
        // next.
        Open({server, Server(L"w", L"Work/"), Server(L"o", L"Work/Old/")});
        const std::wstring tree = TreeShape();
        const std::vector<std::wstring> file = FileServers();
        servertest::CAnswers answers;
        // These answers let the removal and bookmark cases get as far as their write.
        answers.Add(L"task", L"Remove", L"6").Add(L"bookmark", L"", L"ok,Remote=/new");
        // Refuses every write of the list, whatever the path.
        SetServerListWriteFilter([](const plib::TString&) { return false; });
        c.act();
        kittest::Settle();
        SetServerListWriteFilter({});
        std::vector<std::wstring> reports;
        for (const std::wstring& asked : answers.Asked(L"task"))
            if (asked.find(L"Could not update the server list") != std::wstring::npos)
                reports.push_back(asked);
        // Exactly one report per failed action, carrying the error text for EACCES; the file and
        // the tree both stay as before the action.
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_NE(reports[0].find(plib::GetErrorText(EACCES).ToStdWString()), std::wstring::npos) << c.what;
        EXPECT_EQ(FileServers(), file) << c.what;
        EXPECT_EQ(TreeShape(), tree) << c.what;
    }
}

TEST_F(ServerManager, AFailedWriteOfANewServerIsReportedAndTheDialogShownAgain)
{
    Open({});
    servertest::CAnswers answers;
    // The second server dialog is cancelled, which ends the save.
    answers.Add(L"task", L"Checking connection", L"0")
        .Add(L"server", L"", L"ok,Name=n,Address=127.0.0.1:1,User=bob", true)
        .Add(L"server", L"", L"cancel");
    SetServerListWriteFilter([](const plib::TString&) { return false; });
    CRegisteredFtpServer record;
    // The failed write makes SaveServer return false after the dialog is shown again and
    // cancelled. No "already exists" question comes, since the list holds nothing.
    EXPECT_FALSE(m_Manager->SaveServer(record, L""));
    EXPECT_EQ(answers.Asked(L"server").size(), 2u);
    std::size_t reports = 0;
    for (const std::wstring& asked : answers.Asked(L"task")) {
        reports += asked.find(L"Could not update the server list") != std::wstring::npos;
        EXPECT_EQ(asked.find(L"already exists"), std::wstring::npos);
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(FileServers().empty());
    EXPECT_EQ(TreeShape(), L"Servers/");
}

} // namespace
