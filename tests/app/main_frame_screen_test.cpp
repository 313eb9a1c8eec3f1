// The main window on a real X server (an Xvfb of the program's own at 1024 x 720), where what a
// pane shows is the picture the server holds, not the widgets' state: after another folder is
// listed in a pane scrolled sideways, the header stands over the rows in the local pane and in
// connection bars over FTP and SFTP.
#include "../panes/filepane/xvfb_display.h"
#include "main_frame_proftpd_fixture.h"

#include "base/test_answers.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "transfer/clients/client_factory.h"

#include <QCursor>
#include <QDockWidget>
#include <QHeaderView>
#include <QImage>
#include <QScreen>
#include <QScrollBar>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using panetest::W;
using panetest::WaitListed;

// Qt runs on an X server of this program's own.
panetest::CXvfbDisplay g_Xvfb("1024x720x24");

// Whether the screen shows `widget` as the widget would paint itself now.
bool ScreenShowsWidgetAsItIs(QWidget& widget)
{
    QWidget* window = widget.window();
    const QPoint at = widget.mapTo(window, QPoint(0, 0));
    const QImage shown = window->screen()
                             ->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    return shown == widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

class MainFrameOnScreen : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        if (g_Xvfb.m_Display.empty())
            SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The SFTP server's host key is accepted for this run.
        plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind == L"overwrite" || question.Kind == L"folder")
                return std::nullopt;
            return plib::TString(L"1");
        });
        MakeFrame();
        m_Frame->resize(1024, 720);
        m_Frame->show();
        // No pointer over a pane: no tool tip covers what is compared.
        QCursor::setPos(m_Frame->screen()->geometry().bottomLeft());
        kittest::Settle();
    }
    void TearDown() override
    {
        MainFrameOnProftpd::TearDown();
        plib::SetTestAnswerFunction({});
    }

    static CRegisteredFtpServer SftpRecord()
    {
        CRegisteredFtpServer record = ProftpdRecord("proftpd-sftp");
        record.Type = Ftp::SecureFtpText();
        record.Address = W("127.0.0.1:" + std::to_string(s_Server->SftpPort()));
        return record;
    }

    testsupport::CTempDir m_Dir{"corvane-frame-screen"};
};

// A listing scrolled sideways to its end, then another folder whose columns are
// fitted anew: the header stands where the horizontal bar says the rows are, and the screen shows
// the header and the rows as they are now, not a header left where the folder before had it (it
// stayed there until a click repainted it). Each pane is made about 250 px wide.
TEST_F(MainFrameOnScreen, AfterAnotherFolderTheHeaderStaysOverTheRowsScrolledSidewaysInEveryPaneKind)
{
    const fs::path local = m_Dir.Path() / "local";
    for (const char* folder : {"long", "other", "short", "empty"}) {
        s_Server->PutFolder(std::string("sideways/") + folder);
        fs::create_directories(local / folder);
    }
    const auto put = [&](const std::string& relative, std::uintmax_t size) {
        fs::resize_file(s_Server->PutFile("sideways/" + relative, ""), size);
        std::ofstream(local / relative).close();
        fs::resize_file(local / relative, size);
    };
    for (int i = 0; i < 40; ++i) {
        put("long/Quarterly reports of the northern region number " + std::to_string(i) + ".txt", 4617089843ull);
        put("other/Quarterly " + std::to_string(i) + ".txt", 4617089843ull);
    }
    put("short/a.txt", 1);

    struct Kind {
        const char* name;
        std::function<CFileBrowserDialog&()> open;   // a pane that shows "long"
        std::string root;                            // the folder that holds the four
    };
    // One connection bar stays open for the local pane's case: it takes all but about 250 px of
    // the local pane's width.
    CFileBrowserDialog* firstBar = nullptr;
    const auto openBar = [&](CRegisteredFtpServer record) -> CFileBrowserDialog& {
        record.DefaultRemotePath = L"/sideways/long/";
        CFileBrowserDialog& pane = Connect(record, L"/sideways/long/");
        if (!firstBar)
            firstBar = &pane;
        m_Frame->resizeDocks({qobject_cast<QDockWidget*>(pane.parentWidget())}, {250}, Qt::Horizontal);
        return pane;
    };
    const Kind kinds[] = {
        {"FTP connection bar", [&]() -> CFileBrowserDialog& { return openBar(ProftpdRecord()); }, "/sideways/"},
        {"SFTP connection bar", [&]() -> CFileBrowserDialog& { return openBar(SftpRecord()); }, "/sideways/"},
        {"local pane",
         [&]() -> CFileBrowserDialog& {
             CFileBrowserDialog& pane = LocalPane();
             QDockWidget* bar = qobject_cast<QDockWidget*>(firstBar->parentWidget());
             m_Frame->resizeDocks({bar}, {bar->width() + pane.width() - 250}, Qt::Horizontal);
             const std::wstring path = W(local.string() + "/long/");
             pane.ChangeDirectory(true, plib::TString(), path);
             EXPECT_TRUE(WaitListed(pane, path));
             return pane;
         },
         local.string() + "/"},
    };
    // The folders gone to from "long": one whose columns are wider, one narrower, an empty one and
    // the parent.
    const char* const steps[] = {"other", "short", "empty", ""};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        CFileBrowserDialog& pane = kind.open();
        ASSERT_TRUE(WaitListed(pane, W(kind.root + "long/")));
        CExtGridWnd2& grid = *pane.UI.FileList;
        QHeaderView& header = *grid.horizontalHeader();
        QScrollBar& bar = *grid.GetView()->horizontalScrollBar();
        QWidget& rows = *grid.GetView()->viewport();
        const auto expected = [&] {
            if (bar.maximum() > 0 && bar.value() == bar.maximum())
                return std::max(header.length() - rows.width(), 0);
            return header.sectionPosition(header.logicalIndex(bar.value()));
        };
        for (const char* step : steps) {
            const std::string next = kind.root + step + (*step ? "/" : "");
            SCOPED_TRACE("from long to " + next);
            const std::wstring long_ = W(kind.root + "long/");
            if (pane.m_CurrentPath.ToStdWString() != long_) {
                pane.ChangeDirectory(true, plib::TString(), long_);
                ASSERT_TRUE(WaitListed(pane, long_));
            }
            ASSERT_TRUE(kittest::WaitUntil([&] { return bar.maximum() > 0; }, 5000))
                << "the listing does not scroll sideways in " << rows.width() << " px";
            bar.setValue(bar.maximum());
            ASSERT_TRUE(kittest::WaitUntil([&] { return header.offset() == expected() && header.offset() > 0; }, 5000));

            pane.ChangeDirectory(true, plib::TString(), W(next));
            ASSERT_TRUE(WaitListed(pane, W(next)));
            const auto shownAsItIs = [&] {
                return header.offset() == expected() &&
                       ScreenShowsWidgetAsItIs(*header.viewport()) &&
                       ScreenShowsWidgetAsItIs(rows);
            };
            kittest::WaitUntil(shownAsItIs, 3000);
            EXPECT_EQ(header.offset(), expected()) << "bar at " << bar.value() << " of " << bar.maximum()
                                                   << ", columns " << header.length() << " px in " << rows.width()
                                                   << " px";
            EXPECT_TRUE(ScreenShowsWidgetAsItIs(*header.viewport()))
                << "the screen shows another header than the grid's";
            EXPECT_TRUE(ScreenShowsWidgetAsItIs(rows))
                << "the screen shows other rows than the grid's";
        }
    }
}

} // namespace
