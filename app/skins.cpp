// The client's skins (see skins.h).
#include "app/skins.h"

#include "language/program_folder.h"
#include "base/file_utils.h"
#include "base/registry.h"

namespace {

// The key that DeleteSavedBarState removes, with everything below it.
const wchar_t* const kSavedBarStateKey = L"HKEY_CURRENT_USER\\Software\\Corvane\\CorvaneClient";

// File skins come after the built-in ones, so their indexes follow them; their actions ignore
// LoadSkinFile's result.
std::vector<CSkinInfo> MakeSkinTable()
{
    std::vector<CSkinInfo> skins = MakeBuiltInSkins();
    skins.emplace_back(plib::TString(L"Aqua"), [] { LoadSkinFile(plib::TString(L"Aqua.Skin")); });
    skins.emplace_back(plib::TString(L"Black Diamond"), [] { LoadSkinFile(plib::TString(L"BlackDiamond.Skin")); });
    return skins;
}

} // namespace

const std::vector<CSkinInfo>& GetSupportedSkins()
{
    // Built on the first call; C++ initialises this static only once.
    static const std::vector<CSkinInfo> skins = MakeSkinTable();
    return skins;
}

const CSkinInfo* ApplySavedSkin()
{
    return InstallSavedSkin(GetSupportedSkins());
}

void SaveSelectedSkin(const CSkinInfo& skin)
{
    InstallAndSaveSkin(skin);
}

bool LoadSkinFile(const plib::TString& fileName)
{
    const std::vector<char> bytes
        = plib::ReadFileBytes(GetProgramFolder() + plib::TString(L"Skins/") + fileName);
    // An empty or unreadable file leaves the current look unchanged.
    if (bytes.empty())
        return false;
    InstallStyleSheetSkin(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return true;
}

bool DeleteSavedBarState()
{
    return plib::Registry::DeleteKeyRecursively(kSavedBarStateKey);
}
