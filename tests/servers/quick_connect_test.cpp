// Quick connect without a server: what the fields become as a record (URLs, ports, anonymous
// log-ins, decoding), the faults shown on the host field, Save, the user names and passwords taken
// from the saved servers while the user types, and the host field's suggestions.
#include "quick_connect_support.h"

#include "uikit/custom_auto_complete.h"
#include "uikit/task_dialog_config.h"
#include "servers/open_url_dialog.h"

#include <QAbstractItemModel>
#include <QPushButton>
#include <QTest>

using namespace quickconnecttest;

namespace {

class QuickConnect : public CQuickConnectFixture {};

struct UrlCase {
    // Typed: host field, port field, user name, password.
    const wchar_t* Host;
    const wchar_t* Port;
    const wchar_t* User;
    const wchar_t* Password;
    // Expected record (when the parse succeeds).
    const char* Type;
    const char* Address;
    const char* UserName;
    const char* RecordPassword;   // null: AnonymousPassword
    const char* Path;
    // Expected fields afterwards (host, port, user name, password).
    const char* HostField;
    const char* PortField;
    const char* UserField;
    const char* PasswordField;
    // A fault: the balloon's text (null: the parse succeeds).
    const char* Balloon = nullptr;
};

const char* const kAnonymous = nullptr;

} // namespace

