// The URL schemes the client handles, and their per-user handler registration in the registry
// store.
//
// The scheme table, in this order (name, description):
//   "FTP"    "File Transfer Protocol"
//   "SFTP"   "Secure File Transfer Protocol"
//   "FTPSx"  "FTP over TLS, with explicit authentication"
//   "FTPSi"  "FTP over TLS, with implicit authentication"
//
// A scheme's handler registration (RegisterUrlSchemeHandler) is its handler class, the ProgId
// "Corvane.Client." + scheme under "HKEY_CURRENT_USER\SOFTWARE\Classes", listed among the
// application's capabilities under "HKEY_CURRENT_USER\SOFTWARE\CorvaneClient\Capabilities"; the
// desktop sees it through the desktop entry that the registration also writes
// (desktop_associations.h). Store writes are not reported: a value that cannot be written is simply
// missing.
//
// Everything here runs on the calling thread and keeps no state; the store takes care of other
// processes (base/registry.h).
#pragma once

#include "base/tstring.h"

#include <functional>

// A plain per-scheme function, as ForEachUrlScheme calls it.
using UrlSchemeFunction = void (*)(const plib::TString& scheme, const plib::TString& description);
// A per-scheme callable, as ForEachUrlSchemeFn calls it.
using UrlSchemeCallback = std::function<void(const plib::TString& scheme, const plib::TString& description)>;
// A visitor of registry key paths; its answer is ignored by the walk.
using RegistryKeyVisitor = std::function<bool(const plib::TString& keyPath)>;

// Calls `function` for the four rows of the scheme table, in order, with freshly built texts.
void ForEachUrlScheme(UrlSchemeFunction function);
// The same with a callable; the same callable object is called each time.
void ForEachUrlSchemeFn(const UrlSchemeCallback& callback);
// Calls `function` once per scheme with its name, in table order.
void ForEachDefaultSchemeName(const std::function<void(const plib::TString& scheme)>& function);

// Copies `description` into *destination when `scheme` equals `wanted` (whole text, case-
// sensitive); otherwise leaves *destination alone.
void CopyDescriptionIfSchemeMatches(const plib::TString& wanted, plib::TString* destination,
                                    const plib::TString& scheme, const plib::TString& description);
// CopyDescriptionIfSchemeMatches bound to a copy of `wanted` and to `destination`, for
// ForEachUrlSchemeFn. The destination must outlive the walk.
UrlSchemeCallback BindSchemeCallback(plib::TString wanted, plib::TString* destination);
// The description of a scheme of the table; empty for a scheme that is none of the four (the
// comparison is case-sensitive).
plib::TString GetUrlSchemeDescription(const plib::TString& scheme);

// The ProgId of a scheme: "Corvane.Client." + scheme.
plib::TString GetUrlSchemeProgId(const plib::TString& scheme);

// Writes the scheme's handler class and the application's capabilities, in this order, each
// creating its key:
//   Classes\Corvane.Client.<S>\shell\open\command  (default) = the quoted program path + " \"%1\""
//   Classes\Corvane.Client.<S>\shell\open          (default) = ""
//   Classes\Corvane.Client.<S>\shell               (default) = ""
//   Classes\Corvane.Client.<S>\DefaultIcon         (default) = the program path + ", 0"
//   Classes\Corvane.Client.<S>                     (default) = the description
//   CorvaneClient\Capabilities\UrlAssociations     <S>       = "Corvane.Client.<S>"
//   CorvaneClient\Capabilities   "ApplicationDescription" (translated), "ApplicationName"
// and then the desktop entry with the handler's MIME types (WriteHandlerDesktopFile). The program
// path is the running executable's. No result: failed writes leave their values missing.
void RegisterUrlSchemeHandler(const plib::TString& scheme, const plib::TString& description);

// Calls `visitor` with the key path of each value that RegisterUrlSchemeHandler writes for the
// scheme, in the same order: the five keys of the handler class, deepest first, then
// "...\Capabilities\UrlAssociations" and "...\Capabilities" twice. Every path is visited; the
// answers are ignored.
void IsUrlSchemeHandlerRegistered(const plib::TString& scheme, const RegistryKeyVisitor& visitor);

// Deletes the keys that IsUrlSchemeHandlerRegistered visits, each only when it has no sub-key
// (plib::Registry::DeleteKey): a key that another program has put something below stays, with its
// parents. Nothing is reported. The description is not read.
void RemoveUrlSchemeHandlerKeys(const plib::TString& scheme, const plib::TString& description);

// RestorePreviousHandler for the four schemes in table order; results ignored.
void RestoreAllUrlSchemeHandlers();
