// The client's skins: the nine built-in looks and the two skin files of the "Skins" folder beside
// the program, the chosen skin ("SelectedSkin" in the registry) applied at start-up and changed
// from the skin menu, and the removal of the saved docking-bar state.
//
// GUI thread only, with a QApplication (the look is the application's style, palette and style
// sheet: uikit/skin_styles.h).
#pragma once

#include "uikit/skin_styles.h"
#include "base/tstring.h"

#include <vector>

// The skin table, built on the first call and kept until the process ends, in the order of the
// skin menu (whose commands are 4456 + index): "Simple", "XP", "Office2003", "Office2003 NoThemes",
// "Visual Studio 2005" (the default), "NativeXP", "Office2007 R1", "Office2007 Luna Blue",
// "Office2007 Obsidian", "Aqua" (the file "Aqua.Skin"), "Black Diamond" (the file
// "BlackDiamond.Skin").
const std::vector<CSkinInfo>& GetSupportedSkins();

// Installs the skin named by "SelectedSkin" (exact name; "Visual Studio 2005" when the value is
// missing or names no entry) and returns its entry in the table.
const CSkinInfo* ApplySavedSkin();

// Installs the entry's skin and stores its name as "SelectedSkin", even when the skin could not be
// installed (a skin file that is missing); a failed write is not reported.
void SaveSelectedSkin(const CSkinInfo& skin);

// Installs the skin file GetProgramFolder() + "Skins/" + `fileName`: its text (UTF-8) is a Qt
// style sheet, put over Qt's "Fusion" style. False, with the look left as it was, when the file
// is missing, unreadable or empty.
bool LoadSkinFile(const plib::TString& fileName);

// Removes the saved docking-bar state, the registry key
// "HKEY_CURRENT_USER\Software\Corvane\CorvaneClient" with everything below it; "SelectedSkin"
// (one key up) stays. True when the key is gone afterwards, also when it did not exist.
bool DeleteSavedBarState();
