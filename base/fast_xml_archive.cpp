// The streaming XML archive: line input and output in UTF-16 little-endian, the element scan,
// and the escaping of value lines.
#include "base/fast_xml_archive.h"

#include <sys/types.h>

#include <algorithm>
#include <iterator>

namespace plib {

namespace {

    // A line longer than this is read in pieces of this many code units (each piece counts as a line
    // of its own), so that a damaged file without line feeds cannot exhaust memory.
    constexpr size_t kMaxLineUnits = 1u << 20;

    const wchar_t kEscapeMark[] = L"&!";
    constexpr wchar_t kLineFeed = L'\n';
    constexpr wchar_t kCarriageReturn = L'\r';
    // U+0A00, unassigned: the two bytes of a line feed taken in the wrong order.
    constexpr char16_t kLineFeedOutOfStep = 0x0A00;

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
    if (!file || m_Stopped) return false;
    std::u16string units;
    m_LastLineBytes = 0;
    while (units.size() < kMaxLineUnits) {
        int low = std::getc(file);
        if (low == EOF) break;
        int high = std::getc(file);
        if (high == EOF) {
            NoteDamage(TString(L"the stream ends in the middle of a character"));
            ++m_LastLineBytes;
            break;
        }
        m_LastLineBytes += 2;
        char16_t unit = static_cast<char16_t>(low | (high << 8));
        if (unit == kLineFeedOutOfStep) {
            // The bytes 00 0A 00: a line feed read one byte out of step (a stray byte before it).
            // Its last byte brings the reading back in step; the line is damaged.
            const int next = std::getc(file);
            if (next == 0) {
                ++m_LastLineBytes;
                NoteDamage(TString(L"a line one byte out of step"));
                units += u'\n';
                break;
            }
            if (next != EOF) std::ungetc(next, file);
        }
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

namespace {

    // An element line "<name>" (closing false) or "</name>" (closing true) becomes its name, in
    // place. False for any other line that begins with "<".
    bool TakeTagName(std::wstring& tag, bool& closing)
    {
        if (tag.size() < 3 || tag.front() != L'<' || tag.back() != L'>') return false;
        closing = tag[1] == L'/';
        tag.pop_back();
        tag.erase(0, closing ? 2 : 1);
        return !tag.empty() && tag.find_first_of(L"<>") == std::wstring::npos;
    }

    TString Tag(const std::wstring& name, bool closing)
    {
        return TString((closing ? L"</" : L"<") + name + L">");
    }

} // namespace

void CFastXmlArchive::NoteDamage(const TString& what)
{
    if (m_StopAtDamage) m_Stopped = true;
    if (m_DamageCount++ != 0) return;
    FILE* file = Stream();
    const off_t at = file ? ftello(file) : -1;
    m_Damage = at >= 0 ? TString(L"at byte ") + TString::FromInt64(static_cast<std::int64_t>(at)) + TString(L": ") + what
                       : what;
}

CFastXmlArchive::EScan CFastXmlArchive::ScanForElement(const TString& name)
{
    const std::wstring wanted = name.ToStdWString();
    const bool any = wanted == L"*";
    // The elements opened during this scan (up to kMaxNesting levels with the ones entered before),
    // and how many levels beyond that.
    std::vector<std::wstring> inner;
    std::size_t beyond = 0;
    TString line;
    while (ReadLine(line)) {
        std::wstring found = TagText(line);
        if (found.empty() || found[0] != L'<') {
            // A value line stands only right after the opening line of its leaf: anywhere else it
            // is the first sign of damage (lines of text without a "<"). Blank lines pass.
            if (!m_AfterOpening && found.find_first_not_of(L" \t") != std::wstring::npos)
                NoteDamage(TString(L"a line that is not an element: ") + TString(found.substr(0, 40)));
            m_AfterOpening = false;
            continue;
        }
        bool closing = false;
        m_AfterOpening = false;
        if (!TakeTagName(found, closing)) {
            NoteDamage(TString(L"a line that is not an element: ") + TString(TagText(line).substr(0, 40)));
            continue;
        }
        m_AfterOpening = !closing;
        if (beyond > 0) {
            // Inside nesting that is not kept: only its depth counts.
            beyond = closing ? beyond - 1 : beyond + 1;
            continue;
        }
        if (inner.empty() && (any || (!closing && found == wanted))) {
            if (!closing) {
                m_Open.push_back(std::move(found));
            } else if (!m_Open.empty()) {
                if (m_Open.back() != found) NoteDamage(Tag(found, true) + TString(L" closes ") + Tag(m_Open.back(), false));
                m_Open.pop_back();
            }
            return EScan::Found;
        }
        if (!closing) {
            if (m_Open.size() + inner.size() >= kMaxNesting) {
                NoteDamage(TString(L"elements nest deeper than ")
                           + TString::FromInt64(static_cast<std::int64_t>(kMaxNesting)) + TString(L" levels"));
                beyond = 1;
            } else {
                inner.push_back(std::move(found));
            }
            continue;
        }
        if (!inner.empty()) {
            if (inner.back() == found) {
                inner.pop_back();
                continue;
            }
            NoteDamage(Tag(found, true) + TString(L" closes ") + Tag(inner.back(), false));
            const auto open = std::find(inner.rbegin(), inner.rend(), found);
            if (open != inner.rend()) {
                inner.erase(std::prev(open.base()), inner.end());
                continue;
            }
            if (m_Open.empty() || std::find(m_Open.begin(), m_Open.end(), found) == m_Open.end())
                continue; // closes nothing that is open: passed over
            // It closes the enclosing element (or one further out).
            if (FILE* file = Stream(); file && m_Open.back() != found)
                fseeko(file, ftello(file) - static_cast<off_t>(m_LastLineBytes), SEEK_SET);
        } else if (m_Open.empty() || std::find(m_Open.begin(), m_Open.end(), found) == m_Open.end()) {
            NoteDamage(Tag(found, true) + TString(L" closes no open element"));
            continue;
        } else if (m_Open.back() != found) {
            // It closes an element further out: the current one ends unclosed, and the line is
            // left for the scan of the element it closes.
            NoteDamage(Tag(found, true) + TString(L" closes ") + Tag(m_Open.back(), false));
            if (FILE* file = Stream()) fseeko(file, ftello(file) - static_cast<off_t>(m_LastLineBytes), SEEK_SET);
        }
        return EScan::Closed;
    }
    if (!m_Open.empty() || !inner.empty())
        NoteDamage(TString(L"the stream ends inside ") + Tag(inner.empty() ? m_Open.back() : inner.back(), false));
    return EScan::StreamEnded;
}

bool CFastXmlArchive::FindElement(const TString& name)
{
    FILE* file = Stream();
    if (!file) return false;
    off_t start = ftello(file);
    const bool afterOpening = m_AfterOpening;
    if (ScanForElement(name) == EScan::Found) return true;
    std::clearerr(file);
    fseeko(file, start, SEEK_SET);
    m_AfterOpening = afterOpening;
    return false;
}

void CFastXmlArchive::SkipElement()
{
    // "<<<" matches no line of the format: the scan runs to the current element's closing line.
    ScanForElement(TString(L"<<<"));
    if (!m_Open.empty()) m_Open.pop_back();
}

bool CFastXmlArchive::IsRestWhole()
{
    FILE* file = Stream();
    if (!file) return false;
    const off_t start = ftello(file);
    const std::size_t damage = m_DamageCount;
    const std::vector<std::wstring> open = m_Open;
    const bool afterOpening = m_AfterOpening;
    m_StopAtDamage = true;
    SkipElement();
    m_StopAtDamage = false;
    if (m_DamageCount != damage) return false;
    std::clearerr(file);
    fseeko(file, start, SEEK_SET);
    m_Open = open;
    m_AfterOpening = afterOpening;
    return true;
}

void CFastXmlArchive::CheckEnd()
{
    TString line;
    while (ReadLine(line)) {
        if (!TString(TagText(line)).Trim(TString(L" \t")).IsEmpty()) {
            NoteDamage(TString(L"more follows the top element"));
            return;
        }
    }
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
    if (!ReadLine(line)) {
        NoteDamage(TString(L"the stream ends inside ") + Tag(name.ToStdWString(), false));
        if (!m_Open.empty()) m_Open.pop_back();
        return false;
    }
    // The value line is read here, not by a scan.
    m_AfterOpening = false;
    const std::wstring tag = TagText(line);
    if (!tag.empty() && tag[0] == L'<') {
        // A value line never begins with "<": the value is missing.
        NoteDamage(Tag(name.ToStdWString(), false) + TString(L" holds no value"));
        if (tag != std::wstring(Tag(name.ToStdWString(), true).ToStdWString())) SkipElement();
        else if (!m_Open.empty()) m_Open.pop_back();
        return false;
    }
    text = DecodeValueLine(line);
    SkipElement();
    return true;
}

} // namespace plib
