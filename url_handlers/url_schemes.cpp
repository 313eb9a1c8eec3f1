// The scheme table and the per-scheme handler registration in the registry store.
#include "url_handlers/url_schemes.h"

#include "language/translation.h"
#include "url_handlers/default_handler.h"
#include "url_handlers/desktop_associations.h"
#include "base/file_utils.h"
#include "base/registry.h"

using plib::TString;

namespace {

struct SchemeRow {
    const wchar_t* Scheme;
    const wchar_t* Description;
};

// Row order is the order in which every walker below reports the schemes, so it is also the order
// used by RestoreAllUrlSchemeHandlers.
constexpr SchemeRow kSchemes[] = {
    {L"FTP", L"File Transfer Protocol"},
    {L"SFTP", L"Secure File Transfer Protocol"},
    {L"FTPSx", L"FTP over TLS, with explicit authentication"},
    {L"FTPSi", L"FTP over TLS, with implicit authentication"},
};

// The trailing backslash lets the ProgId be appended directly: "FTP" gives
// "HKEY_CURRENT_USER\SOFTWARE\Classes\Corvane.Client.FTP".
const wchar_t kClassesKey[] = L"HKEY_CURRENT_USER\\SOFTWARE\\Classes\\";
const wchar_t kCapabilitiesKey[] = L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient\\Capabilities";
// This is a sub-key of kCapabilitiesKey, which is why the key walk visits it before its parent.
const wchar_t kUrlAssociationsKey[] = L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient\\Capabilities\\UrlAssociations";

TString GetProgIdKey(const TString& scheme)
{
    return TString(kClassesKey) + GetUrlSchemeProgId(scheme);
}

} // namespace

void ForEachUrlScheme(UrlSchemeFunction function)
{
    for (const SchemeRow& row : kSchemes)
        function(TString(row.Scheme), TString(row.Description));
}

void ForEachUrlSchemeFn(const UrlSchemeCallback& callback)
{
    for (const SchemeRow& row : kSchemes)
        callback(TString(row.Scheme), TString(row.Description));
}

void ForEachDefaultSchemeName(const std::function<void(const TString& scheme)>& function)
{
    for (const SchemeRow& row : kSchemes)
        function(TString(row.Scheme));
}

void CopyDescriptionIfSchemeMatches(const TString& wanted, TString* destination, const TString& scheme,
                                    const TString& description)
{
    // Table names are distinct, so during one walk at most one row writes the destination.
    if (wanted == scheme)
        *destination = description;
}

UrlSchemeCallback BindSchemeCallback(TString wanted, TString* destination)
{
    // The lambda owns its copy of `wanted`, but `destination` is only a pointer, so the caller's
    // string must still exist whenever the callback runs.
    return [wanted = std::move(wanted), destination](const TString& scheme, const TString& description) {
        CopyDescriptionIfSchemeMatches(wanted, destination, scheme, description);
    };
}

TString GetUrlSchemeDescription(const TString& scheme)
{
    // The description starts empty and is filled only on a match, which is how an unknown scheme
    // yields empty text.
    TString description;
    ForEachUrlSchemeFn(BindSchemeCallback(scheme, &description));
    return description;
}

TString GetUrlSchemeProgId(const TString& scheme)
{
    return TString(L"Corvane.Client.") + scheme;
}

void RegisterUrlSchemeHandler(const TString& scheme, const TString& description)
{
    namespace Registry = plib::Registry;
    const TString program = GetModulePath();
    const TString progIdKey = GetProgIdKey(scheme);
    // The command is a record for the desktop's sake: the path quoted, the URL one argument.
    Registry::SetString(progIdKey + L"\\shell\\open\\command", L"", L"\"" + program + L"\" \"%1\"");
    Registry::SetString(progIdKey + L"\\shell\\open", L"", L"");
    Registry::SetString(progIdKey + L"\\shell", L"", L"");
    Registry::SetString(progIdKey + L"\\DefaultIcon", L"", program + L", 0");
    Registry::SetString(progIdKey, L"", description);
    // The value name is the scheme, so the schemes share one key and each adds one value to it.
    Registry::SetString(kUrlAssociationsKey, scheme, GetUrlSchemeProgId(scheme));
    // Both capability values are rewritten with the same text on each scheme's registration.
    Registry::SetString(kCapabilitiesKey, L"ApplicationDescription",
                        Tr(
                            L"Corvane Client is the application to work with FTP, FTP over TLS and SFTP protocols"));
    Registry::SetString(kCapabilitiesKey, L"ApplicationName", L"Corvane Client");
    WriteHandlerDesktopFile(program);
}

void IsUrlSchemeHandlerRegistered(const TString& scheme, const RegistryKeyVisitor& visitor)
{
    const TString progIdKey = GetProgIdKey(scheme);
    // Visiting deepest first means a delete-only-when-empty visitor can remove
    // "shell\open\command" before "shell\open", then "shell", and finally the ProgId key itself.
    visitor(progIdKey + L"\\shell\\open\\command");
    visitor(progIdKey + L"\\shell\\open");
    visitor(progIdKey + L"\\shell");
    visitor(progIdKey + L"\\DefaultIcon");
    visitor(progIdKey);
    visitor(kUrlAssociationsKey);
    visitor(kCapabilitiesKey);  // "ApplicationDescription"
    visitor(kCapabilitiesKey);  // "ApplicationName"
}

void RemoveUrlSchemeHandlerKeys(const TString& scheme, const TString& /*description*/)
{
    // DeleteKey's boolean result goes back to the walk, which ignores it.
    IsUrlSchemeHandlerRegistered(scheme, plib::Registry::DeleteKey);
}

void RestoreAllUrlSchemeHandlers()
{
    // A lambda with no captures converts to the plain UrlSchemeFunction pointer, and the
    // description argument is not used.
    ForEachUrlScheme([](const TString& scheme, const TString&) { RestorePreviousHandler(scheme); });
}
