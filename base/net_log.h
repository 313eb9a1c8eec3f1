// The one path by which the socket classes write to the application logger.
#pragma once

#include "base/tstring.h"

namespace plib {

// Levels: 0 TRACE, 1 DEBUG, 2 WARNING, 3 LOGIC, 4 ERROR.
void NetLog(int level, const TString& text);

} // namespace plib
