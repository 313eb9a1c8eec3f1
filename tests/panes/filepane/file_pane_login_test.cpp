// The pane's log-in: the credential question after a refused log-in, its dialog, start folders
// taken from the server after log-in, and new credentials that hold for later connections.
#include "pane_test_support.h"
#include "../../queue/job_test_support.h"

#include "base/test_answers.h"
#include "uikit/authentication_dialog.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"
#include "../../app/shell_program.h"
#include "support/scoped_env.h"
#include "support/stand_in.h"
#include "../../transfer/ftp_test_support.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QPointer>
#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

// Answers "auth" questions with `answer` and counts them, while it lives; `whileAsked` runs before
// each answer, while the question is open. With a list, the questions get its answers in turn (the
// last one again after the list).
class CAuthAnswers {
public:
    explicit CAuthAnswers(std::wstring answer, std::function<void()> whileAsked = {})
        : CAuthAnswers(std::vector<std::wstring>{std::move(answer)}, std::move(whileAsked))
    {
    }
    CAuthAnswers(std::vector<std::wstring> answers, std::function<void()> whileAsked)
    {
        plib::SetTestAnswerFunction([this, answers, whileAsked](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind != L"auth")
                return std::nullopt;
            const std::size_t index = std::min<std::size_t>(m_Asked++, answers.size() - 1);
            if (whileAsked)
                whileAsked();
            return plib::TString(answers[index]);
        });
    }
    ~CAuthAnswers() { plib::SetTestAnswerFunction({}); }
    int Asked() const { return m_Asked.load(); }

private:
    std::atomic<int> m_Asked{0};
};

// ---- The dialog -----------------------------------------------------------------------------------

TEST(AuthenticationDialog, StartsFilledAndTicksRememberOnlyWithASavedPassword)
{
    EnsureApplication();
    struct Case {
        const wchar_t* user;
        const wchar_t* password;
        bool saved;   // the password shown is the one the server list holds
        bool ticked;
    } cases[] = {
        {L"alice", L"secret", true, true},
        {L"alice", L"typed", false, false},
        {L"alice", L"", true, false},
        {L"", L"", false, false},
    };
    for (const Case& c : cases) {
        CAuthenticationDialog dialog(nullptr, c.user, c.password, c.saved, plib::TString());
        dialog.show();
        EXPECT_EQ(FromQString(dialog.UI.UserName->text()).ToStdWString(), c.user);
        EXPECT_EQ(FromQString(dialog.UI.Password->text()).ToStdWString(), c.password);
        EXPECT_EQ(dialog.UI.Password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.UI.Remember->isChecked(), c.ticked) << c.password;
    }
}

TEST(AuthenticationDialog, OkNeedsAUserNameThenAPassword)
{
    EnsureApplication();
    struct Case {
        const wchar_t* user;
        const wchar_t* password;
        bool accepted;
        const char* warning;
    } cases[] = {
        {L"", L"secret", false, "Please enter a user name."},
        {L"", L"", false, "Please enter a user name."},
        {L"bob", L"", false, "Please enter a user password."},
        {L"bob", L"pw", true, nullptr},
    };
    for (const Case& c : cases) {
        CAuthenticationDialog dialog(nullptr, L"x", L"", false, plib::TString());
        dialog.show();
        dialog.UI.UserName->setText(QString::fromWCharArray(c.user));
        dialog.UI.Password->setText(QString::fromWCharArray(c.password));
        dialog.UI.Remember->setChecked(true);
        dialog.OnOK();
        kittest::Settle();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted) << c.warning;
        if (c.warning) {
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(BalloonTexts(dialog).join(' ').contains(QString::fromUtf8(c.warning)))
                << BalloonTexts(dialog).join('|').toStdString();
        } else {
            EXPECT_EQ(dialog.m_UserName.ToStdWString(), c.user);
            EXPECT_EQ(dialog.m_Password.ToStdWString(), c.password);
            EXPECT_TRUE(dialog.m_RememberPassword);
        }
    }
}

TEST(AuthenticationDialog, TestAnswersGiveCredentialsOrCancel)
{
    struct Case {
        const wchar_t* answer;
        bool ok;
        const wchar_t* user;
        const wchar_t* password;
        bool remember;
    } cases[] = {
        {L"alice,secret1,1", true, L"alice", L"secret1", true},
        {L"bob,a,b,c,0", true, L"bob", L"a,b,c", false},
        {L"bob,,1", false, L"", L"", false},
        {L",pw,1", false, L"", L"", false},
        {L"bob", false, L"", L"", false},
        {L"", false, L"", L"", false},
    };
    for (const Case& c : cases) {
        auto parsed = CAuthenticationDialog::ParseTestAnswer(c.answer);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.answer;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->UserName.ToStdWString(), c.user);
        EXPECT_EQ(parsed->Password.ToStdWString(), c.password);
        EXPECT_EQ(parsed->Remember, c.remember);
    }
}

// ---- Start folders with a scripted server -----------------------------------------------------------

class CLoginFolderClient : public CScriptedClient {
public:
    explicit CLoginFolderClient(std::wstring folder) : m_Folder(std::move(folder)) {}
    Ftp::ErrorCode GetCurrentDirectory(plib::TString& path) override
    {
        ++m_Asked;
        path = m_Folder;
        return Ftp::ErrorCode();
    }
    std::atomic<int> m_Asked{0};

private:
    std::wstring m_Folder;
};

