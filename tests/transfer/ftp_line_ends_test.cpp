// corvane-test: sanitize
// Line-end conversion of text-mode transfers, fed whole, split at every point and byte by byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "transfer/ftp_line_ends.h"

namespace {

using Ftp::CLineEndConverter;

// Feeds `input` in the given pieces (sizes; the rest goes in one last piece) and finishes.
std::string Convert(CLineEndConverter::EDirection direction, const std::string& input, const std::vector<std::size_t>& pieces)
{
    CLineEndConverter converter(direction);
    std::vector<unsigned char> out;
    std::size_t at = 0;
    auto feed = [&](std::size_t length) {
        converter.Convert(reinterpret_cast<const unsigned char*>(input.data()) + at, length, out);
        at += length;
    };
    for (std::size_t piece : pieces) feed(std::min(piece, input.size() - at));
    feed(input.size() - at);
    converter.Finish(out);
    return std::string(out.begin(), out.end());
}

struct SCase {
    const char* what;
    std::string local;  // the file as it is kept here
    std::string wire;   // what the data connection carries
};

// Each pair converts both ways: local -> wire on upload, wire -> local on download.
const SCase kBothWays[] = {
    {"empty", "", ""},
    {"LF lines", "one\ntwo\nthree\n", "one\r\ntwo\r\nthree\r\n"},
    {"last line without a line end", "one\ntwo", "one\r\ntwo"},
    {"empty lines", "\n\n\n", "\r\n\r\n\r\n"},
    {"lone CR in a line", "a\rb\n", "a\rb\r\n"},
    {"lone CR at the end", "a\nb\r", "a\r\nb\r"},
    {"two CRs before LF", "x\r\r", "x\r\r"},
    {"bytes above 127 untouched", "\xc3\xa9t\xc3\xa9\n\xff\n", "\xc3\xa9t\xc3\xa9\r\n\xff\r\n"},
};

TEST(TextModeLineEnds, ConvertBothWaysWhereverTheBlocksEnd)
{
    for (const SCase& c : kBothWays) {
        SCOPED_TRACE(c.what);
        for (auto [direction, from, to] : {std::tuple{CLineEndConverter::ToWire, c.local, c.wire},
                                           std::tuple{CLineEndConverter::FromWire, c.wire, c.local}}) {
            EXPECT_EQ(Convert(direction, from, {}), to);
            for (std::size_t split = 0; split <= from.size(); ++split)
                EXPECT_EQ(Convert(direction, from, {split}), to) << "split at " << split;
            EXPECT_EQ(Convert(direction, from, std::vector<std::size_t>(from.size(), 1)), to) << "byte by byte";
        }
    }
}

// What is already in the other form is not converted twice; the two directions are not inverse there.
TEST(TextModeLineEnds, LineEndsAlreadyInTheOtherFormAreKept)
{
    const struct {
        CLineEndConverter::EDirection direction;
        std::string input, output;
    } cases[] = {
        {CLineEndConverter::ToWire, "dos\r\nunix\n", "dos\r\nunix\r\n"},
        {CLineEndConverter::ToWire, "\r\n\r\n", "\r\n\r\n"},
        {CLineEndConverter::ToWire, "\r\r\n", "\r\r\n"},
        {CLineEndConverter::FromWire, "bare\nlf\r\n", "bare\nlf\n"},
        {CLineEndConverter::FromWire, "\r\r\n", "\r\n"},
        {CLineEndConverter::FromWire, "\r\r\r", "\r\r\r"},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.input.size(); ++split)
            EXPECT_EQ(Convert(c.direction, c.input, {split}), c.output)
                << (c.direction == CLineEndConverter::ToWire ? "to wire " : "from wire ") << testing::PrintToString(c.input)
                << " split at " << split;
    }
}

// A text-mode upload counts what it sends in both forms a server may keep (as sent, and with LF line
// ends), whatever blocks the data comes in: lengths and CRC-32s as the server's SIZE and XCRC give them.
TEST(TextModeLineEnds, AnUploadCountsTheSentAndTheLfFormWhereverTheBlocksEnd)
{
    auto crc = [](const std::string& bytes) {
        return static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    };
    for (const SCase& c : kBothWays) {
        SCOPED_TRACE(c.what);
        for (std::size_t split = 0; split <= c.wire.size(); ++split) {
            Ftp::CTextUploadForms forms;
            const auto* wire = reinterpret_cast<const unsigned char*>(c.wire.data());
            forms.Count(wire, split);
            forms.Count(wire + split, c.wire.size() - split);
            forms.Finish();
            EXPECT_EQ(forms.SentLength(), c.wire.size()) << "split at " << split;
            EXPECT_EQ(forms.SentCrc(), crc(c.wire)) << "split at " << split;
            EXPECT_EQ(forms.LfLength(), c.local.size()) << "split at " << split;
            EXPECT_EQ(forms.LfCrc(), crc(c.local)) << "split at " << split;
        }
    }
}

// A converter that finished starts a new stream: no CR is carried into it.
TEST(TextModeLineEnds, FinishEndsTheStream)
{
    CLineEndConverter download(CLineEndConverter::FromWire);
    std::vector<unsigned char> out;
    const unsigned char cr[] = {'\r'}, lf[] = {'\n'};
    download.Convert(cr, 1, out);
    EXPECT_TRUE(out.empty());
    download.Finish(out);
    download.Convert(lf, 1, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "\r\n");

    CLineEndConverter upload(CLineEndConverter::ToWire);
    out.clear();
    upload.Convert(cr, 1, out);
    upload.Finish(out);
    upload.Convert(lf, 1, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "\r\r\n");
}

}  // namespace
