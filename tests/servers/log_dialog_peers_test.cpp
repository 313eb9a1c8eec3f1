// The log window with real connections to ProFTPD: a pane's log in the short form with the password
// masked, shown live in its colours, and a pane that goes on logging after its connection was
// detached for a transfer and made anew.
#include <gtest/gtest.h>

#include "log_window_support.h"

#include "support/peers.h"
#include "support/server_records.h"
#include "transfer/clients/client_factory.h"

#include <filesystem>
#include <thread>

namespace {

using logtest::FileText;
using logtest::FormatOf;
using logtest::ViewText;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class LogWindowAgainstProftpd : public testsupport::CProftpdFixture {
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        logtest::EnsureGui();
        window = std::make_unique<CLogDialog>();
    }
    void TearDown() override { window.reset(); }

    CRegisteredFtpServer Record() const { return testsupport::ProftpdRecord(Server(), "proftpd: local"); }

    // A pane's client as the main window makes it: watched under "Browsers", then connected on its
    // own worker thread.
    std::shared_ptr<Ftp::CClientEx> ConnectPane(CLogDialog::Item& item)
    {
        const CRegisteredFtpServer server = Record();
        auto client = Ftp::CreateClientForServer(server);
        item = window->WatchClient(window->m_Browsers, server.Name, client);
        window->GetTree()->setCurrentItem(item);
        client->PostCall(&Ftp::IClient::Connect, plib::CInetAddress(L"127.0.0.1", Server().FtpPort()),
                         server.UserName, server.Password);
        return client;
    }

    bool WaitForView(const std::string& text, std::size_t times = 1)
    {
        return kittest::WaitUntil([&] { return Count(ViewText(*window), text) >= times; }, 15000);
    }

    CLogTestFolder folder;
    std::unique_ptr<CLogDialog> window;
};

TEST_F(LogWindowAgainstProftpd, APaneLogsInTheShortFormWithThePasswordMaskedAndShowsItLive)
{
    CLogDialog::Item item = nullptr;
    auto client = ConnectPane(item);
    ASSERT_TRUE(WaitForView("Server> 230")) << ViewText(*window);

    const plib::TString path = window->FindWatchedClient(item)->m_LogFilePath;
    const std::string name = std::filesystem::path(path.ToUtf8()).filename().string();
    EXPECT_EQ(std::filesystem::path(path.ToUtf8()).parent_path(), std::filesystem::path(folder.DataFolder() + "Logs"));
    EXPECT_EQ(name.rfind("CorvaneClient-proftpd- local-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");

    const std::string file = FileText(path);
    EXPECT_EQ(file.rfind("20", 0), 0u);
    EXPECT_EQ(file.find("LOGIC]"), std::string::npos);   // no line of the long form
    EXPECT_NE(file.find(" : Client> USER alice\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find(" : Client> PASS *******\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find(Server().Alice().password), std::string::npos);
    EXPECT_EQ(file.find("Returning Ftp::ErrorCode"), std::string::npos);   // level 1

    const std::string view = ViewText(*window);
    EXPECT_EQ(view.find(Server().Alice().password), std::string::npos);
    EXPECT_EQ(FormatOf(*window, "Client> USER alice").colour, QColor(0, 127, 0));
    EXPECT_EQ(FormatOf(*window, "Server> 230").colour, QColor(0, 0, 127));

    // A failing command shows as an error line, and the file keeps it too.
    client->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/no/such/folder/"), std::vector<WIN32_FIND_DATAW>());
    ASSERT_TRUE(WaitForView("ERROR:")) << ViewText(*window);
    EXPECT_TRUE(FormatOf(*window, "ERROR:").bold);
    EXPECT_EQ(FormatOf(*window, "ERROR:").colour, QColor(127, 0, 0));
    EXPECT_NE(FileText(path).find(" ERROR: "), std::string::npos);
}

TEST_F(LogWindowAgainstProftpd, APaneWhoseConnectionWasDetachedGoesOnLoggingAfterItReconnects)
{
    CLogDialog::Item item = nullptr;
    auto client = ConnectPane(item);
    ASSERT_TRUE(WaitForView("Server> 230"));
    const plib::TString path = window->FindWatchedClient(item)->m_LogFilePath;

    // A transfer takes the pane's connection and tells the window from its own thread.
    std::shared_ptr<Ftp::CClientEx> detached;
    std::thread([&] {
        detached = client->DetachConnection();
        if (std::shared_ptr<ILogWindow> link = GetLogWindow()) link->PostRewatchClient(client);
    }).join();
    ASSERT_TRUE(detached);
    kittest::Settle();

    // The pane's next listing connects a fresh inner client: its log-in shows in the same file and view.
    client->PostCall(&Ftp::IClient::ListFiles, plib::TString(L"/"), std::vector<WIN32_FIND_DATAW>());
    ASSERT_TRUE(WaitForView("Client> USER alice", 2)) << ViewText(*window);
    ASSERT_TRUE(WaitForView("Server> 250 CWD")) << ViewText(*window);
    const std::string file = FileText(path);
    EXPECT_EQ(Count(file, " : Client> USER alice\r\n"), 2u) << file;
    EXPECT_EQ(file.find(Server().Alice().password), std::string::npos);
}

} // namespace
