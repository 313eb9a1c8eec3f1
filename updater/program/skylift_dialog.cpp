/*
 * Runs the updater window: a grid of the registered programs with their installed and available
 * versions, a status line, a progress bar and Update/Close buttons. Work runs on one worker thread
 * at a time, held in m_Worker: a CCheckThread that checks the programs, or a CUpdateRun that
 * downloads and installs the ticked ones. Both report to the GUI thread through PostToGui. A check
 * ends in OnCheckDone, which rebuilds the grid, and a run ends in OnRunEnded, which queues a fresh
 * check through m_CheckPending. A listener thread answers other updaters' channel messages while
 * the window shows.
 */
#include "updater/program/skylift_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/busy_cursor.h"
#include "uikit/dialog_controls.h"
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "uikit/skin_styles.h"
#include "uikit/message_box.h"
#include "uikit/task_dialog_builder.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/test_answers.h"
#include "updater/program/agreement_dialog.h"
#include "updater/program/skylift_app.h"
#include "updater/update_signature.h"

#include <QApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <atomic>
#include <cstdlib>

namespace {

// SetProgress maps bytes onto 0..kProgressRange, so 250 of 1000 bytes sets the bar to 250.
constexpr int kProgressRange = 1000;
using RowData = CGridCellData<CUpdateInfo>;
using CheckCell = CExtGridCell2<CExtGridCellCheckBox>;


// A check of every registered program on a thread of its own.
class CCheckThread : public plib::CThread {
public:
    CCheckThread(std::function<std::vector<CSkyliftConfigEntry>()> entries, plib::TString keyId, DWORD timeLimit,
                 QPointer<CSkyliftDialog> dialog, std::function<void(CSkyliftDialog&, std::vector<CUpdateInfo>)> done)
        : m_Entries(std::move(entries)), m_KeyId(std::move(keyId)), m_TimeLimit(timeLimit), m_Dialog(std::move(dialog)),
          m_Done(std::move(done))
    {
    }
    ~CCheckThread() override { StopBeforeDestruction(); }

private:
    DWORD Run() override
    {
        // A stop ends the feed download under way (deleting its temporary file) and the check.
        const plib::CEvent stop = GetStopEvent();
        // m_Entries is called here, on the worker thread, so reading the configuration does not
        // hold up the window.
        std::vector<CUpdateInfo> records = CheckRegisteredPrograms(m_Entries(), m_KeyId, &stop, m_TimeLimit);
        // A stopped check posts nothing: the dialog that asked for it is stopping or gone.
        if (IsStopRequested()) return 0;
        // The posted task gets its own copy of m_Done, so it does not refer to this thread object,
        // which may be destroyed before the task runs.
        auto done = m_Done;
        PostToGui(m_Dialog, [done, records = std::move(records)](CSkyliftDialog& dialog) { done(dialog, records); });
        return 0;
    }

    const std::function<std::vector<CSkyliftConfigEntry>()> m_Entries;
    const plib::TString m_KeyId;  // whose refusals the check finds
    const DWORD m_TimeLimit;
    const QPointer<CSkyliftDialog> m_Dialog;
    const std::function<void(CSkyliftDialog&, std::vector<CUpdateInfo>)> m_Done;
};

// The records' row data from any cell of a row.
const CUpdateInfo* GetRecordOfCell(CExtGridCell* cell)
{
    std::shared_ptr<IGridCellData> data;
    if (auto* text = dynamic_cast<CExtGridCell2<CExtGridCellString>*>(cell))
        data = text->GetRowData();
    else if (auto* check = dynamic_cast<CheckCell*>(cell))
        data = check->GetRowData();
    // Only string and checkbox cells carry row data. Any other cell, or one without data, gives
    // null, which OnGetToolTip logs.
    auto* record = dynamic_cast<RowData*>(data.get());
    return record ? &record->m_Data : nullptr;
}

// A reason for a failed update in the user's language: the run's own sentences are keys of the
// translation table. A text with "%" in it (an address in a server's answer) is not one of them and
// is never read as a format.
plib::TString TranslatedReason(const plib::TString& reason)
{
    return reason.Find(L"%") >= 0 ? reason : Tr(reason);
}

// "Refused: <reason>" for an offer refused before, in the user's language.
plib::TString RefusalText(const CUpdateInfo& record)
{
    return TrFormat(L"Refused: %s", TranslatedReason(record.Refusal));
}

} // namespace

