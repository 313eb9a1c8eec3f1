// corvane-test: sanitize
// The SFTP client as an Ftp::IClient against OpenSSH sshd and ProFTPD: connect with host-key trust
// through the handler, listing, folder and file operations mapped to result codes, transfer reports,
// log lines, the code 7 answers of a session that has ended, and a download cut by a stopped server
// resumed after the wrapper's reconnection.
#include "transfer/clients/sftp_client.h"

#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "transfer/registered_server.h"
#include "sshlib/ssh_known_hosts.h"

#include "support/test_data.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

class TrustingHandler : public Ftp::IClientHandler {
public:
    explicit TrustingHandler(plib::ETrustAnswer answer) : m_answer(answer) {}
    struct Transfer {
        int code;
        std::uint64_t done;
        std::uint64_t total;
    };
    void OnTransfer(Ftp::ErrorCode r, bool, const plib::TString&, const plib::TString&, std::uint64_t done, std::uint64_t total) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        transfers.push_back({r.code, done, total});
        if (onTransfer)
            onTransfer(r.code, done);
    }
    void OnListFiles(Ftp::ErrorCode r, const plib::TString&, const std::vector<WIN32_FIND_DATAW>& entries) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        listings.emplace_back(r.code, entries.size());
    }
    void OnConnect(Ftp::ErrorCode r, const plib::CInetAddress&, const plib::TString&, const plib::TString&) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connects.push_back(r.code);
    }
    std::vector<Transfer> transfers;
    std::vector<std::pair<int, std::size_t>> listings;
    std::vector<int> connects;
    std::function<void(int, std::uint64_t)> onTransfer;
    std::mutex m_lock;
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString&, int port, const plib::TString&,
                                      const plib::TString& fingerprint) override
    {
        ++questions;
        lastFingerprint = fingerprint.ToUtf8();
        lastPort = port;
        return m_answer;
    }
    int questions = 0;
    int lastPort = 0;
    std::string lastFingerprint;

private:
    plib::ETrustAnswer m_answer;
};

std::set<std::string> Names(const std::vector<WIN32_FIND_DATAW>& entries)
{
    std::set<std::string> names;
    for (const auto& e : entries)
        names.insert(plib::TString(e.cFileName).ToUtf8());
    return names;
}

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s.data(), s.size()); }

class LogLines : public plib::ILogEntryWriter {
public:
    LogLines() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.emplace_back(entry.Level, entry.Text.ToUtf8());
    }
    // True when a line at `level` (any level for -1) contains `text`.
    bool Contains(const std::string& text, int level = -1)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [l, t] : m_lines)
            if ((level < 0 || l == level) && t.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string Dump()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string all;
        for (const auto& [l, t] : m_lines)
            all += "[" + std::to_string(l) + "] " + t + "\n";
        return all;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<int, std::string>> m_lines;
};

// A client with its own known-hosts file, a log collector and a handler that trusts the server once.
struct ClientUnderTest {
    ClientUnderTest()
    {
        client.GetLogger()->SetWriter(log);
        client.SetKnownHostsPath(W((dir.Path() / "kh").string()));
        client.SetHandler(handler);
    }
    Ftp::ErrorCode Connect(int port, const std::string& user, const std::string& password)
    {
        return client.Connect(plib::CInetAddress(L"127.0.0.1", port), W(user), W(password));
    }

    testsupport::CTempDir dir;
    Ftp::CSftpClient client;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::shared_ptr<TrustingHandler> handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
};

// A suite's cases share one server, and a host key accepted in one case would hold for the rest of
// the process: every case starts as a fresh run of the program would, so that no earlier case answers
// its trust question.
template <class TFixture>
class FreshRun : public TFixture {
protected:
    void SetUp() override
    {
        TFixture::SetUp();
        SSH::RunTrustedHostKeys::ForProcess().Clear();
    }
};

using SshdSftpClient = FreshRun<testsupport::CSshdFixture>;

