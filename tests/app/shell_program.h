// A private copy of the shell stand-in (shell_helper.cpp) in a folder of its own, run with its own
// HOME and XDG folders, for the tests of the updater registration, the updater launch and the skins.
#pragma once

#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace shelltest {

inline std::filesystem::path BinaryFolder()
{
    const char* folder = std::getenv("CORVANE_BINARY_DIR");
    return folder ? std::filesystem::path(folder) / "bin" : std::filesystem::path();
}

class CShellProgram {
public:
    // Copies the stand-in to <root>/<folder>/<name>.
    explicit CShellProgram(const std::string& folder = "bin", const std::string& name = "CorvaneClient")
        : m_Folder(m_Root.Path() / folder), m_Program(m_Folder / name)
    {
        std::filesystem::create_directories(m_Folder);
        std::filesystem::copy_file(BinaryFolder() / "test_app_shell_helper", m_Program);
    }

    const std::filesystem::path& Root() const { return m_Root.Path(); }
    const std::filesystem::path& Folder() const { return m_Folder; }
    const std::filesystem::path& Program() const { return m_Program; }
    std::filesystem::path UpdaterConfig() const { return Root() / "data" / "CorvaneUpdater" / "Config.xml"; }

    // Copies the stand-in once more, to another folder of the same root (same HOME and XDG).
    void MoveTo(const std::string& folder)
    {
        m_Folder = Root() / folder;
        std::filesystem::create_directories(m_Folder);
        const std::filesystem::path program = m_Folder / m_Program.filename();
        std::filesystem::copy_file(m_Program, program);
        m_Program = program;
    }

    // Runs the copy with the arguments and the root's HOME and XDG folders; its exit code, and its
    // output (standard output and errors) in `output`.
    int Run(const std::vector<std::string>& arguments, std::string* output) const
    {
        testsupport::CScopedEnv env;
        const std::string root = Root().string();
        env.Set("HOME", root + "/home");
        env.Set("XDG_CONFIG_HOME", root + "/config");
        env.Set("XDG_DATA_HOME", root + "/data");
        env.Set("XDG_RUNTIME_DIR", root + "/runtime");
        std::filesystem::create_directories(Root() / "runtime");
        std::filesystem::permissions(Root() / "runtime", std::filesystem::perms::owner_all);
        std::vector<std::string> argv{m_Program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::RunProgram(argv, output);
    }

private:
    testsupport::CTempDir m_Root{"corvane-shell"};
    std::filesystem::path m_Folder;
    std::filesystem::path m_Program;
};

// The "key=value" words of the output's lines that begin with `tag` + ":", one map per line.
inline std::vector<std::map<std::string, std::string>> ReportLines(const std::string& output, const std::string& tag)
{
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(tag + ":", 0) != 0)
            continue;
        std::map<std::string, std::string> words;
        std::istringstream fields(line.substr(tag.size() + 1));
        std::string field;
        while (fields >> field) {
            const std::size_t equals = field.find('=');
            if (equals != std::string::npos)
                words[field.substr(0, equals)] = field.substr(equals + 1);
        }
        lines.push_back(words);
    }
    return lines;
}

} // namespace shelltest
