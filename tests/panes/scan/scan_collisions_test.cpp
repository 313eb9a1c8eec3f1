// The collision scan with a scripted connection pane (or a scripted FTP server) and a real local
// folder: listings that are not ready, names that must not become paths, a local folder holding a
// link to its parent, and a stop while a question is open.
#include "scan_test_support.h"

#include "../filepane/looping_tree.h"

#include "../../transfer/ftp_test_support.h"
#include "../../transfers/transfers_test_support.h"
#include "base/path_utils.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "uikit/name_list_message.h"
#include "transfer/ftp_client.h"
#include "transfers/file_transfer_dialog.h"
#include "queue/transfer_list.h"
#include "base/fast_xml_archive.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

// A scripted server that also records what it was asked to delete.
class CRecordingClient : public CScriptedClient {
public:
    // Listing `path` fails with `reason` after it delivered `partial`.
    void FailListing(const std::wstring& path, const Ftp::ErrorCode& reason, std::vector<WIN32_FIND_DATAW> partial)
    {
        std::lock_guard<std::mutex> lock(m_DeleteLock);
        m_Failures[path] = {reason, std::move(partial)};
    }
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        {
            std::lock_guard<std::mutex> lock(m_DeleteLock);
            if (auto it = m_Failures.find(path.ToStdWString()); it != m_Failures.end()) {
                entries = it->second.second;
                return it->second.first;
            }
        }
        return CScriptedClient::ListFiles(path, entries);
    }
    Ftp::ErrorCode DeleteFile(const plib::TString& path) override
    {
        std::lock_guard<std::mutex> lock(m_DeleteLock);
        m_Deleted.push_back(path.ToStdWString());
        return {};
    }
    std::vector<std::wstring> Deleted()
    {
        std::lock_guard<std::mutex> lock(m_DeleteLock);
        return m_Deleted;
    }

private:
    std::mutex m_DeleteLock;
    std::vector<std::wstring> m_Deleted;
    std::map<std::wstring, std::pair<Ftp::ErrorCode, std::vector<WIN32_FIND_DATAW>>> m_Failures;
};

// The folder "/hostile" lists, with CR LF line ends: good.txt, a name with a line feed inside
// ("nl-a" LF "b.txt"), one ending in CR, "sub/x", "../escape", "/abs", and "." and "..". Every RETR
// is written to RETR_LOG; only "/hostile/good.txt" has content, any other name is refused.
std::string HostileNamesPeerScript(const std::string& retrLog)
{
    return R"PY(send('220 scripted\r\n')
cwd = '/'
listener = None
def entry(kind, name):
    return ' %s 1 u g 4 Dec 14  2025 %s\r\n' % ('drwxr-xr-x' if kind == 'd' else '-rw-r--r--', name)
folders = {
    '/': [('d', '.'), ('d', '..'), ('d', 'hostile')],
    '/hostile': [('d', '.'), ('d', '..'), ('-', 'good.txt'), ('-', 'nl-a\nb.txt'), ('-', 'cr\r'),
                 ('-', 'sub/x'), ('-', '../escape'), ('-', '/abs')],
}
while True:
    l = line()
    if not l:
        break
    cmd = l.rstrip('\r\n')
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'PWD': send('257 "%s"\r\n' % cwd)
    elif word == 'CWD':
        target = arg if arg.startswith('/') else cwd.rstrip('/') + '/' + arg
        target = target.rstrip('/') or '/'
        if target in folders:
            cwd = target; send('250 ok\r\n')
        else:
            send('550 no such folder\r\n')
    elif word == 'STAT':
        send('211-status of ' + cwd + '\r\n' + ''.join(entry(k, n) for k, n in folders[cwd]) + '211 End\r\n')
    elif word == 'TYPE': send('200 type\r\n')
    elif word == 'SIZE':
        send('213 4\r\n' if arg == '/hostile/good.txt' else '550 no\r\n')
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'RETR':
        open(')PY" + retrLog + R"PY(', 'a').write(repr(arg) + '\n')
        if arg == '/hostile/good.txt':
            d, _ = listener.accept(); send('150 go\r\n'); d.sendall(b'good'); d.close(); send('226 sent\r\n')
        else:
            send('550 no such file\r\n')
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

// The same server with other folders: "/dup" lists "sp.bin" twice beside "ok.bin".
std::string DuplicateNamePeerScript(const std::string& retrLog)
{
    std::string script = HostileNamesPeerScript(retrLog);
    const std::size_t from = script.find("folders = {");
    const std::size_t to = script.find("}\nwhile True", from);
    return script.replace(from, to + 1 - from,
                          "folders = {\n"
                          "    '/': [('d', '.'), ('d', '..'), ('d', 'dup')],\n"
                          "    '/dup': [('d', '.'), ('d', '..'), ('-', 'sp.bin'), ('-', 'ok.bin'), ('-', 'sp.bin')],\n"
                          "}");
}

class ScanWithScriptedServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
    }
    void TearDown() override
    {
        m_Scan.reset();
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }

    // A local pane on the temporary folder and a connection pane on the scripted server, both listed.
    void OpenPanes()
    {
        m_Local = CreateFileBrowser(nullptr, LocalRecord(m_Dir.Path().string() + "/"));
        m_Local->show();
        CRegisteredFtpServer record;
        record.Name = L"scripted";
        record.Address = L"scripted.example:21";
        record.Type = L"Plain FTP";
        {
            auto factory = ScriptedFactory(m_Inner);
            m_Remote = CreateFileBrowser(nullptr, record);
        }
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W(m_Dir.Path().string() + "/")));
        ASSERT_TRUE(WaitListed(*m_Remote, L"/"));
        LinkPanes(m_Local, m_Remote, m_Queue);
    }

    std::wstring LocalPath(const std::string& relative) const { return W((m_Dir.Path() / relative).string()); }

    testsupport::CTempDir m_Dir{"corvane-scan"};
    std::shared_ptr<CRecordingClient> m_Inner = std::make_shared<CRecordingClient>();
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::shared_ptr<CScanCollisionsThread> m_Scan;
};

