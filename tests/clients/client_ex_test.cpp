// corvane-test: sanitize tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "../transfer/ftp_test_support.h"
#include "report_recorder.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/stub_client.h"
#include "support/temp_dir.h"
#include "base/thread_pool.h"
#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "transfer/local_ftp_client.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;

// An inner client whose connects and listings end with scripted codes; every other operation
// succeeds at once.
class CScriptedClient : public testsupport::CStubClient
{
public:
    ~CScriptedClient() override
    {
        Stop(60000);
        if (destroyedOn) *destroyedOn = GetCurrentThreadId();
    }

    Ftp::ErrorCode Connect(const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override
    {
        ++connects;
        Announce([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnConnect(r, a, u, p); });
        Ftp::ErrorCode result(L"", Next(connectCodes));
        return Report(result, [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnConnect(r, a, u, p); });
    }
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        ++lists;
        listThread = GetCurrentThreadId();
        if (blockMs) m_Woken.Wait(blockMs);
        Ftp::ErrorCode result(L"", Next(listCodes));
        return Report(result, [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, path, entries); });
    }
    void AbortOperation() override
    {
        aborted = true;
        m_Woken.Set();
    }

    static int Next(std::deque<int>& codes)
    {
        if (codes.empty()) return 0;
        int code = codes.front();
        if (codes.size() > 1) codes.pop_front();
        return code;
    }

    std::deque<int> connectCodes{0};
    std::deque<int> listCodes{0};
    std::atomic<int> connects{0};
    std::atomic<int> lists{0};
    std::atomic<bool> aborted{false};
    std::atomic<DWORD> listThread{0};
    DWORD blockMs = 0;
    plib::CEvent m_Woken;
    // Where the destructor ran, when set.
    std::shared_ptr<std::atomic<DWORD>> destroyedOn;
};

using clienttest::CCodeRecorder;

struct Wrapped {
    std::shared_ptr<CScriptedClient> inner;
    std::shared_ptr<Ftp::CClientEx> wrapper;
    std::shared_ptr<CCodeRecorder> handler;
};

Wrapped MakeWrapped(int budget, std::deque<int> connectCodes, std::deque<int> listCodes)
{
    Wrapped w;
    w.inner = std::make_shared<CScriptedClient>();
    w.inner->connectCodes = std::move(connectCodes);
    w.inner->listCodes = std::move(listCodes);
    CRegisteredFtpServer server;
    server.Name = L"scripted";
    server.Address = L"127.0.0.1:2121";
    w.wrapper = Ftp::CClientEx::CreateClientEx(server, w.inner);
    w.wrapper->SetReconnectBudget(budget);
    w.wrapper->SetReconnectPause(50);
    w.handler = std::make_shared<CCodeRecorder>();
    w.wrapper->SetHandler(w.handler);
    return w;
}

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 30s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int CountReports(const std::vector<std::pair<std::string, int>>& reports, const std::string& what, int code)
{
    int n = 0;
    for (const auto& r : reports) n += (r.first == what && r.second == code) ? 1 : 0;
    return n;
}

TEST(ClientWrapper, ReconnectionRulesByBudgetAndOutcome)
{
    struct Case {
        const char* name;
        int budget;
        std::deque<int> connectCodes, listCodes;
        int result, lists, connects, visibleLost;
    };
    const Case cases[] = {
        // A successful reconnection ends the operation, which the caller gets as the loss; the
        // handler does not see the loss (it has the reconnection's reports).
        {"reconnected", 5, {0}, {7, 0}, 7, 1, 1, 0},
        // Budget 1: no reconnection, the loss is forwarded and returned.
        {"budget one", 1, {0}, {7}, 7, 1, 0, 1},
        // Every reconnection lost: the run that lost the connection reconnects at once and each
        // later run of the budget reconnects after a pause (5 reconnections, never the operation
        // over a connection that could not be made); once the budget is spent the operation runs
        // once more for its own report, the only loss seen.
        {"always lost", 5, {7}, {7}, 7, 2, 5, 1},
        {"always lost, budget two", 2, {7}, {7}, 7, 2, 2, 1},
        // The server comes back at the last reconnection of the budget (after four refusals and
        // four pauses): it is reached, and the call ends as cut, to be asked again.
        {"back at the last reconnection", 5, {7, 7, 7, 7, 0}, {7, 0}, 7, 1, 5, 0},
        // A refused reconnection ends the operation with its own result.
        {"refused", 5, {3}, {7}, 3, 1, 1, 0},
        // A budget below one still runs the operation once and reports it.
        {"budget zero", 0, {0}, {7}, 7, 1, 0, 1},
        {"success", 5, {0}, {0}, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped w = MakeWrapped(c.budget, c.connectCodes, c.listCodes);
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, c.result);
        EXPECT_EQ(w.inner->lists.load(), c.lists);
        EXPECT_EQ(w.inner->connects.load(), c.connects);
        auto reports = w.handler->Take();
        EXPECT_EQ(CountReports(reports, "list", 7) + CountReports(reports, "connect", 7), c.visibleLost);
        if (c.connects > 0 && c.connectCodes.front() != 7) {
            EXPECT_EQ(CountReports(reports, "connect", c.connectCodes.front()), c.connects);
        }
    }
}

TEST(ClientWrapper, FailedReconnectionsArePausedApart)
{
    Wrapped w = MakeWrapped(3, {7}, {7});
    w.wrapper->SetReconnectPause(300);
    auto started = std::chrono::steady_clock::now();
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, 7);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(w.inner->connects.load(), 3);
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 10s) << "far longer than two pauses of 300 ms";
}

