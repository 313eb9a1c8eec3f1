// corvane-test: sanitize
// The updater's HTTP(S) downloader against the fixture server on 127.0.0.1: what lands in the file,
// what the handler hears, which requests reach the server, and how every failure ends.
#include "updater/http_client.h"

#include "http_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace {

using namespace updatertest;
namespace fs = std::filesystem;

// Fixture for each download test: a fresh client wired to a recording handler, a private temporary
// folder for the downloaded file, and the count of request lines the suite-wide server had logged
// before this test, so NewRequests shows only this test's traffic.
class HttpDownload : public CHttpFixtureTest {
protected:
    void SetUp() override
    {
        CHttpFixtureTest::SetUp();
        // The handler is attached before any download, so every report of every call in the test
        // is recorded, including the single failure report of a refused URL.
        m_client.SetHandler(m_handler);
    }

    // Downloads `url` into Local() and returns the client's result as is; both strings go through
    // TString, so the URL text reaches the client unchanged.
    Ftp::ErrorCode Get(const std::string& url) { return m_client.DownloadUrl(plib::TString(Local().string()), plib::TString(url)); }
    fs::path Local() const { return m_dir.Path() / "out.bin"; }
    std::string LocalContent() const { return testsupport::ReadWholeFile(Local()); }
    // The request lines that arrived since the test began.
    std::vector<std::string> NewRequests() const
    {
        std::vector<std::string> all = Server().Requests();
        // The start is clamped to the log's size, so a log shorter than the recorded count gives
        // an empty list instead of running past end; with 4 lines before and 6 now, the last 2 are
        // returned.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_requestsBefore, all.size())), all.end());
    }

    testsupport::CTempDir m_dir{"corvane-http-client"};
    Ftp::CHttpClient m_client;
    std::shared_ptr<CRecordingHandler> m_handler = std::make_shared<CRecordingHandler>();
    // Taken when the fixture is built, after SetUpTestSuite has made the server; tests that make
    // several downloads reset it before each one to see only that download's requests.
    std::size_t m_requestsBefore = Server().Requests().size();
};

// Which of the fixture's ports a case downloads from: the one that serves, or the one that refuses
// connections.
enum class EPort { Http, Refused };

// One download and everything it must leave behind: the result, the failure kind, the file and the
// handler's reports.
struct SDownloadCase {
    const char* name;
    EPort port;
    const char* path;
    // Expected result code, also required in the final report.
    int code;
    std::optional<std::string> text;  // none: any non-empty text (libcurl's)
    // Whether the local file must exist afterwards; a made file's size must equal the final
    // report's done count.
    bool fileMade;
    std::optional<std::string> content;  // none: not checked
    // Total carried by every report; 0 where no length is announced, as with the chunked and empty
    // answers.
    std::uint64_t total;
    // True requires at least one in-progress report before the final one.
    bool progress;
    Ftp::HttpFailure failure;
};

