// The file pane's context menu, Copy and Cut with the clipboard's owner mark, the pane
// identifiers, drops refused by the query and the Properties window (offscreen, scripted
// connection panes and real local folders).
#include "pane_set_support.h"

#include "language/translation.h"
#include "base/file_utils.h"
#include "base/test_answers.h"
#include "panes/drag_data.h"
#include "panes/file_properties_dialog.h"
#include "panes/pane_clipboard.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>

#include <filesystem>
#include <fstream>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

// Exercises the file pane's context menu, its Copy and Cut commands, its pane identifiers, its
// drag-and-drop answers, its drop decisions and its Properties window, using scripted connection
// panes and real local folders in a temporary directory. The fixture fills a CPaneSet with folder
// listings and a small local tree, then each test opens panes, selects rows by name through the
// grid's selection model and calls MakeCellContextMenu, OnCommand or the drop helpers. Clipboard
// state is shared between steps, so it is cleared before and after each test, and kittest::Settle
// runs queued work before any check that depends on it. The menu and drop tables compare whole
// results case by case, with each case's name attached to a failure.
enum : UINT {
    Open = 40021,
    Download = 40017,
    Rename = 40007,
    Delete = 40008,
    NewFolder = 40028,
    CopyUrl = 40025,
    CustomCommand = 40026,
    Cut = 57635,
    Copy = 57634,
    Paste = 57637,
    Properties = 40030,
};

// One menu entry as the test compares it: the command id (0 for a sub-menu, -1 for a separator)
// and "*" after a bold one.
std::vector<std::string> Shown(QMenu& menu)
{
    // Walks the actions in menu order, so the comparison also checks the order. A separator
    // becomes "-", a sub-menu becomes its text plus ">", and any other entry becomes the decimal
    // of its data value.
    std::vector<std::string> items;
    for (QAction* action : menu.actions()) {
        std::string item;
        if (action->isSeparator())
            item = "-";
        else if (action->menu())
            item = action->text().toStdString() + ">";
        else
            item = std::to_string(action->data().toUInt());
        // The star is added after any kind of entry, so a bold Download reads "40017*".
        if (action->font().bold())
            item += "*";
        items.push_back(item);
    }
    return items;
}

// Holds one pane set per test. Its folder map feeds the scripted connection panes, and its
// temporary directory backs the local panes.
class PaneClipboard : public ::testing::Test {
protected:
    // Widgets need an application object before any pane is built, and one is enough for the whole
    // suite.
    static void SetUpTestSuite() { EnsureApplication(); }

    void SetUp() override
    {
        // Keys end in a slash, as the panes' folder paths do. The sizes 5 and 7 come back later
        // when Copy puts a.txt on the clipboard.
        m_Folders[L"/pub/"] = {Entry(L"docs", true), Entry(L"a.txt", false, 5), Entry(L"b.txt", false, 7)};
        m_Folders[L"/"] = {Entry(L"pub", true)};
        // The tree is folder/sub plus one.txt, which holds 5 bytes. The drop tests navigate into
        // folder/ to reach a sub row, and the Properties test reads one.txt's size.
        fs::create_directories(m_Dir.Path() / "folder" / "sub");
        std::ofstream(m_Dir.Path() / "one.txt") << "12345";
        // A leftover clipboard from an earlier test would otherwise set an owner mark or a pending
        // cut before this test begins.
        QGuiApplication::clipboard()->clear();
    }

    void TearDown() override
    {
        // Panes are dropped before the clipboard is cleared. Settle then runs any queued work from
        // them before the next test starts.
        m_Panes.clear();
        QGuiApplication::clipboard()->clear();
        kittest::Settle();
    }

    // Every scripted server opens on /pub/, so a new connection pane lists docs, a.txt and b.txt.
    CRegisteredFtpServer Record(const wchar_t* type, const wchar_t* name = L"scripted")
    {
        CRegisteredFtpServer record;
        record.Name = name;
        record.Address = L"h";
        record.Type = type;
        record.DefaultRemotePath = L"/pub/";
        return record;
    }

    // Passing false builds a pane with no download callback. Its menu loses Download, Copy URL,
    // Cut and Copy.
    CFileBrowserDialog& Add(const CRegisteredFtpServer& record, bool withDownloadCallback = true)
    {
        return m_Set.Add(record, withDownloadCallback);
    }

