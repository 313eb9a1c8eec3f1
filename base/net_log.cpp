/*
 * Hands each log line, level unchanged, to the application logger.
 */
#include "base/net_log.h"

#include "base/logger.h"

namespace plib {

void NetLog(int level, const TString& text)
{
    GetApplicationLogger()->Write(level, text);
}

} // namespace plib
