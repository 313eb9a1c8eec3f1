/*
 * Checks that ToQString and FromQString carry plib::TString texts over and back unchanged: empty,
 * ASCII, accented and Cyrillic letters, a character above U+FFFF that takes two UTF-16 units (a,
 * the pair and b give length 4), and a byte that is not valid UTF-8.
 */
#include "uikit/qt_string.h"

#include <gtest/gtest.h>

namespace {

TEST(QtString, ConversionsAreLossless)
{
    struct Case {
        const wchar_t* name;
        plib::TString text;
        qsizetype utf16Length;
    } const cases[] = {
        {L"empty", plib::TString(), 0},
        {L"ASCII", L"report.txt", 10},
        {L"accents and Cyrillic", L"Résumé Файл", 11},
        {L"above U+FFFF as a surrogate pair", L"a\U0001F600b", 4},
        {L"undecodable server byte 0xE9", plib::TString("caf\xE9"), 4},
    };
    for (const Case& c : cases) {
        const QString converted = ToQString(c.text);
        EXPECT_EQ(converted.size(), c.utf16Length) << c.name;
        EXPECT_TRUE(FromQString(converted) == c.text) << c.name;
    }
    EXPECT_EQ(ToQString(L"Résumé"), QStringLiteral("Résumé"));
    EXPECT_TRUE(FromQString(QStringLiteral("Файл")) == plib::TString(L"Файл"));
}

} // namespace
