// Thread-local last error and the system's texts for its codes (see last_error.h).
#include "platform/last_error.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {
// Each thread has its own copy, starting at 0 (no error), so a failure on one thread never shows
// in another thread's GetLastError.
thread_local DWORD t_lastError = 0;

constexpr DWORD kMaxErrno = 4095;
}

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

DWORD SetLastErrorFromErrno()
{
    t_lastError = static_cast<DWORD>(errno);
    return t_lastError;
}

DWORD SetLastResolverError(int eaiCode)
{
    if (eaiCode == EAI_SYSTEM)
        return SetLastErrorFromErrno();
    // A negative code and its positive form both land on kResolverErrorBase plus the magnitude: -2
    // gives 0x10002, which GetSystemErrorMessage turns back into -2 for gai_strerror.
    t_lastError = eaiCode < 0 ? kResolverErrorBase + static_cast<DWORD>(-eaiCode) : kResolverErrorBase + static_cast<DWORD>(eaiCode);
    return t_lastError;
}

std::string GetSystemErrorMessage(DWORD code)
{
    std::string text;
    if (code >= 1 && code <= kMaxErrno) {
        // errno is saved and restored so that describing a code leaves the caller's errno as it
        // was.
        const int saved = errno;
        char buffer[256] = {};
        // GNU strerror_r: returns the text, possibly a static one instead of the buffer.
        const char* message = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
        errno = saved;
        // The C library describes codes it does not know with an "Unknown error ..." text; such
        // texts are dropped, so the result is empty for them.
        if (message && std::strncmp(message, "Unknown error", 13) != 0)
            text = message;
    } else if (code > kResolverErrorBase && code <= kResolverErrorBase + 0xFFFF) {
        const char* message = gai_strerror(-static_cast<int>(code - kResolverErrorBase));
        if (message && std::strncmp(message, "Unknown error", 13) != 0)
            text = message;
    }
    const char* blanks = " \t\n\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}
