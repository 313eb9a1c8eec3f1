#include "pane_test_support.h"

#include "base/file_utils.h"
#include "base/path_utils.h"
#include "language/translation.h"
#include "support/child_run.h"
#include "support/scoped_env.h"
#include "support/second_run_language.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t GiB = 1024ull * 1024 * 1024;

class LocalPane : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    // A local pane showing `folder` (a path ending with '/'), listed.
    CFileBrowserDialog& Open(const std::string& folder)
    {
        m_Pane = CreateFileBrowser(nullptr, LocalRecord(folder));
        m_Pane->resize(800, 500);
        m_Pane->show();
        EXPECT_TRUE(WaitListed(*m_Pane, W(folder)));
        return *m_Pane;
    }

    static void MakeFile(const fs::path& path, std::uintmax_t size = 0)
    {
        std::ofstream(path).put('x');
        fs::resize_file(path, size);
    }

    std::string Root() const { return m_Dir.Path().string() + "/"; }

    // For pane widths of a narrow bar, of the connection bar at 1024 x 720 and of a wide one, each
    // with a folder of fewer rows than the pane shows and one of more: every size, date and name (of
    // at most sixteen characters) shows whole, and the grid scrolls sideways only when the name
    // and the type can give way no further, never because the vertical bar came after a fitting.
    void CheckColumnsShowTextsWhole();

    testsupport::CTempDir m_Dir{"corvane-pane"};
    FileBrowserPtr m_Pane;
};

void LocalPane::CheckColumnsShowTextsWhole()
{
    // Names of up to sixteen characters, sizes of a few hundred bytes.
    const char* const patterns[] = {"invoice-%04d.pdf", "photo_%06d.jpg", "notes-%05d.txt", "Readme-%04d.md"};
    struct Folder {
        std::string name;
        int files;
        bool barShows;
    } const folders[] = {{"few", 3, false}, {"many", 200, true}};
    for (const Folder& folder : folders) {
        fs::create_directory(m_Dir.Path() / folder.name);
        for (int i = 0; i < folder.files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, patterns[i % 4], i);
            MakeFile(m_Dir.Path() / folder.name / name, 600 + i);
        }
    }
    CFileBrowserDialog& pane = Open(Root());
    CExtGridWnd2& grid = *pane.UI.FileList;
    QAbstractItemView& view = *grid.GetView();
    QHeaderView& header = *grid.horizontalHeader();
    // The widest text a column shows in any row, as the grid measures a cell.
    const auto widest = [&](const wchar_t* title) {
        const int column = pane.ColumnOf(title);
        int width = 0;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            width = std::max(width, view.sizeHintForIndex(grid.GetModel()->index(row, column)).width());
        return width;
    };
    const auto section = [&](const wchar_t* title) { return header.sectionSize(pane.ColumnOf(title)); };
    // A column that gives way only to scrolling holds no more than a few pixels beyond its need.
    constexpr int kSlack = 12;

    for (const int width : {800, 400, 360}) {
        // The pane takes its width while it shows no vertical bar; the large folder brings it later.
        pane.ChangeDirectory(true, plib::TString(), W(Root() + folders[0].name + "/"));
        ASSERT_TRUE(WaitListed(pane, W(Root() + folders[0].name + "/")));
        pane.resize(width, 500);
        kittest::Settle();
        for (const Folder& folder : folders) {
            SCOPED_TRACE(testing::Message() << "pane width " << width << ", folder " << folder.name);
            pane.ChangeDirectory(true, plib::TString(), W(Root() + folder.name + "/"));
            ASSERT_TRUE(WaitListed(pane, W(Root() + folder.name + "/")));
            kittest::Settle();
            ASSERT_EQ(grid.RowCountGet(), folder.files);
            ASSERT_EQ(view.verticalScrollBar()->isVisible(), folder.barShows) << "rows below or above the visible count";
            const int room = view.viewport()->width();
            SCOPED_TRACE(testing::Message() << "columns " << section(L"Name") << " + " << section(L"Size") << " + "
                                            << section(L"Type") << " + " << section(L"Date modified") << " px in "
                                            << room << " px");
            for (const wchar_t* title : {L"Name", L"Size", L"Date modified"})
                EXPECT_GE(section(title), widest(title)) << plib::TString(title).ToUtf8() << " is cut";
            if (view.horizontalScrollBar()->isVisible()) {
                EXPECT_LE(section(L"Name"), widest(L"Name") + kSlack) << "the grid scrolls while the name has room";
                EXPECT_LE(section(L"Type"), header.sectionSizeHint(pane.ColumnOf(L"Type")) + kSlack)
                    << "the grid scrolls while the type has room";
                EXPECT_NE(width, 800) << "a wide pane scrolls sideways";
            } else {
                EXPECT_LE(header.length(), room) << "columns reach under the vertical bar or beyond the pane";
            }
        }
    }
}

