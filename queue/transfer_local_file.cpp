// The owner of the local files a download job writes (see transfer_local_file.h).
#include "queue/transfer_local_file.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "language/translation.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

using Ftp::ErrorCode;

namespace {

// The extended attribute that carries the mark of the run that made a file.
constexpr char kMarkAttribute[] = "user.corvane.mark";

void WriteMark(int fd, std::uint64_t mark)
{
    // A file system without extended attributes keeps the device and inode alone.
    ::fsetxattr(fd, kMarkAttribute, &mark, sizeof mark, 0);
}

// Whether the file at `path` bears `mark`; a file system that keeps no marks answers yes (the
// identity stands alone there).
bool BearsMark(const std::string& path, std::uint64_t mark)
{
    std::uint64_t found = 0;
    const ssize_t length = ::lgetxattr(path.c_str(), kMarkAttribute, &found, sizeof found);
    if (length < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;
    return length == static_cast<ssize_t>(sizeof found) && found == mark;
}

bool Made(CTransferLocalFile::EKind kind)
{
    return kind == CTransferLocalFile::EKind::kMadeTarget || kind == CTransferLocalFile::EKind::kWorking;
}

}  // namespace

std::uint64_t CTransferLocalFile::RunMark()
{
    static const std::uint64_t mark = [] {
        std::uint64_t value = 0;
        while (value == 0)
            if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
        return value;
    }();
    return mark;
}

void CTransferLocalFile::SetTarget(const plib::TString& target)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Target = target;
}

plib::TString CTransferLocalFile::GetTarget() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Target;
}

void CTransferLocalFile::NoteChosenPart()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    struct stat info {};
    if (::lstat(m_Target.ToUtf8().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    m_Identity = SIdentity{EKind::kChosen, plib::FileIdentity{info.st_dev, info.st_ino}, 0};
}

std::string CTransferLocalFile::DescribeIdentity() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Identity) return "0 0 0 0";
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIx32 " %" PRIx64 " %" PRIx64 " %016" PRIx64,
                  static_cast<std::uint32_t>(m_Identity->Kind), static_cast<std::uint64_t>(m_Identity->File.Device),
                  static_cast<std::uint64_t>(m_Identity->File.Inode), m_Identity->Mark);
    return text;
}

void CTransferLocalFile::Restore(const plib::TString& working, const std::string& identity)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Identity.reset();
    m_WorkingPath = plib::TString();
    std::uint32_t kind = 0;
    std::uint64_t device = 0, inode = 0, mark = 0;
    if (std::sscanf(identity.c_str(), "%" SCNx32 " %" SCNx64 " %" SCNx64 " %" SCNx64, &kind, &device, &inode, &mark) ==
            4 &&
        kind >= static_cast<std::uint32_t>(EKind::kMadeTarget) && kind <= static_cast<std::uint32_t>(EKind::kChosen)) {
        m_Identity = SIdentity{static_cast<EKind>(kind),
                               plib::FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)}, mark};
    }
    // Only a name the job gives its target's working file, recorded with the file made there.
    if (m_Identity && m_Identity->Kind == EKind::kWorking) {
        if (plib::IsWorkingFileNameOf(working, m_Target))
            m_WorkingPath = working;
        else
            m_Identity.reset();
    }
}

plib::TString CTransferLocalFile::GetWorkingPath() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_WorkingPath;
}

std::optional<CTransferLocalFile::SIdentity> CTransferLocalFile::GetIdentity() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Identity;
}

bool CTransferLocalFile::IsRecordedFileAt(const std::string& path, const SIdentity& identity)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != identity.File.Device ||
        info.st_ino != identity.File.Inode)
        return false;
    if (!Made(identity.Kind)) return true;
    // A file the client made has one name (a hard link would share its bytes with a file of the
    // user's), belongs to this user and bears the mark of the run that made it.
    return info.st_nlink == 1 && info.st_uid == ::geteuid() && BearsMark(path, identity.Mark);
}

ErrorCode CTransferLocalFile::OtherFileAt(const plib::TString& path) const
{
    return Ftp::ComposedResult(L"Another file stands at %s: it is not this transfer's, and it is kept", Ftp::kError,
                               path);
}

ErrorCode CTransferLocalFile::CheckTargetBeforeRun() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string target = m_Target.ToUtf8();
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return ErrorCode();  // made with the first bytes
    if (m_Identity && m_Identity->Kind != EKind::kWorking) {
        if (IsRecordedFileAt(target, *m_Identity)) return ErrorCode();
        return OtherFileAt(m_Target);
    }
    if (m_Identity) return ErrorCode();  // a replacing download: the target stays until the end
    return OtherFileAt(m_Target);
}

ErrorCode CTransferLocalFile::BeforeCreate(const plib::TString& local, bool& toWorking)
{
    toWorking = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (local != m_Target) {
        // The working file: made by TakeWorkingFile, emptied only while it is still that file.
        if (m_Identity && m_Identity->Kind == EKind::kWorking && local == m_WorkingPath &&
            IsRecordedFileAt(local.ToUtf8(), *m_Identity))
            return ErrorCode();
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   Tr(L"its working file was replaced by another file"));
    }
    // A file the client made since the last time it asked (and that no report has named yet) is the
    // job's: one call may make the file and then receive it again from its first byte.
    NoteCreatedTargetLocked();
    const std::string target = m_Target.ToUtf8();
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (m_Identity && m_Identity->Kind == EKind::kMadeTarget && IsRecordedFileAt(target, *m_Identity)) {
            m_IdentifyCreated = true;
            return ErrorCode();
        }
        if (m_Identity && m_Identity->Kind == EKind::kChosen && IsRecordedFileAt(target, *m_Identity)) {
            // The user chose to continue this file, not to lose it: its bytes are not the server's
            // first ones, so the whole file comes to a working file and replaces it only when whole.
            toWorking = true;
            return Ftp::ComposedResult(L"The local file %s is not the first part of the server's file: the file is "
                                       L"received whole beside it and replaces it only when complete",
                                       Ftp::kError, m_Target);
        }
        return OtherFileAt(m_Target);
    }
    m_Identity.reset();
    m_IdentifyCreated = true;
    return ErrorCode();
}

