// The file pane's commands without a server: Copy URL texts, the delete questions, deleting local
// trees (links included), in-place rename and new folder, the commands that do nothing at the local
// top level, the Upload entry of a pane that is gone, and a delete thread that never shares the
// client with the connection's worker.
#include "pane_test_support.h"
#include "looping_tree.h"
#include "panes/folder_loop_guard.h"
#include "pane_rename_cases.h"

#include "base/test_answers.h"
#include "panes/file_pane_commands.h"
#include "uikit/progress_dialog.h"
#include "pane_recorder.h"
#include "support/log_capture.h"
#include "support/second_run_language.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"
#include "transfer/clients/client_ex.h"
#include "transfer/local_ftp_client.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/mount.h>
#include <cstring>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

WIN32_FIND_DATAW Named(const std::wstring& name, bool folder)
{
    return Entry(name, folder);
}

CRegisteredFtpServer Record(const wchar_t* type, const wchar_t* address)
{
    CRegisteredFtpServer record;
    record.Name = L"server";
    record.Type = type;
    record.Address = address;
    return record;
}

// ---- Copy URL -------------------------------------------------------------------------------------

TEST(CopyUrlText, SelectionFolderAndServerTypes)
{
    const CRegisteredFtpServer ftp = Record(L"Plain FTP", L"127.0.0.1:2121");
    const CRegisteredFtpServer sftp = Record(L"Secure FTP", L"127.0.0.1:22");
    const CRegisteredFtpServer ftpsx = Record(L"Explicit FTPS", L"host:21");
    const CRegisteredFtpServer local = LocalRecord("/");
    struct Case {
        const CRegisteredFtpServer* server;
        std::wstring folder;
        std::vector<WIN32_FIND_DATAW> entries;
        std::wstring text;
    } const cases[] = {
        {&ftp, L"/pub/", {Named(L"/pub/a.txt", false), Named(L"/pub/docs", true)},
         L"ftp://127.0.0.1:2121/pub/a.txt\nftp://127.0.0.1:2121/pub/docs/"},
        {&ftp, L"/pub/", {}, L"ftp://127.0.0.1:2121/pub"},
        {&ftp, L"/", {}, L"ftp://127.0.0.1:2121/"},
        // A folder ends in exactly one "/", however its name came.
        {&ftp, L"/pub/", {Named(L"/pub/docs//", true)}, L"ftp://127.0.0.1:2121/pub/docs/"},
        {&sftp, L"/home/u/", {Named(L"/home/u/b.txt", false)}, L"sftp://127.0.0.1:22/home/u/b.txt"},
        {&ftpsx, L"/", {Named(L"/x", true)}, L"ftpsx://host:21/x/"},
        {&local, L"/tmp/x/", {Named(L"/tmp/x/a.txt", false)}, L"file:///tmp/x/a.txt"},
        {&local, L"/tmp/x/", {Named(L"/tmp/x/sub", true)}, L"file:///tmp/x/sub/"},
        {&local, L"/tmp/x/", {}, L"file:///tmp/x"},
        {&ftp, L"/pub/", {Named(L"/pub/a#1 50%.txt", false)}, L"ftp://127.0.0.1:2121/pub/a%231%2050%25.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plib::TString(c.text).ToUtf8());
        EXPECT_EQ(BuildCopyUrlText(*c.server, c.folder, c.entries).ToStdWString(), c.text);
    }
}

TEST(CopyUrlText, EscapedPathsDecodeToTheSameBytes)
{
    const std::wstring names[] = {
        L"a#1 50%.txt", L"what?.txt", L"tab\there", L"\u00fcber", L"\u65e5\u672c.txt",
        // A byte that was no UTF-8 in the server's listing, kept as U+DC00 + byte.
        std::wstring(L"raw") + wchar_t(0xDCFF),
    };
    const CRegisteredFtpServer ftp = Record(L"Plain FTP", L"h:21");
    for (const std::wstring& name : names) {
        const plib::TString path = plib::TString(L"/pub/") + name;
        const plib::TString url = BuildCopyUrlText(ftp, L"/pub/", {Named(path.ToStdWString(), false)});
        const std::string text = url.ToUtf8();
        SCOPED_TRACE(text);
        // Nothing that a parser cuts at or decodes stays as it was.
        EXPECT_EQ(text.find_first_of("# ?\t"), std::string::npos);
        for (unsigned char byte : text)
            EXPECT_LT(byte, 0x80);
        const std::string prefix = "ftp://h:21";
        ASSERT_EQ(text.rfind(prefix, 0), 0u);
        EXPECT_EQ(QByteArray::fromPercentEncoding(QByteArray::fromStdString(text.substr(prefix.size()))).toStdString(),
                  path.ToAnsi());
    }
}

// ---- Delete question ------------------------------------------------------------------------------

TEST(DeleteQuestion, NamesTheFolderOrTheFileOrCountsTheItems)
{
    struct Case {
        std::vector<WIN32_FIND_DATAW> entries;
        std::wstring text;
    } const cases[] = {
        {{Named(L"docs", true)}, L"Delete directory docs and all its content?"},
        {{Named(L"a.txt", false)}, L"Delete file a.txt?"},
        {{Named(L"a", true), Named(L"b", false), Named(L"c", false)}, L"Delete 3 items?"},
        {{}, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildDeleteQuestion(c.entries).ToStdWString(), c.text);
}

// ---- Local pane -----------------------------------------------------------------------------------

// The questions asked while it lives, answered with `answer` ("" leaves them unanswered).
class CQuestionRecorder {
public:
    explicit CQuestionRecorder(std::wstring answer) : m_Answer(std::move(answer))
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            std::wstring text = question.Title.ToStdWString() + L"|" + question.MainInstruction.ToStdWString();
            for (const plib::TString& part : question.Texts)
                text += L"|" + part.ToStdWString();
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Questions.push_back(question.Kind.ToStdWString() + L":" + text);
            }
            if (m_Answer.empty())
                return std::nullopt;
            return plib::TString(m_Answer);
        });
    }
    ~CQuestionRecorder() { plib::SetTestAnswerFunction({}); }
    std::vector<std::wstring> Questions()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Questions;
    }
    void SetAnswer(std::wstring answer) { m_Answer = std::move(answer); }

