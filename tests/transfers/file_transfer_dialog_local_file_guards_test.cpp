// The checks by which a download tells its own local files from the user's, each where the user
// meets it: a row paused and then resumed or cancelled, and a row whose client was closed (the list
// saved) and started again (the list read back) while the user put a file at one of its names. Over
// FTP (ProFTPD) and SFTP (OpenSSH), on the test world's file system, which keeps extended attributes
// (each run's mark on the files it makes) and gives a freed inode number to the next new file (a new
// file of the user's with the part's number is told apart by the mark alone), and on a ramfs mounted
// in a mount namespace of the test's own, which keeps no attributes: there the device and inode alone
// tell the download's file from the user's. Whatever the route, the user's file stays byte for byte
// as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../queue/job_test_support.h"
#include "local_files_test_support.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/under_ci.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"

namespace {

using localfilestest::Command;
using localfilestest::Job;
using localfilestest::MoveOver;
using localfilestest::NewWindow;
using localfilestest::WaitForPart;
using transferstest::Entry;
using kittest::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// What the user does to the row once its download has made its part.
enum class ERoute {
    kPausedResumed,    // paused; the user acts; resumed
    kPausedCancelled,  // paused; the user acts; cancelled
    kClosedResumed,    // paused; the client closed; the user acts; the next start reads the list back; resumed
    kClosedCancelled,  // as kClosedResumed, then cancelled
};

// What the user does at the download's names meanwhile.
enum class EAct {
    kFileOverPart,         // the user's own file moved over the part
    kNewFileInPartsInode,  // the part deleted, and a new file of the user's made at its name, which got the part's inode number
    kFileOverWorking,      // the user's own file moved over the working file of a download that replaces a file
    kFileOverReplaced,     // the user's newer file moved over the file that the download replaces
    kNewFileInReplacedInode,  // that file deleted, and a new file of the user's made at its name with its inode number
};

struct SGuardCase {
    const char* name;
    ERoute route;
    EAct act;
    // The row needs a new file that got the part's inode number: a file system that gives a freed
    // number again, and that keeps the run's mark on the files it makes (without the mark such a file
    // is the part, as far as anything can tell).
    bool freedInode;
};

// A resumed row whose part is not at its name fails saying so; one that replaces a file makes a new
// working file beside the user's and ends complete; a cancelled row goes. The user's file stays.
const SGuardCase kGuardCases[] = {
    {"closed, the user's file put over the part meanwhile, resumed", ERoute::kClosedResumed, EAct::kFileOverPart, false},
    {"closed, the user's file put over the part meanwhile, cancelled", ERoute::kClosedCancelled, EAct::kFileOverPart,
     false},
    {"paused, the user's file put over the part, cancelled", ERoute::kPausedCancelled, EAct::kFileOverPart, false},
    {"paused, a new file of the user's at the part's name with its inode number, resumed", ERoute::kPausedResumed,
     EAct::kNewFileInPartsInode, true},
    {"closed, a new file of the user's at the part's name with its inode number, cancelled", ERoute::kClosedCancelled,
     EAct::kNewFileInPartsInode, true},
    {"paused, the user's file moved over the working file, cancelled", ERoute::kPausedCancelled, EAct::kFileOverWorking,
     false},
    {"closed, the user's file moved over the working file meanwhile, cancelled", ERoute::kClosedCancelled,
     EAct::kFileOverWorking, false},
    {"closed, the user's file moved over the working file meanwhile, resumed", ERoute::kClosedResumed,
     EAct::kFileOverWorking, false},
    {"paused, the user's newer file moved over the file the row replaces, resumed", ERoute::kPausedResumed,
     EAct::kFileOverReplaced, false},
    {"closed, a new file of the user's at the replaced file's name with its inode number, resumed",
     ERoute::kClosedResumed, EAct::kNewFileInReplacedInode, true},
};

// Makes a new file at `path`, where the file with inode number `freed` on `device` stood until it was
// deleted, with that number. A file system that gives numbers again gives a new file the lowest free
// one: a lower number that another file freed meanwhile is taken first by a file of the test's own,
// kept beside it under another name. The new file's descriptor; -1 where the number went to another
// process's file, or where the file system gives a new file a number above every one it gave before.
int MakeFileWithFreedInode(const fs::path& path, dev_t device, ino_t freed)
{
    for (int lower = 0; lower < 10000; ++lower) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        if (fd < 0) return -1;
        struct stat made {};
        ::fstat(fd, &made);
        if (made.st_dev == device && made.st_ino == freed) return fd;
        ::close(fd);
        if (made.st_dev != device || made.st_ino > freed) {
            ::unlink(path.c_str());
            return -1;
        }
        const std::string kept = path.string() + ".lower-" + std::to_string(lower);
        EXPECT_EQ(::rename(path.c_str(), kept.c_str()), 0) << kept;
    }
    return -1;
}