TEST(ClientWrapper, AbortCancelsARunningOperationAtOnce)
{
    Wrapped w = MakeWrapped(5, {0}, {0});
    w.inner->blockMs = 30000;
    std::vector<WIN32_FIND_DATAW> entries;
    w.wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    ASSERT_TRUE(WaitFor([&] { return w.inner->lists.load() == 1; })) << "the listing never started";
    auto started = std::chrono::steady_clock::now();
    w.wrapper->Abort();
    EXPECT_TRUE(w.inner->aborted.load());
    // The listing would block for 30 s.
    ASSERT_TRUE(w.wrapper->IsFinished(15000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // After an abort an operation ends as cancelled without reaching the inner client.
    int listsBefore = w.inner->lists.load();
    EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, 5);
    EXPECT_EQ(w.inner->lists.load(), listsBefore);
}

TEST(ClientWrapper, ReleasedWrappersAreDestroyedOnTheCleanupThread)
{
    std::vector<std::weak_ptr<CScriptedClient>> inners;
    std::vector<std::shared_ptr<std::atomic<DWORD>>> destroyedOn;
    {
        std::vector<Wrapped> wrapped;
        for (int i = 0; i < 10; ++i) {
            wrapped.push_back(MakeWrapped(5, {0}, {0}));
            destroyedOn.push_back(std::make_shared<std::atomic<DWORD>>(0));
            wrapped.back().inner->destroyedOn = destroyedOn.back();
            std::vector<WIN32_FIND_DATAW> entries;
            wrapped.back().wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
            inners.push_back(wrapped.back().inner);
        }
        for (auto& w : wrapped) w.inner.reset();
        wrapped.clear();
    }
    WaitFor([&] {
        for (auto& inner : inners)
            if (!inner.expired()) return false;
        return true;
    });
    for (auto& inner : inners) EXPECT_TRUE(inner.expired()) << "a released client still lives after 30 s";
    // None was destroyed on the releasing thread.
    for (auto& thread : destroyedOn) {
        EXPECT_NE(thread->load(), 0u);
        EXPECT_NE(thread->load(), GetCurrentThreadId());
    }
}

// The child half below names its wrappers' marker files in this variable.
constexpr const char* kExitMarkers = "CORVANE_TEST_EXIT_MARKERS";
// How long each of the child half's wrappers takes to close (a session's end that waits a moment).
constexpr DWORD kCloseMs[] = {0, 100, 300};

// An inner client whose destruction takes `closeMs`, then writes the file `marker`.
class CSlowClosingClient : public CScriptedClient
{
public:
    CSlowClosingClient(std::string marker, DWORD closeMs) : m_Marker(std::move(marker)), m_CloseMs(closeMs) {}
    ~CSlowClosingClient() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_CloseMs));
        testsupport::WriteWholeFile(m_Marker, "destroyed");
    }

private:
    std::string m_Marker;
    DWORD m_CloseMs;
};

// A wrapper over a client that takes `closeMs` to close and then writes the file `marker`.
std::shared_ptr<Ftp::CClientEx> SlowClosingWrapper(const std::string& marker, DWORD closeMs)
{
    CRegisteredFtpServer server;
    server.Name = L"scripted";
    server.Address = L"127.0.0.1:2121";
    return Ftp::CClientEx::CreateClientEx(server, std::make_shared<CSlowClosingClient>(marker, closeMs));
}

std::atomic<bool> g_ExitBegan{false};
void NoteExitBegan() { g_ExitBegan = true; }

// Not a test of its own: the test below runs it as a program of its own, which releases its wrappers
// and returns from main at once, while a task of the thread pool still holds a wrapper of its own (a
// connection test the user skipped): the task lets it go once the program's end has waited for the
// wrappers released before.
TEST(ReleasedWrappersAtExitChildHalf, ReleasesItsWrappersAndReturns)
{
    const char* markers = std::getenv(kExitMarkers);
    if (!markers)
        GTEST_SKIP() << "run by ClientWrapper.AProgramEndsOnlyOnceTheWrappersReleasedBeforeItsEndAreDestroyed";
    const std::filesystem::path folder(markers);
    plib::ThreadPool::CTaskInfo task;
    plib::ThreadPool::QueueTask(
        [folder](plib::ThreadPool::CTaskInfo&) -> std::any {
            auto wrapper = SlowClosingWrapper((folder / "task").string(), 300);
            while (!g_ExitBegan)
                std::this_thread::sleep_for(2ms);
            const auto releasedOnesClosed = [&folder] {
                for (std::size_t i = 0; i < std::size(kCloseMs); ++i)
                    if (!std::filesystem::exists(folder / std::to_string(i)))
                        return false;
                return true;
            };
            for (int i = 0; i < 5000 && !releasedOnesClosed(); ++i)
                std::this_thread::sleep_for(2ms);
            // A moment in which an end that waited only for those would go on without this one.
            std::this_thread::sleep_for(100ms);
            return 0;
        },
        task);
    for (std::size_t i = 0; i < std::size(kCloseMs); ++i) {
        auto wrapper = SlowClosingWrapper((folder / std::to_string(i)).string(), kCloseMs[i]);
        std::vector<WIN32_FIND_DATAW> entries;
        wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    }
    std::atexit(&NoteExitBegan);
}