private:
    std::mutex m_Lock;
    std::wstring m_Answer;
    std::vector<std::wstring> m_Questions;
};

// Selects the rows of `selected` and puts the focus on the row of `focused` (a click below the rows
// leaves the focus on a row and selects nothing).
void SelectWithFocus(CFileBrowserDialog& pane, const std::vector<std::wstring>& selected, const std::wstring& focused)
{
    SelectRows(pane, selected);
    CExtGridWnd2& grid = *pane.UI.FileList;
    grid.GetView()->selectionModel()->setCurrentIndex(grid.GetModel()->index(RowOf(pane, focused), 0),
                                                       QItemSelectionModel::NoUpdate);
    ASSERT_EQ(FocusedName(pane), focused);
    ASSERT_EQ(SelectedNames(pane), selected);
}

// F2 and the menu's Rename (the keyboard's menu, Shift+F10 as the Menu key) edit the name of a selected
// entry (the focused row while it is selected, InPlaceRenameAndNewFolder), else the selected one;
// with nothing selected they edit nothing, whichever row kept the focus. `other` is an entry of the pane besides `file`.
void ExpectRenameEditsTheSelection(CFileBrowserDialog& pane, const std::wstring& file, const std::wstring& other)
{
    struct Case {
        const char* what;
        std::vector<std::wstring> selected;
        std::wstring focused;
        std::wstring edited;   // empty: no editor opens
    } cases[] = {
        {"nothing selected, the focus kept on a row", {}, other, L""},
        {"one selected, the focus on another", {file}, other, file},
    };
    for (const bool byMenu : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byMenu ? ", the menu's Rename" : ", F2"));
            SelectWithFocus(pane, c.selected, c.focused);
            QAbstractItemView& view = *pane.UI.FileList->GetView();
            if (byMenu) {
                QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
                QMenu* menu = OpenMenu();
                ASSERT_NE(menu, nullptr);
                const QString rename = QStringLiteral("Rename");
                const std::vector<std::wstring> texts = MenuTexts(*menu);
                if (std::find(texts.begin(), texts.end(), FromQString(rename).ToStdWString()) == texts.end()) {
                    EXPECT_TRUE(c.edited.empty());   // the menu offers no Rename without a selection
                    menu->close();
                    ASSERT_TRUE(kittest::WaitUntil([] { return OpenMenu() == nullptr; }, 10000));
                } else {
                    ASSERT_TRUE(ClickMenuEntry(*menu, rename));
                }
                kittest::Settle();
            } else {
                QTest::keyClick(&view, Qt::Key_F2);
            }
            QLineEdit* editor = NameEditor(pane);
            EXPECT_EQ(editor ? FromQString(editor->text()).ToStdWString() : std::wstring(), c.edited);
            if (editor)
                ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Escape));
        }
    }
}

class LocalPaneCommands : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    CFileBrowserDialog& Open(const std::string& folder)
    {
        m_Pane = CreateFileBrowser(nullptr, LocalRecord(folder));
        m_Pane->resize(800, 500);
        m_Pane->show();
        EXPECT_TRUE(WaitListed(*m_Pane, W(folder)));
        return *m_Pane;
    }

    std::string Root() const { return m_Dir.Path().string() + "/"; }
    static void Put(const fs::path& path, const std::string& content = "x")
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

    testsupport::CTempDir m_Dir{"corvane-pane-commands"};
    FileBrowserPtr m_Pane;
};

