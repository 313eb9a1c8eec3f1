// Text-mode ("TYPE A") transfers against ProFTPD: line ends are CR LF on the data connection and LF
// in local files, in stream mode and MODE Z, on plain and explicit-TLS control connections.
//
// Two servers: one as configured by default, which converts line ends itself (LF in its files), and
// one with "TransferOptions IgnoreASCII", whose files hold exactly what crossed the data connection;
// the second shows what the client sends and decides what it receives.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/peers.h"
#include "support/test_data.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "ftp_test_support.h"

namespace {

using ftptest::CLogCollector;
using ftptest::LocalForm;
using ftptest::WireForm;
using ftptest::CTrustingHandler;

constexpr std::uint64_t kAllOnes = ~std::uint64_t(0);
constexpr std::size_t kUploadReadBlock = 65536;  // the client reads local files in blocks this long

// Lines of text up to `size` bytes, each "line N" and an LF.
std::string Lines(std::size_t size)
{
    std::string text;
    for (int n = 0; text.size() < size; ++n) text += "line " + std::to_string(n) + "\n";
    text.resize(size);
    return text;
}

// A text whose line ends fall on the client's read blocks: a CR LF split between the first two
// blocks, and a bare LF as the first byte of the third.
std::string BlockBoundaryText()
{
    std::string text = Lines(kUploadReadBlock - 1) + "\r\n";
    text += Lines(2 * kUploadReadBlock - text.size() - 1) + "x\n";
    text += "tail line\n";
    EXPECT_EQ(text.substr(kUploadReadBlock - 1, 2), "\r\n");
    EXPECT_EQ(text.substr(2 * kUploadReadBlock - 1, 2), "x\n");
    return text;
}

struct SText {
    const char* name;
    std::string content;
    bool inModeZ;  // ProFTPD inflates MODE Z uploads slowly: the long texts go in stream mode only
};

const std::vector<SText>& Texts()
{
    static const std::vector<SText> texts = {
        {"lf.txt", "first line\nsecond line\n\nlast line\n", true},
        {"crlf.txt", "first line\r\nsecond line\r\n", true},
        {"mixed.txt", "unix\ndos\r\nlone\rcr\n", true},
        {"cr-last.txt", "ends with a lone\r", true},
        {"no-line-end.txt", "one\ntwo", true},
        {"empty.txt", "", true},
        {"block-boundary.txt", BlockBoundaryText(), true},
        {"short-lines.txt", Lines(400000), false},
    };
    return texts;
}

enum class ETls { Plain, Explicit };

class TextModeFixture : public testsupport::CProftpdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_Handler = std::make_shared<CTrustingHandler>();
        m_Log = std::make_shared<CLogCollector>();
    }

    std::shared_ptr<Ftp::CFtpClient> Connected(ETls tls, bool modeZ, bool text = true)
    {
        std::shared_ptr<Ftp::CFtpClient> client;
        if (tls == ETls::Plain) {
            client = std::make_shared<Ftp::CFtpClient>();
        } else {
            auto ftps = std::make_shared<Ftp::CFtpsClient>();
            ftps->SetTrustStore(std::make_shared<plib::CCertificateTrustStore>(LocalPath("trust.txt")));
            client = ftps;
        }
        client->GetLogger()->SetWriter(m_Log);
        client->SetReplyTimeout(10000);
        client->SetHandler(m_Handler);
        client->SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
        Ftp::ErrorCode result = client->Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), L"alice", L"secret1");
        EXPECT_EQ(result.code, 0) << result.GetText().ToUtf8() << "\n" << Server().LogTail();
        if (modeZ) {
            EXPECT_EQ(client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
        }
        EXPECT_EQ(client->SetTransferType(text).code, 0);
        EXPECT_EQ(client->IsTextMode(), text);
        return client;
    }

    // Every kind of control connection, with and without MODE Z.
    template <class TCheck>
    void ForEveryMode(TCheck check)
    {
        for (ETls tls : {ETls::Plain, ETls::Explicit})
            for (bool modeZ : {false, true}) {
                SCOPED_TRACE(std::string(tls == ETls::Plain ? "plain" : "explicit TLS") + (modeZ ? ", MODE Z" : ""));
                auto client = Connected(tls, modeZ);
                for (const SText& text : Texts())
                    if (text.inModeZ || !modeZ) {
                        SCOPED_TRACE(text.name);
                        check(*client, text);
                    }
            }
    }

    plib::TString LocalPath(const std::string& name) { return plib::TString::FromUtf8((m_Local.Path() / name).string()); }
    std::string RemoteContent(const std::string& name) { return testsupport::ReadWholeFile(Server().RootDir() / name); }
    std::string LocalContent(const std::string& name) { return testsupport::ReadWholeFile(m_Local.Path() / name); }

    testsupport::CTempDir m_Local{"corvane-textmode"};
    std::shared_ptr<CTrustingHandler> m_Handler;
    std::shared_ptr<CLogCollector> m_Log;
};

// ProFTPD as configured by default: it keeps LF in its files and converts on its side too.
class TextModeOnProftpd : public TextModeFixture
{
};

// ProFTPD taking every transfer byte for byte: its files show the wire form.
class TextModeOnRawServer : public TextModeFixture
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferOptions IgnoreASCII"};
        StartServer(options);
    }
};