TEST_F(ScanWithScriptedServer, AListingNotReadyInTimeQueuesNothingAndLeavesThePanesTheirConnections)
{
    m_Inner->AddFolder(L"/", {Entry(L"a.txt", false, 3)});
    OpenPanes();
    ASSERT_FALSE(HasFatalFailure());
    const std::shared_ptr<Ftp::IClient> remoteClient = m_Remote->m_Client;

    struct Case {
        const char* name;
        bool sourceBusy;
        bool targetBusy;
    } const cases[] = {{"source still listing", true, false}, {"target still listing", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A listing that began and has not ended.
        m_Remote->m_ListingDone.Set(!c.sourceBusy);
        m_Local->m_ListingDone.Set(!c.targetBusy);
        m_Scan = std::make_shared<CScanCollisionsThread>();
        m_Scan->m_ProgressDialog = std::make_shared<CProgressDialog>(m_Remote.get(), false);
        m_Scan->m_SourceEntries = {Entry(L"/a.txt", false, 3)};
        m_Scan->m_SourcePane = m_Remote;
        m_Scan->m_TargetPane = m_Local;
        m_Scan->m_ItemCallback = [this](const CScanCollisionsThread::ItemHandle& parent, const WIN32_FIND_DATAW& entry,
                                        const plib::TString& target, bool replace) {
            return m_Remote->DownloadCallback(parent, entry, target, false, replace);
        };
        m_Scan->m_ListingTimeout = 300;
        ASSERT_TRUE(m_Scan->Start());
        m_Scan->m_ProgressDialog->show();
        ASSERT_TRUE(WaitScanEnded(*m_Scan, 10000));
        kittest::Settle();
        const CProgressDialog& progress = *m_Scan->m_ProgressDialog;
        EXPECT_EQ(ProgressTitle(progress), L"Error");
        EXPECT_EQ(ProgressText(progress), L"Could not initiate file transfer");
        EXPECT_EQ(ProgressButton(progress), L"Close");
        EXPECT_TRUE(progress.isVisible());
        EXPECT_TRUE(m_Queue.Items().empty());
        // The pane's wrapper still holds the scripted connection: nothing was taken over.
        EXPECT_EQ(m_Remote->m_Client, remoteClient);
        EXPECT_EQ(std::dynamic_pointer_cast<Ftp::CClientEx>(m_Remote->m_Client)->GetInnerClient(), m_Inner);
    }
}

TEST_F(ScanWithScriptedServer, NamesThatWouldChangeAPathAreSkippedAndNamed)
{
    m_Inner->AddFolder(L"/", {Entry(L"dir", true)});
    m_Inner->AddFolder(L"/dir", {Entry(L"..", true), Entry(L"a/b", false, 1), Entry(L"", false, 1),
                                 Entry(L".", true), Entry(L"good.txt", false, 4), Entry(L"../../escape", false, 1),
                                 Entry(L"nl-a\nb.txt", false, 1), Entry(L"cr\r", false, 1)});
    OpenPanes();
    ASSERT_FALSE(HasFatalFailure());
    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/dir", true), Entry(L"/x/..", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    kittest::Settle();

    const std::wstring target = LocalPath("");
    EXPECT_EQ(m_Queue.Sources(), (std::vector<std::wstring>{L"/dir", L"/dir/good.txt"}));
    const std::vector<SQueued> items = m_Queue.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Target, target + L"dir");
    EXPECT_EQ(items[1].Target, target + L"dir/good.txt");
    EXPECT_EQ(items[1].Parent, 0);
    // The window stays with the skipped items named, for the user to close.
    const CProgressDialog& progress = *m_Scan->m_ProgressDialog;
    const std::wstring text = ProgressText(progress);
    EXPECT_EQ(ProgressButton(progress), L"Close");
    EXPECT_TRUE(progress.isVisible());
    for (const wchar_t* skipped : {L"/x/..", L"/dir/a/b", L"/dir/ (", L"/dir/.. (", L"/dir/. (", L"/dir/../../escape",
                                   L"/dir/nl-a\\x0Ab.txt (", L"/dir/cr\\x0D ("})
        EXPECT_NE(text.find(skipped), std::wstring::npos) << skipped << " not named in: " << text;
    // Nothing was made or deleted on either side.
    EXPECT_TRUE(fs::is_empty(m_Dir.Path()));
    EXPECT_TRUE(m_Inner->Deleted().empty());
}

TEST_F(ScanWithScriptedServer, ALocalLinkToAFolderIsNeitherEnteredNorQueuedAndIsNamed)
{
    m_Dir.WriteFile("tree/x.txt", "x");
    m_Dir.WriteFile("tree/sub/y.txt", "y");
    fs::create_directory_symlink("..", m_Dir.Path() / "tree/sub/back");
    fs::create_directory_symlink(m_Dir.Path() / "tree", m_Dir.Path() / "tree/again");
    m_Inner->AddFolder(L"/", {});
    OpenPanes();
    ASSERT_FALSE(HasFatalFailure());
    m_Scan = StartCollisionScan(*m_Local, true, m_Remote, {Entry(LocalPath("tree"), true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan, 20000)) << "the scan went round the link";
    kittest::Settle();

    const std::vector<std::wstring> sources = m_Queue.Sources();
    const std::set<std::wstring> unique(sources.begin(), sources.end());
    EXPECT_EQ(unique.size(), sources.size());
    const std::set<std::wstring> expected = {LocalPath("tree"), LocalPath("tree/x.txt"), LocalPath("tree/sub"),
                                             LocalPath("tree/sub/y.txt")};
    EXPECT_EQ(unique, expected);
    // The links are named as not transferred.
    const std::wstring text = ProgressText(*m_Scan->m_ProgressDialog);
    EXPECT_NE(text.find(LocalPath("tree/sub/back") + L" (a link to a folder)"), std::wstring::npos) << text;
    EXPECT_NE(text.find(LocalPath("tree/again") + L" (a link to a folder)"), std::wstring::npos) << text;
    // Every folder's contents follow it with it as their parent.
    for (const SQueued& item : m_Queue.Items()) {
        if (item.Parent >= 0) {
            EXPECT_EQ(m_Queue.Items()[item.Parent].Source + L"/" + GetFileNameFromPath(item.Source).ToStdWString(),
                      item.Source);
        }
    }
}

// A server whose links list as folders (ListLoopingTree). "/big" holds five empty folders and
// "hold", whose listing is held as "/slow"'s is, until the client gives up on it.
class CLoopingClient : public CRecordingClient {
public:
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        const std::wstring folder = path.TrimRight(L"/").ToStdWString();
        std::vector<WIN32_FIND_DATAW> listed;
        if (ListLoopingTree(folder, listed)) {
        } else if (folder == L"/big") {
            for (int i = 1; i <= 5; ++i)
                listed.push_back(Entry(L"sub" + std::to_wstring(i), true));
            listed.push_back(Entry(L"hold", true));
        } else if (folder.rfind(L"/big/sub", 0) == 0) {
        } else if (folder == L"/slow" || folder == L"/big/hold") {
            m_SlowListing.Set();
            GetStopEvent().Wait(120000);
            return Ftp::ErrorCode(L"", Ftp::kCancelled);
        } else {
            return CRecordingClient::ListFiles(path, entries);
        }
        entries = listed;
        return Ftp::ErrorCode();
    }
    plib::CEvent m_SlowListing;
};

