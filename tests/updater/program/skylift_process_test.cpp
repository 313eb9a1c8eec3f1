// The updater program as processes: private copies of Skylift with their own HOME, XDG and runtime
// folders, the fixture server for feeds, and the test answer provider's file for its dialogs.
// A copy started outside its private folder is the launcher; one started inside it is the worker.
#include "base/message_channel.h"
#include "base/persisted_collection.h"
#include "base/process.h"
#include "base/runtime_folder.h"
#include "base/version_info.h"
#include "support/build_folder.h"
#include "support/scoped_env.h"
#include "updater/program/skylift_app.h"
#include "updater/release_refusals.h"
#include "updater/updater_temp.h"
#include "support/stand_in.h"
#include "support/under_ci.h"
#include "update_fixture.h"

#include "../../panes/filepane/xvfb_display.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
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
        PreparePrivateFolder(m_Launcher);
    }
    void TearDown() override
    {
        // A copy that went astray (a start that never found itself in its private folder starts
        // the next one) is ended here, by the path of this test's own copies.
        EndProcessesBelow(m_Home.Path());
    }

    // The private copy that the launcher of `launcher`'s installation makes of itself is a test
    // copy too; the folders are private, as the launcher would have made them.
    void PreparePrivateFolder(const fs::path& launcher) const
    {
        const fs::path folder = PrivateFolderOf(launcher);
        // The folder above too: an updater that copied itself there (older builds did) is a test
        // copy as well.
        testsupport::MarkTestCopy(folder.parent_path());
        testsupport::MarkTestCopy(folder);
        for (const fs::path& made : {folder.parent_path(), folder})
            fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path Log() const { return m_Home.Path() / "skylift.log"; }
    fs::path Answers() const { return m_Home.Path() / "answers.txt"; }
    fs::path PrivateRoot() const { return m_Home.Path() / "run" / "corvane" / "skylift"; }
    // One private folder per installation: named after the device and inode of its folder.
    fs::path PrivateFolderOf(const fs::path& launcher) const
    {
        struct stat info {};
        EXPECT_EQ(::stat(launcher.parent_path().c_str(), &info), 0);
        return PrivateRoot() / (std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino));
    }
    fs::path PrivateFolder() const { return PrivateFolderOf(m_Launcher); }
    fs::path WorkerPath() const { return PrivateFolder() / "Skylift"; }

    // Ends (SIGKILL) every process whose program lies below `folder`.
    static void EndProcessesBelow(const fs::path& folder)
    {
        for (int round = 0; round < 50; ++round) {
            const std::vector<int> pids = ProcessesBelow(folder);
            if (pids.empty())
                return;
            for (const int pid : pids)
                ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A worker started by the test itself: the program copied into its private folder.
    std::unique_ptr<plib::CProcess> StartWorker(std::vector<plib::TString> arguments)
    {
        PreparePrivateFolder(m_Launcher);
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
    DWORD WaitForListeningWorker(int ms) const { return WaitForListening(WorkerPath(), ms); }
    // The process of program `exe` (its path with every link resolved) that listens on the channel.
    static DWORD WaitForListening(const fs::path& exe, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            std::error_code error;
            const fs::path real = fs::canonical(exe, error);
            if (!error)
                if (const DWORD pid = plib::FindOtherInstanceProcess(plib::TString(real.c_str()))) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < end);
        return 0;
    }

    // A process whose program lies below `folder` and that answers on the channel (its window
    // shows); 0 when none did within `ms`.
    static DWORD WaitForListeningBelow(const fs::path& folder, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            for (const int pid : ProcessesBelow(folder)) {
                plib::CChannelMessage ping;
                ping.Verb = plib::ChannelVerb::Ping;
                if (plib::SendChannelMessage(static_cast<DWORD>(pid), ping, 1000) == plib::ChannelReply::Ok)
                    return static_cast<DWORD>(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < end);
        return 0;
    }

    // The processes whose program lies below `folder` (resolved), but `except`.
    static std::vector<int> ProcessesBelow(const fs::path& folder, int except = 0)
    {
        std::vector<int> pids;
        std::error_code error;
        const std::string prefix = fs::weakly_canonical(folder, error).string() + "/";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == except)
                continue;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            if (!error && exe.rfind(prefix, 0) == 0)
                pids.push_back(std::stoi(pid));
        }
        return pids;
    }
    // Waits until no process but `except` runs a program below `folder`; false after `ms`.
    static bool WaitForNoneBelow(const fs::path& folder, int ms, int except = 0)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!ProcessesBelow(folder, except).empty() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ProcessesBelow(folder, except).empty();
    }

    // Presses "Update" in the window of process `pid` from the keyboard (Shift+Tab from the list
    // reaches it, Space presses it), under the X server of the test.
    static std::string PressUpdate(DWORD pid)
    {
        std::string output;
        const int code = testsupport::RunProgram({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid),
                                                  "--name", "Skylift", "windowfocus", "--sync", "key", "shift+Tab", "space"},
                                                 &output);
        return code == 0 ? std::string() : "xdotool failed: " + output;
    }

    // Waits until the updater's log holds `text`; the log then.
    std::string WaitForLog(const std::string& text, int ms) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string log;
        while ((log = testsupport::ReadWholeFile(Log())).find(text) == std::string::npos && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return log;
    }

    static plib::ChannelReply Send(DWORD pid, plib::ChannelVerb verb)
    {
        plib::CChannelMessage message;
        message.Verb = verb;
        return plib::SendChannelMessage(pid, message, 10000);
    }

    // Asks the window of `worker` to close once no installation runs any more (it answers STAYED
    // while one does), and waits for the process to end.
    static void CloseWindowOf(DWORD worker)
    {
        const auto closeBy = Clock::now() + std::chrono::seconds(30);
        plib::ChannelReply reply = plib::ChannelReply::Stayed;
        while ((reply = Send(worker, plib::ChannelVerb::Close)) == plib::ChannelReply::Stayed && Clock::now() < closeBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(reply, plib::ChannelReply::Ok);
        EXPECT_TRUE(WaitForEnd(worker, 15000));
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

    // What a user keeps in the temporary folder `temp` (made), some of it under the names the
    // updater gives its own entries; the names below it, as NamesBelow gives them.
    static std::vector<std::string> KeepUsersTemporaryFiles(const fs::path& temp)
    {
        fs::create_directories(temp / "corvane-update-photos");
        fs::create_directories(temp / "corvane-update-Kx9q2Z");
        testsupport::WriteWholeFile(temp / "corvane-update-photos" / "a.jpg", "photo");
        testsupport::WriteWholeFile(temp / "corvane-update-1.2.0.0.run", "#!/bin/sh\n");
        testsupport::WriteWholeFile(temp / "corvane-update-Kx9q2Z" / "old.run", "#!/bin/sh\n");
        return NamesBelow(temp);
    }
    // Every path below `folder`, relative to it, sorted; with the sizes of files.
    static std::vector<std::string> NamesBelow(const fs::path& folder)
    {
        std::vector<std::string> names;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::string name = it->path().lexically_relative(folder).string();
            if (it->is_regular_file())
                name += " " + std::to_string(it->file_size());
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A killed updater's download folder with an installer in it, made as a run makes it in the
    // updater's private temporary folder and let go (as a killed process lets go of its locks).
    static fs::path LeaveKilledRunsFolder()
    {
        CUpdaterTempHold hold;
        const plib::TString folder = MakeUpdaterTempFolder(hold);
        EXPECT_FALSE(folder.IsEmpty());
        testsupport::WriteWholeFile((folder + L"old.run").ToUtf8(), "#!/bin/sh\n");
        return fs::path(folder.ToUtf8()).parent_path();
    }

    testsupport::CScopedEnv m_Env;
    testsupport::CIsolatedHome m_Home;
    CUpdateScene m_Scene{m_Home.Path(), Server()};
    fs::path m_Launcher;
};

TEST_F(SkyliftProcess, TheLauncherStartsAPrivateCopyWithItsArgumentsAsTheyWere)
{
    fs::copy_file(m_Scene.Maker().PublicKeyPath(), m_Launcher.parent_path() / "update-key.pem");
    fs::copy_file(testsupport::BuildFolder() / "bin" / "Skylift_RUS.lang", m_Launcher.parent_path() / "Skylift_RUS.lang");

    plib::CProcess launcher({plib::TString(m_Launcher.c_str()), L"/language=RUS", L"a b", L"c"});
    // The copy takes the launcher's place: the process is the worker, and its end is the start's.
    const DWORD worker = WaitForListeningWorker(30000);
    ASSERT_NE(worker, 0u);
    EXPECT_EQ(worker, static_cast<DWORD>(launcher.GetProcessId()));
    EXPECT_EQ(CommandLine(worker), (std::vector<std::string>{WorkerPath().string(), "/language=RUS", "a b", "c"}));
    EXPECT_EQ(Mode(PrivateFolder()), 0700u);
    EXPECT_EQ(Mode(WorkerPath()), 0700u);
    for (const char* name : {"update-key.pem", "Skylift_RUS.lang"}) {
        EXPECT_EQ(Mode(PrivateFolder() / name), 0600u) << name;
        EXPECT_EQ(testsupport::ReadWholeFile(PrivateFolder() / name), testsupport::ReadWholeFile(m_Launcher.parent_path() / name)) << name;
    }

    EXPECT_EQ(Send(worker, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(launcher.WaitForExit(15000));
    EXPECT_EQ(launcher.GetExitCode(), 0);
}

// A silent start shows its window only for an offer that was not refused before: an offer refused
// in an earlier run (kept in the updater's folder) is no reason to show it again.
//
// A refusal is the key's that refused: where another installation's updater (another key) refused
// the offer, this one's silent start shows it.
TEST_F(SkyliftProcess, ASilentRunEndsByItselfUnlessAnUpdateIsOffered)
{
    const CUpdateMaker other(m_Home.Path() / "other-maker");
    ASSERT_TRUE(other.IsReady()) << other.Error();
    const plib::TString ownKey = GetUpdateKeyId(ReadUpdateKey(plib::TString(m_Scene.Maker().PublicKeyPath().c_str())));
    const plib::TString otherKey = GetUpdateKeyId(ReadUpdateKey(plib::TString(other.PublicKeyPath().c_str())));
    ASSERT_FALSE(ownKey.IsEmpty());
    ASSERT_NE(ownKey, otherKey);
    PreparePrivateFolder(m_Launcher);
    fs::copy_file(m_Scene.Maker().PublicKeyPath(), PrivateFolder() / "update-key.pem");

    enum class EOffer { NothingNewer, RefusedBefore, RefusedByAnotherKey, Offered };
    for (const EOffer kind : {EOffer::NothingNewer, EOffer::RefusedBefore, EOffer::RefusedByAnotherKey, EOffer::Offered}) {
        const bool offered = kind == EOffer::Offered || kind == EOffer::RefusedByAnotherKey;
        const std::string name = kind == EOffer::NothingNewer          ? "Newest"
                                 : kind == EOffer::RefusedBefore       ? "Refused"
                                 : kind == EOffer::RefusedByAnotherKey ? "RefusedElsewhere"
                                                                       : "Older";
        SCOPED_TRACE(name);
        Register({Program(name, kind == EOffer::NothingNewer)});
        if (kind == EOffer::RefusedBefore || kind == EOffer::RefusedByAnotherKey) {
            CUpdateInfo refused;
            refused.RegisteredName = plib::TString::FromUtf8(name);
            refused.AvailableVersion = plib::CVersionInfo(1, 2, 0, 0);
            refused.Link = plib::TString::FromUtf8(Server().HttpUrl("/static/" + name + "-setup.run"));
            ASSERT_TRUE(KeepReleaseRefusal(refused, ReleaseCheck::NotTheMakers, kind == EOffer::RefusedBefore ? ownKey : otherKey));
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
    CloseWindowOf(worker);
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
    const fs::path userTemp = m_Home.Path() / "worker-tmp";
    fs::create_directories(userTemp);
    m_Env.Set("TMPDIR", userTemp.string());
    // The check's files go to the updater's private temporary folder.
    const fs::path temp = PrivateRoot() / "temp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace);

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
            if (file.path().filename().string().rfind("corvane-update-feed-", 0) == 0 && file.is_regular_file() && file.file_size() > 0)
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
    EXPECT_TRUE(fs::is_empty(userTemp));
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

// The updater checks installers against the key of the installation it was started from. Another
// installation's updater started meanwhile (an older build after a key rotation, another maker's
// build: it ends on the single-instance lock) changes nothing of it: a release signed only with
// that other key is refused, and one signed with this installation's key is installed also when
// the other installation has no key at all. The first updater is started with and without
// "/silent"; the user presses "Update" from the keyboard under an X server of the test's own.
TEST_F(SkyliftProcess, AnotherInstallationsUpdaterChangesNothingOfTheKeyThisOneChecksWith)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    const panetest::CXvfbDisplay display;
    ASSERT_FALSE(display.m_Display.empty()) << "Xvfb did not start";
    const CUpdateMaker other(m_Home.Path() / "other-maker");
    ASSERT_TRUE(other.IsReady()) << other.Error();
    fs::copy_file(m_Scene.Maker().PublicKeyPath(), m_Launcher.parent_path() / "update-key.pem");
    testsupport::WriteWholeFile(Answers(), "agreement|=accept\n");

    const struct {
        const char* name;
        bool silent;
        bool otherHasKey;       // the other installation carries the other maker's key, else none
        bool signedByOther;     // the release is signed with the other key, else with this one's
        bool installs;
    } cases[] = {
        {"other key, release signed with it", false, true, true, false},
        {"other key, release signed with it, silent start", true, true, true, false},
        {"other installation without a key", false, false, false, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "Alpha" + std::to_string(++round);
        fs::remove(Log());
        fs::remove(m_Scene.Log());
        const fs::path exe = m_Scene.InstallProgram(name);
        const std::string file = name + "-setup.run";
        const std::string link = m_Scene.PublishInstaller(file, m_Scene.Installer({name}), name);
        if (c.signedByOther) {
            const fs::path served = m_Home.Path() / "served" / file;
            ASSERT_EQ(other.SignRelease(served, name, "1.2.0.0"), "");
            Server().PutFile(file + ".sig", testsupport::ReadWholeFile(served.string() + ".sig"));
        }
        CSkyliftConfigEntry entry;
        entry.AppName = plib::TString::FromUtf8(name);
        entry.ExeName = plib::TString(exe.c_str());
        entry.RSSUrl = plib::TString::FromUtf8(m_Scene.PublishFeed(name + ".rss", name, link));
        Register({entry});

        std::vector<plib::TString> arguments{plib::TString(m_Launcher.c_str())};
        if (c.silent)
            arguments.emplace_back(L"/silent");
        plib::CProcess launcher(arguments);
        const DWORD worker = WaitForListeningBelow(PrivateRoot(), 30000);
        ASSERT_NE(worker, 0u) << testsupport::ReadWholeFile(Log());

        // The other installation's updater, as the client of that installation starts it.
        const fs::path second = m_Home.CopyProgram("Skylift", "other-install-" + std::to_string(round), "Skylift");
        if (c.otherHasKey)
            fs::copy_file(other.PublicKeyPath(), second.parent_path() / "update-key.pem");
        PreparePrivateFolder(second);
        plib::CProcess secondLauncher({plib::TString(second.c_str()), L"/silent"});
        ASSERT_TRUE(secondLauncher.WaitForExit(30000));
        EXPECT_EQ(secondLauncher.GetExitCode(), 0);

        ASSERT_EQ(PressUpdate(worker), "");
        const std::string log = WaitForLog(c.installs ? "The installer of " : "Refused the update of ", 60000);
        if (c.installs) {
            EXPECT_NE(log.find("The installer of " + name + " ended with code 0"), std::string::npos) << log;
            EXPECT_EQ(plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString().ToUtf8(), "1.2.0.0");
        } else {
            EXPECT_NE(log.find("Refused the update of " + name), std::string::npos) << log;
            EXPECT_NE(log.find("The update is not signed with the maker's key."), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(m_Scene.Log())) << "the installer ran: " << testsupport::ReadWholeFile(m_Scene.Log());
            EXPECT_EQ(plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString().ToUtf8(), "1.0.0.9");
        }
        // This installation's copy still holds its own key.
        EXPECT_EQ(testsupport::ReadWholeFile(PrivateFolder() / "update-key.pem"), testsupport::ReadWholeFile(m_Scene.Maker().PublicKeyPath()));

        // The other updater's worker waits out the lock and ends by itself.
        EXPECT_TRUE(WaitForNoneBelow(PrivateRoot(), 30000, static_cast<int>(worker)));
        CloseWindowOf(worker);
    }
}

// The launcher starts its private copy once, whatever links lie on the way to the runtime folder
// (XDG_RUNTIME_DIR a link, or unset with TMPDIR a link, as in cron, su and ssh sessions): the copy
// finds itself in its folder and shows the window. A link at the private folder itself is refused,
// never followed: nothing is written where it points, and the updater runs where it is.
TEST_F(SkyliftProcess, TheLauncherStartsOneCopyWhateverLinksLieOnTheWay)
{
    enum class EExpect { CopyRuns, RunsInPlace };
    const fs::path elsewhere = m_Home.Path() / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<fs::path()> privateRoot;  // where the copies are expected (resolved)
        EExpect expect;
    } cases[] = {
        {"XDG_RUNTIME_DIR reached through a link",
         [&] {
             fs::create_directories(m_Home.Path() / "real-run");
             fs::permissions(m_Home.Path() / "real-run", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(m_Home.Path() / "real-run", m_Home.Path() / "run-link");
             m_Env.Set("XDG_RUNTIME_DIR", (m_Home.Path() / "run-link").string());
         },
         [&] { return m_Home.Path() / "real-run" / "corvane" / "skylift"; }, EExpect::CopyRuns},
        {"no XDG_RUNTIME_DIR and TMPDIR reached through a link",
         [&] {
             fs::create_directories(m_Home.Path() / "real-tmp");
             fs::create_directory_symlink(m_Home.Path() / "real-tmp", m_Home.Path() / "tmp-link");
             m_Env.Set("XDG_RUNTIME_DIR", std::nullopt);
             m_Env.Set("TMPDIR", (m_Home.Path() / "tmp-link").string());
         },
         [&] { return m_Home.Path() / "real-tmp" / ("corvane-" + std::to_string(::getuid())) / "skylift"; }, EExpect::CopyRuns},
        {"a link at the private folder",
         [&] {
             fs::remove_all(PrivateRoot());
             fs::create_directory_symlink(elsewhere, PrivateRoot());
         },
         [&] { return PrivateRoot(); }, EExpect::RunsInPlace},
        {"a link at the installation's private folder",
         [&] {
             fs::remove_all(PrivateFolder());
             fs::create_directory_symlink(elsewhere, PrivateFolder());
         },
         [&] { return PrivateRoot(); }, EExpect::RunsInPlace},
    };
    Register({});
    const fs::path temp = m_Home.Path() / "tmp";
    fs::create_directories(temp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Env.Set("XDG_RUNTIME_DIR", (m_Home.Path() / "run").string());
        m_Env.Set("TMPDIR", temp.string());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove(Log());
        c.arrange();
        const fs::path root = c.privateRoot();
        if (c.expect == EExpect::CopyRuns) {
            // The copies there are test copies too, as in the folder the test prepares.
            struct stat info {};
            ASSERT_EQ(::stat(m_Launcher.parent_path().c_str(), &info), 0);
            const fs::path folder = root / (std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino));
            testsupport::MarkTestCopy(folder);
            for (const fs::path& made : {root.parent_path(), root, folder})
                fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace);
        }

        plib::CProcess launcher({plib::TString(m_Launcher.c_str())});
        DWORD pid = 0;
        if (c.expect == EExpect::CopyRuns) {
            pid = WaitForListeningBelow(root, 30000);
            ASSERT_NE(pid, 0u) << "no copy showed its window within 30 s; the log:\n" << testsupport::ReadWholeFile(Log());
            // One copy: no other updater runs beside it.
            EXPECT_EQ(ProcessesBelow(m_Home.Path(), static_cast<int>(pid)), std::vector<int>{});
        } else {
            pid = WaitForListening(m_Launcher, 30000);
            ASSERT_EQ(pid, static_cast<DWORD>(launcher.GetProcessId())) << testsupport::ReadWholeFile(Log());
            EXPECT_TRUE(fs::is_empty(elsewhere)) << "the updater wrote where the link points";
            EXPECT_NE(testsupport::ReadWholeFile(Log()).find("is not a private folder of this user"), std::string::npos);
        }
        EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(WaitForEnd(pid, 15000));
        EndProcessesBelow(m_Home.Path());
        std::error_code ignored;
        fs::remove(PrivateRoot(), ignored);  // a link of a row
        fs::remove(PrivateFolder(), ignored);
        PreparePrivateFolder(m_Launcher);
    }
}

// A silent run whose feed arrives 2 bytes at a time (never slow enough to stall) ends at the check's
// time limit with the reason in its log, and lets go of the single-instance lock: the next start
// shows its window. The time limit is the test's short one (CORVANE_TEST_TIME_LIMIT).
TEST_F(SkyliftProcess, ASilentRunEndsAtTheChecksTimeLimit)
{
    m_Env.Set("CORVANE_TEST_TIME_LIMIT", "2000");
    const std::string feed = MakeFeedText("Trickled", {{"1.2.0.0", "http://dl.example/t.run", std::string(20000, 'n')}});
    Server().PutFile("trickled.rss", feed);
    CSkyliftConfigEntry entry;
    entry.AppName = L"Trickled";
    entry.ExeName = plib::TString(m_Scene.InstallProgram("Trickled").c_str());
    entry.RSSUrl = plib::TString::FromUtf8(Server().HttpUrl("/trickle/trickled.rss"));
    Register({entry});

    std::unique_ptr<plib::CProcess> silent = StartWorker({L"/silent"});
    ASSERT_TRUE(silent->WaitForExit(60000)) << "the silent run still reads its feed; the log:\n" << testsupport::ReadWholeFile(Log());
    EXPECT_EQ(silent->GetExitCode(), kCheckFailedExitCode);
    const std::string log = testsupport::ReadWholeFile(Log());
    EXPECT_NE(log.find("The download took longer than the updater allows."), std::string::npos) << log;
    EXPECT_NE(log.find("The update check of Trickled failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("No update to offer"), std::string::npos) << log;

    std::unique_ptr<plib::CProcess> shown = StartWorker({});
    const DWORD pid = WaitForListeningWorker(30000);
    ASSERT_EQ(pid, static_cast<DWORD>(shown->GetProcessId()));
    EXPECT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(shown->WaitForExit(15000));
}

// Without a display: a silent run with nothing to show needs none and ends with 0; one that must
// show a window ends with a message in its log and exit code 2, never with an abort; the launcher
// ends with its copy's code. Every worker that gets the lock first removes what a killed updater
// left in its private temporary folder, and nothing of what the user keeps in the temporary
// folder, whatever it is called.
TEST_F(SkyliftProcess, WithoutADisplayOnlyARunThatMustShowAWindowFailsAndNeverAborts)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("WAYLAND_DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    const struct {
        const char* name;
        bool launcher;
        bool silent;
        bool offered;
        int exitCode;
    } cases[] = {
        {"silent worker, nothing offered", false, true, false, 0},
        {"silent launcher, nothing offered", true, true, false, 0},
        {"silent worker, an update offered", false, true, true, 2},
        {"silent launcher, an update offered", true, true, true, 2},
        {"worker with its window", false, false, false, 2},
        {"launcher with its window", true, false, false, 2},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path temp = m_Home.Path() / ("tmp" + std::to_string(++round));
        m_Env.Set("TMPDIR", temp.string());
        const std::vector<std::string> users = KeepUsersTemporaryFiles(temp);
        // What a killed updater left: its download folder, let go when it was killed.
        const fs::path leftover = LeaveKilledRunsFolder();
        fs::remove(Log());
        Register({Program("Offer" + std::to_string(round), !c.offered)});

        std::vector<plib::TString> arguments;
        if (c.silent)
            arguments.emplace_back(L"/silent");
        std::unique_ptr<plib::CProcess> process;
        if (c.launcher) {
            arguments.insert(arguments.begin(), plib::TString(m_Launcher.c_str()));
            process = std::make_unique<plib::CProcess>(arguments);
        } else {
            process = StartWorker(arguments);
        }
        ASSERT_TRUE(process->WaitForExit(30000));
        EXPECT_EQ(process->GetExitCode(), c.exitCode) << testsupport::ReadWholeFile(Log());
        EXPECT_TRUE(WaitForNoneBelow(m_Home.Path(), 30000)) << "an updater still runs";
        const std::string log = testsupport::ReadWholeFile(Log());
        EXPECT_EQ(log.find("cannot show its window") != std::string::npos, c.exitCode != 0) << log;
        EXPECT_EQ(log.find("running where it is installed"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(leftover)) << "a killed updater's folder was left";
        EXPECT_EQ(NamesBelow(temp), users) << "the user's files in the temporary folder were touched";
    }
}

// Where the private copy cannot start - its folder on a file system mounted noexec (the runtime
// folder, or the temporary folder that holds it when XDG_RUNTIME_DIR is unset), or too full for
// the copy - the updater does its work where it is installed: the feeds are checked, a silent
// start without a display that has an update to show ends with 2 (with nothing to show, 0), and
// the log says why it ran there. The file systems are tmpfs mounts (the tests run as root).
TEST_F(SkyliftProcess, WhereThePrivateCopyCannotStartTheUpdaterRunsWhereItIsInstalled)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("WAYLAND_DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    const struct {
        const char* name;
        const char* options;   // the tmpfs's
        unsigned long flags;   // its mount flags
        bool runtimeUnset;     // XDG_RUNTIME_DIR unset: the runtime folder lies in TMPDIR, the mount
        const char* reason;    // in the log
    } cases[] = {
        {"runtime folder mounted noexec", "size=64m,mode=0700", MS_NOEXEC, false, "Could not start the updater's copy"},
        {"no XDG_RUNTIME_DIR, temporary folder mounted noexec", "size=64m,mode=0700", MS_NOEXEC, true, "Could not start the updater's copy"},
        {"runtime folder full", "size=1m,mode=0700", 0, false, "No space left on device"},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        for (const bool offered : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (offered ? ", an update offered" : ", nothing offered"));
            const fs::path mount = m_Home.Path() / ("mount" + std::to_string(round) + (offered ? "a" : "b"));
            fs::create_directories(mount);
            if (::mount("tmpfs", mount.c_str(), "tmpfs", c.flags, c.options) != 0)
                SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
            const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(mount.c_str(), MNT_DETACH); });
            if (c.runtimeUnset) {
                m_Env.Set("XDG_RUNTIME_DIR", std::nullopt);
                m_Env.Set("TMPDIR", mount.string());
            } else {
                m_Env.Set("XDG_RUNTIME_DIR", mount.string());
                fs::create_directories(m_Home.Path() / "tmp");
                m_Env.Set("TMPDIR", (m_Home.Path() / "tmp").string());
            }
            fs::remove(Log());
            const std::string name = "Stuck" + std::to_string(round) + (offered ? "a" : "b");
            Register({Program(name, !offered)});

            plib::CProcess launcher({plib::TString(m_Launcher.c_str()), L"/silent"});
            ASSERT_TRUE(launcher.WaitForExit(30000));
            const std::string log = testsupport::ReadWholeFile(Log());
            EXPECT_EQ(launcher.GetExitCode(), offered ? 2 : 0) << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            EXPECT_NE(log.find("running where it is installed"), std::string::npos) << log;
            EXPECT_NE(log.find(offered ? "cannot show its window" : "No update to offer"), std::string::npos) << log;
            const std::vector<std::string> requests = Server().Requests();
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                    [&](const std::string& line) { return line.find(" /static/" + name + ".rss ") != std::string::npos; }))
                << "the feed was not checked: " << testing::PrintToString(requests);
            EXPECT_TRUE(WaitForNoneBelow(m_Home.Path(), 30000));
        }
    }
    m_Env.Set("XDG_RUNTIME_DIR", (m_Home.Path() / "run").string());
}

// A silent run whose check of a program failed has no answer, not "nothing to offer": the updater's
// folder full to its last byte (the feed cannot be stored), or a feed that is not there. It says
// which program's check failed and why, in its log and on the standard error, and ends with exit
// code 1, also where another program's check found nothing to offer. (Before: "No update to
// offer", exit code 0.)
TEST_F(SkyliftProcess, ASilentRunWhoseCheckFailedSaysWhyAndEndsWithItsOwnCode)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("WAYLAND_DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    const struct {
        const char* name;
        bool full;            // the runtime folder (and so the updater's temporary folder) is full
        bool alongsideFine;   // another program's check works and finds nothing to offer
        const char* reason;   // in the log, after the program's name
    } cases[] = {
        {"the updater's folder full", true, false, "No space left on device"},
        {"the updater's folder full, another program up to date", true, true, "No space left on device"},
        {"a feed that is not there", false, false, "File not found"},
        {"a feed that is not there, another program up to date", false, true, "File not found"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const fs::path mount = m_Home.Path() / ("full" + std::to_string(round));
        std::shared_ptr<void> unmount;
        if (c.full) {
            fs::create_directories(mount);
            if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
            unmount = std::shared_ptr<void>(nullptr, [mount](void*) { ::umount2(mount.c_str(), MNT_DETACH); });
            // The folders the updater uses are made, then the rest of the room taken.
            fs::create_directories(mount / "corvane/skylift/temp");
            fs::permissions(mount / "corvane", fs::perms::owner_all);
            fs::permissions(mount / "corvane/skylift", fs::perms::owner_all);
            fs::permissions(mount / "corvane/skylift/temp", fs::perms::owner_all);
            {
                std::FILE* filler = std::fopen((mount / "filler").c_str(), "wb");
                ASSERT_NE(filler, nullptr);
                const std::string block(4096, 'f');
                while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
                }
                std::fclose(filler);
                std::FILE* last = std::fopen((mount / "filler2").c_str(), "wb");
                if (last) {
                    while (std::fputc('f', last) != EOF && std::fflush(last) == 0) {
                    }
                    std::fclose(last);
                }
            }
            m_Env.Set("XDG_RUNTIME_DIR", mount.string());
        } else {
            m_Env.Set("XDG_RUNTIME_DIR", (m_Home.Path() / "run").string());
        }
        fs::remove(Log());
        const std::string failing = "Failing" + std::to_string(round);
        CSkyliftConfigEntry entry = Program(failing, false);
        if (!c.full)
            entry.RSSUrl = plib::TString::FromUtf8(Server().HttpUrl("/static/missing-" + failing + ".rss"));
        std::vector<CSkyliftConfigEntry> entries{entry};
        if (c.alongsideFine && !c.full)
            entries.push_back(Program("Fine" + std::to_string(round), true));
        if (c.alongsideFine && c.full)
            entries.push_back(Program("AlsoFailing" + std::to_string(round), false));
        Register(entries);

        plib::CProcess launcher({plib::TString(m_Launcher.c_str()), L"/silent"});
        ASSERT_TRUE(launcher.WaitForExit(30000));
        const std::string log = testsupport::ReadWholeFile(Log());
        EXPECT_EQ(launcher.GetExitCode(), kCheckFailedExitCode) << log;
        const std::size_t said = log.find("The update check of " + failing + " failed: ");
        ASSERT_NE(said, std::string::npos) << log;
        EXPECT_NE(log.substr(said, log.find('\n', said) - said).find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("No update to offer"), std::string::npos) << log;
        EXPECT_TRUE(WaitForNoneBelow(m_Home.Path(), 30000));
    }
    m_Env.Set("XDG_RUNTIME_DIR", (m_Home.Path() / "run").string());
}

