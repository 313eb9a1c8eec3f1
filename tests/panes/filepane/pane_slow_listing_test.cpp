// A pane on a scripted FTP server that is slow to list: a listing that does not start within the
// reply time-out is asked for once more and ends with an error that names the setting to raise, one
// cut after it started is reconnected within the budget, and one that keeps coming slowly is listed
// whole. A server whose replies are out of step (another command's reply read as the listing's)
// gets the listing asked again on a new session, never an empty folder; and a session given up on
// is closed at once.
#include "pane_test_support.h"

#include "../../transfer/ftp_test_support.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "base/data_folder.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace panetest;

namespace {

// The server list lives in a data folder of this test program's own.
struct CClientHome {
    CClientHome() { plib::GetDataFolderProgramName() = L"CorvaneClient"; }
    testsupport::CIsolatedHome Home;
} g_Home;

CRegisteredFtpServer PeerRecord(int port, int timeoutSeconds)
{
    CRegisteredFtpServer record;
    record.Name = L"slow lister";
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(port));
    record.Type = Ftp::PlainFtpText();
    record.UserName = L"user";
    record.Password = L"secret";
    record.Timeout = timeoutSeconds;
    record.DefaultRemotePath = L"/";
    return record;
}

class PaneOnSlowLister : public testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    CFileBrowserDialog& Open(const CRegisteredFtpServer& record, std::shared_ptr<Ftp::CClientEx>& wrapper)
    {
        CFactoryScope factory([this, &wrapper](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            wrapper = Ftp::CreateClientForServer(server);
            // The session log, as the log window would show it.
            wrapper->GetLogger()->SetWriter(m_SessionLog);
            return wrapper;
        });
        m_Pane = CreateFileBrowser(nullptr, record);
        m_Pane->resize(800, 500);
        m_Pane->show();
        return *m_Pane;
    }

    testsupport::CTempDir m_Dir{"corvane-slow-lister"};
    std::shared_ptr<ftptest::CLogCollector> m_SessionLog = std::make_shared<ftptest::CLogCollector>();
    FileBrowserPtr m_Pane;
};

