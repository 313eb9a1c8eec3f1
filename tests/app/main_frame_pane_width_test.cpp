// corvane-test: serial
// Server panes that can be read: at its first listing a pane's columns take the widths their
// contents need (sizes and dates whole, also in a narrow bar), they follow a resize of the pane,
// and a change of the window's width is shared by the local pane and the connection bar.
#include "main_frame_proftpd_fixture.h"

#include "language/translation.h"
#include "support/second_run_language.h"
#include "support/temp_dir.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using panetest::W;
using panetest::WaitListed;

class MainFramePaneWidth : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        s_Server->PutFolder("wide/Quarterly reports of the northern region 2019-2026 (final, reviewed)");
        s_Server->PutFile("wide/a.bin", "1234567");
        const std::filesystem::path big = s_Server->PutFile(
            "wide/Installation media for the workstation image, version 12.4.7 with all updates.iso", "");
        std::filesystem::resize_file(big, 4617089843ull);
        MakeFrame();
    }

    CFileBrowserDialog& ConnectToWide()
    {
        CRegisteredFtpServer record = ProftpdRecord();
        record.DefaultRemotePath = L"/wide/";
        return Connect(record, L"/wide/");
    }

    // The window at 1024 x 720 in its default layout with a connection bar that has listed `folder`.
    CFileBrowserDialog& ConnectInDefaultLayout(const std::wstring& folder)
    {
        m_Frame->resize(1024, 720);
        kittest::Settle();
        CRegisteredFtpServer record = ProftpdRecord();
        record.DefaultRemotePath = folder;
        return Connect(record, folder);
    }

    // In the window's default layout at 1024 x 720 (the local pane beside one connection bar), for
    // folders of no file, of one and of many, in the local pane and in the connection bar: every
    // size and date shows whole, and so does their header, without scrolling sideways; names of up
    // to sixteen characters show whole too.
    void CheckDefaultLayoutShowsSizesAndDatesWhole();

    // In the default layout at 1024 x 720, a connection bar whose folder could not be listed: each
    // message row reads whole across the grid, in further lines where one is not enough, without
    // scrolling sideways.
    void CheckMessageRowsReadWhole();

    // Whether every text of the column fits its width (the grid's own measure of the column).
    static bool ColumnShowsItsTextsWhole(CFileBrowserDialog& pane, const wchar_t* header)
    {
        CExtGridWnd2& grid = *pane.UI.FileList;
        const int column = pane.ColumnOf(header);
        return grid.horizontalHeader()->sectionSize(column) >= grid.GetView()->sizeHintForColumn(column);
    }
};

TEST_F(MainFramePaneWidth, SizesAndDatesAreWholeAtTheFirstListingAndAfterAResize)
{
    m_Frame->resize(1024, 720);
    kittest::Settle();
    CFileBrowserDialog& pane = ConnectToWide();
    ASSERT_TRUE(kittest::WaitUntil([&] { return pane.UI.FileList->GetView()->isVisible(); }, 10000));
    kittest::Settle();
    for (const wchar_t* header : {L"Size", L"Date modified"})
        EXPECT_TRUE(ColumnShowsItsTextsWhole(pane, header)) << plib::TString(header).ToUtf8();

    // Narrower and wider again: still whole, and the name takes what the window gives.
    const int nameBefore = pane.UI.FileList->horizontalHeader()->sectionSize(pane.ColumnOf(L"Name"));
    struct Case {
        int width;
    } const cases[] = {{900}, {1600}};
    for (const Case& c : cases) {
        m_Frame->resize(c.width, 720);
        ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->width() == c.width; }, 10000));
        kittest::Settle();
        for (const wchar_t* header : {L"Size", L"Date modified"})
            EXPECT_TRUE(ColumnShowsItsTextsWhole(pane, header)) << c.width << " " << plib::TString(header).ToUtf8();
    }
    EXPECT_GT(pane.UI.FileList->horizontalHeader()->sectionSize(pane.ColumnOf(L"Name")), nameBefore);
}

