// corvane-test: serial
// The queued transfers outlive the program: the client downloads a folder of 200 files from a
// ProFTPD held slow, one of its files is paused, and the program is quit while files are still
// on their way. Started again, the list comes back from "UILayout.xml" with its tree, sizes and
// states, the interrupted files waiting; a further start finishes them with the server's bytes
// while the paused file stays paused. The queue also outlives a kill: the program writes the list
// while it runs, so after a kill -9 mid-download the next start finishes the rest without fetching
// a file again that the list already had complete. The first start drives the download through the
// program's test download hook (CORVANE_TEST_DOWNLOAD); the list is read from the file each run
// leaves. A download from a server that cuts it short (226 after the first MiB of 5, 426, the control
// connection dropped) is never saved complete and never gets the server's date; one whose repeat the
// server resumes ("REST") is.
#include "client_processes.h"

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "base/working_entry.h"
#include "queue/file_transfer.h"
#include "queue/transfer_list.h"
#include "transfer/options.h"

#include "../queue/download_endings_peer.h"
#include "../queue/job_test_support.h"
#include "../transfer/ftp_test_support.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <sstream>
#include <map>
#include <set>

namespace {

using namespace clienttest;
using Status = CFileTransfer::CTransferStatus;

constexpr int kFiles = 200;
// The server's files are dated in 2020, so a local copy with a newer time is still being written.
const fs::file_time_type kServerFileTime = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}});
const fs::file_time_type kNewerThanServerFiles = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2021} / 1 / 1}});
constexpr int kPaused = 150;

std::string FileName(int index)
{
    char name[32];
    std::snprintf(name, sizeof(name), "file-%03d.bin", index);
    return name;
}

// Sizes from 4 KB to 40 KB, each file's bytes its own.
std::string FileContent(int index)
{
    return testsupport::PatternBytes(4096 + static_cast<std::size_t>(index) * 7919 % 36864, static_cast<unsigned>(index));
}

// One saved record as the test compares it.
struct SRecord {
    std::string source, target;
    std::uint64_t size = 0, bytes = 0;
    int state = 0, code = 0;
    bool complete = false, folder = false;
    int parent = -1;
};

std::ostream& operator<<(std::ostream& out, const SRecord& r)
{
    return out << r.source << " -> " << r.target << " size " << r.size << " bytes " << r.bytes << " state " << r.state
               << " code " << r.code << (r.complete ? " complete" : "") << " parent " << r.parent;
}

bool IsDoneCode(int code) { return code == Ftp::kComplete || code == Ftp::kTransferComplete; }

// Interrupted: the job was transferring when the program went.
bool WasInterrupted(const SRecord& r) { return !r.complete && r.state == Status::kActive && r.code == Ftp::kInProgress; }

