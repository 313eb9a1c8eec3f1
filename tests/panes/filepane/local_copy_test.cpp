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
#include "support/immutable_flag.h"
#include "support/log_capture.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/name_list_message.h"
#include "uikit/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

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
                if (m_BeforeAnswer)
                    m_BeforeAnswer(name);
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
        MakeUploadInfoBlock(pane.m_PaneId, entries, block);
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

    // Sets or clears the immutable flag of a file (root only).
    static bool SetImmutable(const fs::path& file, bool on) { return testsupport::SetImmutable(file, on); }

    // Empties a folder that the pane shows as a row, keeping the folder: its row stays as it is,
    // so that no listing of the pane's folder comes between the rows of a table.
    static void EmptyFolder(const fs::path& folder)
    {
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path());
    }

    // The names in a folder on disk.
    static std::set<std::string> NamesIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Pastes the pane's entry `copied` onto its folder row `onto`, answering by name, and waits for
    // the copy's end: the text of its window where the window stayed (then closed), else empty.
    std::wstring PasteAndWaitForTheEnd(const std::wstring& copied, const std::wstring& onto,
                                       const std::map<std::wstring, plib::TString>& answers, bool windowStays)
    {
        m_AnswerByName = answers;
        m_Asked.clear();
        CopyOntoRow(EHow::Paste, {copied}, onto);
        if (!windowStays) {
            EXPECT_TRUE(WaitCopyWindowGone());
            return std::wstring();
        }
        CProgressDialog* window = WaitCopyWindowShowsItsEnd();
        EXPECT_NE(window, nullptr);
        if (!window)
            return std::wstring();
        const std::wstring text = TitleOf(*window) + L": " + TextOf(*window);
        window->UI.Cancel->click();
        EXPECT_TRUE(WaitCopyWindowGone());
        return text;
    }

    testsupport::CTempDir m_Dir{"corvane-copy"};
    FileBrowserPtr m_Pane;
    std::vector<plib::TString> m_Answers;
    std::vector<std::wstring> m_Questions;
    // Answers by the entry a question names, when not empty (instead of m_Answers in order), and
    // the questions asked so far by that name: title and message.
    std::map<std::wstring, plib::TString> m_AnswerByName;
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> m_Asked;
    // What happens on disk while the question about an entry (by name) is open.
    std::function<void(const std::wstring&)> m_BeforeAnswer;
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

// Names and paths are the file system's: Copy and Paste take paths of any length whole, and a name
// of NAME_MAX bytes gets a working name that fits beside it (cut, with the client's mark at its end),
// into an empty folder and where it replaces a file. Before, a path of more than 259 characters
// refused the copy, and each such name failed with "File name too long".
TEST_F(LocalCopy, NamesAndPathsTheFileSystemTakesAreCopiedWhole)
{
    const fs::path top = m_Dir.Path() / std::string(200, 'd') / std::string(100, 'e');
    const std::string longName(NAME_MAX, 'n');
    std::string cyrillic;
    for (int i = 0; i < 127; ++i)
        cyrillic += "\xD0\xB6";   // "ж", two bytes
    cyrillic += "x";
    const std::vector<std::string> names = {longName, cyrillic, "s.txt"};
    fs::create_directories(top / "into");
    fs::create_directories(top / "again");
    for (const std::string& name : names) {
        ASSERT_TRUE(testsupport::WriteWholeFile(top / name, "new " + name));
        ASSERT_TRUE(testsupport::WriteWholeFile(top / "again" / name, "old"));
    }
    ASSERT_GT((top / longName).string().size(), 260u);
    OpenPane(top);
    std::vector<std::wstring> rows;
    for (const std::string& name : names) {
        rows.push_back(W(name));
        m_AnswerByName[W(name)] = L"1";
    }
    for (const char* onto : {"into", "again"}) {
        SCOPED_TRACE(onto);
        m_Asked.clear();
        CopyOntoRow(EHow::Paste, rows, W(onto));
        ASSERT_TRUE(WaitCopyWindowGone());
        EXPECT_EQ(m_Asked.size(), std::string(onto) == "again" ? names.size() : 0u);
        for (const std::string& name : names)
            EXPECT_EQ(Read(top / onto / name), "new " + name) << name.size();
        EXPECT_EQ(NamesIn(top / onto), std::set<std::string>(names.begin(), names.end()));
    }
}