// The table for one server, its downloads going to `folder`: `put` places a file on the server and
// gives its path as the row's source. `freedInode`: the run takes the rows that need a new file with
// the part's inode number, else the others.
class CGuardTable
{
public:
    CGuardTable(CRegisteredFtpServer record, std::function<std::string(const std::string&, const std::string&)> put,
                fs::path folder, bool freedInode)
        : m_Record(std::move(record)), m_Put(std::move(put)), m_Folder(std::move(folder)), m_FreedInode(freedInode)
    {
    }

    void Run()
    {
        int index = 0;
        for (const SGuardCase& c : kGuardCases) {
            if (c.freedInode != m_FreedInode) continue;
            SCOPED_TRACE(c.name);
            // Another process may take the part's inode number first: the row then starts again with
            // a new download.
            bool reused = false;
            for (int attempt = 0; attempt < 3 && !reused && !::testing::Test::HasFatalFailure(); ++attempt) {
                reused = RunCase(c, index++);
                m_Windows.clear();
            }
            EXPECT_TRUE(reused) << "the file system never gave the user's new file the part's inode number";
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

private:
    // The client closes as the main window closes it: its transfers stop for the close, the list is
    // saved, the window goes; what is left is settled once the jobs are gone.
    void CloseClient(Job& job, const fs::path& layout)
    {
        CFileTransferDialog& window = *m_Windows.back();
        ASSERT_TRUE(window.StopTransfersForClose(10000));
        transferstest::SaveLayout(window, layout);
        const std::weak_ptr<const void> settled = job->GetEndOfLife();
        job.reset();
        m_Windows.clear();
        ASSERT_TRUE(WaitUntil([&] { return settled.expired(); }, 30s)) << "the jobs go with the window";
    }

    // The next start: the saved list read back into a new window; its row (paused as it was).
    Job StartClient(const fs::path& layout)
    {
        m_Windows.push_back(NewWindow());
        CFileTransferDialog& window = *m_Windows.back();
        transferstest::LoadLayout(window, layout);
        EXPECT_TRUE(window.WaitForLoader(10000));
        const auto jobs = window.GetTransfers();
        return jobs.empty() ? nullptr : jobs.front();
    }

    // The part deleted and a new file of the user's made at its name with the part's inode number;
    // false when the number went to another process's file.
    static bool NewFileInPartsInode(const fs::path& target, const std::string& users)
    {
        struct stat part {};
        EXPECT_EQ(::lstat(target.c_str(), &part), 0) << target;
        EXPECT_EQ(::unlink(target.c_str()), 0) << target;
        const int fd = MakeFileWithFreedInode(target, part.st_dev, part.st_ino);
        if (fd < 0) return false;
        EXPECT_EQ(::write(fd, users.data(), users.size()), static_cast<ssize_t>(users.size()));
        ::close(fd);
        return true;
    }

    // One try of the row; false when the act needed an inode number that the file system did not give.
    bool RunCase(const SGuardCase& c, int index)
    {
        const std::string name = "guard-" + std::to_string(index) + ".bin";
        // About six seconds at the speed limit: the user acts while the download runs.
        const std::string content = testsupport::PatternBytes(1536 * 1024 + index, 90 + index);
        const std::string source = m_Put(name, content);
        const fs::path folder = m_Folder / ("case-" + std::to_string(index));
        fs::create_directory(folder);
        const fs::path target = folder / name;
        const fs::path layout = m_LayoutDir.Path() / ("layout-" + std::to_string(index) + ".xml");
        // The row replaces the user's older file; the user put another file in its place meanwhile.
        const bool replacedTaken = c.act == EAct::kFileOverReplaced || c.act == EAct::kNewFileInReplacedInode;
        const bool replace = c.act == EAct::kFileOverWorking || replacedTaken;
        const std::string older = "the user's older file of that name\n";
        const std::string users = "the user's own file, " + std::string(c.name) + "\n";
        if (replace) testsupport::WriteWholeFile(target, older);

        m_Windows.push_back(NewWindow());
        Job job = m_Windows.back()->AddTransfers(nullptr, m_Record, Entry(source, content.size()), W(target.string()),
                                                 false, {}, false, replace);
        WaitForPart(job);
        if (::testing::Test::HasFatalFailure()) return true;
        Command(*m_Windows.back(), job, CFileTransferDialog::kPause);
        const plib::TString working = job->GetWorkingPath();
        if (replace) {
            EXPECT_FALSE(working.IsEmpty()) << "the download writes a working file";
        }
        const bool closed = c.route == ERoute::kClosedResumed || c.route == ERoute::kClosedCancelled;
        if (closed) CloseClient(job, layout);
        if (::testing::Test::HasFatalFailure()) return true;

        // The user's files as they must stay: path and bytes.
        std::vector<std::pair<fs::path, std::string>> kept;
        switch (c.act) {
        case EAct::kFileOverPart:
            MoveOver(users, target);
            kept.emplace_back(target, users);
            break;
        case EAct::kNewFileInPartsInode:
        case EAct::kNewFileInReplacedInode:
            if (!NewFileInPartsInode(target, users)) return false;
            kept.emplace_back(target, users);
            break;
        case EAct::kFileOverReplaced:
            MoveOver(users, target);
            kept.emplace_back(target, users);
            break;
        case EAct::kFileOverWorking:
            if (working.IsEmpty()) return true;
            MoveOver(users, working.ToUtf8());
            kept.emplace_back(working.ToUtf8(), users);
            break;
        }

        if (closed) {
            job = StartClient(layout);
            if (!job) {
                ADD_FAILURE() << "the saved list lost the row";
                return true;
            }
        }
        CFileTransferDialog& window = *m_Windows.back();
        const bool resumed = c.route == ERoute::kPausedResumed || c.route == ERoute::kClosedResumed;
        Command(window, job, resumed ? CFileTransferDialog::kResume : CFileTransferDialog::kCancel);
        if (resumed) {
            EXPECT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 90s)) << jobtest::DescribeStatus(job->GetStatus());
            if (replacedTaken) {
                // Only the file that the answer was given for is replaced: the user's new one stays.
                EXPECT_FALSE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_NE(job->GetStatus().result.text.Find(W("it is not the one this transfer was to replace, and it is kept")), -1)
                    << job->GetStatus().result.text.ToUtf8();
            } else if (replace) {
                // The working file the user took over is left alone: a new one comes and replaces the target.
                EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the server's file, whole";
            } else {
                EXPECT_FALSE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_NE(job->GetStatus().result.text.Find(W("Another file stands at")), -1)
                    << job->GetStatus().result.text.ToUtf8();
            }
        } else if (replace && !replacedTaken) {
            EXPECT_EQ(testsupport::ReadWholeFile(target), older) << "the file the row was to replace";
        }
        for (const auto& [path, bytes] : kept)
            EXPECT_TRUE(fs::exists(path) && testsupport::ReadWholeFile(path) == bytes) << path << " changed or gone";
        if (job && !job->IsComplete()) {
            // Cancel keeps what is not the download's.
            Command(window, job, CFileTransferDialog::kCancel);
            for (const auto& [path, bytes] : kept)
                EXPECT_TRUE(fs::exists(path) && testsupport::ReadWholeFile(path) == bytes) << path << " after Cancel";
        }
        // The download leaves no working file of its own behind.
        job.reset();
        window.RunCommand(CFileTransferDialog::kCancelAll);
        EXPECT_TRUE(window.WaitForRemover(10000));
        EXPECT_TRUE(WaitUntil([&] { return localfilestest::WorkingFilesLeft(folder, kept).empty(); }, 10s))
            << localfilestest::WorkingFilesLeft(folder, kept) << "stayed";
        return true;
    }