TEST_F(LocalPaneCommands, CopyUrlPutsFileUrlsThatOpenTheSamePaths)
{
    Put(m_Dir.Path() / "a#1 50%.txt");
    fs::create_directory(m_Dir.Path() / "sub");
    CFileBrowserDialog& pane = Open(Root());
    SelectRows(pane, {L"a#1 50%.txt", L"sub"});
    pane.OnCommand(CFileBrowserDialog::IdCopyUrl);
    const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << QGuiApplication::clipboard()->text().toStdString();
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("file:///"))) << line.toStdString();
    // The folder row sorts first.
    EXPECT_EQ(QUrl(lines[0]).toLocalFile().toStdString(), Root() + "sub/");
    EXPECT_EQ(QUrl(lines[1]).toLocalFile().toStdString(), Root() + "a#1 50%.txt");

    pane.UI.FileList->GetView()->clearSelection();
    pane.OnCommand(CFileBrowserDialog::IdCopyUrl);
    EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()).toLocalFile().toStdString(), m_Dir.Path().string());
}

TEST_F(LocalPaneCommands, NoKeepsEverythingAndTheQuestionNamesTheSelection)
{
    Put(m_Dir.Path() / "keep/inner.txt");
    Put(m_Dir.Path() / "one.txt");
    CFileBrowserDialog& pane = Open(Root());
    CQuestionRecorder questions(std::to_wstring(kIdNo));
    SelectRows(pane, {L"keep"});
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    SelectRows(pane, {L"keep", L"one.txt"});
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    const std::vector<std::wstring> asked = questions.Questions();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].find(L"Delete directory keep and all its content?"), std::wstring::npos);
    EXPECT_NE(asked[1].find(L"Delete 2 items?"), std::wstring::npos);
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "keep/inner.txt"));
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "one.txt"));

    // Unanswered (the box closed) is no "Yes" either.
    questions.SetAnswer(L"");
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "keep/inner.txt"));
}

