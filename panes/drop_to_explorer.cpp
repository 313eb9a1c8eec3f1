#include "panes/drop_to_explorer.h"

#include "language/program_folder.h"
#include "base/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace {

std::optional<bool>& CopyHookOverride()
{
    static std::optional<bool> installed;
    return installed;
}

std::optional<bool>& CopyHookDecision()
{
    static std::optional<bool> decided;
    return decided;
}

// The live placeholders: each as made and as its links resolve, for a look-up from any thread.
struct CLivePlaceholder {
    plib::TString Path;
    plib::TString Canonical;
};

std::mutex& LiveLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<CLivePlaceholder>& LivePlaceholders()
{
    static std::vector<CLivePlaceholder> folders;
    return folders;
}

plib::TString RandomHex()
{
    static std::mt19937_64 generator{std::random_device{}()};
    static const wchar_t digits[] = L"0123456789abcdef";
    std::uint64_t value = generator();
    plib::TString text;
    for (int i = 0; i < 8; ++i, value >>= 4)
        text += plib::TString(std::wstring(1, digits[value & 15]));
    return text;
}

} // namespace

const wchar_t* GetDropToExplorerMarker()
{
    return L"Corvane-DropToExplorer-Temp";
}

const wchar_t* GetDraggedFilesInfoName()
{
    return L"DraggedFilesInfo.bin";
}

plib::TString MakeDropToExplorerFolder(const std::vector<char>& block)
{
    const plib::TString temp = GetTempFolder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const plib::TString folder = temp + L"~" + RandomHex() + L".tmp" + GetDropToExplorerMarker();
        if (::mkdir(folder.ToUtf8().c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return plib::TString();
        }
        const plib::TString file = folder + L"/" + GetDraggedFilesInfoName();
        const int fd = ::open(file.ToUtf8().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool written = fd >= 0;
        for (std::size_t done = 0; written && done < block.size();) {
            const ssize_t put = ::write(fd, block.data() + done, block.size() - done);
            if (put < 0 && errno == EINTR)
                continue;
            written = put > 0;
            done += written ? static_cast<std::size_t>(put) : 0;
        }
        if (fd >= 0 && ::close(fd) != 0)
            written = false;
        if (!written) {
            DeleteDropToExplorerFolders(folder);
            return plib::TString();
        }
        std::lock_guard guard(LiveLock());
        LivePlaceholders().push_back({folder, CanonicalFolderPath(folder)});
        return folder;
    }
    return plib::TString();
}

void DeleteDropToExplorerFolders(const plib::TString& folder)
{
    {
        const plib::TString canonical = CanonicalFolderPath(folder);
        std::lock_guard guard(LiveLock());
        std::vector<CLivePlaceholder>& live = LivePlaceholders();
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const CLivePlaceholder& placeholder) {
                                      return placeholder.Path == folder || placeholder.Canonical == folder ||
                                             (!canonical.IsEmpty() && placeholder.Canonical == canonical);
                                  }),
                   live.end());
    }
    ::unlink((folder + L"/" + GetDraggedFilesInfoName()).ToUtf8().c_str());
    ::rmdir(folder.ToUtf8().c_str());
}

bool IsLiveDropToExplorerFolder(const plib::TString& path)
{
    const plib::TString canonical = CanonicalFolderPath(path);
    if (canonical.IsEmpty())
        return false;
    std::lock_guard guard(LiveLock());
    const std::vector<CLivePlaceholder>& live = LivePlaceholders();
    return std::any_of(live.begin(), live.end(),
                       [&](const CLivePlaceholder& placeholder) { return placeholder.Canonical == canonical; });
}

bool HoldsDraggedFilesInfo(const plib::TString& folder)
{
    struct stat info {};
    return ::lstat((folder + L"/" + GetDraggedFilesInfoName()).ToUtf8().c_str(), &info) == 0 &&
           S_ISREG(info.st_mode) && info.st_size > 0;
}

plib::TString GetCopyHookLibraryPath()
{
    return GetProgramFolder() + L"libCorvaneCopyHook.so";
}

bool IsCopyHookInstalled()
{
    if (CopyHookOverride())
        return *CopyHookOverride();
    if (!CopyHookDecision())
        CopyHookDecision() = plib::PathExists(GetCopyHookLibraryPath());
    return *CopyHookDecision();
}

void SetCopyHookInstalledForTests(std::optional<bool> installed)
{
    CopyHookOverride() = installed;
}

plib::TString CanonicalFolderPath(const plib::TString& path)
{
    char* real = ::realpath(path.ToUtf8().c_str(), nullptr);
    if (!real)
        return plib::TString();
    const plib::TString resolved = plib::TString::FromUtf8(real);
    std::free(real);
    return resolved;
}
