// Throw-away folders for tests: made under $TMPDIR (default /tmp) with a unique name and removed
// with everything in them when the owning object goes.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class CTempDir {
public:
    // Creates "<$TMPDIR or /tmp>/<prefix>-XXXXXX" (mode 0700). Throws std::runtime_error when the
    // folder cannot be made, which a test reports as a failure.
    explicit CTempDir(const std::string& prefix = "corvane-test");
    // Removes the folder and its whole content; errors are ignored.
    ~CTempDir();

    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

    // Writes a file below the folder (creating the folders in between) and returns its full path.
    std::filesystem::path WriteFile(const std::filesystem::path& relative, const std::string& content) const;
    // The whole content of a file below the folder; empty when it cannot be read.
    std::string ReadFile(const std::filesystem::path& relative) const;

private:
    std::filesystem::path m_path;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
// Writes a whole file, replacing it; false when it cannot be written.
bool WriteWholeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace testsupport
