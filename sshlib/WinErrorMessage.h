// The SSH library's error-number vocabulary and texts. The library speaks in the numbers of the system
// it was designed for (Win32 codes, Winsock codes, HRESULTs), so that its texts and disconnect reasons
// stay the same everywhere. POSIX errno values and resolver (getaddrinfo) codes are mapped into this
// vocabulary by one table; the texts come from a table of system texts, then the built-in table, then
// "Error errorCode N received.".
#pragma once

#include "sshlib/NoCrtString.h"
#include "sshlib/ssh_string.h"

#include <cstdint>

namespace SshErrors {
// Win32 codes.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kNotSameDevice = 17;
constexpr uint32_t kWriteProtect = 19;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameExcedRange = 206;
constexpr uint32_t kDirectory = 267;
constexpr uint32_t kIoDevice = 1117;
constexpr uint32_t kTooManyLinks = 1142;
constexpr uint32_t kCantResolveFilename = 1921;
// Winsock codes.
constexpr uint32_t kWsaEINTR = 10004;
constexpr uint32_t kWsaEBADF = 10009;
constexpr uint32_t kWsaEACCES = 10013;
constexpr uint32_t kWsaEFAULT = 10014;
constexpr uint32_t kWsaEINVAL = 10022;
constexpr uint32_t kWsaEMFILE = 10024;
constexpr uint32_t kWsaEWOULDBLOCK = 10035;
constexpr uint32_t kWsaEINPROGRESS = 10036;
constexpr uint32_t kWsaEALREADY = 10037;
constexpr uint32_t kWsaENOTSOCK = 10038;
constexpr uint32_t kWsaEMSGSIZE = 10040;
constexpr uint32_t kWsaEPROTONOSUPPORT = 10043;
constexpr uint32_t kWsaEOPNOTSUPP = 10045;
constexpr uint32_t kWsaEAFNOSUPPORT = 10047;
constexpr uint32_t kWsaEADDRINUSE = 10048;
constexpr uint32_t kWsaEADDRNOTAVAIL = 10049;
constexpr uint32_t kWsaENETDOWN = 10050;
constexpr uint32_t kWsaENETUNREACH = 10051;
constexpr uint32_t kWsaENETRESET = 10052;
constexpr uint32_t kWsaECONNABORTED = 10053;
constexpr uint32_t kWsaECONNRESET = 10054;
constexpr uint32_t kWsaENOBUFS = 10055;
constexpr uint32_t kWsaEISCONN = 10056;
constexpr uint32_t kWsaENOTCONN = 10057;
constexpr uint32_t kWsaESHUTDOWN = 10058;
constexpr uint32_t kWsaETIMEDOUT = 10060;
constexpr uint32_t kWsaECONNREFUSED = 10061;
constexpr uint32_t kWsaEHOSTDOWN = 10064;
constexpr uint32_t kWsaEHOSTUNREACH = 10065;
constexpr uint32_t kWsaHOST_NOT_FOUND = 11001;
constexpr uint32_t kWsaTRY_AGAIN = 11002;
constexpr uint32_t kWsaNO_RECOVERY = 11003;
constexpr uint32_t kWsaNO_DATA = 11004;
// HRESULTs of the library's own checks.
constexpr uint32_t kENotImpl = 0x80004001u;
constexpr uint32_t kEFail = 0x80004005u;
constexpr uint32_t kEUnexpected = 0x8000FFFFu;
constexpr uint32_t kEInvalidArg = 0x80070057u;
}  // namespace SshErrors

// errno -> Win32 code (file and event calls). 0 gives 0; an unmapped errno gives 0x20000000 | errno
// (an application-defined code whose text is the errno's strerror text).
uint32_t WinErrorFromErrno(int err);
// errno -> Winsock code (socket calls); unmapped values as above.
uint32_t WsaErrorFromErrno(int err);
// getaddrinfo() result -> Winsock code (EAI_NONAME -> 11001, EAI_AGAIN -> 11002, ...); EAI_SYSTEM
// uses errno.
uint32_t WsaErrorFromGai(int gaiResult, int savedErrno);

// The per-thread last error of the library, set at each failure point (Win32/Winsock vocabulary).
uint32_t GetSshLastError();
void SetSshLastError(uint32_t code);

// The system's text for a code, trailing "\r" and "\n" removed; false when the system has none
// (text left empty). On this platform the "system" texts are a table of the usual texts for the codes
// the errno table produces, plus strerror for 0x20000000 | errno codes.
bool FormatSystemMessage(uint32_t code, NoCrtWString& text);
// The built-in table; other codes: "Error errorCode N received.".
void BuiltInWinErrorText(uint32_t code, NoCrtWString& text);
// FormatSystemMessage, else BuiltInWinErrorText. Always a text.
ucs2string GetWinErrorMessage(uint32_t code);
// "Windows error N" below 100000, else "Windows error 0x%08lx".
ascstring WinErrorTitle(uint32_t code);
// WinErrorTitle + ": " + GetWinErrorMessage when that is not empty.
ucs2string WinErrorDescription(uint32_t code);
dbcsstring WinErrorDescriptionAnsi(uint32_t code);

// Removes trailing "\n" and "\r" characters one at a time.
void TrimLineEnds(NoCrtWString& text);
