// A private copy of the shell stand-in (shell_helper.cpp) in a folder of its own, run with its own
// home, for the tests of the updater registration, the updater launch and the skins.
#pragma once

#include "support/build_folder.h"
#include "support/peers.h"
#include "support/stand_in.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace shelltest {

inline std::filesystem::path BinaryFolder()
{
    return testsupport::BuildFolder() / "bin";
}

// The copy lives in a home of its own (CIsolatedHome): HOME and the XDG folders point there while
// the object lives, for this process and the programs it starts.
class CShellProgram {
public:
    // Copies the stand-in to <root>/<folder>/<name>.
    explicit CShellProgram(const std::string& folder = "bin", const std::string& name = "CorvaneClient")
        : m_Program(m_Home.CopyProgram("test_app_shell_helper", folder, name))
    {
        std::filesystem::create_directories(Root() / "run");
        std::filesystem::permissions(Root() / "run", std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& Root() const { return m_Home.Path(); }
    std::filesystem::path Folder() const { return m_Program.parent_path(); }
    const std::filesystem::path& Program() const { return m_Program; }
    std::filesystem::path UpdaterConfig() const
    {
        return Root() / "home" / ".local" / "share" / "CorvaneUpdater" / "Config.xml";
    }

    // Copies the stand-in once more, to another folder of the same home, and runs that copy from now.
    void MoveTo(const std::string& folder)
    {
        m_Program = m_Home.CopyProgram("test_app_shell_helper", folder, m_Program.filename().string());
    }

    // Runs the copy with the arguments; its exit code, and its output (standard output and errors)
    // in `output`.
    int Run(const std::vector<std::string>& arguments, std::string* output) const
    {
        std::vector<std::string> argv{m_Program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::RunProgram(argv, output);
    }

private:
    testsupport::CIsolatedHome m_Home;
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
