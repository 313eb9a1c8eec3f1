// Error-number vocabulary and texts of the SSH library (see WinErrorMessage.h).
#include "sshlib/WinErrorMessage.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace SshErrors;

// One table: each errno with its Win32 code (file and event calls) and its Winsock code (socket calls).
struct ErrnoMapping {
    // The errno value looked up; each row holds two translations of it.
    int err;
    uint32_t win32;
    uint32_t wsa;
};

// Searched linearly, first match wins; several errnos share one Win32 code, so ENFILE and EMFILE
// both map to too many open files.
const ErrnoMapping kErrnoTable[] = {
    {EPERM, kAccessDenied, kWsaEACCES},
    {ENOENT, kFileNotFound, kWsaHOST_NOT_FOUND},
    {ESRCH, kInvalidHandle, kWsaEINVAL},
    {EINTR, kInvalidFunction, kWsaEINTR},
    {EIO, kIoDevice, kWsaENETDOWN},
    {ENXIO, kFileNotFound, kWsaEINVAL},
    {E2BIG, kInvalidParameter, kWsaEINVAL},
    {EBADF, kInvalidHandle, kWsaEBADF},
    {EAGAIN, kBusy, kWsaEWOULDBLOCK},
    {ENOMEM, kNotEnoughMemory, kWsaENOBUFS},
    {EACCES, kAccessDenied, kWsaEACCES},
    {EFAULT, kInvalidParameter, kWsaEFAULT},
    {EBUSY, kBusy, kWsaEINVAL},
    {EEXIST, kAlreadyExists, kWsaEADDRINUSE},
    {EXDEV, kNotSameDevice, kWsaEINVAL},
    {ENODEV, kFileNotFound, kWsaENETDOWN},
    {ENOTDIR, kPathNotFound, kWsaEINVAL},
    {EISDIR, kAccessDenied, kWsaEINVAL},
    {EINVAL, kInvalidParameter, kWsaEINVAL},
    {ENFILE, kTooManyOpenFiles, kWsaEMFILE},
    {EMFILE, kTooManyOpenFiles, kWsaEMFILE},
    {ETXTBSY, kSharingViolation, kWsaEINVAL},
    {EFBIG, kDiskFull, kWsaEMSGSIZE},
    {ENOSPC, kDiskFull, kWsaENOBUFS},
    {ESPIPE, kInvalidParameter, kWsaEINVAL},
    {EROFS, kWriteProtect, kWsaEACCES},
    {EMLINK, kTooManyLinks, kWsaEINVAL},
    {EPIPE, kBrokenPipe, kWsaESHUTDOWN},
    {ENAMETOOLONG, kFilenameExcedRange, kWsaEFAULT},
    {ENOSYS, kNotSupported, kWsaEOPNOTSUPP},
    {ENOTEMPTY, kDirNotEmpty, kWsaEINVAL},
    {ELOOP, kCantResolveFilename, kWsaEINVAL},
    {ENOTSOCK, kInvalidHandle, kWsaENOTSOCK},
    {EMSGSIZE, kInvalidParameter, kWsaEMSGSIZE},
    {EPROTONOSUPPORT, kNotSupported, kWsaEPROTONOSUPPORT},
    {EOPNOTSUPP, kNotSupported, kWsaEOPNOTSUPP},
    {EAFNOSUPPORT, kNotSupported, kWsaEAFNOSUPPORT},
    {EADDRINUSE, kAlreadyExists, kWsaEADDRINUSE},
    {EADDRNOTAVAIL, kInvalidParameter, kWsaEADDRNOTAVAIL},
    {ENETDOWN, kInvalidFunction, kWsaENETDOWN},
    {ENETUNREACH, kInvalidFunction, kWsaENETUNREACH},
    {ENETRESET, kInvalidFunction, kWsaENETRESET},
    {ECONNABORTED, kInvalidFunction, kWsaECONNABORTED},
    {ECONNRESET, kInvalidFunction, kWsaECONNRESET},
    {ENOBUFS, kNotEnoughMemory, kWsaENOBUFS},
    {EISCONN, kInvalidFunction, kWsaEISCONN},
    {ENOTCONN, kInvalidFunction, kWsaENOTCONN},
    {ESHUTDOWN, kBrokenPipe, kWsaESHUTDOWN},
    {ETIMEDOUT, kInvalidFunction, kWsaETIMEDOUT},
    {ECONNREFUSED, kInvalidFunction, kWsaECONNREFUSED},
    {EHOSTDOWN, kInvalidFunction, kWsaEHOSTDOWN},
    {EHOSTUNREACH, kInvalidFunction, kWsaEHOSTUNREACH},
    {EALREADY, kInvalidFunction, kWsaEALREADY},
    {EINPROGRESS, kInvalidFunction, kWsaEINPROGRESS},
    {EDQUOT, kDiskFull, kWsaENOBUFS},
};

