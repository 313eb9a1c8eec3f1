// The log window: the tree of watched connections, their log files, the live view and its colours,
// the menus and commands, and the teardown while connections still log.
#include <gtest/gtest.h>

#include "log_window_support.h"

#include "uikit/options_page.h"
#include "base/test_answers.h"
#include "connlogs/log_file_set.h"
#include "connlogs/logging_options.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using logtest::CLoggingClient;
using logtest::ChildTexts;
using logtest::FileText;
using logtest::FormatOf;
using logtest::ItemText;
using logtest::ViewText;
using Item = CLogDialog::Item;

// Each test builds its own window over its own CLogTestFolder; the window is declared after the
// folder, so it is destroyed first even when TearDown has not run.
class LogWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        logtest::EnsureGui();
        window = std::make_unique<CLogDialog>();
        window->resize(800, 400);
    }
    void TearDown() override
    {
        window.reset();
        // Clears the answer hook that CopyClearAndSaveAs installs, so a later test's dialogs are
        // not answered by a lambda whose captured locals are gone.
        plib::SetTestAnswerFunction({});
    }

    // A live client watched as a new pane.
    std::shared_ptr<CLoggingClient> WatchPane(const std::string& name, Item* item = nullptr)
    {
        // The returned pointer keeps the client alive for the test; dropping it ends the
        // connection, which closes its writer and file (see RemovingTheSelectedConnection...).
        auto client = std::make_shared<CLoggingClient>();
        Item watched = window->WatchClient(window->m_Browsers, plib::TString::FromUtf8(name), client);
        // The item is optional: callers that only need a pane to exist pass nothing.
        if (item) *item = watched;
        return client;
    }

    // FindWatchedClient is dereferenced unchecked, so item must be a connection item, not a
    // top-level node or a group node.
    plib::TString PathOf(Item item) { return window->FindWatchedClient(item)->m_LogFilePath; }

    CLogTestFolder folder;
    std::unique_ptr<CLogDialog> window;
};

// Checks the three fixed top-level nodes in their order, and that GetLogWindow hands out the
// window only while it exists.
TEST_F(LogWindow, StartsWithThreeNodesAndPublishesItselfUntilItGoes)
{
    std::vector<std::string> tops;
    for (int i = 0; i < window->GetTree()->topLevelItemCount(); ++i)
        tops.push_back(ItemText(window->GetTree()->topLevelItem(i)));
    EXPECT_EQ(tops, (std::vector<std::string>{"Browsers", "Downloads", "Uploads"}));
    EXPECT_EQ(window->GetNode(ELogWindowNode::Uploads), window->m_Uploads);
    EXPECT_FALSE(window->GetTree()->topLevelItem(0)->icon(0).isNull());
    EXPECT_TRUE(window->GetCleanThread());
    EXPECT_TRUE(window->GetTextView()->isReadOnly());

    std::shared_ptr<ILogWindow> link = GetLogWindow();
    ASSERT_TRUE(link);
    // Destroying the window must unpublish it: a new GetLogWindow call then yields nothing.
    window.reset();
    EXPECT_FALSE(GetLogWindow());
    // A thread that still held the link reaches nothing.
    auto client = std::make_shared<CLoggingClient>();
    // The old link outlives the window; these posts must be dropped without touching it, so the
    // test passes if they return quietly.
    link->PostWatchClient(ELogWindowNode::Downloads, L"srv", L"a->/b/", client);
    link->PostRewatchClient(client);
}

