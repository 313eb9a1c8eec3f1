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
    for (const plib::TString& argument : result.arguments)
        formatter % argument.ToStdWString();
    return plib::TString(formatter.str()).Trim();
}
