// The main window's test fixture with the harness's ProFTPD: one server for the test suite, records
// of it as the connection panes use them, and a connection pane that has listed its folder.
#pragma once

#include "../panes/filepane/pane_test_support.h"
#include "main_frame_fixture.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/under_ci.h"

#include <memory>
#include <string>

namespace {

class MainFrameOnProftpd : public MainFrame {
protected:
    // A suite that needs other server options starts the server itself with them.
    static void SetUpTestSuite() { StartServer({}); }
    static void TearDownTestSuite() { s_Server.reset(); }

    static void StartServer(const testsupport::SProftpdOptions& options)
    {
        MainFrame::SetUpTestSuite();
        s_Server = std::make_unique<testsupport::CProftpdServer>();
        s_Server->Start(options);
    }

    // Skips the test on a machine that lacks the server (fails it under CI) and fails it when the
    // server did not start; a derived SetUp returns at once when IsSkipped() or HasFatalFailure().
    void SetUp() override
    {
        if (s_Server->EnvironmentMissing())
            SKIP_OR_FAIL_UNDER_CI() << s_Server->Error();
        ASSERT_TRUE(s_Server->IsRunning()) << s_Server->Error();
        MainFrame::SetUp();
    }

    static testsupport::CProftpdServer& Server() { return *s_Server; }

    // The server as alice over plain FTP in passive mode.
    static CRegisteredFtpServer ProftpdRecord(const std::string& name = "proftpd")
    {
        return testsupport::PassiveProftpdRecord(*s_Server, name);
    }

    // Opens a connection pane for `record` in the window and waits until it has listed its first
    // folder (`path` when given).
    CFileBrowserDialog& Connect(const CRegisteredFtpServer& record, const std::wstring& path = {})
    {
        m_Frame->ConnectToServer(record, 0);
        kittest::Settle();
        CFileBrowserDialog& pane = *m_Frame->UI.FileBrowsers.back();
        EXPECT_TRUE(panetest::WaitListed(pane, path)) << s_Server->LogTail();
        return pane;
    }

    static inline std::unique_ptr<testsupport::CProftpdServer> s_Server;
};

} // namespace
