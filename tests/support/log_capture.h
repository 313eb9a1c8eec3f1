// Captures what the application logger receives while the object lives (every level), so a test can
// check the log lines of the code it drives. Header-only: only tests that link plib include it.
#pragma once

#include "base/logger.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class CLogCapture {
public:
    CLogCapture() : CLogCapture(plib::GetApplicationLogger()) {}
    // What `logger` (a client's session log, GetLoggerPtr) receives.
    explicit CLogCapture(std::shared_ptr<plib::CLogger> logger) : m_logger(std::move(logger)), m_sink(std::make_shared<CSink>())
    {
        m_previous = m_logger->GetWriter();
        m_logger->SetWriter(m_sink);
    }
    ~CLogCapture() { m_logger->SetWriter(m_previous); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // (level, UTF-8 text) in the order written.
    std::vector<std::pair<int, std::string>> Lines() const
    {
        std::lock_guard guard(m_sink->lock);
        return m_sink->lines;
    }
    // True when a line at `level` (any level for -1) contains `text`.
    bool Contains(const std::string& text, int level = -1) const
    {
        for (const auto& [l, t] : Lines())
            if ((level < 0 || l == level) && t.find(text) != std::string::npos)
                return true;
        return false;
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : Lines())
            n += line.second.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Called with each line's level and text as it is written, on the writing thread (a client's
    // worker: the call comes before the client goes on), until the capture ends.
    void OnLine(std::function<void(int, const std::string&)> call)
    {
        std::lock_guard guard(m_sink->lock);
        m_sink->onLine = std::move(call);
    }
    void Clear()
    {
        std::lock_guard guard(m_sink->lock);
        m_sink->lines.clear();
    }
    std::string Dump() const
    {
        std::string all;
        for (const auto& [l, t] : Lines())
            all += "[" + std::to_string(l) + "] " + t + "\n";
        return all;
    }

private:
    struct CSink : plib::ILogEntryWriter {
        CSink() : plib::ILogEntryWriter(0) {}
        void Write(const plib::CLogEntry& entry) override
        {
            std::function<void(int, const std::string&)> call;
            const std::string text = entry.Text.ToUtf8();
            {
                std::lock_guard guard(lock);
                lines.emplace_back(entry.Level, text);
                call = onLine;
            }
            if (call)
                call(entry.Level, text);
        }
        mutable std::mutex lock;
        std::vector<std::pair<int, std::string>> lines;
        std::function<void(int, const std::string&)> onLine;
    };

    std::shared_ptr<plib::CLogger> m_logger;
    std::shared_ptr<CSink> m_sink;
    std::shared_ptr<plib::ILogEntryWriter> m_previous;
};

// Counts the refused connections that a client's session log tells of (one error line each) and
// calls `then` at the `n`-th, on the client's thread before it goes on (a server that comes back
// right then). The count goes on after it.
inline std::shared_ptr<std::atomic<int>> OnRefusal(CLogCapture& session, int n, std::function<void()> then)
{
    auto refusals = std::make_shared<std::atomic<int>>(0);
    session.OnLine([refusals, n, then = std::move(then)](int level, const std::string& line) {
        if (level == plib::LogError && line.find("Connection refused") != std::string::npos && ++*refusals == n)
            then();
    });
    return refusals;
}

}  // namespace testsupport
