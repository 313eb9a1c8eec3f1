// File transfers against OpenSSH's sftp-server over pipes: round trips, resume, overwrite,
// folders, a failing WRITE, aborts and file times.
#include "sftp_transfer_support.h"

#include <filesystem>
#include <fstream>

using namespace sftptest;
using namespace SFTP;
namespace fs = std::filesystem;

namespace {

// Pairs a server with a fresh RecordingTransfer, so each transfer's callbacks are recorded apart
// from every other transfer run against the same server.
struct Transfer {
    explicit Transfer(SftpServer& s) : server(s) {}
    SftpServer& server;
    RecordingTransfer record;
    // Run takes the parameter by value, so callers that go on to use their TransferParam (as the
    // folder and abort cases do) pass a copy, and the transfer gets its own.
    void Run(TransferParam param) { SftpcManager3::Transfer(std::move(param), record, *server.manager); }
};

// A synchronous request after a transfer: the server handles requests in order, so everything
// the transfer posted without waiting (CLOSE, FSETSTAT) has been handled when it returns.
void Sync(SftpServer& server) { server.manager->Remove(server.Remote("no-such-file"), 10000); }

} // namespace

TEST(SftpTransferOverPipes, FilesOfEverySizeRoundTripByteForByteWithTheirModificationTime) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    // The sizes sit just below, at and just above 1000 and 3 * 32768, so a file ends before,
    // exactly on and just past those lengths; 0 checks that an empty file still gets a finished
    // progress report.
    const size_t sizes[] = {0, 1, 999, 1000, 1001, 3 * 32768 - 1, 3 * 32768, 3 * 32768 + 1};
    // Each upload and each download gets the next second, so a time left over from an earlier size
    // or direction can never satisfy the check.
    int64_t when = 1500000000;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content = Content(size, unsigned(size));
        std::string local = server.dir.WriteFile("local/up" + std::to_string(size), content).string();
        SetModifySeconds(local, ++when);
        std::string remote = server.Root() + "/remote/up" + std::to_string(size);

        Transfer up{server};
        up.Run(Param(true, local, remote));
        // Without Sync the remote time could still be the one the server gave the new file,
        // because the time is set by a request the transfer does not wait for.
        Sync(server);
        EXPECT_TRUE(up.record.Succeeded()) << up.record.FailureText();
        EXPECT_EQ(testsupport::ReadWholeFile(remote), content);
        EXPECT_EQ(ModifySeconds(remote), when);
        ASSERT_FALSE(up.record.progress.empty());
        EXPECT_TRUE(up.record.progress.back().finished);
        // For a finished transfer the last report has position and total both equal to the file
        // size; for size 0 both are 0.
        EXPECT_EQ(up.record.progress.back().position, size);
        EXPECT_EQ(up.record.progress.back().total, size);
        EXPECT_EQ(up.record.finished.at(0).transferred, size);

        // The remote file gets a newer time than the upload gave it, so the download has to carry
        // the remote file's own time to the local copy.
        SetModifySeconds(remote, ++when);
        std::string back = server.Root() + "/local/down" + std::to_string(size);
        Transfer down{server};
        // This download is checked without Sync; the test expects the local file and its time to
        // be complete when Run returns.
        down.Run(Param(false, back, remote));
        EXPECT_TRUE(down.record.Succeeded()) << down.record.FailureText();
        EXPECT_EQ(testsupport::ReadWholeFile(back), content);
        EXPECT_EQ(ModifySeconds(back), when);
        EXPECT_EQ(down.record.progress.back().position, size);
        EXPECT_EQ(down.record.calls.front(), "start");
        EXPECT_EQ(down.record.calls.back(), "finished");
    }
}

