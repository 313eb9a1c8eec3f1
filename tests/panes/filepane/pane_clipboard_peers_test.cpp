// Drops and the clipboard commands against ProFTPD, run to the end: a uri-list dropped on a folder
// row of a connection pane uploads into that folder; Cut in a connection pane and Paste in the
// local pane moves the file, Cut then Copy copies it, a block of another process pastes nothing;
// Cut in the local pane and Paste in a connection pane moves a file only once the server holds it;
// Cut in a connection pane deletes a server's file only once what arrived proved it whole, over
// plain FTP and FTP over TLS, and against a scripted server whose transfers of some files end early
// with 226 it keeps those files, in a folder and in a selection of several.
// The panes are linked as the main window links them and the transfers window runs the jobs.
#include "../scan/scan_test_support.h"
#include "../../queue/download_check_peer.h"
#include "../../transfer/ftp_test_support.h"

#include "base/compressor.h"
#include "panes/drag_data.h"
#include "panes/pane_clipboard.h"
#include "transfers/file_transfer_dialog.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

// Whether the file holds exactly `bytes` (a failure names the sizes, not the bytes).
::testing::AssertionResult HoldsBytes(const fs::path& path, const std::string& bytes)
{
    if (!fs::exists(path))
        return ::testing::AssertionFailure() << path << " does not exist";
    const std::string content = testsupport::ReadWholeFile(path);
    if (content == bytes)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << content.size() << " other bytes, not the "
                                         << bytes.size() << " expected";
}

class ClipboardOnProftpd : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        QGuiApplication::clipboard()->clear();
        if (m_Transfers)
            m_Transfers->RemoveTransfers([](CFileTransfer&) { return true; });
        m_Remote.reset();
        m_Local.reset();
        if (m_Transfers)
            m_Transfers->WaitForRemover(10000);
        m_Transfers.reset();
        kittest::Settle();
    }

    // ProFTPD's record (passive), unless a test set another server's.
    CRegisteredFtpServer Record() const
    {
        return m_OtherRecord ? *m_OtherRecord : testsupport::PassiveProftpdRecord(Server());
    }

    // The local pane on `localFolder` (below the temporary folder), a pane on the server at "/",
    // both linked to each other and to a transfers window as the main window links them.
    void OpenPanes(const std::string& localFolder)
    {
        fs::create_directories(m_Dir.Path() / localFolder);
        m_Local = CreateFileBrowser(nullptr, LocalRecord((m_Dir.Path() / localFolder).string() + "/"));
        m_Local->resize(800, 500);
        m_Local->show();
        m_Remote = CreateFileBrowser(nullptr, Record());
        m_Remote->resize(800, 500);
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W((m_Dir.Path() / localFolder).string() + "/")));
        ASSERT_TRUE(WaitListed(*m_Remote, L"/")) << Server().LogTail();

        m_Transfers = std::make_unique<CFileTransferDialog>();
        m_Transfers->show();
        const std::weak_ptr<CFileBrowserDialog> local = m_Local;
        const std::weak_ptr<CFileBrowserDialog> remote = m_Remote;
        const auto both = [local, remote] {
            FileBrowserList list;
            if (FileBrowserPtr pane = remote.lock())
                list.push_back(pane);
            if (FileBrowserPtr pane = local.lock())
                list.push_back(pane);
            return list;
        };
        m_Queue.Forward = [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                 const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, IsLocalPath(entry), {}, move, replace);
        };
        for (const FileBrowserPtr& pane : {m_Local, m_Remote}) {
            pane->GetConnectedBrowsersCallback = both;
            pane->UploadCallback = m_Queue.Callback();
            pane->DownloadCallback = m_Queue.Callback();
        }
    }

    // An upload's source is a path of this machine (the temporary folder); a download's a path
    // on the server.
    bool IsLocalPath(const WIN32_FIND_DATAW& entry) const
    {
        return plib::TString(entry.cFileName).ToUtf8().rfind(m_Dir.Path().string() + "/", 0) == 0;
    }

    // Waits until `count` items were queued and every queued job has ended; `watch` runs on every
    // look meanwhile.
    bool WaitTransfersDone(std::size_t count, const std::function<void()>& watch = {})
    {
        return kittest::WaitUntil(
            [&] {
                if (watch)
                    watch();
                if (m_Queue.Items().size() < count)
                    return false;
                for (const auto& job : m_Queue.Jobs())
                    if (!job->IsFinished(true))
                        return false;
                return true;
            },
            60000);
    }

    std::string TransferResults()
    {
        std::string text;
        for (const auto& job : m_Queue.Jobs())
            text += job->GetLogTitle().ToUtf8() + ": " + job->GetStatus().GetText(true).ToUtf8() + "\n";
        return text;
    }

    static int RowOf(CFileBrowserDialog& pane, const std::wstring& name)
    {
        const auto names = RowNames(pane);
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }

    // No row selected or focused: a paste goes into the folder the pane shows.
    static void ClearFocus(CFileBrowserDialog& pane)
    {
        QAbstractItemView& view = *pane.UI.FileList->GetView();
        view.clearSelection();
        view.selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }

    testsupport::CTempDir m_Dir{"corvane-clip-peers"};
    std::optional<CRegisteredFtpServer> m_OtherRecord;
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
};

