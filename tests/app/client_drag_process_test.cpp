// corvane-test: serial
// A drag from a ProFTPD pane of the running client to the file manager, process against process:
// a copy of the client with the copy hook's library beside it opens the pane from its command line
// and drags the pane's entries through its test drag (CORVANE_TEST_DRAG). The shell's side is
// played by copyhook-harness asking the hook about a copy of the placeholder; under an Xvfb of
// the test's own, the client answers the XdndDirectSave request itself through the real library,
// which hands the drop to the client's own channel while its GUI thread waits. Either way the
// entries arrive in the drop folder and the placeholder goes. Last, the file managers themselves
// (Thunar, PCManFM, PCManFM-Qt from Debian's packages) take real drags that the X server's pointer
// makes (xdotool), onto a sub-folder's icon and onto the empty area of their folder.
#include "client_processes.h"

#include "../panes/filepane/xvfb_display.h"

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

#include <xcb/xcb.h>

#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

namespace {

using namespace clienttest;

class ClientDrag : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        // (The server's folders lie in the temporary folder of the test, not of the client.)
        if (!m_Ftp.Start() && m_Ftp.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << m_Ftp.Error();
        ASSERT_TRUE(m_Ftp.IsRunning()) << m_Ftp.Error();
        for (const auto& [path, bytes] : m_Files)
            m_Ftp.PutFile("pub/" + path, bytes);
        m_Home.CopyProgram("libCorvaneCopyHook.so", "bin", "libCorvaneCopyHook.so");
        m_Harness = m_Home.CopyProgram("copyhook-harness", "shell", "copyhook-harness");
        m_Home.CopyProgram("libCorvaneCopyHook.so", "shell", "libCorvaneCopyHook.so");
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
        fs::create_directories(m_Home.Path() / "tmp");
        m_Env.Set("TMPDIR", (m_Home.Path() / "tmp").string());
        m_Drop = m_Home.Path() / "drop * here";
        fs::create_directories(m_Drop);

    }
    // The instances close as the user would close them (the question about open connections is
    // answered); one still there after 30 s is killed. Before the X server goes.
    void TearDown() override
    {
        for (pid_t instance : ListeningInstances()) {
            Send(instance, plib::ChannelVerb::Close);
            const auto start = Clock::now();
            while (::kill(instance, 0) == 0 && ElapsedMilliseconds(start) < 30000)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::kill(instance, 0) == 0)
                ::kill(instance, SIGKILL);
        }
        CClientProcesses::TearDown();
    }

    // Starts the client on the server's "pub" folder with the test drag set to `drag`; the
    // instance that runs it.
    pid_t StartWithDrag(const std::string& drag)
    {
        m_Env.Set("CORVANE_TEST_DRAG", drag);
        const testsupport::SPeerUser alice = m_Ftp.Alice();
        const std::string url =
            "ftp://" + alice.name + ":" + alice.password + "@127.0.0.1:" + std::to_string(m_Ftp.FtpPort()) + "/pub";
        EXPECT_EQ(WaitForEnd(Start({url}), 60000), 0);
        const std::vector<pid_t> instances = ListeningInstances();
        EXPECT_EQ(instances.size(), 1u);
        return instances.empty() ? 0 : instances[0];
    }

    // The rest of the first log line that holds `marker`, once one does (within 60 s).
    std::string WaitForLogLine(const std::string& marker)
    {
        const auto start = Clock::now();
        while (ElapsedMilliseconds(start) < 60000) {
            const std::string logs = Logs();
            if (const std::size_t at = logs.find(marker); at != std::string::npos) {
                const std::size_t end = logs.find_first_of("\r\n", at);
                if (end != std::string::npos)
                    return logs.substr(at + marker.size(), end - at - marker.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    // True once every file of the server's folder lies in the drop folder with its bytes.
    bool WaitForFilesInDrop()
    {
        const auto start = Clock::now();
        while (ElapsedMilliseconds(start) < 60000) {
            bool all = true;
            for (const auto& [path, bytes] : m_Files)
                all = all && fs::exists(m_Drop / path) && testsupport::ReadWholeFile(m_Drop / path) == bytes;
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static bool WaitGone(const fs::path& path)
    {
        const auto start = Clock::now();
        while (fs::exists(path) && ElapsedMilliseconds(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !fs::exists(path);
    }

    // An X server of the test's own for the client: it sets DISPLAY and QT_QPA_PLATFORM, which
    // both come back after the test. False when there is none.
    bool StartXServer(const char* screen = "800x600x24")
    {
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM"}) {
            const char* value = std::getenv(name);
            m_Env.Set(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        m_Xvfb = std::make_unique<panetest::CXvfbDisplay>(screen);
        return !m_Xvfb->m_Display.empty();
    }

    // Asks the hook as the shell does; its output.
    std::string Shell(const std::vector<std::string>& arguments)
    {
        std::vector<plib::TString> command{plib::TString::FromUtf8(m_Harness.string())};
        for (const std::string& argument : arguments)
            command.push_back(plib::TString::FromUtf8(argument));
        plib::CProcess harness(command);
        EXPECT_TRUE(harness.WaitForExit(30000));
        EXPECT_EQ(harness.GetExitCode(), 0);
        const std::vector<char> bytes = harness.ReadOutput();
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<panetest::CXvfbDisplay> m_Xvfb;
    testsupport::CScopedEnv m_Env;
    testsupport::CProftpdServer m_Ftp;
    fs::path m_Harness;
    fs::path m_Drop;
    // Three files and a folder with a file of its own.
    const std::vector<std::pair<std::string, std::string>> m_Files{
        {"one.bin", testsupport::PatternBytes(70000, 1)},
        {"two words.txt", "two"},
        {"empty.dat", ""},
        {"inner/deep.bin", testsupport::PatternBytes(5000, 2)}};
};

TEST_F(ClientDrag, TheShellsCopyOfThePlaceholderIsSkippedAndTheEntriesArrive)
{
    StartWithDrag("-");
    const fs::path placeholder = WaitForLogLine("Test drag: placeholder ");
    ASSERT_FALSE(placeholder.empty()) << Logs() << m_Ftp.LogTail();
    EXPECT_EQ(placeholder.parent_path(), m_Home.Path() / "tmp");
    ASSERT_TRUE(fs::exists(placeholder / "DraggedFilesInfo.bin")) << Logs();

    const std::string output = Shell({"copy", placeholder.string(), (m_Drop / placeholder.filename()).string()});
    EXPECT_EQ(output, "RESULT 7\nTEXT \n");
    EXPECT_TRUE(WaitForFilesInDrop()) << Logs() << m_Ftp.LogTail();
    EXPECT_TRUE(WaitGone(placeholder));
    EXPECT_FALSE(fs::exists(m_Drop / placeholder.filename()));
}

TEST_F(ClientDrag, UnderXTheDirectSaveRequestIsAnsweredThroughTheRealLibraryAndTheEntriesArrive)
{
    if (!StartXServer())
        SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
    StartWithDrag(m_Drop.string());

    const std::string answer = WaitForLogLine("Test drag: direct save answered ");
    const fs::path placeholder = WaitForLogLine("Test drag: placeholder ");
    EXPECT_EQ(answer, "S") << Logs();
    ASSERT_FALSE(placeholder.empty()) << Logs();
    // The target read the placeholder's name from the property before it wrote its URI.
    EXPECT_EQ(WaitForLogLine("Test drag: property "), placeholder.filename().string());
    EXPECT_TRUE(WaitForFilesInDrop()) << Logs() << m_Ftp.LogTail();
    EXPECT_TRUE(WaitGone(placeholder));
    EXPECT_NE(Logs().find("Drop from \"" + placeholder.string() + "\" to \""), std::string::npos) << Logs();
}

// A target that found no name writes the URI of the folder dropped on: the entries go into that
// folder, never into its parent.
TEST_F(ClientDrag, UnderXATargetThatWritesTheFoldersOwnUriGetsTheEntriesInThatFolder)
{
    if (!StartXServer())
        SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
    StartWithDrag("folder-uri:" + m_Drop.string());

    EXPECT_EQ(WaitForLogLine("Test drag: direct save answered "), "S") << Logs();
    const fs::path placeholder = WaitForLogLine("Test drag: placeholder ");
    ASSERT_FALSE(placeholder.empty()) << Logs();
    EXPECT_TRUE(WaitForFilesInDrop()) << Logs() << m_Ftp.LogTail();
    EXPECT_TRUE(WaitGone(placeholder));
    for (const auto& [path, bytes] : m_Files)
        EXPECT_FALSE(fs::exists(m_Drop.parent_path() / path)) << path;
}

// The hook's answer is what the client does: a folder with the mark that no pane made, and a
// placeholder whose record of the dragged entries the client cannot use (it names another pane, it
// is damaged, it is a folder, it is gone), are refused with the hook's text, and nothing is
// downloaded.
TEST_F(ClientDrag, TheShellIsToldOfADropTheClientRefuses)
{
    StartWithDrag("-");
    const fs::path placeholder = WaitForLogLine("Test drag: placeholder ");
    ASSERT_FALSE(placeholder.empty()) << Logs() << m_Ftp.LogTail();
    const fs::path record = placeholder / "DraggedFilesInfo.bin";
    const fs::path forged = m_Home.Path() / "tmp" / "~forged.tmpCorvane-DropToExplorer-Temp";
    fs::create_directories(forged);
    fs::copy_file(record, forged / "DraggedFilesInfo.bin");
    const std::string refused = "RESULT 7\nTEXT Error: Corvane Client refused the drop (its log says why)\n";

    EXPECT_EQ(Shell({"copy", forged.string(), (m_Drop / forged.filename()).string()}), refused);
    EXPECT_TRUE(WaitFor([&] { return Logs().find("is no placeholder of an open pane") != std::string::npos; }, 30000))
        << Logs();
    // The identifier "2" of another pane, and one that is no number, each with no entries.
    const std::string anotherPane("2\0\0\0", 4);
    const std::string noNumber("x\0\0\0", 4);
    const std::string bytes = testsupport::ReadWholeFile(record);
    struct Row {
        const char* name;
        std::function<void()> change;
        const char* logged;
    } const rows[] = {
        {"a record that names another pane", [&] { testsupport::WriteWholeFile(record, anotherPane); },
         "names no open pane"},
        {"a damaged record", [&] { testsupport::WriteWholeFile(record, noNumber); }, "is damaged"},
        {"a folder in place of the record", [&] { fs::remove(record); fs::create_directory(record); },
         "holds no record of the dragged entries"},
        {"no record", [&] { fs::remove(record); }, "holds no record of the dragged entries"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        const std::size_t before = CountInLogs(row.logged);
        EXPECT_EQ(Shell({"copy", placeholder.string(), (m_Drop / placeholder.filename()).string()}), refused);
        EXPECT_TRUE(WaitFor([&] { return CountInLogs(row.logged) > before; }, 30000)) << Logs();
    }
    // None reached the hand-over, and the placeholder stays for its drag.
    EXPECT_EQ(Logs().find("Drop from "), std::string::npos) << Logs();
    EXPECT_TRUE(fs::is_empty(m_Drop));
    EXPECT_TRUE(fs::exists(forged / "DraggedFilesInfo.bin"));
    EXPECT_TRUE(fs::exists(placeholder));
    EXPECT_FALSE(bytes.empty());
}

// A run killed while its drag's placeholder is there leaves it; the next start deletes it, and
// only what carries the client's own run mark and no live run holds: a folder of the placeholders'
// name without the mark, one whose mark a live process holds, one whose mark holds another text
// and a link of that name all stay; a placeholder into which the user put a file keeps the file.
TEST_F(ClientDrag, AStartDeletesThePlaceholdersOfRunsThatEndedAndNothingElse)
{
    StartWithDrag("-");
    const fs::path placeholder = WaitForLogLine("Test drag: placeholder ");
    ASSERT_FALSE(placeholder.empty()) << Logs() << m_Ftp.LogTail();
    ASSERT_TRUE(fs::exists(placeholder / "DraggedFilesInfo.bin"));
    for (pid_t instance : ListeningInstances()) {
        ::kill(instance, SIGKILL);
        EXPECT_TRUE(WaitForOtherEnd(instance, 30000));
    }
    ASSERT_TRUE(fs::exists(placeholder / "DraggedFilesInfo.bin"));

    const fs::path tmp = m_Home.Path() / "tmp";
    const std::string marker = ".tmpCorvane-DropToExplorer-Temp";
    const std::string markText = "Corvane Client drag placeholder of process 1\n";
    auto make = [&](const std::string& digits, const std::optional<std::string>& mark) {
        const fs::path folder = tmp / ("~" + digits + marker);
        fs::create_directories(folder);
        testsupport::WriteWholeFile(folder / "DraggedFilesInfo.bin", "record");
        if (mark)
            testsupport::WriteWholeFile(folder / "CorvaneRun.lock", *mark);
        return folder;
    };
    const fs::path unmarked = make("0000aaaa", std::nullopt);
    const fs::path held = make("0000bbbb", markText);
    const fs::path otherText = make("0000cccc", "a user's notes\n");
    const fs::path withUsersFile = make("0000dddd", markText);
    testsupport::WriteWholeFile(withUsersFile / "notes.txt", "mine");
    const fs::path elsewhere = m_Home.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    testsupport::WriteWholeFile(elsewhere / "CorvaneRun.lock", markText);
    testsupport::WriteWholeFile(elsewhere / "DraggedFilesInfo.bin", "record");
    const fs::path link = tmp / ("~0000eeee" + marker);
    fs::create_directory_symlink(elsewhere, link);
    // A live run holds its mark.
    const int lock = ::open((held / "CorvaneRun.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    m_Env.Set("CORVANE_TEST_DRAG", "");
    Start();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(placeholder); }, 60000)) << Logs();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(withUsersFile / "CorvaneRun.lock"); }, 60000)) << Logs();
    const std::string said = "Deleted the drag placeholder \"" + placeholder.string() + "\"";
    EXPECT_TRUE(WaitFor([&] { return Logs().find(said) != std::string::npos; }, 30000)) << Logs();
    EXPECT_EQ(testsupport::ReadWholeFile(withUsersFile / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(withUsersFile / "DraggedFilesInfo.bin"));
    for (const fs::path& kept : {unmarked, held, otherText})
        EXPECT_TRUE(fs::exists(kept / "DraggedFilesInfo.bin")) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere / "CorvaneRun.lock"));
    EXPECT_TRUE(fs::exists(elsewhere / "DraggedFilesInfo.bin"));
    ::close(lock);
}

// ---- Real file managers ----------------------------------------------------------------------------

// A program of the test's own beside the client (a file manager, its message bus): its own process
// group, the environment it is given and no other, its output in a file; it and whatever it started
// in its group end with the test (and with the test program, should that die).
class CTestProgram {
public:
    CTestProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                 const fs::path& output)
    {
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (m_Pid > 0)
            ::setpgid(m_Pid, m_Pid);
    }
    ~CTestProgram()
    {
        if (m_Pid <= 0)
            return;
        ::kill(-m_Pid, SIGTERM);
        const auto start = Clock::now();
        while (::waitpid(m_Pid, nullptr, WNOHANG) == 0) {
            if (ElapsedMilliseconds(start) > 10000) {
                ::kill(-m_Pid, SIGKILL);
                ::waitpid(m_Pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // What the program left in its group.
        ::kill(-m_Pid, SIGKILL);
    }
    CTestProgram(const CTestProgram&) = delete;
    CTestProgram& operator=(const CTestProgram&) = delete;

    pid_t Pid() const { return m_Pid; }
    bool Running() const { return m_Pid > 0 && ::waitpid(m_Pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_Pid = -1;
};

// What the test sees of the X server: the top-level windows, their places and their pixels.
class CScreen {
public:
    CScreen() : m_Connection(xcb_connect(nullptr, nullptr)) {}
    ~CScreen() { xcb_disconnect(m_Connection); }
    CScreen(const CScreen&) = delete;
    CScreen& operator=(const CScreen&) = delete;

    bool IsOpen() const { return xcb_connection_has_error(m_Connection) == 0; }
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_Connection)).data->root; }

    struct CRect {
        int x = 0, y = 0, width = 0, height = 0;
        bool Contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    };

    // The largest shown top-level window of process `pid` (its _NET_WM_PID); 0 when it has none.
    xcb_window_t WindowOf(pid_t pid) const
    {
        xcb_window_t found = 0;
        int area = 0;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_Connection, xcb_query_tree(m_Connection, Root()), nullptr);
        if (!tree)
            return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                m_Connection, xcb_get_window_attributes(m_Connection, children[i]), nullptr);
            const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!shown || Cardinal(children[i], "_NET_WM_PID") != static_cast<std::uint32_t>(pid))
                continue;
            const CRect rect = Place(children[i]);
            if (rect.width * rect.height > area) {
                area = rect.width * rect.height;
                found = children[i];
            }
        }
        std::free(tree);
        return found;
    }

    CRect Place(xcb_window_t window) const
    {
        CRect rect;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_Connection, xcb_get_geometry(m_Connection, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            m_Connection, xcb_translate_coordinates(m_Connection, window, Root(), 0, 0), nullptr);
        if (geometry && origin)
            rect = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(origin);
        return rect;
    }

    // Places a top-level window and brings it to the top (there is no window manager to ask).
    void Put(xcb_window_t window, const CRect& rect) const
    {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y),
                                        static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height),
                                        XCB_STACK_MODE_ABOVE};
        xcb_configure_window(m_Connection, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                             values);
        xcb_flush(m_Connection);
    }

    // The pixels of `rect` of the screen, 4 bytes each.
    std::vector<std::uint8_t> Pixels(const CRect& rect) const
    {
        std::vector<std::uint8_t> pixels;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            m_Connection,
            xcb_get_image(m_Connection, XCB_IMAGE_FORMAT_Z_PIXMAP, Root(), static_cast<std::int16_t>(rect.x),
                          static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                          static_cast<std::uint16_t>(rect.height), ~0u),
            nullptr);
        if (image)
            pixels.assign(xcb_get_image_data(image), xcb_get_image_data(image) + xcb_get_image_data_length(image));
        std::free(image);
        return pixels;
    }

