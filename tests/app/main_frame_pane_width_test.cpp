// Server panes that can be read: at its first listing a pane's columns take the widths their
// contents need (sizes and dates whole, also in a narrow bar), they follow a resize of the pane,
// and a change of the window's width is shared by the local pane and the connection bar.
#include "main_frame_proftpd_fixture.h"

#include "language/translation.h"
#include "base/file_utils.h"
#include "queue/file_transfer.h"
#include "transfers/file_transfer_dialog.h"
#include "base/test_answers.h"
#include "support/second_run_language.h"
#include "support/tcp_relay.h"
#include "support/test_data.h"
#include "support/temp_dir.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QWindow>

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
    // to sixteen characters show whole too, and types are never cut while the names leave room. In
    // a folder of long names the name gives way first: sizes and dates stay whole, the type is cut
    // only when the name has no room to spare, and in a window of 1600 px the type shows whole.
    void CheckDefaultLayoutShowsSizesTypesAndDatesWhole();

    // In a narrow connection bar the user widens the Name column by dragging its edge, then opens
    // other folders and presses F5: sizes, types and dates read whole; where the names leave room
    // the name narrows to what they need and the pane does not scroll sideways; where they need
    // more, the name keeps the width the user gave it and the pane offers its sideways bar.
    void CheckAWidenedNameLeavesTheOtherColumnsWhole();

    // In the default layout at 1024 x 720, files uploaded one after another into an empty folder of
    // a connection bar over FTP, FTP over TLS and SFTP, first a small one, then a larger one: the
    // rows the finished transfers add show their sizes and dates whole, as a listing of the folder
    // would, without scrolling sideways.
    void CheckRowsThatTransfersAddShowTheirSizesAndDatesWhole();

    // In the default layout at 1024 x 720, a connection bar whose server has not answered yet: its
    // headers read whole while it connects.
    void CheckAConnectingPaneShowsItsHeadersWhole();

    // In the default layout at 1024 x 720, a connection bar whose folder could not be listed: each
    // message row reads whole across the grid, in further lines where one is not enough, without
    // scrolling sideways.
    void CheckMessageRowsReadWhole();

    // The width a column needs to show its widest text over all rows (as the grid measures a cell)
    // and its header (in bold, as a highlighted header shows it, with the style's margins).
    static int WidestText(CFileBrowserDialog& pane, const wchar_t* title)
    {
        CExtGridWnd2& grid = *pane.UI.FileList;
        QAbstractItemView& view = *grid.GetView();
        QHeaderView& header = *grid.horizontalHeader();
        const int column = pane.ColumnOf(title);
        int widest = 0;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            widest = std::max(widest, view.sizeHintForIndex(grid.GetModel()->index(row, column)).width());
        QFont bold = header.font();
        bold.setBold(true);
        const int margin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
        return std::max(widest, QFontMetrics(bold).horizontalAdvance(ToQString(Tr(title))) + 2 * margin);
    }

    enum class Sideways { No, WhereNeeded };

    // A Type column that shows its texts cut while the Name column is wider than its names need
    // (beyond the room the vertical bar would take): empty when there is none.
    static std::string TypeCutBesideRoomToSpare(CFileBrowserDialog& pane)
    {
        CExtGridWnd2& grid = *pane.UI.FileList;
        QHeaderView& header = *grid.horizontalHeader();
        const int type = header.sectionSize(pane.ColumnOf(L"Type"));
        const int name = header.sectionSize(pane.ColumnOf(L"Name"));
        const int spare = name - WidestText(pane, L"Name") - grid.GetView()->verticalScrollBar()->sizeHint().width();
        if (header.isSectionHidden(pane.ColumnOf(L"Type")) || type == 0 || type >= WidestText(pane, L"Type") || spare <= 0)
            return {};
        return " Type is cut (" + std::to_string(type) + " of " + std::to_string(WidestText(pane, L"Type")) +
               " px) while Name has " + std::to_string(spare) + " px to spare;";
    }

    // What of the columns named by `titles` a pane does not show whole: a column narrower than its
    // widest text (WidestText), columns that reach beyond the pane or a pane that scrolls sideways;
    // with Sideways::WhereNeeded, columns wider together than the pane are whole when the pane
    // offers its sideways bar for them. Empty when all of it shows.
    static std::string WhatIsCut(CFileBrowserDialog& pane, std::initializer_list<const wchar_t*> titles,
                                 Sideways sideways = Sideways::No)
    {
        CExtGridWnd2& grid = *pane.UI.FileList;
        QAbstractItemView& view = *grid.GetView();
        QHeaderView& header = *grid.horizontalHeader();
        const int room = view.viewport()->width();
        const bool scrolls = view.horizontalScrollBar()->isVisible();
        std::string cut;
        for (const wchar_t* title : titles) {
            const int column = pane.ColumnOf(title);
            const int widest = WidestText(pane, title);
            const int width = header.sectionSize(column);
            const int right = header.sectionViewportPosition(column) + width;
            if (width < widest)
                cut += " " + plib::TString(title).ToUtf8() + " is cut (" + std::to_string(width) + " of " +
                       std::to_string(widest) + " px);";
            else if (right > room && sideways == Sideways::No)
                cut += " " + plib::TString(title).ToUtf8() + " ends behind the pane's edge;";
        }
        if (sideways == Sideways::No) {
            if (header.length() > room)
                cut += " the columns reach beyond the pane;";
            if (scrolls)
                cut += " the pane scrolls sideways;";
        } else if (header.length() > room && !scrolls) {
            cut += " the columns reach beyond the pane, which offers no sideways bar;";
        }
        if (!cut.empty())
            cut += " columns " + std::to_string(header.sectionSize(pane.ColumnOf(L"Name"))) + " + " +
                   std::to_string(header.sectionSize(pane.ColumnOf(L"Size"))) + " + " +
                   std::to_string(header.sectionSize(pane.ColumnOf(L"Type"))) + " + " +
                   std::to_string(header.sectionSize(pane.ColumnOf(L"Date modified"))) + " px in " +
                   std::to_string(room) + " px";
        return cut;
    }

    // The transfers window's jobs, a line each: the file and its status.
    std::string Jobs() const
    {
        std::string lines;
        for (const auto& job : m_Frame->UI.Transfers->GetTransfers())
            lines += job->GetLogTitle().ToUtf8() + ": " + job->GetStatus().GetText(true).ToUtf8() + "\n";
        return lines;
    }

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

