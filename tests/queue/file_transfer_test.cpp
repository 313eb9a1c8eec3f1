// corvane-test: sanitize
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "queue/file_transfer.h"
#include "job_test_support.h"
#include "connlogs/log_window_link.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CScriptedClient;
using jobtest::CWindowRecorder;
using Status = CFileTransfer::CTransferStatus;

struct SScript {
    std::deque<int> connectCodes{0}, typeCodes{0}, transferCodes{4}, deleteCodes{0}, listCodes{0};
    int budget = 5;
};

// One job over a scripted inner client in the real wrapper, with a recording window.
class JobFixture : public ::testing::Test
{
protected:
    std::shared_ptr<CScriptedClient> MakeInner(const SScript& script)
    {
        auto inner = std::make_shared<CScriptedClient>();
        inner->connectCodes = script.connectCodes;
        inner->typeCodes = script.typeCodes;
        inner->transferCodes = script.transferCodes;
        inner->deleteCodes = script.deleteCodes;
        inner->listCodes = script.listCodes;
        return inner;
    }

    TransferClientFactory FactoryFor(std::shared_ptr<CScriptedClient> inner, int budget)
    {
        return [this, inner, budget](const CRegisteredFtpServer& server) {
            ++clientsMade;
            auto client = Ftp::CClientEx::CreateClientEx(server, inner);
            client->SetReconnectBudget(budget);
            client->SetReconnectPause(10);
            return client;
        };
    }

    std::shared_ptr<CFileTransfer> MakeJob(bool upload, const std::string& source, const std::string& target, bool move)
    {
        CRegisteredFtpServer server;
        server.Name = L"scripted";
        server.Address = L"127.0.0.1:2121";
        server.Type = Ftp::PlainFtpText();
        auto job = jobtest::MakeFileJob(server, upload, source, target, move, window);
        job->SetCompletionCallback([this](const WIN32_FIND_DATAW& e) {
            ++completions;
            lastCompleted = e;
        });
        return job;
    }

    testsupport::CTempDir dir{"corvane-jobs"};
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
    std::atomic<int> completions{0};
    std::atomic<int> clientsMade{0};
    WIN32_FIND_DATAW lastCompleted;
};

using jobtest::ReadBackRecord;

bool Holds(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(JobFixture, MovesRepeatCutStepsWithinTheBudgetAndDeleteTheSourceOnlyOnAProvenCopy)
{
    struct Case {
        const char* name;
        SScript script;
        int code, transfers;
        bool sourceGone;
        const char* history;  // a part of a status-history line, or null
        bool proves = true;   // whether the client proves a complete copy
    };
    auto script = [](std::deque<int> connect, std::deque<int> type, std::deque<int> transfer, std::deque<int> del) {
        SScript s;
        s.connectCodes = std::move(connect);
        s.typeCodes = std::move(type);
        s.transferCodes = std::move(transfer);
        s.deleteCodes = std::move(del);
        return s;
    };
    const Case cases[] = {
        {"lost once, the repeat succeeds", script({0}, {0}, {7, 4}, {0}), 4, 2, true, nullptr},
        {"lost once, the repeat fails", script({0}, {0}, {7, 3}, {0}), 3, 2, false, "access denied"},
        {"every transfer lost, every reconnection fine", script({0}, {0}, {7}, {0}), 7, 5, false, nullptr},
        {"reconnection refused", script({0, 3}, {0}, {7}, {0}), 3, 1, false, nullptr},
        {"lost while the transfer type is set", script({0}, {7, 0}, {4}, {0}), 4, 1, true, nullptr},
        {"complete, the copy not proven", script({0}, {0}, {4}, {0}), 4, 1, false, "the copy was not confirmed complete",
         false},
    };
    for (bool upload : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (upload ? " (upload)" : " (download)"));
            auto inner = MakeInner(c.script);
            inner->proves = c.proves;
            CFactoryScope factory(FactoryFor(inner, c.script.budget));
            const std::string local = (dir.Path() / (std::string(upload ? "up-" : "down-") + c.name)).string();
            const std::string remote = std::string("/remote/") + (upload ? "up-" : "down-") + c.name;
            if (upload) dir.WriteFile(std::filesystem::path(local).filename(), "source");
            completions = 0;
            auto job = upload ? MakeJob(true, local, remote, true) : MakeJob(false, remote, local, true);
            job->Start();
            ASSERT_TRUE(jobtest::WaitForEnd(job));
            EXPECT_EQ(job->GetStatus().result.code, c.code);
            EXPECT_EQ(inner->transfers.load(), c.transfers);
            EXPECT_EQ(inner->maxDepth.load(), 1) << "a transfer ran inside another";
            const bool done = c.code == 4;
            EXPECT_EQ(completions.load(), done ? 1 : 0);
            EXPECT_EQ(job->IsComplete(), done);
            EXPECT_FALSE(job->IsRunning()) << "a job gives its client and its slot back however it ends";
            const auto deleted = inner->Deleted();
            if (upload) {
                EXPECT_EQ(!std::filesystem::exists(local), c.sourceGone);
                EXPECT_TRUE(deleted.empty()) << "an upload's delete went to the server";
            } else {
                EXPECT_EQ(deleted.size(), c.sourceGone ? 1u : 0u);
                if (!deleted.empty()) {
                    EXPECT_EQ(deleted[0], remote);
                }
            }
            if (c.history) {
                EXPECT_TRUE(window->HasMessage(c.history));
            }
            job->Pause(false, false);
            EXPECT_FALSE(job->IsRunning());
        }
    }
}

TEST_F(JobFixture, AMovedDownloadWhoseDeleteMeetsAReconnectionKeepsTheSourceAndSaysSo)
{
    SScript s;
    s.deleteCodes = {7, 0};
    auto inner = MakeInner(s);
    CFactoryScope factory(FactoryFor(inner, 5));
    auto job = MakeJob(false, "/remote/file", (dir.Path() / "file").string(), true);
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job));
    EXPECT_EQ(job->GetStatus().result.code, 4);
    EXPECT_EQ(inner->transfers.load(), 1);
    EXPECT_EQ(inner->Deleted().size(), 1u) << "the delete is not repeated";
    EXPECT_TRUE(window->HasMessage("the source may be kept"));
    EXPECT_EQ(completions.load(), 1);
}