TEST(PaneStartFolder, AnEmptyOrRootStartFolderIsTheServersLoginFolder)
{
    EnsureApplication();
    struct Case {
        const wchar_t* recordPath;
        const wchar_t* shown;
        bool asks;
    } cases[] = {
        {L"/", L"/home/u/", true},
        {L"", L"/home/u/", true},
        {L"/pub/", L"/pub/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "record path " << QString::fromWCharArray(c.recordPath).toStdString());
        auto inner = std::make_shared<CLoginFolderClient>(L"/home/u/");
        inner->AddFolder(L"/home/u/", {Entry(L"home.txt", false, 1)});
        inner->AddFolder(L"/pub/", {Entry(L"pub.txt", false, 1)});
        auto scope = ScriptedFactory(inner);
        CRegisteredFtpServer record;
        record.Name = L"scripted";
        record.Address = L"127.0.0.1:21";
        record.Type = Ftp::PlainFtpText();
        record.DefaultRemotePath = c.recordPath;
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        ASSERT_TRUE(WaitListed(*pane, c.shown));
        EXPECT_EQ(inner->m_Asked.load() > 0, c.asks);
        EXPECT_EQ(CountLines(*pane, L"Successfully connected to 127.0.0.1:21"), 1);
        EXPECT_EQ(inner->Listed().front(), c.shown);
        pane.reset();
        kittest::Settle();
    }
}

TEST(PaneStartFolder, TheLocalPaneNeverAsksForAFolderNorSaysConnected)
{
    EnsureApplication();
    testsupport::CTempDir dir("corvane-login-local");
    FileBrowserPtr pane = CreateFileBrowser(nullptr, LocalRecord(dir.Path().string() + "/"));
    ASSERT_TRUE(WaitListed(*pane));
    EXPECT_EQ(CountLines(*pane, L"Successfully connected"), 0);
    pane.reset();
    kittest::Settle();
}

// The password saved for the server `name`; "<none>" when none is saved.
std::wstring SavedPasswordOf(const plib::TString& name)
{
    CRegisteredFtpServer saved;
    return FindRegisteredServer(name, saved) ? saved.Password.ToStdWString() : L"<none>";
}

// Saves `record` with the password "WrongPw1" and opens a pane for it with `open`, once per case:
// the questions get the case's answers in turn (the record's user with a wrong or the `good`
// password, remembered or not, or a cancel). The saved password stays "WrongPw1" while each
// question is open and ends as the case says: only a remembered password that logged in is saved.
void ExpectRememberedOnlyOnceAccepted(CRegisteredFtpServer record, const std::wstring& good,
                                      const std::function<FileBrowserPtr(const CRegisteredFtpServer&)>& open)
{
    const std::wstring saved = L"WrongPw1";
    struct Case {
        const char* what;
        std::vector<std::wstring> answers;   // each question's answer without the user name; empty cancels
        std::wstring savedAfter;
    } cases[] = {
        {"right, remembered", {good + L",1"}, good},
        {"right, not remembered", {good + L",0"}, saved},
        {"wrong, remembered, then cancelled", {L"AlsoWrong2,1", L""}, saved},
        {"wrong, remembered, then right not remembered", {L"AlsoWrong2,1", good + L",0"}, saved},
        {"wrong, not remembered, then right remembered", {L"AlsoWrong2,0", good + L",1"}, good},
    };
    record.Password = saved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        ASSERT_TRUE(AddRegisteredServer(record));
        std::vector<std::wstring> answers;
        for (const std::wstring& answer : c.answers)
            answers.push_back(answer.empty() ? answer : record.UserName.ToStdWString() + L"," + answer);
        std::vector<std::wstring> savedWhileAsked;
        CAuthAnswers asked(answers, [&] { savedWhileAsked.push_back(SavedPasswordOf(record.Name)); });
        FileBrowserPtr pane = open(record);
        if (c.answers.back().empty()) {
            ASSERT_TRUE(kittest::WaitUntil([&] { return asked.Asked() == static_cast<int>(answers.size()); }, 30000))
                << StatusLinesQ(*pane).join('\n').toStdString();
            kittest::Settle();
        } else {
            ASSERT_TRUE(WaitListed(*pane)) << StatusLinesQ(*pane).join('\n').toStdString();
            EXPECT_EQ(pane->m_LastListResult.code, 0);
        }
        EXPECT_EQ(asked.Asked(), static_cast<int>(answers.size()));
        EXPECT_EQ(savedWhileAsked, std::vector<std::wstring>(answers.size(), saved));
        EXPECT_EQ(SavedPasswordOf(record.Name), c.savedAfter);
        pane.reset();
        kittest::Settle();
    }
}

// Answers the log-in questions in the dialog itself, as a user does: each open question is read
// (its user, its password, whether "Remember password" is ticked), then given the next password of
// the list, with the box set as that answer says or left as the question showed it, and OK.
class CDialogAnswers {
public:
    struct SAnswer {
        std::wstring password;
        std::optional<bool> remember;   // nullopt: the box left as it was shown
    };
    struct SShown {
        std::wstring user;
        std::wstring password;
        bool ticked = false;
        bool operator==(const SShown&) const = default;
    };

