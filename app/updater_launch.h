// The client's side of the updater: its entry in the updater's registration file, made and removed
// by the "/install" and "/uninstall" switches, and the start of the updater program ("Skylift").
//
// The registration file (GetUpdaterConfigPath, base/persisted_collection.h) names, per program, the
// feed from which the updater downloads installers and the program it closes before it runs one;
// it belongs to the user (0600 in a 0700 folder) and is changed under its lock across processes.
#pragma once

#include "base/tstring.h"

#include <vector>

// The name under which the client registers: "Corvane Client".
extern const wchar_t* const kUpdaterApplicationName;

// The base address of the client's update feed (an https address ending in
// "/updates/external/CorvaneClient"), set when the program is built (CORVANE_UPDATE_FEED_BASE).
plib::TString GetUpdateFeedBase();

// Acts on the registration switches of `arguments` (by default the program's own command line):
// "/install" saves the entry {`appName`, this executable's path, `feedBase` + ".rss"}, adding or
// replacing the entry of that name; else "/uninstall" removes the entry of that name (other
// entries stay as they were). True when one of the switches was present; a file that could not be
// written is logged by the collection and not reported here. GUI thread at start-up; blocks on the
// registration file's lock.
bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase);
bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments);
