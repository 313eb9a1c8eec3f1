// corvane-test: serial
// Transfer jobs whose source changes while it is copied, against real servers. During a download the
// job's session goes through a relay that holds the server's bytes part-way, and the source changes
// while they are held; during an upload the speed limit keeps the copy under way while it changes;
// after the copy, the source changes as the window hears of the copy's end, before the move's last
// step. An SFTP download whose data ends before the size the server gave when it opened the file is
// not complete, and a move deletes its source only while it is what was copied.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "../transfer/ftp_test_support.h"
#include "download_check_peer.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/ftp_client.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CTransferOptionsScope;
using jobtest::CWindowRecorder;
namespace fs = std::filesystem;

TransferClientFactory ClientsWithKnownHosts(const std::string& knownHosts)
{
    return [knownHosts](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        return client;
    };
}

// A job of `record` through a relay in front of `port` (`atRelay` hears the relay's port before the
// job starts): the relay holds the server's bytes once `heldAfter` of them went through, `whileHeld`
// runs while they wait, and the job runs to its end.
struct SHeldRun {
    std::shared_ptr<CFileTransfer> job;
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
    bool held = false;  // the relay held the server's bytes before the job ended
};

SHeldRun RunThroughHeldRelay(CRegisteredFtpServer record, int port, const std::function<void(int)>& atRelay,
                             std::size_t heldAfter, bool upload, const std::string& source, const std::string& target,
                             bool move, std::uint64_t size, const std::function<void()>& whileHeld)
{
    SHeldRun run;
    testsupport::CTcpRelay relay(port);
    EXPECT_NE(relay.Port(), 0);
    atRelay(relay.Port());
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay.Port()));
    record.Timeout = 120;  // the held bytes wait for the relay, not for the time-out
    relay.HoldAfter(heldAfter);
    run.job = jobtest::MakeFileJob(record, upload, source, target, move, run.window, size);
    run.job->Start();
    run.held = jobtest::WaitUntil([&] { return relay.IsHolding() || !run.job->IsRunning(); }, 60s) && relay.IsHolding();
    if (run.held) whileHeld();
    relay.Release();
    EXPECT_TRUE(jobtest::WaitForEnd(run.job, 120s));
    return run;
}

// When a move's source changes, and how.
enum class EWhen { kNever, kDuring, kAfter };
enum class EChange { kGrows, kShrinks, kReplaced, kReplacedAlike };

const char* Describe(EWhen when)
{
    switch (when) {
    case EWhen::kNever: return "unchanged";
    case EWhen::kDuring: return "during the copy";
    case EWhen::kAfter: return "after the copy";
    }
    return "";
}

const char* Describe(EChange change)
{
    switch (change) {
    case EChange::kGrows: return "grows";
    case EChange::kShrinks: return "shrinks";
    case EChange::kReplaced: return "replaced by rename (same size, later time)";
    case EChange::kReplacedAlike: return "replaced by rename (same size, same time)";
    }
    return "";
}

// Changes the file at `path` (the server's or the local one); `put` writes a file of that folder as
// its owner. The new content, for the asserts.
std::string Change(EChange change, const fs::path& path, const std::string& content,
                   const std::function<void(const fs::path&, const std::string&)>& put)
{
    switch (change) {
    case EChange::kGrows: {
        const std::string grown = content + testsupport::PatternBytes(256 * 1024, 61);
        std::ofstream(path, std::ios::binary | std::ios::app) << grown.substr(content.size());
        return grown;
    }
    // Well below the quarter that a held download has received by then: more has come than the file
    // then holds, whatever the server had read of it before the cut.
    case EChange::kShrinks: fs::resize_file(path, content.size() / 8); return content.substr(0, content.size() / 8);
    case EChange::kReplaced: {
        const std::string other = testsupport::PatternBytes(content.size(), 62);
        const fs::path next = path.string() + ".next";
        put(next, other);
        fs::last_write_time(next, fs::last_write_time(path) + 10s);
        fs::rename(next, path);
        return other;
    }
    // Another file with the copied one's size and time (restored from a backup, say): only what
    // the file is tells it apart.
    case EChange::kReplacedAlike: {
        const std::string other = testsupport::PatternBytes(content.size(), 64);
        const fs::path next = path.string() + ".next";
        put(next, other);
        fs::last_write_time(next, fs::last_write_time(path));
        fs::rename(next, path);
        return other;
    }
    }
    return content;
}