// What a run tells the window: every report is posted to the GUI thread. An error waits for the
// user's answer (or the run's stop).
class CSkyliftRunObserver : public IUpdateRunObserver {
public:
    explicit CSkyliftRunObserver(CSkyliftDialog* dialog) : m_Dialog(dialog) {}

    void OnDownloading(const CUpdateInfo& update) override
    {
        // Each report copies the record into the posted task, so the task does not depend on the
        // worker's object once the report returns.
        PostToGui(m_Dialog, [update](CSkyliftDialog& dialog) {
            dialog.m_CurrentUpdate = update;
            // The size of a new download is not known yet; (0, 0) puts the bar back to 0.
            dialog.SetProgress(0, 0);
            dialog.SetStatus(TrFormat(L"Downloading update for %s", update.Name));
        });
    }
    void OnDownloadProgress(const CUpdateInfo& update, std::uint64_t done, std::uint64_t total) override
    {
        PostToGui(m_Dialog, [update, done, total](CSkyliftDialog& dialog) {
            dialog.SetProgress(done, total);
            dialog.SetStatus(TrFormat(L"Downloading update for %s; %d / %d complete", update.Name,
                                      TrByteSize(done), TrByteSize(total)));
        });
    }
    void OnUpdateFailed(const CUpdateInfo& update, UpdateStep step, const plib::TString& reason, const plib::CEvent& stop) override
    {
        const plib::TString detail = TranslatedReason(reason);
        // Both format texts take the program's name and then the translated reason.
        const wchar_t* const title = step == UpdateStep::Download ? L"Could not download update for %s\r\n\r\n%s"
                                                                  : L"Could not install update for %s\r\n\r\n%s";
        // The GUI task sets this event once the error box has been answered, and the worker waits
        // for it below.
        plib::CEvent answered;
        PostToGui([dialog = m_Dialog, update, detail, title, answered]() mutable {
            // The task checks the QPointer itself, so answered is still set when the window is
            // gone and the worker is not left waiting.
            if (dialog) {
                dialog->SetStatus(Tr(L"Error") + L": " + detail);
                dialog->m_CurrentError = TrFormat(title, update.Name, detail);
                dialog->ShowError();
            }
            answered.Set();
        });
        // The worker thread blocks here while ShowError's box is open on the GUI thread; the run's
        // stop also ends the wait, so a cancel is not held up by the box.
        plib::WaitForAnyEvent({answered, stop}, INFINITE);
    }
    void OnClosing(const CUpdateInfo& update) override
    {
        PostToGui(m_Dialog, [update](CSkyliftDialog& dialog) {
            dialog.SetStatus(TrFormat(L"Closing %s", update.Name));
        });
    }
    void OnInstalling(const CUpdateInfo& update) override
    {
        PostToGui(m_Dialog, [update](CSkyliftDialog& dialog) {
            dialog.SetStatus(TrFormat(L"Installing %s", update.Name));
        });
    }
    // An installer's end changes nothing on screen; the next report or OnRunEnded updates the
    // window.
    void OnInstallerEnded(const CUpdateInfo&, int) override {}
    void OnRunEnded(bool) override
    {
        PostToGui(m_Dialog, [](CSkyliftDialog& dialog) { dialog.OnRunEnded(); });
    }

private:
    const QPointer<CSkyliftDialog> m_Dialog;
};

namespace Skylift {

// The updater's skin: the client's choice among the nine built-in looks, entry 4 when it names
// none of them.
const CSkinInfo* ApplySavedSkin()
{
    // The list is built on the first call and kept for the process.
    static const std::vector<CSkinInfo> skins = MakeBuiltInSkins();
    return InstallSavedSkin(skins);
}

} // namespace Skylift

CSkyliftDialog::CSettings CSkyliftDialog::GetDefaultSettings()
{
    CSettings settings;
    // GetEntries is a function, so each check reads the configuration as it is when that check
    // runs.
    settings.GetEntries = [] { return GetSkyliftConfigEntries(); };
    // The key is read once, here; every later check and run uses this copy.
    settings.Run.Key = ReadUpdateKey(GetUpdateKeyPath());
    if (plib::AreTestHooksActive()) {
        if (const char* limit = std::getenv("CORVANE_TEST_TIME_LIMIT"); limit && *limit) {
            // A value that is not a number gives 0. For example, "5000" sets 5000 ms for the feed,
            // the signature check and the installer at once.
            const DWORD milliseconds = static_cast<DWORD>(std::strtoul(limit, nullptr, 10));
            settings.FeedTimeLimit = milliseconds;
            settings.Run.SignatureTimeLimit = milliseconds;
            settings.Run.InstallerTimeLimit = milliseconds;
        }
    }
    return settings;
}

