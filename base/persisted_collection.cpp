// The cross-process lock and file helpers of the persisted collections, and the updater's
// registration entry.
#include "base/persisted_collection.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/xml_document.h"
#include "platform/last_error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plib {

namespace persisted_detail {

    CFileLock::CFileLock(const TString& path, EWithoutLock without)
    {
        if (path.Length() == 0) return;
        // Never through a link at the lock's name, dangling or not: nothing is made or locked there.
        const TString lockPath = path + TString(L".lock");
        m_Fd = OpenOwnFileForWriting(lockPath, O_RDWR | O_CREAT, 0600);
        if (m_Fd < 0) {
            m_Error = errno;
            // A folder not made yet is no news.
            if (m_Error == ENOENT || without == kCallerDecides) return;
            // Said once for what stands there, not at every change of the store.
            LogOncePerState(lockPath, "lock:" + std::to_string(m_Error), 2,
                            TString(L"The lock file ") + lockPath + TString(L" cannot be opened (") + GetOwnFileErrorText() +
                                TString(L"); ") + path + TString(L" is changed without it"));
            return;
        }
        while (::flock(m_Fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_Error = errno;
                ::close(m_Fd);
                m_Fd = -1;
                return;
            }
        }
    }

    TString CFileLock::DescribeError() const
    {
        if (m_Error == ELOOP) return TString(L"a link stands there");
        return GetErrorText(static_cast<DWORD>(m_Error));
    }

    CFileLock::~CFileLock()
    {
        if (m_Fd >= 0) {
            ::flock(m_Fd, LOCK_UN);
            ::close(m_Fd);
        }
    }

    void EnsureEmptyFileExists(const TString& path)
    {
        std::string file = path.ToAnsi();
        if (file.empty()) return;
        struct stat info { };
        if (::stat(file.c_str(), &info) == 0) return;
        CreateDirectoryRecursive(GetParentPath(path), 0700);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }

    bool IsEmptyOrMissingFile(const TString& path)
    {
        return GetFileSizeByPath(path) == 0;
    }

    TString MakeTypeName(const std::type_info& type)
    {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
        std::string name = status == 0 && demangled ? demangled.get() : type.name();
        TString text = TString(L"struct ") + TString::FromUtf8(name);
        text.ReplaceAll(TString(L"CPersisted"), TString());
        return text;
    }

    void Log(int level, const TString& text)
    {
        GetApplicationLogger()->Write(level, text);
    }

} // namespace persisted_detail

namespace {

// Writes the copy as a new file at `copy`, never over anything there: false with EEXIST when the
// name is taken. A copy cut short by a failure is removed.
bool WriteNewCopy(const TString& copy, const std::vector<char>& bytes)
{
    const std::string name = copy.ToAnsi();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size() && error == 0) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno != EINTR) error = errno;
        if (count > 0) written += static_cast<std::size_t>(count);
    }
    // The copy holds what the store held, passwords too: the user's own whatever the umask.
    if (error == 0 && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return true;
    ::unlink(name.c_str());
    errno = error;
    return false;
}

} // namespace

bool KeepBrokenCopy(const TString& path, const TString& errorText)
{
    const TString reason = TString(L"The file ") + path + TString(L" could not be read (") + errorText + TString(L"); ");
    std::vector<char> bytes = ReadFileBytes(path);
    if (bytes.empty()) {
        // A folder, a FIFO or an empty file: nothing is lost when it is written over, and an
        // earlier copy is never replaced by an empty one.
        LogOncePerState(path, "nothing to keep", 4, reason + TString(L"it holds no bytes, so no copy is made"));
        return true;
    }
    // An earlier copy (of an earlier damage) is kept: this one takes the first free name.
    constexpr int kCopies = 100;
    for (int number = 1; number <= kCopies; ++number) {
        const TString copy = path + TString(L".broken")
                             + (number == 1 ? TString() : TString(L"-") + TString::FromInt64(number));
        struct stat info {};
        if (::lstat(copy.ToAnsi().c_str(), &info) == 0) {
            // Something else than an earlier copy (a folder, a link) holds the name: no copy.
            if (!S_ISREG(info.st_mode)) {
                errno = EEXIST;
                break;
            }
            // Kept already (a store read twice before its change replaced it): said once.
            if (ReadFileBytes(copy) == bytes) return true;
            continue;
        }
        if (errno != ENOENT) break;
        if (WriteNewCopy(copy, bytes)) {
            persisted_detail::Log(4, reason + TString(L"a copy is kept as ") + copy);
            return true;
        }
        if (errno != EEXIST) break;
    }
    if (errno == 0 || errno == ENOENT) errno = EEXIST;
    SetLastErrorFromErrno();
    persisted_detail::Log(4, reason + TString(L"no copy could be kept (") + GetErrorText() + TString(L")"));
    return false;
}

} // namespace plib

// ---- The updater's registration file ----

void SerializeSkyliftConfigEntry(plib::CXmlArchive& archive, CSkyliftConfigEntry& entry)
{
    archive.Serialize(plib::TString(L"AppName"), entry.AppName);
    archive.Serialize(plib::TString(L"ExeName"), entry.ExeName);
    archive.Serialize(plib::TString(L"RSSUrl"), entry.RSSUrl);
}

void CSkyliftConfigEntry::Serialize(plib::CXmlArchive& archive)
{
    SerializeSkyliftConfigEntry(archive, *this);
}

plib::TString CSkyliftConfigEntry::GetPersistedFilePath()
{
    return GetUpdaterConfigPath();
}

// The Windows design keeps this file in the machine-wide application data folder, which every user
// may write. Linux has no such folder (the XDG system folders are read-only for users), so the
// file lives in the user's data folder, which the client and the updater of that user share.
plib::TString GetUpdaterConfigPath()
{
    return plib::GetSpecialFolderPath(CSIDL_LOCAL_APPDATA) + plib::TString(L"/CorvaneUpdater/Config.xml");
}
