// corvane-test: serial
// Local drops and pastes of the local pane's own entries: the recursive copy on its worker thread
// with the progress dialog and the overwrite question (answered by the test answer provider), what
// a file meets where a folder of its name is, "Resume transfer", and copies that fail on a full
// disk, a read-only folder or the file itself.
#include "pane_test_support.h"

#include "base/file_utils.h"
#include "base/test_answers.h"
#include "panes/drag_data.h"
#include "panes/local_copy_thread.h"
#include "panes/upload_info.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "uikit/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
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
            if (question.Kind != L"overwrite")
                return std::nullopt;
            if (!m_AnswerByName.empty()) {
                // "There's already a file (folder) named 'NAME'".
                const std::wstring message = question.Texts.empty() ? std::wstring() : question.Texts[0].ToStdWString();
                const std::size_t open = message.find(L"named '");
                const std::size_t close = open == std::wstring::npos ? open : message.find(L'\'', open + 7);
                const std::wstring name = close == std::wstring::npos ? message : message.substr(open + 7, close - open - 7);
                m_Asked[name] = {question.Title.ToStdWString(), message};
                const auto answer = m_AnswerByName.find(name);
                return answer == m_AnswerByName.end() ? std::nullopt : std::optional<plib::TString>(answer->second);
            }
            if (m_Answers.empty())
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
        for (const fs::path& mount : m_Mounts)
            ::umount2(mount.c_str(), MNT_DETACH);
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

    // A local pane on `folder`, shown and listed.
    CFileBrowserDialog& OpenPane(const fs::path& folder)
    {
        m_Pane = CreateFileBrowser(nullptr, LocalRecord(folder.string() + "/"));
        m_Pane->resize(800, 500);
        m_Pane->show();
        m_Pane->GetConnectedBrowsersCallback = [this] { return FileBrowserList{m_Pane}; };
        EXPECT_TRUE(WaitListed(*m_Pane));
        return *m_Pane;
    }

    QPoint RowPoint(const std::wstring& name)
    {
        CFileBrowserDialog& pane = *m_Pane;
        const auto names = RowNames(pane);
        const int row = static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
        EXPECT_LT(row, static_cast<int>(names.size())) << plib::TString(name).ToUtf8();
        return pane.UI.FileList->GetView()->visualRect(pane.UI.FileList->GetModel()->index(row, pane.ColumnOf(L"Name"))).center();
    }

    struct SDrop {
        bool entered = false;
        bool accepted = false;
        Qt::DropAction action = Qt::IgnoreAction;
    };
    // Drags the pane's entries `names` (of its current folder) onto its row `row`, with `keys`
    // held, and drops them there: the block a drag of these rows carries.
    SDrop DragOntoRow(const std::vector<std::wstring>& names, const std::wstring& row, Qt::KeyboardModifiers keys)
    {
        CFileBrowserDialog& pane = *m_Pane;
        std::vector<WIN32_FIND_DATAW> entries;
        for (const std::wstring& name : names) {
            const plib::TString path = pane.GetCurrentPath() + plib::TString(name);
            WIN32_FIND_DATAW entry{};
            EXPECT_TRUE(plib::GetFindData(path, entry)) << path.ToUtf8();
            entry.cFileName = path.ToStdWString();
            entries.push_back(entry);
        }
        std::vector<char> block;
        EXPECT_TRUE(MakeUploadInfoBlock(pane.m_PaneId, entries, block));
        QMimeData data;
        data.setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
        PutOwnerToken(data, pane.m_PaneId);

        QWidget* viewport = pane.UI.FileList->GetView()->viewport();
        const QPoint point = RowPoint(row);
        SDrop result;
        QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(viewport, &enter);
        result.entered = enter.isAccepted();
        QDropEvent drop(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(viewport, &drop);
        result.accepted = drop.isAccepted();
        result.action = drop.dropAction();
        return result;
    }

    enum class EHow { Paste, Drag };
    static const char* NameOf(EHow how) { return how == EHow::Paste ? "paste" : "drag"; }

    // Copies the pane's rows `names` onto its row `onto` (a folder row: into that folder; a file
    // row: into the pane's folder) with the pane's Copy and Paste, or by a drag.
    void CopyOntoRow(EHow how, const std::vector<std::wstring>& names, const std::wstring& onto)
    {
        CFileBrowserDialog& pane = *m_Pane;
        if (how == EHow::Drag) {
            const SDrop drop = DragOntoRow(names, onto, Qt::ControlModifier);
            EXPECT_TRUE(drop.accepted);
            EXPECT_EQ(drop.action, Qt::CopyAction);
            return;
        }
        SelectRows(pane, names);
        pane.OnCommand(CFileBrowserDialog::IdCopy);
        SelectRows(pane, {onto});
        EXPECT_TRUE(pane.OnUpdatePaste());
        pane.OnCommand(CFileBrowserDialog::IdPaste);
    }

    // The copy windows (progress windows): each lives as long as its copy and, where it shows what
    // went wrong, until the user has closed it; the pane lists its folder again before it goes.
    static std::vector<CProgressDialog*> CopyWindows()
    {
        std::vector<CProgressDialog*> open;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<CProgressDialog*>(window))
                open.push_back(dialog);
        return open;
    }
    // Waits until the copy's window has gone, the user's sign that it has ended.
    static bool WaitCopyWindowGone()
    {
        return kittest::WaitUntil([&] { return CopyWindows().empty(); }, 60000);
    }
    // Waits until the copy's window shows its end (its button reads "Close") and stays shown;
    // null when it did not.
    static CProgressDialog* WaitCopyWindowShowsItsEnd()
    {
        CProgressDialog* shown = nullptr;
        kittest::WaitUntil(
            [&] {
                const std::vector<CProgressDialog*> open = CopyWindows();
                shown = open.size() == 1 && !open[0]->HasEnded() && open[0]->isVisible() &&
                                open[0]->UI.Cancel->text() == QStringLiteral("Close")
                            ? open[0]
                            : nullptr;
                return shown != nullptr;
            },
            60000);
        return shown;
    }
    static std::wstring TextOf(const CProgressDialog& dialog) { return FromQString(dialog.UI.Status->text()).ToStdWString(); }
    static std::wstring TitleOf(const CProgressDialog& dialog) { return FromQString(dialog.windowTitle()).ToStdWString(); }

    // Mounts a tmpfs of `size` at `folder` (made), read-only when asked; unmounted at the end.
    bool MountTmpfs(const fs::path& folder, const std::string& size, bool readOnly)
    {
        fs::create_directories(folder);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0)
            return false;
        m_Mounts.push_back(folder);
        return true;
    }

    testsupport::CTempDir m_Dir{"corvane-copy"};
    FileBrowserPtr m_Pane;
    std::vector<plib::TString> m_Answers;
    std::vector<std::wstring> m_Questions;
    // Answers by the entry a question names, when not empty (instead of m_Answers in order), and
    // the questions asked so far by that name: title and message.
    std::map<std::wstring, plib::TString> m_AnswerByName;
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> m_Asked;
    std::vector<fs::path> m_Mounts;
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
        {"Resume over other bytes keeps the target", {L"1043", L"2"}, "old a", "old t1", true, 2},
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
    // A file copied into the folder it is in (as a Paste onto that folder's row one level up does).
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
    CFileBrowserDialog& pane = OpenPane(m_Dir.Path() / "src");
    fs::create_directory(Src("into"));
    pane.ChangeDirectory(false, plib::TString(), pane.GetCurrentPath());
    ASSERT_TRUE(WaitListed(pane));

    // The pane's a.txt and tree dragged onto its folder "into".
    const SDrop drop = DragOntoRow({L"a.txt", L"tree"}, L"into", Qt::ControlModifier);
    ASSERT_TRUE(drop.entered);
    EXPECT_TRUE(drop.accepted);
    EXPECT_EQ(drop.action, Qt::CopyAction);

    // The link is the last entry copied.
    ASSERT_TRUE(kittest::WaitUntil([&] { return fs::is_symlink(Src("into/tree/up")); }, 20000));
    EXPECT_EQ(Read(Src("into/a.txt")), "new a");
    EXPECT_EQ(Read(Src("into/tree/t1.txt")), "t1");
    EXPECT_EQ(Read(Src("into/tree/deep/t2.bin")), Read(Src("tree/deep/t2.bin")));
    // The sources stay: a drop of the pane's own entries copies.
    EXPECT_EQ(Read(Src("a.txt")), "new a");
    ASSERT_TRUE(WaitCopyWindowGone());
    ASSERT_TRUE(WaitListed(pane));

    // The same entries dropped on the folder "tree" itself: refused, nothing happens.
    const SDrop refused = DragOntoRow({L"a.txt", L"tree"}, L"tree", Qt::NoModifier);
    EXPECT_FALSE(refused.accepted);
    kittest::Settle();
    EXPECT_FALSE(fs::exists(Src("tree/tree")));
    EXPECT_FALSE(fs::exists(Src("tree/a.txt")));
}

