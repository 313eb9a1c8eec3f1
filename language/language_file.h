// The language file: "Language.xml" in the per-user data folder, which keeps the user's choice of
// language for the next start. A document element "Root" with one child "LanguageId" holding the
// language id; the reader takes the first "LanguageId" child of the document element, whatever
// that element's name.
#pragma once

#include "base/tstring.h"
#include "base/xml_archive.h"
#include "base/xml_document.h"

#include <memory>

// The mode of a new language file: the user's own, as the other files of the data folder.
inline constexpr unsigned kLanguageFileMode = 0600;

// Writes the language file with `languageId`, replacing it as a whole (atomically: a crash never
// leaves half a file; a new file is kLanguageFileMode). A failure is not reported; the next start
// reads whatever the file holds.
void WriteLanguageFile(const plib::TString& languageId);

// The data folder of the running program followed by "Language.xml".
plib::TString GetLanguageFilePath();

// "ENU".
plib::TString GetDefaultLanguageId();

// Reads the file at `path`: when its document element has a "LanguageId" child, `languageId`
// becomes that child's text; otherwise (no file, an unreadable, empty or ill-formed one, no such
// child) it keeps its value.
void LoadLanguageSetting(const plib::TString& path, plib::TString& languageId);

// A new document whose element `rootName` holds "LanguageId" with `languageId`.
std::unique_ptr<plib::CXmlDocument> SaveLanguageSetting(const plib::TString& languageId, const plib::TString& rootName);

// Reads or writes the element "LanguageId", as the archive's direction says.
void SerializeLanguageId(plib::CXmlArchive& archive, plib::TString& languageId);
