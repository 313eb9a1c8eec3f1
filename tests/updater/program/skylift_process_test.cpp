// The updater program as processes: private copies of Skylift with their own HOME, XDG and runtime
// folders, the fixture server for feeds, and the test answer provider's file for its dialogs.
// A copy started outside its private folder is the launcher; one started inside it is the worker.
#include "base/message_channel.h"
#include "base/persisted_collection.h"
#include "base/process.h"
#include "base/runtime_folder.h"
#include "base/version_info.h"
#include "support/scoped_env.h"
#include "updater/release_refusals.h"
#include "support/stand_in.h"
#include "update_fixture.h"

#include "../../panes/filepane/xvfb_display.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace updatertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SkyliftProcess : public CHttpFixtureTest {
protected:
    void SetUp() override
    {
        CHttpFixtureTest::SetUp();
        ASSERT_TRUE(m_Scene.Maker().IsReady()) << m_Scene.Maker().Error();
        m_Env.Set("CORVANE_TEST_LOG", Log().string());
        m_Env.Set("CORVANE_TEST_ANSWERS", Answers().string());
        testsupport::WriteWholeFile(Answers(), "");
        ASSERT_FALSE(plib::GetRuntimeFolder().IsEmpty());
        m_Launcher = m_Home.CopyProgram("Skylift", "install", "Skylift");
        // The private copy that the launcher makes of itself is a test copy too.
        testsupport::MarkTestCopy(PrivateFolder());
        fs::permissions(PrivateFolder(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path Log() const { return m_Home.Path() / "skylift.log"; }
    fs::path Answers() const { return m_Home.Path() / "answers.txt"; }
    fs::path PrivateFolder() const { return m_Home.Path() / "run" / "corvane" / "skylift"; }
    fs::path WorkerPath() const { return PrivateFolder() / "Skylift"; }

    // A worker started by the test itself: the program copied into its private folder.
    std::unique_ptr<plib::CProcess> StartWorker(std::vector<plib::TString> arguments)
    {
        fs::create_directories(PrivateFolder());
        fs::permissions(PrivateFolder(), fs::perms::owner_all);
        if (!fs::exists(WorkerPath()))
            fs::copy_file(m_Launcher, WorkerPath());
        arguments.insert(arguments.begin(), plib::TString(WorkerPath().c_str()));
        return std::make_unique<plib::CProcess>(arguments);
    }

    void Register(const std::vector<CSkyliftConfigEntry>& entries) { ASSERT_TRUE(CSkyliftConfigEntry::SaveAll(entries)); }

    // A registered program stamped 1.0.0.9 (`newer` false) or 1.2.0.0, whose feed offers 1.2.0.0.
    CSkyliftConfigEntry Program(const std::string& name, bool newer)
    {
        const fs::path exe = m_Scene.InstallProgram(name);
        if (newer) fs::copy_file(CORVANE_STAMPED_1_2_0_0, exe, fs::copy_options::overwrite_existing);
        const std::string link = m_Scene.PublishInstaller(name + "-setup.run", m_Scene.Installer({name}), name);
        CSkyliftConfigEntry entry;
        entry.AppName = plib::TString::FromUtf8(name);
        entry.ExeName = plib::TString(exe.c_str());
        entry.RSSUrl = plib::TString::FromUtf8(m_Scene.PublishFeed(name + ".rss", name, link));
        return entry;
    }

    // The worker that listens on the channel (its window shows); 0 when none did within `ms`.
    DWORD WaitForListeningWorker(int ms) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            if (const DWORD pid = plib::FindOtherInstanceProcess(plib::TString(WorkerPath().c_str()))) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < end);
        return 0;
    }

    static plib::ChannelReply Send(DWORD pid, plib::ChannelVerb verb)
    {
        plib::CChannelMessage message;
        message.Verb = verb;
        return plib::SendChannelMessage(pid, message, 10000);
    }

    static bool WaitForEnd(DWORD pid, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (fs::exists("/proc/" + std::to_string(pid) + "/exe") && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !fs::exists("/proc/" + std::to_string(pid) + "/exe");
    }

    static std::vector<std::string> CommandLine(DWORD pid)
    {
        std::vector<std::string> arguments;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        for (std::string argument; std::getline(in, argument, '\0');)
            arguments.push_back(argument);
        return arguments;
    }

    static unsigned Mode(const fs::path& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 01000;
    }

    testsupport::CScopedEnv m_Env;
    testsupport::CIsolatedHome m_Home;
    CUpdateScene m_Scene{m_Home.Path(), Server()};
    fs::path m_Launcher;
};

TEST_F(SkyliftProcess, TheLauncherStartsAPrivateCopyWithItsArgumentsAsTheyWere)
{
    fs::copy_file(m_Scene.Maker().PublicKeyPath(), m_Launcher.parent_path() / "update-key.pem");
    fs::copy_file(fs::path(std::getenv("CORVANE_BINARY_DIR")) / "bin" / "Skylift_RUS.lang", m_Launcher.parent_path() / "Skylift_RUS.lang");

    plib::CProcess launcher({plib::TString(m_Launcher.c_str()), L"/language=RUS", L"a b", L"c"});
    ASSERT_TRUE(launcher.WaitForExit(30000));
    EXPECT_EQ(launcher.GetExitCode(), 0);

    const DWORD worker = WaitForListeningWorker(30000);
    ASSERT_NE(worker, 0u);
    EXPECT_EQ(CommandLine(worker), (std::vector<std::string>{WorkerPath().string(), "/language=RUS", "a b", "c"}));
    EXPECT_EQ(Mode(PrivateFolder()), 0700u);
    EXPECT_EQ(Mode(WorkerPath()), 0700u);
    for (const char* name : {"update-key.pem", "Skylift_RUS.lang"}) {
        EXPECT_EQ(Mode(PrivateFolder() / name), 0600u) << name;
        EXPECT_EQ(testsupport::ReadWholeFile(PrivateFolder() / name), testsupport::ReadWholeFile(m_Launcher.parent_path() / name)) << name;
    }

    EXPECT_EQ(Send(worker, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(WaitForEnd(worker, 15000));
}

// A silent start shows its window only for an offer that was not refused before: an offer refused
// in an earlier run (kept in the updater's folder) is no reason to show it again.
TEST_F(SkyliftProcess, ASilentRunEndsByItselfUnlessAnUpdateIsOffered)
{
    enum class EOffer { NothingNewer, RefusedBefore, Offered };
    for (const EOffer kind : {EOffer::NothingNewer, EOffer::RefusedBefore, EOffer::Offered}) {
        const bool offered = kind == EOffer::Offered;
        const std::string name = kind == EOffer::NothingNewer ? "Newest" : kind == EOffer::RefusedBefore ? "Refused" : "Older";
        SCOPED_TRACE(name);
        Register({Program(name, kind == EOffer::NothingNewer)});
        if (kind == EOffer::RefusedBefore) {
            CUpdateInfo refused;
            refused.RegisteredName = plib::TString::FromUtf8(name);
            refused.AvailableVersion = plib::CVersionInfo(1, 2, 0, 0);
            refused.Link = plib::TString::FromUtf8(Server().HttpUrl("/static/" + name + "-setup.run"));
            ASSERT_TRUE(KeepReleaseRefusal(refused, ReleaseCheck::NotTheMakers));
        }
        std::unique_ptr<plib::CProcess> worker = StartWorker({L"/silent"});
        if (!offered) {
            ASSERT_TRUE(worker->WaitForExit(30000));
            EXPECT_EQ(worker->GetExitCode(), 0);
            EXPECT_EQ(plib::FindOtherInstanceProcess(plib::TString(WorkerPath().c_str())), 0u);
            continue;
        }
        const DWORD pid = WaitForListeningWorker(30000);
        ASSERT_EQ(pid, static_cast<DWORD>(worker->GetProcessId()));
        EXPECT_EQ(Send(pid, plib::ChannelVerb::Ping), plib::ChannelReply::Ok);
        EXPECT_EQ(worker->GetExitCode(), STILL_ACTIVE);
        EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        ASSERT_TRUE(worker->WaitForExit(15000));
        EXPECT_EQ(worker->GetExitCode(), 0);
    }
}

TEST_F(SkyliftProcess, WhileAWindowShowsASecondWorkerWaitsOutTheLockAndASecondStartActivatesIt)
{
    Register({});
    std::unique_ptr<plib::CProcess> first = StartWorker({});
    const DWORD pid = WaitForListeningWorker(30000);
    ASSERT_EQ(pid, static_cast<DWORD>(first->GetProcessId()));

    // A silent worker does not look for windows: it waits for the lock, then ends.
    const Clock::time_point start = Clock::now();
    std::unique_ptr<plib::CProcess> second = StartWorker({L"/silent"});
    ASSERT_TRUE(second->WaitForExit(30000));
    EXPECT_EQ(second->GetExitCode(), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(9500));

    // A start that is not silent brings the window to the front and ends.
    plib::CProcess launcher({plib::TString(m_Launcher.c_str())});
    ASSERT_TRUE(launcher.WaitForExit(15000));
    EXPECT_EQ(launcher.GetExitCode(), 0);
    // The launcher found the window's process, and that process (the only one listening) was asked.
    const std::string log = testsupport::ReadWholeFile(Log());
    EXPECT_NE(log.find("Another instance is already running, activating it's main window"), std::string::npos) << log;
    EXPECT_NE(log.find("Another updater asked this one to come to the front."), std::string::npos) << log;
    EXPECT_EQ(first->GetExitCode(), STILL_ACTIVE);

    EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(first->WaitForExit(15000));
    EXPECT_EQ(first->GetExitCode(), 0);
}

// A publisher's whole road: a fresh key pair from the key script, its public key beside the
// installed updater (where the build puts the project's), a release signed with the signing
// script, and Skylift updating the program from its feed. Under an X server of the test's own, the
// user presses "Update" in the updater's window from the keyboard (Shift+Tab from the list reaches
// it, Space presses it) and accepts the agreement (answered by the test answer provider).
TEST_F(SkyliftProcess, AReleaseSignedWithTheProjectsScriptsUpdatesAProgramThroughSkylift)
{
    testsupport::CScopedEnv env;
    env.Set("DISPLAY", std::nullopt);
    env.Set("QT_QPA_PLATFORM", std::nullopt);
    const panetest::CXvfbDisplay display;
    ASSERT_FALSE(display.m_Display.empty()) << "Xvfb did not start";

    const CUpdateMaker publisher(m_Home.Path() / "publisher");
    ASSERT_TRUE(publisher.IsReady()) << publisher.Error();
    fs::copy_file(publisher.PublicKeyPath(), m_Launcher.parent_path() / "update-key.pem");
    const fs::path exe = m_Scene.InstallProgram("Alpha");
    const fs::path installer = m_Home.Path() / "release" / "alpha-1.2.run";
    fs::create_directories(installer.parent_path());
    WriteFakeInstaller(installer, m_Scene.Installer({"Alpha"}));
    ASSERT_EQ(publisher.SignRelease(installer, "Alpha", "1.2.0.0"), "");
    Server().PutFile("alpha-1.2.run", testsupport::ReadWholeFile(installer));
    Server().PutFile("alpha-1.2.run.sig", testsupport::ReadWholeFile(installer.string() + ".sig"));
    CSkyliftConfigEntry entry;
    entry.AppName = L"Alpha";
    entry.ExeName = plib::TString(exe.c_str());
    entry.RSSUrl = plib::TString::FromUtf8(m_Scene.PublishFeed("alpha.rss", "Alpha", Server().HttpUrl("/static/alpha-1.2.run")));
    Register({entry});
    testsupport::WriteWholeFile(Answers(), "agreement|=accept\n");

    // The client's start: the launcher, silent, which the window follows because an update is offered.
    plib::CProcess launcher({plib::TString(m_Launcher.c_str()), L"/silent"});
    ASSERT_TRUE(launcher.WaitForExit(30000));
    const DWORD worker = WaitForListeningWorker(30000);
    ASSERT_NE(worker, 0u);
    std::string output;
    ASSERT_EQ(testsupport::RunProgram({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(worker),
                                       "--name", "Skylift", "windowfocus", "--sync", "key", "shift+Tab", "space"},
                                      &output),
              0)
        << output;

    const auto end = Clock::now() + std::chrono::seconds(60);
    while (plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString() != L"1.2.0.0" && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString().ToUtf8(), "1.2.0.0");
    const std::vector<std::string> lines = ReadLines(m_Scene.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "installer alpha-1.2.run [/silent] [/DIR=" + exe.parent_path().string() + "/]");

    // The window checks again and then closes as asked.
    const auto closeBy = Clock::now() + std::chrono::seconds(30);
    plib::ChannelReply reply = plib::ChannelReply::Stayed;
    while ((reply = Send(worker, plib::ChannelVerb::Close)) == plib::ChannelReply::Stayed && Clock::now() < closeBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reply, plib::ChannelReply::Ok);
    EXPECT_TRUE(WaitForEnd(worker, 15000));
}

// The user cancels the checking window while a feed's download is held half-way (the server sent
// half the feed and waits): the process ends, and nothing of the check - the feed's temporary file
// - is left in the temporary folder. The window is cancelled from the keyboard (Escape) under an X
// server of the test's own.
TEST_F(SkyliftProcess, CancelWhileAFeedDownloadIsHeldLeavesNothingOfTheCheck)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    const panetest::CXvfbDisplay display;
    ASSERT_FALSE(display.m_Display.empty()) << "Xvfb did not start";
    const fs::path temp = m_Home.Path() / "worker-tmp";
    fs::create_directories(temp);
    m_Env.Set("TMPDIR", temp.string());

    const std::string feed = MakeFeedText("Held", {{"1.2.0.0", "http://dl.example/held.run", std::string(20000, 'n')}});
    Server().PutFile("held.rss", feed);
    CSkyliftConfigEntry entry;
    entry.AppName = L"Held";
    entry.ExeName = plib::TString(m_Scene.InstallProgram("Held").c_str());
    entry.RSSUrl = plib::TString::FromUtf8(Server().HttpUrl("/stall/held.rss"));
    Register({entry});

    std::unique_ptr<plib::CProcess> worker = StartWorker({});
    // The download holds once the body has begun to reach the feed's temporary file.
    const auto heldFile = [&]() -> fs::path {
        for (const auto& file : fs::directory_iterator(temp))
            if (file.path().filename().string().rfind("~", 0) == 0 && file.is_regular_file() && file.file_size() > 0)
                return file.path();
        return {};
    };
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (heldFile().empty() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const fs::path held = heldFile();
    ASSERT_FALSE(held.empty()) << "the feed's download did not reach its temporary file within 30 s; the updater's log:\n"
                               << testsupport::ReadWholeFile(Log());

    // The window may be gone before xdotool has sent the key's release (it then reports BadWindow):
    // what counts is that the process ended.
    std::string output;
    testsupport::RunProgram({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(worker->GetProcessId()),
                             "--name", "Skylift", "windowfocus", "--sync", "key", "Escape"},
                            &output);
    ASSERT_TRUE(worker->WaitForExit(20000)) << "Escape did not end the checking window: " << output;
    EXPECT_EQ(worker->GetExitCode(), 0);
    std::vector<std::string> left;
    for (const auto& file : fs::directory_iterator(temp))
        left.push_back(file.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left) << " (the held feed was " << held.filename() << ")";
}

TEST_F(SkyliftProcess, CancelInTheCheckingWindowEndsTheProcess)
{
    // A feed that never answers keeps the check going.
    CSkyliftConfigEntry entry = Program("Waiting", false);
    entry.RSSUrl = plib::TString::FromUtf8("http://127.0.0.1:" + std::to_string(Server().SilentPort()) + "/feed.rss");
    Register({entry});
    testsupport::WriteWholeFile(Answers(), "task|Checking for Corvane updates=0\n");
    const Clock::time_point start = Clock::now();
    std::unique_ptr<plib::CProcess> worker = StartWorker({});
    ASSERT_TRUE(worker->WaitForExit(20000));
    EXPECT_EQ(worker->GetExitCode(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(testsupport::ReadWholeFile(Log()).find("Test answer: task \"Skylift\" \"Checking for Corvane updates\" -> 0"), std::string::npos);
}

}  // namespace
