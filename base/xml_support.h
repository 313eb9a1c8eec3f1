// The reporting hooks of the XML code (the application log). Not an interface for other
// folders.
#pragma once

#include "base/tstring.h"

namespace plib {

// Writes a line to the application log at the given level.
void WriteApplicationLog(int level, const TString& text);

}  // namespace plib
