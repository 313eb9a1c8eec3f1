#include "pane_test_support.h"

#include "support/log_capture.h"
#include "support/peers.h"
#include "support/tcp_relay.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

// ---- ProFTPD: navigation, history and reload over plain FTP -----------------------------------

class PaneOnProftpd : public CPaneServerFixture<testsupport::CProftpdFixture> {
protected:
    void SetUp() override
    {
        CPaneServerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Server().PutFile("one/two/three/leaf.txt", "leaf");
        Server().PutFile("one/file.txt", "file");
    }

    CFileBrowserDialog& Open()
    {
        CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(Server());
        m_Pane = CreateFileBrowser(nullptr, record);
        m_Pane->resize(800, 500);
        m_Pane->show();
        EXPECT_TRUE(WaitListed(*m_Pane, L"/")) << Server().LogTail();
        return *m_Pane;
    }

    void Go(CFileBrowserDialog& pane, const wchar_t* typed)
    {
        pane.UI.CurrentPath->setEditText(QString::fromWCharArray(typed));
        QTest::keyClick(pane.UI.CurrentPath->lineEdit(), Qt::Key_Return);
    }
};

TEST_F(PaneOnProftpd, ATypedNameIsFoundInItsParentOrReportedMissing)
{
    CFileBrowserDialog& pane = Open();
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"one"}));

    Go(pane, L"/one/two");
    ASSERT_TRUE(WaitListed(pane, L"/one/two/"));
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"three"}));
    // The parent was a step of its own: it was shown before its folder was entered.
    EXPECT_EQ(Texts(pane.m_BackHistory), (std::vector<std::wstring>{L"/", L"/one/"}));

    Go(pane, L"/one/missing");
    ASSERT_TRUE(kittest::WaitUntil([&] { return !BalloonTexts(pane).isEmpty(); }, 30000));
    EXPECT_TRUE(BalloonTexts(pane).contains(QStringLiteral("'missing' was not found in\r\n/one/")));
    EXPECT_EQ(pane.m_CurrentPath, L"/one/");
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"two", L"file.txt"}))
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8() << pane.m_DisplayedFiles.size();
}

TEST_F(PaneOnProftpd, HistoryFollowsMovesJumpsAndBackSteps)
{
    CFileBrowserDialog& pane = Open();
    for (const wchar_t* folder : {L"/one/", L"/one/two/", L"/one/two/three/"}) {
        pane.ChangeDirectory(true, plib::TString(), folder);
        ASSERT_TRUE(WaitListed(pane, folder));
    }
    using List = std::vector<std::wstring>;
    EXPECT_EQ(Texts(pane.m_BackHistory), (List{L"/", L"/one/", L"/one/two/"}));
    EXPECT_TRUE(pane.m_ForwardHistory.empty());
    EXPECT_FALSE(pane.UI.Forward->isEnabled());
    // The back menu lists the newest first; its items carry 2024 + index.
    ASSERT_TRUE(pane.UI.Back->menu());
    const QList<QAction*> items = pane.UI.Back->menu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("/one/two/"));
    EXPECT_EQ(items[0]->data().toUInt(), 2026u);

    struct Step {
        UINT command;
        std::wstring shown;
        List back, forward;
    } const steps[] = {
        // Two steps back through the menu: the current and the skipped folder go forward.
        {2025, L"/one/", {L"/"}, {L"/one/two/three/", L"/one/two/"}},
        {CFileBrowserDialog::IdForward, L"/one/two/", {L"/", L"/one/"}, {L"/one/two/three/"}},
        {CFileBrowserDialog::IdBack, L"/one/", {L"/"}, {L"/one/two/three/", L"/one/two/"}},
        {CFileBrowserDialog::IdBack, L"/", {}, {L"/one/two/three/", L"/one/two/", L"/one/"}},
        {2030, L"/", {}, {L"/one/two/three/", L"/one/two/", L"/one/"}},   // outside the list: nothing
    };
    for (const Step& step : steps) {
        pane.OnCommand(step.command);
        ASSERT_TRUE(WaitListed(pane, step.shown)) << step.command << " shows " << pane.m_CurrentPath.ToStdWString();
        EXPECT_EQ(Texts(pane.m_BackHistory), step.back) << step.command;
        EXPECT_EQ(Texts(pane.m_ForwardHistory), step.forward) << step.command;
    }
    EXPECT_FALSE(pane.UI.Back->isEnabled());
    EXPECT_TRUE(pane.UI.Forward->isEnabled());

    // A new move clears the forward list.
    pane.ChangeDirectory(true, plib::TString(), L"/one/two/");
    ASSERT_TRUE(WaitListed(pane, L"/one/two/"));
    EXPECT_EQ(Texts(pane.m_BackHistory), (List{L"/"}));
    EXPECT_TRUE(pane.m_ForwardHistory.empty());
}

