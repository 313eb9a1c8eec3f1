// Problem reports of the lowest plib layers (see report_hook.h).
#include "base/report_hook.h"

#include "base/tstring.h"

#include <atomic>
#include <cstdio>

namespace plib {

namespace {

std::atomic<ProblemReportHook> g_hook{nullptr};

void WriteToStandardError(int level, const TString& text)
{
    const std::string line = "corvane: [level " + std::to_string(level) + "] " + text.ToUtf8() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

ProblemReportHook SetProblemReportHook(ProblemReportHook hook)
{
    return g_hook.exchange(hook);
}

void ReportProblem(int level, const TString& text)
{
    try {
        const ProblemReportHook hook = g_hook.load();
        if (hook)
            hook(level, text);
        else
            WriteToStandardError(level, text);
    } catch (...) {
        // A report must never become a failure of its own.
    }
}

void ReportSoftAssertion(const char* function, const char* condition)
{
    ReportProblem(5, TString(function) + L" " + TString(condition));
}

} // namespace plib
