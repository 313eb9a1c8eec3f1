// corvane-test: serial
// Transfer jobs against real servers: moved downloads whose session process is killed in the middle,
// moved uploads, the SFTP replace of a target whose ends match, and the scheduler's limits over many
// jobs from two saved servers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "queue/file_transfer.h"
#include "job_test_support.h"
#include "../transfer/ftp_test_support.h"
#include "support/test_data.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "transfer/options.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CTransferOptionsScope;
using jobtest::CWindowRecorder;

void KillSessions(pid_t server)
{
    for (pid_t p : jobtest::Descendants(server)) ::kill(p, SIGKILL);
}

// Waits until the job has moved `bytes` bytes; false when it ended or the time ran out first.
bool WaitForBytes(const std::shared_ptr<CFileTransfer>& job, std::uint64_t bytes)
{
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (job->GetBytesTransferred() >= bytes) return true;
        if (job->GetStatus().result.code != Ftp::kInProgress) return false;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Pauses the running download (as its removal from the window does) once `bytes` have arrived and
// checks that its run ends short of `total` (a transfer that went on would end with the whole file)
// and that the local file grows no more once the run has ended.
void ExpectPauseStopsTheBytes(const std::shared_ptr<CFileTransfer>& job, const std::filesystem::path& target,
                              std::uint64_t bytes, std::uint64_t total)
{
    ASSERT_TRUE(WaitForBytes(job, bytes)) << job->GetStatus().GetText(true).ToUtf8();
    job->Pause(false, false);
    EXPECT_FALSE(job->IsRunning());
    ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); })) << "the run went on after the pause";
    std::error_code error;
    const auto atTheEnd = std::filesystem::file_size(target, error);
    EXPECT_LT(atTheEnd, total) << "the transfer went on to the end of the file";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::filesystem::file_size(target, error), atTheEnd) << "the file grew after the run had ended";
}

