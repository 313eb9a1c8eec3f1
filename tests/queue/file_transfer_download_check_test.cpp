// A download job is complete only when what arrived is the server's file: measured by the server's
// SIZE (a text's in TYPE I, against the data as received and as written), else its XCRC of the whole
// file, else the size the listing showed; one that falls short is received once more from its first
// byte (in stream mode after MODE Z) and then fails naming what arrived. A move deletes the server's
// file only on that proof, never on a 226 alone. A scripted FTP peer ends transfers early with 226,
// sends nothing, or sends a file that grew, and offers SIZE and XCRC or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "../transfer/ftp_test_support.h"
#include "download_check_peer.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

using ftptest::CountStarting;

// A text of LF lines, about `size` bytes.
std::string LogText(std::size_t size)
{
    std::string text;
    for (std::size_t n = 0; text.size() < size; ++n) text += "2026-12-16 line " + std::to_string(n) + " of the build log\n";
    return text;
}

// A text as a server keeps it that got files from both kinds of systems: LF line ends, every seventh
// one CR LF.
std::string MixedText(std::size_t size)
{
    std::string text;
    for (std::size_t n = 0; text.size() < size; ++n)
        text += "line " + std::to_string(n) + " of the notes" + (n % 7 == 3 ? "\r\n" : "\n");
    return text;
}

// A binary file's failure: how many of its bytes arrived.
std::string Sent(std::size_t received, std::size_t size)
{
    return "The server sent " + std::to_string(received) + " of the " + std::to_string(size) + " bytes of the file";
}

// A text's failure names what was written (LF line ends), not what was received.
std::string TextSent(std::size_t written, std::size_t size)
{
    return "The server sent " + std::to_string(written) + " of the " + std::to_string(size) + " bytes of the text file";
}

constexpr std::size_t kNotCounted = ~std::size_t(0);

// One download through the job, as the queue runs it: what the job reports, what arrives, whether the
// server's file goes, and what the client asked.
struct Case {
    const char* what;
    const char* features;
    const char* name;  // how the peer sends it goes by the name (download_check_peer.h)
    const std::string* content;
    bool move;
    int code;
    std::string failure;  // part of the failure's text
    bool deleted;         // the server's file is gone (DELE)
    std::size_t retrieved;  // RETR commands
    std::size_t sizes;      // SIZE commands, where counted
    std::size_t checksums;  // XCRC commands, where counted
    bool whole = true;      // a complete copy holds the server's file (else what arrived, unproven)
    bool listed = true;     // the job knows the size from a listing
};

void ExpectDownloadCheck(const Case& c)
{
    SCOPED_TRACE(c.what);
    testsupport::CTempDir store{"corvane-download-check-store"};
    testsupport::CTempDir local{"corvane-download-check-local"};
    store.WriteFile(c.name, *c.content);
    ftptest::CScriptedPeer peer(downloadchecktest::DownloadCheckPeerScript(store.Path().string(), c.features), true);
    ASSERT_NE(peer.Port(), 0);
    CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    auto window = std::make_shared<CWindowRecorder>();
    const fs::path target = local.Path() / c.name;
    auto job = jobtest::MakeFileJob(record, false, std::string("/") + c.name, target.string(), c.move, window,
                                    c.listed ? c.content->size() : ~std::uint64_t(0));
    job->Start();
    ASSERT_TRUE(jobtest::WaitForEnd(job, 60s));

    const auto status = job->GetStatus();
    EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
    EXPECT_NE(status.result.text.ToUtf8().find(c.failure), std::string::npos) << jobtest::DescribeStatus(status);
    EXPECT_EQ(job->IsComplete(), c.code == Ftp::kTransferComplete);
    const fs::path onServer = store.Path() / c.name;
    EXPECT_EQ(!fs::exists(onServer), c.deleted);
    if (c.move && !c.deleted && c.code == Ftp::kTransferComplete) {
        EXPECT_TRUE(window->HasMessage("the source is kept"));
    }
    if (c.code == Ftp::kTransferComplete) {
        // What arrived is the server's file (a grown one as it is now), a text with LF line ends;
        // an unproven cut one is not.
        const std::string served = fs::exists(onServer) ? testsupport::ReadWholeFile(onServer) : *c.content;
        const std::string expected = fs::path(c.name).extension() == ".txt" ? ftptest::LocalForm(served) : served;
        EXPECT_EQ(testsupport::ReadWholeFile(target) == expected, c.whole)
            << "the local file holds " << testsupport::ReadWholeFile(target).size() << " bytes, the server's "
            << expected.size();
    }

    const std::vector<std::string> commands = ftptest::LoggedCommands((store.Path() / "commands").string());
    EXPECT_EQ(CountStarting(commands, "DELE"), c.deleted ? 1u : 0u);
    EXPECT_EQ(CountStarting(commands, "RETR"), c.retrieved);
    if (c.sizes != kNotCounted) {
        // A move also looks at the server's file before its copy and, once the copy is proven,
        // again right before DELE: a SIZE each where the server offers SIZE.
        const bool sizeOffered = std::string(c.features).find("SIZE") != std::string::npos;
        const std::size_t looks = c.move && sizeOffered ? (c.deleted ? 2 : 1) : 0;
        EXPECT_EQ(CountStarting(commands, "SIZE"), c.sizes + looks);
    }
    if (c.checksums != kNotCounted) {
        EXPECT_EQ(CountStarting(commands, "XCRC"), c.checksums);
    }
    if (fs::path(c.name).extension() == ".txt") ftptest::ExpectTextMeasuredInBinaryType(commands);
    // A second fetch after MODE Z goes in stream mode.
    const bool compressed = std::string(c.features).find("nomodez") == std::string::npos &&
                            fs::path(c.name).extension() != ".zip";
    if (c.retrieved == 2 && compressed) {
        const auto firstRetr = std::find_if(commands.begin(), commands.end(),
                                            [](const std::string& command) { return command.rfind("RETR", 0) == 0; });
        EXPECT_NE(std::find(firstRetr, commands.end(), "MODE S"), commands.end());
    }
}

