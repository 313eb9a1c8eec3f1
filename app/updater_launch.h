// The client's side of the updater: its entry in the updater's registration file, made and removed
// by the "/install" and "/uninstall" switches, and the start of the updater program ("Skylift"):
// silently at every start of the main window, visibly for the command "Check for updates".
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
// written is logged by the collection, and for "/install" `written` (when given) is set false
// then (true otherwise). GUI thread at start-up; blocks on the registration file's lock.
bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase);
bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments, bool* written = nullptr);

// Where the updater is looked for, in this order: the installed updater
// (<install prefix>/lib/corvane-updater/Skylift), then "Skylift" beside the client
// (GetProgramFolder), where the build puts it.
std::vector<plib::TString> GetUpdaterProgramPaths();

// Starts the updater (argument vector, no shell) from the first of GetUpdaterProgramPaths that
// starts, with the argument "/silent" when `silent`. Silent: returns at once. Visible: then waits,
// under the busy cursor, until IsUpdaterRunning (asked every 50 ms, for up to 15 s) and 1 s more,
// so that the updater's window is up when the cursor returns; the event loop runs meanwhile, so the
// windows keep painting and answering (a visible launch during that wait only starts the updater
// and returns). A start that fails is logged (level 3) and not reported; the wait then lasts about
// 16 s. GUI thread only.
void LaunchUpdater(bool silent);

// True when another process of this user named "Skylift" (in any case) listens on the message
// channel and answers PING, which the updater does once its window is up. Blocks for at most
// 100 ms when that process does not answer.
bool IsUpdaterRunning();
