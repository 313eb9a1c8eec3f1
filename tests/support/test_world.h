// A world of its own for every test program, set up by the test main before the first test: each test
// process runs with its own HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and TMPDIR, all inside one fresh folder "<$TMPDIR or /tmp>/cvt-XXXXXX", which is
// removed when the program returns from main. No test reads or writes the invoking user's files, and
// no two test programs share settings. The folder stays short (sockets live in the runtime folder) and
// open to other users (0755; TMPDIR 1777 as /tmp), because the harness's servers run their sessions
// as other users below TMPDIR. A process started by a test inherits its parent's world (the variable
// CORVANE_TEST_WORLD names it) instead of making one, so a test's second process sees what the
// first one set up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Enters a fresh world (see above), or keeps the one this process inherited. Call first thing in
// main, before any thread starts. Throws std::runtime_error when the folders cannot be made.
void EnterTestWorld();
// Removes the world this process made (nothing when it inherited one). Call last thing in main.
void LeaveTestWorld();
// The folder of this process's world; empty before EnterTestWorld.
std::filesystem::path TestWorldFolder();
// The regular files of this process's world (its data folder, the servers' folders and logs, every
// other file) that hold `text` as it stands.
std::vector<std::string> WorldFilesHolding(const std::string& text);

}  // namespace testsupport