void MainFramePaneWidth::CheckDefaultLayoutShowsSizesTypesAndDatesWhole()
{
    // Names of up to sixteen characters, sizes of a few hundred bytes; long names beside a folder.
    const char* const patterns[] = {"invoice-%04d.pdf", "photo_%06d.jpg", "notes-%05d.txt", "Readme-%04d.md"};
    struct Folder {
        const char* name;
        int files;
        bool longNames;
    } const folders[] = {{"none", 0, false}, {"one", 1, false}, {"many", 200, false}, {"long", 3, true}};
    const char* const longNames[] = {
        "Quarterly reports of the northern region 2019-2026 (final, reviewed)/",
        "Installation media for the workstation image, version 12.4.7 with all updates.pdf",
        "Meeting notes - planning of the spring release and the migration of the servers.txt"};
    testsupport::CTempDir local("corvane-default-layout");
    for (const Folder& folder : folders) {
        s_Server->PutFolder(std::string("dates/") + folder.name);
        std::filesystem::create_directory(local.Path() / folder.name);
        for (int i = 0; i < folder.files; ++i) {
            char name[128];
            if (folder.longNames)
                std::snprintf(name, sizeof name, "%s", longNames[i % 3]);
            else
                std::snprintf(name, sizeof name, patterns[i % 4], i);
            const std::string path = std::string(folder.name) + "/" + name;
            if (path.back() == '/') {
                s_Server->PutFolder("dates/" + path);
                std::filesystem::create_directory(local.Path() / path);
                continue;
            }
            const std::string content(static_cast<std::size_t>(600 + i), 'x');
            s_Server->PutFile("dates/" + path, content);
            std::ofstream(local.Path() / path) << content;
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
            ASSERT_EQ(p.pane.UI.FileList->RowCountGet(), folder.files);
            const auto cut = [&] {
                return (folder.longNames ? WhatIsCut(p.pane, {L"Size", L"Date modified"})
                                         : WhatIsCut(p.pane, {L"Name", L"Size", L"Date modified"})) +
                       TypeCutBesideRoomToSpare(p.pane);
            };
            kittest::WaitUntil([&] { return cut().empty(); }, 5000);
            EXPECT_EQ(cut(), "");
            if (!folder.longNames)
                continue;
            // In a wider window the long names give the type the room it needs.
            m_Frame->resize(1600, 720);
            ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->width() == 1600; }, 10000));
            const auto wide = [&] { return WhatIsCut(p.pane, {L"Size", L"Type", L"Date modified"}); };
            kittest::WaitUntil([&] { return wide().empty(); }, 5000);
            EXPECT_EQ(wide(), "") << "in a window of 1600 px";
            m_Frame->resize(1024, 720);
            ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->width() == 1024; }, 10000));
            kittest::Settle();
        }
    }
}