// Every end of a download: the code and text, the file, and the reports (blocks of at most 32768
// bytes adding up to the file, the total in each, one final report last).
TEST_F(HttpDownload, AnswersAndFailuresEndWithTheirResultFileAndReports)
{
    using Ftp::HttpFailure;
    // The client's own cut-short text, converted to UTF-8 so it compares with result.text.
    const std::string cutShort = plib::TString(Ftp::CHttpClient::kCutShortText).ToUtf8();
    // For "body cut short" the answer announces 50000 bytes and sends 25000: the file keeps those
    // 25000, every report carries total 50000, and the final done is 25000.
    const SDownloadCase cases[] = {
        {"200 with a length", EPort::Http, "/file/100000", 0, "", true, Pattern(100000), 100000, true, HttpFailure::None},
        {"200 chunked", EPort::Http, "/chunked/70000", 0, "", true, Pattern(70000), 0, true, HttpFailure::None},
        {"200 empty", EPort::Http, "/empty", 0, "", true, "", 0, false, HttpFailure::None},
        {"404 keeps the error page", EPort::Http, "/missing/feed.xml", 2, "File not found: /missing/feed.xml", true,
         "<html>no such file</html>\n", 26, true, HttpFailure::Other},
        {"500", EPort::Http, "/status/500", -1, "HTTP status 500", true, "status 500", 10, true, HttpFailure::Other},
        {"body cut short", EPort::Http, "/short/50000", -1, cutShort, true, Pattern(25000), 50000, true, HttpFailure::CutShort},
        {"broken chunk", EPort::Http, "/brokenchunk", -1, cutShort, true, std::nullopt, 0, false, HttpFailure::CutShort},
        {"refused port", EPort::Refused, "/file/10", -1, std::nullopt, false, std::nullopt, 0, false, HttpFailure::Other},
    };
    for (const SDownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared file and report list are cleared so each case is judged only on what its own
        // download left.
        fs::remove(Local());
        m_handler->transfers.clear();
        const int port = c.port == EPort::Http ? Server().HttpPort() : Server().RefusedPort();
        const Ftp::ErrorCode result = Get("http://127.0.0.1:" + std::to_string(port) + c.path);

        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(m_client.GetLastFailure(), c.failure);
        if (c.text) {
            EXPECT_EQ(result.text.ToUtf8(), *c.text);
        } else {
            EXPECT_FALSE(result.text.IsEmpty());
        }
        EXPECT_EQ(fs::exists(Local()), c.fileMade);
        if (c.content) {
            EXPECT_TRUE(LocalContent() == *c.content) << "file of " << LocalContent().size() << " bytes";
        }

        const auto& reports = m_handler->transfers;
        // At least the final report must exist; an ASSERT here ends the whole test, skipping the
        // cases after it.
        ASSERT_FALSE(reports.empty());
        const STransferReport& last = reports.back();
        EXPECT_EQ(last.code, c.code);
        // The final done count is the file's size when one was made and 0 otherwise.
        EXPECT_EQ(last.done, c.fileMade ? fs::file_size(Local()) : 0u);
        EXPECT_EQ(last.total, c.total);
        std::uint64_t previous = 0;
        // All reports but the last are in progress, strictly growing, by at most kBlockSize each;
        // with blocks of 32768, 100000 bytes need at least 4 of them.
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].code, Ftp::kInProgress);
            EXPECT_GT(reports[i].done, previous);
            EXPECT_LE(reports[i].done - previous, Ftp::CHttpClient::kBlockSize);
            EXPECT_EQ(reports[i].total, c.total);
            previous = reports[i].done;
        }
        // The progress reports must add up to the final count; with none, previous stays 0, so the
        // final done must be 0 as well.
        EXPECT_EQ(previous, last.done);
        // With no progress expected and the content checked, as for the empty answer, the final
        // report must be the only one.
        if (c.progress) {
            EXPECT_GT(reports.size(), 1u);
        } else if (c.fileMade && c.content) {
            EXPECT_EQ(reports.size(), 1u);
        }
    }
}

TEST_F(HttpDownload, PathAndQueryArriveAsWritten)
{
    // The echo path sends back the request target, so matching file content and request line show
    // the escapes and query were sent neither decoded nor re-encoded.
    const std::string target = "/echo/a%2Fb/c%20d?x=1&y=%2F&z";
    ASSERT_EQ(Get(Server().HttpUrl(target)).code, 0);
    EXPECT_EQ(LocalContent(), target);
    const std::vector<std::string> requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "http GET " + target + " HTTP/1.1");
}

TEST_F(HttpDownload, ConnectOnlyRecordsTheAddressAndDownloadUsesIt)
{
    // Connect reports in-progress then complete to the handler yet sends nothing; the empty
    // request list proves no connection was used.
    const Ftp::ErrorCode connected = m_client.Connect(plib::CInetAddress(L"127.0.0.1", Server().HttpPort()), L"user", L"pass");
    EXPECT_EQ(connected.code, 0);
    EXPECT_EQ(m_handler->connects, (std::vector<int>{Ftp::kInProgress, Ftp::kComplete}));
    EXPECT_TRUE(NewRequests().empty());

    // Download takes a path only, so it must use the address Connect recorded.
    EXPECT_EQ(m_client.Download(plib::TString(Local().string()), L"/file/300").code, 0);
    EXPECT_EQ(LocalContent(), Pattern(300));
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{"http GET /file/300 HTTP/1.1"}));
}

TEST_F(HttpDownload, HttpsIsCheckedAgainstTheConfiguredCa)
{
    // Without this CA file the fixture's certificate is refused, as the next test shows.
    m_client.SetCaFile(plib::TString(Server().CaFile().string()));
    ASSERT_EQ(Get(Server().HttpsUrl("/file/5000")).code, 0);
    EXPECT_EQ(LocalContent(), Pattern(5000));
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{"https GET /file/5000 HTTP/1.1"}));
}