    explicit CDialogAnswers(std::vector<SAnswer> answers) : m_Answers(std::move(answers))
    {
        EXPECT_FALSE(plib::IsTestAnswerProviderActive());
        m_Timer.setInterval(20);
        QObject::connect(&m_Timer, &QTimer::timeout, [this] { AnswerOpenQuestion(); });
        m_Timer.start();
    }
    const std::vector<SShown>& Shown() const { return m_Shown; }

private:
    void AnswerOpenQuestion()
    {
        auto* dialog = qobject_cast<CAuthenticationDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog == m_Answered)
            return;
        m_Answered = dialog;
        m_Shown.push_back({FromQString(dialog->UI.UserName->text()).ToStdWString(),
                           FromQString(dialog->UI.Password->text()).ToStdWString(), dialog->UI.Remember->isChecked()});
        if (m_Shown.size() > m_Answers.size()) {
            dialog->reject();
            return;
        }
        const SAnswer& answer = m_Answers[m_Shown.size() - 1];
        dialog->UI.Password->setText(QString::fromStdWString(answer.password));
        if (answer.remember)
            dialog->UI.Remember->setChecked(*answer.remember);
        dialog->OnOK();
    }

    std::vector<SAnswer> m_Answers;
    std::vector<SShown> m_Shown;
    QPointer<CAuthenticationDialog> m_Answered;
    QTimer m_Timer;
};

// The password that any file written from the pane's record holds (the layout, the transfer list,
// a server registered from the pane): the record written to a list of its own and read back.
std::wstring PasswordWrittenFrom(const CRegisteredFtpServer& record, const fs::path& folder)
{
    const plib::TString path = W((folder / "written.xml").string());
    EXPECT_TRUE(SaveServerList(path, {record}, L"Servers", L"Server"));
    std::vector<CRegisteredFtpServer> read;
    EXPECT_TRUE(LoadServerList(path, read, L"./*"));
    return read.size() == 1 ? read.front().Password.ToStdWString() : L"<none>";
}

// A password typed in the log-in question is kept only where the user ticked "Remember password"
// in that question: the box starts ticked only for the password the server list holds, so a
// mistyped password answered without it comes back with the box clear, and the right one then
// accepted as shown is saved nowhere, neither in the list nor in what the pane's record writes.
// `saved`: the record is in the server list (else a Quick connect pane's, with its own password).
void ExpectTypedPasswordKeptOnlyWhereTicked(CRegisteredFtpServer record, const std::wstring& good,
                                            const fs::path& folder,
                                            const std::function<FileBrowserPtr(const CRegisteredFtpServer&)>& open)
{
    using SAnswer = CDialogAnswers::SAnswer;
    using SShown = CDialogAnswers::SShown;
    const std::wstring user = record.UserName.ToStdWString();
    record.Password = L"WrongPw1";
    struct Case {
        const char* what;
        bool saved;
        std::vector<SAnswer> answers;
        std::vector<SShown> shown;
        std::wstring savedAfter;
        std::wstring written;   // what the pane's record writes to a file at the end
    } cases[] = {
        {"saved, a typo unticked, then the right one as shown", true,
         {{L"AlsoWrong2", false}, {good, std::nullopt}},
         {{user, L"WrongPw1", true}, {user, L"AlsoWrong2", false}}, L"WrongPw1", L""},
        {"saved, a typo ticked, then the right one as shown", true,
         {{L"AlsoWrong2", true}, {good, std::nullopt}},
         {{user, L"WrongPw1", true}, {user, L"AlsoWrong2", false}}, L"WrongPw1", L""},
        {"not saved, a typo as shown, then the right one as shown", false,
         {{L"AlsoWrong2", std::nullopt}, {good, std::nullopt}},
         {{user, L"WrongPw1", false}, {user, L"AlsoWrong2", false}}, L"<none>", L""},
        {"not saved, the right one ticked", false,
         {{good, true}},
         {{user, L"WrongPw1", false}}, good, good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        if (c.saved) {
            ASSERT_TRUE(AddRegisteredServer(record));
        }
        CDialogAnswers answers(c.answers);
        FileBrowserPtr pane = open(record);
        ASSERT_TRUE(WaitListed(*pane)) << StatusLinesQ(*pane).join('\n').toStdString();
        EXPECT_EQ(pane->m_LastListResult.code, 0);
        EXPECT_EQ(answers.Shown(), c.shown);
        EXPECT_EQ(SavedPasswordOf(record.Name), c.savedAfter);
        EXPECT_EQ(PasswordWrittenFrom(pane->m_Server, folder), c.written);
        pane.reset();
        kittest::Settle();
    }
}

// A pane fixture whose test program has a data folder of its own (its current folder), where the
// server list is written. A derived SetUp returns at once when IsSkipped() or HasFatalFailure().
template <class TServerFixture>
class CLoginFixture : public CPaneServerFixture<TServerFixture> {
protected:
    void SetUp() override
    {
        CPaneServerFixture<TServerFixture>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        m_Previous = fs::current_path();
        fs::current_path(m_Dir.Path());   // the data folder of a test program
    }
    void TearDown() override
    {
        CPaneServerFixture<TServerFixture>::TearDown();
        if (!m_Previous.empty())
            fs::current_path(m_Previous);
    }

    testsupport::CTempDir m_Dir{"corvane-login"};
    fs::path m_Previous;
};

// ---- ProFTPD: a refused log-in and new credentials ------------------------------------------------

class LoginOnProftpd : public CLoginFixture<testsupport::CProftpdFixture> {
protected:
    static void SetUpTestSuite()
    {
        testsupport::SProftpdOptions options;
        options.idleTimeoutSeconds = 2;
        StartServer(options);
    }
    void SetUp() override
    {
        CLoginFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Server().PutFile("in/file.txt", "file");
    }

    CRegisteredFtpServer Record(const std::string& password) const
    {
        CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(Server());
        record.Password = W(password);
        record.DefaultRemotePath = L"/in/";
        return record;
    }
    std::wstring SavedPassword() { return SavedPasswordOf(L"proftpd"); }
    std::wstring Where() const { return W("127.0.0.1:" + std::to_string(Server().FtpPort())); }
};

TEST_F(LoginOnProftpd, AWrongPasswordAsksAndTheNewOneHoldsForLaterConnections)
{
    const std::wstring good = W(Server().Alice().password);
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remembered" : "not remembered");
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        ASSERT_TRUE(AddRegisteredServer(Record("wrong")));
        CAuthAnswers answers(W(Server().Alice().name) + L"," + good + (remember ? L",1" : L",0"));
        m_Pane = CreateFileBrowser(nullptr, Record("wrong"));
        ASSERT_TRUE(WaitListed(*m_Pane, L"/in/")) << Server().LogTail();
        EXPECT_EQ(answers.Asked(), 1);
        EXPECT_EQ(CountLines(*m_Pane, L"Successfully connected to " + Where()), 1);
        EXPECT_EQ(RowNames(*m_Pane).back(), L"file.txt");
        EXPECT_EQ(SavedPassword(), remember ? good : L"wrong");
        EXPECT_EQ(m_Pane->m_Server.Password.ToStdWString(), good);

        // A transfer start takes the live connection; the next listing logs in again.
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Pane->m_Client.get());
        ASSERT_NE(wrapper, nullptr);
        std::shared_ptr<Ftp::CClientEx> detached = wrapper->DetachConnection();
        EXPECT_EQ(detached->GetServer().Password.ToStdWString(), good);
        m_Pane->OnGridKeyDown(Qt::Key_F5);
        ASSERT_TRUE(WaitListed(*m_Pane, L"/in/"));
        EXPECT_EQ(m_Pane->m_LastListResult.code, 0) << m_Pane->m_LastListResult.GetText(true).ToUtf8();

        // The server drops the idle sessions (this pane's and the detached one's): F5 reconnects and
        // lists the same folder, no error row.
        ASSERT_TRUE(kittest::WaitUntil([&] { return jobtest::Descendants(Server().Pid()).empty(); }, 30000));
        m_Pane->OnGridKeyDown(Qt::Key_F5);
        ASSERT_TRUE(kittest::WaitUntil([&] { return wrapper->GetReconnectionCount() > 0; }, 10000));
        ASSERT_TRUE(WaitListed(*m_Pane, L"/in/"));
        EXPECT_TRUE(kittest::WaitUntil([&] { return RowNames(*m_Pane) == std::vector<std::wstring>{L"file.txt"}; }, 10000))
            << QStringList(StatusLinesQ(*m_Pane)).join('\n').toStdString();
        EXPECT_EQ(answers.Asked(), 1);
        m_Pane.reset();
        kittest::Settle();
    }
}

