// The owner of the local files a download job writes (see transfer_local_file.h).
#include "queue/transfer_local_file.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "language/translation.h"
#include "platform/last_error.h"

#include "base/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>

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

bool BearsMark(int fd, std::uint64_t mark)
{
    std::uint64_t found = 0;
    const ssize_t length = ::fgetxattr(fd, kMarkAttribute, &found, sizeof found);
    if (length < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;
    return length == static_cast<ssize_t>(sizeof found) && found == mark;
}

// ---- The list of the working files this run makes ----

plib::TString JournalFolder() { return plib::GetDataFolder() + L"TransferFiles/"; }

std::string JournalName(std::uint64_t mark)
{
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".list", mark);
    return name;
}

// One line of a list: kind, mark, device, inode and the path's bytes, in hex (a path may hold any
// byte).
std::string JournalLine(const CTransferLocalFile::SIdentity& identity, const std::string& path)
{
    char head[96];
    std::snprintf(head, sizeof head, "%" PRIx32 " %" PRIx64 " %" PRIx64 " %" PRIx64 " ",
                  static_cast<std::uint32_t>(identity.Kind), identity.Mark, static_cast<std::uint64_t>(identity.File.Device),
                  static_cast<std::uint64_t>(identity.File.Inode));
    std::string line = head;
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char byte : path) {
        line += digits[byte >> 4];
        line += digits[byte & 15];
    }
    return line + "\n";
}

bool ParseJournalLine(const std::string& line, CTransferLocalFile::SIdentity& identity, std::string& path)
{
    std::uint32_t kind = 0;
    std::uint64_t mark = 0, device = 0, inode = 0;
    char hex[8192];
    if (line.size() >= sizeof hex ||
        std::sscanf(line.c_str(), "%" SCNx32 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %8191s", &kind, &mark, &device, &inode,
                    hex) != 5)
        return false;
    const std::string text = hex;
    if (text.size() % 2 != 0) return false;
    path.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) path += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    identity = CTransferLocalFile::SIdentity{static_cast<CTransferLocalFile::EKind>(kind),
                                             plib::FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)}, mark};
    return true;
}

// A row a run completed: "row-complete", the row's key, proof and bytes, and the identity and path
// of a download's file as a working file's line has them (kind 0 without a file). The word leads so
// that readers of working files' lines, older ones too, pass the line by.
constexpr char kCompletedRowWord[] = "row-complete ";

std::string CompletedRowLine(const CTransferLocalFile::SCompletedRow& row, const std::string& target)
{
    char head[96];
    std::snprintf(head, sizeof head, "%s%" PRIx64 " %" PRIx32 " %" PRIx64 " ", kCompletedRowWord, row.RecordId,
                  static_cast<std::uint32_t>(row.Proof), row.Bytes);
    return head + JournalLine(row.File.value_or(CTransferLocalFile::SIdentity{}), target);
}

bool ParseCompletedRowLine(const std::string& line, CTransferLocalFile::SCompletedRow& row)
{
    const std::size_t word = sizeof kCompletedRowWord - 1;
    if (line.compare(0, word, kCompletedRowWord) != 0) return false;
    std::uint32_t proof = 0;
    int used = 0;
    if (std::sscanf(line.c_str() + word, "%" SCNx64 " %" SCNx32 " %" SCNx64 " %n", &row.RecordId, &proof, &row.Bytes,
                    &used) != 3)
        return false;
    row.Proof = static_cast<std::int32_t>(proof);
    CTransferLocalFile::SIdentity identity;
    std::string path;
    if (!ParseJournalLine(line.substr(word + static_cast<std::size_t>(used)), identity, path)) return false;
    row.File.reset();
    if (identity.Kind != CTransferLocalFile::EKind::kNone) row.File = identity;
    return true;
}

// This run's list, made and locked on first use; -1 where the data folder refuses it (the working
// files are then made without it, and only a row names them).
std::mutex& JournalMutex()
{
    static std::mutex mutex;
    return mutex;
}

int OwnJournal()
{
    static int fd = -1;
    if (fd >= 0) return fd;
    plib::CreateDirectoryRecursive(plib::GetDataFolder() + L"TransferFiles", 0700);
    const plib::TString path = JournalFolder() + plib::TString::FromUtf8(JournalName(CTransferLocalFile::RunMark()));
    const int opened = plib::OpenOwnFileForWriting(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (opened < 0) return -1;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        ::close(opened);
        return -1;
    }
    fd = opened;
    return fd;
}