// Source tree/ and the target into/tree/ it meets: a.txt and t1.txt against files, big.bin (a
// file) against a folder that holds photo.jpg and inner/keep.txt, sub (a folder) against a file.
TEST_F(LocalCopy, AFileIsNeverMergedIntoAFolderOfItsName)
{
    const fs::path top = m_Dir.Path() / "pane";
    const std::string big = RandomBytes(4000000, 84);
    m_Dir.WriteFile("pane/tree/a.txt", "new a");
    m_Dir.WriteFile("pane/tree/big.bin", big);
    m_Dir.WriteFile("pane/tree/sub/s.txt", "s");
    m_Dir.WriteFile("pane/tree/t1.txt", "t1");
    fs::create_directories(top / "into");
    CFileBrowserDialog& pane = OpenPane(top);

    enum EBig { FileArrived, FolderKept };
    enum ESub { FileKept, FolderArrived };
    struct Case {
        const char* name;
        std::map<std::wstring, plib::TString> answers;
        std::vector<std::wstring> asked;
        EBig big;
        ESub sub;
        std::string a;
        std::string t1;
    } const cases[] = {
        {"merged, the folder replaced by the file", {{L"tree", L"1"}, {L"a.txt", L"2"}, {L"big.bin", L"1"}, {L"sub", L"2"}, {L"t1.txt", L"2"}},
         {L"a.txt", L"big.bin", L"sub", L"t1.txt", L"tree"}, FileArrived, FileKept, "old a", "old t1"},
        {"merged, the folder kept", {{L"tree", L"1"}, {L"a.txt", L"1"}, {L"big.bin", L"2"}, {L"sub", L"1"}, {L"t1.txt", L"1"}},
         {L"a.txt", L"big.bin", L"sub", L"t1.txt", L"tree"}, FolderKept, FolderArrived, "new a", "t1"},
        {"unanswered: nothing replaced", {{L"tree", L"1"}},
         {L"a.txt", L"big.bin", L"sub", L"t1.txt", L"tree"}, FolderKept, FileKept, "old a", "old t1"},
        {"all folders merged: the file and the folder of other kinds still asked", {{L"tree", L"1,all"}, {L"a.txt", L"2"}, {L"big.bin", L"2"}, {L"sub", L"2"}, {L"t1.txt", L"2"}},
         {L"a.txt", L"big.bin", L"sub", L"t1.txt", L"tree"}, FolderKept, FileKept, "old a", "old t1"},
        {"all files replaced: the file against a folder still asked", {{L"tree", L"1"}, {L"a.txt", L"1,all"}, {L"big.bin", L"2"}, {L"sub", L"2"}},
         {L"a.txt", L"big.bin", L"sub", L"tree"}, FolderKept, FileKept, "new a", "t1"},
        {"a replacement's answer is kept for nothing else", {{L"tree", L"1"}, {L"a.txt", L"2"}, {L"big.bin", L"1,all"}, {L"sub", L"1,all"}, {L"t1.txt", L"2"}},
         {L"a.txt", L"big.bin", L"sub", L"t1.txt", L"tree"}, FileArrived, FolderArrived, "old a", "old t1"},
        {"no merge: nothing inside asked", {{L"tree", L"2"}}, {L"tree"}, FolderKept, FileKept, "old a", "old t1"},
    };
    const fs::path target = top / "into" / "tree";
    for (const EHow how : {EHow::Paste, EHow::Drag}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(how)) + ": " + c.name);
            fs::remove_all(target);
            m_Dir.WriteFile("pane/into/tree/a.txt", "old a");
            m_Dir.WriteFile("pane/into/tree/big.bin/photo.jpg", "jpeg");
            m_Dir.WriteFile("pane/into/tree/big.bin/inner/keep.txt", "keep");
            m_Dir.WriteFile("pane/into/tree/old.txt", "old");
            m_Dir.WriteFile("pane/into/tree/sub", "was a file");
            m_Dir.WriteFile("pane/into/tree/t1.txt", "old t1");
            ASSERT_TRUE(WaitListed(pane));
            m_AnswerByName = c.answers;
            m_Asked.clear();

            CopyOntoRow(how, {L"tree"}, L"into");
            ASSERT_TRUE(WaitCopyWindowGone());

            std::vector<std::wstring> asked;
            for (const auto& [name, question] : m_Asked)
                asked.push_back(name);
            EXPECT_EQ(asked, c.asked);
            if (c.big == FileArrived) {
                ASSERT_TRUE(fs::is_regular_file(target / "big.bin"));
                EXPECT_TRUE(Read(target / "big.bin") == big);
            } else {
                EXPECT_EQ(Read(target / "big.bin/photo.jpg"), "jpeg");
                EXPECT_EQ(Read(target / "big.bin/inner/keep.txt"), "keep");
            }
            if (c.sub == FolderArrived)
                EXPECT_EQ(Read(target / "sub/s.txt"), "s");
            else
                EXPECT_EQ(Read(target / "sub"), "was a file");
            EXPECT_EQ(Read(target / "a.txt"), c.a);
            EXPECT_EQ(Read(target / "t1.txt"), c.t1);
            EXPECT_EQ(Read(target / "old.txt"), "old");
            EXPECT_TRUE(Read(top / "tree/big.bin") == big);
            for (const auto& entry : fs::recursive_directory_iterator(top))
                EXPECT_EQ(entry.path().string().find(".corvane-part"), std::string::npos) << entry.path();

            // The file against the folder is asked as a replacement that names the folder and what
            // it holds; the folder against the file as one too; neither speaks of a merge.
            if (const auto it = m_Asked.find(L"big.bin"); it != m_Asked.end()) {
                EXPECT_EQ(it->second.first, L"Confirm folder replacement");
                const std::wstring& message = it->second.second;
                for (const std::wstring& part : {W((target / "big.bin").string()), std::wstring(L"Files: 2, folders: 1"),
                                                std::wstring(L"photo.jpg"), std::wstring(L"inner/keep.txt"),
                                                std::wstring(L"Size: 4000000")})
                    EXPECT_NE(message.find(part), std::wstring::npos) << plib::TString(part).ToUtf8();
                EXPECT_EQ(message.find(L"merge"), std::wstring::npos);
            }
            if (const auto it = m_Asked.find(L"sub"); it != m_Asked.end()) {
                EXPECT_EQ(it->second.first, L"Confirm file overwrite");
                EXPECT_NE(it->second.second.find(L"put this folder in its place"), std::wstring::npos);
            }
        }
    }
}

