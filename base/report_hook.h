// The one path by which the lowest layers of plib (strings, locks, threads) report a problem
// without depending on the logger that is built on top of them.
//
// ReportProblem(level, text) hands the report to the installed hook. Until one is installed the
// report goes to standard error as "corvane: [level N] text". The application logger installs
// its hook when it is created, so from then on these reports are log entries of the application
// log at the given level (4 ERROR, 5 ASSERTION FAILURE).
//
// Thread-safe: the hook may be installed or replaced at any time from any thread; a report that
// races with a replacement goes to the old or to the new hook, never to neither.
#pragma once

namespace plib {

class TString;

using ProblemReportHook = void (*)(int level, const TString& text);

// Installs the hook (nullptr restores the standard-error default); returns the previous one.
ProblemReportHook SetProblemReportHook(ProblemReportHook hook);

// Reports through the current hook. Never throws.
void ReportProblem(int level, const TString& text);

// A failed internal check, reported at level 5 as "<function> <condition>".
void ReportSoftAssertion(const char* function, const char* condition);

} // namespace plib
