// The file pane's commands against real servers: deleting trees on ProFTPD (order, a refused
// file, cancel, no listing of the pane's own while the deletion runs), in-place rename and new
// folder, Copy URL, and links on OpenSSH's SFTP server that are removed without being entered.
#include "pane_test_support.h"
#include "pane_rename_cases.h"

#include "../../transfer/ftp_test_support.h"

#include "base/test_answers.h"
#include "language/result_text.h"
#include "panes/custom_ftp_command_dialog.h"
#include "uikit/progress_dialog.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"
#include "transfer/clients/sftp_client.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Answers every question with `answer` and keeps their texts.
class CAnswers {
public:
    explicit CAnswers(int answer) : m_Answer(answer)
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            std::wstring text = question.MainInstruction.ToStdWString();
            for (const plib::TString& part : question.Texts)
                text += L"|" + part.ToStdWString();
            m_Questions.push_back(text);
            return plib::TString(std::to_wstring(m_Answer));
        });
    }
    ~CAnswers() { plib::SetTestAnswerFunction({}); }
    std::vector<std::wstring> m_Questions;

private:
    int m_Answer;
};

bool Contains(const std::vector<std::wstring>& names, const std::wstring& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- Rename onto a name that is there already (both servers) ------------------------------------

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an entry on the server's disk holds: a file's bytes, or a folder's files by name with
// their bytes, so that a folder left intact shows as one.
std::string Holding(const fs::path& path)
{
    if (!fs::is_directory(path))
        return "file: " + ReadAll(path);
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        files.push_back(fs::relative(entry.path(), path).string() + "=" + (entry.is_directory() ? "/" : ReadAll(entry.path())));
    std::sort(files.begin(), files.end());
    std::string holding = "folder:";
    for (const std::string& file : files)
        holding += " " + file;
    return holding;
}

// The pane shows `disk`, the server's folder holding the files a.txt ("AAAA") and b.txt ("BB")
// and the folders d1 and d2 (each with a file). Each case renames an entry onto another's name in
// place and answers the question; the entries on the server and the pane's rows are checked.
void CheckRenameOntoExistingNames(CFileBrowserDialog& pane, const fs::path& disk)
{
    CRenameQuestions questions;
    std::vector<CRenameQuestions::SAsked>& asked = questions.asked;
    std::wstring& answer = questions.answer;
    struct Case {
        const char* name;
        std::wstring from;
        std::wstring to;
        std::wstring answer;   // 1 "Yes", 2 "No"
        std::wstring question;
        bool replaced;         // `to` now holds what `from` held
    } const cases[] = {
        {"file onto a file, No", L"a.txt", L"b.txt", L"2", L"There's already a file named 'b.txt'", false},
        {"folder onto a folder, No", L"d1", L"d2", L"2", L"There's already a folder named 'd2'", false},
        {"file onto a folder, No", L"a.txt", L"d2", L"2", L"There's already a folder named 'd2'", false},
        {"folder onto a file, No", L"d1", L"b.txt", L"2", L"There's already a file named 'b.txt'", false},
        {"folder onto a folder that is not empty, Yes: the server keeps both", L"d1", L"d2", L"1",
         L"Would you like to replace the folder", false},
        {"file onto a file, Yes", L"a.txt", L"b.txt", L"1", L"Would you like to replace the file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fromBefore = Holding(disk / c.from);
        const std::string toBefore = Holding(disk / c.to);
        const int refusals = CountLines(pane, L"Error. Could not rename");
        asked.clear();
        answer = c.answer;
        SelectRows(pane, {c.from});
        pane.OnGridKeyDown(Qt::Key_F2);
        QLineEdit* editor = NameEditor(pane);
        ASSERT_NE(editor, nullptr);
        editor->setText(QString::fromStdWString(c.to));
        ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));

        ASSERT_GE(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, L"overwrite");
        EXPECT_EQ(asked[0].title, L"Rename");
        EXPECT_NE(asked[0].text.find(c.question), std::wstring::npos) << plib::TString(asked[0].text).ToUtf8();
        if (c.replaced) {
            EXPECT_TRUE(kittest::WaitUntil([&] { return !fs::exists(disk / c.from); }, 30000));
            EXPECT_EQ(Holding(disk / c.to), fromBefore);
            // The relisting shows the folder as it is now with the new name selected.
            const std::vector<std::wstring> selected{c.to};
            EXPECT_TRUE(kittest::WaitUntil(
                [&] { return WaitListed(pane, {}, 0) && RowNames(pane) == DiskFolderNames(disk) && SelectedNames(pane) == selected; },
                30000));
            EXPECT_EQ(RowNames(pane), DiskFolderNames(disk));
            EXPECT_EQ(SelectedNames(pane), selected);
        } else {
            if (c.answer == L"1") {
                EXPECT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"Error. Could not rename") > refusals; }, 30000));
                // The failure's message, after the question.
                EXPECT_TRUE(kittest::WaitUntil([&] { return asked.size() == 2; }, 30000));
                if (asked.size() == 2) {
                    EXPECT_NE(asked[1].text.find(L"Error. Could not rename " + c.from + L" : "), std::wstring::npos)
                        << plib::TString(asked[1].text).ToUtf8();
                }
            } else {
                EXPECT_EQ(asked.size(), 1u);
            }
            // Both entries as they were, a folder with its files.
            ASSERT_TRUE(fs::exists(disk / c.from));
            ASSERT_TRUE(fs::exists(disk / c.to));
            EXPECT_EQ(Holding(disk / c.from), fromBefore);
            EXPECT_EQ(Holding(disk / c.to), toBefore);
            EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, {}, 0) && RowNames(pane) == DiskFolderNames(disk); }, 30000));
        }
        EXPECT_EQ(RowNames(pane), DiskFolderNames(disk));
    }
}

