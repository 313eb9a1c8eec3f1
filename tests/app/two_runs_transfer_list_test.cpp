// corvane-test: serial
// Two runs of the client on one settings folder, as two log-ins of one user have them: one home and
// one data folder, a runtime folder and a copy of the program each. Both download a folder of their
// own from a ProFTPD held slow, so that both write the saved transfer list every few seconds while the
// other does; then one of them is closed or killed, the other saves again and is closed, and a fresh
// start reads the list. Every row of both runs is there. A row whose lock cannot be made (a file of
// the user's named TransferLocks in the data folder) runs in neither run. The downloads are driven by
// the program's test download hook (CORVANE_TEST_DOWNLOAD); the list is read from the file the runs
// leave.
#include "client_processes.h"

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "queue/file_transfer.h"
#include "queue/transfer_list.h"
#include "transfer/options.h"

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/under_ci.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <set>

namespace {

using namespace clienttest;

// A run of the program: its process, and the folder its message channel listens in.
struct SRun {
    pid_t pid = 0;
    plib::CProcess* process = nullptr;
    fs::path channels;
};

class TwoRunsOnOneSettingsFolder : public CClientProcesses {
protected:
    void SetUp() override
    {
        CClientProcesses::SetUp();
        m_Home.CopyProgram("CorvaneClient", "bin-y", "CorvaneClient");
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

    // Starts the program copy in `copy` ("bin", "bin-y") with the runtime folder `runtime` of its
    // log-in and `download` as its test download (empty: none), and waits until it listens.
    SRun StartRun(const std::string& copy, const std::string& runtime, const std::string& download)
    {
        const fs::path runtimeFolder = m_Home.Path() / runtime;
        fs::create_directories(runtimeFolder);
        fs::permissions(runtimeFolder, fs::perms::owner_all);
        m_Env.Set("XDG_RUNTIME_DIR", runtimeFolder.string());
        m_Env.Set("CORVANE_TEST_DOWNLOAD", download.empty() ? std::nullopt : std::optional<std::string>(download));
        m_Started.push_back(std::make_unique<plib::CProcess>(
            std::vector<plib::TString>{plib::TString::FromUtf8((m_Home.Path() / copy / "CorvaneClient").string())}));
        SRun run;
        run.process = m_Started.back().get();
        run.pid = static_cast<pid_t>(run.process->GetProcessId());
        run.channels = runtimeFolder / "corvane";
        EXPECT_TRUE(WaitFor([&] { return Send(run, plib::ChannelVerb::Ping) == plib::ChannelReply::Ok; }, 20000)) << Logs();
        return run;
    }

    plib::ChannelReply Send(const SRun& run, plib::ChannelVerb verb, const std::vector<std::string>& fields = {}) const
    {
        const fs::path socket = run.channels / ("CorvaneClient." + std::to_string(run.pid) + ".sock");
        if (!fs::exists(socket))
            return plib::ChannelReply::None;
        plib::CChannelMessage message;
        message.Verb = verb;
        for (const std::string& field : fields)
            message.Fields.push_back(plib::TString::FromUtf8(field));
        return plib::SendChannelMessageTo(plib::TString::FromUtf8(socket.string()), message, 10000);
    }

    // Quits the run as the window's close does, and waits for its end.
    void Quit(const SRun& run)
    {
        ASSERT_EQ(Send(run, plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_EQ(WaitForEnd(*run.process, 60000), 0) << Logs();
    }

    void Kill(const SRun& run)
    {
        ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
        EXPECT_EQ(WaitForEnd(*run.process, 60000), 128 + SIGKILL);
    }

    fs::path Layout() const { return DataFolder() / "UILayout.xml"; }

    // The saved list's file as it stands (each write renames a new file into place): its inode, 0
    // while there is none.
    ino_t LayoutInode() const
    {
        struct stat info {};
        return ::stat(Layout().c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // The saved records, in the file's order: each one's source, whether it is complete, and its
    // status as the row reads it, and with its detail.
    struct SSavedRecord {
        std::string source;
        bool complete = false;
        std::string status;
        std::string detail;
    };
    std::vector<SSavedRecord> SavedRecords() const
    {
        std::vector<SSavedRecord> records;
        const plib::SharedFile file = plib::OpenRegularFile(plib::TString::FromUtf8(Layout().string()));
        if (!*file)
            return records;
        plib::CFastXmlArchive::SkipByteOrderMark(*file);
        plib::CFastXmlArchive archive(file, false);
        if (!archive.FindElement(L"*") || !archive.FindElement(L"Transfers"))
            return records;
        ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                         [&](const std::shared_ptr<CFileTransfer>& job) {
                             records.push_back({plib::TString(job->GetSourceEntry().cFileName).ToUtf8(),
                                                job->HasCompleteFlag(), job->GetStatus().GetText(false).ToUtf8(),
                                                job->GetStatus().GetText(true).ToUtf8()});
                         });
        return records;
    }

    static std::string Describe(const std::vector<SSavedRecord>& records)
    {
        std::string text;
        for (const SSavedRecord& record : records)
            text += record.source + (record.complete ? " (complete): " : ": ") + record.detail + "\n";
        return text;
    }

    // The sources of the saved records, in the file's order.
    std::vector<std::string> SavedSources() const
    {
        std::vector<std::string> sources;
        for (const SSavedRecord& record : SavedRecords())
            sources.push_back(record.source);
        return sources;
    }

    // Whether the saved list holds every record of `tree` (its folder and each of its files).
    bool HoldsTree(const std::vector<std::string>& sources, const std::vector<std::string>& tree) const
    {
        return std::all_of(tree.begin(), tree.end(), [&](const std::string& source) {
            return std::count(sources.begin(), sources.end(), source) == 1;
        });
    }

    // The folder "pub/<name>" on the server with `count` files; the records a download of it saves.
    std::vector<std::string> PutFolder(const testsupport::CProftpdServer& ftp, const std::string& name, int count,
                                       std::size_t size) const
    {
        std::vector<std::string> records{"/pub/" + name};
        for (int i = 0; i < count; ++i) {
            const std::string file = name + "-" + std::to_string(i) + ".bin";
            ftp.PutFile("pub/" + name + "/" + file, testsupport::PatternBytes(size + static_cast<std::size_t>(i), 70u + static_cast<unsigned>(i)));
            records.push_back("/pub/" + name + "/" + file);
        }
        return records;
    }

    std::string Url(const testsupport::CProftpdServer& ftp) const
    {
        return "ftp://alice:secret1@127.0.0.1:" + std::to_string(ftp.FtpPort()) + "/pub/";
    }

    testsupport::CScopedEnv m_Env;
    fs::path m_Local;
};

}  // namespace

// Both runs download while the other saves. Run Y then ends (closed, or killed with -9) while X still
// downloads; X saves at least once more and is closed. A fresh start finds the rows of both runs.
// X's saves once wrote only X's window once the file was the one X had written last: Y's rows were
// gone for good.
TEST_F(TwoRunsOnOneSettingsFolder, TheSavedListKeepsBothRunsRowsWhicheverEndsFirstAndHow)
{
    // After the first 4 KB of each file, 48 KB/s per session.
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 48:4096"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();

    struct SCase {
        const char* name;
        bool killed;
    };
    const SCase cases[] = {{"Y closed first", false}, {"Y killed with -9", true}};
    int index = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string x = "x" + std::to_string(index), y = "y" + std::to_string(index);
        ++index;
        std::error_code ignored;
        fs::remove(Layout(), ignored);
        // One file at a time in each run: X's folder takes about 20 s, Y's about 10 s.
        const std::vector<std::string> xTree = PutFolder(ftp, x, 10, 96 * 1024);
        const std::vector<std::string> yTree = PutFolder(ftp, y, 5, 96 * 1024);
        SetLimits(1, 1);
        const SRun runX = StartRun("bin", "run", x + "|" + m_Local.string() + "/|" + x + "-9.bin");
        ASSERT_EQ(Send(runX, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
        const SRun runY = StartRun("bin-y", "run-y", y + "|" + m_Local.string() + "/|" + y + "-4.bin");
        ASSERT_EQ(Send(runY, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);

        // Both have saved, each merging what the other wrote.
        ASSERT_TRUE(WaitFor([&] { return HoldsTree(SavedSources(), xTree) && HoldsTree(SavedSources(), yTree); }, 60000))
            << Logs();
        if (c.killed)
            Kill(runY);
        else
            Quit(runY);
        // X writes the list again while it downloads, then its close writes it once more.
        const ino_t afterY = LayoutInode();
        ASSERT_TRUE(WaitFor([&] { return LayoutInode() != afterY; }, 60000)) << "X did not save after Y ended";
        Quit(runX);

        // A fresh start, where nothing runs, reads the list and its close writes it.
        SetLimits(0, 0);
        const SRun fresh = StartRun("bin", "run", "");
        Quit(fresh);
        const std::vector<std::string> saved = SavedSources();
        EXPECT_TRUE(HoldsTree(saved, xTree)) << ::testing::PrintToString(saved);
        EXPECT_TRUE(HoldsTree(saved, yTree)) << ::testing::PrintToString(saved);
        EXPECT_EQ(saved.size(), xTree.size() + yTree.size()) << ::testing::PrintToString(saved);
    }
}

// A file of the user's named TransferLocks in the data folder keeps every row's lock file from being
// made. Both runs download the same folder into the same local folder: neither run runs a row of it,
// each says why in its log, and no local file is made. Both once ran the rows without their locks,
// each writing the same files.
TEST_F(TwoRunsOnOneSettingsFolder, ARowWhoseLockCannotBeMadeRunsInNeitherRun)
{
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 48:4096"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    const std::vector<std::string> tree = PutFolder(ftp, "shared", 3, 64 * 1024);
    testsupport::WriteWholeFile(DataFolder() / "TransferLocks", "the user's notes\n");
    SetLimits(5, 5);

    const std::string download = "shared|" + m_Local.string() + "/|shared-2.bin";
    const SRun runX = StartRun("bin", "run", download);
    ASSERT_EQ(Send(runX, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
    const SRun runY = StartRun("bin-y", "run-y", download);
    ASSERT_EQ(Send(runY, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);

    // Each run says so for the folder's row and for the two files it does not pause (their lock
    // files are named after the local files); the third is paused by the hook before or after.
    const auto said = [&] { return CountInLogs("; the transfer does not run"); };
    EXPECT_TRUE(WaitFor([&] { return said() >= 2 * 3; }, 60000)) << Logs();
    Quit(runY);
    Quit(runX);
    EXPECT_EQ(testsupport::ReadWholeFile(DataFolder() / "TransferLocks"), "the user's notes\n");
    for (int i = 0; i < 3; ++i) {
        const fs::path local = m_Local / "shared" / ("shared-" + std::to_string(i) + ".bin");
        EXPECT_FALSE(fs::exists(local)) << local;
    }
}

// Both runs read one queue that neither has started (a folder's entries, saved by a run where nothing
// starts) and run it one file at a time: each row runs in one of them, and the other shows it
// running in another window until its lock goes. A row that the other run completed is complete here
// too: both runs save it Complete, a later start reads every row Complete, and the server sent each
// file once. The run that had waited once tried the row again over the other run's file, failed it
// ("Another file stands at ...: it is not this transfer's, and it is kept") and saved that over the
// other's Complete: every later start read Error, 0 %.
TEST_F(TwoRunsOnOneSettingsFolder, ARowThatTheOtherRunCompletedIsCompleteInBothAndStaysSo)
{
    const fs::path commands = m_Home.Path() / "ftp-commands.log";
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 48:4096", "LogFormat commands \"%m %J\"",
                           "ExtendedLog " + commands.string() + " ALL commands"};
    testsupport::CProftpdServer ftp;
    if (!ftp.Start(options) && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    const std::vector<std::string> tree = PutFolder(ftp, "both", 4, 96 * 1024);

    // The queue both read: queued where nothing starts, saved, and that run ends.
    SetLimits(0, 0);
    const SRun queuing = StartRun("bin", "run", "both|" + m_Local.string() + "/|none");
    ASSERT_EQ(Send(queuing, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
    ASSERT_TRUE(WaitFor([&] { return HoldsTree(SavedSources(), tree); }, 60000)) << Logs();
    Quit(queuing);

    SetLimits(1, 1);
    const SRun a = StartRun("bin", "run", "");
    const SRun b = StartRun("bin-y", "run-y", "");
    const auto allComplete = [&] {
        const std::vector<SSavedRecord> records = SavedRecords();
        return records.size() == tree.size() &&
               std::all_of(records.begin(), records.end(), [](const SSavedRecord& r) { return r.complete; });
    };
    ASSERT_TRUE(WaitFor(allComplete, 120000)) << Describe(SavedRecords()) << Logs();
    EXPECT_GE(CountInLogs("runs in another window of the client: it is not started here"), 1u)
        << "each run left a row to the other";
    Quit(b);
    Quit(a);

    // A fresh start, where nothing runs, reads the list and its close writes it.
    SetLimits(0, 0);
    const SRun fresh = StartRun("bin", "run", "");
    Quit(fresh);
    const std::vector<SSavedRecord> records = SavedRecords();
    ASSERT_EQ(records.size(), tree.size());
    // Each file's row reads Complete; the folder's is complete (its status is its entries' sum, which
    // every start makes anew).
    for (const SSavedRecord& record : records) {
        EXPECT_TRUE(record.complete) << record.source << ": " << record.detail;
        if (record.source != tree.front()) {
            EXPECT_EQ(record.status, "Complete") << record.source << ": " << record.detail;
        }
    }
    const std::string heard = testsupport::ReadWholeFile(commands);
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const std::string name = fs::path(tree[i]).filename().string();
        EXPECT_EQ(testsupport::ReadWholeFile(m_Local / "both" / name),
                  testsupport::PatternBytes(96 * 1024 + (i - 1), 70u + static_cast<unsigned>(i - 1)))
            << name;
        std::size_t retrievals = 0;
        for (std::size_t at = heard.find("RETR " + tree[i]); at != std::string::npos; at = heard.find("RETR " + tree[i], at + 1))
            ++retrievals;
        EXPECT_EQ(retrievals, 1u) << tree[i] << " sent once";
    }
}

// A folder at the list's lock file (UILayout.xml.lock) keeps the two runs' saves from taking turns:
// then no save writes the list, however many rows either run adds, and each run says why in its log
// once; the file stays as it was, with every row it held. Once the folder is gone, a save merges
// again and keeps the rows. Saves that could not take the lock once wrote all the same, and the two
// runs' writes crossed: rows that one run had added were gone at the next start.
TEST_F(TwoRunsOnOneSettingsFolder, ASaveThatCannotTakeTheListsLockKeepsTheFileAsItIs)
{
    testsupport::CProftpdServer ftp;
    if (!ftp.Start() && ftp.EnvironmentMissing())
        SKIP_OR_FAIL_UNDER_CI() << ftp.Error();
    ASSERT_TRUE(ftp.IsRunning()) << ftp.Error();
    const std::vector<std::string> kept = PutFolder(ftp, "kept", 3, 16 * 1024);
    const std::vector<std::string> xTree = PutFolder(ftp, "x", 5, 16 * 1024);
    PutFolder(ftp, "y", 5, 16 * 1024);

    // Nothing starts in any run: the list changes only by the rows each run adds. A list saved before.
    SetLimits(0, 0);
    const SRun before = StartRun("bin", "run", "kept|" + m_Local.string() + "/|none");
    ASSERT_EQ(Send(before, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
    ASSERT_TRUE(WaitFor([&] { return HoldsTree(SavedSources(), kept); }, 60000)) << Logs();
    Quit(before);
    const std::string saved = testsupport::ReadWholeFile(Layout());
    // The lock file that run left goes; a folder takes its name.
    const fs::path lock = Layout().string() + ".lock";
    fs::remove(lock);
    fs::create_directory(lock);

    const SRun runX = StartRun("bin", "run", "x|" + m_Local.string() + "/|none");
    ASSERT_EQ(Send(runX, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
    const SRun runY = StartRun("bin-y", "run-y", "y|" + m_Local.string() + "/|none");
    ASSERT_EQ(Send(runY, plib::ChannelVerb::Open, {Url(ftp)}), plib::ChannelReply::Ok);
    // Each run has tried to save the rows it added (nothing else changes its list).
    const std::string why = "The transfer list is not saved to " + Layout().string() + ": its lock file " +
                            Layout().string() + ".lock cannot be opened (";
    ASSERT_TRUE(WaitFor([&] { return CountInLogs(why) >= 2; }, 60000)) << Logs();
    // Y's close tries once more, and says nothing new.
    Quit(runY);
    EXPECT_TRUE(testsupport::ReadWholeFile(Layout()) == saved) << "the file stays as it was";
    EXPECT_EQ(CountInLogs(why), 2u) << Logs();

    fs::remove(lock);
    Quit(runX);
    const SRun fresh = StartRun("bin", "run", "");
    Quit(fresh);
    const std::vector<std::string> sources = SavedSources();
    EXPECT_TRUE(HoldsTree(sources, kept)) << ::testing::PrintToString(sources);
    EXPECT_TRUE(HoldsTree(sources, xTree)) << ::testing::PrintToString(sources);
}