TEST_F(PaneOnProftpd, AFailedListingStopsThePeriodicReload)
{
    Server().PutFile("short/lived.txt", "x");
    CFileBrowserDialog& pane = Open();
    pane.m_ReloadInterval = 300;   // stands for the 15 seconds of the menu
    pane.ChangeDirectory(true, plib::TString(), L"/short/");
    ASSERT_TRUE(WaitListed(pane, L"/short/"));
    EXPECT_TRUE(pane.IsReloadTimerActive());
    ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"/short/ reloading content") >= 2; }, 30000));
    EXPECT_TRUE(pane.m_BackHistory.size() == 1) << "reloads are no moves";

    fs::remove_all(Server().RootDir() / "short");
    ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"could not retrieve content") == 1; }, 30000));
    ASSERT_TRUE(WaitListed(pane));
    EXPECT_FALSE(pane.IsReloadTimerActive());
    const int reloads = CountLines(pane, L"reloading content");
    QTest::qWait(1000);
    EXPECT_EQ(CountLines(pane, L"reloading content"), reloads);
    EXPECT_EQ(RowNames(pane).front(), L"Could not retrieve directory content.");
}

// A server pane sorted by "Date modified" orders files by their times as the local pane does, over
// FTP (the dates as the server printed them) and over SFTP.
TEST_F(PaneOnProftpd, SortedByDateFilesGoByTheirTimesOverFtpAndSftp)
{
    MakeDatedEntries(Server().PutFolder("dated"));
    const std::string knownHosts = (Server().WorkDir() / "dated_known_hosts").string();
    testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, Server().SftpPort());
    struct Case {
        const char* name;
        plib::TString type;
        int port;
    } const cases[] = {
        {"ftp", Ftp::PlainFtpText(), Server().FtpPort()},
        {"sftp", Ftp::SecureFtpText(), Server().SftpPort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRegisteredFtpServer record = testsupport::PassiveProftpdRecord(Server());
        record.Type = c.type;
        record.Address = W("127.0.0.1:" + std::to_string(c.port));
        record.DefaultRemotePath = L"/dated/";
        m_Pane = OpenRemotePane(record, knownHosts);
        m_Pane->resize(800, 500);
        m_Pane->show();
        ASSERT_TRUE(WaitListed(*m_Pane, L"/dated/")) << Server().LogTail();
        CheckDateOrder(*m_Pane);
        m_Pane.reset();
        kittest::Settle();
    }
}

// ---- OpenSSH: a large folder over SFTP ---------------------------------------------------------

class PaneOnSshd : public CPaneServerFixture<testsupport::CSshdFixture> {
protected:
    static constexpr int kEntries = 20000;

    void SetUp() override
    {
        CPaneServerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::WriteKnownHosts(Server(), m_KnownHosts);
        const fs::path big = Server().HomeDir() / "big";
        if (!fs::exists(big / "f19999")) {
            fs::create_directories(big);
            for (int i = 0; i < kEntries; ++i)
                std::ofstream(big / ("f" + std::to_string(i)));
        }
    }

    FileBrowserPtr OpenPane()
    {
        CRegisteredFtpServer record = testsupport::SshdRecord(Server());
        record.Timeout = 10;
        FileBrowserPtr pane = OpenRemotePane(record, m_KnownHosts);
        pane->resize(800, 500);
        pane->show();
        return pane;
    }

    std::wstring BigFolder() const { return W(Server().HomeDir().string() + "/big/"); }

    testsupport::CTempDir m_Dir{"corvane-pane-sshd"};
    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
    // A relay in front of the server, kept until the pane on it has closed.
    std::unique_ptr<testsupport::CTcpRelay> m_Relay;
};

