// The description of a task dialog and the numbers that go with it: the TASKDIALOGCONFIG record
// with its field names, the task-dialog flags (TDF_), common buttons (TDCBF_), notifications (TDN_),
// messages (TDM_) and their element numbers, the framework message-box types (MB_) and the dialog
// result ids (ID...). The values are those of the Windows design, so that code of every subsystem
// that builds messages keeps its numbers; the dialog itself is our own (uikit/task_dialog.h) and
// the usual way to fill a record is CTaskDialogBuilder (uikit/task_dialog_builder.h).
//
// This header includes no UI kit header; widgets appear only as forward-declared pointers.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

class QWidget;
class QIcon;
class CXTaskDialog;

// ---- Dialog result ids ------------------------------------------------------------------------
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDCLOSE = 8;
constexpr int IDHELP = 9;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// ---- Framework message-box types ----------------------------------------------------------------
// Buttons (the low four bits).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
constexpr UINT MB_TYPEMASK = 0xF;
// Icons.
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0xF0;
// Default button.
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFMASK = 0xF00;
// Modality (ignored by the task dialog).
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;

// ---- Task-dialog flags (dwFlags) ------------------------------------------------------------------
constexpr DWORD TDF_ENABLE_HYPERLINKS = 0x0001;
constexpr DWORD TDF_USE_HICON_MAIN = 0x0002;
constexpr DWORD TDF_USE_HICON_FOOTER = 0x0004;
constexpr DWORD TDF_ALLOW_DIALOG_CANCELLATION = 0x0008;
constexpr DWORD TDF_USE_COMMAND_LINKS = 0x0010;
constexpr DWORD TDF_USE_COMMAND_LINKS_NO_ICON = 0x0020;
constexpr DWORD TDF_EXPAND_FOOTER_AREA = 0x0040;
constexpr DWORD TDF_EXPANDED_BY_DEFAULT = 0x0080;
constexpr DWORD TDF_VERIFICATION_FLAG_CHECKED = 0x0100;
constexpr DWORD TDF_SHOW_PROGRESS_BAR = 0x0200;
constexpr DWORD TDF_SHOW_MARQUEE_PROGRESS_BAR = 0x0400;
constexpr DWORD TDF_CALLBACK_TIMER = 0x0800;
constexpr DWORD TDF_POSITION_RELATIVE_TO_WINDOW = 0x1000;
constexpr DWORD TDF_RTL_LAYOUT = 0x2000;
constexpr DWORD TDF_NO_DEFAULT_RADIO_BUTTON = 0x4000;
constexpr DWORD TDF_CAN_BE_MINIMIZED = 0x8000;

// ---- Common buttons (dwCommonButtons) -------------------------------------------------------------
constexpr DWORD TDCBF_OK_BUTTON = 0x01;
constexpr DWORD TDCBF_YES_BUTTON = 0x02;
constexpr DWORD TDCBF_NO_BUTTON = 0x04;
constexpr DWORD TDCBF_CANCEL_BUTTON = 0x08;
constexpr DWORD TDCBF_RETRY_BUTTON = 0x10;
constexpr DWORD TDCBF_CLOSE_BUTTON = 0x20;

// ---- Notifications to pfCallback ------------------------------------------------------------------
constexpr UINT TDN_CREATED = 0;
constexpr UINT TDN_NAVIGATED = 1;
constexpr UINT TDN_BUTTON_CLICKED = 2;           // wParam: button id
constexpr UINT TDN_HYPERLINK_CLICKED = 3;        // lParam: the link's URL (const wchar_t*)
constexpr UINT TDN_TIMER = 4;                    // wParam: milliseconds since start or last reset
constexpr UINT TDN_DESTROYED = 5;
constexpr UINT TDN_RADIO_BUTTON_CLICKED = 6;     // wParam: radio button id
constexpr UINT TDN_DIALOG_CONSTRUCTED = 7;
constexpr UINT TDN_VERIFICATION_CLICKED = 8;     // wParam: 1 checked, 0 not
constexpr UINT TDN_HELP = 9;
constexpr UINT TDN_EXPANDO_BUTTON_CLICKED = 10;  // wParam: the new expanded state

// ---- Task-dialog messages (each one a method of CXTaskDialog) -------------------------------------
constexpr UINT TDM_CLICK_BUTTON = 0x466;
constexpr UINT TDM_SET_MARQUEE_PROGRESS_BAR = 0x467;
constexpr UINT TDM_SET_PROGRESS_BAR_STATE = 0x468;
constexpr UINT TDM_SET_PROGRESS_BAR_RANGE = 0x469;
constexpr UINT TDM_SET_PROGRESS_BAR_POS = 0x46A;
constexpr UINT TDM_SET_ELEMENT_TEXT = 0x46C;
constexpr UINT TDM_CLICK_RADIO_BUTTON = 0x46E;
constexpr UINT TDM_ENABLE_BUTTON = 0x46F;
constexpr UINT TDM_ENABLE_RADIO_BUTTON = 0x470;
constexpr UINT TDM_CLICK_VERIFICATION = 0x471;
constexpr UINT TDM_UPDATE_ELEMENT_TEXT = 0x472;
constexpr UINT TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE = 0x473;
constexpr UINT TDM_UPDATE_ICON = 0x474;