TEST(SftpTransferOverPipes, MissingParentFoldersAreCreatedOnTheTargetSide) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    fs::create_directories(server.dir.Path() / "r/a");
    std::string local = server.dir.WriteFile("src.txt", "data").string();

    Transfer up{server};
    up.Run(Param(true, local, server.Root() + "/r/a/b/c/file.txt"));
    EXPECT_TRUE(up.record.Succeeded()) << up.record.FailureText();
    // r and r/a exist from the create_directories call, so only b and c are reported as folders;
    // the file call comes after its parent folders and before "finished".
    std::vector<std::string> expected = {"start", "folder " + server.Root() + "/r/a/b", "folder " + server.Root() + "/r/a/b/c",
                                         "file " + server.Root() + "/r/a/b/c/file.txt", "finished"};
    EXPECT_EQ(up.record.calls, expected);

    Transfer down{server};
    down.Run(Param(false, server.Root() + "/l/x/y/file.txt", server.Root() + "/r/a/b/c/file.txt"));
    EXPECT_TRUE(down.record.Succeeded()) << down.record.FailureText();
    EXPECT_EQ(server.dir.ReadFile("l/x/y/file.txt"), "data");
    // Entry 0 is "start"; the missing local folders l and l/x follow, in order from the outside
    // in.
    EXPECT_EQ(down.record.calls.at(1), "folder " + server.Root() + "/l");
    EXPECT_EQ(down.record.calls.at(2), "folder " + server.Root() + "/l/x");

    // Folder mode creates the whole path and moves nothing.
    Transfer folder{server};
    // The local path is still given but unused here; only the target path m/n counts.
    TransferParam param = Param(true, local, server.Root() + "/m/n");
    param.mode = TransferModeFolder;
    folder.Run(param);
    EXPECT_TRUE(fs::is_directory(server.dir.Path() / "m/n"));
    // A folder transfer makes a single report, already finished, at position 0.
    ASSERT_EQ(folder.record.progress.size(), 1u);
    EXPECT_TRUE(folder.record.progress[0].finished);
    EXPECT_EQ(folder.record.progress[0].position, 0u);
}

TEST(SftpTransferOverPipes, ADownloadCutOffInTheMiddleResumesAtThePartialLengthAndMovesOnlyTheRest) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    const std::string content = Content(600000, 7);
    std::string remote = server.dir.WriteFile("big.bin", content).string();
    std::string local = server.Root() + "/copy.bin";

    Transfer first{server};
    // The callback answers false once a report reaches 250000 bytes, which aborts the first
    // download and leaves a partial local file.
    first.record.onProgress = [](const TransferInterface::ProgressInfo& p) { return p.position < 250000; };
    first.Run(Param(false, local, remote));
    ASSERT_TRUE(first.record.finished.at(0).aborted);
    // An abort is not a failure, so nothing is recorded in failures.
    EXPECT_TRUE(first.record.failures.empty());
    uint64_t partial = fs::file_size(local);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, content.size());

    Transfer second{server};
    second.Run(Param(false, local, remote));
    EXPECT_TRUE(second.record.Succeeded()) << second.record.FailureText();
    // The second download starts at the partial length; with a partial of, say, 262144 bytes, it
    // moves 600000 - 262144 = 337856 bytes.
    EXPECT_EQ(second.record.progress.front().position, partial);
    EXPECT_EQ(second.record.finished.at(0).transferred, content.size() - partial);
    EXPECT_EQ(testsupport::ReadWholeFile(local), content);
    // An existing target that is resumed is not reported as created.
    for (const auto& call : second.record.calls)
        EXPECT_NE(call.rfind("file ", 0), 0u) << call;
}