// A program that releases its connections (closes its panes) and returns from main at once ends
// only after the released wrappers are destroyed: their sessions are never closed while the
// program's end tears down what closing them uses, and it ends with its exit code, not a signal.
TEST(ClientWrapper, AProgramEndsOnlyOnceTheWrappersReleasedBeforeItsEndAreDestroyed)
{
    testsupport::CTempDir markers("corvane-exit-markers");
    testsupport::CScopedEnv env;
    env.Set(kExitMarkers, markers.Path().string());
    std::string output;
    const int status = testsupport::RunProgram(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ReleasedWrappersAtExitChildHalf.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    ASSERT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    for (std::size_t i = 0; i < std::size(kCloseMs); ++i)
        EXPECT_TRUE(std::filesystem::exists(markers.Path() / std::to_string(i)))
            << "the program ended before the wrapper closing in " << kCloseMs[i] << " ms was destroyed";
    EXPECT_TRUE(std::filesystem::exists(markers.Path() / "task"))
        << "the program ended before the wrapper that a task of the pool let go as it ended was destroyed";
}

TEST(ClientWrapper, HandlerAndLoggerComeFromTheInnerClient)
{
    Wrapped w = MakeWrapped(5, {0}, {0});
    EXPECT_EQ(w.wrapper->GetLogger(), w.inner->GetLogger());
    EXPECT_EQ(w.wrapper->GetHandler().lock(), w.inner->GetHandler().lock());
    EXPECT_NE(w.wrapper->GetHandler().lock(), std::shared_ptr<Ftp::IClientHandler>(w.handler));
    EXPECT_EQ(w.wrapper->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
}

TEST(ClientFactory, RecordChoosesTheClientItsModeAndTimeout)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* type;
        const wchar_t* mode;
        int timeout;
        const char* kind;  // "local", "ftp", "ftps", "other"
        int dataMode;
    };
    const Case cases[] = {
        {L"", L"Secure FTP", L"Active", 10, "local", -1},
        {L"s", L"Plain FTP", L"Passive", 30, "ftp", 0},
        {L"s", L"Plain FTP", L"Active", 10, "ftp", 1},
        {L"s", L"Plain FTP", L"Auto", 10, "ftp", 2},
        {L"s", L"plain ftp", L"Passive", 10, "ftp", 2},
        {L"s", L"", L"Passive", 0, "ftp", 2},
        {L"s", L"Secure FTP", L"Active", 10, "other", -1},
        {L"s", L"Explicit FTPS", L"Active", 10, "ftps", 1},
        {L"s", L"Implicit FTPS", L"Passive", 10, "ftps", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plib::TString(c.type).ToUtf8());
        CRegisteredFtpServer server;
        server.Name = c.name;
        server.Type = c.type;
        server.DataConnectionMode = c.mode;
        server.Timeout = c.timeout;
        auto wrapper = Ftp::CreateClientForServer(server);
        auto inner = wrapper->GetInnerClient();
        EXPECT_EQ(inner->GetReplyTimeout(), c.timeout * 1000);
        EXPECT_EQ(wrapper->GetReconnectBudget(), ReadGeneralSettings().ReconnectRetryCount);
        EXPECT_EQ(wrapper->IsLocal(), std::string(c.kind) == "local");
        auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(inner);
        auto ftps = std::dynamic_pointer_cast<Ftp::CFtpsClient>(inner);
        EXPECT_EQ(ftp != nullptr, std::string(c.kind) == "ftp" || std::string(c.kind) == "ftps");
        EXPECT_EQ(ftps != nullptr, std::string(c.kind) == "ftps");
        if (ftp) {
            EXPECT_EQ(ftp->GetDataConnectionMode(), c.dataMode);
        }
        if (ftps) {
            EXPECT_EQ(ftps->IsImplicitTls(), plib::TString(c.type) == Ftp::ImplicitFtpsText());
        }
    }
    EXPECT_EQ(Ftp::GetDefaultPort(L"Secure FTP"), 22);
    EXPECT_EQ(Ftp::GetDefaultPort(L"Implicit FTPS"), 990);
    EXPECT_EQ(Ftp::GetDefaultPort(L"Explicit FTPS"), 21);
    EXPECT_EQ(Ftp::GetDefaultPort(L""), 21);
}

TEST(ClientFactory, BudgetIsTheOptionAtCreation)
{
    GeneralOptions options = ReadGeneralSettings();
    options.ReconnectRetryCount = 2;
    WriteGeneralSettings(options);
    CRegisteredFtpServer server;
    auto wrapper = Ftp::CreateClientForServer(server);
    options.ReconnectRetryCount = 5;
    WriteGeneralSettings(options);
    EXPECT_EQ(wrapper->GetReconnectBudget(), 2);
}

}  // namespace

namespace {

TEST(ClientWrapper, DetachedConnectionMovesAndTheWrapperGetsAFreshUnconnectedClient)
{
    CRegisteredFtpServer local;  // the local file system: no network needed
    auto wrapper = Ftp::CreateClientForServer(local);
    auto handler = std::make_shared<CCodeRecorder>();
    wrapper->SetHandler(handler);
    auto live = wrapper->GetInnerClient();

    auto detached = wrapper->DetachConnection();
    EXPECT_EQ(detached->GetInnerClient(), live);
    EXPECT_NE(wrapper->GetInnerClient(), live);
    EXPECT_TRUE(wrapper->IsLocal());
    // The current folder goes to the fresh client without connecting it.
    plib::TString path;
    wrapper->GetCurrentDirectory(path);
    EXPECT_TRUE(handler->Take().empty());
    // The next operation connects the fresh client first, silently, and reports its own result.
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(wrapper->ListFiles(L"/", entries).code, 0);
    auto reports = handler->Take();
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_EQ(report.first, "list");
}

}  // namespace

