/*
 * Drives a folder download and then a pause or cancel of one of its files, set by an environment
 * variable, in test copies of the client. InstallTestDownload parses the variable into one shared
 * SDownloadSteps and starts a 100 ms timer owned by qApp. Each tick first calls DownloadWhenListed
 * until a download starts, then PauseWhenQueued until the pause or cancel is done. The timer then
 * stops and deletes itself. `downloaded` records which of the two stages the ticks are in.
 */
#include "app/program/test_download.h"

#include "app/client_app.h"
#include "app/main_frame.h"
#include "base/logger.h"
#include "base/test_answers.h"
#include "panes/file_browser_dialog.h"
#include "transfers/file_transfer_dialog.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

namespace {

struct SDownloadSteps {
    plib::TString name;    // the entry the pane downloads
    plib::TString folder;  // where it goes
    plib::TString pause;   // the file inside it whose job is paused (or cancelled)
    bool cancel = false;   // cancelled once its first bytes have arrived, instead of paused
    // Set once DownloadWhenListed succeeds and never cleared, so the download starts at most once.
    bool downloaded = false;
};

void Log(const plib::TString& text)
{
    GetApplicationLogger()->Write(3, L"Test download: " + text);
}

// The download, once a connection pane has listed an entry of that name; true when it started.
bool DownloadWhenListed(CMainFrame& frame, const SDownloadSteps& steps)
{
    // Panes still listing are skipped, and so are panes whose last listing is in progress; the
    // first finished pane that shows the entry starts the download.
    for (const auto& pane : frame.UI.FileBrowsers) {
        if (!pane || !pane->m_ListingDone.IsSet() || pane->m_LastListResult.code == Ftp::kInProgress)
            continue;
        const int row = pane->FindEntryRow(steps.name.ToStdWString());
        const WIN32_FIND_DATAW* entry = row >= 0 ? pane->GetRowEntry(row) : nullptr;
        if (!entry)
            continue;
        WIN32_FIND_DATAW named = *entry;
        // The copy's name becomes the pane's current path and the entry name joined as they stand.
        named.cFileName = (pane->GetCurrentPath() + steps.name).ToStdWString();
        Log(L"downloading " + plib::TString(named.cFileName) + L" into " + steps.folder);
        pane->StartDownload({named}, steps.folder);
        return true;
    }
    return false;
}

// The pause, once the job is queued and its row shown (its folder expanded first); true when done.
bool PauseWhenQueued(CMainFrame& frame, const SDownloadSteps& steps)
{
    const std::shared_ptr<CFileTransferDialog> transfers = frame.UI.Transfers;
    if (!transfers)
        return false;
    // For example, name "data" and pause "a.txt" give "/data/a.txt", which matches any job whose
    // source path ends with it.
    const plib::TString ending = L"/" + steps.name + L"/" + steps.pause;
    for (const auto& job : transfers->GetTransfers()) {
        const plib::TString source(job->GetSourceEntry().cFileName);
        // A shorter source cannot match, and checking it first keeps Substr's start from going
        // below zero.
        if (source.Length() < ending.Length() || source.Substr(static_cast<std::size_t>(source.Length() - ending.Length())) != ending)
            continue;
        // A cancel waits for the first bytes; returning false lets the next tick look again.
        if (steps.cancel && job->GetBytesTransferred() == 0)
            return false;
        CExtTreeGridWnd2& grid = *transfers->GetGrid();
        CGridRow* row = transfers->GetTransferRow(*job);
        // With no row yet, the parent's row is expanded and the grid's expand callback is run as a
        // click would; the next tick finds the child's row.
        if (!row) {
            const std::shared_ptr<CFileTransfer> parent = job->GetParent();
            CGridRow* parentRow = parent ? transfers->GetTransferRow(*parent) : nullptr;
            if (parentRow && !grid.ItemIsExpanded(parentRow)) {
                grid.ItemExpand(parentRow, true);
                if (grid.m_onItemExpanded)
                    grid.m_onItemExpanded(parentRow);
            }
            return false;
        }
        grid.ItemFocusSet(row);
        if (steps.cancel) {
            const std::uint64_t bytes = job->GetBytesTransferred();
            transfers->RunCommand(CFileTransferDialog::kCancel);
            Log(L"cancelled " + source + L" after " + plib::TString(std::to_wstring(bytes)) + L" bytes");
            return true;
        }
        transfers->RunCommand(CFileTransferDialog::kPause);
        Log(L"paused " + source + L", now " + job->GetStatus().GetText(false));
        return true;
    }
    return false;
}

}  // namespace

void InstallTestDownload()
{
    if (!plib::AreTestHooksActive())
        return;
    const char* value = std::getenv("CORVANE_TEST_DOWNLOAD");
    if (!value || !*value)
        return;
    // Exactly three fields are needed, so a name containing "|" is refused.
    const std::vector<plib::TString> fields = plib::TString::FromUtf8(value).Split(L"|");
    if (fields.size() != 3) {
        Log(L"CORVANE_TEST_DOWNLOAD needs three fields separated by |");
        return;
    }
    auto steps = std::make_shared<SDownloadSteps>(SDownloadSteps{fields[0], fields[1], fields[2]});
    const plib::TString cancel = L"cancel:";
    // The prefix counts only when a file name follows it; "cancel:" alone stays a pause target.
    if (fields[2].Length() > cancel.Length() && fields[2].Substr(0, static_cast<std::size_t>(cancel.Length())) == cancel) {
        steps->pause = fields[2].Substr(static_cast<std::size_t>(cancel.Length()));
        steps->cancel = true;
    }
    auto* timer = new QTimer(qApp);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, [steps, timer] {
        CCorvaneClientApp* application = CCorvaneClientApp::Get();
        CMainFrame* frame = application ? application->GetMainWnd() : nullptr;
        // Ticks do nothing until the main window exists.
        if (!frame)
            return;
        if (!steps->downloaded) {
            steps->downloaded = DownloadWhenListed(*frame, *steps);
        } else if (PauseWhenQueued(*frame, *steps)) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}
