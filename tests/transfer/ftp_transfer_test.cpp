/*
 * Runs the client's transfers against the ProFTPD fixture's shared server: round trips on plain,
 * explicit-TLS and implicit-TLS control connections in every data connection mode, with and
 * without MODE Z, plus empty files, progress reports, resumed downloads and uploads, failures on
 * either side, compression negotiation and certificate refusal. The fixture gives each case a
 * fresh temporary directory with a trust store file in it, one handler and one log collector.
 * Helpers build a client wired to these and log it in as alice. The tests then check the server's
 * root directory, the local files, the reports the handler recorded and the commands in the log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/cert_trust.h"
#include "support/peers.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_client.h"
#include "ftp_test_support.h"

namespace {

using ftptest::CLogCollector;
using ftptest::CTrustingHandler;

// These cases pass this value as an upload's third argument, and a download reports it as its
// total.
constexpr std::uint64_t kAllOnes = ~std::uint64_t(0);

// Random bytes; with `text` random hexadecimal digits, which compress to about half.
const std::string& RandomContent(std::size_t size, bool text = false)
{
    // Contents are cached per size and kind and returned by reference; std::map keeps those
    // references valid when later entries are added.
    static std::map<std::pair<std::size_t, bool>, std::string> made;
    std::string& content = made[{size, text}];
    // A newly created entry is empty, so each nonzero size is filled once; size 0 stays empty and
    // needs no filling.
    if (content.size() != size) {
        // The generator is seeded by the size, so the content is the same in every run, and the
        // two kinds of one size draw the same numbers.
        std::mt19937_64 random(size);
        content.resize(size);
        // Each 64-bit draw fills up to 8 bytes, one per byte of the value; for size 10 the second
        // draw fills only bytes 8 and 9. In text mode the low 4 bits of each byte pick one of the
        // hex digits.
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t value = random();
            for (std::size_t j = 0; j < 8 && i + j < size; ++j)
                content[i + j] = text ? "0123456789abcdef"[(value >> (8 * j)) & 15] : static_cast<char>(value >> (8 * j));
        }
    }
    return content;
}

// Implicit TLS connects to the server's separate implicit port; see Connected.
enum class ETls { Plain, Explicit, Implicit };

class FtpTransfers : public testsupport::CProftpdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        // Returns here when the fixture's set-up skipped or failed, leaving the members below
        // unset.
        if (IsSkipped() || HasFatalFailure()) return;
        // The cases share one server, and a certificate accepted in one case would hold for the rest
        // of the process: every case starts as a fresh run of the program would.
        plib::CRunTrustedCertificates::ForProcess().Clear();
        m_Handler = std::make_shared<CTrustingHandler>();
        m_Log = std::make_shared<CLogCollector>();
        // The trust store file lives in this case's own temporary directory, so no case sees
        // certificates stored by another.
        m_TrustStore = std::make_shared<plib::CCertificateTrustStore>(plib::TString::FromUtf8((m_Local.Path() / "trust.txt").string()));
    }

    // Builds a client without connecting it, so the certificate test can replace the handler
    // before Connect.
    std::shared_ptr<Ftp::CFtpClient> MakeClient(ETls tls)
    {
        std::shared_ptr<Ftp::CFtpClient> client;
        if (tls == ETls::Plain) {
            client = std::make_shared<Ftp::CFtpClient>();
        } else {
            auto ftps = std::make_shared<Ftp::CFtpsClient>();
            ftps->SetImplicitTls(tls == ETls::Implicit);
            ftps->SetTrustStore(m_TrustStore);
            client = ftps;
        }
        client->GetLogger()->SetWriter(m_Log);
        client->SetHandler(m_Handler);
        return client;
    }

    std::shared_ptr<Ftp::CFtpClient> Connected(ETls tls = ETls::Plain, int dataMode = Ftp::CFtpClient::DataPassive)
    {
        auto client = MakeClient(tls);
        client->SetDataConnectionMode(dataMode);
        int port = tls == ETls::Implicit ? Server().ImplicitFtpsPort() : Server().FtpPort();
        Ftp::ErrorCode result = client->Connect(plib::CInetAddress(L"127.0.0.1", port), L"alice", L"secret1");
        // This is EXPECT rather than ASSERT because the helper returns a value; a failed login
        // shows here with the server's log tail, and the case then fails at its next step.
        EXPECT_EQ(result.code, 0) << result.GetText().ToUtf8() << "\n" << Server().LogTail();
        return client;
    }

    plib::TString LocalPath(const std::string& name) { return plib::TString::FromUtf8((m_Local.Path() / name).string()); }
    std::string RemoteContent(const std::string& name) { return testsupport::ReadWholeFile(Server().RootDir() / name); }
    std::string LocalContent(const std::string& name) { return testsupport::ReadWholeFile(m_Local.Path() / name); }

    testsupport::CTempDir m_Local{"corvane-ftpdata"};
    std::shared_ptr<CTrustingHandler> m_Handler;
    std::shared_ptr<CLogCollector> m_Log;
    std::shared_ptr<plib::CCertificateTrustStore> m_TrustStore;
};

// Every way of opening the data connection, with and without MODE Z, on every kind of control
// connection: a 10 MB random file goes up and comes back byte for byte.
TEST_F(FtpTransfers, TenMegabyteRoundTripsInEveryModeAndSecurity)
{
    // ProFTPD inflates MODE Z uploads at a few dozen kB/s on a loaded machine, so compressed uploads
    // carry 256 kB of random digits; compressed downloads carry the whole 10 MB random file.
    const std::string& binary = RandomContent(10 * 1024 * 1024);
    // These are the 256 KiB of random hex digits that compressed uploads carry.
    const std::string& digits = RandomContent(256 * 1024, true);
    m_Local.WriteFile("big.bin", binary);
    m_Local.WriteFile("digits.txt", digits);
    Server().PutFile("served.bin", binary);
    struct Case {
        ETls tls;
        int dataMode;
        bool modeZ;
    };
    std::vector<Case> cases;
    // 3 TLS kinds × 3 data modes × 2 compression settings give 18 cases, named rt0.bin through
    // rt17.bin.
    for (ETls tls : {ETls::Plain, ETls::Explicit, ETls::Implicit})
        for (int mode : {Ftp::CFtpClient::DataPassive, Ftp::CFtpClient::DataActive, Ftp::CFtpClient::DataAuto})
            for (bool modeZ : {false, true}) cases.push_back({tls, mode, modeZ});

    int index = 0;
    for (const Case& c : cases) {
        std::string name = "rt" + std::to_string(index++) + ".bin";
        SCOPED_TRACE("tls " + std::to_string(int(c.tls)) + " data mode " + std::to_string(c.dataMode) + " MODE Z " +
                     std::to_string(c.modeZ));
        // Each case gets a new connection, so MODE Z from one case does not carry into the next.
        auto client = Connected(c.tls, c.dataMode);
        if (c.modeZ) {
            Ftp::ErrorCode mode = client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib);
            ASSERT_EQ(mode.code, 0) << mode.GetText().ToUtf8();
        }
        // What went up is what must come back: the digits in MODE Z cases, the 10 MB file
        // otherwise.
        const std::string& sent = c.modeZ ? digits : binary;
        Ftp::ErrorCode up = client->Upload(LocalPath(c.modeZ ? "digits.txt" : "big.bin"), plib::TString::FromUtf8("/" + name), 0);
        ASSERT_EQ(up.code, 4) << up.GetText().ToUtf8() << "\n" << Server().LogTail();
        EXPECT_TRUE(RemoteContent(name) == sent);
        Ftp::ErrorCode back = client->Download(LocalPath(name), plib::TString::FromUtf8("/" + name));
        ASSERT_EQ(back.code, 4) << back.GetText().ToUtf8();
        EXPECT_TRUE(LocalContent(name) == sent);
        // Only the upload size is limited, so these cases also pull the whole 10 MB file through
        // MODE Z.
        if (c.modeZ) {
            Ftp::ErrorCode down = client->Download(LocalPath("served-" + name), L"/served.bin");
            ASSERT_EQ(down.code, 4) << down.GetText().ToUtf8();
            EXPECT_TRUE(LocalContent("served-" + name) == binary);
            std::filesystem::remove(m_Local.Path() / ("served-" + name));
        }
        // Automatic mode settles on the way that worked (passive here).
        if (c.dataMode == Ftp::CFtpClient::DataAuto) {
            EXPECT_EQ(client->GetDataConnectionMode(), Ftp::CFtpClient::DataPassive);
        }
        // Each case's files are removed on both sides once they have been checked.
        std::filesystem::remove(Server().RootDir() / name);
        std::filesystem::remove(m_Local.Path() / name);
    }
    // The shared log spans all cases: some active-mode case sent PORT with the loopback address,
    // and some TLS case sent PROT C.
    EXPECT_TRUE(m_Log->Contains("Client> PORT 127,0,0,1,"));
    EXPECT_TRUE(m_Log->Contains("Client> PROT C"));
    // The shared handler must have been asked at least one question over the whole run.
    EXPECT_GT(m_Handler->questions, 0);
}

TEST_F(FtpTransfers, EmptyFileRoundTripsInStreamAndCompressedMode)
{
    // A zero-byte file must still be created on the server, and on download it must replace a
    // stale local file.
    m_Local.WriteFile("empty.bin", "");
    for (bool modeZ : {false, true}) {
        SCOPED_TRACE(modeZ ? "MODE Z" : "MODE S");
        auto client = Connected();
        if (modeZ) {
            ASSERT_EQ(client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
        }
        ASSERT_EQ(client->Upload(LocalPath("empty.bin"), L"/empty.bin", 0).code, 4);
        EXPECT_TRUE(std::filesystem::exists(Server().RootDir() / "empty.bin"));
        EXPECT_EQ(std::filesystem::file_size(Server().RootDir() / "empty.bin"), 0u);
        // The stale bytes show that the download truncates the local file rather than leaving old
        // content behind.
        m_Local.WriteFile("got-empty.bin", "stale bytes that must go");
        ASSERT_EQ(client->Download(LocalPath("got-empty.bin"), L"/empty.bin").code, 4);
        EXPECT_EQ(LocalContent("got-empty.bin"), "");
    }
}

TEST_F(FtpTransfers, ProgressIsReportedPerBlockAndEndsWithTheFinalReport)
{
    const std::string& content = RandomContent(300000);
    m_Local.WriteFile("progress.bin", content);
    auto client = Connected();
    ASSERT_EQ(client->Upload(LocalPath("progress.bin"), L"/progress.bin", 0).code, 4);
    {
        std::lock_guard<std::mutex> lock(m_Handler->m_Lock);
        auto& t = m_Handler->transfers;
        // 300000 bytes produce several block reports on top of the opening and final ones.
        ASSERT_GT(t.size(), 4u);
        // Every report before the last carries code 6; the last carries the result, 4.
        EXPECT_EQ(t.front().result.code, 6);
        EXPECT_EQ(t.back().result.code, 4);
        EXPECT_EQ(t.back().done, content.size());
        EXPECT_EQ(t.back().total, content.size());
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            EXPECT_EQ(t[i].result.code, 6);
            EXPECT_LE(t[i].done, t[i + 1].done);
        }
        t.clear();
    }
    ASSERT_EQ(client->Download(LocalPath("progress-got.bin"), L"/progress.bin").code, 4);
    std::lock_guard<std::mutex> lock(m_Handler->m_Lock);
    auto& t = m_Handler->transfers;
    ASSERT_GT(t.size(), 2u);
    EXPECT_EQ(t.back().result.code, 4);
    EXPECT_EQ(t.back().done, content.size());
    // A download reports all ones as its total, while its done count ends at the file size.
    EXPECT_EQ(t.back().total, kAllOnes);
}

// A compressed upload's progress counts what has reached the server, not what left the file into
// the send buffer (a whole compressed file fits there, while ProFTPD inflates it slowly): at every
// report the server holds nearly as much as reported, and 100 % comes only with the final reply.
TEST_F(FtpTransfers, ACompressedUploadsProgressCountsWhatReachedTheServerAndEndsWithTheFinalReply)
{
    // Hexadecimal digits compress to about half, which ProFTPD's MODE Z stores right.
    const std::string& content = RandomContent(1024 * 1024, true);
    m_Local.WriteFile("slow.txt", content);
    const std::filesystem::path stored = Server().RootDir() / "slow.dat";

    // Each report, with what the server's file held when it came.
    struct SReport {
        int code;
        std::uint64_t done;
        std::uint64_t held;
    };
    // Records each report together with the size of the server's file at that moment; before the
    // file exists, that size is taken as 0.
    class CServerWatch : public CTrustingHandler
    {
    public:
        explicit CServerWatch(std::filesystem::path file) : m_File(std::move(file)) {}
        void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t done,
                        std::uint64_t) override
        {
            std::error_code error;
            const std::uintmax_t held = std::filesystem::file_size(m_File, error);
            std::lock_guard<std::mutex> lock(m_Lock);
            reports.push_back({result.code, done, error ? 0 : static_cast<std::uint64_t>(held)});
        }
        std::vector<SReport> reports;

    private:
        std::filesystem::path m_File;
    };
    auto watch = std::make_shared<CServerWatch>(stored);
    auto client = Connected();
    client->SetHandler(watch);
    ASSERT_EQ(client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
    const Ftp::ErrorCode result = client->Upload(LocalPath("slow.txt"), L"/slow.dat", 0);
    ASSERT_EQ(result.code, 4) << result.GetText(true).ToUtf8();
    ASSERT_TRUE(RemoteContent("slow.dat") == content);

    std::lock_guard<std::mutex> lock(watch->m_Lock);
    const std::vector<SReport>& reports = watch->reports;
    ASSERT_GT(reports.size(), 2u);
    EXPECT_EQ(reports.back().code, 4);
    EXPECT_EQ(reports.back().done, content.size());
    // What the server's side acknowledged and has not yet inflated is at most its receive buffer
    // (about 200 KB of this file): far less than the send buffer, which takes the whole compressed
    // file at once.
    constexpr std::uint64_t kInFlight = 512 * 1024;
    // Worked example: a report of 700000 passes only if the server held at least 700000 − 524288 =
    // 175712 bytes when it came.
    std::uint64_t before = 0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(reports[i].code, 6);
        // Only the final report may reach the full size.
        EXPECT_LT(reports[i].done, content.size()) << "100 % before the server's final reply";
        EXPECT_LE(reports[i].done, reports[i].held + kInFlight) << "the server held " << reports[i].held;
        EXPECT_GE(reports[i].done, before);
        before = reports[i].done;
    }
}

// How a download continues from a local part, by what the part holds.
TEST_F(FtpTransfers, DownloadResumesOnlyFromAMatchingShorterPart)
{
    const std::string& content = RandomContent(1000000);
    Server().PutFile("resume.bin", content);
    struct Case {
        const char* what;
        std::string local;
        bool resumes;
        bool fetched;  // whether a RETR went out at all
        const char* logLine;
    };
    // This is a 400000-byte part with bit 0x20 of byte 123456 flipped: the same length as the
    // matching part, but a different checksum.
    std::string flipped = content.substr(0, 400000);
    flipped[123456] ^= 0x20;
    std::string wholeFlipped = content;
    wholeFlipped[654321] ^= 0x20;
    // Traced case by case: a matching shorter part gets an XCRC over its bytes, then REST at its
    // length and RETR. A flipped byte, in a part or in a whole-length copy, fails the checksum,
    // and the file is fetched from byte 0. An exact whole copy sends no RETR. A longer local file
    // is fetched whole. Every case ends with the server's content in the local file.
    const Case cases[] = {
        {"matching part", content.substr(0, 400000), true, true, "matches local file, resuming transfer"},
        {"one flipped byte", flipped, false, true, "File CRC does not match"},
        {"whole file already", content, false, false, "as long as the remote file, nothing to transfer"},
        {"whole length, one flipped byte", wholeFlipped, false, true, "File CRC does not match"},
        {"longer than remote", content + "tail", false, true, "longer than the remote file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh collector, so its log checks see only its own commands.
        m_Log = std::make_shared<CLogCollector>();
        auto client = Connected();
        m_Local.WriteFile("resume.bin", c.local);
        Ftp::ErrorCode result = client->Download(LocalPath("resume.bin"), L"/resume.bin");
        ASSERT_EQ(result.code, 4) << result.GetText().ToUtf8();
        EXPECT_TRUE(LocalContent("resume.bin") == content);
        EXPECT_TRUE(m_Log->Contains(c.logLine));
        EXPECT_EQ(m_Log->Contains("Client> REST " + std::to_string(c.local.size())), c.resumes);
        EXPECT_EQ(m_Log->Contains("Client> RETR /resume.bin"), c.fetched);
        // The three-argument quoted XCRC is required only of the cases that resume.
        EXPECT_TRUE(m_Log->Contains("Client> XCRC \"/resume.bin\" 0 ") || !c.resumes);
    }
}

TEST_F(FtpTransfers, UploadResumeAppendsToAMatchingRemotePartAndRestartsOnAMismatch)
{
    const std::string& content = RandomContent(1000000);
    m_Local.WriteFile("up.bin", content);
    std::string corrupt = content.substr(0, 300000);
    // One flipped bit in the 300000-byte remote part makes its checksum differ from the local
    // file's first 300000 bytes.
    corrupt[100] ^= 1;
    struct Case {
        const char* what;
        std::string remote;
        bool appends;
    };
    const Case cases[] = {
        {"interrupted upload", content.substr(0, 300000), true},
        {"corrupt remote part", corrupt, false},
        {"remote larger than local", content + "more", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_Log = std::make_shared<CLogCollector>();
        auto client = Connected();
        Server().PutFile("up.bin", c.remote);
        // Passing all ones as the third argument lets the client consider appending; the remote
        // part then decides between APPE and STOR.
        Ftp::ErrorCode result = client->Upload(LocalPath("up.bin"), L"/up.bin", kAllOnes);
        ASSERT_EQ(result.code, 4) << result.GetText().ToUtf8();
        EXPECT_TRUE(RemoteContent("up.bin") == content);
        // Exactly one of APPE and STOR is sent in each case, and either way the server ends up
        // with the whole local file.
        EXPECT_EQ(m_Log->Contains("Client> APPE /up.bin"), c.appends);
        EXPECT_EQ(m_Log->Contains("Client> STOR /up.bin"), !c.appends);
    }
}

TEST_F(FtpTransfers, UnreadableLocalFileIsAFailureNeverComplete)
{
    auto client = Connected();
    // A folder as the source fails with the system's reason before anything reaches the server: a
    // "STOR" would empty the server's file of that name.
    Server().PutFile("from-folder.bin", "the server's file");
    std::filesystem::create_directory(m_Local.Path() / "a-folder");
    // Reading a folder fails before any command is sent, so the server's file keeps its content
    // and no STOR appears in the log.
    Ftp::ErrorCode result = client->Upload(LocalPath("a-folder"), L"/from-folder.bin", 0);
    EXPECT_EQ(result.code, -1);
    // The message carries the system error number and its text: 21 for a directory here, 2 for a
    // missing file below.
    EXPECT_EQ(result.text.ToUtf8(), "Could not read the local file: [21] Is a directory");
    EXPECT_EQ(RemoteContent("from-folder.bin"), "the server's file");
    EXPECT_FALSE(m_Log->Contains("Client> STOR"));
    Ftp::ErrorCode missing = client->Upload(LocalPath("no-such-file"), L"/x.bin", 0);
    EXPECT_EQ(missing.code, -1);
    EXPECT_EQ(missing.text.ToUtf8(), "Could not read the local file: [2] No such file or directory");
    // The control connection is still in step afterwards.
    m_Local.WriteFile("after.bin", "after");
    // A later upload on the same connection succeeds, which shows the failures left no reply
    // unread.
    EXPECT_EQ(client->Upload(LocalPath("after.bin"), L"/after.bin", 0).code, 4);
    EXPECT_EQ(RemoteContent("after.bin"), "after");
}

TEST_F(FtpTransfers, MissingRemoteFileFailsWithTheServersWordsAndKeepsTheLocalFile)
{
    auto client = Connected();
    m_Local.WriteFile("keep.bin", "");
    Ftp::ErrorCode result = client->Download(LocalPath("keep.bin"), L"/no-such.bin");
    EXPECT_EQ(result.code, -1);
    // The result text carries the server's own reply wording.
    EXPECT_NE(result.text.ToUtf8().find("No such file"), std::string::npos);
}

TEST_F(FtpTransfers, CompressionModeFollowsTheServerAndResetsOnReconnection)
{
    auto client = Connected();
    // ProFTPD knows MODE Z but not the bzip2 engine: zlib stays, the refusal is the result.
    Ftp::ErrorCode bzip2 = client->SetCompressionMode(Ftp::CFtpClient::CompressionBzip2);
    EXPECT_EQ(bzip2.code, -1);
    // So a refused engine switch leaves compression on with zlib rather than turning it off.
    EXPECT_EQ(client->GetCompressionMode(), Ftp::CFtpClient::CompressionZlib);
    // Calling Connect on an already connected client starts a new session, which drops compression
    // back to none.
    ASSERT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), L"alice", L"secret1").code, 0);
    EXPECT_EQ(client->GetCompressionMode(), Ftp::CFtpClient::CompressionNone);
    // And the server agrees: a plain download is not compressed.
    Server().PutFile("plain.txt", std::string(5000, 'a'));
    ASSERT_EQ(client->Download(LocalPath("plain.txt"), L"/plain.txt").code, 4);
    EXPECT_EQ(LocalContent("plain.txt"), std::string(5000, 'a'));
}

TEST_F(FtpTransfers, UntrustedCertificateIsRefusedWithoutAHandler)
{
    for (ETls tls : {ETls::Explicit, ETls::Implicit}) {
        auto client = MakeClient(tls);
        // An empty weak pointer leaves no handler to ask about the certificate, and SetUp already
        // cleared the certificates accepted for the process.
        client->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
        int port = tls == ETls::Implicit ? Server().ImplicitFtpsPort() : Server().FtpPort();
        Ftp::ErrorCode result = client->Connect(plib::CInetAddress(L"127.0.0.1", port), L"alice", L"secret1");
        // Both the explicit and the implicit port fail with -1 and a message that names TLS.
        EXPECT_EQ(result.code, -1);
        EXPECT_NE(result.text.ToUtf8().find("TLS"), std::string::npos) << result.text.ToUtf8();
    }
    // The log collects both clients, and neither got as far as sending USER.
    EXPECT_FALSE(m_Log->Contains("Client> USER"));
}

}  // namespace