TEST_F(ClipboardOnProftpd, AUriListDroppedOnAFolderRowUploadsIntoThatFolderAndReportsCopy)
{
    Server().PutFolder("inbox");
    Server().PutFile("elsewhere.bin", "not touched");
    const std::string big = RandomBytes(150000, 7);
    const std::string small = RandomBytes(1000, 8);
    m_Dir.WriteFile("files/big.bin", big);
    m_Dir.WriteFile("files/small.dat", small);
    OpenPanes("files");
    ASSERT_FALSE(HasFatalFailure());
    const int inbox = RowOf(*m_Remote, L"inbox");
    ASSERT_GE(inbox, 0);

    // As a file manager drags them: a uri-list only, Move allowed, no key held.
    QMimeData data;
    data.setData(kUriListMimeType, MakeUriList({plib::TString::FromUtf8((m_Dir.Path() / "files/big.bin").string()),
                                                plib::TString::FromUtf8((m_Dir.Path() / "files/small.dat").string())}));
    QAbstractItemView& view = *m_Remote->UI.FileList->GetView();
    const QPoint point = view.visualRect(m_Remote->UI.FileList->GetModel()->index(inbox, m_Remote->ColumnOf(L"Name"))).center();
    const Qt::DropActions allowed = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(point, allowed, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDragMoveEvent move(point, allowed, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(point), allowed, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);

    ASSERT_TRUE(WaitTransfersDone(2)) << TransferResults() << Server().LogTail();
    for (const auto& job : m_Queue.Jobs())
        EXPECT_TRUE(job->GetStatus().IsNotFailed()) << TransferResults();
    EXPECT_TRUE(HoldsBytes(Server().RootDir() / "inbox/big.bin", big));
    EXPECT_TRUE(HoldsBytes(Server().RootDir() / "inbox/small.dat", small));
    // Nothing went into the folder the pane shows, and the dropped files stay where they were.
    EXPECT_FALSE(fs::exists(Server().RootDir() / "big.bin"));
    EXPECT_FALSE(fs::exists(Server().RootDir() / "small.dat"));
    EXPECT_TRUE(HoldsBytes(Server().RootDir() / "elsewhere.bin", "not touched"));
    EXPECT_TRUE(HoldsBytes(m_Dir.Path() / "files/big.bin", big));
    EXPECT_TRUE(HoldsBytes(m_Dir.Path() / "files/small.dat", small));
    for (const SQueued& item : m_Queue.Items()) {
        EXPECT_FALSE(item.Move);
        EXPECT_EQ(item.Target.rfind(L"/inbox/", 0), 0u) << plib::TString(item.Target).ToUtf8();
    }
    EXPECT_EQ(m_Remote->GetCurrentPath().ToStdWString(), L"/");
}

// Each case puts a remote file on the clipboard its own way and pastes into the local pane.
struct SPasteCase {
    const char* name;
    std::function<void(CFileBrowserDialog& remote, const WIN32_FIND_DATAW& file)> put;
    bool arrives;       // the file is written into the local folder
    bool staysOnServer;
};

TEST_F(ClipboardOnProftpd, CutMovesCutThenCopyCopiesAndABlockOfAnotherProcessPastesNothing)
{
    const SPasteCase cases[] = {
        {"Cut: the file arrives, then leaves the server",
         [](CFileBrowserDialog& remote, const WIN32_FIND_DATAW&) { remote.OnCommand(CFileBrowserDialog::IdCut); }, true, false},
        {"Cut then Copy: a copy",
         [](CFileBrowserDialog& remote, const WIN32_FIND_DATAW&) {
             remote.OnCommand(CFileBrowserDialog::IdCut);
             remote.OnCommand(CFileBrowserDialog::IdCopy);
         },
         true, true},
        {"a block with another process's identifier, even marked Cut by this pane",
         [](CFileBrowserDialog& remote, const WIN32_FIND_DATAW& file) {
             remote.OnCommand(CFileBrowserDialog::IdCut);
             std::vector<char> block;
             const std::int64_t foreign = MakePaneId();
             MakeUploadInfoBlock(foreign, {file}, block);
             auto* data = new QMimeData;
             data->setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
             PutOwnerToken(*data, foreign);
             QGuiApplication::clipboard()->setMimeData(data);
         },
         false, true},
    };
    OpenPanes("start");
    ASSERT_FALSE(HasFatalFailure());
    int index = 0;
    for (const SPasteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(index) + ".bin";
        const std::string folder = "dest" + std::to_string(index);
        const std::string bytes = RandomBytes(150000 + 1000 * index, 20 + index);
        ++index;
        Server().PutFile(name, bytes);
        fs::create_directories(m_Dir.Path() / folder);
        m_Remote->ChangeDirectory(false, plib::TString(), L"/");
        ASSERT_TRUE(WaitListed(*m_Remote, L"/"));
        ASSERT_GE(RowOf(*m_Remote, W(name)), 0);
        const std::wstring localFolder = W((m_Dir.Path() / folder).string() + "/");
        m_Local->ChangeDirectory(false, plib::TString(), localFolder);
        ASSERT_TRUE(WaitListed(*m_Local, localFolder));

        SelectRows(*m_Remote, {W(name)});
        c.put(*m_Remote, Entry(W("/" + name), false, bytes.size()));
        ASSERT_FALSE(HasFatalFailure());
        ClearFocus(*m_Local);
        const std::size_t before = m_Queue.Items().size();
        EXPECT_EQ(m_Local->OnUpdatePaste(), c.arrives);
        m_Local->OnCommand(CFileBrowserDialog::IdPaste);

        const fs::path onServer = Server().RootDir() / name;
        const fs::path arrived = m_Dir.Path() / folder / name;
        if (!c.arrives) {
            kittest::Settle();
            EXPECT_EQ(m_Queue.Items().size(), before);
            EXPECT_FALSE(fs::exists(arrived));
            EXPECT_TRUE(HoldsBytes(onServer, bytes));
            continue;
        }
        // Whenever the server's file is seen gone, the local one already holds every byte.
        bool goneEarly = false;
        ASSERT_TRUE(WaitTransfersDone(before + 1, [&] {
            if (!fs::exists(onServer) && !HoldsBytes(arrived, bytes))
                goneEarly = true;
        })) << TransferResults()
            << Server().LogTail();
        const std::vector<SQueued> items = m_Queue.Items();
        ASSERT_EQ(items.size(), before + 1);
        EXPECT_EQ(items.back().Move, !c.staysOnServer);
        EXPECT_EQ(items.back().Target, W(arrived.string()));
        for (const auto& job : m_Queue.Jobs())
            EXPECT_TRUE(job->GetStatus().IsNotFailed()) << TransferResults();
        EXPECT_TRUE(HoldsBytes(arrived, bytes));
        EXPECT_EQ(fs::exists(onServer), c.staysOnServer);
        EXPECT_FALSE(goneEarly);
        if (c.staysOnServer) {
            EXPECT_TRUE(HoldsBytes(onServer, bytes));
        }
    }
}

// A build log as a build writes it (timestamps, levels, workers, targets, a few messages over and over):
// zlib takes it to about 0.13 of its size, as real logs go. Always the same bytes.
std::string BuildLog(std::size_t size)
{
    static const char* const levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static const char* const targets[] = {"corvane_base", "corvane_transfer", "corvane_sshlib", "corvane_sftp",
                                          "corvane_panes", "corvane_queue", "corvane_updater", "test_ftp_client"};
    static const char* const messages[] = {"Building CXX object %s/part_%u.cpp.o",
                                           "Linking CXX shared library lib%s.so (%u objects)",
                                           "Built target %s in %u ms",
                                           "ccache hit for %s/src_%u.cpp",
                                           "warning: unused variable 'n' in %s/file_%u.cpp",
                                           "Scanning dependencies of target %s (%u files)"};
    std::uint32_t x = 2463534242u;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::string log;
    std::uint64_t ms = 0;
    char line[256], message[160];
    while (log.size() < size) {
        ms += next() % 900;
        const char* target = targets[next() % 8];
        std::snprintf(message, sizeof message, messages[next() % 6], target, unsigned(next() % 3000));
        std::snprintf(line, sizeof line, "2026-12-15 %02u:%02u:%02u.%03u [%-5s] worker-%u job %04x %s\n",
                      unsigned(ms / 3600000 % 24), unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60),
                      unsigned(ms % 1000), levels[next() % 6], unsigned(next() % 8), unsigned(next() % 32), message);
        log += line;
    }
    log.resize(size);
    return log;
}

