// The update check: for a program registered with the updater, fetch its update feed (an RSS 2.0
// document with one `version` element per item), find the newest version it offers and compare it
// with the version marker of the installed executable.
//
// Feed elements read: the `title` of the first `channel` (the program's display name) and, for
// every `item` of that channel in document order, its first `link` (installer URL), `version`
// ("major.minor.build.revision"), `title`, `description` (release notes) and `signature` (base64
// Ed25519 signature of the installer's bytes, see update_signature.h). Anything else is ignored.
#pragma once

#include "base/persisted_collection.h"
#include "base/tstring.h"
#include "base/version_info.h"
#include "base/xml_archive.h"

#include <vector>

// One program's update state, a row of the updater window. Copied by value.
struct CUpdateInfo {
    plib::TString Name;       // display name: the feed's title
    plib::TString ChangeLog;  // the release notes of the versions newer than the installed one
    plib::TString Link;       // the installer's URL; empty when no update is offered
    plib::TString ExeName;    // the installed executable (from the registration)
    plib::CVersionInfo InstalledVersion;
    plib::CVersionInfo AvailableVersion;
    plib::TString CheckError; // why the feed could not be fetched or read; empty when the check worked
    plib::TString Signature;  // the offered installer's signature (base64); with Link
};

struct CFeedItem {
    plib::TString Link;
    plib::TString Version;
    plib::TString Title;
    plib::TString Description;
    plib::TString Signature;
};

struct CUpdateFeed {
    plib::TString Title;
    std::vector<CFeedItem> Items;  // in document order
};

// The registered programs: a copy of the registration file's entries (sorted by name), read once
// per process; a missing file is created empty.
std::vector<CSkyliftConfigEntry> GetSkyliftConfigEntries();

// Reads the first channel's title and items from a reading archive over the feed document.
void ParseFeedChannel(plib::CXmlArchive& archive, CUpdateFeed& feed);
// Appends one CFeedItem for every further element `name` at the archive's level.
void ParseFeedItems(plib::CXmlArchive& archive, const plib::TString& name, std::vector<CFeedItem>& items);
// Reads one item's child texts; a missing child leaves its field as it was.
void ParseFeedItem(plib::CXmlArchive& archive, CFeedItem& item);

// The item offered as the update: in document order, an item replaces the chosen one when its
// version ranks above the chosen one's by plib::CVersionInfo::Compare (1.0.0.10 above 1.0.0.9).
// The first item with a version text is always chosen first, an item without one never, and a tie
// keeps the earlier item. The returned item's Description is the change log: for every item that
// was chosen on the way and is newer than `installed`, its version, " :\n" and its description,
// the entries separated by "\n\n". An empty item when no item has a version text.
CFeedItem SelectNewestFeedItem(const CUpdateFeed& feed, const plib::CVersionInfo& installed);

// Checks one registered program. True when the feed offers a version newer than the installed one;
// `info` then holds the name, both versions, the executable, the link, the change log and the
// signature. False otherwise:
//  - the feed could not be fetched (the download's error), is not XML or has no channel title:
//    CheckError says why, the rest of `info` stays as the caller filled it;
//  - the feed has a title: Name, InstalledVersion and ExeName are set (AvailableVersion too when
//    the feed has items), Link, ChangeLog and Signature are left as they were, CheckError emptied.
// Blocks for the download (bounded by the HTTP client's time-outs); any thread. The feed goes
// through a temporary file that is deleted on every return.
bool GetUpdateInfo(const CSkyliftConfigEntry& entry, CUpdateInfo& info);