TEST_F(SshdSftpClient, ConnectsListsAndManagesFilesWithResultCodes)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    const std::string home = Server().HomeDir().string();
    Server().PutFile("doc.txt", "12345");

    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "known_hosts").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptAndRemember);
    client.SetHandler(handler);
    // Far above the bound below, so that "at once" and "at the reply time-out" stay apart on a loaded machine.
    client.SetReplyTimeout(60000);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0)
        << Server().LogTail();
    EXPECT_EQ(handler->questions, 1);
    EXPECT_EQ(handler->lastPort, Server().Port());
    EXPECT_EQ(handler->lastFingerprint.rfind("SHA256:", 0), 0u);

    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client.ListFiles(W(home), entries).code, 0);
    ASSERT_TRUE(Names(entries).count("doc.txt"));
    for (const auto& e : entries) {
        if (e.cFileName == L"doc.txt") {
            EXPECT_EQ(e.nFileSizeLow, 5u);
            EXPECT_FALSE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }

    EXPECT_EQ(client.CreateDirectory(W(home + "/made")).code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(Server().HomeDir() / "made"));
    EXPECT_EQ(client.Rename(W(home + "/doc.txt"), W(home + "/made/moved.txt")).code, 0);
    EXPECT_TRUE(std::filesystem::exists(Server().HomeDir() / "made" / "moved.txt"));
    ASSERT_EQ(client.ListFiles(W(home), entries).code, 0);
    for (const auto& e : entries) {
        if (e.cFileName == L"made") {
            EXPECT_TRUE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }

    struct Case {
        const char* name;
        int code;
        std::function<Ftp::ErrorCode()> call;
    };
    const Case cases[] = {
        {"list a missing folder", Ftp::kFileNotFound, [&] { return client.ListFiles(W(home + "/none"), entries); }},
        {"delete a missing file", Ftp::kFileNotFound, [&] { return client.DeleteFile(W(home + "/none.txt")); }},
        {"remove a folder that is not empty", Ftp::kError, [&] { return client.RemoveDirectory(W(home + "/made")); }},
        {"delete a file", Ftp::kComplete, [&] { return client.DeleteFile(W(home + "/made/moved.txt")); }},
        {"remove the empty folder", Ftp::kComplete, [&] { return client.RemoveDirectory(W(home + "/made")); }},
        {"create a folder where the system forbids it", Ftp::kAccessDenied, [&] { return client.CreateDirectory(L"/root-owned-no"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ftp::ErrorCode r = c.call();
        EXPECT_EQ(r.code, c.code) << r.GetText().ToUtf8();
    }
    EXPECT_FALSE(std::filesystem::exists(Server().HomeDir() / "made"));
    // A refused listing names its folder, as an FTP server's reply does, with our words for the status.
    const Ftp::ErrorCode missing = client.ListFiles(W(home + "/none"), entries);
    EXPECT_EQ(missing.GetText().ToStdWString(), W(home + "/none").ToStdWString() + L": No such file.");
    EXPECT_EQ(missing.pattern.ToStdWString(), L"%s: No such file.");

    // An aborted session answers code 7 at once, for every operation, until it connects again.
    client.AbortOperation();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ListFiles(W(home), entries).code, Ftp::kConnectionLost);
    EXPECT_EQ(client.CreateDirectory(W(home + "/x")).code, Ftp::kConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // The key was remembered: the next connection asks nothing.
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0);
    EXPECT_EQ(handler->questions, 1);
    EXPECT_EQ(client.ListFiles(W(home), entries).code, 0);
}

TEST_F(SshdSftpClient, UploadAndDownloadCarryTheBytesAndReportMissingFiles)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    const std::string home = Server().HomeDir().string();
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content.push_back(char(i * 7919 >> 3));
    dir.WriteFile("up.bin", content);

    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "known_hosts").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    client.SetHandler(handler);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0);

    const Ftp::ErrorCode up = client.Upload(W((dir.Path() / "up.bin").string()), W(home + "/up.bin"), 0);
    EXPECT_EQ(up.code, Ftp::kComplete) << up.GetText().ToUtf8();
    std::ifstream uploaded(Server().HomeDir() / "up.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(uploaded), {}), content);

    const Ftp::ErrorCode down = client.Download(W((dir.Path() / "down.bin").string()), W(home + "/up.bin"));
    EXPECT_EQ(down.code, Ftp::kComplete) << down.GetText().ToUtf8();
    std::ifstream downloaded(dir.Path() / "down.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}), content);

    const Ftp::ErrorCode missing = client.Download(W((dir.Path() / "none.bin").string()), W(home + "/none.bin"));
    EXPECT_EQ(missing.code, Ftp::kFileNotFound) << missing.GetText().ToUtf8();
    // Our words for the server's status, kept as the sentence to translate.
    EXPECT_EQ(missing.text, plib::TString(L"No such file."));
    EXPECT_TRUE(Ftp::IsComposedText(missing));
    EXPECT_EQ(missing.pattern, plib::TString(L"No such file."));
    const Ftp::ErrorCode noLocal = client.Upload(W((dir.Path() / "none.bin").string()), W(home + "/x.bin"), 0);
    EXPECT_FALSE(Ftp::IsErrorCodeSuccess(noLocal));
    EXPECT_FALSE(std::filesystem::exists(Server().HomeDir() / "x.bin"));
}

TEST_F(SshdSftpClient, FailedConnectionsReportWithoutASession)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    const plib::CInetAddress address(L"127.0.0.1", Server().Port());

    Ftp::CSftpClient never;
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(never.ListFiles(L"/", entries).code, Ftp::kConnectionLost);

    // No handler: the unknown key is refused.
    Ftp::CSftpClient refused;
    refused.SetKnownHostsPath(W((dir.Path() / "kh1").string()));
    EXPECT_EQ(refused.Connect(address, W(user.name), W(user.password)).code, Ftp::kError);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "kh1"));

    Ftp::CSftpClient wrong;
    wrong.SetKnownHostsPath(W((dir.Path() / "kh2").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    wrong.SetHandler(handler);
    const Ftp::ErrorCode r = wrong.Connect(address, W(user.name), W(user.password + "x"));
    EXPECT_EQ(r.code, Ftp::kAccessDenied) << r.GetText().ToUtf8();
    EXPECT_EQ(wrong.DeleteFile(L"/tmp/x").code, Ftp::kConnectionLost);
}

// A peer that accepts the connection and never speaks: Connect gives up at its deadline.
TEST(SftpClientDeadline, SilentPeerEndsConnectAtTheDeadline)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    testsupport::CTempDir dir;
    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "kh").string()));
    // The connect deadline, not the reply time-out (set far above every bound here), ends the wait.
    client.SetReplyTimeout(60000);
    client.SetConnectTimeout(700);
    const auto started = std::chrono::steady_clock::now();
    const Ftp::ErrorCode r = client.Connect(plib::CInetAddress(L"127.0.0.1", ntohs(addr.sin_port)), L"u", L"p");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(Ftp::IsErrorCodeSuccess(r));
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(20));
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);

    // An abort from another thread ends the waiting Connect at once, as cancelled. The abort comes once
    // the Connect's own connection reaches the listener (a Connect starts by forgetting earlier aborts);
    // the connections left from above are taken off the queue first.
    client.SetConnectTimeout(60000);
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    for (int earlier; (earlier = ::accept(listener, nullptr, nullptr)) >= 0;)
        ::close(earlier);
    int accepted = -1;
    std::thread aborter([&client, &accepted, listener] {
        pollfd incoming{listener, POLLIN, 0};
        if (::poll(&incoming, 1, 60000) == 1)
            accepted = ::accept(listener, nullptr, nullptr);
        client.AbortOperation();
    });
    const auto abortStarted = std::chrono::steady_clock::now();
    const Ftp::ErrorCode aborted = client.Connect(plib::CInetAddress(L"127.0.0.1", ntohs(addr.sin_port)), L"u", L"p");
    aborter.join();
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(aborted.code, Ftp::kCancelled) << aborted.GetText().ToUtf8();
    EXPECT_LT(std::chrono::steady_clock::now() - abortStarted, std::chrono::seconds(20));
    if (accepted >= 0)
        ::close(accepted);
    ::close(listener);
}

