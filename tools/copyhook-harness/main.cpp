// copyhook-harness: plays the shell for libCorvaneCopyHook.so, which it loads from beside itself.
//
//   copyhook-harness copy|move|rename|delete SOURCE DESTINATION
//       asks the hook as the shell does before a folder operation and prints
//       "RESULT 6" (go on) or "RESULT 7" (skip), then "TEXT " and the error text the shell would
//       show (empty when none)
//   copyhook-harness register|unregister
//       runs the hook's registration and prints "RESULT " and its code (0 on success)
//
// Exit code: 0 when the library answered, 2 for a usage error or a library that cannot be loaded.
#include "base/data_folder.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "copyhook/copy_hook.h"
#include "platform/broken_pipe.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: copyhook-harness copy|move|rename|delete SOURCE DESTINATION\n"
                 "       copyhook-harness register|unregister\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    plib::GetDataFolderProgramName() = L"CopyHookHarnessTest";
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    struct Operation {
        const char* name;
        unsigned number;
    } const operations[] = {
        {"move", COPYHOOK_FO_MOVE},
        {"copy", COPYHOOK_FO_COPY},
        {"delete", COPYHOOK_FO_DELETE},
        {"rename", COPYHOOK_FO_RENAME},
    };
    unsigned operation = 0;
    for (const Operation& candidate : operations)
        if (command == candidate.name) operation = candidate.number;
    const bool registration = command == "register" || command == "unregister";
    if ((operation && argc != 4) || (registration && argc != 2) || (!operation && !registration)) return Usage();

    const plib::TString folder = plib::GetParentPath(plib::GetProcessExecutablePath(static_cast<DWORD>(::getpid())));
    const std::string library = plib::CombinePath(folder, L"libCorvaneCopyHook.so").ToAnsi();
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "copyhook-harness: %s\n", ::dlerror());
        return 2;
    }
    if (registration) {
        auto entry = reinterpret_cast<CorvaneRegistrationFunction>(
            ::dlsym(module, command == "register" ? "DllRegisterServer" : "DllUnregisterServer"));
        if (!entry) return Usage();
        std::printf("RESULT %d\n", entry());
        return 0;
    }
    auto callback = reinterpret_cast<CorvaneCopyCallbackFunction>(::dlsym(module, "CorvaneCopyCallback"));
    if (!callback) return Usage();
    char text[512];
    const unsigned result = callback(operation, argv[2], argv[3], text, sizeof text);
    std::printf("RESULT %u\nTEXT %s\n", result, text);
    return 0;
}
