// The task dialog builder (uikit/task_dialog_builder.h).
#include "uikit/task_dialog_builder.h"

#include "uikit/gui_thread_call.h"
#include "uikit/task_dialog.h"
#include "language/translation.h"
#include "base/logger.h"
#include "base/test_answers.h"
#include "platform/last_error.h"

#include <exception>

using plib::TString;

namespace {

// The string resource loaded as the default window title; the constructor marks it as default so
// that the first explicit SetTitle replaces it instead of appending to it.
constexpr UINT kProgramTitleResourceId = 128;

// Puts the saved last error back when the operation left none of its own.
class CLastErrorKeeper {
public:
    CLastErrorKeeper() : m_Saved(GetLastError()) {}
    // Restores the saved value only when the last error reads ERROR_SUCCESS at destruction, so an
    // error set inside the scope is kept over the saved one.
    ~CLastErrorKeeper()
    {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(m_Saved);
    }

private:
    DWORD m_Saved;
};

// True only for a non-null, non-empty string for which GetIntResourceId gives 0.
bool HasText(const wchar_t* text)
{
    return text && *text && GetIntResourceId(text) == 0;
}

// Numbers a button id as Show answers it. `mapNonPositive`: a result of 0 or less (the dialog did
// not run) answers the default button, or a cancellation without one.
int NumberButtonResult(const TaskDialogDescription& description, int result, bool mapNonPositive)
{
    const TASKDIALOGCONFIG& config = description.m_Config;
    // The timer's own result passes through untouched, so a dialog closed by the timer callback is
    // never taken for a default or cancel button.
    if (result == CTaskDialogBuilder::kTimerClosedResult)
        return result;
    // Example: Show gets -1 when the dialog never ran; with nDefaultButton set to IDNO, the result
    // becomes IDNO, otherwise IDCANCEL.
    if (result <= 0 && mapNonPositive)
        result = config.nDefaultButton != 0 ? config.nDefaultButton : IDCANCEL;
    // Enter without a button of id 1 arrives as IDOK: it means the default button. A real OK
    // button keeps its own answer.
    if (result == IDOK && config.nDefaultButton != 0 && !(config.dwCommonButtons & TDCBF_OK_BUTTON))
        result = config.nDefaultButton;
    // Cancellation answers whichever button AddCancelButton, SetMessageBoxButtons or PrepareToShow
    // named as the cancel button.
    if (result == IDCANCEL)
        result = description.m_CancelButtonId;
    // With custom buttons, custom ids become zero-based indices (kFirstCustomButtonId + 2 gives 2)
    // and standard ids become negative (IDNO gives -IDNO), so the two kinds never collide.
    if (!description.m_Buttons.empty())
        result = result >= CTaskDialogBuilder::kFirstCustomButtonId ? result - CTaskDialogBuilder::kFirstCustomButtonId
                                                                    : -result;
    return result;
}

} // namespace

CTaskDialogBuilder::CTaskDialogBuilder()
{
    // Guards the last error across the resource load and the allocation.
    CLastErrorKeeper lastError;
    m_pDescription = std::make_unique<TaskDialogDescription>();
    SetTitle(TString::Load(kProgramTitleResourceId));
    m_pDescription->m_TitleIsDefault = true;
}

CTaskDialogBuilder::~CTaskDialogBuilder()
{
    try {
        // Show caches its result, so a builder whose Show was already called does not show a
        // second dialog here; exceptions are logged so none leaves the destructor.
        Show();
    } catch (const std::exception& error) {
        GetApplicationLogger()->Write(plib::LogError, TString(L"Task dialog not shown: ") + TString(error.what()));
    } catch (...) {
        GetApplicationLogger()->Write(plib::LogError, L"Task dialog not shown");
    }
}

CTaskDialogBuilder& CTaskDialogBuilder::SetTitle(const TString& text)
{
    TaskDialogDescription& description = *m_pDescription;
    // Only the default title is discarded; titles set explicitly accumulate through AppendText.
    if (description.m_TitleIsDefault) {
        description.m_Texts.erase(&description.m_Config.pszWindowTitle);
        description.m_Config.pszWindowTitle = nullptr;
    }
    AppendText(description.m_Config.pszWindowTitle, text);
    description.m_TitleIsDefault = false;
    return *this;
}

CTaskDialogBuilder& CTaskDialogBuilder::AppendText(const wchar_t*& field, const TString& text)
{
    // The joined copy is built before the stored string is replaced, because `field` may point
    // into that very string.
    std::wstring joined = HasText(field) ? std::wstring(field) : std::wstring();
    joined += text.c_str();
    // The map entry, keyed by the field's address, owns the text and keeps it alive for as long as
    // the description exists; `field` is then pointed at it.
    std::wstring& stored = m_pDescription->m_Texts[&field];
    stored = std::move(joined);
    field = stored.c_str();
    return *this;
}