TEST_F(LocalPane, ShowsFoldersFirstAndOrdersFilesByNameOrBySize)
{
    fs::create_directory(m_Dir.Path() / "b");
    fs::create_directory(m_Dir.Path() / "A");
    MakeFile(m_Dir.Path() / "a", 1 * GiB);   // sparse: no space is taken
    MakeFile(m_Dir.Path() / "d", 3 * GiB);
    MakeFile(m_Dir.Path() / "c", 5 * GiB);
    MakeFile(m_Dir.Path() / "b" / "12:30 a\\b.txt", 10);

    CFileBrowserDialog& pane = Open(Root());
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"A", L"b", L"a", L"c", L"d"}));
    EXPECT_EQ(pane.m_DisplayedFiles.size(), 5u);
    EXPECT_TRUE(pane.m_ListingDone.IsSet());
    EXPECT_EQ(CountLines(pane, L"retrieving content"), 1);
    EXPECT_EQ(CountLines(pane, L"content retrieved"), 1);

    pane.UI.FileList->SortByColumn(pane.ColumnOf(L"Size"), false);
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"A", L"b", L"c", L"d", L"a"}));
    pane.UI.FileList->SortByColumn(pane.ColumnOf(L"Size"), true);
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"A", L"b", L"a", L"d", L"c"}));
    const int sizeColumn = pane.ColumnOf(L"Size");
    EXPECT_EQ(pane.UI.FileList->GridCellGet(sizeColumn, 3)->GetText(), FormatByteSize(3 * GiB));
    EXPECT_TRUE(pane.UI.FileList->GridCellGet(sizeColumn, 0)->GetText().IsEmpty());

    // A name holding ':' and '\' is one name, shown whole.
    pane.ChangeDirectory(true, plib::TString(), W(Root() + "b/"));
    ASSERT_TRUE(WaitListed(pane, W(Root() + "b/")));
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"12:30 a\\b.txt"}));
    EXPECT_FALSE(pane.UI.FileList->GridCellGet(pane.ColumnOf(L"Type"), 0)->GetText().IsEmpty());
}

// Sorted by "Date modified", files go by their times (a file of September 2025 before one of
// December 2026, whose date's text would sort first), equal times by name, in both directions;
// folders first, by name.
TEST_F(LocalPane, SortedByDateFilesGoByTheirTimes)
{
    MakeDatedEntries(m_Dir.Path());
    CheckDateOrder(Open(Root()));
}

TEST_F(LocalPane, ReloadsOnlyAfterAChangeKeepingSelectionAndFocus)
{
    for (const char* name : {"a", "b", "c", "d"})
        MakeFile(m_Dir.Path() / name, 1);
    CFileBrowserDialog& pane = Open(Root());
    EXPECT_TRUE(pane.IsReloadTimerActive());
    EXPECT_EQ(pane.m_ReloadInterval, 1000);

    // An idle folder is never listed again, although the timer ticks every second.
    QTest::qWait(5000);
    EXPECT_EQ(CountLines(pane, L"reloading content"), 0);
    EXPECT_EQ(CountLines(pane, L"retrieving content"), 1);

    // Select a and c, focus c.
    CExtGridWnd2& grid = *pane.UI.FileList;
    QItemSelectionModel& selection = *grid.GetView()->selectionModel();
    for (int row = 0; row < grid.RowCountGet(); ++row) {
        const std::wstring name = pane.GetRowEntry(row)->cFileName;
        if (name == L"a" || name == L"c")
            selection.select(grid.GetModel()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (name == L"c")
            selection.setCurrentIndex(grid.GetModel()->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    ASSERT_EQ(SelectedNames(pane), (std::vector<std::wstring>{L"a", L"c"}));

    // Another listed file goes and a selected one changes: one reload, same names selected.
    fs::remove(m_Dir.Path() / "d");
    std::ofstream(m_Dir.Path() / "a", std::ios::app) << "more";
    ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"reloading content") == 1; }, 30000));
    ASSERT_TRUE(WaitListed(pane));
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_EQ(SelectedNames(pane), (std::vector<std::wstring>{L"a", L"c"}));
    EXPECT_EQ(FocusedName(pane), L"c");
    EXPECT_EQ(pane.GetRowEntry(0)->nFileSizeLow, 5u);
    EXPECT_TRUE(pane.m_BackHistory.empty()) << "a reload is no move";

    QTest::qWait(1500);
    EXPECT_EQ(CountLines(pane, L"reloading content"), 1);
}

TEST_F(LocalPane, FoldersDifferingInCaseAreDifferentFolders)
{
    fs::create_directories(m_Dir.Path() / "t" / "foo");
    fs::create_directories(m_Dir.Path() / "t" / "Foo");
    const std::string foo = Root() + "t/foo/";
    const std::string Foo = Root() + "t/Foo/";
    CFileBrowserDialog& pane = Open(foo);

    // A finished transfer reaches the pane that shows its folder, and only that one.
    struct Case {
        std::string path;
        std::vector<std::wstring> rows;
    } const cases[] = {
        {Foo + "x", {}},
        {Root() + "t/x", {}},
        {foo + "x", {L"x"}},
        {foo + "x", {L"x"}},   // again: the row is refreshed, not added
        {foo + "y", {L"x", L"y"}},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW entry = Entry(W(c.path), false, 7);
        pane.OnUpdate(entry);
        EXPECT_EQ(RowNames(pane), c.rows) << c.path;
    }
    EXPECT_EQ(pane.m_DisplayedFiles.size(), 2u);

    // Going to the folder that differs in case is a move, not a reload.
    pane.ChangeDirectory(true, plib::TString(), W(Foo));
    EXPECT_FALSE(pane.m_IsReload);
    ASSERT_TRUE(WaitListed(pane, W(Foo)));
    EXPECT_EQ(Texts(pane.m_BackHistory), (std::vector<std::wstring>{W(foo)}));
    EXPECT_TRUE(RowNames(pane).empty());
}