// Gives the server's file `path` the modification time `seconds`.
void SetServerFileTime(const std::filesystem::path& path, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// How a download that replaces an older local file ("Yes, replace") is ended in a row below.
enum class EReplaceEnd {
    kCutAndResumed,       // its session killed in the middle: the repeat continues and completes
    kCutAndFailed,        // its session killed and the server's file made unreadable: the repeat fails
    kClosedAndRestarted,  // stopped for the program's close, read back from its record and run again
    kCancelled,           // removed from the window while it runs
    kKilledUnsaved,       // killed before the saved list named its working file, then run from the record
};

// The working files beside `target` (the download's own name and marker).
std::vector<std::filesystem::path> WorkingFilesOf(const std::filesystem::path& target)
{
    std::vector<std::filesystem::path> found;
    const std::string prefix = target.filename().string() + plib::kWorkingEntryMarker;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

// A download onto an older local file the user chose to replace leaves that file byte for byte as
// it was until the new one is whole: while it runs, after a cut it repeats, when it fails, when the
// program closes and when it is cancelled; the new file takes its place only complete (after the
// repeat or the next start), and no working file stays behind. `put` writes a file on the server
// with the given time and gives the path the job asks for; `unreadable` makes a server file unreadable; `killSessions`
// cuts every session.
void CheckReplacingDownloads(const CRegisteredFtpServer& record, const std::filesystem::path& folder,
                             const std::function<std::string(const std::string&, const std::string&, std::time_t)>& put,
                             const std::function<void(const std::string&)>& unreadable,
                             const std::function<void()>& killSessions, std::size_t size, std::size_t cutAt)
{
    // Text of LF lines, so that a text download's local form is the server's file.
    std::string text;
    for (int line = 0; text.size() < size; ++line) text += "line " + std::to_string(line) + " of the replacing text\n";
    const struct {
        const char* name;
        bool text;
        EReplaceEnd end;
    } cases[] = {
        {"binary, cut and resumed", false, EReplaceEnd::kCutAndResumed},
        {"text, cut and resumed", true, EReplaceEnd::kCutAndResumed},
        {"binary, cut and failed", false, EReplaceEnd::kCutAndFailed},
        {"text, cut and failed", true, EReplaceEnd::kCutAndFailed},
        {"binary, closed and restarted", false, EReplaceEnd::kClosedAndRestarted},
        {"text, closed and restarted", true, EReplaceEnd::kClosedAndRestarted},
        {"binary, cancelled", false, EReplaceEnd::kCancelled},
        {"text, cancelled", true, EReplaceEnd::kCancelled},
        {"binary, killed before the list named its working file", false, EReplaceEnd::kKilledUnsaved},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "replaced-" + std::to_string(index++) + (c.text ? ".txt" : ".bin");
        const std::string content = c.text ? text : testsupport::PatternBytes(size, 40 + index);
        const std::string old = "the user's older file, which stays until the new one is whole\n";
        // The server's time, as the listing gave it, which the new file gets however its download ends.
        const std::time_t listed = 1600000000 + index;
        const std::string source = put(name, content, listed);
        const std::filesystem::path target = folder / name;
        ASSERT_TRUE(testsupport::WriteWholeFile(target, old));
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, source, target.string(), false, window, content.size());
        WIN32_FIND_DATAW entry = job->GetSourceEntry();
        entry.ftLastWriteTime = TimeTToFileTime(listed);
        job->SetSourceEntry(entry);
        job->SetReplaceTarget(true);
        // The record as the list saved it when the row was queued, before the run made its working file.
        std::shared_ptr<CFileTransfer> queued;
        if (c.end == EReplaceEnd::kKilledUnsaved) queued = jobtest::ReadBackRecord(*job, folder / (name + ".queued"));
        job->Start();
        ASSERT_TRUE(WaitForBytes(job, cutAt)) << job->GetStatus().GetText(true).ToUtf8();
        EXPECT_EQ(testsupport::ReadWholeFile(target), old) << "the old file while the new one arrives";
        EXPECT_EQ(WorkingFilesOf(target).size(), 1u);

        switch (c.end) {
        case EReplaceEnd::kCutAndResumed:
            killSessions();
            EXPECT_EQ(testsupport::ReadWholeFile(target), old) << "right after the cut";
            ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
            break;
        case EReplaceEnd::kCutAndFailed: {
            unreadable(name);
            killSessions();
            ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
            const auto status = job->GetStatus();
            EXPECT_FALSE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
            EXPECT_EQ(testsupport::ReadWholeFile(target), old) << "after the failure";
            EXPECT_EQ(WorkingFilesOf(target).size(), 1u) << "the part stays for a Resume";
            // Cancel then: the part goes, the old file stays.
            [[fallthrough]];
        }
        case EReplaceEnd::kCancelled: {
            job->MarkRemovedFromWindow();
            job->Pause(false, false);
            // What the job leaves is settled once its destructor is done, not when it starts.
            const std::weak_ptr<const void> settled = job->GetEndOfLife();
            job.reset();
            ASSERT_TRUE(jobtest::WaitUntil([&] { return settled.expired(); }));
            EXPECT_EQ(testsupport::ReadWholeFile(target), old) << "after the Cancel";
            EXPECT_TRUE(WorkingFilesOf(target).empty()) << "the cancelled download's working file goes";
            continue;
        }
        case EReplaceEnd::kKilledUnsaved: {
            // The kill: the run ends where it is, and its working file stays unnamed in the list.
            job->StopForClose();
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); }));
            job.reset();
            ASSERT_EQ(WorkingFilesOf(target).size(), 1u);
            EXPECT_TRUE(queued->GetWorkingPath().IsEmpty());
            // A working file that no row names is not taken by the row: by its name alone it might as
            // well be a file of the user's. The row makes a new one; the unnamed one stays as it is.
            const std::filesystem::path unnamed = WorkingFilesOf(target)[0];
            const std::string unnamedBytes = testsupport::ReadWholeFile(unnamed);
            queued->SetWindow(window);
            queued->SetServer(record);
            queued->Pause(true, false);
            queued->Start();
            ASSERT_TRUE(jobtest::WaitForEnd(queued, 60s));
            EXPECT_TRUE(std::filesystem::exists(unnamed) && testsupport::ReadWholeFile(unnamed) == unnamedBytes)
                << "the working file no row names was written or deleted";
            std::filesystem::remove(unnamed);
            job = queued;
            break;
        }
        case EReplaceEnd::kClosedAndRestarted: {
            job->StopForClose();
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); }));
            EXPECT_EQ(testsupport::ReadWholeFile(target), old) << "after the close";
            const auto working = WorkingFilesOf(target);
            ASSERT_EQ(working.size(), 1u) << "the part stays for the next start";
            std::vector<std::string> lines;
            auto back = jobtest::ReadBackRecord(*job, folder / (name + ".record"), &lines);
            job->MarkRemovedFromWindow();  // the closing window lets go of it: the part stays
            job.reset();
            EXPECT_EQ(back->GetWorkingPath().ToUtf8(), working[0].string()) << "the record keeps the working file";
            EXPECT_EQ(FileTimeToTimeT(back->GetSourceEntry().ftLastWriteTime), listed) << "the record keeps the time";
            back->SetWindow(window);
            back->SetServer(record);
            // As the window's loader does: an interrupted job comes back waiting.
            back->Pause(true, false);
            back->Start();
            ASSERT_TRUE(jobtest::WaitForEnd(back, 60s));
            job = back;
            break;
        }
        }
        const auto status = job->GetStatus();
        EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the new file in the old one's place";
        EXPECT_TRUE(WorkingFilesOf(target).empty()) << "a working file was left behind";
        EXPECT_TRUE(job->GetWorkingPath().IsEmpty());
        EXPECT_FALSE(job->GetReplaceTarget()) << "replaced: a repeat would not replace the new file";
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, listed) << "the new file has the time the listing gave";
    }
}

