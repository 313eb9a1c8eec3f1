// Stand-ins for the transfer job tests: an inner client whose calls end with scripted codes (wrapped
// by the real reconnecting wrapper), and a transfers window that records what the jobs tell it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/types.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fast_xml_archive.h"
#include "base/logger.h"
#include "base/file_utils.h"
#include "base/working_entry.h"
#include "queue/file_transfer.h"
#include "transfer/clients/client_ex.h"
#include "support/test_data.h"
#include "transfer/options.h"

namespace jobtest {

// Every call takes the next code of its script (the last one repeats). A download appends its chunk
// to the local file (a resumed transfer continues the file), or writes it over the file when downloads
// may not resume; transfers report half-way progress and a final report with their code. A complete
// transfer proves its copy unless `proves` is cleared.
class CScriptedClient : public Ftp::IClient
{
public:
    ~CScriptedClient() override { Stop(60000); }

    Ftp::ErrorCode Connect(const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override
    {
        ++connects;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            ports.push_back(a.GetPort());
        }
        Announce([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnConnect(r, a, u, p); });
        Ftp::ErrorCode result(L"", Next(connectCodes));
        // Taken before the hook runs, as a report in flight holds its handler.
        std::shared_ptr<Ftp::IClientHandler> handler = GetHandler().lock();
        if (beforeConnectReport) beforeConnectReport();
        LogResult(result);
        if (handler) handler->OnConnect(result, a, u, p);
        return result;
    }
    // A listing holds a file of each name of `listedFiles` (none by default).
    Ftp::ErrorCode ListFiles(const plib::TString&, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        for (const std::string& name : listedFiles) {
            WIN32_FIND_DATAW entry{};
            entry.cFileName = plib::TString::FromUtf8(name).ToStdWString();
            entries.push_back(entry);
        }
        return Ftp::ErrorCode(L"", Next(listCodes));
    }
    Ftp::ErrorCode Upload(const plib::TString& local, const plib::TString& remote, std::uint64_t) override
    {
        return Transfer(true, local, remote);
    }
    Ftp::ErrorCode Download(const plib::TString& local, const plib::TString& remote) override
    {
        return Transfer(false, local, remote);
    }
    Ftp::ErrorCode CreateDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode RemoveDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode DeleteFile(const plib::TString& path) override
    {
        deleting = true;
        if (deleteDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(deleteDelayMs));
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            deleted.push_back(path.ToUtf8());
        }
        return Ftp::ErrorCode(L"", Next(deleteCodes));
    }
    Ftp::ErrorCode Rename(const plib::TString&, const plib::TString&) override { return {}; }
    // The remote file as it is now: the next size of `stateSizes` (`size` when there is none), no
    // time, and the next code of `stateCodes`.
    Ftp::ErrorCode GetFileState(const plib::TString&, WIN32_FIND_DATAW& entry) override
    {
        ++looks;
        entry = WIN32_FIND_DATAW{};
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            std::uint64_t now = size;
            if (!stateSizes.empty()) {
                now = stateSizes.front();
                if (stateSizes.size() > 1) stateSizes.pop_front();
            }
            SetFindDataSize(entry, now);
        }
        return Ftp::ErrorCode(L"", Next(stateCodes));
    }
    bool IsLastTransferProven() const override { return m_LastProven; }
    Ftp::ErrorCode SetTransferType(bool) override
    {
        ++types;
        return Ftp::ErrorCode(L"", Next(typeCodes));
    }
    void AbortOperation() override { m_Woken.Set(); }

    std::vector<std::string> Deleted()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return deleted;
    }

    int Next(std::deque<int>& codes)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (codes.empty()) return 0;
        int code = codes.front();
        if (codes.size() > 1) codes.pop_front();
        return code;
    }

    std::deque<int> connectCodes{0}, listCodes{0}, typeCodes{0}, transferCodes{4}, deleteCodes{0}, stateCodes{0};
    std::deque<std::uint64_t> stateSizes;
    std::vector<std::string> listedFiles;
    std::atomic<int> connects{0}, types{0}, transfers{0}, depth{0}, maxDepth{0}, looks{0};
    std::vector<int> ports;
    std::vector<std::string> deleted;
    std::string chunk = "data";
    // The text of every transfer's result (a server's message).
    std::string transferText;
    // A delete takes this long whatever happens meanwhile (a server slow to answer); `deleting` is
    // set as it begins.
    DWORD deleteDelayMs = 0;
    std::atomic<bool> deleting{false};
    std::uint64_t size = 1000;
    // Progress reports per transfer and the pause between them (a throttled transfer makes many).
    int progressReports = 0;
    DWORD reportPauseMs = 0;
    std::function<void()> beforeConnectReport;
    // Runs in every transfer after its bytes and before its end (what changes on disk meanwhile).
    std::function<void()> duringTransfer;
    std::atomic<bool> proves{true};
    // The bytes a complete transfer's final report gives as written (0: `size`).
    std::uint64_t writtenAtEnd = 0;

