// The process's command line: splitting a command-line text the way the Windows shell does, and
// the "/name" and "/name=value" switches of the running program.
//
// On Linux the program receives its arguments already split (argv); GetCommandLineArguments reads
// them back from /proc/self/cmdline, so an argument with blanks or quotes arrives exactly as it
// was given and is never split again. Switch names are compared case-sensitively.
#pragma once

#include "base/tstring.h"

#include <vector>

namespace plib {

// Splits a command-line text by the Windows rules (blanks separate; "..." groups; 2n backslashes
// before a quote give n backslashes and a grouping quote, 2n+1 give n and a literal quote; "" in a
// group is a literal quote). The first element is the program name, which is dropped: the result
// is the arguments after it, or one empty text when there are none.
std::vector<TString> SplitCommandLine(const TString& commandLine);

// The running program's arguments after its own name, or one empty text when there are none
// (the same shape as SplitCommandLine).
std::vector<TString> GetCommandLineArguments();

// True when one argument equals "/" + name exactly.
bool HasCommandLineSwitch(const TString& name);
bool HasCommandLineSwitch(const TString& name, const std::vector<TString>& arguments);

// The value of a switch: the rest of the first argument that begins with "/" + name + "=", or
// the argument after an argument "/" + name, without the quotes around it ("\"a b\"" -> "a b").
// "/" + name as the last argument is passed over. Empty when nothing matches.
TString GetCommandLineSwitchValue(const TString& name);
TString GetCommandLineSwitchValue(const TString& name, const std::vector<TString>& arguments);

} // namespace plib

using plib::GetCommandLineArguments;
using plib::GetCommandLineSwitchValue;
using plib::HasCommandLineSwitch;
using plib::SplitCommandLine;
