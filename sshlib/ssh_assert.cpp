// The SSH library's assertion handler (see ssh_assert.h).
#include "sshlib/ssh_assert.h"

#include "sshlib/ssh_exceptions.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

void ReportToStderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Atomic, so a SetSshAssertReporter call on one thread and a failing check on another do not race
// on the pointer.
std::atomic<SshAssertReporter> g_reporter{&ReportToStderr};

std::string ModuleName()
{
    char buf[101] = {};
    // readlink writes at most 100 bytes and no terminating NUL, so n bounds the string. A longer
    // path is cut, and an error gives an empty name.
    ssize_t n = readlink("/proc/self/exe", buf, 100);
    if (n < 0)
        return std::string();
    return std::string(buf, size_t(n));
}

}  // namespace

SshAssertReporter SetSshAssertReporter(SshAssertReporter reporter)
{
    // Null maps to the stderr reporter, so the reporter loaded when a check fails is never null.
    return g_reporter.exchange(reporter ? reporter : &ReportToStderr);
}

std::string FormatSshAssertText(const char* file, unsigned line, const char* expression)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "Assertion failed in module '%s', PID %u, source file '%s', line %u:\r\n%s\r\n"
                  "The asserting thread will be terminated.",
                  ModuleName().c_str(), unsigned(getpid()), file, line, expression);
    return buf;
}

void SshLibAssertFailed(const char* file, unsigned line, const char* expression)
{
    std::string text = FormatSshAssertText(file, line, expression);
    // The reporter runs before the throw, so the text is reported even when the exception is
    // caught.
    g_reporter.load()(text);
    throw SSH::AssertionFailed(std::string("Assertion failed: ") + expression + " (" + file + ", line " +
                                   std::to_string(line) + ")",
                               text);
}
