#include "panes/delete_files_thread.h"

#include "language/translation.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/sync.h"
#include "uikit/file_entries.h"
#include "uikit/progress_dialog.h"
#include "language/result_text.h"
#include "transfer/clients/client_ex.h"

#include <stdexcept>

#include <sys/stat.h>

namespace {

// The failure that ends the deletion; an empty text is a stop or a cancel. The text travels in the
// system code page, which keeps every character (base/tstring.h).
[[noreturn]] void Fail(const plib::TString& text)
{
    throw std::runtime_error(text.ToAnsi());
}

bool Succeeded(const Ftp::ErrorCode& result)
{
    return result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete || result.code == Ftp::kInProgress;
}

constexpr DWORD kPollMilliseconds = 100;

// Why a local deletion stopped at `where` with `error` (plib::DeleteEntryBelow): a link or a mount
// point in the way is named as such.
plib::TString LocalFailureText(int error, const plib::TString& where)
{
    if (error == ELOOP)
        return TrFormat(L"A link stands at %s: the delete never goes through it", where);
    if (error == EXDEV)
        return TrFormat(L"Another file system is mounted at %s: the delete never goes onto it", where);
    return plib::GetErrorText(static_cast<DWORD>(error));
}

} // namespace

CDeleteFilesThread::~CDeleteFilesThread()
{
    StopBeforeDestruction(60000);
}

void CDeleteFilesThread::ThrowIfStopped() const
{
    if (GetStopEvent().IsSet() || (m_Progress && m_Progress->IsCancelled()))
        Fail(plib::TString());
}

bool CDeleteFilesThread::WaitForPostedCalls()
{
    // The marker's last holder sets the event: the connection's worker once it has run the call,
    // or the invoker when it refuses the call (a stopped connection runs nothing more).
    struct CMarker {
        plib::CEvent Done;
        ~CMarker() { Done.Set(); }
    };
    auto marker = std::make_shared<CMarker>();
    const plib::CEvent done = marker->Done;
    m_Connection->PostFunction([marker] {});
    marker.reset();
    const std::vector<plib::CEvent> events{done, GetStopEvent()};
    return plib::WaitForAnyEvent(events, INFINITE) == 0;
}

bool CDeleteFilesThread::IsFolderToEnter(const plib::TString& folder, const WIN32_FIND_DATAW& entry) const
{
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    if (!m_LocalFileSystem)
        return true;
    // The local listing follows links: a link to a folder shows as a folder.
    struct stat own {};
    const std::string path = (folder + plib::TString(entry.cFileName)).ToAnsi();
    return !(::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode));
}

DWORD CDeleteFilesThread::Run()
{
    const DWORD result = RunDeletion();
    m_RunDone = true;
    m_RunEnd->Wake();
    return result;
}

DWORD CDeleteFilesThread::RunDeletion()
{
    if (!m_Connection || !m_Progress)
        return 0;
    if (!WaitForPostedCalls())
        return 0;
    m_Connection->SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    // Waits for a server that goes away as a transfer does; the pane says at once again afterwards.
    const bool refusedWasLoss = m_Connection->GetRefusedConnectIsLoss();
    m_Connection->SetRefusedConnectIsLoss(true);
    struct SRestore {
        Ftp::IClient& Connection;
        bool Loss;
        ~SRestore() { Connection.SetRefusedConnectIsLoss(Loss); }
    } restore{*m_Connection, refusedWasLoss};

    while (!m_Progress->IsWindowShown()) {
        if (GetStopEvent().Wait(kPollMilliseconds)) {
            m_Connection->SetHandler(m_PaneHandler);
            return 0;
        }
    }
    m_Progress->SetTitle(Tr(L"Deleting"));
    plib::TString error;

    if (m_Entries.empty()) {
        plib::LogSoftAssertion("CDeleteFilesThread::Run", "FilesToDelete.size()");
        m_Connection->SetHandler(m_PaneHandler);
        return 0;
    }

    // Entries named with their folder are deleted relative to it, and no listing follows.
    const plib::TString parent = GetParentPath(plib::TString(m_Entries.front().cFileName));
    if (parent.Length() >= 2) {
        for (WIN32_FIND_DATAW& entry : m_Entries)
            entry.cFileName = GetFileNameFromPath(plib::TString(entry.cFileName)).ToStdWString();
        m_Folder = parent;
    }

    try {
        DeleteDirectory(m_Folder, m_Entries);
    } catch (const std::exception& failure) {
        error = plib::TString(std::string(failure.what()));
    }

    m_Connection->SetHandler(m_PaneHandler);
    if (parent.IsEmpty()) {
        std::vector<WIN32_FIND_DATAW> listed;
        m_Connection->ListFiles(m_Folder, listed);
    }

    if (error.IsEmpty()) {
        m_Progress->SendClose(GetStopEvent());
    } else {
        m_Progress->SetTitle(Tr(L"Error"));
        m_Progress->SetText(error, true);
    }
    return 0;
}