TEST_F(TextModeOnRawServer, UploadsSendCrLfLineEndsAndDownloadsWriteLf)
{
    ForEveryMode([&](Ftp::CFtpClient& client, const SText& text) {
        m_Local.WriteFile(text.name, text.content);
        const plib::TString remote = plib::TString::FromUtf8(std::string("/") + text.name);
        ASSERT_EQ(client.Upload(LocalPath(text.name), remote, 0).code, 4);
        EXPECT_TRUE(RemoteContent(text.name) == WireForm(text.content));

        // What the server sends is taken as the wire form, whatever it holds.
        Server().PutFile(text.name, text.content);
        m_Local.WriteFile("got.txt", "stale");
        ASSERT_EQ(client.Download(LocalPath("got.txt"), remote).code, 4);
        EXPECT_TRUE(LocalContent("got.txt") == LocalForm(text.content));
    });
}

TEST_F(TextModeOnProftpd, RoundTripsKeepLfFilesOnBothSides)
{
    ForEveryMode([&](Ftp::CFtpClient& client, const SText& text) {
        m_Local.WriteFile(text.name, text.content);
        const plib::TString remote = plib::TString::FromUtf8(std::string("/") + text.name);
        ASSERT_EQ(client.Upload(LocalPath(text.name), remote, 0).code, 4);
        EXPECT_TRUE(RemoteContent(text.name) == LocalForm(text.content));
        m_Local.WriteFile("got.txt", "stale");
        ASSERT_EQ(client.Download(LocalPath("got.txt"), remote).code, 4);
        EXPECT_TRUE(LocalContent("got.txt") == LocalForm(text.content));
    });
}

// Progress counts bytes of the local file: an upload ends at the local size, a download at the size
// of the file it wrote, and neither goes backwards or past the total.
TEST_F(TextModeOnProftpd, ProgressCountsLocalBytes)
{
    const std::string content = BlockBoundaryText();
    m_Local.WriteFile("progress.txt", content);
    for (bool modeZ : {false, true}) {
        SCOPED_TRACE(modeZ ? "MODE Z" : "stream mode");
        auto client = Connected(ETls::Plain, modeZ);
        auto check = [&](std::uint64_t finalDone, std::uint64_t total) {
            std::lock_guard<std::mutex> lock(m_Handler->m_Lock);
            auto& t = m_Handler->transfers;
            ASSERT_GE(t.size(), 3u);  // the start, at least one block, the end
            EXPECT_EQ(t.back().result.code, 4);
            EXPECT_EQ(t.back().done, finalDone);
            for (std::size_t i = 0; i + 1 < t.size(); ++i) {
                EXPECT_LE(t[i].done, t[i + 1].done) << i;
                EXPECT_EQ(t[i].total, total);
                if (total != kAllOnes) {
                    EXPECT_LE(t[i].done, total) << i;
                }
            }
            t.clear();
        };
        {
            std::lock_guard<std::mutex> lock(m_Handler->m_Lock);
            m_Handler->transfers.clear();
        }
        ASSERT_EQ(client->Upload(LocalPath("progress.txt"), L"/progress.txt", 0).code, 4);
        check(content.size(), content.size());
        ASSERT_EQ(client->Download(LocalPath("progress-got.txt"), L"/progress.txt").code, 4);
        check(LocalContent("progress-got.txt").size(), kAllOnes);
        EXPECT_TRUE(LocalContent("progress-got.txt") == LocalForm(content));
    }
}

// Offsets of the two forms differ: a text-mode transfer starts from the first byte, whatever part
// lies on either side, and asks the server for no checksum.
TEST_F(TextModeOnProftpd, NeverResumes)
{
    const std::string content = Lines(100000);
    Server().PutFile("resume.txt", content);
    auto client = Connected(ETls::Plain, false);
    m_Local.WriteFile("resume.txt", content.substr(0, 40000));
    ASSERT_EQ(client->Download(LocalPath("resume.txt"), L"/resume.txt").code, 4);
    EXPECT_TRUE(LocalContent("resume.txt") == content);

    Server().PutFile("part.txt", content.substr(0, 40000));
    m_Local.WriteFile("part.txt", content);
    ASSERT_EQ(client->Upload(LocalPath("part.txt"), L"/part.txt", kAllOnes).code, 4);
    EXPECT_TRUE(RemoteContent("part.txt") == content);

    EXPECT_TRUE(m_Log->Contains("Client> STOR /part.txt"));
    for (const char* never : {"Client> REST", "Client> APPE", "Client> XCRC"}) EXPECT_FALSE(m_Log->Contains(never)) << never;
}

// Binary mode after text mode, and a new session after text mode, carry bytes unchanged.
TEST_F(TextModeOnProftpd, BinaryModeStaysByteForByte)
{
    const std::string content = "dos\r\nunix\nlone\r" + testsupport::PatternBytes(100000, 7);
    m_Local.WriteFile("data.bin", content);
    Server().PutFile("served.bin", content);
    for (bool newSession : {false, true}) {
        SCOPED_TRACE(newSession ? "new session" : "TYPE I");
        auto client = Connected(ETls::Plain, false);
        if (newSession) {
            ASSERT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), L"alice", L"secret1").code, 0);
        } else {
            ASSERT_EQ(client->SetTransferType(false).code, 0);
        }
        EXPECT_FALSE(client->IsTextMode());
        ASSERT_EQ(client->Upload(LocalPath("data.bin"), L"/data.bin", 0).code, 4);
        EXPECT_TRUE(RemoteContent("data.bin") == content);
        ASSERT_EQ(client->Download(LocalPath("got.bin"), L"/served.bin").code, 4);
        EXPECT_TRUE(LocalContent("got.bin") == content);
    }
}

}  // namespace
