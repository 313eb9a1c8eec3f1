// The per-thread "last error" of the Windows design, rebuilt for Linux.
//
// Every failure point of the platform layer and of plib stores an error code in a thread-local
// value right where the failing call returned (SetLastErrorFromErrno after a failed system call,
// SetLastResolverError after getaddrinfo); callers read it with GetLastError and turn it into text
// with plib::GetErrorText ("[code] text"). Nothing else ever changes it, so it survives until the
// caller looks.
//
// Code space (one 32-bit value):
//   0                       no error
//   1 .. 4095               errno values (ENOENT, EACCES, ECONNREFUSED, ...)
//   kResolverErrorBase + n  resolver failure: getaddrinfo returned -n (EAI_NONAME is -2 -> base+2)
//   12000 .. 12174          kept free for HTTP library errors (the Windows design's WinINet range)
//   anything else           a caller's own code; described as "No error description available"
#pragma once

#include "platform/win_types.h"

#include <string>

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD kResolverErrorBase = 0x10000;

// The calling thread's last error.
DWORD GetLastError();
void SetLastError(DWORD code);

// SetLastError(errno); returns the stored code.
DWORD SetLastErrorFromErrno();

// Stores a getaddrinfo result code (negative EAI_* value) in the resolver range; EAI_SYSTEM stores
// errno instead. Returns the stored code.
DWORD SetLastResolverError(int eaiCode);

// The system's own description of a code of the space above, without the "[code]" prefix and
// trimmed; empty when the system has none (0, unknown codes, the HTTP range).
std::string GetSystemErrorMessage(DWORD code);
