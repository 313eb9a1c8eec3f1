// The transfers window against ProFTPD: a folder of three files as one expandable row that ends at
// 100 %, "Clear finished", Cancel on a running folder (its sessions end at the server), and jobs
// that fail at log-in without holding the queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../queue/job_test_support.h"
#include "uikit/options_page.h"
#include "transfers/file_transfer_dialog.h"
#include "options/extension_list_pages.h"
#include "options/transfer_options_page.h"
#include "queue/transfer_limiter.h"
#include "queue/transfer_row_lock.h"
#include "base/working_entry.h"
#include "transfers_test_support.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

namespace {

using transferstest::Entry;
using kittest::WaitUntil;
using namespace std::chrono_literals;
using Job = std::shared_ptr<CFileTransfer>;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// Downloads held to 200 KB/s each, so that a running folder can be cancelled in the middle. The
// server logs every command with its session's process id ("pid COMMAND arguments").
class TransfersWindowAgainstProftpd : public testsupport::CProftpdFixture
{
public:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"TransferRate RETR 200", "LogFormat commands \"%P %m %J\"",
                               "ExtendedLog " + CommandLog().string() + " ALL commands"};
        StartServer(options);
    }
    static std::filesystem::path CommandLog()
    {
        static testsupport::CTempDir folder{"corvane-ftp-commands"};
        return folder.Path() / "commands.log";
    }

protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
    }
    void TearDown() override { dialog.reset(); }

    CRegisteredFtpServer Record() const { return testsupport::ProftpdRecord(Server()); }

    // The folder "/<name>" with three files as the collision scan hands it over: the folder first,
    // then its entries below the job returned for it.
    Job AddFolder(const std::string& name, const std::vector<std::string>& contents)
    {
        Job folder = dialog->AddTransfers(nullptr, Record(), Entry("/" + name, 0, true), W((dir.Path() / name).string()),
                                          false, {}, false, false);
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
    for (int i = 0; i < 3; ++i) contents.push_back(testsupport::PatternBytes(64 * 1024 + i, 10 + i));
    Job folder = AddFolder("three", contents);

    CExtTreeGridWnd2& grid = *dialog->GetGrid();
    const int progress = grid.FindColumnByHeaderText(L"Progress");
    const int status = grid.FindColumnByHeaderText(L"Status");
    ASSERT_TRUE(transferstest::WaitForCellText(*dialog, folder, status, L"Complete", 60s));
    ASSERT_TRUE(WaitUntil([&] { return folder->IsFinished(true); })) << "what Clear finished removes";
    ASSERT_EQ(grid.ItemGetRoot()->GetChildCount(), 1);
    CGridRow* row = dialog->GetTransferRow(*folder);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetChildCount(), 1);
    grid.ItemExpand(row, true);
    grid.m_onItemExpanded(row);
    EXPECT_EQ(row->GetChildCount(), 3);
    EXPECT_EQ(row->GetCell(progress)->GetText(), plib::TString(L"100.00%"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(row->GetChild(i)->GetCell(progress)->GetText(), plib::TString(L"100.00%"));
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / "three" / (std::to_string(i) + ".bin")) == contents[i]) << i;
    }
    EXPECT_EQ(folder->GetSize(), contents[0].size() + contents[1].size() + contents[2].size());

    folder.reset();
    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    EXPECT_TRUE(dialog->GetTransfers().empty());
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    EXPECT_EQ(grid.ItemGetRoot()->GetChildCount(), 0);
}