// ---- A refusal over SFTP in the server's words ----------------------------------------------------

// A request the SFTP server refuses carries the server's own words (its status message), as an FTP
// server's reply does: a new folder at a name the server holds as a file (made after the listing,
// so the pane cannot know) fails with a message and a status line that name the server's reason,
// and the connection's log says it. Before, both read only "Error".
void CheckNewFolderRefusalSaysTheServersWords(CFileBrowserDialog& pane, const std::function<void()>& takeName,
                                              const std::wstring& words, ftptest::CLogCollector& sessionLog)
{
    takeName();
    CAnswers answers(1);
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    QLineEdit* editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("taken.txt"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return !answers.m_Questions.empty(); }, 30000));
    const std::wstring said = L"Error. Could not create directory taken.txt : " + words;
    EXPECT_NE(answers.m_Questions[0].find(said), std::wstring::npos) << plib::TString(answers.m_Questions[0]).ToUtf8();
    EXPECT_EQ(CountLines(pane, said), 1) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_TRUE(sessionLog.Contains("Returning Ftp::ErrorCode=" + plib::TString(words).ToUtf8()));
}

// ---- ProFTPD ------------------------------------------------------------------------------------

class PaneCommandsOnProftpd : public testsupport::CProftpdFixture {
protected:
    static void SetUpTestSuite()
    {
        s_LogDir = std::make_unique<testsupport::CTempDir>("corvane-pane-cmdlog");
        // The servers' roots: "<temporary folder>/corvane-proftpd-XXXXXX/root".
        const char* temporary = std::getenv("TMPDIR");
        const std::string roots = std::string(temporary && *temporary ? temporary : "/tmp") + "/corvane-proftpd-*/root";
        testsupport::SProftpdOptions options;
        options.serverLines = {
            "LogFormat commands \"%m %J\"",
            "ExtendedLog " + CommandLog().string() + " ALL commands",
            "<Directory " + roots + "/fail/locked>",
            "  <Limit DELE>",
            "    DenyAll",
            "  </Limit>",
            "</Directory>",
            "<Directory " + roots + "/edit/nomkd>",
            "  <Limit MKD XMKD>",
            "    DenyAll",
            "  </Limit>",
            "</Directory>",
        };
        StartServer(options);
    }
    static void TearDownTestSuite()
    {
        testsupport::CProftpdFixture::TearDownTestSuite();
        s_LogDir.reset();
    }
    static fs::path CommandLog() { return s_LogDir->Path() / "commands.log"; }

    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        EnsureApplication();
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    CRegisteredFtpServer Record() const
    {
        return testsupport::PassiveProftpdRecord(Server());
    }

    // The pane on `folder`, connected to the server itself, or through the relay at `port`.
    CFileBrowserDialog& Open(const std::wstring& folder, int port = 0)
    {
        CRegisteredFtpServer record = Record();
        if (port)
            record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(port));
        record.DefaultRemotePath = folder;
        m_Pane = CreateFileBrowser(nullptr, record);
        m_Pane->resize(800, 500);
        m_Pane->show();
        EXPECT_TRUE(WaitListed(*m_Pane, folder)) << Server().LogTail();
        return *m_Pane;
    }

    // The commands the server logged since `from` lines: "DELE /a/b.txt", "CWD /a/", ...
    static std::vector<std::string> Commands(std::size_t from = 0)
    {
        std::ifstream in(CommandLog());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return from < lines.size() ? std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end())
                                   : std::vector<std::string>();
    }
    static std::vector<std::string> Only(const std::vector<std::string>& lines, std::initializer_list<const char*> verbs)
    {
        std::vector<std::string> kept;
        for (const std::string& line : lines)
            for (const char* verb : verbs)
                if (line.rfind(std::string(verb) + " ", 0) == 0)
                    kept.push_back(line);
        return kept;
    }

    // What a deletion of `folder` (ending with "/") sends, in the order the server lists: each
    // folder's files and subfolders as listed, a folder's removal after its contents.
    std::vector<std::string> ExpectedDeletion(Ftp::IClient& client, const std::string& folder)
    {
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_EQ(client.ListFiles(W(folder), entries).code, Ftp::kComplete);
        std::vector<std::string> commands;
        for (const WIN32_FIND_DATAW& entry : entries) {
            const std::string name = plib::TString(entry.cFileName).ToUtf8();
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                const std::vector<std::string> inner = ExpectedDeletion(client, folder + name + "/");
                commands.insert(commands.end(), inner.begin(), inner.end());
            } else {
                commands.push_back("DELE " + folder + name);
            }
        }
        commands.push_back("RMD " + folder);
        return commands;
    }

    std::shared_ptr<Ftp::IClient> Connected()
    {
        std::shared_ptr<Ftp::IClient> client = Ftp::CreateClientForServer(Record());
        const Ftp::ErrorCode connected = client->Connect(plib::ParseInetAddress(Record().Address, 21), Record().UserName,
                                                         Record().Password);
        EXPECT_EQ(connected.code, Ftp::kComplete) << connected.GetText(true).ToUtf8();
        return client;
    }

    static std::unique_ptr<testsupport::CTempDir> s_LogDir;
    FileBrowserPtr m_Pane;
};

