// The transfers window with scripted clients: the row rules of folders, the menu's commands and
// their rules, Open, the status history, the time-remaining text, removal, and the saved list
// (round trip and parent links while the list loads).
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <functional>
#include <thread>

#include "../queue/job_test_support.h"
#include "base/file_utils.h"
#include "language/translation.h"
#include "uikit/file_entries.h"
#include "transfers/file_transfer_dialog.h"
#include "queue/transfer_list.h"
#include "transfers_test_support.h"
#include "support/second_run_language.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_ex.h"
#include "uikit/qt_string.h"

namespace {

using transferstest::Entry;
using transferstest::LoadLayout;
using transferstest::ReadTransfersSection;
using transferstest::SaveLayout;
using kittest::WaitUntil;
using jobtest::CFactoryScope;
using jobtest::CScriptedClient;
using jobtest::CTransferOptionsScope;
using Job = std::shared_ptr<CFileTransfer>;

CFileTransfer::CTransferStatus Complete()
{
    CFileTransfer::CTransferStatus status;
    status.state = CFileTransfer::CTransferStatus::kActive;
    status.result = Ftp::ErrorCode();
    return status;
}

CRegisteredFtpServer Server(const wchar_t* name = L"scripted")
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = L"127.0.0.1:2121";
    return server;
}

// Every job gets a scripted client of its own; transfers end with `code`.
TransferClientFactory Scripted(int code = Ftp::kTransferComplete)
{
    return [code](const CRegisteredFtpServer& server) {
        auto inner = std::make_shared<CScriptedClient>();
        inner->transferCodes = {code};
        auto client = Ftp::CClientEx::CreateClientEx(server, inner);
        client->SetReconnectBudget(0);
        return client;
    };
}

class TransfersWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
    }
    void TearDown() override
    {
        dialog.reset();
        QCoreApplication::processEvents();
    }

    CExtTreeGridWnd2& Grid() { return *dialog->GetGrid(); }
    CGridRow* Row(const Job& job) { return dialog->GetTransferRow(*job); }
    // A download folder "/f" with `count` files below it in the target folder.
    Job AddFolder(int count, std::uint64_t size = 100)
    {
        Job folder = dialog->AddTransfers(nullptr, Server(), Entry("/f", 0, true), Path("f"), false, {}, false, false);
        for (int i = 0; i < count; ++i)
            dialog->AddTransfers(folder, Server(), Entry("/f/" + std::to_string(i) + ".bin", size),
                                 Path("f/" + std::to_string(i) + ".bin"), false, {}, false, false);
        return folder;
    }
    plib::TString Path(const std::string& relative) { return plib::TString::FromUtf8((dir.Path() / relative).string()); }
    void Select(std::initializer_list<Job> jobs)
    {
        Grid().selectionModel()->clearSelection();
        for (const Job& job : jobs)
            Grid().selectionModel()->select(Grid().GetModel()->IndexOf(Row(job), 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    ::testing::AssertionResult WaitForCellText(const Job& job, int column, const plib::TString& text)
    {
        return transferstest::WaitForCellText(*dialog, job, column, text);
    }

    // For the width of the window in the default layout at 1024 x 720 and a narrower one, with
    // fewer complete jobs than it shows and more: the Status column shows "Complete" whole
    // whatever share of the width it has, the sizes are whole, the names keep room to be read, and
    // the columns stay clear of the vertical bar.
    void CheckStatusShowsCompleteWhole();

    testsupport::CTempDir dir{"corvane-transfers"};
    std::unique_ptr<CFileTransferDialog> dialog;
};

void TransfersWindow::CheckStatusShowsCompleteWhole()
{
    CFactoryScope factory(Scripted());
    CTransferOptionsScope limits(5, 5);
    QHeaderView& header = *Grid().header();
    const int status = Grid().FindColumnByHeaderText(Tr(L"Status"));
    const int name = Grid().FindColumnByHeaderText(Tr(L"Name"));
    const int size = Grid().FindColumnByHeaderText(Tr(L"Size"));
    ASSERT_GE(status, 0);
    ASSERT_GE(name, 0);
    ASSERT_GE(size, 0);
    const int nameRoom = Grid().fontMetrics().averageCharWidth() * 8 +
                         Grid().style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &Grid());
    int added = 0;
    for (const int rows : {3, 60}) {
        for (; added < rows; ++added)
            dialog->AddTransfers(nullptr, Server(), Entry("/d/" + std::to_string(added) + ".bin", 684),
                                 Path(std::to_string(added) + ".bin"), false, {}, false, false);
        // Every row reads "Complete" (what the checks below read), however late the jobs' reports come.
        ASSERT_TRUE(WaitUntil([&] {
            dialog->RefreshTransfers();
            for (int row = 0; row < rows; ++row)
                if (Grid().GetModel()->index(row, status).data().toString() != ToQString(Tr(L"Complete"))) return false;
            return Grid().GetModel()->rowCount() == rows;
        }, 30000));
        for (const int width : {1024, 700}) {
            SCOPED_TRACE(testing::Message() << "window width " << width << ", rows " << rows);
            dialog->resize(width, 400);
            dialog->RefreshTransfers();
            kittest::Settle();
            ASSERT_EQ(Grid().verticalScrollBar()->isVisible(), rows > 10) << "rows below or above the visible count";
            for (int row = 0; row < rows; ++row) {
                const QModelIndex cell = Grid().GetModel()->index(row, status);
                ASSERT_EQ(cell.data().toString(), ToQString(Tr(L"Complete")));
                EXPECT_GE(header.sectionSize(status), Grid().sizeHintForIndex(cell).width()) << "the state is cut";
                // The size is read whole too, and of the name at least its icon and eight characters.
                EXPECT_GE(header.sectionSize(name), nameRoom) << "the name shrinks to its icon";
                const QModelIndex sizeCell = Grid().GetModel()->index(row, size);
                EXPECT_GE(header.sectionSize(size), Grid().sizeHintForIndex(sizeCell).width())
                    << "the size is cut: " << sizeCell.data().toString().toStdString();
            }
            EXPECT_FALSE(Grid().horizontalScrollBar()->isVisible());
            EXPECT_LE(header.length(), Grid().viewport()->width()) << "columns reach under the vertical bar";
        }
    }
}

TEST(TimeRemainingText, NamesUnitsFromTheLargestDownToTheSmallestThatIsNotZero)
{
    const struct {
        std::uint32_t seconds;
        const wchar_t* text;
    } cases[] = {
        {3903, L"1 hr 5 min 3 sec"}, {3600, L"1 hr"}, {3603, L"1 hr 0 min 3 sec"}, {125, L"2 min 5 sec"},
        {59, L"59 sec"}, {0, L"0 sec"}, {4000000, L"1111 hr 6 min 40 sec"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatTimeRemaining(c.seconds), plib::TString(c.text)) << c.seconds;
}

TEST_F(TransfersWindow, AFolderShowsItsFirstEntryUntilExpandedAndSumsItsEntries)
{
    CTransferOptionsScope limits(0, 0);  // nothing starts
    Job folder = AddFolder(3, 100);
    dialog->RefreshTransfers();

    ASSERT_EQ(Grid().ItemGetRoot()->GetChildCount(), 1);
    CGridRow* folderRow = Row(folder);
    ASSERT_NE(folderRow, nullptr);
    EXPECT_EQ(folderRow->GetChildCount(), 1) << "only the first entry, so that the folder can be expanded";
    EXPECT_EQ((folder)->GetSize(), 300u);
    const int size = Grid().FindColumnByHeaderText(L"Size");
    EXPECT_EQ(folderRow->GetCell(size)->GetText(), FormatByteSize(300));

    Grid().ItemExpand(folderRow, true);
    Grid().m_onItemExpanded(folderRow);
    EXPECT_EQ(folderRow->GetChildCount(), 3);

    // Entries added later to an expanded folder get rows; the size grows.
    dialog->AddTransfers(folder, Server(), Entry("/f/late.bin", 50), Path("f/late.bin"), false, {}, false, false);
    dialog->RefreshTransfers();
    EXPECT_EQ(folderRow->GetChildCount(), 4);
    EXPECT_EQ((folder)->GetSize(), 350u);

    Grid().ItemExpand(folderRow, false);
    Grid().m_onItemCollapsed(folderRow);
    EXPECT_EQ(folderRow->GetChildCount(), 1);
    int withRows = 0;
    for (const auto& child : (folder)->GetChildren()) withRows += Row(child) ? 1 : 0;
    EXPECT_EQ(withRows, 1) << "the removed rows are forgotten";
    int shown = 0;
    for (const auto& child : (folder)->GetChildren()) shown += child->IsShownInWindow() ? 1 : 0;
    EXPECT_EQ(shown, 1) << "only the entry with a row counts as shown";
}

// A folder row opens whole and closes to its first entry whichever way the user opens it: a click on
// its expander, or the Right and Left arrow keys on the focused row. The keys once opened it with its
// first entry alone: the other nine, a failed one a user must Resume among them, stayed hidden.
TEST_F(TransfersWindow, AFolderRowOpensWholeByTheMouseAndByTheKeyboard)
{
    CTransferOptionsScope limits(0, 0);  // nothing starts
    Job folder = AddFolder(10);
    dialog->RefreshTransfers();
    CGridRow* folderRow = Row(folder);
    ASSERT_NE(folderRow, nullptr);
    const int name = Grid().FindColumnByHeaderText(Tr(L"Name"));
    ASSERT_GE(name, 0);

    const auto clickExpander = [&] {
        // The expander stands at the left of the tree's column, in the row's middle.
        const QModelIndex index = Grid().GetModel()->IndexOf(folderRow, Grid().treePosition());
        const QRect cell = Grid().visualRect(index);
        QTest::mouseClick(Grid().viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(cell.left() - Grid().indentation() / 2, cell.center().y()));
    };
    const auto pressKey = [&](Qt::Key key) {
        return [this, folderRow, key] {
            Grid().setFocus();
            Grid().ItemFocusSet(folderRow);
            QTest::keyClick(&Grid(), key);
        };
    };
    const struct {
        const char* how;
        std::function<void()> open, close;
    } cases[] = {
        {"a click on the expander", clickExpander, clickExpander},
        {"the Right and Left arrow keys", pressKey(Qt::Key_Right), pressKey(Qt::Key_Left)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_FALSE(Grid().ItemIsExpanded(folderRow));
        ASSERT_EQ(folderRow->GetChildCount(), 1);

        c.open();
        ASSERT_TRUE(Grid().ItemIsExpanded(folderRow));
        std::set<std::wstring> shown;
        for (int i = 0; i < folderRow->GetChildCount(); ++i)
            shown.insert(folderRow->GetChild(i)->GetCell(name)->GetText().ToStdWString());
        std::set<std::wstring> entries;
        for (const auto& child : folder->GetChildren()) entries.insert(child->GetSourceEntry().cFileName);
        EXPECT_EQ(shown, entries) << "every entry has its row, named";

        c.close();
        EXPECT_FALSE(Grid().ItemIsExpanded(folderRow));
        EXPECT_EQ(folderRow->GetChildCount(), 1) << "the first entry's row stays, so that the folder opens again";
    }
}

// A folder whose entry waits for another run of the client that runs that entry's row (the test
// holds the row's lock, as that run's job would) says what its entries do: "Running in another
// window", as the entry does, where it read "Waiting". Once the other run lets the row go, the
// window tries it again by itself, the entry runs here and the folder completes.
TEST_F(TransfersWindow, AFolderWhoseEntryRunsInAnotherWindowSaysSo)
{
    CFactoryScope factory(Scripted());
    CTransferOptionsScope limits(5, 5);
    const Job key = CFileTransfer::CreateFileTransfer();
    key->SetTargetPath(Path("f/0.bin"));
    CTransferRowLock otherRun;
    ASSERT_TRUE(otherRun.TryTake(CTransferRowLock::KeyOf(*key)));

    Job folder = AddFolder(2);
    const std::vector<Job> entries = folder->GetChildren();
    ASSERT_EQ(entries.size(), 2u);
    const int status = Grid().FindColumnByHeaderText(Tr(L"Status"));
    ASSERT_TRUE(WaitUntil([&] { return entries[1]->IsComplete(); })) << jobtest::DescribeStatus(entries[1]->GetStatus());
    EXPECT_TRUE(WaitForCellText(entries[0], status, Tr(L"Running in another window")));
    EXPECT_TRUE(WaitForCellText(folder, status, Tr(L"Running in another window")));

    otherRun.Release();
    EXPECT_TRUE(WaitForCellText(folder, status, Tr(L"Complete")));
    EXPECT_TRUE(entries[0]->IsComplete()) << jobtest::DescribeStatus(entries[0]->GetStatus());
}

TEST_F(TransfersWindow, CompletedFolderShowsOneHundredPercentAndClearFinishedEmptiesTheList)
{
    CFactoryScope factory(Scripted());
    CTransferOptionsScope limits(5, 5);
    Job folder = AddFolder(3);
    const int progress = Grid().FindColumnByHeaderText(L"Progress");
    ASSERT_TRUE(WaitForCellText(folder, progress, L"100.00%"));
    ASSERT_TRUE(WaitUntil([&] { return folder->IsFinished(true); })) << "what Clear finished removes";
    auto* cell = dynamic_cast<CExtGridCellProgress*>(Row(folder)->GetCell(progress));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->GetPosition(), 1000);

    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    EXPECT_TRUE(dialog->GetTransfers().empty());
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    EXPECT_EQ(Grid().ItemGetRoot()->GetChildCount(), 0);
}

TEST_F(TransfersWindow, ClearFinishedRemovesFailedAndCompleteJobsAndKeepsUnfinishedFolders)
{
    CTransferOptionsScope limits(5, 5);
    const int running = CTransferLimiter::Instance().GetRunningCount();
    Job failed, done;
    {
        CFactoryScope factory(Scripted(Ftp::kAccessDenied));
        failed = dialog->AddTransfers(nullptr, Server(), Entry("/failed", 10), Path("failed"), false, {}, false, false);
        // The job lets its client go once its status says why it failed: wait for both.
        WaitUntil([&] { return failed->GetStatus().result.code == Ftp::kAccessDenied && !failed->IsRunning(); });
        ASSERT_EQ(failed->GetStatus().result.code, Ftp::kAccessDenied);
    }
    // The failure holds nothing: its slot is free again at once.
    EXPECT_FALSE(failed->IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return CTransferLimiter::Instance().GetRunningCount() == running; }));
    {
        CFactoryScope factory(Scripted());
        done = (dialog->AddTransfers(nullptr, Server(), Entry("/done", 10), Path("done"), false, {}, false, false));
        ASSERT_TRUE(WaitUntil([&] { return done->IsComplete(); })) << jobtest::DescribeStatus(done->GetStatus());
    }
    CTransferOptionsScope none(0, 0);
    Job waitingFolder = AddFolder(2);

    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    std::vector<CFileTransfer*> left;
    for (const auto& job : dialog->GetTransfers()) left.push_back(job.get());
    EXPECT_EQ(std::find(left.begin(), left.end(), failed.get()), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), done.get()), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), waitingFolder.get()), left.end());
    EXPECT_EQ(left.size(), 3u) << "the folder with its two entries";
}

