#include "transfer/ftp_line_ends.h"

#include "platform/newline_conversion.h"

namespace Ftp {

namespace {

constexpr std::string_view kLocal = "\n";
constexpr std::string_view kWire = "\r\n";

}  // namespace

void CLineEndConverter::Convert(const unsigned char* bytes, std::size_t length, std::vector<unsigned char>& out)
{
    if (m_Direction == ToWire) ConvertNewlineStream(m_Held, bytes, length, kLocal, kWire, false, out);
    else ConvertNewlineStream(m_Held, bytes, length, kWire, kLocal, false, out);
}

void CLineEndConverter::Finish(std::vector<unsigned char>& out)
{
    if (m_Direction == ToWire) ConvertNewlineStream(m_Held, nullptr, 0, kLocal, kWire, true, out);
    else ConvertNewlineStream(m_Held, nullptr, 0, kWire, kLocal, true, out);
}

}  // namespace Ftp
