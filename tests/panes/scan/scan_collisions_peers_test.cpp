// The collision scan against ProFTPD and a local folder: a tree down and up through the transfers
// window, the answers' decisions and the order of the queued items, letter case, and a target
// folder other than the one the pane shows.
#include "scan_test_support.h"

#include "base/path_utils.h"
#include "transfers/file_transfer_dialog.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "transfer/clients/client_factory.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/tcp_relay.h"
#include "transfer/clients/client_ex.h"
#include "support/test_data.h"
#include "../../queue/job_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

class ScanOnProftpd : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
    }
    void TearDown() override
    {
        m_Scans.clear();
        m_Transfers.reset();
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }

    CRegisteredFtpServer Record() const
    {
        return testsupport::PassiveProftpdRecord(Server());
    }

    // The local pane on `localFolder` (below the temporary folder) and a pane on the server at "/",
    // or on the relay at `port` in front of it.
    void OpenPanes(const std::string& localFolder, int port = 0)
    {
        fs::create_directories(m_Dir.Path() / localFolder);
        m_Local = CreateFileBrowser(nullptr, LocalRecord(LocalText(localFolder)));
        m_Local->show();
        CRegisteredFtpServer record = Record();
        if (port)
            record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(port));
        m_Remote = CreateFileBrowser(nullptr, record);
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W(LocalText(localFolder))));
        ASSERT_TRUE(WaitListed(*m_Remote, L"/")) << Server().LogTail();
        LinkPanes(m_Local, m_Remote, m_Queue);
    }

    void ShowRemote(const std::wstring& folder)
    {
        m_Remote->ChangeDirectory(false, plib::TString(), folder);
        ASSERT_TRUE(WaitListed(*m_Remote, folder)) << Server().LogTail();
    }

    // Starts a scan the way the pane commands do and waits until it has ended.
    CScanCollisionsThread& Scan(bool upload, std::vector<WIN32_FIND_DATAW> entries, const std::wstring& targetFolder = {})
    {
        CFileBrowserDialog& starter = upload ? *m_Local : *m_Remote;
        m_Scans.push_back(StartCollisionScan(starter, upload, m_Remote, std::move(entries), targetFolder, false));
        EXPECT_TRUE(m_Scans.back());
        EXPECT_TRUE(WaitScanEnded(*m_Scans.back()));
        kittest::Settle();
        return *m_Scans.back();
    }

    // Hands every item to a transfers window as the main window does.
    void QueueForReal(bool upload)
    {
        if (!m_Transfers) {
            m_Transfers = std::make_unique<CFileTransferDialog>();
            m_Transfers->show();
        }
        m_Queue.Forward = [this, upload](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                         const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, upload, {}, move, replace);
        };
    }

    bool WaitTransfersDone()
    {
        return kittest::WaitUntil(
            [&] {
                for (const auto& job : m_Queue.Jobs())
                    if (!job->IsFinished(true))
                        return false;
                return true;
            },
            60000);
    }

    std::string LocalText(const std::string& relative) const
    {
        return relative.empty() ? m_Dir.Path().string() + "/" : (m_Dir.Path() / relative).string() + "/";
    }
    std::wstring LocalPath(const std::string& relative) const { return W((m_Dir.Path() / relative).string()); }
    fs::path ServerPath(const std::wstring& remote) const
    {
        return Server().RootDir() / plib::TString(remote).TrimLeft(L"/").ToUtf8();
    }

    testsupport::CTempDir m_Dir{"corvane-scan-peers"};
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
    std::vector<std::shared_ptr<CScanCollisionsThread>> m_Scans;
};

// What diff -r reports between two trees; empty when they are the same.
std::string DiffTrees(const fs::path& a, const fs::path& b)
{
    const std::string command = "diff -r '" + a.string() + "' '" + b.string() + "' 2>&1; echo \"exit $?\"";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output == "exit 0\n" ? std::string() : output;
}

