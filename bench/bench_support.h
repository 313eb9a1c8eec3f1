// What the transfer benchmarks share: clocks (wall and CPU), medians, the random source file, the
// check of a copy and the process's resident memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

namespace bench {

inline double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system CPU seconds of this process (all its threads, RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
inline double CpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The middle value (the upper middle of an even count); 0 for none.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Random bytes (fixed seed), so that nothing on the way can shrink them.
inline bool WriteRandomFile(const std::filesystem::path& path, long megabytes)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (long i = 0; i < megabytes && out; ++i) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    out.close();
    return static_cast<bool>(out);
}

// A file's SHA-256 as hex, or empty when it cannot be read.
inline std::string FileSha256(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    CryptoPP::SHA256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()), static_cast<size_t>(in.gcount()));
    }
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    std::string hex;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
    encoder.Put(digest, sizeof digest);
    encoder.MessageEnd();
    return hex;
}

inline void RemoveFile(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Checks a copy against the source's size and hash, prints what is wrong, removes the copy.
inline bool CheckCopy(const std::string& what, const std::filesystem::path& copy, std::uintmax_t size, const std::string& sha256)
{
    std::error_code error;
    const std::uintmax_t copySize = std::filesystem::file_size(copy, error);
    const bool good = !error && copySize == size && FileSha256(copy) == sha256;
    if (!good)
        std::fprintf(stderr, "%s: the copy %s is wrong (%s, %ju of %ju bytes)\n", what.c_str(), copy.c_str(),
                     error ? error.message().c_str() : "content differs", error ? std::uintmax_t(0) : copySize, size);
    RemoveFile(copy);
    return good;
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM"), 0 when missing.
inline long StatusKb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

// How far the process's resident memory rises above where it stood at Start: the peak (VmHWM) is
// reset at Start (clear_refs), so that earlier work (making the source file) does not count.
class CPeakResidentGrowth
{
public:
    void Start()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = StatusKb("VmRSS");
    }
    long GrowthKb() const { return StatusKb("VmHWM") - m_start; }

private:
    long m_start = 0;
};

}  // namespace bench
