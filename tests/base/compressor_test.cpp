// corvane-test: sanitize
// Compression wrappers: complete and empty streams, cut or damaged streams, and recognition of the
// stream kind by the recognising decompressor.
#include "base/compressor.h"
#include "compressor_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace {

using namespace corvane_test;

// Sizes 0 to 3 are shorter than any stream header, while 4096 and 1000000 bytes span many pieces.
// Each size draws its data seed from the shared generator, so the one traced seed reproduces the
// whole run.
TEST(CompressorRoundTrip, ShortInputsSurviveEveryEngine) {
    const std::uint64_t seed = std::random_device{}();
    // The seed goes into every failure message, so a failing random split can be rerun with the
    // same pieces.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const Engine& e : Engines()) {
        for (std::size_t size : {0, 1, 2, 3, 4096, 1000000}) {
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(size) + " bytes");
            CheckRoundTrip(e, MixedData(size, rng()), rng);
        }
    }
}

TEST(CompressorRoundTrip, CompleteStreamInOneCallEndsWithAllOutput) {
    const Bytes data = MixedData(300000, 7);
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        const Bytes packed = Compress(e, data);
        auto d = e.decompressor();
        // Process returns false once the end of the stream is reached, although nothing went
        // wrong; only the state tells ending apart from failing.
        EXPECT_FALSE(d->Process(packed)) << "the end of the stream ends Process";
        EXPECT_EQ(d->GetState(), CompressorState::Ended);
        EXPECT_TRUE(d->TakeOutput() == data);
        // TakeOutput hands over the buffered output and empties the buffer.
        EXPECT_TRUE(d->TakeOutput().empty()) << "the second take finds nothing";
        EXPECT_TRUE(d->Finish().empty());
        EXPECT_EQ(d->GetState(), CompressorState::Ended);
    }
}

TEST(CompressorRoundTrip, EmptyInputStillMakesACompleteStream) {
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        auto c = e.compressor();
        // Process on no input still succeeds, and Finish must still emit the stream's framing, so
        // the packed stream is never empty.
        EXPECT_TRUE(c->Process(Bytes{}));
        const Bytes packed = c->Finish();
        EXPECT_EQ(c->GetState(), CompressorState::Ended);
        ASSERT_FALSE(packed.empty());
        auto d = e.decompressor();
        EXPECT_FALSE(d->Process(packed));
        EXPECT_EQ(d->GetState(), CompressorState::Ended);
        EXPECT_TRUE(d->Finish().empty());
    }
}

// --- damaged streams -----------------------------------------------------------------------

TEST(CompressorDamage, CutStreamFailsInsteadOfEnding) {
    const Bytes data = MixedData(2 << 20, 11);
    for (const Engine& e : Engines()) {
        const Bytes packed = Compress(e, data);
        // A cut to 3 bytes lands inside the header, half lands in the data, and size minus one
        // drops only the last byte. Each of these must fail rather than end.
        for (std::size_t keep : {std::size_t(3), packed.size() / 2, packed.size() - 1}) {
            SCOPED_TRACE(std::string(e.name) + " cut to " + std::to_string(keep) + " bytes");
            const Bytes cut(packed.begin(), packed.begin() + keep);
            // Seeding with keep gives each cut its own fixed split into pieces.
            std::mt19937_64 rng(keep);
            auto d = e.decompressor();
            EXPECT_EQ(Pump(*d, cut, rng, 1 << 15).state, CompressorState::Failed);
            // The recognising decompressor must report the failure too, rather than take the cut
            // stream for plain data.
            plib::CAutoDecompressor autoD;
            EXPECT_EQ(Pump(autoD, cut, rng, 1 << 15).state, CompressorState::Failed);
        }
    }
}

