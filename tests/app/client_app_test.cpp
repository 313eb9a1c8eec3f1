// The running client's answers on the message channel (OPEN while a modal dialog is open, CLOSE of
// the dialog and then of the main window, ACTIVATE of a minimised window), the hand-over text, the
// hidden URL password, and the icons of framework message boxes.
#include "app/client_app.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog.h"
#include "language/client_resources.h"
#include "app/main_frame.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_browser_dialog.h"
#include "panes/upload_info.h"
#include "servers/quick_connect_dialog.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/test_answers.h"
#include "base/version_info.h"
#include "../uikit/kit_test_app.h"
#include "platform/qt/gui_dispatcher.h"
#include "../panes/filepane/pane_recorder.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using plib::ChannelReply;
using plib::ChannelVerb;
using plib::CChannelMessage;

namespace {

// The application object of this test program, with its main window made once.
CCorvaneClientApp& App()
{
    kittest::EnsureApplication()->setQuitOnLastWindowClosed(false);
    static CCorvaneClientApp* application = [] {
        static testsupport::CIsolatedHome home;
        plib::GetDataFolderProgramName() = L"CorvaneClient";
        InstallQtInvokerWindows();
        // No default-handler question and no updater from a test.
        CMainFrame::Hooks().CheckDefaultHandler = [] {};
        CMainFrame::Hooks().LaunchUpdater = [](bool) {};
        RegisterClientResources();
        auto* made = new CCorvaneClientApp;
        made->CreateMainWindow();
        return made;
    }();
    return *application;
}

CChannelMessage Message(ChannelVerb verb, std::vector<plib::TString> fields = {})
{
    CChannelMessage message;
    message.Verb = verb;
    message.Fields = std::move(fields);
    return message;
}

// Sends `message` from another thread, as a second process would, keeping the event loop running
// until the answer is there.
ChannelReply SendFromOutside(const CChannelMessage& message)
{
    std::future<ChannelReply> reply = std::async(std::launch::async, [message] {
        return plib::SendChannelMessage(::getpid(), message, 10000);
    });
    kittest::WaitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    return reply.get();
}

ChannelReply HandleFromListenerThread(const CChannelMessage& message)
{
    std::future<ChannelReply> reply = std::async(std::launch::async, [message] {
        return App().OnChannelMessage(message);
    });
    kittest::WaitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    return reply.get();
}

} // namespace

TEST(ClientChannel, ActivateRestoresAMinimisedWindowAndPingAnswers)
{
    CMainFrame* frame = App().GetMainWnd();
    ASSERT_NE(frame, nullptr);
    for (const bool wasMaximised : {false, true}) {
        SCOPED_TRACE(wasMaximised ? "maximised before" : "normal before");
        frame->showNormal();
        if (wasMaximised)
            frame->showMaximized();
        frame->showMinimized();
        kittest::Settle();
        ASSERT_TRUE(frame->isMinimized());
        EXPECT_EQ(HandleFromListenerThread(Message(ChannelVerb::Activate)), ChannelReply::Ok);
        EXPECT_FALSE(frame->isMinimized());
        EXPECT_TRUE(frame->isVisible());
        EXPECT_EQ(frame->isMaximized(), wasMaximised);
    }
    frame->showNormal();
    EXPECT_EQ(HandleFromListenerThread(Message(ChannelVerb::Ping)), ChannelReply::Ok);
}

