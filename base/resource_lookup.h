// Looking up the in-process resources of TString::Load without reporting a missing one.
#pragma once

#include "platform/win_types.h"

namespace plib {

// Whether a string resource is registered under `resourceId` (for strings that may be absent, such
// as the status-bar prompt of a command that has none; TString::Load reports a missing one).
bool HasStringResource(UINT resourceId);

} // namespace plib
