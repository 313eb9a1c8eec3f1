#include "panes/scan_collisions_thread.h"

#include "transfer/clients/client_factory.h"

#include "language/result_text.h"
#include "language/translation.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/file_entries.h"
#include "uikit/progress_dialog.h"
#include "connlogs/log_window_link.h"
#include "queue/file_transfer.h"
#include "transfer/clients/client_ex.h"
#include "transfer/options.h"

#include <QPointer>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// Ends the scan through every level; an empty message counts as success.
[[noreturn]] void EndScanQuietly()
{
    throw std::runtime_error("");
}

// A queued folder's listing connection puts its trust questions where the folder's rows put
// theirs (their window asks the user).
class CRowTrustHandler : public Ftp::IClientHandler {
public:
    explicit CRowTrustHandler(std::weak_ptr<CFileTransfer> row) : m_Row(std::move(row)) {}

    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        const std::shared_ptr<CFileTransfer> row = m_Row.lock();
        return row ? row->OnCertificateTrust(question) : plib::ETrustAnswer::Refuse;
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        const std::shared_ptr<CFileTransfer> row = m_Row.lock();
        return row ? row->OnHostKeyTrust(host, port, algorithm, fingerprint) : plib::ETrustAnswer::Refuse;
    }

private:
    const std::weak_ptr<CFileTransfer> m_Row;
};

plib::TString WithSlash(const plib::TString& folder)
{
    return folder.TrimRight(L"/") + L"/";
}

bool IsSameFolder(const plib::TString& a, const plib::TString& b)
{
    return WithSlash(a) == WithSlash(b);
}