// Makes `levels` nested folders of 250-byte names in `top` and the file f.txt in the last, through
// descriptors: its path is longer than the system takes.
void MakeDeepTree(const fs::path& top, int levels)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(250, 'L');
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(fd);
}

// Removes what `name` in the folder `folder` holds and the entry itself, through descriptors.
void RemoveDeepTree(int folder, const std::string& name)
{
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> children;
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            while (const dirent* entry = ::readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    children.emplace_back(entry->d_name);
            ::closedir(dir);
        }
        for (const std::string& child : children)
            RemoveDeepTree(fd, child);
        ::close(fd);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        return;
    }
    ::unlinkat(folder, name.c_str(), 0);
}

// A path longer than the system takes (PATH_MAX) fails its own entry, named with the system's
// reason among the entries not copied; everything else of the copy is copied.
TEST_F(LocalCopy, APathLongerThanTheSystemTakesIsNamedAndTheRestIsCopied)
{
    fs::create_directories(Src("deep"));
    testsupport::WriteWholeFile(Src("deep/near.txt"), "near");
    MakeDeepTree(Src("deep"), 17);
    const CLocalCopyThread::CResult result = Copy({Src("a.txt"), Src("deep")});
    EXPECT_EQ(Read(Dst("deep/near.txt")), "near");
    for (const fs::path& side : {Src("deep"), Dst("deep")}) {
        const int parent = ::open(side.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        RemoveDeepTree(parent, "deep");
        ::close(parent);
    }
    EXPECT_TRUE(result.Error.IsEmpty()) << result.Error.ToUtf8();
    EXPECT_EQ(Read(Dst("a.txt")), "new a");
    ASSERT_EQ(result.NotCopied.Count(), 1u);
    EXPECT_NE(result.NotCopied.Shown()[0].Find(L"(" + plib::TString::FromUtf8(std::strerror(ENAMETOOLONG)) + L")"), -1)
        << result.NotCopied.Shown()[0].ToUtf8();
    EXPECT_EQ(result.NotCopied.Shown()[0].Find(plib::TString::FromUtf8(Src("deep").string())), 0);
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
                                                std::wstring(L"Size: 3.81 MB (4000000 bytes)")})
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