// `log` with `count` of its line ends, spread over it, written CR LF (a log from a Windows machine in
// part).
std::string WithCrLfLineEnds(const std::string& log, std::size_t count)
{
    std::size_t lines = 0;
    for (char c : log)
        lines += c == '\n' ? 1 : 0;
    std::string mixed;
    std::size_t line = 0, made = 0;
    for (char c : log) {
        if (c == '\n' && made < count && line++ % (lines / count) == 0) {
            mixed += '\r';
            ++made;
        }
        mixed += c;
    }
    return mixed;
}

// Cut in the local pane, Paste in a ProFTPD pane: every file goes compressed (MODE Z), and ProFTPD
// 1.3.8's mod_deflate keeps a well compressible text short, or aborts it (a log) or a file of zeros
// with 451. Each is sent again in stream mode; the server ends up with the file's bytes, and the
// source goes only once the server's size and checksum showed the copy. A text file goes in text
// mode (TYPE A), and ProFTPD keeps it with LF line ends: measured in binary mode against that form.
TEST_F(ClipboardOnProftpd, CutInTheLocalPaneAndPasteInTheServerPaneMovesWhatTheServerHolds)
{
    struct Case {
        const char* what;
        const char* name;  // none of these extensions is on the "do not compress" list
        std::string bytes;
        std::string held;  // what the server keeps, when not the bytes
    };
    const std::string lfLog = BuildLog(999400);
    const Case cases[] = {
        {"a build log", "build.log", BuildLog(1000000), ""},
        {"a file of zeros", "zeros.dat", std::string(2000000, '\0'), ""},
        {"random bytes", "random.dat", RandomBytes(1000000, 40), ""},
        {"a build log as text, 600 of its line ends CR LF", "build.txt", WithCrLfLineEnds(lfLog, 600), lfLog},
    };
    ASSERT_EQ(cases[3].bytes.size(), 1000000u);
    {
        plib::CZlibCompressor zlib;
        zlib.Process(cases[0].bytes.data(), cases[0].bytes.size());
        const double ratio = static_cast<double>(zlib.Finish().size()) / static_cast<double>(cases[0].bytes.size());
        EXPECT_NEAR(ratio, 0.13, 0.02) << "the log no longer compresses as real logs do";
    }
    OpenPanes("start");
    ASSERT_FALSE(HasFatalFailure());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "from" + std::to_string(index++);
        m_Dir.WriteFile(folder + "/" + c.name, c.bytes);
        const fs::path source = m_Dir.Path() / folder / c.name;
        const std::wstring localFolder = W((m_Dir.Path() / folder).string() + "/");
        m_Local->ChangeDirectory(false, plib::TString(), localFolder);
        ASSERT_TRUE(WaitListed(*m_Local, localFolder));
        ASSERT_GE(RowOf(*m_Local, W(c.name)), 0);

        SelectRows(*m_Local, {W(c.name)});
        m_Local->OnCommand(CFileBrowserDialog::IdCut);
        ClearFocus(*m_Remote);
        const std::size_t before = m_Queue.Items().size();
        ASSERT_TRUE(m_Remote->OnUpdatePaste());
        m_Remote->OnCommand(CFileBrowserDialog::IdPaste);

        const fs::path onServer = Server().RootDir() / c.name;
        const std::string& held = c.held.empty() ? c.bytes : c.held;
        // Whenever the source is seen gone, the server already holds every byte.
        bool goneEarly = false;
        ASSERT_TRUE(WaitTransfersDone(before + 1, [&] {
            if (!fs::exists(source) && !HoldsBytes(onServer, held))
                goneEarly = true;
        })) << TransferResults()
            << Server().LogTail();
        const std::vector<SQueued> items = m_Queue.Items();
        ASSERT_EQ(items.size(), before + 1);
        EXPECT_TRUE(items.back().Move);
        for (const auto& job : m_Queue.Jobs())
            EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << TransferResults();
        EXPECT_TRUE(HoldsBytes(onServer, held));
        EXPECT_FALSE(fs::exists(source));
        EXPECT_FALSE(goneEarly);
    }
}

