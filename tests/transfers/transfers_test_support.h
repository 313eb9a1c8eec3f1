// What the transfers window's tests share besides the UI kit tests' application and waits
// (tests/uikit/kit_test_app.h): directory entries as the collision scan hands them over.
#pragma once

#include <string>

#include "base/tstring.h"
#include "platform/win_types.h"
#include "tests/uikit/kit_test_app.h"

namespace transferstest {

// An entry with its full path as name.
inline WIN32_FIND_DATAW Entry(const std::string& path, std::uint64_t size, bool folder = false)
{
    WIN32_FIND_DATAW entry;
    entry.cFileName = plib::TString::FromUtf8(path).ToStdWString();
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

}  // namespace transferstest