// One move's outcome.
struct SMoveRun {
    CFileTransfer::CTransferStatus status;
    bool complete = false;
    bool changed = false;     // the change was made while the job ran
    bool saidChanged = false; // the status history says the source stays because it changed
    bool saidUnproven = false; // or because the copy was not proven
};

bool IsDone(const CFileTransfer::CTransferStatus& status) { return status.result.code == 0 || status.result.code == 4; }

// A server as the moves below meet it.
struct SServerSide {
    CRegisteredFtpServer record;
    // The SSH port a relay goes in front of for a download changed during its copy (its bytes held
    // meanwhile), and what learns the relay's port (the known hosts); 0 for FTP, whose data
    // connections no relay holds: there the speed limit keeps the copy under way, as for uploads.
    int sshPort = 0;
    std::function<void(int)> atRelay;
    fs::path folder;           // the server's files on disk
    std::string remoteFolder;  // and as the client names them ("/" for ProFTPD's jailed users)
    std::function<void(const fs::path&, const std::string&)> put;  // a file of the folder, as its owner
};

// One move's case: its direction, when and how its source changes, and whether the copy fails
// (an SFTP download cut short of the size at OPEN).
struct SMoveCase {
    bool upload;
    EWhen when;
    EChange change;
    bool fails = false;
};

// Moves `size` bytes: `change` runs `when` says; the job runs to its end.
SMoveRun RunMove(const SServerSide& side, bool upload, const std::string& source, const std::string& target,
                 std::uint64_t size, EWhen when, const std::function<void()>& change)
{
    SMoveRun run;
    auto window = std::make_shared<CWindowRecorder>();
    CRegisteredFtpServer record = side.record;
    std::optional<testsupport::CTcpRelay> relay;
    std::optional<CTransferOptionsScope> slow;
    if (when == EWhen::kDuring && !upload && side.sshPort != 0) {
        relay.emplace(side.sshPort);
        EXPECT_NE(relay->Port(), 0);
        side.atRelay(relay->Port());
        record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay->Port()));
        record.Timeout = 120;  // the held bytes wait for the relay, not for the time-out
        relay->HoldAfter(size / 4);
    } else if (when == EWhen::kDuring) {
        slow.emplace(16, 16, 1 << 20);  // a MiB a second
    }
    if (when == EWhen::kAfter) {
        // The line of the transfer's end comes from the job's worker before the move's last step.
        window->onMessage = [&run, change](const std::string& line) {
            if (run.changed || line.rfind("Transfer of ", 0) != 0) return;
            run.changed = true;
            change();
        };
    }
    auto job = jobtest::MakeFileJob(record, upload, source, target, true, window, size);
    job->Start();
    if (when == EWhen::kDuring) {
        const auto underWay = [&] { return relay ? relay->IsHolding() : job->GetBytesTransferred() >= size / 4; };
        if (jobtest::WaitUntil([&] { return underWay() || !job->IsRunning(); }, 60s) && job->IsRunning() && underWay()) {
            change();
            run.changed = true;
        }
        if (relay) relay->Release();
    }
    EXPECT_TRUE(jobtest::WaitForEnd(job, 120s));
    window->onMessage = nullptr;
    run.status = job->GetStatus();
    run.complete = job->IsComplete();
    run.saidChanged = window->HasMessage("the source is kept, it changed while it was copied");
    run.saidUnproven = window->HasMessage("the source is kept, the copy was not confirmed complete");
    return run;
}