// A download that replaces a writable file in a folder that refuses new files (immutable, so that
// root meets it too) cannot make its working file: it fails naming the folder and what the user can
// do, and the old file stays as it was. Before, it said "Could not write the local file: [13]
// Permission denied" without the folder.
void CheckAFolderThatRefusesTheWorkingFile(const CRegisteredFtpServer& record, const std::filesystem::path& folder,
                                           const std::function<std::string(const std::string&, const std::string&)>& put)
{
    const std::filesystem::path locked = folder / "locked";
    std::filesystem::create_directories(locked);
    const std::string old = "the user's writable file in a folder that takes no new files\n";
    const std::filesystem::path target = locked / "refused.bin";
    ASSERT_TRUE(testsupport::WriteWholeFile(target, old));
    const std::string content = testsupport::PatternBytes(300000, 9);
    const std::string source = put("refused.bin", content);
    if (!testsupport::SetImmutable(locked, true)) SKIP_OR_FAIL_UNDER_CI() << "cannot make a folder immutable (not root?)";
    const std::shared_ptr<void> unlock(nullptr, [&](void*) { testsupport::SetImmutable(locked, false); });
    auto window = std::make_shared<CWindowRecorder>();
    auto job = jobtest::MakeFileJob(record, false, source, target.string(), false, window, content.size());
    job->SetReplaceTarget(true);
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_FALSE(status.IsNotFailed()) << status.GetText(true).ToUtf8();
    const std::string said = status.GetText(true).ToUtf8();
    EXPECT_NE(said.find("The folder " + locked.string() + "/ refused the working file that replaces refused.bin"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Allow writing in the folder, or download the file to another folder"), std::string::npos) << said;
    EXPECT_EQ(testsupport::ReadWholeFile(target), old);
    EXPECT_TRUE(WorkingFilesOf(target).empty());
}

// A folder download whose local sub-folder is swapped for a link (to a folder elsewhere, which holds
// a file of the user's of that name, or not) before one of its files runs: the file's job fails
// saying so and writes nothing through the link, whether it replaces a file or makes one. The
// collision scan skips every link it finds, so only the job's own look can meet this one.
void CheckAFolderSwappedForALinkIsNeverWrittenThrough(
    const CRegisteredFtpServer& record, const std::filesystem::path& folder,
    const std::function<std::string(const std::string&, const std::string&)>& put)
{
    const std::string content = testsupport::PatternBytes(200000, 11);
    const std::string users = "the user's own file outside the folder chosen\n";
    const std::string source = put("swapped.bin", content);
    int index = 0;
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing the file of its name" : "a new file");
        const std::filesystem::path chosen = folder / ("chosen-" + std::to_string(index));
        const std::filesystem::path outside = folder / ("outside-" + std::to_string(index++));
        std::filesystem::create_directories(chosen / "D");
        std::filesystem::create_directories(outside);
        if (replace) {
            ASSERT_TRUE(testsupport::WriteWholeFile(outside / "swapped.bin", users));
        }
        auto window = std::make_shared<CWindowRecorder>();
        auto parent = jobtest::MakeFileJob(record, false, "/D", (chosen / "D").string(), false, window, 0);
        WIN32_FIND_DATAW entry = parent->GetSourceEntry();
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        parent->SetSourceEntry(entry);
        auto job = jobtest::MakeFileJob(record, false, source, (chosen / "D/s/swapped.bin").string(), false, window,
                                        content.size());
        job->SetParent(parent);
        parent->AddChild(job);
        job->SetReplaceTarget(replace);
        // The folder the folder job made, swapped for a link while the files run.
        std::filesystem::create_directory_symlink(outside, chosen / "D/s");
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        EXPECT_FALSE(status.IsNotFailed()) << status.GetText(true).ToUtf8();
        EXPECT_NE(status.GetText(true).ToUtf8().find("A link stands at " + (chosen / "D/s").string()), std::string::npos)
            << status.GetText(true).ToUtf8();
        if (replace) {
            EXPECT_EQ(testsupport::ReadWholeFile(outside / "swapped.bin"), users);
        } else {
            EXPECT_FALSE(std::filesystem::exists(outside / "swapped.bin"));
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()),
                  replace ? 1 : 0)
            << "a working file was made outside";
    }
}