// How a listing that the server does not serve ends depends on how it fails. One whose status
// reply the server has not begun within the reply time-out (as ProFTPD builds the whole reply to
// "STAT -a" of a very large folder before its first line) is asked for once more only: each request
// the client gives up on keeps such a server building that whole listing. Its error says which
// setting gives the server longer. A listing cut after its reply began (the connection closed, or
// the server went silent half-way) is a lost connection like any other: it is reconnected and asked
// again within the whole reconnection budget. The remedy names where the setting is: in the server's
// properties for a saved server; for one that is not saved (quick connect, a URL), how to save it
// first.
TEST_F(PaneOnSlowLister, AFailedListingIsAskedAgainByHowItFailed)
{
    struct Case {
        const char* name;
        const char* onStat;        // the peer's answer to "STAT"
        bool unanswered;           // asked twice at most; otherwise as often as the budget allows
        const wchar_t* reason;     // in a status line and a grid row after the failure
        bool saved = false;        // the server is in the server list
    };
    // The reply would come after 5 s; the client (reply time-out 1 s) hangs up long before.
    const char* const late = "if select.select([c], [], [], 5)[0]:\n"
                             "    while c.recv(4096):\n"
                             "        pass\n"
                             "    break\n"
                             "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 late.txt\\r\\n213 End\\r\\n')";
    const Case cases[] = {
        {"answered only after the time-out, a saved server", late, true,
         L"The server did not begin the listing within the reply time-out (1 s).", true},
        {"answered only after the time-out, a server not saved", late, true,
         L"The server did not begin the listing within the reply time-out (1 s).", false},
        {"cut by the server after its first line",
         "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 a.txt\\r\\n')\nc.shutdown(socket.SHUT_RDWR)\nbreak",
         false, L"Connection lost"},
        {"silent after its first line",
         "send('213-Status of .:\\r\\n')\nwhile c.recv(4096):\n    pass\nbreak",
         false, L"did not answer within the reply time-out (1 s)"},
    };
    // The setting and the dialog as the server manager shows them.
    const std::wstring savedRemedy = L"To give it longer, raise 'Timeout (seconds)' in 'Server Properties'.";
    const std::wstring unsavedRemedy = L"To give it longer, save this server in 'Server Manager' ('Register this "
                                       L"server\u2026' in the 'Bookmarks' menu), then raise 'Timeout (seconds)' in "
                                       L"its 'Server Properties'.";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::wstring& remedy = c.saved ? savedRemedy : unsavedRemedy;
        const std::wstring& otherRemedy = c.saved ? unsavedRemedy : savedRemedy;
        const std::string statLog = (m_Dir.Path() / ("stats" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(ftptest::StatPeerScript(statLog, c.onStat));
        ASSERT_NE(peer.Port(), 0);
        m_SessionLog = std::make_shared<ftptest::CLogCollector>();
        const CRegisteredFtpServer record = PeerRecord(peer.Port(), 1);
        ASSERT_TRUE(SaveRegisteredServers(c.saved ? std::vector<CRegisteredFtpServer>{record} : std::vector<CRegisteredFtpServer>{}));
        std::shared_ptr<Ftp::CClientEx> wrapper;
        CFileBrowserDialog& pane = Open(record, wrapper);
        ASSERT_TRUE(wrapper);
        const int budget = wrapper->GetReconnectBudget();
        ASSERT_GE(budget, 3);

        ASSERT_TRUE(kittest::WaitUntil([&] { return pane.m_LastListResult.code == Ftp::kConnectionLost; }, 120000))
            << "waited for the listing's final error; STAT commands seen: " << ftptest::CountStats(statLog)
            << "; status: " << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        EXPECT_TRUE(pane.m_ListingDone.IsSet());
        const int stats = ftptest::CountStats(statLog);
        EXPECT_EQ(stats, c.unanswered ? 2 : budget);
        EXPECT_EQ(wrapper->GetReconnectionCount(), static_cast<unsigned>(stats - 1));
        // The pane says once what failed and why, in its status lines and in the grid.
        EXPECT_EQ(CountLines(pane, L"/ could not retrieve content"), 1);
        EXPECT_EQ(CountLines(pane, c.reason), 1) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        EXPECT_EQ(CountLines(pane, remedy), c.unanswered ? 1 : 0);
        EXPECT_EQ(CountLines(pane, otherRemedy), 0);
        const std::vector<std::wstring> rows = RowNames(pane);
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::wstring& row) { return row.find(c.reason) != std::wstring::npos; }), 1)
            << "grid rows: " << rows.size();
        EXPECT_EQ(std::count(rows.begin(), rows.end(), remedy), c.unanswered ? 1 : 0);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), otherRemedy), 0);
        // The session log names the command, and a silent server's reason with the setting to raise.
        EXPECT_TRUE(m_SessionLog->Contains("Client> STAT -a"));
        if (c.unanswered) {
            EXPECT_TRUE(m_SessionLog->Contains(
                "Could not list /: The server did not answer within the reply time-out (1 s); to give it longer, "
                "raise \"Timeout (seconds)\" in the server's properties"));
        }
        m_Pane.reset();
        kittest::Settle();
    }
}