// The server goes away under a connected client: the next operation is code 7, and so is every one after.
class SshdGoneSftpClient : public FreshRun<testsupport::CSshdFixture> {};

TEST_F(SshdGoneSftpClient, ServerThatGoesAwayGivesConnectionLost)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "kh").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    client.SetHandler(handler);
    // Far above the bound below, so that "at once" and "at the reply time-out" stay apart on a loaded machine.
    client.SetReplyTimeout(60000);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0);
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client.ListFiles(L"/", entries).code, 0);
    Server().Stop();
    EXPECT_EQ(client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.DeleteFile(L"/tmp/none").code, Ftp::kConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

using ProftpdSftpClient = FreshRun<testsupport::CProftpdFixture>;

TEST_F(ProftpdSftpClient, VirtualUserListsJailedRoot)
{
    testsupport::CTempDir dir;
    const auto alice = Server().Alice();
    Server().PutFile("for-alice.txt", "x");
    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "kh").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    client.SetHandler(handler);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().SftpPort()), W(alice.name), W(alice.password)).code, 0)
        << Server().LogTail();
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client.ListFiles(L"/", entries).code, 0);
    EXPECT_TRUE(Names(entries).count("for-alice.txt"));
}

// Listing: "." and ".." never show, a symbolic link is marked as one, and a large folder is
// reported after every batch with all entries so far; the log names the folder and the count.
TEST_F(SshdSftpClient, ListingReportsEachBatchAndDropsDotEntries)
{
    const auto user = Server().User();
    const std::filesystem::path folder = Server().HomeDir() / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 250; ++i)
        std::ofstream(folder / ("f" + std::to_string(i))) << i;
    std::filesystem::create_symlink("f1", folder / "link");

    ClientUnderTest t;
    auto& [dir, client, log, handler] = t;
    ASSERT_EQ(t.Connect(Server().Port(), user.name, user.password).code, 0);
    EXPECT_TRUE(log->Contains("Connecting to 127.0.0.1:" + std::to_string(Server().Port()) + " using username " + user.name, 3))
        << log->Dump();

    handler->listings.clear();
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client.ListFiles(W(folder.string()), entries).code, 0);
    ASSERT_EQ(entries.size(), 251u);
    const auto names = Names(entries);
    EXPECT_FALSE(names.count(".") || names.count(".."));
    for (const auto& e : entries) {
        const DWORD expected = e.cFileName == L"link" ? FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
        EXPECT_EQ(e.dwFileAttributes, expected) << plib::TString(e.cFileName).ToUtf8();
    }
    // The start, at least two growing batches, and the end.
    ASSERT_GE(handler->listings.size(), 4u);
    EXPECT_EQ(handler->listings.front(), std::make_pair(int(Ftp::kInProgress), std::size_t(0)));
    EXPECT_EQ(handler->listings.back(), std::make_pair(int(Ftp::kComplete), std::size_t(251)));
    for (std::size_t i = 1; i + 1 < handler->listings.size(); ++i) {
        EXPECT_EQ(handler->listings[i].first, Ftp::kInProgress);
        EXPECT_GT(handler->listings[i].second, handler->listings[i - 1].second);
    }
    EXPECT_TRUE(log->Contains("Listing files in " + folder.string(), 3));
    EXPECT_TRUE(log->Contains("Enumerated 251 in " + folder.string(), 1)) << log->Dump();

    // A missing file: the server's words (sftp-server's status message) in the result report and an
    // error line, as an FTP server's reply would be.
    EXPECT_EQ(client.DeleteFile(W(folder.string() + "/none")).code, Ftp::kFileNotFound);
    EXPECT_TRUE(log->Contains("Deleting file " + folder.string() + "/none", 3));
    EXPECT_TRUE(log->Contains("Returning Ftp::ErrorCode=No such file", 1)) << log->Dump();
    EXPECT_TRUE(log->Contains("No such file", 4));
}