void MainFramePaneWidth::CheckAWidenedNameLeavesTheOtherColumnsWhole()
{
    // Where the user widens the name: names of a few dozen characters. Then a folder of short names
    // with the longest sizes, and one of names longer than the widened column.
    s_Server->PutFolder("widened/first");
    for (const char* name : {"Budget for the spring release.xlsx", "Photos from the meeting in Riga.zip"})
        s_Server->PutFile(std::string("widened/first/") + name, "1234");
    s_Server->PutFolder("widened/short/docs");
    s_Server->PutFile("widened/short/a.pdf", "12345");
    std::filesystem::resize_file(s_Server->PutFile("widened/short/scans.pdf", ""), 4617089843ull);
    s_Server->PutFile("widened/short/b.pdf", "123");
    s_Server->PutFolder("widened/long/Quarterly reports of the northern region 2019-2026 (final, reviewed)");
    std::filesystem::resize_file(
        s_Server->PutFile("widened/long/Installation media for the workstation image, version 12.4.7 with all updates.iso",
                          ""),
        734003200ull);
    s_Server->PutFile("widened/long/notes.txt", "1");

    // A narrow bar: the window at 1024 x 720 gives the connection bar a third of its width.
    CFileBrowserDialog& pane = ConnectInDefaultLayout(L"/widened/first/");
    ASSERT_TRUE(WaitListed(pane, L"/widened/first/"));
    QWidget* bar = pane.parentWidget();
    ASSERT_TRUE(kittest::WaitUntil([&] { return bar->isVisible() && bar->width() > 0; }, 10000));
    kittest::Settle();
    CExtGridWnd2& grid = *pane.UI.FileList;
    QHeaderView& header = *grid.horizontalHeader();
    const int name = pane.ColumnOf(L"Name");
    ASSERT_LT(grid.GetView()->width(), 560) << "the pane is not narrow";

    // The user drags the right edge of the Name header 250 px to the right.
    QWindow* window = pane.window()->windowHandle();
    ASSERT_NE(window, nullptr);
    const int before = header.sectionSize(name);
    const QPoint edge = header.viewport()->mapTo(pane.window(), QPoint(header.sectionViewportPosition(name) + before - 1,
                                                                       header.viewport()->height() / 2));
    const QPoint dropped = edge + QPoint(250, 0);
    QTest::mouseMove(window, edge);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, edge);
    for (int step = 1; step <= 5; ++step)
        QTest::mouseMove(window, edge + QPoint(50 * step, 0));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, dropped);
    kittest::Settle();
    const int widened = header.sectionSize(name);
    ASSERT_GE(widened, before + 200) << "the drag did not widen the Name column";

    struct Case {
        const wchar_t* folder;
        int rows;
        bool namesFit;
    } const cases[] = {{L"/widened/short/", 4, true}, {L"/widened/long/", 3, false}};
    for (const Case& c : cases) {
        for (const bool reload : {false, true}) {
            SCOPED_TRACE(testing::Message() << plib::TString(c.folder).ToUtf8() << (reload ? " after F5" : ""));
            if (reload) {
                QTest::keyClick(grid.GetView(), Qt::Key_F5);
                ASSERT_FALSE(pane.m_ListingDone.IsSet()) << "F5 asked for no listing";
            } else {
                pane.ChangeDirectory(true, plib::TString(), c.folder);
            }
            ASSERT_TRUE(WaitListed(pane, c.folder));
            ASSERT_EQ(grid.RowCountGet(), c.rows);
            if (c.namesFit) {
                // The name narrows to what its entries need, and nothing scrolls.
                const auto cut = [&] { return WhatIsCut(pane, {L"Name", L"Size", L"Type", L"Date modified"}); };
                kittest::WaitUntil([&] { return cut().empty(); }, 5000);
                EXPECT_EQ(cut(), "");
            } else {
                // The name keeps the user's width, and the others are reached sideways.
                const auto cut = [&] {
                    std::string what = WhatIsCut(pane, {L"Size", L"Type", L"Date modified"}, Sideways::WhereNeeded);
                    if (header.sectionSize(name) < std::min(widened, WidestText(pane, L"Name")))
                        what += " the name was narrowed to " + std::to_string(header.sectionSize(name)) + " of " +
                                std::to_string(widened) + " px;";
                    return what;
                };
                kittest::WaitUntil([&] { return cut().empty(); }, 5000);
                EXPECT_EQ(cut(), "");
            }
        }
    }
}

