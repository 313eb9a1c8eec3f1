// File, folder, temporary-file, special-folder and desktop helpers over POSIX calls.
#include "base/file_utils.h"

#include "base/path_utils.h"
#include "platform/last_error.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace plib {

namespace {

// Turns a path into the narrow bytes that POSIX calls take, through TString::ToAnsi; every helper
// below uses it for each path it hands to the system.
std::string Bytes(const TString& path)
{
    return path.ToAnsi();
}

// A folder text for opendir: "." for the empty text.
std::string FolderBytes(const TString& folder)
{
    return folder.IsEmpty() ? std::string(".") : folder.ToAnsi();
}

// When the last part of a path holds '*' or '?', GetFindData treats that part as a pattern to
// match against the folder's names rather than as one name.
bool HasWildcard(const TString& text)
{
    return text.Find(TString(L"*")) >= 0 || text.Find(TString(L"?")) >= 0;
}

// The deleter lets DirHolder close the folder stream on each return from ReadFolderNames once
// opendir has succeeded.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// The names of a folder (without "." and ".."), in byte order. False when it cannot be opened.
bool ReadFolderNames(const std::string& folder, std::vector<std::string>& names)
{
    DirHolder dir(opendir(folder.c_str()));
    // opendir leaves errno set on failure; SetLastErrorFromErrno hands that reason to the caller.
    if (!dir) {
        SetLastErrorFromErrno();
        return false;
    }
    while (dirent* item = readdir(dir.get())) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        names.emplace_back(item->d_name);
    }
    // Sorting gives a fixed order whatever readdir returns. GetFindData's first match and
    // WalkDirectory's visiting order both follow byte order, so "B" (66) comes before "a" (97).
    std::sort(names.begin(), names.end());
    return true;
}

