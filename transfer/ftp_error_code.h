// The result record of every client operation and the first argument of every handler callback.
//
// Codes and their fixed texts: 0 "Complete", 1 "Path not found", 2 "File not found", 3 "Access denied",
// 4 "Complete" (the final report of a finished transfer), 5 "Cancelled", 6 "In progress" (the start of
// an operation and every progress report), 7 "Connection lost" (the reconnecting wrapper reconnects on
// it), -1 "Error". Codes 0, 4 and 6 count as not failed; every other code counts as failed.
#pragma once

#include <ostream>

#include "base/tstring.h"

namespace Ftp {

enum ErrorCodeValue : int {
    kComplete = 0,
    kPathNotFound = 1,
    kFileNotFound = 2,
    kAccessDenied = 3,
    kTransferComplete = 4,
    kCancelled = 5,
    kInProgress = 6,
    kConnectionLost = 7,
    kError = -1,
};

struct ErrorCode {
    // Stores the code and the text trimmed of blanks, tabs, CR and LF.
    ErrorCode(const plib::TString& text = plib::TString(), int code = kComplete);
    // A copy of `other`; a non-empty `text` (trimmed) replaces the copy's text.
    ErrorCode(const ErrorCode& other, const plib::TString& text);
    ErrorCode(const ErrorCode&) = default;
    ErrorCode& operator=(const ErrorCode&) = default;

    // The stored text when `detailed` and it is not empty; otherwise the fixed text of the code (empty
    // for a code outside the table).
    plib::TString GetText(bool detailed = true) const;

    // The record in the streaming archive: "Code" (decimal) then "Description" (the stored text).
    template <class Archive>
    void Serialize(Archive& archive)
    {
        archive.Serialize(L"Code", code);
        archive.Serialize(L"Description", text);
    }

    plib::TString text;
    int code = kComplete;
};

// The fixed text of a code; empty for a code outside the table.
plib::TString FixedErrorCodeText(int code);

// True for the codes 0, 4 and 6.
bool IsErrorCodeSuccess(const ErrorCode& result);

// Writes GetText(true) to a wide stream (for log lines).
void AppendErrorCodeText(std::wostream& out, const ErrorCode& result);
std::wostream& operator<<(std::wostream& out, const ErrorCode& result);

}  // namespace Ftp
