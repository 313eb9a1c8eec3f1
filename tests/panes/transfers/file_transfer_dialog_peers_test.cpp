// corvane-test: serial
// The transfers window against ProFTPD: a folder of three files as one expandable row that ends at
// 100 %, "Clear finished", Cancel on a running folder (its sessions end at the server), and a failed
// job that keeps its slot until it is removed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <filesystem>

#include "../job_test_support.h"
#include "panes/transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

namespace {

using transferstest::App;
using transferstest::Entry;
using transferstest::WaitUntil;
using namespace std::chrono_literals;
using Job = std::shared_ptr<CFileTransfer>;

// Converts a UTF-8 string to the library's string type; the tests use it for the local target
// paths they pass to AddTransfers.
plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// Downloads held to 200 KB/s each, so that a running folder can be cancelled in the middle.
class TransfersWindowAgainstProftpd : public testsupport::CProftpdFixture
{
public:
    // Runs once for the whole suite, so every test shares one server with RETR throttled; an 8 MiB
    // file at 200 KB/s takes about 41 s, far longer than any wait in the cancel test.
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR 200"};
        StartServer(options);
    }

protected:
    // Each test gets a freshly made, shown transfers window, and TearDown destroys it after each
    // test.
    void SetUp() override
    {
        App();
        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
    }
    void TearDown() override { dialog.reset(); }

    // Builds the record from the fixture's running server on each call; every job the tests add
    // uses it.
    CRegisteredFtpServer Record() const { return testsupport::ProftpdRecord(Server()); }

    // The folder "/<name>" with three files as the collision scan hands it over: the folder first,
    // then its entries below the job returned for it.
    Job AddFolder(const std::string& name, const std::vector<std::string>& contents)
    {
        // The folder job has no parent, so it is a top-level row; its target is the folder of the
        // same name under the temporary directory.
        Job folder = dialog->AddTransfers(nullptr, Record(), Entry("/" + name, 0, true), W((dir.Path() / name).string()),
                                          false, {}, false, false);
        // Each file is put on the server before its job is added under the folder, so it exists
        // before that download can start; files are named 0.bin, 1.bin, and so on.
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string file = name + "/" + std::to_string(i) + ".bin";
            Server().PutFile(file, contents[i]);
            dialog->AddTransfers(folder, Record(), Entry("/" + file, contents[i].size()), W((dir.Path() / file).string()),
                                 false, {}, false, false);
        }
        return folder;
    }

    // The server's sessions whose process title shows a download of a path starting with `prefix`
    // (ProFTPD titles a session "proftpd: alice - host: RETR /path").
    std::size_t Downloading(const std::string& prefix) const
    {
        // Counts descendants of the server process whose command line contains "RETR " plus the
        // prefix; during the cancel test, prefix "/slow/" should match three sessions.
        std::size_t count = 0;
        for (pid_t pid : jobtest::Descendants(Server().Pid())) {
            std::string title = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (title.find("RETR " + prefix) != std::string::npos) ++count;
        }
        return count;
    }

    testsupport::CTempDir dir{"corvane-transfers-peers"};
    std::unique_ptr<CFileTransferDialog> dialog;
};

TEST_F(TransfersWindowAgainstProftpd, AFolderOfThreeFilesIsOneRowThatExpandsToItsFilesAndEndsAtOneHundredPercent)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    std::vector<std::string> contents;
    // Sizes are 65536, 65537 and 65538 bytes, each made with a different second argument, so files
    // mixed up or cut short fail the content check.
    for (int i = 0; i < 3; ++i) contents.push_back(testsupport::PatternBytes(64 * 1024 + i, 10 + i));
    Job folder = AddFolder("three", contents);

    // Waits up to 60 s for the folder job as a whole to finish, then refreshes so the grid shows
    // final values.
    ASSERT_TRUE(WaitUntil([&] { return folder->IsFinished(true); }, 60s));
    dialog->RefreshTransfers();
    CExtTreeGridWnd2& grid = *dialog->GetGrid();
    // A single top-level row: the three file jobs sit under the folder's row, not beside it.
    ASSERT_EQ(grid.ItemGetRoot()->GetChildCount(), 1);
    auto* row = static_cast<CGridRow*>(folder->GetGridRow());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetChildCount(), 1);
    grid.ItemExpand(row, true);
    // The expand handler is called directly after ItemExpand, and the three file rows are expected
    // only after it has run.
    grid.m_onItemExpanded(row);
    EXPECT_EQ(row->GetChildCount(), 3);
    const int progress = grid.FindColumnByHeaderText(L"Progress");
    const int status = grid.FindColumnByHeaderText(L"Status");
    EXPECT_EQ(row->GetCell(progress)->GetText(), plib::TString(L"100.00%"));
    EXPECT_EQ(row->GetCell(status)->GetText(), plib::TString(L"Complete"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(row->GetChild(i)->GetCell(progress)->GetText(), plib::TString(L"100.00%"));
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "three" / (std::to_string(i) + ".bin")) == contents[i]) << i;
    }
    // The folder's size is the sum of its files: 65536 + 65537 + 65538 = 196611 bytes.
    EXPECT_EQ(folder->GetSize(), contents[0].size() + contents[1].size() + contents[2].size());

    // The test drops its own reference first; GetTransfers is empty right after the command, but
    // the grid row is checked only once WaitForRemover has returned.
    folder.reset();
    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    EXPECT_TRUE(dialog->GetTransfers().empty());
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    EXPECT_EQ(grid.ItemGetRoot()->GetChildCount(), 0);
}

