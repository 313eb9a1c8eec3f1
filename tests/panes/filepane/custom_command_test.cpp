// corvane-test: sanitize
// The custom command dialog: replies from a real server, the empty command, the reply's line ends
// and the pane's handler while the dialog is open and after it.
#include "pane_test_support.h"

#include "base/test_answers.h"
#include "panes/custom_ftp_command_dialog.h"
#include "transfer/clients/client_factory.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

using namespace panetest;

namespace {

TEST(CommandReplyLineEnds, FoldsEachFormToCrLf)
{
    struct Case {
        const wchar_t* reply;
        const wchar_t* shown;
    } cases[] = {
        {L"215 UNIX Type: L8", L"215 UNIX Type: L8"},
        {L"211-Features:\n MDTM\n211 End\n", L"211-Features:\r\n MDTM\r\n211 End\r\n"},
        {L"211-Features:\r\n MDTM\r\n211 End\r\n", L"211-Features:\r\n MDTM\r\n211 End\r\n"},
        // LF only: an empty line is two marks, folded into one line end.
        {L"a\n\nb", L"a\r\nb"},
        // CR LF: four marks are two pairs, so the empty line stays.
        {L"a\r\n\r\nb", L"a\r\n\r\nb"},
        {L"a\rb", L"a\r\nb"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldCommandReplyLineEnds(c.reply).ToStdWString(), c.shown) << FromQString(QString::fromWCharArray(c.reply)).ToUtf8();
}

class CustomCommandOnProftpd : public CPaneServerFixture<testsupport::CProftpdFixture> {
protected:
    void SetUp() override
    {
        CPaneServerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Server().PutFile("cmd/file.txt", "file");
        CRegisteredFtpServer record = testsupport::ProftpdRecord(Server());
        record.DataConnectionMode = L"Passive";
        record.DefaultRemotePath = L"/cmd/";
        m_Pane = CreateFileBrowser(nullptr, record);
        ASSERT_TRUE(WaitListed(*m_Pane, L"/cmd/"));
    }
    void TearDown() override
    {
        plib::SetTestAnswerFunction({});
        CPaneServerFixture::TearDown();
    }

    std::string Response(CCustomFtpCommandDialog& dialog)
    {
        return dialog.UI.Response->toPlainText().toStdString();
    }
};

TEST_F(CustomCommandOnProftpd, RepliesShowAndAnEmptyCommandIsNotSent)
{
    std::atomic<int> emptyWarnings{0};
    plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        for (const plib::TString& text : question.Texts)
            if (text.Find(L"Please enter the command to execute") >= 0)
                ++emptyWarnings;
        return plib::TString(L"1");
    });
    auto dialog = std::make_unique<CCustomFtpCommandDialog>(m_Pane->m_Client, m_Pane->GetClientHandler(), m_Pane.get());
    dialog->show();
    struct Case {
        const char* command;
        const char* shown;
    } cases[] = {
        {"SYST", "215 "},
        {"FOO", "500 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        dialog->UI.Response->clear();
        dialog->UI.Command->setText(QString::fromUtf8(c.command));
        dialog->OnOK();
        EXPECT_TRUE(kittest::WaitUntil([&] { return Response(*dialog).find(c.shown) != std::string::npos; }, 30000))
            << Response(*dialog);
        EXPECT_EQ(dialog->UI.Command->text().toStdString(), c.command);
    }
    EXPECT_NE(Response(*dialog).find("FOO"), std::string::npos) << "the server's own text";

    dialog->UI.Command->clear();
    dialog->UI.Response->clear();
    dialog->OnOK();
    kittest::Settle();
    EXPECT_EQ(emptyWarnings.load(), 1);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(Response(*dialog).empty());

    // Closed, the pane hears its connection again.
    dialog.reset();
    m_Pane->m_ListingDone.Reset();
    m_Pane->OnGridKeyDown(Qt::Key_F5);
    EXPECT_TRUE(WaitListed(*m_Pane, L"/cmd/"));
    EXPECT_EQ(RowNames(*m_Pane), std::vector<std::wstring>{L"file.txt"});
}

TEST_F(CustomCommandOnProftpd, ThePanesCommandOpensTheDialogAndItsConnectionComesBackAfter)
{
    EXPECT_TRUE(m_Pane->CanExecuteCustomCommand());
    EXPECT_EQ(ModalOpenedBy(*m_Pane, CFileBrowserDialog::IdExecuteCommand).toStdString(), "Execute custom command");
    Server().PutFile("cmd/after.txt", "after");
    m_Pane->OnGridKeyDown(Qt::Key_F5);
    EXPECT_TRUE(kittest::WaitUntil(
        [&] {
            const std::vector<std::wstring> rows = RowNames(*m_Pane);
            return std::find(rows.begin(), rows.end(), L"after.txt") != rows.end();
        },
        30000));
}

TEST_F(CustomCommandOnProftpd, ThePaneHearsNothingWhileTheDialogIsOpen)
{
    // What the pane shows now (the suite's server may hold files of earlier tests in the folder).
    const std::vector<std::wstring> shown = RowNames(*m_Pane);
    ASSERT_EQ(std::count(shown.begin(), shown.end(), L"new.txt"), 0);
    auto dialog = std::make_unique<CCustomFtpCommandDialog>(m_Pane->m_Client, m_Pane->GetClientHandler(), m_Pane.get());
    EXPECT_FALSE(m_Pane->m_Client->GetHandler().expired());
    Server().PutFile("cmd/new.txt", "new");
    std::vector<WIN32_FIND_DATAW> none;
    m_Pane->m_Client->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/cmd/"), none);
    // The connection runs its calls in order: once the dialog shows the reply to a command sent
    // after the listing, the listing's reports have all been made (to the dialog's handler).
    dialog->UI.Command->setText(QStringLiteral("NOOP"));
    dialog->OnOK();
    ASSERT_TRUE(kittest::WaitUntil([&] { return Response(*dialog).find("200") != std::string::npos; }, 30000))
        << Response(*dialog);
    kittest::Settle();
    EXPECT_EQ(RowNames(*m_Pane), shown);
    dialog.reset();
    m_Pane->OnGridKeyDown(Qt::Key_F5);
    EXPECT_TRUE(kittest::WaitUntil(
        [&] {
            const std::vector<std::wstring> rows = RowNames(*m_Pane);
            return std::find(rows.begin(), rows.end(), L"new.txt") != rows.end();
        },
        30000));
}

// Runs `act` on the custom command dialog once it is open as a modal window: from the dialog's
// own event loop, as a user's input comes.
void WhenTheDialogOpens(std::function<void(CCustomFtpCommandDialog&)> act)
{
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        auto* dialog = qobject_cast<CCustomFtpCommandDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(*dialog);
    });
    timer->start(10);
}

