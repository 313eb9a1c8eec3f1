// The main window's connections, its close, the reports of finished transfers and the saved layout
// file. Connection panes talk to a scripted client (no network); questions are answered in-process.
#include "app/main_frame.h"
#include "app/ui_layout.h"
#include "base/file_utils.h"
#include "queue/file_transfer.h"
#include "transfers/file_transfer_dialog.h"
#include "base/test_answers.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_pane_drag.h"
#include "transfer/options.h"

#include "../panes/filepane/pane_test_support.h"
#include "main_frame_fixture.h"
#include "../panes/filepane/pane_recorder.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"

#include <QDrag>
#include <QPointer>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace MainFrameCommands;
namespace fs = std::filesystem;

namespace {

// Records differ only by name. The tests tell panes, bars and questions apart by that name, such
// as "Close connection to Second?".
CRegisteredFtpServer Server(const wchar_t* name)
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = L"127.0.0.1:2121";
    server.UserName = L"tester";
    server.Password = L"secret";
    return server;
}

class MainFrameConnections : public MainFrame {
protected:
    // Every pane of this fixture talks to one shared scripted client whose root folder is empty.
    // The factory wraps that client for each server, and TearDown puts the previous factory back.
    void SetUp() override
    {
        MainFrame::SetUp();
        m_Inner = std::make_shared<panetest::CScriptedClient>();
        m_Inner->AddFolder(L"/", {});
        m_Previous = SetFileBrowserClientFactory([inner = m_Inner](const CRegisteredFtpServer& server) {
            return std::shared_ptr<Ftp::IClient>(Ftp::CClientEx::CreateClientEx(server, inner));
        });
        // Each question is recorded by its main instruction, or by its first text when the
        // instruction is empty, and is answered with m_Answer at the time it is asked.
        m_PreviousAnswers = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            m_Questions.push_back(question.MainInstruction.IsEmpty() && !question.Texts.empty() ? question.Texts[0]
                                                                                               : question.MainInstruction);
            return std::optional<plib::TString>(m_Answer);
        });
    }
    // The frame is torn down while this fixture's factory and answers are still installed, so
    // anything it asks while closing is answered here. Only then are the previous hooks restored.
    void TearDown() override
    {
        MainFrame::TearDown();
        plib::SetTestAnswerFunction(m_PreviousAnswers);
        SetFileBrowserClientFactory(m_Previous);
    }

    // The first four bars are the window's own. Connection bars start at index 4, so their ids
    // come from index 4 onwards.
    std::vector<UINT> ConnectionBarIds() const
    {
        std::vector<UINT> ids;
        for (std::size_t i = 4; i < m_Frame->UI.Bars.size(); ++i)
            ids.push_back(m_Frame->UI.Bars[i]->GetBarId());
        return ids;
    }

    // Bars and panes in step: the k-th connection bar holds the k-th pane, which carries its id.
    void ExpectBarsAndPanesInStep() const
    {
        const CMainFrame::CUi& ui = m_Frame->UI;
        // The invariant checked here: there are exactly four more bars than panes, and the pane at
        // index i is the widget of bar 4 + i and carries that bar's id.
        ASSERT_EQ(ui.Bars.size(), 4 + ui.FileBrowsers.size());
        for (std::size_t i = 0; i < ui.FileBrowsers.size(); ++i) {
            EXPECT_EQ(ui.Bars[4 + i]->widget(), ui.FileBrowsers[i].get());
            EXPECT_EQ(ui.FileBrowsers[i]->m_ControlId, ui.Bars[4 + i]->GetBarId());
        }
        // FirstConnectionBar must be null once no connection pane is left, and otherwise the bar
        // at index 4.
        if (!ui.FileBrowsers.empty())
            EXPECT_EQ(ui.FirstConnectionBar, ui.Bars[4]);
        else
            EXPECT_EQ(ui.FirstConnectionBar, nullptr);
    }

    // Every connection bar must be docked right at kConnectionBarWidth. Each later one must be
    // tabbed with the bar at index 4.
    void ExpectTabbedRightAtWidth400() const
    {
        const CMainFrame::CUi& ui = m_Frame->UI;
        for (std::size_t i = 4; i < ui.Bars.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(m_Frame->dockWidgetArea(ui.Bars[i].get()), Qt::RightDockWidgetArea);
            EXPECT_EQ(ui.Bars[i]->width(), CMainFrame::kConnectionBarWidth);
            if (i > 4) {
                EXPECT_TRUE(m_Frame->tabifiedDockWidgets(ui.Bars[4].get()).contains(ui.Bars[i].get()));
            }
        }
    }

    std::shared_ptr<panetest::CScriptedClient> m_Inner;
    FileBrowserClientFactory m_Previous;
    plib::TestAnswerFunction m_PreviousAnswers;
    plib::TString m_Answer = L"6";  // Yes
    // Holds every question asked since it was last cleared. The close cases clear it for each row.
    std::vector<plib::TString> m_Questions;
};

} // namespace