// After a listing that the server left unanswered, the user's Refresh lists the folder at once: the
// pane's connection starts afresh instead of asking on the session the server is still busy with,
// where the Refresh would time out as "Connection lost".
TEST_F(PaneOnSlowLister, ARefreshAfterAnUnansweredListingListsTheFolder)
{
    // The first two "STAT" commands are answered after 5 s, later ones at once.
    const std::string statLog = (m_Dir.Path() / "stats").string();
    const std::string onStat =
        "if sum(1 for _ in open('" + statLog + "')) > 2:\n"
        "    send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 a.txt\\r\\n213 End\\r\\n')\n"
        "    continue\n"
        "if select.select([c], [], [], 5)[0]:\n"
        "    while c.recv(4096):\n"
        "        pass\n"
        "    break\n"
        "send('213-Status of .:\\r\\n-rw-r--r--   1 user group  1 Jan 15  2009 late.txt\\r\\n213 End\\r\\n')";
    ftptest::CScriptedPeer peer(ftptest::StatPeerScript(statLog, onStat));
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 1), wrapper);
    const std::wstring reason = L"The server did not begin the listing within the reply time-out (1 s).";
    ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, reason) == 1; }, 120000))
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(ftptest::CountStats(statLog), 2);

    QTest::keyClick(pane.UI.FileList->GetView(), Qt::Key_F5);
    ASSERT_TRUE(kittest::WaitUntil([&] { return RowNames(pane) == std::vector<std::wstring>{L"a.txt"}; }, 60000))
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(pane.m_LastListResult.code, Ftp::kComplete);
    EXPECT_EQ(CountLines(pane, L"/ content retrieved"), 1);
    EXPECT_EQ(CountLines(pane, L"Connection lost"), 0);
    EXPECT_EQ(ftptest::CountStats(statLog), 3);
}

// The server sends its listing a line a second for 20 seconds, longer than the reply time-out of 3
// seconds taken whole but never silent for that long: the wait goes on and every line is shown.
TEST_F(PaneOnSlowLister, AListingThatKeepsComingIsListedWhole)
{
    const int lines = 20;
    std::string onStat = "send('213-Status of .:\\r\\n')\n"
                         "for i in range(" + std::to_string(lines) + "):\n"
                         "    time.sleep(1)\n"
                         "    send('-rw-r--r--   1 user group  %d Jan 15  2009 file%02d.txt\\r\\n' % (i, i))\n"
                         "send('213 End of status\\r\\n')";
    ftptest::CScriptedPeer peer(ftptest::StatPeerScript((m_Dir.Path() / "stats").string(), onStat));
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 3), wrapper);

    ASSERT_TRUE(WaitListed(pane, L"/", 120000)) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(pane.m_LastListResult.code, Ftp::kComplete);
    EXPECT_EQ(pane.m_DisplayedFiles.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(ftptest::CountStats((m_Dir.Path() / "stats").string()), 1);
    EXPECT_EQ(wrapper->GetReconnectionCount(), 0u);
    EXPECT_TRUE(m_SessionLog->Contains("Listed /: 20 entries"));
}

// A small FTP peer for the rows below (a CScriptedPeer body, sessions on threads of their own):
// every session is logged as "S" in `sessionLog` when it starts and "E" when it ends. The first
// session's "CWD" and "STAT" are answered by the Python lines `firstCwd` and `firstStat` (every
// session's with `always`); the others list one file, f.bin.
std::string ListerScript(const std::string& sessionLog, const std::string& firstCwd, const std::string& firstStat,
                         bool always)
{
    auto indented = [](const std::string& lines, const std::string& indent) {
        std::string out;
        std::istringstream in(lines);
        for (std::string l; std::getline(in, l);) out += indent + l + "\n";
        return out.empty() ? indent + "pass\n" : out;
    };
    return "session = sum(1 for _ in open('" + sessionLog + "')) if os.path.exists('" + sessionLog + "') else 0\n"
           "open('" + sessionLog + "', 'a').write('S\\n')\n"
           "odd = " + (always ? "True" : "session == 0") + "\n"
           "try:\n"
           "    send('220 scripted\\r\\n')\n"
           "    while True:\n"
           "        l = line()\n"
           "        if not l:\n"
           "            break\n"
           "        word = l.strip().split(' ')[0].upper()\n"
           "        if word == 'USER':\n"
           "            send('331 Password please\\r\\n')\n"
           "        elif word == 'PASS':\n"
           "            send('230 Logged in\\r\\n')\n"
           "        elif word == 'TYPE':\n"
           "            send('200 Type set to I\\r\\n')\n"
           "        elif word == 'PWD':\n"
           "            send('257 \"/\" is the current folder\\r\\n')\n"
           "        elif word == 'CWD' and odd:\n" +
           indented(firstCwd, "            ") +
           "        elif word == 'CWD':\n"
           "            send('250 CWD okay\\r\\n')\n"
           "        elif word == 'STAT' and odd:\n" +
           indented(firstStat, "            ") +
           "        elif word == 'STAT':\n"
           "            send('212-Status of /:\\r\\n-rw-r--r--   1 u g 3 Jan 15  2009 f.bin\\r\\n212 End of status\\r\\n')\n"
           "        else:\n"
           "            send('502 Not here\\r\\n')\n"
           "finally:\n"
           "    open('" + sessionLog + "', 'a').write('E\\n')\n";
}

