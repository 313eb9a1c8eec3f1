// corvane-test: sanitize
// The logger: queueing and delivery on the calling thread, the 1000-entry bound, writer minimum
// levels, the line formats, scoped traces and soft assertions.
#include "base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using plib::CLogEntry;
using plib::CLogger;
using plib::TString;

namespace {

// Keeps every entry it receives, with the thread that delivered it.
class CRecordingWriter : public plib::ILogEntryWriter {
public:
    // The default minimum level is 1, which a later test expects.
    explicit CRecordingWriter(std::int32_t minimumLevel = 1) : ILogEntryWriter(minimumLevel) {}

    // Keeps a copy of the entry and the thread that delivered it, under the lock since several
    // threads may deliver.
    void Write(const CLogEntry& entry) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Entries.push_back(entry);
        m_DeliveredOn.push_back(GetCurrentThreadId());
    }

    // Returns a copy taken under the lock.
    std::vector<CLogEntry> Entries()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Entries;
    }
    std::vector<std::wstring> Texts()
    {
        std::vector<std::wstring> texts;
        for (const CLogEntry& entry : Entries())
            texts.push_back(entry.Text.ToStdWString());
        return texts;
    }
    std::vector<DWORD> DeliveredOn()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_DeliveredOn;
    }

private:
    std::mutex m_Lock;
    std::vector<CLogEntry> m_Entries;
    std::vector<DWORD> m_DeliveredOn;
};

TEST(Logger, FirstMessageNamesTheLoggerAndWaitsForAWriter)
{
    // A named logger queues its starting message as soon as it is made, before any writer exists.
    CLogger named(TString(L"connection 7"));
    CLogger unnamed;
    EXPECT_EQ(named.GetQueuedCount(), 1u);

    auto writer = std::make_shared<CRecordingWriter>();
    named.SetWriter(writer);
    // Setting a writer does not deliver the queue; it goes out with the next Write.
    EXPECT_TRUE(writer->Entries().empty());   // setting a writer delivers nothing by itself
    named.Write(plib::LogDebug, TString(L"next"));
    EXPECT_EQ(writer->Texts(), (std::vector<std::wstring>{L"Starting logging for the connection 7", L"next"}));
    // The starting message has the LOGIC level.
    EXPECT_EQ(writer->Entries()[0].Level, plib::LogLogic);

    auto other = std::make_shared<CRecordingWriter>();
    unnamed.SetWriter(other);
    unnamed.Write(plib::LogDebug, TString(L"x"));
    EXPECT_EQ(other->Texts().front(), L"Starting logging");
}

TEST(Logger, EntryCarriesThreadLevelLocalTimeAndTextAndIsDeliveredOnTheCallingThread)
{
    CLogger logger;
    // A minimum level of 0 accepts every entry.
    auto writer = std::make_shared<CRecordingWriter>(0);
    logger.SetWriter(writer);

    DWORD workerId = 0;
    std::size_t seenBeforeReturn = 0;
    std::thread worker([&] {
        workerId = GetCurrentThreadId();
        logger.Write(plib::LogError, TString(L"from the worker"));
        // Reading the count on the worker, right after Write, shows delivery had finished before
        // Write returned.
        seenBeforeReturn = writer->Entries().size();
    });
    worker.join();
    const std::time_t now = std::time(nullptr);

    // 2 is the starting message plus the worker's entry.
    ASSERT_EQ(seenBeforeReturn, 2u);   // delivered inside Write: no writer thread
    const CLogEntry entry = writer->Entries().back();
    EXPECT_EQ(entry.ThreadId, workerId);
    EXPECT_EQ(writer->DeliveredOn().back(), workerId);
    EXPECT_EQ(entry.Level, plib::LogError);
    EXPECT_EQ(entry.Text, TString(L"from the worker"));
    EXPECT_FALSE(entry.ShortForm);

    std::tm local{};
    // localtime_r converts now to local time, the form the entry's fields are compared against.
    localtime_r(&now, &local);
    EXPECT_EQ(entry.Time.wYear, local.tm_year + 1900);
    EXPECT_EQ(entry.Time.wMonth, local.tm_mon + 1);
    EXPECT_EQ(entry.Time.wDay, local.tm_mday);
    EXPECT_EQ(entry.Time.wHour, local.tm_hour);
}