TEST_F(TransfersWindowAgainstProftpd, CancelOnARunningFolderEndsItsSessionsAtOnceAndRemovesEveryDescendant)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    // Three 8 MiB files, so at the throttled rate all three are still downloading when Cancel is
    // run.
    std::vector<std::string> contents(3, testsupport::PatternBytes(8 * 1024 * 1024, 7));
    Job folder = AddFolder("slow", contents);
    // A download of a file never put on the server, added beside the folder and not selected, so
    // Cancel must leave it.
    Job other = dialog->AddTransfers(nullptr, Record(), Entry("/missing.bin", 10), W((dir.Path() / "missing.bin").string()),
                                     false, {}, false, false);
    std::vector<Job> files = folder->GetChildren();
    ASSERT_EQ(files.size(), 3u);
    // Waits until each file job has received bytes, then until the server shows three /slow/
    // sessions, so all three are running when cancelled.
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(files.begin(), files.end(), [](const Job& f) { return f->GetBytesTransferred() > 0; });
    }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return Downloading("/slow/") == 3; }, 5s)) << Downloading("/slow/");
    dialog->RefreshTransfers();

    auto* row = static_cast<CGridRow*>(folder->GetGridRow());
    ASSERT_NE(row, nullptr);
    // Selects only the folder's row, the row kCancel then acts on.
    dialog->GetGrid()->selectionModel()->select(dialog->GetGrid()->GetModel()->IndexOf(row, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Only weak pointers to the folder and its files are kept and the strong ones released, so
    // expired() later shows the window let go of every one of them.
    std::vector<std::weak_ptr<CFileTransfer>> gone(files.begin(), files.end());
    gone.push_back(folder);
    folder.reset();
    files.clear();
    // The time from the command to the end of the sessions is measured; it must stay under 2 s.
    const auto cancelled = std::chrono::steady_clock::now();
    dialog->RunCommand(CFileTransferDialog::kCancel);

    // The failed download of the missing file stays; the folder and its files are gone.
    const auto left = dialog->GetTransfers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], other);
    // The server's sessions of the three transfers end within 2 s.
    EXPECT_TRUE(WaitUntil([&] { return Downloading("/slow/") == 0; }, 2s)) << Downloading("/slow/") << " left";
    const auto ended = std::chrono::steady_clock::now() - cancelled;
    EXPECT_LT(ended, 2s);
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    for (const auto& weak : gone) EXPECT_TRUE(weak.expired());
    // One top-level row remains: the failed download of the missing file.
    EXPECT_EQ(dialog->GetGrid()->ItemGetRoot()->GetChildCount(), 1);
    // No local file holds its full content, so no download finished before the cancel.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(testsupport::ReadWholeFile(dir.Path() / "slow" / (std::to_string(i) + ".bin")) == contents[i]);
}

TEST_F(TransfersWindowAgainstProftpd, AFailedJobKeepsItsSlotAndItsErrorUntilItIsRemoved)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    // The count is taken as a baseline and compared against it, not against zero.
    const int running = CTransferLimiter::Instance().GetRunningCount();
    Job failed = dialog->AddTransfers(nullptr, Record(), Entry("/nowhere.bin", 10), W((dir.Path() / "nowhere.bin").string()),
                                      false, {}, false, false);
    // Waits until the result code leaves kInProgress, that is, until the download of the missing
    // file has ended with some result.
    ASSERT_TRUE(WaitUntil([&] { return failed->GetStatus().result.code != Ftp::kInProgress; }, 30s));
    dialog->RefreshTransfers();
    EXPECT_FALSE(failed->GetStatus().IsNotFailed());
    // Though failed, the job still counts as running and holds one limiter slot, giving running +
    // 1.
    EXPECT_TRUE(failed->IsRunning());
    EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), running + 1);
    const int status = dialog->GetGrid()->FindColumnByHeaderText(L"Status");
    auto* row = static_cast<CGridRow*>(failed->GetGridRow());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetCell(status)->GetText(), failed->GetStatus().GetText(false));
    EXPECT_TRUE(WaitUntil([&] { return dialog->GetStatusHistory()->count() > 0; }, 5s));

    // Still there after a while and after "Clear finished": its client is held.
    QTest::qWait(1500);
    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    ASSERT_EQ(dialog->GetTransfers().size(), 1u);
    EXPECT_TRUE(failed->IsRunning());

    // Cancel all removes the failed job as well and gives its slot back, so the count returns to
    // the baseline.
    dialog->RunCommand(CFileTransferDialog::kCancelAll);
    EXPECT_TRUE(dialog->GetTransfers().empty());
    EXPECT_EQ(CTransferLimiter::Instance().GetRunningCount(), running);
}

}  // namespace