std::unique_ptr<testsupport::CTempDir> PaneCommandsOnProftpd::s_LogDir;

TEST_F(PaneCommandsOnProftpd, ATreeIsDeletedDepthFirstInListingOrderWithoutListingsOfThePane)
{
    for (const char* file : {"deltree/a.txt", "deltree/z.txt", "deltree/one/b.txt", "deltree/one/two/c.txt",
                             "deltree/one/two/d.txt", "deltree/one/e.txt", "deltree/three/f.txt", "kept.txt"})
        Server().PutFile(file, "x");
    std::vector<std::string> expected;
    {
        std::shared_ptr<Ftp::IClient> client = Connected();
        expected = ExpectedDeletion(*client, "/deltree/");
    }
    CFileBrowserDialog& pane = Open(L"/");
    SelectRows(pane, {L"deltree"});

    // "No" changes nothing.
    {
        CAnswers answers(kIdNo);
        const std::size_t mark = Commands().size();
        pane.OnCommand(CFileBrowserDialog::IdDelete);
        ASSERT_EQ(answers.m_Questions.size(), 1u);
        EXPECT_NE(answers.m_Questions[0].find(L"Delete directory deltree and all its content?"), std::wstring::npos);
        kittest::WaitUntil([] { return false; }, 300);
        EXPECT_TRUE(Only(Commands(mark), {"DELE", "RMD"}).empty());
        EXPECT_TRUE(fs::exists(Server().RootDir() / "deltree/one/two/c.txt"));
    }

    pane.m_ReloadInterval = 20;   // stands for the menu's 15 seconds
    ASSERT_TRUE(WaitListed(pane));
    pane.OnGridKeyDown(Qt::Key_F5);   // starts the reload timer with the short interval
    ASSERT_TRUE(WaitListed(pane, L"/"));
    ASSERT_TRUE(pane.IsReloadTimerActive());
    SelectRows(pane, {L"deltree"});
    CAnswers answers(kIdYes);
    std::vector<std::string> texts;
    CProgressWatch watch([&](CProgressDialog& dialog) {
        const std::string text = dialog.UI.Status->text().toStdString();
        if (texts.empty() || texts.back() != text)
            texts.push_back(text);
        return false;
    });
    const std::size_t mark = Commands().size();
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    EXPECT_FALSE(pane.IsDeleteRunning());

    // The server logs a command after its reply: wait (with a limit) until it logged the deletion's last one.
    kittest::WaitUntil([&] { return Only(Commands(mark), {"DELE", "RMD"}) == expected; }, 30000);
    const std::vector<std::string> commands = Commands(mark);
    EXPECT_EQ(Only(commands, {"DELE", "RMD"}), expected);
    // From the first command of the deletion to its last, the pane's folder was never listed.
    const auto first = std::find_if(commands.begin(), commands.end(), [](const std::string& c) { return c == "CWD /deltree/"; });
    const auto last = std::find(commands.begin(), commands.end(), "RMD /deltree/");
    ASSERT_NE(first, commands.end());
    ASSERT_NE(last, commands.end());
    EXPECT_EQ(std::count(first, last, std::string("CWD /")), 0);
    EXPECT_FALSE(fs::exists(Server().RootDir() / "deltree"));
    EXPECT_TRUE(fs::exists(Server().RootDir() / "kept.txt"));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Deleting file\r\n/deltree/one/two/c.txt"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Deleting directory\r\n/deltree/one/two/"), texts.end());
    // The pane lists its folder afterwards, and reloads again.
    EXPECT_TRUE(kittest::WaitUntil([&] { return !Contains(RowNames(pane), L"deltree") && Contains(RowNames(pane), L"kept.txt"); },
                                   5000));
    const std::size_t after = Commands().size();
    EXPECT_TRUE(kittest::WaitUntil([&] { return Only(Commands(after), {"CWD"}).size() >= 2; }, 30000));
}