TEST(ClientChannel, DropIsCheckedOnTheListenerThreadAndReachesTheLocalPane)
{
    App();
    testsupport::CTempDir folders;
    // A placeholder as a drag makes it (in the temporary folder, with its record of the entries).
    std::vector<char> block;
    AppendUploadInfoIdentifier(1, block);
    const plib::TString source = MakeDropToExplorerFolder(block);
    ASSERT_FALSE(source.IsEmpty());
    const plib::TString bare = MakeDropToExplorerFolder(block);
    ASSERT_FALSE(bare.IsEmpty());
    fs::remove(fs::path(bare.ToUtf8()) / "DraggedFilesInfo.bin");
    // Live placeholders whose record the client cannot use: it names another pane than the one
    // that made the placeholder, its identifier is no number, a folder stands in its place.
    std::vector<char> another;
    AppendUploadInfoIdentifier(2, another);
    const plib::TString namesAnother = MakeDropToExplorerFolder(block);
    const plib::TString damaged = MakeDropToExplorerFolder(block);
    const plib::TString folderRecord = MakeDropToExplorerFolder(block);
    // The identifier names the pane, but the section of the long paths runs past the record's end.
    WIN32_FIND_DATAW longEntry;
    longEntry.cFileName = L"/pub/" + std::wstring(300, L'l');
    std::vector<char> cutPaths;
    MakeUploadInfoBlock(1, {longEntry}, cutPaths);
    cutPaths.resize(cutPaths.size() - 2);
    const plib::TString damagedPaths = MakeDropToExplorerFolder(cutPaths);
    for (const plib::TString& placeholder : {namesAnother, damaged, folderRecord, damagedPaths})
        ASSERT_FALSE(placeholder.IsEmpty());
    testsupport::WriteWholeFile(fs::path(namesAnother.ToUtf8()) / "DraggedFilesInfo.bin",
                                std::string(another.begin(), another.end()));
    testsupport::WriteWholeFile(fs::path(damaged.ToUtf8()) / "DraggedFilesInfo.bin", std::string("x\0y\0\0\0", 6));
    fs::remove(fs::path(folderRecord.ToUtf8()) / "DraggedFilesInfo.bin");
    fs::create_directory(fs::path(folderRecord.ToUtf8()) / "DraggedFilesInfo.bin");
    // A folder with the mark and a record that no drag of this process made.
    const fs::path forged = folders.Path() / "~f.tmpCorvane-DropToExplorer-Temp";
    fs::create_directories(forged);
    testsupport::WriteWholeFile(forged / "DraggedFilesInfo.bin", std::string(block.begin(), block.end()));
    const fs::path other = folders.Path() / "elsewhere";
    fs::create_directories(other);
    const plib::TString target = plib::TString::FromUtf8(other.string());
    CFileBrowserDialog& local = *App().GetMainWnd()->UI.View->m_Browser;
    const auto received = panetest::CPaneRecorder::Watch(local);
    std::vector<std::pair<plib::TString, plib::TString>>& drops = received->Drops;

    // Bytes that are not UTF-8 travel as the file system's own bytes (a lossless decoding).
    const plib::TString rawName = plib::TString(std::string((other / "raw \xff\xfe name").string()));
    const plib::TString lineFeedName = plib::TString::FromUtf8((other / "line\nfeed").string());
    const plib::TString withLineFeed = plib::TString::FromUtf8((folders.Path() / "Corvane-DropToExplorer-Temp-2\nx").string());
    struct {
        const char* Name;
        std::vector<plib::TString> Fields;
        ChannelReply Reply;
        const char* Logged;   // what the refusal's log line says
    } const cases[] = {
        {"from a placeholder", {source, target}, ChannelReply::Ok, nullptr},
        {"to a name that is not UTF-8", {source, rawName}, ChannelReply::Ok, nullptr},
        {"to a name with a line feed", {source, lineFeedName}, ChannelReply::Ok, nullptr},
        {"a source without the mark", {target, target}, ChannelReply::Refused, "is not a drop placeholder"},
        {"a relative source", {L"Corvane-DropToExplorer-Temp", target}, ChannelReply::Refused, "is not absolute"},
        {"a missing destination", {source, L"/no/such/folder/here"}, ChannelReply::Refused,
         "the destination \"/no/such/folder/here\" is not in an existing folder"},
        {"a missing source with a line feed", {withLineFeed, target}, ChannelReply::Refused,
         "Temp-2\\x0Ax\" does not exist"},
        {"one field", {source}, ChannelReply::Refused, "exactly a source and a destination"},
        // The answer is what the hand-over will do: it reads only a placeholder of an open pane
        // that holds its record.
        {"a placeholder that no pane made", {plib::TString::FromUtf8(forged.string()), target}, ChannelReply::Refused,
         "is no placeholder of an open pane"},
        {"a placeholder without its record", {bare, target}, ChannelReply::Refused,
         "holds no record of the dragged entries"},
        {"a record that names another pane", {namesAnother, target}, ChannelReply::Refused, "names no open pane"},
        {"a damaged record", {damaged, target}, ChannelReply::Refused, "is damaged"},
        {"a record whose paths are damaged", {damagedPaths, target}, ChannelReply::Refused, "is damaged"},
        {"a folder in place of the record", {folderRecord, target}, ChannelReply::Refused,
         "holds no record of the dragged entries"},
    };
    std::vector<std::pair<plib::TString, plib::TString>> taken;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        testsupport::CLogCapture log;
        // Answered at once, without the GUI thread running (it is not processing events here).
        EXPECT_EQ(App().OnChannelMessage(Message(ChannelVerb::Drop, row.Fields)), row.Reply);
        if (row.Logged) {
            EXPECT_TRUE(log.Contains(std::string("Refused a drop from process 0: ") , 4)) << log.Dump();
            EXPECT_TRUE(log.Contains(row.Logged, 4)) << log.Dump();
            EXPECT_FALSE(log.Contains("\n")) << "a path's line feed starts no line of its own: " << log.Dump();
        } else {
            taken.emplace_back(row.Fields[0], row.Fields[1]);
            EXPECT_FALSE(log.Contains("Refused")) << log.Dump();
        }
    }
    // Only the accepted drops reach the local pane, with both fields, once the GUI thread runs;
    // the log names each drop's paths in quotes, a line feed in them escaped.
    testsupport::CLogCapture handOver;
    EXPECT_TRUE(kittest::WaitUntil([&] { return drops.size() >= taken.size(); }, 30000));
    kittest::Settle();
    EXPECT_EQ(drops, taken);
    EXPECT_TRUE(handOver.Contains("Drop from \"" + source.ToUtf8() + "\" to \"" + other.string() + "/line\\x0Afeed\"", 3))
        << handOver.Dump();
    EXPECT_FALSE(handOver.Contains("\n")) << handOver.Dump();

    // From another process while the GUI thread is busy: the answer does not wait for it.
    drops.clear();
    std::future<ChannelReply> reply = std::async(std::launch::async, [&] {
        return plib::SendChannelMessage(::getpid(), Message(ChannelVerb::Drop, {source, target}), 10000);
    });
    // The GUI thread is blocked in this wait: an answer that needed it could not come before the
    // wait ends, however long the wait.
    const bool answeredInTime = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The GUI thread was blocked in the wait above; the drop waits for it.
    EXPECT_TRUE(drops.empty());
    EXPECT_TRUE(answeredInTime);
    EXPECT_EQ(reply.get(), ChannelReply::Ok);
    EXPECT_TRUE(kittest::WaitUntil([&] { return drops.size() == 1; }, 30000));
    DeleteDropToExplorerFolders(source);
    DeleteDropToExplorerFolders(bare);
    DeleteDropToExplorerFolders(namesAnother);
    DeleteDropToExplorerFolders(damaged);
    DeleteDropToExplorerFolders(damagedPaths);
    fs::remove(fs::path(folderRecord.ToUtf8()) / "DraggedFilesInfo.bin");
    DeleteDropToExplorerFolders(folderRecord);
}