    CFileBrowserDialog& Local(const std::string& folder) { return Add(LocalRecord(folder)); }
    // Carries a trailing slash, matching the folder form the panes use and compare against.
    std::string Root() const { return m_Dir.Path().string() + "/"; }

    // Returns the index of the first row whose name matches, or -1 when no row matches.
    static int RowOf(CFileBrowserDialog& pane, const std::wstring& name)
    {
        const auto names = RowNames(pane);
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }

    // Clears the selection first, so an empty list leaves nothing selected; the menu cases use
    // that as a click on the empty area. Because current is set with NoUpdate, focus lands on the
    // last name without changing the selection. A failed ASSERT here ends only this helper, not
    // the calling test.
    static void Select(CFileBrowserDialog& pane, const std::vector<std::wstring>& names)
    {
        CExtGridWnd2& grid = *pane.UI.FileList;
        grid.GetView()->clearSelection();
        for (const std::wstring& name : names) {
            const int row = RowOf(pane, name);
            ASSERT_GE(row, 0) << "no row " << plib::TString(name).ToUtf8();
            grid.GetView()->selectionModel()->select(grid.GetModel()->index(row, 0),
                                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
            grid.GetView()->selectionModel()->setCurrentIndex(grid.GetModel()->index(row, 0),
                                                              QItemSelectionModel::NoUpdate);
        }
    }

    CPaneSet m_Set;
    // These references are declared after m_Set and are initialised from it, so they alias the
    // set's own folder map and pane list.
    std::map<std::wstring, std::vector<WIN32_FIND_DATAW>>& m_Folders = m_Set.Folders;
    std::vector<FileBrowserPtr>& m_Panes = m_Set.Panes;
    // The directory's path is under a name prefix, and the directory is created fresh for each
    // test.
    testsupport::CTempDir m_Dir{"corvane-clip"};
};

// ---- Context menu ---------------------------------------------------------------------------------

TEST_F(PaneClipboard, TheMenuIsTrimmedToTheSelectionTheServerAndThePane)
{
    // These five panes cover plain FTP, SFTP, a pane without callbacks, a local pane on the
    // temporary root, and a local pane on the file-system root.
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP", L"ftp server"));
    CFileBrowserDialog& sftp = Add(Record(L"Secure FTP", L"sftp server"));
    CFileBrowserDialog& bare = Add(Record(L"Explicit FTPS", L"no callbacks"), false);
    CFileBrowserDialog& local = Local(Root());
    CFileBrowserDialog& top = Local("/");

    using Items = std::vector<std::string>;
    // A sub-menu shows as its text plus ">" in Shown, so the Reload and Upload entries are
    // compared by label.
    const std::string reload = "Reload every>";
    const std::string upload = "&Upload>";
    // Read across the cases, the tables show the rules. Open is bold for a single folder and
    // Download is bold for a single file, and two selected entries get no bold. SFTP loses Custom
    // Command, local panes gain Upload and Properties but lose Reload, and the empty area shows no
    // entry commands and no separator.
    struct Case {
        const char* name;
        CFileBrowserDialog* pane;
        std::vector<std::wstring> selected;
        Items items;
    } const cases[] = {
        {"empty area of an FTP pane", &ftp, {}, {"40028", "40025", "40026", "57635", "57634", "57637", reload}},
        {"one remote file", &ftp, {L"a.txt"},
         {"40017*", "40007", "40008", "-", "40028", "40025", "40026", "57635", "57634", "57637", reload}},
        {"one remote folder", &ftp, {L"docs"},
         {"40021*", "40017", "40007", "40008", "-", "40028", "40025", "40026", "57635", "57634", "57637", reload}},
        {"two remote files", &ftp, {L"a.txt", L"b.txt"},
         {"40017", "40007", "40008", "-", "40028", "40025", "40026", "57635", "57634", "57637", reload}},
        {"a folder and a file", &ftp, {L"docs", L"a.txt"},
         {"40017", "40007", "40008", "-", "40028", "40025", "40026", "57635", "57634", "57637", reload}},
        {"an SFTP pane", &sftp, {L"a.txt"},
         {"40017*", "40007", "40008", "-", "40028", "40025", "57635", "57634", "57637", reload}},
        {"a pane without a download callback", &bare, {L"a.txt"},
         {"40007", "40008", "-", "40028", "40026", "57637", reload}},
        {"the local pane, a file", &local, {L"one.txt"},
         {"40021*", upload, "40007", "40008", "-", "40028", "40025", "57635", "57634", "57637", "40030"}},
        {"the local pane, empty area", &local, {}, {"40028", "40025", "57635", "57634", "57637"}},
        {"the local pane at /", &top, {L"tmp"}, {"40021*", upload, "-", "57634", "57637", "40030"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Selecting before each menu matters, because the entries depend on what is selected when
        // the menu is built.
        Select(*c.pane, c.selected);
        // A null result means no menu at all, as for a message row.
        std::unique_ptr<QMenu> menu = c.pane->MakeCellContextMenu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(Shown(*menu), c.items);
        // Copy and Cut act on a selection.
        for (QAction* action : menu->actions()) {
            // A pane that shows neither Copy nor Cut skips this check, because the loop only tests
            // entries that are present.
            if (action->data().toUInt() == Copy || action->data().toUInt() == Cut) {
                EXPECT_EQ(action->isEnabled(), !c.selected.empty());
            }
        }
    }
}

// Each connection pane is named with its scheme, so that an FTP and an FTPS pane of one name (quick
// connect names both after the user and the address) read apart.
TEST_F(PaneClipboard, TheUploadMenuListsTheConnectionPanesAndOpensANewConnection)
{
    // Two panes share a name and differ only in type, so only the scheme prefix tells their Upload
    // entries apart.
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP", L"alice@127.0.0.1:23485"));
    Add(Record(L"Secure FTP", L"second"));
    Add(Record(L"Explicit FTPS", L"alice@127.0.0.1:23485"));
    CFileBrowserDialog& local = Local(Root());
    // Only this pane moves to "/", so its entry reads "into /" while the others keep the default
    // /pub/.
    ftp.ChangeDirectory(true, plib::TString(), L"/");
    ASSERT_TRUE(WaitListed(ftp, L"/"));
    Select(local, {L"one.txt"});

    // The main window's Open URL command, as a top-level window with that action.
    QWidget frame;
    // The file menu is parented to frame, so the action can be found from the local pane once that
    // pane is parented to frame too.
    QMenu file(&frame);
    QAction* openUrl = file.addAction(QStringLiteral("Open URL"));
    // This is the data value the test gives the Open URL action. The pane's last Upload entry ends
    // up triggering this action.
    openUrl->setData(32818u);
    int opened = 0;
    QObject::connect(openUrl, &QAction::triggered, [&] { ++opened; });
    local.setParent(&frame);

    std::unique_ptr<QMenu> menu = local.MakeCellContextMenu();
    ASSERT_TRUE(menu);
    // Keeps the last action that has a sub-menu. The local file menu has only one, Upload.
    QMenu* upload = nullptr;
    for (QAction* action : menu->actions())
        if (action->menu())
            upload = action->menu();
    ASSERT_TRUE(upload);
    QStringList texts;
    std::vector<UINT> ids;
    for (QAction* action : upload->actions()) {
        texts << action->text();
        // Separators are recorded as 0 so the id list lines up with the text list.
        ids.push_back(action->isSeparator() ? 0 : action->data().toUInt());
    }
    // There is one entry per connection pane in the order they were added, written as the scheme,
    // the pane name, ", into " and that pane's current folder. A separator comes next, then the
    // translated new-connection entry.
    EXPECT_EQ(texts.join("|").toStdString(),
              "ftp://alice@127.0.0.1:23485, into /|sftp://second, into /pub/|ftpsx://alice@127.0.0.1:23485, into "
              "/pub/||" + ToQString(TranslateTextToCString(L"Connect to a new server...")).toStdString());
    EXPECT_EQ(ids, (std::vector<UINT>{7024, 7025, 7026, 0, 99}));
    // The chosen entry runs from the event loop, once the menu has done with the choice.
    upload->actions().back()->trigger();
    // Right after trigger the count is still 0; only Settle runs the queued call.
    EXPECT_EQ(opened, 0);
    kittest::Settle();
    EXPECT_EQ(opened, 1);
    // Unparenting hands the pane back before frame goes out of scope, since destroying a Qt parent
    // also deletes its child widgets.
    local.setParent(nullptr);
}

TEST_F(PaneClipboard, AMessageRowGetsNoMenu)
{
    // With /pub/ empty and /missing/ absent from the map, the listing shows a message row instead
    // of entries.
    m_Folders[L"/pub/"] = {};
    CFileBrowserDialog& pane = Add(Record(L"Plain FTP"));
    pane.ChangeDirectory(true, plib::TString(), L"/missing/");
    ASSERT_TRUE(WaitListed(pane));
    // The row exists but names no file, so the menu factory must return null rather than a menu
    // for it.
    ASSERT_FALSE(RowNames(pane).empty());
    EXPECT_FALSE(pane.MakeCellContextMenu());
}

// ---- Copy, Cut and the owner mark -----------------------------------------------------------------

TEST_F(PaneClipboard, CopyPutsTheBlockAndTheOwnerMarkOnTheClipboard)
{
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP"));
    Select(ftp, {L"a.txt"});
    ftp.OnCommand(Copy);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    // The owner mark stores the copying pane's identifier beside the data block.
    EXPECT_EQ(ReadOwnerPaneId(data), std::optional<std::int64_t>(ftp.m_PaneId));
    QByteArray block;
    // GetDropFormat picks the block format and fills block with the raw bytes that
    // GetFilesFromClipboard decodes.
    ASSERT_EQ(GetDropFormat(data, block), kUploadInfoFormat);
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = 0;
    ASSERT_TRUE(GetFilesFromClipboard(kUploadInfoFormat, block.constData(), block.size(), entries, id));
    EXPECT_EQ(id, ftp.m_PaneId);
    ASSERT_EQ(entries.size(), 1u);
    // Clipboard entries carry the full remote path, not just the row name.
    EXPECT_EQ(entries[0].cFileName, L"/pub/a.txt");
    EXPECT_EQ(GetFindDataSize(entries[0]), 5u);
    // Copy never marks a cut, even though it writes the same data.
    EXPECT_FALSE(ftp.m_CutPending);
}

TEST_F(PaneClipboard, ACutStaysPendingOnlyWhileTheClipboardHoldsThePanesData)
{
    CFileBrowserDialog& first = Add(Record(L"Plain FTP", L"first"));
    CFileBrowserDialog& second = Add(Record(L"Plain FTP", L"second"));
    Select(first, {L"a.txt"});
    Select(second, {L"b.txt"});

    // Each step runs, then the pending flag is checked. Only a Cut whose data is still on the
    // clipboard keeps first pending, and any later clipboard write, from any pane or program, ends
    // it.
    struct Step {
        const char* name;
        std::function<void()> action;
        bool pending;
    } const steps[] = {
        {"Cut", [&] { first.OnCommand(Cut); }, true},
        {"Copy in the same pane", [&] { first.OnCommand(Copy); }, false},
        {"Cut again", [&] { first.OnCommand(Cut); }, true},
        {"Copy in another pane", [&] { second.OnCommand(Copy); }, false},
        {"Cut again", [&] { first.OnCommand(Cut); }, true},
        {"another program's text", [&] { QGuiApplication::clipboard()->setText(QStringLiteral("x")); }, false},
        {"Cut again", [&] { first.OnCommand(Cut); }, true},
        {"the clipboard cleared", [&] { QGuiApplication::clipboard()->clear(); }, false},
    };
    for (const Step& step : steps) {
        step.action();
        // Clipboard change notices can arrive later, so the flag is checked only after queued
        // events run.
        kittest::Settle();
        EXPECT_EQ(first.m_CutPending, step.pending) << step.name;
        // The second pane only ever copies, so its flag stays false throughout.
        EXPECT_FALSE(second.m_CutPending) << step.name;
    }
    // Without a selection Copy and Cut do nothing.
    first.OnCommand(Cut);
    first.UI.FileList->GetView()->clearSelection();
    first.OnCommand(Copy);
    EXPECT_TRUE(first.m_CutPending);
    EXPECT_EQ(ReadOwnerPaneId(QGuiApplication::clipboard()->mimeData()), std::optional<std::int64_t>(first.m_PaneId));
}

// A path of more than 259 characters is copied whole, without a word: the clipboard's block
// carries it, and reads back as the path the pane shows (it refused the copy with a message).
TEST_F(PaneClipboard, APathOfAnyLengthIsCopiedWhole)
{
    // With a 120-character folder and a 200-character name, the full path is well past 300
    // characters.
    const std::string name(200, 'n');
    const fs::path deep = m_Dir.Path() / std::string(120, 'd');
    fs::create_directories(deep);
    std::ofstream(deep / name) << "x";
    // The length is measured in UTF-16 units, the same unit as the 259-character limit in the
    // comment above.
    ASSERT_GT(plib::ToUtf16(plib::TString::FromUtf8((deep / name).string())).size(), 300u);
    CFileBrowserDialog& local = Local(deep.string() + "/");
    Select(local, {W(name)});
    // Text is placed first so a refused copy is visible: the clipboard would still hold text and
    // no block format.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    std::vector<plib::CTestQuestion> asked;
    // Any question the pane asks is recorded and answered "1". The previous answer function is
    // restored right after the copy, so later tests are unaffected.
    const auto previous = plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        asked.push_back(question);
        return plib::TString(L"1");
    });
    local.OnCommand(Copy);
    plib::SetTestAnswerFunction(previous);

    // An empty list shows the copy went through with no message or prompt.
    EXPECT_TRUE(asked.empty());
    QByteArray block;
    ASSERT_EQ(GetDropFormat(QGuiApplication::clipboard()->mimeData(), block), kUploadInfoFormat);
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = 0;
    ASSERT_TRUE(GetFilesFromClipboard(kUploadInfoFormat, block.constData(), static_cast<std::size_t>(block.size()), entries, id));
    EXPECT_EQ(id, local.m_PaneId);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cFileName, W((deep / name).string()));
}