void AppendToOwnJournal(const std::string& lines)
{
    std::lock_guard<std::mutex> lock(JournalMutex());
    const int fd = OwnJournal();
    if (fd < 0 || lines.empty()) return;
    if (::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        plib::GetApplicationLogger()->Write(2, plib::TString(L"Could not list a working file in ") + JournalFolder() +
                                                   L": " + GetErrorText(static_cast<DWORD>(errno)));
}

// Another file or folder at the name that a replacing download was to free: it is not the one the
// user answered "Yes" for, and it stays.
ErrorCode NotTheReplacedEntry(const plib::TString& path, bool folder)
{
    if (folder)
        return Ftp::ComposedResult(L"Another folder stands at %s: it is not the one this transfer was to replace, and "
                                   L"it is kept",
                                   Ftp::kError, path);
    return Ftp::ComposedResult(L"Another file stands at %s: it is not the one this transfer was to replace, and it is "
                               L"kept",
                               Ftp::kError, path);
}

// The owners of this run (see FindOtherRowsFile). The registry's lock is never taken while an
// owner's own lock is held; an owner's lock may be taken under it.
std::mutex& OwnersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<const CTransferLocalFile*>& Owners()
{
    static std::set<const CTransferLocalFile*> owners;
    return owners;
}

bool Made(CTransferLocalFile::EKind kind)
{
    return kind == CTransferLocalFile::EKind::kMadeTarget || kind == CTransferLocalFile::EKind::kWorking;
}

}  // namespace

CTransferLocalFile::CTransferLocalFile()
{
    std::lock_guard<std::mutex> lock(OwnersMutex());
    Owners().insert(this);
}

CTransferLocalFile::~CTransferLocalFile()
{
    {
        std::lock_guard<std::mutex> lock(OwnersMutex());
        Owners().erase(this);
    }
    ReleaseHeldLocked();
}

std::optional<plib::EntryIdentity> CTransferLocalFile::FindOtherRowsFile()
{
    std::string target;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        target = m_Target.ToUtf8();
        if (target.empty() || (m_Identity && m_Identity->Kind != EKind::kWorking && IsRecordedFileAt(target, *m_Identity)))
            return std::nullopt;
    }
    const std::optional<plib::EntryIdentity> found = plib::LookAtEntry(target);
    if (!found || found->Folder) return std::nullopt;
    std::lock_guard<std::mutex> lock(OwnersMutex());
    for (const CTransferLocalFile* other : Owners()) {
        if (other == this) continue;
        const std::optional<SIdentity> made = other->GetIdentity();
        if (made && made->Kind == EKind::kMadeTarget && made->File.Device == found->File.Device &&
            made->File.Inode == found->File.Inode && IsRecordedFileAt(target, *made))
            return found;
    }
    return std::nullopt;
}

bool CTransferLocalFile::TakeOtherRowsFile(const plib::EntryIdentity& file, bool replace)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!plib::IsSameEntry(file, plib::LookAtEntry(m_Target.ToUtf8()))) return false;
    if (replace) {
        m_Replaced = file;
    } else {
        m_Identity = SIdentity{EKind::kChosen, file.File, 0};
        m_WorkingPath = plib::TString();
    }
    return true;
}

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

void CTransferLocalFile::HoldLocked(const plib::TString& path, int fd)
{
    ReleaseHeldLocked();
    m_HeldFd = fd;
    m_HeldPath = path;
}

void CTransferLocalFile::ReleaseHeldLocked()
{
    if (m_HeldFd >= 0) ::close(m_HeldFd);
    m_HeldFd = -1;
    m_HeldPath = plib::TString();
}

void CTransferLocalFile::ReleaseHeldFile()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ReleaseHeldLocked();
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

void CTransferLocalFile::NoteReplacedEntry()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Replaced || m_Target.IsEmpty()) return;
    m_Replaced = plib::LookAtEntry(m_Target.ToUtf8());
}

void CTransferLocalFile::ForgetReplacedEntry()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Replaced.reset();
}

std::string CTransferLocalFile::DescribeReplacedEntry() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Replaced) return std::string();
    char text[96];
    std::snprintf(text, sizeof text, "%c %" PRIx64 " %" PRIx64 " %" PRIx64, m_Replaced->Folder ? 'd' : 'f',
                  static_cast<std::uint64_t>(m_Replaced->File.Device), static_cast<std::uint64_t>(m_Replaced->File.Inode),
                  m_Replaced->Born);
    return text;
}