TEST_F(TransfersWindowAgainstProftpd, CancelOnARunningFolderEndsItsSessionsAtOnceAndRemovesEveryDescendant)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    std::vector<std::string> contents(3, testsupport::PatternBytes(8 * 1024 * 1024, 7));
    Job folder = AddFolder("slow", contents);
    Job other = dialog->AddTransfers(nullptr, Record(), Entry("/missing.bin", 10), W((dir.Path() / "missing.bin").string()),
                                     false, {}, false, false);
    std::vector<Job> files = folder->GetChildren();
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(files.begin(), files.end(), [](const Job& f) { return f->GetBytesTransferred() > 0; });
    }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return Downloading("/slow/") == 3; }, 30s)) << Downloading("/slow/");
    dialog->RefreshTransfers();

    CGridRow* row = dialog->GetTransferRow(*folder);
    ASSERT_NE(row, nullptr);
    dialog->GetGrid()->selectionModel()->select(dialog->GetGrid()->GetModel()->IndexOf(row, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    std::vector<std::weak_ptr<CFileTransfer>> gone(files.begin(), files.end());
    gone.push_back(folder);
    folder.reset();
    files.clear();
    dialog->RunCommand(CFileTransferDialog::kCancel);

    // The failed download of the missing file stays; the folder and its files are gone.
    const auto left = dialog->GetTransfers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], other);
    // The server's sessions of the three transfers end: cut off, as at 200 KB/s each file would
    // still need about half a minute, longer than this wait.
    EXPECT_TRUE(WaitUntil([&] { return Downloading("/slow/") == 0; }, 15s)) << Downloading("/slow/") << " left";
    ASSERT_TRUE(dialog->WaitForRemover(10000));
    // A job's worker that was cut off lets go of it as its run ends, a moment after the remover.
    EXPECT_TRUE(WaitUntil([&] { return std::all_of(gone.begin(), gone.end(), [](const auto& weak) { return weak.expired(); }); },
                          10s));
    EXPECT_EQ(dialog->GetGrid()->ItemGetRoot()->GetChildCount(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(testsupport::ReadWholeFile(dir.Path() / "slow" / (std::to_string(i) + ".bin")) == contents[i]);
}

// A running download whose row goes (Cancel) leaves no part that it made: nothing stays under the
// final name looking whole. A file it only continued stays, and so does the part of a download that
// keeps its row (Pause), which can still be resumed. A file that the download was to replace ("Yes,
// replace") stays byte for byte as it was, binary or text, with no working file beside it.
TEST_F(TransfersWindowAgainstProftpd, ACancelledDownloadDeletesOnlyThePartItMadeAndAPausedOneKeepsIt)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    const std::string content = testsupport::PatternBytes(8 * 1024 * 1024, 21);
    std::string text;
    for (int line = 0; text.size() < content.size(); ++line) text += "line " + std::to_string(line) + " of the text\n";
    const std::string before = content.substr(0, 64 * 1024);
    const std::string older = "the user's own older file of that name\n";
    // What stands at the download's name once it runs: the part it writes, or another whole file
    // moved over it (the user's, or the one another window's download put in its place).
    enum class EMovedOver { kNothing, kUsersFile, kAnotherDownload };
    const struct {
        const char* name;
        bool fileThereBefore;  // the first bytes are on disk already: the download continues them
        bool replaces;         // an older file is there, which the user chose to replace
        const char* extension;
        CFileTransferDialog::ECommand command;
        bool partStays;
        EMovedOver movedOver = EMovedOver::kNothing;
    } cases[] = {
        {"cancelled, from the first byte", false, false, ".bin", CFileTransferDialog::kCancel, false},
        {"cancelled, continuing a file that was there", true, false, ".bin", CFileTransferDialog::kCancel, true},
        {"paused, from the first byte", false, false, ".bin", CFileTransferDialog::kPause, true},
        {"cancelled, replacing a file that was there", false, true, ".bin", CFileTransferDialog::kCancel, true},
        {"cancelled, replacing a text file that was there", false, true, ".txt", CFileTransferDialog::kCancel, true},
        {"cancelled, from the first byte, the user's file moved over its name", false, false, ".bin",
         CFileTransferDialog::kCancel, true, EMovedOver::kUsersFile},
        {"all cancelled, from the first byte, the user's file moved over its name", false, false, ".bin",
         CFileTransferDialog::kCancelAll, true, EMovedOver::kUsersFile},
        {"cancelled, from the first byte, another download's whole file put in its place", false, false, ".bin",
         CFileTransferDialog::kCancel, true, EMovedOver::kAnotherDownload},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "part-" + std::to_string(row++) + c.extension;
        const std::string& sent = std::string(c.extension) == ".txt" ? text : content;
        Server().PutFile(name, sent);
        const std::filesystem::path target = dir.Path() / name;
        if (c.fileThereBefore) testsupport::WriteWholeFile(target, before);
        if (c.replaces) testsupport::WriteWholeFile(target, older);
        Job job = dialog->AddTransfers(nullptr, Record(), Entry("/" + name, sent.size()), W(target.string()), false, {},
                                       false, c.replaces);
        ASSERT_TRUE(WaitUntil([&] { return job->GetBytesTransferred() > before.size() + 64 * 1024; }, 30s))
            << jobtest::DescribeStatus(job->GetStatus());
        ASSERT_TRUE(std::filesystem::exists(target));
        // Put in its place with one rename, as a file manager's move or a replacing download does.
        const std::string movedOver = c.movedOver == EMovedOver::kUsersFile ? "the user's own file, moved here\n" : sent;
        if (c.movedOver != EMovedOver::kNothing) {
            ASSERT_TRUE(testsupport::WriteWholeFile(target.string() + ".other", movedOver));
            std::filesystem::rename(target.string() + ".other", target);
        }
        CGridRow* gridRow = dialog->GetTransferRow(*job);
        ASSERT_NE(gridRow, nullptr);
        dialog->GetGrid()->selectionModel()->select(dialog->GetGrid()->GetModel()->IndexOf(gridRow, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const std::weak_ptr<const void> settled = job->GetEndOfLife();
        const bool cancelled = c.command != CFileTransferDialog::kPause;
        if (cancelled) job.reset();
        dialog->RunCommand(c.command);
        if (cancelled) {
            ASSERT_TRUE(dialog->WaitForRemover(10000));
            // The job goes once its worker's run has ended; what it leaves is settled once its
            // destructor is done (its weak pointers expire as the destructor starts).
            ASSERT_TRUE(WaitUntil([&] { return settled.expired(); }, 15s));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return job->IsRunEnded() && !job->IsRunning(); }, 15s));
            EXPECT_EQ(dialog->GetTransfers().size(), 1u) << "a paused download keeps its row";
        }
        EXPECT_EQ(std::filesystem::exists(target), c.partStays);
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().filename().string().find(plib::kWorkingEntryMarker), std::string::npos)
                << entry.path() << " stayed";
        if (c.replaces) {
            EXPECT_EQ(testsupport::ReadWholeFile(target), older) << "the file it was to replace";
        } else if (c.movedOver != EMovedOver::kNothing) {
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == movedOver) << "the file moved over its name";
        } else if (c.partStays) {
            const std::string left = testsupport::ReadWholeFile(target);
            EXPECT_LT(left.size(), content.size());
            EXPECT_TRUE(left.size() >= before.size() && left.compare(0, before.size(), before) == 0)
                << "the file's first bytes are as they were";
        }
        dialog->RunCommand(CFileTransferDialog::kCancelAll);
        ASSERT_TRUE(dialog->WaitForRemover(10000));
    }
}

