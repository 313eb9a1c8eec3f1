// A run of installations against the fixture server: signed fake installers that log their
// arguments and put a newer stamped program into the folder they are given, programs that run on
// the message channel, failures that must leave nothing behind, and cancellation.
#include "updater/update_install.h"

#include "base/version_info.h"
#include "updater/release_refusals.h"
#include "updater/updater_temp.h"
#include "http_fixture.h"
#include "support/scoped_env.h"
#include "support/stand_in.h"
#include "support/under_ci.h"
#include "update_fixture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace updatertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records what a run reports, as lines "downloading Alpha", "failed Alpha: text", ...
class CRecordingObserver : public IUpdateRunObserver {
public:
    void OnDownloading(const CUpdateInfo& update) override { Add("downloading " + update.Name.ToUtf8()); }
    void OnDownloadProgress(const CUpdateInfo& update, std::uint64_t done, std::uint64_t total) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            progressTimes.push_back(Clock::now());
            lastDone = done;
            lastTotal = total;
        }
        if (onProgress) onProgress(update);
    }
    void OnUpdateFailed(const CUpdateInfo& update, UpdateStep step, const plib::TString& reason, const plib::CEvent&) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            failureTime = Clock::now();
        }
        Add("failed " + update.Name.ToUtf8() + (step == UpdateStep::Download ? " at download: " : " at check: ") + reason.ToUtf8());
    }
    void OnClosing(const CUpdateInfo& update) override { Add("closing " + update.Name.ToUtf8()); }
    void OnInstalling(const CUpdateInfo& update) override
    {
        Add("installing " + update.Name.ToUtf8());
        if (onInstalling) onInstalling(update);
    }
    void OnInstallerEnded(const CUpdateInfo& update, int exitCode) override
    {
        Add("installed " + update.Name.ToUtf8() + " " + std::to_string(exitCode));
    }
    void OnRunEnded(bool cancelled) override
    {
        Add(cancelled ? "ended cancelled" : "ended");
        m_Ended.notify_all();
    }

    bool WaitForEnd(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Ended.wait_for(lock, std::chrono::seconds(seconds),
                                [this] { return !events.empty() && events.back().rfind("ended", 0) == 0; });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return events;
    }

    std::function<void(const CUpdateInfo&)> onProgress;
    std::function<void(const CUpdateInfo&)> onInstalling;
    std::vector<Clock::time_point> progressTimes;
    Clock::time_point failureTime;
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;

private:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        events.push_back(line);
    }
    std::mutex m_Lock;
    std::condition_variable m_Ended;
    std::vector<std::string> events;
};