// "/silent" is a switch only as a whole argument: an updater installed in a folder named "silent",
// or an argument that holds the text, starts with its window (without a display: 2).
TEST_F(SkyliftProcess, SilentIsAWholeArgumentNeverPartOfAPathOrAnotherArgument)
{
    m_Env.Set("DISPLAY", std::nullopt);
    m_Env.Set("WAYLAND_DISPLAY", std::nullopt);
    m_Env.Set("QT_QPA_PLATFORM", std::nullopt);
    Register({Program("Quiet", true)});
    const fs::path inSilent = m_Home.CopyProgram("Skylift", "opt/silent", "Skylift");
    PreparePrivateFolder(inSilent);
    const struct {
        const char* name;
        fs::path program;
        std::vector<plib::TString> arguments;
        int exitCode;
    } cases[] = {
        {"/silent", m_Launcher, {L"/silent"}, 0},
        {"installed in a folder named silent", inSilent, {}, 2},
        {"/silent inside a path", m_Launcher, {L"/home/u/silent/notes.txt"}, 2},
        {"/silently", m_Launcher, {L"/silently"}, 2},
        {"/SILENT", m_Launcher, {L"/SILENT"}, 2},
        {"/silent after another argument", inSilent, {L"/language=ENU", L"/silent"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Log());
        std::vector<plib::TString> arguments = c.arguments;
        arguments.insert(arguments.begin(), plib::TString(c.program.c_str()));
        plib::CProcess process(arguments);
        ASSERT_TRUE(process.WaitForExit(30000));
        EXPECT_EQ(process.GetExitCode(), c.exitCode) << testsupport::ReadWholeFile(Log());
        EXPECT_TRUE(WaitForNoneBelow(m_Home.Path(), 30000));
    }
}

}  // namespace