void MainFramePaneWidth::CheckDefaultLayoutShowsSizesAndDatesWhole()
{
    // Names of up to sixteen characters, sizes of a few hundred bytes.
    const char* const patterns[] = {"invoice-%04d.pdf", "photo_%06d.jpg", "notes-%05d.txt", "Readme-%04d.md"};
    struct Folder {
        const char* name;
        int files;
    } const folders[] = {{"none", 0}, {"one", 1}, {"many", 200}};
    testsupport::CTempDir local("corvane-default-layout");
    for (const Folder& folder : folders) {
        s_Server->PutFolder(std::string("dates/") + folder.name);
        std::filesystem::create_directory(local.Path() / folder.name);
        for (int i = 0; i < folder.files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, patterns[i % 4], i);
            const std::string content(static_cast<std::size_t>(600 + i), 'x');
            s_Server->PutFile(std::string("dates/") + folder.name + "/" + name, content);
            std::ofstream(local.Path() / folder.name / name) << content;
        }
    }

    CFileBrowserDialog& server = ConnectInDefaultLayout(L"/dates/");
    struct Pane {
        const char* name;
        CFileBrowserDialog& pane;
        std::string root;
    } const panes[] = {{"local pane", LocalPane(), local.Path().string() + "/"}, {"connection bar", server, "/dates/"}};
    for (const Pane& p : panes) {
        for (const Folder& folder : folders) {
            SCOPED_TRACE(testing::Message() << p.name << ", folder of " << folder.files << " files");
            const std::wstring path = W(p.root + folder.name + "/");
            p.pane.ChangeDirectory(true, plib::TString(), path);
            ASSERT_TRUE(WaitListed(p.pane, path));
            CExtGridWnd2& grid = *p.pane.UI.FileList;
            QAbstractItemView& view = *grid.GetView();
            QHeaderView& header = *grid.horizontalHeader();
            ASSERT_EQ(grid.RowCountGet(), folder.files);
            // The widest text of a column over all its rows, as the grid measures a cell; a header's
            // text in bold (as a highlighted header shows it) with the style's margins.
            const auto widest = [&](const wchar_t* title) {
                const int column = p.pane.ColumnOf(title);
                int width = 0;
                for (int row = 0; row < grid.RowCountGet(); ++row)
                    width = std::max(width, view.sizeHintForIndex(grid.GetModel()->index(row, column)).width());
                QFont bold = header.font();
                bold.setBold(true);
                const int margin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
                return std::max(width, QFontMetrics(bold).horizontalAdvance(ToQString(Tr(title))) + 2 * margin);
            };
            const auto section = [&](const wchar_t* title) { return header.sectionSize(p.pane.ColumnOf(title)); };
            const auto right = [&](const wchar_t* title) {
                const int column = p.pane.ColumnOf(title);
                return header.sectionViewportPosition(column) + header.sectionSize(column);
            };
            const auto whole = [&] {
                return section(L"Size") >= widest(L"Size") && section(L"Date modified") >= widest(L"Date modified") &&
                       section(L"Name") >= widest(L"Name") && header.length() <= view.viewport()->width() &&
                       right(L"Date modified") <= view.viewport()->width() && !view.horizontalScrollBar()->isVisible();
            };
            kittest::WaitUntil(whole, 5000);
            SCOPED_TRACE(testing::Message() << "columns " << section(L"Name") << " + " << section(L"Size") << " + "
                                            << section(L"Type") << " + " << section(L"Date modified") << " px in "
                                            << view.viewport()->width() << " px");
            for (const wchar_t* title : {L"Name", L"Size", L"Date modified"})
                EXPECT_GE(section(title), widest(title)) << plib::TString(title).ToUtf8() << " is cut";
            EXPECT_LE(header.length(), view.viewport()->width()) << "the columns reach beyond the pane";
            EXPECT_LE(right(L"Date modified"), view.viewport()->width()) << "the date is behind the pane's edge";
            EXPECT_FALSE(view.horizontalScrollBar()->isVisible()) << "the pane scrolls sideways";
        }
    }
}

