// The server properties dialog: how its fields become the record (address and port, default ports,
// IPv6, anonymous, paths, the name that follows the address), the checks of OK, and the connection
// test against the harness's ProFTPD and sshd with its questions (a failed log-in, a self-signed
// certificate, a new host key) answered by the test answer provider.
#include "servers/server_properties_dialog.h"

#include "server_test_support.h"

#include "uikit/qt_string.h"
#include "support/peers.h"
#include "support/second_run_language.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <string>

namespace {

// Tests that build a CServerPropertiesDialog from a record (Make, FillAndOk or DoModal), set its
// widgets as a user would, then call ReadFields or OnOkClicked and check m_Server, m_ErrorCode,
// result() and visibility. Tests that press OK show the dialog first and call kittest::Settle
// afterwards, so that queued events, balloons and the connection test finish before any assertion.
// Every question the dialog asks goes to a servertest::CAnswers created before the dialog acts.
// Each answer is matched by kind ("task" or "server") and by a piece of the question's text, and
// Asked returns the questions put under a kind. g_Home lives for the whole run of the test binary.
servertest::CClientHome g_Home;

// Converts UTF-8 to a TString, so expected addresses can be built with std::to_string and compared
// as wide strings.
plib::TString W(const std::string& text)
{
    return plib::TString::FromUtf8(text);
}

// Reads a line edit as std::wstring, so it can be compared with wide literals in EXPECT_EQ.
std::wstring Text(const QLineEdit* edit)
{
    return FromQString(edit->text()).ToStdWString();
}

class ServerPropertiesDialog : public testing::Test {
protected:
    // Runs once per suite, before any widget is created.
    static void SetUpTestSuite() { servertest::EnsureGui(); }

