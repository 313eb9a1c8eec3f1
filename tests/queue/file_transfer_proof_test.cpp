// Transfer jobs touch the user's files only on proof, against real servers: a move deletes its source
// only after a copy proven in the same run (ProFTPD with and without XCRC, sshd), and a download the
// server refuses leaves the local folder as it was (ProFTPD, sshd).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/ftp_client.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

TransferClientFactory ClientsWithKnownHosts(const std::string& knownHosts = {})
{
    return [knownHosts](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        return client;
    };
}

bool IsDone(const CFileTransfer::CTransferStatus& status) { return status.result.code == 0 || status.result.code == 4; }

// What the target holds before a move that the user answered "Resume transfer".
enum class ETarget { kSameBytes, kOtherBytes, kShorterPart };

std::string TargetBefore(ETarget target, const std::string& content)
{
    switch (target) {
    case ETarget::kSameBytes: return content;
    case ETarget::kOtherBytes: return testsupport::PatternBytes(content.size(), 99);
    case ETarget::kShorterPart: return content.substr(0, content.size() / 2);
    }
    return {};
}

const char* Describe(ETarget target)
{
    switch (target) {
    case ETarget::kSameBytes: return "same size, same bytes";
    case ETarget::kOtherBytes: return "same size, other bytes";
    case ETarget::kShorterPart: return "shorter part of the source";
    }
    return "";
}

// One move of `content` onto a target that already holds `before`, as the user's "Resume transfer"
// leaves it; the job's outcome and what is left on both sides.
struct SMoveOutcome {
    CFileTransfer::CTransferStatus status;
    bool sourceKept = false;
    std::string target;
    bool saidKept = false;  // the status history says why the source stayed
};

// ---- ProFTPD: moves with and without the server's checksums ----

class MovesAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    CRegisteredFtpServer Record() const { return testsupport::ProftpdRecord(Server()); }

    SMoveOutcome Move(bool upload, const std::string& name, const std::string& content, const std::string& before)
    {
        auto window = std::make_shared<CWindowRecorder>();
        const std::filesystem::path local = dir.Path() / name;
        const std::filesystem::path remote = Server().RootDir() / name;
        std::shared_ptr<CFileTransfer> job;
        if (upload) {
            dir.WriteFile(name, content);
            Server().PutFile(name, before);
            job = jobtest::MakeFileJob(Record(), true, local.string(), "/" + name, true, window, content.size());
        } else {
            Server().PutFile(name, content);
            dir.WriteFile(name, before);
            job = jobtest::MakeFileJob(Record(), false, "/" + name, local.string(), true, window, content.size());
        }
        job->Start();
        EXPECT_TRUE(jobtest::WaitForEnd(job, 60s));
        SMoveOutcome outcome;
        outcome.status = job->GetStatus();
        outcome.sourceKept = std::filesystem::exists(upload ? local : remote);
        outcome.target = testsupport::ReadWholeFile(upload ? remote : local);
        outcome.saidKept = window->HasMessage("the source is kept");
        return outcome;
    }

    // Every case in both directions: with checksums every target becomes the source and the source
    // goes, but for an upload's target that the checksum shows to hold other bytes: the server's file
    // is kept as it is, the job fails saying so and the source stays. Without checksums nothing
    // proves the copy, so every job completes as a copy and keeps its source, and a target of the
    // same size stays as it was.
    void ExpectMovesDeleteOnlyProvenSources(bool serverChecksums)
    {
        const std::string content = testsupport::PatternBytes(4 * 1024 * 1024, 21);
        int index = 0;
        for (bool upload : {false, true}) {
            for (ETarget target : {ETarget::kSameBytes, ETarget::kOtherBytes, ETarget::kShorterPart}) {
                SCOPED_TRACE(std::string(upload ? "upload, " : "download, ") + Describe(target));
                const std::string before = TargetBefore(target, content);
                // A name the client does not compress: the server inflates MODE Z uploads slowly.
                const SMoveOutcome outcome = Move(upload, "move-" + std::to_string(index++) + ".zip", content, before);
                if (upload && serverChecksums && target == ETarget::kOtherBytes) {
                    EXPECT_FALSE(outcome.status.IsNotFailed()) << jobtest::DescribeStatus(outcome.status);
                    EXPECT_NE(outcome.status.result.text.Find(L"does not begin with this file's bytes, and it is kept"), -1)
                        << jobtest::DescribeStatus(outcome.status);
                    EXPECT_TRUE(outcome.sourceKept);
                    EXPECT_TRUE(outcome.target == before) << "the server's file lost its bytes";
                    continue;
                }
                EXPECT_TRUE(IsDone(outcome.status)) << jobtest::DescribeStatus(outcome.status);
                EXPECT_EQ(outcome.sourceKept, !serverChecksums);
                EXPECT_EQ(outcome.saidKept, !serverChecksums);
                // Without checksums a target of the source's size is taken as it is; a shorter one is
                // continued, unchecked.
                const std::string expected = !serverChecksums && target == ETarget::kOtherBytes ? before : content;
                EXPECT_TRUE(outcome.target == expected) << "the target holds " << outcome.target.size() << " bytes";
            }
        }
    }

    // Whether the server answers "XCRC" with a checksum (the premise of a suite).
    bool ServerComputesChecksums()
    {
        Server().PutFile("probe.bin", "probe");
        Ftp::CFtpClient client;
        const Ftp::ErrorCode login = client.Connect(plib::CInetAddress(L"127.0.0.1", Server().FtpPort()), L"alice", L"secret1");
        EXPECT_EQ(login.code, 0) << login.GetText(true).ToUtf8();
        return client.ExecuteCommand(L"XCRC /probe.bin").code == 0;
    }

    testsupport::CTempDir dir{"corvane-proof"};
    CFactoryScope factory{ClientsWithKnownHosts()};
};