namespace {

// A handler that repeats its listing from OnConnect whenever a reconnection succeeds, as a pane does,
// calling the wrapper directly on the thread that reports (nested in the wrapper's own call).
class CRepeatingHandler : public CCodeRecorder
{
public:
    void OnConnect(Ftp::ErrorCode r, const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override
    {
        CCodeRecorder::OnConnect(r, a, u, p);
        if (r.code != Ftp::kComplete || !wrapper) return;
        ++depth;
        maxDepth = std::max(maxDepth.load(), depth.load());
        std::vector<WIN32_FIND_DATAW> entries;
        nestedResults.push_back(wrapper->ListFiles(L"/", entries).code);
        --depth;
    }
    Ftp::CClientEx* wrapper = nullptr;
    std::atomic<int> depth{0};
    std::atomic<int> maxDepth{0};
    std::vector<int> nestedResults;
};

TEST(ClientWrapper, ReconnectionCountShowsThatAReconnectionMetTheCall)
{
    struct Case {
        const char* name;
        std::deque<int> connectCodes, listCodes;
        int result;
        unsigned reconnections;
        int lossCode;   // what GetLastConnectionLoss gives afterwards
        unsigned cut;   // calls that a working reconnection ended (GetCutCallCount)
    };
    const Case cases[] = {
        {"no loss", {0}, {0}, 0, 0, 0, 0},
        {"cut and reconnected", {0}, {7, 0}, 7, 1, 7, 1},   // the loss, never the reconnection's 0
        {"every reconnection lost", {7}, {7}, 7, 5, 7, 0},
        {"reconnection refused", {3}, {7}, 3, 1, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped w = MakeWrapped(5, c.connectCodes, c.listCodes);
        const unsigned before = w.wrapper->GetReconnectionCount();
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, c.result);
        EXPECT_EQ(w.wrapper->GetReconnectionCount() - before, c.reconnections);
        EXPECT_EQ(w.wrapper->GetLastConnectionLoss().code, c.lossCode);
        EXPECT_EQ(w.wrapper->GetCutCallCount(), c.cut);
    }
}

// An inner client whose every operation is cut once (code 7, leaving what a cut listing leaves:
// a part of the folder) and served after a reconnection.
class CCutOnceClient : public CScriptedClient
{
public:
    Ftp::ErrorCode Once(std::vector<WIN32_FIND_DATAW>* entries = nullptr, WIN32_FIND_DATAW* entry = nullptr)
    {
        if (served) return Ftp::ErrorCode();
        served = true;
        WIN32_FIND_DATAW partial{};
        partial.cFileName = L"partial.bin";
        if (entries) entries->push_back(partial);
        if (entry) *entry = partial;
        return Ftp::ErrorCode(L"", Ftp::kConnectionLost);
    }
    Ftp::ErrorCode ListFiles(const plib::TString&, std::vector<WIN32_FIND_DATAW>& entries) override { return Once(&entries); }
    Ftp::ErrorCode Upload(const plib::TString&, const plib::TString&, std::uint64_t) override { return Once(); }
    Ftp::ErrorCode Download(const plib::TString&, const plib::TString&) override { return Once(); }
    Ftp::ErrorCode CreateDirectory(const plib::TString&) override { return Once(); }
    Ftp::ErrorCode RemoveDirectory(const plib::TString&) override { return Once(); }
    Ftp::ErrorCode DeleteFile(const plib::TString&) override { return Once(); }
    Ftp::ErrorCode Rename(const plib::TString&, const plib::TString&) override { return Once(); }
    Ftp::ErrorCode SetTransferType(bool) override { return Once(); }
    Ftp::ErrorCode ExecuteCommand(const plib::TString&) override { return Once(); }
    Ftp::ErrorCode GetFileState(const plib::TString&, WIN32_FIND_DATAW& entry) override { return Once(nullptr, &entry); }
    Ftp::ErrorCode RenameReplacing(const plib::TString&, const plib::TString&) override { return Once(); }
    Ftp::ErrorCode LookUpEntry(const plib::TString&, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& work) override
    {
        return Once(&work, &entry);
    }
    bool served = false;
};

// Whatever the call, a reconnection that works is not its answer: the caller gets the loss that cut
// it (and a listing nothing of what the cut one left), the handler the reconnection's reports, from
// which it repeats; the call is not run again. A connection alone is answered by the reconnection.
TEST(ClientWrapper, AReconnectionIsNeverTheAnswerOfTheCallItEnded)
{
    struct Case {
        const char* name;
        std::function<Ftp::ErrorCode(Ftp::CClientEx&, std::vector<WIN32_FIND_DATAW>&)> call;
    };
    const auto path = plib::TString(L"/f.bin");
    const Case cases[] = {
        {"ListFiles", [](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>& out) { return c.ListFiles(L"/", out); }},
        {"Upload", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.Upload(L"/tmp/f.bin", path, 0); }},
        {"Download", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.Download(L"/tmp/f.bin", path); }},
        {"CreateDirectory", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.CreateDirectory(path); }},
        {"RemoveDirectory", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.RemoveDirectory(path); }},
        {"DeleteFile", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.DeleteFile(path); }},
        {"Rename", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.Rename(path, L"/g.bin"); }},
        {"RenameReplacing", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.RenameReplacing(path, L"/g.bin"); }},
        {"SetTransferType", [](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.SetTransferType(true); }},
        {"ExecuteCommand", [](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>&) { return c.ExecuteCommand(L"NOOP"); }},
        {"GetFileState", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>& out) {
             WIN32_FIND_DATAW entry{};
             const Ftp::ErrorCode r = c.GetFileState(path, entry);
             if (!entry.cFileName.empty()) out.push_back(entry);
             return r;
         }},
        {"LookUpEntry", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>& out) {
             WIN32_FIND_DATAW entry{};
             const Ftp::ErrorCode r = c.LookUpEntry(path, entry, out);
             if (!entry.cFileName.empty()) out.push_back(entry);
             return r;
         }},
        // The interface's composed look-up runs the wrapper's listing: its "not found" would stand on nothing.
        {"GetFileInfo", [&](Ftp::CClientEx& c, std::vector<WIN32_FIND_DATAW>& out) {
             WIN32_FIND_DATAW entry{};
             const Ftp::ErrorCode r = c.GetFileInfo(path, entry, out);
             if (!entry.cFileName.empty()) out.push_back(entry);
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = std::make_shared<CCutOnceClient>();
        CRegisteredFtpServer server;
        server.Name = L"scripted";
        server.Address = L"127.0.0.1:2121";
        auto wrapper = Ftp::CClientEx::CreateClientEx(server, inner);
        auto handler = std::make_shared<CCodeRecorder>();
        wrapper->SetHandler(handler);
        std::vector<WIN32_FIND_DATAW> out;
        const Ftp::ErrorCode result = c.call(*wrapper, out);
        EXPECT_EQ(result.code, Ftp::kConnectionLost);
        EXPECT_TRUE(out.empty()) << "the caller got what the cut call left";
        EXPECT_EQ(inner->connects.load(), 1);
        EXPECT_EQ(wrapper->GetCutCallCount(), 1u);
        EXPECT_EQ(CountReports(handler->Take(), "connect", Ftp::kComplete), 1) << "the handler repeats from it";
    }
    // A connection that was lost and made again is made.
    auto inner = std::make_shared<CScriptedClient>();
    inner->connectCodes = {7, 0};
    CRegisteredFtpServer server;
    server.Address = L"127.0.0.1:2121";
    auto wrapper = Ftp::CClientEx::CreateClientEx(server, inner);
    EXPECT_EQ(wrapper->Connect(plib::ParseInetAddress(server.Address, 21), L"user", L"secret").code, Ftp::kComplete);
    EXPECT_EQ(inner->connects.load(), 2);
    EXPECT_EQ(wrapper->GetCutCallCount(), 0u);
}

