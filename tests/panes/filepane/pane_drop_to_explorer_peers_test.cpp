// The hand-over of a placeholder folder dropped into the file manager, against ProFTPD: a
// connection pane's drag leaves its placeholder, ProcessDropToExplorer on the local pane reads it
// and the entries come down into the drop folder through the collision scan and the transfers
// window, with the panes' callbacks bound as the main window binds them.
#include "pane_test_support.h"

#include "panes/drop_to_explorer.h"
#include "panes/file_pane_drag.h"
#include "queue/file_transfer.h"
#include "panes/scan_collisions_thread.h"
#include "transfers/file_transfer_dialog.h"
#include "support/log_capture.h"
#include "support/under_ci.h"
#include "tests/transfers/transfers_test_support.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "base/test_answers.h"
#include "uikit/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDrag>
#include <QPointer>
#include <QPushButton>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <mutex>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

class DropToExplorerOnProftpd : public CPaneServerFixture<testsupport::CProftpdFixture> {
protected:
    void SetUp() override
    {
        CPaneServerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SetCopyHookInstalledForTests(true);
        m_PreviousRunner = SetDragRunner([](QDrag&, Qt::DropActions) { return Qt::IgnoreAction; });
        // Three files and a folder with a file of its own.
        m_Files = {{"pub/one.bin", testsupport::PatternBytes(70000, 1)},
                   {"pub/two words.txt", "two"},
                   {"pub/empty.dat", ""},
                   {"pub/inner/deep.bin", testsupport::PatternBytes(5000, 2)}};
        for (const auto& [path, bytes] : m_Files)
            Server().PutFile(path, bytes);
        fs::create_directories(m_Dir.Path() / "local");
        m_Transfers = std::make_unique<CFileTransferDialog>();

        CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(Server());
        record.DefaultRemotePath = L"/pub/";
        m_Pane = OpenRemotePane(record);
        m_Local = CreateFileBrowser(nullptr, LocalRecord(m_Dir.Path().string() + "/local/"));
        for (const FileBrowserPtr& pane : {m_Pane, m_Local}) {
            Bind(pane);
            pane->resize(800, 500);
            pane->show();
        }
        ASSERT_TRUE(WaitListed(*m_Pane, L"/pub/")) << Server().LogTail();
        ASSERT_TRUE(WaitListed(*m_Local));
    }
    void TearDown() override
    {
        SetDragRunner(m_PreviousRunner);
        SetCopyHookInstalledForTests(std::nullopt);
        m_Local.reset();
        CPaneServerFixture::TearDown();
        m_Transfers.reset();
        kittest::Settle();
    }

    // The callbacks as the main window sets them: each pane queues in the transfers window with
    // its own server record; both panes list each other, the connection pane first.
    void Bind(const FileBrowserPtr& pane)
    {
        const std::weak_ptr<CFileBrowserDialog> weak = pane;
        auto queue = [this, weak](bool upload) {
            return [this, weak, upload](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                        const plib::TString& target, bool move, bool replace) {
                const FileBrowserPtr self = weak.lock();
                std::shared_ptr<CFileTransfer> job =
                    self ? m_Transfers->AddTransfers(parent, self->m_Server, entry, target, upload, {}, move, replace)
                         : nullptr;
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Queued.push_back(entry.cFileName);
                if (job)
                    m_Jobs.push_back(job);
                return job;
            };
        };
        pane->DownloadCallback = queue(false);
        pane->UploadCallback = queue(true);
        pane->GetConnectedBrowsersCallback = [this] { return FileBrowserList{m_Pane, m_Local}; };
    }

    // Drags every entry of the connection pane; its new placeholder.
    fs::path Drag()
    {
        m_Pane->UI.FileList->SelectRowRange(0, m_Pane->UI.FileList->RowCountGet() - 1);
        m_Pane->OnBeginDrag();
        EXPECT_EQ(m_Pane->m_PlaceholderFolders.size(), 1u);
        return m_Pane->m_PlaceholderFolders.empty() ? fs::path() : fs::path(m_Pane->m_PlaceholderFolders[0].ToUtf8());
    }

    // Waits until the local pane's scans have ended and every queued job has finished.
    bool WaitDownloads()
    {
        return kittest::WaitUntil(
            [&] {
                for (const auto& scan : m_Local->m_ScanThreads)
                    if (!scan->IsFinished(0))
                        return false;
                std::lock_guard<std::mutex> lock(m_Lock);
                for (const auto& job : m_Jobs)
                    if (!job->IsFinished(true))
                        return false;
                return true;
            },
            60000);
    }

