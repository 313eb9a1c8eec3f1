#include "app/client_app.h"

#include "uikit/task_dialog_builder.h"
#include "base/crash_handler.h"
#include "uikit/gui_thread_call.h"
#include "uikit/qt_translations.h"
#include "language/language_module.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "app/main_frame.h"
#include "app/skins.h"
#include "app/updater_launch.h"
#include "panes/drop_to_explorer.h"
#include "servers/quick_connect_dialog.h"
#include "url_handlers/default_handler.h"
#include "base/command_line.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/version_info.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstdio>
#include <cwchar>
#include <thread>

#include <unistd.h>

const char* const g_UploadInfoClipboardFormat = "application/x-corvane-uploadinfo";

namespace {

constexpr DWORD kHandOverMilliseconds = 60000;
constexpr DWORD kHandOverRoundMilliseconds = 1000;
// A round whose instance is busy with a dialog counts only this much against the budget.
constexpr DWORD kBusyRoundCredit = 800;
constexpr DWORD kSingleInstanceWait = 10000;
// How much of an argument that is not opened the hand-over carries (the rest is cut, "…").
constexpr std::size_t kNotOpenedShownLength = 200;
// How often URLs taken while a dialog is open look whether it has been answered.
constexpr int kPendingUrlRetryMilliseconds = 100;

std::atomic<CCorvaneClientApp*> g_Application{nullptr};

void Sleep(DWORD milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Why a DROP is refused; empty when it is taken. A DROP is taken only with two absolute paths, the
// source an existing folder holding our placeholder mark, the destination a place in an existing
// folder (the folder the file manager would have made of the placeholder does not exist). The
// source must be a placeholder of an open pane whose record of the dragged entries reads whole and
// names that pane (ReadDropToExplorerRecord): the reply is what the hand-over will do, so the copy hook (and through it the file manager) is
// told of a refusal, never "taken" for a drop that nothing downloads.
plib::TString GetDropRefusal(const plib::CChannelMessage& message)
{
    if (message.Fields.size() != 2)
        return L"it does not name exactly a source and a destination";
    const plib::TString& source = message.Fields[0];
    const plib::TString& destination = message.Fields[1];
    if (source.Find(GetDropToExplorerMarker()) < 0)
        return L"the source " + plib::QuoteForLog(source) + L" is not a drop placeholder";
    for (const plib::TString& folder : message.Fields)
        if (folder.IsEmpty() || folder[0] != L'/')
            return L"the path " + plib::QuoteForLog(folder) + L" is not absolute";
    if (!plib::DirectoryExists(source))
        return L"the source folder " + plib::QuoteForLog(source) + L" does not exist";
    if (!plib::DirectoryExists(GetParentPath(destination)))
        return L"the destination " + plib::QuoteForLog(destination) + L" is not in an existing folder";
    std::vector<char> record;
    return ReadDropToExplorerRecord(source, record);
}

} // namespace

plib::TString CCorvaneClientApp::GetProgramTitle()
{
    return plib::TString::Load(ClientStrings::ProgramTitle);
}

CCorvaneClientApp::CCorvaneClientApp()
{
    GetApplicationLogger();
    g_Application = this;
}

CCorvaneClientApp::~CCorvaneClientApp()
{
    CorvaneMisc::SetCloseMarkerTarget({});
    m_Listener.Stop();
    m_MainFrame.reset();
    g_Application = nullptr;
}

CCorvaneClientApp* CCorvaneClientApp::Get()
{
    return g_Application;
}

CMainFrame* CCorvaneClientApp::GetMainWnd() const
{
    return m_MainFrame.get();
}

std::vector<plib::TString> CCorvaneClientApp::GetHandOverArguments(const std::vector<plib::TString>& arguments)
{
    const std::vector<plib::TString> languages = Localization::GetProgramLanguages(Localization::GetClientTranslationTables());
    const auto isLanguage = [&languages](const plib::TString& value) {
        return std::find(languages.begin(), languages.end(), value) != languages.end();
    };
    const plib::TString withValue = L"/language=";
    std::vector<plib::TString> handedOver;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        plib::TString argument = arguments[i];
        // The switch takes a language the client has; any other value is an argument like the rest.
        if (argument.Find(withValue) == 0) {
            argument = argument.Substr(static_cast<std::size_t>(withValue.Length()));
            if (isLanguage(argument))
                continue;
        } else if (argument == L"/language") {
            if (i + 1 < arguments.size() && isLanguage(arguments[i + 1]))
                ++i;
            continue;
        }
        if (argument.IsEmpty())
            continue;
        // An argument that holds several URLs ("$*" of a script, a quoted pair) is as many
        // arguments, cut where the password hider sees each URL start: before the word that
        // holds the URL (a quote, "name=") when a blank stands between it and the URL before.
        const std::vector<std::size_t> starts = FindUrlStarts(argument);
        const std::wstring text = argument.ToStdWString();
        std::size_t from = 0;
        for (std::size_t k = 1; k < starts.size(); ++k) {
            const std::size_t blank = text.find_last_of(L" \t\r\n", starts[k]);
            const std::size_t cut = blank != std::wstring::npos && blank > starts[k - 1] ? blank + 1 : starts[k];
            const plib::TString piece = plib::TString(text.substr(from, cut - from)).TrimRight();
            if (!piece.IsEmpty())
                handedOver.push_back(piece);
            from = cut;
        }
        handedOver.push_back(plib::TString(text.substr(from)));
    }
    return handedOver;
}

