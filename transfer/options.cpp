// Option records, their files, and the extension lists.
#include "transfer/options.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/sync.h"

namespace {

// One lock guards both records; as a function-local static it is built on first use, before any
// caller can take it.
plib::CDualMutex& OptionsLock()
{
    static plib::CDualMutex lock;
    return lock;
}

template <class Record>
bool LoadRecord(const plib::TString& path, Record* target)
{
    // Parsing goes into a fresh record holding the defaults, so keys missing from the file keep
    // them and a failed parse leaves the process's record untouched.
    Record loaded;
    plib::TString error;
    bool ok = plib::LoadXmlFile(path, [&](plib::CXmlArchive& archive) { loaded.Serialize(archive); }, &error);
    if (!ok) {
        // Only a failure that comes with error text is logged; one without text returns false
        // silently.
        if (!error.IsEmpty())
            plib::GetApplicationLogger()->Write(plib::LogWarning, plib::TString(L"Options file ") + path +
                                                                      L" could not be read, defaults kept: " + error);
        return false;
    }
    // The write lock covers only the assignment, not the file reading, so readers are blocked only
    // for the copy.
    plib::CWriteLocalLock lock(OptionsLock());
    *target = loaded;
    return true;
}

// The file's root element names the record ("GeneralOptions", "TransferOptions"); reading takes
// the top element whatever its name, so files written with the old root "Root" still load.
template <class Record>
bool SaveRecordCopy(const plib::TString& path, const wchar_t* rootName, Record copy)
{
    // The record is taken by value because Serialize works through a non-const archive call on the
    // record it is given.
    return plib::SaveXmlFile(path, rootName, [&](plib::CXmlArchive& archive) { copy.Serialize(archive); });
}

template <class Record>
bool SaveRecord(const plib::TString& path, const wchar_t* rootName, Record* source)
{
    // The copy is made under the read lock and the file written after the lock is released, so
    // disk writing never holds up other threads.
    Record copy;
    {
        plib::CReadLocalLock lock(OptionsLock());
        copy = *source;
    }
    return SaveRecordCopy(path, rootName, copy);
}

bool MatchesExtensionList(const WIN32_FIND_DATAW& entry, const std::vector<plib::TString>& list)
{
    // Folders are rejected before the name is looked at, so a folder called "notes.txt" is no text
    // file.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    // Both sides are lowered before comparing: "README.TXT" gives "txt", which matches a list item
    // "TXT" or "txt".
    plib::TString extension = plib::GetFileExtension(plib::TString(entry.cFileName)).ToLower();
    for (const auto& item : list)
        if (item.ToLower() == extension) return true;
    return false;
}

std::vector<plib::TString> LoadListOrDefaults(const plib::TString& path, std::vector<plib::TString> defaults)
{
    // Only a missing file gives the defaults; an existing file replaces them whole, and the load's
    // result is ignored, so a file that does not parse leaves whatever the cleared list holds.
    if (!plib::PathExists(path)) return defaults;
    std::vector<plib::TString> list;
    LoadExtensionList(path, list);
    return list;
}

}  // namespace

GeneralOptions* GetGeneralSettings() { return plib::GetProcessSingleton<GeneralOptions>(); }
TransferOptions* GetTransferOptions() { return plib::GetProcessSingleton<TransferOptions>(); }

GeneralOptions ReadGeneralSettings()
{
    // The record's address is fetched outside the lock; only the copy needs it, so readers see the
    // old record or the new one, never a mix.
    GeneralOptions* options = GetGeneralSettings();
    plib::CReadLocalLock lock(OptionsLock());
    return *options;
}

void WriteGeneralSettings(const GeneralOptions& options)
{
    GeneralOptions* target = GetGeneralSettings();
    // The whole record is replaced under the write lock, so a reader's copy never holds part of
    // the old values and part of the new.
    plib::CWriteLocalLock lock(OptionsLock());
    *target = options;
}

TransferOptions ReadTransferOptions()
{
    TransferOptions* options = GetTransferOptions();
    plib::CReadLocalLock lock(OptionsLock());
    return *options;
}

void WriteTransferOptions(const TransferOptions& options)
{
    TransferOptions* target = GetTransferOptions();
    plib::CWriteLocalLock lock(OptionsLock());
    *target = options;
}

