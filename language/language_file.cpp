// The language file (see language_file.h).
#include "language/language_file.h"

#include "base/data_folder.h"

void WriteLanguageFile(const plib::TString& languageId)
{
    // Builds the whole document under the element Root and saves it. The result of Save is
    // dropped, so a failed write goes unnoticed here.
    SaveLanguageSetting(languageId, L"Root")->Save(GetLanguageFilePath(), kLanguageFileMode);
}

plib::TString GetLanguageFilePath()
{
    return plib::GetDataFolder() + L"Language.xml";
}

plib::TString GetDefaultLanguageId()
{
    return L"ENU";
}

void LoadLanguageSetting(const plib::TString& path, plib::TString& languageId)
{
    // A file that does not load leaves languageId as the caller set it; ApplyLanguage relies on
    // this to keep its default.
    plib::LoadXmlFile(path, [&](plib::CXmlArchive& archive) { SerializeLanguageId(archive, languageId); });
}

std::unique_ptr<plib::CXmlDocument> SaveLanguageSetting(const plib::TString& languageId, const plib::TString& rootName)
{
    auto document = std::make_unique<plib::CXmlDocument>();
    plib::CXmlArchive archive = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(document->GetOrCreateNode(rootName)));
    // SerializeLanguageId takes a non-const reference, so the writer works on a copy of the const
    // argument.
    plib::TString id = languageId;
    SerializeLanguageId(archive, id);
    return document;
}

void SerializeLanguageId(plib::CXmlArchive& archive, plib::TString& languageId)
{
    archive.Serialize(L"LanguageId", languageId);
}
