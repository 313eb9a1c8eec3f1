// corvane-test: serial
// Local drops of the local pane's own entries: the recursive copy on its worker thread with the
// progress dialog and the overwrite question (answered by the test answer provider).
#include "pane_test_support.h"

#include "base/file_utils.h"
#include "base/test_answers.h"
#include "panes/drag_data.h"
#include "panes/local_copy_thread.h"
#include "panes/upload_info.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>

#include <filesystem>
#include <optional>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& path)
{
    return testsupport::ReadWholeFile(path);
}

class LocalCopy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }
    void SetUp() override
    {
        fs::create_directories(m_Dir.Path() / "src" / "tree" / "deep");
        fs::create_directories(m_Dir.Path() / "dst");
        testsupport::WriteWholeFile(m_Dir.Path() / "src" / "a.txt", "new a");
        testsupport::WriteWholeFile(m_Dir.Path() / "src" / "tree" / "t1.txt", "t1");
        testsupport::WriteWholeFile(m_Dir.Path() / "src" / "tree" / "deep" / "t2.bin", std::string(3 << 20, 'z'));
        fs::create_directory_symlink("..", m_Dir.Path() / "src" / "tree" / "up");
        fs::permissions(m_Dir.Path() / "src" / "a.txt", fs::perms(0640));
        m_Previous = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            m_Questions.push_back(question.Kind.ToStdWString() + L":" + question.Title.ToStdWString());
            if (question.Kind != L"overwrite" || m_Answers.empty())
                return std::nullopt;
            const plib::TString answer = m_Answers.front();
            m_Answers.erase(m_Answers.begin());
            return answer;
        });
    }
    void TearDown() override
    {
        plib::SetTestAnswerFunction(m_Previous);
        m_Pane.reset();
        kittest::Settle();
    }

    fs::path Src(const char* name) const { return m_Dir.Path() / "src" / name; }
    fs::path Dst(const char* name = "") const { return m_Dir.Path() / "dst" / name; }

    // Copies the sources into dst and waits for the end.
    CLocalCopyThread::CResult Copy(const std::vector<fs::path>& sources)
    {
        std::vector<plib::TString> paths;
        for (const auto& source : sources)
            paths.push_back(plib::TString::FromUtf8(source.string()));
        QWidget owner;
        std::optional<CLocalCopyThread::CResult> result;
        EXPECT_TRUE(CopyFilesWithShell(&owner, paths, plib::TString::FromUtf8(Dst().string()),
                                       [&](const CLocalCopyThread::CResult& r) { result = r; }));
        EXPECT_TRUE(kittest::WaitUntil([&] { return result.has_value(); }, 20000));
        return result.value_or(CLocalCopyThread::CResult{});
    }

    testsupport::CTempDir m_Dir{"corvane-copy"};
    FileBrowserPtr m_Pane;
    std::vector<plib::TString> m_Answers;
    std::vector<std::wstring> m_Questions;
    plib::TestAnswerFunction m_Previous;
};

TEST_F(LocalCopy, AFolderTreeIsCopiedWithItsBytesModesAndLinks)
{
    const CLocalCopyThread::CResult result = Copy({Src("a.txt"), Src("tree")});
    EXPECT_TRUE(result.Error.IsEmpty()) << result.Error.ToUtf8();
    EXPECT_EQ(result.Copied, 4);   // three files and the link
    EXPECT_EQ(Read(Dst("a.txt")), "new a");
    EXPECT_EQ(Read(Dst("tree/t1.txt")), "t1");
    EXPECT_EQ(Read(Dst("tree/deep/t2.bin")), Read(Src("tree/deep/t2.bin")));
    EXPECT_EQ(fs::status(Dst("a.txt")).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(Dst("a.txt")), fs::last_write_time(Src("a.txt")));
    // The link to the parent is a link again, not an endless copy of its target.
    ASSERT_TRUE(fs::is_symlink(Dst("tree/up")));
    EXPECT_EQ(fs::read_symlink(Dst("tree/up")), fs::path(".."));
    EXPECT_TRUE(m_Questions.empty());
    // No temporary file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(Dst()))
        EXPECT_EQ(entry.path().string().find(".corvane-part"), std::string::npos) << entry.path();
}