class TransferListRestart : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Close all active connections=6\n");
        m_Env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
        m_Local = m_Home.Path() / "downloads";
        fs::create_directories(m_Local);
    }

    // The limits of the next start ("TransferOptions.xml" in the data folder).
    void SetLimits(std::uint32_t total, std::uint32_t perServer) const
    {
        TransferOptions options;
        options.SimultaneousTransferLimit = total;
        options.SimultaneousTransferLimitPerServer = perServer;
        ASSERT_TRUE(SaveTransferOptions(options, plib::TString::FromUtf8((DataFolder() / "TransferOptions.xml").string())));
    }

    // Starts the program and waits until it listens; its process id.
    pid_t StartListening()
    {
        plib::CProcess& process = Start();
        const auto pid = static_cast<pid_t>(process.GetProcessId());
        EXPECT_TRUE(WaitUntilListening(pid)) << Logs();
        return pid;
    }

    // Quits the program as the window's close does, and waits for its end.
    void Quit(pid_t pid)
    {
        ASSERT_EQ(Send(pid, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_EQ(WaitForEnd(*m_Started.back(), 60000), 0) << Logs();
    }

    // The local copies that hold the server's bytes, by index. `dated`: only those that also carry
    // the server's file time, which a download sets once its transfer has ended.
    std::set<int> IdenticalFiles(bool dated = false) const
    {
        std::set<int> identical;
        for (int i = 0; i < static_cast<int>(m_Contents.size()); ++i) {
            const fs::path path = m_Local / "tree" / FileName(i);
            std::error_code error;
            if (fs::file_size(path, error) != m_Contents[static_cast<std::size_t>(i)].size() || error)
                continue;
            if (dated && fs::last_write_time(path, error) >= kNewerThanServerFiles)
                continue;
            if (testsupport::ReadWholeFile(path) == m_Contents[static_cast<std::size_t>(i)])
                identical.insert(i);
        }
        return identical;
    }

    // The transfer records of the layout file the last run left.
    std::vector<SRecord> SavedList() const
    {
        std::vector<SRecord> records;
        const std::string path = (DataFolder() / "UILayout.xml").string();
        std::FILE* file = std::fopen(path.c_str(), "rb");
        EXPECT_NE(file, nullptr) << path;
        if (!file)
            return records;
        const plib::SharedFile shared = plib::CreateSharedFile(file);
        plib::CFastXmlArchive::SkipByteOrderMark(file);
        plib::CFastXmlArchive archive(shared, false);
        if (!archive.FindElement(L"*") || !archive.FindElement(L"Transfers")) {
            ADD_FAILURE() << "no Transfers section in " << path;
            return records;
        }
        ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                         [&](const std::shared_ptr<CFileTransfer>& job) {
                             SRecord r;
                             r.source = plib::TString(job->GetSourceEntry().cFileName).ToUtf8();
                             r.target = job->GetTargetPath().ToUtf8();
                             r.size = job->GetSize();
                             r.bytes = job->GetBytesTransferred();
                             r.state = job->GetStatus().state;
                             r.code = job->GetStatus().result.code;
                             r.complete = job->IsComplete();
                             r.folder = job->IsFolder();
                             r.parent = job->ParentTransferIndex;
                             records.push_back(r);
                         });
        return records;
    }

    // The file's index from a record's source ("/pub/tree/file-017.bin"); -1 for another name.
    static int IndexOf(const SRecord& r)
    {
        const std::string prefix = "/pub/tree/file-";
        if (r.source.rfind(prefix, 0) != 0 || r.source.size() != prefix.size() + 7)
            return -1;
        return std::stoi(r.source.substr(prefix.size(), 3));
    }

    // The folder record first, then one record per file below it, each with its size and target.
    void ExpectTree(const std::vector<SRecord>& records) const
    {
        ASSERT_EQ(records.size(), m_Contents.size() + 1);
        EXPECT_TRUE(records[0].folder) << records[0];
        EXPECT_EQ(records[0].source, "/pub/tree");
        EXPECT_EQ(records[0].parent, -1);
        std::set<int> seen;
        for (std::size_t i = 1; i < records.size(); ++i) {
            const SRecord& r = records[i];
            const int index = IndexOf(r);
            ASSERT_GE(index, 0) << r;
            seen.insert(index);
            EXPECT_EQ(r.parent, 0) << r;
            EXPECT_EQ(r.size, m_Contents[static_cast<std::size_t>(index)].size()) << r;
            EXPECT_EQ(r.target, (m_Local / "tree" / FileName(index)).string()) << r;
        }
        EXPECT_EQ(seen.size(), m_Contents.size());
    }

    // The server's files file-000.bin ... below pub/tree, dated in 2020.
    void PutTree(const testsupport::CProftpdServer& ftp, int count)
    {
        for (int i = 0; i < count; ++i) {
            m_Contents.push_back(FileContent(i));
            fs::last_write_time(ftp.PutFile("pub/tree/" + FileName(i), m_Contents.back()), kServerFileTime);
        }
    }

    // Asks the program to open the server's "/pub/" in a pane (the hook downloads from there).
    void OpenServer(pid_t pid, const testsupport::CProftpdServer& ftp) const { OpenServer(pid, ftp.FtpPort()); }
    void OpenServer(pid_t pid, int port) const
    {
        ASSERT_EQ(OpenUrl(pid, "ftp://alice:secret1@127.0.0.1:" + std::to_string(port) + "/pub/"), plib::ChannelReply::Ok);
    }

    // A download of the server's "big.bin" to `target` that replaces the user's `older` file there,
    // killed (-9) once its working file (`working`) has bytes, before the transfer list was saved
    // with it: the list the kill left does not name it.
    void KillWhileTheWorkingFileGrows(testsupport::CProftpdServer& ftp, const fs::path& target, const std::string& older,
                                      fs::path& working)
    {
        // Slow after the first 4 KB: the kill lands while the working file is being written.
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR 48:4096"};
        if (!ftp.Start(options) && ftp.EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
        ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
        ftp.PutFile("pub/big.bin", testsupport::PatternBytes(4 * 1024 * 1024, 77));
        ASSERT_TRUE(testsupport::WriteWholeFile(target, older));
        testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Close all active connections=6\noverwrite|=1\n");

        m_Env.Set("CORVANE_TEST_DOWNLOAD", target.filename().string() + "|" + target.parent_path().string() + "/|no-such-file");
        const pid_t pid = StartListening();
        OpenServer(pid, ftp);
        if (HasFatalFailure())
            return;
        working = plib::NameWithSuffix(target.string(), plib::kWorkingEntryMarker);
        ASSERT_TRUE(WaitFor([&] {
            std::error_code error;
            return fs::exists(working, error) && fs::file_size(working, error) > 0;
        }, 60000)) << Logs() << ftp.LogTail();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_EQ(WaitForEnd(*m_Started.back(), 20000), 128 + SIGKILL);
        m_Env.Set("CORVANE_TEST_DOWNLOAD", std::nullopt);
        ASSERT_TRUE(fs::exists(working));
        // The list the kill left names no working file (the row may be there, saved before its run
        // made one). The file holds UTF-16LE text.
        std::error_code error;
        if (fs::exists(DataFolder() / "UILayout.xml", error)) {
            std::string marker;
            for (const char c : std::string(plib::kWorkingEntryMarker)) marker += std::string(1, c) + std::string(1, '\0');
            ASSERT_EQ(testsupport::ReadWholeFile(DataFolder() / "UILayout.xml").find(marker), std::string::npos)
                << "the list named the working file before the kill";
        }
    }

    testsupport::CScopedEnv m_Env;
    fs::path m_Local;
    std::vector<std::string> m_Contents;
};

}  // namespace