TEST_F(LogWindow, APaneWritesItsShortFormFileAndShowsItsEntriesLiveInTheirColours)
{
    Item item = nullptr;
    auto client = WatchPane("my: server*", &item);
    const plib::TString path = PathOf(item);
    const std::string name = std::filesystem::path(path.ToUtf8()).filename().string();
    // The pane's name goes into the file name with ':' and '*' each turned into '-': "my: server*"
    // becomes "my- server-", then a '-' separator follows.
    EXPECT_EQ(name.rfind("CorvaneClient-my- server--", 0), 0u) << name;
    EXPECT_TRUE(IsOpenLogFile(path));
    window->GetTree()->setCurrentItem(item);
    EXPECT_EQ(window->GetShownItem(), item);

    // Level 3 text is coloured by its start: "Client>" green, "Server>" blue, anything else dark,
    // and an "ERROR:" start bold red; levels 4 and 5 are bold red whatever the text says.
    struct { int level; const char* text; QColor colour; bool bold; } rows[] = {
        {3, "Client> USER alice", QColor(0, 127, 0), false},
        {3, "Server> 331 Password required", QColor(0, 0, 127), false},
        {3, "Connected somewhere", QColor(8, 0, 0), false},
        {3, "ERROR: Client> sent twice", QColor(127, 0, 0), true},
        {4, "Server> 530 refused", QColor(127, 0, 0), true},
        {5, "broken check", QColor(127, 0, 0), true},
    };
    // All entries are said first and checked afterwards, so each row's format must survive the
    // entries appended after it.
    for (const auto& row : rows) client->Say(row.level, row.text);
    for (const auto& row : rows) {
        const auto shown = FormatOf(*window, row.text);
        ASSERT_TRUE(shown.found) << row.text;
        EXPECT_EQ(shown.colour, row.colour) << row.text;
        EXPECT_EQ(shown.bold, row.bold) << row.text;
    }
    // The file has the same entries in the short form ("2026-... : text"), lines ended by CR LF.
    const std::string file = FileText(path);
    EXPECT_EQ(file.rfind("20", 0), 0u);
    // The short form carries no bracketed level tag such as "[3".
    EXPECT_EQ(file.find("[3"), std::string::npos);
    EXPECT_NE(file.find(" : Client> USER alice\r\n"), std::string::npos);
    // A level 4 entry gets an "ERROR: " prefix in the file, and the next line shows that the view
    // carries the same prefix.
    EXPECT_NE(file.find(" ERROR: Server> 530 refused\r\n"), std::string::npos);
    EXPECT_NE(ViewText(*window).find(" ERROR: Server> 530 refused\n"), std::string::npos);
}

TEST_F(LogWindow, LevelsBelowThreeReachNeitherFileNorView)
{
    Item item = nullptr;
    auto client = WatchPane("levels", &item);
    window->GetTree()->setCurrentItem(item);
    const char* texts[] = {"trace line", "debug line", "warning line", "logic line", "error line", "assert line"};
    // Levels 0 to 5 are sent once each; only 3 and above may be written or shown, which the loop
    // below checks per level.
    for (int level = 0; level < 6; ++level) client->Say(level, texts[level]);
    const std::string file = FileText(PathOf(item));
    const std::string view = ViewText(*window);
    for (int level = 0; level < 6; ++level) {
        EXPECT_EQ(file.find(texts[level]) != std::string::npos, level >= 3) << texts[level];
        EXPECT_EQ(view.find(texts[level]) != std::string::npos, level >= 3) << texts[level];
    }
}

// Browsers holds at most eleven connections: the twelfth pushes out the oldest, and that pane's
// log, still open, is closed and deleted.
TEST_F(LogWindow, TwelvePanesKeepElevenItemsAndTheOldestLiveFileGoes)
{
    std::vector<std::shared_ptr<CLoggingClient>> clients;
    std::vector<plib::TString> paths;
    for (int i = 1; i <= 12; ++i) {
        Item item = nullptr;
        clients.push_back(WatchPane("pane" + std::to_string(i), &item));
        clients.back()->Say(3, "hello " + std::to_string(i));
        paths.push_back(PathOf(item));
        EXPECT_TRUE(std::filesystem::exists(paths.back().ToUtf8()));
        // At eleven panes nothing has been removed yet.
        if (i == 11) { EXPECT_EQ(window->m_Browsers->childCount(), 11); }
    }
    const auto texts = ChildTexts(window->m_Browsers);
    ASSERT_EQ(texts.size(), 11u);
    EXPECT_EQ(texts.front(), "pane12");   // newest first
    EXPECT_EQ(texts.back(), "pane2");
    EXPECT_FALSE(std::filesystem::exists(paths[0].ToUtf8()));
    EXPECT_FALSE(IsOpenLogFile(paths[0]));
    for (int i = 1; i < 12; ++i) EXPECT_TRUE(std::filesystem::exists(paths[i].ToUtf8())) << i;
    EXPECT_EQ(window->GetWatchedClients().size(), 11u);
    // The first pane's client goes on logging, into no file and no view.
    clients[0]->Say(3, "after removal");
    EXPECT_FALSE(std::filesystem::exists(paths[0].ToUtf8()));
    // Only the first pane expanded "Browsers"; a user's collapse stays.
    window->m_Browsers->setExpanded(false);
    WatchPane("pane13");
    EXPECT_FALSE(window->m_Browsers->isExpanded());
}

