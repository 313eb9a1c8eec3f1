#include "uikit/message_box.h"

#include "uikit/gui_thread_call.h"
#include "uikit/task_dialog_builder.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

namespace {

const wchar_t* GetMessageBoxIcon(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONINFORMATION: return TD_INFORMATION_ICON;
    case MB_ICONWARNING:
    case MB_ICONQUESTION: return TD_WARNING_ICON;
    case MB_ICONERROR: return TD_ERROR_ICON;
    default: return nullptr;
    }
}

} // namespace

int AfxMessageBox(const plib::TString& text, UINT type, UINT /*helpId*/)
{
    // Only the GUI thread may look at widgets; another thread has no focus to give back.
    QPointer<QWidget> focus = IsGuiThread() ? QApplication::focusWidget() : nullptr;
    int result = 0;
    {
        // The builder's title is the program title.
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszContent, text);
        builder.SetMessageBoxButtons(type);
        builder->m_Config.cxWidth = 0;
        builder->m_Config.pszMainIcon = GetMessageBoxIcon(type);
        result = builder.Show();
    }
    if (focus)
        focus->setFocus();
    return result;
}
