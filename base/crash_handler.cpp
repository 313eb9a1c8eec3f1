/*
 * Installs, once per process, handlers for five fatal signals that write one text report and then
 * let the signal end the process. InstallCrashHandler prepares everything the handler reads in
 * advance: the report folder copied into a fixed buffer, the unwinder loaded by a first backtrace
 * call, and an alternate stack. On a fatal signal, OnFatalSignal lets only its first entry call
 * WriteReport, which builds the file name and header in stack buffers with Append and AppendNumber
 * and writes them with raw write calls. It then re-raises the signal.
 */
#include "base/crash_handler.h"

#include "base/data_folder.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;

// Prepared before any failure: the handler only copies from here.
char g_ReportFolder[4096];
std::atomic<bool> g_Installed{false};
std::atomic<int> g_InHandler{0};

// Appends text to buffer[length...] within `size`; async-signal-safe.
void Append(char* buffer, std::size_t size, std::size_t& length, const char* text)
{
    // The check stops one byte short of size, so the terminator always fits, and text beyond it is
    // dropped without notice.
    while (*text && length + 1 < size)
        buffer[length++] = *text++;
    buffer[length] = '\0';
}

void AppendNumber(char* buffer, std::size_t size, std::size_t& length, unsigned long value)
{
    char digits[24];
    int count = 0;
    // The do-while gives "0" for zero. Digits come out least significant first (507 gives '7',
    // '0', '5') and the loop below reverses them; 24 bytes holds the at most 20 digits of a 64-bit
    // value.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    Append(buffer, size, length, text);
}

void WriteAll(int fd, const char* text, std::size_t length)
{
    // A short write advances and writes the rest; an error or a zero result gives up, leaving a
    // partial report rather than retrying.
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void WriteReport(int signalNumber)
{
    // The 64 spare bytes cover "crash-", "-", ".txt" and two numbers of at most 20 digits, so any
    // folder that fits in g_ReportFolder fits here.
    char path[sizeof(g_ReportFolder) + 64];
    std::size_t length = 0;
    Append(path, sizeof(path), length, g_ReportFolder);
    Append(path, sizeof(path), length, "crash-");
    AppendNumber(path, sizeof(path), length, static_cast<unsigned long>(::time(nullptr)));
    Append(path, sizeof(path), length, "-");
    AppendNumber(path, sizeof(path), length, static_cast<unsigned long>(::getpid()));
    Append(path, sizeof(path), length, ".txt");
    // O_EXCL refuses to reuse an existing file and O_NOFOLLOW refuses a symbolic link as the last
    // component; on any failure no report is written, but OnFatalSignal still re-raises the
    // signal.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;

    char header[256];
    length = 0;
    Append(header, sizeof(header), length, "Corvane Client crash report\nBuild: ");
    Append(header, sizeof(header), length, GetBuildStamp());
    Append(header, sizeof(header), length, "\nSignal: ");
    AppendNumber(header, sizeof(header), length, static_cast<unsigned long>(signalNumber));
    Append(header, sizeof(header), length, " (");
    Append(header, sizeof(header), length, sigabbrev_np(signalNumber) ? sigabbrev_np(signalNumber) : "?");
    Append(header, sizeof(header), length, ")\nProcess: ");
    AppendNumber(header, sizeof(header), length, static_cast<unsigned long>(::getpid()));
    Append(header, sizeof(header), length, "\nBacktrace:\n");
    WriteAll(fd, header, length);

    void* frames[kMaxFrames];
    // backtrace_symbols_fd writes straight to the descriptor without allocating, unlike
    // backtrace_symbols; the frames include the handler's own.
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void OnFatalSignal(int signalNumber)
{
    // A second failure inside the handler (or in another thread at once) only ends the process.
    if (g_InHandler.fetch_add(1) == 0)
        WriteReport(signalNumber);
    // SA_RESETHAND restored the default action: the signal ends the process as it would have.
    ::raise(signalNumber);
}

} // namespace

const char* GetBuildStamp()
{
    return __DATE__ " " __TIME__;
}

plib::TString GetCrashReportFolder()
{
    return plib::GetDataFolder() + L"Crashes/";
}

void InstallCrashHandler()
{
    // exchange returns the previous value, so only the first caller goes on.
    if (g_Installed.exchange(true))
        return;
    const std::string folder = GetCrashReportFolder().ToUtf8();
    ::mkdir(folder.c_str(), 0700);
    // The copy includes the terminator, hence the strict comparison.
    if (folder.size() < sizeof(g_ReportFolder))
        std::memcpy(g_ReportFolder, folder.c_str(), folder.size() + 1);

    // backtrace() loads its unwinder on first use, which is not safe inside a handler: do it now.
    void* frame[1];
    ::backtrace(frame, 1);

    // Static, so it outlives this call. A SIGSEGV from stack exhaustion can still run the handler
    // here; sigaltstack applies only to the calling thread.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
    // unblocked, so the raise inside the handler takes effect at once and ends the process.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kFatalSignals)
        ::sigaction(signalNumber, &action, nullptr);

    // An uncaught exception ends in abort(), which the SIGABRT handler reports.
    std::set_terminate([] { std::abort(); });
}