TEST_F(TransferListRestart, AFolderQuitMidTransferComesBackWaitingAndFinishesWhileThePausedFileStaysPaused)
{
    // After the first 4 KB of each file, 48 KB/s per session: a file takes up to 0.75 s.
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 48:4096"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    PutTree(ftp, kFiles);
    const std::string paused = "/pub/tree/" + FileName(kPaused);

    // First run: two transfers at a time; the folder is downloaded, one file paused, and the
    // program quit once a few files have arrived.
    SetLimits(2, 2);
    m_Env.Set("CORVANE_TEST_DOWNLOAD", "tree|" + m_Local.string() + "/|" + FileName(kPaused));
    pid_t pid = StartListening();
    OpenServer(pid, ftp);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitFor([&] { return Logs().find("Test download: paused") != std::string::npos; }, 30000))
        << Logs() << ftp.LogTail();
    EXPECT_NE(Logs().find("Test download: paused " + paused + ", now Paused"), std::string::npos) << Logs();
    ASSERT_TRUE(WaitFor([&] { return IdenticalFiles(true).size() >= 8; }, 30000)) << Logs();
    Quit(pid);
    m_Env.Set("CORVANE_TEST_DOWNLOAD", std::nullopt);

    const std::vector<SRecord> quit = SavedList();
    ExpectTree(quit);
    if (HasFatalFailure() || quit.empty())
        return;
    std::size_t interrupted = 0, waiting = 0, complete = 0;
    for (std::size_t i = 1; i < quit.size(); ++i) {
        const SRecord& r = quit[i];
        interrupted += WasInterrupted(r) ? 1 : 0;
        waiting += r.state == Status::kWaiting ? 1 : 0;
        complete += r.complete ? 1 : 0;
        if (r.source == paused) {
            EXPECT_EQ(r.state, Status::kPaused) << r;
            EXPECT_FALSE(r.complete) << r;
        }
    }
    EXPECT_GE(interrupted, 1u) << "the quit did not land mid-transfer";
    EXPECT_GE(waiting, 1u);
    EXPECT_GE(complete, 1u);
    const std::set<int> before = IdenticalFiles();
    for (std::size_t i = 1; i < quit.size(); ++i)
        if (quit[i].complete) {
            EXPECT_EQ(before.count(IndexOf(quit[i])), 1u) << quit[i];
        }
    EXPECT_EQ(before.count(kPaused), 0u);
    std::error_code error;
    const bool pausedFileThere = fs::exists(m_Local / "tree" / FileName(kPaused), error);
    const std::string pausedBytes = pausedFileThere ? testsupport::ReadWholeFile(m_Local / "tree" / FileName(kPaused)) : "";

    // Second run, where no transfer may start: the list as it comes back.
    SetLimits(0, 2);
    pid = StartListening();
    Quit(pid);
    const std::vector<SRecord> restored = SavedList();
    ExpectTree(restored);
    ASSERT_EQ(restored.size(), quit.size());
    for (std::size_t i = 0; i < quit.size(); ++i) {
        const SRecord& was = quit[i];
        const SRecord& now = restored[i];
        SCOPED_TRACE(::testing::Message() << "was " << was << ", now " << now);
        EXPECT_EQ(now.source, was.source);
        EXPECT_EQ(now.parent, was.parent);
        if (i == 0)
            continue;
        EXPECT_EQ(now.complete, was.complete);
        if (was.complete) {
            EXPECT_TRUE(IsDoneCode(now.code));
            EXPECT_EQ(now.bytes, now.size);
        } else if (was.state == Status::kPaused) {
            EXPECT_EQ(now.state, Status::kPaused);
        } else {
            // Interrupted or not yet started: waiting, with what had arrived.
            EXPECT_EQ(now.state, Status::kWaiting);
            EXPECT_EQ(now.bytes, was.bytes);
        }
    }

    // Third run with room for twenty transfers: everything but the paused file arrives.
    SetLimits(20, 20);
    pid = StartListening();
    std::set<int> everyButPaused;
    for (int i = 0; i < kFiles; ++i)
        if (i != kPaused)
            everyButPaused.insert(i);
    // A reloaded job sets the server's file time as it ends, as a job of the first run does (its
    // record keeps the time the listing gave).
    EXPECT_TRUE(WaitFor([&] { return IdenticalFiles(true) == everyButPaused; }, 60000))
        << IdenticalFiles(true).size() << " files arrived with the server's time, " << IdenticalFiles().size()
        << " arrived\n" << Logs() << ftp.LogTail();
    EXPECT_TRUE(WaitFor([&] { return jobtest::Descendants(ftp.Pid()).empty(); }, 20000));
    Quit(pid);
    const std::vector<SRecord> finished = SavedList();
    ExpectTree(finished);
    for (std::size_t i = 1; i < finished.size(); ++i) {
        const SRecord& r = finished[i];
        if (r.source == paused) {
            EXPECT_EQ(r.state, Status::kPaused) << r;
            EXPECT_FALSE(r.complete) << r;
        } else {
            EXPECT_TRUE(r.complete) << r;
            EXPECT_TRUE(IsDoneCode(r.code)) << r;
            EXPECT_EQ(r.bytes, r.size) << r;
        }
    }
    // The paused file was left as the first run left it.
    EXPECT_EQ(fs::exists(m_Local / "tree" / FileName(kPaused), error), pausedFileThere);
    if (pausedFileThere) {
        EXPECT_EQ(testsupport::ReadWholeFile(m_Local / "tree" / FileName(kPaused)), pausedBytes);
    }
    // Every file that was interrupted came through whole, with the server's time.
    const std::set<int> after = IdenticalFiles(true);
    for (std::size_t i = 1; i < quit.size(); ++i)
        if (WasInterrupted(quit[i])) {
            EXPECT_EQ(after.count(IndexOf(quit[i])), 1u) << quit[i];
        }
}

