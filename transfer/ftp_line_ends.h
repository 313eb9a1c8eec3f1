// Line ends of FTP text-mode transfers ("TYPE A", RFC 959 section 3.1.1.1): on the data connection a
// line ends with CR LF, in a local file on this system with LF alone. A text-mode download turns each
// CR LF into LF; a text-mode upload turns each LF that has no CR before it into CR LF. Every other
// byte goes through unchanged: a CR that is not followed by LF stays, a CR LF already in a local file
// is sent as it is (not as CR CR LF), and no character set is converted.
//
// The data comes in blocks of any size, and a line end may be split between two blocks: a converter
// holds back a CR that ends a block until the next block (or Finish) shows what follows it. The
// conversion itself is the shared one of platform/newline_conversion.h. Used by one thread at a time;
// never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ftp {

class CLineEndConverter
{
public:
    enum EDirection {
        ToWire,    // LF -> CR LF (uploads)
        FromWire,  // CR LF -> LF (downloads)
    };

    explicit CLineEndConverter(EDirection direction) : m_Direction(direction) {}

    // Appends the converted form of `length` bytes to `out`. A CR at the end of a block is held back
    // until the next block (or Finish) tells whether an LF follows it.
    void Convert(const unsigned char* bytes, std::size_t length, std::vector<unsigned char>& out);
    // Appends what was held back at the end of the data (a last CR); the converter is ready for a new
    // stream afterwards. Both directions must call it at the end.
    void Finish(std::vector<unsigned char>& out);

private:
    void Run(const unsigned char* bytes, std::size_t length, bool end, std::vector<unsigned char>& out);

    EDirection m_Direction;
    std::string m_Held;  // the bytes held back at the end of the last block
};

// The two forms in which a server may keep a text-mode transfer's file, counted from the bytes on
// the data connection (sent by an upload, received by a download): as they went (CR LF line ends)
// and with LF line ends (a Unix server turns each CR LF into LF when it stores text; a download
// writes them so). Lengths and CRC-32s (zlib's crc32, as "XCRC" gives them), so that the server's
// file can be measured against either without reading the local file again. Used by one thread at
// a time.
class CTextUploadForms
{
public:
    // The next bytes on the data connection (the text form, before compression or after it is undone).
    void Count(const unsigned char* wire, std::size_t length);
    // The end of the data; the figures are final afterwards.
    void Finish();

    std::uint64_t SentLength() const { return m_SentLength; }
    std::uint32_t SentCrc() const { return m_SentCrc; }
    std::uint64_t LfLength() const { return m_LfLength; }
    std::uint32_t LfCrc() const { return m_LfCrc; }
    // Whether the data ended in a CR with no LF after it: the LF that would have made it a line end
    // may have been cut off, so that the LF form's length counts a CR in its place.
    bool EndsInLoneCr() const { return m_LfLength != 0 && m_LastLf == '\r'; }
    // Whether `other` counted the same bytes (both forms' lengths and checksums).
    bool SameBytes(const CTextUploadForms& other) const
    {
        return m_SentLength == other.m_SentLength && m_SentCrc == other.m_SentCrc && m_LfLength == other.m_LfLength &&
               m_LfCrc == other.m_LfCrc;
    }

private:
    void CountLf();

    CLineEndConverter m_ToLf{CLineEndConverter::FromWire};
    std::vector<unsigned char> m_Lf;
    std::uint64_t m_SentLength = 0, m_LfLength = 0;
    std::uint32_t m_SentCrc = 0, m_LfCrc = 0;
    unsigned char m_LastLf = 0;  // the LF form's last byte
};

}  // namespace Ftp
