// Reporting hooks of the XML code.
#include "base/xml_support.h"

#include "base/report_hook.h"


namespace plib {

void WriteApplicationLog(int level, const TString& text) { ReportProblem(level, text); }


}  // namespace plib
