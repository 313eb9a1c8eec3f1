// The Tolvik wrappers on POSIX descriptors (see tolvik.h).
#include "sshlib/tolvik.h"

#include "sshlib/WinErrorMessage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace Tolvik {

namespace {

// This is the tick count of the Unix epoch in FileTime units of 100 nanoseconds.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Paths are converted through the ANSI code page before any system call.
std::string NativePath(const ucs2string& path) { return std::string(dbcsstring(GetAnsiCodePage(), path)); }

// Polls until one descriptor is readable, the time-out (INFINITE: none) runs out (returns -1) or poll
// fails (returns -2, errno set; a closed descriptor gives EBADF). Otherwise the index of a ready one.
int PollReadable(const HANDLE* handles, int count, uint32_t timeoutMs)
{
    // There is room for two descriptors, so count must be 1 or 2.
    pollfd fds[2];
    for (int i = 0; i < count; ++i) {
        // A negative descriptor is rejected here because poll ignores negative entries and would
        // otherwise wait on nothing.
        if (handles[i] < 0) {
            errno = EBADF;
            return -2;
        }
        fds[i] = {handles[i], POLLIN, 0};
    }
    // The deadline is computed once, so a poll restarted after EINTR waits only for the time still
    // left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        int r = poll(fds, nfds_t(count), wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -2;
        }
        for (int i = 0; i < count; ++i) {
            // An invalid descriptor is reported before any index is returned, because its nonzero
            // revents would otherwise read as ready.
            if (fds[i].revents & POLLNVAL) {
                errno = EBADF;
                return -2;
            }
        }
        // When both descriptors are ready, the lower index wins.
        for (int i = 0; i < count; ++i)
            if (fds[i].revents)
                return i;
        // A time-out is reported only after a zero-wait poll finds nothing. For example, with 50
        // ms, the first poll returns 0 with wait 50; the next pass computes wait 0, polls once
        // more, then returns -1.
        if (r == 0 && wait == 0 && timeoutMs != INFINITE)
            return -1;
    }
}

FileTime FromTimespec(const timespec& ts) { return FileTimeFromUnix(ts.tv_sec, uint32_t(ts.tv_nsec)); }

}  // namespace

FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds)
{
    // For example, 1 second and 250 nanoseconds give 10000000 + 2 ticks plus the epoch constant.
    // Times before the FileTime origin are clamped to 0.
    int64_t ticks = seconds * 10000000 + int64_t(nanoseconds / 100) + int64_t(kUnixEpochAsFileTime);
    if (ticks < 0)
        ticks = 0;
    return FileTime{uint32_t(uint64_t(ticks)), uint32_t(uint64_t(ticks) >> 32)};
}

bool FileTimeToUnix(const FileTime& ft, int64_t& seconds, uint32_t& nanoseconds)
{
    uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // A zero FileTime means "no time" and is not converted; CFileSetTime relies on this to leave
    // that time unchanged.
    if (ticks == 0)
        return false;
    int64_t rel = int64_t(ticks) - int64_t(kUnixEpochAsFileTime);
    // Seconds round toward minus infinity so that nanoseconds stay in 0..999999900. For example,
    // one tick before the epoch gives rel -1, seconds -1 and nanoseconds 999999900.
    seconds = rel >= 0 ? rel / 10000000 : -((-rel + 9999999) / 10000000);
    nanoseconds = uint32_t((rel - seconds * 10000000) * 100);
    return true;
}

template <class Code, int Throws>
ucs2string CBase<Code, Throws>::FailureText() const
{
    // The result reads "<operation> failed: <source> error: <code>: <text>". Without a source the
    // code follows "error code: ", and without a text the line ends with ".".
    std::u16string text = m_operation + u" failed: ";
    ucs2string source = Source();
    if (!source.empty())
        text += source + u" error: ";
    else
        text += u"error code: ";
    // The decimal digits are ASCII, so widening them one by one is exact.
    for (char c : std::to_string(static_cast<unsigned long>(m_error)))
        text.push_back(char16_t(c));
    ucs2string errorText = ErrorText();
    if (!errorText.empty())
        text += u": " + errorText;
    else
        text += u".";
    return ucs2string(text);
}

template <int Throws>
ucs2string CWinApiBase<Throws>::ErrorText() const
{
    return GetWinErrorMessage(uint32_t(this->m_error));
}

template <int Throws>
template <class E>
void CWinApiBase<Throws>::Fail(const char16_t* operation, unsigned long code, int systemError)
{
    // The failure is recorded and stored as the library's last error before any throw, so a
    // non-throwing wrapper still leaves it for later inspection.
    this->m_operation = ucs2string(operation);
    this->m_error = code;
    this->m_systemError = systemError;
    SetSshLastError(uint32_t(code));
    RaiseIfFailed<E>();
}