TEST(ClientWrapper, CallsNestedInOnConnectShareOneBudget)
{
    for (int budget : {1, 5, 40}) {
        SCOPED_TRACE(budget);
        // The server accepts every login and drops every listing, a thousand times over.
        Wrapped w = MakeWrapped(budget, {0}, std::deque<int>(1000, 7));
        auto handler = std::make_shared<CRepeatingHandler>();
        handler->wrapper = w.wrapper.get();
        w.wrapper->SetHandler(handler);
        std::vector<WIN32_FIND_DATAW> entries;
        w.wrapper->ListFiles(L"/", entries);
        // budget - 1 reconnections and one run per attempt, plus the last nested call's single run.
        EXPECT_EQ(w.inner->connects.load(), budget - 1);
        EXPECT_EQ(w.wrapper->GetReconnectionCount(), static_cast<unsigned>(budget - 1));
        EXPECT_LE(w.inner->lists.load(), budget);
        EXPECT_LE(handler->maxDepth.load(), budget);
        // The innermost repeat ends with the loss, which its handler hears of.
        if (budget > 1) {
            ASSERT_FALSE(handler->nestedResults.empty());
            EXPECT_EQ(handler->nestedResults.front(), 7);
        }
        EXPECT_EQ(CountReports(handler->Take(), "list", 7), 1);
        w.wrapper->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    }
}