// What a download leaves when its row goes other than by Cancel: "Clear finished" takes only rows,
// never the files the finished downloads wrote; the window's own end and a Cancel while the close
// waits for its jobs keep a running download's part, which the saved list resumes at the next start.
// Each row is looked at after its job has gone, when the file's fate is settled.
TEST_F(TransfersWindowAgainstProftpd, RowsThatGoWithoutACancelKeepTheFilesTheirDownloadsWrote)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    enum class EEnd { kClearFinished, kWindowEnds, kCancelWhileClosing };
    const struct {
        const char* name;
        std::size_t size;
        EEnd end;
    } cases[] = {
        {"complete, then Clear finished", 48 * 1024, EEnd::kClearFinished},
        {"running, the window ends without a stop for the close first", 8 * 1024 * 1024, EEnd::kWindowEnds},
        {"running, stopped for the close, then cancelled while the close waits", 8 * 1024 * 1024,
         EEnd::kCancelWhileClosing},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "kept-" + std::to_string(index++) + ".bin";
        const std::string content = testsupport::PatternBytes(c.size, 30 + index);
        Server().PutFile(name, content);
        const std::filesystem::path target = dir.Path() / name;
        Job job = dialog->AddTransfers(nullptr, Record(), Entry("/" + name, content.size()), W(target.string()), false, {},
                                       false, false);
        if (c.end == EEnd::kClearFinished) {
            ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(job->GetStatus());
            ASSERT_EQ(testsupport::ReadWholeFile(target), content);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return job->GetBytesTransferred() > 64 * 1024; }, 30s))
                << jobtest::DescribeStatus(job->GetStatus());
        }
        const std::weak_ptr<const void> settled = job->GetEndOfLife();
        job.reset();
        switch (c.end) {
        case EEnd::kClearFinished:
            dialog->RunCommand(CFileTransferDialog::kClearFinished);
            break;
        case EEnd::kWindowEnds:
            dialog->OnDestroy();
            break;
        case EEnd::kCancelWhileClosing:
            ASSERT_TRUE(dialog->StopTransfersForClose(10000));
            dialog->RunCommand(CFileTransferDialog::kCancelAll);
            break;
        }
        EXPECT_TRUE(dialog->GetTransfers().empty());
        ASSERT_TRUE(dialog->WaitForRemover(10000));
        // The job goes once its run has ended, and what it leaves is settled once its destructor is done.
        ASSERT_TRUE(WaitUntil([&] { return settled.expired(); }, 15s)) << "the job goes once its run has ended";
        const bool stays = std::filesystem::exists(target);
        EXPECT_TRUE(stays) << "the file its download wrote stays";
        const std::string left = stays ? testsupport::ReadWholeFile(target) : std::string();
        if (!stays) {
        } else if (c.end == EEnd::kClearFinished) {
            EXPECT_EQ(left, content);
        } else {
            EXPECT_TRUE(left.size() > 64 * 1024 && left.size() < content.size() && left == content.substr(0, left.size()))
                << "the part, " << left.size() << " bytes";
        }
        // The next row gets a window of its own.
        dialog.reset();
        SetUp();
    }
}

