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

    CFileLock::CFileLock(const TString& path)
    {
        if (path.Length() == 0) return;
        // Never through a link at the lock's name, dangling or not: nothing is made or locked there.
        const TString lockPath = path + TString(L".lock");
        m_Fd = OpenOwnFileForWriting(lockPath, O_RDWR | O_CREAT, 0600);
        if (m_Fd < 0) {
            // A folder not made yet is no news.
            if (errno == ENOENT) return;
            GetApplicationLogger()->Write(2, TString(L"The lock file ") + lockPath + TString(L" cannot be opened (") +
                                                 GetErrorText() + TString(L"); ") + path +
                                                 TString(L" is changed without it"));
            return;
        }
        while (::flock(m_Fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_Fd);
                m_Fd = -1;
                return;
            }
        }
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

bool KeepBrokenCopy(const TString& path, const TString& errorText)
{
    std::vector<char> bytes = ReadFileBytes(path);
    TString copy = path + TString(L".broken");
    // Kept already (a store read twice before its change replaced it): said once.
    if (!bytes.empty() && ReadFileBytes(copy) == bytes) return true;
    bool kept = WriteFileAtomically(copy, bytes.data(), bytes.size(), 0600, EFileModeRule::Exact);
    if (!kept) SetLastErrorFromErrno();
    persisted_detail::Log(4,
        TString(L"The file ") + path + TString(L" could not be read (") + errorText + TString(L"); ")
            + (kept ? TString(L"a copy is kept as ") + copy
                    : TString(L"no copy could be kept (") + GetErrorText() + TString(L")")));
    return kept;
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
