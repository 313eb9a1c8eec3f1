// corvane-test: serial
// Transfer jobs touch the user's files only on proof, against real servers: a download the server
// refuses leaves the local folder as it was (ProFTPD, sshd).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

TransferClientFactory ClientsWithKnownHosts(const std::string& knownHosts = {})
{
    return [knownHosts](const CRegisteredFtpServer& server) {
        auto client = testsupport::CreateClientWithKnownHosts(server, knownHosts);
        client->SetReconnectPause(100);
        return client;
    };
}

bool IsDone(const CFileTransfer::CTransferStatus& status) { return status.result.code == 0 || status.result.code == 4; }

// ---- Downloads the server refuses, or starts ----

// The local file before a download, and whether the server lets the file be read.
struct SDownloadCase {
    const char* what;
    bool existing;   // a 1000-byte local file of that name is there
    bool replace;    // the user answered "Yes" (overwrite) to it, else "Resume transfer"
    bool readable;   // else the server refuses it (a file of mode 000)
};

const SDownloadCase kDownloadCases[] = {
    {"new name, refused", false, false, false},
    {"existing file answered Overwrite, refused", true, true, false},
    {"existing file answered Resume transfer, refused", true, false, false},
    {"new name, sent", false, false, true},
    {"existing file answered Overwrite, sent", true, true, true},
};

// Runs every case: `put` places the remote file (and makes it unreadable when asked) and returns the
// job's source path; `record` and the factory in force reach the server.
template <class PutRemote>
void ExpectDownloadsTouchTheLocalFileOnlyOnceSent(const CRegisteredFtpServer& record, const testsupport::CTempDir& dir,
                                                  PutRemote&& put)
{
    const std::string content = testsupport::PatternBytes(256 * 1024, 31);
    const std::string old = testsupport::PatternBytes(1000, 32);
    int index = 0;
    for (const SDownloadCase& c : kDownloadCases) {
        SCOPED_TRACE(c.what);
        const std::string name = "down-" + std::to_string(index++) + ".bin";
        const std::string source = put(name, content, c.readable);
        const std::filesystem::path local = dir.Path() / name;
        if (c.existing) dir.WriteFile(name, old);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, source, local.string(), false, window, content.size());
        job->SetReplaceTarget(c.replace);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        if (!c.readable) {
            EXPECT_FALSE(status.IsNotFailed()) << jobtest::DescribeStatus(status);
            if (c.existing) {
                EXPECT_TRUE(testsupport::ReadWholeFile(local) == old) << "the local file lost its bytes";
                EXPECT_EQ(job->GetReplaceTarget(), c.replace) << "a later run must still replace the file";
            } else {
                EXPECT_FALSE(std::filesystem::exists(local)) << "a refused download left a file";
            }
        } else {
            EXPECT_TRUE(IsDone(status)) << jobtest::DescribeStatus(status);
            EXPECT_TRUE(testsupport::ReadWholeFile(local) == content);
            EXPECT_FALSE(job->GetReplaceTarget());
        }
    }
}

class DownloadsAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    testsupport::CTempDir dir{"corvane-proof"};
    CFactoryScope factory{ClientsWithKnownHosts()};
};

TEST_F(DownloadsAgainstProftpd, ARefusedDownloadLeavesTheLocalFolderAsItWas)
{
    ExpectDownloadsTouchTheLocalFileOnlyOnceSent(testsupport::ProftpdRecord(Server()), dir,
                                                 [&](const std::string& name, const std::string& content, bool readable) {
                                                     const auto path = Server().PutFile(name, content);
                                                     if (!readable) std::filesystem::permissions(path, std::filesystem::perms::none);
                                                     return "/" + name;
                                                 });
}

// ---- sshd: the same rules over SFTP ----

class ProofAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }

    testsupport::CTempDir dir{"corvane-proof"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

TEST_F(ProofAgainstSshd, ARefusedDownloadLeavesTheLocalFolderAsItWas)
{
    ExpectDownloadsTouchTheLocalFileOnlyOnceSent(testsupport::SshdRecord(Server()), dir,
                                                 [&](const std::string& name, const std::string& content, bool readable) {
                                                     const auto path = Server().PutFile(name, content);
                                                     if (!readable) std::filesystem::permissions(path, std::filesystem::perms::none);
                                                     return path.string();
                                                 });
}

}  // namespace
