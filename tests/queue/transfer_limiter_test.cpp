// corvane-test: sanitize
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "queue/transfer_limiter.h"
#include "job_test_support.h"
#include "support/log_capture.h"
#include "support/thread_state.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CTransferOptionsScope;

// A job stand-in: its state is what the scheduler asks about; Start takes a running slot.
class CFakeJob : public IScheduledTransfer
{
public:
    // Holds the limiter by reference, so a job must not outlive the limiter it reports to; the
    // server string is what the limiter groups its jobs by.
    CFakeJob(CTransferLimiter& limiter, std::wstring server) : m_Limiter(limiter), m_Server(std::move(server)) {}
    plib::TString GetServerKey() const override { return m_Server; }
    // Only a job that waits and does not run may be started; a paused job, neither waiting nor
    // running, is never picked.
    bool CanStart() const override { return waiting && !running; }
    // Marks the job running, counts the start and takes the server's slot before calling onStart,
    // so a hook that finishes the job or runs another pass finds the slot already taken. The guard
    // keeps a second Start of a running job from counting twice.
    void Start() override
    {
        if (running) return;
        running = true;
        waiting = false;
        ++starts;
        m_Limiter.ClientAttached(m_Server);
        if (onStart) onStart();
    }
    // Gives the slot back but leaves waiting false, so a finished job is not started again unless
    // a test sets waiting and marks it.
    void Finish()
    {
        running = false;
        m_Limiter.ClientReleased(m_Server);
    }

    // True from the start, so a freshly registered job is picked by the next pass.
    bool waiting = true;
    bool running = false;
    // Counts only calls to Start that got past its guard; the tests read 1 as started.
    int starts = 0;
    // Runs at the end of Start, on the thread of whichever pass started the job.
    std::function<void()> onStart;

private:
    CTransferLimiter& m_Limiter;
    std::wstring m_Server;
};


// One queue entry of a case: its server, and whether it runs, waits or is paused at the pass.
struct SEntry {
    const wchar_t* server;
    char state;  // 'R' running, 'W' waiting, 'P' paused, 'G' gone
};