void MainFramePaneWidth::CheckMessageRowsReadWhole()
{
    CFileBrowserDialog& pane = ConnectInDefaultLayout(L"/wide/");
    struct Case {
        const char* folder;
    } const cases[] = {
        {"/gone/"},
        {"/a folder that is not there, with a name long enough to take more than one line of the pane/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        pane.ChangeDirectory(true, plib::TString(), W(c.folder));
        ASSERT_TRUE(WaitListed(pane, W(c.folder)));
        ASSERT_NE(pane.m_LastListResult.code, Ftp::kComplete);
        CExtGridWnd2& grid = *pane.UI.FileList;
        QAbstractItemView& view = *grid.GetView();
        const int name = pane.ColumnOf(L"Name");
        const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
        // Where a row's text does not show whole: empty when it does.
        const auto cut = [&](int row) -> std::string {
            const QModelIndex index = grid.GetModel()->index(row, name);
            const QString text = index.data(Qt::DisplayRole).toString();
            const QRect rect = view.visualRect(index);
            const QRect lines = view.fontMetrics().boundingRect(QRect(0, 0, rect.width() - 2 * margin, 1 << 20),
                                                                Qt::TextWordWrap, text);
            std::string where;
            if (rect.left() < 0 || rect.right() >= view.viewport()->width())
                where += " the cell reaches beyond the pane";
            if (lines.width() > rect.width() - 2 * margin || lines.height() > rect.height())
                where += " the text needs " + std::to_string(lines.width()) + " x " + std::to_string(lines.height()) +
                         " px in a cell of " + std::to_string(rect.width()) + " x " + std::to_string(rect.height());
            return where.empty() ? where : text.toStdString() + ":" + where;
        };
        const auto whole = [&] {
            if (grid.RowCountGet() < 2)
                return false;
            for (int row = 0; row < grid.RowCountGet(); ++row)
                if (!cut(row).empty())
                    return false;
            return true;
        };
        // As listed, and sorted so that the rows change places.
        const QString first = grid.GetModel()->index(0, name).data(Qt::DisplayRole).toString();
        for (const bool sorted : {false, true}) {
            SCOPED_TRACE(sorted ? "sorted" : "as listed");
            if (sorted) {
                grid.SortByColumn(name, true);
                if (grid.GetModel()->index(0, name).data(Qt::DisplayRole).toString() == first)
                    grid.SortByColumn(name, false);
                ASSERT_NE(grid.GetModel()->index(0, name).data(Qt::DisplayRole).toString(), first);
            }
            kittest::WaitUntil(whole, 5000);
            ASSERT_EQ(grid.RowCountGet(), 2) << "the failure's two message rows";
            for (int row = 0; row < grid.RowCountGet(); ++row)
                EXPECT_EQ(cut(row), "");
            EXPECT_FALSE(view.horizontalScrollBar()->isVisible()) << "the pane scrolls sideways";
        }
        grid.SortByColumn(name, true);
    }
}

TEST_F(MainFramePaneWidth, MessageRowsReadWholeInEnglishRussianAndUkrainian)
{
    CheckMessageRowsReadWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "MainFramePaneWidthInLanguageChildHalf.MessageRowsReadWhole");
}

TEST_F(MainFramePaneWidth, TheDefaultLayoutShowsSizesAndDatesWholeInEnglishRussianAndUkrainian)
{
    CheckDefaultLayoutShowsSizesAndDatesWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language,
                                           "MainFramePaneWidthInLanguageChildHalf.TheDefaultLayoutShowsSizesAndDatesWhole");
}