// The files the tables download, and the texts of their failures.
struct SDownloadFiles {
    const std::string binary = testsupport::PatternBytes(200000, 17);
    const std::string text = LogText(200000);
    const std::string crlfText = ftptest::WireForm(text);
    const std::string mixed = MixedText(200000);
    const std::string empty;
    const std::string binaryHalf = Sent(binary.size() / 2, binary.size());
    const std::string textHalf = TextSent(ftptest::LocalForm(crlfText.substr(0, crlfText.size() / 2)).size(), text.size());
    const std::string otherBytes = "The server holds other bytes than were received";
};

// Each row through the job, on a peer of its own.
void ExpectDownloadChecks(const std::vector<Case>& cases)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    for (const Case& c : cases) ExpectDownloadCheck(c);
}

// Binary files (".zip" goes in stream mode, ".dat" in MODE Z): the server's SIZE, else its XCRC, else
// the listed size proves a download; one that falls short is fetched once more and then fails.
TEST(DownloadChecks, ADownloadIsCompleteAndAMoveDeletesTheServersFileOnlyWhenItsSizeChecksumOrListingShowsIt)
{
    const SDownloadFiles f;
    ExpectDownloadChecks({
        {"SIZE shows the whole file: one SIZE, and the move deletes it", "SIZE XCRC", "whole.zip", &f.binary, true,
         Ftp::kTransferComplete, "", true, 1, 1, 0},
        {"SIZE shows the whole file, MODE Z", "SIZE XCRC", "whole.dat", &f.binary, true, Ftp::kTransferComplete, "", true, 1,
         1, 0},
        {"SIZE, cut once: resumed from the own part, proven", "SIZE", "once.zip", &f.binary, true, Ftp::kTransferComplete, "",
         true, 2, kNotCounted, kNotCounted},
        {"SIZE, the file grew: taken, the server's file stays", "SIZE", "grown.zip", &f.binary, true, Ftp::kTransferComplete,
         "", false, 1, 1, 0},
        {"SIZE refused, XCRC matches", "SIZE550 XCRC", "whole.zip", &f.binary, true, Ftp::kTransferComplete, "", true, 1, 1, 1},
        {"SIZE refused, XCRC, short: fetched again, fails", "SIZE550 XCRC", "short.zip", &f.binary, true, Ftp::kError,
         f.binaryHalf, false, 2, kNotCounted, 2},
        {"neither SIZE nor XCRC: the listed size shows it", "", "whole.zip", &f.binary, true, Ftp::kTransferComplete, "", true,
         1, 0, 0},
        {"neither, short: fetched again, fails", "", "short.zip", &f.binary, true, Ftp::kError, f.binaryHalf, false, 2, 0, 0},
        {"neither, short, a copy", "", "short.zip", &f.binary, false, Ftp::kError, f.binaryHalf, false, 2, 0, 0},
        {"neither, nothing sent", "", "empty.zip", &f.binary, true, Ftp::kError, Sent(0, f.binary.size()), false, 2, 0, 0},
        {"neither, the file grew: taken, the server's file stays", "", "grown.zip", &f.binary, true, Ftp::kTransferComplete,
         "", false, 1, 0, 0},
        {"neither, cut once: the second fetch is whole", "", "once.zip", &f.binary, true, Ftp::kTransferComplete, "", true, 2,
         0, 0},
        {"SIZE refused, MODE Z short: again in stream mode", "SIZE550 XCRC", "zshort.dat", &f.binary, true,
         Ftp::kTransferComplete, "", true, 2, kNotCounted, 2},
        {"an empty file, neither: its listing shows it", "", "void.zip", &f.empty, true, Ftp::kTransferComplete, "", true, 1, 0,
         0},
        {"neither, one byte short: fetched again, fails", "", "byone.zip", &f.binary, true, Ftp::kError,
         Sent(f.binary.size() - 1, f.binary.size()), false, 2, 0, 0},
        {"SIZE refused, XCRC differs, the listed length fits: fetched again, fails", "SIZE550 XCRC", "other.zip", &f.binary,
         true, Ftp::kError, f.otherBytes, false, 2, kNotCounted, 2},
    });
}

