// The Tolvik wrappers: each performs one system call in its constructor and keeps the outcome (the name
// of the operation that failed and the error code, in the library's Win32 vocabulary, see
// WinErrorMessage.h). The template argument chooses the failure policy: a <1> wrapper throws
// Tolvik::EventException (event wrappers) or Tolvik::FileException (file wrappers) when its call
// fails; a <0> wrapper only records the failure, and the caller asks Succeeded()/Failed() afterwards.
//
// Handles are POSIX file descriptors. Events are manual-reset events on an eventfd (non-blocking,
// close-on-exec), so one poll(2) can wait on sockets and events together: "set" makes the descriptor
// readable, "reset" drains it. A handle is shared between wrapper objects with a reference count and is
// closed when the last sharer that owns it goes; the count is atomic, so sharers may live on different
// threads (each wrapper object itself belongs to one thread).
#pragma once

#include "sshlib/datavect.h"
#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_string.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Tolvik {

using HANDLE = int;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Access, creation dispositions, share modes and move methods, with their usual values.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;
constexpr uint32_t FILE_SHARE_READ = 1;
constexpr uint32_t FILE_SHARE_WRITE = 2;
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// 100-nanosecond intervals since 1601-01-01 UTC in two halves.
struct FileTime {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
    bool operator==(const FileTime&) const = default;
};

template <class Code, int Throws>
class CBase
{
public:
    CBase() = default;
    CBase(const CBase&) = default;
    CBase& operator=(const CBase&) = default;
    virtual ~CBase() = default;

    virtual bool Succeeded() const = 0;
    virtual bool Failed() const { return !Succeeded(); }
    virtual ucs2string Operation() const { return m_operation; }
    virtual Code Error() const { return m_error; }
    // The system's own error number (errno) of the failed call; 0 on success and where none is known.
    virtual int SystemError() const { return m_systemError; }
    // The text of the error code; empty in the base itself.
    virtual ucs2string ErrorText() const { return ucs2string(); }
    virtual ucs2string Message() const { return Succeeded() ? SuccessText() : FailureText(); }
    virtual void CopyFrom(const CBase& other)
    {
        m_operation = other.m_operation;
        m_error = other.m_error;
        m_systemError = other.m_systemError;
    }
    // "Windows" in every concrete wrapper: the error numbers are of that vocabulary.
    virtual ucs2string Source() const { return ucs2string(); }
    virtual ucs2string SuccessText() const { return ucs2string(m_operation + u" succeeded."); }
    // 'ReadFile() failed: Windows error: 6: The handle is invalid.'
    virtual ucs2string FailureText() const;

protected:
    ucs2string m_operation;
    Code m_error = 0;
    int m_systemError = 0;
};

template <int Throws>
class CWinApiBase : public CBase<unsigned long, Throws>
{
public:
    bool Succeeded() const override { return this->m_error == 0; }
    ucs2string ErrorText() const override;
    ucs2string Source() const override { return ucs2string(u"Windows"); }

protected:
    // Records a failure (a zero code counts as success) with the system's error number behind it
    // (errno, 0 when none) and, for a <1> wrapper, throws E.
    template <class E>
    void Fail(const char16_t* operation, unsigned long code, int systemError = 0);
    template <class E>
    void RaiseIfFailed();
};

// The exception a failed wrapper throws (message, operation, code, error text).
template <int Throws>
BaseExceptionEx<unsigned long> MakeException(const CBase<unsigned long, Throws>& wrapper)
{
    return BaseExceptionEx<unsigned long>(wrapper.Message(), wrapper.Operation(), wrapper.Error(), wrapper.ErrorText());
}

template <int Throws>
class CHandle : public CWinApiBase<Throws>
{
    template <int> friend class CHandle;

public:
    // Invalid handle, owned, a new count of 1 (used by creating wrappers).
    CHandle();
    // A raw descriptor that the caller keeps owning.
    explicit CHandle(HANDLE handle);
    CHandle(const CHandle& other) { Share(other); }
    template <int Other>
    CHandle(const CHandle<Other>& other) { Share(other); }
    CHandle& operator=(const CHandle& other);
    ~CHandle() override { Release(); }