TEST(TransferScheduler, PassesStartJobsByQueueOrderWithinBothLimits)
{
    struct Case {
        const char* name;
        std::uint32_t limit, perServer;
        std::vector<SEntry> queue;
        std::string started;  // one letter per entry: 'S' started by the pass, '.' not
    };
    // In "a waiting server never holds back another", with 10 in all and 3 per server, the first
    // three a jobs start, the last two are held by their server's limit, and the pass goes on to
    // start three of the four b jobs: six running, under the total of 10.
    const Case cases[] = {
        {"all running: nothing starts", 5, 0xFFFFFFFFu,
         {{L"a", 'R'}, {L"a", 'R'}, {L"b", 'R'}, {L"b", 'R'}, {L"c", 'R'}, {L"c", 'W'}}, "......"},
        {"free slots in queue order", 3, 0xFFFFFFFFu, {{L"a", 'W'}, {L"b", 'W'}, {L"a", 'W'}, {L"b", 'W'}}, "SSS."},
        {"a waiting server never holds back another", 10, 3,
         {{L"a", 'W'}, {L"a", 'W'}, {L"a", 'W'}, {L"a", 'W'}, {L"a", 'W'}, {L"b", 'W'}, {L"b", 'W'}, {L"b", 'W'}, {L"b", 'W'}},
         "SSS..SSS."},
        {"a job started in the pass counts against its server", 10, 2,
         {{L"a", 'R'}, {L"a", 'W'}, {L"a", 'W'}, {L"b", 'W'}}, ".S.S"},
        {"running jobs later in the queue count too", 10, 2, {{L"a", 'W'}, {L"a", 'R'}, {L"a", 'R'}, {L"b", 'W'}}, "...S"},
        {"a lowered limit starts nothing", 3, 0xFFFFFFFFu, {{L"a", 'R'}, {L"b", 'R'}, {L"c", 'R'}, {L"d", 'R'}, {L"e", 'W'}}, "....."},
        {"a lowered per-server limit holds only its server", 10, 1,
         {{L"a", 'R'}, {L"a", 'R'}, {L"a", 'W'}, {L"b", 'W'}, {L"b", 'W'}}, "...S."},
        {"paused and gone jobs are skipped", 2, 0xFFFFFFFFu, {{L"a", 'P'}, {L"a", 'G'}, {L"a", 'W'}, {L"b", 'W'}, {L"b", 'W'}}, "..SS."},
        {"no slots at all", 0, 3, {{L"a", 'W'}}, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's total and per-server limits are set before its limiter is built.
        CTransferOptionsScope options(c.limit, c.perServer);
        CTransferLimiter limiter;
        std::vector<std::shared_ptr<CFakeJob>> jobs;
        for (const auto& e : c.queue) {
            auto job = std::make_shared<CFakeJob>(limiter, e.server);
            limiter.RegisterTransfer(job);
            // A running entry goes through Start so the limiter counts its slot; its count is then
            // cleared so only starts made by the pass show as 'S'.
            if (e.state == 'R') {
                job->Start();
                job->starts = 0;
            }
            // Only 'W' entries stay startable; 'P' and 'G' entries end up neither waiting nor
            // running.
            job->waiting = e.state == 'W';
            jobs.push_back(job);
        }
        // A gone entry is dropped after it was registered, so the limiter's queue still held it;
        // its letter is always '.'.
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (c.queue[i].state == 'G') jobs[i].reset();

        limiter.ScheduleTransfers();
        std::string started;
        // A dropped job is null here and reads as '.'.
        for (const auto& job : jobs) started += (job && job->starts == 1) ? 'S' : '.';
        EXPECT_EQ(started, c.started);
    }
}

TEST(TransferScheduler, JobsOfEqualKeysShareOneCount)
{
    // Four jobs on one key with 2 per server: the first pass starts jobs 0 and 1 only.
    CTransferOptionsScope options(10, 2);
    CTransferLimiter limiter;
    std::vector<std::shared_ptr<CFakeJob>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(std::make_shared<CFakeJob>(limiter, L"same name"));
        limiter.RegisterTransfer(jobs.back());
    }
    limiter.ScheduleTransfers();
    EXPECT_EQ(limiter.GetRunningCount(), 2);
    // A finished job frees its server's slot: the next in the queue starts.
    jobs[0]->Finish();
    // With jobs[0] finished the key holds one slot, so this pass starts jobs[2] while jobs[3]
    // keeps waiting behind it.
    limiter.ScheduleTransfers();
    EXPECT_EQ(jobs[2]->starts, 1);
    EXPECT_EQ(jobs[3]->starts, 0);
}