// Rows as the user meets them: the pane's Paste onto its folder row, into a folder that holds the
// targets. "Resume transfer" continues a target that holds the source's first bytes; any other
// target stays as it was and the window names it as one that cannot be resumed.
TEST_F(LocalCopy, ResumeContinuesOnlyATargetThatHoldsTheSourcesFirstBytes)
{
    const fs::path top = m_Dir.Path() / "pane";
    const std::string source = RandomBytes(4000000, 4);
    const std::string other = RandomBytes(70000, 5);
    const std::string longer = source + "tail";
    for (const char* name : {"a-prefix.bin", "b-other.bin", "c-longer.bin", "d-whole.bin"})
        m_Dir.WriteFile(std::string("pane/") + name, source);
    fs::create_directories(top / "into");
    CFileBrowserDialog& pane = OpenPane(top);

    struct Case {
        const char* name;
        std::map<std::wstring, plib::TString> answers;
        std::vector<std::wstring> asked;
        std::vector<std::wstring> cannot;   // named as not resumable
    } const cases[] = {
        // A longer target is not offered "Resume transfer": its answer counts as No.
        {"asked one by one", {{L"a-prefix.bin", L"1043"}, {L"b-other.bin", L"1043"}, {L"c-longer.bin", L"1043"}, {L"d-whole.bin", L"1043"}},
         {L"a-prefix.bin", L"b-other.bin", L"c-longer.bin", L"d-whole.bin"}, {L"b-other.bin"}},
        {"resume for all files", {{L"a-prefix.bin", L"1043,all"}}, {L"a-prefix.bin"}, {L"b-other.bin", L"c-longer.bin"}},
    };
    const std::vector<std::wstring> names = {L"a-prefix.bin", L"b-other.bin", L"c-longer.bin", L"d-whole.bin"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Dir.WriteFile("pane/into/a-prefix.bin", source.substr(0, 70000));
        m_Dir.WriteFile("pane/into/b-other.bin", other);
        m_Dir.WriteFile("pane/into/c-longer.bin", longer);
        m_Dir.WriteFile("pane/into/d-whole.bin", source);
        ASSERT_TRUE(WaitListed(pane));
        m_AnswerByName = c.answers;
        m_Asked.clear();

        CopyOntoRow(EHow::Paste, names, L"into");
        if (c.cannot.empty()) {
            ASSERT_TRUE(WaitCopyWindowGone());
        } else {
            CProgressDialog* window = WaitCopyWindowShowsItsEnd();
            ASSERT_NE(window, nullptr);
            const std::wstring text = TextOf(*window);
            EXPECT_NE(text.find(L"These items were not copied:"), std::wstring::npos) << plib::TString(text).ToUtf8();
            for (const std::wstring& name : names) {
                const std::wstring line = W((top / "into").string() + "/") + name + L" (cannot be resumed";
                const bool named = std::find(c.cannot.begin(), c.cannot.end(), name) != c.cannot.end();
                EXPECT_EQ(text.find(line) != std::wstring::npos, named) << plib::TString(name).ToUtf8();
            }
            window->UI.Cancel->click();
            ASSERT_TRUE(WaitCopyWindowGone());
        }
        std::vector<std::wstring> asked;
        for (const auto& [name, question] : m_Asked)
            asked.push_back(name);
        EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(Read(top / "into/a-prefix.bin") == source);
        EXPECT_TRUE(Read(top / "into/b-other.bin") == other);
        EXPECT_TRUE(Read(top / "into/c-longer.bin") == longer);
        EXPECT_TRUE(Read(top / "into/d-whole.bin") == source);
        EXPECT_EQ(fs::last_write_time(top / "into/a-prefix.bin"), fs::last_write_time(top / "a-prefix.bin"));
    }
}

