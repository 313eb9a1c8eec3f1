// Translation of UI texts (see translation.h): the lookup in the joined translation tables, the
// process-wide cache of final texts and the never-throwing formatter.
#include "language/translation.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/sync.h"

#include <atomic>
#include <map>

namespace {

const wchar_t kTextResourceType[] = L"TEXT";

// The cache of final texts, keyed by the text as the caller gave it, and its lock. Created on
// first use and never destroyed: worker threads may still translate while the process exits.
struct TranslationCache {
    plib::CDualMutex Lock;
    std::map<plib::TString, plib::TString> Texts;
};

TranslationCache& GetTranslationCache()
{
    static TranslationCache* cache = new TranslationCache();
    return *cache;
}

// The tables of the program joined in order; set by LoadLanguage before the first translation.
plib::TString& GetTranslationText()
{
    static plib::TString* text = new plib::TString();
    return *text;
}

std::atomic<std::uint64_t> g_TableSearches{0};

// The key as the tables write it: backslash, CR, LF and double quote escaped.
plib::TString EscapeKey(const plib::TString& text)
{
    plib::TString key = text;
    key.ReplaceAll(L"\\", L"\\\\");
    key.ReplaceAll(L"\r", L"\\r");
    key.ReplaceAll(L"\n", L"\\n");
    key.ReplaceAll(L"\"", L"\\\"");
    return key;
}

void UnescapeValue(plib::TString& value)
{
    value.ReplaceAll(L"\\t", L"\t");
    value.ReplaceAll(L"\\r", L"\r");
    value.ReplaceAll(L"\\n", L"\n");
    value.ReplaceAll(L"\\\"", L"\"");
    value.ReplaceAll(L"\\\\", L"\\");
}

// The value of the key's row in the first section of the current language that has a non-empty
// one; empty when there is none.
plib::TString FindTranslation(const plib::TString& key)
{
    ++g_TableSearches;
    const plib::TString& text = GetTranslationText();
    const plib::TString header = L"[" + GetCurrentLanguage() + L"]\n";
    const plib::TString keyLine = L"\n" + key + L"=";
    plib::TString result;
    std::size_t start = 0;
    while (result.IsEmpty()) {
        const int headerAt = text.Find(header, start);
        if (headerAt < 0)
            break;
        start = static_cast<std::size_t>(headerAt) + 1;
        const int keyAt = text.Find(keyLine, static_cast<std::size_t>(headerAt));
        const int sectionEnd = text.Find(L"\n[", start);
        if (keyAt < 0 || (sectionEnd >= 0 && keyAt >= sectionEnd))
            continue;
        const std::size_t valueAt = static_cast<std::size_t>(keyAt + keyLine.Length());
        const int lineEnd = text.Find(L"\n", valueAt);
        const std::size_t valueLength =
            lineEnd < 0 ? plib::TString::npos : static_cast<std::size_t>(lineEnd) - valueAt;
        result = text.Substr(valueAt, valueLength).Trim(L"\r\n");
    }
    return result;
}

// The final text for `text`: its translation or the text itself, unescaped, with the ellipsis
// character and the "&" retry. Runs under the cache's lock.
plib::TString Translate(const plib::TString& text)
{
    TranslationCache& cache = GetTranslationCache();
    const auto cached = cache.Texts.find(text);
    if (cached != cache.Texts.end())
        return cached->second;

    plib::TString result = FindTranslation(EscapeKey(text));
    if (result.IsEmpty())
        result = text;
    UnescapeValue(result);
    result.ReplaceAll(L"...", L"\u2026");

    if (result == text && !text.IsEmpty() && text[0] == L'&') {
        const plib::TString rest = text.TrimLeft(L"&");
        result = L"&" + Translate(rest);
    }

    plib::CWriteLocalLock lock(cache.Lock);
    cache.Texts.emplace(text, result);
    return result;
}

// A formatter over `text` that never throws: argument count errors are switched off, and a text
// that does not parse is shown literally.
boost::wformat MakeFormatter(const plib::TString& text, bool reportIllFormed)
{
    constexpr unsigned char kIgnoredErrors = boost::io::too_many_args_bit | boost::io::too_few_args_bit;
    boost::wformat formatter;
    formatter.exceptions(boost::io::all_error_bits & ~kIgnoredErrors);
    try {
        formatter.parse(text.ToStdWString());
    } catch (const boost::io::format_error&) {
        if (reportIllFormed)
            plib::LogSoftAssertion("TranslateText", "the text is a valid format string");
        plib::TString literal = text;
        literal.ReplaceAll(L"%", L"%%");
        formatter = boost::wformat();
        formatter.exceptions(boost::io::all_error_bits & ~kIgnoredErrors);
        formatter.parse(literal.ToStdWString());
    }
    return formatter;
}

} // namespace

boost::wformat TranslateText(const plib::TString& text)
{
    TranslationCache& cache = GetTranslationCache();
    plib::CReadLocalLock lock(cache.Lock);
    const std::uint64_t searchesBefore = g_TableSearches.load();
    const plib::TString result = Translate(text);
    // An ill-formed text is reported when it is first translated, not on every later call.
    return MakeFormatter(result, g_TableSearches.load() != searchesBefore);
}

plib::TString TranslateTextToCString(plib::TString text)
{
    return plib::TString(TranslateText(text).str());
}

plib::TString Tr(const plib::TString& text)
{
    return TranslateTextToCString(text);
}

plib::TString TrByteCount(std::uint64_t count)
{
    const plib::TString number = plib::TString::FromInt64(static_cast<std::int64_t>(count));
    const plib::TString word = Tr(L"bytes");
    const std::vector<plib::TString> forms = word.Split(L"|");
    if (forms.size() != 3)
        return number + L" " + word;
    const std::uint64_t units = count % 10;
    const std::uint64_t tens = count % 100;
    if (units == 1 && tens != 11)
        return number + L" " + forms[0];
    if (units >= 2 && units <= 4 && (tens < 12 || tens > 14))
        return number + L" " + forms[1];
    return number + L" " + forms[2];
}

plib::TString TrByteSize(std::uint64_t size)
{
    const plib::CByteSizeText parts = plib::SplitByteSize(size);
    if (parts.Unit == L"bytes")
        return TrByteCount(size);
    return TrDecimal(parts.Number) + L" " + Tr(parts.Unit);
}

plib::TString TrDecimal(const plib::TString& number)
{
    const int point = number.Find(L".");
    if (point < 0)
        return number;
    return TrFormat(L"%s.%s", number.Substr(0, static_cast<std::size_t>(point)),
                    number.Substr(static_cast<std::size_t>(point) + 1));
}

plib::TString& GetCurrentLanguage()
{
    // Never destroyed, like the cache: a worker thread may translate while the process exits.
    static plib::TString* language = new plib::TString();
    return *language;
}

plib::TString LoadTextResource(UINT resourceId)
{
    if (resourceId == 0)
        return plib::TString();
    return plib::TString::Load(resourceId, kTextResourceType);
}

namespace Localization {

const std::vector<UINT>& GetClientTranslationTables()
{
    static const std::vector<UINT> tables = {119, 161};
    return tables;
}

void SetTranslationTables(const std::vector<UINT>& tableIds)
{
    plib::TString joined;
    for (const UINT id : tableIds)
        joined += LoadTextResource(id);
    GetTranslationText() = std::move(joined);
}

std::uint64_t GetTableSearchCount()
{
    return g_TableSearches.load();
}

} // namespace Localization
