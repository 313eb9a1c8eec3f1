// corvane-test: serial
// Downloads started by a connection pane's commands in the main window: with the local pane at
// its top level the folder question decides where the files go (the local pane then shows that
// folder), a cancelled question starts nothing, and Open downloads a file but enters a folder.
#include "base/test_answers.h"
#include "uikit/progress_dialog.h"
#include "transfer/clients/client_factory.h"

#include "main_frame_proftpd_fixture.h"
#include "support/temp_dir.h"

#include <QApplication>

#include <filesystem>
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

} // namespace
