// XdndDirectSave of a connection pane's drag (X11): the program starts its own Xvfb and runs Qt on
// it; the source window and the copy hook's call are replaced, the property is real.
#include "pane_test_support.h"
#include "xvfb_display.h"

#include "panes/drop_to_explorer.h"
#include "panes/file_pane_drag.h"
#include "panes/upload_info.h"
#include "base/test_answers.h"
#include "support/temp_dir.h"
#include "uikit/gui_thread_call.h"
#include "support/under_ci.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDrag>
#include <QPointer>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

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

TEST_F(DirectSave, TheTargetsUriDecidesTheAnswerTheFolderDroppedOnAndThePlaceholder)
{
    // Two live placeholders, as two drags make them; the drop asked about is the first's.
    std::vector<char> block;
    AppendUploadInfoIdentifier(1, block);
    const plib::TString placeholder = MakeDropToExplorerFolder(block);
    const plib::TString other = MakeDropToExplorerFolder(block);
    ASSERT_FALSE(placeholder.IsEmpty());
    ASSERT_FALSE(other.IsEmpty());
    const std::string name = fs::path(placeholder.ToUtf8()).filename().string();
    const std::string otherName = fs::path(other.ToUtf8()).filename().string();
    const std::string drop = m_Dir.Path().string() + "/drop here";
    const std::string encoded = m_Dir.Path().string() + "/drop%20here";
    fs::create_directories(m_Dir.Path() / "drop here" / "inner");
    testsupport::WriteWholeFile(m_Dir.Path() / "drop here" / "taken.txt", "x");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::optional<std::string> uri;
        unsigned hookAnswer;
        std::string hookText;
        // "": no answer yet (the property holds no address).
        const char* answer;
        // The folder the hook is told the placeholder goes to (it gets that folder + "/" + the
        // placeholder's name); empty: the hook is not asked.
        std::string folder;
    } const cases[] = {
        {"the placeholder's name", "file://" + encoded + "/" + name, 7, "", "S", drop},
        // PCManFM writes its address with a NUL after it.
        {"the placeholder's name and a NUL", "file://" + encoded + "/" + name + nul, 7, "", "S", drop},
        {"another name", "file://" + encoded + "/x", 7, "", "S", drop},
        {"localhost", "file://localhost" + encoded + "/x", 7, "", "S", drop},
        {"this machine", "file://" + std::string(host) + encoded + "/x", 7, "", "S", drop},
        {"the name of a file there", "file://" + encoded + "/taken.txt", 7, "", "S", drop},
        // A target that found no name writes the folder's own URI: the drop goes into that folder,
        // never into its parent.
        {"the folder's URI, no name", "file://" + encoded + "/", 7, "", "S", drop},
        {"the folder's URI without its slash", "file://" + encoded, 7, "", "S", drop},
        {"a folder inside it, no name", "file://" + encoded + "/inner/", 7, "", "S", drop + "/inner"},
        // The target that took this drop asks about this drag's placeholder only: the name of another
        // drag's (it read the name late, after another drag's name was shown) is refused.
        {"another live placeholder's name", "file://" + encoded + "/" + otherName + nul, 7, "", "E", ""},
        {"the name of a placeholder that is gone", "file://" + encoded + "/~0000dead.tmpCorvane-DropToExplorer-Temp", 7,
         "", "E", ""},
        {"another host", "file://elsewhere.example" + encoded + "/x", 7, "", "E", ""},
        {"a missing folder", "file://" + encoded + "/missing/x", 7, "", "E", ""},
        {"not a file URL", "http://example.com/x", 7, "", "E", ""},
        {"the hook lets the copy go on", "file://" + encoded + "/x", 6, "", "E", drop},
        {"the hook has an error text", "file://" + encoded + "/x", 7, "Error: Could not find Corvane Client process",
         "E", drop},
        {"the client refused the drop", "file://" + encoded + "/x", 7,
         "Error: Corvane Client refused the drop (its log says why)", "E", drop},
        // Asked before the target wrote its address: no answer, and the hook is not asked.
        {"no URI written yet", std::nullopt, 7, "", "", ""},
        {"the name as the source wrote it", name + nul, 7, "", "", ""},
        {"another drag's name", otherName + nul, 7, "", "", ""},
        {"an empty property", "", 7, "", "", ""},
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
        ASSERT_EQ(m_Calls.size(), c.folder.empty() ? 0u : 1u);
        if (!c.folder.empty()) {
            EXPECT_EQ(m_Calls[0].operation, 2u);
            EXPECT_EQ(m_Calls[0].source, placeholder.ToUtf8());
            EXPECT_EQ(m_Calls[0].destination, c.folder + "/" + name);
        }
    }
    DeleteDropToExplorerFolders(placeholder);
    DeleteDropToExplorerFolders(other);
}

