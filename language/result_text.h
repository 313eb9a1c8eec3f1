// The text of a client operation's result as the user sees it (status lines, the transfers window,
// the panes' messages), in the program's language: the code's own words ("Complete", "Access
// denied"...) and every sentence the client composed for the result (ComposedResult) are ours and
// come translated, a composed sentence with its arguments put into the translation; a reason that a
// server or the system gave is shown as it came.
//
// Threads: any (translation is thread-safe).
#pragma once

#include "base/tstring.h"
#include "transfer/ftp_error_code.h"

// Ftp::ErrorCode::GetText(detailed), translated when it is the code's fixed text or a sentence the
// client composed.
plib::TString TrResultText(const Ftp::ErrorCode& result, bool detailed = true);

// A result's text as the second half of a sentence ("Transfer of %s : <text>"): its first letter in
// lower case when the first word is an ordinary capitalised word ("Access denied", "Complete");
// every other letter as it stands, so names keep their case ("FTP data connections need IPv4 here",
// "ProFTPD", "550 Permission denied" as the server worded it).
plib::TString AsClause(const plib::TString& text);