TEST_F(TransferListRestart, AfterAKillMidDownloadTheNextStartFinishesTheRestAndFetchesNoCompleteFileAgain)
{
    constexpr int kTreeFiles = 100;
    // As above, 48 KB/s per session after each file's first 4 KB; every command goes to the log
    // with its arguments, so that each RETR can be counted.
    const fs::path commandLog = m_Home.Path() / "ftp-commands.log";
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 48:4096", "LogFormat commands \"%P %m %J\"",
                           "ExtendedLog " + commandLog.string() + " ALL commands"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    PutTree(ftp, kTreeFiles);
    // The RETR lines of the log for each file index, from byte `from` of the log on.
    auto retrieved = [&](std::size_t from) {
        std::map<int, int> counts;
        std::error_code error;
        if (!fs::exists(commandLog, error))
            return counts;
        const std::string log = testsupport::ReadWholeFile(commandLog);
        std::istringstream lines(log.substr(std::min(from, log.size())));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t retr = line.find(" RETR ");
            const std::size_t name = line.find("file-", retr == std::string::npos ? line.size() : retr);
            if (retr != std::string::npos && name != std::string::npos && name + 8 <= line.size())
                ++counts[std::stoi(line.substr(name + 5, 3))];
        }
        return counts;
    };

    // First run: five at a time; killed once the list the program keeps writing shows files complete.
    SetLimits(5, 5);
    m_Env.Set("CORVANE_TEST_DOWNLOAD", "tree|" + m_Local.string() + "/|no-such-file");
    const pid_t pid = StartListening();
    OpenServer(pid, ftp);
    if (HasFatalFailure())
        return;
    auto completeInList = [&] {
        std::error_code error;
        if (!fs::exists(DataFolder() / "UILayout.xml", error))
            return std::size_t(0);
        std::size_t complete = 0;
        for (const SRecord& r : SavedList())
            complete += r.complete && !r.folder ? 1 : 0;
        return complete;
    };
    ASSERT_TRUE(WaitFor([&] { return completeInList() >= 10; }, 60000)) << Logs() << ftp.LogTail();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(WaitForEnd(*m_Started.back(), 20000), 128 + SIGKILL);
    m_Env.Set("CORVANE_TEST_DOWNLOAD", std::nullopt);

    // The list the kill left: the whole tree, the files it calls complete there with the server's
    // bytes, and the download cut in the middle.
    const std::vector<SRecord> killed = SavedList();
    ExpectTree(killed);
    if (HasFatalFailure())
        return;
    std::set<int> completeAtKill;
    for (std::size_t i = 1; i < killed.size(); ++i)
        if (killed[i].complete) {
            EXPECT_TRUE(IsDoneCode(killed[i].code)) << killed[i];
            completeAtKill.insert(IndexOf(killed[i]));
        }
    const std::set<int> identicalAtKill = IdenticalFiles();
    for (int index : completeAtKill)
        EXPECT_EQ(identicalAtKill.count(index), 1u) << FileName(index) << " is complete in the list but not on disk";
    EXPECT_LT(identicalAtKill.size(), static_cast<std::size_t>(kTreeFiles)) << "the kill did not land mid-download";
    // Every session of the killed program ends at the server before the log is read on.
    EXPECT_TRUE(WaitFor([&] { return jobtest::Descendants(ftp.Pid()).empty(); }, 30000));
    std::error_code error;
    const std::size_t logAtKill = fs::exists(commandLog, error) ? static_cast<std::size_t>(fs::file_size(commandLog)) : 0;
    EXPECT_FALSE(retrieved(0).empty()) << "the command log shows no RETR: " << commandLog;

    // Second run with room for twenty: the queue comes back and the rest arrives.
    SetLimits(20, 20);
    const pid_t again = StartListening();
    std::set<int> all;
    for (int i = 0; i < kTreeFiles; ++i)
        all.insert(i);
    // Each with the server's time, those finished after the restart too.
    EXPECT_TRUE(WaitFor([&] { return IdenticalFiles(true) == all; }, 90000))
        << IdenticalFiles(true).size() << " files arrived with the server's time, " << IdenticalFiles().size()
        << " arrived\n" << Logs() << ftp.LogTail();
    EXPECT_TRUE(WaitFor([&] { return jobtest::Descendants(ftp.Pid()).empty(); }, 30000));
    Quit(again);

    const std::map<int, int> fetchedAgain = retrieved(logAtKill);
    for (int index : completeAtKill)
        EXPECT_EQ(fetchedAgain.count(index), 0u) << FileName(index) << " was complete and was fetched again";
    for (int index : all)
        if (!completeAtKill.count(index)) {
            EXPECT_GE(fetchedAgain.count(index) + (identicalAtKill.count(index) ? 1u : 0u), 1u) << FileName(index);
        }
    const std::vector<SRecord> finished = SavedList();
    ExpectTree(finished);
    for (std::size_t i = 1; i < finished.size(); ++i) {
        EXPECT_TRUE(finished[i].complete) << finished[i];
        EXPECT_EQ(finished[i].bytes, finished[i].size) << finished[i];
    }
}

