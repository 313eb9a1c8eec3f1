// A transfer of local folders stays inside the folders the user chose. Each chosen folder holds a
// file and one link: to a folder elsewhere, to its own parent, to "/", to a file elsewhere, or to
// nothing. Copied and moved (the upload command, Copy and Cut with Paste, a drag) into ProFTPD (FTP)
// and sshd (SFTP), through the panes' commands, the collision scan and the
// transfers window: a link to a folder is never entered (named under "These items were not
// transferred"), a link to a file sends its target's bytes under its own name and a move deletes
// the link itself, and what lies outside the chosen folders stays byte for byte.
#include "scan_test_support.h"

#include "../../queue/job_test_support.h"
#include "panes/drag_data.h"
#include "panes/file_pane_drag.h"
#include "panes/pane_clipboard.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfers/file_transfer_dialog.h"
#include "../../transfers/transfers_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

// What a chosen folder's link points to.
enum class ELink { kFolderOutside, kParent, kRoot, kFileOutside, kDangling };

struct SLinkCase {
    const char* what;
    const char* folder;   // the chosen folder; it holds "a.txt" and the link "l"
    ELink link;
};

const SLinkCase kLinkCases[] = {
    {"a link to a folder outside", "to-folder", ELink::kFolderOutside},
    {"a link to the parent", "to-parent", ELink::kParent},
    {"a link to /", "to-root", ELink::kRoot},
    {"a link to a file outside", "to-file", ELink::kFileOutside},
    {"a dangling link", "dangling", ELink::kDangling},
};

// Writes a file, with its missing folders.
void Put(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(testsupport::WriteWholeFile(path, bytes)) << path;
}

bool IsFolderLink(ELink link) { return link == ELink::kFolderOutside || link == ELink::kParent || link == ELink::kRoot; }

// How the user starts the transfer.
enum class EStart { kUploadCommand, kPaste, kDrag };

struct SStart {
    const char* what;
    EStart start;
    bool move;
};

const SStart kStarts[] = {
    {"the upload command", EStart::kUploadCommand, false},
    {"Copy and Paste", EStart::kPaste, false},
    {"Cut and Paste", EStart::kPaste, true},
    {"a drag", EStart::kDrag, false},
};

// Every regular file below `root` (links not followed) with its size and a hash of its bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_symlink() && it->is_regular_file()) {
            const std::string bytes = testsupport::ReadWholeFile(it->path());
            files[fs::relative(it->path(), root).string()] =
                std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        }
    return files;
}

template <class TServerFixture>
class LinksThroughThePanes : public TServerFixture {
protected:
    void SetUp() override
    {
        TServerFixture::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        ClosePanes();
        QGuiApplication::clipboard()->clear();
        kittest::Settle();
    }

    virtual CRegisteredFtpServer Record() const = 0;
    // The server's disk folder that holds the test's files, and its path in the server's sessions.
    virtual fs::path ServerDisk() const = 0;
    virtual std::wstring ServerPath() const = 0;
    virtual std::string KnownHosts() const { return {}; }
    virtual void PutServerFolder(const std::string& relative) = 0;

    void ClosePanes()
    {
        if (m_Transfers) {
            m_Transfers->RemoveTransfers([](CFileTransfer&) { return true; });
            m_Transfers->WaitForRemover(10000);
        }
        m_Scan.reset();
        m_Remote.reset();
        m_Local.reset();
        m_Transfers.reset();
        kittest::Settle();
    }