    // A dialog for the record, initialised (not shown).
    std::unique_ptr<CServerPropertiesDialog> Make(const CRegisteredFtpServer& record = {})
    {
        // Create fills the widgets from the record but does not show the dialog, so visibility
        // checks need show() or isVisibleTo.
        auto dialog = std::make_unique<CServerPropertiesDialog>(nullptr, record, plib::TString());
        dialog->Create();
        return dialog;
    }
};

// Not a test of its own: TheListsShowTheLanguageAndStoreTheEnglishNames runs it in Russian as a
// process of its own.
class ServerPropertiesDialogChildHalf : public ServerPropertiesDialog {};
// Does nothing unless UseSecondRunLanguage is set, which happens only when the parent test starts
// this binary again with "RUS".
TEST_F(ServerPropertiesDialogChildHalf, TheListsShowRussianAndStoreTheEnglishNames)
{
    if (testsupport::UseSecondRunLanguage().empty())
        GTEST_SKIP() << "run by TheListsShowTheLanguageAndStoreTheEnglishNames";
    // type and mode are the English names stored in the record; shownType and shownMode are the
    // Russian texts the lists should display; modeShown is false only for Secure FTP.
    struct Case {
        const wchar_t* type;
        const wchar_t* mode;
        const char* shownType;
        const char* shownMode;
        bool modeShown;
    } const cases[] = {
        {L"Plain FTP", L"Passive", "Обычный FTP", "Пассивный", true},
        {L"Explicit FTPS", L"Active", "Явный FTPS", "Активный", true},
        {L"Implicit FTPS", L"Auto", "Неявный FTPS", "Авто", true},
        {L"Secure FTP", L"Auto", "Защищённый FTP (SFTP)", "Авто", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plib::TString(c.type).ToUtf8());
        CRegisteredFtpServer record;
        record.Name = L"box";
        record.Address = L"host:2121";
        record.UserName = L"bob";
        record.Type = c.type;
        record.DataConnectionMode = c.mode;
        auto dialog = Make(record);
        EXPECT_EQ(dialog->UI.Protocol->currentText().toStdString(), c.shownType);
        EXPECT_EQ(dialog->UI.Mode->currentText().toStdString(), c.shownMode);
        // isVisibleTo is used because the dialog was never shown, so plain isVisible would be
        // false for every case.
        EXPECT_EQ(dialog->UI.Mode->isVisibleTo(dialog.get()), c.modeShown);
        dialog->ReadFields();
        // The record keeps the names the engine reads, whatever the lists show.
        EXPECT_EQ(dialog->m_Server.Type, plib::TString(c.type));
        EXPECT_EQ(dialog->m_Server.DataConnectionMode, plib::TString(c.mode));
    }
    // Every entry of both lists is shown in Russian.
    const auto dialog = Make();
    // The entries keep the stored English name as item data, so an item whose text equals its data
    // would be an untranslated entry.
    for (const QComboBox* list : {dialog->UI.Protocol, dialog->UI.Mode})
        for (int i = 0; i < list->count(); ++i)
            EXPECT_NE(list->itemText(i), list->itemData(i).toString()) << list->itemText(i).toStdString();
}

TEST_F(ServerPropertiesDialog, TheListsShowTheLanguageAndStoreTheEnglishNames)
{
    // Runs this binary again with the Russian language and only the
    // ServerPropertiesDialogChildHalf tests, and expects them to pass.
    testsupport::ExpectSecondRunPasses("RUS", "ServerPropertiesDialogChildHalf.*");
}

// A port typed inside the address overrides the Port field and moves into it. An empty port, or
// "0", saves the protocol's default (21, 990 or 22) but leaves the field as typed. IPv6 addresses
// are bracketed when saved; "[::1]:990" splits into the field "::1" and port 990. "[::1]" with a
// separate port keeps its brackets in the field.
TEST_F(ServerPropertiesDialog, AddressAndPortBecomeHostColonPort)
{
    struct Case {
        const wchar_t* address;
        const wchar_t* port;
        const wchar_t* type;
        const wchar_t* saved;
        const wchar_t* addressField;
        const wchar_t* portField;
    } cases[] = {
        {L"host:2121", L"", L"Plain FTP", L"host:2121", L"host", L"2121"},
        {L"host:2121", L"99", L"Plain FTP", L"host:2121", L"host", L"2121"},   // the typed port wins
        {L"host", L"2222", L"Secure FTP", L"host:2222", L"host", L"2222"},
        {L"host", L"", L"Plain FTP", L"host:21", L"host", L""},
        {L"host", L"", L"Explicit FTPS", L"host:21", L"host", L""},
        {L"host", L"", L"Implicit FTPS", L"host:990", L"host", L""},
        {L"host", L"", L"Secure FTP", L"host:22", L"host", L""},
        {L"host", L"0", L"Secure FTP", L"host:22", L"host", L"0"},
        {L"[::1]", L"2121", L"Plain FTP", L"[::1]:2121", L"[::1]", L"2121"},
        {L"[::1]:990", L"", L"Implicit FTPS", L"[::1]:990", L"::1", L"990"},
        {L"::1", L"", L"Plain FTP", L"[::1]:21", L"::1", L""},
    };
    for (const Case& c : cases) {
        auto dialog = Make();
        // Picks the protocol by its displayed text, which is English in this run.
        dialog->UI.Protocol->setCurrentIndex(dialog->UI.Protocol->findText(QString::fromWCharArray(c.type)));
        dialog->UI.Address->setText(QString::fromWCharArray(c.address));
        dialog->UI.Port->setText(QString::fromWCharArray(c.port));
        dialog->ReadFields();
        EXPECT_EQ(dialog->m_Server.Address.ToStdWString(), c.saved) << plib::TString(c.address).ToUtf8();
        EXPECT_EQ(dialog->m_Server.Type.ToStdWString(), c.type);
        EXPECT_EQ(Text(dialog->UI.Address), c.addressField) << plib::TString(c.address).ToUtf8();
        EXPECT_EQ(Text(dialog->UI.Port), c.portField) << plib::TString(c.address).ToUtf8();
    }
}

TEST_F(ServerPropertiesDialog, ARecordFillsTheFieldsAndReadsBackUnchanged)
{
    CRegisteredFtpServer record;
    record.Name = L"box";
    record.Address = L"[::1]:2121";
    record.Type = L"explicit ftps";   // the list's prefix search ignores case
    record.UserName = L"bob";
    record.Password = L"pw";
    record.DefaultRemotePath = L"/home/bob/";
    record.Description = L"two\nlines";
    record.Timeout = 30;
    record.DataConnectionMode = L"Active";
    record.LocalPathToServer = L"Work/";
    record.BookmarkFolders = {{L"pub", L"/tmp", L"/pub/"}};
    auto dialog = Make(record);
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"box");
    // The saved "[::1]:2121" is split for display: the host loses its brackets and the port goes
    // to its own field.
    EXPECT_EQ(Text(dialog->UI.Address), L"::1");
    EXPECT_EQ(Text(dialog->UI.Port), L"2121");
    EXPECT_EQ(dialog->UI.Protocol->currentText(), QStringLiteral("Explicit FTPS"));
    EXPECT_EQ(dialog->UI.Mode->currentText(), QStringLiteral("Active"));
    EXPECT_EQ(dialog->UI.Password->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog->m_NameTyped);   // a name that is not the suggestion stays as it is
    // Changing the user does not touch a name that differs from the suggestion. The user is then
    // set back, so the record read next matches the original.
    dialog->UI.UserName->setText(QStringLiteral("carol"));
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"box");
    dialog->UI.UserName->setText(QStringLiteral("bob"));
    dialog->ReadFields();
    EXPECT_EQ(dialog->m_Server.Name.ToStdWString(), L"box");
    EXPECT_EQ(dialog->m_Server.Address.ToStdWString(), L"[::1]:2121");
    EXPECT_EQ(dialog->m_Server.Type.ToStdWString(), L"Explicit FTPS");
    EXPECT_EQ(dialog->m_Server.Password.ToStdWString(), L"pw");
    EXPECT_EQ(dialog->m_Server.DefaultRemotePath.ToStdWString(), L"/home/bob/");
    EXPECT_EQ(dialog->m_Server.Description.ToStdWString(), L"two\nlines");
    EXPECT_EQ(dialog->m_Server.Timeout, 30);
    EXPECT_EQ(dialog->m_Server.LocalPathToServer.ToStdWString(), L"Work/");
    // The bookmark folders have no field in these checks, yet ReadFields carries them through.
    ASSERT_EQ(dialog->m_Server.BookmarkFolders.size(), 1u);

    // A stored mode or protocol that is empty stays empty rather than becoming a list entry.
    record.DataConnectionMode = L"";
    auto unset = Make(record);
    // -1 means no entry is selected, so ReadFields saves an empty mode.
    EXPECT_EQ(unset->UI.Mode->currentIndex(), -1);
    unset->ReadFields();
    EXPECT_TRUE(unset->m_Server.DataConnectionMode.IsEmpty());
}

