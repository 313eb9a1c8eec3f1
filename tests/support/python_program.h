// The Python that runs the tests' scripted peers, proxies and reference scripts.
#pragma once

#include <unistd.h>

namespace testsupport {

// Debian's own interpreter, which tools/setup.sh --test installs with the packages the scripts use
// (its cryptography package among them), started directly; "python3" from PATH where it is missing.
// A "python3" found first on PATH may be a version manager's shim, which runs dozens of shell
// processes before Python starts: seconds each time on a busy machine, for every peer of every row.
inline const char* PythonProgram()
{
    static const char* const program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return program;
}

}  // namespace testsupport