TEST_F(MainFrameConnections, ConnectionsGetIdsOfTheirOwnAndTabTogetherOnTheRight)
{
    MakeFrame();
    // One from another thread, two in the same millisecond on the GUI thread.
    std::thread worker([this] { m_Frame->ConnectToServer(Server(L"First"), 0); });
    // The connection made on the worker thread is expected to reach the GUI thread through the
    // event loop. WaitUntil keeps the loop running for up to 30 seconds until the pane appears.
    worker.join();
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_Frame->UI.FileBrowsers.size() == 1; }, 30000));
    m_Frame->ConnectToServer(Server(L"Second"), 0);
    m_Frame->ConnectToServer(Server(L"Third"), 0);
    // Settle delivers the posted events, so both connections made on the GUI thread are in place
    // before the ids are read.
    kittest::Settle();

    const std::vector<UINT> ids = ConnectionBarIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    for (UINT id : ids)
        EXPECT_TRUE(id != ServerManager && id != Transfers && id != QuickConnect && id != LogWindow);
    EXPECT_EQ(m_Frame->UI.FileBrowsers[0]->m_Server.Name, L"First");
    // The tab names the connection with its scheme, so that an FTP and an FTPS pane read apart.
    EXPECT_EQ(m_Frame->UI.Bars[4]->windowTitle(), QStringLiteral("ftp://First"));
    ExpectBarsAndPanesInStep();
    ExpectTabbedRightAtWidth400();
    // The newest is the front tab; the log window watches each connection.
    EXPECT_TRUE(m_Frame->UI.Bars[6]->isVisible());

    // Resetting the layout must restore the right-hand tabbing and the width.
    m_Frame->OnResetLayout();
    kittest::Settle();
    ExpectTabbedRightAtWidth400();

    // Closing the second keeps bars and panes in step; the first stays first.
    const auto first = m_Frame->UI.FirstConnectionBar;
    // With the answer Yes ("6"), closing Second's bar asks exactly once, naming that server. The
    // bars after it move down one place.
    EXPECT_TRUE(m_Frame->OnControlBarClosed(m_Frame->UI.Bars[5].get()));
    EXPECT_EQ(m_Questions, std::vector<plib::TString>{L"Close connection to Second?"});
    EXPECT_EQ(m_Frame->UI.FirstConnectionBar, first);
    EXPECT_EQ(ConnectionBarIds(), (std::vector<UINT>{ids[0], ids[2]}));
    ExpectBarsAndPanesInStep();
    // Closing the first makes the next one first.
    EXPECT_TRUE(m_Frame->OnControlBarClosed(first.get()));
    EXPECT_EQ(ConnectionBarIds(), std::vector<UINT>{ids[2]});
    ExpectBarsAndPanesInStep();
    // No keeps it; another bar is no connection bar.
    m_Answer = L"7";
    EXPECT_TRUE(m_Frame->OnControlBarClosed(m_Frame->UI.Bars[4].get()));
    EXPECT_EQ(ConnectionBarIds(), std::vector<UINT>{ids[2]});
    EXPECT_FALSE(m_Frame->OnControlBarClosed(m_Frame->UI.Bars[0].get()));
}