    HANDLE Handle() const { return m_handle; }
    bool Owns() const { return m_owns; }
    // How many wrappers share the handle (for diagnostics and tests).
    int ShareCount() const { return m_count ? m_count->load() : 0; }

protected:
    void Adopt(HANDLE handle) { m_handle = handle; }

private:
    template <int Other>
    void Share(const CHandle<Other>& other)
    {
        m_handle = other.m_handle;
        m_owns = other.m_owns;
        m_count = other.m_count;
        if (m_count)
            m_count->fetch_add(1);
        this->m_operation = other.m_operation;
        this->m_error = other.m_error;
        this->m_systemError = other.m_systemError;
    }
    void Release();

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    bool m_owns = true;
    std::atomic<int>* m_count = nullptr;
};

// ---- events ----

// A new manual-reset event; operation "CreateEventW".
template <int Throws>
class CEventCreate : public CHandle<Throws>
{
public:
    explicit CEventCreate(bool initialState);
};

// Sets or resets an event; "SetEvent()" / "ResetEvent()".
template <int Throws>
class CEventSet : public CHandle<Throws>
{
public:
    template <int Other>
    CEventSet(const CHandle<Other>& event, bool set) : CHandle<Throws>(event) { Run(set); }

private:
    void Run(bool set);
};

// Reads the event's state without waiting; "WaitForSingleObject()".
template <int Throws>
class CEventGet : public CHandle<Throws>
{
public:
    template <int Other>
    CEventGet(const CHandle<Other>& event, bool& signalled) : CHandle<Throws>(event) { Run(signalled); }

private:
    void Run(bool& signalled);
};

// Waits for one handle (result 1 on time-out, 0 when signalled; "WaitForSingleObject()") or for either
// of two handles without time-out (result 0 or 1 for the signalled one; "WaitForMultipleObject()").
// The time-out runs on the steady clock.
template <int Throws>
class CEventWait : public CWinApiBase<Throws>
{
public:
    CEventWait(HANDLE handle, uint32_t timeoutMs, int& result);
    // Two handles are passed as an array ({first, second}) so that a time-out is never taken for a handle.
    CEventWait(const HANDLE (&handles)[2], int& result);
};

// ---- files ----

// Opens a file; "CreateFileW()". The path is converted to the ANSI code page losslessly. Opening a
// folder fails with error 5 (access denied), as it does on the system the library was designed for.
template <int Throws>
class CFileOpen : public CHandle<Throws>
{
public:
    CFileOpen(const ucs2string& path, uint32_t desiredAccess, uint32_t creationDisposition, uint32_t shareMode);
    template <int Other>
    explicit CFileOpen(const CHandle<Other>& file) : CHandle<Throws>(file) {}
    explicit CFileOpen(HANDLE file) : CHandle<Throws>(file) {}

protected:
    CFileOpen() = default;
    // Before a read or write: nothing when already failed; seeks only when the move method is not
    // FILE_CURRENT or the offset is not 0, taking over the seek's outcome. True when the transfer may go on.
    bool SeekForTransfer(int64_t offset, uint32_t moveMethod);
};

// The size of a file by path (opened for reading; "CreateFileW()" or "GetFileSize()") or of an open file.
template <int Throws>
class CFileGetSize : public CFileOpen<Throws>
{
public:
    CFileGetSize(const ucs2string& path, uint64_t& size);
    template <int Other>
    CFileGetSize(const CHandle<Other>& file, uint64_t& size) : CFileOpen<Throws>(file) { Run(size); }

private:
    void Run(uint64_t& size);
};

// Moves the file position; "SetFilePointer()". Skipped when the wrapper has already failed.
template <int Throws>
class CFileSetPtr : public CHandle<Throws>
{
public:
    template <int Other>
    CFileSetPtr(const CHandle<Other>& file, int64_t distance, uint32_t moveMethod) : CHandle<Throws>(file)
    {
        Run(distance, moveMethod);
    }

private:
    void Run(int64_t distance, uint32_t moveMethod);
};

