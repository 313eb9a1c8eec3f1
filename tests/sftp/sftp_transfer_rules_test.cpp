// corvane-test: sanitize
// The rules of a transfer that need no server: block size, resume verdict texts, time
// conversions, newline detection and conversion of the text modes.
#include "sftp_transfer_support.h"

#include <limits>

using namespace sftptest;
using namespace SFTP;

TEST(SftpBlockSize, MovesHalfWayTowardsTheBlockThatTakesTheBlockTimeAndStaysInBounds) {
    TransferParamBase defaults;
    // In each case the comment's d equals length × 500 / (waitedMs + 1), rounded down. For the
    // first case, 1000 × 500 / 10 = 50000, and 1000 + (50000 − 1000) / 2 = 25500. The defaults
    // clamp results to 1000..32768, which the second, third and sixth cases reach. In the last
    // case, 1001 − 2 = 999 falls below the minimum and becomes 1000.
    struct Case {
        uint32_t current, waitedMs, length, expected;
    } cases[] = {
        {1000, 9, 1000, 25500},       // d = 50000: half-way up
        {1000, 999, 1000, 1000},      // d = 500: half-way gives 750, clamped to the minimum
        {32768, 0, 32768, 32768},     // d beyond the maximum: clamped
        {20000, 499, 20000, 20000},   // d equals the current size
        {20000, 999, 20000, 15000},   // d = 10000: half-way down
        {25500, 9, 25500, 32768},     // growing past the maximum
        {1001, 500, 1000, 1000},      // d = 998: (1001 - 998 + 1) >> 1 = 2, rounded half-step
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeNextBlockSize(c.current, c.waitedMs, defaults, c.length), c.expected)
            << c.current << " after " << c.waitedMs << " ms for " << c.length;
    }
    TransferParamBase narrow;
    narrow.minBlockSize = 4000;
    narrow.maxBlockSize = 8000;
    // With a zero wait the target is far above 8000, and after 10000 ms it is about 249. Half-way
    // is then still below 4000, so the narrowed bounds decide both results.
    EXPECT_EQ(ComputeNextBlockSize(5000, 0, narrow, 5000), 8000u);
    EXPECT_EQ(ComputeNextBlockSize(5000, 10000, narrow, 5000), 4000u);
}

TEST(SftpResume, VerdictTexts) {
    struct Case {
        uint32_t verdict;
        const char* text;
    } cases[] = {{0, "Resume is available."},
                 {257, "Files opened in text mode cannot be resumed."},
                 {258, "Target file is already larger than source file."},
                 {259, "Text files for which conversion is required cannot be resumed."},
                 {260, "Target and source files differ."},
                 {1, "Resume is unavailable."}};
    for (const Case& c : cases)
        EXPECT_EQ(ResumeReasonText(c.verdict), c.text);
}

TEST(SftpFileTimes, ConversionsKeepMillisecondsAndRefuseTimesOutsideTheirRange) {
    Tolvik::FileTime ft;
    ASSERT_TRUE(SftpTimeToFileTime(1650000000, 123456789, ft));
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    ASSERT_TRUE(FileTimeToSftpTime(ft, seconds, nanoseconds));
    EXPECT_EQ(seconds, 1650000000);
    // 123456789 ns comes back as 123000000, so digits below the millisecond are dropped.
    EXPECT_EQ(nanoseconds, 123000000u);

    EXPECT_FALSE(SftpTimeToFileTime(32535216000ll, 0, ft));   // the year 3001
    // The accepted range ends just before 32535216000: one second earlier converts, and int64 max
    // is refused like the bound itself.
    EXPECT_TRUE(SftpTimeToFileTime(32535215999ll, 0, ft));
    EXPECT_FALSE(SftpTimeToFileTime(std::numeric_limits<int64_t>::max(), 0, ft));

    // Times before 1970 (SFTP version 4 carries them signed) go both ways.
    struct Case {
        int64_t seconds;
        uint32_t nanoseconds;
    } const before1970[] = {
        {-10, 0},
        {-1, 500000000},
        {-315619200, 0},         // 1960-01-01 00:00:00
        {-11644473599ll, 0},     // 1601-01-01 00:00:01
    };
    for (const Case& c : before1970) {
        SCOPED_TRACE(c.seconds);
        ASSERT_TRUE(SftpTimeToFileTime(c.seconds, c.nanoseconds, ft));
        EXPECT_EQ(ft, Tolvik::FileTimeFromUnix(c.seconds, c.nanoseconds));
        int64_t back = 0;
        // Starts at a value none of the cases expects, so the check proves the conversion wrote
        // the output.
        uint32_t backNanoseconds = 1;
        ASSERT_TRUE(FileTimeToSftpTime(ft, back, backNanoseconds));
        EXPECT_EQ(back, c.seconds);
        EXPECT_EQ(backNanoseconds, c.nanoseconds);
    }
}