int Count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class UpdateRun : public CHttpFixtureTest {
protected:
    void SetUp() override
    {
        CHttpFixtureTest::SetUp();
        ASSERT_TRUE(m_Maker.IsReady()) << m_Maker.Error();
        m_Env.Set("TMPDIR", (m_Home.Path() / "tmp").string());
        fs::create_directories(m_Home.Path() / "tmp");
    }

    fs::path Root() const { return m_Home.Path(); }
    fs::path Log() const { return m_Scene.Log(); }
    fs::path InstallProgram(const std::string& name) const { return m_Scene.InstallProgram(name); }
    SFakeInstaller Installer(std::vector<std::string> updates, int sleepSeconds = 0) const
    {
        return m_Scene.Installer(std::move(updates), sleepSeconds);
    }

    // A signed fake installer served as `path` + `file`; returns its record for program `exe`,
    // registered as `name`.
    CUpdateInfo Offer(const std::string& name, const fs::path& exe, const std::string& file, const SFakeInstaller& installer,
                      const std::string& path = "/static/", std::size_t padding = 0)
    {
        const std::string link = m_Scene.PublishInstaller(file, installer, name, path, padding);
        CUpdateInfo info;
        info.Name = plib::TString::FromUtf8(name);
        info.RegisteredName = info.Name;
        info.ExeName = plib::TString(exe.c_str());
        info.InstalledVersion = plib::CVersionInfo::Load(info.ExeName);
        info.AvailableVersion = plib::CVersionInfo(1, 2, 0, 0);
        info.Link = plib::TString::FromUtf8(link);
        return info;
    }

    CUpdateRunSettings Settings() const
    {
        CUpdateRunSettings settings;
        settings.Key = ReadUpdateKey(plib::TString(m_Maker.PublicKeyPath().c_str()));
        return settings;
    }

    // The key of Settings(): whose refusals a check finds.
    plib::TString KeyId() const { return GetUpdateKeyId(Settings().Key); }

    static std::string Version(const fs::path& exe) { return plib::CVersionInfo::Load(plib::TString(exe.c_str())).ToString().ToUtf8(); }

    // The files left in the run's download folder.
    static std::vector<std::string> Downloads(const CUpdateRun& run)
    {
        std::vector<std::string> names;
        if (run.GetDownloadFolder().IsEmpty() || !fs::exists(run.GetDownloadFolder().ToUtf8()))
            return names;
        for (const auto& entry : fs::directory_iterator(run.GetDownloadFolder().ToUtf8()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    testsupport::CScopedEnv m_Env;
    testsupport::CIsolatedHome m_Home;
    CUpdateScene m_Scene{m_Home.Path(), Server()};
    const CUpdateMaker& m_Maker = m_Scene.Maker();
};

TEST_F(UpdateRun, ClosesTheRunningProgramThenRunsTheVerifiedInstallerIntoItsFolder)
{
    const fs::path exe = InstallProgram("Alpha");
    testsupport::CStandIn running(exe, {plib::TString(Log().c_str())});
    ASSERT_TRUE(running.WaitFor("READY"));
    auto observer = std::make_shared<CRecordingObserver>();
    {
        CUpdateRun run({Offer("Alpha", exe, "alpha-setup.run", Installer({"Alpha"}))}, observer, Settings());
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(observer->WaitForEnd(60));
        // Only the installer that ran is kept: its signature file went after the check.
        EXPECT_EQ(Downloads(run), std::vector<std::string>{"alpha-setup.run"});
        struct stat info {};
        ASSERT_EQ(::stat((run.GetDownloadFolder() + L"alpha-setup.run").ToUtf8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(run.GetDownloadFolder().ToUtf8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Alpha", "closing Alpha", "installing Alpha", "installed Alpha 0",
                                                            "ended"}));
    // The program got CLOSE before the installer ran, and the installer got exactly its two arguments.
    EXPECT_EQ(ReadLines(Log()), (std::vector<std::string>{"closed", "installer alpha-setup.run [/silent] [/DIR=" + exe.parent_path().string() + "/]",
                                                         "installer done"}));
    EXPECT_EQ(Version(exe), "1.2.0.0");
    EXPECT_GT(observer->progressTimes.size(), 0u);
    EXPECT_EQ(observer->lastDone, observer->lastTotal);
}

struct SFailureCase {
    const char* name;
    std::function<void(CUpdateInfo&, const fs::path& served)> spoil;
    const char* error;
};

TEST_F(UpdateRun, AnInstallerThatCannotBeFetchedOrVerifiedNeverRunsAndTheNextProgramStillUpdates)
{
    const SFailureCase cases[] = {
        {"tampered installer",
         [](CUpdateInfo&, const fs::path& served) {
             std::string bytes = testsupport::ReadWholeFile(served);
             bytes += "\necho tampered\n";
             Server().PutFile(served.filename().string(), bytes);
         },
         "at check: The installer is larger than its maker signed."},
        {"missing signature", [](CUpdateInfo&, const fs::path& served) { fs::remove(Server().DocRoot() / (served.filename().string() + ".sig")); },
         "at check: The update is not signed."},
        {"signature of another installer",
         [this](CUpdateInfo& info, const fs::path& served) {
             // As long as the served installer: only the digest differs.
             testsupport::WriteWholeFile(Root() / "other.bin", std::string(fs::file_size(served), 'o'));
             ASSERT_EQ(m_Maker.SignRelease(Root() / "other.bin", info.RegisteredName.ToUtf8(), "1.2.0.0"), "");
             Server().PutFile(served.filename().string() + ".sig", testsupport::ReadWholeFile(Root() / "other.bin.sig"));
         },
         "at check: The downloaded installer is not the one its maker signed."},
        {"installer not found",
         [](CUpdateInfo& info, const fs::path& served) {
             info.Link += L".gone";
             Server().PutFile(served.filename().string() + ".gone.sig", testsupport::ReadWholeFile(served.string() + ".sig"));
         },
         "at download: File not found: "},
        {"link names no file", [](CUpdateInfo& info, const fs::path&) { info.Link = plib::TString::FromUtf8(Server().HttpUrl("/static/")); },
         "at download: The update's address names no file"},
    };
    int round = 0;
    for (const SFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Log());
        const std::string suffix = std::to_string(++round);
        const fs::path bad = InstallProgram("Bad" + suffix);
        const fs::path good = InstallProgram("Good" + suffix);
        CUpdateInfo spoiled = Offer("Bad", bad, "bad" + suffix + ".run", Installer({"Bad" + suffix}));
        c.spoil(spoiled, Root() / "served" / ("bad" + suffix + ".run"));
        auto observer = std::make_shared<CRecordingObserver>();
        CUpdateRun run({spoiled, Offer("Good", good, "good" + suffix + ".run", Installer({"Good" + suffix}))}, observer, Settings());
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(observer->WaitForEnd(60));
        const std::vector<std::string> events = observer->Events();
        ASSERT_EQ(events.size(), 6u) << testing::PrintToString(events);
        EXPECT_EQ(events[0], "downloading Bad");
        EXPECT_EQ(events[1].rfind(std::string("failed Bad ") + c.error, 0), 0u) << events[1];
        EXPECT_EQ(events[2], "downloading Good");
        EXPECT_EQ(events[3], "installing Good");
        EXPECT_EQ(events[4], "installed Good 0");
        EXPECT_EQ(events[5], "ended");
        EXPECT_EQ(ReadLines(Log()), (std::vector<std::string>{"installer good" + suffix + ".run [/silent] [/DIR=" + good.parent_path().string() + "/]",
                                                             "installer done"}));
        EXPECT_EQ(Downloads(run), std::vector<std::string>{"good" + suffix + ".run"});
        EXPECT_EQ(Version(bad), "1.0.0.9");
        EXPECT_EQ(Version(good), "1.2.0.0");
    }
}

// Everything below the temporary folder, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(entry.path(), folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// One published release and what a case does to it before the check and the run.
struct SRelease {
    fs::path installer;  // the signed file as published (its ".sig" beside it)
    std::string file;    // its name on the server
    std::string link;
    std::string feedFile;
    CUpdateRunSettings settings;
};

struct SReleaseCase {
    const char* name;
    const char* path;  // where the server serves the installer
    std::function<void(SRelease&)> spoil;
    const char* outcome;  // "runs", "not offered: <check error>" or "failed at <step>: <reason>"
    bool remembered = false;  // the next check marks the same offer as refused for that reason
};

// The whole road of a release from its feed to its installer - the check, then the run of what
// was offered - for good releases and the ways a feed or a download may lie or break. A release
// that is refused runs nothing and leaves nothing in the temporary folder; one that runs leaves
// only its installer there. A release refused for what its signature file states comes back from
// the next check marked with its refusal; a failed download, the updater's own missing key, and
// what may be one bad answer of the network (no or an unreadable signature file, installer bytes
// other than the signed ones) mark nothing.
TEST_F(UpdateRun, EachReleaseRunsOrIsRefusedWithItsOwnReasonAndLeavesNothingBehind)
{
    CUpdateMaker stranger(Root() / "stranger");
    ASSERT_TRUE(stranger.IsReady()) << stranger.Error();
    const auto feed = [](SRelease& release, const std::string& version, const std::string& notes) {
        Server().PutFile(release.feedFile, MakeFeedText("Alpha", {{version, release.link, notes}}));
    };
    const SReleaseCase cases[] = {
        {"good", "/static/", [](SRelease&) {}, "runs"},
        {"relabelled version", "/static/", [&](SRelease& r) { feed(r, "9.9.9.9", "Fixes"); },
         "failed at check: The update is signed for another version than the one offered.", true},
        {"other program's name", "/static/",
         [&](SRelease& r) {
             ASSERT_EQ(m_Maker.SignRelease(r.installer, "Beta", "1.2.0.0"), "");
             Server().PutFile(r.file + ".sig", testsupport::ReadWholeFile(r.installer.string() + ".sig"));
         },
         "failed at check: The update is signed for another program.", true},
        {"installer bytes changed", "/static/",
         [](SRelease& r) {
             // As long as the signed installer, so only its digest tells them apart.
             std::string forged = testsupport::ReadWholeFile(r.installer);
             const std::string command = "\necho forged\n";
             forged.replace(forged.size() - command.size(), command.size(), command);
             Server().PutFile(r.file, forged);
         },
         "failed at check: The downloaded installer is not the one its maker signed."},
        {"body longer than the signed size", "/endless/", [](SRelease&) {},
         "failed at check: The installer is larger than its maker signed."},
        {"announced longer than the signed size", "/static/",
         [](SRelease& r) { Server().PutFile(r.file, testsupport::ReadWholeFile(r.installer) + std::string(1 << 20, '#')); },
         "failed at check: The installer is larger than its maker signed."},
        {"statement signed by another key", "/static/",
         [&](SRelease& r) {
             ASSERT_EQ(stranger.SignRelease(r.installer, "Alpha", "1.2.0.0"), "");
             Server().PutFile(r.file + ".sig", testsupport::ReadWholeFile(r.installer.string() + ".sig"));
         },
         "failed at check: The update is not signed with the maker's key.", true},
        {"no statement", "/static/", [](SRelease& r) { fs::remove(Server().DocRoot() / (r.file + ".sig")); },
         "failed at check: The update is not signed."},
        // A captive portal answers every address with its page; its page is no word of the release.
        {"statement is a portal's page", "/static/",
         [](SRelease& r) { Server().PutFile(r.file + ".sig", "<html><body>Please log in to use the network</body></html>\n"); },
         "failed at check: The update's signature cannot be read."},
        // The signature file lies at the installer's path with ".sig" added; the query follows it.
        {"link with a query", "/static/",
         [&](SRelease& r) {
             r.link += "?mirror=2";
             feed(r, "1.2.0.0", "Fixes");
         },
         "runs"},
        // However steadily the server sends, a download ends at its time limit.
        {"installer sent 2 bytes at a time", "/trickle/",
         [](SRelease& r) {
             r.settings.InstallerTimeLimit = 2000;
             r.settings.InstallerRate = UINT64_MAX;
         },
         "failed at download: The download took longer than the updater allows."},
        {"statement sent 2 bytes at a time", "/trickleall/", [](SRelease& r) { r.settings.SignatureTimeLimit = 2000; },
         "failed at download: The download took longer than the updater allows."},
        {"feed of 2 MiB", "/static/", [&](SRelease& r) { feed(r, "1.2.0.0", std::string(2 << 20, 'n')); },
         "not offered: The update feed is larger than 1 MiB."},
        {"change log of 1 MB", "/static/", [&](SRelease& r) { feed(r, "1.2.0.0", std::string(1000000, 'n')); }, "runs"},
        {"no key file", "/static/", [&](SRelease& r) { r.settings.Key = ReadUpdateKey(plib::TString((Root() / "absent.pem").c_str())); },
         "failed at check: The updater has no key to check updates with."},
        {"download cut short", "/cut/", [](SRelease&) {},
         "failed at download: The download was cut short before the whole file arrived."},
        {"download stalls", "/stall/", [](SRelease& r) { r.settings.StallTimeout = 3; },
         "failed at download: The download stalled: the server sent nothing for too long."},
    };
    int round = 0;
    for (const SReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++round);
        // The user's temporary folder, which the run never uses, and the runtime folder, in whose
        // private temporary folder the run's downloads go.
        const fs::path temp = Root() / ("tmp" + suffix);
        fs::create_directories(temp);
        m_Env.Set("TMPDIR", temp.string());
        m_Env.Set("XDG_RUNTIME_DIR", (Root() / ("run" + suffix)).string());
        const fs::path downloads = Root() / ("run" + suffix) / "corvane" / "skylift" / "temp";
        fs::remove(Log());

        const fs::path exe = InstallProgram("Alpha" + suffix);
        SRelease release;
        release.file = "alpha" + suffix + ".run";
        release.installer = Root() / "served" / release.file;
        // A large installer, so that the cut and the stall come in the middle of its blocks.
        release.link = m_Scene.PublishInstaller(release.file, Installer({"Alpha" + suffix}), "Alpha", c.path, 1 << 20);
        release.feedFile = "alpha" + suffix + ".rss";
        release.settings = Settings();
        feed(release, "1.2.0.0", "Fixes");
        c.spoil(release);

        CSkyliftConfigEntry entry;
        entry.AppName = L"Alpha";
        entry.ExeName = plib::TString(exe.c_str());
        entry.RSSUrl = plib::TString::FromUtf8(Server().HttpUrl("/static/" + release.feedFile));
        CUpdateInfo info;
        info.Name = entry.AppName;
        std::string outcome;
        auto observer = std::make_shared<CRecordingObserver>();
        if (!GetUpdateInfo(entry, info, GetUpdateKeyId(release.settings.Key))) {
            outcome = "not offered: " + info.CheckError.ToUtf8();
        } else {
            EXPECT_LE(info.ChangeLog.Length(), static_cast<int>(kMaxChangeLogLength) + 1);
            CUpdateRun run({info}, observer, release.settings);
            ASSERT_TRUE(run.Start());
            ASSERT_TRUE(observer->WaitForEnd(60));
            const std::vector<std::string> events = observer->Events();
            const auto failed = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("failed ", 0) == 0; });
            outcome = failed != events.end() ? "failed " + failed->substr(std::string("failed Alpha ").size())
                      : Count(events, "installed Alpha 0") == 1 ? "runs"
                                                                : testing::PrintToString(events);
        }
        EXPECT_EQ(outcome, c.outcome);

        // Whatever the server sends, no more than the signed size is written.
        EXPECT_LE(observer->lastDone, fs::file_size(release.installer));
        if (std::string(c.name) == "announced longer than the signed size") {
            EXPECT_EQ(observer->lastDone, 0u) << "a download announced longer than signed was written";
        }

        const bool runs = std::string(c.outcome) == "runs";
        EXPECT_EQ(Version(exe), runs ? "1.2.0.0" : "1.0.0.9");
        EXPECT_EQ(fs::exists(Log()), runs);
        EXPECT_TRUE(fs::is_empty(temp)) << testing::PrintToString(FilesBelow(temp));
        const std::vector<std::string> left = FilesBelow(downloads);
        if (runs) {
            ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
            EXPECT_EQ(fs::path(left[1]).filename().string(), MakeInstallerFileName(plib::TString::FromUtf8(release.link)).ToUtf8());
            EXPECT_EQ(left[0].rfind("corvane-update-", 0), 0u) << left[0];
        } else {
            EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
        }
        if (outcome.rfind("failed ", 0) == 0) {
            CUpdateInfo again;
            again.Name = entry.AppName;
            EXPECT_TRUE(GetUpdateInfo(entry, again, GetUpdateKeyId(release.settings.Key)));
            const std::string reason = outcome.substr(outcome.find(": ") + 2);
            EXPECT_EQ(again.Refusal.ToUtf8(), c.remembered ? reason : "");
        }
        if (std::string(c.name) == "download stalls") {
            // The progress that arrived before the pause reached the observer during the pause,
            // not only with the failure at its end.
            ASSERT_FALSE(observer->progressTimes.empty());
            EXPECT_GE(observer->failureTime - observer->progressTimes.back(), std::chrono::milliseconds(1500));
            EXPECT_EQ(observer->lastDone, fs::file_size(release.installer) / 2);
        }
    }
}