// Clients as the factory makes them, with a short pause after a failed reconnection; each client's
// log lines go to `log` where one is given.
TransferClientFactory QuickReconnects(const std::string& knownHosts = {},
                                      std::shared_ptr<ftptest::CLogCollector> log = nullptr)
{
    return [knownHosts, log](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        if (log) client->GetLogger()->SetWriter(log);
        return client;
    };
}

// Resumes a stopped job (as "Resume" and the scheduler do) and waits for its run to end.
::testing::AssertionResult ResumeToTheEnd(const std::shared_ptr<CFileTransfer>& job)
{
    job->Pause(true, false);
    job->Start();
    return jobtest::WaitForEnd(job, 60s);
}


// A download that replaces a file whose name takes all NAME_MAX bytes (or nearly: 243) writes its
// working file under a name cut to fit, with the client's mark, and puts it in place: before, each
// such name failed with "File name too long". `put` writes a file on the server and gives the path
// the job asks for.
void CheckReplacingDownloadsOfTheLongestNames(const CRegisteredFtpServer& record, const std::filesystem::path& folder,
                                              const std::function<std::string(const std::string&, const std::string&)>& put,
                                              const std::shared_ptr<CWindowRecorder>& window)
{
    for (const std::size_t length : {std::size_t(243), std::size_t(NAME_MAX)}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'r') + ".bin";
        const std::string content = testsupport::PatternBytes(300000, static_cast<int>(length));
        const std::string source = put(name, content);
        const std::filesystem::path target = folder / name;
        ASSERT_TRUE(testsupport::WriteWholeFile(target, "the user's older file"));
        auto job = jobtest::MakeFileJob(record, false, source, target.string(), false, window, content.size());
        job->SetReplaceTarget(true);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        EXPECT_TRUE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == content);
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(plib::kWorkingEntryMarker), std::string::npos) << entry.path();
    }
}

// ---- ProFTPD, each transfer held to about 20 MB/s so that a kill lands in the middle ----

class JobsAgainstProftpd : public testsupport::CProftpdFixture
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR,STOR 20000"};
        StartServer(options);
    }

protected:
    CRegisteredFtpServer Record(const std::string& name = "proftpd") const { return testsupport::ProftpdRecord(Server(), name); }

    testsupport::CTempDir dir{"corvane-jobs"};
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
};

TEST_F(JobsAgainstProftpd, AMovedDownloadCutByAKilledSessionResumesAndOnlyThenDeletesItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 3);
    const auto source = Server().PutFile("moved/big.bin", content);
    SetServerFileTime(source, 1600000000);
    std::filesystem::create_directory(dir.Path() / "down");
    const auto target = dir.Path() / "down" / "big.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/moved/big.bin", target.string(), true, window, content.size());
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.ftLastWriteTime = TimeTToFileTime(1600000000);  // as the listing gave it
    job->SetSourceEntry(entry);

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024)) << job->GetStatus().GetText(true).ToUtf8();
    KillSessions(Server().Pid());
    EXPECT_TRUE(std::filesystem::exists(source));
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
    EXPECT_FALSE(std::filesystem::exists(source));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
}

TEST_F(JobsAgainstProftpd, AMovedDownloadWhoseRepeatFailsKeepsItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 4);
    const auto source = Server().PutFile("moved/locked.bin", content);
    const auto target = dir.Path() / "locked.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/moved/locked.bin", target.string(), true, window, content.size());

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024));
    std::filesystem::permissions(source, std::filesystem::perms::none);
    KillSessions(Server().Pid());
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_FALSE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_FALSE(job->IsComplete());
    EXPECT_FALSE(job->IsRunning()) << "a failed job gives its connection and its slot back";
}

