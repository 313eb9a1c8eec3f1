// Transfer jobs against servers whose word proves less than it says, and against local files that
// cannot be used: a final reply with no preliminary one, a "REST" accepted and ignored (with and
// without the file's size), a file that grows while it is sent, "125" as the opening reply, a local
// file that cannot be made or read (as an unprivileged user, whom permissions bind), and FTP over
// IPv6, whose data connections cannot be asked for.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../transfer/ftp_test_support.h"
#include "replies_peer.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/child_run.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_account.h"
#include "transfer/ftp_client.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

// The lines of the peer's command log, and how many of them begin with a command's word.
using ftptest::CountStarting;
using ftptest::LoggedCommands;

bool AnyCommandStartsWith(const std::filesystem::path& log, const std::string& start)
{
    for (const std::string& line : LoggedCommands(log))
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

// A scripted peer (replies_peer.h) with its store and command log, and a saved-server record for it.
class CRepliesPeer
{
public:
    // `late` and `lateSeconds`: the reply that comes late (see RepliesPeerScript).
    // `valueLines`: the lines of each reply that carries a value (see RepliesPeerScript).
    explicit CRepliesPeer(const std::string& late = {}, double lateSeconds = 0, int valueLines = 0)
        : m_Peer(repliestest::RepliesPeerScript(m_Store.Path().string(), Log().string(), late, lateSeconds, valueLines),
                 true)
    {
    }
    int Port() const { return m_Peer.Port(); }
    const testsupport::CTempDir& Store() const { return m_Store; }
    std::filesystem::path Log() const { return m_LogDir.Path() / "commands"; }
    CRegisteredFtpServer Record(const wchar_t* mode = L"Passive") const
    {
        CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = mode;
        return record;
    }

private:
    testsupport::CTempDir m_Store{"corvane-replies-store"};
    testsupport::CTempDir m_LogDir{"corvane-replies-log"};
    ftptest::CScriptedPeer m_Peer;
};

// Runs a file job to its end; the job after it. With `replacedFolder`, the job is an entry of a
// folder job (not run) whose target is that path and which replaces a file of its name.
// A test program keeps its data (the transfers' lock files, the list of their working files) in its
// current folder, as the client keeps it in the user's own folder: an unprivileged child works in its
// test world, which it owns, and not in the build tree, which it may not write.
void WorkInOwnFolder()
{
    ASSERT_EQ(::chdir(testsupport::TestWorldFolder().c_str()), 0) << "the child's own folder";
}

std::shared_ptr<CFileTransfer> RunJob(const CRegisteredFtpServer& record, bool upload, const std::string& source,
                                      const std::string& target, bool replace = false,
                                      const std::string& replacedFolder = {})
{
    auto job = jobtest::MakeFileJob(record, upload, source, target, false, std::make_shared<CWindowRecorder>());
    job->SetReplaceTarget(replace);
    std::shared_ptr<CFileTransfer> folder;
    if (!replacedFolder.empty()) {
        const std::string folderSource = std::filesystem::path(source).parent_path().string();
        folder = jobtest::MakeFileJob(record, upload, folderSource, replacedFolder, false,
                                      std::make_shared<CWindowRecorder>(), 0);
        WIN32_FIND_DATAW entry = folder->GetSourceEntry();
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        folder->SetSourceEntry(entry);
        folder->SetReplaceTarget(true);
        job->SetParent(folder);
        folder->AddChild(job);
    }
    job->Start();
    EXPECT_TRUE(jobtest::WaitForEnd(job, 30s));
    return job;
}

// The job ended as failed with `text`, and is not complete.
void ExpectFailedWith(const std::shared_ptr<CFileTransfer>& job, const std::string& text)
{
    const auto status = job->GetStatus();
    EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
    EXPECT_EQ(status.result.text.ToUtf8(), text);
    EXPECT_FALSE(job->IsComplete());
}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// RFC 959 gives RETR, STOR and APPE a preliminary reply (125 or 150) before the data; a server that
// answers with its final reply at once moved no byte, whatever that reply says. The job fails with the
// server's words, creates no local file and is never complete, in both data connection modes.
TEST(ServerReplies, AFinalReplyWithoutAPreliminaryOneFailsWithTheServersWords)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    testsupport::CTempDir local("corvane-replies-local");
    local.WriteFile("source.txt", "the bytes to upload");

    struct Case {
        bool upload;
        const char* reply;  // the peer's final-NNN-* name
        const wchar_t* mode;
        const char* words;  // the server's line, in the failure
    } const cases[] = {
        {false, "226", L"Passive", "226 Transfer complete"},
        {false, "250", L"Passive", "250 Requested file action okay, completed"},
        {true, "226", L"Passive", "226 Transfer complete"},
        {true, "250", L"Passive", "250 Requested file action okay, completed"},
        {false, "226", L"Active", "226 Transfer complete"},
        {false, "250", L"Active", "250 Requested file action okay, completed"},
        {true, "226", L"Active", "226 Transfer complete"},
        {true, "250", L"Active", "250 Requested file action okay, completed"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = std::string("final-") + c.reply + "-" + std::to_string(index++);
        SCOPED_TRACE(name + (c.upload ? " upload, " : " download, ") + plib::TString(c.mode).ToUtf8());
        const std::filesystem::path target = local.Path() / name;
        auto job = c.upload ? RunJob(peer.Record(c.mode), true, (local.Path() / "source.txt").string(), "/" + name)
                            : RunJob(peer.Record(c.mode), false, "/" + name, target.string());
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.result.text.ToUtf8(), std::string("The server answered \"") + c.words +
                                                   "\" without opening the transfer: no data went through");
        EXPECT_FALSE(job->IsComplete());
        EXPECT_TRUE(AnyCommandStartsWith(peer.Log(), (c.upload ? "STOR /" : "RETR /") + name));
        if (c.upload) EXPECT_FALSE(std::filesystem::exists(peer.Store().Path() / name)) << "the server stored something";
        else EXPECT_FALSE(std::filesystem::exists(target)) << "a download of nothing made a local file";
    }
}

