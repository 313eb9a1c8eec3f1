// A downloaded folder tree ends whole: through the remote pane's Download command, the collision
// scan and the transfers window, against ProFTPD (FTP) and sshd (SFTP). Every folder the scan listed
// is made, also the thousands of empty ones, and every folder row ends ("Complete") in the window and
// in the saved list, however often the window refreshes while the scan still finds a folder's
// entries. And "Resume" of a folder row whose entries are missing lists the folder once, marks it
// again when that listing ends before it reaches the folder, and queues only what it lacks.
#include "scan_test_support.h"

#include "../../queue/job_test_support.h"
#include "../../transfers/transfers_test_support.h"
#include "base/path_utils.h"
#include "base/test_answers.h"
#include "sshlib/ssh_known_hosts.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/options.h"
#include "transfers/file_transfer_dialog.h"
#include "language/translation.h"
#include "queue/transfer_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

// The panes, the transfers window and the jobs' clients of one test on one server. The derived
// fixture names the server.
template <class TServerFixture>
class FolderRowsThroughThePanes : public TServerFixture {
protected:
    void SetUp() override
    {
        TServerFixture::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
    }
    void TearDown() override
    {
        m_Listings.clear();
        m_Scan.reset();
        m_Transfers.reset();
        m_Remote.reset();
        m_Local.reset();
        m_Relay.reset();
        WriteTransferOptions(TransferOptions{});
        kittest::Settle();
    }

    virtual CRegisteredFtpServer Record() const = 0;
    // The server's disk folder that holds the test's files, and its path in the server's sessions.
    virtual fs::path ServerDisk() const = 0;
    virtual std::wstring ServerPath() const = 0;
    virtual std::string KnownHosts() const { return {}; }
    virtual void PutServerFolder(const std::string& relative) = 0;
    virtual void PutServerFile(const std::string& relative, const std::string& content) = 0;
    virtual int ServerPort() const = 0;
    virtual void TrustRelay(int) {}
    // The client sends its first bytes before the server's (SSH's identification), so that a relay
    // sees a connection waiting for the server's.
    virtual bool ClientSpeaksFirst() const { return false; }

