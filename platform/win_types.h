// Record types and small services that the Windows design of Corvane relies on everywhere,
// rebuilt for Linux: integer aliases, FILETIME/SYSTEMTIME with their conversions, the
// directory-entry record WIN32_FIND_DATAW, file attribute constants, tick counts on a monotonic
// clock and the current thread's id.
//
// Nothing here includes or mirrors a platform header: the names keep the Windows spelling so that
// the rest of the code base reads as designed, the behaviour is our own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// ---------------------------------------------------------------------------------------------
// Integer aliases
// ---------------------------------------------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;

// Message arguments and results of the window-message style interfaces (task dialogs and their
// callbacks), and COM-style results: negative is a failure, S_FALSE a success that says "no".
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Wait without time-out. Every wait of the platform layer and of plib takes milliseconds and
// treats this value as "forever".
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Kept only for code that sizes a buffer the Windows way; no name or path in Corvane is cut to it.
constexpr DWORD MAX_PATH = 260;

// ---------------------------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------------------------

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, split in two 32-bit halves.
// A zero FILETIME means "no time" throughout the code base.
struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;

    bool operator==(const FILETIME&) const = default;
};

// A broken-down calendar time. Which time zone it is in is the caller's business; the
// conversions below never shift it.
struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;       // 1..12
    WORD wDayOfWeek = 0;   // 0 = Sunday .. 6 = Saturday
    WORD wDay = 0;         // 1..31
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;

    bool operator==(const SYSTEMTIME&) const = default;
};

// The 64-bit value of a FILETIME and back.
ULONGLONG FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(ULONGLONG value);

// FILETIME intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;

// Unix seconds (UTC) <-> FILETIME. Times before 1601 become the zero FILETIME; the reverse
// conversion rounds towards the earlier second (so 1969-12-31 23:59:59.5 gives -1).
FILETIME TimeTToFileTime(std::time_t t);
std::time_t FileTimeToTimeT(const FILETIME& ft);

// struct timespec (UTC, as stat(2) reports it) <-> FILETIME, keeping 100 ns resolution.
FILETIME TimespecToFileTime(const timespec& ts);
timespec FileTimeToTimespec(const FILETIME& ft);

// Calendar conversions with the Windows contract: FALSE (and the output untouched) when the
// input is out of range. FileTimeToSystemTime accepts values below 0x8000000000000000 and fills
// wDayOfWeek; SystemTimeToFileTime checks every field (year 1601..30827, a real day of the
// month, hour < 24, minute < 60, second < 60, milliseconds < 1000) and ignores wDayOfWeek.
// Neither shifts the time zone.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// UTC FILETIME <-> the local time zone's FILETIME (by the C library's time-zone rules, daylight
// saving included for the moment converted).
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// The current time as a broken-down UTC time (GetSystemTime) or local time (GetLocalTime), and
// the current UTC time as a FILETIME.
void GetSystemTime(SYSTEMTIME* systemTime);
void GetLocalTime(SYSTEMTIME* systemTime);
void GetSystemTimeAsFileTime(FILETIME* fileTime);

// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

// Milliseconds on a monotonic clock (CLOCK_MONOTONIC: never jumps with the wall clock).
// GetTickCount wraps around after 49.7 days like its Windows namesake; callers compare tick
// counts by unsigned difference. GetTickCount64 does not wrap.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// The kernel's id of the calling thread (gettid). Stable for the thread's life and unique among
// the threads alive in the system; plib::CThread::GetId reports the same numbers.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---------------------------------------------------------------------------------------------
// Directory entries
// ---------------------------------------------------------------------------------------------

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The directory-entry record of listings, panes, transfer records and drag data. The fields keep
// their Windows names and meaning; cFileName and cAlternateFileName are std::wstring (wchar_t is
// UTF-32 here), so a name of any length is kept whole - there is no 260-character cut and no
// terminator to maintain. Consequences for users of the record:
//   - value-initialise it (`WIN32_FIND_DATAW fd{};`), never memset/ZeroMemory it;
//   - assign names (`fd.cFileName = name.c_str();`) instead of copying into a fixed buffer;
//   - a record written to a byte buffer is serialised field by field, not copied as raw memory.
// A name in cFileName is a single path element as it came from its source; code that turns it
// into a local path must reject "/", NUL, "." and "..".
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    DWORD dwReserved0 = 0;
    DWORD dwReserved1 = 0;
    std::wstring cFileName;
    std::wstring cAlternateFileName;

    bool operator==(const WIN32_FIND_DATAW&) const = default;
};

// The 64-bit size of an entry (nFileSizeHigh:nFileSizeLow) and its setter.
ULONGLONG GetFindDataSize(const WIN32_FIND_DATAW& entry);
void SetFindDataSize(WIN32_FIND_DATAW& entry, ULONGLONG size);

// True when the entry's attributes mark a folder.
inline bool IsDirectoryEntry(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