// stat(2) following links; a dangling link reports itself (lstat).
bool StatEntry(const std::string& path, struct stat& info)
{
    // stat comes first, so a link reports its target's kind and size. When the target is gone,
    // lstat still succeeds and the entry shows as the link itself rather than being skipped.
    if (::stat(path.c_str(), &info) == 0)
        return true;
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

std::string HomeFolder()
{
    // HOME counts only when it is absolute. An empty or relative value falls back to the password
    // database.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    struct passwd record {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the record's strings in this buffer. Any failure gives the empty text: no
    // record, a relative home folder, or a buffer too small (ERANGE, which is not retried).
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// An absolute folder from the environment, or `fallback` under the home folder.
std::string XdgFolder(const char* variable, const char* fallback)
{
    // With XDG_CONFIG_HOME unset or relative and HOME=/home/u, XdgFolder("XDG_CONFIG_HOME",
    // ".config") gives "/home/u/.config". It gives the empty text when no home folder is known.
    const char* value = std::getenv(variable);
    if (value && value[0] == '/')
        return value;
    const std::string home = HomeFolder();
    if (home.empty())
        return std::string();
    return home + "/" + fallback;
}

std::string WithoutTrailingSlashes(std::string path)
{
    // A lone '/' is kept, so the root stays the root. "/a//" becomes "/a", and "///" becomes "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Where a folder lies: its device and, where the kernel tells, its mount's id, so that a bind
// mount of the same file system counts as another one too.
struct CMountPlace {
    dev_t Device = 0;
    std::uint64_t MountId = 0;   // 0: not told
    // The devices must be equal. The mount ids decide only when both are known; a 0 on either side
    // leaves the device alone to decide.
    bool operator==(const CMountPlace& other) const
    {
        return Device == other.Device && (MountId == 0 || other.MountId == 0 || MountId == other.MountId);
    }
};

// `name` in `dirFd` (the folder itself for ""), a link at it followed only with `follow`.
bool GetMountPlace(int dirFd, const char* name, CMountPlace& place, bool follow = true)
{
    struct statx info {};
    // An empty name means the descriptor itself (AT_EMPTY_PATH). Otherwise a link at the name is
    // followed unless `follow` is false. On failure errno holds the reason for the caller.
    if (statx(dirFd, name, name[0] ? (follow ? 0 : AT_SYMLINK_NOFOLLOW) : AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0)
        return false;
    place.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
    // A kernel that does not report mount ids leaves STATX_MNT_ID out of stx_mask. The id is then
    // 0, which operator== treats as unknown.
    place.MountId = (info.stx_mask & STATX_MNT_ID) ? info.stx_mnt_id : 0;
    return true;
}

// Deletes `name` in `parentFd` with everything below it on the mount `place`; `firstError` takes the
// errno of the first failure (0 while none).
bool DeleteTreeAt(int parentFd, const char* name, const CMountPlace& place, int& firstError)
{
    // Keeps only the first errno met across the whole recursion and returns false, so that each
    // failure site can end with `return fail(...)`.
    const auto fail = [&firstError](int error) {
        if (firstError == 0)
            firstError = error;
        return false;
    };
    // Unlinking first removes a file or link in one call. A name already gone (ENOENT) counts as
    // deleted, so entries that vanish during the walk cause no failure.
    if (unlinkat(parentFd, name, 0) == 0)
        return true;
    if (errno == ENOENT)
        return true;
    // A folder gives EISDIR, or EPERM as POSIX allows; EPERM is also what a file that may not be
    // deleted gives (immutable, another's in a sticky folder).
    const int unlinkError = errno;
    if (unlinkError != EISDIR && unlinkError != EPERM)
        return fail(unlinkError);
    // O_NOFOLLOW keeps the walk from entering a link that stands where the folder was. The walk
    // leaves the tree only if a folder really lies below it.
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (ENOTDIR), or a link (ELOOP): the unlink's own reason is the failure's.
        const int error = errno;
        return fail(error == ENOTDIR || error == ELOOP ? unlinkError : error);
    }
    CMountPlace own;
    // The folder's own descriptor is measured, so the place belongs to what was actually opened
    // and not to whatever the name points at later.
    if (!GetMountPlace(fd, "", own)) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
    if (!(own == place)) {
        // A mount point: what is mounted there is no part of this tree.
        close(fd);
        return fail(EXDEV);
    }
    // On success fdopendir owns fd and closedir releases it. On failure fd is still ours, so it is
    // closed here after errno is saved.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
    // All names are gathered before any deletion, so removing entries does not disturb the readdir
    // walk over this same folder.
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    bool ok = true;
    // Every child is tried even after one fails, so as much as can go is removed. `ok` records
    // that something stayed; firstError holds the first reason.
    for (const std::string& child : names) {
        if (!DeleteTreeAt(fd, child.c_str(), place, firstError))
            ok = false;
    }
    closedir(dir);   // also closes fd
    // The folder goes last, after its contents; ENOENT means it is already gone. When a child
    // stayed, rmdir fails too, but firstError keeps the child's earlier reason.
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        ok = fail(errno);
    return ok;
}

// Finds an executable for a bare program name along $PATH; a name with '/' is taken as it is.
std::string ResolveProgram(const std::string& program)
{
    // A name holding '/' is used as given, relative to the current folder. Only a bare name is
    // searched for along PATH.
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to a fixed list of standard folders.
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // `begin <= size` lets the loop reach the empty piece after a trailing ':'. An empty piece
    // means the current folder: "/bin::/usr/bin" tries "/bin", ".", then "/usr/bin".
    while (begin <= folders.size()) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end > begin ? folders.substr(begin, end - begin) : std::string(".");
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return std::string();
}

// Starts `program` with `arguments` (argument 0 included) in a new session, detached from us:
// the intermediate child ends at once and is reaped here, so no zombie stays behind and we never
// wait for the program. True when the exec succeeded; otherwise the last error holds the reason.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    const std::string resolved = ResolveProgram(program);
    if (resolved.empty()) {
        SetLastError(ENOENT);
        return false;
    }
    // argv points into the strings of `arguments`. It ends with the null pointer that execv
    // requires.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The pipe carries an errno back from the child or grandchild. O_CLOEXEC closes the write end
    // at a successful exec, so the parent then reads end of file. A failure sends the bytes of one
    // int.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        SetLastErrorFromErrno();
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        close(report[0]);
        // The new session detaches the program from our controlling terminal. The second fork
        // makes the program no session leader and hands it to init once the middle child exits.
        setsid();
        const pid_t grandchild = fork();
        // The middle child reports a failed second fork through the pipe and exits at once. The
        // parent's waitpid therefore returns quickly and reaps it.
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int error = errno;
                (void)!write(report[1], &error, sizeof error);
            }
            _exit(0);
        }
        // The grandchild starts with no blocked signals and SIGPIPE at its default, whatever it
        // inherited from us. Its standard input reads from /dev/null.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, 0);
            if (devNull > 2)
                close(devNull);
        }
        // Our sockets and files must not reach the started program.
        close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        // execv returns only on failure. That errno goes through the pipe, which is still open
        // here because close-on-exec acts only at a successful exec.
        execv(resolved.c_str(), argv.data());
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent closes its write end, so the read below sees end of file once the children's
    // copies are closed too.
    close(report[1]);
    int status = 0;
    // Reaps the middle child, retrying when a signal interrupts the wait. The middle child exits
    // right after its fork, so this wait is short.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        // The read retries on EINTR, so an interrupted read is not taken for a finished exec.
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A whole errno means the fork or the exec failed. Zero bytes mean the exec succeeded and
    // closed the pipe with it.
    if (got == static_cast<ssize_t>(sizeof error)) {
        SetLastError(static_cast<DWORD>(error));
        return false;
    }
    return true;
}