TEST_F(LogWindow, TransfersOfOneServerShareAGroupNodeThatGoesWithItsLastItem)
{
    auto first = std::make_shared<CLoggingClient>();
    auto second = std::make_shared<CLoggingClient>();
    auto other = std::make_shared<CLoggingClient>();
    // Posted from a worker thread, as a starting transfer does: nothing before the GUI thread runs.
    std::thread([&] {
        window->PostWatchClient(window->m_Downloads, L"srv", L"/a.txt->/in/", first);
        window->PostWatchClient(window->m_Downloads, L"srv", L"/b.txt->/in/", second);
        window->PostWatchClient(window->m_Downloads, L"other", L"/c.txt->/in/", other);
    }).join();
    EXPECT_EQ(window->m_Downloads->childCount(), 0);
    ASSERT_TRUE(kittest::WaitUntil([&] { return window->m_Downloads->childCount() == 2; }, 30000));
    ASSERT_TRUE(kittest::WaitUntil([&] { return window->GetWatchedClients().size() == 3; }, 30000));
    // Group nodes follow the order of their first transfer ("srv", then "other"), while items
    // inside a group come newest first.
    EXPECT_EQ(ChildTexts(window->m_Downloads), (std::vector<std::string>{"srv", "other"}));
    Item group = window->m_Downloads->child(0);
    EXPECT_EQ(ChildTexts(group), (std::vector<std::string>{"/b.txt->/in/", "/a.txt->/in/"}));
    EXPECT_TRUE(window->m_Downloads->isExpanded());
    // Not only the first group node expands Downloads: the later one for "other" leaves it
    // expanded as well.
    EXPECT_TRUE(window->m_Downloads->child(1)->isExpanded());   // a later group node opens its node
    const std::string name = std::filesystem::path(PathOf(group->child(0)).ToUtf8()).filename().string();
    // A transfer's file name comes from its item's text, not from its server's name.
    EXPECT_EQ(name.rfind("CorvaneClient-b.txt--in--", 0), 0u) << name;

    window->RemoveItem(group->child(0), true);
    ASSERT_EQ(window->m_Downloads->childCount(), 2);
    EXPECT_EQ(ChildTexts(group), (std::vector<std::string>{"/a.txt->/in/"}));
    // Removing a group's last item removes the group node too.
    window->RemoveItem(group->child(0), true);
    EXPECT_EQ(ChildTexts(window->m_Downloads), (std::vector<std::string>{"other"}));
    EXPECT_FALSE(window->ContainsItem(group));
}

TEST_F(LogWindow, WithLoggingDisabledTheSelectedConnectionStillShowsItsEntriesLive)
{
    LoggingOptions options;
    options.Enabled = false;
    ASSERT_TRUE(SaveLoggingOptions(options));
    Item item = nullptr;
    auto client = WatchPane("quiet", &item);
    // With logging off, the client writes to the null device instead of a file under Logs.
    EXPECT_EQ(PathOf(item).ToUtf8(), "/dev/null");
    window->GetTree()->setCurrentItem(item);
    client->Say(3, "Client> NOOP");
    EXPECT_NE(ViewText(*window).find("Client> NOOP"), std::string::npos);
    // Selected again, its file (the null device) shows nothing.
    window->GetTree()->setCurrentItem(window->m_Browsers);
    window->GetTree()->setCurrentItem(item);
    // Selecting the item again re-reads its file; the null device yields nothing, so the live
    // entry from before is gone.
    EXPECT_EQ(ViewText(*window), "");
    EXPECT_FALSE(std::filesystem::exists(folder.DataFolder() + "Logs"));
}