// A reply may come on several lines (RFC 959), and a server that gives a value in one puts it on the
// last line, as aioftp does ("227-listen socket created", then "227 (127,0,0,1,p1,p2)"). A download
// reads the passive address there, in passive mode and in automatic mode without falling back to
// PORT, and takes the file's time from MDTM's last line; a move's upload is proven by SIZE's last
// line, and its source goes. On one line the same holds.
TEST(ServerReplies, AValueOnTheLastLineOfAMultiLineReplyIsRead)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    testsupport::CTempDir local("corvane-replies-local");
    const std::string bytes = Pattern(70000);
    const std::time_t serverTime = 1600000000;   // 2020-09-13 12:26:40 UTC
    struct Case {
        const char* what;
        int valueLines;
        const wchar_t* mode;
    } const cases[] = {
        {"one line, passive", 1, L"Passive"},
        {"two lines, passive", 2, L"Passive"},
        {"three lines, automatic", 3, L"Auto"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRepliesPeer peer({}, 0, c.valueLines);
        ASSERT_NE(peer.Port(), 0);
        const std::string name = "value-" + std::to_string(index++);
        peer.Store().WriteFile(name, bytes);
        const std::string onServer = (peer.Store().Path() / name).string();
        const struct timeval times[2] = {{serverTime, 0}, {serverTime, 0}};
        ASSERT_EQ(::utimes(onServer.c_str(), times), 0);

        const std::filesystem::path target = local.Path() / (name + ".down");
        auto down = jobtest::MakeFileJob(peer.Record(c.mode), false, "/" + name, target.string(), false,
                                         std::make_shared<CWindowRecorder>(), bytes.size());
        down->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(down, 30s));
        EXPECT_TRUE(down->IsComplete()) << jobtest::DescribeStatus(down->GetStatus());
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == bytes) << "the downloaded file is not the server's";
        struct stat written {};
        EXPECT_TRUE(::stat(target.c_str(), &written) == 0 && written.st_mtime == serverTime)
            << "the server's time (MDTM) on the downloaded file: " << written.st_mtime;

        const std::string sent = name + ".up";
        local.WriteFile(sent, bytes);
        auto up = jobtest::MakeFileJob(peer.Record(c.mode), true, (local.Path() / sent).string(), "/" + sent, true,
                                       std::make_shared<CWindowRecorder>(), bytes.size());
        up->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(up, 30s));
        EXPECT_TRUE(up->IsComplete()) << jobtest::DescribeStatus(up->GetStatus());
        EXPECT_TRUE(testsupport::ReadWholeFile(peer.Store().Path() / sent) == bytes) << "the server's file is not the upload";
        EXPECT_FALSE(std::filesystem::exists(local.Path() / sent)) << "the move's proven upload keeps its source";

        EXPECT_EQ(CountStarting(LoggedCommands(peer.Log()), "PORT"), 0u) << "a passive address read wrong";
    }
}

// A server that accepts "REST" and sends the file from its first byte anyway: the bytes are not the
// rest of the file. With the server's size known, a download that brings more than the size leaves
// after the offset fails, and the local file keeps its length and bytes from before the transfer; a
// whole file is never doubled. A server that honours "REST" resumes as before, and a download without
// a local file does not send "REST" at all.
TEST(ServerReplies, ADownloadFromAServerThatIgnoresRestFailsAndKeepsTheLocalFileAsItWas)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    constexpr std::size_t kSize = 200000;
    const std::string whole = Pattern(kSize);
    peer.Store().WriteFile("norest-file", whole);
    peer.Store().WriteFile("file", whole);
    peer.Store().WriteFile("norest-cut-file", whole);
    // The rest after half of this one is several receive blocks (128 KiB each): the first blocks are
    // written before the excess shows, and the local file is cut back to its part.
    constexpr std::size_t kLargeSize = 1000000;
    const std::string large = Pattern(kLargeSize);
    peer.Store().WriteFile("norest-large", large);
    testsupport::CTempDir local("corvane-replies-local");

    struct Case {
        const char* what;
        const char* remote;
        std::size_t before;  // the local file's length (a part of the remote file), or kNone
        int code;
        std::string text;    // the failure's text
        std::size_t after;   // the local file's length afterwards (a part of the remote file)
    };
    constexpr std::size_t kNone = ~std::size_t(0);
    const Case cases[] = {
        {"a whole file, REST ignored", "norest-file", kSize, Ftp::kError,
         "The server sent more than the 0 bytes after byte 200000 of the file: it did not resume there", kSize},
        {"half the file, REST ignored", "norest-file", kSize / 2, Ftp::kError,
         "The server sent more than the 100000 bytes after byte 100000 of the file: it did not resume there", kSize / 2},
        {"half a file larger than a receive block, REST ignored", "norest-large", kLargeSize / 2, Ftp::kError,
         "The server sent more than the 500000 bytes after byte 500000 of the file: it did not resume there",
         kLargeSize / 2},
        // The first transfer is cut short before its bytes outnumber the rest: what came begins as
        // the local file does, so it is the file's start again, never its rest; the repeat shows the
        // excess.
        {"a quarter of the file, REST ignored, the first transfer cut short", "norest-cut-file", kSize / 4,
         Ftp::kError, "The server sent more than the 150000 bytes after byte 50000 of the file: it did not resume there",
         kSize / 4},
        // Complete, but nothing checked the part it continued: the result says which part.
        {"half the file, REST honoured", "file", kSize / 2, Ftp::kTransferComplete,
         "Received, but not proven: the first 100000 bytes were in the local file before this transfer, and nothing "
         "checked them against the server's file",
         kSize},
        {"no local file, REST ignored", "norest-file", kNone, Ftp::kTransferComplete, "", kSize},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& remote = std::string(c.remote) == "norest-large" ? large : whole;
        const std::string name = "local-" + std::to_string(index++);
        if (c.before != kNone) local.WriteFile(name, remote.substr(0, c.before));
        const std::size_t logged = LoggedCommands(peer.Log()).size();
        auto job = RunJob(peer.Record(), false, std::string("/") + c.remote, (local.Path() / name).string());
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.result.text.ToUtf8(), c.text);
        EXPECT_EQ(job->IsComplete(), c.code == Ftp::kTransferComplete);
        EXPECT_EQ(std::filesystem::file_size(local.Path() / name), c.after);
        EXPECT_TRUE(local.ReadFile(name) == remote.substr(0, c.after)) << "the local bytes differ";
        // The resumed cases really asked for the rest.
        const std::vector<std::string> commands = LoggedCommands(peer.Log());
        const bool rest = std::count(commands.begin() + static_cast<std::ptrdiff_t>(logged), commands.end(),
                                     "REST " + std::to_string(c.before)) > 0;
        EXPECT_EQ(rest, c.before != kNone);
    }
}