std::vector<plib::TString> CCorvaneClientApp::GetOpenMessageFields(const std::vector<plib::TString>& arguments)
{
    if (arguments.empty())
        return {};
    // Only the first argument's secrets leave this process.
    const std::vector<plib::TString> hidden = HidePasswordsInArguments(arguments);
    std::vector<plib::TString> fields{arguments.front()};
    plib::CChannelMessage message;
    message.Verb = plib::ChannelVerb::Open;
    message.Fields = fields;
    std::size_t size = plib::GetChannelMessageSize(message);
    if (size > plib::kMaxChannelFrame)
        return {};
    // What stands for the others is shortened so that the message fits one frame: each to its
    // first kNotOpenedShownLength characters, and those that no longer fit are counted.
    const auto bytes = [](const plib::TString& field) { return field.ToAnsi().size() + 1; };
    const plib::TString longestRest = TrFormat(L"and %d more", static_cast<int>(hidden.size()));
    for (std::size_t i = 1; i < hidden.size(); ++i) {
        plib::TString shown = hidden[i];
        if (static_cast<std::size_t>(shown.Length()) > kNotOpenedShownLength)
            shown = shown.Substr(0, kNotOpenedShownLength) + L"\u2026";
        const bool last = i + 1 == hidden.size();
        if (size + bytes(shown) + (last ? 0 : bytes(longestRest)) > plib::kMaxChannelFrame) {
            fields.push_back(TrFormat(L"and %d more", static_cast<int>(hidden.size() - i)));
            break;
        }
        fields.push_back(shown);
        size += bytes(shown);
    }
    return fields;
}