TEST_F(MainFrameConnections, ClosingAsksOnceWithConnectionsAndSavesTheLayoutOnce)
{
    struct {
        const char* Name;
        int Connections;
        const wchar_t* Answer;
        bool DropAPane;
        std::size_t Questions;
        bool Closed;
    } const cases[] = {
        {"two open, Yes", 2, L"6", false, 1, true},
        {"none open", 0, L"6", false, 0, true},
        {"two open, No", 2, L"7", false, 1, false},
        {"a bar without its pane", 2, L"6", true, 1, true},
    };
    // Each row builds a fresh frame with MakeFrame, so the rows do not share panes.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        MakeFrame();
        for (int i = 0; i < row.Connections; ++i)
            m_Frame->ConnectToServer(Server(i == 0 ? L"One" : L"Two"), 0);
        // Dropping the last pane while its bar remains breaks the bar/pane invariant. The close
        // must still succeed, log the mismatch and write the layout once.
        if (row.DropAPane)
            m_Frame->UI.FileBrowsers.pop_back();
        kittest::Settle();
        m_Questions.clear();
        // Set to zero so that only the writes made by this close are counted.
        m_LayoutWrites = 0;
        m_Answer = row.Answer;

        // The capture covers the close, so the log line of the dropped-pane case can be looked
        // for.
        testsupport::CLogCapture log;
        m_Frame->close();
        EXPECT_EQ(m_Questions.size(), row.Questions);
        if (row.Questions) {
            EXPECT_EQ(m_Questions[0], L"Close all active connections and exit?");
        }
        // Answering No leaves the window visible with every pane and writes no layout. Yes hides
        // it and writes the layout once.
        EXPECT_EQ(m_Frame->isVisible(), !row.Closed);
        EXPECT_EQ(m_LayoutWrites, row.Closed ? 1 : 0);
        if (!row.Closed) {
            EXPECT_EQ(m_Frame->UI.FileBrowsers.size(), static_cast<std::size_t>(row.Connections));
        } else if (row.DropAPane) {
            EXPECT_TRUE(log.Contains("CMainFrame::OnControlBarClosed itBrowser != UI.FileBrowsers.end()", 5));
        } else {
            EXPECT_TRUE(m_Frame->UI.FileBrowsers.empty());
        }
    }
}

// A drag of a connection pane leaves its placeholder (with the list of the dragged server paths) in
// the temporary folder until it is handed over. The panes themselves go from an event loop, and
// the close of a window with more than 10,000 transfers ends the process before one runs again:
// the placeholders go when their bar closes and when the window closes, not with the panes.
TEST_F(MainFrameConnections, TheDragsPlaceholdersGoWhenTheirBarOrTheWindowCloses)
{
    // The drag runner returns IgnoreAction at once, so no real drag runs. These globals are
    // restored at the end of the test.
    SetCopyHookInstalledForTests(true);
    const DragRunner previous = SetDragRunner([](QDrag&, Qt::DropActions) { return Qt::IgnoreAction; });
    // A client of its own for each pane.
    const FileBrowserClientFactory fixtures = SetFileBrowserClientFactory([](const CRegisteredFtpServer& server) {
        // Each pane gets a client of its own whose /pub/ lists a single five-byte a.txt.
        auto inner = std::make_shared<panetest::CScriptedClient>();
        inner->AddFolder(L"/pub/", {panetest::Entry(L"a.txt", false, 5)});
        return std::shared_ptr<Ftp::IClient>(Ftp::CClientEx::CreateClientEx(server, inner));
    });
    MakeFrame();
    for (const wchar_t* name : {L"One", L"Two"}) {
        CRegisteredFtpServer server = Server(name);
        // The default remote path makes each pane open /pub/, which the loop below waits for.
        server.DefaultRemotePath = L"/pub/";
        m_Frame->ConnectToServer(server, 0);
    }
    std::vector<fs::path> placeholders;
    for (const FileBrowserPtr& pane : m_Frame->UI.FileBrowsers) {
        ASSERT_TRUE(panetest::WaitListed(*pane, L"/pub/"));
        // Selecting the only row and starting a drag must leave exactly one placeholder folder,
        // holding DraggedFilesInfo.bin.
        pane->UI.FileList->SelectRowRange(0, 0);
        pane->OnBeginDrag();
        ASSERT_EQ(pane->m_PlaceholderFolders.size(), 1u);
        placeholders.push_back(pane->m_PlaceholderFolders[0].ToUtf8());
        ASSERT_TRUE(fs::exists(placeholders.back() / "DraggedFilesInfo.bin"));
    }
    // The QPointer becomes null once the pane object is destroyed. That shows whether the pane
    // outlived its bar's close.
    const QPointer<CFileBrowserDialog> first = m_Frame->UI.FileBrowsers[0].get();

    // No event runs between the close and the look at the temporary folder.
    EXPECT_TRUE(m_Frame->OnControlBarClosed(m_Frame->UI.Bars[4].get()));
    // The pane still exists, because its deletion waits for the event loop, yet its placeholder is
    // already gone. The other pane's placeholder remains.
    EXPECT_FALSE(first.isNull()) << "the pane itself is still there";
    EXPECT_FALSE(fs::exists(placeholders[0]));
    EXPECT_TRUE(fs::exists(placeholders[1] / "DraggedFilesInfo.bin"));
    m_Answer = L"6";
    m_Frame->close();
    EXPECT_FALSE(m_Frame->isVisible());
    // Closing the window with Yes removes the remaining pane's placeholder at once, before any
    // event runs.
    EXPECT_FALSE(fs::exists(placeholders[1]));

    SetDragRunner(previous);
    SetCopyHookInstalledForTests(std::nullopt);
    SetFileBrowserClientFactory(fixtures);
}