// The listing comes through a relay that holds the server's bytes after the first 16 KiB of it
// (a few of its pieces): the listing cannot end before the relay lets the rest through, so the rows
// the pane shows until then are shown while it is listed, whatever the machine's load; all of them
// once the rest has come.
TEST_F(PaneOnSshd, ALargeFolderShowsRowsWhileItIsListed)
{
    m_Relay = std::make_unique<testsupport::CTcpRelay>(Server().Port());
    testsupport::CTcpRelay& relay = *m_Relay;
    ASSERT_NE(relay.Port(), 0);
    testsupport::WriteKnownHosts(Server(), m_KnownHosts, relay.Port());
    CRegisteredFtpServer record = testsupport::SshdRecord(Server());
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(relay.Port()));
    record.Timeout = 120;   // the held listing waits for the relay, not for the time-out
    m_Pane = OpenRemotePane(record, m_KnownHosts);
    CFileBrowserDialog& pane = *m_Pane;
    pane.resize(800, 500);
    pane.show();
    // The SFTP client names "/" as the log-in folder.
    ASSERT_TRUE(WaitListed(pane, L"/")) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();

    relay.HoldAfter(16 * 1024);
    pane.ChangeDirectory(true, plib::TString(), BigFolder());
    const bool shown = kittest::WaitUntil(
        [&] { return pane.m_CurrentPath.ToStdWString() == BigFolder() && pane.UI.FileList->RowCountGet() > 0; }, 60000);
    const int partialRows = pane.UI.FileList->RowCountGet();
    const bool listingDone = pane.m_ListingDone.IsSet();
    const bool held = relay.IsHolding();
    relay.Release();
    ASSERT_TRUE(shown) << "no rows within 60 s; the relay " << (held ? "holds" : "does not hold yet") << "; "
                       << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_FALSE(listingDone) << "the listing ended through a held relay";
    EXPECT_GT(partialRows, 0);
    EXPECT_LT(partialRows, kEntries);

    ASSERT_TRUE(WaitListed(pane, BigFolder(), 60000)) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(pane.UI.FileList->RowCountGet(), kEntries);
    EXPECT_EQ(pane.m_DisplayedFiles.size(), static_cast<std::size_t>(kEntries));
    // Sorted by name once complete: "f0", "f1", "f10", ...
    EXPECT_EQ(RowNames(pane)[0], L"f0");
    EXPECT_EQ(RowNames(pane)[2], L"f10");
}

// A folder the account may write to but not read (mode 0300, a drop box for uploads): its listing
// fails, and a transfer that finishes into it adds no row below the pane's message rows, while a
// listed folder gets one. The server reads as the test account, so the mode holds although the
// tests run as root.
TEST_F(PaneOnSshd, AFinishedTransferAddsARowOnlyToAListedFolder)
{
    Server().PutFile("listed/old.txt", "old");
    const fs::path dropbox = Server().PutFile("dropbox/earlier.txt", "earlier").parent_path();
    fs::permissions(dropbox, fs::perms(0300), fs::perm_options::replace);
    m_Pane = OpenPane();
    CFileBrowserDialog& pane = *m_Pane;
    ASSERT_TRUE(WaitListed(pane, L"/"));
    const std::wstring failed = L"Could not retrieve directory content.";

    struct Case {
        std::string folder;
        bool listed;
    } const cases[] = {{"dropbox", false}, {"listed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::wstring folder = W(Server().HomeDir().string() + "/" + c.folder + "/");
        pane.ChangeDirectory(true, plib::TString(), folder);
        ASSERT_TRUE(WaitListed(pane, folder)) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        const std::vector<std::wstring> before = RowNames(pane);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(before.front() == failed, !c.listed) << "the listing of a folder of mode 0300 fails";
        if (!c.listed) {
            // The reason names the folder, as an FTP server's reply does.
            EXPECT_EQ(before, (std::vector<std::wstring>{failed, folder + L": Permission denied."}));
        }

        Server().PutFile(c.folder + "/got.bin", "got");
        testsupport::CLogCapture log;
        pane.OnUpdate(Entry(folder + L"got.bin", false, 3));
        std::vector<std::wstring> after = before;
        if (c.listed)
            after.push_back(L"got.bin");
        EXPECT_EQ(RowNames(pane), after);
        EXPECT_EQ(pane.m_DisplayedFiles.size(), c.listed ? before.size() + 1 : 0u);
        EXPECT_EQ(log.Contains("CellData", 5), !c.listed) << "a row without an entry ends the update";
    }
}

TEST_F(PaneOnSshd, ClosingThePaneWhileItListsDropsTheLateReports)
{
    m_Pane = OpenPane();
    ASSERT_TRUE(WaitListed(*m_Pane, L"/"));
    m_Pane->ChangeDirectory(true, plib::TString(), BigFolder());
    ASSERT_TRUE(kittest::WaitUntil([&] { return m_Pane->UI.FileList->RowCountGet() > 0 && !m_Pane->m_ListingDone.IsSet(); },
                                   30000));
    QPointer<CFileBrowserDialog> watch = m_Pane.get();
    m_Pane.reset();
    kittest::Settle();
    EXPECT_TRUE(watch.isNull());
    // The client goes on reading in its clean-up; whatever it still reports finds no pane.
    QTest::qWait(2000);
    kittest::Settle();
}

} // namespace