CTaskDialogBuilder& CTaskDialogBuilder::AddButton(const TString& text, bool isDefault, bool isCancel,
                                                  TaskDialogHandler handler)
{
    TaskDialogDescription& description = *m_pDescription;
    // The id is kFirstCustomButtonId plus the button's position, so the subtraction in
    // NumberButtonResult gives back the index into m_ButtonHandlers.
    const int id = kFirstCustomButtonId + static_cast<int>(description.m_Buttons.size());
    description.m_ButtonTexts.push_back(text.ToStdWString());
    description.m_Buttons.push_back({id, description.m_ButtonTexts.back().c_str()});
    description.m_ButtonHandlers.push_back(std::move(handler));
    // A line feed in any one button's text turns all custom buttons into command links.
    if (text.Find(L"\n") >= 0)
        description.m_Config.dwFlags |= TDF_USE_COMMAND_LINKS;
    // A later default or cancel button overrides an earlier one.
    if (isDefault)
        description.m_Config.nDefaultButton = id;
    if (isCancel) {
        description.m_CancelButtonId = id;
        description.m_Config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    return *this;
}

CTaskDialogBuilder& CTaskDialogBuilder::AddDefaultButton(const TString& text, TaskDialogHandler handler)
{
    return AddButton(text, true, false, std::move(handler));
}

CTaskDialogBuilder& CTaskDialogBuilder::AddCancelButton(const TString& text, TaskDialogHandler handler)
{
    return AddButton(text, false, true, std::move(handler));
}

CTaskDialogBuilder& CTaskDialogBuilder::SetMessageBoxButtons(UINT type)
{
    TaskDialogDescription& description = *m_pDescription;
    TASKDIALOGCONFIG& config = description.m_Config;
    // The low three bits select the button group; the icon and default-button bits are read
    // separately below.
    switch (type & 7) {
    case MB_OK:
        config.dwCommonButtons |= TDCBF_OK_BUTTON;
        // A lone OK button also answers Esc and the close box.
        description.m_CancelButtonId = IDOK;
        config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
        break;
    case MB_OKCANCEL:
        config.dwCommonButtons |= TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
        break;
    case MB_YESNOCANCEL:
        config.dwCommonButtons |= TDCBF_YES_BUTTON | TDCBF_NO_BUTTON | TDCBF_CANCEL_BUTTON;
        break;
    case MB_YESNO:
        config.dwCommonButtons |= TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
        break;
    case MB_RETRYCANCEL:
        config.dwCommonButtons |= TDCBF_RETRY_BUTTON | TDCBF_CANCEL_BUTTON;
        break;
    case MB_CANCELTRYCONTINUE:
        config.dwCommonButtons |= TDCBF_CANCEL_BUTTON;
        break;
    default:  // MB_ABORTRETRYIGNORE has no counterpart; Show falls back to OK
        break;
    }
    const bool hasNo = (config.dwCommonButtons & TDCBF_NO_BUTTON) != 0;
    const bool hasCancel = (config.dwCommonButtons & TDCBF_CANCEL_BUTTON) != 0;
    // Yes/No without Cancel lets cancellation answer No, but only while no other cancel button has
    // been named.
    if (hasNo && !hasCancel && description.m_CancelButtonId == IDCANCEL) {
        description.m_CancelButtonId = IDNO;
        config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    // With both No and Cancel present, Cancel wins because it is assigned last; MB_YESNOCANCEL |
    // MB_DEFBUTTON2 thus defaults to IDCANCEL.
    if (type & MB_DEFBUTTON2) {
        if (hasNo)
            config.nDefaultButton = IDNO;
        if (hasCancel)
            config.nDefaultButton = IDCANCEL;
    }
    return *this;
}

CTaskDialogBuilder& CTaskDialogBuilder::SetTimerCallback(TaskDialogHandler callback)
{
    m_pDescription->m_TimerCallback = std::move(callback);
    m_pDescription->m_Config.dwFlags |= TDF_CALLBACK_TIMER;
    return *this;
}

void CTaskDialogBuilder::PrepareToShow()
{
    TaskDialogDescription& description = *m_pDescription;
    TASKDIALOGCONFIG& config = description.m_Config;
    // Falls back to OK when there are no buttons at all, unless a timer callback is there to close
    // the dialog.
    if (description.m_Buttons.empty() && config.dwCommonButtons == 0 && !description.m_TimerCallback)
        SetMessageBoxButtons(MB_OK);
    // A single custom button with no standard buttons also serves as the cancel button.
    if (description.m_Buttons.size() == 1 && config.dwCommonButtons == 0) {
        description.m_CancelButtonId = description.m_Buttons.front().nButtonID;
        config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    // Yes buttons bring a warning icon only when no main icon was chosen.
    if ((config.dwCommonButtons & TDCBF_YES_BUTTON) && !(config.dwFlags & TDF_USE_HICON_MAIN) &&
        config.pszMainIcon == nullptr)
        config.pszMainIcon = TD_WARNING_ICON;
    config.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pfCallback = &CTaskDialogBuilder::NotificationCallback;
    // NotificationCallback casts this pointer back; the description is owned by the builder and
    // outlives the dialog run inside Show.
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&description);
    config.cButtons = static_cast<UINT>(description.m_Buttons.size());
    config.pButtons = description.m_Buttons.empty() ? nullptr : description.m_Buttons.data();
}

// True when the provider answered (the result is stored); false when the dialog is to be shown.
bool CTaskDialogBuilder::AnswerFromTestProvider()
{
    TaskDialogDescription& description = *m_pDescription;
    const TASKDIALOGCONFIG& config = description.m_Config;
    plib::CTestQuestion question;
    question.Kind = L"task";
    question.Title = HasText(config.pszWindowTitle) ? config.pszWindowTitle : L"";
    question.MainInstruction = HasText(config.pszMainInstruction) ? config.pszMainInstruction : L"";
    if (HasText(config.pszContent))
        question.Texts.push_back(config.pszContent);
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    if (answer.State == plib::TestAnswerState::NotActive)
        return false;
    // An unanswered question falls through to the real dialog only when a timer callback could end
    // it on its own.
    if (answer.State == plib::TestAnswerState::Unanswered && description.m_TimerCallback)
        return false;

    bool checked = (config.dwFlags & TDF_VERIFICATION_FLAG_CHECKED) != 0;
    // Without an answer, the result is the numbered cancellation.
    int result = NumberButtonResult(description, IDCANCEL, false);
    if (answer.State == plib::TestAnswerState::Answered) {
        // The answer reads "number[, checked|unchecked]"; an empty first field keeps the
        // cancellation number, which is also passed to ToInt as its fallback.
        const std::vector<TString> fields = answer.Text.Split(L",");
        if (!fields.empty() && !fields[0].Trim().IsEmpty())
            result = fields[0].Trim().ToInt(result);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].Trim() == L"checked")
                checked = true;
            else if (fields[i].Trim() == L"unchecked")
                checked = false;
        }
    }
    if (description.m_pVerificationChecked)
        *description.m_pVerificationChecked = checked;
    description.m_Result = result;
    return true;
}