TEST_F(LocalPaneCommands, DeleteRemovesTreesAndLinksButNotWhatLinksPointTo)
{
    testsupport::CTempDir outside("corvane-pane-outside");
    Put(outside.Path() / "deep/kept.txt");
    Put(outside.Path() / "file.txt");
    Put(m_Dir.Path() / "tree/a/b/c.txt");
    Put(m_Dir.Path() / "tree/a/d.txt");
    fs::create_directory_symlink(outside.Path(), m_Dir.Path() / "tree/a/to-outside");
    fs::create_directory_symlink(outside.Path() / "deep", m_Dir.Path() / "top-link");
    fs::create_symlink(outside.Path() / "file.txt", m_Dir.Path() / "file-link");
    Put(m_Dir.Path() / "stays.txt");
    CFileBrowserDialog& pane = Open(Root());
    // The local listing follows links: the folder link shows as a folder.
    const auto top = std::find_if(pane.m_DisplayedFiles.begin(), pane.m_DisplayedFiles.end(),
                                  [](const WIN32_FIND_DATAW& e) { return e.cFileName == L"top-link"; });
    ASSERT_NE(top, pane.m_DisplayedFiles.end());
    EXPECT_TRUE(top->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

    CQuestionRecorder questions(std::to_wstring(kIdYes));
    SelectRows(pane, {L"tree", L"top-link", L"file-link"});
    pane.OnCommand(CFileBrowserDialog::IdDelete);

    EXPECT_FALSE(fs::exists(fs::symlink_status(m_Dir.Path() / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_Dir.Path() / "top-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_Dir.Path() / "file-link")));
    EXPECT_TRUE(fs::exists(outside.Path() / "deep/kept.txt"));
    EXPECT_TRUE(fs::exists(outside.Path() / "file.txt"));
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "stays.txt"));
    // The pane lists its folder afterwards.
    EXPECT_TRUE(kittest::WaitUntil([&] { return RowNames(pane) == std::vector<std::wstring>{L"stays.txt"}; }, 5000))
        << RowNames(pane).size();
    EXPECT_FALSE(pane.IsDeleteRunning());
}

// The local file system, with one folder swapped for a link to another right after it was listed,
// as a user or another program may do while a Delete lists the selection.
class CSwappingLocalClient : public Ftp::CLocalFtpClient {
public:
    CSwappingLocalClient(std::string folder, std::string to) : m_Folder(std::move(folder)), m_To(std::move(to)) {}
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        const Ftp::ErrorCode result = Ftp::CLocalFtpClient::ListFiles(path, entries);
        if (!m_Folder.empty() && path.TrimRight(L"/").ToUtf8() == m_Folder) {
            fs::rename(m_Folder, m_Folder + ".moved");
            fs::create_directory_symlink(m_To, m_Folder);
            m_Folder.clear();
        }
        return result;
    }

private:
    std::string m_Folder;
    const std::string m_To;
};

// A Delete in the local pane never leaves the folder chosen: a folder of the selection swapped for
// a link while the selection was listed stops it at the link, named, and what the link points to
// stays; a mount point inside the selection (another file system, a bind mount) stops it before
// anything is deleted, named, and what is mounted there stays. Before, the Delete removed by path
// what it had listed, through the link, and went into the mount point, then said "Access denied".
TEST_F(LocalPaneCommands, ADeleteStaysInTheFolderChosenAndSaysWhatStoppedIt)
{
    enum class EWay { kSwappedForALink, kTmpfsMounted, kBindMounted };
    const struct {
        const char* what;
        EWay way;
    } cases[] = {
        {"a folder swapped for a link while it was listed", EWay::kSwappedForALink},
        {"another file system mounted inside", EWay::kTmpfsMounted},
        {"a bind mount inside", EWay::kBindMounted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::CTempDir outside("corvane-pane-outside");
        Put(outside.Path() / "f.txt", "the user's file elsewhere");
        const fs::path tree = m_Dir.Path() / "tree";
        const fs::path inner = tree / "a";
        Put(inner / "f.txt", "in the tree");
        Put(tree / "b.txt", "beside");
        std::string swapped;
        if (c.way == EWay::kSwappedForALink) {
            swapped = inner.string();
        } else {
            fs::create_directories(tree / "m");
            const int made = c.way == EWay::kBindMounted
                                 ? ::mount(outside.Path().c_str(), (tree / "m").c_str(), nullptr, MS_BIND, nullptr)
                                 : ::mount("tmpfs", (tree / "m").c_str(), "tmpfs", 0, "size=1m");
            if (made != 0)
                SKIP_OR_FAIL_UNDER_CI() << "cannot mount (not root?): " << std::strerror(errno);
            if (c.way == EWay::kTmpfsMounted) Put(tree / "m/f.txt", "the user's file elsewhere");
        }
        const auto client = std::make_shared<CSwappingLocalClient>(swapped, outside.Path().string());
        panetest::CFactoryScope factory([client](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            return Ftp::CClientEx::CreateClientEx(server, client);
        });
        CFileBrowserDialog& pane = Open(Root());
        CQuestionRecorder questions(std::to_wstring(kIdYes));
        std::string title, text;
        CProgressWatch watch([&](CProgressDialog& dialog) { return TakeErrorAndClose(dialog, title, text); });
        SelectRows(pane, {L"tree"});
        pane.OnCommand(CFileBrowserDialog::IdDelete);
        EXPECT_TRUE(kittest::WaitUntil([&] { return !pane.IsDeleteRunning(); }, 10000));
        EXPECT_EQ(title, "Error") << text;
        if (c.way == EWay::kSwappedForALink) {
            EXPECT_NE(text.find("A link stands at " + inner.string() + ": the delete never goes through it"),
                      std::string::npos)
                << text;
            EXPECT_TRUE(fs::is_symlink(inner));
            EXPECT_EQ(testsupport::ReadWholeFile(inner.string() + ".moved/f.txt"), "in the tree");
        } else {
            EXPECT_NE(text.find("Another file system is mounted at " + (tree / "m").string() +
                                ": the delete never goes onto it"),
                      std::string::npos)
                << text;
            EXPECT_TRUE(fs::exists(inner / "f.txt")) << "nothing is deleted before the mount point is met";
            EXPECT_TRUE(fs::exists(tree / "b.txt")) << "nothing is deleted before the mount point is met";
            EXPECT_EQ(testsupport::ReadWholeFile(tree / "m/f.txt"), "the user's file elsewhere");
            ::umount2((tree / "m").c_str(), MNT_DETACH);
        }
        EXPECT_EQ(testsupport::ReadWholeFile(outside.Path() / "f.txt"), "the user's file elsewhere");
        m_Pane.reset();
        kittest::Settle();
        fs::remove_all(tree);
    }
}

TEST_F(LocalPaneCommands, RenameEditsTheSelectedEntryAndNothingWithoutASelection)
{
    Put(m_Dir.Path() / "a.txt");
    Put(m_Dir.Path() / "c.txt");
    CFileBrowserDialog& pane = Open(Root());
    ExpectRenameEditsTheSelection(pane, L"a.txt", L"c.txt");
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "a.txt"));
    EXPECT_TRUE(fs::exists(m_Dir.Path() / "c.txt"));
}

TEST_F(LocalPaneCommands, RenameAndDeleteDoNothingAtTheTopLevel)
{
    CFileBrowserDialog& pane = Open("/");
    ASSERT_GT(pane.UI.FileList->RowCountGet(), 0);
    SelectRows(pane, {L"tmp"});
    ASSERT_EQ(FocusedName(pane), L"tmp");
    CQuestionRecorder questions(std::to_wstring(kIdYes));
    const auto received = panetest::CPaneRecorder::Watch(pane);
    // F2 and the Delete key reach the commands through the grid.
    QTest::keyClick(pane.UI.FileList->GetView(), Qt::Key_F2);
    QTest::keyClick(pane.UI.FileList->GetView(), Qt::Key_Delete);
    kittest::Settle();
    EXPECT_EQ(NameEditor(pane), nullptr);
    EXPECT_TRUE(questions.Questions().empty());
    EXPECT_TRUE(fs::exists("/tmp"));
    const std::vector<UINT>& commands = received->Commands;
    EXPECT_NE(std::find(commands.begin(), commands.end(), UINT(CFileBrowserDialog::IdRename)), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), UINT(CFileBrowserDialog::IdDelete)), commands.end());
}