TEST_F(LocalPane, SpecialNamesLeadToTheUsersFoldersAndTheTopLevel)
{
    testsupport::CScopedEnv env;
    env.Set("HOME", m_Dir.Path().string());
    fs::create_directories(m_Dir.Path() / "Desktop" / "x");
    fs::create_directories(m_Dir.Path() / "docs");
    CFileBrowserDialog& pane = Open(Root() + "docs/");

    struct Case {
        std::wstring typed;
        std::wstring shown;
    } const cases[] = {
        {L"Desktop/x", W(Root() + "Desktop/x/")},   // parent first, then into x
        {L"My Documents/", W(Root())},
        {L"My Computer", L"/"},
    };
    for (const Case& c : cases) {
        pane.UI.CurrentPath->setEditText(QString::fromStdWString(c.typed));
        pane.OnCommand(CFileBrowserDialog::IdGo);
        EXPECT_TRUE(WaitListed(pane, c.shown)) << c.typed << " -> " << pane.m_CurrentPath.ToStdWString();
    }
    // The box offers the special names and the mounted volumes, the top level among them.
    EXPECT_EQ(pane.UI.CurrentPath->itemText(0), QStringLiteral("Desktop"));
    EXPECT_GE(pane.UI.CurrentPath->findText(QStringLiteral("/")), 3);
    EXPECT_TRUE(pane.UI.Bookmarks->isHidden());

    // Up from the top stays at the top; Backspace is up.
    EXPECT_TRUE(pane.OnGridKeyDown(Qt::Key_Backspace));
    EXPECT_TRUE(WaitListed(pane, L"/"));
    EXPECT_FALSE(pane.OnGridKeyDown(Qt::Key_A));
}

// A narrow pane keeps names readable: the type gives way first (at 360 px it is left out), the
// name never goes below about sixteen average characters, sizes and dates stay whole, and when
// that does not fit the grid scrolls sideways instead of cutting the name to a few letters.
TEST_F(LocalPane, ANarrowPaneKeepsNamesReadableAndScrollsSidewaysWhenTheyDoNotFit)
{
    MakeFile(m_Dir.Path() / "Quarterly reports of the northern region 2019-2026 (final).txt", 4617089843ull);
    MakeFile(m_Dir.Path() / "notes.txt", 12);
    fs::create_directory(m_Dir.Path() / "Installation media for the workstation image");
    CFileBrowserDialog& pane = Open(Root());
    CExtGridWnd2& grid = *pane.UI.FileList;
    QHeaderView& header = *grid.horizontalHeader();
    const int name = pane.ColumnOf(L"Name");
    const int readable = std::min(grid.GetView()->sizeHintForColumn(name),
                                  grid.GetView()->fontMetrics().averageCharWidth() * 16);
    const auto whole = [&](const wchar_t* title) {
        const int column = pane.ColumnOf(title);
        return header.sectionSize(column) >= grid.GetView()->sizeHintForColumn(column);
    };
    struct Case {
        int width;
        bool scrolls;
    } const cases[] = {{1200, false}, {700, false}, {360, false}, {300, true}, {250, true}, {900, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pane width " << c.width);
        pane.resize(c.width, 500);
        kittest::Settle();
        const int columns = header.length();
        const int room = grid.GetView()->viewport()->width();
        EXPECT_GE(header.sectionSize(name), readable) << "the name is cut to a few letters";
        EXPECT_TRUE(whole(L"Size"));
        EXPECT_TRUE(whole(L"Date modified"));
        EXPECT_EQ(grid.GetView()->horizontalScrollBar()->isVisible(), c.scrolls)
            << "columns " << columns << " px in " << room << " px";
        if (!c.scrolls) {
            EXPECT_LE(columns, room) << "the columns fill the pane without scrolling";
        }
    }
}

TEST_F(LocalPane, ColumnsShowSizesDatesAndShortNamesWholeWithOrWithoutTheVerticalBar)
{
    CheckColumnsShowTextsWhole();

    // The same in Russian and in Ukrainian, whose texts are longer.
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "LocalPaneInLanguageChildHalf.*");
}