TEST_F(QuickConnect, FieldsBecomeARecordAndUrlsAreRewrittenWithoutTheirCredentials)
{
    const UrlCase cases[] = {
        // A URL into empty fields: scheme, user, port and path.
        {L"sftp://bob@example:2222/home", L"", L"", L"", "Secure FTP", "example:2222", "bob", "", "/home",
         "sftp://example:2222", "", "bob", ""},
        // Schemes in any case; ftp gets 21 from the URL, the others their type's port.
        {L"FTPSX://u@host/pub", L"", L"", L"", "Explicit FTPS", "host:21", "u", "", "/pub", "ftpsx://host", "", "u", ""},
        {L"ftp://h", L"", L"", L"", "Plain FTP", "h:21", "anonymous", kAnonymous, "/", "h:21", "", "", ""},
        {L"ftpsi://host", L"", L"", L"", "Implicit FTPS", "host:990", "anonymous", kAnonymous, "/", "ftpsi://host", "",
         "", ""},
        {L"Sftp://h/", L"", L"", L"", "Secure FTP", "h:22", "anonymous", kAnonymous, "/", "sftp://h", "", "", ""},
        {L"ftp://tester@127.0.0.1:2121/", L"", L"", L"", "Plain FTP", "127.0.0.1:2121", "tester", "", "/",
         "127.0.0.1:2121", "", "tester", ""},
        // The credentials leave the host field for their own fields.
        {L"ftp://u:secret@host/", L"", L"", L"", "Plain FTP", "host:21", "u", "secret", "/", "host:21", "", "u",
         "secret"},
        // The URL's user replaces a typed one, and the password typed for that one goes with it; a
        // password typed for the URL's own user stays when the URL names none.
        {L"ftp://alice@h/", L"", L"typed", L"pw", "Plain FTP", "h:21", "alice", "", "/", "h:21", "", "alice", ""},
        {L"ftp://alice@h/", L"", L"alice", L"pw", "Plain FTP", "h:21", "alice", "pw", "/", "h:21", "", "alice", "pw"},
        // Port field: counts for a bare host and for a URL without port except ftp; emptied when the
        // host names a port.
        {L"h", L"2121", L"", L"", "Plain FTP", "h:2121", "anonymous", kAnonymous, "/", "h", "2121", "", ""},
        {L"h:2121", L"99", L"", L"", "Plain FTP", "h:2121", "anonymous", kAnonymous, "/", "h:2121", "", "", ""},
        {L"sftp://h", L"2222", L"", L"", "Secure FTP", "h:2222", "anonymous", kAnonymous, "/", "sftp://h", "2222", "",
         ""},
        {L"ftp://h/", L"99", L"", L"", "Plain FTP", "h:21", "anonymous", kAnonymous, "/", "h:21", "", "", ""},
        {L"ftp://host:0/", L"", L"", L"", "Plain FTP", "host:21", "anonymous", kAnonymous, "/", "host:21", "", "", ""},
        // No user name: anonymous with the anonymous password, also when one was typed.
        {L"h", L"", L"", L"typed", "Plain FTP", "h:21", "anonymous", kAnonymous, "/", "h", "", "", "typed"},
        {L"h", L"", L"carol", L"pw", "Plain FTP", "h:21", "carol", "pw", "/", "h", "", "carol", "pw"},
        // Percent-decoding of user, password and path.
        {L"ftp://us%40er:p%3As%20w@h/a%20b/%C3%A9", L"", L"", L"", "Plain FTP", "h:21", "us@er", "p:s w", "/a b/\xC3\xA9",
         "h:21", "", "us@er", "p:s w"},
        {L"sftp://corv%40test@[::1]:2222/a%20b", L"", L"", L"", "Secure FTP", "[::1]:2222", "corv@test", "", "/a b",
         "sftp://[::1]:2222", "", "corv@test", ""},
        // IPv6 hosts keep their brackets with a port.
        {L"sftp://[::1]:2222/", L"", L"", L"", "Secure FTP", "[::1]:2222", "anonymous", kAnonymous, "/",
         "sftp://[::1]:2222", "", "", ""},
        {L"[::1]", L"2121", L"", L"", "Plain FTP", "[::1]:2121", "anonymous", kAnonymous, "/", "[::1]", "2121", "", ""},
        {L"::1", L"", L"", L"", "Plain FTP", "[::1]:21", "anonymous", kAnonymous, "/", "::1", "", "", ""},
        // Faults: the balloon names them and the fields stay as typed.
        {L"gopher://host/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "gopher://host/", "", "", "",
         "Service name 'gopher' was not recognized"},
        {L"file:///", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "file:///", "", "", "",
         "Service name 'file' was not recognized"},
        {L"HTTP://u:pw@host/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "HTTP://u:pw@host/", "", "",
         "", "Service name 'http' was not recognized"},
        {L"", L"21", L"u", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "", "21", "u", "",
         "Please enter a host name or URL"},
        {L"sftp:///home", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "sftp:///home", "", "", "",
         "Please enter a host name or URL"},
        {L"ftp://:21/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "ftp://:21/", "", "", "", "URL"},
        {L"ftp://[::1/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "ftp://[::1/", "", "", "",
         "The URL could not be read"},
        {L"ftp://host:99999/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "ftp://host:99999/", "", "",
         "", "The URL could not be read"},
        {L"ftp://host/a%0d%0aDELE%20x", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr,
         "ftp://host/a%0d%0aDELE%20x", "", "", "", "control character"},
        {L"[::1", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "[::1", "", "", "", "bracket"},
        {L"h", L"70000", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "h", "70000", "", "",
         "Please enter a port number from 1 to 65535"},
        // Nothing of one URL may reach another's server, nor a password a host it was not typed
        // for: a second URL in the text, a password with an unescaped '@' and "://" (the parser
        // reads the host "ss" and the password "p"), a user and password without a scheme.
        {L"ftp://u:pw@h1/pub sftp://v:Q1%23tok@h2/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr,
         "ftp://u:pw@h1/pub sftp://v:Q1%23tok@h2/", "", "", "", "The URL could not be read"},
        {L"ftp://u:p@ss://x@host/", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "ftp://u:p@ss://x@host/",
         "", "", "", "The URL could not be read"},
        {L"alice:Pw1@127.0.0.1:21", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "alice:Pw1@127.0.0.1:21",
         "", "", "", "Please enter a host name or URL"},
        {L"alice:Pw1@host", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "alice:Pw1@host", "", "", "",
         "Please enter a host name or URL"},
        {L"alice@host", L"", L"", L"", nullptr, nullptr, nullptr, nullptr, nullptr, "alice@host", "", "", "",
         "Please enter a host name or URL"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(plib::TString(c.Host).ToUtf8() + " port " + plib::TString(c.Port).ToUtf8());
        Fill(c.Host, c.Port, c.User, c.Password);
        CRegisteredFtpServer quiet;
        CRegisteredFtpServer server;
        const bool quietOk = m_Dialog->ParseUrl(quiet, false);
        EXPECT_TRUE(kittest::BalloonTexts().isEmpty());
        const bool ok = m_Dialog->ParseUrl(server, true);
        ASSERT_EQ(ok, c.Balloon == nullptr);
        EXPECT_EQ(quietOk, ok);
        EXPECT_EQ(Text(m_Dialog->UI.Host), c.HostField);
        EXPECT_EQ(Text(m_Dialog->UI.Port), c.PortField);
        EXPECT_EQ(m_Dialog->UI.UserName->currentText().toStdString(), c.UserField);
        EXPECT_EQ(Text(m_Dialog->UI.Password), c.PasswordField);
        if (!ok) {
            const QStringList balloons = kittest::BalloonTexts();
            ASSERT_EQ(balloons.size(), 1);
            EXPECT_TRUE(balloons[0].contains(QString::fromUtf8(c.Balloon))) << balloons[0].toStdString();
            QWidget* expectedField = plib::TString(c.Port).ToInt() > 65535 ? static_cast<QWidget*>(m_Dialog->UI.Port)
                                                                           : m_Dialog->UI.Host;
            EXPECT_TRUE(expectedField->hasFocus());
            // A key in the field takes the balloon away before the next case.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Shift);
            kittest::Settle();
            continue;
        }
        EXPECT_EQ(server.Type.ToUtf8(), c.Type);
        EXPECT_EQ(server.Address.ToUtf8(), c.Address);
        EXPECT_EQ(server.UserName.ToUtf8(), c.UserName);
        EXPECT_EQ(server.Password, c.RecordPassword ? plib::TString::FromUtf8(c.RecordPassword)
                                                    : plib::TString(AnonymousPassword));
        EXPECT_EQ(server.DefaultRemotePath.ToUtf8(), c.Path);
        EXPECT_EQ(server.Name, server.UserName + L"@" + server.Address);
        // The quiet parse gives the same record except a URL's credentials, which it leaves alone.
        EXPECT_EQ(quiet.Address, server.Address);
        EXPECT_EQ(quiet.Type, server.Type);
        EXPECT_EQ(quiet.DefaultRemotePath, server.DefaultRemotePath);
        // The rewritten fields parse to the same record again (the path stays with the record).
        CRegisteredFtpServer again;
        ASSERT_TRUE(m_Dialog->ParseUrl(again, true));
        EXPECT_EQ(again.Address, server.Address);
        EXPECT_EQ(again.Type, server.Type);
        EXPECT_EQ(again.UserName, server.UserName);
        EXPECT_EQ(again.Password, server.Password);
    }
}

// A password that holds "://" makes no URL of the text before it, and a balloon never shows a part
// of a password: "alice:ab://x@h" once read as the scheme "alice:ab" ("Service name 'alice:ab' was
// not recognized"), and an address error repeated the text it could not read.
TEST_F(QuickConnect, ABalloonNeverShowsAPartOfAPassword)
{
    const struct {
        const wchar_t* Host;
        const char* Balloon;
        const char* Secret;
    } cases[] = {
        {L"alice:Sb1a://Sb1b@host", "Please enter a host name or URL", "Sb1"},
        {L"bob@example.com:Sb2a://Sb2b@host:21", "Please enter a host name or URL", "Sb2"},
        {L"alice:Sb3a://Sb3b", "Please enter a host name or URL", "Sb3"},
        {L"alice:Sb4[a:b", "The address \"alice:***\" has unbalanced brackets", "Sb4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plib::TString(c.Host).ToUtf8());
        Fill(c.Host, L"", L"", L"");
        CRegisteredFtpServer server;
        EXPECT_FALSE(m_Dialog->ParseUrl(server, true));
        const QStringList balloons = kittest::BalloonTexts();
        ASSERT_EQ(balloons.size(), 1);
        EXPECT_TRUE(balloons[0].contains(QString::fromUtf8(c.Balloon))) << balloons[0].toStdString();
        EXPECT_FALSE(balloons[0].contains(QString::fromUtf8(c.Secret), Qt::CaseInsensitive)) << balloons[0].toStdString();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Shift);
        kittest::Settle();
    }
}

TEST_F(QuickConnect, SaveHandsTheParsedRecordToTheServerManagerAndAFaultSavesNothing)
{
    std::vector<CRegisteredFtpServer> saved;
    m_Dialog->SaveServerCallback = [&saved](const CRegisteredFtpServer& server) { saved.push_back(server); };

    Fill(L"", L"", L"", L"");
    m_Dialog->UI.Save->click();
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(kittest::BalloonTexts(), QStringList{QStringLiteral("Please enter a host name or URL")});

    Fill(L"sftp://bob:pw@example:2222/home", L"", L"", L"");
    m_Dialog->UI.Save->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].Name, plib::TString(L"bob@example:2222"));
    EXPECT_EQ(saved[0].Type, plib::TString(L"Secure FTP"));
    EXPECT_EQ(saved[0].Password, plib::TString(L"pw"));
    EXPECT_EQ(saved[0].DefaultRemotePath, plib::TString(L"/home"));
    EXPECT_EQ(Text(m_Dialog->UI.Host), "sftp://example:2222");
}