template <int Throws>
template <class E>
void CWinApiBase<Throws>::RaiseIfFailed()
{
    // Only wrappers instantiated with Throws set raise; the others keep the failure in their
    // state.
    if (Throws && this->Failed())
        throw E(MakeException(*this));
}

// ---- CHandle ----

template <int Throws>
CHandle<Throws>::CHandle() : m_handle(INVALID_HANDLE_VALUE), m_owns(true), m_count(new std::atomic<int>(1))
{
}

// A wrapped existing descriptor is not owned, so Release never closes it.
template <int Throws>
CHandle<Throws>::CHandle(HANDLE handle) : m_handle(handle), m_owns(false), m_count(new std::atomic<int>(1))
{
}

template <int Throws>
CHandle<Throws>& CHandle<Throws>::operator=(const CHandle& other)
{
    // The self check and the same-counter check keep Release from dropping the last shared
    // reference, and closing the descriptor, before Share takes it again.
    if (this != &other && m_count != other.m_count) {
        Release();
        Share(other);
    }
    return *this;
}

template <int Throws>
void CHandle<Throws>::Release()
{
    // Only the last sharer closes an owned descriptor and frees the counter. Every caller is
    // detached whether or not it was the last.
    if (m_count && m_count->fetch_sub(1) == 1) {
        if (m_owns && m_handle != INVALID_HANDLE_VALUE)
            close(m_handle);
        delete m_count;
    }
    m_count = nullptr;
    m_handle = INVALID_HANDLE_VALUE;
}

// ---- events ----

template <int Throws>
CEventCreate<Throws>::CEventCreate(bool initialState)
{
    // The event is signalled while the eventfd counter is nonzero, which is exactly when it is
    // readable. Non-blocking mode keeps both set and reset from ever waiting.
    int fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        this->template Fail<EventException>(u"CreateEventW", WinErrorFromErrno(errno));
        return;
    }
    this->Adopt(fd);
}

template <int Throws>
void CEventSet<Throws>::Run(bool set)
{
    if (set) {
        uint64_t one = 1;
        // EAGAIN here means the counter is already at its maximum, so the event is still signalled
        // and the error is ignored.
        if (write(this->Handle(), &one, sizeof one) < 0 && errno != EAGAIN)
            this->template Fail<EventException>(u"SetEvent()", WinErrorFromErrno(errno));
    } else {
        uint64_t value;
        // Reading zeroes the counter. EAGAIN means the counter was already zero, which is already
        // the reset state.
        if (read(this->Handle(), &value, sizeof value) < 0 && errno != EAGAIN)
            this->template Fail<EventException>(u"ResetEvent()", WinErrorFromErrno(errno));
    }
}

template <int Throws>
void CEventGet<Throws>::Run(bool& signalled)
{
    signalled = false;
    HANDLE h = this->Handle();
    // A zero time-out makes this a test that never waits.
    int r = PollReadable(&h, 1, 0);
    if (r == -2)
        this->template Fail<EventException>(u"WaitForSingleObject()", WinErrorFromErrno(errno));
    else
        signalled = r == 0;
}

template <int Throws>
CEventWait<Throws>::CEventWait(HANDLE handle, uint32_t timeoutMs, int& result)
{
    // The result is 0 when signalled and 1 on time-out. It stays 1 when poll fails and the wrapper
    // does not throw.
    result = 1;
    int r = PollReadable(&handle, 1, timeoutMs);
    if (r == -2)
        this->template Fail<EventException>(u"WaitForSingleObject()", WinErrorFromErrno(errno));
    else
        result = r == 0 ? 0 : 1;
}

template <int Throws>
CEventWait<Throws>::CEventWait(const HANDLE (&handles)[2], int& result)
{
    // The result is the index of the signalled handle. It stays 2 when poll fails and the wrapper
    // does not throw.
    result = 2;
    int r = PollReadable(handles, 2, INFINITE);
    if (r == -2)
        this->template Fail<EventException>(u"WaitForMultipleObject()", WinErrorFromErrno(errno));
    else
        result = r;
}

// ---- files ----