private:
    Ftp::ErrorCode Transfer(bool upload, const plib::TString& local, const plib::TString& remote)
    {
        ++transfers;
        int d = ++depth;
        int seen = maxDepth.load();
        while (d > seen && !maxDepth.compare_exchange_weak(seen, d)) {
        }
        auto report = [&](int code, std::uint64_t done) {
            Ftp::ErrorCode r(L"", code);
            if (auto h = GetHandler().lock()) h->OnTransfer(r, upload, local, remote, done, size);
        };
        report(Ftp::kInProgress, 0);
        for (int i = 1; i <= progressReports; ++i) {
            if (m_Woken.Wait(reportPauseMs)) break;
            report(Ftp::kInProgress, size * i / (progressReports + 1));
        }
        if (!upload) {
            // As a real client: the job's preparer allows a file before it is created or emptied.
            const bool creates = !GetResumeDownloads() || !std::filesystem::exists(local.ToUtf8());
            if (const LocalTargetPreparer prepare = GetLocalTargetPreparer(); creates && prepare) {
                const Ftp::ErrorCode prepared = prepare(local);
                if (!IsErrorCodeSuccess(prepared)) {
                    --depth;
                    return Report(prepared, [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) {
                        h.OnTransfer(r, upload, local, remote, 0, size);
                    });
                }
            }
            std::ofstream out(local.ToUtf8(), (GetResumeDownloads() ? std::ios::app : std::ios::trunc) | std::ios::binary);
            out << chunk;
        }
        if (duringTransfer) duringTransfer();
        Ftp::ErrorCode result(plib::TString::FromUtf8(transferText), m_Woken.Wait(0) ? Ftp::kCancelled : Next(transferCodes));
        m_LastProven = proves && (result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete);
        --depth;
        return Report(result, [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) {
            const std::uint64_t written = writtenAtEnd ? writtenAtEnd : size;
            h.OnTransfer(r, upload, local, remote, r.code == Ftp::kTransferComplete ? written : 0, size);
        });
    }

    std::mutex m_Lock;
    plib::CEvent m_Woken;
    std::atomic<bool> m_LastProven{false};
};

// What the transfers window was told.
class CWindowRecorder : public IFileTransferWindow
{
public:
    void UpdateTransfer(const std::shared_ptr<CFileTransfer>&, bool added, bool raised) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++updates;
        raisedUpdates += raised ? 1 : 0;
        addedUpdates += added ? 1 : 0;
    }
    void AddStatusMessage(const plib::TString& text) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            messages.push_back(text.ToUtf8());
        }
        if (onMessage) onMessage(text.ToUtf8());
    }
    // Hears each status message on the thread that adds it, after it is recorded (a job's worker
    // adds the line of its transfer's end before anything else of the job's end runs).
    std::function<void(const std::string&)> onMessage;
    void HideTransfer(const std::weak_ptr<CFileTransfer>& job) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        hiddenJobs.push_back(job);
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return messages;
    }
    bool HasMessage(const std::string& part)
    {
        for (const auto& m : Messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits until a status message holds `part`; whether one came within `timeout`.
    bool WaitForMessage(const std::string& part, std::chrono::milliseconds timeout)
    {
        for (const auto until = std::chrono::steady_clock::now() + timeout; !HasMessage(part);) {
            if (std::chrono::steady_clock::now() >= until) return HasMessage(part);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The jobs hidden so far, in the order of the calls (a job that has gone is still told apart).
    std::vector<std::weak_ptr<CFileTransfer>> HiddenJobs()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return hiddenJobs;
    }
    int Updates()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return updates;
    }

private:
    std::mutex m_Lock;
    int updates = 0, raisedUpdates = 0, addedUpdates = 0;
    std::vector<std::string> messages;
    std::vector<std::weak_ptr<CFileTransfer>> hiddenJobs;
};

// Installs a factory for the scope of a test; restores the previous one after.
class CFactoryScope
{
public:
    explicit CFactoryScope(TransferClientFactory factory) : m_Previous(SetTransferClientFactory(std::move(factory))) {}
    ~CFactoryScope() { SetTransferClientFactory(m_Previous); }

private:
    TransferClientFactory m_Previous;
};

// The connection logs of the jobs' clients, in one: a factory that makes each client with `make` and
// writes its log here (every level), as the log window would show it.
class CJobClientsLog : public plib::ILogEntryWriter
{
public:
    CJobClientsLog() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lines.emplace_back(entry.Level, entry.Text.ToUtf8());
    }
    static TransferClientFactory Factory(std::shared_ptr<CJobClientsLog> log, TransferClientFactory make)
    {
        return [log, make](const CRegisteredFtpServer& server) {
            std::shared_ptr<Ftp::CClientEx> client = make(server);
            if (client) client->GetLogger()->SetWriter(log);
            return client;
        };
    }
    // The lines that hold `text` (at `level`, or at any level for -1).
    std::vector<std::string> Find(const std::string& text, int level = -1) const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<std::string> found;
        for (const auto& [l, line] : m_Lines)
            if ((level < 0 || l == level) && line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lines.clear();
    }
    // Every line, "[level] text", one a line.
    std::string Dump() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::string all;
        for (const auto& [l, line] : m_Lines) all += "[" + std::to_string(l) + "] " + line + "\n";
        return all;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<std::pair<int, std::string>> m_Lines;
};

