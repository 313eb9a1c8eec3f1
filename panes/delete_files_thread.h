// CDeleteFilesThread: deletes a pane's selected files and folders, whole folder trees included,
// through the pane's own connection, while a modal progress dialog shows each path and lets the
// user cancel.
//
// The thread and the connection's worker never use the client at once: Run first posts a marker
// call to the connection and waits until it has run, so every call the pane posted before has
// ended; the pane posts nothing while the thread runs (CFileBrowserDialog::IsDeleteRunning). From
// then on the thread calls the connection directly, with the pane's handler taken off so that the
// deletion's reports reach nobody; it gives the handler back before the last listing, which the
// pane then receives as usual.
//
// Two passes: the whole selection is listed first, folder by folder, then deleted by what the
// listings showed, so that nothing is deleted of a walk that cannot end. The walk keeps the loop
// rules of every walk (CFolderLoopGuard): a folder that is one above it (a server's link listed as
// a folder), or deeper than any real tree, stops the deletion with "Error deleting directory" and
// the reason before anything is deleted. So does a listed name that no path may hold (empty, ".",
// "..", or with '/', NUL or a line end): the deletion stops with "Error deleting directory" (or
// "file"), the entry's path and "invalid name", and deletes nothing. On a server that lists its links as folders a link to a
// folder outside the selection still cannot be told from a folder: what it points to is deleted.
//
// Order: depth first, the entries in the order given, a folder's entries in listing order, each
// folder removed right after its contents. A folder is entered only when it is a real folder: a
// link (the SFTP client's link mark, or a local entry that lstat finds to be a link) is removed as
// a file, and what it points to stays. The first failure stops the deletion and shows its message
// in the dialog; a cancel stops before the next entry and counts as success.
//
// A local deletion deletes by descriptors, not through the connection: each entry is removed in its
// folder as opened from the folder that holds the selection, one folder at a time, never through a
// link (a folder swapped for a link since it was listed stops the deletion with the link's name),
// and never on another file system than that folder's: a mount point inside the selection (another
// file system, or a bind mount) stops the deletion before anything is deleted, naming it.
//
// A server that goes away is waited for as a transfer's is: while the thread runs, a refused
// connection counts as a lost one, and a listing that a reconnection cut is asked again, within
// the reconnection budget and its pauses. A deletion or removal that a lost connection cut stops
// the deletion: whether the server did it is not known.
//
// Threads: the launcher fills the members and calls Start on the GUI thread, then runs the
// dialog's DoModal; Run works on its own thread. Ownership: the pane's list of delete threads; the
// destructor stops the thread (60000 ms) before the members go.
#pragma once

#include "base/thread.h"
#include "base/tstring.h"
#include "panes/folder_loop_guard.h"
#include "platform/win_types.h"
#include "transfer/ftp_client_interface.h"
#include "uikit/gui_thread_call.h"

#include <atomic>
#include <memory>
#include <vector>

class CProgressDialog;

class CDeleteFilesThread : public plib::CThread {
public:
    CDeleteFilesThread() = default;
    ~CDeleteFilesThread() override;
    CDeleteFilesThread(const CDeleteFilesThread&) = delete;
    CDeleteFilesThread& operator=(const CDeleteFilesThread&) = delete;

    // The pane's own connection, not a copy.
    std::shared_ptr<Ftp::IClient> m_Connection;
    // The pane's handler, given back to the connection when the deletion ends.
    std::weak_ptr<Ftp::IClientHandler> m_PaneHandler;
    std::shared_ptr<CProgressDialog> m_Progress;
    // The folder that holds the entries (ending with "/"): the top level of the deletion.
    plib::TString m_Folder;
    // The entries to delete, as the pane's selection gives them (bare names).
    std::vector<WIN32_FIND_DATAW> m_Entries;
    // The connection is the local file system: folders are checked with lstat before they are
    // entered, and entries are deleted by descriptors (see above).
    bool m_LocalFileSystem = false;

    // Deletes `entries` of the folder `folder` (ending with "/"): lists every folder among them
    // (the loop rules apply), then deletes. Throws std::runtime_error with the text to show on a
    // failure, and with an empty text on a stop or cancel. On the delete thread.
    void DeleteDirectory(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& entries);

    // The run has done all its work (the thread itself ends right after). Any thread.
    bool IsRunDone() const { return m_RunDone.load(); }
    // Woken when the run has done its work: the pane waits on it with its event loop running.
    const std::shared_ptr<CGuiThreadWait> m_RunEnd = std::make_shared<CGuiThreadWait>();

protected:
    DWORD Run() override;

private:
    // One step of a deletion: what the first pass found, in the order of deleting.
    struct SStep {
        enum EKind { kEnterFolder, kDeleteFile, kRemoveFolder } Kind;
        plib::TString Path;
    };
    // Appends the steps that delete `entries` of `folder`, then, below the top level, the folder
    // itself, listing each folder among them. Throws as DeleteDirectory.
    void PlanDeletion(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& entries,
                      std::vector<SStep>& plan);
    void RunPlan(const std::vector<SStep>& plan);
    DWORD RunDeletion();
    std::atomic<bool> m_RunDone{false};
    // Waits until the calls posted to the connection before now have run; false on a stop.
    bool WaitForPostedCalls();
    bool IsFolderToEnter(const plib::TString& folder, const WIN32_FIND_DATAW& entry) const;
    void ThrowIfStopped() const;
    CFolderLoopGuard m_LoopGuard;
};
