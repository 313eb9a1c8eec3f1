/*
 * Implements the line-end converter and the two-form counter. Convert and Finish both go through
 * Run, which hands the held bytes to the shared newline conversion. Count adds the wire bytes to
 * the sent form's figures, then converts them to LF and adds those through CountLf; Finish flushes
 * a held CR into the LF form.
 */
#include "transfer/ftp_line_ends.h"

#include <zlib.h>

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
    // The pair swaps with the direction; m_Held carries a trailing CR between calls.
    ConvertNewlineStream(m_Held, bytes, length, toWire ? kLocal : kWire, toWire ? kWire : kLocal, end, out);
}

void CTextUploadForms::Count(const unsigned char* wire, std::size_t length)
{
    if (length == 0) return;
    m_SentLength += length;
    m_SentCrc = static_cast<std::uint32_t>(crc32(m_SentCrc, wire, static_cast<uInt>(length)));
    // m_Lf holds only this call's output, so CountLf never counts a byte twice.
    m_Lf.clear();
    m_ToLf.Convert(wire, length, m_Lf);
    CountLf();
}

void CTextUploadForms::Finish()
{
    m_Lf.clear();
    m_ToLf.Finish(m_Lf);
    CountLf();
}

void CTextUploadForms::CountLf()
{
    // A block that ends in a held CR may give no output; m_LastLf then keeps the earlier last
    // byte.
    if (m_Lf.empty()) return;
    m_LfLength += m_Lf.size();
    m_LastLf = m_Lf.back();
    m_LfCrc = static_cast<std::uint32_t>(crc32(m_LfCrc, m_Lf.data(), static_cast<uInt>(m_Lf.size())));
}

}  // namespace Ftp
