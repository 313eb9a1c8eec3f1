/*
 * Tests the FTP client against a ProFTPD started once per suite and against scripted peers that
 * answer login lines by hand. The server tests share one fixture that gives each test a new client
 * whose log goes to a collector, so a test can check the log for what was sent and what was
 * masked. Other tests need no server: they check how a reply line maps to a code, how the client
 * ends when a peer stalls, sends garbage or closes mid-reply, and how a refused port or an unknown
 * host is reported.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <utime.h>

#include "support/peers.h"
#include "support/resolver_words.h"
#include "support/temp_dir.h"
#include "transfer/ftp_client.h"
#include "ftp_test_support.h"

namespace {

using ftptest::CLogCollector;
using ftptest::CRecordingHandler;
using ftptest::CScriptedPeer;

// Each test connects a new client to the shared server and reads the protocol log the client
// wrote.
class FtpClientAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        // ProFTPD shows a folder's .message file in its reply when the client changes into that
        // folder; the listing test checks that this text reaches the log.
        options.serverLines.push_back("DisplayChdir .message true");
        StartServer(options);
    }

    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        // When the base fixture skipped the test or already failed, no client is made, and the
        // test body's calls are never reached.
        if (IsSkipped() || HasFatalFailure()) return;
        m_Client = std::make_shared<Ftp::CFtpClient>();
        m_Log = std::make_shared<CLogCollector>();
        m_Client->GetLogger()->SetWriter(m_Log);
        // A silent server ends a command after 5 s rather than hanging the test.
        m_Client->SetReplyTimeout(5000);
    }

    Ftp::ErrorCode ConnectAs(const testsupport::SPeerUser& user)
    {
        return m_Client->Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), plib::TString::FromUtf8(user.name),
                                 plib::TString::FromUtf8(user.password));
    }

    std::shared_ptr<Ftp::CFtpClient> m_Client;
    std::shared_ptr<CLogCollector> m_Log;
};

// Linear search by exact wide name; the pointer it returns points into the caller's vector and
// stays valid only while that vector is unchanged.
const WIN32_FIND_DATAW* FindEntry(const std::vector<WIN32_FIND_DATAW>& entries, const std::wstring& name)
{
    for (const auto& e : entries)
        if (e.cFileName == name) return &e;
    return nullptr;
}

TEST_F(FtpClientAgainstProftpd, LoginSucceedsAndLearnsFeatures)
{
    Ftp::ErrorCode result = ConnectAs(Server().Alice());
    EXPECT_EQ(result.code, 0) << result.GetText().ToUtf8();
    EXPECT_TRUE(m_Client->HasFeature(L"MDTM"));
    // The PASS line is logged with seven asterisks in place of the password.
    EXPECT_TRUE(m_Log->Contains("Client> PASS *******"));
    EXPECT_FALSE(m_Log->Contains(Server().Alice().password));
    plib::TString path;
    EXPECT_EQ(m_Client->GetCurrentDirectory(path).code, 0);
    EXPECT_EQ(path, plib::TString(L"/"));
}

TEST_F(FtpClientAgainstProftpd, WrongPasswordIsAccessDeniedAndNeverLogged)
{
    Ftp::ErrorCode result = ConnectAs({Server().Alice().name, "wrong-password-42"});
    // Code 3 is "Access denied". The text is the server's refusal, which must not be empty.
    EXPECT_EQ(result.code, 3);
    EXPECT_FALSE(result.text.IsEmpty());
    EXPECT_TRUE(m_Log->Contains("Client> PASS *******"));
    EXPECT_FALSE(m_Log->Contains("wrong-password-42"));
}

TEST_F(FtpClientAgainstProftpd, ListingGivesTypesSizesAndTimesBehindAFolderMessage)
{
    const std::string folder = "listing";
    Server().PutFolder(folder);
    Server().PutFile(folder + "/.message", "Welcome to the listing folder\nsecond line of the message\n");
    Server().PutFile(folder + "/name with spaces.txt", "spaces");
    Server().PutFile(folder + "/\xc3\xa9t\xc3\xa9.txt", "utf");
    Server().PutFile(folder + "/.dotfile", "dot");
    auto old = Server().PutFile(folder + "/old.txt", "old");
    // A fixed time whose year, month and day are checked from the listing below.
    struct utimbuf times {1245067200, 1245067200};  // 2009-06-15 12:00 UTC
    ::utime(old.c_str(), &times);
    auto sparse = Server().PutFile(folder + "/sparse.img", "");
    // 5 << 30 is 5368709120 bytes, more than 32 bits can hold, so the listed size is right only if
    // both the high and low parts of the size are read.
    std::filesystem::resize_file(sparse, 5ull << 30);
    Server().PutFolder(folder + "/sub");
    // A relative link to a file, so the listing must not mark it as a folder.
    std::filesystem::create_symlink("old.txt", Server().RootDir() / folder / "link");
    ::lchown((Server().RootDir() / folder / "link").c_str(), Server().VirtualUid(), Server().VirtualGid());

    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    std::vector<WIN32_FIND_DATAW> entries;
    Ftp::ErrorCode result = m_Client->ListFiles(L"/listing", entries);
    ASSERT_EQ(result.code, 0) << result.GetText().ToUtf8();

    const auto* spaced = FindEntry(entries, L"name with spaces.txt");
    ASSERT_NE(spaced, nullptr);
    EXPECT_EQ(GetFindDataSize(*spaced), 6u);
    EXPECT_NE(FindEntry(entries, L"\u00e9t\u00e9.txt"), nullptr);
    EXPECT_NE(FindEntry(entries, L".dotfile"), nullptr);
    const auto* sub = FindEntry(entries, L"sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(IsDirectoryEntry(*sub));
    const auto* link = FindEntry(entries, L"link");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(IsDirectoryEntry(*link));
    const auto* big = FindEntry(entries, L"sparse.img");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(GetFindDataSize(*big), 5ull << 30);
    const auto* dated = FindEntry(entries, L"old.txt");
    ASSERT_NE(dated, nullptr);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&dated->ftLastWriteTime, &st));
    EXPECT_EQ(st.wYear, 2009);
    EXPECT_EQ(st.wMonth, 6);
    EXPECT_EQ(st.wDay, 15);
    // The listing leaves out the "." and ".." entries.
    EXPECT_EQ(FindEntry(entries, L"."), nullptr);
    EXPECT_EQ(FindEntry(entries, L".."), nullptr);
    EXPECT_TRUE(m_Log->Contains("Welcome to the listing folder"));

    // A second listing on the same connection is whole too.
    std::vector<WIN32_FIND_DATAW> again;
    EXPECT_EQ(m_Client->ListFiles(L"/listing", again).code, 0);
    EXPECT_EQ(again.size(), entries.size());

    std::vector<WIN32_FIND_DATAW> none;
    // A folder that does not exist gives -1 and adds nothing to the vector.
    EXPECT_EQ(m_Client->ListFiles(L"/no-such-folder", none).code, -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(FtpClientAgainstProftpd, FolderAndFileCommandsRoundTrip)
{
    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    EXPECT_EQ(m_Client->CreateDirectory(L"/made").code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(Server().RootDir() / "made"));
    // Making a folder that already exists fails with -1.
    EXPECT_EQ(m_Client->CreateDirectory(L"/made").code, -1);
    EXPECT_EQ(m_Client->Rename(L"/made", L"/renamed").code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(Server().RootDir() / "renamed"));
    EXPECT_EQ(m_Client->RemoveDirectory(L"/renamed").code, 0);
    EXPECT_FALSE(std::filesystem::exists(Server().RootDir() / "renamed"));

    Server().PutFile("doomed.txt", "x");
    EXPECT_EQ(m_Client->DeleteFile(L"/doomed.txt").code, 0);
    EXPECT_FALSE(std::filesystem::exists(Server().RootDir() / "doomed.txt"));
    Ftp::ErrorCode missing = m_Client->Rename(L"/absent.txt", L"/other.txt");
    // A failed rename gives -1 and keeps the server's words in the text.
    EXPECT_EQ(missing.code, -1);
    EXPECT_FALSE(missing.text.IsEmpty());

    Ftp::ErrorCode created;
    WIN32_FIND_DATAW entry;
    std::vector<WIN32_FIND_DATAW> work;
    // Every missing level of the path is made, and the middle level is then reported as a folder.
    EXPECT_EQ(m_Client->CreateDirectoryPath(L"/deep/er/path").code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(Server().RootDir() / "deep/er/path"));
    EXPECT_EQ(m_Client->GetFileInfo(L"/deep/er", entry, work).code, 0);
    EXPECT_TRUE(IsDirectoryEntry(entry));
}

TEST_F(FtpClientAgainstProftpd, CustomCommandReturnsTheWholeMultiLineReply)
{
    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    auto handler = std::make_shared<CRecordingHandler>();
    m_Client->SetHandler(handler);
    Ftp::ErrorCode result = m_Client->ExecuteCommand(L"SITE HELP");
    EXPECT_EQ(result.code, 0);
    std::string text = result.text.ToUtf8();
    // The text starts with the first "214-" line and still holds the closing "214 " line, so the
    // whole multi-line reply is kept.
    EXPECT_EQ(text.rfind("214-", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n214 "), std::string::npos) << text;
    ASSERT_GE(handler->commands.size(), 3u);
    // The handler first sees code 6 ("In progress") while lines arrive, and 0 once the reply is
    // whole.
    EXPECT_EQ(handler->commands.front().code, 6);
    EXPECT_EQ(handler->commands.back().code, 0);

    // The connection is in step afterwards: the next command gets its own reply.
    EXPECT_EQ(m_Client->ExecuteCommand(L"NOOP").text.ToUtf8().rfind("200", 0), 0u);
}

TEST_F(FtpClientAgainstProftpd, CommandsHoldingLineBreaksAreRefusedBeforeSending)
{
    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    Server().PutFile("keep.txt", "keep");
    // Both a CR LF pair and a bare LF inside a command are refused.
    const plib::TString attacks[] = {L"NOOP\r\nDELE /keep.txt", plib::TString(L"NOOP\nDELE /keep.txt")};
    for (const auto& attack : attacks) {
        Ftp::ErrorCode result = m_Client->ExecuteCommand(attack);
        EXPECT_EQ(result.code, -1);
    }
    // A line break inside a path argument is refused too, so the second DELE never reaches the
    // server and keep.txt stays.
    EXPECT_EQ(m_Client->DeleteFile(L"/keep.txt\r\nDELE /keep.txt").code, -1);
    EXPECT_TRUE(std::filesystem::exists(Server().RootDir() / "keep.txt"));
    // After the refusals the connection is still in step and answers a plain command.
    EXPECT_EQ(m_Client->ExecuteCommand(L"NOOP").code, 0);
}

// A name is kept as the server's bytes: one that is not UTF-8 lists, downloads, uploads, renames and
// deletes under its own bytes. A byte FF in a command is the control connection's escape (Telnet's
// IAC): a name that began with FF FE once reached the server without them ("No such file").
TEST_F(FtpClientAgainstProftpd, NamesThatAreNotUtf8TravelAsTheirBytes)
{
    const testsupport::CTempDir local("corvane-ftp-bytes");
    const struct {
        const char* name;
        std::string bytes;      // on the server's disk
        std::wstring listed;    // as the listing gives it
    } rows[] = {
        {"Latin-1", "caf\xE9.bin", L"caf\xDCE9.bin"},
        {"FF FE first", "\xFF\xFE.bin", L"\xDCFF\xDCFE.bin"},
        {"FF twice and inside", "a\xFF\xFF b\xFF.bin", L"a\xDCFF\xDCFF b\xDCFF.bin"},
        {"FF before a line end's letters", "\xFF\xF4\xFF\xF2x", L"\xDCFF\xDCF4\xDCFF\xDCF2x"},
    };
    Server().PutFolder("bytes");
    for (const auto& row : rows)
        Server().PutFile("bytes/" + row.bytes, std::string("content of ") + row.name);
    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(m_Client->ListFiles(L"/bytes", entries).code, 0);
    // The listing holds exactly the files made here, one for each row.
    EXPECT_EQ(entries.size(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(FindEntry(entries, row.listed), nullptr);
        // The remote path is built from the wide name the listing gave, so the client has to turn
        // that name back into the same bytes on the server.
        const plib::TString remote = plib::TString(L"/bytes/") + plib::TString(row.listed.c_str());
        const plib::TString target = plib::TString::FromUtf8((local.Path() / "got").string());
        Ftp::ErrorCode got = m_Client->Download(target, remote);
        // Code 4 is "Complete".
        EXPECT_EQ(got.code, 4) << got.GetText().ToUtf8();
        EXPECT_EQ(testsupport::ReadWholeFile(local.Path() / "got"), std::string("content of ") + row.name);
        const plib::TString renamed = remote + L".renamed";
        EXPECT_EQ(m_Client->Rename(remote, renamed).code, 0);
        EXPECT_TRUE(std::filesystem::exists(Server().RootDir() / "bytes" / (row.bytes + ".renamed")));
        // The rename freed the original name, so the upload must create the file under the row's
        // original bytes.
        EXPECT_EQ(m_Client->Upload(target, remote, 0).code, 4);
        EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "bytes" / row.bytes), std::string("content of ") + row.name);
        EXPECT_EQ(m_Client->DeleteFile(renamed).code, 0);
        EXPECT_FALSE(std::filesystem::exists(Server().RootDir() / "bytes" / (row.bytes + ".renamed")));
    }
}

TEST_F(FtpClientAgainstProftpd, PasswordTypedAsACustomCommandIsMasked)
{
    ASSERT_EQ(ConnectAs(Server().Alice()).code, 0);
    // A lower-case "pass" typed as a raw command is masked too.
    m_Client->ExecuteCommand(L"pass typed-secret-77");
    EXPECT_TRUE(m_Log->Contains("Client> pass *******"));
    EXPECT_FALSE(m_Log->Contains("typed-secret-77"));
}

TEST(FtpClientLog, ThePasswordMaskTellsNothingAboutThePassword)
{
    // Every login is refused after "PASS", so each case leaves exactly one password line.
    CScriptedPeer peer("send('220 hello\\r\\n')\nline()\nsend('331 Password required\\r\\n')\nline()\n"
                       "send('530 Login incorrect\\r\\n')");
    // Port 0 means the scripted peer could not start.
    ASSERT_NE(peer.Port(), 0);
    const wchar_t* const passwords[] = {
        L"", L"x", L"secret1", L"seven77", L"a password of thirty-two letters",
        L"  blanks around  ", L"*******", L"p\u00e4ss w\u00f6rd",
    };
    for (const wchar_t* password : passwords) {
        SCOPED_TRACE(plib::TString(password).ToUtf8());
        auto client = std::make_shared<Ftp::CFtpClient>();
        auto log = std::make_shared<CLogCollector>();
        client->GetLogger()->SetWriter(log);
        client->SetReplyTimeout(5000);
        // The peer refuses every login with 530, which the client reports as 3.
        EXPECT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"user", password).code, 3);
        std::vector<std::string> passwordLines;
        for (const std::string& line : log->Lines())
            if (line.find("Client> PASS") != std::string::npos) passwordLines.push_back(line);
        ASSERT_EQ(passwordLines.size(), 1u);
        EXPECT_EQ(passwordLines.front(), "Client> PASS *******") << "the same mask for every password";
        // The empty and one-letter passwords and the mask itself would match the log's other text
        // anyway, so only longer, different passwords are searched for in every line.
        if (std::wcslen(password) > 1 && plib::TString(password) != plib::TString(L"*******")) {
            for (const std::string& line : log->Lines())
                EXPECT_EQ(line.find(plib::TString(password).ToUtf8()), std::string::npos) << line;
        }
    }
}

TEST(FtpClientRepliesMap, ByTheirFirstCharacter)
{
    // The reply's first character picks the code (5 gives -1; 2 and 3 give 0; 4 or an empty reply
    // gives 7), and the code with its separator is dropped from the text.
    struct Case { const wchar_t* reply; int code; const wchar_t* text; };
    const Case cases[] = {
        {L"550 No such file\r\n", -1, L"No such file"},
        {L"226-Transfer starting\r\n", 0, L"Transfer starting"},
        {L"257 \"/made\" created\r\n", 0, L"\"/made\" created"},
        {L"426 Connection lost", 7, L"Connection lost"},
        {L"", 7, L""},
        {L"  250 OK", -1, L"250 OK"},
        {L"garbage", -1, L""},
        {L"331 Password required", 0, L"Password required"},
    };
    for (const auto& c : cases) {
        Ftp::ErrorCode result = Ftp::CFtpClient::ReplyToErrorCode(c.reply);
        EXPECT_EQ(result.code, c.code) << plib::TString(c.reply).ToUtf8();
        EXPECT_EQ(result.text, plib::TString(c.text)) << plib::TString(c.reply).ToUtf8();
    }
}

// One scripted peer: a name for the test, the script the peer runs and the code Connect must
// return.
struct MisbehavingCase {
    const char* name;
    const char* script;
    int expectedCode;
};

class FtpClientAgainstMisbehavingPeer : public testing::TestWithParam<MisbehavingCase> {};

TEST_P(FtpClientAgainstMisbehavingPeer, EndsWithTheRightCodeWithoutHanging)
{
    CScriptedPeer peer(GetParam().script);
    ASSERT_NE(peer.Port(), 0);
    auto client = std::make_shared<Ftp::CFtpClient>();
    // With a 1 s reply timeout, every case must end well inside the 10 s bound checked below.
    client->SetReplyTimeout(1000);
    auto started = std::chrono::steady_clock::now();
    Ftp::ErrorCode result = client->Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"user", L"pass");
    EXPECT_EQ(result.code, GetParam().expectedCode) << result.GetText().ToUtf8();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The cases: silence after the greeting ends with 7 ("Connection lost"), an unreadable reply with
// -1, a peer closing mid-reply with 7, and a 530 refusal with 3.
INSTANTIATE_TEST_SUITE_P(
    Peers, FtpClientAgainstMisbehavingPeer,
    testing::Values(
        MisbehavingCase{"SilentAfterGreeting", "send('220 hello\\r\\n')\ntime.sleep(5)", 7},
        MisbehavingCase{"GarbageReply", "send('220 hello\\r\\n')\nline()\nsend('garbage\\r\\n')\ntime.sleep(3)", -1},
        MisbehavingCase{"ClosedInMidReply", "send('220 hello\\r\\n')\nline()\nsend('331-first line\\r\\n')", 7},
        MisbehavingCase{"RefusedLogin", "send('220 hello\\r\\n')\nline()\nsend('530 Not you\\r\\n')\ntime.sleep(3)", 3}),
    [](const testing::TestParamInfo<MisbehavingCase>& info) { return info.param.name; });

TEST(FtpClientConnect, RefusedPortAndUnknownHostFailWithoutRetry)
{
    auto client = std::make_shared<Ftp::CFtpClient>();
    client->SetReplyTimeout(2000);
    // A port nobody listens on: bind one, then close it.
    int port = 0;
    {
        // A peer whose script does nothing; leaving the block closes it, so its port is then
        // refused.
        CScriptedPeer probe("pass");
        port = probe.Port();
    }
    Ftp::ErrorCode refused = client->Connect(plib::CInetAddress(L"127.0.0.1", port), L"u", L"p");
    EXPECT_EQ(refused.code, -1);
    EXPECT_FALSE(refused.text.IsEmpty());
    // The .invalid top-level name is reserved and never resolves.
    Ftp::ErrorCode unknown = client->Connect(plib::CInetAddress(L"no-such-host.invalid", 21), L"u", L"p");
    EXPECT_EQ(unknown.code, -1);
    // The name the user gave and the resolver's words, as SFTP says it; no internal number.
    const std::string words = testsupport::ResolverWordsFor("no-such-host.invalid");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(unknown.text.ToUtf8(), "Cannot resolve no-such-host.invalid: " + words);
    // The pattern is kept apart from the filled text.
    EXPECT_EQ(unknown.pattern, plib::TString(L"Cannot resolve %s: %s"));
}

}  // namespace