TEST_F(PaneCommandsOnProftpd, ARefusedFileStopsTheDeletionAndCancelKeepsTheRest)
{
    Server().PutFile("fail/locked/b.txt", "x");
    for (int i = 0; i < 5; ++i)
        Server().PutFile("fail/f" + std::to_string(i) + ".txt", "x");
    for (int i = 0; i < 60; ++i)
        Server().PutFile("many/m" + std::to_string(100 + i) + ".txt", "x");
    std::vector<std::string> order;
    {
        std::shared_ptr<Ftp::IClient> client = Connected();
        order = ExpectedDeletion(*client, "/fail/");
    }
    CFileBrowserDialog& pane = Open(L"/");
    CAnswers answers(kIdYes);

    std::string title, text;
    CProgressWatch error = ErrorCloser(title, text);
    SelectRows(pane, {L"fail"});
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    ASSERT_TRUE(error.Done());
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.rfind("Error deleting file\r\n/fail/locked/b.txt\r\n\r\n", 0), 0u) << text;
    // What came before the refused file is gone, what came after it stays.
    const auto refused = std::find(order.begin(), order.end(), "DELE /fail/locked/b.txt");
    ASSERT_NE(refused, order.end());
    for (auto it = order.begin(); it != order.end(); ++it) {
        const std::string path = it->substr(it->find(' ') + 1);
        EXPECT_EQ(fs::exists(Server().RootDir() / path.substr(1)), it >= refused) << *it;
    }
    EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, L"/", 0); }, 30000));

    // Cancel while a long folder is deleted: what is done stays done, the rest stays.
    CProgressWatch cancel([&](CProgressDialog& dialog) {
        if (dialog.UI.Status->text().indexOf(QStringLiteral("m110.txt")) < 0)
            return false;
        dialog.UI.Cancel->click();
        return true;
    });
    SelectRows(pane, {L"many"});
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    ASSERT_TRUE(cancel.Done());
    int left = 0;
    for (const auto& file : fs::directory_iterator(Server().RootDir() / "many"))
        left += file.is_regular_file() ? 1 : 0;
    EXPECT_GT(left, 0);
    EXPECT_LT(left, 60);
    EXPECT_TRUE(fs::exists(Server().RootDir() / "many"));
    EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, L"/", 0); }, 30000));
    EXPECT_TRUE(Contains(RowNames(pane), L"many"));
}

// A listed name that no path may hold (here a line end in it, which the SFTP server lists whole)
// stops the deletion before anything is deleted, and the message names it: the deletion once went
// round it, deleted everything else and failed at its folder, which it kept from being empty.
TEST_F(PaneCommandsOnProftpd, ANameNoPathMayHoldStopsTheDeletionBeforeAnythingIsDeleted)
{
    for (const char* file : {"badname/a.txt", "badname/sub/b.txt", "badname/sub/line\nend.txt", "badname/z.txt"})
        Server().PutFile(file, "x");
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        if (question.MainInstruction == plib::TString(L"The server's host key is not known. Trust it?"))
            return plib::TString(L"1");
        return plib::TString(std::to_wstring(kIdYes));
    });
    struct SAnswersEnd {
        ~SAnswersEnd() { plib::SetTestAnswerFunction({}); }
    } answersEnd;
    CRegisteredFtpServer record = Record();
    record.Type = Ftp::SecureFtpText();
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(Server().SftpPort()));
    record.DefaultRemotePath = L"/";
    m_Pane = CreateFileBrowser(nullptr, record);
    m_Pane->resize(800, 500);
    m_Pane->show();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/")) << Server().LogTail();

    std::string title, text;
    CProgressWatch error = ErrorCloser(title, text);
    SelectRows(*m_Pane, {L"badname"});
    m_Pane->OnCommand(CFileBrowserDialog::IdDelete);
    ASSERT_TRUE(error.Done());
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Error deleting file\r\n/badname/sub/line\\x0Aend.txt\r\n\r\ninvalid name");
    for (const char* file : {"badname/a.txt", "badname/sub/b.txt", "badname/sub/line\nend.txt", "badname/z.txt"})
        EXPECT_TRUE(fs::exists(Server().RootDir() / file)) << file;
}

// The connection is lost right before a deletion: the client connects again, but the file whose
// removal the loss cut is not taken as deleted. The deletion stops there with "Error deleting file"
// and the loss, and the files stay.
TEST_F(PaneCommandsOnProftpd, AFileWhoseDeletionTheConnectionLostStopsTheDeletion)
{
    Server().PutFile("lost/a.txt", "x");
    Server().PutFile("lost/b.txt", "x");
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    CFileBrowserDialog& pane = Open(L"/lost/", relay.Port());
    CAnswers answers(kIdYes);
    std::string title, text;
    CProgressWatch error = ErrorCloser(title, text);
    SelectRows(pane, {L"a.txt", L"b.txt"});
    relay.CutOpenConnections();
    pane.OnCommand(CFileBrowserDialog::IdDelete);
    ASSERT_TRUE(error.Done()) << "the deletion ended without an error";
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.rfind("Error deleting file\r\n/lost/a.txt\r\n\r\n", 0), 0u) << text;
    EXPECT_TRUE(fs::exists(Server().RootDir() / "lost/a.txt"));
    EXPECT_TRUE(fs::exists(Server().RootDir() / "lost/b.txt"));
}