class MovesWithChecksums : public MovesAgainstProftpd
{
};

class MovesWithoutChecksums : public MovesAgainstProftpd
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"DigestEngine off"};
        StartServer(options);
    }
};

TEST_F(MovesWithChecksums, AMoveDeletesItsSourceOnceTheChecksumOrTheTransferProvesTheCopy)
{
    ASSERT_TRUE(ServerComputesChecksums());
    ExpectMovesDeleteOnlyProvenSources(true);
}

TEST_F(MovesWithoutChecksums, AMoveThatNothingProvesCompletesAsACopyAndKeepsItsSource)
{
    ASSERT_FALSE(ServerComputesChecksums());
    ExpectMovesDeleteOnlyProvenSources(false);
}

TEST_F(MovesWithoutChecksums, AMoveWithoutATargetTransfersEveryByteAndDeletesItsSource)
{
    // The same server proves a copy by the transfer itself.
    const std::string content = testsupport::PatternBytes(1024 * 1024, 22);
    auto window = std::make_shared<CWindowRecorder>();
    const auto remote = Server().PutFile("fresh.bin", content);
    auto job = jobtest::MakeFileJob(Record(), false, "/fresh.bin", (dir.Path() / "fresh.bin").string(), true, window,
                                    content.size());
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    EXPECT_TRUE(IsDone(job->GetStatus())) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "fresh.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(remote));
}

