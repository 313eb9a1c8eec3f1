// The streaming XML archive: line input and output in UTF-16 little-endian, the element scan,
// and the escaping of value lines.
#include "base/fast_xml_archive.h"

#include <sys/types.h>

namespace plib {

namespace {

    // A line longer than this is read in pieces of this many code units (each piece counts as a line
    // of its own), so that a damaged file without line feeds cannot exhaust memory.
    constexpr size_t kMaxLineUnits = 1u << 20;

    const wchar_t kEscapeMark[] = L"&!";
    constexpr wchar_t kLineFeed = L'\n';
    constexpr wchar_t kCarriageReturn = L'\r';

    bool IsBlank(wchar_t c)
    {
        return c == L' ' || c == L'\t';
    }

    bool StartsWith(const std::wstring& text, const std::wstring& prefix)
    {
        return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    }

    // The text of an opening or closing line, without its line feed and any carriage return that an
    // editor may have added.
    std::wstring TagText(const TString& line)
    {
        std::wstring text = line.ToStdWString();
        while (!text.empty() && (text.back() == kLineFeed || text.back() == kCarriageReturn))
            text.pop_back();
        return text;
    }

} // namespace

// ---- Escaping ----

TString CFastXmlArchive::EncodeValueLine(const TString& text)
{
    const std::wstring value = text.ToStdWString();
    bool needed = value.find_first_of(L"\r\n") != std::wstring::npos || StartsWith(value, L"<")
        || StartsWith(value, kEscapeMark)
        || (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
    if (!needed) return text;

    size_t first = 0;
    while (first < value.size() && IsBlank(value[first]))
        ++first;
    size_t last = value.size();
    while (last > first && IsBlank(value[last - 1]))
        --last;

    std::wstring line = kEscapeMark;
    for (size_t i = 0; i < value.size(); ++i) {
        wchar_t c = value[i];
        bool edge = i < first || i >= last;
        switch (c) {
        case L'&':
            line += L"&amp;";
            break;
        case L'<':
            line += L"&lt;";
            break;
        case kLineFeed:
            line += L"&#10;";
            break;
        case kCarriageReturn:
            line += L"&#13;";
            break;
        case L' ':
            line += edge ? L"&#32;" : L" ";
            break;
        case L'\t':
            line += edge ? L"&#9;" : L"\t";
            break;
        default:
            line += c;
        }
    }
    return TString(line);
}

TString CFastXmlArchive::DecodeValueLine(const TString& rawLine)
{
    std::wstring line = rawLine.ToStdWString();
    while (!line.empty() && (line.back() == kLineFeed || line.back() == kCarriageReturn))
        line.pop_back();
    if (!StartsWith(line, kEscapeMark)) return TString(line).Trim(TString(L" \t\n\r"));

    std::wstring value;
    for (size_t i = 2; i < line.size(); ++i) {
        wchar_t c = line[i];
        if (c == L'&') {
            size_t end = line.find(L';', i);
            if (end != std::wstring::npos) {
                std::wstring entity = line.substr(i + 1, end - i - 1);
                wchar_t decoded = 0;
                if (entity == L"amp") {
                    decoded = L'&';
                } else if (entity == L"lt") {
                    decoded = L'<';
                } else if (entity.size() >= 2 && entity.size() <= 8 && entity[0] == L'#'
                    && entity.find_first_not_of(L"0123456789", 1) == std::wstring::npos) {
                    unsigned long code = std::stoul(entity.substr(1));
                    if (code > 0 && code <= 0x10FFFF) decoded = static_cast<wchar_t>(code);
                }
                if (decoded != 0) {
                    value += decoded;
                    i = end;
                    continue;
                }
            }
        }
        // Anything that is not one of our references stands for itself.
        value += c;
    }
    return TString(value);
}

// ---- Lines ----

void CFastXmlArchive::WriteText(const TString& text)
{
    FILE* file = Stream();
    if (!file) return;
    std::u16string units = ToUtf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

bool CFastXmlArchive::ReadLine(TString& line)
{
    FILE* file = Stream();
    if (!file) return false;
    std::u16string units;
    while (units.size() < kMaxLineUnits) {
        int low = std::getc(file);
        if (low == EOF) break;
        int high = std::getc(file);
        if (high == EOF) break;
        char16_t unit = static_cast<char16_t>(low | (high << 8));
        units += unit;
        if (unit == u'\n') break;
    }
    if (units.empty()) return false;
    line = FromUtf16(units.data(), units.size());
    return true;
}

bool CFastXmlArchive::WriteByteOrderMark(FILE* file)
{
    static const unsigned char mark[2] = {0xFF, 0xFE};
    return file && std::fwrite(mark, 1, 2, file) == 2;
}

void CFastXmlArchive::SkipByteOrderMark(FILE* file)
{
    if (!file) return;
    off_t start = ftello(file);
    int first = std::getc(file);
    int second = std::getc(file);
    if (first == 0xFF && second == 0xFE) return;
    fseeko(file, start, SEEK_SET);
}

// ---- Elements ----

bool CFastXmlArchive::ScanForElement(const TString& name)
{
    const std::wstring wanted = name.ToStdWString();
    const bool any = wanted == L"*";
    const std::wstring opening = L"<" + wanted + L">";
    int depth = 0;
    TString line;
    while (ReadLine(line)) {
        std::wstring tag = TagText(line);
        if (tag.empty() || tag[0] != L'<') continue; // a value line
        if (depth == 0 && (any || tag == opening)) return true;
        if (tag.size() > 1 && tag[1] == L'/') {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return false;
}

bool CFastXmlArchive::FindElement(const TString& name)
{
    FILE* file = Stream();
    if (!file) return false;
    off_t start = ftello(file);
    if (ScanForElement(name)) return true;
    std::clearerr(file);
    fseeko(file, start, SEEK_SET);
    return false;
}

void CFastXmlArchive::SkipElement()
{
    // "<<<" matches no line of the format: the scan runs to the current element's closing line.
    ScanForElement(TString(L"<<<"));
}

bool CFastXmlArchive::BeginElement(const TString& name)
{
    if (!m_IsWriting) return FindElement(name);
    WriteText(TString(L"<") + name + TString(L">\n"));
    return true;
}

void CFastXmlArchive::EndElement(const TString& name)
{
    if (!m_IsWriting) {
        SkipElement();
        return;
    }
    WriteText(TString(L"</") + name + TString(L">\n"));
}

void CFastXmlArchive::WriteLeaf(const TString& name, const TString& text)
{
    WriteText(TString(L"<") + name + TString(L">\n") + EncodeValueLine(text) + TString(L"\n</") + name
        + TString(L">\n"));
}

bool CFastXmlArchive::ReadLeaf(const TString& name, TString& text)
{
    if (!FindElement(name)) return false;
    TString line;
    if (!ReadLine(line)) return false;
    text = DecodeValueLine(line);
    SkipElement();
    return true;
}

} // namespace plib