// A listing scrolled sideways to its end, then another folder, whose columns are fitted anew: the
// header stands where the horizontal bar says the rows are (at the bar's end the last column ends
// at the pane's right edge; elsewhere the column at the bar's value starts at its left edge), not
// where it stood for the columns of the folder before.
TEST_F(LocalPane, AfterAnotherFolderTheHeaderStaysOverTheRowsScrolledSideways)
{
    for (const char* folder : {"long", "other", "short", "empty"})
        fs::create_directory(m_Dir.Path() / folder);
    for (int i = 0; i < 60; ++i) {
        MakeFile(m_Dir.Path() / "long" / ("Quarterly reports of the northern region number " + std::to_string(i) + ".txt"),
                 4617089843ull);
        MakeFile(m_Dir.Path() / "other" / ("Quarterly " + std::to_string(i) + ".txt"), 4617089843ull);
    }
    MakeFile(m_Dir.Path() / "short" / "a.txt", 1);
    struct Case {
        int width;
        const char* next;
    } const cases[] = {{200, "other"}, {300, "other"}, {200, "short"}, {300, "short"}, {200, "empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pane width " << c.width << ", then " << c.next);
        CFileBrowserDialog& pane = Open(Root() + "long/");
        pane.resize(c.width, 500);
        CExtGridWnd2& grid = *pane.UI.FileList;
        QHeaderView& header = *grid.horizontalHeader();
        QScrollBar& bar = *grid.GetView()->horizontalScrollBar();
        const QWidget& viewport = *grid.GetView()->viewport();
        ASSERT_TRUE(kittest::WaitUntil([&] { return bar.maximum() > 0; }, 5000)) << "the listing does not scroll sideways";
        bar.setValue(bar.maximum());
        const auto expected = [&] {
            if (bar.maximum() > 0 && bar.value() == bar.maximum())
                return std::max(header.length() - viewport.width(), 0);
            return header.sectionPosition(header.logicalIndex(bar.value()));
        };
        ASSERT_TRUE(kittest::WaitUntil([&] { return header.offset() == expected() && header.offset() > 0; }, 5000));

        pane.ChangeDirectory(true, plib::TString(), W(Root() + c.next + "/"));
        ASSERT_TRUE(WaitListed(pane, W(Root() + c.next + "/")));
        kittest::WaitUntil([&] { return header.offset() == expected(); }, 5000);
        EXPECT_EQ(header.offset(), expected()) << "bar at " << bar.value() << " of " << bar.maximum() << ", columns "
                                               << header.length() << " px in " << viewport.width() << " px";
    }
}

TEST_F(LocalPane, AMissingTargetShowsTheNotFoundBalloon)
{
    fs::create_directory(m_Dir.Path() / "sub");
    CFileBrowserDialog& pane = Open(Root());
    pane.ChangeDirectory(true, plib::TString(), W(Root() + "nothing-here"));
    ASSERT_TRUE(kittest::WaitUntil([&] { return !BalloonTexts(pane).isEmpty(); }, 30000));
    const QString expected = QStringLiteral("'nothing-here' was not found in\r\n") + QString::fromStdString(Root());
    EXPECT_TRUE(BalloonTexts(pane).contains(expected)) << BalloonTexts(pane).join(QLatin1Char('|')).toStdString();

    // A folder typed without its '/' is entered after its parent is listed.
    pane.ChangeDirectory(true, plib::TString(), W(Root() + "sub"));
    EXPECT_TRUE(WaitListed(pane, W(Root() + "sub/")));
}

// A folder that went away while the pane showed it, whether the folder around it is still there or
// not, shows why at the next F5: "Path not found" in the grid and the status lines under the folder's
// own path, never the folder around it as an empty folder.
TEST_F(LocalPane, AFolderThatWentAwayShowsPathNotFoundNotAnEmptyFolder)
{
    struct Case {
        const char* shown;     // below the test folder
        const char* removed;   // what goes, below the test folder
    } const cases[] = {{"kept/gone/", "kept/gone"}, {"gone/inner/", "gone"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        fs::create_directories(m_Dir.Path() / c.shown);
        MakeFile(m_Dir.Path() / c.shown / "a.txt", 10);
        MakeFile(m_Dir.Path() / "kept.txt", 10);
        CFileBrowserDialog& pane = Open(Root() + c.shown);
        ASSERT_EQ(RowNames(pane), (std::vector<std::wstring>{L"a.txt"}));
        fs::remove_all(m_Dir.Path() / c.removed);

        EXPECT_TRUE(pane.OnGridKeyDown(Qt::Key_F5));
        ASSERT_TRUE(kittest::WaitUntil([&] { return pane.m_LastListResult.code == Ftp::kPathNotFound; }, 30000))
            << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        ASSERT_TRUE(WaitListed(pane, W(Root() + c.shown)));
        EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"Could not retrieve directory content.", L"Path not found"}));
        EXPECT_EQ(CountLines(pane, W(Root() + c.shown + " could not retrieve content")), 1);
        EXPECT_EQ(CountLines(pane, L"content retrieved"), 1) << "only the first listing found its folder";
    }
}

// A folder that the user may not read shows why, as a failed listing does: "Access denied" in the
// grid and the status lines, never an empty folder. The tests run as root, whom no permission
// binds: the pane runs in a child as an unprivileged user.
TEST_F(LocalPane, AFolderTheUserMayNotReadShowsAccessDeniedNotAnEmptyFolder)
{
    testsupport::ExpectUnprivilegedRunPasses("LocalPaneAsUserChildHalf.*");
}