// The server goes away while a Delete lists a folder tree: the deletion waits as a transfer does
// (each refusal counts against the reconnection budget, with its pause, and every run of the budget
// connects again), lists the cut folder again once the server is back and deletes the whole tree,
// also when the server comes back only at the budget's last reconnection (before, the last run went
// to the listing over the dead connection: a 15 s outage stopped a Delete that the README says
// waits about 20 s). A server that stays away past the budget ends the deletion with the loss,
// having deleted nothing; it never waits on. The pane itself still says at once that nobody
// answers. Outages are events: the server comes back as the deletion's connection logs its refusal.
TEST_F(PaneCommandsOnProftpd, AnOutageWhileADeleteListsTheTreeIsWaitedForWithinTheBudget)
{
    const int budget = 3;
    const struct {
        const char* name;
        int backAfterRefusals;   // the server listens again once this many connections were refused; 0: never
    } cases[] = {
        {"back after the first refusal", 1},
        {"back at the budget's last reconnection", budget - 1},
        {"away past the budget", 0},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = "gone" + std::to_string(++round);
        for (const char* file : {"/d1/f1.txt", "/d2/f2.txt", "/d3/f3.txt"})
            Server().PutFile(top + file, "x");
        testsupport::CTcpRelay relay(Server().FtpPort());
        ASSERT_NE(relay.Port(), 0);
        CFileBrowserDialog& pane = Open(L"/", relay.Port());
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(pane.m_Client.get());
        ASSERT_NE(wrapper, nullptr);
        wrapper->SetReconnectBudget(budget);
        wrapper->SetReconnectPause(200);
        testsupport::CLogCapture session(wrapper->GetLoggerPtr());
        const auto refusals = testsupport::OnRefusal(session, c.backAfterRefusals, [&] { relay.Listen(); });
        CAnswers answers(kIdYes);
        std::string title, text;
        CProgressWatch error = ErrorCloser(title, text);
        relay.CutAtClientText("CWD /" + top + "/d2", false, true);
        SelectRows(pane, {W(top)});
        pane.OnCommand(CFileBrowserDialog::IdDelete);
        session.OnLine(nullptr);
        if (c.backAfterRefusals > 0) {
            EXPECT_EQ(refusals->load(), c.backAfterRefusals) << "the server came back at another moment";
            EXPECT_FALSE(error.Done()) << title << ": " << text << "\n" << session.Dump();
            EXPECT_FALSE(fs::exists(Server().RootDir() / top));
            EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, L"/", 0) && !Contains(RowNames(pane), W(top)); }, 30000));
        } else {
            relay.Listen();
            ASSERT_TRUE(kittest::WaitUntil([&] { return error.Done(); }, 30000)) << "the deletion did not end";
            EXPECT_EQ(title, "Error");
            EXPECT_EQ(text.rfind("Error retrieving content of\r\n/" + top + "/d2/\r\n\r\n", 0), 0u) << text;
            EXPECT_NE(text.find("refused"), std::string::npos) << "the last refusal's reason: " << text;
            for (const char* file : {"/d1/f1.txt", "/d2/f2.txt", "/d3/f3.txt"})
                EXPECT_TRUE(fs::exists(Server().RootDir() / (top + file))) << file;
        }
        // The pane's own connection tells a refusal at once again.
        EXPECT_FALSE(wrapper->GetRefusedConnectIsLoss());
    }
}

TEST_F(PaneCommandsOnProftpd, RenameAndNewFolderInPlace)
{
    Server().PutFile("edit/a.txt", "x");
    Server().PutFolder("edit/nomkd");
    CFileBrowserDialog& pane = Open(L"/edit/");
    CAnswers answers(1);

    // The same name sends nothing.
    std::size_t mark = Commands().size();
    SelectRows(pane, {L"a.txt"});
    pane.OnGridKeyDown(Qt::Key_F2);
    QLineEdit* editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    // A new name: renamed on the server, shown at once and in the next listing.
    pane.OnGridKeyDown(Qt::Key_F2);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("b.txt"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return Contains(RowNames(pane), L"b.txt"); }, 30000));
    // The server logs the rename after its reply, so after the row may show the new name.
    const std::vector<std::string> renamed{"RNFR /edit/a.txt", "RNTO /edit/b.txt"};
    kittest::WaitUntil([&] { return Only(Commands(mark), {"RNFR", "RNTO"}) == renamed; }, 30000);
    EXPECT_EQ(Only(Commands(mark), {"RNFR", "RNTO"}), renamed);
    pane.OnGridKeyDown(Qt::Key_F5);
    ASSERT_TRUE(WaitListed(pane, L"/edit/"));
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"nomkd", L"b.txt"}));

    // New folder: made on the server; left with Escape it vanishes.
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("made"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return fs::is_directory(Server().RootDir() / "edit/made"); }, 30000));
    EXPECT_TRUE(kittest::WaitUntil([&] { return Contains(RowNames(pane), L"made"); }, 30000));
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    ASSERT_NE(NameEditor(pane), nullptr);
    EXPECT_TRUE(Contains(RowNames(pane), L"New Folder"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Escape));
    EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, L"/edit/", 0) && !Contains(RowNames(pane), L"New Folder"); },
                                   5000));
    EXPECT_FALSE(fs::exists(Server().RootDir() / "edit/New Folder"));

    // A refused MKD: the message box with the server's answer.
    pane.ChangeDirectory(true, plib::TString(), L"/edit/nomkd/");
    ASSERT_TRUE(WaitListed(pane, L"/edit/nomkd/"));
    answers.m_Questions.clear();
    pane.OnCommand(CFileBrowserDialog::IdNewFolder);
    editor = NameEditor(pane);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("never"));
    ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
    ASSERT_TRUE(kittest::WaitUntil([&] { return !answers.m_Questions.empty(); }, 30000));
    EXPECT_NE(answers.m_Questions[0].find(L"Error. Could not create directory never : "), std::wstring::npos)
        << plib::TString(answers.m_Questions[0]).ToUtf8();
    EXPECT_NE(answers.m_Questions[0].find(L"Permission denied"), std::wstring::npos) << plib::TString(answers.m_Questions[0]).ToUtf8();
    EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(pane, L"/edit/nomkd/", 0) && RowNames(pane).empty(); }, 30000));
}