// A refusal holds for the very offer that was refused - the program's registered name, the version
// and the link - until the feed offers something else; it outlives the process (a file in the
// updater's folder). Tried again by hand once its maker has signed it properly, the release passes
// and the refusal is gone.
TEST_F(UpdateRun, ARefusedOfferStaysRefusedUntilTheFeedOffersAnotherOne)
{
    CUpdateMaker stranger(Root() / "stranger");
    ASSERT_TRUE(stranger.IsReady()) << stranger.Error();
    const fs::path exe = InstallProgram("Alpha");
    const std::string link = m_Scene.PublishInstaller("alpha.run", Installer({"Alpha"}), "Alpha");
    const fs::path served = Root() / "served" / "alpha.run";
    ASSERT_EQ(stranger.SignRelease(served, "Alpha", "1.2.0.0"), "");
    Server().PutFile("alpha.run.sig", testsupport::ReadWholeFile(served.string() + ".sig"));
    CSkyliftConfigEntry entry;
    entry.AppName = L"Alpha";
    entry.ExeName = plib::TString(exe.c_str());
    entry.RSSUrl = plib::TString::FromUtf8(Server().HttpUrl("/static/alpha.rss"));
    const auto check = [&](const std::string& version, const std::string& offered) {
        Server().PutFile("alpha.rss", MakeFeedText("Alpha", {{version, offered, "Fixes"}}));
        CUpdateInfo info;
        info.Name = entry.AppName;
        EXPECT_TRUE(GetUpdateInfo(entry, info, KeyId())) << version << " " << offered;
        return info;
    };

    const CUpdateInfo first = check("1.2.0.0", link);
    ASSERT_TRUE(first.Refusal.IsEmpty());
    {
        auto observer = std::make_shared<CRecordingObserver>();
        CUpdateRun run({first}, observer, Settings());
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(observer->WaitForEnd(60));
        ASSERT_EQ(observer->Events(), (std::vector<std::string>{"downloading Alpha",
                                                                "failed Alpha at check: The update is not signed with the maker's key.",
                                                                "ended"}));
    }
    EXPECT_TRUE(fs::exists(m_Home.Path() / "home/.local/share/CorvaneUpdater/RefusedReleases.xml"));

    const std::string refused = "The update is not signed with the maker's key.";
    const struct {
        const char* name;
        std::string version;
        std::string link;
        std::string refusal;
    } offers[] = {
        {"the same offer again", "1.2.0.0", link, refused},
        {"the same version from another link", "1.2.0.0", link + "?mirror=2", ""},
        {"another version from the same link", "1.2.0.1", link, ""},
        {"the refused offer once more", "1.2.0.0", link, refused},
    };
    for (const auto& offer : offers) {
        SCOPED_TRACE(offer.name);
        EXPECT_EQ(check(offer.version, offer.link).Refusal.ToUtf8(), offer.refusal);
    }
    // The refusal is this key's: the updater of another installation, whose key is the one the
    // release was signed with (or yet another one), checks the offer for itself.
    const CUpdateMaker third(Root() / "third");
    ASSERT_TRUE(third.IsReady()) << third.Error();
    for (const fs::path key : {stranger.PublicKeyPath(), third.PublicKeyPath()}) {
        SCOPED_TRACE(key.string());
        Server().PutFile("alpha.rss", MakeFeedText("Alpha", {{"1.2.0.0", link, "Fixes"}}));
        CUpdateInfo info;
        info.Name = entry.AppName;
        ASSERT_TRUE(GetUpdateInfo(entry, info, GetUpdateKeyId(ReadUpdateKey(plib::TString(key.c_str())))));
        EXPECT_EQ(info.Refusal.ToUtf8(), "");
    }
    // The signer's installation updates: its run passes and forgets nothing of this key's refusal.
    {
        const fs::path other = Root() / "other-install" / "Alpha";
        fs::create_directories(other.parent_path());
        fs::copy_file(exe, other);
        CUpdateInfo info = check("1.2.0.0", link);
        info.ExeName = plib::TString(other.c_str());
        CUpdateRunSettings settings = Settings();
        settings.Key = ReadUpdateKey(plib::TString(stranger.PublicKeyPath().c_str()));
        auto observer = std::make_shared<CRecordingObserver>();
        CUpdateRun run({info}, observer, settings);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(observer->WaitForEnd(60));
        EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Alpha", "installing Alpha", "installed Alpha 0", "ended"}));
        EXPECT_EQ(Version(other), "1.2.0.0");
        EXPECT_EQ(check("1.2.0.0", link).Refusal.ToUtf8(), refused);
    }

    // The maker signs the release; the user ticks the refused row and updates.
    ASSERT_EQ(m_Maker.SignRelease(served, "Alpha", "1.2.0.0"), "");
    Server().PutFile("alpha.run.sig", testsupport::ReadWholeFile(served.string() + ".sig"));
    const CUpdateInfo retry = check("1.2.0.0", link);
    ASSERT_EQ(retry.Refusal.ToUtf8(), refused);
    auto observer = std::make_shared<CRecordingObserver>();
    CUpdateRun run({retry}, observer, Settings());
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(observer->WaitForEnd(60));
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Alpha", "installing Alpha", "installed Alpha 0", "ended"}));
    EXPECT_EQ(FindReleaseRefusal(retry, KeyId()).ToUtf8(), "");
}