    // A client of the jobs and of a folder listed again: to the server, or while m_ThroughRelay to
    // the relay in front of it, whose held replies the client waits for as long as they are held.
    std::shared_ptr<Ftp::CClientEx> MakeClient(const CRegisteredFtpServer& server)
    {
        CRegisteredFtpServer record = server;
        if (m_ThroughRelay && m_Relay) {
            record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(m_Relay->Port()));
            record.Timeout = 600;
        }
        return testsupport::CreateClientWithKnownHosts(record, KnownHosts());
    }

    std::wstring RemoteFolder(const std::string& relative) const { return ServerPath() + W(relative) + L"/"; }

    // Both panes on their folders (new ones at each call: a pane's next connection trusts no test
    // host key), linked as the main window links them; each item goes to the transfers window, made
    // at the first call; `held`: no job starts until the limits are given back (RunQueue).
    void OpenPanes(bool held)
    {
        if (held) {
            TransferOptions options;
            options.SimultaneousTransferLimit = 0;
            WriteTransferOptions(options);
        }
        fs::create_directories(m_Dir.Path() / "down");
        if (!m_Transfers) {
            m_Transfers = std::make_unique<CFileTransferDialog>();
            m_Transfers->resize(900, 400);
            m_Transfers->show();
        }
        m_Remote.reset();
        m_Local.reset();
        m_Local = CreateFileBrowser(nullptr, LocalRecord((m_Dir.Path() / "down").string() + "/"));
        m_Local->show();
        m_Remote = OpenRemotePane(Record(), KnownHosts());
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W((m_Dir.Path() / "down").string() + "/")));
        ASSERT_TRUE(WaitListed(*m_Remote)) << this->Server().LogTail();
        m_Remote->ChangeDirectory(false, plib::TString(), RemoteFolder("dl"));
        ASSERT_TRUE(WaitListed(*m_Remote, RemoteFolder("dl"))) << this->Server().LogTail();
        LinkPanes(m_Local, m_Remote, m_Queue);
        m_Queue.Forward = [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                 const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, false, {}, move, replace);
        };
        // As the main window links the window to the scan: Resume lists a folder again.
        m_Transfers->SetFolderLister([this](const std::shared_ptr<CFileTransfer>& lacking) {
            m_Listings.push_back(StartListingAgain(
                m_Transfers.get(), lacking,
                [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                       const plib::TString& target, bool replace) {
                    return m_Transfers->AddTransfers(parent, Record(), entry, target, false, {}, false, replace);
                }));
        });
    }

    // The user selects `name` in the remote pane and runs Download; waits until the scan has ended,
    // with the window refreshing all the while (as its timer does, only more often).
    void Download(const std::wstring& name)
    {
        SelectRows(*m_Remote, {name});
        ASSERT_EQ(SelectedNames(*m_Remote).size(), 1u);
        const auto last = [this] { return m_Remote->m_ScanThreads.empty() ? nullptr : m_Remote->m_ScanThreads.back(); };
        const std::shared_ptr<CScanCollisionsThread> before = last();
        m_Remote->OnCommand(CFileBrowserDialog::IdDownload);
        ASSERT_TRUE(last() && last() != before) << "no scan started";
        m_Scan = last();
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                m_Transfers->RefreshTransfers();
                return m_Scan->IsFinished(0);
            },
            300000));
    }

    // Gives the limits back and waits until no job runs any more and every file has finished.
    void RunQueue()
    {
        WriteTransferOptions(TransferOptions{});
        CTransferLimiter::Instance().ScheduleTransfers();
        const bool finished = kittest::WaitUntil(
            [&] {
                m_Transfers->RefreshTransfers();
                for (const auto& job : m_Transfers->GetTransfers())
                    if (job->IsRunning() || (!job->IsFolder() && !job->IsFinished(true)))
                        return false;
                return true;
            },
            300000);
        ASSERT_TRUE(finished) << this->Server().LogTail();
    }

    // The job of the window whose source path is the server's `relative` path.
    std::shared_ptr<CFileTransfer> JobOf(const std::string& relative)
    {
        const std::wstring source = ServerPath() + W(relative);
        for (const auto& job : m_Transfers->GetTransfers())
            if (job->GetSourceEntry().cFileName == source)
                return job;
        return nullptr;
    }

    // Shows the rows of the folder's entries, as a click on its row's arrow does.
    void Expand(const std::shared_ptr<CFileTransfer>& folder)
    {
        CGridRow* row = m_Transfers->GetTransferRow(*folder);
        ASSERT_NE(row, nullptr);
        m_Transfers->GetGrid()->ItemExpand(row, true);
        m_Transfers->GetGrid()->m_onItemExpanded(row);
    }

    // Runs a command of the transfers menu on the folder's row (selected alone).
    void RunOnRow(const std::shared_ptr<CFileTransfer>& folder, int command)
    {
        m_Transfers->RefreshTransfers();
        CGridRow* row = m_Transfers->GetTransferRow(*folder);
        ASSERT_NE(row, nullptr);
        auto* grid = m_Transfers->GetGrid();
        grid->selectionModel()->clearSelection();
        grid->selectionModel()->select(grid->GetModel()->IndexOf(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        m_Transfers->RunCommand(command);
    }

    int StatusColumn() const { return m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status"); }

    // The folders below `folder` on disk, as paths relative to it.
    static std::set<std::string> FoldersBelow(const fs::path& folder)
    {
        std::set<std::string> folders;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_directory())
                folders.insert(fs::relative(entry.path(), folder).string());
        return folders;
    }

    void RunTreeDownload();
    void RunResumeOfAFolderRow();
    void RunFailedEntriesDeepInside();

    testsupport::CTempDir m_Dir{"corvane-scan-folder-rows"};
    std::shared_ptr<CScanCollisionsThread> m_Scan;
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
    std::vector<std::shared_ptr<CScanCollisionsThread>> m_Listings;
    std::unique_ptr<testsupport::CTcpRelay> m_Relay;
    std::atomic<bool> m_ThroughRelay{false};
    jobtest::CFactoryScope m_JobClients{[this](const CRegisteredFtpServer& server) { return MakeClient(server); }};
};

// A tree of 25 folders, each with 100 empty folders and a file, and one folder whose files the
// local folder holds and the user declines ("No": it ends without entries). While a question of
// that folder is open, the window shows its row "Listing the folder's entries"; it refreshes all the
// while the scan lists the empty folders. Then every folder of the tree is on the local disk, every
// file whole, the declined files as they were, every job complete, the top row and the declined
// folder's row read "Complete", and the saved list holds no folder still listing. (Before, a
// refresh while an empty folder was being listed wrote "Listing the folder's entries" into the
// folder's own status: its job never started, the folder was never made, and its row and every row
// above it read "Listing" for good, also in the saved list.)
template <class TServerFixture>
void FolderRowsThroughThePanes<TServerFixture>::RunTreeDownload()
{
    constexpr int kFolders = 25, kEmpty = 100, kFiles = 1;
    for (int d = 0; d < kFolders; ++d) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "d%02d", d);
        for (int e = 0; e < kEmpty; ++e) {
            char empty[16];
            std::snprintf(empty, sizeof empty, "e%03d", e);
            PutServerFolder(std::string("dl/tree/") + folder + "/" + empty);
        }
        for (int f = 0; f < kFiles; ++f)
            PutServerFile(std::string("dl/tree/") + folder + "/f" + std::to_string(f) + ".bin",
                          testsupport::PatternBytes(1000 + 37 * f + d, d * kFiles + f));
    }
    PutServerFile("dl/tree/declined/x.bin", testsupport::PatternBytes(3000, 1));
    PutServerFile("dl/tree/declined/y.bin", testsupport::PatternBytes(3100, 2));
    const std::string keptX = testsupport::PatternBytes(500, 3), keptY = testsupport::PatternBytes(600, 4);
    m_Dir.WriteFile("down/tree/declined/x.bin", keptX);
    m_Dir.WriteFile("down/tree/declined/y.bin", keptY);

    OpenPanes(false);
    ASSERT_FALSE(this->HasFatalFailure());
    std::wstring rowWhileAsked = L"(not asked)";
    CQuestionAnswers answered([&](const SAsked& question) -> std::optional<std::wstring> {
        const std::wstring name = AskedName(question);
        if (name == L"tree" || name == L"declined")
            return L"1";
        if (const std::shared_ptr<CFileTransfer> declined = JobOf("dl/tree/declined")) {
            if (const std::shared_ptr<CFileTransfer> tree = declined->GetParent(); tree && m_Transfers->GetTransferRow(*tree))
                Expand(tree);
            m_Transfers->RefreshTransfers();
            rowWhileAsked = transferstest::CellText(*m_Transfers, *declined, StatusColumn()).ToStdWString();
        }
        return L"2";
    });
    Download(L"tree");
    ASSERT_FALSE(this->HasFatalFailure());
    EXPECT_EQ(rowWhileAsked, L"Listing the folder's entries");
    EXPECT_EQ(ProgressTitle(*m_Scan->m_ProgressDialog), L"Starting file transfer") << "the scan did not end well: "
                                                                                      << plib::TString(ProgressText(*m_Scan->m_ProgressDialog)).ToUtf8();
    RunQueue();
    ASSERT_FALSE(this->HasFatalFailure());

    const std::shared_ptr<CFileTransfer> tree = JobOf("dl/tree");
    const std::shared_ptr<CFileTransfer> declined = JobOf("dl/tree/declined");
    ASSERT_TRUE(tree && declined);
    EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, tree, StatusColumn(), L"Complete", std::chrono::seconds(120)));
    Expand(tree);
    EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, declined, StatusColumn(), L"Complete"));

    const std::set<std::string> listed = FoldersBelow(ServerDisk() / "dl" / "tree");
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kFolders * (1 + kEmpty) + 1));
    const std::set<std::string> made = FoldersBelow(m_Dir.Path() / "down" / "tree");
    std::vector<std::string> missing;
    std::set_difference(listed.begin(), listed.end(), made.begin(), made.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " folders were not made, the first: " << missing.front();
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFiles; ++f) {
            char file[32];
            std::snprintf(file, sizeof file, "d%02d/f%d.bin", d, f);
            EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / "tree" / file) ==
                        testsupport::ReadWholeFile(ServerDisk() / "dl" / "tree" / file))
                << file;
        }
    EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down/tree/declined/x.bin") == keptX);
    EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down/tree/declined/y.bin") == keptY);

    std::size_t notComplete = 0;
    std::string first;
    for (const auto& job : m_Transfers->GetTransfers())
        if (!job->IsComplete() && notComplete++ == 0)
            first = plib::TString(job->GetSourceEntry().cFileName).ToUtf8() + ": " + jobtest::DescribeStatus(job->GetStatus());
    EXPECT_EQ(notComplete, 0u) << "the first: " << first;

    const fs::path layout = m_Dir.Path() / "layout.xml";
    transferstest::SaveLayout(*m_Transfers, layout);
    const std::string saved = testsupport::ReadWholeFile(layout);
    EXPECT_EQ(saved.find(transferstest::Utf16Bytes(u"Listing the folder's entries")), std::string::npos);
    EXPECT_EQ(saved.find(transferstest::Utf16Bytes(u"EntriesLost")), std::string::npos);
}