private:
    std::uint32_t Cardinal(xcb_window_t window, const char* name) const
    {
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(m_Connection, xcb_intern_atom(m_Connection, 0, std::strlen(name), name), nullptr);
        std::uint32_t value = 0;
        if (atom) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                m_Connection, xcb_get_property(m_Connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
                value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            std::free(reply);
        }
        std::free(atom);
        return value;
    }

    xcb_connection_t* m_Connection;
};

// The middle of the largest patch of folder-blue pixels of `rect` (cells of 4 by 4 pixels, touching
// cells together) in the screen's coordinates, and its size in cells; nullopt when there is none.
// The icon themes of the file managers draw folders blue; a folder's icon in a folder view is larger
// than any other blue thing in their windows (the icons of their side panes and bars, at most 24 by
// 24 pixels), as long as nothing is selected.
std::optional<std::pair<int, int>> MiddleOfLargestBluePatch(const CScreen::CRect& rect, const std::vector<std::uint8_t>& pixels,
                                                           std::size_t& cells)
{
    // Bytes of a pixel: blue, green, red, unused.
    const auto blue = [](const std::uint8_t* pixel) {
        return pixel[0] >= 150 && pixel[0] >= pixel[2] + 40 && pixel[0] >= pixel[1] + 10;
    };
    constexpr int kCell = 4;
    const int columns = (rect.width + kCell - 1) / kCell;
    const int rows = (rect.height + kCell - 1) / kCell;
    cells = 0;
    if (pixels.size() < static_cast<std::size_t>(rect.width * rect.height * 4))
        return std::nullopt;
    std::vector<char> on(static_cast<std::size_t>(columns * rows), 0);
    for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x)
            if (blue(&pixels[(static_cast<std::size_t>(y) * rect.width + x) * 4]))
                on[static_cast<std::size_t>((y / kCell) * columns + x / kCell)] = 1;
    std::optional<std::pair<int, int>> middle;
    std::vector<char> seen(on.size(), 0);
    for (std::size_t start = 0; start < on.size(); ++start) {
        if (!on[start] || seen[start])
            continue;
        std::vector<std::size_t> patch{start};
        seen[start] = 1;
        int left = columns, right = -1, top = rows, bottom = -1;
        for (std::size_t i = 0; i < patch.size(); ++i) {
            const int cx = static_cast<int>(patch[i] % columns), cy = static_cast<int>(patch[i] / columns);
            left = std::min(left, cx), right = std::max(right, cx), top = std::min(top, cy), bottom = std::max(bottom, cy);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = cx + dx, ny = cy + dy;
                    const std::size_t next = static_cast<std::size_t>(ny * columns + nx);
                    if (nx >= 0 && nx < columns && ny >= 0 && ny < rows && on[next] && !seen[next]) {
                        seen[next] = 1;
                        patch.push_back(next);
                    }
                }
        }
        if (patch.size() > cells) {
            cells = patch.size();
            middle = std::make_pair(rect.x + (left + right + 1) * kCell / 2, rect.y + (top + bottom + 1) * kCell / 2);
        }
    }
    return middle;
}