TEST_F(UpdateRun, AProgramThatAnEarlierInstallerUpdatedIsPassedOver)
{
    const fs::path first = InstallProgram("First");
    const fs::path second = InstallProgram("Second");
    // Both programs live in one folder for this case: the first installer updates both.
    const fs::path together = first.parent_path() / "Second";
    fs::copy_file(second, together);
    auto observer = std::make_shared<CRecordingObserver>();
    CUpdateRun run({Offer("First", first, "suite.run", Installer({"First", "Second"})),
                    Offer("Second", together, "second.run", Installer({"Second"}))},
                   observer, Settings());
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(observer->WaitForEnd(60));
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading First", "installing First", "installed First 0", "ended"}));
    EXPECT_EQ(Version(together), "1.2.0.0");
    for (const std::string& request : Server().Requests())
        EXPECT_EQ(request.find("second.run"), std::string::npos) << request;
}

TEST_F(UpdateRun, CancelDuringADownloadDeletesItAndRunsNothing)
{
    const fs::path exe = InstallProgram("Slow");
    const fs::path other = InstallProgram("Later");
    // About 2 MB sent in pieces 50 ms apart: several seconds, long enough to cancel in the middle.
    const CUpdateInfo slow = Offer("Slow", exe, "slow.run", Installer({"Slow"}), "/slow/", 2 << 20);
    const std::size_t size = fs::file_size(Root() / "served" / "slow.run");
    auto observer = std::make_shared<CRecordingObserver>();
    CUpdateRun run({slow, Offer("Later", other, "later.run", Installer({"Later"}))}, observer, Settings());
    int reports = 0;
    observer->onProgress = [&](const CUpdateInfo&) {
        if (++reports == 3) run.RequestCancel();
    };
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(observer->WaitForEnd(60));
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Slow", "ended cancelled"}));
    EXPECT_LT(observer->lastDone, size);
    EXPECT_TRUE(Downloads(run).empty());
    EXPECT_FALSE(fs::exists(run.GetDownloadFolder().ToUtf8())) << "the empty download folder was left";
    EXPECT_FALSE(fs::exists(Log()));
    EXPECT_EQ(Version(exe), "1.0.0.9");
    EXPECT_EQ(Version(other), "1.0.0.9");
    // Progress reaches the observer at most once per interval.
    for (std::size_t i = 1; i < observer->progressTimes.size(); ++i)
        EXPECT_GE(observer->progressTimes[i] - observer->progressTimes[i - 1], std::chrono::milliseconds(95)) << i;
}