// Right before a move deletes its source it looks at it again (the server's file through the client,
// the local file of an upload): the source goes only while its size and time are what they were
// before the copy. The source changes once the copy has ended, as the window hears of its end;
// each row completes as a copy, and its source's fate and the status history's reason are asserted.
TEST_F(JobFixture, AMoveKeepsASourceThatChangedOnceItWasCopiedOrCouldNotBeLookedAtAgain)
{
    namespace fs = std::filesystem;
    // An upload's local file, changed when the copy has ended.
    enum class ELocal { kAsItWas, kGrown, kShrunk, kReplacedSameSize, kRemoved };
    struct Case {
        const char* name;
        bool upload;
        std::deque<std::uint64_t> sizes;  // a download's remote file at each look (before, again)
        std::deque<int> codes;            // and the looks' codes
        ELocal local;
        bool sourceGone;
        const char* history;  // the reason the source stays, or null
    };
    const char* const changed = "the source is kept, it changed while it was copied";
    const char* const unseen = "the source is kept, it could not be looked at again";
    const Case cases[] = {
        {"as it was", false, {1000}, {0}, ELocal::kAsItWas, true, nullptr},
        {"grown", false, {1000, 1500}, {0}, ELocal::kAsItWas, false, changed},
        {"shrunk", false, {1000, 400}, {0}, ELocal::kAsItWas, false, changed},
        {"gone", false, {1000}, {0, 2}, ELocal::kAsItWas, false, changed},
        {"not looked at before the copy", false, {1000}, {3, 0}, ELocal::kAsItWas, false, unseen},
        {"the look again refused", false, {1000}, {0, 3}, ELocal::kAsItWas, false, unseen},
        {"the connection lost at the look again", false, {1000}, {0, 7, 0}, ELocal::kAsItWas, false, unseen},
        {"as it was", true, {}, {0}, ELocal::kAsItWas, true, nullptr},
        {"grown", true, {}, {0}, ELocal::kGrown, false, changed},
        {"shrunk", true, {}, {0}, ELocal::kShrunk, false, changed},
        {"replaced by rename, the same size", true, {}, {0}, ELocal::kReplacedSameSize, false, changed},
        {"removed", true, {}, {0}, ELocal::kRemoved, false, changed},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.upload ? "upload, " : "download, ") + c.name);
        auto inner = MakeInner(SScript());
        inner->stateSizes = c.sizes;
        inner->stateCodes = c.codes;
        CFactoryScope factory(FactoryFor(inner, 5));
        const std::string name = "changed-" + std::to_string(index++);
        const fs::path local = dir.Path() / name;
        const std::string remote = "/remote/" + name;
        const std::string original = "the source's bytes";
        const std::string replacement = "the new file's byte";
        if (c.upload) dir.WriteFile(name, original);
        auto recorder = std::make_shared<CWindowRecorder>();
        bool changedOnce = false;
        recorder->onMessage = [&](const std::string& line) {
            if (changedOnce || line.rfind("Transfer of ", 0) != 0) return;
            changedOnce = true;
            switch (c.local) {
            case ELocal::kAsItWas: break;
            case ELocal::kGrown: dir.WriteFile(name, original + " and more"); break;
            case ELocal::kShrunk: fs::resize_file(local, 3); break;
            case ELocal::kReplacedSameSize: {
                const fs::path other = dir.Path() / (name + ".new");
                dir.WriteFile(other.filename(), std::string(original.size(), 'n'));
                fs::last_write_time(other, fs::last_write_time(local) + 2s);
                fs::rename(other, local);
                break;
            }
            case ELocal::kRemoved: fs::remove(local); break;
            }
        };
        window = recorder;
        auto job = c.upload ? MakeJob(true, local.string(), remote, true) : MakeJob(false, remote, local.string(), true);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_TRUE(job->IsComplete());
        EXPECT_TRUE(changedOnce) << "the window never heard of the copy's end";
        if (c.upload) {
            EXPECT_EQ(!fs::exists(local), c.sourceGone || c.local == ELocal::kRemoved);
            if (c.local == ELocal::kReplacedSameSize) {
                EXPECT_EQ(dir.ReadFile(name), std::string(original.size(), 'n')) << "the new file was touched";
            }
        } else {
            EXPECT_EQ(inner->Deleted().size(), c.sourceGone ? 1u : 0u);
            EXPECT_EQ(inner->looks.load(), 2) << "looked at before the copy and again";
        }
        if (c.history) {
            EXPECT_TRUE(recorder->HasMessage(c.history)) << "no line says why the source stays";
        } else {
            EXPECT_FALSE(recorder->HasMessage("the source is kept"));
        }
        // A move that kept its source for want of proof is a copy that is not proven, and says so.
        const std::string face = c.sourceGone ? "Complete" : c.upload ? "Sent, not proven" : "Received, not proven";
        EXPECT_EQ(job->GetStatus().GetText(false).ToUtf8(), face);
    }
}

// A moved folder's file goes only through the folders that were scanned: a folder between the chosen
// one and the file, swapped for a link while the file was copied, leads out of the chosen folder,
// and the file of that name there is never deleted, even where it is the very file copied (a second
// name of it, which a look at the source's identity would pass). The row without the swap shows that
// the source would go.
TEST_F(JobFixture, AMovedUploadNeverDeletesThroughAFolderSwappedForALinkWhileItWasCopied)
{
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        bool swap;
    } cases[] = {
        {"the folders as they were scanned", false},
        {"a folder between swapped for a link to a folder outside", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = dir.Path() / ("chosen-" + std::to_string(index));
        const fs::path outside = dir.Path() / ("outside-" + std::to_string(index++));
        fs::create_directories(top / "sub");
        fs::create_directories(outside);
        const std::string bytes(1000, 'm');
        testsupport::WriteWholeFile(top / "sub" / "f.txt", bytes);
        // The very file copied, under a second name outside: only the link on the way keeps it.
        fs::create_hard_link(top / "sub" / "f.txt", outside / "f.txt");

        auto inner = MakeInner(SScript());
        inner->duringTransfer = [&] {
            if (!c.swap) return;
            fs::remove_all(top / "sub");
            fs::create_directory_symlink(outside, top / "sub");
        };
        CFactoryScope factory(FactoryFor(inner, 5));
        auto folder = MakeJob(true, top.string(), "/remote/chosen", true);
        WIN32_FIND_DATAW folderEntry = folder->GetSourceEntry();
        folderEntry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        folder->SetSourceEntry(folderEntry);
        auto job = MakeJob(true, (top / "sub" / "f.txt").string(), "/remote/chosen/sub/f.txt", true);
        job->SetParent(folder);
        folder->AddChild(job);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(job->GetStatus());
        if (c.swap) {
            EXPECT_EQ(testsupport::ReadWholeFile(outside / "f.txt"), bytes) << "the file outside the chosen folder";
            EXPECT_TRUE(window->HasMessage("could not delete the source")) << "no line says the source stays";
        } else {
            EXPECT_FALSE(fs::exists(top / "sub" / "f.txt")) << "the moved source goes";
            EXPECT_EQ(testsupport::ReadWholeFile(outside / "f.txt"), bytes);
        }
    }
}

TEST_F(JobFixture, AJobPausedBeforeItsRunEndsCancelledNeverComplete)
{
    auto inner = MakeInner(SScript());
    CFactoryScope factory(FactoryFor(inner, 5));
    auto job = MakeJob(false, "/remote/file", (dir.Path() / "file").string(), true);
    // The pause lands while the connect report is on its way to the job.
    inner->beforeConnectReport = [&] { job->Pause(false, false); };
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job));
    auto status = job->GetStatus();
    EXPECT_EQ(status.result.code, Ftp::kCancelled);
    EXPECT_EQ(status.state, Status::kPaused);
    EXPECT_FALSE(job->IsComplete());
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(inner->transfers.load(), 0);
    EXPECT_TRUE(inner->Deleted().empty());
}

