// Qt's own texts (the standard buttons and dialogs, the edit menus of text fields) in the language
// of the program's language module.
//
// GUI thread only, after the QApplication exists. Qt programs call InstallQtTranslations right
// after Localization::ApplyLanguage (language/language_module.h).
#pragma once

#include "base/tstring.h"

#include <QLocale>

// When LoadLanguage loaded a language module, installs Qt's catalogue of the current language
// when the system has one; without a module Qt keeps its English texts, like the menus. True when
// a catalogue was installed.
bool InstallQtTranslations();

// Installs Qt's catalogue ("qt_<locale>.qm" in Qt's translations folder) for the language id
// ("RUS" -> "ru", "UKR" -> "uk", ...). False when the id has no locale or the catalogue is not
// installed (Debian ships them in qt6-translations-l10n); nothing changes then. The translator
// belongs to the application and lives as long as it.
bool InstallQtCatalogue(const plib::TString& languageId);

// The locale in which the program writes dates and the like for the user: that of the current
// language (GetCurrentLanguage: "RUS" -> ru, "UKR" -> uk, ...), or the system's (QLocale()) for
// English and for a language without a locale here. Any thread.
QLocale GetLanguageLocale();

// The name of the current language's locale ("ru", "uk", "pt_BR"); empty for English and for a
// language without a locale here. Any thread.
QString GetLanguageLocaleName();