TEST(LocalPaneAsUserChildHalf, AFolderTheUserMayNotReadShowsAccessDeniedNotAnEmptyFolder)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of LocalPane";
    }
    EnsureApplication();
    testsupport::CTempDir dir("corvane-pane-locked");
    dir.WriteFile("locked/inner.txt", "inner");
    dir.WriteFile("open/inner.txt", "inner");
    const std::string root = dir.Path().string() + "/";
    ASSERT_EQ(::chmod((dir.Path() / "locked").c_str(), 0300), 0);
    {
        FileBrowserPtr pane = CreateFileBrowser(nullptr, LocalRecord(root));
        pane->resize(800, 500);
        pane->show();
        ASSERT_TRUE(WaitListed(*pane, W(root)));
        EXPECT_EQ(RowNames(*pane), (std::vector<std::wstring>{L"locked", L"open"}));

        pane->ChangeDirectory(true, plib::TString(), W(root + "locked/"));
        ASSERT_TRUE(WaitListed(*pane, W(root + "locked/")));
        EXPECT_EQ(pane->m_LastListResult.code, Ftp::kAccessDenied);
        EXPECT_EQ(RowNames(*pane), (std::vector<std::wstring>{L"Could not retrieve directory content.", L"Access denied"}));
        EXPECT_EQ(CountLines(*pane, W(root + "locked/ could not retrieve content")), 1);
        EXPECT_EQ(CountLines(*pane, L"content retrieved"), 1) << "only the first folder was listed";

        // A folder the user may read is listed as before.
        pane->ChangeDirectory(true, plib::TString(), W(root + "open/"));
        ASSERT_TRUE(WaitListed(*pane, W(root + "open/")));
        EXPECT_EQ(pane->m_LastListResult.code, Ftp::kComplete);
        EXPECT_EQ(RowNames(*pane), (std::vector<std::wstring>{L"inner.txt"}));
        pane.reset();
        kittest::Settle();
    }
    ::chmod((dir.Path() / "locked").c_str(), 0700);
}

// ---- Remote panes with a scripted inner client ----------------------------------------------------

class ScriptedPane : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override
    {
        m_Panes.clear();
        kittest::Settle();
    }

    CRegisteredFtpServer Record(const wchar_t* type, const wchar_t* address = L"h")
    {
        CRegisteredFtpServer record;
        record.Name = L"scripted";
        record.Address = address;
        record.Type = type;
        return record;
    }

    CFileBrowserDialog& Open(const CRegisteredFtpServer& record)
    {
        auto factory = ScriptedFactory(m_Inner);
        m_Panes.push_back(CreateFileBrowser(nullptr, record));
        m_Panes.back()->show();
        return *m_Panes.back();
    }

    std::shared_ptr<CScriptedClient> m_Inner = std::make_shared<CScriptedClient>();
    std::vector<FileBrowserPtr> m_Panes;
};

TEST_F(ScriptedPane, ARecordWithoutAPortConnectsToItsTypesPort)
{
    m_Inner->AddFolder(L"/", {});
    struct Case {
        const wchar_t* type;
        const wchar_t* address;
        std::wstring used;
    } const cases[] = {
        {L"Secure FTP", L"h", L"h:22"},
        {L"Implicit FTPS", L"h", L"h:990"},
        {L"Plain FTP", L"h", L"h:21"},
        {L"Secure FTP", L"h:2222", L"h:2222"},
    };
    for (const Case& c : cases) {
        CFileBrowserDialog& pane = Open(Record(c.type, c.address));
        ASSERT_TRUE(WaitListed(pane, L"/")) << c.type;
        EXPECT_EQ(m_Inner->Addresses().back(), c.used) << c.type;
        EXPECT_EQ(CountLines(pane, L"Successfully connected to " + c.used), 1);
        EXPECT_FALSE(pane.UI.Bookmarks->isHidden());
    }
}

TEST_F(ScriptedPane, SpecialNamesAreOrdinaryFoldersOnAServer)
{
    m_Inner->AddFolder(L"/", {Entry(L"Desktop", true)});
    m_Inner->AddFolder(L"Desktop/", {Entry(L"x", true)});
    m_Inner->AddFolder(L"Desktop/x/", {Entry(L"inside", false, 3)});
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(pane, L"/"));

    pane.UI.CurrentPath->setEditText(QStringLiteral("Desktop/x"));
    QTest::keyClick(pane.UI.CurrentPath->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(WaitListed(pane, L"Desktop/x/"));
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"inside"}));
    const std::vector<std::wstring> listed = m_Inner->Listed();
    EXPECT_EQ(std::vector<std::wstring>(listed.end() - 2, listed.end()),
              (std::vector<std::wstring>{L"Desktop/", L"Desktop/x/"}));
    // The path box suggests what the last listing showed.
    ASSERT_TRUE(pane.m_AutoComplete);
    EXPECT_EQ(pane.m_AutoComplete->GetStrings(),
              (std::vector<plib::TString>{L"Desktop/x/", L"Desktop/x/inside"}));
}