TEST_F(TransferListRestart, ADownloadCutShortIsSavedUnfinishedAndUndatedAndOnlyAResumedWholeFileIsComplete)
{
    ftptest::CScriptedPeer peer(endingstest::PeerScript(), true);
    ASSERT_NE(peer.Port(), 0);
    const std::string served = endingstest::Served();
    const struct {
        const char* name;
        int code;                 // the job's final code
        std::uint64_t localSize;  // the local file's size afterwards
    } cases[] = {
        {"cut-226", Ftp::kConnectionLost, endingstest::kCut},
        {"cut-426", Ftp::kConnectionLost, endingstest::kCut},
        {"cut-control", Ftp::kConnectionLost, endingstest::kCut},
        {"cut-once", Ftp::kTransferComplete, endingstest::kFileSize},
    };
    SetLimits(5, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string("/pub/") + c.name;
        m_Env.Set("CORVANE_TEST_DOWNLOAD", std::string(c.name) + "|" + m_Local.string() + "/|no-such-file");
        const pid_t pid = StartListening();
        OpenServer(pid, peer.Port());
        if (HasFatalFailure())
            return;
        // The list the program writes while it runs, once the job has ended.
        auto ended = [&] {
            std::error_code error;
            if (!fs::exists(DataFolder() / "UILayout.xml", error))
                return false;
            for (const SRecord& r : SavedList())
                if (r.source == source && r.code != Ftp::kInProgress)
                    return true;
            return false;
        };
        EXPECT_TRUE(WaitFor(ended, 120000)) << Logs();
        Quit(pid);
        m_Env.Set("CORVANE_TEST_DOWNLOAD", std::nullopt);

        const bool complete = c.code == Ftp::kTransferComplete;
        const std::vector<SRecord> saved = SavedList();
        const auto record = std::find_if(saved.begin(), saved.end(), [&](const SRecord& r) { return r.source == source; });
        ASSERT_NE(record, saved.end()) << "no record of " << source;
        EXPECT_EQ(record->code, c.code) << *record;
        EXPECT_EQ(record->complete, complete) << *record;
        EXPECT_EQ(record->size, endingstest::kFileSize) << *record;
        EXPECT_EQ(record->bytes, c.localSize) << *record;
        const fs::path local = m_Local / c.name;
        std::error_code error;
        ASSERT_TRUE(fs::exists(local, error)) << local;
        EXPECT_EQ(fs::file_size(local, error), c.localSize);
        EXPECT_TRUE(testsupport::ReadWholeFile(local) == served.substr(0, c.localSize)) << "the local bytes differ";
        // The listing dates the files on the server's day; a copy written today is years later.
        struct stat info {};
        ASSERT_EQ(::stat(local.c_str(), &info), 0);
        const bool serversDay = std::llabs(static_cast<long long>(info.st_mtim.tv_sec) - endingstest::kServerTime) < 2 * 86400;
        EXPECT_EQ(serversDay, complete) << "only a whole file carries the server's date";
        // The next case starts with an empty list.
        fs::remove(DataFolder() / "UILayout.xml", error);
    }
}