// "Resume" of a folder row whose entries are missing. Three starts are cancelled in their progress
// windows at a question: the one of "f" at "f/sub/q.bin", after "f/a.bin" and "f/sub" were queued,
// and those of "g" and "h" at their first file, before anything inside them was queued; each folder
// on the way fails "Cancelled". Then, with the server's replies held, so that a listing stays in its
// connect:
//   - Resume of g's row lists it and the row reads "Listing the folder's entries"; a second Resume
//     meanwhile lists nothing more (the row's mark goes at the first). The same for f, whose "sub"
//     is listed with it (a Resume lists no folder inside one being listed). Once the replies flow,
//     the files are asked about again and what f holds already is not queued again (one row for
//     each target);
//   - a listing of h cancelled while it connects ends before it reaches h: the row fails again, with
//     Resume to offer (it does not stay "Listing the folder's entries" with nothing to Resume);
//   - all comes whole.
template <class TServerFixture>
void FolderRowsThroughThePanes<TServerFixture>::RunResumeOfAFolderRow()
{
    const std::map<std::string, std::string> files{
        {"f/a.bin", testsupport::PatternBytes(4000, 11)}, {"f/sub/q.bin", testsupport::PatternBytes(4100, 12)},
        {"f/sub/r.bin", testsupport::PatternBytes(4200, 13)}, {"g/p.bin", testsupport::PatternBytes(4300, 14)},
        {"g/s.bin", testsupport::PatternBytes(4400, 15)}, {"h/t.bin", testsupport::PatternBytes(4500, 16)},
        {"h/u.bin", testsupport::PatternBytes(4600, 17)}};
    for (const auto& [path, bytes] : files)
        PutServerFile("dl/" + path, bytes);
    for (const char* asked : {"f/sub/q.bin", "g/p.bin", "h/t.bin"})
        m_Dir.WriteFile(std::string("down/") + asked, testsupport::PatternBytes(700, 18));
    m_Relay = std::make_unique<testsupport::CTcpRelay>(ServerPort());
    ASSERT_NE(m_Relay->Port(), 0);
    TrustRelay(m_Relay->Port());

    std::map<std::wstring, int> asked;
    CQuestionAnswers answered([&](const SAsked& question) -> std::optional<std::wstring> {
        const std::wstring name = AskedName(question);
        if ((name == L"q.bin" || name == L"p.bin" || name == L"t.bin") && asked[name]++ == 0) {
            // The user cancels the scan in its progress window, then declines the question.
            m_Scan->m_ProgressDialog->UI.Cancel->click();
            return L"2";
        }
        return L"1";
    });
    for (const char* name : {"f", "g", "h"}) {
        OpenPanes(true);
        ASSERT_FALSE(this->HasFatalFailure());
        Download(W(name));
        ASSERT_FALSE(this->HasFatalFailure());
    }
    const std::shared_ptr<CFileTransfer> f = JobOf("dl/f"), g = JobOf("dl/g"), h = JobOf("dl/h");
    ASSERT_TRUE(f && g && h) << "the folders were not queued";
    for (const auto& folder : {f, g, h}) {
        ASSERT_TRUE(folder->HasLostEntries()) << plib::TString(folder->GetSourceEntry().cFileName).ToUtf8() << ": "
                                              << jobtest::DescribeStatus(folder->GetStatus());
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, folder, StatusColumn(), L"Error: Cancelled"));
    }
    ASSERT_TRUE(JobOf("dl/f/a.bin"));
    ASSERT_FALSE(JobOf("dl/f/sub/r.bin")) << "an entry after the cancel was queued";
    ASSERT_TRUE(g->GetChildren().empty() && h->GetChildren().empty()) << "an entry was queued before the cancel";

    // Resume while a listing connects: the listing's connection waits for the server's first
    // reply, which the relay holds; then the replies flow and the listing ends.
    const auto listAgainHeld = [&](const std::shared_ptr<CFileTransfer>& folder, const std::wstring& shown) {
        m_Relay->HoldAfter(0);
        m_ThroughRelay = true;
        const std::size_t before = m_Listings.size();
        RunOnRow(folder, CFileTransferDialog::kResume);
        m_ThroughRelay = false;
        ASSERT_EQ(m_Listings.size(), before + 1) << "Resume did not list the folder again";
        ASSERT_TRUE(m_Listings.back());
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, folder, StatusColumn(), shown));
        RunOnRow(folder, CFileTransferDialog::kResume);
        EXPECT_EQ(m_Listings.size(), before + 1) << "a second Resume while the first listing connects listed again";
        m_Relay->Release();
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                m_Transfers->RefreshTransfers();
                return m_Listings[before]->IsFinished(0);
            },
            60000));
        EXPECT_FALSE(folder->HasLostEntries()) << jobtest::DescribeStatus(folder->GetStatus());
    };
    listAgainHeld(g, L"Listing the folder's entries");
    ASSERT_FALSE(this->HasFatalFailure());
    // f's row shows what its entries do: "sub" failed, and is listed with f.
    listAgainHeld(f, L"Error: Cancelled");
    ASSERT_FALSE(this->HasFatalFailure());
    EXPECT_EQ(asked[L"q.bin"], 2) << "q.bin was not asked about again";
    EXPECT_EQ(asked[L"p.bin"], 2) << "p.bin was not asked about again";


    // A listing of h that ends before it reaches h: the user cancels it while its connection waits
    // for the server's first bytes. Its row fails again, with Resume to offer. (Over FTP the client
    // says nothing before the server's greeting: no event tells that the listing waits there.)
    if (ClientSpeaksFirst()) {
        auto held = std::make_unique<testsupport::CTcpRelay>(ServerPort());
        ASSERT_NE(held->Port(), 0);
        TrustRelay(held->Port());
        std::swap(m_Relay, held);
        m_Relay->HoldAfter(0);
        m_ThroughRelay = true;
        const std::size_t before = m_Listings.size();
        RunOnRow(h, CFileTransferDialog::kResume);
        m_ThroughRelay = false;
        ASSERT_EQ(m_Listings.size(), before + 1) << "Resume did not list the folder again";
        ASSERT_TRUE(m_Listings.back());
        ASSERT_TRUE(kittest::WaitUntil([&] { return !m_Relay->ClientBytes().empty(); }, 30000));
        m_Listings.back()->m_ProgressDialog->UI.Cancel->click();
        ASSERT_TRUE(WaitScanEnded(*m_Listings.back()));
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, h, StatusColumn(), L"Error: Cancelled"));
        EXPECT_TRUE(h->HasLostEntries());
        const std::vector<int> offered = m_Transfers->GetEnabledCommands(h);
        EXPECT_NE(std::find(offered.begin(), offered.end(), CFileTransferDialog::kResume), offered.end())
            << "the row offers no Resume";
        std::swap(m_Relay, held);
    }
    {
        const std::size_t before = m_Listings.size();
        RunOnRow(h, CFileTransferDialog::kResume);
        ASSERT_EQ(m_Listings.size(), before + 1) << "Resume did not list the folder again";
        ASSERT_TRUE(m_Listings.back());
        ASSERT_TRUE(WaitScanEnded(*m_Listings.back()));
        EXPECT_FALSE(h->HasLostEntries()) << jobtest::DescribeStatus(h->GetStatus());
    }

    std::map<std::wstring, int> rowsOfTarget;
    for (const auto& job : m_Transfers->GetTransfers())
        ++rowsOfTarget[job->GetTargetPath().ToStdWString()];
    for (const auto& [target, rows] : rowsOfTarget)
        EXPECT_EQ(rows, 1) << plib::TString(target).ToUtf8() << " has " << rows << " rows";

    RunQueue();
    ASSERT_FALSE(this->HasFatalFailure());
    for (const auto& folder : {f, g, h})
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, folder, StatusColumn(), L"Complete"));
    for (const auto& [path, bytes] : files)
        EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / path) == bytes) << path;
}