TEST_F(LocalPaneCommands, InPlaceRenameAndNewFolder)
{
    Put(m_Dir.Path() / "old.txt");
    fs::create_directory(m_Dir.Path() / "taken");
    CFileBrowserDialog& pane = Open(Root());

    // F2 edits the focused name; Enter renames.
    SelectRows(pane, {L"old.txt"});
    QTest::keyClick(pane.UI.FileList->GetView(), Qt::Key_F2);
    QLineEdit* editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("old.txt"));
    editor->setText(QStringLiteral("new.txt"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return fs::exists(m_Dir.Path() / "new.txt"); }, 30000));
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "old.txt"));
    EXPECT_TRUE(kittest::WaitUntil(
        [&] { return RowNames(pane) == std::vector<std::wstring>{L"taken", L"new.txt"}; }, 5000));

    // New folder, named and accepted: created, the row keeps the name.
    CQuestionRecorder questions(L"1");
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("New Folder"));
    editor->setText(QStringLiteral("made"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return fs::is_directory(m_Dir.Path() / "made"); }, 30000));
    EXPECT_TRUE(kittest::WaitUntil([&] {
        const auto names = RowNames(pane);
        return std::count(names.begin(), names.end(), L"made") == 1 &&
               std::count(names.begin(), names.end(), L"New Folder") == 0;
    }, 5000));

    // Left with Escape: nothing is made and the row goes with the next listing.
    ASSERT_TRUE(WaitListed(pane));
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Escape));
    EXPECT_TRUE(kittest::WaitUntil([&] {
        const auto names = RowNames(pane);
        return std::count(names.begin(), names.end(), L"New Folder") == 0;
    }, 5000));
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "New Folder"));

    // A name that cannot be made: the message box, a status line, the row goes.
    ASSERT_TRUE(WaitListed(pane));
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("taken"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return !questions.Questions().empty(); }, 30000));
    EXPECT_NE(questions.Questions().front().find(L"Error. Could not create directory taken : "), std::wstring::npos)
        << plib::TString(questions.Questions().front()).ToUtf8();
    EXPECT_EQ(CountLines(pane, L"Error. Could not create directory taken : "), 1);
    EXPECT_TRUE(kittest::WaitUntil([&] {
        const auto names = RowNames(pane);
        return std::count(names.begin(), names.end(), L"New Folder") == 0 &&
               std::count(names.begin(), names.end(), L"taken") == 1;
    }, 5000));
}

// "New folder" in Russian and Ukrainian proposes the language's name ("Новая папка", "Нова тека"),
// and Enter makes the folder of that name; before, the name stayed "New Folder".
TEST_F(LocalPaneCommands, ANewFolderIsNamedInTheLanguageOfTheWindow)
{
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "LocalPaneCommandsInLanguageChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using LocalPaneCommandsInLanguageChildHalf = testsupport::CSecondRunSuite<LocalPaneCommands>;

TEST_F(LocalPaneCommandsInLanguageChildHalf, ANewFolderTakesTheLanguagesName)
{
    const struct {
        const wchar_t* language;
        const char* name;   // UTF-8
    } names[] = {{L"RUS", "Новая папка"}, {L"UKR", "Нова тека"}};
    const auto* name = std::find_if(std::begin(names), std::end(names),
                                    [](const auto& n) { return GetCurrentLanguage() == plib::TString(n.language); });
    ASSERT_NE(name, std::end(names)) << "the pane is not translated";
    CFileBrowserDialog& pane = Open(Root());
    CQuestionRecorder questions(L"1");
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    QLineEdit* editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QString::fromUtf8(name->name));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    EXPECT_TRUE(kittest::WaitUntil([&] { return fs::is_directory(m_Dir.Path() / name->name); }, 30000));
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "New Folder"));
}

// A local rename replaces with one rename(2): "Yes" deleted the taken file before a rename that
// then failed.
TEST_F(LocalPaneCommands, ARenameMeetsTakenNamesWhereverTheyAreAndAFailedOneKeepsTheTakenFile)
{
    CFileBrowserDialog& pane = Open(Root());
    CheckRenamesOntoNamesTheListingDoesNotShow(
        pane, m_Dir.Path(), W(Root()),
        [this](const std::string& relative, const std::string& bytes) { Put(m_Dir.Path() / relative, bytes); }, false);
}

// ---- A remote pane with a recording client ----------------------------------------------------------