TEST_F(UpdateRun, CancelDuringAnInstallerLetsItFinishAndStartsNoFurtherOne)
{
    const fs::path exe = InstallProgram("Long");
    const fs::path other = InstallProgram("Next");
    auto observer = std::make_shared<CRecordingObserver>();
    CUpdateRun run({Offer("Long", exe, "long.run", Installer({"Long"}, 2)), Offer("Next", other, "next.run", Installer({"Next"}))},
                   observer, Settings());
    Clock::time_point cancelled;
    observer->onInstalling = [&](const CUpdateInfo&) {
        cancelled = Clock::now();
        run.RequestCancel();
    };
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(observer->WaitForEnd(60));
    EXPECT_GE(Clock::now() - cancelled, std::chrono::milliseconds(1900));
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Long", "installing Long", "installed Long 0", "ended cancelled"}));
    EXPECT_EQ(ReadLines(Log()).back(), "installer done");
    EXPECT_EQ(Version(exe), "1.2.0.0");
    EXPECT_EQ(Version(other), "1.0.0.9");
}

// Where the download folder lies on a file system mounted noexec, the installer could never run:
// the update fails with the reason before the running program is asked to close, and the next
// program's update fails the same way. The file system is a tmpfs mount (the tests run as root).
TEST_F(UpdateRun, AnInstallerThatCannotRunWhereItWasDownloadedLeavesTheProgramRunning)
{
    const fs::path run = Root() / "noexec-run";
    fs::create_directories(run);
    if (::mount("tmpfs", run.c_str(), "tmpfs", MS_NOEXEC, "size=64m,mode=0700") != 0)
        SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(run.c_str(), MNT_DETACH); });
    m_Env.Set("XDG_RUNTIME_DIR", run.string());

    const fs::path exe = InstallProgram("Running");
    testsupport::CStandIn running(exe, {plib::TString(Log().c_str())});
    ASSERT_TRUE(running.WaitFor("READY"));
    auto observer = std::make_shared<CRecordingObserver>();
    CUpdateRun update({Offer("Running", exe, "running.run", Installer({"Running"}))}, observer, Settings());
    ASSERT_TRUE(update.Start());
    ASSERT_TRUE(observer->WaitForEnd(60));
    const std::vector<std::string> events = observer->Events();
    ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
    EXPECT_EQ(events[0], "downloading Running");
    EXPECT_EQ(events[1].rfind("failed Running at check: The installer cannot run from " + (run / "corvane" / "skylift" / "temp").string(), 0), 0u)
        << events[1];
    EXPECT_NE(events[1].find("Permission denied"), std::string::npos) << events[1];
    EXPECT_EQ(events[2], "ended");
    EXPECT_EQ(ReadLines(Log()), std::vector<std::string>{}) << "the program was asked to close";
    EXPECT_EQ(Version(exe), "1.0.0.9");
    EXPECT_TRUE(Downloads(update).empty());
}