// A user's file that takes the local name while the server holds a download's data: the peer holds
// each "RETR" until the test lets it go (replies_peer.h, "hold").
class CHeldRetrievals
{
public:
    explicit CHeldRetrievals(const std::filesystem::path& log) : m_Log(log) {}
    // Waits until the peer holds its `n`th RETR.
    ::testing::AssertionResult WaitForHold(int n) const
    {
        const std::filesystem::path held = m_Log.string() + ".held-" + std::to_string(n);
        if (jobtest::WaitUntil([&] { return std::filesystem::exists(held); }, std::chrono::seconds(30)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the peer never held RETR " << n;
    }
    void Release(int n) const { std::ofstream(m_Log.string() + ".go-" + std::to_string(n)).close(); }

private:
    std::filesystem::path m_Log;
};

// The user's file put over `target` in one rename, as a program that saves a file does.
void MoveFileOverName(const testsupport::CTempDir& local, const std::string& bytes, const std::filesystem::path& target)
{
    const std::filesystem::path beside = local.Path() / ("saved-by-user-" + target.filename().string());
    std::ofstream(beside, std::ios::binary) << bytes;
    std::filesystem::rename(beside, target);
}

// The FTP download writes the very file its run checked: a part the user chose to continue, or the
// one the job made, opened once when the run starts. A file the user moves over the name while the
// server holds the data (after "REST" and "RETR") never gets the server's bytes appended: it stays as
// the user saved it, and the row fails saying that another file stands there. So after an automatic
// reconnection (the transfer cut short and repeated over a new connection) and after Resume.
TEST(HeldLocalFile, AFileMovedOverTheNameWhileTheServerHoldsTheDataIsKept)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    constexpr std::size_t kSize = 400000;
    const std::string whole = Pattern(kSize);
    const std::string users(3 * 1000 * 1000, 'u');  // larger than the server's file
    testsupport::CTempDir local("corvane-held-local");
    CHeldRetrievals holds(peer.Log());
    int retrievals = 0;  // the RETR commands the peer was sent so far

    struct Case {
        const char* what;
        const char* remote;
        std::size_t part;        // the local file the user chose to continue; 0 for none
        int releasedFirst;       // RETRs let go before the one the user's file comes during
        bool pauseAndResume;     // the row is paused while the peer holds, and resumed
    } const cases[] = {
        {"a part the user chose to continue", "hold-file-a", kSize / 4, 0, false},
        {"a part the user chose to continue, after an automatic reconnection", "hold-cut-file-b", kSize / 4, 1, false},
        {"the job's own part, after an automatic reconnection", "hold-cut-file-c", 0, 1, false},
        {"the job's own part, after Resume", "hold-cut-file-d", 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.Store().WriteFile(c.remote, whole);
        const std::filesystem::path target = local.Path() / c.remote;
        if (c.part != 0) local.WriteFile(c.remote, whole.substr(0, c.part));
        auto job = jobtest::MakeFileJob(peer.Record(), false, std::string("/") + c.remote, target.string(), false,
                                        std::make_shared<CWindowRecorder>(), kSize);
        job->Start();
        for (int i = 0; i < c.releasedFirst; ++i) {
            ASSERT_TRUE(holds.WaitForHold(++retrievals));
            holds.Release(retrievals);
        }
        ASSERT_TRUE(holds.WaitForHold(++retrievals));
        if (c.pauseAndResume) {
            // The paused run's RETR stays held: its data never comes.
            job->Pause(false, false);
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); }));
            job->Pause(true, false);
            job->Start();
            ASSERT_TRUE(holds.WaitForHold(++retrievals));
        }
        // The local file is the job's part now; the user saves another file at its name.
        ASSERT_TRUE(std::filesystem::exists(target));
        ASSERT_LT(std::filesystem::file_size(target), kSize);
        MoveFileOverName(local, users, target);
        holds.Release(retrievals);
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        EXPECT_TRUE(local.ReadFile(c.remote) == users) << "the user's file was written: "
                                                       << std::filesystem::file_size(target) << " bytes";
        ExpectFailedWith(job,
                         "Another file stands at " + target.string() + ": it is not this transfer's, and it is kept");
    }
}

// A server that accepts "REST" and sends the file from its first byte: the resumed bytes never
// reach the part until they are known to be its rest, so that neither the repair nor a kill on the
// way leaves the part with other bytes, and the repair never touches a file the user put at the name.
TEST(HeldLocalFile, AResumeThatTheServerSendsFromItsStartLeavesEveryFileAsItWas)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    constexpr std::size_t kSize = 1000000;  // the rest after half of it is several receive blocks
    const std::string whole = Pattern(kSize);
    peer.Store().WriteFile("hold-norest-file", whole);
    const std::string users(3 * 1000 * 1000, 'u');
    testsupport::CTempDir local("corvane-held-local");
    const std::filesystem::path target = local.Path() / "hold-norest-file";
    local.WriteFile("hold-norest-file", whole.substr(0, kSize / 2));
    CHeldRetrievals holds(peer.Log());

    auto job = jobtest::MakeFileJob(peer.Record(), false, "/hold-norest-file", target.string(), false,
                                    std::make_shared<CWindowRecorder>(), kSize);
    job->Start();
    ASSERT_TRUE(holds.WaitForHold(1));
    MoveFileOverName(local, users, target);
    holds.Release(1);
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    EXPECT_EQ(std::filesystem::file_size(target), users.size()) << "the repair cut the user's file";
    EXPECT_TRUE(local.ReadFile("hold-norest-file") == users) << "the user's file was written";
    EXPECT_EQ(job->GetStatus().result.code, Ftp::kError) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_FALSE(job->IsComplete());
}

// Where the child below finds the peer that its parent started and the file it continues.
constexpr const char* kKilledPortVariable = "CORVANE_TEST_KILLED_RESUME_PORT";
constexpr const char* kKilledTargetVariable = "CORVANE_TEST_KILLED_RESUME_TARGET";

// Killed while a server that ignored "REST" sends the file's start (the bytes of the overrun came and
// the client has not yet seen that there are too many), the part the user chose to continue is as it
// was: not one of those bytes was written into it.
TEST(HeldLocalFile, AKillDuringAResumeThatTheServerSendsFromItsStartLeavesThePartAsItWas)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    constexpr std::size_t kSize = 1000000;
    const std::string whole = Pattern(kSize);
    peer.Store().WriteFile("stall-norest-file", whole);
    testsupport::CTempDir local("corvane-killed-local");
    const std::filesystem::path target = local.Path() / "stall-norest-file";
    local.WriteFile("stall-norest-file", whole.substr(0, kSize / 2));
    const std::filesystem::path arrived = local.Path() / "bytes-arrived";

    testsupport::CScopedEnv env;
    env.Set(kKilledPortVariable, std::to_string(peer.Port()));
    env.Set(kKilledTargetVariable, target.string());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=HeldLocalFileChildHalf.*";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool reached = jobtest::WaitUntil([&] { return std::filesystem::exists(arrived); }, 60s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the child's download never received a byte";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(std::filesystem::file_size(target), kSize / 2);
    EXPECT_TRUE(local.ReadFile("stall-norest-file") == whole.substr(0, kSize / 2))
        << "the part keeps bytes that are not its file's";
}