// Records the calls that change the server and whether two threads ever used the client at once.
class CRecordingClient : public CScriptedClient {
public:
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        CCall call(*this, L"LIST " + path.ToStdWString());
        std::this_thread::sleep_for(std::chrono::milliseconds(m_ListDelay.load()));
        return CScriptedClient::ListFiles(path, entries);
    }
    Ftp::ErrorCode DeleteFile(const plib::TString& path) override
    {
        CCall call(*this, L"DELE " + path.ToStdWString());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Answer([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnDeleteFile(r, path); });
    }
    Ftp::ErrorCode RemoveDirectory(const plib::TString& path) override
    {
        CCall call(*this, L"RMD " + path.ToStdWString());
        return Answer([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnRemoveDirectory(r, path); });
    }
    Ftp::ErrorCode Rename(const plib::TString& from, const plib::TString& to) override
    {
        CCall call(*this, L"RNFR " + from.ToStdWString() + L" " + to.ToStdWString());
        return Answer([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnRename(r, from, to); });
    }
    Ftp::ErrorCode CreateDirectory(const plib::TString& path) override
    {
        CCall call(*this, L"MKD " + path.ToStdWString());
        return Answer([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnCreateDirectory(r, path); });
    }

    std::vector<std::wstring> Calls()
    {
        std::lock_guard<std::mutex> lock(m_CallLock);
        return m_Calls;
    }
    std::vector<std::wstring> CallsOf(const std::wstring& verb)
    {
        std::vector<std::wstring> found;
        for (const std::wstring& call : Calls())
            if (call.rfind(verb + L" ", 0) == 0)
                found.push_back(call);
        return found;
    }
    std::atomic<int> m_Overlaps{0};
    std::atomic<int> m_ListDelay{0};
    std::atomic<int> m_Refused{Ftp::kComplete};

private:
    struct CCall {
        CCall(CRecordingClient& client, std::wstring text) : m_Client(client)
        {
            if (client.m_InFlight.fetch_add(1) != 0)
                ++client.m_Overlaps;
            std::lock_guard<std::mutex> lock(client.m_CallLock);
            client.m_Calls.push_back(std::move(text));
        }
        ~CCall() { m_Client.m_InFlight.fetch_sub(1); }
        CRecordingClient& m_Client;
    };
    template <class Callback>
    Ftp::ErrorCode Answer(Callback callback)
    {
        return Report(Ftp::ErrorCode(plib::TString(), m_Refused.load()), callback);
    }

    std::mutex m_CallLock;
    std::vector<std::wstring> m_Calls;
    std::atomic<int> m_InFlight{0};
};

class RemotePaneCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        m_Client = std::make_shared<CRecordingClient>();
        std::vector<WIN32_FIND_DATAW> top{Entry(L"a.txt", false), Entry(L"tree", true)};
        std::vector<WIN32_FIND_DATAW> tree;
        for (int i = 0; i < 30; ++i)
            tree.push_back(Entry(L"f" + std::to_wstring(i), false));
        m_Client->AddFolder(L"/pub/", top);
        m_Client->AddFolder(L"/pub/tree/", tree);
        auto scope = ScriptedFactory(m_Client);
        CRegisteredFtpServer record = Record(L"Plain FTP", L"127.0.0.1:2121");
        record.DefaultRemotePath = L"/pub/";
        m_Pane = CreateFileBrowser(nullptr, record);
        m_Pane->resize(800, 500);
        m_Pane->show();
        ASSERT_TRUE(WaitListed(*m_Pane, L"/pub/"));
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    std::shared_ptr<CRecordingClient> m_Client;
    FileBrowserPtr m_Pane;
};

