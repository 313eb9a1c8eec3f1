// What the Status cell says of a copy against a scripted FTP peer whose replies prove less than they
// say (tests/queue/replies_peer.h): a copy that nothing proved never reads "Complete". An upload
// whose store's final reply came after the client had given up on it ("Sent, not proven": the
// session left behind may still store nothing over the copy sent again), a download of a file that
// grew while it was sent ("Received, not proven"), and a folder holding such an entry; a copy that
// the server's size proves reads "Complete". Each row has a peer of its own and no cached features.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../queue/job_test_support.h"
#include "../queue/replies_peer.h"
#include "../transfer/ftp_test_support.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"

namespace {

using namespace std::chrono_literals;
using transferstest::Entry;
using Job = std::shared_ptr<CFileTransfer>;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

TEST(TransfersWindowAgainstRepliesPeer, ACopyThatNothingProvedNeverReadsComplete)
{
    kittest::EnsureApplication();
    jobtest::CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    jobtest::CTransferOptionsScope limits(5, 5);
    constexpr std::size_t kSize = 300000;
    const std::string content = testsupport::PatternBytes(kSize, 5);
    struct Case {
        const char* what;
        const char* late;                 // the reply that comes late (RepliesPeerScript), or ""
        bool upload;
        std::vector<std::string> files;   // one file, or the entries of a folder "dir"
        const char* face;
        const char* progress;
    };
    const Case cases[] = {
        {"an upload whose store's final reply came late", "STOR 1 226", true, {"stor"}, "Sent, not proven", "100.00%"},
        {"an upload the server's size proves", "", true, {"plain"}, "Complete", "100.00%"},
        // The file is taken as the server sent it (whole), but the server's size said half of it.
        {"a download of a file that grew while it was sent", "", false, {"growing"}, "Received, not proven", "100.00%"},
        {"a download the server's size proves", "", false, {"plain"}, "Complete", "100.00%"},
        {"a folder holding a download that grew", "", false, {"plain", "growing"}, "Received, not proven", "100.00%"},
        {"a folder of downloads the server's size proves", "", false, {"plain", "other"}, "Complete", "100.00%"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ftp::CFtpClient::ClearFeaturesCache();
        testsupport::CTempDir store("corvane-proof-store");
        testsupport::CTempDir logs("corvane-proof-log");
        testsupport::CTempDir local("corvane-proof-local");
        ftptest::CScriptedPeer peer(
            repliestest::RepliesPeerScript(store.Path().string(), (logs.Path() / "commands").string(), c.late), true);
        ASSERT_NE(peer.Port(), 0);
        CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = L"Passive";
        record.Timeout = 4;  // seconds; a late reply is held until the client has given up on it

        auto dialog = std::make_unique<CFileTransferDialog>();
        dialog->resize(900, 400);
        dialog->show();
        const bool folder = c.files.size() > 1;
        const std::string tag = "-" + std::to_string(index++);
        Job shown;
        if (folder) {
            shown = dialog->AddTransfers(nullptr, record, Entry("/dir", 0, true), W((local.Path() / "dir").string()),
                                         c.upload, {}, false, false);
        }
        for (const std::string& word : c.files) {
            const std::string name = word + tag;
            const std::string remote = folder ? "/dir/" + name : "/" + name;
            const std::filesystem::path file = folder ? local.Path() / "dir" / name : local.Path() / name;
            if (c.upload) {
                local.WriteFile(name, content);
                shown = dialog->AddTransfers(nullptr, record, Entry(file.string(), kSize), W(remote), true, {}, false, false);
            } else {
                store.WriteFile(name, content);
                Job job = dialog->AddTransfers(shown, record, Entry(remote, kSize), W(file.string()), false, {}, false,
                                               false);
                if (!folder) shown = job;
            }
        }
        CExtTreeGridWnd2& grid = *dialog->GetGrid();
        const int status = grid.FindColumnByHeaderText(L"Status");
        const int progress = grid.FindColumnByHeaderText(L"Progress");
        ASSERT_TRUE(kittest::WaitUntil([&] {
            dialog->RefreshTransfers();
            for (const Job& job : dialog->GetTransfers())
                if (!job->IsFinished(true)) return false;
            return true;
        }, 120000)) << jobtest::DescribeStatus(shown->GetStatus());
        EXPECT_TRUE(transferstest::WaitForCellText(*dialog, shown, status, W(c.face)));
        EXPECT_TRUE(transferstest::WaitForCellText(*dialog, shown, progress, W(c.progress)));
        for (const Job& job : dialog->GetTransfers()) {
            SCOPED_TRACE(plib::TString(job->GetSourceEntry().cFileName).ToUtf8());
            EXPECT_EQ(job->GetStatus().result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(job->GetStatus());
        }
        dialog.reset();
    }
}

}  // namespace