// A local file as long as the server's, answered "Resume transfer", on a server without checksums:
// the server is asked for the rest, so that a file it refuses to send is the job's failure with the
// server's reason, never complete. A file it sends (nothing is left) completes as it was, and a move
// keeps its source: nothing proved the copy.
TEST_F(MovesWithoutChecksums, AResumeOverAFileAsLongAsTheServersAsksTheServerForTheRest)
{
    ASSERT_FALSE(ServerComputesChecksums());
    const std::string content = testsupport::PatternBytes(64 * 1024, 23);
    const std::string other = testsupport::PatternBytes(content.size(), 24);
    struct Case {
        const char* what;
        std::string before;  // the local file's bytes, as long as the server's file
        bool readable;       // else the server refuses the file (mode 000)
    };
    const Case cases[] = {
        {"same bytes, refused", content, false},
        {"other bytes, refused", other, false},
        {"same bytes, sent", content, true},
        {"other bytes, sent", other, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "same-size-" + std::to_string(index++) + ".zip";
        const auto remote = Server().PutFile(name, content);
        if (!c.readable) std::filesystem::permissions(remote, std::filesystem::perms::none);
        dir.WriteFile(name, c.before);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(Record(), false, "/" + name, (dir.Path() / name).string(), true, window,
                                        content.size());
        job->SetReplaceTarget(false);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        if (c.readable) {
            EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
            // The move's last step says why the source stays.
            EXPECT_TRUE(window->HasMessage("the source is kept"));
        } else {
            EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
            EXPECT_NE(status.result.text.ToUtf8().find("Permission denied"), std::string::npos)
                << jobtest::DescribeStatus(status);
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / name) == c.before) << "the local file changed";
        EXPECT_TRUE(std::filesystem::exists(remote)) << "a move without a proven copy deleted its source";
    }
}

// ---- Downloads the server refuses, or starts ----

// The local file before a download, and whether the server lets the file be read.
struct SDownloadCase {
    const char* what;
    bool existing;   // a 1000-byte local file of that name is there
    bool replace;    // the user answered "Yes" (overwrite) to it, else "Resume transfer"
    bool readable;   // else the server refuses it (a file of mode 000)
};

const SDownloadCase kDownloadCases[] = {
    {"new name, refused", false, false, false},
    {"existing file answered Overwrite, refused", true, true, false},
    {"existing file answered Resume transfer, refused", true, false, false},
    {"new name, sent", false, false, true},
    {"existing file answered Overwrite, sent", true, true, true},
};

// Runs every case: `put` places the remote file (and makes it unreadable when asked) and returns the
// job's source path; `record` and the factory in force reach the server.
template <class PutRemote>
void ExpectDownloadsTouchTheLocalFileOnlyOnceSent(const CRegisteredFtpServer& record, const testsupport::CTempDir& dir,
                                                  PutRemote&& put)
{
    const std::string content = testsupport::PatternBytes(256 * 1024, 31);
    const std::string old = testsupport::PatternBytes(1000, 32);
    int index = 0;
    for (const SDownloadCase& c : kDownloadCases) {
        SCOPED_TRACE(c.what);
        const std::string name = "down-" + std::to_string(index++) + ".bin";
        const std::string source = put(name, content, c.readable);
        const std::filesystem::path local = dir.Path() / name;
        if (c.existing) dir.WriteFile(name, old);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, source, local.string(), false, window, content.size());
        job->SetReplaceTarget(c.replace);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        if (!c.readable) {
            EXPECT_FALSE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
            if (c.existing) {
                EXPECT_TRUE(testsupport::ReadWholeFile(local) == old) << "the local file lost its bytes";
                EXPECT_EQ(job->GetReplaceTarget(), c.replace) << "a later run must still replace the file";
            } else {
                EXPECT_FALSE(std::filesystem::exists(local)) << "a refused download left a file";
            }
        } else {
            EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
            EXPECT_TRUE(testsupport::ReadWholeFile(local) == content);
            EXPECT_FALSE(job->GetReplaceTarget());
        }
    }
}

class DownloadsAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    testsupport::CTempDir dir{"corvane-proof"};
    CFactoryScope factory{ClientsWithKnownHosts()};
};

TEST_F(DownloadsAgainstProftpd, ARefusedDownloadLeavesTheLocalFolderAsItWas)
{
    ExpectDownloadsTouchTheLocalFileOnlyOnceSent(testsupport::ProftpdRecord(Server()), dir,
                                                 [&](const std::string& name, const std::string& content, bool readable) {
                                                     const auto path = Server().PutFile(name, content);
                                                     if (!readable) std::filesystem::permissions(path, std::filesystem::perms::none);
                                                     return "/" + name;
                                                 });
}

