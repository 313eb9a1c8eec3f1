// corvane-test: serial
// XdndDirectSave of a connection pane's drag (X11): the program starts its own Xvfb and runs Qt on
// it; the source window and the copy hook's call are replaced, the property is real.
#include "pane_test_support.h"
#include "xvfb_display.h"

#include "panes/drop_to_explorer.h"
#include "panes/file_pane_drag.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QDrag>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

// Qt runs on an X server of this program's own.
CXvfbDisplay g_Xvfb;

xcb_connection_t* Connection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t Atom(const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(Connection(), xcb_intern_atom(Connection(), 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The property's type name and text; empty type when there is none.
std::pair<std::string, std::string> Property(xcb_window_t window)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        Connection(), xcb_get_property(Connection(), 0, window, Atom("XdndDirectSave0"), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr);
    std::pair<std::string, std::string> result;
    if (reply && reply->type != XCB_ATOM_NONE) {
        xcb_get_atom_name_reply_t* name =
            xcb_get_atom_name_reply(Connection(), xcb_get_atom_name(Connection(), reply->type), nullptr);
        result.first.assign(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
        std::free(name);
        result.second.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return result;
}

// What a drop target does: writes the URI of the file it wants into the property.
void WriteUri(xcb_window_t window, const std::string& uri)
{
    xcb_change_property(Connection(), XCB_PROP_MODE_REPLACE, window, Atom("XdndDirectSave0"), Atom("text/plain"), 8,
                        uri.size(), uri.data());
    xcb_flush(Connection());
}

struct CHookCall {
    unsigned operation = 0;
    std::string source, destination;
};

class DirectSave : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }
    void SetUp() override
    {
        if (g_Xvfb.m_Display.empty() || QGuiApplication::platformName() != QLatin1String("xcb"))
            SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
        m_Window.resize(100, 100);
        m_Window.show();
        ASSERT_TRUE(kittest::WaitUntil([&] { return m_Window.isVisible(); }, 30000));
        const xcb_window_t id = static_cast<xcb_window_t>(m_Window.winId());
        m_PreviousFinder = SetDirectSaveWindowFinder([id] { return id; });
        m_PreviousCall = SetCopyHookCall([this](unsigned operation, const char* source, const char* destination,
                                                char* errorText, std::size_t size) {
            m_Calls.push_back({operation, source, destination});
            std::strncpy(errorText, m_HookText.c_str(), size - 1);
            return m_HookAnswer;
        });
        fs::create_directories(m_Dir.Path() / "drop here");
    }
    void TearDown() override
    {
        SetDirectSaveWindowFinder(m_PreviousFinder);
        SetCopyHookCall(m_PreviousCall);
        SetCopyHookInstalledForTests(std::nullopt);
        m_Panes.clear();
        kittest::Settle();
    }

    xcb_window_t Window() { return static_cast<xcb_window_t>(m_Window.winId()); }

    testsupport::CTempDir m_Dir{"corvane-xds"};
    QWidget m_Window;
    DirectSaveWindowFinder m_PreviousFinder;
    CopyHookCall m_PreviousCall;
    std::vector<CHookCall> m_Calls;
    unsigned m_HookAnswer = 7;
    std::string m_HookText;
    std::vector<FileBrowserPtr> m_Panes;
};

TEST_F(DirectSave, TheTargetsUriDecidesTheAnswer)
{
    const plib::TString placeholder = L"/tmp/~1234abcd.tmpCorvane-DropToExplorer-Temp";
    const std::string drop = m_Dir.Path().string() + "/drop here";
    const std::string encoded = m_Dir.Path().string() + "/drop%20here";
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    struct Case {
        const char* name;
        std::optional<std::string> uri;
        unsigned hookAnswer;
        std::string hookText;
        const char* answer;
        bool called;
    } const cases[] = {
        {"empty host", "file://" + encoded + "/x", 7, "", "S", true},
        {"localhost", "file://localhost" + encoded + "/x", 7, "", "S", true},
        {"this machine", "file://" + std::string(host) + encoded + "/x", 7, "", "S", true},
        {"another host", "file://elsewhere.example" + encoded + "/x", 7, "", "E", false},
        {"a missing folder", "file://" + encoded + "/missing/x", 7, "", "E", false},
        {"no URI written yet", std::nullopt, 7, "", "E", false},
        {"not a file URL", "http://example.com/x", 7, "", "E", false},
        {"the hook lets the copy go on", "file://" + encoded + "/x", 6, "", "E", true},
        {"the hook has an error text", "file://" + encoded + "/x", 7, "Error: Could not find Corvane Client process",
         "E", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Calls.clear();
        m_HookAnswer = c.hookAnswer;
        m_HookText = c.hookText;
        xcb_delete_property(Connection(), Window(), Atom("XdndDirectSave0"));
        if (c.uri)
            WriteUri(Window(), *c.uri);
        xcb_flush(Connection());
        EXPECT_EQ(AnswerDirectSave(Window(), placeholder), QByteArray(c.answer));
        ASSERT_EQ(m_Calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(m_Calls[0].operation, 2u);
            EXPECT_EQ(m_Calls[0].source, placeholder.ToUtf8());
            EXPECT_EQ(m_Calls[0].destination, drop + "/x");
        }
    }
}

TEST_F(DirectSave, TheDragNamesThePlaceholderWhileItRunsAndAnswersTheRequest)
{
    SetCopyHookInstalledForTests(true);
    CFactoryScope factory([](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        auto inner = std::make_shared<CScriptedClient>();
        inner->AddFolder(L"/pub/", {Entry(L"a.txt", false, 5)});
        return Ftp::CClientEx::CreateClientEx(server, inner);
    });
    CRegisteredFtpServer record;
    record.Name = L"scripted";
    record.Address = L"h";
    record.Type = L"Plain FTP";
    record.DefaultRemotePath = L"/pub/";
    m_Panes.push_back(CreateFileBrowser(nullptr, record));
    CFileBrowserDialog& pane = *m_Panes.back();
    pane.DownloadCallback = [](const std::shared_ptr<CFileTransfer>&, const WIN32_FIND_DATAW&, const plib::TString&,
                               bool, bool) { return std::shared_ptr<CFileTransfer>(); };
    pane.show();
    ASSERT_TRUE(WaitListed(pane));
    pane.UI.FileList->SelectRowRange(0, 0);

    std::pair<std::string, std::string> during;
    QByteArray answer;
    const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        // The drag runs its loop: the start names the placeholder; the target then writes its URI
        // and asks for the type.
        kittest::WaitUntil([&] { return !Property(Window()).first.empty(); }, 30000);
        during = Property(Window());
        WriteUri(Window(), "file://" + m_Dir.Path().string() + "/drop%20here/" + during.second);
        answer = drag.mimeData()->data(kDirectSaveType);
        return Qt::CopyAction;
    });
    pane.OnBeginDrag();
    SetDragRunner(previous);

    ASSERT_EQ(pane.m_PlaceholderFolders.size(), 1u);
    const std::string placeholder = pane.m_PlaceholderFolders[0].ToUtf8();
    EXPECT_EQ(during.first, "text/plain");
    EXPECT_EQ(during.second, fs::path(placeholder).filename().string());
    EXPECT_EQ(answer, QByteArray("S"));
    ASSERT_EQ(m_Calls.size(), 1u);
    EXPECT_EQ(m_Calls[0].source, placeholder);
    EXPECT_EQ(m_Calls[0].destination, m_Dir.Path().string() + "/drop here/" + during.second);
    // The end of the drag removes the name.
    EXPECT_TRUE(Property(Window()).first.empty());
}

} // namespace