TEST_F(HttpDownload, HttpsWithoutTheCaFailsBeforeAnyRequest)
{
    // The certificate check fails during the handshake, so no request line is logged and no file
    // is made.
    const Ftp::ErrorCode result = Get(Server().HttpsUrl("/file/5000"));
    EXPECT_EQ(result.code, -1);
    EXPECT_NE(result.text.ToUtf8().find("certificate"), std::string::npos) << result.text.ToUtf8();
    EXPECT_FALSE(fs::exists(Local()));
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HttpDownload, RedirectsFollowUpToFiveAndNeverFromHttpsToHttp)
{
    m_client.SetCaFile(plib::TString(Server().CaFile().string()));

    // From the counts below, each hop redirects to the next lower number: /hops/5 takes six
    // requests ending at /hops/0, which sends the body.
    ASSERT_EQ(Get(Server().HttpUrl("/hops/5")).code, 0);
    EXPECT_EQ(LocalContent(), "arrived");
    EXPECT_EQ(NewRequests().size(), 6u);
    EXPECT_EQ(NewRequests().back(), "http GET /hops/0 HTTP/1.1");

    fs::remove(Local());
    // Reset so the next download's requests are counted alone.
    m_requestsBefore = Server().Requests().size();
    // /hops/6 gets six requests, the last to /hops/1; the redirect that would be the sixth is not
    // followed and no file is made.
    const Ftp::ErrorCode tooMany = Get(Server().HttpUrl("/hops/6"));
    EXPECT_EQ(tooMany.code, -1);
    EXPECT_NE(tooMany.text.ToUtf8().find("Too many redirects"), std::string::npos) << tooMany.text.ToUtf8();
    EXPECT_EQ(NewRequests().size(), 6u);
    EXPECT_EQ(NewRequests().back(), "http GET /hops/1 HTTP/1.1");
    EXPECT_FALSE(fs::exists(Local()));

    m_requestsBefore = Server().Requests().size();
    // Only the https request is logged: the redirect to plain http is refused before it is
    // followed.
    const Ftp::ErrorCode downgrade = Get(Server().HttpsUrl("/tohttp"));
    EXPECT_EQ(downgrade.code, -1);
    EXPECT_NE(downgrade.text.ToUtf8().find("https to http"), std::string::npos) << downgrade.text.ToUtf8();
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{"https GET /tohttp HTTP/1.1"}));
    EXPECT_FALSE(fs::exists(Local()));

    m_requestsBefore = Server().Requests().size();
    // The opposite direction is followed, using the CA file set at the top of this test.
    ASSERT_EQ(Get(Server().HttpUrl("/tohttps")).code, 0);
    EXPECT_EQ(LocalContent(), Pattern(10));
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{"http GET /tohttps HTTP/1.1", "https GET /file/10 HTTP/1.1"}));
}

TEST_F(HttpDownload, OtherSchemesAndUnreadableUrlsAreRefused)
{
    // A known scheme other than http(s) and text that is no URL: each must fail with one final
    // report, send no request and make no file.
    for (const std::string& url : {"ftp://127.0.0.1:" + std::to_string(Server().HttpPort()) + "/file/10", std::string("not a url")}) {
        SCOPED_TRACE(url);
        m_handler->transfers.clear();
        const Ftp::ErrorCode result = Get(url);
        EXPECT_EQ(result.code, -1);
        EXPECT_FALSE(result.text.IsEmpty());
        ASSERT_EQ(m_handler->transfers.size(), 1u);
        EXPECT_EQ(m_handler->transfers[0].code, -1);
    }
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(HttpDownload, ASilentServerFailsWithinTheStallTimeout)
{
    // The stall time-out of 1 is expected to end the wait well under 15 s; the bound leaves room
    // for a loaded machine.
    m_client.SetConnectTimeout(2000);
    m_client.SetStallTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    const Ftp::ErrorCode result = Get("http://127.0.0.1:" + std::to_string(Server().SilentPort()) + "/file/10");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.code, -1);
    EXPECT_FALSE(result.text.IsEmpty());
    EXPECT_LT(seconds, 15) << "the download waited far beyond its stall time-out";
    EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(HttpDownload, ASilentServerIsReportedAsAStallInPlainWords)
{
    // No connect time-out here; the stall must surface as its own text and failure kind, not as
    // libcurl's message.
    m_client.SetStallTimeout(1);
    const Ftp::ErrorCode result = Get("http://127.0.0.1:" + std::to_string(Server().SilentPort()) + "/file/10");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text.ToUtf8(), plib::TString(Ftp::CHttpClient::kStalledText).ToUtf8());
    EXPECT_EQ(m_client.GetLastFailure(), Ftp::HttpFailure::Stalled);
}