TEST_F(QuickConnect, TypingASavedServersAddressOffersItsUsersAndTheChosenOnesPassword)
{
    SaveServers({
        SavedServer(L"zed", L"h:21", Ftp::PlainFtpText(), L"zed", L"pz"),
        SavedServer(L"other type", L"h:21", Ftp::ExplicitFtpsText(), L"xavier", L"px"),
        SavedServer(L"amy", L"h:21", Ftp::PlainFtpText(), L"Amy", L"pa"),
        SavedServer(L"amy again", L"h:21", Ftp::PlainFtpText(), L"Amy", L"second"),
        SavedServer(L"sam", L"h:22", Ftp::SecureFtpText(), L"sam", L"ps"),
        SavedServer(L"other host", L"hh:21", Ftp::PlainFtpText(), L"henry", L"ph"),
    });
    m_Dialog->activateWindow();
    m_Dialog->UI.Host->setFocus();

    // Typed letter by letter: "h" is the saved address h:21 of "Plain FTP".
    QTest::keyClicks(m_Dialog->UI.Host, QStringLiteral("h"));
    EXPECT_EQ(UserNameItems(), (std::vector<std::string>{"Amy", "zed"}));
    EXPECT_EQ(m_Dialog->UI.UserName->currentText(), QStringLiteral("Amy"));
    EXPECT_EQ(Text(m_Dialog->UI.Password), "pa");   // the first server of that user

    m_Dialog->UI.UserName->setCurrentIndex(1);
    EXPECT_EQ(Text(m_Dialog->UI.Password), "pz");

    // A user name typed by hand that matches a saved one takes its password as well.
    m_Dialog->UI.UserName->setEditText(QString());
    m_Dialog->UI.Password->clear();
    QTest::keyClicks(m_Dialog->UI.UserName->lineEdit(), QStringLiteral("Amy"));
    EXPECT_EQ(Text(m_Dialog->UI.Password), "pa");

    // One more letter: no saved server, the list and the user name go.
    QTest::keyClicks(m_Dialog->UI.Host, QStringLiteral("x"));
    EXPECT_TRUE(UserNameItems().empty());
    EXPECT_TRUE(m_Dialog->UI.UserName->currentText().isEmpty());

    // The type counts as well as the address.
    m_Dialog->UI.Host->setText(QStringLiteral("sftp://h"));
    EXPECT_EQ(UserNameItems(), std::vector<std::string>{"sam"});
    EXPECT_EQ(Text(m_Dialog->UI.Password), "ps");
    m_Dialog->UI.Host->setText(QStringLiteral("ftpsx://h"));
    EXPECT_EQ(UserNameItems(), std::vector<std::string>{"xavier"});
}

