// Captures what the application logger receives while the object lives (every level), so a test can
// check the log lines of the code it drives. Header-only: only tests that link plib include it.
#pragma once

#include "base/logger.h"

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
            std::lock_guard guard(lock);
            lines.emplace_back(entry.Level, entry.Text.ToUtf8());
        }
        mutable std::mutex lock;
        std::vector<std::pair<int, std::string>> lines;
    };

    std::shared_ptr<plib::CLogger> m_logger;
    std::shared_ptr<CSink> m_sink;
    std::shared_ptr<plib::ILogEntryWriter> m_previous;
};

}  // namespace testsupport