    CRegisteredFtpServer m_Record;
    std::function<std::string(const std::string&, const std::string&)> m_Put;
    fs::path m_Folder;
    bool m_FreedInode;
    testsupport::CTempDir m_LayoutDir{"corvane-guard-layouts"};
    std::vector<std::unique_ptr<CFileTransferDialog>> m_Windows;
};

// The table against ProFTPD and against sshd, downloading to `folder`.
void RunOnProftpd(const testsupport::CProftpdServer& server, const fs::path& folder, bool freedInode)
{
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    CGuardTable table(testsupport::ProftpdRecord(server), [&](const std::string& name, const std::string& content) {
        server.PutFile(name, content);
        return "/" + name;
    }, folder, freedInode);
    table.Run();
}

void RunOnSshd(const testsupport::CSshdServer& server, const fs::path& folder, bool freedInode)
{
    testsupport::CTempDir hosts{"corvane-guard-hosts"};
    const std::string known = (hosts.Path() / "known_hosts").string();
    testsupport::WriteKnownHosts(server, known);
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    jobtest::CFactoryScope factory(
        [known](const CRegisteredFtpServer& record) { return testsupport::CreateClientWithKnownHosts(record, known); });
    CGuardTable table(testsupport::SshdRecord(server), [&](const std::string& name, const std::string& content) {
        return server.PutFile(name, content).string();
    }, folder, freedInode);
    table.Run();
}