// The scheduler starts a job on its thread while the window pauses or removes the same job. The
// factory call sits between the start's claim and the attach of the client it makes; the window's
// command runs there, on a thread of its own as on the GUI thread.
TEST_F(JobFixture, AStartThatMeetsAPauseOrARemovalWhileMakingItsClientGivesItBack)
{
    enum class EMeanwhile { kPause, kRemove, kPauseResumeAndStartAgain };
    struct Case {
        const char* name;
        EMeanwhile meanwhile;
    };
    const Case cases[] = {
        {"paused", EMeanwhile::kPause},
        // The window pauses every job it takes out of its list, then drops it.
        {"removed", EMeanwhile::kRemove},
        {"paused, resumed and started by another pass", EMeanwhile::kPauseResumeAndStartAgain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every client the factory makes has an inner client of its own, as real ones do.
        std::vector<std::shared_ptr<CScriptedClient>> inners;
        auto connects = [&] {
            int sum = 0;
            for (const auto& inner : inners) sum += inner->connects.load();
            return sum;
        };
        auto transfers = [&] {
            int sum = 0;
            for (const auto& inner : inners) sum += inner->transfers.load();
            return sum;
        };
        const std::string file = std::string("race-") + std::to_string(static_cast<int>(c.meanwhile));
        std::shared_ptr<CFileTransfer> job = MakeJob(false, "/remote/race", (dir.Path() / file).string(), false);
        const std::weak_ptr<CFileTransfer> weak = job;
        std::atomic<int> calls{0};
        CFactoryScope factory([&](const CRegisteredFtpServer& server) {
            if (++calls == 1) {
                std::thread gui([&] {
                    const std::shared_ptr<CFileTransfer> held = weak.lock();
                    switch (c.meanwhile) {
                    case EMeanwhile::kPause: held->Pause(false, false); break;
                    case EMeanwhile::kRemove: held->Pause(false, true); break;
                    case EMeanwhile::kPauseResumeAndStartAgain:
                        held->Pause(false, false);
                        held->Pause(true, false);
                        held->Start();
                        break;
                    }
                });
                gui.join();
            }
            inners.push_back(MakeInner(SScript()));
            return FactoryFor(inners.back(), 5)(server);
        });
        const int runningBefore = CTransferLimiter::Instance().GetRunningCount();
        job->Start();

        if (c.meanwhile == EMeanwhile::kPauseResumeAndStartAgain) {
            // The later start runs the job; the first one dropped its client.
            ASSERT_TRUE(jobtest::WaitForEnd(job));
            EXPECT_EQ(job->GetStatus().result.code, 4);
            EXPECT_TRUE(job->IsComplete());
            EXPECT_EQ(calls.load(), 2);
            EXPECT_EQ(connects(), 1);
            EXPECT_EQ(transfers(), 1);
            EXPECT_EQ(dir.ReadFile(file), "data");
            EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), runningBefore);
            continue;
        }
        // Start returned: the job is as the window left it, with no client and no slot.
        EXPECT_EQ(job->GetStatus().state, Status::kPaused);
        EXPECT_FALSE(job->IsRunning());
        EXPECT_FALSE(job->CanStart());
        EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), runningBefore);
        EXPECT_EQ(connects(), 0);
        if (c.meanwhile == EMeanwhile::kRemove) {
            job.reset();
            EXPECT_TRUE(weak.expired()) << "something still holds the removed job";
            continue;
        }
        // Resumed, the job starts once and finishes.
        job->Pause(true, false);
        EXPECT_TRUE(job->CanStart());
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, 4);
        EXPECT_EQ(connects(), 1);
        EXPECT_EQ(transfers(), 1);
        EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), runningBefore);
    }
}

// A window that runs a hook on each report of a job, on the reporting thread.
class CHookedWindow : public CWindowRecorder
{
public:
    void UpdateTransfer(const std::shared_ptr<CFileTransfer>& job, bool added, bool raised) override
    {
        CWindowRecorder::UpdateTransfer(job, added, raised);
        if (onUpdate) onUpdate(job);
    }
    void AddStatusMessage(const plib::TString& text) override
    {
        CWindowRecorder::AddStatusMessage(text);
        if (onMessage) onMessage(text.ToUtf8());
    }
    std::function<void(const std::shared_ptr<CFileTransfer>&)> onUpdate;
    std::function<void(const std::string&)> onMessage;
};

// A stand-in in the process's queue on a server of its own: it can start while armed, and its start
// (in a scheduling pass, on the pass's thread) runs `onStart`.
class CPassHook : public IScheduledTransfer
{
public:
    plib::TString GetServerKey() const override { return L"pass hook"; }
    bool CanStart() const override { return armed.load(); }
    void Start() override
    {
        if (armed.exchange(false) && onStart) onStart();
    }
    std::atomic<bool> armed{false};
    std::function<void()> onStart;
};