// Reads the destination's size in bytes at the position (seeking only when the move method is not
// FILE_CURRENT or the offset is not 0); the destination is resized to the bytes read ("ReadFile()").
template <int Throws>
class CFileRead : public CFileOpen<Throws>
{
public:
    template <int Other>
    CFileRead(const CHandle<Other>& file, int64_t offset, uint32_t moveMethod, datavect<unsigned char>& dest)
        : CFileOpen<Throws>(file)
    {
        Run(offset, moveMethod, dest);
    }
    template <int Other>
    CFileRead(const CHandle<Other>& file, int64_t offset, uint32_t moveMethod, std::vector<unsigned char>& dest)
        : CFileOpen<Throws>(file)
    {
        Run(offset, moveMethod, dest);
    }

private:
    void Run(int64_t offset, uint32_t moveMethod, datavect<unsigned char>& dest);
    void Run(int64_t offset, uint32_t moveMethod, std::vector<unsigned char>& dest);
    size_t ReadInto(unsigned char* p, size_t n);
};

// Writes the source's bytes at the position ("WriteFile()"); fewer bytes written than asked is error 112
// (disk full), and so is a full device.
template <int Throws>
class CFileWrite : public CFileOpen<Throws>
{
public:
    template <int Other>
    CFileWrite(const CHandle<Other>& file, int64_t offset, uint32_t moveMethod, const datavect<unsigned char>& src)
        : CFileOpen<Throws>(file)
    {
        SSH_ASSERT_AT(!src.af_, "depends\\sshlib\\datavect", 321, "!af_");
        Run(offset, moveMethod, src.p_, src.s_);
    }
    template <int Other>
    CFileWrite(const CHandle<Other>& file, int64_t offset, uint32_t moveMethod, const std::vector<unsigned char>& src)
        : CFileOpen<Throws>(file)
    {
        Run(offset, moveMethod, src.data(), src.size());
    }
    // The n bytes at p.
    template <int Other>
    CFileWrite(const CHandle<Other>& file, int64_t offset, uint32_t moveMethod, const unsigned char* p, size_t n)
        : CFileOpen<Throws>(file)
    {
        Run(offset, moveMethod, p, n);
    }

private:
    void Run(int64_t offset, uint32_t moveMethod, const unsigned char* p, size_t n);
};

// The creation (birth time where the file system keeps one, else the change time), access and write
// times; a null pointer skips that time. "GetFileTime()".
template <int Throws>
class CFileGetTime : public CFileOpen<Throws>
{
public:
    CFileGetTime(HANDLE file, FileTime* creation, FileTime* access, FileTime* write);
};

// Sets the access and write times (a null pointer or a zero time leaves it); a creation time cannot be
// set on this platform and is ignored. "SetFileTime()".
template <int Throws>
class CFileSetTime : public CFileOpen<Throws>
{
public:
    CFileSetTime(HANDLE file, const FileTime* creation, const FileTime* access, const FileTime* write);
};

// Creates a folder; "CreateDirectoryW()" (an existing one records 183).
template <int Throws>
class CDirCreate : public CWinApiBase<Throws>
{
public:
    explicit CDirCreate(const ucs2string& path);
};

// The attribute word of a path (directory 0x10, read-only 0x01, hidden 0x02 for dot names, otherwise
// normal 0x80); INVALID_FILE_ATTRIBUTES on failure. "GetFileAttributesW()".
template <int Throws>
class CPathGetAttrs : public CWinApiBase<Throws>
{
public:
    CPathGetAttrs(const ucs2string& path, uint32_t& attributes);
};

// FILETIME <-> Unix time with nanoseconds.
FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
bool FileTimeToUnix(const FileTime& ft, int64_t& seconds, uint32_t& nanoseconds);

}  // namespace Tolvik