// A copy that fails shows why in its window, which stays until the user closes it, and the folders
// it made have their sources' modes. A full disk and a read-only folder are tmpfs mounts (the tests
// run as root, whom no folder's mode stops).
TEST_F(LocalCopy, AFailedCopyShowsItsReasonUntilClosedAndLeavesFoldersWithTheirModes)
{
    const fs::path top = m_Dir.Path() / "pane";
    m_Dir.WriteFile("pane/held/inner/a-small.txt", "small");
    m_Dir.WriteFile("pane/held/inner/big.bin", RandomBytes(3000000, 3));
    m_Dir.WriteFile("pane/self/file.txt", "itself");
    m_Dir.WriteFile("pane/clash/big.bin", "the file");
    m_Dir.WriteFile("pane/into/clash/big.bin/photo.jpg", "jpeg");
    fs::permissions(top / "held", fs::perms(0751));
    fs::permissions(top / "held/inner", fs::perms(0715));
    if (!MountTmpfs(top / "full", "1m", false) || !MountTmpfs(top / "ro", "1m", true) ||
        !MountTmpfs(top / "into/clash/big.bin/mounted", "1m", true))
        SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
    CFileBrowserDialog& pane = OpenPane(top);

    struct Case {
        const char* name;
        std::string copiedIn;   // the folder where the entry is copied ("": the pane's folder)
        std::wstring copied;
        std::wstring onto;
        std::vector<std::wstring> inText;
        std::vector<std::pair<fs::path, fs::perms>> modes;
        std::map<std::wstring, plib::TString> answers = {};
    } const cases[] = {
        {"a full disk", "", L"held", L"full",
         {L"Could not write " + W((top / "full/held/inner/big.bin").string()), L"No space left on device"},
         {{top / "full/held", fs::perms(0751)}, {top / "full/held/inner", fs::perms(0715)}}},
        {"a read-only folder", "", L"held", L"ro",
         {L"Could not create folder " + W((top / "ro/held").string()), L"Read-only file system"}, {}},
        // Copied in its folder, pasted onto that folder's row one level up.
        {"a file onto itself", "self", L"file.txt", L"self",
         {W((top / "self/file.txt").string()) + L" cannot be copied onto itself"}, {}},
        // The file is whole beside the folder it replaces, which holds a mount point.
        {"a folder that cannot be deleted for the file", "", L"clash", L"into",
         {L"Could not replace " + W((top / "into/clash/big.bin").string())}, {},
         {{L"clash", L"1"}, {L"big.bin", L"1"}}},
    };
    const std::wstring topPath = W(top.string() + "/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitListed(pane));
        m_AnswerByName = c.answers;
        if (c.copiedIn.empty()) {
            CopyOntoRow(EHow::Paste, {c.copied}, c.onto);
        } else {
            const std::wstring folder = W((top / c.copiedIn).string() + "/");
            pane.ChangeDirectory(false, plib::TString(), folder);
            ASSERT_TRUE(WaitListed(pane, folder));
            SelectRows(pane, {c.copied});
            pane.OnCommand(CFileBrowserDialog::IdCopy);
            pane.ChangeDirectory(false, plib::TString(), topPath);
            ASSERT_TRUE(WaitListed(pane, topPath));
            SelectRows(pane, {c.onto});
            ASSERT_TRUE(pane.OnUpdatePaste());
            pane.OnCommand(CFileBrowserDialog::IdPaste);
        }
        CProgressDialog* window = WaitCopyWindowShowsItsEnd();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(TitleOf(*window), L"Error");
        const std::wstring text = TextOf(*window);
        for (const std::wstring& part : c.inText)
            EXPECT_NE(text.find(part), std::wstring::npos) << plib::TString(text).ToUtf8();
        for (const auto& [folder, mode] : c.modes)
            EXPECT_EQ(fs::status(folder).permissions(), mode) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(top))
            EXPECT_EQ(entry.path().string().find(".corvane-part"), std::string::npos) << entry.path();
        EXPECT_EQ(Read(top / "self/file.txt"), "itself");
        EXPECT_TRUE(fs::is_directory(top / "into/clash/big.bin/mounted"));

        // It stays until the user closes it.
        kittest::Settle();
        EXPECT_EQ(CopyWindows().size(), 1u);
        window->UI.Cancel->click();
        EXPECT_TRUE(WaitCopyWindowGone());
    }
}

} // namespace