// The dialog opened from the pane's menu, a command run in it or not, then ended the ways a user
// and the client end it: every way leaves the program whole and gives the pane its connection back.
// The dialog runs once the menu has done with the click: run inside the menu's handling of it, its
// loop deleted the menu (which goes when it closes) under the menu's own code, whose last writes
// then went into freed memory (in Qt's library, which the sanitizer tree does not watch; the heap's
// own check aborted a later allocation).
TEST_F(CustomCommandOnProftpd, TheDialogOpenedFromTheMenuEndsEveryWayAndThePaneHearsAgain)
{
    m_Pane->resize(700, 400);
    m_Pane->show();
    struct Case {
        const char* how;
        bool runCommand;
        std::function<void(CCustomFtpCommandDialog&)> end;
    } cases[] = {
        {"Close", true, [](CCustomFtpCommandDialog& dialog) { QTest::mouseClick(dialog.UI.Close, Qt::LeftButton); }},
        {"Escape", true, [](CCustomFtpCommandDialog& dialog) { QTest::keyClick(dialog.UI.Command, Qt::Key_Escape); }},
        // The close box, and the client's own close (its channel closes the modal window first).
        {"window closed", true, [](CCustomFtpCommandDialog& dialog) { dialog.close(); }},
        {"Close without a command", false, [](CCustomFtpCommandDialog& dialog) { QTest::mouseClick(dialog.UI.Close, Qt::LeftButton); }},
        {"Escape without a command", false, [](CCustomFtpCommandDialog& dialog) { QTest::keyClick(dialog.UI.Command, Qt::Key_Escape); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::string shown;
        bool opened = false;
        bool clickHandled = false;
        bool openedAfterTheClick = false;
        WhenTheDialogOpens([&](CCustomFtpCommandDialog& dialog) {
            opened = true;
            openedAfterTheClick = clickHandled;
            if (c.runCommand) {
                dialog.UI.Command->setText(QStringLiteral("SYST"));
                QTest::mouseClick(dialog.UI.Execute, Qt::LeftButton);
                kittest::WaitUntil([&] { return Response(dialog).find("215 ") != std::string::npos; }, 30000);
                shown = Response(dialog);
            }
            c.end(dialog);
        });
        RightClickList(*m_Pane, L"file.txt");
        QMenu* menu = OpenMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(ClickMenuEntry(*menu, QStringLiteral("Execute custom command")));
        clickHandled = true;
        EXPECT_TRUE(kittest::WaitUntil([&] { return opened; }, 10000));
        kittest::Settle();
        EXPECT_TRUE(openedAfterTheClick) << "the dialog ran inside the menu's handling of the click";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        if (c.runCommand) {
            EXPECT_NE(shown.find("215 "), std::string::npos) << shown;
        }

        // The pane has its connection back: a new file shows after a reload.
        const std::string name = "after" + std::to_string(++round) + ".txt";
        Server().PutFile("cmd/" + name, "after");
        m_Pane->OnGridKeyDown(Qt::Key_F5);
        EXPECT_TRUE(kittest::WaitUntil([&] { return RowOf(*m_Pane, W(name)) >= 0; }, 30000));
    }
}

} // namespace
