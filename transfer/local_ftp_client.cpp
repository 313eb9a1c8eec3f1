// The local file-system client on POSIX calls.
#include "transfer/local_ftp_client.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_utils.h"
#include "base/path_utils.h"

namespace Ftp {
namespace {

std::string Native(const plib::TString& path) { return path.ToAnsi(); }

ErrorCode Outcome(bool ok) { return ErrorCode(plib::TString(), ok ? kComplete : kAccessDenied); }

bool HasWildcard(const plib::TString& text) { return text.Find(L"*") >= 0 || text.Find(L"?") >= 0; }

}  // namespace

CLocalFtpClient::~CLocalFtpClient()
{
    StopBeforeDestruction(60000);
}

ErrorCode CLocalFtpClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    return Report(ErrorCode(plib::TString(), kComplete),
                  [&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, password); });
}

ErrorCode CLocalFtpClient::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    PLIB_TRACE_SCOPE(GetLoggerPtr(), "Ftp::CLocalFtpClient::ListFiles");
    // Clearing first means an early return by the refusal below leaves the caller no entries.
    entries.clear();
    // One leading '/', no trailing one: "/home/u/" and "home/u" both become "/home/u"; "" is the root.
    plib::TString path = plib::TString(L"/") + folderPath.Trim(L"/");
    // Whatever the normalizing leaves empty is read as the root.
    path = plib::NormalizePath(path);
    if (path.IsEmpty()) path = L"/";

    // This report goes out before any disk access, so the handler hears of the listing before its
    // result.
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, path, entries); });

    plib::TString folder = path;
    plib::TString pattern = L"*";
    bool isFolder = plib::DirectoryExists(path);
    if (!isFolder) {
        pattern = plib::GetFileNameFromPath(path);
        folder = plib::GetParentPath(path);
    }
    // A folder that exists but may not be read (or searched, which each entry's details need) is
    // no empty folder: the listing is refused, with the system's reason in the log.
    if (plib::DirectoryExists(folder) && ::faccessat(AT_FDCWD, Native(folder).c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        // errno is saved at once, before the log call can overwrite it.
        const int error = errno;
        Log(plib::LogError, plib::TString(L"Could not read the folder ") + folder + L": " +
                                plib::GetErrorText(static_cast<DWORD>(error)));
        // The refusal names the folder that was checked, not the path asked for.
        return Report(ErrorCode(plib::TString(), kAccessDenied),
                      [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folder, entries); });
    }
    // The callback ignores the entry's path and never sets the stop flag, so every entry that the
    // walk hands over is kept.
    plib::WalkDirectory(
        folder, pattern, [&](const plib::TString&, const WIN32_FIND_DATAW& entry, bool&) { entries.push_back(entry); },
        false, false);

    plib::TString reported = folder;
    // The result rests on the folder, not on the entries: a pattern in a missing folder gives
    // kPathNotFound, and a pattern matching nothing in an existing folder gives kComplete.
    ErrorCode result(plib::TString(), plib::DirectoryExists(folder) ? kComplete : kPathNotFound);
    if (!isFolder && !HasWildcard(pattern)) {
        // One entry for a name without wildcards means an exact match: "/home/u/a.txt" that exists
        // yields one entry, renamed to "/home/u/a.txt".
        if (entries.size() == 1 && plib::PathExists(path)) {
            // The path named one file: the entry carries its full path.
            entries[0].cFileName = path.ToStdWString();
            result = ErrorCode(plib::TString(), kComplete);
        } else {
            // A name that nothing answers to, in a folder or not, is no empty folder.
            entries.clear();
            result = ErrorCode(plib::TString(), kPathNotFound);
        }
        // A plain name is reported under the path asked for, while a pattern keeps the folder.
        reported = path;
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, reported, entries); });
}

ErrorCode CLocalFtpClient::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t)
{
    return Report(ErrorCode(plib::TString(), kError),
                  [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, true, localPath, remotePath, 0, 0); });
}

ErrorCode CLocalFtpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    return Report(ErrorCode(plib::TString(), kError),
                  [&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, false, localPath, remotePath, 0, 0); });
}

ErrorCode CLocalFtpClient::CreateDirectory(const plib::TString& path)
{
    // Mode 0777 is further narrowed by the process umask, as mkdir(2) always does.
    bool ok = ::mkdir(Native(path).c_str(), 0777) == 0;
    return Report(Outcome(ok), [&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
}

ErrorCode CLocalFtpClient::RemoveDirectory(const plib::TString& path)
{
    bool ok = ::rmdir(Native(path).c_str()) == 0;
    return Report(Outcome(ok), [&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
}

ErrorCode CLocalFtpClient::DeleteFile(const plib::TString& path)
{
    bool ok = ::unlink(Native(path).c_str()) == 0;
    return Report(Outcome(ok), [&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
}

ErrorCode CLocalFtpClient::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    // The target-keeping rule lives in RenameWithoutReplacing; a taken name comes back as its
    // false, which Outcome turns into kAccessDenied.
    bool ok = plib::RenameWithoutReplacing(oldPath, newPath);
    return Report(Outcome(ok), [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

ErrorCode CLocalFtpClient::RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath)
{
    // One rename(2): the target is replaced only by a rename that works.
    bool ok = ::rename(Native(oldPath).c_str(), Native(newPath).c_str()) == 0;
    return Report(Outcome(ok), [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

// Neither this nor GetCurrentDirectory goes through Report, so no handler hears of them.
ErrorCode CLocalFtpClient::SetTransferType(bool) { return ErrorCode(plib::TString(), kError); }

ErrorCode CLocalFtpClient::GetCurrentDirectory(plib::TString&) { return ErrorCode(plib::TString(), kError); }

}  // namespace Ftp