TEST_F(JobsAgainstProftpd, AMovedDownloadWhoseSessionIsKilledAtEveryRepeatFailsWithinTheBudgetAndKeepsItsSource)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 10);
    const auto source = Server().PutFile("moved/doomed.bin", content);
    const auto target = dir.Path() / "doomed.bin";
    CRegisteredFtpServer record = Record();
    record.Timeout = 2;
    auto job = jobtest::MakeFileJob(record, false, "/moved/doomed.bin", target.string(), true, window, content.size());
    WIN32_FIND_DATAW entry = job->GetSourceEntry();
    entry.ftLastWriteTime = TimeTToFileTime(1600000000);
    job->SetSourceEntry(entry);

    // Every repeat is killed once its transfer has moved on (a resumed one keeps its bytes apart from
    // the local file until they are its rest: its progress tells), for as long as the job runs.
    std::atomic<bool> ended{false};
    std::atomic<int> kills{0};
    std::thread killer([&] {
        std::uintmax_t killedAt = 0;
        while (!ended) {
            const std::uintmax_t size = job->GetBytesTransferred();
            if (size > killedAt) {
                KillSessions(Server().Pid());
                killedAt = size;
                ++kills;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    job->Start();
    // Five runs, each ended within the 2 s reply time-out, with the pauses between them.
    const bool endedInTime = jobtest::WaitForEnd(job, 40s);
    const auto took = std::chrono::steady_clock::now() - start;
    ended = true;
    killer.join();
    ASSERT_TRUE(endedInTime) << job->GetStatus().GetText(true).ToUtf8();
    EXPECT_LT(took, 30s);
    EXPECT_GE(kills.load(), 5) << "every repeat met a kill";

    const auto status = job->GetStatus();
    EXPECT_FALSE(status.IsNotFailed()) << status.GetText(true).ToUtf8();
    EXPECT_FALSE(status.result.text.IsEmpty()) << "the failure carries its reason";
    EXPECT_FALSE(job->IsComplete());
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_TRUE(testsupport::ReadWholeFile(source) == content) << "the source was touched";
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        EXPECT_NE(info.st_mtim.tv_sec, 1600000000) << "a cut copy carries the server's date";
    }
    job->Pause(false, false);
}

TEST_F(JobsAgainstProftpd, AReplacingDownloadLeavesTheOldFileAsItWasUntilTheNewOneIsWhole)
{
    CFactoryScope factory(QuickReconnects());
    CheckReplacingDownloads(
        Record(), dir.Path(),
        [&](const std::string& name, const std::string& content, std::time_t time) {
            SetServerFileTime(Server().PutFile("replacing/" + name, content), time);
            return "/replacing/" + name;
        },
        [&](const std::string& name) {
            std::filesystem::permissions(Server().RootDir() / "replacing" / name, std::filesystem::perms::none);
        },
        [&] { KillSessions(Server().Pid()); }, 20 * 1024 * 1024, 4 * 1024 * 1024);
}

TEST_F(JobsAgainstProftpd, AReplacementInAFolderThatRefusesNewFilesSaysWhichAndKeepsTheOldFile)
{
    CFactoryScope factory(QuickReconnects());
    CheckAFolderThatRefusesTheWorkingFile(Record(), dir.Path(), [&](const std::string& name, const std::string& content) {
        Server().PutFile("refusing/" + name, content);
        return "/refusing/" + name;
    });
}

TEST_F(JobsAgainstProftpd, AFolderSwappedForALinkWhileItsFilesRunIsNeverWrittenThrough)
{
    CFactoryScope factory(QuickReconnects());
    CheckAFolderSwappedForALinkIsNeverWrittenThrough(Record(), dir.Path(),
                                                     [&](const std::string& name, const std::string& content) {
                                                         Server().PutFile("swapping/" + name, content);
                                                         return "/swapping/" + name;
                                                     });
}

// While a download replaces a file, the pane of its target is told of the file at the target's
// name as it is on disk: the old file stays whole there until the new one is put in its place, so
// nothing is told while the new one grows beside it under its working name, and the new file once
// it is in place. Before, the pane showed the old file at the growing size of the download.
TEST_F(JobsAgainstProftpd, ThePaneIsToldOfAReplacedFileAsItIsOnDisk)
{
    CFactoryScope factory(QuickReconnects());
    // About three seconds at the server's 20 MB/s: the rows are refreshed once a second.
    const std::string content = testsupport::PatternBytes(60 * 1024 * 1024, 14);
    Server().PutFile("told/new.bin", content);
    const auto target = dir.Path() / "told.bin";
    ASSERT_TRUE(testsupport::WriteWholeFile(target, "the old file"));
    auto job = jobtest::MakeFileJob(Record(), false, "/told/new.bin", target.string(), false, window, content.size());
    job->SetReplaceTarget(true);
    struct STold {
        std::uint64_t size;     // what the pane was told
        std::uint64_t onDisk;   // the file at the target's name then
    };
    std::mutex lock;
    std::vector<STold> told;
    job->SetCompletionCallback([&](const WIN32_FIND_DATAW& entry) {
        std::error_code error;
        const std::uint64_t onDisk = std::filesystem::file_size(std::filesystem::path(entry.cFileName), error);
        std::lock_guard<std::mutex> guard(lock);
        told.push_back({GetFindDataSize(entry), error ? 0 : onDisk});
    });
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    ASSERT_TRUE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(told.empty());
    for (const STold& entry : told)
        EXPECT_EQ(entry.size, entry.onDisk) << "the pane was told a size that no file at the name had";
    EXPECT_EQ(told.back().size, content.size());
}

TEST_F(JobsAgainstProftpd, AReplacingDownloadOfTheLongestNamesWritesAWorkingNameThatFits)
{
    CFactoryScope factory(QuickReconnects());
    CheckReplacingDownloadsOfTheLongestNames(
        Record(), dir.Path(),
        [&](const std::string& name, const std::string& content) {
            Server().PutFile("longest/" + name, content);
            return "/longest/" + name;
        },
        window);
}

TEST_F(JobsAgainstProftpd, APausedDownloadStopsItsBytesShortOfTheEnd)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(100 * 1024 * 1024, 8);
    Server().PutFile("paused.bin", content);
    const auto target = dir.Path() / "paused.bin";
    auto job = jobtest::MakeFileJob(Record(), false, "/paused.bin", target.string(), false, window, content.size());
    job->Start();
    ExpectPauseStopsTheBytes(job, target, 5 * 1024 * 1024, content.size());
}

TEST_F(JobsAgainstProftpd, AMovedUploadUnlinksTheLocalSourceAndNotTheServersFileAtThatPath)
{
    CFactoryScope factory(QuickReconnects());
    const std::string content = testsupport::PatternBytes(1024 * 1024, 5);
    const auto local = dir.WriteFile("up/file.bin", content);
    // A file on the server at the very path of the local source.
    const auto decoy = Server().PutFile(local.relative_path(), "the server's own file");
    auto job = jobtest::MakeFileJob(Record(), true, local.string(), "/uploaded/file.bin", true, window, content.size());

    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(Server().RootDir() / "uploaded" / "file.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(testsupport::ReadWholeFile(decoy), "the server's own file");
}

// ---- ProFTPD, transfers held to 512 KB/s: the scheduler's limits over two saved servers ----

class SchedulingAgainstProftpd : public JobsAgainstProftpd
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR 512"};
        StartServer(options);
    }
};

