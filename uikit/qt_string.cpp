#include "uikit/qt_string.h"

// Both directions go through plib's UTF-16 codec: Qt's own UTF-32 decoder would turn the lone
// surrogates that stand for undecodable bytes into U+FFFD.
QString ToQString(const plib::TString& text)
{
    const std::u16string units = plib::ToUtf16(text);
    return QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
}

plib::TString FromQString(const QString& text)
{
    return plib::FromUtf16(reinterpret_cast<const char16_t*>(text.utf16()),
                           static_cast<std::size_t>(text.size()));
}