TEST_F(MainFrameConnections, DownloadsAndUploadsReachTheTransfersWindowUntilTheWindowCloses)
{
    MakeFrame();
    m_Frame->ConnectToServer(Server(L"Remote"), 0);
    kittest::Settle();
    CFileBrowserDialog& remote = *m_Frame->UI.FileBrowsers[0];
    WIN32_FIND_DATAW entry{};
    entry.cFileName = L"report.txt";
    std::shared_ptr<CFileTransfer> download;
    // The download callback is called from another thread and must still yield a transfer for the
    // pane's server. The upload comes from the local pane; both must reach the transfers window.
    std::thread scan([&] { download = remote.DownloadCallback(nullptr, entry, L"/tmp/report.txt", false, false); });
    scan.join();
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->GetServer().Name, L"Remote");
    const auto upload = LocalPane().UploadCallback(nullptr, entry, L"/pub/report.txt", false, true);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(m_Frame->UI.Transfers->GetTransfers().size(), 2u);

    m_Answer = L"6";
    m_Frame->close();
    // Once the window has closed, the callback returns null instead of a new transfer.
    EXPECT_EQ(remote.DownloadCallback(nullptr, entry, L"/tmp/other.txt", false, false), nullptr);
}

TEST_F(MainFrameConnections, FileReportsReachThePaneByItsNumberAndServerChangesOnlyItsNamesakes)
{
    testsupport::CTempDir folder;
    // The panes of this fixture, the local one included, list through the scripted client.
    const std::wstring shown = panetest::W(folder.Path().string());
    // The folder is scripted both with and without a trailing slash, so the local pane lists it
    // whichever form it asks for.
    for (const std::wstring& path : {shown, shown + L"/"})
        m_Inner->AddFolder(path, {panetest::Entry(L"a.txt", false, 1)});
    GetGeneralSettings()->DefaultLocalPath = plib::TString::FromUtf8(folder.Path().string()) + L"/";
    SaveGeneralSettings();
    MakeFrame();
    // The default local path is cleared and saved again right after the frame starts, so later
    // tests do not begin in this folder.
    GetGeneralSettings()->DefaultLocalPath = plib::TString();
    SaveGeneralSettings();
    CFileBrowserDialog& local = LocalPane();
    ASSERT_TRUE(panetest::WaitListed(local, (plib::TString::FromUtf8(folder.Path().string()) + L"/").ToStdWString()));
    // Reads a.txt's size from what the local pane displays, or -1 while a.txt is not listed.
    auto sizeOfA = [&] {
        for (const WIN32_FIND_DATAW& shown : local.m_DisplayedFiles)
            if (shown.cFileName == L"a.txt")
                return static_cast<int>(shown.nFileSizeLow);
        return -1;
    };
    ASSERT_TRUE(kittest::WaitUntil([&] { return sizeOfA() == 1; }, 30000));

    m_Frame->ConnectToServer(Server(L"Alpha"), 0);
    m_Frame->ConnectToServer(Server(L"Beta"), 0);
    m_Frame->ConnectToServer(Server(L"Alpha"), 0);
    kittest::Settle();
    // Index 1 is Beta's pane, and its bar is Bars[5]. Its serial is taken before the close, and it
    // must not be 0.
    const std::int64_t closedSerial = m_Frame->GetPaneSerial(m_Frame->UI.FileBrowsers[1].get());
    ASSERT_NE(closedSerial, 0);
    ASSERT_TRUE(m_Frame->OnControlBarClosed(m_Frame->UI.Bars[5].get()));

    WIN32_FIND_DATAW changed{};
    // The report carries the file's full path and the new size 999.
    changed.cFileName = plib::TString::FromUtf8((folder.Path() / "a.txt").string()).ToStdWString();
    changed.nFileSizeLow = 999;
    // A report for the closed pane reaches nobody; one for the local pane reaches it.
    std::thread([&] { m_Frame->OnFileUpdated(closedSerial, changed); }).join();
    kittest::Settle();
    EXPECT_EQ(sizeOfA(), 1);
    const std::int64_t localSerial = m_Frame->GetPaneSerial(&local);
    std::thread([&] { m_Frame->OnFileUpdated(localSerial, changed); }).join();
    EXPECT_TRUE(kittest::WaitUntil([&] { return sizeOfA() == 999; }, 30000));

    // One recorder watches each remaining pane. After Beta's close both remaining panes are
    // Alpha's, so each must rebuild its bookmark menu once.
    std::map<const CFileBrowserDialog*, std::shared_ptr<panetest::CPaneRecorder>> recorders;
    for (const auto& pane : m_Frame->UI.FileBrowsers)
        recorders[pane.get()] = panetest::CPaneRecorder::Watch(*pane);
    m_Frame->OnServerChanged(Server(L"Alpha"));
    ASSERT_EQ(m_Frame->UI.FileBrowsers.size(), 2u);
    for (const auto& pane : m_Frame->UI.FileBrowsers) {
        ASSERT_EQ(recorders.count(pane.get()), 1u);
        EXPECT_EQ(recorders[pane.get()]->BookmarkMenuUpdates, pane->m_Server.Name == L"Alpha" ? 1 : 0);
    }
}