// Failed entries deep inside a folder row, reached from the keyboard. "deep" holds a file, "sub1", three
// of whose four files the server may not read ("Permission denied"), and "lone", whose only file it
// may not read: the download ends with the three folders failing. The user opens the folder rows with
// the right arrow and selects a failed entry:
//   - the Menu key, or Shift+F10, opens that row's menu (Pause is not offered: the entry failed and
//     holds no client), and its Resume, chosen with the keys once the server lets the file be read,
//     downloads the entry whole;
//   - the Delete key cancels the failed entries left, the only one of "lone" and the last of "sub1":
//     "sub1" and "deep" then hold only complete entries, and their rows and their saved records read
//     "Complete", at 100 %, with the sizes of what they still hold; "lone", which holds nothing any
//     more, reads "Complete" with no size. (Before, the folders kept the cancelled entries' states and
//     their shares of the sums.)
template <class TServerFixture>
void FolderRowsThroughThePanes<TServerFixture>::RunFailedEntriesDeepInside()
{
    const std::map<std::string, std::string> files{
        {"deep/a.bin", testsupport::PatternBytes(3000, 21)}, {"deep/sub1/good1.bin", testsupport::PatternBytes(4000, 22)},
        {"deep/sub1/bad1.bin", testsupport::PatternBytes(1500, 23)}, {"deep/sub1/bad2.bin", testsupport::PatternBytes(1600, 24)},
        {"deep/sub1/bad3.bin", testsupport::PatternBytes(1700, 25)}, {"deep/lone/bad4.bin", testsupport::PatternBytes(1800, 26)}};
    for (const auto& [path, bytes] : files)
        PutServerFile("dl/" + path, bytes);
    const auto serverFile = [&](const std::string& path) { return ServerDisk() / "dl" / path; };
    for (const char* bad : {"deep/sub1/bad1.bin", "deep/sub1/bad2.bin", "deep/sub1/bad3.bin", "deep/lone/bad4.bin"})
        ASSERT_EQ(::chmod(serverFile(bad).c_str(), 0000), 0);

    OpenPanes(false);
    ASSERT_FALSE(this->HasFatalFailure());
    Download(L"deep");
    ASSERT_FALSE(this->HasFatalFailure());
    RunQueue();
    ASSERT_FALSE(this->HasFatalFailure());

    const std::shared_ptr<CFileTransfer> deep = JobOf("dl/deep"), sub1 = JobOf("dl/deep/sub1"), lone = JobOf("dl/deep/lone");
    ASSERT_TRUE(deep && sub1 && lone) << "the folders were not queued";
    const auto failed = [&](const std::shared_ptr<CFileTransfer>& job) {
        return kittest::WaitUntil([&] {
            m_Transfers->RefreshTransfers();
            const std::wstring text = transferstest::CellText(*m_Transfers, *job, StatusColumn()).ToStdWString();
            return text.rfind(L"Error: ", 0) == 0 && text.find(L"Permission denied") != std::wstring::npos;
        }, 30000);
    };
    ASSERT_TRUE(failed(deep)) << transferstest::CellText(*m_Transfers, *deep, StatusColumn()).ToUtf8();

    CExtTreeGridWnd2& grid = *m_Transfers->GetGrid();
    // Selects the entry's row alone, with the focus on it, as a click on it does.
    const auto selectRow = [&](const std::shared_ptr<CFileTransfer>& job) {
        m_Transfers->RefreshTransfers();
        CGridRow* row = m_Transfers->GetTransferRow(*job);
        ASSERT_NE(row, nullptr) << plib::TString(job->GetSourceEntry().cFileName).ToUtf8() << " has no row";
        grid.setFocus(Qt::OtherFocusReason);
        grid.selectionModel()->setCurrentIndex(grid.GetModel()->IndexOf(row, 1),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ASSERT_TRUE(m_Transfers->IsTransferSelected(*job));
    };
    // The folder rows open with the right arrow.
    for (const auto& folder : {deep, sub1, lone}) {
        selectRow(folder);
        ASSERT_FALSE(this->HasFatalFailure());
        QTest::keyClick(&grid, Qt::Key_Right);
        ASSERT_TRUE(grid.ItemIsExpanded(m_Transfers->GetTransferRow(*folder)));
    }

    const struct {
        const char* key;
        const char* file;
    } asks[] = {{"Shift+F10", "deep/sub1/bad1.bin"}, {"the Menu key", "deep/sub1/bad2.bin"}};
    for (const auto& ask : asks) {
        SCOPED_TRACE(std::string(ask.key) + " on " + ask.file);
        const std::shared_ptr<CFileTransfer> entry = JobOf(std::string("dl/") + ask.file);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(failed(entry));
        ASSERT_EQ(::chmod(serverFile(ask.file).c_str(), 0644), 0);
        selectRow(entry);
        ASSERT_FALSE(this->HasFatalFailure());
        if (std::string(ask.key) == "Shift+F10") {
            QTest::keyClick(&grid, Qt::Key_F10, Qt::ShiftModifier);
        } else {
            // What the window system makes of the Menu key: a context-menu event for the focused widget.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1), grid.mapToGlobal(QPoint(1, 1)));
            QApplication::sendEvent(&grid, &event);
        }
        QMenu* menu = nullptr;
        ASSERT_TRUE(kittest::WaitUntil([&] { return (menu = OpenMenu()) != nullptr; }, 10000)) << "no menu opened";
        EXPECT_EQ(MenuTexts(*menu), (std::vector<std::wstring>{L"Resume", L"Cancel", L"Pause all", L"Resume all",
                                                                L"Cancel all", L"Clear finished"}));
        // Down to Resume and Enter, as a user does without the mouse.
        QAction* resume = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Resume"))
                resume = action;
        ASSERT_NE(resume, nullptr);
        for (int step = 0; step < 8 && menu->activeAction() != resume; ++step)
            QTest::keyClick(menu, Qt::Key_Down);
        ASSERT_EQ(menu->activeAction(), resume);
        QTest::keyClick(menu, Qt::Key_Return);
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, entry, StatusColumn(), L"Complete", std::chrono::seconds(60)));
        EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / ask.file) == files.at(ask.file)) << ask.file;
    }
    ASSERT_FALSE(this->HasFatalFailure());

    // The failed entries left go with the Delete key: "lone"'s only entry, then the last of "sub1". The
    // folders then hold only complete entries; "lone" holds none.
    const std::shared_ptr<CFileTransfer> bad3 = JobOf("dl/deep/sub1/bad3.bin"), bad4 = JobOf("dl/deep/lone/bad4.bin");
    ASSERT_TRUE(bad3 && failed(bad3) && bad4 && failed(bad4));
    ASSERT_TRUE(failed(sub1) && failed(lone) && failed(deep)) << "the folders do not show the failure they hold";
    for (const auto& entry : {bad4, bad3}) {
        selectRow(entry);
        ASSERT_FALSE(this->HasFatalFailure());
        QTest::keyClick(&grid, Qt::Key_Delete);
        const std::vector<std::shared_ptr<CFileTransfer>> left = m_Transfers->GetTransfers();
        ASSERT_EQ(std::find(left.begin(), left.end(), entry), left.end()) << "the entry was not removed";
    }
    const int size = grid.FindColumnByHeaderText(L"Size"), progress = grid.FindColumnByHeaderText(L"Progress");
    const std::uint64_t subHolds = 4000 + 1500 + 1600, deepHolds = 3000 + subHolds;
    const struct {
        std::shared_ptr<CFileTransfer> folder;
        std::uint64_t holds;
    } folders[] = {{sub1, subHolds}, {lone, 0}, {deep, deepHolds}};
    for (const auto& f : folders) {
        SCOPED_TRACE(plib::TString(f.folder->GetSourceEntry().cFileName).ToUtf8());
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, f.folder, StatusColumn(), L"Complete"));
        if (f.holds != 0)
            EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, f.folder, progress, L"100.00%"));
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, f.folder, size, f.holds ? TrByteSize(f.holds) : plib::TString()));
    }

    const fs::path layout = m_Dir.Path() / "layout.xml";
    transferstest::SaveLayout(*m_Transfers, layout);
    ASSERT_FALSE(this->HasFatalFailure());
    EXPECT_EQ(testsupport::ReadWholeFile(layout).find(transferstest::Utf16Bytes(u"Permission denied")), std::string::npos)
        << "the saved list keeps the cancelled entry's failure";
    std::map<std::wstring, std::shared_ptr<CFileTransfer>> saved;
    transferstest::ReadTransfersSection(layout, [&](plib::CFastXmlArchive& archive) {
        archive.FindElement(L"Grid");
        archive.SkipElement();
        ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                         [&](const std::shared_ptr<CFileTransfer>& job) { saved[job->GetSourceEntry().cFileName] = job; });
    });
    ASSERT_FALSE(this->HasFatalFailure());
    for (const auto& f : folders) {
        const std::wstring source = f.folder->GetSourceEntry().cFileName;
        SCOPED_TRACE(plib::TString(source).ToUtf8());
        ASSERT_TRUE(saved.count(source)) << "no saved record";
        const std::shared_ptr<CFileTransfer>& record = saved[source];
        EXPECT_TRUE(record->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(record->GetStatus());
        EXPECT_TRUE(record->HasCompleteFlag());
        EXPECT_EQ(record->GetSize(), f.holds);
        EXPECT_EQ(record->GetBytesTransferred(), f.holds);
    }
    for (const auto& entry : {bad3, bad4})
        EXPECT_FALSE(saved.count(entry->GetSourceEntry().cFileName)) << "the cancelled entry is still saved";
}

