// Streams a large amount of data through each compression engine and back, in fixed pieces, and
// reports the throughput and the process's resident memory at the start, halfway and at the end.
// Flat memory shows that nothing buffers the whole stream.
//
//   build/bin/corvane_bench_compress [megabytes, default 1024] [piece kilobytes, default 64]
#include "base/compressor.h"
#include "platform/broken_pipe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

// Resident and peak resident memory of this process in kB, from /proc/self/status.
long StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

void Run(const char* name, std::unique_ptr<plib::ICompressor> c, std::unique_ptr<plib::ICompressor> d,
         std::size_t total, std::size_t piece) {
    std::mt19937_64 rng(42);
    const std::string text = "Corvane moves files over FTP, FTP over TLS and SFTP; ";
    plib::ICompressor::TBytes block(piece);
    std::size_t packedBytes = 0, plainBytes = 0, largestTake = 0;
    const auto start = std::chrono::steady_clock::now();
    std::printf("%-6s start:   VmRSS %ld kB, VmHWM %ld kB\n", name, StatusField("VmRSS"), StatusField("VmHWM"));
    auto feed = [&](const plib::ICompressor::TBytes& packed) {
        packedBytes += packed.size();
        d->Process(packed);
        const auto plain = d->TakeOutput();
        plainBytes += plain.size();
        largestTake = std::max(largestTake, plain.size());
    };
    const std::size_t pieces = total / piece;
    for (std::size_t i = 0; i < pieces; ++i) {
        // Half random, half text: neither engine's best nor worst case.
        for (std::size_t j = 0; j < piece; ++j)
            block[j] = j < piece / 2 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>(text[j % text.size()]);
        c->Process(block);
        const auto packed = c->TakeOutput();
        largestTake = std::max(largestTake, packed.size());
        feed(packed);
        if (i == pieces / 2)
            std::printf("%-6s halfway: VmRSS %ld kB, VmHWM %ld kB\n", name, StatusField("VmRSS"), StatusField("VmHWM"));
    }
    feed(c->Finish());
    plainBytes += d->Finish().size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-6s end:     VmRSS %ld kB, VmHWM %ld kB\n", name, StatusField("VmRSS"), StatusField("VmHWM"));
    std::printf("%-6s %zu MB in %.1f s (%.1f MB/s both ways), packed %zu MB, largest single output %zu kB, %s\n", name,
                plainBytes >> 20, seconds, (plainBytes >> 20) / seconds, packedBytes >> 20, largestTake >> 10,
                d->GetState() == plib::CompressorState::Ended && plainBytes == pieces * piece ? "intact" : "DAMAGED");
}

}  // namespace

int main(int argc, char** argv) {
    IgnoreBrokenPipeSignal();
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const std::size_t piece = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64) << 10;
    if (megabytes == 0 || piece == 0) {
        std::fprintf(stderr, "usage: %s [megabytes] [piece kilobytes]\n", argv[0]);
        return 2;
    }
    Run("zlib", std::make_unique<plib::CZlibCompressor>(), std::make_unique<plib::CZlibDecompressor>(), megabytes << 20,
        piece);
    Run("bzip2", std::make_unique<plib::CBzip2Compressor>(), std::make_unique<plib::CBzip2Decompressor>(),
        megabytes << 20, piece);
    return 0;
}
