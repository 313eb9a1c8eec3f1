#include "transfer/ftp_line_ends.h"

namespace Ftp {

void CLineEndConverter::Convert(const unsigned char* bytes, std::size_t length, std::vector<unsigned char>& out)
{
    out.reserve(out.size() + length + (m_Direction == ToWire ? length / 8 : 1));
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (m_Direction == ToWire) {
            if (byte == '\n' && !m_LastWasCr) out.push_back('\r');
            out.push_back(byte);
            m_LastWasCr = byte == '\r';
            continue;
        }
        if (m_LastWasCr) {
            m_LastWasCr = false;
            if (byte != '\n') out.push_back('\r');  // a lone CR stays
        }
        if (byte == '\r') m_LastWasCr = true;
        else out.push_back(byte);
    }
}

void CLineEndConverter::Finish(std::vector<unsigned char>& out)
{
    if (m_Direction == FromWire && m_LastWasCr) out.push_back('\r');
    m_LastWasCr = false;
}

}  // namespace Ftp