// Every case as a move between `dir` and the server, of files named `prefix` and the case's number
// (the suite's server is shared): an unchanged source goes; a changed one stays as
// it became, with the reason in the status history; the copy completes (but for a download cut short
// of its size at OPEN), and a copy made during a replacement holds the file that was copied.
void ExpectMovesKeepChangedSources(const SServerSide& side, const testsupport::CTempDir& dir, const std::string& prefix,
                                   const std::vector<SMoveCase>& cases)
{
    const std::uint64_t size = 2 << 20;
    const std::string content = testsupport::PatternBytes(size, 63);
    const auto putLocal = [](const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    int index = 0;
    for (const SMoveCase& c : cases) {
        SCOPED_TRACE(std::string(c.upload ? "upload, " : "download, ") + Describe(c.when) +
                     (c.when == EWhen::kNever ? "" : std::string(", ") + Describe(c.change)));
        // A name the client does not compress: ProFTPD inflates MODE Z uploads slowly.
        const std::string name = prefix + std::to_string(index++) + ".zip";
        const fs::path local = dir.Path() / name;
        const fs::path remote = side.folder / name;
        const std::string remoteName = side.remoteFolder + name;
        if (c.upload)
            putLocal(local, content);
        else
            side.put(remote, content);
        const fs::path source = c.upload ? local : remote;
        std::string now = content;
        const SMoveRun run = RunMove(side, c.upload, c.upload ? local.string() : remoteName,
                                     c.upload ? remoteName : local.string(), size, c.when, [&] {
                                         now = Change(c.change, source, content, c.upload ? putLocal : side.put);
                                     });
        EXPECT_EQ(run.changed, c.when != EWhen::kNever) << "the source was not changed while the job ran";
        if (c.fails) {
            EXPECT_EQ(run.status.result.code, Ftp::kError) << jobtest::DescribeStatus(run.status);
            EXPECT_FALSE(run.complete);
        } else {
            EXPECT_TRUE(IsDone(run.status)) << jobtest::DescribeStatus(run.status);
            EXPECT_TRUE(run.complete);
        }
        if (c.when == EWhen::kNever) {
            EXPECT_FALSE(fs::exists(source)) << "an unchanged source stayed";
            EXPECT_TRUE(testsupport::ReadWholeFile(c.upload ? remote : local) == content);
            EXPECT_FALSE(run.saidChanged);
            continue;
        }
        if (!fs::exists(source)) {
            ADD_FAILURE() << "a changed source was deleted";
            continue;
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(source) == now) << "the source holds " << fs::file_size(source) << " bytes";
        // An SFTP download goes on past the size its file had at OPEN while the file grows: it takes
        // every byte that came, but what it holds is not proven the server's file, and the source stays
        // for that, whatever a look at it would find.
        if (side.sshPort != 0 && !c.upload && c.when == EWhen::kDuring && c.change == EChange::kGrows) {
            EXPECT_TRUE(run.saidUnproven) << jobtest::DescribeStatus(run.status);
            EXPECT_NE(run.status.result.text.ToUtf8().find("it changed while it was sent"), std::string::npos)
                << jobtest::DescribeStatus(run.status);
        } else {
            EXPECT_EQ(run.saidChanged, !c.fails) << jobtest::DescribeStatus(run.status);
        }
        // What was copied: the file before its change (a copy during a replacement reads the old file).
        if (!c.fails && (c.when == EWhen::kAfter || c.change == EChange::kReplaced)) {
            EXPECT_TRUE(testsupport::ReadWholeFile(c.upload ? remote : local) == content) << "the copy is not the old file";
        }
    }
}

// Each change during and after the copy, both directions. A file that shrinks while it is sent or
// fetched over FTP is the business of the transfer's own checks; an SFTP download of it falls short
// of its size at OPEN and fails. An FTP upload whose file changes while it is sent fails its own
// measure too (the server's SIZE against the file's length, or the whole file's checksum that a move
// asks for): the server holds what was read, not the file as it is.
std::vector<SMoveCase> EveryChange(bool sftp)
{
    std::vector<SMoveCase> cases;
    for (bool upload : {false, true}) {
        cases.push_back({upload, EWhen::kNever, EChange::kGrows});
        for (EChange change : {EChange::kGrows, EChange::kShrinks, EChange::kReplaced}) {
            cases.push_back({upload, EWhen::kAfter, change});
            if (change != EChange::kShrinks)
                cases.push_back({upload, EWhen::kDuring, change, !sftp && upload});
            else if (sftp && !upload)
                cases.push_back({upload, EWhen::kDuring, change, true});
        }
        // A local file is known by what it is; a server's file only by its size and time.
        if (upload)
            cases.push_back({upload, EWhen::kAfter, EChange::kReplacedAlike});
    }
    return cases;
}

// Makes the server's file `now`, as if it were cut to `from` bytes and grown again with the rest of
// `now`, without its ever ending before `now`'s length on the way: the new bytes are written over the
// old ones and the file is cut to its new length last. The reads that the server answers while the
// bytes are held then never find the file's end at the cut (where they did once at load, and the
// download rightly failed short instead of being fetched again).
void RewriteFrom(const fs::path& remote, const std::string& now, std::size_t from)
{
    {
        std::fstream file(remote, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(from));
        file << now.substr(from);
    }
    fs::resize_file(remote, now.size());
}

class ChangedSourceAgainstSshd : public testsupport::CSshdFixture
{
protected:
    // Trusts the server's keys at `port` too (a relay's in front of it).
    void WriteKnownHosts(int port) { testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, port, true); }

    testsupport::CTempDir dir{"corvane-changed"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

// The file is cut to 1 MiB while 2 MiB of its 8 MiB have come (and the reads then under way are
// answered from the old file): more than the file now holds and less than its size at OPEN arrive.
// The job fails with what arrived against that size, copy and move alike, and a move keeps the file.
TEST_F(ChangedSourceAgainstSshd, ADownloadCutShortOfItsSizeAtOpenFailsAndAMoveKeepsItsSource)
{
    const std::size_t size = 8 << 20, cut = 1 << 20;
    const std::string content = testsupport::PatternBytes(size, 51);
    int index = 0;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string name = "cut-" + std::to_string(index++) + ".bin";
        const std::filesystem::path remote = Server().PutFile(name, content);
        const std::filesystem::path local = dir.Path() / name;
        const SHeldRun run = RunThroughHeldRelay(
            testsupport::SshdRecord(Server()), Server().Port(), [&](int port) { WriteKnownHosts(port); }, 2 << 20, false,
            remote.string(), local.string(), move, size, [&] { std::filesystem::resize_file(remote, cut); });
        ASSERT_TRUE(run.held) << "the relay never held the server's bytes";
        const auto status = run.job->GetStatus();
        const std::uint64_t arrived = std::filesystem::file_size(local);
        EXPECT_GT(arrived, cut);
        EXPECT_LT(arrived, size);
        EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.result.text.ToUtf8(), "The server sent " + std::to_string(arrived) + " of the " +
                                                   std::to_string(size) + " bytes of the file");
        EXPECT_FALSE(run.job->IsComplete());
        EXPECT_TRUE(std::filesystem::exists(remote)) << "the source was deleted";
        EXPECT_EQ(std::filesystem::file_size(remote), cut);
    }
}

