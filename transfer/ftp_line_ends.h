// Line ends of FTP text-mode transfers ("TYPE A", RFC 959 section 3.1.1.1): on the data connection a
// line ends with CR LF, in a local file on this system with LF alone. A text-mode download turns each
// CR LF into LF; a text-mode upload turns each LF that has no CR before it into CR LF. Every other
// byte goes through unchanged: a CR that is not followed by LF stays, a CR LF already in a local file
// is sent as it is (not as CR CR LF), and no character set is converted.
//
// The data comes in blocks of any size, and a line end may be split between two blocks: a converter
// remembers the one byte that matters across a block end. Used by one thread at a time; never fails.
#pragma once

#include <cstddef>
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

    // Appends the converted form of `length` bytes to `out`. Downloads hold back a CR at the end of a
    // block until the next block (or Finish) tells whether an LF follows it.
    void Convert(const unsigned char* bytes, std::size_t length, std::vector<unsigned char>& out);
    // Appends what was held back at the end of the data (a last CR of a download); the converter is
    // ready for a new stream afterwards.
    void Finish(std::vector<unsigned char>& out);

private:
    EDirection m_Direction;
    bool m_LastWasCr = false;  // ToWire: the previous byte was CR. FromWire: a CR is held back.
};

}  // namespace Ftp
