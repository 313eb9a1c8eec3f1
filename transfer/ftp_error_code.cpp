// Result codes of client operations.
#include "transfer/ftp_error_code.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>

namespace Ftp {

ErrorCode::ErrorCode(const plib::TString& text_, int code_) : text(text_.Trim()), code(code_) {}

// A non-empty new text replaces the old one, trimmed, and leaves pattern, arguments and parts
// empty, so the result no longer counts as composed. An empty new text keeps the whole
// composition.
ErrorCode::ErrorCode(const ErrorCode& other, const plib::TString& newText) : text(other.text), code(other.code)
{
    if (!newText.IsEmpty()) {
        text = newText.Trim();
    } else {
        pattern = other.pattern;
        arguments = other.arguments;
        parts = other.parts;
    }
}

// Each argument fills the next directive in turn. Because error bits are off, too few or too many
// arguments do not throw; any format_error that is still thrown returns the pattern unfilled.
plib::TString FillPattern(const plib::TString& pattern, const std::vector<plib::TString>& arguments)
{
    try {
        boost::wformat format(pattern.ToStdWString());
        format.exceptions(boost::io::no_error_bits);
        for (const plib::TString& argument : arguments)
            format % argument.ToStdWString();
        return plib::TString(format.str());
    } catch (const boost::io::format_error&) {
        return pattern;
    }
}

// Builds one "%s" per phrase, joined by the separator: phrases {"a", "b"} with ", " give pattern
// "%s, %s" and text "a, b". Each phrase also gets a part with code kError, but only phrases found
// in `ours` give their part a text and pattern; the others stay empty.
ErrorCode ComposedList(const std::vector<plib::TString>& phrases, const std::vector<plib::TString>& ours,
                       const plib::TString& separator)
{
    ErrorCode list;
    list.code = kError;
    for (const plib::TString& phrase : phrases) {
        list.pattern += (list.pattern.IsEmpty() ? plib::TString() : separator) + L"%s";
        list.arguments.push_back(phrase);
        ErrorCode part;
        part.code = kError;
        if (std::find(ours.begin(), ours.end(), phrase) != ours.end()) {
            part.text = phrase;
            part.pattern = phrase;
        }
        list.parts.push_back(part);
    }
    list.text = FillPattern(list.pattern, list.arguments).Trim();
    return list;
}

bool IsComposedText(const ErrorCode& result)
{
    // True only while the text still equals its filled pattern; a text replaced afterwards no
    // longer matches.
    return !result.pattern.IsEmpty() && FillPattern(result.pattern, result.arguments).Trim() == result.text;
}

plib::TString FixedErrorCodeText(int code)
{
    // kComplete and kTransferComplete share the text "Complete"; an unknown code gives an empty
    // text.
    switch (code) {
    case kComplete: return L"Complete";
    case kPathNotFound: return L"Path not found";
    case kFileNotFound: return L"File not found";
    case kAccessDenied: return L"Access denied";
    case kTransferComplete: return L"Complete";
    case kCancelled: return L"Cancelled";
    case kInProgress: return L"In progress";
    case kConnectionLost: return L"Connection lost";
    case kError: return L"Error";
    default: return plib::TString();
    }
}

plib::TString ErrorCode::GetText(bool detailed) const
{
    // A detailed request with no stored text falls back to the fixed text of the code.
    if (detailed && !text.IsEmpty()) return text;
    return FixedErrorCodeText(code);
}

bool IsErrorCodeSuccess(const ErrorCode& result)
{
    // kInProgress counts as success, as do both complete codes.
    return result.code == kComplete || result.code == kTransferComplete || result.code == kInProgress;
}

void AppendErrorCodeText(std::wostream& out, const ErrorCode& result) { out << result.GetText(true); }

std::wostream& operator<<(std::wostream& out, const ErrorCode& result)
{
    AppendErrorCodeText(out, result);
    return out;
}

ErrorCode LocalReadFailure(int systemError)
{
    return ComposedResult(L"Could not read the local file: %s", kError, plib::GetErrorText(static_cast<DWORD>(systemError)));
}

ErrorCode LocalWriteFailure(int systemError)
{
    // The one way a file opened without following a link at its name fails with ELOOP.
    if (systemError == ELOOP) return ComposedResult(L"Could not write the local file: a link stands at its name", kError);
    return ComposedResult(L"Could not write the local file: %s", kError, plib::GetErrorText(static_cast<DWORD>(systemError)));
}

}  // namespace Ftp
