// corvane-test: serial
// Dialogs stay over the window they serve, under a real X server (Xvfb, 1024x720) with a window
// manager (openbox): each top-level dialog names its owner's window in WM_TRANSIENT_FOR and opens
// with its frame centred within the owner's frame, also when the window it was made for is not
// shown yet (a progress window that shows after a delay); a balloon near the screen's edge stays on
// the screen. In the main window: a balloon for a field on a bar behind another tab brings that tab
// to the front, a window placed below a floating bar near the screen's bottom keeps its whole frame
// on the screen, and the Options window stays in front of the floating bar it disables when the
// user clicks that bar. Positions, owners and the stacking order are read from the X server, as the
// window manager sees them; clicks go through the X server (xdotool).
#include "main_frame_fixture.h"

#include "../panes/filepane/xvfb_display.h"
#include "../uikit/kit_test_app.h"

#include "options/options_frm.h"
#include "servers/connect_to_server_thread.h"
#include "servers/open_url_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/gui_trust_answerer.h"
#include "uikit/progress_dialog.h"
#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"

#include "support/peers.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    // The window's own area on the screen; nullopt while it is not mapped.
    std::optional<QRect> Area(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_Connection, xcb_get_window_attributes(m_Connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            return std::nullopt;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_Connection, xcb_get_geometry(m_Connection, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            m_Connection, xcb_translate_coordinates(m_Connection, window, Root(), 0, 0), nullptr);
        std::optional<QRect> area;
        if (geometry && origin)
            area = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(origin);
        return area;
    }

    // The managed windows from bottom to top, as the window manager stacks them.
    std::vector<std::uint32_t> Stacking() const { return Values(Root(), Atom("_NET_CLIENT_LIST_STACKING")); }

    // True when the window manager stacks `upper` above `lower` (both managed).
    bool StackedAbove(xcb_window_t upper, xcb_window_t lower) const
    {
        const std::vector<std::uint32_t> order = Stacking();
        const auto up = std::find(order.begin(), order.end(), upper);
        const auto low = std::find(order.begin(), order.end(), lower);
        return up != order.end() && low != order.end() && up > low;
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

// What the tests of this program lack to run, or null when the X server and its window manager run.
const char* MissingXServer()
{
    if (g_Xvfb.m_Display.empty())
        return "Xvfb could not start";
    if (!g_WindowManager.m_Running)
        return "no window manager (openbox) runs on the test's X server";
    return nullptr;
}

// Waits (up to `ms`) until the window manager shows `window` framed where `placed` wants it, and
// returns the frame read last (nullopt when it never had one). The window manager may map a window
// first and move it into place a moment later, so a test waits for the place it asserts on, never
// for the frame's existence alone; a frame that never gets there fails the assertions that follow.
template <typename Placed>
std::optional<QRect> WaitForFrame(const CXConnection& x, WId window, Placed placed, int ms = 10000)
{
    std::optional<QRect> frame;
    kittest::WaitUntil([&] { return (frame = x.Frame(window)).has_value() && placed(*frame); }, ms);
    return frame;
}

// True when `frame` lies within `owner` with its centre at most `slack` pixels from the owner's in
// each direction.
bool CentredWithin(const QRect& frame, const QRect& owner, int slack)
{
    const QPoint offset = frame.center() - owner.center();
    return owner.contains(frame) && std::abs(offset.x()) <= slack && std::abs(offset.y()) <= slack;
}

// Shows `window` and waits until the window manager has framed it. A window mapped while the window
// manager is still starting may be left unmanaged (no frame ever comes): it is mapped again then, as
// a user's second start would.
bool ShowFramed(const CXConnection& x, QWidget& window)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            window.hide();
            kittest::WaitUntil([&] { return !x.Frame(window.winId()).has_value(); }, 500);
        }
        window.show();
        if (kittest::WaitUntil([&] { return x.Frame(window.winId()).has_value(); }, 5000))
            return true;
    }
    return false;
}