// How many lines of `sessionLog` are `mark` ("S" a session began, "E" one ended).
int CountSessionMarks(const std::string& sessionLog, const std::string& mark)
{
    std::ifstream in(sessionLog);
    int count = 0;
    for (std::string l; std::getline(in, l);) count += l == mark ? 1 : 0;
    return count;
}

// A reply whose code cannot answer "STAT -a" is another command's: the replies are out of step, and
// what came is not the folder's listing. The session is dropped and the pane's listing asked again
// on a new one, which lists the folder; a server that answers so every time ends in a failure of
// the folder, never in an empty folder. A second reply to "CWD" that comes before "STAT -a" is sent
// is not read as the listing either.
TEST_F(PaneOnSlowLister, AReplyThatCannotAnswerTheListingIsNeverAnEmptyFolder)
{
    const char* const listed = "send('250 CWD okay\\r\\n')";
    struct Case {
        const char* name;
        const char* firstCwd;
        const char* firstStat;
        bool always;        // every session answers so
        int sessions;       // sessions the pane opened; 0: one or two (the second reply may be read first)
    } const cases[] = {
        {"250 to STAT", listed, "send('250 OK\\r\\n')", false, 2},
        {"226 to STAT", listed, "send('226 Transfer complete\\r\\n')", false, 2},
        {"200 to STAT", listed, "send('200 Type set\\r\\n')", false, 2},
        {"a multi-line 250 to STAT", listed, "send('250-Listing\\r\\n f.bin\\r\\n250 OK\\r\\n')", false, 2},
        {"a second CWD reply at once", "send('250 CWD okay\\r\\n250 CWD again\\r\\n')",
         "send('212-Status of /:\\r\\n-rw-r--r--   1 u g 3 Jan 15  2009 f.bin\\r\\n212 End of status\\r\\n')", false, 0},
        {"a second CWD reply 0.3 s later", "send('250 CWD okay\\r\\n')\ntime.sleep(0.3)\nsend('250 CWD again\\r\\n')",
         "send('212-Status of /:\\r\\n-rw-r--r--   1 u g 3 Jan 15  2009 f.bin\\r\\n212 End of status\\r\\n')", false, 0},
        {"226 to STAT on every session", listed, "send('226 Transfer complete\\r\\n')", true, -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string sessionLog = (m_Dir.Path() / ("sessions" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(ListerScript(sessionLog, c.firstCwd, c.firstStat, c.always), true);
        ASSERT_NE(peer.Port(), 0);
        m_SessionLog = std::make_shared<ftptest::CLogCollector>();
        std::shared_ptr<Ftp::CClientEx> wrapper;
        CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 10), wrapper);
        ASSERT_TRUE(wrapper);
        const int budget = wrapper->GetReconnectBudget();
        const bool fails = c.sessions < 0;

        ASSERT_TRUE(kittest::WaitUntil([&] {
            return fails ? pane.m_LastListResult.code == Ftp::kConnectionLost
                         : pane.m_LastListResult.code == Ftp::kComplete && pane.m_ListingDone.IsSet();
        }, 120000)) << "last result " << pane.m_LastListResult.code << "; status: "
                    << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        const std::vector<std::wstring> rows = RowNames(pane);
        if (fails) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), L"f.bin"), 0);
            EXPECT_EQ(CountLines(pane, L"/ could not retrieve content"), 1);
            EXPECT_EQ(CountLines(pane, L"/ content retrieved"), 0);
            EXPECT_EQ(CountSessionMarks(sessionLog, "S"), budget);
        } else {
            EXPECT_EQ(rows, std::vector<std::wstring>{L"f.bin"});
            const int sessions = CountSessionMarks(sessionLog, "S");
            if (c.sessions > 0) {
                EXPECT_EQ(sessions, c.sessions);
            } else {
                EXPECT_TRUE(sessions == 1 || sessions == 2) << sessions;
            }
        }
        EXPECT_FALSE(m_SessionLog->Contains("Listed /: 0 entries"));
        if (c.sessions != 0) {
            EXPECT_TRUE(m_SessionLog->Contains("cannot answer STAT -a: the replies are out of step"));
        }
        m_Pane.reset();
        kittest::Settle();
    }
}

