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

TString GetRuntimeFolder()
{
    const TString folder = ComposeRuntimeFolder();
    const std::string bytes = folder.ToAnsi();
    const std::string path = bytes.substr(0, bytes.size() - 1);

    // The parent ($XDG_RUNTIME_DIR) is normally there already; a test's own may not be yet.
    const std::string::size_type slash = path.rfind('/');
    if (slash > 0)
        CreateDirectoryRecursive(TString(path.substr(0, slash)), 0700);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return TString();
    }

    // lstat: a link planted at the path is refused, not followed.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return TString();
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ENOTDIR);
        return TString();
    }
    if (info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
        SetLastError(EACCES);
        return TString();
    }
    return folder;
}

} // namespace plib
