// Compression wrappers on long streams: 50 MB round trips in random pieces, interoperation with
// another zlib and bzip2 (python3's), and bounded output over a long stream.
#include "base/compressor.h"
#include "compressor_fixture.h"
#include "support/python_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace corvane_test;

class CompressorLongRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CompressorLongRoundTrip, FiftyMegabytesSurviveRandomPieces) {
    const Engine& e = Engines()[GetParam()];
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE(std::string(e.name) + ", seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    CheckRoundTrip(e, MixedData(std::size_t(50) << 20, rng()), rng);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompressorLongRoundTrip, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(Engines()[info.param].name); });

// --- another implementation -----------------------------------------------------------------

class CompressorInterop : public ::testing::Test {
protected:
    // Runs python3 on in -> out with the given expression over the input bytes `d`.
    Bytes Python(const Bytes& input, const std::string& expression) {
        const auto in = m_Dir.Path() / "in.bin", out = m_Dir.Path() / "out.bin";
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
        const std::string cmd = std::string(testsupport::PythonProgram()) + " -c \"import sys, zlib, bz2; d = open(sys.argv[1], 'rb').read(); "
                                "open(sys.argv[2], 'wb').write(" + expression + ")\" '" + in.string() + "' '" +
                                out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    testsupport::CTempDir m_Dir{"corvane-compress"};
};

TEST_F(CompressorInterop, OurStreamsDecodeElsewhere) {
    const Bytes data = MixedData(1 << 20, 19);
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(Python(Compress(e, data), std::string(e.pythonModule) + ".decompress(d)") == data);
        EXPECT_TRUE(Python(Compress(e, Bytes{}), std::string(e.pythonModule) + ".decompress(d)").empty());
    }
}

TEST_F(CompressorInterop, StreamsFromElsewhereDecodeHere) {
    const Bytes data = MixedData(1 << 20, 23);
    const struct {
        const char* expression;
        const char* engine;
    } producers[] = {
        {"zlib.compress(d, 1)", "zlib"},
        {"zlib.compress(d, 6)", "zlib"},
        {"zlib.compress(d, 9)", "zlib"},
        {"bz2.compress(d, 1)", "bzip2"},
        {"bz2.compress(d, 9)", "bzip2"},
    };
    for (const auto& p : producers) {
        SCOPED_TRACE(p.expression);
        const Bytes packed = Python(data, p.expression);
        std::mt19937_64 rng(29);
        plib::CAutoDecompressor d;
        const Outcome r = Pump(d, packed, rng, 1 << 14);
        EXPECT_EQ(r.state, CompressorState::Ended);
        EXPECT_TRUE(r.output == data);
    }
}

// --- memory ----------------------------------------------------------------------------------

// Streaming holds no more than a piece's worth of output: over a stream eight times longer than the
// bound, no single call hands out more than the bound (a 1 GB figure is in bench/). The data is
// incompressible, so every piece of compressed data is worth about as much plain data.
TEST(CompressorMemory, OutputPerCallStaysBoundedOverALongStream) {
    const std::size_t piece = 64 << 10;
    const std::size_t bound = std::size_t(2) << 20;
    const std::size_t pieces = 256;  // 16 MB through each engine
    std::mt19937_64 rng(31);
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        auto c = e.compressor();
        auto d = e.decompressor();
        std::size_t largestPacked = 0, largestPlain = 0, total = 0;
        auto feedDecompressor = [&](const Bytes& packed) {
            d->Process(packed);
            const Bytes plain = d->TakeOutput();
            largestPlain = std::max(largestPlain, plain.size());
            total += plain.size();
        };
        Bytes block(piece);
        for (std::size_t i = 0; i < pieces; ++i) {
            for (auto& b : block) b = static_cast<unsigned char>(rng());
            ASSERT_TRUE(c->Process(block));
            const Bytes packed = c->TakeOutput();
            largestPacked = std::max(largestPacked, packed.size());
            feedDecompressor(packed);
        }
        feedDecompressor(c->Finish());
        total += d->Finish().size();
        EXPECT_EQ(d->GetState(), CompressorState::Ended);
        EXPECT_EQ(total, piece * pieces);
        EXPECT_LT(largestPacked, bound);
        EXPECT_LT(largestPlain, bound);
    }
}

}  // namespace