// A listing gives each entry the server's modification time as it is, in UTC, whatever the local
// time zone (east, west, UTC; in winter and in summer): a download gives its file that time, and
// the panes show it in local time. (It held local standard time, off by the zone's offset.)
TEST_F(SshdSftpClient, ListingTimesAreTheServersUtcTimesInEveryTimeZone)
{
    const auto user = Server().User();
    const std::filesystem::path folder = Server().HomeDir() / "dated";
    const struct {
        const char* name;
        std::time_t seconds;
    } files[] = {{"winter.txt", 1705321800}, {"summer.txt", 1721046600}};  // 2024-01-15, 2024-07-15 12:30 UTC
    std::filesystem::create_directories(folder);
    for (const auto& file : files) {
        std::ofstream(folder / file.name) << file.name;
        const timespec times[2] = {{file.seconds, 0}, {file.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / file.name).c_str(), times, 0), 0);
    }
    for (const testsupport::STestZone& zone : testsupport::kTestZones) {
        SCOPED_TRACE(zone.name);
        testsupport::CTimeZoneScope scope(zone.rule);
        ClientUnderTest t;
        ASSERT_EQ(t.Connect(Server().Port(), user.name, user.password).code, 0);
        std::vector<WIN32_FIND_DATAW> entries;
        ASSERT_EQ(t.client.ListFiles(W(folder.string()), entries).code, 0);
        ASSERT_EQ(entries.size(), 2u);
        for (const auto& file : files) {
            const auto entry = std::find_if(entries.begin(), entries.end(),
                                            [&](const WIN32_FIND_DATAW& e) { return e.cFileName == W(file.name); });
            ASSERT_NE(entry, entries.end()) << file.name;
            EXPECT_EQ(FileTimeToTimeT(entry->ftLastWriteTime), file.seconds) << file.name;
        }
    }
}