// The program answers every CLOSE and stays. The run asks it again and again for the close wait and
// then installs anyway; a cancel while it asks ends the run at once. A run that waited for the
// program to end would never end.
TEST_F(UpdateRun, AProgramThatDoesNotCloseHoldsTheRunNoLongerThanTheCloseWaitOrAStop)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while waiting" : "waited out");
        fs::remove(Log());
        const fs::path exe = InstallProgram(cancel ? "StubbornB" : "StubbornA");
        testsupport::CStandIn running(exe, {plib::TString(Log().c_str()), L"stay"});
        ASSERT_TRUE(running.WaitFor("READY"));
        auto observer = std::make_shared<CRecordingObserver>();
        CUpdateRunSettings settings = Settings();
        settings.CloseWait = cancel ? 60000 : 1500;
        CUpdateRun run({Offer("Stubborn", exe, cancel ? "stubborn-b.run" : "stubborn-a.run", Installer({}))}, observer, settings);
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(run.Start());
        Clock::time_point cancelled;
        if (cancel) {
            // The run waits for the program once it has asked it to close.
            while (ReadLines(Log()).empty() && Clock::now() - start < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_FALSE(ReadLines(Log()).empty()) << "the program was not asked to close within 60 s";
            cancelled = Clock::now();
            run.RequestCancel();
        }
        ASSERT_TRUE(observer->WaitForEnd(120));
        const auto took = Clock::now() - start;
        const std::vector<std::string> lines = ReadLines(Log());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "closed");
        if (cancel) {
            EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(30)) << "the cancel did not end the 60 s close wait";
            EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Stubborn", "closing Stubborn", "ended cancelled"}));
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "installer done"), 0);
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(1400));
            EXPECT_LT(took, std::chrono::seconds(60)) << "the run waited far beyond its close wait of 1.5 s";
            EXPECT_EQ(observer->Events(), (std::vector<std::string>{"downloading Stubborn", "closing Stubborn", "installing Stubborn",
                                                                    "installed Stubborn 0", "ended"}));
            EXPECT_EQ(lines.back(), "installer done");
        }
    }
}

