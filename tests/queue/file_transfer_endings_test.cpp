// corvane-test: serial
// How a download job ends when the server cuts it: a scripted FTP peer serves a file of 5 MiB and
// ends the transfer after the first MiB in several ways. Only a transfer that brings every byte ends
// complete with the server's date; a cut one is repeated from the partial file within the
// reconnection budget and then fails, short and undated. A transfer that the server accepts and then
// fails before its first byte leaves the local file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "../transfer/ftp_test_support.h"
#include "download_endings_peer.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/server_records.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;
using namespace endingstest;

TEST(DownloadEndings, OnlyATransferThatBringsEveryByteEndsCompleteWithTheServersDate)
{
    ftptest::CScriptedPeer peer(PeerScript(), true);
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) {
        auto client = Ftp::CreateClientForServer(server);
        client->SetReconnectPause(100);
        return client;
    });
    const std::string served = Served();
    testsupport::CTempDir dir("corvane-endings");
    CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    record.Timeout = 2;  // seconds: a silent server costs each repeat this much

    struct Case {
        const char* name;
        int code;                 // the job's final code
        std::uint64_t localSize;  // the local file's size afterwards
    } const cases[] = {
        {"cut-226", Ftp::kConnectionLost, kCut},
        {"cut-426", Ftp::kConnectionLost, kCut},
        {"cut-control", Ftp::kConnectionLost, kCut},
        {"cut-silent", Ftp::kConnectionLost, kCut},
        {"cut-once", Ftp::kTransferComplete, kFileSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir.Path() / c.name;
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, std::string("/") + c.name, target.string(), false, window, kFileSize);
        WIN32_FIND_DATAW entry = job->GetSourceEntry();
        entry.ftLastWriteTime = TimeTToFileTime(kServerTime);  // as the listing gave it
        job->SetSourceEntry(entry);

        const auto start = std::chrono::steady_clock::now();
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s)) << job->GetStatus().GetText(true).ToUtf8();
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << status.GetText(true).ToUtf8();
        const bool complete = c.code == Ftp::kTransferComplete;
        EXPECT_EQ(job->IsComplete(), complete);
        EXPECT_EQ(job->GetBytesTransferred(), c.localSize);
        ASSERT_TRUE(std::filesystem::exists(target));
        EXPECT_EQ(std::filesystem::file_size(target), c.localSize);
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == served.substr(0, c.localSize)) << "the local bytes differ";
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec == kServerTime, complete) << "only a whole file carries the server's date";
        // Every repeat ended by the record's reply time-out of 2 s, not by a longer wait: five repeats
        // that waited the default 10 s would take 50 s at the least, and a repeat that waited for a
        // reply without a time-out would not end. The bound leaves room for a busy machine, on which the job's idle-priority worker
        // takes several seconds a repeat for the rest of its work.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
        job->Pause(false, false);
    }
}

TEST(DownloadEndings, ADownloadThatFailsBeforeItsFirstByteLeavesTheLocalFileAsItWas)
{
    ftptest::CScriptedPeer peer(PeerScript(), true);
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    testsupport::CTempDir dir("corvane-endings");
    CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    const std::string whole = Served();

    struct Case {
        const char* what;
        const char* remote;
        bool existing;       // a local file of that name is there before
        std::string before;  // its bytes
        bool replace;        // the user answered "Yes" (overwrite), else "Resume transfer"
        int code;            // the job's final code
        std::string after;   // the local file's bytes afterwards (when there is one)
    };
    const Case cases[] = {
        {"a new name, nothing sent, 451", "fail-451", false, "", false, Ftp::kError, ""},
        {"an existing longer file, nothing sent, 451", "fail-451", true, std::string(kFileSize + 1000, 'L'), false,
         Ftp::kError, std::string(kFileSize + 1000, 'L')},
        {"an existing file answered Yes, nothing sent, 451", "fail-451", true, std::string(500, 'Y'), true, Ftp::kError,
         std::string(500, 'Y')},
        {"a new name of an empty file", "empty", false, "", false, Ftp::kTransferComplete, ""},
        {"an existing file answered Yes, replaced by an empty file", "empty", true, std::string(500, 'Y'), true,
         Ftp::kTransferComplete, ""},
        {"a whole file already, the server refuses to restart at its end", "whole", true, whole, false,
         Ftp::kTransferComplete, whole},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto target = dir.Path() / ("local-" + std::to_string(index++));
        if (c.existing) dir.WriteFile(target.filename().string(), c.before);
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, std::string("/") + c.remote, target.string(), false, window, kFileSize);
        job->SetReplaceTarget(c.replace);
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 30s));
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
        if (c.code == Ftp::kError) {
            EXPECT_NE(status.result.text.ToUtf8().find("Local error in processing"), std::string::npos)
                << jobtest::DescribeStatus(status);
            EXPECT_EQ(job->GetReplaceTarget(), c.replace) << "a later run must still replace the file";
        }
        const bool kept = c.existing || c.code == Ftp::kTransferComplete;
        EXPECT_EQ(std::filesystem::exists(target), kept) << "a failed download left a file";
        if (kept && std::filesystem::exists(target)) {
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == c.after)
                << "the local file holds " << std::filesystem::file_size(target) << " bytes";
        }
        job->Pause(false, false);
    }
}

}  // namespace