CSkyliftDialog::CSkyliftDialog(CSettings settings)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(102), m_Settings(std::move(settings))
{
}

CSkyliftDialog::~CSkyliftDialog()
{
    // Order: the listener is withdrawn first, an install under way is asked to cancel before its
    // worker object is released, and the listener thread is stopped last.
    m_Listener.Withdraw();
    if (m_Installing)
        if (auto* run = dynamic_cast<CUpdateRun*>(m_Worker.get()))
            run->RequestCancel();
    m_Worker.reset();
    m_Listener.Stop();
}

BOOL CSkyliftDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    Skylift::ApplySavedSkin();
    setWindowTitle(ToQString(CSkyliftApp::GetProgramTitle()));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    resize(MapDialogRect(QRect(0, 0, 369, 244)).size());

    using namespace DialogKit;
    BuildDialogControls(*this, {{EKind::Group, 1000, L"Installed applications:", QRect(12, 6, 348, 192)}});
    auto* group = Control<QGroupBox>(*this, 1000);
    // The grid is made outside BuildDialogControls and given ID 1002 by hand.
    m_Grid = new CExtGridWnd2(this);
    m_Grid->setGeometry(MapDialogRect(QRect(18, 18, 336, 174)));
    ProfuisDialogNs::SetDlgCtrlID(m_Grid, 1002);
    BuildDialogControls(*this, {
        {EKind::Label, 1003, nullptr, QRect(12, 204, 234, 18)},
        {EKind::Progress, 1001, nullptr, QRect(12, 222, 234, 10)},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(252, 216, 50, 16), kNoAutoDefault},
        {EKind::Button, IDOK, L"Update", QRect(312, 216, 50, 16), kDefaultButton},
    });
    m_Status = Control<QLabel>(*this, 1003);
    m_Progress = Control<QProgressBar>(*this, 1001);
    m_Progress->setRange(0, kProgressRange);
    m_Progress->setValue(0);
    m_Progress->setTextVisible(false);
    m_CloseButton = Control<QPushButton>(*this, IDCANCEL);
    m_UpdateButton = Control<QPushButton>(*this, IDOK);
    // Update stays off until a check has ticked an offer; from then on UpdateButtonState decides
    // it.
    m_UpdateButton->setEnabled(false);
    AddToolTip(m_UpdateButton, Tr(L"Update selected applications"));

    // Column 0 holds the check boxes; columns 1 to 3 are filled by OnCheckDone in this same order:
    // name, current, available.
    m_Grid->AddColumn(L" ", 3);
    m_Grid->AddColumn(Tr(L"Application Name"), 50);
    m_Grid->AddColumn(Tr(L"Current version"), 20);
    m_Grid->AddColumn(Tr(L"Available version"), 20);
    m_Grid->m_getToolTipText = [this](CExtGridCell* cell) { return OnGetToolTip(cell); };
    // Every cell change, including a tick, decides the Update button again.
    m_Grid->m_onCellChanged = [this](CExtGridCell*) { UpdateButtonState(); };

    AddAnchor(m_Grid, QPoint(0, 0), QPoint(100, 100));
    AddAnchor(group, QPoint(0, 0), QPoint(100, 100));
    AddAnchor(m_UpdateButton, QPoint(100, 100), QPoint(100, 100));
    AddAnchor(m_CloseButton, QPoint(100, 100), QPoint(100, 100));
    AddAnchor(m_Progress, QPoint(0, 100), QPoint(100, 100));
    AddAnchor(m_Status, QPoint(0, 100), QPoint(100, 100));

    connect(m_UpdateButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_CloseButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    return TRUE;
}

