// The logger, its entry queue, the application logger, soft assertions, line formats and traces.
#include "base/logger.h"

#include "base/report_hook.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>

namespace plib {

namespace {

// Problem reports of the lowest layers go to the application logger. A report raised while this
// thread is already inside one (the logger's own locks failing) goes to standard error instead
// of looping.
void ReportToApplicationLogger(int level, const TString& text)
{
    static thread_local bool reporting = false;
    if (reporting) {
        const std::string line = "corvane: [level " + std::to_string(level) + "] " + text.ToUtf8() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    reporting = true;
    GetApplicationLogger()->Write(level, text);
    reporting = false;
}

std::atomic<std::shared_ptr<CLogger>*> g_applicationLogger{nullptr};

// Nesting depth of scoped traces per thread. Never destroyed: a thread may trace during exit.
struct CTraceDepths {
    CDualMutex Mutex;
    std::map<DWORD, int> Depths;
};

CTraceDepths& GetTraceDepths()
{
    static CTraceDepths* depths = new CTraceDepths();
    return *depths;
}

// Created during static initialisation, before a second thread can exist.
const CTraceDepths& g_traceDepthsAtStartup = GetTraceDepths();

} // namespace

const wchar_t* GetLogLevelName(std::int32_t level)
{
    switch (level) {
    case LogTrace:
        return L"TRACE";
    case LogDebug:
        return L"DEBUG";
    case LogWarning:
        return L"WARNING";
    case LogLogic:
        return L"LOGIC";
    case LogError:
        return L"ERROR";
    case LogAssertionFailure:
        return L"ASSERTION FAILURE";
    default:
        return L"";
    }
}

// ---- Queue ------------------------------------------------------------------------------------

void CLogEntryQueue::Push(CLogEntry entry)
{
    CWriteLocalLock lock(m_Mutex);
    while (m_Entries.size() > kLimit)
        m_Entries.pop_front();
    const bool wasEmpty = m_Entries.empty();
    m_Entries.push_back(std::move(entry));
    if (wasEmpty)
        m_Event.Set();
}

bool CLogEntryQueue::Pop(CLogEntry& entry)
{
    CWriteLocalLock lock(m_Mutex);
    if (m_Entries.empty())
        return false;
    entry = std::move(m_Entries.front());
    m_Entries.pop_front();
    if (m_Entries.empty())
        m_Event.Reset();
    return true;
}

std::size_t CLogEntryQueue::Size() const
{
    CReadLocalLock lock(m_Mutex);
    return m_Entries.size();
}

// ---- Logger -----------------------------------------------------------------------------------

CLogger::CLogger(const TString& name)
{
    TString first(L"Starting logging");
    if (!name.IsEmpty())
        first += TString(L" for the ") + name;
    Write(LogLogic, first);
}

CLogger::~CLogger()
{
    StopBeforeDestruction(60000);   // the thread part never ran: nothing to wait for
}

void CLogger::Write(std::int32_t level, const TString& text)
{
    try {
        CLogEntry entry;
        entry.Level = level;
        entry.ThreadId = GetCurrentThreadId();
        GetLocalTime(&entry.Time);
        entry.Text = text;
        entry.ShortForm = false;
        m_Queue.Push(std::move(entry));
        if (m_Writer.Get())
            Run();
    } catch (...) {
        // Logging never becomes a failure of its caller (out of memory, a writer that threw).
    }
}

void CLogger::SetWriter(std::shared_ptr<ILogEntryWriter> writer)
{
    m_Writer.Set(std::move(writer));
}

DWORD CLogger::Run()
{
    std::lock_guard<std::recursive_mutex> delivery(m_Delivery);
    for (;;) {
        const std::shared_ptr<ILogEntryWriter> writer = m_Writer.Get();
        if (!writer)
            break;
        CLogEntry entry;
        if (!m_Queue.Pop(entry))
            break;
        if (entry.Level >= writer->GetMinimumLevel())
            writer->Write(entry);
    }
    return 0;
}

// ---- Application logger and soft assertions ---------------------------------------------------

std::shared_ptr<CLogger> GetApplicationLogger()
{
    if (std::shared_ptr<CLogger>* logger = g_applicationLogger.load(std::memory_order_acquire))
        return *logger;

    // Every creation attempt takes this lock and checks again under it, so two threads asking at
    // the first moment get one logger. The lock is re-entrant for the case that creating the
    // logger reports a problem of its own. (The pid-named mutex of the Windows design only ever
    // excluded threads of one process; a process-local lock does that without a lock file.)
    static std::recursive_mutex* creation = new std::recursive_mutex();
    std::lock_guard<std::recursive_mutex> lock(*creation);
    if (!g_applicationLogger.load(std::memory_order_acquire)) {
        auto* logger = new std::shared_ptr<CLogger>(std::make_shared<CLogger>(TString(L"application")));
        g_applicationLogger.store(logger, std::memory_order_release);
        SetProblemReportHook(&ReportToApplicationLogger);
    }
    return *g_applicationLogger.load(std::memory_order_acquire);
}

void LogSoftAssertion(const char* function, const char* condition)
{
    GetApplicationLogger()->Write(LogAssertionFailure, TString(function) + TString(L" ") + TString(condition));
}

// ---- Line formats -----------------------------------------------------------------------------

TString FormatLogEntry(const CLogEntry& entry)
{
    wchar_t prefix[1024];
    const SYSTEMTIME& t = entry.Time;
    if (!entry.ShortForm) {
        std::swprintf(prefix, 1024, L"[%04d] %02d-%02d-%02d %02d:%02d:%02d.%03d [%d %7ls] : ",
                      static_cast<int>(entry.ThreadId), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                      t.wSecond, t.wMilliseconds, static_cast<int>(entry.Level), GetLogLevelName(entry.Level));
    } else {
        const bool named = entry.Level == LogError || entry.Level == LogAssertionFailure;
        std::swprintf(prefix, 1024, L"%02d-%02d-%02d %02d:%02d:%02d.%03d %ls: ", t.wYear, t.wMonth, t.wDay,
                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, named ? GetLogLevelName(entry.Level) : L"");
    }
    return TString(prefix) + entry.Text.Trim(TString(L" \t\n\r")) + TString(L"\n");
}

// ---- Scoped traces ----------------------------------------------------------------------------

void TraceScopeEnter(CLogger& logger, const TString& name)
{
    CTraceDepths& depths = GetTraceDepths();
    int depth;
    {
        CWriteLocalLock lock(depths.Mutex);
        depth = ++depths.Depths[GetCurrentThreadId()];
    }
    logger.Write(LogTrace, TString(std::wstring(static_cast<std::size_t>(depth), L'>')) + TString(L" ") + name);
}

void TraceScopeExit(CLogger& logger, const TString& name)
{
    CTraceDepths& depths = GetTraceDepths();
    int depth;
    {
        CWriteLocalLock lock(depths.Mutex);
        auto it = depths.Depths.find(GetCurrentThreadId());
        if (it == depths.Depths.end())
            return;
        depth = it->second--;
        if (it->second <= 0)
            depths.Depths.erase(it);   // a thread id may be reused by a later thread
    }
    logger.Write(LogTrace, TString(std::wstring(static_cast<std::size_t>(depth), L'<')) + TString(L" ") + name);
}

CTraceScope::CTraceScope(std::shared_ptr<CLogger> logger, const TString& name)
    : m_Logger(std::move(logger)), m_Name(name)
{
    if (m_Logger)
        TraceScopeEnter(*m_Logger, m_Name);
}

CTraceScope::~CTraceScope()
{
    if (m_Logger)
        TraceScopeExit(*m_Logger, m_Name);
}

} // namespace plib
