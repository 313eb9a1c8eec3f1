// The transfer scheduler and speed limiter (CTransferLimiter) and the per-job speed meter
// (CTransferSpeedMeter).
//
// The scheduler decides which waiting transfer jobs start, so that no more than
// SimultaneousTransferLimit jobs run at once and no more than SimultaneousTransferLimitPerServer run
// against one server (jobs share one count when their GetServerKey is the same), and it slows every running transfer
// down while their summed speed is above SpeedLimit (transfer options, transfer/options.h).
//
// It does not own jobs: it keeps weak pointers, and the order of registration is the queue order.
// A pass costs what it starts (plus one step per server and per queue entry it finds stale), not the
// length of the queue: each server keeps its waiting jobs by queue position, and the running counts
// are kept up to date by the jobs as they take and give back their clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "base/tstring.h"
#include "platform/win_types.h"

// What the scheduler needs of a job. CFileTransfer is one; tests and benchmarks use light stand-ins.
// The scheduler calls these with its queue lock held (GetServerKey, CanStart) or with none (Start):
// a job never calls the scheduler while it holds a lock of its own.
class IScheduledTransfer
{
public:
    virtual ~IScheduledTransfer() = default;
    // The server the job connects to, as the scheduler counts its jobs: equal keys share one count
    // (CFileTransfer: TransferServerKey of its server record).
    virtual plib::TString GetServerKey() const = 0;
    // True while the job waits to be started (not complete, state Waiting, no client).
    virtual bool CanStart() const = 0;
    // Starts the job; called by a pass without any scheduler lock held.
    virtual void Start() = 0;

private:
    friend class CTransferLimiter;
    // The place in the queue, given once by RegisterTransfer (0: not registered).
    std::atomic<std::uint64_t> m_QueuePosition{0};
};

class CTransferLimiter
{
public:
    // The process's scheduler, made on first call and kept to process exit. Any thread.
    static CTransferLimiter& Instance();

    // A scheduler of its own (tests and benchmarks); jobs report to Instance().
    CTransferLimiter();
    CTransferLimiter(const CTransferLimiter&) = delete;
    CTransferLimiter& operator=(const CTransferLimiter&) = delete;

    // Appends the job to the queue. A job registers once; later calls do nothing. Any thread.
    void RegisterTransfer(const std::shared_ptr<IScheduledTransfer>& job);
    // The job may have become startable again (it went back to Waiting): it takes up its old place
    // in its server's queue. Any thread, no job lock held.
    void MarkWaiting(const std::shared_ptr<IScheduledTransfer>& job);
    // Drops queue entries of jobs that are gone or can no longer start, from the front of each
    // server's queue (the rest go when a pass reaches them). Any thread.
    void RemoveFinishedTransfers();

    // SimultaneousTransferLimit minus the running count (negative after a lowered limit).
    std::int64_t GetFreeSlots() const;
    // One scheduling pass: starts waiting jobs in queue order while slots are free, skipping jobs
    // whose server is at its limit (they never hold back jobs of other servers); a job started in the
    // pass counts against its server for the rest of the pass. Running jobs above a lowered limit keep
    // running; the pass logs their number. Passes run one at a time; a pass started inside a pass on
    // the same thread (a job's start ending at once) runs nested. Does nothing while scheduling is
    // disabled. Any thread, no job lock held.
    void ScheduleTransfers();

    // Called by every job on each progress report, on its worker thread, with the bytes the job moved
    // since its previous report. All jobs share one budget of SpeedLimit bytes per second: the bytes
    // are booked on a shared clock that advances by bytes / SpeedLimit (and never lags the present by
    // more than a quarter second of credit), and the caller sleeps until the clock has caught up with
    // its booking, or until `stop` is set (the job's client was paused, cancelled or is shutting
    // down). Over any stretch of time the jobs together move at most SpeedLimit bytes per second
    // plus the credit. A raised limit forgives what was booked under the old one; 0xFFFFFFFF (no
    // limit) never sleeps, it only yields.
    void ThrottleSpeed(const plib::CEvent& stop, std::uint64_t bytes);
    // The same at the moment `now` (steady milliseconds) of the shared clock.
    void ThrottleSpeedAt(const plib::CEvent& stop, std::uint64_t bytes, double now);
    // The sleep that the last call asked for in milliseconds (for tests and benchmarks).
    double GetThrottleSleep() const;

    // A job took a client (+1) or gave it back (-1); `server` is its GetServerKey. Any thread.
    void ClientAttached(const plib::TString& server);
    void ClientReleased(const plib::TString& server);
    int GetRunningCount() const { return m_Running.load(); }

    // The summed speed of all top-level jobs in bytes per second, written by the transfers window on
    // each refresh.
    void SetTotalSpeed(std::uint32_t bytesPerSecond) { m_TotalSpeed = bytesPerSecond; }
    std::uint32_t GetTotalSpeed() const { return m_TotalSpeed.load(); }

    // The transfers window disables scheduling while it removes, pauses or resumes jobs.
    void EnableScheduling(bool enabled) { m_SchedulingEnabled = enabled; }
    bool IsSchedulingEnabled() const { return m_SchedulingEnabled.load(); }

private:
    struct CServerQueue {
        std::map<std::uint64_t, std::weak_ptr<IScheduledTransfer>> waiting;  // by queue position
        std::uint32_t running = 0;
    };
    void DropStaleHead(CServerQueue& queue);

    std::atomic<std::uint32_t> m_TotalSpeed{0};
    std::atomic<int> m_Running{0};
    std::atomic<bool> m_SchedulingEnabled{true};

    plib::CDualMutex m_ListLock;
    std::map<plib::TString, CServerQueue> m_Servers;  // by GetServerKey
    std::uint64_t m_NextPosition = 1;

    plib::CCriticalSection m_PassLock;

    mutable std::mutex m_ThrottleLock;
    double m_Sleep = 0;
    double m_BookedUntil = 0;  // the shared clock, steady milliseconds
    std::uint32_t m_LastLimit = 0;
};

// A job's speed: the bytes of its samples over roughly the last minute, measured up to the present
// moment, so it falls while no progress arrives. Written by the job's worker, read by the window;
// every operation takes the meter's lock.
class CTransferSpeedMeter
{
public:
    // Records the running total `bytes` (0 records nothing) at the current tick and recomputes.
    void AddSample(std::uint64_t bytes) { AddSampleAt(bytes, GetTickCount()); }
    void AddSampleAt(std::uint64_t bytes, DWORD now);
    // Recomputes (AddSample of 0) and returns bytes per second.
    double GetSpeed() { return GetSpeedAt(GetTickCount()); }
    double GetSpeedAt(DWORD now);
    // The last computed speed; a folder job keeps its children's sum here.
    double GetStoredSpeed() const;
    void SetSpeed(double bytesPerSecond);

private:
    struct Sample {
        DWORD tick;
        std::uint64_t bytes;
    };
    plib::CDualMutex m_Lock;
    // Made at the first sample: most jobs of a long queue never get one (waiting, paused, complete,
    // folders), and an empty deque already holds a block of its own.
    std::optional<std::deque<Sample>> m_Samples;
    double m_Speed = 0;
};