TEST_F(LoginOnProftpd, ARememberedPasswordGoesToTheSavedRecordAndLeavesItsOtherFields)
{
    const std::wstring user = W(Server().Alice().name);
    const std::wstring good = W(Server().Alice().password);
    struct Case {
        const char* what;
        bool saved;   // the server is in the list when the pane opens
    };
    for (const Case& c : {Case{"saved, changed in the server manager while asked", true}, Case{"not saved", false}}) {
        SCOPED_TRACE(c.what);
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        if (c.saved) {
            ASSERT_TRUE(AddRegisteredServer(Record("wrong")));
        }
        CRegisteredFtpServer changed = Record("wrong");
        changed.DefaultRemotePath = L"/elsewhere/";
        changed.BookmarkFolders = {{L"mark", L"", L"/in/"}};
        changed.Timeout = 30;
        CAuthAnswers answers(user + L"," + good + L",1", [&] {
            if (c.saved) {
                EXPECT_TRUE(UpdateRegisteredServer(changed, changed.Name));
            }
        });
        m_Pane = CreateFileBrowser(nullptr, Record("wrong"));
        ASSERT_TRUE(WaitListed(*m_Pane, L"/in/")) << Server().LogTail();
        EXPECT_EQ(answers.Asked(), 1);

        CRegisteredFtpServer saved;
        ASSERT_TRUE(FindRegisteredServer(L"proftpd", saved));
        EXPECT_EQ(saved.UserName.ToStdWString(), user);
        EXPECT_EQ(saved.Password.ToStdWString(), good);
        // A saved record keeps what changed meanwhile; a new one is the pane's record.
        const CRegisteredFtpServer& expected = c.saved ? changed : Record("wrong");
        EXPECT_EQ(saved.DefaultRemotePath.ToStdWString(), expected.DefaultRemotePath.ToStdWString());
        EXPECT_EQ(saved.Timeout, expected.Timeout);
        EXPECT_EQ(saved.BookmarkFolders.size(), expected.BookmarkFolders.size());
        m_Pane.reset();
        kittest::Settle();
    }
}