// A time limit ends a download however steadily the server sends (2 bytes a quarter second keep
// the stall time-out from ever firing), redirects included, and leaves one that is on time alone.
TEST_F(HttpDownload, ADownloadEndsAtItsTimeLimitHoweverSteadilyTheServerSends)
{
    // 100000 bytes at 2 bytes a quarter second would take 12500 s, so only the time limit can end
    // the first case.
    Server().PutFile("trickled.bin", std::string(100000, 't'));
    const struct {
        const char* name;
        std::string url;
        int code;
        Ftp::HttpFailure failure;
    } cases[] = {
        {"sent 2 bytes at a time", Server().HttpUrl("/trickle/trickled.bin"), -1, Ftp::HttpFailure::TimedOut},
        {"on time", Server().HttpUrl("/hops/2"), 0, Ftp::HttpFailure::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A local client with no handler, so the fixture's client and its settings play no part.
        Ftp::CHttpClient client;
        client.SetTimeLimit(1500);
        const auto start = std::chrono::steady_clock::now();
        const Ftp::ErrorCode result = client.DownloadUrl(plib::TString(Local().string()), plib::TString(c.url));
        EXPECT_EQ(result.code, c.code) << result.text.ToUtf8();
        EXPECT_EQ(client.GetLastFailure(), c.failure);
        if (c.code != 0) {
            EXPECT_EQ(result.text.ToUtf8(), plib::TString(Ftp::CHttpClient::kTimedOutText).ToUtf8());
            // The time limit covers the whole download, so the failing case must not end much
            // before 1500.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
        }
    }
}

// One size limit and what it must leave: the result and the bytes kept on disk.
struct SLimitCase {
    const char* name;
    const char* path;
    std::uint64_t limit;
    int code;
    bool fileMade;
    // Checked only when fileMade is true.
    std::uint64_t kept;  // bytes in the file
};

// A size limit refuses an answer that announces more before any file is made, and stops one that
// sends more (without announcing it) at the limit.
TEST_F(HttpDownload, AnAnswerBeyondTheSizeLimitIsRefused)
{
    // 100001 announced against a limit of 100000 is refused with no file; 150000 chunked is cut to
    // exactly 100000 on disk; a limit of 0 keeps all 150000.
    const SLimitCase cases[] = {
        {"within the limit", "/file/100000", 100000, 0, true, 100000},
        {"announced beyond", "/file/100001", 100000, -1, false, 0},
        {"chunked beyond", "/chunked/150000", 100000, -1, true, 100000},
        {"no limit", "/chunked/150000", 0, 0, true, 150000},
    };
    for (const SLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Local());
        // The limit is set on the shared client, so each case sets its own, the last one resetting
        // it to 0.
        m_client.SetSizeLimit(c.limit);
        const Ftp::ErrorCode result = Get(Server().HttpUrl(c.path));
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(m_client.GetLastFailure(), c.code == 0 ? Ftp::HttpFailure::None : Ftp::HttpFailure::TooLarge);
        if (c.code != 0) {
            EXPECT_EQ(result.text.ToUtf8(), plib::TString(Ftp::CHttpClient::kTooLargeText).ToUtf8());
        }
        // An ASSERT, so a wrong file state stops the remaining cases.
        ASSERT_EQ(fs::exists(Local()), c.fileMade);
        if (c.fileMade) {
            EXPECT_EQ(fs::file_size(Local()), c.kept);
        }
    }
}