void CTransferLocalFile::RestoreReplacedEntry(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Replaced.reset();
    char kind = 0;
    std::uint64_t device = 0, inode = 0, born = 0;
    if (std::sscanf(text.c_str(), " %c %" SCNx64 " %" SCNx64 " %" SCNx64, &kind, &device, &inode, &born) == 4 &&
        (kind == 'f' || kind == 'd'))
        m_Replaced = plib::EntryIdentity{kind == 'd', plib::FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)},
                                         born};
}

bool CTransferLocalFile::IsReplacedEntry(const std::optional<plib::EntryIdentity>& found) const
{
    return m_Replaced && plib::IsSameEntry(*m_Replaced, found);
}

ErrorCode CTransferLocalFile::RemoveReplacedFile()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string target = m_Target.ToUtf8();
    const std::optional<plib::EntryIdentity> found = plib::LookAtEntry(target);
    // Free already, or a folder there: the replacement an entry beside this one has made (nothing
    // of a folder is ever removed here).
    if (!found || found->Folder) return ErrorCode();
    if (!IsReplacedEntry(found)) return NotTheReplacedEntry(m_Target, false);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return ErrorCode(GetErrorText(static_cast<DWORD>(errno)), Ftp::kError);
    return ErrorCode();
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

bool CTransferLocalFile::IsRecordedFile(int fd, const SIdentity& identity)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != identity.File.Device ||
        info.st_ino != identity.File.Inode)
        return false;
    if (!Made(identity.Kind)) return true;
    return info.st_nlink == 1 && info.st_uid == ::geteuid() && BearsMark(fd, identity.Mark);
}

ErrorCode CTransferLocalFile::OtherFileAt(const plib::TString& path) const
{
    // A folder at the name is no file to keep or replace: a file cannot be written there, and the
    // user reads the system's reason, as from the client that would have opened it.
    struct stat info {};
    if (::lstat(path.ToUtf8().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Ftp::LocalWriteFailure(EISDIR);
    return Ftp::ComposedResult(L"Another file stands at %s: it is not this transfer's, and it is kept", Ftp::kError,
                               path);
}

ErrorCode CTransferLocalFile::CheckTargetBeforeRunLocked()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ReleaseHeldLocked();
    const std::string target = m_Target.ToUtf8();
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return ErrorCode();  // made with the first bytes
    // A row saved before its run's file was known (a kill came first) takes the file that run made,
    // as the ended run listed it.
    if (!m_Identity) m_Identity = FindMadeByEndedRun(target);
    if (m_Identity && m_Identity->Kind != EKind::kWorking) {
        if (!S_ISREG(info.st_mode)) return OtherFileAt(m_Target);
        // Compared on the descriptor that the download then writes: the file checked is the file
        // continued, whatever is put at the name meanwhile.
        const int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // The job's file that this user may not write fails with the system's reason.
            const int error = errno;
            if (IsRecordedFileAt(target, *m_Identity)) return Ftp::LocalWriteFailure(error);
            return OtherFileAt(m_Target);
        }
        if (!IsRecordedFile(fd, *m_Identity)) {
            ::close(fd);
            return OtherFileAt(m_Target);
        }
        HoldLocked(m_Target, fd);
        return ErrorCode();
    }
    if (m_Identity) return ErrorCode();  // a replacing download: the target stays until the end
    return OtherFileAt(m_Target);
}

ErrorCode CTransferLocalFile::CheckTargetBeforeRun()
{
    const ErrorCode checked = CheckTargetBeforeRunLocked();
    if (IsErrorCodeSuccess(checked) || !FindOtherRowsFile()) return checked;
    return Ftp::ComposedResult(L"The file at %s is the download of another transfer in the list: it is kept, and "
                               L"Resume asks whether to replace it",
                               Ftp::kError, GetTarget());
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
            // That file is the one the working file replaces, and no other. The client's download is
            // called off for that other way, not failed: it says so at no error level.
            m_Replaced = plib::LookAtEntry(target);
            return Ftp::ComposedResult(L"The local file %s is not the first part of the server's file: the file is "
                                       L"received whole beside it and replaces it only when complete",
                                       Ftp::kCancelled, m_Target);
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
    // The file the run holds at the target is the one it made; a client that writes by name made the
    // file found there.
    const bool held = m_HeldFd >= 0 && m_HeldPath == m_Target;
    const int fd = held ? ::fcntl(m_HeldFd, F_DUPFD_CLOEXEC, 0)
                        : ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    const bool made = !m_Identity;
    m_Identity = SIdentity{EKind::kMadeTarget, plib::FileIdentity{info.st_dev, info.st_ino}, mark};
    // Listed as soon as it is known: a kill before the saved list names it leaves it found.
    if (made) AppendToOwnJournal(JournalLine(*m_Identity, target));
}