TEST_F(ScriptedPane, AFailedListingShowsItsErrorAndLeavesTheReloadOff)
{
    m_Inner->AddFolder(L"/", {Entry(L"gone", true)});
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(pane, L"/"));
    pane.OnReloadInterval(40033);
    EXPECT_EQ(pane.m_ReloadInterval, 14999);
    EXPECT_TRUE(pane.IsReloadTimerActive());

    pane.ChangeDirectory(true, plib::TString(), L"/gone/");
    ASSERT_TRUE(WaitListed(pane, L"/gone/"));
    EXPECT_EQ(pane.m_LastListResult.code, Ftp::kPathNotFound);
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"Could not retrieve directory content.", L"Path not found"}));
    EXPECT_EQ(pane.GetRowEntry(0)->cFileName, L"") << "a message row has the zero entry";
    EXPECT_EQ(CountLines(pane, L"/gone/ could not retrieve content"), 1);
    EXPECT_FALSE(pane.IsReloadTimerActive());

    struct Case {
        UINT id;
        int interval;
    } const commands[] = {{40032, -1}, {40035, 59999}, {40039, 1799999}};
    for (const auto& c : commands) {
        EXPECT_EQ(CFileBrowserDialog::GetTicksForReloadCmdId(c.id), c.interval);
        pane.OnCommand(c.id);
        QAction action;
        action.setData(c.id);
        pane.OnUpdateReloadInterval(&action);
        EXPECT_TRUE(action.isChecked()) << c.id;
    }
    EXPECT_EQ(CFileBrowserDialog::GetTicksForReloadCmdId(40040), 0);
}

TEST_F(ScriptedPane, TheLocalPaneShowsAFolderForAConnectionPaneWithoutAHistoryStep)
{
    testsupport::CTempDir dir("corvane-pane-local");
    fs::create_directory(dir.Path() / "target");
    m_Inner->AddFolder(L"/", {});
    FileBrowserPtr local = CreateFileBrowser(nullptr, LocalRecord(dir.Path().string() + "/"));
    ASSERT_TRUE(WaitListed(*local, W(dir.Path().string() + "/")));
    CFileBrowserDialog& remote = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(remote, L"/"));

    // Without the main window's list the pane is its own local pane (and says so in the log).
    EXPECT_EQ(remote.GetLocalBrowser(), m_Panes.back());
    remote.GetConnectedBrowsersCallback = [&] { return FileBrowserList{m_Panes.back(), local}; };
    EXPECT_EQ(remote.GetLocalBrowser(), local);
    EXPECT_EQ(local->GetLocalBrowser(), local);

    const std::wstring target = W(dir.Path().string() + "/target/");
    remote.ShowFolderInLocalPane(target);
    EXPECT_FALSE(local->m_ListingDone.IsSet());
    EXPECT_TRUE(WaitListed(*local, target));
    EXPECT_TRUE(local->m_BackHistory.empty());
    EXPECT_EQ(remote.m_CurrentPath, L"/");
    local.reset();
}

TEST_F(ScriptedPane, StatusLinesFromAnotherThreadKeepTheirOrder)
{
    m_Inner->AddFolder(L"/", {});
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(pane, L"/"));
    const int before = pane.UI.StatusLines->count();
    std::thread worker([&pane] {
        for (int i = 0; i < 50; ++i)
            pane.AddStatusMessage(plib::TString::FromInt64(i));
    });
    worker.join();
    ASSERT_TRUE(kittest::WaitUntil([&] { return pane.UI.StatusLines->count() == before + 50; }, 30000));
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(pane.UI.StatusLines->itemText(before + i).endsWith(QStringLiteral(": ") + QString::number(i))) << i;
    EXPECT_EQ(pane.UI.StatusLines->currentIndex(), before + 49);
}

// A pane of a program whose file name holds "admin" (any case) has no bookmarks button: this test
// runs a copy of its own program under such a name.
TEST_F(ScriptedPane, AnAdministratorsProgramShowsNoBookmarksButton)
{
    const plib::TString self = plib::GetModulePath();
    m_Inner->AddFolder(L"/", {});
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    if (GetFileNameFromPath(self).FindNoCase(L"admin") >= 0) {
        EXPECT_TRUE(pane.UI.Bookmarks->isHidden());
        return;
    }
    EXPECT_FALSE(pane.UI.Bookmarks->isHidden());
    testsupport::CTempDir dir("corvane-pane-admin");
    const fs::path copy = dir.Path() / "corvane-ADMIN-pane";
    fs::copy_file(self.ToUtf8(), copy);
    const std::string command = copy.string() +
                                " --gtest_filter=ScriptedPane.AnAdministratorsProgramShowsNoBookmarksButton > " +
                                (dir.Path() / "out.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(dir.Path() / "out.txt");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// A path without its '/' lists the parent and opens the entry there; a listing asked for before it
// and still on its way ends first and must leave the entry to the parent's listing.
TEST_F(ScriptedPane, APathWithoutItsSlashIsOpenedWhateverListingIsStillOnItsWay)
{
    m_Inner->AddFolder(L"/", {Entry(L"pub", true), Entry(L"other", true)});
    m_Inner->AddFolder(L"/pub/", {Entry(L"inside.txt", false, 3)});
    m_Inner->AddFolder(L"/other/", {Entry(L"o.txt", false, 1)});
    struct Case {
        const char* name;
        const wchar_t* startFolder;
        // Asked for in the same step as "/pub", before it (none: the connection's first listing is
        // the one on its way).
        const wchar_t* before;
    } const cases[] = {
        {"another folder's listing", L"/", L"/other/"},
        {"a reload of the folder shown", L"/other/", L"/other/"},
        {"a listing of the parent itself", L"/other/", L"/"},
        {"the connection's first listing", L"/other/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRegisteredFtpServer record = Record(L"Plain FTP");
        record.DefaultRemotePath = c.startFolder;
        CFileBrowserDialog& pane = Open(record);
        if (c.before) {
            ASSERT_TRUE(WaitListed(pane, c.startFolder));
            pane.ChangeDirectory(true, plib::TString(), c.before);
        }
        pane.ChangeDirectory(true, plib::TString(), L"/pub");
        EXPECT_TRUE(WaitListed(pane, L"/pub/")) << "the pane shows " << pane.GetCurrentPath().ToUtf8() << ", balloons: "
                                                << BalloonTexts(pane).join(QLatin1Char('|')).toStdString();
        kittest::Settle();
        EXPECT_EQ(pane.GetCurrentPath(), plib::TString(L"/pub/"));
        EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"inside.txt"}));
        EXPECT_TRUE(BalloonTexts(pane).isEmpty()) << BalloonTexts(pane).join(QLatin1Char('|')).toStdString();
        m_Panes.clear();
        kittest::Settle();
    }
}