TEST(HeldLocalFileChildHalf, AKillDuringAResumeThatTheServerSendsFromItsStartLeavesThePartAsItWas)
{
    const char* port = std::getenv(kKilledPortVariable);
    const char* target = std::getenv(kKilledTargetVariable);
    if (!port || !target) GTEST_SKIP() << "runs only as the child of HeldLocalFile";
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    CRegisteredFtpServer record =
        testsupport::LoopbackRecord("scripted", std::stoi(port), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    auto job = jobtest::MakeFileJob(record, false, "/stall-norest-file", target, false,
                                    std::make_shared<CWindowRecorder>(), 1000000);
    job->Start();
    // Bytes after the part came (the client writes them before it reports them): the parent kills
    // this process now, at the latest before the server sends any more.
    ASSERT_TRUE(jobtest::WaitUntil([&] { return job->GetBytesTransferred() > 500000; }, 60s));
    std::ofstream(std::filesystem::path(target).parent_path() / "bytes-arrived").close();
    jobtest::WaitUntil([] { return false; }, 300s);
}

// Without the server's size ("SIZE" refused) the count of the bytes cannot show that the server
// ignored "REST" and sent the file from its start. A resume is then proven by the server's checksum
// of the whole file against the local file after the transfer, and a resumed file that it does not
// prove is received again from its first byte; with no checksum at all the file is received from its
// first byte at once. Either way the part stays as it was until the file received whole replaces it. No job ends complete with bytes appended, and a move deletes the server's file
// only after a copy that the checksum or a transfer from the first byte proved. The checksum of a
// large file is awaited longer than the reply time-out (a second more for every 32 MiB), so that a
// server that takes its time over it still proves the resume: a 192 MiB file's comes 6 s after the
// request (computed within that time), with a reply time-out of 3 s and a wait of 9 s.
TEST(ServerReplies, AResumeWithoutTheServersSizeIsProvenByTheChecksumOrFetchedFromTheFirstByte)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    constexpr std::size_t kSize = 1000000;
    const std::string whole = Pattern(kSize);
    constexpr std::size_t kLargeSize = 384 * 1024 * 1024;
    const std::string large = Pattern(kLargeSize);
    testsupport::CTempDir local("corvane-replies-local");

    struct Case {
        const char* what;
        const char* server;  // the words of the remote name (replies_peer.h)
        std::size_t before;  // the local part's length
        bool move;
        bool rest;           // "REST" was sent
        // "RETR" commands. A file received again from its first byte never empties the part the user
        // chose to resume, which nothing proved the server's: the try that would have written over it
        // ends at its first bytes, and the file comes whole to a working file that replaces the part.
        int retrievals;
        const std::string* content = nullptr;  // the file, when not the one of kSize
        double checksumLate = 0;  // seconds the checksum of the whole file takes (on a peer of its own)
    };
    const Case cases[] = {
        {"XCRC, REST ignored, half the file, copy", "nosize-xcrc-norest", kSize / 2, false, true, 3},
        {"XCRC, REST ignored, half the file, move", "nosize-xcrc-norest", kSize / 2, true, true, 3},
        {"XCRC, REST ignored, the whole file, copy", "nosize-xcrc-norest", kSize, false, true, 3},
        {"XCRC, REST ignored, the whole file, move", "nosize-xcrc-norest", kSize, true, true, 3},
        {"XCRC, REST honoured, half the file, move", "nosize-xcrc", kSize / 2, true, true, 1},
        {"XCRC, REST honoured, the whole file, move", "nosize-xcrc", kSize, true, true, 1},
        {"no XCRC, REST ignored, half the file, copy", "nosize-norest", kSize / 2, false, false, 2},
        {"no XCRC, REST ignored, half the file, move", "nosize-norest", kSize / 2, true, false, 2},
        {"no XCRC, REST ignored, the whole file, copy", "nosize-norest", kSize, false, false, 2},
        {"no XCRC, REST honoured, the whole file, move", "nosize", kSize, true, false, 2},
        // The wait for the checksum of the whole file is the reply time-out (10 s, which the transfer of
        // 192 MiB has too on a busy machine) and a second for every 32 MiB (12 s): it comes 16 s after
        // its command, 6 s past the one and 6 s within the other.
        {"XCRC, REST honoured, half of a 384 MiB file whose checksum comes after the reply time-out, move", "nosize-xcrc",
         kLargeSize / 2, true, true, 1, &large, 16},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& content = c.content ? *c.content : whole;
        // The checksum of the whole file comes late: the second "XCRC", after the one of the part.
        std::unique_ptr<CRepliesPeer> slow;
        if (c.checksumLate != 0) {
            slow = std::make_unique<CRepliesPeer>("XCRC 2", c.checksumLate);
            ASSERT_NE(slow->Port(), 0);
        }
        CRepliesPeer& server = slow ? *slow : peer;
        CRegisteredFtpServer record = server.Record();
        if (slow) record.Timeout = 10;
        const std::string name = std::string(c.server) + "-" + std::to_string(index++);
        server.Store().WriteFile(name, content);
        local.WriteFile(name, content.substr(0, c.before));
        const std::size_t logged = LoggedCommands(server.Log()).size();
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, "/" + name, (local.Path() / name).string(), c.move, window,
                                        content.size());
        job->SetReplaceTarget(false);  // "Resume transfer"
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 300s));
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(job->IsComplete());
        EXPECT_EQ(std::filesystem::file_size(local.Path() / name), content.size());
        EXPECT_TRUE(local.ReadFile(name) == content) << "the local bytes differ";
        // A move's source goes after the proven copy; a copy keeps it.
        EXPECT_EQ(std::filesystem::exists(server.Store().Path() / name), !c.move);
        EXPECT_FALSE(window->HasMessage("the source is kept"));

        const std::vector<std::string> commands = LoggedCommands(server.Log());
        const auto from = commands.begin() + static_cast<std::ptrdiff_t>(logged);
        EXPECT_EQ(std::count(from, commands.end(), "REST " + std::to_string(c.before)) > 0, c.rest);
        EXPECT_EQ(std::count(from, commands.end(), "RETR /" + name), c.retrievals);
        EXPECT_EQ(std::count(from, commands.end(), "DELE /" + name), c.move ? 1 : 0);
    }
}

// A download from the first byte sent no "REST": what the server sends is the file, also when it is
// more than "SIZE" said a moment before (a live log that grows while it is fetched). The job
// completes with every byte and the local file stays, new or replaced.
TEST(ServerReplies, ADownloadFromTheFirstByteTakesAFileThatGrew)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    constexpr std::size_t kSize = 600000;
    const std::string whole = Pattern(kSize);
    testsupport::CTempDir local("corvane-replies-local");

    struct Case {
        const char* what;
        const wchar_t* mode;
        bool existing;  // a local file of that name, answered "Yes" (overwrite)
    } const cases[] = {
        {"a new local file, passive", L"Passive", false},
        {"a replaced local file, passive", L"Passive", true},
        {"a new local file, active", L"Active", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "growing-log-" + std::to_string(index++);
        peer.Store().WriteFile(name, whole);
        if (c.existing) local.WriteFile(name, "an older copy of the log");
        const std::size_t logged = LoggedCommands(peer.Log()).size();
        auto job = RunJob(peer.Record(c.mode), false, "/" + name,
                          (local.Path() / name).string(), c.existing);
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(job->IsComplete());
        const bool kept = std::filesystem::exists(local.Path() / name);
        EXPECT_TRUE(kept) << "the downloaded file was removed";
        if (kept) {
            EXPECT_EQ(std::filesystem::file_size(local.Path() / name), kSize);
        }
        EXPECT_TRUE(local.ReadFile(name) == whole) << "the local bytes differ";
        const std::vector<std::string> commands = LoggedCommands(peer.Log());
        EXPECT_TRUE(std::none_of(commands.begin() + static_cast<std::ptrdiff_t>(logged), commands.end(),
                                 [](const std::string& line) { return line.rfind("REST", 0) == 0; }));
    }
}