// A pane command that a lost connection cuts is never dropped without a word: the client
// connects again and relists, and the command says that it failed and why (the status line, and
// the message of a refused one), or, a new folder that is still missing, is made once more on the
// new session. The connection is cut at the command itself, before the server gets it or once the
// server has done it and before its answer comes. Before, every row but the refused-looking ones
// ended with "content retrieved" alone, and the new folder cut before its MKD was never made.
TEST_F(PaneCommandsOnProftpd, ACommandThatALostConnectionCutsSaysSoOrIsMadeOnceMore)
{
    enum ECommand { kRename, kRenameOntoTaken, kNewFolder, kCustom };
    struct Case {
        const char* what;
        ECommand command;
        const char* cutAt;                   // the command text at which the connection is cut
        bool afterReply;                     // cut once the server has done it
        std::vector<const char*> present;    // on the server afterwards, in the case's folder
        std::vector<const char*> absent;
        const wchar_t* said;                 // what the pane says (null: no failure)
    };
    const Case cases[] = {
        {"rename, cut before RNFR", kRename, "RNFR ", false, {"a.txt"}, {"b.txt"}, L"Error. Could not rename a.txt : "},
        {"rename, cut after RNTO", kRename, "RNTO ", true, {"b.txt"}, {"a.txt"}, L"Error. Could not rename a.txt : "},
        {"rename onto a taken name, cut before RNFR", kRenameOntoTaken, "RNFR ", false, {"a.txt", "t.txt"},
         {"t.txt.replaced"}, L"Error. Could not rename a.txt : "},
        {"rename onto a taken name, cut after the taken file went aside", kRenameOntoTaken, "RNTO ", true,
         {"a.txt", "t.txt.replaced"}, {"t.txt"}, L"Error. Could not rename a.txt : "},
        {"new folder, cut before MKD", kNewFolder, "MKD ", false, {"made"}, {}, nullptr},
        {"new folder, cut after MKD", kNewFolder, "MKD ", true, {"made"}, {}, L"Error. Could not create directory made : "},
        {"custom command, cut before it", kCustom, "SITE ", false, {"a.txt"}, {}, nullptr},
        {"custom command, cut after it", kCustom, "SITE ", true, {"a.txt"}, {}, nullptr},
    };
    testsupport::CTcpRelay relay(Server().FtpPort());
    ASSERT_NE(relay.Port(), 0);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "cut" + std::to_string(++row);
        Server().PutFile(folder + "/a.txt", "AAAA");
        if (c.command == kRenameOntoTaken)
            Server().PutFile(folder + "/t.txt", "TT");
        CFileBrowserDialog& pane = Open(W("/" + folder + "/"), relay.Port());
        CAnswers answers(1);
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(pane.m_Client.get());
        ASSERT_NE(wrapper, nullptr);
        const unsigned cutBefore = wrapper->GetCutCallCount();
        relay.CutAtClientText(c.cutAt, c.afterReply);
        std::unique_ptr<CCustomFtpCommandDialog> dialog;
        if (c.command == kNewFolder) {
            pane.OnCommand(CFileBrowserDialog::IdNewFolder);
            QLineEdit* editor = NameEditor(pane);
            ASSERT_NE(editor, nullptr);
            editor->setText(QStringLiteral("made"));
            ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
        } else if (c.command == kCustom) {
            dialog = std::make_unique<CCustomFtpCommandDialog>(pane.m_Client, pane.GetClientHandler(), &pane);
            dialog->UI.Command->setText(QString::fromStdString("SITE CHMOD 600 /" + folder + "/a.txt"));
            dialog->OnOK();
        } else {
            SelectRows(pane, {L"a.txt"});
            pane.OnGridKeyDown(Qt::Key_F2);
            QLineEdit* editor = NameEditor(pane);
            ASSERT_NE(editor, nullptr);
            editor->setText(c.command == kRename ? QStringLiteral("b.txt") : QStringLiteral("t.txt"));
            ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));
        }
        // The cut came, and the connection is back.
        ASSERT_TRUE(kittest::WaitUntil([&] { return wrapper->GetCutCallCount() != cutBefore; }, 30000));
        const std::wstring loss = TrResultText(wrapper->GetLastConnectionLoss()).ToStdWString();
        ASSERT_FALSE(loss.empty());
        if (c.command == kCustom) {
            // The response says that the command was cut, as it shows a refusal.
            EXPECT_TRUE(kittest::WaitUntil(
                [&] { return FromQString(dialog->UI.Response->toPlainText()).ToStdWString() == loss; }, 30000))
                << dialog->UI.Response->toPlainText().toStdString();
            dialog.reset();
        } else if (c.said) {
            // The failure's message stays until the user has read it: the reconnection's listing
            // follows the status line (a taken file cut while aside is shown as NAME.replaced).
            const auto told = [&] {
                return std::any_of(answers.m_Questions.begin(), answers.m_Questions.end(),
                                   [&](const std::wstring& question) { return question.find(c.said + loss) != std::wstring::npos; });
            };
            EXPECT_TRUE(kittest::WaitUntil(told, 30000)) << plib::TString(answers.m_Questions.empty() ? L"" : answers.m_Questions.back()).ToUtf8();
            EXPECT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, c.said + loss) == 1; }, 30000))
                << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        }
        // What the server holds, and the pane shows it.
        const fs::path root = Server().RootDir() / folder;
        for (const char* name : c.present) {
            EXPECT_TRUE(kittest::WaitUntil([&] { return fs::exists(root / name); }, 30000)) << name;
            EXPECT_TRUE(kittest::WaitUntil([&] { return Contains(RowNames(pane), W(name)); }, 30000)) << name;
        }
        for (const char* name : c.absent)
            EXPECT_FALSE(fs::exists(root / name)) << name;
        if (!c.said && c.command == kNewFolder) {
            EXPECT_TRUE(answers.m_Questions.empty());
            EXPECT_EQ(CountLines(pane, L"Error. Could not create directory made : "), 0);
        }
    }
}

