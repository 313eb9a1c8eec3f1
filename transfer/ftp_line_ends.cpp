#include "transfer/ftp_line_ends.h"

#include "platform/newline_conversion.h"

namespace Ftp {

namespace {

constexpr std::string_view kLocal = "\n";
constexpr std::string_view kWire = "\r\n";

}  // namespace

void CLineEndConverter::Convert(const unsigned char* bytes, std::size_t length, std::vector<unsigned char>& out)
{
    Run(bytes, length, false, out);
}

void CLineEndConverter::Finish(std::vector<unsigned char>& out) { Run(nullptr, 0, true, out); }

void CLineEndConverter::Run(const unsigned char* bytes, std::size_t length, bool end, std::vector<unsigned char>& out)
{
    const bool toWire = m_Direction == ToWire;
    ConvertNewlineStream(m_Held, bytes, length, toWire ? kLocal : kWire, toWire ? kWire : kLocal, end, out);
}

}  // namespace Ftp