// Transfers report progress with an unknown total and end with code 0 and both counts unknown; an
// upload onto a partial copy resumes from it; a local file that cannot be written is an error with
// the reason; text mode is refused.
TEST_F(SshdSftpClient, TransfersReportProgressResumeAndRefuseTextMode)
{
    ClientUnderTest t;
    auto& [dir, client, log, handler] = t;
    const auto user = Server().User();
    const std::string home = Server().HomeDir().string();
    const std::string content = testsupport::PatternBytes(3 * 1024 * 1024, 7);
    dir.WriteFile("big.bin", content);
    const std::size_t partial = 1024 * 1024;
    Server().PutFile("big.bin", content.substr(0, partial));
    ASSERT_EQ(t.Connect(Server().Port(), user.name, user.password).code, 0);

    constexpr std::uint64_t unknown = ~std::uint64_t(0);
    const Ftp::ErrorCode up = client.Upload(W((dir.Path() / "big.bin").string()), W(home + "/big.bin"), partial);
    ASSERT_EQ(up.code, Ftp::kComplete) << up.GetText().ToUtf8() << log->Dump();
    EXPECT_EQ(testsupport::ReadWholeFile(Server().HomeDir() / "big.bin"), content);
    ASSERT_GE(handler->transfers.size(), 2u);
    EXPECT_GE(handler->transfers.front().done, partial) << "the upload resumed from the partial copy";
    for (std::size_t i = 0; i + 1 < handler->transfers.size(); ++i) {
        EXPECT_EQ(handler->transfers[i].code, Ftp::kInProgress);
        EXPECT_EQ(handler->transfers[i].total, unknown);
    }
    EXPECT_EQ(handler->transfers.back().code, Ftp::kComplete);
    EXPECT_EQ(handler->transfers.back().done, unknown);
    EXPECT_EQ(handler->transfers.back().total, unknown);
    EXPECT_TRUE(log->Contains("Uploading file " + (dir.Path() / "big.bin").string() + " into " + home + "/big.bin", 3));
    EXPECT_TRUE(log->Contains("Finished transferring " + (dir.Path() / "big.bin").string(), 3));

    // The local target's folder is a file: the download fails with the system's reason.
    dir.WriteFile("not-a-folder", "x");
    const std::string badLocal = (dir.Path() / "not-a-folder" / "down.bin").string();
    handler->transfers.clear();
    const Ftp::ErrorCode bad = client.Download(W(badLocal), W(home + "/big.bin"));
    EXPECT_EQ(bad.code, Ftp::kError);
    EXPECT_FALSE(bad.text.IsEmpty());
    EXPECT_TRUE(log->Contains("Transfer failed for " + badLocal + " -- ", 4)) << log->Dump();
    // A failed transfer did not finish: only the failure is logged.
    EXPECT_FALSE(log->Contains("Finished transferring " + badLocal, 3)) << log->Dump();
    ASSERT_FALSE(handler->transfers.empty());
    EXPECT_EQ(handler->transfers.back().code, Ftp::kError);

    // SFTP moves bytes only: text mode is refused without a request or a report.
    const std::size_t reports = handler->transfers.size();
    const Ftp::ErrorCode text = client.SetTransferType(true);
    EXPECT_EQ(text.code, Ftp::kError);
    EXPECT_EQ(text.text.ToUtf8(), "ASCII mode is not supported for SFTP");
    EXPECT_EQ(client.SetTransferType(false).code, Ftp::kComplete);
    EXPECT_EQ(handler->transfers.size(), reports);

    // Without a session a transfer is one report of code 7 carrying the offset it was given.
    client.AbortOperation();
    handler->transfers.clear();
    EXPECT_EQ(client.Upload(W((dir.Path() / "big.bin").string()), W(home + "/x.bin"), 42).code, Ftp::kConnectionLost);
    ASSERT_EQ(handler->transfers.size(), 1u);
    EXPECT_EQ(handler->transfers[0].code, Ftp::kConnectionLost);
    EXPECT_EQ(handler->transfers[0].done, 42u);
    EXPECT_EQ(handler->transfers[0].total, unknown);
}