struct CFileManager {
    const char* name;      // as the test names it
    const char* program;   // its path, from Debian's package
    const char* package;
    bool needsBus;         // it will not start without a session bus
    // A settings file it is started with (under its XDG_CONFIG_HOME) and its text; null: none.
    const char* settingsFile;
    const char* settings;
};

std::string PrintFileManager(const ::testing::TestParamInfo<CFileManager>& info)
{
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

// Drags with the X server's pointer from the client to real file managers on the test's own Xvfb.
class CFileManagerDrags : public ClientDrag {
protected:
    static constexpr int kScreenWidth = 2000;
    static constexpr int kScreenHeight = 1100;

    // The client, its X server and the test's view of it, for drags to `managers` (the first is the
    // one ShowFileManagerBeside starts). Skipped (failed under CI) when one is not installed.
    void SetUpFileManagers(const std::vector<CFileManager>& managers)
    {
        ClientDrag::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Managers = managers;
        for (const CFileManager& manager : managers)
            if (::access(manager.program, X_OK) != 0)
                SKIP_OR_FAIL_UNDER_CI() << manager.name << " is not installed (" << manager.program << "; its package "
                                        << manager.package << " is among the test tools of tools/setup.sh)";
        if (!StartXServer((std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24").c_str()))
            SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
        m_Screen = std::make_unique<CScreen>();
        ASSERT_TRUE(m_Screen->IsOpen());
    }
    void TearDown() override
    {
        // The file managers and their bus first, while the X server is still there.
        m_FileManager.reset();
        m_OtherFileManager.reset();
        m_Bus.reset();
        m_Screen.reset();
        ClientDrag::TearDown();
    }

    // Starts `manager` on `folder` as `program`, with a home, XDG folders and a session bus of its
    // own (shared by the file managers of the test); its output goes to `log`.
    void StartFileManager(const CFileManager& manager, const fs::path& folder, std::unique_ptr<CTestProgram>& program,
                          const fs::path& log)
    {
        const fs::path home = m_Home.Path() / "fm-home";
        const fs::path run = m_Home.Path() / "fm-run";
        fs::create_directories(home);
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all);
        const std::vector<std::string> environment{
            "PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + run.string(),
            "DISPLAY=" + m_Xvfb->m_Display,
            "QT_QPA_PLATFORM=xcb",
            "NO_AT_BRIDGE=1",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "bus").string(),
        };
        if (manager.settingsFile) {
            fs::create_directories((home / ".config" / manager.settingsFile).parent_path());
            testsupport::WriteWholeFile(home / ".config" / manager.settingsFile, manager.settings);
        }
        // A file manager started again keeps the bus of the first.
        if (manager.needsBus && !m_Bus) {
            m_Bus = std::make_unique<CTestProgram>(
                std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--address=unix:path=" + (run / "bus").string()},
                environment, m_Home.Path() / "bus.log");
            ASSERT_TRUE(WaitFor([&] { return fs::exists(run / "bus"); }, 30000))
                << testsupport::ReadWholeFile(m_Home.Path() / "bus.log");
        }
        program = std::make_unique<CTestProgram>(std::vector<std::string>{manager.program, folder.string()}, environment, log);
    }

    // Starts `manager` on `folder` as `program` and puts its window at `place`; the pointer then rests
    // over the root window (m_Outside). A fatal failure when it shows no window or it cannot be placed.
    void ShowFileManagerAt(const CFileManager& manager, const fs::path& folder, const CScreen::CRect& place,
                           std::unique_ptr<CTestProgram>& program, const fs::path& log)
    {
        StartFileManager(manager, folder, program, log);
        xcb_window_t window = 0;
        ASSERT_TRUE(WaitFor([&] { return (window = m_Screen->WindowOf(program->Pid())) != 0; }, 60000))
            << manager.name << " showed no window\n" << FileManagerLog();
        m_Screen->Put(window, place);
        MoveTo(m_Outside.first, m_Outside.second);
        ASSERT_TRUE(WaitFor(
            [&] {
                const CScreen::CRect now = m_Screen->Place(window);
                return now.x == place.x && now.y == place.y && now.width == place.width && now.height == place.height;
            },
            30000));
    }

    // Starts the first file manager on `folder` and puts its window at `place`, beside the client's
    // window `client` (which comes to the front at each drop); the pointer rests below it, over the
    // root window (m_Outside). A fatal failure when it shows no window or it cannot be placed.
    void ShowFileManagerBeside(const CScreen::CRect& client, const fs::path& folder, CScreen::CRect& place)
    {
        place = {client.x + client.width + 20, 100, 600, 500};
        ASSERT_LE(place.x + place.width, kScreenWidth) << "the client's window is " << client.width << " wide";
        m_Outside = {place.x + place.width / 2, kScreenHeight - 10};
        ShowFileManagerAt(m_Managers.at(0), folder, place, m_FileManager, m_Home.Path() / "file-manager.log");
    }

    // What the file managers wrote.
    std::string FileManagerLog() const
    {
        std::string text = testsupport::ReadWholeFile(m_Home.Path() / "file-manager.log");
        if (fs::exists(m_Home.Path() / "other-file-manager.log"))
            text += "\n(the other file manager)\n" + testsupport::ReadWholeFile(m_Home.Path() / "other-file-manager.log");
        return text;
    }

    // Runs xdotool with `arguments` on the test's X server.
    void Pointer(const std::vector<std::string>& arguments)
    {
        std::vector<plib::TString> command{L"xdotool"};
        for (const std::string& argument : arguments)
            command.push_back(plib::TString::FromUtf8(argument));
        plib::CProcess xdotool(command);
        EXPECT_TRUE(xdotool.WaitForExit(30000));
        EXPECT_EQ(xdotool.GetExitCode(), 0);
    }
    void MoveTo(int x, int y) { Pointer({"mousemove", std::to_string(x), std::to_string(y)}); }

    // Drags with the pointer from the client's rows to (x, y) and lets go there once the target has
    // answered that it takes the drop there: the press, moves that start the drag, moves onto the
    // target until its answer comes (the client's log says each), the release; then the drag has
    // ended. A drag that ended without a drop anyway is made again. False (with the reason added
    // to the test) when no drag dropped.
    bool DragTo(int x, int y)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t started = CountInLogs("Test drag: started");
            const std::size_t ended = CountInLogs("Test drag: ended");
            MoveTo(m_Press.first, m_Press.second);
            Pointer({"mousedown", "1"});
            for (int step = 1; step <= 5 && CountInLogs("Test drag: started") == started; ++step)
                MoveTo(m_Press.first + 10 * step, m_Press.second);
            if (!WaitFor([&] { return CountInLogs("Test drag: started") > started; }, kDropBound)) {
                Pointer({"mouseup", "1"});
                ADD_FAILURE() << "the drag did not start\n" << Logs();
                return false;
            }
            const std::size_t taken = CountInLogs("Test drag: status 1");
            const auto start = Clock::now();
            for (int step = 0; CountInLogs("Test drag: status 1") == taken && ElapsedMilliseconds(start) < kDropBound; ++step)
                MoveTo(x + step % 2, y);
            const bool answered = CountInLogs("Test drag: status 1") > taken;
            Pointer({"mouseup", "1"});
            if (!WaitFor([&] { return CountInLogs("Test drag: ended") > ended; }, kDropBound)) {
                ADD_FAILURE() << "the drag did not end\n" << Logs();
                return false;
            }
            MoveTo(m_Outside.first, m_Outside.second);
            if (answered && LastEnd() != "0")
                return true;
            EXPECT_FALSE(answered && LastEnd() == "0") << "a drag the target took ended without a drop\n" << Logs();
        }
        ADD_FAILURE() << "the file manager took no drop\n" << Logs() << FileManagerLog();
        return false;
    }

    // The effect of the drag that ended last, as the client's log says it ("0": none, "1": copy).
    std::string LastEnd() const
    {
        const std::string logs = Logs();
        const std::size_t at = logs.rfind("Test drag: ended ");
        if (at == std::string::npos)
            return std::string();
        const std::size_t from = at + std::strlen("Test drag: ended ");
        return logs.substr(from, logs.find_first_of("\r\n", from) - from);
    }

    // True once the drop last made has been handed over into `folder` (the file manager's answer,
    // which a busy file manager gives late) and every file of the server's folder lies there with its
    // bytes. Both come from the file manager and the transfers, not from a clock: the bound is only
    // for a drop that never comes, far above what a loaded machine takes.
    bool WaitForFilesIn(const fs::path& folder, std::size_t handOvers)
    {
        const std::string into = "\" to \"" + folder.string() + "/~";
        if (!WaitFor([&] { return CountInLogs(into) >= handOvers; }, kDropBound)) {
            ADD_FAILURE() << "the file manager handed no drop over into " << folder;
            return false;
        }
        return WaitFor(
            [&] {
                for (const auto& [path, bytes] : m_Files)
                    if (!fs::exists(folder / path) || testsupport::ReadWholeFile(folder / path) != bytes)
                        return false;
                return true;
            },
            kDropBound);
    }

    // Starts the client with its real drag and the file manager on `shown` beside it, at `place`;
    // m_Press is where a drag starts, m_Client the client's window. A fatal failure when either
    // shows no window.
    void StartBoth(const fs::path& shown, CScreen::CRect& place)
    {
        StartWithDrag("real");
        const std::string press = WaitForLogLine("Test drag: press at ");
        ASSERT_FALSE(press.empty()) << Logs() << m_Ftp.LogTail();
        std::istringstream(press) >> m_Press.first >> m_Press.second;
        const std::vector<pid_t> instances = ListeningInstances();
        ASSERT_EQ(instances.size(), 1u);
        m_Client = m_Screen->Place(m_Screen->WindowOf(instances[0]));
        ShowFileManagerBeside(m_Client, shown, place);
    }

    // Starts a drag from the client's rows and holds it over (x, y) until the file manager there has
    // answered that it takes the drop there. A fatal failure when it does not.
    void HoldDragOver(int x, int y)
    {
        const std::size_t started = CountInLogs("Test drag: started");
        const std::size_t taken = CountInLogs("Test drag: status 1");
        MoveTo(m_Press.first, m_Press.second);
        Pointer({"mousedown", "1"});
        for (int step = 1; step <= 5 && CountInLogs("Test drag: started") == started; ++step)
            MoveTo(m_Press.first + 10 * step, m_Press.second);
        ASSERT_TRUE(WaitFor([&] { return CountInLogs("Test drag: started") > started; }, 30000)) << Logs();
        const auto start = Clock::now();
        for (int step = 0; CountInLogs("Test drag: status 1") == taken && ElapsedMilliseconds(start) < 30000; ++step)
            MoveTo(x + step % 2, y);
        ASSERT_GT(CountInLogs("Test drag: status 1"), taken) << Logs() << FileManagerLog();
    }

    // Lets the held drag go where the pointer is. A fatal failure when it was not dropped.
    void LetGo()
    {
        const std::size_t ended = CountInLogs("Test drag: ended");
        Pointer({"mouseup", "1"});
        ASSERT_TRUE(WaitFor([&] { return CountInLogs("Test drag: ended") > ended; }, 30000)) << Logs();
        ASSERT_NE(LastEnd(), "0") << "the drag was not dropped\n" << Logs();
    }

    // A drag onto (x, y) of the file manager until it has answered that it takes the drop there;
    // then the file manager stops (as a busy one does not read its events) and the drag is let go:
    // the drop waits for it. A fatal failure when the drag was not dropped.
    void DropOnStoppedFileManager(int x, int y)
    {
        HoldDragOver(x, y);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(::kill(m_FileManager->Pid(), SIGSTOP), 0);
        LetGo();
    }

    // What the log says once the client has told the user that a drop was not delivered (the test's
    // answer file answers the question, see AnswerDropNotDelivered).
    static constexpr const char* kToldNotDelivered = "\"The drop was not delivered\" -> 1";

    // Answers the question about open connections at the close, and the message that a drop was
    // not delivered.
    void AnswerDropNotDelivered()
    {
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt",
                                    "task|Close all active connections=6\ntask|The drop was not delivered=1\n");
    }

    // A drag onto (x, y) of the file manager, dropped while it is stopped (DropOnStoppedFileManager);
    // then the pointer rests outside until the client has given up on the drop and told the user.
    // A fatal failure when the drag was not dropped or the user was not told.
    void DropUntilGivenUp(int x, int y)
    {
        DropOnStoppedFileManager(x, y);
        if (HasFatalFailure())
            return;
        MoveTo(m_Outside.first, m_Outside.second);
        ASSERT_TRUE(WaitFor([&] { return CountInLogs(kToldNotDelivered) > 0; }, kDropBound)) << Logs();
    }

    static constexpr long kDropBound = 240000;

    std::vector<CFileManager> m_Managers;
    std::unique_ptr<CScreen> m_Screen;
    std::unique_ptr<CTestProgram> m_Bus;
    std::unique_ptr<CTestProgram> m_FileManager;
    // The second of m_Managers, where a test shows one.
    std::unique_ptr<CTestProgram> m_OtherFileManager;
    std::pair<int, int> m_Press;
    CScreen::CRect m_Client;
    // Over the root window.
    std::pair<int, int> m_Outside;
};

