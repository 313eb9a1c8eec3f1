// Lets GoogleTest print plib::TString values as their UTF-8 text in failure messages.
#pragma once

#include "base/tstring.h"

#include <ostream>

namespace plib {
inline void PrintTo(const TString& text, std::ostream* out)
{
    *out << '"' << text.ToUtf8() << '"';
}
} // namespace plib