ErrorCode CTransferLocalFile::HoldFor(const plib::TString& path, bool create, int& fd)
{
    fd = -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_HeldFd >= 0 && path == m_HeldPath) {
        fd = ::fcntl(m_HeldFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Ftp::LocalWriteFailure(errno);
        // Emptied for a new start, the target keeps the identity and mark it has.
        if (create && path == m_Target && m_Identity && m_Identity->Kind == EKind::kMadeTarget)
            m_IdentifyCreated = false;
        return ErrorCode();
    }
    if (!create || path != m_Target || !m_IdentifyCreated) return ErrorCode();
    // BeforeCreate found nothing at the name: the target is made now, never over a file put there
    // since, and held.
    const std::string target = m_Target.ToUtf8();
    const int made = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made < 0) {
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::lstat(target.c_str(), &info) == 0) return OtherFileAt(m_Target);
        return Ftp::LocalWriteFailure(error);
    }
    struct stat info {};
    if (::fstat(made, &info) != 0) {
        const int error = errno;
        ::close(made);
        ::unlink(target.c_str());
        return Ftp::LocalWriteFailure(error);
    }
    m_IdentifyCreated = false;
    WriteMark(made, RunMark());
    m_Identity = SIdentity{EKind::kMadeTarget, plib::FileIdentity{info.st_dev, info.st_ino}, RunMark()};
    // Listed as soon as it is made: a kill before the saved list names it leaves it found.
    AppendToOwnJournal(JournalLine(*m_Identity, target));
    HoldLocked(m_Target, made);
    fd = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Ftp::LocalWriteFailure(errno);
    return ErrorCode();
}

ErrorCode CTransferLocalFile::CheckHeldFileInPlace() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_HeldFd < 0) return ErrorCode();
    struct stat held {}, named {};
    if (::fstat(m_HeldFd, &held) == 0 && ::lstat(m_HeldPath.ToUtf8().c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return ErrorCode();
    if (m_HeldPath == m_Target) return OtherFileAt(m_Target);
    return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                               Tr(L"its working file was replaced by another file"));
}

