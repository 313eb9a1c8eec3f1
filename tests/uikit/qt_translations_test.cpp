// Qt's own texts follow the language: its catalogue is installed for a loaded language module.
#include "uikit/qt_translations.h"
#include "language/client_resources.h"
#include "language/translation.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QDialogButtonBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

QString YesButtonText()
{
    QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No);
    return box.button(QDialogButtonBox::Yes)->text();
}

TEST(QtTranslationsTest, CatalogueOfTheLanguageTranslatesQtsStandardTexts)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    // This process loaded no language module: Qt keeps its English texts.
    EXPECT_FALSE(InstallQtTranslations());
    EXPECT_EQ(YesButtonText(), QStringLiteral("&Yes"));

    // Ids without a locale or a catalogue change nothing.
    EXPECT_FALSE(InstallQtCatalogue(L"ENU"));
    EXPECT_FALSE(InstallQtCatalogue(L"../ru"));
    EXPECT_EQ(YesButtonText(), QStringLiteral("&Yes"));

    // The type the file dialogs (Export, Import) show for a folder is Qt's text that its catalogue
    // lacks: it comes from the client's tables.
    RegisterClientResources();
    GetCurrentLanguage() = L"RUS";
    Localization::SetTranslationTables(Localization::GetClientTranslationTables());
    const QFileInfo folder(QDir::tempPath());
    ASSERT_TRUE(folder.isDir());
    EXPECT_EQ(QAbstractFileIconProvider().type(folder), QStringLiteral("Folder"));

    ASSERT_TRUE(InstallQtCatalogue(L"RUS")) << "qt6-translations-l10n is part of tools/setup.sh";
    EXPECT_EQ(YesButtonText(), QStringLiteral("&Да"));
    EXPECT_EQ(QAbstractFileIconProvider().type(folder), QStringLiteral("Папка"));
}

} // namespace