TEST(CompressorDamage, FlippedByteFails) {
    const Bytes data = MixedData(1 << 20, 13);
    for (const Engine& e : Engines()) {
        const Bytes packed = Compress(e, data);
        // Offsets 1 and 20 hit the start of the stream, the middle hits the body, and the last
        // offset hits the final byte.
        for (std::size_t at : {std::size_t(1), std::size_t(20), packed.size() / 2, packed.size() - 1}) {
            SCOPED_TRACE(std::string(e.name) + " byte " + std::to_string(at) + " flipped");
            Bytes damaged = packed;
            damaged[at] ^= 0x80;  // the top bit of the last byte is never padding
            std::mt19937_64 rng(at);
            auto d = e.decompressor();
            const Outcome r = Pump(*d, damaged, rng, 1 << 15);
            EXPECT_EQ(r.state, CompressorState::Failed);
        }
    }
}

TEST(CompressorDamage, FailedStreamRefusesFurtherData) {
    auto d = std::make_unique<plib::CZlibDecompressor>();
    // The first two bytes form a zlib header, so the failure comes from the deflate data after
    // them and not from recognising the header.
    const Bytes garbage = ToBytes("\x78\x9c this is not deflate data at all");
    EXPECT_FALSE(d->Process(garbage));
    EXPECT_EQ(d->GetState(), CompressorState::Failed);
    // Once Failed, Process keeps returning false, and Finish leaves the state at Failed.
    EXPECT_FALSE(d->Process(garbage));
    d->Finish();
    EXPECT_EQ(d->GetState(), CompressorState::Failed);
}

// --- recognition -----------------------------------------------------------------------------

TEST(AutoDecompressor, PassThroughKeepsEveryByteEvenABzip2Signature) {
    for (const std::string& text : {std::string("BZh91AY&SY not really"), std::string("x\x9c"), std::string("plain")}) {
        // Built with true, the decompressor passes input through unchanged even when it begins
        // with a bzip2 signature, and then ends cleanly.
        plib::CAutoDecompressor d(true);
        EXPECT_TRUE(d.Process(ToBytes(text)));
        Bytes out = d.TakeOutput();
        Bytes rest = d.Finish();
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
        EXPECT_EQ(d.GetState(), CompressorState::Ended);
    }
}

TEST(AutoDecompressor, HoldsTwoBytesUntilTheThirdChoosesBzip2) {
    const Bytes data = MixedData(100000, 17);
    const Bytes packed = Compress(Engines()[1], data);
    plib::CAutoDecompressor d;
    // One or two bytes cannot choose an engine, so they are held back and no output appears yet.
    EXPECT_TRUE(d.Process(packed.data(), 1));
    EXPECT_TRUE(d.TakeOutput().empty());
    EXPECT_TRUE(d.Process(packed.data() + 1, 1));
    EXPECT_TRUE(d.TakeOutput().empty());
    // The return value is not checked, because reaching the stream's end makes Process return
    // false.
    d.Process(packed.data() + 2, packed.size() - 2);
    Bytes out = d.TakeOutput();
    Bytes rest = d.Finish();
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(d.GetState(), CompressorState::Ended);
    EXPECT_TRUE(out == data);
}

TEST(AutoDecompressor, ShortOrUnrecognisedStreamsPassThrough) {
    // Every case is either too short to choose an engine or has no signature that is taken. A zlib
    // header naming a 512-byte window is not taken as zlib, and "BZx" is not taken as bzip2.
    struct Case {
        std::string input;
        const char* why;
    } cases[] = {
        {"ab", "two bytes never choose an engine"},
        {"", "nothing at all"},
        {"hello, world", "no signature"},
        {std::string("\x18\x95\x63\x60\x00\x00\x00\x01\x00\x01", 10), "zlib header of a 512-byte window"},
        {"BZx", "a bzip2 signature cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        plib::CAutoDecompressor d;
        // For each case, Process succeeds, and TakeOutput followed by Finish gives back the input
        // byte for byte.
        EXPECT_TRUE(d.Process(ToBytes(c.input)));
        Bytes out = d.TakeOutput();
        Bytes rest = d.Finish();
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.input);
        EXPECT_EQ(d.GetState(), CompressorState::Ended);
    }
}

}  // namespace