TEST_F(SchedulingAgainstProftpd, TwelveDownloadsFromTwoSavedServersRunWithinBothLimits)
{
    CFactoryScope factory(QuickReconnects());
    CTransferOptionsScope limits(5, 3);
    const CRegisteredFtpServer servers[] = {Record("first"), Record("second")};
    std::vector<std::string> contents;
    std::vector<std::shared_ptr<CFileTransfer>> jobs;
    std::filesystem::create_directory(dir.Path() / "sched");
    for (int i = 0; i < 12; ++i) {
        contents.push_back(testsupport::PatternBytes(1024 * 1024, 100 + i));
        const std::string name = "sched/" + std::to_string(i) + ".bin";
        Server().PutFile(name, contents.back());
        jobs.push_back(jobtest::MakeFileJob(servers[i % 2], false, "/" + name, (dir.Path() / name).string(), false, window,
                                            contents.back().size()));
        CTransferLimiter::Instance().RegisterTransfer(jobs.back());
    }
    CTransferLimiter::Instance().ScheduleTransfers();

    std::size_t worstTotal = 0, worstPerServer = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        std::map<std::wstring, std::size_t> running;
        std::size_t total = 0, complete = 0;
        for (const auto& job : jobs) {
            if (job->IsRunning()) {
                ++running[std::wstring(job->GetServer().Name.c_str())];
                ++total;
            }
            complete += job->IsComplete() ? 1 : 0;
        }
        worstTotal = std::max(worstTotal, total);
        for (const auto& [name, count] : running) worstPerServer = std::max(worstPerServer, count);
        if (complete == jobs.size()) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(worstTotal, 5u);
    EXPECT_LE(worstPerServer, 3u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(jobs[i]->IsComplete()) << jobs[i]->GetStatus().GetText(true).ToUtf8();
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "sched" / (std::to_string(i) + ".bin")) == contents[i]);
    }
    // A job reads as complete once its client is gone; it gives its slot back right after.
    EXPECT_TRUE(jobtest::WaitUntil([] { return CTransferLimiter::Instance().GetRunningCount() == 0; }))
        << CTransferLimiter::Instance().GetRunningCount() << " slots still taken";
}

// ---- OpenSSH sshd: the session's sshd killed, and the replace of a target whose ends match ----

class JobsAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }

    CRegisteredFtpServer Record() const { return testsupport::SshdRecord(Server()); }

    testsupport::CTempDir dir{"corvane-jobs"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
};

TEST_F(JobsAgainstSshd, AMovedDownloadCutByAKilledSessionResumesAndOnlyThenDeletesItsSource)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(50 * 1024 * 1024, 6);
    const auto source = Server().PutFile("moved.bin", content);
    const auto target = dir.Path() / "moved.bin";
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), true, window, content.size());

    job->Start();
    ASSERT_TRUE(WaitForBytes(job, 10 * 1024 * 1024)) << job->GetStatus().GetText(true).ToUtf8();
    KillSessions(Server().Pid());
    const bool cutInTheMiddle = job->GetStatus().result.code == Ftp::kInProgress;
    EXPECT_TRUE(std::filesystem::exists(source));
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(cutInTheMiddle) << "the transfer ended before the kill";
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
    EXPECT_FALSE(std::filesystem::exists(source));
}