// Transfers that finish into the shown folder of many rows: each shows in its own row at once (an
// existing name changes its row, a new name adds one), and the rows they moved or added are
// sorted in by one sort afterwards, to the order a sort of all rows gives.
TEST_F(ScriptedPane, FinishedTransfersChangeTheirOwnRowsAndShareOneSort)
{
    constexpr int kFiles = 3000;
    std::vector<WIN32_FIND_DATAW> listed;
    for (int i = 0; i < kFiles; ++i)
        listed.push_back(Entry(L"f" + std::to_wstring(i), false, 1000 + i));
    listed.push_back(Entry(L"sub", true));
    m_Inner->AddFolder(L"/", listed);
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(pane, L"/"));
    CExtGridWnd2& grid = *pane.UI.FileList;
    grid.SortByColumn(pane.ColumnOf(L"Size"), false);
    kittest::Settle();
    int sorts = 0;
    QObject::connect(grid.GetModel(), &QAbstractItemModel::layoutAboutToBeChanged, [&sorts] { ++sorts; });
    auto rowsNamed = [&](const std::wstring& name) {
        std::vector<int> rows;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            if (const WIN32_FIND_DATAW* entry = pane.GetRowEntry(row); entry && entry->cFileName == name)
                rows.push_back(row);
        return rows;
    };

    struct Case {
        std::wstring name;
        ULONGLONG size;
        bool added;
    } const cases[] = {
        {L"f1500", 2500, false},         // still between its neighbours
        {L"f10", 5000000, false},        // from the middle to the top
        {L"f2999", 1, false},            // from the top to the bottom
        {L"new", 7000, true},            // a new name
        {L"f10", 3, false},              // the same file again: its row, not a second one
        {L"f0", 1500, false},            // among rows of equal size
        {L"f1499", 2500, false},         // next to one that moved
        {L"new", 4000000000ull, false},  // the added one again
    };
    const int before = grid.RowCountGet();
    int added = 0;
    for (const Case& c : cases) {
        pane.OnUpdate(Entry(L"/" + c.name, false, c.size));
        added += c.added;
        const std::vector<int> rows = rowsNamed(c.name);
        ASSERT_EQ(rows.size(), 1u) << "one row of " << c.name;
        EXPECT_EQ(grid.GridCellGet(pane.ColumnOf(L"Size"), rows[0])->GetText(), FormatByteSize(c.size)) << c.name;
        EXPECT_EQ(GetFindDataSize(*pane.GetRowEntry(rows[0])), c.size) << c.name;
        EXPECT_EQ(grid.RowCountGet(), before + added) << c.name;
        EXPECT_EQ(sorts, 0) << "no sort per file: " << c.name;
    }
    EXPECT_EQ(pane.m_DisplayedFiles.size(), static_cast<std::size_t>(grid.RowCountGet()));

    ASSERT_TRUE(kittest::WaitUntil([&] { return sorts > 0; }, 30000)) << "the rows were never sorted";
    kittest::Settle();
    EXPECT_EQ(sorts, 1);
    const std::vector<std::wstring> shown = RowNames(pane);
    EXPECT_EQ(shown[0], L"sub");
    EXPECT_EQ(shown[1], L"new");
    EXPECT_EQ(shown.back(), L"f2999");
    grid.ResortRows();
    EXPECT_EQ(RowNames(pane), shown) << "a sort of all rows moves none";
}