// Jobs one after another, each failing on its first client and resumed (Resume, then the start that
// the scheduler gives it) at a moment of its failed run's end. The failed run's worker runs at the
// lowest priority, so on a busy machine it may still be ending while the new run's client connects
// and even while the new run ends: the new run must go on and its outcome must stand.
TEST_F(JobFixture, AJobResumedWhileItsFailedRunEndsRunsAgainAndItsNewOutcomeStands)
{
    enum class EWhen { kFailureReachesTheWindow, kRunGivesItsSlotBack, kRunEnded };
    const struct {
        const char* name;
        EWhen when;
    } cases[] = {
        {"as its failure reaches the window", EWhen::kFailureReachesTheWindow},
        {"in the scheduling pass that follows its failure", EWhen::kRunGivesItsSlotBack},
        {"after its failed run has ended", EWhen::kRunEnded},
    };
    jobtest::CTransferOptionsScope limits(5, 5);
    const int runningBefore = CTransferLimiter::Instance().GetRunningCount();
    auto hook = std::make_shared<CPassHook>();
    CTransferLimiter::Instance().RegisterTransfer(hook);
    for (const auto& c : cases) {
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(testing::Message() << c.name << ", job " << n);
            std::vector<std::shared_ptr<CScriptedClient>> inners;
            std::mutex innersLock;
            CFactoryScope factory([&](const CRegisteredFtpServer& server) {
                SScript script;
                std::lock_guard<std::mutex> lock(innersLock);
                script.transferCodes = {inners.empty() ? int(Ftp::kAccessDenied) : int(Ftp::kTransferComplete)};
                inners.push_back(MakeInner(script));
                return FactoryFor(inners.back(), 0)(server);
            });
            auto hooked = std::make_shared<CHookedWindow>();
            CRegisteredFtpServer server;
            server.Name = L"scripted";
            server.Address = L"127.0.0.1:2121";
            const std::string file = "resumed-" + std::to_string(static_cast<int>(c.when)) + "-" + std::to_string(n);
            auto job = jobtest::MakeFileJob(server, false, "/remote/" + file, (dir.Path() / file).string(), false, hooked);
            const std::weak_ptr<CFileTransfer> weak = job;
            std::atomic<bool> resumed{false};
            // What the window does on Resume, then the scheduler's start; on the calling thread, and
            // then held there until the new run has ended (a busy machine's order of events).
            auto resumeAndHold = [&] {
                if (resumed.exchange(true)) return;
                const std::shared_ptr<CFileTransfer> held = weak.lock();
                held->Pause(true, false);
                held->Start();
                jobtest::WaitUntil([&] { return held->IsComplete(); }, 20s);
            };
            struct CDisarm {
                CPassHook& hook;
                ~CDisarm()
                {
                    hook.armed = false;
                    hook.onStart = nullptr;
                }
            } disarm{*hook};
            if (c.when == EWhen::kFailureReachesTheWindow) {
                hooked->onUpdate = [&](const std::shared_ptr<CFileTransfer>& reported) {
                    if (reported->GetStatus().result.code == Ftp::kAccessDenied && !reported->IsRunning()) resumeAndHold();
                };
            } else if (c.when == EWhen::kRunGivesItsSlotBack) {
                hook->onStart = resumeAndHold;
                hooked->onMessage = [&](const std::string& line) {
                    if (line.find("access denied") == std::string::npos) return;
                    hook->armed = true;
                    CTransferLimiter::Instance().MarkWaiting(hook);
                };
            }
            job->Start();
            if (c.when == EWhen::kRunEnded) {
                ASSERT_TRUE(jobtest::WaitUntil([&] { return job->GetStatus().result.code == Ftp::kAccessDenied && job->IsRunEnded(); }))
                    << jobtest::DescribeStatus(job->GetStatus());
                resumeAndHold();
            }
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded() && job->IsComplete(); }))
                << jobtest::DescribeStatus(job->GetStatus());
            EXPECT_TRUE(resumed.load());
            EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(job->GetStatus());
            EXPECT_FALSE(job->IsRunning());
            EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), runningBefore) << "a slot was not given back";
            std::lock_guard<std::mutex> lock(innersLock);
            ASSERT_EQ(inners.size(), 2u);
            EXPECT_EQ(inners[1]->connects.load(), 1);
            EXPECT_EQ(inners[1]->transfers.load(), 1);
        }
    }
}

TEST_F(JobFixture, AReplacedTargetIsRemovedOnceAndTheRepeatContinuesTheNewCopy)
{
    {
        SCOPED_TRACE("download");
        SScript s;
        s.transferCodes = {7, 4};
        auto inner = MakeInner(s);
        // Each call reports bytes half-way: the new file has begun to arrive before the cut.
        inner->progressReports = 1;
        CFactoryScope factory(FactoryFor(inner, 5));
        dir.WriteFile("replaced", "old content that must go");
        auto job = MakeJob(false, "/remote/replaced", (dir.Path() / "replaced").string(), false);
        job->SetReplaceTarget(true);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, 4);
        // The first call wrote over the old file, the repeat continued the new one.
        EXPECT_EQ(dir.ReadFile("replaced"), "datadata");
        EXPECT_FALSE(job->GetReplaceTarget());
    }
    {
        SCOPED_TRACE("upload");
        SScript s;
        s.transferCodes = {7, 4};
        auto inner = MakeInner(s);
        // The server lists the file that the upload replaces.
        inner->listedFiles = {"up"};
        CFactoryScope factory(FactoryFor(inner, 5));
        auto job = MakeJob(true, dir.WriteFile("up", "x").string(), "/remote/up", false);
        job->SetReplaceTarget(true);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, 4);
        EXPECT_EQ(inner->transfers.load(), 2);
        EXPECT_EQ(inner->Deleted(), std::vector<std::string>{"/remote/up"});
    }
    {
        SCOPED_TRACE("a target that cannot be removed ends the job");
        SScript s;
        s.deleteCodes = {3};
        s.listCodes = {3};
        auto inner = MakeInner(s);
        CFactoryScope factory(FactoryFor(inner, 5));
        auto job = MakeJob(true, dir.WriteFile("up2", "x").string(), "/remote/up2", false);
        job->SetReplaceTarget(true);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, 3);
        EXPECT_EQ(inner->transfers.load(), 0);
        EXPECT_TRUE(job->GetReplaceTarget());
    }
}

TEST_F(JobFixture, ARecordWithoutAPortConnectsToItsTypesDefaultPortAlsoWhenReconnecting)
{
    struct Case {
        plib::TString type;
        int port;
    };
    const Case cases[] = {{Ftp::PlainFtpText(), 21}, {Ftp::SecureFtpText(), 22}, {Ftp::ImplicitFtpsText(), 990}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.ToUtf8());
        SScript s;
        s.transferCodes = {7, 4};
        auto inner = MakeInner(s);
        CFactoryScope factory(FactoryFor(inner, 5));
        auto job = MakeJob(false, "/remote/file", (dir.Path() / "port").string(), false);
        CRegisteredFtpServer server = job->GetServer();
        server.Address = L"127.0.0.1";
        server.Type = c.type;
        job->SetServer(server);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(inner->ports, (std::vector<int>{c.port, c.port}));
    }
}

TEST_F(JobFixture, AFolderDownloadNeedsNoConnectionAndCompletesAtOnce)
{
    auto inner = MakeInner(SScript());
    CFactoryScope factory(FactoryFor(inner, 5));
    std::filesystem::create_directories(dir.Path() / "a" / "b");
    const auto folder = dir.Path() / "a" / "b" / "folder";
    auto job = MakeJob(false, "/remote/folder", folder.string(), false);
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    SetFindDataSize(entry, 0);
    job->SetSourceEntry(entry);
    job->Start();
    // Complete on return, on this thread.
    EXPECT_EQ(job->GetStatus().result.code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(inner->connects.load(), 0);
    EXPECT_TRUE(job->IsComplete());
    EXPECT_FALSE(job->IsRunning());
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(job->GetProgress(), 1.0);
}

TEST_F(JobFixture, ADownloadKeepsTheListedLastWriteTime)
{
    auto inner = MakeInner(SScript());
    CFactoryScope factory(FactoryFor(inner, 5));
    std::filesystem::create_directory(dir.Path() / "deep");
    const auto target = dir.Path() / "deep" / "timed";
    auto job = MakeJob(false, "/remote/timed", target.string(), false);
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.ftLastWriteTime = TimeTToFileTime(1500000000);
    job->SetSourceEntry(entry);
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job));
    EXPECT_EQ(job->GetStatus().result.code, 4);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1500000000);
    EXPECT_NE(info.st_atim.tv_sec, 1500000000) << "only the last-write time is set";
    EXPECT_EQ(lastCompleted.cFileName, target.wstring());
    EXPECT_EQ(GetFindDataSize(lastCompleted), 1000u);
}