// A path typed without its closing '/' names an entry to open in its parent folder. A listing of
// another folder that is still running when it is typed ends first and leaves the entry alone: the
// pane ends in the typed folder (it used to look for the entry in the other folder, say it was not
// found there and stay in the parent).
TEST_F(RemotePaneCommands, ATypedPathIsNotSoughtInAListingOfAnotherFolderStillRunning)
{
    CFileBrowserDialog& pane = *m_Pane;
    const std::size_t before = m_Client->CallsOf(L"LIST").size();
    // The listings asked for since the test began.
    const auto lists = [&] {
        const std::vector<std::wstring> all = m_Client->CallsOf(L"LIST");
        return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    m_Client->m_ListDelay = 3000;
    pane.ChangeDirectory(true, plib::TString(), L"/pub/tree/");
    ASSERT_TRUE(kittest::WaitUntil([&] { return !lists().empty(); }, 30000));
    m_Client->m_ListDelay = 0;
    pane.ChangeDirectory(true, plib::TString(), L"/pub/tree");   // "tree" is sought in /pub/
    // /pub/tree/ (still running), then /pub/, then /pub/tree/ again once "tree" was found in /pub/.
    const std::vector<std::wstring> expected{L"LIST /pub/tree/", L"LIST /pub/", L"LIST /pub/tree/"};
    EXPECT_TRUE(kittest::WaitUntil([&] { return lists().size() >= expected.size(); }, 30000));
    EXPECT_EQ(lists(), expected);
    ASSERT_TRUE(WaitListed(pane, L"/pub/tree/")) << pane.m_CurrentPath.ToUtf8();
    EXPECT_EQ(RowNames(pane).size(), 30u);
    EXPECT_TRUE(BalloonTexts(pane).isEmpty()) << FromQString(BalloonTexts(pane).join("|")).ToUtf8();
}

TEST_F(RemotePaneCommands, ADeleteNeverSharesTheClientWithTheWorker)
{
    CFileBrowserDialog& pane = *m_Pane;
    CQuestionRecorder questions(std::to_wstring(kIdYes));
    pane.m_ReloadInterval = 20;   // stands for the menu's 15 seconds
    // A slow listing is still running on the worker when the delete starts.
    m_Client->m_ListDelay = 300;
    const std::size_t asked = m_Client->Calls().size();
    pane.OnGridKeyDown(Qt::Key_F5);
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_Client->Calls().size() > asked; }, 30000));
    SelectRows(pane, {L"tree"});
    const std::size_t before = m_Client->Calls().size();
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    m_Client->m_ListDelay = 0;
    ASSERT_TRUE(WaitListed(pane, L"/pub/"));

    EXPECT_EQ(m_Client->m_Overlaps.load(), 0);
    const std::vector<std::wstring> calls = m_Client->Calls();
    ASSERT_GT(calls.size(), before);
    // The worker's slow listing, then the deletion alone: no reload came between its calls.
    std::vector<std::wstring> during(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    ASSERT_GE(during.size(), 33u);
    EXPECT_EQ(during.front(), L"LIST /pub/tree/");
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(during[1 + i], L"DELE /pub/tree/f" + std::to_wstring(i));
    EXPECT_EQ(during[31], L"RMD /pub/tree/");
    EXPECT_EQ(during[32], L"LIST /pub/");
    EXPECT_TRUE(pane.IsReloadTimerActive());
}

// A server whose links list as folders (ListLoopingTree, its real tree 20 levels deep).
class CLoopingServerClient : public CRecordingClient {
public:
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        std::vector<WIN32_FIND_DATAW> listed;
        if (ListLoopingTree(path.ToStdWString(), listed, 20))
            AddFolder(path.ToStdWString(), listed);
        return CRecordingClient::ListFiles(path, entries);
    }
};