// Numbers as the server wrote them: a size with a sign is none, and a checksum reply's range gives the
// file's length.
TEST(DownloadChecks, ASizeWithASignIsNoSizeAndAChecksumsRangeGivesTheFilesLength)
{
    const SDownloadFiles f;
    ExpectDownloadChecks({
        {"SIZE with a sign is no size: one byte short by the listing, fails", "SIZENEG", "byone.zip", &f.binary, true,
         Ftp::kError, Sent(f.binary.size() - 1, f.binary.size()), false, 2, kNotCounted, 0},
        {"no listing, XCRC's range shows one byte short: fails", "SIZE550 XCRCRANGE", "byone.zip", &f.binary, false,
         Ftp::kError, Sent(f.binary.size() - 1, f.binary.size()), false, 2, kNotCounted, 2, true, false},
    });
}

// Text files (TYPE A; MODE Z unless the peer offers none), measured by what was written with LF line
// ends against the server's SIZE in TYPE I, else its XCRC of either form, else the listed size.
TEST(DownloadChecks, ATextDownloadIsMeasuredByWhatWasWritten)
{
    const SDownloadFiles f;
    ExpectDownloadChecks({
        {"text, SIZE in TYPE I fits the LF form", "SIZE XCRC", "whole.txt", &f.text, true, Ftp::kTransferComplete, "", true, 1,
         1, 0},
        {"text kept CR LF, SIZE fits the received form, XCRC proves it", "SIZE XCRC", "crlf.txt", &f.crlfText, true,
         Ftp::kTransferComplete, "", true, 1, 1, 1},
        {"text, SIZE, short in stream mode: fetched again, fails", "SIZE nomodez", "short.txt", &f.text, true, Ftp::kError,
         f.textHalf, false, 2, 2, 0},
        {"text, SIZE, short under MODE Z and in stream mode: fails", "SIZE", "short.txt", &f.text, true, Ftp::kError, f.textHalf,
         false, 2, 2, 0},
        {"text, SIZE, short under MODE Z only: again in stream mode", "SIZE", "zshort.txt", &f.text, true,
         Ftp::kTransferComplete, "", true, 2, 2, 0},
        {"text, SIZE, short, a copy", "SIZE", "short.txt", &f.text, false, Ftp::kError, f.textHalf, false, 2, 2, 0},
        {"text, no SIZE: XCRC of the LF form", "XCRC", "whole.txt", &f.text, true, Ftp::kTransferComplete, "", true, 1, 0, 1},
        {"text, SIZE refused, XCRC, short: fails", "SIZE550 XCRC", "short.txt", &f.text, true, Ftp::kError, f.textHalf, false, 2,
         2, 2},
        {"text, neither: the listed size shows it", "", "whole.txt", &f.text, true, Ftp::kTransferComplete, "", true, 1, 0, 0},
        {"text, neither, nothing sent", "", "empty.txt", &f.text, true, Ftp::kError, TextSent(0, f.text.size()), false, 2, 0, 0},
        {"text, neither, the file grew: taken, the server's file stays", "", "grown.txt", &f.text, true,
         Ftp::kTransferComplete, "", false, 1, 0, 0},
    });
}