// The file is cut to 1 MiB while 2 MiB of its 8 MiB have come, then grows with other bytes to 5 MiB:
// the reads go on to its new end, and the file then holds as many bytes as arrived, although the
// first MiB after the cut are bytes it no longer holds. Such a download is fetched again from the
// first byte: the copy ends with what the server holds, and a move keeps the changed file.
TEST_F(ChangedSourceAgainstSshd, ADownloadWhoseFileWasCutAndGrewPastWhatArrivedIsFetchedAgainFromTheFirstByte)
{
    const std::size_t size = 8 << 20, cut = 1 << 20, grown = 5 << 20;
    const std::string content = testsupport::PatternBytes(size, 53);
    const std::string now = content.substr(0, cut) + testsupport::PatternBytes(grown - cut, 54);
    int index = 0;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string name = "cut-grown-" + std::to_string(index++) + ".bin";
        const std::filesystem::path remote = Server().PutFile(name, content);
        const std::filesystem::path local = dir.Path() / name;
        const SHeldRun run = RunThroughHeldRelay(
            testsupport::SshdRecord(Server()), Server().Port(), [&](int port) { WriteKnownHosts(port); }, 2 << 20, false,
            remote.string(), local.string(), move, size, [&] { RewriteFrom(remote, now, cut); });
        ASSERT_TRUE(run.held) << "the relay never held the server's bytes";
        const auto status = run.job->GetStatus();
        EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(run.job->IsComplete());
        EXPECT_TRUE(testsupport::ReadWholeFile(local) == now)
            << "the copy holds " << std::filesystem::file_size(local) << " bytes, not the server's " << now.size();
        ASSERT_TRUE(std::filesystem::exists(remote)) << "the source was deleted";
        EXPECT_TRUE(testsupport::ReadWholeFile(remote) == now);
        if (move) {
            EXPECT_TRUE(run.window->HasMessage("the source is kept, it changed while it was copied"));
        }
    }
}

