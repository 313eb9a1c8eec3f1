// corvane-test: sanitize
#include "sshlib/WinErrorMessage.h"
#include "sshlib/ssh_assert.h"
#include "sshlib/ssh_exceptions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

namespace {

TEST(SshExceptions, ProtocolFamilyTextsAndFields)
{
    // UserExit is a CauseToDisconnect with reason 11 and language "en". what() is the description
    // behind the prefix "SSH: cause to disconnect: ".
    SSH::UserExit exit;
    EXPECT_STREQ("SSH: cause to disconnect: User exit", exit.what());
    EXPECT_EQ(11u, exit.ReasonCode());
    EXPECT_EQ("en", exit.LanguageTag());
    SSH::CauseToDisconnect cause(2, "bad packet", "en");
    // The copy keeps both the built text and the reason code.
    SSH::CauseToDisconnect copy(cause);
    EXPECT_STREQ("SSH: cause to disconnect: bad packet", copy.what());
    EXPECT_EQ(2u, copy.ReasonCode());
    // An empty description leaves only the family prefix in what().
    SSH::ChannelOpenFailure open(3, "", "en");
    EXPECT_STREQ("SSH: channel open failure: ", open.what());
    // One catch of CryptoPP::Exception takes the protocol family.
    try {
        throw SSH::CauseToDisconnect(5, "mac", "en");
    } catch (const CryptoPP::Exception& e) {
        EXPECT_STREQ("SSH: cause to disconnect: mac", e.what());
    }
    // These two carry no text of their own, so what() gives the fallback "Unknown exception".
    EXPECT_STREQ("Unknown exception", SSH::RemoteNotResponding().what());
    EXPECT_STREQ("Unknown exception", SSH::RemoteDisconnect().what());
}

TEST(SshExceptions, NarrowIntKeepsThirtyTwoBitValuesAndRejectsLarger)
{
    // 0xFFFFFFFF is the largest value that fits in 32 bits and passes through. 2^32 throws an
    // AException.
    EXPECT_EQ(0xFFFFFFFFu, NarrowInt(uint64_t(0xFFFFFFFFu)));
    try {
        NarrowInt(uint64_t(0x100000000ull));
        // Reaching FAIL means NarrowInt returned instead of throwing.
        FAIL();
    } catch (const AException& e) {
        EXPECT_STREQ("NarrowInt: integer overflow", e.what());
    }
}

TEST(SshExceptions, WideMessageIsConvertedOnceForWhat)
{
    // The UTF-16 text is turned into UTF-8 on the first what(), so é becomes C3 A9. The second
    // call returns the same pointer, so the converted text is kept. The copy converts on its own.
    TException e(ucs2string(u"abc\u00E9"));
    const char* first = e.what();
    EXPECT_STREQ("abc\xC3\xA9", first);
    EXPECT_EQ(first, e.what());
    EXPECT_TRUE(e.IsWide());
    TException copy(e);
    EXPECT_STREQ("abc\xC3\xA9", copy.what());
}

TEST(SshExceptions, SystemErrorTexts)
{
    // With only a code, what() is the title plus the system text for that code. With an operation,
    // the text is prefixed by "<operation> failed: ".
    SystemError plain(5);
    EXPECT_STREQ("Windows error 5: Access is denied.", plain.what());
    EXPECT_EQ(5u, plain.ErrorCode());
    // The operation name is passed as a narrow string in the ANSI code page.
    SystemError withOperation(dbcsstring(GetAnsiCodePage(), "connect()"), 10061);
    EXPECT_STREQ("connect() failed: Windows error 10061: No connection could be made because the target machine "
                 "actively refused it.",
                 withOperation.what());
}

TEST(SshExceptions, StructuredExceptionsAnswerByCode)
{
    try {
        // Known codes throw a subclass whose what() is the symbolic name, catchable as
        // std::exception. An unknown code throws the generic StructuredException, which keeps the
        // code.
        ThrowStructuredException(0xC0000094u);
    } catch (const std::exception& e) {
        EXPECT_STREQ("EXCEPTION_INT_DIVIDE_BY_ZERO", e.what());
    }
    EXPECT_THROW(ThrowStructuredException(0xC0000094u), SE_IntDivideByZero);
    EXPECT_THROW(ThrowStructuredException(0xC0000005u), SE_AccessViolation);
    try {
        ThrowStructuredException(0x12345678u);
    } catch (const StructuredException& e) {
        EXPECT_STREQ("unrecognized structured exception", e.what());
        EXPECT_EQ(0x12345678u, e.Code());
    }
}

TEST(ErrorTexts, MessagesComeFromSystemTableThenBuiltInTableThenDefault)
{
    // Code 12345 has no text in any table, so it gets the default "Error errorCode <code>
    // received." built from the number.
    const struct { uint32_t code; const char16_t* text; } cases[] = {
        {2, u"The system cannot find the file specified."},
        {10024, u"A non-blocking socket operation could not be completed immediately."},
        {10035, u"A non-blocking socket operation could not be completed immediately."},
        {10048, u"Only one usage of each socket address (protocol/network address/port is normally permitted."},
        {11001, u"No such host is known."},
        {112, u"There is not enough space on the disk."},
        {0x80004005u, u"Unspecified error"},
        {12345, u"Error errorCode 12345 received."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::u16string(c.text), std::u16string(GetWinErrorMessage(c.code))) << c.code;
}

TEST(ErrorTexts, TitleSwitchesToHexAtOneHundredThousand)
{
    // Codes up to 99999 print in decimal. From 100000 (0x186a0) up they print as eight hex digits
    // after 0x.
    EXPECT_EQ("Windows error 99999", std::string(WinErrorTitle(99999)));
    EXPECT_EQ("Windows error 0x000186a0", std::string(WinErrorTitle(100000)));
    EXPECT_EQ("Windows error 0x80004005", std::string(WinErrorTitle(0x80004005u)));
    // The description is the title, ": ", then the message text. It comes in both a UTF-16 and an
    // ANSI form.
    EXPECT_EQ(u"Windows error 5: Access is denied.", std::u16string(WinErrorDescription(5)));
    EXPECT_EQ("Windows error 6: The handle is invalid.", std::string(WinErrorDescriptionAnsi(6)));
}

TEST(ErrorTexts, LineEndsAreTrimmed)
{
    NoCrtWString text(L"Some text.\r\n");
    // Trailing CR and LF characters are removed. A string made only of line ends becomes empty.
    TrimLineEnds(text);
    EXPECT_EQ(std::wstring(L"Some text."), std::wstring(text.c_str()));
    NoCrtWString onlyEnds(L"\r\n\n");
    TrimLineEnds(onlyEnds);
    EXPECT_EQ(0u, onlyEnds.length());
}

TEST(ErrorTexts, ErrnoMapsIntoOneVocabulary)
{
    // Each errno maps to a Win32 code and a Winsock code. Socket-only errors give 1 on the Win32
    // side.
    const struct { int err; uint32_t win32; uint32_t wsa; } cases[] = {
        {ENOENT, 2, 11001}, {EACCES, 5, 10013}, {EBADF, 6, 10009}, {ENOSPC, 112, 10055},
        {EEXIST, 183, 10048}, {ECONNREFUSED, 1, 10061}, {ECONNRESET, 1, 10054}, {EAGAIN, 170, 10035},
        {ETIMEDOUT, 1, 10060}, {EINPROGRESS, 1, 10036},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.win32, WinErrorFromErrno(c.err)) << c.err;
        EXPECT_EQ(c.wsa, WsaErrorFromErrno(c.err)) << c.err;
    }
    EXPECT_EQ(0u, WinErrorFromErrno(0));
    uint32_t unmapped = WinErrorFromErrno(ENOTTY);
    // An unmapped errno comes back with bit 29 (0x20000000) set and the errno in the low bits,
    // which keeps it apart from system codes. GetWinErrorMessage still returns text for it.
    EXPECT_EQ(0x20000000u | ENOTTY, unmapped);
    EXPECT_FALSE(GetWinErrorMessage(unmapped).empty());
}

std::string g_reported;
// Stores the report text so the test can inspect it after the throw.
void Capture(const std::string& text) { g_reported = text; }

TEST(SshAssertions, FailedCheckIsReportedAndEndsTheConnectionWithADisconnectCause)
{
    // The previous reporter is kept and put back below, so later tests see the original reporter.
    SshAssertReporter previous = SetSshAssertReporter(&Capture);
    try {
        // SshLibAssertFailed throws instead of returning. The exception is an AssertionFailed, a
        // CauseToDisconnect with reason 11, whose description combines the expression, file and
        // line.
        SshLibAssertFailed("depends\\sshlib\\datavect", 87, "!af_");
        FAIL() << "returned";
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(11u, e.ReasonCode());
        EXPECT_EQ("en", e.LanguageTag());
        EXPECT_EQ("Assertion failed: !af_ (depends\\sshlib\\datavect, line 87)", e.Description());
        EXPECT_NE(nullptr, dynamic_cast<const SSH::AssertionFailed*>(&e));
    }
    SetSshAssertReporter(previous);
    // The report names the module path, the process id, the source file and the line, then the
    // expression, with CRLF between the parts.
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(0u, g_reported.rfind("Assertion failed in module '/", 0)) << g_reported;
    EXPECT_NE(std::string::npos, g_reported.find("', PID " + pid + ", source file 'depends\\sshlib\\datavect', line 87:\r\n!af_\r\n"
                                                 "The asserting thread will be terminated."))
        << g_reported;
}

}  // namespace