// The folder a download goes into is the one the user chose (the target folder of its top job):
// folders are made below it, never it or any folder above it.
TEST_F(JobFixture, ADownloadMakesFoldersOnlyBelowTheFolderTheUserChose)
{
    namespace fs = std::filesystem;
    fs::create_directory(dir.Path() / "chosen");
    struct Case {
        const char* name;
        std::string top;      // the top job's target, relative to the test folder
        std::string target;   // the job run: the top job itself when empty
        bool folder;          // the job run is a folder
        int code;
        std::string made;     // a folder that exists afterwards, or none
        std::string absent;   // a folder that must not exist afterwards
    } const cases[] = {
        {"a file into a missing folder", "gone/a.txt", "", false, Ftp::kPathNotFound, "", "gone"},
        {"a folder into a missing folder", "gone/f", "", true, Ftp::kPathNotFound, "", "gone"},
        {"a file into the chosen folder", "chosen/a.txt", "", false, Ftp::kTransferComplete, "chosen", ""},
        {"a folder into the chosen folder", "chosen/f", "", true, Ftp::kComplete, "chosen/f", ""},
        {"a file deep in a folder of the chosen one", "chosen/g", "chosen/g/h/i/x.txt", false, Ftp::kTransferComplete,
         "chosen/g/h/i", ""},
        {"a file in a folder whose chosen folder is gone", "lost/g", "lost/g/h/x.txt", false, Ftp::kPathNotFound, "",
         "lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = MakeInner(SScript());
        CFactoryScope factory(FactoryFor(inner, 5));
        auto top = MakeJob(false, "/remote/" + c.top, (dir.Path() / c.top).string(), false);
        std::shared_ptr<CFileTransfer> job = top;
        if (!c.target.empty()) {
            WIN32_FIND_DATAW entry = top->GetSourceEntry();
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            top->SetSourceEntry(entry);
            job = MakeJob(false, "/remote/" + c.target, (dir.Path() / c.target).string(), false);
            job->SetParent(top);
            top->AddChild(job);
        }
        if (c.folder) {
            WIN32_FIND_DATAW entry = job->GetSourceEntry();
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            SetFindDataSize(entry, 0);
            job->SetSourceEntry(entry);
        }
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        EXPECT_EQ(job->GetStatus().result.code, c.code) << job->GetStatus().result.GetText(true).ToUtf8();
        if (c.code == Ftp::kPathNotFound) {
            EXPECT_NE(job->GetStatus().result.GetText(true).ToStdWString().find(L"does not exist"), std::wstring::npos);
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(dir.Path() / c.made));
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(dir.Path() / c.absent));
        }
    }
}

// A job's end sets its complete flag and its result together: whoever reads the job right after
// the flag (the saved list, here the completion report that follows it) never finds a complete job
// still in progress, which a saved list would keep for good.
TEST_F(JobFixture, ACompleteJobNeverReadsAsInProgress)
{
    auto inner = MakeInner(SScript());
    CFactoryScope factory(FactoryFor(inner, 5));
    auto job = MakeJob(false, "/remote/whole", (dir.Path() / "whole").string(), false);
    const std::weak_ptr<CFileTransfer> weak = job;
    std::atomic<int> codeWhenComplete{-1};
    job->SetCompletionCallback([&](const WIN32_FIND_DATAW&) {
        if (const auto self = weak.lock(); self && self->IsComplete()) codeWhenComplete = self->GetStatus().result.code;
    });
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job));
    EXPECT_EQ(codeWhenComplete.load(), Ftp::kTransferComplete);
}

TEST_F(JobFixture, PausingAThrottledTransferWakesItFromTheLimitersSleep)
{
    // At 1000 bytes a second each report of 100 KB books 100 s: only a pause can end that sleep soon.
    jobtest::CTransferOptionsScope limits(5, 3, 1000);
    auto inner = MakeInner(SScript());
    inner->progressReports = 100000;
    inner->reportPauseMs = 1;
    inner->size = 10'000'000'000ull;
    CFactoryScope factory(FactoryFor(inner, 5));
    auto job = MakeJob(false, "/remote/big", (dir.Path() / "big").string(), false);
    job->Start();
    // The transfer runs and one of its reports is held back by the limit (the first one already
    // when an earlier transfer's bytes are still booked).
    ASSERT_TRUE(jobtest::WaitUntil([&] {
        return inner->depth.load() == 1 && CTransferLimiter::Instance().GetThrottleSleep() > 10'000.0;
    })) << "the transfer never slept in the limiter";
    const std::uint64_t atThePause = job->GetBytesTransferred();
    job->Pause(false, false);
    ASSERT_TRUE(jobtest::WaitUntil([&] { return inner->depth.load() == 0; }))
        << "the paused transfer slept on in the limiter";
    EXPECT_EQ(job->GetStatus().state, Status::kPaused);
    // The paused run comes back from its client's worker, which the test leaves no work behind on.
    ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); })) << "the paused run never ended";
    // The abort reached the transfer, which stopped far short of its 10 GB. Between the pause and the
    // abort's arrival a few more reports of 100 KB may land, more of them on a busy machine; an abort
    // that never arrived would let the transfer go on to its end.
    EXPECT_LT(job->GetBytesTransferred(), atThePause + 100'000'000u);
}

