// The client's crash reports: a handler of our own for the fatal signals in place of an outside
// reporter. Nothing is ever sent anywhere.
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (an uncaught exception, std::terminate and abort end
// in SIGABRT) are handled on an alternate stack: the handler writes one report file into
// "Crashes/" in the data folder (mode 0600, the folder 0700) and raises the signal again with its
// default action, so the process still ends by that signal (and dumps core where the system does).
// The report holds the build stamp, the signal and the backtrace of the failing thread as return
// addresses with symbol names where the binary has them; never memory contents (memory holds
// passwords). The handler only uses async-signal-safe calls.
#pragma once

#include "base/tstring.h"

// Installs the handlers (once per process; later calls do nothing). Call after the program has
// named itself for the data folder. Reports go to GetCrashReportFolder().
void InstallCrashHandler();

// "<data folder>Crashes/".
plib::TString GetCrashReportFolder();

// The build stamp of this binary: "Mmm dd yyyy hh:mm:ss" (the day padded with a blank).
const char* GetBuildStamp();