void CSkyliftDialog::RunUpdater(std::optional<std::vector<CUpdateInfo>> checked)
{
    Create();
    // A silent start that has already checked fills the grid at once. This BeginBusyCursor pairs
    // with the EndBusyCursor in OnCheckDone, as CheckForUpdates' own does.
    if (checked) {
        BeginBusyCursor();
        OnCheckDone(std::move(*checked));
    } else {
        CheckForUpdates();
    }
    // A start that is not silent shows a marquee box while the check runs. Its timer callback
    // closes it as soon as IsIdle turns true, which then returns kTimerClosedResult.
    if (!IsSilentRun() && !IsIdle()) {
        CTaskDialogBuilder builder;
        builder.SetTitle(CSkyliftApp::GetProgramTitle());
        builder.AppendText(builder->m_Config.pszMainInstruction, Tr(L"Checking for Corvane updates"));
        builder->m_Config.dwFlags |= TDF_SHOW_MARQUEE_PROGRESS_BAR;
        builder->m_Config.cxWidth = 350;
        builder.AddButton(Tr(L"Cancel"), false, true);
        builder.SetTimerCallback([this](CXTaskDialog*) { return IsIdle(); });
        // Any other result means the user cancelled the box, and the process ends without showing
        // the window.
        if (builder.Show() != CTaskDialogBuilder::kTimerClosedResult) {
            // Cancelled: the check stops first, so that nothing of it (a feed's temporary file) is
            // left when the process ends.
            m_Worker.reset();
            m_WorkerRunning = false;
            EndSkyliftProcess();
        }
    } else if (!IsIdle()) {
        // A silent start still checking waits in a local event loop until OnCheckDone emits
        // CheckFinished. It shows nothing meanwhile.
        QEventLoop wait;
        connect(this, &CSkyliftDialog::CheckFinished, &wait, &QEventLoop::quit);
        wait.exec();
    }
    // A silent start shows the window only when some offer was not refused before.
    if (IsSilentRun() && !m_HasUpdates)
        EndSkyliftProcess();

    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    raise();
    activateWindow();
    // Other updaters can reach this one only once its window shows, so an Activate request finds a
    // window to raise.
    StartListening();
    DoModal();
    // Withdrawn once the window has closed, so no Close or Activate message is taken for a dialog
    // that no longer runs.
    m_Listener.Withdraw();
}

void CSkyliftDialog::StartListening()
{
    m_Listener.Start([this](const plib::CChannelMessage& message) { return OnChannelMessage(message); });
}

plib::ChannelReply CSkyliftDialog::OnChannelMessage(const plib::CChannelMessage& message)
{
    // Listener thread: nothing here waits for the GUI thread (which may be stopping the listener).
    const QPointer<CSkyliftDialog> self(this);
    // Ping is answered without touching the GUI. Activate and Close post their work and answer at
    // once, and any other verb is refused.
    switch (message.Verb) {
    case plib::ChannelVerb::Ping:
        return plib::ChannelReply::Ok;
    case plib::ChannelVerb::Activate:
        GetApplicationLogger()->Write(3, L"Another updater asked this one to come to the front.");
        PostToGui(self, [](CSkyliftDialog& dialog) {
            dialog.showNormal();
            dialog.raise();
            dialog.activateWindow();
            QApplication::alert(&dialog);
        });
        return plib::ChannelReply::Ok;
    case plib::ChannelVerb::Close:
        // While an install runs, the window stays, and the answer tells the asker so.
        if (m_Installing)
            return plib::ChannelReply::Stayed;
        PostToGui(self, [](CSkyliftDialog& dialog) {
            // A modal box over the window (the agreement or an error) is closed first. The dialog
            // itself ends only when no other modal is active and no install has begun since the
            // message came.
            if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &dialog)
                modal->close();
            else if (!dialog.m_Installing)
                dialog.EndDialog(IDCANCEL);
        });
        return plib::ChannelReply::Ok;
    default:
        return plib::ChannelReply::Refused;
    }
}

void CSkyliftDialog::StartWorker(std::unique_ptr<plib::CThread> worker)
{
    // The previous worker has posted its last result and is returning; wait for that end.
    m_Worker = std::move(worker);
    // Set before Start and cleared again if the thread cannot start, so IsIdle turns true and a
    // later check is not blocked.
    m_WorkerRunning = true;
    if (!m_Worker->Start()) {
        GetApplicationLogger()->Write(4, L"Could not start the updater's worker thread.");
        m_WorkerRunning = false;
    }
}

void CSkyliftDialog::OnWorkerEnded()
{
    m_WorkerRunning = false;
    // A check asked for while the worker ran starts only now, so two workers never run at once.
    if (m_CheckPending) {
        m_CheckPending = false;
        CheckForUpdates();
    }
}

bool CSkyliftDialog::IsIdle() const
{
    return !m_WorkerRunning && !m_CheckPending;
}