// Cut in the server pane (ProFTPD, plain FTP or explicit TLS), Paste in the local pane: a text file
// (TYPE A: it arrives with LF line ends, measured in TYPE I) and a binary file arrive whole, and the
// server's files go only once they have.
TEST_F(ClipboardOnProftpd, CutInTheServerPaneMovesATextAndABinaryFileOnlyOnceTheyArrivedWhole)
{
    struct Case {
        const char* what;
        const plib::TString& type;
    };
    const Case cases[] = {{"plain FTP", Ftp::PlainFtpText()}, {"FTP over TLS, explicit", Ftp::ExplicitFtpsText()}};
    // The server's self-signed certificate is accepted once for the run.
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.Kind == L"task" && question.MainInstruction.Find(L"certificate") >= 0)
            return plib::TString(L"1");
        return std::nullopt;
    });
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = BuildLog(1000000), binary = RandomBytes(1000000, 60 + index);
        const std::string textName = "moved" + std::to_string(index) + ".txt";
        const std::string binaryName = "moved" + std::to_string(index) + ".dat";
        Server().PutFile(textName, text);
        Server().PutFile(binaryName, binary);
        CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(Server());
        record.Type = c.type;
        m_OtherRecord = record;
        OpenPanes("to" + std::to_string(index++));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GE(RowOf(*m_Remote, W(textName)), 0);
        ASSERT_GE(RowOf(*m_Remote, W(binaryName)), 0);

        SelectRows(*m_Remote, {W(textName), W(binaryName)});
        m_Remote->OnCommand(CFileBrowserDialog::IdCut);
        ClearFocus(*m_Local);
        const std::size_t before = m_Queue.Items().size();
        ASSERT_TRUE(m_Local->OnUpdatePaste());
        m_Local->OnCommand(CFileBrowserDialog::IdPaste);

        const fs::path localFolder = m_Dir.Path() / ("to" + std::to_string(index - 1));
        // Whenever a server's file is seen gone, the local one already holds every byte.
        bool goneEarly = false;
        ASSERT_TRUE(WaitTransfersDone(before + 2, [&] {
            if (!fs::exists(Server().RootDir() / textName) && !HoldsBytes(localFolder / textName, text))
                goneEarly = true;
            if (!fs::exists(Server().RootDir() / binaryName) && !HoldsBytes(localFolder / binaryName, binary))
                goneEarly = true;
        })) << TransferResults()
            << Server().LogTail();
        for (const auto& job : m_Queue.Jobs())
            EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << TransferResults();
        EXPECT_TRUE(HoldsBytes(localFolder / textName, text));
        EXPECT_TRUE(HoldsBytes(localFolder / binaryName, binary));
        EXPECT_FALSE(fs::exists(Server().RootDir() / textName));
        EXPECT_FALSE(fs::exists(Server().RootDir() / binaryName));
        EXPECT_FALSE(goneEarly);
        m_Transfers->RemoveTransfers([](CFileTransfer&) { return true; });
        m_Transfers->WaitForRemover(10000);
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }
    plib::SetTestAnswerFunction({});
}