// ---- On the test world's file system ----

bool KeepsUserAttributes(const fs::path& folder)
{
    const fs::path probe = folder / "attribute-probe";
    testsupport::WriteWholeFile(probe, "");
    const bool kept = ::setxattr(probe.c_str(), "user.corvane.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept;
}

// Whether the file system at `folder` gives a new file the inode number that a deleted one freed
// (ext4 does; tmpfs and btrfs count on).
bool GivesFreedInodeNumbers(const fs::path& folder)
{
    const fs::path probes = folder / "inode-probe";
    fs::create_directory(probes);
    bool gives = false;
    for (int attempt = 0; attempt < 3 && !gives; ++attempt) {
        const fs::path probe = probes / "probe";
        struct stat first {};
        testsupport::WriteWholeFile(probe, "first");
        ::lstat(probe.c_str(), &first);
        fs::remove(probe);
        const int fd = MakeFileWithFreedInode(probe, first.st_dev, first.st_ino);
        gives = fd >= 0;
        if (gives) ::close(fd);
        fs::remove(probe);
    }
    fs::remove_all(probes);
    return gives;
}

// The reason the test world's file system cannot show the rows of a new file with the part's inode
// number; none where it can.
std::optional<std::string> NoFreedInodeRows(const fs::path& folder)
{
    if (!KeepsUserAttributes(folder)) return "the test world's file system keeps no extended attributes";
    if (!GivesFreedInodeNumbers(folder)) return "the test world's file system gives no new file a freed inode number";
    const fs::path probe = folder / "birth-probe";
    testsupport::WriteWholeFile(probe, "");
    const std::optional<plib::EntryIdentity> made = plib::LookAtEntry(probe.string());
    fs::remove(probe);
    if (!made || made->Born == 0) return "the test world's file system keeps no time of making";
    return std::nullopt;
}

class LocalFileGuardsOnProftpd : public testsupport::CProftpdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        kittest::EnsureApplication();
    }
    testsupport::CTempDir m_Dir{"corvane-guards"};
};

TEST_F(LocalFileGuardsOnProftpd, TheUsersFileAtADownloadsNameStays) { RunOnProftpd(Server(), m_Dir.Path(), false); }

TEST_F(LocalFileGuardsOnProftpd, TheUsersNewFileWithThePartsInodeNumberStays)
{
    if (const auto cannot = NoFreedInodeRows(m_Dir.Path())) SKIP_OR_FAIL_UNDER_CI() << *cannot;
    RunOnProftpd(Server(), m_Dir.Path(), true);
}

// A server that proves nothing of a part (no XCRC): only the owner's checks of the file it opens at
// the row's start stand between the rest of the server's file and the user's file at the name.
class LocalFileGuardsOnProftpdWithoutChecksums : public testsupport::CProftpdFixture
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"DigestEngine off"};
        StartServer(options);
    }
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        kittest::EnsureApplication();
    }
    testsupport::CTempDir m_Dir{"corvane-guards"};
};

TEST_F(LocalFileGuardsOnProftpdWithoutChecksums, TheUsersFileAtADownloadsNameStays)
{
    RunOnProftpd(Server(), m_Dir.Path(), false);
}

TEST_F(LocalFileGuardsOnProftpdWithoutChecksums, TheUsersNewFileWithThePartsInodeNumberStays)
{
    if (const auto cannot = NoFreedInodeRows(m_Dir.Path())) SKIP_OR_FAIL_UNDER_CI() << *cannot;
    RunOnProftpd(Server(), m_Dir.Path(), true);
}

class LocalFileGuardsOnSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kittest::EnsureApplication();
    }
    testsupport::CTempDir m_Dir{"corvane-guards"};
};

TEST_F(LocalFileGuardsOnSshd, TheUsersFileAtADownloadsNameStays) { RunOnSshd(Server(), m_Dir.Path(), false); }

