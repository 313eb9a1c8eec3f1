// The SSH library reports failures by throwing. Four families:
//  - SSH::Err (a CryptoPP::Exception, so one catch of CryptoPP::Exception takes both Crypto++'s and the
//    protocol's errors) with SSH::CauseToDisconnect, which the session loop answers with a DISCONNECT;
//  - SSH::RemoteDisconnect / SSH::RemoteNotResponding: the connection is gone (no text of their own);
//  - TException, whose message is kept in the ANSI code page or in UTF-16, with SystemError and the
//    Tolvik wrapper exceptions;
//  - ThreadErr, and StructuredException with its SE_ classes for processor faults.
//
// Processor faults cannot be turned into C++ exceptions on Linux: a fatal signal on a library thread is
// reported by the process-wide crash handler. The StructuredException classes keep their codes and texts
// so that code which catches them, and ThrowStructuredException, behave as designed.
#pragma once

#include "sshlib/ssh_string.h"

#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <exception>
#include <string>

namespace SSH {

// SSH disconnect reason codes (RFC 4253, section 11.1).
enum DisconnectReason : uint32_t {
    SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT = 1,
    SSH_DISCONNECT_PROTOCOL_ERROR = 2,
    SSH_DISCONNECT_KEY_EXCHANGE_FAILED = 3,
    SSH_DISCONNECT_RESERVED = 4,
    SSH_DISCONNECT_MAC_ERROR = 5,
    SSH_DISCONNECT_COMPRESSION_ERROR = 6,
    SSH_DISCONNECT_SERVICE_NOT_AVAILABLE = 7,
    SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED = 8,
    SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9,
    SSH_DISCONNECT_CONNECTION_LOST = 10,
    SSH_DISCONNECT_BY_APPLICATION = 11,
    SSH_DISCONNECT_TOO_MANY_CONNECTIONS = 12,
    SSH_DISCONNECT_AUTH_CANCELLED_BY_USER = 13,
    SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14,
    SSH_DISCONNECT_ILLEGAL_USER_NAME = 15,
};

// what(): "SSH: " + message.
class Err : public CryptoPP::Exception
{
public:
    explicit Err(const std::string& message);
    Err(const Err&) = default;
};

// A protocol violation or a local decision to end the connection; the loop sends DISCONNECT with these
// three values. what(): "SSH: cause to disconnect: " + description.
class CauseToDisconnect : public Err
{
public:
    CauseToDisconnect(uint32_t reasonCode, const std::string& description, const std::string& languageTag = "en");
    CauseToDisconnect(const CauseToDisconnect&) = default;

    uint32_t ReasonCode() const { return m_reasonCode; }
    const std::string& Description() const { return m_description; }
    const std::string& LanguageTag() const { return m_languageTag; }

private:
    uint32_t m_reasonCode;
    std::string m_description;
    std::string m_languageTag;
};

// Reason 11, "User exit", "en".
class UserExit : public CauseToDisconnect
{
public:
    UserExit();
};

// A failed internal check of the library (see ssh_assert.h): reason 11 with a description naming the
// check. The full assertion text (module, PID, file, line) is kept apart and never sent to the peer.
class AssertionFailed : public CauseToDisconnect
{
public:
    AssertionFailed(const std::string& description, const std::string& fullText);
    const std::string& FullText() const { return m_fullText; }

private:
    std::string m_fullText;
};

// what(): "SSH: channel open failure: " + description.
class ChannelOpenFailure : public Err
{
public:
    ChannelOpenFailure(uint32_t reasonCode, const std::string& description, const std::string& languageTag = "en");
    ChannelOpenFailure(const ChannelOpenFailure&) = default;

    uint32_t ReasonCode() const { return m_reasonCode; }
    const std::string& Description() const { return m_description; }
    const std::string& LanguageTag() const { return m_languageTag; }

private:
    uint32_t m_reasonCode;
    std::string m_description;
    std::string m_languageTag;
};

// The peer closed or reset the connection. what(): "Unknown exception".
class RemoteDisconnect : public std::exception
{
public:
    const char* what() const noexcept override { return "Unknown exception"; }
};

// The keep-alive reply did not come in time. what(): "Unknown exception".
class RemoteNotResponding : public RemoteDisconnect
{
};

}  // namespace SSH

// The general family: a message given in the ANSI code page or in UTF-16. what() returns the ANSI text,
// converted from the wide message on first use.
class TException : public std::exception
{
public:
    explicit TException(const dbcsstring& message);
    explicit TException(const ucs2string& message);
    TException(const TException&) = default;
    TException& operator=(const TException&) = default;