// A failed job's row says so, and each way of resuming starts it again; the scripted client fails
// the first transfer and completes the second, continuing the partial file.
TEST_F(TransfersWindow, AFailedRowShowsTheErrorAndResumeStartsItAgainFromItsPartialFile)
{
    const int status = Grid().FindColumnByHeaderText(L"Status");
    const int speed = Grid().FindColumnByHeaderText(L"Speed");
    const int remaining = Grid().FindColumnByHeaderText(L"Time remaining");
    const struct {
        const char* name;
        int command;
        const char* text;  // the server's message, or null
        std::string shown;
    } cases[] = {
        {"Resume on the selected row", CFileTransferDialog::kResume, "550 gone for now", "Error: 550 gone for now"},
        {"Resume all", CFileTransferDialog::kResumeAll, nullptr, "Error: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferOptionsScope limits(5, 5);
        auto made = std::make_shared<std::atomic<int>>(0);
        CFactoryScope factory([made, text = c.text](const CRegisteredFtpServer& server) {
            auto inner = std::make_shared<CScriptedClient>();
            const bool first = (*made)++ == 0;
            inner->transferCodes = {first ? int(Ftp::kAccessDenied) : int(Ftp::kTransferComplete)};
            if (first && text) inner->transferText = text;
            inner->progressReports = 3;
            inner->chunk = "part";
            auto client = Ftp::CClientEx::CreateClientEx(server, inner);
            client->SetReconnectBudget(0);
            return client;
        });
        const std::string name = c.command == CFileTransferDialog::kResume ? "resumed" : "resumed-all";
        Job job = dialog->AddTransfers(nullptr, Server(), Entry("/" + name, 1000), Path(name), false, {}, false, false);
        ASSERT_TRUE(WaitUntil([&] { return job->GetStatus().result.code == Ftp::kAccessDenied && !job->IsRunning(); }));
        ASSERT_TRUE(WaitForCellText(job, status, plib::TString::FromUtf8(c.shown)));
        EXPECT_TRUE(Row(job)->GetCell(speed)->GetText().IsEmpty());
        EXPECT_TRUE(Row(job)->GetCell(remaining)->GetText().IsEmpty());
        const std::vector<int> offered = dialog->GetEnabledCommands(job);
        EXPECT_NE(std::find(offered.begin(), offered.end(), int(CFileTransferDialog::kResume)), offered.end());

        Select({job});
        dialog->RunCommand(c.command);
        ASSERT_TRUE(WaitForCellText(job, status, L"Complete"));
        EXPECT_TRUE(job->IsComplete());
        EXPECT_EQ(made->load(), 2);
        EXPECT_EQ(testsupport::ReadWholeFile(dir.Path() / name), "partpart") << "the second run goes on from the first";
    }
}

TEST_F(TransfersWindow, TheMenuOffersTheCommandsThatFitTheJobUnderTheCursor)
{
    CTransferOptionsScope limits(0, 0);
    const std::vector<int> always = {CFileTransferDialog::kPauseAll, CFileTransferDialog::kResumeAll,
                                     CFileTransferDialog::kCancelAll, CFileTransferDialog::kClearFinished};
    auto with = [&](std::vector<int> first) {
        first.insert(first.end(), always.begin(), always.end());
        return first;
    };
    Job waiting = (dialog->AddTransfers(nullptr, Server(), Entry("/w", 10), Path("w"), false, {}, false, false));
    Job paused = (dialog->AddTransfers(nullptr, Server(), Entry("/p", 10), Path("p"), false, {}, false, false));
    paused->Pause(false, false);
    Job complete = (dialog->AddTransfers(nullptr, Server(), Entry("/c", 10), Path("c"), false, {}, false, false));
    complete->SetStatus(Ftp::ErrorCode());
    Job upload = (dialog->AddTransfers(nullptr, Server(), Entry("/u", 10), L"/remote/u", true, {}, false, false));
    upload->SetStatus(Ftp::ErrorCode());
    Job folder = (AddFolder(1));
    Job failed = (dialog->AddTransfers(nullptr, Server(), Entry("/x", 10), Path("x"), false, {}, false, false));
    {
        CFactoryScope factory(Scripted(Ftp::kFileNotFound));
        failed->Start();
        ASSERT_TRUE(WaitUntil([&] { return failed->GetStatus().result.code == Ftp::kFileNotFound && !failed->IsRunning(); }));
    }

    const struct {
        const char* name;
        Job job;
        std::vector<int> commands;
    } cases[] = {
        {"empty space", nullptr, always},
        {"waiting", waiting, with({CFileTransferDialog::kPause, CFileTransferDialog::kCancel})},
        {"paused", paused, with({CFileTransferDialog::kResume, CFileTransferDialog::kCancel})},
        {"complete download", complete, with({CFileTransferDialog::kOpenContainingFolder, CFileTransferDialog::kCancel})},
        {"complete upload", upload, with({CFileTransferDialog::kCancel})},
        {"unfinished folder", folder, with({CFileTransferDialog::kPause, CFileTransferDialog::kResume, CFileTransferDialog::kCancel})},
        {"failed", failed, with({CFileTransferDialog::kResume, CFileTransferDialog::kCancel})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dialog->GetEnabledCommands(c.job), c.commands);
        std::unique_ptr<QMenu> menu = dialog->BuildContextMenu(c.job);
        std::vector<int> shown;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) shown.push_back(action->data().toInt());
        std::sort(shown.begin(), shown.end());
        std::vector<int> expected = c.commands;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected) << "the others are left out, not greyed";
    }
}

TEST_F(TransfersWindow, OpenWithSeveralCompleteDownloadsSelectedOpensOnlyTheFirstInListOrder)
{
    CTransferOptionsScope limits(0, 0);
    std::vector<std::pair<std::string, std::string>> opened;
    dialog->SetShellOpener([&](const plib::TString& verb, const plib::TString& path) {
        opened.emplace_back(verb.ToUtf8(), path.ToUtf8());
        return true;
    });
    Job unfinished = dialog->AddTransfers(nullptr, Server(), Entry("/0", 1), Path("0"), false, {}, false, false);
    Job first = dialog->AddTransfers(nullptr, Server(), Entry("/1", 1), Path("1"), false, {}, false, false);
    Job second = dialog->AddTransfers(nullptr, Server(), Entry("/2", 1), Path("2"), false, {}, false, false);
    (first)->SetStatus(Ftp::ErrorCode());
    (second)->SetStatus(Ftp::ErrorCode());
    dialog->RefreshTransfers();
    Select({second, first, unfinished});

    dialog->RunCommand(CFileTransferDialog::kOpen);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].second, Path("1").ToUtf8());
    dialog->RunCommand(CFileTransferDialog::kOpenContainingFolder);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].second, dir.Path().string() + "/");
}

TEST_F(TransfersWindow, PauseAndResumeActOnTheSelectedJobsOnly)
{
    CTransferOptionsScope limits(0, 0);
    Job a = dialog->AddTransfers(nullptr, Server(), Entry("/a", 1), Path("a"), false, {}, false, false);
    Job b = dialog->AddTransfers(nullptr, Server(), Entry("/b", 1), Path("b"), false, {}, false, false);
    dialog->RefreshTransfers();
    Select({b});
    EXPECT_TRUE(dialog->IsTransferSelected(*b));
    EXPECT_FALSE(dialog->IsTransferSelected(*a));
    dialog->RunCommand(CFileTransferDialog::kPause);
    EXPECT_EQ((a)->GetStatus().state, CFileTransfer::CTransferStatus::kWaiting);
    EXPECT_EQ((b)->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
    dialog->RunCommand(CFileTransferDialog::kPauseAll);
    EXPECT_EQ((a)->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
    dialog->RunCommand(CFileTransferDialog::kResume);
    EXPECT_EQ((a)->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
    EXPECT_EQ((b)->GetStatus().state, CFileTransfer::CTransferStatus::kWaiting);
    dialog->RefreshTransfers();
    const int status = Grid().FindColumnByHeaderText(L"Status");
    EXPECT_EQ(Row(a)->GetCell(status)->GetText(), plib::TString(L"Paused"));
    EXPECT_EQ(Row(b)->GetCell(status)->GetText(), plib::TString(L"Waiting"));
}

TEST_F(TransfersWindow, CancelOnAFolderRemovesItWithEveryDescendantAndTheirRows)
{
    CTransferOptionsScope limits(0, 0);
    Job folder = AddFolder(3);
    Job inner = dialog->AddTransfers(folder, Server(), Entry("/f/sub", 0, true), Path("f/sub"), false, {}, false, false);
    dialog->AddTransfers(inner, Server(), Entry("/f/sub/x", 5), Path("f/sub/x"), false, {}, false, false);
    Job other = dialog->AddTransfers(nullptr, Server(), Entry("/other", 5), Path("other"), false, {}, false, false);
    dialog->RefreshTransfers();
    std::weak_ptr<CFileTransfer> gone = (folder);
    Select({folder});

    folder.reset();
    inner.reset();
    dialog->RunCommand(CFileTransferDialog::kCancel);
    const auto left = dialog->GetTransfers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], other);
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }));
    EXPECT_EQ(Grid().ItemGetRoot()->GetChildCount(), 1);
    EXPECT_EQ(dialog->GetRemovedCount(), 6u);
}

