// Qt's own texts in the language of the language module (see qt_translations.h).
#include "uikit/qt_translations.h"

#include "language/language_module.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

namespace {

// The program's language ids (the three-letter abbreviations of the Windows language names) and
// the locales of Qt's catalogues.
struct LanguageLocale {
    const wchar_t* Id;
    const char* Locale;
};

constexpr LanguageLocale kLocales[] = {
    {L"RUS", "ru"}, {L"UKR", "uk"}, {L"DEU", "de"}, {L"FRA", "fr"}, {L"ESN", "es"}, {L"ITA", "it"},
    {L"PLK", "pl"}, {L"CSY", "cs"}, {L"PTB", "pt_BR"}, {L"JPN", "ja"}, {L"KOR", "ko"},
    {L"CHS", "zh_CN"}, {L"CHT", "zh_TW"}, {L"HUN", "hu"}, {L"TRK", "tr"}, {L"SVE", "sv"},
    {L"FIN", "fi"}, {L"DAN", "da"}, {L"NLD", "nl"}, {L"BGR", "bg"}, {L"HEB", "he"}, {L"ARA", "ar"},
};

} // namespace

bool InstallQtTranslations()
{
    if (!Localization::GetLoadedLanguageModule())
        return false;
    return InstallQtCatalogue(GetCurrentLanguage());
}

QString GetLanguageLocaleName()
{
    for (const LanguageLocale& entry : kLocales)
        if (GetCurrentLanguage() == plib::TString(entry.Id))
            return QLatin1String(entry.Locale);
    return QString();
}

QLocale GetLanguageLocale()
{
    const QString name = GetLanguageLocaleName();
    return name.isEmpty() ? QLocale() : QLocale(name);
}

bool InstallQtCatalogue(const plib::TString& languageId)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return false;
    for (const LanguageLocale& entry : kLocales) {
        if (languageId != plib::TString(entry.Id))
            continue;
        auto* translator = new QTranslator(application);
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!translator->load(QStringLiteral("qt_") + QLatin1String(entry.Locale), folder)) {
            delete translator;
            return false;
        }
        return QCoreApplication::installTranslator(translator);
    }
    return false;
}
