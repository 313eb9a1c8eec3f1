// A pane on a scripted FTP server that is slow to list: a listing that never starts within the reply
// time-out ends with a final error after the reconnection budget, and one that keeps coming slowly
// is listed whole.
#include "pane_test_support.h"

#include "../../transfer/ftp_test_support.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace panetest;

namespace {

// The peer's handling of one connection: a small FTP server whose "STAT" behaviour is `onStat`;
// every "STAT" is counted as a line in the file `statLog`.
std::string PeerScript(const std::string& statLog, const std::string& onStat)
{
    std::string script =
        "send('220 scripted\\r\\n')\n"
        "while True:\n"
        "    l = line()\n"
        "    if not l:\n"
        "        break\n"
        "    word = l.strip().split(' ')[0].upper()\n"
        "    if word == 'USER':\n"
        "        send('331 Password please\\r\\n')\n"
        "    elif word == 'PASS':\n"
        "        send('230 Logged in\\r\\n')\n"
        "    elif word in ('TYPE', 'CWD'):\n"
        "        send('250 OK\\r\\n')\n"
        "    elif word == 'PWD':\n"
        "        send('257 \"/\" is the current folder\\r\\n')\n"
        "    elif word == 'STAT':\n"
        "        open('" + statLog + "', 'a').write('STAT\\n')\n";
    std::istringstream lines(onStat);
    for (std::string l; std::getline(lines, l);) script += "        " + l + "\n";
    script +=
        "    else:\n"
        "        send('502 Not here\\r\\n')\n";
    return script;
}

int CountStats(const testsupport::CTempDir& dir)
{
    std::ifstream in(dir.Path() / "stats");
    int count = 0;
    for (std::string l; std::getline(in, l);) ++count;
    return count;
}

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

// The server never starts its status reply while the client waits (it reads on until the client
// hangs up), as ProFTPD does for a very large folder.
TEST_F(PaneOnSlowLister, AListingThatNeverStartsEndsWithItsReasonAfterTheBudget)
{
    ftptest::CScriptedPeer peer(PeerScript((m_Dir.Path() / "stats").string(), "while c.recv(4096):\n    pass\nbreak"));
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 1), wrapper);
    ASSERT_TRUE(wrapper);
    const int budget = wrapper->GetReconnectBudget();
    ASSERT_GE(budget, 2);

    ASSERT_TRUE(kittest::WaitUntil([&] { return pane.m_LastListResult.code == Ftp::kConnectionLost; }, 120000))
        << "waited for the listing's final error; STAT commands seen: " << CountStats(m_Dir)
        << "; status: " << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_TRUE(pane.m_ListingDone.IsSet());
    EXPECT_LE(CountStats(m_Dir), budget);
    EXPECT_GE(CountStats(m_Dir), 2);   // it was repeated after a reconnection
    EXPECT_EQ(wrapper->GetReconnectionCount(), static_cast<unsigned>(CountStats(m_Dir) - 1));
    // The pane says what failed and why.
    EXPECT_EQ(CountLines(pane, L"/ could not retrieve content"), 1);
    EXPECT_EQ(CountLines(pane, L"did not answer within the reply time-out (1 s)"), 1)
        << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    // The session log names the command and its outcome.
    EXPECT_TRUE(m_SessionLog->Contains("Client> STAT -a"));
    EXPECT_TRUE(m_SessionLog->Contains("Could not list /: The server did not answer within the reply time-out"));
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
    ftptest::CScriptedPeer peer(PeerScript((m_Dir.Path() / "stats").string(), onStat));
    ASSERT_NE(peer.Port(), 0);
    std::shared_ptr<Ftp::CClientEx> wrapper;
    CFileBrowserDialog& pane = Open(PeerRecord(peer.Port(), 3), wrapper);

    ASSERT_TRUE(WaitListed(pane, L"/", 120000)) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
    EXPECT_EQ(pane.m_LastListResult.code, Ftp::kComplete);
    EXPECT_EQ(pane.m_DisplayedFiles.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(CountStats(m_Dir), 1);
    EXPECT_EQ(wrapper->GetReconnectionCount(), 0u);
    EXPECT_TRUE(m_SessionLog->Contains("Listed /: 20 entries"));
}

}  // namespace