// A transfer the server refuses shows the reason once, in the job's result and in the status line:
// the server's own message is added to our words for its status only when it says more than they do.
TEST_F(JobsAgainstSshd, ARefusalShowsItsReasonOnce)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = "refused bytes";
    Server().PutFile("unreadable.bin", content);
    Server().PutFile("readonly/kept.bin", content);
    ASSERT_EQ(::chmod((Server().HomeDir() / "unreadable.bin").c_str(), 0000), 0);
    ASSERT_EQ(::chmod((Server().HomeDir() / "readonly").c_str(), 0555), 0);
    const auto local = dir.Path() / "local.bin";
    ASSERT_TRUE(testsupport::WriteWholeFile(local, content));
    struct Case {
        const char* name;
        bool upload;
        std::string source;
        std::string target;
        const char* result;   // the job's result text
    };
    const Case cases[] = {
        {"a download of a file the user may not read", false, (Server().HomeDir() / "unreadable.bin").string(),
         (dir.Path() / "unreadable.bin").string(), "Permission denied."},
        {"a download of a file that is not there", false, (Server().HomeDir() / "missing.bin").string(),
         (dir.Path() / "missing.bin").string(), "No such file."},
        {"an upload into a folder the user may not write", true, local.string(),
         (Server().HomeDir() / "readonly" / "new.bin").string(), "Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseWindow = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(Record(), c.upload, c.source, c.target, false, caseWindow, content.size());
        job->Start();
        const std::string line = "Transfer of " + c.source + " : ";
        ASSERT_TRUE(caseWindow->WaitForMessage(line, 30s)) << jobtest::DescribeStatus(job->GetStatus());
        for (const std::string& message : caseWindow->Messages()) {
            if (message.rfind(line, 0) == 0) {
                EXPECT_EQ(message, line + plib::TString::FromUtf8(c.result).ToLower().ToUtf8());
            }
        }
        ASSERT_TRUE(jobtest::WaitForEnd(job, 30s));
        EXPECT_EQ(job->GetStatus().result.GetText(true).ToUtf8(), c.result);
    }
    ::chmod((Server().HomeDir() / "readonly").c_str(), 0755);
    EXPECT_FALSE(std::filesystem::exists(Server().HomeDir() / "readonly" / "new.bin"));
}

TEST_F(JobsAgainstSshd, AReplacingDownloadLeavesTheOldFileAsItWasUntilTheNewOneIsWhole)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    CheckReplacingDownloads(
        Record(), dir.Path(),
        [&](const std::string& name, const std::string& content, std::time_t time) {
            const std::filesystem::path put = Server().PutFile(name, content);
            SetServerFileTime(put, time);
            return put.string();
        },
        [&](const std::string& name) { ASSERT_EQ(::chmod((Server().HomeDir() / name).c_str(), 0000), 0); },
        [&] { KillSessions(Server().Pid()); }, 64 * 1024 * 1024, 8 * 1024 * 1024);
}

TEST_F(JobsAgainstSshd, AReplacementInAFolderThatRefusesNewFilesSaysWhichAndKeepsTheOldFile)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    CheckAFolderThatRefusesTheWorkingFile(Record(), dir.Path(), [&](const std::string& name, const std::string& content) {
        return Server().PutFile(name, content).string();
    });
}

TEST_F(JobsAgainstSshd, AFolderSwappedForALinkWhileItsFilesRunIsNeverWrittenThrough)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    CheckAFolderSwappedForALinkIsNeverWrittenThrough(Record(), dir.Path(),
                                                     [&](const std::string& name, const std::string& content) {
                                                         return Server().PutFile(name, content).string();
                                                     });
}

TEST_F(JobsAgainstSshd, AReplacingDownloadOfTheLongestNamesWritesAWorkingNameThatFits)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    CheckReplacingDownloadsOfTheLongestNames(
        Record(), dir.Path(),
        [&](const std::string& name, const std::string& content) { return Server().PutFile(name, content).string(); },
        window);
}

TEST_F(JobsAgainstSshd, APausedDownloadStopsItsBytesShortOfTheEnd)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(400 * 1024 * 1024, 9);
    const auto source = Server().PutFile("paused.bin", content);
    const auto target = dir.Path() / "paused.bin";
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
    job->Start();
    ExpectPauseStopsTheBytes(job, target, 1024 * 1024, content.size());
}

