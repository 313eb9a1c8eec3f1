// The SSH library's exception classes (see ssh_exceptions.h).
#include "sshlib/ssh_exceptions.h"

#include "sshlib/WinErrorMessage.h"

namespace SSH {

// Every message of this family starts with "SSH: ", and each type is reported as an OTHER_ERROR
// Crypto++ exception.
Err::Err(const std::string& message) : CryptoPP::Exception(OTHER_ERROR, "SSH: " + message) {}

// The what() text gets a prefix, while the raw description and the language tag are kept apart so
// they can be sent in a disconnect message.
CauseToDisconnect::CauseToDisconnect(uint32_t reasonCode, const std::string& description, const std::string& languageTag)
    : Err("cause to disconnect: " + description), m_reasonCode(reasonCode), m_description(description),
      m_languageTag(languageTag)
{
}

UserExit::UserExit() : CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, "User exit", "en") {}

// Only the short description goes into the disconnect. The full text is kept separately for local
// reporting.
AssertionFailed::AssertionFailed(const std::string& description, const std::string& fullText)
    : CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, description, "en"), m_fullText(fullText)
{
}

ChannelOpenFailure::ChannelOpenFailure(uint32_t reasonCode, const std::string& description, const std::string& languageTag)
    : Err("channel open failure: " + description), m_reasonCode(reasonCode), m_description(description),
      m_languageTag(languageTag)
{
}

}  // namespace SSH

TException::TException(const dbcsstring& message) : m_wide(false), m_ansiMessage(message) {}

// The narrow message starts empty, with only the code page set. It is converted from the wide text
// the first time what() is called.
TException::TException(const ucs2string& message)
    : m_wide(true), m_wideMessage(message), m_ansiMessage(GetAnsiCodePage())
{
}

// what() is const and noexcept, so the conversion is done lazily and any failure is swallowed. The
// caller then gets the empty or partial text.
const char* TException::what() const noexcept
{
    try {
        if (m_wide && m_ansiMessage.empty())
            m_ansiMessage.FromUcs2(m_wideMessage);
    } catch (...) {
        // out of memory: answer with what we have
    }
    return m_ansiMessage.ContentData();
}

dbcsstring TException::AnsiMessage() const
{
    // Calling what() first makes sure a wide message has been converted before the copy is
    // returned.
    what();
    return m_ansiMessage;
}

SystemError::SystemError(uint32_t errorCode) : TException(WinErrorDescription(errorCode)), m_errorCode(errorCode) {}

// The operation name is put in front of the system's description of the code, with "failed:" in
// between.
SystemError::SystemError(const dbcsstring& operation, uint32_t errorCode)
    : TException(dbcsstring(GetAnsiCodePage(), operation + " failed: " + WinErrorDescriptionAnsi(errorCode))),
      m_errorCode(errorCode)
{
}

const char* StructuredException::what() const noexcept
{
    switch (m_code) {
    case 0x80000002u: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    case 0x80000004u: return "EXCEPTION_SINGLE_STEP";
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000025u: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC000008Cu: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Du: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008Eu: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008Fu: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090u: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091u: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092u: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093u: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    default: return "unrecognized structured exception";
    }
}

// Each known code is thrown as its own type, so callers can catch one kind specifically. Any other
// code becomes a plain StructuredException that keeps the number.
void ThrowStructuredException(uint32_t code)
{
    switch (code) {
    case 0x80000002u: throw SE_DatatypeMisalignment();
    case 0x80000003u: throw SE_Breakpoint();
    case 0x80000004u: throw SE_SingleStep();
    case 0xC0000005u: throw SE_AccessViolation();
    case 0xC0000025u: throw SE_NoncontinuableException();
    case 0xC000008Cu: throw SE_ArrayBoundsExceeded();
    case 0xC000008Du: throw SE_FltDenormalOperand();
    case 0xC000008Eu: throw SE_FltDivideByZero();
    case 0xC000008Fu: throw SE_FltInexactResult();
    case 0xC0000090u: throw SE_FltInvalidOperation();
    case 0xC0000091u: throw SE_FltOverflow();
    case 0xC0000092u: throw SE_FltStackCheck();
    case 0xC0000093u: throw SE_FltUnderflow();
    case 0xC0000094u: throw SE_IntDivideByZero();
    case 0xC0000095u: throw SE_IntOverflow();
    case 0xC0000096u: throw SE_PrivInstruction();
    default: throw StructuredException(code);
    }
}

uint32_t NarrowInt(uint64_t value)
{
    // For example, 0xFFFFFFFF passes unchanged, while 0x100000000 has a bit above the low 32 and
    // throws.
    if (value >> 32)
        throw AException("NarrowInt: integer overflow");
    return uint32_t(value);
}