TEST_F(ScanOnProftpd, AThreeLevelTreeGoesDownAndUpUnchanged)
{
    // Text files go in ASCII mode: LF line ends on both sides, CR LF only on the wire.
    Server().PutFile("tree/a.txt", "level one\nsecond line\n\nlast line\n");
    Server().PutFile("tree/l1/b.bin", RandomBytes(70000, 1));
    Server().PutFile("tree/l1/l2/c.txt", "level three\nand a last line without a line end");
    Server().PutFile("tree/l1/l2/l3/d.bin", RandomBytes(300000, 2));
    Server().PutFile("tree/l1/l2/l3/e.txt", "");
    OpenPanes("down");
    ASSERT_FALSE(HasFatalFailure());

    CQuestionAnswers answers([](const SAsked&) { return std::optional<std::wstring>(L"2"); });
    QueueForReal(false);
    Scan(false, {Entry(L"/tree", true)});
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(DiffTrees(Server().RootDir() / "tree", m_Dir.Path() / "down/tree"), "");
    // A folder comes before its contents, which name it as their parent.
    const std::vector<SQueued> down = m_Queue.Items();
    ASSERT_EQ(down.size(), 9u);
    EXPECT_EQ(down[0].Source, L"/tree");
    EXPECT_EQ(down[0].Target, LocalPath("down/tree"));
    for (std::size_t i = 1; i < down.size(); ++i) {
        ASSERT_GE(down[i].Parent, 0) << i;
        EXPECT_LT(static_cast<std::size_t>(down[i].Parent), i);
        EXPECT_EQ(down[down[i].Parent].Source + L"/" + GetFileNameFromPath(down[i].Source).ToStdWString(), down[i].Source);
        EXPECT_EQ(down[down[i].Parent].Target + L"/" + GetFileNameFromPath(down[i].Source).ToStdWString(), down[i].Target);
    }

    // Up again into a folder the pane does not show.
    QueueForReal(true);
    Scan(true, {Entry(LocalPath("down/tree"), true)}, L"/up/");
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(DiffTrees(m_Dir.Path() / "down/tree", Server().RootDir() / "up/tree"), "");
    EXPECT_TRUE(answers.Asked().empty());
}

// The server goes away while the start of a folder download lists the folder's insides: the start
// waits as the transfers do (each refusal counts against the reconnection budget, with its pause,
// and every run of the budget connects again). The listing that the outage cut is asked again once
// the server is back, so a server back within the budget (at its last reconnection too) costs no
// folder: every folder and file is queued. One that stays away past the budget fails the folder
// being listed with the loss, and the folders after it are listed once it is back, however long
// that takes. Before, the cut folder failed, and the next one too when the server came back during
// its listing's budget, or only after it, and their files were never queued. The outages are events: the server comes back as the start's
// connection logs a refusal.
TEST_F(ScanOnProftpd, AnOutageWhileTheStartListsFoldersCostsNoFolderWithinTheBudget)
{
    const int budget = 3;
    const struct {
        const char* name;
        int backAfterRefusals;   // the server listens again once this many connections were refused
        bool cutFolderFails;     // d2, whose listing the outage cut, fails with the loss
    } cases[] = {
        {"back after the first refusal", 1, false},
        {"back at the budget's last reconnection", budget - 1, false},
        // d2's listing spends the budget; d3's first connection is refused too, its next one works.
        {"back only after the budget, during the next folder's", budget + 1, true},
        // d3's listing finds the server away for a whole budget of its own too: it waits on for
        // the server, and is listed once it is back.
        {"back only after the next folder's budget too", 2 * budget + 1, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Queue.Clear();
        const std::wstring top = L"/outage" + std::to_wstring(++round);
        for (const char* file : {"/d1/f1.bin", "/d2/f2.bin", "/d3/f3.bin"})
            Server().PutFile(plib::TString(top).ToUtf8().substr(1) + file, "data");
        testsupport::CTcpRelay relay(Server().FtpPort());
        ASSERT_NE(relay.Port(), 0);
        OpenPanes("down", relay.Port());
        ASSERT_FALSE(HasFatalFailure());
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Remote->m_Client.get());
        ASSERT_NE(wrapper, nullptr);
        // The start takes both over with the pane's budget and pause.
        wrapper->SetReconnectBudget(budget);
        wrapper->SetReconnectPause(200);
        testsupport::CLogCapture session(wrapper->GetLoggerPtr());
        const auto refusals = testsupport::OnRefusal(session, c.backAfterRefusals, [&] { relay.Listen(); });
        relay.CutAtClientText("CWD " + plib::TString(top).ToUtf8() + "/d2", false, true);
        m_Scans.push_back(StartCollisionScan(*m_Remote, false, m_Remote, {Entry(top, true)}, {}, false));
        ASSERT_TRUE(m_Scans.back());
        ASSERT_TRUE(WaitScanEnded(*m_Scans.back())) << session.Dump();
        session.OnLine(nullptr);
        EXPECT_EQ(refusals->load(), c.backAfterRefusals) << "the server came back at another moment";
        kittest::Settle();
        std::vector<std::wstring> sources = m_Queue.Sources();
        std::sort(sources.begin(), sources.end());
        std::vector<std::wstring> expected{top, top + L"/d1", top + L"/d1/f1.bin", top + L"/d2"};
        if (!c.cutFolderFails)
            expected.push_back(top + L"/d2/f2.bin");
        expected.insert(expected.end(), {top + L"/d3", top + L"/d3/f3.bin"});
        EXPECT_EQ(sources, expected) << session.Dump();
        const std::vector<SQueued> items = m_Queue.Items();
        const std::vector<std::shared_ptr<CFileTransfer>> jobs = m_Queue.Jobs();
        ASSERT_EQ(items.size(), jobs.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(plib::TString(items[i].Source).ToUtf8());
            const Ftp::ErrorCode result = jobs[i]->GetStatus().result;
            EXPECT_EQ(jobs[i]->HasLostEntries(), c.cutFolderFails && items[i].Source == top + L"/d2")
                << result.GetText(true).ToUtf8();
            if (jobs[i]->HasLostEntries()) {
                EXPECT_EQ(result.code, Ftp::kConnectionLost) << result.GetText(true).ToUtf8();
            }
        }
        m_Scans.clear();
        m_Remote.reset();
        m_Local.reset();
        kittest::Settle();
    }
}