TEST(SftpTransferOverPipes, ResumeDecisionsFollowTheComparisonOfTheTwoFiles) {
    const std::string source = Content(5000, 3);
    std::string differentMiddle = source;
    // One byte in the middle is flipped, so this copy has the same length and the same ends as the
    // source but is not equal to it.
    differentMiddle[2500] ^= 0x55;
    struct Case {
        const char* what;
        std::string target;
        bool resume, overwrite;
        std::vector<int> failedStages;
        std::string failText;
        std::string result;
        uint64_t transferred;
    };
    // A target of 3000 bytes that matches the source's first 3000 resumes and moves 2000; with
    // overwrite allowed, a refused resume is recorded as a stage-1 failure and then the whole 5000
    // bytes are rewritten; -1 stands for the create stage, which depends on the direction.
    std::vector<Case> cases = {
        {"partial prefix resumes", source.substr(0, 3000), true, true, {}, "", source, 2000},
        {"complete target moves nothing", source, true, true, {}, "", source, 0},
        {"larger target is refused, then overwritten", source + "xx", true, true, {1}, "Target file is already larger than source file.", source, 5000},
        {"differing ends are refused, then overwritten", "X" + source.substr(1, 2999), true, true, {1}, "Target and source files differ.", source, 5000},
        {"a refused resume without overwrite fails", source + "xx", true, false, {1}, "Target file is already larger than source file.", source + "xx", 0},
        {"chosen overwrite rewrites a look-alike from the start", differentMiddle, false, true, {}, "", source, 5000},
        {"neither resume nor overwrite refuses an existing target", source.substr(0, 10), false, false, {-1}, "", source.substr(0, 10), 0},
    };
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    std::string remote = server.dir.WriteFile("source.bin", source).string();
    std::string localSource = server.dir.WriteFile("local-source.bin", source).string();
    int n = 0;
    for (const Case& c : cases) {
        // Each case runs both ways: a download writes the local target from the remote source, an
        // upload writes the target from the local source; both files live in the same folder
        // because the server runs over pipes on the same machine.
        for (bool upload : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (upload ? " (upload)" : " (download)"));
            // Every run gets a new target file, so no run finds a target left by an earlier case
            // or direction.
            std::string target = server.dir.WriteFile("target" + std::to_string(++n), c.target).string();
            Transfer t{server};
            TransferParam param = upload ? Param(true, localSource, target) : Param(false, target, remote);
            param.resume = c.resume;
            param.overwrite = c.overwrite;
            t.Run(param);
            // Sync lets the server finish an upload's CLOSE before the target is read.
            Sync(server);
            EXPECT_EQ(testsupport::ReadWholeFile(target), c.result);
            std::vector<int> expectedStages = c.failedStages;
            for (int& stage : expectedStages)
                if (stage == -1)
                    stage = upload ? 300 : 100;   // the exclusive create fails on the target's side
            std::vector<int> stages;
            for (const auto& f : t.record.failures)
                stages.push_back(f.stage);
            EXPECT_EQ(stages, expectedStages) << t.record.FailureText();
            if (!c.failText.empty()) {
                EXPECT_EQ(Narrow(t.record.failures.at(0).message), c.failText);
            }
            // Every case, refused ones included, ends with one finished call that is not an abort;
            // transferred counts only the bytes actually moved.
            ASSERT_EQ(t.record.finished.size(), 1u);
            EXPECT_FALSE(t.record.finished[0].aborted);
            EXPECT_EQ(t.record.finished[0].transferred, c.transferred);
        }
    }
}

TEST(SftpTransferOverPipes, AMissingSourceFailsWithTheStageOfItsSide) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    Transfer down{server};
    down.Run(Param(false, server.Root() + "/out.bin", server.Root() + "/missing.bin"));
    ASSERT_EQ(down.record.failures.size(), 1u);
    // A download whose remote source is missing fails at stage 300, marked remote, with the
    // server's status code and a text starting with "No such file.".
    EXPECT_EQ(down.record.failures[0].stage, 300);
    EXPECT_TRUE(down.record.failures[0].remote);
    EXPECT_EQ(down.record.failures[0].code, uint32_t(SSH_FX_NO_SUCH_FILE));
    // rfind with position 0 only finds a match at the very start, so this checks a prefix.
    EXPECT_EQ(Narrow(down.record.failures[0].message).rfind("No such file.", 0), 0u);
    EXPECT_EQ(down.record.finished.size(), 1u);

    Transfer up{server};
    up.Run(Param(true, server.Root() + "/missing-local.bin", server.Root() + "/x.bin"));
    ASSERT_EQ(up.record.failures.size(), 1u);
    // An upload whose local source is missing fails at stage 100, marked local.
    EXPECT_EQ(up.record.failures[0].stage, 100);
    EXPECT_TRUE(up.record.failures[0].local);
    EXPECT_EQ(up.record.failures[0].code, 2u);
    // The failure comes before anything is created on the server.
    EXPECT_FALSE(fs::exists(server.dir.Path() / "x.bin"));
}