// What the file manager does with a connection pane's drag: it reads the placeholder's name when
// the drop arrives, after the drag call has returned (Qt returns once XdndDrop is sent), writes
// the URI of that name in the folder dropped on and asks for the answer.
class DirectSaveDrag : public DirectSave {
protected:
    void SetUp() override
    {
        DirectSave::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SetCopyHookInstalledForTests(true);
        m_Factory = std::make_unique<CFactoryScope>([](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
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
        pane.DownloadCallback = [](const std::shared_ptr<CFileTransfer>&, const WIN32_FIND_DATAW&,
                                   const plib::TString&, bool, bool) { return std::shared_ptr<CFileTransfer>(); };
        pane.show();
        ASSERT_TRUE(WaitListed(pane));
        pane.UI.FileList->SelectRowRange(0, 0);
    }
    void TearDown() override
    {
        DirectSave::TearDown();
        m_Factory.reset();
    }

    CFileBrowserDialog& Pane() { return *m_Panes.back(); }

    // Starts a drag that the user drops at once; the drag stays for its target, which `arrive`
    // plays once the drop has reached it (from the event loop, after the drag call returned).
    // The drag's data is in `drags`.
    void DragAndDrop(std::vector<QPointer<QDrag>>& drags, std::function<void(QDrag&)> arrive)
    {
        const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
            // The drag's loop runs what its start posted.
            QCoreApplication::sendPostedEvents();
            KeepDragForItsTarget(drag);
            drags.push_back(&drag);
            if (arrive)
                PostToGui(QPointer<QDrag>(&drag), [arrive](QDrag& dropped) { arrive(dropped); });
            return Qt::CopyAction;
        });
        Pane().OnBeginDrag();
        SetDragRunner(previous);
    }

    std::unique_ptr<CFactoryScope> m_Factory;
};

// The name as the target reads it: the property's text up to its NUL.
std::string NameIn(const std::pair<std::string, std::string>& property)
{
    return property.second.substr(0, property.second.find('\0'));
}

TEST_F(DirectSaveDrag, TheTargetReadsTheNameWhenTheDropArrivesAndTheNameGoesOnceItHasAsked)
{
    std::pair<std::string, std::string> atDrop;
    QByteArray answer;
    bool arrived = false;
    std::vector<QPointer<QDrag>> drags;
    DragAndDrop(drags, [&](QDrag& drag) {
        atDrop = Property(Window());
        // As PCManFM writes it: the address and a NUL.
        WriteUri(Window(), "file://" + m_Dir.Path().string() + "/drop%20here/" + NameIn(atDrop) + std::string(1, '\0'));
        answer = drag.mimeData()->data(kDirectSaveType);
        arrived = true;
    });
    ASSERT_EQ(Pane().m_PlaceholderFolders.size(), 1u);
    const std::string placeholder = Pane().m_PlaceholderFolders[0].ToUtf8();
    ASSERT_TRUE(kittest::WaitUntil([&] { return arrived; }, 30000));
    EXPECT_EQ(atDrop.first, "text/plain");
    // The name with its NUL: a target that takes the bytes for a NUL-ended text reads no further.
    EXPECT_EQ(atDrop.second, fs::path(placeholder).filename().string() + std::string(1, '\0'));
    EXPECT_EQ(answer, QByteArray("S"));
    ASSERT_EQ(m_Calls.size(), 1u);
    EXPECT_EQ(m_Calls[0].source, placeholder);
    EXPECT_EQ(m_Calls[0].destination, m_Dir.Path().string() + "/drop here/" + NameIn(atDrop));
    // The target has asked: the name is gone, though the drag waits for the target's end.
    EXPECT_TRUE(Property(Window()).first.empty());
    ASSERT_EQ(drags.size(), 1u);
    EXPECT_FALSE(drags[0].isNull());
    drags[0]->deleteLater();
}