// ---- The layout file ------------------------------------------------------------------------------

TEST_F(MainFrameConnections, LayoutFileRestoresTheLocalPaneAndKeepsItsOwnOnFailure)
{
    testsupport::CTempDir folder;
    // The folder name holds a line feed and XML special characters, so the layout must escape them
    // and read them back unchanged.
    const std::filesystem::path odd = folder.Path() / "line\nfeed <and> &more";
    std::filesystem::create_directories(odd);
    const plib::TString oddPath = plib::TString::FromUtf8(odd.string()) + L"/";
    const plib::TString layout = plib::TString::FromUtf8((folder.Path() / "UILayout.xml").string());

    MakeFrame();
    CFileBrowserDialog& saved = LocalPane();
    saved.ChangeDirectory(true, plib::TString(), oddPath);
    ASSERT_TRUE(panetest::WaitListed(saved, oddPath.ToStdWString()));
    // A control id and a description with "<" are set so the server record and the id can be
    // checked after the round trip.
    saved.m_ControlId = 4711;
    saved.m_Server.Description = L"kept <here>";
    ASSERT_TRUE(SaveUiLayout(*m_Frame, layout, L"Root"));
    struct stat status {};
    ASSERT_EQ(::stat(layout.ToUtf8().c_str(), &status), 0);
    // The layout file must be readable and writable by its owner only (mode 0600).
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string bytes = testsupport::ReadWholeFile(std::filesystem::path(layout.ToUtf8()));

    // A failing writer keeps the old file and says so.
    EXPECT_FALSE(SaveUiLayout(*m_Frame, layout, L"Root", [](const plib::TString&, const std::string&) { return false; }));
    EXPECT_EQ(testsupport::ReadWholeFile(std::filesystem::path(layout.ToUtf8())), bytes);

    // Read back into a fresh pane: the folder (line feed and "<" included) and the server record.
    auto readInto = [&](const std::string& content) {
        testsupport::WriteWholeFile(std::filesystem::path(layout.ToUtf8()), content);
        CFileBrowserDialog& pane = LocalPane();
        pane.m_CurrentPath = plib::TString();
        pane.m_Server = CRegisteredFtpServer();
        pane.m_ControlId = 0;
        EXPECT_TRUE(LoadUiLayout(layout, *m_Frame));
        return std::make_tuple(pane.m_CurrentPath, pane.m_Server.Description, pane.m_ControlId);
    };
    EXPECT_EQ(readInto(bytes), std::make_tuple(oddPath, plib::TString(L"kept <here>"), DWORD(4711)));

    // Another top element name reads as well.
    std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    auto replaceAll = [](std::u16string value, const std::u16string& from, const std::u16string& to) {
        // The search resumes after the inserted text. "Root>" therefore becomes "Layout>" in both
        // the opening and the closing tag, with no rescan of the replacement.
        for (std::size_t at = value.find(from); at != std::u16string::npos; at = value.find(from, at + to.size()))
            value.replace(at, from.size(), to);
        return value;
    };
    auto toBytes = [](const std::u16string& value) {
        return std::string("\xFF\xFE", 2) + std::string(reinterpret_cast<const char*>(value.data()), value.size() * 2);
    };
    EXPECT_EQ(std::get<0>(readInto(toBytes(replaceAll(text, u"Root>", u"Layout>")))), oddPath);

    // "Server" before "CurrentPath": the folder is read, the server record is not.
    const std::size_t serverStart = text.find(u"<Server>\n");
    // The 10 is the length of "</Server>\n" (nine characters plus the line feed), so serverEnd
    // points just past the block.
    const std::size_t serverEnd = text.find(u"</Server>\n") + 10;
    const std::size_t pathStart = text.find(u"<CurrentPath>\n");
    // Requires the written order to have CurrentPath before Server. Moving the Server block in
    // front of CurrentPath then gives the reversed order.
    ASSERT_TRUE(serverStart != std::u16string::npos && pathStart < serverStart);
    std::u16string swapped = text;
    const std::u16string server = text.substr(serverStart, serverEnd - serverStart);
    swapped.erase(serverStart, server.size());
    swapped.insert(pathStart, server);
    const auto [path, description, id] = readInto(toBytes(swapped));
    EXPECT_EQ(path, oddPath);
    // Under the reversed order the server record is not read, so the description stays empty. The
    // folder and the control id are still restored.
    EXPECT_EQ(description, plib::TString());
    EXPECT_EQ(id, DWORD(4711));

    // No file: nothing is read.
    std::filesystem::remove(std::filesystem::path(layout.ToUtf8()));
    // Without a file, LoadUiLayout returns false.
    EXPECT_FALSE(LoadUiLayout(layout, *m_Frame));
}

TEST_F(MainFrameConnections, TheNextStartRestoresTheLocalFolderSavedAtTheClose)
{
    testsupport::CTempDir folder;
    const plib::TString path = plib::TString::FromUtf8(folder.Path().string()) + L"/";
    MakeFrame();
    LocalPane().ChangeDirectory(true, plib::TString(), path);
    ASSERT_TRUE(panetest::WaitListed(LocalPane(), path.ToStdWString()));
    m_Frame->close();
    // The close writes the layout exactly once, and the next frame must restore the local folder
    // from it. The file is removed afterwards so later frames do not start there.
    ASSERT_EQ(m_LayoutWrites, 1);
    MakeFrame();
    EXPECT_EQ(LocalPane().GetCurrentPath(), path);
    std::filesystem::remove(std::filesystem::path(GetUiLayoutPath().ToUtf8()));
}