class DialogOwners : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* missing = MissingXServer())
            SKIP_OR_FAIL_UNDER_CI() << missing;
        kittest::EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        ASSERT_TRUE(m_X.IsOpen());
        // The main window as the user has it: not at the screen's corner, a pane inside it.
        m_MainWindow = std::make_unique<QMainWindow>();
        m_MainWindow->setWindowTitle(QStringLiteral("Main"));
        m_MainWindow->setCentralWidget(m_Pane = new QWidget(m_MainWindow.get()));
        m_MainWindow->setGeometry(160, 40, 760, 440);
        ASSERT_TRUE(ShowFramed(m_X, *m_MainWindow));
        m_MainFrame = *m_X.Frame(m_MainWindow->winId());
    }

    // Waits until `dialog` is mapped with its frame, then checks that its owner is the main window
    // and its frame lies within the main window's and is centred on it.
    void ExpectOverTheMainWindow(QWidget* dialog, const char* what)
    {
        SCOPED_TRACE(what);
        ASSERT_NE(dialog, nullptr);
        const std::optional<QRect> frame =
            WaitForFrame(m_X, dialog->winId(), [&](const QRect& shown) { return CentredWithin(shown, m_MainFrame, 4); });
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
            // The question is placed over where the program knows its owner to be: wait until the
            // window manager has put the progress window in its place and the program has heard so.
            ASSERT_TRUE(kittest::WaitUntil(
                [&] {
                    const std::optional<QRect> placed = m_X.Frame(progress.winId());
                    return placed && progress.frameGeometry() == *placed;
                },
                10000))
                << "the progress window's frame as the program knows it is not where the window manager shows it: "
                << progress.frameGeometry().x() << "," << progress.frameGeometry().y() << " "
                << progress.frameGeometry().width() << "x" << progress.frameGeometry().height() << " geometry "
                << progress.geometry().x() << "," << progress.geometry().y() << " x frame "
                << (m_X.Frame(progress.winId()) ? m_X.Frame(progress.winId())->x() : -1) << ","
                << (m_X.Frame(progress.winId()) ? m_X.Frame(progress.winId())->y() : -1) << " "
                << (m_X.Frame(progress.winId()) ? m_X.Frame(progress.winId())->width() : -1) << "x"
                << (m_X.Frame(progress.winId()) ? m_X.Frame(progress.winId())->height() : -1);
            EXPECT_EQ(m_X.TransientFor(progress.winId()), static_cast<xcb_window_t>(m_MainWindow->winId()));
        }
        CConfirmOverwriteDialog question(&progress);
        question.m_FirstEntry = c.entry;
        question.m_SecondEntry = c.entry;
        QTimer::singleShot(0, &question, [&] {
            if (c.progressShown) {
                // Over the progress window it serves, which stands over the main window.
                std::optional<QRect> progressFrame;
                const std::optional<QRect> frame = WaitForFrame(m_X, question.winId(), [&](const QRect& shown) {
                    progressFrame = m_X.Frame(progress.winId());
                    return progressFrame && (shown.center() - progressFrame->center()).manhattanLength() <= 8;
                });
                EXPECT_EQ(m_X.TransientFor(question.winId()), static_cast<xcb_window_t>(progress.winId())) << c.what;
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

// A TCP port of 127.0.0.1 that refuses connections: bound for a moment to find it free, then let go.
int RefusingPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Counts the mouse presses that reach a window (disabled or not) while it lives.
class CPressCounter : public QObject {
public:
    explicit CPressCounter(QWidget& window) : m_Window(&window) { qApp->installEventFilter(this); }
    int Count() const { return m_Count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == m_Window)
            ++m_Count;
        return false;
    }

private:
    QWidget* m_Window;
    int m_Count = 0;
};

// The main window of the client on that server, framed by the window manager, with the Quick
// connect bar a tab behind the Server Manager's as in the start layout.
class MainFrameWindows : public MainFrame {
protected:
    void SetUp() override
    {
        if (const char* missing = MissingXServer())
            SKIP_OR_FAIL_UNDER_CI() << missing;
        MainFrame::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        ASSERT_TRUE(m_X.IsOpen());
        MakeFrame();
        ASSERT_TRUE(ShowFramed(m_X, *m_Frame));
        if (!Tabbed(MainFrameCommands::QuickConnect, MainFrameCommands::ServerManager))
            m_Frame->tabifyDockWidget(Bar(MainFrameCommands::QuickConnect), Bar(MainFrameCommands::ServerManager));
        kittest::Settle();
    }

    void TearDown() override
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->windowType() == Qt::ToolTip && widget->isVisible())
                widget->close();
        if (m_Frame && m_Frame->m_OptionsFrame)
            m_Frame->m_OptionsFrame->close();
        MainFrame::TearDown();
    }

    CQuickConnectDialog& QuickConnect() const { return *m_Frame->UI.QuickConnect; }

    // Brings the main window's dock tab of that title to the front, as a click on it does.
    void ShowTab(const char* title) const
    {
        for (QTabBar* tabs : m_Frame->findChildren<QTabBar*>())
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == QLatin1String(title))
                    tabs->setCurrentIndex(i);
        kittest::Settle();
    }

    // Floats the Quick connect bar with its frame's top-left corner at `at` and waits until the
    // window manager shows it there.
    CExtControlBar2& FloatQuickConnect(QPoint at) const
    {
        CExtControlBar2& bar = *Bar(MainFrameCommands::QuickConnect);
        if (!bar.isFloating()) {
            bar.setFloating(true);
            bar.show();
        }
        bar.move(at);
        EXPECT_TRUE(kittest::WaitUntil(
            [&] {
                const std::optional<QRect> frame = m_X.Frame(bar.winId());
                return frame && frame->topLeft() == at;
            },
            10000))
            << "the floating bar at " << at.x() << "," << at.y();
        kittest::Settle();
        return bar;
    }

    CXConnection m_X;
};

