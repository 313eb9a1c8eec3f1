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
#include "platform/qt/gui_dispatcher.h"
#include "updater/program/skylift_dialog.h"
#include "updater/program/skylift_resources.h"
#include "updater/update_check.h"
#include "updater/updater_temp.h"

#include <QApplication>

#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr DWORD kInstanceWait = 10000;
const wchar_t* const kPrivateProgramName = L"Skylift";
const wchar_t* const kKeyFileName = L"update-key.pem";

std::atomic<CSkyliftApp*> g_Application{nullptr};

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
    return plib::HasCommandLineSwitch(plib::TString(L"silent"));
}

plib::TString GetPrivateCopyFolder(const plib::TString& programFolder)
{
    struct stat installation {};
    if (::stat(programFolder.ToUtf8().c_str(), &installation) != 0) {
        GetApplicationLogger()->Write(4, L"The updater's folder " + programFolder + L" cannot be read: " + plib::GetErrorText(::SetLastErrorFromErrno()));
        return plib::TString();
    }
    const plib::TString root = GetUpdaterPrivateRoot();
    if (root.IsEmpty())
        return plib::TString();
    const plib::TString folder = root + plib::TString::FromUtf8(std::to_string(installation.st_dev) + "-" + std::to_string(installation.st_ino)) + L"/";
    if (!plib::MakePrivateFolder(folder)) {
        GetApplicationLogger()->Write(4, L"The updater's private folder " + folder + L" is not a private folder of this user: "
                                             + plib::GetErrorText());
        return plib::TString();
    }
    return folder;
}

bool IsRunningPrivateCopy()
{
    // The running program's folder as the kernel resolved it.
    return IsPrivateCopyFolder(plib::GetParentPath(plib::GetModulePath()));
}

bool IsPrivateCopyFolder(const plib::TString& programFolder)
{
    // The root as the environment writes it. Only the files themselves are compared.
    if (programFolder.IsEmpty())
        return false;
    const plib::TString root = plib::ComposeRuntimeFolder() + kUpdaterPrivateFolderName;
    struct stat parent {};
    struct stat expected {};
    if (::stat((programFolder + L"..").ToUtf8().c_str(), &parent) != 0 || ::lstat(root.ToUtf8().c_str(), &expected) != 0)
        return false;
    if (!S_ISDIR(expected.st_mode) || parent.st_dev != expected.st_dev || parent.st_ino != expected.st_ino)
        return false;
    // The copy's own folder must be private too: a copy does not run from a folder others may change.
    return plib::MakePrivateFolder(programFolder) && plib::MakePrivateFolder(root);
}

bool CopyFileReplacing(const plib::TString& source, const plib::TString& target, unsigned mode)
{
    if (!IsFile(source)) {
        ::SetLastErrorFromErrno();
        return false;
    }
    const std::vector<char> bytes = plib::ReadFileBytes(source);
    if (bytes.empty() && plib::GetFileSizeByPath(source) != 0) {
        ::SetLastErrorFromErrno();
        return false;
    }
    // This copy has our mode, whatever a file that was there had.
    if (plib::WriteFileAtomically(target, bytes.data(), bytes.size(), mode, plib::EFileModeRule::Exact))
        return true;
    ::SetLastErrorFromErrno();
    return false;
}

void EndSkyliftProcess()
{
    std::fflush(nullptr);
    ::_exit(0);
}

CSkyliftApp::CSkyliftApp(int& argc, char** argv) : m_Argc(argc), m_Argv(argv)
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

int CSkyliftApp::InitInstance()
{
    // The language first (a "/language=<id>" switch is saved for the client too), then the crash
    // handler.
    RegisterSkyliftResources();
    Localization::ApplyLanguage(GetSkyliftTranslationTables());
    InstallCrashHandler();

    const bool silent = IsSilentRun();
    if (!silent && plib::ActivateRunningInstance())
        EndSkyliftProcess();

    if (!IsRunningPrivateCopy()) {
        const plib::TString folder = GetPrivateCopyFolder(GetProgramFolder());
        if (folder.IsEmpty())
            GetApplicationLogger()->Write(4, L"No private folder for the updater's copy; running where it is installed.");
        else
            RunPrivateCopy(folder);
    }

    // The worker. What it checks installers against is read now, once: the key beside this copy,
    // which only the launcher of this installation writes.
    const CSkyliftDialog::CSettings settings = CSkyliftDialog::GetDefaultSettings();

    // One at a time, for as long as the process lives.
    static plib::CMutex instanceMutex(L"The CorvaneUpdater Application");
    if (!instanceMutex.LockTimeout(kInstanceWait)) {
        GetApplicationLogger()->Write(3, L"Another updater holds the single-instance lock; ending this one.");
        EndSkyliftProcess();
    }
    RemoveUpdaterLeftovers();

    // A silent run checks before it needs a window: with nothing to offer it ends without one.
    std::optional<std::vector<CUpdateInfo>> checked;
    if (silent) {
        checked = CheckRegisteredPrograms(settings.GetEntries(), GetUpdateKeyId(settings.Run.Key), nullptr, settings.FeedTimeLimit);
        if (std::none_of(checked->begin(), checked->end(), OffersUnrefusedUpdate)) {
            // A check that failed is no answer: the run says which and why, and ends with its code.
            bool failed = false;
            for (const CUpdateInfo& record : *checked) {
                if (record.CheckError.IsEmpty())
                    continue;
                failed = true;
                const plib::TString message = L"The update check of " + record.Name + L" failed: " + record.CheckError;
                GetApplicationLogger()->Write(plib::LogError, message);
                std::fprintf(stderr, "%s\n", message.ToUtf8().c_str());
            }
            if (failed) {
                GetApplicationLogger()->Write(plib::LogError, L"The update check failed; the silent run ends.");
                std::fflush(nullptr);
                ::_exit(kCheckFailedExitCode);
            }
            GetApplicationLogger()->Write(2, L"No update to offer; the silent run ends.");
            EndSkyliftProcess();
        }
    }
    StartGui();
    CSkyliftDialog dialog(settings);
    dialog.RunUpdater(std::move(checked));
    return 0;
}