// A code point above U+FFFF becomes a surrogate pair. For U+1F600, v = 0xF600, the high unit is
// 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
void PutUtf16(std::u16string& out, wchar_t ch)
{
    const auto code = static_cast<std::uint32_t>(ch);
    if (code > 0xFFFF && code <= 0x10FFFF) {
        const std::uint32_t v = code - 0x10000;
        out += static_cast<char16_t>(0xD800 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
        out += static_cast<char16_t>(code);
    }
}

} // namespace

// ---- Shared holders ---------------------------------------------------------------------------

SharedFile CreateSharedFile(std::FILE* file)
{
    // The value -1 gives an empty holder. A null stream still gets a holder whose cell holds null,
    // so callers test *file and not the holder. The stream is closed when the last copy goes.
    if (file == reinterpret_cast<std::FILE*>(-1))
        return SharedFile();
    return SharedFile(new std::FILE*(file), [](std::FILE** cell) {
        if (*cell && *cell != reinterpret_cast<std::FILE*>(-1))
            std::fclose(*cell);
        delete cell;
    });
}

// Closes the stream now and sets the shared cell to null. Every copy then sees null, and the
// deleter later skips the fclose.
void CloseSharedFile(const SharedFile& file)
{
    if (!file)
        return;
    if (*file && *file != reinterpret_cast<std::FILE*>(-1))
        std::fclose(*file);
    *file = nullptr;
}

// Works like CreateSharedFile for a loaded module: -1 gives an empty holder, and dlclose runs when
// the last copy goes unless the cell holds null.
SharedModule CreateSharedModule(void* module)
{
    if (module == reinterpret_cast<void*>(-1))
        return SharedModule();
    return SharedModule(new void*(module), [](void** cell) {
        if (*cell && *cell != reinterpret_cast<void*>(-1))
            dlclose(*cell);
        delete cell;
    });
}

// A negative descriptor gives an empty holder. Otherwise the descriptor is closed when the last
// copy of the holder goes.
SharedHandle CreateSharedHandle(int fd)
{
    if (fd < 0)
        return SharedHandle();
    return SharedHandle(new int(fd), [](const int* cell) {
        close(*cell);
        delete cell;
    });
}

// ---- Directory entries ------------------------------------------------------------------------

