// corvane-test: serial
// Dialogs stay over the window they serve, under a real X server (Xvfb, 1024x720) with a window
// manager (openbox): each top-level dialog names its owner's window in WM_TRANSIENT_FOR and opens
// with its frame centred within the owner's frame, also when the window it was made for is not
// shown yet (a progress window that shows after a delay); a balloon near the screen's edge stays on
// the screen. Positions and owners are read from the X server, as the window manager sees them.
#include "../panes/filepane/xvfb_display.h"
#include "../uikit/kit_test_app.h"

#include "options/options_frm.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/gui_trust_answerer.h"
#include "uikit/progress_dialog.h"
#include "uikit/ui_helpers.h"

#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

// Qt runs on an X server of this program's own, at the size the screens were seen at.
panetest::CXvfbDisplay g_Xvfb("1024x720x24");

// A connection of the test's own to that server, apart from Qt's.
class CXConnection {
public:
    CXConnection() : m_Connection(xcb_connect(nullptr, nullptr)) {}
    ~CXConnection() { xcb_disconnect(m_Connection); }
    CXConnection(const CXConnection&) = delete;
    CXConnection& operator=(const CXConnection&) = delete;

    bool IsOpen() const { return xcb_connection_has_error(m_Connection) == 0; }
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_Connection)).data->root; }

    xcb_atom_t Atom(const char* name) const
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(m_Connection, xcb_intern_atom(m_Connection, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    // The 32-bit values of a property; empty when the window has none.
    std::vector<std::uint32_t> Values(xcb_window_t window, xcb_atom_t property) const
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_Connection, xcb_get_property(m_Connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    // The window's owner for the window manager (WM_TRANSIENT_FOR); 0 when it has none.
    xcb_window_t TransientFor(xcb_window_t window) const
    {
        const std::vector<std::uint32_t> values = Values(window, XCB_ATOM_WM_TRANSIENT_FOR);
        return values.empty() ? 0 : values[0];
    }

    // The window's frame on the screen: its area grown by the frame the window manager drew around it
    // (_NET_FRAME_EXTENTS); nullopt while the window is not mapped or has no frame yet.
    std::optional<QRect> Frame(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_Connection, xcb_get_window_attributes(m_Connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        const std::vector<std::uint32_t> extents = Values(window, Atom("_NET_FRAME_EXTENTS"));
        if (!viewable || extents.size() != 4)
            return std::nullopt;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_Connection, xcb_get_geometry(m_Connection, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            m_Connection, xcb_translate_coordinates(m_Connection, window, Root(), 0, 0), nullptr);
        std::optional<QRect> frame;
        if (geometry && origin)
            frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height)
                        .adjusted(-static_cast<int>(extents[0]), -static_cast<int>(extents[2]),
                                  static_cast<int>(extents[1]), static_cast<int>(extents[3]));
        std::free(geometry);
        std::free(origin);
        return frame;
    }

    // True once a window manager runs on the server (it names its check window on the root).
    bool HasWindowManager() const { return !Values(Root(), Atom("_NET_SUPPORTING_WM_CHECK")).empty(); }

private:
    xcb_connection_t* m_Connection;
};

// The window manager on that server, started after it and ended before it.
struct CWindowManager {
    CWindowManager()
    {
        if (g_Xvfb.m_Display.empty())
            return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const CXConnection x;
        for (int i = 0; i < 200 && x.IsOpen() && !x.HasWindowManager(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_Running = x.IsOpen() && x.HasWindowManager();
    }
    ~CWindowManager()
    {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }
    CWindowManager(const CWindowManager&) = delete;
    CWindowManager& operator=(const CWindowManager&) = delete;

    pid_t m_Pid = -1;
    bool m_Running = false;
};
CWindowManager g_WindowManager;

class DialogOwners : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_Xvfb.m_Display.empty())
            SKIP_OR_FAIL_UNDER_CI() << "Xvfb could not start";
        if (!g_WindowManager.m_Running)
            SKIP_OR_FAIL_UNDER_CI() << "no window manager (openbox) runs on the test's X server";
        kittest::EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        ASSERT_TRUE(m_X.IsOpen());
        // The main window as the user has it: not at the screen's corner, a pane inside it.
        m_MainWindow = std::make_unique<QMainWindow>();
        m_MainWindow->setWindowTitle(QStringLiteral("Main"));
        m_MainWindow->setCentralWidget(m_Pane = new QWidget(m_MainWindow.get()));
        m_MainWindow->setGeometry(160, 40, 760, 440);
        // A window mapped while the window manager is still starting may be left unmanaged (no
        // frame ever comes): it is mapped again then, as a user's second start would.
        bool framed = false;
        for (int attempt = 0; attempt < 4 && !framed; ++attempt) {
            if (attempt > 0) {
                m_MainWindow->hide();
                kittest::WaitUntil([&] { return !m_X.Frame(m_MainWindow->winId()).has_value(); }, 500);
            }
            m_MainWindow->show();
            framed = kittest::WaitUntil([&] { return m_X.Frame(m_MainWindow->winId()).has_value(); }, 5000);
        }
        ASSERT_TRUE(framed);
        m_MainFrame = *m_X.Frame(m_MainWindow->winId());
    }

    // Waits until `dialog` is mapped with its frame, then checks that its owner is the main window
    // and its frame lies within the main window's and is centred on it.
    void ExpectOverTheMainWindow(QWidget* dialog, const char* what)
    {
        SCOPED_TRACE(what);
        ASSERT_NE(dialog, nullptr);
        std::optional<QRect> frame;
        ASSERT_TRUE(kittest::WaitUntil([&] { return (frame = m_X.Frame(dialog->winId())).has_value(); }, 10000));
        // The window manager may still move it into place after mapping it.
        kittest::WaitUntil([&] { return m_X.Frame(dialog->winId()) == frame && (kittest::Settle(), true); }, 500);
        frame = m_X.Frame(dialog->winId());
        ASSERT_TRUE(frame);
        EXPECT_EQ(m_X.TransientFor(dialog->winId()), static_cast<xcb_window_t>(m_MainWindow->winId()));
        EXPECT_TRUE(m_MainFrame.contains(*frame)) << "frame (" << frame->x() << "," << frame->y() << " "
                                                  << frame->width() << "x" << frame->height() << ") main ("
                                                  << m_MainFrame.x() << "," << m_MainFrame.y() << " "
                                                  << m_MainFrame.width() << "x" << m_MainFrame.height() << ")";
        const QPoint offset = frame->center() - m_MainFrame.center();
        EXPECT_LE(std::abs(offset.x()), 4) << "x";
        EXPECT_LE(std::abs(offset.y()), 4) << "y";
    }

    void TearDown() override
    {
        m_MainWindow.reset();
        kittest::Settle();
    }

    CXConnection m_X;
    std::unique_ptr<QMainWindow> m_MainWindow;
    QWidget* m_Pane = nullptr;
    QRect m_MainFrame;
};

TEST_F(DialogOwners, TheOptionsWindowIsOwnedByTheMainWindowAndCentredOverIt)
{
    auto* options = new COptionsFrm(m_MainWindow.get());
    options->show();
    ExpectOverTheMainWindow(options, "the Options window");
    EXPECT_FALSE(m_MainWindow->isEnabled()) << "the main window waits for the Options window";
    options->close();
    EXPECT_TRUE(kittest::WaitUntil([&] { return m_MainWindow->isEnabled(); }, 10000));
}

// The questions a pane asks: the overwrite question and the merge question (made for the pane's
// progress window, shown before that window or after it), and a trust question.
TEST_F(DialogOwners, QuestionsOfAPaneOpenOverItsWindow)
{
    WIN32_FIND_DATAW file{};
    file.cFileName = L"report.txt";
    WIN32_FIND_DATAW folder{};
    folder.cFileName = L"photos";
    folder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    const struct {
        const char* what;
        const WIN32_FIND_DATAW& entry;
        bool progressShown;
    } cases[] = {
        {"the overwrite question before its progress window shows", file, false},
        {"the merge question before its progress window shows", folder, false},
        {"the overwrite question over its shown progress window", file, true},
    };
    for (const auto& c : cases) {
        CProgressDialog progress(m_Pane);
        if (c.progressShown) {
            // The progress window has its own place (below the pane), over the main window.
            progress.show();
            ASSERT_TRUE(kittest::WaitUntil([&] { return m_X.Frame(progress.winId()).has_value(); }, 10000));
            EXPECT_EQ(m_X.TransientFor(progress.winId()), static_cast<xcb_window_t>(m_MainWindow->winId()));
        }
        CConfirmOverwriteDialog question(&progress);
        question.m_FirstEntry = c.entry;
        question.m_SecondEntry = c.entry;
        QTimer::singleShot(0, &question, [&] {
            if (c.progressShown) {
                // Over the progress window it serves, which stands over the main window.
                std::optional<QRect> frame;
                kittest::WaitUntil([&] { return (frame = m_X.Frame(question.winId())).has_value(); }, 10000);
                EXPECT_EQ(m_X.TransientFor(question.winId()), static_cast<xcb_window_t>(progress.winId())) << c.what;
                const std::optional<QRect> progressFrame = m_X.Frame(progress.winId());
                EXPECT_TRUE(frame && progressFrame && (frame->center() - progressFrame->center()).manhattanLength() <= 8)
                    << c.what << ": " << (frame ? frame->center().x() : -1) << "," << (frame ? frame->center().y() : -1)
                    << " over " << (progressFrame ? progressFrame->center().x() : -1) << ","
                    << (progressFrame ? progressFrame->center().y() : -1);
            } else {
                ExpectOverTheMainWindow(&question, c.what);
            }
            question.EndDialog(CConfirmOverwriteDialog::IdNo);
        });
        EXPECT_EQ(question.DoModal(), CConfirmOverwriteDialog::IdNo);
    }

    // The trust question asked for the pane, from a worker thread as the engine asks it.
    const CGuiTrustAnswerer answerer(m_Pane);
    QTimer poll;
    bool checked = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* question = QApplication::activeModalWidget();
        if (!question || checked)
            return;
        checked = true;
        ExpectOverTheMainWindow(question, "the trust question");
        question->close();
    });
    poll.start(50);
    plib::ETrustAnswer answer = plib::ETrustAnswer::AcceptOnce;
    std::thread worker([&] { answer = answerer.AskHostKey(L"127.0.0.1", 2222, L"ssh-rsa", L"ab:cd"); });
    EXPECT_TRUE(kittest::WaitUntil([&] { return checked; }, 20000));
    worker.join();
    EXPECT_EQ(answer, plib::ETrustAnswer::Refuse);
}

// A balloon below an edit box at the screen's right and bottom edges stays on the screen.
TEST_F(DialogOwners, ABalloonAtTheScreensEdgeStaysOnTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget window;
    window.setGeometry(screen.right() - 260, screen.bottom() - 120, 240, 90);
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(120, 50, 110, 24);
    window.show();
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_X.Frame(window.winId()).has_value(); }, 10000));
    ShowBalloonTip(L"Please enter a maximum number of simultaneous transfers to a single server, between 1 and "
                   L"maximum total transfers (10).",
                   L"", edit, MB_ICONWARNING, false);
    QWidget* balloon = nullptr;
    ASSERT_TRUE(kittest::WaitUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->windowType() == Qt::ToolTip && widget->isVisible() && widget != &window)
                    balloon = widget;
            return balloon != nullptr;
        },
        10000));
    const QRect placed = balloon->geometry();
    EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                         << placed.height();
    EXPECT_GT(placed.width(), 300) << "the text is long";
    balloon->close();
}

} // namespace