TEST_F(TransfersWindow, RemovedJobsNeverStartAgainWhileSomethingStillHoldsThem)
{
    std::atomic<int> clients{0};
    CFactoryScope factory([&](const CRegisteredFtpServer& server) {
        ++clients;
        return Scripted()(server);
    });
    Job held;
    {
        CTransferOptionsScope none(0, 0);
        Job folder = AddFolder(3);
        dialog->RefreshTransfers();
        held = folder->GetChildren().back();  // an entry without a row
        ASSERT_EQ(Row(held), nullptr);
        Select({folder});
        dialog->RunCommand(CFileTransferDialog::kCancel);
    }
    CTransferOptionsScope limits(5, 5);
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    CTransferLimiter::Instance().ScheduleTransfers();
    EXPECT_FALSE(held->CanStart());
    EXPECT_FALSE(held->IsRunning());
    EXPECT_EQ(clients.load(), 0);
}

TEST_F(TransfersWindow, TheStatusColumnShowsCompleteWholeWithOrWithoutTheVerticalBar)
{
    CheckStatusShowsCompleteWhole();

    // The same in Russian and Ukrainian, whose words are longer.
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "TransfersWindowInLanguageChildHalf.*");
}

// Not a test of its own: the Status column's test runs it in the language it names.
using TransfersWindowInLanguageChildHalf = testsupport::CSecondRunSuite<TransfersWindow>;

TEST_F(TransfersWindowInLanguageChildHalf, TheStatusColumnShowsCompleteWhole)
{
    ASSERT_NE(Tr(L"Complete"), plib::TString(L"Complete")) << "the window is not translated";
    CheckStatusShowsCompleteWhole();
}

// The Type column names a transfer by a noun in Russian and Ukrainian ("Загрузка", "Вивантаження"),
// not by the pane's command ("Загрузить", "Вивантажити"), and the Progress column ("Прогресс", never "Ход") writes its number
// with the language's decimal sign ("0,00%"), as the Size column does.
TEST_F(TransfersWindow, TheTypeColumnNamesATransferInRussianAndUkrainian)
{
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "TransfersWindowTypesChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using TransfersWindowTypesChildHalf = testsupport::CSecondRunSuite<TransfersWindow>;

TEST_F(TransfersWindowTypesChildHalf, TheTypeColumnNamesATransfer)
{
    const struct {
        const wchar_t* language;
        const wchar_t* download;
        const wchar_t* upload;
        const wchar_t* progress;   // the Progress column's header
    } names[] = {{L"RUS", L"Загрузка", L"Выгрузка", L"Прогресс"}, {L"UKR", L"Завантаження", L"Вивантаження", L"Прогрес"}};
    const auto* name = std::find_if(std::begin(names), std::end(names),
                                    [](const auto& n) { return GetCurrentLanguage() == plib::TString(n.language); });
    ASSERT_NE(name, std::end(names)) << "the window is not translated";
    CTransferOptionsScope limits(0, 0);
    Job down = dialog->AddTransfers(nullptr, Server(), Entry("/in/a.txt", 1), L"/home/u/a.txt", false, {}, false, false);
    Job up = dialog->AddTransfers(nullptr, Server(), Entry("/home/u/b.txt", 1), L"/in/b.txt", true, {}, false, false);
    const int type = Grid().FindColumnByHeaderText(Tr(L"Type"));
    EXPECT_TRUE(transferstest::WaitForCellText(*dialog, down, type, name->download));
    EXPECT_TRUE(transferstest::WaitForCellText(*dialog, up, type, name->upload));
    const int progress = Grid().FindColumnByHeaderText(name->progress);
    ASSERT_GE(progress, 0) << "no column reads " << plib::TString(name->progress).ToUtf8();
    EXPECT_TRUE(transferstest::WaitForCellText(*dialog, down, progress, L"0,00%"));
}

TEST_F(TransfersWindow, TheStatusHistoryKeepsTheNewest1001Lines)
{
    for (int i = 0; i < 1010; ++i) dialog->AddStatusMessage(plib::TString(std::to_wstring(i)));
    ASSERT_TRUE(WaitUntil([&] { return dialog->GetStatusHistory()->count() == 1001; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->GetStatusHistory()->count(), 1001);
    EXPECT_TRUE(dialog->GetStatusHistory()->itemText(0).endsWith(": 9"));
    EXPECT_TRUE(dialog->GetStatusHistory()->currentText().endsWith(": 1009"));
}

TEST_F(TransfersWindow, TheToolTipNamesSourceAndTargetWithTheServersAddress)
{
    CTransferOptionsScope limits(0, 0);
    Job down = dialog->AddTransfers(nullptr, Server(), Entry("/in/a.txt", 1), L"/home/u/a.txt", false, {}, false, false);
    Job up = dialog->AddTransfers(nullptr, Server(), Entry("/home/u/b.txt", 1), L"/in/b.txt", true, {}, false, false);
    dialog->RefreshTransfers();
    const int name = Grid().FindColumnByHeaderText(L"Name");
    EXPECT_EQ(dialog->GetCellToolTip(Row(down)->GetCell(name)),
              plib::TString(L"Source: ftp://127.0.0.1:2121/in/a.txt\r\nTarget: /home/u/a.txt\r\n\r\nStatus: Waiting"));
    EXPECT_EQ(dialog->GetCellToolTip(Row(up)->GetCell(name)),
              plib::TString(L"Source: /home/u/b.txt\r\nTarget: ftp://127.0.0.1:2121/in/b.txt\r\n\r\nStatus: Waiting"));
}

TEST_F(TransfersWindow, ANameShowsTheIconTheFilePanesShowForIt)
{
    CTransferOptionsScope limits(0, 0);
    const WIN32_FIND_DATAW entries[] = {Entry("/icons", 0, true), Entry("/icons/a.txt", 1), Entry("/icons/b.PNG", 1),
                                        Entry("/icons/noext", 1)};
    std::vector<Job> jobs;
    for (const WIN32_FIND_DATAW& entry : entries)
        jobs.push_back(dialog->AddTransfers(nullptr, Server(), entry, Path(plib::TString(entry.cFileName).ToUtf8().substr(1)),
                                            false, {}, false, false));
    dialog->RefreshTransfers();
    const int name = Grid().FindColumnByHeaderText(L"Name");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(plib::TString(entries[i].cFileName).ToUtf8());
        const QIcon shown = Row(jobs[i])->GetCell(name)->GetIcon();
        const QIcon pane = GetShellFileInfo(entries[i]).Icon;
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(shown.cacheKey(), pane.cacheKey());
    }
}

// ---- The saved list ----

TEST_F(TransfersWindow, AThousandQueuedTransfersComeBackWithParentsStatesSizesAndReplaceMarks)
{
    CTransferOptionsScope limits(0, 0);
    // 100 folders of 9 files; every third file carries a replace mark, every fifth is paused,
    // every seventh complete; a failed one keeps its error.
    for (int f = 0; f < 100; ++f) {
        Job folder = dialog->AddTransfers(nullptr, Server(), Entry("/d" + std::to_string(f), 0, true),
                                                     Path("d" + std::to_string(f)), f % 2 == 1, {}, false, false);
        for (int i = 0; i < 9; ++i) {
            const int n = f * 9 + i;
            Job job = dialog->AddTransfers(folder, Server(), Entry("/d" + std::to_string(f) + "/" + std::to_string(i), 1000 + n),
                                                      Path("d" + std::to_string(f) + "/" + std::to_string(i)), f % 2 == 1, {},
                                                      false, n % 3 == 0);
            if (n % 5 == 0) (job)->Pause(false, false);
            if (n % 7 == 0) (job)->SetFolderTotals(Complete(), 0, 1000 + n, 1000 + n);
        }
    }
    Job failed = (dialog->AddTransfers(nullptr, Server(), Entry("/failed", 7), Path("failed"), false, {}, false, false));
    CFileTransfer::CTransferStatus failure;
    failure.state = CFileTransfer::CTransferStatus::kActive;
    failure.result = Ftp::ErrorCode(L"550 No such file", Ftp::kFileNotFound);
    failed->SetFolderTotals(failure, 0, 7, 3);
    dialog->RefreshTransfers();
    const std::vector<Job> before = dialog->GetTransfers();
    ASSERT_EQ(before.size(), 1001u);

    const auto layout = dir.Path() / "layout.xml";
    SaveLayout(*dialog, layout);
    auto restored = std::make_unique<CFileTransferDialog>();
    CTransferOptionsScope stillNone(0, 0);  // a new window loads the stored options
    LoadLayout(*restored, layout);
    // Refreshes while the list loads, as the window's timer does when loading outlasts its interval
    // (a loaded machine): a folder is then summed from the entries loaded so far, and its totals
    // are whole again only after the refresh that follows the last record.
    const auto loadUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!restored->WaitForLoader(1) && std::chrono::steady_clock::now() < loadUntil) restored->RefreshTransfers();
    ASSERT_TRUE(restored->WaitForLoader(0));
    restored->RefreshTransfers();
    const std::vector<Job> after = restored->GetTransfers();
    ASSERT_EQ(after.size(), before.size());

    std::map<const CFileTransfer*, std::size_t> positionBefore, positionAfter;
    for (std::size_t i = 0; i < before.size(); ++i) positionBefore[before[i].get()] = i, positionAfter[after[i].get()] = i;
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        const Job& a = before[i];
        const Job& b = after[i];
        EXPECT_EQ(b->GetSourceEntry(), a->GetSourceEntry());
        EXPECT_EQ(b->GetTargetPath(), a->GetTargetPath());
        EXPECT_EQ(b->IsUpload(), a->IsUpload());
        EXPECT_EQ(b->GetSize(), a->GetSize());
        EXPECT_EQ(b->GetReplaceTarget(), a->GetReplaceTarget());
        EXPECT_EQ(b->GetStatus().state, a->GetStatus().state);
        EXPECT_EQ(b->GetStatus().result.code, a->GetStatus().result.code);
        EXPECT_EQ(b->GetStatus().result.text, a->GetStatus().result.text);
        EXPECT_EQ(b->GetServer().Name, a->GetServer().Name);
        EXPECT_EQ(b->IsComplete(), a->IsComplete());
        const Job pa = a->GetParent(), pb = b->GetParent();
        ASSERT_EQ(pa == nullptr, pb == nullptr);
        if (pa) {
            EXPECT_EQ(positionAfter[pb.get()], positionBefore[pa.get()]);
        }
    }
    EXPECT_EQ(after.back()->GetBytesTransferred(), 3u);
    restored.reset();
}

