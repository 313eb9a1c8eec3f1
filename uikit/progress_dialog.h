// CProgressDialog: the small window through which a worker thread shows what it is doing (a title
// and a status text) and through which the user cancels it. The collision scan before a transfer,
// the delete thread and quick connect's trial connection use it.
//
// Two ways to run it:
//   - modeless: constructed with an owner widget; the window is made at once. With `disableOwner`
//     the owner is disabled until the dialog ends or is cancelled, else the dialog's frame is placed
//     with its top-left corner at the owner's bottom-left corner (centred over the owner's window
//     when the owner is not on the screen, such as a bar that is a background tab), and always with
//     the whole frame, title bar included, within the screen's available area (MoveOntoScreen). The starter shows it (show()) after starting its worker.
//   - modal: constructed without owner; nothing is made until the caller runs DoModal after starting
//     its worker. The window that was active at construction is disabled for the run. DoModal keeps
//     the event loop running and returns when the dialog ends (IDCANCEL).
//
// The button reads "Cancel" while the work runs and "Close" once the worker has finished (SetText
// with `finished`) or a close request came:
//   - Cancel (the button or Esc) sets the cancelled flag; while the button reads "Cancel" it only
//     hides the window (a modal run goes on until the worker closes the dialog), with "Close" it ends
//     the dialog;
//   - Enter hides the window and relabels the button "Close" without setting the flag;
//   - a close request from the worker (PostClose, SendClose) or the close box hides the window,
//     relabels the button and ends the dialog.
// Once the dialog has ended its window counts as gone: titles, texts and close requests that arrive
// afterwards do nothing.
//
// Threads: construct, show, run and destroy on the GUI thread. SetTitle, SetText, PostClose,
// SendClose, IsCancelled and IsWindowShown may be called from any thread; from a worker the calls
// are queued to the GUI thread and run there in the order they were made, except that texts set one
// after another with nothing else queued between them give way to the last of them (a worker that
// names thousands of entries in a row costs the window one text, not thousands). The GUI thread
// never waits for a worker here. Ownership: held by shared pointer by the worker's object and its starter;
// the last holder destroys it (on the GUI thread: a worker object that may be the last holder is
// released there).
#pragma once

#include "uikit/profuis_dialog.h"
#include "uikit/task_dialog_config.h"
#include "base/invoker.h"
#include "base/sync.h"
#include "base/tstring.h"

