// corvane-test: sanitize
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "report_recorder.h"
#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "transfer/local_ftp_client.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;

// An inner client whose connects and listings end with scripted codes.
class CScriptedClient : public Ftp::IClient
{
public:
    ~CScriptedClient() override { Stop(60000); }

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
        if (blockMs) m_Woken.Wait(blockMs);
        Ftp::ErrorCode result(L"", Next(listCodes));
        return Report(result, [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, path, entries); });
    }
    Ftp::ErrorCode Upload(const plib::TString&, const plib::TString&, std::uint64_t) override { return {}; }
    Ftp::ErrorCode Download(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode CreateDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode RemoveDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode DeleteFile(const plib::TString&) override { return {}; }
    Ftp::ErrorCode Rename(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode SetTransferType(bool) override { return {}; }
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
    DWORD blockMs = 0;
    plib::CEvent m_Woken;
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
        // A successful reconnection ends the operation with its result; the failure stays hidden.
        {"reconnected", 5, {0}, {7, 0}, 0, 1, 1, 0},
        // Budget 1: no reconnection, the loss is forwarded and returned.
        {"budget one", 1, {0}, {7}, 7, 1, 0, 1},
        // Every run and reconnection lost: 5 runs, 4 reconnections, only the last loss is seen.
        {"always lost", 5, {7}, {7}, 7, 5, 4, 1},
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
    EXPECT_EQ(w.inner->connects.load(), 2);
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(ClientWrapper, AbortCancelsARunningOperationAtOnce)
{
    Wrapped w = MakeWrapped(5, {0}, {0});
    w.inner->blockMs = 30000;
    std::vector<WIN32_FIND_DATAW> entries;
    w.wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
    std::this_thread::sleep_for(200ms);
    auto started = std::chrono::steady_clock::now();
    w.wrapper->Abort();
    EXPECT_TRUE(w.inner->aborted.load());
    ASSERT_TRUE(w.wrapper->IsFinished(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // After an abort an operation ends as cancelled without reaching the inner client.
    int listsBefore = w.inner->lists.load();
    EXPECT_EQ(w.wrapper->ListFiles(L"/", entries).code, 5);
    EXPECT_EQ(w.inner->lists.load(), listsBefore);
}

TEST(ClientWrapper, ReleasedWrappersAreDestroyedOnTheCleanupThread)
{
    std::vector<std::weak_ptr<CScriptedClient>> inners;
    {
        std::vector<Wrapped> wrapped;
        for (int i = 0; i < 10; ++i) {
            wrapped.push_back(MakeWrapped(5, {0}, {0}));
            std::vector<WIN32_FIND_DATAW> entries;
            wrapped.back().wrapper->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), entries);
            inners.push_back(wrapped.back().inner);
        }
        for (auto& w : wrapped) w.inner.reset();
        auto started = std::chrono::steady_clock::now();
        wrapped.clear();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    }
    for (int i = 0; i < 100; ++i) {
        bool allGone = true;
        for (auto& inner : inners) allGone = allGone && inner.expired();
        if (allGone) break;
        std::this_thread::sleep_for(50ms);
    }
    for (auto& inner : inners) EXPECT_TRUE(inner.expired());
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
