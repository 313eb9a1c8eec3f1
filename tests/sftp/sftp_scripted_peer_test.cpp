// corvane-test: sanitize
// Transfers against a scripted version-4 peer over pipes: replies that sftp-server never sends.
#include "sftp_transfer_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace sftptest;
using namespace SFTP;

namespace {

struct ScriptedPeer {
    explicit ScriptedPeer(const std::string& scenario) : dir("corvane-sftp-peer") {
        std::string script = CORVANE_SFTP_PEER_SCRIPT;
        logPath = (dir.Path() / "requests.log").string();
        PipeProcessOptions options;
        options.argv = {"/usr/bin/python3", script, scenario, logPath};
        session = PipeSession::Spawn(options, "SSH-2.0-Scripted");
        manager = std::make_unique<TestManager>(*session, 4);
        session->Start(*manager);
        negotiated = SFTP::Event::WaitAny(manager->Negotiated(), session->GetEndedEvent()) == 0;
        if (!negotiated)
            ADD_FAILURE() << "peer's error stream: " << manager->GetExtendedDataText();
    }
    ~ScriptedPeer() {
        session->Stop();
        manager.reset();
    }
    // Runs a download of /file into the temp folder; a watchdog aborts it after 20 s so that a
    // transfer that would never end shows as a failure instead of a hang.
    RecordingTransfer Download(uint32_t mode = TransferModeBinary, bool resume = true) {
        TransferParam param = Param(false, (dir.Path() / "out.bin").string(), "/file");
        param.mode = mode;
        param.resume = resume;
        Event abort = param.abortEvent;
        Event done;
        std::thread watchdog([&] {
            if (!done.Wait(20000))
                abort.Set();
        });
        RecordingTransfer record;
        SftpcManager3::Transfer(param, record, *manager);
        done.Set();
        watchdog.join();
        return record;
    }
    std::vector<std::string> Requests() const {
        std::ifstream in(logPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    testsupport::CTempDir dir;
    std::string logPath;
    std::unique_ptr<PipeSession> session;
    std::unique_ptr<TestManager> manager;
    bool negotiated = false;
};

} // namespace

TEST(SftpScriptedPeer, AnEmptyDataReplyFailsTheDownloadInsteadOfRereadingForever) {
    ScriptedPeer peer("zerodata");
    ASSERT_TRUE(peer.negotiated);
    RecordingTransfer record = peer.Download();
    ASSERT_EQ(record.finished.size(), 1u);
    EXPECT_FALSE(record.finished[0].aborted);   // not ended by the watchdog
    ASSERT_EQ(record.failures.size(), 1u);
    EXPECT_EQ(record.failures[0].stage, 301);
    EXPECT_TRUE(record.failures[0].fatal);
    EXPECT_NE(Narrow(record.failures[0].message).find("empty SSH_FXP_DATA"), std::string::npos);
}

// The server opens the file and then fails its first read: the local file is as it was, whether the
// download was to create it, to replace it after a refused resume, or to replace it outright.
TEST(SftpScriptedPeer, ADownloadThatFailsBeforeItsFirstByteLeavesTheLocalFileAsItWas) {
    struct Case {
        const char* what;
        bool existing;
        std::string before;
        bool resume;
    };
    const Case cases[] = {
        {"no local file", false, "", true},
        {"a local file longer than the source", true, std::string(12000, 'L'), true},
        {"a local file that is replaced", true, std::string(500, 'R'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer("zerodata");
        ASSERT_TRUE(peer.negotiated);
        const auto local = peer.dir.Path() / "out.bin";
        if (c.existing)
            peer.dir.WriteFile("out.bin", c.before);
        RecordingTransfer record = peer.Download(TransferModeBinary, c.resume);
        ASSERT_EQ(record.finished.size(), 1u);
        EXPECT_FALSE(record.finished[0].aborted);
        ASSERT_FALSE(record.failures.empty());
        EXPECT_EQ(record.failures.back().stage, 301);
        EXPECT_EQ(std::filesystem::exists(local), c.existing) << "a failed download left a file";
        if (c.existing) {
            EXPECT_TRUE(testsupport::ReadWholeFile(local) == c.before) << "the local file lost its bytes";
        }
        for (const auto& call : record.calls)
            EXPECT_NE(call.rfind("file ", 0), 0u) << "reported as created: " << call;
    }
}

TEST(SftpScriptedPeer, AMissingOrImpossibleModificationTimeOnlyWarnsOnceTheDataIsWhole) {
    struct Case {
        const char* scenario;
        int stage;
    } cases[] = {{"nomtime", 400}, {"badmtime", 201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedPeer peer(c.scenario);
        ASSERT_TRUE(peer.negotiated);
        RecordingTransfer record = peer.Download();
        EXPECT_TRUE(record.Succeeded()) << record.FailureText();
        ASSERT_EQ(record.failures.size(), 1u);
        EXPECT_EQ(record.failures[0].stage, c.stage);
        EXPECT_FALSE(record.failures[0].fatal);
        EXPECT_EQ(testsupport::ReadWholeFile(peer.dir.Path() / "out.bin").size(), 256u * 40);
        EXPECT_NE(peer.manager->LastLog().find("Warning: the modification time of"), std::string::npos);
    }
}

// Every READ comes back short: each time the requests behind it, sent or still held in the engine, ask
// for the wrong ranges and the download asks again from where the data ended.
TEST(SftpScriptedPeer, ShortReadsStillBuildTheWholeFileInOrder) {
    ScriptedPeer peer("short");
    ASSERT_TRUE(peer.negotiated);
    RecordingTransfer record = peer.Download();
    EXPECT_TRUE(record.Succeeded()) << record.FailureText();
    std::string expected;
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b)
            expected += char(b);
    EXPECT_TRUE(testsupport::ReadWholeFile(peer.dir.Path() / "out.bin") == expected);
    EXPECT_EQ(record.progress.back().position, expected.size());
}

// The READs end (EOF) at half the size that FSTAT gave at OPEN: the download is short, and the file
// is looked at again. One that still has its size fails with what arrived against that size; one that
// now holds exactly what arrived completes, with a note that it changed while it was copied. A file
// whose READs reach its size is never looked at again.
TEST(SftpScriptedPeer, ADownloadThatEndsBeforeTheSizeAtOpenFailsUnlessTheFileNowHoldsWhatArrived) {
    const uint64_t size = 256 * 40;
    struct Case {
        const char* scenario;
        bool fails;
        int noteStage;   // the one failure record's stage; 0: none
        bool statSent;
    } cases[] = {
        {"cut", true, kStageShortDownload, true},
        {"shrunk", false, kStageChangedWhileCopied, true},
        {"whole", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedPeer peer(c.scenario);
        ASSERT_TRUE(peer.negotiated);
        RecordingTransfer record = peer.Download();
        EXPECT_EQ(record.Succeeded(), !c.fails) << record.FailureText();
        const uint64_t arrived = std::string(c.scenario) == "whole" ? size : size / 2;
        EXPECT_EQ(testsupport::ReadWholeFile(peer.dir.Path() / "out.bin").size(), arrived);
        if (c.noteStage == 0) {
            EXPECT_TRUE(record.failures.empty()) << record.FailureText();
        } else {
            ASSERT_EQ(record.failures.size(), 1u) << record.FailureText();
            EXPECT_EQ(record.failures[0].stage, c.noteStage);
            EXPECT_EQ(record.failures[0].fatal, c.fails);
            EXPECT_EQ(record.failures[0].position, arrived);
            EXPECT_EQ(record.failures[0].size, size);
        }
        bool statSent = false;
        for (const std::string& line : peer.Requests())
            statSent = statSent || line.rfind("17 ", 0) == 0;
        EXPECT_EQ(statSent, c.statSent);
    }
}

TEST(SftpScriptedPeer, AVersionFourTextDownloadOpensWithTheTextFlagAndConvertsNewlines) {
    ScriptedPeer peer("text");
    ASSERT_TRUE(peer.negotiated);
    EXPECT_EQ(peer.manager->GetVersion(), 4u);
    EXPECT_EQ(peer.manager->GetServerNewline(), "\n");
    RecordingTransfer record = peer.Download(TransferModeTextFlag);
    EXPECT_TRUE(record.Succeeded()) << record.FailureText();
    EXPECT_EQ(testsupport::ReadWholeFile(peer.dir.Path() / "out.bin"), "line one\r\nline two\r\nline three\r\n");
    EXPECT_TRUE(record.finished.at(0).converting);
    EXPECT_EQ(record.progress.back().total, 29u + 3);   // the source size plus one per converted line
    EXPECT_EQ(record.progress.back().position, 29u);    // bytes received, before conversion
    bool sawOpen = false, sawFstat = false;
    for (const std::string& line : peer.Requests()) {
        if (line.rfind("3 ", 0) == 0) {
            // id, path "/file", flags READ | TEXT, then an empty attribute block of a regular file
            EXPECT_EQ(line.substr(10), "000000052f66696c65" "00000041" "0000000001");
            sawOpen = true;
        }
        if (line.rfind("8 ", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - 8), "00000021");   // size and modify time asked for
            sawFstat = true;
        }
    }
    EXPECT_TRUE(sawOpen);
    EXPECT_TRUE(sawFstat);
}