// The view shows the file's last 500 entries from their full date; a long file is read only from
// its end, and an entry of several lines keeps all of them wherever the read starts.
TEST_F(LogWindow, ALongLogShowsItsLast500EntriesFromTheFullDate)
{
    // Each case writes a number of entries, pads each one and makes one entry two lines long, to
    // move where the tail read begins.
    struct Case {
        const char* name;
        int entries;
        std::size_t padding;   // characters added to each entry
        int multiLine;         // the entry of two lines
        std::size_t secondLine;   // characters added to its second line
    };
    const Case cases[] = {
        {"600 short entries", 600, 0, 300, 0},
        {"a file much longer than the part read first", 4000, 400, 3700, 0},
        // The 500 entries after it fill less than the part read first, its second line reaches
        // beyond it: the read starts inside that line.
        {"a long second line where the read starts", 4000, 400, 3500, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item item = nullptr;
        auto client = WatchPane(c.name, &item);
        const std::string pad(c.padding, 'x');
        for (int i = 1; i <= c.entries; ++i) {
            const std::string text = "entry " + std::to_string(i);
            client->Say(3, i == c.multiLine ? text + " first line\nsecond line of " + std::to_string(i) + std::string(c.secondLine, 'y')
                                            : text + pad);
        }
        window->GetTree()->setCurrentItem(item);
        const std::string view = ViewText(*window);
        // The file's tail from the 500th entry before its end on, with the view's line ends.
        std::string file = FileText(PathOf(item));
        // The first shown entry is the 500th from the end: with 600 entries it is entry 101, with
        // 4000 entry 3501.
        const std::string firstShown = " : entry " + std::to_string(c.entries - 499) + pad + "\r\n";
        ASSERT_NE(file.find(firstShown), std::string::npos);
        // The view starts at the beginning of that entry's line, so its full date is included, not
        // just the text after " : ".
        const std::size_t from = file.rfind("\r\n", file.find(firstShown)) + 2;
        std::string expected = file.substr(from);
        // The file ends lines with CR LF and the view with LF, so the file's tail is converted
        // before comparing.
        for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.replace(at, 2, "\n");
        EXPECT_EQ(view, expected);
        EXPECT_EQ(view.rfind("20", 0), 0u);
        // The second line is checked only when its entry is among the last 500: 300 > 100 and 3700
        // > 3500 hold, but 3500 > 3500 does not, so in the third case the view must simply start
        // cleanly at entry 3501.
        if (c.multiLine > c.entries - 500) {
            EXPECT_NE(view.find("second line of " + std::to_string(c.multiLine) + "\n"), std::string::npos);
        }
        // Live entries follow the re-read ones.
        const std::string live = "entry " + std::to_string(c.entries + 1);
        client->Say(3, live);
        const std::string after = ViewText(*window);
        EXPECT_EQ(after.substr(0, expected.size()), expected);
        // The live entry must be the view's last line: " : " is 3 characters and "\n" 1, hence the
        // 4, so for entry 601 its text begins 4 + 9 characters before the end.
        EXPECT_EQ(after.find(" : " + live + "\n"), after.size() - live.size() - 4);
        // Clearing the selection makes the next case's selection a fresh change, so that case
        // re-reads its own file.
        window->GetTree()->setCurrentItem(nullptr);
    }
}

TEST_F(LogWindow, SelectingANodeOrNothingLeavesTheViewEmpty)
{
    Item item = nullptr;
    auto client = WatchPane("shown", &item);
    client->Say(3, "something");
    // Called on the GUI thread, the post adds the item at once, which the next line relies on.
    window->PostWatchClient(window->m_Uploads, L"srv", L"/x->/y/", std::make_shared<CLoggingClient>());
    Item group = window->m_Uploads->child(0);
    // A top-level node, a group node and no selection each leave the view empty, and entries from
    // the previously shown connection must not leak back into it.
    for (Item other : {window->m_Browsers, group, static_cast<Item>(nullptr)}) {
        window->GetTree()->setCurrentItem(item);
        ASSERT_NE(ViewText(*window), "");
        window->GetTree()->setCurrentItem(other);
        EXPECT_EQ(ViewText(*window), "");
        client->Say(3, "while another is shown");
        EXPECT_EQ(ViewText(*window), "");
    }
}

TEST_F(LogWindow, EntriesFromALoggerThreadArriveInOrderOnlyForTheShownConnection)
{
    Item shownItem = nullptr, hiddenItem = nullptr;
    auto shown = WatchPane("shown", &shownItem);
    auto hidden = WatchPane("hidden", &hiddenItem);
    window->GetTree()->setCurrentItem(shownItem);
    constexpr int kLines = 2500;   // ten batches
    // Both panes log from one thread; the join makes sure every entry is queued before the GUI
    // thread handles any.
    std::thread([&] {
        for (int i = 0; i < kLines; ++i) {
            shown->Say(3, "line " + std::to_string(i));
            hidden->Say(3, "hidden " + std::to_string(i));
        }
    }).join();
    // One turn of the event loop appends one batch; the rest follows in later turns.
    QCoreApplication::sendPostedEvents();
    const std::string firstTurn = ViewText(*window);
    EXPECT_EQ(static_cast<std::size_t>(std::count(firstTurn.begin(), firstTurn.end(), '\n')), CLogDialog::kEntriesPerTurn);
    ASSERT_TRUE(kittest::WaitUntil([&] { return ViewText(*window).find("line 2499\n") != std::string::npos; }, 10000));
    const std::string view = ViewText(*window);
    std::size_t at = 0;
    // Each line must be found after the previous one, which proves that all 2500 arrived in order.
    for (int i = 0; i < kLines; ++i) {
        const std::size_t next = view.find(" : line " + std::to_string(i) + "\n", at);
        ASSERT_NE(next, std::string::npos) << i;
        at = next;
    }
    // The hidden pane's entries reach its file but never the view.
    EXPECT_EQ(view.find("hidden"), std::string::npos);
    EXPECT_NE(FileText(PathOf(hiddenItem)).find(" : hidden 2499\r\n"), std::string::npos);
}

TEST_F(LogWindow, MenusOfferWhatTheSelectionAllows)
{
    Item connection = nullptr;
    auto client = WatchPane("pane", &connection);
    // The same client is watched a second time, as a transfer under Downloads, so a group node
    // exists for the rows below.
    window->PostWatchClient(window->m_Downloads, L"srv", L"/x->/y/", client);
    Item group = window->m_Downloads->child(0);

    using Commands = std::vector<UINT>;
    // CreateTreeMenu and CreateTextMenu hand the menu to the caller, so the lambda deletes it
    // after listing which commands it holds.
    auto offered = [](QMenu* menu) {
        Commands commands;
        for (UINT command : {CLogDialog::kCopySelected, CLogDialog::kCopyAll, CLogDialog::kSaveAs, CLogDialog::kClear,
                             CLogDialog::kRemove, CLogDialog::kRemoveAll})
            if (CLogDialog::FindCommand(menu, command)) commands.push_back(command);
        delete menu;
        return commands;
    };
    // A connection can be copied, saved and removed; a group node can only be removed; a top-level
    // node offers Remove only while it has children; Remove All is offered wherever nothing
    // narrower is.
    const struct { const char* what; Item selected; Commands expected; } rows[] = {
        {"connection", connection, {CLogDialog::kCopyAll, CLogDialog::kSaveAs, CLogDialog::kRemove}},
        {"group node", group, {CLogDialog::kRemove}},
        {"node with items", window->m_Browsers, {CLogDialog::kRemove, CLogDialog::kRemoveAll}},
        {"empty node", window->m_Uploads, {CLogDialog::kRemoveAll}},
        {"nothing", nullptr, {CLogDialog::kRemoveAll}},
    };
    for (const auto& row : rows) {
        window->GetTree()->setCurrentItem(row.selected);
        EXPECT_EQ(offered(window->CreateTreeMenu()), row.expected) << row.what;
    }
    // The text menu offers every command whatever the selection.
    EXPECT_EQ(offered(window->CreateTextMenu()),
              (Commands{CLogDialog::kCopySelected, CLogDialog::kCopyAll, CLogDialog::kSaveAs, CLogDialog::kClear,
                        CLogDialog::kRemove, CLogDialog::kRemoveAll}));

    // A right-click on empty space leaves nothing selected.
    window->GetTree()->setCurrentItem(connection);
    std::string shownMenu;
    // The timer fires while the menu opened by the call below is showing; it records the menu's
    // actions and closes it so that the call returns.
    QTimer::singleShot(100, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                if (!action->isSeparator()) shownMenu += action->text().toStdString() + ";";
            menu->close();
        }
    });
    // A null item means the click hit no item: the selection is dropped, so only Remove All is
    // offered and nothing is shown.
    window->OnTreeContextMenu(nullptr, QPoint(0, 0));
    EXPECT_EQ(shownMenu, "Remove All;");
    EXPECT_EQ(window->GetTree()->currentItem(), nullptr);
    EXPECT_EQ(window->GetShownItem(), nullptr);
}