void CSkyliftDialog::CheckForUpdates()
{
    // A check may be asked for before the window exists; the window is made first, because the
    // controls below belong to it.
    if (!IsWindowCreated())
        Create();
    // Only one worker at a time: a check asked for meanwhile is remembered and started by
    // OnWorkerEnded.
    if (m_WorkerRunning) {
        m_CheckPending = true;
        return;
    }
    BeginBusyCursor();
    m_UpdateButton->setEnabled(false);
    m_Progress->setValue(0);
    SetStatus(Tr(L"Checking for updates"));
    // The key's id goes with the check, so it finds the refusals made under this key.
    StartWorker(std::make_unique<CCheckThread>(m_Settings.GetEntries, GetUpdateKeyId(m_Settings.Run.Key), m_Settings.FeedTimeLimit, QPointer<CSkyliftDialog>(this),
                                               [](CSkyliftDialog& dialog, std::vector<CUpdateInfo> records) {
                                                   dialog.OnCheckDone(std::move(records));
                                               }));
}

void CSkyliftDialog::OnCheckDone(std::vector<CUpdateInfo> records)
{
    // The grid is rebuilt on each check, so a program no longer registered leaves no row behind.
    m_Grid->RowRemoveAll();
    m_HasUpdates = false;
    bool offered = false;
    bool checkFailed = false;
    for (CUpdateInfo& record : records) {
        // The name is changed before Tr, so the longer name is the one looked up for translation.
        if (record.Name == L"Corvane Admin")
            record.Name = L"Corvane Administrator";
        record.Name = Tr(record.Name);
        // A record with a download link is an offer; one without a link is either up to date or a
        // failed check.
        const bool update = !record.Link.IsEmpty();
        // An offer refused before is shown as such and not ticked; the user may still tick it to
        // try it again. Only offers that were not refused make a silent start show the window.
        const bool refused = update && !record.Refusal.IsEmpty();
        const bool failed = !update && !record.CheckError.IsEmpty();
        m_HasUpdates = m_HasUpdates || OffersUnrefusedUpdate(record);
        offered = offered || update;
        checkFailed = checkFailed || failed;

        const int row = m_Grid->RowAdd(1);
        // All four cells of a row share one copy of the record, so GetRecordOfCell can find it
        // from any of them.
        auto data = std::make_shared<RowData>(record);
        CheckCell* check = GetGridCell2<CExtGridCellCheckBox>(*m_Grid, 0, row);
        check->SetCheck(update && !refused ? 1 : 0);
        check->SetRowData(data);
        // For example, a refused offer shows "Refused: <reason>" in place of its installed
        // version, and a failed check shows "Check failed".
        const plib::TString current = refused  ? RefusalText(record)
                                      : update ? record.InstalledVersion.ToString()
                                      : failed ? Tr(L"Check failed")
                                               : Tr(L"Up to date");
        const plib::TString texts[] = {record.Name, current, record.AvailableVersion.ToString()};
        for (int column = 1; column <= 3; ++column) {
            auto* cell = GetGridStringCell(*m_Grid, column, row);
            cell->SetText(texts[column - 1]);
            cell->SetRowData(data);
        }
    }
    // Offers win over failures: one offer among failed checks still reads "There are updates
    // available".
    SetStatus(offered        ? Tr(L"There are updates available")
              : checkFailed ? Tr(L"Could not check for updates")
                            : Tr(L"No updates available"));
    // After a check, the button reads Close and is enabled again; OnCancel disabled it while a run
    // was being cancelled.
    m_CloseButton->setText(ToQString(Tr(L"Close")));
    m_CloseButton->setEnabled(true);
    m_FirstCheck = false;
    EndBusyCursor();
    // OnWorkerEnded may start a check that was asked for meanwhile. The button is decided after
    // it, so Update stays off while that check runs.
    OnWorkerEnded();
    UpdateButtonState();
    emit CheckFinished();
}

void CSkyliftDialog::OnOK()
{
    // Update is disabled then; a call that comes anyway (a key) does nothing.
    if (!IsIdle() || m_Installing || GetTickedUpdates().empty())
        return;
    // The agreement is asked for on every Update; declining leaves everything as it was.
    CAgreementDialog agreement(this);
    if (agreement.DoModal() != IDOK)
        return;
    // The ticks are read again after the agreement closes; if none are left, no run starts.
    m_SelectedUpdates = GetTickedUpdates();
    if (m_SelectedUpdates.empty())
        return;
    m_UpdateButton->setEnabled(false);
    m_CloseButton->setText(ToQString(Tr(L"Cancel")));
    m_Installing = true;
    m_Observer = std::make_shared<CSkyliftRunObserver>(this);
    // The run gets a copy of the selected records and the run part of the settings, including the
    // key.
    StartWorker(std::make_unique<CUpdateRun>(m_SelectedUpdates, m_Observer, m_Settings.Run));
}