TEST_F(ScanWithScriptedServer, ALoopOfServerFoldersEndsWithTheLoopFailedAndRealTreesComeWhole)
{
    struct Case {
        const char* what;
        std::wstring start;
        const wchar_t* reason;   // the loop's reason, or null: a real tree, queued whole
        std::size_t queued;      // items queued, at most for a loop, exactly for a tree
        std::size_t mostFolders = 0, mostEntries = 0;   // the walk's bounds for the row (0: the product's)
    };
    const wchar_t* const tooDeep = L"a loop: deeper than any real folder tree";
    const Case cases[] = {
        // Two loops per level whose listings change with depth: the walk ends at its bound of
        // folders (here 300), far above the folders of the deepest real tree it must take whole.
        {"two loop folders per level whose listings change", L"/twice",
         L"a walk's bound: 300 folders listed, more than any real folder tree holds", 3 * 300 + 4, 300, 0},
        // The same tree at the product's bounds: its first path ends at the depth no real tree
        // reaches, and the walk lists nothing after it, so the doubling never unfolds. Before, it
        // went on to the bound of folders, then past a real tree's size.
        {"two loop folders per level whose listings change, at the product's bounds", L"/twice", tooDeep,
         3 * CFolderLoopGuard::kDeepestLevel + 4},
        // A real tree beyond the walk's bound of entries (here 2,000; the bound is met in its 20th
        // folder, at 30 + 20 x 100 entries listed).
        {"a real tree past the bound of entries", L"/wide",
         L"a walk's bound: 2030 entries listed, more than any real folder tree holds", 3031, 0, 2000},
        // A loop whose paths pass the system's path limit at the 17th level, long before 1,000 levels.
        {"a loop whose long names pass the path limit", L"/long", tooDeep, 2 * 17 + 4},
        // Twenty loop folders per level whose listings change: past the bound (here 100 folders, a
        // path of 400 characters) every folder left fails, and the window must tell its lines apart
        // by their own names, "d00/" to "d19/", with the reason whole.
        {"twenty loop folders per level whose listings change", L"/fan",
         L"a walk's bound: 100 folders listed, more than any real folder tree holds", 21 * 100 + 1, 100, 0},
        // A real tree larger than the old bound of folders (20,000) comes whole at the product's bounds.
        {"a real tree of 25,250 folders", L"/vast", nullptr, 1 + 250 + 250 * 100},
        {"every level lists a/ and b/", L"/h", L"a loop: the same folder as one above it", 64},
        {"one loop folder per level", L"/one", L"a loop: the same folder as one above it", 16},
        {"a loop whose listing changes", L"/changing", tooDeep, 2 * CFolderLoopGuard::kDeepestLevel + 4},
        {"a real tree 200 levels deep", L"/real", nullptr, 2 * 200 + 1},
        {"a real tree of four alike folders", L"/same", nullptr, 6},
    };
    // Each row on a server of its own.
    std::shared_ptr<CLoopingClient> looping;
    const auto openOnANewServer = [&] {
        m_Scan.reset();
        looping = std::make_shared<CLoopingClient>();
        looping->AddFolder(L"/", {});
        m_Inner = looping;
        OpenPanes();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = m_Queue.Items().size();
        openOnANewServer();
        ASSERT_FALSE(HasFatalFailure());
        const auto bounds = CFolderLoopGuard::SetBoundsForTests(c.mostFolders, c.mostEntries);
        const std::shared_ptr<void> restore(nullptr, [&](void*) { CFolderLoopGuard::SetBoundsForTests(bounds.first, bounds.second); });
        testsupport::CLogCapture log;
        m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(c.start, true)}, {}, false);
        ASSERT_TRUE(m_Scan);
        ASSERT_TRUE(WaitScanEnded(*m_Scan, 60000)) << "the scan went on and on";
        kittest::Settle();
        std::vector<SQueued> items = m_Queue.Items();
        std::vector<std::shared_ptr<CFileTransfer>> jobs = m_Queue.Jobs();
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(before));
        jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(before));
        const std::wstring text = ProgressText(*m_Scan->m_ProgressDialog);
        std::size_t failed = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Ftp::ErrorCode result = jobs[i]->GetStatus().result;
            if (!items[i].Folder || result.code == Ftp::kInProgress)
                continue;
            ++failed;
            EXPECT_FALSE(jobs[i]->IsComplete());
            ASSERT_TRUE(c.reason) << plib::TString(items[i].Source).ToUtf8() << ": " << result.text.ToUtf8();
            EXPECT_EQ(result.text.ToStdWString(), c.reason);
            // The log names every folder not transferred, the window the first of them.
            EXPECT_TRUE(log.Contains(plib::TString(L"Not transferred: " + items[i].Source + L"/ (" + c.reason + L")").ToUtf8(), 3))
                << plib::TString(items[i].Source).ToUtf8();
        }
        if (c.reason) {
            // The window names a few and counts the others, however many there are.
            const std::vector<plib::TString> lines = plib::TString(text).Split(L"\r\n");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), L"These items were not transferred:");
            std::size_t more = 0;
            const plib::TString counted = L"\u2026 and ";
            if (lines.back().Find(counted) == 0)
                more = static_cast<std::size_t>(lines.back().Substr(counted.Length()).ToInt());
            const std::size_t shown = lines.size() - 1 - (more > 0 ? 1 : 0);
            EXPECT_LE(shown, CNameListMessage::kMostNames);
            // (The logger hands a new writer what earlier tests logged without one.)
            const std::size_t logged = static_cast<std::size_t>(log.Count(plib::TString(L"Not transferred: " + c.start + L"/").ToUtf8()));
            EXPECT_EQ(shown + more, logged) << plib::TString(text).ToUtf8();
            EXPECT_GE(logged, failed);
            // Each shown line is one of the log's, a long one cut in its middle.
            for (std::size_t i = 1; i <= shown; ++i) {
                const std::wstring line = lines[i].ToStdWString();
                const std::size_t cut = line.find(L'\u2026');
                const std::string head = plib::TString(L"Not transferred: " + line.substr(0, cut)).ToUtf8();
                const std::string tail = cut == std::wstring::npos ? std::string() : plib::TString(line.substr(cut + 1)).ToUtf8();
                const auto logged = log.Lines();
                EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& entry) {
                    const std::string& text = entry.second;
                    return text.rfind(head, 0) == 0 && (cut == std::wstring::npos ? text.size() == head.size()
                                                                                   : text.size() >= head.size() + tail.size() &&
                                                                                         text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
                })) << lines[i].ToUtf8();
            }
            // The window shows each named entry's own name and its reason whole, the paths in front
            // of them cut to its width.
            QString label = m_Scan->m_ProgressDialog->UI.Status->text();
            label.remove(QLatin1Char('\n'));
            const std::wstring shownLabel = FromQString(label).ToStdWString();
            const std::wstring ending = L" (" + std::wstring(c.reason) + L")";
            for (std::size_t i = 1; i <= shown; ++i) {
                const std::wstring line = lines[i].ToStdWString();
                ASSERT_GT(line.size(), ending.size());
                ASSERT_EQ(line.compare(line.size() - ending.size(), ending.size(), ending), 0) << lines[i].ToUtf8();
                const std::wstring path = line.substr(0, line.size() - ending.size());
                const std::size_t slash = path.find_last_of(L'/', path.size() - 2);
                const std::wstring own = path.substr(slash + 1) + ending;
                EXPECT_NE(shownLabel.find(own), std::wstring::npos)
                    << plib::TString(own).ToUtf8() << " is not shown whole in: " << FromQString(label).ToUtf8();
            }
            EXPECT_GT(failed, 0u);
            EXPECT_LE(items.size(), c.queued);
        } else {
            EXPECT_EQ(items.size(), c.queued);
        }
        // Nothing is left marked as still being scanned.
        for (const auto& job : jobs)
            EXPECT_FALSE(job->IsScanUnfinished());
    }

    // A move keeps the Delete's rule: a folder that leads into a loop is listed whole first and not
    // moved at all, since the levels above the loop lie outside it (their files would be deleted on
    // the server); a real tree is moved whole. Before, the levels above the loop were queued as moves.
    const struct {
        const char* what;
        std::wstring start;
        const wchar_t* reason;   // the loop's reason, or null: a real tree, queued whole
        std::size_t queued;
    } moves[] = {
        {"moved: every level lists a/ and b/", L"/h", L"a loop: the same folder as one above it", 0},
        {"moved: one loop folder per level", L"/one", L"a loop: the same folder as one above it", 0},
        {"moved: a loop whose listing changes", L"/changing", L"a loop: deeper than any real folder tree", 0},
        {"moved: a real tree 200 levels deep", L"/real", nullptr, 2 * 200 + 1},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(c.what);
        openOnANewServer();
        ASSERT_FALSE(HasFatalFailure());
        const std::size_t before = m_Queue.Items().size();
        m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(c.start, true)}, {}, true);
        ASSERT_TRUE(m_Scan);
        ASSERT_TRUE(WaitScanEnded(*m_Scan, 60000)) << "the scan went on and on";
        kittest::Settle();
        EXPECT_EQ(m_Queue.Items().size() - before, c.queued);
        const std::wstring text = ProgressText(*m_Scan->m_ProgressDialog);
        if (c.reason) {
            EXPECT_EQ(text.find(L"These items were not transferred:"), 0u) << plib::TString(text).ToUtf8();
            EXPECT_NE(text.find(c.start + L"/ ("), std::wstring::npos) << plib::TString(text).ToUtf8();
            EXPECT_NE(text.find(std::wstring(c.reason) + L"; nothing of the folder is moved)"), std::wstring::npos)
                << plib::TString(text).ToUtf8();
        }
    }

    // Cancel while a folder's listing is held: the scan ends at once, not when the listing would.
    const std::size_t before = m_Queue.Items().size();
    openOnANewServer();
    ASSERT_FALSE(HasFatalFailure());
    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/slow", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(kittest::WaitUntil([&] { return looping->m_SlowListing.IsSet(); }, 30000))
        << plib::TString(ProgressTitle(*m_Scan->m_ProgressDialog) + L": " + ProgressText(*m_Scan->m_ProgressDialog)).ToUtf8();
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_Scan->m_ProgressDialog->isVisible(); }, 10000));
    m_Scan->m_ProgressDialog->UI.Cancel->click();
    ASSERT_TRUE(WaitScanEnded(*m_Scan, 30000)) << "Cancel waited for the listing";
    kittest::Settle();
    // The folder whose entries were still being found is never complete.
    ASSERT_EQ(m_Queue.Jobs().size(), before + 1);
    const std::shared_ptr<CFileTransfer> slow = m_Queue.Jobs().back();
    EXPECT_FALSE(slow->IsComplete());
    EXPECT_EQ(slow->GetStatus().result.code, Ftp::kCancelled);
}