// ---- sshd: the same rules over SFTP ----

class ProofAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }

    testsupport::CTempDir dir{"corvane-proof"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

TEST_F(ProofAgainstSshd, ARefusedDownloadLeavesTheLocalFolderAsItWas)
{
    ExpectDownloadsTouchTheLocalFileOnlyOnceSent(testsupport::SshdRecord(Server()), dir,
                                                 [&](const std::string& name, const std::string& content, bool readable) {
                                                     const auto path = Server().PutFile(name, content);
                                                     if (!readable) std::filesystem::permissions(path, std::filesystem::perms::none);
                                                     return path.string();
                                                 });
}

// The server opens the source and then fails its first read (sshd opens a folder as a file and fails
// the read): the local file is as it was. A source the server sends empty creates or empties the
// local file once it is whole.
TEST_F(ProofAgainstSshd, ADownloadThatFailsBeforeItsFirstByteLeavesTheLocalFileAsItWas)
{
    const std::filesystem::path folder = Server().PutFile("unreadable-as-file/inside.bin", "x").parent_path();
    const std::filesystem::path empty = Server().PutFile("empty.bin", "");
    struct Case {
        const char* what;
        std::filesystem::path source;
        bool existing;       // a local file of that name is there before
        std::string before;  // its bytes (longer than the folder's size, 4096 or less)
        bool replace;        // the user answered "Yes" (overwrite), else "Resume transfer"
        bool fails;
    };
    const Case cases[] = {
        {"a new name, the first read fails", folder, false, "", false, true},
        {"an existing longer file, the first read fails", folder, true, std::string(10000, 'L'), false, true},
        {"an existing file answered Yes, the first read fails", folder, true, std::string(500, 'Y'), true, true},
        {"a new name of an empty file", empty, false, "", false, false},
        {"an existing file answered Yes, replaced by an empty file", empty, true, std::string(500, 'Y'), true, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "first-byte-" + std::to_string(index++) + ".bin";
        const std::filesystem::path local = dir.Path() / name;
        if (c.existing) dir.WriteFile(name, c.before);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), false, c.source.string(), local.string(), false,
                                        window, 0);
        job->SetReplaceTarget(c.replace);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        EXPECT_EQ(status.IsNotFailed(), !c.fails) << jobtest::DescribeStatus(status);
        if (c.fails) {
            EXPECT_EQ(std::filesystem::exists(local), c.existing) << "a failed download left a file";
            if (c.existing) {
                EXPECT_TRUE(testsupport::ReadWholeFile(local) == c.before) << "the local file lost its bytes";
                EXPECT_EQ(job->GetReplaceTarget(), c.replace) << "a later run must still replace the file";
            }
        } else {
            EXPECT_TRUE(std::filesystem::exists(local));
            EXPECT_TRUE(testsupport::ReadWholeFile(local).empty()) << "the local file was not emptied";
        }
    }
}