TEST_F(HttpDownload, TheWaitCallbackRunsWhileNothingArrivesAndMayCancel)
{
    int calls = 0;
    // A stall time-out of 30 keeps the stall from ending the download before the third wait call
    // throws.
    m_client.SetStallTimeout(30);
    // The exception's message becomes the result text and the code becomes kCancelled, as checked
    // below.
    m_client.SetWaitCallback([&calls] {
        if (++calls == 3)
            throw std::runtime_error("Stopped by the user");
    });
    const auto start = std::chrono::steady_clock::now();
    const Ftp::ErrorCode result = Get("http://127.0.0.1:" + std::to_string(Server().SilentPort()) + "/file/10");
    EXPECT_EQ(result.code, Ftp::kCancelled);
    EXPECT_EQ(result.text.ToUtf8(), "Stopped by the user");
    EXPECT_EQ(calls, 3);
    // Three wait calls must come well inside 10 s, showing the callback runs repeatedly while
    // nothing arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the wait went on to the stall time-out";
    EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(HttpDownload, AHandlerThrowingMidBodyCancelsAtOnce)
{
    // The count is 1-based over all reports, so the second progress report throws.
    m_handler->throwAtProgress = 2;
    const Ftp::ErrorCode result = Get(Server().HttpUrl("/file/200000"));
    EXPECT_EQ(result.code, Ftp::kCancelled);
    EXPECT_EQ(result.text.ToUtf8(), "Stopped by the user");
    // No report after the one that threw; the partial file is closed and kept.
    ASSERT_EQ(m_handler->transfers.size(), 2u);
    ASSERT_TRUE(fs::exists(Local()));
    const std::string kept = LocalContent();
    // The file holds exactly the bytes the throwing report announced, a leading part of the
    // pattern.
    EXPECT_EQ(kept.size(), m_handler->transfers[1].done);
    EXPECT_LT(kept.size(), 200000u);
    EXPECT_TRUE(kept == Pattern(kept.size()));
}

TEST_F(HttpDownload, AHandlerThrowingFromTheFinalReportLeavesTheResult)
{
    // Only the final report throws; the download's result and file stay as if it had not.
    m_handler->throwAtFinal = true;
    const Ftp::ErrorCode result = Get(Server().HttpUrl("/file/1000"));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(LocalContent(), Pattern(1000));
    ASSERT_FALSE(m_handler->transfers.empty());
    EXPECT_EQ(m_handler->transfers.back().code, 0);
}

TEST_F(HttpDownload, ALocalFileThatCannotBeMadeFails)
{
    // The parent folder is missing, so the local file cannot be created.
    const plib::TString local((m_dir.Path() / "no-such-folder" / "out.bin").string());
    const Ftp::ErrorCode result = m_client.DownloadUrl(local, plib::TString(Server().HttpUrl("/file/10")));
    EXPECT_EQ(result.code, -1);
    EXPECT_FALSE(result.text.IsEmpty());
    ASSERT_FALSE(m_handler->transfers.empty());
    EXPECT_EQ(m_handler->transfers.back().code, -1);
}

// A plain test without the server: every operation but downloading returns -1 with "Not
// implemented" and reports nothing to the handler.
TEST(HttpClient, EverythingButDownloadIsNotImplementedAndSilent)
{
    Ftp::CHttpClient client;
    auto handler = std::make_shared<CRecordingHandler>();
    client.SetHandler(handler);
    std::vector<WIN32_FIND_DATAW> entries;
    const Ftp::ErrorCode results[] = {
        client.ListFiles(L"/", entries),     client.Upload(L"/tmp/a", L"/a", 0), client.CreateDirectory(L"/d"),
        client.RemoveDirectory(L"/d"),       client.DeleteFile(L"/f"),           client.Rename(L"/a", L"/b"),
        client.SetTransferType(true),        client.ExecuteCommand(L"NOOP"),
    };
    for (const Ftp::ErrorCode& result : results) {
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.text.ToUtf8(), "Not implemented");
    }
    EXPECT_TRUE(handler->connects.empty());
    EXPECT_TRUE(handler->transfers.empty());
}

// A URL and the parts CrackUrl must give; empty strings and port 0 mean the URL is not accepted.
struct SCrackCase {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

TEST(CrackUrl, SplitsUrlsIntoSchemeHostPortAndPathWithQuery)
{
    // Defaults are 80 for http and 443 for https; brackets leave IPv6 hosts; a fragment is dropped
    // but the query kept; a missing path becomes "/".
    const SCrackCase cases[] = {
        {"http://updates.example.com/feed.xml", "http", "updates.example.com", 80, "/feed.xml"},
        {"https://updates.example.com/feed.xml", "https", "updates.example.com", 443, "/feed.xml"},
        {"http://updates.example.com:8080/a/b", "http", "updates.example.com", 8080, "/a/b"},
        {"https://[::1]:8443/feed", "https", "::1", 8443, "/feed"},
        {"http://[2001:db8::7]/feed", "http", "2001:db8::7", 80, "/feed"},
        {"https://h.example/p/a%2Fb?x=1&y=%20#part", "https", "h.example", 443, "/p/a%2Fb?x=1&y=%20"},
        {"http://h.example", "http", "h.example", 80, "/"},
        {"not a url", "", "", 0, ""},
        {"http://", "", "", 0, ""},
        {"", "", "", 0, ""},
    };
    for (const SCrackCase& c : cases) {
        SCOPED_TRACE(c.url);
        const CUrlParts parts = CrackUrl(plib::TString(c.url));
        EXPECT_EQ(parts.Scheme.ToUtf8(), c.scheme);
        EXPECT_EQ(parts.Host.ToUtf8(), c.host);
        EXPECT_EQ(parts.Port, c.port);
        EXPECT_EQ(parts.Path.ToUtf8(), c.path);
        // The address built from the parts carries the same host and port, also for unaccepted
        // URLs.
        EXPECT_EQ(parts.GetAddress().GetHost().ToUtf8(), c.host);
        EXPECT_EQ(parts.GetAddress().GetPort(), c.port);
    }
}

}  // namespace