// An abort in the middle of a transfer ends it as cancelled, not as a lost connection, and the
// client answers 7 until it connects again.
TEST_F(SshdSftpClient, AbortDuringADownloadEndsItAsCancelled)
{
    ClientUnderTest t;
    const auto user = Server().User();
    Server().PutFile("abort.bin", testsupport::PatternBytes(16 * 1024 * 1024, 3));
    ASSERT_EQ(t.Connect(Server().Port(), user.name, user.password).code, 0);
    Ftp::CSftpClient& client = t.client;
    t.handler->onTransfer = [&client](int code, std::uint64_t done) {
        if (code == Ftp::kInProgress && done > 0)
            client.AbortOperation();
    };
    const plib::TString local = W((t.dir.Path() / "abort.bin").string());
    const Ftp::ErrorCode r = client.Download(local, W(Server().HomeDir().string() + "/abort.bin"));
    EXPECT_EQ(r.code, Ftp::kCancelled) << r.GetText().ToUtf8();
    EXPECT_EQ(t.handler->transfers.back().code, Ftp::kCancelled);
    EXPECT_LT(std::filesystem::file_size(t.dir.Path() / "abort.bin"), 16u * 1024 * 1024);
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);
}

// Failed logins: the reasons reach the log, and each failure has the code the wrapper needs.
TEST_F(SshdSftpClient, FailedLoginsAreLoggedWithTheirCodes)
{
    const auto user = Server().User();
    ClientUnderTest t;
    auto& [dir, client, log, handler] = t;

    const Ftp::ErrorCode wrong = t.Connect(Server().Port(), user.name, "not-" + user.password);
    EXPECT_EQ(wrong.code, Ftp::kAccessDenied);
    EXPECT_EQ(wrong.text.ToUtf8(), "Authentication failed");
    EXPECT_TRUE(Ftp::IsComposedText(wrong)) << "our words, to be shown in the program's language";
    EXPECT_TRUE(log->Contains("Authenticating using 'password' method", 3)) << log->Dump();
    EXPECT_TRUE(log->Contains("Authentication failed, methods remaining: ", 3));
    EXPECT_EQ(handler->connects, (std::vector<int>{Ftp::kInProgress, Ftp::kAccessDenied}));

    // Nothing listens on a port that was just freed: refused, not worth a retry.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(listener);
    const Ftp::ErrorCode refused = t.Connect(ntohs(addr.sin_port), user.name, user.password);
    EXPECT_EQ(refused.code, Ftp::kError) << refused.GetText().ToUtf8();
}

// A server without the "sftp" subsystem: the connect ends at once with the server's refusal.
class SshdWithoutSftp : public FreshRun<testsupport::CSshdFixture> {
public:
    static void SetUpTestSuite()
    {
        testsupport::SSshdOptions options;
        options.sftpSubsystem = false;
        StartServer(options);
    }
};

TEST_F(SshdWithoutSftp, RefusedSubsystemEndsTheConnectWithTheReason)
{
    const auto user = Server().User();
    ClientUnderTest t;
    // Far above the bound below, so that "at once" and "at the connect deadline" stay apart on a loaded machine.
    t.client.SetReplyTimeout(60000);
    const auto started = std::chrono::steady_clock::now();
    const Ftp::ErrorCode r = t.Connect(Server().Port(), user.name, user.password);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.code, Ftp::kError);
    EXPECT_EQ(r.text.ToUtf8(), "The server has rejected the SFTP request.");
    EXPECT_TRUE(Ftp::IsComposedText(r));
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(t.client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);
}