namespace {

// Set and read on the GUI thread only, while it makes the QApplication.
QtMessageHandler g_PreviousHandler = nullptr;
std::vector<QString> g_GuiStartMessages;

// While the QApplication is made: Qt's complaints are kept, and its fatal end (no platform it can
// use: no display, one that cannot be reached) becomes a message and an exit, not an abort.
void OnGuiStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        g_GuiStartMessages.push_back(text);
        if (g_PreviousHandler)
            g_PreviousHandler(type, context, text);
        return;
    }
    QString reasons;
    for (const QString& message : g_GuiStartMessages)
        reasons += message + QStringLiteral("; ");
    reasons += text.section(QLatin1Char('\n'), 0, 0);
    const plib::TString message = L"Skylift cannot show its window (is there a display it may use?): "
                                  + plib::TString::FromUtf8(reasons.toStdString());
    GetApplicationLogger()->Write(plib::LogError, message);
    std::fprintf(stderr, "%s\n", message.ToUtf8().c_str());
    std::fflush(nullptr);
    ::_exit(kNoWindowExitCode);
}

} // namespace

void CSkyliftApp::StartGui()
{
    g_GuiStartMessages.clear();
    g_PreviousHandler = qInstallMessageHandler(OnGuiStartMessage);
    m_Gui = std::make_unique<QApplication>(m_Argc, m_Argv);
    qInstallMessageHandler(g_PreviousHandler);
    InstallQtInvokerWindows();
    InstallQtTranslations();
}

void CSkyliftApp::RunPrivateCopy(const plib::TString& folder)
{
    const plib::TString module = plib::GetModulePath();
    const plib::TString copy = folder + kPrivateProgramName;
    if (!CopyFileReplacing(module, copy, 0700)) {
        GetApplicationLogger()->Write(4, L"Could not copy the updater to " + copy + L": " + plib::GetErrorText()
                                             + L"; running where it is installed.");
        return;
    }
    // The language module of the current language, under the copy's own module name.
    const plib::TString language = GetCurrentLanguage();
    const plib::TString module_language = Localization::GetBaseLangDllName() + language + L".lang";
    if (IsFile(module_language))
        CopyFileReplacing(module_language, folder + kPrivateProgramName + L"_" + language + L".lang", 0600);
    // The key the copy checks installers against is this installation's own; without one the
    // copy must not keep a key of an earlier run. The folder is this installation's alone.
    const plib::TString key = GetProgramFolder() + kKeyFileName;
    if (!CopyFileReplacing(key, folder + kKeyFileName, 0600))
        ::unlink((folder + kKeyFileName).ToUtf8().c_str());
    // The copy must know itself for one, or it would copy itself again.
    if (!IsPrivateCopyFolder(folder)) {
        GetApplicationLogger()->Write(4, L"The updater's copy in " + folder + L" would not run as the private copy; running where it is installed.");
        return;
    }

    // The copy takes this process's place: its exit code is this start's, and nothing of the
    // installed program stays in use. Its argument vector is this one's, unchanged.
    std::vector<std::string> arguments{copy.ToUtf8()};
    for (const plib::TString& argument : plib::GetCommandLineArguments())
        arguments.push_back(argument.ToUtf8());
    if (arguments.size() == 2 && arguments[1].empty())
        arguments.pop_back();
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Nothing this process opened goes to the copy.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(arguments[0].c_str(), argv.data());
    // Where the copy cannot run (a temporary or runtime folder mounted noexec, say), this process
    // does the work itself.
    GetApplicationLogger()->Write(4, L"Could not start the updater's copy " + copy + L": " + plib::GetErrorText(::SetLastErrorFromErrno())
                                         + L"; running where it is installed.");
}

int CSkyliftApp::DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId)
{
    return AfxMessageBox(prompt, type, helpId);
}