// ---- Pane identifiers -----------------------------------------------------------------------------

TEST_F(PaneClipboard, IdentifiersFindOpenPanesOnly)
{
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP"));
    CFileBrowserDialog& local = Local(Root());
    // Identifiers differ per pane, and 0 is never given to a connection pane.
    EXPECT_NE(ftp.m_PaneId, local.m_PaneId);
    EXPECT_NE(ftp.m_PaneId, 0);
    // Any open pane can resolve any other pane's identifier, including its own.
    EXPECT_EQ(ftp.GetBrowserById(ftp.m_PaneId).get(), &ftp);
    EXPECT_EQ(ftp.GetBrowserById(local.m_PaneId).get(), &local);
    // 0, the empty identifier, is the local file system.
    EXPECT_EQ(ftp.GetBrowserById(0).get(), &local);
    // An identifier that no open pane holds resolves to null.
    EXPECT_EQ(ftp.GetBrowserById(12345).get(), nullptr);
    // The front pane is the FTP pane, the first one added. Settle lets its removal finish before
    // the lookup.
    const std::int64_t closed = m_Panes.front()->m_PaneId;
    m_Panes.erase(m_Panes.begin());
    kittest::Settle();
    EXPECT_EQ(local.GetBrowserById(closed).get(), nullptr);
}

