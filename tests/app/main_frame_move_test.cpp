// Files moved out of a connection pane in the main window: Cut there and Paste in the local pane
// downloads each file, and the server deletes a source whose copy is proven; its row then leaves the
// connection pane at once, as a finished download's row arrives in the local pane. A move that ends
// as a copy (a resumed part that nothing checked, on a server without checksums) keeps its source
// and its row.
#include "base/file_utils.h"
#include "base/test_answers.h"
#include "queue/file_transfer.h"
#include "transfers/file_transfer_dialog.h"
#include "transfer/clients/client_factory.h"

#include "main_frame_proftpd_fixture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

#include <QApplication>
#include <QClipboard>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using panetest::RowNames;
using panetest::SelectRows;
using panetest::W;
using panetest::WaitListed;

bool Shows(CFileBrowserDialog& pane, const std::wstring& name)
{
    const std::vector<std::wstring> rows = RowNames(pane);
    return std::find(rows.begin(), rows.end(), name) != rows.end();
}

// The size the pane shows for the entry `name`; -1 when it shows none.
std::int64_t ShownSize(CFileBrowserDialog& pane, const std::wstring& name)
{
    for (const WIN32_FIND_DATAW& entry : pane.m_DisplayedFiles)
        if (entry.cFileName == name)
            return static_cast<std::int64_t>(plib::GetFindDataFileSize(entry));
    return -1;
}

class MainFrameMove : public MainFrameOnProftpd {
protected:
    // Without the server's checksums a resumed part is a copy that nothing checked.
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.serverLines = {"DigestEngine off"};
        StartServer(options);
    }

    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QGuiApplication::clipboard()->clear();
        // A question about an existing local file is answered "Resume transfer".
        plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            return question.Kind == L"overwrite" ? std::optional<plib::TString>(L"1043") : std::nullopt;
        });
        MakeFrame();
    }

    void TearDown() override
    {
        plib::SetTestAnswerFunction({});
        QGuiApplication::clipboard()->clear();
        MainFrameOnProftpd::TearDown();
    }

    testsupport::CTempDir m_Dir{"corvane-frame-move"};
};

TEST_F(MainFrameMove, AMovedFilesRowLeavesTheConnectionPaneOnceTheServerDeletedIt)
{
    struct Case {
        const char* name;
        std::wstring file;
        std::string localBefore;   // the local file before the paste; none when empty
        bool sourceDeleted;
    };
    const std::string moved = testsupport::PatternBytes(300000, 31);
    const std::string resumed = testsupport::PatternBytes(300000, 32);
    const Case cases[] = {
        {"downloaded whole: the server deletes it", L"moved.bin", "", true},
        {"a part resumed without a checksum: kept as a copy", L"resumed.bin", resumed.substr(0, 100000), false},
    };
    s_Server->PutFile("movefrom/moved.bin", moved);
    s_Server->PutFile("movefrom/resumed.bin", resumed);
    s_Server->PutFile("movefrom/stays.txt", "not selected");
    for (const Case& c : cases) {
        if (!c.localBefore.empty()) {
            ASSERT_TRUE(testsupport::WriteWholeFile(m_Dir.Path() / plib::TString(c.file).ToUtf8(), c.localBefore));
        }
    }
    const std::wstring localFolder = W(m_Dir.Path().string() + "/");
    CFileBrowserDialog& local = LocalPane();
    local.ChangeDirectory(true, plib::TString(), localFolder);
    ASSERT_TRUE(WaitListed(local, localFolder));
    CRegisteredFtpServer record = ProftpdRecord();
    record.DefaultRemotePath = L"/movefrom/";
    CFileBrowserDialog& remote = Connect(record, L"/movefrom/");
    ASSERT_EQ(RowNames(remote), (std::vector<std::wstring>{L"moved.bin", L"resumed.bin", L"stays.txt"}));

    const auto earlierJobs = m_Frame->UI.Transfers->GetTransfers();   // restored from a saved list
    SelectRows(remote, {L"moved.bin", L"resumed.bin"});
    remote.OnCommand(CFileBrowserDialog::IdCut);
    local.UI.FileList->GetView()->clearSelection();
    local.OnCommand(CFileBrowserDialog::IdPaste);

    // Both jobs end; a source is deleted before its job ends, and the report of it reaches the pane
    // before anything posted after the end.
    const auto pasted = [&] {
        std::vector<std::shared_ptr<CFileTransfer>> jobs;
        for (const auto& job : m_Frame->UI.Transfers->GetTransfers())
            if (std::find(earlierJobs.begin(), earlierJobs.end(), job) == earlierJobs.end())
                jobs.push_back(job);
        return jobs;
    };
    const auto jobsEnded = [&] {
        const auto jobs = pasted();
        return jobs.size() == std::size(cases) &&
               std::all_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->IsFinished(true); });
    };
    ASSERT_TRUE(kittest::WaitUntil(jobsEnded, 60000)) << pasted().size() << " jobs; " << s_Server->LogTail();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(kittest::WaitUntil([&] { return Shows(remote, c.file) != c.sourceDeleted; }, 30000));
        kittest::Settle();
        EXPECT_EQ(Shows(remote, c.file), !c.sourceDeleted);
        EXPECT_EQ(fs::exists(s_Server->RootDir() / "movefrom" / plib::TString(c.file).ToUtf8()), !c.sourceDeleted);
        EXPECT_TRUE(kittest::WaitUntil([&] { return ShownSize(local, c.file) == 300000; }, 30000))
            << "the local pane shows the whole file";
    }
    EXPECT_TRUE(Shows(remote, L"stays.txt"));
    // What the pane shows is what the server holds: a new listing gives the same rows.
    const std::vector<std::wstring> shown = RowNames(remote);
    remote.ChangeDirectory(true, plib::TString(), L"/movefrom/");
    ASSERT_TRUE(WaitListed(remote, L"/movefrom/"));
    EXPECT_EQ(RowNames(remote), shown);
}

} // namespace
