// Streaming compression wrappers over zlib and bzip2.
//
// One small interface, plib::ICompressor, for both directions: feed the data in pieces of any size
// through Process, collect what was produced with TakeOutput whenever convenient, and end the
// stream with Finish. Each object is used by one thread at a time and takes no lock; nothing here
// throws or logs.
//
// Results. Process returns true while the stream goes on. It returns false when the engine reports
// the end of a compressed stream (decompressors) and also when the engine fails; GetState tells the
// two apart, so that a caller can refuse a corrupt or cut stream instead of taking it as complete:
//   - Running: no end seen yet and no failure;
//   - Ended:   the stream is complete (the end marker was decoded, or Finish completed the stream);
//   - Failed:  the engine refused the data, or Finish found the compressed stream cut short.
// A decompressor that reaches Finish without having decoded the end of its stream is Failed.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace plib {

enum class CompressorState { Running, Ended, Failed };

class ICompressor {
public:
    using TBytes = std::vector<unsigned char>;

    ICompressor() = default;
    ICompressor(const ICompressor&) = delete;
    ICompressor& operator=(const ICompressor&) = delete;

    // Hands over the bytes produced so far (by swapping, without a copy); the object's output is
    // empty afterwards.
    virtual TBytes TakeOutput();

    // Feeds length bytes. The output of the call is appended to the object's output. Returns false
    // at the end of a compressed stream or on a failure (see GetState); the output produced before
    // a failure stays available.
    virtual bool Process(const void* data, std::size_t length) = 0;

    // Ends the stream and returns all output still held. A compressor that was given no data still
    // returns a complete stream of an empty input.
    virtual TBytes Finish() = 0;

    virtual ~ICompressor() = default;

    // Whether the stream is still going on, complete, or failed.
    virtual CompressorState GetState() const { return m_State; }

    // True for an empty vector; otherwise the virtual Process of its bytes.
    bool Process(const TBytes& data);

protected:
    TBytes m_Output;
    CompressorState m_State = CompressorState::Running;
};

// Pass-through: the output is the input.
class CNoCompressor : public ICompressor {
public:
    bool Process(const void* data, std::size_t length) override;
    using ICompressor::Process;
    TBytes Finish() override;
};

// One zlib or bzip2 stream. Stream is the library's stream record (z_stream_s or bz_stream);
// Compressing is 1 to compress and 0 to decompress. The four instances are:
//   <z_stream_s,1> zlib deflate, level 9, a zlib stream with header and checksum trailer;
//   <bz_stream,1>  bzip2 with 900 000-byte blocks;
//   <z_stream_s,0> zlib inflate;
//   <bz_stream,0>  bzip2 decompression.
template <class Stream, int Compressing>
class CZlibCompatibleCompressor : public ICompressor {
public:
    CZlibCompatibleCompressor();
    ~CZlibCompatibleCompressor() override;

    bool Process(const void* data, std::size_t length) override;
    using ICompressor::Process;
    TBytes Finish() override;

private:
    Stream m_Stream;
    bool m_Initialised = false;
};

using CZlibCompressor = CZlibCompatibleCompressor<z_stream_s, 1>;
using CZlibDecompressor = CZlibCompatibleCompressor<z_stream_s, 0>;
using CBzip2Compressor = CZlibCompatibleCompressor<bz_stream, 1>;
using CBzip2Decompressor = CZlibCompatibleCompressor<bz_stream, 0>;

extern template class CZlibCompatibleCompressor<z_stream_s, 1>;
extern template class CZlibCompatibleCompressor<z_stream_s, 0>;
extern template class CZlibCompatibleCompressor<bz_stream, 1>;
extern template class CZlibCompatibleCompressor<bz_stream, 0>;

// A decompressor that recognises the stream from its first three bytes: "BZh" is bzip2, a first
// byte 0x78 is zlib, anything else passes through unchanged. With passThrough true no recognition
// takes place and every byte passes through. The state is that of the chosen inner object.
class CAutoDecompressor : public ICompressor {
public:
    explicit CAutoDecompressor(bool passThrough = false);

    TBytes TakeOutput() override;
    bool Process(const void* data, std::size_t length) override;
    using ICompressor::Process;
    TBytes Finish() override;
    CompressorState GetState() const override;

private:
    std::unique_ptr<ICompressor> m_Inner;
    TBytes m_Buffered;
};

}  // namespace plib