TEST(ClientChannel, OpenWhileADialogIsOpenIsTakenAndOpensAfterItAndCloseClosesTheDialogThenTheWindow)
{
    CMainFrame* frame = App().GetMainWnd();
    ASSERT_NE(frame, nullptr);
    frame->show();
    // Port 1: nothing listens there, so the trial connection fails at once.
    const plib::TString url = L"ftp://tester:secret@127.0.0.1:1/";
    const std::size_t openedBefore = frame->GetOpenedUrls().size();

    QDialog dialog(frame);
    ChannelReply duringDialog = ChannelReply::None;
    std::size_t openedDuringDialog = 0;
    ChannelReply closeDialog = ChannelReply::None;
    QTimer::singleShot(50, [&] {
        duringDialog = SendFromOutside(Message(ChannelVerb::Open, {url}));
        // Answered, and kept while the dialog is open.
        kittest::WaitUntil([] { return false; }, 300);
        openedDuringDialog = frame->GetOpenedUrls().size() - openedBefore;
        closeDialog = SendFromOutside(Message(ChannelVerb::Close));
        // A dialog that is still open after this ends the test's wait instead of hanging it.
        QTimer::singleShot(3000, &dialog, &QDialog::accept);
    });
    QElapsedTimer timer;
    timer.start();
    const int result = dialog.exec();
    EXPECT_EQ(duringDialog, ChannelReply::Ok);
    EXPECT_EQ(openedDuringDialog, 0u);
    EXPECT_EQ(closeDialog, ChannelReply::Ok);
    EXPECT_EQ(result, QDialog::Rejected);  // closed, not the fallback accept
    EXPECT_LT(timer.elapsed(), 3000);
    // The URL taken during the dialog opens once the dialog has gone.
    ASSERT_TRUE(kittest::WaitUntil([&] { return frame->GetOpenedUrls().size() == openedBefore + 1; }, 10000));
    EXPECT_EQ(frame->GetOpenedUrls().back(), url);

    EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Open, {url})), ChannelReply::Ok);
    ASSERT_EQ(frame->GetOpenedUrls().size(), openedBefore + 2);
    EXPECT_EQ(frame->GetOpenedUrls().back(), url);
    // The whole text goes to quick connect, which parses it into its fields.
    EXPECT_EQ(frame->UI.QuickConnect->UI.Host->text(), QStringLiteral("127.0.0.1:1"));
    EXPECT_EQ(frame->UI.QuickConnect->UI.UserName->currentText(), QStringLiteral("tester"));
    EXPECT_EQ(frame->UI.QuickConnect->UI.Password->text(), QStringLiteral("secret"));

    EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Close)), ChannelReply::Ok);
    EXPECT_FALSE(frame->isVisible());
    // The window is gone: nobody reaches the program any more.
    EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Ping)), ChannelReply::None);
}

// An OPEN that carries the sender's other arguments opens its URL alone and names the others to the
// user and in the log, their passwords hidden (also where the sender left one in the clear).
TEST(ClientChannel, OpenOpensTheFirstUrlAloneAndNamesTheArgumentsNotOpened)
{
    CMainFrame* frame = App().GetMainWnd();
    ASSERT_NE(frame, nullptr);
    frame->show();
    // Port 1: nothing listens there, so the trial connection fails at once.
    const plib::TString url = L"ftp://dave:Dv1secret@127.0.0.1:1/pub/";
    struct {
        const char* Name;
        std::vector<plib::TString> NotOpened;
        const char* Named;           // the arguments as the log line and the message name them
        std::vector<std::string> Secrets;
    } const cases[] = {
        {"one other URL", {L"sftp://fay:***@127.0.0.1:22/"}, "sftp://fay:***@127.0.0.1:22/", {}},
        {"two, of other schemes", {L"ftpsi://127.0.0.1:990/pub/", L"ftpsx://gus:***@127.0.0.1:21/"},
         "ftpsi://127.0.0.1:990/pub/ ftpsx://gus:***@127.0.0.1:21/", {}},
        {"a password left in the clear", {L"\"sftp://ivy:Iv2secret@127.0.0.1:22/\""}, "\"sftp://ivy:***@127.0.0.1:22/\"",
         {"Iv2secret"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::size_t openedBefore = frame->GetOpenedUrls().size();
        std::vector<plib::CTestQuestion> asked;
        const plib::TestAnswerFunction previous = plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) {
            asked.push_back(question);
            return std::optional<plib::TString>(L"1");
        });
        testsupport::CLogCapture log;
        std::vector<plib::TString> fields = {url};
        fields.insert(fields.end(), row.NotOpened.begin(), row.NotOpened.end());
        EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Open, fields)), ChannelReply::Ok);
        EXPECT_TRUE(kittest::WaitUntil([&] { return !asked.empty(); }, 10000));
        plib::SetTestAnswerFunction(previous);

        // The URL alone reaches quick connect: nothing of the others is in its fields.
        ASSERT_EQ(frame->GetOpenedUrls().size(), openedBefore + 1);
        EXPECT_EQ(frame->GetOpenedUrls().back(), url);
        EXPECT_EQ(frame->UI.QuickConnect->UI.Host->text(), QStringLiteral("127.0.0.1:1"));
        EXPECT_EQ(frame->UI.QuickConnect->UI.UserName->currentText(), QStringLiteral("dave"));
        EXPECT_EQ(frame->UI.QuickConnect->UI.Password->text(), QStringLiteral("Dv1secret"));
        EXPECT_TRUE(log.Contains("Open URL: ftp://dave:***@127.0.0.1:1/pub/", 3)) << log.Dump();
        EXPECT_TRUE(log.Contains(std::string("Only the first URL of the command line was opened; not opened: ") + row.Named, 3))
            << log.Dump();

        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Kind, L"task");
        std::string texts;
        for (const plib::TString& text : asked[0].Texts)
            texts += text.ToUtf8() + "\n";
        std::string named = row.Named;
        std::replace(named.begin(), named.end(), ' ', '\n');
        EXPECT_NE(texts.find("Only the first URL of the command line was opened. Not opened:\n" + named), std::string::npos)
            << texts;
        for (const std::string& secret : row.Secrets) {
            EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
            EXPECT_FALSE(log.Contains(secret)) << log.Dump();
        }
    }
}

