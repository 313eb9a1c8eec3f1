// Downloads started by a connection pane's commands in the main window: with the local pane at
// its top level the folder question decides where the files go (the local pane then shows that
// folder), a cancelled question starts nothing, and Open downloads a file but enters a folder.
// Paths typed into the local pane's box lead where they say or leave the pane where it was, and a
// download afterwards makes no folder outside the one shown.
#include "base/test_answers.h"
#include "uikit/progress_dialog.h"
#include "transfer/clients/client_factory.h"

#include "main_frame_proftpd_fixture.h"
#include "../transfers/transfers_test_support.h"
#include "language/translation.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QLabel>

#include <QTest>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using panetest::W;
using panetest::SelectRows;
using panetest::WaitListed;

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder questions asked while it lives, answered with `folder` ("" cancels).
class CFolderAnswer {
public:
    explicit CFolderAnswer(std::string folder) : m_Folder(std::move(folder))
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind != L"folder")
                return std::nullopt;
            m_Titles.push_back(question.Title.ToStdWString());
            return plib::TString::FromUtf8(m_Folder);
        });
    }
    ~CFolderAnswer() { plib::SetTestAnswerFunction({}); }
    std::vector<std::wstring> m_Titles;

private:
    std::string m_Folder;
};

bool AnyProgressWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<CProgressDialog*>(widget) && widget->isVisible())
            return true;
    return false;
}

class MainFrameDownload : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        s_Server->PutFile("pub/a.txt", "alpha");
        s_Server->PutFile("pub/b.txt", "beta");
        s_Server->PutFile("pub/docs/d.txt", "delta");
        MakeFrame();
    }

    CFileBrowserDialog& ConnectToPub()
    {
        CRegisteredFtpServer record = ProftpdRecord();
        record.DefaultRemotePath = L"/pub/";
        return Connect(record, L"/pub/");
    }

    void ShowLocalTop()
    {
        LocalPane().ChangeDirectory(true, plib::TString(), L"/");
        ASSERT_TRUE(WaitListed(LocalPane(), L"/"));
    }

    testsupport::CTempDir m_Dir{"corvane-frame-download"};
};

TEST_F(MainFrameDownload, AtTheLocalTopTheFolderQuestionDecidesWhereFilesGo)
{
    ShowLocalTop();
    CFileBrowserDialog& pane = ConnectToPub();

    // Cancelled: nothing starts.
    {
        CFolderAnswer answer("");
        SelectRows(pane, {L"a.txt"});
        pane.OnCommand(CFileBrowserDialog::IdDownload);
        ASSERT_EQ(answer.m_Titles.size(), 1u);
        EXPECT_NE(answer.m_Titles[0].find(L"\r\n/pub/a.txt"), std::wstring::npos);
        EXPECT_FALSE(AnyProgressWindow());
        kittest::WaitUntil([] { return false; }, 300);
        EXPECT_TRUE(fs::is_empty(m_Dir.Path()));
        EXPECT_EQ(LocalPane().m_CurrentPath, L"/");
    }

    CFolderAnswer answer(m_Dir.Path().string());
    SelectRows(pane, {L"a.txt", L"b.txt"});
    pane.OnCommand(CFileBrowserDialog::IdDownload);
    ASSERT_EQ(answer.m_Titles.size(), 1u);
    EXPECT_NE(answer.m_Titles[0].find(L"2 files/folders"), std::wstring::npos);
    EXPECT_TRUE(WaitListed(LocalPane(), W(m_Dir.Path().string() + "/")));
    EXPECT_TRUE(kittest::WaitUntil([&] { return Read(m_Dir.Path() / "a.txt") == "alpha" && Read(m_Dir.Path() / "b.txt") == "beta"; },
                                   20000));
}

TEST_F(MainFrameDownload, OpenDownloadsAFileAndEntersAFolder)
{
    LocalPane().ChangeDirectory(true, plib::TString(), W(m_Dir.Path().string() + "/"));
    ASSERT_TRUE(WaitListed(LocalPane(), W(m_Dir.Path().string() + "/")));
    CFileBrowserDialog& pane = ConnectToPub();
    CFolderAnswer answer("/never");

    SelectRows(pane, {L"a.txt"});
    pane.OnCommand(CFileBrowserDialog::IdOpen);
    EXPECT_TRUE(kittest::WaitUntil([&] { return Read(m_Dir.Path() / "a.txt") == "alpha"; }, 20000));
    EXPECT_TRUE(answer.m_Titles.empty());
    EXPECT_EQ(pane.m_CurrentPath, L"/pub/");

    SelectRows(pane, {L"docs"});
    pane.OnCommand(CFileBrowserDialog::IdOpen);
    EXPECT_TRUE(WaitListed(pane, L"/pub/docs/"));
    EXPECT_EQ(panetest::RowNames(pane), std::vector<std::wstring>{L"d.txt"});
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "docs"));
}