// Texts whose lengths cannot tell: cut at SIZE bytes on the wire (short by exactly its line ends), by
// one byte (a last CR in place of CR LF) or by 1000, a server that keeps CR LF, mixed line ends. A
// checksum of either form proves a text; one that differs where a whole file's could not fails it;
// otherwise it is fetched once more, and the same bytes twice complete unproven (the server's file
// stays). Where XCRC tells a short text from mixed line ends: the next table.
TEST(DownloadChecks, ATextWhoseLengthsCannotTellIsProvenByAChecksumOrFetchedAgain)
{
    const SDownloadFiles f;
    ExpectDownloadChecks({
        {"text cut at its size, XCRC differs: fetched again, fails", "SIZE XCRC nomodez", "atsize.txt", &f.text, true,
         Ftp::kError, f.otherBytes, false, 2, 2, 2},
        {"text cut at its size, XCRC differs, MODE Z, a copy: again in stream mode, fails", "SIZE XCRC", "atsize.txt", &f.text,
         false, Ftp::kError, f.otherBytes, false, 2, 2, 2},
        {"text cut at its size, no XCRC: the same bytes twice, unproven", "SIZE nomodez", "atsize.txt", &f.text, true,
         Ftp::kTransferComplete, "", false, 2, 2, 0, false},
        {"text cut at its size once: the second fetch proves it", "SIZE XCRC", "onceatsize.txt", &f.text, true,
         Ftp::kTransferComplete, "", true, 2, 2, 1},
        {"text one byte short, XCRC differs: fails", "SIZE XCRC", "byone.txt", &f.text, true, Ftp::kError, f.otherBytes, false, 2,
         2, 2},
        {"text one byte short, no XCRC, a copy: the same bytes twice, unproven", "SIZE", "byone.txt", &f.text, false,
         Ftp::kTransferComplete, "", false, 2, 2, 0, false},
        {"text 1000 bytes short, MODE Z, a copy: unproven", "SIZE", "bythousand.txt", &f.text, false, Ftp::kTransferComplete,
         "", false, 2, 2, 0, false},
        {"text 1000 bytes short once: the second fetch proves it", "SIZE nomodez", "oncebythousand.txt", &f.text, true,
         Ftp::kTransferComplete, "", true, 2, 2, 0},
        {"text kept CR LF, no XCRC: the same bytes twice, unproven", "SIZE", "crlf.txt", &f.crlfText, true,
         Ftp::kTransferComplete, "", false, 2, 2, 0},
        {"text with mixed line ends, XCRC of neither form nor of the range: the same bytes twice, unproven", "SIZE XCRC",
         "mixed.txt", &f.mixed, true, Ftp::kTransferComplete, "", false, 2, 2, 4},
        {"text with mixed line ends, no XCRC, a copy", "SIZE nomodez", "mixed.txt", &f.mixed, false, Ftp::kTransferComplete,
         "", false, 2, 2, 0},
    });
}

// A text whose lengths cannot tell (written shorter and received longer than the server's size) is a
// short copy where the server's XCRC of the range of what arrived matches it (the written form on a
// server that keeps LF, the received one on a server that keeps CR LF): it is fetched again and fails
// if it stays short. A whole text with mixed line ends matches neither range; fetched again with other
// bytes it fails, with the same bytes it completes unproven (the table above).
TEST(DownloadChecks, AShortTextIsToldFromATextWithMixedLineEndsByTheChecksumOfWhatArrived)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string text = LogText(200000);
    const std::string crlfText = ftptest::WireForm(text);
    // Its last line without a line end: one byte short is a letter short, no lone CR.
    const std::string unended = text + "the last line of the log, without its line end";
    const std::string mixed = MixedText(200000);
    auto writtenOf = [](const std::string& content, std::size_t cut) {
        const std::string wire = ftptest::WireForm(content);
        return ftptest::LocalForm(wire.substr(0, wire.size() - cut)).size();
    };
    const std::string otherBytes = "The server holds other bytes than were received";
    const std::string otherTheSecondTime = "The text file arrived with other bytes when it was fetched again";
    const Case cases[] = {
        {"1000 bytes short, XCRC of the written form's range: fetched again, fails", "SIZE XCRC nomodez",
         "bythousand.txt", &text, true, Ftp::kError, TextSent(writtenOf(text, 1000), text.size()), false, 2, 2, 4},
        {"500 bytes short, MODE Z, a copy: again in stream mode, fails", "SIZE XCRC", "byfivehundred.txt", &text, false,
         Ftp::kError, TextSent(writtenOf(text, 500), text.size()), false, 2, 2, 4},
        {"one byte short, the last line without its line end: fails", "SIZE XCRC nomodez", "byone.txt", &unended, true,
         Ftp::kError, TextSent(unended.size() - 1, unended.size()), false, 2, 2, 4},
        {"1000 bytes short, no size known: the written form's range, fails", "SIZE550 XCRC nomodez", "bythousand.txt",
         &text, false, Ftp::kError, otherBytes, false, 2, 2, 4, true, false},
        {"kept CR LF, 1000 bytes short, no size known: the received form's range, fails", "SIZE550 XCRC nomodez",
         "bythousand.txt", &crlfText, false, Ftp::kError, otherBytes, false, 2, 2, 6, true, false},
        {"short by other lengths each time, no XCRC: fails", "SIZE nomodez", "drift.txt", &text, true, Ftp::kError,
         otherTheSecondTime, false, 2, 2, 0},
        {"mixed line ends, short by other lengths each time, XCRC of neither range: fails", "SIZE XCRC nomodez",
         "drift.txt", &mixed, false, Ftp::kError, otherTheSecondTime, false, 2, 2, 4},
    };
    for (const Case& c : cases) ExpectDownloadCheck(c);
}

}  // namespace