TEST_F(TransfersWindowAgainstProftpd, FiveJobsFailingAtLogInGiveTheirSlotsBackAndASixthRunsUnderATotalOfFive)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    const int running = CTransferLimiter::Instance().GetRunningCount();
    const std::string content = testsupport::PatternBytes(20000, 9);
    Server().PutFile("sixth.bin", content);
    CRegisteredFtpServer refused = Record();
    refused.Password = L"not the password";
    std::vector<Job> failed;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "refused-" + std::to_string(i) + ".bin";
        failed.push_back(dialog->AddTransfers(nullptr, refused, Entry("/sixth.bin", content.size()),
                                              W((dir.Path() / name).string()), false, {}, false, false));
    }
    Job sixth = dialog->AddTransfers(nullptr, Record(), Entry("/sixth.bin", content.size()),
                                     W((dir.Path() / "sixth.bin").string()), false, {}, false, false);

    ASSERT_TRUE(WaitUntil([&] { return sixth->IsComplete(); }, 60s))
        << "the sixth job: " << jobtest::DescribeStatus(sixth->GetStatus()) << "\n" << Server().LogTail();
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Path() / "sixth.bin"), content);
    dialog->RefreshTransfers();
    const int status = dialog->GetGrid()->FindColumnByHeaderText(L"Status");
    for (const Job& job : failed) {
        ASSERT_TRUE(WaitUntil([&] { return !job->IsRunning() && job->GetStatus().result.code != Ftp::kInProgress; }, 30s))
            << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_EQ(job->GetStatus().result.code, Ftp::kAccessDenied) << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_TRUE(transferstest::WaitForCellText(*dialog, job, status, L"Error: Login incorrect."))
            << "the server's refusal, as ProFTPD words it";
    }
    EXPECT_TRUE(WaitUntil([&] { return CTransferLimiter::Instance().GetRunningCount() == running; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return dialog->GetStatusHistory()->count() > 0; }, 30s));

    // Finished, failed or not: "Clear finished" empties the list.
    dialog->RunCommand(CFileTransferDialog::kClearFinished);
    EXPECT_TRUE(dialog->GetTransfers().empty());
}

// ---- Options pages whose saved settings reach the next transfers ----

// The current folder, which is a test program's data folder, is a folder of the test's own while
// it lives, so that the pages write their files there.
class CDataFolderScope
{
public:
    CDataFolderScope() : m_Previous(std::filesystem::current_path()) { std::filesystem::current_path(m_Folder.Path()); }
    ~CDataFolderScope() { std::filesystem::current_path(m_Previous); }
    const std::filesystem::path& Path() const { return m_Folder.Path(); }

private:
    testsupport::CTempDir m_Folder{"corvane-transfers-data"};
    std::filesystem::path m_Previous;
};

// The Transfers page as the client's shell makes it (its saved limits reach the scheduler), showing
// what the data folder holds now.
std::shared_ptr<CTransferOptionsDialog> TransfersPage()
{
    auto page = std::make_shared<CTransferOptionsDialog>();
    page->LimitsChangedCallback = [] { CTransferLimiter::Instance().ScheduleTransfers(); };
    page->Load();
    return page;
}