// A pause releases the job's client before it aborts it: a report on its way meanwhile finds no
// client. Its bytes count against the limit, but it must not sleep for them, since nothing would wake
// it (here for a day at 1 byte/s) and the stopped transfer would hold its worker that long.
TEST_F(JobFixture, AReportThatFindsTheClientReleasedBooksItsBytesWithoutSleeping)
{
    jobtest::CTransferOptionsScope limits(5, 3, 1);
    auto job = MakeJob(false, "/remote/late", (dir.Path() / "late").string(), false);
    const auto report = [job](std::uint64_t done) {
        job->OnTransfer(Ftp::ErrorCode(L"", Ftp::kInProgress), false, L"", L"", done, 100'000);
    };
    report(1);  // where the transfer starts
    std::packaged_task<void()> late([report] { report(100'000); });
    std::future<void> back = late.get_future();
    std::thread worker(std::move(late));
    const bool returned = back.wait_for(20s) == std::future_status::ready;
    // A report that sleeps cannot be woken: it is left to the end of the process.
    if (returned)
        worker.join();
    else
        worker.detach();
    EXPECT_TRUE(returned) << "the report sleeps for the bytes it booked";
    EXPECT_GT(CTransferLimiter::Instance().GetThrottleSleep(), 86'400'000.0) << "its bytes were not booked";
}

// A folder is made at once, but it is complete only with its entries; removing a folder (the
// window pauses the folder, which passes the pause on) stops a running entry, also
// before the window has summed the folder's status from its entries.
TEST_F(JobFixture, AFolderIsCompleteOnlyWithItsEntriesAndItsRemovalStopsARunningEntry)
{
    const struct {
        const char* name;
        bool throughFolder;  // the folder is removed, else the entry itself is paused
    } cases[] = {{"the folder removed", true}, {"the entry paused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folderPath = dir.Path() / c.name;
        auto folder = MakeJob(false, "/remote/folder", folderPath.string(), false);
        WIN32_FIND_DATAW entry = folder->GetSourceEntry();
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        SetFindDataSize(entry, 0);
        folder->SetSourceEntry(entry);
        auto file = MakeJob(false, "/remote/folder/big", (folderPath / "big").string(), false);
        file->SetParent(folder);
        folder->AddChild(file);

        {
            CFactoryScope factory(FactoryFor(MakeInner(SScript()), 5));
            folder->Start();
        }
        ASSERT_TRUE(std::filesystem::is_directory(folderPath));
        EXPECT_FALSE(folder->IsComplete()) << "its entry has not run yet";
        auto inner = MakeInner(SScript());
        inner->progressReports = 100000;
        inner->reportPauseMs = 1;
        CFactoryScope factory(FactoryFor(inner, 5));
        file->Start();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (inner->depth.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(inner->depth.load(), 1) << "the entry's transfer never started";
        EXPECT_FALSE(folder->IsComplete());

        if (c.throughFolder)
            folder->Pause(false, true);
        else
            file->Pause(false, false);
        // Unstopped, the entry's transfer would go on through its reports for 100 s.
        // The job lets its client go only after the transfer call returned: wait for both.
        jobtest::WaitUntil([&] { return inner->depth.load() == 0 && !file->IsRunning(); });
        EXPECT_EQ(inner->depth.load(), 0) << "the entry's transfer went on";
        EXPECT_FALSE(file->IsRunning());
        EXPECT_FALSE(folder->IsComplete());
    }
}

// A copy that did not fail but that nothing proved (the server's word or a length stood for it) says
// so in its status, counts the bytes its transfer reported written (its progress and the entry the
// pane is told of), and keeps both in its saved record; a move that kept its source for want of
// proof is such a copy, one whose delete alone failed is a proven copy. Each row through the job
// with a scripted client whose transfer completes; `proves` is whether the client proved the copy.
TEST_F(JobFixture, ACopyThatIsNotProvenSaysSoCountsWhatItWroteAndKeepsBothInItsRecord)
{
    struct Case {
        const char* name;
        bool upload, move, proves;
        std::uint64_t written;   // the final report's bytes (the size is 1000)
        std::deque<int> deleteCodes;
        const char* face;
        std::uint64_t bytes;     // counted afterwards
        bool sourceGone;
    };
    const Case cases[] = {
        {"download, proven", false, false, true, 1000, {0}, "Complete", 1000, false},
        {"download, a text that its line ends leave unproven", false, false, false, 973, {0}, "Received, not proven",
         973, false},
        {"upload, its store's reply late", true, false, false, 1000, {0}, "Sent, not proven", 1000, false},
        {"upload, proven", true, false, true, 1000, {0}, "Complete", 1000, false},
        {"moved download, not proven: its source stays", false, true, false, 1000, {0}, "Received, not proven", 1000,
         false},
        {"moved upload, not proven: its source stays", true, true, false, 1000, {0}, "Sent, not proven", 1000, false},
        {"moved download, proven", false, true, true, 1000, {0}, "Complete", 1000, true},
        {"moved download, proven, the delete refused", false, true, true, 1000, {3}, "Complete", 1000, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = MakeInner(SScript());
        inner->proves = c.proves;
        inner->writtenAtEnd = c.written;
        inner->deleteCodes = c.deleteCodes;
        CFactoryScope factory(FactoryFor(inner, 5));
        const std::string name = "proof-" + std::to_string(index++);
        const auto local = dir.Path() / name;
        if (c.upload) dir.WriteFile(name, std::string(1000, 'u'));
        completions = 0;
        auto job = c.upload ? MakeJob(true, local.string(), "/remote/" + name, c.move)
                            : MakeJob(false, "/remote/" + name, local.string(), c.move);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        const Status status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.GetText(false).ToUtf8(), c.face);
        EXPECT_EQ(status.GetText(true).ToUtf8(), c.face) << "the tool tip";
        EXPECT_TRUE(job->IsComplete()) << "finished: it is never run again";
        EXPECT_EQ(job->GetBytesTransferred(), c.bytes);
        EXPECT_DOUBLE_EQ(job->GetProgress(), static_cast<double>(c.bytes) / 1000);
        if (!c.upload) {
            EXPECT_EQ(completions.load(), 1);
            EXPECT_EQ(GetFindDataSize(lastCompleted), c.bytes) << "the pane is told the size written";
        }
        if (c.move) {
            // A download's source goes through the client's delete, which the refusal row also asks.
            const bool asked = c.sourceGone || c.deleteCodes.front() != 0;
            EXPECT_EQ(c.upload ? !std::filesystem::exists(local) : inner->Deleted().size() == 1,
                      c.upload ? c.sourceGone : asked);
        }

        std::vector<std::string> record;
        auto back = ReadBackRecord(*job, dir.Path() / (name + ".record"), &record);
        const Status read = back->GetStatus();
        EXPECT_EQ(read.GetText(false).ToUtf8(), c.face) << "after a restart";
        EXPECT_EQ(back->GetBytesTransferred(), c.bytes);
        EXPECT_DOUBLE_EQ(back->GetProgress(), static_cast<double>(c.bytes) / 1000);
        EXPECT_TRUE(back->IsComplete());
        EXPECT_EQ(Holds(record, "NotProven=1"), std::string(c.face) != "Complete");
    }
}

// A folder whose entries could not be listed when it was queued (the collision scan marks it so once
// it has queued it, and queues nothing inside it) fails with the listing's reason in its own status,
// whatever its own step does, also when "Resume" runs that step again, and its saved record keeps
// the failure and never says complete: before, only the window's sum of the folder showed it.
TEST_F(JobFixture, AFolderWhoseEntriesCouldNotBeListedKeepsTheFailureOverItsOwnStepAndInItsRecord)
{
    const Ftp::ErrorCode listing(L"421 No listing of /remote/dir in time", Ftp::kConnectionLost);
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        auto inner = MakeInner(SScript());
        CFactoryScope factory(FactoryFor(inner, 5));
        const auto local = dir.Path() / (upload ? "listed-up" : "listed-down");
        if (upload) std::filesystem::create_directory(local);
        auto folder = upload ? MakeJob(true, local.string(), "/remote/dir", false)
                             : MakeJob(false, "/remote/dir", local.string(), false);
        WIN32_FIND_DATAW entry = folder->GetSourceEntry();
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        SetFindDataSize(entry, 0);
        folder->SetSourceEntry(entry);
        folder->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(folder));
        folder->MarkEntriesLost(listing);
        // "Resume": its own step runs again and succeeds.
        folder->Pause(true, false);
        ASSERT_EQ(folder->GetStatus().state, Status::kWaiting);
        const int made = clientsMade.load();
        folder->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(folder));
        EXPECT_EQ(clientsMade.load(), made + 1) << "its own step ran again";
        if (!upload) {
            EXPECT_TRUE(std::filesystem::is_directory(local));
        }
        const Status status = folder->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kConnectionLost) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.result.GetText(true), listing.GetText(true));
        EXPECT_FALSE(folder->IsComplete());
        EXPECT_FALSE(folder->HasCompleteFlag());

        std::vector<std::string> record;
        auto back = ReadBackRecord(*folder, dir.Path() / (upload ? "listed-up.record" : "listed-down.record"), &record);
        EXPECT_TRUE(Holds(record, "IsComplete=0"));
        EXPECT_TRUE(Holds(record, "EntriesLost=1"));
        EXPECT_EQ(back->GetStatus().result.code, Ftp::kConnectionLost);
        EXPECT_EQ(back->GetStatus().result.GetText(true), listing.GetText(true));
        EXPECT_FALSE(back->IsComplete());
    }
}

TEST(TransferStatus, OrderRanksFailuresAboveProgressAndCompletionLowest)
{
    auto status = [](int state, int code) {
        Status s;
        s.state = state;
        s.result = Ftp::ErrorCode(L"", code);
        return s;
    };
    auto notProven = [&](int code, int proof) {
        Status s = status(Status::kActive, code);
        s.proof = proof;
        return s;
    };
    struct Case {
        Status a, b;
        bool less;
    };
    const Case cases[] = {
        {status(2, 4), status(2, 3), true},    // completion below a failure
        {status(2, 6), status(2, 7), true},    // progress below a failure
        {status(2, 0), status(2, 6), true},    // completion below progress
        {status(2, 7), status(2, 6), false},
        {status(2, 6), status(2, 0), false},
        {status(0, 6), status(2, 6), true},    // equal codes: the state decides
        {status(1, 5), status(2, 6), true},    // a paused job ranks by state alone
        {status(2, 6), status(1, 6), false},   // in progress against paused: by state
        {status(2, 3), status(1, 6), false},
        {status(0, 6), status(1, 6), true},
        // A folder reads complete only when every entry is: any entry that is not decides its face,
        // whichever comes first among its entries.
        {status(1, 5), status(2, 4), false},   // paused mid-transfer against complete
        {status(1, 6), status(2, 0), false},   // paused before it started against complete
        {status(2, 4), status(1, 5), true},
        {status(0, 6), status(2, 4), false},   // waiting against complete
        {status(0, 5), status(2, 4), false},   // resumed after a pause, waiting
        {notProven(4, Status::kReceivedNotProven), status(2, 4), false},
        {status(2, 0), notProven(0, Status::kSentNotProven), true},
        {notProven(4, Status::kReceivedNotProven), status(0, 6), true},   // below every unfinished state
        {notProven(4, Status::kSentNotProven), status(1, 5), true},
        {notProven(4, Status::kSentNotProven), status(2, 6), true},
        {notProven(4, Status::kSentNotProven), status(2, 3), true},
        {status(2, 3), status(2, 7), false},   // two failures: neither is below the other
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a < cases[i].b, cases[i].less);
    }
    EXPECT_EQ(status(1, 6).GetText(true), plib::TString(L"Paused"));
    EXPECT_EQ(status(0, 6).GetText(true), plib::TString(L"Waiting"));
    Status detailed = status(2, 3);
    detailed.result.text = L"550 No access";
    EXPECT_EQ(detailed.GetText(true), plib::TString(L"550 No access"));
    EXPECT_EQ(detailed.GetText(false), plib::TString(L"Access denied"));
    EXPECT_TRUE(status(1, 5).IsNotFailed());
    EXPECT_FALSE(status(2, 5).IsNotFailed());
    EXPECT_TRUE(status(2, 4).IsNotFailed());

    // A result that did not fail but is not proven says so, with or without detail; the detail is the
    // client's own reason where it gave one, never a server's word.
    EXPECT_EQ(notProven(4, Status::kSentNotProven).GetText(false), plib::TString(L"Sent, not proven"));
    EXPECT_EQ(notProven(0, Status::kReceivedNotProven).GetText(true), plib::TString(L"Received, not proven"));
    Status fromServer = notProven(4, Status::kReceivedNotProven);
    fromServer.result.text = L"226 Transfer complete";
    EXPECT_EQ(fromServer.GetText(true), plib::TString(L"Received, not proven"));
    Status reason = notProven(4, Status::kSentNotProven);
    reason.result = Ftp::ComposedResult(L"Sent, but not proven: %s", Ftp::kTransferComplete, plib::TString(L"why"));
    EXPECT_EQ(reason.GetText(true), plib::TString(L"Sent, but not proven: why"));
    EXPECT_EQ(reason.GetText(false), plib::TString(L"Sent, not proven"));
    // The mark counts only with a result that did not fail, and only for an active job.
    Status failed = notProven(3, Status::kSentNotProven);
    EXPECT_FALSE(failed.IsNotProven());
    EXPECT_EQ(failed.GetText(false), plib::TString(L"Access denied"));
    Status paused = notProven(4, Status::kSentNotProven);
    paused.state = Status::kPaused;
    EXPECT_EQ(paused.GetText(false), plib::TString(L"Paused"));
}