std::optional<std::uint64_t> CTransferLocalFile::GetHeldFileLength(const plib::TString& path) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    struct stat info {};
    if (m_HeldFd < 0 || path != m_HeldPath || ::fstat(m_HeldFd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool CTransferLocalFile::SetFileTime(const plib::TString& path, const timespec& time) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    if (m_HeldFd >= 0 && path == m_HeldPath) return ::futimens(m_HeldFd, times) == 0;
    // A client that wrote by name: the file the job recorded there, opened and compared on its
    // descriptor, which gets the time.
    if (!m_Identity) return false;
    const int fd = ::open(path.ToUtf8().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool set = IsRecordedFile(fd, *m_Identity) && ::futimens(fd, times) == 0;
    ::close(fd);
    return set;
}

ErrorCode CTransferLocalFile::TakeWorkingFile(plib::TString& working, bool& made)
{
    made = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    ReleaseHeldLocked();
    // The earlier run's working file goes on while the very file recorded stands at its name (compared
    // on the descriptor the download then writes). Whatever else stands there now (the user's file at
    // that name, a link) is not the job's: a new working file takes a free name.
    if (!m_WorkingPath.IsEmpty() && m_Identity && m_Identity->Kind == EKind::kWorking) {
        const int fd = ::open(m_WorkingPath.ToUtf8().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && IsRecordedFile(fd, *m_Identity)) {
            HoldLocked(m_WorkingPath, fd);
            working = m_WorkingPath;
            return ErrorCode();
        }
        if (fd >= 0) ::close(fd);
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
    working = plib::TString::FromUtf8(name);
    made = true;
    m_WorkingPath = working;
    HoldLocked(working, fd);
    if (identified) {
        m_Identity = SIdentity{EKind::kWorking, plib::FileIdentity{info.st_dev, info.st_ino}, mark};
        // Listed before its first byte: a kill before the saved list names it leaves it found.
        AppendToOwnJournal(JournalLine(*m_Identity, name));
    } else {
        m_Identity.reset();
    }
    return ErrorCode();
}

ErrorCode CTransferLocalFile::PutWorkingFileInPlace(const plib::TString& working, plib::TString& kept)
{
    kept = plib::TString();
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string from = working.ToUtf8();
    const std::string to = m_Target.ToUtf8();
    // The new file takes the mode of the file it replaces (as a file written over in place would
    // keep it), set on its own descriptor.
    mode_t mode = 0;
    struct stat old {};
    const bool there = ::lstat(to.c_str(), &old) == 0;
    if (!there) old.st_mode = 0;
    // Only what the user answered "Yes" for goes: another file or folder put at the name since is
    // not it.
    if (there && !IsReplacedEntry(plib::LookAtEntry(to))) return NotTheReplacedEntry(m_Target, S_ISDIR(old.st_mode));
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
    if (there && S_ISDIR(old.st_mode)) {
        const ErrorCode placed = PutInPlaceOfFolder(from, to, kept);
        if (!IsErrorCodeSuccess(placed)) return placed;
    } else if (!there ? !plib::RenameWithoutReplacing(working, m_Target) : ::rename(from.c_str(), to.c_str()) != 0) {
        // One rename(2): the old file is replaced only by a rename that works. A name that was free
        // is taken only while it still is.
        const int error = there ? errno : static_cast<int>(::GetLastError());
        if (error == EEXIST) return NotTheReplacedEntry(m_Target, plib::DirectoryExists(m_Target));
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   GetErrorText(static_cast<DWORD>(error)));
    }
    // The target is now the file the job made.
    m_WorkingPath = plib::TString();
    m_Identity->Kind = EKind::kMadeTarget;
    m_Replaced.reset();
    return ErrorCode();
}

ErrorCode CTransferLocalFile::PutInPlaceOfFolder(const std::string& working, const std::string& target, plib::TString& kept)
{
    // The folder goes aside under a free name, the file takes its place, and the folder goes last:
    // where the file cannot be put in place the folder comes back as it was. What went aside is
    // looked at before anything of it is deleted: only the folder recorded goes.
    int error = 0;
    const std::string aside = plib::MakeUnderFreeName(
        target, ".replaced",
        [&](const std::string& name) {
            return plib::RenameWithoutReplacing(plib::TString::FromUtf8(target), plib::TString::FromUtf8(name))
                       ? 0
                       : static_cast<int>(::GetLastError());
        },
        error);
    if (aside.empty())
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   GetErrorText(static_cast<DWORD>(error)));
    const plib::TString asideName = plib::TString::FromUtf8(aside);
    const std::optional<plib::EntryIdentity> moved = plib::LookAtEntry(aside);
    if (!IsReplacedEntry(moved)) {
        const bool folder = moved && moved->Folder;
        if (!plib::RenameWithoutReplacing(asideName, m_Target))
            return Ftp::ComposedResult(L"%s (the old entry is kept as %s)", Ftp::kError,
                                       NotTheReplacedEntry(m_Target, folder), asideName);
        return NotTheReplacedEntry(m_Target, folder);
    }
    if (!plib::RenameWithoutReplacing(plib::TString::FromUtf8(working), m_Target)) {
        const DWORD failed = ::GetLastError();
        plib::RenameWithoutReplacing(asideName, m_Target);
        return Ftp::ComposedResult(L"Could not put the downloaded file in place of %s: %s", Ftp::kError, m_Target,
                                   GetErrorText(failed));
    }
    if (!plib::DeleteDirectoryRecursive(asideName))
        kept = TrFormat(L"Could not delete the replaced %s (kept as %s)", m_Target, asideName) + L": " +
               GetErrorText(::GetLastError());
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

std::size_t CTransferLocalFile::RemoveUnnamedWorkingFiles(const std::vector<SIdentity>& named)
{
    const auto isNamed = [&named](const plib::FileIdentity& file) {
        for (const SIdentity& identity : named)
            if (identity.Kind == EKind::kWorking && identity.File.Device == file.Device &&
                identity.File.Inode == file.Inode)
                return true;
        return false;
    };
    const std::string folder = JournalFolder().ToUtf8();
    const std::string own = JournalName(RunMark());
    std::vector<std::string> lists;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() == own.size() && name.compare(16, 5, ".list") == 0 && name != own) lists.push_back(name);
        }
        ::closedir(dir);
    }
    std::size_t removed = 0;
    for (const std::string& name : lists) {
        std::uint64_t mark = 0;
        if (std::sscanf(name.c_str(), "%16" SCNx64, &mark) != 1) continue;
        const std::string path = folder + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A run that lives holds its list: its files are its own.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        std::string kept;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            SIdentity identity;
            std::string working;
            if (!ParseJournalLine(text.substr(at, end - at), identity, working)) continue;
            const plib::FileIdentity file = identity.File;
            if (identity.Kind == EKind::kMadeTarget) {
                // A part under its final name stays; a row that names its target may take it.
                if (IsRecordedFileAt(working, identity)) kept += JournalLine(identity, working);
                continue;
            }
            if (identity.Kind != EKind::kWorking) continue;
            const std::size_t slash = working.rfind('/');
            const bool workingName =
                working.find(plib::kWorkingEntryMarker, slash == std::string::npos ? 0 : slash) != std::string::npos;
            if (!workingName || !IsRecordedFileAt(working, identity)) continue;  // gone, or not ours any more
            if (isNamed(file)) {
                kept += JournalLine(identity, working);
                continue;
            }
            if (::unlink(working.c_str()) == 0) {
                ++removed;
                plib::GetApplicationLogger()->Write(
                    1, plib::TString(L"Deleted the working file ") + plib::TString::FromUtf8(working) +
                           L", which a run of the client that ended left and no transfer names");
            }
        }
        // The files a row names go on this run's list; the ended run's list goes.
        AppendToOwnJournal(kept);
        ::unlink(path.c_str());
        ::close(fd);
    }
    return removed;
}

