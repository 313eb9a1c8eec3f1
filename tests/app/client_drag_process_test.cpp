// corvane-test: serial
// A drag from a ProFTPD pane of the running client to the file manager, process against process:
// a copy of the client with the copy hook's library beside it opens the pane from its command line
// and drags the pane's entries through its test drag (CORVANE_TEST_DRAG). The shell's side is
// played by copyhook-harness asking the hook about a copy of the placeholder; under an Xvfb of
// the test's own, the client answers the XdndDirectSave request itself through the real library,
// which hands the drop to the client's own channel while its GUI thread waits. Either way the
// entries arrive in the drop folder and the placeholder goes.
#include "client_processes.h"

#include "../panes/filepane/xvfb_display.h"

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

#include <sys/file.h>
#include <fcntl.h>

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
    bool StartXServer()
    {
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM"}) {
            const char* value = std::getenv(name);
            m_Env.Set(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        m_Xvfb = std::make_unique<panetest::CXvfbDisplay>();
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
    EXPECT_NE(Logs().find("Deleted the drag placeholder \"" + placeholder.string() + "\""), std::string::npos) << Logs();
    EXPECT_EQ(testsupport::ReadWholeFile(withUsersFile / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(withUsersFile / "DraggedFilesInfo.bin"));
    for (const fs::path& kept : {unmarked, held, otherText})
        EXPECT_TRUE(fs::exists(kept / "DraggedFilesInfo.bin")) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere / "CorvaneRun.lock"));
    EXPECT_TRUE(fs::exists(elsewhere / "DraggedFilesInfo.bin"));
    ::close(lock);
}

} // namespace
