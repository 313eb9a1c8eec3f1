#include "support/test_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

namespace {

constexpr const char* kWorldVariable = "CORVANE_TEST_WORLD";

struct SWorld {
    std::filesystem::path folder;
    pid_t owner = 0;   // the process that made it and removes it; 0 when inherited
};

SWorld& World()
{
    static SWorld world;
    return world;
}

void MakeFolder(const std::filesystem::path& path, mode_t mode)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the test folder " + path.string());
}

}  // namespace

void EnterTestWorld()
{
    SWorld& world = World();
    if (!world.folder.empty())
        return;
    if (const char* inherited = std::getenv(kWorldVariable); inherited && *inherited) {
        std::error_code error;
        if (std::filesystem::is_directory(inherited, error)) {
            world.folder = inherited;
            return;
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string pattern = (base / "cvt-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot make a test world from " + pattern);
    world.folder = buffer.data();
    world.owner = ::getpid();

    // The servers' sessions run as other users below TMPDIR: the way there stays open, as in /tmp.
    MakeFolder(world.folder, 0755);
    MakeFolder(world.folder / "tmp", 01777);
    MakeFolder(world.folder / "home", 0700);
    MakeFolder(world.folder / "home/.config", 0700);
    MakeFolder(world.folder / "home/.local/share", 0700);
    MakeFolder(world.folder / "run", 0700);

    ::setenv("HOME", (world.folder / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (world.folder / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (world.folder / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (world.folder / "run").c_str(), 1);
    ::setenv("TMPDIR", (world.folder / "tmp").c_str(), 1);
    ::setenv(kWorldVariable, world.folder.c_str(), 1);
}

void LeaveTestWorld()
{
    SWorld& world = World();
    if (world.owner != ::getpid())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(world.folder, ignored);
    world.owner = 0;
}

std::filesystem::path TestWorldFolder()
{
    return World().folder;
}

std::vector<std::string> WorldFilesHolding(const std::string& text)
{
    namespace fs = std::filesystem;
    std::vector<std::string> holding;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(TestWorldFolder(), fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos)
            holding.push_back(it->path().string());
    }
    return holding;
}

}  // namespace testsupport