// SFTP has no checksum: a target the engine continues after comparing its first and last bytes
// proves nothing, and only a transfer of every byte lets a move delete its source. An upload's target
// whose compared bytes differ is another file: it is kept, the job fails saying so, and the source
// stays.
TEST_F(ProofAgainstSshd, AMoveDeletesItsSourceOnlyAfterEveryByteWasTransferred)
{
    const std::string content = testsupport::PatternBytes(1024 * 1024, 41);
    // Same size, same first and last 1000 bytes, another middle: what the engine's comparison misses.
    std::string endsMatch = content;
    for (std::size_t i = 1000; i + 1000 < endsMatch.size(); ++i) endsMatch[i] = static_cast<char>(~endsMatch[i]);
    struct Case {
        const char* what;
        std::string before;  // the target's bytes; empty: no target
        bool sourceGone;     // for an upload, unless its target is kept
        bool uploadKeepsTarget = false;
    };
    const Case cases[] = {
        {"no target", "", true},
        {"same size, other first bytes", testsupport::PatternBytes(content.size(), 42), true, true},
        {"same size, same bytes", content, false},
        {"same size, only the ends match", endsMatch, false},
        {"shorter part of the source", content.substr(0, content.size() / 2), false},
    };
    int index = 0;
    for (bool upload : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(upload ? "upload, " : "download, ") + c.what);
            const std::string name = "sftp-move-" + std::to_string(index++) + ".bin";
            const std::filesystem::path local = dir.Path() / name;
            std::filesystem::path remote;
            auto window = std::make_shared<CWindowRecorder>();
            std::shared_ptr<CFileTransfer> job;
            if (upload) {
                dir.WriteFile(name, content);
                remote = Server().HomeDir() / name;
                if (!c.before.empty()) Server().PutFile(name, c.before);
                job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), true, local.string(), remote.string(), true, window,
                                           content.size());
            } else {
                remote = Server().PutFile(name, content);
                if (!c.before.empty()) dir.WriteFile(name, c.before);
                job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), false, remote.string(), local.string(), true,
                                           window, content.size());
            }
            job->Start();
            ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
            if (upload && c.uploadKeepsTarget) {
                EXPECT_FALSE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_NE(job->GetStatus().result.text.Find(L"does not begin with this file's bytes, and it is kept"), -1)
                    << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_TRUE(std::filesystem::exists(local)) << "the source went";
                EXPECT_TRUE(testsupport::ReadWholeFile(remote) == c.before) << "the server's file lost its bytes";
                continue;
            }
            EXPECT_TRUE(IsDone(job->GetStatus())) << jobtest::DescribeStatus(job->GetStatus());
            EXPECT_EQ(!std::filesystem::exists(upload ? local : remote), c.sourceGone);
            EXPECT_EQ(window->HasMessage("the source is kept"), !c.sourceGone);
            if (c.sourceGone) {
                EXPECT_TRUE(testsupport::ReadWholeFile(upload ? remote : local) == content);
            }
        }
    }
}

// A file the account may write but not read (a drop box, mode 0200): a resumed upload cannot compare
// the server's part, so it continues the file after its length unchecked, as an FTP upload does where
// no checksum can check it; it never writes the file again from its first byte. The copy is not
// proven: a move keeps its source.
TEST_F(ProofAgainstSshd, AnUploadResumedOntoAServerFileItCannotReadContinuesItAfterItsLength)
{
    const std::string content = testsupport::PatternBytes(100000, 51);
    struct Case {
        const char* what;
        std::string before;  // the server's file, of other bytes than the local file's
        bool move;
    };
    const Case cases[] = {
        {"a shorter file", testsupport::PatternBytes(40000, 52), false},
        {"a file as long as the local one", testsupport::PatternBytes(content.size(), 53), false},
        {"a shorter file, moved", testsupport::PatternBytes(40000, 54), true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "drop-box-" + std::to_string(index++) + ".bin";
        const std::filesystem::path local = dir.Path() / name;
        dir.WriteFile(name, content);
        const std::filesystem::path remote = Server().PutFile(name, c.before);
        ASSERT_EQ(::chmod(remote.c_str(), 0200), 0);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), true, local.string(), remote.string(), c.move,
                                        window, content.size());
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        EXPECT_TRUE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(status.IsNotProven()) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.GetText(false).ToUtf8(), "Sent, not proven");
        const std::string after = testsupport::ReadWholeFile(remote);
        EXPECT_TRUE(after == c.before + content.substr(c.before.size()))
            << "the server's file holds " << after.size() << " bytes"
            << (after.compare(0, c.before.size(), c.before) != 0 ? ", its first bytes written again" : "");
        EXPECT_TRUE(std::filesystem::exists(local)) << "the source went";
        if (c.move) {
            EXPECT_TRUE(window->HasMessage("the source is kept"));
        }
    }
}