bool CCorvaneClientApp::InitInstance()
{
    // The language first, before any text is shown.
    RegisterClientResources();
    const plib::TString notALanguage = Localization::ApplyLanguage(Localization::GetClientTranslationTables());
    InstallQtTranslations();
    InstallCrashHandler();

    // The saved skin, before any window exists.
    ApplySavedSkin();

    // "/language" followed by no language of ours (a URL, say): not kept, and the value is one of
    // the arguments (GetHandOverArguments).
    if (!notALanguage.IsEmpty()) {
        const plib::TString languages =
            plib::JoinStrings(Localization::GetProgramLanguages(Localization::GetClientTranslationTables()), L", ");
        AfxMessageBox(TrFormat(L"The command line names no language of the client after \"/language\" (the languages are "
                               L"%s). The language stays as it was, and what followed is taken as a URL:\n%s",
                               languages, HidePasswordsInArgument(notALanguage)),
                      MB_OK | MB_ICONWARNING);
    }

    const std::vector<plib::TString> arguments = plib::GetCommandLineArguments();
    // Acts only on "/install" and "/uninstall".
    bool registered = true;
    RegisterWithUpdater(kUpdaterApplicationName, GetUpdateFeedBase(), arguments, &registered);

    if (plib::HasCommandLineSwitch(L"uninstall", arguments)) {
        UnregisterApplication();
        plib::CloseProcessWindows(plib::GetFileNameFromPath(plib::GetModulePath()));
        EndProcessEarly();
    }
    if (plib::HasCommandLineSwitch(L"install", arguments)) {
        // A registration that a store refused is a failed install (the stores log why).
        const bool capabilities = RegisterApplicationCapabilities();
        EndProcessEarly(registered && capabilities ? 0 : 1);
    }

    const std::vector<plib::TString> handOver = GetHandOverArguments(arguments);
    if (!handOver.empty())
        HandOverCommandLine(handOver);

    if (plib::ActivateRunningInstance())
        EndProcessEarly();

    // Held until the process ends.
    static plib::CMutex instanceMutex(L"The CorvaneClient Application");
    if (!instanceMutex.LockTimeout(kSingleInstanceWait)) {
        GetApplicationLogger()->Write(3, L"Another instance holds the single-instance lock; ending this one.");
        EndProcessEarly();
    }
    // What a run that was killed or crashed left of its drags to the file manager.
    DeleteDropToExplorerFoldersOfEndedRuns();
    return CreateMainWindow();
}

void CCorvaneClientApp::HandOverCommandLine(const std::vector<plib::TString>& arguments)
{
    const plib::TString program = plib::GetModulePath();
    const std::vector<plib::TString> hidden = HidePasswordsInArguments(arguments);
    plib::CChannelMessage message;
    message.Verb = plib::ChannelVerb::Open;
    message.Fields = GetOpenMessageFields(arguments);
    if (message.Fields.empty()) {
        GetApplicationLogger()->Write(3, L"The URL is too long to hand over to the running instance; not opened: "
                                             + hidden.front().Substr(0, kNotOpenedShownLength) + L"\u2026");
        return;
    }
    DWORD start = GetTickCount();
    bool first = true;
    while (GetTickCount() - start < kHandOverMilliseconds) {
        const DWORD instance = plib::FindOtherInstanceProcess(program);
        if (instance != 0) {
            const plib::ChannelReply reply = plib::SendChannelMessage(instance, message, kHandOverRoundMilliseconds * 10);
            if (reply == plib::ChannelReply::Ok) {
                GetApplicationLogger()->Write(3, L"Handed the command line over to the running instance: " + hidden.front());
                EndProcessEarly();
            }
            if (reply == plib::ChannelReply::Busy) {
                start += kBusyRoundCredit;
                Sleep(kHandOverRoundMilliseconds);
                continue;
            }
        }
        if (first) {
            plib::StartProgram(program, {});
            first = false;
        }
        Sleep(kHandOverRoundMilliseconds);
    }
    GetApplicationLogger()->Write(3, L"No instance took the command line; starting normally.");
}

bool CCorvaneClientApp::CreateMainWindow()
{
    m_MainFrame = std::make_unique<CMainFrame>();
    if (!m_MainFrame->LoadFrame()) {
        m_MainFrame.reset();
        return false;
    }
    m_MainFrame->Activate();

    CorvaneMisc::SetCloseMarkerTarget([] {
        PostToGui([] {
            if (CCorvaneClientApp* application = Get())
                application->CloseTopWindow();
        });
    });
    m_Listener.Start([this](const plib::CChannelMessage& message) { return OnChannelMessage(message); });
    return true;
}

void CCorvaneClientApp::ReleaseMainWindow()
{
    CorvaneMisc::SetCloseMarkerTarget({});
    m_Listener.Stop();
    m_MainFrame.reset();
}

bool CCorvaneClientApp::CloseTopWindow()
{
    if (QWidget* modal = QApplication::activeModalWidget()) {
        QPointer<QWidget> dialog = modal;
        dialog->close();
        return !dialog || !dialog->isVisible();
    }
    if (!m_MainFrame || !m_MainFrame->isVisible())
        return true;
    m_MainFrame->close();
    if (m_MainFrame->isVisible())
        return false;
    // Nobody new reaches the program once its main window has gone.
    CorvaneMisc::SetCloseMarkerTarget({});
    m_Listener.Withdraw();
    return true;
}