TEST_F(ServerPropertiesDialog, AnonymousDefaultPathAndTimeoutAreReadAsSaved)
{
    struct Case {
        bool anonymousBox;
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* path;
        const wchar_t* savedPassword;
        const wchar_t* savedPath;
    } cases[] = {
        {true, L"", L"typed", L"", AnonymousPassword, L"/"},
        {false, L"anonymous", L"typed", L"pub", AnonymousPassword, L"pub/"},
        {false, L"Anonymous", L"typed", L"/a//b/../c", L"typed", L"/a/c/"},
        {false, L"bob", L"secret", L"/home/", L"secret", L"/home/"},
    };
    for (const Case& c : cases) {
        auto dialog = Make();
        dialog->UI.Address->setText(QStringLiteral("host"));
        dialog->UI.UserName->setText(QString::fromWCharArray(c.user));
        dialog->UI.Password->setText(QString::fromWCharArray(c.password));
        if (c.anonymousBox) {
            dialog->UI.Anonymous->setChecked(true);
            // setChecked emits no clicked signal, so the handler is called directly to get the
            // dialog's reaction to a click.
            dialog->OnAnonymousClicked();
            EXPECT_EQ(Text(dialog->UI.UserName), L"anonymous");
            EXPECT_TRUE(Text(dialog->UI.Password).empty());
            EXPECT_FALSE(dialog->UI.UserName->isEnabled());
            EXPECT_FALSE(dialog->UI.Password->isEnabled());
        }
        dialog->UI.DefaultPath->setText(QString::fromWCharArray(c.path));
        dialog->ReadFields();
        EXPECT_EQ(dialog->m_Server.Password.ToStdWString(), c.savedPassword) << plib::TString(c.user).ToUtf8();
        EXPECT_EQ(dialog->m_Server.DefaultRemotePath.ToStdWString(), c.savedPath) << plib::TString(c.path).ToUtf8();
    }
    // Only the length of AnonymousPassword is checked, 8 wide characters.
    EXPECT_EQ(std::wstring(AnonymousPassword).size(), 8u);
}