TEST(SftpTransferOverPipes, AnAbortEndsTheTransferAsAbortedWithoutAFailure) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    std::string remote = server.dir.WriteFile("big.bin", Content(400000, 9)).string();
    struct Case {
        const char* what;
        bool byEvent;
    } cases[] = {{"abort event set during the data phase", true}, {"progress callback answers false", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transfer t{server};
        TransferParam param = Param(false, server.Root() + "/aborted.bin", remote);
        // The test relies on this copy signalling the same event the transfer watches, as the
        // byEvent case sets it after the parameter has been handed over.
        Event abort = param.abortEvent;
        // Below 100000 the transfer goes on; after that, the event case sets the abort event and
        // still answers true, so only the event can stop it, while the other case answers false.
        t.record.onProgress = [&](const TransferInterface::ProgressInfo& p) {
            if (p.position < 100000)
                return true;
            if (c.byEvent)
                abort.Set();
            return !(!c.byEvent);
        };
        t.Run(param);
        ASSERT_EQ(t.record.finished.size(), 1u);
        EXPECT_TRUE(t.record.finished[0].aborted);
        EXPECT_TRUE(t.record.failures.empty());
        // The last report of an aborted transfer is not marked finished.
        EXPECT_FALSE(t.record.progress.back().finished);
        // Only part of the 400000 bytes reaches the local file before the transfer stops.
        EXPECT_LT(fs::file_size(server.dir.Path() / "aborted.bin"), 400000u);
    }
    // A transfer started with its abort event already set stops before touching anything.
    Transfer early{server};
    TransferParam param = Param(false, server.Root() + "/never.bin", remote);
    // The event is set on the parameter before Run, so the transfer must check it before it opens
    // anything.
    param.abortEvent.Set();
    early.Run(param);
    EXPECT_TRUE(early.record.finished.at(0).aborted);
    EXPECT_FALSE(fs::exists(server.dir.Path() / "never.bin"));
}

TEST(SftpTransferOverPipes, AFailedWriteCutsTheRemoteFileBackToItsOffset) {
    // The server is started with a write limit of 100000 bytes, so an upload of 300000 bytes must
    // fail part way.
    SftpServer server(100000);   // sftp-server may not write beyond 100000 bytes
    ASSERT_TRUE(server.negotiated);
    const std::string content = Content(300000, 5);
    std::string local = server.dir.WriteFile("local.bin", content).string();
    std::string remote = server.Root() + "/limited.bin";

    Transfer t{server};
    t.Run(Param(true, local, remote));
    Sync(server);
    ASSERT_EQ(t.record.failures.size(), 1u) << t.record.FailureText();
    const auto& failure = t.record.failures[0];
    // The failed WRITE is reported once, at stage 302, as a fatal remote failure carrying
    // SSH_FX_FAILURE; it is not counted as an abort.
    EXPECT_EQ(failure.stage, 302);
    EXPECT_TRUE(failure.remote);
    EXPECT_TRUE(failure.fatal);
    EXPECT_EQ(failure.code, uint32_t(SSH_FX_FAILURE));
    EXPECT_FALSE(t.record.finished.at(0).aborted);
    // The server wrote up to its limit; the file is cut back to the start of the failed WRITE,
    // which is where the acknowledged data ends.
    uint64_t remoteSize = fs::file_size(remote);
    // The file is shorter than the limit because it is cut back to the start of the failed WRITE,
    // not left at the point where the server stopped writing.
    EXPECT_LT(remoteSize, 100000u);
    // The cut length equals the last reported position, so progress never counts bytes that were
    // cut away.
    EXPECT_EQ(remoteSize, t.record.progress.back().position);
    EXPECT_EQ(testsupport::ReadWholeFile(remote), content.substr(0, remoteSize));
}