TEST_F(TransfersWindow, LoadedEntriesJoinTheFolderOfTheirSavedParentWhateverIsRemovedOrAddedMeanwhile)
{
    CTransferOptionsScope limits(0, 0);
    // The saved list: 50 folders of 20 files.
    for (int f = 0; f < 50; ++f) {
        Job folder = dialog->AddTransfers(nullptr, Server(), Entry("/s" + std::to_string(f), 0, true),
                                                     Path("s" + std::to_string(f)), false, {}, false, false);
        for (int i = 0; i < 20; ++i)
            dialog->AddTransfers(folder, Server(), Entry("/s" + std::to_string(f) + "/" + std::to_string(i), 1),
                                 Path("s" + std::to_string(f) + "/" + std::to_string(i)), false, {}, false, false);
    }
    const auto layout = dir.Path() / "layout.xml";
    SaveLayout(*dialog, layout);

    // A window where the user had already added and removed jobs, and goes on adding and removing
    // while the list loads.
    auto window = std::make_unique<CFileTransferDialog>();
    CTransferOptionsScope stillNone(0, 0);  // a new window loads the stored options
    for (int i = 0; i < 5; ++i)
        window->AddTransfers(nullptr, Server(), Entry("/user" + std::to_string(i), 1), Path("user"), false, {}, false, false);
    window->RemoveTransfers([](CFileTransfer& job) { return plib::TString(job.GetSourceEntry().cFileName) != L"/user4"; });
    LoadLayout(*window, layout);
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; !stop && i < 300; ++i) {
            Job folder = window->AddTransfers(nullptr, Server(), Entry("/mine" + std::to_string(i), 0, true),
                                                         Path("mine"), false, {}, false, false);
            window->AddTransfers(folder, Server(), Entry("/mine" + std::to_string(i) + "/x", 1), Path("mine/x"), false, {},
                                 false, false);
        }
    });
    int removals = 0;
    while (!window->WaitForLoader(1)) {
        // The user's folders go while the list loads, one each round, between loaded records.
        bool removedOne = false;
        window->RemoveTransfers([&](CFileTransfer& job) {
            const bool take = !removedOne && job.IsFolder() && plib::TString(job.GetSourceEntry().cFileName).Find(L"/mine") == 0;
            removedOne = removedOne || take;
            return take;
        });
        removals += removedOne ? 1 : 0;
    }
    stop = true;
    adder.join();

    int loadedEntries = 0;
    const auto jobs = window->GetTransfers();
    std::set<std::wstring> listedFolders;
    for (const auto& job : jobs)
        if (job->IsFolder()) listedFolders.insert(plib::TString(job->GetSourceEntry().cFileName).c_str());
    for (const auto& job : jobs) {
        const plib::TString name(job->GetSourceEntry().cFileName);
        const Job parent = job->GetParent();
        if (job->IsFolder()) {
            EXPECT_EQ(parent, nullptr) << name.ToUtf8();
            continue;
        }
        if (name.Find(L"/user") == 0) continue;
        if (parent == nullptr && name.Find(L"/mine") == 0) {
            // Its folder was removed between the adder's two calls: a removed parent counts as none.
            EXPECT_EQ(listedFolders.count(GetParentPath(name).TrimRight(L"/").c_str()), 0u) << name.ToUtf8();
            continue;
        }
        ASSERT_NE(parent, nullptr) << name.ToUtf8();
        const plib::TString folder(parent->GetSourceEntry().cFileName);
        EXPECT_EQ(GetParentPath(name).TrimRight(L"/"), folder) << name.ToUtf8();
        if (name.Find(L"/s") == 0) ++loadedEntries;
    }
    EXPECT_EQ(loadedEntries, 1000);
    EXPECT_GT(removals, 0) << "nothing was removed while the list loaded";
    window.reset();
}

TEST_F(TransfersWindow, InterruptedJobsComeBackWaitingAndStartWhilePausedOnesStayPaused)
{
    Job running, paused;
    {
        CTransferOptionsScope none(0, 0);
        running = (dialog->AddTransfers(nullptr, Server(), Entry("/r", 4), Path("r"), false, {}, false, false));
        paused = (dialog->AddTransfers(nullptr, Server(), Entry("/p", 4), Path("p"), false, {}, false, false));
        paused->Pause(false, false);
        CFileTransfer::CTransferStatus active;
        active.state = CFileTransfer::CTransferStatus::kActive;
        running->SetFolderTotals(active, 0, 4, 2);  // as it was while transferring
    }
    const auto layout = dir.Path() / "layout.xml";
    SaveLayout(*dialog, layout);
    dialog.reset();

    CFactoryScope factory(Scripted());
    auto window = std::make_unique<CFileTransferDialog>();
    CTransferOptionsScope limits(5, 5);
    LoadLayout(*window, layout);
    ASSERT_TRUE(window->WaitForLoader(10000));
    const auto jobs = window->GetTransfers();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return jobs[0]->IsComplete(); })) << jobtest::DescribeStatus(jobs[0]->GetStatus());
    EXPECT_EQ(jobs[1]->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
    EXPECT_FALSE(jobs[1]->IsRunning());
    window.reset();
}