// RFC 959 lets a server open a transfer with "125 Data connection already open" in either data
// connection mode: downloads and uploads go through with it, passive and active.
TEST(ServerReplies, A125ReplyOpensTheTransferInEitherMode)
{
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string content = Pattern(300000);
    testsupport::CTempDir local("corvane-replies-local");
    local.WriteFile("source.bin", content);

    struct Case {
        bool upload;
        const wchar_t* mode;
    } const cases[] = {
        {false, L"Passive"},
        {true, L"Passive"},
        {false, L"Active"},
        {true, L"Active"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "125-" + std::to_string(index++);
        SCOPED_TRACE(name + (c.upload ? " upload, " : " download, ") + plib::TString(c.mode).ToUtf8());
        if (!c.upload) peer.Store().WriteFile(name, content);
        const std::size_t logged = LoggedCommands(peer.Log()).size();
        auto job = c.upload ? RunJob(peer.Record(c.mode), true, (local.Path() / "source.bin").string(), "/" + name)
                            : RunJob(peer.Record(c.mode), false, "/" + name, (local.Path() / name).string());
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(job->IsComplete());
        if (c.upload) EXPECT_TRUE(peer.Store().ReadFile(name) == content) << "the server holds other bytes";
        else EXPECT_TRUE(local.ReadFile(name) == content) << "the local bytes differ";
        const std::vector<std::string> commands = LoggedCommands(peer.Log());
        const std::string data = std::wstring(c.mode) == L"Active" ? "PORT " : "PASV";
        EXPECT_TRUE(std::any_of(commands.begin() + static_cast<std::ptrdiff_t>(logged), commands.end(),
                                [&](const std::string& line) { return line.rfind(data, 0) == 0; }))
            << "not in " << plib::TString(c.mode).ToUtf8() << " mode";
    }
}

constexpr std::size_t kNoPart = ~std::size_t(0);
constexpr std::size_t kLateFileSize = 300000;

// A row of the late-reply tables: which reply comes late, and what the job then does.
struct SLateReplyCase {
    const char* what;
    const char* late;    // the late reply (RepliesPeerScript)
    const char* name;    // the words of the file's name (replies_peer.h)
    bool upload;
    bool move;
    const wchar_t* mode;
    std::size_t part;    // the local part a download resumes, or kNoPart
    bool sourceGone;     // a move's source was deleted
    bool again;          // the rest of the job went on a new session
    bool serverKept = true;  // the server's file is the source's (not for a store the old session may redo)
    bool unproven = false;   // the row says the copy is not proven: a store whose reply did not come
};

// Each row on a peer of its own, through the job, with a reply time-out of 3 s: the late reply is held
// until the client has given up on it (closed its session or opened another), every other one comes at
// once. Every row ends with the right file and "Complete"; a move deletes its source only on a proven
// copy.
void ExpectLateRepliesNeverRead(const std::vector<SLateReplyCase>& cases)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
        const std::string content = Pattern(kLateFileSize);
    int index = 0;
    for (const SLateReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        CRepliesPeer peer(c.late);
        ASSERT_NE(peer.Port(), 0);
        testsupport::CTempDir local("corvane-replies-local");
        const std::string name = std::string(c.name) + "-" + std::to_string(index++);
        const std::filesystem::path localFile = local.Path() / name;
        const std::filesystem::path serverFile = peer.Store().Path() / name;
        if (c.upload) local.WriteFile(name, content);
        else peer.Store().WriteFile(name, content);
        if (c.part != kNoPart) local.WriteFile(name, content.substr(0, c.part));

        CRegisteredFtpServer record = peer.Record(c.mode);
        record.Timeout = 3;
        auto window = std::make_shared<CWindowRecorder>();
        auto job = c.upload ? jobtest::MakeFileJob(record, true, localFile.string(), "/" + name, c.move, window, kLateFileSize)
                            : jobtest::MakeFileJob(record, false, "/" + name, localFile.string(), c.move, window, kLateFileSize);
        job->SetReplaceTarget(false);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 120s));

        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(job->IsComplete());
        const std::filesystem::path& source = c.upload ? localFile : serverFile;
        const std::filesystem::path& target = c.upload ? serverFile : localFile;
        if (c.move) {
            EXPECT_EQ(std::filesystem::exists(source), !c.sourceGone);
            if (!c.sourceGone) {
                EXPECT_TRUE(window->HasMessage("the source is kept"));
            }
        }
        if (std::filesystem::exists(source)) {
            EXPECT_TRUE(testsupport::ReadWholeFile(source) == content) << "the source changed";
        }
        if (c.serverKept || !c.upload) {
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == content)
                << "the target holds " << testsupport::ReadWholeFile(target).size() << " bytes";
        }
        // A copy that proves nothing says why in its row: the tool tip shows the status's text, and
        // the status history the transfer's end.
        const std::string unproven = "not proven: the server did not answer an earlier store of the file in time";
        EXPECT_EQ(status.GetText(true).ToUtf8().find(unproven) != std::string::npos, c.unproven)
            << "the row's status: " << status.GetText(true).ToUtf8();
        EXPECT_EQ(window->HasMessage(unproven), c.unproven) << "the status history";
        // And its face says so: a copy that proves nothing, or a move that kept its source for want
        // of proof, never reads "Complete".
        const bool proven = !c.unproven && (!c.move || c.sourceGone);
        EXPECT_EQ(status.GetText(false).ToUtf8(),
                  proven ? "Complete" : c.upload ? "Sent, not proven" : "Received, not proven");

        const std::vector<std::string> commands = LoggedCommands(peer.Log());
        EXPECT_EQ(CountStarting(commands, "USER"), c.again ? 2u : 1u) << "sessions";
        // The command whose reply came late was asked again on the new session (a store that finds
        // the whole file there appends the nothing that is left).
        const std::string lateWord = std::string(c.late).substr(0, 4);
        const std::size_t lateIndex = static_cast<std::size_t>(std::atoi(c.late + 5));
        const std::size_t asked = CountStarting(commands, lateWord) + (lateWord == "STOR" ? CountStarting(commands, "APPE") : 0);
        EXPECT_EQ(asked > lateIndex, c.again) << lateWord;
        // The session after a late login learned the server's features: its size is asked.
        if (!c.upload) {
            EXPECT_GE(CountStarting(commands, "SIZE"), 1u);
        }
    }
}