TEST(Logger, WithoutWriterOnlyTheNewestThousandSurvive)
{
    CLogger logger;
    // 1500 entries plus the starting message make 1501 queued with no writer.
    for (int i = 0; i < 1500; ++i)
        logger.Write(plib::LogLogic, TString::FromInt64(i));
    // The queue holds kLimit + 1 entries, the newest, so the starting message and the first
    // entries are gone.
    EXPECT_EQ(logger.GetQueuedCount(), plib::CLogEntryQueue::kLimit + 1);

    auto writer = std::make_shared<CRecordingWriter>();
    logger.SetWriter(writer);
    logger.Write(plib::LogLogic, TString(L"own"));

    const std::vector<std::wstring> texts = writer->Texts();
    // Before "own" was added one more old entry made room: 1000 old ones and "own" arrive.
    ASSERT_EQ(texts.size(), plib::CLogEntryQueue::kLimit + 1);
    // The 1001 kept were entries 499..1499; one more dropped to make room for "own", so 500
    // arrives first.
    EXPECT_EQ(texts.front(), L"500");
    EXPECT_EQ(texts[texts.size() - 2], L"1499");
    EXPECT_EQ(texts.back(), L"own");
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
}

TEST(Logger, QueueEventIsSetExactlyWhileEntriesWait)
{
    plib::CLogEntryQueue queue;
    // The event is a copy that follows the queue's state.
    const plib::CEvent event = queue.GetEvent();
    EXPECT_FALSE(event.IsSet());
    CLogEntry entry;
    entry.Text = TString(L"a");
    queue.Push(entry);
    queue.Push(entry);
    EXPECT_TRUE(event.IsSet());
    CLogEntry out;
    ASSERT_TRUE(queue.Pop(out));
    // The event stays set while one entry still waits and clears only when the last is popped.
    EXPECT_TRUE(event.IsSet());
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_FALSE(event.IsSet());
    // Pop on an empty queue returns false.
    EXPECT_FALSE(queue.Pop(out));
}

TEST(Logger, WriterMinimumLevelDropsLowerEntriesForGood)
{
    CLogger logger;
    auto writer = std::make_shared<CRecordingWriter>(plib::LogWarning);
    logger.SetWriter(writer);
    // With a minimum of 2, levels 0, 1 and -1 are dropped, while 9, which has no name, still
    // passes.
    for (std::int32_t level : {0, 1, 2, 3, 4, 5, 9, -1})
        logger.Write(level, TString(L"level ") + TString::FromInt64(level));
    EXPECT_EQ(writer->Texts(), (std::vector<std::wstring>{L"Starting logging", L"level 2", L"level 3", L"level 4",
                                                          L"level 5", L"level 9"}));

    // A writer that takes everything does not get the dropped entries afterwards.
    auto all = std::make_shared<CRecordingWriter>(plib::LogTrace);
    // A new writer does not receive the entries the old one dropped.
    logger.SetWriter(all);
    logger.Write(plib::LogTrace, TString(L"trace"));
    EXPECT_EQ(all->Texts(), std::vector<std::wstring>{L"trace"});

    // A default writer starts at DEBUG.
    EXPECT_EQ(CRecordingWriter().GetMinimumLevel(), 1);
}