// An argument without a scheme whose user name is not a plain word (an e-mail log-in, a domain, a
// blank) is not opened (a host holds no '@'), and its password is neither in the log's "Open URL"
// line nor in the Quick connect host field it stays in.
TEST(ClientChannel, AnOpenedArgumentWithoutASchemeShowsItsPasswordNowhere)
{
    CMainFrame* frame = App().GetMainWnd();
    ASSERT_NE(frame, nullptr);
    frame->show();
    const struct {
        const wchar_t* Argument;
        const char* Shown;
        const char* Secret;
    } cases[] = {
        {L"bob@example.com:EmE1tok@127.0.0.1:1", "bob@example.com:***@127.0.0.1:1", "EmE1tok"},
        {L"bob@example.com:EmE2half", "bob@example.com:***", "EmE2half"},
        {L"dom/alice:DmE3tok@127.0.0.1:1", "dom/alice:***@127.0.0.1:1", "DmE3tok"},
        {L"dom/alice:DmE4half", "dom/alice:***", "DmE4half"},
        {L"a b:BlE5tok@127.0.0.1:1", "a b:***@127.0.0.1:1", "BlE5tok"},
        // A password that holds "://".
        {L"alice:Sh6a://Sh6b@127.0.0.1:1", "alice:***@127.0.0.1:1", "Sh6"},
        {L"bob@example.com:Sh7a://Sh7b@127.0.0.1:1", "bob@example.com:***@127.0.0.1:1", "Sh7"},
        {L"alice:Sh8a://Sh8b", "alice:***", "Sh8"},
        {L"bob@example.com:Sh9a://Sh9b", "bob@example.com:***", "Sh9"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Shown);
        testsupport::CLogCapture log;
        EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Open, {row.Argument})), ChannelReply::Ok);
        kittest::Settle();
        EXPECT_TRUE(log.Contains(std::string("Open URL: ") + row.Shown, 3)) << log.Dump();
        EXPECT_FALSE(log.Contains(row.Secret)) << log.Dump();
        EXPECT_EQ(frame->UI.QuickConnect->UI.Host->text().toStdString(), row.Shown);
        EXPECT_TRUE(frame->UI.QuickConnect->UI.Password->text().isEmpty());
    }
}

// The message that names the arguments not opened stays on the screen however many they are: its
// names scroll where they are taller than half the screen, its OK button can be reached, and the
// last of them ("and N more" where the hand-over counted the rest) is in it. 50 URLs of 200
// characters made it taller than a 768-pixel screen; 2,500 made it 9,958 pixels tall.
TEST(ClientChannel, TheMessageThatNamesTheArgumentsNotOpenedFitsTheScreen)
{
    CMainFrame* frame = App().GetMainWnd();
    ASSERT_NE(frame, nullptr);
    frame->show();
    const plib::TString url = L"ftp://127.0.0.1:1/pub/";
    const auto arguments = [&](int others) {
        std::vector<plib::TString> all{url};
        for (int i = 0; i < others; ++i)
            all.push_back(L"ftp://127.0.0.1:1/" + plib::TString(std::wstring(180, L'a' + i % 26)) + L"/" +
                          plib::TString(std::to_wstring(i)));
        return all;
    };
    struct SRow {
        const char* name;
        int others;
    } const rows[] = {{"2 others", 2}, {"50 others", 50}, {"2,500 others", 2500}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<plib::TString> fields = CCorvaneClientApp::GetOpenMessageFields(arguments(row.others));
        ASSERT_GT(fields.size(), 1u);
        // The real message, not the answer provider's.
        const plib::TestAnswerFunction previous = plib::SetTestAnswerFunction(nullptr);
        bool seen = false;
        QRect dialogFrame, okButton, screen;
        QString shownText;
        QTimer look;
        look.setInterval(10);
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<CXTaskDialog*>(widget);
                if (!dialog || !dialog->isVisible())
                    continue;
                look.stop();
                seen = true;
                dialogFrame = dialog->frameGeometry();
                screen = dialog->screen()->availableGeometry();
                for (QLabel* label : dialog->findChildren<QLabel*>())
                    shownText += label->text() + QStringLiteral("\n");
                for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                    if (!button->isVisible())
                        continue;
                    okButton = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
                    button->click();
                    break;
                }
                return;
            }
        });
        look.start();
        EXPECT_EQ(SendFromOutside(Message(ChannelVerb::Open, fields)), ChannelReply::Ok);
        EXPECT_TRUE(kittest::WaitUntil([&] { return seen; }, 20000));
        look.stop();
        plib::SetTestAnswerFunction(previous);
        kittest::Settle();
        ASSERT_TRUE(seen);
        EXPECT_TRUE(screen.contains(dialogFrame)) << dialogFrame.width() << "x" << dialogFrame.height() << " on "
                                                  << screen.width() << "x" << screen.height();
        EXPECT_FALSE(okButton.isEmpty());
        EXPECT_TRUE(screen.contains(okButton));
        EXPECT_TRUE(shownText.contains(ToQString(fields.back()))) << fields.back().ToUtf8();
    }
}

