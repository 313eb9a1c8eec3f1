// Skins as Qt looks (see skin_styles.h).
#include "uikit/skin_styles.h"

#include "base/registry.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <optional>

// The stored skin's name is read and written under this key and value. kDefaultSkinName equals the
// name of kBuiltInSkins entry kDefaultSkinIndex (4), the entry InstallSavedSkin falls back to.
const wchar_t* const kSkinRegistryKey = L"HKEY_CURRENT_USER\\Software\\Corvane";
const wchar_t* const kSelectedSkinValue = L"SelectedSkin";
const wchar_t* const kDefaultSkinName = L"Visual Studio 2005";

namespace {

// The colours of a built-in skin's palette; the style's standard palette supplies the rest.
struct SSkinColours {
    // Colours are written as 0xRRGGBB. A QColor built from a QRgb ignores the top byte, so each
    // colour is opaque. The table's initialisers follow this field order.
    QRgb Window;
    QRgb WindowText;
    QRgb Base;
    QRgb AlternateBase;
    QRgb Button;
    QRgb Text;
    QRgb Highlight;
    QRgb HighlightedText;
    QRgb DisabledText;
};

struct SBuiltInSkin {
    const wchar_t* Name;
    const char* Style;
    // No colours: the style's standard palette.
    std::optional<SSkinColours> Colours;
};

// The order here is the menu order and fixes kDefaultSkinIndex. The installers made by
// MakeBuiltInSkins refer to these entries, which have static storage.
const SBuiltInSkin kBuiltInSkins[] = {
    {L"Simple", "Windows", std::nullopt},
    {L"XP", "Fusion",
     SSkinColours{0xECE9D8, 0x000000, 0xFFFFFF, 0xF7F5EE, 0xECE9D8, 0x000000, 0x316AC5, 0xFFFFFF, 0xACA899}},
    {L"Office2003", "Fusion",
     SSkinColours{0xC3DAF9, 0x00156E, 0xFFFFFF, 0xEEF4FD, 0xDDECFE, 0x000000, 0xFFD38C, 0x000000, 0x8D8D8D}},
    {L"Office2003 NoThemes", "Fusion",
     SSkinColours{0xD4D0C8, 0x000000, 0xFFFFFF, 0xF1EFE2, 0xD4D0C8, 0x000000, 0x0A246A, 0xFFFFFF, 0x808080}},
    {L"Visual Studio 2005", "Fusion",
     SSkinColours{0xEEEDE5, 0x000000, 0xFFFFFF, 0xF7F6F1, 0xF5F4EE, 0x000000, 0xC1D2EE, 0x000000, 0xA0A0A0}},
    {L"NativeXP", "Fusion", std::nullopt},
    {L"Office2007 R1", "Fusion",
     SSkinColours{0xBFDBFF, 0x15428B, 0xFFFFFF, 0xEAF2FF, 0xE3EFFF, 0x000000, 0xFFE695, 0x000000, 0x8D8D8D}},
    {L"Office2007 Luna Blue", "Fusion",
     SSkinColours{0xC9DDF6, 0x15428B, 0xFFFFFF, 0xEDF3FC, 0xDCE8F8, 0x000000, 0xFFD46B, 0x000000, 0x8D8D8D}},
    {L"Office2007 Obsidian", "Fusion",
     SSkinColours{0x353535, 0xE8E8E8, 0x2B2B2B, 0x3A3A3A, 0x474747, 0xE8E8E8, 0xE08A1E, 0x000000, 0x7F7F7F}},
};

QPalette MakePalette(const QStyle& style, const SSkinColours& colours)
{
    // Roles not set below keep the style's standard colours. ButtonText reuses WindowText, and the
    // tooltip roles take Base and Text.
    QPalette palette = style.standardPalette();
    palette.setColor(QPalette::Window, QColor(colours.Window));
    palette.setColor(QPalette::WindowText, QColor(colours.WindowText));
    palette.setColor(QPalette::Base, QColor(colours.Base));
    palette.setColor(QPalette::AlternateBase, QColor(colours.AlternateBase));
    palette.setColor(QPalette::Button, QColor(colours.Button));
    palette.setColor(QPalette::ButtonText, QColor(colours.WindowText));
    palette.setColor(QPalette::Text, QColor(colours.Text));
    palette.setColor(QPalette::ToolTipBase, QColor(colours.Base));
    palette.setColor(QPalette::ToolTipText, QColor(colours.Text));
    palette.setColor(QPalette::Highlight, QColor(colours.Highlight));
    palette.setColor(QPalette::HighlightedText, QColor(colours.HighlightedText));
    // setColor without a group has set all groups above; only the disabled group of these three
    // text roles is then overwritten with DisabledText.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(QPalette::Disabled, role, QColor(colours.DisabledText));
    return palette;
}

// Sets the style, then the palette (the skin's, or the style's standard one), then the style
// sheet. A style that Qt does not have leaves the look as it was.
void InstallLook(const char* styleName, const std::optional<SSkinColours>& colours, const QString& styleSheet)
{
    QStyle* style = QStyleFactory::create(QString::fromLatin1(styleName));
    if (!style)
        return;
    // The old sheet is cleared before the style changes, so a built-in skin, which passes an empty
    // sheet, removes a skin file's sheet.
    qApp->setStyleSheet(QString());
    QApplication::setStyle(style);   // the application takes the style over
    QApplication::setPalette(colours ? MakePalette(*style, *colours) : style->standardPalette());
    if (!styleSheet.isEmpty())
        qApp->setStyleSheet(styleSheet);
}

} // namespace

std::vector<CSkinInfo> MakeBuiltInSkins()
{
    std::vector<CSkinInfo> skins;
    for (const SBuiltInSkin& skin : kBuiltInSkins)
        skins.emplace_back(plib::TString(skin.Name), [&skin] { InstallLook(skin.Style, skin.Colours, QString()); });
    return skins;
}

void InstallStyleSheetSkin(const QString& styleSheet)
{
    InstallLook("Fusion", std::nullopt, styleSheet);
}

const CSkinInfo* InstallSavedSkin(const std::vector<CSkinInfo>& skins)
{
    const plib::TString name
        = plib::Registry::GetString(kSkinRegistryKey, kSelectedSkinValue, plib::TString(kDefaultSkinName));
    // at() throws std::out_of_range when `skins` has no entry kDefaultSkinIndex.
    const CSkinInfo* chosen = &skins.at(kDefaultSkinIndex);
    // The first exact match wins, so a later entry with the same name is never chosen.
    for (const CSkinInfo& skin : skins) {
        if (skin.Name == name) {
            chosen = &skin;
            break;
        }
    }
    chosen->Install();
    return chosen;
}

void InstallAndSaveSkin(const CSkinInfo& skin)
{
    skin.Install();
    // The name is written after the install, whether or not the install changed the look.
    plib::Registry::SetString(kSkinRegistryKey, kSelectedSkinValue, skin.Name);
}