#include <QPointer>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CGuiThreadWait;
class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>,
                        public plib::CGuiAsynchronousInvoker<CProgressDialog> {
    Q_OBJECT
public:
    enum : UINT { TemplateId = 115, IdStatus = 1010, IdProgress = 1011 };

    // See the file comment. `owner` null: the modal form.
    explicit CProgressDialog(QWidget* owner = nullptr, bool disableOwner = false);
    ~CProgressDialog() override;

    // The window title. GUI thread: applied at once while the window exists; any other thread:
    // queued, returns at once.
    void SetTitle(const plib::TString& text);
    // The status text (already translated); `finished` relabels the button "Close". The window grows
    // (never shrinks) until the whole text shows, as far as the screen allows; a text that the screen
    // cannot hold shows its lines cut in their middle to the label's width and, where they are still
    // too many, its first and last lines around a "…" line; the label's tool tip holds it whole.
    // Only what the screen could show is laid out, so a text of any length costs the window about
    // the same. GUI thread: applied at once while the window exists; any other thread: queued (a
    // text still queued is replaced by a later one when nothing else was queued after it, its
    // `finished` kept), returns at once. `wholeEnds`: ends of lines that a cut leaves whole (an
    // entry's own name and its reason, CNameListMessage::ShownEnds): a line that ends with one of
    // them and is too wide gives way before it, and where the end itself is wider than the label it
    // goes on over as many lines as it needs.
    void SetText(const plib::TString& text, bool finished, std::vector<plib::TString> wholeEnds = {});
    // Ends the dialog as the worker's closing message does. Queued from any thread (also the GUI
    // thread); returns at once.
    void PostClose();
    // The same, and waits until the GUI thread has handled it (or dropped it with the dialog), or
    // until `wake` is set. True when it was handled. Never call it on the GUI thread (false there,
    // nothing done).
    bool SendClose(const plib::CEvent& wake);
    bool SendClose();

    // The whole status text that SetText set last (the label may show it shortened). GUI thread.
    plib::TString GetText() const;
    // The user pressed Cancel (or closed the window). Any thread.
    bool IsCancelled() const { return m_Cancelled.load(); }
    // Called on the GUI thread right after the cancelled flag is set, so that a worker waiting on a
    // slow call can cut it at once. Set it before the worker starts; may be empty.
    std::function<void()> OnCancelled;
    // The window has been shown and has not been hidden or ended since. Any thread.
    bool IsWindowShown() const { return m_Shown.load(); }
    // The dialog has ended (its window is gone). Any thread.
    bool HasEnded() const { return m_Ended.load(); }

    // Runs the modal form; see the file comment. GUI thread.
    int DoModal();

    // Queues a call to the GUI thread (see the file comment); a text queued before it is no longer
    // replaced by later ones. Any thread.
    void Post(const plib::InvokablePtr& call) override;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    // The closing message: hides, relabels the button "Close" and ends the dialog. GUI thread.
    void OnClose();

    struct {
        QLabel* Status = nullptr;
        QProgressBar* Progress = nullptr;
        QPushButton* Cancel = nullptr;
    } UI;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool IsWindowAlive() const { return IsWindowCreated() && !m_Ended.load(); }
    bool ButtonSaysClose() const;
    // Grows the window until the status text shows whole, within the screen; else cuts its lines.
    // `wholeText`: the status text; `cut`: the label holds only a part of it (ShownPart), which is cut as
    // the whole would be.
    void FitStatusText(const QString& wholeText, bool cut);
    // `line` (one line of the status text) shown within `width` pixels: as it is when it fits, else
    // cut before the whole end it ends with, or in its middle; one or more lines.
    QStringList FitLine(const QString& line, int width) const;
    // Shows the text a worker set last (the slot `pending`). GUI thread.
    struct SPendingText;
    void ShowPendingText(const std::shared_ptr<SPendingText>& pending);
    void ReenableOwner();
    void End(int result);

    std::atomic<bool> m_Cancelled{false};
    plib::TString m_Text;   // GUI thread
    QStringList m_WholeEnds;   // GUI thread: SetText's `wholeEnds` for m_Text
    // The text queued last by a worker while no other call was queued after it, until it is shown.
    std::mutex m_PendingLock;
    std::shared_ptr<SPendingText> m_PendingText;   // under m_PendingLock
    std::atomic<bool> m_Shown{false};
    std::atomic<bool> m_Ended{false};
    QPointer<QWidget> m_Owner;          // the owner of the modeless form
    bool m_OwnerDisabled = false;       // the constructor disabled m_Owner
    QPointer<QWidget> m_ModalOwner;     // the window active when the modal form was made
    QEventLoop* m_ModalLoop = nullptr;  // the run of DoModal
    int m_Result = IDCANCEL;
};

// Waits on `wait` (CGuiThreadWait::Run) with the event loop running until `done` holds, so that the
// window keeps answering; `owner` (null: none) takes no input meanwhile. From `delayMs` on (0: at
// once) while the wait lasts, a progress window over `owner` (none without one) titled `title` shows `text()`, asked
// again every second; its Cancel is off: the wait ends only when `done` holds. GUI thread.
void WaitShowingProgress(QWidget* owner, const plib::TString& title, int delayMs,
                         const std::function<plib::TString()>& text, CGuiThreadWait& wait,
                         const std::function<bool()>& done);