// The server is stopped in the middle of a download: the client answers code 7 and keeps what it
// received; through the wrapper the connection comes back and the repeated download resumes.
class SshdStoppedDuringDownload : public FreshRun<testsupport::CSshdFixture> {};

TEST_F(SshdStoppedDuringDownload, CutDownloadGivesConnectionLostAndResumesAfterReconnection)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    const std::string home = Server().HomeDir().string();
    const std::string content = testsupport::PatternBytes(48 * 1024 * 1024, 11);
    Server().PutFile("cut.bin", content);
    const plib::TString local = W((dir.Path() / "cut.bin").string());
    const plib::TString remote = W(home + "/cut.bin");
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    // Stops and restarts the server once the download has passed `at` bytes.
    auto cutAt = [&](std::uint64_t at) {
        handler->onTransfer = [this, at, fired = false](int code, std::uint64_t done) mutable {
            if (fired || code != Ftp::kInProgress || done < at)
                return;
            fired = true;
            Server().Stop();
            ASSERT_TRUE(Server().Restart()) << Server().Error();
        };
    };

    auto bare = std::make_shared<Ftp::CSftpClient>();
    bare->SetKnownHostsPath(W((dir.Path() / "kh").string()));
    bare->SetHandler(handler);
    ASSERT_EQ(bare->Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0);
    const std::uint64_t firstCut = 8 * 1024 * 1024;
    cutAt(firstCut);
    const Ftp::ErrorCode lost = bare->Download(local, remote);
    EXPECT_EQ(lost.code, Ftp::kConnectionLost) << lost.GetText().ToUtf8();
    EXPECT_EQ(handler->transfers.back().code, Ftp::kConnectionLost);
    const auto kept = std::filesystem::file_size(dir.Path() / "cut.bin");
    EXPECT_GE(kept, firstCut);
    EXPECT_LT(kept, content.size());

    CRegisteredFtpServer record;
    record.Name = L"sshd";
    record.Address = W("127.0.0.1:" + std::to_string(Server().Port()));
    record.Type = Ftp::SecureFtpText();
    record.UserName = W(user.name);
    record.Password = W(user.password);
    record.Timeout = 5;
    auto inner = std::make_shared<Ftp::CSftpClient>();
    inner->SetKnownHostsPath(W((dir.Path() / "kh").string()));
    auto wrapper = Ftp::CClientEx::CreateClientEx(record, inner);
    wrapper->SetReconnectPause(100);
    wrapper->SetHandler(handler);
    ASSERT_EQ(wrapper->Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), record.UserName, record.Password).code, 0);

    // Cut again further on: the wrapper connects anew, and the download it cut ends with the loss,
    // never with the reconnection's "Complete" (the file is not whole).
    const std::uint64_t secondCut = 24 * 1024 * 1024;
    handler->transfers.clear();
    handler->connects.clear();
    cutAt(secondCut);
    const Ftp::ErrorCode reconnected = wrapper->Download(local, remote);
    EXPECT_EQ(reconnected.code, Ftp::kConnectionLost) << reconnected.GetText().ToUtf8();
    ASSERT_FALSE(handler->transfers.empty());
    EXPECT_GE(handler->transfers.front().done, kept) << "the second run resumed the first one's file";
    EXPECT_NE(std::find(handler->connects.begin(), handler->connects.end(), int(Ftp::kComplete)), handler->connects.end());
    EXPECT_LT(std::filesystem::file_size(dir.Path() / "cut.bin"), content.size());

    // The repeat, as the transfer queue makes it, finishes the file from where it stopped.
    handler->onTransfer = nullptr;
    handler->transfers.clear();
    const Ftp::ErrorCode done = wrapper->Download(local, remote);
    EXPECT_EQ(done.code, Ftp::kComplete) << done.GetText().ToUtf8();
    ASSERT_FALSE(handler->transfers.empty());
    EXPECT_GE(handler->transfers.front().done, secondCut);
    EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "cut.bin") == content) << "the resumed file differs";
}

} // namespace