TEST(SftpTransferOverPipes, TwoHundredMegabytesRoundTripUnchanged) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    // 200 MiB is written as 200 chunks of 1 MiB.
    const size_t size = 200u * 1024 * 1024;
    std::string local = (server.dir.Path() / "big-local.bin").string();
    {
        std::ofstream out(local, std::ios::binary);
        std::string chunk = Content(1 << 20, 11);
        for (size_t i = 0; i < size / chunk.size(); ++i) {
            // The first byte of chunk i is i, so two chunks never match and a block written at the
            // wrong offset would show up in the comparison.
            chunk[0] = char(i);   // every megabyte differs
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
    }
    // A fixed time, checked on the remote copy after the upload and on the local copy after the
    // download.
    SetModifySeconds(local, 1400000000);
    std::string remote = server.Root() + "/big-remote.bin";
    Transfer up{server};
    up.Run(Param(true, local, remote));
    Sync(server);
    EXPECT_TRUE(up.record.Succeeded()) << up.record.FailureText();
    EXPECT_EQ(ModifySeconds(remote), 1400000000);

    std::string back = server.Root() + "/big-back.bin";
    Transfer down{server};
    down.Run(Param(false, back, remote));
    EXPECT_TRUE(down.record.Succeeded()) << down.record.FailureText();
    EXPECT_EQ(ModifySeconds(back), 1400000000);
    ASSERT_EQ(fs::file_size(back), size);
    std::ifstream a(local, std::ios::binary), b(back, std::ios::binary);
    std::string x(1 << 20, '\0'), y(1 << 20, '\0');
    bool same = true;
    // Both files are read one MiB at a time; the loop stops at the first differing chunk or when
    // either read fails at end of file.
    while (same && a.read(x.data(), std::streamsize(x.size())) && b.read(y.data(), std::streamsize(y.size())))
        same = x == y;
    EXPECT_TRUE(same);
    // The block size grew to its maximum: far fewer progress reports than 1000-byte blocks.
    EXPECT_LT(down.record.progress.size(), size / 30000);
}

TEST(SftpTransferOverPipes, AResumeAttemptOnALostConnectionFailsWithoutFallingBackToOverwrite) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    std::string local = server.dir.WriteFile("local.bin", "payload").string();
    ::kill(server.session->ChildPid(), SIGKILL);
    // Waiting up to 10000 for the session's ended event makes sure the transfer starts against a
    // server that is already gone.
    ASSERT_TRUE(server.session->GetEndedEvent().Wait(10000));

    Transfer up{server};
    up.Run(Param(true, local, server.Root() + "/remote.bin"));
    ASSERT_EQ(up.record.failures.size(), 1u) << up.record.FailureText();
    // The failure has to be a connection failure, since only that can stop the transfer from
    // falling back to an overwrite.
    EXPECT_EQ(up.record.failures[0].stage, 320);   // the STAT of the resume attempt
    EXPECT_EQ(up.record.failures[0].code, uint32_t(SSH_FX_NO_CONNECTION));
    EXPECT_TRUE(SftpcManager3::IsConnectionFailure(up.record.failures[0]));
    EXPECT_FALSE(up.record.finished.at(0).aborted);
    // No fallback happened: the remote file was never created.
    EXPECT_FALSE(fs::exists(server.dir.Path() / "remote.bin"));
}