// Elements of TDM_SET_ELEMENT_TEXT and TDM_UPDATE_ELEMENT_TEXT.
constexpr int TDE_CONTENT = 0;
constexpr int TDE_EXPANDED_INFORMATION = 1;
constexpr int TDE_FOOTER = 2;
constexpr int TDE_MAIN_INSTRUCTION = 3;
// Icons of TDM_UPDATE_ICON.
constexpr int TDIE_ICON_MAIN = 0;
constexpr int TDIE_ICON_FOOTER = 1;
// Progress-bar states of TDM_SET_PROGRESS_BAR_STATE.
constexpr int PBST_NORMAL = 1;
constexpr int PBST_ERROR = 2;
constexpr int PBST_PAUSED = 3;

// ---- Icons ----------------------------------------------------------------------------------------
// A resource id in a text-pointer field (pszMainIcon, pszFooterIcon).
inline const wchar_t* MAKEINTRESOURCEW(std::uintptr_t id)
{
    return reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(static_cast<WORD>(id)));
}
// The resource id a text-pointer field holds, or 0 when it holds a real text (or nothing).
inline WORD GetIntResourceId(const wchar_t* field)
{
    const auto value = reinterpret_cast<std::uintptr_t>(field);
    return value <= 0xFFFF ? static_cast<WORD>(value) : 0;
}
// The standard icons of the task dialog, as values of pszMainIcon and pszFooterIcon.
#define TD_WARNING_ICON MAKEINTRESOURCEW(0xFFFF)
#define TD_ERROR_ICON MAKEINTRESOURCEW(0xFFFE)
#define TD_INFORMATION_ICON MAKEINTRESOURCEW(0xFFFD)
#define TD_SHIELD_ICON MAKEINTRESOURCEW(0xFFFC)

// ---- The record -----------------------------------------------------------------------------------

// One custom button or radio button: its id and its caption ("&" marks the accelerator; for a
// command link, the text after the first line feed is the note).
struct TASKDIALOG_BUTTON {
    int nButtonID = 0;
    const wchar_t* pszButtonText = nullptr;
};

// The notification callback: (dialog, TDN_ number, wParam, lParam, lpCallbackData). Called on the
// GUI thread, synchronously from the dialog's handlers; it may call the dialog's TDM_ methods. To
// TDN_BUTTON_CLICKED, S_FALSE keeps the dialog open; to TDN_TIMER, S_FALSE restarts the count of
// milliseconds; every other answer is ignored.
using PFTASKDIALOGCALLBACK = HRESULT (*)(CXTaskDialog* dialog, UINT notification, WPARAM wParam, LPARAM lParam,
                                         LONG_PTR refData);

// Texts are plain text, shown as written (with TDF_ENABLE_HYPERLINKS, the content, details and
// footer also turn "<A HREF=...>...</A>" into links). A text field may hold null (no text). The
// record does not own what it points to.
struct TASKDIALOGCONFIG {
    UINT cbSize = 0;                         // not looked at
    QWidget* hwndParent = nullptr;           // owner; null: the active window of the application
    void* hInstance = nullptr;               // unused: texts are always text pointers
    DWORD dwFlags = 0;                       // TDF_ flags
    DWORD dwCommonButtons = 0;               // TDCBF_ flags
    const wchar_t* pszWindowTitle = nullptr; // null or empty: the program's file name
    union {
        const QIcon* hMainIcon;              // with TDF_USE_HICON_MAIN
        const wchar_t* pszMainIcon = nullptr;  // TD_..._ICON, or null for none
    };
    const wchar_t* pszMainInstruction = nullptr;
    const wchar_t* pszContent = nullptr;
    UINT cButtons = 0;
    const TASKDIALOG_BUTTON* pButtons = nullptr;
    int nDefaultButton = 0;                  // 0: the first push button
    UINT cRadioButtons = 0;
    const TASKDIALOG_BUTTON* pRadioButtons = nullptr;
    int nDefaultRadioButton = 0;             // 0: the first radio button
    const wchar_t* pszVerificationText = nullptr;
    const wchar_t* pszExpandedInformation = nullptr;
    const wchar_t* pszExpandedControlText = nullptr;   // null: "Hide &details <<"
    const wchar_t* pszCollapsedControlText = nullptr;  // null: "See &details >>"
    union {
        const QIcon* hFooterIcon;            // with TDF_USE_HICON_FOOTER
        const wchar_t* pszFooterIcon = nullptr;
    };
    const wchar_t* pszFooter = nullptr;
    PFTASKDIALOGCALLBACK pfCallback = nullptr;
    LONG_PTR lpCallbackData = 0;
    UINT cxWidth = 0;                        // width of the text column; 0: measured from the texts
};
