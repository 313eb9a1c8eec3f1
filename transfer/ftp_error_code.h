// The result record of every client operation and the first argument of every handler callback.
//
// Codes and their fixed texts: 0 "Complete", 1 "Path not found", 2 "File not found", 3 "Access denied",
// 4 "Complete" (the final report of a finished transfer), 5 "Cancelled", 6 "In progress" (the start of
// an operation and every progress report), 7 "Connection lost" (the reconnecting wrapper reconnects on
// it), -1 "Error". Codes 0, 4 and 6 count as not failed; every other code counts as failed.
//
// A text the client composes itself (not a server's reply, not the system's words) is made with
// ComposedResult from an English pattern and its arguments: the text is the pattern filled in (as
// the logs show it), and the record keeps the pattern and the arguments, so that the text can be
// shown in another language with the same arguments (the pattern is the key of its translation).
// An argument may itself be a sentence of ours (a result given to ComposedResult as an argument, or
// a list of phrases of ours made with ComposedList): it keeps its own pattern and arguments, and is
// shown in the same language as the whole.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <vector>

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
    // A copy of `other`; a non-empty `text` (trimmed) replaces the copy's text (and its pattern).
    ErrorCode(const ErrorCode& other, const plib::TString& text);
    ErrorCode(const ErrorCode&) = default;
    ErrorCode& operator=(const ErrorCode&) = default;

    // The stored text when `detailed` and it is not empty; otherwise the fixed text of the code (empty
    // for a code outside the table).
    plib::TString GetText(bool detailed = true) const;

    // The record in the streaming archive: "Code" (decimal), "Description" (the stored text), then
    // for a composed text "Pattern" and one "Argument" per argument (a reader without them keeps
    // the text as it stands).
    template <class Archive>
    void Serialize(Archive& archive)
    {
        archive.Serialize(L"Code", code);
        archive.Serialize(L"Description", text);
        if (archive.IsWriting() && pattern.IsEmpty())
            return;
        archive.Serialize(L"Pattern", pattern);
        archive.SerializeVector(L"Argument", arguments,
                                [](Archive& a, plib::TString& argument) { a.Serialize(L"Text", argument); });
    }

    plib::TString text;
    int code = kComplete;
    // The English pattern that `text` was composed from and its arguments (ComposedResult); empty
    // for a text given as it stands. The text is the one to trust: a pattern that no longer gives
    // it (the text was replaced since) counts as none.
    plib::TString pattern;
    std::vector<plib::TString> arguments;
    // Empty, or one entry for each argument: the sentence of ours that the argument's text was composed
    // from (its own pattern and arguments), or an entry without a pattern for an argument that came as
    // it stands. Not kept in the streaming archive: a result read back shows such an argument as text.
    std::vector<ErrorCode> parts;
};

// `pattern` with its "%s" and "%d" directives replaced in order by `arguments` ("%%" gives "%"); a
// directive without an argument gives nothing, a surplus argument is dropped. Never throws.
plib::TString FillPattern(const plib::TString& pattern, const std::vector<plib::TString>& arguments);

// The text of one argument of a composed result: a text as it is, a number in decimal.
inline plib::TString ResultArgument(const plib::TString& text) { return text; }
inline plib::TString ResultArgument(const wchar_t* text) { return plib::TString(text); }
template <std::integral Number>
plib::TString ResultArgument(Number number)
{
    return plib::TString(std::to_wstring(number));
}
inline plib::TString ResultArgument(const ErrorCode& sentence) { return sentence.text; }

// The sentence of ours an argument stands for: the result itself for a result, none for the others.
template <class Argument>
ErrorCode ResultPart(const Argument&)
{
    return ErrorCode();
}
inline ErrorCode ResultPart(const ErrorCode& sentence) { return sentence; }

// A result of `code` whose text the client composes: `pattern`, an English sentence with "%s" and
// "%d" directives, filled in order by `arguments` (texts, numbers for "%d", or composed results for
// "%s", which keep their own patterns as the record's parts). The record keeps the pattern and the
// arguments (see the file comment).
template <class... Arguments>
ErrorCode ComposedResult(const plib::TString& pattern, int code, const Arguments&... arguments)
{
    std::vector<plib::TString> texts{ResultArgument(arguments)...};
    ErrorCode result(FillPattern(pattern, texts), code);
    result.pattern = pattern;
    result.arguments = std::move(texts);
    std::vector<ErrorCode> parts{ResultPart(arguments)...};
    for (const ErrorCode& part : parts) {
        if (!part.pattern.IsEmpty()) {
            result.parts = std::move(parts);
            break;
        }
    }
    return result;
}

// A list of phrases joined by `separator` ("; ", ", "), as an argument for ComposedResult: each of
// `phrases` (English, keys of the translation tables) is shown in the program's language, the others
// as they stand.
ErrorCode ComposedList(const std::vector<plib::TString>& phrases, const std::vector<plib::TString>& ours,
                       const plib::TString& separator);

// The arguments of `result` when its text is its pattern filled with them; false for a text given
// as it stands and for one replaced since it was composed.
bool IsComposedText(const ErrorCode& result);

// The failure of a local file that a transfer reads (an upload's source) or writes (a download's
// target, its creation included), with the system's reason for `systemError`, an errno value:
// code -1, "Could not read the local file: [13] Permission denied",
// "Could not write the local file: [21] Is a directory".
ErrorCode LocalReadFailure(int systemError);
ErrorCode LocalWriteFailure(int systemError);

// The fixed text of a code; empty for a code outside the table.
plib::TString FixedErrorCodeText(int code);

// True for the codes 0, 4 and 6.
bool IsErrorCodeSuccess(const ErrorCode& result);

// Writes GetText(true) to a wide stream (for log lines).
void AppendErrorCodeText(std::wostream& out, const ErrorCode& result);
std::wostream& operator<<(std::wostream& out, const ErrorCode& result);

}  // namespace Ftp