// The file changes again while it is fetched the second time: cut to 1 MiB and grown to 5 MiB while
// 2 MiB of its 8 MiB have come, then cut to 1 MiB and grown to 3 MiB while 2 MiB of the second fetch
// have come. The second fetch is not fetched again: the job fails naming what arrived against the
// size at its OPEN, never complete with bytes the server never held, and a move keeps the file.
TEST_F(ChangedSourceAgainstSshd, ADownloadWhoseFileChangesAgainDuringItsSecondFetchFails)
{
    const std::size_t size = 8 << 20, cut = 1 << 20, grown = 5 << 20, regrown = 3 << 20;
    const std::string content = testsupport::PatternBytes(size, 55);
    const std::string first = content.substr(0, cut) + testsupport::PatternBytes(grown - cut, 56);
    const std::string second = first.substr(0, cut) + testsupport::PatternBytes(regrown - cut, 57);
    auto changeTo = [](const fs::path& remote, const std::string& now) { RewriteFrom(remote, now, cut); };
    int index = 0;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string name = "changed-twice-" + std::to_string(index++) + ".bin";
        const fs::path remote = Server().PutFile(name, content);
        const fs::path local = dir.Path() / name;
        testsupport::CTcpRelay relay(Server().Port());
        ASSERT_NE(relay.Port(), 0);
        WriteKnownHosts(relay.Port());
        CRegisteredFtpServer record = testsupport::SshdRecord(Server());
        record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay.Port()));
        record.Timeout = 120;  // the held bytes wait for the relay, not for the time-out
        relay.HoldAfter(2 << 20);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, remote.string(), local.string(), move, window, size);
        job->Start();
        auto held = [&] {
            return jobtest::WaitUntil([&] { return relay.IsHolding() || !job->IsRunning(); }, 60s) && relay.IsHolding();
        };
        ASSERT_TRUE(held()) << "the relay never held the first fetch: " << jobtest::DescribeStatus(job->GetStatus());
        changeTo(remote, first);
        // The rest of the first fetch (3 MiB and the session's own bytes, well below 1 MiB), then 2 MiB
        // of the second.
        relay.HoldAfter((3 << 20) + (2 << 20));
        const bool heldAgain = held();
        const std::uint64_t arrivedThen = job->GetBytesTransferred();
        if (heldAgain) changeTo(remote, second);
        relay.Release();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 120s));
        ASSERT_TRUE(heldAgain) << "the relay never held the second fetch: " << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_LT(arrivedThen, std::uint64_t(regrown)) << "the second hold was not in the second fetch";

        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
        const std::string text = status.result.text.ToUtf8();
        EXPECT_EQ(text.rfind("The server sent ", 0), 0u) << text;
        EXPECT_NE(text.find(" of the " + std::to_string(grown) + " bytes of the file"), std::string::npos) << text;
        EXPECT_FALSE(job->IsComplete());
        EXPECT_FALSE(testsupport::ReadWholeFile(local) == second) << "the copy holds bytes the server never held as one file";
        ASSERT_TRUE(fs::exists(remote)) << "the source was deleted";
        EXPECT_TRUE(testsupport::ReadWholeFile(remote) == second);
    }
}

TEST_F(ChangedSourceAgainstSshd, AMoveKeepsASourceThatChangedWhileItWasCopied)
{
    SServerSide side;
    side.record = testsupport::SshdRecord(Server());
    side.sshPort = Server().Port();
    side.atRelay = [&](int port) { WriteKnownHosts(port); };
    side.folder = Server().HomeDir();
    side.remoteFolder = Server().HomeDir().string() + "/";
    side.put = [&](const fs::path& path, const std::string& bytes) { Server().PutFile(fs::relative(path, Server().HomeDir()), bytes); };
    WriteKnownHosts(Server().Port());
    ExpectMovesKeepChangedSources(side, dir, "changed-", EveryChange(true));
}

class ChangedSourceAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    SServerSide Side(bool sftp)
    {
        SServerSide side;
        side.record = testsupport::ProftpdRecord(Server());
        if (sftp) {
            side.record.Type = Ftp::SecureFtpText();
            side.record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(Server().SftpPort()));
            side.sshPort = Server().SftpPort();
            side.atRelay = [this](int port) { testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, port, true); };
            side.atRelay(Server().SftpPort());
        }
        side.folder = Server().RootDir();
        side.remoteFolder = "/";
        side.put = [this](const fs::path& path, const std::string& bytes) {
            Server().PutFile(fs::relative(path, Server().RootDir()), bytes);
        };
        return side;
    }

    testsupport::CTempDir dir{"corvane-changed"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

TEST_F(ChangedSourceAgainstProftpd, AnSftpMoveKeepsASourceThatChangedWhileItWasCopied)
{
    ExpectMovesKeepChangedSources(Side(true), dir, "sftp-changed-", EveryChange(true));
}

// Over FTP the server's file is looked at with SIZE and MDTM (whose seconds tell a replacement of
// the same size within the minute that a listing shows).
TEST_F(ChangedSourceAgainstProftpd, AnFtpMoveKeepsASourceThatChangedWhileItWasCopied)
{
    ExpectMovesKeepChangedSources(Side(false), dir, "ftp-changed-", EveryChange(false));
}

// A text whose file is cut short (below what has arrived) while it is fetched under the speed limit:
// ProFTPD ends the transfer at the file's new end, and what arrived is a part of the old file that the
// server no longer holds, longer than the file it holds now. The job never ends "Complete" with such
// bytes: it fetches the file again (and then holds what the server holds) or fails, and a move keeps
// the file.
TEST_F(ChangedSourceAgainstProftpd, ATextCutWhileItIsFetchedNeverEndsCompleteWithBytesTheServerNeverHeld)
{
    std::string content;
    for (std::size_t n = 0; content.size() < (2u << 20); ++n)
        content += "2026-12-16 12:00:" + std::to_string(n % 60) + " line " + std::to_string(n) + " of the service log\n";
    const std::uint64_t size = content.size();
    int index = 0;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string name = "cut-text-" + std::to_string(index++) + ".txt";
        const fs::path remote = Server().PutFile(name, content);
        const fs::path local = dir.Path() / name;
        const CTransferOptionsScope slow(16, 16, 1 << 20);  // a MiB a second
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(testsupport::ProftpdRecord(Server()), false, "/" + name, local.string(), move,
                                        window, size);
        job->Start();
        const bool underWay = jobtest::WaitUntil(
            [&] { return job->GetBytesTransferred() >= size / 4 || !job->IsRunning(); }, 60s);
        ASSERT_TRUE(underWay && job->IsRunning()) << "the download was not under way: " << jobtest::DescribeStatus(job->GetStatus());
        fs::resize_file(remote, size / 8);
        ASSERT_TRUE(jobtest::WaitForEnd(job, 120s));
        const auto status = job->GetStatus();
        const std::string held = ftptest::LocalForm(testsupport::ReadWholeFile(remote));
        if (IsDone(status)) {
            EXPECT_TRUE(testsupport::ReadWholeFile(local) == held)
                << "complete with " << fs::file_size(local) << " bytes, the server holds " << held.size();
        } else {
            EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
        }
        EXPECT_TRUE(fs::exists(remote)) << "the source was deleted";
        EXPECT_EQ(fs::file_size(remote), size / 8);
    }
}

// What a move compares: ProFTPD's SIZE (asked in TYPE I also while the transfers are in TYPE A, in
// which it refuses SIZE) and MDTM to the second, and a file that is not there.
TEST_F(ChangedSourceAgainstProftpd, AnFtpServersFileIsLookedAtBySizeAndTimeInEitherType)
{
    const std::string content = testsupport::PatternBytes(300000, 64);
    const fs::path path = Server().PutFile("looked-at.txt", content);
    const timespec when{1700000000, 0};
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(when.tv_sec)));
    Ftp::CFtpClient client;
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), L"alice", L"secret1").code, 0);
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "TYPE A" : "TYPE I");
        ASSERT_EQ(client.SetTransferType(text).code, 0);
        WIN32_FIND_DATAW entry;
        const Ftp::ErrorCode looked = client.GetFileState(L"/looked-at.txt", entry);
        EXPECT_EQ(looked.code, 0) << looked.GetText(true).ToUtf8();
        EXPECT_EQ(GetFindDataSize(entry), content.size());
        EXPECT_TRUE(entry.ftLastWriteTime == TimespecToFileTime(when));
        EXPECT_EQ(client.GetFileState(L"/not-there.txt", entry).code, Ftp::kFileNotFound);
        // The transfers go on in the type they were in.
        EXPECT_EQ(client.ExecuteCommand(L"SIZE /looked-at.txt").code == 0, !text);
    }
}