TEST_F(LogWindow, RemovingTheSelectedConnectionEmptiesTheViewAndDeletesOnlyLiveFiles)
{
    Item live = nullptr, ended = nullptr;
    auto liveClient = WatchPane("live", &live);
    auto endedClient = WatchPane("ended", &ended);
    liveClient->Say(3, "live entry");
    endedClient->Say(3, "ended entry");
    const plib::TString livePath = PathOf(live), endedPath = PathOf(ended);
    // Releasing the last reference ends the connection; its log is no longer open.
    endedClient.reset();   // the connection ends: its writer and file are closed
    EXPECT_FALSE(IsOpenLogFile(endedPath));

    window->GetTree()->setCurrentItem(live);
    ASSERT_NE(ViewText(*window), "");
    std::unique_ptr<QMenu> menu(window->CreateTreeMenu());
    QAction* remove = CLogDialog::FindCommand(menu.get(), CLogDialog::kRemove);
    ASSERT_TRUE(remove);
    remove->trigger();
    EXPECT_EQ(window->GetTree()->currentItem(), nullptr);
    EXPECT_EQ(ViewText(*window), "");
    // The live connection's file is deleted as soon as it is removed, and its later entries must
    // not recreate it.
    EXPECT_FALSE(std::filesystem::exists(livePath.ToUtf8()));
    liveClient->Say(3, "later");
    EXPECT_FALSE(std::filesystem::exists(livePath.ToUtf8()));

    window->GetTree()->setCurrentItem(ended);
    EXPECT_NE(ViewText(*window).find("ended entry"), std::string::npos);
    // An ended connection is removed from the window but its closed file stays.
    window->OnRemove();
    EXPECT_TRUE(std::filesystem::exists(endedPath.ToUtf8()));   // a closed log stays on disk
    EXPECT_TRUE(window->GetWatchedClients().empty());
}

