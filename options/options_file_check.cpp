/*
 * Routes every options-file write through an optional process-wide filter and reports a refused or
 * failed write as an error balloon. StoreOptionsFile chains WriteOptionsFile and
 * ShowOptionsWriteError.
 */
#include "options/options_file_check.h"

#include "uikit/task_dialog_config.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "platform/last_error.h"
#include "platform/win_types.h"

#include <cerrno>

namespace {

OptionsWriteFilter& Filter()
{
    // A function-local static: it starts empty, which lets every write through, and keeps whatever
    // SetOptionsWriteFilter last stored.
    static OptionsWriteFilter filter;
    return filter;
}

} // namespace

void SetOptionsWriteFilter(OptionsWriteFilter filter)
{
    Filter() = std::move(filter);
}

bool WriteOptionsFile(const plib::TString& path, const std::function<bool()>& write)
{
    if (Filter() && !Filter()(path)) {
        // Both error slots are set, so the later error text describes an access refusal whichever
        // slot it is read from.
        errno = EACCES;
        ::SetLastError(EACCES);
        return false;
    }
    return write();
}

bool StoreOptionsFile(const plib::TString& path, const std::function<bool()>& write, QWidget* field)
{
    if (WriteOptionsFile(path, write))
        return true;
    ShowOptionsWriteError(field);
    return false;
}

void ShowOptionsWriteError(QWidget* field)
{
    const plib::TString error = plib::GetErrorText();
    ShowBalloonTip(error, Tr(L"Could not save settings"), field, MB_ICONERROR, true);
}