// File > Open URL with a scheme the client does not take, while the field it concerns is out of
// sight: the balloon names the schemes it takes and shows below the host field, on the bar's tab
// now in front (not at the screen's corner over the menu bar, with the field behind another tab).
TEST_F(MainFrameWindows, AnUnknownSchemesBalloonShowsBelowItsFieldOnTheTabBroughtToTheFront)
{
    const struct {
        const char* what;
        bool fromOpenUrl;   // File > Open URL; else handed over by another start of the client
        bool barClosed;     // the user closed the Quick connect bar; else the Server Manager tab covers it
    } cases[] = {
        {"File > Open URL while the Server Manager tab covers Quick connect", true, false},
        {"a URL handed over while the Server Manager tab covers Quick connect", false, false},
        {"File > Open URL with the Quick connect bar closed", true, true},
    };
    QLineEdit* field = QuickConnect().UI.Host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.barClosed) {
            Bar(MainFrameCommands::QuickConnect)->hide();
            kittest::Settle();
        } else {
            ShowTab("Quick connect");
            ShowTab("Server Manager");
            ASSERT_TRUE(field->visibleRegion().isEmpty()) << "the field is behind the Server Manager's tab";
        }
        const plib::TString url = L"ftps://alice@127.0.0.1/pub/";
        if (c.fromOpenUrl) {
            // The user types the URL into the Open URL window and presses OK.
            QTimer::singleShot(0, m_Frame.get(), [&] {
                kittest::WaitUntil([] { return qobject_cast<COpenUrlDialog*>(QApplication::activeModalWidget()); }, 10000);
                if (auto* dialog = qobject_cast<COpenUrlDialog*>(QApplication::activeModalWidget())) {
                    dialog->UI.Url->setText(ToQString(url));
                    dialog->OnOK();
                }
            });
            m_Frame->OnOpenUrl();
        } else {
            m_Frame->OnOpenUrl(url);
        }
        QWidget* balloon = nullptr;
        std::optional<QRect> shown;
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (widget->windowType() == Qt::ToolTip && widget->isVisible())
                        balloon = widget;
                // The balloon's native window as the X server knows it now.
                return balloon && balloon->windowHandle() &&
                       (shown = m_X.Area(balloon->windowHandle()->winId())).has_value();
            },
            10000));
        // Its window may exist before it stands in its place: wait (with a limit) until the X server
        // shows it just below the field, then check that place.
        kittest::WaitUntil(
            [&] {
                const QRect at(field->mapToGlobal(QPoint(0, 0)), field->size());
                shown = m_X.Area(balloon->windowHandle()->winId());
                return shown && shown->top() == at.bottom() + 1 && shown->left() >= at.left() && shown->left() < at.right();
            },
            10000);
        ASSERT_TRUE(shown) << "the balloon's window is gone";
        const QStringList texts = kittest::BalloonTexts();
        ASSERT_EQ(texts.size(), 1);
        const QString text = texts[0];
        EXPECT_TRUE(text.contains(QStringLiteral("Service name 'ftps' was not recognized"))) << text.toStdString();
        for (const char* scheme : {"ftp://", "ftpsx://", "ftpsi://", "sftp://"})
            EXPECT_TRUE(text.contains(QLatin1String(scheme))) << scheme << " in " << text.toStdString();

        // The field shows, on the tab in front, and the balloon stands just below it.
        EXPECT_FALSE(field->visibleRegion().isEmpty()) << "the Quick connect tab is in front";
        EXPECT_TRUE(field->hasFocus());
        const QRect fieldOnScreen(field->mapToGlobal(QPoint(0, 0)), field->size());
        const QRect frame = *m_X.Frame(m_Frame->winId());
        EXPECT_TRUE(frame.contains(fieldOnScreen)) << "field at " << fieldOnScreen.x() << "," << fieldOnScreen.y();
        EXPECT_EQ(shown->top(), fieldOnScreen.bottom() + 1)
            << "balloon at " << shown->x() << "," << shown->y() << ", field at " << fieldOnScreen.x() << ","
            << fieldOnScreen.y() << " " << fieldOnScreen.width() << "x" << fieldOnScreen.height();
        EXPECT_GE(shown->left(), fieldOnScreen.left());
        EXPECT_LT(shown->left(), fieldOnScreen.right());
        EXPECT_TRUE(QRect(0, 0, 1024, 720).contains(*shown));
        EXPECT_EQ(field->text(), ToQString(url)) << "the URL stays as typed";
        balloon->close();
        kittest::Settle();
    }
}