// "Remove" and "Remove All" delete a connection's log only while it is the file the client made and
// still holds, and empty it only while its name names it alone: with logging off (the null device),
// where the log's name was given to a file of the user's since, and where the user moved the log
// away or hard-linked it to keep it, what the user has stays as it was.
TEST_F(LogWindow, RemoveDeletesOnlyTheLogFileTheClientMadeAndStillHolds)
{
    // Each case runs with logging on or off and leaves the log either as it is, replaced under its
    // name by a user's file, moved away, or given a second name by a hard link.
    enum EUser { kNothing, kNameTaken, kMovedAway, kHardLinked };
    const struct {
        const char* what;
        bool enabled;
        EUser user;
        bool all;   // "Remove All" instead of "Remove"
    } cases[] = {
        {"logging off", false, kNothing, false},
        {"the log's name given to the user's file", true, kNameTaken, false},
        {"the log moved away by the user", true, kMovedAway, false},
        {"the log moved away by the user, Remove All", true, kMovedAway, true},
        {"the log hard-linked by the user", true, kHardLinked, false},
        {"the log hard-linked by the user, Remove All", true, kHardLinked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoggingOptions options;
        options.Enabled = c.enabled;
        ASSERT_TRUE(SaveLoggingOptions(options));
        Item item = nullptr;
        auto client = WatchPane(c.what, &item);
        client->Say(3, "entry");
        const std::filesystem::path path = PathOf(item).ToUtf8();
        const std::filesystem::path kept = path.string() + ".kept";
        std::string logged;
        // The user's file is written under a side name and renamed over the log's path, so the
        // path names a different file while the client still holds the old one open.
        if (c.user == kNameTaken) {
            ASSERT_TRUE(testsupport::WriteWholeFile(path.string() + ".user", "the user's notes\n"));
            std::filesystem::rename(path.string() + ".user", path);
        } else if (c.user == kMovedAway || c.user == kHardLinked) {
            logged = testsupport::ReadWholeFile(path);
            ASSERT_NE(logged.find("entry"), std::string::npos);
            // Moving leaves nothing at the log's path; the hard link keeps the path, and the
            // content, under two names.
            if (c.user == kMovedAway)
                std::filesystem::rename(path, kept);
            else
                std::filesystem::create_hard_link(path, kept);
        }
        if (c.all) {
            window->OnRemoveAll();
        } else {
            window->GetTree()->setCurrentItem(item);
            window->OnRemove();
        }
        EXPECT_FALSE(window->ContainsItem(item));
        // With logging off the path is the null device, and it must still be a character device
        // afterwards.
        if (!c.enabled) {
            EXPECT_EQ(path, "/dev/null");
            EXPECT_TRUE(std::filesystem::is_character_file(path));
        } else if (c.user == kNameTaken) {
            EXPECT_EQ(testsupport::ReadWholeFile(path), "the user's notes\n");
        } else {
            // The kept copy must still hold exactly what was logged, neither deleted nor emptied.
            EXPECT_EQ(testsupport::ReadWholeFile(kept), logged);
        }
    }
}

TEST_F(LogWindow, RemoveAllKeepsTheTopLevelNodesOnly)
{
    std::vector<std::shared_ptr<CLoggingClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(WatchPane("pane" + std::to_string(i)));
    // The same three clients are watched again as transfers, so six watched items share three
    // clients.
    window->PostWatchClient(window->m_Downloads, L"a", L"/1->/x/", clients[0]);
    window->PostWatchClient(window->m_Downloads, L"a", L"/2->/x/", clients[1]);
    window->PostWatchClient(window->m_Uploads, L"b", L"/3->/x/", clients[2]);
    ASSERT_EQ(window->GetWatchedClients().size(), 6u);
    // Removing a node removes everything below it; the node stays.
    window->GetTree()->setCurrentItem(window->m_Downloads);
    // With a top-level node selected, Remove clears everything below it but keeps the node itself.
    window->OnRemove();
    EXPECT_EQ(window->m_Downloads->childCount(), 0);
    EXPECT_TRUE(window->ContainsItem(window->m_Downloads));
    // Remove All keeps the three top-level nodes and drops every watched client.
    window->OnRemoveAll();
    EXPECT_EQ(window->GetTree()->topLevelItemCount(), 3);
    for (Item top : {window->m_Browsers, window->m_Downloads, window->m_Uploads}) EXPECT_EQ(top->childCount(), 0);
    EXPECT_TRUE(window->GetWatchedClients().empty());
}

TEST_F(LogWindow, CopyClearAndSaveAs)
{
    Item item = nullptr;
    auto client = WatchPane("copy", &item);
    client->Say(3, "Client> LIST");
    client->Say(3, "Server> 226 Übertragung fertig");
    window->GetTree()->setCurrentItem(item);
    const std::string view = ViewText(*window);

    window->OnCopyAll();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), view);
    // Copy All selects the whole view as well as copying it.
    EXPECT_TRUE(window->GetTextView()->textCursor().hasSelection());

    std::vector<plib::CTestQuestion> asked;
    std::string answer;
    // Every question of kind "file" is answered with the current path in answer; any other
    // question gets "1".
    plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        asked.push_back(question);
        if (question.Kind == plib::TString(L"file")) return plib::TString::FromUtf8(answer);
        return plib::TString(L"1");
    });
    // The text as UTF-16LE after FF FE, with the log files' line ends.
    answer = (folder.Temp() / "saved.txt").string();
    window->OnSaveAs();
    const std::string saved = FileText(plib::TString::FromUtf8(answer));
    std::string lines = view;
    // Each LF becomes CR LF; adding 2 steps past the inserted pair so the same LF is not found
    // again.
    for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; at += 2) lines.replace(at, 1, "\r\n");
    std::u16string wide;
    // Every UTF-16 unit becomes two bytes after the two-byte mark, which the size check below
    // counts.
    for (wchar_t c : plib::TString::FromUtf8(lines).ToStdWString()) wide.push_back(static_cast<char16_t>(c));
    ASSERT_EQ(saved.size(), 2 + 2 * wide.size());
    EXPECT_EQ(saved.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(std::memcmp(saved.data() + 2, wide.data(), 2 * wide.size()), 0);

    // Clear empties the view only: the file keeps its entries and new ones still show.
    const std::string file = FileText(PathOf(item));
    // Clear empties the view but leaves the log file untouched, and later entries still appear.
    window->OnClear();
    EXPECT_EQ(ViewText(*window), "");
    EXPECT_EQ(FileText(PathOf(item)), file);
    client->Say(3, "Client> NOOP");
    EXPECT_NE(ViewText(*window).find("Client> NOOP"), std::string::npos);

    // An empty view saves only the mark.
    window->OnClear();
    answer = (folder.Temp() / "empty.txt").string();
    window->OnSaveAs();
    EXPECT_EQ(FileText(plib::TString::FromUtf8(answer)), "\xFF\xFE");

    // A file that cannot be written is reported; a cancelled dialog writes nothing.
    asked.clear();
    // The folder does not exist, so the write fails and a second question, of kind "task", reports
    // it with the error text.
    answer = (folder.Temp() / "missing" / "x.txt").string();
    window->OnSaveAs();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].Kind.ToUtf8(), "task");
    bool named = false;
    for (const auto& text : asked[1].Texts) named = named || text.ToUtf8().find("Could not save the file:\r\n[") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_FALSE(std::filesystem::exists(answer));
    answer.clear();
    asked.clear();
    // With an empty answer only the file question is asked, with no error question after it.
    window->OnSaveAs();
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(LogWindow, TheWindowGoesWhileConnectionsLogAndTheirFilesGoOnInTheLongForm)
{
    Item item = nullptr;
    auto client = WatchPane("busy", &item);
    window->GetTree()->setCurrentItem(item);
    const plib::TString path = PathOf(item);
    std::atomic<bool> stop{false};
    // The logger keeps writing to the shown pane until stopped, so the window is destroyed in the
    // middle of the flood.
    std::thread logger([&] {
        for (int i = 0; !stop; ++i) client->Say(3, "tick " + std::to_string(i));
    });
    kittest::WaitUntil([&] { return ViewText(*window).find("tick 100\n") != std::string::npos; }, 30000);
    // Once the window is gone, the client's writer switches to the long form, whose lines carry a
    // " LOGIC] " tag.
    window.reset();
    client->Say(3, "after the window");
    stop = true;
    logger.join();
    const std::string file = FileText(path);
    EXPECT_NE(file.find(" LOGIC] : after the window\r\n"), std::string::npos);
    // Lines written before the window went stay in the short form in the same file.
    EXPECT_NE(file.find(" : tick 1\r\n"), std::string::npos);
}

} // namespace