void CTransferLocalFile::NoteCreatedTarget()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    NoteCreatedTargetLocked();
}

void CTransferLocalFile::NoteCreatedTargetLocked()
{
    if (!m_IdentifyCreated) return;
    m_IdentifyCreated = false;
    const std::string target = m_Target.ToUtf8();
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // A file emptied for a new start keeps the mark it was made with.
    const std::uint64_t mark =
        m_Identity && m_Identity->Kind == EKind::kMadeTarget ? m_Identity->Mark : RunMark();
    if (!m_Identity) WriteMark(fd, mark);
    ::close(fd);
    m_Identity = SIdentity{EKind::kMadeTarget, plib::FileIdentity{info.st_dev, info.st_ino}, mark};
}

ErrorCode CTransferLocalFile::TakeWorkingFile(plib::TString& working, bool& made)
{
    made = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The earlier run's working file goes on while the very file recorded stands at its name. Whatever
    // else stands there now (the user's file at that name, a link) is not the job's: a new working
    // file takes a free name.
    if (!m_WorkingPath.IsEmpty() && m_Identity && m_Identity->Kind == EKind::kWorking &&
        IsRecordedFileAt(m_WorkingPath.ToUtf8(), *m_Identity)) {
        working = m_WorkingPath;
        return ErrorCode();
    }
    std::string name;
    int error = 0;
    const int fd = plib::CreateWorkingFile(m_Target.ToUtf8(), name, error);
    if (fd < 0) {
        if (error == EEXIST)
            return Ftp::ComposedResult(L"There is no free name for the working file of %s", Ftp::kError, m_Target);
        if (error == EACCES || error == EPERM || error == EROFS)
            return Ftp::ComposedResult(L"The folder %s refused the working file that replaces %s (%s). Allow writing "
                                       L"in the folder, or download the file to another folder",
                                       Ftp::kError, GetParentPath(m_Target), GetFileNameFromPath(m_Target),
                                       GetErrorText(static_cast<DWORD>(error)));
        return Ftp::LocalWriteFailure(error);
    }
    struct stat info {};
    const bool identified = ::fstat(fd, &info) == 0;
    const std::uint64_t mark = RunMark();
    WriteMark(fd, mark);
    ::close(fd);
    working = plib::TString::FromUtf8(name);
    made = true;
    m_WorkingPath = working;
    if (identified)
        m_Identity = SIdentity{EKind::kWorking, plib::FileIdentity{info.st_dev, info.st_ino}, mark};
    else
        m_Identity.reset();
    return ErrorCode();
}

ErrorCode CTransferLocalFile::PutWorkingFileInPlace(const plib::TString& working, const FolderReplacer& overFolder)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string from = working.ToUtf8();
    const std::string to = m_Target.ToUtf8();
    // The new file takes the mode of the file it replaces (as a file written over in place would
    // keep it), set on its own descriptor.
    mode_t mode = 0;
    struct stat old {};
    const bool there = ::lstat(to.c_str(), &old) == 0;
    if (!there) old.st_mode = 0;
    if (there && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Only the working file the job wrote goes over the target: another file put at its name since
    // is not the download.
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat held {};
    if (fd < 0 || ::fstat(fd, &held) != 0 || !m_Identity || m_Identity->Kind != EKind::kWorking ||
        held.st_dev != m_Identity->File.Device || held.st_ino != m_Identity->File.Inode) {
        if (fd >= 0) ::close(fd);
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   Tr(L"its working file was replaced by another file"));
    }
    ::fchmod(fd, mode);
    ::close(fd);
    if (S_ISDIR(old.st_mode) && overFolder) {
        const ErrorCode placed = overFolder(from, to);
        if (!IsErrorCodeSuccess(placed)) return placed;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        // One rename(2): the old file is replaced only by a rename that works.
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   GetErrorText(static_cast<DWORD>(errno)));
    }
    // The target is now the file the job made.
    m_WorkingPath = plib::TString();
    m_Identity->Kind = EKind::kMadeTarget;
    return ErrorCode();
}

bool CTransferLocalFile::RemoveWorkingFile(const plib::TString& working)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string path = working.ToUtf8();
    if (!m_Identity || m_Identity->Kind != EKind::kWorking || working != m_WorkingPath ||
        !IsRecordedFileAt(path, *m_Identity))
        return false;
    if (::unlink(path.c_str()) != 0) {
        plib::GetApplicationLogger()->Write(4, plib::TString(L"Could not delete the working file ") + working + L": " +
                                                   GetErrorText(static_cast<DWORD>(errno)));
        return false;
    }
    m_WorkingPath = plib::TString();
    m_Identity.reset();
    return true;
}

bool CTransferLocalFile::RemoveMadeTarget(bool& other)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string path = m_Target.ToUtf8();
    other = false;
    if (!m_Identity || m_Identity->Kind != EKind::kMadeTarget) return false;
    if (!IsRecordedFileAt(path, *m_Identity)) {
        struct stat info {};
        other = ::lstat(path.c_str(), &info) == 0;
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        plib::GetApplicationLogger()->Write(4, plib::TString(L"Could not delete the part of the cancelled download ") +
                                                   m_Target + L": " + GetErrorText(static_cast<DWORD>(errno)));
        return false;
    }
    m_Identity.reset();
    return true;
}