TEST(SftpTextMode, TheDominantNewlineOfABlock) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string newline;
    };
    // 105 two-byte sequences give 210 non-ASCII bytes, plus 770 + 2 + 18 ASCII bytes, which makes
    // 1000 bytes in all: 21 %.
    std::string utf8Heavy;   // 21 % non-ASCII bytes
    for (int i = 0; i < 105; ++i)
        utf8Heavy += "\xC3\xA9";
    utf8Heavy += std::string(770, 'a') + "\r\n" + std::string(18, 'b');
    // Again 1000 bytes with 210 lone 0xE9 bytes, which are not valid UTF-8, so the block is not
    // taken as text. In latin1Light, 200 of 1000 bytes is exactly 20 %, so the UTF-8 check is
    // skipped and its CR LF counts.
    std::string latin1Heavy = std::string(210, char(0xE9)) + std::string(788, 'a') + "\r\n";   // not UTF-8
    std::string latin1Light = std::string(200, char(0xE9)) + std::string(798, 'a') + "\r\n";   // 20 %: no test
    // Drops the trailing "\r\n" and 18 "b" bytes and ends with a lone 0xC3 lead byte. That gives
    // 983 bytes, 211 of them non-ASCII, and the cut sequence at the end is still accepted as
    // UTF-8.
    std::string cutUtf8 = utf8Heavy.substr(0, utf8Heavy.size() - 18 - 2) + "\r\n" + "\xC3";   // cut sequence
    std::vector<Case> cases = {
        {"two CRLF and one LF", "a\r\nb\r\nc\nd", "\r\n"},
        {"one CRLF and two LF", "a\r\nb\nc\nd", "\n"},
        {"LFCR pairs", "a\n\rb\n\rc", "\n\r"},
        {"lone CRs", "a\rb\rc", "\r"},
        {"a mixture with no majority", "a\r\nb\nc\rd", ""},
        {"no newline at all", "just text", ""},
        {"a byte 0 marks binary data", std::string("a\r\nb\0c", 6), ""},
        {"a CR at the very end counts as lone", "a\r", "\r"},
        {"more than 20 % non-ASCII that is UTF-8", utf8Heavy, "\r\n"},
        {"more than 20 % non-ASCII that is not UTF-8", latin1Heavy, ""},
        {"20 % non-ASCII is not tested for UTF-8", latin1Light, "\r\n"},
        {"UTF-8 cut by the end of the block", cutUtf8, "\r\n"},
        {"leading continuation bytes from a cut", "\x80\x80" + utf8Heavy, "\r\n"},
        {"five leading continuation bytes", std::string(5, char(0x80)) + utf8Heavy, ""},
    };
    // The newline that occurs in most cases wins. A tie, no newline, or a zero byte gives an empty
    // result. Two leading continuation bytes are tolerated, five are not.
    for (const Case& c : cases)
        EXPECT_EQ(DetectTextNewline(c.bytes), c.newline) << c.what;
}

