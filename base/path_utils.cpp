// Path text helpers: splitting, joining, normalising and wildcard matching of path texts.
#include "base/path_utils.h"

#include <cwchar>
#include <string>
#include <vector>

namespace plib {

namespace {

// Matches `name` against a pattern of '*' and '?' with the usual backtracking over the last '*'.
bool MatchGlob(const std::wstring& name, const std::wstring& pattern)
{
    std::size_t n = 0;
    std::size_t p = 0;
    // starPattern is the index of the last '*' seen (npos: none yet, so a mismatch fails) and
    // starName is the name index where that star's run currently ends.
    std::size_t starPattern = std::wstring::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != std::wstring::npos) {
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Leftover stars match the empty rest, so "ab" matches "ab**".
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// Resolves "." and ".." in a path whose separators are all `sep` and never doubled.
// `driveRoot`: a first segment of the form "X:" stays in place like a root.
std::wstring Canonicalize(const std::wstring& path, wchar_t sep, bool driveRoot)
{
    const bool rooted = !path.empty() && path.front() == sep;
    const bool trailing = path.size() > 1 && path.back() == sep;

    std::vector<std::wstring> segments;
    std::size_t begin = rooted ? 1 : 0;
    // Using <= keeps a final empty segment: "/a/b/" splits into "a", "b", "", and the empty path
    // into one empty segment, which the loop below skips.
    while (begin <= path.size()) {
        std::size_t end = path.find(sep, begin);
        if (end == std::wstring::npos)
            end = path.size();
        segments.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }

    std::wstring drive;
    std::size_t first = 0;
    // Only when not rooted: a leading "X:" is set apart so that a later ".." cannot pop it;
    // "C:\..\a" gives "C:\a".
    if (driveRoot && !rooted && !segments.empty() && segments[0].size() == 2 && segments[0][1] == L':') {
        drive = segments[0];
        first = 1;
    }

    std::vector<std::wstring> kept;
    for (std::size_t i = first; i < segments.size(); ++i) {
        const std::wstring& segment = segments[i];
        if (segment.empty() || segment == L".")
            continue;
        if (segment == L"..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }

    std::wstring result;
    if (rooted)
        result += sep;
    if (!drive.empty()) {
        result += drive;
        result += sep;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            result += sep;
        result += kept[i];
    }
    // A path that resolved to its root alone already ends with the root separator, so none is
    // added: "/a/../" gives "/".
    if (trailing && !kept.empty())
        result += sep;
    return result;
}

} // namespace

TString GetFileNameFromPath(const TString& path)
{
    const int slash = path.ReverseFindChar(L'/');
    if (slash < 0)
        return path;
    return path.Substr(static_cast<std::size_t>(slash) + 1);
}

TString GetParentPath(const TString& path)
{
    if (path.IsEmpty())
        return TString();
    // Dropping the last character first keeps a trailing '/' from being taken as the cut: "/a/b/"
    // is searched as "/a/b" and gives "/a/".
    const TString shortened = path.Substr(0, static_cast<std::size_t>(path.Length() - 1));
    const int slash = shortened.ReverseFindChar(L'/');
    if (slash < 0)
        return TString();
    return shortened.Substr(0, static_cast<std::size_t>(slash) + 1);
}

TString GetFileExtension(const TString& path)
{
    const std::wstring name = GetFileNameFromPath(path).ToStdWString();
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return TString();
    const std::wstring extension = name.substr(dot + 1);
    if (extension.find(L' ') != std::wstring::npos)
        return TString();
    return TString(extension);
}

bool IsAbsolutePath(const TString& path)
{
    return path.Length() > 0 && path[0] == L'/';
}

TString NormalizePath(const TString& path, const TString& separator)
{
    // Any separator other than "/" is worked on internally as '\' and written out only at the end,
    // so both '/' and '\' split such paths.
    const bool slashMode = separator.IsEmpty() || separator == TString(L"/");
    std::wstring text = path.ToStdWString();
    if (text.empty())
        return TString();

    const wchar_t sep = slashMode ? L'/' : L'\\';
    if (!slashMode) {
        for (wchar_t& ch : text) {
            if (ch == L'/')
                ch = L'\\';
        }
    }
    // Checked before folding, which would merge the leading pair; the lost separator is put back
    // after canonicalising: "\\srv\a" folds to "\srv\a" and returns as "\\srv\a".
    const bool network = !slashMode && text.size() >= 2 && text[0] == sep && text[1] == sep;

    std::wstring folded;
    folded.reserve(text.size());
    // Canonicalize needs single separators, so each separator directly after another is skipped.
    for (wchar_t ch : text) {
        if (ch == sep && !folded.empty() && folded.back() == sep)
            continue;
        folded += ch;
    }

    // Only the backslash form keeps an "X:" drive in front; with '/' it is an ordinary segment.
    std::wstring result = Canonicalize(folded, sep, !slashMode);
    if (network)
        result.insert(result.begin(), sep);

    if (slashMode)
        return TString(result);
    TString written(result);
    written.ReplaceAll(TString(L"\\"), separator);
    return written;
}

TString CombinePath(const TString& folder, const TString& relative, const TString& separator)
{
    if (folder.IsEmpty() || IsAbsolutePath(relative))
        return relative;
    const TString effective = separator.IsEmpty() ? TString(L"/") : separator;
    // The folder's trailing separators are trimmed so that exactly one joins the two: "/a/" and
    // "b/../c" give "/a/c".
    return NormalizePath(folder.TrimRight(effective) + effective + relative, effective);
}

bool MatchesWildcard(const TString& name, const TString& pattern)
{
    const std::wstring text = name.ToStdWString();
    std::wstring glob = pattern.ToStdWString();
    if (MatchGlob(text, glob))
        return true;
    // "*.*" and "name.*" also take names without any extension.
    if (glob.size() >= 2 && glob.compare(glob.size() - 2, 2, L".*") == 0) {
        // "README" fails "*.*" but matches "*" and has no dot, so it is taken; a dotted name that
        // failed the full pattern stays unmatched.
        glob.resize(glob.size() - 2);
        return text.find(L'.') == std::wstring::npos && MatchGlob(text, glob);
    }
    return false;
}

TString EscapeControlCharacters(const TString& text)
{
    std::wstring shown;
    for (int i = 0; i < text.Length(); ++i) {
        const wchar_t c = text[i];
        // Code units below 0x20 and DEL are escaped; the 8-unit buffer fits "\x", two hex digits
        // and the terminator, since such values never exceed 0x7F.
        if (c < 0x20 || c == 0x7F) {
            wchar_t escaped[8];
            std::swprintf(escaped, 8, L"\\x%02X", static_cast<unsigned>(c));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return TString(shown);
}

TString QuoteForLog(const TString& path)
{
    return L"\"" + EscapeControlCharacters(path) + L"\"";
}

} // namespace plib