// Each argument is one URL: arguments are handed over one by one, never joined into one text.
TEST(ClientStartUp, HandOverArgumentsLeaveTheLanguageSwitchOutAndStayApart)
{
    App();   // the client's resources: the languages it has
    const struct {
        std::vector<plib::TString> Arguments;
        std::vector<plib::TString> Expected;
    } cases[] = {
        {{L""}, {}},
        {{L"ftp://host/"}, {L"ftp://host/"}},
        {{L"/language=RUS"}, {}},
        {{L"/language", L"RUS"}, {}},
        {{L"/language=RUS", L"ftp://host/"}, {L"ftp://host/"}},
        {{L"ftp://host/", L"/language", L"UKR"}, {L"ftp://host/"}},
        {{L"sftp://a b/", L"x"}, {L"sftp://a b/", L"x"}},
        {{L"ftp://dave:pw@h1:21/", L"", L"sftp://fay:pw@h2:22/", L"/language=UKR", L"ftpsi://h3/"},
         {L"ftp://dave:pw@h1:21/", L"sftp://fay:pw@h2:22/", L"ftpsi://h3/"}},
        // The switch takes only a language the client has; any other value is an argument.
        {{L"/language", L"ftp://tg:pw@host/"}, {L"ftp://tg:pw@host/"}},
        {{L"/language=ftp://tg:pw@host/", L"ftp://h2/"}, {L"ftp://tg:pw@host/", L"ftp://h2/"}},
        {{L"/language", L"rus", L"ftp://host/"}, {L"rus", L"ftp://host/"}},
        {{L"/language=ENU"}, {}},
        {{L"/language"}, {}},
        // An argument that holds several URLs is one argument per URL.
        {{L"ftp://alice:PW1@host:21/pub sftp://uq1:Q1%23tok@host:22/"}, {L"ftp://alice:PW1@host:21/pub", L"sftp://uq1:Q1%23tok@host:22/"}},
        {{L"\"ftp://a@h1/\" \"sftp://h2/\"", L"ftp://h3/"}, {L"\"ftp://a@h1/\"", L"\"sftp://h2/\"", L"ftp://h3/"}},
        {{L"ftp://h1/  ftpsx://h2/ ftpsi://u:p w@h3/x"}, {L"ftp://h1/", L"ftpsx://h2/", L"ftpsi://u:p w@h3/x"}},
        // "://" in a password starts no URL: one argument.
        {{L"ftp://u:p@ss://x@host/"}, {L"ftp://u:p@ss://x@host/"}},
        {{L"ftp://dave:a://b@h1/"}, {L"ftp://dave:a://b@h1/"}},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(CCorvaneClientApp::GetHandOverArguments(testCase.Arguments), testCase.Expected)
            << testCase.Arguments.size() << " " << testCase.Arguments.front().ToUtf8();
}

// The OPEN message always fits one frame of the channel with the first argument whole: what stands
// for the others is shortened (each to its first 200 characters), and those that do not fit are
// counted in a last field. Only the first argument's password leaves the starting process.
TEST(ClientStartUp, TheOpenMessageCarriesTheFirstUrlWholeAndFitsTheChannel)
{
    App();
    const plib::TString first = L"ftp://dave:Fm1secret@127.0.0.1:1/pub/";
    std::vector<plib::TString> many{first};
    for (int i = 0; i < 2500; ++i)
        many.push_back(L"sftp://u" + plib::TString::FromInt64(i) + L":Fm2secret@127.0.0.1:1/folder/");
    const plib::TString longPath = L"ftp://erin:Fm3secret@127.0.0.1:1/" + plib::TString(std::wstring(70000, L'p'));
    const plib::TString longFirst = L"ftp://dave:Fm4secret@127.0.0.1:1/" + plib::TString(std::wstring(70000, L'p'));
    const struct {
        const char* Name;
        std::vector<plib::TString> Arguments;
        std::size_t Shown;        // later arguments named whole or cut; the rest is counted
        const wchar_t* Named;     // how the first later one is named (its beginning)
    } cases[] = {
        {"one later URL", {first, L"ftp://erin:Fm3secret@127.0.0.1:1/"}, 1, L"ftp://erin:***@127.0.0.1:1/"},
        {"a later URL with a 70,000-character path", {first, longPath}, 1, L"ftp://erin:***@127.0.0.1:1/ppp"},
        {"2,500 later URLs", many, 0, L"sftp://u0:***@127.0.0.1:1/folder/"},
        {"a first URL too long for the channel", {longFirst, L"ftp://h2/"}, 0, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::vector<plib::TString> fields = CCorvaneClientApp::GetOpenMessageFields(row.Arguments);
        if (!row.Named) {
            EXPECT_TRUE(fields.empty());
            continue;
        }
        ASSERT_GE(fields.size(), 2u);
        EXPECT_EQ(fields[0], row.Arguments[0]);
        EXPECT_EQ(fields[1].Find(row.Named), 0) << fields[1].ToUtf8().substr(0, 300);
        CChannelMessage message = Message(ChannelVerb::Open, fields);
        EXPECT_LE(plib::GetChannelMessageSize(message), plib::kMaxChannelFrame);
        std::size_t named = fields.size() - 1;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            EXPECT_LE(fields[i].Length(), 201) << i;
            EXPECT_LT(fields[i].Find(L"secret"), 0) << fields[i].ToUtf8().substr(0, 300);
        }
        if (row.Shown != 0) {
            EXPECT_EQ(named, row.Shown);
            continue;
        }
        // Shortened: as many as fit, then "and N more" for the rest, and the frame nearly full.
        const plib::TString rest = fields.back();
        ASSERT_EQ(rest.Find(L"and "), 0) << rest.ToUtf8();
        const long more = std::stol(rest.Substr(4).ToUtf8());
        EXPECT_EQ(static_cast<std::size_t>(more) + named - 1, row.Arguments.size() - 1);
        EXPECT_GT(plib::GetChannelMessageSize(message) + 300, plib::kMaxChannelFrame);
    }
}

TEST(ClientStartUp, UrlPasswordIsHidden)
{
    const struct {
        const wchar_t* Url;
        const wchar_t* Expected;
    } cases[] = {
        {L"ftp://tester:secret@127.0.0.1:21/", L"ftp://tester:***@127.0.0.1:21/"},
        {L"sftp://u:p@ss:w@host/dir", L"sftp://u:***@host/dir"},
        {L"ftp://tester@host/a:b@c", L"ftp://tester@host/a:b@c"},
        {L"ftp://host:21/", L"ftp://host:21/"},
        {L"ftps://u:pw@host", L"ftps://u:***@host"},
        {L"plain text", L"plain text"},
        // Characters that end the authority, unescaped in the password: the URL does not read, or
        // reads as the host "dave" with a port; all up to the last '@' is hidden.
        {L"ftp://dave:Zq#1secret@127.0.0.1/", L"ftp://dave:***@127.0.0.1/"},
        {L"ftp://dave:Zq?1secret@127.0.0.1/pub", L"ftp://dave:***@127.0.0.1/pub"},
        {L"ftp://dave:Zq/1secret@127.0.0.1:21/", L"ftp://dave:***@127.0.0.1:21/"},
        {L"ftp://dave:12#1secret@127.0.0.1/", L"ftp://dave:***@127.0.0.1/"},
        {L"ftp://dave:Zq@1secret@127.0.0.1/", L"ftp://dave:***@127.0.0.1/"},
        {L"sftp://dave:a#b/c?d@e@host/", L"sftp://dave:***@host/"},
        // Escaped, the password reads whole; an '@' in the path after it stays.
        {L"ftp://dave:Zq%231secret@127.0.0.1/", L"ftp://dave:***@127.0.0.1/"},
        {L"ftp://dave:pw@127.0.0.1/a@b#c", L"ftp://dave:***@127.0.0.1/a@b#c"},
        // No password, no user, no '@' after the ':'.
        {L"ftp://dave@127.0.0.1/", L"ftp://dave@127.0.0.1/"},
        {L"ftp://127.0.0.1:21/pub", L"ftp://127.0.0.1:21/pub"},
        {L"ftp://host:2121/a#b", L"ftp://host:2121/a#b"},
        // A handed-over text of several arguments.
        {L"ftp://dave:Zq#1secret@127.0.0.1/ /language=RUS", L"ftp://dave:***@127.0.0.1/ /language=RUS"},
        // An unescaped '@' that a scheme and "://" follow: the password goes on to the next '@'.
        {L"ftp://u:p@ss://x@host/", L"ftp://u:***@host/"},
        {L"ftp://u:p@ss://x@y://z@host:21/a", L"ftp://u:***@host:21/a"},
        {L"ftp://u:pw@host/a@b", L"ftp://u:***@host/a@b"},
        // No '@' after the user name's ':': a port stays, anything else is hidden to the end.
        {L"ftp://zed:Sp1half", L"ftp://zed:***"},
        {L"ftp://zed:Sp1/half", L"ftp://zed:***"},
        {L"ftp://host:2121", L"ftp://host:2121"},
        {L"ftp://host:", L"ftp://host:"},
        {L"ftp://[::1]:21/pub", L"ftp://[::1]:21/pub"},
        {L"ftp://u:p@[::1]:21/pub", L"ftp://u:***@[::1]:21/pub"},
        // A user name with an unencoded '@' (an e-mail log-in): from the ':' after it to the last '@'.
        {L"ftp://bob@example.com:EmC9tok@127.0.0.1:21/", L"ftp://bob@example.com:***@127.0.0.1:21/"},
        {L"sftp://bob@example.com:Em#C9@tok@host/pub", L"sftp://bob@example.com:***@host/pub"},
        {L"ftp://bob@example.com:EmC9half", L"ftp://bob@example.com:***"},
        {L"ftp://bob@example.com@host:21/", L"ftp://bob@example.com@host:21/"},
        {L"ftp://dave@[::1]:21/", L"ftp://dave@[::1]:21/"},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(HidePasswordInUrl(testCase.Url), plib::TString(testCase.Expected)) << testCase.Url;
}

// A log line may hold several URLs: the password of each is hidden, wherever the URL stands and
// whatever its scheme; what is not a URL stays as it is.
TEST(ClientStartUp, EveryUrlPasswordOfACommandLineIsHidden)
{
    const struct {
        const wchar_t* Line;
        const wchar_t* Expected;
    } cases[] = {
        {L"ftp://dave:Kb1secret@127.0.0.1:1/ ftp://erin:Kb2secret@127.0.0.1:1/",
         L"ftp://dave:***@127.0.0.1:1/ ftp://erin:***@127.0.0.1:1/"},
        {L"ftp://dave@127.0.0.1/ sftp://erin:Kb2secret@host/pub ftpsx://fay:Kb3#secret@host:990/",
         L"ftp://dave@127.0.0.1/ sftp://erin:***@host/pub ftpsx://fay:***@host:990/"},
        {L"ftp://127.0.0.1:21/pub ftpsi://erin:Kb2/secret@host/", L"ftp://127.0.0.1:21/pub ftpsi://erin:***@host/"},
        {L"ftp://dave:Kb1secret@h1/ ftp://h2:2121/ sftp://erin:Kb3@secret@h3/",
         L"ftp://dave:***@h1/ ftp://h2:2121/ sftp://erin:***@h3/"},
        // An argument that is no URL, before, between and after; a scheme of another program.
        {L"/install http://gail:Kb4secret@host/ notes.txt", L"/install http://gail:***@host/ notes.txt"},
        {L"ftp://dave:Kb1secret@h1/ a:b@c ftp://erin:Kb2secret@h2/", L"ftp://dave:***@h1/ a:b@c ftp://erin:***@h2/"},
        // A password with a blank in it (a quoted argument): hidden whole, up to its URL's '@'.
        {L"ftp://dave:Kb1 secret@h1/ ftp://erin:Kb2 secret@h2/", L"ftp://dave:***@h1/ ftp://erin:***@h2/"},
        // "://" inside a password starts no URL of its own.
        {L"ftp://dave:a://Kb1secret@h1/ ftp://h2/", L"ftp://dave:***@h1/ ftp://h2/"},
        {L"ftp://dave:a=b://Kb1secret@h1/ ftp://h2/", L"ftp://dave:***@h1/ ftp://h2/"},
        {L"ftp://dave@h1/ ftp://h2/", L"ftp://dave@h1/ ftp://h2/"},
        {L"ftp://bob@example.com:EmC9tok@h1/ ftp://h2/", L"ftp://bob@example.com:***@h1/ ftp://h2/"},
        // A URL that does not begin its argument: after quotes, brackets, "name=" or another word.
        {L"'\"ftp://dave:Kb1secret@host/\"'", L"'\"ftp://dave:***@host/\"'"},
        {L"'url=ftp://erin:Kb2secret@host/'", L"'url=ftp://erin:***@host/'"},
        {L"'<ftp://fay:Kb3secret@host/>'", L"'<ftp://fay:***@host/>'"},
        {L"\"'sftp://ivy:Kb4secret@host/'\"", L"\"'sftp://ivy:***@host/'\""},
        {L"(ftpsx://gail:Kb5#secret@host/),[ftpsi://hal:Kb6@secret@host:990/]",
         L"(ftpsx://gail:***@host/),[ftpsi://hal:***@host:990/]"},
        {L"go:http://jim:Kb7secret@host/ x=Svn+ssh://kim:Kb8secret@host/", L"go:http://jim:***@host/ x=Svn+ssh://kim:***@host/"},
        {L"1ftp://lea:Kb9secret@host/", L"1ftp://lea:***@host/"},
        // "p@ss://x" in a password starts no URL and is hidden whole.
        {L"ftp://u:p@ss://Kc1secret@h1/ ftp://h2/", L"ftp://u:***@h1/ ftp://h2/"},
        {L"no url here", L"no url here"},
        {L"", L""},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(HidePasswordsInCommandLine(testCase.Line), plib::TString(testCase.Expected)) << testCase.Line;
}

// The arguments of a command line as the log and the message name them: each argument's URLs
// hidden, a URL without a scheme ("user:password@host:port") too, and a password that the shell
// cut at a blank hidden across the cut, in the first argument or a later one.
TEST(ClientStartUp, PasswordsOfTheArgumentsAreHiddenAlsoWhereTheShellCutThem)
{
    const struct {
        const char* Name;
        std::vector<plib::TString> Arguments;
        std::vector<plib::TString> Expected;
    } cases[] = {
        {"URLs, one each", {L"ftp://a:Pa1@h1/", L"sftp://h2/"}, {L"ftp://a:***@h1/", L"sftp://h2/"}},
        // A user name may hold '/' ("dom/alice"): "/tmp/a:b@c" reads as one.
        {"no scheme", {L"alice:Pw1@127.0.0.1:21", L"bob@host", L"/tmp/a:b@c", L"host:21", L"[::1]:21"},
         {L"alice:***@127.0.0.1:21", L"bob@host", L"/tmp/a:***@c", L"host:21", L"[::1]:21"}},
        {"no scheme, an e-mail user name", {L"bob@example.com:EmD1tok@127.0.0.1:21", L"bob@example.com:2121",
                                            L"bob@[::1]:21", L"bob@[::1]:EmD0"},
         {L"bob@example.com:***@127.0.0.1:21", L"bob@example.com:2121", L"bob@[::1]:21", L"bob@[::1]:***"}},
        {"no scheme, an e-mail user name, cut at a blank", {L"bob@example.com:EmD2a", L"EmD2b@127.0.0.1:21"},
         {L"bob@example.com:***", L"***@127.0.0.1:21"}},
        {"no scheme, an e-mail user name, cut in a later argument", {L"ftp://h1/", L"bob@example.com:EmD2c", L"EmD2d@host"},
         {L"ftp://h1/", L"bob@example.com:***", L"***@host"}},
        {"no scheme, a domain user name", {L"dom/alice:DmD3@host", L"dom/alice:DmD3a", L"DmD3b@host"},
         {L"dom/alice:***@host", L"dom/alice:***", L"***@host"}},
        {"no scheme, a user name with a blank", {L"a b:BlD4@host:21"}, {L"a b:***@host:21"}},
        {"no scheme, a user name with a blank, cut by the shell", {L"a", L"b:BlD5@host"}, {L"a", L"b:***@host"}},
        {"no scheme, no '@'", {L"a:b"}, {L"a:***"}},
        {"no scheme, cut at a blank", {L"alice:NsC8a", L"NsC8b@127.0.0.1:21"}, {L"alice:***", L"***@127.0.0.1:21"}},
        {"no scheme, cut in a later argument", {L"ftp://h1/", L"bob:NsC8c", L"NsC8d@host:21"},
         {L"ftp://h1/", L"bob:***", L"***@host:21"}},
        {"an e-mail user name", {L"ftp://bob@example.com:EmC9tok@127.0.0.1:21/", L"ftp://h2/"},
         {L"ftp://bob@example.com:***@127.0.0.1:21/", L"ftp://h2/"}},
        {"an e-mail user name, cut at a blank", {L"ftp://bob@example.com:EmC9", L"tok@127.0.0.1:21/"},
         {L"ftp://bob@example.com:***", L"***@127.0.0.1:21/"}},
        {"no scheme, a path", {L"alice:Pw1@host/pub/x@y"}, {L"alice:***@y"}},
        {"cut at a blank", {L"ftp://zed:Sp1half", L"Sp2half@host/"}, {L"ftp://zed:***", L"***@host/"}},
        {"cut twice", {L"ftp://zed:Sp1", L"half", L"Sp2half@host/pub"}, {L"ftp://zed:***", L"***", L"***@host/pub"}},
        {"cut, digits only", {L"ftp://zed:1234", L"5678@host/"}, {L"ftp://zed:***", L"***@host/"}},
        {"cut in a later argument", {L"ftp://a@h1/", L"sftp://zed:Sp3half", L"Sp4half@host/", L"ftp://h3/"},
         {L"ftp://a@h1/", L"sftp://zed:***", L"***@host/", L"ftp://h3/"}},
        {"cut after an earlier URL of the same argument", {L"ftp://a:Pa2@h1/ ftp://zed:Sp5", L"Sp6@host/"},
         {L"ftp://a:***@h1/ ftp://zed:***", L"***@host/"}},
        {"a port, then a URL", {L"ftp://host:2121", L"ftp://u:Pb1@h2/"}, {L"ftp://host:2121", L"ftp://u:***@h2/"}},
        {"a port, then no '@'", {L"ftp://host:2121", L"notes.txt"}, {L"ftp://host:2121", L"notes.txt"}},
        {"no '@' anywhere after", {L"ftp://zed:Sp7", L"more"}, {L"ftp://zed:***", L"more"}},
        // "://" in the password of a user without a scheme: no URL of the scheme "ab" starts there.
        {"no scheme, '://' in the password", {L"alice:ab://L3x@h", L"bob@example.com:cd://W5x@h"},
         {L"alice:***@h", L"bob@example.com:***@h"}},
        {"no scheme, '://' in the password, cut after it", {L"alice:ab://L3", L"x@h", L"bob@example.com:cd://W5", L"x@h"},
         {L"alice:***", L"***@h", L"bob@example.com:***", L"***@h"}},
        {"no scheme, '://' in the password, cut before it", {L"alice:a", L"b://L3x@h", L"bob@example.com:c", L"d://W5x@h"},
         {L"alice:***", L"***@h", L"bob@example.com:***", L"***@h"}},
        {"no scheme, '://' and a blank in the password, quoted", {L"alice:a b://L3x@h"}, {L"alice:***@h"}},
        // Read either way, a word and a URL after it or a password that holds one, what stands
        // between the first ':' and the last '@' may be password.
        {"a word before a URL", {L"see:ftpsx://joe:Qt5@h/"}, {L"see:***@h/"}},
        {"cut, then a URL of the client's schemes", {L"alice:NsC9", L"ftp://u:Pc1@h2/"}, {L"alice:***", L"ftp://u:***@h2/"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(HidePasswordsInArguments(row.Arguments), row.Expected);
    }
}

TEST(ClientMessageBox, IconFollowsTheMessageBoxType)
{
    App();
    const struct {
        UINT Type;
        WORD Icon;  // 0: none
        int Button;
    } cases[] = {
        {MB_OK | MB_ICONERROR, 0xFFFE, IDOK},
        {MB_YESNO | MB_ICONQUESTION, 0xFFFF, IDYES},
        {MB_OK | MB_ICONWARNING, 0xFFFF, IDOK},
        {MB_OK | MB_ICONINFORMATION, 0xFFFD, IDOK},
        {MB_OK, 0, IDOK},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Type);
        QImage shown;
        bool sawNoIcon = false;
        QString title;
        bool hasNo = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<CXTaskDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            poll.stop();
            title = dialog->windowTitle();
            hasNo = dialog->GetButton(IDNO) != nullptr;
            bool found = false;
            for (QLabel* label : dialog->findChildren<QLabel*>())
                if (!label->pixmap().isNull() && label->pixmap().width() == 32) {
                    shown = label->pixmap().toImage();
                    found = true;
                    break;
                }
            sawNoIcon = !found;
            dialog->ClickButton(testCase.Button);
        });
        poll.start(10);
        EXPECT_EQ(AfxMessageBox(L"Something happened.", testCase.Type), testCase.Button);
        EXPECT_EQ(title, QStringLiteral("Corvane Client"));
        EXPECT_EQ(hasNo, (testCase.Type & MB_YESNO) == MB_YESNO);
        if (testCase.Icon == 0) {
            EXPECT_TRUE(sawNoIcon);
        } else {
            const QImage expected = CXTaskDialog::LoadStandardIcon(testCase.Icon).pixmap(32, 32).toImage();
            EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
        }
    }
}

TEST(ClientMessageBox, AboutBoxShowsTheTitleAndTheProgramsOwnVersion)
{
    App();
    const plib::TString version = plib::CVersionInfo::Load(plib::GetModulePath()).ToString();
    plib::CTestQuestion asked;
    const plib::TestAnswerFunction previous = plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) {
        asked = question;
        return std::optional<plib::TString>(L"1");
    });
    ShowAboutBox();
    plib::SetTestAnswerFunction(previous);
    EXPECT_EQ(asked.Kind, L"task");
    EXPECT_EQ(asked.MainInstruction, L"Corvane Client");
    ASSERT_FALSE(asked.Texts.empty());
    EXPECT_EQ(asked.Texts[0].Find(L"Version " + version + L"\n\n"), 0) << asked.Texts[0].ToUtf8();
}