// "Yes" and "Resume transfer" stand for the entry the question showed: another one put at its name
// while the question is open (a newer file saved there, a new folder made in place of the old one)
// is kept as it is, whatever the copy of the entry takes long enough to meet it; the copy's own
// entry goes, and the window names the entry at the end.
TEST_F(LocalCopy, OnlyTheEntryTheQuestionShowedIsReplacedOrContinued)
{
    const fs::path top = m_Dir.Path() / "pane";
    const std::string source = RandomBytes(300000, 6);
    const std::string newer = "the user's newer file, saved while the question was open";
    const struct {
        const char* name;
        const wchar_t* answer;
        bool newFolder;     // a new folder takes the name, else a new file
        std::string newBytes;
    } cases[] = {
        {"file-on-file.bin", L"1", false, newer},
        {"resumed.bin", L"1043", false, source.substr(0, 2000)},   // the source's first bytes, as the old file held
        {"file-on-folder.bin", L"1", true, newer},
        {"folder-on-file", L"1", false, newer},
    };
    std::vector<std::wstring> names;
    for (const auto& c : cases) {
        const std::string name = c.name;
        if (name == "folder-on-file") {
            m_Dir.WriteFile("pane/" + name + "/in.bin", source);
            m_Dir.WriteFile("pane/into/" + name, "the file the question showed");
        } else {
            m_Dir.WriteFile("pane/" + name, source);
            if (c.newFolder)
                m_Dir.WriteFile("pane/into/" + name + "/keep.txt", "the folder the question showed");
            else
                m_Dir.WriteFile("pane/into/" + name, source.substr(0, 1000));
        }
        m_AnswerByName[W(name)] = c.answer;
        names.push_back(W(name));
    }
    CFileBrowserDialog& pane = OpenPane(top);
    ASSERT_TRUE(WaitListed(pane));
    m_BeforeAnswer = [&](const std::wstring& asked) {
        for (const auto& c : cases) {
            if (asked != W(c.name))
                continue;
            const fs::path at = top / "into" / c.name, aside = top / "into" / "old-entry";
            // The new entry is made before the old one goes (so it is a new one, not a freed inode).
            fs::rename(at, aside);
            if (c.newFolder)
                m_Dir.WriteFile("pane/into/" + std::string(c.name) + "/new.txt", c.newBytes);
            else
                m_Dir.WriteFile("pane/into/" + std::string(c.name), c.newBytes);
            fs::remove_all(aside);
        }
    };
    CopyOntoRow(EHow::Paste, names, L"into");
    CProgressDialog* window = WaitCopyWindowShowsItsEnd();
    ASSERT_NE(window, nullptr);
    const std::wstring text = TextOf(*window);
    window->UI.Cancel->click();
    ASSERT_TRUE(WaitCopyWindowGone());
    m_BeforeAnswer = nullptr;
    EXPECT_EQ(m_Asked.size(), std::size(cases));
    EXPECT_NE(text.find(L"These items were not copied:"), std::wstring::npos) << plib::TString(text).ToUtf8();
    std::set<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = top / "into" / c.name;
        expected.insert(c.name);
        EXPECT_NE(text.find(W(at.string()) + L" (another entry was put at its name after the question, and it is kept)"),
                  std::wstring::npos)
            << plib::TString(text).ToUtf8();
        if (c.newFolder) {
            EXPECT_EQ(NamesIn(at), std::set<std::string>{"new.txt"});
            EXPECT_TRUE(Read(at / "new.txt") == c.newBytes);
        } else {
            EXPECT_TRUE(fs::is_regular_file(at));
            EXPECT_TRUE(Read(at) == c.newBytes) << "the entry put at the name was replaced or written to";
        }
    }
    EXPECT_EQ(NamesIn(top / "into"), expected) << "the copy left an entry of its own";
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
    fs::permissions(top / "held", fs::perms(0751));
    fs::permissions(top / "held/inner", fs::perms(0715));
    if (!MountTmpfs(top / "full", "1m", false) || !MountTmpfs(top / "ro", "1m", true))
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

        // It stays until the user closes it.
        kittest::Settle();
        EXPECT_EQ(CopyWindows().size(), 1u);
        window->UI.Cancel->click();
        EXPECT_TRUE(WaitCopyWindowGone());
    }
}