void CSkyliftDialog::OnCancel()
{
    if (!m_Installing) {
        EndDialog(IDCANCEL);
        return;
    }
    // The run ends by itself at its next step (an installer that runs is waited for); the check
    // follows its end. The GUI thread does not wait for it.
    if (auto* run = dynamic_cast<CUpdateRun*>(m_Worker.get()))
        run->RequestCancel();
    // Cancel stays off until the run has ended and its follow-up check has finished; OnCheckDone
    // enables it again.
    m_CloseButton->setEnabled(false);
}

void CSkyliftDialog::OnRunEnded()
{
    m_Installing = false;
    // Every run is followed by a fresh check, so the grid shows the versions now installed;
    // OnWorkerEnded starts it.
    m_CheckPending = true;
    OnWorkerEnded();
    emit RunFinished();
}

void CSkyliftDialog::ShowError()
{
    // An empty error is logged and shows no box. The worker still goes on, because the posted task
    // sets its event either way.
    if (m_CurrentError.IsEmpty()) {
        plib::LogSoftAssertion("CSkyliftDialog::ShowError", "m_CurrentError != \"\"");
        return;
    }
    AfxMessageBox(m_CurrentError, MB_OK | MB_ICONERROR);
}

plib::TString CSkyliftDialog::OnGetToolTip(CExtGridCell* cell)
{
    const CUpdateInfo* record = GetRecordOfCell(cell);
    if (!record) {
        plib::LogSoftAssertion("CSkyliftDialog::OnGetToolTip", "CellData");
        return plib::TString();
    }
    // For a failed check the tooltip is the reason. For a refused offer it is the refusal,
    // followed by the change log after a blank line. Otherwise it is the change log, which may be
    // empty.
    if (record->Link.IsEmpty() && !record->CheckError.IsEmpty())
        return TranslatedReason(record->CheckError);
    if (!record->Link.IsEmpty() && !record->Refusal.IsEmpty())
        return record->ChangeLog.IsEmpty() ? RefusalText(*record) : RefusalText(*record) + L"\n\n" + record->ChangeLog;
    return record->ChangeLog;
}

std::vector<CUpdateInfo> CSkyliftDialog::GetRowRecords() const
{
    std::vector<CUpdateInfo> records;
    // Only the checkbox column is read; a row whose cell has no record is skipped.
    for (int row = 0; row < m_Grid->RowCountGet(); ++row)
        if (const CUpdateInfo* record = GetRecordOfCell(GetGridCell2<CExtGridCellCheckBox>(*m_Grid, 0, row)))
            records.push_back(*record);
    return records;
}

std::vector<CUpdateInfo> CSkyliftDialog::GetTickedUpdates() const
{
    std::vector<CUpdateInfo> ticked;
    for (int row = 0; row < m_Grid->RowCountGet(); ++row) {
        CheckCell* check = GetGridCell2<CExtGridCellCheckBox>(*m_Grid, 0, row);
        const CUpdateInfo* record = GetRecordOfCell(check);
        // A ticked row without a download link is not an offer and is left out.
        if (check && record && check->GetCheck() != 0 && !record->Link.IsEmpty())
            ticked.push_back(*record);
    }
    return ticked;
}

void CSkyliftDialog::UpdateButtonState()
{
    // Update is on only with no worker running, no check pending, no install under way and at
    // least one ticked offer.
    m_UpdateButton->setEnabled(IsIdle() && !m_Installing && !GetTickedUpdates().empty());
}

void CSkyliftDialog::SetStatus(const plib::TString& text)
{
    m_Status->setText(ToQString(text));
}

void CSkyliftDialog::SetProgress(std::uint64_t done, std::uint64_t total)
{
    // Every call is counted, including one that sets no fraction.
    ++m_ProgressUpdates;
    // A size of 0 (unknown) puts the bar at 0, and more bytes than the announced size show it
    // full.
    if (total == 0 || done > total) {
        m_Progress->setValue(total == 0 ? 0 : kProgressRange);
        return;
    }
    // A fraction, so that sizes over 4 GiB show as well.
    m_Progress->setValue(static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * kProgressRange));
}