// sshd's SFTP is version 3, whose times are 32 bits without a sign: a time before 1970 is neither sent
// (it would land as 1970-01-01) nor read from what the server sends for one (its low 32 bits, which
// read as 2101). The target keeps the time it was written at, and the row says that the time was not
// carried over; the copy is proven all the same, so a move deletes its source.
TEST_F(ProofAgainstSshd, ATimeBefore1970IsNeitherSentNorTakenOverVersionThree)
{
    constexpr std::int64_t k1965 = -144676800;  // 1965-06-01 12:00:00 UTC
    constexpr std::int64_t kWrapped = k1965 + (std::int64_t(1) << 32);  // as sshd sends it: in 2101
    const auto setTime = [](const std::filesystem::path& path) {
        const timespec times[2] = {{k1965, 0}, {k1965, 0}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const auto timeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? std::int64_t(info.st_mtime) : std::int64_t(-1);
    };
    const std::string content = testsupport::PatternBytes(50000, 61);
    int index = 0;
    for (bool upload : {false, true}) {
        for (bool move : {false, true}) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + (move ? ", moved" : ""));
            const std::string name = "in-1965-" + std::to_string(index++) + ".bin";
            const std::filesystem::path local = dir.Path() / name;
            std::filesystem::path remote = Server().HomeDir() / name;
            if (upload) {
                dir.WriteFile(name, content);
                ASSERT_TRUE(setTime(local));
            } else {
                remote = Server().PutFile(name, content);
                ASSERT_TRUE(setTime(remote));
            }
            auto window = std::make_shared<CWindowRecorder>();
            auto job = upload ? jobtest::MakeFileJob(testsupport::SshdRecord(Server()), true, local.string(), remote.string(),
                                                     move, window, content.size())
                              : jobtest::MakeFileJob(testsupport::SshdRecord(Server()), false, remote.string(),
                                                     local.string(), move, window, content.size());
            job->Start();
            ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
            const auto status = job->GetStatus();
            EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
            EXPECT_TRUE(window->HasMessage("the modification time was not carried over"));
            const std::filesystem::path target = upload ? remote : local;
            ASSERT_TRUE(testsupport::ReadWholeFile(target) == content);
            const std::int64_t time = timeOf(target);
            EXPECT_NE(time, kWrapped) << "read as 2101";
            EXPECT_NE(time, 0) << "sent as 1970-01-01";
            EXPECT_GT(time, 0);
            EXPECT_LT(time, std::int64_t(0x80000000)) << "the target's time is " << time;
            EXPECT_EQ(std::filesystem::exists(upload ? local : remote), !move);
        }
    }
}

// ---- a scripted SFTP server behind sshd: replies that sftp-server never sends ----