// Two saved servers of one name (in two folders, at two hosts) are two servers: the jobs of each
// count against their own server only. Jobs of one record (also with another password, or kept in
// another folder) count together; the same host over another protocol is another server.
TEST(TransferScheduler, JobsCountAgainstTheirOwnServerNotAgainstItsNamesakes)
{
    CRegisteredFtpServer alices;
    alices.Name = L"wp";
    alices.LocalPathToServer = L"F1/";
    alices.Address = L"127.0.0.1:2121";
    alices.UserName = L"alice";
    CRegisteredFtpServer bobs = alices;
    bobs.LocalPathToServer = L"F2/";
    bobs.Address = L"127.0.0.2:21";
    bobs.UserName = L"bob";
    CRegisteredFtpServer alicesAgain = alices;
    alicesAgain.Password = L"typed";
    alicesAgain.LocalPathToServer = L"F3/";
    CRegisteredFtpServer alicesSftp = alices;
    alicesSftp.Type = L"Secure FTP";
    // Uses a real transfer's key rather than a made-up one, so the cases check how saved records
    // map to server keys.
    const auto keyOf = [](const CRegisteredFtpServer& server) {
        const std::shared_ptr<CFileTransfer> job = CFileTransfer::CreateFileTransfer();
        job->SetServer(server);
        return std::wstring(job->GetServerKey().c_str());
    };
    const struct {
        const char* what;
        std::vector<const CRegisteredFtpServer*> queue;
        std::string started;
    } cases[] = {
        {"namesakes at two hosts", {&alices, &alices, &bobs, &bobs}, "S.S."},
        {"one record, another password and folder", {&alices, &alicesAgain, &bobs}, "S.S"},
        {"one host over two protocols", {&alices, &alicesSftp}, "SS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One job per key: a second job on a key already running stays waiting, so in "S.S." the
        // '.' entries share a key with the job before them.
        CTransferOptionsScope options(10, 1);
        CTransferLimiter limiter;
        std::vector<std::shared_ptr<CFakeJob>> jobs;
        for (const CRegisteredFtpServer* server : c.queue) {
            jobs.push_back(std::make_shared<CFakeJob>(limiter, keyOf(*server)));
            limiter.RegisterTransfer(jobs.back());
        }
        limiter.ScheduleTransfers();
        std::string started;
        for (const auto& job : jobs) started += job->starts == 1 ? 'S' : '.';
        EXPECT_EQ(started, c.started);
    }
}

TEST(TransferScheduler, AResumedJobTakesItsOldPlaceInTheQueue)
{
    // One slot in all, so only one of the two jobs can run at a time.
    CTransferOptionsScope options(1, 0xFFFFFFFFu);
    CTransferLimiter limiter;
    auto first = std::make_shared<CFakeJob>(limiter, L"a");
    auto second = std::make_shared<CFakeJob>(limiter, L"a");
    limiter.RegisterTransfer(first);
    limiter.RegisterTransfer(second);
    // With first paused, the pass skips it and starts second.
    first->waiting = false;  // paused
    limiter.ScheduleTransfers();
    EXPECT_EQ(second->starts, 1);
    second->Finish();
    second->waiting = true;  // paused and resumed by the user: waiting again, behind nobody
    // second is marked waiting before first, yet the next pass starts first: it keeps its earlier
    // place rather than joining the end of the queue.
    limiter.MarkWaiting(second);
    first->waiting = true;
    limiter.MarkWaiting(first);
    limiter.ScheduleTransfers();
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(second->starts, 1);
}

TEST(TransferScheduler, APassStartedByAStartingJobRunsNestedOnTheSameThread)
{
    // One slot: next can only start once folder has given it back.
    CTransferOptionsScope options(1, 0xFFFFFFFFu);
    CTransferLimiter limiter;
    auto folder = std::make_shared<CFakeJob>(limiter, L"a");
    auto next = std::make_shared<CFakeJob>(limiter, L"a");
    // Like a folder download: the job ends inside its start and runs a pass of its own.
    folder->onStart = [&] {
        folder->Finish();
        limiter.ScheduleTransfers();
    };
    limiter.RegisterTransfer(folder);
    limiter.RegisterTransfer(next);
    // The outer pass starts folder; inside Start the hook finishes it and a nested pass starts
    // next before the outer one returns, leaving next alone in the slot.
    limiter.ScheduleTransfers();
    EXPECT_EQ(folder->starts, 1);
    EXPECT_EQ(next->starts, 1);
    EXPECT_EQ(limiter.GetRunningCount(), 1);
}

TEST(TransferScheduler, DisabledSchedulingStartsNothingAndPassesLogWhatTheyStart)
{
    CTransferOptionsScope options(5, 3);
    testsupport::CLogCapture log;
    CTransferLimiter limiter;
    auto job = std::make_shared<CFakeJob>(limiter, L"a");
    limiter.RegisterTransfer(job);
    // While disabled, a pass starts nothing although a slot and a waiting job exist.
    limiter.EnableScheduling(false);
    limiter.ScheduleTransfers();
    EXPECT_EQ(job->starts, 0);
    limiter.EnableScheduling(true);
    limiter.ScheduleTransfers();
    EXPECT_EQ(job->starts, 1);
    // Polls up to 1000 times, 10 ms apart, for the log line before the final check.
    for (int i = 0; i < 1000 && !log.Contains("Starting 1 transfers", 3); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.Contains("Starting 1 transfers", 3));
}

TEST(TransferScheduler, PassesFromManyThreadsNeverExceedTheLimits)
{
    // Four slots in all and two per server over three servers; the peaks counted in onStart must
    // stay within these.
    CTransferOptionsScope options(4, 2);
    CTransferLimiter limiter;
    std::mutex lock;
    std::map<std::wstring, int> perServer;
    int running = 0, worst = 0, worstServer = 0;
    std::vector<std::shared_ptr<CFakeJob>> jobs;
    for (int i = 0; i < 400; ++i) {
        // Servers a, b and c in turn: 134, 133 and 133 jobs.
        std::wstring server = i % 3 == 0 ? L"a" : (i % 3 == 1 ? L"b" : L"c");
        auto job = std::make_shared<CFakeJob>(limiter, server);
        // Counts the job in under the shared lock, keeping the peak total in worst and the peak of
        // any one server in worstServer.
        job->onStart = [&, server] {
            std::lock_guard<std::mutex> guard(lock);
            worst = std::max(worst, ++running);
            worstServer = std::max(worstServer, ++perServer[server]);
        };
        jobs.push_back(job);
        limiter.RegisterTransfer(job);
    }
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                // The pass runs outside the lock, so passes on the four threads overlap and
                // onStart may run on any of them.
                limiter.ScheduleTransfers();
                std::lock_guard<std::mutex> guard(lock);
                // Stops once all 400 jobs have finished; otherwise finishes at most one running
                // job per turn.
                if (finished == 400) return;
                for (auto& job : jobs) {
                    if (!job->running) continue;
                    // Counted down before the slot is given back, as a job's end does.
                    --running;
                    --perServer[std::wstring(job->GetServerKey().c_str())];
                    job->Finish();
                    ++finished;
                    break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    int started = 0;
    for (const auto& job : jobs) started += job->starts;
    // Each job started exactly once: Finish leaves waiting false, so a finished job is never
    // picked again.
    EXPECT_EQ(started, 400);
    EXPECT_LE(worst, 4);
    EXPECT_LE(worstServer, 2);
}

TEST(SpeedLimiter, ReportsSleepUntilTheSharedBudgetHasCaughtUpWithTheirBytes)
{
    // Each report books its bytes at the limit on one clock for all jobs; a quarter second of credit.
    // The reports give the clock's time themselves, and the stop event is set, so the calls return
    // at once and the asked sleep can be read.
    CTransferOptionsScope options(5, 3, 1000);
    CTransferLimiter limiter;
    plib::CEvent stopped;
    stopped.Set();
    // Base of the clock the reports give; each step's time is this plus its offset.
    constexpr double kStart = 1e6;
    // At 1000 B/s the credit is 250 bytes: 200 bytes fit it; 500 more make 700, less 250, so 450
    // ms; another 500 give 950; at 600 ms, 950 − 600 leaves 350. After 5 s idle only the 250 bytes
    // of credit remain, so 500 bytes cost 250 ms; 100000 bytes at 100000 B/s cost 1000 ms less
    // 250.
    const struct {
        const char* name;
        std::uint32_t limit;
        std::uint64_t bytes;
        double at;   // ms after the first report
        double sleep;
    } steps[] = {
        {"the credit covers the first 250 bytes", 1000, 200, 0, 0},
        {"past the credit", 1000, 500, 0, 450},
        {"another job's bytes queue behind", 1000, 500, 0, 950},
        {"no bytes, still behind", 1000, 0, 0, 950},
        {"time passed pays the booking off", 1000, 0, 600, 350},
        {"idle time beyond the credit is not saved up", 1000, 500, 5000, 250},
        {"a raised limit forgives the booked bytes", 100000, 100000, 5000, 750},
        {"no limit never sleeps", 0xFFFFFFFFu, 100000000, 5000, 0},
        {"a limit again starts from the present with the credit", 1000, 1000, 5000, 750},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step sets its own speed limit; the total and per-server limits stay 5 and 3.
        CTransferOptionsScope limit(5, 3, step.limit);
        // The stop event is already set, so the call returns without sleeping and the sleep it
        // asked for is read next.
        limiter.ThrottleSpeedAt(stopped, step.bytes, kStart + step.at);
        EXPECT_NEAR(limiter.GetThrottleSleep(), step.sleep, 1e-6);
    }
}

TEST(SpeedLimiter, ASetStopEventEndsTheSleepAtOnce)
{
    // At 1 B/s the 5000 bytes of the first call book far more time than the 60 s bound below.
    CTransferOptionsScope options(5, 3, 1);
    CTransferLimiter limiter;
    plib::CEvent stopped;
    stopped.Set();
    limiter.ThrottleSpeed(stopped, 5000);  // books 5000 s at 1 B/s without waiting it out
    ASSERT_GT(limiter.GetThrottleSleep(), 3000.0);
    plib::CEvent stop;
    // The stopper needs this thread's id to see when the limiter's sleep has begun.
    const pid_t sleeper = testsupport::ThisThreadId();
    std::thread stopper([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(sleeper)) << "the limiter never slept";
        stop.Set();
    });
    auto started = std::chrono::steady_clock::now();
    // No new bytes, but the booked debt makes this call sleep until stop is set.
    limiter.ThrottleSpeed(stop, 0);
    // Unwoken, the sleep would last the 5000 s booked; a busy machine may take a while to set the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the sleep went on past the stop";
    stopper.join();
}

TEST(SpeedMeter, SpeedIsTheAverageOverTheLastMinute)
{
    struct Case {
        const char* name;
        std::vector<std::pair<DWORD, std::uint64_t>> samples;  // (tick, total bytes)
        DWORD now;
        double speed;
    };
    // The expected speeds match bytes over the ticks from the first kept sample to now plus one:
    // 1000 bytes between 1000 and 1999 give 1000 over 1000 ticks; at 10999 the span is 10000, so
    // 100. The wrapped first tick lies 1000 before the wrap, so 999 gives 2000 ticks and 500.
    // Samples 0 and 1000 are over a minute before 70999 and go.
    const Case cases[] = {
        {"no sample", {}, 1000, 0},
        {"a single sample gives 0", {{1000, 5000}}, 2000, 0},
        {"two samples", {{1000, 1000}, {1999, 2000}}, 1999, 1000.0 * 1000 / 1000},
        {"measured up to now, so it falls without progress", {{1000, 1000}, {1999, 2000}}, 10999, 1000.0 * 1000 / 10000},
        {"above 100 MiB/s is still a speed", {{1000, 0 + 1}, {1999, 200ull * 1048576 + 1}}, 1999, 200.0 * 1048576},
        {"samples older than a minute go, the last two stay", {{0, 100}, {1000, 200}, {70000, 1200}, {70999, 2200}}, 70999,
         1000.0 * 1000 / 1000},
        {"a total that falls resets the meter", {{1000, 5000}, {1999, 1000}}, 1999, 0},
        {"the tick count may wrap", {{0xFFFFFC18u, 1000}, {999, 2000}}, 999, 1000.0 * 1000 / 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferSpeedMeter meter;
        // Each sample carries its own tick, so the speed read at now depends only on the table.
        for (const auto& [tick, bytes] : c.samples) meter.AddSampleAt(bytes, tick);
        EXPECT_NEAR(meter.GetSpeedAt(c.now), c.speed, 1e-6);
    }
}

TEST(SpeedMeter, AResetMeterMeasuresAgainFromItsNextSamples)
{
    CTransferSpeedMeter meter;
    meter.AddSampleAt(5000, 1000);
    // The total falls from 5000 to 1000, so the meter resets and reads 0.
    meter.AddSampleAt(1000, 2000);  // the transfer started over
    EXPECT_EQ(meter.GetSpeedAt(2000), 0);
    meter.AddSampleAt(2000, 2999);
    meter.AddSampleAt(3000, 3998);
    // The fallen sample is not kept: the speed comes from 2999 and 3998 alone, 1000 bytes over
    // 1000 ticks.
    EXPECT_NEAR(meter.GetSpeedAt(3998), 1000.0, 1e-6);
}

}  // namespace
