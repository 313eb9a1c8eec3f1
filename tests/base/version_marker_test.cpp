// The programs of build/bin carry the one project version, and plib::CVersionInfo reads it back.
// (Not in the sanitizer tree: that tree builds tests only, no programs.)
#include "base/version_info.h"

#include "support/build_folder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The project version as CMake recorded it in the build tree's cache, padded to four parts.
std::string ProjectVersion(const fs::path& buildDir) {
    std::ifstream cache(buildDir / "CMakeCache.txt");
    std::string line;
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    while (std::getline(cache, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string version = line.substr(key.size());
        for (int dots = static_cast<int>(std::count(version.begin(), version.end(), '.')); dots < 3; ++dots)
            version += ".0";
        return version;
    }
    return {};
}

TEST(VersionMarker, EveryProgramOfTheBuildCarriesTheProjectVersion) {
    const fs::path binaryDir = testsupport::BuildFolder();
    const std::string expected = ProjectVersion(binaryDir);
    ASSERT_FALSE(expected.empty());

    // Every program of build/bin except the test programs, which are not shipped.
    std::vector<fs::path> programs;
    for (const auto& entry : fs::directory_iterator(fs::path(binaryDir) / "bin")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0 && name.rfind("test_", 0) != 0)
            programs.push_back(entry.path());
    }
    ASSERT_FALSE(programs.empty()) << "build/bin holds no program";
    for (const fs::path& program : programs) {
        SCOPED_TRACE(program.string());
        EXPECT_EQ(plib::CVersionInfo::Load(program.string().c_str()).ToString().ToUtf8(), expected);
    }
}

TEST(VersionMarker, TextFileHasNoVersion) {
    testsupport::CTempDir dir("corvane-version");
    const auto path = dir.WriteFile("readme.txt", "Corvane Client " + std::string(__DATE__) + "\n");
    const plib::CVersionInfo v = plib::CVersionInfo::Load(path.string().c_str());
    EXPECT_FALSE(v.IsKnown());
    EXPECT_EQ(v.ToString().ToUtf8(), "Unknown");
}

}  // namespace