TEST(TransferJob, DerivedValuesAndStatusChanges)
{
    auto window = std::make_shared<CWindowRecorder>();
    auto job = CFileTransfer::CreateFileTransfer();
    job->SetWindow(window);
    WIN32_FIND_DATAW entry;
    entry.cFileName = L"/remote/file";
    job->SetSourceEntry(entry);
    // Size 0: progress 0 until complete.
    EXPECT_EQ(job->GetProgress(), 0.0);
    EXPECT_EQ(job->GetTimeRemaining(), 0u);
    SetFindDataSize(entry, 1000);
    job->SetSourceEntry(entry);

    // Reports of 0 and all ones change neither the bytes nor the meter.
    job->OnTransfer(Ftp::ErrorCode(L"", 6), false, L"", L"", 0, 1000);
    job->OnTransfer(Ftp::ErrorCode(L"", 6), false, L"", L"", ~std::uint64_t(0), 1000);
    EXPECT_EQ(job->GetBytesTransferred(), 0u);
    EXPECT_EQ(job->GetSpeedMeter().GetSpeed(), 0.0);
    job->OnTransfer(Ftp::ErrorCode(L"", 6), false, L"", L"", 250, 1000);
    EXPECT_EQ(job->GetBytesTransferred(), 250u);
    EXPECT_DOUBLE_EQ(job->GetProgress(), 0.25);
    // A final report goes to the status history: the reason as the second half of the sentence, its
    // first word in lower case only where it is an ordinary word; names, acronyms and a server's
    // words keep their case.
    const struct {
        Ftp::ErrorCode result;
        const char* line;
    } reports[] = {
        {Ftp::ErrorCode(L"", 3), "Transfer of /remote/file : access denied"},
        {Ftp::ComposedResult(L"FTP data connections need IPv4 here: the server %s was reached over IPv6", Ftp::kError,
                             plib::TString(L"[::1]:21")),
         "Transfer of /remote/file : FTP data connections need IPv4 here: the server [::1]:21 was reached over IPv6"},
        {Ftp::ErrorCode(L"550 Permission denied", Ftp::kError), "Transfer of /remote/file : 550 Permission denied"},
        {Ftp::ErrorCode(L"ProFTPD refused it", Ftp::kError), "Transfer of /remote/file : ProFTPD refused it"},
        {Ftp::ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it longer, raise "
                             L"\"Timeout (seconds)\" in the server's properties",
                             Ftp::kConnectionLost, 10),
         "Transfer of /remote/file : the server did not answer within the reply time-out (10 s); to give it longer, "
         "raise \"Timeout (seconds)\" in the server's properties"},
    };
    for (const auto& report : reports) {
        SCOPED_TRACE(report.line);
        job->OnTransfer(report.result, false, L"", L"", 250, 1000);
        EXPECT_TRUE(window->HasMessage(report.line));
    }

    // The same code with another text keeps the old text.
    job->SetStatus(Ftp::ErrorCode(L"first", 3));
    job->SetStatus(Ftp::ErrorCode(L"second", 3));
    EXPECT_EQ(job->GetStatus().result.text, plib::TString(L"first"));
    EXPECT_GT(window->Updates(), 0);

    // A long target path is kept whole.
    const std::wstring longPath = L"/" + std::wstring(600, L'x');
    job->SetTargetPath(longPath);
    EXPECT_EQ(job->GetTargetEntry().cFileName, longPath);
    EXPECT_EQ(GetFindDataSize(job->GetTargetEntry()), 250u);

    // Completion shows full progress; a complete file job ignores Pause.
    job->SetStatus(Ftp::ErrorCode(L"", 0));
    EXPECT_EQ(job->GetProgress(), 1.0);
    EXPECT_TRUE(job->IsComplete());
    job->Pause(false, false);
    EXPECT_NE(job->GetStatus().state, Status::kPaused);
    EXPECT_FALSE(job->CanStart());
}

