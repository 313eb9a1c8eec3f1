// The client acts on the test variables only as a test copy: with CORVANE_TEST_ANSWERS naming a file
// that accepts the host key, a copy with the test hooks' marker beside it takes the answer from the
// file and lists the server's folder, while the same program without the marker (as tools/run.sh
// runs it from build/bin) puts the host key question on the screen of an X server of the test's own.
#include "client_processes.h"
#include "../panes/filepane/xvfb_display.h"

#include "base/test_answers.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/under_ci.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace clienttest;

class ClientTestCopy : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        if (HasFatalFailure())
            return;
        if (!m_Ftp.Start() && m_Ftp.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << m_Ftp.Error();
        ASSERT_TRUE(m_Ftp.IsRunning()) << m_Ftp.Error();
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|host key=1\ntask|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    }
    void TearDown() override
    {
        for (const pid_t instance : ListeningInstances())
            ::kill(instance, SIGKILL);
        CClientProcesses::TearDown();
    }

    // The SFTP address of the server's user alice: its host key is new to the client.
    std::string Url() const { return "sftp://alice:secret1@127.0.0.1:" + std::to_string(m_Ftp.SftpPort()) + "/"; }
    std::string Pane() const { return "alice@127.0.0.1-" + std::to_string(m_Ftp.SftpPort()); }

    // Starts the client with the URL; the instance that runs it.
    pid_t StartWithUrl()
    {
        EXPECT_EQ(WaitForEnd(Start({Url()}), kProcessEndWait), 0);
        const std::vector<pid_t> instances = ListeningInstances();
        EXPECT_EQ(instances.size(), 1u);
        return instances.empty() ? 0 : instances.front();
    }

    // The titles of the windows on the screen of `display` that are shown and say they are dialogs
    // (_NET_WM_WINDOW_TYPE_DIALOG, as Qt marks its dialogs); empty when the display cannot be reached.
    static std::vector<std::string> ShownDialogs(const std::string& display)
    {
        std::vector<std::string> titles;
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return titles;
        }
        auto atom = [&](const char* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
            std::free(reply);
            return value;
        };
        const xcb_atom_t windowType = atom("_NET_WM_WINDOW_TYPE");
        const xcb_atom_t dialogType = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        const xcb_atom_t windowName = atom("_NET_WM_NAME");
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        auto property = [&](xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
            std::string value;
            if (xcb_get_property_reply_t* reply = xcb_get_property_reply(
                    connection, xcb_get_property(connection, 0, window, name, type, 0, 1024), nullptr)) {
                value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
                std::free(reply);
            }
            return value;
        };
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                xcb_get_window_attributes_reply_t* attributes =
                    xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
                const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                const std::string types = shown ? property(children[i], windowType, XCB_ATOM_ATOM) : std::string();
                bool dialog = false;
                for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= types.size(); at += sizeof(xcb_atom_t)) {
                    xcb_atom_t type;
                    std::memcpy(&type, types.data() + at, sizeof type);
                    dialog = dialog || type == dialogType;
                }
                if (dialog)
                    titles.push_back(property(children[i], windowName, utf8));
            }
            std::free(tree);
        }
        xcb_disconnect(connection);
        return titles;
    }

    testsupport::CProftpdServer m_Ftp;
    testsupport::CScopedEnv m_Env;
};

} // namespace

TEST_F(ClientTestCopy, ATestCopyTakesTheHostKeyAnswerFromTheAnswerFile)
{
    const pid_t instance = StartWithUrl();
    ASSERT_NE(instance, 0);
    EXPECT_TRUE(WaitForConnectionLog(Pane(), "Listing files in /")) << Logs() << m_Ftp.LogTail();
    EXPECT_NE(Logs().find("Test answer: task"), std::string::npos) << Logs();
}

TEST_F(ClientTestCopy, TheProgramWithoutTheMarkerShowsTheHostKeyQuestionWhateverTheAnswerFileSays)
{
    ASSERT_TRUE(fs::remove(Program().parent_path() / plib::kTestHooksMarker));
    // The X server sets DISPLAY and QT_QPA_PLATFORM for the client; both come back after the test.
    for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        m_Env.Set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    panetest::CXvfbDisplay xvfb;
    if (xvfb.m_Display.empty())
        SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
    const pid_t instance = StartWithUrl();
    ASSERT_NE(instance, 0);
    // The question is a task dialog with the program's name for a title (the connection's progress
    // window is a dialog too, under a title of its own).
    auto questionShown = [&] {
        const std::vector<std::string> titles = ShownDialogs(xvfb.m_Display);
        return std::find(titles.begin(), titles.end(), "Corvane Client") != titles.end();
    };
    const auto start = Clock::now();
    while (!questionShown() && ElapsedMilliseconds(start) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(questionShown()) << "no question on the screen\n" << Logs();
    EXPECT_EQ(Logs().find("Test answer"), std::string::npos) << Logs();
    const std::string connection = ConnectionLogs(Pane());
    EXPECT_EQ(connection.find("Listing files in /"), std::string::npos) << connection;
    EXPECT_EQ(connection.find("ERROR"), std::string::npos) << "a failed connection's message is no host key question\n"
                                                          << connection;
    ::kill(instance, SIGKILL);   // before its X server goes
}
