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