// A move of a server folder deletes only what a walk that completed proved inside it. In "/x" a
// link to "/" lists as a folder ("link"): a server that refuses its listing one loop level down
// (ProFTPD with ShowSymlinks off), or that is away past the reconnection budget while the link is
// listed, hides the loop, and the levels above it hold /zo/precious.txt and /zoutside.txt under
// the moved folder's path. Any listing of the walk that fails, in a real tree too, keeps the whole
// folder where it is: nothing of it is queued (so nothing is copied or deleted), and the window
// names the folder where the walk stopped with the reason. Before, a failed listing counted as "no
// loop" and the files outside the folder were queued as moves (and deleted once copied).
TEST_F(ScanWithScriptedServer, AMoveWhoseWalkCannotListAFolderMovesNothingOfIt)
{
    struct Case {
        const char* what;
        std::wstring start;     // the folder moved
        std::wstring failing;   // the listing that fails
        Ftp::ErrorCode reason;
    };
    const Ftp::ErrorCode refused(L"550 No such file or directory", Ftp::kError);
    const Ftp::ErrorCode lost(L"", Ftp::kConnectionLost);
    const Case cases[] = {
        {"a link to / whose listing is refused one loop level down", L"/x", L"/x/link/x/link", refused},
        {"a link to / listed while the server is away", L"/x", L"/x/link", lost},
        {"a real tree whose inner folder is refused", L"/y", L"/y/in/deep", refused},
        {"a real tree whose inner folder is listed while the server is away", L"/y", L"/y/in", lost},
        {"the folder moved is refused", L"/y", L"/y", refused},
    };
    const std::vector<WIN32_FIND_DATAW> root{Entry(L"x", true), Entry(L"y", true), Entry(L"zo", true),
                                             Entry(L"zoutside.txt", false, 5)};
    const std::vector<WIN32_FIND_DATAW> x{Entry(L"link", true), Entry(L"mine.txt", false, 5)};
    const std::vector<WIN32_FIND_DATAW> y{Entry(L"in", true), Entry(L"y.txt", false, 5)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_Scan.reset();
        m_Inner = std::make_shared<CRecordingClient>();
        m_Inner->AddFolder(L"/", root);
        m_Inner->AddFolder(L"/zo", {Entry(L"precious.txt", false, 5)});
        m_Inner->AddFolder(L"/x", x);
        // The link lists what "/" lists, one loop level down too.
        for (const std::wstring& at : {std::wstring(L"/x/link"), std::wstring(L"/x/link/x/link")}) {
            m_Inner->AddFolder(at, root);
            m_Inner->AddFolder(at + L"/x", x);
            m_Inner->AddFolder(at + L"/y", y);
            m_Inner->AddFolder(at + L"/zo", {Entry(L"precious.txt", false, 5)});
        }
        m_Inner->AddFolder(L"/y", y);
        m_Inner->AddFolder(L"/y/in", {Entry(L"deep", true), Entry(L"in.txt", false, 5)});
        m_Inner->AddFolder(L"/y/in/deep", {Entry(L"deep.txt", false, 5)});
        m_Inner->FailListing(c.failing, c.reason, {Entry(L"seen.txt", false, 5)});
        OpenPanes();
        ASSERT_FALSE(HasFatalFailure());
        // The outage lasts past the budget: the lost listing is not asked again.
        std::dynamic_pointer_cast<Ftp::CClientEx>(m_Remote->m_Client)->SetReconnectBudget(0);
        const std::size_t before = m_Queue.Items().size();
        m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(c.start, true)}, {}, true);
        ASSERT_TRUE(m_Scan);
        ASSERT_TRUE(WaitScanEnded(*m_Scan));
        std::wstring text;
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                text = ProgressText(*m_Scan->m_ProgressDialog);
                return ProgressButton(*m_Scan->m_ProgressDialog) == L"Close";
            },
            10000))
            << plib::TString(text).ToUtf8();
        std::vector<SQueued> items = m_Queue.Items();
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(before));
        for (const SQueued& item : items)
            ADD_FAILURE() << "queued as a move: " << plib::TString(item.Source).ToUtf8();
        EXPECT_EQ(text.find(L"These items were not transferred:"), 0u) << plib::TString(text).ToUtf8();
        EXPECT_NE(text.find(c.start + L"/ (" + c.failing + L"/: "), std::wstring::npos) << plib::TString(text).ToUtf8();
        EXPECT_NE(text.find(L"; nothing of the folder is moved)"), std::wstring::npos) << plib::TString(text).ToUtf8();
        if (!c.reason.text.IsEmpty())
            EXPECT_NE(text.find(c.reason.text.ToStdWString()), std::wstring::npos) << plib::TString(text).ToUtf8();
        EXPECT_TRUE(m_Inner->Deleted().empty());
    }
}

