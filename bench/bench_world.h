// What the benchmarks of the client's windows share: a world of their own (home, data folder,
// runtime folder) under the temporary folder, and the offscreen display unless one is named.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/data_folder.h"

namespace bench {

// Points HOME, the XDG folders and the client's data folder into $TMPDIR/corvane-bench-NAME-PID
// (made, the runtime folder 0700) and QT_QPA_PLATFORM to "offscreen" unless it is set. Returns the
// world's folder, for the benchmark to remove at its end.
inline std::filesystem::path MakeClientWorld(const std::string& name)
{
    namespace fs = std::filesystem;
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path world = fs::path(tmp && *tmp ? tmp : "/tmp") / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(world / "run");
    fs::permissions(world / "run", fs::perms::owner_all);
    ::setenv("HOME", (world / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (world / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (world / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (world / "run").c_str(), 1);
    plib::GetDataFolderProgramName() = L"CorvaneClient";
    fs::create_directories(fs::path(plib::GetDataFolder().ToUtf8()));
    return world;
}

}  // namespace bench
