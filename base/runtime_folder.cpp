// The per-user runtime folder (see runtime_folder.h).
#include "base/runtime_folder.h"

#include "base/file_utils.h"
#include "platform/last_error.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace plib {

TString ComposeRuntimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && runtime[0] == '/') {
        folder = runtime;
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        folder += "/corvane";
    } else {
        folder = GetTempFolder().ToAnsi() + "corvane-" + std::to_string(::getuid());
    }
    return TString(folder + "/");
}

bool MakePrivateFolder(const TString& path)
{
    std::string bytes = path.ToAnsi();
    while (bytes.size() > 1 && bytes.back() == '/')
        bytes.pop_back();
    if (::mkdir(bytes.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return false;
    }
    // lstat of the path without a trailing '/': a link planted at the path is refused, not followed.
    struct stat info {};
    if (::lstat(bytes.c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ENOTDIR);
        return false;
    }
    if (info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
        SetLastError(EACCES);
        return false;
    }
    return true;
}

TString GetRuntimeFolder()
{
    const TString folder = ComposeRuntimeFolder();
    const std::string bytes = folder.ToAnsi();
    const std::string path = bytes.substr(0, bytes.size() - 1);

    // The parent ($XDG_RUNTIME_DIR) is normally there already; a test's own may not be yet.
    const std::string::size_type slash = path.rfind('/');
    if (slash > 0)
        CreateDirectoryRecursive(TString(path.substr(0, slash)), 0700);
    if (!MakePrivateFolder(TString(path)))
        return TString();
    return folder;
}

} // namespace plib
