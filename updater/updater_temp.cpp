// The updater's own temporary entries (see updater_temp.h).
#include "updater/updater_temp.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/runtime_folder.h"
#include "platform/last_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

// Closes the directory stream when the scan in RemoveUpdaterLeftovers ends, on any return path.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A descriptor of the entry at `path` holding its flock; -1 when it cannot be had at once.
int HoldEntry(const std::string& path, bool folder, bool wait)
{
    // O_NOFOLLOW makes a symbolic link at `path` fail instead of locking whatever it points to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return -1;
    // Without `wait` the lock is tried once, so an entry held by another process gives -1 at once.
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where a new entry goes: the private temporary folder, else the temporary folder.
plib::TString GetNewEntryFolder()
{
    const plib::TString folder = GetUpdaterTempFolder();
    if (!folder.IsEmpty())
        return folder;
    // The fallback is the shared temporary folder, which RemoveUpdaterLeftovers never scans.
    GetApplicationLogger()->Write(4, L"The updater's temporary files go to " + plib::GetTempFolder() + L" instead.");
    return plib::GetTempFolder();
}

} // namespace

plib::TString GetUpdaterPrivateRoot()
{
    const plib::TString runtime = plib::GetRuntimeFolder();
    if (runtime.IsEmpty()) {
        GetApplicationLogger()->Write(4, L"No runtime folder for the updater's private folder: " + plib::GetErrorText());
        return plib::TString();
    }
    const plib::TString folder = runtime + kUpdaterPrivateFolderName + L"/";
    // Run on each call, so the folder is made or checked again every time a path is asked for.
    if (!plib::MakePrivateFolder(folder)) {
        GetApplicationLogger()->Write(4, L"The updater's private folder " + folder + L" is not a private folder of this user: "
                                             + plib::GetErrorText());
        return plib::TString();
    }
    return folder;
}

plib::TString GetUpdaterTempFolder()
{
    const plib::TString root = GetUpdaterPrivateRoot();
    if (root.IsEmpty())
        return plib::TString();
    const plib::TString folder = root + L"temp/";
    if (!plib::MakePrivateFolder(folder)) {
        GetApplicationLogger()->Write(4, L"The updater's private folder " + folder + L" is not a private folder of this user: "
                                             + plib::GetErrorText());
        return plib::TString();
    }
    return folder;
}

CUpdaterTempHold& CUpdaterTempHold::operator=(CUpdaterTempHold&& other) noexcept
{
    // Moving into itself would otherwise close the descriptor it keeps.
    if (this != &other) {
        // Closes this hold's descriptor, dropping its lock, before taking over the other's.
        Release();
        m_Fd = other.m_Fd;
        other.m_Fd = -1;
    }
    return *this;
}

void CUpdaterTempHold::Release()
{
    // Safe to call again: after the first call m_Fd is -1.
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

plib::TString MakeUpdaterTempFile(const plib::TString& kind, CUpdaterTempHold& hold)
{
    // mkostemp replaces the trailing "XXXXXX" in `pattern` with a unique name and creates the
    // file.
    std::string pattern = (GetNewEntryFolder() + kUpdaterTempPrefix + kind + L"-XXXXXX").ToUtf8();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return plib::TString();
    }
    ::flock(fd, LOCK_EX);
    // The hold now owns the descriptor; its lock stays until the hold is released.
    hold = CUpdaterTempHold(fd);
    return plib::TString::FromUtf8(pattern);
}

plib::TString MakeUpdaterTempFolder(CUpdaterTempHold& hold)
{
    std::string pattern = (GetNewEntryFolder() + kUpdaterTempPrefix + L"XXXXXX").ToUtf8();
    if (::mkdtemp(pattern.data()) == nullptr) {
        SetLastErrorFromErrno();
        return plib::TString();
    }
    // Waits for the lock rather than failing, since the folder was just made by this process.
    const int fd = HoldEntry(pattern, true, true);
    if (fd < 0) {
        const DWORD error = SetLastErrorFromErrno();
        ::rmdir(pattern.c_str());
        SetLastError(error);
        return plib::TString();
    }
    hold = CUpdaterTempHold(fd);
    // The trailing "/" lets callers append a file name directly.
    return plib::TString::FromUtf8(pattern) + L"/";
}

int RemoveUpdaterLeftovers()
{
    // Only the private folder: in the temporary folder, a name says nothing about whose an entry is.
    const plib::TString privateFolder = GetUpdaterTempFolder();
    if (privateFolder.IsEmpty())
        return 0;
    const std::string folder = privateFolder.ToUtf8();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + name;
        struct stat info {};
        // lstat does not follow links, so a link is judged by itself and then skipped below as
        // neither a file nor a folder.
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        const bool isFolder = S_ISDIR(info.st_mode);
        if (!isFolder && !S_ISREG(info.st_mode))
            continue;
        // One that another updater holds is in use; what is held here is the entry looked at.
        const int fd = HoldEntry(path, isFolder, false);
        if (fd < 0)
            continue;
        // The hold lives to the end of this pass, so the lock is kept while the entry is deleted.
        const CUpdaterTempHold hold(fd);
        struct stat held {};
        // If the name now points to a different entry than the one lstat saw, it is left alone.
        if (::fstat(fd, &held) != 0 || held.st_ino != info.st_ino || held.st_dev != info.st_dev)
            continue;
        const plib::TString wide = plib::TString::FromUtf8(path);
        bool gone = false;
        if (isFolder)
            gone = plib::DeleteDirectoryRecursive(wide);
        else
            gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
        if (gone) {
            ++removed;
            GetApplicationLogger()->Write(2, L"Removed the leftover " + wide + L" of an earlier updater run.");
        } else {
            GetApplicationLogger()->Write(4, L"Could not remove the leftover " + wide + L" of an earlier updater run: " + plib::GetErrorText());
        }
    }
    return removed;
}