void CDeleteFilesThread::DeleteDirectory(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& entries)
{
    m_LoopGuard.Reset(m_LocalFileSystem);
    std::vector<SStep> plan;
    PlanDeletion(folder, entries, plan);
    RunPlan(plan);
}

void CDeleteFilesThread::PlanDeletion(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& entries,
                                      std::vector<SStep>& plan)
{
    auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Connection.get());
    for (const WIN32_FIND_DATAW& entry : entries) {
        ThrowIfStopped();
        // Any other name could make a path leave the folder being deleted. Nothing is deleted yet:
        // the deletion stops here and names the entry, instead of deleting all around it and then
        // failing at its folder, which it keeps from being empty.
        if (!IsUsableEntryName(entry.cFileName)) {
            GetApplicationLogger()->Write(4, L"Not deleting the listed name \"" + plib::TString(entry.cFileName) +
                                                 L"\" in " + folder);
            const plib::TString shown = plib::EscapeControlCharacters(folder + plib::TString(entry.cFileName));
            Fail(TrFormat(IsDirectoryEntry(entry) ? L"Error deleting directory\r\n%s\r\n\r\n%s" : L"Error deleting file\r\n%s\r\n\r\n%s",
                          shown, Tr(L"invalid name")));
        }
        const plib::TString name(entry.cFileName);
        if (!IsFolderToEnter(folder, entry)) {
            plan.push_back({SStep::kDeleteFile, NormalizePath(folder + name, L"/")});
            continue;
        }
        const plib::TString subfolder = NormalizePath(folder + name + L"/", L"/");
        // A local deletion stays on the file system of the folder that holds the selection: what
        // is mounted inside it is not part of it.
        if (m_LocalFileSystem) {
            const int mount = plib::CompareMountOf(m_Folder, subfolder);
            if (mount != 0)
                Fail(TrFormat(L"Error deleting directory\r\n%s\r\n\r\n%s", subfolder,
                              LocalFailureText(mount, subfolder.TrimRight(L"/"))));
        }
        m_Progress->SetText(TrFormat(L"Retrieving content of %s/", subfolder.TrimRight(L"/")), false);
        std::vector<WIN32_FIND_DATAW> content;
        const Ftp::ErrorCode result =
            wrapper ? wrapper->ListFilesAgainAfterCut(subfolder, content) : m_Connection->ListFiles(subfolder, content);
        if (!Succeeded(result))
            Fail(TrFormat(L"Error retrieving content of\r\n%s\r\n\r\n%s", subfolder, TrResultText(result)));
        // A folder reached through a loop is never deleted in: what lies in it lies elsewhere too.
        std::string identity;
        const plib::TString loop = m_LoopGuard.LoopReason(subfolder, content, identity);
        if (!loop.IsEmpty())
            Fail(TrFormat(L"Error deleting directory\r\n%s\r\n\r\n%s", subfolder,
                          TrResultText(Ftp::ComposedResult(loop, Ftp::kError))));
        plan.push_back({SStep::kEnterFolder, subfolder});
        m_LoopGuard.Enter(std::move(identity));
        PlanDeletion(subfolder, content, plan);
        m_LoopGuard.Leave();
    }
    if (folder != m_Folder)
        plan.push_back({SStep::kRemoveFolder, folder});
}

void CDeleteFilesThread::RunPlan(const std::vector<SStep>& plan)
{
    for (const SStep& step : plan) {
        if (step.Kind == SStep::kRemoveFolder) {
            if (m_LocalFileSystem) {
                plib::TString where;
                if (const int error = plib::DeleteEntryBelow(m_Folder, step.Path, true, &where); error != 0)
                    Fail(TrFormat(L"Error deleting directory\r\n%s\r\n\r\n%s", step.Path, LocalFailureText(error, where)));
                continue;
            }
            const Ftp::ErrorCode result = m_Connection->RemoveDirectory(step.Path);
            if (!Succeeded(result))
                Fail(TrFormat(L"Error deleting directory\r\n%s\r\n\r\n%s", step.Path, TrResultText(result)));
            continue;
        }
        ThrowIfStopped();
        if (GetStopEvent().Wait(10))
            Fail(plib::TString());
        if (step.Kind == SStep::kEnterFolder) {
            m_Progress->SetText(TrFormat(L"Deleting directory\r\n%s", step.Path), false);
            continue;
        }
        m_Progress->SetText(TrFormat(L"Deleting file\r\n%s", step.Path), false);
        if (m_LocalFileSystem) {
            plib::TString where;
            if (const int error = plib::DeleteEntryBelow(m_Folder, step.Path, false, &where); error != 0)
                Fail(TrFormat(L"Error deleting file\r\n%s\r\n\r\n%s", step.Path, LocalFailureText(error, where)));
            continue;
        }
        const Ftp::ErrorCode result = m_Connection->DeleteFile(step.Path);
        if (!Succeeded(result))
            Fail(TrFormat(L"Error deleting file\r\n%s\r\n\r\n%s", step.Path, TrResultText(result)));
    }
}