// The close stops every job and waits for their runs to end before the list is saved: a job whose
// transfer has ended complete while its run still works (here: a moved file whose source delete is
// slow to answer) is saved complete and never fetched again; one the close cuts is saved as
// interrupted and comes back waiting.
TEST_F(TransfersWindow, TheCloseSavesEveryJobsFinalState)
{
    const struct {
        const char* name;
        bool complete;
    } cases[] = {
        {"ends complete during the close", true},
        {"cut by the close", false},
    };
    CTransferOptionsScope limits(5, 5);
    std::vector<Job> jobs;
    std::vector<std::shared_ptr<CScriptedClient>> inners;
    for (const auto& c : cases) {
        auto inner = std::make_shared<CScriptedClient>();
        if (c.complete) {
            inner->deleteDelayMs = 500;
        } else {
            inner->progressReports = 1000;
            inner->reportPauseMs = 20;
        }
        inners.push_back(inner);
        CFactoryScope factory([inner](const CRegisteredFtpServer& server) {
            auto client = Ftp::CClientEx::CreateClientEx(server, inner);
            client->SetReconnectBudget(0);
            return client;
        });
        jobs.push_back(dialog->AddTransfers(nullptr, Server(), Entry(std::string("/") + c.name, 1000), Path(c.name), false,
                                            {}, c.complete, false));
        if (c.complete) {
            ASSERT_TRUE(WaitUntil([&] { return inner->deleting.load(); }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return jobs.back()->GetBytesTransferred() > 0; }));
        }
    }

    ASSERT_TRUE(dialog->StopTransfersForClose(10000));
    const auto layout = dir.Path() / "layout.xml";
    SaveLayout(*dialog, layout);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(jobs[i]->IsRunning());
        EXPECT_EQ(jobs[i]->IsComplete(), cases[i].complete) << jobs[i]->GetStatus().GetText(true).ToUtf8();
    }
    jobs.clear();
    dialog.reset();
    inners.clear();

    // Read back where nothing may start (a new window loads the stored options first).
    auto window = std::make_unique<CFileTransferDialog>();
    CTransferOptionsScope none(0, 0);
    LoadLayout(*window, layout);
    ASSERT_TRUE(window->WaitForLoader(10000));
    const auto loaded = window->GetTransfers();
    ASSERT_EQ(loaded.size(), std::size(cases));
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CFileTransfer::CTransferStatus status = loaded[i]->GetStatus();
        EXPECT_EQ(loaded[i]->IsComplete(), cases[i].complete) << status.GetText(true).ToUtf8();
        if (cases[i].complete) {
            EXPECT_EQ(loaded[i]->GetBytesTransferred(), 1000u);
        } else {
            EXPECT_EQ(status.state, CFileTransfer::CTransferStatus::kWaiting) << status.GetText(true).ToUtf8();
            EXPECT_EQ(status.result.code, Ftp::kInProgress);
        }
    }
    window.reset();
}

// A folder is made at once, but it is finished only with its entries: one entry that fails keeps
// the folder unfinished in the window and in the saved list, and its row shows that failure.
TEST_F(TransfersWindow, AFolderWithAFailedEntryIsNotCompleteShowsTheFailureAndIsSavedSo)
{
    CTransferOptionsScope limits(5, 5);
    // The entry of the server "failing" is refused; every other transfer completes.
    CFactoryScope factory([](const CRegisteredFtpServer& server) {
        auto inner = std::make_shared<CScriptedClient>();
        inner->transferCodes = {server.Name == plib::TString(L"failing") ? int(Ftp::kAccessDenied) : int(Ftp::kTransferComplete)};
        auto client = Ftp::CClientEx::CreateClientEx(server, inner);
        client->SetReconnectBudget(0);
        return client;
    });
    Job folder = dialog->AddTransfers(nullptr, Server(), Entry("/f", 0, true), Path("f"), false, {}, false, false);
    Job good = dialog->AddTransfers(folder, Server(), Entry("/f/good.bin", 100), Path("f/good.bin"), false, {}, false, false);
    Job bad = dialog->AddTransfers(folder, Server(L"failing"), Entry("/f/bad.bin", 100), Path("f/bad.bin"), false, {}, false,
                                   false);
    const int status = Grid().FindColumnByHeaderText(L"Status");
    // The folder's row sums its entries' reports: it shows the failure once that report has arrived.
    ASSERT_TRUE(WaitForCellText(folder, status, L"Error: Access denied"));
    ASSERT_TRUE(WaitUntil([&] { return folder->IsFinished(true); }));

    const struct {
        const char* name;
        Job job;
        bool complete;
    } cases[] = {{"folder", folder, false}, {"good entry", good, true}, {"failed entry", bad, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.job->IsComplete(), c.complete) << c.job->GetStatus().GetText(true).ToUtf8();
    }
    const std::vector<int> offered = dialog->GetEnabledCommands(folder);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), int(CFileTransferDialog::kOpenContainingFolder)), offered.end());

    // The saved records, each read on its own (no entries below it): the flags as written.
    const auto layout = dir.Path() / "layout.xml";
    SaveLayout(*dialog, layout);
    std::vector<Job> loaded;
    ReadTransfersSection(layout, [&](plib::CFastXmlArchive& archive) {
        ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                         [&](const Job& job) { loaded.push_back(job); });
    });
    ASSERT_EQ(loaded.size(), std::size(cases));
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(loaded[i]->IsComplete(), cases[i].complete) << loaded[i]->GetStatus().GetText(true).ToUtf8();
    }
    EXPECT_EQ(loaded[0]->GetStatus().result.code, Ftp::kAccessDenied) << "the folder keeps its entry's failure";
}