template <int Throws>
CFileOpen<Throws>::CFileOpen(const ucs2string& path, uint32_t desiredAccess, uint32_t creationDisposition, uint32_t)
{
    int flags = O_CLOEXEC;
    bool rd = desiredAccess & GENERIC_READ, wr = desiredAccess & GENERIC_WRITE;
    // Asking for neither read nor write access opens the file read-only.
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    // OPEN_EXISTING and any other value add no flags, so opening fails with ENOENT when the file
    // is absent.
    default: break;
    }
    // A file opened to write is one of the program's own: never through a link at its name (ELOOP).
    if (wr)
        flags |= O_NOFOLLOW;
    // The 0666 mode is reduced by the process umask and applies only when the file is created.
    int fd = open(NativePath(path).c_str(), flags, 0666);
    if (fd < 0) {
        const int error = errno;
        uint32_t code = WinErrorFromErrno(error);
        // EEXIST, which comes from CREATE_NEW, is reported as the library's own file-exists code
        // instead of the generic mapping.
        if (error == EEXIST)
            code = SshErrors::kFileExists;
        this->template Fail<FileException>(u"CreateFileW()", code, error);
        return;
    }
    struct stat st;
    // A read-only open of a directory succeeds on POSIX, so a directory is closed and refused
    // afterwards as access denied.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        this->template Fail<FileException>(u"CreateFileW()", SshErrors::kAccessDenied, EISDIR);
        return;
    }
    this->Adopt(fd);
}

// CFileOpen ignores its fourth argument, so the share flags have no effect.
template <int Throws>
CFileGetSize<Throws>::CFileGetSize(const ucs2string& path, uint64_t& size)
    : CFileOpen<Throws>(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE)
{
    size = 0;
    if (this->Succeeded())
        Run(size);
}

template <int Throws>
void CFileGetSize<Throws>::Run(uint64_t& size)
{
    size = 0;
    if (this->Failed())
        return;
    struct stat st;
    if (fstat(this->Handle(), &st) != 0) {
        this->template Fail<FileException>(u"GetFileSize()", WinErrorFromErrno(errno), errno);
        return;
    }
    size = uint64_t(st.st_size);
}

template <int Throws>
void CFileSetPtr<Throws>::Run(int64_t distance, uint32_t moveMethod)
{
    if (this->Failed())
        return;
    // Any move method other than FILE_BEGIN or FILE_END seeks from the current position.
    int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_END ? SEEK_END : SEEK_CUR;
    if (lseek(this->Handle(), off_t(distance), whence) < 0)
        this->template Fail<FileException>(u"SetFilePointer()", WinErrorFromErrno(errno), errno);
}

template <int Throws>
bool CFileOpen<Throws>::SeekForTransfer(int64_t offset, uint32_t moveMethod)
{
    if (this->Failed())
        return false;
    // A zero offset from the current position needs no seek.
    if (moveMethod != FILE_CURRENT || offset != 0) {
        // The seek runs as a non-throwing wrapper on this descriptor. Its error state is then
        // copied, so the throw follows this object's Throws setting.
        CFileSetPtr<0> seek(*this, offset, moveMethod);
        this->m_operation = seek.Operation();
        this->m_error = seek.Error();
        this->m_systemError = seek.SystemError();
        this->template RaiseIfFailed<FileException>();
    }
    return this->Succeeded();
}

template <int Throws>
size_t CFileRead<Throws>::ReadInto(unsigned char* p, size_t n)
{
    size_t done = 0;
    // The loop ends early only at end of file or on an error, so a short count without failure
    // means end of file.
    while (done < n) {
        ssize_t r = read(this->Handle(), p + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            this->template Fail<FileException>(u"ReadFile()", WinErrorFromErrno(errno), errno);
            break;
        }
        if (r == 0)
            break;
        done += size_t(r);
    }
    return done;
}

template <int Throws>
void CFileRead<Throws>::Run(int64_t offset, uint32_t moveMethod, datavect<unsigned char>& dest)
{
    if (!this->SeekForTransfer(offset, moveMethod))
        return;
    size_t got = ReadInto(dest.Data(), dest.Size());
    // The buffer is shrunk to the bytes actually read; on failure its size is left unchanged.
    if (this->Succeeded())
        dest.Resize(uint32_t(got));
}

template <int Throws>
void CFileRead<Throws>::Run(int64_t offset, uint32_t moveMethod, std::vector<unsigned char>& dest)
{
    if (!this->SeekForTransfer(offset, moveMethod))
        return;
    size_t got = ReadInto(dest.data(), dest.size());
    if (this->Succeeded())
        dest.resize(got);
}