// A local entry that is a link itself (whatever it points to).
bool IsLocalLink(const plib::TString& path)
{
    struct stat info {};
    return ::lstat(path.ToAnsi().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A queued folder that lacks entries (see StartListingAgain), or one inside it does.
bool HasMissingEntries(const CFileTransfer& folder)
{
    if (folder.HasLostEntries())
        return true;
    for (const std::shared_ptr<CFileTransfer>& child : folder.GetChildren())
        if (child->IsFolder() && HasMissingEntries(*child))
            return true;
    return false;
}

constexpr int kAnswerYes = CConfirmOverwriteDialog::IdYes;
constexpr int kAnswerResume = CConfirmOverwriteDialog::IdResume;

} // namespace

CScanCollisionsThread::CScanCollisionsThread() = default;

CScanCollisionsThread::~CScanCollisionsThread()
{
    StopBeforeDestruction(60000);
}

bool CScanCollisionsThread::RequestStop(DWORD milliseconds)
{
    // The stop is signalled before the listings are cut: a listing that ends "Cancelled" is then
    // always seen as the stop's (its folder stays unfinished for the saved list), never as a failure
    // of the folder. A listing of a slow server would otherwise hold the stop up until it ends by itself.
    plib::CThread::RequestStop(0);
    CutListings();
    return IsFinished(milliseconds);
}

bool CScanCollisionsThread::StopRequested() const
{
    return GetStopEvent().IsSet();
}

void CScanCollisionsThread::CutListings()
{
    if (std::shared_ptr<Ftp::CClientEx> connection = m_SourceConnection.Get())
        connection->Abort();
    if (std::shared_ptr<Ftp::CClientEx> connection = m_TargetConnection.Get())
        connection->Abort();
}

bool CScanCollisionsThread::CallOnGui(std::function<void()> call)
{
    plib::CEvent done;
    m_ProgressDialog->PostFunction([call = std::move(call), done]() mutable {
        call();
        done.Set();
    });
    return plib::WaitForAnyEvent({done, GetStopEvent()}, INFINITE) == 0;
}

DWORD CScanCollisionsThread::Run()
{
    m_KeptAnswers.Clear();
    m_UnfinishedFolders.clear();
    m_ListAgainReached = false;
    m_Skipped.Clear();
    if (!m_ProgressDialog) {
        plib::LogSoftAssertion("CScanCollisionsThread::Run", "ProgressDialog");
        return 0;
    }
    CProgressDialog& progress = *m_ProgressDialog;
    const plib::CEvent stop = GetStopEvent();

    // The starter shows the window after starting the thread.
    while ((!progress.IsWindowShown() && !progress.HasEnded()) && !stop.IsSet())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress.SetTitle(Tr(L"Starting file transfer"));
    if (stop.IsSet())
        return 0;

    auto fail = [&](const plib::TString& text) {
        progress.SetTitle(Tr(L"Error"));
        progress.SetText(text, true);
    };
    const plib::TString couldNotStart = Tr(L"Could not initiate file transfer");
    plib::TString targetFolder;
    bool useShownListing = false;
    std::vector<WIN32_FIND_DATAW> shownListing;
    if (m_ListAgain) {
        // A queued folder listed again: its own connections, connected here; its target folder is
        // listed through the target connection.
        if (!m_GivenSourceConnection || !m_GivenTargetConnection) {
            fail(couldNotStart);
            return 0;
        }
        m_SourceConnection.Set(m_GivenSourceConnection);
        m_TargetConnection.Set(m_GivenTargetConnection);
        for (const std::shared_ptr<Ftp::CClientEx>& connection : {m_GivenSourceConnection, m_GivenTargetConnection}) {
            connection->SetRefusedConnectIsLoss(true);
            const CRegisteredFtpServer server = connection->GetServer();
            // A connection that fails is met by the listings, which say why.
            connection->Connect(plib::ParseInetAddress(server.Address, Ftp::GetDefaultPort(server.Type)),
                                server.UserName, server.Password);
            if (StopRequested())
                return 0;
        }
        targetFolder = WithSlash(m_TargetFolder);
    } else if (!TakePaneConnections(targetFolder, useShownListing, shownListing)) {
        return 0;
    }
    m_SourceIsLocal = m_SourceConnection.Get()->IsLocal();
    m_LoopGuard.Reset(m_SourceIsLocal);
    m_TargetIsLocal = m_TargetConnection.Get()->IsLocal();
    m_SourceTimesInUtc = Ftp::ListsTimesInUtc(m_SourceConnection.Get()->GetServer());
    m_TargetTimesInUtc = Ftp::ListsTimesInUtc(m_TargetConnection.Get()->GetServer());

    plib::TString error;
    try {
        std::vector<WIN32_FIND_DATAW> targetListing;
        if (useShownListing) {
            for (const WIN32_FIND_DATAW& entry : shownListing)
                if (IsUsableEntryName(entry.cFileName))
                    targetListing.push_back(entry);
            PrefixEntryNames(targetFolder, targetListing);
        } else {
            const Ftp::ErrorCode listed = ListFolder(*m_TargetConnection.Get(), targetFolder, false, targetListing);
            // A listing that a stop or the user's Cancel cut is no failure of the folder.
            if (StopRequested() || progress.IsCancelled())
                EndScanQuietly();
            if (!IsErrorCodeSuccess(listed))
                throw std::runtime_error(TrFormat(L"Error retrieving content of\r\n%s\r\n\r\n%s", targetFolder,
                                                  TrResultText(listed))
                                             .ToUtf8());
        }
        std::vector<SItem> items;
        for (const WIN32_FIND_DATAW& entry : m_SourceEntries) {
            const plib::TString name(entry.cFileName);
            if (!IsUsableEntryName(GetFileNameFromPath(name).ToStdWString()) || entry.cFileName.find(L'\0') != std::wstring::npos)
                NoteSkipped(nullptr, name, L"invalid name");
            else
                items.push_back({entry, false, m_ListAgain});
        }
        ScanDirectory(nullptr, targetFolder, std::move(items), targetListing);
    } catch (const std::exception& failure) {
        error = plib::TString(failure.what());
    }
    // The folders whose entries were still being found: what was queued of them is not the folder.
    // After a stop (the program or the pane closes) the mark stays for the saved list.
    if (!StopRequested())
        for (const ItemHandle& folder : m_UnfinishedFolders)
            folder->MarkEntriesLost(error.IsEmpty() ? Ftp::ErrorCode(plib::TString(), Ftp::kCancelled)
                                                    : Ftp::ErrorCode(error, Ftp::kError));
    m_UnfinishedFolders.clear();
    // A folder to list again that the scan ended before: it still lacks its entries.
    if (m_ListAgain && !m_ListAgainReached && !StopRequested()) {
        m_ListAgain->MarkEntriesLost(error.IsEmpty() ? Ftp::ErrorCode(plib::TString(), Ftp::kCancelled)
                                                     : Ftp::ErrorCode(error, Ftp::kError));
        m_ListAgain->SetScanUnfinished(false);
    }

    if (!error.IsEmpty()) {
        progress.SetTitle(Tr(L"Error"));
        progress.SetText(error, true);
    } else if (!m_Skipped.IsEmpty() && !StopRequested()) {
        progress.SetText(m_Skipped.Text(Tr(L"These items were not transferred:")), true, m_Skipped.ShownEnds());
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress.PostClose();
    }
    m_SourceConnection.Reset();
    m_TargetConnection.Reset();
    return 0;
}

bool CScanCollisionsThread::TakePaneConnections(plib::TString& targetFolder, bool& useShownListing,
                                                std::vector<WIN32_FIND_DATAW>& shownListing)
{
    const plib::CEvent stop = GetStopEvent();
    const auto fail = [this](const plib::TString& text) {
        m_ProgressDialog->SetTitle(Tr(L"Error"));
        m_ProgressDialog->SetText(text, true);
    };
    const plib::TString couldNotStart = Tr(L"Could not initiate file transfer");
    if (!m_SourcePane || !m_TargetPane) {
        fail(couldNotStart);
        return false;
    }
    for (const FileBrowserPtr& pane : {m_SourcePane, m_TargetPane}) {
        const int which = plib::WaitForAnyEvent({pane->m_ListingDone, stop}, m_ListingTimeout);
        if (which == 1)
            return false;
        if (which != 0) {
            fail(couldNotStart);
            return false;
        }
    }

    if (m_ProgressDialog->IsCancelled()) {
        m_ProgressDialog->PostClose();
        return false;
    }

    // The panes' folders, listings and clients are the GUI thread's: read them there. The state is
    // shared with the call, which may still run after a stop ended the wait.
    struct SPaneState {
        plib::TString ShownFolder;
        Ftp::ErrorCode ShownListingResult;
        std::vector<WIN32_FIND_DATAW> ShownListing;
        std::shared_ptr<Ftp::IClient> SourceClient;
        std::shared_ptr<Ftp::IClient> TargetClient;
    };
    auto state = std::make_shared<SPaneState>();
    const bool read = CallOnGui([state, source = m_SourcePane, target = m_TargetPane] {
        state->ShownFolder = target->GetCurrentPath();
        state->ShownListingResult = target->m_LastListResult;
        state->ShownListing = target->m_DisplayedFiles;
        state->SourceClient = source->m_Client;
        state->TargetClient = target->m_Client;
    });
    if (!read)
        return false;
    std::shared_ptr<Ftp::IClient> sourceClient = std::move(state->SourceClient);
    std::shared_ptr<Ftp::IClient> targetClient = std::move(state->TargetClient);
    const plib::TString shownFolder = state->ShownFolder;
    shownListing = std::move(state->ShownListing);
    const auto sourceWrapper = std::dynamic_pointer_cast<Ftp::CClientEx>(sourceClient);
    const auto targetWrapper = std::dynamic_pointer_cast<Ftp::CClientEx>(targetClient);
    if (!sourceWrapper || !targetWrapper) {
        fail(couldNotStart);
        return false;
    }
    targetFolder = WithSlash(m_TargetFolder.IsEmpty() ? shownFolder : m_TargetFolder);
    // A shown listing that failed holds nothing of the folder: the folder is listed here instead.
    useShownListing = IsSameFolder(targetFolder, shownFolder) && IsErrorCodeSuccess(state->ShownListingResult);

    // Take over both connections; each pane keeps its handler and connects afresh at its next use.
    m_SourceConnection.Set(sourceWrapper->DetachConnection());
    m_TargetConnection.Set(targetWrapper->DetachConnection());
    // The scan works for the transfer, as its jobs do: a server that refuses while it restarts is
    // away for a while, and its refusals count against the reconnection budget with its pauses.
    m_SourceConnection.Get()->SetRefusedConnectIsLoss(true);
    m_TargetConnection.Get()->SetRefusedConnectIsLoss(true);
    if (std::shared_ptr<ILogWindow> logWindow = GetLogWindow()) {
        logWindow->PostRewatchClient(sourceClient);
        logWindow->PostRewatchClient(targetClient);
    }
    // The panes are the GUI thread's to let go of.
    m_ProgressDialog->PostFunction([panes = std::make_shared<std::pair<FileBrowserPtr, FileBrowserPtr>>(
                                        std::move(m_SourcePane), std::move(m_TargetPane))] {});
    return true;
}

void CScanCollisionsThread::NoteSkipped(const ItemHandle& folder, const plib::TString& path, const wchar_t* reason)
{
    NoteNotTransferred(path, Tr(reason));
    FailFolderShort(folder, path, reason);
}

void CScanCollisionsThread::FailFolderShort(const ItemHandle& folder, const plib::TString& path, const wchar_t* reason)
{
    // The first entry left out is the folder's reason; the progress window names them all.
    if (folder && !folder->HasLostEntries())
        folder->MarkEntriesLost(Ftp::ComposedResult(L"%s was not transferred (%s)", Ftp::kError,
                                                    plib::EscapeControlCharacters(path),
                                                    Ftp::ComposedResult(plib::TString(reason), Ftp::kError)));
}

void CScanCollisionsThread::NoteNotTransferred(const plib::TString& path, const plib::TString& reason)
{
    // A line end in a hostile name would break the line and show a part of it as a name of its own.
    const plib::TString shown = plib::EscapeControlCharacters(path);
    m_Skipped.Add(shown, reason);
    m_ProgressDialog->SetText(TrFormat(L"Skipped %s", shown + L" (" + reason + L")"), false);
}

void CScanCollisionsThread::FailFolder(const ItemHandle& item, const plib::TString& path, const Ftp::ErrorCode& reason)
{
    if (item)
        item->MarkEntriesLost(reason);
    NoteNotTransferred(WithSlash(path), TrResultText(reason));
}

Ftp::ErrorCode CScanCollisionsThread::ListFolder(Ftp::CClientEx& connection, const plib::TString& folder, bool source,
                                                 std::vector<WIN32_FIND_DATAW>& entries, const ItemHandle& folderItem)
{
    entries.clear();
    if (!connection.IsLocal())
        m_ProgressDialog->SetText(TrFormat(L"Retrieving content of %s/", folder.TrimRight(L"/")), false);
    std::vector<WIN32_FIND_DATAW> listed;
    // A listing that a working reconnection cut is asked again over the new session, within the
    // budget: the repeat stands for the folder, never what the cut one left. After a folder whose
    // listing the server's absence failed, the scan waits for the server before the next one.
    const Ftp::ErrorCode result = connection.ListFilesAgainAfterCut(folder, listed, true);
    if (!IsErrorCodeSuccess(result)) {
        // Whatever it delivered is no picture of the folder. A target folder that its parent's
        // listing shows absent holds nothing to replace (an upload makes it); any other is unknown.
        const plib::TString path = folder.TrimRight(L"/");
        if (!source && !path.IsEmpty() && !StopRequested()) {
            WIN32_FIND_DATAW entry;
            std::vector<WIN32_FIND_DATAW> work;
            const Ftp::ErrorCode looked = connection.LookUpEntry(path, entry, work);
            // Only an entry of exactly the name is that folder, but on a server that does not keep
            // case a folder of the name in another case is the one listed: there only the server's
            // own answer (a refusal, not a lost or late reply) shows the folder absent.
            const plib::TString name = GetFileNameFromPath(path).ToLower();
            const bool otherCase = std::any_of(work.begin(), work.end(), [&](const WIN32_FIND_DATAW& other) {
                return IsDirectoryEntry(other) && plib::TString(other.cFileName).ToLower() == name;
            });
            const bool answered = result.code != Ftp::kConnectionLost && result.code != Ftp::kCancelled;
            if ((looked.code == Ftp::kFileNotFound || looked.code == Ftp::kPathNotFound) && (answered || !otherCase))
                return Ftp::ErrorCode();
        }
        return result;
    }
    std::vector<WIN32_FIND_DATAW>& usable = entries;
    usable.reserve(listed.size());
    for (WIN32_FIND_DATAW& entry : listed) {
        if (IsUsableEntryName(entry.cFileName))
            usable.push_back(std::move(entry));
        else if (source)
        {
            const plib::TString path = WithSlash(folder) + plib::TString(entry.cFileName);
            NoteSkipped(folderItem, path, L"invalid name");
            // A listing made before its folder was queued (a move's walk) keeps the first name it
            // left out for the folder's item.
            if (!folderItem)
                m_LeftOutOfListedForMove.emplace(folder, std::make_pair(path, L"invalid name"));
        }
    }
    PrefixEntryNames(folder, usable);
    return result;
}

bool CScanCollisionsThread::IsOtherFileOnServer(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target)
{
    if (!m_SourceIsLocal || m_TargetIsLocal)
        return false;
    // The server may take a while to compute its checksum of a large part.
    m_ProgressDialog->SetText(TrFormat(L"Comparing %s with the server's file", plib::TString(source.cFileName)), false);
    bool notStart = false;
    // A look that fails tells nothing: the upload's own check decides when its job runs. The job
    // sends a file of the text list in text mode, as the look is told.
    m_TargetConnection.Get()->CompareServerPart(plib::TString(source.cFileName), plib::TString(target.cFileName),
                                                IsTextFileByExtension(source), notStart);
    return notStart && !StopRequested();
}

bool CScanCollisionsThread::Ask(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target, int& result,
                                bool& applyToAll, bool resumeRefused)
{
    // The question lives on the GUI thread; the scan waits for its answer or a stop. After a stop
    // the question is closed (or never shown) and its answer goes nowhere.
    struct SQuestion {
        plib::CEvent Answered;
        std::atomic<bool> Abandoned{false};
        int Result = CConfirmOverwriteDialog::IdNo;
        bool ApplyToAll = false;
        QPointer<CConfirmOverwriteDialog> Dialog;   // GUI thread
    };
    auto question = std::make_shared<SQuestion>();
    CProgressDialog* owner = m_ProgressDialog.get();
    // A folder in a file's place replaces the file, a file in a folder's place the folder (never a
    // merge): the question says so, names what a local folder holds, and stands for this pair alone.
    const bool otherKind = CKeptOverwriteAnswers::IsOtherKind(source, target);
    const plib::TString contents = otherKind && IsDirectoryEntry(target) && m_TargetIsLocal
                                       ? CConfirmOverwriteDialog::DescribeLocalFolder(plib::TString(target.cFileName))
                                       : plib::TString();
    m_ProgressDialog->PostFunction([question, owner, source, target, otherKind, contents, resumeRefused,
                                    targetOnServer = !m_TargetIsLocal, sourceUtc = m_SourceTimesInUtc,
                                    targetUtc = m_TargetTimesInUtc] {
        if (!question->Abandoned.load()) {
            CConfirmOverwriteDialog dialog(owner);
            question->Dialog = &dialog;
            dialog.m_FirstEntry = source;
            dialog.m_SecondEntry = target;
            dialog.m_FirstTimeInUtc = sourceUtc;
            dialog.m_SecondTimeInUtc = targetUtc;
            dialog.m_ReplacesOtherKind = otherKind;
            dialog.m_ResumeRefused = resumeRefused;
            dialog.m_SecondEntryContents = contents;
            dialog.m_SecondEntryOnServer = targetOnServer;
            question->Result = dialog.DoModal();
            question->ApplyToAll = dialog.m_ApplyToAll;
        }
        question->Answered.Set();
    });
    if (plib::WaitForAnyEvent({question->Answered, GetStopEvent()}, INFINITE) == 0) {
        result = question->Result;
        applyToAll = question->ApplyToAll;
        return true;
    }
    question->Abandoned = true;
    m_ProgressDialog->PostFunction([question] {
        if (question->Dialog)
            question->Dialog->EndDialog(CConfirmOverwriteDialog::IdNo);
    });
    return false;
}

bool CScanCollisionsThread::ScanDirectory(const ItemHandle& parent, const plib::TString& targetFolder,
                                          std::vector<SItem> source, const std::vector<WIN32_FIND_DATAW>& targetListing)
{
    if (StopRequested() || m_ProgressDialog->IsCancelled())
        EndScanQuietly();
    ++m_Level;
    const std::shared_ptr<void> up(nullptr, [this](void*) { --m_Level; });
    TakeQueuedEntries(parent, source);

    // Collisions, in the order of the source entries; each meets the first target of its name. An
    // item queued already is ours on the target side too.
    std::vector<std::pair<SItem, WIN32_FIND_DATAW>> collisions;
    for (std::size_t i = 0; i < source.size();) {
        if (source[i].Queued) {
            ++i;
            continue;
        }
        const plib::TString name(source[i].Entry.cFileName);
        const auto match = std::find_if(targetListing.begin(), targetListing.end(),
                                        [&](const WIN32_FIND_DATAW& target) { return IsSameEntryName(name, target); });
        if (match == targetListing.end()) {
            ++i;
            continue;
        }
        collisions.emplace_back(source[i], *match);
        source.erase(source.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // One question per collision unless an answer for a pair of that kind is kept; a pair of
    // different kinds is always asked about.
    std::vector<std::pair<SItem, WIN32_FIND_DATAW>> replacements;
    for (auto& [item, target] : collisions) {
        // A local listing shows what a link points to, which lies outside the folder chosen: a
        // download neither merges into it nor replaces or continues through it.
        if (m_TargetIsLocal && IsLocalLink(plib::TString(target.cFileName))) {
            NoteSkipped(parent, plib::TString(target.cFileName), L"a link stands at its name");
            continue;
        }
        const std::optional<int> kept = m_KeptAnswers.Find(item.Entry, target);
        // A kept "Resume" does not stand for a file that cannot be resumed: that one is asked.
        int itemAnswer = kept.value_or(CConfirmOverwriteDialog::IdNo);
        const bool resumeUnfit = kept && *kept == kAnswerResume && !IsDirectoryEntry(target) &&
                                 !CConfirmOverwriteDialog::CanResume(item.Entry, target);
        if (!kept || resumeUnfit) {
            bool applyToAll = false;
            if (!Ask(item.Entry, target, itemAnswer, applyToAll))
                EndScanQuietly();
            m_KeptAnswers.Keep(item.Entry, target, itemAnswer, applyToAll);
        }
        if (IsDirectoryEntry(target) && IsDirectoryEntry(item.Entry)) {
            if (itemAnswer == kAnswerYes || itemAnswer == kAnswerResume)
                source.push_back(item);                       // merge into the existing folder
        } else if (CKeptOverwriteAnswers::IsOtherKind(item.Entry, target)) {
            // Only its own "Yes" puts an entry in the place of one of the other kind.
            if (itemAnswer == kAnswerYes) {
                item.Replace = true;
                replacements.emplace_back(item, target);
            }
        } else if (itemAnswer == kAnswerResume) {
            // An upload continues only a server file that may be its start: one that the upload's
            // own check shows to hold other bytes is asked about again, to replace it or skip.
            if (IsOtherFileOnServer(item.Entry, target)) {
                int again = CConfirmOverwriteDialog::IdNo;
                bool unused = false;
                if (!Ask(item.Entry, target, again, unused, true))
                    EndScanQuietly();
                if (again == kAnswerYes) {
                    item.Replace = true;
                    replacements.emplace_back(item, target);
                }
                continue;
            }
            source.push_back(item);                           // continue the existing file
        } else if (itemAnswer != CConfirmOverwriteDialog::IdNo) {
            item.Replace = true;                              // replace the existing file
            replacements.emplace_back(item, target);
        }
    }
    // The replaced targets stay where they are: each item's job replaces its target when it runs.
    for (const auto& [item, target] : replacements)
        source.push_back(item);

    // Cancel and stop end the scan at once, also right after a listing that they cut.
    const auto ended = [this] {
        if (m_ProgressDialog->IsCancelled())
            EndScanQuietly();
        return StopRequested();
    };
    for (const SItem& item : source) {
        if (ended())
            return false;
        const WIN32_FIND_DATAW& entry = item.Entry;
        const plib::TString name(entry.cFileName);
        const plib::TString bareName = GetFileNameFromPath(name);
        if (!m_ItemCallback)
            throw std::runtime_error("No transfer queue to add the items to");
        // What a local link to a folder points to lies outside the folder chosen.
        if (m_SourceIsLocal && IsDirectoryEntry(entry) && IsLocalLink(name)) {
            NoteSkipped(parent, name, L"a link to a folder");
            continue;
        }
        // A moved folder goes only as a walk that completed proved it: one whose walk met a loop,
        // a bound or a listing that failed goes nowhere, and nothing of it is deleted.
        if (m_Move && m_Level == 1 && IsDirectoryEntry(entry)) {
            plib::TString where;
            const plib::TString failure = ProveMovedFolder(name, where);
            if (ended())
                return false;
            if (!failure.IsEmpty()) {
                const plib::TString inside = WithSlash(name);
                const auto below = [&](const plib::TString& path) { return path == name || path.Find(inside) == 0; };
                std::erase_if(m_ListedForMove, [&](const auto& listed) { return below(listed.first); });
                std::erase_if(m_LeftOutOfListedForMove, [&](const auto& left) { return below(left.first); });
                const plib::TString why = TrFormat(L"%s: %s; nothing of the folder is moved", WithSlash(where), failure);
                // A queued folder listed again (Resume) fails with it; nothing of it is queued.
                if (item.Queued)
                    item.Queued->MarkEntriesLost(Ftp::ErrorCode(why, Ftp::kError));
                NoteNotTransferred(inside, why);
                continue;
            }
        }
        const ItemHandle handle = item.Queued ? item.Queued : m_ItemCallback(parent, entry, targetFolder + bareName, item.Replace);
        if (!IsDirectoryEntry(entry))
            continue;

        if (handle) {
            handle->SetScanUnfinished(true);
            m_UnfinishedFolders.push_back(handle);
            // A folder listed again: the listing below finds its entries, or fails it anew.
            if (item.Queued)
                handle->ClearEntriesLost();
            m_ListAgainReached = m_ListAgainReached || handle == m_ListAgain;
        }
        // The folder's entries are found (or it failed); its mark goes once it is off the path.
        const auto leave = [this, &handle] {
            if (!handle)
                return;
            handle->SetScanUnfinished(false);
            m_UnfinishedFolders.pop_back();
        };
        // A walk past its bounds lists nothing more: the folder fails with the reason.
        if (const plib::TString bound = m_LoopGuard.BoundReason(); !bound.IsEmpty()) {
            FailFolder(handle, name, Ftp::ComposedResult(bound, Ftp::kError));
            leave();
            continue;
        }
        std::vector<WIN32_FIND_DATAW> children;
        Ftp::ErrorCode sourceListed;
        if (const auto listed = m_ListedForMove.find(name); listed != m_ListedForMove.end()) {
            children = std::move(listed->second);
            m_ListedForMove.erase(listed);
            // What that listing left out was named then; it fails the folder now that it is queued.
            if (const auto left = m_LeftOutOfListedForMove.find(name); left != m_LeftOutOfListedForMove.end()) {
                FailFolderShort(handle, left->second.first, left->second.second);
                m_LeftOutOfListedForMove.erase(left);
            }
        } else if (m_Move) {
            // A move queues only what its walk listed: a folder it did not list is not known to lie
            // inside the folder moved.
            sourceListed = Ftp::ComposedResult(L"not listed by the move's walk of its folder", Ftp::kError);
        } else {
            sourceListed = ListFolder(*m_SourceConnection.Get(), name, true, children, handle);
        }
        if (ended())
            return false;
        if (!IsErrorCodeSuccess(sourceListed)) {
            FailFolder(handle, name, sourceListed);
            leave();
            continue;
        }
        std::string identity;
        const plib::TString loop = m_LoopGuard.LoopReason(name, children, identity);
        if (!loop.IsEmpty()) {
            FailFolder(handle, name, Ftp::ComposedResult(loop, Ftp::kError));
            leave();
            continue;
        }
        std::vector<SItem> childItems;
        childItems.reserve(children.size());
        for (WIN32_FIND_DATAW& child : children)
            childItems.push_back({std::move(child), false});

        // The existing folder of that name is compared at the next level; an existing file is not
        // listed (it was replaced, or a listing of a file's path would show the file itself).
        std::vector<WIN32_FIND_DATAW> targetChildren;
        const auto match = std::find_if(targetListing.begin(), targetListing.end(),
                                        [&](const WIN32_FIND_DATAW& target) { return IsSameEntryName(name, target); });
        if (match != targetListing.end() && IsDirectoryEntry(*match)) {
            // Without the existing folder's entries nothing inside could be compared: a merge would
            // replace its files unasked.
            const plib::TString existing(match->cFileName);
            const Ftp::ErrorCode targetListed = ListFolder(*m_TargetConnection.Get(), existing, false, targetChildren);
            if (ended())
                return false;
            if (!IsErrorCodeSuccess(targetListed)) {
                FailFolder(handle, existing, targetListed);
                leave();
                continue;
            }
        }

        m_LoopGuard.Enter(std::move(identity));
        const bool whole = ScanDirectory(handle, NormalizePath(targetFolder + bareName + L"/", L"/"),
                                         std::move(childItems), targetChildren);
        m_LoopGuard.Leave();
        if (!whole)
            return false;
        leave();
    }
    return true;
}

void CScanCollisionsThread::TakeQueuedEntries(const ItemHandle& parent, std::vector<SItem>& source)
{
    if (!parent)
        return;
    const std::vector<ItemHandle> children = parent->GetChildren();
    if (children.empty())
        return;
    std::map<plib::TString, ItemHandle> queued;
    for (const ItemHandle& child : children)
        queued.emplace(plib::TString(child->GetSourceEntry().cFileName), child);
    std::vector<SItem> left;
    left.reserve(source.size());
    for (SItem& item : source) {
        const auto found = queued.find(plib::TString(item.Entry.cFileName));
        if (found == queued.end())
            left.push_back(std::move(item));
        else if (IsDirectoryEntry(item.Entry) && found->second->IsFolder() && HasMissingEntries(*found->second))
            left.push_back({std::move(item.Entry), false, found->second});
    }
    source = std::move(left);
}

plib::TString CScanCollisionsThread::ProveMovedFolder(const plib::TString& folder, plib::TString& where)
{
    CFolderLoopGuard guard(m_SourceIsLocal);
    return WalkMovedFolder(folder, guard, where);
}

plib::TString CScanCollisionsThread::WalkMovedFolder(const plib::TString& folder, CFolderLoopGuard& guard,
                                                     plib::TString& where)
{
    if (m_ProgressDialog->IsCancelled())
        EndScanQuietly();
    where = folder;
    if (StopRequested())
        return Tr(L"Cancelled");
    if (const plib::TString bound = guard.BoundReason(); !bound.IsEmpty())
        return TrResultText(Ftp::ComposedResult(bound, Ftp::kError));
    std::vector<WIN32_FIND_DATAW> children;
    const Ftp::ErrorCode listed = ListFolder(*m_SourceConnection.Get(), folder, true, children);
    if (!IsErrorCodeSuccess(listed))
        return TrResultText(listed);
    std::string identity;
    if (const plib::TString loop = guard.LoopReason(folder, children, identity); !loop.IsEmpty())
        return TrResultText(Ftp::ComposedResult(loop, Ftp::kError));
    guard.Enter(std::move(identity));
    for (const WIN32_FIND_DATAW& child : children) {
        const plib::TString path(child.cFileName);
        // The scan neither enters nor queues a local link to a folder.
        if (!IsDirectoryEntry(child) || (m_SourceIsLocal && IsLocalLink(path)))
            continue;
        if (const plib::TString failure = WalkMovedFolder(path, guard, where); !failure.IsEmpty())
            return failure;
    }
    guard.Leave();
    m_ListedForMove[folder] = std::move(children);
    where = plib::TString();
    return plib::TString();
}

std::shared_ptr<CScanCollisionsThread> StartListingAgain(QWidget* owner, const CScanCollisionsThread::ItemHandle& folder,
                                                         CScanCollisionsThread::ItemCallback callback)
{
    if (!folder || !folder->IsFolder() || !callback)
        return nullptr;
    const CRegisteredFtpServer server = folder->GetServer();
    // Connected as the folder's jobs connect.
    const std::shared_ptr<Ftp::CClientEx> remote = CreateTransferClient(server);
    const std::shared_ptr<Ftp::CClientEx> local = Ftp::CreateClientForServer(CRegisteredFtpServer());
    const bool upload = folder->IsUpload();
    auto thread = std::make_shared<CScanCollisionsThread>();
    thread->m_ListAgainTrust = std::make_shared<CRowTrustHandler>(folder);
    remote->SetHandler(thread->m_ListAgainTrust);
    thread->m_ProgressDialog = std::make_shared<CProgressDialog>(owner, false);
    thread->m_SourceEntries = {folder->GetSourceEntry()};
    thread->m_TargetFolder = GetParentPath(folder->GetTargetPath());
    thread->m_Move = folder->IsMove();
    thread->m_ListAgain = folder;
    thread->m_GivenSourceConnection = upload ? local : remote;
    thread->m_GivenTargetConnection = upload ? remote : local;
    thread->m_ItemCallback = std::move(callback);
    thread->m_ProgressDialog->OnCancelled = [weak = std::weak_ptr<CScanCollisionsThread>(thread)] {
        if (const std::shared_ptr<CScanCollisionsThread> scan = weak.lock())
            scan->CutListings();
    };
    // The row says so at once, and a second Resume finds nothing to list again.
    const Ftp::ErrorCode reason = folder->GetLostEntriesStatus().result;
    const bool lost = folder->HasLostEntries();
    folder->SetScanUnfinished(true);
    folder->ClearEntriesLost();
    if (!thread->Start()) {
        folder->SetScanUnfinished(false);
        if (lost)
            folder->MarkEntriesLost(reason);
        return nullptr;
    }
    thread->m_ProgressDialog->show();
    return thread;
}

std::shared_ptr<CScanCollisionsThread> StartCollisionScan(CFileBrowserDialog& starter, bool upload,
                                                          const FileBrowserPtr& other,
                                                          std::vector<WIN32_FIND_DATAW> entries,
                                                          const plib::TString& targetFolder, bool move)
{
    if (entries.empty() || !other)
        return nullptr;
    const FileBrowserPtr local = starter.GetLocalBrowser();
    FileBrowserPtr source = upload ? local : other;
    FileBrowserPtr target = upload ? other : local;
    // The items go with the connection pane's server: its callbacks queue them with its record
    // (`other` is that pane whichever pane started); the starter's when it has none.
    const auto callbackOf = [upload](const CFileBrowserDialog& pane) {
        return upload ? pane.UploadCallback : pane.DownloadCallback;
    };
    CFileBrowserDialog::TransferItemCallback callback = callbackOf(*other);
    if (!callback)
        callback = callbackOf(starter);
    if (!source || !target || !callback) {
        plib::LogSoftAssertion("StartCollisionScan", "Source && Target && Callback");
        return nullptr;
    }
    auto thread = std::make_shared<CScanCollisionsThread>();
    thread->m_ProgressDialog = std::make_shared<CProgressDialog>(&starter, false);
    thread->m_SourceEntries = std::move(entries);
    thread->m_TargetFolder = targetFolder.IsEmpty() ? target->GetCurrentPath() : targetFolder;
    thread->m_Move = move;
    thread->m_SourcePane = std::move(source);
    thread->m_TargetPane = std::move(target);
    thread->m_ItemCallback = [callback, move](const CScanCollisionsThread::ItemHandle& parent,
                                              const WIN32_FIND_DATAW& entry, const plib::TString& targetPath,
                                              bool replace) { return callback(parent, entry, targetPath, move, replace); };
    // Cancel cuts a listing under way: the scan ends at once, not when the server answers.
    thread->m_ProgressDialog->OnCancelled = [weak = std::weak_ptr<CScanCollisionsThread>(thread)] {
        if (const std::shared_ptr<CScanCollisionsThread> scan = weak.lock())
            scan->CutListings();
    };
    if (!thread->Start())
        return nullptr;
    thread->m_ProgressDialog->show();
    return thread;
}