// An errno missing from the table becomes this base ORed with its value, so errno 71 becomes
// 0x20000047; FormatSystemMessage recognizes the base in the top four bits and asks strerror_r for
// a text.
constexpr uint32_t kErrnoCodeBase = 0x20000000u;

// Linear scan of kErrnoTable; a null result sends callers to the kErrnoCodeBase encoding.
const ErrnoMapping* FindErrno(int err)
{
    for (const ErrnoMapping& m : kErrnoTable)
        if (m.err == err)
            return &m;
    return nullptr;
}

struct CodeText {
    uint32_t code;
    const char* text;
};

// The built-in table, texts exactly as the library has always shown them.
const CodeText kBuiltInTexts[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {14, "Not enough storage is available to complete this operation."},
    {86, "The specified network password is not correct."},
    {2221, "The user name could not be found."},
    {2226, "This operation is only allowed on the primary domain controller of the domain."},
    {2245, "The password does not meet the password policy requirements. Check the minimum password length, "
           "password complexity and password history requirements."},
    {2351, "This computer name is invalid."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "A non-blocking socket operation could not be completed immediately."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10048, "Only one usage of each socket address (protocol/network address/port is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation "
            "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when "
            "sending on a datagram socket using a sendto call no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in "
            "that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
            "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {11001, "No such host is known."},
};

// The "system" texts: the usual texts of the further codes that the errno table and the library's own
// checks produce.
const CodeText kSystemTexts[] = {
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {267, "The directory name is invalid."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other "
            "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
            "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did "
            "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80070057u, "The parameter is incorrect."},
};

// Linear scan returning the first text with the code, or null; the caller passes the element
// count.
const char* FindText(const CodeText* table, size_t n, uint32_t code)
{
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code)
            return table[i].text;
    return nullptr;
}

// Per thread, so one thread's SetSshLastError never changes what another thread reads; each thread
// starts at 0.
thread_local uint32_t t_lastError = 0;

}  // namespace

// Errno 0 stays 0 for success, a listed errno takes its Win32 column, and any other is encoded
// with kErrnoCodeBase.
uint32_t WinErrorFromErrno(int err)
{
    if (err == 0)
        return 0;
    const ErrnoMapping* m = FindErrno(err);
    return m ? m->win32 : kErrnoCodeBase | uint32_t(err);
}

// Same lookup as WinErrorFromErrno but takes the Winsock column, for failures of socket calls.
uint32_t WsaErrorFromErrno(int err)
{
    if (err == 0)
        return 0;
    const ErrnoMapping* m = FindErrno(err);
    return m ? m->wsa : kErrnoCodeBase | uint32_t(err);
}

// Turns a getaddrinfo result into a Winsock code; 0 stays 0 and any code not listed becomes the
// no-recovery code.
uint32_t WsaErrorFromGai(int gaiResult, int savedErrno)
{
    switch (gaiResult) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNO_DATA;
#endif
    case EAI_AGAIN: return kWsaTRY_AGAIN;
    case EAI_FAIL: return kWsaNO_RECOVERY;
    case EAI_MEMORY: return kWsaENOBUFS;
    case EAI_FAMILY: return kWsaEAFNOSUPPORT;
    case EAI_SOCKTYPE: return kWsaEINVAL;
    case EAI_SERVICE: return kWsaEINVAL;
    case EAI_BADFLAGS: return kWsaEINVAL;
    // For EAI_SYSTEM the real cause is in errno, which the caller must save right after
    // getaddrinfo, before another call can overwrite it.
    case EAI_SYSTEM: return WsaErrorFromErrno(savedErrno);
    default: return kWsaNO_RECOVERY;
    }
}

// Returns the value last stored on this thread, or 0 if none was stored.
uint32_t GetSshLastError() { return t_lastError; }
void SetSshLastError(uint32_t code) { t_lastError = code; }

// Removes trailing CR and LF characters one at a time by zeroing the last character and shrinking
// the element count; "Done.\r\n" becomes "Done.".
void TrimLineEnds(NoCrtWString& text)
{
    while (text.length() > 0) {
        wchar_t last = text[text.length() - 1];
        if (last != L'\n' && last != L'\r')
            break;
        text.p_[text.length() - 1] = 0;
        --text.s_;
        // s_ counts the terminating zero, so 1 means only the zero is left; the string is then
        // resized to no elements, which length() and c_str() read as empty.
        if (text.s_ == 1)
            text.Resize(0);
    }
}

