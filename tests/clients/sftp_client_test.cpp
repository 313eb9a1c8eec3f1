// The SFTP client as an Ftp::IClient against OpenSSH sshd and ProFTPD: connect with host-key trust
// through the handler, listing, folder and file operations mapped to result codes, and the code 7
// answers of a session that has ended.
#include "transfer/clients/sftp_client.h"

#include "support/peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>

namespace {

class TrustingHandler : public Ftp::IClientHandler {
public:
    explicit TrustingHandler(plib::ETrustAnswer answer) : m_answer(answer) {}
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

using SshdSftpClient = testsupport::CSshdFixture;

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
        if (e.cFileName == L"made")
            EXPECT_TRUE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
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

    // An aborted session answers code 7 at once, for every operation, until it connects again.
    client.AbortOperation();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ListFiles(W(home), entries).code, Ftp::kConnectionLost);
    EXPECT_EQ(client.CreateDirectory(W(home + "/x")).code, Ftp::kConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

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
    EXPECT_EQ(up.code, Ftp::kTransferComplete) << up.GetText().ToUtf8();
    std::ifstream uploaded(Server().HomeDir() / "up.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(uploaded), {}), content);

    const Ftp::ErrorCode down = client.Download(W((dir.Path() / "down.bin").string()), W(home + "/up.bin"));
    EXPECT_EQ(down.code, Ftp::kTransferComplete) << down.GetText().ToUtf8();
    std::ifstream downloaded(dir.Path() / "down.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}), content);

    const Ftp::ErrorCode missing = client.Download(W((dir.Path() / "none.bin").string()), W(home + "/none.bin"));
    EXPECT_EQ(missing.code, Ftp::kFileNotFound) << missing.GetText().ToUtf8();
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
    client.SetConnectTimeout(700);
    const auto started = std::chrono::steady_clock::now();
    const Ftp::ErrorCode r = client.Connect(plib::CInetAddress(L"127.0.0.1", ntohs(addr.sin_port)), L"u", L"p");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(Ftp::IsErrorCodeSuccess(r));
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(5));
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);
    ::close(listener);
}

// The server goes away under a connected client: the next operation is code 7, and so is every one after.
class SshdGoneSftpClient : public testsupport::CSshdFixture {};

TEST_F(SshdGoneSftpClient, ServerThatGoesAwayGivesConnectionLost)
{
    testsupport::CTempDir dir;
    const auto user = Server().User();
    Ftp::CSftpClient client;
    client.SetKnownHostsPath(W((dir.Path() / "kh").string()));
    auto handler = std::make_shared<TrustingHandler>(plib::ETrustAnswer::AcceptOnce);
    client.SetHandler(handler);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().Port()), W(user.name), W(user.password)).code, 0);
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client.ListFiles(L"/", entries).code, 0);
    Server().Stop();
    EXPECT_EQ(client.ListFiles(L"/", entries).code, Ftp::kConnectionLost);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.DeleteFile(L"/tmp/none").code, Ftp::kConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

using ProftpdSftpClient = testsupport::CProftpdFixture;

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

} // namespace