// The source of a move, once deleted, leaves the pane that shows its folder: its row goes, every
// other row keeps its own entry, and later reports still find theirs. A report about a name the
// pane does not show, or about another folder, changes nothing.
TEST_F(ScriptedPane, DeletedSourcesLeaveTheirRowsAndTheOthersKeepTheirEntries)
{
    m_Inner->AddFolder(L"/", {Entry(L"a", false, 10), Entry(L"b", false, 20), Entry(L"c", false, 30),
                              Entry(L"d", false, 40), Entry(L"e", false, 50), Entry(L"sub", true)});
    CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
    ASSERT_TRUE(WaitListed(pane, L"/"));
    pane.OnUpdate(Entry(L"/new", false, 60));   // a row a transfer added
    CExtGridWnd2& grid = *pane.UI.FileList;
    // Every row shows its own entry: the name and the size of the entry its row data leads to.
    const auto expectRowsShowTheirEntries = [&] {
        ASSERT_EQ(pane.m_DisplayedFiles.size(), static_cast<std::size_t>(grid.RowCountGet()));
        for (int row = 0; row < grid.RowCountGet(); ++row) {
            const WIN32_FIND_DATAW* entry = pane.GetRowEntry(row);
            ASSERT_NE(entry, nullptr) << row;
            EXPECT_EQ(grid.GridCellGet(pane.ColumnOf(L"Name"), row)->GetText().ToStdWString(), entry->cFileName);
            if (!IsDirectoryEntry(*entry)) {
                EXPECT_EQ(grid.GridCellGet(pane.ColumnOf(L"Size"), row)->GetText(), FormatByteSize(GetFindDataSize(*entry)))
                    << plib::TString(entry->cFileName).ToUtf8();
            }
        }
    };
    struct Case {
        const wchar_t* deleted;
        std::vector<std::wstring> rows;   // sorted by name, folders first
    } const cases[] = {
        {L"/c", {L"sub", L"a", L"b", L"d", L"e", L"new"}},
        {L"/other/a", {L"sub", L"a", L"b", L"d", L"e", L"new"}},
        {L"/missing", {L"sub", L"a", L"b", L"d", L"e", L"new"}},
        {L"/new", {L"sub", L"a", L"b", L"d", L"e"}},
        {L"/a", {L"sub", L"b", L"d", L"e"}},
        {L"/e", {L"sub", L"b", L"d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plib::TString(c.deleted).ToUtf8());
        pane.OnFileDeleted(Entry(c.deleted, false, 1));
        kittest::Settle();
        EXPECT_EQ(RowNames(pane), c.rows);
        expectRowsShowTheirEntries();
    }
    // A finished transfer still changes its own row.
    pane.OnUpdate(Entry(L"/d", false, 4444));
    pane.OnUpdate(Entry(L"/b", false, 2222));
    kittest::Settle();
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"sub", L"b", L"d"}));
    expectRowsShowTheirEntries();
    EXPECT_EQ(GetFindDataSize(*pane.GetRowEntry(2)), 4444u);
}

TEST_F(ScriptedPane, AClosedPaneDropsTheReportsStillOnTheirWay)
{
    m_Inner->AddFolder(L"/", {Entry(L"f", false, 1)});
    std::weak_ptr<CFileBrowserDialog> gone;
    {
        CFileBrowserDialog& pane = Open(Record(L"Plain FTP"));
        gone = m_Panes.back();
        ASSERT_TRUE(WaitListed(pane, L"/"));
        // Requests queued on the client; the pane goes before their reports arrive.
        for (int i = 0; i < 20; ++i)
            pane.ChangeDirectory(true, plib::TString(), L"/");
        m_Panes.clear();
    }
    kittest::Settle();
    EXPECT_TRUE(gone.expired());
    QTest::qWait(300);
    kittest::Settle();
}

// Not a test of its own: the columns test runs it in the language it names.
using LocalPaneInLanguageChildHalf = testsupport::CSecondRunSuite<LocalPane>;

TEST_F(LocalPaneInLanguageChildHalf, ColumnsShowTextsWhole)
{
    ASSERT_NE(Tr(L"Date modified"), plib::TString(L"Date modified")) << "the pane is not translated";
    CheckColumnsShowTextsWhole();
}


// The menu's Upload stays the command it is in Russian and Ukrainian ("&Выгрузить", "&Вивантажити"),
// whatever noun the transfers window names an upload by.
TEST_F(LocalPane, TheMenuOffersUploadAsACommandInRussianAndUkrainian)
{
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "LocalPaneMenuInLanguageChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using LocalPaneMenuInLanguageChildHalf = testsupport::CSecondRunSuite<LocalPane>;

TEST_F(LocalPaneMenuInLanguageChildHalf, UploadIsACommand)
{
    const std::map<std::wstring, std::wstring> commands = {{L"RUS", L"&Выгрузить"}, {L"UKR", L"&Вивантажити"}};
    const auto command = commands.find(GetCurrentLanguage().ToStdWString());
    ASSERT_NE(command, commands.end()) << "the pane is not translated";
    MakeFile(m_Dir.Path() / "a.txt", 1);
    CFileBrowserDialog& pane = Open(Root());
    SelectRows(pane, {L"a.txt"});
    std::unique_ptr<QMenu> menu = pane.MakeCellContextMenu();
    ASSERT_TRUE(menu);
    std::vector<std::wstring> submenus;
    for (const QAction* action : menu->actions())
        if (action->menu())
            submenus.push_back(FromQString(action->text()).ToStdWString());
    EXPECT_EQ(submenus, std::vector<std::wstring>{command->second});
}

} // namespace