// A file is written under a working name beside its target and renamed into place once whole. That
// name is the copy's own: made exclusively under the first free name, so that a link standing there
// (to a file of the user's elsewhere) is never written through, and an entry of the user's of that
// name is neither written over nor deleted.
TEST_F(LocalCopy, TheWorkingFileIsTheCopysOwnAndWhatStandsAtItsNameStays)
{
    const fs::path top = m_Dir.Path() / "pane";
    const fs::path outside = m_Dir.Path() / "outside";
    const std::string bytes = RandomBytes(100000, 33);
    m_Dir.WriteFile("pane/x.bin", bytes);
    fs::create_directories(top / "t1");
    CFileBrowserDialog& pane = OpenPane(top);

    enum EStanding { LinkOut, UsersFile };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, EStanding>> standing;   // in t1 before the copy
        bool replaces;   // t1/x.bin holds "old", and the question about it is answered "Yes"
    } const cases[] = {
        {"a link to a file elsewhere at the working name", {{"x.bin.corvane-part", LinkOut}}, false},
        {"a file of the user's at the working name", {{"x.bin.corvane-part", UsersFile}}, false},
        {"the first two working names taken", {{"x.bin.corvane-part", LinkOut}, {"x.bin.corvane-part-2", UsersFile}}, false},
        {"a replaced file, a link at the working name", {{"x.bin.corvane-part", LinkOut}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyFolder(top / "t1");
        fs::remove_all(outside);
        m_Dir.WriteFile("outside/victim.txt", "victim");
        std::set<std::string> names = {"x.bin"};
        for (const auto& [name, what] : c.standing) {
            if (what == LinkOut)
                fs::create_symlink(outside / "victim.txt", top / "t1" / name);
            else
                m_Dir.WriteFile("pane/t1/" + name, "mine");
            names.insert(name);
        }
        if (c.replaces)
            m_Dir.WriteFile("pane/t1/x.bin", "old");
        ASSERT_TRUE(WaitListed(pane));

        EXPECT_EQ(PasteAndWaitForTheEnd(L"x.bin", L"t1", {{L"x.bin", L"1"}}, false), L"");

        EXPECT_EQ(m_Asked.size(), c.replaces ? 1u : 0u);
        EXPECT_FALSE(fs::is_symlink(top / "t1/x.bin"));
        EXPECT_TRUE(Read(top / "t1/x.bin") == bytes);
        EXPECT_EQ(Read(outside / "victim.txt"), "victim");
        for (const auto& [name, what] : c.standing) {
            const fs::path standing = top / "t1" / name;
            if (what == LinkOut) {
                EXPECT_EQ(fs::is_symlink(standing) ? fs::read_symlink(standing) : fs::path(), outside / "victim.txt") << name;
            } else {
                EXPECT_EQ(Read(standing), "mine") << name;
            }
        }
        EXPECT_EQ(NamesIn(top / "t1"), names);
    }
}

// A replacement the user agreed to moves the old entry aside to a free name in its folder, puts the
// new one in its place and deletes the old one last, never beyond its own file system. Where the old
// entry cannot be moved aside, or the new one cannot be made whole, nothing of the old one is
// deleted and the window says why. Each row asserts what the target holds afterwards. The other
// file systems are tmpfs mounts (the tests run as root).
TEST_F(LocalCopy, AReplacementKeepsTheOldEntryUntilTheNewOneIsInPlace)
{
    const fs::path top = m_Dir.Path() / "pane";
    const fs::path t1 = top / "t1";
    const std::string bytes = RandomBytes(100000, 34);
    const std::string big = RandomBytes(3000000, 35);
    m_Dir.WriteFile("pane/x.bin", bytes);
    m_Dir.WriteFile("pane/tree/big.bin", big);
    m_Dir.WriteFile("pane/tree/t.txt", "tree");
    fs::create_symlink("x.bin", top / "ln");
    fs::create_directories(t1);
    if (!MountTmpfs(top / "full", "1m", false))
        SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
    CFileBrowserDialog& pane = OpenPane(top);

    // A tmpfs at `folder` holding m.txt ("mounted").
    const auto mountWithAFile = [&](const fs::path& folder) {
        if (!MountTmpfs(folder, "1m", false))
            return false;
        testsupport::WriteWholeFile(folder / "m.txt", "mounted");
        return true;
    };
    const std::wstring aside = W((t1 / "x.bin.replaced").string());
    struct Case {
        const char* name;
        std::wstring copied;
        std::wstring onto;
        std::function<bool()> put;   // what the target folder holds before the copy
        std::vector<std::wstring> error;   // parts of the window's text; none: the copy ends by itself
        std::function<void()> check;       // what the target folder holds afterwards
    } const cases[] = {
        {"a file for a folder", L"x.bin", L"t1", [&] { m_Dir.WriteFile("pane/t1/x.bin/in.txt", "in"); return true; }, {},
         [&] {
             EXPECT_TRUE(fs::is_regular_file(t1 / "x.bin") && Read(t1 / "x.bin") == bytes);
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"x.bin"}));
         }},
        {"a folder for a file", L"tree", L"t1", [&] { m_Dir.WriteFile("pane/t1/tree", "old"); return true; }, {},
         [&] {
             EXPECT_EQ(Read(t1 / "tree/t.txt"), "tree");
             EXPECT_TRUE(Read(t1 / "tree/big.bin") == big);
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"tree"}));
         }},
        {"a link for a folder", L"ln", L"t1", [&] { m_Dir.WriteFile("pane/t1/ln/in.txt", "in"); return true; }, {},
         [&] {
             ASSERT_TRUE(fs::is_symlink(t1 / "ln"));
             EXPECT_EQ(fs::read_symlink(t1 / "ln"), fs::path("x.bin"));
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"ln"}));
         }},
        // The new file is in place; the old folder is emptied as far as its own file system goes and
        // kept aside with the mount point in it.
        {"a file for a folder that holds another file system", L"x.bin", L"t1",
         [&] {
             m_Dir.WriteFile("pane/t1/x.bin/in.txt", "in");
             if (!mountWithAFile(t1 / "x.bin/mnt"))
                 return false;
             m_Mounts.push_back(t1 / "x.bin.replaced/mnt");
             return true;
         },
         {L"Error: Could not delete the replaced " + W((t1 / "x.bin").string()) + L" (kept as " + aside +
          L"): it holds the mount point of another file system"},
         [&] {
             EXPECT_TRUE(fs::is_regular_file(t1 / "x.bin") && Read(t1 / "x.bin") == bytes);
             EXPECT_EQ(Read(t1 / "x.bin.replaced/mnt/m.txt"), "mounted");
             EXPECT_FALSE(fs::exists(t1 / "x.bin.replaced/in.txt"));
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"x.bin", "x.bin.replaced"}));
         }},
        {"a file for a folder that is a mount point", L"x.bin", L"t1", [&] { return mountWithAFile(t1 / "x.bin"); },
         {L"Error: Could not move " + W((t1 / "x.bin").string()) + L" aside: Device or resource busy"},
         [&] {
             EXPECT_EQ(Read(t1 / "x.bin/m.txt"), "mounted");
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"x.bin"}));
         }},
        // A user's own files at the first free names stay: the old entry takes the next free one.
        {"a folder for a file where the user's x.bin.replaced and x.bin.replaced-2 stand", L"tree", L"t1",
         [&] {
             m_Dir.WriteFile("pane/t1/tree", "old");
             m_Dir.WriteFile("pane/t1/tree.replaced", "the user's");
             m_Dir.WriteFile("pane/t1/tree.replaced-2/mine.txt", "the user's too");
             return true;
         },
         {},
         [&] {
             EXPECT_EQ(Read(t1 / "tree/t.txt"), "tree");
             EXPECT_EQ(Read(t1 / "tree.replaced"), "the user's");
             EXPECT_EQ(Read(t1 / "tree.replaced-2/mine.txt"), "the user's too");
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"tree", "tree.replaced", "tree.replaced-2"}));
         }},
        // A file in the old folder that may not be deleted: the window gives its own reason.
        {"a file for a folder that holds an immutable file", L"x.bin", L"t1",
         [&] {
             m_Dir.WriteFile("pane/t1/x.bin/in.txt", "in");
             m_Dir.WriteFile("pane/t1/x.bin/locked.txt", "locked");
             return SetImmutable(t1 / "x.bin/locked.txt", true);
         },
         {L"Error: Could not delete the replaced " + W((t1 / "x.bin").string()) + L" (kept as " + aside +
          L"): Operation not permitted"},
         [&] {
             EXPECT_TRUE(fs::is_regular_file(t1 / "x.bin") && Read(t1 / "x.bin") == bytes);
             EXPECT_EQ(Read(t1 / "x.bin.replaced/locked.txt"), "locked");
             EXPECT_FALSE(fs::exists(t1 / "x.bin.replaced/in.txt"));
             EXPECT_EQ(NamesIn(t1), (std::set<std::string>{"x.bin", "x.bin.replaced"}));
             SetImmutable(t1 / "x.bin.replaced/locked.txt", false);
         }},
        {"a folder for a file on a full disk", L"tree", L"full", [&] { m_Dir.WriteFile("pane/full/tree", "the user's"); return true; },
         {L"Error: Could not write ", L"No space left on device"},
         [&] {
             EXPECT_EQ(Read(top / "full/tree"), "the user's");
             EXPECT_EQ(NamesIn(top / "full"), (std::set<std::string>{"tree"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {t1 / "x.bin", t1 / "x.bin/mnt", t1 / "x.bin.replaced/mnt"})
            ::umount2(folder.c_str(), MNT_DETACH);
        EmptyFolder(t1);
        EmptyFolder(top / "full");
        if (!c.put())
            SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs (not root?): " << std::strerror(errno);
        ASSERT_TRUE(WaitListed(pane));

        const std::wstring text = PasteAndWaitForTheEnd(c.copied, c.onto, {{c.copied, L"1"}}, !c.error.empty());
        EXPECT_EQ(m_Asked.size(), 1u);
        for (const std::wstring& part : c.error)
            EXPECT_NE(text.find(part), std::wstring::npos) << plib::TString(text).ToUtf8();
        c.check();
    }
}

// Entries a copy leaves out are named in its window with why: names that hold a line end (a
// transfer does not take them either) and what is neither a file, a folder nor a link.
TEST_F(LocalCopy, EntriesTheCopyLeavesOutAreListedWithTheReason)
{
    const fs::path top = m_Dir.Path() / "pane";
    const fs::path odd = top / "odd";
    m_Dir.WriteFile("pane/odd/ok.txt", "ok");
    m_Dir.WriteFile("pane/odd/line\nend.txt", "lf");
    m_Dir.WriteFile("pane/odd/carriage\rreturn.txt", "cr");
    fs::create_directories(top / "t1");
    ASSERT_EQ(::mkfifo((odd / "pipe").c_str(), 0600), 0) << std::strerror(errno);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (odd / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(listener);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    if (::mknod((odd / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        SKIP_OR_FAIL_UNDER_CI() << "cannot make a device (not root?): " << std::strerror(errno);
    OpenPane(top);

    const std::wstring text = PasteAndWaitForTheEnd(L"odd", L"t1", {}, true);
    EXPECT_NE(text.find(L"These items were not copied:"), std::wstring::npos) << plib::TString(text).ToUtf8();
    struct Case {
        const char* name;
        std::string entry;
        std::wstring reason;
    } const cases[] = {
        {"a line feed in the name", "line\nend.txt", L"invalid name"},
        {"a carriage return in the name", "carriage\rreturn.txt", L"invalid name"},
        {"a named pipe", "pipe", L"a named pipe"},
        {"a socket", "sock", L"a socket"},
        {"a device", "null", L"a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring line =
            plib::EscapeControlCharacters(plib::TString::FromUtf8((odd / c.entry).string())).ToStdWString() + L" (" + c.reason + L")";
        EXPECT_NE(text.find(line), std::wstring::npos) << plib::TString(text).ToUtf8();
        EXPECT_FALSE(fs::exists(fs::symlink_status(top / "t1/odd" / c.entry)));
    }
    EXPECT_EQ(Read(top / "t1/odd/ok.txt"), "ok");
}

// However many entries a copy leaves out, its window names a few of them and counts the others,
// and the log names every one: 300 names with a line end in them, and the same names each at the
// end of a path too long for the window.
TEST_F(LocalCopy, AWindowThatNamesEntriesLeftOutNamesAFewAndTheLogAll)
{
    const fs::path top = m_Dir.Path() / "pane";
    struct Case {
        const char* name;
        std::string folder;   // the folder copied, below pane/
    } const cases[] = {
        {"short paths", "many"},
        {"paths longer than a line", "many-" + std::string(200, 'f') + "/" + std::string(200, 'g')},
    };
    constexpr int kLeftOut = 300;
    fs::create_directories(top / "t1");
    for (const Case& c : cases) {
        for (int i = 0; i < kLeftOut; ++i)
            m_Dir.WriteFile("pane/" + c.folder + "/line\nend-" + std::to_string(i), "x");
        m_Dir.WriteFile("pane/" + c.folder + "/ok.txt", "ok");
    }
    OpenPane(top);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.folder.substr(0, c.folder.find('/'));
        testsupport::CLogCapture log;
        const std::wstring text = PasteAndWaitForTheEnd(plib::TString::FromUtf8(first).ToStdWString(), L"t1", {}, true);
        // The window's lines as it shows them.
        std::vector<plib::TString> lines = plib::TString(text).Split(L"\n");
        for (plib::TString& line : lines)
            line = line.TrimRight(L"\r");
        ASSERT_GE(lines.size(), 2u) << plib::TString(text).ToUtf8();
        EXPECT_NE(lines.front().Find(L": These items were not copied:"), -1) << lines.front().ToUtf8();
        const std::size_t shown = lines.size() - 2;
        EXPECT_EQ(shown, CNameListMessage::kMostNames) << plib::TString(text).ToUtf8();
        EXPECT_EQ(lines.back().ToStdWString(), L"\u2026 and " + std::to_wstring(kLeftOut - shown) + L" more; the log names them all");
        for (std::size_t i = 1; i <= shown; ++i) {
            EXPECT_LE(static_cast<std::size_t>(lines[i].Length()), CNameListMessage::kLongestLine);
            EXPECT_NE(lines[i].Find(L"end-"), -1) << lines[i].ToUtf8();
            EXPECT_NE(lines[i].Find(L" (invalid name)"), -1) << lines[i].ToUtf8();
        }
        for (int i = 0; i < kLeftOut; ++i) {
            const std::string line = "Not copied: " +
                plib::EscapeControlCharacters(plib::TString::FromUtf8((top / c.folder / ("line\nend-" + std::to_string(i))).string())).ToUtf8() +
                " (invalid name)";
            EXPECT_TRUE(log.Contains(line, 3)) << line;
        }
        EXPECT_EQ(Read(top / "t1" / c.folder / "ok.txt"), "ok");
    }
}

// Enter answers a question with its default button, which has the focus: "No" where "Yes" would
// delete a folder, or a file to put a folder in its place; "Yes" where it replaces a file by a file
// or merges two folders. The questions are the real windows here, answered with the key.
TEST_F(LocalCopy, EnterKeepsWhatYesWouldDeleteForAnEntryOfTheOtherKind)
{
    plib::SetTestAnswerFunction(nullptr);   // TearDown puts the provider back
    const fs::path top = m_Dir.Path() / "pane";
    const fs::path t1 = top / "t1";
    const std::string bytes = RandomBytes(100000, 36);
    m_Dir.WriteFile("pane/x.bin", bytes);
    m_Dir.WriteFile("pane/tree/t.txt", "tree");
    fs::create_directories(t1);
    CFileBrowserDialog& pane = OpenPane(top);

    struct Case {
        const char* name;
        std::wstring copied;
        std::string put;   // a file written in t1 before the copy
        std::wstring title;
        bool noIsTheDefault;
        std::function<void()> check;
    } const cases[] = {
        {"a file against a folder", L"x.bin", "x.bin/in.txt", L"Confirm folder replacement", true,
         [&] { EXPECT_EQ(Read(t1 / "x.bin/in.txt"), "in"); }},
        {"a folder against a file", L"tree", "tree", L"Confirm file overwrite", true,
         [&] { EXPECT_EQ(Read(t1 / "tree"), "in"); }},
        {"a file against a file", L"x.bin", "x.bin", L"Confirm file overwrite", false,
         [&] { EXPECT_TRUE(Read(t1 / "x.bin") == bytes); }},
        {"a folder against a folder", L"tree", "tree/in.txt", L"Confirm directory merge", false,
         [&] {
             EXPECT_EQ(Read(t1 / "tree/in.txt"), "in");
             EXPECT_EQ(Read(t1 / "tree/t.txt"), "tree");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyFolder(t1);
        m_Dir.WriteFile("pane/t1/" + c.put, "in");
        ASSERT_TRUE(WaitListed(pane));

        // The question runs its own loop: a timer there presses Enter where the focus is.
        std::wstring title;
        bool noWasTheDefault = false;
        QTimer answer;
        answer.setInterval(5);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* question = qobject_cast<CConfirmOverwriteDialog*>(QApplication::activeModalWidget());
            if (!question || !question->isVisible())
                return;
            answer.stop();
            title = FromQString(question->windowTitle()).ToStdWString();
            noWasTheDefault = question->UI.No->isDefault() && !question->UI.Yes->isDefault() &&
                              question->focusWidget() == question->UI.No;
            QWidget* focus = question->focusWidget();
            QTest::keyClick(focus ? focus : question, Qt::Key_Return);
        });
        answer.start();
        CopyOntoRow(EHow::Paste, {c.copied}, L"t1");
        ASSERT_TRUE(WaitCopyWindowGone());
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(noWasTheDefault, c.noIsTheDefault);
        c.check();
    }
}

// As an ordinary user (the tests run as root, whom no folder's mode binds, so the copy runs in a
// child as "nobody"): the folder the user agreed to replace holds a read-only sub-folder. The file
// is put in its place, the old folder is kept aside with what could not be deleted, and the window
// gives the real reason, not the "Directory not empty" of the folders above it.
TEST_F(LocalCopy, AReplacedFolderThatCannotBeDeletedWholeIsKeptAsideWithTheRealReason)
{
    testsupport::ExpectUnprivilegedRunPasses("LocalCopyAsUserChildHalf.*");
}

TEST(LocalCopyAsUserChildHalf, AReplacedFolderThatCannotBeDeletedWholeIsKeptAsideWithTheRealReason)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of LocalCopy";
    }
    EnsureApplication();
    testsupport::CTempDir dir("corvane-copy-user");
    const std::string bytes = RandomBytes(100000, 37);
    dir.WriteFile("src/x.bin", bytes);
    dir.WriteFile("dst/x.bin/a.txt", "a");
    dir.WriteFile("dst/x.bin/ro/kept.txt", "kept");
    const fs::path target = dir.Path() / "dst/x.bin";
    const fs::path aside = dir.Path() / "dst/x.bin.replaced";
    ASSERT_EQ(::chmod((target / "ro").c_str(), 0555), 0);
    const plib::TestAnswerFunction previous = plib::SetTestAnswerFunction(
        [](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            return question.Kind == L"overwrite" ? std::optional<plib::TString>(L"1") : std::nullopt;
        });
    {
        QWidget owner;
        std::optional<CLocalCopyThread::CResult> result;
        ASSERT_TRUE(CopyFilesWithShell(&owner, {plib::TString::FromUtf8((dir.Path() / "src/x.bin").string())},
                                       plib::TString::FromUtf8((dir.Path() / "dst").string()),
                                       [&](const CLocalCopyThread::CResult& r) { result = r; }));
        ASSERT_TRUE(kittest::WaitUntil([&] { return result.has_value(); }, 60000));
        const std::wstring expected = L"Could not delete the replaced " + W(target.string()) + L" (kept as " +
                                      W(aside.string()) + L"): Permission denied";
        EXPECT_EQ(result->Error.ToStdWString(), expected);
        EXPECT_TRUE(fs::is_regular_file(target) && Read(target) == bytes);
        EXPECT_EQ(Read(aside / "ro/kept.txt"), "kept");
        EXPECT_FALSE(fs::exists(aside / "a.txt"));
    }
    plib::SetTestAnswerFunction(previous);
    ::chmod((aside / "ro").c_str(), 0755);
    kittest::Settle();
}

} // namespace