// ---- Drops the query refuses ----------------------------------------------------------------------

class PaneDrops : public PaneClipboard {
protected:
    // The block of `entries` (full paths) from the pane with `id`, as a drag of another pane has it.
    static std::unique_ptr<QMimeData> Block(std::int64_t id, const std::vector<WIN32_FIND_DATAW>& entries)
    {
        std::vector<char> block;
        // The block packs the source pane's identifier and the entries, and is then wrapped for
        // the upload-info MIME type. The owner token is set to the same identifier.
        MakeUploadInfoBlock(id, entries, block);
        auto data = std::make_unique<QMimeData>();
        data->setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
        PutOwnerToken(*data, id);
        return data;
    }

    static std::unique_ptr<QMimeData> UriList(const std::vector<std::string>& paths)
    {
        std::vector<plib::TString> texts;
        for (const auto& path : paths)
            texts.push_back(plib::TString::FromUtf8(path));
        auto data = std::make_unique<QMimeData>();
        data->setData(kUriListMimeType, MakeUriList(texts));
        return data;
    }

    // The centre of a row's name cell, or a point below the rows for -1.
    static QPoint PointOf(CFileBrowserDialog& pane, int row)
    {
        QAbstractItemView& view = *pane.UI.FileList->GetView();
        // A point 10 pixels in and 5 above the viewport's bottom lands below the few listed rows.
        if (row < 0)
            return QPoint(10, view.viewport()->height() - 5);
        // Uses the Name column's cell, so the point is over the row's name and not over another
        // column.
        return view.visualRect(pane.UI.FileList->GetModel()->index(row, pane.ColumnOf(L"Name"))).center();
    }