// A file job of the record between `source` and `target` (paths as the job takes them), size 1000
// unless given, reporting to `window`.
inline std::shared_ptr<CFileTransfer> MakeFileJob(const CRegisteredFtpServer& server, bool upload, const std::string& source,
                                                  const std::string& target, bool move,
                                                  std::shared_ptr<IFileTransferWindow> window, std::uint64_t size = 1000)
{
    auto job = CFileTransfer::CreateFileTransfer();
    job->SetServer(server);
    job->SetWindow(window);
    job->SetUpload(upload);
    WIN32_FIND_DATAW entry;
    entry.cFileName = plib::TString::FromUtf8(source).ToStdWString();
    SetFindDataSize(entry, size);
    job->SetSourceEntry(entry);
    job->SetTargetPath(plib::TString::FromUtf8(target));
    job->SetMove(move);
    return job;
}

// The job's saved record written to `file` and read back into a new job (its leaves as the record
// holds them are in `written`, as "name=value" lines).
inline std::shared_ptr<CFileTransfer> ReadBackRecord(CFileTransfer& job, const std::filesystem::path& file,
                                              std::vector<std::string>* written = nullptr)
{
    {
        plib::SharedFile out = plib::CreateSharedFile(std::fopen(file.c_str(), "wb"));
        plib::CFastXmlArchive archive(out, true);
        archive.BeginElement(L"Transfer");
        job.Serialize(archive);
        archive.EndElement(L"Transfer");
        plib::CloseSharedFile(out);
    }
    if (written) {
        // UTF-16LE lines "<name>", value, "</name>"; the record's leaves hold ASCII here.
        std::string text;
        const std::string bytes = testsupport::ReadWholeFile(file);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
        }
        for (std::size_t i = 0; i + 2 < lines.size(); ++i)
            if (lines[i].size() > 2 && lines[i][0] == '<' && lines[i][1] != '/' && lines[i + 2] == "</" + lines[i].substr(1))
                written->push_back(lines[i].substr(1, lines[i].size() - 2) + "=" + lines[i + 1]);
    }
    auto back = CFileTransfer::CreateFileTransfer();
    plib::SharedFile in = plib::CreateSharedFile(std::fopen(file.c_str(), "rb"));
    plib::CFastXmlArchive archive(in, false);
    if (archive.FindElement(L"Transfer")) back->Serialize(archive);
    plib::CloseSharedFile(in);
    return back;
}

// Sets the transfer limits for the scope of a test.
class CTransferOptionsScope
{
public:
    CTransferOptionsScope(std::uint32_t limit, std::uint32_t perServer, std::uint32_t speed = 0xFFFFFFFFu)
        : m_Saved(ReadTransferOptions())
    {
        TransferOptions options = m_Saved;
        options.SimultaneousTransferLimit = limit;
        options.SimultaneousTransferLimitPerServer = perServer;
        options.SpeedLimit = speed;
        WriteTransferOptions(options);
    }
    ~CTransferOptionsScope() { WriteTransferOptions(m_Saved); }

private:
    TransferOptions m_Saved;
};

// A job's status as a failure message shows it: its state, code and text.
inline std::string DescribeStatus(const CFileTransfer::CTransferStatus& status)
{
    static const char* const states[] = {"waiting", "paused", "active"};
    const bool known = status.state >= 0 && status.state < 3;
    return std::string("state ") + (known ? states[status.state] : std::to_string(status.state).c_str()) +
           ", code " + std::to_string(status.result.code) + ", text \"" + status.result.GetText(true).ToUtf8() + "\"";
}

// Polls `predicate` every 5 ms until it holds or `timeout` has passed; true when it held.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until the job has ended: its status has left "In progress" and its worker has come back from
// the run, so that everything the run does after it sets the status (the completion report, the
// scheduler's next pass, the window's last update) is done and seen by the caller. After `timeout` a
// failure that shows the job's status.
inline ::testing::AssertionResult WaitForEnd(const std::shared_ptr<CFileTransfer>& job,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    // The status first: a run that has set it is under way until IsRunEnded.
    if (WaitUntil([&] { return job->GetStatus().result.code != Ftp::kInProgress && job->IsRunEnded(); }, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the job had not ended after " << timeout.count()
                                         << " ms: " << DescribeStatus(job->GetStatus())
                                         << (job->IsRunEnded() ? "" : ", its run still under way");
}

// The processes whose parent is `parent`, then theirs, deepest first (a server's sessions).
inline std::vector<pid_t> Descendants(pid_t parent)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> found;
    std::function<void(pid_t)> walk = [&](pid_t p) {
        for (pid_t c : children[p]) {
            walk(c);
            found.push_back(c);
        }
    };
    walk(parent);
    return found;
}

}  // namespace jobtest
