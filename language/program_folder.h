// The folder of the running program: where its language modules, its helpers and its skins lie.
#pragma once

#include "base/tstring.h"

// The folder of the running executable (/proc/self/exe) with a trailing "/"; empty when the
// executable's path cannot be read. Thread-safe; never throws.
plib::TString GetProgramFolder();