    // Drags `data` over the point and reports the action the pane answers while moving (and
    // whether it would take it there).
    static Qt::DropAction DragOver(CFileBrowserDialog& pane, const QMimeData& data, QPoint point,
                                   Qt::KeyboardModifiers keys = Qt::NoModifier,
                                   Qt::DropActions allowed = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction)
    {
        // Item views take drag events on their viewport, so all three events are sent there.
        QWidget* viewport = pane.UI.FileList->viewport();
        QDragEnterEvent enter(point, allowed, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(viewport, &enter);
        // A refused enter ends the drag, and no move is sent.
        if (!enter.isAccepted())
            return Qt::IgnoreAction;
        QDragMoveEvent move(point, allowed, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(viewport, &move);
        // The leave event clears any drag state the pane holds, so the next case starts fresh.
        QDragLeaveEvent leave;
        QApplication::sendEvent(viewport, &leave);
        // The answered action counts only if the move was accepted; otherwise the result is
        // IgnoreAction.
        return move.isAccepted() ? move.dropAction() : Qt::IgnoreAction;
    }
};

TEST_F(PaneDrops, TheQueryRefusesWhatCannotBeTransferred)
{
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP", L"first"));
    CFileBrowserDialog& other = Add(Record(L"Secure FTP", L"second"));
    CFileBrowserDialog& local = Local(Root());
    // Block entries carry full paths, so the remote entry is named by its path.
    const WIN32_FIND_DATAW remoteFile = Entry(L"/pub/a.txt", false, 5);
    WIN32_FIND_DATAW localFolder{};
    // Reads the real folder's find data, then replaces the name with the full path a pane's block
    // would carry.
    ASSERT_TRUE(plib::GetFindData(plib::TString::FromUtf8(Root() + "folder"), localFolder));
    localFolder.cFileName = W(Root() + "folder");
    const WIN32_FIND_DATAW localFile = Entry(W(Root() + "one.txt"), false, 5);

    // A pane that was open when the drag began and closed since.
    std::int64_t closedId = 0;
    {
        // The pane is opened and closed at once, which leaves an identifier that resolved once and
        // now resolves to nothing.
        CFileBrowserDialog& gone = Add(Record(L"Plain FTP", L"gone"));
        closedId = gone.m_PaneId;
        m_Panes.pop_back();
        kittest::Settle();
    }
    // Moving into folder/ gives a sub row. It also makes the dragged folder the parent of the
    // shown folder, which is the case the "own sub-folder" row tests.
    local.ChangeDirectory(true, plib::TString(), W(Root() + "folder/"));
    ASSERT_TRUE(WaitListed(local, W(Root() + "folder/")));

    const auto fromFtp = Block(ftp.m_PaneId, {remoteFile});
    const auto fromOther = Block(other.m_PaneId, {remoteFile});
    const auto fromClosed = Block(closedId, {remoteFile});
    // A fresh identifier that no pane in this process holds stands for a block from another
    // process.
    const auto fromAnotherProcess = Block(MakePaneId(), {remoteFile});
    const auto ownFolder = Block(local.m_PaneId, {localFolder});
    const auto ownFile = Block(local.m_PaneId, {localFile});
    const auto files = UriList({Root() + "one.txt"});
    const auto missing = UriList({Root() + "one.txt", Root() + "missing.txt"});

    const int docs = RowOf(ftp, L"docs");
    const int sub = RowOf(local, L"sub");
    ASSERT_GE(docs, 0);
    ASSERT_GE(sub, 0);
    // The rows show the query's rules. Outside files only copy, and a missing file refuses the
    // whole list. Remote-to-remote drops are refused. Remote-to-local drops move by default and
    // copy with Ctrl, and a link is refused. Blocks whose pane is not open are refused. A folder
    // cannot land inside itself, own entries on their own folder are refused, and own entries onto
    // a folder row are moved.
    struct Case {
        const char* name;
        CFileBrowserDialog* target;
        const QMimeData* data;
        int row;
        Qt::KeyboardModifiers keys;
        Qt::DropAction expected;
    } const cases[] = {
        {"files of another program on a folder row: Copy, never Move", &ftp, files.get(), docs, Qt::NoModifier,
         Qt::CopyAction},
        {"files of another program with Shift: still Copy", &ftp, files.get(), docs, Qt::ShiftModifier, Qt::CopyAction},
        {"a uri-list with a missing file", &ftp, missing.get(), docs, Qt::NoModifier, Qt::IgnoreAction},
        {"remote to remote", &other, fromFtp.get(), -1, Qt::NoModifier, Qt::IgnoreAction},
        {"remote to remote on a folder row", &ftp, fromOther.get(), docs, Qt::NoModifier, Qt::IgnoreAction},
        {"remote to local: Move as our drags allow it", &local, fromFtp.get(), -1, Qt::NoModifier, Qt::MoveAction},
        {"remote to local with Ctrl: Copy", &local, fromFtp.get(), -1, Qt::ControlModifier, Qt::CopyAction},
        {"Ctrl and Shift: a link, never taken", &local, fromFtp.get(), -1, Qt::ControlModifier | Qt::ShiftModifier,
         Qt::IgnoreAction},
        {"a pane closed during the drag", &local, fromClosed.get(), -1, Qt::NoModifier, Qt::IgnoreAction},
        {"a block of another process", &local, fromAnotherProcess.get(), -1, Qt::NoModifier, Qt::IgnoreAction},
        {"a local folder onto its own sub-folder", &local, ownFolder.get(), sub, Qt::NoModifier, Qt::IgnoreAction},
        {"own entries on the empty area of the same pane", &local, ownFile.get(), -1, Qt::NoModifier,
         Qt::IgnoreAction},
        {"own file onto a folder row", &local, ownFile.get(), sub, Qt::NoModifier, Qt::MoveAction},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DragOver(*c.target, *c.data, PointOf(*c.target, c.row), c.keys), c.expected) << c.name;
    }
    // A drag that allows Copy only is never answered Move.
    EXPECT_EQ(DragOver(local, *fromFtp, PointOf(local, -1), Qt::ShiftModifier, Qt::CopyAction), Qt::IgnoreAction);
    EXPECT_EQ(DragOver(local, *fromFtp, PointOf(local, -1), Qt::NoModifier, Qt::CopyAction), Qt::CopyAction);
    // Text is no drop for a pane.
    QMimeData text;
    // Plain text carries no block and no URI list, so even a folder row refuses it.
    text.setText(QStringLiteral("/tmp"));
    EXPECT_EQ(DragOver(local, text, PointOf(local, sub)), Qt::IgnoreAction);
}

TEST_F(PaneDrops, TheFolderRowUnderTheCursorTakesTheFocus)
{
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP"));
    Local(Root());
    const auto files = UriList({Root() + "one.txt"});
    // a.txt is selected first so the switch to docs can be seen.
    Select(ftp, {L"a.txt"});
    const int docs = RowOf(ftp, L"docs");
    EXPECT_EQ(DragOver(ftp, *files, PointOf(ftp, docs)), Qt::CopyAction);
    EXPECT_EQ(SelectedNames(ftp), (std::vector<std::wstring>{L"docs"}));
    EXPECT_EQ(FocusedName(ftp), L"docs");
    // Over a file row the focus goes to no row.
    EXPECT_EQ(DragOver(ftp, *files, PointOf(ftp, RowOf(ftp, L"b.txt"))), Qt::CopyAction);
    // Over a file row the drop is still answered Copy, but no row holds the focus.
    EXPECT_EQ(ftp.UI.FileList->FocusRowGet(), -1);
}

TEST_F(PaneDrops, DecisionsNameTheSourceAndTheDestination)
{
    CFileBrowserDialog& ftp = Add(Record(L"Plain FTP"));
    CFileBrowserDialog& local = Local(Root());
    const std::vector<WIN32_FIND_DATAW> remote = {Entry(L"/pub/a.txt", false, 5)};
    const auto fromFtp = Block(ftp.m_PaneId, remote);
    const auto files = UriList({Root() + "one.txt"});
    // The lambda builds the block once and keeps it const. The format GetDropFormat returns is not
    // needed here.
    const QByteArray ftpBlock = [&] {
        QByteArray block;
        GetDropFormat(fromFtp.get(), block);
        return block;
    }();
    // The URI list bytes are passed with CF_HDROP as their format, the format the upload cases
    // use.
    const QByteArray fileList = files->data(kUriListMimeType);
    // These are name cells of folder rows and act as drop targets. A null cell in a case means the
    // shown folder.
    CExtGridCell* docs = ftp.UI.FileList->GridCellGet(ftp.ColumnOf(L"Name"), RowOf(ftp, L"docs"));
    CExtGridCell* folder = local.UI.FileList->GridCellGet(local.ColumnOf(L"Name"), RowOf(local, L"folder"));

    // A folder given as text is normalised: "/tmp/drop//x/../" loses the doubled slash and the
    // "x/.." pair, giving "/tmp/drop/". For file lists the source is the local pane, and every
    // destination ends in a slash.
    struct Case {
        const char* name;
        CFileBrowserDialog* target;
        QByteArray data;
        UINT format;
        CExtGridCell* cell;
        plib::TString targetFolder;
        CDropDecision::EAction action;
        CFileBrowserDialog* source;
        std::wstring destination;
    } const cases[] = {
        {"download into the local pane's folder", &local, ftpBlock, kUploadInfoFormat, nullptr, {},
         CDropDecision::Download, &ftp, W(Root())},
        {"download into a folder row", &local, ftpBlock, kUploadInfoFormat, folder, {}, CDropDecision::Download, &ftp,
         W(Root() + "folder/")},
        {"download into a given folder", &local, ftpBlock, kUploadInfoFormat, nullptr, L"/tmp/drop//x/../",
         CDropDecision::Download, &ftp, L"/tmp/drop/"},
        {"upload onto a folder row", &ftp, fileList, CF_HDROP, docs, {}, CDropDecision::Upload, &local,
         L"/pub/docs/"},
        {"upload into the shown folder", &ftp, fileList, CF_HDROP, nullptr, {}, CDropDecision::Upload, &local,
         L"/pub/"},
    };
    for (const Case& c : cases) {
        // Decides from raw bytes and a format, with no event involved, and returns the action, the
        // source pane, the destination and the entries.
        const CDropDecision decision = DecideDrop(*c.target, c.data, c.format, c.cell, c.targetFolder);
        EXPECT_EQ(decision.Action, c.action) << c.name;
        EXPECT_EQ(decision.Source.get(), c.source) << c.name;
        EXPECT_EQ(decision.Destination.ToStdWString(), c.destination) << c.name;
        EXPECT_EQ(decision.Entries.size(), 1u) << c.name;
    }
}

// ---- Properties -----------------------------------------------------------------------------------

TEST_F(PaneClipboard, PropertiesWithoutAFileManagerShowOurWindowWithSizeAndMode)
{
    testsupport::CScopedEnv env;
    // The session bus address points at a socket that does not exist, so no desktop service can
    // take the request.
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Root() + "no-bus");
    // The permissions owner read and write plus group read are 0640, shown below as -rw-r-----.
    fs::permissions(m_Dir.Path() / "one.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    CFileBrowserDialog& local = Local(Root());
    Select(local, {L"one.txt"});
    local.OnCommand(Properties);
    CFilePropertiesDialog* dialog = nullptr;
    // The window may appear only after queued work runs, so top-level widgets are polled for a
    // visible one for up to 5000 ms.
    ASSERT_TRUE(kittest::WaitUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* found = qobject_cast<CFilePropertiesDialog*>(widget); found && found->isVisible())
                    dialog = found;
            return dialog != nullptr;
        },
        5000));
    // The dialog holds one list of facts per selected entry, and one entry is selected here.
    ASSERT_EQ(dialog->Facts().size(), 1u);
    std::vector<std::wstring> facts;
    for (const auto& fact : dialog->Facts()[0])
        facts.push_back(fact.ToStdWString());
    EXPECT_NE(std::find(facts.begin(), facts.end(), L"Name: one.txt"), facts.end());
    EXPECT_NE(std::find(facts.begin(), facts.end(), L"Size: 5 bytes (5 bytes)"), facts.end());
    EXPECT_NE(std::find(facts.begin(), facts.end(), L"Mode: -rw-r----- (0640)"), facts.end());
    // Closing the dialog keeps it from staying open into the next test.
    dialog->close();
}

TEST(FileMode, FormatsKindBitsAndOctal)
{
    // Each case pairs a mode with its expected text: a type letter, nine permission letters, then
    // four octal digits without the type bits. A special bit shows in its execute column, lower
    // case over a set x bit and upper case without one, so 02640 gives S in the group column.
    struct Case {
        unsigned mode;
        const wchar_t* text;
    } const cases[] = {
        {S_IFREG | 0644, L"-rw-r--r-- (0644)"},
        {S_IFDIR | 0750, L"drwxr-x--- (0750)"},
        {S_IFLNK | 0777, L"lrwxrwxrwx (0777)"},
        {S_IFREG | 04755, L"-rwsr-xr-x (4755)"},
        {S_IFDIR | 01777, L"drwxrwxrwt (1777)"},
        {S_IFREG | 02640, L"-rw-r-S--- (2640)"},
    };
    // Each case is checked separately, so one wrong mode does not hide the others.
    for (const Case& c : cases)
        EXPECT_EQ(FormatFileMode(c.mode).ToStdWString(), c.text);
}

} // namespace