TEST_F(ScanWithScriptedServer, AStopWhileAQuestionIsOpenEndsTheScanAndClosesTheQuestion)
{
    m_Dir.WriteFile("a.txt", "new");
    m_Dir.WriteFile("b.txt", "new");
    m_Inner->AddFolder(L"/", {Entry(L"a.txt", false, 3), Entry(L"b.txt", false, 3)});
    OpenPanes();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(plib::IsTestAnswerProviderActive());
    m_Scan = StartCollisionScan(*m_Local, true, m_Remote, {Entry(LocalPath("a.txt"), false, 3), Entry(LocalPath("b.txt"), false, 3)},
                                {}, false);
    ASSERT_TRUE(m_Scan);
    auto openQuestion = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* question = qobject_cast<CConfirmOverwriteDialog*>(widget); question && question->isVisible())
                return question;
        return static_cast<CConfirmOverwriteDialog*>(nullptr);
    };
    // The question runs its own event loop: the stop comes from a timer that runs inside it.
    std::wstring askedTitle;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (CConfirmOverwriteDialog* question = openQuestion(); question && askedTitle.empty()) {
            askedTitle = FromQString(question->windowTitle()).ToStdWString();
            m_Scan->RequestStop(0);
        }
    });
    poll.start(10);
    ASSERT_TRUE(WaitScanEnded(*m_Scan, 10000));
    EXPECT_TRUE(kittest::WaitUntil([&] { return openQuestion() == nullptr; }, 30000));
    poll.stop();
    kittest::Settle();
    EXPECT_EQ(askedTitle, L"Confirm file overwrite");
    EXPECT_TRUE(m_Queue.Items().empty());
    EXPECT_TRUE(m_Inner->Deleted().empty());
}