// A download that replaces a file is killed right after its working file got its first bytes, before
// the transfer list was saved with it: the next start finds the working file that the killed run made
// and that no row names, and removes it. A file of the user's whose name only looks like a working
// file stays, and so does the file the download was to replace.
TEST_F(TransferListRestart, AWorkingFileThatAKilledRunLeftWithoutARowGoesAtTheNextStart)
{
    testsupport::CProftpdServer ftp;
    const fs::path target = m_Local / "big.bin";
    const std::string older = "the user's older big.bin\n";
    const fs::path users = m_Local / "notes.txt.corvane-part";
    ASSERT_TRUE(testsupport::WriteWholeFile(users, "the user's own notes\n"));
    fs::path working;
    KillWhileTheWorkingFileGrows(ftp, target, older, working);
    if (HasFatalFailure() || IsSkipped())
        return;

    // The row (where the list kept one) makes a working file of its own again: the killed run's is
    // told by its inode.
    struct stat left {};
    ASSERT_EQ(::stat(working.c_str(), &left), 0);
    const auto stays = [&] {
        for (const auto& entry : fs::directory_iterator(m_Local)) {
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) == 0 && info.st_ino == left.st_ino && info.st_dev == left.st_dev)
                return true;
        }
        return false;
    };
    const pid_t again = StartListening();
    EXPECT_TRUE(WaitFor([&] { return !stays(); }, 30000)) << "the unnamed working file stayed\n" << Logs();
    EXPECT_EQ(testsupport::ReadWholeFile(target), older);
    EXPECT_EQ(testsupport::ReadWholeFile(users), "the user's own notes\n");
    Quit(again);
}