// A folder reads "Complete" only when every entry is: an entry that is paused, failed or complete
// without proof decides its face, whichever place it has among the entries, live and after a
// restart. Each row is a folder of 100-byte entries of the kinds it names: "c" completes, "p" is
// paused before it starts, "f" is refused, "u" completes with 60 bytes written and nothing proving
// the copy (its folder counts what was written).
TEST_F(TransfersWindow, AFolderReadsCompleteOnlyWhenEveryEntryIsAndAnEntryThatIsNotDecidesItsFace)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) {
        auto inner = std::make_shared<CScriptedClient>();
        inner->size = 100;
        inner->transferCodes = {server.Name == plib::TString(L"f") ? int(Ftp::kAccessDenied) : int(Ftp::kTransferComplete)};
        if (server.Name == plib::TString(L"u")) {
            inner->proves = false;
            inner->writtenAtEnd = 60;
        }
        auto client = Ftp::CClientEx::CreateClientEx(server, inner);
        client->SetReconnectBudget(0);
        return client;
    });
    struct Case {
        const char* entries;
        const char* face;
        const char* progress;
        bool complete;
    };
    const Case cases[] = {
        {"pcc", "Paused", nullptr, false},
        {"ccp", "Paused", nullptr, false},
        {"cpc", "Paused", nullptr, false},
        {"uc", "Received, not proven", "80.00%", true},
        {"cu", "Received, not proven", "80.00%", true},
        {"pfc", "Error: Access denied", nullptr, false},
        {"cfp", "Error: Access denied", nullptr, false},
        {"cc", "Complete", "100.00%", true},
    };
    const int status = Grid().FindColumnByHeaderText(L"Status");
    const int progress = Grid().FindColumnByHeaderText(L"Progress");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        const std::string name = "face-" + std::to_string(index++);
        Job folder;
        std::vector<Job> running;
        {
            CTransferOptionsScope none(0, 0);  // the entries are paused before anything starts
            folder = dialog->AddTransfers(nullptr, Server(), Entry("/" + name, 0, true), Path(name), false, {}, false, false);
            for (std::size_t i = 0; c.entries[i]; ++i) {
                const std::string kind(1, c.entries[i]);
                const std::string file = name + "/" + std::to_string(i) + ".bin";
                Job entry = dialog->AddTransfers(folder, Server(plib::TString::FromUtf8(kind).c_str()), Entry("/" + file, 100),
                                                 Path(file), false, {}, false, false);
                if (kind == "p")
                    entry->Pause(false, false);
                else
                    running.push_back(entry);
            }
        }
        CTransferOptionsScope limits(5, 5);
        CTransferLimiter::Instance().ScheduleTransfers();
        for (const Job& entry : running) ASSERT_TRUE(jobtest::WaitForEnd(entry));
        ASSERT_TRUE(WaitForCellText(folder, status, plib::TString::FromUtf8(c.face)));
        EXPECT_EQ(folder->IsComplete(), c.complete);
        if (c.progress) {
            EXPECT_TRUE(WaitForCellText(folder, progress, plib::TString::FromUtf8(c.progress)));
        }

        // After a restart the folder is summed again from its entries as they were saved.
        const auto layout = dir.Path() / (name + ".xml");
        SaveLayout(*dialog, layout);
        auto restored = std::make_unique<CFileTransferDialog>();
        restored->resize(900, 400);
        restored->show();
        CTransferOptionsScope none(0, 0);
        LoadLayout(*restored, layout);
        ASSERT_TRUE(restored->WaitForLoader(30000));
        Job back;
        for (const Job& job : restored->GetTransfers())
            if (std::wstring(job->GetSourceEntry().cFileName) == plib::TString::FromUtf8("/" + name).ToStdWString()) back = job;
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(transferstest::WaitForCellText(*restored, back, status, plib::TString::FromUtf8(c.face)));
        EXPECT_EQ(back->IsComplete(), c.complete);
        restored.reset();
    }
}

// A folder that lost an unfinished entry from the saved list (its record could not be read) is
// never complete: not when it comes back, not after "Resume all" has finished its other entries,
// and not in the list saved after that. Its record says how many records were saved below it, so
// the loss shows also while another entry is still unfinished. The entry's record is dropped by
// emptying its target.
TEST_F(TransfersWindow, AFolderThatLostAnUnfinishedEntryFromTheSavedListNeverEndsComplete)
{
    CFactoryScope factory(Scripted());
    struct Case {
        const char* name;
        const char* entries;  // "c" complete, "p" paused
        int dropped;          // the entry whose record goes
    };
    const Case cases[] = {
        {"the paused entry beside a complete one", "cp", 1},
        {"one of two paused entries beside a complete one", "cpp", 1},
        {"the first of two paused entries", "ppc", 0},
    };
    const int status = Grid().FindColumnByHeaderText(L"Status");
    const plib::TString lost = L"Error: Entries of this folder were lost from the saved list";
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "lost-" + std::to_string(index++);
        dialog.reset();
        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
        std::vector<Job> entries;
        Job folder;
        {
            CTransferOptionsScope none(0, 0);
            folder = dialog->AddTransfers(nullptr, Server(), Entry("/" + name, 0, true), Path(name), false, {}, false, false);
            for (std::size_t i = 0; c.entries[i]; ++i) {
                const std::string file = name + "/" + std::to_string(i) + ".bin";
                entries.push_back(
                    dialog->AddTransfers(folder, Server(), Entry("/" + file, 100), Path(file), false, {}, false, false));
                if (c.entries[i] == 'p') entries.back()->Pause(false, false);
            }
        }
        {
            CTransferOptionsScope limits(5, 5);
            CTransferLimiter::Instance().ScheduleTransfers();
            for (std::size_t i = 0; c.entries[i]; ++i) {
                if (c.entries[i] == 'c') {
                    ASSERT_TRUE(WaitUntil([&] { return entries[i]->IsComplete(); }));
                }
            }
        }
        ASSERT_TRUE(WaitForCellText(folder, status, L"Paused"));
        const auto layout = dir.Path() / (name + ".xml");
        SaveLayout(*dialog, layout);
        // The folder is record 0, its entries follow.
        std::string bytes = testsupport::ReadWholeFile(layout);
        const std::string target = transferstest::Utf16Bytes(u"<TargetFileName>\n");
        std::size_t at = 0;
        for (int record = 0; record <= c.dropped + 1; ++record) at = bytes.find(target, at) + target.size();
        const std::size_t end = bytes.find(transferstest::Utf16Bytes(u"\n"), at);
        bytes.erase(at, end - at);
        ASSERT_TRUE(testsupport::WriteWholeFile(layout, bytes));
        entries.clear();
        folder.reset();
        dialog.reset();

        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
        {
            CTransferOptionsScope none(0, 0);
            LoadLayout(*dialog, layout);
            ASSERT_TRUE(dialog->WaitForLoader(30000));
        }
        std::vector<Job> back = dialog->GetTransfers();
        ASSERT_EQ(back.size(), std::strlen(c.entries)) << "the folder and the entries but one";
        Job loaded = back.front();
        ASSERT_TRUE(WaitForCellText(loaded, status, lost));
        EXPECT_FALSE(loaded->IsComplete());

        CTransferOptionsScope limits(5, 5);
        dialog->RunCommand(CFileTransferDialog::kResumeAll);
        for (std::size_t i = 1; i < back.size(); ++i) ASSERT_TRUE(WaitUntil([&] { return back[i]->IsComplete(); }));
        ASSERT_TRUE(WaitUntil([&] { return loaded->IsRunEnded() && !loaded->IsRunning(); }));
        ASSERT_TRUE(WaitForCellText(loaded, status, lost));
        EXPECT_FALSE(loaded->IsComplete());
        const auto again = dir.Path() / (name + "-again.xml");
        SaveLayout(*dialog, again);
        std::vector<Job> saved;
        ReadTransfersSection(again, [&](plib::CFastXmlArchive& archive) {
            ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                             [&](const Job& job) { saved.push_back(job); });
        });
        ASSERT_FALSE(saved.empty());
        EXPECT_FALSE(saved.front()->HasCompleteFlag()) << "the folder is saved unfinished";
        EXPECT_TRUE(saved.front()->HasLostEntries());
        // The folder's record (the first) says it is not complete, as written.
        const std::string written = testsupport::ReadWholeFile(again);
        const std::string flag = transferstest::Utf16Bytes(u"<IsComplete>\n");
        const std::size_t first = written.find(flag);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(written.substr(first + flag.size(), 4), transferstest::Utf16Bytes(u"0\n"));
    }
}

TEST_F(TransfersWindow, AnEmptySectionOrNoneLoadsNothing)
{
    const auto layout = dir.Path() / "layout.xml";
    {
        std::ofstream out(layout, std::ios::binary);
        out << std::string("\xFF\xFE", 2);  // only the byte-order mark: no root, no section
    }
    FILE* file = std::fopen(layout.c_str(), "rb");
    auto shared = plib::CreateSharedFile(file);
    plib::CFastXmlArchive archive(shared, false);
    dialog->Serialize(archive);
    dialog->StartLoader();
    ASSERT_TRUE(dialog->WaitForLoader(10000));
    EXPECT_TRUE(dialog->GetTransfers().empty());

    SaveLayout(*dialog, layout);  // a section with the grid and no records
    auto window = std::make_unique<CFileTransferDialog>();
    LoadLayout(*window, layout);
    ASSERT_TRUE(window->WaitForLoader(10000));
    EXPECT_TRUE(window->GetTransfers().empty());
}