TEST_F(ServerPropertiesDialog, TheNameFollowsAddressAndUserUntilTyped)
{
    auto dialog = Make();
    EXPECT_TRUE(Text(dialog->UI.DisplayName).empty());
    dialog->UI.Address->setText(QStringLiteral("ftp.example.org:2121"));
    dialog->UI.UserName->setText(QStringLiteral("bob"));
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"bob@ftp.example.org");
    // Typing a name stops the following; clearing it later lets the name follow the next change
    // again.
    dialog->UI.DisplayName->setText(QStringLiteral("mine"));
    dialog->UI.UserName->setText(QStringLiteral("alice"));
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"mine");
    dialog->UI.DisplayName->clear();
    // IPv6 hosts appear without brackets in the suggestion, as "alice@::1".
    dialog->UI.Address->setText(QStringLiteral("[::1]:21"));
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"alice@::1");
    dialog->UI.UserName->setText(QStringLiteral("carol"));
    EXPECT_EQ(Text(dialog->UI.DisplayName), L"carol@::1");

    // A saved server whose name is its own suggestion follows too.
    CRegisteredFtpServer record;
    // The stored name equals what would be suggested for bob at host, so the name keeps following
    // the user.
    record.Name = L"bob@host";
    record.Address = L"host:21";
    record.UserName = L"bob";
    auto suggested = Make(record);
    suggested->UI.UserName->setText(QStringLiteral("dave"));
    EXPECT_EQ(Text(suggested->UI.DisplayName), L"dave@host");
}

TEST_F(ServerPropertiesDialog, SecureFtpHidesTheModeButKeepsItsValue)
{
    CRegisteredFtpServer record;
    record.Address = L"host";
    record.DataConnectionMode = L"Passive";
    auto dialog = Make(record);
    // Shown, so isVisible reflects the Protocol list's effect on the Mode widgets.
    dialog->show();
    for (const QString& type : {QStringLiteral("Secure FTP"), QStringLiteral("Plain FTP")}) {
        dialog->UI.Protocol->setCurrentIndex(dialog->UI.Protocol->findText(type));
        const bool secure = type == QStringLiteral("Secure FTP");
        EXPECT_EQ(dialog->UI.Mode->isVisible(), !secure);
        EXPECT_EQ(dialog->UI.ModeLabel->isVisible(), !secure);
        // The Mode list is hidden for Secure FTP, yet ReadFields still saves the stored "Passive".
        dialog->ReadFields();
        EXPECT_EQ(dialog->m_Server.DataConnectionMode.ToStdWString(), L"Passive");
    }
}