TEST_F(LocalFileGuardsOnSshd, TheUsersNewFileWithThePartsInodeNumberStays)
{
    if (const auto cannot = NoFreedInodeRows(m_Dir.Path())) SKIP_OR_FAIL_UNDER_CI() << *cannot;
    RunOnSshd(Server(), m_Dir.Path(), true);
}

// ---- On a file system without extended attributes ----
//
// The parent runs its own program again with one child half only (support/child_run.h). The child,
// still a single thread, enters a mount namespace of its own (and a user namespace where it is not
// root), mounts a ramfs there, and runs the table with its downloads on it; every thread it starts
// afterwards (the window's, the clients') sees that mount, and the mount goes with the child.

constexpr const char* kRamfsVariable = "CORVANE_TEST_GUARDS_RAMFS";
// The line by which a child says that it could not make the file system, and why.
constexpr const char* kNoRamfs = "NO RAMFS: ";

// Writes `text` into the process's own `file` of /proc/self.
bool WriteProcSelf(const char* file, const std::string& text)
{
    std::ofstream out(std::string("/proc/self/") + file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Makes a mount namespace of this process's own with a ramfs at `folder`; the reason where it cannot.
std::optional<std::string> EnterRamfs(const fs::path& folder)
{
    const std::string threads = testsupport::ReadWholeFile("/proc/self/status");
    if (threads.find("\nThreads:\t1\n") == std::string::npos)
        return std::string("the child runs more than one thread before its namespace is made");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
        if (!WriteProcSelf("setgroups", "deny") || !WriteProcSelf("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteProcSelf("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("the user namespace's maps cannot be written");
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    // Nothing mounted here reaches the namespace the child came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    if (::mount("corvane-guards", folder.c_str(), "ramfs", 0, "mode=0755") != 0)
        return std::string("mount -t ramfs: ") + std::strerror(errno);
    if (KeepsUserAttributes(folder)) return std::string("the ramfs keeps extended attributes");
    return std::nullopt;
}

// The child half: `kRamfsVariable` names the folder to mount on and the server ("ftp" or "sftp").
TEST(LocalFileGuardsWithoutAttributesChildHalf, TheUsersFileAtADownloadsNameStays)
{
    const char* variable = std::getenv(kRamfsVariable);
    ASSERT_NE(variable, nullptr);
    const std::string value = variable;
    const std::size_t bar = value.find('|');
    ASSERT_NE(bar, std::string::npos) << value;
    const fs::path folder = value.substr(bar + 1);
    if (const auto cannot = EnterRamfs(folder)) {
        std::printf("%s%s\n", kNoRamfs, cannot->c_str());
        GTEST_SKIP() << *cannot;
    }
    kittest::EnsureApplication();
    if (value.substr(0, bar) == "ftp") {
        testsupport::CProftpdServer ftp;
        if (!ftp.Start() && ftp.EnvironmentMissing()) SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
        ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
        RunOnProftpd(ftp, folder, false);
    } else {
        testsupport::CSshdServer sshd;
        if (!sshd.Start() && sshd.EnvironmentMissing()) SKIP_OR_FAIL_UNDER_CI() << sshd.Error();
        ASSERT_TRUE(sshd.IsRunning()) << sshd.Error();
        RunOnSshd(sshd, folder, false);
    }
}

class LocalFileGuardsWithoutAttributes : public ::testing::TestWithParam<const char*>
{
};

TEST_P(LocalFileGuardsWithoutAttributes, TheUsersFileAtADownloadsNameStays)
{
    testsupport::CTempDir mountPoint{"corvane-guards-ramfs"};
    testsupport::CScopedEnv env;
    env.Set(kRamfsVariable, std::string(GetParam()) + "|" + mountPoint.Path().string());
    std::string output;
    const int status = testsupport::RunProgram(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=LocalFileGuardsWithoutAttributesChildHalf.TheUsersFileAtADownloadsNameStays"},
        &output);
    if (const std::size_t cannot = output.find(kNoRamfs); cannot != std::string::npos) {
        // Where the runner cannot make a namespace of its own, this machine cannot show the checks
        // on such a file system (a CI machine, root like the test runner here, can).
        const std::size_t end = output.find('\n', cannot);
        SKIP_OR_FAIL_UNDER_CI() << output.substr(cannot, end - cannot);
    }
    // A child that lacks a server skips as a test of this program would (and fails under CI).
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Servers, LocalFileGuardsWithoutAttributes, ::testing::Values("ftp", "sftp"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