class FolderRowsOnProftpd : public FolderRowsThroughThePanes<testsupport::CProftpdFixture> {
protected:
    CRegisteredFtpServer Record() const override { return testsupport::PassiveProftpdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().RootDir(); }
    std::wstring ServerPath() const override { return L"/"; }
    int ServerPort() const override { return Server().FtpPort(); }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }
    void PutServerFile(const std::string& relative, const std::string& content) override
    {
        Server().PutFile(relative, content);
    }
};

class FolderRowsOnSshd : public FolderRowsThroughThePanes<testsupport::CSshdFixture> {
protected:
    void SetUp() override
    {
        FolderRowsThroughThePanes::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::WriteKnownHosts(Server(), m_KnownHosts);
    }
    CRegisteredFtpServer Record() const override { return testsupport::SshdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().HomeDir(); }
    std::wstring ServerPath() const override { return W(Server().HomeDir().string() + "/"); }
    std::string KnownHosts() const override { return m_KnownHosts; }
    int ServerPort() const override { return Server().Port(); }
    void TrustRelay(int port) override { testsupport::WriteKnownHostKeys(Server().HostKeys(), m_KnownHosts, port, true); }
    bool ClientSpeaksFirst() const override { return true; }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }
    void PutServerFile(const std::string& relative, const std::string& content) override
    {
        Server().PutFile(relative, content);
    }

    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
};