    // The chosen folders below `base`/local, a file beside them, and what the links point to below
    // `base`/outside; every link is made exactly as the row says.
    void MakeTree(const fs::path& base)
    {
        const fs::path local = base / "local", outside = base / "outside";
        Put(local / "sibling.txt", testsupport::PatternBytes(3000, 1));
        Put(outside / "victim/v1.txt", testsupport::PatternBytes(5000, 2));
        Put(outside / "victim/sub/v3.txt", testsupport::PatternBytes(7000, 3));
        Put(outside / "target.bin", testsupport::PatternBytes(9000, 4));
        int index = 10;
        for (const SLinkCase& c : kLinkCases) {
            const fs::path folder = local / c.folder;
            Put(folder / "a.txt", testsupport::PatternBytes(2000 + index, index));
            ++index;
            switch (c.link) {
            case ELink::kFolderOutside: fs::create_directory_symlink(outside / "victim", folder / "l"); break;
            case ELink::kParent: fs::create_directory_symlink("..", folder / "l"); break;
            case ELink::kRoot: fs::create_directory_symlink("/", folder / "l"); break;
            case ELink::kFileOutside: fs::create_symlink(outside / "target.bin", folder / "l"); break;
            case ELink::kDangling: fs::create_symlink(outside / "nothing", folder / "l"); break;
            }
        }
    }

