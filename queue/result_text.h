// The text of a client operation's result as the user sees it (status lines, the transfers window,
// the panes' messages): the code's own words ("Complete", "Access denied"...) are ours and come
// translated; a reason that a server or the system gave is shown as it came.
//
// Threads: any (translation is thread-safe).
#pragma once

#include "base/tstring.h"
#include "transfer/ftp_error_code.h"

// Ftp::ErrorCode::GetText(detailed), translated when it is the code's fixed text.
plib::TString TrResultText(const Ftp::ErrorCode& result, bool detailed = true);