namespace {

// Widens each byte through unsigned char, so a byte of 0x80 or above becomes a character of that
// value instead of a negative one, and appends it through a one-character NUL-terminated buffer.
bool AppendNarrow(NoCrtWString& out, const char* s)
{
    wchar_t buf[2] = {0, 0};
    for (; *s; ++s) {
        buf[0] = wchar_t(static_cast<unsigned char>(*s));
        // A nonzero return is an allocation failure, already recorded in the string's af_;
        // appending stops there and false is returned.
        if (out.Append(buf))
            return false;
    }
    return true;
}

}  // namespace

// Looks the code up in the system table, then the built-in table, then, for an errno-encoded code,
// in strerror_r; it returns false when no text is found or the text could not be stored.
bool FormatSystemMessage(uint32_t code, NoCrtWString& text)
{
    text.Resize(0);
    const char* found = FindText(kSystemTexts, sizeof kSystemTexts / sizeof kSystemTexts[0], code);
    if (!found)
        found = FindText(kBuiltInTexts, sizeof kBuiltInTexts / sizeof kBuiltInTexts[0], code);
    std::string fromErrno;
    // The top four bits must equal the base and the errno part must be nonzero, so 0x20000000
    // alone is not looked up.
    if (!found && (code & 0xF0000000u) == kErrnoCodeBase && (code & 0x0FFFFFFFu) != 0) {
        char buf[256];
        // This is the char*-returning form of strerror_r, whose result may point into buf or
        // elsewhere, so it is copied into fromErrno before use.
        const char* s = strerror_r(int(code & 0x0FFFFFFFu), buf, sizeof buf);
        fromErrno = std::string(s) + ".";
        // found points into fromErrno, which stays in scope until AppendNarrow has copied the
        // text.
        found = fromErrno.c_str();
    }
    if (!found)
        return false;
    if (!AppendNarrow(text, found))
        return false;
    TrimLineEnds(text);
    return true;
}

// Uses only the built-in table, with a generic "Error errorCode N received." text for any other
// code; an allocation failure is not reported here and stays in text.af_.
void BuiltInWinErrorText(uint32_t code, NoCrtWString& text)
{
    text.Resize(0);
    const char* found = FindText(kBuiltInTexts, sizeof kBuiltInTexts / sizeof kBuiltInTexts[0], code);
    char buf[128];
    if (!found) {
        std::snprintf(buf, sizeof buf, "Error errorCode %u received.", code);
        found = buf;
    }
    AppendNarrow(text, found);
}

ucs2string GetWinErrorMessage(uint32_t code)
{
    NoCrtWString text;
    // The fallback runs only when no text was found; after an allocation failure the string is
    // failed and any further append would assert.
    if (!FormatSystemMessage(code, text) && !text.af_)
        BuiltInWinErrorText(code, text);
    // A failed string yields an empty message instead of a partial one.
    if (text.af_)
        return ucs2string();
    // The text is copied into the result before the temporary string is passed to Wipe.
    ucs2string result(text);
    Wipe(text);
    return result;
}

ascstring WinErrorTitle(uint32_t code)
{
    char buf[64];
    // Codes below 100000 are shown in decimal and larger ones as eight hex digits: 5 gives
    // "Windows error 5", 0x80004005 gives "Windows error 0x80004005", and errno-encoded codes
    // always show in hex.
    if (code < 100000)
        std::snprintf(buf, sizeof buf, "Windows error %lu", static_cast<unsigned long>(code));
    else
        std::snprintf(buf, sizeof buf, "Windows error 0x%08lx", static_cast<unsigned long>(code));
    return ascstring(buf);
}

// Produces the title, followed by ": " and the message when there is one; the message is empty
// only after an allocation failure, because the fallback always supplies a text.
ucs2string WinErrorDescription(uint32_t code)
{
    ucs2string title;
    WinErrorTitle(code).ToUcs2(title);
    ucs2string message = GetWinErrorMessage(code);
    if (!message.empty())
        title += u": " + message;
    return title;
}

// Same composition as WinErrorDescription, but both parts are converted to strings in the ANSI
// code page.
dbcsstring WinErrorDescriptionAnsi(uint32_t code)
{
    dbcsstring result(GetAnsiCodePage(), std::string(WinErrorTitle(code)));
    dbcsstring message(GetAnsiCodePage(), GetWinErrorMessage(code));
    if (!message.empty())
        result.append(": " + message);
    return result;
}