// A reply that comes after its wait belongs to the command that asked for it: the client closes that
// session for real and goes on over a new one, where the command is asked again. Before, the session
// stayed and the next command read the late reply as its own: a late PASV or SIZE ended the job
// "0 Entering Passive Mode" with nothing moved, and a late TYPE at login lost the server's features.
TEST(ServerReplies, AReplyLaterThanItsWaitIsNeverReadByALaterCommand)
{
    ExpectLateRepliesNeverRead({
        {"TYPE at login, download move", "TYPE 1", "login", false, true, L"Passive", kNoPart, true, true},
        {"FEAT at login, download move", "FEAT 1", "features", false, true, L"Passive", kNoPart, true, true},
        {"SIZE before a download, copy", "SIZE 1", "size", false, false, L"Passive", kNoPart, false, true},
        {"SIZE after an upload, move", "SIZE 1", "size", true, true, L"Passive", kNoPart, true, true},
        {"PASV, download copy", "PASV 1", "pasv", false, false, L"Passive", kNoPart, false, true},
        {"PASV, upload move", "PASV 1", "pasv", true, true, L"Passive", kNoPart, true, true},
        {"PORT, download move", "PORT 1", "port", false, true, L"Active", kNoPart, true, true},
        {"PORT, upload copy", "PORT 1", "port", true, false, L"Active", kNoPart, false, true},
        {"MODE Z, download copy", "MODE 1", "compressible", false, false, L"Passive", kNoPart, false, true},
        {"MODE Z, upload move", "MODE 1", "compressible", true, true, L"Passive", kNoPart, true, true},
    });
}

// The same for the checksums and restarts of a resumed or moved file: a late checksum never proves a
// copy and never stands for another's (before, a move deleted a source it had not proven copied).
TEST(ServerReplies, ALateChecksumOrRestartIsAskedAgainAndNeverProvesAnotherCopy)
{
    ExpectLateRepliesNeverRead({
        {"REST of a checked part, download move", "REST 1", "xcrc-part", false, true, L"Passive", kLateFileSize / 2, true, true},
        {"XCRC of a resumed part, REST honoured, move", "XCRC 1", "nosize-xcrc", false, true, L"Passive", kLateFileSize / 2, true,
         true},
        {"XCRC of a resumed part, REST ignored, move", "XCRC 1", "nosize-xcrc-norest", false, true, L"Passive", kLateFileSize / 2,
         true, true},
        {"XCRC of the whole file after a resume, move", "XCRC 2", "nosize-xcrc", false, true, L"Passive", kLateFileSize / 2, true,
         true},
        // The copy stands: the server's size showed it, and a checksum that did not come proves nothing.
        {"XCRC after an upload, move", "XCRC 1", "xcrc-upload", true, true, L"Passive", kNoPart, false, false},
    });
}

// The same for a transfer's opening and final replies. A store whose reply did not come may still be
// carried out by the session left behind (this peer then stores what it received, nothing, over the
// copy sent again): that move keeps its source, and a copy as a move says in its row that it is not
// proven, and why.
TEST(ServerReplies, ALateTransferReplyIsNeverTakenForTheNextTransfersAndAnUnansweredStoreIsNotProven)
{
    ExpectLateRepliesNeverRead({
        {"STOR's opening reply, copy", "STOR 1 150", "stor", true, false, L"Passive", kNoPart, false, true, false, true},
        {"STOR's opening reply, move", "STOR 1 150", "stor", true, true, L"Passive", kNoPart, false, true, false, true},
        {"STOR's final reply, copy", "STOR 1 226", "stor", true, false, L"Passive", kNoPart, false, true, true, true},
        {"STOR's final reply, move", "STOR 1 226", "stor", true, true, L"Passive", kNoPart, false, true, true, true},
        {"RETR's opening reply, move", "RETR 1 150", "retr", false, true, L"Passive", kNoPart, true, true},
        {"RETR's final reply, move", "RETR 1 226", "retr", false, true, L"Passive", kNoPart, true, true},
    });
}

// A reply whose code cannot answer its command (a 227 to PORT) shows the replies out of step: the
// session goes as after a late reply, and that reply is never the result.
TEST(ServerReplies, AReplyThatCannotAnswerItsCommandEndsTheSessionAsOutOfStep)
{
    ExpectLateRepliesNeverRead({
        {"227 to PORT, download move", "PORT 1 =227", "port", false, true, L"Active", kNoPart, true, true},
        {"213 to PASV, upload move", "PASV 1 =213", "pasv", true, true, L"Passive", kNoPart, true, true},
        {"200 to FEAT, download move", "FEAT 1 =200", "features", false, true, L"Passive", kNoPart, true, true},
    });
}

// A local file that cannot be made or read fails with the system's reason, and an upload whose source
// is not a readable file sends nothing that changes the server: no "STOR" (which would empty the
// server's file), and no removal of the file the user chose to replace. The tests run as root, whom
// no permission binds: the cases run in a child as an unprivileged user.
TEST(LocalFileErrors, ReachTheUserWithTheSystemsReasonAndNeverTheServer)
{
    testsupport::ExpectUnprivilegedRunPasses("LocalFileErrorsChildHalf.*");
}

TEST(LocalFileErrorsChildHalf, ReachTheUserWithTheSystemsReasonAndNeverTheServer)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of LocalFileErrors";
    }
    WorkInOwnFolder();
    CRepliesPeer peer;
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    peer.Store().WriteFile("file", "the server's file");
    peer.Store().WriteFile("kept", "the server's copy");
    testsupport::CTempDir local("corvane-replies-local");
    local.WriteFile("locked/.keep", "");
    ASSERT_EQ(::chmod((local.Path() / "locked").c_str(), 0500), 0);
    std::filesystem::create_directory(local.Path() / "a-folder");
    local.WriteFile("secret.txt", "not to be read");
    ASSERT_EQ(::chmod((local.Path() / "secret.txt").c_str(), 0000), 0);
    // A named pipe: opening it to read would wait for a writer, and its bytes have no end to measure.
    ASSERT_EQ(::mkfifo((local.Path() / "a-pipe").c_str(), 0600), 0);

    struct Case {
        const char* what;
        bool upload;
        std::string source, target;
        bool replace;  // the user answered "Yes" (overwrite)
        const char* text;
        std::string replacedFolder = {};  // the job is an entry of a folder that replaces this file
    } const cases[] = {
        {"a download into a folder the user may not write", false, "/file", (local.Path() / "locked/file").string(),
         false, "Could not write the local file: [13] Permission denied"},
        {"a download to the name of a folder", false, "/file", (local.Path() / "a-folder").string(), false,
         "Could not write the local file: [21] Is a directory"},
        {"an upload from a folder", true, (local.Path() / "a-folder").string(), "/kept", false,
         "Could not read the local file: [21] Is a directory"},
        {"an upload from a folder over a file answered Yes", true, (local.Path() / "a-folder").string(), "/kept", true,
         "Could not read the local file: [21] Is a directory"},
        {"an upload of a file the user may not read, answered Yes", true, (local.Path() / "secret.txt").string(),
         "/kept", true, "Could not read the local file: [13] Permission denied"},
        {"an upload from a named pipe, answered Yes", true, (local.Path() / "a-pipe").string(), "/kept", true,
         "Could not read the local file: [22] Invalid argument"},
        // The folder's file on the server goes only for an entry that can be sent.
        {"an upload of a file the user may not read, in a folder that replaces a file", true,
         (local.Path() / "secret.txt").string(), "/kept/secret.txt", false,
         "Could not read the local file: [13] Permission denied", "/kept"},
        {"an upload from a named pipe, in a folder that replaces a file", true, (local.Path() / "a-pipe").string(),
         "/kept/a-pipe", false, "Could not read the local file: [22] Invalid argument", "/kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailedWith(RunJob(peer.Record(), c.upload, c.source, c.target, c.replace, c.replacedFolder), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(local.Path() / "locked/file"));
    EXPECT_TRUE(std::filesystem::is_directory(local.Path() / "a-folder"));
    EXPECT_EQ(peer.Store().ReadFile("kept"), "the server's copy");
    for (const char* changing : {"STOR", "APPE", "DELE"})
        EXPECT_FALSE(AnyCommandStartsWith(peer.Log(), changing)) << changing << " reached the server";
    ::chmod((local.Path() / "locked").c_str(), 0700);

    // Below the job, which makes missing folders itself: the engine names a missing folder too.
    auto client = std::make_shared<Ftp::CFtpClient>();
    client->SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
    ASSERT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"u", L"p").code, 0);
    const Ftp::ErrorCode missing =
        client->Download(plib::TString::FromUtf8((local.Path() / "no-such-folder/file").string()), L"/file");
    EXPECT_EQ(missing.code, Ftp::kError);
    EXPECT_EQ(missing.text.ToUtf8(), "Could not write the local file: [2] No such file or directory");
}