    std::vector<std::wstring> Queued()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Queued;
    }

    testsupport::CTempDir m_Dir{"corvane-drop-explorer"};
    std::vector<std::pair<std::string, std::string>> m_Files;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
    FileBrowserPtr m_Local;
    DragRunner m_PreviousRunner;
    std::mutex m_Lock;
    std::vector<std::wstring> m_Queued;
    std::vector<std::shared_ptr<CFileTransfer>> m_Jobs;
};

TEST_F(DropToExplorerOnProftpd, ThePlaceholderDroppedIntoAFolderBringsTheEntriesThere)
{
    for (const char* folder : {"drop", "drop * with blanks"}) {
        SCOPED_TRACE(folder);
        const fs::path drop = m_Dir.Path() / folder;
        fs::create_directories(drop);
        const fs::path placeholder = Drag();
        ASSERT_TRUE(fs::exists(placeholder / "DraggedFilesInfo.bin"));

        // The file manager names the folder it would make of the placeholder inside the drop place.
        m_Local->ProcessDropToExplorer(plib::TString::FromUtf8(placeholder.string()),
                                       plib::TString::FromUtf8((drop / placeholder.filename()).string()));
        EXPECT_FALSE(fs::exists(placeholder));
        EXPECT_TRUE(m_Pane->m_PlaceholderFolders.empty());
        ASSERT_TRUE(WaitDownloads()) << Server().LogTail();
        for (const auto& [path, bytes] : m_Files) {
            const fs::path arrived = drop / fs::path(path).lexically_relative("pub");
            ASSERT_TRUE(fs::exists(arrived)) << arrived;
            EXPECT_EQ(testsupport::ReadWholeFile(arrived), bytes) << arrived;
        }
        EXPECT_FALSE(fs::exists(drop / placeholder.filename()));
        // The local pane keeps showing its own folder.
        EXPECT_EQ(m_Local->GetCurrentPath().ToUtf8(), m_Dir.Path().string() + "/local/");
    }
}

// A file manager may take the placeholder while the drag still runs. The hand-over then ran inside
// the drag's own loop, which takes every click and key, and its question was asked there; when the
// user's release ended the drag in the question's loop, Qt deleted the drag there, and the client
// freed it a second time and aborted. Here the question, if asked while the drag runs, ends the
// drag as Qt does (a deferred delete run in the question's loop). The hand-over now waits for the
// drag's end, and the name that exists in the drop folder is asked about then.
TEST_F(DropToExplorerOnProftpd, AHandOverWhileTheDragRunsAsksOnceItHasEndedAndTheTargetIsAsAnswered)
{
    struct Case {
        const char* name;
        std::wstring answer;   // 1 "Yes", 2 "No"; "cancel": Cancel in the progress window, then No
        bool replaced;
    } const cases[] = {
        {"Yes", L"1", true},
        {"No", L"2", false},
        {"Cancel", L"cancel", false},
    };
    const std::string serverBytes = m_Files[0].second;   // pub/one.bin
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path drop = m_Dir.Path() / ("drop " + std::string(c.name));
        fs::create_directories(drop);
        testsupport::WriteWholeFile(drop / "one.bin", "OLD");

        QPointer<QDrag> running;
        std::vector<bool> askedWhileDragging;
        plib::SetTestAnswerFunction([&](const plib::CTestQuestion&) -> std::optional<plib::TString> {
            askedWhileDragging.push_back(!running.isNull());
            if (running) {
                running->deleteLater();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
            if (c.answer != L"cancel")
                return plib::TString(c.answer);
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* progress = qobject_cast<CProgressDialog*>(widget))
                    progress->UI.Cancel->click();
            return plib::TString(L"2");
        });
        SetDragRunner([&](QDrag& drag, Qt::DropActions) {
            running = &drag;
            const fs::path placeholder(m_Pane->m_PlaceholderFolders.back().ToUtf8());
            m_Local->ProcessDropToExplorer(plib::TString::FromUtf8(placeholder.string()),
                                           plib::TString::FromUtf8((drop / placeholder.filename()).string()));
            // The drag runs on while the download would have come to its question.
            kittest::WaitUntil([&] { return !askedWhileDragging.empty(); }, 3000);
            running = nullptr;
            return Qt::CopyAction;
        });
        const fs::path placeholder = Drag();
        ASSERT_TRUE(kittest::WaitUntil([&] { return !askedWhileDragging.empty(); }, 30000));
        EXPECT_EQ(askedWhileDragging, std::vector<bool>{false});
        ASSERT_TRUE(WaitDownloads()) << Server().LogTail();
        EXPECT_EQ(testsupport::ReadWholeFile(drop / "one.bin"), c.replaced ? serverBytes : std::string("OLD"));
        EXPECT_FALSE(fs::exists(placeholder));
        plib::SetTestAnswerFunction({});
    }
}