// A session whose reply did not come in time is closed at once, not only when the next connection
// replaces it: after a listing whose folder change the server answers late on every session, the
// pane shows the failure, and no session of it stays open at the server while the pane waits.
TEST_F(PaneOnSlowLister, ASessionGivenUpOnIsClosedAtOnce)
{
    const std::string sessionLog = (m_Dir.Path() / "sessions").string();
    // The folder change is answered after 4 s; the reply time-out is 1 s.
    ftptest::CScriptedPeer peer(ListerScript(sessionLog, "time.sleep(4)\nsend('250 CWD okay\\r\\n')", "", true), true);
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 1), wrapper);
    ASSERT_TRUE(kittest::WaitUntil([&] { return pane.m_LastListResult.code == Ftp::kConnectionLost; }, 120000))
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    const int sessions = CountSessionMarks(sessionLog, "S");
    EXPECT_EQ(sessions, wrapper->GetReconnectBudget());
    // Each session ends once its late reply has gone out: the client had closed it.
    EXPECT_TRUE(kittest::WaitUntil([&] { return CountSessionMarks(sessionLog, "E") == sessions; }, 60000))
        << CountSessionMarks(sessionLog, "E") << " of " << sessions << " sessions ended";
    EXPECT_TRUE(m_Pane != nullptr);
}

// A server that refuses "STAT -a" for a folder it let the client enter (pyftpdlib answers "550 No
// such file or directory" for folders that exist) is told in the client's words: the pane says that
// the server does not list the folder with STAT -a, with the server's own answer, once, and the
// folder is neither empty nor missing. Before, the pane showed only the server's words, which
// named the folder as missing.
TEST_F(PaneOnSlowLister, AServerThatRefusesStatIsToldInTheClientsWords)
{
    struct Case {
        const char* name;
        const char* onStat;
        const wchar_t* answered;
    } const cases[] = {
        {"pyftpdlib's answer", "send('550 No such file or directory.\\r\\n')", L"550 No such file or directory."},
        {"a command it does not know", "send('500 Unknown command STAT\\r\\n')", L"500 Unknown command STAT"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string statLog = (m_Dir.Path() / ("refused" + std::to_string(i))).string();
        ftptest::CScriptedPeer peer(ftptest::StatPeerScript(statLog, c.onStat));
        ASSERT_NE(peer.Port(), 0);
        m_SessionLog = std::make_shared<ftptest::CLogCollector>();
        std::shared_ptr<Ftp::CClientEx> wrapper;
        CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 10), wrapper);
        const std::wstring reason = std::wstring(L"The server does not list this folder with STAT -a, the only way this "
                                                 L"client lists folders (it answered: ") + c.answered + L")";
        ASSERT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, reason) == 1; }, 60000))
            << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
        EXPECT_TRUE(pane.m_ListingDone.IsSet());
        EXPECT_EQ(pane.m_LastListResult.code, Ftp::kError);
        EXPECT_EQ(CountLines(pane, L"/ could not retrieve content"), 1);
        EXPECT_EQ(CountLines(pane, L"/ content retrieved"), 0);
        const std::vector<std::wstring> rows = RowNames(pane);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), reason), 1) << "grid rows: " << rows.size();
        // Asked once: a refusal is no lost connection.
        EXPECT_EQ(ftptest::CountStats(statLog), 1);
        EXPECT_TRUE(m_SessionLog->Contains("Could not list /: " + plib::TString(reason).ToUtf8()));
        m_Pane.reset();
        kittest::Settle();
    }
}

}  // namespace
