// Language modules and the choice of language at start-up (see language_module.h).
#include "language/language_module.h"

#include "language/language_file.h"
#include "language/program_folder.h"
#include "language/string_resources.h"

#include "base/command_line.h"
#include "base/elf_section.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/version_info.h"

#include <algorithm>
#include <cstring>

namespace {

const char kStringsSection[] = ".corvane_strings";
const char kStringsSignature[] = "CVNSTRS1";
constexpr std::size_t kSignatureSize = sizeof(kStringsSignature) - 1;
// A module's strings are some kilobytes; anything near this is not one of ours.
constexpr std::size_t kMaxStringsSize = 4u << 20;
const wchar_t kModuleExtension[] = L".lang";

LanguageModulePtr& LoadedModule()
{
    static LanguageModulePtr module;
    return module;
}

// A language id that can be part of a module's file name: one that names no other folder.
bool IsUsableInFileName(const plib::TString& languageId)
{
    return languageId.Find(L"/") < 0 && languageId != L"." && languageId != L"..";
}

// The ids of the modules named `base` + id + ".lang" that load, in the order of their file names
// (`base`: Localization::GetBaseLangDllName). Translates nothing, so that it may run before the
// translation tables are set.
std::vector<plib::TString> ListModuleLanguages(const plib::TString& base)
{
    std::vector<plib::TString> ids;
    if (base.IsEmpty())
        return ids;
    const plib::TString pattern = plib::GetFileNameFromPath(base) + L"*" + kModuleExtension;
    for (const plib::TString& path : plib::ListFilePaths(GetProgramFolder(), pattern)) {
        if (!LoadLanguageDll(path))
            continue;
        const int dot = path.ReverseFindChar(L'.');
        ids.push_back(path.Substr(static_cast<std::size_t>(base.Length()), static_cast<std::size_t>(dot - base.Length())));
    }
    return ids;
}

} // namespace

namespace Localization {

plib::TString GetBaseLangDllName()
{
    const plib::TString path = plib::GetModulePath();
    if (path.IsEmpty()) {
        plib::LogSoftAssertion("Localization::GetBaseLangDllName", "!ModulePath.empty()");
        return plib::TString();
    }
    const plib::TString folder = plib::GetParentPath(path);
    plib::TString name = plib::GetFileNameFromPath(path);
    const int dot = name.ReverseFindChar(L'.');
    if (dot >= 0)
        name = name.Substr(0, static_cast<std::size_t>(dot));
    return folder + name + L"_";
}

LanguageModulePtr GetLoadedLanguageModule()
{
    return LoadedModule();
}

std::vector<plib::TString> GetProgramLanguages(const std::vector<UINT>& tableIds)
{
    std::vector<plib::TString> languages{GetDefaultLanguageId()};
    const auto add = [&languages](const plib::TString& id) {
        if (!id.IsEmpty() && std::find(languages.begin(), languages.end(), id) == languages.end())
            languages.push_back(id);
    };
    for (const UINT table : tableIds) {
        // A section starts with its header line "[" id "]" at the start of the text or of a line.
        const plib::TString text = LoadTextResource(table);
        for (int open = text.Find(L"["); open >= 0; open = text.Find(L"[", static_cast<std::size_t>(open) + 1)) {
            if (open > 0 && text[static_cast<std::size_t>(open) - 1] != L'\n')
                continue;
            const int close = text.Find(L"]\n", static_cast<std::size_t>(open));
            const int lineEnd = text.Find(L"\n", static_cast<std::size_t>(open));
            if (close > open && close < lineEnd)
                add(text.Substr(static_cast<std::size_t>(open) + 1, static_cast<std::size_t>(close - open - 1)));
        }
    }
    for (const plib::TString& id : ListModuleLanguages(GetBaseLangDllName()))
        add(id);
    return languages;
}

plib::TString ApplyLanguage(const std::vector<UINT>& tableIds)
{
    const plib::TString chosen = plib::GetCommandLineSwitchValue(L"language");
    plib::TString refused;
    if (!chosen.IsEmpty()) {
        const std::vector<plib::TString> languages = GetProgramLanguages(tableIds);
        if (std::find(languages.begin(), languages.end(), chosen) != languages.end()) {
            WriteLanguageFile(chosen);
        } else {
            // The value may be anything the user typed after the switch, a URL with its password
            // among them: it is not written here.
            refused = chosen;
            GetApplicationLogger()->Write(3, L"The value after \"/language\" on the command line is not one of the "
                                             L"program's languages (" + plib::JoinStrings(languages, L", ") +
                                             L"); the language stays as it was.");
        }
    }
    plib::TString languageId = GetDefaultLanguageId();
    LoadLanguageSetting(GetLanguageFilePath(), languageId);
    if (languageId.IsEmpty())
        languageId = GetDefaultLanguageId();
    GetCurrentLanguage() = languageId;
    LoadLanguage(GetCurrentLanguage(), tableIds);
    return refused;
}

} // namespace Localization

LanguageModulePtr LoadLanguageDll(const plib::TString& path)
{
    if (!plib::PathExists(path))
        return nullptr;
    const plib::CVersionInfo version = plib::CVersionInfo::Load(path);
    if (!version.IsKnown() || !(version == plib::CVersionInfo::Load(plib::GetModulePath())))
        return nullptr;
    const plib::ElfSectionBytes section = plib::ReadElfSection(path, kStringsSection, kMaxStringsSize);
    if (!section.Complete || section.Bytes.size() < kSignatureSize ||
        std::memcmp(section.Bytes.data(), kStringsSignature, kSignatureSize) != 0)
        return nullptr;
    const std::vector<char> list(section.Bytes.begin() + kSignatureSize, section.Bytes.end());
    return std::make_shared<const CLanguageModule>(path, Localization::ParseStringResources(list));
}

void LoadLanguage(const plib::TString& languageId, const std::vector<UINT>& tableIds)
{
    GetCurrentLanguage() = languageId;
    LanguageModulePtr module;
    if (IsUsableInFileName(languageId))
        module = LoadLanguageDll(Localization::GetBaseLangDllName() + languageId + kModuleExtension);
    if (module) {
        for (const auto& [id, text] : module->GetStrings())
            plib::SetStringResource(id, text);
        LoadedModule() = module;
    }
    Localization::SetTranslationTables(tableIds);
}

std::vector<std::pair<plib::TString, plib::TString>> GetAvailableLanguages()
{
    std::vector<std::pair<plib::TString, plib::TString>> languages;
    for (const plib::TString& id : ListModuleLanguages(Localization::GetBaseLangDllName()))
        languages.emplace_back(id, TranslateTextToCString(id));
    return languages;
}
