// Qt's own texts in the language of the language module (see qt_translations.h).
#include "uikit/qt_translations.h"

#include "uikit/qt_string.h"
#include "language/language_module.h"
#include "language/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include <cstring>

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

// Qt's texts that its catalogues lack in Qt 6 (the file dialogs' type of a folder moved to a
// context of its own that the Russian and Ukrainian catalogues do not have), taken from our tables
// where they have a row. Asked before Qt's catalogue; an empty answer leaves the text to it.
class CTableTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        if (!context || !sourceText || std::strcmp(context, "QAbstractFileIconProvider") != 0)
            return QString();
        if (std::strcmp(sourceText, "Folder") == 0)
            return Translated(L"Folder", Tr(L"Folder"));
        if (std::strcmp(sourceText, "Unknown") == 0)
            return Translated(L"Unknown", Tr(L"Unknown"));
        return QString();
    }

private:
    // Our table's text, or none where the table has no row of its own for it.
    static QString Translated(const wchar_t* english, const plib::TString& translated)
    {
        return translated == plib::TString(english) ? QString() : ToQString(translated);
    }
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
        if (!QCoreApplication::installTranslator(translator))
            return false;
        // Installed last, so asked first.
        QCoreApplication::installTranslator(new CTableTranslator(application));
        return true;
    }
    return false;
}