// A drag of a server pane's entries (files and a folder) with the X server's pointer, from the
// client to a real file manager on the test's own Xvfb: onto the icon of a sub-folder, then onto
// the empty area of the folder the file manager shows. The entries land byte for byte in the folder
// dropped on, nothing of the placeholder's name is made there, and the placeholder goes.
class ClientDragToFileManager : public CFileManagerDrags, public ::testing::WithParamInterface<CFileManager> {
protected:
    void SetUp() override { SetUpFileManagers({GetParam()}); }
};

TEST_P(ClientDragToFileManager, EntriesDroppedOnASubFoldersIconAndOnTheEmptyAreaLandWhole)
{
    // The folder the file manager shows, beside nothing else of the test's.
    const fs::path shown = m_Home.Path() / "shown" / "folder";
    fs::create_directories(shown / "sub");

    StartWithDrag("real");
    const std::string press = WaitForLogLine("Test drag: press at ");
    ASSERT_FALSE(press.empty()) << Logs() << m_Ftp.LogTail();
    std::istringstream(press) >> m_Press.first >> m_Press.second;
    const std::vector<pid_t> instances = ListeningInstances();
    ASSERT_EQ(instances.size(), 1u);
    const CScreen::CRect client = m_Screen->Place(m_Screen->WindowOf(instances[0]));
    ASSERT_TRUE(client.Contains(m_Press.first, m_Press.second)) << press;

    CScreen::CRect place;
    ShowFileManagerBeside(client, shown, place);
    if (HasFatalFailure())
        return;

    // The sub-folder's icon: a blue patch of at least 40 by 40 pixels.
    std::optional<std::pair<int, int>> icon;
    std::size_t cells = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            icon = MiddleOfLargestBluePatch(place, m_Screen->Pixels(place), cells);
            return icon && cells >= 100;
        },
        30000))
        << GetParam().name << " showed no folder's icon\n" << FileManagerLog();

    ASSERT_TRUE(DragTo(icon->first, icon->second));
    EXPECT_TRUE(WaitForFilesIn(shown / "sub", 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();

    // The empty area: the window's middle, right of the icon and below it.
    const int emptyX = place.x + place.width * 3 / 4;
    const int emptyY = place.y + place.height * 3 / 5;
    ASSERT_GT(emptyX, icon->first + 60);
    ASSERT_TRUE(DragTo(emptyX, emptyY));
    EXPECT_TRUE(WaitForFilesIn(shown, 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();

    // Nothing of a placeholder's name in either folder nor beside the folder shown, and none left
    // in the temporary folder once the hand-overs are done.
    for (const fs::path& folder : {shown, shown / "sub", shown.parent_path()})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find("Corvane-DropToExplorer-Temp"), std::string::npos)
                << entry.path();
    EXPECT_EQ(std::distance(fs::directory_iterator(shown.parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& entry : fs::directory_iterator(m_Home.Path() / "tmp"))
                if (entry.path().filename().string().find("Corvane-DropToExplorer-Temp") != std::string::npos)
                    return false;
            return true;
        },
        30000));
    // Each drop was handed over once, into the folder it was dropped on.
    EXPECT_EQ(CountInLogs("Drop from "), 2u) << Logs();
    EXPECT_EQ(CountInLogs("\" to \"" + (shown / "sub").string() + "/~"), 1u) << Logs();
    EXPECT_EQ(CountInLogs("\" to \"" + shown.string() + "/~"), 1u) << Logs();
}

// The file managers of Debian 12 that show a drag on a busy one delivering another drag's entries.
class ClientDragToBusyFileManager : public ClientDragToFileManager {};

// A drop on a file manager that is busy when the drop arrives (stopped here, as a busy one does not
// read its events), and a second drag from the same pane before it gets to the drop: the second drag
// ends without a drop. The busy file manager then reads the first drag's name and receives its
// entries. Before, the second drag's start took the first one's name off and deleted its
// placeholder: the file manager found no name and nothing arrived.
TEST_P(ClientDragToBusyFileManager, ADropOnItDeliversItsOwnDragAfterALaterDrag)
{
    const fs::path shown = m_Home.Path() / "shown" / "folder";
    fs::create_directories(shown);
    CScreen::CRect place;
    StartBoth(shown, place);
    if (HasFatalFailure())
        return;
    const int emptyX = place.x + place.width * 3 / 4;
    const int emptyY = place.y + place.height * 3 / 5;

    // The first drag: onto the file manager's empty area, dropped while the file manager is stopped.
    const std::shared_ptr<void> resume(nullptr, [&](void*) { if (m_FileManager) ::kill(m_FileManager->Pid(), SIGCONT); });
    DropOnStoppedFileManager(emptyX, emptyY);
    if (HasFatalFailure())
        return;

    // The second drag, from the same rows, let go over the desktop (no target takes it).
    const std::size_t ended = CountInLogs("Test drag: ended");
    const std::size_t started = CountInLogs("Test drag: started");
    MoveTo(m_Press.first, m_Press.second);
    Pointer({"mousedown", "1"});
    for (int step = 1; step <= 5 && CountInLogs("Test drag: started") == started; ++step)
        MoveTo(m_Press.first + 10 * step, m_Press.second);
    ASSERT_TRUE(WaitFor([&] { return CountInLogs("Test drag: started") > started; }, 30000)) << Logs();
    MoveTo(m_Outside.first, m_Outside.second);
    MoveTo(m_Outside.first + 1, m_Outside.second);
    Pointer({"mouseup", "1"});
    ASSERT_TRUE(WaitFor([&] { return CountInLogs("Test drag: ended") > ended; }, 30000)) << Logs();

    // The file manager gets to the first drop.
    ASSERT_EQ(::kill(m_FileManager->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitForFilesIn(shown, 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();
    EXPECT_EQ(CountInLogs("Drop from "), 1u) << Logs();
    EXPECT_EQ(CountInLogs("\" to \"" + shown.string() + "/~"), 1u) << Logs();
}

// The file managers of Debian 12 that finish with a drop whose name they do not find: PCManFM keeps
// such a drop open, so nothing there tells when it is done with it.
class ClientDragToSlowFileManager : public ClientDragToFileManager {};

// A drop on a file manager that stays busy (stopped) longer than the client waits for it: once the
// client has given up on it, it says once that the drop was not delivered; the file manager, back at
// work, gets nothing for that drop (it finds no name, or its request is refused), and the next drag
// to it delivers its entries.
TEST_P(ClientDragToSlowFileManager, ADropItDoesNotAskForInTimeIsToldUndeliveredAndNothingOfItArrives)
{
    const fs::path shown = m_Home.Path() / "shown" / "folder";
    fs::create_directories(shown);
    AnswerDropNotDelivered();
    CScreen::CRect place;
    StartBoth(shown, place);
    if (HasFatalFailure())
        return;
    const int emptyX = place.x + place.width * 3 / 4;
    const int emptyY = place.y + place.height * 3 / 5;
    const std::shared_ptr<void> resume(nullptr, [&](void*) { if (m_FileManager) ::kill(m_FileManager->Pid(), SIGCONT); });

    // The client gives up on it (the file manager is stopped until then) and says so once.
    DropUntilGivenUp(emptyX, emptyY);
    if (HasFatalFailure())
        return;
    EXPECT_NE(Logs().find("The drop target did not ask for the entries within "), std::string::npos) << Logs();

    // Back at work, the file manager finishes with that drop: refused if it asks.
    ASSERT_EQ(::kill(m_FileManager->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return CountInLogs(", given up on, has finished with it") > 0; }, kDropBound))
        << Logs() << FileManagerLog();
    EXPECT_EQ(CountInLogs("Drop from "), 0u) << Logs();
    EXPECT_TRUE(fs::is_empty(shown));

    // The next drag delivers its entries, and only those.
    ASSERT_TRUE(DragTo(emptyX, emptyY));
    EXPECT_TRUE(WaitForFilesIn(shown, 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();
    EXPECT_EQ(CountInLogs("Drop from "), 1u) << Logs();
    EXPECT_EQ(CountInLogs(kToldNotDelivered), 1u) << Logs();
}

// Two file managers of Debian 12: the first takes a drop and is given up on, the next drag goes to
// the second.
struct CFileManagerPair {
    CFileManager first;
    CFileManager second;
};

std::string PrintFileManagerPair(const ::testing::TestParamInfo<CFileManagerPair>& info)
{
    return PrintFileManager({info.param.first, info.index}) + "Then" + PrintFileManager({info.param.second, info.index});
}

class ClientDragAfterAGivenUpDrop : public CFileManagerDrags, public ::testing::WithParamInterface<CFileManagerPair> {
protected:
    void SetUp() override { SetUpFileManagers({GetParam().first, GetParam().second}); }
};

// A drop on a file manager that stays busy (stopped) until the client has given up on it; the next
// drag is held over another file manager, and the first gets back to work meanwhile: it handles
// its old drop, reads the name that the client's window shows now (the held drag's) and writes its
// own address over it. Only the file manager that takes a drag's drop acts on that drag's name: the
// first one's request is refused, and the held drag, let go over the second file manager, lands
// there once; nothing arrives in the first one's folder, and the user was told only of the first
// drop. Before, the first one's address stood where the name was: the second file manager found
// no name, nothing arrived anywhere and nothing was said.
TEST_P(ClientDragAfterAGivenUpDrop, TheNextDragLandsOnceWhereItWasDroppedWhenTheFirstFileManagerWakes)
{
    const fs::path first = m_Home.Path() / "shown" / "first";
    const fs::path second = m_Home.Path() / "shown" / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    AnswerDropNotDelivered();
    CScreen::CRect firstPlace;
    StartBoth(first, firstPlace);
    if (HasFatalFailure())
        return;
    // The second file manager below the first; the pointer rests below both.
    const CScreen::CRect secondPlace{firstPlace.x, firstPlace.y + firstPlace.height + 40, firstPlace.width, 400};
    ASSERT_LT(secondPlace.y + secondPlace.height, m_Outside.second);
    ShowFileManagerAt(GetParam().second, second, secondPlace, m_OtherFileManager, m_Home.Path() / "other-file-manager.log");
    if (HasFatalFailure())
        return;

    // The first drag: onto the first file manager's empty area, dropped while it is stopped; the
    // client gives up on it and says so.
    const std::shared_ptr<void> resume(nullptr, [&](void*) { if (m_FileManager) ::kill(m_FileManager->Pid(), SIGCONT); });
    DropUntilGivenUp(firstPlace.x + firstPlace.width * 3 / 4, firstPlace.y + firstPlace.height * 3 / 5);
    if (HasFatalFailure())
        return;

    // The next drag, held over the second file manager's empty area once it takes the drop there.
    HoldDragOver(secondPlace.x + secondPlace.width * 3 / 4, secondPlace.y + secondPlace.height * 3 / 5);
    if (HasFatalFailure())
        return;

    // The first file manager gets back to work and gets to its old drop: it asks about the name it
    // finds, and is refused.
    const std::size_t refused = CountInLogs("Direct save refused");
    ASSERT_EQ(::kill(m_FileManager->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return CountInLogs("Direct save refused") > refused; }, kDropBound))
        << Logs() << FileManagerLog();

    // The held drag is let go where it is.
    LetGo();
    if (HasFatalFailure())
        return;
    MoveTo(m_Outside.first, m_Outside.second);

    // Its entries land in the second file manager's folder, once; nothing in the first one's.
    EXPECT_TRUE(WaitForFilesIn(second, 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();
    EXPECT_EQ(CountInLogs("Drop from "), 1u) << Logs();
    EXPECT_EQ(CountInLogs("\" to \"" + second.string() + "/~"), 1u) << Logs();
    EXPECT_TRUE(fs::is_empty(first));
    for (const auto& entry : fs::directory_iterator(second))
        EXPECT_EQ(entry.path().filename().string().find("Corvane-DropToExplorer-Temp"), std::string::npos) << entry.path();
    EXPECT_EQ(CountInLogs(kToldNotDelivered), 1u) << Logs();
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& entry : fs::directory_iterator(m_Home.Path() / "tmp"))
                if (entry.path().filename().string().find("Corvane-DropToExplorer-Temp") != std::string::npos)
                    return false;
            return true;
        },
        30000))
        << Logs();
}

// The file managers of Debian 12 that show a drag on one that dies with the drop waiting.
class ClientDragToDeadFileManager : public ClientDragToFileManager {};

// A file manager that dies with a drop waiting (stopped once it has taken the drop, as a busy one
// does not read its events, then killed): the client says once that the drop was not delivered,
// nothing of it arrives, its placeholder goes, and the next drag, to the file manager started
// again, delivers its entries. Before, every later drag offered file managers nothing for about 25
// minutes and the client said nothing.
TEST_P(ClientDragToDeadFileManager, ItsDropIsToldUndeliveredAndTheNextDragArrives)
{
    const fs::path shown = m_Home.Path() / "shown" / "folder";
    fs::create_directories(shown);
    AnswerDropNotDelivered();
    CScreen::CRect place;
    StartBoth(shown, place);
    if (HasFatalFailure())
        return;
    const int emptyX = place.x + place.width * 3 / 4;
    const int emptyY = place.y + place.height * 3 / 5;

    // The drag: onto the file manager's empty area, dropped while it is stopped; it dies with the
    // drop waiting.
    DropOnStoppedFileManager(emptyX, emptyY);
    if (HasFatalFailure())
        return;
    MoveTo(m_Outside.first, m_Outside.second);
    ASSERT_EQ(::kill(m_FileManager->Pid(), SIGKILL), 0);
    m_FileManager.reset();

    // The client says so once, and the drag's placeholder is gone.
    ASSERT_TRUE(WaitFor([&] { return CountInLogs(kToldNotDelivered) > 0; }, kDropBound)) << Logs();
    const auto placeholders = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(m_Home.Path() / "tmp"))
            count += entry.path().filename().string().find("Corvane-DropToExplorer-Temp") != std::string::npos;
        return count;
    };
    EXPECT_EQ(placeholders(), 0u);
    EXPECT_NE(Logs().find("The drop target closed before it asked for the entries"), std::string::npos) << Logs();

    // The next drag, to the file manager started again, delivers its entries, and only those.
    ShowFileManagerBeside(m_Client, shown, place);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(DragTo(emptyX, emptyY));
    EXPECT_TRUE(WaitForFilesIn(shown, 1)) << Logs() << FileManagerLog() << m_Ftp.LogTail();
    EXPECT_EQ(CountInLogs("Drop from "), 1u) << Logs();
    EXPECT_EQ(CountInLogs(kToldNotDelivered), 1u) << Logs();
    EXPECT_EQ(CountInLogs("offers file managers nothing"), 0u) << Logs();
}