// The Connecting window of a floating Quick connect bar near the screen's bottom edge opens below
// the bar where there is room, else moved up until its whole frame, title bar and borders included,
// lies on the screen.
TEST_F(MainFrameWindows, TheProgressWindowOfAFloatingBarNearTheScreensBottomStaysOnTheScreen)
{
    const QRect screen(0, 0, 1024, 720);
    const int refusedPort = RefusingPort();
    CExtControlBar2& bar = *Bar(MainFrameCommands::QuickConnect);
    FloatQuickConnect(QPoint(300, 40));
    const int barHeight = m_X.Frame(bar.winId())->height();
    const struct {
        const char* what;
        int barTop;   // where the floating bar's frame stands
    } cases[] = {
        {"the bar's frame 5 px above the screen's bottom", screen.bottom() + 1 - 5 - barHeight},
        {"the bar's frame touching the screen's bottom", screen.bottom() + 1 - barHeight},
        {"the bar high on the screen", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FloatQuickConnect(QPoint(300, c.barTop));
        const QRect barFrame = *m_X.Frame(bar.winId());

        QuickConnect().ConnectToUrl(plib::TString::FromUtf8("ftp://alice:pw@127.0.0.1:" + std::to_string(refusedPort) + "/"));
        CProgressDialog* progress = nullptr;
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* shown = qobject_cast<CProgressDialog*>(widget); shown && shown->isVisible())
                        progress = shown;
                return progress && progress->UI.Status->text().startsWith(QStringLiteral("Could not connect"));
            },
            30000));
        // Where the window belongs: below the bar where there is room, else wholly on the screen.
        const int barContentBottom = QuickConnect().mapToGlobal(QPoint(0, QuickConnect().height())).y();
        const auto roomBelow = [&](const QRect& shown) { return barContentBottom + shown.height() < screen.bottom(); };
        const std::optional<QRect> frame = WaitForFrame(m_X, progress->winId(), [&](const QRect& shown) {
            return screen.contains(shown) && (!roomBelow(shown) || shown.top() == barContentBottom);
        });
        ASSERT_TRUE(frame);
        EXPECT_TRUE(screen.contains(*frame)) << "frame " << frame->x() << "," << frame->y() << " " << frame->width()
                                             << "x" << frame->height() << " below the bar at " << barFrame.x() << ","
                                             << barFrame.y() << " " << barFrame.width() << "x" << barFrame.height();
        if (roomBelow(*frame)) {
            EXPECT_EQ(frame->top(), barContentBottom) << "below the bar, where there is room";
        }
        progress->close();
        kittest::WaitUntil([&] { return !progress->isVisible(); }, 5000);
        kittest::Settle();
    }
}