// Cut in the pane of a server whose transfers of the files named "short..." end half-way with 226,
// Paste in the local pane: a folder of three files, then a selection of three, each with one such
// file. Every whole file arrives and leaves the server; the short one fails with what arrived and
// stays on the server. Binary files from a server that refuses SIZE (measured by the listing) and
// text files from one that answers it; text files cut at SIZE bytes on the wire (as long with CR LF
// line ends as the server's file), whose checksum shows them short, and text files cut by 1000
// bytes without a checksum, which complete unproven and stay.
TEST_F(ClipboardOnProftpd, CutInTheServerPaneKeepsTheEntryThatArrivedShortInAFolderAndInASelection)
{
    struct Case {
        const char* what;
        const char* features;
        const char* extension;
        const char* cut;      // the name of the file whose transfers end early (download_check_peer.h)
        const char* failure;  // what its row says; empty: it completes unproven
    };
    const Case cases[] = {
        {"binary files, SIZE refused", "SIZE550", ".zip", "short", "The server sent "},
        {"text files, SIZE answered", "SIZE", ".txt", "short", "The server sent "},
        {"text files cut at their size, XCRC", "SIZE XCRC", ".txt", "atsize", "The server holds other bytes than were received"},
        {"text files cut by 1000 bytes, no XCRC", "SIZE", ".txt", "bythousand", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::CTempDir store{"corvane-clip-short"};
        const std::string ext = c.extension;
        const std::string cut = c.cut;
        const std::vector<std::string> folderFiles{"box/first" + ext, "box/" + cut + ext, "box/third" + ext};
        const std::vector<std::string> selected{"one" + ext, cut + "sel" + ext, "three" + ext};
        std::map<std::string, std::string> contents;
        unsigned seed = 70;
        for (const std::vector<std::string>& files : {folderFiles, selected}) {
            for (const std::string& name : files) {
                contents[name] = ext == ".txt" ? BuildLog(300000 + seed) : RandomBytes(300000, seed);
                ++seed;
            }
        }
        for (const auto& [name, bytes] : contents)
            store.WriteFile(name, bytes);
        ftptest::CScriptedPeer peer(downloadchecktest::DownloadCheckPeerScript(store.Path().string(), c.features), true);
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = L"Passive";
        m_OtherRecord = record;
        const std::string target = "short" + std::to_string(index++);
        OpenPanes(target);
        ASSERT_FALSE(HasFatalFailure());

        struct Step {
            std::vector<std::wstring> rows;  // selected in the server pane
            const std::vector<std::string>& files;
            std::size_t queued;  // items the paste queues (a folder and its entries)
        } const steps[] = {{{L"box"}, folderFiles, 4}, {{W(selected[0]), W(selected[1]), W(selected[2])}, selected, 3}};
        for (const Step& step : steps) {
            m_Remote->ChangeDirectory(false, plib::TString(), L"/");
            ASSERT_TRUE(WaitListed(*m_Remote, L"/"));
            SelectRows(*m_Remote, step.rows);
            m_Remote->OnCommand(CFileBrowserDialog::IdCut);
            ClearFocus(*m_Local);
            const std::size_t before = m_Queue.Items().size();
            ASSERT_TRUE(m_Local->OnUpdatePaste());
            m_Local->OnCommand(CFileBrowserDialog::IdPaste);
            ASSERT_TRUE(WaitTransfersDone(before + step.queued)) << TransferResults();

            for (const std::string& name : step.files) {
                SCOPED_TRACE(name);
                const fs::path onServer = store.Path() / name;
                const fs::path arrived = m_Dir.Path() / target / name;
                const bool cutShort = fs::path(name).filename().string().rfind(cut, 0) == 0;
                EXPECT_EQ(fs::exists(onServer), cutShort) << TransferResults();
                if (cutShort) {
                    EXPECT_TRUE(HoldsBytes(onServer, contents[name]));
                    continue;
                }
                EXPECT_TRUE(HoldsBytes(arrived, contents[name]));
            }
            // The short entry's row says what arrived against what the server holds.
            std::size_t shortRows = 0;
            for (const auto& job : m_Queue.Jobs()) {
                const std::string source = plib::TString(job->GetSourceEntry().cFileName).ToUtf8();
                if (fs::path(source).filename().string().rfind(cut, 0) != 0 ||
                    std::find(step.files.begin(), step.files.end(), source.substr(1)) == step.files.end())
                    continue;
                ++shortRows;
                const std::string failure = c.failure;
                EXPECT_EQ(job->GetStatus().result.code, failure.empty() ? Ftp::kTransferComplete : Ftp::kError)
                    << TransferResults();
                EXPECT_NE(job->GetStatus().result.text.ToUtf8().find(failure), std::string::npos) << TransferResults();
            }
            EXPECT_EQ(shortRows, 1u) << TransferResults();
        }
        const std::vector<std::string> commands = ftptest::LoggedCommands((store.Path() / "commands").string());
        EXPECT_EQ(ftptest::CountStarting(commands, "DELE"), 4u);
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [&](const std::string& command) {
                                    return command.rfind("DELE", 0) == 0 && command.find(cut) != std::string::npos;
                                }),
                  0);
        m_Transfers->RemoveTransfers([](CFileTransfer&) { return true; });
        m_Transfers->WaitForRemover(10000);
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }
}