// A folder whose listing fails (a reply time-out, a lost connection, a reply out of step, a refusal)
// is no empty folder, whatever part of a listing it delivered: on the source side of a download and
// on the target side of an upload's merge, the folder's item fails with the listing's reason, nothing
// inside it is queued (so no file is replaced unasked), the progress window names it, and the
// folders beside it go on. A target folder that cannot be listed at all ends the start with the reason.
TEST_F(ScanWithScriptedServer, AFolderWhoseListingFailsFailsWithTheReasonAndNothingInsideIsQueued)
{
    struct Case {
        const char* what;
        std::wstring folder;
        Ftp::ErrorCode reason;
    };
    const std::vector<Case> cases = {
        {"a reply time-out", L"late",
         Ftp::ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it longer, raise "
                             L"\"Timeout (seconds)\" in the server's properties",
                             Ftp::kConnectionLost, 10)},
        {"a lost connection", L"cut", Ftp::ErrorCode(L"", Ftp::kConnectionLost)},
        {"a reply out of step", L"odd", Ftp::ErrorCode(L"Unexpected reply to STAT: 226 Transfer complete", Ftp::kConnectionLost)},
        {"a refusal", L"refused", Ftp::ErrorCode(L"550 Permission denied", Ftp::kError)},
    };
    std::vector<WIN32_FIND_DATAW> tree{Entry(L"ok", true)};
    std::vector<WIN32_FIND_DATAW> root{Entry(L"tree", true)};
    for (const Case& c : cases) {
        tree.push_back(Entry(c.folder, true));
        root.push_back(Entry(c.folder, true));   // the upload's merge targets
        m_Inner->FailListing(L"/tree/" + c.folder, c.reason, {Entry(L"seen.bin", false, 5)});
        m_Inner->FailListing(L"/" + c.folder, c.reason, {Entry(L"a.bin", false, 5)});
        m_Dir.WriteFile("up/" + plib::TString(c.folder).ToUtf8() + "/a.bin", "local");
    }
    m_Inner->AddFolder(L"/", root);
    m_Inner->AddFolder(L"/tree", tree);
    m_Inner->AddFolder(L"/tree/ok", {Entry(L"b.bin", false, 5)});
    // Panes on the scripted server for each start (a start takes the pane's connection over). Every
    // failure is the listing's own: no reconnection repeats it.
    const auto open = [&] {
        m_Scan.reset();
        OpenPanes();
        if (m_Remote)
            std::dynamic_pointer_cast<Ftp::CClientEx>(m_Remote->m_Client)->SetReconnectBudget(0);
    };
    open();
    ASSERT_FALSE(HasFatalFailure());

    const auto checkFailed = [&](const std::wstring& source, const Case& c) {
        std::shared_ptr<CFileTransfer> job;
        const std::vector<SQueued> items = m_Queue.Items();
        const auto jobs = m_Queue.Jobs();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].Source == source)
                job = jobs[i];
        ASSERT_TRUE(job) << "not queued";
        EXPECT_FALSE(job->IsComplete());
        EXPECT_EQ(job->GetStatus().result.code, c.reason.code);
        EXPECT_EQ(job->GetStatus().result.text.ToUtf8(), c.reason.text.ToUtf8());
        const std::wstring progress = ProgressText(*m_Scan->m_ProgressDialog);
        EXPECT_NE(progress.find(source + L"/ ("), std::wstring::npos) << plib::TString(progress).ToUtf8();
    };

    // A download of the tree: every folder is queued, only the listed one with its file.
    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/tree", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    ASSERT_TRUE(kittest::WaitUntil([&] { return ProgressButton(*m_Scan->m_ProgressDialog) == L"Close"; }, 10000));
    std::vector<std::wstring> expected{L"/tree", L"/tree/ok"};
    for (const Case& c : cases)
        expected.push_back(L"/tree/" + c.folder);
    expected.push_back(L"/tree/ok/b.bin");
    std::vector<std::wstring> sources = m_Queue.Sources();
    std::sort(sources.begin(), sources.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        checkFailed(L"/tree/" + c.folder, c);
    }

    // An upload merged into server folders that cannot be listed: asked about each folder, none of
    // their files is queued, so none replaces the server's file of its name.
    CQuestionAnswers answers([](const SAsked&) { return std::optional<std::wstring>(L"1"); });
    std::vector<WIN32_FIND_DATAW> entries;
    for (const Case& c : cases)
        entries.push_back(Entry(LocalPath("up/" + plib::TString(c.folder).ToUtf8()), true));
    const std::size_t before = m_Queue.Items().size();
    open();
    ASSERT_FALSE(HasFatalFailure());
    m_Scan = StartCollisionScan(*m_Local, true, m_Remote, entries, L"/", false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    ASSERT_TRUE(kittest::WaitUntil([&] { return ProgressButton(*m_Scan->m_ProgressDialog) == L"Close"; }, 10000));
    EXPECT_EQ(answers.Asked().size(), cases.size());
    const std::vector<SQueued> items = m_Queue.Items();
    ASSERT_EQ(items.size(), before + cases.size()) << "an entry of a folder that was not listed was queued";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring local = LocalPath("up/" + plib::TString(c.folder).ToUtf8());
        std::shared_ptr<CFileTransfer> job;
        for (std::size_t i = before; i < items.size(); ++i)
            if (items[i].Source == local)
                job = m_Queue.Jobs()[i];
        ASSERT_TRUE(job);
        EXPECT_EQ(job->GetStatus().result.text.ToUtf8(), c.reason.text.ToUtf8());
        EXPECT_NE(ProgressText(*m_Scan->m_ProgressDialog).find(L"/" + c.folder + L"/ ("), std::wstring::npos);
    }

    // An upload into a folder that cannot be listed at all: "Error" and the reason, nothing queued.
    m_Inner->FailListing(L"/late/", cases[0].reason, {});
    const std::size_t queued = m_Queue.Items().size();
    open();
    ASSERT_FALSE(HasFatalFailure());
    m_Scan = StartCollisionScan(*m_Local, true, m_Remote, {Entry(LocalPath("up/late/a.bin"), false, 5)}, L"/late/", false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    ASSERT_TRUE(kittest::WaitUntil([&] { return ProgressTitle(*m_Scan->m_ProgressDialog) == L"Error"; }, 10000));
    EXPECT_NE(ProgressText(*m_Scan->m_ProgressDialog).find(L"The server did not answer within the reply time-out (10 s)"),
              std::wstring::npos)
        << plib::TString(ProgressText(*m_Scan->m_ProgressDialog)).ToUtf8();
    EXPECT_EQ(m_Queue.Items().size(), queued);
    EXPECT_TRUE(m_Inner->Deleted().empty());
}

