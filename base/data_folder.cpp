// The application data folder chosen by the program's file name.
#include "base/data_folder.h"

#include "base/command_line.h"
#include "base/file_utils.h"
#include "base/path_utils.h"

#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plib {

namespace {

bool Contains(const TString& text, const wchar_t* what)
{
    return text.Find(TString(what)) >= 0;
}

bool EndsWith(const TString& text, const wchar_t* what)
{
    const TString tail(what);
    return text.Length() >= tail.Length() &&
           text.Substr(static_cast<std::size_t>(text.Length() - tail.Length())) == tail;
}

TString InstanceName()
{
    TString instance = GetDataFolderInstanceName();
    if (instance.IsEmpty()) {
        const std::vector<TString> arguments = GetCommandLineArguments();
        // An empty list reads like a non-numeric argument: no instance name.
        if (!arguments.empty() && arguments.front().ToInt(0) != 0)
            instance = arguments.front();
    }
    instance.ReplaceAll(TString(L":"), TString(L"-"));
    return instance;
}

} // namespace

TString& GetDataFolderProgramName()
{
    static TString* name = new TString();
    return *name;
}

TString& GetDataFolderInstanceName()
{
    static TString* name = new TString();
    return *name;
}

TString ComposeDataFolder(const TString& programName)
{
    TString name = programName;
    if (name.IsEmpty())
        name = GetDataFolderProgramName();
    if (name.IsEmpty())
        name = GetFileNameFromPath(GetModulePath());
    const TString lower = name.ToLower();

    const TString serverBase = GetSpecialFolderPath(CSIDL_COMMON_APPDATA) + TString(L"/Corvane/Server");
    const TString userConfig = GetSpecialFolderPath(CSIDL_APPDATA);
    const TString clientBase = userConfig + TString(L"/Corvane/Client");
    const TString adminBase = userConfig + TString(L"/Corvane/Admin");

    TString folder;
    if (Contains(lower, L"corvaneserver")) {
        folder = serverBase + TString(L"/") + InstanceName();
    } else if (Contains(lower, L"corvaneservice")) {
        folder = serverBase;
    } else if (Contains(lower, L"client")) {
        folder = clientBase;
    } else if (Contains(lower, L"admin")) {
        folder = adminBase;
    } else if (Contains(lower, L"skylift")) {
        if (PathExists(clientBase))
            folder = clientBase;
        else if (PathExists(adminBase))
            folder = adminBase;
        else
            folder = clientBase;
    } else if (Contains(lower, L"test.exe") || EndsWith(lower, L"test")) {
        folder = TString(L".");
    } else {
        // Never the empty path: it would put settings files at the top of the file system.
        folder = clientBase;
    }
    return folder.TrimRight(TString(L"/")) + TString(L"/");
}

TString GetDataFolder(const TString& programName)
{
    const TString folder = ComposeDataFolder(programName);
    static std::mutex creation;
    static bool created = false;
    std::lock_guard<std::mutex> lock(creation);
    if (!created) {
        CreateDirectoryRecursive(folder, 0700);
        // A folder of ours that others may enter (restored from a backup, made by hand) is made the
        // user's own: it holds files with passwords. The current folder of the test row is left alone.
        // The mode is set on the folder opened here, so that it is the one that was looked at.
        const std::string path = folder.ToUtf8();
        const int fd = folder == TString(L"./") ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
            ::fchmod(fd, 0700);
        if (fd >= 0)
            ::close(fd);
        created = true;
    }
    return folder;
}

} // namespace plib