// A password answered with "Remember password" is saved once the server accepted it (230 over FTP):
// a mistyped one never replaces the saved password, also when a right one without "Remember
// password" follows it.
TEST_F(LoginOnProftpd, ARememberedPasswordIsSavedOnlyOnceTheServerAcceptedIt)
{
    ExpectRememberedOnlyOnceAccepted(Record(""), W(Server().Alice().password),
                                     [](const CRegisteredFtpServer& record) { return CreateFileBrowser(nullptr, record); });
}

TEST_F(LoginOnProftpd, ATypedPasswordIsKeptOnlyWhereRememberPasswordWasTicked)
{
    ExpectTypedPasswordKeptOnlyWhereTicked(Record(""), W(Server().Alice().password), m_Dir.Path(),
                                           [](const CRegisteredFtpServer& record) { return CreateFileBrowser(nullptr, record); });
}

TEST_F(LoginOnProftpd, ACancelledQuestionKeepsTheErrorRowsAndTheRecord)
{
    CAuthAnswers answers(L"");
    m_Pane = CreateFileBrowser(nullptr, Record("wrong"));
    ASSERT_TRUE(kittest::WaitUntil([&] { return answers.Asked() == 1; }, 10000));
    kittest::Settle();
    const std::vector<std::wstring> rows = RowNames(*m_Pane);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], L"Could not connect to " + Where() + L".");
    EXPECT_EQ(CountLines(*m_Pane, L"Error. Could not connect to " + Where()), 1);
    EXPECT_EQ(m_Pane->m_Server.Password.ToStdWString(), L"wrong");
    EXPECT_EQ(answers.Asked(), 1);
}

// ---- The FTP log-in's replies ----------------------------------------------------------------------

// The command lines of a peer's log that begin with `start`, in order.
std::vector<std::string> LoggedStarting(const std::string& log, const std::string& start)
{
    std::vector<std::string> lines;
    for (const std::string& command : ftptest::LoggedCommands(log))
        if (command.rfind(start, 0) == 0)
            lines.push_back(command);
    return lines;
}

class LoginReplies : public testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        m_Previous = fs::current_path();
        fs::current_path(m_Dir.Path());   // the data folder of a test program
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
        fs::current_path(m_Previous);
    }

    testsupport::CTempDir m_Dir{"corvane-login-replies"};
    fs::path m_Previous;
    FileBrowserPtr m_Pane;
};