TEST_F(PaneCommandsOnProftpd, ARenameOntoAnExistingNameAsksFirstAndTheListingIsTheServers)
{
    Server().PutFile("ren/a.txt", "AAAA");
    Server().PutFile("ren/b.txt", "BB");
    Server().PutFile("ren/d1/x.txt", "x");
    Server().PutFile("ren/d2/y.txt", "y");
    CFileBrowserDialog& pane = Open(L"/ren/");
    CheckRenameOntoExistingNames(pane, Server().RootDir() / "ren");
}

// ProFTPD's RNTO replaces what has the new name: a name elsewhere or made since the listing was
// replaced without a question, and "Yes" deleted the taken file before a rename that then failed.
TEST_F(PaneCommandsOnProftpd, ARenameMeetsTakenNamesWhereverTheyAreAndAFailedOneKeepsTheTakenFile)
{
    Server().PutFolder("taken");
    CFileBrowserDialog& pane = Open(L"/taken/");
    const std::size_t mark = Commands().size();
    CheckRenamesOntoNamesTheListingDoesNotShow(
        pane, Server().RootDir() / "taken", L"/taken/",
        [this](const std::string& relative, const std::string& bytes) { Server().PutFile("taken/" + relative, bytes); },
        true);
    // The failed rows moved the taken file aside, tried and put it back; nothing was deleted but
    // what a rename had replaced.
    const std::vector<std::string> putBack{"RNFR /taken/w/b.txt.replaced", "RNTO /taken/w/b.txt"};
    // The server logs a command after its reply: wait (with a limit) until the put-back is logged.
    kittest::WaitUntil([&] {
        const std::vector<std::string> logged = Only(Commands(mark), {"RNFR", "RNTO", "DELE"});
        return std::search(logged.begin(), logged.end(), putBack.begin(), putBack.end()) != logged.end();
    }, 30000);
    const std::vector<std::string> commands = Only(Commands(mark), {"RNFR", "RNTO", "DELE"});
    EXPECT_NE(std::search(commands.begin(), commands.end(), putBack.begin(), putBack.end()), commands.end());
    for (const std::string& command : commands) {
        if (command.rfind("DELE ", 0) == 0) {
            EXPECT_NE(command.find(".replaced"), std::string::npos) << command;
        }
    }
}

// The same table over ProFTPD's SFTP module, whose rename never replaces.
TEST_F(PaneCommandsOnProftpd, ARenameOverSftpMeetsTakenNamesWhereverTheyAreAndAFailedOneKeepsTheTakenFile)
{
    Server().PutFolder("sftp-taken");
    const std::string knownHosts = (s_LogDir->Path() / "known_hosts").string();
    testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, Server().SftpPort());
    CRegisteredFtpServer record = Record();
    record.Type = Ftp::SecureFtpText();
    record.Address = W("127.0.0.1:" + std::to_string(Server().SftpPort()));
    record.DefaultRemotePath = L"/sftp-taken/";
    m_Pane = OpenRemotePane(record, knownHosts);
    m_Pane->resize(800, 500);
    m_Pane->show();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/sftp-taken/")) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    CheckRenamesOntoNamesTheListingDoesNotShow(
        *m_Pane, Server().RootDir() / "sftp-taken", L"/sftp-taken/",
        [this](const std::string& relative, const std::string& bytes) { Server().PutFile("sftp-taken/" + relative, bytes); },
        true);
}

TEST_F(PaneCommandsOnProftpd, ARefusalOverSftpCarriesTheServersWords)
{
    Server().PutFolder("sftp-refused");
    const std::string knownHosts = (s_LogDir->Path() / "known_hosts").string();
    testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, Server().SftpPort());
    CRegisteredFtpServer record = Record();
    record.Type = Ftp::SecureFtpText();
    record.Address = W("127.0.0.1:" + std::to_string(Server().SftpPort()));
    record.DefaultRemotePath = L"/sftp-refused/";
    auto sessionLog = std::make_shared<ftptest::CLogCollector>();
    {
        CFactoryScope factory([&](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
            client->GetLogger()->SetWriter(sessionLog);
            return client;
        });
        m_Pane = CreateFileBrowser(nullptr, record);
    }
    m_Pane->resize(800, 500);
    m_Pane->show();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/sftp-refused/")) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    CheckNewFolderRefusalSaysTheServersWords(
        *m_Pane, [this] { Server().PutFile("sftp-refused/taken.txt", "x"); }, L"File already exists",
        *sessionLog);
}