TEST_F(LocalCopy, AnExistingTargetIsReplacedOnYesAndKeptOnNo)
{
    struct Case {
        const char* name;
        std::vector<plib::TString> answers;
        std::string a;    // the target a.txt afterwards
        std::string t1;   // the target tree/t1.txt afterwards
        bool oldKept;     // tree/old.txt of the target folder is still there
        std::size_t questions;
    } const cases[] = {
        {"Yes to the file, Yes to merge the folder, Yes to its file", {L"1", L"1", L"1"}, "new a", "t1", true, 3},
        {"No to the file, No to the folder", {L"2", L"2"}, "old a", "old t1", true, 2},
        {"Yes for all files, then merge the folder", {L"1,all", L"1"}, "new a", "t1", true, 2},
        {"no answer is No", {}, "old a", "old t1", true, 2},
        {"Resume means nothing here: kept", {L"1043", L"2"}, "old a", "old t1", true, 2},
    };
    for (const Case& c : cases) {
        fs::remove_all(Dst());
        fs::create_directories(Dst("tree"));
        testsupport::WriteWholeFile(Dst("a.txt"), "old a");
        testsupport::WriteWholeFile(Dst("tree/t1.txt"), "old t1");
        testsupport::WriteWholeFile(Dst("tree/old.txt"), "keep");
        m_Answers = c.answers;
        m_Questions.clear();
        const CLocalCopyThread::CResult result = Copy({Src("a.txt"), Src("tree")});
        EXPECT_TRUE(result.Error.IsEmpty()) << c.name << result.Error.ToUtf8();
        EXPECT_EQ(Read(Dst("a.txt")), c.a) << c.name;
        EXPECT_EQ(Read(Dst("tree/t1.txt")), c.t1) << c.name;
        EXPECT_EQ(fs::exists(Dst("tree/old.txt")), c.oldKept) << c.name;
        EXPECT_EQ(m_Questions.size(), c.questions) << c.name;
    }
}

TEST_F(LocalCopy, AFileIsNeverCopiedOntoItself)
{
    // The pane's Paste with the focus on a file row of the same folder copies into that folder.
    const CLocalCopyThread::CResult result = [&] {
        std::vector<plib::TString> paths = {plib::TString::FromUtf8(Src("a.txt").string())};
        QWidget owner;
        std::optional<CLocalCopyThread::CResult> done;
        EXPECT_TRUE(CopyFilesWithShell(&owner, paths, plib::TString::FromUtf8((m_Dir.Path() / "src").string()),
                                       [&](const CLocalCopyThread::CResult& r) { done = r; }));
        EXPECT_TRUE(kittest::WaitUntil([&] { return done.has_value(); }, 10000));
        return done.value_or(CLocalCopyThread::CResult{});
    }();
    EXPECT_NE(result.Error.ToStdWString().find(L"cannot be copied onto itself"), std::wstring::npos)
        << result.Error.ToUtf8();
    EXPECT_EQ(Read(Src("a.txt")), "new a");
    EXPECT_TRUE(m_Questions.empty());
}

TEST_F(LocalCopy, LocalEntriesDroppedOnAFolderRowOfTheirPaneAreCopiedThere)
{
    m_Pane = CreateFileBrowser(nullptr, LocalRecord(m_Dir.Path().string() + "/src/"));
    CFileBrowserDialog& pane = *m_Pane;
    pane.resize(800, 500);
    pane.show();
    pane.GetConnectedBrowsersCallback = [this] { return FileBrowserList{m_Pane}; };
    ASSERT_TRUE(WaitListed(pane));
    fs::create_directory(Src("into"));
    pane.ChangeDirectory(false, plib::TString(), pane.GetCurrentPath());
    ASSERT_TRUE(WaitListed(pane));

    // The block a drag of the pane's a.txt and tree would carry.
    std::vector<WIN32_FIND_DATAW> entries;
    for (const char* name : {"a.txt", "tree"}) {
        WIN32_FIND_DATAW entry{};
        ASSERT_TRUE(plib::GetFindData(plib::TString::FromUtf8(Src(name).string()), entry));
        entry.cFileName = plib::TString::FromUtf8(Src(name).string()).ToStdWString();
        entries.push_back(entry);
    }
    std::vector<char> block;
    ASSERT_TRUE(MakeUploadInfoBlock(pane.m_PaneId, entries, block));
    QMimeData data;
    data.setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
    PutOwnerToken(data, pane.m_PaneId);

    const auto names = RowNames(pane);
    const int into = static_cast<int>(std::find(names.begin(), names.end(), L"into") - names.begin());
    ASSERT_LT(into, static_cast<int>(names.size()));
    QAbstractItemView& view = *pane.UI.FileList->GetView();
    const QPoint point = view.visualRect(pane.UI.FileList->GetModel()->index(into, pane.ColumnOf(L"Name"))).center();
    QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ControlModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ControlModifier);
    QApplication::sendEvent(view.viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);

    // The link is the last entry copied.
    ASSERT_TRUE(kittest::WaitUntil([&] { return fs::is_symlink(Src("into/tree/up")); }, 20000));
    EXPECT_EQ(Read(Src("into/a.txt")), "new a");
    EXPECT_EQ(Read(Src("into/tree/t1.txt")), "t1");
    EXPECT_EQ(Read(Src("into/tree/deep/t2.bin")), Read(Src("tree/deep/t2.bin")));
    // The sources stay: a drop of the pane's own entries copies.
    EXPECT_EQ(Read(Src("a.txt")), "new a");

    // The same entries dropped on the folder "tree" itself: refused, nothing happens.
    const int tree = static_cast<int>(std::find(names.begin(), names.end(), L"tree") - names.begin());
    const QPoint onTree = view.visualRect(pane.UI.FileList->GetModel()->index(tree, pane.ColumnOf(L"Name"))).center();
    QDragEnterEvent again(onTree, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &again);
    QDropEvent refused(onTree, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    kittest::Settle();
    EXPECT_FALSE(fs::exists(Src("tree/tree")));
    EXPECT_FALSE(fs::exists(Src("tree/a.txt")));
}

} // namespace
