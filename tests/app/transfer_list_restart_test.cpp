// corvane-test: serial
// The queued transfers outlive the program: the client downloads a folder of 200 files from a
// ProFTPD held slow, one of its files is paused, and the program is quit while files are still
// on their way. Started again, the list comes back from "UILayout.xml" with its tree, sizes and
// states, the interrupted files waiting; a further start finishes them with the server's bytes
// while the paused file stays paused. The first start drives the download through the program's
// test download hook (CORVANE_TEST_DOWNLOAD); the list is read from the file each run leaves.
#include "client_processes.h"

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "panes/jobs/file_transfer.h"
#include "panes/jobs/transfer_list.h"
#include "transfer/options.h"

#include "../panes/job_test_support.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

#include <cstdio>
#include <functional>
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

    static bool WaitFor(const std::function<bool()>& done, long milliseconds)
    {
        const auto start = Clock::now();
        while (!done()) {
            if (ElapsedMilliseconds(start) > milliseconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The local copies that hold the server's bytes, by index. `dated`: only those that also carry
    // the server's file time, which a download sets once its transfer has ended.
    std::set<int> IdenticalFiles(bool dated = false) const
    {
        std::set<int> identical;
        for (int i = 0; i < kFiles; ++i) {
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
        ASSERT_EQ(records.size(), static_cast<std::size_t>(kFiles + 1));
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
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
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
        GTEST_SKIP() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    for (int i = 0; i < kFiles; ++i) {
        m_Contents.push_back(FileContent(i));
        fs::last_write_time(ftp.PutFile("pub/tree/" + FileName(i), m_Contents.back()), kServerFileTime);
    }
    const std::string paused = "/pub/tree/" + FileName(kPaused);

    // First run: two transfers at a time; the folder is downloaded, one file paused, and the
    // program quit once a few files have arrived.
    SetLimits(2, 2);
    m_Env.Set("CORVANE_TEST_DOWNLOAD", "tree|" + m_Local.string() + "/|" + FileName(kPaused));
    pid_t pid = StartListening();
    plib::CChannelMessage open;
    open.Verb = plib::ChannelVerb::Open;
    open.Fields = {plib::TString::FromUtf8("ftp://alice:secret1@127.0.0.1:" + std::to_string(ftp.FtpPort()) + "/pub/")};
    ASSERT_EQ(plib::SendChannelMessageTo(plib::TString::FromUtf8(SocketOf(pid).string()), open, 10000),
              plib::ChannelReply::Ok);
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
    // A job gives its connection up as it ends: once the server has no session left, every job
    // has ended (reloaded jobs carry no server file time to tell by).
    EXPECT_TRUE(WaitFor([&] { return IdenticalFiles() == everyButPaused; }, 60000))
        << IdenticalFiles().size() << " files arrived\n" << Logs() << ftp.LogTail();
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
    // Every file that was interrupted came through whole.
    const std::set<int> after = IdenticalFiles();
    for (std::size_t i = 1; i < quit.size(); ++i)
        if (WasInterrupted(quit[i])) {
            EXPECT_EQ(after.count(IndexOf(quit[i])), 1u) << quit[i];
        }
}