// PCManFM asks for the data while the pointer still moves over its window, before it wrote an
// address: that is no answer, the name stays, and the drop is answered when it comes.
TEST_F(DirectSaveDrag, AnAskWhileThePointerMovesIsNoAnswerAndTheNameStaysForTheDrop)
{
    QByteArray duringMotion;
    std::string nameAfterMotion;
    std::size_t hookCallsInMotion = 99;
    QByteArray atDrop;
    bool arrived = false;
    std::vector<QPointer<QDrag>> drags;
    const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        QCoreApplication::sendPostedEvents();
        // The pointer moves over the target, which asks (twice, as it may).
        duringMotion = drag.mimeData()->data(kDirectSaveType) + drag.mimeData()->data(kDirectSaveType);
        hookCallsInMotion = m_Calls.size();
        nameAfterMotion = NameIn(Property(Window()));
        KeepDragForItsTarget(drag);
        drags.push_back(&drag);
        PostToGui(QPointer<QDrag>(&drag), [&](QDrag& dropped) {
            WriteUri(Window(), "file://" + m_Dir.Path().string() + "/drop%20here/" + NameIn(Property(Window())) +
                                   std::string(1, '\0'));
            atDrop = dropped.mimeData()->data(kDirectSaveType);
            arrived = true;
        });
        return Qt::CopyAction;
    });
    Pane().OnBeginDrag();
    SetDragRunner(previous);
    ASSERT_EQ(Pane().m_PlaceholderFolders.size(), 1u);
    const std::string placeholder = Pane().m_PlaceholderFolders[0].ToUtf8();
    ASSERT_TRUE(kittest::WaitUntil([&] { return arrived; }, 30000));
    EXPECT_EQ(duringMotion, QByteArray("EE"));
    EXPECT_EQ(hookCallsInMotion, 0u);
    EXPECT_EQ(nameAfterMotion, fs::path(placeholder).filename().string());
    EXPECT_EQ(atDrop, QByteArray("S"));
    ASSERT_EQ(m_Calls.size(), 1u);
    EXPECT_EQ(m_Calls[0].source, placeholder);
    EXPECT_EQ(m_Calls[0].destination, m_Dir.Path().string() + "/drop here/" + fs::path(placeholder).filename().string());
    ASSERT_EQ(drags.size(), 1u);
    drags[0]->deleteLater();
}

