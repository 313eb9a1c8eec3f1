// Shared pieces of the compression tests: varied test data, a feeder that pushes data through a
// compressor in random pieces, and the table of engines.
#pragma once

#include "base/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace corvane_test {

using plib::CompressorState;
using plib::ICompressor;
using Bytes = ICompressor::TBytes;



inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Data that exercises both engines: incompressible stretches, repeated text, runs of one byte
// and short repeats, in random order.
inline Bytes MixedData(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out;
    out.reserve(size);
    const std::string text = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEF\r\n";
    while (out.size() < size) {
        const std::size_t run = std::min<std::size_t>(size - out.size(), 1 + rng() % 200000);
        switch (rng() % 4) {
        case 0:
            for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<unsigned char>(rng()));
            break;
        case 1:
            for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<unsigned char>(text[i % text.size()]));
            break;
        case 2:
            out.insert(out.end(), run, static_cast<unsigned char>(rng()));
            break;
        default: {
            const unsigned char a = static_cast<unsigned char>(rng()), b = static_cast<unsigned char>(rng());
            for (std::size_t i = 0; i < run; ++i) out.push_back(i % 3 ? a : b);
        }
        }
    }
    return out;
}

struct Outcome {
    Bytes output;
    bool lastProcess = true;   // result of the last Process call
    CompressorState state = CompressorState::Running;
};

// Feeds data in pieces of random size (up to maxPiece), taking the output after each call, then
// finishes. Process stops being called once it returns false, as a caller would stop.
inline Outcome Pump(ICompressor& c, const Bytes& data, std::mt19937_64& rng, std::size_t maxPiece) {
    Outcome r;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t piece = std::min<std::size_t>(data.size() - pos, 1 + rng() % maxPiece);
        r.lastProcess = c.Process(data.data() + pos, piece);
        pos += piece;
        Bytes part = c.TakeOutput();
        r.output.insert(r.output.end(), part.begin(), part.end());
        if (!r.lastProcess) break;
    }
    Bytes rest = c.Finish();
    r.output.insert(r.output.end(), rest.begin(), rest.end());
    r.state = c.GetState();
    return r;
}

struct Engine {
    const char* name;
    std::function<std::unique_ptr<ICompressor>()> compressor;
    std::function<std::unique_ptr<ICompressor>()> decompressor;
    const char* pythonModule;
};

inline const std::vector<Engine>& Engines() {
    static const std::vector<Engine> engines = {
        {"zlib", [] { return std::make_unique<plib::CZlibCompressor>(); },
         [] { return std::make_unique<plib::CZlibDecompressor>(); }, "zlib"},
        {"bzip2", [] { return std::make_unique<plib::CBzip2Compressor>(); },
         [] { return std::make_unique<plib::CBzip2Decompressor>(); }, "bz2"},
    };
    return engines;
}

inline Bytes Compress(const Engine& e, const Bytes& data) {
    std::mt19937_64 rng(1);
    auto c = e.compressor();
    Outcome r = Pump(*c, data, rng, 1 << 16);
    EXPECT_EQ(r.state, CompressorState::Ended) << e.name;
    return r.output;
}

// Compresses data in random pieces, then restores it both with the engine's own decompressor and
// with the recognising one, each fed in random pieces of their own.
inline void CheckRoundTrip(const Engine& e, const Bytes& data, std::mt19937_64& rng) {
    const std::size_t maxPiece = 1 + rng() % (1 << 18);
    auto c = e.compressor();
    const Outcome packed = Pump(*c, data, rng, maxPiece);
    ASSERT_EQ(packed.state, CompressorState::Ended);
    EXPECT_TRUE(packed.lastProcess);

    auto d = e.decompressor();
    const Outcome direct = Pump(*d, packed.output, rng, maxPiece);
    EXPECT_EQ(direct.state, CompressorState::Ended);
    EXPECT_TRUE(direct.output == data);

    plib::CAutoDecompressor autoD;
    const Outcome recognised = Pump(autoD, packed.output, rng, 1 + rng() % 7);
    EXPECT_EQ(recognised.state, CompressorState::Ended);
    EXPECT_TRUE(recognised.output == data);
}

}  // namespace corvane_test