// A move's looks on a scripted server: one that gives SIZE but no MDTM (the listing's time counts
// then, to its minute), and one that answers SIZE in TYPE A too, with its own count of CR LF line ends
// (the looks ask it in TYPE I, where it is the file's length). A source replaced after its copy stays
// with the reason in the status history; an unchanged one goes.
TEST(ChangedSourceAgainstScriptedPeer, AMovesLooksTellAReplacedSourceByItsListedTimeAndItsSizeInBinaryType)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string binary = testsupport::PatternBytes(100000, 71), otherBinary = testsupport::PatternBytes(100000, 72);
    std::string text;
    for (int n = 0; n < 100; ++n) text += "abcdefghi\n";
    // One byte longer and one line end fewer: as long with CR LF line ends.
    const std::string otherText = text.substr(0, 980) + "abcdefghijklmnopqrst\n";
    ASSERT_EQ(ftptest::WireForm(otherText).size(), ftptest::WireForm(text).size());
    ASSERT_NE(otherText.size(), text.size());
    struct Case {
        const char* what;
        const char* features;
        const char* name;
        const std::string* before;
        const std::string* after;  // what replaces it once it was copied; nullptr: unchanged
        int laterBy;               // seconds later than the source's time
    } const cases[] = {
        {"SIZE without MDTM, unchanged: the source goes", "SIZE", "same.zip", &binary, nullptr, 0},
        {"SIZE without MDTM, replaced by one of the same size three minutes later: kept", "SIZE", "replaced.zip", &binary,
         &otherBinary, 180},
        {"SIZE in TYPE A too, a text unchanged: the source goes", "SIZEINA MDTM", "same.txt", &text, nullptr, 0},
        {"SIZE in TYPE A too, a text replaced by one as long with CR LF, at the same time: kept", "SIZEINA MDTM",
         "replaced.txt", &text, &otherText, 0},
    };
    const auto then = fs::file_time_type::clock::now() - 3600s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::CTempDir store{"corvane-looks-store"};
        testsupport::CTempDir local{"corvane-looks-local"};
        const fs::path onServer = store.WriteFile(c.name, *c.before);
        fs::last_write_time(onServer, then);
        ftptest::CScriptedPeer peer(downloadchecktest::DownloadCheckPeerScript(store.Path().string(), c.features), true);
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = L"Passive";
        auto window = std::make_shared<CWindowRecorder>();
        bool replaced = false;
        if (c.after) {
            // The line of the transfer's end comes from the job's worker before the move's last look.
            window->onMessage = [&](const std::string& line) {
                if (replaced || line.rfind("Transfer of ", 0) != 0) return;
                const fs::path next = store.WriteFile(std::string(c.name) + ".next", *c.after);
                fs::last_write_time(next, then + std::chrono::seconds(c.laterBy));
                fs::rename(next, onServer);
                replaced = true;
            };
        }
        const fs::path target = local.Path() / c.name;
        auto job = jobtest::MakeFileJob(record, false, std::string("/") + c.name, target.string(), true, window,
                                        c.before->size());
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        window->onMessage = nullptr;
        const auto status = job->GetStatus();
        EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(job->IsComplete());
        const bool text = fs::path(c.name).extension() == ".txt";
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == (text ? ftptest::LocalForm(*c.before) : *c.before));
        EXPECT_EQ(replaced, c.after != nullptr);
        EXPECT_EQ(fs::exists(onServer), c.after != nullptr);
        const std::vector<std::string> commands = ftptest::LoggedCommands((store.Path() / "commands").string());
        EXPECT_EQ(ftptest::CountStarting(commands, "DELE"), c.after ? 0u : 1u);
        if (c.after) {
            EXPECT_TRUE(testsupport::ReadWholeFile(onServer) == *c.after);
            EXPECT_TRUE(window->HasMessage("the source is kept, it changed while it was copied"));
        }
    }
}

}  // namespace