// Where the child of the SFTP case below finds the server that its parent started: its port, the
// folder its session starts in, and the lines of a known-hosts file that trusts it.
constexpr const char* kSshdPortVariable = "CORVANE_TEST_LOCAL_ERRORS_SSHD_PORT";
constexpr const char* kSshdHomeVariable = "CORVANE_TEST_LOCAL_ERRORS_SSHD_HOME";
constexpr const char* kSshdKnownHostsVariable = "CORVANE_TEST_LOCAL_ERRORS_SSHD_KNOWN_HOSTS";

// An SFTP transfer whose local file cannot be made or read fails with the system's reason, as an FTP
// one does, and a download leaves nothing behind. sshd needs root: it runs here, and the jobs run in
// a child as an unprivileged user, whom permissions bind.
TEST(LocalFileErrors, ReachTheUserOfSftpWithTheSystemsReason)
{
    testsupport::CSshdServer server;
    if (!server.Start()) {
        if (server.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << server.Error();
        FAIL() << server.Error();
    }
    server.PutFile("file", "the server's file");
    server.PutFile("kept", "the server's copy");
    testsupport::CTempDir dir("corvane-sftp-hosts");
    testsupport::WriteKnownHosts(server, dir.Path() / "known_hosts");
    testsupport::CScopedEnv env;
    env.Set(kSshdPortVariable, std::to_string(server.Port()));
    env.Set(kSshdHomeVariable, server.HomeDir().string());
    env.Set(kSshdKnownHostsVariable, dir.ReadFile("known_hosts"));
    env.Set(testsupport::kTestAccountPasswordVariable, server.User().password);
    testsupport::ExpectUnprivilegedRunPasses("LocalFileErrorsOverSftpChildHalf.*");
    std::ifstream kept(server.HomeDir() / "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the server's copy");
    for (const char* name : {"from-a-folder", "secret.txt"})
        EXPECT_FALSE(std::filesystem::exists(server.HomeDir() / name)) << name << " reached the server";
}

TEST(LocalFileErrorsOverSftpChildHalf, ReachTheUserOfSftpWithTheSystemsReason)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of LocalFileErrors";
    }
    WorkInOwnFolder();
    const char* port = std::getenv(kSshdPortVariable);
    const char* home = std::getenv(kSshdHomeVariable);
    const char* hosts = std::getenv(kSshdKnownHostsVariable);
    ASSERT_TRUE(port && home && hosts) << "the parent names its server";
    testsupport::CTempDir local("corvane-sftp-local");
    const std::string knownHosts = local.WriteFile("known_hosts", hosts).string();
    CFactoryScope factory([knownHosts](const CRegisteredFtpServer& server) {
        return testsupport::CreateClientWithKnownHosts(server, knownHosts);
    });
    const CRegisteredFtpServer record = testsupport::LoopbackRecord("sshd", std::atoi(port), Ftp::SecureFtpText(),
                                                                    testsupport::SystemTestUser());
    local.WriteFile("locked/.keep", "");
    ASSERT_EQ(::chmod((local.Path() / "locked").c_str(), 0500), 0);
    std::filesystem::create_directory(local.Path() / "a-folder");
    local.WriteFile("secret.txt", "not to be read");
    ASSERT_EQ(::chmod((local.Path() / "secret.txt").c_str(), 0000), 0);
    const std::filesystem::path remote(home);

    struct Case {
        const char* what;
        bool upload;
        std::string source, target;
        const char* text;
    } const cases[] = {
        {"a download into a folder the user may not write", false, (remote / "file").string(),
         (local.Path() / "locked/file").string(), "Could not write the local file: [13] Permission denied"},
        {"a download to the name of a folder", false, (remote / "file").string(), (local.Path() / "a-folder").string(),
         "Could not write the local file: [21] Is a directory"},
        {"an upload from a folder", true, (local.Path() / "a-folder").string(), (remote / "from-a-folder").string(),
         "Could not read the local file: [21] Is a directory"},
        {"an upload of a file the user may not read", true, (local.Path() / "secret.txt").string(),
         (remote / "secret.txt").string(), "Could not read the local file: [13] Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailedWith(RunJob(record, c.upload, c.source, c.target), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(local.Path() / "locked/file"));
    EXPECT_TRUE(std::filesystem::is_directory(local.Path() / "a-folder"));
    ::chmod((local.Path() / "locked").c_str(), 0700);
}

// ProFTPD on 127.0.0.1 and ::1.
class OverIpv6 : public testsupport::CProftpdFixture
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.alsoOnIpv6Loopback = true;
        StartServer(options);
    }
    CRegisteredFtpServer Record(const plib::TString& type, int port, const wchar_t* mode) const
    {
        CRegisteredFtpServer record = testsupport::LoopbackRecord("over IPv6", port, type, testsupport::CProftpdServer::Alice());
        record.Address = plib::TString(L"[::1]:") + plib::TString::FromInt64(port);
        record.DataConnectionMode = mode;
        return record;
    }
};

