// CLocalCopyThread: copies local files and folders into a local folder on a worker thread, for a
// drop (or paste) of the local pane's own entries onto one of its folders.
//
// Each source (a full path) goes into the target folder under its own name; folders are copied
// with everything below them, depth first; a symbolic link is copied as the link it is (never
// followed, so a link to an ancestor cannot make the copy endless). A file is written to a
// working name beside its target ("NAME.corvane-part", else the first free "NAME.corvane-part-N"),
// created exclusively and never through a link, and renamed over the target at the end with the
// source's mode and modification time, so an existing target is never left half-written; what stood
// at a working name stays as it was. Where an entry replaces one of the other kind (a file or link
// for a folder, a folder for a file), the new entry is made whole first (a folder under a working
// name), then the old one is moved aside ("NAME.replaced", else "NAME.replaced-N"), the new one is
// renamed into its place and the old one is deleted last, never beyond its own file system; where
// the old one cannot be moved aside nothing of it is deleted, and where it cannot be deleted whole
// it stays aside and the copy ends with an error that names it. An entry whose name exists
// in the target folder is asked about with the overwrite question (CConfirmOverwriteDialog, posted
// to the GUI thread; the worker waits for the answer or a stop): "Yes" replaces a file or merges
// into a folder, "Resume transfer" continues a file whose bytes are the source's first bytes (any
// other target stays and is named as one that cannot be resumed), "No" skips the entry; the
// apply-to-all box keeps the answer for the later questions of the same kind (file against file,
// folder against folder). A file is never merged into a folder: an entry against one of the other
// kind is asked about alone, as the replacement it is, naming what an existing folder holds; no
// kept answer stands for it. A file is never copied onto itself.
//
// Entries that are not copied for a reason (a name with a line end, a named pipe, a socket, a
// device) are named at the end with it.
//
// The progress dialog shows the file being copied; Cancel (or a stop request) ends the copy after
// the current piece, its partial file removed. The first error ends the copy: the dialog stays
// as "Error" with its text (and any entries not copied, with their reasons) until the user closes
// it. A copy that ran to its end with entries not copied for a reason stays with their list; one
// that ran to its end otherwise (or was cancelled) closes the dialog. Folders the copy made or
// merged into get their source's mode and times however the copy ended.
//
// Threads: construct, Start and destroy on the GUI thread; Run on its own thread. The object must
// outlive its run (the destructor stops and waits for it).
#pragma once

#include "base/thread.h"
#include "base/tstring.h"
#include "uikit/name_list_message.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CProgressDialog;
class QWidget;

class CLocalCopyThread : public plib::CThread {
public:
    CLocalCopyThread(std::vector<plib::TString> sources, plib::TString targetFolder,
                     std::shared_ptr<CProgressDialog> progress);
    ~CLocalCopyThread() override;

    // What the run did: files written, entries skipped, the error that ended it (empty: none),
    // and a line for each entry not copied for a reason the user is shown ("path (reason)"; the
    // message keeps the first lines and counts the others, which the log names).
    struct CResult {
        int Copied = 0;
        int Skipped = 0;
        plib::TString Error;
        bool Cancelled = false;
        CNameListMessage NotCopied{L"Not copied: "};
    };
    // The result once the run has ended (IsFinished); any thread.
    CResult GetResult() const;

    // Called on the GUI thread once the run has ended (set before Start).
    std::function<void()> OnFinished;

protected:
    DWORD Run() override;

private:
    class CCopier;

    const std::vector<plib::TString> m_Sources;
    const plib::TString m_TargetFolder;
    const std::shared_ptr<CProgressDialog> m_Progress;
    mutable std::mutex m_Lock;
    CResult m_Result;
};

// Copies `sources` (full local paths) into `targetFolder` on a copy thread with a modeless progress
// dialog below `owner`; the thread lives until it has ended or `owner` goes (which stops it), and a
// dialog that shows an error or entries not copied stays (shown again when it was hidden) until the
// user closes it or `owner` goes. When the copy ends, `finished` (optional) runs on the GUI thread
// while `owner` lives. True when the copy started. GUI thread.
bool CopyFilesWithShell(QWidget* owner, const std::vector<plib::TString>& sources, const plib::TString& targetFolder,
                        std::function<void(const CLocalCopyThread::CResult&)> finished = {});