TEST_F(MainFramePaneWidth, TheLocalPaneAndTheConnectionBarShareAChangeOfTheWindowsWidth)
{
    m_Frame->resize(1024, 720);
    kittest::Settle();
    CFileBrowserDialog& pane = ConnectToWide();
    QWidget* central = m_Frame->centralWidget();
    QWidget* bar = pane.parentWidget();
    ASSERT_TRUE(kittest::WaitUntil([&] { return bar->isVisible() && bar->width() > 0; }, 10000));
    kittest::Settle();

    struct Case {
        int width;
    } const cases[] = {{1600}, {1200}, {1800}};
    for (const Case& c : cases) {
        const int centralBefore = central->width();
        const int barBefore = bar->width();
        const bool grows = c.width > m_Frame->width();
        m_Frame->resize(c.width, 720);
        ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->width() == c.width; }, 10000));
        kittest::Settle();
        const int centralAfter = central->width();
        const int barAfter = bar->width();
        // Both move the same way, and the bar keeps its share of the two (within a few pixels).
        EXPECT_EQ(centralAfter > centralBefore, grows) << c.width;
        EXPECT_EQ(barAfter > barBefore, grows) << c.width;
        const double shareBefore = static_cast<double>(barBefore) / (centralBefore + barBefore);
        const double shareAfter = static_cast<double>(barAfter) / (centralAfter + barAfter);
        EXPECT_NEAR(shareAfter, shareBefore, 0.01) << c.width << ": " << barBefore << "/" << centralBefore << " -> "
                                                   << barAfter << "/" << centralAfter;
    }
}

// A second start finds the bars as the first left them: the saved layout gives the left bars
// their width back, and the new connection bar shares a change of the window's width with the
// local pane as on the first start.
TEST_F(MainFramePaneWidth, AfterARestartTheBarsKeepTheirWidthsAndTheConnectionBarSharesAResize)
{
    m_Frame->resize(1024, 720);
    kittest::Settle();
    ConnectToWide();
    QWidget* manager = Bar(MainFrameCommands::ServerManager);
    ASSERT_TRUE(kittest::WaitUntil([&] { return manager->isVisible() && manager->width() > 0; }, 10000));
    kittest::Settle();
    const int managerWidth = manager->width();
    const int firstBarWidth = m_Frame->UI.FileBrowsers.back()->parentWidget()->width();

    // The close saves the layout; the next window reads it.
    MakeFrame();
    m_Frame->resize(1024, 720);
    kittest::Settle();
    CFileBrowserDialog& pane = ConnectToWide();
    QWidget* central = m_Frame->centralWidget();
    QWidget* bar = pane.parentWidget();
    manager = Bar(MainFrameCommands::ServerManager);
    ASSERT_TRUE(kittest::WaitUntil([&] { return bar->isVisible() && bar->width() > 0; }, 10000));
    kittest::Settle();
    EXPECT_EQ(manager->width(), managerWidth) << "the server manager's width changed over the restart";
    EXPECT_EQ(bar->width(), firstBarWidth) << "the connection bar's width differs from the first start's";

    const int centralBefore = central->width();
    const int barBefore = bar->width();
    m_Frame->resize(1600, 1000);
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->width() == 1600; }, 10000));
    kittest::Settle();
    EXPECT_GT(central->width(), centralBefore);
    EXPECT_GT(bar->width(), barBefore) << "only the local pane took the window's new width";
    const double shareBefore = static_cast<double>(barBefore) / (centralBefore + barBefore);
    const double shareAfter = static_cast<double>(bar->width()) / (central->width() + bar->width());
    EXPECT_NEAR(shareAfter, shareBefore, 0.01) << barBefore << "/" << centralBefore << " -> " << bar->width() << "/"
                                               << central->width();
    EXPECT_EQ(manager->width(), managerWidth);
}

// Not a test of its own: MainFramePaneWidth runs it once per language as a process of its own.
using MainFramePaneWidthInLanguageChildHalf = testsupport::CSecondRunSuite<MainFramePaneWidth>;

TEST_F(MainFramePaneWidthInLanguageChildHalf, TheDefaultLayoutShowsSizesAndDatesWhole)
{
    ASSERT_NE(Tr(L"Date modified"), plib::TString(L"Date modified")) << "the panes are not translated";
    CheckDefaultLayoutShowsSizesAndDatesWhole();
}

TEST_F(MainFramePaneWidthInLanguageChildHalf, MessageRowsReadWhole)
{
    ASSERT_NE(Tr(L"Could not retrieve directory content."), plib::TString(L"Could not retrieve directory content."))
        << "the panes are not translated";
    CheckMessageRowsReadWhole();
}

} // namespace