// A request repeated as its own call after every reconnection, as a pane repeats its listing from
// the GUI thread: the repeats share the budget of the request, so a server that drops the request
// every time ends the chain; a run with another outcome, or the final loss, gives the next request
// a fresh budget.
TEST(ClientWrapper, RepeatsPostedAfterAReconnectionShareTheBudget)
{
    struct Case {
        const char* name;
        int budget;
        std::deque<int> listCodes;
        int requests;             // requests made one after the other, each repeated while reconnected
        int lists, connects;      // runs of the listing and reconnections over all requests
        std::vector<int> finals;  // the last listing report of each request
    };
    const Case cases[] = {
        {"dropped every time", 5, {7}, 1, 5, 4, {7}},
        {"budget three", 3, {7}, 1, 3, 2, {7}},
        {"served at the second run", 5, {7, 0}, 1, 2, 1, {0}},
        // After the final loss the next request may reconnect again and is served.
        {"fresh budget after the final loss", 2, {7, 7, 7, 0}, 2, 4, 2, {7, 0}},
        // A served run between losses gives the chain its whole budget back.
        {"served runs refill the budget", 2, {7, 0, 7, 0}, 2, 4, 2, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped w = MakeWrapped(c.budget, {0}, c.listCodes);
        std::vector<int> finals;
        for (int request = 0; request < c.requests; ++request) {
            std::vector<WIN32_FIND_DATAW> entries;
            unsigned reconnections = 0;
            int guard = 0;
            do {
                reconnections = w.wrapper->GetReconnectionCount();
                w.wrapper->ListFiles(L"/", entries);
            } while (w.wrapper->GetReconnectionCount() != reconnections && ++guard < 100);
            int last = -100;
            for (const auto& report : w.handler->Take())
                if (report.first == "list") last = report.second;
            finals.push_back(last);
        }
        EXPECT_EQ(w.inner->lists.load(), c.lists);
        EXPECT_EQ(w.inner->connects.load(), c.connects);
        EXPECT_EQ(finals, c.finals);
    }
}

// A walker's listing (ListFilesAgainAfterCut) through an outage: the server refuses the connections
// that follow the loss until the row's connection; one that comes back within the budget (at its
// last reconnection too) gives the listing, asked again over the new session; one that stays away
// ends the listing with the loss once the budget is spent, and the next listing has a budget again.
TEST(ClientWrapper, AListingCutByAnOutageIsAskedAgainOnceTheServerIsBackWithinTheBudget)
{
    struct Case {
        const char* name;
        std::deque<int> connectCodes, listCodes;
        int result, lists, connects;
    };
    const Case cases[] = {
        {"back at once", {0}, {7, 0}, 0, 2, 1},
        {"back at the third reconnection", {7, 7, 0}, {7, 0}, 0, 2, 3},
        {"back at the last reconnection", {7, 7, 7, 7, 0}, {7, 0}, 0, 2, 5},
        // The operation runs once more over the dead connection for its report, and no more.
        {"away past the budget", {7}, {7}, 7, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped w = MakeWrapped(5, c.connectCodes, c.listCodes);
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(w.wrapper->ListFilesAgainAfterCut(L"/", entries).code, c.result);
        EXPECT_EQ(w.inner->lists.load(), c.lists);
        EXPECT_EQ(w.inner->connects.load(), c.connects);
    }
}

// A walk's listing after one whose budget the server's absence spent (every connection refused):
// the first fails with the loss; the next, made to wait while the server is away (the collision
// scan's), reconnects one run of the budget after another until the server answers and is then
// made, however many runs that takes, and Abort ends that wait with "Cancelled". Before, the next
// listing too failed once its own budget was spent.
TEST(ClientWrapper, AWalksListingAfterOneTheServersAbsenceFailedWaitsForTheServer)
{
    const int budget = 3;
    struct Case {
        const char* name;
        int refusedAfterTheFirst;   // connections refused after the first listing's budget
        int connects;
    };
    const Case cases[] = {
        {"back right after the next budget", budget, 2 * budget + 1},
        {"back after three more budgets", 3 * budget, 4 * budget + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<int> connectCodes(static_cast<std::size_t>(budget + c.refusedAfterTheFirst), 7);
        connectCodes.push_back(0);
        Wrapped w = MakeWrapped(budget, connectCodes, {7, 7, 7});
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(w.wrapper->ListFilesAgainAfterCut(L"/d2", entries, true).code, 7);
        EXPECT_EQ(w.inner->connects.load(), budget);
        // Each run of the budget that finds the server away lists twice over the dead connection
        // (its first run, and its report's); the run whose connection works once more.
        w.inner->listCodes = std::deque<int>(static_cast<std::size_t>(2 * c.refusedAfterTheFirst / budget + 1), 7);
        w.inner->listCodes.push_back(0);
        const int listsBefore = w.inner->lists.load();
        EXPECT_EQ(w.wrapper->ListFilesAgainAfterCut(L"/d3", entries, true).code, 0);
        EXPECT_EQ(w.inner->connects.load(), c.connects);
        EXPECT_GT(w.inner->lists.load(), listsBefore + 1) << "the listing was not made once the server answered";
    }
    // The server never comes back: Abort ends the wait.
    Wrapped w = MakeWrapped(budget, {7}, {7});
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(w.wrapper->ListFilesAgainAfterCut(L"/d2", entries, true).code, 7);
    std::thread stopper([&] {
        EXPECT_TRUE(WaitFor([&] { return w.inner->connects.load() >= 4 * budget; }));
        w.wrapper->Abort();
    });
    EXPECT_EQ(w.wrapper->ListFilesAgainAfterCut(L"/d3", entries, true).code, Ftp::kCancelled);
    stopper.join();
}

TEST(ClientWrapper, StopDuringThePauseEndsWithCancelled)
{
    Wrapped w = MakeWrapped(5, {7}, {7});
    w.wrapper->SetReconnectPause(30000);
    // The stop comes once the first connection has failed, in the 30 s pause before the next.
    std::thread stopper([&] {
        EXPECT_TRUE(WaitFor([&] { return w.inner->connects.load() == 1; }));
        w.wrapper->Abort();
    });
    auto started = std::chrono::steady_clock::now();
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, Ftp::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the stop did not end the 30 s pause";
    EXPECT_EQ(w.inner->connects.load(), 1);
    stopper.join();
}

TEST(ClientWrapper, CallPostedAfterAbortIsCancelledWithoutRunningOnThePostingThread)
{
    Wrapped w = MakeWrapped(5, {0}, {0});
    // This thread stands for the GUI thread.
    const DWORD gui = GetCurrentThreadId();
    std::vector<WIN32_FIND_DATAW> entries;
    w.wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    // Wait for that listing's own report, so that it is not counted below.
    int firstReports = 0;
    WaitFor([&] { return (firstReports += CountReports(w.handler->Take(), "list", 0)) != 0; });
    ASSERT_EQ(firstReports, 1);
    ASSERT_EQ(w.inner->lists.load(), 1);
    EXPECT_NE(w.inner->listThread.load(), gui);

    w.wrapper->Abort();
    ASSERT_TRUE(w.wrapper->IsFinished(5000));
    w.wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    w.wrapper->PostCall(&Ftp::IClient::Connect, plib::CInetAddress(L"127.0.0.1", 21), plib::TString(L"u"), plib::TString(L"p"));
    // Neither ran, here or anywhere; the owner's handler heard "Cancelled" for each.
    std::vector<std::pair<std::string, int>> reports;
    WaitFor([&] {
        for (auto& report : w.handler->Take()) reports.push_back(report);
        return reports.size() >= 2;
    });
    EXPECT_EQ(w.inner->lists.load(), 1);
    EXPECT_EQ(w.inner->connects.load(), 0);
    EXPECT_EQ(CountReports(reports, "list", Ftp::kCancelled), 1);
    EXPECT_EQ(CountReports(reports, "connect", Ftp::kCancelled), 1);
    EXPECT_EQ(reports.size(), 2u);
}

TEST(ClientWrapper, DetachFromAnotherThreadNeverConnectsThereAndTheLoggerFollowsTheInnerClient)
{
    Wrapped w = MakeWrapped(5, {0}, {0});
    EXPECT_EQ(w.wrapper->GetLoggerPtr(), w.inner->GetLoggerPtr());
    // A worker of the wrapper runs a listing (held until it is woken) while another thread detaches
    // the connection.
    w.inner->blockMs = 60000;
    std::vector<WIN32_FIND_DATAW> entries;
    w.wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    ASSERT_TRUE(WaitFor([&] { return w.inner->lists.load() == 1; })) << "the listing never started";
    std::shared_ptr<Ftp::CClientEx> detached;
    std::thread([&] { detached = w.wrapper->DetachConnection(); }).join();
    EXPECT_EQ(w.inner->connects.load(), 0);   // nothing connected on the detaching thread
    EXPECT_EQ(detached->GetInnerClient(), w.inner);
    EXPECT_EQ(detached->GetLoggerPtr(), w.inner->GetLoggerPtr());
    auto fresh = w.wrapper->GetInnerClient();
    EXPECT_NE(fresh, std::shared_ptr<Ftp::IClient>(w.inner));
    EXPECT_EQ(w.wrapper->GetLoggerPtr(), fresh->GetLoggerPtr());
    // The listing that was running finishes on the client it began with.
    w.inner->m_Woken.Set();
    ASSERT_TRUE(w.wrapper->IsFinished(30000) || w.wrapper->HasQueuedCalls() == false);
    EXPECT_EQ(w.inner->lists.load(), 1);
}

// A wrapper around an FTP client with a reply time-out of 1 s on a scripted peer, connected, with
// `handler` installed.
std::shared_ptr<Ftp::CClientEx> ConnectedToSlowLister(int port, int budget, const std::shared_ptr<CCodeRecorder>& handler)
{
    CRegisteredFtpServer server;
    server.Name = L"slow lister";
    server.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(port));
    server.Type = Ftp::PlainFtpText();
    auto inner = std::make_shared<Ftp::CFtpClient>();
    inner->SetReplyTimeout(1000);
    std::shared_ptr<Ftp::CClientEx> wrapper = Ftp::CClientEx::CreateClientEx(server, inner);
    wrapper->SetReconnectBudget(budget);
    wrapper->SetHandler(handler);
    EXPECT_EQ(wrapper->Connect(plib::ParseInetAddress(server.Address, 21), L"user", L"secret").code, Ftp::kComplete);
    return wrapper;
}

// Lists "/" as a pane does: the request is made again while it ended with a reconnection. The code
// of the last listing report (-100 when none came); the handler's reports in *reports when given.
int ListAsAPaneDoes(Ftp::CClientEx& wrapper, CCodeRecorder& handler, std::vector<WIN32_FIND_DATAW>& entries,
                    std::vector<std::pair<std::string, int>>* reports = nullptr)
{
    unsigned reconnections = 0;
    int guard = 0;
    do {
        reconnections = wrapper.GetReconnectionCount();
        wrapper.ListFiles(L"/", entries);
    } while (wrapper.GetReconnectionCount() != reconnections && ++guard < 100);
    const std::vector<std::pair<std::string, int>> received = handler.Take();
    int last = -100;
    for (const auto& report : received)
        if (report.first == "list") last = report.second;
    if (reports) *reports = received;
    return last;
}

// The reply that a server sends to "STAT" when the client is still there after 5 s (never, with a
// reply time-out of 1 s): Python lines for ftptest::StatPeerScript.
const std::string kLateStatReply =
    "if select.select([c], [], [], 5)[0]:\n"
    "    while c.recv(4096):\n"
    "        pass\n"
    "    break\n"
    "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 late.txt\\r\\n213 End\\r\\n')";
// The reply sent at once.
const std::string kServedStatReply =
    "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 a.txt\\r\\n213 End\\r\\n')";

// A listing whose status reply the server has not begun within the reply time-out is asked for once
// more only, however large the budget: the server is still building the reply it was first asked
// for. A listing cut after its reply began is a loss like any other and gets the whole budget. The
// requests are made as a pane makes them: each one repeated while it ended with a reconnection.
TEST(ClientWrapper, AListingTheServerLeavesUnansweredIsAskedOnceMore)
{
    struct Case {
        const char* name;
        const char* onStat;   // the peer's answer to "STAT"
        int stats;            // "STAT" commands the peer saw
        int final;            // the last listing report
        bool unanswered;      // IsListingUnanswered afterwards
    };
    const int budget = 5;
    const std::string answeredSecond = "if os.path.exists(statLog + '.seen'):\n    " + kServedStatReply +
                                       "\n    continue\nopen(statLog + '.seen', 'w')\n" + kLateStatReply;
    const Case cases[] = {
        {"answered only after the time-out", kLateStatReply.c_str(), 2, Ftp::kConnectionLost, true},
        {"answered in time when asked again", answeredSecond.c_str(), 2, Ftp::kComplete, false},
        {"cut by the server after its first line",
         "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 a.txt\\r\\n')\nc.shutdown(socket.SHUT_RDWR)\nbreak", budget,
         Ftp::kConnectionLost, false},
    };
    testsupport::CTempDir dir("corvane-unanswered");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string statLog = (dir.Path() / ("stats" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer("statLog = '" + statLog + "'\n" + ftptest::StatPeerScript(statLog, c.onStat));
        ASSERT_NE(peer.Port(), 0);
        auto handler = std::make_shared<CCodeRecorder>();
        std::shared_ptr<Ftp::CClientEx> wrapper = ConnectedToSlowLister(peer.Port(), budget, handler);

        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(ListAsAPaneDoes(*wrapper, *handler, entries), c.final);
        EXPECT_EQ(ftptest::CountStats(statLog), c.stats);
        EXPECT_EQ(wrapper->GetReconnectionCount(), static_cast<unsigned>(c.stats - 1));
        EXPECT_EQ(wrapper->IsListingUnanswered(L"/"), c.unanswered);
        EXPECT_FALSE(wrapper->IsListingUnanswered(L"/elsewhere"));
        EXPECT_EQ(entries.size(), c.final == Ftp::kComplete ? 1u : 0u);
    }
}

// The settings of a server that the user changed reach a wrapper that is already connected: a new
// reply time-out holds on the live session, while a new address (as any change of what the
// connection was made with) makes the next request connect there, unseen by the handler, and the
// old session goes to the clean-up thread.
TEST(ClientWrapper, NewSettingsHoldFromTheNextRequest)
{
    testsupport::CTempDir dir("corvane-new-settings");
    auto sessionLog = [&](const char* peer) { return (dir.Path() / (std::string(peer) + ".sessions")).string(); };
    auto statLog = [&](const char* peer) { return (dir.Path() / (std::string(peer) + ".stats")).string(); };
    auto script = [&](const char* peer) {
        return "open('" + sessionLog(peer) + "', 'a').write('session\\n')\n" +
               ftptest::StatPeerScript(statLog(peer), kServedStatReply);
    };
    ftptest::CScriptedPeer first(script("first"));
    ftptest::CScriptedPeer second(script("second"));
    ASSERT_NE(first.Port(), 0);
    ASSERT_NE(second.Port(), 0);
    auto handler = std::make_shared<CCodeRecorder>();
    std::shared_ptr<Ftp::CClientEx> wrapper = ConnectedToSlowLister(first.Port(), 5, handler);
    handler->Take();
    std::shared_ptr<Ftp::IClient> live = wrapper->GetInnerClient();
    // The connection's log, as the log window watches it.
    auto log = std::make_shared<ftptest::CLogCollector>();
    wrapper->GetLogger()->SetWriter(log);
    std::vector<WIN32_FIND_DATAW> entries;

    CRegisteredFtpServer settings = wrapper->GetServer();
    settings.Timeout = 7;
    wrapper->SetServer(settings);
    EXPECT_EQ(live->GetReplyTimeout(), 7000);
    EXPECT_EQ(wrapper->ListFiles(L"/", entries).code, Ftp::kComplete);
    EXPECT_EQ(wrapper->GetInnerClient(), live);
    EXPECT_EQ(ftptest::CountStats(sessionLog("first")), 1);
    EXPECT_EQ(ftptest::CountStats(statLog("first")), 1);

    settings.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(second.Port()));
    settings.Timeout = 9;
    wrapper->SetServer(settings);
    EXPECT_EQ(wrapper->GetInnerClient(), live) << "nothing changes before the next request";
    EXPECT_EQ(wrapper->ListFiles(L"/", entries).code, Ftp::kComplete);
    EXPECT_EQ(entries.size(), 1u);
    const std::shared_ptr<Ftp::IClient> fresh = wrapper->GetInnerClient();
    EXPECT_NE(fresh, live);
    EXPECT_EQ(fresh->GetReplyTimeout(), 9000);
    EXPECT_EQ(fresh->GetLogger()->GetWriter(), log) << "the new connection's log goes where the old one's went";
    EXPECT_EQ(wrapper->GetServer().Address, settings.Address);
    EXPECT_EQ(ftptest::CountStats(sessionLog("second")), 1);
    EXPECT_EQ(ftptest::CountStats(statLog("second")), 1);
    EXPECT_EQ(ftptest::CountStats(statLog("first")), 1);
    const std::vector<std::pair<std::string, int>> reports = handler->Take();
    EXPECT_EQ(CountReports(reports, "connect", Ftp::kInProgress) + CountReports(reports, "connect", Ftp::kComplete), 0);
    EXPECT_EQ(CountReports(reports, "list", Ftp::kComplete), 2);
    const std::weak_ptr<Ftp::IClient> old = live;
    live.reset();
    EXPECT_TRUE(WaitFor([&] { return old.expired(); })) << "the old session was not let go";
}

// A listing that ended unanswered leaves the server building it on the session the client gave up
// on, where every later command would time out behind it. The wrapper drops that session: the next
// request (a Refresh) connects afresh, unseen by the handler, and has the whole budget again.
TEST(ClientWrapper, TheRequestAfterAnUnansweredListingConnectsAfresh)
{
    struct Case {
        const char* name;
        int lateStats;        // the first "STAT" commands that are answered late; later ones at once
        int secondFinal;      // the second request's last listing report
        int stats;            // "STAT" commands the peer saw in all
        int connections;      // sessions the peer saw in all
    };
    const Case cases[] = {
        // The first request: a reconnection after the first silence, its repeat silent too.
        {"answered in time from the third request on", 2, Ftp::kComplete, 3, 3},
        {"never answered in time", 1000, Ftp::kConnectionLost, 4, 4},
    };
    testsupport::CTempDir dir("corvane-unanswered-again");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string statLog = (dir.Path() / ("stats" + std::to_string(i))).string();
        const std::string sessionLog = (dir.Path() / ("sessions" + std::to_string(i))).string();
        const std::string onStat = "if sum(1 for _ in open(statLog)) > " + std::to_string(c.lateStats) + ":\n    " +
                                   kServedStatReply + "\n    continue\n" + kLateStatReply;
        ftptest::CScriptedPeer peer("statLog = '" + statLog + "'\nopen('" + sessionLog + "', 'a').write('session\\n')\n" +
                                    ftptest::StatPeerScript(statLog, onStat));
        ASSERT_NE(peer.Port(), 0);
        auto handler = std::make_shared<CCodeRecorder>();
        std::shared_ptr<Ftp::CClientEx> wrapper = ConnectedToSlowLister(peer.Port(), 5, handler);
        handler->Take();

        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(ListAsAPaneDoes(*wrapper, *handler, entries), Ftp::kConnectionLost);
        EXPECT_EQ(ftptest::CountStats(statLog), 2);
        EXPECT_TRUE(wrapper->IsListingUnanswered(L"/"));

        // The Refresh: its first run is on a session of its own, whose connection the handler does
        // not see (a pane would take it for a reconnection and ask again).
        std::vector<std::pair<std::string, int>> reports;
        EXPECT_EQ(ListAsAPaneDoes(*wrapper, *handler, entries, &reports), c.secondFinal);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), (std::pair<std::string, int>("list", Ftp::kInProgress)));
        EXPECT_EQ(entries.size(), c.secondFinal == Ftp::kComplete ? 1u : 0u);
        EXPECT_EQ(ftptest::CountStats(statLog), c.stats);
        EXPECT_EQ(ftptest::CountStats(sessionLog), c.connections);
        EXPECT_EQ(wrapper->IsListingUnanswered(L"/"), c.secondFinal != Ftp::kComplete);
    }
}

}  // namespace