// What an updater killed with -9 left (its download folder with what was in it, a feed file) is
// removed by the next updater; an entry a running updater holds and a link (with what it points
// to) stay. Only the updater's private temporary folder is looked at: whatever the user keeps in
// the temporary folder stays, also under the names the updater gives its own entries (a folder
// "corvane-update-photos" with its files, a hand-downloaded "corvane-update-1.2.0.0.run"), and
// so does what a run made there when it had no private folder.
TEST(UpdaterLeftovers, TheNextUpdaterRemovesWhatAKilledOneLeftAndNothingElse)
{
    testsupport::CTempDir dir("corvane-leftovers");
    testsupport::CScopedEnv env;
    const fs::path temp = dir.Path() / "tmp";
    fs::create_directories(temp);
    env.Set("TMPDIR", temp.string());
    env.Set("XDG_RUNTIME_DIR", (dir.Path() / "run").string());
    const fs::path own = dir.Path() / "run" / "corvane" / "skylift" / "temp";

    // The user's own, in the temporary folder.
    fs::create_directories(temp / "corvane-update-photos");
    testsupport::WriteWholeFile(temp / "corvane-update-photos" / "a.jpg", "photo a");
    testsupport::WriteWholeFile(temp / "corvane-update-photos" / "b.jpg", "photo b");
    testsupport::WriteWholeFile(temp / "corvane-update-1.2.0.0.run", "#!/bin/sh\n");
    testsupport::WriteWholeFile(temp / "corvane-update-Kx9q2Z", "named as the updater names its files");
    testsupport::WriteWholeFile(temp / "~AbC123.tmp", "another program's");

    // A killed updater: its entries, made as a run makes them, and let go as its end (-9 too) lets
    // go of every lock it held.
    {
        CUpdaterTempHold folderHold;
        CUpdaterTempHold feedHold;
        const plib::TString folder = MakeUpdaterTempFolder(folderHold);
        ASSERT_FALSE(folder.IsEmpty());
        ASSERT_EQ(fs::path(folder.ToUtf8()).parent_path().parent_path(), own);
        ASSERT_FALSE(MakeUpdaterTempFile(L"feed", feedHold).IsEmpty());
        testsupport::WriteWholeFile((folder + L"alpha.run").ToUtf8(), "#!/bin/sh\n");
    }
    std::vector<std::string> killed;
    for (const auto& entry : fs::directory_iterator(own))
        killed.push_back(entry.path().filename().string());
    ASSERT_EQ(killed.size(), 2u) << testing::PrintToString(killed);

    // What must stay in the private folder.
    CUpdaterTempHold running;
    const plib::TString held = MakeUpdaterTempFolder(running);
    ASSERT_FALSE(held.IsEmpty());
    testsupport::WriteWholeFile((held + L"beta.run").ToUtf8(), "#!/bin/sh\n");
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside);
    testsupport::WriteWholeFile(outside / "keep.txt", "mine");
    fs::create_directory_symlink(outside, own / "corvane-update-link");

    const auto namesIn = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.push_back(entry.path().lexically_relative(folder).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> users = namesIn(temp);
    EXPECT_EQ(RemoveUpdaterLeftovers(), 2);
    const std::string heldName = fs::path(held.ToUtf8()).parent_path().filename().string();
    std::vector<std::string> expected = {heldName, heldName + "/beta.run", "corvane-update-link"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(own), expected);
    EXPECT_EQ(namesIn(temp), users);
    EXPECT_EQ(testsupport::ReadWholeFile(temp / "corvane-update-photos" / "a.jpg"), "photo a");
    EXPECT_EQ(testsupport::ReadWholeFile(outside / "keep.txt"), "mine");

    // Once the running updater lets go of its folder, that is a leftover too.
    running.Release();
    EXPECT_EQ(RemoveUpdaterLeftovers(), 1);
    EXPECT_FALSE(fs::exists(held.ToUtf8()));
    EXPECT_EQ(namesIn(temp), users);

    // Without a private folder (a link in its place, refused), a run's entries go to the temporary
    // folder; the run deletes them itself, a later one never does.
    fs::remove_all(dir.Path() / "run" / "corvane" / "skylift");
    fs::create_directory_symlink(outside, dir.Path() / "run" / "corvane" / "skylift");
    {
        CUpdaterTempHold folderHold;
        const plib::TString folder = MakeUpdaterTempFolder(folderHold);
        ASSERT_FALSE(folder.IsEmpty());
        EXPECT_EQ(fs::path(folder.ToUtf8()).parent_path().parent_path(), temp);
    }
    const std::vector<std::string> withRun = namesIn(temp);
    EXPECT_EQ(withRun.size(), users.size() + 1);
    EXPECT_EQ(RemoveUpdaterLeftovers(), 0);
    EXPECT_EQ(namesIn(temp), withRun);
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"keep.txt"});
}

TEST(InstallerFileName, ComesFromTheLinksLastPartWithUnsafeCharactersReplaced)
{
    const struct {
        const char* link;
        const char* name;
    } cases[] = {
        {"https://dl.example/files/setup-1.2.run", "setup-1.2.run"},
        {"https://dl.example/files/setup 1.2 (x).run", "setup_1.2__x_.run"},
        {"https://dl.example/get?file=setup.run", "get_file_setup.run"},
        {"https://dl.example/files/.hidden", "_hidden"},
        {"https://dl.example/files/..", "_."},
        {"https://dl.example/a\\b\\c.run", "c.run"},
        {"https://dl.example/files/", ""},
        {"urn:setup", "setup"},
        {"https://dl.example/%2e%2e%2fx", "_2e_2e_2fx"},
        {"https://dl.example/\xc3\xa9t\xc3\xa9.run", "_t_.run"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeInstallerFileName(plib::TString::FromUtf8(c.link)).ToUtf8(), c.name) << c.link;
}

}  // namespace
