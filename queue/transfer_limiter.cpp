// The transfer scheduler, the speed limiter and the speed meter.
#include "queue/transfer_limiter.h"

#include <algorithm>
#include <chrono>

#include <queue>
#include <thread>
#include <unordered_map>

#include "base/logger.h"
#include "transfer/options.h"

namespace {

// Samples older than this many milliseconds (one minute) are dropped from a job's speed meter,
// though the last two always stay.
constexpr DWORD kSpeedWindowMs = 60000;

}  // namespace

CTransferLimiter& CTransferLimiter::Instance()
{
    // The function-local static is set once, on the first call, and the language makes that
    // one-time initialization safe when several threads call at once.
    static CTransferLimiter* instance = plib::GetProcessSingleton<CTransferLimiter>();
    return *instance;
}

CTransferLimiter::CTransferLimiter() = default;

void CTransferLimiter::RegisterTransfer(const std::shared_ptr<IScheduledTransfer>& job)
{
    if (!job) return;
    plib::CWriteLocalLock lock(m_ListLock);
    // The check and the numbering both happen under the list lock, so two racing registrations of
    // one job cannot both get a place.
    if (job->m_QueuePosition.load() != 0) return;
    // Numbering starts at 1, so 0 keeps meaning "not registered". Positions only grow, so each
    // server map's first entry is its earliest job.
    std::uint64_t position = m_NextPosition++;
    job->m_QueuePosition = position;
    m_Servers[job->GetServerKey()].waiting.emplace(position, job);
}

void CTransferLimiter::MarkWaiting(const std::shared_ptr<IScheduledTransfer>& job)
{
    if (!job) return;
    plib::CWriteLocalLock lock(m_ListLock);
    std::uint64_t position = job->m_QueuePosition.load();
    if (position == 0) return;
    // emplace leaves an entry that is already there untouched, so a repeated call keeps one entry
    // at the job's original place. It also recreates a server entry that RemoveFinishedTransfers
    // erased.
    m_Servers[job->GetServerKey()].waiting.emplace(position, job);
}

void CTransferLimiter::DropStaleHead(CServerQueue& queue)
{
    // This stops at the first live, startable job; stale entries behind it stay until a pass pops
    // them.
    while (!queue.waiting.empty()) {
        std::shared_ptr<IScheduledTransfer> job = queue.waiting.begin()->second.lock();
        if (job && job->CanStart()) return;
        queue.waiting.erase(queue.waiting.begin());
    }
}

void CTransferLimiter::RemoveFinishedTransfers()
{
    plib::CWriteLocalLock lock(m_ListLock);
    for (auto it = m_Servers.begin(); it != m_Servers.end();) {
        DropStaleHead(it->second);
        // A server entry is erased only when nothing waits and nothing runs, so a running count is
        // never lost.
        if (it->second.waiting.empty() && it->second.running == 0) it = m_Servers.erase(it);
        else ++it;
    }
}

std::int64_t CTransferLimiter::GetFreeSlots() const
{
    return static_cast<std::int64_t>(ReadTransferOptions().SimultaneousTransferLimit) - m_Running.load();
}

void CTransferLimiter::ClientAttached(const plib::TString& server)
{
    plib::CWriteLocalLock lock(m_ListLock);
    ++m_Servers[server].running;
    ++m_Running;
}

void CTransferLimiter::ClientReleased(const plib::TString& server)
{
    plib::CWriteLocalLock lock(m_ListLock);
    auto it = m_Servers.find(server);
    // The guard keeps the unsigned per-server count from wrapping below zero, while the global
    // count is lowered in every case.
    if (it != m_Servers.end() && it->second.running > 0) --it->second.running;
    --m_Running;
}

void CTransferLimiter::ScheduleTransfers()
{
    if (!m_SchedulingEnabled) return;
    plib::CScopedLock pass(m_PassLock);

    const TransferOptions options = ReadTransferOptions();
    std::int64_t free = static_cast<std::int64_t>(options.SimultaneousTransferLimit) - m_Running.load();
    const std::uint32_t perServer = options.SimultaneousTransferLimitPerServer;

    std::vector<std::shared_ptr<IScheduledTransfer>> toStart;
    std::uint64_t overLimit = 0;
    {
        plib::CWriteLocalLock lock(m_ListLock);
        std::uint64_t overServers = 0;
        for (const auto& [name, queue] : m_Servers)
            if (queue.running > perServer) overServers += queue.running - perServer;
        // For example, with a limit of 2 and 5 running, free is -3, giving 3. Per-server excess
        // sums to 2 if one server runs 4 with a per-server limit of 2, so overLimit is 3.
        overLimit = std::max<std::uint64_t>(free < 0 ? static_cast<std::uint64_t>(-free) : 0, overServers);

        // The next waiting job of every server below its limit, the earliest queue position first.
        using Head = std::pair<std::uint64_t, CServerQueue*>;
        // This is a min-heap on each server's earliest position, so starts follow the global queue
        // order across servers. With A at {1,4} and B at {2,3}, the order is 1, 2, 3, 4, unless a
        // server reaches its limit.
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
        std::unordered_map<CServerQueue*, std::uint32_t> startedHere;
        if (free > 0) {
            for (auto& [name, queue] : m_Servers)
                if (queue.running < perServer && !queue.waiting.empty()) heads.emplace(queue.waiting.begin()->first, &queue);
        }
        while (free > 0 && !heads.empty()) {
            CServerQueue* queue = heads.top().second;
            heads.pop();
            auto entry = queue->waiting.begin();
            std::shared_ptr<IScheduledTransfer> job = entry->second.lock();
            // The entry goes whether the job starts or is stale; a job that later returns to
            // Waiting comes back through MarkWaiting.
            queue->waiting.erase(entry);
            if (job && job->CanStart()) {
                toStart.push_back(job);
                --free;
                ++startedHere[queue];
            }
            // Running counts rise only when a started job takes a client, so jobs started in this
            // pass are added here to keep a server within perServer.
            if (!queue->waiting.empty() && queue->running + startedHere[queue] < perServer)
                heads.emplace(queue->waiting.begin()->first, queue);
        }
    }

    if (!toStart.empty()) {
        plib::GetApplicationLogger()->Write(3, plib::TString(L"Starting ") + plib::TString(std::to_wstring(toStart.size())) +
                                                   plib::TString(L" transfers"));
        // The jobs start after the list lock is released, so a start can report to the scheduler
        // or run a nested pass.
        for (const auto& job : toStart) job->Start();
    }
    // A lowered limit does not interrupt what runs: those jobs finish, and no job starts until the
    // counts are below the limits again.
    if (overLimit > 0) {
        plib::GetApplicationLogger()->Write(3, plib::TString(std::to_wstring(overLimit)) +
                                                   plib::TString(L" transfers above the limits keep running"));
    }
}