// Text modes against sftp-server (version 3, so the server's newline is CR LF). Blocks of 7 bytes
// after the first 1000 cut the line ends at many places; a line end already in the target form is
// kept as it is and never doubled.
TEST(SftpTransferOverPipes, TextModesConvertNewlinesWithoutDoublingLineEndsAlreadyInTheTargetForm) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    // Every case below depends on the server reporting CR LF as its newline.
    ASSERT_EQ(server.manager->GetServerNewline(), "\r\n");
    auto textParam = [&](bool upload, const std::string& local, const std::string& remote, uint32_t mode) {
        TransferParam param = Param(upload, local, remote);
        param.mode = mode;
        // The first, smallest and largest block sizes are all 7, so blocks can't grow and the
        // block ends stay at known offsets.
        param.firstBlockSize = param.minBlockSize = param.maxBlockSize = 7;
        return param;
    };
    // Lines "line 0" .. "line 299", each fifth one ended by `other`, the rest by `usual`, then `tail`.
    auto lines = [](const std::string& usual, const std::string& other, const std::string& tail) {
        std::string text;
        for (int k = 0; k < 300; ++k)
            text += "line " + std::to_string(k) + (k % 5 == 4 ? other : usual);
        return text + tail;
    };
    // All lines end in CR LF, including the last, so nothing needs converting toward this server.
    const std::string crlfText = lines("\r\n", "\r\n", "last\r\n");

    // Mode 4 to a server whose newline is CR LF: a CR LF file arrives byte for byte.
    {
        std::string local = server.dir.WriteFile("up/crlf.txt", crlfText).string();
        std::string remote = server.Root() + "/up/remote.txt";
        Transfer up{server};
        up.Run(textParam(true, local, remote, TransferModeTextFlag));
        Sync(server);
        EXPECT_TRUE(up.record.Succeeded()) << up.record.FailureText();
        EXPECT_EQ(testsupport::ReadWholeFile(remote), crlfText);
        // In this mode the total is the local file's size, which here is also the number of bytes
        // sent.
        EXPECT_EQ(up.record.progress.back().total, crlfText.size());
    }

    // Mode 1 downloads: the remote newline is found in the file, the local one is CR LF.
    struct Case {
        const char* what;
        std::string remote, local;
    };
    // First case: LF lines become CR LF, CR LF lines are kept, and a lone CR at the end stays as
    // it is; second case: CR lines and the final CR become CR LF, and CR LF lines are kept.
    const Case cases[] = {
        {"LF lines with some CR LF lines, a lone CR at the end", lines("\n", "\r\n", "last\r"),
         lines("\r\n", "\r\n", "last\r")},
        {"CR lines with some CR LF lines, a CR at the end", lines("\r", "\r\n", "last\r"), lines("\r\n", "\r\n", "last\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Some CR LF is cut by the end of a 7-byte block.
        bool cut = false;
        // Checks each block end from 1007 on in steps of 7, and requires at least one where the CR
        // is the last byte of one block and the LF the first byte of the next.
        for (size_t end = 1000 + 7; end < c.remote.size(); end += 7)
            cut = cut || c.remote.compare(end - 1, 2, "\r\n") == 0;
        ASSERT_TRUE(cut);
        std::string remote = server.dir.WriteFile("down/remote.txt", c.remote).string();
        std::string local = server.Root() + "/down/local.txt";
        // Each case downloads into a new local file and not onto the previous case's output.
        fs::remove(local);
        Transfer down{server};
        down.Run(textParam(false, local, remote, TransferModeText));
        EXPECT_TRUE(down.record.Succeeded()) << down.record.FailureText();
        EXPECT_EQ(testsupport::ReadWholeFile(local), c.local);
        EXPECT_TRUE(down.record.finished.at(0).converting);
        // Position counts the remote bytes read, while total counts the local bytes after
        // conversion.
        EXPECT_EQ(down.record.progress.back().position, c.remote.size());
        EXPECT_EQ(down.record.progress.back().total, c.local.size());
    }
}