TEST(TransferJob, APauseFromItsFolderReachesTheWindowOnlyForAnEntryTheWindowShows)
{
    const struct {
        const char* name;
        bool shown;
        int updates;
    } cases[] = {{"shown", true, 1}, {"not shown", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_shared<CWindowRecorder>();
        auto folder = CFileTransfer::CreateFileTransfer();
        auto entry = CFileTransfer::CreateFileTransfer();
        entry->SetWindow(window);
        entry->SetParent(folder);
        folder->AddChild(entry);
        entry->SetShownInWindow(c.shown);
        folder->Pause(false, false);
        EXPECT_EQ(entry->GetStatus().state, Status::kPaused) << "paused either way";
        EXPECT_EQ(window->Updates(), c.updates);
    }
}

TEST(TransferJob, DestroyingAJobRemovesItsDescendantsRowsFirst)
{
    auto window = std::make_shared<CWindowRecorder>();
    std::vector<std::weak_ptr<CFileTransfer>> shown;  // grandchild, child, parent
    {
        auto parent = CFileTransfer::CreateFileTransfer();
        auto child = CFileTransfer::CreateFileTransfer();
        auto grandchild = CFileTransfer::CreateFileTransfer();
        auto hidden = CFileTransfer::CreateFileTransfer();  // a child the window does not show
        for (auto& job : {parent, child, grandchild, hidden}) job->SetWindow(window);
        for (auto& job : {grandchild, child, parent}) {
            job->SetShownInWindow(true);
            shown.push_back(job);
        }
        parent->AddChild(hidden);
        hidden->SetParent(parent);
        parent->AddChild(child);
        child->AddChild(grandchild);
        child->SetParent(parent);
        grandchild->SetParent(child);
        EXPECT_TRUE(grandchild->HasAncestor(parent));
        EXPECT_EQ(grandchild->GetAncestors(), (std::vector<std::shared_ptr<CFileTransfer>>{child, parent}));
        parent->RemoveFromWindow();
        for (auto& job : {parent, child, grandchild}) EXPECT_FALSE(job->IsShownInWindow());
    }
    // Once each, descendants first; destroying the jobs afterwards hides nothing again.
    const std::vector<std::weak_ptr<CFileTransfer>> hidden = window->HiddenJobs();
    ASSERT_EQ(hidden.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_FALSE(hidden[i].owner_before(shown[i]) || shown[i].owner_before(hidden[i])) << "call " << i;
}

}  // namespace

namespace {

// Records the registrations that jobs post to the log window.
class CLogWindowRecorder : public ILogWindow {
public:
    void PostWatchClient(ELogWindowNode node, const plib::TString& groupText, const plib::TString& itemText,
                         std::weak_ptr<Ftp::IClient> client) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back({node, groupText.ToUtf8(), itemText.ToUtf8(), client.lock()});
    }
    void PostRewatchClient(std::weak_ptr<Ftp::IClient>) override {}

    struct SCall {
        ELogWindowNode node;
        std::string group, item;
        std::shared_ptr<Ftp::IClient> client;
    };
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
};

TEST_F(JobFixture, AStartingJobRegistersItsClientWithTheLogWindowOnlyWhileOneExists)
{
    auto recorder = std::make_shared<CLogWindowRecorder>();
    SetLogWindow(recorder);
    int downloadResult = -1;
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload);
        auto inner = MakeInner(SScript());
        CFactoryScope factory(FactoryFor(inner, 5));
        const std::string local = (dir.Path() / "file").string();
        if (upload) {
            ASSERT_TRUE(testsupport::WriteWholeFile(local, "data"));
        }
        auto job = upload ? MakeJob(true, local, "/in/file", false) : MakeJob(false, "/remote/file", local, false);
        job->Start();
        const std::shared_ptr<Ftp::IClient> client = job->GetClient();
        ASSERT_TRUE(jobtest::WaitForEnd(job));
        if (!upload) downloadResult = job->GetStatus().result.code;
        const std::vector<CLogWindowRecorder::SCall> calls = recorder->Calls();
        ASSERT_FALSE(calls.empty());
        const CLogWindowRecorder::SCall& call = calls.back();
        EXPECT_EQ(call.node, upload ? ELogWindowNode::Uploads : ELogWindowNode::Downloads);
        EXPECT_EQ(call.group, "ftp://scripted") << "the group names the scheme, as the pane tabs do";
        EXPECT_EQ(call.item, upload ? local + "->/in/" : "/remote/file->" + dir.Path().string() + "/");
        EXPECT_EQ(call.client, client);
    }
    EXPECT_EQ(recorder->Calls().size(), 2u);

    // Without a log window the job runs as it did with one.
    recorder.reset();
    auto inner = MakeInner(SScript());
    CFactoryScope factory(FactoryFor(inner, 5));
    auto job = MakeJob(false, "/remote/file", (dir.Path() / "second").string(), false);
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job));
    EXPECT_EQ(job->GetStatus().result.code, downloadResult);
}

} // namespace