// Every folder below `root`, and whether the ones typed in the cases exist at the top of the tree.
std::set<std::string> FolderSnapshot(const fs::path& root)
{
    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory())
            folders.insert(entry.path().string());
    for (const char* top : {"/zz", "/sub", "/nothere"})
        if (fs::exists(top))
            folders.insert(top);
    return folders;
}

void CloseBalloons()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && (top->windowFlags() & Qt::WindowType_Mask) == Qt::ToolTip)
            top->close();
    kittest::Settle();
}

TEST_F(MainFrameDownload, ATypedPathLeadsFromTheShownFolderAndAMissingOneLeavesThePaneWhereItWas)
{
    const fs::path root = m_Dir.Path();
    fs::create_directories(root / "work/sub/deep");
    fs::create_directories(root / "other");
    fs::create_directories(root / "home/docs");
    testsupport::WriteWholeFile(root / "work/w.txt", "w");
    testsupport::CScopedEnv env;
    env.Set("HOME", (root / "home").string());
    const std::string work = root.string() + "/work/";
    CFileBrowserDialog& local = LocalPane();
    CFileBrowserDialog& remote = ConnectToPub();
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        return question.Kind == L"overwrite" ? std::optional<plib::TString>(L"1") : std::nullopt;
    });

    struct Case {
        const char* name;
        std::string typed;
        std::string shown;     // the folder the pane shows afterwards
        std::string missing;   // the balloon's name and folder, or none
        std::string missingIn;
    } const cases[] = {
        {"relative folder", "sub", work + "sub/", "", ""},
        {"relative with a trailing slash", "sub/deep/", work + "sub/deep/", "", ""},
        {"relative through the parent", "../other", root.string() + "/other/", "", ""},
        {"absolute", root.string() + "/other/", root.string() + "/other/", "", ""},
        {"the home folder", "~", root.string() + "/home/", "", ""},
        {"below the home folder", "~/docs/", root.string() + "/home/docs/", "", ""},
        {"missing at the first part", "zz/verify/dl5", work, "zz", work},
        {"missing at a deeper part", "sub/nothere/x/", work, "nothere", work + "sub/"},
        {"missing last part", "sub/deep/gone", work, "gone", work + "sub/deep/"},
        {"absolute and missing", root.string() + "/absent/", work, "absent", root.string() + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local.ChangeDirectory(true, plib::TString(), W(work));
        ASSERT_TRUE(WaitListed(local, W(work)));
        CloseBalloons();
        const std::vector<std::wstring> rowsBefore = panetest::RowNames(local);
        const std::set<std::string> foldersBefore = FolderSnapshot(root);

        local.UI.CurrentPath->setEditText(QString::fromStdString(c.typed));
        QTest::keyClick(local.UI.CurrentPath->lineEdit(), Qt::Key_Return);
        if (c.missing.empty()) {
            ASSERT_TRUE(WaitListed(local, W(c.shown))) << local.m_CurrentPath.ToUtf8();
            EXPECT_EQ(panetest::RowNames(local), panetest::DiskFolderNames(c.shown));
            EXPECT_TRUE(panetest::BalloonTexts(local).isEmpty());
        } else {
            const QString balloon = QString::fromStdString("'" + c.missing + "' was not found in\r\n" + c.missingIn);
            ASSERT_TRUE(kittest::WaitUntil([&] { return panetest::BalloonTexts(local).contains(balloon); }, 30000))
                << panetest::BalloonTexts(local).join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(local.m_CurrentPath.ToStdWString(), W(c.shown));
            EXPECT_EQ(local.UI.CurrentPath->currentText().toStdString(), c.shown);
            EXPECT_EQ(panetest::RowNames(local), rowsBefore);
            EXPECT_TRUE(local.m_ListingDone.IsSet());
        }

        // A download goes into the folder shown and makes no folder anywhere.
        SelectRows(remote, {L"a.txt"});
        remote.OnCommand(CFileBrowserDialog::IdDownload);
        // The file is whole on disk before its job has ended and told the pane: the pane, which
        // shows that folder, gets its row only then. Removed earlier, the file's row would reach
        // a later listing of the same folder.
        EXPECT_TRUE(kittest::WaitUntil(
            [&] {
                const std::vector<std::wstring> rows = panetest::RowNames(local);
                return Read(fs::path(c.shown) / "a.txt") == "alpha" &&
                       std::find(rows.begin(), rows.end(), L"a.txt") != rows.end();
            },
            20000));
        EXPECT_EQ(FolderSnapshot(root), foldersBefore);
        fs::remove(fs::path(c.shown) / "a.txt");
    }
    plib::SetTestAnswerFunction({});
}