TEST(Logger, ConcurrentWritersDeliverEveryEntryOnceInEachThreadsOrder)
{
    CLogger logger;
    auto writer = std::make_shared<CRecordingWriter>(0);
    logger.SetWriter(writer);
    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each value encodes its thread times 100000 plus its index; kLines is below 100000, so
        // the two parts never mix.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i)
                logger.Write(plib::LogDebug, TString::FromInt64(t * 100000 + i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (const CLogEntry& entry : writer->Entries()) {
        if (entry.Text == TString(L"Starting logging"))
            continue;
        const std::int64_t value = entry.Text.ToInt64();
        // Splits the value back into thread and index.
        const int t = static_cast<int>(value / 100000);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(value % 100000, next[t]) << "thread " << t;
        next[t] = static_cast<int>(value % 100000) + 1;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, WriterThatLogsToItsOwnLoggerDoesNotDeadlock)
{
    // From inside Write it logs again through the same logger.
    class CEchoWriter : public plib::ILogEntryWriter {
    public:
        explicit CEchoWriter(CLogger& logger) : ILogEntryWriter(0), m_Logger(logger) {}
        void Write(const CLogEntry& entry) override
        {
            m_Texts.push_back(entry.Text.ToStdWString());
            if (entry.Text == TString(L"ping"))
                m_Logger.Write(plib::LogDebug, TString(L"pong"));
        }
        CLogger& m_Logger;
        std::vector<std::wstring> m_Texts;
    };
    CLogger logger;
    auto writer = std::make_shared<CEchoWriter>(logger);
    logger.SetWriter(writer);
    logger.Write(plib::LogDebug, TString(L"ping"));
    // "pong" is delivered right after "ping", within the same Write, instead of deadlocking.
    EXPECT_EQ(writer->m_Texts, (std::vector<std::wstring>{L"Starting logging", L"ping", L"pong"}));
}

CLogEntry MakeEntry(DWORD thread, std::int32_t level, const wchar_t* text, bool shortForm)
{
    CLogEntry entry;
    entry.ThreadId = thread;
    entry.Level = level;
    entry.Time.wYear = 2008;
    entry.Time.wMonth = 3;
    entry.Time.wDay = 5;
    entry.Time.wHour = 14;
    entry.Time.wMinute = 7;
    entry.Time.wSecond = 9;
    entry.Time.wMilliseconds = 45;
    entry.Text = TString(text);
    entry.ShortForm = shortForm;
    return entry;
}

TEST(LogLineFormat, LongAndShortFormsOfTheFileAndTheWindow)
{
    struct Case {
        DWORD thread;
        std::int32_t level;
        const wchar_t* text;
        bool shortForm;
        const wchar_t* line;
    };
    // The thread id is padded to four digits and longer ids are kept whole; level 9 gets a blank
    // name of the same width; the name of level 5 is longer than the field and is not cut. The
    // short form drops the thread and shows a name only for levels 4 and 5. Lines end with LF
    // here, unlike the file's CR LF.
    const Case cases[] = {
        {1234, 3, L"Connected", false, L"[1234] 2008-03-05 14:07:09.045 [3   LOGIC] : Connected\n"},
        {7, 0, L"t", false, L"[0007] 2008-03-05 14:07:09.045 [0   TRACE] : t\n"},
        {123456, 2, L"w", false, L"[123456] 2008-03-05 14:07:09.045 [2 WARNING] : w\n"},
        {1234, 9, L"odd", false, L"[1234] 2008-03-05 14:07:09.045 [9        ] : odd\n"},
        {1234, 5, L"f c", false, L"[1234] 2008-03-05 14:07:09.045 [5 ASSERTION FAILURE] : f c\n"},
        {1234, 1, L"  \t padded \r\n\n", false, L"[1234] 2008-03-05 14:07:09.045 [1   DEBUG] : padded\n"},
        {1234, 3, L"Connected", true, L"2008-03-05 14:07:09.045 : Connected\n"},
        {1234, 4, L"Connected", true, L"2008-03-05 14:07:09.045 ERROR: Connected\n"},
        {1234, 5, L"x", true, L"2008-03-05 14:07:09.045 ASSERTION FAILURE: x\n"},
        {1234, 2, L"x", true, L"2008-03-05 14:07:09.045 : x\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plib::FormatLogEntry(MakeEntry(c.thread, c.level, c.text, c.shortForm)).ToStdWString(),
                  std::wstring(c.line));
    }
    EXPECT_EQ(std::wstring(plib::GetLogLevelName(2)), L"WARNING");
    // Level 6 has no name and gives an empty string.
    EXPECT_EQ(std::wstring(plib::GetLogLevelName(6)), L"");
}

TEST(Trace, NestedScopesShowTheirDepthOnTheWayInAndOut)
{
    auto logger = std::make_shared<CLogger>();
    auto writer = std::make_shared<CRecordingWriter>(0);
    logger->SetWriter(writer);
    {
        // Each scope logs one entry on the way in and one on the way out, with as many marks as
        // the nesting depth on this thread.
        PLIB_TRACE_SCOPE(logger, L"Outer");
        {
            PLIB_TRACE_SCOPE(logger, L"Inner");
        }
    }
    // Depth is counted per thread, so this scope starts again at one mark.
    std::thread other([&] { PLIB_TRACE_SCOPE(logger, L"Alone"); });   // depth is per thread
    other.join();
    EXPECT_EQ(writer->Texts(), (std::vector<std::wstring>{L"Starting logging", L"> Outer", L">> Inner", L"<< Inner",
                                                          L"< Outer", L"> Alone", L"< Alone"}));
    for (const CLogEntry& entry : writer->Entries()) {
        if (entry.Text != TString(L"Starting logging")) {
            EXPECT_EQ(entry.Level, plib::LogTrace);
        }
    }
}

TEST(SoftAssertion, GivesTheConditionAndEvaluatesItOnce)
{
    int evaluations = 0;
    auto check = [&](bool value) {
        ++evaluations;
        return value;
    };
    // The macro gives back the condition's value; the first argument is only a label.
    EXPECT_TRUE(PLIB_SOFT_ASSERT("plib::Test::Holds", check(true)));
    EXPECT_FALSE(PLIB_SOFT_ASSERT("plib::Test::Fails", check(false)));
    EXPECT_EQ(evaluations, 2);
}

} // namespace