// Delete walks a server tree by the loop rules of the collision scan: a loop stops it with the
// reason before anything is deleted, and real trees (four nested folders that list alike
// included) go whole. Before, a Delete of a looping folder listed on and on until Cancel.
TEST(RemotePaneDelete, ALoopStopsTheDeletionBeforeAnythingIsDeletedAndRealTreesGoWhole)
{
    EnsureApplication();
    auto client = std::make_shared<CLoopingServerClient>();
    client->AddFolder(L"/", {Entry(L"h", true), Entry(L"one", true), Entry(L"changing", true), Entry(L"real", true),
                             Entry(L"same", true), Entry(L"twice", true), Entry(L"wide", true)});
    auto scope = ScriptedFactory(client);
    CRegisteredFtpServer record = Record(L"Plain FTP", L"127.0.0.1:2121");
    record.DefaultRemotePath = L"/";
    FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
    pane->resize(800, 500);
    pane->show();
    ASSERT_TRUE(WaitListed(*pane, L"/"));
    CQuestionRecorder questions(std::to_wstring(kIdYes));

    struct Case {
        const char* what;
        std::wstring folder;
        const wchar_t* reason;   // why the deletion stops, or null: the tree goes whole
        std::size_t files;       // DELE sent
        std::size_t folders;     // RMD sent
        std::size_t mostFolders = 0, mostEntries = 0;   // the walk's bounds for the row (0: the product's)
    };
    const Case cases[] = {
        // Two loops per level whose listings change with depth: the walk ends at its bound of
        // folders (here 300), and a real tree past its bound of entries (here 2,000 of 3,030) is not
        // deleted either.
        {"two loop folders per level whose listings change", L"twice",
         L"a walk's bound: 300 folders listed, more than any real folder tree holds", 0, 0, 300, 0},
        {"a real tree past the bound of entries", L"wide",
         L"a walk's bound: 2030 entries listed, more than any real folder tree holds", 0, 0, 0, 2000},

        {"every level lists a/ and b/", L"h", L"a loop: the same folder as one above it", 0, 0},
        {"one loop folder per level", L"one", L"a loop: the same folder as one above it", 0, 0},
        {"a loop whose listing changes", L"changing", L"a loop: deeper than any real folder tree", 0, 0},
        {"a real tree 20 levels deep", L"real", nullptr, 20, 21},
        {"a real tree of four alike folders", L"same", nullptr, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = client->Calls().size();
        const auto since = [&](const std::wstring& verb) {
            std::size_t count = 0;
            const std::vector<std::wstring> calls = client->Calls();
            for (std::size_t i = mark; i < calls.size(); ++i)
                count += calls[i].rfind(verb + L" ", 0) == 0 ? 1 : 0;
            return count;
        };
        std::string title, text;
        bool endless = false;
        // Takes the error and closes it; cancels a walk that has gone on far past any rule.
        CProgressWatch watch([&](CProgressDialog& dialog) {
            if (since(L"LIST") > 3 * CFolderLoopGuard::kDeepestLevel) {
                endless = true;
                dialog.UI.Cancel->click();
                return true;
            }
            return TakeErrorAndClose(dialog, title, text);
        });
        const auto bounds = CFolderLoopGuard::SetBoundsForTests(c.mostFolders, c.mostEntries);
        const std::shared_ptr<void> restore(nullptr, [&](void*) { CFolderLoopGuard::SetBoundsForTests(bounds.first, bounds.second); });
        SelectRows(*pane, {c.folder});
        pane->OnCommand(CFileBrowserDialog::IdDelete);
        ASSERT_FALSE(endless) << "the deletion went on and on";
        EXPECT_EQ(since(L"DELE"), c.files);
        EXPECT_EQ(since(L"RMD"), c.folders);
        if (c.reason) {
            EXPECT_EQ(title, "Error");
            const std::string start = "Error deleting directory\r\n/" + plib::TString(c.folder).ToUtf8() + "/";
            EXPECT_EQ(text.rfind(start, 0), 0u) << text;
            EXPECT_NE(text.find(plib::TString(c.reason).ToUtf8()), std::string::npos) << text;
        } else {
            EXPECT_TRUE(title.empty()) << title << ": " << text;
        }
        ASSERT_TRUE(WaitListed(*pane, L"/"));
    }
}

TEST_F(RemotePaneCommands, RenameToTheSameNameSendsNothing)
{
    CFileBrowserDialog& pane = *m_Pane;
    SelectRows(pane, {L"a.txt"});
    pane.OnCommand(CFileBrowserDialog::IdRename);
    QLineEdit* editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    kittest::WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(m_Client->CallsOf(L"RNFR").empty());

    // A refused rename leaves the name and says why, in a status line and in a message that stays
    // until the user has read it (a relisting follows the line).
    CQuestionRecorder questions(L"1");
    m_Client->m_Refused = Ftp::kAccessDenied;
    pane.OnCommand(CFileBrowserDialog::IdRename);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("b.txt"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"Error. Could not rename a.txt : ") == 1; }, 30000));
    ASSERT_TRUE(kittest::WaitUntil([&] { return !questions.Questions().empty(); }, 30000));
    EXPECT_EQ(questions.Questions().size(), 1u);
    EXPECT_NE(questions.Questions().front().find(L"Error. Could not rename a.txt : "), std::wstring::npos)
        << plib::TString(questions.Questions().front()).ToUtf8();
    EXPECT_EQ(m_Client->CallsOf(L"RNFR"), std::vector<std::wstring>{L"RNFR /pub/a.txt /pub/b.txt"});
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"tree", L"a.txt"}));
}

TEST_F(RemotePaneCommands, RenameEditsTheSelectedEntryAndNothingWithoutASelection)
{
    ExpectRenameEditsTheSelection(*m_Pane, L"a.txt", L"tree");
    EXPECT_TRUE(m_Client->CallsOf(L"RNFR").empty());
}

// Enter (and a double click, the same command) opens a selected entry: with nothing selected the
// folder row that kept the focus is not opened; with a folder selected and the focus on a file,
// the folder is.
TEST_F(RemotePaneCommands, EnterOpensTheSelectedEntryAndNothingWithoutASelection)
{
    CFileBrowserDialog& pane = *m_Pane;
    QAbstractItemView& view = *pane.UI.FileList->GetView();
    SelectWithFocus(pane, {}, L"tree");
    const std::vector<std::wstring> history = Texts(pane.m_BackHistory);
    QTest::keyClick(&view, Qt::Key_Return);
    kittest::Settle();
    EXPECT_EQ(Texts(pane.m_BackHistory), history);
    EXPECT_EQ(pane.GetCurrentPath().ToStdWString(), L"/pub/");

    SelectWithFocus(pane, {L"tree"}, L"a.txt");
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_TRUE(WaitListed(pane, L"/pub/tree/"));
    EXPECT_EQ(RowNames(pane).size(), 30u);
}

TEST_F(RemotePaneCommands, TheUploadEntryOfAPaneThatIsGoneDoesNothing)
{
    CFileBrowserDialog& pane = *m_Pane;
    FileBrowserList panes{m_Pane};
    pane.GetConnectedBrowsersCallback = [&panes] { return panes; };
    SelectRows(pane, {L"a.txt"});
    testsupport::CLogCapture log;
    pane.OnCommand(CFileBrowserDialog::UploadMenuBase + 1);
    EXPECT_TRUE(log.Contains("BrowserIndex < ConnectedBrowsers.size()", 5)) << log.Dump();
    EXPECT_TRUE(log.Contains("CFileBrowserDialog::OnConextMenuUpload", 5)) << log.Dump();
}

} // namespace
