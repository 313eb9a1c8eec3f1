// The build tree whose programs the tests start and copy.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testsupport {

// CORVANE_BINARY_DIR where CTest gives it; a test program run by hand (without it) takes the folder
// above its own, since every test program lives in the build's bin folder.
inline std::filesystem::path BuildFolder()
{
    if (const char* folder = std::getenv("CORVANE_BINARY_DIR"); folder && *folder) return folder;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path().parent_path();
}

}  // namespace testsupport