TEST_F(ServerPropertiesDialog, OkRefusesABadTimeoutAddressOrUserWithABalloon)
{
    struct Case {
        const wchar_t* timeout;
        const wchar_t* address;
        const wchar_t* user;
        const char* balloon;
    } cases[] = {
        {L"0", L"host", L"bob", "Please enter a timeout value bigger than 0"},
        {L"", L"host", L"bob", "Please enter a timeout value bigger than 0"},
        {L"10", L"", L"bob", "Please enter a server address"},
        {L"10", L"[::1", L"bob", "Please enter a server address"},
        {L"10", L"host", L"", "Please enter a username"},
    };
    for (const Case& c : cases) {
        servertest::CAnswers answers;
        auto dialog = Make();
        dialog->show();
        dialog->UI.Timeout->setText(QString::fromWCharArray(c.timeout));
        dialog->UI.Address->setText(QString::fromWCharArray(c.address));
        dialog->UI.UserName->setText(QString::fromWCharArray(c.user));
        // Clears any earlier result, so only OnOkClicked could set IDOK.
        dialog->setResult(0);
        dialog->OnOkClicked();
        // Lets the balloon appear and any queued work run before the checks.
        kittest::Settle();
        EXPECT_TRUE(dialog->isVisible()) << c.balloon;
        EXPECT_NE(dialog->result(), IDOK);
        EXPECT_TRUE(kittest::BalloonTexts().join(' ').contains(QString::fromUtf8(c.balloon)))
            << c.balloon << ": " << kittest::BalloonTexts().join('|').toStdString();
        EXPECT_TRUE(answers.Asked(L"task").empty()) << c.balloon;   // no test was started
        // A refused timeout is replaced by 10 in the field.
        if (std::string(c.balloon).find("timeout") != std::string::npos) {
            EXPECT_EQ(Text(dialog->UI.Timeout), L"10");
        }
    }
}

TEST_F(ServerPropertiesDialog, SkipAcceptsAnUnreachableServerAndCancelKeepsTheValues)
{
    // The answer to the "Checking connection" question: "0" skips the test and accepts the server,
    // and "1" cancels it and leaves the dialog open. In both cases the fields keep what was typed.
    for (const wchar_t* answer : {L"0", L"1"}) {
        servertest::CAnswers answers;
        answers.Add(L"task", L"Checking connection to 127.0.0.1:1", answer);
        auto dialog = Make();
        dialog->show();
        dialog->UI.Address->setText(QStringLiteral("127.0.0.1:1"));
        dialog->UI.UserName->setText(QStringLiteral("bob"));
        dialog->UI.Password->setText(QStringLiteral("pw"));
        dialog->setResult(0);
        dialog->OnOkClicked();
        kittest::Settle();
        const bool skip = std::wstring(answer) == L"0";
        EXPECT_EQ(dialog->result() == IDOK, skip);
        EXPECT_EQ(dialog->isVisible(), !skip);
        EXPECT_EQ(answers.Asked(L"task").size(), 1u);   // never "Could not connect"
        EXPECT_EQ(Text(dialog->UI.Address), L"127.0.0.1");
        EXPECT_EQ(Text(dialog->UI.Port), L"1");
        EXPECT_EQ(Text(dialog->UI.Password), L"pw");
        EXPECT_EQ(dialog->m_Server.Address.ToStdWString(), L"127.0.0.1:1");
    }
}

TEST_F(ServerPropertiesDialog, TheTestAnswerTypesIntoTheFieldsOrCancels)
{
    struct Case {
        const wchar_t* answer;
        int result;
        const wchar_t* name;
        const wchar_t* address;
    } cases[] = {
        {L"ok,Address=127.0.0.1:1,User=bob,Type=Secure FTP", IDOK, L"bob@127.0.0.1", L"127.0.0.1:1"},
        {L"ok,Address=127.0.0.1,Port=,User=x,Name=n,Type=Implicit FTPS", IDOK, L"n", L"127.0.0.1:990"},
        {L"ok,Address=127.0.0.1", IDCANCEL, L"", L""},   // no user name: OK stays in the dialog
        {L"ok,Unknown=1", IDCANCEL, L"", L""},
        {L"cancel", IDCANCEL, L"", L""},
        {L"", IDCANCEL, L"", L""},
    };
    for (const Case& c : cases) {
        servertest::CAnswers answers;
        // Add returns the answers object, so both answers are registered in one chain.
        answers.Add(L"server", L"", c.answer).Add(L"task", L"Checking connection", L"0");
        CServerPropertiesDialog dialog(nullptr, CRegisteredFtpServer(), plib::TString());
        // DoModal returns IDCANCEL whenever the answer does not lead to an accepted OK, including
        // an empty or unknown answer.
        EXPECT_EQ(dialog.DoModal(), c.result) << plib::TString(c.answer).ToUtf8();
        if (c.result == IDOK) {
            EXPECT_EQ(dialog.m_Server.Name.ToStdWString(), c.name);
            EXPECT_EQ(dialog.m_Server.Address.ToStdWString(), c.address);
        }
    }
}