// Names that begin or end with blanks are names of their own: the listing keeps them whole, so that
// each file comes down (and goes up again) with its own bytes, and none is fetched twice.
TEST_F(ScanOnProftpd, NamesThatBeginOrEndWithBlanksComeDownAndGoUpWholeAndApart)
{
    const std::vector<std::string> names = {"P/ sp.bin", "P/sp.bin", "P/sp.bin ", "P/  two.bin", "P/ sub/ in.bin",
                                            "P/ sub/in.bin"};
    unsigned seed = 1;
    for (const std::string& name : names) {
        Server().PutFile(name, RandomBytes(1000 + 100 * seed, seed));
        ++seed;
    }
    OpenPanes("down");
    ASSERT_FALSE(HasFatalFailure());

    CQuestionAnswers answers([](const SAsked&) { return std::optional<std::wstring>(L"2"); });
    QueueForReal(false);
    Scan(false, {Entry(L"/P", true)});
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(DiffTrees(Server().RootDir() / "P", m_Dir.Path() / "down/P"), "");
    std::vector<std::wstring> sources = m_Queue.Sources();
    std::sort(sources.begin(), sources.end());
    std::vector<std::wstring> expected = {L"/P", L"/P/ sub"};
    for (const std::string& name : names)
        expected.push_back(L"/" + W(name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
    for (const auto& job : m_Queue.Jobs())
        EXPECT_TRUE(job->GetStatus().IsNotFailed()) << plib::TString(job->GetSourceEntry().cFileName).ToUtf8();

    QueueForReal(true);
    Scan(true, {Entry(LocalPath("down/P"), true)}, L"/up/");
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(DiffTrees(m_Dir.Path() / "down/P", Server().RootDir() / "up/P"), "");
    EXPECT_TRUE(answers.Asked().empty());
}

// Each case uploads the top-level entries of a local folder into a server folder the pane shows.
struct SDecisionCase {
    const char* name;
    std::vector<std::string> localFiles;     // below the local source folder
    std::vector<std::string> serverFiles;    // below the server folder ("x/" a folder)
    std::vector<std::string> entries;        // top-level names to upload ("x/" a folder)
    std::map<std::wstring, std::wstring> answers;   // by the name in the question
    std::vector<std::wstring> asked;
    std::vector<std::string> queued;         // relative source paths in callback order, "*" replace
    std::vector<std::string> largerServerFiles = {};   // server files larger than their local source
};

TEST_F(ScanOnProftpd, AnswersDecideWhatIsQueuedInWhichOrderAndTheScanDeletesNothing)
{
    const SDecisionCase cases[] = {
        {"the decision table and the order of one level",
         {"new1.txt", "repl.txt", "keep.txt", "resume.txt", "merge/inner.txt", "merge/fresh.txt", "new2.txt"},
         {"repl.txt", "keep.txt", "resume.txt", "merge/inner.txt", "merge/old.txt"},
         {"new1.txt", "repl.txt", "keep.txt", "resume.txt", "merge/", "new2.txt"},
         {{L"repl.txt", L"1"}, {L"keep.txt", L"2"}, {L"resume.txt", L"1043"}, {L"merge", L"1"}, {L"inner.txt", L"1"}},
         {L"repl.txt", L"keep.txt", L"resume.txt", L"merge", L"inner.txt"},
         {"new1.txt", "new2.txt", "resume.txt", "merge", "merge/fresh.txt", "merge/inner.txt*", "repl.txt*"}},
        {"No to all queues nothing",
         {"a.txt", "b.txt", "f/x.txt", "g/y.txt"},
         {"a.txt", "b.txt", "f/x.txt", "g/"},
         {"a.txt", "b.txt", "f/", "g/"},
         {{L"a.txt", L"2,all"}, {L"f", L"2,all"}},
         {L"a.txt", L"f"},
         {}},
        {"apply-to-all on a file still asks the next folder",
         {"a.txt", "b.txt", "f1/x.txt", "f2/y.txt"},
         {"a.txt", "b.txt", "f1/x.txt", "f2/y.txt"},
         {"a.txt", "b.txt", "f1/", "f2/"},
         {{L"a.txt", L"1,all"}, {L"f1", L"1"}, {L"f2", L"2"}},
         {L"a.txt", L"f1", L"f2"},
         {"f1", "f1/x.txt*", "a.txt*", "b.txt*"}},
        // Each is a replacement of one kind of entry by the other, asked about as one.
        {"a file against a folder and a folder against a file are replace questions",
         {"clash.txt", "dir/z.txt"},
         {"clash.txt/inside.txt", "dir"},
         {"clash.txt", "dir/"},
         {{L"clash.txt", L"1"}, {L"dir", L"1"}},
         {L"clash.txt", L"dir"},
         {"clash.txt*", "dir*", "dir/z.txt"}},
        {"a kept Resume is asked again for a server file larger than its source",
         {"a.txt", "b.txt", "c.txt"},
         {"a.txt", "c.txt"},
         {"a.txt", "b.txt", "c.txt"},
         {{L"a.txt", L"1043,all"}, {L"b.txt", L"2"}},
         {L"a.txt", L"b.txt"},
         {"a.txt", "c.txt"},
         {"b.txt"}},
        {"letters in another case are another name",
         {"a.txt", "Docs/n.txt"},
         {"A.txt", "docs/n.txt"},
         {"a.txt", "Docs/"},
         {},
         {},
         {"a.txt", "Docs", "Docs/n.txt"}},
    };
    int index = 0;
    for (const SDecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "src" + std::to_string(index);
        const std::wstring remote = W("/case" + std::to_string(index) + "/");
        ++index;
        for (const std::string& file : c.localFiles)
            m_Dir.WriteFile(local + "/" + file, "new content of " + file);
        Server().PutFolder(plib::TString(remote).ToUtf8().substr(1));
        for (const std::string& file : c.serverFiles) {
            if (file.back() == '/')
                Server().PutFolder(plib::TString(remote).ToUtf8().substr(1) + file);
            else
                Server().PutFile(plib::TString(remote).ToUtf8().substr(1) + file, "old");
        }
        for (const std::string& file : c.largerServerFiles)
            Server().PutFile(plib::TString(remote).ToUtf8().substr(1) + file, std::string(200, 'L'));
        if (!m_Local)
            OpenPanes("");
        ASSERT_FALSE(HasFatalFailure());
        ShowRemote(remote);
        ASSERT_FALSE(HasFatalFailure());

        CQuestionAnswers answers([&](const SAsked& question) -> std::optional<std::wstring> {
            const auto it = c.answers.find(AskedName(question));
            return it == c.answers.end() ? std::optional<std::wstring>() : it->second;
        });
        const std::size_t before = m_Queue.Items().size();
        std::vector<WIN32_FIND_DATAW> entries;
        for (const std::string& name : c.entries) {
            const bool folder = name.back() == '/';
            const std::string path = local + "/" + (folder ? name.substr(0, name.size() - 1) : name);
            // A file's entry carries its size, as the pane's listing gives it.
            entries.push_back(Entry(LocalPath(path), folder, folder ? 0 : fs::file_size(m_Dir.Path() / path)));
        }
        CScanCollisionsThread& scan = Scan(true, entries);

        std::vector<std::wstring> asked;
        for (const SAsked& question : answers.Asked())
            asked.push_back(AskedName(question));
        EXPECT_EQ(asked, c.asked);
        std::vector<std::string> queued;
        const std::vector<SQueued> items = m_Queue.Items();
        for (std::size_t i = before; i < items.size(); ++i) {
            const std::string source = plib::TString(items[i].Source).ToUtf8();
            const std::string prefix = (m_Dir.Path() / local).string() + "/";
            queued.push_back((source.rfind(prefix, 0) == 0 ? source.substr(prefix.size()) : source) + (items[i].Replace ? "*" : ""));
            EXPECT_EQ(items[i].Target.substr(0, remote.size()), remote);
        }
        EXPECT_EQ(queued, c.queued);
        // The items were only queued (nothing runs them here): every server entry is as it was,
        // the ones answered "Yes" included.
        for (const std::string& file : c.serverFiles) {
            const fs::path path = ServerPath(remote + W(file));
            if (file.back() == '/') {
                EXPECT_TRUE(fs::is_directory(path)) << file;
                continue;
            }
            const bool larger = std::find(c.largerServerFiles.begin(), c.largerServerFiles.end(), file) !=
                                c.largerServerFiles.end();
            EXPECT_EQ(testsupport::ReadWholeFile(path), larger ? std::string(200, 'L') : std::string("old")) << file;
        }
        EXPECT_FALSE(scan.m_ProgressDialog->isVisible());
    }
}

// A download merged into a local folder never enters or writes through a link in it, whatever the
// user answers: a link to a folder elsewhere at a folder's name (D/x), to a file elsewhere at a file's
// name (D/f.bin) and a dangling link (D/g.bin). The scan names the first two with words that say they
// are links, nothing outside the chosen folder changes or is made, and the links stay links.
TEST_F(ScanOnProftpd, ADownloadNeverEntersOrWritesThroughALocalLinkInItsTarget)
{
    Server().PutFile("D/x/n1.txt", "new file one\n");
    Server().PutFile("D/x/e.txt", "the server's e.txt\n");
    Server().PutFile("D/f.bin", RandomBytes(3000, 5));
    Server().PutFile("D/g.bin", RandomBytes(4000, 6));
    Server().PutFile("D/plain.txt", "a file beside the links\n");
    const fs::path outside = m_Dir.Path() / "outside";
    fs::create_directories(outside / "victim");
    ASSERT_TRUE(testsupport::WriteWholeFile(outside / "victim/e.txt", "the user's own e.txt elsewhere\n"));
    ASSERT_TRUE(testsupport::WriteWholeFile(outside / "target.bin", "the user's own target elsewhere"));
    const fs::path local = m_Dir.Path() / "down/D";
    fs::create_directories(local);
    fs::create_directory_symlink(outside / "victim", local / "x");
    fs::create_symlink(outside / "target.bin", local / "f.bin");
    fs::create_symlink(outside / "nothing", local / "g.bin");
    OpenPanes("down");
    ASSERT_FALSE(HasFatalFailure());

    CQuestionAnswers answers([](const SAsked&) { return std::optional<std::wstring>(L"1"); });
    QueueForReal(false);
    CScanCollisionsThread& scan = Scan(false, {Entry(L"/D", true)});
    ASSERT_TRUE(WaitTransfersDone());
    const std::wstring report = ProgressText(*scan.m_ProgressDialog);
    for (const char* link : {"x", "f.bin"})
        EXPECT_NE(report.find(W((local / link).string()) + L" (a link stands at its name)"), std::wstring::npos)
            << link << ": " << plib::TString(report).ToUtf8();
    EXPECT_EQ(testsupport::ReadWholeFile(outside / "victim/e.txt"), "the user's own e.txt elsewhere\n");
    EXPECT_EQ(testsupport::ReadWholeFile(outside / "target.bin"), "the user's own target elsewhere");
    EXPECT_FALSE(fs::exists(outside / "victim/n1.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nothing"))) << "a dangling link's target was made";
    for (const char* link : {"x", "f.bin", "g.bin"})
        EXPECT_TRUE(fs::is_symlink(local / link)) << link;
    EXPECT_EQ(testsupport::ReadWholeFile(local / "plain.txt"), "a file beside the links\n");
    for (const auto& job : m_Queue.Jobs()) {
        const std::string target = job->GetTargetPath().ToUtf8();
        EXPECT_EQ(target.find((local / "x").string() + "/"), std::string::npos) << target << " was queued below a link";
        // A job that meets a link (the dangling one, which the listing may not show) fails saying so.
        if (target == (local / "g.bin").string()) {
            EXPECT_NE(job->GetStatus().GetText(true).ToUtf8().find("link stands at"), std::string::npos)
                << jobtest::DescribeStatus(job->GetStatus());
        }
    }
}

TEST_F(ScanOnProftpd, AFolderOtherThanTheShownOneIsComparedAndChangedAlone)
{
    Server().PutFile("shown/x.txt", "shown x");
    Server().PutFile("shown/y.txt", "shown y");
    Server().PutFile("given/x.txt", "given x");
    m_Dir.WriteFile("src/x.txt", "new x");
    m_Dir.WriteFile("src/y.txt", "new y");
    OpenPanes("src");
    ASSERT_FALSE(HasFatalFailure());
    ShowRemote(L"/shown/");
    ASSERT_FALSE(HasFatalFailure());

    CQuestionAnswers answers([](const SAsked&) { return std::optional<std::wstring>(L"1"); });
    QueueForReal(true);
    Scan(true, {Entry(LocalPath("src/x.txt"), false, 5), Entry(LocalPath("src/y.txt"), false, 5)}, L"/given/");

    // Only /given/x.txt met a question, and its job replaced it; /shown/ is untouched.
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(AskedName(answers.Asked()[0]), L"x.txt");
    EXPECT_NE(answers.Asked()[0].Message.find(L"/given/x.txt"), std::wstring::npos);
    const std::vector<SQueued> items = m_Queue.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Target, L"/given/y.txt");
    EXPECT_FALSE(items[0].Replace);
    EXPECT_EQ(items[1].Target, L"/given/x.txt");
    EXPECT_TRUE(items[1].Replace);
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "given/x.txt"), "new x");
    EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "given/y.txt"), "new y");
    EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "shown/x.txt"), "shown x");
    EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / "shown/y.txt"), "shown y");

    // A download whose given folder is not the one the local pane shows works the same way.
    Server().PutFile("pub/z.txt", "server z");
    m_Dir.WriteFile("other/z.txt", "local z");
    m_Dir.WriteFile("src/z.txt", "shown z");
    CQuestionAnswers yes([](const SAsked&) { return std::optional<std::wstring>(L"1"); });
    QueueForReal(false);
    Scan(false, {Entry(L"/pub/z.txt", false, 8)}, LocalPath("other") + L"/");
    ASSERT_EQ(yes.Asked().size(), 1u);
    EXPECT_EQ(m_Queue.Items().back().Target, LocalPath("other/z.txt"));
    ASSERT_TRUE(WaitTransfersDone());
    EXPECT_EQ(m_Dir.ReadFile("other/z.txt"), "server z");
    EXPECT_EQ(m_Dir.ReadFile("src/z.txt"), "shown z");
}

} // namespace