// The transfers bar of the default layout at 1024 x 720 and a narrower window, with a paused job,
// complete downloads and uploads and a failed download whose server gave a reason: every header
// reads whole, so do the Type's words and each state; a failure's reason shows whole when the name
// and the target folder can give it room (in English at 1024 px), and where it is cut they have
// given way first; the tool tip gives the reason whole.
void CheckHeadersStatesAndReasonsWhole(CFileTransferDialog& dialog, const testsupport::CTempDir& dir)
{
    CExtTreeGridWnd2& grid = *dialog.GetGrid();
    QHeaderView& header = *grid.header();
    const auto path = [&](const std::string& name) { return plib::TString::FromUtf8((dir.Path() / name).string()); };
    const std::string reason = "550 /forbidden/report.pdf: Permission denied";
    Job paused;
    {
        CTransferOptionsScope limits(0, 0);
        paused = dialog.AddTransfers(nullptr, Server(), Entry("/later.bin", 500), path("later.bin"), false, {}, false, false);
        grid.selectionModel()->clearSelection();
        ASSERT_TRUE(WaitUntil([&] { return dialog.GetTransferRow(*paused) != nullptr; }));
        grid.selectionModel()->select(grid.GetModel()->IndexOf(dialog.GetTransferRow(*paused), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        dialog.RunCommand(CFileTransferDialog::kPause);
    }
    CTransferOptionsScope limits(5, 5);
    CFactoryScope factory([reason](const CRegisteredFtpServer& server) {
        auto inner = std::make_shared<CScriptedClient>();
        inner->transferCodes = {int(Ftp::kTransferComplete)};
        auto client = Ftp::CClientEx::CreateClientEx(server, inner);
        client->SetReconnectBudget(0);
        return client;
    });
    dialog.AddTransfers(nullptr, Server(), Entry("/photos/IMG_4410.jpg", 4000), path("IMG_4410.jpg"), false, {}, false, false);
    dialog.AddTransfers(nullptr, Server(), Entry(path("notes.txt").ToUtf8(), 12), plib::TString(L"/incoming/notes.txt"), true,
                        {}, false, false);
    Job failed;
    {
        CFactoryScope refused([reason](const CRegisteredFtpServer& server) {
            auto inner = std::make_shared<CScriptedClient>();
            inner->transferCodes = {int(Ftp::kAccessDenied)};
            inner->transferText = reason;
            auto client = Ftp::CClientEx::CreateClientEx(server, inner);
            client->SetReconnectBudget(0);
            return client;
        });
        failed = dialog.AddTransfers(nullptr, Server(), Entry("/forbidden/area/report-2026-12-15.pdf", 9000),
                                     path("report-2026-12-15.pdf"), false, {}, false, false);
        // The refusal's client is made at the job's start, before the scope ends.
        ASSERT_TRUE(WaitUntil([&] { return failed->GetStatus().result.code == Ftp::kAccessDenied; }));
    }
    const int status = grid.FindColumnByHeaderText(Tr(L"Status"));
    const int type = grid.FindColumnByHeaderText(Tr(L"Type"));
    const int name = grid.FindColumnByHeaderText(Tr(L"Name"));
    const int target = grid.FindColumnByHeaderText(Tr(L"Target folder"));
    const auto text = [&](int row, int column) { return grid.GetModel()->index(row, column).data().toString(); };
    const auto failedRow = [&] {
        for (int row = 0; row < grid.RowCountGet(); ++row)
            if (text(row, status).startsWith(ToQString(Tr(L"Error")))) return row;
        return -1;
    };
    // Every row shows its final state: the failure's text with its reason, the others complete or paused.
    ASSERT_TRUE(WaitUntil([&] {
        if (grid.RowCountGet() != 4 || failedRow() < 0 || !text(failedRow(), status).contains(QString::fromStdString(reason)))
            return false;
        for (int row = 0; row < grid.RowCountGet(); ++row)
            if (row != failedRow() && text(row, status) != ToQString(Tr(L"Complete")) &&
                text(row, status) != ToQString(Tr(L"Paused")))
                return false;
        return true;
    }, 30000)) << "rows " << grid.RowCountGet();

    QFont bold = header.font();
    bold.setBold(true);
    const int headerMargin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
    const int readable = grid.fontMetrics().averageCharWidth() * 16 +
                         grid.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &grid) + 8;
    const int errorWords = grid.CellWidthForText(Tr(L"Error") + L":");
    for (const int width : {1024, 700}) {
        SCOPED_TRACE(testing::Message() << "window width " << width);
        dialog.resize(width, 170);
        const int row = failedRow();
        const QModelIndex reasonCell = grid.GetModel()->index(row, status);
        const auto whole = [&](int r, int column) {
            return header.sectionSize(column) >= grid.sizeHintForIndex(grid.GetModel()->index(r, column)).width();
        };
        const auto headersWhole = [&] {
            for (int column = 0; column < grid.ColumnCountGet(); ++column)
                if (header.sectionSize(column) < QFontMetrics(bold).horizontalAdvance(ToQString(grid.GetColumnHeaderText(column))) + 2 * headerMargin)
                    return false;
            return true;
        };
        // In English the whole reason has room at 1024 px; the longer words of the other languages
        // may leave it less.
        const bool reasonFits = width == 1024 && Tr(L"Status") == plib::TString(L"Status");
        kittest::WaitUntil([&] { return headersWhole() && (!reasonFits || whole(row, status)); }, 5000);
        SCOPED_TRACE(testing::Message() << text(row, status).toStdString() << " needs " << grid.sizeHintForIndex(reasonCell).width()
                                        << " px; name " << header.sectionSize(name) << ", target " << header.sectionSize(target)
                                        << ", status " << header.sectionSize(status) << " px of " << header.length()
                                        << " px in " << grid.viewport()->width() << " px");
        for (int column = 0; column < grid.ColumnCountGet(); ++column)
            EXPECT_GE(header.sectionSize(column),
                      QFontMetrics(bold).horizontalAdvance(ToQString(grid.GetColumnHeaderText(column))) + 2 * headerMargin)
                << grid.GetColumnHeaderText(column).ToUtf8() << ": the header is cut";
        for (int r = 0; r < grid.RowCountGet(); ++r) {
            EXPECT_TRUE(whole(r, type)) << text(r, type).toStdString() << ": the type is cut";
            if (r != row) {
                EXPECT_TRUE(whole(r, status)) << text(r, status).toStdString() << ": the state is cut";
            }
        }
        EXPECT_GE(header.sectionSize(status), errorWords) << "the failure's state word is cut";
        if (reasonFits) {
            EXPECT_TRUE(whole(row, status)) << "the reason is cut while there is room";
        } else if (!whole(row, status)) {
            EXPECT_LE(header.sectionSize(name), std::max(readable, header.sectionSizeHint(name)) + 12)
                << "the reason is cut while the name has room to spare";
            EXPECT_LE(header.sectionSize(target), std::max(readable, header.sectionSizeHint(target)) + 12)
                << "the reason is cut while the target folder has room to spare";
        }
        EXPECT_FALSE(grid.horizontalScrollBar()->isVisible()) << "the window scrolls sideways";
        EXPECT_TRUE(dialog.GetCellToolTip(grid.GetModel()->CellOf(reasonCell)).ToUtf8().find(reason) != std::string::npos)
            << "the tool tip does not give the reason whole";
    }
}

TEST_F(TransfersWindow, HeadersStatesAndReasonsReadWholeInEnglishRussianAndUkrainian)
{
    CheckHeadersStatesAndReasonsWhole(*dialog, dir);
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "TransfersWindowTextsChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using TransfersWindowTextsChildHalf = testsupport::CSecondRunSuite<TransfersWindow>;

TEST_F(TransfersWindowTextsChildHalf, HeadersStatesAndReasonsReadWhole)
{
    ASSERT_NE(Tr(L"Time remaining"), plib::TString(L"Time remaining")) << "the window is not translated";
    CheckHeadersStatesAndReasonsWhole(*dialog, dir);
}

}  // namespace