TEST_F(QuickConnect, HostFieldSuggestsSavedAddressesAndUrlsRebuiltAtEachFocus)
{
    SaveServers({
        SavedServer(L"a", L"a:21", Ftp::PlainFtpText()),
        SavedServer(L"b", L"b:22", Ftp::SecureFtpText()),
    });
    m_Window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_Window.get()));
    m_Dialog->UI.Port->setFocus();
    m_Dialog->UI.Host->setFocus();
    kittest::Settle();
    ASSERT_TRUE(m_Dialog->m_AutoComplete);
    EXPECT_EQ(m_Dialog->UI.Host->completer(), m_Dialog->m_AutoComplete.data());
    auto strings = [this] {
        std::vector<std::string> texts;
        for (const plib::TString& text : m_Dialog->m_AutoComplete->GetStrings())
            texts.push_back(text.ToUtf8());
        return texts;
    };
    EXPECT_EQ(strings(), (std::vector<std::string>{"a:21", "ftp://a:21/", "sftp://b:22/"}));

    // What the box offers for a typed beginning, without regard to case.
    auto offered = [this](const char* prefix) {
        CCustomAutoComplete& completer = *m_Dialog->m_AutoComplete;
        completer.setCompletionPrefix(QString::fromUtf8(prefix));
        std::vector<std::string> texts;
        QAbstractItemModel* model = completer.completionModel();
        for (int row = 0; row < model->rowCount(); ++row)
            texts.push_back(model->index(row, 0).data().toString().toStdString());
        return texts;
    };
    EXPECT_EQ(offered("FTP"), std::vector<std::string>{"ftp://a:21/"});
    EXPECT_EQ(offered("a"), std::vector<std::string>{"a:21"});
    EXPECT_EQ(offered("s"), std::vector<std::string>{"sftp://b:22/"});

    // A server saved meanwhile shows at the next focus.
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    servers.push_back(SavedServer(L"c", L"c:990", Ftp::ImplicitFtpsText()));
    SaveServers(servers);
    EXPECT_EQ(strings().size(), 3u);
    m_Dialog->UI.Port->setFocus();
    m_Dialog->UI.Host->setFocus();
    kittest::Settle();
    EXPECT_EQ(strings(), (std::vector<std::string>{"a:21", "ftp://a:21/", "sftp://b:22/", "ftpsi://c:990/"}));
}

TEST_F(QuickConnect, OpenUrlDialogGivesItsTextOnOkOnly)
{
    for (const bool ok : {true, false}) {
        COpenUrlDialog dialog(m_Window.get());
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Open FTP URL"));
        dialog.show();
        dialog.UI.Url->setText(QStringLiteral("sftp://u@h/"));
        if (ok)
            QTest::keyClick(dialog.UI.Url, Qt::Key_Return);
        else
            QTest::keyClick(dialog.UI.Url, Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), ok ? IDOK : IDCANCEL);
        EXPECT_EQ(dialog.m_Url, plib::TString(ok ? L"sftp://u@h/" : L""));
    }
}
