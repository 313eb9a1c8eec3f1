#include "base/net_log.h"

#include "base/report_hook.h"

namespace plib {

void NetLog(int level, const TString& text)
{
    if (level >= 4)
        ReportProblem(level, text);
}

} // namespace plib
