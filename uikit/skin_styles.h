// Skins as Qt looks: the built-in skins of the skin menus as a Qt style with a palette of their
// own, skins read from files as style sheets, and the choice kept in the registry value
// "SelectedSkin" under "HKEY_CURRENT_USER\Software\Corvane", which the client and the updater share.
//
// Installing a skin sets the application's style, palette and style sheet (QApplication), which
// repaints every widget in the new look. Everything here runs on the GUI thread of a QApplication.
#pragma once

#include "base/tstring.h"

#include <QString>

#include <functional>
#include <vector>

// One entry of a skin menu: the name shown and stored, and what installs its look. The installer
// leaves the look as it was when it cannot install it (a skin file that cannot be read).
struct CSkinInfo {
    CSkinInfo(const plib::TString& name, std::function<void()> installer)
        : Name(name), Install(std::move(installer))
    {
    }

    plib::TString Name;
    std::function<void()> Install;
};

// The registry key and value that hold the chosen skin's name, and the default skin.
extern const wchar_t* const kSkinRegistryKey;    // "HKEY_CURRENT_USER\Software\Corvane"
extern const wchar_t* const kSelectedSkinValue;  // "SelectedSkin"
extern const wchar_t* const kDefaultSkinName;    // "Visual Studio 2005"
// The index of the default skin in every skin table.
constexpr std::size_t kDefaultSkinIndex = 4;

// The nine built-in skins, in the order of the skin menus: "Simple" (Qt's "Windows" style with
// its own palette), then "XP", "Office2003", "Office2003 NoThemes", "Visual Studio 2005",
// "NativeXP", "Office2007 R1", "Office2007 Luna Blue" and "Office2007 Obsidian" (dark), each
// Qt's "Fusion" style with a palette of its own. Each installer also removes a skin file's style
// sheet.
std::vector<CSkinInfo> MakeBuiltInSkins();

// Installs `styleSheet` over Qt's "Fusion" style and its standard palette: the look of a skin file.
void InstallStyleSheetSkin(const QString& styleSheet);

// Reads "SelectedSkin" (kDefaultSkinName when absent or unreadable), installs the first entry of
// `skins` whose name equals it exactly (case-sensitive) and returns it; when none does, installs
// and returns entry kDefaultSkinIndex. `skins` must hold more than kDefaultSkinIndex entries.
const CSkinInfo* InstallSavedSkin(const std::vector<CSkinInfo>& skins);

// Installs the entry's skin and stores its name as "SelectedSkin" (the key is created when
// missing), whether or not the skin could be installed. A failed write is not reported: the choice
// is then lost at exit.
void InstallAndSaveSkin(const CSkinInfo& skin);