// The folder an upload goes into cannot be listed, and its parent holds a folder of its name in
// another letter case only. On a server that does not keep case that folder is the one listed: a
// lost or late listing ends the start with "Error" and nothing is queued (nothing in it is replaced
// unasked). The server's own refusal shows the folder absent, as on a server that keeps case: the
// upload is queued and makes it.
TEST_F(ScanWithScriptedServer, ATargetFolderListedOnlyInAnotherCaseIsAbsentOnlyByTheServersAnswer)
{
    struct Case {
        const char* what;
        std::wstring folder;
        std::wstring listed;  // the parent's entry
        Ftp::ErrorCode reason;
        bool queued;
    };
    const Case cases[] = {
        {"a reply time-out", L"late", L"LATE",
         Ftp::ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it longer, raise "
                             L"\"Timeout (seconds)\" in the server's properties",
                             Ftp::kConnectionLost, 10),
         false},
        {"a lost connection", L"cut", L"Cut", Ftp::ErrorCode(L"", Ftp::kConnectionLost), false},
        {"a refusal", L"dir", L"DIR", Ftp::ErrorCode(L"550 No such file or directory", Ftp::kError), true},
    };
    std::vector<WIN32_FIND_DATAW> root;
    for (const Case& c : cases) {
        root.push_back(Entry(c.listed, true));
        m_Inner->AddFolder(L"/" + c.listed, {Entry(L"a.bin", false, 5)});
        m_Inner->FailListing(L"/" + c.folder + L"/", c.reason, {});
    }
    m_Inner->AddFolder(L"/", root);
    m_Dir.WriteFile("a.bin", "local");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_Scan.reset();
        OpenPanes();
        ASSERT_FALSE(HasFatalFailure());
        std::dynamic_pointer_cast<Ftp::CClientEx>(m_Remote->m_Client)->SetReconnectBudget(0);
        const std::size_t before = m_Queue.Items().size();
        m_Scan = StartCollisionScan(*m_Local, true, m_Remote, {Entry(LocalPath("a.bin"), false, 5)}, L"/" + c.folder + L"/",
                                    false);
        ASSERT_TRUE(m_Scan);
        ASSERT_TRUE(WaitScanEnded(*m_Scan));
        if (c.queued) {
            ASSERT_EQ(m_Queue.Items().size(), before + 1);
            EXPECT_EQ(m_Queue.Items().back().Target, L"/" + c.folder + L"/a.bin");
        } else {
            EXPECT_TRUE(kittest::WaitUntil([&] { return ProgressTitle(*m_Scan->m_ProgressDialog) == L"Error"; }, 10000));
            EXPECT_EQ(m_Queue.Items().size(), before) << "an upload into a folder that was not listed was queued";
        }
        EXPECT_TRUE(m_Inner->Deleted().empty());
    }
}

} // namespace

// Names a server lists that cannot be requested or written as they stand, from a scripted FTP peer
// through the real FTP client, the connection pane's listing and the scan to the transfers: nothing
// is written outside the target folder, a name holding a line feed is never fetched as the file its
// first line names, and every skipped name is named in the progress window.
TEST_F(ScanWithScriptedServer, HostileNamesFromAnFtpServerLandNowhereAndAreNamed)
{
    const fs::path retrLog = m_Dir.Path() / "retr.log";
    ftptest::CScriptedPeer peer(HostileNamesPeerScript(retrLog.string()));
    ASSERT_NE(peer.Port(), 0);
    const fs::path target = m_Dir.Path() / "target";
    fs::create_directories(target);

    CRegisteredFtpServer record;
    record.Name = L"scripted";
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(peer.Port()));
    record.Type = L"Plain FTP";
    record.UserName = L"u";
    record.Password = L"p";
    record.DataConnectionMode = L"Passive";
    m_Local = CreateFileBrowser(nullptr, LocalRecord(target.string() + "/"));
    m_Local->show();
    m_Remote = CreateFileBrowser(nullptr, record);
    m_Remote->show();
    ASSERT_TRUE(WaitListed(*m_Local, W(target.string() + "/")));
    ASSERT_TRUE(WaitListed(*m_Remote, L"/"));
    LinkPanes(m_Local, m_Remote, m_Queue);

    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/hostile", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    kittest::Settle();

    // Only the folder and its good file are queued, each for a place inside the target folder.
    const std::vector<SQueued> items = m_Queue.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Source, L"/hostile");
    EXPECT_EQ(items[1].Source, L"/hostile/good.txt");
    EXPECT_EQ(items[1].Target, W((target / "hostile" / "good.txt").string()));

    // Every skipped name is named, a line end written as its code so that no part of a name stands
    // on a line of its own.
    const std::wstring text = ProgressText(*m_Scan->m_ProgressDialog);
    struct Case {
        const wchar_t* shown;
    } const skipped[] = {{L"/hostile/nl-a\\x0Ab.txt ("}, {L"/hostile/cr\\x0D ("}, {L"/hostile/sub/x ("},
                         {L"/hostile/../escape ("}, {L"/hostile//abs ("}};
    for (const Case& c : skipped)
        EXPECT_NE(text.find(c.shown), std::wstring::npos) << c.shown << " not named in: " << text;
    EXPECT_EQ(text.find(L"\nb.txt"), std::wstring::npos) << text;

    // The queued items go through the real client: the server is asked for the good file alone.
    Ftp::CFtpClient client;
    client.SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
    ASSERT_EQ(client.Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"u", L"p").code, 0);
    for (const SQueued& item : items) {
        if (item.Folder) {
            fs::create_directories(fs::path(plib::TString(item.Target).ToUtf8()));
            continue;
        }
        EXPECT_EQ(client.Download(plib::TString(item.Target), plib::TString(item.Source)).code, Ftp::kTransferComplete);
    }
    EXPECT_EQ(testsupport::ReadWholeFile(retrLog), "'/hostile/good.txt'\n");
    // Nothing was written beside the target folder, and inside it only the good file.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(m_Dir.Path()))
        written.push_back(fs::relative(entry.path(), m_Dir.Path()).string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"retr.log", "target", "target/hostile", "target/hostile/good.txt"}));
}

