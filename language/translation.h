// Translation of UI texts: every text the program shows goes through TranslateText with its
// English wording as the key.
//
// The translations live in translation tables, "TEXT" resources of the program (UTF-16LE with a
// byte-order mark, registered at start-up with plib::SetCustomResource). A table holds one section
// per language id ("[ENU]", "[RUS]", "[UKR]"): a header line "[" id "]" LF, then entry lines
// "key=value" ended by CR LF, and an empty line (LF) after the last entry of the section. Keys
// and values are written escaped: "\\" for a backslash, "\r", "\n", "\t" and "\"" for a carriage
// return, a line feed, a tab and a double quote. LoadLanguage (language_module.h) joins the
// tables of the program, in the order it is given, into one translation text and fixes the
// current language; both stay as they are for the rest of the process.
//
// Threads: TranslateText and TranslateTextToCString may be called from any thread. They hold one
// process-wide re-entrant lock for the whole call, so translations run one at a time; each
// distinct text is searched in the tables once per process and then answered from a cache.
// GetCurrentLanguage and LoadLanguage are for the GUI thread at start-up, before other threads
// translate; they take no lock.
#pragma once

#include "base/tstring.h"

#include <boost/format.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The text of the current language for the English `text` (given with real line breaks, quotes
// and backslashes), as a formatter whose "%s" and "%d" directives the caller fills with `%` and
// then takes with str(). When no table translates the text, the text itself is used. Either way
// "..." becomes the ellipsis character U+2026 and escapes written into a table row ("\n" and the
// like) become the characters they stand for; a text with leading "&" and no row of its own is
// translated without them and given one "&" back ("&Yes" finds the row of "Yes").
//
// Never throws: too few or too many arguments are no error (a directive left unfilled comes out
// empty, a surplus argument is dropped), and an ill-formed text (a "%" at its end, an unknown
// directive) gives a formatter that shows the text literally, reported once as an assertion in
// the application log. A literal percent sign in a text is written "%%".
boost::wformat TranslateText(const plib::TString& text);

// TranslateText of a text without directives, taken as text.
plib::TString TranslateTextToCString(plib::TString text);

// The one short form the UI code uses: the translation of `text` (TranslateTextToCString).
plib::TString Tr(const plib::TString& text);

namespace Localization::Detail {
inline std::wstring FormatArgument(const plib::TString& argument) { return argument.ToStdWString(); }
template <typename T>
const T& FormatArgument(const T& argument) { return argument; }
} // namespace Localization::Detail

// The translation of `pattern` with its directives filled in order by `arguments`: texts
// (plib::TString, wide strings) for "%s", numbers for "%d". Never throws; missing or surplus
// arguments behave as in TranslateText.
template <typename... Arguments>
plib::TString TrFormat(const plib::TString& pattern, const Arguments&... arguments)
{
    boost::wformat formatter = TranslateText(pattern);
    ((formatter % Localization::Detail::FormatArgument(arguments)), ...);
    return plib::TString(formatter.str());
}

// The short size text the user sees: FormatByteSize's number with its unit translated ("6 bytes",
// "1.50 KB"; in Russian "6 байт", "1,50 КБ"; in Ukrainian "2 байти", "21 байт", "1,50 КБ"). The
// decimal sign is the language's (the row of "%s.%s"), and a count of bytes takes the form of its
// number (TrByteCount).
plib::TString TrByteSize(std::uint64_t size);

// `number` as formatted with '.' for its decimal mark ("1.50"), with the current language's decimal
// sign in its place (the row of "%s.%s": "1,50" in Russian and Ukrainian); a number without '.' as
// it is.
plib::TString TrDecimal(const plib::TString& number);

// "N bytes" in the current language, the word in the form the number asks for: the translation of
// "bytes" may give the three forms of the Slavic languages, "one|few|many" (Ukrainian "байт|байти|
// байтів": 1, 21 байт; 2, 22 байти; 5, 11, 25 байтів); a translation without "|" stands for all.
plib::TString TrByteCount(std::uint64_t count);

// The id of the language the program runs in ("ENU", "RUS", "UKR"); empty until LoadLanguage.
// The reference stays valid for the life of the process.
plib::TString& GetCurrentLanguage();

// The text of the program's "TEXT" resource `resourceId` without its byte-order mark; "" for the
// id 0 and for a resource that is not registered.
plib::TString LoadTextResource(UINT resourceId);

namespace Localization {

// The translation tables of the client, in the order in which they are joined.
const std::vector<UINT>& GetClientTranslationTables();

// Makes the translation text the given tables (LoadTextResource of each id, joined in order).
// Part of LoadLanguage; runs once, before the first text is translated (the cache is not
// cleared).
void SetTranslationTables(const std::vector<UINT>& tableIds);

// How often a text was searched in the translation text since the process started: one for each
// distinct text (and for the accelerator-less form of a "&" text that had no row). For tests.
std::uint64_t GetTableSearchCount();

} // namespace Localization