// A folder download takes every name as the server's bytes, over FTP and SFTP (version 4, whose
// names are UTF-8 by the protocol): a Latin-1 name and one that begins with FF FE come down under
// those bytes and the folder's row reads Complete. A name the download cannot take (a line end in
// it, over SFTP) fails the folder's row, which names it, and the progress window names it too; so
// does a move (Cut and Paste), whose server folders are listed before they are queued. Over
// SFTP version 4 the two names once vanished from the listing, and the folder read Complete with the
// two plain files alone; over FTP the FF FE name failed with "No such file".
TEST_F(MainFrameDownload, AFolderDownloadTakesEveryNameAsTheServersBytesOrFailsItsRowNamingTheEntry)
{
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.MainInstruction == Tr(L"The server's host key is not known. Trust it?"))
            return plib::TString(L"1");
        return std::nullopt;
    });
    struct Kind {
        const char* name;
        plib::TString type;
        int port;
        bool lineEndName;   // the server lists a name with a line end whole
    } const kinds[] = {
        {"ftp", Ftp::PlainFtpText(), s_Server->FtpPort(), false},
        {"sftp", Ftp::SecureFtpText(), s_Server->SftpPort(), true},
    };
    const std::vector<std::string> names = {"caf\xE9.bin", "\xFF\xFE.bin", "plain1.txt", "plain2.txt"};
    CFileBrowserDialog& local = LocalPane();
    CFileTransferDialog& window = *m_Frame->UI.Transfers;
    const int status = window.GetGrid()->FindColumnByHeaderText(Tr(L"Status"));
    // 0: the whole folder; 1: a name with a line end in it, downloaded; 2: the same, moved (Cut and
    // Paste), whose folders are listed before they are queued.
    for (const Kind& kind : kinds) {
        for (const int variant : {0, 1, 2}) {
            const bool withLineEnd = variant != 0;
            if (withLineEnd && !kind.lineEndName)
                continue;
            const std::string folder = std::string("bytes-") + kind.name + (variant == 1 ? "-cut" : variant == 2 ? "-moved" : "");
            SCOPED_TRACE(folder);
            for (const std::string& name : names)
                s_Server->PutFile(folder + "/dl/" + name, "content of " + name);
            if (withLineEnd)
                s_Server->PutFile(folder + "/dl/line\nend.bin", "not taken");
            const fs::path into = m_Dir.Path() / folder;
            fs::create_directories(into);
            local.ChangeDirectory(true, plib::TString(), W(into.string() + "/"));
            ASSERT_TRUE(WaitListed(local, W(into.string() + "/")));
            CRegisteredFtpServer record = ProftpdRecord(folder);
            record.Type = kind.type;
            record.Address = W("127.0.0.1:" + std::to_string(kind.port));
            record.DefaultRemotePath = W("/" + folder + "/");
            CFileBrowserDialog& remote = Connect(record, record.DefaultRemotePath.ToStdWString());

            const auto before = window.GetTransfers();
            SelectRows(remote, {L"dl"});
            if (variant == 2) {
                remote.OnCommand(CFileBrowserDialog::IdCut);
                local.UI.FileList->GetView()->clearSelection();
                local.OnCommand(CFileBrowserDialog::IdPaste);
            } else {
                remote.OnCommand(CFileBrowserDialog::IdDownload);
            }
            std::shared_ptr<CFileTransfer> job;
            ASSERT_TRUE(kittest::WaitUntil([&] {
                for (const auto& queued : window.GetTransfers())
                    if (std::find(before.begin(), before.end(), queued) == before.end() && queued->IsFolder())
                        job = queued;
                return job != nullptr;
            }, 30000));
            // The folder's row, which sums its entries: Complete, or the entry left out.
            const plib::TString shown =
                withLineEnd ? plib::TString(L"Error: /" + W(folder) + L"/dl/line\\x0Aend.bin was not transferred (invalid name)")
                            : plib::TString(L"Complete");
            EXPECT_TRUE(transferstest::WaitForCellText(window, job, status, shown, std::chrono::seconds(60)))
                << s_Server->LogTail();
            // The folder's row fails as soon as the scan left the entry out; its other entries go on.
            const auto allWritten = [&] {
                return std::all_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return Read(into / "dl" / name) == "content of " + name; });
            };
            kittest::WaitUntil(allWritten, 60000);
            for (const std::string& name : names)
                EXPECT_EQ(Read(into / "dl" / name), "content of " + name) << name;
            std::set<std::string> written;
            for (const auto& entry : fs::directory_iterator(into / "dl"))
                written.insert(entry.path().filename().string());
            EXPECT_EQ(written, std::set<std::string>(names.begin(), names.end()));
            if (withLineEnd) {
                // The scan's window stays open and names it.
                bool named = false;
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* progress = qobject_cast<CProgressDialog*>(widget); progress && progress->isVisible())
                        named = named || progress->UI.Status->text().contains(QStringLiteral("line\\x0Aend.bin (invalid name)"));
                EXPECT_TRUE(named);
                // The entry left out stays on the server, also after a move.
                EXPECT_TRUE(fs::exists(s_Server->RootDir() / folder / "dl" / "line\nend.bin"));
            }
            // The old windows go before the next case, which looks for its own.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* progress = qobject_cast<CProgressDialog*>(widget); progress && progress->isVisible())
                    progress->close();
            kittest::Settle();
        }
    }
    plib::SetTestAnswerFunction({});
}

} // namespace