// A listing that names one entry twice does not show the folder: the folder fails with that reason
// and nothing inside it is queued, never one file fetched twice.
TEST_F(ScanWithScriptedServer, AListingThatNamesAnEntryTwiceFailsItsFolder)
{
    const fs::path retrLog = m_Dir.Path() / "retr.log";
    ftptest::CScriptedPeer peer(DuplicateNamePeerScript(retrLog.string()));
    ASSERT_NE(peer.Port(), 0);
    const fs::path target = m_Dir.Path() / "target";
    fs::create_directories(target);
    CRegisteredFtpServer record;
    record.Name = L"scripted";
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(peer.Port()));
    record.Type = L"Plain FTP";
    record.UserName = L"u";
    record.Password = L"p";
    record.DataConnectionMode = L"Passive";
    m_Local = CreateFileBrowser(nullptr, LocalRecord(target.string() + "/"));
    m_Local->show();
    m_Remote = CreateFileBrowser(nullptr, record);
    m_Remote->show();
    ASSERT_TRUE(WaitListed(*m_Local, W(target.string() + "/")));
    ASSERT_TRUE(WaitListed(*m_Remote, L"/"));
    LinkPanes(m_Local, m_Remote, m_Queue);

    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/dup", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(WaitScanEnded(*m_Scan));
    kittest::Settle();
    const std::vector<SQueued> items = m_Queue.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Source, L"/dup");
    const std::shared_ptr<CFileTransfer> folder = m_Queue.Jobs()[0];
    EXPECT_FALSE(folder->IsComplete());
    EXPECT_EQ(folder->GetStatus().result.text.ToStdWString(), L"The listing of /dup names sp.bin more than once");
    EXPECT_NE(ProgressText(*m_Scan->m_ProgressDialog).find(L"/dup/ (The listing of /dup names sp.bin more than once)"),
              std::wstring::npos)
        << plib::TString(ProgressText(*m_Scan->m_ProgressDialog)).ToUtf8();
}

// A folder whose scan did not finish is never complete, neither in the window nor in the saved list:
// the list written while the scan still runs (as it is a few seconds after each change, and as a
// kill leaves it) and the one written after the scan was stopped (as the close stops it) both keep
// the folder and the folder being listed unfinished and paused, and read back they fail with
// "Entries of this folder were lost from the saved list", while the folders that were made stay
// complete.
TEST_F(ScanWithScriptedServer, AFolderWhoseScanDidNotFinishIsNeverCompleteNorSavedComplete)
{
    auto looping = std::make_shared<CLoopingClient>();
    looping->AddFolder(L"/", {});
    m_Inner = looping;
    OpenPanes();
    ASSERT_FALSE(HasFatalFailure());
    auto transfers = std::make_unique<CFileTransferDialog>();
    transfers->show();
    CRegisteredFtpServer record;
    record.Name = L"scripted";
    record.Address = L"scripted.example:21";
    record.Type = L"Plain FTP";
    m_Queue.Forward = [&](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                          const plib::TString& target, bool move, bool replace) {
        return transfers->AddTransfers(parent, record, entry, target, false, {}, move, replace);
    };
    m_Scan = StartCollisionScan(*m_Remote, false, m_Remote, {Entry(L"/big", true)}, {}, false);
    ASSERT_TRUE(m_Scan);
    ASSERT_TRUE(kittest::WaitUntil([&] { return looping->m_SlowListing.IsSet(); }, 30000));
    // The five empty folders are made meanwhile (a folder download needs no connection).
    const auto jobOf = [&](const std::wstring& source) -> std::shared_ptr<CFileTransfer> {
        const std::vector<SQueued> items = m_Queue.Items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].Source == source)
                return m_Queue.Jobs()[i];
        return nullptr;
    };
    ASSERT_TRUE(kittest::WaitUntil(
        [&] {
            for (int i = 1; i <= 5; ++i) {
                const auto sub = jobOf(L"/big/sub" + std::to_wstring(i));
                if (!sub || !sub->IsComplete())
                    return false;
            }
            return true;
        },
        30000));
    for (const wchar_t* folder : {L"/big", L"/big/hold"}) {
        ASSERT_TRUE(jobOf(folder)) << plib::TString(folder).ToUtf8();
        EXPECT_FALSE(jobOf(folder)->IsComplete()) << plib::TString(folder).ToUtf8();
    }

    const auto checkSaved = [&](const fs::path& layout) {
        transferstest::SaveLayout(*transfers, layout);
        // The records as written.
        std::map<std::wstring, std::shared_ptr<CFileTransfer>> records;
        transferstest::ReadTransfersSection(layout, [&](plib::CFastXmlArchive& archive) {
            ReadTransferList(archive, L"Transfer", [] { return CFileTransfer::CreateFileTransfer(); },
                             [&](const std::shared_ptr<CFileTransfer>& job) { records[job->GetSourceEntry().cFileName] = job; });
        });
        for (const wchar_t* folder : {L"/big", L"/big/hold"}) {
            SCOPED_TRACE(plib::TString(folder).ToUtf8());
            ASSERT_TRUE(records.count(folder));
            EXPECT_FALSE(records[folder]->HasCompleteFlag());
            EXPECT_EQ(records[folder]->GetStatus().state, CFileTransfer::CTransferStatus::kPaused);
            EXPECT_TRUE(records[folder]->HasLostEntries());
        }
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(records.count(L"/big/sub" + std::to_wstring(i)));
            EXPECT_TRUE(records[L"/big/sub" + std::to_wstring(i)]->HasCompleteFlag());
        }
        // Read back by the next start's window.
        auto next = std::make_unique<CFileTransferDialog>();
        transferstest::LoadLayout(*next, layout);
        ASSERT_TRUE(next->WaitForLoader(10000));
        std::size_t seen = 0;
        for (const auto& job : next->GetTransfers()) {
            const std::wstring source = job->GetSourceEntry().cFileName;
            if (source != L"/big" && source != L"/big/hold")
                continue;
            ++seen;
            SCOPED_TRACE(plib::TString(source).ToUtf8());
            EXPECT_FALSE(job->IsComplete());
            const std::wstring lost = L"Entries of this folder were lost from the saved list";
            EXPECT_TRUE(kittest::WaitUntil(
                [&] {
                    next->RefreshTransfers();
                    return job->GetStatus().result.text.ToStdWString() == lost;
                },
                10000))
                << job->GetStatus().result.text.ToUtf8();
        }
        EXPECT_EQ(seen, 2u);
    };
    {
        SCOPED_TRACE("saved while the scan runs");
        checkSaved(m_Dir.Path() / "running.xml");
    }
    // The close stops the scan; the folders stay unfinished.
    m_Scan->RequestStop(0);
    ASSERT_TRUE(WaitScanEnded(*m_Scan, 30000));
    kittest::Settle();
    {
        SCOPED_TRACE("saved after the stop");
        checkSaved(m_Dir.Path() / "stopped.xml");
    }
    transfers->RemoveTransfers([](CFileTransfer&) { return true; });
    transfers->WaitForRemover(10000);
}