TEST(SftpTextMode, ConversionCarriesANewlineCutByTheBlockEnd) {
    struct Step {
        std::string block, expected;
        int64_t change;
    };
    struct Case {
        const char* what;
        std::string from, to;
        std::vector<Step> steps;
        std::string carryAtEnd;
    };
    // The change counts only what conversion adds or removes, not bytes moved through carry. In
    // the first case, "a\r\nb\r" (5 bytes) gives "a\nb" with change −1, because its last CR is
    // held in carry. The next step turns carry "\r" plus "\nc\r\n" into "\nc\n" with change −2,
    // which makes −3 in total, from 9 bytes down to 6.
    std::vector<Case> cases = {
        {"CRLF to LF across blocks", "\r\n", "\n", {{"a\r\nb\r", "a\nb", -1}, {"\nc\r\n", "\nc\n", -2}}, ""},
        {"LF to CRLF", "\n", "\r\n", {{"a\nb\n", "a\r\nb\r\n", 2}}, ""},
        {"a cut first byte stays carried at the end", "\r\n", "\n", {{"ab\r", "ab", 0}}, "\r"},
        {"a CR that may begin a CR LF waits when converting LF to CR LF", "\n", "\r\n",
         {{"a\r", "a", 0}, {"\nb\n", "\r\nb\r\n", 1}}, ""},
        {"an empty block keeps the carry", "\n", "\r\n", {{"a\r", "a", 0}, {"", "", 0}}, "\r"},
        {"equal newlines leave the block", "\r\n", "\r\n", {{"a\r\nb\r", "a\r\nb\r", 0}}, ""},
        {"an empty side leaves the block", "", "\n", {{"a\r\n", "a\r\n", 0}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string carry;
        for (const Step& s : c.steps) {
            std::string block = s.block;
            EXPECT_EQ(ConvertNewlines(carry, block, c.from, c.to), s.change);
            EXPECT_EQ(block, s.expected);
        }
        EXPECT_EQ(carry, c.carryAtEnd);
    }
}

namespace {

// The bytes and the summed change from ConvertInBlocks.
struct BlockwiseResult {
    std::string bytes;
    int64_t change = 0;
};

// Converts `input` cut at the given ascending offsets (equal offsets make empty blocks), then ends
// the data as a transfer does.
BlockwiseResult ConvertInBlocks(const std::string& input, const std::vector<size_t>& cuts, const std::string& from,
                                const std::string& to) {
    BlockwiseResult result;
    std::string carry;
    size_t at = 0;
    // Slices from the previous offset, so cuts must ascend and not exceed input.size(). Each
    // block's converted bytes and change add to the result, with carry passed along.
    auto feed = [&](size_t until) {
        std::string block = input.substr(at, until - at);
        at = until;
        result.change += ConvertNewlines(carry, block, from, to);
        result.bytes += block;
    };
    for (size_t cut : cuts)
        feed(cut);
    feed(input.size());
    std::string last;
    // FinishNewlines empties carry into last. Any carry left afterwards would be lost bytes, which
    // the check below rules out.
    result.change += FinishNewlines(carry, last, from, to);
    result.bytes += last;
    EXPECT_TRUE(carry.empty());
    return result;
}

} // namespace

TEST(SftpTextMode, ConversionGivesTheSameBytesWhereverTheBlocksEndAndConvertsNothingTwice) {
    struct Case {
        const char* what;
        std::string from, to, input, output;
    };
    // "Nothing twice" means a newline already in target form stays as it is. For example, with LF
    // to CR LF, "dos\r\nunix\n" keeps its CR LF rather than becoming CR CR LF.
    const Case cases[] = {
        {"LF lines", "\n", "\r\n", "a\nb\n", "a\r\nb\r\n"},
        {"CR LF already there stays CR LF", "\n", "\r\n", "dos\r\nunix\n", "dos\r\nunix\r\n"},
        {"CR CR LF", "\n", "\r\n", "\r\r\n", "\r\r\n"},
        {"LF CR", "\n", "\r\n", "\n\r", "\r\n\r"},
        {"LF to CR LF, a lone CR at the end", "\n", "\r\n", "a\nb\r", "a\r\nb\r"},
        {"nothing but a CR", "\n", "\r\n", "\r", "\r"},
        {"empty data", "\n", "\r\n", "", ""},
        {"CR LF lines", "\r\n", "\n", "a\r\nb\r\n", "a\nb\n"},
        {"CR LF to LF, a lone CR at the end", "\r\n", "\n", "a\r\nb\r", "a\nb\r"},
        {"CR LF to LF, CR CR LF", "\r\n", "\n", "\r\r\n", "\r\n"},
        {"CR LF to LF, a lone CR inside", "\r\n", "\n", "x\ry\r\n", "x\ry\n"},
        {"CR lines, the last CR at the end", "\r", "\r\n", "a\rb\r", "a\r\nb\r\n"},
        {"CR to CR LF keeps a CR LF", "\r", "\r\n", "a\r\nb\r", "a\r\nb\r\n"},
        {"CR to CR LF, CR CR LF", "\r", "\r\n", "\r\r\n", "\r\n\r\n"},
        {"CR to LF CR keeps an LF CR", "\r", "\n\r", "a\rb\n\rc", "a\n\rb\n\rc"},
        {"LF to LF CR keeps an LF CR", "\n", "\n\r", "a\nb\n\rc\n", "a\n\rb\n\rc\n\r"},
        {"LF CR to CR LF", "\n\r", "\r\n", "a\n\rb\n\r", "a\r\nb\r\n"},
        {"LF CR to CR LF, a cut LF CR at the end", "\n\r", "\r\n", "a\n", "a\n"},
        {"CR LF to LF CR", "\r\n", "\n\r", "a\r\nb\n\r\n", "a\n\rb\n\n\r"},
        {"CR LF to CR", "\r\n", "\r", "a\r\nb\r", "a\rb\r"},
        {"equal newlines", "\r\n", "\r\n", "a\r\nb\r", "a\r\nb\r"},
        {"no source newline", "", "\n", "a\r\n", "a\r\n"},
        {"no target newline", "\n", "", "a\n", "a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.input.size();
        const int64_t growth = int64_t(c.output.size()) - int64_t(n);
        // The splits are the whole input, byte by byte, and every pair of offsets i ≤ j. Pairs
        // with i = j, 0 or n give empty blocks. For 4 input bytes that is 15 pairs plus the first
        // two splits, 17 in all.
        std::vector<std::vector<size_t>> splits = {{}};
        std::vector<size_t> byteByByte;
        for (size_t i = 1; i < n; ++i)
            byteByByte.push_back(i);
        splits.push_back(byteByByte);
        for (size_t i = 0; i <= n; ++i)
            for (size_t j = i; j <= n; ++j)
                splits.push_back({i, j});
        for (const auto& cuts : splits) {
            BlockwiseResult result = ConvertInBlocks(c.input, cuts, c.from, c.to);
            EXPECT_EQ(result.bytes, c.output) << "cut at " << testing::PrintToString(cuts);
            // The summed change has to equal the final growth, whatever the cuts, even though
            // carry moves bytes between blocks.
            EXPECT_EQ(result.change, growth) << "cut at " << testing::PrintToString(cuts);
        }
    }
}

TEST(SftpTextMode, NewlinesChosenByMode) {
    CaptureChannel channel;
    TestManager manager(channel, 4);
    manager.OnChannelRequestReply(true);
    // A version packet made by hand: the type byte, version 4, then the extension "newline" with
    // the value LF as two length-prefixed strings.
    Feed(manager, Packet(std::string(1, char(SSH_FXP_VERSION)) + U32(4) + Str("newline") + Str("\n")));
    // Text modes take the server's advertised newline. Binary mode and a mode number outside the
    // named ones give none. Locally, text uses CR LF.
    EXPECT_EQ(RemoteNewlineForMode(TransferModeBinary, manager), "");
    EXPECT_EQ(RemoteNewlineForMode(TransferModeText, manager), "\n");
    EXPECT_EQ(RemoteNewlineForMode(TransferModeTextServer, manager), "\n");
    EXPECT_EQ(RemoteNewlineForMode(TransferModeTextFlag, manager), "\n");
    EXPECT_EQ(RemoteNewlineForMode(7, manager), "");
    EXPECT_EQ(LocalNewlineForMode(TransferModeBinary), "");
    EXPECT_EQ(LocalNewlineForMode(TransferModeText), "\r\n");
}

TEST(SftpAbort, TheAbortEventWinsOverAReplyThatIsAlsoThere) {
    AbortParam param;
    ResponseEvent reply;
    reply.SetResponse(std::make_unique<StatusResponse>(0, u"", ""));
    // The reply is present and abort is not set, so neither call throws.
    EXPECT_NO_THROW(WaitResponseOrAbort(reply, param));
    EXPECT_NO_THROW(CheckAbort(param));
    AbortParam copy = param;   // copies share the event
    copy.abortEvent.Set();
    // The abort set through the copy is seen through param, and it wins even though the reply is
    // already set.
    EXPECT_THROW(WaitResponseOrAbort(reply, param), SftpcManager3::Abort);
    EXPECT_THROW(CheckAbort(param), SftpcManager3::Abort);
    try {
        CheckAbort(param);
    } catch (const SftpcManager3::Abort& abort) {
        EXPECT_STREQ(abort.what(), "Operation aborted");
    }
}

TEST(SftpFailureRecords, TextStatusAndNumberFormsFillTheRecord) {
    // A failure given as text is fatal but marked neither remote nor local.
    TransferInterface::FailureInfo fromText(1, u"Target and source files differ.");
    EXPECT_TRUE(fromText.fatal);
    EXPECT_FALSE(fromText.remote || fromText.local);

    TransferInterface::FailureInfo fromStatus(300, SftpStatus(2, u"No such file", "en"));
    // Our wording for the status, ending in a full stop, and the failure counts as remote and
    // fatal.
    EXPECT_EQ(Narrow(fromStatus.message), "No such file.");
    EXPECT_TRUE(fromStatus.remote && fromStatus.fatal);
    // The server's message follows our words for the status only when it says more than they do.
    struct Said {
        uint32_t code;
        const char16_t* server;
        const char* message;
    } const said[] = {
        {3, u"Permission denied", "Permission denied."},   // OpenSSH's words: once, not twice
        {3, u"permission denied.", "Permission denied."},
        {2, u" No such file \r\n", "No such file."},
        {3, u"Permission denied: /home/locked", "Permission denied. Permission denied: /home/locked"},
        {4, u"Failure", "Operation failed. Failure"},
        {4, u"", "Operation failed."},
    };
    for (const Said& c : said)
        EXPECT_EQ(Narrow(TransferInterface::FailureInfo(300, SftpStatus(c.code, c.server, "en")).message), c.message)
            << c.message;
    // At stage 401 a status failure is not fatal, and the message is our wording alone.
    EXPECT_FALSE(TransferInterface::FailureInfo(401, SftpStatus(3, u"", "")).fatal);
    EXPECT_EQ(Narrow(TransferInterface::FailureInfo(401, SftpStatus(3, u"", "")).message), "Permission denied.");

    struct Case {
        int32_t stage;
        bool local, fatal;
    } cases[] = {{100, true, true}, {200, true, false}, {201, true, false}, {301, false, true}, {302, false, true}};
    for (const Case& c : cases) {
        TransferInterface::FailureInfo f(c.stage, uint32_t(c.local ? 2 : 4));
        EXPECT_EQ(f.local, c.local) << c.stage;
        EXPECT_EQ(f.remote, !c.local) << c.stage;
        EXPECT_EQ(f.fatal, c.fatal) << c.stage;
        EXPECT_FALSE(f.message.empty()) << c.stage;
    }
    EXPECT_EQ(Narrow(TransferInterface::FailureInfo(302, uint32_t(4)).message), "Operation failed.");
}
