#include "updater/program/skylift_app.h"

#include "base/crash_handler.h"
#include "uikit/qt_translations.h"
#include "uikit/message_box.h"
#include "language/language_module.h"
#include "language/program_folder.h"
#include "language/translation.h"
#include "base/command_line.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "base/runtime_folder.h"
#include "base/sync.h"
#include "base/xml_document.h"
#include "platform/last_error.h"
#include "updater/program/skylift_dialog.h"
#include "updater/program/skylift_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr DWORD kInstanceWait = 10000;
const wchar_t* const kPrivateProgramName = L"Skylift";
const wchar_t* const kKeyFileName = L"update-key.pem";

std::atomic<CSkyliftApp*> g_Application{nullptr};

// The raw command line: the arguments as the kernel holds them, joined by blanks (the program
// name included), for the substring test of the silent switch.
plib::TString ReadWholeCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return plib::TString::FromUtf8(text);
}

bool IsFile(const plib::TString& path)
{
    struct stat info {};
    return ::stat(path.ToUtf8().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

const std::vector<UINT>& GetSkyliftTranslationTables()
{
    static const std::vector<UINT> tables = {119, 161, 174};
    return tables;
}

bool IsSilentRun()
{
    return ReadWholeCommandLine().Find(L"/silent") >= 0;
}

plib::TString GetPrivateCopyFolder()
{
    const plib::TString runtime = plib::GetRuntimeFolder();
    if (runtime.IsEmpty())
        return plib::TString();
    const plib::TString folder = runtime + L"skylift/";
    const std::string bytes = folder.ToUtf8();
    if (::mkdir(bytes.c_str(), 0700) != 0 && errno != EEXIST) {
        ::SetLastErrorFromErrno();
        return plib::TString();
    }
    struct stat info {};
    if (::lstat(bytes.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        GetApplicationLogger()->Write(4, L"The updater's private folder " + folder + L" is not a private folder of this user");
        return plib::TString();
    }
    return folder;
}

bool CopyFileReplacing(const plib::TString& source, const plib::TString& target, unsigned mode)
{
    if (!IsFile(source))
        return false;
    const std::vector<char> bytes = plib::ReadFileBytes(source);
    if (bytes.empty() && plib::GetFileSizeByPath(source) != 0)
        return false;
    // This copy has our mode, whatever a file that was there had.
    return plib::WriteFileAtomically(target, bytes.data(), bytes.size(), mode, plib::EFileModeRule::Exact);
}

void EndSkyliftProcess()
{
    std::fflush(nullptr);
    ::_exit(0);
}

CSkyliftApp::CSkyliftApp()
{
    g_Application = this;
}

CSkyliftApp::~CSkyliftApp()
{
    g_Application = nullptr;
}

CSkyliftApp* CSkyliftApp::Get()
{
    return g_Application;
}

plib::TString CSkyliftApp::GetProgramTitle()
{
    return plib::TString::Load(SkyliftStrings::ProgramTitle);
}

void CSkyliftApp::InitInstance()
{
    // The language first (a "/language=<id>" switch is saved for the client too), then the crash
    // handler.
    RegisterSkyliftResources();
    Localization::ApplyLanguage(GetSkyliftTranslationTables());
    InstallQtTranslations();
    InstallCrashHandler();

    if (!IsSilentRun() && plib::ActivateRunningInstance())
        EndSkyliftProcess();

    const plib::TString folder = GetPrivateCopyFolder();
    if (folder.IsEmpty())
        GetApplicationLogger()->Write(4, L"No private folder for the updater's copy; running where it is.");
    else if (plib::GetModulePath().Find(folder) != 0)
        LaunchPrivateCopy(folder);

    // The worker: one at a time, for as long as the process lives.
    static plib::CMutex instanceMutex(L"The CorvaneUpdater Application");
    if (!instanceMutex.LockTimeout(kInstanceWait)) {
        GetApplicationLogger()->Write(3, L"Another updater holds the single-instance lock; ending this one.");
        EndSkyliftProcess();
    }
    CSkyliftDialog dialog;
    dialog.RunUpdater();
}

void CSkyliftApp::LaunchPrivateCopy(const plib::TString& folder)
{
    const plib::TString module = plib::GetModulePath();
    const plib::TString copy = folder + kPrivateProgramName;
    if (!CopyFileReplacing(module, copy, 0700)) {
        GetApplicationLogger()->Write(4, L"Could not copy the updater to " + copy + L": " + plib::GetErrorText());
        EndSkyliftProcess();
    }
    // The language module of the current language, under the copy's own module name.
    const plib::TString language = GetCurrentLanguage();
    const plib::TString module_language = Localization::GetBaseLangDllName() + language + L".lang";
    if (IsFile(module_language))
        CopyFileReplacing(module_language, folder + kPrivateProgramName + L"_" + language + L".lang", 0600);
    // The key the copy checks installers against is the installed updater's own; without one the
    // copy must not keep a key of an earlier run.
    const plib::TString key = GetProgramFolder() + kKeyFileName;
    if (!CopyFileReplacing(key, folder + kKeyFileName, 0600))
        ::unlink((folder + kKeyFileName).ToUtf8().c_str());

    std::vector<plib::TString> arguments = plib::GetCommandLineArguments();
    if (arguments.size() == 1 && arguments[0].IsEmpty())
        arguments.clear();
    if (!plib::StartProgram(copy, arguments))
        GetApplicationLogger()->Write(4, L"Could not start the updater's copy " + copy + L": " + plib::GetErrorText());
    EndSkyliftProcess();
}

int CSkyliftApp::DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId)
{
    return AfxMessageBox(prompt, type, helpId);
}