// A download paused and resumed in one run of the program is proven as one run would be: the part
// before the pause is this job's own. A part that nothing checked (the file was there before, or it
// changed between the runs) leaves the copy "Received, not proven", and its tool tip and the
// connection log say which part: the bytes that were there before, not the size at the pause. The
// pause logs that the transfer was stopped, never that it finished.
TEST_F(JobsAgainstSshd, APausedAndResumedDownloadIsProvenAndAnUncheckedPartSaysWhy)
{
    const std::string content = testsupport::PatternBytes(3 * 1024 * 1024, 12);
    const auto source = Server().PutFile("resumed.bin", content);
    const struct {
        const char* name;
        bool partBefore;       // the first MiB lies in the local file before the job starts
        bool changedBetween;   // the local part changes (same length) between the pause and the resume
        bool proven;
    } cases[] = {
        {"paused and resumed", false, false, true},
        {"a part that was there before", true, false, false},
        {"the part changed between the runs", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ftptest::CLogCollector>();
        CFactoryScope factory(QuickReconnects(knownHosts, log));
        const auto target = dir.Path() / (std::string(c.name) + ".bin");
        if (c.partBefore) std::ofstream(target, std::ios::binary) << content.substr(0, 1024 * 1024);
        auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
        {
            // Held to 1 MB/s until the pause, so that it lands in the middle.
            CTransferOptionsScope slow(10, 10, 1024 * 1024);
            job->Start();
            ASSERT_TRUE(WaitForBytes(job, (c.partBefore ? 1024 * 1024 : 0) + 256 * 1024))
                << job->GetStatus().GetText(true).ToUtf8();
            job->Pause(false, false);
            ASSERT_TRUE(jobtest::WaitUntil([&] { return job->IsRunEnded(); }));
        }
        // The pause stopped the transfer: it did not finish (where the stop lands, in the data or
        // before it, decides whether it says "was stopped").
        EXPECT_FALSE(log->Contains("Finished transferring")) << "a paused transfer logged that it finished";
        std::error_code error;
        const auto part = std::filesystem::file_size(target, error);
        ASSERT_FALSE(error);
        ASSERT_LT(part, content.size()) << "the pause came after the end";
        if (c.changedBetween) {
            // Other bytes in the middle of the part, its length as it was.
            std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(part / 2));
            file.write("changed", 7);
        }
        ASSERT_TRUE(ResumeToTheEnd(job));
        const CFileTransfer::CTransferStatus status = job->GetStatus();
        ASSERT_TRUE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
        EXPECT_TRUE(log->Contains("Finished transferring " + target.string()));
        if (!c.changedBetween) {
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the resumed file differs";
        }
        if (c.proven) {
            EXPECT_FALSE(status.IsNotProven()) << jobtest::DescribeStatus(status);
            EXPECT_EQ(status.GetText(false).ToUtf8(), "Complete");
            continue;
        }
        EXPECT_EQ(status.GetText(false).ToUtf8(), "Received, not proven");
        const std::string why = "Received, but not proven: the first ";
        const std::string detail = status.GetText(true).ToUtf8();
        EXPECT_EQ(detail.rfind(why, 0), 0u) << detail;
        EXPECT_NE(detail.find("bytes were in the local file before this transfer, and nothing checked them against "
                              "the server's file"),
                  std::string::npos)
            << detail;
        EXPECT_TRUE(log->Contains(why)) << "the connection log does not say why";
        // The part that nothing checked is the one that was there before the job, not the size
        // the file had at the pause.
        const std::string first = "the first " + std::to_string(c.partBefore ? 1024 * 1024 : part) + " bytes were";
        EXPECT_NE(detail.find(first), std::string::npos) << detail;
        if (c.changedBetween) {
            EXPECT_TRUE(log->Contains("changed since an earlier run of this transfer"));
        }
    }
}

TEST_F(JobsAgainstSshd, AReplacedShorterTargetWhoseEndsMatchEndsAsTheSource)
{
    CFactoryScope factory(QuickReconnects(knownHosts));
    const std::string content = testsupport::PatternBytes(4 * 1024 * 1024, 7);
    const auto source = Server().PutFile("replace.bin", content);
    // An older, shorter file: its first and last 1000 bytes are the source's, the middle is not.
    std::string old = content.substr(0, 2 * 1024 * 1024);
    for (std::size_t i = 1000; i + 1000 < old.size(); ++i) old[i] = static_cast<char>(~old[i]);
    const auto target = dir.WriteFile("replace.bin", old);
    auto job = jobtest::MakeFileJob(Record(), false, source.string(), target.string(), false, window, content.size());
    job->SetReplaceTarget(true);

    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
    const auto status = job->GetStatus();
    EXPECT_TRUE(status.result.code == 0 || status.result.code == 4) << status.GetText(true).ToUtf8();
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the old file was continued";
}

}  // namespace