// The start's removal of the working files that killed runs left goes by the file each run made, not
// by the name: a file the user moved over the working file's name after the kill is not the file the
// killed run made, and it stays once the start has gone through that run's list (the list is gone).
TEST_F(TransferListRestart, AFileTheUserMovedOverAWorkingFileThatAKilledRunLeftStaysAtTheNextStart)
{
    testsupport::CProftpdServer ftp;
    fs::path working;
    KillWhileTheWorkingFileGrows(ftp, m_Local / "big.bin", "the user's older big.bin\n", working);
    if (HasFatalFailure() || IsSkipped())
        return;
    // The lists of the runs that have ended, which the next start goes through.
    std::vector<fs::path> lists;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(DataFolder() / "TransferFiles", error))
        if (entry.path().extension() == ".list")
            lists.push_back(entry.path());
    ASSERT_FALSE(lists.empty()) << "the killed run listed no working file in " << DataFolder() / "TransferFiles";
    const std::string users = "the user's own file, moved over the working file's name\n";
    ASSERT_TRUE(testsupport::WriteWholeFile(m_Local / "users.tmp", users));
    fs::rename(m_Local / "users.tmp", working);

    const pid_t again = StartListening();
    EXPECT_TRUE(WaitFor([&] {
        return std::none_of(lists.begin(), lists.end(), [](const fs::path& list) {
            std::error_code ignored;
            return fs::exists(list, ignored);
        });
    }, 30000)) << "the start did not go through the killed run's list\n" << Logs();
    EXPECT_TRUE(fs::exists(working, error) && testsupport::ReadWholeFile(working) == users) << working << " changed or gone";
    Quit(again);
}