// ---- The connection test against real servers -----------------------------------------------------

// A new server's dialog, filled as a user would and shown, then OK; the dialog (its result tells).
std::unique_ptr<CServerPropertiesDialog> FillAndOk(const std::string& address, const std::string& port,
                                                   const std::string& type, const testsupport::SPeerUser& user)
{
    // Built without Make, so the fields start from an empty record. Showing it lets isVisible and
    // the balloons behave as in use.
    auto dialog = std::make_unique<CServerPropertiesDialog>(nullptr, CRegisteredFtpServer(), plib::TString());
    dialog->show();
    dialog->UI.Protocol->setCurrentIndex(dialog->UI.Protocol->findText(QString::fromStdString(type)));
    dialog->UI.Address->setText(QString::fromStdString(address));
    // May be empty: RunOk puts the port inside the address, while the sshd test uses the separate
    // Port field.
    dialog->UI.Port->setText(QString::fromStdString(port));
    dialog->UI.UserName->setText(QString::fromStdString(user.name));
    dialog->UI.Password->setText(QString::fromStdString(user.password));
    dialog->setResult(0);
    dialog->OnOkClicked();
    // Waits for OnOkClicked's connection test and its questions to finish, so result() and
    // m_ErrorCode are final.
    kittest::Settle();
    return dialog;
}

class ServerTestOnProftpd : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        // Stops here when the base fixture skipped or failed fatally; otherwise the GUI is set up
        // for this test.
        if (IsSkipped() || HasFatalFailure())
            return;
        servertest::EnsureGui();
    }

    std::wstring Where() const { return W("127.0.0.1:" + std::to_string(Server().FtpPort())).ToStdWString(); }

    // FillAndOk at 127.0.0.1 and `port`; the dialog's result.
    int RunOk(int port, const std::string& type, const std::string& user, const std::string& password)
    {
        m_Dialog = FillAndOk("127.0.0.1:" + std::to_string(port), "", type, {user, password});
        return m_Dialog->result();
    }

    // Kept on the fixture, so a test can inspect the dialog after RunOk returns.
    std::unique_ptr<CServerPropertiesDialog> m_Dialog;
};

TEST_F(ServerTestOnProftpd, GoodCredentialsAreAcceptedWithoutAQuestion)
{
    servertest::CAnswers answers;
    EXPECT_EQ(RunOk(Server().FtpPort(), "Plain FTP", Server().Alice().name,
                    Server().Alice().password),
              IDOK);
    // The test ran to its end under its own dialog, which asked nothing else.
    const std::vector<std::wstring> asked = answers.Asked(L"task");
    // Only the progress question of the check itself is asked when the log-in succeeds.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(L"Checking connection to " + Where()), std::wstring::npos);
    EXPECT_TRUE(Ftp::IsErrorCodeSuccess(m_Dialog->m_ErrorCode));
    EXPECT_EQ(m_Dialog->m_Server.Address.ToStdWString(), Where());
}

TEST_F(ServerTestOnProftpd, AWrongPasswordAsksWhetherToProceedWithTheServersReason)
{
    // IDNO to "proceed anyway?" keeps the dialog open with a non-OK result, and IDYES accepts the
    // server despite the failure.
    for (int answer : {IDNO, IDYES}) {
        servertest::CAnswers answers;
        answers.Add(L"task", L"proceed anyway?", std::to_wstring(answer));
        const int result = RunOk(Server().FtpPort(), "Plain FTP", Server().Alice().name,
                                 "wrong");
        EXPECT_EQ(result == IDOK, answer == IDYES);
        EXPECT_EQ(m_Dialog->isVisible(), answer == IDNO);
        std::vector<std::wstring> failed;
        for (const std::wstring& asked : answers.Asked(L"task"))
            if (asked.find(L"proceed anyway?") != std::wstring::npos)
                failed.push_back(asked);
        ASSERT_EQ(failed.size(), 1u);
        // The question names the address that was tried, in the same form as Where().
        EXPECT_NE(failed[0].find(L"Could not connect to " + Where() + L", proceed anyway?"), std::wstring::npos);
        // The content is the server's reason for the refusal.
        EXPECT_NE(failed[0].find(L"Login incorrect"), std::wstring::npos) << plib::TString(failed[0]).ToUtf8();
        // The failure stays in m_ErrorCode even when the user chooses to proceed.
        EXPECT_FALSE(Ftp::IsErrorCodeSuccess(m_Dialog->m_ErrorCode));
    }
}