// Only 230 (or 202 to PASS) is a log-in. A server that wants an account as well (332) has not let the
// user in: the pane says so and asks nothing, and a password typed for it with "Remember password" is
// not saved over the saved one. 230 to USER is a log-in without a password: PASS is not sent.
TEST_F(LoginReplies, OnlyALoginTheServerConfirmedOpensThePaneOrSavesAPassword)
{
    struct Case {
        const char* what;
        std::string user, wrong, pass;    // the server's replies (see LoginRepliesScript)
        std::vector<std::wstring> answers;  // the questions' answers
        bool listed;
        std::wstring said;                // a status line holds it ("" for none)
        std::vector<std::string> passLines;
    } cases[] = {
        {"332 to PASS, a typo answered with Remember password", "331 Password required", "530 Login incorrect.",
         "332 Need account for login.", {L"alice,Typo2,1"}, false, L"The server wants an account (ACCT)",
         {"PASS WrongPw1", "PASS Typo2"}},
        {"332 to USER", "332 Need account for login.", "230 in", "230 in", {}, false,
         L"The server wants an account (ACCT)", {}},
        {"230 to USER", "230 Logged in without a password", "503 Already logged in", "503 Already logged in", {},
         true, L"", {}},
        {"202 to PASS", "331 Password required", "202 No password needed here", "202 No password needed here", {},
         true, L"", {"PASS WrongPw1"}},
        {"331 to PASS", "331 Password required", "331 Password required", "331 Password required", {}, false,
         L"The server did not confirm the log-in: 331 Password required", {"PASS WrongPw1"}},
        {"530 to PASS, the question cancelled", "331 Password required", "530 Login incorrect.",
         "530 Login incorrect.", {L""}, false, L"Error. Could not connect to", {"PASS WrongPw1"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string log = (m_Dir.Path() / ("commands" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(ftptest::LoginRepliesScript(log, c.user, c.wrong, c.pass));
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("peer", peer.Port(), Ftp::PlainFtpText(),
                                                                  {"alice", "WrongPw1"});
        record.DataConnectionMode = L"Passive";
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        ASSERT_TRUE(AddRegisteredServer(record));
        CAuthAnswers asked(c.answers.empty() ? std::vector<std::wstring>{L""} : c.answers, {});
        m_Pane = CreateFileBrowser(nullptr, record);
        if (c.listed) {
            ASSERT_TRUE(WaitListed(*m_Pane, L"/")) << StatusLinesQ(*m_Pane).join('\n').toStdString();
            EXPECT_EQ(m_Pane->m_LastListResult.code, 0);
            EXPECT_EQ(RowNames(*m_Pane), std::vector<std::wstring>{L"a.txt"});
        } else {
            EXPECT_TRUE(kittest::WaitUntil([&] { return CountLines(*m_Pane, c.said) == 1; }, 30000))
                << StatusLinesQ(*m_Pane).join('\n').toStdString();
            kittest::Settle();
            EXPECT_EQ(CountLines(*m_Pane, L"Successfully connected"), 0);
            // The session that did not log in is closed at once, while the pane stays open.
            EXPECT_TRUE(kittest::WaitUntil([&] {
                const std::vector<std::string> commands = ftptest::LoggedCommands(log);
                return std::find(commands.begin(), commands.end(), "<closed>") != commands.end();
            }, 30000)) << "the server's session stayed open";
        }
        EXPECT_EQ(asked.Asked(), static_cast<int>(c.answers.size()));
        EXPECT_EQ(SavedPasswordOf(L"peer"), L"WrongPw1");
        EXPECT_EQ(LoggedStarting(log, "PASS"), c.passLines);
        EXPECT_EQ(LoggedStarting(log, "ACCT"), std::vector<std::string>{});
        m_Pane.reset();
        kittest::Settle();
    }
}

// A user name without a password logs in with an empty one. Whatever words the server refuses it in,
// 530 as ProFTPD does or as a malformed command (GNU inetutils ftpd's "500 'PASS': syntax error", 501),
// the pane asks for the password, and the one answered logs in. A password given and refused, in
// any words, keeps its failure as it stands: a 500 to it asks nothing.
TEST_F(LoginReplies, AnEmptyPasswordRefusedWithAnyCodeAsksForThePassword)
{
    struct Case {
        const char* what;
        const wchar_t* password;   // the record's
        std::string refusal;       // the server's reply to it
        bool asks;
        std::vector<std::string> passLines;
    } cases[] = {
        {"500 to an empty password", L"", "500 'PASS': syntax error", true, {"PASS", "PASS Typed3"}},
        {"501 to an empty password", L"", "501 Syntax error in parameters or arguments.", true, {"PASS", "PASS Typed3"}},
        {"530 to an empty password", L"", "530 Login incorrect.", true, {"PASS", "PASS Typed3"}},
        {"500 to a password", L"WrongPw1", "500 'PASS': syntax error", false, {"PASS WrongPw1"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string log = (m_Dir.Path() / ("empty" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(
            ftptest::LoginRepliesScript(log, "331 Password required", c.refusal, "230 Logged in", c.refusal));
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("peer", peer.Port(), Ftp::PlainFtpText(), {"alice", ""});
        record.Password = c.password;
        record.DataConnectionMode = L"Passive";
        fs::remove(fs::path(GetServerListPath().ToUtf8()));
        CAuthAnswers asked(L"alice,Typed3,0");
        m_Pane = CreateFileBrowser(nullptr, record);
        if (c.asks) {
            EXPECT_TRUE(WaitListed(*m_Pane, L"/")) << StatusLinesQ(*m_Pane).join('\n').toStdString();
            EXPECT_EQ(RowNames(*m_Pane), std::vector<std::wstring>{L"a.txt"});
            EXPECT_EQ(asked.Asked(), 1);
        } else {
            EXPECT_TRUE(kittest::WaitUntil([&] { return CountLines(*m_Pane, L"'PASS': syntax error") == 1; }, 30000))
                << StatusLinesQ(*m_Pane).join('\n').toStdString();
            kittest::Settle();
            EXPECT_EQ(asked.Asked(), 0);
            EXPECT_EQ(CountLines(*m_Pane, L"Successfully connected"), 0);
        }
        EXPECT_EQ(LoggedStarting(log, "PASS"), c.passLines);
        m_Pane.reset();
        kittest::Settle();
    }
}

// A remote pane without a start folder begins in the folder the server names after log-in. A server
// may name it on the last line of a reply of several lines: the pane begins there too.
TEST_F(LoginReplies, TheLoginFolderIsReadFromTheLastLineOfTheReply)
{
    const struct {
        const char* what;
        std::string pwd;
    } cases[] = {
        {"one line", "257 \"/home/u/\" is the current folder"},
        {"two lines", "257-Current folder\r\n257 \"/home/u/\" is the current folder"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string log = (m_Dir.Path() / ("pwd" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(
            ftptest::LoginRepliesScript(log, "331 Password required", "230 in", "230 in", {}, cases[i].pwd));
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("peer", peer.Port(), Ftp::PlainFtpText(),
                                                                  {"alice", "WrongPw1"});
        record.DefaultRemotePath = L"/";
        m_Pane = CreateFileBrowser(nullptr, record);
        ASSERT_TRUE(WaitListed(*m_Pane)) << StatusLinesQ(*m_Pane).join('\n').toStdString();
        EXPECT_EQ(m_Pane->GetCurrentPath().ToUtf8(), "/home/u/");
        EXPECT_EQ(RowNames(*m_Pane), std::vector<std::wstring>{L"a.txt"});
        m_Pane.reset();
        kittest::Settle();
    }
}

// ---- OpenSSH: the unknown host key is asked about ------------------------------------------------

// Answers the trust task dialog whose main instruction holds `about` ("host key", "certificate")
// with `answer` (0 Refuse, 1 Accept once, 2 Always) and counts the questions, recording whether
// each was shown on the GUI thread and running `whileAsked` there before answering.
class CTrustAnswers {
public:
    explicit CTrustAnswers(int answer, const wchar_t* about = L"host key", std::function<void()> whileAsked = {})
    {
        plib::SetTestAnswerFunction([this, answer, about, whileAsked](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind != L"task" || question.MainInstruction.Find(about) < 0)
                return std::nullopt;
            ++m_Asked;
            m_OnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            for (const plib::TString& text : question.Texts)
                m_Texts += text;
            if (whileAsked)
                whileAsked();
            return plib::TString(std::to_wstring(answer));
        });
    }
    ~CTrustAnswers() { plib::SetTestAnswerFunction({}); }
    int Asked() const { return m_Asked.load(); }
    bool OnGuiThread() const { return m_OnGuiThread.load(); }
    // The question's texts (asked on the GUI thread; read after the answer).
    const plib::TString& Texts() const { return m_Texts; }

private:
    std::atomic<int> m_Asked{0};
    std::atomic<bool> m_OnGuiThread{false};
    plib::TString m_Texts;
};

class TrustOnSshd : public CPaneServerFixture<testsupport::CSshdFixture> {
protected:
    FileBrowserPtr OpenPane()
    {
        CRegisteredFtpServer record = testsupport::SshdRecord(Server());
        record.Timeout = 10;
        return OpenRemotePane(record, m_KnownHosts);
    }

    testsupport::CTempDir m_Dir{"corvane-trust-sshd"};
    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
};

// Over SFTP a remembered password is saved once the password authentication succeeded.
class LoginOnSshd : public CLoginFixture<testsupport::CSshdFixture> {
protected:
    void SetUp() override
    {
        CLoginFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::WriteKnownHosts(Server(), m_KnownHosts);
    }

    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
};

TEST_F(LoginOnSshd, ARememberedPasswordIsSavedOnlyOnceTheServerAcceptedIt)
{
    CRegisteredFtpServer record = testsupport::SshdRecord(Server());
    record.Timeout = 10;
    ExpectRememberedOnlyOnceAccepted(record, W(Server().User().password), [this](const CRegisteredFtpServer& saved) {
        return OpenRemotePane(saved, m_KnownHosts);
    });
}

TEST_F(LoginOnSshd, ATypedPasswordIsKeptOnlyWhereRememberPasswordWasTicked)
{
    CRegisteredFtpServer record = testsupport::SshdRecord(Server());
    record.Timeout = 10;
    ExpectTypedPasswordKeptOnlyWhereTicked(record, W(Server().User().password), m_Dir.Path(),
                                           [this](const CRegisteredFtpServer& saved) {
                                               return OpenRemotePane(saved, m_KnownHosts);
                                           });
}

// One test, in order: the run's trust cache keeps an accepted key for the rest of the process.
TEST_F(TrustOnSshd, AnUnknownHostKeyIsAskedRefusedThenAcceptedOnceForTheRun)
{
    {
        CTrustAnswers refuse(0);
        m_Pane = OpenPane();
        ASSERT_TRUE(kittest::WaitUntil([&] { return RowNames(*m_Pane).size() >= 2; }, 20000));
        EXPECT_EQ(refuse.Asked(), 1);
        EXPECT_TRUE(refuse.OnGuiThread());
        const std::vector<std::wstring> rows = RowNames(*m_Pane);
        EXPECT_EQ(rows[0], W("Could not connect to 127.0.0.1:" + std::to_string(Server().Port()) + "."));
        EXPECT_FALSE(rows[1].empty());
        m_Pane.reset();
        kittest::Settle();
    }
    CTrustAnswers acceptOnce(1);
    m_Pane = OpenPane();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/")) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    EXPECT_EQ(acceptOnce.Asked(), 1);
    // Nothing was written to the known hosts: a second connection of this run asks nothing.
    EXPECT_FALSE(fs::exists(m_KnownHosts) && fs::file_size(m_KnownHosts) > 0);
    FileBrowserPtr second = OpenPane();
    ASSERT_TRUE(WaitListed(*second, L"/"));
    EXPECT_EQ(acceptOnce.Asked(), 1);
    second.reset();

    // The server ends the session: F5 reconnects, meets the same key and asks nothing.
    auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Pane->m_Client.get());
    ASSERT_NE(wrapper, nullptr);
    Server().Stop();
    ASSERT_TRUE(Server().Restart()) << Server().Error();
    m_Pane->OnGridKeyDown(Qt::Key_F5);
    ASSERT_TRUE(kittest::WaitUntil([&] { return wrapper->GetReconnectionCount() > 0; }, 20000));
    ASSERT_TRUE(WaitListed(*m_Pane, L"/", 20000));
    EXPECT_EQ(m_Pane->m_LastListResult.code, 0) << m_Pane->m_LastListResult.GetText(true).ToUtf8();
    EXPECT_EQ(CountLines(*m_Pane, L"Error"), 0) << FromQString(StatusLinesQ(*m_Pane).join("|")).ToUtf8();
    EXPECT_EQ(acceptOnce.Asked(), 1);
}

// An SFTP connection has no raw commands: it answers -1 "Not implemented" (reporting nothing and
// keeping the session), and the pane does not open the custom command dialog for it.
TEST_F(TrustOnSshd, ACustomCommandIsNotImplementedAndThePaneOpensNoDialog)
{
    CTrustAnswers acceptOnce(1);
    m_Pane = OpenPane();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/"));
    EXPECT_FALSE(m_Pane->CanExecuteCustomCommand());

    Ftp::ErrorCode result(L"", Ftp::kInProgress);
    std::thread caller([&] { result = m_Pane->m_Client->ExecuteCommand(L"pwd"); });
    caller.join();
    EXPECT_EQ(result.code, Ftp::kError);
    EXPECT_EQ(result.GetText(true), plib::TString(L"Not implemented"));

    EXPECT_EQ(ModalOpenedBy(*m_Pane, CFileBrowserDialog::IdExecuteCommand), QString());
    m_Pane->OnGridKeyDown(Qt::Key_F5);
    ASSERT_TRUE(WaitListed(*m_Pane, L"/"));
    EXPECT_EQ(m_Pane->m_LastListResult.code, 0);
    EXPECT_EQ(dynamic_cast<Ftp::CClientEx&>(*m_Pane->m_Client).GetReconnectionCount(), 0u);
}

// ---- Explicit FTPS: the harness's self-signed certificate ------------------------------------------

// The second process of the pinning test: this test program run again in the first one's data
// folder (its current folder), with a home of its own and the server's port in this variable.
constexpr const char* kSecondProcessPort = "CORVANE_TEST_PIN_PORT";

CRegisteredFtpServer FtpsRecord(int port)
{
    CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(port, "proftpd-tls");
    record.Type = Ftp::ExplicitFtpsText();
    record.DefaultRemotePath = L"/tls/";
    record.Timeout = 10;
    return record;
}

// Opens an FTPS pane answering the certificate question with `answer` and waits until it lists
// the folder or shows its error rows; the questions asked and whether it listed.
std::pair<int, bool> OpenFtpsPane(int port, int answer)
{
    CTrustAnswers answers(answer, L"certificate");
    FileBrowserPtr pane = CreateFileBrowser(nullptr, FtpsRecord(port));
    const std::vector<std::wstring> listedRows{L"file.txt"};
    kittest::WaitUntil([&] { return RowNames(*pane) == listedRows || RowNames(*pane).size() >= 2; }, 20000);
    const bool listed = RowNames(*pane) == listedRows && pane->m_CurrentPath.ToStdWString() == L"/tls/";
    pane.reset();
    kittest::Settle();
    return {answers.Asked(), listed};
}

// Not a test of its own: the pinning test runs it as its second process.
TEST(CertificatePinChildHalf, ReportsTheQuestionsItWasAsked)
{
    const char* port = std::getenv(kSecondProcessPort);
    if (!port)
        GTEST_SKIP() << "run as the second process of TrustOnProftpd";
    EnsureApplication();
    const auto [asked, listed] = OpenFtpsPane(std::atoi(port), 0);
    std::printf("second-process: asked=%d listed=%d\n", asked, listed ? 1 : 0);
    std::fflush(stdout);
}

class TrustOnProftpd : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        EnsureApplication();
        m_Previous = fs::current_path();
        fs::current_path(m_Dir.Path());   // the data folder of a test program
        Server().PutFile("tls/file.txt", "file");
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
        if (!m_Previous.empty())
            fs::current_path(m_Previous);
    }

    // Runs this program again as the second process (own home, this data folder); what it reported.
    std::map<std::string, std::string> RunSecondProcess()
    {
        testsupport::CIsolatedHome home;
        testsupport::CScopedEnv env;
        env.Set(kSecondProcessPort, std::to_string(Server().FtpPort()));
        std::string output;
        const int status = testsupport::RunProgram(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=CertificatePinChildHalf.*"}, &output);
        EXPECT_EQ(status, 0) << output;
        const auto lines = shelltest::ReportLines(output, "second-process");
        EXPECT_EQ(lines.size(), 1u) << output;
        return lines.empty() ? std::map<std::string, std::string>() : lines.front();
    }

    testsupport::CTempDir m_Dir{"corvane-trust-ftps"};
    fs::path m_Previous;
    FileBrowserPtr m_Pane;
};

TEST_F(TrustOnProftpd, AlwaysPinsTheCertificateSoThatASecondProcessAsksNothing)
{
    // Nothing pinned yet: another process is asked (and refuses).
    const std::map<std::string, std::string> before = RunSecondProcess();
    EXPECT_EQ(before.count("asked") ? before.at("asked") : "", "1");
    EXPECT_EQ(before.count("listed") ? before.at("listed") : "", "0");

    // The question comes to the GUI thread while the connection waits for the answer.
    bool listedWhileAsked = true;
    {
        CTrustAnswers always(2, L"certificate", [&] { listedWhileAsked = m_Pane && !RowNames(*m_Pane).empty(); });
        m_Pane = CreateFileBrowser(nullptr, FtpsRecord(Server().FtpPort()));
        ASSERT_TRUE(WaitListed(*m_Pane, L"/tls/", 20000)) << Server().LogTail();
        EXPECT_EQ(RowNames(*m_Pane), std::vector<std::wstring>{L"file.txt"});
        EXPECT_EQ(always.Asked(), 1);
        EXPECT_TRUE(always.OnGuiThread());
        EXPECT_FALSE(listedWhileAsked);
        EXPECT_GE(always.Texts().Find(W(Server().CertificateSha256())), 0) << always.Texts().ToUtf8();
        m_Pane.reset();
        kittest::Settle();
    }
    const std::string pins = testsupport::ReadWholeFile(m_Dir.Path() / "TrustedCertificates.txt");
    EXPECT_NE(pins.find("127.0.0.1 " + std::to_string(Server().FtpPort()) + " " + Server().CertificateSha256()),
              std::string::npos)
        << pins;

    const std::map<std::string, std::string> after = RunSecondProcess();
    EXPECT_EQ(after.count("asked") ? after.at("asked") : "", "0");
    EXPECT_EQ(after.count("listed") ? after.at("listed") : "", "1");
}

} // namespace
