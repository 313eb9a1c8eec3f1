// The program's message box (the framework's AfxMessageBox), shown as a task dialog titled with
// the program title, so that every window of the program can ask and tell the user without
// knowing the application object. Under the test answer provider it is a "task" question like
// every task dialog (uikit/task_dialog_builder.h).
//
// Threads: any thread may call it; the dialog is shown on the GUI thread.
#pragma once

#include "base/tstring.h"
#include "uikit/task_dialog_config.h"   // the MB_ and ID values
#include "platform/win_types.h"

// Shows `text` as given with the buttons of `type`'s button bits and the main icon of its icon bits
// (information for MB_ICONINFORMATION, warning for MB_ICONWARNING and MB_ICONQUESTION, error for
// MB_ICONERROR, else none). When called on the GUI thread the keyboard focus goes back to the
// widget that had it. Returns the chosen button's id (IDOK, IDYES...). `helpId` is ignored.
int AfxMessageBox(const plib::TString& text, UINT type = 0, UINT helpId = 0);
