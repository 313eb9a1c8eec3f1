// CTaskDialogBuilder: describes one message or question of the program and shows it as a task
// dialog (CXTaskDialog, uikit/task_dialog.h).
//
// A caller declares a builder in its own scope, fills it through the operations below and by
// writing TASKDIALOGCONFIG fields directly (builder->m_Config.dwFlags, .pszMainIcon, .cxWidth;
// builder->m_pVerificationChecked), and calls Show, which returns which button ended the dialog.
// A builder that leaves its scope without having been shown is shown then (also when the scope is
// left by an exception), so a message can simply be built and dropped.
//
// Texts are taken as given (callers translate them with TranslateText) and shown as plain text;
// only the six standard button captions are translated here, when the dialog is shown.
//
// Numbers that Show returns:
//   custom buttons exist, one was chosen              its index, from 0 (in the order added)
//   custom buttons exist, a standard button chosen    minus the standard id (-6 for Yes)
//   no custom buttons                                 the standard id: 1 OK, 2 Cancel, 4 Retry,
//                                                     6 Yes, 7 No, 8 Close
//   cancellation (Esc, the close box, Alt+F4)         as if the cancel target had been chosen
//                                                     (AddCancelButton, else No for MB_YESNO,
//                                                     else OK for MB_OK, else Cancel)
//   the timer callback answered true                  -1000 (kTimerClosedResult)
//   the dialog could not be shown                     as if the default button had been chosen;
//                                                     without one, as a cancellation
//
// Threads: a builder belongs to the thread that made it. Show may be called on any thread: on the
// GUI thread it runs the dialog in a modal loop; on another thread it hands the dialog to the GUI
// thread and blocks until the user has answered. Click handlers and the timer callback always run
// on the GUI thread, inside the dialog's loop. The thread's last error (GetLastError) is the same
// after Create and Show as before, unless they set one themselves.
//
// Tests: with the test answer provider active (base/test_answers.h), Show first asks it under the
// kind "task", the fragment sought in the title, the main instruction and the content. The answer
// is Show's number, optionally followed by ",checked" or ",unchecked" for the verification check
// box ("task|Close connection=6", "task|Delete=0,checked"); without either the box keeps the state
// it would start with. Nothing is shown. An unanswered question is answered as a cancellation,
// except one with a timer callback, which runs as usual.
#pragma once

#include "uikit/task_dialog_config.h"
#include "base/tstring.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// A click handler or timer callback: gets the open dialog; a click handler answering false keeps
// the dialog open, a timer callback answering true closes it.
using TaskDialogHandler = std::function<bool(CXTaskDialog* dialog)>;

// The record behind a builder. Every text that the builder puts into m_Config or m_Buttons is its
// own copy, freed with the record.
struct TaskDialogDescription {
    static constexpr int kNotShown = 10000;

    TASKDIALOGCONFIG m_Config;
    std::vector<TASKDIALOG_BUTTON> m_Buttons;         // custom buttons; ids 555, 556, ...
    std::vector<TaskDialogHandler> m_ButtonHandlers;  // parallel to m_Buttons; may be empty
    TaskDialogHandler m_TimerCallback;
    bool* m_pVerificationChecked = nullptr;           // receives the check box's final state
    int m_Result = kNotShown;
    int m_CancelButtonId = IDCANCEL;                  // what a cancellation stands for
    bool m_TitleIsDefault = true;

    // Storage of the texts above.
    std::map<const wchar_t* const*, std::wstring> m_Texts;
    std::deque<std::wstring> m_ButtonTexts;
};

class CTaskDialogBuilder {
public:
    static constexpr int kFirstCustomButtonId = 555;
    static constexpr int kTimerClosedResult = -1000;

    // Create: a new description titled with the program title (string resource 128).
    CTaskDialogBuilder();
    // Release: shows the description if it has not been shown, then frees it. Never throws.
    ~CTaskDialogBuilder();
    CTaskDialogBuilder(const CTaskDialogBuilder&) = delete;
    CTaskDialogBuilder& operator=(const CTaskDialogBuilder&) = delete;

    TaskDialogDescription* operator->() { return m_pDescription.get(); }
    TaskDialogDescription& GetDescription() { return *m_pDescription; }

    // The first call replaces the program title, later calls append to it.
    CTaskDialogBuilder& SetTitle(const plib::TString& text);
    // `field` is a text field of this builder's m_Config; it becomes its old text followed by `text`.
    CTaskDialogBuilder& AppendText(const wchar_t*& field, const plib::TString& text);
    // A custom button. A line feed in `text` makes it a command link (title, line feed, note).
    // `isDefault` makes it the default button; `isCancel` makes it what a cancellation answers.
    CTaskDialogBuilder& AddButton(const plib::TString& text, bool isDefault, bool isCancel,
                                  TaskDialogHandler handler = {});
    CTaskDialogBuilder& AddDefaultButton(const plib::TString& text, TaskDialogHandler handler = {});
    CTaskDialogBuilder& AddCancelButton(const plib::TString& text, TaskDialogHandler handler = {});
    // Standard buttons from a framework message-box type (MB_OK ... MB_CANCELTRYCONTINUE, with
    // MB_DEFBUTTON2); icon and modality bits are ignored.
    CTaskDialogBuilder& SetMessageBoxButtons(UINT type);
    // Polled every 200 ms while the dialog is open; true closes it with kTimerClosedResult.
    CTaskDialogBuilder& SetTimerCallback(TaskDialogHandler callback);

    // Shows the dialog once (see the table above); later calls return the same number at once.
    int Show();

    // The description's pfCallback: answers TDN_BUTTON_CLICKED through the click handlers and
    // TDN_TIMER through the timer callback; `refData` is the TaskDialogDescription.
    static HRESULT NotificationCallback(CXTaskDialog* dialog, UINT notification, WPARAM wParam, LPARAM lParam,
                                        LONG_PTR refData);

private:
    void PrepareToShow();
    bool AnswerFromTestProvider();

    std::unique_ptr<TaskDialogDescription> m_pDescription;
};
