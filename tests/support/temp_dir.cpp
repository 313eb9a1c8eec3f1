/*
 * Makes uniquely named test folders, removes them with their contents, and reads or writes whole
 * files as raw bytes. The constructor fills in a mkdtemp pattern under TempBase and the destructor
 * deletes the tree. WriteFile and ReadFile resolve paths relative to the folder and then call the
 * free whole-file helpers.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

namespace {

std::filesystem::path TempBase()
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0')
        return tmp;
    return "/tmp";
}

}  // namespace

CTempDir::CTempDir(const std::string& prefix)
{
    std::string pattern = (TempBase() / (prefix + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder from " + pattern);
    m_path = buffer.data();
}

CTempDir::~CTempDir()
{
    // Errors are dropped so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path CTempDir::WriteFile(const std::filesystem::path& relative, const std::string& content) const
{
    std::filesystem::path full = m_path / relative;
    std::error_code ignored;
    // A failure here is not reported itself; opening the file in WriteWholeFile then fails.
    std::filesystem::create_directories(full.parent_path(), ignored);
    WriteWholeFile(full, content);
    return full;
}

std::string CTempDir::ReadFile(const std::filesystem::path& relative) const
{
    return ReadWholeFile(m_path / relative);
}

std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // A read error (a /proc file of a process that has just ended fails with ESRCH) throws out of
    // the stream buffer: it reads as an empty file.
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

bool WriteWholeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // True only when both the open and the write left the stream good.
    return static_cast<bool>(out);
}

}  // namespace testsupport
