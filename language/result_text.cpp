#include "language/result_text.h"

#include "language/translation.h"

plib::TString TrResultText(const Ftp::ErrorCode& result, bool detailed)
{
    const plib::TString text = result.GetText(detailed);
    if (text == Ftp::FixedErrorCodeText(result.code))
        return Tr(text);
    if (!detailed || !Ftp::IsComposedText(result))
        return text;
    boost::wformat formatter = TranslateText(result.pattern);
    const bool parts = result.parts.size() == result.arguments.size();
    for (std::size_t i = 0; i < result.arguments.size(); ++i) {
        // An argument that is a sentence of ours comes in the same language, as long as it still reads as composed.
        const bool ours = parts && !result.parts[i].pattern.IsEmpty() && result.parts[i].text == result.arguments[i];
        formatter % (ours ? TrResultText(result.parts[i]) : result.arguments[i]).ToStdWString();
    }
    return plib::TString(formatter.str()).Trim();
}

plib::TString AsClause(const plib::TString& text)
{
    // Letters by the program's own case mapping (independent of the process's locale).
    const auto upper = [](wchar_t c) { return plib::TString(std::wstring(1, c)).ToLower()[0] != c; };
    const auto letter = [&](wchar_t c) { return upper(c) || plib::TString(std::wstring(1, c)).ToUpper()[0] != c; };
    std::wstring clause = text.ToStdWString();
    if (clause.empty() || !upper(clause[0])) return text;
    // The first word stays as it is when another of its letters is a capital (an acronym, a name).
    for (std::size_t i = 1; i < clause.size() && letter(clause[i]); ++i)
        if (upper(clause[i])) return text;
    clause[0] = plib::TString(std::wstring(1, clause[0])).ToLower()[0];
    return plib::TString(clause);
}