TEST_F(ServerTestOnProftpd, ASelfSignedCertificateIsAskedAboutAndAcceptedOnce)
{
    servertest::CAnswers answers;
    // "1" accepts the certificate. The "proceed anyway?" answer exists only so the dialog cannot
    // block if asked, and the loop below fails if it ever was.
    answers.Add(L"task", L"certificate", L"1").Add(L"task", L"proceed anyway?", L"7");
    EXPECT_EQ(RunOk(Server().FtpPort(), "Explicit FTPS", Server().Alice().name,
                    Server().Alice().password),
              IDOK);
    std::size_t certificateQuestions = 0;
    for (const std::wstring& asked : answers.Asked(L"task")) {
        // Counts the certificate questions; accepting once must be enough for the whole check.
        certificateQuestions += asked.find(L"certificate") != std::wstring::npos;
        EXPECT_EQ(asked.find(L"proceed anyway?"), std::wstring::npos);
    }
    EXPECT_EQ(certificateQuestions, 1u);
}

TEST_F(ServerTestOnProftpd, ARefusedCertificateFailsTheTest)
{
    servertest::CAnswers answers;
    // "0" refuses the certificate, which must end in exactly one "proceed anyway?" question,
    // answered so the dialog does not accept.
    answers.Add(L"task", L"certificate", L"0").Add(L"task", L"proceed anyway?", L"7");
    // The implicit port: a certificate not yet accepted in this run.
    EXPECT_NE(RunOk(Server().ImplicitFtpsPort(), "Implicit FTPS", Server().Alice().name,
                    Server().Alice().password),
              IDOK);
    std::size_t failed = 0;
    for (const std::wstring& asked : answers.Asked(L"task"))
        failed += asked.find(L"proceed anyway?") != std::wstring::npos;
    EXPECT_EQ(failed, 1u);
}

class ServerTestOnSshd : public testsupport::CSshdFixture {
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        // Same early return as the ProFTPD fixture when the sshd fixture skipped or failed.
        if (IsSkipped() || HasFatalFailure())
            return;
        servertest::EnsureGui();
    }
};

TEST_F(ServerTestOnSshd, ANewHostKeyIsAskedAboutAndTheTestPassesOnAcceptOnce)
{
    servertest::CAnswers answers;
    // "1" accepts the new host key, and the loop checks that "proceed anyway?" was never asked.
    answers.Add(L"task", L"host key", L"1").Add(L"task", L"proceed anyway?", L"7");
    std::unique_ptr<CServerPropertiesDialog> dialog =
        FillAndOk("127.0.0.1", std::to_string(Server().Port()), "Secure FTP", Server().User());
    EXPECT_EQ(dialog->result(), IDOK);
    std::size_t hostKeyQuestions = 0;
    for (const std::wstring& asked : answers.Asked(L"task")) {
        hostKeyQuestions += asked.find(L"host key") != std::wstring::npos;
        EXPECT_EQ(asked.find(L"proceed anyway?"), std::wstring::npos) << plib::TString(asked).ToUtf8();
    }
    EXPECT_EQ(hostKeyQuestions, 1u);
    // Prints the error text when the check failed, to show why.
    EXPECT_TRUE(Ftp::IsErrorCodeSuccess(dialog->m_ErrorCode)) << dialog->m_ErrorCode.GetText(true).ToUtf8();
    EXPECT_EQ(dialog->m_Server.Address.ToStdWString(), W("127.0.0.1:" + std::to_string(Server().Port())).ToStdWString());
}

} // namespace