TEST_F(PaneCommandsOnProftpd, CopyUrlNamesTheSelectionOrTheFolder)
{
    Server().PutFile("pub/a.txt", "x");
    Server().PutFile("pub/docs/d.txt", "x");
    CFileBrowserDialog& pane = Open(L"/pub/");
    const std::string base = "ftp://127.0.0.1:" + std::to_string(Server().FtpPort());
    SelectRows(pane, {L"a.txt", L"docs"});
    pane.OnCommand(CFileBrowserDialog::IdCopyUrl);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), base + "/pub/docs/\n" + base + "/pub/a.txt");
    pane.UI.FileList->GetView()->clearSelection();
    pane.OnCommand(CFileBrowserDialog::IdCopyUrl);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), base + "/pub");
}

// ---- OpenSSH: links are removed, never entered ----------------------------------------------------

class PaneCommandsOnSshd : public testsupport::CSshdFixture {
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        EnsureApplication();
        std::ofstream known(m_KnownHosts);
        for (const auto& key : Server().HostKeys())
            known << "[127.0.0.1]:" << Server().Port() << " " << key.algorithm << " " << key.publicKeyBase64 << "\n";
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    // A pane on the server's account showing `folder`, with the server's host keys trusted; its
    // connection's log goes to m_SessionLog.
    FileBrowserPtr Open(const std::wstring& folder)
    {
        CFactoryScope factory([known = m_KnownHosts, log = m_SessionLog](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            auto client = Ftp::CreateClientForServer(server);
            if (auto sftp = std::dynamic_pointer_cast<Ftp::CSftpClient>(client->GetInnerClient()))
                sftp->SetKnownHostsPath(W(known));
            client->GetLogger()->SetWriter(log);
            return client;
        });
        CRegisteredFtpServer record;
        record.Name = L"sshd";
        record.Address = W("127.0.0.1:" + std::to_string(Server().Port()));
        record.Type = Ftp::SecureFtpText();
        record.UserName = W(Server().User().name);
        record.Password = W(Server().User().password);
        record.DefaultRemotePath = folder;
        record.Timeout = 10;
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        pane->resize(800, 500);
        pane->show();
        return pane;
    }

    testsupport::CTempDir m_Dir{"corvane-pane-cmd-sshd"};
    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
    std::shared_ptr<ftptest::CLogCollector> m_SessionLog = std::make_shared<ftptest::CLogCollector>();
    FileBrowserPtr m_Pane;
};

// OpenSSH's sftp-server gives a refusal of its own kind only the word "Failure": that is what the
// message names, never "Error".
TEST_F(PaneCommandsOnSshd, ARefusalCarriesTheServersWords)
{
    const fs::path home = Server().HomeDir();
    fs::remove_all(home / "refused");
    Server().PutFolder("refused");
    const std::wstring folder = W(home.string() + "/refused/");
    m_Pane = Open(folder);
    ASSERT_TRUE(WaitListed(*m_Pane, folder)) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    CheckNewFolderRefusalSaysTheServersWords(*m_Pane, [this] { Server().PutFile("refused/taken.txt", "x"); }, L"Failure",
                                             *m_SessionLog);
}

TEST_F(PaneCommandsOnSshd, ARenameOntoAnExistingNameAsksFirstAndTheListingIsTheServers)
{
    const fs::path home = Server().HomeDir();
    fs::remove_all(home / "ren");
    Server().PutFile("ren/a.txt", "AAAA");
    Server().PutFile("ren/b.txt", "BB");
    Server().PutFile("ren/d1/x.txt", "x");
    Server().PutFile("ren/d2/y.txt", "y");
    m_Pane = Open(W(home.string() + "/ren/"));
    ASSERT_TRUE(WaitListed(*m_Pane, W(home.string() + "/ren/"))) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    CheckRenameOntoExistingNames(*m_Pane, home / "ren");
}

TEST_F(PaneCommandsOnSshd, ARenameMeetsTakenNamesWhereverTheyAreAndAFailedOneKeepsTheTakenFile)
{
    const fs::path home = Server().HomeDir();
    fs::remove_all(home / "taken");
    Server().PutFolder("taken");
    const std::wstring folder = W(home.string() + "/taken/");
    m_Pane = Open(folder);
    ASSERT_TRUE(WaitListed(*m_Pane, folder)) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    CheckRenamesOntoNamesTheListingDoesNotShow(
        *m_Pane, home / "taken", folder,
        [this](const std::string& relative, const std::string& bytes) { Server().PutFile("taken/" + relative, bytes); },
        true);
}

TEST_F(PaneCommandsOnSshd, ALinkIsRemovedAndWhatItPointsToStays)
{
    const fs::path home = Server().HomeDir();
    fs::remove_all(home / "links");
    fs::remove_all(home / "outside");
    Server().PutFile("outside/deep/kept.txt", "x");
    Server().PutFile("links/tree/own.txt", "x");
    fs::create_directory_symlink(home / "outside", home / "links/tree/inner-link");
    fs::create_directory_symlink(home / "outside/deep", home / "links/top-link");

    m_Pane = Open(W(home.string() + "/links/"));
    ASSERT_TRUE(WaitListed(*m_Pane, W(home.string() + "/links/"))) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();

    CAnswers answers(kIdYes);
    SelectRows(*m_Pane, {L"tree", L"top-link"});
    m_Pane->OnCommand(CFileBrowserDialog::IdDelete);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "links/tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "links/top-link")));
    EXPECT_TRUE(fs::exists(home / "outside/deep/kept.txt"));
    EXPECT_TRUE(kittest::WaitUntil([&] { return WaitListed(*m_Pane, {}, 0) && RowNames(*m_Pane).empty(); }, 10000));
}

} // namespace
