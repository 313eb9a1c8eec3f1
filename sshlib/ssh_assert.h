// The SSH library's internal checks. A failed check is not recoverable for the connection that runs on
// the checking thread: SshLibAssertFailed reports the failure text through the assertion reporter
// (stderr unless the application installs its own) and throws SSH::AssertionFailed, a
// SSH::CauseToDisconnect with reason 11 (by application). The session loop answers it like every other
// cause to disconnect: it sends DISCONNECT and ends the connection. The thread itself is never ended
// silently, and the rest of the process goes on.
#pragma once

#include <string>

// Receives the full assertion text ("Assertion failed in module '...', PID ..., source file ...").
using SshAssertReporter = void (*)(const std::string& text);

// Installs a reporter for assertion texts; null restores the default (a line on stderr). Returns the
// previous reporter. Process-wide; the reporter may be called on any thread.
SshAssertReporter SetSshAssertReporter(SshAssertReporter reporter);

// The full text of an assertion failure, as reported.
std::string FormatSshAssertText(const char* file, unsigned line, const char* expression);

// Never returns: reports and throws SSH::AssertionFailed.
[[noreturn]] void SshLibAssertFailed(const char* file, unsigned line, const char* expression);

// SSH_ASSERT_AT(condition, "file name", line, "expression text"): the library's checks carry the file
// name and line of their text so that the reported text stays the same whatever the build.
#define SSH_ASSERT_AT(cond, file, line, text) \
    do { if (!(cond)) SshLibAssertFailed((file), (line), (text)); } while (0)