TEST_F(FolderRowsOnProftpd, ADownloadedTreeMakesEveryFolderAndEveryFolderRowEnds)
{
    RunTreeDownload();
}

TEST_F(FolderRowsOnSshd, ADownloadedTreeMakesEveryFolderAndEveryFolderRowEnds)
{
    RunTreeDownload();
}

TEST_F(FolderRowsOnProftpd, ResumeOfAFolderRowListsItOnceMarksItAgainWhenCutShortAndQueuesOnlyWhatItLacks)
{
    RunResumeOfAFolderRow();
}

TEST_F(FolderRowsOnSshd, ResumeOfAFolderRowListsItOnceMarksItAgainWhenCutShortAndQueuesOnlyWhatItLacks)
{
    RunResumeOfAFolderRow();
}

// A folder row whose entries are missing, Resumed after a restart (the run has accepted no key and
// the known hosts hold none): its listing's connection asks the trust question as the rows' own do,
// and, accepted once, lists the folder and queues what it lacks.
TEST_F(FolderRowsOnSshd, ResumeOfAFolderRowAsksForAnUnknownHostKeyAndListsIt)
{
    PutServerFile("dl/k/a.bin", testsupport::PatternBytes(3000, 21));
    OpenPanes(true);
    ASSERT_FALSE(HasFatalFailure());
    Download(L"k");
    ASSERT_FALSE(HasFatalFailure());
    const std::shared_ptr<CFileTransfer> k = JobOf("dl/k");
    ASSERT_TRUE(k && JobOf("dl/k/a.bin"));
    // What a restart reads back of a folder whose listing was cut, and an entry added meanwhile.
    k->MarkEntriesLost(Ftp::ErrorCode(plib::TString(), Ftp::kCancelled));
    PutServerFile("dl/k/b.bin", testsupport::PatternBytes(3100, 22));
    m_Remote.reset();
    std::ofstream(m_KnownHosts, std::ios::trunc).close();
    SSH::RunTrustedHostKeys::ForProcess().Clear();

    std::atomic<int> asked{0};
    plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.Kind != L"task" || question.MainInstruction.Find(L"host key") < 0) return std::nullopt;
        ++asked;
        return plib::TString(L"1");
    });
    const std::size_t before = m_Listings.size();
    RunOnRow(k, CFileTransferDialog::kResume);
    ASSERT_EQ(m_Listings.size(), before + 1) << "Resume did not list the folder again";
    ASSERT_TRUE(m_Listings.back());
    ASSERT_TRUE(WaitScanEnded(*m_Listings.back()));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_FALSE(k->HasLostEntries()) << jobtest::DescribeStatus(k->GetStatus());
    EXPECT_TRUE(JobOf("dl/k/b.bin")) << "the entry the folder lacked was not queued";

    RunQueue();
    plib::SetTestAnswerFunction({});
    SSH::RunTrustedHostKeys::ForProcess().Clear();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(asked.load(), 1) << "the rows asked again";
    EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, k, StatusColumn(), L"Complete"));
    EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / "k" / "b.bin") == testsupport::PatternBytes(3100, 22));
}

TEST_F(FolderRowsOnProftpd, AFailedEntryDeepInsideIsResumedFromTheKeyboardAndItsCancelLeavesItsFoldersComplete)
{
    RunFailedEntriesDeepInside();
}

TEST_F(FolderRowsOnSshd, AFailedEntryDeepInsideIsResumedFromTheKeyboardAndItsCancelLeavesItsFoldersComplete)
{
    RunFailedEntriesDeepInside();
}

} // namespace