    const char* what() const noexcept override;
    // The ANSI message (the same text what() returns).
    dbcsstring AnsiMessage() const;
    bool IsWide() const { return m_wide; }
    const ucs2string& WideMessage() const { return m_wideMessage; }

protected:
    bool m_wide;
    ucs2string m_wideMessage;
    mutable dbcsstring m_ansiMessage;
};

class AException : public TException
{
public:
    explicit AException(const dbcsstring& message) : TException(message) {}
    explicit AException(const char* message) : TException(dbcsstring(GetAnsiCodePage(), message)) {}
};

// A failed system call in the library's error-number vocabulary (see WinErrorMessage.h).
class SystemError : public TException
{
public:
    // Message: 'Windows error 5: Access is denied.' (wide).
    explicit SystemError(uint32_t errorCode);
    // Message: operation + " failed: " + 'Windows error 10091: ...' (ANSI).
    SystemError(const dbcsstring& operation, uint32_t errorCode);

    uint32_t ErrorCode() const { return m_errorCode; }

private:
    uint32_t m_errorCode;
};

namespace Tolvik {

class BaseException : public TException
{
public:
    explicit BaseException(const ucs2string& message) : TException(message) {}
};

template <class Code>
class BaseExceptionEx : public BaseException
{
public:
    BaseExceptionEx(const ucs2string& message, const ucs2string& operation, Code errorCode, const ucs2string& errorText)
        : BaseException(message), m_operation(operation), m_errorCode(errorCode), m_errorText(errorText)
    {
    }

    const ucs2string& Operation() const { return m_operation; }
    Code ErrorCode() const { return m_errorCode; }
    const ucs2string& ErrorText() const { return m_errorText; }

private:
    ucs2string m_operation;
    Code m_errorCode;
    ucs2string m_errorText;
};

class EventException : public BaseExceptionEx<unsigned long>
{
public:
    explicit EventException(const BaseExceptionEx<unsigned long>& e) : BaseExceptionEx(e) {}
};

class FileException : public BaseExceptionEx<unsigned long>
{
public:
    explicit FileException(const BaseExceptionEx<unsigned long>& e) : BaseExceptionEx(e) {}
};

}  // namespace Tolvik

class ThreadErr : public std::exception
{
public:
    explicit ThreadErr(const std::string& message) : m_message(message) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A processor fault by its code; what() answers by the stored code ("EXCEPTION_ACCESS_VIOLATION"...,
// "unrecognized structured exception" for codes outside the table).
class StructuredException : public std::exception
{
public:
    explicit StructuredException(uint32_t code) : m_code(code) {}
    uint32_t Code() const { return m_code; }
    const char* what() const noexcept override;

private:
    uint32_t m_code;
};

#define CORVANE_SSH_SE_CLASS(name, code) \
    class name : public StructuredException { public: name() : StructuredException(code) {} };
CORVANE_SSH_SE_CLASS(SE_DatatypeMisalignment, 0x80000002u)
CORVANE_SSH_SE_CLASS(SE_Breakpoint, 0x80000003u)
CORVANE_SSH_SE_CLASS(SE_SingleStep, 0x80000004u)
CORVANE_SSH_SE_CLASS(SE_AccessViolation, 0xC0000005u)
CORVANE_SSH_SE_CLASS(SE_NoncontinuableException, 0xC0000025u)
CORVANE_SSH_SE_CLASS(SE_ArrayBoundsExceeded, 0xC000008Cu)
CORVANE_SSH_SE_CLASS(SE_FltDenormalOperand, 0xC000008Du)
CORVANE_SSH_SE_CLASS(SE_FltDivideByZero, 0xC000008Eu)
CORVANE_SSH_SE_CLASS(SE_FltInexactResult, 0xC000008Fu)
CORVANE_SSH_SE_CLASS(SE_FltInvalidOperation, 0xC0000090u)
CORVANE_SSH_SE_CLASS(SE_FltOverflow, 0xC0000091u)
CORVANE_SSH_SE_CLASS(SE_FltStackCheck, 0xC0000092u)
CORVANE_SSH_SE_CLASS(SE_FltUnderflow, 0xC0000093u)
CORVANE_SSH_SE_CLASS(SE_IntDivideByZero, 0xC0000094u)
CORVANE_SSH_SE_CLASS(SE_IntOverflow, 0xC0000095u)
CORVANE_SSH_SE_CLASS(SE_PrivInstruction, 0xC0000096u)
#undef CORVANE_SSH_SE_CLASS

// Throws the StructuredException class of the code (a plain StructuredException for other codes).
[[noreturn]] void ThrowStructuredException(uint32_t code);

// The low 32 bits when the high 32 bits are zero; otherwise AException "NarrowInt: integer overflow".
uint32_t NarrowInt(uint64_t value);
inline uint32_t NarrowInt(uint32_t value) { return value; }
