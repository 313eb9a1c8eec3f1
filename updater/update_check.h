// The update check: for a program registered with the updater, fetch its update feed (an RSS 2.0
// document with one `version` element per item), find the newest version it offers and compare it
// with the version marker of the installed executable.
//
// Feed elements read: the `title` of the first `channel` (the program's display name) and, for
// every `item` of that channel in document order, its first `link` (installer URL), `version`
// ("major.minor.build.revision"), `title` and `description` (release notes). Anything else is
// ignored; the release's signature lies beside its installer (see update_signature.h).
//
// A feed is read up to kMaxFeedSize and refused beyond it. The texts that the updater window shows
// (the display name and the change log) are cut to a length a person reads; the name is one line:
// every run of Unicode white space and control characters in the title (line ends and indents of a
// pretty-printed title, no-break spaces, line and paragraph separators, U+0085, a vertical tab)
// becomes one blank, and none is left at either end; Unicode's default-ignorable characters
// (joiners, direction marks, variation selectors, tag characters...) are dropped. A title with
// nothing visible left (blank Braille cells and Hangul fillers at most) is no title.
#pragma once

#include "base/persisted_collection.h"
#include "base/sync.h"
#include "base/tstring.h"
#include "base/version_info.h"
#include "base/xml_archive.h"

#include <cstddef>
#include <cstdint>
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
    plib::TString RegisteredName;  // the name the program registered with: its releases are signed for it
    plib::TString Refusal;    // why this very offer was refused before (release_refusals.h); empty when it was not
};

struct CFeedItem {
    plib::TString Link;
    plib::TString Version;
    plib::TString Title;
    plib::TString Description;
};

struct CUpdateFeed {
    plib::TString Title;
    std::vector<CFeedItem> Items;  // in document order
};

// The most bytes of a feed that are read; a longer feed is refused.
constexpr std::uint64_t kMaxFeedSize = 1 << 20;
// What the window shows of a feed's texts: the display name on one line of at most
// kMaxNameLength characters, the change log in at most kMaxChangeLogLines lines and
// kMaxChangeLogLength characters.
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxChangeLogLines = 30;
constexpr std::size_t kMaxChangeLogLength = 2000;

// `text` cut after `maxLines` lines ("\n"-separated) or `maxLength` characters, whichever comes
// first, with "\u2026" at the end when anything was cut. The text itself when it is short enough.
plib::TString CutTextForDisplay(const plib::TString& text, std::size_t maxLines, std::size_t maxLength);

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
// `info` then holds the name, both versions, the executable, the registered name, the link and
// the change log (name and change log cut for display), and Refusal the reason when this offer (its
// version and link) was refused before by key `keyId` (FindReleaseRefusal: the key of the updater
// that checks), else empty. False otherwise:
//  - the feed could not be fetched (the download's error), is larger than kMaxFeedSize, is not
//    XML or has no channel title (or one of white space and control characters only): CheckError
//    says why, the rest of `info` stays as the caller filled it;
//  - the feed has a title: Name, InstalledVersion, ExeName and RegisteredName are set
//    (AvailableVersion too when the feed has items), Link and ChangeLog are left as they were,
//    CheckError emptied.
// Blocks for the download, which may take `timeLimit` milliseconds at most (then false, CheckError
// Ftp::CHttpClient::kTimedOutText), besides the HTTP client's time-outs; any thread. The feed goes
// through a temporary file of the updater's own (updater_temp.h) that is deleted on every
// return. When `stop` is given, setting it ends a download that is under way within about a second
// (false; CheckError says it was cancelled).
constexpr DWORD kFeedTimeLimit = 120000;
bool GetUpdateInfo(const CSkyliftConfigEntry& entry, CUpdateInfo& info, const plib::TString& keyId,
                   const plib::CEvent* stop = nullptr, DWORD timeLimit = kFeedTimeLimit);

// The check of every entry in turn (GetUpdateInfo, each record's Name first the entry's AppName),
// in the entries' order. Returns early with the records so far when `stop` is set.
std::vector<CUpdateInfo> CheckRegisteredPrograms(const std::vector<CSkyliftConfigEntry>& entries, const plib::TString& keyId,
                                                 const plib::CEvent* stop, DWORD timeLimit = kFeedTimeLimit);

// True when a record offers an update that was not refused before: such an offer makes a silent
// start show the window.
bool OffersUnrefusedUpdate(const CUpdateInfo& record);