int CTaskDialogBuilder::Show()
{
    TaskDialogDescription& description = *m_pDescription;
    // A repeated Show, including the one in the destructor, returns the first result without
    // showing anything.
    if (description.m_Result != TaskDialogDescription::kNotShown)
        return description.m_Result;
    CLastErrorKeeper lastError;
    PrepareToShow();
    if (AnswerFromTestProvider())
        return description.m_Result;

    int buttonResult = -1;
    int radioResult = -1;
    bool verification = false;
    // When the call cannot run, the outputs keep -1 and false, and NumberButtonResult turns -1
    // into the default button or the cancel button.
    const bool ran = CallOnGuiThread([&] {
        CXTaskDialog dialog;
        // The standard captions are translated in place before Run builds the buttons from them.
        for (CXTaskDialog::SStandardButton& button : dialog.GetStandardButtons())
            button.Caption = Tr(button.Caption);
        dialog.Run(description.m_Config, &buttonResult, &radioResult, &verification);
    });
    if (!ran)
        GetApplicationLogger()->Write(plib::LogWarning, TString(L"Task dialog could not be shown: ") +
                                                            TString(HasText(description.m_Config.pszMainInstruction)
                                                                        ? description.m_Config.pszMainInstruction
                                                                        : L""));
    if (description.m_pVerificationChecked)
        *description.m_pVerificationChecked = verification;
    description.m_Result = NumberButtonResult(description, buttonResult, true);
    return description.m_Result;
}

HRESULT CTaskDialogBuilder::NotificationCallback(CXTaskDialog* dialog, UINT notification, WPARAM wParam, LPARAM,
                                                 LONG_PTR refData)
{
    auto& description = *reinterpret_cast<TaskDialogDescription*>(refData);
    if (notification == TDN_BUTTON_CLICKED) {
        const int number = NumberButtonResult(description, static_cast<int>(wParam), false);
        // Converting through unsigned turns the negative numbers of standard buttons into huge
        // indices, so the bound check gives them no handler.
        const auto index = static_cast<std::size_t>(static_cast<unsigned>(number));
        // A handler that returns false makes the callback answer S_FALSE, which leaves the dialog
        // open.
        if (index < description.m_ButtonHandlers.size() && description.m_ButtonHandlers[index] &&
            !description.m_ButtonHandlers[index](dialog))
            return S_FALSE;
    } else if (notification == TDN_TIMER) {
        // A timer callback that returns true ends the dialog with kTimerClosedResult.
        if (description.m_TimerCallback && description.m_TimerCallback(dialog))
            dialog->EndDialog(kTimerClosedResult);
    }
    return S_OK;
}
