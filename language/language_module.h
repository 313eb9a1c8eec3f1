// Language modules and the choice of language at start-up.
//
// A language module is a data file beside the program, named after it: the program's path up to
// the last "." of its file name (the whole path when the name has none, as Linux programs' names
// do), "_", the language id and ".lang" ("/opt/corvane/CorvaneClient_RUS.lang"). It is a data-only
// ELF object that carries the version marker of our binaries and the program's string resources
// in its language (string_resources.h). It is read, never loaded as code, and it counts only when
// its four-part version equals the program's own. When LoadLanguage finds one, its strings replace
// the program's own for the rest of the process, so menus, captions and prompts that the UI loads
// by id come in that language; the translation tables are always the program's own.
//
// Threads: everything here runs on the GUI thread; LoadLanguage and ApplyLanguage run once, at
// start-up, before other threads translate (translation.h).
#pragma once

#include "language/translation.h"

#include "base/tstring.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

// A language module as read from its file.
class CLanguageModule {
public:
    CLanguageModule(plib::TString path, std::map<UINT, plib::TString> strings)
        : m_Path(std::move(path)), m_Strings(std::move(strings))
    {
    }
    const plib::TString& GetPath() const { return m_Path; }
    const std::map<UINT, plib::TString>& GetStrings() const { return m_Strings; }

private:
    plib::TString m_Path;
    std::map<UINT, plib::TString> m_Strings;
};

using LanguageModulePtr = std::shared_ptr<const CLanguageModule>;

namespace Localization {

// The program's full path without the part of its file name from the last "." on, followed by
// "_"; a file name without "." is kept whole ("/opt/corvane/CorvaneClient" gives
// "/opt/corvane/CorvaneClient_"), and a "." in a folder name never counts. "" when the program's
// path cannot be read (logged as an assertion).
plib::TString GetBaseLangDllName();

// The module that LoadLanguage loaded; null when none was (no module for the language, one of
// another version, an unreadable one).
LanguageModulePtr GetLoadedLanguageModule();

// The languages the program has, each once: "ENU", then the language of every section of the
// translation tables `tableIds` in table order, then those of the modules beside the program
// (GetAvailableLanguages) not named yet. Ids compare exactly ("RUS", never "rus").
std::vector<plib::TString> GetProgramLanguages(const std::vector<UINT>& tableIds);

// The steps of the application's language start-up, for the client and the updater alike:
//  1. the switch "/language=<id>" (or "/language <id>") of the command line, when it has a value,
//     is written to the language file (0600) when the value is one of GetProgramLanguages; any other
//     value (a URL that followed a bare "/language", a typing error) is not kept, and the
//     application log says so without the value;
//  2. the id is "ENU", replaced by the language file's choice when it has one (an empty choice
//     counts as none);
//  3. LoadLanguage of that id with the program's translation tables `tableIds`.
// Returns the value of step 1 that was not kept; empty when there was none or it was kept.
// Qt programs then install Qt's own catalogue (InstallQtTranslations, uikit/qt_translations.h).
plib::TString ApplyLanguage(const std::vector<UINT>& tableIds);

} // namespace Localization

// The module at `path`, or null when it is missing, carries no version or one that differs from
// the program's, or its strings cannot be read. Never throws.
LanguageModulePtr LoadLanguageDll(const plib::TString& path);

// Makes `languageId` the current language, loads its module (Localization::GetBaseLangDllName, the
// id and ".lang"; an id holding "/" or NUL, or "." or "..", names no module) and, when one loaded,
// registers its strings over the program's own; then builds the translation text from the tables
// `tableIds` in that order. Called once per process.
void LoadLanguage(const plib::TString& languageId,
                  const std::vector<UINT>& tableIds = Localization::GetClientTranslationTables());

// The languages whose modules lie beside the program and load, as (id, display name) pairs in the
// order of their file names; the display name is TranslateText of the id, so every language shows
// its own name ("RUS" shows as "Русский") whatever the current language. Languages without a
// module, English included, are not listed.
std::vector<std::pair<plib::TString, plib::TString>> GetAvailableLanguages();
