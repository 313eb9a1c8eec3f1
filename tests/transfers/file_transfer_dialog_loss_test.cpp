// A download that ends as a lost connection once its reconnections are spent, in the transfers
// window, in English, Russian and Ukrainian: its row and its tool tip give the client's own sentence
// in the window's language (the server ending the transfer short, the reply time-out), and the
// status history has a line for it. A scripted FTP peer cuts the file after its first MiB.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>

#include <chrono>
#include <filesystem>

#include "../queue/download_endings_peer.h"
#include "../queue/job_test_support.h"
#include "../transfer/ftp_test_support.h"
#include "language/result_text.h"
#include "language/translation.h"
#include "support/second_run_language.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"
#include "uikit/qt_string.h"

namespace {

using namespace std::chrono_literals;

class LostConnectionInTheWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
    }
    void TearDown() override
    {
        dialog.reset();
        QCoreApplication::processEvents();
    }

    // Both endings in the window's language; checked in English first, then in another run per
    // language.
    void CheckEndingsReadInTheWindowsLanguage();

    testsupport::CTempDir dir{"corvane-transfers-loss"};
    std::unique_ptr<CFileTransferDialog> dialog;
};

void LostConnectionInTheWindow::CheckEndingsReadInTheWindowsLanguage()
{
    ftptest::CScriptedPeer peer(endingstest::PeerScript(), true);
    ASSERT_NE(peer.Port(), 0);
    jobtest::CFactoryScope factory([](const CRegisteredFtpServer& server) {
        auto client = Ftp::CreateClientForServer(server);
        client->SetReconnectPause(100);
        return client;
    });
    jobtest::CTransferOptionsScope limits(5, 5);
    CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    record.Timeout = 2;  // seconds: the silent ending costs each repeat this much
    const int status = dialog->GetGrid()->FindColumnByHeaderText(Tr(L"Status"));
    ASSERT_GE(status, 0);

    struct Case {
        const char* name;
        Ftp::ErrorCode ending;   // the client's sentence for the last cut
    } const cases[] = {
        {"cut-226", Ftp::ComposedResult(L"The server ended the transfer after %d of %d bytes", Ftp::kConnectionLost,
                                        endingstest::kCut, endingstest::kFileSize)},
        {"cut-silent", Ftp::ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it "
                                           L"longer, raise \"Timeout (seconds)\" in the server's properties",
                                           Ftp::kConnectionLost, 2)},
    };
    const bool translated = Tr(L"Status") != plib::TString(L"Status");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<CFileTransfer> job = dialog->AddTransfers(
            nullptr, record, transferstest::Entry(std::string("/") + c.name, endingstest::kFileSize),
            plib::TString::FromUtf8((dir.Path() / c.name).string()), false, {}, false, false);
        ASSERT_TRUE(job);
        CTransferLimiter::Instance().ScheduleTransfers();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 90s));
        ASSERT_EQ(job->GetStatus().result.code, Ftp::kConnectionLost) << jobtest::DescribeStatus(job->GetStatus());

        const plib::TString reason = TrResultText(c.ending);
        if (translated) {
            ASSERT_NE(reason, c.ending.text) << "no translation of the sentence";
        }
        const plib::TString shown = Tr(L"Error") + L": " + reason;
        EXPECT_TRUE(transferstest::WaitForCellText(*dialog, job, status, shown));
        CGridRow* row = dialog->GetTransferRow(*job);
        ASSERT_TRUE(row);
        EXPECT_NE(dialog->GetCellToolTip(row->GetCell(status)).Find(reason), -1)
            << dialog->GetCellToolTip(row->GetCell(status)).ToUtf8();

        // The status history names the file with the reason.
        const plib::TString line = TrFormat(L"Transfer of %s : %s", plib::TString::FromUtf8(std::string("/") + c.name),
                                            AsClause(reason));
        const bool inHistory = kittest::WaitUntil(
            [&] {
                QComboBox& history = *dialog->GetStatusHistory();
                for (int i = 0; i < history.count(); ++i)
                    if (FromQString(history.itemText(i)).Find(line) >= 0)
                        return true;
                return false;
            },
            10000);
        EXPECT_TRUE(inHistory) << "no line \"" << line.ToUtf8() << "\" in the status history";
    }
}

TEST_F(LostConnectionInTheWindow, ADownloadCutUntilItsRetriesAreSpentReadsInTheWindowsLanguage)
{
    CheckEndingsReadInTheWindowsLanguage();
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "LostConnectionInTheWindowChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using LostConnectionInTheWindowChildHalf = testsupport::CSecondRunSuite<LostConnectionInTheWindow>;

TEST_F(LostConnectionInTheWindowChildHalf, ADownloadCutUntilItsRetriesAreSpentReadsInTheWindowsLanguage)
{
    ASSERT_NE(Tr(L"Status"), plib::TString(L"Status")) << "the window is not translated";
    CheckEndingsReadInTheWindowsLanguage();
}

}  // namespace