// A drop that its target has not answered yet (a file manager busy for seconds) keeps its name and
// its placeholder: a drag started meanwhile offers a file manager nothing, so that the busy one,
// when it gets to the drop, reads the name of the drag it was given and receives that drag's
// entries, and the other refuses the later drag. Once the answer has come, drags offer their
// placeholder again.
TEST_F(DirectSaveDrag, ADropWaitingForItsTargetKeepsItsNameAndPlaceholderAndALaterDragOffersNone)
{
    struct Row {
        const char* name;
        bool folderUri;   // the target writes the folder's own URI, without a name
    } const rows[] = {
        {"the placeholder's name", false},
        {"the folder's URI", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_Calls.clear();
        std::vector<QPointer<QDrag>> drags;
        DragAndDrop(drags, nullptr);
        ASSERT_EQ(Pane().m_PlaceholderFolders.size(), 1u);
        const std::string first = Pane().m_PlaceholderFolders[0].ToUtf8();
        // The second drag, from the same pane, while the first's target is busy.
        DragAndDrop(drags, nullptr);
        ASSERT_EQ(drags.size(), 2u);
        EXPECT_FALSE(drags[1]->mimeData()->hasFormat(kDirectSaveType));
        ASSERT_EQ(Pane().m_PlaceholderFolders.size(), 1u);
        EXPECT_EQ(Pane().m_PlaceholderFolders[0].ToUtf8(), first);
        EXPECT_TRUE(fs::is_regular_file(fs::path(first) / "DraggedFilesInfo.bin"));
        kittest::Settle();
        // The busy target gets to the drop.
        const std::string read = NameIn(Property(Window()));
        EXPECT_EQ(read, fs::path(first).filename().string());
        WriteUri(Window(), "file://" + m_Dir.Path().string() + "/drop%20here/" + (row.folderUri ? "" : read));
        EXPECT_EQ(drags[0]->mimeData()->data(kDirectSaveType), QByteArray("S"));
        ASSERT_EQ(m_Calls.size(), 1u);
        EXPECT_EQ(m_Calls[0].source, first);
        EXPECT_EQ(m_Calls[0].destination, m_Dir.Path().string() + "/drop here/" + fs::path(first).filename().string());
        EXPECT_TRUE(Property(Window()).first.empty());
        // Answered: the next drag offers its own placeholder, and the one taken stays for its
        // hand-over.
        DragAndDrop(drags, nullptr);
        ASSERT_EQ(drags.size(), 3u);
        EXPECT_TRUE(drags[2]->mimeData()->hasFormat(kDirectSaveType));
        ASSERT_EQ(Pane().m_PlaceholderFolders.size(), 2u);
        EXPECT_EQ(Pane().m_PlaceholderFolders[0].ToUtf8(), first);
        kittest::Settle();
        EXPECT_EQ(NameIn(Property(Window())), fs::path(Pane().m_PlaceholderFolders[1].ToUtf8()).filename().string());
        for (QPointer<QDrag>& drag : drags)
            drag->deleteLater();
        ASSERT_TRUE(kittest::WaitUntil([&] { return drags[0].isNull() && drags[1].isNull() && drags[2].isNull(); }, 30000));
        DeleteDropToExplorerFolders(plib::TString::FromUtf8(first));
        Pane().DeletePlaceholderFolders();
    }
}

TEST_F(DirectSaveDrag, TheNameGoesWithTheDragsDataAndNeverTakesALaterDragsName)
{
    // A drop that no target answered: the name stays while the drag does (Qt keeps a dropped drag
    // until XdndFinished), and goes with it.
    std::vector<QPointer<QDrag>> drags;
    DragAndDrop(drags, nullptr);
    ASSERT_EQ(drags.size(), 1u);
    const std::string first = fs::path(Pane().m_PlaceholderFolders.at(0).ToUtf8()).filename().string();
    kittest::Settle();
    EXPECT_EQ(NameIn(Property(Window())), first);
    drags[0]->deleteLater();
    ASSERT_TRUE(kittest::WaitUntil([&] { return drags[0].isNull(); }, 30000));
    EXPECT_TRUE(Property(Window()).first.empty());

    // Two drags: while the first waits for its target the second names nothing and the first's
    // name stays; once the first has gone, the next drag names its own placeholder.
    drags.clear();
    DragAndDrop(drags, nullptr);
    const std::string second = fs::path(Pane().m_PlaceholderFolders.at(0).ToUtf8()).filename().string();
    EXPECT_NE(second, first);
    DragAndDrop(drags, nullptr);
    ASSERT_EQ(drags.size(), 2u);
    kittest::Settle();
    EXPECT_EQ(NameIn(Property(Window())), second);
    drags[0]->deleteLater();
    ASSERT_TRUE(kittest::WaitUntil([&] { return drags[0].isNull(); }, 30000));
    EXPECT_TRUE(Property(Window()).first.empty());
    DragAndDrop(drags, nullptr);
    ASSERT_EQ(drags.size(), 3u);
    kittest::Settle();
    const std::string third = fs::path(Pane().m_PlaceholderFolders.at(0).ToUtf8()).filename().string();
    EXPECT_NE(third, second);
    EXPECT_EQ(NameIn(Property(Window())), third);
    for (std::size_t i : {1u, 2u})
        drags[i]->deleteLater();
    ASSERT_TRUE(kittest::WaitUntil([&] { return drags[1].isNull() && drags[2].isNull(); }, 30000));
    EXPECT_TRUE(Property(Window()).first.empty());
}

// Another program's window that takes drops (XdndAware), on an X connection of its own, as a file
// manager shows it at (x, y): it writes its address into the source window's property and asks
// the owner of the drag's selection for its answer, as a file manager does when a drop arrives.
class CDropTargetProgram {
public:
    CDropTargetProgram(int x, int y) : m_Connection(xcb_connect(nullptr, nullptr)), m_X(x), m_Y(y)
    {
        if (xcb_connection_has_error(m_Connection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_Connection)).data;
        m_Window = xcb_generate_id(m_Connection);
        const std::uint32_t overrideRedirect = 1;
        xcb_create_window(m_Connection, XCB_COPY_FROM_PARENT, m_Window, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), kSize, kSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        const std::uint32_t version = 5;
        xcb_change_property(m_Connection, XCB_PROP_MODE_REPLACE, m_Window, Intern("XdndAware"), XCB_ATOM_ATOM, 32, 1,
                            &version);
        xcb_map_window(m_Connection, m_Window);
        xcb_flush(m_Connection);
    }
    ~CDropTargetProgram() { xcb_disconnect(m_Connection); }
    CDropTargetProgram(const CDropTargetProgram&) = delete;
    CDropTargetProgram& operator=(const CDropTargetProgram&) = delete;

    bool IsOpen() const { return m_Window != 0; }

    // Moves the pointer over the window, as the user lets a drag go there.
    void PointAt()
    {
        xcb_warp_pointer(m_Connection, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(m_Connection)).data->root, 0, 0,
                         0, 0, static_cast<std::int16_t>(m_X + kSize / 2), static_cast<std::int16_t>(m_Y + kSize / 2));
        Sync();
    }

    // Writes `address` into the XdndDirectSave0 property of `source` and asks for "XdndDirectSave0";
    // the answer, while the client's events run ("(none)": refused without data; "(no answer)":
    // none within 30 s).
    std::string WriteAndAsk(xcb_window_t source, const std::string& address)
    {
        xcb_change_property(m_Connection, XCB_PROP_MODE_REPLACE, source, Intern("XdndDirectSave0"), Intern("text/plain"),
                            8, static_cast<std::uint32_t>(address.size()), address.data());
        const xcb_atom_t property = Intern("CORVANE_TEST_ANSWER");
        xcb_convert_selection(m_Connection, m_Window, Intern("XdndSelection"), Intern("XdndDirectSave0"), property,
                              XCB_CURRENT_TIME);
        xcb_flush(m_Connection);
        std::string answer = "(no answer)";
        kittest::WaitUntil(
            [&] {
                while (xcb_generic_event_t* event = xcb_poll_for_event(m_Connection)) {
                    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                        const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                        answer = notify->property == XCB_ATOM_NONE ? "(none)" : Read(property);
                    }
                    std::free(event);
                }
                return answer != "(no answer)";
            },
            30000);
        return answer;
    }

