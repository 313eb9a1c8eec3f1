// CSkyliftDialog: the updater's window. It lists every registered program with its installed and
// offered versions, lets the user tick the programs to update, shows the licence agreement and
// then installs the ticked updates (updater/update_install.h), and checks again afterwards.
//
// Threads: the window lives on the GUI thread, which never waits for a worker. Each check and
// each installation run is a worker thread of its own, and there is never more than one: the
// next one (a re-check after a run or after Cancel) starts when the previous one has ended.
// Workers hand their results to the GUI thread by posted calls that a window already gone simply
// skips; a worker that has to show an error waits until the user has answered it, or until it is
// asked to stop. Progress reaches the window at most 10 times a second.
//
// An offer whose release was refused before (updater/release_refusals.h) is listed with "Refused:"
// and the reason, not ticked (the user may tick it to try again), and makes a silent start show no
// window; another version or link in the feed is a new offer.
//
// "Update" is enabled only while a row that offers an update is ticked (and no check or run goes
// on): the user's ticks and unticks switch it at once.
//
// The first check runs while a "Checking for Corvane updates" window shows (its Cancel stops the
// check, which leaves nothing behind, and ends the process with code 0); in a silent run that
// window is not shown, and when nothing is offered the process ends without showing any window. Once the window shows, the updater answers the message
// channel: PING, ACTIVATE (the window comes to the front) and CLOSE (the window closes when no
// installation runs; STAYED otherwise).
//
// Ownership: a local object of CSkyliftApp::InitInstance (or of a test).
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/message_channel.h"
#include "base/persisted_collection.h"
#include "base/thread.h"
#include "updater/update_check.h"
#include "updater/update_install.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CExtGridCell;
class CExtGridWnd2;
class QLabel;
class QProgressBar;
class QPushButton;
class CSkyliftRunObserver;

class CSkyliftDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    struct CSettings {
        // The registered programs; by default the registration file's entries.
        std::function<std::vector<CSkyliftConfigEntry>()> GetEntries;
        // How installations are run; by default with the key file beside the program, read when
        // the settings are made.
        CUpdateRunSettings Run;
        // The most time one feed may take to arrive.
        DWORD FeedTimeLimit = kFeedTimeLimit;
    };
    // The process's settings (registration file, the key beside the program, read now). In a test
    // copy, CORVANE_TEST_TIME_LIMIT (milliseconds) replaces the time limits of the feeds, the
    // signature files and the installers.
    static CSettings GetDefaultSettings();

    explicit CSkyliftDialog(CSettings settings = GetDefaultSettings());
    // Asks a worker that still runs to stop and waits for it (bounded by its own time-outs).
    ~CSkyliftDialog() override;

    // The updater's life: the first check (with its "checking" window unless silent), then the
    // window until it closes. May end the process (see the file comment). `checked`: the records
    // of a first check already made (a silent run checks before it makes a window); they are
    // shown as they are.
    void RunUpdater(std::optional<std::vector<CUpdateInfo>> checked = std::nullopt);

    BOOL OnInitDialog() override;
    // "Update": the agreement, then the run of the ticked programs. Nothing happens while no
    // offered update is ticked (the button is disabled then).
    void OnOK() override;
    // Cancel while a run goes on: asks it to stop (a running installer is waited for) and checks
    // again once it has ended. Close otherwise: the window closes.
    void OnCancel() override;

    // Starts a check of all registered programs on a worker; the rows follow when it ends. While
    // another worker runs, the check starts after it.
    void CheckForUpdates();
    // Shows the error of the current update in a message box (on the GUI thread).
    void ShowError();
    // A cell's tool tip: the row's change log, or why its check failed.
    plib::TString OnGetToolTip(CExtGridCell* cell);

    // True while no worker runs and none is waiting to start.
    bool IsIdle() const;
    bool HasUpdates() const { return m_HasUpdates; }

    CExtGridWnd2* GetGrid() const { return m_Grid; }
    QPushButton* GetUpdateButton() const { return m_UpdateButton; }
    QPushButton* GetCloseButton() const { return m_CloseButton; }
    QProgressBar* GetProgressBar() const { return m_Progress; }
    QLabel* GetStatusText() const { return m_Status; }
    // How often the progress bar or the status text changed since the window was made.
    int GetProgressUpdateCount() const { return m_ProgressUpdates; }

    // The records of the rows, in row order.
    std::vector<CUpdateInfo> GetRowRecords() const;
    // The records of the ticked rows that offer an update, in row order.
    std::vector<CUpdateInfo> GetTickedUpdates() const;

signals:
    // A check has ended and its rows are shown.
    void CheckFinished();
    // An installation run has ended.
    void RunFinished();

private:
    friend class CSkyliftRunObserver;

    void StartWorker(std::unique_ptr<plib::CThread> worker);
    void OnWorkerEnded();
    void OnCheckDone(std::vector<CUpdateInfo> records);
    void OnRunEnded();
    // Update is enabled while no worker runs and a row that offers an update is ticked.
    void UpdateButtonState();
    void SetStatus(const plib::TString& text);
    void SetProgress(std::uint64_t done, std::uint64_t total);
    void StartListening();
    plib::ChannelReply OnChannelMessage(const plib::CChannelMessage& message);

    const CSettings m_Settings;
    CExtGridWnd2* m_Grid = nullptr;
    QPushButton* m_UpdateButton = nullptr;
    QPushButton* m_CloseButton = nullptr;
    QProgressBar* m_Progress = nullptr;
    QLabel* m_Status = nullptr;

    std::vector<CUpdateInfo> m_SelectedUpdates;
    CUpdateInfo m_CurrentUpdate;
    plib::TString m_CurrentError;
    bool m_FirstCheck = true;
    bool m_HasUpdates = false;
    std::atomic<bool> m_Installing{false};  // read by the channel listener too
    bool m_CheckPending = false;      // a check waits for the running worker to end
    bool m_WorkerRunning = false;
    int m_ProgressUpdates = 0;

    std::unique_ptr<plib::CThread> m_Worker;
    std::shared_ptr<CSkyliftRunObserver> m_Observer;
    plib::CChannelListener m_Listener;
};