void MainFramePaneWidth::CheckRowsThatTransfersAddShowTheirSizesAndDatesWhole()
{
    // The trust questions of the TLS and SFTP servers are answered "accept once".
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.MainInstruction == Tr(L"The server's certificate could not be verified. Trust it?") ||
            question.MainInstruction == Tr(L"The server's host key is not known. Trust it?"))
            return plib::TString(L"1");
        return std::nullopt;
    });
    struct AnswersEnd {
        ~AnswersEnd() { plib::SetTestAnswerFunction({}); }
    } answersEnd;
    testsupport::CTempDir local("corvane-added-rows");
    struct File {
        const char* name;
        std::size_t size;
    } const files[] = {{"small.txt", 10}, {"larger.zip", 999000}};
    for (const File& file : files)
        std::ofstream(local.Path() / file.name) << testsupport::PatternBytes(file.size, 7);
    m_Frame->resize(1024, 720);
    kittest::Settle();
    CFileBrowserDialog& localPane = LocalPane();
    const std::wstring localFolder = W(local.Path().string() + "/");
    localPane.ChangeDirectory(true, plib::TString(), localFolder);
    ASSERT_TRUE(WaitListed(localPane, localFolder));

    struct Kind {
        const char* name;
        plib::TString type;
        int port;
    } const kinds[] = {
        {"ftp", Ftp::PlainFtpText(), s_Server->FtpPort()},
        {"ftps", Ftp::ExplicitFtpsText(), s_Server->FtpPort()},
        {"sftp", Ftp::SecureFtpText(), s_Server->SftpPort()},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string folder = std::string("added/") + kind.name;
        s_Server->PutFolder(folder);
        CRegisteredFtpServer record = ProftpdRecord(kind.name);
        record.Type = kind.type;
        record.Address = W("127.0.0.1:" + std::to_string(kind.port));
        record.DefaultRemotePath = W("/" + folder + "/");
        CFileBrowserDialog& pane = Connect(record, record.DefaultRemotePath.ToStdWString());
        ASSERT_TRUE(WaitListed(pane, record.DefaultRemotePath.ToStdWString()));
        ASSERT_EQ(pane.UI.FileList->RowCountGet(), 0);
        for (const File& file : files) {
            SCOPED_TRACE(file.name);
            panetest::SelectRows(localPane, {W(file.name)});
            localPane.OnCommand(CFileBrowserDialog::IdCopy);
            pane.UI.FileList->GetView()->clearSelection();
            pane.OnCommand(CFileBrowserDialog::IdPaste);
            const auto shown = [&] {
                for (const WIN32_FIND_DATAW& entry : pane.m_DisplayedFiles)
                    if (entry.cFileName == W(file.name))
                        return plib::GetFindDataFileSize(entry) == file.size;
                return false;
            };
            ASSERT_TRUE(kittest::WaitUntil(shown, 60000)) << Jobs() << s_Server->LogTail();
            const auto cut = [&] { return WhatIsCut(pane, {L"Name", L"Size", L"Date modified"}); };
            kittest::WaitUntil([&] { return cut().empty(); }, 5000);
            EXPECT_EQ(cut(), "");
        }
    }
}