TEST_F(DropToExplorerOnProftpd, ARefusedHandOverDownloadsNothingAndKeepsTheFolder)
{
    const fs::path drop = m_Dir.Path() / "drop";
    fs::create_directories(drop);
    const fs::path current = Drag();
    const std::string block = testsupport::ReadWholeFile(current / "DraggedFilesInfo.bin");
    // A marked folder with a valid block that no pane made: what a forged DROP names.
    const fs::path forged = m_Dir.Path() / ("~0badf00d.tmp" + plib::TString(GetDropToExplorerMarker()).ToUtf8());
    fs::create_directories(forged);
    testsupport::WriteWholeFile(forged / "DraggedFilesInfo.bin", block);

    struct Case {
        const char* name;
        fs::path source;
        std::string destination;
        bool removeBlockFirst;
        fs::path stays;
        const char* logged;
    } const cases[] = {
        {"an empty source", {}, (drop / "x").string(), false, current / "DraggedFilesInfo.bin",
         "SourceAndTarget.size() == 2"},
        {"an empty destination", current, "", false, current / "DraggedFilesInfo.bin", "SourceAndTarget.size() == 2"},
        {"a forged placeholder", forged, (drop / forged.filename()).string(), false, forged / "DraggedFilesInfo.bin",
         "no placeholder of an open pane"},
        {"the placeholder without its file", current, (drop / current.filename()).string(), true, current,
         "DragData.size()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.removeBlockFirst)
            fs::remove(current / "DraggedFilesInfo.bin");
        testsupport::CLogCapture log;
        m_Local->ProcessDropToExplorer(plib::TString::FromUtf8(c.source.string()), plib::TString::FromUtf8(c.destination));
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_TRUE(fs::exists(c.stays));
        EXPECT_TRUE(m_Local->m_ScanThreads.empty());
    }
    kittest::WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(fs::is_empty(drop));
    EXPECT_EQ(testsupport::ReadWholeFile(forged / "DraggedFilesInfo.bin"), block);
    EXPECT_EQ(m_Pane->m_PlaceholderFolders, std::vector<plib::TString>{plib::TString::FromUtf8(current.string())});
}

// A drop onto a folder that cannot be written: every row of the transfers window says why, the
// rows of the dragged folder and of the file inside it too (the file's own creation could say only
// that its folder is missing: "[2] No such file or directory"). The folder is a read-only mount
// (the tests run as root, whom no folder's mode stops).
TEST_F(DropToExplorerOnProftpd, ADropOntoAFolderThatCannotBeWrittenShowsWhyOnEveryRow)
{
    const fs::path drop = m_Dir.Path() / "read-only";
    fs::create_directories(drop);
    if (::mount("tmpfs", drop.c_str(), "tmpfs", MS_RDONLY, "size=1m,mode=0755") != 0)
        SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(drop.c_str(), MNT_DETACH); });
    const fs::path placeholder = Drag();
    m_Local->ProcessDropToExplorer(plib::TString::FromUtf8(placeholder.string()),
                                   plib::TString::FromUtf8((drop / placeholder.filename()).string()));
    ASSERT_TRUE(WaitDownloads()) << Server().LogTail();
    std::vector<std::shared_ptr<CFileTransfer>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        jobs = m_Jobs;
    }
    // The three files, the folder and the file inside it.
    ASSERT_EQ(jobs.size(), 5u);
    const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
    ASSERT_GE(status, 0);
    for (const std::shared_ptr<CFileTransfer>& job : jobs) {
        SCOPED_TRACE(job->GetTargetPath().ToUtf8());
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, job, status,
                                                   L"Error: Could not write the local file: [30] Read-only file system"));
    }
}

} // namespace