void CTransferLocalFile::NoteCompletedRow(const SCompletedRow& row, const plib::TString& target)
{
    if (row.RecordId == 0) return;
    AppendToOwnJournal(CompletedRowLine(row, target.ToUtf8()));
}

std::optional<CTransferLocalFile::SCompletedRow> CTransferLocalFile::FindCompletedRow(std::uint64_t recordId)
{
    // What was read of each list (by its name: the file, and how far), and the rows read from them.
    struct SRead {
        dev_t device = 0;
        ino_t inode = 0;
        off_t offset = 0;
    };
    static std::mutex mutex;
    static std::unordered_map<std::string, SRead> read;
    static std::unordered_map<std::uint64_t, SCompletedRow> completed;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string folder = JournalFolder().ToUtf8();
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() != 21 || name.compare(16, 5, ".list") != 0) continue;
            // Read without its lock: a living run holds it, and appends whole lines.
            const int fd = ::open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat info {};
            if (fd < 0) continue;
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                ::close(fd);
                continue;
            }
            SRead& at = read[name];
            if (at.device != info.st_dev || at.inode != info.st_ino || at.offset > info.st_size) at = SRead{info.st_dev, info.st_ino, 0};
            std::string text;
            char buffer[65536];
            for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, at.offset + static_cast<off_t>(text.size()))) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
            // Whole lines only: a line being written is read at the next call.
            const std::size_t end = text.rfind('\n');
            if (end == std::string::npos) continue;
            at.offset += static_cast<off_t>(end + 1);
            for (std::size_t from = 0, to; from < end; from = to + 1) {
                to = text.find('\n', from);
                SCompletedRow row;
                if (ParseCompletedRowLine(text.substr(from, to - from), row)) completed[row.RecordId] = row;
            }
        }
        ::closedir(dir);
    }
    const auto found = completed.find(recordId);
    if (found == completed.end()) return std::nullopt;
    return found->second;
}

void CTransferLocalFile::TakeCompletedFile(const SIdentity& file)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Identity = file;
    m_WorkingPath = plib::TString();
    m_IdentifyCreated = false;
}

std::optional<CTransferLocalFile::SIdentity> CTransferLocalFile::FindMadeByEndedRun(const std::string& target)
{
    const std::string folder = JournalFolder().ToUtf8();
    std::vector<std::string> lists;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() == 21 && name.compare(16, 5, ".list") == 0) lists.push_back(name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : lists) {
        const std::string path = folder + name;
        const bool own = name == JournalName(RunMark());
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A run that lives holds its list: its files are its own. This run's list holds the files of
        // ended runs that it took over (under their marks), and its own (under its mark: never taken).
        if (!own && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            SIdentity identity;
            std::string made;
            if (!ParseJournalLine(text.substr(at, end - at), identity, made)) continue;
            if (identity.Kind == EKind::kMadeTarget && identity.Mark != RunMark() && made == target &&
                IsRecordedFileAt(made, identity))
                return identity;
        }
    }
    return std::nullopt;
}