template <int Throws>
void CFileWrite<Throws>::Run(int64_t offset, uint32_t moveMethod, const unsigned char* p, size_t n)
{
    if (!this->SeekForTransfer(offset, moveMethod))
        return;
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(this->Handle(), p + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            this->template Fail<FileException>(u"WriteFile()", WinErrorFromErrno(errno), errno);
            return;
        }
        // A write that accepts nothing stops the loop, and the shortfall is then reported as a
        // full disk.
        if (r == 0)
            break;
        done += size_t(r);
    }
    if (done < n)
        this->template Fail<FileException>(u"WriteFile()", SshErrors::kDiskFull, ENOSPC);
}

template <int Throws>
CFileGetTime<Throws>::CFileGetTime(HANDLE file, FileTime* creation, FileTime* access, FileTime* write)
    : CFileOpen<Throws>(file)
{
    struct statx sx;
    // An empty path with AT_EMPTY_PATH makes statx describe the open descriptor itself.
    if (statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        this->template Fail<FileException>(u"GetFileTime()", WinErrorFromErrno(errno), errno);
        return;
    }
    auto conv = [](const statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); };
    if (creation)
        *creation = conv((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    if (access)
        *access = conv(sx.stx_atime);
    if (write)
        *write = conv(sx.stx_mtime);
}

template <int Throws>
CFileSetTime<Throws>::CFileSetTime(HANDLE file, const FileTime*, const FileTime* access, const FileTime* write)
    : CFileOpen<Throws>(file)
{
    timespec times[2];
    const FileTime* given[2] = {access, write};
    for (int i = 0; i < 2; ++i) {
        int64_t s;
        uint32_t ns;
        // A null or zero FileTime becomes UTIME_OMIT, which leaves that time as it is. The
        // creation time is never set.
        if (given[i] && FileTimeToUnix(*given[i], s, ns)) {
            times[i].tv_sec = time_t(s);
            times[i].tv_nsec = long(ns);
        } else {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        }
    }
    // futimens takes the access time in slot 0 and the modification time in slot 1.
    if (futimens(file, times) != 0)
        this->template Fail<FileException>(u"SetFileTime()", WinErrorFromErrno(errno), errno);
}

template <int Throws>
CDirCreate<Throws>::CDirCreate(const ucs2string& path)
{
    // The 0777 mode is reduced by the process umask.
    if (mkdir(NativePath(path).c_str(), 0777) != 0)
        this->template Fail<FileException>(u"CreateDirectoryW()", WinErrorFromErrno(errno), errno);
}

template <int Throws>
CPathGetAttrs<Throws>::CPathGetAttrs(const ucs2string& path, uint32_t& attributes)
{
    attributes = INVALID_FILE_ATTRIBUTES;
    std::string native = NativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        this->template Fail<FileException>(u"GetFileAttributesW()", WinErrorFromErrno(errno), errno);
        return;
    }
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    // A file counts as read-only only when the write check fails with EACCES; other errors, such
    // as a read-only file system, do not set it.
    if (access(native.c_str(), W_OK) != 0 && errno == EACCES)
        a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = native.find_last_of('/');
    std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    // Names starting with a dot count as hidden, except "." and "..". For example, ".profile" is
    // hidden and "." is not.
    if (name.size() > 1 && name[0] == '.' && name != "..")
        a |= FILE_ATTRIBUTE_HIDDEN;
    // A path with none of these attributes reports FILE_ATTRIBUTE_NORMAL.
    attributes = a ? a : FILE_ATTRIBUTE_NORMAL;
}

// The templates are defined in this file, so both Throws variants are instantiated here for other
// files to link against.
#define TOLVIK_INSTANTIATE(T) \
    template class T<0>;      \
    template class T<1>;
template class CBase<unsigned long, 0>;
template class CBase<unsigned long, 1>;
TOLVIK_INSTANTIATE(CWinApiBase)
TOLVIK_INSTANTIATE(CHandle)
TOLVIK_INSTANTIATE(CEventCreate)
TOLVIK_INSTANTIATE(CEventSet)
TOLVIK_INSTANTIATE(CEventGet)
TOLVIK_INSTANTIATE(CEventWait)
TOLVIK_INSTANTIATE(CFileOpen)
TOLVIK_INSTANTIATE(CFileGetSize)
TOLVIK_INSTANTIATE(CFileSetPtr)
TOLVIK_INSTANTIATE(CFileRead)
TOLVIK_INSTANTIATE(CFileWrite)
TOLVIK_INSTANTIATE(CFileGetTime)
TOLVIK_INSTANTIATE(CFileSetTime)
TOLVIK_INSTANTIATE(CDirCreate)
TOLVIK_INSTANTIATE(CPathGetAttrs)
#undef TOLVIK_INSTANTIATE

}  // namespace Tolvik
