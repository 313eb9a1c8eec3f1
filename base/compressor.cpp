// Streaming compression wrappers over zlib and bzip2 (see compressor.h for the contract).
#include "base/compressor.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace plib {

namespace {

// The engines count bytes in unsigned int; larger pieces are fed in slices of this size, which
// also keeps the output room of one work call (1.01 x input + 1024) within that range.
constexpr std::size_t kMaxSlice = std::size_t(1) << 30;
constexpr std::size_t kFinishStep = 4096;

// What one engine call returned, as the wrappers see it.
enum class CallResult { Success, StreamEnd, Failure };

// The engine behind each instance: set-up, work call, finishing call and tear-down, and the
// meaning of their results.
template <class Stream, int Compressing>
struct Engine;

template <>
struct Engine<z_stream_s, 1> {
    static bool Init(z_stream_s& s) { return deflateInit2(&s, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    static int Work(z_stream_s& s) { return deflate(&s, Z_NO_FLUSH); }
    static int Finishing(z_stream_s& s) { return deflate(&s, Z_FINISH); }
    static void End(z_stream_s& s) { deflateEnd(&s); }
    static CallResult Classify(int rc, bool /*produced*/) {
        if (rc == Z_OK) return CallResult::Success;
        if (rc == Z_STREAM_END) return CallResult::StreamEnd;
        return CallResult::Failure;
    }
};

template <>
struct Engine<z_stream_s, 0> {
    static bool Init(z_stream_s& s) { return inflateInit(&s) == Z_OK; }
    static int Work(z_stream_s& s) { return inflate(&s, Z_NO_FLUSH); }
    static int Finishing(z_stream_s& s) { return inflate(&s, Z_FINISH); }
    static void End(z_stream_s& s) { inflateEnd(&s); }
    static CallResult Classify(int rc, bool produced) {
        if (rc == Z_OK) return CallResult::Success;
        if (rc == Z_STREAM_END) return CallResult::StreamEnd;
        // With Z_FINISH, inflate reports Z_BUF_ERROR whenever the stream did not end within the
        // room given, even when it made progress. Progress means more output is on its way.
        if (rc == Z_BUF_ERROR && produced) return CallResult::Success;
        return CallResult::Failure;
    }
};

template <>
struct Engine<bz_stream, 1> {
    static bool Init(bz_stream& s) { return BZ2_bzCompressInit(&s, 9, 0, 0) == BZ_OK; }
    static int Work(bz_stream& s) { return BZ2_bzCompress(&s, BZ_RUN); }
    static int Finishing(bz_stream& s) { return BZ2_bzCompress(&s, BZ_FINISH); }
    static void End(bz_stream& s) { BZ2_bzCompressEnd(&s); }
    static CallResult Classify(int rc, bool /*produced*/) {
        if (rc >= BZ_OK && rc <= BZ_FINISH_OK) return CallResult::Success;
        if (rc == BZ_STREAM_END) return CallResult::StreamEnd;
        return CallResult::Failure;
    }
};

template <>
struct Engine<bz_stream, 0> {
    static bool Init(bz_stream& s) { return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
    static int Work(bz_stream& s) { return BZ2_bzDecompress(&s); }
    static int Finishing(bz_stream& s) { return BZ2_bzDecompress(&s); }
    static void End(bz_stream& s) { BZ2_bzDecompressEnd(&s); }
    static CallResult Classify(int rc, bool /*produced*/) {
        if (rc >= BZ_OK && rc <= BZ_FINISH_OK) return CallResult::Success;
        if (rc == BZ_STREAM_END) return CallResult::StreamEnd;
        return CallResult::Failure;
    }
};

// Both stream records name their buffers alike, but with different pointer types.
void SetInput(z_stream_s& s, const unsigned char* data, std::size_t length) {
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(length);
}
void SetInput(bz_stream& s, const unsigned char* data, std::size_t length) {
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    s.avail_in = static_cast<unsigned int>(length);
}
void SetOutput(z_stream_s& s, unsigned char* room, std::size_t length) {
    s.next_out = room;
    s.avail_out = static_cast<uInt>(length);
}
void SetOutput(bz_stream& s, unsigned char* room, std::size_t length) {
    s.next_out = reinterpret_cast<char*>(room);
    s.avail_out = static_cast<unsigned int>(length);
}

}  // namespace

ICompressor::TBytes ICompressor::TakeOutput() {
    TBytes taken;
    taken.swap(m_Output);
    return taken;
}

bool ICompressor::Process(const TBytes& data) {
    if (data.empty()) return true;
    return Process(data.data(), data.size());
}

bool CNoCompressor::Process(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_Output.insert(m_Output.end(), bytes, bytes + length);
    return true;
}

ICompressor::TBytes CNoCompressor::Finish() {
    if (m_State == CompressorState::Running) m_State = CompressorState::Ended;
    return TakeOutput();
}

template <class Stream, int Compressing>
CZlibCompatibleCompressor<Stream, Compressing>::CZlibCompatibleCompressor() {
    std::memset(&m_Stream, 0, sizeof(m_Stream));
    m_Initialised = Engine<Stream, Compressing>::Init(m_Stream);
    if (!m_Initialised) m_State = CompressorState::Failed;
}

template <class Stream, int Compressing>
CZlibCompatibleCompressor<Stream, Compressing>::~CZlibCompatibleCompressor() {
    if (m_Initialised) Engine<Stream, Compressing>::End(m_Stream);
}

template <class Stream, int Compressing>
bool CZlibCompatibleCompressor<Stream, Compressing>::Process(const void* data, std::size_t length) {
    using E = Engine<Stream, Compressing>;
    if (m_State != CompressorState::Running) return false;
    const auto* input = static_cast<const unsigned char*>(data);
    while (length != 0) {
        const std::size_t slice = std::min(length, kMaxSlice);
        SetInput(m_Stream, input, slice);
        const std::size_t start = m_Output.size();
        const auto room = static_cast<std::size_t>(static_cast<double>(slice) * 1.01 + 1024);
        m_Output.resize(start + room);
        SetOutput(m_Stream, m_Output.data() + start, room);

        const int rc = E::Work(m_Stream);

        m_Output.resize(m_Output.size() - m_Stream.avail_out);
        const std::size_t consumed = slice - m_Stream.avail_in;
        const bool produced = m_Output.size() > start;
        input += consumed;
        length -= consumed;

        switch (E::Classify(rc, produced)) {
        case CallResult::StreamEnd:
            m_State = CompressorState::Ended;
            return false;
        case CallResult::Failure:
            m_State = CompressorState::Failed;
            return false;
        case CallResult::Success:
            break;
        }
        // An engine that takes nothing and gives nothing while it has both input and room will
        // never move on; treat it as refusing the data rather than spinning.
        if (consumed == 0 && !produced) {
            m_State = CompressorState::Failed;
            return false;
        }
    }
    return true;
}

template <class Stream, int Compressing>
ICompressor::TBytes CZlibCompatibleCompressor<Stream, Compressing>::Finish() {
    using E = Engine<Stream, Compressing>;
    if (m_State != CompressorState::Running) return TakeOutput();
    SetInput(m_Stream, nullptr, 0);
    for (;;) {
        const std::size_t start = m_Output.size();
        m_Output.resize(start + kFinishStep);
        SetOutput(m_Stream, m_Output.data() + start, kFinishStep);

        const int rc = E::Finishing(m_Stream);

        m_Output.resize(m_Output.size() - m_Stream.avail_out);
        const bool produced = m_Output.size() > start;
        const CallResult result = E::Classify(rc, produced);
        if (result == CallResult::StreamEnd) {
            m_State = CompressorState::Ended;
            break;
        }
        // A failed call, or an engine with nothing more to give before its stream ended: for a
        // decompressor that is a stream cut short.
        if (result == CallResult::Failure || !produced) {
            m_State = CompressorState::Failed;
            break;
        }
    }
    return TakeOutput();
}

template class CZlibCompatibleCompressor<z_stream_s, 1>;
template class CZlibCompatibleCompressor<z_stream_s, 0>;
template class CZlibCompatibleCompressor<bz_stream, 1>;
template class CZlibCompatibleCompressor<bz_stream, 0>;

CAutoDecompressor::CAutoDecompressor(bool passThrough) {
    if (passThrough) m_Inner = std::make_unique<CNoCompressor>();
}

ICompressor::TBytes CAutoDecompressor::TakeOutput() {
    if (!m_Inner) return {};
    return m_Inner->TakeOutput();
}

bool CAutoDecompressor::Process(const void* data, std::size_t length) {
    if (m_Inner) return m_Inner->Process(data, length);
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_Buffered.insert(m_Buffered.end(), bytes, bytes + length);
    if (m_Buffered.size() <= 2) return true;

    if (m_Buffered[0] == 0x42 && m_Buffered[1] == 0x5A && m_Buffered[2] == 0x68)
        m_Inner = std::make_unique<CBzip2Decompressor>();
    else if (m_Buffered[0] == 0x78)
        m_Inner = std::make_unique<CZlibDecompressor>();
    else
        m_Inner = std::make_unique<CNoCompressor>();

    TBytes buffered;
    buffered.swap(m_Buffered);
    return m_Inner->Process(buffered);
}

ICompressor::TBytes CAutoDecompressor::Finish() {
    if (m_Inner) return m_Inner->Finish();
    m_State = CompressorState::Ended;
    TBytes buffered;
    buffered.swap(m_Buffered);
    return buffered;
}

CompressorState CAutoDecompressor::GetState() const {
    return m_Inner ? m_Inner->GetState() : m_State;
}

}  // namespace plib