plib::ChannelReply CCorvaneClientApp::OnChannelMessage(const plib::CChannelMessage& message)
{
    using plib::ChannelReply;
    using plib::ChannelVerb;
    switch (message.Verb) {
    case ChannelVerb::Ping:
        return ChannelReply::Ok;
    case ChannelVerb::Drop: {
        if (const plib::TString refusal = GetDropRefusal(message); !refusal.IsEmpty()) {
            GetApplicationLogger()->Write(4, L"Refused a drop from process " + plib::TString::FromInt64(message.SenderProcessId) + L": " + refusal);
            return ChannelReply::Refused;
        }
        const plib::TString source = message.Fields[0];
        const plib::TString destination = message.Fields[1];
        PostToGui([source, destination] {
            if (CCorvaneClientApp* application = Get(); application && application->GetMainWnd())
                application->GetMainWnd()->OnDrop(source, destination);
        });
        return ChannelReply::Ok;
    }
    case ChannelVerb::Open:
    case ChannelVerb::Activate:
    case ChannelVerb::Close:
        break;
    }
    ChannelReply reply = ChannelReply::Refused;
    const bool ran = CallOnGuiThread([&] {
        CMainFrame* frame = GetMainWnd();
        if (!frame)
            return;
        switch (message.Verb) {
        case ChannelVerb::Open:
            if (message.Fields.empty())
                return;
            // Taken at once also while a question is open (the first-start question, for one):
            // the URL waits here and opens once the question is answered.
            m_PendingUrls.push_back({message.Fields[0], {message.Fields.begin() + 1, message.Fields.end()}});
            if (QApplication::activeModalWidget())
                GetApplicationLogger()->Write(3, L"A dialog is open: the URL handed over opens once it is answered.");
            OpenPendingUrls();
            reply = ChannelReply::Ok;
            return;
        case ChannelVerb::Activate:
            frame->Activate();
            reply = ChannelReply::Ok;
            return;
        case ChannelVerb::Close:
            reply = CloseTopWindow() ? ChannelReply::Ok : ChannelReply::Stayed;
            return;
        default:
            return;
        }
    });
    return ran ? reply : ChannelReply::Refused;
}

void CCorvaneClientApp::OpenPendingUrls()
{
    CMainFrame* frame = GetMainWnd();
    if (!frame) {
        m_PendingUrls.clear();
        return;
    }
    if (QApplication::activeModalWidget()) {
        // One look-again at a time, however many URLs wait.
        if (!m_PendingUrlsWaitForDialog) {
            m_PendingUrlsWaitForDialog = true;
            QTimer::singleShot(kPendingUrlRetryMilliseconds, frame, [] {
                if (CCorvaneClientApp* application = Get()) {
                    application->m_PendingUrlsWaitForDialog = false;
                    application->OpenPendingUrls();
                }
            });
        }
        return;
    }
    const std::vector<CPendingUrl> urls = std::exchange(m_PendingUrls, {});
    for (const CPendingUrl& url : urls)
        frame->OnOpenUrl(url.Url, url.NotOpened);
}

int CCorvaneClientApp::DoMessageBox(const plib::TString& prompt, UINT type, UINT helpId)
{
    return AfxMessageBox(prompt, type, helpId);
}

void CCorvaneClientApp::OnAppAbout()
{
    ShowAboutBox();
}

void ShowAboutBox()
{
    const plib::TString version = plib::CVersionInfo::Load(plib::GetModulePath()).ToString();
    CTaskDialogBuilder builder;
    builder.SetTitle(Tr(L"About"));
    builder.AppendText(builder->m_Config.pszMainInstruction, CCorvaneClientApp::GetProgramTitle());
    builder.AppendText(builder->m_Config.pszContent,
                       TrFormat(L"Version %s\n\nCopyright (c) the Corvane Client developers. All rights reserved.",
                                version));
    builder->m_Config.cxWidth = 350;
    builder.Show();
}

void EndProcessEarly(int exitCode)
{
    std::fflush(nullptr);
    ::_exit(exitCode);
}
