// String resource lists (see string_resources.h).
#include "language/string_resources.h"

#include "base/logger.h"

namespace Localization {

namespace {

// Only "\n", "\t" and "\\" are decoded; any other backslash pair stays as both characters ("a\qb"
// stays "a\qb"), as does a trailing lone backslash. Because a decoded pair is consumed whole,
// "\\n" gives a backslash followed by the letter n, not a line feed.
plib::TString Unescape(const plib::TString& text)
{
    plib::TString result;
    for (int i = 0; i < text.Length(); ++i) {
        wchar_t ch = text[i];
        if (ch == L'\\' && i + 1 < text.Length()) {
            const wchar_t next = text[i + 1];
            if (next == L'n' || next == L't' || next == L'\\') {
                ch = next == L'n' ? L'\n' : next == L't' ? L'\t' : L'\\';
                ++i;
            }
        }
        result += plib::TString(&ch, 1);
    }
    return result;
}

} // namespace

// Later lines overwrite earlier ones with the same id. Requiring one to five digits before
// std::stoul keeps it from throwing; the range check then rejects 0 and anything from 65536 to
// 99999 ("70000=x" counts as bad).
std::map<UINT, plib::TString> ParseStringResources(const std::vector<char>& bytes, int* badLines)
{
    std::map<UINT, plib::TString> resources;
    int bad = 0;
    const std::string text(bytes.begin(), bytes.end());
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        // A last line without LF is still parsed; the jump past the end ends the loop.
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t equals = line.find('=');
        const std::string id = line.substr(0, equals);
        const bool digits = !id.empty() && id.size() <= 5 && id.find_first_not_of("0123456789") == std::string::npos;
        const unsigned long value = digits ? std::stoul(id) : 0;
        // A line made only of digits, such as "42", passes the id check but has no "=", so it
        // counts as bad here.
        if (equals == std::string::npos || value == 0 || value > 65535) {
            ++bad;
            continue;
        }
        // Everything after the first "=" is the text, so "5=a=b" gives "a=b".
        resources[static_cast<UINT>(value)] = Unescape(plib::TString::FromUtf8(line.substr(equals + 1)));
    }
    if (badLines)
        *badLines = bad;
    return resources;
}

void RegisterStringResources(const std::vector<char>& bytes)
{
    int badLines = 0;
    for (const auto& [id, text] : ParseStringResources(bytes, &badLines))
        plib::SetStringResource(id, text);
    if (badLines > 0)
        plib::GetApplicationLogger()->Write(
            plib::LogWarning, L"String resource list: " + plib::TString::FromInt64(badLines) + L" malformed lines skipped");
}

} // namespace Localization