// The file name is appended to the data folder as it stands, with no separator added here.
plib::TString GetGeneralOptionsPath() { return plib::GetDataFolder() + L"GeneralOptions.xml"; }
plib::TString GetTransferOptionsPath() { return plib::GetDataFolder() + L"TransferOptions.xml"; }

bool LoadGeneralSettings(const plib::TString& path) { return LoadRecord(path, GetGeneralSettings()); }
bool LoadTransferOptions(const plib::TString& path) { return LoadRecord(path, GetTransferOptions()); }
bool SaveGeneralSettings(const plib::TString& path) { return SaveRecord(path, L"GeneralOptions", GetGeneralSettings()); }
bool SaveTransferOptions(const plib::TString& path) { return SaveRecord(path, L"TransferOptions", GetTransferOptions()); }
// These write a caller's own record, which no other thread shares, so no lock is taken.
bool SaveGeneralSettings(const GeneralOptions& options, const plib::TString& path)
{
    return SaveRecordCopy(path, L"GeneralOptions", options);
}
bool SaveTransferOptions(const TransferOptions& options, const plib::TString& path)
{
    return SaveRecordCopy(path, L"TransferOptions", options);
}

// Entries carry no dot and their case does not matter, since matching lowers both sides.
std::vector<plib::TString> DefaultTextFileExtensions() { return {L"txt", L"bat", L"cmd", L"cfg"}; }

std::vector<plib::TString> DefaultDoNotCompressExtensions()
{
    return {L"rar", L"zip", L"7z",  L"jar", L"bz2", L"tar", L"gz",  L"z",
            L"cab", L"mp3", L"mp4", L"avi", L"mkv", L"ogg", L"mpg", L"mpeg"};
}

plib::TString GetTextFileExtensionsPath() { return plib::GetDataFolder() + L"TextFilesOptions.xml"; }
plib::TString GetDoNotCompressExtensionsPath() { return plib::GetDataFolder() + L"DoNotFilesOptions.xml"; }

std::vector<plib::TString> LoadTextFileExtensions()
{
    return LoadListOrDefaults(GetTextFileExtensionsPath(), DefaultTextFileExtensions());
}

std::vector<plib::TString> LoadDoNotCompressExtensions()
{
    return LoadListOrDefaults(GetDoNotCompressExtensionsPath(), DefaultDoNotCompressExtensions());
}

void SerializeExtensionList(plib::CXmlArchive& archive, std::vector<plib::TString>& list)
{
    archive.Serialize(L"Extension", list);
}

bool LoadExtensionList(const plib::TString& path, std::vector<plib::TString>& list)
{
    list.clear();
    // The list is cleared first, so nothing from the caller's earlier contents survives the read.
    return plib::LoadXmlFile(path, [&](plib::CXmlArchive& archive) { SerializeExtensionList(archive, list); });
}

void BuildExtensionListDocument(plib::CXmlDocument& document, const std::vector<plib::TString>& list,
                                const plib::TString& rootName)
{
    plib::CXmlNode root = document.GetOrCreateNode(rootName);
    // Writing builds the document directly rather than through SerializeExtensionList, but it uses
    // the same "Extension" element that reading looks for.
    for (const auto& item : list) root.AppendElement(L"Extension", item);
}

bool SaveTextFileExtensions(const std::vector<plib::TString>& list)
{
    plib::CXmlDocument document;
    // The root stays "Root"; LoadExtensionList reads the elements under any root name.
    BuildExtensionListDocument(document, list, L"Root");
    return document.Save(GetTextFileExtensionsPath());
}

bool SaveDoNotCompressExtensions(const std::vector<plib::TString>& list)
{
    plib::CXmlDocument document;
    BuildExtensionListDocument(document, list, L"Root");
    return document.Save(GetDoNotCompressExtensionsPath());
}

bool IsTextFileByExtension(const WIN32_FIND_DATAW& entry)
{
    // The list file is read on every call, so an edit counts from the next test on, at the cost of
    // one file read per entry tested.
    return MatchesExtensionList(entry, LoadTextFileExtensions());
}

bool IsUncompressibleByExtension(const WIN32_FIND_DATAW& entry)
{
    return MatchesExtensionList(entry, LoadDoNotCompressExtensions());
}