void CTransferLimiter::ThrottleSpeed(const plib::CEvent& stop, std::uint64_t bytes)
{
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
    ThrottleSpeedAt(stop, bytes, static_cast<double>(now.count()) / 1000.0);
}

void CTransferLimiter::ThrottleSpeedAt(const plib::CEvent& stop, std::uint64_t bytes, double now)
{
    // A budget of bytes rather than a sleep steered by the measured total: the total is an average
    // over the last minute, read once a second, so a sleep steered by it keeps growing long after the
    // real speed has fallen and the jobs swing between a crawl and full speed, well above the limit
    // on average.
    constexpr double kCreditMs = 250;
    const std::uint32_t limit = ReadTransferOptions().SpeedLimit;
    double sleep = 0;
    {
        std::lock_guard<std::mutex> lock(m_ThrottleLock);
        // Resetting the clock to the credit edge drops any backlog booked under a lower limit.
        if (m_LastLimit < limit || limit == 0xFFFFFFFFu) m_BookedUntil = now - kCreditMs;
        m_LastLimit = limit;
        if (limit != 0xFFFFFFFFu) {
            // While idle, the clock lags at most 250 ms, so a pause banks at most a quarter second
            // of bytes.
            if (m_BookedUntil < now - kCreditMs) m_BookedUntil = now - kCreditMs;
            // With a limit of 1,000,000 B/s and 500,000 bytes from an idle clock, booked becomes
            // now-250+500, so the caller sleeps 250 ms. max(limit,1) avoids dividing by zero.
            m_BookedUntil += static_cast<double>(bytes) * 1000.0 / static_cast<double>(std::max<std::uint32_t>(limit, 1));
            sleep = std::max(0.0, m_BookedUntil - now);
        }
        m_Sleep = sleep;
    }
    // The clamp keeps the double-to-DWORD conversion in range.
    const auto milliseconds = static_cast<DWORD>(std::min(sleep, 4294967294.0));
    if (milliseconds == 0) std::this_thread::yield();
    else stop.Wait(milliseconds);
}

double CTransferLimiter::GetThrottleSleep() const
{
    std::lock_guard<std::mutex> lock(m_ThrottleLock);
    return m_Sleep;
}

// ---- Speed meter ----

void CTransferSpeedMeter::AddSampleAt(std::uint64_t bytes, DWORD now)
{
    plib::CWriteLocalLock lock(m_Lock);
    if (bytes != 0 && !m_Samples) m_Samples.emplace();
    if (!m_Samples) {
        m_Speed = 0;
        return;
    }
    std::deque<Sample>& samples = *m_Samples;
    if (bytes != 0) samples.push_back({now, bytes});
    while (samples.size() > 2 && now - samples.front().tick > kSpeedWindowMs) samples.pop_front();
    if (samples.size() >= 2) {
        // A falling total wraps in the unsigned subtraction and turns negative after the cast,
        // which triggers the reset below.
        const auto delta = static_cast<std::int64_t>(samples.back().bytes - samples.front().bytes);
        // The +1 avoids dividing by zero. With a front sample of 0 bytes at tick 1000, a back
        // sample of 2,000,000 bytes and now at 2999, elapsed is 2000, giving 1,000,000 B/s.
        const DWORD elapsed = now - samples.front().tick + 1;
        m_Speed = static_cast<double>(delta) * 1000.0 / static_cast<double>(elapsed);
    } else {
        m_Speed = 0;
    }
    // Only a falling total (a transfer that started over) resets the meter; any speed above zero is
    // real, however fast (a loopback or 10 GbE copy runs well above 100 MiB/s).
    if (m_Speed < 0) {
        m_Speed = 0;
        samples.clear();
    }
}

double CTransferSpeedMeter::GetSpeedAt(DWORD now)
{
    // A zero sample adds nothing but recomputes against the present moment, so the speed falls
    // while no progress arrives.
    AddSampleAt(0, now);
    return GetStoredSpeed();
}

double CTransferSpeedMeter::GetStoredSpeed() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_Speed;
}

void CTransferSpeedMeter::SetSpeed(double bytesPerSecond)
{
    plib::CWriteLocalLock lock(m_Lock);
    m_Speed = bytesPerSecond;
}
