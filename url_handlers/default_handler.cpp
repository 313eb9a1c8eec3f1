// Taking the URL schemes over and giving them back, install and uninstall, and the
// default-handler options.
#include "url_handlers/default_handler.h"

#include "url_handlers/desktop_associations.h"
#include "url_handlers/url_schemes.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/xml_archive.h"
#include "base/xml_document.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

using plib::TString;

namespace {

// The backup content that stands for "no previous entry". It is also the fallback of the registry
// read in RegisterSchemeClassIfMissing, where getting it back means the class has no default
// value.
const wchar_t kNoPreviousHandler[] = L"none";

// A letter, then letters, digits, '+', '-' and '.'.
bool IsValidSchemeName(const TString& scheme)
{
    // Only ASCII letters count. "sftp" passes, "1ftp" fails at index 0 and "ft p" fails at the
    // blank.
    const auto isLetter = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
    if (scheme.IsEmpty() || !isLetter(scheme[0]))
        return false;
    for (int i = 1; i < scheme.Length(); ++i) {
        const wchar_t c = scheme[i];
        if (!isLetter(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.')
            return false;
    }
    return true;
}

// `operation` only names the caller in the warning, so a refused name can be traced to the call
// that passed it.
bool CheckSchemeName(const TString& scheme, const wchar_t* operation)
{
    if (IsValidSchemeName(scheme))
        return true;
    GetApplicationLogger()->Write(plib::LogWarning, TString(operation) + L": \"" + scheme + L"\" is no URL scheme");
    return false;
}

// The desktop ids of an entry's value ("a.desktop;b.desktop;"), without empty items.
std::vector<TString> SplitDesktopIds(const TString& value)
{
    std::vector<TString> ids;
    // Each item is trimmed and empty items are dropped. "a.desktop; ;b.desktop;" gives two ids.
    for (const TString& item : value.Split(L";")) {
        const TString id = item.Trim();
        if (!id.IsEmpty())
            ids.push_back(id);
    }
    return ids;
}

// A backup's content: "none", or an entry value whose items all are desktop ids.
bool IsValidBackup(const TString& content)
{
    // "none" is accepted before the split, because it is not a desktop id.
    if (content == kNoPreviousHandler)
        return true;
    const std::vector<TString> ids = SplitDesktopIds(content);
    // Empty content is refused, and so is content with a line break, because the value is written
    // back as a single mimeapps.list line.
    if (ids.empty() || content.Find(L"\n") >= 0 || content.Find(L"\r") >= 0)
        return false;
    for (const TString& id : ids) {
        // Each id needs at least one character before ".desktop" and no '/'. ".desktop" alone
        // (length 8) fails, and so does "x/a.desktop".
        if (id.Length() <= 8 || id.Substr(id.Length() - 8) != TString(L".desktop") || id.Find(L"/") >= 0)
            return false;
    }
    return true;
}

bool WriteBackupFile(const TString& path, const TString& content)
{
    // The file is one line ending in a line feed. RestorePreviousHandler trims that line feed off
    // again.
    const std::string text = content.ToUtf8() + "\n";
    // The folder creation's result is not checked, so a missing folder shows up as a failed
    // WriteFileAtomically.
    CreateDirectoryRecursive(GetParentPath(path), 0700);
    return plib::WriteFileAtomically(path, text.data(), text.size());
}

} // namespace

bool IsDefaultHandlerFor(const TString& scheme)
{
    if (!CheckSchemeName(scheme, L"IsDefaultHandlerFor"))
        return false;
    // The full lookup is compared, so a system list or a desktop-specific list that names the
    // client also counts. An empty lookup result never matches.
    return GetDefaultApplication(GetSchemeMimeType(scheme)) == GetHandlerDesktopId();
}

TString GetHandlerBackupFile(const TString& scheme)
{
    // The scheme goes into the file name as given. Callers in this file pass only names that
    // passed CheckSchemeName, which keeps '/' out.
    return GetDataFolder() + L"RestoreHandlerFor_" + scheme + L".reg";
}

bool BackupCurrentHandler(const TString& mimeType, const TString& backupPath)
{
    // Only the user's own list is read, not the effective default, because only that list is ever
    // rewritten.
    const std::optional<TString> entry = ReadUserDefaultApplication(mimeType);
    std::vector<TString> ids = entry ? SplitDesktopIds(*entry) : std::vector<TString>();
    const TString ours = GetHandlerDesktopId();
    // Take "corvane-client.desktop;other.desktop;". An existing backup is kept; otherwise the ids
    // are cleared and "none" is written, even though other.desktop follows.
    if (!ids.empty() && ids.front() == ours) {
        // Our own entry is never a previous handler: the backup of our first take-over stays.
        if (PathExists(backupPath))
            return true;
        ids.clear();
    }
    if (ids.empty())
        return WriteBackupFile(backupPath, kNoPreviousHandler);
    // When the client is not named, the entry is saved as written, only trimmed.
    if (std::find(ids.begin(), ids.end(), ours) == ids.end())
        return WriteBackupFile(backupPath, entry->Trim());
    // The client is listed but not first. "a.desktop;corvane-client.desktop;b.desktop" is saved as
    // "a.desktop;b.desktop;".
    std::erase(ids, ours);
    return WriteBackupFile(backupPath, JoinStrings(ids, L";") + L";");
}

bool SetAsDefaultHandler(const TString& scheme, TString description)
{
    if (!CheckSchemeName(scheme, L"SetAsDefaultHandler"))
        return false;
    // The early return keeps an existing backup from being rewritten while the client already
    // holds the scheme.
    if (IsDefaultHandlerFor(scheme))
        return true;
    if (description.IsEmpty())
        ForEachUrlSchemeFn(BindSchemeCallback(scheme, &description));
    const TString mimeType = GetSchemeMimeType(scheme);
    // The backup comes before any change, so a failed backup leaves mimeapps.list untouched.
    if (!BackupCurrentHandler(mimeType, GetHandlerBackupFile(scheme)))
        return false;
    // The registration's result is not checked.
    RegisterUrlSchemeHandler(scheme, description);
    // The client's id becomes the whole entry. Any other ids are kept only in the backup.
    if (!WriteUserDefaultApplication(mimeType, GetHandlerDesktopId() + L";"))
        return false;
    // This checks again with the full lookup, because a desktop-specific list earlier in the
    // lookup order can still win over the entry just written.
    return IsDefaultHandlerFor(scheme);
}

bool RestorePreviousHandler(const TString& scheme)
{
    if (!CheckSchemeName(scheme, L"RestorePreviousHandler"))
        return false;
    if (!IsDefaultHandlerFor(scheme))
        return true;
    const TString backupPath = GetHandlerBackupFile(scheme);
    // Without a backup there is nothing to put back, and the list stays as it is.
    if (!PathExists(backupPath))
        return false;
    const TString content = ReadTextFile(backupPath).Trim();
    if (!IsValidBackup(content)) {
        GetApplicationLogger()->Write(plib::LogWarning,
                                      L"RestorePreviousHandler: the backup file " + backupPath + L" holds no handler entry");
        return false;
    }
    // "none" maps to std::nullopt, which removes the client's entry rather than writing one.
    const std::optional<TString> previous = content == kNoPreviousHandler ? std::nullopt : std::optional<TString>(content);
    if (!WriteUserDefaultApplication(GetSchemeMimeType(scheme), previous))
        return false;
    ::unlink(backupPath.ToAnsi().c_str());
    return true;
}

void RegisterSchemeClassIfMissing(const TString& scheme, const TString& description)
{
    const TString key = TString(L"HKEY_CURRENT_USER\\SOFTWARE\\Classes\\") + scheme;
    // A class that already has a default value is left entirely alone.
    if (plib::Registry::GetString(key, L"", kNoPreviousHandler) != TString(kNoPreviousHandler))
        return;
    plib::Registry::SetString(key, L"", L"URL:" + scheme + L" protocol");
    plib::Registry::SetString(key, L"FriendlyTypeName", description);
    plib::Registry::SetString(key, L"URL Protocol", L"");
}

bool RegisterApplicationCapabilities()
{
    // All scheme classes are written first, then each scheme's handler registration.
    ForEachUrlScheme(RegisterSchemeClassIfMissing);
    ForEachUrlScheme(RegisterUrlSchemeHandler);
    // Only this value's result is returned; the two loops above report nothing.
    return plib::Registry::SetString(L"HKEY_CURRENT_USER\\SOFTWARE\\RegisteredApplications", L"Corvane Client",
                                     L"SOFTWARE\\CorvaneClient\\Capabilities");
}

void UnregisterApplication()
{
    // The schemes are given back while the backups and the desktop entry still exist.
    RestoreAllUrlSchemeHandlers();
    ForEachUrlScheme(RemoveUrlSchemeHandlerKeys);
    plib::Registry::DeleteKeyRecursively(L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient");
    RemoveHandlerDesktopFile();
}

// ---- Options ------------------------------------------------------------------------------------

CDefaultHandlerOptions::CDefaultHandlerOptions()
{
    // The scheme table gives the default list, which Load may replace.
    ForEachDefaultSchemeName([this](const TString& scheme) { ProtocolsToHandle.push_back(scheme); });
    Load();
}

void CDefaultHandlerOptions::Load()
{
    const TString file = GetDefaultHandlerFile();
    if (!PathExists(file))
        return;
    plib::CXmlDocument document;
    // An unparsable file returns before any field is touched, so the defaults stay.
    if (!document.LoadFileAndReport(file))
        return;
    plib::CXmlArchive archive = plib::CXmlArchive::CreateReader(plib::CXmlPosition(document.GetRootNode()));
    SerializeDefaultHandlerOptions(archive, *this);
}

bool CDefaultHandlerOptions::Save() const
{
    plib::CXmlDocument document;
    plib::CXmlArchive archive = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(document.GetOrCreateNode(L"Root")));
    // SerializeDefaultHandlerOptions takes a non-const reference, and Save is const, so a copy is
    // serialized.
    CDefaultHandlerOptions copy = *this;
    SerializeDefaultHandlerOptions(archive, copy);
    const TString file = GetDefaultHandlerFile();
    CreateDirectoryRecursive(GetParentPath(file), 0700);
    // The file is written with mode 0600, readable by its owner only.
    return document.Save(file, 0600);
}

void SerializeDefaultHandlerOptions(plib::CXmlArchive& archive, CDefaultHandlerOptions& options)
{
    // Reading and writing go through the same calls in the same order, so the file layout is
    // defined in one place.
    archive.Serialize(L"DefaultHandler", options.DefaultHandler);
    archive.Serialize(L"ProtocolsToHandle", options.ProtocolsToHandle);
}

TString GetDefaultHandlerFile()
{
    return GetDataFolder() + L"DefaultHandler.xml";
}