    // Both panes (the local one on `base`/local, the server one on `remote`), linked as the main
    // window links them, every item queued in a transfers window that runs it at once.
    void OpenPanes(const fs::path& base, const std::string& remote)
    {
        m_Transfers = std::make_unique<CFileTransferDialog>();
        m_Transfers->show();
        const std::wstring localFolder = W((base / "local").string() + "/");
        m_Local = CreateFileBrowser(nullptr, LocalRecord((base / "local").string() + "/"));
        m_Local->resize(800, 500);
        m_Local->show();
        m_Remote = OpenRemotePane(Record(), KnownHosts());
        m_Remote->resize(800, 500);
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, localFolder));
        ASSERT_TRUE(WaitListed(*m_Remote)) << this->Server().LogTail();
        m_Remote->ChangeDirectory(false, plib::TString(), ServerPath() + W(remote) + L"/");
        ASSERT_TRUE(WaitListed(*m_Remote, ServerPath() + W(remote) + L"/")) << this->Server().LogTail();
        m_Queue = std::make_unique<CQueueRecorder>();
        LinkPanes(m_Local, m_Remote, *m_Queue);
        // As the main window does: a paste or a drop into either pane queues through the connection pane.
        m_Remote->UploadCallback = m_Queue->Callback();
        m_Local->DownloadCallback = m_Queue->Callback();
        m_Queue->Forward = [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                 const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, true, {}, move, replace);
        };
    }

    std::wstring JoinQueued() const
    {
        std::wstring all;
        for (const std::wstring& source : m_Queue->Sources())
            all += source + L"\n";
        return all;
    }

    static std::shared_ptr<CScanCollisionsThread> LastScan(CFileBrowserDialog& pane)
    {
        return pane.m_ScanThreads.empty() ? nullptr : pane.m_ScanThreads.back();
    }

    // The user selects every chosen folder in the local pane and starts the transfer as `start`
    // says; waits until the scan has ended.
    void Start(const SStart& start)
    {
        std::vector<std::wstring> names;
        for (const SLinkCase& c : kLinkCases)
            names.push_back(W(c.folder));
        SelectRows(*m_Local, names);
        ASSERT_EQ(SelectedNames(*m_Local).size(), names.size());
        const auto localBefore = LastScan(*m_Local), remoteBefore = LastScan(*m_Remote);
        QAbstractItemView& view = *m_Remote->UI.FileList->GetView();
        view.clearSelection();
        view.selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        switch (start.start) {
        case EStart::kUploadCommand:
            m_Local->OnCommand(CFileBrowserDialog::UploadMenuBase);
            break;
        case EStart::kPaste:
            m_Local->OnCommand(start.move ? CFileBrowserDialog::IdCut : CFileBrowserDialog::IdCopy);
            ASSERT_TRUE(m_Remote->OnUpdatePaste());
            m_Remote->OnCommand(CFileBrowserDialog::IdPaste);
            break;
        case EStart::kDrag: {
            // The drag ends on the server pane's empty space, no key held. (A drop uploads; what was
            // dropped stays where it is: the panes delete nothing that was dropped.)
            const Qt::KeyboardModifiers keys = Qt::NoModifier;
            CFileBrowserDialog* remote = m_Remote.get();
            Qt::DropAction done = Qt::IgnoreAction;
            const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions allowed) {
                QWidget* viewport = remote->UI.FileList->GetView()->viewport();
                const QPoint point(viewport->width() / 2, viewport->height() - 5);
                QDragEnterEvent enter(point, allowed, drag.mimeData(), Qt::LeftButton, keys);
                QApplication::sendEvent(viewport, &enter);
                QDragMoveEvent move(point, allowed, drag.mimeData(), Qt::LeftButton, keys);
                QApplication::sendEvent(viewport, &move);
                QDropEvent drop(QPointF(point), allowed, drag.mimeData(), Qt::LeftButton, keys);
                QApplication::sendEvent(viewport, &drop);
                done = drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
                return done;
            });
            m_Local->OnBeginDrag();
            SetDragRunner(previous);
            EXPECT_NE(done, Qt::IgnoreAction);
            break;
        }
        }
        kittest::WaitUntil([&] { return LastScan(*m_Local) != localBefore || LastScan(*m_Remote) != remoteBefore; },
                           30000);
        m_Scan = LastScan(*m_Local) != localBefore ? LastScan(*m_Local) : LastScan(*m_Remote);
        ASSERT_TRUE(m_Scan && m_Scan != remoteBefore) << "no scan started";
        ASSERT_TRUE(WaitScanEnded(*m_Scan, 60000)) << "the scan did not end";
        // Every start meets links to folders: the window stays open and names them.
        ASSERT_TRUE(kittest::WaitUntil([&] { return ProgressButton(*m_Scan->m_ProgressDialog) == L"Close"; }, 30000))
            << plib::TString(ProgressText(*m_Scan->m_ProgressDialog)).ToUtf8();
    }

    // Waits until every job has ended, a folder's own step too.
    void WaitJobsEnded()
    {
        const bool ended = kittest::WaitUntil(
            [&] {
                for (const auto& job : m_Transfers->GetTransfers()) {
                    if (job->IsRunning() || (!job->IsFolder() && !job->IsFinished(true)))
                        return false;
                    if (job->IsFolder() && job->GetChildren().empty() && job->CanStart())
                        return false;
                }
                return true;
            },
            90000);
        std::string states;
        for (const auto& job : m_Transfers->GetTransfers())
            states += plib::TString(job->GetSourceEntry().cFileName).ToUtf8() + ": " +
                      jobtest::DescribeStatus(job->GetStatus()) + (job->IsRunning() ? " running" : "") + "\n";
        ASSERT_TRUE(ended) << states << this->Server().LogTail();
    }

    // One start of every chosen folder into a server folder of its own, and what it left.
    void RunStart(const SStart& start, int index)
    {
        SCOPED_TRACE(start.what);
        const fs::path base = m_Dir.Path() / ("start" + std::to_string(index));
        const std::string remote = "in" + std::to_string(index);
        MakeTree(base);
        PutServerFolder(remote);
        const std::map<std::string, std::string> outsideBefore = FilesBelow(base / "outside");
        const std::string sibling = testsupport::ReadWholeFile(base / "local/sibling.txt");
        std::map<std::string, std::string> chosenBefore;
        for (const SLinkCase& c : kLinkCases)
            chosenBefore[c.folder] = testsupport::ReadWholeFile(base / "local" / c.folder / "a.txt");
        OpenPanes(base, remote);
        ASSERT_FALSE(this->HasFatalFailure());
        Start(start);
        ASSERT_FALSE(this->HasFatalFailure());
        const std::wstring report = ProgressText(*m_Scan->m_ProgressDialog);
        WaitJobsEnded();
        ASSERT_FALSE(this->HasFatalFailure());

        // Nothing queued lies below a link, and only links to files were queued at all.
        const std::string localRoot = (base / "local").string() + "/";
        for (const std::wstring& source : m_Queue->Sources()) {
            const std::string path = plib::TString(source).ToUtf8();
            EXPECT_EQ(path.rfind(localRoot, 0), 0u) << path;
            EXPECT_EQ(path.find("/l/"), std::string::npos) << path << " was queued through a link";
        }
        // What lies outside the chosen folders is as it was, byte for byte.
        EXPECT_EQ(FilesBelow(base / "outside"), outsideBefore);
        EXPECT_TRUE(testsupport::ReadWholeFile(base / "local/sibling.txt") == sibling) << "sibling.txt changed";
        EXPECT_FALSE(fs::exists(ServerDisk() / remote / "sibling.txt"));

        for (const SLinkCase& c : kLinkCases) {
            SCOPED_TRACE(c.what);
            const fs::path folder = base / "local" / c.folder;
            const fs::path onServer = ServerDisk() / remote / c.folder;
            const std::wstring named = W((folder / "l").string()) + L" (a link to a folder)";
            // The chosen folder's own file went; a move took it away.
            EXPECT_EQ(testsupport::ReadWholeFile(onServer / "a.txt"), chosenBefore[c.folder]);
            EXPECT_EQ(fs::exists(folder / "a.txt"), !start.move);
            if (IsFolderLink(c.link)) {
                // Never entered nor queued, named as not transferred, and kept.
                EXPECT_NE(report.find(named), std::wstring::npos) << plib::TString(report).ToUtf8() << "\n" << plib::TString(JoinQueued()).ToUtf8();
                EXPECT_FALSE(fs::exists(fs::symlink_status(onServer / "l")));
                EXPECT_TRUE(fs::is_symlink(folder / "l"));
            } else if (c.link == ELink::kFileOutside) {
                // The target's bytes under the link's name; a move deletes the link itself.
                EXPECT_EQ(report.find(W((folder / "l").string())), std::wstring::npos);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(onServer / "l")));
                EXPECT_EQ(testsupport::ReadWholeFile(onServer / "l"), testsupport::ReadWholeFile(base / "outside/target.bin"));
                EXPECT_EQ(fs::is_symlink(folder / "l"), !start.move);
            } else {
                // A link to nothing sends nothing and stays.
                EXPECT_TRUE(fs::is_symlink(folder / "l"));
                EXPECT_FALSE(fs::exists(fs::symlink_status(onServer / "l")));
            }
        }
        ClosePanes();
    }

    void RunAllStarts()
    {
        int index = 0;
        for (const SStart& start : kStarts) {
            RunStart(start, index++);
            if (this->HasFatalFailure())
                return;
        }
    }

    testsupport::CTempDir m_Dir{"corvane-scan-links"};
    std::shared_ptr<CScanCollisionsThread> m_Scan;
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    std::unique_ptr<CQueueRecorder> m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
};

