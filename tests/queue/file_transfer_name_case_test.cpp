// Upload jobs into server folders that hold a name in another letter case only, against ProFTPD
// (FTP and its SFTP) and sshd, which keep case: an entry of exactly the name is the target, any other
// is another file. The upload neither resumes on another file's size nor takes another folder for the
// one it goes into: it stores its own file whole, makes its own folder, and leaves the other entries
// as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
namespace fs = std::filesystem;

TransferClientFactory ClientsWithKnownHosts(const std::string& knownHosts)
{
    return [knownHosts](const CRegisteredFtpServer& server) {
        return testsupport::CreateClientWithKnownHosts(server, knownHosts);
    };
}

// A server as the table needs it: its record, where its folder lies on this machine and how a job
// names it, and how a file is put there as the server's own.
struct SServer {
    CRegisteredFtpServer record;
    fs::path folder;
    std::string remoteFolder;  // ends with '/'
    std::function<void(const fs::path&, const std::string&)> put;
};

// Each row in a folder of its own; `resume`: the row where only the resume offset can go wrong (an
// SFTP upload compares the files of exactly the name itself).
void ExpectUploadsMeetOnlyTheirExactName(const SServer& server, const testsupport::CTempDir& dir, const std::string& prefix,
                                         bool resume)
{
    const std::string content = testsupport::PatternBytes(200000, 71);
    const std::string other = "the other folder's own file";
    struct Case {
        const char* what;
        const char* existing;  // beside the row's folder: the entry of the other case
        const char* target;    // the job's target, below the row's folder
        bool folder;           // a folder job (the folder alone)
        bool resumeOnly;
    } const cases[] = {
        {"a.zip into a folder holding A.zip, the first half of a.zip", "A.zip", "a.zip", false, true},
        {"a file into dir/ beside DIR/", "DIR/kept.txt", "dir/x.bin", false, false},
        {"the folder dir/ beside DIR/", "DIR/kept.txt", "dir", true, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        if (c.resumeOnly && !resume) continue;
        SCOPED_TRACE(c.what);
        const std::string row = prefix + std::to_string(index++);
        const bool otherFile = fs::path(c.existing).parent_path().empty();
        const std::string otherContent = otherFile ? content.substr(0, content.size() / 2) : other;
        server.put(server.folder / row / c.existing, otherContent);
        const fs::path local = c.folder ? dir.Path() / row / "dir" : dir.Path() / row / fs::path(c.target).filename();
        if (c.folder)
            fs::create_directories(local);
        else
            dir.WriteFile(fs::relative(local, dir.Path()), content);

        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(server.record, true, local.string(), server.remoteFolder + row + "/" + c.target,
                                        false, window, c.folder ? 0 : content.size());
        if (c.folder) {
            WIN32_FIND_DATAW entry = job->GetSourceEntry();
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            job->SetSourceEntry(entry);
        }
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));
        const auto status = job->GetStatus();
        EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(status);
        const fs::path stored = server.folder / row / c.target;
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(stored)) << stored << " was not made";
        } else if (fs::exists(stored)) {
            EXPECT_TRUE(testsupport::ReadWholeFile(stored) == content)
                << "the server holds " << fs::file_size(stored) << " bytes that are not the file's " << content.size();
        } else {
            ADD_FAILURE() << stored << " was not stored";
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(server.folder / row / c.existing) == otherContent)
            << "the entry of the other case changed";
    }
}

class NameCaseAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    SServer Side(bool sftp)
    {
        SServer side;
        side.record = testsupport::ProftpdRecord(Server());
        if (sftp) {
            side.record.Type = Ftp::SecureFtpText();
            side.record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(Server().SftpPort()));
            testsupport::WriteKnownHostKeys(Server().HostKeys(), knownHosts, Server().SftpPort(), true);
        }
        side.folder = Server().RootDir();
        side.remoteFolder = "/";
        side.put = [this](const fs::path& path, const std::string& bytes) {
            Server().PutFile(fs::relative(path, Server().RootDir()), bytes);
        };
        return side;
    }

    testsupport::CTempDir dir{"corvane-name-case"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

TEST_F(NameCaseAgainstProftpd, AnFtpUploadMeetsOnlyAnEntryOfExactlyItsName)
{
    ExpectUploadsMeetOnlyTheirExactName(Side(false), dir, "ftp-", true);
}

TEST_F(NameCaseAgainstProftpd, AnSftpUploadMeetsOnlyAnEntryOfExactlyItsName)
{
    ExpectUploadsMeetOnlyTheirExactName(Side(true), dir, "sftp-", false);
}

class NameCaseAgainstSshd : public testsupport::CSshdFixture
{
protected:
    testsupport::CTempDir dir{"corvane-name-case"};
    std::string knownHosts = (dir.Path() / "known_hosts").string();
    CFactoryScope factory{ClientsWithKnownHosts(knownHosts)};
};

TEST_F(NameCaseAgainstSshd, AnSftpUploadMeetsOnlyAnEntryOfExactlyItsName)
{
    testsupport::WriteKnownHosts(Server(), knownHosts);
    SServer side;
    side.record = testsupport::SshdRecord(Server());
    side.folder = Server().HomeDir();
    side.remoteFolder = Server().HomeDir().string() + "/";
    side.put = [&](const fs::path& path, const std::string& bytes) { Server().PutFile(fs::relative(path, Server().HomeDir()), bytes); };
    ExpectUploadsMeetOnlyTheirExactName(side, dir, "sshd-", false);
}

}  // namespace