void MainFramePaneWidth::CheckAConnectingPaneShowsItsHeadersWhole()
{
    // A relay that holds the server's greeting: the pane connects until the relay lets it through.
    testsupport::CTcpRelay relay(s_Server->FtpPort());
    ASSERT_NE(relay.Port(), 0);
    relay.HoldAfter(0);
    m_Frame->resize(1024, 720);
    kittest::Settle();
    CRegisteredFtpServer record = ProftpdRecord();
    record.Address = W("127.0.0.1:" + std::to_string(relay.Port()));
    record.Timeout = 120;
    m_Frame->ConnectToServer(record, 0);
    CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers.back();
    const auto cut = [&] { return WhatIsCut(pane, {L"Name", L"Size", L"Type", L"Date modified"}); };
    kittest::WaitUntil([&] { return pane.UI.FileList->GetView()->isVisible() && cut().empty(); }, 5000);
    ASSERT_TRUE(pane.UI.FileList->GetView()->isVisible());
    ASSERT_FALSE(pane.m_ListingDone.IsSet()) << "the pane is no longer connecting";
    EXPECT_EQ(cut(), "");
    relay.Release();
    EXPECT_TRUE(WaitListed(pane)) << s_Server->LogTail();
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

TEST_F(MainFramePaneWidth, TheDefaultLayoutShowsSizesTypesAndDatesWholeInEnglishRussianAndUkrainian)
{
    CheckDefaultLayoutShowsSizesTypesAndDatesWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(
            language, "MainFramePaneWidthInLanguageChildHalf.TheDefaultLayoutShowsSizesTypesAndDatesWhole");
}

TEST_F(MainFramePaneWidth, AWidenedNameLeavesTheOtherColumnsWholeInEnglishRussianAndUkrainian)
{
    CheckAWidenedNameLeavesTheOtherColumnsWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(
            language, "MainFramePaneWidthInLanguageChildHalf.AWidenedNameLeavesTheOtherColumnsWhole");
}

TEST_F(MainFramePaneWidth, RowsThatTransfersAddShowTheirSizesAndDatesWholeInEnglishRussianAndUkrainian)
{
    CheckRowsThatTransfersAddShowTheirSizesAndDatesWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(
            language, "MainFramePaneWidthInLanguageChildHalf.RowsThatTransfersAddShowTheirSizesAndDatesWhole");
}

TEST_F(MainFramePaneWidth, AConnectingPaneShowsItsHeadersWholeInEnglishRussianAndUkrainian)
{
    CheckAConnectingPaneShowsItsHeadersWhole();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language,
                                           "MainFramePaneWidthInLanguageChildHalf.AConnectingPaneShowsItsHeadersWhole");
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

TEST_F(MainFramePaneWidthInLanguageChildHalf, TheDefaultLayoutShowsSizesTypesAndDatesWhole)
{
    ASSERT_NE(Tr(L"Date modified"), plib::TString(L"Date modified")) << "the panes are not translated";
    CheckDefaultLayoutShowsSizesTypesAndDatesWhole();
}

TEST_F(MainFramePaneWidthInLanguageChildHalf, AWidenedNameLeavesTheOtherColumnsWhole)
{
    ASSERT_NE(Tr(L"Date modified"), plib::TString(L"Date modified")) << "the panes are not translated";
    CheckAWidenedNameLeavesTheOtherColumnsWhole();
}

TEST_F(MainFramePaneWidthInLanguageChildHalf, MessageRowsReadWhole)
{
    ASSERT_NE(Tr(L"Could not retrieve directory content."), plib::TString(L"Could not retrieve directory content."))
        << "the panes are not translated";
    CheckMessageRowsReadWhole();
}

TEST_F(MainFramePaneWidthInLanguageChildHalf, RowsThatTransfersAddShowTheirSizesAndDatesWhole)
{
    CheckRowsThatTransfersAddShowTheirSizesAndDatesWhole();
}

TEST_F(MainFramePaneWidthInLanguageChildHalf, AConnectingPaneShowsItsHeadersWhole)
{
    CheckAConnectingPaneShowsItsHeadersWhole();
}

} // namespace