// With Options open, a click on the floating Quick connect bar (disabled with the main window)
// leaves Options in front of it and active, its OK button in sight.
TEST_F(MainFrameWindows, TheOptionsWindowStaysInFrontOfTheFloatingBarTheUserClicks)
{
    CExtControlBar2& bar = FloatQuickConnect(QPoint(20, 420));
    m_Frame->OnOptions();
    COptionsFrm* options = m_Frame->m_OptionsFrame;
    ASSERT_NE(options, nullptr);
    // Options in its place, centred over the main window, before the clicks are aimed beside it.
    const QRect mainFrame = *m_X.Frame(m_Frame->winId());
    ASSERT_TRUE(WaitForFrame(m_X, options->winId(), [&](const QRect& shown) {
        return (shown.center() - mainFrame.center()).manhattanLength() <= 8;
    }));
    ASSERT_FALSE(bar.isEnabled()) << "Options disables the main window and its bars";
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_X.StackedAbove(options->winId(), bar.winId()); }, 10000));

    // The bar moved over Options' OK button, as the user had left it, and clicked where Options
    // does not cover it.
    QPushButton* ok = nullptr;
    for (QPushButton* button : options->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == QLatin1String("OK"))
            ok = button;
    ASSERT_NE(ok, nullptr);
    const QRect okOnScreen(ok->mapToGlobal(QPoint(0, 0)), ok->size());
    FloatQuickConnect(QPoint(okOnScreen.left(), okOnScreen.top() - 10));
    const QRect barFrame = *m_X.Frame(bar.winId());
    const QRect optionsFrame = *m_X.Frame(options->winId());
    ASSERT_TRUE(barFrame.intersects(okOnScreen)) << "the bar lies over OK";
    ASSERT_TRUE(m_X.StackedAbove(options->winId(), bar.winId())) << "before the click";

    // The window manager answers each click on its own: a few clicks, on the bar's title and on its
    // fields.
    CPressCounter pressesOnTheBar(bar);
    const QPoint clicks[] = {
        QPoint(optionsFrame.right() + 15, barFrame.top() + 8),
        QPoint(optionsFrame.right() + 15, barFrame.center().y()),
        QPoint(optionsFrame.right() + 25, barFrame.top() + 40),
    };
    for (const QPoint& click : clicks) {
        SCOPED_TRACE("click at " + std::to_string(click.x()) + "," + std::to_string(click.y()));
        ASSERT_TRUE(barFrame.contains(click) && !optionsFrame.contains(click));
        const int pressesBefore = pressesOnTheBar.Count();
        std::string output;
        ASSERT_EQ(testsupport::RunProgram({"timeout", "30", "xdotool", "mousemove", std::to_string(click.x()),
                                           std::to_string(click.y()), "click", "1"},
                                          &output),
                  0)
            << output;
        ASSERT_TRUE(kittest::WaitUntil([&] { return pressesOnTheBar.Count() > pressesBefore; }, 10000))
            << "the click reached the bar";
        EXPECT_TRUE(kittest::WaitUntil([&] { return m_X.StackedAbove(options->winId(), bar.winId()); }, 10000))
            << "Options stays in front of the bar and its OK button in sight";
        EXPECT_TRUE(kittest::WaitUntil([&] { return options->isActiveWindow(); }, 10000)) << "Options is active";
    }
    options->close();
    EXPECT_TRUE(kittest::WaitUntil([&] { return m_Frame->isEnabled() && bar.isEnabled(); }, 10000));
}

} // namespace