class LocalLinksOnProftpd : public LinksThroughThePanes<testsupport::CProftpdFixture> {
protected:
    CRegisteredFtpServer Record() const override { return testsupport::PassiveProftpdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().RootDir(); }
    std::wstring ServerPath() const override { return L"/"; }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }
};

class LocalLinksOnSshd : public LinksThroughThePanes<testsupport::CSshdFixture> {
protected:
    void SetUp() override
    {
        LinksThroughThePanes::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::WriteKnownHosts(Server(), m_KnownHosts);
    }
    CRegisteredFtpServer Record() const override { return testsupport::SshdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().HomeDir(); }
    std::wstring ServerPath() const override { return W(Server().HomeDir().string() + "/"); }
    std::string KnownHosts() const override { return m_KnownHosts; }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }

    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
    jobtest::CFactoryScope m_JobClients{[this](const CRegisteredFtpServer& server) {
        return testsupport::CreateClientWithKnownHosts(server, m_KnownHosts);
    }};
};

TEST_F(LocalLinksOnProftpd, AnUploadOrMoveNeverEntersALocalLinkToAFolderAndLeavesWhatLiesOutsideAsItWas)
{
    RunAllStarts();
}

TEST_F(LocalLinksOnSshd, AnUploadOrMoveNeverEntersALocalLinkToAFolderAndLeavesWhatLiesOutsideAsItWas)
{
    RunAllStarts();
}

} // namespace
