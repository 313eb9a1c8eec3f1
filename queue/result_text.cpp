/*
 * Returns a result's text, translated only when it is the code's own fixed wording.
 */
#include "queue/result_text.h"

#include "language/translation.h"

plib::TString TrResultText(const Ftp::ErrorCode& result, bool detailed)
{
    const plib::TString text = result.GetText(detailed);
    return text == Ftp::FixedErrorCodeText(result.code) ? Tr(text) : text;
}
