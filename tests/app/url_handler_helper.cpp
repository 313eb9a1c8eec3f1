// Stand-in of the client for the URL-handler tests: "/install" and "/uninstall" do the work of the
// client's switches; any other run records its arguments (after the program's own path, NUL
// separated) in $HOME/launched-args, as the desktop started it with a URL.
#include "url_handlers/default_handler.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "platform/broken_pipe.h"

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    plib::GetDataFolderProgramName() = L"CorvaneClient";
    if (argc == 2 && std::strcmp(argv[1], "/install") == 0) {
        RegisterApplicationCapabilities();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "/uninstall") == 0) {
        UnregisterApplication();
        return 0;
    }
    std::string record = GetModulePath().ToAnsi();
    for (int i = 1; i < argc; ++i)
        record += std::string(1, '\0') + argv[i];
    const char* home = std::getenv("HOME");
    return plib::WriteFileBytes(plib::TString(std::string(home ? home : ".") + "/launched-args"), record.size(),
                                record.data())
               ? 0
               : 1;
}