private:
    static constexpr std::uint16_t kSize = 100;

    void Sync()
    {
        std::free(xcb_get_input_focus_reply(m_Connection, xcb_get_input_focus(m_Connection), nullptr));
    }

    xcb_atom_t Intern(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_Connection, xcb_intern_atom(m_Connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    std::string Read(xcb_atom_t property)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_Connection, xcb_get_property(m_Connection, 1, m_Window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            nullptr);
        std::string text;
        if (reply)
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
        return text;
    }

    xcb_connection_t* m_Connection;
    xcb_window_t m_Window = 0;
    int m_X, m_Y;
};

// Two other programs take drops, as two file managers. The first took a drop that the client gave
// up on; while the next drag is held over the second, the first gets to its old drop, writes its
// address over the name the client's window shows now (the held drag's) and asks. Only the program
// that took a drag's drop acts on that drag's name: the first is refused without the copy hook
// being asked, the held drag's name is written back, and the second, which takes that drag's
// drop, reads its name and has its placeholder taken into its folder.
TEST_F(DirectSaveDrag, OnlyTheProgramThatTookADropActsOnItsName)
{
    CDropTargetProgram first(300, 200);
    CDropTargetProgram second(500, 200);
    ASSERT_TRUE(first.IsOpen() && second.IsOpen());
    // The client's window owns the drag's selection, as it does once a drag runs.
    xcb_set_selection_owner(Connection(), Window(), Atom("XdndSelection"), XCB_CURRENT_TIME);
    xcb_flush(Connection());
    std::vector<std::string> told;
    plib::TestAnswerFunction previousAnswers = plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) {
        told.push_back(question.MainInstruction.ToUtf8());
        return std::optional<plib::TString>(L"1");
    });
    const std::shared_ptr<void> restore(nullptr, [&](void*) { plib::SetTestAnswerFunction(std::move(previousAnswers)); });

    // The first drag, let go over the first program, which does not get to it in time.
    first.PointAt();
    std::vector<QPointer<QDrag>> drags;
    DragAndDrop(drags, nullptr);
    ASSERT_EQ(drags.size(), 1u);
    qobject_cast<COleDataSourceEx*>(drags[0]->mimeData())->GiveUpTarget(false);
    ASSERT_TRUE(kittest::WaitUntil([&] { return !told.empty(); }, 30000));

    // The next drag, held over the second program when the first gets to its old drop.
    second.PointAt();
    const std::string folder = "file://" + m_Dir.Path().string() + "/drop%20here/";
    std::string shown, late, afterLate;
    const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        QCoreApplication::sendPostedEvents();
        shown = NameIn(Property(Window()));
        late = first.WriteAndAsk(Window(), folder + shown + std::string(1, '\0'));
        afterLate = NameIn(Property(Window()));
        KeepDragForItsTarget(drag);
        drags.push_back(&drag);
        return Qt::CopyAction;
    });
    Pane().OnBeginDrag();
    SetDragRunner(previous);
    ASSERT_EQ(drags.size(), 2u);
    const std::string placeholder =
        qobject_cast<COleDataSourceEx*>(drags[1]->mimeData())->GetDirectSavePlaceholder().ToUtf8();
    ASSERT_FALSE(placeholder.empty());
    EXPECT_EQ(shown, fs::path(placeholder).filename().string());
    EXPECT_EQ(late, "E");
    EXPECT_EQ(afterLate, shown);
    EXPECT_TRUE(m_Calls.empty());

    // The second program gets to the drop it took.
    const std::string read = NameIn(Property(Window()));
    EXPECT_EQ(read, shown);
    EXPECT_EQ(second.WriteAndAsk(Window(), folder + read + std::string(1, '\0')), "S");
    ASSERT_EQ(m_Calls.size(), 1u);
    EXPECT_EQ(m_Calls[0].source, placeholder);
    EXPECT_EQ(m_Calls[0].destination, m_Dir.Path().string() + "/drop here/" + fs::path(placeholder).filename().string());
    EXPECT_TRUE(Property(Window()).first.empty());
    EXPECT_EQ(told.size(), 1u);
    for (QPointer<QDrag>& drag : drags)
        if (drag)
            drag->deleteLater();
    ASSERT_TRUE(kittest::WaitUntil([&] { return drags[0].isNull() && drags[1].isNull(); }, 30000));
    DeleteDropToExplorerFolders(plib::TString::FromUtf8(placeholder));
}

} // namespace
