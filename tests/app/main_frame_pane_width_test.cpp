// corvane-test: serial
// Server panes that can be read: at its first listing a pane's columns take the widths their
// contents need (sizes and dates whole, also in a narrow bar), they follow a resize of the pane,
// and a change of the window's width is shared by the local pane and the connection bar.
#include "main_frame_proftpd_fixture.h"

#include "uikit/grid_window.h"

#include <QHeaderView>

#include <filesystem>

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

} // namespace