TEST_F(TransfersWindowAgainstProftpd, RaisingTheTotalLimitFromOneToTwoStartsAWaitingDownloadAtOnce)
{
    CDataFolderScope data;
    jobtest::CTransferOptionsScope restore(5, 5);  // the live options are put back afterwards
    std::shared_ptr<CTransferOptionsDialog> page = TransfersPage();
    ASSERT_NE(page, nullptr);
    // One server: its own limit is off, so the total alone decides.
    page->PerServerBox()->setChecked(false);
    page->UpdateControls();
    page->TotalEdit()->setText(QStringLiteral("1"));
    ASSERT_TRUE(page->Save());
    ASSERT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 1u);

    // Two downloads of 2 MB at 200 KB/s: the first runs for about ten seconds, the second waits.
    const std::string content = testsupport::PatternBytes(2 * 1024 * 1024, 5);
    std::vector<Job> jobs;
    for (const char* name : {"first.bin", "second.bin"}) {
        Server().PutFile(std::string("limit/") + name, content);
        jobs.push_back(dialog->AddTransfers(nullptr, Record(), Entry(std::string("/limit/") + name, content.size()),
                                            W((dir.Path() / name).string()), false, {}, false, false));
    }
    ASSERT_TRUE(WaitUntil([&] { return Downloading("/limit/first.bin") == 1; }, 20s)) << Server().LogTail();
    EXPECT_FALSE(jobs[1]->IsRunning());
    EXPECT_EQ(Downloading("/limit/second.bin"), 0u);

    page->TotalEdit()->setText(QStringLiteral("2"));
    ASSERT_TRUE(page->Save());
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 2u);
    // Started by the save itself, while the first download still runs.
    EXPECT_TRUE(WaitUntil([&] { return Downloading("/limit/second.bin") == 1; }, 30s));
    EXPECT_FALSE(jobs[0]->IsComplete());
    EXPECT_EQ(Downloading("/limit/first.bin"), 1u);

    ASSERT_TRUE(WaitUntil([&] { return jobs[0]->IsComplete() && jobs[1]->IsComplete(); }, 60s))
        << jobtest::DescribeStatus(jobs[0]->GetStatus()) << "; " << jobtest::DescribeStatus(jobs[1]->GetStatus());
    for (const char* name : {"first.bin", "second.bin"})
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.Path() / name) == content) << name;
}

// The transfer type each session asked for before storing `path`: "A" or "I" from the server's
// command log (the last TYPE of the session that sent STOR `path`), or empty.
std::string TypeBeforeStore(const std::filesystem::path& log, const std::string& path)
{
    std::map<std::string, std::string> typeOfSession;
    std::istringstream lines(testsupport::ReadWholeFile(log));
    std::string pid, command, argument;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        words >> pid >> command;
        std::getline(words >> std::ws, argument);
        if (command == "TYPE") typeOfSession[pid] = argument;
        if (command == "STOR" && argument == path) return typeOfSession[pid];
    }
    return std::string();
}

TEST_F(TransfersWindowAgainstProftpd, AfterAddingMdOnTheTextFilesPageTheNextMdUploadRunsAsText)
{
    CDataFolderScope data;
    jobtest::CTransferOptionsScope limits(5, 5);
    std::shared_ptr<CTransferOptionsDialog> transfers = TransfersPage();
    ASSERT_NE(transfers, nullptr);
    auto text = std::dynamic_pointer_cast<CTextFilesOptionsDialog>(transfers->GetChildPages().at(0));
    ASSERT_NE(text, nullptr);
    if (!text->IsWindowCreated()) {
        ASSERT_TRUE(text->CreatePage());
    }
    text->Load();
    text->show();

    const std::string content = "# Notes\nfirst line\nsecond line\n";
    auto upload = [&](const std::string& name) {
        const auto local = dir.Path() / name;
        testsupport::WriteWholeFile(local, content);
        Job job = dialog->AddTransfers(nullptr, Record(), Entry(local.string(), content.size()), W("/md/" + name), true, {},
                                       false, false);
        EXPECT_TRUE(WaitUntil([&] { return job->IsComplete(); }, 30s)) << jobtest::DescribeStatus(job->GetStatus());
        return TypeBeforeStore(CommandLog(), "/md/" + name);
    };
    EXPECT_EQ(upload("before.md"), "I");

    // The user adds "md": Add, types into the new row's editor, Enter; then the page is saved.
    text->OnAdd();
    QPointer<QLineEdit> editor;
    // The new row's editor is up once it is shown with the placeholder and has the focus.
    ASSERT_TRUE(WaitUntil([&] {
        for (QLineEdit* candidate : text->GetGrid()->findChildren<QLineEdit*>())
            if (candidate->isVisible()) editor = candidate;
        return !editor.isNull() && editor->hasFocus() &&
               editor->text() == QString::fromWCharArray(CTextFilesOptionsDialog::kPlaceholder);
    })) << "Add opened no editor on the new row";
    QCoreApplication::processEvents();   // what opening the editor posted
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("md"));
    QTest::keyClick(editor, Qt::Key_Return);
    auto rowHasMd = [&] {
        const std::vector<plib::TString> rows = text->GetRowTexts();
        return std::find(rows.begin(), rows.end(), plib::TString(L"md")) != rows.end();
    };
    ASSERT_TRUE(WaitUntil(rowHasMd)) << "Enter did not put \"md\" into the new row: " << [&] {
        std::string rows;
        for (const plib::TString& row : text->GetRowTexts())
            rows += "\"" + row.ToUtf8() + "\" ";
        return rows;
    }();
    ASSERT_TRUE(text->Save());
    EXPECT_NE(testsupport::ReadWholeFile(data.Path() / "TextFilesOptions.xml").find("<Extension>md</Extension>"),
              std::string::npos);

    EXPECT_EQ(upload("after.md"), "A");
    EXPECT_EQ(upload("after.bin"), "I");
}

}  // namespace

