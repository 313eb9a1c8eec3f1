// plib::CLogger: the diagnostics of every component. One process-wide application logger
// (GetApplicationLogger) and one logger per transfer client.
//
// A logger turns each message into a CLogEntry (thread, level, local time, text), queues it and
// hands the queued entries to its current writer (an ILogEntryWriter: the log file writer of
// base/log_file_writer.h, or the log window's writer). Delivery happens on the calling thread,
// inside Write: there is no writer thread. When Write returns, the entry (and every entry queued
// before it) has been passed to the writer, unless no writer is set; then entries wait in the
// queue, the newest 1000 or so of them, until the first Write after a writer has been set.
//
// Levels: 0 TRACE, 1 DEBUG, 2 WARNING, 3 LOGIC, 4 ERROR, 5 ASSERTION FAILURE.
//
// Soft assertions: a failed internal check is logged at level 5 on the application logger as
// "<qualified function> <condition as written>", and the code goes on with its failure value:
//
//     if (!PLIB_SOFT_ASSERT("plib::CThread::GetId", m_Impl))
//         return static_cast<DWORD>(-1);
//
// Scoped trace: PLIB_TRACE_SCOPE(logger, "Name") logs "> Name" at level 0 on entry and "< Name"
// on exit, with one '>' or '<' per nesting level of traces on the thread.
#pragma once

#include "base/sync.h"
#include "base/thread.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace plib {

// The log levels. Any other value is a valid level with an empty name.
enum LogLevel : std::int32_t {
    LogTrace = 0,
    LogDebug = 1,
    LogWarning = 2,
    LogLogic = 3,
    LogError = 4,
    LogAssertionFailure = 5,
};

// "TRACE", "DEBUG", "WARNING", "LOGIC", "ERROR", "ASSERTION FAILURE"; "" for any other level.
const wchar_t* GetLogLevelName(std::int32_t level);

struct CLogEntry {
    DWORD ThreadId = 0;          // GetCurrentThreadId of the writing thread
    std::int32_t Level = 0;
    SYSTEMTIME Time;             // local time of creation
    TString Text;
    bool ShortForm = false;      // the log window sets it on its copies
};

// A receiver of log entries. The logger passes an entry only when its level is at least the
// writer's minimum level. Write is called on whichever thread logs; one logger never calls its
// writer from two threads at once.
class ILogEntryWriter {
public:
    explicit ILogEntryWriter(std::int32_t minimumLevel = 1) : m_MinimumLevel(minimumLevel) {}
    virtual ~ILogEntryWriter() = default;
    virtual void Write(const CLogEntry& entry) = 0;

    std::int32_t GetMinimumLevel() const { return m_MinimumLevel; }

protected:
    std::int32_t m_MinimumLevel;
};

// The entries waiting for delivery. The event is set exactly while the queue is not empty.
class CLogEntryQueue {
public:
    static constexpr std::size_t kLimit = 1000;

    // Drops the oldest entries while more than kLimit wait, then appends the entry.
    void Push(CLogEntry entry);
    // Takes out the oldest entry; false when the queue is empty.
    bool Pop(CLogEntry& entry);
    std::size_t Size() const;
    CEvent GetEvent() const { return m_Event; }

private:
    CEvent m_Event;
    std::deque<CLogEntry> m_Entries;
    CDualMutex m_Mutex;
};

// A named logger. Its thread part is never started: every Write delivers on the calling thread.
// Thread-safe: any thread may log to any logger and replace its writer at any time.
class CLogger : public CThread {
public:
    // Logs its first message at level 3: "Starting logging", + " for the " + name when the name is
    // not empty.
    explicit CLogger(const TString& name = TString());
    // Entries still waiting (no writer) are lost.
    ~CLogger() override;

    // Queues one entry and delivers every waiting entry, in queue order, to the current writer.
    // Never throws.
    void Write(std::int32_t level, const TString& text);

    // Replaces the writer (an empty pointer removes it). Waiting entries are delivered by the next
    // Write.
    void SetWriter(std::shared_ptr<ILogEntryWriter> writer);
    std::shared_ptr<ILogEntryWriter> GetWriter() const { return m_Writer.Get(); }

    // Entries waiting for a writer.
    std::size_t GetQueuedCount() const { return m_Queue.Size(); }

protected:
    // One delivery pass: passes waiting entries to the writer until the queue is empty or no
    // writer is set; entries below the writer's minimum level are dropped.
    DWORD Run() override;

private:
    CGuardedPtr<std::shared_ptr<ILogEntryWriter>> m_Writer;
    CLogEntryQueue m_Queue;
    // Held for a whole delivery pass, so that lines reach the writer in the order they were
    // queued and a thread's lines keep their order. Re-entrant: a writer may log.
    std::recursive_mutex m_Delivery;
};

// The process-wide application logger, named "application". Created on the first call (one
// creation even when several threads ask at once) and never destroyed. From its creation on,
// the problem reports of the lowest plib layers (base/report_hook.h: thread stop time-outs, their
// soft assertions) are entries of this logger.
std::shared_ptr<CLogger> GetApplicationLogger();

// Logs "<function> <condition>" at level 5 on the application logger.
void LogSoftAssertion(const char* function, const char* condition);

// The line of an entry, ended by "\n"; the text is trimmed of " \t\n\r" first.
//   long form (files):      "[%04d] %02d-%02d-%02d %02d:%02d:%02d.%03d [%d %7s] : " + text
//                           thread id, year, month, day, hour, minute, second, milliseconds,
//                           level number, level name right-aligned in 7 (longer names not cut)
//                           e.g. "[1234] 2008-03-05 14:07:09.045 [3   LOGIC] : Connected"
//   short form (window):    "%02d-%02d-%02d %02d:%02d:%02d.%03d %s: " + text, the level name
//                           only for levels 4 and 5
//                           e.g. "2008-03-05 14:07:09.045 : Connected",
//                                "2008-03-05 14:07:09.045 ERROR: Connected"
TString FormatLogEntry(const CLogEntry& entry);

// Scoped trace of a function on `logger` at level 0; nested scopes on one thread show as
// ">", ">>" ... on the way in and ... "<<", "<" on the way out.
void TraceScopeEnter(CLogger& logger, const TString& name);
void TraceScopeExit(CLogger& logger, const TString& name);

class CTraceScope {
public:
    CTraceScope(std::shared_ptr<CLogger> logger, const TString& name);
    ~CTraceScope();
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

private:
    std::shared_ptr<CLogger> m_Logger;
    TString m_Name;
};

} // namespace plib

using plib::FormatLogEntry;
using plib::GetApplicationLogger;
using plib::TraceScopeEnter;
using plib::TraceScopeExit;

// True when `condition` holds; otherwise logs the soft assertion "<function> <condition>" and
// gives false.
#define PLIB_SOFT_ASSERT(function, condition) \
    (static_cast<bool>(condition) ? true : (::plib::LogSoftAssertion((function), #condition), false))

#define PLIB_TRACE_CONCAT2(a, b) a##b
#define PLIB_TRACE_CONCAT(a, b) PLIB_TRACE_CONCAT2(a, b)
#define PLIB_TRACE_SCOPE(logger, name) \
    ::plib::CTraceScope PLIB_TRACE_CONCAT(plibTraceScope_, __LINE__)((logger), ::plib::TString(name))