// ProFTPD that lists a link to a folder as the folder it points to (ShowSymlinks off): the link
// cannot be told from a folder, and the server refuses its listing one loop level down.
class ClipboardOnProftpdHidingLinks : public ClipboardOnProftpd {
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"ShowSymlinks off"};
        StartServer(options);
    }
};

// Cut of a server folder that holds a link to "/" or to the folder above it, Paste in the local
// pane: the move's walk of the folder cannot complete (a loop level's listing is refused, or the
// loop repeats), so nothing of the folder is moved and the files outside it stay on the server.
// Before, the refused listing counted as no loop, and the move deleted /zo/precious.txt and
// /zoutside.txt (or /a/sib.txt) through the link once it had copied them.
TEST_F(ClipboardOnProftpdHidingLinks, CutOfAFolderHoldingALinkAboveItDeletesNothingOutsideIt)
{
    struct Case {
        const char* what;
        std::string folder;                  // the folder cut, below "/"
        std::string link;                    // the link inside it
        std::string to;                      // where the link points, as the server's session sees it
        std::vector<std::string> outside;    // files outside the folder that the link reaches
    };
    const Case cases[] = {
        {"a link to /", "x", "x/link", "/", {"zo/precious.txt", "zoutside.txt"}},
        {"a link to the folder above", "a/x", "a/x/up", "/a", {"a/sib.txt"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server().PutFile(c.folder + "/mine.txt", "mine");
        for (const std::string& file : c.outside)
            Server().PutFile(file, "outside " + file);
        fs::create_directory_symlink(c.to, Server().RootDir() / c.link);
        OpenPanes("moved" + std::to_string(index++));
        ASSERT_FALSE(HasFatalFailure());
        const std::wstring folder = W("/" + c.folder);
        const std::wstring parent = folder.substr(0, folder.rfind(L'/') + 1);
        if (parent != L"/") {
            m_Remote->ChangeDirectory(true, plib::TString(), parent);
            ASSERT_TRUE(WaitListed(*m_Remote, parent));
        }
        const std::wstring name = folder.substr(folder.rfind(L'/') + 1);
        ASSERT_GE(RowOf(*m_Remote, name), 0);
        SelectRows(*m_Remote, {name});
        m_Remote->OnCommand(CFileBrowserDialog::IdCut);
        ClearFocus(*m_Local);
        const std::size_t before = m_Queue.Items().size();
        const std::shared_ptr<CScanCollisionsThread> last =
            m_Local->m_ScanThreads.empty() ? nullptr : m_Local->m_ScanThreads.back();
        ASSERT_TRUE(m_Local->OnUpdatePaste());
        m_Local->OnCommand(CFileBrowserDialog::IdPaste);
        ASSERT_TRUE(kittest::WaitUntil(
            [&] { return !m_Local->m_ScanThreads.empty() && m_Local->m_ScanThreads.back() != last; }, 30000));
        const std::shared_ptr<CScanCollisionsThread> scan = m_Local->m_ScanThreads.back();
        ASSERT_TRUE(WaitScanEnded(*scan, 120000));
        std::wstring text;
        EXPECT_TRUE(kittest::WaitUntil(
            [&] {
                text = ProgressText(*scan->m_ProgressDialog);
                return text.find(L"; nothing of the folder is moved)") != std::wstring::npos;
            },
            10000))
            << plib::TString(text).ToUtf8();
        EXPECT_NE(text.find(folder + L"/ ("), std::wstring::npos) << plib::TString(text).ToUtf8();
        // Whatever was queued runs to its end before the server's files are looked at.
        ASSERT_TRUE(WaitTransfersDone(m_Queue.Items().size())) << TransferResults();
        EXPECT_EQ(m_Queue.Items().size(), before) << TransferResults();
        for (const std::string& file : c.outside)
            EXPECT_TRUE(HoldsBytes(Server().RootDir() / file, "outside " + file)) << Server().LogTail();
        EXPECT_TRUE(HoldsBytes(Server().RootDir() / c.folder / "mine.txt", "mine"));
        m_Transfers->RemoveTransfers([](CFileTransfer&) { return true; });
        m_Transfers->WaitForRemover(10000);
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }
}

} // namespace