namespace {

// The RETR commands of `path` that the server heard.
std::size_t RetrievalsOf(const std::string& path)
{
    std::istringstream log(testsupport::ReadWholeFile(TransfersWindowAgainstProftpd::CommandLog()));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(" RETR " + path) != std::string::npos) ++count;
    return count;
}

} // namespace

// Two runs of the client on one settings folder hold the same row (they read one saved list): it
// runs in one of them. Window X runs the download; the same row in window Y (another window that
// reads the same settings folder; the lock is the row's, whichever process holds it) does not start
// while X runs it: it reads "Running in another window", the server hears one RETR, Resume and Pause
// change nothing, and once X has ended Y's Resume runs the row, which proves the file against the
// server's size and completes without writing it again. A row that another run holds is never
// deleted by a Cancel here: a paused replacing download's working file stays while the other run
// holds the row (the test holds its lock, as that run's job would), and goes by a Cancel once no
// run holds it.
TEST_F(TransfersWindowAgainstProftpd, ARowRunsInOneWindowAtATimeAndTheOtherNeitherStartsNorResumesNorDeletesIt)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    const std::string content = testsupport::PatternBytes(1024 * 1024 + 17, 41);
    Server().PutFile("twice.bin", content);
    const std::filesystem::path target = dir.Path() / "twice.bin";
    Job x = dialog->AddTransfers(nullptr, Record(), Entry("/twice.bin", content.size()), W(target.string()), false, {},
                                 false, false);
    ASSERT_TRUE(WaitUntil([&] { return x->GetBytesTransferred() > 64 * 1024; }, 30s))
        << jobtest::DescribeStatus(x->GetStatus());

    auto other = std::make_unique<CFileTransferDialog>();
    other->resize(900, 400);
    other->show();
    Job y = other->AddTransfers(nullptr, Record(), Entry("/twice.bin", content.size()), W(target.string()), false, {},
                                false, false);
    ASSERT_TRUE(WaitUntil([&] { return y->IsHeldElsewhere(); }, 10s));
    const int status = other->GetGrid()->FindColumnByHeaderText(L"Status");
    EXPECT_TRUE(transferstest::WaitForCellText(*other, y, status, L"Running in another window", 10s));
    CGridRow* row = other->GetTransferRow(*y);
    ASSERT_NE(row, nullptr);
    other->GetGrid()->selectionModel()->select(other->GetGrid()->GetModel()->IndexOf(row, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (const auto command : {CFileTransferDialog::kResume, CFileTransferDialog::kPause, CFileTransferDialog::kResume}) {
        other->RunCommand(command);
        EXPECT_FALSE(y->IsRunning());
        EXPECT_TRUE(y->IsHeldElsewhere());
        EXPECT_EQ(y->GetStatus().state, CFileTransfer::CTransferStatus::kWaiting);
    }
    ASSERT_TRUE(WaitUntil([&] { return x->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(x->GetStatus());
    EXPECT_TRUE(x->IsComplete());
    EXPECT_EQ(RetrievalsOf("/twice.bin"), 1u) << "only X's row ran";
    ASSERT_TRUE(testsupport::ReadWholeFile(target) == content);

    other->RunCommand(CFileTransferDialog::kResume);
    ASSERT_TRUE(WaitUntil([&] { return y->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(y->GetStatus());
    EXPECT_TRUE(y->IsComplete()) << jobtest::DescribeStatus(y->GetStatus());
    EXPECT_FALSE(y->IsHeldElsewhere());
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "nothing was written twice";

    // A paused replacing download keeps its working file; another run takes the row over.
    const std::string newer = testsupport::PatternBytes(1024 * 1024, 42);
    Server().PutFile("replaced.bin", newer);
    const std::filesystem::path replaced = dir.Path() / "replaced.bin";
    testsupport::WriteWholeFile(replaced, "the user's older file\n");
    Job paused = dialog->AddTransfers(nullptr, Record(), Entry("/replaced.bin", newer.size()), W(replaced.string()), false,
                                      {}, false, true);
    ASSERT_TRUE(WaitUntil([&] { return paused->GetBytesTransferred() > 64 * 1024; }, 30s))
        << jobtest::DescribeStatus(paused->GetStatus());
    paused->Pause(false, false);
    ASSERT_TRUE(WaitUntil([&] { return paused->IsRunEnded() && !paused->IsRunning(); }, 15s));
    const plib::TString working = paused->GetWorkingPath();
    ASSERT_FALSE(working.IsEmpty());
    ASSERT_TRUE(std::filesystem::exists(working.ToUtf8()));
    for (const bool heldElsewhere : {true, false}) {
        SCOPED_TRACE(heldElsewhere ? "Cancel while another run holds the row" : "Cancel once nobody holds it");
        CTransferRowLock otherRun;
        if (heldElsewhere) ASSERT_TRUE(otherRun.TryTake(CTransferRowLock::KeyOf(*paused)));
        Job cancelled = heldElsewhere ? paused : dialog->AddTransfers(nullptr, Record(), Entry("/replaced.bin", newer.size()),
                                                                       W(replaced.string()), false, {}, false, true);
        if (!heldElsewhere) {
            // The row as the other run left it: its working file, paused (a record read back keeps it).
            ASSERT_TRUE(WaitUntil([&] { return !cancelled->GetWorkingPath().IsEmpty(); }, 30s));
            cancelled->Pause(false, false);
            ASSERT_TRUE(WaitUntil([&] { return cancelled->IsRunEnded() && !cancelled->IsRunning(); }, 15s));
        }
        CGridRow* pausedRow = dialog->GetTransferRow(*cancelled);
        ASSERT_NE(pausedRow, nullptr);
        dialog->GetGrid()->selectionModel()->select(dialog->GetGrid()->GetModel()->IndexOf(pausedRow, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const plib::TString part = cancelled->GetWorkingPath();
        const std::weak_ptr<const void> settled = cancelled->GetEndOfLife();
        cancelled.reset();
        paused.reset();
        dialog->RunCommand(CFileTransferDialog::kCancel);
        ASSERT_TRUE(dialog->WaitForRemover(10000));
        ASSERT_TRUE(WaitUntil([&] { return settled.expired(); }, 15s));
        EXPECT_EQ(std::filesystem::exists(part.ToUtf8()), heldElsewhere);
        EXPECT_EQ(testsupport::ReadWholeFile(replaced), "the user's older file\n");
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename().string().find(plib::kWorkingEntryMarker) != std::string::npos)
            std::filesystem::remove(entry.path());
    other.reset();
}

// A copy is proven against the server's file whoever wrote it: while a download runs, something else
// (another run of the client without the row's lock, an older version, another program) appends to
// its local file. The download's own bytes all arrived and the server's SIZE matches them, but the
// file holds more than the server's file: the row fails and says why, never "Complete".
TEST_F(TransfersWindowAgainstProftpd, ADownloadWhoseFileSomethingElseWroteToAsWellIsNotComplete)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    // Ten seconds at the server's 200 KB/s: the other writer comes while the download runs.
    const std::string content = testsupport::PatternBytes(2 * 1024 * 1024 + 3, 43);
    Server().PutFile("shared.bin", content);
    const std::filesystem::path target = dir.Path() / "shared.bin";
    Job job = dialog->AddTransfers(nullptr, Record(), Entry("/shared.bin", content.size()), W(target.string()), false, {},
                                   false, false);
    ASSERT_TRUE(WaitUntil([&] { return job->GetBytesTransferred() > 0; }, 30s))
        << jobtest::DescribeStatus(job->GetStatus());
    {
        std::ofstream other(target, std::ios::binary | std::ios::app);
        other << std::string(content.size() + 4096, 'x');
    }
    ASSERT_FALSE(job->IsFinished(true)) << "the download ended before the other writer came";
    ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_FALSE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
    const CFileTransfer::CTransferStatus status = job->GetStatus();
    EXPECT_EQ(status.result.code, Ftp::kError) << jobtest::DescribeStatus(status);
    EXPECT_NE(status.result.text.Find(L"something else wrote to it as well"), -1) << status.result.text.ToUtf8();
    const int column = dialog->GetGrid()->FindColumnByHeaderText(L"Status");
    EXPECT_TRUE(WaitUntil([&] { return transferstest::CellText(*dialog, *job, column).Find(L"Error") != -1; }, 10s))
        << transferstest::CellText(*dialog, *job, column).ToUtf8();
}

namespace {

// Selects the job's row and runs `command` on it, as the user's click and menu item do.
void RunOnRow(CFileTransferDialog& window, const CFileTransfer& job, int command)
{
    CGridRow* row = window.GetTransferRow(job);
    ASSERT_NE(row, nullptr);
    window.GetGrid()->selectionModel()->select(window.GetGrid()->GetModel()->IndexOf(row, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window.RunCommand(command);
}

} // namespace

// A row whose lock cannot be made never runs: without it nobody could tell whether another run of
// the client writes the same file. A folder at the lock's own name: the row fails at once and its
// Status cell says why, the server hears no RETR and no local file is made. Once the folder is gone,
// Resume runs the row whole. (A file named "TransferLocks" in place of the locks' folder is met in
// TwoRunsOnOneSettingsFolder, whose data folder is the test's own: here it is shared with the tests
// that run beside this one.)
TEST_F(TransfersWindowAgainstProftpd, ARowWhoseLockCannotBeMadeDoesNotRunAndSaysWhy)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    const std::string name = "unlocked.bin";
    const std::string content = testsupport::PatternBytes(256 * 1024 + 1, 61);
    Server().PutFile(name, content);
    const std::filesystem::path target = dir.Path() / name;
    // The lock the row's job will ask for (what it writes names it).
    Job probe = CFileTransfer::CreateFileTransfer();
    probe->SetTargetPath(W(target.string()));
    const plib::TString lock = CTransferRowLock::PathOf(CTransferRowLock::KeyOf(*probe));
    std::filesystem::create_directories(std::filesystem::path(lock.ToUtf8()) / "inside");

    const int status = dialog->GetGrid()->FindColumnByHeaderText(L"Status");
    Job job = dialog->AddTransfers(nullptr, Record(), Entry("/" + name, content.size()), W(target.string()), false, {},
                                   false, false);
    const plib::TString said = L"Error: The transfer does not run: its lock file " + lock + L" cannot be made (" +
                               plib::GetErrorText(static_cast<DWORD>(EISDIR)) + L")";
    EXPECT_TRUE(transferstest::WaitForCellText(*dialog, job, status, said, 10s));
    EXPECT_FALSE(job->IsRunning());
    EXPECT_FALSE(job->IsComplete());
    EXPECT_EQ(RetrievalsOf("/" + name), 0u);
    EXPECT_FALSE(std::filesystem::exists(target));

    std::filesystem::remove_all(lock.ToUtf8());
    RunOnRow(*dialog, *job, CFileTransferDialog::kResume);
    ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content);
}

// Two rows of one window that write the same local file run one after the other, and the row that
// waits says what it waits for: another transfer of this window, not another window. It starts by
// itself once the first has ended, and completes.
TEST_F(TransfersWindowAgainstProftpd, ARowThatWaitsForAnotherRowOfItsWindowSaysSo)
{
    jobtest::CTransferOptionsScope limits(5, 5);
    const std::string content = testsupport::PatternBytes(1024 * 1024 + 5, 44);
    Server().PutFile("one-name.bin", content);
    const std::filesystem::path target = dir.Path() / "one-name.bin";
    Job first = dialog->AddTransfers(nullptr, Record(), Entry("/one-name.bin", content.size()), W(target.string()), false,
                                     {}, false, false);
    ASSERT_TRUE(WaitUntil([&] { return first->GetBytesTransferred() > 64 * 1024; }, 30s))
        << jobtest::DescribeStatus(first->GetStatus());
    Job second = dialog->AddTransfers(nullptr, Record(), Entry("/one-name.bin", content.size()), W(target.string()), false,
                                      {}, false, false);
    const int status = dialog->GetGrid()->FindColumnByHeaderText(L"Status");
    EXPECT_TRUE(transferstest::WaitForCellText(*dialog, second, status, L"Waiting for another transfer to the same file", 10s));
    EXPECT_FALSE(second->IsRunning());
    ASSERT_FALSE(first->IsFinished(true)) << "the first row ended before the second was looked at";

    ASSERT_TRUE(WaitUntil([&] { return first->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(first->GetStatus());
    EXPECT_TRUE(first->IsComplete()) << jobtest::DescribeStatus(first->GetStatus());
    ASSERT_TRUE(WaitUntil([&] { return second->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(second->GetStatus());
    EXPECT_TRUE(second->IsComplete()) << jobtest::DescribeStatus(second->GetStatus());
    EXPECT_TRUE(testsupport::ReadWholeFile(target) == content);
}