// sshd runs the scripted server as its "sftp" subsystem; the file a job asks for names what it does
// (tests/sftp/scripted_sftp_peer.py, "named"): /overlong-N answers every READ with 4096 bytes more
// than it asked, /grown-N-M gives N bytes at OPEN and sends M, /unreadable-N fails every READ. It
// writes each request it gets to requests.log.
class ProofAgainstScriptedSftp : public testsupport::CSshdFixture
{
public:
    static void SetUpTestSuite()
    {
        // A copy the test account can read, wherever the tree lies.
        s_script = std::make_unique<testsupport::CTempDir>("corvane-sftp-script");
        // The test account writes the log here.
        ::chmod(s_script->Path().c_str(), 0777);
        const std::filesystem::path script = s_script->Path() / "scripted_sftp_peer.py";
        std::filesystem::copy_file(CORVANE_SFTP_PEER_SCRIPT, script);
        ::chmod(script.c_str(), 0644);
        testsupport::SSshdOptions options;
        options.sftpSubsystem = false;
        // sshd runs a subsystem's command through the account's shell.
        options.runsCommands = true;
        options.extraLines = {"Subsystem sftp /usr/bin/python3 " + script.string() + " named " +
                              (s_script->Path() / "requests.log").string()};
        StartServer(options);
    }
    static void TearDownTestSuite()
    {
        testsupport::CSshdFixture::TearDownTestSuite();
        s_script.reset();
    }

protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }

    // The open flags of every OPEN the server got for `path`.
    static std::vector<std::uint32_t> OpenFlags(const std::string& path)
    {
        std::vector<std::uint32_t> flags;
        std::istringstream log(testsupport::ReadWholeFile(s_script->Path() / "requests.log"));
        for (std::string line; std::getline(log, line);) {
            // "3 <hex>": request id, string path, uint32 flags.
            if (line.rfind("3 ", 0) != 0) continue;
            std::string bytes;
            for (std::size_t i = 2; i + 1 < line.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
            const auto u32 = [&](std::size_t at) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
                return v;
            };
            const std::uint32_t length = u32(4);
            if (bytes.substr(8, length) == path) flags.push_back(u32(8 + length));
        }
        return flags;
    }

    // The file's bytes as the script makes them.
    static std::string ScriptBytes(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
        return bytes;
    }

    static inline std::unique_ptr<testsupport::CTempDir> s_script;
    testsupport::CTempDir dir{"corvane-proof"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

// A DATA reply longer than its READ is a protocol error: the download fails and, as it failed before
// its first byte was taken, the local folder is as it was. A file that went on past the size the
// server gave at OPEN (it grew while it was sent) arrives whole but is not proven.
TEST_F(ProofAgainstScriptedSftp, BytesNeverAskedForFailTheDownloadAndBytesPastTheOpenSizeAreNotProven)
{
    struct Case {
        const char* source;
        bool fails;
        std::size_t received;  // the local file's bytes where it did not fail
    };
    const Case cases[] = {
        {"/overlong-70000", true, 0},
        {"/overlong-3000000", true, 0},
        {"/grown-70000-80000", false, 80000},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::filesystem::path local = dir.Path() / ("lied-" + std::to_string(index++) + ".bin");
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), false, c.source, local.string(), false, window,
                                        70000);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        if (c.fails) {
            EXPECT_FALSE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
            EXPECT_NE(status.result.text.Find(L"protocol error"), -1) << jobtest::DescribeStatus(status);
            EXPECT_FALSE(std::filesystem::exists(local)) << "a failed download left "
                                                         << testsupport::ReadWholeFile(local).size() << " bytes";
            continue;
        }
        EXPECT_TRUE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(status.IsNotProven()) << jobtest::DescribeStatus(status);
        EXPECT_EQ(status.GetText(false).ToUtf8(), "Received, not proven");
        EXPECT_NE(status.GetText(true).Find(L"changed while it was sent"), -1) << status.GetText(true).ToUtf8();
        EXPECT_TRUE(testsupport::ReadWholeFile(local) == ScriptBytes(c.received));
    }
}

// A row's upload keeps a server file it cannot continue: where the resume's comparison fails (the
// server cannot read its file), the upload fails saying why and never opens the file to empty it.
TEST_F(ProofAgainstScriptedSftp, AnUploadWhoseResumeCannotCompareTheServersFileNeverEmptiesIt)
{
    const std::string name = "unreadable-1000";
    dir.WriteFile(name, testsupport::PatternBytes(5000, 71));
    auto window = std::make_shared<CWindowRecorder>();
    auto job = jobtest::MakeFileJob(testsupport::SshdRecord(Server()), true, (dir.Path() / name).string(), "/" + name, false,
                                    window, 5000);
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_FALSE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
    EXPECT_NE(status.result.GetText(true).Find(L"cannot read"), -1) << jobtest::DescribeStatus(status);
    const std::vector<std::uint32_t> opens = OpenFlags("/" + name);
    EXPECT_FALSE(opens.empty()) << testsupport::ReadWholeFile(s_script->Path() / "requests.log");
    for (const std::uint32_t flags : opens) EXPECT_EQ(flags & 0x10u, 0u) << "an OPEN with TRUNC, flags 0x" << std::hex << flags;
}

}  // namespace