// A Pause while the client waits for the server's final reply to STOR (the peer holds it until the
// client gives up on the session) is the user's stop: the connection log says so, and never that the
// server did not answer in time, with a reply time-out that has not run out.
TEST(LateReplies, APauseAtTheFinalReplyToStorIsTheUsersStopNotALateReply)
{
    auto log = std::make_shared<ftptest::CLogCollector>();
    CFactoryScope factory([log](const CRegisteredFtpServer& server) {
        auto client = Ftp::CreateClientForServer(server);
        client->GetLogger()->SetWriter(log);
        return client;
    });
    CRepliesPeer peer("STOR 1 226");
    ASSERT_NE(peer.Port(), 0);
    testsupport::CTempDir local("corvane-replies-local");
    const std::string content = Pattern(kLateFileSize);
    local.WriteFile("paused.bin", content);
    CRegisteredFtpServer record = peer.Record();
    record.Timeout = 120;  // only the pause ends the wait
    auto window = std::make_shared<CWindowRecorder>();
    auto job = jobtest::MakeFileJob(record, true, (local.Path() / "paused.bin").string(), "/paused.bin", false, window,
                                    kLateFileSize);
    job->Start();
    // Every byte stored by the peer, which holds its final reply: the client waits for it.
    const std::filesystem::path stored = peer.Store().Path() / "paused.bin";
    ASSERT_TRUE(jobtest::WaitUntil([&] {
        std::error_code error;
        return std::filesystem::file_size(stored, error) == kLateFileSize || !job->IsRunning();
    }));
    ASSERT_TRUE(job->IsRunning()) << jobtest::DescribeStatus(job->GetStatus());
    job->Pause(false, false);
    ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); })) << "the run went on after the pause";
    for (const std::string& line : log->Lines())
        EXPECT_EQ(line.find("did not answer STOR in time"), std::string::npos) << line;
    EXPECT_TRUE(log->Contains("The upload was stopped before the server's final reply to STOR"));
    EXPECT_EQ(job->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
}

// PASV and PORT carry IPv4 addresses only. Over an IPv6 control connection a listing works (it comes
// on the control connection), and a transfer fails with a reason that says so before any data
// connection is asked for, in every data connection mode: no malformed PORT, no PASV reply that cannot
// be read, and neither the local file nor the server's is touched.
TEST_F(OverIpv6, FtpListsButTransfersFailBeforeAnyDataCommand)
{
    Server().PutFile("on-server.txt", "the server's bytes");
    testsupport::CTempDir local("corvane-ipv6-local");
    local.WriteFile("to-upload.txt", "the local bytes");
    const std::string reason = "FTP data connections need IPv4 here: the server [::1]:" +
                               std::to_string(Server().FtpPort()) + " was reached over IPv6";
    for (const wchar_t* mode : {L"Passive", L"Active", L"Auto"}) {
        SCOPED_TRACE(plib::TString(mode).ToUtf8());
        const CRegisteredFtpServer record = Record(Ftp::PlainFtpText(), Server().FtpPort(), mode);
        std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(record);
        auto log = std::make_shared<ftptest::CLogCollector>();
        client->GetLogger()->SetWriter(log);
        ASSERT_EQ(client->Connect(plib::CInetAddress(L"::1", Server().FtpPort()), L"alice", L"secret1").code, 0);
        std::vector<WIN32_FIND_DATAW> entries;
        ASSERT_EQ(client->ListFiles(L"/", entries).code, Ftp::kComplete);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].cFileName, L"on-server.txt");

        const Ftp::ErrorCode download = client->Download(
            plib::TString::FromUtf8((local.Path() / "downloaded.txt").string()), L"/on-server.txt");
        EXPECT_EQ(download.code, Ftp::kError);
        EXPECT_EQ(download.text.ToUtf8(), reason);
        const Ftp::ErrorCode upload =
            client->Upload(plib::TString::FromUtf8((local.Path() / "to-upload.txt").string()), L"/on-server.txt", 0);
        EXPECT_EQ(upload.code, Ftp::kError);
        EXPECT_EQ(upload.text.ToUtf8(), reason);

        EXPECT_FALSE(std::filesystem::exists(local.Path() / "downloaded.txt"));
        for (const char* command : {"Client> PASV", "Client> PORT", "Client> RETR", "Client> STOR", "Client> APPE"})
            EXPECT_FALSE(log->Contains(command)) << command;
    }
    std::ifstream held(Server().RootDir() / "on-server.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "the server's bytes");
}

// Trusts an SSH host key once, as a user would after looking at it.
class CHostKeyTrustingHandler : public Ftp::IClientHandler
{
public:
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString&, int, const plib::TString&, const plib::TString&) override
    {
        return plib::ETrustAnswer::AcceptOnce;
    }
};

// SFTP needs no second connection: over IPv6 it connects, lists and transfers as over IPv4.
TEST_F(OverIpv6, SftpConnectsListsAndTransfers)
{
    Server().PutFile("sftp.txt", "sftp bytes");
    testsupport::CTempDir local("corvane-ipv6-local");
    local.WriteFile("up.txt", "uploaded over IPv6");
    std::shared_ptr<Ftp::CClientEx> client =
        Ftp::CreateClientForServer(Record(Ftp::SecureFtpText(), Server().SftpPort(), L"Auto"));
    auto handler = std::make_shared<CHostKeyTrustingHandler>();
    client->SetHandler(handler);
    const Ftp::ErrorCode connected = client->Connect(plib::CInetAddress(L"::1", Server().SftpPort()), L"alice", L"secret1");
    ASSERT_EQ(connected.code, Ftp::kComplete) << connected.GetText().ToUtf8();
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(client->ListFiles(L"/", entries).code, Ftp::kComplete);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& e) { return e.cFileName == L"sftp.txt"; }));

    const Ftp::ErrorCode download = client->Download(plib::TString::FromUtf8((local.Path() / "sftp.txt").string()), L"/sftp.txt");
    EXPECT_TRUE(Ftp::IsErrorCodeSuccess(download)) << download.GetText().ToUtf8();
    EXPECT_EQ(local.ReadFile("sftp.txt"), "sftp bytes");
    const Ftp::ErrorCode upload = client->Upload(plib::TString::FromUtf8((local.Path() / "up.txt").string()), L"/up.txt", 0);
    EXPECT_TRUE(Ftp::IsErrorCodeSuccess(upload)) << upload.GetText().ToUtf8();
    std::ifstream held(Server().RootDir() / "up.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "uploaded over IPv6");
}

// Where the user meets it: a download job from a saved server at [::1] fails with that reason.
TEST_F(OverIpv6, AnFtpDownloadJobFailsWithTheReason)
{
    Server().PutFile("job.txt", "job bytes");
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    testsupport::CTempDir local("corvane-ipv6-local");
    auto job = RunJob(Record(Ftp::PlainFtpText(), Server().FtpPort(), L"Auto"), false, "/job.txt",
                      (local.Path() / "job.txt").string());
    const auto status = job->GetStatus();
    EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
    EXPECT_EQ(status.result.text.ToUtf8(), "FTP data connections need IPv4 here: the server [::1]:" +
                                               std::to_string(Server().FtpPort()) + " was reached over IPv6");
    EXPECT_FALSE(std::filesystem::exists(local.Path() / "job.txt"));
}

}  // namespace