INSTANTIATE_TEST_SUITE_P(DebianPackages, ClientDragToFileManager,
                         ::testing::Values(CFileManager{"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr},
                                           CFileManager{"PCManFM", "/usr/bin/pcmanfm", "pcmanfm", false, nullptr, nullptr},
                                           // Outside a desktop it has no icon theme but the one it is told of.
                                           CFileManager{"PCManFM-Qt", "/usr/bin/pcmanfm-qt", "pcmanfm-qt", true,
                                                        "pcmanfm-qt/default/settings.conf",
                                                        "[System]\nFallbackIconThemeName=Adwaita\n"}),
                         PrintFileManager);

INSTANTIATE_TEST_SUITE_P(DebianPackages, ClientDragToBusyFileManager,
                         ::testing::Values(CFileManager{"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr},
                                           CFileManager{"PCManFM", "/usr/bin/pcmanfm", "pcmanfm", false, nullptr, nullptr}),
                         PrintFileManager);

INSTANTIATE_TEST_SUITE_P(DebianPackages, ClientDragToSlowFileManager,
                         ::testing::Values(CFileManager{"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr}),
                         PrintFileManager);

INSTANTIATE_TEST_SUITE_P(DebianPackages, ClientDragToDeadFileManager,
                         ::testing::Values(CFileManager{"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr},
                                           CFileManager{"PCManFM", "/usr/bin/pcmanfm", "pcmanfm", false, nullptr, nullptr}),
                         PrintFileManager);

INSTANTIATE_TEST_SUITE_P(
    DebianPackages, ClientDragAfterAGivenUpDrop,
    ::testing::Values(CFileManagerPair{{"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr},
                                       {"PCManFM", "/usr/bin/pcmanfm", "pcmanfm", false, nullptr, nullptr}},
                      CFileManagerPair{{"PCManFM", "/usr/bin/pcmanfm", "pcmanfm", false, nullptr, nullptr},
                                       {"Thunar", "/usr/bin/thunar", "thunar", true, nullptr, nullptr}}),
    PrintFileManagerPair);

} // namespace