WIN32_FIND_DATAW MakeFindData(const TString& name, const struct stat& info)
{
    // Builds a find record from stat. A folder gets the directory attribute and size 0. A file
    // without the owner's write bit counts as read-only, and a name starting with '.' counts as
    // hidden.
    WIN32_FIND_DATAW entry{};
    DWORD attributes = 0;
    const bool folder = S_ISDIR(info.st_mode);
    if (folder)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((info.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name.Length() > 0 && name[0] == L'.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    // An entry with none of the three attributes gets FILE_ATTRIBUTE_NORMAL alone. The creation
    // time then copies the modification time.
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    entry.dwFileAttributes = attributes;
    entry.ftLastWriteTime = TimespecToFileTime(info.st_mtim);
    entry.ftCreationTime = entry.ftLastWriteTime;
    entry.ftLastAccessTime = TimespecToFileTime(info.st_atim);
    SetFindDataSize(entry, folder ? 0 : static_cast<ULONGLONG>(info.st_size));
    entry.cFileName = name.ToStdWString();
    return entry;
}

bool GetFindData(const TString& path, WIN32_FIND_DATAW& entry)
{
    // With a pattern, the result is the first name in byte order that matches and can be stat'ed.
    // The search gives ENOENT when no name qualifies.
    entry = WIN32_FIND_DATAW{};
    const TString name = GetFileNameFromPath(path);
    if (HasWildcard(name)) {
        const TString folder = GetParentPath(path);
        std::vector<std::string> names;
        if (!ReadFolderNames(FolderBytes(folder), names))
            return false;
        for (const std::string& candidate : names) {
            const TString candidateName(candidate);
            if (!MatchesWildcard(candidateName, name))
                continue;
            struct stat info {};
            if (!StatEntry(Bytes(folder) + candidate, info))
                continue;
            entry = MakeFindData(candidateName, info);
            return entry.dwFileAttributes != 0;
        }
        SetLastError(ENOENT);
        return false;
    }
    struct stat info {};
    if (path.IsEmpty() || !StatEntry(Bytes(path), info))
        return false;
    TString shown = name;
    // A path that ends in '/' has no last name. The name shown is then taken from the normalized
    // path with its trailing slashes removed.
    if (shown.IsEmpty())
        shown = GetFileNameFromPath(NormalizePath(path).TrimRight(L"/"));
    entry = MakeFindData(shown, info);
    return entry.dwFileAttributes != 0;
}

ULONGLONG GetFindDataFileSize(const WIN32_FIND_DATAW& entry)
{
    return GetFindDataSize(entry);
}

// ---- Files and folders ------------------------------------------------------------------------

bool PathExists(const TString& path)
{
    // lstat is used, so a dangling link counts as existing. DirectoryExists uses stat instead, so
    // a link to a folder counts as a folder there.
    struct stat info {};
    if (path.IsEmpty())
        return false;
    if (::lstat(Bytes(path).c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool DirectoryExists(const TString& path)
{
    struct stat info {};
    if (path.IsEmpty())
        return false;
    if (::stat(Bytes(path).c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return S_ISDIR(info.st_mode);
}

ULONGLONG GetFileSizeByPath(const TString& path)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The holder closes fd on every
    // later return.
    const int fd = ::open(Bytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    SharedHandle holder = CreateSharedHandle(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    // Anything but a regular file gives 0 without setting an error. The caller cannot tell it from
    // an empty file by the result alone.
    if (!S_ISREG(info.st_mode))
        return 0;
    return static_cast<ULONGLONG>(info.st_size);
}

SharedHandle OpenFileForWrite(const TString& path)
{
    // O_CREAT is not passed, so only an existing regular file opens. A link at the name is refused
    // through O_NOFOLLOW in OpenOwnFileForWriting.
    const int fd = OpenOwnFileForWriting(path, O_WRONLY);
    if (fd < 0)
        return SharedHandle();
    return CreateSharedHandle(fd);
}

// What keeps `fd`, opened with O_NONBLOCK, from being used as a regular file (0: nothing): it is
// another kind of entry (EISDIR, EINVAL), or it could not be looked at, emptied (`truncate`) or made
// blocking again (errno).
static int TakeRegularFile(int fd, bool truncate)
{
    // The kind is checked on the open descriptor itself, so what gets truncated or written is
    // exactly what was checked.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (truncate && ::ftruncate(fd, 0) != 0)
        return errno;
    // O_NONBLOCK was needed only to open without waiting. It is cleared so that later reads and
    // writes block as usual.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int OpenOwnFileForWriting(const TString& path, int flags, mode_t mode, bool* created)
{
    if (created)
        *created = false;
    const std::string name = Bytes(path);
    // Only the access bits go to open(). O_CREAT is done by a separate O_EXCL open, and O_TRUNC by
    // ftruncate after the kind check, so nothing is emptied before it is known to be a regular
    // file.
    const int access = flags & (O_WRONLY | O_RDWR | O_APPEND);
    const int opening = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    // A file removed between the two opens, or made between them, is looked for again.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        fd = ::open(name.c_str(), opening);
        if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
            break;
        fd = ::open(name.c_str(), opening | O_CREAT | O_EXCL, mode);
        if (fd >= 0 && created)
            *created = true;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    const int error = TakeRegularFile(fd, (flags & O_TRUNC) != 0);
    if (error != 0) {
        ::close(fd);
        // close may change errno, so the saved reason is put back before it is recorded.
        errno = error;
        SetLastErrorFromErrno();
        return -1;
    }
    return fd;
}

TString GetOwnFileErrorText()
{
    // ELOOP comes from O_NOFOLLOW meeting a link at the name. The text shown for it is clearer
    // than the system's generic message.
    if (GetLastError() == ELOOP)
        return TString(L"a link stands there");
    return GetErrorText();
}

// On any failure the result is a holder whose stream is null, with the last error set, so callers
// test *file.
SharedFile OpenRegularFile(const TString& path)
{
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever.
    const int fd = ::open(Bytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return CreateSharedFile(nullptr);
    }
    int error = TakeRegularFile(fd, false);
    // On success fdopen takes over fd. On failure fd is closed here and the first reason is kept.
    std::FILE* file = error == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (error == 0) error = errno;
        ::close(fd);
        errno = error;
        SetLastErrorFromErrno();
    }
    return CreateSharedFile(file);
}

bool WriteFileBytes(const TString& path, std::size_t count, const void* data)
{
    // The "e" in the mode sets close-on-exec. CloseSharedFile closes the stream before the return,
    // so the written bytes have left the stream's buffer by then.
    SharedFile file = CreateSharedFile(std::fopen(Bytes(path).c_str(), "wbe"));
    if (!*file) {
        SetLastErrorFromErrno();
        return false;
    }
    if (count != 0)
        std::fwrite(data, 1, count, *file);
    CloseSharedFile(file);
    return true;
}

void WriteVectorToFile(const std::vector<char>& bytes, const TString& path)
{
    WriteFileBytes(path, bytes.size(), bytes.data());
}

std::vector<char> ReadFileBytes(const TString& path)
{
    // A file that cannot be opened gives the same empty result as an empty file. The bytes are
    // read in 2048-byte chunks until fread returns 0.
    std::vector<char> bytes;
    SharedFile file = OpenRegularFile(path);
    if (!*file)
        return bytes;
    char chunk[2048];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, *file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

TString ReadTextFile(const TString& path)
{
    const SharedFile file = OpenRegularFile(path);
    if (!*file)
        return TString();
    std::vector<char> bytes;
    char chunk[2048];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, *file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);

    // A leading FF FE marks UTF-16 little-endian. Each later byte pair forms one unit, low byte
    // first, so bytes 41 00 give 0x0041. A last odd byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
        return FromUtf16(units.data(), units.size());
    }
    // Narrow text: every byte, zero bytes included, goes through the lossless "ANSI" decoder.
    return TString(std::string(bytes.begin(), bytes.end()));
}

TString ReadTextFileTail(const TString& path, std::size_t maxBytes, bool& whole)
{
    // `whole` stays true when the whole file is returned. A file starting with FF FE, or one of at
    // most maxBytes, goes through ReadTextFile and is read whole.
    whole = true;
    const SharedFile file = CreateSharedFile(std::fopen(Bytes(path).c_str(), "rbe"));
    if (!*file) {
        SetLastErrorFromErrno();
        return TString();
    }
    unsigned char mark[2] = {0, 0};
    const std::size_t markBytes = std::fread(mark, 1, sizeof mark, *file);
    if (std::fseek(*file, 0, SEEK_END) != 0) return TString();
    const long size = std::ftell(*file);
    if ((markBytes == 2 && mark[0] == 0xFF && mark[1] == 0xFE) || size < 0 || static_cast<std::size_t>(size) <= maxBytes)
        return ReadTextFile(path);
    whole = false;
    // One byte more in front: a line break there means that the tail starts a line.
    if (std::fseek(*file, size - static_cast<long>(maxBytes) - 1, SEEK_SET) != 0) return TString();
    std::vector<char> bytes(maxBytes + 1);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), *file));
    const auto lineStart = std::find(bytes.begin(), bytes.end(), '\n');
    // When no line feed occurs in the bytes read, the result is empty, because no line start is
    // known.
    const auto from = lineStart == bytes.end() ? bytes.end() : lineStart + 1;
    return TString(std::string(from, bytes.end()));
}

// Writes FF FE and then each wchar_t as UTF-16 little-endian. A null or empty `text` leaves only
// the mark in the file.
bool WriteUnicodeTextFile(const TString& path, const wchar_t* text)
{
    const SharedFile file = CreateSharedFile(std::fopen(Bytes(path).c_str(), "wbe"));
    if (!*file) {
        SetLastErrorFromErrno();
        return false;
    }
    const unsigned char mark[2] = {0xFF, 0xFE};
    if (std::fwrite(mark, 1, 2, *file) != 2)
        return false;
    std::u16string units;
    for (const wchar_t* p = text; p && *p; ++p) {
        units.clear();
        PutUtf16(units, *p);
        for (char16_t unit : units) {
            // Low byte first, matching the FF FE mark written above and the order that
            // ReadTextFile decodes.
            const unsigned char pair[2] = {static_cast<unsigned char>(unit & 0xFF),
                                           static_cast<unsigned char>(unit >> 8)};
            if (std::fwrite(pair, 1, 2, *file) != 2) {
                SetLastErrorFromErrno();
                return false;
            }
        }
    }
    // fflush brings out write errors while they can still be reported. The holder closes the
    // stream when it goes.
    if (std::fflush(*file) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CreateDirectoryRecursive(const TString& path, mode_t mode)
{
    // Existing folders and the empty path count as done. Parents are made first, outermost first,
    // through the recursion.
    if (path.IsEmpty() || DirectoryExists(path))
        return true;
    const TString parent = GetParentPath(path);
    // When GetParentPath cannot shorten the path, the chain has reached its top without finding a
    // folder, so the call fails.
    if (parent == path)
        return false;
    // The parent's own reason: a folder under one that could not be made is missing, never the cause.
    if (!CreateDirectoryRecursive(parent, mode))
        return false;
    if (::mkdir(Bytes(path).c_str(), mode) == 0)
        return true;
    const int error = errno;
    // EEXIST together with an existing folder means someone else made it meanwhile, which counts
    // as success.
    if (error == EEXIST && DirectoryExists(path))
        return true;
    // Something that is no folder stands at the name: the chain cannot go through it.
    SetLastError(static_cast<DWORD>(error == EEXIST ? ENOTDIR : error));
    return false;
}

bool DeleteDirectoryRecursive(const TString& path)
{
    if (path.IsEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    // Trailing slashes are removed so that rfind finds the separator before the last name. The
    // root itself is refused with EPERM.
    std::string bytes = WithoutTrailingSlashes(Bytes(path));
    if (bytes == "/") {
        SetLastError(EPERM);
        return false;
    }
    // The tree goes as far as the file system of the folder that holds it reaches.
    const std::size_t slash = bytes.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/x/y" gives "/x". The parent's mount place bounds the
    // walk, so a top that is itself a mount point fails with EXDEV.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : bytes.substr(0, slash);
    CMountPlace place;
    if (!GetMountPlace(AT_FDCWD, parent.c_str(), place)) {
        SetLastErrorFromErrno();
        return false;
    }
    int firstError = 0;
    // On failure the last error is the first errno met in the tree, not the top folder's later
    // ENOTEMPTY.
    if (DeleteTreeAt(AT_FDCWD, bytes.c_str(), place, firstError))
        return true;
    SetLastError(static_cast<DWORD>(firstError));
    return false;
}

// Returns 0 when `path` lies on the mount of `top`, EXDEV when it does not, or the errno of a
// failed look.
int CompareMountOf(const TString& top, const TString& path)
{
    // The top as named (a link there leads to the folder chosen); the path's own name not followed.
    CMountPlace topPlace;
    CMountPlace place;
    int fd = open(WithoutTrailingSlashes(Bytes(top)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const bool known = GetMountPlace(fd, "", topPlace);
    // errno is saved before close can change it.
    const int error = errno;
    close(fd);
    if (!known)
        return error;
    if (!GetMountPlace(AT_FDCWD, WithoutTrailingSlashes(Bytes(path)).c_str(), place, false))
        return errno;
    return place == topPlace ? 0 : EXDEV;
}

int DeleteEntryBelow(const TString& top, const TString& path, bool folder, TString* where, bool followTop)
{
    const std::string root = WithoutTrailingSlashes(Bytes(top));
    const std::string bytes = WithoutTrailingSlashes(Bytes(path));
    // The path must lie strictly below `top`. With top "/srv/data", "/srv/data/a/b" passes, while
    // "/srv/data" and "/srv/database" give EXDEV.
    const std::string prefix = root == "/" ? root : root + "/";
    const auto stop = [where](const std::string& at, int error) {
        if (where)
            *where = TString(at);
        return error;
    };
    if (root.empty() || bytes.size() <= prefix.size() || bytes.compare(0, prefix.size(), prefix) != 0)
        return stop(bytes, EXDEV);
    // With followTop false, a link standing at `top` itself is refused as well.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followTop ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return stop(root, errno);
    CMountPlace place;
    if (!GetMountPlace(fd, "", place)) {
        const int error = errno;
        close(fd);
        return stop(root, error);
    }
    // The folders on the way, each opened in the one above it, none through a link; each must lie
    // on the mount of `top`.
    std::size_t start = prefix.size();
    // Each part is opened inside the one before with O_NOFOLLOW, so a link placed on the way
    // cannot lead outside `top`. "." and ".." are refused.
    for (std::size_t slash; (slash = bytes.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = bytes.substr(start, slash - start);
        // Empty parts from doubled slashes are passed over.
        if (name.empty())
            continue;
        const std::string at = bytes.substr(0, slash);
        if (name == "." || name == "..") {
            close(fd);
            return stop(at, EXDEV);
        }
        const int inner = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        if (inner < 0) {
            // A link stands there (ELOOP, or ENOTDIR where the kernel checks the kind first).
            struct stat info {};
            // Some kernels report a link as ENOTDIR. fstatat on the name tells a link apart from a
            // plain file, so links report ELOOP in both cases.
            if (error == ENOTDIR && fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                error = ELOOP;
            close(fd);
            return stop(at, error);
        }
        close(fd);
        fd = inner;
        CMountPlace own;
        // When the look fails, own.Device stays 0 and errno is the reason. A successful look on
        // another mount gives EXDEV.
        if (!GetMountPlace(fd, "", own) || !(own == place)) {
            error = errno;
            close(fd);
            return stop(at, own.Device == 0 ? error : EXDEV);
        }
    }
    const std::string name = bytes.substr(start);
    CMountPlace own;
    int result = 0;
    // The last name is not followed, so a link is removed itself and not its target. "." and ".."
    // are refused.
    if (name == "." || name == "..")
        result = EXDEV;
    else if (!GetMountPlace(fd, name.c_str(), own, false))
        result = errno;
    else if (!(own == place))
        result = EXDEV;   // the entry itself is a mount point
    else if (unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
        result = errno;
    close(fd);
    // `where` is set only on failure. It names the part of the path at which the work stopped.
    return result == 0 ? 0 : stop(bytes, result);
}

bool RenameWithoutReplacing(const TString& from, const TString& to)
{
    const std::string source = Bytes(from);
    const std::string target = Bytes(to);
    // RENAME_NOREPLACE refuses an existing target with EEXIST in the same step as the rename.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means the flag is not supported here. Any other error is the rename's real
    // reason.
    if (errno != EINVAL && errno != ENOSYS) {
        SetLastErrorFromErrno();
        return false;
    }
    // A file system without the no-replace flag: look, then rename.
    struct stat info {};
    // The fallback checks and then renames. lstat is used so that a dangling link at the target
    // also counts as taken.
    if (lstat(target.c_str(), &info) == 0) {
        SetLastError(EEXIST);
        return false;
    }
    if (rename(source.c_str(), target.c_str()) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

// ---- Temporary files --------------------------------------------------------------------------

TString GetTempFolder()
{
    // TMPDIR counts only when absolute; otherwise "/tmp" is used. The result always ends with '/'.
    const char* value = std::getenv("TMPDIR");
    std::string folder = value && value[0] == '/' ? std::string(value) : std::string("/tmp");
    if (folder.back() != '/')
        folder += '/';
    return TString(folder);
}

TString GetTempFilePath(const TString& folder)
{
    std::string base = folder.IsEmpty() ? GetTempFolder().ToAnsi() : folder.ToAnsi();
    if (base.back() != '/')
        base += '/';
    std::string name = base + "~XXXXXX.tmp";
    // mkostemps replaces the six X's and keeps the 4-character ".tmp" suffix. The file is created
    // and closed, so the caller gets the name of an empty file that already exists.
    const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return TString();
    }
    close(fd);
    return TString(name);
}

// ---- Sizes, drives, special folders, own path ---------------------------------------------------

CByteSizeText SplitByteSize(ULONGLONG size)
{
    // The unit changes at 1000, not 1024. 1536 gives "1.50 KB", and 1,048,000 (1023.4 KB) gives
    // 0.99 MB, truncated.
    if (size < 1024)
        return {TString::FromInt64(static_cast<std::int64_t>(size)), TString(L"bytes")};
    static const wchar_t* const kUnits[] = {L"KB", L"MB", L"GB", L"TB", L"PB", L"EB"};
    int unit = 0;
    // 128-bit arithmetic keeps size * 100 from overflowing for sizes near 2^64. The divisor goes
    // at most to 1024^6 (EB).
    unsigned __int128 divisor = 1024;
    while (size / divisor >= 1000 && unit < 5) {
        divisor *= 1024;
        ++unit;
    }
    // Hundredths of the unit, truncated.
    const auto hundredths = static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * 100) / divisor);
    const std::uint64_t whole = hundredths / 100;
    wchar_t text[64];
    // Three significant digits at most: 100 and above shows no decimals, 10 to 99 shows one, and
    // below 10 shows two. Every digit is truncated.
    if (whole >= 100)
        std::swprintf(text, 64, L"%llu", static_cast<unsigned long long>(whole));
    else if (whole >= 10)
        std::swprintf(text, 64, L"%llu.%llu", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>((hundredths / 10) % 10));
    else
        std::swprintf(text, 64, L"%llu.%02llu", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(hundredths % 100));
    return {TString(text), TString(kUnits[unit])};
}

TString FormatByteSize(ULONGLONG size)
{
    const CByteSizeText parts = SplitByteSize(size);
    // For example, 1536 bytes become "1.50 KB".
    return parts.Number + L" " + parts.Unit;
}

std::vector<TString> ListLogicalDrives()
{
    // The file system has one root, so that root is the only drive.
    return {TString(L"/")};
}

TString GetSpecialFolderPath(int csidl)
{
    std::string folder;
    switch (csidl) {
    case CSIDL_APPDATA:
        folder = XdgFolder("XDG_CONFIG_HOME", ".config");
        break;
    case CSIDL_LOCAL_APPDATA:
        folder = XdgFolder("XDG_DATA_HOME", ".local/share");
        break;
    case CSIDL_COMMON_APPDATA: {
        const char* dirs = std::getenv("XDG_CONFIG_DIRS");
        // Uses the first entry of XDG_CONFIG_DIRS when it is absolute. Otherwise "/etc/xdg" is
        // used.
        std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : std::string();
        folder = !first.empty() && first[0] == '/' ? first : std::string("/etc/xdg");
        break;
    }
    case CSIDL_PERSONAL:
        folder = HomeFolder();
        break;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: {
        folder = HomeFolder();
        // The home folder's Desktop subfolder when it exists; otherwise the home folder itself.
        if (!folder.empty() && DirectoryExists(TString(folder + "/Desktop")))
            folder += "/Desktop";
        break;
    }
    case CSIDL_DRIVES:
        return TString(L"/");
    case CSIDL_PROGRAM_FILES_COMMON:
    case CSIDL_PROGRAM_FILES_COMMONX86:
        // The common program folder is the folder that holds our own executable.
        folder = GetParentPath(GetModulePath()).ToAnsi();
        break;
    default:
        return TString();
    }
    // Unknown ids, and folders that cannot be found, give the empty text. Trailing slashes are
    // removed.
    if (folder.empty())
        return TString();
    return TString(WithoutTrailingSlashes(folder));
}

TString GetModulePath()
{
    // /proc/self/exe is a link to our executable, which ReadSymbolicLink resolves.
    return ReadSymbolicLink(TString(L"/proc/self/exe"));
}

TString ReadSymbolicLink(const TString& path)
{
    const std::string link = path.ToAnsi();
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink adds no terminator and silently cuts a target that does not fit. A result that
        // fills the buffer may be cut, so the buffer doubles and the read repeats.
        const ssize_t got = readlink(link.c_str(), buffer.data(), buffer.size());
        if (got < 0) {
            SetLastErrorFromErrno();
            return TString();
        }
        if (static_cast<std::size_t>(got) < buffer.size())
            return TString(std::string(buffer.data(), static_cast<std::size_t>(got)));
        buffer.resize(buffer.size() * 2);
    }
}

// ---- The desktop ------------------------------------------------------------------------------

bool ShellOpenFile(const TString& verb, const TString& file, void* owner, const TString& parameters)
{
    if (file.IsEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    TString target = file;
    if (!IsAbsolutePath(target)) {
        std::vector<char> cwd(4096);
        // getcwd fails with ERANGE when the buffer is too small. The buffer then doubles; any
        // other error ends the call.
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) {
                SetLastErrorFromErrno();
                return false;
            }
            cwd.resize(cwd.size() * 2);
        }
        target = CombinePath(TString(std::string(cwd.data())), target);
    }
    // A launcher names a command line that the desktop would run: never for an opened file.
    if (GetFileExtension(target).ToLower() == TString(L"desktop")) {
        SetLastError(EPERM);
        return false;
    }
    // True means xdg-open was started, not that the file opened.
    return SpawnDetached("xdg-open", {"xdg-open", target.ToAnsi()});
}

bool StartProgram(const TString& program, const std::vector<TString>& arguments)
{
    if (program.IsEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    // Argument 0 is the program text as given. SpawnDetached looks up a bare name along PATH.
    std::vector<std::string> argv{program.ToAnsi()};
    for (const TString& argument : arguments)
        argv.push_back(argument.ToAnsi());
    return SpawnDetached(program.ToAnsi(), argv);
}

// ---- Folder walks -----------------------------------------------------------------------------

bool MatchesPattern(const TString& path, const TString& pattern)
{
    // The entry must exist, counted with lstat so that a dangling link counts, and its last name
    // must match the pattern.
    return PathExists(path) && MatchesWildcard(GetFileNameFromPath(path), pattern);
}

bool WalkDirectory(const TString& folder, const TString& pattern, const WalkCallback& callback,
                   bool recursive, bool filter)
{
    TString base = folder;
    // base ends with '/', so entry paths are made by plain concatenation.
    if (!base.IsEmpty() && base[static_cast<std::size_t>(base.Length() - 1)] != L'/')
        base += TString(L"/");

    std::vector<std::string> names;
    if (!ReadFolderNames(FolderBytes(base), names))
        return true;   // a missing folder is not an error

    const std::string baseBytes = base.ToAnsi();
    for (const std::string& nameBytes : names) {
        const TString name(nameBytes);
        const bool matches = MatchesWildcard(name, pattern);
        // With `filter` false, a name that does not match is skipped entirely, folders included.
        // With `filter` true it is still descended into; only the callback is kept to matches.
        if (!filter && !matches)
            continue;
        const std::string full = baseBytes + nameBytes;
        struct stat info {};
        if (!StatEntry(full, info))
            continue;   // vanished meanwhile
        const WIN32_FIND_DATAW entry = MakeFindData(name, info);

        struct stat own {};
        // Links to folders are not descended into, so a link loop cannot recurse forever. The
        // callback still receives them, with the target's kind.
        const bool isLink = ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        if (IsDirectoryEntry(entry) && recursive && !isLink) {
            // A folder's contents are visited before the folder's own callback. A stop inside them
            // ends the whole walk with false.
            if (!WalkDirectory(base + name, pattern, callback, recursive, filter))
                return false;
        }
        if (!matches)
            continue;
        bool stop = false;
        // The callback receives `base`, ending with '/', and an entry that holds only the name.
        // Setting `stop` ends the walk.
        callback(base, entry, stop);
        if (stop)
            return false;
    }
    return true;
}

std::vector<WIN32_FIND_DATAW> ListFilesWithData(const TString& folder, const TString& pattern)
{
    std::vector<WIN32_FIND_DATAW> entries;
    // The walk does not recurse. Each entry's name becomes its full path.
    WalkDirectory(folder, pattern,
                  [&entries](const TString& base, const WIN32_FIND_DATAW& entry, bool&) {
                      WIN32_FIND_DATAW copy = entry;
                      copy.cFileName = base.ToStdWString() + entry.cFileName;
                      entries.push_back(std::move(copy));
                  },
                  false, true);
    return entries;
}

std::vector<TString> ListFilePaths(const TString& folder, const TString& pattern)
{
    std::vector<TString> paths;
    WalkDirectory(folder, pattern,
                  [&paths](const TString& base, const WIN32_FIND_DATAW& entry, bool&) {
                      // The path is base plus name, for example "logs/" + "a.txt" giving
                      // "logs/a.txt".
                      paths.push_back(base + TString(entry.cFileName));
                  },
                  false, true);
    return paths;
}

} // namespace plib
